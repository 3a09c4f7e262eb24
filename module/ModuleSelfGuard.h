// The module object the host finds in the library's exports.
#pragma once

#include "module/ModuleBase.h"
#include "module/ModuleExport.h"
#include "host/Singleton.h"

class CModuleSelfGuard;
class CPluginClientConfigMsgHandler;
class CSelfGuardCheckMsgHandler;
class CClientConfMsgForSelfGuardHandler;
class CLaunchPluginAfterRebootMsgHandler;

extern template class SG_EXPORT CSingleton<CModuleSelfGuard>;

class SG_EXPORT CModuleSelfGuard : public IModuleBase, public CSingleton<CModuleSelfGuard> {
  friend class CSingleton<CModuleSelfGuard>;

 public:
  bool IsWork() override;
  bool StartWork() override;
  bool StopWork() override;

  // For an uninstaller: removes the driver with force, after checking that this process may.
  bool StartSelfGuardModuleForUninstall();
  // Removes the driver without force and without the check.
  bool UninstallSelfGuardForUninstall();
  // For an updater: switches the driver's service protection off.
  bool DisableServiceProtectFroUpdate();

 private:
  CModuleSelfGuard();
  ~CModuleSelfGuard() override;

  bool DoStopWork();
  bool IsUninstallAllowed();
  bool IsRunInRootPath();

  bool m_bWork;
  CPluginClientConfigMsgHandler* m_pPluginClientConfigHandler;
  CSelfGuardCheckMsgHandler* m_pCheckHandler;
  CClientConfMsgForSelfGuardHandler* m_pClientConfHandler;
  CLaunchPluginAfterRebootMsgHandler* m_pResetLaunchCountHandler;
};

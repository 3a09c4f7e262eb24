// Local IPC bus (orvelIpc).
#pragma once

#include <set>
#include <string>

#include "host/HostApi.h"
#include "host/Singleton.h"

// One message received from the bus.
struct IpcMsg {
  std::string strSrcClient;
  std::string strMsgType;
  std::string strContent;
};

class ORVELIPC_API CIpcClientPriIntf {
 public:
  CIpcClientPriIntf();
  virtual ~CIpcClientPriIntf();
  // Called on the bus's thread with each message of a registered type.
  virtual void OnIpcMessage(const IpcMsg& msg);
  virtual void IpcRecvData(unsigned int nType, const char* pData, int nLen);

  void SetClientName(const std::string& name) { m_strClientName = name; }
  const std::string& GetClientName() const { return m_strClientName; }

 protected:
  std::string m_strClientName;
};

class CIpc;
extern template class ORVELIPC_API CSingleton<CIpc>;

class ORVELIPC_API CIpc : public CSingleton<CIpc> {
  friend class CSingleton<CIpc>;

 public:
  bool RegVirtualClient(CIpcClientPriIntf* client);
  bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                    const std::set<std::string>& second, bool bFlagA, bool bFlagB);
  bool UnRegVirtualClient(CIpcClientPriIntf* client);
  bool SendIpcMsg(const std::string& client, const std::string& type, const std::string& content);

 private:
  CIpc();
  ~CIpc() override;
};

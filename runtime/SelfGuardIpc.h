// The module's client on the agent's local IPC bus: network outages, logins and
// service-protection requests from local components.
#pragma once

#include <string>

#include "host/Ipc.h"

class CSelfGuardIpc : public CIpcClientPriIntf {
 public:
  CSelfGuardIpc();
  ~CSelfGuardIpc() override;

  bool Init();
  bool UnInit();
  void OnIpcMessage(const IpcMsg& msg) override;

  int GetDisconnectCount() const { return m_nDisconnectCount; }

 private:
  void HandleNetworkNotify(const std::string& content);
  void HandleServiceSwitch(const std::string& content);

  // Touched only on the bus's thread.
  int m_nDisconnectCount;
};

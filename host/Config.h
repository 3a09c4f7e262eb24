// Configuration store (orvelConfig).
#pragma once

#include <string>

#include "host/HostApi.h"
#include "host/Singleton.h"

class CConfig;
extern template class ORVELCONFIG_API CSingleton<CConfig>;

class ORVELCONFIG_API CConfig : public CSingleton<CConfig> {
  friend class CSingleton<CConfig>;

 public:
  // The agent's version; leaves `version` as it is when the store has none.
  bool GetClientVersion(std::string& version);
  // The installed self-guard version ("00_10", or "" after a removal).
  bool SetSelfGuardVersion(const std::string& version);
  // The self-guard plug-in configuration received from the server.
  bool SetSelfGuardConfig(const std::string& config, const std::string& md5);
  // Whether the driver currently protects.
  bool SetSelfGuardDriverState(bool protecting);

 private:
  CConfig();
  ~CConfig() override;
};

// Exception-information service (orvelMt).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "host/HostApi.h"

// Called now and then from the service's thread to collect name/value pairs.
class IMtInfo {
 public:
  virtual bool OnMtInfo(std::map<std::string, std::string>& info) = 0;
};

class ORVELMT_API CMtIntf {
 public:
  static bool RegMtInfoCallback(IMtInfo* callback);
  static bool AddExceptonInfo(const std::string& name, uint64_t value, bool bFlagA, bool bFlagB);
};

// Path information (orvelCommon).
#pragma once

#include <string>

#include "host/HostApi.h"
#include "host/Singleton.h"

namespace qvt {
class COrvelPathInfo;
}
extern template class ORVELCOMMON_API CSingleton<qvt::COrvelPathInfo>;

namespace qvt {

class ORVELCOMMON_API COrvelPathInfo : public CSingleton<COrvelPathInfo> {
  friend class CSingleton<COrvelPathInfo>;

 public:
  // The agent's directories, "/"-separated, without a final "/".
  std::string GetOrvelRootPath();
  std::string GetOrvelClientPath();
  std::string GetGlobalCfgPath();

 private:
  COrvelPathInfo();
  ~COrvelPathInfo() override;
};

}  // namespace qvt

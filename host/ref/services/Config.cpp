// Configuration store: the agent's version from the set-up; what the module stores is recorded.
#include "host/Config.h"

#include <mutex>

#include "host/ref/HostControl.h"
#include "host/ref/util/UtilControl.h"
#include "host/ref/services/Services.h"

// The one instance every library shares; its visibility comes from the header's declaration.
template class CSingleton<CConfig>;

namespace hostref {
namespace detail {
namespace {

struct ConfigState {
  std::mutex m;
  ConfigRecord record;
};

ConfigState& C() {
  static ConfigState* s = new ConfigState;
  return *s;
}

}  // namespace

void ConfigReset() {
  std::lock_guard<std::mutex> lk(C().m);
  C().record = ConfigRecord();
}

}  // namespace detail

ConfigRecord ConfigValues() {
  std::lock_guard<std::mutex> lk(detail::C().m);
  return detail::C().record;
}

}  // namespace hostref

CConfig::CConfig() {}

CConfig::~CConfig() {}

bool CConfig::GetClientVersion(std::string& version) {
  std::string stored = qvtref::UtilSetupText(&hostref::HostSetup::clientVersion);
  if (stored.empty()) return false;
  version = std::move(stored);
  return true;
}

bool CConfig::SetSelfGuardVersion(const std::string& version) {
  std::lock_guard<std::mutex> lk(hostref::detail::C().m);
  hostref::detail::C().record.hasSelfGuardVersion = true;
  hostref::detail::C().record.selfGuardVersion = version;
  return true;
}

bool CConfig::SetSelfGuardConfig(const std::string& config, const std::string& md5) {
  std::lock_guard<std::mutex> lk(hostref::detail::C().m);
  hostref::detail::C().record.hasSelfGuardConfig = true;
  hostref::detail::C().record.selfGuardConfig = config;
  hostref::detail::C().record.selfGuardConfigMd5 = md5;
  return true;
}

bool CConfig::SetSelfGuardDriverState(bool protecting) {
  std::lock_guard<std::mutex> lk(hostref::detail::C().m);
  hostref::detail::C().record.hasDriverState = true;
  hostref::detail::C().record.driverState = protecting;
  return true;
}

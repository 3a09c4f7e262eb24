// Path information: the agent's directories from the set-up.
#include "host/OrvelPathInfo.h"

#include "host/ref/HostControl.h"
#include "host/ref/util/HostCall.h"
#include "host/ref/util/UtilControl.h"

// The one instance every library shares; its visibility comes from the header's declaration.
template class CSingleton<qvt::COrvelPathInfo>;

namespace qvt {

namespace {

// "/"-separated, without a final "/".
std::string Normalized(std::string path) {
  std::string out = qvtref::SlashPath(std::move(path));
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

COrvelPathInfo::COrvelPathInfo() {}

COrvelPathInfo::~COrvelPathInfo() {}

std::string COrvelPathInfo::GetOrvelRootPath() { return Normalized(qvtref::UtilSetupText(&hostref::HostSetup::rootPath)); }

std::string COrvelPathInfo::GetOrvelClientPath() { return Normalized(qvtref::UtilSetupText(&hostref::HostSetup::clientPath)); }

std::string COrvelPathInfo::GetGlobalCfgPath() { return Normalized(qvtref::UtilSetupText(&hostref::HostSetup::globalCfgPath)); }

}  // namespace qvt

// Path information: the agent's directories from the set-up.
#include "host/OrvelPathInfo.h"

#include <mutex>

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

// The directories as of the instance's creation: hostref::Init makes a new one after every
// change of the set-up, and the module asks for the client path on every turn of its loop.
struct Paths {
  std::mutex m;
  std::string root, client, globalCfg;
};

Paths& P() {
  static Paths* p = new Paths;
  return *p;
}

std::string Read(std::string Paths::*field) {
  std::lock_guard<std::mutex> lk(P().m);
  return P().*field;
}

}  // namespace

COrvelPathInfo::COrvelPathInfo() {
  std::lock_guard<std::mutex> lk(P().m);
  P().root = Normalized(qvtref::UtilSetupText(&hostref::HostSetup::rootPath));
  P().client = Normalized(qvtref::UtilSetupText(&hostref::HostSetup::clientPath));
  P().globalCfg = Normalized(qvtref::UtilSetupText(&hostref::HostSetup::globalCfgPath));
}

COrvelPathInfo::~COrvelPathInfo() {}

std::string COrvelPathInfo::GetOrvelRootPath() { return Read(&Paths::root); }

std::string COrvelPathInfo::GetOrvelClientPath() { return Read(&Paths::client); }

std::string COrvelPathInfo::GetGlobalCfgPath() { return Read(&Paths::globalCfg); }

}  // namespace qvt

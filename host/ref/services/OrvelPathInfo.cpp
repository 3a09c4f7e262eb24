// Path information: the agent's directories from the set-up.
#include "host/OrvelPathInfo.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "host/ref/HostControl.h"
#include "host/ref/util/HostCall.h"
#include "host/ref/util/UtilControl.h"
#include "platform/Turn.h"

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
// Each set of them is published whole and never changed or freed (a reader may still be copying
// an older one), so a read takes no lock.
struct Paths {
  std::string root, client, globalCfg;
};

// Null until the first set is published; an empty set is read then.
std::atomic<const Paths*> g_paths{nullptr};

// Room left in a path handed out for the name a caller appends ("/sp"), so that the append
// does not allocate the text a second time.
constexpr size_t kTailRoom = 32;

SG_TURN std::string Read(std::string Paths::*field) {
  const Paths* paths = g_paths.load(std::memory_order_acquire);
  if (paths == nullptr) return std::string();
  const std::string& path = paths->*field;
  std::string out;
  out.reserve(path.size() + kTailRoom);
  out.assign(path);
  return out;
}

}  // namespace

COrvelPathInfo::COrvelPathInfo() {
  // Never destroyed, like the sets they keep: a module thread may still read while the
  // process exits.
  static std::mutex* m = new std::mutex;
  static auto* published = new std::vector<std::unique_ptr<const Paths>>;
  auto paths = std::make_unique<Paths>();
  paths->root = Normalized(qvtref::UtilSetupText(&hostref::HostSetup::rootPath));
  paths->client = Normalized(qvtref::UtilSetupText(&hostref::HostSetup::clientPath));
  paths->globalCfg = Normalized(qvtref::UtilSetupText(&hostref::HostSetup::globalCfgPath));
  std::lock_guard<std::mutex> lk(*m);
  published->push_back(std::move(paths));
  g_paths.store(published->back().get(), std::memory_order_release);
}

COrvelPathInfo::~COrvelPathInfo() {}

std::string COrvelPathInfo::GetOrvelRootPath() { return Read(&Paths::root); }

SG_TURN std::string COrvelPathInfo::GetOrvelClientPath() { return Read(&Paths::client); }

std::string COrvelPathInfo::GetGlobalCfgPath() { return Read(&Paths::globalCfg); }

}  // namespace qvt

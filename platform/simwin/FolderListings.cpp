// Folder listings for the case-insensitive lookup of the drive mapping.
//
// Listing every folder of a path on every lookup costs an open, a few reads of the directory and
// a close per component, and the module looks the same few paths up on every turn of its loop.
// So listings are kept, and an inotify watch on each kept folder tells when one may be stale:
// the kernel queues a folder's name changes (create, delete, rename, the folder itself going)
// and attribute changes (its permissions, which decide whether a name in it can be opened)
// before the call that made them returns, whichever process made them, so draining the queue at
// the start of a lookup sees every change that happened before it, and drops the listings the
// change concerns (Take, below). A forked child gets a queue of its own: reading the parent's
// would steal its events.
//
// What a drive's folder is reached through is watched as well: each folder above it up to the
// root, and each symbolic link on the way with the folders its target is reached through, for
// moving or going. So is what a link inside the drive leads through, past the kept folder that
// holds it, when a folder is first listed through the link. The machine's folder moved aside and
// another laid out at the same path, or a link to it pointed elsewhere, or the folder a link's
// target lies in replaced, changes no name in any kept folder, yet the same path now leads to
// other folders, so such an event drops every listing. Those watches ask for nothing else: names
// come and go in /tmp all the time.
#include "platform/simwin/FolderListings.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/FutexLock.h"
#include "platform/RawSyscall.h"
#include "platform/simwin/Machine.h"

namespace simwin::detail {
namespace {

// Name changes, and attribute changes for the folder's search permission: writes to the files
// inside do not matter to a lookup.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
// What a drive's folder is reached through: a step that moves or goes (a link is removed, or
// replaced by a rename over it, when it is pointed elsewhere). Added to what the same inode is
// watched for already.
constexpr uint32_t kStepMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;
// Links followed on the way to a drive's folder, at most, as path resolution allows.
constexpr int kMaxLinks = 40;
// Past this many watches everything is dropped, watches included.
constexpr size_t kMaxFolders = 1024;
// Listings kept of one folder, by the paths links lead to it by.
constexpr size_t kMaxPathsPerWatch = 64;

// The names of a folder that fold alike: the first in byte order, and any others.
struct Names {
  std::string first;
  std::vector<std::string> others;

  void Add(const std::string& name) {
    if (name == first || std::find(others.begin(), others.end(), name) != others.end()) return;
    if (name < first) std::swap(first, others.emplace_back(name));
    else others.push_back(name);
  }
  // False when no name is left.
  bool Remove(const std::string& name) {
    if (name == first) {
      if (others.empty()) return false;
      auto next = std::min_element(others.begin(), others.end());
      first = std::move(*next);
      others.erase(next);
    } else {
      others.erase(std::remove(others.begin(), others.end(), name), others.end());
    }
    return true;
  }
};

struct Listing {
  std::unordered_map<std::string, Names> byFolded;  // by folded name
  bool searchable = false;  // the caller could search it (open a name in it) when listed
  int wd = -1;              // the watch it was read under

  void Add(const std::string& name) {
    auto [it, added] = byFolded.try_emplace(FoldCase(name));
    if (added) it->second.first = name;
    else it->second.Add(name);
  }
  void Remove(const std::string& name) {
    auto it = byFolded.find(FoldCase(name));
    if (it != byFolded.end() && !it->second.Remove(name)) byFolded.erase(it);
  }
};

struct Cache {
  FutexLock m;
  int fd = -1;
  bool unavailable = false;  // no inotify: list on every lookup
  bool forked = false;       // fd is the parent's
  // By host path, in order, so that the listings below a name are next to one another.
  std::map<std::string, Listing> folders;
  // The watches on the queue, each with the paths of the listings kept under it (more than one
  // when links lead to one folder by several paths). A listing leaves its watch's paths when it
  // is dropped: a folder moved aside is no longer what its old path names, and what changes in
  // it later must not reach the folder laid out at that path. Kept listings are closed upwards
  // (a listing is kept only when the one it was reached from is), so an event on a watch with no
  // paths concerns no kept listing. Forgetting the listings leaves the watches in place:
  // closing the queue makes the kernel wait for a grace period, which costs milliseconds, and a
  // new machine on the same folder looks the same folders up again (adding a watch that exists
  // changes nothing). A watch goes when its folder does.
  std::unordered_map<int, std::vector<std::string>> watches;
  // The watches on the way to a drive's folder, or to the target of a link inside the drive
  // (WatchTheWay). One inode can be a kept folder and a step at once (the drive's folder itself
  // is both), and then shares one watch with both roles.
  std::unordered_set<int> steps;
  size_t listings = 0;
  uint64_t generation = 1;  // moves on whenever kept listings are dropped
};

// Never destroyed: lookups may still run while static objects are destroyed.
SG_TURN Cache& C() {
  static Cache* c = [] {
    auto* made = new Cache;
    // The mutex is held across fork, so that the child never inherits it locked.
    pthread_atfork([] { C().m.lock(); }, [] { C().m.unlock(); },
                   [] {
                     Cache& c = C();
                     c.forked = true;
                     c.m.unlock();
                   });
    return made;
  }();
  return *c;
}

void Forget(Cache& c) {
  c.folders.clear();
  for (auto& watch : c.watches) watch.second.clear();
  ++c.generation;
}

bool Searchable(const std::string& dir) { return faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0; }

// Drops every listing whose path is `path` or lies below it, and its path from its watch.
void ForgetBelow(Cache& c, const std::string& path) {
  for (auto it = c.folders.lower_bound(path); it != c.folders.end() && it->first.compare(0, path.size(), path) == 0;) {
    const bool below = it->first.size() == path.size() || it->first[path.size()] == '/';
    auto next = std::next(it);
    if (below) {
      auto watch = c.watches.find(it->second.wd);
      if (watch != c.watches.end()) {
        std::vector<std::string>& paths = watch->second;
        paths.erase(std::remove(paths.begin(), paths.end(), it->first), paths.end());
      }
      c.folders.erase(it);
    }
    it = next;
  }
}

// What one event makes stale. A name that comes or goes in a folder changes the folder's
// listing, which takes the change, and drops whatever was listed through that name (a link to
// a folder gives no sign of being one). A folder that goes, moves or changes its search
// permission takes the listings below it along. The attributes of a name change no listing: a
// folder's own watch tells of its own.
void Take(Cache& c, const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    Forget(c);
    return;
  }
  // A step on the way that moves or goes may leave the same path leading elsewhere.
  if (c.steps.count(event.wd) != 0 &&
      (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
    Forget(c);
    if ((event.mask & IN_IGNORED) != 0) {
      c.steps.erase(event.wd);
      c.watches.erase(event.wd);
    }
    return;
  }
  auto watch = c.watches.find(event.wd);
  if (watch == c.watches.end()) return;
  const bool nameChanged = (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
  if (event.len > 0 && !nameChanged) return;
  // Dropping listings takes their paths off the watches, this one's too.
  const std::vector<std::string> paths = watch->second;
  for (const std::string& dir : paths) {
    if (event.len == 0) {
      // Of its attributes only its search permission matters (its times change with every
      // name in it, and their writers set them).
      auto kept = c.folders.find(dir);
      if ((event.mask & IN_ATTRIB) != 0 && kept != c.folders.end() && kept->second.searchable == Searchable(dir)) {
        continue;
      }
      ForgetBelow(c, dir);
      continue;
    }
    const std::string name = event.name;
    ForgetBelow(c, dir + "/" + name);
    // The listing may have been read before the change or after it: adding a name it holds or
    // removing one it lacks changes nothing, so the listing ends as the folder is.
    auto kept = c.folders.find(dir);
    if (kept == c.folders.end() || kept->second.wd != event.wd) continue;
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) kept->second.Add(name);
    else kept->second.Remove(name);
  }
  if ((event.mask & IN_IGNORED) != 0) c.watches.erase(event.wd);
  ++c.generation;
}

void DropAll(Cache& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.watches.clear();
  c.steps.clear();
  Forget(c);
}

// Takes the queued events; any of them may concern a kept listing.
SG_TURN void Drain(Cache& c) {
  if (c.forked) {
    // Closing the inherited descriptor leaves the parent's queue and watches as they are.
    c.forked = false;
    DropAll(c);
  }
  if (c.fd < 0) return;
  // Asking how many bytes are queued costs less than a read that finds none (measured here:
  // about 260 against 360 ns), and nothing is queued on nearly every lookup.
  int queued = 0;
  if (rawsys::Call(SYS_ioctl, c.fd, FIONREAD, reinterpret_cast<long>(&queued)) == 0 && queued == 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(c.fd, buffer, sizeof(buffer));
    if (n > 0) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        Take(c, *event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // A queue that cannot be read cannot be trusted.
    DropAll(c);
    c.unavailable = true;
    return;
  }
}

bool ReadFolder(Cache& c, const std::string& dir, Listing* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  ++c.listings;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    out->Add(name);
  }
  closedir(d);
  out->searchable = Searchable(dir);
  return true;
}

void AddNames(const std::string& path, std::deque<std::string>* steps, bool front) {
  std::deque<std::string> names;
  for (size_t i = 0; i < path.size();) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string name = path.substr(i, end - i);
    if (!name.empty() && name != ".") names.push_back(name);
    i = end + 1;
  }
  steps->insert(front ? steps->begin() : steps->end(), names.begin(), names.end());
}

// Watches one step of the way, along with whatever the same inode is watched for already.
bool WatchStep(Cache& c, const std::string& step) {
  const int wd = inotify_add_watch(c.fd, step.c_str(), kStepMask);
  if (wd < 0) return false;
  c.steps.insert(wd);
  return true;
}

// Watches each step of the way to `path` from folder `at`, the end of `path` included, for
// moving or going: from the root when `path` is absolute (an empty `at` is the working folder,
// which a move takes along), and through each link on the way to its target. Each step is
// watched before it is looked at. False when one cannot be watched or its link cannot be read.
bool WatchTheWay(Cache& c, std::string at, const std::string& path) {
  std::deque<std::string> steps;
  AddNames(path, &steps, false);
  if (path.compare(0, 1, "/") == 0) {
    at = "/";
    if (!WatchStep(c, "/")) return false;
  }
  int links = 0;
  while (!steps.empty()) {
    const std::string step = at.empty() ? steps.front() : (at == "/" ? "" : at) + "/" + steps.front();
    steps.pop_front();
    if (!WatchStep(c, step)) return false;
    char target[PATH_MAX];
    const ssize_t n = readlink(step.c_str(), target, sizeof(target));
    if (n < 0) {
      if (errno != EINVAL) return false;
      at = step;  // not a link
      continue;
    }
    if (static_cast<size_t>(n) >= sizeof(target) || ++links > kMaxLinks) return false;
    // The target's steps come next, from the root or from the folder holding the link.
    const std::string to(target, static_cast<size_t>(n));
    AddNames(to, &steps, true);
    if (to[0] == '/') {
      at = "/";
      if (!WatchStep(c, "/")) return false;
    }
  }
  return true;
}

// What a folder below the lookup's start is reached through, past the folder holding it (whose
// watch tells when the name goes or comes back as something else): when `dir` is a link, each
// step of the way to its target. Moving any of them aside leaves the link leading elsewhere
// while nothing changes in the link's folder or the folder it led to. False when `dir` is a link
// whose way cannot be watched.
bool WatchTheLink(Cache& c, const std::string& dir) {
  char target[PATH_MAX];
  const ssize_t n = readlink(dir.c_str(), target, sizeof(target));
  if (n < 0) return errno == EINVAL;  // not a link (or gone: then listing it fails)
  if (static_cast<size_t>(n) >= sizeof(target)) return false;
  return WatchTheWay(c, dir.substr(0, dir.rfind('/')), std::string(target, static_cast<size_t>(n)));
}

// The listing of `dir`, kept or made; null when it cannot be listed. `scratch` holds a listing
// that is not kept: when the folder cannot be watched, or `keep` is false (the listing it was
// reached from is not kept, so nothing would tell when its name changes); *kept tells whether
// it is. `isBase`: `dir` is where the lookup starts, and what it is reached through must be
// watched too.
const Listing* Folder(Cache& c, const std::string& dir, bool isBase, bool keep, Listing* scratch, bool* keptOut) {
  *keptOut = keep;
  if (keep) {
    auto kept = c.folders.find(dir);
    if (kept != c.folders.end()) return &kept->second;
  }
  if (c.fd < 0 && !c.unavailable) {
    c.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (c.fd < 0) c.unavailable = true;
  }
  // Watched before it is read: a change made while it is read shows at the next lookup.
  int wd = -1;
  if (keep && c.fd >= 0 && (isBase ? WatchTheWay(c, "", dir) : WatchTheLink(c, dir))) {
    wd = inotify_add_watch(c.fd, dir.c_str(), kWatchMask);
  }
  // Links leading to one folder by a great many paths: those past the limit are listed afresh.
  auto watched = wd >= 0 ? c.watches.try_emplace(wd).first : c.watches.end();
  if (watched != c.watches.end() && watched->second.size() >= kMaxPathsPerWatch) watched = c.watches.end();
  if (watched == c.watches.end()) {
    *keptOut = false;
    *scratch = Listing();
    return ReadFolder(c, dir, scratch) ? scratch : nullptr;
  }
  Listing fresh;
  if (!ReadFolder(c, dir, &fresh)) return nullptr;
  fresh.wd = wd;
  watched->second.push_back(dir);
  return &c.folders.emplace(dir, std::move(fresh)).first->second;
}

}  // namespace

std::vector<std::string> LookUpParts(const std::string& base, const std::vector<std::string>& parts,
                                     size_t* listed, uint64_t* generation, bool* lastSearchable) {
  Cache& c = C();
  std::lock_guard<FutexLock> lock(c.m);
  Drain(c);
  // Before the lookup rather than during it: a listing is kept only while the ones it was
  // reached from are.
  if (c.watches.size() + c.steps.size() >= kMaxFolders) DropAll(c);
  if (generation) *generation = c.generation;
  if (lastSearchable) *lastSearchable = false;
  std::vector<std::string> names;
  *listed = 0;
  std::string dir = base;
  Listing scratch;
  bool keep = true;
  for (const std::string& part : parts) {
    const Listing* folder = Folder(c, dir, dir.size() == base.size(), keep, &scratch, &keep);
    // What rests on a folder nobody watches may change unseen.
    if (!keep && generation) *generation = 0;
    if (!folder) break;
    ++*listed;
    if (lastSearchable) *lastSearchable = folder->searchable;
    auto entry = folder->byFolded.find(FoldCase(part));
    if (entry == folder->byFolded.end()) break;
    names.push_back(entry->second.first);
    dir += "/" + entry->second.first;
  }
  return names;
}

SG_TURN uint64_t FolderListingGeneration() {
  Cache& c = C();
  std::lock_guard<FutexLock> lock(c.m);
  Drain(c);
  return c.generation;
}

size_t FolderListingCount() {
  Cache& c = C();
  std::lock_guard<FutexLock> lock(c.m);
  return c.listings;
}

}  // namespace simwin::detail

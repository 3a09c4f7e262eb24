// The process's global operator new and delete, on Linux: malloc and free, as the C++ runtime's
// own, with the same new-handler loop and bad_alloc.
//
// The runtime's versions sit in its library and reach malloc and free through stubs of its own:
// four code pages and a table page that the idle module's turn touches for its one allocation
// (the path of its flag file), each a TLB miss after two seconds of sleep. Defined in this
// library, which every program of the reference host loads ahead of the runtime, they take the
// runtime's place for the whole process.
//
// Not in a sanitizer's build: its runtime puts its own in front of these for every other library,
// but this one binds its calls to its own functions (-Bsymbolic-functions), so the clock's own
// allocations would bypass the sanitizer's new and delete, and the checks those make (new[]
// freed by delete, new freed by free) with them. Valgrind's memcheck, which replaces the
// allocation functions of the C library and the C++ runtime by name, checks these only when told
// they are an allocator's: --soname-synonyms=somalloc=libqvtClock.so.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVT_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVT_SANITIZED_BUILD 1
#endif

#if defined(__linux__) && !defined(QVT_SANITIZED_BUILD)

#include <cstdlib>
#include <new>

#include "platform/Turn.h"

namespace {

SG_TURN void* Allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

SG_TURN void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

SG_TURN void operator delete(void* p) noexcept { std::free(p); }
SG_TURN void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif

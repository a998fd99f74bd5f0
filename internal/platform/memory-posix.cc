#include "internal/platform/memory.h"

// Any C library header defines __GLIBC__ where the library is glibc.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talvoro::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // 0: keep no slack at the top of the main heap; every arena's free pages
  // in the middle go back too, not only the top.
  (void)::malloc_trim(0);
#endif
}

void UseOneAllocatorArena() {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace talvoro::platform

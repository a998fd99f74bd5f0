// The C runtime's heap on Windows sits on the process heap; there are no
// per-thread arenas to limit.
#include <windows.h>
#include <malloc.h>

#include "internal/platform/memory.h"

namespace talvoro::platform {

void ReleaseFreeMemory() {
  // _heapmin gives back what the runtime holds free; HeapCompact then
  // coalesces the process heap's free blocks and decommits what it can.
  (void)::_heapmin();
  (void)::HeapCompact(::GetProcessHeap(), 0);
}

void UseOneAllocatorArena() {}

}  // namespace talvoro::platform

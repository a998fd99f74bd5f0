// The process's heap as the system sees it.
#pragma once

namespace talvoro::platform {

// Gives the system back the memory that the allocator holds free: after a
// burst of threads, each with its own allocator arena, freed blocks stay
// resident in every arena until they are reused. Costs a walk over the
// arenas' free lists; for a moment when the process has nothing to do, not
// for every allocation's path. Does nothing where the allocator offers no
// such call.
void ReleaseFreeMemory();

// Has every thread allocate from the allocator's one main arena rather than
// from arenas of their own: free memory at the top of the other arenas
// stays resident whatever ReleaseFreeMemory does, and a node that served
// hundreds of chats at once would keep a dozen of them. To be called before
// the process starts threads.
void UseOneAllocatorArena();

}  // namespace talvoro::platform

// System memory for the servers: committed read-write pages, the estimate of
// usable physical memory that sizes the page cache and the index builder, the
// working-set calls (kept as calls; nothing is ever locked in memory) and the
// release hooks that are asked to give memory back before an allocation
// fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::srv {

// ---- Committed pages ----

inline constexpr size_t kServerPageBytes = 4096;

// Read-write zero-filled memory of `size` raised to a multiple of 4096 bytes,
// page aligned; null when the system refuses. Pass the same size to free it.
// Freed regions of up to 16 KB are kept for reuse, a few MB at most (see
// ServerMem_KeptBytes); the rest goes back to the system at once.
void* ServerMem_AllocPages(size_t size);
// As ServerMem_AllocPages, the contents undefined (a kept region is handed
// out as it was freed), for callers that write every byte they read.
void* ServerMem_AllocPagesUncleared(size_t size);
void ServerMem_FreePages(void* pages, size_t size);
// As ServerMem_AllocPages, with the base a multiple of `alignment` (a power of
// two, at least 4096); freed with ServerMem_FreePages.
void* ServerMem_AllocAlignedPages(size_t size, size_t alignment);
// New pages of `new_size` holding the old contents up to the smaller size; the
// old pages are released. Null (and the old pages kept) on failure.
void* ServerMem_ReallocPages(void* pages, size_t old_size, size_t new_size);
// Bytes of pages handed out through these calls and not yet freed,
// process-wide.
uint64_t ServerMem_CommittedBytes();
// Bytes of freed regions kept for reuse; ServerMem_CallReleaseHooks gives
// them all back.
uint64_t ServerMem_KeptBytes();

// A small number of the calling thread (below 64), distinct among the
// threads alive at once while there are at most 64: what spreads threads
// over the shards and arenas of the allocators.
size_t ServerMem_ThreadSlot();

// ---- Usable physical memory ----

// Estimate of the physical memory the servers may use, in bytes: the
// available memory of the machine (MemAvailable) capped by the control-group
// limit, less a quarter of it, but never less by more than 16 MB. The
// environment setting KELTO_USABLE_RAM (bytes) replaces the measured figure,
// so that tests can force a small budget.
uint64_t ServerMem_UsableRam();
uint64_t ServerMem_AvailableRam();
// The rule above on a given figure: figure less min(figure / 4, reserve).
uint64_t ServerMem_UsableFrom(uint64_t figure, uint64_t reserve);

// ---- Working set ----

// The servers once grew and locked their working set around the page cache.
// Locking pages in memory is never done here: both calls only validate their
// arguments and return.
void ServerMem_LockWorking(void* address, size_t size);
void FltMem_UnlockRegion(void* address, size_t size);

// ---- Release hooks ----

// Asked, before an allocation fails, to give memory back; answers the number
// of bytes it released.
using ServerMemReleaseFn = size_t (*)(void* user);

// A hook node; owned by the caller, which keeps it alive for the rest of the
// process (hooks are registered at start-up and never removed).
struct ServerMemReleaseHook {
  ServerMemReleaseHook* next = nullptr;  // next hook in the list
  ServerMemReleaseFn callback = nullptr;  // asked to release memory
  void* user = nullptr;                   // passed to the callback
};

// Adds a hook at the front of the list.
void ServerMem_AddReleaseHook(ServerMemReleaseHook* hook);
// Calls every hook, then gives back every kept region; the sum of the bytes
// released.
size_t ServerMem_CallReleaseHooks();
// The out-of-memory callback of the allocators: asks the hooks; when they
// released nothing, raises message 101 (class 1); otherwise answers 1 so
// that the allocation is tried again.
int ServerMem_OutOfMemory();

}  // namespace kelto::srv

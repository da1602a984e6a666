// System memory: pages, usable memory, working set, release hooks.
// Locations 1150-1199.
#include "lib/srvutil/server_mem.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_pool.h"

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_LSAN_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_LSAN_ROOTS 1
#endif
#endif
#ifdef KELTO_LSAN_ROOTS
#include <sanitizer/lsan_interface.h>
#endif

namespace kelto::srv {

namespace {

size_t RoundToPages(size_t size) {
  if (size == 0) size = 1;
  if (size > SIZE_MAX - (kServerPageBytes - 1)) return 0;
  return (size + kServerPageBytes - 1) & ~(kServerPageBytes - 1);
}

// Pool chunks live in pages the leak checker does not scan by itself; blocks
// in them may hold the only pointer to memory of the C++ heap. Kept regions
// are no roots: what they still hold is stale.
void RegisterRoot([[maybe_unused]] void* p, [[maybe_unused]] size_t size) {
#ifdef KELTO_LSAN_ROOTS
  __lsan_register_root_region(p, size);
#endif
}
void UnregisterRoot([[maybe_unused]] void* p, [[maybe_unused]] size_t size) {
#ifdef KELTO_LSAN_ROOTS
  __lsan_unregister_root_region(p, size);
#endif
}

void* MapPages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// ---- Kept regions ----
//
// A freed region of up to kKeptMaxPages pages (a chunk of a default-sized
// pool is four) is kept for the next request of its size instead of going
// back to the system at once: a pool whose blocks are all freed and taken
// again would otherwise unmap and map its chunks each time, and every unmap
// of a process with several threads stops them all for the TLB flush. Each
// thread keeps to the shard of its slot, so that threads never meet on one
// lock; a shard keeps at most kKeptShardBytes (all shards together 8 MB), and
// what would go beyond goes back at once. ServerMem_CallReleaseHooks gives
// every kept region back, so memory that runs short finds nothing held here.
// A kept region is linked through its first word, one list per page count.
constexpr size_t kKeptMaxPages = 4;
constexpr size_t kKeptShards = 8;
constexpr size_t kKeptShardBytes = size_t{1} << 20;

struct alignas(64) KeptShard {
  PoolLock lock;                          // guards lists and bytes
  void* lists[kKeptMaxPages] = {};        // [pages - 1]: kept regions of that many pages
  size_t bytes = 0;                       // bytes kept in the lists
  std::atomic<int64_t> kept_total{0};     // bytes, readable without the lock
  // Bytes handed out less bytes freed by the threads of this shard (negative
  // when they free more than they took).
  std::atomic<int64_t> handed{0};
};

KeptShard g_kept[kKeptShards];

KeptShard& MyShard() { return g_kept[ServerMem_ThreadSlot() % kKeptShards]; }

// A kept region of `bytes`, or null.
void* TakeKept(KeptShard& shard, size_t bytes) {
  const size_t pages = bytes / kServerPageBytes;
  if (pages > kKeptMaxPages) return nullptr;
  std::lock_guard guard(shard.lock);
  void* p = shard.lists[pages - 1];
  if (p == nullptr) return nullptr;
  shard.lists[pages - 1] = *static_cast<void**>(p);
  shard.bytes -= bytes;
  shard.kept_total.store(static_cast<int64_t>(shard.bytes), std::memory_order_relaxed);
  return p;
}

// Keeps a freed region when it is small and the shard has room.
bool Keep(KeptShard& shard, void* p, size_t bytes) {
  const size_t pages = bytes / kServerPageBytes;
  if (pages > kKeptMaxPages) return false;
  std::lock_guard guard(shard.lock);
  if (shard.bytes + bytes > kKeptShardBytes) return false;
  *static_cast<void**>(p) = shard.lists[pages - 1];
  shard.lists[pages - 1] = p;
  shard.bytes += bytes;
  shard.kept_total.store(static_cast<int64_t>(shard.bytes), std::memory_order_relaxed);
  return true;
}

// Gives every kept region back to the system; the bytes released.
size_t ReleaseKept() {
  size_t released = 0;
  for (KeptShard& shard : g_kept) {
    void* lists[kKeptMaxPages];
    {
      std::lock_guard guard(shard.lock);
      std::copy(std::begin(shard.lists), std::end(shard.lists), lists);
      std::fill(std::begin(shard.lists), std::end(shard.lists), nullptr);
      released += shard.bytes;
      shard.bytes = 0;
      shard.kept_total.store(0, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < kKeptMaxPages; ++i)
      while (void* p = lists[i]) {
        lists[i] = *static_cast<void**>(p);
        munmap(p, (i + 1) * kServerPageBytes);
      }
  }
  return released;
}

// Pages of `bytes` (a multiple of the page size), from the kept regions or
// the system; their contents are undefined when `zeroed` is false.
void* TakePages(size_t bytes, bool zeroed) {
  KeptShard& shard = MyShard();
  void* p = TakeKept(shard, bytes);
  if (p != nullptr) {
    if (zeroed) std::memset(p, 0, bytes);
  } else {
    p = MapPages(bytes);
    if (p == nullptr) return nullptr;
  }
  RegisterRoot(p, bytes);
  shard.handed.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return p;
}

// The slots of the threads alive: bit i set while a thread holds slot i.
std::atomic<uint64_t> g_slots_taken{0};
std::atomic<size_t> g_slots_beyond{0};  // hands out slots while all 64 are taken

constexpr size_t kNoSlot = SIZE_MAX;
// Plain thread-locals, valid to the thread's very end: a block may be freed by
// a destructor that runs after the slot has been given back (the thread then
// keeps using the number; a slot only spreads threads, it guards nothing).
thread_local size_t t_slot = kNoSlot;
thread_local bool t_slot_owned = false;  // t_slot is a bit of g_slots_taken

struct SlotGiver {
  ~SlotGiver() {
    if (t_slot_owned) g_slots_taken.fetch_and(~(uint64_t{1} << t_slot), std::memory_order_relaxed);
    t_slot_owned = false;
  }
};

size_t TakeSlot() {
  static thread_local SlotGiver giver;  // gives the slot back when the thread ends
  (void)giver;
  uint64_t taken = g_slots_taken.load(std::memory_order_relaxed);
  while (~taken != 0) {
    const auto free_slot = static_cast<size_t>(std::countr_one(taken));
    if (g_slots_taken.compare_exchange_weak(taken, taken | (uint64_t{1} << free_slot),
                                            std::memory_order_relaxed)) {
      t_slot_owned = true;
      return t_slot = free_slot;
    }
  }
  return t_slot = g_slots_beyond.fetch_add(1, std::memory_order_relaxed) % 64;
}

ServerMemReleaseHook* g_hooks = nullptr;  // head of the release-hook list

}  // namespace

size_t ServerMem_ThreadSlot() { return t_slot != kNoSlot ? t_slot : TakeSlot(); }

void* ServerMem_AllocPages(size_t size) {
  size_t bytes = RoundToPages(size);
  if (bytes == 0) return nullptr;
  return TakePages(bytes, true);
}

void* ServerMem_AllocPagesUncleared(size_t size) {
  size_t bytes = RoundToPages(size);
  if (bytes == 0) return nullptr;
  return TakePages(bytes, false);
}

void* ServerMem_AllocAlignedPages(size_t size, size_t alignment) {
  size_t bytes = RoundToPages(size);
  if (bytes == 0 || alignment < kServerPageBytes || (alignment & (alignment - 1)) != 0 ||
      bytes > SIZE_MAX - alignment)
    return nullptr;
  size_t span = bytes + alignment - kServerPageBytes;
  void* raw = MapPages(span);
  if (raw == nullptr) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t base = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  if (base > start) munmap(raw, base - start);
  if (uintptr_t end = start + span; end > base + bytes)
    munmap(reinterpret_cast<void*>(base + bytes), end - (base + bytes));
  void* p = reinterpret_cast<void*>(base);
  RegisterRoot(p, bytes);
  MyShard().handed.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return p;
}

void ServerMem_FreePages(void* pages, size_t size) {
  if (pages == nullptr) return;
  size_t bytes = RoundToPages(size);
  UnregisterRoot(pages, bytes);
  KeptShard& shard = MyShard();
  shard.handed.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  if (!Keep(shard, pages, bytes)) munmap(pages, bytes);
}

void* ServerMem_ReallocPages(void* pages, size_t old_size, size_t new_size) {
  if (pages == nullptr) return ServerMem_AllocPages(new_size);
  size_t old_bytes = RoundToPages(old_size);
  size_t new_bytes = RoundToPages(new_size);
  if (new_bytes == 0) return nullptr;
  void* p = mremap(pages, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return nullptr;
  UnregisterRoot(pages, old_bytes);
  RegisterRoot(p, new_bytes);
  MyShard().handed.fetch_add(static_cast<int64_t>(new_bytes) - static_cast<int64_t>(old_bytes),
                             std::memory_order_relaxed);
  return p;
}

uint64_t ServerMem_CommittedBytes() {
  int64_t total = 0;
  for (const KeptShard& shard : g_kept) total += shard.handed.load(std::memory_order_relaxed);
  return static_cast<uint64_t>(total);
}

uint64_t ServerMem_KeptBytes() {
  int64_t total = 0;
  for (const KeptShard& shard : g_kept) total += shard.kept_total.load(std::memory_order_relaxed);
  return static_cast<uint64_t>(total);
}

namespace {

// "MemAvailable:   123456 kB" of /proc/meminfo, in bytes; 0 when unreadable.
uint64_t MemAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return 0;
}

// The memory limit of this process's control group (version 2, then
// version 1); 0 when there is none.
uint64_t CgroupLimit() {
  for (const char* path : {"/sys/fs/cgroup/memory.max",
                           "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") continue;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0' && v > 0) return v;
  }
  return 0;
}

}  // namespace

uint64_t ServerMem_AvailableRam() {
  if (const char* forced = std::getenv("KELTO_USABLE_RAM"); forced && *forced) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(forced, &end, 10);
    if (end != forced && *end == '\0') return v;
  }
  uint64_t available = MemAvailable();
  uint64_t limit = CgroupLimit();
  if (limit != 0 && (available == 0 || limit < available)) available = limit;
  return available;
}

uint64_t ServerMem_UsableFrom(uint64_t figure, uint64_t reserve) {
  return figure - std::min(figure / 4, reserve);
}

uint64_t ServerMem_UsableRam() {
  // A forced figure is taken as it stands: tests ask for an exact budget.
  if (const char* forced = std::getenv("KELTO_USABLE_RAM"); forced && *forced)
    return ServerMem_AvailableRam();
  return ServerMem_UsableFrom(ServerMem_AvailableRam(), uint64_t{16} << 20);
}

void ServerMem_LockWorking(void*, size_t) {}
void FltMem_UnlockRegion(void*, size_t) {}

void ServerMem_AddReleaseHook(ServerMemReleaseHook* hook) {
  hook->next = g_hooks;
  g_hooks = hook;
}

size_t ServerMem_CallReleaseHooks() {
  size_t released = 0;
  for (ServerMemReleaseHook* h = g_hooks; h != nullptr; h = h->next)
    if (h->callback) released += h->callback(h->user);
  // Last: what the hooks freed may have come here to be kept.
  return released + ReleaseKept();
}

int ServerMem_OutOfMemory() {
  if (ServerMem_CallReleaseHooks() == 0) ServerError_Throw(kErrGeneral, kNoSysError, 1150, kMsgNoMemory);
  return 1;
}

}  // namespace kelto::srv

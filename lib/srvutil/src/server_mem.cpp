// System memory: pages, usable memory, working set, release hooks.
// Locations 1150-1199.
#include "lib/srvutil/server_mem.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/srvutil/server_error.h"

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

std::atomic<uint64_t> g_committed{0};  // bytes committed through ServerMem_AllocPages

size_t RoundToPages(size_t size) {
  if (size == 0) size = 1;
  if (size > SIZE_MAX - (kServerPageBytes - 1)) return 0;
  return (size + kServerPageBytes - 1) & ~(kServerPageBytes - 1);
}

// Pool chunks live in pages the leak checker does not scan by itself; blocks
// in them may hold the only pointer to memory of the C++ heap.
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

ServerMemReleaseHook* g_hooks = nullptr;  // head of the release-hook list

}  // namespace

void* ServerMem_AllocPages(size_t size) {
  size_t bytes = RoundToPages(size);
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  RegisterRoot(p, bytes);
  g_committed.fetch_add(bytes, std::memory_order_relaxed);
  return p;
}

void* ServerMem_AllocAlignedPages(size_t size, size_t alignment) {
  size_t bytes = RoundToPages(size);
  if (bytes == 0 || alignment < kServerPageBytes || (alignment & (alignment - 1)) != 0 ||
      bytes > SIZE_MAX - alignment)
    return nullptr;
  size_t span = bytes + alignment - kServerPageBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t base = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  if (base > start) munmap(raw, base - start);
  if (uintptr_t end = start + span; end > base + bytes)
    munmap(reinterpret_cast<void*>(base + bytes), end - (base + bytes));
  void* p = reinterpret_cast<void*>(base);
  RegisterRoot(p, bytes);
  g_committed.fetch_add(bytes, std::memory_order_relaxed);
  return p;
}

void ServerMem_FreePages(void* pages, size_t size) {
  if (pages == nullptr) return;
  size_t bytes = RoundToPages(size);
  UnregisterRoot(pages, bytes);
  munmap(pages, bytes);
  g_committed.fetch_sub(bytes, std::memory_order_relaxed);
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
  if (new_bytes >= old_bytes)
    g_committed.fetch_add(new_bytes - old_bytes, std::memory_order_relaxed);
  else
    g_committed.fetch_sub(old_bytes - new_bytes, std::memory_order_relaxed);
  return p;
}

uint64_t ServerMem_CommittedBytes() { return g_committed.load(std::memory_order_relaxed); }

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
  return released;
}

int ServerMem_OutOfMemory() {
  if (ServerMem_CallReleaseHooks() == 0) ServerError_Throw(kErrGeneral, kNoSysError, 1150, kMsgNoMemory);
  return 1;
}

}  // namespace kelto::srv

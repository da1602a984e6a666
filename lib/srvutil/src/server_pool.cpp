// Boundary-tag pools. Locations 1100-1139 (1140-1149 are the page pool's).
#include "lib/srvutil/server_pool.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/srvutil/server_mem.h"

namespace kelto::srv {

namespace {

constexpr uint32_t kInUse = 1u << 30;      // header and trailer: the block is in use
constexpr uint32_t kEdge = 1u << 31;       // header: first of its chunk; trailer: last
constexpr uint32_t kSizeMask = kInUse - 1;
constexpr size_t kBlockOverhead = 20;      // header, pad and pool word 16, trailer 4
constexpr size_t kBlockHead = 16;          // offset of the payload in a block
constexpr size_t kMinBlock = 32;           // room for the free-list links and both tags
constexpr size_t kChunkLinks = 16;         // links at the start of a chunk or large block
constexpr size_t kLargeHead = 32;          // offset of the payload in a large block

uint32_t& Head(uint8_t* b) { return *reinterpret_cast<uint32_t*>(b); }
uint32_t& Tail(uint8_t* b, size_t size) { return *reinterpret_cast<uint32_t*>(b + size - 4); }
uint32_t& LargePages(uint8_t* b) { return *reinterpret_cast<uint32_t*>(b + 4); }
ServerPool*& PoolWord(uint8_t* b) { return *reinterpret_cast<ServerPool**>(b + 8); }
PoolLinks* FreeLinks(uint8_t* b) { return reinterpret_cast<PoolLinks*>(b + 8); }
uint8_t* FromFreeLinks(PoolLinks* l) { return reinterpret_cast<uint8_t*>(l) - 8; }
uint8_t* BlockOf(const void* payload) {
  return const_cast<uint8_t*>(static_cast<const uint8_t*>(payload)) - kBlockHead;
}
size_t SizeOf(uint32_t tag) { return tag & kSizeMask; }
bool IsLarge(uint8_t* b) { return SizeOf(Head(b)) == 0; }

void ListInit(PoolLinks* h) { h->next = h->prev = h; }
void ListRemove(PoolLinks* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}
void ListPushFront(PoolLinks* h, PoolLinks* n) {
  n->next = h->next;
  n->prev = h;
  h->next->prev = n;
  h->next = n;
}
void ListPushBack(PoolLinks* h, PoolLinks* n) {
  n->prev = h->prev;
  n->next = h;
  h->prev->next = n;
  h->prev = n;
}

size_t RoundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }

// ---- Free blocks by size class ----
//
// Bin i < 64 holds the free blocks of exactly 16 x i bytes; bin 64 + k those
// of 1024 x (k + 1) to 1024 x (k + 2) - 16 bytes, the last bin everything
// larger. Taking the first block of the first bin that can serve a size is
// first fit among the blocks of fitting size classes, without walking past
// the small blocks that cannot serve it.
constexpr size_t kExactBins = 64;

size_t BinOf(size_t size) {
  if (size < kExactBins * 16) return size / 16;
  return std::min(kExactBins + (size - kExactBins * 16) / 1024, kPoolBins - 1);
}

void BinPush(ServerPool* pool, uint8_t* b) {
  const size_t bin = BinOf(SizeOf(Head(b)));
  ListPushFront(&pool->bins[bin], FreeLinks(b));
  pool->bin_map[bin / 64] |= uint64_t{1} << (bin % 64);
}

// Takes a free block out of its bin (its header still holds its size).
void BinRemove(ServerPool* pool, uint8_t* b) {
  ListRemove(FreeLinks(b));
  const size_t bin = BinOf(SizeOf(Head(b)));
  if (pool->bins[bin].next == &pool->bins[bin]) pool->bin_map[bin / 64] &= ~(uint64_t{1} << (bin % 64));
}

// The first non-empty bin from `bin` on, or kPoolBins.
size_t NextBin(const ServerPool* pool, size_t bin) {
  for (size_t word = bin / 64; word < 2; ++word) {
    uint64_t bits = pool->bin_map[word];
    if (word == bin / 64) bits &= ~uint64_t{0} << (bin % 64);
    if (bits) return word * 64 + static_cast<size_t>(std::countr_zero(bits));
  }
  return kPoolBins;
}

// A free block of at least `need` bytes, taken out of its bin; null when
// there is none.
uint8_t* TakeFree(ServerPool* pool, size_t need) {
  for (size_t bin = NextBin(pool, BinOf(need)); bin < kPoolBins; bin = NextBin(pool, bin + 1)) {
    PoolLinks* head = &pool->bins[bin];
    for (PoolLinks* l = head->next; l != head; l = l->next) {
      uint8_t* candidate = FromFreeLinks(l);
      if (SizeOf(Head(candidate)) >= need) {
        BinRemove(pool, candidate);
        return candidate;
      }
    }
  }
  return nullptr;
}
// Bytes of the block that serves a pooled payload of `size` bytes.
size_t BlockBytes(size_t size) { return std::max(RoundUp(size + kBlockOverhead, 16), kMinBlock); }
// Bytes of the pages of a chunk of `pool`; the one block of a new chunk fills
// all of it after the links.
size_t ChunkBytes(const ServerPool* pool) {
  return RoundUp(kChunkLinks + BlockBytes(pool->largest), kServerPageBytes);
}
// Bytes of the pages of a large block, 0 when the size cannot be served.
size_t LargeBytes(size_t size) {
  if (size > (size_t{1} << 44)) return 0;  // beyond any machine; keeps the page count in 32 bits
  return RoundUp(size + kLargeHead, kServerPageBytes);
}

void* AllocLarge(ServerPool* pool, size_t size) {
  size_t bytes = LargeBytes(size);
  if (bytes == 0) return nullptr;
  auto* region = static_cast<uint8_t*>(ServerMem_AllocPagesUncleared(bytes));
  if (region == nullptr) return nullptr;
  ListPushBack(&pool->chunks, reinterpret_cast<PoolLinks*>(region));
  uint8_t* b = region + kChunkLinks;
  Head(b) = kInUse | kEdge;
  LargePages(b) = static_cast<uint32_t>(bytes / kServerPageBytes);
  PoolWord(b) = pool;
  return b + kBlockHead;
}

void* AllocLocked(ServerPool* pool, size_t size) {
  if (size > pool->largest) return AllocLarge(pool, size);
  size_t need = BlockBytes(size);
  uint8_t* b = TakeFree(pool, need);
  if (b == nullptr) {
    size_t bytes = ChunkBytes(pool);
    auto* chunk = static_cast<uint8_t*>(ServerMem_AllocPagesUncleared(bytes));
    if (chunk == nullptr) return nullptr;
    ListPushBack(&pool->chunks, reinterpret_cast<PoolLinks*>(chunk));
    b = chunk + kChunkLinks;
    size_t whole = bytes - kChunkLinks;
    Head(b) = static_cast<uint32_t>(whole) | kEdge;
    Tail(b, whole) = static_cast<uint32_t>(whole) | kEdge;
  }
  size_t have = SizeOf(Head(b));
  uint32_t first = Head(b) & kEdge;
  uint32_t last = Tail(b, have) & kEdge;
  if (have - need >= kMinBlock) {
    // The rest becomes a free block of its own and takes the "last" mark.
    uint8_t* rest = b + need;
    size_t rest_size = have - need;
    Head(rest) = static_cast<uint32_t>(rest_size);
    Tail(rest, rest_size) = static_cast<uint32_t>(rest_size) | last;
    BinPush(pool, rest);
    have = need;
    last = 0;
  }
  Head(b) = static_cast<uint32_t>(have) | kInUse | first;
  Tail(b, have) = static_cast<uint32_t>(have) | kInUse | last;
  PoolWord(b) = pool;
  return b + kBlockHead;
}

void FreeLocked(ServerPool* pool, uint8_t* b) {
  if (IsLarge(b)) {
    uint8_t* region = b - kChunkLinks;
    ListRemove(reinterpret_cast<PoolLinks*>(region));
    ServerMem_FreePages(region, size_t{LargePages(b)} * kServerPageBytes);
    return;
  }
  size_t size = SizeOf(Head(b));
#ifndef NDEBUG
  // Builds with assertions mark freed payloads, so that a use after free
  // reads a pattern; the fill is a debugging aid, left out of release builds.
  std::memset(b + kBlockHead, 0xCE, size - kBlockOverhead);
#endif
  uint32_t first = Head(b) & kEdge;
  uint32_t last = Tail(b, size) & kEdge;
  if (!last) {
    uint8_t* next = b + size;
    if (!(Head(next) & kInUse)) {
      size_t next_size = SizeOf(Head(next));
      BinRemove(pool, next);
      last = Tail(next, next_size) & kEdge;
      size += next_size;
    }
  }
  if (!first) {
    uint32_t prev_tail = *reinterpret_cast<uint32_t*>(b - 4);
    if (!(prev_tail & kInUse)) {
      uint8_t* prev = b - SizeOf(prev_tail);
      BinRemove(pool, prev);
      first = Head(prev) & kEdge;
      size += SizeOf(prev_tail);
      b = prev;
    }
  }
  if (first && last) {
    uint8_t* chunk = b - kChunkLinks;
    ListRemove(reinterpret_cast<PoolLinks*>(chunk));
    ServerMem_FreePages(chunk, size + kChunkLinks);
    return;
  }
  Head(b) = static_cast<uint32_t>(size) | first;
  Tail(b, size) = static_cast<uint32_t>(size) | last;
  BinPush(pool, b);
}

// Moves a large block that stays large to pages of the new size.
void* MoveLarge(ServerPool* pool, uint8_t* b, size_t size) {
  size_t bytes = LargeBytes(size);
  if (bytes == 0) return nullptr;
  uint8_t* region = b - kChunkLinks;
  size_t old_bytes = size_t{LargePages(b)} * kServerPageBytes;
  ListRemove(reinterpret_cast<PoolLinks*>(region));
  auto* moved = static_cast<uint8_t*>(ServerMem_ReallocPages(region, old_bytes, bytes));
  if (moved == nullptr) {
    ListPushBack(&pool->chunks, reinterpret_cast<PoolLinks*>(region));
    return nullptr;
  }
  ListPushBack(&pool->chunks, reinterpret_cast<PoolLinks*>(moved));
  LargePages(moved + kChunkLinks) = static_cast<uint32_t>(bytes / kServerPageBytes);
  return moved + kChunkLinks + kBlockHead;
}

alignas(ServerPool) unsigned char g_default_storage[sizeof(ServerPool)];

// ---- Arenas ----

// The calling thread's arena number: threads alive at once get different
// ones while there are no more of them than arenas.
thread_local size_t t_arena = kPoolArenas;  // kPoolArenas until first asked
size_t ThreadArena() {
  if (t_arena == kPoolArenas) t_arena = ServerMem_ThreadSlot() % kPoolArenas;
  return t_arena;
}

// The calling thread's arena of `pool`, made on first need; `pool` itself
// when no record can be had. The records come from the C heap: an arena
// record taken from a pool could need that pool's arena in turn.
ServerPool* ArenaOf(ServerPool* pool) {
  std::atomic<ServerPool*>& slot = pool->arenas[ThreadArena()];
  ServerPool* arena = slot.load(std::memory_order_acquire);
  if (arena != nullptr) return arena;
  auto* made = new (std::nothrow) ServerPool;
  if (made == nullptr) return pool;
  made->flags = pool->flags;
  made->largest = pool->largest;
  made->is_arena = true;
  if (slot.compare_exchange_strong(arena, made, std::memory_order_acq_rel)) return made;
  delete made;
  return arena;  // another thread made it first
}

// The pool whose lock the calling thread last found held by another: the
// thread keeps to its arena of it from then on, leaving the pool's own lock
// to the others. (Only compared, never followed: a pool made later at the
// same address merely starts on the arena.)
thread_local const ServerPool* t_contended = nullptr;

// What tells the threads apart in a pool's owner word: a number of the
// thread's own, never given to another thread.
std::atomic<uintptr_t> g_next_thread_id{1};
thread_local uintptr_t t_thread_id = 0;
[[gnu::noinline]] uintptr_t TakeThreadId() {
  return t_thread_id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
}
uintptr_t ThreadId() { return t_thread_id != 0 ? t_thread_id : TakeThreadId(); }

// ---- Holding a locked pool ----
//
// A locked pool is held either through its lock or, by the one thread that
// holds its bias (the first thread to allocate from it), through a mark in
// that thread's own bias record: the thread writes the pool into the
// record's `inside` with a plain store, checks that the bias is still its
// own, and clears `inside` with a release store when done, so that a pool
// only one thread uses costs no atomic read-modify-write and no fence per
// call. Every other thread takes the lock and revokes the bias first: it
// swaps the bias word for kBiasRevoked and, when another thread held it,
// makes every thread of the process pass a full memory barrier (membarrier)
// before it waits for the holder's record to leave the pool. Either the
// holder's mark is then visible and the revoker waits for it, or the
// holder's next check sees the bias revoked and it takes the lock like any
// other thread (Dekker's exclusion, the holder's fence supplied by the
// barrier). Each thread writes only its own record, so a thread whose bias
// was revoked between its first look and its mark cannot wipe the mark of
// the thread that holds the bias now.
//
// A thread that takes a pool's lock a run of times in a row, no other
// thread between, is handed the bias again: so an arena that a thread
// inherits from one that ended, or a pool whose other users have gone,
// becomes free of the lock again. The run starts at 64 calls (the first
// value of ServerPool::rebias_after) and doubles with every barrier the pool costs, up to kRebiasMost, so that
// threads taking turns on a pool pay a barrier ever more rarely. Where the
// system has no membarrier, or more than kBiasRecords threads are alive, no
// bias is handed out.
constexpr uintptr_t kBiasNone = 0;
constexpr uintptr_t kBiasRevoked = 1;
constexpr uint32_t kRebiasMost = uint32_t{1} << 20;

bool BiasAvailable() {
  static const bool available = [] {
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return available;
}

// A bias record, one per live thread that asked for one. A bias id is
// (generation << 16) | (index + 2): the record's generation grows each time
// a thread gives it back, so a record taken again gets a new id and the
// biases the old thread left on pools are simply revoked by their next user.
struct alignas(64) BiasRecord {
  std::atomic<const ServerPool*> inside{nullptr};  // the pool its thread is in on the bias
  uint64_t generation = 0;                         // written by the thread that holds the record
};
constexpr size_t kBiasRecords = 1024;
constexpr uintptr_t kNoBiasId = 1;  // the thread has no record: it always takes locks
BiasRecord g_bias_records[kBiasRecords];
std::atomic<uint64_t> g_bias_taken[kBiasRecords / 64];  // bit set: the record is a live thread's

BiasRecord& RecordOf(uintptr_t id) { return g_bias_records[(id & 0xFFFF) - 2]; }

thread_local uintptr_t t_bias_id = 0;  // 0 until the thread's first call
thread_local BiasRecord* t_bias_record = nullptr;  // its record, when it has one

struct BiasRecordGiver {
  ~BiasRecordGiver() {
    if (t_bias_id > kNoBiasId) {
      const size_t index = (t_bias_id & 0xFFFF) - 2;
      ++g_bias_records[index].generation;
      g_bias_taken[index / 64].fetch_and(~(uint64_t{1} << (index % 64)), std::memory_order_release);
    }
    t_bias_id = kNoBiasId;  // calls made later in the thread's end take locks
    t_bias_record = nullptr;
  }
};

[[gnu::noinline]] uintptr_t TakeBiasRecord() {
  static thread_local BiasRecordGiver giver;  // gives the record back when the thread ends
  (void)giver;
  t_bias_id = kNoBiasId;
  if (!BiasAvailable()) return t_bias_id;
  for (size_t word = 0; word < kBiasRecords / 64; ++word) {
    uint64_t taken = g_bias_taken[word].load(std::memory_order_relaxed);
    while (~taken != 0) {
      const auto bit = static_cast<size_t>(std::countr_one(taken));
      if (g_bias_taken[word].compare_exchange_weak(taken, taken | (uint64_t{1} << bit),
                                                   std::memory_order_acquire, std::memory_order_relaxed)) {
        const size_t index = word * 64 + bit;
        t_bias_record = &g_bias_records[index];
        return t_bias_id = (g_bias_records[index].generation << 16) | (index + 2);
      }
    }
  }
  return t_bias_id;
}

uintptr_t BiasId() { return t_bias_id != 0 ? t_bias_id : TakeBiasRecord(); }

// Enters `pool` on the calling thread's bias, claiming the bias when `claim`
// and nobody has it; the thread's record, or null when the caller must take
// the lock instead.
[[gnu::always_inline]] inline BiasRecord* EnterBiased(ServerPool* pool, bool claim) {
  const uintptr_t me = BiasId();
  if (me == kNoBiasId) return nullptr;
  uintptr_t bias = pool->bias.load(std::memory_order_relaxed);
  if (bias != me) {
    if (bias != kBiasNone || !claim) return nullptr;
    if (!pool->bias.compare_exchange_strong(bias, me, std::memory_order_relaxed)) return nullptr;
  }
  BiasRecord* record = t_bias_record;
  record->inside.store(pool, std::memory_order_relaxed);
  // Only the compiler is held back here; the revoker's barrier orders the
  // processor.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (pool->bias.load(std::memory_order_relaxed) == me) return record;
  record->inside.store(nullptr, std::memory_order_release);
  return nullptr;
}

void LeaveBiased(BiasRecord* record) { record->inside.store(nullptr, std::memory_order_release); }

// With the pool's lock held: no thread is or will be inside the pool on a
// bias once this returns.
void RevokeBias(ServerPool* pool) {
  if (pool->bias.load(std::memory_order_relaxed) == kBiasRevoked) return;
  const uintptr_t held = pool->bias.exchange(kBiasRevoked, std::memory_order_relaxed);
  if (held == kBiasNone || held == kBiasRevoked || held == BiasId()) return;
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    // Registered before any bias was handed out, so this cannot fail; going
    // on without it could let two threads into the pool.
    std::fputs("memory pools: the process-wide memory barrier failed\n", stderr);
    std::abort();
  }
  pool->rebias_after = std::min(pool->rebias_after * 2, kRebiasMost);
  const BiasRecord& record = RecordOf(held);
  for (unsigned spin = 0; record.inside.load(std::memory_order_acquire) == pool; ++spin) {
    if (spin < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      sched_yield();  // the holder may be waiting for a processor
    }
  }
}

// Takes the pool's lock and keeps bias holders out.
void LockPool(ServerPool* pool) {
  pool->lock.lock();
  RevokeBias(pool);
}

// Gives the lock up, handing the bias to the caller at the end of a run of
// calls of its own.
void UnlockPool(ServerPool* pool) {
  const uintptr_t me = BiasId();
  if (pool->lock_user != me) {
    pool->lock_user = me;
    pool->lock_streak = 1;
  } else if (++pool->lock_streak == pool->rebias_after && me != kNoBiasId) {
    pool->bias.store(me, std::memory_order_relaxed);
  }
  pool->lock.unlock();
}

// Holds a pool for one call: on the caller's bias, under the lock, or not at
// all for a pool of one thread.
class PoolHold {
 public:
  explicit PoolHold(ServerPool* pool) : pool_(pool) {
    if (pool->flags & kPoolNoLock) {
      how_ = kUnlocked;
    } else if ((record_ = EnterBiased(pool, false)) != nullptr) {
      how_ = kBiased;
    } else {
      LockPool(pool);
      how_ = kLocked;
    }
  }
  ~PoolHold() {
    if (how_ == kBiased) LeaveBiased(record_);
    if (how_ == kLocked) UnlockPool(pool_);
  }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

 private:
  enum How { kUnlocked, kBiased, kLocked };
  ServerPool* pool_;               // the pool held
  BiasRecord* record_ = nullptr;   // the caller's record while held on its bias
  How how_;
};

// The pool that serves the calling thread's allocations from `pool`: the
// pool itself for its first allocating thread, unless that thread once found
// its lock held; an arena of the pool for every other thread, so that
// threads sharing a pool never queue on one lock.
ServerPool* ServingPool(ServerPool* pool) {
  if (pool->is_arena) return pool;
  const uintptr_t me = ThreadId();
  uintptr_t owner = pool->owner.load(std::memory_order_relaxed);
  if (owner == 0 && pool->owner.compare_exchange_strong(owner, me, std::memory_order_relaxed))
    owner = me;
  if (owner == me && pool != t_contended) return pool;
  return ArenaOf(pool);
}

// Runs `alloc` on the pool that serves the calling thread (see ServingPool),
// held on the thread's bias or under the lock.
template <class Alloc>
void* AllocGuarded(ServerPool* pool, Alloc alloc) {
  if (pool->flags & kPoolNoLock) return alloc(pool);
  ServerPool* target = ServingPool(pool);
  if (BiasRecord* record = EnterBiased(target, true)) {
    void* p = alloc(target);
    LeaveBiased(record);
    return p;
  }
  if (target == pool && !pool->is_arena) {
    if (pool->lock.try_lock()) {
      RevokeBias(pool);
    } else {
      t_contended = pool;
      target = ArenaOf(pool);
      if (BiasRecord* record = target != pool ? EnterBiased(target, true) : nullptr) {
        void* p = alloc(target);
        LeaveBiased(record);
        return p;
      }
      LockPool(target);
    }
  } else {
    LockPool(target);
  }
  void* p = alloc(target);
  UnlockPool(target);
  return p;
}

// Gives back every chunk and large block of a pool (its lock held or not
// needed) and empties its lists.
void FreeChunks(ServerPool* pool) {
  size_t chunk_bytes = ChunkBytes(pool);
  PoolLinks* l = pool->chunks.next;
  while (l != &pool->chunks) {
    PoolLinks* next = l->next;
    uint8_t* b = reinterpret_cast<uint8_t*>(l) + kChunkLinks;
    ServerMem_FreePages(l, IsLarge(b) ? size_t{LargePages(b)} * kServerPageBytes : chunk_bytes);
    l = next;
  }
  ListInit(&pool->chunks);
  for (PoolLinks& bin : pool->bins) ListInit(&bin);
  pool->bin_map[0] = pool->bin_map[1] = 0;
}

}  // namespace

void PoolLock::LockSlow() noexcept {
  // A pool's calls are short: wait a moment before sleeping.
  for (int spin = 0; spin < 64; ++spin) {
    if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
}

ServerPool::ServerPool() { ServerPool_Init(this); }

ServerPool::~ServerPool() {
  for (std::atomic<ServerPool*>& slot : arenas) delete slot.exchange(nullptr);
}

void ServerPool_Init(ServerPool* pool) {
  pool->flags = 0;
  pool->largest = kPoolLargestDefault;
  ListInit(&pool->chunks);
  for (PoolLinks& bin : pool->bins) ListInit(&bin);
  pool->bin_map[0] = pool->bin_map[1] = 0;
}

ServerPool* ServerPool_Default() {
  // Built in static storage and never destroyed: blocks may still be freed by
  // destructors that run after the library's own statics are gone.
  static ServerPool* pool = std::construct_at(reinterpret_cast<ServerPool*>(g_default_storage));
  return pool;
}

ServerPool* ServerPool_Create(size_t block_size, uint32_t flags) {
  void* record = ServerPool_Alloc(sizeof(ServerPool), nullptr, kPoolZeroFill);
  auto* pool = std::construct_at(static_cast<ServerPool*>(record));
  pool->flags = flags;
  if (block_size != 0 && block_size < kPoolLargestDefault)
    pool->largest = static_cast<uint32_t>(std::min<size_t>(RoundUp(block_size, 4) + 20,
                                                           kPoolLargestDefault));
  return pool;
}

ServerPool* ServerPool_CreateSized(size_t block_size, size_t count, uint32_t flags) {
  size_t total = (count != 0 && block_size + 20 > kPoolLargestDefault / count)
                     ? kPoolLargestDefault
                     : count * (block_size + 20);
  return ServerPool_Create(total, flags);
}

void ServerPool_Destroy(ServerPool* pool) {
  if (pool == nullptr) return;
  // Under the locks, never on a bias: a thread holds one pool on its bias at
  // a time, and the arenas are held inside the pool.
  const bool locked = !(pool->flags & kPoolNoLock);
  if (locked) LockPool(pool);
  for (std::atomic<ServerPool*>& slot : pool->arenas)
    if (ServerPool* arena = slot.load(std::memory_order_acquire)) {
      LockPool(arena);
      FreeChunks(arena);
      arena->lock.unlock();
    }
  FreeChunks(pool);
  if (locked) pool->lock.unlock();
  std::destroy_at(pool);
  ServerHeap_Free(pool);
}

void* ServerPool_Alloc(size_t size, ServerPool* pool, uint32_t flags) {
  if (pool == nullptr) pool = ServerPool_Default();
  for (;;) {
    void* p = AllocGuarded(pool, [size](ServerPool* target) { return AllocLocked(target, size); });
    if (p != nullptr) {
      if (flags & kPoolZeroFill) std::memset(p, 0, ServerPool_BlockSize(p));
      return p;
    }
    if (flags & kPoolNoRetry) return nullptr;
    ServerMem_OutOfMemory();  // raises message 101 when nothing could be released
  }
}

void* FltMem_PoolAlloc(ServerPool* pool, size_t size, uint32_t flags) {
  return ServerPool_Alloc(size, pool, flags);
}

void* ServerHeap_Alloc(size_t size) { return ServerPool_Alloc(size, nullptr, kPoolNoRetry); }

void* ServerMem_Realloc(void* block, size_t size, ServerPool* pool, uint32_t flags) {
  if (block == nullptr) return ServerPool_Alloc(size, pool, flags);
  uint8_t* b = BlockOf(block);
  ServerPool* own = PoolWord(b);
  size_t usable = ServerPool_BlockSize(block);
  bool was_large = IsLarge(b);
  bool stays_large = size > own->largest;
  if (was_large == stays_large) {
    size_t new_usable = stays_large ? LargeBytes(size) - kLargeHead : BlockBytes(size) - kBlockOverhead;
    if (new_usable == usable) return block;
  }
  for (;;) {
    void* moved;
    {
      PoolHold hold(own);
      if (was_large && stays_large) {
        moved = MoveLarge(own, b, size);
      } else {
        moved = AllocLocked(own, size);
        if (moved != nullptr) {
          std::memcpy(moved, block, std::min(usable, size));
          FreeLocked(own, b);
        }
      }
    }
    if (moved != nullptr) {
      size_t now = ServerPool_BlockSize(moved);
      if ((flags & kPoolZeroFill) && now > usable)
        std::memset(static_cast<uint8_t*>(moved) + usable, 0, now - usable);
      return moved;
    }
    if (flags & kPoolNoRetry) return nullptr;
    ServerMem_OutOfMemory();
  }
}

void* ServerPool_Realloc(ServerPool* pool, void* block, size_t size) {
  return ServerMem_Realloc(block, size, pool, 0);
}

void* ServerHeap_Realloc(void* block, size_t size) {
  return ServerMem_Realloc(block, size, nullptr, kPoolNoRetry);
}

void ServerHeap_Free(void* block) {
  if (block == nullptr) return;
  uint8_t* b = BlockOf(block);
  ServerPool* pool = PoolWord(b);
  PoolHold hold(pool);
  FreeLocked(pool, b);
}

void FltMem_PoolFree(void* block) { ServerHeap_Free(block); }

size_t ServerPool_BlockSize(const void* block) {
  uint8_t* b = BlockOf(block);
  if (IsLarge(b)) return size_t{LargePages(b)} * kServerPageBytes - kLargeHead;
  return SizeOf(Head(b)) - kBlockOverhead;
}

}  // namespace kelto::srv

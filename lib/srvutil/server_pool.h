// Memory pools. The servers allocate all memory through ServerPools: pools of
// variable-sized blocks carved from chunks of committed pages, with boundary
// tags so that freed neighbours merge and a chunk that becomes wholly free
// goes back to the system (through ServerMem_FreePages, which keeps a few MB
// of such chunks for the next one needed until memory runs short). Payloads
// above the pool's largest pooled block get pages of their own (a large
// block). There is one default pool for the whole library, one pool per
// attached process and one unlocked pool per attached thread
// (server_state.h); callers make pools of their own.
//
// In-memory layout (never stored; payloads are aligned to 16 bytes):
//
//   chunk        links (next, previous) 16 bytes, then blocks filling the rest
//   block        header u32: size (bits 0-29, a multiple of 16, header to
//                trailer inclusive), bit 30 in use, bit 31 first of its chunk
//                pad u32
//                pool word (the owning pool) 8 bytes; payload follows at +16
//                ... payload ...
//                trailer u32 (last word of the block): the same size, bit 30
//                in use, bit 31 last of its chunk
//   free block   the pool word and the 8 bytes after it hold the free-list
//                links (next, previous)
//   large block  links 16 bytes, header u32 with size 0 and bits 30 and 31
//                set, u32 count of its pages, pool word, payload at +32
//
// A block takes round16(payload + 20) bytes, at least 32: a zero-size
// allocation yields a 32-byte block with 12 usable bytes. With the default
// largest pooled block of 16348 bytes a chunk is exactly 16384 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>

namespace kelto::srv {

// Allocation flags.
inline constexpr uint32_t kPoolZeroFill = 1;  // zero-fill the payload
inline constexpr uint32_t kPoolNoRetry = 2;   // no out-of-memory callback: null at once
// Pool flags.
inline constexpr uint32_t kPoolNoLock = 4;    // the pool is used by one thread only

inline constexpr uint32_t kPoolLargestDefault = 16348;  // largest pooled payload, default and cap

struct PoolLinks {
  PoolLinks* next;  // next element of a circular list
  PoolLinks* prev;  // previous element
};

// Free blocks are kept by size class: one list per 16 bytes of block size
// below 1024, one per 1024 bytes above (server_pool.cpp).
inline constexpr size_t kPoolBins = 80;
// Pools that several threads share spread over arenas when their lock is
// contended (see ServerPool).
inline constexpr size_t kPoolArenas = 8;

// The lock of a pool: one atomic exchange to take it and one to give it up
// when nobody waits; a waiter sleeps on the word. Not recursive: nothing done
// under a pool's lock calls into the pool again.
class PoolLock {
 public:
  PoolLock() = default;
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

  bool try_lock() noexcept {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    if (!try_lock()) LockSlow();
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  void LockSlow() noexcept;
  std::atomic<uint32_t> state_{0};  // 0 free, 1 held, 2 held and a thread may be waiting
};

class ServerPool {
 public:
  // An empty pool (ServerPool_Init): empty lists, flags 0, the default
  // largest pooled block.
  ServerPool();
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  ~ServerPool();  // frees the arena records (their chunks go with ServerPool_Destroy)

  // Read by every thread that allocates from the pool or frees to it; kept
  // off the cache lines that the pool's own calls write (the lock and the
  // lists), so that the threads on arenas never wait for those lines.
  uint32_t flags = 0;                            // kPoolNoLock
  uint32_t largest = kPoolLargestDefault;        // payload size up to which blocks come from chunks
  bool is_arena = false;                         // an arena of another pool
  // A locked pool serves the first thread that allocates from it itself;
  // every other thread, and the first one too once it found the lock held,
  // allocates from an arena instead: a pool of the same kind owned by this
  // one, picked by the thread's slot (ServerMem_ThreadSlot), made on first
  // need. Blocks name their arena in their pool word, so they are freed to
  // it; a pool used by one thread never makes one and behaves as a single
  // pool. A thread that is a locked pool's only user holds it without taking
  // the lock (its bias; server_pool.cpp): the lock is taken, and the bias
  // revoked, as soon as another thread calls on the pool.
  std::atomic<uintptr_t> owner{0};               // the first allocating thread (its number)
  std::atomic<ServerPool*> arenas[kPoolArenas] = {};
  // The thread that may hold the pool without its lock (server_pool.cpp):
  // 0 none yet, 1 revoked, else the thread's bias id.
  std::atomic<uintptr_t> bias{0};

 private:
  [[maybe_unused]] char apart_[64] = {};         // a cache line between the two groups

 public:
  // Written by the pool's calls, under the lock or on the bias.
  PoolLock lock;                                 // taken by every call unless kPoolNoLock or biased
  uintptr_t lock_user = 0;                       // the thread that last took the lock
  uint32_t lock_streak = 0;                      // its calls in a row under the lock
  uint32_t rebias_after = 64;                    // the run of such calls that hands it the bias
  PoolLinks chunks;                              // every chunk and every large block of the pool
  PoolLinks bins[kPoolBins];                     // the free blocks of all chunks by size class,
                                                 // each list newest first
  uint64_t bin_map[2] = {0, 0};                  // bit i: bins[i] is not empty

 private:
  [[maybe_unused]] char after_[64] = {};         // and one before whatever follows the record
};

// ---- Pools ----

// Empties a pool record that holds no blocks: empty lists, flags 0, the
// default largest pooled block (what the constructor does).
void ServerPool_Init(ServerPool* pool);

// A new pool from the default pool whose largest pooled block is `block_size`
// raised to a multiple of 4, plus 20, at most the cap (the cap when 0).
ServerPool* ServerPool_Create(size_t block_size, uint32_t flags);
// ServerPool_Create with count * (block_size + 20).
ServerPool* ServerPool_CreateSized(size_t block_size, size_t count, uint32_t flags);
// Releases every chunk and large block of the pool, then the pool record.
void ServerPool_Destroy(ServerPool* pool);
// The default pool, made on first use and never destroyed.
ServerPool* ServerPool_Default();

// ---- Blocks ----

// The payload of a new block of `pool` (the default pool when null), or null
// (only with kPoolNoRetry). Without kPoolNoRetry, a failed allocation asks
// ServerMem_OutOfMemory, which raises message 101 when nothing was released.
void* ServerPool_Alloc(size_t size, ServerPool* pool, uint32_t flags);
void* FltMem_PoolAlloc(ServerPool* pool, size_t size, uint32_t flags);
// A block of the default pool, null when memory is short.
void* ServerHeap_Alloc(size_t size);

// Resizes; a null block is allocated from `pool`; otherwise the block stays in
// its own pool. The same block when the size does not change its usable size.
void* ServerMem_Realloc(void* block, size_t size, ServerPool* pool, uint32_t flags);
void* ServerPool_Realloc(ServerPool* pool, void* block, size_t size);
void* ServerHeap_Realloc(void* block, size_t size);

// Frees a block to the pool named in its pool word; null is ignored. In
// builds with assertions the payload of a pooled block is filled with 0xCE
// first, so that a use after free reads a pattern.
void ServerHeap_Free(void* block);
void FltMem_PoolFree(void* block);

// Usable size of a block.
size_t ServerPool_BlockSize(const void* block);

}  // namespace kelto::srv

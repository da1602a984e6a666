#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "lib/srvutil/page_pool.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_mem.h"
#include "lib/srvutil/server_pool.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"

namespace kelto::srv {

namespace {

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A pool of its own per test, so that the default pool's chunks do not blur
// what the test counts.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = ServerPool_Create(0, 0); }
  void TearDown() override { ServerPool_Destroy(pool_); }
  ServerPool* pool_ = nullptr;
};

TEST_F(PoolTest, BlockSizesAndAlignment) {
  struct Case {
    size_t asked;
    size_t usable;
  } cases[] = {{0, 12}, {1, 12}, {12, 12}, {13, 28}, {100, 108}, {16348, 16348}};
  for (const Case& c : cases) {
    void* p = ServerPool_Alloc(c.asked, pool_, 0);
    EXPECT_EQ(Addr(p) % 16, 0u) << c.asked;
    EXPECT_EQ(ServerPool_BlockSize(p), c.usable) << c.asked;
    ServerHeap_Free(p);
  }
  // Zero-size blocks are 32 bytes apart in a fresh chunk.
  void* a = ServerPool_Alloc(0, pool_, 0);
  void* b = ServerPool_Alloc(0, pool_, 0);
  EXPECT_EQ(Addr(b) - Addr(a), 32u);
  ServerHeap_Free(a);
  ServerHeap_Free(b);
}

TEST_F(PoolTest, SplitMergeAndChunkRelease) {
  uint64_t before = ServerMem_CommittedBytes();
  void* a = ServerPool_Alloc(100, pool_, 0);
  void* b = ServerPool_Alloc(100, pool_, 0);
  void* c = ServerPool_Alloc(100, pool_, 0);
  EXPECT_EQ(ServerMem_CommittedBytes() - before, 16384u);  // one chunk holds all three
  EXPECT_EQ(Addr(b) - Addr(a), 128u);                      // split off the chunk's one block
  std::memset(b, 0x11, 108);
  ServerHeap_Free(b);
#ifndef NDEBUG
  EXPECT_EQ(static_cast<uint8_t*>(b)[107], 0xCE);  // released payloads are filled
#endif
  ServerHeap_Free(a);  // merges with b: a block of 256 at a's place
  void* ab = ServerPool_Alloc(256 - 20, pool_, 0);
  EXPECT_EQ(ab, a);
  ServerHeap_Free(ab);
  ServerHeap_Free(c);  // a, b, c and the rest merge: the chunk goes back
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

TEST_F(PoolTest, LargeBlocksHaveTheirOwnPages) {
  uint64_t before = ServerMem_CommittedBytes();
  void* small = ServerPool_Alloc(16348, pool_, 0);
  EXPECT_EQ(ServerMem_CommittedBytes() - before, 16384u);
  void* large = ServerPool_Alloc(16349, pool_, kPoolZeroFill);
  EXPECT_EQ(Addr(large) % 16, 0u);
  EXPECT_EQ(ServerMem_CommittedBytes() - before, 16384u + 16384u);
  EXPECT_EQ(ServerPool_BlockSize(large), 16384u - 32);
  EXPECT_EQ(static_cast<uint8_t*>(large)[16351], 0);
  ServerHeap_Free(large);
  ServerHeap_Free(small);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

TEST_F(PoolTest, Resize) {
  auto* p = static_cast<char*>(ServerPool_Alloc(40, pool_, 0));
  std::strcpy(p, "kept across moves");
  EXPECT_EQ(ServerPool_Realloc(pool_, p, ServerPool_BlockSize(p)), p);  // same usable size
  auto* grown = static_cast<char*>(ServerPool_Realloc(pool_, p, 1000));
  EXPECT_STREQ(grown, "kept across moves");
  auto* large = static_cast<char*>(ServerPool_Realloc(pool_, grown, 100000));
  EXPECT_STREQ(large, "kept across moves");
  large[99999] = 'x';
  auto* larger = static_cast<char*>(ServerPool_Realloc(pool_, large, 300000));
  EXPECT_STREQ(larger, "kept across moves");
  EXPECT_EQ(larger[99999], 'x');
  auto* back = static_cast<char*>(ServerPool_Realloc(pool_, larger, 10));
  EXPECT_EQ(std::memcmp(back, "kept acros", 10), 0);
  EXPECT_EQ(ServerPool_BlockSize(back), 12u);
  ServerHeap_Free(back);
  void* fresh = ServerPool_Realloc(pool_, nullptr, 8);  // a null block allocates
  ASSERT_NE(fresh, nullptr);
  ServerHeap_Free(fresh);
}

TEST_F(PoolTest, DestroyReturnsEveryChunk) {
  uint64_t before = ServerMem_CommittedBytes();
  ServerPool* pool = ServerPool_Create(64, kPoolNoLock);
  std::vector<void*> blocks;
  for (int i = 0; i < 2000; ++i) blocks.push_back(ServerPool_Alloc(i % 200, pool, 0));
  blocks.push_back(ServerPool_Alloc(1 << 20, pool, 0));
  for (size_t i = 0; i < blocks.size(); i += 3) ServerHeap_Free(blocks[i]);
  EXPECT_GT(ServerMem_CommittedBytes(), before + (1 << 20));
  ServerPool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

// One release hook for the whole test program (hooks are never removed); each
// test sets what it answers.
struct HookState {
  int calls = 0;
  std::vector<size_t> answers;  // answer of each call; 0 once they run out
  std::function<void()> action;  // done at each call, when set
};
HookState g_hook;
size_t TestHook(void*) {
  if (g_hook.action) g_hook.action();
  size_t i = static_cast<size_t>(g_hook.calls++);
  return i < g_hook.answers.size() ? g_hook.answers[i] : 0;
}
void InstallHook() {
  static ServerMemReleaseHook hook{nullptr, &TestHook, nullptr};
  static bool installed = (ServerMem_AddReleaseHook(&hook), true);
  (void)installed;
  g_hook = HookState{};
}

TEST_F(PoolTest, OutOfMemoryAsksTheHooksThenRaises101) {
  InstallHook();
  const size_t impossible = size_t{1} << 50;
  EXPECT_EQ(ServerPool_Alloc(impossible, pool_, kPoolNoRetry), nullptr);
  EXPECT_EQ(ServerHeap_Alloc(impossible), nullptr);
  EXPECT_EQ(g_hook.calls, 0);

  g_hook.answers = {4096};  // released something once: tried again, then 101
  try {
    ServerPool_Alloc(impossible, pool_, 0);
    FAIL() << "no error raised";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.error_class(), kErrGeneral);
    EXPECT_EQ(e.message_id(), 101u);
    EXPECT_EQ(g_hook.calls, 2);
  }
  void* p = ServerPool_Alloc(8, pool_, 0);
  EXPECT_EQ(ServerHeap_Realloc(p, impossible), nullptr);  // the block stays
  ServerHeap_Free(p);
}

// Freed chunk-sized regions are kept for the next request instead of being
// unmapped, no more than a bounded amount, and handed out zero-filled where
// the caller asked for cleared pages.
TEST(KeptPages, SmallRegionsAreKeptBoundedAndClearedOnRequest) {
  InstallHook();
  ServerMem_CallReleaseHooks();  // nothing kept from earlier tests
  ASSERT_EQ(ServerMem_KeptBytes(), 0u);
  const uint64_t before = ServerMem_CommittedBytes();

  auto* p = static_cast<uint8_t*>(ServerMem_AllocPages(16384));
  std::memset(p, 0x5A, 16384);
  ServerMem_FreePages(p, 16384);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
  EXPECT_EQ(ServerMem_KeptBytes(), 16384u);
  auto* again = static_cast<uint8_t*>(ServerMem_AllocPages(16384));
  EXPECT_EQ(again, p);  // the kept region, not a new mapping
  EXPECT_EQ(ServerMem_KeptBytes(), 0u);
  for (size_t i = 0; i < 16384; i += 1021) ASSERT_EQ(again[i], 0) << i;
  ServerMem_FreePages(again, 16384);

  // A region above chunk size is never kept, and an uncleared request of
  // another size does not take the kept one.
  void* large = ServerMem_AllocPages(5 * 4096);
  ServerMem_FreePages(large, 5 * 4096);
  void* other = ServerMem_AllocPagesUncleared(8192);
  EXPECT_NE(other, static_cast<void*>(p));
  EXPECT_EQ(ServerMem_KeptBytes(), 16384u);
  ServerMem_FreePages(other, 8192);
  EXPECT_EQ(ServerMem_KeptBytes(), 16384u + 8192u);

  // Many freed at once: most go back at once, a bounded part is kept.
  std::vector<void*> many;
  for (int i = 0; i < 200; ++i) many.push_back(ServerMem_AllocPagesUncleared(16384));
  for (void* q : many) ServerMem_FreePages(q, 16384);
  EXPECT_GT(ServerMem_KeptBytes(), 16384u);
  EXPECT_LE(ServerMem_KeptBytes(), uint64_t{1} << 20);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
  ServerMem_CallReleaseHooks();
  EXPECT_EQ(ServerMem_KeptBytes(), 0u);
}

// When memory runs short the hooks are asked first, and whatever they free
// into the kept regions goes back to the system in the same call; the bytes
// count as released, so the allocation is tried again.
TEST(KeptPages, ReleaseHooksGiveBackKeptChunksAfterTheHooks) {
  InstallHook();
  ServerMem_CallReleaseHooks();
  ServerPool* pool = ServerPool_Create(0, 0);
  void* only = ServerPool_Alloc(100, pool, 0);  // the only block of its chunk
  g_hook = HookState{};
  g_hook.action = [&] {
    if (only != nullptr) ServerHeap_Free(only);  // the chunk goes to the kept regions
    only = nullptr;
  };
  EXPECT_EQ(ServerMem_CallReleaseHooks(), 16384u);
  EXPECT_EQ(ServerMem_KeptBytes(), 0u);
  EXPECT_EQ(g_hook.calls, 1);

  // A pool chunk freed ahead of a failing allocation is what lets it retry.
  void* block = ServerPool_Alloc(100, pool, 0);
  ServerHeap_Free(block);
  EXPECT_EQ(ServerMem_KeptBytes(), 16384u);
  g_hook = HookState{};
  try {
    ServerPool_Alloc(size_t{1} << 50, pool, 0);
    FAIL() << "no error raised";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.message_id(), 101u);
    EXPECT_EQ(g_hook.calls, 2);  // the kept chunk counted as released once
  }
  EXPECT_EQ(ServerMem_KeptBytes(), 0u);
  g_hook = HookState{};
  ServerPool_Destroy(pool);
}

TEST(UsableRam, QuarterKeptBackUpToTheReserve) {
  struct Case {
    uint64_t figure_mb, reserve_mb, usable_mb;
  } cases[] = {{32, 10, 24}, {64, 10, 54}, {32, 16, 24}, {1024, 16, 1008}};
  for (const Case& c : cases)
    EXPECT_EQ(ServerMem_UsableFrom(c.figure_mb << 20, c.reserve_mb << 20), c.usable_mb << 20);
}

// A pool holds more than 2 GiB of pages: a large save's page cache needs
// them. The pages are never touched, so the test costs address space only.
TEST(PagePool, HoldsMoreThanThirtyTwoDirectoriesOfPages) {
  const uint64_t before = ServerMem_CommittedBytes();
  PagePool* pool = PagePool_Create(0);
  constexpr size_t kPages = (size_t{2} << 30) / kPagePoolPageBytes + 16 * kPagePoolRegionPages;
  std::vector<void*> pages;
  pages.reserve(kPages);
  for (size_t i = 0; i < kPages; ++i) pages.push_back(PagePool_AllocPage(pool, 0));
  EXPECT_GT(pool->directory_count, 32u);
  EXPECT_EQ(pool->pages_in_use, kPages);
  for (void* p : pages) PagePool_FreePage(pool, p);
  EXPECT_EQ(pool->pages_in_use, 0u);
  PagePool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

TEST(UsableRam, SettingForcesTheFigure) {
  EXPECT_GT(ServerMem_UsableRam(), 0u);
  setenv("KELTO_USABLE_RAM", "8388608", 1);
  EXPECT_EQ(ServerMem_UsableRam(), 8388608u);
  unsetenv("KELTO_USABLE_RAM");
}

TEST(PagePool, SpareRegionsAndRelease) {
  uint64_t before = ServerMem_CommittedBytes();
  PagePool* pool = PagePool_Create(0);
  const uint64_t created = ServerMem_CommittedBytes();
  std::vector<void*> pages;
  for (int i = 0; i < 32; ++i) pages.push_back(PagePool_AllocPage(pool, 0));
  for (void* p : pages) EXPECT_EQ(Addr(p) % 4096, 0u);
  EXPECT_EQ(Addr(pages[1]) - Addr(pages[0]), 4096u);  // handed out page by page
  // 32 pages of 4096 bytes fill one region of 128 KiB exactly; the first
  // region brings the directory (512 slots of 16 bytes).
  uint64_t one_region = ServerMem_CommittedBytes();
  EXPECT_EQ(one_region - created, 128u * 1024 + 512 * 16);

  // A freed page comes straight back; alternating costs nothing.
  PagePool_FreePage(pool, pages[5]);
  EXPECT_EQ(PagePool_AllocPage(pool, 0), pages[5]);
  EXPECT_EQ(ServerMem_CommittedBytes(), one_region);

  // The second free really frees the first one, and its region has room again.
  PagePool_FreePage(pool, pages[3]);
  PagePool_FreePage(pool, pages[4]);
  EXPECT_EQ(PagePool_AllocPage(pool, 0), pages[4]);  // the spare first
  auto* again = static_cast<uint8_t*>(PagePool_AllocPage(pool, kPageZeroFill));
  EXPECT_EQ(again, pages[3]);
  EXPECT_EQ(again[4095], 0);
  EXPECT_EQ(ServerMem_CommittedBytes(), one_region);

  void* extra = PagePool_AllocPage(pool, 0);  // a second region
  EXPECT_EQ(ServerMem_CommittedBytes(), one_region + 128 * 1024);

  int outside = 0x1234;
  PagePool_FreePage(pool, &outside);  // not a page of the pool: ignored
  EXPECT_EQ(outside, 0x1234);
  EXPECT_EQ(ServerMem_CommittedBytes(), one_region + 128 * 1024);

  // The second region goes back once its one page is really freed.
  PagePool_FreePage(pool, extra);
  PagePool_FreePage(pool, pages[0]);
  EXPECT_EQ(ServerMem_CommittedBytes(), one_region);
  PagePool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

}  // namespace

namespace {

// Threads sharing one locked pool: every block keeps its own bytes.
TEST(PoolThreads, ALockedPoolServesSeveralThreads) {
  ServerPool* pool = ServerPool_Create(0, 0);
  uint64_t before = ServerMem_CommittedBytes();
  std::vector<std::unique_ptr<sys::Thread>> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.push_back(sys::Thread::Start([pool, t, &bad] {
      std::vector<std::pair<uint8_t*, size_t>> mine;
      for (int i = 0; i < 4000; ++i) {
        size_t size = static_cast<size_t>((i * 7 + t) % 300);
        auto* p = static_cast<uint8_t*>(ServerPool_Alloc(size, pool, 0));
        std::memset(p, t + 1, size);
        mine.emplace_back(p, size);
        if (i % 3 == 2) {
          auto middle = mine.begin() + static_cast<long>(mine.size() / 2);
          ServerHeap_Free(middle->first);
          mine.erase(middle);
        }
      }
      for (auto [p, size] : mine) {
        for (size_t i = 0; i < size; ++i)
          if (p[i] != t + 1) ++bad;
        ServerHeap_Free(p);
      }
    }));
  }
  for (auto& th : threads) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
  ServerPool_Destroy(pool);
}

// Threads that free blocks of one pool (the first thread's) at once, while
// allocating and freeing their own, all wait on that pool's lock: the
// blocks merge back into whole chunks and every chunk goes back.
TEST(PoolThreads, FreesFromManyThreadsToOnePoolMergeBack) {
  ServerPool* pool = ServerPool_Create(0, 0);
  const uint64_t before = ServerMem_CommittedBytes();
  constexpr int kThreads = 4;
  std::vector<void*> owned;
  for (int i = 0; i < 100000; ++i) owned.push_back(ServerPool_Alloc(static_cast<size_t>(i % 200), pool, 0));
  std::vector<std::unique_ptr<sys::Thread>> threads;
  std::atomic<int> started{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::Thread::Start([pool, t, &owned, &started] {
      started.fetch_add(1);
      while (started.load() < kThreads) {
      }  // all at once
      for (size_t i = static_cast<size_t>(t); i < owned.size(); i += kThreads) {
        ServerHeap_Free(owned[i]);
        ServerHeap_Free(ServerPool_Alloc(i % 64, pool, 0));
      }
    }));
  }
  for (auto& th : threads) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  EXPECT_EQ(ServerMem_CommittedBytes(), before);  // before the pool is destroyed
  ServerPool_Destroy(pool);
}

// While another thread holds a shared pool's lock, a thread allocates from
// an arena of the pool instead of waiting, also the pool's first thread once
// it no longer holds the pool alone; its blocks go back to that arena, and
// destroying the pool gives back the arenas' chunks too, also those whose
// blocks were never freed.
TEST(PoolThreads, AHeldLockSendsOthersToAnArena) {
  const uint64_t before = ServerMem_CommittedBytes();
  ServerPool* pool = ServerPool_Create(0, 0);
  void* kept = nullptr;
  void* first = nullptr;
  std::atomic<int> step{0};
  auto helper = sys::Thread::Start([pool, &kept, &first, &step] {
    first = ServerPool_Alloc(50, pool, 0);  // the pool's first thread
    step = 1;
    step.notify_all();
    step.wait(1);  // the main thread frees `first`, then holds the lock
    std::vector<void*> blocks;
    for (int i = 0; i < 500; ++i) blocks.push_back(ServerPool_Alloc(static_cast<size_t>(i % 90), pool, 0));
    for (size_t i = 1; i < blocks.size(); ++i) ServerHeap_Free(blocks[i]);
    kept = blocks[0];
    auto* grown = static_cast<uint8_t*>(ServerPool_Realloc(pool, ServerPool_Alloc(10, pool, 0), 3000));
    grown[2999] = 1;
    ServerHeap_Free(grown);
  });
  ASSERT_TRUE(helper);
  step.wait(0);
  ServerHeap_Free(first);  // another thread on the pool: the first one's hold is over
  pool->lock.lock();       // as another user in the middle of a call would
  step = 2;
  step.notify_all();
  ASSERT_TRUE(helper->Wait(sys::kInfinite));  // it never waited for the lock
  pool->lock.unlock();
  EXPECT_GT(ServerMem_CommittedBytes(), before);
  void* mine = ServerPool_Alloc(100, pool, 0);  // served once the lock is free again
  ServerHeap_Free(mine);
  ServerPool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
  (void)kept;
}

// The pool's first thread goes on taking and freeing blocks of its own in
// the pool while three others free the blocks it took first: the others'
// calls take the pool from it in the middle of its run. No block is handed
// out twice or changed by another (each keeps the bytes its taker wrote),
// and every chunk goes back.
TEST(PoolThreads, OthersFreeingIntoAPoolWhileItsFirstThreadWorks) {
  const uint64_t before = ServerMem_CommittedBytes();
  ServerPool* pool = ServerPool_Create(0, 0);
  const uint64_t made = ServerMem_CommittedBytes();
  constexpr int kFreers = 3;
  std::vector<uint8_t*> first_blocks;
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  auto owner = sys::Thread::Start([&] {
    for (int i = 0; i < 20000; ++i) {
      auto* p = static_cast<uint8_t*>(ServerPool_Alloc(static_cast<size_t>(i % 120), pool, 0));
      std::memset(p, 0x11, static_cast<size_t>(i % 120));
      first_blocks.push_back(p);
    }
    go = true;
    go.notify_all();
    std::vector<std::pair<uint8_t*, size_t>> mine;
    for (int i = 0; i < 40000; ++i) {
      const size_t size = static_cast<size_t>((i * 11) % 250);
      auto* p = static_cast<uint8_t*>(ServerPool_Alloc(size, pool, 0));
      std::memset(p, 0x22, size);
      mine.emplace_back(p, size);
      if (i % 2 == 1) {
        const size_t at = (static_cast<size_t>(i) * 7919) % mine.size();
        const auto [q, n] = mine[at];
        for (size_t k = 0; k < n; ++k)
          if (q[k] != 0x22) {
            ++bad;
            break;
          }
        ServerHeap_Free(q);
        mine[at] = mine.back();
        mine.pop_back();
      }
    }
    for (auto [q, n] : mine) ServerHeap_Free(q);
  });
  ASSERT_TRUE(owner);
  std::vector<std::unique_ptr<sys::Thread>> freers;
  for (int t = 0; t < kFreers; ++t) {
    freers.push_back(sys::Thread::Start([&, t] {
      go.wait(false);
      for (size_t i = static_cast<size_t>(t); i < first_blocks.size(); i += kFreers) {
        const size_t n = i % 120;
        for (size_t k = 0; k < n; ++k)
          if (first_blocks[i][k] != 0x11) {
            ++bad;
            break;
          }
        ServerHeap_Free(first_blocks[i]);
      }
    }));
  }
  for (auto& th : freers) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  ASSERT_TRUE(owner->Wait(sys::kInfinite));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ServerMem_CommittedBytes(), made);
  ServerPool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

// Two threads take turns on one pool in runs of calls long enough for each
// run to make its thread the pool's only user again: the second thread
// resizes and frees the first one's blocks (a resize stays in the block's
// pool), the first allocates. Each hand-over takes the pool from the thread
// that last held it alone; the bytes moved by every resize are intact.
TEST(PoolThreads, ThreadsTakingTurnsOnOnePool) {
  const uint64_t before = ServerMem_CommittedBytes();
  ServerPool* pool = ServerPool_Create(0, 0);
  const uint64_t made = ServerMem_CommittedBytes();
  constexpr int kTurns = 40;
  constexpr int kRun = 300;
  std::vector<uint8_t*> handed;  // blocks of the first thread for the second
  std::atomic<int> turn{0};      // even: the first thread's, odd: the second's
  std::atomic<int> bad{0};
  auto second = sys::Thread::Start([&] {
    for (int t = 1; t < 2 * kTurns; t += 2) {
      turn.wait(t - 1);
      for (uint8_t* p : handed) {
        auto* q = static_cast<uint8_t*>(ServerPool_Realloc(pool, p, 200));
        for (size_t k = 0; k < 40; ++k)
          if (q[k] != static_cast<uint8_t>(t)) {
            ++bad;
            break;
          }
        ServerHeap_Free(q);
      }
      handed.clear();
      turn = t + 1;
      turn.notify_all();
    }
  });
  ASSERT_TRUE(second);
  for (int t = 0; t < 2 * kTurns; t += 2) {
    turn.wait(t - 1);
    for (int i = 0; i < kRun; ++i) {
      auto* p = static_cast<uint8_t*>(ServerPool_Alloc(40, pool, 0));
      std::memset(p, t + 1, 40);
      handed.push_back(p);
    }
    turn = t + 1;
    turn.notify_all();
  }
  turn.wait(2 * kTurns - 1);
  ASSERT_TRUE(second->Wait(sys::kInfinite));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ServerMem_CommittedBytes(), made);
  ServerPool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

// A pool's lock taken by 8 threads at once: every increment made under it
// is seen by the next holder (a lock whose hand-over lacked the ordering
// would lose some, and a thread sanitizer build reports the race).
TEST(PoolThreads, TheLockHandsOverEveryWrite) {
  PoolLock lock;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  uint64_t counter = 0;  // guarded by lock only
  std::atomic<int> started{0};
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::Thread::Start([&] {
      started.fetch_add(1);
      while (started.load() < kThreads) {
      }  // all at once
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0 || !lock.try_lock()) lock.lock();
        ++counter;
        lock.unlock();
      }
    }));
  }
  for (auto& th : threads) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
}

// Blocks taken by 8 threads that then end, their arenas still holding them,
// are freed by 8 other threads, each freeing another's blocks while taking
// and freeing its own: no block was handed out twice (each still holds the
// bytes its taker wrote), and the freed blocks merge back until every chunk
// of the pool and of its arenas has gone back.
TEST(PoolThreads, BlocksOfEndedThreadsFreedByOthersMergeBack) {
  const uint64_t before = ServerMem_CommittedBytes();
  ServerPool* pool = ServerPool_Create(0, 0);
  const uint64_t made = ServerMem_CommittedBytes();  // with the pool's record
  constexpr int kThreads = 8;
  constexpr int kBlocks = 3000;
  struct Taken {
    uint8_t* p;
    size_t size;
  };
  std::vector<std::vector<Taken>> taken(kThreads);
  auto run_all = [](int n, const std::function<void(int)>& body) {
    std::atomic<int> started{0};
    std::vector<std::unique_ptr<sys::Thread>> threads;
    for (int t = 0; t < n; ++t) {
      threads.push_back(sys::Thread::Start([&, t] {
        started.fetch_add(1);
        while (started.load() < n) {
        }  // all at once
        body(t);
      }));
    }
    for (auto& th : threads) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  };
  run_all(kThreads, [&](int t) {
    for (int i = 0; i < kBlocks; ++i) {
      // Mostly small blocks, now and then one above the largest pooled size.
      const size_t size = i % 500 == 7 ? 20000 : static_cast<size_t>((i * 13 + t) % 400);
      auto* p = static_cast<uint8_t*>(ServerPool_Alloc(size, pool, 0));
      std::memset(p, t + 1, size);
      taken[static_cast<size_t>(t)].push_back({p, size});
    }
  });
  EXPECT_GT(ServerMem_CommittedBytes(), made);
  std::atomic<int> bad{0};
  run_all(kThreads, [&](int t) {
    const int other = (t + 1) % kThreads;
    std::vector<Taken> mine;
    for (size_t i = 0; i < taken[static_cast<size_t>(other)].size(); ++i) {
      const Taken& b = taken[static_cast<size_t>(other)][i];
      for (size_t k = 0; k < b.size; ++k)
        if (b.p[k] != other + 1) {
          ++bad;
          break;
        }
      ServerHeap_Free(b.p);
      const size_t size = (i * 7 + static_cast<size_t>(t)) % 300;
      auto* p = static_cast<uint8_t*>(ServerPool_Alloc(size, pool, 0));
      std::memset(p, 0x40 + t, size);
      mine.push_back({p, size});
      if (i % 2 == 1) {
        const Taken last = mine[mine.size() / 2];
        for (size_t k = 0; k < last.size; ++k)
          if (last.p[k] != 0x40 + t) {
            ++bad;
            break;
          }
        ServerHeap_Free(last.p);
        mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
      }
    }
    for (const Taken& b : mine) ServerHeap_Free(b.p);
  });
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ServerMem_CommittedBytes(), made);  // before the pool is destroyed
  ServerPool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

// More threads alive at once than there are bias records (1,024) and thread
// slots (64): the threads without a record take the lock on every call, the
// ones past the slots share shards and arenas with others, and all of them
// meet on one pool. Each frees its neighbour's blocks, checking their bytes,
// while the neighbour may still be calling on the pool; every chunk goes back.
TEST(PoolThreads, MoreThreadsThanBiasRecordsAndSlots) {
  const uint64_t before = ServerMem_CommittedBytes();
  ServerPool* pool = ServerPool_Create(0, 0);
  const uint64_t made = ServerMem_CommittedBytes();
  constexpr int kThreads = 1100;
  constexpr int kBlocks = 40;
  struct Taken {
    uint8_t* p;
    size_t size;
  };
  std::vector<std::vector<Taken>> taken(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> all_alive{false};
  std::atomic<int> bad{0};
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::Thread::Start([&, t] {
      const auto mark = static_cast<uint8_t>(t);
      for (int i = 0; i < kBlocks; ++i) {
        const size_t size = i == 7 ? 20000 : static_cast<size_t>((i * 29 + t) % 300);
        auto* p = static_cast<uint8_t*>(ServerPool_Alloc(size, pool, 0));
        std::memset(p, mark, size);
        taken[static_cast<size_t>(t)].push_back({p, size});
      }
      if (ready.fetch_add(1) + 1 == kThreads) {
        all_alive = true;
        all_alive.notify_all();
      }
      all_alive.wait(false);  // no thread ends before every one has its blocks
      const int other = (t + 1) % kThreads;
      for (const Taken& b : taken[static_cast<size_t>(other)]) {
        for (size_t k = 0; k < b.size; ++k)
          if (b.p[k] != static_cast<uint8_t>(other)) {
            ++bad;
            break;
          }
        ServerHeap_Free(b.p);
        ServerHeap_Free(ServerPool_Alloc(b.size, pool, 0));
      }
    }));
    ASSERT_TRUE(threads.back());
  }
  for (auto& th : threads) ASSERT_TRUE(th->Wait(sys::kInfinite));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ServerMem_CommittedBytes(), made);
  ServerPool_Destroy(pool);
  EXPECT_EQ(ServerMem_CommittedBytes(), before);
}

}  // namespace

}  // namespace kelto::srv

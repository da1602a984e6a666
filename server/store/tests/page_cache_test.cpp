#include "server/store/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "platform/sys/file.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"
#include "server/store/tests/store_file_fixture.h"
#include "testing/caught.h"

namespace kelto::store {

namespace {

constexpr uint32_t kWriteRow = kRowWriteBack | kRowKeepCached;

void Fill(uint8_t* page, uint32_t tag) {
  for (size_t i = 0; i < kPageBytes; i += 4) std::memcpy(page + i, &tag, 4), ++tag;
}
bool Holds(const uint8_t* page, uint32_t tag) {
  std::vector<uint8_t> expected(kPageBytes);
  Fill(expected.data(), tag);
  return std::memcmp(page, expected.data(), kPageBytes) == 0;
}

class PageCacheTest : public StoreFileTest {
 protected:
  // A cache of `pages` pages whose write rows never write back from memory:
  // the minimums are set so high that only the swap file can take pages.
  void StartSmall(uint32_t pages) {
    SetServerValue("MaxRAMUsage", std::to_string(pages * kPageBytes));
    SetServerValue("MinReadCacheBytes", "1000000000");
    SetServerValue("MinWriteCacheBytes", "1000000000");
    Start();
  }
};

TEST_F(PageCacheTest, DefaultsFromUsableMemoryAreWrittenBack) {
  Start();  // the fixture gives 1 GiB of usable memory
  const PageCacheCounts c = PageCache_Counts();
  // Worked out by hand for U = 2^30 bytes (262144 pages), in pages:
  EXPECT_EQ(c.memory_limit, 209715u);     // 80 percent of U: 2^30 / 5120, rounded down
  EXPECT_EQ(c.read_minimum, 2621u);       // 1 percent of U's pages (2621.44)
  EXPECT_EQ(c.write_minimum, 1310u);      // half a percent (1310.72)
  EXPECT_EQ(c.write_maximum, 13107u);     // 5 percent of 262144 pages (13107.2)
  EXPECT_EQ(c.max_cache_limit, 188743u);  // nine tenths of 209715 (188743.5)
  EXPECT_EQ(c.cache_limit, 188743u);      // below nine tenths of U's pages (235929)
  char value[64] = {};
  uint32_t size = sizeof(value);
  ASSERT_EQ(srv::ServerReg_QueryValue(srv::kRegBoth, "Software\\Kelto\\4\\Server", "MaxCacheBytes", value, &size), 1);
  EXPECT_EQ(std::string(value), std::to_string(uint64_t{c.max_cache_limit} * 4096));
  size = sizeof(value);
  ASSERT_EQ(srv::ServerReg_QueryValue(srv::kRegBoth, "Software\\Kelto\\4\\Server", "SwapPath", value, &size), 1);
  EXPECT_EQ(std::string(value), dir_ + "/temp");
}

TEST_F(PageCacheTest, LargeMemoryIsCappedNotWrapped) {
  setenv("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 46).c_str(), 1);  // 64 TiB
  Start();
  const PageCacheCounts c = PageCache_Counts();
  EXPECT_EQ(c.memory_limit, 0xFFFFFFFFu);  // 2^46 / 5120 pages does not fit 32 bits
  EXPECT_EQ(c.read_minimum, 171798691u);  // 2^46 / 409600 still fits
  EXPECT_EQ(PageCache_MaxRamBytes(), 17592186040320u);  // 0xFFFFFFFF pages of 4096 bytes
}

// A limit of a few pages over a working set a hundred times larger: every
// page comes back as written, through the swap file, and the pages taken
// never exceed the limit.
TEST_F(PageCacheTest, SmallLimitSpillsToTheSwapFile) {
  StartSmall(4);
  ASSERT_EQ(PageCache_Counts().memory_limit, 4u);
  const CacheRow row = PageCache_Create(kWriteRow, 0);
  std::vector<CacheHandle> handles;
  for (uint32_t i = 0; i < 400; ++i) {
    const CacheHandle h = PageCache_GetBuffer(row);
    Fill(PageCache_Map(h), i * 7919);
    PageCache_Unlock(h);
    handles.push_back(h);
    ASSERT_LE(PageCache_Counts().pages_taken, 4u);
  }
  EXPECT_GT(PageCache_Counts().pages_swapped, 390u);
  const std::string swap = SwapFile_Name();
  EXPECT_EQ(swap, dir_ + "/temp/IbxSwp00.000");

  // The slot of a swapped handle holds its page, enciphered: neither it nor
  // any other slot shows the plain bytes, and only the owner may read it.
  const CacheHandle h = handles[200];
  const uint64_t index = static_cast<uint32_t>(h) - 2;
  const uint64_t slot = index / 170 * 171 + index % 170 + 1;
  const std::vector<uint8_t> file = Bytes(swap);
  ASSERT_GE(file.size(), (slot + 1) * kPageBytes);
  EXPECT_FALSE(Holds(file.data() + slot * kPageBytes, 200 * 7919));
  std::vector<uint8_t> plain(kPageBytes);
  Fill(plain.data(), 200 * 7919);
  EXPECT_EQ(std::search(file.begin(), file.end(), plain.begin(), plain.begin() + 64), file.end());
  EXPECT_EQ(std::filesystem::status(swap).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::vector<uint32_t> order(handles.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i : order) {
      ASSERT_TRUE(Holds(PageCache_Map(handles[i]), i * 7919)) << "page " << i;
      PageCache_Unlock(handles[i]);
      ASSERT_LE(PageCache_Counts().pages_taken, 4u);
    }
  }
  PageCache_Release(row);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
  EXPECT_EQ(PageCache_Counts().pages_swapped, 0u);

  // The process's detach deletes its swap file.
  srv::ServerState_DetachProcess(0);
  EXPECT_FALSE(std::filesystem::exists(swap));
  srv::ServerState_AttachProcess();
}

TEST_F(PageCacheTest, EveryPageLockedGoesOverTheLimit) {
  StartSmall(2);
  const CacheRow row = PageCache_Create(kWriteRow, 0);
  std::vector<CacheHandle> locked;
  for (uint32_t i = 0; i < 5; ++i) {
    locked.push_back(PageCache_GetBuffer(row));
    PageCache_MarkZero(locked.back());
    const uint8_t* page = PageCache_Map(locked.back());
    EXPECT_TRUE(std::all_of(page, page + kPageBytes, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(PageCache_Counts().pages_taken, 5u);
  EXPECT_EQ(PageCache_LockCount(locked[0]), 1u);
  for (CacheHandle h : locked) PageCache_Free(h);
  EXPECT_EQ(PageCache_Counts().pages_taken, 0u);
  PageCache_Release(row);
}

TEST_F(PageCacheTest, LeftoverSwapFileIsReusedUnlessHeld) {
  StartSmall(1);
  const std::string first = dir_ + "/temp/IbxSwp00.000";
  const std::string second = dir_ + "/temp/IbxSwp00.001";
  std::ofstream(first) << "left over by a crashed process";
  ASSERT_TRUE(SwapFile_Open());
  EXPECT_EQ(std::string(SwapFile_Name()), first);
  EXPECT_EQ(std::filesystem::file_size(first), 0u);
  // Still open (as another process would hold it): the next name is used.
  sys::File holder;
  ASSERT_EQ(holder.Open(first, sys::FileOpenOptions{}), 0u);
  SwapFile_Close();
  EXPECT_TRUE(std::filesystem::exists(first));  // held: not deleted
  ASSERT_TRUE(SwapFile_Open());
  EXPECT_EQ(std::string(SwapFile_Name()), second);
  SwapFile_Close();
  holder.Close();
}

TEST_F(PageCacheTest, HashedRowsAndDroppedBuckets) {
  Start();
  const CacheRow row = PageCache_Create(kRowKeepCached | kRowHashed, 1024);  // 4096 buckets
  std::vector<CacheHandle> handles;
  for (uint32_t page = 0; page < 3 * 4096; page += 3) {
    const CacheHandle h = PageCache_GetBuffer(row);
    PageCache_Hash(h, page);
    handles.push_back(h);
  }
  PageCache_DropBuckets(row, 7, 256);
  for (uint32_t page = 0, i = 0; page < 3 * 4096; page += 3, ++i) {
    const CacheHandle found = PageCache_Lookup(row, page);
    if (page % 256 == 7) {
      EXPECT_EQ(found, CacheHandle::kNone) << page;
    } else {
      EXPECT_EQ(found, handles[i]) << page;
    }
  }
  EXPECT_EQ(PageCache_RowEntries(row), handles.size());  // dropped pages stay in the row
  PageCache_UnhashHandle(handles[1]);
  PageCache_Unhash(row, 6);
  EXPECT_EQ(PageCache_Lookup(row, 3), CacheHandle::kNone);
  EXPECT_EQ(PageCache_Lookup(row, 6), CacheHandle::kNone);
  EXPECT_EQ(PageCache_Lookup(row, 9), handles[3]);
  PageCache_Release(row);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
}

// A row's table grows as its handles outnumber its buckets: every page stays
// found, a page number hashed twice still finds its latest handle, and
// dropped buckets are those of the table as made (4 buckets here: 1 and 3
// are every odd page), before and after further growth.
TEST_F(PageCacheTest, GrownTablesKeepLookupsAndDroppedBuckets) {
  Start();
  const CacheRow row = PageCache_Create(kRowKeepCached | kRowHashed, 1);
  const CacheHandle older = PageCache_GetBuffer(row);
  PageCache_Hash(older, 6);
  std::vector<CacheHandle> handles;
  for (uint32_t page = 0; page < 1000; ++page) {
    if (page == 300) PageCache_DropBuckets(row, 1, 2);
    handles.push_back(PageCache_GetBuffer(row));
    PageCache_Hash(handles.back(), page);
  }
  for (uint32_t page = 0; page < 1000; ++page) {
    const bool dropped = page < 300 && page % 2 == 1;
    EXPECT_EQ(PageCache_Lookup(row, page), dropped ? CacheHandle::kNone : handles[page]) << page;
  }
  PageCache_UnhashHandle(handles[400]);
  EXPECT_EQ(PageCache_Lookup(row, 400), CacheHandle::kNone);
  EXPECT_EQ(PageCache_Lookup(row, 404), handles[404]);
  PageCache_DropBuckets(row, 0, 4);  // every page that is a multiple of 4
  for (uint32_t page = 300; page < 1000; ++page)
    EXPECT_EQ(PageCache_Lookup(row, page), page % 4 == 0 || page == 400 ? CacheHandle::kNone : handles[page])
        << page;
  PageCache_Release(row);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
}

// Pages 1, 5 and 9 share bucket 1 of a 4-bucket row: the chain runs 9, 5,
// 1 (the last links to itself). Taking out its end must end the chain at 5,
// and every other page stays found.
TEST_F(PageCacheTest, UnhashingAChainsEndEndsTheChainBeforeIt) {
  Start();
  for (bool by_handle : {false, true}) {
    const CacheRow row = PageCache_Create(kRowKeepCached | kRowHashed, 1);  // 4 buckets
    CacheHandle h[3];
    const PageNo pages[3] = {1, 5, 9};
    for (int i = 0; i < 3; ++i) {
      h[i] = PageCache_GetBuffer(row);
      PageCache_Hash(h[i], pages[i]);
    }
    if (by_handle) {
      PageCache_UnhashHandle(h[0]);
    } else {
      PageCache_Unhash(row, 1);
    }
    EXPECT_EQ(PageCache_Lookup(row, 1), CacheHandle::kNone) << by_handle;
    EXPECT_EQ(PageCache_Lookup(row, 5), h[1]) << by_handle;
    EXPECT_EQ(PageCache_Lookup(row, 9), h[2]) << by_handle;
    EXPECT_EQ(PageCache_Lookup(row, 13), CacheHandle::kNone) << by_handle;  // same bucket, never entered
    // The middle goes as well: 9 alone is left, and is still found.
    PageCache_Unhash(row, 5);
    EXPECT_EQ(PageCache_Lookup(row, 5), CacheHandle::kNone) << by_handle;
    EXPECT_EQ(PageCache_Lookup(row, 9), h[2]) << by_handle;
    PageCache_Release(row);
  }
}

// Two caches made by the test, without the server state or the registry:
// each keeps its own rows, handles and limits. With a memory limit of 2
// pages and a read minimum of 1, the third page read takes back the least
// recently used one.
TEST(PageCacheObject, CachesOfTheirOwnKeepApart) {
  CacheLimits small;
  small.memory_limit = 2;
  small.cache_limit = 1;
  small.max_cache_limit = 1;
  small.read_minimum = 1;
  small.write_maximum = 1;
  PageCache a(small, nullptr);
  PageCache b(small, nullptr);
  const CacheRow ra = a.Create(kRowKeepCached | kRowHashed, 1);
  const CacheRow rb = b.Create(kRowKeepCached | kRowHashed, 1);
  for (PageNo p = 1; p <= 3; ++p) {
    const CacheHandle h = a.GetBuffer(ra);
    a.Hash(h, p);
    a.Map(h)[0] = static_cast<uint8_t>(p);
    a.Unlock(h);
  }
  EXPECT_EQ(a.Lookup(ra, 1), CacheHandle::kNone);
  ASSERT_NE(a.Lookup(ra, 3), CacheHandle::kNone);
  EXPECT_EQ(a.Hold(a.Lookup(ra, 3), 3).data()[0], 3);
  EXPECT_EQ(a.Counts().pages_taken, 2u);
  EXPECT_EQ(a.RowEntries(ra), 2u);
  EXPECT_EQ(b.Lookup(rb, 3), CacheHandle::kNone);
  EXPECT_EQ(b.Counts().handles, 0u);
  EXPECT_EQ(b.Counts().pages_taken, 0u);
}

// Threads that use one cache at once (each its own row, over a limit that
// makes them take unlocked pages back from each other's rows) are
// serialised by the cache's lock: a page a thread keeps locked keeps what it
// wrote, and the figures end at zero.
TEST(PageCacheObject, ThreadsSharingACacheKeepTheirPages) {
  CacheLimits limits;
  limits.memory_limit = limits.cache_limit = limits.max_cache_limit = 64;
  limits.read_minimum = 4;
  limits.write_minimum = 0;
  limits.write_maximum = 64;
  PageCache cache(limits, nullptr);
  constexpr int kThreads = 4;
  std::atomic<int> started{0}, bad{0};
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::Thread::Start([&cache, &started, &bad, t] {
      const CacheRow row = cache.Create(kRowKeepCached | kRowHashed, 16);
      started.fetch_add(1);
      while (started.load() < kThreads) {
      }  // all at once
      for (PageNo p = 1; p <= 3000; ++p) {
        const CacheHandle h = cache.GetBuffer(row);
        cache.Hash(h, p);
        const uint32_t tag = static_cast<uint32_t>(t * 100000) + p;
        Fill(cache.Map(h), tag);
        uint8_t* again = cache.Map(h);  // locked twice: one unlock leaves it held
        cache.Unlock(h);
        if (!Holds(again, tag) || cache.Lookup(row, p) != h) bad.fetch_add(1);
        cache.Unlock(h);  // now others may take it back
      }
      cache.Release(row);
    }));
  }
  for (auto& th : threads) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache.Counts().handles, 0u);
  EXPECT_EQ(cache.Counts().pages_taken, 0u);
}

// Threads that share one hashed read row, as the threads of a process share
// a file's row: each finds and holds pages in one step (HoldCached) and
// brings in the pages it misses, as a plain read does (a new buffer, hashed)
// or as a page read ahead (Enter, while there is room), over a limit far
// below the pages in use, so that other threads' reads take back unlocked
// pages all the time.
// A held page is always the page asked for, found in one step with its lock
// taken (a handle found first and locked after could have been taken back
// and given to another page between), and everything goes back at the end.
TEST(PageCacheObject, ThreadsHittingOneRowHoldTheirPages) {
  CacheLimits limits;
  limits.memory_limit = limits.cache_limit = limits.max_cache_limit = 24;
  limits.read_minimum = 0;
  limits.write_maximum = 24;
  PageCache cache(limits, nullptr);
  const CacheRow row = cache.Create(kRowKeepCached | kRowHashed, 4);
  constexpr int kThreads = 4;
  constexpr PageNo kPages = 96;
  std::atomic<int> started{0}, bad{0}, hits{0};
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::Thread::Start([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      std::vector<uint8_t> page(kPageBytes);
      started.fetch_add(1);
      while (started.load() < kThreads) {
      }  // all at once
      for (int i = 0; i < 20000; ++i) {
        const PageNo p = 1 + rng() % kPages;
        HeldPage held = cache.HoldCached(row, p);
        if (held.held()) {
          hits.fetch_add(1);
          if (held.page() != p || !Holds(held.data(), p) || cache.LockCount(held.handle()) == 0) bad.fetch_add(1);
          continue;
        }
        if (i % 2) {
          Fill(page.data(), p);
          cache.Enter(row, p, page.data());  // false when it is there or there is no room
          continue;
        }
        HeldPage buffer = cache.TakeBuffer(row, p);
        Fill(buffer.data(), p);
        cache.Hash(buffer.handle(), p);
        HeldPage read = cache.Adopt(buffer.Leave());
      }
    }));
  }
  for (auto& th : threads) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 0);
  const PageCacheCounts counts = cache.Counts();
  EXPECT_LE(counts.pages_taken, limits.memory_limit + kThreads);
  EXPECT_EQ(counts.unlocked_read, counts.handles);  // nothing is left locked
  // A page the row has is not entered twice; every page is taken back (the
  // row's lists held together).
  PageNo cached = 0;
  for (PageNo p = 1; p <= kPages && cached == 0; ++p)
    if (cache.Lookup(row, p) != CacheHandle::kNone) cached = p;
  ASSERT_NE(cached, 0u);
  EXPECT_FALSE(cache.Enter(row, cached, std::vector<uint8_t>(kPageBytes).data()));
  EXPECT_TRUE(Holds(cache.HoldCached(row, cached).data(), cached));
  cache.SetMaxRam(0, true);
  EXPECT_EQ(cache.Counts().pages_taken, 0u);
  EXPECT_EQ(cache.RowEntries(row), 0u);
  cache.Release(row);
  EXPECT_EQ(cache.Counts().handles, 0u);
}

// A page offered by Enter goes in only while the cache has room for it
// unlocked: it never makes the cache take back a page it holds.
TEST(PageCacheObject, EnterOnlyIntoRoom) {
  CacheLimits limits;
  limits.memory_limit = limits.cache_limit = limits.max_cache_limit = 3;
  limits.write_maximum = 3;
  PageCache cache(limits, nullptr);
  const CacheRow row = cache.Create(kRowKeepCached | kRowHashed, 4);
  std::vector<uint8_t> page(kPageBytes);
  EXPECT_EQ(cache.Room(), 3u);
  for (PageNo p = 1; p <= 3; ++p) {
    Fill(page.data(), p);
    EXPECT_TRUE(cache.Enter(row, p, page.data())) << p;
  }
  EXPECT_EQ(cache.Room(), 0u);
  EXPECT_FALSE(cache.Enter(row, 4, page.data()));
  EXPECT_EQ(cache.Lookup(row, 4), CacheHandle::kNone);
  for (PageNo p = 1; p <= 3; ++p) EXPECT_TRUE(Holds(cache.HoldCached(row, p).data(), p)) << p;
  EXPECT_FALSE(cache.Enter(row, 2, page.data()));  // there already
  cache.Free(cache.Lookup(row, 1));
  EXPECT_EQ(cache.Room(), 1u);
  EXPECT_TRUE(cache.Enter(row, 4, page.data()));
  EXPECT_EQ(cache.Counts().pages_taken, 3u);
  cache.Release(row);
}

// An unlock trims first, and the write-back that trim asks for may fail:
// the writer's error passes out of the unlock, and the page unlocked is
// unlocked all the same (left locked, it could never be given back), while
// the page that failed stays cached with its bytes.
TEST(PageCacheObject, AnUnlockWhoseTrimFailsStillUnlocks) {
  CacheLimits limits;
  limits.memory_limit = limits.cache_limit = limits.max_cache_limit = 64;
  limits.write_minimum = 0;
  limits.write_maximum = 1;
  PageCache cache(limits, nullptr);
  struct Failing : PageWriter {
    void WritePage(CacheHandle, CacheRow, PageNo) override {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 9997, kMsgInvalidData);
    }
  } writer;
  const CacheRow rows = cache.Create(kWriteRow, 0);
  cache.SetWriter(rows, &writer);
  std::vector<CacheHandle> written;
  for (uint32_t tag : {1u, 2u}) {
    written.push_back(cache.GetBuffer(rows));
    Fill(cache.Map(written.back()), tag);
    cache.Unlock(written.back());
  }
  const CacheRow other = cache.Create(kRowWriteBack, 0);
  const CacheHandle h = cache.GetBuffer(other);
  cache.Map(h);
  EXPECT_EQ(testing::Caught([&] { cache.Unlock(h); }).location(), 9997u);
  EXPECT_EQ(cache.LockCount(h), 0u);
  EXPECT_TRUE(Holds(cache.Map(written[0]), 1));
  cache.Unlock(written[0]);
  cache.SetWriter(rows, nullptr);
  cache.Release(rows);
  cache.Release(other);
  EXPECT_EQ(cache.Counts().handles, 0u);
}

// Clean pages of read rows are given back down to the read minimum, never
// below it, and the figures follow.
TEST_F(PageCacheTest, LimitsGiveBackCleanPages) {
  SetServerValue("MinReadCacheBytes", std::to_string(4 * kPageBytes));
  SetServerValue("MinWriteCacheBytes", std::to_string(2 * kPageBytes));
  Start();
  const CacheRow row = PageCache_Create(kRowKeepCached | kRowHashed, 1024);
  for (uint32_t page = 0; page < 50; ++page) {
    const CacheHandle h = PageCache_GetBuffer(row);
    PageCache_Hash(h, page);
    PageCache_Map(h);
    PageCache_Unlock(h);
  }
  EXPECT_EQ(PageCache_DirtyBytes(), 50 * kPageBytes);
  EXPECT_EQ(PageCache_BytesUsed(), 50 * kPageBytes + 4 * 4096);
  EXPECT_EQ(PageCache_MinBytes(), 6 * kPageBytes);
  PageCache_UseMinimum();
  EXPECT_EQ(PageCache_Counts().cache_limit, 6u);
  PageCache_UseMaximum();
  EXPECT_EQ(PageCache_Counts().cache_limit, PageCache_Counts().max_cache_limit);

  PageCache_SetMaxRam(10 * kPageBytes, true);
  EXPECT_EQ(PageCache_MaxRamBytes(), 10 * kPageBytes);
  EXPECT_EQ(PageCache_Counts().pages_taken, 9u);
  EXPECT_EQ(PageCache_RowEntries(row), 9u);  // pages taken back leave the row
  EXPECT_EQ(PageCache_Lookup(row, 0), CacheHandle::kNone);   // least recently used first
  EXPECT_NE(PageCache_Lookup(row, 49), CacheHandle::kNone);
  EXPECT_EQ(PageCache_Trim(true), 6 * kPageBytes + 4 * 4096);
  EXPECT_EQ(PageCache_Counts().unlocked_read, 4u);
  PageCache_Release(row);
}

struct RecordingWriter : PageWriter {
  std::vector<uint32_t> pages;  // page numbers written, in order
  void WritePage(CacheHandle, CacheRow, PageNo page_number) override { pages.push_back(page_number); }
};

TEST_F(PageCacheTest, WritersAndSaveLevelCopies) {
  Start();
  RecordingWriter writer;
  const CacheRow file_row = PageCache_Create(kWriteRow | kRowHashed, 16);
  PageCache_SetWriter(file_row, &writer);
  std::vector<CacheHandle> handles;
  for (uint32_t page : {30u, 10u, 20u}) {
    const CacheHandle h = PageCache_GetBuffer(file_row);
    PageCache_Hash(h, page);
    Fill(PageCache_Map(h), page);
    PageCache_Unlock(h);
    handles.push_back(h);
  }
  PageCache_FlushFile(file_row, true);
  EXPECT_EQ(writer.pages, (std::vector<uint32_t>{10, 20, 30}));

  // A save level keeps the page's old contents; restoring takes them back,
  // and the page is found under its number throughout.
  const CacheRow level = PageCache_Create(kRowWriteBack | 0x04, 0);
  const CacheHandle h = handles[1];  // page 10
  PageCache_CopyPage(h, level);
  EXPECT_EQ(PageCache_RowOf(h), level);
  EXPECT_TRUE(PageCache_IsLinked(h));
  const CacheHandle copy = PageCache_Lookup(file_row, 10);
  EXPECT_NE(copy, h);
  Fill(PageCache_Map(h), 999);
  PageCache_Unlock(h);
  EXPECT_TRUE(Holds(PageCache_Map(copy), 10));
  PageCache_Unlock(copy);
  PageCache_RestorePage(h);
  EXPECT_EQ(PageCache_RowOf(h), file_row);
  EXPECT_EQ(PageCache_Lookup(file_row, 10), h);
  EXPECT_TRUE(Holds(PageCache_Map(h), 10));
  PageCache_Unlock(h);

  // Moved to the file row for good: the copy is dropped, the page stays.
  PageCache_CopyPage(h, level);
  PageCache_MoveToFile(h, file_row);
  EXPECT_EQ(PageCache_Lookup(file_row, 10), h);
  EXPECT_EQ(PageCache_RowEntries(file_row), 3u);
  EXPECT_EQ(PageCache_RowEntries(level), 0u);

  // Releasing the row writes every page back once more.
  writer.pages.clear();
  PageCache_Release(file_row);
  EXPECT_EQ(writer.pages.size(), 3u);
  PageCache_Release(level);
  EXPECT_EQ(testing::Caught([&] { PageCache_Map(h); }).message_id(), 1004u);  // freed handle
}

// Every page a writer is asked for is one a row really holds.
void ExpectOnlyPage(const RecordingWriter& writer, uint32_t page) {
  for (uint32_t written : writer.pages) EXPECT_EQ(written, page);
}

// Two write rows and a save level: `other` (it waits less than `file_row`,
// so a trim looks at `file_row` first) holds unlocked pages, and `file_row`
// holds page 40 as handle h, unlocked.
class SaveLevelTest : public PageCacheTest {
 protected:
  void MakeRows(uint32_t other_pages) {
    other_ = PageCache_Create(kWriteRow, 0);
    PageCache_SetWriter(other_, &other_writer_);
    file_row_ = PageCache_Create(kWriteRow | kRowHashed, 16);
    PageCache_SetWriter(file_row_, &writer_);
    for (uint32_t tag = 1; tag <= other_pages; ++tag) {
      const CacheHandle q = PageCache_GetBuffer(other_);
      Fill(PageCache_Map(q), tag);
      PageCache_Unlock(q);
    }
    h_ = PageCache_GetBuffer(file_row_);
    PageCache_Hash(h_, 40);
    Fill(PageCache_Map(h_), 40);
    PageCache_Unlock(h_);
    level_ = PageCache_Create(kRowWriteBack | 0x04, 0);
  }

  // The restored page is back in its row under its number, with the old
  // contents, and no writer was asked for a page it does not hold.
  void ExpectRestored() {
    EXPECT_EQ(PageCache_RowOf(h_), file_row_);
    EXPECT_EQ(PageCache_Lookup(file_row_, 40), h_);
    EXPECT_TRUE(Holds(PageCache_Map(h_), 40));
    PageCache_Unlock(h_);
    EXPECT_EQ(PageCache_RowEntries(file_row_), 1u);
    EXPECT_EQ(PageCache_RowEntries(level_), 0u);
    ExpectOnlyPage(writer_, 40);
  }

  void ReleaseRows() {
    PageCache_Release(level_);
    PageCache_Release(file_row_);
    PageCache_Release(other_);
  }

  RecordingWriter other_writer_, writer_;
  CacheRow other_{}, file_row_{}, level_{};
  CacheHandle h_ = CacheHandle::kNone;  // page 40 of file_row_
};

// Saved while the cache is over its limit (one page cached, one kept for
// writing): the trims run by the copy's own unlocks must not take the copy
// before it stands under the page's number, nor once it does.
TEST_F(SaveLevelTest, CopyOverTheLimitKeepsTheCopy) {
  SetServerValue("MaxCacheBytes", std::to_string(kPageBytes));
  SetServerValue("MinWriteCacheBytes", std::to_string(kPageBytes));
  Start();
  ASSERT_EQ(PageCache_Counts().cache_limit, 1u);
  ASSERT_EQ(PageCache_Counts().write_minimum, 1u);
  MakeRows(1);
  PageCache_CopyPage(h_, level_);
  EXPECT_EQ(PageCache_RowOf(h_), level_);
  const CacheHandle copy = PageCache_Lookup(file_row_, 40);
  ASSERT_NE(copy, CacheHandle::kNone);
  ASSERT_NE(copy, h_);
  EXPECT_EQ(PageCache_PageNumber(copy), 40u);
  EXPECT_TRUE(Holds(PageCache_Map(copy), 40));
  PageCache_Unlock(copy);
  ExpectOnlyPage(writer_, 40);
  PageCache_RestorePage(h_);
  ExpectRestored();
  ReleaseRows();
}

// The cache shrunk to its minimums between the save and the restore: the
// restore's unlock trims while the copy is still needed, and must not take it.
TEST_F(SaveLevelTest, RestoreAfterTheLimitShrankKeepsThePage) {
  SetServerValue("MinReadCacheBytes", std::to_string(kPageBytes));
  SetServerValue("MinWriteCacheBytes", std::to_string(kPageBytes));
  Start();
  MakeRows(2);
  PageCache_CopyPage(h_, level_);
  Fill(PageCache_Map(h_), 999);  // changed in the save level
  PageCache_Unlock(h_);
  PageCache_UseMinimum();
  ASSERT_EQ(PageCache_Counts().cache_limit, 2u);
  PageCache_RestorePage(h_);
  ExpectRestored();
  PageCache_UseMaximum();
  ReleaseRows();
}

}  // namespace

}  // namespace kelto::store

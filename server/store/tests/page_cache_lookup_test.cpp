// The look-up of pages by number in a hashed row, against a plain map of
// what the row's table should find, through every operation that changes a
// chain: entering, entering again under another number, taking out by
// number and by handle, freeing, dropping buckets, and the save-level copy
// taking a page's place and giving it back. Few buckets and many colliding
// page numbers (page 0 among them), so that chains of one, two and more
// entries, their first, middle and last places and the table's growth all
// come up.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "server/store/page_cache.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {

namespace {

class PageCacheLookupTest : public StoreFileTest {};

TEST_F(PageCacheLookupTest, ChainsFindWhatTheirRowHolds) {
  Start();
  constexpr uint32_t kPages = 40;
  const CacheRow row = PageCache_Create(kRowKeepCached | kRowHashed, 1);  // 4 buckets as made
  const CacheRow level = PageCache_Create(kRowWriteBack | 0x04, 0);
  std::map<uint32_t, CacheHandle> found;  // what a look-up must answer
  std::vector<CacheHandle> live;          // the row's handles
  std::mt19937 rng(11);
  auto page_of = [](CacheHandle h) { return static_cast<uint32_t>(PageCache_PageNumber(h)); };
  auto forget = [&](CacheHandle h) {
    auto at = found.find(page_of(h));
    if (at != found.end() && at->second == h) found.erase(at);
  };
  auto check = [&](int step, const char* what) {
    for (uint32_t p = 0; p < kPages; ++p) {
      const auto at = found.find(p);
      ASSERT_EQ(PageCache_Lookup(row, p), at == found.end() ? CacheHandle::kNone : at->second)
          << "page " << p << " after step " << step << " (" << what << ")";
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t p = rng() % kPages;
    const int op = live.size() < 8 ? 0 : static_cast<int>(rng() % 8);
    const size_t pick = live.empty() ? 0 : rng() % live.size();
    const char* what = "";
    switch (op) {
      case 0:
      case 1: {  // a new page (an older copy of the number leaves the table)
        what = "hash";
        const CacheHandle h = PageCache_GetBuffer(row);
        PageCache_Hash(h, p);
        found[p] = h;
        live.push_back(h);
        break;
      }
      case 2: {  // an entry hashed again under another number
        what = "rehash";
        forget(live[pick]);
        PageCache_Hash(live[pick], p);
        found[p] = live[pick];
        break;
      }
      case 3:
        what = "unhash";
        PageCache_Unhash(row, p);
        found.erase(p);
        break;
      case 4:
        what = "unhash handle";
        forget(live[pick]);
        PageCache_UnhashHandle(live[pick]);
        break;
      case 5:
        what = "free";
        forget(live[pick]);
        PageCache_Free(live[pick]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        break;
      case 6: {
        what = "drop buckets";
        const uint32_t first = rng() % 4, by = 1u << (rng() % 3);
        PageCache_DropBuckets(row, first, by);
        for (auto at = found.begin(); at != found.end();)
          at = at->first % 4 >= first && (at->first % 4 - first) % by == 0 ? found.erase(at) : std::next(at);
        break;
      }
      case 7: {  // a save level's copy takes the page's place, then gives it back
        what = "copy";
        const CacheHandle h = live[pick];
        const uint32_t number = page_of(h);
        const auto at = found.find(number);
        const bool hashed = at != found.end() && at->second == h;
        PageCache_CopyPage(h, level);
        if (hashed) found[number] = PageCache_Lookup(row, number);
        ASSERT_TRUE(!hashed || (found[number] != h && found[number] != CacheHandle::kNone));
        check(step, what);
        if (rng() % 2) {
          what = "restore";
          PageCache_RestorePage(h);
        } else {
          what = "move to file";
          PageCache_MoveToFile(h, row);
        }
        if (hashed) found[number] = h;
        break;
      }
    }
    check(step, what);
  }
  PageCache_Release(row);
  PageCache_Release(level);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
}

}  // namespace

}  // namespace kelto::store

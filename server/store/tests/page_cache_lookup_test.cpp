// The look-up of pages by number in a hashed row, against a plain map of
// what the row's table should find, through every operation that changes a
// chain: entering, entering again under another number, taking out by
// number and by handle, freeing, dropping buckets, and the save-level copy
// taking a page's place and giving it back. Few buckets and many colliding
// page numbers (page 0 among them), so that chains of one, two and more
// entries, their first, middle and last places and the table's growth all
// come up.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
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

// Three hashed rows of a cache of its own, against a model of what each
// look-up must find: a write row whose pages the cache takes back under its
// limits (its writer keeps each as the file row's clean copy, the buffer
// handed over), the file row those copies land in, and a row released and
// made again (its table the spare one, its handles given out anew). Pages
// held across steps, taken over into the write row, moved to the file row,
// kept over a copy that is held or not, copied for a save level and given
// back, dropped by bucket and freed; each
// step ends with every page number looked up in every row, and what is
// found read back.
TEST(PageCacheModel, HashedRowsFindWhatTheyHoldUnderTheLimits) {
  CacheLimits limits;
  limits.memory_limit = 1u << 20;  // Keep never lacks memory
  limits.cache_limit = limits.max_cache_limit = 10;
  limits.read_minimum = 1u << 30;  // read rows keep their pages: only the write row's go
  limits.write_minimum = 0;
  limits.write_maximum = 4;
  PageCache cache(limits, nullptr);
  // Page numbers that share buckets however far the tables grow: eight
  // chains of three, page 0 among them.
  constexpr uint32_t kPages = 24;
  auto number = [](uint32_t i) { return i % 8 + 1024 * (i / 8); };
  constexpr uint32_t kRead = kRowKeepCached | kRowHashed;
  struct Exact {  // a row whose every handle the test knows
    std::map<uint32_t, CacheHandle> hashed;  // page -> the handle a look-up finds
    std::map<CacheHandle, uint32_t> tag;     // live handle -> the tag its page holds
    std::map<CacheHandle, uint32_t> page;    // live handle -> its page number
    void Forget(CacheHandle h) {
      if (auto at = hashed.find(page.at(h)); at != hashed.end() && at->second == h) hashed.erase(at);
      tag.erase(h);
      page.erase(h);
    }
  };
  Exact level, other;
  std::map<uint32_t, uint32_t> file_tag;  // page -> tag of the file row's copy
  std::map<CacheHandle, uint32_t> loose;  // file-row handles in no chain -> tag
  const CacheRow file = cache.Create(kRead, 1);
  CacheRow other_row = cache.Create(kRead, 1);
  const CacheRow level_row = cache.Create(kRowWriteBack | kRowKeepCached | kRowHashed, 1);
  const CacheRow save = cache.Create(kRowWriteBack | 0x04, 0);  // a save level's row
  auto tag_of = [](const uint8_t* d) {
    uint32_t t;
    std::memcpy(&t, d, 4);
    return t;
  };
  struct Back final : PageWriter {
    PageCache* cache;
    CacheRow file;
    Exact* level;
    std::map<uint32_t, uint32_t>* file_tag;
    int written = 0;
    void WritePage(CacheHandle h, CacheRow, PageNo p) override {
      uint8_t* d = cache->Map(h);
      uint32_t t;
      std::memcpy(&t, d, 4);
      if (level->tag.count(h) == 0) {
        ADD_FAILURE() << "a write-row handle the row never had";
      } else {
        EXPECT_EQ(level->tag[h], t);
        EXPECT_EQ(level->page[h], p);
        level->Forget(h);
      }
      (*file_tag)[p] = t;
      EXPECT_TRUE(cache->Keep(file, p, d));
      cache->Unlock(h);
      ++written;
    }
  } back;
  back.cache = &cache;
  back.file = file;
  back.level = &level;
  back.file_tag = &file_tag;
  cache.SetWriter(level_row, &back);
  std::vector<HeldPage> pins;
  auto unpin = [&pins](CacheHandle h) {  // before the handle is freed
    std::erase_if(pins, [h](const HeldPage& held) { return held.handle() == h; });
  };
  std::vector<uint8_t> data(kPageBytes);
  uint32_t next_tag = 1;
  std::mt19937 rng(5);
  auto new_page = [&](Exact& m, CacheRow row, uint32_t p) {
    const CacheHandle h = cache.GetBuffer(row);
    const uint32_t t = next_tag++;
    std::memcpy(cache.Map(h), &t, 4);
    m.tag[h] = t;
    m.page[h] = p;
    m.hashed[p] = h;
    cache.Hash(h, p);
    cache.Unlock(h);  // may take other pages of the write row back
  };
  auto pick = [&](const Exact& m) {
    auto at = m.tag.begin();
    std::advance(at, static_cast<std::ptrdiff_t>(rng() % m.tag.size()));
    return at->first;
  };
  auto check = [&](int step) {
    std::vector<CacheHandle> mapped;
    for (uint32_t i = 0; i < kPages; ++i) {
      const uint32_t p = number(i);
      for (Exact* m : {&level, &other}) {
        const CacheRow row = m == &level ? level_row : other_row;
        const auto at = m->hashed.find(p);
        const CacheHandle h = cache.Lookup(row, p);
        ASSERT_EQ(h, at == m->hashed.end() ? CacheHandle::kNone : at->second)
            << (m == &level ? "write row" : "other row") << ", page " << p << ", step " << step;
        if (h == CacheHandle::kNone) continue;
        mapped.push_back(h);
        ASSERT_EQ(tag_of(cache.Map(h)), m->tag.at(h)) << "page " << p << ", step " << step;
      }
      const auto at = file_tag.find(p);
      const CacheHandle h = cache.Lookup(file, p);
      ASSERT_EQ(h != CacheHandle::kNone, at != file_tag.end()) << "file row, page " << p << ", step " << step;
      if (h == CacheHandle::kNone) continue;
      ASSERT_EQ(cache.PageNumber(h), p);
      ASSERT_EQ(cache.RowOf(h), file);
      mapped.push_back(h);
      ASSERT_EQ(tag_of(cache.Map(h)), at->second) << "file row, page " << p << ", step " << step;
    }
    for (CacheHandle h : mapped) cache.Unlock(h);
  };
  for (int step = 0; step < 6000; ++step) {
    const uint32_t p = number(rng() % kPages);
    switch (rng() % 15) {
      case 0:
      case 1:
      case 2:
        new_page(level, level_row, p);
        break;
      case 3:
        new_page(other, other_row, p);
        break;
      case 4:  // a write-row page freed: written back first
        if (!level.tag.empty()) {
          const CacheHandle h = pick(level);
          unpin(h);  // its trim may have taken it back already
          if (level.tag.count(h)) cache.Free(h);
        }
        break;
      case 5:
        if (!other.tag.empty()) {
          const CacheHandle h = pick(other);
          unpin(h);
          other.Forget(h);
          cache.Free(h);
        }
        break;
      case 6: {  // kept over the file row's copy, held or not
        const uint32_t t = next_tag++;
        std::memcpy(data.data(), &t, 4);
        ASSERT_TRUE(cache.Keep(file, p, data.data()));
        file_tag[p] = t;
        break;
      }
      case 7: {  // dropped by bucket (4 as made)
        const uint32_t first = rng() % 4, by = 1u << (rng() % 3);
        cache.DropBuckets(file, first, by);
        for (auto at = file_tag.begin(); at != file_tag.end();)
          at = at->first % 4 >= first && (at->first % 4 - first) % by == 0 ? file_tag.erase(at) : std::next(at);
        break;
      }
      case 8:
        if (rng() % 2) {
          cache.Unhash(file, p);
          file_tag.erase(p);
        } else if (CacheHandle h = cache.Lookup(file, p); h != CacheHandle::kNone) {
          unpin(h);  // its trim may give the file row another copy
          h = cache.Lookup(file, p);
          if (h != CacheHandle::kNone) cache.Free(h);
          file_tag.erase(p);
        }
        break;
      case 9: {  // a page held across steps
        if (pins.size() >= 4) break;
        const int which = static_cast<int>(rng() % 3);
        const CacheRow row = which == 0 ? file : which == 1 ? other_row : level_row;
        HeldPage held = cache.HoldCached(row, p);
        if (held.held()) pins.push_back(std::move(held));
        break;
      }
      case 10:
        if (!pins.empty()) pins.erase(pins.begin() + static_cast<std::ptrdiff_t>(rng() % pins.size()));
        break;
      case 11: {  // a held page of a read row taken over into the write row
        if (pins.empty()) break;
        HeldPage& held = pins[rng() % pins.size()];
        const CacheHandle h = held.handle();
        const uint32_t at = static_cast<uint32_t>(held.page());
        const uint32_t t = tag_of(held.data());
        const bool in_file = cache.Lookup(file, at) == h;
        const bool in_other = other.tag.count(h) != 0;
        if (!in_file && !in_other) break;  // the write row's, or left its table
        if (!cache.TakeOver(h, level_row)) break;
        if (in_file) file_tag.erase(at);
        if (in_other) other.Forget(h);
        level.tag[h] = t;
        level.page[h] = at;
        level.hashed[at] = h;
        cache.Hash(h, at);
        break;
      }
      case 12:  // an unheld write-row page moved to the file row, hashed there later
        if (!level.tag.empty()) {
          const CacheHandle h = pick(level);
          if (cache.LockCount(h) != 0) break;
          loose[h] = level.tag.at(h);
          level.Forget(h);
          cache.MoveEntry(h, file);
        } else if (!loose.empty()) {
          const auto at = loose.begin();
          cache.Hash(at->first, p);
          file_tag[p] = at->second;
          loose.erase(at);
        }
        break;
      case 14: {  // a save level's copy takes a page's place in its chain, then gives it back
        if (other.tag.empty()) break;
        const CacheHandle h = pick(other);
        unpin(h);
        const uint32_t at = other.page.at(h), t = other.tag.at(h);
        const bool hashed = other.hashed.count(at) && other.hashed[at] == h;
        other.Forget(h);
        cache.CopyPage(h, save);
        const CacheHandle copy = cache.Lookup(other_row, at);
        if (hashed) {
          ASSERT_NE(copy, CacheHandle::kNone);
          ASSERT_NE(copy, h);
          other.tag[copy] = t;
          other.page[copy] = at;
          other.hashed[at] = copy;
        }
        check(step);
        if (::testing::Test::HasFatalFailure()) return;
        if (hashed) other.Forget(copy);
        if (rng() % 2) {
          cache.RestorePage(h);
        } else {
          cache.MoveToFile(h, other_row);
        }
        other.tag[h] = t;
        other.page[h] = at;
        if (hashed) other.hashed[at] = h;
        break;
      }
      case 13:  // the other row released and made again
        if (rng() % 8) {
          if (!loose.empty()) {
            const auto at = loose.begin();
            cache.Hash(at->first, p);
            file_tag[p] = at->second;
            loose.erase(at);
          }
          break;
        }
        for (const auto& [h, t] : other.tag) unpin(h);
        cache.Release(other_row);
        other = Exact{};
        other_row = cache.Create(kRead, 1);
        break;
    }
    check(step);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(back.written, 500);
  pins.clear();
  cache.Release(level_row);
  cache.Release(other_row);
  cache.Release(file);
  cache.Release(save);
  EXPECT_EQ(cache.Counts().handles, 0u);
}

}  // namespace

}  // namespace kelto::store

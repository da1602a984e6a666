#include "server/store/varpage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/store/memory_container.h"
#include "server/store/stream.h"

namespace kelto::store {

namespace {

constexpr int kType = 2;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::vector<uint8_t> ReadRecord(Container& c, VrtlRef ref) {
  VrtlReader r;
  r.Open(c, ref, kType);
  std::vector<uint8_t> out(1 << 16);
  out.resize(r.Read(out.data(), out.size()));
  return out;
}

uint32_t DirectoryPage(MemoryContainer& c) { return c.GetRoot(kDirectoryRoot); }

TEST(VarPage, OneSegmentUpTo4074BytesThenAChain) {
  MemoryContainer c;
  VarStore s(c);
  VrtlRef one = s.Insert(kType, Bytes(4074, 1));
  const uint8_t* p = c.PeekPage(one.page);
  EXPECT_EQ(sys::Get16(p), kVarPageKindBase + kType);
  EXPECT_EQ(sys::Get16(p + 16), 1);                       // one slot
  EXPECT_EQ(sys::Get16(p + 20), kSlotInUse | 22);         // no links, right after the slot
  EXPECT_EQ(VarPage_FreeBytes(p), 0u);
  EXPECT_EQ(sys::Get32(p + 12), kNotListed);              // full: in no list

  VrtlRef two = s.Insert(kType, Bytes(4075, 2));
  uint16_t w = sys::Get16(c.PeekPage(two.page) + 20 + 2 * two.slot);
  EXPECT_TRUE(w & kSlotNext);
  EXPECT_EQ(ReadRecord(c, two), Bytes(4075, 2));
  EXPECT_EQ(c.PagesHeld(), 0u);
}

TEST(VarPage, ASegmentThatDoesNotFitIsSplitAndReadsInOrder) {
  MemoryContainer c;
  VarStore s(c);
  VrtlRef a = s.Insert(kType, Bytes(3000, 3));  // leaves 1072 free
  EXPECT_EQ(VarPage_FreeBytes(c.PeekPage(a.page)), 4074u - 3002);
  VrtlRef b = s.Insert(kType, Bytes(2000, 4));
  EXPECT_EQ(b.page, a.page);  // it starts in the partly used page
  const uint8_t* p = c.PeekPage(a.page);
  EXPECT_EQ(VarPage_FreeBytes(p), 0u);
  EXPECT_EQ(VarPage_SegmentLength(p, b.slot), 4074u - 3002);  // all the room, its link included
  EXPECT_EQ(ReadRecord(c, b), Bytes(2000, 4));
  EXPECT_EQ(ReadRecord(c, a), Bytes(3000, 3));
}

TEST(VarPage, RequestsAbove3840AlwaysTakeANewPage) {
  MemoryContainer c;
  VarStore s(c);
  VrtlRef small = s.Insert(kType, Bytes(10, 5));
  VrtlRef big = s.Insert(kType, Bytes(3841, 6));
  EXPECT_NE(big.page, small.page);
  VrtlRef fits = s.Insert(kType, Bytes(3840, 7));
  EXPECT_TRUE(fits.page == small.page || fits.page == big.page);  // 3840 still looks in the lists
}

TEST(VarPage, AlmostFullPagesAreNeverOffered) {
  MemoryContainer c;
  VarStore s(c);
  VrtlRef a = s.Insert(kType, Bytes(4074 - 2 - 15, 8));  // 15 bytes left after its slot
  EXPECT_EQ(VarPage_FreeBytes(c.PeekPage(a.page)), 15u);
  EXPECT_EQ(sys::Get32(c.PeekPage(a.page) + 12), kNotListed);
  VrtlRef b = s.Insert(kType, Bytes(1, 9));
  EXPECT_NE(b.page, a.page);
}

TEST(VarPage, DeletingTheLastRecordFreesThePageUnlessSomeoneHoldsIt) {
  MemoryContainer c;
  VarStore s(c);
  VrtlRef a = s.Insert(kType, Bytes(100, 1));
  s.DeleteChain(kType, a.page, a.slot);
  EXPECT_TRUE(c.IsFree(a.page));

  VrtlRef b = s.Insert(kType, Bytes(100, 2));
  VrtlRef keep = s.Insert(kType, Bytes(50, 3));
  ASSERT_EQ(keep.page, b.page);
  VrtlReader reader;  // holds the page: it may not be compacted under it
  reader.Open(c, keep, kType);
  s.DeleteChain(kType, b.page, b.slot);
  uint8_t* p = c.PeekPage(b.page);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(sys::Get16(p + 20 + 2 * b.slot) & kSlotDeleted);  // still in place
  std::vector<uint8_t> got(50);
  EXPECT_EQ(reader.Read(got.data(), 50), 50u);
  EXPECT_EQ(got, Bytes(50, 3));
  reader.Close();
  // Before the page goes to the file it is compacted all the same.
  EXPECT_EQ(VarPage_BeforeWrite(c, p), 1);
  EXPECT_EQ(sys::Get16(p + 16), keep.slot + 1);
  EXPECT_EQ(sys::Get16(p + 18), 4096 - 50);
  s.DeleteChain(kType, keep.page, keep.slot);
  EXPECT_TRUE(c.IsFree(b.page));
}

// Records above 3840 bytes take new pages A, B and C, each left with room
// and filed at the front of the list: C -> B -> A. Emptying B takes it out
// of the middle, and its neighbours link to each other.
TEST(VarPage, TakingAPageOutOfTheMiddleOfAListLinksItsNeighbours) {
  MemoryContainer c;
  VarStore s(c);
  VrtlRef rec[3];
  for (VrtlRef& r : rec) r = s.Insert(kType, Bytes(3900, 1));
  const uint32_t a = rec[0].page, b = rec[1].page, cp = rec[2].page;
  ASSERT_TRUE(a != b && b != cp && a != cp);
  const uint8_t* pa = c.PeekPage(a);
  const uint8_t* pc = c.PeekPage(cp);
  ASSERT_EQ(sys::Get32(c.PeekPage(DirectoryPage(c)) + 12 + 4 * kType), cp);  // the list's head
  ASSERT_EQ(sys::Get32(pc + 12), b);
  ASSERT_EQ(sys::Get32(pa + 8), b);

  s.DeleteChain(kType, b, rec[1].slot);
  EXPECT_TRUE(c.IsFree(b));
  EXPECT_EQ(sys::Get32(pc + 12), a);  // C's next
  EXPECT_EQ(sys::Get32(pa + 8), cp);  // A's previous
  EXPECT_EQ(sys::Get32(pa + 12), 0u);
  EXPECT_EQ(sys::Get32(pc + 8), 0u);
}

// Record pages read their kind from the low 14 bits of word 0: a frame flag
// set on one (the built-in check) leaves it a page of its type.
TEST(VarPage, FrameFlagsLeaveARecordPageItsKind) {
  MemoryContainer c;
  VarStore s(c);
  const VrtlRef a = s.Insert(kType, Bytes(100, 1));
  c.PeekPage(a.page)[kPageFlagsOffset] |= kPageBuiltinCheck;
  EXPECT_EQ(ReadRecord(c, a), Bytes(100, 1));
  const VrtlRef b = s.Insert(kType, Bytes(50, 2));
  EXPECT_EQ(b.page, a.page);  // still listed and offered as a page of the type
  EXPECT_EQ(c.PeekPage(a.page)[kPageFlagsOffset] & kPageBuiltinCheck, kPageBuiltinCheck);
}

TEST(VarPage, CompactionKeepsLiveSegmentsAndTheirLinks) {
  MemoryContainer c;
  VarStore s(c);
  // Interleave short records with the pieces of chains in the same pages.
  std::map<int, std::pair<VrtlRef, std::vector<uint8_t>>> live;
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    size_t n = (i % 7 == 0) ? 3000 + rng() % 6000 : 1 + rng() % 300;
    auto data = Bytes(n, static_cast<uint8_t>(i));
    live[i] = {s.Insert(kType, data), data};
  }
  for (int i = 0; i < 200; i += 2) {
    s.DeleteChain(kType, live[i].first.page, live[i].first.slot);
    live.erase(i);
  }
  for (auto& [i, rec] : live) EXPECT_EQ(ReadRecord(c, rec.first), rec.second) << i;
  // Compaction ran on every page a delete touched: no page keeps a deleted
  // slot, and free bytes agree with the segments left.
  for (uint32_t pg = 1; pg < c.PageLimit(); ++pg) {
    const uint8_t* p = c.PeekPage(pg);
    if (!p || pg == DirectoryPage(c)) continue;
    uint32_t used = 0, slots = sys::Get16(p + 16);
    for (uint32_t k = 0; k < slots; ++k) {
      EXPECT_FALSE(sys::Get16(p + 20 + 2 * k) & kSlotDeleted);
      used += VarPage_SegmentLength(p, k);
    }
    EXPECT_EQ(sys::Get16(p + 18), 4096 - used) << pg;
  }
  EXPECT_EQ(c.PagesHeld(), 0u);
}

// On a damaged page a deleted slot may start where another slot in use
// starts, start inside a live segment, or a live slot may start below the
// page's lowest offset. Compaction keeps what every live slot holds, byte
// for byte: a deleted segment that shares its start only loses its flags
// (moving the data below over it wrote over the live segment there), and
// the data moved starts at the lowest live offset.
TEST(VarPage, CompactionOfADamagedPageKeepsTheLiveSegments) {
  // Three segments of 100 bytes, slot 0 highest; `word(slot)` its slot word.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, int>> deleted;  // slot marked deleted, at slot's offset plus bytes
    uint32_t at;                                    // ... of this slot
    int below_lowest;  // bytes below the lowest offset where slot 3 is made live (0: none)
  } cases[] = {{"sharing the live segment above it", {{1, 0}}, 0, 0},
               {"sharing the live segment at the lowest offset", {{1, 0}}, 2, 0},
               {"two deleted with a live segment below", {{0, 0}, {1, 0}}, 0, 0},
               {"starting inside a live segment", {{1, 40}}, 0, 0},
               {"a live slot below the lowest offset", {{1, 0}}, 1, 30},
               {"two live slots sharing an offset under a deleted one", {{0, 0}}, 0, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryContainer c;
    VarStore s(c);
    const VrtlRef first = s.Insert(kType, Bytes(100, 1));
    for (uint8_t seed : {2, 3}) ASSERT_EQ(s.Insert(kType, Bytes(100, seed)).page, first.page);
    uint8_t* p = c.PeekPage(first.page);
    const auto word = [&](uint32_t slot) { return sys::Get16(p + 20 + 2 * slot); };
    const uint16_t at = word(k.at) & kSlotOffset;
    if (k.below_lowest != 0) {
      // A fourth slot, live: below the lowest offset, or at slot 2's.
      const uint16_t lowest = sys::Get16(p + 18);
      const uint16_t off = k.below_lowest > 0 ? static_cast<uint16_t>(lowest - k.below_lowest) : (word(2) & kSlotOffset);
      sys::Put16(p + 20 + 2 * 3, static_cast<uint16_t>(kSlotInUse | off));
      sys::Put16(p + 16, 4);
      std::memset(p + off, 7, lowest - off);
    }
    for (auto [slot, plus] : k.deleted)
      sys::Put16(p + 20 + 2 * slot, static_cast<uint16_t>(kSlotInUse | kSlotDeleted | (at + plus)));
    const auto live = [&] {
      std::map<uint32_t, std::vector<uint8_t>> held;
      for (uint32_t slot = 0; slot < sys::Get16(p + 16); ++slot) {
        const uint16_t w = word(slot);
        if (!(w & kSlotInUse) || (w & kSlotDeleted)) continue;
        const uint8_t* data = p + (w & kSlotOffset);
        held[slot].assign(data, data + VarPage_SegmentLength(p, slot));
      }
      return held;
    };
    const auto before = live();
    ASSERT_FALSE(before.empty());
    VarPage_Compact(p);
    EXPECT_EQ(live(), before);
    for (auto [slot, plus] : k.deleted) EXPECT_FALSE(word(slot) & kSlotDeleted);
    EXPECT_NO_THROW(VarPage_FreeBytes(p));
  }
}

TEST(VarPage, RebuildFilesEveryListedPageIntoItsBucket) {
  MemoryContainer c;
  VarStore s(c);
  std::vector<std::pair<VrtlRef, std::vector<uint8_t>>> recs;
  for (int i = 0; i < 300; ++i) {
    auto data = Bytes(50 + (i * 37) % 1500, static_cast<uint8_t>(i));
    recs.push_back({s.Insert(i % 3, data), data});
  }
  for (size_t i = 0; i < recs.size(); i += 3) s.DeleteChain(static_cast<int>(i % 3), recs[i].first.page, recs[i].first.slot);
  s.Rebuild();
  const uint8_t* d = c.PeekPage(DirectoryPage(c));
  EXPECT_EQ(sys::Get32(d + 8), 1u);
  std::map<uint32_t, int> seen;
  for (uint32_t k = 0; k < 192; ++k) {
    uint32_t prev = 0;
    for (uint32_t pg = sys::Get32(d + 12 + 4 * k); pg != 0; pg = sys::Get32(c.PeekPage(pg) + 12)) {
      const uint8_t* p = c.PeekPage(pg);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(sys::Get32(p + 8), prev);
      EXPECT_EQ(sys::Get16(p), kVarPageKindBase + k / 16);
      EXPECT_EQ(std::min(VarPage_FreeBytes(p) / 256, 15u), k % 16);
      if (prev == 0) {
        EXPECT_EQ(sys::Get16(d + 3712 + 2 * k), VarPage_FreeBytes(p));
      }
      EXPECT_EQ(seen[pg]++, 0) << "page in two lists";
      prev = pg;
    }
  }
  EXPECT_FALSE(seen.empty());
  for (size_t i = 1; i < recs.size(); ++i) {
    if (i % 3 == 0) continue;
    VrtlReader r;
    r.Open(c, recs[i].first, static_cast<int>(i % 3));
    std::vector<uint8_t> got(recs[i].second.size());
    EXPECT_EQ(r.Read(got.data(), got.size()), got.size());
    EXPECT_EQ(got, recs[i].second);
  }
  // Bucketed lookups: a small record goes into a listed page.
  // (every record of type 0 was deleted; types 1 and 2 keep listed pages)
  VrtlRef small = s.Insert(1, Bytes(20, 1));
  EXPECT_EQ(seen.count(small.page), 1u);
  EXPECT_EQ(c.PagesHeld(), 0u);
}

TEST(VarWriter, ReservedRecordsFillRunsAndReadBack) {
  MemoryContainer c;
  VarStore s(c);
  c.SetMaxRun(3);  // short runs: records cross from one run into the next
  // Empty records keep offset 0: their place at 4096 would read as the
  // deleted flag, and a later empty one would share the offset of the record
  // before it.
  std::vector<uint32_t> sizes = {0, 100, 0, 3000, 2000, 9000, 4073, 4074, 50, 20000, 10, 5000};
  std::vector<std::pair<VrtlRef, std::vector<uint8_t>>> recs;
  uint32_t gap_page = 0;
  {
    VarWriter w(s, kType);
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (i == 8) {
        VarPos gap;  // a page taken elsewhere: the next run does not follow
        s.NewPage(gap);
        gap_page = gap.page;
        s.ReleasePage(gap);
      }
      recs.push_back({w.Reserve(sizes[i]), Bytes(sizes[i], static_cast<uint8_t>(i))});
    }
    for (auto& [place, data] : recs) {
      VarPos pos{place.page, place.slot, {}};
      size_t at = 0;
      uint32_t n = static_cast<uint32_t>(data.size());
      uint8_t* dst = s.ExtendNext(kType, pos, &n);
      for (;;) {
        if (n != 0) std::memcpy(dst, data.data() + at, n);
        at += n;
        if (at == data.size()) break;
        n = static_cast<uint32_t>(data.size() - at);
        dst = s.ExtendPrev(kType, pos, &n);
      }
      s.ReleasePos(pos);
    }
    w.Finish();
  }
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(ReadRecord(c, recs[i].first), recs[i].second) << i;
  EXPECT_EQ(c.PagesHeld(), 0u);
  // Records crossed into a run that does not follow the old one by an
  // explicit link, never through the page between; the run's unused pages
  // went back.
  EXPECT_EQ(sys::Get16(c.PeekPage(gap_page)), 0);
  for (uint32_t pg = 1; pg < c.PageLimit(); ++pg) {
    const uint8_t* p = c.PeekPage(pg);
    if (p && pg != gap_page) {
      EXPECT_GT(sys::Get16(p + 16), 0) << "an unused page of a run stayed allocated: " << pg;
    }
  }
}

// A fresh run whose page cannot be had for writing (the error of the page
// layer passes through) leaves no page of the run held and none taken: the
// writer never got to use them, and a hold left behind would pin the page
// until its level ends. Both at the writer's start and where a record runs
// on into a run of its own.
TEST(VarWriter, ARunThatFailsToStartLeavesNothingHeldOrTaken) {
  for (const uint32_t fail : {1u, 2u, 4u}) {
    SCOPED_TRACE(fail);
    MemoryContainer c;
    VarStore s(c);
    c.SetMaxRun(4);
    const uint32_t first = c.PageLimit();
    c.FailGetPage(first + fail - 1, srv::kErrGeneral, 1004);
    EXPECT_THROW(VarWriter(s, kType), srv::ServerError);
    EXPECT_EQ(c.PagesHeld(), 0u);
    EXPECT_EQ(c.PagesInUse(), 0u);
  }
  MemoryContainer c;
  VarStore s(c);
  c.SetMaxRun(2);
  {
    VarWriter w(s, kType);
    w.Reserve(100);
    c.FailGetPage(c.PageLimit() + 1, srv::kErrGeneral, 1004);
    EXPECT_THROW(w.Reserve(9000), srv::ServerError);
  }
  EXPECT_EQ(c.PagesHeld(), 0u);
  EXPECT_EQ(c.PagesInUse(), 2u);  // the pages the records were planned in
}

// ---- Pages of many slots ----

// What a page's answers are by their definition, walked slot by slot: a
// segment ends at the next higher offset of any other slot in use.
uint32_t WalkedLength(const uint8_t* p, uint32_t slot) {
  const uint32_t n = sys::Get16(p + 16);
  if (slot >= n || n > 2038) return 0;
  const uint16_t w = sys::Get16(p + 20 + 2 * slot);
  const uint32_t off = w & kSlotOffset;
  if (!(w & kSlotInUse) || off == 0) return 0;
  uint32_t end = kPageBytes;
  for (uint32_t j = 0; j < n; ++j) {
    const uint16_t wj = sys::Get16(p + 20 + 2 * j);
    if (j != slot && (wj & kSlotInUse) && (wj & kSlotOffset) > off) end = std::min<uint32_t>(end, wj & kSlotOffset);
  }
  return end - off;
}

// The free bytes by definition, or -1 for a page refused as damaged.
int64_t WalkedFree(const uint8_t* p) {
  const uint32_t n = sys::Get16(p + 16), low = sys::Get16(p + 18), floor = 20 + 2 * n;
  if (n > 2038 || low < floor || low > kPageBytes) return -1;
  bool free_slot = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t w = sys::Get16(p + 20 + 2 * i);
    if ((w & kSlotInUse) && (w & kSlotOffset) != 0 && (w & kSlotOffset) < floor) return -1;
    free_slot = free_slot || !(w & kSlotInUse);
  }
  int64_t f = int64_t(low) - floor;
  if (!free_slot) f = f < 3 ? 0 : f - 2;
  return f < 0 ? 0 : f;
}

void ExpectAnswersAsWalked(const uint8_t* p, const std::string& what) {
  const uint32_t n = sys::Get16(p + 16);
  for (uint32_t slot = 0; slot <= n; ++slot)
    ASSERT_EQ(VarPage_SegmentLength(p, slot), WalkedLength(p, slot)) << what << ", slot " << slot << " of " << n;
  const int64_t expected = WalkedFree(p);
  try {
    EXPECT_EQ(int64_t(VarPage_FreeBytes(p)), expected) << what;
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(expected, -1) << what << ": refused a sound page";
    EXPECT_EQ(e.message_id(), 4172u);
  }
}

// A page laid out as its writers leave it (offsets falling with the slot
// number), with free slots, deleted segments and empty records among them.
void LayOut(uint8_t* p, uint32_t n, std::mt19937& rng) {
  VarPage_Init(p, kType);
  uint32_t low = kPageBytes;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t kind = rng() % 10;
    uint16_t w = 0;
    if (kind == 0) {
      w = 0;  // free
    } else if (kind == 1) {
      w = kSlotInUse;  // an empty record at offset 0
    } else {
      const uint32_t len = 1 + rng() % 9;
      if (low - len < 20 + 2 * n) break;
      low -= len;
      w = static_cast<uint16_t>(kSlotInUse | (kind == 2 ? kSlotDeleted : 0) | low);
    }
    sys::Put16(p + 20 + 2 * i, w);
    sys::Put16(p + 16, static_cast<uint16_t>(i + 1));
  }
  sys::Put16(p + 18, static_cast<uint16_t>(low));
}

// Lengths and free bytes answer as the slot walk does while the same page
// buffers change under them in every way their writers and damage change
// them: slots added in order and out of it, a slot reused in the middle, a
// slot count cut, a slot pointed into the slot array or at another's
// offset, two buffers swapping their contents, and more pages in turn than
// the answers are kept for.
TEST(VarPage, LengthsAndFreeBytesOfPagesOfManySlotsFollowEveryChange) {
  std::mt19937 rng(77);
  std::vector<std::vector<uint8_t>> pages(7, std::vector<uint8_t>(kPageBytes));
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t>& page = pages[rng() % pages.size()];
    uint8_t* p = page.data();
    const uint32_t n = 20 + rng() % 400;
    LayOut(p, n, rng);
    ExpectAnswersAsWalked(p, "laid out");
    const uint32_t slots = sys::Get16(p + 16);
    const uint32_t low = sys::Get16(p + 18);
    switch (round % 8) {
      case 0:  // a segment added below the lowest, in order
        if (low > 20 + 2 * (slots + 1) + 4) {
          sys::Put16(p + 20 + 2 * slots, static_cast<uint16_t>(kSlotInUse | (low - 4)));
          sys::Put16(p + 16, static_cast<uint16_t>(slots + 1));
          sys::Put16(p + 18, static_cast<uint16_t>(low - 4));
        }
        break;
      case 1:  // a slot added out of order: its offset above others
        sys::Put16(p + 20 + 2 * slots, static_cast<uint16_t>(kSlotInUse | (kPageBytes - 1)));
        sys::Put16(p + 16, static_cast<uint16_t>(slots + 1));
        break;
      case 2: {  // a slot in the middle reused for a segment at the lowest
        const uint32_t i = rng() % slots;
        if (low > 20 + 2 * slots + 3) {
          sys::Put16(p + 20 + 2 * i, static_cast<uint16_t>(kSlotInUse | (low - 3)));
          sys::Put16(p + 18, static_cast<uint16_t>(low - 3));
        }
        break;
      }
      case 3:  // fewer slots
        sys::Put16(p + 16, static_cast<uint16_t>(slots / 2));
        break;
      case 4:  // a slot pointed into the slot array: damage
        sys::Put16(p + 20 + 2 * (rng() % slots), static_cast<uint16_t>(kSlotInUse | 30));
        break;
      case 5: {  // another page's contents in this buffer
        std::vector<uint8_t>& other = pages[rng() % pages.size()];
        ExpectAnswersAsWalked(other.data(), "the other page");
        std::swap(page, other);
        p = page.data();
        break;
      }
      case 6:  // a deleted flag set, as a delete leaves a page still held
        for (uint32_t i = 0; i < slots; ++i)
          if (sys::Get16(p + 20 + 2 * i) & kSlotInUse) {
            sys::Put16(p + 20 + 2 * i, static_cast<uint16_t>(sys::Get16(p + 20 + 2 * i) | kSlotDeleted));
            break;
          }
        break;
      case 7:  // a slot added at the lowest offset again: two slots share it
        sys::Put16(p + 20 + 2 * slots, static_cast<uint16_t>(kSlotInUse | low));
        sys::Put16(p + 16, static_cast<uint16_t>(slots + 1));
        break;
    }
    ExpectAnswersAsWalked(p, "changed, round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// Hundreds of small records laid out in runs and put in by Insert read back
// in any order, also after deletes free slots and new records reuse them out
// of the page's order.
TEST(VarPage, SmallRecordsReadBackAfterSlotsAreReused) {
  MemoryContainer c;
  VarStore s(c);
  std::mt19937 rng(5);
  std::vector<std::pair<VrtlRef, std::vector<uint8_t>>> recs;
  {
    VarWriter w(s, kType);
    for (int i = 0; i < 1500; ++i) {
      std::vector<uint8_t> data = Bytes(1 + rng() % 12, static_cast<uint8_t>(i));
      const VrtlRef place = w.Reserve(static_cast<uint32_t>(data.size()));
      VarPos pos{place.page, place.slot, {}};
      uint32_t n = static_cast<uint32_t>(data.size());
      std::memcpy(s.ExtendNext(kType, pos, &n), data.data(), n);
      ASSERT_EQ(n, data.size());
      s.ReleasePos(pos);
      recs.push_back({place, std::move(data)});
    }
    w.Finish();
  }
  for (int i = 0; i < 1500; ++i) recs.push_back({s.Insert(kType, Bytes(1 + i % 9, uint8_t(i * 3))), Bytes(1 + i % 9, uint8_t(i * 3))});
  ASSERT_GT(sys::Get16(c.PeekPage(recs[0].first.page) + 16), 200);  // pages of hundreds of slots
  std::shuffle(recs.begin(), recs.end(), rng);
  for (size_t i = 0; i < recs.size(); i += 3) s.DeleteChain(kType, recs[i].first.page, recs[i].first.slot);
  for (size_t i = 0; i < recs.size(); i += 3) {
    recs[i].second = Bytes(1 + i % 11, uint8_t(i));
    recs[i].first = s.Insert(kType, recs[i].second);
  }
  std::shuffle(recs.begin(), recs.end(), rng);
  for (const auto& [ref, data] : recs) ASSERT_EQ(ReadRecord(c, ref), data);
  EXPECT_EQ(c.PagesHeld(), 0u);
}

TEST(VarPage, ADamagedSlotRaisesAndLeavesNothingHeld) {
  MemoryContainer c;
  VarStore s(c);
  VrtlRef a = s.Insert(kType, Bytes(100, 1));
  uint8_t* p = c.PeekPage(a.page);
  uint16_t w = kSlotInUse | 5;  // an offset inside the slot array
  std::memcpy(p + 20, &w, 2);
  VrtlReader r;
  try {
    r.Open(c, a, kType);
    FAIL();
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), 4172u);
  }
  r.Close();
  EXPECT_EQ(c.PagesHeld(), 0u);
}

// A page whose slot count, lowest offset or slot offsets lie outside what
// the page can hold is refused by every path that measures, compacts or
// writes it, before a slot walk can read past the page.
TEST(VarPage, ADamagedPageHeaderIsRefusedOnEveryPath) {
  struct Damage {
    const char* what;
    size_t at;
    uint16_t word;
  };
  const Damage damages[] = {{"slot count above the page", 16, 3000},
                            {"lowest offset inside the slot array", 18, 21},
                            {"lowest offset beyond the page", 18, 5000},
                            {"slot offset inside the slot array", 20, kSlotInUse | 5}};
  enum Path { kDelete, kFreeBytes, kCompact, kRebuild, kExtend, kInsert };
  for (const Damage& d : damages) {
    for (Path path : {kDelete, kFreeBytes, kCompact, kRebuild, kExtend, kInsert}) {
      MemoryContainer c;
      VarStore s(c);
      VrtlRef a = s.Insert(kType, Bytes(100, 1));  // its page stays listed
      uint8_t* p = c.PeekPage(a.page);
      std::memcpy(p + d.at, &d.word, 2);
      try {
        switch (path) {
          case kDelete: s.DeleteChain(kType, a.page, a.slot); break;
          case kFreeBytes: VarPage_FreeBytes(p); break;
          case kCompact: VarPage_Compact(p); break;
          case kRebuild: s.Rebuild(); break;
          case kExtend: {
            VarPos pos{a.page, 1, {}};
            uint32_t n = 10;
            s.ExtendNext(kType, pos, &n);
            s.ReleasePos(pos);
            break;
          }
          case kInsert: s.Insert(kType, Bytes(10, 2)); break;
        }
        ADD_FAILURE() << d.what << ", path " << path << ": no error";
      } catch (const srv::ServerError& e) {
        EXPECT_EQ(e.error_class(), srv::kErrGeneral);
        EXPECT_EQ(e.message_id(), 4172u) << d.what << ", path " << path;
      }
      EXPECT_EQ(c.PagesHeld(), 0u);
    }
  }
}

// A chain whose next link names a slot past the page, on a page whose slot
// count claims that many: the count is refused before the slot's word is
// read (it would lie up to 128 KB past the page).
TEST(VarPage, DeletingAChainIntoASlotPastThePageIsRefusedAsDamage) {
  MemoryContainer c;
  VarStore s(c);
  const VrtlRef a = s.Insert(kType, Bytes(5000, 1));  // two pieces
  uint8_t* first = c.PeekPage(a.page);
  uint16_t w;
  std::memcpy(&w, first + 20 + 2 * a.slot, 2);
  ASSERT_TRUE(w & kSlotNext);
  uint32_t next_page;
  std::memcpy(&next_page, first + (w & kSlotOffset), 4);
  const uint16_t far_slot = 2304, all_slots = 0xFFFF;
  std::memcpy(first + (w & kSlotOffset) + 4, &far_slot, 2);
  std::memcpy(c.PeekPage(next_page) + 16, &all_slots, 2);
  try {
    s.DeleteChain(kType, a.page, a.slot);
    ADD_FAILURE() << "no error";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), 4172u);
  }
  EXPECT_EQ(c.PagesHeld(), 0u);
}

// Random damage to record pages: deleting, reading and writing records
// either works or raises the damaged-page error (or the container's error
// for a page number it never handed out), never overruns a page.
TEST(VarPage, RandomlyDamagedPagesGiveAnswersOrTheDamagedPageError) {
  std::mt19937 rng(31);
  for (int round = 0; round < 80; ++round) {
    MemoryContainer c;
    VarStore s(c);
    std::vector<VrtlRef> refs;
    for (int i = 0; i < 60; ++i) refs.push_back(s.Insert(kType, Bytes(rng() % (i % 9 == 0 ? 9000 : 400), 1)));
    for (int d = 0; d < 1 + round % 3; ++d) {
      uint8_t* p = c.PeekPage(refs[rng() % refs.size()].page);
      if (!p) continue;
      size_t at = rng() % 2 ? 8 + rng() % 24 : rng() % kPageBytes;
      p[at] = static_cast<uint8_t>(rng());
    }
    auto survive = [&](auto f) {
      try {
        f();
      } catch (const srv::ServerError& e) {
        EXPECT_EQ(e.error_class(), srv::kErrGeneral);
        EXPECT_TRUE(e.message_id() == 4172u || e.message_id() == 1004u) << e.message_id();
      }
      EXPECT_EQ(c.PagesHeld(), 0u);
    };
    for (size_t i = 0; i < refs.size(); ++i) {
      VrtlRef r = refs[i];
      switch (rng() % 4) {
        case 0: survive([&] { s.DeleteChain(kType, r.page, r.slot); }); break;
        case 1: survive([&] { ReadRecord(c, r); }); break;
        case 2: survive([&] { s.Insert(kType, Bytes(rng() % 600, 3)); }); break;
        case 3:
          survive([&] {
            if (const uint8_t* p = c.PeekPage(r.page)) VarPage_FreeBytes(p);
          });
          break;
      }
    }
    survive([&] { s.Rebuild(); });
  }
}

}  // namespace

}  // namespace kelto::store

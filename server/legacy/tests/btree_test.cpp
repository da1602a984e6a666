// Paged B-trees over the in-memory page file, against std::multimap and
// std::map models: random operations, walks both ways, cursors at keys,
// shadow hiding and the merged walk, and damaged pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "platform/sys/le_bytes.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_header.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;

// Key: a text and a signed number; value: a number that is not a key field.
constexpr V3LayoutPair kLayout[] = {{'N', 8, 24}, {'L', 32, 0}, {'l', 36, 0}, {0, 0, 0}};
using Key = std::pair<std::string, int32_t>;

// Builds a record whose key is the text at 8 and the number at 32. The value at 36 takes no part
// in the order, so callers that look up or delete pass 0 for it.
V3Record Rec(const Key& k, uint32_t value, uint16_t mode = kV3ModeFile) {
  V3Record r(kLayout);
  r.mode = mode;
  r.SetText(8, k.first);
  r.SetU32(32, static_cast<uint32_t>(k.second));
  r.SetU32(36, value);
  return r;
}

// Undoes the cast in Rec: the number is kept as unsigned bits, so -1 sits in the field as
// 4294967295 and is turned back into -1 here.
Key KeyOf(const V3Record& r) { return {std::string(r.Text(8)), static_cast<int32_t>(r.U32(32))}; }

// Texts of several lengths sharing prefixes, so that separators are short
// and long; numbers of both signs.
Key RandomKey(std::mt19937& rng) {
  static const char* kStems[] = {"", "a", "ab", "abc", "abcdefgh", "b", "zz", "abd"};
  // Eight stems and 6001 numbers give 48008 possible keys, few enough that 100000 operations meet
  // the same key repeatedly.
  std::uniform_int_distribution<int> stem(0, 7), n(-3000, 3000);
  return {kStems[stem(rng)], n(rng)};
}

// The value depends on the key alone, so equal keys carry equal values. The tree may then order
// duplicates differently from the multimap, or drop a different one of them, and the comparisons
// still hold.
uint32_t ValueOf(const Key& k) { return static_cast<uint32_t>(std::hash<std::string>()(k.first) ^ (k.second * 2654435761u)); }

class V3BTreeTest : public LegacyTest {
 protected:
  std::vector<std::pair<Key, uint32_t>> WalkForward(V3BTree& tree, uint16_t mode = kV3ModeFile) {
    std::vector<std::pair<Key, uint32_t>> out;
    V3Cursor c(tree, mode);
    c.Open(kV3AtFirst);
    V3Record r(kLayout);
    for (bool on = c.on_entry(); on; on = c.Next()) {
      c.Current(r);
      out.push_back({KeyOf(r), r.U32(36)});
    }
    return out;
  }
  std::vector<std::pair<Key, uint32_t>> WalkBackward(V3BTree& tree) {
    std::vector<std::pair<Key, uint32_t>> out;
    V3Cursor c(tree, kV3ModeFile);
    c.Open(kV3AtLast);
    V3Record r(kLayout);
    for (bool on = c.on_entry(); on; on = c.Prev()) {
      c.Current(r);
      out.push_back({KeyOf(r), r.U32(36)});
    }
    return out;
  }
};

TEST_F(V3BTreeTest, AgreesWithAMultimapOverRandomOperations) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  std::multimap<Key, uint32_t> model;
  std::mt19937 rng(47);
  std::uniform_int_distribution<int> op(0, 99);
  auto check_walks = [&] {
    std::vector<std::pair<Key, uint32_t>> expected(model.begin(), model.end());
    ASSERT_EQ(WalkForward(tree), expected);
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(WalkBackward(tree), expected);
  };
  for (int i = 0; i < 100000; ++i) {
    Key k = RandomKey(rng);
    int o = op(rng);
    // Of 100 operations about 55 store, 35 delete, 5 find and 5 open a cursor. Stores outnumber
    // deletes, so the tree grows while entries are also being taken out.
    if (o < 55) {
      tree.Store(Rec(k, ValueOf(k)));
      model.emplace(k, ValueOf(k));
    } else if (o < 90) {
      bool had = model.count(k) != 0;
      ASSERT_EQ(tree.Delete(Rec(k, 0)), had) << i;
      // Delete takes out one of several equal entries, so the model erases a single iterator;
      // erase(k) would remove all the duplicates.
      if (had) model.erase(model.find(k));
    } else if (o < 95) {
      V3Record r = Rec(k, 0);
      ASSERT_EQ(tree.Find(r), model.count(k) != 0) << i;
      if (model.count(k) != 0) {
        ASSERT_EQ(r.U32(36), ValueOf(k));
      }
    } else {
      // A cursor at the key stands on the first entry not below it.
      V3Cursor c(tree, kV3ModeFile);
      V3Record r = Rec(k, 0);
      // Open answers 0 for an exact key, a positive number when it stands on the next greater
      // entry, and a negative one when every entry is below the key and it stands on the last. An
      // empty tree also answers 0, so on_entry() is needed to tell that case apart.
      int found = c.Open(kV3AtKey, &r);
      auto lb = model.lower_bound(k);
      if (model.empty()) {
        ASSERT_EQ(found, 0);
        ASSERT_FALSE(c.on_entry());
      } else if (lb == model.end()) {
        ASSERT_LT(found, 0) << i;
        c.Current(r);
        ASSERT_EQ(KeyOf(r), model.rbegin()->first);
      } else {
        ASSERT_EQ(found, lb->first == k ? 0 : 1) << i;
        c.Current(r);
        ASSERT_EQ(KeyOf(r), lb->first) << i;
      }
    }
    if (i % 20000 == 19999) check_walks();
  }
  check_walks();
  // Everything deleted: the tree is empty again and its pages are free.
  while (!model.empty()) {
    ASSERT_TRUE(tree.Delete(Rec(model.begin()->first, 0)));
    model.erase(model.begin());
  }
  // A root of 0 marks the empty tree, so deleting the last entry must also give up the last page.
  EXPECT_EQ(tree.root(), 0u);
}

TEST_F(V3BTreeTest, OneEntryTreeAndPageReuse) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  tree.Store(Rec({"x", 1}, 7));
  uint32_t root = tree.root();
  ASSERT_NE(root, 0u);
  V3PageRef ref;
  file.GetPage(kV3PageRead, root, ref);
  EXPECT_EQ(sys::Get16(ref.data + 6), kV3PageLeaf);
  ref.Release();
  EXPECT_TRUE(tree.Delete(Rec({"x", 1}, 0)));
  EXPECT_EQ(tree.root(), 0u);
  EXPECT_FALSE(tree.Delete(Rec({"x", 1}, 0)));
  // The freed page is the next one handed out.
  file.NewPage(ref);
  EXPECT_EQ(ref.page, root);
}

TEST_F(V3BTreeTest, AscendingStoresLeaveFullLeaves) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  for (int i = 0; i < 8000; ++i) tree.Store(Rec({"k", i}, static_cast<uint32_t>(i)));
  V3Cursor c(tree, kV3ModeFile);
  c.Open(kV3AtFirst);
  std::set<uint32_t> leaves;
  uint32_t last = 0;
  do {
    if (c.leaf_page() != last) leaves.insert(last = c.leaf_page());
  } while (c.Next());
  ASSERT_GT(leaves.size(), 10u);
  // Every leaf but the last is full: its free bytes cannot take one more
  // entry of this size (at most 8 bytes with its offset).
  int not_full = 0;
  for (uint32_t page : leaves) {
    V3PageRef ref;
    file.GetPage(kV3PageRead, page, ref);
    // Offset 10 holds the leaf's free bytes and offset 16 its next leaf, 0 for the last one, which
    // is excused because it is still filling.
    if (sys::Get16(ref.data + 10) >= 8 && sys::Get32(ref.data + 16) != 0) ++not_full;
  }
  EXPECT_EQ(not_full, 0);
}

TEST_F(V3BTreeTest, EqualRecordGoesBeforeAndCursorAnswers) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  tree.Store(Rec({"m", 5}, 1));
  tree.Store(Rec({"m", 5}, 2));
  tree.Store(Rec({"m", 9}, 3));
  auto walk = WalkForward(tree);
  ASSERT_EQ(walk.size(), 3u);
  EXPECT_EQ(walk[0].second, 2u);
  V3Cursor c(tree, kV3ModeFile);
  V3Record between = Rec({"m", 7}, 0), above = Rec({"n", 0}, 0);
  // 7 falls between 5 and 9, so the cursor stands on 9 with a positive answer. The text n is above
  // every entry, so the second Open stands on 9 as well, and only the sign of the answer tells the
  // two apart.
  EXPECT_GT(c.Open(kV3AtKey, &between), 0);
  V3Record r(kLayout);
  c.Current(r);
  EXPECT_EQ(r.U32(32), 9u);
  EXPECT_LT(c.Open(kV3AtKey, &above), 0);
  c.Current(r);
  EXPECT_EQ(r.U32(32), 9u);
}

TEST_F(V3BTreeTest, WalkWithVisitor) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  for (int i = 0; i < 2000; ++i) tree.Store(Rec({"w", i}, 0));
  // Forward by 3, setting each visited value; the first call reports 1 moved.
  std::vector<int> moves;
  V3Record r = Rec({"w", 0}, 0);
  // The visitor steers the walk: its answer is how many entries to move, negative for backward and
  // 0 to stop, and setting changed has the record written back to the tree.
  tree.Walk(kV3AtFirst, r, [&](V3Record& rec, int moved, bool& changed) {
    moves.push_back(moved);
    rec.SetU32(36, 100);
    changed = true;
    return 3;
  });
  EXPECT_EQ(moves.front(), 1);
  EXPECT_EQ(moves.back(), 1);  // 1999 is the last: from 1998 only one was moved
  int set = 0;
  for (auto& [k, v] : WalkForward(tree)) set += v == 100;
  EXPECT_EQ(set, 667);
  // Backward from a key, ended by the visitor.
  int calls = 0;
  V3Record at = Rec({"w", 10}, 0);
  tree.Walk(kV3AtKey, at, [&](V3Record& rec, int, bool&) {
    ++calls;
    EXPECT_EQ(static_cast<int>(rec.U32(32)), 10 - (calls - 1));
    return calls < 4 ? -1 : 0;
  });
  EXPECT_EQ(calls, 4);
}

TEST_F(V3BTreeTest, PositioningAndReportingOverARange) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  for (int i = 0; i < 3000; ++i) tree.Store(Rec({"p", i}, 0));
  // The range: even numbers from 10 below 2000.
  struct Range : V3Matcher {
    // A negative answer ends the range, 0 passes over an entry and 1 counts it. Which bound ends
    // the range depends on the direction: going forward 2000 ends it and 5 is passed over, going
    // backward 9 ends it and 2000 is passed over.
    int Accept(const V3Record& r, int direction) override {
      int n = static_cast<int32_t>(r.U32(32));
      if (direction > 0 && n >= 2000) return -1;
      if (direction < 0 && n < 10) return -1;
      return n >= 10 && n < 2000 && n % 2 == 0 ? 1 : 0;
    }
    int Report(const V3Record& r, int32_t number) override {
      reported.push_back({static_cast<int32_t>(r.U32(32)), number});
      return reported.size() == limit ? 1 : 0;
    }
    std::vector<std::pair<int, int32_t>> reported;
    size_t limit = 1000000;
  } range;
  V3Cursor c(tree, kV3ModeFile);
  V3Record at = Rec({"p", 5}, 0), r(kLayout);
  // From 5 (outside): 10 is entry 0, so a skip of 2 stands on 14.
  c.Open(kV3AtKey, &at);
  int32_t skip = 2;
  range.limit = 3;
  c.PositionAndReport(skip, 1, range, r);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(range.reported, (std::vector<std::pair<int, int32_t>>{{14, 2}, {16, 3}, {18, 4}}));
  // A skip larger than the range: what was not used comes back; reports
  // backward from the range's last entry count down.
  range.reported.clear();
  range.limit = 2;
  at = Rec({"p", 1990}, 0);
  c.Open(kV3AtKey, &at);
  skip = 10;
  c.PositionAndReport(skip, -1, range, r);
  // With 1990 as number 0, the steps to 1992, 1994, 1996 and 1998 use 4 of the 10 and leave 6. So
  // 1998 is number 4, and the backward reports go on with 1996 as 3.
  EXPECT_EQ(skip, 6);  // 1992 .. 1998 were counted, then the range ended
  EXPECT_EQ(range.reported, (std::vector<std::pair<int, int32_t>>{{1998, 4}, {1996, 3}}));
}

TEST_F(V3BTreeTest, ShadowEntriesHideAndStandInForTheMaster) {
  V3MemoryPageFile file;
  V3BTree master(file, 5, kLayout), shadow(file, 6, kLayout);
  std::mt19937 rng(3);
  std::map<Key, uint32_t> m;
  std::map<Key, std::pair<uint8_t, uint32_t>> s;
  for (int i = 0; i < 3000; ++i) {
    Key k = RandomKey(rng);
    if (m.emplace(k, ValueOf(k)).second) master.Store(Rec(k, ValueOf(k)));
  }
  std::uniform_int_distribution<int> pick(0, 2);
  for (int i = 0; i < 800; ++i) {
    Key k = RandomKey(rng);
    if (s.count(k)) continue;
    // State 2 marks a deletion, 3 replaces an entry the master has and 1 adds one it lacks. A
    // deletion may also name a key absent from the master, which must then simply not appear.
    uint8_t state = pick(rng) == 0 ? 2 : (m.count(k) ? 3 : 1);
    V3Record r = Rec(k, 900000 + i, kV3ModeShadow);
    r.state = state;
    shadow.Store(r);
    s[k] = {state, 900000u + i};
  }
  std::vector<std::pair<Key, uint32_t>> expected;
  std::set<Key> keys;
  for (auto& [k, v] : m) keys.insert(k);
  for (auto& [k, v] : s) keys.insert(k);
  // The model of the merge: a shadow entry decides for its key, giving its own value or, in state
  // 2, nothing. The master's value counts only where the shadow has no entry.
  for (const Key& k : keys) {
    auto it = s.find(k);
    if (it != s.end()) {
      if (it->second.first != 2) expected.push_back({k, it->second.second});
    } else {
      expected.push_back({k, m[k]});
    }
  }
  V3Cursor a(master, kV3ModeFile), b(shadow, kV3ModeShadow);
  V3MergedCursor merged(a, b);
  merged.Open(kV3AtFirst);
  std::vector<std::pair<Key, uint32_t>> got;
  V3Record r(kLayout);
  // Open may stop on a hidden entry. The loop starts from wherever the cursor stands, so a hidden
  // first entry has to be stepped over beforehand; without this it would be listed.
  if (merged.on_entry() && merged.Hidden()) merged.NextVisible();
  for (bool on = merged.on_entry(); on; on = merged.NextVisible()) {
    merged.Current(r);
    got.push_back({KeyOf(r), r.U32(36)});
  }
  EXPECT_EQ(got, expected);
  // Backwards the same.
  got.clear();
  merged.Open(kV3AtLast);
  if (merged.on_entry() && merged.Hidden()) merged.PrevVisible();
  for (bool on = merged.on_entry(); on; on = merged.PrevVisible()) {
    merged.Current(r);
    got.push_back({KeyOf(r), r.U32(36)});
  }
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // FindVisible: a deletion marker is found but not visible.
  for (auto& [k, sv] : s) {
    V3Record probe = Rec(k, 0, kV3ModeShadow);
    EXPECT_TRUE(shadow.Find(probe));
    EXPECT_EQ(shadow.FindVisible(probe), sv.first != 2);
  }
}

TEST_F(V3BTreeTest, ReplaceAndSkippingNext) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  V3Record r = Rec({"r", 1}, 1, kV3ModeShadow);
  tree.Replace(r);
  // Replace reports through state whether it found an entry: 1 for a key that was new, 3 for one
  // already stored.
  EXPECT_EQ(r.state, 1);
  r.SetU32(36, 2);
  tree.Replace(r);
  EXPECT_EQ(r.state, 3);
  V3Record hidden = Rec({"r", 2}, 0, kV3ModeShadow);
  hidden.state = 2;
  tree.Store(hidden);
  tree.Store(Rec({"r", 3}, 3, kV3ModeShadow));
  V3Cursor c(tree, kV3ModeShadow);
  c.Open(kV3AtFirst);
  // From the entry with number 1, the deletion marker at 2 is passed over and the cursor lands on
  // 3.
  ASSERT_TRUE(c.NextVisible());
  V3Record got(kLayout);
  c.Current(got);
  EXPECT_EQ(got.U32(32), 3u);
  // Plain Next() does show the marker. A count of three also proves that the second Replace
  // overwrote the first instead of adding an entry.
  EXPECT_EQ(WalkForward(tree, kV3ModeShadow).size(), 3u);
}

TEST_F(V3BTreeTest, DamagedPagesAreReported) {
  V3MemoryPageFile file;
  V3BTree tree(file, 5, kLayout);
  for (int i = 0; i < 3000; ++i) tree.Store(Rec({"d", i}, 0));
  uint32_t root = tree.root();
  V3PageRef ref;
  file.GetPage(kV3PageRead, root, ref);
  ASSERT_EQ(sys::Get16(ref.data + 6), kV3PageNode);
  // Offset 12 of the root node holds its first child. The probe key below is the second smallest
  // of all and leads there, so damage to either page lies on the path of Find.
  uint32_t leaf = sys::Get32(ref.data + 12);
  ref.Release();
  struct Case {
    const char* what;
    uint32_t page;
    size_t at;
    uint16_t value;
  } cases[] = {
      {"leaf entry offset beyond the page", leaf, 20, 5000},
      {"leaf count above its room", leaf, 8, 3000},
      {"leaf of another type", leaf, 6, kV3PageChain},
      {"node key offset inside the slots", root, 16, 13},
      {"node child count 0", root, 8, 0},
  };
  for (const Case& c : cases) {
    // Each case damages the page inside its own level, and dropping the level takes the damage
    // back, so the next case starts from the intact tree.
    file.OpenLevel();
    file.GetPage(kV3PageWrite, c.page, ref);
    sys::Put16(ref.data + c.at, c.value);
    ref.Release();
    V3Record probe = Rec({"d", 1}, 0);
    auto e = Caught([&] { tree.Find(probe); });
    EXPECT_EQ(e.message_id(), kMsgCorrupt) << c.what;
    file.CloseLevelDrop();
  }
  // An entry whose text runs past its leaf.
  file.OpenLevel();
  file.GetPage(kV3PageWrite, leaf, ref);
  // 4000 + 96 is 4096, so the tail of the page is overwritten to its very end and a text there
  // meets no zero byte before the page stops.
  std::memset(ref.data + 4000, 'q', 96);
  ref.Release();
  V3Cursor cur(tree, kV3ModeFile);
  V3Record r(kLayout);
  auto e = Caught([&] {
    cur.Open(kV3AtFirst);
    while (cur.on_entry()) {
      cur.Current(r);
      cur.Next();
    }
  });
  EXPECT_EQ(e.message_id(), kMsgCorrupt);
  file.CloseLevelDrop();
}

TEST_F(V3BTreeTest, LeafRingOfEqualKeysIsDamageNotAnEndlessWalk) {
  // Two leaves linked into a ring both ways, each holding the same key: every
  // link agrees with its neighbour and the keys never go down, so only the
  // number of leaves crossed can tell the walk goes round.
  V3MemoryPageFile file;
  V3PageRef a, b;
  file.NewPage(a);
  file.NewPage(b);
  std::vector<uint8_t> entry(64);
  entry.resize(Rec({"d", 1}, 0).Pack(entry.data()));
  // Writes a leaf by hand: type, a count of 1, free bytes less the entry and its two-byte offset,
  // both links, then the offset slot at 20 pointing to the entry at the page's end.
  auto leaf = [&](uint8_t* p, uint32_t prev, uint32_t next) {
    sys::Put16(p + 6, kV3PageLeaf);
    sys::Put16(p + 8, 1);
    sys::Put16(p + 10, static_cast<uint16_t>(4074 - entry.size() - 2));
    sys::Put32(p + 12, prev);
    sys::Put32(p + 16, next);
    sys::Put16(p + 20, static_cast<uint16_t>(4096 - entry.size()));
    std::memcpy(p + 4096 - entry.size(), entry.data(), entry.size());
  };
  leaf(a.data, b.page, b.page);
  leaf(b.data, a.page, a.page);
  file.SetRoot(5, a.page);
  a.Release();
  b.Release();
  V3BTree tree(file, 5, kLayout);
  for (bool forward : {true, false}) {
    V3Cursor c(tree, kV3ModeFile);
    size_t steps = 0;
    auto e = Caught([&] {
      // The step limit lets the test itself end should the ring go unnoticed; the check on steps
      // afterwards tells the two outcomes apart.
      c.Open(forward ? kV3AtFirst : kV3AtLast);
      while (steps < 100000 && (forward ? c.Next() : c.Prev())) ++steps;
    });
    EXPECT_EQ(e.message_id(), kMsgCorrupt) << forward;
    EXPECT_LT(steps, 100000u) << forward;
  }
}

}  // namespace
}  // namespace kelto::legacy

#include "server/store/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/store/memory_container.h"
#include "server/store/src/btree_page.h"

namespace kelto::store {

namespace {

namespace bp = btree_page;
using Bytes = std::span<const uint8_t>;

constexpr uint16_t kTree = 5;
constexpr size_t kFieldMax = 1020;

// An item of two byte strings: the key and a value.
struct Item {
  uint16_t state;
  uint8_t key[2 + kFieldMax];
  uint8_t value[2 + kFieldMax];
};
const FieldRow kDesc[] = {{kFieldKey | kFtBytes, offsetof(Item, key), sizeof Item::key},
                          {kFtBytes, offsetof(Item, value), sizeof Item::value},
                          {0, 0, 0}};

void SetBytes(uint8_t* field, const std::string& s) {
  uint16_t n = static_cast<uint16_t>(s.size());
  std::memcpy(field, &n, 2);
  std::memcpy(field + 2, s.data(), n);
}
std::string GetBytes(const uint8_t* field) {
  uint16_t n;
  std::memcpy(&n, field, 2);
  return std::string(reinterpret_cast<const char*>(field + 2), n);
}
Item MakeItem(const std::string& key, const std::string& value = "", uint16_t state = 0) {
  Item it{};
  it.state = state;
  SetBytes(it.key, key);
  SetBytes(it.value, value);
  return it;
}

std::string NumberKey(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "k%d", i);
  return k;
}

struct Value {
  uint16_t state;
  std::string value;
  bool operator==(const Value&) const = default;
};
using Model = std::map<std::string, Value>;

// ---- The page-invariant walk ----

struct Walker {
  MemoryContainer& c;
  bool exact_separators;  // no deletes yet: every node key is its child's minimum
  std::vector<uint32_t> leaves;
  size_t pages = 0;
  size_t entries = 0;
  int leaf_depth = -1;

  std::string KeyOf(Bytes e) {
    Item it{};
    EXPECT_TRUE(Key_Unpack(&it, kDesc, e));
    return GetBytes(it.key);
  }

  // Returns the smallest key below `page`.
  std::string Check(uint32_t page, const std::optional<std::string>& lo,
                    const std::optional<std::string>& hi, int depth) {
    const uint8_t* p = c.PeekPage(page);
    EXPECT_NE(p, nullptr) << page;
    if (!p) return {};
    ++pages;
    if (bp::IsLeaf(p)) {
      EXPECT_TRUE(bp::LeafHeaderSound(p)) << page;
      size_t n = bp::Count(p);
      EXPECT_GT(n, 0u) << "empty leaf " << page;
      if (leaf_depth < 0) leaf_depth = depth;
      EXPECT_EQ(depth, leaf_depth) << "leaves at different depths";
      uint32_t used = 0;
      std::string prev;
      for (size_t i = 0; i < n; ++i) {
        Bytes e = bp::LeafEntry(p, i);
        EXPECT_FALSE(e.empty()) << "offsets out of order in " << page;
        if (e.empty()) return {};
        used += static_cast<uint32_t>(e.size()) + 2;
        std::string k = KeyOf(e);
        if (i > 0) {
          EXPECT_LT(prev, k) << page;
        }
        if (lo) {
          EXPECT_GE(k, *lo);
        }
        if (hi) {
          EXPECT_LT(k, *hi);
        }
        prev = k;
      }
      EXPECT_EQ(bp::Free(p) + used, bp::kEmptyFree) << page;
      leaves.push_back(page);
      entries += n;
      return KeyOf(bp::LeafEntry(p, 0));
    }
    EXPECT_TRUE(bp::IsNode(p)) << page;
    EXPECT_TRUE(bp::NodeHeaderSound(p)) << page;
    size_t n = bp::Count(p);
    uint32_t used = 0;
    std::vector<std::string> keys(n);
    for (size_t s = 1; s < n; ++s) {
      Bytes k = bp::NodeKey(p, s);
      EXPECT_FALSE(k.empty());
      if (k.empty()) return {};
      EXPECT_EQ(Key_EntryState(k), kStateDeleted);
      used += static_cast<uint32_t>(k.size()) + 8;
      keys[s] = KeyOf(k);
      if (s > 1) {
        EXPECT_LT(keys[s - 1], keys[s]);
      }
    }
    EXPECT_EQ(bp::Free(p) + used, bp::kEmptyFree) << page;
    std::string min;
    for (size_t s = 0; s < n; ++s) {
      std::optional<std::string> clo = s ? std::optional<std::string>(keys[s]) : lo;
      std::optional<std::string> chi = s + 1 < n ? std::optional<std::string>(keys[s + 1]) : hi;
      std::string m = Check(bp::NodeChild(p, s), clo, chi, depth + 1);
      if (s == 0) min = m;
      if (s > 0 && exact_separators) {
        EXPECT_EQ(m, keys[s]) << "node key differs from its child's minimum";
      }
    }
    return min;
  }
};

// Checks every invariant of the tree and that it holds exactly the model.
void CheckTree(MemoryContainer& c, const Model& model, bool exact_separators) {
  uint32_t root = c.GetRoot(kTree);
  EXPECT_EQ(c.PagesHeld(), 0u) << "a page reference was not released";
  if (model.empty()) {
    EXPECT_EQ(root, 0u);
    EXPECT_EQ(c.PagesInUse(), 0u);
    return;
  }
  ASSERT_NE(root, 0u);
  Walker w{c, exact_separators, {}};
  w.Check(root, std::nullopt, std::nullopt, 0);
  const uint8_t* r = c.PeekPage(root);
  if (r && bp::IsNode(r)) {
    EXPECT_GE(bp::Count(r), 2u) << "a root node with one child";
  }
  EXPECT_EQ(w.pages, c.PagesInUse()) << "pages lost or leaked";
  EXPECT_EQ(w.entries, model.size());
  // The leaf chain links the leaves in key order both ways.
  for (size_t i = 0; i < w.leaves.size(); ++i) {
    const uint8_t* p = c.PeekPage(w.leaves[i]);
    EXPECT_EQ(bp::LeafPrev(p), i ? w.leaves[i - 1] : 0u);
    EXPECT_EQ(bp::LeafNext(p), i + 1 < w.leaves.size() ? w.leaves[i + 1] : 0u);
  }

  BTree tree(c, kTree);
  uint32_t count = 0;
  std::vector<uint8_t> map(c.PageLimit(), 0);
  tree.MarkPages(map, 0x10, 0x01, &count);
  EXPECT_EQ(count, model.size());
  EXPECT_EQ(tree.CountLeafPages(), w.leaves.size());
  for (uint32_t leaf : w.leaves) EXPECT_EQ(map[leaf], 0x11);

  // Both cursor directions, with and without hidden entries.
  for (bool all : {true, false}) {
    std::vector<std::pair<std::string, Value>> want;
    for (const auto& [k, v] : model)
      if (all || (v.state != kStateDeleted && v.state != kStateHiding)) want.push_back({k, v});
    Item it{};
    BTreeCursor fwd(c, kTree);
    fwd.Start(kDesc, &it, all, CursorStart::kFirst);
    size_t i = 0;
    for (; fwd.state() == CursorState::kOnEntry; fwd.Next(), ++i) {
      ASSERT_LT(i, want.size());
      ASSERT_NE(fwd.Current(), nullptr);
      ASSERT_EQ(GetBytes(it.key), want[i].first);
      ASSERT_EQ(it.state, want[i].second.state);
      if (it.state != kStateDeleted && it.state != kStateHiding) {
        ASSERT_EQ(GetBytes(it.value), want[i].second.value);
      }
    }
    EXPECT_EQ(i, want.size());
    EXPECT_EQ(fwd.state(), CursorState::kPastLast);
    BTreeCursor back(c, kTree);
    back.Start(kDesc, &it, all, CursorStart::kLast);
    i = want.size();
    for (; back.state() == CursorState::kOnEntry; back.Prev()) {
      ASSERT_GT(i, 0u);
      --i;
      back.Current();
      ASSERT_EQ(GetBytes(it.key), want[i].first);
    }
    EXPECT_EQ(i, 0u);
    EXPECT_EQ(back.state(), CursorState::kBeforeFirst);
  }
  EXPECT_EQ(c.PagesHeld(), 0u);
}

// ---- The model test ----

size_t ModelOps() {
  if (const char* env = std::getenv("KELTO_BTREE_MODEL_OPS")) return std::strtoull(env, nullptr, 10);
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  return 150000;
#else
  return 3000000;
#endif
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  // A small alphabet makes long shared prefixes, which the comparisons and
  // separators must get right.
  for (char& ch : s) ch = static_cast<char>("abcd\x00\xff"[rng() % 6]);
  return s;
}

size_t RandomKeyLength(std::mt19937_64& rng) {
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return 1 + rng() % 8;
    case 4:
    case 5:
    case 6:
      return 9 + rng() % 100;
    case 7:
    case 8:
      return 100 + rng() % 500;
    default:
      return 600 + rng() % (1015 - 600 + 1);
  }
}

TEST(BTreeModel, RandomStoresReplacesAndDeletesMatchAMap) {
  const size_t ops = ModelOps();
  std::mt19937_64 rng(20261226);
  MemoryContainer c;
  Model model;
  std::vector<std::string> keys;  // keys of the model, for picking
  size_t target = 2000;
  const size_t batch = 1000;
  for (size_t op = 1; op <= ops; ++op) {
    bool grow = model.size() < target;
    unsigned pick = rng() % 100;
    BTree tree(c, kTree);
    if (!keys.empty() && pick < (grow ? 20u : 55u)) {  // delete a present key
      size_t i = rng() % keys.size();
      Item it = MakeItem(keys[i]);
      ASSERT_TRUE(tree.Delete(kDesc, &it));
      model.erase(keys[i]);
      keys[i] = keys.back();
      keys.pop_back();
    } else if (pick < 60) {  // delete an absent key
      Item it = MakeItem(RandomBytes(rng, RandomKeyLength(rng)));
      bool present = model.count(GetBytes(it.key)) != 0;
      ASSERT_EQ(tree.Delete(kDesc, &it), present);
      if (present) {
        model.erase(GetBytes(it.key));
        keys.erase(std::find(keys.begin(), keys.end(), GetBytes(it.key)));
      }
    } else {  // store: replace a present key or add one
      std::string k = (!keys.empty() && pick < 75) ? keys[rng() % keys.size()]
                                                   : RandomBytes(rng, RandomKeyLength(rng));
      // Entry: state 1 + two 2-byte lengths + key + value <= 1024.
      size_t room = 1019 - k.size();
      size_t vlen = rng() % 4 == 0 ? rng() % (room + 1) : rng() % (room < 40 ? room + 1 : 40);
      uint16_t state = rng() % 8 == 0 ? static_cast<uint16_t>(1 + rng() % 3) : 0;
      Item it = MakeItem(k, RandomBytes(rng, vlen), state);
      auto found = model.find(k);
      uint16_t expect = found == model.end() ? kStateAbsent : found->second.state;
      ASSERT_EQ(tree.Store(kDesc, &it), expect);
      if (found == model.end()) keys.push_back(k);
      // A deleted entry keeps only what its key rows say.
      model[k] = {state, GetBytes(it.value)};
    }
    if (model.size() >= target && grow) target = 0;
    if (model.empty()) target = 500 + rng() % 4000;
    if (op % batch == 0 || op == ops) {
      CheckTree(c, model, false);
      // A sample of lookups, present and absent.
      BTree tree2(c, kTree);
      for (int s = 0; s < 20 && !keys.empty(); ++s) {
        Item it = MakeItem(keys[rng() % keys.size()]);
        const Value& v = model[GetBytes(it.key)];
        ASSERT_EQ(tree2.FindState(kDesc, &it), v.state);
      }
      Item absent = MakeItem(std::string(kFieldMax, 'z'));
      EXPECT_EQ(tree2.GetState(kDesc, &absent), kStateAbsent);
      if (HasFailure()) return;
    }
  }
}

// ---- Targeted behaviours ----

TEST(BTree, StoreReturnsThePreviousStateAndShrinksToNothing) {
  MemoryContainer c;
  Model model;
  {
    BTree tree(c, kTree);
    Item a = MakeItem("a", "1");
    EXPECT_EQ(tree.Store(kDesc, &a), kStateAbsent);
    uint32_t root = c.GetRoot(kTree);
    ASSERT_NE(root, 0u);
    EXPECT_TRUE(bp::IsLeaf(c.PeekPage(root)));  // a one-leaf tree
    Item a2 = MakeItem("a", "2", kStateSaved);
    EXPECT_EQ(tree.Store(kDesc, &a2), kStatePresent);
    Item a3 = MakeItem("a", "3", kStateHiding);
    EXPECT_EQ(tree.Store(kDesc, &a3), kStateSaved);
    EXPECT_EQ(bp::Count(c.PeekPage(root)), 1u);
    Item probe = MakeItem("a");
    EXPECT_TRUE(tree.Exists(kDesc, &probe));
    EXPECT_EQ(tree.GetState(kDesc, &probe), kStateHiding);
    EXPECT_TRUE(tree.Find(kDesc, &probe));  // every state is found
  }
  // Grow over many pages, then delete everything: root 0, nothing left.
  BTree tree(c, kTree);
  Item first = MakeItem("a");
  tree.Delete(kDesc, &first);
  for (int i = 0; i < 3000; ++i) {
    Item it = MakeItem(NumberKey(i * 7919 % 3000), std::string(30, 'v'));
    tree.Store(kDesc, &it);
  }
  for (int i = 0; i < 3000; ++i) {
    Item it = MakeItem(NumberKey(i));
    EXPECT_TRUE(tree.Delete(kDesc, &it));
    EXPECT_FALSE(tree.Delete(kDesc, &it));
  }
  CheckTree(c, model, false);
}

TEST(BTree, AscendingInsertsLeaveFullLeavesAndExactSeparators) {
  MemoryContainer c;
  Model model;
  BTree tree(c, kTree);
  for (int i = 0; i < 5000; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "%08d", i);
    Item it = MakeItem(k, "value");
    bool split = false;
    tree.Store(kDesc, &it, &split);
    model[k] = {0, "value"};
  }
  CheckTree(c, model, true);
  // Every leaf but the last is full: the next entry would not fit.
  Walker w{c, true, {}};
  w.Check(c.GetRoot(kTree), std::nullopt, std::nullopt, 0);
  const size_t entry = 1 + 1 + 8 + 1 + 5;
  for (size_t i = 0; i + 1 < w.leaves.size(); ++i) EXPECT_LT(bp::Free(c.PeekPage(w.leaves[i])), entry + 2);
}

TEST(BTree, BigEntriesSplitWhereTheStoredRuleMovesNothing) {
  // Leaves of entries near 1000 bytes: the stored split rule picks no entry
  // to move, yet the new entry belongs in the left page.
  struct Case {
    std::vector<size_t> sizes;  // values of the entries already in the leaf
    std::string insert;         // the key that goes in
    size_t size;
  } cases[] = {
      {{1000, 1000, 1000, 1000}, "a", 1000},
      {{1010, 1010, 1000, 950}, "b5", 1010},
      {{1012, 1012, 1012, 40}, "a", 1012},
      {{20, 1012, 1012, 1012}, "a", 1012},
  };
  for (const Case& cs : cases) {
    MemoryContainer c;
    Model model;
    BTree tree(c, kTree);
    const char* names[] = {"b", "c", "d", "e", "f"};
    for (size_t i = 0; i < cs.sizes.size(); ++i) {
      Item it = MakeItem(names[i], std::string(cs.sizes[i], 'x'));
      tree.Store(kDesc, &it);
      model[names[i]] = {0, std::string(cs.sizes[i], 'x')};
    }
    Item it = MakeItem(cs.insert, std::string(cs.size, 'y'));
    bool split = false;
    tree.Store(kDesc, &it, &split);
    model[cs.insert] = {0, std::string(cs.size, 'y')};
    EXPECT_TRUE(split);
    CheckTree(c, model, true);
  }
}

TEST(BTree, ReplacingWithALongerEntryThatNoLongerFitsSplits) {
  MemoryContainer c;
  Model model;
  BTree tree(c, kTree);
  for (const char* k : {"a", "b", "c", "d"}) {
    size_t n = *k == 'b' ? 500 : 1010;  // 514 bytes free: b cannot grow by 515
    Item it = MakeItem(k, std::string(n, 'x'));
    tree.Store(kDesc, &it);
    model[k] = {0, std::string(n, 'x')};
  }
  Item grown = MakeItem("b", std::string(1015, 'g'), kStateSaved);
  bool split = false;
  EXPECT_EQ(tree.Store(kDesc, &grown, &split), kStatePresent);
  EXPECT_TRUE(split);
  model["b"] = {kStateSaved, std::string(1015, 'g')};
  CheckTree(c, model, true);
}

TEST(BTree, KeysNearTheLargestEntryGrowThePathBeyondTenLevels) {
  // Nodes of keys near 1000 bytes hold about three children: depth 10 comes
  // at roughly 59,000 entries. The path must grow with the tree.
  MemoryContainer c;
  BTree tree(c, kTree);
  std::mt19937_64 rng(7);
  std::vector<std::string> keys;
  const std::string prefix(1010, 'p');
  for (int i = 0; i < 70000; ++i) {
    char tail[11];
    std::snprintf(tail, sizeof tail, "%010llu", static_cast<unsigned long long>(rng() % 10000000000ull));
    Item it = MakeItem(prefix + tail);
    tree.Store(kDesc, &it);
    keys.push_back(prefix + tail);
  }
  int depth = 0;
  for (uint32_t page = c.GetRoot(kTree); bp::IsNode(c.PeekPage(page)); ++depth)
    page = bp::NodeChild(c.PeekPage(page), 0);
  EXPECT_GT(depth, 10);
  for (size_t i = 0; i < keys.size(); i += 97) {
    Item it = MakeItem(keys[i]);
    EXPECT_TRUE(tree.Exists(kDesc, &it));
  }
  for (const std::string& k : keys) {
    Item it = MakeItem(k);
    tree.Delete(kDesc, &it);
  }
  EXPECT_EQ(c.GetRoot(kTree), 0u);
  EXPECT_EQ(c.PagesInUse(), 0u);
}

TEST(BTreeCursor, SeekStopsOnNeighboursAndSkipsHiddenEntries) {
  MemoryContainer c;
  BTree tree(c, kTree);
  Item probe{};
  {
    BTreeCursor cur(c, kTree);
    cur.Start(kDesc, &probe, false, CursorStart::kKey);
    Item k = MakeItem("m");
    EXPECT_FALSE(cur.Seek(&k, false));
    EXPECT_EQ(cur.state(), CursorState::kPastLast);
    EXPECT_FALSE(cur.Seek(&k, true));
    EXPECT_EQ(cur.state(), CursorState::kBeforeFirst);
  }
  for (int i = 0; i < 400; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "%04d", i * 2);  // even keys only
    Item it = MakeItem(k, std::string(20, 'v'), (i % 3 == 1) ? kStateDeleted : 0);
    tree.Store(kDesc, &it);
  }
  struct Case {
    const char* key;
    bool backwards;
    bool all;
    bool exact;
    const char* lands;  // key of the entry reached, "" for none
  } cases[] = {
      {"0101", false, false, false, "0102"},
      {"0101", true, false, false, "0100"},
      {"0102", false, false, true, "0102"},
      {"0002", false, false, true, "0004"},  // 0002 is hidden: skipped, still exact
      {"0002", false, true, true, "0002"},
      {"0002", true, false, true, "0000"},
      {"0799", false, false, false, ""},
      {"0", true, false, false, ""},
  };
  for (const Case& cs : cases) {
    BTreeCursor cur(c, kTree);
    Item it{};
    cur.Start(kDesc, &it, cs.all, CursorStart::kKey);
    Item k = MakeItem(cs.key);
    EXPECT_EQ(cur.Seek(&k, cs.backwards), cs.exact) << cs.key;
    if (*cs.lands) {
      ASSERT_NE(cur.Current(), nullptr) << cs.key;
      EXPECT_EQ(GetBytes(it.key), cs.lands) << cs.key;
      std::string landed = cs.lands;
      EXPECT_EQ(cur.CompareItem(&k), (landed > cs.key) - (landed < cs.key)) << cs.key;
    } else {
      EXPECT_EQ(cur.Current(), nullptr);
      EXPECT_EQ(cur.state(), cs.backwards ? CursorState::kBeforeFirst : CursorState::kPastLast);
    }
  }
  // Two cursors order by their entries; one past the end is above.
  BTreeCursor a(c, kTree), b(c, kTree);
  Item ia{}, ib{};
  a.Start(kDesc, &ia, false, CursorStart::kFirst);
  b.Start(kDesc, &ib, false, CursorStart::kLast);
  EXPECT_LT(a.Compare(b), 0);
  b.Next();
  EXPECT_EQ(b.state(), CursorState::kPastLast);
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_GT(b.Compare(a), 0);
  b.Next();  // stays past the end
  EXPECT_EQ(b.state(), CursorState::kPastLast);
  b.Prev();  // from past the end: the last entry
  EXPECT_EQ(b.state(), CursorState::kOnEntry);
}

TEST(BTree, DropFreesEveryPageAndMarkCounts) {
  MemoryContainer c;
  BTree tree(c, kTree);
  for (int i = 0; i < 2000; ++i) {
    Item it = MakeItem(std::to_string(i), std::string(100, 'v'), i % 2 ? kStateDeleted : 0);
    tree.Store(kDesc, &it);
  }
  std::vector<uint8_t> map(c.PageLimit(), 0);
  uint32_t entries = 0;
  tree.MarkPages(map, 4, 1, &entries);
  EXPECT_EQ(entries, 2000u);  // every state counts
  size_t nodes = 0, leaves = 0;
  for (uint8_t m : map) {
    nodes += m == 4;
    leaves += m == 5;
  }
  EXPECT_EQ(leaves, tree.CountLeafPages());
  EXPECT_EQ(nodes + leaves, c.PagesInUse());
  entries = 0;
  tree.MarkPages({}, 4, 1, &entries);  // no map: a count only
  EXPECT_EQ(entries, 2000u);
  std::vector<uint8_t> small(2, 0);
  EXPECT_THROW(tree.MarkPages(small, 4, 1, &entries), srv::ServerError);
  tree.Drop();
  EXPECT_EQ(c.GetRoot(kTree), 0u);
  EXPECT_EQ(c.PagesInUse(), 0u);
  EXPECT_EQ(c.PagesHeld(), 0u);
}

TEST(BTree, ADamagedPageRaisesAndReleasesWhatItHeld) {
  MemoryContainer c;
  BTree tree(c, kTree);
  for (int i = 0; i < 500; ++i) {
    Item it = MakeItem(std::to_string(i), std::string(40, 'v'));
    tree.Store(kDesc, &it);
  }
  uint32_t root = c.GetRoot(kTree);
  uint32_t leaf = bp::NodeChild(c.PeekPage(root), 1);
  sys::Put16(c.PeekPage(leaf) + 10, 7);  // free bytes no longer agree
  Item all{};
  BTreeCursor cur(c, kTree);
  try {
    cur.Start(kDesc, &all, true, CursorStart::kFirst);
    while (cur.Next()) {
    }
    FAIL() << "the damaged leaf was read";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), 4172u);
  }
  cur.Reset();
  EXPECT_EQ(c.PagesHeld(), 0u);
}

// Raises unless the call fails with the damaged-page error.
template <class F>
void ExpectDamaged(F f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrGeneral) << what;
    EXPECT_EQ(e.message_id(), 4172u) << what;
  }
}

// Leaves from the first by their next links (at most `cap`).
std::vector<uint32_t> LeafChain(MemoryContainer& c, uint32_t root, size_t cap = 1000) {
  uint32_t page = root;
  while (bp::IsNode(c.PeekPage(page))) page = bp::NodeChild(c.PeekPage(page), 0);
  std::vector<uint32_t> chain;
  for (; page != 0 && chain.size() < cap; page = bp::LeafNext(c.PeekPage(page))) chain.push_back(page);
  return chain;
}

// A leaf whose header words agree but whose offsets do not decrease: the
// edits that move entries trust the offsets, so the page is refused before
// anything is written to it.
TEST(BTree, OffsetsOutOfOrderAreRefusedBeforeALeafIsEdited) {
  struct Case {
    const char* what;
    bool store;       // else delete
    const char* key;  // a0 .. a9 are stored
  };
  const Case cases[] = {{"delete the first entry", false, "a0"},
                        {"store between the first two", true, "a05"},
                        {"replace the first entry", true, "a0"}};
  for (const Case& k : cases) {
    MemoryContainer c;
    BTree tree(c, kTree);
    for (int i = 0; i < 10; ++i) {
      Item it = MakeItem("a" + std::to_string(i), "value");
      tree.Store(kDesc, &it);
    }
    uint8_t* p = c.PeekPage(c.GetRoot(kTree));
    uint16_t moved = static_cast<uint16_t>(bp::LeafOffset(p, 8) + 1);  // above entry 8's
    sys::Put16(p + 20 + 2 * 9, moved);
    sys::Put16(p + 10, static_cast<uint16_t>(moved - 24 - 2 * 10));  // free bytes agree
    ASSERT_TRUE(bp::LeafHeaderSound(p));
    std::vector<uint8_t> before(p, p + kPageBytes);
    Item it = MakeItem(k.key, "longer value");
    ExpectDamaged([&] { k.store ? tree.Store(kDesc, &it) : tree.Delete(kDesc, &it); }, k.what);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), p)) << k.what;
    EXPECT_EQ(c.PagesHeld(), 0u);
  }
}

// The same for a node: its last key offset is moved above the key before it
// with the header words made to agree. Deleting the entries of the first
// leaf removes that leaf from the node, storing many keys splits leaves
// into it.
TEST(BTree, KeyOffsetsOutOfOrderAreRefusedBeforeANodeIsEdited) {
  for (bool store : {false, true}) {
    MemoryContainer c;
    BTree tree(c, kTree);
    for (int i = 0; i < 300; ++i) {
      Item it = MakeItem(NumberKey(1000 + 2 * i), std::string(40, 'v'));
      tree.Store(kDesc, &it);
    }
    uint8_t* p = c.PeekPage(c.GetRoot(kTree));
    ASSERT_TRUE(bp::IsNode(p));
    size_t n = bp::Count(p);
    ASSERT_GE(n, 4u);
    uint32_t moved = bp::NodeKeyOffset(p, n - 2) + 1;
    sys::Put32(p + 8 + 8 * (n - 1), moved);
    sys::Put32(p + 8 + 8 * n, moved);
    sys::Put16(p + 10, static_cast<uint16_t>(moved - 16 - 8 * n));
    ASSERT_TRUE(bp::NodeHeaderSound(p));
    std::vector<uint8_t> before(p, p + kPageBytes);
    ExpectDamaged(
        [&] {
          for (int i = 0; i < 300; ++i) {
            Item it = MakeItem(NumberKey(store ? 1001 + 2 * i : 1000 + 2 * i), std::string(40, 'w'));
            store ? tree.Store(kDesc, &it) : tree.Delete(kDesc, &it);
          }
        },
        store ? "store" : "delete");
    EXPECT_TRUE(std::equal(before.begin(), before.end(), p));
    EXPECT_EQ(c.PagesHeld(), 0u);
  }
}

// A leaf chain that does not hold together: a walk must end with the
// damaged-page error, not circle for ever.
TEST(BTreeCursor, ALeafChainThatDoesNotHoldTogetherRaises) {
  enum Damage { kNextSkipsBack, kRingClosedBothWays, kLinkedToItself };
  struct Case {
    const char* what;
    Damage damage;
    bool hidden;  // every entry in state 2: First itself walks the chain
  };
  const Case cases[] = {{"a next link back to an earlier leaf", kNextSkipsBack, false},
                        {"the last leaf linked to the first both ways", kRingClosedBothWays, false},
                        {"a leaf linked to itself both ways", kLinkedToItself, false},
                        {"a ring of hidden entries", kRingClosedBothWays, true}};
  for (const Case& k : cases) {
    MemoryContainer c;
    {
      BTree tree(c, kTree);
      int count = k.damage == kLinkedToItself ? 5 : 400;
      for (int i = 0; i < count; ++i) {
        Item it = MakeItem(NumberKey(1000 + i), std::string(40, 'v'), k.hidden ? kStateDeleted : 0);
        tree.Store(kDesc, &it);
      }
    }
    std::vector<uint32_t> chain = LeafChain(c, c.GetRoot(kTree));
    ASSERT_GE(chain.size(), k.damage == kLinkedToItself ? 1u : 4u);
    uint32_t first = chain.front(), last = chain.back();
    if (k.damage == kNextSkipsBack) sys::Put32(c.PeekPage(chain[2]) + 16, chain[1]);
    if (k.damage != kNextSkipsBack) {
      sys::Put32(c.PeekPage(last) + 16, first);
      sys::Put32(c.PeekPage(first) + 12, last);
    }
    for (bool forward : {true, false}) {
      Item all{};
      BTreeCursor cur(c, kTree);
      ExpectDamaged(
          [&] {
            cur.Start(kDesc, &all, false, forward ? CursorStart::kFirst : CursorStart::kLast);
            for (int steps = 0; steps < 100000; ++steps)
              if (!(forward ? cur.Next() : cur.Prev())) return;
            ADD_FAILURE() << "the walk did not end";
          },
          std::string(k.what) + (forward ? " (forwards)" : " (backwards)"));
      cur.Reset();
      EXPECT_EQ(c.PagesHeld(), 0u);
    }
  }
}

// ---- Hand-made damaged pages ----

std::vector<uint8_t> PackedEntry(const std::string& key, const std::string& value = "v") {
  Item it = MakeItem(key, value);
  std::vector<uint8_t> e(kMaxEntryBytes);
  e.resize(Key_Pack(kDesc, &it, e, kMaskAll));
  return e;
}

// A page of the container, handed out and released, for writing by hand.
uint32_t TakePage(MemoryContainer& c) {
  return c.NewPage().page();
}

// A leaf holding `keys` in the order given, whatever their order, with its
// header words agreeing.
void WriteLeaf(MemoryContainer& c, uint32_t page, const std::vector<std::string>& keys, uint32_t prev,
               uint32_t next) {
  uint8_t* p = c.PeekPage(page);
  std::memset(p, 0, kPageBytes);
  sys::Put16(p, kPageKindLeaf);
  uint32_t low = kPageBytes;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<uint8_t> e = PackedEntry(keys[i]);
    low -= static_cast<uint32_t>(e.size());
    std::memcpy(p + low, e.data(), e.size());
    sys::Put16(p + 20 + 2 * i, static_cast<uint16_t>(low));
  }
  sys::Put16(p + 8, static_cast<uint16_t>(keys.size()));
  sys::Put16(p + 10, static_cast<uint16_t>(low - 24 - 2 * keys.size()));
  sys::Put32(p + 12, prev);
  sys::Put32(p + 16, next);
}

// A node whose `count` children are all `child`, with one-byte keys.
void WriteNodeOfOneChild(MemoryContainer& c, uint32_t page, size_t count, uint32_t child) {
  uint8_t* p = c.PeekPage(page);
  std::memset(p, 0, kPageBytes);
  sys::Put16(p, kPageKindNode);
  sys::Put32(p + 12, child);
  for (size_t s = 1; s < count; ++s) {
    p[kPageBytes - s] = static_cast<uint8_t>(s);
    sys::Put32(p + 8 + 8 * s, static_cast<uint32_t>(kPageBytes - s));
    sys::Put32(p + 12 + 8 * s, child);
  }
  const uint32_t low = static_cast<uint32_t>(kPageBytes - (count - 1));
  sys::Put16(p + 8, static_cast<uint16_t>(count));
  sys::Put32(p + 8 + 8 * count, low);
  sys::Put16(p + 10, static_cast<uint16_t>(low - 16 - 8 * count));
  ASSERT_TRUE(bp::NodeHeaderSound(p));
}

// Leaves whose links form a ring and whose crossings compare in order, but
// whose entries are out of order inside a leaf: the walk meets that entry.
TEST(BTreeCursor, ARingWithEntriesOutOfOrderInsideALeafRaises) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> leaves;  // linked in a ring in this order
  };
  const Case cases[] = {{"one leaf linked to itself", {{"b", "a"}}},
                        {"two leaves in a ring", {{"d", "a"}, {"b", "c"}}}};
  for (const Case& k : cases) {
    MemoryContainer c;
    std::vector<uint32_t> pages;
    for (size_t i = 0; i < k.leaves.size(); ++i) pages.push_back(TakePage(c));
    for (size_t i = 0; i < pages.size(); ++i)
      WriteLeaf(c, pages[i], k.leaves[i], pages[(i + pages.size() - 1) % pages.size()],
                pages[(i + 1) % pages.size()]);
    c.SetRoot(kTree, pages[0]);
    for (bool forward : {true, false}) {
      Item all{};
      BTreeCursor cur(c, kTree);
      ExpectDamaged(
          [&] {
            cur.Start(kDesc, &all, true, forward ? CursorStart::kFirst : CursorStart::kLast);
            for (int steps = 0; steps < 1000; ++steps)
              if (!(forward ? cur.Next() : cur.Prev())) return;
            ADD_FAILURE() << "the walk did not end";
          },
          std::string(k.what) + (forward ? " (forwards)" : " (backwards)"));
      cur.Reset();
      EXPECT_EQ(c.PagesHeld(), 0u);
    }
  }
}

// A full leaf linked to itself: splitting it would make the two halves a
// ring, so the store is refused before the page is touched.
TEST(BTree, AStoreDoesNotSplitALeafLinkedToItself) {
  for (bool by_next : {true, false}) {
    MemoryContainer c;
    BTree tree(c, kTree);
    for (int i = 1; i <= 4; ++i) {
      Item it = MakeItem("k" + std::to_string(i), std::string(990, 'v'));
      tree.Store(kDesc, &it);
    }
    const uint32_t leaf = c.GetRoot(kTree);
    uint8_t* p = c.PeekPage(leaf);
    ASSERT_TRUE(bp::IsLeaf(p));
    sys::Put32(p + (by_next ? 16 : 12), leaf);
    const std::vector<uint8_t> before(p, p + kPageBytes);
    const size_t in_use = c.PagesInUse();
    Item it = MakeItem("k5", std::string(990, 'v'));
    ExpectDamaged([&] { tree.Store(kDesc, &it); }, by_next ? "next link" : "previous link");
    EXPECT_TRUE(std::equal(before.begin(), before.end(), p));
    EXPECT_EQ(c.PagesInUse(), in_use);
    EXPECT_EQ(c.PagesHeld(), 0u);
  }
}

// Nodes whose children all name the same page hold no cycle, yet a walk
// that follows every child visits the page below count^depth times.
TEST(BTree, TreeWalksRefuseAPageNamedByTwoParents) {
  enum Walk { kCount, kMarkWithMap, kMarkWithoutMap, kDrop };
  for (Walk walk : {kCount, kMarkWithMap, kMarkWithoutMap, kDrop}) {
    MemoryContainer c;
    const uint32_t root = TakePage(c), node = TakePage(c), leaf = TakePage(c);
    WriteNodeOfOneChild(c, root, 300, node);
    WriteNodeOfOneChild(c, node, 300, leaf);
    WriteLeaf(c, leaf, {"a"}, 0, 0);
    c.SetRoot(kTree, root);
    BTree tree(c, kTree);
    std::vector<uint8_t> map(c.PageLimit(), 0);
    uint32_t entries = 0;
    ExpectDamaged(
        [&] {
          switch (walk) {
            case kCount: tree.CountLeafPages(); break;
            case kMarkWithMap: tree.MarkPages(map, 4, 1, &entries); break;
            case kMarkWithoutMap: tree.MarkPages({}, 4, 1, &entries); break;
            case kDrop: tree.Drop(); break;
          }
        },
        "walk " + std::to_string(walk));
    // A drop that is refused has freed nothing.
    EXPECT_EQ(c.PagesInUse(), 3u);
    EXPECT_EQ(c.GetRoot(kTree), root);
    EXPECT_EQ(c.PagesHeld(), 0u);
  }
}

// The entry count of a leaf whose header words disagree is not added up.
TEST(BTree, MarkPagesRefusesALeafWhoseHeaderDisagrees) {
  MemoryContainer c;
  const uint32_t leaf = TakePage(c);
  WriteLeaf(c, leaf, {"a", "b"}, 0, 0);
  sys::Put16(c.PeekPage(leaf) + 8, 5000);  // a count no page can hold
  c.SetRoot(kTree, leaf);
  BTree tree(c, kTree);
  uint32_t entries = 0;
  ExpectDamaged([&] { tree.MarkPages({}, 4, 1, &entries); }, "mark");
  EXPECT_EQ(entries, 0u);
  ExpectDamaged([&] { tree.CountLeafPages(); }, "count");
}

// B-tree pages never carry frame flags: a leaf whose byte 1 has the
// built-in check flag (or the other frame flag) set is not a B-tree page. A
// descent that meets it reports it damaged; the tree walks pass it over.
TEST(BTree, ALeafWithAFrameFlagIsNotABTreePage) {
  for (uint8_t flag : {uint8_t{0x80}, uint8_t{0x40}}) {
    MemoryContainer c;
    const uint32_t leaf = TakePage(c);
    WriteLeaf(c, leaf, {"a", "b"}, 0, 0);
    c.SetRoot(kTree, leaf);
    BTree tree(c, kTree);
    Item probe = MakeItem("a");
    ASSERT_TRUE(tree.Find(kDesc, &probe));
    c.PeekPage(leaf)[kPageFlagsOffset] |= flag;
    EXPECT_EQ(PageKind(c.PeekPage(leaf)), kPageKindLeaf);  // the kind itself is unchanged
    ExpectDamaged([&] { tree.Find(kDesc, &probe); }, "find");
    EXPECT_EQ(tree.CountLeafPages(), 0u);
    EXPECT_EQ(c.PagesHeld(), 0u);
  }
}

// Random damage to the bytes of tree pages: every operation either answers
// or raises the damaged-page error (or the container's error for a page
// number it never handed out), never overruns a page or circles.
TEST(BTree, RandomlyDamagedPagesGiveAnswersOrTheDamagedPageError) {
  std::mt19937 rng(20);
  for (int round = 0; round < 60; ++round) {
    MemoryContainer c;
    {
      BTree tree(c, kTree);
      for (int i = 0; i < 600; ++i) {
        Item it = MakeItem(NumberKey(1000 + (i * 7) % 600), std::string(20 + i % 50, 'v'), i % 5 == 0 ? 2 : 0);
        tree.Store(kDesc, &it);
      }
    }
    // A few pages damaged: a byte anywhere, a byte of the header or offset
    // words (what the engine trusts), a leaf's lowest offset moved with the
    // free bytes made to agree (only the full offset test finds that), or a
    // leaf linked to another page.
    for (int d = 0; d < 1 + round % 4; ++d) {
      uint32_t page = 1 + rng() % (c.PageLimit() - 1);
      uint8_t* p = c.PeekPage(page);
      if (!p) continue;
      size_t n = bp::Count(p);
      bool leaf = bp::IsLeaf(p) && n > 0 && n < 1000;
      switch (rng() % 4) {
        case 0: p[rng() % kPageBytes] = static_cast<uint8_t>(rng()); break;
        case 1: p[8 + rng() % 200] = static_cast<uint8_t>(rng()); break;
        case 2:
          if (!leaf) break;
          sys::Put16(p + 20 + 2 * (n - 1), static_cast<uint16_t>(24 + 2 * n + rng() % (4072 - 2 * n)));
          sys::Put16(p + 10, static_cast<uint16_t>(bp::LeafLowest(p) - 24 - 2 * n));
          break;
        case 3:
          if (leaf) sys::Put32(p + (rng() % 2 ? 12 : 16), 1 + rng() % (c.PageLimit() - 1));
          break;
      }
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
    BTree tree(c, kTree);
    for (bool forward : {true, false}) {
      survive([&] {
        Item all{};
        BTreeCursor cur(c, kTree);
        cur.Start(kDesc, &all, round % 2 == 0, forward ? CursorStart::kFirst : CursorStart::kLast);
        for (int steps = 0; steps < 2000 && (forward ? cur.Next() : cur.Prev()); ++steps) cur.Current();
      });
    }
    for (int i = 0; i < 40; ++i) {
      Item it = MakeItem(NumberKey(1000 + static_cast<int>(rng() % 700)), std::string(rng() % 300, 'w'));
      survive([&] { rng() % 2 ? tree.Delete(kDesc, &it) : tree.Store(kDesc, &it); });
    }
  }
}

// ---- Stores in a run ----

// A run's stores go to the remembered leaf without descending; the tree
// must come out exactly as the descents build it, page by page, whatever
// the order of the keys, the trees interleaved, the deletes in between and
// the splits at every level.
TEST(BTreeStoreRun, StoresInARunLeaveEveryPageAsDescentsLeaveIt) {
  struct Op {
    uint16_t tree;
    bool remove;
    std::string key, value;
  };
  // Keys of the form "%08d" and a tail, so that order is the number's and
  // the length varies from a few bytes to several hundred (nodes of a few
  // children: splits climb to the root often).
  auto key_of = [](int i, size_t tail) {
    char k[16];
    std::snprintf(k, sizeof k, "%08d", i);
    return std::string(k) + std::string(tail, 't');
  };
  struct Case {
    const char* name;
    std::vector<Op> before;  // stored before the run (in both containers alike)
    std::vector<Op> ops;     // stored in the run, or one descent each
    bool mostly_direct;      // most stores are expected to skip the descent
  };
  std::mt19937_64 rng(20261228);
  auto tail = [&] { return rng() % 4 == 0 ? 200 + rng() % 300 : rng() % 60; };
  auto value = [&] { return std::string(rng() % 8 == 0 ? rng() % 300 : rng() % 30, 'v'); };
  std::vector<Case> cases;
  {  // ascending into an empty tree: a first save
    Case c{"ascending into an empty tree", {}, {}, true};
    for (int i = 0; i < 3000; ++i) c.ops.push_back({kTree, false, key_of(2 * i, 150 + rng() % 350), value()});
    cases.push_back(std::move(c));
  }
  {  // ascending between the keys the tree holds: a later save
    Case c{"ascending between existing keys", {}, {}, true};
    for (int i = 0; i < 1500; ++i) c.before.push_back({kTree, false, key_of(8 * i, tail()), value()});
    for (int i = 0; i < 12000; i += 1 + int(rng() % 3))
      if (i % 8 != 0) c.ops.push_back({kTree, false, key_of(i, tail()), value()});
    cases.push_back(std::move(c));
  }
  {  // existing entries replaced in order, longer and shorter, among new keys
    Case c{"replacements in order", {}, {}, true};
    std::vector<std::string> keys;
    for (int i = 0; i < 1500; ++i) {
      keys.push_back(key_of(3 * i, tail()));
      c.before.push_back({kTree, false, keys.back(), value()});
    }
    for (int i = 0; i < 1500; ++i) {
      c.ops.push_back({kTree, false, keys[size_t(i)], std::string(rng() % 3 == 0 ? 200 + rng() % 300 : rng() % 10, 'r')});
      if (i % 2) c.ops.push_back({kTree, false, key_of(3 * i + 1, tail()), value()});
    }
    cases.push_back(std::move(c));
  }
  {  // deletes among ascending stores, some emptying leaves
    Case c{"deletes in between", {}, {}, false};
    for (int i = 0; i < 2000; ++i) c.before.push_back({kTree, false, key_of(4 * i, tail()), value()});
    for (int i = 0; i < 2000; ++i) {
      c.ops.push_back({kTree, false, key_of(4 * i + 1, tail()), value()});
      if (i % 5 == 0)
        for (int d = 0; d < 12; ++d) c.ops.push_back({kTree, true, key_of(4 * (i + d), 0), ""});
    }
    cases.push_back(std::move(c));
  }
  {  // the remembered leaf emptied, and its page taken by the other tree
    Case c{"a remembered leaf freed and its page reused", {}, {}, false};
    for (int i = 0; i < 60; ++i) c.before.push_back({kTree, false, key_of(i, 100), "b"});
    c.ops.push_back({kTree, false, key_of(61, 100), "r"});
    for (int i = 20; i <= 61; ++i) c.ops.push_back({kTree, true, key_of(i, 0), ""});
    for (int i = 0; i < 100; ++i) c.ops.push_back({uint16_t(kTree + 1), false, key_of(i, 100), "o"});
    for (int i = 62; i < 70; ++i) c.ops.push_back({kTree, false, key_of(i, 100), "a"});
    cases.push_back(std::move(c));
  }
  {  // two trees of one container, interleaved
    Case c{"two trees interleaved", {}, {}, true};
    for (int i = 0; i < 2500; ++i) {
      c.ops.push_back({kTree, false, key_of(i, tail()), value()});
      c.ops.push_back({uint16_t(kTree + 1), false, key_of(i, rng() % 40), value()});
    }
    cases.push_back(std::move(c));
  }
  {  // ascending below a key above them all, as named settings file in
     // before a later name: each store goes just after the last one, not
     // past the leaf's end; deletes behind it and keys below it now and then
    Case c{"ascending before a greater key, deletes behind", {}, {}, true};
    for (int i = 0; i < 40; ++i) c.before.push_back({kTree, false, key_of(i, tail()), value()});
    c.before.push_back({kTree, false, key_of(99999999, 20), value()});
    for (int i = 0; i < 4000; ++i) {
      const std::string k = key_of(100 + 4 * i, tail());
      c.ops.push_back({kTree, false, k, value()});
      if (i % 7 == 3) c.ops.push_back({kTree, true, key_of(100 + 4 * (i - 2), 0), ""});
      if (i % 11 == 5) c.ops.push_back({kTree, false, key_of(100 + 4 * i - 1, tail()), value()});
      if (i % 13 == 6) c.ops.push_back({kTree, false, k, value()});  // replaced
    }
    cases.push_back(std::move(c));
  }
  {  // no order at all: most stores descend, and must still agree
    Case c{"random order", {}, {}, false};
    for (int i = 0; i < 3000; ++i) c.ops.push_back({kTree, false, key_of(int(rng() % 100000), tail()), value()});
    cases.push_back(std::move(c));
  }

  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    MemoryContainer plain, ran;
    // Deleted keys are given without their tail: delete the entry whose
    // number matches, if any, in both alike.
    auto apply = [](MemoryContainer& c, const Op& op) {
      BTree tree(c, op.tree);
      if (!op.remove) {
        Item it = MakeItem(op.key, op.value);
        tree.Store(kDesc, &it);
        return;
      }
      // The first entry not below the number.
      Item found = MakeItem(op.key);
      std::string k;
      {
        BTreeCursor cur(c, op.tree);
        cur.Start(kDesc, &found, true, CursorStart::kFirst);
        cur.Seek(&found, false);
        if (cur.state() != CursorState::kOnEntry) return;
        cur.Current();
        k = GetBytes(found.key);
      }
      if (k.compare(0, op.key.size(), op.key) != 0) return;
      Item gone = MakeItem(k);
      tree.Delete(kDesc, &gone);
    };
    for (const Op& op : cs.before) {
      apply(plain, op);
      apply(ran, op);
    }
    uint64_t direct = 0, descended = 0;
    {
      BTreeStoreRun run(ran);
      for (const Op& op : cs.ops) {
        apply(plain, op);
        apply(ran, op);
      }
      direct = run.direct();
      descended = run.descended();
      EXPECT_EQ(ran.store_run(), &run);
    }
    EXPECT_EQ(ran.store_run(), nullptr);
    if (cs.mostly_direct) {
      EXPECT_GT(direct, 4 * descended) << direct << " direct, " << descended << " descended";
    }
    EXPECT_GT(direct, 0u);
    // Every page alike, and the roots.
    ASSERT_EQ(plain.PageLimit(), ran.PageLimit());
    size_t differing = 0;
    for (uint32_t page = 1; page < plain.PageLimit(); ++page) {
      ASSERT_EQ(plain.IsFree(page), ran.IsFree(page)) << "page " << page;
      if (plain.IsFree(page)) continue;
      if (std::memcmp(plain.PeekPage(page), ran.PeekPage(page), kPageBytes) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0u);
    for (uint16_t t : {kTree, uint16_t(kTree + 1)}) EXPECT_EQ(plain.GetRoot(t), ran.GetRoot(t));
    EXPECT_EQ(ran.PagesHeld(), 0u);
  }
  // The first case reached a depth where nodes split too.
  MemoryContainer c;
  {
    BTreeStoreRun run(c);
    for (const Op& op : cases[0].ops) {
      BTree tree(c, op.tree);
      Item it = MakeItem(op.key, op.value);
      tree.Store(kDesc, &it);
    }
  }
  int depth = 0;
  for (uint32_t page = c.GetRoot(kTree); bp::IsNode(c.PeekPage(page)); page = bp::NodeChild(c.PeekPage(page), 0))
    ++depth;
  EXPECT_GE(depth, 3);
}

// A run opened inside another stores with its own memory; what its stores
// split, the outer run must not write into as it remembered it.
TEST(BTreeStoreRun, AnOuterRunForgetsWhatAnInnerRunChanged) {
  auto key_of = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "%08d", i);
    return std::string(k) + std::string(100, 't');
  };
  MemoryContainer plain, ran;
  auto store = [](MemoryContainer& c, int i, const std::string& key) {
    BTree tree(c, kTree);
    Item it = MakeItem(key, std::string(static_cast<size_t>(i % 7), 'v'));
    tree.Store(kDesc, &it);
  };
  {
    BTreeStoreRun outer(ran);
    // The outer run remembers the last leaf, open above.
    for (int i = 0; i < 200; i += 2) {
      store(plain, i, key_of(i));
      store(ran, i, key_of(i));
    }
    {
      BTreeStoreRun inner(ran);
      // Splits the leaf the outer run remembers, more than once.
      for (int i = 1; i < 400; i += 2) {
        store(plain, i, key_of(i));
        store(ran, i, key_of(i));
      }
      EXPECT_GT(inner.direct(), 0u);
    }
    EXPECT_EQ(ran.store_run(), &outer);
    // Past every key: the rightmost leaf is no longer the one remembered.
    for (int i = 400; i < 420; ++i) {
      store(plain, i, key_of(i));
      store(ran, i, key_of(i));
    }
  }
  for (uint32_t page = 1; page < plain.PageLimit(); ++page) {
    ASSERT_EQ(plain.IsFree(page), ran.IsFree(page)) << "page " << page;
    if (!plain.IsFree(page)) EXPECT_EQ(std::memcmp(plain.PeekPage(page), ran.PeekPage(page), kPageBytes), 0) << "page " << page;
  }
  // And every key in order where a lookup finds it.
  BTree tree(ran, kTree);
  for (int i = 0; i < 420; ++i) {
    if (i >= 200 && i < 400 && i % 2 == 0) continue;  // never stored
    Item it = MakeItem(key_of(i));
    EXPECT_TRUE(tree.Find(kDesc, &it)) << i;
  }
}

}  // namespace

}  // namespace kelto::store

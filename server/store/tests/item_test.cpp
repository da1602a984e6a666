// Items through chains of save levels: every kind stored, found, replaced,
// deleted and walked; the merged walk against a model; the item cache; and
// the copy of a level into the level below.
#include "server/store/item.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/store/item_kinds.h"
#include "server/store/lock_items.h"
#include "server/store/memory_container.h"
#include "server/store/stream.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

// Fills every field of a record that a row of the kind's descriptors names
// with a value made from `key` (the same value for a field in both indexes);
// `data` goes into the data fields, so that a replaced entry can be told
// from the first. Stream references stay 0.
void Fill(Item& item, uint32_t key, uint32_t data) {
  item.Clear();
  uint8_t* r = item.record();
  for (int i = 0; i < item.kind().index_count; ++i) {
    for (const FieldRow* row = item.index(i).desc; row->type != 0; ++row) {
      const uint32_t v = (row->type & (kFieldKey | kFieldLink)) ? key : data;
      uint8_t* f = r + row->place;
      switch (row->type & kFieldTypeMask) {
        case kFtU16: {
          const uint16_t x = static_cast<uint16_t>(v);
          std::memcpy(f, &x, 2);
          break;
        }
        case kFtU32:
        case kFtI32:
          std::memcpy(f, &v, 4);
          break;
        case kFtDouble: {
          const double d = v;
          std::memcpy(f, &d, 8);
          break;
        }
        case kFtRecordId: {
          const RecordId id{{v, 0, 0, 0}};
          std::memcpy(f, &id, sizeof id);
          break;
        }
        case kFtTumbler: {
          Tumbler t;
          t.count = 2;
          t.c[0] = v;
          t.c[1] = 1;
          std::memcpy(f, &t, sizeof t);
          break;
        }
        case kFtText:
          std::snprintf(reinterpret_cast<char*>(f), row->size, "k%08u", v);
          break;
        case kFtBytes: {
          const uint16_t n = 4;
          std::memcpy(f, &n, 2);
          const uint32_t be = __builtin_bswap32(v);  // byte order: numeric order
          std::memcpy(f + 2, &be, 4);
          break;
        }
        case kFtVariant: {
          const uint16_t tag = kFtU32;
          std::memcpy(f, &tag, 2);
          std::memcpy(f + kVariantValueOffset, &v, 4);
          break;
        }
        default:
          break;
      }
    }
  }
}

// A data value of the item read back (the first numeric data row of any
// index), or none when the kind has only keys.
std::optional<uint32_t> DataOf(const Item& item) {
  for (int i = 0; i < item.kind().index_count; ++i)
    for (const FieldRow* row = item.index(i).desc; row->type != 0; ++row) {
      if (row->type & (kFieldKey | kFieldLink)) continue;
      const uint8_t* f = item.record() + row->place;
      uint32_t v = 0;
      switch (row->type & kFieldTypeMask) {
        case kFtU16: {
          uint16_t x;
          std::memcpy(&x, f, 2);
          return x;
        }
        case kFtU32:
          std::memcpy(&v, f, 4);
          return v;
        case kFtRecordId:
          std::memcpy(&v, f, 4);
          return v;
        case kFtVariant:
          std::memcpy(&v, f + kVariantValueOffset, 4);
          return v;
        default:
          break;
      }
    }
  return std::nullopt;
}

// Three save levels: top over middle over bottom.
class ItemLevelsTest : public ::testing::Test {
 protected:
  ItemLevelsTest() {
    middle.set_parent(&bottom);
    top.set_parent(&middle);
  }
  MemoryContainer bottom, middle, top;
};

TEST_F(ItemLevelsTest, EveryKindIsStoredFoundReplacedDeletedAndWalkedThroughThreeLevels) {
  for (int kind = 0; kind < kItemKindCount; ++kind) {
    SCOPED_TRACE(kind);
    std::unique_ptr<Item> item = Item_CreateOfKind(kind, &bottom);
    ASSERT_TRUE(item);
    for (uint32_t key = 1; key <= 5; ++key) {
      Fill(*item, key, 100 + key);
      item->set_container(&bottom);
      Item_Save(*item, kIndexBoth);
    }
    // Deleted in the middle, replaced on top.
    Fill(*item, 4, 0);
    item->set_container(&middle);
    Item_Remove(*item, kIndexBoth);
    Fill(*item, 2, 902);
    item->set_container(&top);
    Item_Save(*item, kIndexBoth);

    for (int index = 0; index < item->kind().index_count; ++index) {
      SCOPED_TRACE(index);
      std::unique_ptr<Item> probe = Item_CreateOfKind(kind, &top);
      Fill(*probe, 2, 0);
      probe->set_container(&top);
      ASSERT_EQ(Item_LoadFull(*probe, index), 1);
      EXPECT_EQ(probe->level(), &top);
      if (DataOf(*probe)) {
        EXPECT_EQ(*DataOf(*probe), 902u);
      }
      Fill(*probe, 4, 0);
      probe->set_container(&top);
      EXPECT_EQ(Item_Load(*probe, index), 0);
      probe->set_container(&bottom);
      EXPECT_EQ(Item_Load(*probe, index), 1) << "the bottom keeps its own entry";

      std::vector<uint32_t> seen;
      std::unique_ptr<ItemRange> walk = Infobase_OpenItemRange(top, kind, index, item->kind().index_count == 2 ? 1 - index : 0, nullptr, 0);
      for (Item* it = walk->Current(); it; it = walk->Next() ? walk->Current() : nullptr)
        seen.push_back(DataOf(*it).value_or(0));
      ItemRange_FreeChain(walk);
      if (DataOf(*probe)) {
        EXPECT_EQ(seen, (std::vector<uint32_t>{101, 902, 103, 105}));
      } else {
        EXPECT_EQ(seen.size(), 4u);
      }
    }
  }
}

// A model of three levels: per level, the entries by key with their state
// and value; the lookup rule decides what a key shows.
struct Model {
  std::map<uint32_t, std::pair<uint16_t, uint32_t>> level[3];  // 0 innermost
  // The value shown for the key, or none.
  std::optional<uint32_t> Lookup(uint32_t key) const {
    for (int i = 0; i < 3; ++i) {
      auto e = level[i].find(key);
      if (e == level[i].end()) continue;
      const uint16_t s = e->second.first;
      if (s == kStateSaved) return e->second.second;
      if (s == kStateDeleted) return std::nullopt;
      ++i;  // state 3: the next level out is passed over
    }
    return std::nullopt;
  }
};

TEST_F(ItemLevelsTest, MergedWalkMatchesTheLookupRuleAfterRandomOperationsBothWays) {
  Container* levels[3] = {&top, &middle, &bottom};
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    MemoryContainer b, m, t;
    m.set_parent(&b);
    t.set_parent(&m);
    levels[0] = &t;
    levels[1] = &m;
    levels[2] = &b;
    std::mt19937 rng(seed);
    Model model;
    LongTermItem item;
    for (int op = 0; op < 400; ++op) {
      const int lv = static_cast<int>(rng() % 3);
      const uint32_t key = rng() % 60;
      item.Clear();
      item.rec().field = RecordId{{1, 0, 0, 0}};
      item.rec().value = static_cast<int32_t>(key);
      item.rec().count = static_cast<uint32_t>(op);
      item.set_container(levels[lv]);
      switch (rng() % 4) {
        case 0:
        case 1:
          Item_Save(item, 0);
          model.level[lv][key] = {kStateSaved, static_cast<uint32_t>(op)};
          break;
        case 2: {
          const bool state2 = rng() % 2;
          Item_MarkDeleted(item.record(), item.index(0), *levels[lv], true, state2);
          model.level[lv][key] = {state2 ? kStateDeleted : kStateHiding, 0};
          break;
        }
        default:
          Item_Delete(item.record(), item.index(0), *levels[lv], true);
          model.level[lv].erase(key);
      }
    }
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t key = 0; key < 60; ++key)
      if (auto v = model.Lookup(key)) expected.push_back({key, *v});

    std::vector<std::pair<uint32_t, uint32_t>> forward, backward;
    ItemRange walk(kKindLongTerm, t, 0, 0, false);
    for (bool on = walk.First(); on; on = walk.Next()) {
      auto& r = static_cast<LongTermItem*>(walk.Current())->rec();
      forward.push_back({static_cast<uint32_t>(r.value), r.count});
    }
    for (bool on = walk.Last(); on; on = walk.Prev()) {
      auto& r = static_cast<LongTermItem*>(walk.Current())->rec();
      backward.insert(backward.begin(), {static_cast<uint32_t>(r.value), r.count});
    }
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, expected);

    // Turning round in the middle, and seeking, agree with the same model.
    if (expected.size() >= 3) {
      ASSERT_TRUE(walk.First());
      ASSERT_TRUE(walk.Next());
      ASSERT_TRUE(walk.Next());
      ASSERT_TRUE(walk.Prev());
      EXPECT_EQ(static_cast<uint32_t>(static_cast<LongTermItem*>(walk.Current())->rec().value), expected[1].first);
    }
    for (uint32_t key = 0; key < 60; ++key) {
      item.Clear();
      item.rec().field = RecordId{{1, 0, 0, 0}};
      item.rec().value = static_cast<int32_t>(key);
      const bool exact = walk.Seek(item, false);
      EXPECT_EQ(exact, model.Lookup(key).has_value()) << key;
      item.set_container(&t);
      EXPECT_EQ(Item_Load(item, 0) == 1, model.Lookup(key).has_value()) << key;
    }
  }
}

TEST_F(ItemLevelsTest, ItemCacheEvictsTheLeastRecentlyUsedAndSharesOneEntryAcrossIndexes) {
  ItemCaches caches;
  ASSERT_EQ(caches.For(kKindResource)->size(), 5u);
  EXPECT_EQ(caches.For(kKindRecord), nullptr);
  ResourceItem r(&bottom);
  for (uint32_t k = 1; k <= 5; ++k) {
    Fill(r, k, k);
    Item_Put(r, kIndexBoth, nullptr, &caches);
  }
  // Both indexes of one item share its entry: five items fill five entries.
  for (uint32_t k = 1; k <= 5; ++k) {
    Fill(r, k, 0);
    EXPECT_TRUE(caches.For(kKindResource)->Has(r, 0)) << k;
    EXPECT_TRUE(caches.For(kKindResource)->Has(r, 1)) << k;
  }
  Fill(r, 1, 0);
  caches.For(kKindResource)->Get(r, 0);  // 1 is now the most recently used
  EXPECT_EQ(r.rec().value_a, 1u);
  Fill(r, 6, 6);
  Item_Put(r, kIndex0, nullptr, &caches);
  Fill(r, 2, 0);
  EXPECT_FALSE(caches.For(kKindResource)->Has(r, 0)) << "the oldest use goes";
  Fill(r, 1, 0);
  EXPECT_TRUE(caches.For(kKindResource)->Has(r, 0));

  // The stamps wrap (16384 uses): the entries stay valid, and those used
  // since are the newer ones.
  Fill(r, 1, 0);
  for (int i = 0; i < 20000; ++i) caches.For(kKindResource)->Has(r, 0);
  for (uint32_t k : {1u, 3u, 4u, 5u, 6u}) {
    Fill(r, k, 0);
    EXPECT_TRUE(caches.For(kKindResource)->Has(r, 0)) << k;
  }
  Fill(r, 1, 0);
  caches.For(kKindResource)->Has(r, 0);
  Fill(r, 7, 7);
  Item_Put(r, kIndex0, nullptr, &caches);
  Fill(r, 3, 0);
  EXPECT_FALSE(caches.For(kKindResource)->Has(r, 0)) << "the oldest use after the wrap goes";

  // A removed item leaves the cache; a rollback empties every cache.
  Fill(r, 4, 0);
  r.set_container(&bottom);
  Item_Remove(r, kIndexBoth, &caches);
  EXPECT_FALSE(caches.For(kKindResource)->Has(r, 0));
  caches.OnRollback();
  Fill(r, 1, 0);
  EXPECT_FALSE(caches.For(kKindResource)->Has(r, 0));
}

TEST_F(ItemLevelsTest, DeletionStatesHideAsTheLookupRuleSays) {
  RegistryItem s(&bottom);
  s.SetName("x");
  s.SetNumber(1);
  Item_Save(s, 0);
  s.set_container(&middle);
  s.SetNumber(2);
  Item_Save(s, 0);
  // State 3 on top hides only the middle's entry: the bottom's shows again.
  s.set_container(&top);
  Item_MarkDeleted(s.record(), s.index(0), top, true, false);
  RegistryItem probe(&top);
  probe.SetName("x");
  ASSERT_EQ(Item_Load(probe, 0), 1);
  EXPECT_EQ(probe.level(), &bottom);
  // State 2 in the middle ends the search there.
  s.set_container(&middle);
  Item_Remove(s, 0);
  probe.set_container(&middle);
  EXPECT_EQ(Item_Load(probe, 0), 0);
  EXPECT_FALSE(Item_IsPresent(probe, 0));
}

TEST_F(ItemLevelsTest, AnItemCopiedIntoALevelTakesItsStreamsAndDeletingItThereShowsTheOlderOne) {
  RecordItem r(&bottom);
  r.rec().id = RecordId{{1, 0, 0, 0}};
  r.rec().position.count = 1;
  r.rec().position.c[0] = 1;
  VrtlWriter w;
  w.Create(bottom, 0);
  w.Write(reinterpret_cast<const uint8_t*>("old"), 3);
  r.rec().text = w.Close();
  Item_Save(r, kIndexBoth);

  RecordItem edit(&top);
  edit.rec().id = r.rec().id;
  ASSERT_EQ(Item_LoadFull(edit, 0), 1);
  EXPECT_EQ(edit.level(), &bottom);
  Item_CopyTo(edit, top, kIndexBoth);
  EXPECT_EQ(edit.level(), &top);
  VrtlReader rd;
  rd.Open(top, edit.rec().text, 0);
  char got[8] = {};
  EXPECT_EQ(rd.Read(reinterpret_cast<uint8_t*>(got), sizeof got), 3u);
  EXPECT_STREQ(got, "old") << "the level holds a stream of its own";
  rd.Close();

  ASSERT_EQ(Item_FindHere(edit, 1), true);
  Item_DeleteHere(edit, kIndexBoth);
  EXPECT_FALSE(Item_FindHere(edit, 0));
  ASSERT_EQ(Item_LoadFull(edit, 0), 1);
  EXPECT_EQ(edit.level(), &bottom);
}

TEST(ItemPackingTest, StoredFormsOfRecordsAndSettings) {
  // A record in B-tree 2 carries its identifier and position; in B-tree 1
  // the position, identifier, level, text and the two numbers. A deletion
  // entry read back fills only the key and link fields.
  RecordItem r;
  r.rec().id = RecordId{{5, 0, 0, 0}};
  r.rec().position.count = 1;
  r.rec().position.c[0] = 9;
  r.rec().level = RecordId{{3, 0, 0, 0}};
  r.rec().text = VrtlRef{17, 2};
  r.rec().change_number = 4;
  r.rec().compression = 1;
  r.set_state(kStateSaved);
  uint8_t e[kMaxEntryBytes];
  const std::vector<uint8_t> by_id(e, e + Item_PackEntry(r, 0, e));
  EXPECT_EQ(by_id, (std::vector<uint8_t>{1, 0, 5, 1, 9}));
  const std::vector<uint8_t> by_position(e, e + Item_PackEntry(r, 1, e));
  EXPECT_EQ(by_position, (std::vector<uint8_t>{1, 1, 9, 0, 5, 0, 3, 17, 2, 1, 4}));
  r.set_state(kStateDeleted);
  const std::vector<uint8_t> deleted(e, e + Item_PackEntry(r, 1, e));
  RecordItem back;
  back.rec().change_number = 77;
  ASSERT_TRUE(Item_UnpackEntry(back, 1, deleted));
  EXPECT_EQ(back.rec().id.w[0], 5u);
  EXPECT_EQ(back.rec().text.page, 0u);
  EXPECT_EQ(back.rec().change_number, 77u);

  // A setting of type tag 4: the varint 4, then the varint of the number.
  RegistryItem s;
  s.SetName("n");
  s.SetNumber(300);
  s.set_state(kStateSaved);
  const std::vector<uint8_t> setting(e, e + Item_PackEntry(s, 0, e));
  EXPECT_EQ(setting, (std::vector<uint8_t>{1, 'n', 0, 4, 0x81, 0x2C}));
}

TEST(ItemKindTableTest, EveryKindHasItsOwnTreesAndLockKindsTheirRecordTypes) {
  std::set<uint16_t> trees;
  for (int kind = 0; kind < kItemKindCount; ++kind) {
    const ItemClassRecord& c = *ItemKind_Class(kind);
    EXPECT_EQ(c.kind, kind);
    for (int i = 0; i < c.index_count; ++i) EXPECT_TRUE(trees.insert(c.indexes[i].tree).second) << kind;
  }
  EXPECT_EQ(ItemKind_Class(kKindLockLevelName)->indexes[0].tree, 37);
  EXPECT_STREQ(ItemKind_PrintedName(kKindTextTerm), "Text Term");
  EXPECT_STREQ(ItemKind_PrintedName(kKindSortedValue), "Unknown Btree Type");
  EXPECT_EQ(ItemKind_Class(23), nullptr);
}

// ---- Copying a level ----

struct Progress {
  std::vector<std::string> codes;
  static int Callback(intptr_t client, uint32_t, const char* code) {
    reinterpret_cast<Progress*>(client)->codes.push_back(code);
    return 1;
  }
};

TEST_F(ItemLevelsTest, CopyAllMergesALevelIntoTheOneBelow) {
  // Bottom holds records 1-3 with their text; the middle level replaces 2's
  // text, deletes 3 and adds 4.
  auto text = [](Container& c, const std::string& s) {
    VrtlWriter w;
    w.Create(c, 0);
    w.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return w.Close();
  };
  auto record = [&](Container& c, uint32_t id, const std::string& body) {
    RecordItem r(&c);
    r.rec().id = RecordId{{id, 0, 0, 0}};
    r.rec().position.count = 1;
    r.rec().position.c[0] = id;
    r.rec().text = text(c, body);
    Item_Save(r, kIndexBoth);
  };
  record(bottom, 1, "one");
  record(bottom, 2, "two");
  record(bottom, 3, "three");
  record(middle, 2, "TWO");
  record(middle, 4, "four");
  {
    RecordItem r(&middle);
    r.rec().id = RecordId{{3, 0, 0, 0}};
    r.rec().position.count = 1;
    r.rec().position.c[0] = 3;
    Item_Remove(r, kIndexBoth);
  }
  // The page that holds the middle level's texts.
  uint32_t middle_texts = 0;
  {
    RecordItem r(&middle);
    r.rec().id = RecordId{{4, 0, 0, 0}};
    ASSERT_TRUE(Item_LoadFull(r, 0));
    middle_texts = r.rec().text.page;
  }
  middle.set_parent(nullptr);
  bottom.SetChangeCount(6);
  middle.AddPageWriteCount(5);
  bottom.AddPageWriteCount(2);
  Progress progress;
  Items_CopyAll(middle, nullptr, bottom, &Progress::Callback, reinterpret_cast<intptr_t>(&progress));
  EXPECT_EQ(bottom.GetPageWriteCount(), 7u) << "the page-write count moves with the items";
  EXPECT_EQ(middle.GetPageWriteCount(), 0u);
  EXPECT_EQ(progress.codes.front(), "CAI-0");
  EXPECT_EQ(progress.codes.back(), "CAI-100");
  EXPECT_EQ(middle.GetRoot(1), 0u) << "the source's trees are dropped";
  // Its streams go with them: nothing the copy read is still held, so the
  // last delete in the texts' page frees it.
  EXPECT_EQ(middle.PagesHeld(), 0u);
  EXPECT_TRUE(middle.IsFree(middle_texts));

  auto body = [&](uint32_t id) -> std::string {
    RecordItem r(&bottom);
    r.rec().id = RecordId{{id, 0, 0, 0}};
    if (!Item_LoadFull(r, 0)) return "<none>";
    VrtlReader rd;
    rd.Open(bottom, r.rec().text, 0);
    std::string s(64, '\0');
    s.resize(rd.Read(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    if (id == 4) {
      EXPECT_EQ(r.rec().change_number, 7u) << "the copy number";
    }
    return s;
  };
  EXPECT_EQ(body(1), "one");
  EXPECT_EQ(body(2), "TWO");
  EXPECT_EQ(body(3), "<none>");
  EXPECT_EQ(body(4), "four");

  // An empty source still reports its first and last texts.
  progress.codes.clear();
  Items_CopyAll(middle, nullptr, bottom, &Progress::Callback, reinterpret_cast<intptr_t>(&progress));
  EXPECT_EQ(progress.codes.front(), "CAI-0");
  EXPECT_EQ(progress.codes.back(), "CAI-100");
}

// A level whose keys fall below, between, on and above the target's: every
// key ends with the level's entry, each target entry the level replaced or
// deleted gives its text back, and the entries it did not touch keep theirs.
TEST_F(ItemLevelsTest, CopyAllReplacesExactlyTheEntriesTheTargetHas) {
  auto record = [&](Container& c, uint32_t id, bool remove) {
    RecordItem r(&c);
    r.rec().id = RecordId{{id, 0, 0, 0}};
    r.rec().position.count = 1;
    r.rec().position.c[0] = id;
    if (remove) {
      Item_Remove(r, kIndexBoth);
      return VrtlRef{};
    }
    const std::string body = (&c == &bottom ? "b" : "m") + std::to_string(id);
    VrtlWriter w;
    w.Create(c, 0);
    w.Write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    r.rec().text = w.Close();
    Item_Save(r, kIndexBoth);
    return r.rec().text;
  };
  std::map<uint32_t, VrtlRef> old;
  for (uint32_t id : {10u, 20u, 30u, 40u, 50u}) old[id] = record(bottom, id, false);
  for (uint32_t id : {5u, 15u, 20u, 35u, 50u, 55u, 60u}) record(middle, id, false);
  record(middle, 40, true);
  middle.set_parent(nullptr);
  Items_CopyAll(middle, nullptr, bottom, nullptr, 0);

  auto body = [&](uint32_t id) -> std::string {
    RecordItem r(&bottom);
    r.rec().id = RecordId{{id, 0, 0, 0}};
    if (!Item_LoadFull(r, 0)) return "-";
    VrtlReader rd;
    rd.Open(bottom, r.rec().text, 0);
    std::string s(16, '\0');
    s.resize(rd.Read(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    return s;
  };
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {5, "m5"},   {10, "b10"}, {15, "m15"}, {20, "m20"}, {30, "b30"},
      {35, "m35"}, {40, "-"},   {50, "m50"}, {55, "m55"}, {60, "m60"}};
  for (const auto& [id, text] : want) EXPECT_EQ(body(id), text) << id;
  // A text given back reads as damage or as the text stored in its place.
  auto stored = [&](uint32_t id) -> std::string {
    try {
      VrtlReader rd;
      rd.Open(bottom, old[id], 0);
      std::string s(16, '\0');
      s.resize(rd.Read(reinterpret_cast<uint8_t*>(s.data()), s.size()));
      return s;
    } catch (const srv::ServerError&) {
      return "-";
    }
  };
  for (uint32_t id : {20u, 40u, 50u}) EXPECT_NE(stored(id), "b" + std::to_string(id)) << "still stored";
  for (uint32_t id : {10u, 30u}) EXPECT_EQ(stored(id), "b" + std::to_string(id));
}

// A record set for the merges: the records of the level being saved. Term
// sets in these tests are streams of u32 record numbers.
class NumberSet final : public ItemMergeSet {
 public:
  explicit NumberSet(std::set<uint32_t> records) : records_(std::move(records)) {}
  uint64_t Count() override { return records_.size(); }
  ItemSetStreams Combine(Container& target, const ItemSetStreams& base, Container& source,
                         const ItemSetStreams& insert, bool) override {
    std::set<uint32_t> out;
    for (uint32_t r : Read(target, base.set))
      if (!records_.count(r)) out.insert(r);
    for (uint32_t r : Read(source, insert.set)) out.insert(r);
    ItemSetStreams result;
    result.set = Write(target, out);
    result.count = static_cast<uint32_t>(out.size());
    return result;
  }
  VrtlRef CombineContainerStreams(Container&, VrtlRef, Container&, VrtlRef) override { return {}; }

  static VrtlRef Write(Container& c, const std::set<uint32_t>& numbers) {
    if (numbers.empty()) return {};
    VrtlWriter w;
    w.Create(c, 2);
    for (uint32_t n : numbers) w.Write(reinterpret_cast<const uint8_t*>(&n), 4);
    return w.Close();
  }
  static std::set<uint32_t> Read(Container& c, VrtlRef ref) {
    std::set<uint32_t> out;
    if (ref.page == 0) return out;
    VrtlReader r;
    r.Open(c, ref, 2);
    uint32_t n;
    while (r.Read(reinterpret_cast<uint8_t*>(&n), 4) == 4) out.insert(n);
    return out;
  }

 private:
  std::set<uint32_t> records_;
};

TEST(ItemMergeTest, TermSetsCombineAndAnEmptiedTermLeavesAFileButNotASaveLevel) {
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory);
    MemoryContainer below(in_memory), level;
    level.set_parent(&below);
    auto term = [](Container& c, const char* word, const std::set<uint32_t>& records) {
      TextTermItem t(&c);
      t.rec().field = RecordId{{1, 0, 0, 0}};
      std::snprintf(t.rec().word, sizeof t.rec().word, "%s", word);
      t.rec().set = NumberSet::Write(c, records);
      t.rec().count = static_cast<uint32_t>(records.size());
      Item_Save(t, 0);
    };
    term(below, "cats", {1, 2, 3});
    term(below, "dogs", {3});
    // The level holds records 2 and 3: record 3 lost "cats" and "dogs", 2
    // gained "emus"; "owls" is a term of no record.
    term(level, "cats", {2});
    term(level, "dogs", {});
    term(level, "emus", {2});
    term(level, "owls", {});
    level.set_parent(nullptr);
    NumberSet records({2, 3});
    Items_CopyAll(level, &records, below, nullptr, 0);

    auto records_of = [&](const char* word) -> std::optional<std::set<uint32_t>> {
      TextTermItem t(&below);
      t.rec().field = RecordId{{1, 0, 0, 0}};
      std::snprintf(t.rec().word, sizeof t.rec().word, "%s", word);
      if (!Item_Load(t, 0)) return std::nullopt;
      EXPECT_EQ(t.rec().count, NumberSet::Read(below, t.rec().set).size());
      return NumberSet::Read(below, t.rec().set);
    };
    EXPECT_EQ(records_of("cats"), (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(records_of("emus"), (std::set<uint32_t>{2}));
    if (in_memory) {
      EXPECT_EQ(records_of("dogs"), std::set<uint32_t>{}) << "a save level keeps the emptied term";
      EXPECT_EQ(records_of("owls"), std::set<uint32_t>{});
    } else {
      EXPECT_EQ(records_of("dogs"), std::nullopt);
      EXPECT_EQ(records_of("owls"), std::nullopt);
    }
  }
}

class ItemFileTest : public StoreFileTest {};

TEST_F(ItemFileTest, CopyAllCopiesEveryItemFromOneInfobaseIntoAnother) {
  Start();
  {
    TestInfobase a(Path("a.nfo"), true);
    TestInfobase b(Path("b.nfo"), true);
    for (int kind = 0; kind <= kKindRegistry; ++kind) {
      std::unique_ptr<Item> item = Item_CreateOfKind(kind, &a.container);
      for (uint32_t key = 1; key <= 30; ++key) {
        Fill(*item, key, key * 3);
        item->set_container(&a.container);
        if (kind == kKindRecord) {
          // Records carry their text: the copy takes it into the other file.
          VrtlWriter w;
          w.Create(a.container, 0);
          const std::string body = "text of " + std::to_string(key);
          w.Write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
          static_cast<RecordItem&>(*item).rec().text = w.Close();
        }
        Item_Save(*item, kIndexBoth);
      }
    }
    a.Save();
    Items_CopyAll(a.container, nullptr, b.container, nullptr, 0);
    b.Save();
  }
  TestInfobase b(Path("b.nfo"), false, 1);
  for (int kind = 0; kind <= kKindRegistry; ++kind) {
    SCOPED_TRACE(kind);
    std::unique_ptr<Item> item = Item_CreateOfKind(kind, &b.container);
    // The settings come with the commit line that a's commits wrote.
    const uint32_t expected = kind == kKindRegistry ? 31u : 30u;
    for (int index = 0; index < item->kind().index_count; ++index)
      EXPECT_EQ(Item_CountOfKind(kind, index, b.container), expected);
    Fill(*item, 17, 0);
    item->set_container(&b.container);
    ASSERT_EQ(Item_LoadFull(*item, 0), 1);
    if (kind != kKindRecord && kind != kKindResource && DataOf(*item)) {
      EXPECT_EQ(*DataOf(*item), 51u);
    }
    if (kind == kKindRecord) {
      VrtlReader rd;
      rd.Open(b.container, static_cast<RecordItem&>(*item).rec().text, 0);
      std::string s(64, '\0');
      s.resize(rd.Read(reinterpret_cast<uint8_t*>(s.data()), s.size()));
      EXPECT_EQ(s, "text of 17");
    }
  }
}

}  // namespace
}  // namespace kelto::store

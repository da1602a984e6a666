// Named items over the real US and UK English language modules: names under
// sort keys with their case bytes, unique names, the level lookups, the
// reconcile actions and the data of container items.
#include "server/store/named_items.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/store/language_module.h"
#include "server/store/memory_container.h"
#include "testing/caught.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace kelto::store {
namespace {

using Bytes = std::vector<uint8_t>;

// The process state with the US English message module (the suffixes come
// from it) and both language modules; three save levels, top innermost.
class NamedItemsTest : public ::testing::Test {
 protected:
  // The registry directory is pointed into the temporary directory before the server state is
  // built, and the messages and language modules come after that state. TearDown releases them in
  // the reverse direction: modules, then messages, then state.
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", temp_.Path("registry"));
    state_.emplace();
    messages_.emplace();
    us_ = LanguageModule_Open("IbxEnu4.so");
    uk_ = LanguageModule_Open("IbxEng4.so");
    ASSERT_NE(us_, nullptr);
    ASSERT_NE(uk_, nullptr);
    // Lookups that start at top fall through to middle and then to bottom. The three are declared
    // parent first, so C++ destroys each container before the parent it points to.
    middle.set_parent(&bottom);
    top.set_parent(&middle);
  }
  void TearDown() override {
    us_.reset();
    uk_.reset();
    messages_.reset();
    state_.reset();
  }

  // Fills the first of the four identifier words and zeroes the rest, which is why the errors
  // below print Id(9) as 9:0:0:0.
  static RecordId Id(uint32_t n) { return RecordId{{n, 0, 0, 0}}; }

  // A field of class 2 stored in `c` under the name.
  void AddField(LanguageModule& lm, Container& c, uint32_t id, const char* name) {
    FieldItem f;
    FieldItem_Set(lm, f, &c, Id(id), 2, name, 7, 8);
    // Stores the field under both indexes: index 0 finds it by identifier, index 1 by class and
    // name. The tests below load through either one.
    Item_Save(f, kIndexBoth);
  }

  testing::TempDir temp_{"kelto-named"};
  testing::ScopedEnv env_;
  std::optional<testing::ServerStateScope> state_;
  std::optional<testing::ThreadMessages> messages_;
  std::shared_ptr<LanguageModule> us_, uk_;
  MemoryContainer bottom, middle, top;
};

// Each byte covers seven characters, the first of them in bit 0, and its high bit says that
// another byte follows. In "abcdefgH" the first group has no capital but must announce the second,
// giving 0x80, and H is the first character of that second group, giving 0x01.
TEST_F(NamedItemsTest, CaseBytesMarkEachGroupOfSevenAndDropTrailingGroupsWithoutCapitals) {
  const struct {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"", {0x00}},
      {"abc", {0x00}},
      {"Abc", {0x01}},
      {"abcdefgH", {0x80, 0x01}},                 // the capital is the eighth character
      {"ABCDEFGH", {0xFF, 0x01}},
      {"Abcdefghijklmn", {0x01}},                 // the second group has none: dropped
      {"abcdefghijklmnOp", {0x80, 0x80, 0x01}},   // an empty group before a capital stays
      {"a1-B c", {0x08}},                         // only letters have capitals
      {std::string(140, 'A'), Bytes(18, 0xFF)},   // 19 bytes at most (133 characters)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t bits[kCaseBitsBytes];
    Bytes want = c.bytes;
    // The nineteenth byte has seven capitals but no successor, so its high bit stays clear: 0x7F
    // where the eighteen before it are 0xFF. The seven characters past 133 leave no trace.
    if (c.name.size() == 140) want.push_back(0x7F);
    const size_t n = Name_CaseBits(*us_, c.name, bits);
    EXPECT_EQ(Bytes(bits, bits + n), want);
    // The unused tail has to be zero because case bytes are also compared over their full length,
    // as the next test does with memcmp.
    for (size_t i = n; i < kCaseBitsBytes; ++i) EXPECT_EQ(bits[i], 0);
  }
}

TEST_F(NamedItemsTest, NamesDifferingInCapitalsShareTheSortKeyAndEachDisplaysItsOwnInBothModules) {
  for (LanguageModule* lm : {us_.get(), uk_.get()}) {
    SCOPED_TRACE(lm->name());
    // Each module gets its own container, so sort keys made by one module are not mixed in an
    // index with keys made by the other.
    MemoryContainer c;
    FieldItem a, b;
    FieldItem_Set(*lm, a, &c, Id(1), 2, "McDonald Notes", 0, 0);
    FieldItem_Set(*lm, b, &c, Id(2), 2, "mcdonald NOTES", 0, 0);
    // The key is blind to capitals, so the difference between the two names survives only in the
    // case bytes, while given_name keeps the text as it was passed in.
    EXPECT_STREQ(a.rec().name, b.rec().name);
    EXPECT_NE(std::memcmp(a.rec().case_bits, b.rec().case_bits, kCaseBitsBytes), 0);
    EXPECT_STREQ(a.rec().given_name, "McDonald Notes");
    // Only a is saved. b has the same class and key and stays in memory, so the probe can find
    // nothing but identifier 1.
    Item_Save(a, kIndexBoth);

    // Found by name in any capitals; the stored capitals come back.
    FieldItem probe;
    // Identifier 0 is a placeholder, as index 1 does not search by it. The successful load
    // replaces it, and the probe's own capitals, with the stored ones.
    FieldItem_Set(*lm, probe, &c, Id(0), 2, "MCDONALD notes", 0, 0);
    ASSERT_EQ(Item_Load(probe, 1), 1);
    EXPECT_EQ(probe.rec().id.w[0], 1u);
    EXPECT_EQ(NamedItem_GetDisplayName(*lm, probe), "McDonald Notes");
    EXPECT_EQ(NamedItem_GetDisplayName(*lm, b), "mcdonald NOTES");

    // The name index sorts as the language does, not by capitals.
    AddField(*lm, c, 3, "apple");
    AddField(*lm, c, 4, "Banana");
    AddField(*lm, c, 5, "cherry");
    std::vector<std::string> order;
    ItemRange walk(kKindField, c, 1, 1, false);
    for (bool on = walk.First(); on; on = walk.Next()) order.push_back(NamedItem_GetDisplayName(*lm, *walk.Current()));
    // Plain byte order would put the capitals first: Banana, McDonald Notes, apple, cherry. The
    // language's sort keys place apple before Banana.
    EXPECT_EQ(order, (std::vector<std::string>{"apple", "Banana", "cherry", "McDonald Notes"}));
  }
}

TEST_F(NamedItemsTest, AReadyKeyIsCutTo255BytesAndTerminated) {
  const std::string key(300, 'k');
  FieldItem f;
  // SetKey takes a finished sort key and needs no language module. Of the 300 bytes, 255 are kept,
  // and strnlen bounds the scan in case the terminator is absent.
  FieldItem_SetKey(f, &top, Id(1), 2, key.c_str(), key.size(), 0, 0);
  EXPECT_EQ(strnlen(f.rec().name, kSortKeyBytes), 255u);
  TextTermItem t;
  // The length argument decides how much is taken, not the terminator of the text: 10 of the 300
  // characters arrive.
  TextTermItem_SetKey(t, key.c_str(), 10);
  EXPECT_STREQ(t.rec().word, "kkkkkkkkkk");
}

// The names a shadow copy of "Notes" gets while ever more of them are
// taken, some in outer levels: the suffix, then the closing parenthesis
// numbered, then the character before it.
TEST_F(NamedItemsTest, MarkingAShadowNumbersTheSuffixedNameThroughTheLevels) {
  // The numbering keeps the length of the suffixed name. The closing parenthesis turns into 1 and
  // counts up to 9; when that is taken too, it becomes 0 and the carry turns the w before it into
  // 1, so "Notes (Shadow9" is followed by "Notes (Shado10".
  const struct {
    std::vector<std::string> taken;
    std::string result;
  } cases[] = {
      {{}, "Notes (Shadow)"},
      {{"Notes (Shadow)"}, "Notes (Shadow1"},
      {{"notes (shadow)", "NOTES (SHADOW1", "Notes (Shadow2"}, "Notes (Shadow3"},
      {{"Notes (Shadow)", "Notes (Shadow1", "Notes (Shadow2", "Notes (Shadow3", "Notes (Shadow4",
        "Notes (Shadow5", "Notes (Shadow6", "Notes (Shadow7", "Notes (Shadow8", "Notes (Shadow9"},
       "Notes (Shado10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    MemoryContainer outer, inner;
    inner.set_parent(&outer);
    uint32_t id = 10;
    for (const std::string& name : c.taken) {
      // Even identifiers go to the inner container and odd ones to the outer, so from the second
      // name on the search has to look through both levels. Rivals match whatever their capitals.
      AddField(*us_, (id % 2) ? outer : inner, id, name.c_str());
      ++id;
    }
    FieldItem f;
    FieldItem_Set(*us_, f, &inner, Id(1), 2, "Notes", 0, 0);
    // The result is 0 when a free name was found and 1 when the numbers ran out. The new name is
    // set in the record of f, which has not been saved here.
    EXPECT_EQ(f.MakeUnique(*us_, srv::ServerMsg_Text(kMsgShadowSuffix)), 0);
    EXPECT_EQ(NamedItem_GetDisplayName(*us_, f), c.result);
  }
  // A name of another class is no rival.
  MemoryContainer c;
  FieldItem other;
  // This rival has exactly the name that f is about to get, but class 3 instead of 2. The name
  // index keeps classes apart, so f needs no number.
  FieldItem_Set(*us_, other, &c, Id(2), 3, "Notes (Deleted in Master)", 0, 0);
  Item_Save(other, kIndexBoth);
  FieldItem f;
  FieldItem_Set(*us_, f, &c, Id(1), 2, "Notes", 0, 0);
  EXPECT_EQ(NamedItem_MarkDeletedInMaster(*us_, f), 0);
  EXPECT_EQ(NamedItem_GetDisplayName(*us_, f), "Notes (Deleted in Master)");
}

TEST_F(NamedItemsTest, NumberingRunsOffTheStartOfANameWhenEveryNumberIsTaken) {
  MemoryContainer c;
  // A name of 128 characters takes no suffix; it is numbered in place.
  const std::string long_name(127, 'x');
  AddField(*us_, c, 2, (long_name + "x").c_str());
  AddField(*us_, c, 3, (long_name + "1").c_str());
  FieldItem f;
  FieldItem_Set(*us_, f, &c, Id(1), 2, (long_name + "x").c_str(), 0, 0);
  // The last x turns into 1, which is taken, and then into 2, which is free. The length stays at
  // 128.
  EXPECT_EQ(f.MakeUnique(*us_, " (Shadow)"), 0);
  EXPECT_EQ(NamedItem_GetDisplayName(*us_, f), long_name + "2");

  // A suffix too long to fit: "8" becomes "9", which is taken, and the
  // carry runs off the start of the name.
  MemoryContainer d;
  // All ten one-digit names are taken, with identifiers 58 to 67 since the character code is added
  // to 10.
  for (char ch = '0'; ch <= '9'; ++ch) AddField(*us_, d, 10 + static_cast<uint32_t>(ch), std::string(1, ch).c_str());
  FieldItem g;
  FieldItem_Set(*us_, g, &d, Id(1), 2, "8", 0, 0);
  EXPECT_EQ(g.MakeUnique(*us_, std::string(128, 's')), 1);
}

TEST_F(NamedItemsTest, LevelsAreFoundByIdentifierOrByNameAsSortKeysAndKeptUnique) {
  const uint32_t k1[] = {1}, k2[] = {2}, k3[] = {3};
  LevelItem a, b;
  LevelItem_Add(a, &bottom, Id(1), k1, "Chapter");
  LevelItem_Add(b, &middle, Id(2), k2, "Section");

  LevelItem probe;
  LevelItem_Set(probe, &top, Id(0), k3, "SECTION");
  // A level's record keeps its name as plain text, unlike a field's, so the lookup needs the
  // language module to compare sort keys. "SECTION" therefore finds the level in middle and brings
  // back its stored spelling.
  ASSERT_EQ(LevelItem_Find(*us_, probe, kLevelByName), 1);
  EXPECT_EQ(probe.rec().id.w[0], 2u);
  EXPECT_STREQ(probe.rec().name, "Section");
  LevelItem_Set(probe, &top, Id(1), k3, "");
  ASSERT_EQ(LevelItem_Find(*us_, probe, kLevelById), 1);
  EXPECT_STREQ(probe.rec().name, "Chapter");
  LevelItem_Set(probe, &top, Id(9), k3, "Nothing");
  EXPECT_EQ(LevelItem_Find(*us_, probe, kLevelById), 0);
  EXPECT_EQ(LevelItem_Find(*us_, probe, kLevelByName), 0);

  // Slot 6 of levels: the same lookups from another item's entry.
  LevelItem by_name;
  // LoadFromEntry has no module parameter, so the item must be given its language before a lookup
  // by name.
  by_name.set_language(us_.get());
  LevelItem_Set(probe, &top, Id(0), k3, "chapter");
  ASSERT_EQ(by_name.LoadFromEntry(top, probe, kLevelByName), 1);
  EXPECT_EQ(by_name.rec().id.w[0], 1u);

  // A level is no duplicate of itself; a deleted level is none of anyone.
  LevelItem c;
  // c carries the identifier of Section and the name of Chapter. It collides by identifier because
  // 2 is in use, and by name because "chapter" belongs to level 1. Level a finds only itself by
  // name, which does not count.
  LevelItem_Set(c, &top, Id(2), k3, "chapter");
  EXPECT_EQ(LevelItem_IsDuplicate(*us_, c, kLevelById), 1);
  EXPECT_EQ(LevelItem_IsDuplicate(*us_, c, kLevelByName), 1);
  EXPECT_EQ(LevelItem_IsDuplicate(*us_, a, kLevelByName), 0);
  LevelItem gone;
  LevelItem_Set(gone, &top, Id(1), k1, "Chapter");
  // The removal is made in top although the level was added in bottom. That is enough for searches
  // starting at top, where the name is free from now on.
  Item_Remove(gone, 0);
  EXPECT_EQ(LevelItem_IsDuplicate(*us_, c, kLevelByName), 0);

  // The suffix is added even though the plain name has just become free: MakeUnique starts from
  // the suffixed name and numbers that one if it is taken.
  EXPECT_EQ(LevelItem_MakeUnique(*us_, c, " (Shadow)"), 0);
  EXPECT_STREQ(c.rec().name, "chapter (Shadow)");
  LevelItem_Add(c, &top, Id(3), k3, "Section (Shadow)");
  LevelItem d;
  LevelItem_Set(d, &top, Id(4), std::span<const uint32_t>(), "section");
  EXPECT_EQ(LevelItem_MakeUnique(*us_, d, " (Shadow)"), 0);
  EXPECT_STREQ(d.rec().name, "section (Shadow1");
}

// The shadow's field (id 1, "Notes" stored in the shadow's level over the
// master's copy below) reconciled with the master's version "Remarks".
TEST_F(NamedItemsTest, ReconcileActionsRenameHideOrTakeTheMastersName) {
  struct Case {
    // Bits that select the action: 4 takes the master's name, 8 adds the shadow suffix, and 2
    // treats the field as deleted in the master. Together with 2, bit 0x20 deletes the field and
    // 0x40 hides it, where 2 alone renames it. 0 and 16 leave it as it was.
    uint32_t flags;
    const char* name;       // shown by id afterwards, null: hidden
    bool old_name_visible;  // "Notes" still found by name
    // Compared only in the rows without a name, where a failed load alone could not tell a deleted
    // entry from a hiding one.
    uint16_t state;
  } cases[] = {
      {0, "Notes", true, kStateSaved},
      {16, "Notes", true, kStateSaved},
      {4, "Remarks", false, kStateSaved},
      {8, "Notes (Shadow)", false, kStateSaved},
      {2, "Notes (Deleted in Master)", false, kStateSaved},
      {2 | 0x20, nullptr, false, kStateDeleted},
      {2 | 0x40, nullptr, false, kStateHiding},
      {0x40, "Remarks", true, kStateSaved},  // the master copied in beside it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    MemoryContainer master, below, shadow;
    // The master is not part of this chain, so its "Remarks" can show up in the shadow only if
    // Reconcile brings it there.
    shadow.set_parent(&below);
    AddField(*us_, below, 1, "Notes");
    AddField(*us_, master, 1, "Remarks");
    FieldItem mine, theirs;
    mine.set_container(&shadow);
    mine.rec().id = Id(1);
    ASSERT_EQ(Item_LoadFull(mine, 0), 1);
    // The load finds the field in the container below. Setting the container again makes Reconcile
    // work on the shadow, whichever container the load left in the item.
    mine.set_container(&shadow);
    theirs.set_container(&master);
    theirs.rec().id = Id(1);
    ASSERT_EQ(Item_LoadFull(theirs, 0), 1);
    ItemReconcileContext context{us_.get()};
    mine.Reconcile(context, c.flags, theirs);
    // Fields do not touch the headings flag; the level test that follows shows the item kind that
    // does.
    EXPECT_FALSE(context.headings_stale);

    FieldItem by_id(&shadow);
    by_id.rec().id = Id(1);
    if (c.name) {
      ASSERT_EQ(Item_Load(by_id, 0), 1);
      EXPECT_EQ(NamedItem_GetDisplayName(*us_, by_id), c.name);
    } else {
      EXPECT_EQ(Item_Load(by_id, 0), 0);
      EXPECT_EQ(Item_GetState(by_id.record(), by_id.index(0), shadow), c.state);
    }
    FieldItem by_name;
    FieldItem_Set(*us_, by_name, &shadow, Id(0), 2, "notes", 0, 0);
    // Looks through the name index, apart from the identifier lookup above. With 0x40 alone the
    // two disagree: identifier 1 gives "Remarks" while "notes" is still found.
    EXPECT_EQ(Item_IsPresent(by_name, 1), c.old_name_visible);
  }
}

TEST_F(NamedItemsTest, ALevelsReconcileMarksTheHeadingsAndRenamesIt) {
  const uint32_t k[] = {1};
  LevelItem mine, theirs;
  LevelItem_Add(mine, &top, Id(1), k, "Chapter");
  LevelItem_Set(theirs, &bottom, Id(1), k, "Part");
  ItemReconcileContext context{us_.get()};
  // Flags of 0 ask for no action, yet a level marks the headings stale all the same. This is
  // checked first because the context is reused and the flag is not reset in between.
  EXPECT_EQ(mine.Reconcile(context, 0, theirs), 0);
  EXPECT_TRUE(context.headings_stale);
  mine.Reconcile(context, 8, theirs);
  LevelItem probe;
  LevelItem_Set(probe, &top, Id(1), k, "");
  ASSERT_EQ(LevelItem_Find(*us_, probe, kLevelById), 1);
  EXPECT_STREQ(probe.rec().name, "Chapter (Shadow)");
  // theirs was only set, not saved, so the name "Part" comes straight from the record passed in.
  // The probe then confirms that the change reached the stored level.
  mine.Reconcile(context, 4, theirs);
  ASSERT_EQ(LevelItem_Find(*us_, probe, kLevelById), 1);
  EXPECT_STREQ(probe.rec().name, "Part");
  mine.Reconcile(context, 2 | 0x40, theirs);
  EXPECT_EQ(LevelItem_Find(*us_, probe, kLevelById), 0);
}

TEST_F(NamedItemsTest, ContainerDataIsReadAndReplacedAndAMissingItemNamesItsIdentifier) {
  const RecordId id{{1, 2, 3, 4}};
  const std::string old_data = "outer data", new_data = "inner data, longer";
  ContainerItem_Add(middle, id, reinterpret_cast<const uint8_t*>(old_data.data()), old_data.size(), 7);
  char buffer[64] = "";
  auto read = [&](Container& c) {
    const size_t n = ContainerItem_ReadData(c, id, std::span(reinterpret_cast<uint8_t*>(buffer), sizeof buffer));
    return std::string(buffer, n);
  };
  EXPECT_EQ(read(top), old_data);
  // Written in the inner level: the outer level's stream stays its own.
  ContainerItem_WriteData(top, id, reinterpret_cast<const uint8_t*>(new_data.data()), new_data.size(), 7);
  EXPECT_EQ(read(top), new_data);
  EXPECT_EQ(read(middle), old_data);
  // Five bytes replace eighteen. Reading back exactly "outer" shows that the old tail is gone and
  // that the stored length follows the write.
  ContainerItem_WriteData(top, id, reinterpret_cast<const uint8_t*>(old_data.data()), 5, 7);
  EXPECT_EQ(read(top), "outer");
  // Empty data is not the same as no item: the read gives nothing, but it neither throws nor falls
  // through to the "outer data" still held in middle.
  ContainerItem_WriteData(top, id, nullptr, 0, 7);
  EXPECT_EQ(read(top), "");
  EXPECT_EQ(ContainerItem_ReadData(top, id, std::span(reinterpret_cast<uint8_t*>(buffer), 3)), 0u);

  const RecordId missing{{5, 6, 7, 8}};
  // Writing replaces the data of an item that exists and does not create one, so an unknown
  // identifier fails in the same way for reading and writing.
  for (int write = 0; write < 2; ++write) {
    srv::ServerError e = testing::Caught([&] {
      if (write)
        ContainerItem_WriteData(top, missing, nullptr, 0, 7);
      else
        ContainerItem_ReadData(top, missing, std::span(reinterpret_cast<uint8_t*>(buffer), sizeof buffer));
    });
    EXPECT_EQ(e.error_class(), srv::kErrNotFound);
    EXPECT_EQ(e.message_id(), 4121u);
    EXPECT_NE(e.view().find("The Container with id 5:6:7:8 could not be found."), std::string_view::npos) << e.view();
  }
}

TEST_F(NamedItemsTest, DefinitionsAreLookedUpThroughTheLevelsAndMissingOnesAreNamedInTheError) {
  FieldItem f;
  FieldItem_Set(*us_, f, &bottom, Id(4), kNamedBookmark, "Chapter One", 3, 0x40);
  // FieldItem_Set has no argument for this third value, so it is put into the record before the
  // save. ReadAttributes returns it through its last pointer.
  f.rec().value_c = 9;
  Item_Save(f, kIndexBoth);
  const uint32_t k[] = {1};
  LevelItem l;
  LevelItem_Add(l, &middle, Id(7), k, "Book");

  RecordId id{};
  EXPECT_EQ(NamedItem_FindByName(*us_, top, "CHAPTER ONE", kNamedBookmark, &id), 1);
  EXPECT_EQ(id.w[0], 4u);
  // The class is part of the search: the same name exists as a bookmark, but asking for a group
  // finds nothing.
  EXPECT_EQ(NamedItem_FindByName(*us_, top, "Chapter One", kNamedGroup, &id), 0);
  std::string name;
  uint16_t item_class = 0;
  EXPECT_EQ(NamedItem_GetName(*us_, top, Id(4), &name, &item_class), 1);
  EXPECT_EQ(name, "Chapter One");
  EXPECT_EQ(item_class, kNamedBookmark);
  // A missing field is reported here by the return value 0. ReadAttributes and the two Level
  // functions throw instead, as the table below checks.
  EXPECT_EQ(NamedItem_GetName(*us_, top, Id(5), &name, &item_class), 0);
  uint16_t type = 0, flags = 0, third = 0;
  NamedItem_ReadAttributes(top, Id(4), &type, &flags, &third);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(flags, 0x40);
  EXPECT_EQ(third, 9);
  EXPECT_EQ(Level_FindByName(*us_, top, "book").w[0], 7u);
  EXPECT_EQ(Level_GetName(*us_, top, Id(7)), "Book");

  const struct {
    std::function<void()> call;
    // The number depends on how the item was sought: 4120 for a lookup by name, 4121 for one by
    // identifier. The error class is the same for both.
    uint32_t message;
    const char* text;
  } missing[] = {
      {[&] { NamedItem_ReadAttributes(top, Id(9), &type, &flags, nullptr); }, 4121,
       "The Field with id 9:0:0:0 could not be found."},
      {[&] { Level_FindByName(*us_, top, "Nowhere"); }, 4120, "The Level named 'Nowhere' could not be found."},
      {[&] { Level_GetName(*us_, top, Id(8)); }, 4121, "The Level with id 8:0:0:0 could not be found."},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.text);
    const srv::ServerError e = testing::Caught(m.call);
    EXPECT_EQ(e.error_class(), srv::kErrNotFound);
    EXPECT_EQ(e.message_id(), m.message);
    EXPECT_NE(e.view().find(m.text), std::string_view::npos) << e.view();
  }
}

}  // namespace
}  // namespace kelto::store

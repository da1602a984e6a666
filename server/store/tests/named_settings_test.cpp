// Named settings: the two storage forms, reads through the chain, and
// settings committed to a file and read back after it is opened again.
#include "server/store/named_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "server/store/child_container.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/memory_container.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

class NamedSettingsTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
  }
};

TEST_F(NamedSettingsTest, ValuesOfEverySizeComeBackWholeInTheirStorageForm) {
  MemoryContainer mc;
  // A value below 512 bytes is inline: a read answers its stored length even
  // into a smaller buffer. From 512 bytes on it is a stream: a read answers
  // the bytes it could take.
  struct Case {
    size_t size;
    bool inline_form;
  } cases[] = {{0, true}, {1, true}, {511, true}, {512, false}, {652, false}, {9000, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const std::vector<uint8_t> value = Pattern(k.size, static_cast<uint8_t>(k.size));
    Container_WriteItem(mc, "v", value);
    std::vector<uint8_t> back(k.size + 10, 0xEE);
    ASSERT_EQ(Container_ReadItem(mc, "v", back, false), k.size);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), back.begin()));
    EXPECT_EQ(back[k.size], 0xEE);  // nothing past the value
    uint8_t small[10];
    EXPECT_EQ(Container_ReadItem(mc, "v", small, false), k.inline_form ? k.size : std::min<size_t>(k.size, 10));
  }
}

TEST_F(NamedSettingsTest, NumbersAndBytesAreToldApart) {
  MemoryContainer mc;
  Container_WriteNumber(mc, "n", 0xDEADBEEF);
  Container_WriteText(mc, "t", "text");
  uint32_t v = 0;
  EXPECT_TRUE(Container_ReadNumber(mc, "n", &v, false));
  EXPECT_EQ(v, 0xDEADBEEFu);
  EXPECT_FALSE(Container_ReadNumber(mc, "t", &v, false));
  uint8_t buf[8];
  EXPECT_EQ(Container_ReadItem(mc, "n", buf, false), 0u);
  EXPECT_EQ(Container_ReadText(mc, "t", false), "text");
  EXPECT_FALSE(Container_ReadNumber(mc, "missing", &v, true));
  EXPECT_EQ(Container_ReadText(mc, "missing", true), "");
  // Names are cut at 127 characters: a longer one is the same setting.
  const std::string long_name(200, 'x');
  Container_WriteNumber(mc, long_name, 7);
  EXPECT_TRUE(Container_ReadNumber(mc, long_name.substr(0, 127), &v, false));
  EXPECT_EQ(v, 7u);
}

TEST_F(NamedSettingsTest, ReadsGoDownTheChainAsFarAsEachFormAllows) {
  MemoryContainer bottom;
  ChildContainer middle;
  ChildContainer top;
  middle.set_parent(&bottom);
  top.set_parent(&middle);
  middle.Begin();
  top.Begin();
  Container_WriteNumber(bottom, "n", 1);
  Container_WriteText(bottom, "t", "bottom");
  uint32_t v = 0;
  // A number is looked for down the whole chain, bytes one container further.
  EXPECT_TRUE(Container_ReadNumber(top, "n", &v, true));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(Container_ReadText(top, "t", true), "");
  EXPECT_EQ(Container_ReadText(middle, "t", true), "bottom");
  // Removed in the middle: gone there, with the search or without it.
  Container_WriteText(middle, "t", "middle");
  EXPECT_EQ(Container_ReadText(top, "t", true), "middle");
  Container_RemoveNamed(middle, "t");
  EXPECT_EQ(Container_ReadText(middle, "t", false), "");
  EXPECT_EQ(Container_ReadText(middle, "t", true), "");
  // A removal is undone with its level.
  top.Rollback();
  middle.Begin();
  Container_RemoveNamed(middle, "n");
  EXPECT_FALSE(Container_ReadNumber(middle, "n", &v, false));
  middle.Rollback();
  EXPECT_EQ(Container_ReadText(middle, "t", false), "");
}

// A deletion in a container hides what the containers below hold for the
// name, for every reader: bytes, numbers and the count of a version. A
// marker that hides only the next container's entry lets the one after it
// be read; a container with no entry lets the next one answer.
TEST_F(NamedSettingsTest, ADeletionHidesTheSettingInEveryContainerBelow) {
  struct Case {
    const char* what;
    int top;  // the top container's entry: 0 none, 2 deleted, 3 hiding the middle's
    const char* text;  // what the top reads with the search
    uint32_t number;   // 0: none is read
    uint32_t counted;  // what counting up from the top gives
  } cases[] = {{"no entry at the top", 0, "middle", 20, 21},
               {"deleted at the top", 2, "", 0, 1},
               {"hiding the middle's entry", 3, "bottom", 10, 11}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryContainer bottom;
    ChildContainer middle;
    ChildContainer top;
    middle.set_parent(&bottom);
    top.set_parent(&middle);
    middle.Begin();
    top.Begin();
    Container_WriteText(bottom, "t", "bottom");
    Container_WriteNumber(bottom, "n", 10);
    Container_WriteText(middle, "t", "middle");
    Container_WriteNumber(middle, "n", 20);
    if (k.top != 0) {
      for (const char* name : {"t", "n"}) {
        RegistryItem r(&top);
        r.SetName(name);
        Item_MarkDeleted(r.record(), r.index(0), top, true, k.top == 2);
      }
    }
    EXPECT_EQ(Container_ReadText(top, "t", true), k.text);
    EXPECT_EQ(Container_ReadText(top, "t", false), "");
    uint32_t v = 0;
    EXPECT_EQ(Container_ReadNumber(top, "n", &v, true), k.number != 0);
    if (k.number != 0) { EXPECT_EQ(v, k.number); }
    EXPECT_EQ(Container_CountUp(top, "n"), k.counted);
    ASSERT_TRUE(Container_ReadNumber(top, "n", &v, true));
    EXPECT_EQ(v, k.counted);
  }
}

TEST_F(NamedSettingsTest, ReplacedAndRemovedStreamValuesGiveTheirPagesBack) {
  MemoryContainer mc;
  Container_WriteNumber(mc, "anchor", 1);  // the tree's own pages
  const size_t base = mc.PagesInUse();
  auto replace = [&](int rounds) {
    for (int round = 0; round < rounds; ++round)
      Container_WriteItem(mc, "big", Pattern(20000, static_cast<uint8_t>(round)));
    return mc.PagesInUse();
  };
  const size_t one_value = replace(1);
  const size_t settled = replace(5);
  EXPECT_LE(settled, one_value + 1);
  EXPECT_EQ(replace(20), settled);  // replacing does not grow the container
  Container_WriteText(mc, "big", "small now");
  Container_RemoveNamed(mc, "big");
  EXPECT_LE(mc.PagesInUse(), base + 1);
}

TEST_F(NamedSettingsTest, SettingsCommittedToTheFileAreThereAfterItIsOpenedAgain) {
  const std::string path = Path("settings.nfo");
  ShadowMaster master;
  for (int i = 0; i < 8; ++i) master.unique_id[i] = static_cast<uint8_t>(0xA0 + i);
  master.change_count = 123456;
  master.path = std::string(511, 'p');
  master.title = "Master title";
  const uint64_t big = (uint64_t{1} << 40) + 5;
  uint32_t slot = 0;
  {
    TestInfobase ib(path, true);
    ShadowMaster_Write(ib.container, master);
    Container_WriteNumber(ib.container, kSettingMaxTumbler, 77);
    ib.container.AddPageWriteCount(5);
    ib.container.AddPageWriteCount(big);
    Container_WriteCommitLine(ib.container, "someone", 3, 42);
    slot = ib.container.GetUserSlot();
    ib.Save();
  }
  TestInfobase ib(path, false, 1);
  ShadowMaster back;
  ASSERT_TRUE(ShadowMaster_Read(ib.container, &back, false));
  EXPECT_TRUE(std::equal(std::begin(back.unique_id), std::end(back.unique_id), std::begin(master.unique_id)));
  EXPECT_EQ(back.change_count, master.change_count);
  EXPECT_EQ(back.path, master.path);
  EXPECT_EQ(back.title, master.title);
  uint8_t raw[kShadowMasterBytes];
  EXPECT_EQ(Container_ReadItem(ib.container, kSettingShadowMaster, raw, false), kShadowMasterBytes);
  uint32_t v = 0;
  EXPECT_TRUE(Container_ReadNumber(ib.container, kSettingMaxTumbler, &v, false));
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(ib.container.GetPageWriteCount(), big + 5);
  // The commit wrote its own line over the one written before it.
  EXPECT_EQ(Container_ReadText(ib.container, kSettingCommitLine, false),
            "\r\ntest(" + std::to_string(slot) + "):" + std::to_string(ib.file().global_counter()) + "\r\n");
}

TEST_F(NamedSettingsTest, AMissingPageWriteCountIsZeroAndAddingCreatesIt) {
  MemoryContainer mc;
  EXPECT_EQ(Setting_ReadPageWrites(mc), 0u);
  Setting_WritePageWrites(mc, 300);
  EXPECT_EQ(Setting_ReadPageWrites(mc), 300u);
  ChildContainer child;
  child.Begin();
  child.AddPageWriteCount(9);
  EXPECT_EQ(child.GetPageWriteCount(), 9u);
}

}  // namespace
}  // namespace kelto::store

namespace kelto::store {
namespace {

// A reader keeping a setting's value reads it again whenever the count of
// its name moved: every change that can make a read give something else
// moves it, in any container of a chain.
TEST_F(NamedSettingsTest, EveryChangeThatCanAlterAReadMovesTheCountOfTheName) {
  MemoryContainer bottom;
  ChildContainer top;
  top.set_parent(&bottom);
  top.Begin();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a number written below", [&] { Container_WriteNumber(bottom, "Kept", 1); }},
      {"bytes written in the child", [&] { Container_WriteText(top, "kept", "x"); }},
      {"a stream value written", [&] { Container_WriteItem(top, "KEPT", Pattern(900, 3)); }},
      {"the name removed", [&] { Container_RemoveNamed(top, "kept"); }},
      {"a count raised", [&] { Container_CountUp(bottom, "kept"); }},
      {"a level rolled back",
       [&] {
         top.Begin();
         top.Rollback();
       }},
      {"a level merged after a write in it",
       [&] {
         top.Begin();
         Container_WriteNumber(top, "kept", 7);
         top.Commit();
       }},
      {"a container refreshed", [&] { top.Refresh(); }},
      {"a setting written as an item",
       [&] {
         RegistryItem r(&top);
         r.SetName("other");
         r.SetNumber(3);
         Item_Put(r, kIndexBoth);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint64_t before = Settings_ChangeCount("kept");
    k.change();
    EXPECT_NE(Settings_ChangeCount("kept"), before);
  }
  // Reading changes nothing.
  const uint64_t before = Settings_ChangeCount("kept");
  uint32_t v = 0;
  EXPECT_TRUE(Container_ReadNumber(top, "kept", &v, true));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(Settings_ChangeCount("kept"), before);
}

}  // namespace
}  // namespace kelto::store

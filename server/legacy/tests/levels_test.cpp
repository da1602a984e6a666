// Levels through the engine's methods: lookups by name and id, the level
// walk with its start text and pattern, the level table after another
// program adds a level, and the ends of headings' sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/v3_levels.h"

namespace kelto::legacy {
namespace {

using testing::MakeTestInfobase;
using testing::TestInfobase;

class LevelsTest : public V3EngineSessionTest {
 protected:
  TestInfobase Book() {
    TestInfobase d;
    d.levels = {{"Normal", 10}, {"Book", 11}, {"Chapter", 12}};
    d.headings = {{11, {1}}, {12, {2}}, {12, {3}}, {10, {4}}, {11, {5}}, {12, {6}}};
    return d;
  }
  std::string Walk(V3EngineHandle* h, const char* start, const char* pattern, int16_t count,
                   uint16_t direction) {
    std::string seen;
    V3LevelWalkBlock b{};
    b.start = start;
    b.pattern = pattern;
    b.count = count;
    b.direction = direction;
    b.data = &seen;
    b.callback = [](const char* name, uint32_t id, int32_t index, void* data) {
      auto* s = static_cast<std::string*>(data);
      *s += std::string(s->empty() ? "" : " ") + name + "=" + std::to_string(id) + ":" + std::to_string(index);
      return 0;
    };
    EXPECT_EQ(Call(h, kV3IterateLevels, b), 0) << V3Engine_LastErrorText();
    return seen;
  }
  // The section end of the record at `key`, or "class N".
  std::string End(V3EngineHandle* h, V3PositionKey key) {
    V3PositionKey end;
    V3SectionEndBlock b{};
    b.key = &key;
    b.end = &end;
    const uint16_t result = Call(h, kV3SectionEnd, b);
    if (result != 0) return "class " + std::to_string(result);
    std::string text;
    for (uint16_t i = 0; i < end.count; ++i) text += (i ? "." : "") + std::to_string(end.c[i]);
    return text;
  }
};

TEST_F(LevelsTest, LookupsAndTheWalk) {
  V3EngineHandle* h = Open(MakeTestInfobase(Path("ib.nfo"), Book()));
  ASSERT_NE(h, nullptr);
  V3LevelIdBlock by_name{};
  by_name.name = "CHAPTER";
  ASSERT_EQ(Call(h, kV3LevelIdByName, by_name), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(by_name.id, 12u);
  by_name.name = "Verse";
  EXPECT_EQ(Call(h, kV3LevelIdByName, by_name), srv::kErrNotFound);
  EXPECT_NE(std::string(V3Engine_LastErrorText()).find("Level"), std::string::npos);
  char name[128] = {};
  V3LevelNameBlock by_id{};
  by_id.name = name;
  by_id.id = 11;
  ASSERT_EQ(Call(h, kV3LevelNameById, by_id), 0);
  EXPECT_STREQ(name, "Book");
  by_id.id = 99;
  EXPECT_EQ(Call(h, kV3LevelNameById, by_id), srv::kErrNotFound);

  EXPECT_EQ(Walk(h, nullptr, "*", 0, 1), "Normal=10:0 Book=11:1 Chapter=12:2");
  EXPECT_EQ(Walk(h, nullptr, "*", 0, 0), "Chapter=12:0 Book=11:-1 Normal=10:-2");
  EXPECT_EQ(Walk(h, nullptr, "*", 1, 1), "Book=11:1 Chapter=12:2");
  EXPECT_EQ(Walk(h, nullptr, "*O*", 0, 1), "Normal=10:0 Book=11:1");  // without regard to case
  // A start text starts at the level sharing its longest prefix; one that
  // shares no first character starts at the first level.
  EXPECT_EQ(Walk(h, "Boat", "*", 0, 1), "Book=11:0 Chapter=12:1");
  EXPECT_EQ(Walk(h, "Cx", "*", 0, 0), "Chapter=12:0 Book=11:-1 Normal=10:-2");
  EXPECT_EQ(Walk(h, "Zed", "*", 0, 1), "Normal=10:0 Book=11:1 Chapter=12:2");
  Close(h);
}

TEST_F(LevelsTest, SectionsEndAtTheNextHeadingOfTheirLevelOrAHigherOne) {
  V3EngineHandle* h = Open(MakeTestInfobase(Path("ib.nfo"), Book()));
  ASSERT_NE(h, nullptr);
  struct Case {
    V3PositionKey key;
    const char* end;
  } cases[] = {
      {{1}, "5"},           // a book ends at the next book
      {{5}, "4294967290"},  // the last book: the open end
      {{2}, "3"},           // a chapter at the next chapter
      {{3}, "5"},           // ...or the next book before it
      {{6}, "4294967290"},
      {{4}, "5"},        // a record of the first level: the next heading of any level
      {{7}, "class 5"},  // no level
  };
  for (const Case& c : cases) EXPECT_EQ(End(h, c.key), c.end) << c.key.c[0];
  Close(h);
}

TEST_F(LevelsTest, ALevelAnotherProgramAddsIsSeenAfterTheRefresh) {
  const std::string path = MakeTestInfobase(Path("ib.nfo"), Book());
  V3EngineHandle* h = Open(path);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(End(h, {3}), "5");
  {
    V3DataFile file;
    file.Open(path, kV3Exclusive, {});
    V3FileContainer c;
    c.Attach(file, "Owner", false);
    c.OpenLevel();
    V3BTree levels(c, kV3ClassLevels, kV3LevelLayout);
    V3Record r(kV3LevelLayout);
    const uint32_t order[] = {4};
    r.SetPosition(kV3LevelOrder, order);
    r.SetU32(kV3LevelId, 13);
    r.SetText(kV3LevelName, "Verse");
    levels.Store(r);
    V3BTree members(c, kV3ClassLevelMembers, kV3LevelMemberLayout);
    V3Record m(kV3LevelMemberLayout);
    m.SetU32(kV3MemberLevel, 13);
    const uint32_t key[] = {2, 1};
    m.SetPosition(kV3MemberKey, key);
    members.Store(m);
    c.CloseLevelKeep();
  }
  V3MethodBlock refresh{kV3Refresh, kV3InterfaceVersion, sizeof(V3MethodBlock), 0, h};
  ASSERT_EQ(V3Engine_MethodEntry(&refresh), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(Walk(h, nullptr, "*", 0, 1), "Normal=10:0 Book=11:1 Chapter=12:2 Verse=13:3");
  // The new level is in the table: its record has a level and its section
  // ends at the next chapter.
  EXPECT_EQ(End(h, {2, 1}), "3");
  Close(h);
}

}  // namespace
}  // namespace kelto::legacy

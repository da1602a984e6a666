// Named items and field values through the engine's methods: lookups by
// name, kind and id, the walk protocol (position move, running index,
// direction, patterns), a shadow's items over its master's, and the value
// walks of typed fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/v3_named_items.h"

namespace kelto::legacy {
namespace {

using testing::MakeTestInfobase;
using testing::TestInfobase;
using testing::TestItem;
using testing::TestUser;
using testing::TestValue;

// Each test describes an infobase in a TestInfobase, has MakeTestInfobase write it to the test's
// folder, opens it and sends parameter blocks through Call, which returns 0 or an error class.
// Walk and Values fill such a block and join what the callback receives into one string, so a
// single comparison covers the entries, their order and their running index. The comparison-code
// test instead takes the open handle's files and calls V3Infobase_WalkFieldValues directly. A
// handle is closed at the end of the test that opened it, and whatever is borrowed from it has to
// be used before that.
constexpr uint16_t kField = kV3KindField;

// Packs a date with the year above the month and the day, so 5 March 1997 is 0x07CD0305 and plain
// integer order is calendar order. The parts are not masked: a month or day above 255 would run
// into the part above it.
uint32_t Date(uint32_t year, uint32_t month, uint32_t day) { return year << 16 | month << 8 | day; }

class NamedItemsTest : public V3EngineSessionTest {
 protected:
  // "name:index" of every entry the class-list walk reports, and what was
  // left of the count.
  std::string Walk(V3EngineHandle* h, const char* start, const char* pattern, int16_t count,
                   uint32_t direction, uint16_t kind = kField, uint16_t filter = 0, int stop_after = 0) {
    // The callback is a plain function pointer and cannot capture, so its state travels through
    // the block's data pointer. This object lives on Walk's stack, which is enough because the
    // text is read as soon as Call returns.
    struct Seen {
      std::string text;
      int left;
    } seen{"", stop_after};
    V3ClassListBlock b{};
    b.start = start;
    b.pattern = pattern;
    b.count = count;
    b.direction = direction;
    b.kind = kind;
    b.filter = filter;
    b.data = &seen;
    b.callback = [](const char* name, int32_t, uint32_t, int32_t index, void* data) {
      auto* s = static_cast<Seen*>(data);
      s->text += std::string(s->text.empty() ? "" : " ") + name + ":" + std::to_string(index);
      // With stop_after 2 the counter goes 2, 1, 0 and the second entry answers 1, which ends the
      // walk. With the default 0 it goes straight to -1 and does not meet zero, so the walk runs
      // to its own end.
      return --s->left == 0 ? 1 : 0;
    };
    // A walk that the callback cuts short still has to return 0; stopping early is no error.
    EXPECT_EQ(Call(h, kV3IterateClassList, b), 0) << V3Engine_LastErrorText();
    // The engine writes the part of the count it could not use back into the block. The blank
    // before "left" is there even when nothing was reported, hence expectations such as " left 0".
    return seen.text + " left " + std::to_string(b.count);
  }
  // Serves both kV3IterateFieldValues and kV3IterateFieldTerms, which take the same block. Unlike
  // Walk it does not expect success: an error comes back as "class N", so a caller can compare a
  // failure like any other result.
  std::string Values(V3EngineHandle* h, uint16_t method, uint32_t field, const char* start, int16_t count,
                     uint16_t direction, const char* pattern = nullptr) {
    std::string seen;
    V3FieldValuesBlock b{};
    b.field = field;
    b.start = start;
    b.pattern = pattern;
    b.count = count;
    b.direction = direction;
    b.data = &seen;
    b.callback = [](const char* text, int32_t index, void* data) {
      auto* s = static_cast<std::string*>(data);
      *s += std::string(s->empty() ? "" : " ") + text + ":" + std::to_string(index);
      return 0;
    };
    const uint16_t result = Call(h, method, b);
    return result != 0 ? "class " + std::to_string(result) : seen;
  }
};

TEST_F(NamedItemsTest, ItemsAreFoundByNameKindAndId) {
  TestInfobase d;
  // The fourth member is the value type that the reads below report: 1 is text, 3 a number and 4 a
  // date.
  d.items = {{kField, "Author", 20, 1},
             {kField, "Published", 21, 4, "dd/mm/yy"},
             {kField, "Price", 23, 3, ""},
             {1, "Editors", 22, 0}};
  V3EngineHandle* h = Open(MakeTestInfobase(Path("ib.nfo"), d));
  ASSERT_NE(h, nullptr);
  V3ItemIdBlock by_name{};
  by_name.name = "AUTHOR";  // names compare without regard to case
  by_name.kind = kField;
  ASSERT_EQ(Call(h, kV3ItemIdByName, by_name), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(by_name.id, 20u);
  by_name.name = "Editors";
  by_name.kind = 1;
  ASSERT_EQ(Call(h, kV3ItemIdByName, by_name), 0);
  EXPECT_EQ(by_name.id, 22u);
  // The reserved class items.
  by_name.name = kV3TextClassName;
  // Neither this item nor the bookmark class below is listed in d.items, yet both are found, under
  // the ids 1 and 5.
  by_name.kind = kV3KindTextClass;
  ASSERT_EQ(Call(h, kV3ItemIdByName, by_name), 0);
  EXPECT_EQ(by_name.id, 1u);
  by_name.name = "";
  by_name.kind = kV3KindBookmarkClass;
  ASSERT_EQ(Call(h, kV3ItemIdByName, by_name), 0);
  EXPECT_EQ(by_name.id, 5u);
  // The right name under another kind is no item.
  by_name.name = "Author";
  by_name.kind = 1;
  EXPECT_EQ(Call(h, kV3ItemIdByName, by_name), srv::kErrNotFound);
  // The kind asked for is 1, but the error text still speaks of a Field.
  EXPECT_NE(std::string(V3Engine_LastErrorText()).find("Field"), std::string::npos) << V3Engine_LastErrorText();

  V3ReadItemBlock read{};
  // Filled beforehand so that the reads have to prove they write the buffer: the date field must
  // replace the text with its picture.
  char picture[kV3PictureOutBytes] = "unchanged";
  read.id = 21;
  read.picture = picture;
  ASSERT_EQ(Call(h, kV3ReadItemById, read), 0);
  EXPECT_EQ(read.type, kV3ValueDate);
  EXPECT_STREQ(picture, "dd/mm/yy");
  // The buffer still holds "dd/mm/yy" from the read before. A field without a picture has to clear
  // it, or the caller would take the old picture for this field's.
  read.id = 20;
  ASSERT_EQ(Call(h, kV3ReadItemById, read), 0);
  EXPECT_EQ(read.type, kV3ValueText);
  EXPECT_STREQ(picture, "");
  read.id = 99;
  EXPECT_EQ(Call(h, kV3ReadItemById, read), srv::kErrNotFound);

  char name[kV3ItemNameRoom] = {};
  V3ItemNameBlock by_id{};
  by_id.id = 21;
  by_id.name = name;
  ASSERT_EQ(Call(h, kV3ItemNameById, by_id), 0);
  EXPECT_STREQ(name, "Published");
  // The block started zeroed, so the kind seen here was filled in by the method along with the
  // name.
  EXPECT_EQ(by_id.kind, kField);
  by_id.id = 0;
  EXPECT_EQ(Call(h, kV3ItemNameById, by_id), srv::kErrNotFound);

  // Value texts read through the field's picture.
  V3ItemValue value{};
  V3ItemValueBlock typed{};
  typed.id = 21;
  typed.text = "05/03/97";
  typed.out = &value;
  ASSERT_EQ(Call(h, kV3ItemValueType, typed), 0);
  EXPECT_EQ(value.type, kV3ValueDate);
  // The picture puts the day first, so "05/03/97" is 5 March and not 3 May, and the two-digit year
  // becomes 1997. A date arrives in word, a number in number; type tells which of them to read.
  EXPECT_EQ(value.word, Date(1997, 3, 5));
  typed.id = 23;
  typed.text = "2.5";
  ASSERT_EQ(Call(h, kV3ItemValueType, typed), 0);
  EXPECT_EQ(value.type, kV3ValueNumber);
  EXPECT_DOUBLE_EQ(value.number, 2.5);
  Close(h);
}

TEST_F(NamedItemsTest, TheClassListHandsEachKindOnAsItsInterfaceType) {
  // Kinds are interface types + 2: a group (kind 1) comes out as -1, the
  // text class as type 1, a field as 2, a highlighter class as 3, and the
  // note, popup, destination and bookmark classes as 4 to 7.
  TestInfobase d;
  // Listed as field, highlighter, group, while the walk below returns them by kind: the group
  // first, then the field, then the highlighter.
  d.items = {{kV3KindField, "Author", 20}, {kV3KindHighlighter, "Yellow", 21}, {kV3KindGroup, "Editors", 22}};
  V3EngineHandle* h = Open(MakeTestInfobase(Path("ib.nfo"), d));
  ASSERT_NE(h, nullptr);
  std::string seen;
  // The kind stays 0 from the initialization, which makes the walk cover every kind, and the zero
  // count makes it report from the first entry.
  V3ClassListBlock b{};
  b.pattern = "*";
  b.direction = 1;
  b.data = &seen;
  b.callback = [](const char* name, int32_t type, uint32_t id, int32_t, void* data) {
    // The text class has a name that begins with the byte 1; it is written as "txt" to keep the
    // expected string readable.
    auto* s = static_cast<std::string*>(data);
    *s += std::string(s->empty() ? "" : " ") + std::to_string(id) + "=" + std::to_string(type) +
          (name[0] == '\x01' ? std::string("txt") : std::string(name));
    return 0;
  };
  ASSERT_EQ(Call(h, kV3IterateClassList, b), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(seen, "22=-1Editors 1=1txt 20=2Author 21=3Yellow 2=4 3=5 4=6 5=7");
  Close(h);
}

TEST_F(NamedItemsTest, TheWalkProtocol) {
  TestInfobase d;
  // Three names share the letter B and two of them the prefix "Br", so a prefix of one letter and
  // one of two give different ranges. Charlie alone has the attribute 7 for the filter, and the
  // group Editors must stay out of the walks over fields.
  d.items = {{kField, "Alpha", 30}, {kField, "Beta", 31},    {kField, "Bravo", 32},
             {kField, "Brick", 33}, {kField, "Charlie", 34, 1, "", 7}, {kField, "Delta", 35},
             {1, "Editors", 36}};
  V3EngineHandle* h = Open(MakeTestInfobase(Path("ib.nfo"), d));
  ASSERT_NE(h, nullptr);
  // The first index reported equals the count, then rises by one going forward and falls by one
  // going backward. From "Charlie" with count -2 the position moves back over Brick to Bravo, so
  // the report runs from Bravo:-2 to Delta:1. A start text that is no entry, such as "bz", lands
  // on the next one, Charlie, in either direction. Count 9 over six fields uses five steps and
  // gives 4 back.
  struct Case {
    const char* start;
    const char* pattern;
    int16_t count;
    uint32_t direction;
    const char* seen;
  } cases[] = {
      {nullptr, "*", 0, 1, "Alpha:0 Beta:1 Bravo:2 Brick:3 Charlie:4 Delta:5 left 0"},
      // Count 1 reports from the second matching entry, index 1 first.
      {nullptr, "*", 1, 1, "Beta:1 Bravo:2 Brick:3 Charlie:4 Delta:5 left 0"},
      // ...also when the start entry itself does not match.
      {nullptr, "*r*", 0, 1, "Bravo:0 Brick:1 Charlie:2 left 0"},
      {nullptr, "*r*", 1, 1, "Brick:1 Charlie:2 left 0"},
      // A count beyond the entries: the move stops where the range ends
      // (on the next kind's first entry, which is not reported) and the
      // rest of the count comes back.
      {nullptr, "*", 9, 1, " left 4"},
      {"C", "*", 0, 1, "Charlie:0 Delta:1 left 0"},
      {"bz", "*", 0, 0, "Charlie:0 Brick:-1 Bravo:-2 Beta:-3 Alpha:-4 left 0"},
      // Backward with a two-letter prefix: its names from the last.
      {nullptr, "Br*", 0, 0, "Brick:0 Bravo:-1 left 0"},
      {nullptr, "Br*", 0, 1, "Bravo:0 Brick:1 left 0"},
      {nullptr, "bravo", 0, 1, "Bravo:0 left 0"},
      // A negative count moves back before reporting forward.
      {"Charlie", "*", -2, 1, "Bravo:-2 Brick:-1 Charlie:0 Delta:1 left 0"},
      {nullptr, "Z*", 0, 1, " left 0"},
      {"(", "*", 0, 1, "Alpha:0 Beta:1 Bravo:2 Brick:3 Charlie:4 Delta:5 left 0"},
  };
  // The cases run on one handle, so a position left over from one walk could show up in the next.
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(h, c.start, c.pattern, c.count, c.direction), c.seen)
        << (c.start ? c.start : "-") << " " << c.pattern << " " << c.count << " " << c.direction;
  }
  // A non-zero callback answer ends the walk; the attribute filter skips.
  EXPECT_EQ(Walk(h, nullptr, "*", 0, 1, kField, 0, 2), "Alpha:0 Beta:1 left 0");
  // Entries that the filter skips take no index: Charlie is fifth in the range but is reported as
  // 0.
  EXPECT_EQ(Walk(h, nullptr, "*", 0, 1, kField, 7), "Charlie:0 left 0");
  // Kind 0 walks every kind, groups first.
  const std::string all = Walk(h, nullptr, "*", 0, 1, 0);
  // A search limited to position 0 can match only at the start, so this asks for the group to come
  // first.
  EXPECT_EQ(all.rfind("Editors:0 ", 0), 0u) << all;
  // Looked for without its index, which depends on how many entries of other kinds come before the
  // fields.
  EXPECT_NE(all.find("Delta:"), std::string::npos) << all;
  Close(h);
}

TEST_F(NamedItemsTest, AShadowsItemsStandForItsMastersAndHideDeletedOnes) {
  TestInfobase m;
  m.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}, {"Shadow", kV3KindUser, "", 0, 0x2, 0}};
  m.items = {{kField, "Author", 20, 1}, {kField, "Keywords", 22, 1}, {kField, "Title", 21, 1}};
  // The master is written first because its path goes into the shadow's description and into Open.
  const std::string master = MakeTestInfobase(Path("master.nfo"), m);
  TestInfobase s;
  s.master = master;
  s.users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}};
  // One item for each case: Author is defined anew as another type, Keywords is marked deleted,
  // and Zebra exists in the shadow alone. Title is left out and has to come from the master.
  s.items = {{kField, "Author", 20, 2, "#,###"}, {kField, "Keywords", 22, 1, "", 0, true}, {kField, "Zebra", 24, 1}};
  V3EngineHandle* h = Open(MakeTestInfobase(Path("notes.sdw"), s), master);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Walk(h, nullptr, "*", 0, 1), "Author:0 Title:1 Zebra:2 left 0");
  EXPECT_EQ(Walk(h, nullptr, "*", 0, 0), "Zebra:0 Title:-1 Author:-2 left 0");
  // The move counts visible entries. One step from Author reaches Title, and the deleted Keywords
  // between them uses up neither a step nor an index.
  EXPECT_EQ(Walk(h, nullptr, "*", 1, 1), "Title:1 Zebra:2 left 0");
  // A deleted item as start text acts like a missing one: the position goes on to Title and the
  // walk runs backward from there.
  EXPECT_EQ(Walk(h, "Keywords", "*", 0, 0), "Title:0 Author:-1 left 0");
  V3ReadItemBlock read{};
  read.id = 20;
  ASSERT_EQ(Call(h, kV3ReadItemById, read), 0);
  EXPECT_EQ(read.type, kV3ValueLong);  // the shadow's definition
  read.id = 22;
  // The master still holds id 22; the shadow's deletion mark has to hide it from the lookup by id
  // as well as from the one by name below.
  EXPECT_EQ(Call(h, kV3ReadItemById, read), srv::kErrNotFound);
  V3ItemIdBlock by_name{};
  by_name.name = "Keywords";
  by_name.kind = kField;
  EXPECT_EQ(Call(h, kV3ItemIdByName, by_name), srv::kErrNotFound);
  by_name.name = "Title";
  ASSERT_EQ(Call(h, kV3ItemIdByName, by_name), 0);  // the master's item
  EXPECT_EQ(by_name.id, 21u);
  Close(h);
}

TEST_F(NamedItemsTest, FieldValuesWalkInValueOrderThroughThePicture) {
  TestInfobase d;
  d.items = {{kField, "Published", 21, kV3ValueDate, "dd/mm/yy"},
             {kField, "Pages", 22, kV3ValueLong, ""},
             {kField, "Subject", 23, kV3ValueText, ""},
             {kField, "Other", 24, kV3ValueText, ""}};
  // Dates and integers are given in the word and texts in the text member. The rows are out of
  // order on purpose of the check: the walks must return them sorted by value.
  d.values = {{21, kV3ValueDate, "", Date(1997, 3, 5)},  {21, kV3ValueDate, "", Date(1996, 12, 31)},
              {21, kV3ValueDate, "", Date(2001, 1, 2)},  {22, kV3ValueLong, "", static_cast<uint32_t>(-3)},
              {22, kV3ValueLong, "", 40},                {23, kV3ValueText, "Rivers"},
              {23, kV3ValueText, "Lakes"},               {23, kV3ValueText, "Rain"},
              {24, kV3ValueText, "Hills"}};
  V3EngineHandle* h = Open(MakeTestInfobase(Path("ib.nfo"), d));
  ASSERT_NE(h, nullptr);
  // Ordered by date and not by text; as texts these three would sort the other way round.
  EXPECT_EQ(Values(h, kV3IterateFieldValues, 21, nullptr, 0, 1), "31/12/96:0 05/03/97:1 02/01/01:2");
  EXPECT_EQ(Values(h, kV3IterateFieldValues, 21, nullptr, 0, 0), "02/01/01:0 05/03/97:-1 31/12/96:-2");
  // The start text is read through the field's picture. No value falls on 1 January 1997, so the
  // walk begins at the next later one.
  EXPECT_EQ(Values(h, kV3IterateFieldValues, 21, "01/01/97", 0, 1), "05/03/97:0 02/01/01:1");
  // Integers sort as signed numbers. Compared as the unsigned words they are stored in, -3 would
  // come after 40.
  EXPECT_EQ(Values(h, kV3IterateFieldValues, 22, nullptr, 0, 1), "-3:0 40:1");
  // Text fields walk their terms (folded), as 0x40a does.
  EXPECT_EQ(Values(h, kV3IterateFieldValues, 23, nullptr, 0, 1), "lakes:0 rain:1 rivers:2");
  EXPECT_EQ(Values(h, kV3IterateFieldTerms, 23, nullptr, 0, 0, "R*"), "rivers:0 rain:-1");
  // "m" falls between lakes and rain and lands on rain; the count of 1 then moves on to rivers,
  // which gets index 1.
  EXPECT_EQ(Values(h, kV3IterateFieldTerms, 23, "m", 1, 1), "rivers:1");
  EXPECT_EQ(Values(h, kV3IterateFieldValues, 99, nullptr, 0, 1), "class 1");

  V3FindFoldedBlock find{};
  find.field = 23;
  find.text = "LAKES";
  EXPECT_EQ(Call(h, kV3FindItemFolded, find), 0) << V3Engine_LastErrorText();
  // Three failures with the same error class, told apart by the message: "Hills" is a term of
  // field 24 and not of 23, field 21 holds dates and has no terms, and field 98 does not exist.
  struct Case {
    uint32_t field;
    const char* text;
    const char* missing;
  } failures[] = {{23, "Hills", "Index"}, {21, "05/03/97", "Term Type"}, {98, "x", "Field"}};
  for (const Case& c : failures) {
    find.field = c.field;
    find.text = c.text;
    EXPECT_EQ(Call(h, kV3FindItemFolded, find), srv::kErrNotFound) << c.text;
    EXPECT_NE(std::string(V3Engine_LastErrorText()).find(c.missing), std::string::npos) << V3Engine_LastErrorText();
  }
  Close(h);
}

TEST_F(NamedItemsTest, ComparisonCodesSelectAFieldsValues) {
  TestInfobase d;
  d.items = {{kField, "Pages", 22, kV3ValueLong, ""},
             {kField, "Subject", 23, kV3ValueText, ""},
             {kField, "Weight", 24, kV3ValueNumber, ""}};
  // Some rows are there to be left out: fields 21 and 25 lie on either side of the tested ones,
  // and fields 23 and 24 each hold a value of another type. A walk that overran its field or type
  // would add them to the results.
  d.values = {{21, kV3ValueLong, "", 5},   {22, kV3ValueLong, "", static_cast<uint32_t>(-3)},
              {22, kV3ValueLong, "", 7},   {22, kV3ValueLong, "", 40},
              {23, kV3ValueLong, "", 1},   {23, kV3ValueText, "Rivers"},
              {23, kV3ValueText, "Lakes"}, {23, kV3ValueText, "Rain"},
              {24, kV3ValueText, "Rapids"}, {24, kV3ValueNumber, "", 0, 1.5},
              {24, kV3ValueNumber, "", 0, 2.5}, {25, kV3ValueNumber, "", 0, 0.5}};
  V3EngineHandle* h = Open(MakeTestInfobase(Path("ib.nfo"), d));
  ASSERT_NE(h, nullptr);
  // Borrowed from the open handle, so every walk has to finish before Close.
  V3InfobaseFiles& files = V3Infobase_Files(*h->infobase);
  const V3Lang lang = files.lang();
  auto walk = [&](uint32_t field, uint16_t type, int relation, V3FieldBound bound) {
    std::string seen;
    V3Infobase_WalkFieldValues(files, field, type, relation, bound, [&](const V3Record& e) {
      if (!seen.empty()) seen += " ";
      if (type == kV3ValueText) {
        // Terms are stored folded and have to be unfolded to be readable. The case is not
        // restored: "Rain" comes back as "rain".
        seen += V3Name_Unfold(lang, e.Text(kV3TextValueText), {});
      } else if (type == kV3ValueNumber) {
        // std::to_string writes six decimals, so "1.500000" is cut to "1.5". This works for values
        // with one digit before the point.
        seen += std::to_string(e.Double(kV3ValueValue)).substr(0, 3);
      } else {
        // Without the cast back to signed, -3 would print as 4294967293.
        seen += std::to_string(static_cast<int32_t>(e.U32(kV3ValueValue)));
      }
      return 0;
    });
    return seen;
  };
  // 128 selects equal values and kV3RelOther all the rest. Below and Above leave the bound out,
  // UpTo and From include it: with 7, Below gives -3 and UpTo gives -3 and 7. A bound need not be
  // a stored value, as -100 shows.
  struct Case {
    int relation;
    int32_t word;
    const char* seen;
  } integers[] = {{128, 7, "7"},        {128, 8, ""},          {kV3RelBelow, 7, "-3"},
                  {kV3RelUpTo, 7, "-3 7"}, {kV3RelOther, 7, "-3 40"}, {kV3RelAbove, 7, "40"},
                  {kV3RelFrom, 7, "7 40"}, {kV3RelFrom, -100, "-3 7 40"}, {kV3RelBelow, -3, ""}};
  for (const Case& c : integers) {
    V3FieldBound bound;
    bound.word = c.word;
    EXPECT_EQ(walk(22, kV3ValueLong, c.relation, bound), c.seen) << c.relation << " " << c.word;
  }
  // For texts, 128 and 129 also take wildcards: "?a*" wants an "a" as second letter, which lakes
  // and rain have and rivers lacks. Bounds compare without regard to case.
  struct TextCase {
    int relation;
    const char* text;
    const char* seen;
  } texts[] = {{128, "RAIN", "rain"},  {129, "r*", "rain rivers"}, {128, "?a*", "lakes rain"},
               {kV3RelBelow, "rain", "lakes"}, {kV3RelFrom, "rain", "rain rivers"},
               {kV3RelOther, "rain", "lakes rivers"}, {kV3RelAbove, "m", "rain rivers"}};
  for (const TextCase& c : texts) {
    V3FieldBound bound;
    bound.text = c.text;
    EXPECT_EQ(walk(23, kV3ValueText, c.relation, bound), c.seen) << c.relation << " " << c.text;
  }
  V3FieldBound bound;
  bound.number = 2.5;
  EXPECT_EQ(walk(24, kV3ValueNumber, kV3RelUpTo, bound), "1.5 2.5");
  EXPECT_EQ(walk(24, kV3ValueNumber, kV3RelAbove, bound), "");
  // 1.5 and 2.5 are exact in binary, so whether the bound itself is included does not hang on
  // rounding.
  bound.number = 1.5;
  EXPECT_EQ(walk(24, kV3ValueNumber, kV3RelAbove, bound), "2.5");
  Close(h);
}

}  // namespace
}  // namespace kelto::legacy

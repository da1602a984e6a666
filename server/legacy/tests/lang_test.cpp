// The language page: building it from a module's tables, sort keys and
// their decoding, folding, month names and the picture slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_lang.h"
#include "server/legacy/v3_picture.h"

namespace kelto::legacy {
namespace {

using testing::TestLanguagePage;
using testing::TestLanguageTables;
using testing::TestModule;

class LangTest : public LegacyTest {
 protected:
  std::array<uint8_t, 4096> page_ = TestLanguagePage();
  V3Lang lang_{page_.data()};
};

TEST_F(LangTest, InitStoresItsValuesAndNamesTablesWith437ForCodePageZero) {
  EXPECT_EQ(lang_.code_page(), 1252);
  EXPECT_TRUE(lang_.uses_sort_keys());
  EXPECT_EQ(lang_.options(), kV3LangBaseOptions);
  EXPECT_EQ(page_[6], 6);
  EXPECT_EQ(lang_.upper('a'), 'A');
  EXPECT_EQ(lang_.upper(0xE0), 0xC0);
  EXPECT_EQ(lang_.am(), "AM");
  EXPECT_EQ(lang_.currency(), "$");

  std::vector<std::string> asked;
  std::array<uint8_t, 4096> page{};
  V3Lang_Init(page.data(), "asc", 0, 0x20, TestModule(TestLanguageTables(), "asc", 0, &asked));
  const V3Lang ascii(page.data());
  EXPECT_EQ(ascii.code_page(), 0);
  EXPECT_EQ(ascii.options(), kV3LangBaseOptions | 0x20);
  ASSERT_EQ(asked.size(), 11u);
  EXPECT_EQ(asked[0], "ASC_437_SORT");
  EXPECT_EQ(asked[10], "ASC_437_DOUBLEPICTURESTRINGS");
  // Only the exact code "ASC" turns sort keys off.
  EXPECT_TRUE(ascii.uses_sort_keys());
  std::array<uint8_t, 4096> exact{};
  V3Lang_Init(exact.data(), "ASC", 437, 0, TestModule(TestLanguageTables(), "ASC", 437));
  EXPECT_FALSE(V3Lang(exact.data()).uses_sort_keys());
}

TEST_F(LangTest, AMissingTableNamesTheModuleAndKeepsTheTablesBeforeIt) {
  auto tables = TestLanguageTables();
  tables.erase("AMPM");
  std::array<uint8_t, 4096> page{};
  try {
    V3Lang_Init(page.data(), "ENU", 1252, 0, TestModule(tables));
    FAIL() << "no error";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), 4134u);
    EXPECT_NE(std::strstr(e.text(), "IbxENU31.DLL"), nullptr) << e.text();
  }
  const V3Lang partial(page.data());
  EXPECT_EQ(partial.fold('Q'), 'q');        // UPPER2LOWER was applied
  EXPECT_EQ(partial.thousands(), ',');      // and CHARVALUES
  EXPECT_EQ(partial.rank_low(), 0);         // RANKVALUES, after AMPM, was not
  // A table too short for its layout is refused the same way.
  tables = TestLanguageTables();
  tables["SORT"].resize(100);
  std::array<uint8_t, 4096> other{};
  EXPECT_THROW(V3Lang_Init(other.data(), "ENU", 1252, 0, TestModule(tables)), srv::ServerError);
}

TEST_F(LangTest, SortKeysOrderTextsAndDecodeToTheFoldedText) {
  // Neutral secondaries only: primaries alone, decoded in folded form.
  const std::string key = V3Lang_SortKey(lang_, "title");
  EXPECT_EQ(key, "title");
  EXPECT_EQ(V3Lang_KeyToText(lang_, key), "title");
  // Keys are built on folded text; a capital carries its case weight, which
  // the decoder cannot place: capitals are in no chain.
  EXPECT_EQ(V3Lang_FindChar(lang_, 't', testing::kTestCase), 0);
  EXPECT_EQ(V3Lang_FindChar(lang_, 't', testing::kTestNeutral), 't');
  // An expanding character sorts as its two letters and decodes back.
  const std::string ae = V3Lang_SortKey(lang_, "\xE6on");
  EXPECT_EQ(ae.substr(0, 4), "aeon");
  EXPECT_EQ(V3Lang_KeyToText(lang_, ae), "\xE6on");
  EXPECT_LT(V3Lang_SortKey(lang_, "apple"), V3Lang_SortKey(lang_, "banana"));
  EXPECT_LT(V3Lang_SortKey(lang_, "ad"), ae);
  EXPECT_GT(V3Lang_SortKey(lang_, "af"), ae);
  // The forward pass stops after 126 weighted characters.
  EXPECT_EQ(V3Lang_SortKey(lang_, std::string(300, 'x')).size(), 126u);
}

TEST_F(LangTest, TitleFoldsComparesAndHasOneKeyInEitherCase) {
  char text[] = "Title";
  EXPECT_EQ(V3Lang_Fold(lang_, text), 5u);
  EXPECT_STREQ(text, "title");
  EXPECT_EQ(V3Lang_Upper(lang_, text), 5u);
  EXPECT_STREQ(text, "TITLE");
  EXPECT_EQ(V3Lang_Compare(lang_, "Title", "TITLE"), 0);
  EXPECT_LT(V3Lang_Compare(lang_, "Tit", "title"), 0);
  EXPECT_GT(V3Lang_Compare(lang_, "tiz", "TITLE"), 0);
  EXPECT_EQ(V3Lang_CommonPrefix(lang_, "TITan", "titles"), 3u);
  EXPECT_EQ(V3Lang_SortKey(lang_, V3Lang_Folded(lang_, "Title")),
            V3Lang_SortKey(lang_, V3Lang_Folded(lang_, "TITLE")));
}

TEST_F(LangTest, MonthNames) {
  struct Case {
    const char* word;
    int month;
  } cases[] = {{"MAR", 3}, {"march", 3}, {"December", 12}, {"marc", 0}, {"", 0},
               {"januaryjanuaryjanuary", 0}};
  for (const Case& c : cases) EXPECT_EQ(V3Lang_MonthFromName(lang_, c.word), c.month) << c.word;
  EXPECT_EQ(V3Lang_ShortMonthName(lang_, 13), "ERR");
  EXPECT_EQ(V3Lang_LongMonthName(lang_, 0), "ERR");
  EXPECT_EQ(V3Lang_LongMonthName(lang_, 9), "september");
}

TEST_F(LangTest, PictureTextsFitTheirSixteenByteSlots) {
  // Five-character separators make a date picture text of 20 characters.
  std::array<uint8_t, 4096> page{};
  V3Lang_Init(page.data(), "ENU", 1252, 0,
              TestModule(TestLanguageTables({"mmmm-----dd-----yyyy", "d/m/yy", ""})));
  const V3Lang lang(page.data());
  char date[kV3LangPictureCount + 1][kV3PictureTextBytes];
  std::memset(date, 'Z', sizeof date);
  char time[kV3LangPictureCount][kV3PictureTextBytes];
  V3Lang_GetPictures(lang, date, time, nullptr, nullptr);
  EXPECT_STREQ(date[0], "mmmm-----dd----");
  EXPECT_STREQ(date[1], "d/m/yy");
  EXPECT_STREQ(date[2], "");  // empty pictures give empty texts
  EXPECT_EQ(date[kV3LangPictureCount][0], 'Z');  // nothing written past the last slot
  EXPECT_STREQ(time[0], "h:mm");
  EXPECT_STREQ(time[1], "hh:mm:ss");
  EXPECT_STREQ(time[2], "HH:mm");
}

TEST_F(LangTest, APictureTableWithAnEmptyFirstTextCompilesOneEmptyPicture) {
  std::array<uint8_t, 4096> page{};
  V3Lang_Init(page.data(), "ENU", 1252, 0, TestModule(TestLanguageTables({"", "dd/mm/yy", ""})));
  const V3Lang lang(page.data());
  EXPECT_EQ(lang.date_picture(0)[0], 0);  // compiled, empty
  // The table goes on after its empty first text: the next one is compiled.
  EXPECT_EQ(lang.date_picture(1)[0], 18);
  EXPECT_EQ(lang.date_picture(2)[0], 0);
}

}  // namespace
}  // namespace kelto::legacy

// Record classes: folded names, stored passwords, the identity hash of a
// title and the key matchers.
#include <gtest/gtest.h>

#include <string>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_classes.h"

namespace kelto::legacy {
namespace {

class ClassesTest : public LegacyTest {
 protected:
  std::array<uint8_t, 4096> page_ = testing::TestLanguagePage();
  V3Lang lang_{page_.data()};
};

TEST_F(ClassesTest, TitleIsStoredFoldedAndReadsBackWithItsCapitals) {
  const V3FoldedName title = V3Name_Fold(lang_, "Title");
  EXPECT_EQ(title.key, V3Name_Fold(lang_, "TITLE").key);
  EXPECT_EQ(title.key, V3Lang_SortKey(lang_, "title"));
  EXPECT_EQ(title.case_bits, std::string(1, '\x01'));
  EXPECT_EQ(V3Name_Fold(lang_, "TITLE").case_bits, std::string(1, '\x1F'));
  EXPECT_EQ(V3Name_Fold(lang_, "title").case_bits, "");  // as long as up to the last set bit
  EXPECT_EQ(V3Name_Fold(lang_, "abcdefghiJ").case_bits, std::string("\x00\x02", 2));
  EXPECT_EQ(V3Name_Unfold(lang_, title.key, title.case_bits), "Title");
  // Without sort keys the stored form is the folded text.
  std::array<uint8_t, 4096> ascii{};
  V3Lang_Init(ascii.data(), "ASC", 437, 0,
              testing::TestModule(testing::TestLanguageTables(), "ASC", 437));
  const V3Lang plain(ascii.data());
  const V3FoldedName folded = V3Name_Fold(plain, "Title");
  EXPECT_EQ(folded.key, "title");
  EXPECT_EQ(V3Name_Unfold(plain, folded.key, folded.case_bits), "Title");
}

TEST_F(ClassesTest, TheTitlesIdentityHashAndCheck) {
  EXPECT_EQ(V3Identity_Hash("Title"), 5966629u);  // ELF hash
  EXPECT_EQ(V3Identity_Check("Title"), 0x3F01);
  EXPECT_EQ(V3Identity_Hash(""), 0u);
  // Long titles fold the hash's top bits back in.
  EXPECT_LT(V3Identity_Hash(std::string(100, '\xFF')), 0x10000000u);
}

TEST_F(ClassesTest, StoredPasswords) {
  for (uint32_t flags : {0u, kV3LayoutLater}) {
    const std::string stored = V3Password_Store("secret", flags);
    EXPECT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored.find('\0'), std::string::npos);
    EXPECT_NE(stored, "secret");
    EXPECT_NO_THROW(V3Password_Check(stored, "secret", flags));
    for (const char* wrong : {"secreT", "secrets", "secre", ""}) {
      try {
        V3Password_Check(stored, wrong, flags);
        ADD_FAILURE() << wrong << " accepted";
      } catch (const srv::ServerError& e) {
        EXPECT_EQ(e.error_class(), srv::kErrRefused);
        EXPECT_EQ(e.message_id(), 4145u);
      }
    }
    // No stored password: any password, the empty one included.
    EXPECT_NO_THROW(V3Password_Check("", "anything", flags));
    EXPECT_NO_THROW(V3Password_Check("", "", flags));
  }
  EXPECT_EQ(V3Password_Store("ab", 0), std::string("\x9F\x9E"));
  const std::string later = {static_cast<char>('a' ^ 'b' ^ 0xC3), static_cast<char>('b' ^ 0xC3)};
  EXPECT_EQ(V3Password_Store("ab", kV3LayoutLater), later);
}

TEST_F(ClassesTest, RelationOperators) {
  constexpr int kSkip = kV3MatchSkip;
  struct Case {
    int relation;
    int below, equal, above;  // answers for c > 0 (entry below the bound), c = 0, c < 0
  } cases[] = {
      {kV3RelBelow, 0, -1, -1},   {kV3RelUpTo, 0, 0, -1}, {kV3RelOther, 0, kSkip, 0},
      {kV3RelAbove, 1, kSkip, 0}, {kV3RelFrom, 1, 0, 0},  {kV3RelEqual, 5, 0, -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(V3Match_Relate(c.relation, 5), c.below) << c.relation;
    EXPECT_EQ(V3Match_Relate(c.relation, 0), c.equal) << c.relation;
    EXPECT_EQ(V3Match_Relate(c.relation, -5), c.above) << c.relation;
  }
  // 131 on a number bound accepts the equal entries and stops after them.
  EXPECT_EQ(V3NumberMatch(3, 2.5, kV3RelUpTo, 3, 2.5), kV3MatchAccept);
  EXPECT_EQ(V3NumberMatch(3, 2.5, kV3RelUpTo, 3, 2.6), -1);
  EXPECT_EQ(V3NumberMatch(3, 2.5, kV3RelUpTo, 2, 9.0),
            1);  // another field: the direction of the difference
}

TEST_F(ClassesTest, NameMatcherSkipsInsideItsPrefixAndStopsPastIt) {
  const V3NameMatcher matcher(lang_, 4, "Ab*x");
  EXPECT_EQ(matcher.prefix(), "ab");
  struct Case {
    uint16_t type;
    const char* name;
    int answer;
  } cases[] = {{4, "aa", 1},  {4, "abx", 0}, {4, "abzzx", 0}, {4, "aby", kV3MatchSkip},
               {4, "ac", -1}, {3, "abx", 1}, {5, "abx", -1}};
  // Entries are judged by their stored form, as the directories keep them.
  auto stored = [&](const char* name) { return V3Name_Fold(lang_, name).key; };
  for (const Case& c : cases)
    EXPECT_EQ(matcher.Match(c.type, stored(c.name)), c.answer) << c.type << " " << c.name;
  const V3NameMatcher all(lang_, 0, "*");
  EXPECT_EQ(all.Match(9, stored("anything")), kV3MatchAccept);
  const V3NameMatcher exact(lang_, 0, "Field");
  EXPECT_EQ(exact.Match(2, stored("FIELD")), kV3MatchAccept);
  EXPECT_EQ(exact.Match(2, stored("fielda")), -1);
}

}  // namespace
}  // namespace kelto::legacy

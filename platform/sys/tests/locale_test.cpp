/*
 * Checks how language ids are split, built and turned into three-letter abbreviations, and how
 * POSIX locale names and the environment lead to such an id. The last test joins both halves: an
 * id that stands for the user's default is resolved through the environment and its abbreviation
 * is written to a caller's buffer. Tests that depend on the locale variables hold a
 * LocaleEnvironment, which clears them first and restores them at the end, so the machine's own
 * settings do not affect the results.
 */
#include "platform/sys/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "platform/sys/last_error.h"

namespace kelto::sys {

namespace {

// The abbreviations the system reports for the locales that the resource
// loaders know by name.
constexpr const char* kKnownLocales =
    "ARA 0401, ARI 0801, ARE 0C01, ARL 1001, ARG 1401, ARM 1801, ART 1C01, ARO 2001, ARY 2401, "
    "ARQ 4001, AFK 0436, SQI 041C, EUQ 042D, BGR 0402, BEL 0423, CAT 0403, HRV 041A, CSY 0405, "
    "DAN 0406, NLD 0413, NLB 0813, ENU 0409, ENG 0809, ENA 0C09, ENC 1009, ENZ 1409, ENI 1809, "
    "ENS 1C09, ENJ 2009, ENB 2409, ETI 0425, FOS 0438, FAR 0429, FIN 040B, FRA 040C, FRB 080C, "
    "FRC 0C0C, FRS 100C, FRL 140C, DEU 0407, DES 0807, DEA 0C07, DEL 1007, DEC 1407, ELL 0408, "
    "HEB 040D, HUN 040E, ISL 040F, IND 0421, ITA 0410, ITS 0810, JPN 0411, LVI 0426, LTH 0427, "
    "NOR 0414, NON 0814, PLK 0415, PTG 0816, PTB 0416, ROM 0418, RUS 0419, SKY 041B, SLV 0424, "
    "ESP 040A, ESM 080A, ESN 0C0A, ESG 100A, ESC 140A, ESA 180A, ESD 1C0A, ESV 200A, ESO 240A, "
    "ESB 400A, ESE 440A, ESH 480A, ESI 4C0A, ESU 500A, SVE 041D, TRK 041F, UKR 0422";

TEST(Locale, AbbreviationOfEveryKnownLocale) {
  std::istringstream in(kKnownLocales);
  std::string abbreviation, id;
  int rows = 0;
  while (in >> abbreviation >> id) {
    // The last id of the list has no comma after it, hence the check.
    if (id.back() == ',') id.pop_back();
    const auto langid = static_cast<uint16_t>(std::stoul(id, nullptr, 16));
    const char* got = sys::LanguageAbbreviation(langid);
    // Must stop the test here: the next line compares against a std::string, which would read
    // through a null pointer.
    ASSERT_NE(got, nullptr) << id;
    EXPECT_EQ(got, abbreviation) << id;
    ++rows;
  }
  EXPECT_EQ(rows, 80);  // the fixture parsed whole
}

TEST(Locale, Abbreviation) {
  struct Case {
    uint16_t langid;
    const char* abbreviation;  // nullptr: none
  };
  // The low ten bits are the primary language and the bits above them the sublanguage: 2057 is
  // 0x0809, primary 9 with sublanguage 2. 0x7C09 keeps primary 9 but asks for sublanguage 31, so
  // it has no abbreviation, while sublanguage 0 falls back to the language's main entry.
  const Case cases[] = {
      {1033, "ENU"}, {2057, "ENG"}, {1031, "DEU"}, {1036, "FRA"},
      {3082, "ESN"}, {1034, "ESP"},
      {0x0000, "ENU"},  // neutral
      {0x0400, "ENU"},  // neutral primary language, default sublanguage
      {0x0800, "ENU"},
      {0x0007, "DEU"},  // German with the neutral sublanguage
      {0x0009, "ENU"},
      {0x7C09, nullptr},  // English, a sublanguage that does not exist
      {0x0040, nullptr},  // a primary language the table lacks
      {0x0440, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = sys::LanguageAbbreviation(c.langid);
    if (c.abbreviation) EXPECT_STREQ(got, c.abbreviation) << std::hex << c.langid;
    else EXPECT_EQ(got, nullptr) << std::hex << c.langid;
  }
}

TEST(Locale, PrimaryAndSublanguage) {
  EXPECT_EQ(sys::PrimaryLanguage(2057), sys::kLangEnglish);
  EXPECT_EQ(sys::SubLanguage(2057), 2);
  // 0x500A is 0x14 << 10 plus 0x0A. A sublanguage above 15 reaches the top bits, so a narrower
  // mask or a signed shift would show here.
  EXPECT_EQ(sys::PrimaryLanguage(0x500A), 0x0A);
  EXPECT_EQ(sys::SubLanguage(0x500A), 0x14);
  EXPECT_EQ(sys::MakeLanguageId(sys::kLangEnglish, sys::kSublangDefault), 1033);
  EXPECT_EQ(sys::MakeLanguageId(0x0A, 0x14), 0x500A);
}

TEST(Locale, LanguageFromPosixLocale) {
  struct Case {
    const char* name;
    uint16_t langid;
  };
  // Encoding and modifier suffixes have no effect on the result. Spanish for Spain gives 3082
  // (0x0C0A), not 1034 (0x040A), although both ids are in the abbreviation table.
  const Case cases[] = {
      {"en_GB.UTF-8", 2057}, {"en_US.UTF-8", 1033}, {"en_US", 1033}, {"en", 1033},
      {"de_DE.UTF-8", 1031}, {"de_AT", 0x0C07}, {"de_CH.ISO-8859-1", 0x0807},
      {"de_DE@euro", 1031}, {"fr_CA.utf8", 0x0C0C}, {"es_ES.UTF-8", 3082},
      {"es_MX", 0x080A}, {"pt_PT", 0x0816}, {"pt_BR", 0x0416}, {"nb_NO.UTF-8", 0x0414},
      {"nn_NO", 0x0814}, {"no_NO", 0x0414}, {"ja_JP.eucJP", 0x0411},
      {"EN_gb", 2057},       // case does not matter
      {"de_XX", 1031},       // a country the table lacks: the language's main one
      {"en_IN.UTF-8", 1033},
      {"xx_YY", 1033},       // a language the table lacks
      {"C", 1033}, {"POSIX", 1033}, {"C.UTF-8", 1033}, {"", 1033}, {"_GB", 1033},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sys::LanguageFromPosixLocale(c.name), c.langid) << '"' << c.name << '"';
}

// Sets or clears the locale variables for one test and puts them back.
class LocaleEnvironment {
 public:
  // Each value is copied before its variable is unset, because the pointer from getenv need not
  // stay valid after that.
  LocaleEnvironment() {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      if (v) saved_[i] = v;
      unsetenv(kNames[i]);
    }
  }
  // A variable that was unset before must be unset again, or a value set by the test would leak
  // into later ones. The optional keeps unset apart from set but empty.
  ~LocaleEnvironment() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
      else unsetenv(kNames[i]);
    }
  }
  // A copy would restore the variables a second time, possibly in the middle of another test.
  LocaleEnvironment(const LocaleEnvironment&) = delete;
  LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

  // Listed from highest to lowest precedence. UserLanguageFromEnvironment fills its values in this
  // same order.
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::optional<std::string> saved_[3];  // values before the test
};

TEST(Locale, UserLanguageFromEnvironment) {
  struct Case {
    const char* lc_all;  // nullptr: unset
    const char* lc_messages;
    const char* lang;
    uint16_t langid;
  };
  // The first variable that is set and not empty decides alone: "POSIX" in LC_ALL gives 1033 even
  // though LANG names British English.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 1033},
      {nullptr, nullptr, "en_GB.UTF-8", 2057},
      {nullptr, nullptr, "C", 1033},
      {nullptr, "fr_FR.UTF-8", "en_GB.UTF-8", 1036},
      {"de_DE.UTF-8", "fr_FR.UTF-8", "en_GB.UTF-8", 1031},
      {"", "", "en_GB.UTF-8", 2057},  // an empty variable is passed over
      {"POSIX", nullptr, "en_GB.UTF-8", 1033},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that a null entry really means unset and nothing remains from the
    // row before.
    LocaleEnvironment env;
    const char* values[3] = {c.lc_all, c.lc_messages, c.lang};
    for (int i = 0; i < 3; ++i)
      if (values[i]) setenv(LocaleEnvironment::kNames[i], values[i], 1);
    EXPECT_EQ(sys::UserLanguage(), c.langid)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST(Locale, CodeFromLcid) {
  LocaleEnvironment env;
  // Swiss German makes the user's default (DES) differ from the neutral result (ENU), so the rows
  // for 0x0400 and 0x0000 cannot be confused.
  setenv("LANG", "de_CH.UTF-8", 1);
  struct Case {
    uint32_t lcid;
    size_t size;
    int result;
    const char* text;
    uint32_t error;  // last error after a failure
  };
  // Three letters and the terminator need four bytes, so size 3 fails. Bits 16 to 19 carry the
  // sort order, which 0x10407 sets without harm; 0x100409 sets bit 20 above them and is refused.
  const Case cases[] = {
      {0x0409, 4, 1, "ENU", 0},
      {0x0809, 4, 1, "ENG", 0},
      {0x10407, 4, 1, "DEU", 0},  // a sort order does not change the language
      {0x0000, 4, 1, "ENU", 0},
      {0x0400, 4, 1, "DES", 0},   // the user's default locale
      {0x0800, 4, 1, "DES", 0},
      {0x0409, 3, 0, "", sys::kErrorInsufficientBuffer},
      {0x0040, 4, 0, "", sys::kErrorInvalidParameter},
      {0x100409, 4, 0, "", sys::kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    // Success rows expect 0 afterwards, so a call that succeeds must leave the last error alone.
    sys::SetLastError(0);
    EXPECT_EQ(sys::Lang_CodeFromLcid(c.lcid, std::span<char>(buffer, c.size)), c.result)
        << std::hex << c.lcid;
    // On failure the text must be empty, not merely unchanged: the terminator has to replace the
    // first 'X'.
    EXPECT_STREQ(buffer, c.text) << std::hex << c.lcid;
    EXPECT_EQ(buffer[c.size], 'X');  // nothing beyond the buffer
    EXPECT_EQ(sys::GetLastError(), c.error) << std::hex << c.lcid;
  }
  // With no room even for a terminator, the call must fail without writing anything.
  char none = 'X';
  EXPECT_EQ(sys::Lang_CodeFromLcid(0x0409, std::span<char>(&none, 0)), 0);
  EXPECT_EQ(none, 'X');
}

}  // namespace

}  // namespace kelto::sys

// The language table and the user's language.
#include "platform/sys/locale.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/sys/last_error.h"

namespace kelto::sys {

namespace {

// Maps between Windows language identifiers, their three-letter abbreviations and POSIX locale
// names, all from one constant table. Lang_CodeFromLcid takes the language from a locale
// identifier, replaces the user and system default values with the language found in the
// environment, and copies the abbreviation into the caller's buffer. UserLanguage picks the
// environment variable and LanguageFromPosixLocale parses it. Nothing is cached, so a changed
// environment shows in the next call.
struct LanguageEntry {
  uint16_t langid;           // Windows language identifier
  const char* abbreviation;  // the system's abbreviated language name
  const char* language;      // ISO 639 code of POSIX locale names
  const char* country;       // ISO 3166 code, "" for a region without one
};

// Where several rows share a language code, the first is the one a locale
// name without a known country gets (modern Spanish before the traditional
// sort, Brazilian Portuguese as the language's default sublanguage).
constexpr LanguageEntry kLanguages[] = {
    {0x0401, "ARA", "ar", "SA"}, {0x0801, "ARI", "ar", "IQ"}, {0x0C01, "ARE", "ar", "EG"},
    {0x1001, "ARL", "ar", "LY"}, {0x1401, "ARG", "ar", "DZ"}, {0x1801, "ARM", "ar", "MA"},
    {0x1C01, "ART", "ar", "TN"}, {0x2001, "ARO", "ar", "OM"}, {0x2401, "ARY", "ar", "YE"},
    {0x4001, "ARQ", "ar", "QA"},
    {0x0436, "AFK", "af", "ZA"},
    {0x041C, "SQI", "sq", "AL"},
    {0x042D, "EUQ", "eu", "ES"},
    {0x0402, "BGR", "bg", "BG"},
    {0x0423, "BEL", "be", "BY"},
    {0x0403, "CAT", "ca", "ES"},
    {0x0404, "CHT", "zh", "TW"}, {0x0804, "CHS", "zh", "CN"},
    {0x041A, "HRV", "hr", "HR"},
    {0x0405, "CSY", "cs", "CZ"},
    {0x0406, "DAN", "da", "DK"},
    {0x0413, "NLD", "nl", "NL"}, {0x0813, "NLB", "nl", "BE"},
    {0x0409, "ENU", "en", "US"}, {0x0809, "ENG", "en", "GB"}, {0x0C09, "ENA", "en", "AU"},
    {0x1009, "ENC", "en", "CA"}, {0x1409, "ENZ", "en", "NZ"}, {0x1809, "ENI", "en", "IE"},
    {0x1C09, "ENS", "en", "ZA"}, {0x2009, "ENJ", "en", "JM"}, {0x2409, "ENB", "en", ""},
    {0x0425, "ETI", "et", "EE"},
    {0x0438, "FOS", "fo", "FO"},
    {0x0429, "FAR", "fa", "IR"},
    {0x040B, "FIN", "fi", "FI"},
    {0x040C, "FRA", "fr", "FR"}, {0x080C, "FRB", "fr", "BE"}, {0x0C0C, "FRC", "fr", "CA"},
    {0x100C, "FRS", "fr", "CH"}, {0x140C, "FRL", "fr", "LU"},
    {0x0407, "DEU", "de", "DE"}, {0x0807, "DES", "de", "CH"}, {0x0C07, "DEA", "de", "AT"},
    {0x1007, "DEL", "de", "LU"}, {0x1407, "DEC", "de", "LI"},
    {0x0408, "ELL", "el", "GR"},
    {0x040D, "HEB", "he", "IL"},
    {0x040E, "HUN", "hu", "HU"},
    {0x040F, "ISL", "is", "IS"},
    {0x0421, "IND", "id", "ID"},
    {0x0410, "ITA", "it", "IT"}, {0x0810, "ITS", "it", "CH"},
    {0x0411, "JPN", "ja", "JP"},
    {0x0412, "KOR", "ko", "KR"},
    {0x0426, "LVI", "lv", "LV"},
    {0x0427, "LTH", "lt", "LT"},
    {0x0414, "NOR", "nb", "NO"}, {0x0814, "NON", "nn", "NO"},
    {0x0415, "PLK", "pl", "PL"},
    {0x0416, "PTB", "pt", "BR"}, {0x0816, "PTG", "pt", "PT"},
    {0x0418, "ROM", "ro", "RO"},
    {0x0419, "RUS", "ru", "RU"},
    {0x041B, "SKY", "sk", "SK"},
    {0x0424, "SLV", "sl", "SI"},
    {0x0C0A, "ESN", "es", "ES"}, {0x040A, "ESP", "es", "ES"}, {0x080A, "ESM", "es", "MX"},
    {0x100A, "ESG", "es", "GT"}, {0x140A, "ESC", "es", "CR"}, {0x180A, "ESA", "es", "PA"},
    {0x1C0A, "ESD", "es", "DO"}, {0x200A, "ESV", "es", "VE"}, {0x240A, "ESO", "es", "CO"},
    {0x400A, "ESB", "es", "BO"}, {0x440A, "ESE", "es", "SV"}, {0x480A, "ESH", "es", "HN"},
    {0x4C0A, "ESI", "es", "NI"}, {0x500A, "ESU", "es", "PR"},
    {0x041D, "SVE", "sv", "SE"},
    {0x041E, "THA", "th", "TH"},
    {0x041F, "TRK", "tr", "TR"},
    {0x0422, "UKR", "uk", "UA"},
    {0x042A, "VIT", "vi", "VN"},
};

// Language codes that POSIX systems still accept under an older or broader name.
constexpr struct {
  const char* alias;
  const char* language;
} kLanguageAliases[] = {{"no", "nb"}, {"iw", "he"}, {"in", "id"}};

// Scans linearly because the rows are grouped by language, not sorted by identifier.
const LanguageEntry* Find(uint16_t langid) {
  for (const LanguageEntry& e : kLanguages)
    if (e.langid == langid) return &e;
  return nullptr;
}

// Folds ASCII letters only and ignores the C locale, so the result is the same under a Turkish
// locale, where 'I' may fold differently.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

// A neutral sublanguage is replaced by the default one: 0x0007 becomes 0x0407 and gives "DEU". An
// identifier without a row gives null, which the caller must check.
const char* LanguageAbbreviation(uint16_t langid) {
  if (PrimaryLanguage(langid) == kLangNeutral) return "ENU";
  if (SubLanguage(langid) == kSublangNeutral)
    langid = MakeLanguageId(PrimaryLanguage(langid), kSublangDefault);
  const LanguageEntry* e = Find(langid);
  return e ? e->abbreviation : nullptr;
}

// For example, "de_AT.UTF-8" is cut to "de_AT" and gives 0x0C07, while "de_XX" has no matching
// country and falls back to the first German row, 0x0407.
uint16_t LanguageFromPosixLocale(std::string_view name) {
  // language[_territory][.codeset][@modifier]
  name = name.substr(0, name.find_first_of(".@"));
  const size_t underscore = name.find('_');
  std::string_view language = name.substr(0, underscore);
  // Without an underscore, npos + 1 would wrap to 0 and the language itself would be taken for the
  // country.
  const std::string_view country =
      underscore == std::string_view::npos ? std::string_view() : name.substr(underscore + 1);
  // Runs before the table search, which has no rows for the old codes: "no_NO" is looked up as
  // "nb" and gives 0x0414.
  for (const auto& a : kLanguageAliases)
    if (EqualNoCase(language, a.alias)) language = a.language;
  // "C", "POSIX" and an empty name match no row and give 1033 below.

  const LanguageEntry* first = nullptr;
  for (const LanguageEntry& e : kLanguages) {
    if (!EqualNoCase(language, e.language)) continue;
    // The empty check matters because one English row has the country "": without it, a plain "en"
    // would give 0x2409 and not 0x0409.
    if (!country.empty() && EqualNoCase(country, e.country)) return e.langid;
    if (!first) first = &e;
  }
  return first ? first->langid : kLanguageUsEnglish;
}

uint16_t UserLanguage() {
  // This is the POSIX order of precedence, in which an empty variable counts as unset. The first
  // non-empty one decides alone: LC_ALL=C gives US English even if LANG names German.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return LanguageFromPosixLocale(value);
  }
  return kLanguageUsEnglish;
}

// Returns 1 on success, and 0 with the last error set on failure. Success leaves the last error as
// it was.
int Lang_CodeFromLcid(uint32_t lcid, std::span<char> buffer) {
  if (buffer.empty()) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  // Done before the checks below, so a later failure leaves the caller an empty string and not old
  // contents.
  buffer[0] = '\0';
  uint16_t langid = static_cast<uint16_t>(lcid & 0xFFFF);
  const char* abbreviation = nullptr;
  // 0x00010407 passes, with sort order 1 and language 0x0407; 0x00100407 has bit 20 set and ends
  // as an invalid parameter.
  if ((lcid >> 20) == 0) {  // bits 16-19 are the sort order; nothing lies above
    // Must come before the abbreviation lookup, which would see a neutral primary language in
    // these values and answer "ENU" whatever the user's language is.
    if (langid == kLanguageUserDefault || langid == kLanguageSystemDefault)
      langid = UserLanguage();
    abbreviation = LanguageAbbreviation(langid);
  }
  if (!abbreviation) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const size_t length = std::strlen(abbreviation);
  // The NUL needs room too: a three-letter abbreviation takes a buffer of at least 4, and nothing
  // is cut short to fit.
  if (length + 1 > buffer.size()) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  std::memcpy(buffer.data(), abbreviation, length + 1);
  return 1;
}

}  // namespace kelto::sys

// Languages: the Windows language identifiers (LANGID) that the system passes
// between its deliverables, with the three-letter abbreviations of the
// system's locale table, which name the language modules and user-interface
// resource libraries ("IBX%s4.DLL" with "ENU" is the US English module); and
// the user's language, taken from the POSIX locale environment.
//
// A LANGID is a primary language in bits 0-9 and a sublanguage in bits 10-15;
// a locale identifier (LCID) adds a sort order in bits 16-19. Identifiers and
// abbreviations are stored in registry values and file names: they cannot be
// changed without a compatibility break.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelto::sys {

inline constexpr uint16_t kLangNeutral = 0x00;     // primary: no language
inline constexpr uint16_t kLangEnglish = 0x09;     // primary: English
inline constexpr uint16_t kSublangNeutral = 0x00;  // sublanguage: none
inline constexpr uint16_t kSublangDefault = 0x01;  // sublanguage: the language's main one
inline constexpr uint16_t kLanguageUsEnglish = 1033;   // 0x0409, "ENU"
inline constexpr uint16_t kLanguageUkEnglish = 2057;   // 0x0809, "ENG"
inline constexpr uint16_t kLanguageUserDefault = 0x0400;    // the user's language
inline constexpr uint16_t kLanguageSystemDefault = 0x0800;  // the system's language

constexpr uint16_t PrimaryLanguage(uint16_t langid) { return langid & 0x3FF; }
constexpr uint16_t SubLanguage(uint16_t langid) { return langid >> 10; }
constexpr uint16_t MakeLanguageId(uint16_t primary, uint16_t sublanguage) {
  return static_cast<uint16_t>((sublanguage << 10) | (primary & 0x3FF));
}

// The three-letter abbreviation of a language ("ENU" for 1033, "ENG" for
// 2057, "DEU" for 1031), or nullptr when the table has none. A neutral
// primary language gives "ENU"; a known primary language with the neutral
// sublanguage gives the abbreviation of its default sublanguage ("DEU" for
// 0x0007).
const char* LanguageAbbreviation(uint16_t langid);

// The language of a POSIX locale name ("en_GB.UTF-8" gives 2057, "de" gives
// 1031). "C", "POSIX", an empty name and a language the table lacks give
// 1033; a known language in a country the table lacks gives the language's
// main identifier.
uint16_t LanguageFromPosixLocale(std::string_view name);

// The user's language: the first of LC_ALL, LC_MESSAGES and LANG that is set
// and not empty, read by LanguageFromPosixLocale; 1033 when none is.
uint16_t UserLanguage();

// Empties `buffer`, writes the locale's abbreviated language name into it and
// answers 1 when the buffer then holds one, else 0. The user-default and
// system-default locales (0x0400, 0x0800) stand for the user's language. A
// locale with no name, or a buffer too small for the name and its NUL,
// leaves the buffer empty and sets the last error (87 and 122).
int Lang_CodeFromLcid(uint32_t lcid, std::span<char> buffer);

}  // namespace kelto::sys

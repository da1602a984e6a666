/*
 * Writes a date and time as text in a layout picked by language: month first on a 12-hour clock
 * for US English, day first for other English, year first otherwise. One function formats a given
 * time; the other passes it the current local time and the user's language.
 */
#include "server/store/regional_time.h"

#include <cstdio>

#include "platform/sys/locale.h"

namespace kelto::store {

void FormatRegionalDateTime(const std::tm& when, uint16_t language, std::span<char> buffer) {
  if (buffer.empty()) return;
  const int year = when.tm_year + 1900, month = when.tm_mon + 1, day = when.tm_mday;
  const int hour = when.tm_hour, minute = when.tm_min, second = when.tm_sec;
  if (language == sys::kLanguageUsEnglish) {
    // Midnight and noon both show as 12: hour 0 gives 12 AM, 13 gives 1 PM.
    const int twelve = hour % 12 == 0 ? 12 : hour % 12;
    std::snprintf(buffer.data(), buffer.size(), "%d/%d/%04d %d:%02d:%02d %s", month, day, year,
                  twelve, minute, second, hour < 12 ? "AM" : "PM");
  } else if (sys::PrimaryLanguage(language) == sys::kLangEnglish) {
    std::snprintf(buffer.data(), buffer.size(), "%02d/%02d/%04d %02d:%02d:%02d", day, month, year,
                  hour, minute, second);
  } else {
    std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                  hour, minute, second);
  }
}

void GetRegionalDateTime(std::span<char> buffer) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  FormatRegionalDateTime(local, sys::UserLanguage(), buffer);
}

}  // namespace kelto::store

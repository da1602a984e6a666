// The current date and time as the user's region writes them, for the
// setting a save stamps into an infobase ("ird"), which users read.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>

namespace kelto::store {

// The buffer of the "ird" setting, NUL included.
inline constexpr size_t kRegionalDateTimeBytes = 128;

// The local date and time now in the short date and long time forms of the
// user's language, cut to buffer.size() - 1 characters and terminated.
void GetRegionalDateTime(std::span<char> buffer);

// The same for a given moment and language: US English "12/26/2026 10:05:09
// PM"; the other English languages "26/12/2026 22:05:09"; every other
// language "2026-12-26 22:05:09".
void FormatRegionalDateTime(const std::tm& when, uint16_t language, std::span<char> buffer);

}  // namespace kelto::store

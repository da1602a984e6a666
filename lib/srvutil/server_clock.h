// The clock of the servers: the local date and time as records, and the
// millisecond tick count.
#pragma once

#include <cstdint>

namespace kelto::srv {

struct ClockDate {
  int32_t month;  // 1-12
  int32_t day;    // 1-31
  int32_t year;   // four digits
};

struct ClockTime {
  int32_t hour;    // 0-23
  int32_t minute;  // 0-59
  int32_t second;  // 0-59
};

void Clock_GetDate(ClockDate* date);
void Clock_GetTime(ClockTime* time);
// Milliseconds since the system started, wrapping at 32 bits.
uint32_t Clock_Ticks();

}  // namespace kelto::srv

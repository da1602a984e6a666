/*
 * Splits the local wall clock, read afresh on each call, into date or time fields, and passes on
 * the system's tick count.
 */
#include "lib/srvutil/server_clock.h"

#include <ctime>

#include "platform/sys/ticks.h"

namespace kelto::srv {

namespace {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

// std::tm counts months from 0 and years from 1900, so a month of 6 and a year of 124 become 7 and
// 2024.
void Clock_GetDate(ClockDate* date) {
  std::tm local = LocalNow();
  *date = ClockDate{local.tm_mon + 1, local.tm_mday, local.tm_year + 1900};
}

void Clock_GetTime(ClockTime* time) {
  std::tm local = LocalNow();
  *time = ClockTime{local.tm_hour, local.tm_min, local.tm_sec};
}

uint32_t Clock_Ticks() { return sys::GetTickCount(); }

}  // namespace kelto::srv

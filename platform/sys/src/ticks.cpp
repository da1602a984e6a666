/*
 * Reads time and sleeps by the monotonic clock, which setting the wall clock does not move. Sleep
 * waits for an absolute time from MonotonicDeadline, and SystemClock offers both services through
 * the Clock interface.
 */
#include "platform/sys/ticks.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace kelto::sys {

namespace {

timespec MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

class SystemClockImpl final : public Clock {
 public:
  uint32_t Ticks() override { return GetTickCount(); }
  void Sleep(uint32_t ms) override { sys::Sleep(ms); }
};

}  // namespace

uint32_t GetTickCount() {
  const timespec ts = MonotonicNow();
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                      static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
  return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == kInfinite) {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) pause();
  }
  // An absolute deadline, so that signals that interrupt the sleep do not
  // stretch it.
  const timespec deadline = MonotonicDeadline(ms);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

timespec MonotonicDeadline(uint32_t ms) {
  timespec deadline = MonotonicNow();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Both parts are below one second, so one carry is enough: 0.7 s plus 1500 ms gives 1.2 s of
  // nanoseconds, stored as 0.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

void ManualClock::Sleep(uint32_t ms) {
  Advance(ms);
  sched_yield();
}

}  // namespace kelto::sys

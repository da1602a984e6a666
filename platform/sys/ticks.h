// Time: a wrapping 32-bit millisecond tick counter over the monotonic clock,
// sleeps, and the clock seam through which time-dependent code reads both so
// that tests can drive it.
//
// Tick arithmetic is modular: the counter wraps to 0 about every 49.7 days, so
// an elapsed time is always `now - start` in uint32_t, never a comparison of
// two tick values.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace kelto::sys {

// A time-out that never expires (waits and Sleep). Seen by callers as a plain
// number; cannot be changed without a compatibility break.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Milliseconds of the monotonic clock, truncated to 32 bits.
uint32_t GetTickCount();

// Suspends the calling thread for `ms` milliseconds of the monotonic clock,
// resuming after signals. 0 gives up the rest of the time slice; kInfinite
// never returns.
void Sleep(uint32_t ms);

// The CLOCK_MONOTONIC instant `ms` milliseconds from now, for the absolute
// deadlines of this layer's timed waits (ms must not be kInfinite).
timespec MonotonicDeadline(uint32_t ms);

// Where code whose behaviour depends on time reads ticks and sleeps. Code
// takes a Clock& (default: SystemClock()) instead of calling the functions
// above, so that a test can hand it a ManualClock. Implementations are
// thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t Ticks() = 0;          // current tick count
  virtual void Sleep(uint32_t ms) = 0;   // lets `ms` ticks pass
};

// The process's clock over GetTickCount and Sleep. Lives for the process.
Clock& SystemClock();

// A clock that moves only when told to. Sleep advances it by the time slept
// (and yields), so a retry loop that sleeps until a time-out runs to its end
// at once and sees exactly the ticks it waited for.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint32_t start = 0) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint32_t Ticks() override { return now_.load(std::memory_order_acquire); }
  void Sleep(uint32_t ms) override;
  void Advance(uint32_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }
  void Set(uint32_t ticks) { now_.store(ticks, std::memory_order_release); }

 private:
  std::atomic<uint32_t> now_;  // current tick count, wraps like the real one
};

}  // namespace kelto::sys

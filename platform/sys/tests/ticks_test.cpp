#include "platform/sys/ticks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelto::sys {

namespace {

TEST(Ticks, FollowTheMonotonicClockInMilliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t expected = static_cast<uint32_t>(
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  // Same clock, read a moment apart: the difference is tiny (modular).
  EXPECT_LT(sys::GetTickCount() - expected, 1000u);
}

TEST(Ticks, SleepLetsAtLeastThatMuchTimePass) {
  const uint32_t start = sys::GetTickCount();
  sys::Sleep(30);
  EXPECT_GE(sys::GetTickCount() - start, 30u);
  sys::Sleep(0);  // a yield, returns
}

TEST(Ticks, ManualClockMovesOnlyWhenToldAndWraps) {
  sys::ManualClock clock(0xFFFFFFF0u);
  sys::Clock& c = clock;
  const uint32_t start = c.Ticks();
  EXPECT_EQ(c.Ticks(), start);
  c.Sleep(0x20);  // crosses the wrap
  EXPECT_EQ(c.Ticks(), 0x10u);
  EXPECT_EQ(c.Ticks() - start, 0x20u);
  clock.Set(7);
  clock.Advance(3);
  EXPECT_EQ(c.Ticks(), 10u);
}

TEST(Ticks, ManualClockAdvancesFromManyThreads) {
  sys::ManualClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.Sleep(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.Ticks(), 4000u);
}

TEST(Ticks, SystemClockReadsTheTickCounter) {
  // Read between two readings of the counter, which may move on meanwhile.
  const uint32_t before = sys::GetTickCount();
  const uint32_t clock = sys::SystemClock().Ticks();
  const uint32_t after = sys::GetTickCount();
  EXPECT_LE(clock - before, after - before);
}

}  // namespace

}  // namespace kelto::sys

#include "platform/sys/threads.h"

#include "platform/sys/sync.h"
#include "platform/sys/ticks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kelto::sys {

namespace {

size_t CurrentStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

int CurrentNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(Threads, StackIsAtLeastOneMebibyteWhateverIsAsked) {
  const size_t asked[] = {0, 16324, 16384, 64 * 1024, 4 * sys::kMinThreadStack};
  for (size_t ask : asked) {
    size_t got = 0;
    auto thread = sys::Thread::Start([&] { got = CurrentStackSize(); }, ask);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->Wait(sys::kInfinite));
    EXPECT_GE(got, std::max(ask, sys::kMinThreadStack)) << "asked " << ask;
  }
}

TEST(Threads, IdsAreNonZeroStableAndUnique) {
  const uint32_t mine = sys::CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(sys::CurrentThreadId(), mine);

  std::mutex mutex;
  std::set<uint32_t> seen{mine};
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (int i = 0; i < 16; ++i) {
    threads.push_back(sys::Thread::Start([&] {
      const uint32_t id = sys::CurrentThreadId();
      EXPECT_EQ(sys::CurrentThreadId(), id);
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(seen.insert(id).second);
    }));
    ASSERT_NE(threads.back(), nullptr);
  }
  for (auto& t : threads) ASSERT_TRUE(t->Wait(sys::kInfinite));
  EXPECT_EQ(seen.size(), 17u);
  // The handle knows the id the thread sees.
  for (auto& t : threads) EXPECT_EQ(seen.count(t->id()), 1u);
}

TEST(Threads, WaitTimesOutWhileTheThreadRuns) {
  std::atomic<bool> go{false};
  auto thread = sys::Thread::Start([&] {
    while (!go.load()) sys::Sleep(1);
  });
  ASSERT_NE(thread, nullptr);
  const uint32_t start = sys::GetTickCount();
  EXPECT_FALSE(thread->Wait(20));
  EXPECT_GE(sys::GetTickCount() - start, 20u);
  EXPECT_FALSE(thread->Wait(0));
  go = true;
  EXPECT_TRUE(thread->Wait(sys::kInfinite));
  EXPECT_TRUE(thread->Wait(0));  // stays ended
}

// The handle is only a handle: destroyed while the thread waits, the thread
// still runs its body to the end, after the handle went. (The event is shared
// with the thread, which may still be inside Set when the wait returns.)
TEST(Threads, AHandleDestroyedEarlyLeavesTheThreadRunning) {
  std::atomic<bool> go{false}, saw_go{false};
  auto finished = std::make_shared<sys::Event>(sys::EventReset::kManual, false);
  auto thread = sys::Thread::Start([&go, &saw_go, finished] {
    while (!go.load()) sys::Sleep(1);
    saw_go = true;
    finished->Set();
  });
  ASSERT_NE(thread, nullptr);
  thread.reset();
  go = true;
  ASSERT_EQ(finished->Wait(60000), 0u) << "the thread never finished its body";
  EXPECT_TRUE(saw_go.load());
}

TEST(Threads, PriorityIsBestEffortFromInsideAndOutside) {
  // Lowering works without privileges; raising may not, and must not fail.
  int inside = -100, outside = -100;
  std::atomic<bool> parked{false}, go{false};
  auto lowered = sys::Thread::Start([&] {
    sys::SetCurrentThreadPriority(sys::ThreadPriority::kBelowNormal);
    inside = CurrentNice();
    sys::SetCurrentThreadPriority(sys::ThreadPriority::kTimeCritical);
    parked = true;
    while (!go.load()) sys::Sleep(1);
    outside = CurrentNice();
  });
  ASSERT_NE(lowered, nullptr);
  while (!parked.load()) sys::Sleep(1);
  lowered->SetPriority(sys::ThreadPriority::kLowest);
  go = true;
  ASSERT_TRUE(lowered->Wait(sys::kInfinite));
  EXPECT_EQ(inside, 5);
  EXPECT_GE(outside, 10);  // 10 as asked; higher when this process runs niced
  lowered->SetPriority(sys::ThreadPriority::kHighest);  // ended: nothing happens

  // Asked for before the body begins: applied when it does.
  int early = -100;
  std::atomic<bool> ready{false};
  auto idle = sys::Thread::Start([&] {
    while (!ready.load()) sys::Sleep(1);
    early = CurrentNice();
  });
  ASSERT_NE(idle, nullptr);
  idle->SetPriority(sys::ThreadPriority::kIdle);
  ready = true;
  ASSERT_TRUE(idle->Wait(sys::kInfinite));
  EXPECT_EQ(early, 19);
}

std::atomic<int> destroyed_sum{0};
std::atomic<bool> destructor_done{false};

void AddValue(void* value) {
  sys::Sleep(20);  // a late destructor shows whether Wait waited for it
  destroyed_sum += static_cast<int>(reinterpret_cast<intptr_t>(value));
  destructor_done = true;
}

TEST(ThreadSlots, HoldOneValuePerThreadAndRunTheirDestructorAtThreadEnd) {
  auto slot = sys::ThreadSlot::Create(AddValue);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->Get(), nullptr);
  ASSERT_TRUE(slot->Set(reinterpret_cast<void*>(intptr_t{1000})));

  destroyed_sum = 0;
  void* seen_at_start = reinterpret_cast<void*>(1);
  auto thread = sys::Thread::Start([&] {
    seen_at_start = slot->Get();
    slot->Set(reinterpret_cast<void*>(intptr_t{7}));
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(thread->Wait(sys::kInfinite));
  EXPECT_EQ(seen_at_start, nullptr);
  EXPECT_TRUE(destructor_done.load());  // Wait covers the slot destructors
  EXPECT_EQ(destroyed_sum.load(), 7);
  EXPECT_EQ(slot->Get(), reinterpret_cast<void*>(intptr_t{1000}));  // ours untouched

  // A thread that leaves its value null gets no destructor call.
  auto empty = sys::Thread::Start([] {});
  ASSERT_NE(empty, nullptr);
  ASSERT_TRUE(empty->Wait(sys::kInfinite));
  EXPECT_EQ(destroyed_sum.load(), 7);
  slot->Set(nullptr);
}

TEST(ThreadSlots, AFreedSlotRunsNoDestructorForValuesLeftBehind) {
  destroyed_sum = 0;
  auto slot = sys::ThreadSlot::Create(AddValue);
  ASSERT_NE(slot, nullptr);
  std::atomic<bool> set{false}, freed{false};
  auto thread = sys::Thread::Start([&] {
    slot->Set(reinterpret_cast<void*>(intptr_t{5}));
    set = true;
    while (!freed.load()) sys::Sleep(1);
  });
  ASSERT_NE(thread, nullptr);
  while (!set.load()) sys::Sleep(1);
  slot.reset();
  freed = true;
  ASSERT_TRUE(thread->Wait(sys::kInfinite));
  EXPECT_EQ(destroyed_sum.load(), 0);
}

}  // namespace

}  // namespace kelto::sys

#include "platform/sys/sync.h"

#include "platform/sys/last_error.h"
#include "platform/sys/process.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Named objects of each test live in its own folder.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sys_sync_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("KELTO_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::unique_ptr<sys::Process> Helper(std::vector<std::string> args) {
    const char* bin = std::getenv("KELTO_BIN_DIR");
    args.insert(args.begin(), std::string(bin != nullptr ? bin : ".") + "/sys_test_helper");
    return sys::Process::Start(args);
  }
  static int ExitCode(sys::Process& process) {
    EXPECT_EQ(process.Wait(20000), 0u);
    return process.exit_code();
  }
  static void WaitNamed(const std::string& name) {
    auto event = sys::Event::OpenNamed(name, sys::EventReset::kManual, false);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->Wait(20000), 0u) << name;
  }
  // A helper process that owns the mutex until the event `release` is set;
  // returns once it owns it.
  static std::unique_ptr<sys::Process> Hold(const std::string& mutex, const std::string& release) {
    auto holder = Helper({"hold", mutex, "owned-" + mutex, release});
    EXPECT_NE(holder, nullptr);
    if (holder != nullptr) WaitNamed("owned-" + mutex);
    return holder;
  }

  std::string dir_;
};

TEST(CriticalSections, AreReentrantAndExcludeOtherThreads) {
  sys::CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // again, by its owner
  bool other = true;
  auto probe = [&] {
    auto thread = sys::Thread::Start([&] {
      other = cs.TryEnter();
      if (other) cs.Leave();
    });
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->Wait(sys::kInfinite));
  };
  probe();
  EXPECT_FALSE(other);
  cs.Leave();
  probe();
  EXPECT_FALSE(other);  // still entered once
  cs.Leave();
  probe();
  EXPECT_TRUE(other);

  int counter = 0;
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (int t = 0; t < 4; ++t)
    threads.push_back(sys::Thread::Start([&] {
      for (int i = 0; i < 10000; ++i) {
        sys::LockGuard guard(cs);
        sys::LockGuard again(cs);
        ++counter;
      }
    }));
  for (auto& t : threads) ASSERT_TRUE(t->Wait(sys::kInfinite));
  EXPECT_EQ(counter, 40000);
}

TEST(FairCriticalSections, HandOverInArrivalOrderEvenToAnOwnerThatComesStraightBack) {
  sys::FairCriticalSection lock;
  std::mutex order_mutex;
  std::vector<char> order;
  auto note = [&](char who) {
    std::lock_guard<std::mutex> l(order_mutex);
    order.push_back(who);
  };

  lock.Enter();
  lock.Enter();  // re-entrant
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (char who : {'b', 'c'}) {
    const uint32_t before = lock.Waiters();
    threads.push_back(sys::Thread::Start([&, who] {
      sys::LockGuard guard(lock);
      note(who);
    }));
    while (lock.Waiters() == before) sys::Sleep(1);  // queued
  }
  EXPECT_FALSE(threads[0]->Wait(0));
  lock.Leave();
  EXPECT_EQ(lock.Waiters(), 2u);  // still ours: entered twice
  // A step point: give the lock up and take it straight back.
  lock.Leave();
  lock.Enter();
  note('a');
  lock.Leave();
  for (auto& t : threads) ASSERT_TRUE(t->Wait(sys::kInfinite));
  EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'a'}));

  EXPECT_TRUE(lock.TryEnter());
  auto other = sys::Thread::Start([&] { EXPECT_FALSE(lock.TryEnter()); });
  ASSERT_TRUE(other->Wait(sys::kInfinite));
  lock.Leave();
  EXPECT_EQ(lock.Waiters(), 0u);
}

TEST(Events, ResetKindsAndTimedWaits) {
  struct Case {
    sys::EventReset reset;
    bool initial;
    std::vector<uint32_t> waits;  // results of Wait(0) in a row
  };
  const Case cases[] = {
      {sys::EventReset::kManual, true, {0, 0, 0}},
      {sys::EventReset::kAuto, true, {0, sys::kWaitTimeout, sys::kWaitTimeout}},
      {sys::EventReset::kManual, false, {sys::kWaitTimeout}},
      {sys::EventReset::kAuto, false, {sys::kWaitTimeout}},
  };
  for (const Case& c : cases) {
    sys::Event event(c.reset, c.initial);
    for (uint32_t expected : c.waits) EXPECT_EQ(event.Wait(0), expected);
  }

  sys::Event manual(sys::EventReset::kManual, false);
  manual.Set();
  manual.Set();
  EXPECT_EQ(manual.Wait(0), 0u);
  manual.Reset();
  const uint32_t start = sys::GetTickCount();
  EXPECT_EQ(manual.Wait(30), sys::kWaitTimeout);
  EXPECT_GE(sys::GetTickCount() - start, 30u);
}

// Two threads wait; one Set releases one waiter of an auto-reset event and
// both waiters of a manual-reset one.
TEST(Events, SetReleasesOneAutoWaiterOrEveryManualWaiter) {
  for (sys::EventReset reset : {sys::EventReset::kAuto, sys::EventReset::kManual}) {
    sys::Event event(reset, false);
    std::atomic<int> released{0}, timed_out{0}, started{0};
    std::vector<std::unique_ptr<sys::Thread>> threads;
    for (int i = 0; i < 2; ++i)
      threads.push_back(sys::Thread::Start([&] {
        ++started;
        (event.Wait(400) == 0 ? released : timed_out)++;
      }));
    while (started.load() < 2) sys::Sleep(1);
    event.Set();
    for (auto& t : threads) ASSERT_TRUE(t->Wait(sys::kInfinite));
    const bool manual = reset == sys::EventReset::kManual;
    EXPECT_EQ(released.load(), manual ? 2 : 1);
    EXPECT_EQ(timed_out.load(), manual ? 0 : 1);
    EXPECT_EQ(event.Wait(0), manual ? 0u : sys::kWaitTimeout);
  }
}

TEST_F(SyncTest, NamedEventsAreOpenedByNameAndKeepTheCreatorsKind) {
  sys::SetLastError(99);
  auto first = sys::Event::OpenNamed("Kelto Work", sys::EventReset::kAuto, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sys::GetLastError(), 0u);
  auto second = sys::Event::OpenNamed("Kelto Work", sys::EventReset::kManual, true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorAlreadyExists);
  EXPECT_EQ(second->Wait(0), sys::kWaitTimeout);  // the creator's state
  first->Set();
  EXPECT_EQ(second->Wait(0), 0u);
  EXPECT_EQ(first->Wait(0), sys::kWaitTimeout);  // auto reset, as created
  // A mutex of the same name is another object.
  EXPECT_NE(sys::NamedMutex::Open("Kelto Work"), nullptr);
}

TEST_F(SyncTest, NamedObjectNamesStayInsideTheirFolderAndForeignFilesAreRefused) {
  sys::SetLastError(0);
  EXPECT_EQ(sys::Event::OpenNamed("", sys::EventReset::kAuto, false), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidName);
  EXPECT_EQ(sys::NamedMutex::Open(std::string(300, 'x')), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorFilenameExcedRange);

  ASSERT_NE(sys::NamedMutex::Open("../../etc/x\\Global/y"), nullptr);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
  }
  EXPECT_EQ(files, 1);

  std::ofstream(dir_ + "/kelto-event-Damaged") << "not an event, but long enough to map";
  EXPECT_EQ(sys::Event::OpenNamed("Damaged", sys::EventReset::kAuto, false), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidHandle);
}

TEST_F(SyncTest, NamedMutexIsRecursivePerThread) {
  auto mutex = sys::NamedMutex::Open("Recursive");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(mutex->Wait(0), 0u);
  ASSERT_EQ(mutex->Wait(100), 0u);
  auto other = sys::Thread::Start([&] {
    EXPECT_EQ(mutex->Wait(20), sys::kWaitTimeout);
    EXPECT_FALSE(mutex->Release());
    EXPECT_EQ(sys::GetLastError(), sys::kErrorNotOwner);
  });
  ASSERT_TRUE(other->Wait(sys::kInfinite));
  EXPECT_TRUE(mutex->Release());
  EXPECT_TRUE(mutex->Release());
  EXPECT_FALSE(mutex->Release());
  EXPECT_EQ(sys::GetLastError(), sys::kErrorNotOwner);
}

TEST_F(SyncTest, ProcessesContendForANamedMutexWithTimeOuts) {
  auto holder = Hold("Session", "release");
  ASSERT_NE(holder, nullptr);

  // This process and a second helper both fail to get it in time.
  auto mutex = sys::NamedMutex::Open("Session");
  ASSERT_NE(mutex, nullptr);
  const uint32_t start = sys::GetTickCount();
  EXPECT_EQ(mutex->Wait(50), sys::kWaitTimeout);
  EXPECT_GE(sys::GetTickCount() - start, 50u);
  auto late = Helper({"try", "Session", "50"});
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(ExitCode(*late), 1);

  // Released: a waiter gets it.
  auto waiting = Helper({"try", "Session", "20000"});
  ASSERT_NE(waiting, nullptr);
  sys::Event::OpenNamed("release", sys::EventReset::kManual, false)->Set();
  EXPECT_EQ(ExitCode(*holder), 0);
  EXPECT_EQ(ExitCode(*waiting), 0);
  EXPECT_EQ(mutex->Wait(20000), 0u);
  EXPECT_TRUE(mutex->Release());
}

TEST_F(SyncTest, AKilledOwnerReleasesTheNamedMutex) {
  auto holder = Hold("Shell", "never");
  ASSERT_NE(holder, nullptr);
  auto mutex = sys::NamedMutex::Open("Shell");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(mutex->Wait(0), sys::kWaitTimeout);
  ASSERT_TRUE(holder->Kill());
  EXPECT_EQ(ExitCode(*holder), 128 + SIGKILL);
  ASSERT_EQ(mutex->Wait(20000), 0u);  // taken over
  auto other = Helper({"try", "Shell", "0"});
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ExitCode(*other), 1);  // ours now
  EXPECT_TRUE(mutex->Release());
  auto after = Helper({"try", "Shell", "0"});
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(ExitCode(*after), 0);
}

// Two processes wait on one named event: a Set releases exactly one of them
// from an auto-reset event (the other times out) and both from a manual-reset
// one, which stays set.
TEST_F(SyncTest, ProcessesContendForANamedEvent) {
  struct Case {
    const char* name;
    sys::EventReset reset;
    const char* timeout_ms;
    int timed_out;       // waiters that time out (exit code 1)
    uint32_t wait_after;  // this process's Wait(0) afterwards
  };
  const Case cases[] = {
      {"Work", sys::EventReset::kAuto, "1500", 1, sys::kWaitTimeout},
      {"Done", sys::EventReset::kManual, "20000", 0, 0},
  };
  for (const Case& c : cases) {
    auto event = sys::Event::OpenNamed(c.name, c.reset, false);
    ASSERT_NE(event, nullptr);
    std::unique_ptr<sys::Process> waiters[2];
    for (int i = 0; i < 2; ++i) {
      const std::string ready = std::string(c.name) + "-ready" + std::to_string(i);
      waiters[i] = Helper({"wait", c.name, c.timeout_ms, ready});
      ASSERT_NE(waiters[i], nullptr);
      WaitNamed(ready);
    }
    event->Set();
    EXPECT_EQ(ExitCode(*waiters[0]) + ExitCode(*waiters[1]), c.timed_out) << c.name;
    EXPECT_EQ(event->Wait(0), c.wait_after) << c.name;
  }
}

}  // namespace

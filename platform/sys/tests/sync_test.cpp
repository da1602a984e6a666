#include "platform/sys/sync.h"

#include "platform/sys/last_error.h"
#include "platform/sys/process.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelto::sys {

namespace {

namespace fs = std::filesystem;

// True while thread `tid` of process `pid` sleeps in a futex wait of the
// kind events use: then it is counted as a waiter, which a test of how Sets
// meet waiters must know before it sets.
bool InFutexWait(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = 0;
  std::string address, op;
  if (!(in >> number >> address >> op) || number != SYS_futex) return false;
  return (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

void AwaitFutexWait(pid_t pid, pid_t tid) {
  for (int i = 0; i < 20000 && !InFutexWait(pid, tid); ++i) sys::Sleep(1);
  ASSERT_TRUE(InFutexWait(pid, tid)) << pid << "/" << tid;
}

// Named objects of each test live in its own folder.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_RUNTIME_DIR", dir_);
    env_.Set("KELTO_REGISTRY_DIR", dir_);
  }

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

  testing::TempDir temp_{"sys_sync"};
  std::string dir_ = temp_.path();
  testing::ScopedEnv env_;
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

// Sets and Resets meet waiters that already sleep on an auto-reset event:
// each Set with a waiter left releases one and leaves the event unset, a Set
// beyond the waiters sets it, and a Reset takes back no release a waiter was
// given. Several rounds, as a lost release shows only when a Set comes
// before the woken waiter runs.
TEST(Events, EverySetOfAnAutoResetEventReleasesAWaiterOrSetsIt) {
  struct Case {
    int waiters;
    const char* steps;    // S: Set, R: Reset, in a row
    uint32_t wait_after;  // Wait(0) once the waiters are done
  };
  const Case cases[] = {
      {2, "SS", sys::kWaitTimeout},
      {1, "SR", sys::kWaitTimeout},
      {1, "SS", 0},
      {2, "SSS", 0},
      {0, "SS", 0},
  };
  for (const Case& c : cases) {
    sys::Event event(sys::EventReset::kAuto, false);
    for (int round = 0; round < 10; ++round) {
      std::atomic<int> released{0};
      std::vector<std::atomic<pid_t>> tids(static_cast<size_t>(c.waiters));
      std::vector<std::unique_ptr<sys::Thread>> threads;
      for (auto& tid : tids)
        threads.push_back(sys::Thread::Start([&] {
          tid = gettid();
          if (event.Wait(5000) == 0) ++released;
        }));
      for (auto& tid : tids) {
        while (tid.load() == 0) sys::Sleep(1);
        AwaitFutexWait(getpid(), tid.load());
      }
      for (const char* step = c.steps; *step != '\0'; ++step)
        *step == 'S' ? event.Set() : event.Reset();
      for (auto& t : threads) ASSERT_TRUE(t->Wait(sys::kInfinite));
      ASSERT_EQ(released.load(), c.waiters) << c.steps << " round " << round;
      ASSERT_EQ(event.Wait(0), c.wait_after) << c.steps << " round " << round;
      ASSERT_EQ(event.Wait(0), sys::kWaitTimeout) << c.steps << " round " << round;
    }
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
}

// A name belongs to one object, mutex or event, whichever process made it.
TEST_F(SyncTest, MutexesAndEventsShareOneNameSpace) {
  ASSERT_NE(sys::Event::OpenNamed("Mine", sys::EventReset::kAuto, false), nullptr);
  ASSERT_NE(sys::NamedMutex::Open("MyMutex"), nullptr);
  auto mutex_maker = Helper({"try", "TheirMutex", "0"});
  ASSERT_NE(mutex_maker, nullptr);
  EXPECT_EQ(ExitCode(*mutex_maker), 0);
  auto event_maker = Helper({"wait", "TheirEvent", "0", "TheirEvent-ready"});
  ASSERT_NE(event_maker, nullptr);
  EXPECT_EQ(ExitCode(*event_maker), 1);

  for (const char* name : {"Mine", "TheirEvent"}) {
    sys::SetLastError(0);
    EXPECT_EQ(sys::NamedMutex::Open(name), nullptr) << name;
    EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidHandle) << name;
  }
  for (const char* name : {"MyMutex", "TheirMutex"}) {
    sys::SetLastError(0);
    EXPECT_EQ(sys::Event::OpenNamed(name, sys::EventReset::kManual, false), nullptr) << name;
    EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidHandle) << name;
  }
  // Also once this process has mapped the other process's mutex.
  ASSERT_NE(sys::NamedMutex::Open("TheirMutex"), nullptr);
  EXPECT_EQ(sys::Event::OpenNamed("TheirMutex", sys::EventReset::kManual, false), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidHandle);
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

  std::ofstream(dir_ + "/kelto-Damaged") << "not an event, but long enough to map";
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
// from an auto-reset event (the other times out), two Sets release both, and
// a Set releases both from a manual-reset one, which stays set.
TEST_F(SyncTest, ProcessesContendForANamedEvent) {
  struct Case {
    const char* name;
    sys::EventReset reset;
    int sets;
    const char* timeout_ms;
    int timed_out;       // waiters that time out (exit code 1)
    uint32_t wait_after;  // this process's Wait(0) afterwards
  };
  const Case cases[] = {
      {"Work", sys::EventReset::kAuto, 1, "1500", 1, sys::kWaitTimeout},
      {"Pair", sys::EventReset::kAuto, 2, "5000", 0, sys::kWaitTimeout},
      {"Done", sys::EventReset::kManual, 1, "20000", 0, 0},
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
      const auto pid = static_cast<pid_t>(waiters[i]->pid());
      AwaitFutexWait(pid, pid);
    }
    for (int i = 0; i < c.sets; ++i) event->Set();
    EXPECT_EQ(ExitCode(*waiters[0]) + ExitCode(*waiters[1]), c.timed_out) << c.name;
    EXPECT_EQ(event->Wait(0), c.wait_after) << c.name;
  }
}

}  // namespace

}  // namespace kelto::sys

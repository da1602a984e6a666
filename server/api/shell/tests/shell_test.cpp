/*
 * Exercises the server shell from its parts up to the whole process. The first tests build their
 * own handle table or gate, or call ExportCall with no messages loaded. The process tests go
 * through Shell_Initialize, which loads the messages and the log drivers, run bodies under
 * Srv_Frame and end with Shell_Terminate. They share the one ShellProcess behind Shell_Process(),
 * so a flag set or an initialisation made in one test must be undone before the next. The last two
 * check the accepted form of a server name and how the user's and the machine's registry values
 * are merged.
 */
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "server/api/shell/export_call.h"
#include "server/api/shell/handle_table.h"
#include "server/api/shell/registry_list.h"
#include "server/api/shell/server_gate.h"
#include "server/api/shell/shell.h"
#include "server/api/shell/tests/shell_fixture.h"

namespace kelto::api {
namespace {

// The suffix holds the location, then the error class: the 3 here is the same 3 that Srv_Frame
// returns for a refused call.
constexpr char kRefused[] =
    "Access to server denied during interactive query.  Finish the current query and try "
    "again.\n\n(4011,3)";

// A frame's error text (512 bytes, as every export gets).
struct Err {
  char text[kSrvErrorBytes];
  // There is no NUL until a failing call writes one, so str() may be read only after a failure; a
  // success is checked through text[0].
  Err() { std::fill(std::begin(text), std::end(text), '#'); }
  std::string str() const { return text; }
};

TEST(ShellExportCall, WhatABodyRaisesBecomesAClassAndAText) {
  Err ok;
  EXPECT_EQ(ExportCall(ok.text, [] {}), 0);
  EXPECT_EQ(ok.text[0], '#');  // left alone

  Err raised;
  std::string long_text(700, 'a');
  EXPECT_EQ(
      ExportCall(raised.text,
                 [&] { srv::ServerError_ThrowText(5, srv::kNoSysError, 901, "%1!s!", long_text); }),
      5);
  EXPECT_EQ(raised.str(), std::string(511, 'a'));  // 511 characters and a NUL

  // Without a message module the other failures give their suffix.
  Err memory, other;
  // Running out of memory has a location of its own, 4000, while other foreign exceptions share
  // 4001; both come back as class 1.
  EXPECT_EQ(ExportCall(memory.text, [] { throw std::bad_alloc(); }), 1);
  EXPECT_EQ(memory.str(), "\n\n(4000,1)");
  EXPECT_EQ(ExportCall(other.text, [] { throw std::runtime_error("x"); }), 1);
  EXPECT_EQ(other.str(), "\n\n(4001,1)");
  // An int is thrown to show that exceptions not derived from std::exception are stopped here too.
  EXPECT_EQ(ExportCall(static_cast<char*>(nullptr), [] { throw 7; }),
            1);  // no buffer: nothing written
}

TEST(ShellHandleTable, OnlyLiveHandlesOfTheirKindFindTheirObject) {
  enum class Kind : uint8_t { kA = 1, kB };
  HandleTable<Kind> table;
  int x = 0, y = 0;
  uintptr_t a = table.Add(Kind::kA, &x);
  uintptr_t b = table.Add(Kind::kB, &y);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(table.Find(a, Kind::kA), &x);
  EXPECT_EQ(table.Find(a, Kind::kB), nullptr);  // foreign kind
  EXPECT_EQ(table.Find(b, Kind::kB), &y);
  // Should a + 1 happen to equal b, the lookup must still fail, because b is of the other kind.
  for (uintptr_t bad : {uintptr_t(0), uintptr_t(1), a + 1, ~uintptr_t(0), uintptr_t(&x)})
    EXPECT_EQ(table.Find(bad, Kind::kA), nullptr) << bad;
  EXPECT_TRUE(table.Remove(a));
  // Only the first removal reports true, which lets a caller tell whether it was the one that
  // ended the handle.
  EXPECT_FALSE(table.Remove(a));
  EXPECT_EQ(table.Find(a, Kind::kA), nullptr);  // stale
  // The slot comes back with a new generation: the old handle stays stale.
  uintptr_t c = table.Add(Kind::kA, &y);
  EXPECT_NE(c, a);
  EXPECT_EQ(table.Find(a, Kind::kA), nullptr);
  EXPECT_EQ(table.Find(c, Kind::kA), &y);
  // The live ones are b and c; a no longer counts.
  EXPECT_EQ(table.LiveCount(), 2u);
}

TEST(ShellGate, ExclusiveHoldsNeverMeetOtherHolds) {
  ServerGate gate;
  std::atomic<int> shared{0}, exclusive{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread takes the gate exclusively on 60 of its 300 turns. The thread number shifts
        // those turns, so that exclusive and shared requests mix.
        if ((t + i) % 5 == 0) {
          ExclusiveGateHold hold(gate);
          // fetch_add gives the count before this holder, so anything but 0 means a second
          // exclusive holder is inside.
          if (exclusive.fetch_add(1) != 0 || shared.load() != 0) overlap = true;
          // The holder may enter again in either mode.
          { SharedGateHold again(gate); }
          { ExclusiveGateHold again(gate); }
          // The count drops while the gate is still held. Dropped after the release, it could be
          // seen by the next holder and reported as an overlap that never happened.
          exclusive.fetch_sub(1);
        } else {
          SharedGateHold hold(gate);
          shared.fetch_add(1);
          if (exclusive.load() != 0) overlap = true;
          shared.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap);
  // A shared holder may take the gate exclusively when nobody else holds it.
  SharedGateHold outer(gate);
  // Reaching the end is the check: a gate that waited for this thread's own shared hold would hang
  // here.
  ExclusiveGateHold inner(gate);
}

class ShellProcessTest : public ShellTest {};

TEST_F(ShellProcessTest, InitialiseIsCountedAcrossThreads) {
  Err err;
  // This initialisation is held while the threads run, so their 400 paired calls never bring the
  // count to 0 and must leave exactly 1.
  ASSERT_EQ(Shell_Initialize(1033, err.text), 0) << err.str();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Err e;
        if (Shell_Initialize(1033, e.text) != 0) ++failures;
        Shell_Terminate();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Shell_Process()->init_count, 1u);
  // Still initialised: the messages load.
  Err refused;
  // Setting the flag by hand stands in for a running query. It belongs to the process, so it has
  // to be cleared again below.
  Shell_Process()->flags.fetch_or(kSrvProcQueryRunning);
  EXPECT_EQ(Srv_Frame(refused.text, [] {}), 3);
  EXPECT_EQ(refused.str(), kRefused);
  Shell_Process()->flags.fetch_and(~kSrvProcQueryRunning);
  Shell_Terminate();
  EXPECT_EQ(Shell_Process()->init_count, 0u);
  EXPECT_EQ(Shell_Process()->messages, nullptr);
  Shell_Terminate();  // one too many: nothing
  EXPECT_EQ(Shell_Process()->init_count, 0u);
}

TEST_F(ShellProcessTest, TheFrameRefusesRetriesAndNamesFailures) {
  Err err;
  ASSERT_EQ(Shell_Initialize(1033, err.text), 0) << err.str();
  ShellProcess* process = Shell_Process();

  process->flags.fetch_or(kSrvProcQueryRunning);
  bool ran = false;
  Err refused, allowed;
  EXPECT_EQ(Srv_Frame(refused.text, [&] { ran = true; }), 3);
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused.str(), kRefused);
  FrameRules never_refused;
  never_refused.refuse_while_query = false;
  EXPECT_EQ(Srv_Frame(
                allowed.text, [&] { ran = true; }, never_refused),
            0);
  EXPECT_TRUE(ran);
  process->flags.fetch_and(~kSrvProcQueryRunning);

  // Class 7: refreshed and run again, up to the limit.
  struct Case {
    int conflicts;  // times the body fails with class 7
    // Counts the retries, not the runs: with limit 3 a body that fails 4 times runs 1 + 3 = 4
    // times, and its class 7 is then passed on.
    int limit;
    bool refresh;
    int32_t result;
    int runs;
  } cases[] = {
      {2, 50, true, 0, 3},
      {4, 3, true, 7, 4},
      {1, 50, false, 7, 1},   // no refresh: passed on at once
      {60, -1, true, 0, 61},  // without limit
  };
  for (const Case& c : cases) {
    int runs = 0, refreshes = 0;
    FrameRules rules;
    rules.conflict_retries = c.limit;
    if (c.refresh) rules.refresh = [&] { ++refreshes; };
    Err e;
    EXPECT_EQ(Srv_Frame(
                  e.text,
                  [&] {
                    // With 2 conflicts the runs numbered 0 and 1 throw and the third succeeds, so
                    // runs ends at 3.
                    if (runs++ < c.conflicts)
                      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 902,
                                             kMsgPageOutOfDate);
                  },
                  rules),
              c.result)
        << c.conflicts;
    EXPECT_EQ(runs, c.runs) << c.conflicts;
    // A refresh happens only between two runs: 4 runs make 3 refreshes, with none after the
    // failure that is passed on.
    EXPECT_EQ(refreshes, c.refresh ? c.runs - 1 : 0) << c.conflicts;
  }

  Err memory, other, stale;
  EXPECT_EQ(Srv_Frame(memory.text, [] { throw std::bad_alloc(); }), 1);
  // With the messages loaded, the text now comes before the suffix; only its first 25 characters
  // are compared.
  EXPECT_EQ(memory.str().substr(0, 25), "System is out of memory. ");
  EXPECT_EQ(Srv_Frame(other.text, [] { throw 1; }), 1);
  EXPECT_TRUE(other.str().starts_with("An internal application error was detected."))
      << other.str();
  EXPECT_TRUE(other.str().ends_with("(4001,1)"));
  // 99 is a handle the shell never gave out; the lookup must raise an error instead of using it as
  // a pointer.
  EXPECT_EQ(
      Srv_Frame(
          stale.text,
          [] { Shell_Object<int>(reinterpret_cast<SrvSession>(99), SrvHandleKind::kSession); }),
      1);
  EXPECT_EQ(stale.str(), "Invalid argument passed to the Kelto Zezuvaze Server.\n\n(4013,1)");
  Shell_Terminate();
}

TEST_F(ShellProcessTest, LogDriversLoadInRegistryOrderAndBadOnesAreSkipped) {
  ASSERT_TRUE(RegistryList_Write(kLogDriversKey, "missing", "NoSuchDriver"));
  ASSERT_TRUE(RegistryList_Write(kLogDriversKey, "good", "ShellLogDriver"));
  ASSERT_TRUE(RegistryList_Write(kLogDriversKey, "not a driver", "TestPlug"));
  // The same module under a second name, this time with its suffix, is kept as a driver of its
  // own: hence two starts and two stops in the log.
  ASSERT_TRUE(RegistryList_Write(kLogDriversKey, "twice", "ShellLogDriver.dll"));
  Err err;
  ASSERT_EQ(Shell_Initialize(1033, err.text), 0) << err.str();
  const auto& drivers = Shell_Process()->drivers.drivers();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0]->name, "good");
  EXPECT_EQ(drivers[1]->name, "twice");
  Shell_Terminate();
  // Read after Shell_Terminate, since the stop lines are written only then.
  EXPECT_EQ(DriverLog(), (std::vector<std::string>{"start 1033", "start 1033", "stop", "stop"}));

  // A driver that refuses to start, or throws from its start, is not kept;
  // the server starts without it.
  for (const char* refusal : {"KELTO_LOGDRIVER_REFUSE", "KELTO_LOGDRIVER_THROW"}) {
    SCOPED_TRACE(refusal);
    env_.Set(refusal, "1");
    ASSERT_EQ(Shell_Initialize(1033, err.text), 0) << err.str();
    // The four registry entries are still there, so an empty list means that both loadable drivers
    // were turned away.
    EXPECT_TRUE(Shell_Process()->drivers.drivers().empty());
    Shell_Terminate();
    // Cleared here so that the second pass meets the throw alone.
    env_.Set(refusal, std::nullopt);
  }
}

TEST(ShellServerName, OnlyTheLocalFormIsAnswered) {
  struct Case {
    const char* name;
    int32_t result;
  } cases[] = {
      {"<.//>", 0},   {"<.//>C:\\x.nfo", 0}, {"<.>", 5},   {"<.>x.nfo", 5}, {"<./a/>x", 5},
      {"<.//b>x", 5}, {"<srv//>x", 5},       {"x.nfo", 5}, {"", 5},         {"<.//", 5},
  };
  for (const Case& c : cases) {
    // The filler shows that a refused name leaves the caller's buffer as it was. An accepted one
    // gives just the "<.//>" part, so "<.//>C:\x.nfo" loses its path.
    char out[kSrvServerNameBytes] = "unchanged";
    EXPECT_EQ(Shell_GetFullServerName(c.name, out), c.result) << c.name;
    EXPECT_STREQ(out, c.result == 0 ? "<.//>" : "unchanged") << c.name;
  }
  EXPECT_EQ(Shell_GetFullServerName(nullptr, nullptr), 5);
}

TEST_F(ShellTest, RegistryListsTakeTheUsersValuesFirst) {
  reg::Key machine, user;
  ASSERT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, "Software\\Test", &machine), 0u);
  ASSERT_EQ(reg::Key::Create(reg::HKEY_CURRENT_USER, "Software\\Test", &user), 0u);
  auto set = [](reg::Key& key, const char* name, const char* data) {
    reg::SetValueEx(key.get(), name, reg::REG_SZ, data, uint32_t(std::strlen(data) + 1));
  };
  set(machine, "b", "machine b");
  set(machine, "A", "machine a");
  set(user, "a", "user a");
  set(user, "c", "user c");
  uint32_t number = 5;
  // A value that is not text: it must be missing from the list read below.
  reg::SetValueEx(user.get(), "n", reg::REG_DWORD, &number, 4);
  std::vector<std::string> got;
  for (const RegistryEntry& e : RegistryList_Read("Software\\Test"))
    got.push_back(e.name + "=" + e.data);
  // The user's "a" hides the machine's "A", as names match without regard to case. "c" comes
  // before "b" because the machine's remaining values follow all of the user's.
  EXPECT_EQ(got, (std::vector<std::string>{"a=user a", "c=user c", "b=machine b"}));
}

}  // namespace
}  // namespace kelto::api

// Saves and recoveries cut by a power failure, and saves that meet an I/O
// error. A saver process (store_powercut_helper) runs with the file layer's
// power-cut simulation on: at each of its syncs in turn it leaves images of
// the infobase's folder as 100 seeded cuts there would leave it, and dies.
// Each image is then opened by a checker process (which rolls a cut save
// back) and must hold the last save or the new one, every entry and stream
// readable: never a mix, never a damaged file, never an open that hangs; a
// save whose commit had returned must be there. The same holds for a save
// whose file operations fail at any one call. The figures are printed.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/file.h"
#include "platform/sys/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "server/store/testing/powercut_run.h"
#include "server/store/tests/commit_rounds.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

namespace fs = std::filesystem;

using powercut::BinDir;
using powercut::Calls;
using powercut::kSector;
using powercut::kTimeoutMs;
using powercut::ParseCalls;
using powercut::PowerCutRun;
using powercut::RunHelper;
using powercut::Tally;

class PowerCutRunTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    SetServerValue("TimeoutMilliseconds", std::to_string(kTimeoutMs));
    Start();
    base_ = run_.Folder("base");
    fs::create_directory(base_);
    {
      TestInfobase ib(base_ + "/book.nfo", true);
      rounds::Apply(ib.container, 0);
      ib.Save();
    }
    // Rounds that delete leave pages on the free list for the next to take.
    {
      TestInfobase ib(base_ + "/book.nfo", false, 1, "maker");
      for (uint32_t r = 1; r <= 3; ++r) {
        rounds::Apply(ib.container, r);
        ib.Save();
      }
    }
  }

  // The saver and checker runs, over copies of the folder in memory.
  std::string Copy(const std::string& from) { return run_.Copy(from); }
  int Saver(const std::string& path, std::vector<std::string> args, std::string& output) {
    return run_.Saver(path, std::move(args), output);
  }
  Tally CutEverywhere(const std::string& from, uint32_t last, const std::vector<std::string>& args,
                      std::string& report) {
    return run_.CutEverywhere(from, last, args, report);
  }
  using Case = PowerCutRun::Case;
  using Ran = PowerCutRun::Ran;
  static void ExpectSound(const Tally& t) { PowerCutRun::ExpectSound(t); }

  PowerCutRun run_{"store_powercut_helper", "book.nfo"};
  std::string base_;  // the folder of the infobase after round 3
};

TEST_F(PowerCutRunTest, ACutAtAnySyncOfASaveLeavesTheLastSaveOrTheNewOne) {
  std::string report;
  const Tally t = CutEverywhere(base_, 3, {"4", "1", "save", kSector}, report);
  std::printf("power cuts of a save of round 4 (commit and close):\n%s", report.c_str());
  ExpectSound(t);
  EXPECT_GT(t.old_round, 0);
  EXPECT_GT(t.new_round, 0);
}

// From the open on, the cuts also fall while the open makes the infobase's
// lock-control file; 512-byte sectors tear its blocks where 4096-byte ones
// would keep them whole.
TEST_F(PowerCutRunTest, ACutAtAnySyncFromTheOpenOnLeavesTheLastSaveOrTheNewOne) {
  std::string report;
  const Tally t = CutEverywhere(base_, 3, {"4", "1", "open", "512"}, report);
  std::printf("power cuts of an open and a save of round 4 (512-byte sectors):\n%s", report.c_str());
  ExpectSound(t);
  EXPECT_EQ(t.slow, 0);
  EXPECT_GT(t.new_round, 0);
}

TEST_F(PowerCutRunTest, ACutAtAnySyncOfARecoveryLeavesTheLastSave) {
  // A writer killed with its pages half written leaves round 3 with its
  // slot at "saving" and its log; the saver's open rolls it back.
  std::string output;
  const std::string crashed = Copy(base_);
  ASSERT_EQ(RunHelper({BinDir() + "/store_commit_helper", crashed, "page-written", "4", "1"}, output), 128 + SIGKILL)
      << output;
  std::string report;
  const Tally t = CutEverywhere(fs::path(crashed).parent_path().string(), 3, {"5", "0", "open", kSector}, report);
  std::printf("power cuts of a recovery of a writer killed in its save:\n%s", report.c_str());
  ExpectSound(t);
  EXPECT_EQ(t.new_round, 0);
}

TEST_F(PowerCutRunTest, AnIOErrorAtAnyCallOfASaveLeavesTheLastSaveOrTheNewOne) {
  std::string output;
  ASSERT_EQ(Saver(Copy(base_), {"4", "1", Path("unused"), "0", "0", "open", kSector}, output), 0) << output;
  const Calls calls = ParseCalls(output);
  struct Kind {
    const char* name;
    uint64_t count;
  };
  const Kind kinds[] = {{"write", calls.writes}, {"sync", calls.syncs},  {"read", calls.reads},
                        {"truncate", calls.truncates}, {"full", calls.writes}};
  std::string report;
  Tally all;
  for (const Kind& k : kinds) {
    for (const char* persists : {"0", "1"}) {
      if (std::string(k.name) == "full" && std::string(persists) == "1") continue;  // a full disk stays full
      std::vector<Case> cases;
      std::vector<std::vector<std::string>> savers;
      for (uint64_t at = 1; at <= k.count; ++at) {
        const std::string path = Copy(base_);
        savers.push_back({BinDir() + "/store_powercut_helper", "save", path, "4", "1", Path("unused"), "0", "0",
                          "open", kSector, k.name, std::to_string(at), persists});
        cases.push_back(Case{path, 3, false});
      }
      const std::vector<Ran> ran = PowerCutRun::RunAll(savers);
      int savers_hung = 0;
      for (size_t i = 0; i < ran.size(); ++i) {
        EXPECT_TRUE(ran[i].stopped || ran[i].code == 0 || ran[i].code == 1)
            << k.name << " at " << i + 1 << ": " << ran[i].output;
        if (ran[i].stopped) ++savers_hung;
        cases[i].committed = ran[i].output.find("committed 4") != std::string::npos;
      }
      Tally here;
      std::vector<Tally> judged = run_.Judge(cases);
      for (size_t i = 0; i < judged.size(); ++i) {
        // A refusal is named with the call that failed before it.
        std::map<std::string, int> errors;
        for (const auto& [e, n] : judged[i].errors) errors[e + " (call " + std::to_string(i + 1) + ")"] += n;
        judged[i].errors = errors;
        here.Add(judged[i]);
      }
      for (const Case& c : cases) fs::remove_all(fs::path(c.path).parent_path());
      here.hung += savers_hung;
      report += std::string("  ") + k.name + (persists[0] == '1' ? " (from then on)" : " (once)") + " at each of " +
                std::to_string(k.count) + " calls: " + here.Text() + ", " + std::to_string(savers_hung) +
                " savers hung\n";
      all.Add(here);
    }
  }
  std::printf("injected I/O errors in a save of round 4:\n%s  all: %s\n", report.c_str(), all.Text().c_str());
  ExpectSound(all);
}

// A save whose sync fails is rolled back by the saver's close, and the power
// goes right after: what the failed commit and its rollback left unsynced
// may reach the disk in part. Each image must still hold the last save or
// the new one.
TEST_F(PowerCutRunTest, ACutAfterTheRollbackOfASaveWhoseSyncFailedLeavesTheLastSaveOrTheNewOne) {
  std::string output;
  ASSERT_EQ(Saver(Copy(base_), {"4", "1", Path("unused"), "0", "0", "open", kSector}, output), 0) << output;
  const uint64_t syncs = ParseCalls(output).syncs;
  ASSERT_GT(syncs, 0u);
  struct Run {
    std::string name, path, images;
  };
  std::vector<Run> runs;
  std::vector<std::vector<std::string>> savers;
  for (const char* persists : {"0", "1"}) {
    for (uint64_t at = 1; at <= syncs; ++at) {
      Run r{std::string("sync ") + std::to_string(at) + (persists[0] == '1' ? " on" : " once"), Copy(base_),
            run_.Folder("failed" + std::to_string(runs.size()))};
      fs::create_directory(r.images);
      // Cut at a sync it never reaches: the images are taken after the close.
      savers.push_back({BinDir() + "/store_powercut_helper", "save", r.path, "4", "1", r.images, "100000",
                        std::to_string(powercut::kSeeds), "open", kSector, "sync", std::to_string(at), persists});
      runs.push_back(std::move(r));
    }
  }
  const std::vector<Ran> ran = PowerCutRun::RunAll(savers);
  std::string report;
  Tally all;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    EXPECT_EQ(ran[i].code, 128 + SIGKILL) << r.name << ": " << ran[i].output;
    std::ifstream state(r.images + "/state");
    std::string word;
    int committed = -1;
    state >> word >> committed;
    std::map<std::string, size_t> distinct;
    std::vector<size_t> of_seed;
    std::vector<Case> cases;
    for (uint64_t seed = 1; seed <= powercut::kSeeds; ++seed) {
      const std::string image = r.images + "/" + std::to_string(seed);
      auto [it, fresh] = distinct.emplace(powercut::Digest(image), cases.size());
      if (fresh) cases.push_back(Case{image + "/book.nfo", 3, committed == 4});
      of_seed.push_back(it->second);
    }
    const std::vector<Tally> judged = run_.Judge(cases);
    Tally here;
    for (size_t k : of_seed) here.Add(judged[k]);
    report += "  " + r.name + ": " + here.Text() + "\n";
    all.Add(here);
    fs::remove_all(r.images);
    fs::remove_all(fs::path(r.path).parent_path());
  }
  std::printf("power cuts after a save whose sync failed:\n%s  all: %s\n", report.c_str(), all.Text().c_str());
  ExpectSound(all);
}

// The lock-control file's commits are not synced, so a cut can leave it
// shorter than its table says while its signature says it is complete. A
// short read of it is then damage, not a file still being made: the open
// takes another lock-control file at once, where a retried read waited out
// the lock time-out and then refused the infobase for good.
TEST_F(PowerCutRunTest, ALockControlFileCutShortIsDamageNotAReadToRetry) {
  std::string output;
  const std::string intact = Copy(base_);
  ASSERT_EQ(RunHelper({BinDir() + "/store_commit_helper", intact, "page-written", "4", "1"}, output), 128 + SIGKILL)
      << output;
  const std::string lock = fs::path(intact).replace_extension(".LCK").string();
  ASSERT_GT(fs::file_size(lock), 6000u);
  const std::string short_one = Copy(fs::path(intact).parent_path().string());
  fs::resize_file(fs::path(short_one).replace_extension(".LCK"), 6000);  // page 1 ends past the end
  // Each open rolls the killed writer back and reads round 3; the reads
  // each asks of the file layer are counted.
  const auto reads = [](const std::string& path) {
    sys::PowerCut_Start({});
    try {
      TestInfobase ib(path, false, 1, "after");
      EXPECT_EQ(ib.container.GetStreamRef(rounds::kMarkStream).page, 3u);
      EXPECT_EQ(rounds::Read(ib.container), rounds::Model(3));
    } catch (const srv::ServerError& e) {
      ADD_FAILURE() << "the open of " << path << " failed with " << e.message_id() << " at " << e.location();
    }
    const uint64_t n = sys::PowerCut_Counts().reads;
    sys::PowerCut_Stop();
    return n;
  };
  const uint64_t whole = reads(intact);
  const uint64_t cut = reads(short_one);
  // Making the other lock-control file takes some 60 reads; retrying page 1
  // every 100 ms for the 3 s time-out at each look at the slots, hundreds.
  EXPECT_LT(cut, whole + 120) << "reads with the whole file " << whole;
}

// The slot's "saving" mark must be on the disk before any page of the file
// is overwritten: a cut in between would leave changed pages under a slot
// that says nothing needs rolling back.
TEST_F(PowerCutRunTest, TheInfobaseIsSyncedAfterTheSavingMarkAndBeforeTheFirstPageIsOverwritten) {
  const std::string path = fs::weakly_canonical(base_ + "/book.nfo").string();
  const uint64_t size = fs::file_size(path);
  TestInfobase ib(path, false, 1, "saver");
  rounds::Apply(ib.container, 4);
  sys::PowerCut_Start({});
  ib.Save();
  const std::vector<sys::PowerCutEvent> trace = sys::PowerCut_Trace();
  sys::PowerCut_Stop();
  // Page 0 is the header, page 1 the user slots; the pages from 2 below the
  // old size are data pages that the save overwrites.
  constexpr uint64_t kPage = 4096;
  int slot_write = -1, synced_after = -1, first_overwrite = -1, log_sync = -1;
  for (size_t i = 0; i < trace.size(); ++i) {
    const sys::PowerCutEvent& e = trace[i];
    const bool infobase = e.path == path;
    if (!infobase && e.kind == sys::PowerCutEvent::kSync && first_overwrite < 0) log_sync = int(i);
    if (!infobase) continue;
    if (e.kind == sys::PowerCutEvent::kWrite && e.offset >= kPage && e.offset < 2 * kPage && slot_write < 0)
      slot_write = int(i);
    if (e.kind == sys::PowerCutEvent::kSync && slot_write >= 0 && synced_after < 0) synced_after = int(i);
    if (e.kind == sys::PowerCutEvent::kWrite && e.offset >= 2 * kPage && e.offset < size && first_overwrite < 0)
      first_overwrite = int(i);
  }
  ASSERT_GE(slot_write, 0);
  ASSERT_GE(first_overwrite, 0);
  EXPECT_GE(synced_after, 0);
  EXPECT_LT(slot_write, synced_after);
  EXPECT_LT(synced_after, first_overwrite);
  // The log with the before-images was synced before either.
  EXPECT_GE(log_sync, 0);
  EXPECT_LT(log_sync, slot_write);
}

}  // namespace
}  // namespace kelto::store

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
#include "server/store/tests/commit_rounds.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTimeoutMs = 3000;  // the lock time-out of the test's processes
constexpr uint64_t kSeeds = 100;       // cuts per sync point
// Torn writes keep or lose whole 4096-byte sectors, as disks of 4096-byte
// physical sectors write them.
constexpr const char* kSector = "4096";

std::string BinDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// Runs a helper program to its end; its exit code and what it printed.
int RunHelper(const std::vector<std::string>& argv, std::string& output) {
  sys::ProcessOptions options;
  options.pipe_stdout = true;
  std::unique_ptr<sys::Process> p = sys::Process::Start(argv, options);
  if (!p) return -1;
  char buffer[512];
  ssize_t n;
  while ((n = read(p->stdout_fd(), buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  p->Wait(sys::kInfinite);
  return p->exit_code();
}

// What the calls line of a helper says.
struct Calls {
  uint64_t writes = 0, syncs = 0, reads = 0, truncates = 0, faults = 0;
};
Calls ParseCalls(const std::string& output) {
  Calls c;
  const size_t at = output.find("calls ");
  if (at != std::string::npos) {
    unsigned long long w, s, r, t, f;
    if (std::sscanf(output.c_str() + at, "calls %llu %llu %llu %llu %llu", &w, &s, &r, &t, &f) == 5)
      c = Calls{w, s, r, t, f};
  }
  return c;
}

// A digest of the names and bytes of a folder's files.
std::string Digest(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string out;
  for (const auto& [name, bytes] : files) out += name + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
  return std::to_string(std::hash<std::string>{}(out));
}

// The tally of a run of cuts or faults.
struct Tally {
  int opened = 0;      // images or files opened
  int old_round = 0;   // holding the last save
  int new_round = 0;   // holding the new one
  int lost = 0;        // without a save whose commit had returned
  int mixed = 0;       // contents of neither round
  int damaged = 0;     // refused with an error
  int hung = 0;        // the open never ended (stopped after a minute)
  int slow = 0;        // the open's retries waited out the lock time-out
  std::map<std::string, int> errors;  // "message/class" of each refusal

  void Add(const Tally& t) {
    opened += t.opened, old_round += t.old_round, new_round += t.new_round, lost += t.lost;
    mixed += t.mixed, damaged += t.damaged, hung += t.hung, slow += t.slow;
    for (const auto& [k, v] : t.errors) errors[k] += v;
  }
  std::string Text() const {
    std::string s = std::to_string(opened) + " opened: " + std::to_string(old_round) + " last save, " +
                    std::to_string(new_round) + " new save, " + std::to_string(lost) + " saved changes lost, " +
                    std::to_string(mixed) + " mixed, " + std::to_string(damaged) + " reported damaged, " +
                    std::to_string(hung) + " hung, " + std::to_string(slow) + " slow";
    for (const auto& [k, v] : errors) s += "; error " + k + " x" + std::to_string(v);
    return s;
  }
};

// A folder for the infobases and their images in memory where the machine
// has one (/dev/shm): the disk is the simulation's, and thousands of real
// syncs of the opens that judge the images would only cost time.
testing::TempDir MemoryDir() {
  std::optional<testing::ScopedEnv> env;
  if (fs::is_directory("/dev/shm")) env.emplace("TMPDIR", "/dev/shm");
  return testing::TempDir("kelto_powercut");
}

class PowerCutRunTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    SetServerValue("TimeoutMilliseconds", std::to_string(kTimeoutMs));
    Start();
    base_ = work_.Path("base");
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

  // A fresh copy of the folder `from` under a new name; its infobase's path.
  std::string Copy(const std::string& from) {
    const std::string to = work_.Path("run" + std::to_string(++runs_));
    fs::create_directory(to);
    for (const auto& e : fs::directory_iterator(from))
      if (e.is_regular_file()) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
    return to + "/book.nfo";
  }

  // Runs the saver over `path` with the arguments after PATH.
  static int Saver(const std::string& path, std::vector<std::string> args, std::string& output) {
    args.insert(args.begin(), {BinDir() + "/store_powercut_helper", "save", path});
    return RunHelper(args, output);
  }

  // One image or file to judge: it must hold round `last` or `last + 1`
  // (exactly `last + 1` when `committed`).
  struct Case {
    std::string path;
    uint32_t last;
    bool committed;
  };

  // Runs the programs, a few at once; one that has not ended within a
  // minute is stopped.
  struct Ran {
    int code = -1;       // exit code
    std::string output;  // what it printed
    bool stopped = false;
  };
  static std::vector<Ran> RunAll(const std::vector<std::vector<std::string>>& argvs) {
    constexpr size_t kAtOnce = 8;
    struct Running {
      size_t index;
      std::unique_ptr<sys::Process> process;
      std::chrono::steady_clock::time_point start;
    };
    std::vector<Ran> out(argvs.size());
    std::vector<Running> running;
    size_t next = 0;
    while (next < argvs.size() || !running.empty()) {
      while (next < argvs.size() && running.size() < kAtOnce) {
        sys::ProcessOptions options;
        options.pipe_stdout = true;
        running.push_back(Running{next, sys::Process::Start(argvs[next], options), std::chrono::steady_clock::now()});
        ++next;
      }
      for (auto it = running.begin(); it != running.end();) {
        Ran& r = out[it->index];
        if (!it->process) {
          it = running.erase(it);
          continue;
        }
        // Drained as it goes, so that a talkative program never blocks.
        struct pollfd pfd = {it->process->stdout_fd(), POLLIN, 0};
        char buffer[4096];
        while (poll(&pfd, 1, 0) == 1) {
          const ssize_t n = read(it->process->stdout_fd(), buffer, sizeof buffer);
          if (n <= 0) break;
          r.output.append(buffer, size_t(n));
        }
        const bool ended = it->process->Wait(0) == 0;
        if (!ended && std::chrono::steady_clock::now() - it->start < std::chrono::minutes(1)) {
          ++it;
          continue;
        }
        if (!ended) {
          it->process->Kill();
          it->process->Wait(sys::kInfinite);
          r.stopped = true;
        }
        ssize_t n;
        while ((n = read(it->process->stdout_fd(), buffer, sizeof buffer)) > 0) r.output.append(buffer, size_t(n));
        r.code = it->process->exit_code();
        it = running.erase(it);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }

  // Opens every case's infobase in a checker process of its own and tallies
  // what they found. A checker that has not ended within a minute counts as
  // hung; an open whose retries waited out the lock time-out as slow (by
  // the checker's clock, which only its sleeps move).
  static std::vector<Tally> Judge(const std::vector<Case>& cases) {
    std::vector<std::vector<std::string>> argvs;
    for (const Case& c : cases) argvs.push_back({BinDir() + "/store_powercut_helper", "check", c.path});
    const std::vector<Ran> ran = RunAll(argvs);
    std::vector<Tally> out(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      Tally& t = out[i];
      const Case& c = cases[i];
      const std::string& output = ran[i].output;
      ++t.opened;
      if (ran[i].stopped) {
        ++t.hung;
        continue;
      }
      unsigned round = 0, message = 0;
      int error_class = 0;
      unsigned waited = 0;
      char word[16] = {};
      if (std::sscanf(output.c_str(), "round %u %15s", &round, word) == 2) {
        if ((round != c.last && round != c.last + 1) || std::string(word) != "ok") {
          ++t.mixed;
        } else if (round == c.last) {
          ++t.old_round;
          if (c.committed) ++t.lost;
        } else {
          ++t.new_round;
        }
      } else if (std::sscanf(output.c_str(), "err %u %d", &message, &error_class) == 2) {
        ++t.damaged;
        ++t.errors[std::to_string(message) + "/" + std::to_string(error_class)];
      } else {
        ++t.damaged;
        ++t.errors["checker ended with " + std::to_string(ran[i].code)];
      }
      const size_t at = output.find("waited ");
      if (at != std::string::npos && std::sscanf(output.c_str() + at, "waited %u", &waited) == 1 &&
          waited >= kTimeoutMs)
        ++t.slow;
    }
    return out;
  }

  // Cuts the saver of `args` at every one of its syncs (and once after its
  // end), each time in kSeeds ways, over copies of `from`; every image is
  // judged against round `last`. The figures go to `report`.
  Tally CutEverywhere(const std::string& from, uint32_t last, const std::vector<std::string>& args,
                      std::string& report) {
    std::string output;
    const std::string dry = Copy(from);
    EXPECT_EQ(Saver(dry, {args[0], args[1], Path("unused"), "0", "0", args[2], args[3]}, output), 0) << output;
    const uint64_t syncs = ParseCalls(output).syncs;
    EXPECT_GT(syncs, 0u) << output;
    // What each sync came after, from the saver's account of its syncs.
    std::map<uint64_t, std::string> stages;
    for (size_t at = output.find("sync "); at != std::string::npos; at = output.find("\nsync ", at + 1)) {
      unsigned long long n = 0;
      char stage[64] = {};
      if (std::sscanf(output.c_str() + at + (output[at] == '\n' ? 1 : 0), "sync %llu %63s", &n, stage) == 2)
        stages[n] = std::string("after ") + stage;
    }
    Tally all;
    size_t distinct = 0;
    for (uint64_t point = 1; point <= syncs + 1; ++point) {
      const std::string path = Copy(from);
      const std::string images = work_.Path("images" + std::to_string(runs_));
      fs::create_directory(images);
      output.clear();
      const int code =
          Saver(path, {args[0], args[1], images, std::to_string(point), std::to_string(kSeeds), args[2], args[3]},
                output);
      EXPECT_EQ(code, 128 + SIGKILL) << "point " << point << ": " << output;
      const std::string stage = stages.count(point) ? stages[point] : "after the end";
      std::ifstream state(images + "/state");
      std::string word;
      int committed = -1;
      state >> word >> committed;
      // Seeds that made the same choices leave the same bytes, which open
      // the same way: each distinct image is judged once and counted for
      // every seed that left it.
      std::map<std::string, size_t> judged;  // digest: case
      std::vector<size_t> of_seed;
      std::vector<Case> cases;
      for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const std::string image = images + "/" + std::to_string(seed);
        auto [it, fresh] = judged.emplace(Digest(image), cases.size());
        if (fresh) cases.push_back(Case{image + "/book.nfo", last, committed == static_cast<int>(last + 1)});
        of_seed.push_back(it->second);
      }
      const std::vector<Tally> tallies = Judge(cases);
      Tally here;
      for (size_t i : of_seed) here.Add(tallies[i]);
      distinct += cases.size();
      fs::remove_all(images);
      fs::remove_all(fs::path(path).parent_path());
      report += "  sync " + std::to_string(point) + " (" + stage + ")" +
                (committed >= 0 ? " committed" : "") + ", " + std::to_string(cases.size()) + " distinct: " +
                here.Text() + "\n";
      all.Add(here);
    }
    report += "  all " + std::to_string(syncs + 1) + " points x " + std::to_string(kSeeds) + " (" +
              std::to_string(distinct) + " distinct images): " + all.Text() + "\n";
    return all;
  }

  static void ExpectSound(const Tally& t) {
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.mixed, 0);
    EXPECT_EQ(t.damaged, 0);
    EXPECT_EQ(t.hung, 0);
  }

  testing::TempDir work_ = MemoryDir();  // infobases and images
  std::string base_;                      // the folder of the infobase after round 3
  int runs_ = 0;                          // copies made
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
      const std::vector<Ran> ran = RunAll(savers);
      int savers_hung = 0;
      for (size_t i = 0; i < ran.size(); ++i) {
        EXPECT_TRUE(ran[i].stopped || ran[i].code == 0 || ran[i].code == 1)
            << k.name << " at " << i + 1 << ": " << ran[i].output;
        if (ran[i].stopped) ++savers_hung;
        cases[i].committed = ran[i].output.find("committed 4") != std::string::npos;
      }
      Tally here;
      std::vector<Tally> judged = Judge(cases);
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

// The machinery of the power-cut runs, shared by the store's tests and the
// infobase object's: a saver helper program leaves, at each of its syncs in
// turn, images of its folder as seeded cuts there would leave it, and dies;
// each distinct image is opened by a checker run of the same program, which
// prints what it found:
//
//   HELPER save PATH FIRST COUNT IMAGES CUT SEEDS START SECTOR [FAULT AT PERSISTS]
//   HELPER check PATH        -> "round R ok" | "round R mixed" | "err MESSAGE CLASS",
//                               then "waited N"
//
// (the store's helper, tests/powercut/powercut_helper.cpp, says what each
// argument means).
// The tallies say how many images held the last save, the new one, lost a
// save whose commit had returned, held a mix, were refused or hung.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::powercut {

namespace fs = std::filesystem;

inline constexpr uint32_t kTimeoutMs = 3000;  // the lock time-out of the runs' processes
inline constexpr uint64_t kSeeds = 100;       // cuts per sync point
// Torn writes keep or lose whole 4096-byte sectors, as disks of 4096-byte
// physical sectors write them.
inline constexpr const char* kSector = "4096";

inline std::string BinDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// Runs a helper program to its end; its exit code and what it printed.
inline int RunHelper(const std::vector<std::string>& argv, std::string& output) {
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
inline Calls ParseCalls(const std::string& output) {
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
inline std::string Digest(const std::string& folder) {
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
  int hung = 0;        // the open never ended (stopped as hung: PowerCutRun::Stuck)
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
inline kelto::testing::TempDir MemoryDir() {
  std::optional<kelto::testing::ScopedEnv> env;
  if (fs::is_directory("/dev/shm")) env.emplace("TMPDIR", "/dev/shm");
  return kelto::testing::TempDir("kelto_powercut");
}

// Runs of one helper program over copies of a folder holding the file
// `file`, in a folder of its own in memory.
class PowerCutRun {
 public:
  PowerCutRun(std::string helper, std::string file) : helper_(std::move(helper)), file_(std::move(file)) {}

  // A path in the run's folder.
  std::string Folder(const std::string& name) const { return work_.Path(name); }

  // A fresh copy of the folder `from` under a new name; its infobase's path.
  std::string Copy(const std::string& from) {
    const std::string to = Folder("run" + std::to_string(++runs_));
    fs::create_directory(to);
    for (const auto& e : fs::directory_iterator(from))
      if (e.is_regular_file()) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
    return to + "/" + file_;
  }

  // Runs the saver over `path` with the arguments after PATH.
  int Saver(const std::string& path, std::vector<std::string> args, std::string& output) {
    args.insert(args.begin(), {BinDir() + "/" + helper_, "save", path});
    return RunHelper(args, output);
  }

  // One image or file to judge: it must hold round `last` or `last + 1`
  // (exactly `last + 1` when `committed`).
  struct Case {
    std::string path;
    uint32_t last;
    bool committed;
  };

  // The processor seconds a running program has used (user and system),
  // or -1 when they cannot be read.
  static double CpuSeconds(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t end = stat.rfind(')');  // the program's name may hold blanks
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3-13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    if (!(fields >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // Whether a program running for `elapsed` is taken for hung: after a
  // minute when it has used a minute of processor time (a retry loop on the
  // checker's clock spins) or cannot be measured, and after five minutes in
  // any case (a wait that never ends uses none). A loaded machine slows a
  // program's clock time without raising its processor time, so a slow open
  // is not stopped for a hang, and a real hang is still stopped.
  static bool Stuck(const sys::Process& p, std::chrono::steady_clock::duration elapsed) {
    if (elapsed < std::chrono::minutes(1)) return false;
    if (elapsed >= std::chrono::minutes(5)) return true;
    const double cpu = CpuSeconds(p.pid());
    return cpu < 0 || cpu >= 60;
  }

  // Runs the programs, a few at once; one taken for hung (Stuck) is
  // stopped.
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
        if (!ended && !Stuck(*it->process, std::chrono::steady_clock::now() - it->start)) {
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
  // what they found. A checker stopped as hung (Stuck) counts as hung; an open whose retries waited out the lock time-out as slow (by
  // the checker's clock, which only its sleeps move).
  std::vector<Tally> Judge(const std::vector<Case>& cases) {
    std::vector<std::vector<std::string>> argvs;
    for (const Case& c : cases) argvs.push_back({BinDir() + "/" + helper_, "check", c.path});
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
    EXPECT_EQ(Saver(dry, {args[0], args[1], Folder("unused"), "0", "0", args[2], args[3]}, output), 0) << output;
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
      const std::string images = Folder("images" + std::to_string(runs_));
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
        if (fresh) cases.push_back(Case{image + "/" + file_, last, committed == static_cast<int>(last + 1)});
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

 private:
  std::string helper_;                          // the helper program's name, beside the test program
  std::string file_;                            // the file's name in each folder copied
  kelto::testing::TempDir work_ = MemoryDir();  // copies and images
  int runs_ = 0;                                // copies made
};

}  // namespace kelto::powercut

// A saver under the file layer's power-cut simulation, and the judge of what
// a cut leaves:
//
//   store_powercut_helper save PATH FIRST COUNT IMAGES CUT SEEDS START SECTOR
//                              [FAULT AT PERSISTS]
//
// opens the infobase shared (which rolls back a saver that crashed before
// it), the simulation started before the open (START "open") or after it
// ("save") with SECTOR-byte sectors, commits rounds FIRST to
// FIRST + COUNT - 1 (commit_rounds.h; none when COUNT is 0) and closes it,
// printing "committed R" once each commit has returned. With CUT n > 0 it is
// cut at its nth sync, or after it has closed the infobase when it makes
// fewer: it writes the images of the infobase's folder for seeds 1 to SEEDS
// into IMAGES/1 ... IMAGES/SEEDS, and IMAGES/state ("committed R", the last
// round whose commit had returned, -1 for none), and ends itself with
// SIGKILL. With CUT 0 it prints "sync N STAGE" for each sync (STAGE: the
// last point of the commit passed before it, "-" for none). FAULT (write,
// sync, read, truncate, full) fails the file layer's AT-th call of that
// kind, once or, with PERSISTS 1, from then on; an error of the store is
// printed as "err MESSAGE CLASS" and the helper goes on closing. At its end
// it prints "calls W S R T F" (writes, syncs, reads, truncates, faults).
//
//   store_powercut_helper check PATH
//
// opens the infobase shared, reads every entry and stream of its rounds,
// and prints "round R ok", "round R mixed" (contents of no round) or
// "err MESSAGE CLASS", then "waited N", the milliseconds the open's retries
// slept. The retries run on a clock that moves only by what they sleep, so
// what they wait, and whether they wait out the lock time-out, does not
// depend on how busy the machine is: nothing else runs in the folder, and a
// sound image needs no retry that waits out the time-out.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/file.h"
#include "server/store/infobase_container.h"
#include "server/store/tests/commit_rounds.h"

namespace {

using namespace kelto;
using namespace kelto::store;

std::string g_folder;          // the infobase's folder
std::string g_images;          // where the images go
uint64_t g_cut = 0;            // the sync to cut at, 0 none
uint64_t g_seeds = 0;          // images to take
int g_committed = -1;          // the last round whose commit returned
const char* g_stage = "-";     // the last point of a commit passed

[[noreturn]] void Cut() {
  for (uint64_t seed = 1; seed <= g_seeds; ++seed)
    if (!sys::PowerCut_Image(g_folder, g_images + "/" + std::to_string(seed), seed)) std::_Exit(3);
  std::ofstream(g_images + "/state") << "committed " << g_committed << "\n";
  std::fflush(stdout);
  raise(SIGKILL);
  std::_Exit(4);
}

void OnSync(uint64_t number) {
  if (number == g_cut) Cut();
  if (g_cut == 0) std::printf("sync %llu %s\n", static_cast<unsigned long long>(number), g_stage);
}

void OnStage(const char* stage) { g_stage = stage; }

sys::FaultKind Kind(const std::string& name) {
  if (name == "write") return sys::FaultKind::kWrite;
  if (name == "sync") return sys::FaultKind::kSync;
  if (name == "read") return sys::FaultKind::kRead;
  if (name == "truncate") return sys::FaultKind::kTruncate;
  if (name == "full") return sys::FaultKind::kDiskFull;
  return sys::FaultKind::kNone;
}

int Check(const std::string& path) {
  static sys::ManualClock clock;  // outlives the files that point at it
  const auto waited = [] { std::printf("waited %u\n", clock.Ticks()); };
  try {
    SharedInfobaseFile* f = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared);
    f->part().clock = &clock;
    InfobaseContainer c;
    c.Open(*f, nullptr, "checker", false, 1, false);
    const uint32_t opened = clock.Ticks();
    c.Begin();
    const uint32_t round = c.GetStreamRef(rounds::kMarkStream).page;
    const bool sound = rounds::Read(c) == rounds::Model(round);
    std::printf("round %u %s\n", round, sound ? "ok" : "mixed");
    std::printf("waited %u\n", opened);
  } catch (const srv::ServerError& e) {
    std::printf("err %u %d\n", e.message_id(), e.error_class());
    waited();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check" && argc == 3) return Check(argv[2]);
  if (mode != "save" || (argc != 10 && argc != 13)) return 2;
  const std::string path = argv[2];
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  g_images = argv[5];
  g_cut = std::strtoull(argv[6], nullptr, 10);
  g_seeds = std::strtoull(argv[7], nullptr, 10);
  const bool from_open = std::string(argv[8]) == "open";
  g_folder = std::filesystem::absolute(path).parent_path().string();
  sys::PowerCutOptions options;
  options.on_sync = &OnSync;
  options.sector_bytes = static_cast<uint32_t>(std::strtoul(argv[9], nullptr, 10));
  if (argc == 13) {
    options.fault = Kind(argv[10]);
    options.fault_at = std::strtoull(argv[11], nullptr, 10);
    options.fault_persists = std::string(argv[12]) == "1";
  }
  InfobaseContainer_SetCommitHook(&OnStage);
  if (from_open) sys::PowerCut_Start(options);
  int status = 0;
  try {
    SharedInfobaseFile* f = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared);
    auto c = std::make_unique<InfobaseContainer>();
    c->Open(*f, nullptr, "saver", false, 1, false);
    if (!from_open) sys::PowerCut_Start(options);
    try {
      for (uint32_t r = first; r < first + count; ++r) {
        c->Begin();
        rounds::Apply(*c, r);
        c->Commit();
        g_committed = static_cast<int>(r);
        std::printf("committed %u\n", r);
        std::fflush(stdout);
      }
    } catch (const srv::ServerError& e) {
      std::printf("err %u %d\n", e.message_id(), e.error_class());
      status = 1;
    }
    g_stage = "closing";
    c.reset();  // rolls back what was not committed, and closes
  } catch (const srv::ServerError& e) {
    std::printf("err %u %d\n", e.message_id(), e.error_class());
    status = 1;
  }
  if (g_cut != 0) Cut();
  const sys::PowerCutCounts n = sys::PowerCut_Counts();
  std::printf("calls %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(n.writes),
              static_cast<unsigned long long>(n.syncs), static_cast<unsigned long long>(n.reads),
              static_cast<unsigned long long>(n.truncates), static_cast<unsigned long long>(n.faults));
  sys::PowerCut_Stop();
  return status;
}

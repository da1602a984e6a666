// A saver of records through the infobase object under the file layer's
// power-cut simulation, and the judge of what a cut leaves:
//
//   infobase_powercut_helper save PATH FIRST COUNT IMAGES CUT SEEDS START SECTOR
//                                 [FAULT AT PERSISTS]
//
// opens the infobase at access level 1, the simulation started before the
// open (START "open") or after it ("save") with SECTOR-byte sectors, makes
// and saves record rounds FIRST to FIRST + COUNT - 1 (record_rounds.h) and
// closes it, printing "committed R" once each save has returned. CUT,
// SEEDS, IMAGES and FAULT as for the store's power-cut helper: with CUT n >
// 0 the images of each seed's cut at the nth sync are written and the
// helper ends itself with SIGKILL; with CUT 0 it prints "sync N STAGE" for
// each sync and at its end "calls W S R T F".
//
//   infobase_powercut_helper check PATH
//
// opens the infobase at access level 1 and reads every record: "round R ok"
// when they are round R's, "round R mixed" when not, or "err MESSAGE CLASS";
// then "waited N", the milliseconds the open's retries slept (on a clock
// that only those sleeps move).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/srvutil/server_error.h"
#include "platform/sys/file.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/helper_main.h"
#include "server/api/infobase/tests/powercut/record_rounds.h"
#include "server/store/infobase_container.h"
#include "server/store/shared_file.h"

namespace {

using namespace kelto;

std::string g_folder;       // the infobase's folder
std::string g_images;       // where the images go
uint64_t g_cut = 0;         // the sync to cut at, 0 none
uint64_t g_seeds = 0;       // images to take
int g_committed = -1;       // the last round whose save returned
const char* g_stage = "-";  // the last point of a commit passed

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
  uint32_t opened = 0;
  try {
    // The process's open of the file comes first, so that the object's
    // open (which finds it) waits on the manual clock.
    store::SharedInfobaseFile* f = store::IbFile_OpenByName(path, store::kKindInfobase, store::OpenMode::kShared);
    f->part().clock = &clock;
    try {
      std::unique_ptr<api::Zezuvaze> ib = api::Zezuvaze::Open(path, 1, "checker");
      opened = clock.Ticks();
      uint32_t round = 0;
      const bool sound = api::rounds::Holds(*ib, &round);
      std::printf("round %u %s\n", round, sound ? "ok" : "mixed");
    } catch (...) {
      store::IbFile_Release(*f, store::OpenMode::kShared);
      throw;
    }
    store::IbFile_Release(*f, store::OpenMode::kShared);
  } catch (const srv::ServerError& e) {
    std::printf("err %u %d\n", e.message_id(), e.error_class());
    opened = clock.Ticks();
  }
  std::printf("waited %u\n", opened);
  return 0;
}

int Save(int argc, char** argv) {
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
  store::InfobaseContainer_SetCommitHook(&OnStage);
  if (from_open) sys::PowerCut_Start(options);
  int status = 0;
  try {
    std::unique_ptr<api::Zezuvaze> ib = api::Zezuvaze::Open(path, 1, "saver");
    if (!from_open) sys::PowerCut_Start(options);
    try {
      for (uint32_t r = first; r < first + count; ++r) {
        api::rounds::Apply(*ib, r);
        ib->Infobase_Save();
        g_committed = static_cast<int>(r);
        std::printf("committed %u\n", r);
        std::fflush(stdout);
      }
    } catch (const srv::ServerError& e) {
      std::printf("err %u %d\n", e.message_id(), e.error_class());
      status = 1;
    }
    g_stage = "closing";
    ib.reset();  // rolls back what was not saved, and closes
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check" && argc == 3) return api::testing::HelperMain([&] { return Check(argv[2]); });
  if (mode != "save" || (argc != 10 && argc != 13)) return 2;
  return api::testing::HelperMain([&] { return Save(argc, argv); });
}

// Records written and saved through the infobase object, cut by a power
// failure at every sync of the save (100 seeded cuts each, whole and torn
// sectors) and failed by an I/O error at every call of the file layer: the
// next open holds the last save or the new one, every record readable, and
// none of a save whose call had returned is lost. The figures are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/powercut/record_rounds.h"
#include "server/store/testing/powercut_run.h"

namespace kelto::api {
namespace {

namespace fs = std::filesystem;

using powercut::BinDir;
using powercut::kSector;
using powercut::kTimeoutMs;
using powercut::ParseCalls;
using powercut::PowerCutRun;
using powercut::Tally;

class InfobasePowerCutTest : public testing::InfobaseFixture {
 protected:
  InfobasePowerCutTest() : InfobaseFixture("kelto_ib_powercut") {}

  void SetUp() override {
    InfobaseFixture::SetUp();
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "Software\\Kelto\\4\\Server", "TimeoutMilliseconds",
                                      std::to_string(kTimeoutMs)),
              1);
    base_ = run_.Folder("base");
    fs::create_directory(base_);
    InfobaseCreateOptions options;
    options.title = "Rounds";
    Zezuvaze::Create(base_ + "/book.nfo", options);
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(base_ + "/book.nfo", 1, "maker");
    for (uint32_t r = 1; r <= 3; ++r) {
      rounds::Apply(*ib, r);
      ib->Infobase_Save();
    }
    uint32_t round = 0;
    ASSERT_TRUE(rounds::Holds(*ib, &round));
    ASSERT_EQ(round, 3u);
  }

  PowerCutRun run_{"infobase_powercut_helper", "book.nfo"};
  std::string base_;  // the folder of the infobase after round 3
};

TEST_F(InfobasePowerCutTest, ACutAtAnySyncOfASaveOfRecordsLeavesTheLastSaveOrTheNewOne) {
  std::string report;
  Tally all;
  all.Add(run_.CutEverywhere(base_, 3, {"4", "1", "save", kSector}, report));
  std::printf("power cuts of a save of records (round 4, 4096-byte sectors):\n%s", report.c_str());
  report.clear();
  // From the open on, with 512-byte sectors: the open makes the
  // lock-control file and takes a slot; torn sectors split blocks.
  all.Add(run_.CutEverywhere(base_, 3, {"4", "1", "open", "512"}, report));
  std::printf("power cuts of an open and a save of records (512-byte sectors):\n%s", report.c_str());
  std::printf("all: %s\n", all.Text().c_str());
  PowerCutRun::ExpectSound(all);
  EXPECT_EQ(all.slow, 0);
  EXPECT_GT(all.old_round, 0);
  EXPECT_GT(all.new_round, 0);
}

TEST_F(InfobasePowerCutTest, AnIOErrorAtAnyCallOfASaveOfRecordsLeavesTheLastSaveOrTheNewOne) {
  std::string output;
  ASSERT_EQ(run_.Saver(run_.Copy(base_), {"4", "1", run_.Folder("unused"), "0", "0", "save", kSector}, output), 0)
      << output;
  const powercut::Calls calls = ParseCalls(output);
  struct Kind {
    const char* name;
    uint64_t count;
  };
  const Kind kinds[] = {{"write", calls.writes}, {"sync", calls.syncs}, {"read", calls.reads},
                        {"truncate", calls.truncates}, {"full", calls.writes}};
  std::string report;
  Tally all;
  for (const Kind& k : kinds) {
    for (const char* persists : {"0", "1"}) {
      if (std::string(k.name) == "full" && std::string(persists) == "1") continue;  // a full disk stays full
      std::vector<PowerCutRun::Case> cases;
      std::vector<std::vector<std::string>> savers;
      for (uint64_t at = 1; at <= k.count; ++at) {
        const std::string path = run_.Copy(base_);
        savers.push_back({BinDir() + "/infobase_powercut_helper", "save", path, "4", "1", run_.Folder("unused"), "0",
                          "0", "save", kSector, k.name, std::to_string(at), persists});
        cases.push_back(PowerCutRun::Case{path, 3, false});
      }
      const std::vector<PowerCutRun::Ran> ran = PowerCutRun::RunAll(savers);
      int savers_hung = 0;
      for (size_t i = 0; i < ran.size(); ++i) {
        EXPECT_TRUE(ran[i].stopped || ran[i].code == 0 || ran[i].code == 1)
            << k.name << " at " << i + 1 << ": " << ran[i].output;
        if (ran[i].stopped) ++savers_hung;
        cases[i].committed = ran[i].output.find("committed 4") != std::string::npos;
      }
      Tally here;
      for (const Tally& t : run_.Judge(cases)) here.Add(t);
      for (const PowerCutRun::Case& c : cases) fs::remove_all(fs::path(c.path).parent_path());
      here.hung += savers_hung;
      report += std::string("  ") + k.name + (persists[0] == '1' ? " (from then on)" : " (once)") + " at each of " +
                std::to_string(k.count) + " calls: " + here.Text() + "\n";
      all.Add(here);
    }
  }
  std::printf("injected I/O errors in a save of records (round 4):\n%s  all: %s\n", report.c_str(),
              all.Text().c_str());
  PowerCutRun::ExpectSound(all);
}

}  // namespace
}  // namespace kelto::api

// The power-cut simulation and the injected I/O errors of the file layer:
// images keep what was synced and drop, keep or tear what was not, names of
// an unsynced folder may vanish or come back, and a fault hits exactly the
// call it was set for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/sys/file.h"
#include "platform/sys/last_error.h"
#include "testing/temp_dir.h"

namespace kelto::sys {
namespace {

class PowerCutTest : public ::testing::Test {
 protected:
  void TearDown() override { PowerCut_Stop(); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void Open(File& f, const std::string& path, FileDisposition disposition) {
    FileOpenOptions o;
    o.access = kFileRead | kFileWrite;
    o.disposition = disposition;
    ASSERT_EQ(f.Open(path, o), 0u) << path;
  }

  static bool Put(File& f, uint64_t offset, size_t length, char fill) {
    std::vector<uint8_t> bytes(length, static_cast<uint8_t>(fill));
    size_t done = 0;
    return f.WriteAt(offset, bytes, done) && done == length;
  }

  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The image of the test's folder under `seed`, in a folder of its own.
  std::string Image(uint64_t seed) {
    const std::string to = images_.path() + "/" + std::to_string(seed);
    EXPECT_TRUE(PowerCut_Image(dir_, to, seed)) << GetLastError();
    return to;
  }

  testing::TempDir temp_{"kelto_powercut"};
  testing::TempDir images_{"kelto_powercut_images"};
  std::string dir_ = temp_.path();
};

TEST_F(PowerCutTest, AnImageKeepsWhatWasSyncedAndDropsKeepsOrTearsEachLaterWrite) {
  File f;
  Open(f, Path("data"), FileDisposition::kCreateNew);
  PowerCut_Start({});
  ASSERT_TRUE(Put(f, 0, 4096, 'a'));
  ASSERT_TRUE(f.Flush());
  // Two overlapping writes over the synced page, and one that makes the file
  // longer.
  ASSERT_TRUE(Put(f, 0, 2048, 'b'));
  ASSERT_TRUE(Put(f, 1024, 2048, 'c'));
  ASSERT_TRUE(Put(f, 4096, 1024, 'd'));
  std::set<std::string> heads;  // the first page as sector letters
  std::set<size_t> sizes;
  bool torn = false;
  for (uint64_t seed = 1; seed <= 80; ++seed) {
    const std::string image = Bytes(Image(seed) + "/data");
    sizes.insert(image.size());
    ASSERT_GE(image.size(), 4096u) << seed;
    std::string head;
    for (size_t s = 0; s < 8; ++s) {
      const std::string sector = image.substr(s * 512, 512);
      ASSERT_EQ(sector, std::string(512, sector[0])) << "seed " << seed << " sector " << s;
      head += sector[0];
    }
    // Sectors 0-1 were written by b only, 2-3 by b then c, 4-5 by c only,
    // 6-7 by nobody since the sync.
    for (size_t s : {0, 1}) EXPECT_TRUE(head[s] == 'a' || head[s] == 'b') << head;
    for (size_t s : {2, 3}) EXPECT_TRUE(head[s] == 'a' || head[s] == 'b' || head[s] == 'c') << head;
    for (size_t s : {4, 5}) EXPECT_TRUE(head[s] == 'a' || head[s] == 'c') << head;
    EXPECT_EQ(head.substr(6), "aa");
    if (image.size() > 4096) {
      EXPECT_EQ(image.size(), 5120u);
      const std::string tail = image.substr(4096);
      EXPECT_TRUE(tail == std::string(1024, 'd') || tail.find_first_not_of(std::string("d\0", 2)) == std::string::npos);
    }
    if (head[0] != head[1] || head[4] != head[5]) torn = true;
    heads.insert(head);
  }
  EXPECT_TRUE(heads.count("aaaaaaaa")) << "every later write dropped";
  EXPECT_TRUE(heads.count("bbccccaa")) << "every later write kept";
  EXPECT_TRUE(torn) << "a write torn within its sectors";
  EXPECT_EQ(sizes, (std::set<size_t>{4096, 5120}));
  // The file itself holds everything written; a sync makes all of it stay.
  ASSERT_TRUE(f.Flush());
  EXPECT_EQ(Bytes(Image(99) + "/data"), Bytes(Path("data")));

  // The trace has every write and sync in order.
  std::vector<std::pair<PowerCutEvent::Kind, uint64_t>> order;
  for (const PowerCutEvent& e : PowerCut_Trace()) order.emplace_back(e.kind, e.offset);
  const std::vector<std::pair<PowerCutEvent::Kind, uint64_t>> expected{
      {PowerCutEvent::kWrite, 0},    {PowerCutEvent::kSync, 0},  {PowerCutEvent::kFolderSync, 0},
      {PowerCutEvent::kWrite, 0},
      {PowerCutEvent::kWrite, 1024}, {PowerCutEvent::kWrite, 4096}, {PowerCutEvent::kSync, 0}};
  EXPECT_EQ(order, expected);
}

TEST_F(PowerCutTest, ACutUndoesSizeChangesNamesAndDeletionsOfAnUnsyncedFolder) {
  {
    File old;
    Open(old, Path("old"), FileDisposition::kCreateNew);
    ASSERT_TRUE(Put(old, 0, 1000, 'o'));
    ASSERT_TRUE(old.Flush());
  }
  PowerCut_Start({});
  File kept;  // made and synced by its maker: the folder is synced with it
  Open(kept, Path("kept"), FileDisposition::kCreateNew);
  ASSERT_TRUE(Put(kept, 0, 4096, 'k'));
  ASSERT_TRUE(kept.Flush());
  {
    File loose;  // made, written and closed without a sync
    Open(loose, Path("loose"), FileDisposition::kCreateNew);
    ASSERT_TRUE(Put(loose, 0, 100, 'l'));
  }
  ASSERT_TRUE(kept.SetSize(512));  // cut short, not synced
  ASSERT_TRUE(DeleteFile(Path("old")));
  std::set<std::string> outcomes;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    const std::string image = Image(seed);
    const std::string k = Bytes(image + "/kept");
    ASSERT_TRUE(k == std::string(4096, 'k') || k == std::string(512, 'k')) << seed;
    std::string outcome = std::to_string(k.size());
    if (std::filesystem::exists(image + "/loose")) {
      const std::string l = Bytes(image + "/loose");
      // The size may reach the disk without the data.
      EXPECT_TRUE(l.empty() || l == std::string(100, 'l') || l == std::string(100, '\0')) << seed;
      outcome += " loose";
    }
    if (std::filesystem::exists(image + "/old")) {
      EXPECT_EQ(Bytes(image + "/old"), std::string(1000, 'o')) << seed;
      outcome += " old";
    }
    // Names reach the disk in the order they were made: the deletion of
    // "old" came after the making of "loose".
    EXPECT_TRUE(outcome.find("loose") != std::string::npos || outcome.find("old") != std::string::npos)
        << seed << ": " << outcome;
    outcomes.insert(outcome);
  }
  for (const char* seen : {"4096 old", "4096 loose old", "4096 loose", "512 old", "512 loose"})
    EXPECT_TRUE(outcomes.count(seen)) << seen << " among " << ::testing::PrintToString(outcomes);
  // A rename syncs the folder: from then on every name stands.
  ASSERT_TRUE(MoveFile(Path("loose"), Path("moved"), false));
  for (uint64_t seed = 100; seed < 110; ++seed) {
    const std::string image = Image(seed);
    EXPECT_TRUE(std::filesystem::exists(image + "/moved"));
    EXPECT_FALSE(std::filesystem::exists(image + "/old"));
    EXPECT_FALSE(std::filesystem::exists(image + "/loose"));
  }
}

TEST_F(PowerCutTest, AnInjectedFaultFailsTheCallItWasSetForAndNoOther) {
  struct Case {
    FaultKind kind;
    uint64_t at;
    bool persists;
    const char* fails;  // per call of the script below: '1' when it must fail
    uint32_t error;
  };
  // The script: write, write, read, sync, truncate, write past the end,
  // write inside, read, sync, truncate longer.
  const Case cases[] = {
      {FaultKind::kWrite, 2, false, "0100000000", kErrorWriteFault},
      {FaultKind::kWrite, 2, true, "0100011000", kErrorWriteFault},
      {FaultKind::kRead, 2, false, "0000000100", kErrorReadFault},
      {FaultKind::kSync, 1, false, "0001000000", kErrorWriteFault},
      {FaultKind::kSync, 1, true, "0001000010", kErrorWriteFault},
      {FaultKind::kTruncate, 2, false, "0000000001", kErrorWriteFault},
      {FaultKind::kDiskFull, 3, false, "0000010001", kErrorDiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.kind) << " at " << c.at);
    std::filesystem::remove(Path("f"));
    File f;
    Open(f, Path("f"), FileDisposition::kCreateNew);
    PowerCutOptions options;
    options.fault = c.kind;
    options.fault_at = c.at;
    options.fault_persists = c.persists;
    PowerCut_Start(options);
    std::vector<uint8_t> buffer(100);
    size_t done = 0;
    const std::vector<std::function<bool()>> script{
        [&] { return Put(f, 0, 4096, 'x'); },
        [&] { return Put(f, 0, 100, 'y'); },
        [&] { return f.ReadAt(0, buffer, done); },
        [&] { return f.Flush(); },
        [&] { return f.SetSize(4096); },
        [&] { return Put(f, 4096, 100, 'z'); },
        [&] { return Put(f, 10, 10, 'w'); },
        [&] { return f.ReadAt(0, buffer, done); },
        [&] { return f.Flush(); },
        [&] { return f.SetSize(9000); },
    };
    std::string got;
    for (const auto& call : script) {
      SetLastError(0);
      const bool ok = call();
      got += ok ? '0' : '1';
      if (!ok) {
        EXPECT_EQ(GetLastError(), c.error);
      }
    }
    EXPECT_EQ(got, c.fails);
    EXPECT_EQ(PowerCut_Counts().faults, static_cast<uint64_t>(std::count(got.begin(), got.end(), '1')));
    PowerCut_Stop();
  }
  // A failed write moved nothing.
  File f;
  Open(f, Path("g"), FileDisposition::kCreateNew);
  PowerCutOptions options;
  options.fault = FaultKind::kWrite;
  options.fault_at = 1;
  PowerCut_Start(options);
  EXPECT_FALSE(Put(f, 0, 10, 'q'));
  EXPECT_EQ(f.GetSize().value_or(99), 0u);
}

}  // namespace
}  // namespace kelto::sys

// Commits cut short by a crash: a writer process (commit_helper) is killed
// with SIGKILL at each point of a commit in turn, then at moments chosen at
// random; after each kill the next open rolls the interrupted save back, and
// the file holds exactly the last round whose commit had returned or the one
// being committed once past the commit point, every entry and stream
// readable with its page checks. Also a reader in this process that meets
// the writer's commit: class 7 once it refreshes, the commit seen on retry.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/process.h"
#include "server/store/backup_log.h"
#include "server/store/tests/commit_rounds.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"
#include "testing/scoped_env.h"

namespace kelto::store {
namespace {

class Writer {
 public:
  Writer(const std::string& path, const std::string& stage, uint32_t first, uint32_t count) {
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/store_commit_helper";
    std::vector<std::string> argv{program, path, stage, std::to_string(first), std::to_string(count)};
    sys::ProcessOptions options;
    options.pipe_stdout = true;
    process_ = sys::Process::Start(argv, options);
  }
  ~Writer() {
    if (process_ && process_->Wait(0) != 0) {
      process_->Kill();
      process_->Wait(sys::kInfinite);
    }
  }
  bool started() const { return process_ != nullptr; }

  // Reads what the writer prints for `ms` in all (until it ends when
  // negative); the last round it reported committed stays in `committed`.
  void Read(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int wait = -1;
      if (ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      struct pollfd pfd = {process_->stdout_fd(), POLLIN, 0};
      if (poll(&pfd, 1, wait) != 1) return;
      char c;
      if (read(process_->stdout_fd(), &c, 1) != 1) return;
      if (c != '\n') {
        line_ += c;
        continue;
      }
      if (line_.rfind("committed ", 0) == 0) committed = std::stoi(line_.substr(10));
      else output += line_ + "\n";
      line_.clear();
    }
  }
  // Ends it now (SIGKILL) unless it ended already; its exit code.
  int Kill() {
    process_->Kill();
    process_->Wait(sys::kInfinite);
    return process_->exit_code();
  }
  int Wait() {
    Read(-1);
    process_->Wait(sys::kInfinite);
    return process_->exit_code();
  }

  int committed = -1;  // last round reported committed
  std::string output;  // anything else it printed

 private:
  std::unique_ptr<sys::Process> process_;
  std::string line_;
};

class CommitCrashTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
    path_ = Path("book.nfo");
    TestInfobase ib(path_, true);
    rounds::Apply(ib.container, 0);
    ib.Save();
  }

  // Opens the file (which rolls a crashed writer back), checks that it holds
  // exactly one round's contents with no writer left behind, and answers
  // that round.
  // `header_only_logs`: a kill between the making of a log and its entry in
  // the slot leaves a log that no slot names, holding only its header (or
  // nothing, when the kill came before the header was written).
  uint32_t CheckedRound(bool header_only_logs = false) {
    TestInfobase ib(path_, false, 1, "checker");
    const uint32_t round = ib.container.GetStreamRef(rounds::kMarkStream).page;
    EXPECT_EQ(rounds::Read(ib.container), rounds::Model(round)) << "round " << round;
    // The crashed writer's backup log went with its rollback.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string ext = entry.path().extension().string();
      if (ext.size() != 4 || !std::isdigit(static_cast<unsigned char>(ext[1]))) continue;
      EXPECT_TRUE(header_only_logs) << entry.path() << " round " << round;
      EXPECT_TRUE(entry.file_size() == kBackupHeaderBytes || entry.file_size() == 0)
          << entry.path() << " holds " << entry.file_size() << " bytes, round " << round;
    }
    return round;
  }

  // The file's page count and free-list head.
  std::pair<uint32_t, uint32_t> Allocation() {
    SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kRead);
    std::pair<uint32_t, uint32_t> out;
    IbFile_GetAllocation(*f, &out.first, &out.second);
    IbFile_Release(*f, OpenMode::kRead);
    return out;
  }

  std::string path_;
};

TEST_F(CommitCrashTest, AKillAtEachPointOfACommitLeavesTheLastCommitOrTheNewOne) {
  struct Case {
    const char* stage;
    bool kept;  // past the commit point
  };
  const Case cases[] = {
      {"log-flushed", false},   {"slot-saving", false},   {"page-written", false},
      {"pages-written", false}, {"table-written", false}, {"file-synced", false},
      {"editing-ended", true},  {"log-emptied", true},
  };
  // Rounds that delete leave pages on the free list for the next to take.
  {
    Writer writer(path_, "none", 1, 3);
    EXPECT_EQ(writer.Wait(), 0) << writer.output;
  }
  uint32_t round = CheckedRound();
  ASSERT_EQ(round, 3u);
  ASSERT_NE(Allocation().second, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const auto allocation = Allocation();
    Writer writer(path_, c.stage, round + 1, 1);
    ASSERT_TRUE(writer.started());
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL) << writer.output;
    EXPECT_EQ(writer.committed, -1);
    const uint32_t now = CheckedRound();
    EXPECT_EQ(now, c.kept ? round + 1 : round);
    // A save undone gives back the pages its edit took from the file (a
    // raised count, pages off the free list), written or not.
    if (!c.kept) {
      EXPECT_EQ(Allocation(), allocation);
    }
    round = now;
  }
  // A writer that is not stopped commits on from there.
  Writer writer(path_, "none", round + 1, 2);
  EXPECT_EQ(writer.Wait(), 0) << writer.output;
  EXPECT_EQ(CheckedRound(), round + 2);
}

// Each round is first applied in an inner level that is rolled back, then
// applied in the round's own level: the inner level's takings and frees leave
// no trace in the save, and a kill after the inner rollback (before the
// commit) or inside the commit leaves the last round with the allocation as
// it was; another writer then commits on from there.
TEST_F(CommitCrashTest, AnInnerLevelUndoneBeforeAKillOrACommitLeavesNoTrace) {
  {
    Writer writer(path_, "none", 1, 3);
    EXPECT_EQ(writer.Wait(), 0) << writer.output;
  }
  uint32_t round = CheckedRound();
  ASSERT_EQ(round, 3u);
  ASSERT_NE(Allocation().second, 0u);
  testing::ScopedEnv env("KELTO_TEST_INNER_UNDONE", "1");
  for (const char* stage : {"none", "inner-undone", "page-written", "none"}) {
    SCOPED_TRACE(stage);
    const auto allocation = Allocation();
    const bool kill = std::string_view(stage) != "none";
    Writer writer(path_, stage, round + 1, 1);
    ASSERT_TRUE(writer.started());
    EXPECT_EQ(writer.Wait(), kill ? 128 + SIGKILL : 0) << writer.output;
    const uint32_t now = CheckedRound();
    EXPECT_EQ(now, kill ? round : round + 1);
    if (kill) {
      EXPECT_EQ(Allocation(), allocation);
    }
    round = now;
  }
  env.Set("KELTO_TEST_INNER_UNDONE", std::nullopt);
  Writer writer(path_, "none", round + 1, 2);
  EXPECT_EQ(writer.Wait(), 0) << writer.output;
  EXPECT_EQ(CheckedRound(), round + 2);
}

// The writer is the file's first user and makes the lock-control file; a
// kill once its header page is written leaves a file without its slot page,
// which every later user must get past (it is deleted, the name made again).
TEST_F(CommitCrashTest, AKillWhileTheLockControlFileIsMadeLeavesTheInfobaseUsable) {
  {
    Writer writer(path_, "header-written", 1, 1);
    ASSERT_TRUE(writer.started());
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL) << writer.output;
  }
  const std::string lock_path = Path("book.LCK");
  ASSERT_EQ(std::filesystem::file_size(lock_path), kPageBytes);
  EXPECT_EQ(CheckedRound(), 0u);
  {
    TestInfobase ib(path_, false, 1, "checker");
    std::string lock_name;
    IbFile_GetControlFilePaths(ib.file(), &lock_name, nullptr);
    EXPECT_EQ(lock_name, ".LCK");
    EXPECT_EQ(std::filesystem::file_size(lock_path), 2 * kPageBytes);
  }
  // The last user deleted it; no other lock-control file was made.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_NE(entry.path().stem().string() + entry.path().extension().string().substr(0, 2), "book.L")
        << entry.path();
  Writer writer(path_, "none", 1, 1);
  EXPECT_EQ(writer.Wait(), 0) << writer.output;
  EXPECT_EQ(CheckedRound(), 1u);
}

TEST_F(CommitCrashTest, KillsAtRandomMomentsNeverLoseACommitNorShowAHalfOne) {
  std::mt19937 rng(14);
  uint32_t round = 0;
  for (int kill = 0; kill < 30; ++kill) {
    SCOPED_TRACE(kill);
    Writer writer(path_, "none", round + 1, 1000);
    ASSERT_TRUE(writer.started());
    writer.Read(static_cast<int>(5 + rng() % 200));
    writer.Kill();
    writer.Read(0);
    const uint32_t now = CheckedRound(true);
    // Every round reported committed is there; the one under way may be.
    EXPECT_GE(static_cast<int>(now), std::max(writer.committed, static_cast<int>(round)));
    EXPECT_LE(static_cast<int>(now), std::max(writer.committed, static_cast<int>(round)) + 1);
    EXPECT_EQ(writer.output, "");
    round = now;
  }
}

TEST_F(CommitCrashTest, AReaderMeetsAnotherProcesssCommitAsClass7AndSeesItOnceRetried) {
  TestInfobase reader(path_, false, 1, "reader");
  EXPECT_EQ(rounds::Read(reader.container), rounds::Model(0));
  Writer writer(path_, "none", 1, 1);
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.Wait(), 0) << writer.output;
  // Until it refreshes, the reader keeps reading its snapshot.
  EXPECT_EQ(rounds::Read(reader.container), rounds::Model(0));
  reader.container.Refresh();
  int32_t error_class = 0;
  uint32_t message = 0;
  try {
    rounds::Read(reader.container);
  } catch (const srv::ServerError& e) {
    error_class = e.error_class();
    message = e.message_id();
  }
  EXPECT_EQ(error_class, srv::kErrPageOutOfDate);
  EXPECT_EQ(message, kMsgPageOutOfDate);
  EXPECT_EQ(rounds::Read(reader.container), rounds::Model(1));
}

// Another user's save frees the pages of streams a reader found in its
// snapshot: reading them is class 7 (the page changed since), to be retried
// after a refresh, never the damaged-file error: the file is sound.
TEST_F(CommitCrashTest, AStreamFreedByAnotherUsersSaveIsClass7ForAnOlderSnapshot) {
  Writer first(path_, "none", 1, 1);
  ASSERT_EQ(first.Wait(), 0) << first.output;
  TestInfobase reader(path_, false, 1, "reader");
  std::vector<VrtlRef> refs;  // round 0's streams, found without reading them
  {
    BTree tree(reader.container, rounds::kTree);
    for (uint32_t j = 0; j < rounds::kEntries; ++j) {
      rounds::Item probe = rounds::MakeItem(rounds::Key(0, j));
      ASSERT_TRUE(tree.Find(rounds::kDesc, &probe));
      refs.push_back(probe.text);
    }
  }
  Writer second(path_, "none", 2, 1);  // deletes round 0 with its streams
  ASSERT_EQ(second.Wait(), 0) << second.output;
  // The first page met that the save freed ends the operation: class 7,
  // after which the operation starts again under the new snapshot.
  int32_t error_class = 0;
  for (const VrtlRef& ref : refs) {
    try {
      VrtlReader r;
      r.Open(reader.container, ref, rounds::kType);
      uint8_t block[4096];
      while (r.Read(block, sizeof block) != 0) {
      }
    } catch (const srv::ServerError& e) {
      error_class = e.error_class();
      EXPECT_EQ(e.error_class(), srv::kErrPageOutOfDate) << "message " << e.message_id() << " at " << e.location();
      break;
    }
  }
  EXPECT_EQ(error_class, srv::kErrPageOutOfDate);
  reader.container.Refresh();
  EXPECT_EQ(rounds::Read(reader.container), rounds::Model(2));
}

}  // namespace
}  // namespace kelto::store

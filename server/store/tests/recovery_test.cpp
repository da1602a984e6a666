// Recovery of a crashed writer met by more than one process, cut short, or
// from a log that was damaged after the crash. The writer (commit_helper) is
// killed at a named point of its commit; what follows is done by further
// helper processes and by this one. A recovery stopped half way is made by
// writing a part of the log's before-images into the file by hand, which is
// what a recoverer killed while writing them back leaves.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "platform/sys/process.h"
#include "server/store/backup_journal.h"
#include "server/store/backup_log.h"
#include "server/store/tests/commit_rounds.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

// A commit_helper process: commits rounds FIRST.. and is killed at STAGE.
class Writer {
 public:
  Writer(const std::string& path, const std::string& stage, uint32_t first, uint32_t count) {
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/store_commit_helper";
    sys::ProcessOptions options;
    options.pipe_stdout = true;
    options.pipe_stdin = true;  // a paused writer goes on when its input ends
    const std::vector<std::string> argv{program, path, stage, std::to_string(first), std::to_string(count)};
    process_ = sys::Process::Start(argv, options);
  }
  ~Writer() {
    if (process_ && process_->Wait(0) != 0) {
      process_->Kill();
      process_->Wait(sys::kInfinite);
    }
  }
  // Waits for its end; its exit code, with what it printed in `output`.
  int Wait() {
    char buffer[256];
    ssize_t n;
    while ((n = read(process_->stdout_fd(), buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
    process_->Wait(sys::kInfinite);
    return process_->exit_code();
  }
  // Reads what it prints until `text` has appeared; false when it ended
  // before.
  bool WaitFor(const std::string& text) {
    char buffer[256];
    ssize_t n;
    while (output.find(text) == std::string::npos) {
      if ((n = read(process_->stdout_fd(), buffer, sizeof buffer)) <= 0) return false;
      output.append(buffer, size_t(n));
    }
    return true;
  }
  void Resume() { process_->CloseStdin(); }
  // Ends it with SIGKILL, as a crash would, and waits for its end.
  void Kill() {
    process_->Kill();
    process_->Wait(sys::kInfinite);
  }
  std::string output;

 private:
  std::unique_ptr<sys::Process> process_;
};

class RecoveryTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    SetServerValue("TimeoutMilliseconds", "3000");
    Start();
    path_ = Path("book.nfo");
    {
      TestInfobase ib(path_, true);
      rounds::Apply(ib.container, 0);
      ib.Save();
    }
    for (uint32_t r = 1; r <= 2; ++r) {
      Writer writer(path_, "none", r, 1);
      ASSERT_EQ(writer.Wait(), 0) << writer.output;
    }
  }

  // Kills a writer of round 3 at the stage; the file then holds round 2
  // with the crashed user's slot and log.
  void Crash(const char* stage) {
    Writer writer(path_, stage, 3, 1);
    ASSERT_EQ(writer.Wait(), 128 + SIGKILL) << writer.output;
    ASSERT_FALSE(LogPath().empty());
  }

  // The one backup log in the folder, or "".
  std::string LogPath() const {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string ext = entry.path().extension().string();
      if (ext.size() == 4 && std::isdigit(static_cast<unsigned char>(ext[1]))) found = entry.path().string();
    }
    return found;
  }

  // The round the file holds, with its contents checked.
  uint32_t CheckedRound() {
    TestInfobase ib(path_, false, 1, "checker");
    const uint32_t round = ib.container.GetStreamRef(rounds::kMarkStream).page;
    EXPECT_EQ(rounds::Read(ib.container), rounds::Model(round)) << "round " << round;
    return round;
  }

  // The message of the server error that opening the file raises, 0 when
  // it opens.
  uint32_t OpenFailure() {
    try {
      TestInfobase ib(path_, false, 1, "checker");
    } catch (const srv::ServerError& e) {
      return e.message_id();
    }
    return 0;
  }

  // A user idle through a crashed save, its recovery and the next commit.
  void IdleThroughRecovery(bool killed_recovery);

  std::string path_;
};

// Two processes open the file at once after a writer died inside its save:
// one rolls the save back while the other waits for it or opens after it,
// and neither fails.
TEST_F(RecoveryTest, TwoProcessesOpeningAfterACrashAtOnceBothOpenTheRecoveredFile) {
  const char* stages[] = {"log-flushed", "slot-saving", "pages-written", "table-written", "file-synced"};
  for (const char* stage : stages) {
    SCOPED_TRACE(stage);
    Writer crashed(path_, stage, 3, 1);
    ASSERT_EQ(crashed.Wait(), 128 + SIGKILL) << crashed.output;
    Writer first(path_, "none", 3, 0);
    Writer second(path_, "none", 3, 0);
    EXPECT_EQ(first.Wait(), 0) << first.output;
    EXPECT_EQ(second.Wait(), 0) << second.output;
    EXPECT_EQ(CheckedRound(), 2u);
    EXPECT_EQ(LogPath(), "");
  }
}

// A reader in this process opening while a helper rolls the crashed save
// back sees a whole round, never the half-written one.
TEST_F(RecoveryTest, AReaderOpeningDuringARecoverySeesAWholeRound) {
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    const uint32_t before = CheckedRound();
    Writer crashed(path_, "table-written", before + 1, 1);
    ASSERT_EQ(crashed.Wait(), 128 + SIGKILL) << crashed.output;
    Writer recoverer(path_, "none", before + 1, 1);
    for (int tries = 0;; ++tries) {
      try {
        TestInfobase ib(path_, false, 1, "reader");
        const uint32_t seen = ib.container.GetStreamRef(rounds::kMarkStream).page;
        EXPECT_TRUE(seen == before || seen == before + 1) << seen;
        EXPECT_EQ(rounds::Read(ib.container), rounds::Model(seen)) << "round " << seen;
        break;
      } catch (const srv::ServerError& e) {
        // A page that another process is writing meanwhile.
        ASSERT_EQ(e.error_class(), srv::kErrPageOutOfDate) << e.message_id();
        ASSERT_LT(tries, 100);
      }
    }
    EXPECT_EQ(recoverer.Wait(), 0) << recoverer.output;
    EXPECT_EQ(CheckedRound(), before + 1);
  }
}

// A reader opening while another process is writing a crashed save's images
// back waits for that recovery to end: with the recoverer held after some
// pages, the file then holds pages of both rounds under the crashed
// round's table block, and the open gives up after the lock time-out rather
// than read them. Once the recovery has ended the reader sees the round
// before the crashed save.
TEST_F(RecoveryTest, AnOpenWaitsForARecoveryUnderWayElsewhere) {
  Crash("table-written");
  Writer recoverer(path_, "pause:image-written-back@8", 3, 1);
  ASSERT_TRUE(recoverer.WaitFor("paused image-written-back")) << recoverer.output;
  uint32_t failure = 0;
  try {
    TestInfobase ib(path_, false, 1, "reader");
    const uint32_t seen = ib.container.GetStreamRef(rounds::kMarkStream).page;
    ADD_FAILURE() << "opened during the recovery, round " << seen << ", "
                  << (rounds::Read(ib.container) == rounds::Model(seen) ? "whole" : "mixed");
  } catch (const srv::ServerError& e) {
    failure = e.message_id();
  }
  EXPECT_EQ(failure, kMsgLockFailed);
  recoverer.Resume();
  EXPECT_EQ(recoverer.Wait(), 0) << recoverer.output;
  EXPECT_EQ(CheckedRound(), 3u);
  EXPECT_EQ(LogPath(), "");
}

// A recoverer killed while it holds the recovery lock, half way through
// writing the images back: the lock goes with its process, the crashed slot
// is left for the next open, which waits for nothing, finishes the rollback
// from the same log and sees the round before the crashed save; saving goes
// on after it.
TEST_F(RecoveryTest, ARecovererKilledHalfWayLeavesTheRollbackToTheNextOpen) {
  Crash("table-written");
  Writer recoverer(path_, "pause:image-written-back@4", 3, 1);
  ASSERT_TRUE(recoverer.WaitFor("paused image-written-back")) << recoverer.output;
  recoverer.Kill();
  EXPECT_EQ(CheckedRound(), 2u);
  EXPECT_EQ(LogPath(), "");
  Writer writer(path_, "none", 3, 1);
  EXPECT_EQ(writer.Wait(), 0) << writer.output;
  EXPECT_EQ(CheckedRound(), 3u);
}

// An open that is waiting for another process's recovery when that
// recoverer dies scans the slots again once the lock is gone, finds the
// crashed user still marked saving, and takes the rollback over: it opens
// (and saves) instead of refusing the file with 4103.
TEST_F(RecoveryTest, AnOpenWaitingForARecovererThatDiesTakesTheRollbackOver) {
  Crash("table-written");
  Writer recoverer(path_, "pause:image-written-back@4", 3, 1);
  ASSERT_TRUE(recoverer.WaitFor("paused image-written-back")) << recoverer.output;
  Writer waiter(path_, "none", 3, 1);
  // Time for the waiter to reach the wait (if it has not, it meets the
  // dead recoverer's slot as the next open does, and passes too).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  recoverer.Kill();
  EXPECT_EQ(waiter.Wait(), 0) << waiter.output;
  EXPECT_EQ(CheckedRound(), 3u);
  EXPECT_EQ(LogPath(), "");
}

// A reader that had the file open before the crash and refreshes while
// another process writes the images back waits for that recovery too (and
// gives up after the lock time-out) rather than take the crashed round's
// table block over pages of both rounds, which it would report as damage.
// Once the recovery has ended its refresh goes through.
TEST_F(RecoveryTest, AReaderAlreadyOpenWaitsForARecoveryElsewhereWhenItRefreshes) {
  TestInfobase ib(path_, false, 1, "reader");
  Crash("table-written");
  Writer recoverer(path_, "pause:image-written-back@8", 3, 1);
  ASSERT_TRUE(recoverer.WaitFor("paused image-written-back")) << recoverer.output;
  uint32_t failure = 0;
  try {
    ib.container.Refresh();
    const uint32_t seen = ib.container.GetStreamRef(rounds::kMarkStream).page;
    ADD_FAILURE() << "refreshed during the recovery, round " << seen << ", "
                  << (rounds::Read(ib.container) == rounds::Model(seen) ? "whole" : "mixed");
  } catch (const srv::ServerError& e) {
    failure = e.message_id();
  }
  EXPECT_EQ(failure, kMsgLockFailed);
  recoverer.Resume();
  EXPECT_EQ(recoverer.Wait(), 0) << recoverer.output;
  for (int tries = 0;; ++tries) {
    try {
      ib.container.Refresh();
      EXPECT_EQ(ib.container.GetStreamRef(rounds::kMarkStream).page, 3u);
      EXPECT_EQ(rounds::Read(ib.container), rounds::Model(3));
      break;
    } catch (const srv::ServerError& e) {
      // A page newer than the reader's snapshot: the read runs again.
      ASSERT_EQ(e.error_class(), srv::kErrPageOutOfDate) << e.message_id() << " at " << e.location();
      ASSERT_LT(tries, 3);
    }
  }
}

// A reader that took a crashed save's table block in (its user still in the
// saving stage) holds the block that is on disk until a recovery writes the
// one before back: its refreshes wait for that recovery all the same, first
// image to last.
TEST_F(RecoveryTest, AReaderHoldingACrashedSavesBlockWaitsForItsRecoveryWhenItRefreshes) {
  TestInfobase ib(path_, false, 1, "reader");
  ib.container.Refresh();
  Crash("table-written");
  ib.container.Refresh();
  ASSERT_EQ(ib.container.GetStreamRef(rounds::kMarkStream).page, 3u);
  for (const char* pause : {"pause:image-written-back@1", "pause:image-written-back@8"}) {
    SCOPED_TRACE(pause);
    Writer recoverer(path_, pause, 3, 1);
    ASSERT_TRUE(recoverer.WaitFor("paused image-written-back")) << recoverer.output;
    uint32_t failure = 0;
    try {
      ib.container.Refresh();
      ADD_FAILURE() << "refreshed during the recovery";
    } catch (const srv::ServerError& e) {
      failure = e.message_id();
    }
    EXPECT_EQ(failure, kMsgLockFailed);
    // Killed half way: the save is still to be undone, by the next one.
    recoverer.Kill();
  }
  Writer recoverer(path_, "none", 3, 1);
  ASSERT_EQ(recoverer.Wait(), 0) << recoverer.output;
  for (int tries = 0;; ++tries) {
    try {
      ib.container.Refresh();
      EXPECT_EQ(ib.container.GetStreamRef(rounds::kMarkStream).page, 3u);
      EXPECT_EQ(rounds::Read(ib.container), rounds::Model(3));
      break;
    } catch (const srv::ServerError& e) {
      ASSERT_EQ(e.error_class(), srv::kErrPageOutOfDate) << e.message_id() << " at " << e.location();
      ASSERT_LT(tries, 3);
    }
  }
}

// Writes the before-images of the log's first `pages` page entries into
// the file, as a recovery killed after writing them back leaves it (every
// one: SIZE_MAX).
void WriteBackPages(const std::string& log_path, const std::string& infobase, size_t pages) {
  std::ifstream in(log_path, std::ios::binary);
  std::vector<uint8_t> log((std::istreambuf_iterator<char>(in)), {});
  std::fstream out(infobase, std::ios::in | std::ios::out | std::ios::binary);
  size_t at = kBackupHeaderBytes, written = 0;
  while (written < pages && at + kBackupEntryHeadBytes <= log.size()) {
    const uint16_t kind = sys::Get16(&log[at]);
    const uint32_t page = sys::Get32(&log[at + 4]);
    const size_t length = sys::Get16(&log[at + 8]);
    at += kBackupEntryHeadBytes;
    if (kind == kJournalPage && length == kPageBytes) {
      out.seekp(static_cast<std::streamoff>(uint64_t{page} * kPageBytes));
      out.write(reinterpret_cast<const char*>(&log[at]), static_cast<std::streamsize>(length));
      ++written;
    }
    at += length;
  }
  if (pages == SIZE_MAX) {
    ASSERT_GT(written, 0u);
  } else {
    ASSERT_EQ(written, pages);
  }
}

// A user that took a crashed save's table block in (and read its pages)
// and then sat idle while another process rolled the save back and
// committed the next one finds that commit, not the counter it held: the
// pages it cached of the undone save go, and it reads what the file holds.
void RecoveryTest::IdleThroughRecovery(bool killed_recovery) {
  TestInfobase idle(path_, false, 1, "idle");
  Crash("table-written");  // round 3 written, its slot still saving
  idle.container.Refresh();
  idle.Save();  // the next level's snapshot is the undone save's
  ASSERT_EQ(idle.container.GetStreamRef(rounds::kMarkStream).page, 3u);
  ASSERT_EQ(rounds::Read(idle.container), rounds::Model(3));
  // A recovery killed once it had written every image back, before the
  // table block counted on, leaves the save to be undone again.
  if (killed_recovery) WriteBackPages(LogPath(), path_, SIZE_MAX);
  // Rolled back to round 2 (rounds 1 and 2 in the tree), then round 4 over
  // it, which deletes round 2's entries.
  Writer next(path_, "none", 4, 1);
  ASSERT_EQ(next.Wait(), 0) << next.output;
  std::map<std::string, std::string> expected;
  for (const uint32_t round : {1u, 4u})
    for (uint32_t j = 0; j < rounds::kEntries; ++j) expected[rounds::Key(round, j)] = rounds::Text(round, j);
  for (int tries = 0;; ++tries) {
    try {
      idle.container.Refresh();
      idle.Save();
      EXPECT_EQ(idle.container.GetStreamRef(rounds::kMarkStream).page, 4u);
      const std::map<std::string, std::string> seen = rounds::Read(idle.container);
      std::string keys;
      for (const auto& [key, text] : seen) keys += key + (text == rounds::Text(key[1] - '0', std::stoul(key.substr(3))) ? " " : "(changed) ");
      EXPECT_TRUE(seen == expected) << keys;
      break;
    } catch (const srv::ServerError& e) {
      ASSERT_EQ(e.error_class(), srv::kErrPageOutOfDate) << e.message_id() << " at " << e.location();
      ASSERT_LT(tries, 3);
    }
  }
}

TEST_F(RecoveryTest, AUserIdleThroughARecoveryAndTheNextCommitReadsThatCommit) { IdleThroughRecovery(false); }

TEST_F(RecoveryTest, AUserIdleThroughARecoveryKilledAndDoneAgainReadsTheNextCommit) { IdleThroughRecovery(true); }

TEST_F(RecoveryTest, ARecoveryStoppedHalfWayIsFinishedByTheNextOpen) {
  Crash("table-written");
  WriteBackPages(LogPath(), path_, 3);
  EXPECT_EQ(CheckedRound(), 2u);
  EXPECT_EQ(LogPath(), "");
  Writer writer(path_, "none", 3, 1);
  EXPECT_EQ(writer.Wait(), 0) << writer.output;
  EXPECT_EQ(CheckedRound(), 3u);
}

// A log whose header no longer names the file: the save it would undo is
// still in the file, so the file is refused with the crashed-save message
// and left as it is; once the log is whole again the next open undoes it.
TEST_F(RecoveryTest, ADamagedLogOfASaveUnderWayRefusesTheFileAndLosesNothing) {
  Crash("table-written");
  const std::string log = LogPath();
  const std::vector<uint8_t> file_before = Bytes(path_);
  const uint8_t identity_byte = Bytes(log)[80];
  Poke(log, 80, identity_byte ^ 0xFF);
  EXPECT_EQ(OpenFailure(), kMsgCrashedSaving);
  EXPECT_EQ(OpenFailure(), kMsgCrashedSaving);
  EXPECT_EQ(Bytes(path_), file_before);
  EXPECT_EQ(LogPath(), log);
  Poke(log, 80, identity_byte);
  EXPECT_EQ(CheckedRound(), 2u);
  EXPECT_EQ(LogPath(), "");
}

// A log cut inside its header is damage of the same kind.
TEST_F(RecoveryTest, ALogCutInsideItsHeaderRefusesTheFile) {
  Crash("table-written");
  const std::string log = LogPath();
  const std::vector<uint8_t> file_before = Bytes(path_);
  std::filesystem::resize_file(log, kBackupHeaderBytes / 2);
  EXPECT_EQ(OpenFailure(), kMsgCrashedSaving);
  EXPECT_EQ(Bytes(path_), file_before);
}

// A writer that died before its slot said it was saving had written nothing
// into the file; a log of it that cannot be read leaves nothing to undo, and
// other users can still open, edit and save.
TEST_F(RecoveryTest, AnUnreadableLogOfAUserNotYetSavingDoesNotStopOthersSaving) {
  Crash("log-flushed");
  const std::string log = LogPath();
  Poke(log, 80, Bytes(log)[80] ^ 0xFF);
  EXPECT_EQ(CheckedRound(), 2u);
  Writer writer(path_, "none", 3, 1);
  EXPECT_EQ(writer.Wait(), 0) << writer.output;
  EXPECT_EQ(CheckedRound(), 3u);
}

// A log emptied after its writer died inside the save (its images gone)
// cannot undo it either: the file is refused, not taken as it stands.
TEST_F(RecoveryTest, AnEmptiedLogOfASaveUnderWayRefusesTheFile) {
  Crash("table-written");
  const std::vector<uint8_t> file_before = Bytes(path_);
  for (const uintmax_t size : {uintmax_t{0}, uintmax_t{kBackupHeaderBytes}}) {
    SCOPED_TRACE(size);
    std::filesystem::resize_file(LogPath(), size);
    EXPECT_EQ(OpenFailure(), kMsgCrashedSaving);
    EXPECT_EQ(Bytes(path_), file_before);
  }
}

// Users that arrive at once at a file that nobody has open, each the first
// to find no lock-control file: one makes it, and every one of them uses
// that file under the name the infobase gives; no other name is made.
TEST_F(RecoveryTest, FirstUsersArrivingAtOnceShareOneLockControlFile) {
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<std::unique_ptr<Writer>> users;
    for (int i = 0; i < 4; ++i) users.push_back(std::make_unique<Writer>(path_, "none", 3, 0));
    for (auto& user : users) EXPECT_EQ(user->Wait(), 0) << user->output;
    TestInfobase ib(path_, false, 1, "checker");
    std::string lock_name;
    IbFile_GetControlFilePaths(ib.file(), &lock_name, nullptr);
    EXPECT_EQ(lock_name, ".LCK");
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind("book.L", 0) != 0 || name == "book.LCK") << name;
    }
  }
}

}  // namespace
}  // namespace kelto::store

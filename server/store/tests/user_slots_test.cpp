#include "server/store/user_slots.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/file.h"
#include "platform/sys/process.h"
#include "lib/srvutil/server_file.h"
#include "server/store/backup_log.h"
#include "server/store/lock_control_file.h"
#include "server/store/tests/store_file_fixture.h"
#include "testing/helper_call.h"

namespace kelto::store {
namespace {

// A second process that uses the infobase (see slot_helper/slot_helper.cpp),
// driven one command line at a time.
class SlotHelper {
 public:
  SlotHelper() {
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/store_slot_helper";
    std::vector<std::string> argv{program};
    sys::ProcessOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    process_ = sys::Process::Start(argv, options);
  }
  ~SlotHelper() {
    if (!process_ || killed_) return;
    process_->CloseStdin();
    if (process_->Wait(20000) != 0) process_->Kill();
  }
  bool started() const { return process_ != nullptr; }

  std::string Call(const std::string& command, int timeout_ms = 60000) {
    return ::kelto::testing::HelperCall(*process_, command, timeout_ms);
  }

  // The answer to a command sent before that has not come yet.
  std::string Await(int timeout_ms = 60000) { return ::kelto::testing::HelperAnswer(*process_, timeout_ms); }

  // Ends the helper with SIGKILL, as a crash would.
  void Kill() {
    process_->Kill();
    process_->Wait(20000);
    killed_ = true;
  }

 private:
  std::unique_ptr<sys::Process> process_;
  bool killed_ = false;
};

class UserSlotsTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    Start();
    path_ = Path("book.nfo");
    lock_path_ = Path("book.LCK");
    // An infobase whose pages 2 to 5 hold their number in byte 100.
    SharedInfobaseFile* f = IbFile_CreateByName(path_, kKindInfobase, "book");
    const uint32_t first = IbFile_AllocatePages(*f, 4);
    for (uint32_t p = first; p < first + 4; ++p) {
      std::array<uint8_t, kPageBytes> page{};
      page[0] = kPageKindLeaf;
      page[100] = static_cast<uint8_t>(p);
      InfobaseFile_WritePage(*f, p, page);
    }
    IbFile_WriteSignature(*f);
    IbFile_Release(*f, OpenMode::kCreate);
  }

  SharedInfobaseFile* Open() { return IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared); }

  static uint32_t MessageOf(const std::function<void()>& step) {
    try {
      step();
    } catch (const srv::ServerError& e) {
      return e.message_id();
    }
    return 0;
  }

  std::string path_, lock_path_;
};

TEST_F(UserSlotsTest, ProcessesTakeSlotsInTurnUpToTheLast) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = Open();
  EXPECT_EQ(IbFile_TakeUserSlot(*f, "first user"), 2u);
  EXPECT_TRUE(std::filesystem::exists(lock_path_));  // made by the first user
  ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
  EXPECT_EQ(helper.Call("take second"), "ok 3");

  UserSlot slot;
  ASSERT_EQ(IbFile_ReadUserSlot(*f, 3, &slot), 1);
  EXPECT_EQ(slot.name, "second");
  EXPECT_EQ(slot.stage, kStageInUse);
  EXPECT_EQ(slot.log_number, kNoBackupLog);
  EXPECT_EQ(IbFile_CountActiveUsers(*f, 2), 1u);

  for (uint32_t expected = 4; expected <= kLastUserSlot; ++expected)
    ASSERT_EQ(IbFile_TakeUserSlot(*f, "u" + std::to_string(expected)), expected);
  EXPECT_EQ(helper.Call("take late"), "err 4178");
  EXPECT_EQ(MessageOf([&] { IbFile_TakeUserSlot(*f, "later"); }), kMsgNoFreeSlot);
  EXPECT_EQ(IbFile_CountSlotUsers(*f, false, 0), 124u);
  EXPECT_EQ(IbFile_CountSlotUsers(*f, true, 0), 0u);

  IbFile_UnlockSlot(*f, 60);
  EXPECT_EQ(helper.Call("take late"), "ok 60");
  for (uint32_t s = 2; s <= kLastUserSlot; ++s)
    if (s != 3 && s != 60) IbFile_UnlockSlot(*f, s);
  IbFile_Release(*f, OpenMode::kShared);
}

TEST_F(UserSlotsTest, LockWaitRetriesUntilTheHolderLetsGoOrTheTimeOut) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = Open();
  ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
  // A holder that lets go within the time-out: granted on a retry.
  ASSERT_EQ(helper.Call("lockfor 704 64 30"), "ok");
  {
    RangeLockGuard guard;
    IbFile_LockWait(f->part(), kStateLockOffset, kStateLockBytes, IbFile_LockTimeout(), guard);
    EXPECT_TRUE(guard.held());
  }
  // One that holds on: refused at once, and after the time-out.
  ASSERT_EQ(helper.Call("lockfor 704 64 100000"), "ok");
  EXPECT_EQ(MessageOf([&] { IbFile_LockRange(f->part(), kStateLockOffset, kStateLockBytes); }),
            kMsgLockFailed);
  sys::ManualClock clock;
  f->part().clock = &clock;
  RangeLockGuard guard;
  EXPECT_EQ(MessageOf([&] { IbFile_LockWait(f->part(), kStateLockOffset, kStateLockBytes, 500, guard); }),
            kMsgLockFailed);
  EXPECT_FALSE(guard.held());
  EXPECT_GT(clock.Ticks(), 500u);
  f->part().clock = nullptr;
  helper.Kill();  // its lock goes with it
  IbFile_LockWait(f->part(), kStateLockOffset, kStateLockBytes, IbFile_LockTimeout(), guard);
  guard.Release();
  IbFile_Release(*f, OpenMode::kShared);
}

// A user that held the file alone and shares it from now on keeps its slot:
// its bit becomes its lock byte, so that another process does not take it
// for crashed, and the lock-control file is made.
TEST_F(UserSlotsTest, AnExclusiveUserThatSharesTheFileStaysLive) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kExclusive);
  const uint32_t mine = IbFile_TakeUserSlot(*f, "was alone");
  ASSERT_TRUE(IbFile_SetOpenMode(*f, OpenMode::kShared, mine));
  EXPECT_TRUE(std::filesystem::exists(lock_path_));
  ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
  EXPECT_EQ(helper.Call("take other"), "ok 3");
  UserSlot slot;
  ASSERT_EQ(IbFile_ReadUserSlot(*f, mine, &slot), 1);
  EXPECT_EQ(slot.name, "was alone");
  ASSERT_EQ(helper.Call("free 3"), "ok");
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kExclusive);
}

// A process that opens the file while a user that held it alone starts
// sharing it (its handle opened again in the shared mode, its slot's lock
// byte not yet taken) waits for the change to end, and then finds the user
// live: it neither rolls the user back nor frees the slot.
SlotHelper* g_opener = nullptr;  // told to open the file when the handle has been opened again
std::string g_opener_path;
std::string g_opener_answer;

void OpenWhenReopened(const char* point) {
  if (std::strcmp(point, "reopened") != 0 || !g_opener) return;
  SlotHelper* helper = std::exchange(g_opener, nullptr);
  g_opener_answer = helper->Call("open " + g_opener_path + " 1", 1500);
}

TEST_F(UserSlotsTest, AnOpenWhileAnExclusiveUserStartsSharingFindsTheUserLive) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kExclusive);
  const uint32_t mine = IbFile_TakeUserSlot(*f, "was alone");
  g_opener = &helper;
  g_opener_path = path_;
  IbFile_SetCreateHook(&OpenWhenReopened);
  const bool shared = IbFile_SetOpenMode(*f, OpenMode::kShared, mine);
  IbFile_SetCreateHook(nullptr);
  ASSERT_TRUE(shared);
  ASSERT_EQ(g_opener, nullptr);  // the hook ran
  EXPECT_EQ(g_opener_answer, "<no answer>");  // the open waited for the change
  if (g_opener_answer == "<no answer>") EXPECT_EQ(helper.Await(), "ok");
  UserSlot slot;
  ASSERT_EQ(IbFile_ReadUserSlot(*f, mine, &slot), 1);
  EXPECT_EQ(slot.name, "was alone");
  EXPECT_EQ(IbFile_CountSlotUsers(*f, true, 0), 0u);
  EXPECT_EQ(helper.Call("take other"), "ok 3");
  ASSERT_EQ(helper.Call("free 3"), "ok");
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kExclusive);
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// While another process rolls a crashed user back (it holds the recovery
// lock) a user cannot hold its slot across a change of mode: the change is
// refused, and nothing of the handle changes: its mode, its slot and the
// slot's lock byte, its descriptors. Once the recovery is over the change
// goes through.
TEST_F(UserSlotsTest, AModeChangeRefusedDuringAnotherRecoveryLeavesTheHandleAsItWas) {
  SetServerValue("TimeoutMilliseconds", "300");
  Start();
  for (const OpenMode mode : {OpenMode::kExclusive2, OpenMode::kExclusive}) {
    SCOPED_TRACE(static_cast<int>(mode));
    SharedInfobaseFile* f = Open();
    const uint32_t mine = IbFile_TakeUserSlot(*f, "stays");
    srv::ServerFile recovering;
    ASSERT_EQ(srv::ServerFile_Open(recovering, srv::kServerFileShared, path_), 0u);
    ASSERT_TRUE(srv::ServerFile_Lock(recovering, kRecoveryLockOffset, 1));
    const size_t descriptors = OpenDescriptors();
    EXPECT_FALSE(IbFile_SetOpenMode(*f, mode, mine));
    EXPECT_EQ(f->mode, OpenMode::kShared);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // The slot's byte is still held by this user, and nothing else is.
    EXPECT_FALSE(srv::ServerFile_Lock(recovering, kSlotLockBase + mine, 1));
    UserSlot slot;
    ASSERT_EQ(IbFile_ReadUserSlot(*f, mine, &slot), 1);
    EXPECT_EQ(slot.name, "stays");
    srv::ServerFile_Unlock(recovering, kRecoveryLockOffset, 1);
    EXPECT_TRUE(IbFile_SetOpenMode(*f, mode, mine));
    EXPECT_TRUE(IbFile_SetOpenMode(*f, OpenMode::kShared, mine));
    // The change holds the recovery lock only while it runs.
    EXPECT_TRUE(srv::ServerFile_Lock(recovering, kRecoveryLockOffset, 1));
    srv::ServerFile_Unlock(recovering, kRecoveryLockOffset, 1);
    EXPECT_FALSE(srv::ServerFile_Lock(recovering, kSlotLockBase + mine, 1));
    srv::ServerFile_Close(recovering);
    IbFile_UnlockSlot(*f, mine);
    IbFile_Release(*f, OpenMode::kShared);
  }
}

// A user that dies in the middle of its save leaves its slot in use with
// nobody holding its lock byte, and its page half written; the next process
// to open the file writes the page's before-image back and frees the slot.
TEST_F(UserSlotsTest, AKilledSaverIsRolledBackByTheNextOpen) {
  {
    SlotHelper helper;
    ASSERT_TRUE(helper.started());
    ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
    ASSERT_EQ(helper.Call("take doomed"), "ok 2");
    ASSERT_EQ(helper.Call("save 2 5 99"), "ok");
    ASSERT_EQ(Bytes(path_)[5 * kPageBytes + 100], 99);
    ASSERT_TRUE(std::filesystem::exists(Path("book.000")));
    helper.Kill();
  }
  SharedInfobaseFile* f = Open();
  EXPECT_EQ(IbFile_ReadUserSlot(*f, 2, nullptr), 0);
  EXPECT_EQ(IbFile_CountSlotUsers(*f, false, 0), 0u);
  EXPECT_EQ(Bytes(path_)[5 * kPageBytes + 100], 5);
  EXPECT_FALSE(std::filesystem::exists(Path("book.000")));
  EXPECT_EQ(IbFile_TakeUserSlot(*f, "next"), 2u);
  IbFile_UnlockSlot(*f, 2);
  IbFile_Release(*f, OpenMode::kShared);
}

// A rollback that is cut off before the slot is freed (here its page-1 lock
// runs out; a kill in that moment is the same) is done again by the next
// open: the log it needs is still there until the slot no longer names it.
SlotHelper* g_page_locker = nullptr;  // told to lock page 1 when the log is read back
sys::FileId g_log_id;

void LockPageOneOnLogRead(const sys::File& file, uint64_t offset, size_t, bool writing) {
  if (writing || !g_page_locker || file.id() != g_log_id || offset != kBackupHeaderBytes) return;
  SlotHelper* helper = std::exchange(g_page_locker, nullptr);
  helper->Call("lockfor 4096 4096 600000");
}

TEST_F(UserSlotsTest, ARollbackCutOffBeforeTheSlotIsFreedIsDoneAgain) {
  SlotHelper locker;
  ASSERT_TRUE(locker.started());
  {
    SlotHelper doomed;
    ASSERT_TRUE(doomed.started());
    ASSERT_EQ(doomed.Call("open " + path_ + " 1"), "ok");
    ASSERT_EQ(locker.Call("open " + path_ + " 1"), "ok");
    ASSERT_EQ(doomed.Call("take doomed"), "ok 2");
    ASSERT_EQ(doomed.Call("save 2 5 99"), "ok");
    doomed.Kill();
  }
  SetServerValue("TimeoutMilliseconds", "300");
  Start();  // the time-out is read when the state starts
  g_log_id = *sys::GetFileId(Path("book.000"));
  g_page_locker = &locker;
  sys::SetTransferProbe(&LockPageOneOnLogRead);
  EXPECT_NE(MessageOf([&] { Open(); }), 0u);  // the slot still marks a save under way
  sys::SetTransferProbe(nullptr);
  ASSERT_EQ(g_page_locker, nullptr);  // the probe ran
  locker.Kill();

  SharedInfobaseFile* f = nullptr;
  ASSERT_EQ(MessageOf([&] { f = Open(); }), 0u);
  EXPECT_EQ(IbFile_ReadUserSlot(*f, 2, nullptr), 0);
  EXPECT_EQ(Bytes(path_)[5 * kPageBytes + 100], 5);
  EXPECT_FALSE(std::filesystem::exists(Path("book.000")));
  IbFile_Release(*f, OpenMode::kShared);
}

// The header page and the slot table are never logged as page images: an
// image of them in a crashed user's log is damage, and writing it back would
// put an old slot table over the live users' entries.
TEST_F(UserSlotsTest, ALoggedImageOfTheSlotTableIsRefused) {
  SharedInfobaseFile* f = Open();
  std::array<uint8_t, kPageBytes> old_table;
  IbFile_ReadPageRaw(f->part(), kSlotPage, old_table);  // no user yet
  const uint32_t mine = IbFile_TakeUserSlot(*f, "live");
  {
    SlotHelper doomed;
    ASSERT_TRUE(doomed.started());
    ASSERT_EQ(doomed.Call("open " + path_ + " 1"), "ok");
    ASSERT_EQ(doomed.Call("take doomed"), "ok 3");
    ASSERT_EQ(doomed.Call("save 3 5 99"), "ok");
    doomed.Kill();
  }
  {
    std::array<uint8_t, kIdBytes> id_block;
    IbFile_ReadIdBlock(f->part(), id_block);
    BackupLog log;
    uint32_t number = 0;
    BackupLog_Open(log, Path("book.???"), &number, 3, std::span<const uint8_t, 16>(id_block.data(), 16));
    BackupLog_Append(log, kJournalPage, kSlotPage, old_table);
    BackupLog_Flush(log);
  }
  EXPECT_EQ(IbFile_CountActiveUsers(*f, mine), 0u);
  UserSlot slot;
  ASSERT_EQ(IbFile_ReadUserSlot(*f, mine, &slot), 1);
  EXPECT_EQ(slot.name, "live");
  EXPECT_EQ(IbFile_CountSlotUsers(*f, true, kStageSaving), 1u);  // still marked, not rolled back
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
}

TEST_F(UserSlotsTest, TheSaveQueueAdmitsOneSaverAtATime) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = Open();
  const uint32_t mine = IbFile_TakeUserSlot(*f, "mine");
  ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
  ASSERT_EQ(helper.Call("take theirs"), "ok 3");

  // The helper saves for a moment; this user waits for it, then may save.
  ASSERT_EQ(helper.Call("hold 3 300"), "ok");
  IbFile_EnterSaveQueue(*f, mine);
  UserSlot slot;
  ASSERT_EQ(IbFile_ReadUserSlot(*f, mine, &slot), 1);
  EXPECT_EQ(slot.stage, kStageEditing);
  EXPECT_EQ(slot.next, kQueueAnchor);
  IbFile_LeaveSaveQueue(*f, mine);
  ASSERT_EQ(helper.Call("enter 3"), "ok");  // the queue was left empty

  // With the helper at the head past the time-out: 4106, and this user is
  // out of the queue again.
  sys::ManualClock clock;
  f->part().clock = &clock;
  EXPECT_EQ(MessageOf([&] { IbFile_EnterSaveQueue(*f, mine); }), kMsgSaveQueueTimeout);
  f->part().clock = nullptr;
  ASSERT_EQ(IbFile_ReadUserSlot(*f, mine, &slot), 1);
  EXPECT_EQ(slot.stage, kStageInUse);
  EXPECT_EQ(slot.previous, 0u);
  EXPECT_EQ(slot.next, 0u);
  ASSERT_EQ(IbFile_ReadUserSlot(*f, 3, &slot), 1);
  EXPECT_EQ(slot.next, kQueueAnchor);
  EXPECT_EQ(slot.previous, kQueueAnchor);
  ASSERT_EQ(helper.Call("leave 3"), "ok");
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
}

// A slot freed while it is still queued (its user's leaving failed) leaves
// the queue with it: a queue headed by a free slot would hold every later
// saver back until its time-out.
TEST_F(UserSlotsTest, AFreedSlotLeavesTheSaveQueue) {
  SharedInfobaseFile* f = Open();
  const uint32_t first = IbFile_TakeUserSlot(*f, "first");
  const uint32_t second = IbFile_TakeUserSlot(*f, "second");
  IbFile_EnterSaveQueue(*f, first);
  IbFile_UnlockSlot(*f, first);
  sys::ManualClock clock;
  f->part().clock = &clock;
  EXPECT_EQ(MessageOf([&] { IbFile_EnterSaveQueue(*f, second); }), 0u);
  f->part().clock = nullptr;
  UserSlot slot;
  ASSERT_EQ(IbFile_ReadUserSlot(*f, second, &slot), 1);
  EXPECT_EQ(slot.previous, kQueueAnchor);
  EXPECT_EQ(slot.next, kQueueAnchor);
  IbFile_LeaveSaveQueue(*f, second);
  IbFile_UnlockSlot(*f, second);
  IbFile_Release(*f, OpenMode::kShared);
}

// A damaged queue anchor (sound page check, ends that no queue has) is
// refused: taken for an empty queue it would let a second saver in.
TEST_F(UserSlotsTest, ADamagedQueueAnchorIsRefused) {
  SharedInfobaseFile* f = Open();
  const uint32_t mine = IbFile_TakeUserSlot(*f, "mine");
  sys::ManualClock clock;
  f->part().clock = &clock;
  const struct {
    uint8_t next, previous;
  } anchors[] = {{0, 0}, {kQueueAnchor, 7}, {9, kQueueAnchor}, {200, 200}};
  for (const auto& a : anchors) {
    SCOPED_TRACE(::testing::Message() << "next " << int{a.next} << " previous " << int{a.previous});
    std::array<uint8_t, kPageBytes> page;
    IbFile_ReadPageRaw(f->part(), kSlotPage, page);
    page[kSlotTableOffset + kSlotEntryBytes * kQueueAnchor + kSlotQueueNext] = a.next;
    page[kSlotTableOffset + kSlotEntryBytes * kQueueAnchor + kSlotQueuePrevious] = a.previous;
    InfobaseFile_WritePage(*f, kSlotPage, page);
    EXPECT_EQ(MessageOf([&] { IbFile_EnterSaveQueue(*f, mine); }), kMsgCorrupt);
    UserSlot slot;
    ASSERT_EQ(IbFile_ReadUserSlot(*f, mine, &slot), 1);
    EXPECT_EQ(slot.stage, kStageInUse);  // not queued
  }
  f->part().clock = nullptr;
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
}

TEST_F(UserSlotsTest, TheLastUserRemovesTheLockControlFile) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = Open();
  const uint32_t mine = IbFile_TakeUserSlot(*f, "first");
  ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
  ASSERT_EQ(helper.Call("take second"), "ok 3");
  {
    LockControlChange change;
    change.Begin(*f);
    ASSERT_NE(change.file(), nullptr);
    change.End();
  }
  ASSERT_EQ(helper.Call("lockchange"), "ok");  // the helper's user finds the same file
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
  EXPECT_TRUE(std::filesystem::exists(lock_path_));  // the second user still works
  ASSERT_EQ(helper.Call("free 3"), "ok");
  ASSERT_EQ(helper.Call("release 1"), "ok");
  EXPECT_FALSE(std::filesystem::exists(lock_path_));
}

// A slot entry is written only under the page-1 lock: while another process
// holds it, the write waits, times out with the lock message and writes
// nothing.
TEST_F(UserSlotsTest, ASlotEntryIsWrittenOnlyUnderThePageOneLock) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = Open();
  const uint32_t mine = IbFile_TakeUserSlot(*f, "mine");
  const std::vector<uint8_t> before = Bytes(path_);
  ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
  ASSERT_EQ(helper.Call("lockfor " + std::to_string(kSlotPageLockOffset) + " " +
                        std::to_string(kSlotPageLockBytes) + " 100000"),
            "ok");
  sys::ManualClock clock;
  f->part().clock = &clock;
  const uint32_t stage = kStageSaving;
  const std::string_view name = "renamed";
  EXPECT_EQ(MessageOf([&] { IbFile_WriteUserSlot(*f, mine, nullptr, &name, &stage); }), kMsgLockFailed);
  EXPECT_GT(clock.Ticks(), IbFile_LockTimeout());
  f->part().clock = nullptr;
  helper.Kill();
  EXPECT_EQ(Bytes(path_), before) << "the slot page changed without its lock";
  UserSlot user;
  ASSERT_TRUE(IbFile_ReadUserSlot(*f, mine, &user));
  EXPECT_EQ(user.name, "mine");
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
}

// A second infobase whose lock-control name is the first one's never uses
// the first one's file: its first user makes one of its own under another
// name, which the state block keeps from then on.
TEST_F(UserSlotsTest, AnInfobaseNeverUsesAnotherInfobasesLockControlFile) {
  const std::string other = Path("other.nfo");
  SharedInfobaseFile* g = IbFile_CreateByName(other, kKindInfobase, "other");
  IbFile_WriteSignature(*g);
  const std::string_view name = "book.LCK";  // the first infobase's, beside both
  IbFile_SetControlFilePaths(*g, &name, nullptr, nullptr);
  IbFile_Release(*g, OpenMode::kCreate);

  SharedInfobaseFile* f = Open();
  const uint32_t mine = IbFile_TakeUserSlot(*f, "first");
  ASSERT_TRUE(std::filesystem::exists(lock_path_));
  g = IbFile_OpenByName(other, kKindInfobase, OpenMode::kShared);
  const uint32_t theirs = IbFile_TakeUserSlot(*g, "second");
  for (SharedInfobaseFile* file : {f, g}) {
    LockControlChange change;
    change.Begin(*file);
    ASSERT_NE(change.file(), nullptr);
    change.End();
  }
  ASSERT_NE(g->lock_object, nullptr);
  const std::string made = g->lock_object->FileName();
  EXPECT_NE(std::filesystem::path(made).filename(), "book.LCK");
  EXPECT_TRUE(std::filesystem::exists(made));
  std::string stored;
  IbFile_GetControlFilePaths(*g, &stored, nullptr);
  EXPECT_EQ(stored, std::filesystem::path(made).filename().string());
  IbFile_UnlockSlot(*g, theirs);
  IbFile_Release(*g, OpenMode::kShared);
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
}

// A change of the lock-control file waits only while another process has it
// open: one that meets none takes no time at all.
TEST_F(UserSlotsTest, ALockControlChangeWaitsOnlyWhileAnotherHoldsTheFile) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  sys::ManualClock clock;
  SharedInfobaseFile* f = Open();
  f->part().clock = &clock;
  const uint32_t mine = IbFile_TakeUserSlot(*f, "only");
  for (int i = 0; i < 3; ++i) {
    LockControlChange change;
    change.Begin(*f);
    ASSERT_NE(change.file(), nullptr);
    change.End();
  }
  EXPECT_EQ(clock.Ticks(), 0u);
  ASSERT_EQ(helper.Call("open " + path_ + " 1"), "ok");
  ASSERT_EQ(helper.Call("take other"), "ok 3");
  ASSERT_EQ(helper.Call("lockkeep"), "ok");
  EXPECT_NE(MessageOf([&] {
              LockControlChange change;
              change.Begin(*f);
            }),
            0u);  // refused once the wait ran out
  EXPECT_GT(clock.Ticks(), IbFile_LockTimeout());
  f->part().clock = nullptr;
  helper.Kill();
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
}

TEST(StoredName, OnlyNamesInTheInfobasesFolderAreUsed) {
  const std::pair<const char*, bool> cases[] = {
      {".LCK", true},          {"book.LCK", true},      {"sub/x.LCK", true}, {".???", true},
      {"/tmp/x.LCK", false},   {"\\x.LCK", false},     {"C:x.LCK", false},  {"../x.LCK", false},
      {"..\\x.LCK", false},   {"a/../../x.LCK", false}, {"a\\...\\x", false}, {"..", false},
  };
  for (const auto& [name, inside] : cases) EXPECT_EQ(IbFile_NameStaysInFolder(name), inside) << name;
}

// A lock-control name or backup-log mask in the state block that leaves the
// infobase's folder is refused where it would be used, and nothing is made
// there; the setter refuses such names before they are stored.
TEST_F(UserSlotsTest, ControlFileNamesFromTheFileStayInTheInfobasesFolder) {
  const std::string outside = std::filesystem::path(dir_).parent_path().string();
  const std::string folder = std::filesystem::path(dir_).filename().string();
  const std::string escape = "../" + folder.substr(folder.size() - 6) + ".LCK";  // fits the 23 characters
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kExclusive);
  std::array<uint8_t, kStateBytes> state;
  IbFile_ReadStateBlock(f->part(), state);
  std::memset(&state[kStateLockName], 0, kStateLockNameBytes);
  std::memcpy(&state[kStateLockName], escape.data(), escape.size());
  IbFile_WriteStateBlock(f->part(), state, nullptr);
  IbFile_Release(*f, OpenMode::kExclusive);
  const std::string made = outside + "/" + escape.substr(3);

  f = Open();
  try {
    IbFile_TakeUserSlot(*f, "user");
    ADD_FAILURE() << "the lock-control file was made outside";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.location(), 2433u) << e.text();
  }
  const std::string_view bad = escape;
  EXPECT_THROW(IbFile_SetControlFilePaths(*f, &bad, nullptr, nullptr), srv::ServerError);
  IbFile_Release(*f, OpenMode::kShared);
  EXPECT_FALSE(std::filesystem::exists(made));
  std::filesystem::remove(made);
}

// The last user leaves a lock-control file that another process holds open.
TEST_F(UserSlotsTest, ALockControlFileOpenElsewhereIsNotDeleted) {
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = Open();
  const uint32_t mine = IbFile_TakeUserSlot(*f, "only");
  ASSERT_EQ(helper.Call("rawopen " + lock_path_), "ok");
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kShared);
  EXPECT_TRUE(std::filesystem::exists(lock_path_));
}

}  // namespace
}  // namespace kelto::store

namespace kelto::store {
namespace {

// A manual clock that runs a step at the first sleep of a retry loop.
class StepAtFirstSleep final : public sys::Clock {
 public:
  explicit StepAtFirstSleep(std::function<void()> step) : step_(std::move(step)) {}
  uint32_t Ticks() override { return clock_.Ticks(); }
  void Sleep(uint32_t ms) override {
    if (step_) std::exchange(step_, nullptr)();
    clock_.Sleep(ms);
  }

 private:
  sys::ManualClock clock_;
  std::function<void()> step_;
};

// An open of the lock-control file that waits while another process has it
// open, and meanwhile sees it deleted by its last user, does not wait out
// the time-out on a file that is gone: a maker makes it again and opens it;
// a user with nothing to make finds it missing at once.
TEST_F(UserSlotsTest, ALockControlFileDeletedWhileItsOpenWaitsIsMadeAgain) {
  std::array<uint8_t, 16> identity;
  {
    SharedInfobaseFile* f = Open();
    std::array<uint8_t, kIdBytes> block;
    IbFile_ReadIdBlock(f->part(), block);
    std::memcpy(identity.data(), block.data(), 16);
    IbFile_Release(*f, OpenMode::kShared);
  }
  {
    SlotHelper helper;
    ASSERT_TRUE(helper.started());
    LockControlFile made;
    made.Create(true, lock_path_, identity);
    made.Close();
    ASSERT_EQ(helper.Call("rawwrite " + lock_path_), "ok");
    StepAtFirstSleep clock([&] { EXPECT_EQ(helper.Call("rawdrop " + lock_path_), "ok"); });
    LockControlFile maker(&clock);
    try {
      maker.Create(true, lock_path_, identity);
    } catch (const srv::ServerError& e) {
      ADD_FAILURE() << e.text();
    }
    EXPECT_NE(maker.File(), nullptr);
    EXPECT_EQ(maker.FileName(), lock_path_);
    EXPECT_GT(clock.Ticks(), 0u);  // it waited for the helper's open
    EXPECT_LE(clock.Ticks(), IbFile_LockTimeout());
    maker.Close();
    EXPECT_TRUE(std::filesystem::exists(lock_path_));
  }
  // A user of the infobase that holds no slot (one that frees a crashed
  // user's items) has nothing to make: the file is missing, which it takes
  // for no items to free.
  SlotHelper helper;
  ASSERT_TRUE(helper.started());
  SharedInfobaseFile* f = Open();
  ASSERT_EQ(helper.Call("rawwrite " + lock_path_), "ok");
  StepAtFirstSleep clock([&] { EXPECT_EQ(helper.Call("rawdrop " + lock_path_), "ok"); });
  f->part().clock = &clock;
  uint32_t location = 0;
  const uint32_t message = MessageOf([&] {
    try {
      LockControlChange change;
      change.Begin(*f);
    } catch (const srv::ServerError& e) {
      location = e.location();
      throw;
    }
  });
  EXPECT_EQ(message, kMsgLockFileMissing);
  EXPECT_EQ(location, 2483u);
  EXPECT_GT(clock.Ticks(), 0u);
  EXPECT_LE(clock.Ticks(), IbFile_LockTimeout());
  f->part().clock = nullptr;
  IbFile_Release(*f, OpenMode::kShared);
}

}  // namespace
}  // namespace kelto::store

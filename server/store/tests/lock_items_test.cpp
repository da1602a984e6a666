// Lock items: made from requests, met across processes, released when their
// holder dies, saves or rolls back; and item caches that another process's
// commit makes stale.
#include "server/store/lock_items.h"

#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "platform/sys/module.h"
#include "platform/sys/process.h"
#include "server/store/infobase_container.h"
#include "server/store/item_kinds.h"
#include "server/store/lock_control_file.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"
#include "server/store/user_slots.h"
#include "testing/helper_call.h"
#include "testing/thread_messages.h"

namespace kelto::store {
namespace {

TEST(LockItemTest, RequestsBecomeItemsOfTheirClassesKinds) {
  struct Case {
    uint16_t lock_class;
    int kind;
    uint16_t record_type;
  };
  const Case cases[] = {{0, 15, 16}, {1, 16, 17}, {2, 17, 20}, {3, 18, 21}, {4, 19, 18}, {5, 20, 19}, {6, 21, 22}};
  LockRequest request;
  request.id = RecordId{{7, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_class);
    std::unique_ptr<LockItem> item = LockItem_Create(c.lock_class, 9, request);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind_number(), c.kind);
    EXPECT_EQ(item->RecordType(), c.record_type);
    EXPECT_EQ(item->owner_slot(), 9);
    // Read back from a log, the record type makes the same kind again.
    EXPECT_EQ(LockKind_OfRecordType(c.record_type), c.kind);
  }
  EXPECT_EQ(LockItem_Create(7, 9, request), nullptr);
  EXPECT_EQ(LockKind_OfRecordType(23), kKindLockName);

  // A three-component position is the key of a kind-21 item; two requests
  // for one position meet in one key, whoever asks.
  request.position.count = 3;
  request.position.c[0] = 1;
  request.position.c[1] = 2;
  request.position.c[2] = 3;
  std::unique_ptr<LockItem> a = LockItem_Create(6, 2, request);
  std::unique_ptr<LockItem> b = LockItem_Create(6, 5, request);
  a->set_state(kStateSaved);
  uint8_t e[kMaxEntryBytes];
  const std::vector<uint8_t> packed(e, e + Item_PackEntry(*a, 0, e));
  EXPECT_EQ(packed, (std::vector<uint8_t>{1, 3, 1, 2, 3, 2}));
  EXPECT_TRUE(Key_SameKey(a->record(), a->index(0).desc, b->record()));

  // Names are cut to 128 characters.
  const std::string long_name(200, 'n');
  request.name = long_name;
  request.item_class = 2;
  std::unique_ptr<LockItem> named = LockItem_Create(1, 2, request);
  EXPECT_EQ(std::string(reinterpret_cast<const LockClassNameRecord*>(named->record())->name), long_name.substr(0, 128));
}

// A second process that uses the infobase (item_helper/item_helper.cpp).
class ItemHelper {
 public:
  ItemHelper() {
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/store_item_helper";
    sys::ProcessOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    const std::vector<std::string> argv{program};
    process_ = sys::Process::Start(argv, options);
  }
  ~ItemHelper() {
    if (!process_ || killed_) return;
    process_->CloseStdin();
    if (process_->Wait(20000) != 0) process_->Kill();
  }
  std::string Call(const std::string& command) { return ::kelto::testing::HelperCall(*process_, command, 60000); }
  // A command whose answer is read later by Answer, so that two helpers can
  // work at once.
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return write(process_->stdin_fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  std::string Answer(int timeout_ms = 120000) { return ::kelto::testing::HelperAnswer(*process_, timeout_ms); }
  // Ends the helper the ordinary way (its input closed), as a user who
  // leaves.
  void Leave() {
    process_->CloseStdin();
    EXPECT_EQ(process_->Wait(20000), 0);
    killed_ = true;
  }
  void Kill() {
    process_->Kill();
    process_->Wait(20000);
    killed_ = true;
  }

 private:
  std::unique_ptr<sys::Process> process_;
  bool killed_ = false;
};

class LockAcrossProcessesTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
    messages_.emplace();
    path_ = Path("shared.nfo");
    TestInfobase create(path_, true);
    RegistryItem setting(&create.container);
    setting.SetName("x");
    setting.SetNumber(1);
    Item_Save(setting, kIndex0);
    create.Save();
  }

  // Checks the lock of `lock_class` for the identifier as the user of `ib`.
  static void Lock(TestInfobase& ib, uint16_t lock_class, uint32_t id, BackupLog* log = nullptr) {
    LockRequest request;
    request.id = RecordId{{id, 0, 0, 0}};
    const std::string name = "n" + std::to_string(id);
    request.name = name;
    std::unique_ptr<LockItem> item = LockItem_Create(lock_class, ib.container.GetUserSlot(), request);
    ASSERT_EQ(ItemLock_Check(ib.file(), *item, log), 1);
  }

  static std::string Refusal(TestInfobase& ib, uint16_t lock_class, uint32_t id) {
    try {
      Lock(ib, lock_class, id);
    } catch (const srv::ServerError& e) {
      return std::to_string(e.message_id()) + " " + std::string(e.view().substr(0, e.view().find('\n')));
    }
    return "granted";
  }

  // The lock items of a kind in the lock-control file.
  static uint32_t LocksOfKind(TestInfobase& ib, int kind) {
    LockControlChange change;
    change.Begin(ib.file());
    InfobaseContainer lock;
    lock.Open(*change.file(), nullptr, "count", true, 0, true);
    const uint32_t n = Item_CountOfKind(kind, 0, lock);
    return n;
  }

  void TearDown() override {
    messages_.reset();
    StoreFileTest::TearDown();
  }

  std::string path_;
  std::optional<testing::ThreadMessages> messages_;  // the US English messages the thread holds
};

TEST_F(LockAcrossProcessesTest, AHeldItemIsRefusedWithItsHoldersNameUntilTheHolderDies) {
  ItemHelper alice;
  ASSERT_EQ(alice.Call("open " + path_ + " alice").substr(0, 2), "ok");
  ASSERT_EQ(alice.Call("edit"), "ok");
  ASSERT_EQ(alice.Call("lock 0 7"), "ok");
  ASSERT_EQ(alice.Call("lock 3 7"), "ok");
  ASSERT_EQ(alice.Call("lock 0 7"), "ok") << "a holder may ask again";

  TestInfobase bob(path_, false, 1, "bob");
  EXPECT_EQ(Refusal(bob, 0, 7), "4108 The requested item is in use by user 'alice'.");
  EXPECT_EQ(Refusal(bob, 3, 7), "4108 The requested item is in use by user 'alice'.");
  EXPECT_EQ(Refusal(bob, 0, 8), "granted") << "another identifier";
  EXPECT_EQ(Refusal(bob, 2, 7), "granted") << "a level's identifier is another key than a named item's";

  ItemHelper carol;
  ASSERT_EQ(carol.Call("open " + path_ + " carol").substr(0, 2), "ok");
  EXPECT_EQ(carol.Call("lock 0 8"), "err 4108 The requested item is in use by user 'bob'.");

  alice.Kill();
  EXPECT_EQ(Refusal(bob, 0, 7), "granted") << "the dead holder's lock went with it";
}

TEST_F(LockAcrossProcessesTest, TwoUsersAskingForTheSameFreeItemsAtOnceNeverBothGetOne) {
  TestInfobase bob(path_, false, 1, "bob");
  ItemHelper alice, carol;
  ASSERT_EQ(alice.Call("open " + path_ + " alice").substr(0, 2), "ok");
  ASSERT_EQ(carol.Call("open " + path_ + " carol").substr(0, 2), "ok");
  // A lock the user of this process took first makes the others read pages
  // that change under them afterwards.
  EXPECT_EQ(Refusal(bob, 0, 100), "granted");
  ASSERT_TRUE(alice.Send("lockrange 0 1 12"));
  ASSERT_TRUE(carol.Send("lockrange 0 1 12"));
  const std::string a = alice.Answer(), c = carol.Answer();
  ASSERT_EQ(a.substr(0, 3), "ok ") << a;
  ASSERT_EQ(c.substr(0, 3), "ok ") << c;
  EXPECT_EQ(std::stoi(a.substr(3)) + std::stoi(c.substr(3)), 12) << a << " / " << c;
  // This process read the file before both wrote it: it sees their locks.
  for (uint32_t id = 1; id <= 12; ++id) EXPECT_EQ(Refusal(bob, 0, id).substr(0, 4), "4108") << id;
  EXPECT_EQ(alice.Call("lock 0 100"), "err 4108 The requested item is in use by user 'bob'.");
}

TEST_F(LockAcrossProcessesTest, AHolderSavingWhileAnotherAsksLeavesEachItemWithOneOfThem) {
  TestInfobase bob(path_, false, 1, "bob");
  ItemHelper alice, carol;
  ASSERT_EQ(alice.Call("open " + path_ + " alice").substr(0, 2), "ok");
  ASSERT_EQ(carol.Call("open " + path_ + " carol").substr(0, 2), "ok");
  ASSERT_EQ(alice.Call("edit"), "ok");
  ASSERT_EQ(alice.Call("lockrange 0 1 12"), "ok 12");
  // Alice's save releases her locks while Carol asks for the same items.
  ASSERT_TRUE(alice.Send("setreg z 1"));
  ASSERT_TRUE(carol.Send("lockrange 0 1 12"));
  ASSERT_EQ(alice.Answer(), "ok");
  const std::string c = carol.Answer();
  ASSERT_EQ(c.substr(0, 3), "ok ") << c;
  // Whatever Carol was refused is free now; whatever she got is hers.
  int carols = 0;
  for (uint32_t id = 1; id <= 12; ++id) {
    const std::string r = Refusal(bob, 0, id);
    if (r == "4108 The requested item is in use by user 'carol'.")
      ++carols;
    else
      EXPECT_EQ(r, "granted") << id;
  }
  EXPECT_EQ(std::to_string(carols), c.substr(3));
}

// A lock taken outside an edit has no record in a log. Its user, leaving
// the ordinary way or killed, frees the slot, and the lock goes with it:
// the slot's next user, who never asked for the item, does not hold it, and
// others are not refused in that user's name.
TEST_F(LockAcrossProcessesTest, ALockLeftInAFreedSlotIsNotHeldByTheSlotsNextUser) {
  TestInfobase bob(path_, false, 1, "bob");  // keeps the lock-control file
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "left");
    std::string slot;
    {
      ItemHelper alice;
      slot = alice.Call("open " + path_ + " alice");
      ASSERT_EQ(slot.substr(0, 2), "ok");
      ASSERT_EQ(alice.Call("lock 0 7"), "ok");
      ASSERT_EQ(alice.Call("lock 6 7"), "ok");
      ASSERT_EQ(LocksOfKind(bob, kKindLockNamedId), 1u);
      if (killed) {
        alice.Kill();
        EXPECT_EQ(IbFile_CountActiveUsers(bob.file(), bob.container.GetUserSlot()), 0u);
      } else {
        alice.Leave();
      }
    }
    EXPECT_EQ(LocksOfKind(bob, kKindLockNamedId), 0u);
    EXPECT_EQ(LocksOfKind(bob, kKindLockPosition), 0u);
    ItemHelper carol, dave;
    ASSERT_EQ(carol.Call("open " + path_ + " carol"), slot) << "the freed slot is the first free one";
    ASSERT_EQ(dave.Call("open " + path_ + " dave").substr(0, 2), "ok");
    EXPECT_EQ(dave.Call("lock 0 7"), "ok") << "not held in the name of the slot's new user";
    EXPECT_EQ(carol.Call("lock 0 7"), "err 4108 The requested item is in use by user 'dave'.");
    dave.Leave();
    EXPECT_EQ(carol.Call("lock 0 7"), "ok");
    carol.Leave();
    EXPECT_EQ(LocksOfKind(bob, kKindLockNamedId), 0u);
  }
}

// The first user of an infobase makes sure of the lock-control file only
// after it has let the slot table go, and the last user before it may have
// deleted the file: a second user who comes in between counts the first as
// active and finds no file. It waits for the first to make it, and is
// granted its lock once it is there.
TEST_F(LockAcrossProcessesTest, AUserWhoComesWhileTheFirstMakesTheLockControlFileWaitsForIt) {
  const std::string lock_file = path_.substr(0, path_.size() - 4) + ".LCK";
  ASSERT_FALSE(std::filesystem::exists(lock_file)) << "the last user deleted it";
  ItemHelper first, second;
  ASSERT_EQ(first.Call("holdmaking"), "ok");
  ASSERT_TRUE(first.Send("open " + path_ + " first"));
  ASSERT_EQ(first.Answer(), "making");
  ASSERT_EQ(second.Call("open " + path_ + " second").substr(0, 2), "ok");
  ASSERT_TRUE(second.Send("lock 0 7"));
  // Refused at once with 4105 before the first user was waited for; the
  // wait itself lasts until the first user goes on (the lock time-out is
  // 30 s).
  ASSERT_EQ(second.Answer(1000), "<no answer>");
  ASSERT_TRUE(first.Send("go"));
  EXPECT_EQ(first.Answer().substr(0, 2), "ok");
  EXPECT_EQ(second.Answer(), "ok");
  EXPECT_EQ(first.Call("lock 0 7"), "err 4108 The requested item is in use by user 'second'.");
  EXPECT_TRUE(std::filesystem::exists(lock_file));
}

// A maker killed while it holds the making lock takes the lock with it and
// never makes the file: the user who waited for it makes it at once, and
// neither it nor a later user is refused with 4105 from then on.
TEST_F(LockAcrossProcessesTest, AUserWaitingForAMakerThatIsKilledMakesTheLockControlFile) {
  ItemHelper first, second;
  ASSERT_EQ(first.Call("holdmaking"), "ok");
  ASSERT_TRUE(first.Send("open " + path_ + " first"));
  ASSERT_EQ(first.Answer(), "making");
  ASSERT_EQ(second.Call("open " + path_ + " second").substr(0, 2), "ok");
  ASSERT_TRUE(second.Send("lock 0 7"));
  ASSERT_EQ(second.Answer(1000), "<no answer>");
  first.Kill();
  EXPECT_EQ(second.Answer(10000), "ok");
  ItemHelper third;
  ASSERT_EQ(third.Call("open " + path_ + " third").substr(0, 2), "ok");
  EXPECT_EQ(third.Call("lock 0 7"), "err 4108 The requested item is in use by user 'second'.");
  EXPECT_EQ(third.Call("lock 0 8"), "ok");
}

// Holds the process that shares a file it held alone just before it makes the
// lock-control file, and lets a second process open the file and ask for a
// lock meanwhile.
struct ComerWhileSharing {
  static inline ItemHelper* helper = nullptr;
  static inline std::string path, opened, asked;
  static void Come() {
    IbFile_SetLockFileMakeHook(nullptr);
    opened = helper->Call("open " + path + " second");
    helper->Send("lock 0 7");
    asked = helper->Answer(1000);
  }
};

// A user that held the file alone and shares it from now on makes the
// lock-control file after its reopen: a second process that takes a slot
// in between counts it and asks for a lock; it waits for the file.
TEST_F(LockAcrossProcessesTest, AUserWhoComesWhileAnExclusiveUserSharesTheFileWaitsForItsLockControlFile) {
  ItemHelper second;
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kExclusive);
  const uint32_t mine = IbFile_TakeUserSlot(*f, "was alone");
  ComerWhileSharing::helper = &second;
  ComerWhileSharing::path = path_;
  IbFile_SetLockFileMakeHook(&ComerWhileSharing::Come);
  EXPECT_TRUE(IbFile_SetOpenMode(*f, OpenMode::kShared, mine));
  IbFile_SetLockFileMakeHook(nullptr);
  EXPECT_EQ(ComerWhileSharing::opened, "ok 3");
  // Refused at once with 4105 before the making lock was held on this road.
  EXPECT_EQ(ComerWhileSharing::asked, "<no answer>");
  EXPECT_EQ(second.Answer(), "ok");
  second.Leave();
  IbFile_UnlockSlot(*f, mine);
  IbFile_Release(*f, OpenMode::kExclusive);
}

TEST_F(LockAcrossProcessesTest, AHolderWithoutANameIsAnUnregisteredUser) {
  ItemHelper anonymous;
  ASSERT_EQ(anonymous.Call("open " + path_ + " -").substr(0, 2), "ok");
  ASSERT_EQ(anonymous.Call("lock 4 3"), "ok");
  TestInfobase bob(path_, false, 1, "bob");
  EXPECT_EQ(Refusal(bob, 4, 3), "4108 The requested item is in use by user 'Unregistered User'.");
}

TEST_F(LockAcrossProcessesTest, ACrashWhileHoldingLocksLeavesNoneAfterRecovery) {
  TestInfobase bob(path_, false, 1, "bob");
  {
    ItemHelper alice;
    ASSERT_EQ(alice.Call("open " + path_ + " alice").substr(0, 2), "ok");
    ASSERT_EQ(alice.Call("edit"), "ok");
    ASSERT_EQ(alice.Call("lock 0 7"), "ok");
    ASSERT_EQ(alice.Call("lock 3 7"), "ok");
    ASSERT_EQ(LocksOfKind(bob, kKindLockNamedId), 1u);
    alice.Kill();
  }
  // Whoever meets the dead user's slot first rolls it back.
  EXPECT_EQ(IbFile_CountActiveUsers(bob.file(), bob.container.GetUserSlot()), 0u);
  EXPECT_EQ(LocksOfKind(bob, kKindLockNamedId), 0u);
  EXPECT_EQ(LocksOfKind(bob, kKindLockLevelName), 0u);
}

// A user killed inside a commit of the lock-control file, once its slot
// there would be marked saving: that file keeps no backup log, so nothing
// can roll such a save back, and a mark left would refuse every later
// change of it (4103 after the lock time-out). The next users take locks.
TEST_F(LockAcrossProcessesTest, AUserKilledInsideACommitOfTheLockControlFileLeavesItUsable) {
  TestInfobase bob(path_, false, 1, "bob");
  {
    ItemHelper alice;
    ASSERT_EQ(alice.Call("open " + path_ + " alice").substr(0, 2), "ok");
    ASSERT_EQ(alice.Call("diein slot-saving"), "ok");
    alice.Call("lock 6 5");  // dies on the way
    alice.Kill();
  }
  sys::ManualClock clock;  // a wait for the time-out ends at once
  bob.file().part().clock = &clock;
  EXPECT_EQ(Refusal(bob, 6, 9), "granted");
  EXPECT_EQ(Refusal(bob, 6, 5), "granted");  // the dead user's request held nothing
  bob.file().part().clock = nullptr;
  TestInfobase carol(path_, false, 1, "carol");
  EXPECT_EQ(Refusal(carol, 0, 11), "granted");
}

TEST_F(LockAcrossProcessesTest, ASaveOrARollbackReleasesTheLocksItsUserTook) {
  TestInfobase bob(path_, false, 1, "bob");
  ItemHelper carol;
  ASSERT_EQ(carol.Call("open " + path_ + " carol").substr(0, 2), "ok");

  bob.container.BeginEditing();
  ASSERT_NE(bob.container.backup_log(), nullptr);
  Lock(bob, 0, 9, bob.container.backup_log());
  EXPECT_EQ(carol.Call("lock 0 9"), "err 4108 The requested item is in use by user 'bob'.");
  RegistryItem setting(&bob.container);
  setting.SetName("y");
  setting.SetNumber(2);
  Item_Save(setting, kIndex0);
  bob.Save();
  EXPECT_EQ(carol.Call("lock 0 9"), "ok") << "the save released it";

  bob.container.BeginEditing();
  Lock(bob, 0, 10, bob.container.backup_log());
  EXPECT_EQ(carol.Call("lock 0 10"), "err 4108 The requested item is in use by user 'bob'.");
  bob.container.Rollback();
  bob.container.Begin();
  EXPECT_EQ(carol.Call("lock 0 10"), "ok") << "the rollback released it";
}

TEST_F(LockAcrossProcessesTest, CachedItemsLeaveWhenTheLevelThatReadThemEnds) {
  ItemCaches caches;  // outlives the container that tells it of rollbacks
  TestInfobase bob(path_, false, 1, "bob");
  bob.container.set_rollback_listener(&caches);
  RegistryItem x(&bob.container);
  auto read = [&] {
    x.set_container(&bob.container);
    x.SetName("x");
    EXPECT_EQ(Item_LoadCached(&caches, x, 0), 1);
    uint32_t v = 0;
    std::memcpy(&v, x.rec().value + kVariantValueOffset, 4);
    return v;
  };
  EXPECT_EQ(read(), 1u);

  ItemHelper carol;
  ASSERT_EQ(carol.Call("open " + path_ + " carol").substr(0, 2), "ok");
  ASSERT_EQ(carol.Call("setreg x 2"), "ok");
  EXPECT_EQ(read(), 1u) << "the level keeps what it read";

  // The next operation starts a new level: the rollback of the old one
  // empties the caches, and the other user's commit is seen.
  bob.container.Rollback();
  bob.container.Refresh();
  bob.container.Begin();
  EXPECT_EQ(read(), 2u);
}

}  // namespace
}  // namespace kelto::store

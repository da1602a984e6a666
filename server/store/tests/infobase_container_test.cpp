// The infobase container over a real file: what a commit writes and when,
// what a rollback undoes, pages handed out, stale pages, titles.
#include "server/store/infobase_container.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"
#include "server/store/backup_log.h"
#include "server/store/lock_control_file.h"
#include "server/store/lock_items.h"
#include "server/store/named_settings.h"
#include "server/store/page_cache.h"
#include "server/store/page_file.h"
#include "server/store/user_slots.h"

namespace kelto::store {
namespace {

constexpr uint16_t kTestKind = 40;  // a page kind no reader of these pages checks
constexpr size_t kFillOffset = 16;

void Fill(uint8_t* page, uint8_t value) {
  sys::Put16(page + kPageKindOffset, kTestKind);
  std::memset(page + kFillOffset, value, kPageBytes - kFillOffset);
}

PageNo NewFilledPage(Container& c, uint8_t value) {
  HeldPage page = c.NewPage();
  Fill(page.data(), value);
  return page.page();
}

uint8_t FillOf(Container& c, PageNo p) {
  HeldPage page = c.GetPage(PageAccess::kRead, p);
  return page.data()[kFillOffset];
}

uint32_t MessageOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const srv::ServerError& e) {
    return e.message_id();
  }
  return 0;
}

class InfobaseContainerTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
    path_ = Path("book.nfo");
  }

  std::array<uint8_t, kTableBytes> TableBlock() {
    SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kRead);
    std::array<uint8_t, kTableBytes> table;
    IbFile_ReadTableBlock(f->part(), table);
    IbFile_Release(*f, OpenMode::kRead);
    return table;
  }

  // Makes the file with a root page of B-tree 7 (filled with 1) and stream 3.
  void MakeFile() {
    TestInfobase ib(path_, true);
    ib.container.SetRoot(7, NewFilledPage(ib.container, 1));
    ib.container.SetStreamRef(3, VrtlRef{77, 5});
    ib.Save();
  }

  std::string path_;
};

TEST_F(InfobaseContainerTest, ACommitOnASharedFileWritesPagesTablesCountersAndStamps) {
  MakeFile();
  const uint32_t before = TableBlock_GlobalCounter(TableBlock());
  PageNo root = 0, added = 0;
  uint32_t slot_number = 0;
  {
    TestInfobase ib(path_, false, 1);
    InfobaseContainer& c = ib.container;
    root = c.GetRoot(7);
    ASSERT_NE(root, 0u);
    EXPECT_EQ(FillOf(c, root), 1);
    EXPECT_EQ(c.GetStreamRef(3), (VrtlRef{77, 5}));
    EXPECT_EQ(c.GetStreamRef(4), VrtlRef{});
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 2);
    }
    added = NewFilledPage(c, 3);
    c.SetRoot(8, added);
    c.SetStreamRef(3, VrtlRef{78, 6});
    EXPECT_EQ(c.slot_state(), kStageEditing);
    ASSERT_NE(c.backup_log(), nullptr);
    const std::string log_name = c.backup_log()->name();
    EXPECT_TRUE(std::filesystem::exists(log_name));
    ib.Save();
    // The log is gone and the slot is back at stage 1.
    EXPECT_FALSE(std::filesystem::exists(log_name));
    EXPECT_EQ(c.backup_log(), nullptr);
    UserSlot slot;
    ASSERT_EQ(IbFile_ReadUserSlot(ib.file(), c.GetUserSlot(), &slot), 1);
    EXPECT_EQ(slot.stage, kStageInUse);
    EXPECT_EQ(slot.log_number, kNoBackupLog);
    slot_number = c.GetUserSlot();
  }
  const auto table = TableBlock();
  const uint32_t after = TableBlock_GlobalCounter(table);
  EXPECT_GT(after, before);
  const std::vector<uint8_t> bytes = Bytes(path_);
  for (PageNo p : {root, added}) {
    EXPECT_EQ(sys::Get32(&bytes[p * kPageBytes + kPageStampOffset]), after) << p;
    EXPECT_EQ(TableBlock_GroupCounter(table, p % kPageGroups), static_cast<uint16_t>(after)) << p;
  }
  TestInfobase ib(path_, false, 1);
  EXPECT_EQ(FillOf(ib.container, root), 2);
  EXPECT_EQ(FillOf(ib.container, ib.container.GetRoot(8)), 3);
  EXPECT_EQ(ib.container.GetStreamRef(3), (VrtlRef{78, 6}));
  EXPECT_EQ(Container_ReadText(ib.container, kSettingCommitLine, false),
            "\r\ntest(" + std::to_string(slot_number) + "):" + std::to_string(after) + "\r\n");
}

// Whether the lock-control file holds the item's lock.
bool LockHeld(SharedInfobaseFile& infobase, LockItem& item) {
  LockControlChange change;
  change.Begin(infobase);
  InfobaseContainer lock;
  lock.Open(*change.file(), nullptr, "probe", false, static_cast<int>(OpenMode::kExclusive), true);
  lock.Begin();
  std::unique_ptr<Item> found = Item_CreateOfKind(item.kind_number(), nullptr);
  found->CopyFrom(item);
  const uint16_t state = Item_FindState(found->record(), item.index(0), lock);
  return (state & 7) == kStatePresent || (state & 7) == kStateSaved;
}

// The item locks taken during an edit go with its commit or its rollback.
TEST_F(InfobaseContainerTest, AnEditsItemLocksGoWithItsCommitOrRollback) {
  MakeFile();
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    TestInfobase ib(path_, false, 1);
    InfobaseContainer& c = ib.container;
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, c.GetRoot(7));
      Fill(page.data(), commit ? 5 : 6);
    }
    LockRequest request;
    request.id = RecordId{{7, 0, 0, 0}};
    std::unique_ptr<LockItem> item = LockItem_Create(0, c.GetUserSlot(), request);
    ASSERT_EQ(ItemLock_Check(ib.file(), *item, c.backup_log()), 1);
    ASSERT_TRUE(LockHeld(ib.file(), *item));
    if (commit) {
      ib.Save();
    } else {
      c.Rollback(true);
      c.Begin();
    }
    EXPECT_FALSE(LockHeld(ib.file(), *item));
  }
}

// A commit that fails once it has written the file leaves the undoing to its
// rollback. When the log cannot be read back, the rollback fails and keeps
// the save marked with its log (it once ended the edit and deleted the log,

// An inner level rolled back gives up the locks it took, but not one the
// level below holds too (asked for again in the inner level, it is logged
// again there): the level below still holds it, until its own end.
TEST_F(InfobaseContainerTest, AnInnerLevelUndoneKeepsTheLocksTheLevelBelowHolds) {
  MakeFile();
  TestInfobase ib(path_, false, 1);
  InfobaseContainer& c = ib.container;
  {
    HeldPage page = c.GetPage(PageAccess::kWrite, c.GetRoot(7));
    Fill(page.data(), 5);
  }
  LockRequest request;
  request.id = RecordId{{7, 0, 0, 0}};
  std::unique_ptr<LockItem> below = LockItem_Create(0, c.GetUserSlot(), request);
  request.id = RecordId{{8, 0, 0, 0}};
  std::unique_ptr<LockItem> inner = LockItem_Create(0, c.GetUserSlot(), request);
  ASSERT_EQ(ItemLock_Check(ib.file(), *below, c.backup_log()), 1);
  c.Begin();
  ASSERT_EQ(ItemLock_Check(ib.file(), *below, c.backup_log()), 1);
  ASSERT_EQ(ItemLock_Check(ib.file(), *inner, c.backup_log()), 1);
  EXPECT_EQ(c.Rollback(true), 1);
  EXPECT_TRUE(LockHeld(ib.file(), *below));
  EXPECT_FALSE(LockHeld(ib.file(), *inner));
  ib.Save();
  EXPECT_FALSE(LockHeld(ib.file(), *below));
}
// leaving half a save in the file); the file's next user then undoes it.
TEST_F(InfobaseContainerTest, ARollbackThatCannotWriteTheSaveBackLeavesItToTheNextUser) {
  MakeFile();
  std::string log_name;
  {
    TestInfobase ib(path_, false, 1);
    InfobaseContainer& c = ib.container;
    const PageNo root = c.GetRoot(7);
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 2);
    }
    log_name = c.backup_log()->name();
    InfobaseContainer_SetCommitHook([](const char* stage) {
      if (std::string_view(stage) == "table-written") throw srv::ServerError(srv::kErrGeneral, 1);
    });
    EXPECT_THROW(c.Commit(), srv::ServerError);
    InfobaseContainer_SetCommitHook(nullptr);
    EXPECT_EQ(FillOf(c, root), 2);  // the file holds the half save
    // The first entry is the root's image: a byte of it changed fails its check.
    const uint64_t at = kBackupHeaderBytes + kBackupEntryHeadBytes + kFillOffset;
    const uint8_t kept = Bytes(log_name)[at];
    Poke(log_name, at, static_cast<uint8_t>(kept ^ 0xFF));
    EXPECT_THROW(c.Rollback(), srv::ServerError);
    UserSlot slot;
    ASSERT_EQ(IbFile_ReadUserSlot(ib.file(), c.GetUserSlot(), &slot), 1);
    EXPECT_EQ(slot.stage, kStageSaving);
    EXPECT_NE(slot.log_number, kNoBackupLog);
    ASSERT_TRUE(std::filesystem::exists(log_name));
    EXPECT_THROW(c.Rollback(), srv::ServerError);  // nor does a second one end the edit
    Poke(log_name, at, kept);
  }
  // Closing the file gave the slot up as if the process had died.
  TestInfobase ib(path_, false, 1);
  EXPECT_EQ(FillOf(ib.container, ib.container.GetRoot(7)), 1);
  EXPECT_FALSE(std::filesystem::exists(log_name));
}

TEST_F(InfobaseContainerTest, AnInnerCommitWritesNothingAndTheOuterRollbackUndoesIt) {
  MakeFile();
  for (int level : {1, 3}) {
    SCOPED_TRACE(level);
    TestInfobase ib(path_, false, level);
    InfobaseContainer& c = ib.container;
    const PageNo root = c.GetRoot(7);
    c.Begin();
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 9);
    }
    c.SetRoot(8, NewFilledPage(c, 9));
    const std::vector<uint8_t> file_before = Bytes(path_);
    const uint64_t log_before = std::filesystem::file_size(c.backup_log()->name());
    EXPECT_EQ(c.Commit(), 1);
    EXPECT_EQ(Bytes(path_), file_before);
    EXPECT_EQ(std::filesystem::file_size(c.backup_log()->name()), log_before);
    // The inner level's changes are seen until the outer level goes.
    EXPECT_EQ(FillOf(c, root), 9);
    EXPECT_EQ(c.Rollback(true), 0);
    EXPECT_EQ(c.backup_log(), nullptr);
    EXPECT_EQ(FillOf(c, root), 1);
    EXPECT_EQ(c.GetRoot(8), 0u);
    c.Begin();
  }
  TestInfobase ib(path_, false, 1);
  EXPECT_EQ(FillOf(ib.container, ib.container.GetRoot(7)), 1);
  EXPECT_EQ(ib.container.GetRoot(8), 0u);
}

// While a file is created (open mode 4) nothing is logged and the private
// cache may write pages through at any time; an inner level rolled back
// still takes back all it did: the pages it changed (also those written
// through meanwhile), the pages it took from the file (the file's allocation
// and size as before; one taken off the free list freed again), a page it
// freed, the tables, and what an inner level committed into it. The level
// below keeps its own changes and saves them.
TEST_F(InfobaseContainerTest, AnInnerLevelUndoneWhileCreatingLeavesTheLevelBelowAsItWas) {
  const auto set_fill = [](Container& c, PageNo p, uint8_t value) {
    HeldPage page = c.GetPage(PageAccess::kWrite, p);
    Fill(page.data(), value);
  };
  PageNo root = 0, kept = 0, below = 0, off_list = 0;
  {
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    root = NewFilledPage(c, 1);
    c.SetRoot(7, root);
    const PageNo spares[2] = {NewFilledPage(c, 2), NewFilledPage(c, 2)};
    kept = NewFilledPage(c, 3);
    c.SetRoot(8, kept);
    ib.Save();
    for (const PageNo spare : spares) {
      HeldPage page = c.GetPage(PageAccess::kWrite, spare);
      c.FreePage(page);
    }
    ib.Save();
    // The user's unsaved work, below the inner levels (taking one of the
    // two pages on the free list).
    set_fill(c, root, 4);
    below = NewFilledPage(c, 5);
    c.SetRoot(9, below);
    for (const bool write_through : {false, true}) {
      SCOPED_TRACE(write_through);
      uint32_t pages_before = 0, head_before = 0;
      IbFile_GetAllocation(ib.file(), &pages_before, &head_before);
      const uintmax_t size_before = std::filesystem::file_size(path_);
      c.Begin();
      set_fill(c, root, 9);
      set_fill(c, below, 9);
      off_list = NewFilledPage(c, 9);
      EXPECT_EQ(off_list, head_before);
      EXPECT_NE(head_before, 0u);
      c.SetRoot(10, off_list);
      c.SetRoot(11, NewFilledPage(c, 9));
      {
        HeldPage page = c.GetPage(PageAccess::kWrite, kept);
        c.FreePage(page);
      }
      c.SetStreamRef(4, VrtlRef{44, 4});
      c.Begin();
      c.SetRoot(12, NewFilledPage(c, 9));
      EXPECT_EQ(c.Commit(), 2);
      if (write_through) PageCache_WriteAllDirty();
      EXPECT_EQ(c.Rollback(true), 1);
      EXPECT_EQ(FillOf(c, root), 4);
      EXPECT_EQ(FillOf(c, below), 5);
      EXPECT_EQ(FillOf(c, kept), 3);
      EXPECT_EQ(c.GetRoot(9), below);
      for (const uint16_t tree : {10, 11, 12}) EXPECT_EQ(c.GetRoot(tree), 0u) << tree;
      EXPECT_EQ(c.GetStreamRef(4).page, 0u);
      uint32_t pages_after = 0, head_after = 0;
      IbFile_GetAllocation(ib.file(), &pages_after, &head_after);
      EXPECT_EQ(pages_after, pages_before);
      EXPECT_EQ(head_after, head_before);
      EXPECT_LE(std::filesystem::file_size(path_), size_before);
    }
    ib.Save();
  }
  TestInfobase ib(path_, false, 1);
  InfobaseContainer& c = ib.container;
  EXPECT_EQ(FillOf(c, c.GetRoot(7)), 4);
  EXPECT_EQ(FillOf(c, c.GetRoot(8)), 3);
  EXPECT_EQ(FillOf(c, c.GetRoot(9)), 5);
  EXPECT_EQ(c.GetRoot(10), 0u);
  // The page given back to the free list is a freed page again: taking it
  // checks so.
  HeldPage page = c.NewPage();
  EXPECT_EQ(page.page(), off_list);
}

// Three inner levels while creating, the middle one undone after the top
// one committed into it: the top level's changes go with it, pages the
// middle level took and freed again within it leave the file, and the
// lowest inner level keeps its own changes, pages and all, through its
// commit and the save.
TEST_F(InfobaseContainerTest, AMiddleInnerLevelUndoneWhileCreatingKeepsTheInnerLevelBelow) {
  const auto set_fill = [](Container& c, PageNo p, uint8_t value) {
    HeldPage page = c.GetPage(PageAccess::kWrite, p);
    Fill(page.data(), value);
  };
  PageNo root = 0, lowest = 0;
  {
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    root = NewFilledPage(c, 1);
    c.SetRoot(7, root);
    ib.Save();
    c.Begin();  // the lowest inner level
    set_fill(c, root, 2);
    lowest = NewFilledPage(c, 2);
    c.SetRoot(8, lowest);
    uint32_t pages_lowest = 0, head_lowest = 0;
    IbFile_GetAllocation(ib.file(), &pages_lowest, &head_lowest);
    c.Begin();  // the middle one
    set_fill(c, root, 3);
    set_fill(c, lowest, 3);
    const PageNo middle = NewFilledPage(c, 3);
    c.SetRoot(9, middle);
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, NewFilledPage(c, 3));
      c.FreePage(page);
    }
    PageCache_WriteAllDirty();
    c.Begin();  // the top one
    set_fill(c, root, 4);
    set_fill(c, lowest, 4);
    set_fill(c, middle, 4);
    c.SetRoot(10, NewFilledPage(c, 4));
    EXPECT_EQ(c.Commit(), 3);
    PageCache_WriteAllDirty();
    EXPECT_EQ(c.Rollback(true), 2);
    EXPECT_EQ(FillOf(c, root), 2);
    EXPECT_EQ(FillOf(c, lowest), 2);
    EXPECT_EQ(c.GetRoot(8), lowest);
    for (const uint16_t tree : {9, 10}) EXPECT_EQ(c.GetRoot(tree), 0u) << tree;
    uint32_t pages = 0, head = 0;
    IbFile_GetAllocation(ib.file(), &pages, &head);
    EXPECT_EQ(pages, pages_lowest);
    EXPECT_EQ(head, head_lowest);
    EXPECT_LE(std::filesystem::file_size(path_), uint64_t{pages} * kPageBytes);
    // The lowest level goes on: a page it takes now is the next one after
    // its own.
    const PageNo next = NewFilledPage(c, 5);
    EXPECT_EQ(next, pages_lowest);
    c.SetRoot(11, next);
    EXPECT_EQ(c.Commit(), 1);
    ib.Save();
  }
  TestInfobase ib(path_, false, 1);
  InfobaseContainer& c = ib.container;
  EXPECT_EQ(FillOf(c, c.GetRoot(7)), 2);
  EXPECT_EQ(FillOf(c, c.GetRoot(8)), 2);
  EXPECT_EQ(FillOf(c, c.GetRoot(11)), 5);
  for (const uint16_t tree : {9, 10}) EXPECT_EQ(c.GetRoot(tree), 0u) << tree;
}

// On a shared or exclusive file an inner level (as the save stages begin one
// over the level the infobase keeps open) rolled back undoes that level
// only: the pages the level below changed keep their changes (also one the
// inner level freed), a page the inner level brought in from the file or
// took from it leaves the private cache (a page taken off the free list goes
// back onto it), and the tables, the title and the log are as the level
// below left them. What the level below holds is then saved, or undone with
// it when its save is cut short: the page the inner level dropped was
// imaged again when written after it.
TEST_F(InfobaseContainerTest, AnInnerLevelUndoneOnASharedFileLeavesTheLevelBelowAsItWas) {
  const auto set_fill = [](Container& c, PageNo p, uint8_t value) {
    HeldPage page = c.GetPage(PageAccess::kWrite, p);
    Fill(page.data(), value);
  };
  {
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    c.SetRoot(7, NewFilledPage(c, 1));
    c.SetRoot(9, NewFilledPage(c, 1));
    c.SetStreamRef(3, VrtlRef{77, 5});
    const PageNo spares[2] = {NewFilledPage(c, 1), NewFilledPage(c, 1)};
    ib.Save();
    for (const PageNo spare : spares) {
      HeldPage page = c.GetPage(PageAccess::kWrite, spare);
      c.FreePage(page);
    }
    ib.Save();
  }
  // The data pages of the file (the header and the slot page change as
  // users come and go).
  const auto data_pages = [&] {
    std::vector<uint8_t> bytes = Bytes(path_);
    bytes.erase(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 2 * kPageBytes));
    return bytes;
  };
  struct Case {
    int level;
    bool below_writes;  // the level below changed pages before the inner level began
    bool cut;           // its save is then cut short and rolled back
  } cases[] = {{1, true, false}, {3, true, false}, {1, true, true}, {1, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << k.level << (k.below_writes ? ", below writes" : "")
                                    << (k.cut ? ", cut" : ""));
    TestInfobase ib(path_, false, k.level);
    InfobaseContainer& c = ib.container;
    const PageNo root = c.GetRoot(7), other = c.GetRoot(9);
    PageNo below = 0;
    if (k.below_writes) {
      set_fill(c, root, 2);
      below = NewFilledPage(c, 2);
      c.SetRoot(8, below);
      c.SetStreamRef(3, VrtlRef{78, 6});
    }
    uint32_t pages_before = 0, head_before = 0;
    IbFile_GetAllocation(ib.file(), &pages_before, &head_before);
    const bool editing_before = c.editing();
    const uint64_t log_before = c.backup_log() ? c.backup_log()->Tell() : 0;
    c.SetTitle("Below");
    const std::vector<uint8_t> file_before = data_pages();
    c.Begin();
    set_fill(c, root, 9);
    set_fill(c, other, 9);
    const PageNo off_list = NewFilledPage(c, 9);
    EXPECT_EQ(off_list, head_before);
    c.SetRoot(10, off_list);
    c.SetRoot(11, NewFilledPage(c, 9));
    if (below) {
      HeldPage page = c.GetPage(PageAccess::kWrite, below);
      c.FreePage(page);
      c.SetRoot(8, 0);
    }
    c.SetStreamRef(4, VrtlRef{44, 4});
    c.SetTitle("Inner");
    c.Begin();
    c.SetRoot(12, NewFilledPage(c, 9));
    EXPECT_EQ(c.GetTitle(), "Inner");
    EXPECT_EQ(c.Commit(), 2);
    EXPECT_EQ(c.Rollback(true), 1);
    EXPECT_EQ(FillOf(c, root), k.below_writes ? 2 : 1);
    EXPECT_EQ(FillOf(c, other), 1);
    EXPECT_EQ(c.GetRoot(8), below);
    if (below) { EXPECT_EQ(FillOf(c, below), 2); }
    for (const uint16_t tree : {10, 11, 12}) EXPECT_EQ(c.GetRoot(tree), 0u) << tree;
    EXPECT_EQ(c.GetStreamRef(3), k.below_writes ? (VrtlRef{78, 6}) : (VrtlRef{77, 5}));
    EXPECT_EQ(c.GetStreamRef(4), VrtlRef{});
    EXPECT_EQ(c.GetTitle(), "Below");
    EXPECT_EQ(c.editing(), editing_before);
    if (c.backup_log()) { EXPECT_EQ(c.backup_log()->Tell(), log_before ? log_before : kBackupHeaderBytes); }
    uint32_t pages_after = 0, head_after = 0;
    IbFile_GetAllocation(ib.file(), &pages_after, &head_after);
    EXPECT_EQ(pages_after, pages_before);
    EXPECT_EQ(head_after, head_before);
    EXPECT_EQ(data_pages(), file_before);  // nothing of it reached the file
    // The level below goes on: the page the inner level dropped is changed
    // again, and the save writes the level below or its cut is undone.
    set_fill(c, other, 5);
    if (k.cut) {
      InfobaseContainer_SetCommitHook([](const char* stage) {
        if (std::string_view(stage) == "table-written") throw srv::ServerError(srv::kErrGeneral, 1);
      });
      EXPECT_THROW(c.Commit(), srv::ServerError);
      InfobaseContainer_SetCommitHook(nullptr);
      c.Rollback(true);
      c.Begin();
      EXPECT_EQ(FillOf(c, root), 1);
      EXPECT_EQ(FillOf(c, other), 1);
      EXPECT_EQ(c.GetRoot(8), 0u);
      continue;
    }
    ib.Save();
    EXPECT_EQ(FillOf(c, root), k.below_writes ? 2 : 1);
    EXPECT_EQ(FillOf(c, other), 5);
    EXPECT_EQ(c.GetRoot(8), below);
    for (const uint16_t tree : {10, 11, 12}) EXPECT_EQ(c.GetRoot(tree), 0u) << tree;
    // Put back as it was for the next case.
    set_fill(c, root, 1);
    set_fill(c, other, 1);
    if (below) {
      HeldPage page = c.GetPage(PageAccess::kWrite, below);
      c.FreePage(page);
      c.SetRoot(8, 0);
      c.SetStreamRef(3, VrtlRef{77, 5});
    }
    ib.Save();
  }
}

// While creating, a title set in an inner level follows the level: read
// back while it is open (also from a level begun over it), gone with its
// rollback, handed down by its commit and written to the file only when it
// reaches the first level, where a title is written at once.
TEST_F(InfobaseContainerTest, ATitleSetInAnInnerLevelWhileCreatingFollowsTheLevel) {
  {
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    c.SetRoot(7, NewFilledPage(c, 1));
    c.Begin();
    c.SetTitle("Undone");
    EXPECT_EQ(c.GetTitle(), "Undone");
    EXPECT_EQ(IbFile_GetTitle(ib.file()), "test");
    c.Rollback(true);
    EXPECT_EQ(c.GetTitle(), "test");
    c.Begin();
    c.Begin();
    c.SetTitle("Kept");
    c.Begin();
    EXPECT_EQ(c.GetTitle(), "Kept");
    c.Commit();
    c.Commit();
    EXPECT_EQ(IbFile_GetTitle(ib.file()), "test");
    EXPECT_EQ(c.GetTitle(), "Kept");
    c.Commit();
    EXPECT_EQ(IbFile_GetTitle(ib.file()), "Kept");
    // Set in two levels, the inner one undone: the outer one's reaches the
    // file with its commit.
    c.Begin();
    c.SetTitle("Second");
    c.Begin();
    c.SetTitle("Third");
    c.Rollback(true);
    EXPECT_EQ(c.GetTitle(), "Second");
    EXPECT_EQ(IbFile_GetTitle(ib.file()), "Kept");
    c.Commit();
    EXPECT_EQ(IbFile_GetTitle(ib.file()), "Second");
    ib.Save();
  }
  TestInfobase ib(path_, false, 1);
  EXPECT_EQ(ib.container.GetTitle(), "Second");
}

TEST_F(InfobaseContainerTest, ACommitWithNothingChangedEndsEditingAndWritesNothing) {
  MakeFile();
  TestInfobase ib(path_, false, 1);
  ib.container.BeginEditing();
  const uint32_t counter = TableBlock_GlobalCounter(TableBlock());
  ib.Save();
  EXPECT_FALSE(ib.container.editing());
  EXPECT_EQ(TableBlock_GlobalCounter(TableBlock()), counter);
}

TEST_F(InfobaseContainerTest, NewPagesAreClearedAndFreedPagesComeBackFirstThenReachTheFreeList) {
  MakeFile();
  // Buffers that held other pages go back to the pool first.
  {
    const CacheRow row = PageCache_Create(kRowHashed, 16);
    for (int i = 0; i < 8; ++i) {
      HeldPage page = PageBuffer_Take(row, 0);
      std::memset(page.data(), 0xAB, kPageBytes);
    }
    PageCache_Release(row);
  }
  TestInfobase ib(path_, false, 1);
  InfobaseContainer& c = ib.container;
  uint16_t count = 3;
  const PageNo first = c.AllocatePages(&count);
  ASSERT_EQ(count, 3);
  for (PageNo p = first; p < first + 3; ++p) {
    HeldPage page = c.GetPage(PageAccess::kWrite, p);
    EXPECT_TRUE(std::all_of(page.data(), page.data() + kPageBytes, [](uint8_t b) { return b == 0; }));
    Fill(page.data(), 4);
    PageHandle run_hold = page.held_page();
    page.Release();
    c.ReleasePage(run_hold);
  }
  PageNo fresh;
  {
    HeldPage page = c.NewPage();
    fresh = page.page();
    EXPECT_EQ(sys::Get16(page.data()), kPageKindFreed);
    EXPECT_TRUE(std::all_of(page.data() + 2, page.data() + kPageBytes, [](uint8_t b) { return b == 0; }));
    Fill(page.data(), 5);
  }
  {
    HeldPage page = c.GetPage(PageAccess::kWrite, first + 1);
    c.FreePage(page);
  }
  {
    HeldPage page = c.NewPage();
    EXPECT_EQ(page.page(), first + 1);
    EXPECT_TRUE(std::all_of(page.data(), page.data() + kPageBytes, [](uint8_t b) { return b == 0; }));
    Fill(page.data(), 6);
  }
  {
    HeldPage page = c.GetPage(PageAccess::kWrite, first);
    c.FreePage(page);
  }
  ib.Save();
  std::array<uint8_t, kStateBytes> state;
  IbFile_ReadStateBlock(ib.file().part(), state);
  EXPECT_EQ(sys::Get32(&state[kStateFreeList]), first);
  EXPECT_EQ(FillOf(c, first + 1), 6);
  EXPECT_EQ(FillOf(c, first + 2), 4);
  EXPECT_EQ(FillOf(c, fresh), 5);
}

TEST_F(InfobaseContainerTest, AStalePageIsReadAgainWhenExclusiveAndRetriedWhenShared) {
  MakeFile();
  for (int level : {3, 1}) {
    SCOPED_TRACE(level);
    TestInfobase writer(path_, false, level);
    InfobaseContainer& w = writer.container;
    const PageNo root = w.GetRoot(7);
    InfobaseContainer reader;
    IbFile_AddOpen(writer.file(), OpenMode::kRead);
    reader.Open(writer.file(), nullptr, "reader", true, 0, false);
    reader.Begin();
    EXPECT_EQ(FillOf(reader, root), 1);
    {
      HeldPage page = w.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 8);
    }
    writer.Save();
    if (level == 3) {
      EXPECT_EQ(FillOf(reader, root), 8);
      EXPECT_EQ(reader.GetChangeCount(), w.GetChangeCount());
    } else {
      EXPECT_EQ(MessageOf([&] { FillOf(reader, root); }), kMsgPageOutOfDate);
      // Retried after the refresh, the operation sees the commit.
      EXPECT_EQ(FillOf(reader, root), 8);
    }
    reader.Rollback();
    {
      HeldPage page = w.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 1);
    }
    writer.Save();
  }
}

// A page a walk read ahead is held to the reader's snapshot as a page read
// alone: one that a commit after the snapshot changed is refused when the
// walk reaches it (shared), and read again after the refresh.
TEST_F(InfobaseContainerTest, APageReadAheadNewerThanTheSnapshotIsRefused) {
  PageNo first;
  {
    TestInfobase ib(path_, true);
    first = NewFilledPage(ib.container, 1);
    for (PageNo i = 1; i < 4; ++i) ASSERT_EQ(NewFilledPage(ib.container, 1), first + i);
    ib.container.SetRoot(7, first);
    ib.Save();
  }
  TestInfobase writer(path_, false, 1);
  InfobaseContainer& w = writer.container;
  InfobaseContainer reader;
  IbFile_AddOpen(writer.file(), OpenMode::kRead);
  reader.Open(writer.file(), nullptr, "reader", true, 0, false);
  reader.Begin();
  {
    HeldPage page = w.GetPage(PageAccess::kWrite, first + 1);
    Fill(page.data(), 8);
  }
  writer.Save();
  auto walk = [&](PageNo p) { return reader.GetPage(PageAccess::kReadWalk, p).data()[kFillOffset]; };
  ASSERT_EQ(PageCache_Lookup(writer.file().cache_row(), first + 1), CacheHandle::kNone);
  EXPECT_EQ(walk(first), 1);  // with first + 1 in the same transfer
  ASSERT_NE(PageCache_Lookup(writer.file().cache_row(), first + 1), CacheHandle::kNone);
  EXPECT_EQ(MessageOf([&] { walk(first + 1); }), kMsgPageOutOfDate);
  EXPECT_EQ(walk(first + 1), 8);
  reader.Rollback();
}

TEST_F(InfobaseContainerTest, ASharedTitleStaysWithItsLevelAndACreatingOneIsWritten) {
  {
    TestInfobase ib(path_, true);
    ib.container.SetRoot(7, NewFilledPage(ib.container, 1));
    ib.container.SetTitle("Made " + std::string(200, 'x'));
    EXPECT_EQ(ib.container.GetTitle(), ("Made " + std::string(122, 'x')));
    ib.Save();
  }
  TestInfobase ib(path_, false, 1);
  EXPECT_EQ(ib.container.GetTitle().substr(0, 5), "Made ");
  ib.container.Begin();
  ib.container.SetTitle("Pending");
  EXPECT_EQ(ib.container.GetTitle(), "Pending");
  ib.container.Rollback(true);
  EXPECT_EQ(ib.container.GetTitle().substr(0, 5), "Made ");
  EXPECT_EQ(IbFile_GetTitle(ib.file()).substr(0, 5), "Made ");
}

TEST_F(InfobaseContainerTest, AccessLevelsChangeWithTheFileAndARefusalKeepsTheOldOne) {
  MakeFile();
  TestInfobase ib(path_, false, 1);
  InfobaseContainer& c = ib.container;
  EXPECT_TRUE(c.SetAccessLevel(1));
  {
    // Another shared user keeps the file from being had alone.
    SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
    EXPECT_FALSE(c.SetAccessLevel(3));
    EXPECT_EQ(c.GetAccessLevel(), 1);
    IbFile_Release(*f, OpenMode::kShared);
  }
  ASSERT_TRUE(c.SetAccessLevel(3));
  EXPECT_EQ(c.GetAccessLevel(), 3);
  EXPECT_EQ(ib.file().mode, OpenMode::kExclusive);
  EXPECT_FALSE(c.SetAccessLevel(1));  // down to 1 only through 0
  ASSERT_TRUE(c.SetAccessLevel(0));
  EXPECT_EQ(c.GetUserSlot(), 0u);
  EXPECT_TRUE(c.read_only());
  EXPECT_EQ(FillOf(c, c.GetRoot(7)), 1);
  EXPECT_THROW(c.GetPage(PageAccess::kWrite, c.GetRoot(7)), srv::ServerError);
  ASSERT_TRUE(c.SetAccessLevel(1));
  EXPECT_NE(c.GetUserSlot(), 0u);
  EXPECT_EQ(c.level_count(), 1);
  {
    HeldPage page = c.GetPage(PageAccess::kWrite, c.GetRoot(7));
    Fill(page.data(), 5);
  }
  ib.Save();
  TestInfobase other(path_, false, 1, "other");
  EXPECT_EQ(FillOf(other.container, other.container.GetRoot(7)), 5);
}

// A backup-log mask in the state block that leaves the infobase's folder is
// refused when an edit would open its log: no log is made outside.
TEST_F(InfobaseContainerTest, ABackupLogMaskFromTheFileStaysInTheInfobasesFolder) {
  {
    TestInfobase ib(path_, true);
    ib.Save();
  }
  const std::string name = std::filesystem::path(dir_).filename().string() + "log.???";
  {
    SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
    std::array<uint8_t, kStateBytes> state;
    IbFile_ReadStateBlock(f->part(), state);
    const std::string mask = "../" + name;
    std::memset(&state[kStateBackupMask], 0, kStateBackupMaskBytes);
    std::memcpy(&state[kStateBackupMask], mask.data(), mask.size());
    IbFile_WriteStateBlock(f->part(), state, nullptr);
    IbFile_Release(*f, OpenMode::kShared);
  }
  try {
    TestInfobase ib(path_, false, 1);
    InfobaseContainer& c = ib.container;
    c.Begin();
    NewFilledPage(c, 7);
    c.Commit();
    c.Commit();
    ADD_FAILURE() << "the edit opened a log outside";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.location(), 2433u) << e.text();
  }
  const std::filesystem::path parent = std::filesystem::path(dir_).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(parent)) {
    if (entry.path().filename().string().rfind(std::filesystem::path(dir_).filename().string() + "log.", 0) != 0)
      continue;
    ADD_FAILURE() << "made outside: " << entry.path();
    std::filesystem::remove(entry.path());
  }
}

// A shadow is edited as an infobase is: its first change opens a backup log
// (beside the shadow, by the shadow's own mask), so that a crash in its save
// can be rolled back; the save ends the log.
TEST_F(InfobaseContainerTest, EditingAShadowOpensABackupLog) {
  {
    TestInfobase master(path_, true);
    master.Save();
  }
  const std::string shadow_path = Path("copy.nfo");
  {
    SharedInfobaseFile* master = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kRead);
    SharedInfobaseFile* shadow = IbFile_CreateByName(shadow_path, kKindShadow, "copy", master);
    InfobaseContainer made;
    made.Open(*shadow, nullptr, "test", false, 4, false);
    made.Begin();
    made.Commit();
    IbFile_Release(*master, OpenMode::kRead);
  }
  SharedInfobaseFile* shadow = IbFile_OpenByName(shadow_path, kKindShadow, OpenMode::kShared);
  ASSERT_TRUE(shadow->shadow);
  InfobaseContainer c;
  c.Open(*shadow, nullptr, "editor", false, 1, false);
  c.Begin();
  const PageNo p = NewFilledPage(c, 9);
  ASSERT_NE(c.backup_log(), nullptr) << "the shadow's edit has no backup log";
  bool log_beside = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    log_beside |= entry.path().stem() == "copy" && entry.path().extension() != ".nfo" &&
                  entry.path().extension() != ".LCK";
  EXPECT_TRUE(log_beside);
  c.Commit();
  EXPECT_EQ(FillOf(c, p), 9);
}

// Inner levels begun while creating outlive a drop of the access level to
// the exclusive one: a rollback of one undoes that level only (its page
// changes, the pages it took, one of them off the free list, and its
// trees), and commits bring them down one by one into the first level,
// whose save writes what every level kept.
TEST_F(InfobaseContainerTest, InnerLevelsBegunWhileCreatingEndOneByOneAfterTheAccessLevelDrops) {
  const auto set_fill = [](Container& c, PageNo p, uint8_t value) {
    HeldPage page = c.GetPage(PageAccess::kWrite, p);
    Fill(page.data(), value);
  };
  for (const bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "rolled back" : "committed");
    std::filesystem::remove(path_);
    PageNo root = 0, off_list = 0, after = 0;
    {
      TestInfobase ib(path_, true);
      InfobaseContainer& c = ib.container;
      root = NewFilledPage(c, 1);
      c.SetRoot(7, root);
      const PageNo spare = NewFilledPage(c, 1);
      ib.Save();
      {
        HeldPage page = c.GetPage(PageAccess::kWrite, spare);
        c.FreePage(page);
      }
      ib.Save();
      set_fill(c, root, 2);  // the first level's own change
      uint32_t pages_before = 0, head_before = 0;
      IbFile_GetAllocation(ib.file(), &pages_before, &head_before);
      ASSERT_EQ(head_before, spare);
      c.Begin();
      set_fill(c, root, 3);
      off_list = NewFilledPage(c, 3);
      EXPECT_EQ(off_list, spare);
      c.SetRoot(8, off_list);
      c.SetRoot(9, NewFilledPage(c, 3));
      PageCache_WriteAllDirty();
      ASSERT_TRUE(c.SetAccessLevel(3));
      EXPECT_EQ(c.GetAccessLevel(), 3);
      EXPECT_EQ(c.level_count(), 2);
      c.Begin();  // a level begun after the drop
      set_fill(c, root, 4);
      after = NewFilledPage(c, 4);
      c.SetRoot(10, after);
      EXPECT_EQ(c.Commit(), 2);
      if (undo) {
        EXPECT_EQ(c.Rollback(true), 1);
        EXPECT_EQ(FillOf(c, root), 2);
        for (const uint16_t tree : {8, 9, 10}) EXPECT_EQ(c.GetRoot(tree), 0u) << tree;
        uint32_t pages = 0, head = 0;
        IbFile_GetAllocation(ib.file(), &pages, &head);
        EXPECT_EQ(pages, pages_before);
        EXPECT_EQ(head, head_before);
      } else {
        EXPECT_EQ(c.Commit(), 1);
        EXPECT_EQ(FillOf(c, root), 4);
        EXPECT_EQ(c.GetRoot(8), off_list);
      }
      EXPECT_EQ(c.level_count(), 1);
      ib.Save();
    }
    TestInfobase ib(path_, false, 1);
    InfobaseContainer& c = ib.container;
    EXPECT_EQ(c.GetRoot(7), root);
    if (undo) {
      EXPECT_EQ(FillOf(c, root), 2);
      for (const uint16_t tree : {8, 9, 10}) EXPECT_EQ(c.GetRoot(tree), 0u) << tree;
      // The page given back to the free list is a freed page again: taking
      // it checks so.
      HeldPage page = c.NewPage();
      EXPECT_EQ(page.page(), off_list);
    } else {
      EXPECT_EQ(FillOf(c, root), 4);
      EXPECT_EQ(FillOf(c, c.GetRoot(8)), 3);
      EXPECT_EQ(FillOf(c, c.GetRoot(9)), 3);
      EXPECT_EQ(FillOf(c, c.GetRoot(10)), 4);
    }
  }
}

// Two inner levels begun while creating, each ended on its own in every
// order after the access level drops: each rollback undoes its own level
// only, each commit hands its changes to the level below, and the save
// and a reopen keep exactly what was kept.
TEST_F(InfobaseContainerTest, TwoInnerLevelsBegunWhileCreatingEndInEveryOrderAfterTheAccessLevelDrops) {
  struct Case {
    bool keep_third, keep_second;
  };
  for (const Case k : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(k.keep_third ? "third committed, " : "third rolled back, ") +
                 (k.keep_second ? "second committed" : "second rolled back"));
    std::filesystem::remove(path_);
    PageNo root = 0;
    // What each kept level leaves: the fill of the root, and trees 8 and 9.
    const uint8_t fill = !k.keep_second ? 2 : k.keep_third ? 4 : 3;
    const bool tree8 = k.keep_second, tree9 = k.keep_second && k.keep_third;
    const auto check = [&](Container& c) {
      EXPECT_EQ(FillOf(c, root), fill);
      EXPECT_EQ(c.GetRoot(8) != 0, tree8);
      EXPECT_EQ(c.GetRoot(9) != 0, tree9);
      if (tree8) EXPECT_EQ(FillOf(c, c.GetRoot(8)), 3);
      if (tree9) EXPECT_EQ(FillOf(c, c.GetRoot(9)), 4);
    };
    {
      TestInfobase ib(path_, true);
      InfobaseContainer& c = ib.container;
      root = NewFilledPage(c, 1);
      c.SetRoot(7, root);
      ib.Save();
      {
        HeldPage page = c.GetPage(PageAccess::kWrite, root);
        Fill(page.data(), 2);
      }
      c.Begin();
      {
        HeldPage page = c.GetPage(PageAccess::kWrite, root);
        Fill(page.data(), 3);
      }
      c.SetRoot(8, NewFilledPage(c, 3));
      c.Begin();
      {
        HeldPage page = c.GetPage(PageAccess::kWrite, root);
        Fill(page.data(), 4);
      }
      c.SetRoot(9, NewFilledPage(c, 4));
      PageCache_WriteAllDirty();
      ASSERT_TRUE(c.SetAccessLevel(3));
      ASSERT_EQ(c.level_count(), 3);
      EXPECT_EQ(k.keep_third ? c.Commit() : c.Rollback(true), 2);
      EXPECT_EQ(FillOf(c, root), k.keep_third ? 4 : 3);
      EXPECT_EQ(c.GetRoot(9) != 0, k.keep_third);
      EXPECT_EQ(k.keep_second ? c.Commit() : c.Rollback(true), 1);
      check(c);
      ib.Save();
      check(c);
    }
    TestInfobase ib(path_, false, 1);
    check(ib.container);
  }
}

// After the access level drops from 4, a title set in a level is the one
// read back, not one an inner level kept from while creating; the level's
// rollback drops both, its commit keeps the newer one to read back (the
// older one still reaches the file, as a title set while creating does).
TEST_F(InfobaseContainerTest, ATitleSetAfterTheAccessLevelDropsIsTheOneReadBack) {
  for (const bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "rolled back" : "committed");
    std::filesystem::remove(path_);
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    c.SetRoot(7, NewFilledPage(c, 1));
    ib.Save();
    c.Begin();
    c.SetTitle("Creating");
    ASSERT_TRUE(c.SetAccessLevel(3));
    EXPECT_EQ(c.GetTitle(), "Creating");
    c.SetTitle("Dropped");
    EXPECT_EQ(c.GetTitle(), "Dropped");
    if (undo) {
      EXPECT_EQ(c.Rollback(true), 1);
      EXPECT_EQ(c.GetTitle(), "test");
    } else {
      EXPECT_EQ(c.Commit(), 1);
      EXPECT_EQ(c.GetTitle(), "Dropped");
      EXPECT_EQ(IbFile_GetTitle(ib.file()), "Creating");
    }
  }
}

// Moved between 4 and 2 and back (3 holds the file alone and cannot go back
// to 4), the container reads back the title set last, whichever mode it was
// set in: a title of a higher level over one of a lower level, and at one
// level the one set since the move over the one from before it, until the
// level ends.
TEST_F(InfobaseContainerTest, TheTitleSetLastIsReadBackAfterTheAccessLevelMovesEitherWay) {
  {
    SCOPED_TRACE("one level's titles of both modes");
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    c.SetRoot(7, NewFilledPage(c, 1));
    ib.Save();
    c.Begin();
    c.SetTitle("Creating");
    ASSERT_TRUE(c.SetAccessLevel(2));
    c.SetTitle("Dropped");
    ASSERT_TRUE(c.SetAccessLevel(4));
    EXPECT_EQ(c.GetTitle(), "Dropped");
    c.SetTitle("Raised");
    EXPECT_EQ(c.GetTitle(), "Raised");
    ASSERT_TRUE(c.SetAccessLevel(2));
    EXPECT_EQ(c.GetTitle(), "Raised");
    EXPECT_EQ(c.Rollback(true), 1);
    EXPECT_EQ(c.GetTitle(), "test");
  }
  std::filesystem::remove(path_);
  {
    SCOPED_TRACE("committed after the raise");
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    c.SetRoot(7, NewFilledPage(c, 1));
    ib.Save();
    c.Begin();
    c.SetTitle("Creating");
    ASSERT_TRUE(c.SetAccessLevel(2));
    c.SetTitle("Dropped");
    ASSERT_TRUE(c.SetAccessLevel(4));
    EXPECT_EQ(c.Commit(), 1);
    EXPECT_EQ(c.GetTitle(), "Dropped");
  }
  std::filesystem::remove(path_);
  {
    SCOPED_TRACE("a higher level's title over a lower one's");
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    c.SetRoot(7, NewFilledPage(c, 1));
    ib.Save();
    ASSERT_TRUE(c.SetAccessLevel(2));
    c.SetTitle("First level");
    ASSERT_TRUE(c.SetAccessLevel(4));
    c.Begin();
    c.SetTitle("Second level");
    ASSERT_TRUE(c.SetAccessLevel(2));
    EXPECT_EQ(c.GetTitle(), "Second level");
    EXPECT_EQ(c.Rollback(true), 1);
    EXPECT_EQ(c.GetTitle(), "First level");
  }
}

// A user gone while saving, without the log that would undo its save: its
// slot stays marked and keeps the file from being had alone.
void MarkGoneSaver(SharedInfobaseFile& file, std::array<uint8_t, kPageBytes>* kept) {
  std::array<uint8_t, kPageBytes> slots;
  IbFile_ReadPageRaw(file.part(), kSlotPage, slots);
  *kept = slots;
  uint8_t* gone = slots.data() + kSlotTableOffset + 5 * kSlotEntryBytes;
  gone[kSlotLogNumber] = 7;
  gone[kSlotStage] = kStageSaving;
  std::memcpy(gone + kSlotName, "gone", 5);
  InfobaseFile_WritePage(file, kSlotPage, slots);  // with its check
}

// A raise to an exclusive level that such a save refuses (the file's change
// of mode refuses first, the container's own look would next) gives nothing
// of the level it leaves up: from creating, the open levels go on as they
// were (each ends on its own, their changes kept); from reading, no slot is
// taken and the container stays read-only.
TEST_F(InfobaseContainerTest, AnExclusiveLevelRefusedForAGoneUsersSaveGivesNothingUp) {
  PageNo root = 0;
  std::array<uint8_t, kPageBytes> kept;
  {
    TestInfobase ib(path_, true);
    InfobaseContainer& c = ib.container;
    root = NewFilledPage(c, 1);
    c.SetRoot(7, root);
    ib.Save();
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 2);  // the first level's own change
    }
    c.Begin();
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 3);
    }
    MarkGoneSaver(ib.file(), &kept);
    EXPECT_FALSE(c.SetAccessLevel(3));
    EXPECT_EQ(c.GetAccessLevel(), 4);
    EXPECT_EQ(c.level_count(), 2);
    EXPECT_EQ(FillOf(c, root), 3);
    c.Begin();
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, root);
      Fill(page.data(), 4);
    }
    EXPECT_EQ(c.Rollback(true), 2);
    EXPECT_EQ(FillOf(c, root), 3);
    EXPECT_EQ(c.Commit(), 1);
    ib.Save();
    InfobaseFile_WritePage(ib.file(), kSlotPage, kept);
  }
  TestInfobase ib(path_, false, 1);
  InfobaseContainer& c = ib.container;
  EXPECT_EQ(FillOf(c, root), 3);
  MarkGoneSaver(ib.file(), &kept);
  ASSERT_TRUE(c.SetAccessLevel(0));
  EXPECT_FALSE(c.SetAccessLevel(3));
  EXPECT_EQ(c.GetAccessLevel(), 0);
  EXPECT_EQ(c.GetUserSlot(), 0u);
  EXPECT_TRUE(c.read_only());
  EXPECT_EQ(ib.file().mode, OpenMode::kRead);
}

}  // namespace
}  // namespace kelto::store

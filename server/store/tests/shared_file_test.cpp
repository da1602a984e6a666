#include "server/store/shared_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "server/store/header_tables.h"
#include "server/store/lock_control_file.h"
#include "server/store/tests/store_file_fixture.h"
#include "server/store/user_slots.h"

namespace kelto::store {
namespace {

class SharedFileTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
    path_ = Path("book.nfo");
    SharedInfobaseFile* f = IbFile_CreateByName(path_, kKindInfobase, "book");
    IbFile_WriteSignature(*f);
    IbFile_Release(*f, OpenMode::kCreate);
  }

  static uint32_t MessageOf(const std::function<void()>& step) {
    try {
      step();
    } catch (const srv::ServerError& e) {
      return e.message_id();
    }
    return 0;
  }

  // The header's next identifier of the object type (0 when it has no row).
  static uint32_t HeaderNextId(SharedInfobaseFile& f, uint32_t type) {
    std::array<uint8_t, kIdTableBytes> table;
    IbFile_ReadIdTable(f.part(), table);
    for (size_t r = 0; r < kIdTypes; ++r)
      if (sys::Get32(&table[8 * r]) == type) return sys::Get32(&table[8 * r + 4]);
    return 0;
  }

  static uint32_t StatePages(SharedInfobaseFile& f, size_t offset) {
    std::array<uint8_t, kStateBytes> state;
    IbFile_ReadStateBlock(f.part(), state);
    return sys::Get32(&state[offset]);
  }

  std::string path_;
};

TEST_F(SharedFileTest, OneObjectPerFileWhateverItsPathSpelling) {
  std::filesystem::create_symlink(path_, Path("alias.nfo"));
  SharedInfobaseFile* a = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  SharedInfobaseFile* b = IbFile_OpenByName(dir_ + "/./sub/../book.nfo", kKindInfobase, OpenMode::kRead);
  SharedInfobaseFile* c = IbFile_OpenByName(Path("alias.nfo"), kKindInfobase, OpenMode::kShared);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(IbFile_Find(Path("alias.nfo"), 0), a);
  EXPECT_EQ(IbFile_Find(path_, kKindLock), nullptr);
  EXPECT_EQ(a->open_counts[ModeIndex(OpenMode::kShared)], 2);
  EXPECT_EQ(a->open_counts[ModeIndex(OpenMode::kRead)], 1);
  EXPECT_EQ(MessageOf([&] { IbFile_CreateByName(Path("alias.nfo"), kKindInfobase, "x"); }), 4109u);
  EXPECT_FALSE(IbFile_Release(*a, OpenMode::kShared));
  EXPECT_FALSE(IbFile_Release(*a, OpenMode::kRead));
  EXPECT_TRUE(IbFile_Release(*a, OpenMode::kShared));
  EXPECT_EQ(IbFile_OpenFileCount(), 0u);
}

TEST_F(SharedFileTest, AnExclusiveHolderAdmitsOnlyReadersOfTheProcess) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kExclusive);
  ASSERT_EQ(f->mode, OpenMode::kExclusive);
  EXPECT_EQ(IbFile_OpenByName(path_, kKindInfobase, OpenMode::kRead), f);
  EXPECT_EQ(MessageOf([&] { IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared); }), 4110u);
  EXPECT_FALSE(IbFile_ChangeOpenMode(*f, OpenMode::kRead, OpenMode::kShared, 0));  // refused
  IbFile_Release(*f, OpenMode::kExclusive);
  EXPECT_EQ(f->mode, OpenMode::kRead);
  IbFile_Release(*f, OpenMode::kRead);
}

TEST_F(SharedFileTest, ReleasingTheLastWriterLowersTheAccessAndGivesTheLockFileUp) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  IbFile_AddOpen(*f, OpenMode::kRead);
  const uint32_t slot = IbFile_TakeUserSlot(*f, "reader");
  EXPECT_EQ(slot, kFirstUserSlot);
  ASSERT_NE(f->lock_object, nullptr);
  EXPECT_TRUE(std::filesystem::exists(Path("book.LCK")));
  IbFile_UnlockSlot(*f, slot);
  IbFile_Release(*f, OpenMode::kShared);
  EXPECT_EQ(f->mode, OpenMode::kRead);
  EXPECT_EQ(f->lock_object, nullptr);
  EXPECT_FALSE(std::filesystem::exists(Path("book.LCK")));  // nobody uses the file
  IbFile_Release(*f, OpenMode::kRead);
}

// Held alone, the file keeps its slots as bits: no lock byte, and no
// lock-control file beside it.
TEST_F(SharedFileTest, ExclusiveSlotsAreBitsOfTheProcess) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kExclusive);
  ASSERT_EQ(f->mode, OpenMode::kExclusive);
  const uint32_t slot = IbFile_TakeUserSlot(*f, "alone");
  EXPECT_EQ(slot, kFirstUserSlot);
  EXPECT_NE(f->slot_bitmap[0] & (1u << slot), 0u);
  EXPECT_EQ(IbFile_CountSlotUsers(*f, true, 0), 0u);  // its holder lives
  EXPECT_FALSE(std::filesystem::exists(Path("book.LCK")));
  sys::File other;
  sys::FileOpenOptions options;
  options.access = sys::kFileRead;
  ASSERT_EQ(other.Open(path_, options), 0u);  // others may read
  EXPECT_TRUE(other.Lock(kSlotLockBase + slot, 1));
  other.Close();
  IbFile_UnlockSlot(*f, slot);
  EXPECT_EQ(f->slot_bitmap[0], 0u);
  IbFile_Release(*f, OpenMode::kExclusive);
}

TEST_F(SharedFileTest, PagesComeFromTheEndOrTheFreeList) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  EXPECT_EQ(IbFile_AllocatePages(*f, 1), 2u);
  EXPECT_EQ(IbFile_AllocatePages(*f, 5), 3u);
  std::array<uint8_t, kPageBytes> page{};
  for (uint32_t p = 2; p < 8; ++p) {
    page[0] = kPageKindLeaf;
    page[100] = static_cast<uint8_t>(p);
    InfobaseFile_WritePage(*f, p, page);
  }
  EXPECT_EQ(std::filesystem::file_size(path_), 8 * kPageBytes);

  IbFile_FreePages(*f, 6, 2);  // the end: the file shortens
  EXPECT_EQ(StatePages(*f, kStatePageCount), 6u);
  EXPECT_EQ(std::filesystem::file_size(path_), 6 * kPageBytes);
  IbFile_FreePages(*f, 3, 2);  // the middle: chained, the last freed first
  EXPECT_EQ(StatePages(*f, kStateFreeList), 4u);
  const std::vector<uint8_t> bytes = Bytes(path_);
  EXPECT_EQ(sys::Get16(&bytes[4 * kPageBytes]), kPageKindFreed);
  EXPECT_EQ(sys::Get32(&bytes[4 * kPageBytes + kPageFreeLinkOffset]), 3u);
  EXPECT_EQ(sys::Get32(&bytes[3 * kPageBytes + kPageFreeLinkOffset]), 0u);
  EXPECT_EQ(bytes[3 * kPageBytes + 100], 0);  // nothing of what the page held

  EXPECT_EQ(IbFile_AllocatePages(*f, 1), 4u);
  EXPECT_EQ(IbFile_AllocatePages(*f, 2), 6u);  // runs come from the end
  EXPECT_EQ(IbFile_AllocatePages(*f, 1), 3u);
  EXPECT_EQ(IbFile_AllocatePages(*f, 1), 8u);
  IbFile_Release(*f, OpenMode::kShared);
}

// A head whose link names the slot table, a page past the file or the head
// itself (which would hand it out twice) is refused as damage, and the list
// is left as it was.
TEST_F(SharedFileTest, AFreeListThatPointsOutsideTheFileOrAtItselfIsRefused) {
  const std::pair<const char*, uint32_t> links[] = {{"the slot table", 1}, {"past the file", 40}, {"itself", 3}};
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  IbFile_AllocatePages(*f, 4);
  for (const auto& [what, link] : links) {
    std::array<uint8_t, kPageBytes> page{};
    sys::Put16(&page[0], kPageKindFreed);
    sys::Put32(&page[kPageFreeLinkOffset], link);
    InfobaseFile_WritePage(*f, 3, page);
    std::array<uint8_t, kStateBytes> state;
    IbFile_ReadStateBlock(f->part(), state);
    sys::Put32(&state[kStateFreeList], 3);
    IbFile_WriteStateBlock(f->part(), state, nullptr);
    EXPECT_EQ(MessageOf([&] { IbFile_AllocatePages(*f, 1); }), kMsgCorrupt) << what;
    EXPECT_EQ(StatePages(*f, kStateFreeList), 3u) << what;
  }
  IbFile_Release(*f, OpenMode::kShared);
}

// Reservations grow by powers of 4 up to 4096 ids; a type met first in this
// file starts its growth at 16, one already in the table at 4.
TEST_F(SharedFileTest, IdReservationsGrowAndNextIdDoesNotConsume) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  std::vector<uint32_t> header;
  uint32_t expected = 1;
  for (int i = 0; i < 6000; ++i) {
    ASSERT_EQ(IbFile_AllocateIds(*f, 7, 1), expected++);
    const uint32_t next = HeaderNextId(*f, 7);
    if (header.empty() || header.back() != next) header.push_back(next);
  }
  EXPECT_EQ(header, (std::vector<uint32_t>{2, 18, 82, 338, 1362, 5458, 9554}));
  IbFile_Release(*f, OpenMode::kShared);

  f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  header.clear();
  for (int i = 0; i < 30; ++i) {
    IbFile_AllocateIds(*f, 7, 1);
    header.push_back(HeaderNextId(*f, 7));
  }
  header.erase(std::unique(header.begin(), header.end()), header.end());
  EXPECT_EQ(header, (std::vector<uint32_t>{9555, 9559, 9575, 9639}));
  const uint32_t next = IbFile_NextId(*f, 9);
  EXPECT_EQ(IbFile_NextId(*f, 9), next);
  EXPECT_EQ(IbFile_AllocateIds(*f, 9, 1), next);
  EXPECT_EQ(IbFile_NextId(*f, 9), next + 1);
  IbFile_Release(*f, OpenMode::kShared);
}

// A shadow carries its master's file identity and a unique identifier of
// its own, numbered by the master.
TEST_F(SharedFileTest, ShadowsTakeTheMastersIdentityAndTheirOwnUniqueId) {
  SharedInfobaseFile* master = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kRead);
  ASSERT_EQ(HeaderNextId(*master, kShadowIdType), 0u);  // no shadow yet: the row starts at 1
  std::vector<uint64_t> uniques;
  for (const char* name : {"shadow1.nfo", "shadow2.nfo"}) {
    SharedInfobaseFile* shadow = IbFile_CreateByName(Path(name), kKindShadow, "copy", master);
    EXPECT_TRUE(shadow->shadow);
    EXPECT_EQ(shadow->part().id_low, master->part().id_low);
    EXPECT_EQ(shadow->part().id_high, master->part().id_high);
    uniques.push_back(uint64_t{shadow->part().unique[1]} << 32 | shadow->part().unique[0]);
    std::array<uint8_t, kIdBytes> block;
    IbFile_ReadIdBlock(shadow->part(), block);
    EXPECT_EQ(sys::Get64(&block[8]), uniques.back());
    IbFile_WriteSignature(*shadow);
    IbFile_Release(*shadow, OpenMode::kCreate);
  }
  // The master was raised to shared writing to number them.
  EXPECT_EQ(master->mode, OpenMode::kShared);
  EXPECT_EQ(uniques, (std::vector<uint64_t>{2, 3}));
  EXPECT_NE(uniques[0], uint64_t{master->part().unique[1]} << 32 | master->part().unique[0]);
  IbFile_Release(*master, OpenMode::kRead);
}

TEST_F(SharedFileTest, DroppedReservationsStayUsed) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  IbFile_AllocateIds(*f, 5, 1);
  EXPECT_EQ(IbFile_AllocateIds(*f, 5, 1), 2u);  // from a reservation of 16
  IbFile_DropIdReservations(*f);
  EXPECT_EQ(IbFile_AllocateIds(*f, 5, 1), 18u);  // 3 to 17 are never handed out
  IbFile_Release(*f, OpenMode::kShared);
}

// Handlers are told in order; one whose page went out of date meanwhile is
// passed over, any other failure stops the refresh.
TEST_F(SharedFileTest, RefreshTellsTheHandlersInOrder) {
  struct Handler : RefreshHandler {
    int32_t fails_with = 0;
    std::vector<int>* calls = nullptr;
    int id = 0;
    void Refresh(SharedInfobaseFile&) override {
      calls->push_back(id);
      if (fails_with) srv::ServerError_ThrowText(fails_with, srv::kNoSysError, 1, "refresh failed");
    }
  };
  std::vector<int> calls;
  Handler a, b, c;
  a.calls = b.calls = c.calls = &calls;
  a.id = 1, b.id = 2, c.id = 3;
  a.fails_with = srv::kErrPageOutOfDate;
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  for (Handler* h : {&a, &b, &c}) IbFile_AddRefreshHandler(*f, h);
  IbFile_Refresh(*f, false);
  EXPECT_TRUE(calls.empty());
  IbFile_Refresh(*f, true);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  b.fails_with = srv::kErrGeneral;
  calls.clear();
  EXPECT_THROW(IbFile_Refresh(*f, true), srv::ServerError);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  IbFile_RemoveRefreshHandler(*f, &b);
  calls.clear();
  IbFile_Refresh(*f, true);
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  IbFile_Release(*f, OpenMode::kShared);
}

TEST_F(SharedFileTest, TitleAndControlFilePathsStayInTheirFields) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  EXPECT_EQ(IbFile_GetTitle(*f), "book");
  IbFile_SetTitle(*f, std::string(200, 't'));
  EXPECT_EQ(IbFile_GetTitle(*f), std::string(127, 't'));
  EXPECT_EQ(Bytes(path_)[kTitleOffset + kTitleEofOffset], 26);

  std::string lock, mask;
  IbFile_GetControlFilePaths(*f, &lock, &mask);
  EXPECT_EQ(lock, ".LCK");
  EXPECT_EQ(mask, ".???");
  const std::string long_text(24, 'n');
  const std::string_view long_name = long_text;
  const std::string_view new_mask = "logs.??";
  bool refused = false;
  try {
    IbFile_SetControlFilePaths(*f, &long_name, &new_mask, nullptr);
  } catch (const srv::ServerError& e) {
    refused = e.error_class() == srv::kErrGeneral;
  }
  EXPECT_TRUE(refused);
  IbFile_GetControlFilePaths(*f, &lock, &mask);
  EXPECT_EQ(mask, ".???");  // a refused change changes nothing
  const std::string_view name = "other.LCK";
  IbFile_SetControlFilePaths(*f, &name, &new_mask, nullptr);
  IbFile_GetControlFilePaths(*f, &lock, &mask);
  EXPECT_EQ(lock, "other.LCK");
  EXPECT_EQ(mask, "logs.??");
  IbFile_Release(*f, OpenMode::kShared);
}

// The set of all records (numbered stream 3) is entered when the file is
// made, empty; a file without it is opened for reading whatever mode is
// asked, and its access is not raised later.
TEST_F(SharedFileTest, AFileWithoutTheSetOfAllRecordsIsOpenedForReadingOnly) {
  {
    SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kExclusive);
    EXPECT_EQ(f->mode, OpenMode::kExclusive);
    ASSERT_TRUE(InfobaseFile_FindStream(*f, kAllRecordsStreamNumber).has_value());
    EXPECT_EQ(InfobaseFile_FindStream(*f, kAllRecordsStreamNumber)->page, 0u);
    // The entry taken out, as in a file that never had it.
    std::array<uint8_t, kTableBytes> table;
    IbFile_ReadTableBlock(f->part(), table);
    BTreeRootTable roots;
    StreamTable streams;
    TableBlock_GetTables(table, &roots, &streams);
    for (StreamTableEntry& e : streams.entries)
      if (e.number == kAllRecordsStreamNumber) e = StreamTableEntry{};
    TableBlock_SetTables(table, roots, streams);
    IbFile_WriteTableBlock(f->part(), table, nullptr);
    IbFile_Release(*f, OpenMode::kExclusive);
  }
  for (OpenMode asked : {OpenMode::kShared, OpenMode::kExclusive}) {
    SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, asked);
    EXPECT_EQ(f->mode, OpenMode::kRead);
    EXPECT_FALSE(IbFile_SetOpenMode(*f, OpenMode::kShared, 0));
    EXPECT_EQ(MessageOf([&] { IbFile_AddOpen(*f, OpenMode::kShared); }), 4111u);
    EXPECT_EQ(f->mode, OpenMode::kRead);
    EXPECT_TRUE(IbFile_Release(*f, OpenMode::kRead));
  }
  // A lock-control file has no records and is not lowered.
  SharedInfobaseFile* lock = IbFile_CreateByName(Path("other.LCK"), kKindLock, "");
  EXPECT_FALSE(InfobaseFile_FindStream(*lock, kAllRecordsStreamNumber).has_value());
  IbFile_WriteSignature(*lock);
  IbFile_Release(*lock, OpenMode::kCreate);
  lock = IbFile_OpenByName(Path("other.LCK"), kKindLock, OpenMode::kExclusive);
  EXPECT_EQ(lock->mode, OpenMode::kExclusive);
  IbFile_Release(*lock, OpenMode::kExclusive);
}


// The table block's stored bytes, and bytes put in their place, from outside
// the file layer.
std::array<uint8_t, kTableBytes> RawTable(const std::string& path) {
  std::array<uint8_t, kTableBytes> raw{};
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, raw.data(), raw.size(), kTableOffset), static_cast<ssize_t>(raw.size()));
  ::close(fd);
  return raw;
}

void PutRawTable(const std::string& path, const std::array<uint8_t, kTableBytes>& raw) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  EXPECT_EQ(::pwrite(fd, raw.data(), raw.size(), kTableOffset), static_cast<ssize_t>(raw.size()));
  ::close(fd);
}

// The stored block of another handle's write: B-tree 12 rooted at `root`,
// the global counter at `counter`.
std::array<uint8_t, kTableBytes> WriteTable(const std::string& path, PageNo root, uint32_t counter) {
  InfobaseFile g;
  InfobaseFile_Open(g, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  uint8_t table[kTableBytes];
  IbFile_ReadTableBlock(g.part(), table);
  BTreeRootTable roots;
  StreamTable streams;
  TableBlock_GetTables(table, &roots, &streams);
  BTreeRootTable_Set(roots, 12, root);
  TableBlock_SetTables(table, roots, streams);
  TableBlock_SetGlobalCounter(table, counter);
  IbFile_WriteTableBlock(g.part(), table, nullptr);
  InfobaseFile_Close(g);
  return RawTable(path);
}

// A refresh that finds the table block's stored bytes as it last noted them,
// while the file still holds the tables and counters they decode to, takes
// nothing in (no read); every other state is read in full and taken in:
// another handle's commit, a root moved without a counter, an earlier block
// put back after its successor was taken in, bytes put back after a block
// was taken in by another road (a commit's own check), and a handle opened
// again onto another file.
TEST_F(SharedFileTest, ARefreshTakesInWhateverTheTableBlockNowHolds) {
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  const auto root = [&] { return InfobaseFile_FindRoot(*f, 12).value_or(0); };
  IbFile_Refresh(*f, false);
  EXPECT_TRUE(f->table_view.Unchanged(*f));

  const std::array<uint8_t, kTableBytes> first = WriteTable(path_, 9, 5);
  EXPECT_FALSE(f->table_view.Unchanged(*f));
  IbFile_Refresh(*f, false);
  EXPECT_EQ(f->global_counter(), 5u);
  EXPECT_EQ(root(), 9u);
  EXPECT_TRUE(f->table_view.Unchanged(*f));

  const std::array<uint8_t, kTableBytes> moved = WriteTable(path_, 10, 5);
  IbFile_Refresh(*f, false);
  EXPECT_EQ(root(), 10u);

  PutRawTable(path_, first);
  IbFile_Refresh(*f, false);
  EXPECT_EQ(root(), 9u);

  PutRawTable(path_, moved);
  InfobaseFile_CheckChanges(*f);
  EXPECT_EQ(root(), 10u);
  PutRawTable(path_, first);  // the bytes the refresh noted last
  IbFile_Refresh(*f, false);
  EXPECT_EQ(root(), 9u);
  EXPECT_TRUE(f->table_view.Unchanged(*f));

  const std::string other = Path("other.nfo");
  std::filesystem::copy_file(path_, other);
  WriteTable(other, 14, 3);
  std::filesystem::rename(other, path_);
  ASSERT_TRUE(IbFile_ChangeMode(f->part(), OpenMode::kExclusive));
  EXPECT_FALSE(f->table_view.Unchanged(*f));
  IbFile_Refresh(*f, false);
  EXPECT_EQ(f->global_counter(), 3u);
  EXPECT_EQ(root(), 14u);
  EXPECT_TRUE(f->table_view.Unchanged(*f));
  ASSERT_TRUE(IbFile_ChangeMode(f->part(), OpenMode::kShared));
  IbFile_Release(*f, OpenMode::kShared);
}

// Another process's recovery (here: a second handle holding the recovery
// lock) holds up a refresh only while the block it would go on with could be
// undone: a block read in that changed, or one noted while a user was
// saving. A block noted with nobody saving, and still on disk, is settled.
TEST_F(SharedFileTest, ARefreshWaitsForARecoveryOnlyWhileItsBlockCouldBeUndone) {
  SetServerValue("TimeoutMilliseconds", "100");
  Start();
  SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
  const uint32_t saver = IbFile_TakeUserSlot(*f, "saver");
  const auto waits = [&] {
    try {
      IbFile_Refresh(*f, false);
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.message_id(), kMsgLockFailed);
      return true;
    }
    return false;
  };
  srv::ServerFile recovering;
  ASSERT_EQ(srv::ServerFile_Open(recovering, srv::kServerFileShared, path_), 0u);
  const auto recovery = [&](bool on) {
    if (on) {
      ASSERT_TRUE(srv::ServerFile_Lock(recovering, kRecoveryLockOffset, 1));
    } else {
      srv::ServerFile_Unlock(recovering, kRecoveryLockOffset, 1);
    }
  };

  IbFile_Refresh(*f, false);
  recovery(true);
  EXPECT_FALSE(waits()) << "a settled block, unchanged";
  WriteTable(path_, 9, 5);
  EXPECT_TRUE(waits()) << "a changed block";
  recovery(false);

  // Taken in while a user is saving: every refresh waits, the block unchanged.
  const uint32_t saving = kStageSaving, in_use = kStageInUse;
  IbFile_WriteUserSlot(*f, saver, nullptr, nullptr, &saving);
  WriteTable(path_, 10, 6);
  IbFile_Refresh(*f, false);
  EXPECT_EQ(InfobaseFile_FindRoot(*f, 12).value_or(0), 10u);
  recovery(true);
  EXPECT_TRUE(waits());
  IbFile_WriteUserSlot(*f, saver, nullptr, nullptr, &in_use);
  EXPECT_TRUE(waits()) << "settled only when next read in";
  recovery(false);
  WriteTable(path_, 11, 7);
  IbFile_Refresh(*f, false);
  recovery(true);
  EXPECT_FALSE(waits());
  recovery(false);

  srv::ServerFile_Close(recovering);
  IbFile_UnlockSlot(*f, saver);
  IbFile_Release(*f, OpenMode::kShared);
}

// A program outside the system cuts an open file short: the next refresh
// reports the damage instead of faulting on the page gone from under its
// map, and so does every one after it. Cut below the table block, the map's
// page is gone (it would fault); cut inside it, the page reads as zeros past
// the end and the block is read in full, which comes up short.
TEST_F(SharedFileTest, ARefreshOfAFileCutShortOutsideReportsTheDamage) {
  const struct {
    off_t size;
    uint32_t message;
  } cases[] = {{0, kMsgCorrupt}, {1000, kMsgReadFailed}};
  for (const auto& cut : cases) {
    SCOPED_TRACE(cut.size);
    SharedInfobaseFile* f = IbFile_OpenByName(path_, kKindInfobase, OpenMode::kShared);
    f->part().lock_timeout = 0;
    IbFile_Refresh(*f, false);
    ASSERT_TRUE(f->table_view.Unchanged(*f));
    const std::filesystem::path kept = Path("kept.nfo");
    std::filesystem::copy_file(path_, kept, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::truncate(path_.c_str(), cut.size), 0);
    for (int again = 0; again < 2; ++again) EXPECT_EQ(MessageOf([&] { IbFile_Refresh(*f, false); }), cut.message) << again;
    IbFile_Release(*f, OpenMode::kShared);
    std::filesystem::copy_file(kept, path_, std::filesystem::copy_options::overwrite_existing);
  }
}

class CipheredSharedFileTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    SetServerValue("PassPhraseCost", "10");
    Start();
  }
};

// An enciphered file's block is noted in its stored form: an unchanged one
// is taken as it stands, a changed one is read in full.
TEST_F(CipheredSharedFileTest, ARefreshLooksAtTheStoredFormOfAnEncipheredBlock) {
  const std::string path = Path("secret.nfo");
  const SecurityRecord create{2, "Tiger Lily"};
  SharedInfobaseFile* made = IbFile_CreateByName(path, kKindInfobase, "secret", nullptr, &create);
  IbFile_WriteSignature(*made);
  IbFile_Release(*made, OpenMode::kCreate);
  const SecurityRecord open{0, "Tiger Lily"};
  SharedInfobaseFile* f = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared, &open);
  IbFile_Refresh(*f, false);
  EXPECT_TRUE(f->table_view.Unchanged(*f));
  const std::array<uint8_t, kTableBytes> before = RawTable(path);
  const uint32_t was = f->global_counter();
  uint8_t table[kTableBytes];
  IbFile_ReadTableBlock(f->part(), table);
  TableBlock_SetGlobalCounter(table, 4);
  IbFile_WriteTableBlock(f->part(), table, nullptr);
  EXPECT_FALSE(f->table_view.Unchanged(*f));
  IbFile_Refresh(*f, false);
  EXPECT_EQ(f->global_counter(), 4u);
  EXPECT_TRUE(f->table_view.Unchanged(*f));
  PutRawTable(path, before);
  IbFile_Refresh(*f, false);
  EXPECT_EQ(f->global_counter(), was);
  IbFile_Release(*f, OpenMode::kShared);
}

}  // namespace
}  // namespace kelto::store

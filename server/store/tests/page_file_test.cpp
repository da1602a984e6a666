#include "server/store/page_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/server_file.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/file.h"
#include "platform/sys/threads.h"
#include "server/store/page_cache.h"
#include "server/store/tests/store_file_fixture.h"
#include "testing/caught.h"

namespace kelto::store {

namespace {

class PageFileTest : public StoreFileTest {
 protected:
  // Registry values set before the server state is made.
  virtual void Settings() {}

  void SetUp() override {
    StoreFileTest::SetUp();
    Settings();
    Start();
    path_ = Path("book.nfo");
    // An infobase of pages 2 to 11, page p holding p in byte 100.
    InfobaseFile f;
    InfobaseFile_Open(f, path_, OpenMode::kCreate, kKindInfobase, "pages", nullptr, 0, nullptr);
    std::vector<uint8_t> page(kPageBytes, 0);
    for (uint32_t p = 2; p < 12; ++p) {
      page[0] = 3;
      page[100] = static_cast<uint8_t>(p);
      IbFile_WritePage(f.part(), p, std::span<uint8_t, kPageBytes>(page.data(), kPageBytes));
    }
    IbFile_MarkComplete(f.part());
    InfobaseFile_Close(f);
    row_ = PageCache_Create(kRowWriteBack | 0x04, 0);
  }
  void TearDown() override {
    PageCache_Release(row_);
    StoreFileTest::TearDown();
  }

  // Reads the page for reading; answers its byte 100 and whether it came
  // from the cache.
  std::pair<int, bool> Read(InfobaseFile& f, PageNo p) {
    const bool cached = PageCache_Lookup(f.cache_row(), p) != CacheHandle::kNone;
    const HeldPage page = InfobaseFile_ReadPage(f, PageAccess::kRead, p, CacheRow{}, nullptr);
    return {page.data()[100], cached};
  }

  // Reads the page as a walk along the leaves does; as Read.
  std::pair<int, bool> Walk(InfobaseFile& f, PageNo p) {
    const bool cached = PageCache_Lookup(f.cache_row(), p) != CacheHandle::kNone;
    const HeldPage page = InfobaseFile_ReadPage(f, PageAccess::kReadWalk, p, CacheRow{}, nullptr);
    return {page.data()[100], cached};
  }

  // Runs the helper process on the infobase: page p gets the value.
  void ChangeInOtherProcess(uint32_t p, int value) {
    // Beside the test program (ctest also names the folder in KELTO_BIN_DIR).
    const std::string helper =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/page_file_helper";
    const std::string page = std::to_string(p);
    const std::string byte = std::to_string(value);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(helper.c_str(), helper.c_str(), path_.c_str(), page.c_str(), byte.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  // The table block's stored bytes as the file holds them, and a write of
  // such bytes straight into the file (as a rollback's image goes back).
  std::array<uint8_t, kTableBytes> RawTable() {
    std::array<uint8_t, kTableBytes> raw{};
    const int fd = ::open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, raw.data(), raw.size(), kTableOffset), static_cast<ssize_t>(raw.size()));
    ::close(fd);
    return raw;
  }
  void PutRawTable(const std::array<uint8_t, kTableBytes>& raw) {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, raw.data(), raw.size(), kTableOffset), static_cast<ssize_t>(raw.size()));
    ::close(fd);
  }

  std::string path_;  // the infobase
  CacheRow row_{};  // the caller's row for pages read for writing
};

// Another process changes page 7 and raises group 7's counter: the next check
// drops exactly that group's cached pages.
TEST_F(PageFileTest, OtherProcessChangesDropExactlyTheirGroup) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (uint32_t p : {7u, 8u}) EXPECT_EQ(Read(f, p), std::make_pair(static_cast<int>(p), false));
  ChangeInOtherProcess(7, 70);
  EXPECT_EQ(Read(f, 7), std::make_pair(7, true));  // not checked yet: the cached copy
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 7), CacheHandle::kNone);
  EXPECT_NE(PageCache_Lookup(f.cache_row(), 8), CacheHandle::kNone);
  EXPECT_EQ(Read(f, 7), std::make_pair(70, false));
  EXPECT_EQ(Read(f, 8), std::make_pair(8, true));
  EXPECT_EQ(f.group_counter(7), 1);
  EXPECT_EQ(f.global_counter(), 1u);

  // A group counter that changed while the global counter did not is not
  // looked at.
  uint8_t table[kTableBytes];
  IbFile_ReadTableBlock(f.part(), table);
  TableBlock_SetGroupCounter(table, 8, 5);
  IbFile_WriteTableBlock(f.part(), table, nullptr);
  InfobaseFile_CheckChanges(f);
  EXPECT_NE(PageCache_Lookup(f.cache_row(), 8), CacheHandle::kNone);
  InfobaseFile_Close(f);
}

TEST_F(PageFileTest, FirstCheckDropsNothing) {
  {
    InfobaseFile f;
    InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    uint8_t table[kTableBytes];
    IbFile_ReadTableBlock(f.part(), table);
    TableBlock_SetGroupCounter(table, 3, 9);
    TableBlock_SetGlobalCounter(table, 4);
    BTreeRootTable roots;
    BTreeRootTable_Set(roots, 12, 5);
    TableBlock_SetTables(table, roots, StreamTable{});
    IbFile_WriteTableBlock(f.part(), table, nullptr);
    InfobaseFile_Close(f);
  }
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_EQ(f.global_counter(), 4u);
  EXPECT_EQ(f.group_counter(3), 9);
  EXPECT_EQ(InfobaseFile_FindRoot(f, 12), std::optional<PageNo>(5));
  EXPECT_EQ(InfobaseFile_FindRoot(f, 13), std::nullopt);
  InfobaseFile_Close(f);
}

TEST_F(PageFileTest, ReadingWritingAndTheSharedCopy) {
  struct Log : BackupJournal {
    std::vector<uint32_t> pages;
    uint64_t Tell() override { return pages.size(); }
    void Append(uint32_t, uint32_t value, std::span<const uint8_t>) override { pages.push_back(value); }
    void CutBack(uint64_t position) override { pages.resize(position); }
  } log;
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_EQ(Read(f, 4), std::make_pair(4, false));
  EXPECT_EQ(Read(f, 4), std::make_pair(4, true));  // read from the file once

  // For writing: the caller's own page in its row, journaled each time. The
  // clean copy nobody else holds becomes that page, so the file row finds
  // the page no more; a change dropped unwritten leaves the file's bytes to
  // be read again.
  for (int i = 0; i < 2; ++i) {
    HeldPage page = InfobaseFile_ReadPage(f, PageAccess::kWrite, 4, row_, &log);
    EXPECT_EQ(PageCache_RowOf(page.handle()), row_);
    EXPECT_EQ(PageCache_Lookup(f.cache_row(), 4), CacheHandle::kNone);
    EXPECT_EQ(page.data()[100], 4);
    page.data()[100] = 40;
    if (i == 1) InfobaseFile_WritePage(f, 4, page.bytes());
    PageHandle copy = page.Leave();
    PageBuffer_Release(copy);
    if (i == 0) EXPECT_EQ(Read(f, 4), std::make_pair(4, false));
  }
  EXPECT_EQ(log.pages, (std::vector<uint32_t>{4, 4}));
  // Written: the file row holds the page as written, so that it is not read
  // back from the file; the file has it too.
  EXPECT_EQ(Read(f, 4), std::make_pair(40, true));
  InfobaseFile_Close(f);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_EQ(Read(f, 4), std::make_pair(40, false));
  InfobaseFile_Close(f);
}

// A clean copy that a reader holds stays the reader's: the page for writing
// is a copy of it, and the reader and the next reads see the clean bytes
// while it changes. A page taken for writing while nobody held it is read
// from the file by the next reader, which gets the clean bytes too.
TEST_F(PageFileTest, ReadersOfAPageBeingChangedSeeTheCleanBytes) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (PageNo p : {5u, 6u}) EXPECT_EQ(Read(f, p).second, false);
  {
    const HeldPage reader = InfobaseFile_ReadPage(f, PageAccess::kRead, 5, CacheRow{}, nullptr);
    HeldPage page = InfobaseFile_ReadPage(f, PageAccess::kWrite, 5, row_, nullptr);
    EXPECT_NE(page.handle(), reader.handle());
    EXPECT_EQ(PageCache_Lookup(f.cache_row(), 5), reader.handle());
    page.data()[100] = 50;
    EXPECT_EQ(reader.data()[100], 5);
    EXPECT_EQ(Read(f, 5), std::make_pair(5, true));
  }
  EXPECT_EQ(Read(f, 5), std::make_pair(5, true));
  {
    HeldPage page = InfobaseFile_ReadPage(f, PageAccess::kWrite, 6, row_, nullptr);
    page.data()[100] = 60;
    EXPECT_EQ(Read(f, 6), std::make_pair(6, false));
    const HeldPage reader = InfobaseFile_ReadPage(f, PageAccess::kRead, 6, CacheRow{}, nullptr);
    EXPECT_EQ(reader.data()[100], 6);
    EXPECT_NE(reader.data(), page.data());
  }
  InfobaseFile_Close(f);
}

// A clean copy taken over for writing is out of the file row while its
// before-image goes to the log. When the log fails, the page does not go
// back over what another user wrote and kept meanwhile (here from inside
// the log's append, where another thread could be): the next read has the
// newer bytes, whether the writer's copy was kept or the cache had no room
// for it. Nothing stays locked or counted.
TEST_F(PageFileTest, AFailedJournalPutsNoOlderCopyBackOverANewerOne) {
  struct Log : BackupJournal {
    InfobaseFile* f = nullptr;
    bool room = true;
    uint64_t Tell() override { return 0; }
    void Append(uint32_t, uint32_t value, std::span<const uint8_t>) override {
      std::vector<uint8_t> page(kPageBytes, 0);
      page[0] = 3;
      page[100] = static_cast<uint8_t>(value * 11);
      if (!room) PageCache_SetMaxRam(uint64_t{PageCache_Counts().pages_taken} * kPageBytes, false);
      InfobaseFile_WritePage(*f, value, std::span<uint8_t, kPageBytes>(page.data(), kPageBytes));
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 9998, kMsgInvalidData);
    }
    void CutBack(uint64_t) override {}
  } log;
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  log.f = &f;
  const uint64_t memory = PageCache_MaxRamBytes();
  for (const PageNo p : {4u, 5u}) {
    log.room = p == 4;
    EXPECT_EQ(Read(f, p), std::make_pair(static_cast<int>(p), false));
    EXPECT_EQ(testing::Caught([&] { InfobaseFile_ReadPage(f, PageAccess::kWrite, p, row_, &log); }).location(),
              9998u)
        << p;
    PageCache_SetMaxRam(memory, false);
    EXPECT_EQ(Read(f, p).first, static_cast<int>(p * 11)) << p;
    EXPECT_EQ(PageCache_RowEntries(row_), 0u) << p;
    EXPECT_EQ(PageCache_LockCount(PageCache_Lookup(f.cache_row(), p)), 0u) << p;
  }
  InfobaseFile_Close(f);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
  EXPECT_EQ(PageCache_Counts().unlocked_read, 0u);
}

namespace {

// A write row over the file, as a container's private cache: its writer
// writes a page back through the page file, and can be made to fail once
// the page is in the file (as a save cut short after a page was written).
class FileRow : public PageWriter {
 public:
  explicit FileRow(InfobaseFile& f) : f_(f) {
    row = PageCache_Create(kRowWriteBack | kRowKeepCached | kRowHashed, 16);
    PageCache_SetWriter(row, this);
  }
  ~FileRow() override {
    PageCache_SetWriter(row, nullptr);
    PageCache_Release(row);
  }
  void WritePage(CacheHandle handle, CacheRow, PageNo page_number) override {
    const HeldPage page = PageCache_Hold(handle, page_number);
    InfobaseFile_WritePage(f_, page_number, page.bytes());
    ++written;
    if (fail_after_write) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 9999, kMsgInvalidData);
  }
  // Page p read for writing into the row, changed to `value` and left unlocked.
  CacheHandle Change(PageNo p, int value) {
    HeldPage page = InfobaseFile_ReadPage(f_, PageAccess::kWrite, p, row, nullptr);
    PageCache_Hash(page.handle(), p);
    page.data()[100] = static_cast<uint8_t>(value);
    return page.handle();
  }

  CacheRow row{};
  int written = 0;
  bool fail_after_write = false;

 private:
  InfobaseFile& f_;
};

int ByteOf(CacheHandle h) {
  const HeldPage page = PageCache_Hold(h, PageCache_PageNumber(h));
  return page.data()[100];
}

}  // namespace

// A changed page written back as it leaves the cache becomes the file row's
// clean copy in its own buffer: the cycle of taking the clean copy over for
// writing and writing it back copies no page and takes no memory. A writer
// that fails after the write leaves the page, changed, in the cache and no
// copy of the page to be found, and so does a write that fails.
TEST_F(PageFileTest, APageWrittenBackAsItLeavesBecomesTheCleanCopy) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  FileRow w(f);
  EXPECT_EQ(Read(f, 6).second, false);
  const uint32_t taken = PageCache_Counts().pages_taken;
  const uint8_t* clean = PageCache_Hold(PageCache_Lookup(f.cache_row(), 6), 6).data();
  const CacheHandle h = w.Change(6, 60);
  EXPECT_EQ(PageCache_Hold(h, 6).data(), clean);
  PageCache_Free(h);
  EXPECT_EQ(w.written, 1);
  EXPECT_EQ(PageCache_Counts().pages_taken, taken);
  EXPECT_EQ(PageCache_Hold(PageCache_Lookup(f.cache_row(), 6), 6).data(), clean);
  EXPECT_EQ(Read(f, 6), std::make_pair(60, true));

  // The writer fails once the page is in the file.
  const CacheHandle again = w.Change(6, 61);
  w.fail_after_write = true;
  EXPECT_EQ(testing::Caught([&] { PageCache_Free(again); }).location(), 9999u);
  EXPECT_EQ(ByteOf(again), 61);
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 6), CacheHandle::kNone);
  EXPECT_EQ(Read(f, 6), std::make_pair(61, false));
  w.fail_after_write = false;
  PageCache_Free(again);

  // The write itself fails.
  EXPECT_EQ(Read(f, 7).second, false);
  const CacheHandle failing = w.Change(7, 70);
  sys::PowerCutOptions fail;
  fail.fault = sys::FaultKind::kWrite;
  fail.fault_at = 1;
  sys::PowerCut_Start(fail);
  EXPECT_EQ(testing::Caught([&] { PageCache_Free(failing); }).location(), 1302u);
  sys::PowerCut_Stop();
  EXPECT_EQ(ByteOf(failing), 70);
  EXPECT_EQ(Read(f, 7), std::make_pair(7, false));
  PageCache_SetWriter(w.row, nullptr);  // dropped unwritten
  PageCache_Free(failing);
  PageCache_SetWriter(w.row, &w);
  EXPECT_EQ(Read(f, 7), std::make_pair(7, true));
  InfobaseFile_Close(f);
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (PageNo p : {6u, 7u}) EXPECT_EQ(Read(f, p), std::make_pair(p == 6 ? 61 : 7, false)) << p;
}

// A write share of three pages: pages changed beyond it are written back by
// the unlocks and stay, as written, the file row's clean copies, in the
// buffers they were read into.
class WriteSharePageFileTest : public PageFileTest {
 protected:
  void Settings() override {
    SetServerValue("MinWriteCacheBytes", std::to_string(kPageBytes));
    SetServerValue("MaxWriteCacheBytes", std::to_string(3 * kPageBytes));
  }
};

TEST_F(WriteSharePageFileTest, PagesBeyondTheShareAreWrittenBackAndKept) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  FileRow w(f);
  for (PageNo p = 2; p < 12; ++p) EXPECT_EQ(Read(f, p).second, false);
  const uint32_t taken = PageCache_Counts().pages_taken;
  // Each unlock trims before it unlocks: the share ends one page over.
  for (PageNo p = 2; p < 12; ++p) w.Change(p, static_cast<int>(p * 10));
  EXPECT_EQ(w.written, 6);
  EXPECT_EQ(PageCache_Counts().unlocked_write, 4u);
  EXPECT_EQ(PageCache_Counts().pages_taken, taken);
  for (PageNo p = 2; p < 8; ++p) EXPECT_EQ(Read(f, p), std::make_pair(static_cast<int>(p * 10), true)) << p;
  // Changed again, a page written back is taken over once more.
  w.Change(3, 31);
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 3), CacheHandle::kNone);
  PageCache_FlushFile(w.row, true);
  InfobaseFile_Close(f);
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (PageNo p = 2; p < 12; ++p)
    EXPECT_EQ(Read(f, p).first, p == 3 ? 31 : static_cast<int>(p * 10)) << p;
}

// A cache of six pages, five of them for changed pages: a page read over
// the cache limit takes one page back. When the write rows' page it writes
// back stays as the file's clean copy, the read rows give the page, and no
// further page of the write share is written back for it.
class CacheLimitPageFileTest : public PageFileTest {
 protected:
  void Settings() override {
    SetServerValue("MaxCacheBytes", std::to_string(6 * kPageBytes));
    SetServerValue("MinReadCacheBytes", std::to_string(kPageBytes));
    SetServerValue("MinWriteCacheBytes", std::to_string(kPageBytes));
    SetServerValue("MaxWriteCacheBytes", std::to_string(5 * kPageBytes));
  }
};

TEST_F(CacheLimitPageFileTest, APageTakenBackOverTheCacheLimitWritesBackOnePage) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  FileRow w(f);
  for (PageNo p = 2; p < 8; ++p) EXPECT_EQ(Read(f, p).second, false);
  for (PageNo p = 2; p < 7; ++p) w.Change(p, static_cast<int>(p * 10));
  EXPECT_EQ(w.written, 0);
  EXPECT_EQ(Read(f, 8).second, false);  // seven pages: the trim comes with the next unlock
  EXPECT_EQ(Read(f, 9).second, false);
  EXPECT_EQ(w.written, 1);
  EXPECT_EQ(PageCache_Counts().unlocked_write, 4u);
  EXPECT_EQ(PageCache_Counts().unlocked_read + PageCache_Counts().unlocked_write, 7u);
  PageCache_FlushFile(w.row, true);
  InfobaseFile_Close(f);
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (PageNo p = 2; p < 10; ++p) EXPECT_EQ(Read(f, p).first, p < 7 ? static_cast<int>(p * 10) : static_cast<int>(p)) << p;
}

// The cache's counts along every road of a page taken over for writing,
// each step against the pages taken, the unlocked pages of each kind and the
// handles it must leave: a change dropped unwritten; a change written back
// while another handle of the file and another reader of this one read the
// page from the file (the reader still holding its bytes, or done with
// them); a page written at the commit with no memory left for its clean
// copy. Once every row is gone nothing is left taken, counted or swapped.
TEST_F(PageFileTest, TheCountsFollowAPageTakenOverAlongEveryRoad) {
  struct Counts {
    uint32_t taken, read, write, handles;
    bool operator==(const Counts&) const = default;
  };
  const auto now = [] {
    const PageCacheCounts c = PageCache_Counts();
    return Counts{c.pages_taken, c.unlocked_read, c.unlocked_write, c.handles};
  };
  {
    InfobaseFile f;
    InfobaseFile g;
    InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    InfobaseFile_Open(g, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    FileRow w(f);
    EXPECT_EQ(Read(f, 4), std::make_pair(4, false));
    const Counts base = now();
    const auto at = [&](int taken, int read, int write, int handles) {
      return Counts{base.taken + taken, base.read + read, base.write + write, base.handles + handles};
    };

    {
      HeldPage page = InfobaseFile_ReadPage(f, PageAccess::kWrite, 4, w.row, nullptr);
      EXPECT_EQ(now(), at(0, -1, 0, 0));
      EXPECT_EQ(PageCache_RowEntries(f.cache_row()), 0u);
      page.data()[100] = 41;
      PageHandle dropped = page.Leave();
      PageCache_SetWriter(w.row, nullptr);
      PageBuffer_Release(dropped);
      PageCache_SetWriter(w.row, &w);
    }
    EXPECT_EQ(now(), at(-1, -1, 0, -1));
    EXPECT_EQ(Read(f, 4), std::make_pair(4, false));
    EXPECT_EQ(now(), at(0, 0, 0, 0));

    const CacheHandle changed = w.Change(4, 42);
    EXPECT_EQ(now(), at(0, -1, 1, 0));
    EXPECT_EQ(Read(g, 4), std::make_pair(4, false));
    {
      const HeldPage reader = InfobaseFile_ReadPage(f, PageAccess::kRead, 4, CacheRow{}, nullptr);
      EXPECT_EQ(now(), at(2, 0, 1, 2));
      PageCache_Free(changed);
      EXPECT_EQ(w.written, 1);
      EXPECT_EQ(now(), at(2, 1, 0, 2));
      EXPECT_EQ(reader.data()[100], 4);
      EXPECT_EQ(Read(f, 4), std::make_pair(42, true));
    }
    EXPECT_EQ(now(), at(2, 2, 0, 2));
    EXPECT_EQ(PageCache_RowEntries(f.cache_row()), 2u);

    // Read from the file again while it changes (the bytes written back
    // before), and let go: the copy written back now takes its place and
    // its memory goes.
    const CacheHandle again = w.Change(4, 43);
    EXPECT_EQ(now(), at(2, 1, 1, 2));
    EXPECT_EQ(Read(f, 4), std::make_pair(42, false));
    EXPECT_EQ(now(), at(3, 2, 1, 3));
    PageCache_Free(again);
    EXPECT_EQ(now(), at(2, 2, 0, 2));
    EXPECT_EQ(Read(f, 4), std::make_pair(43, true));

    // Written at the commit with the memory limit reached: no clean copy is
    // kept, and the file's bytes are read again.
    const CacheHandle later = w.Change(5, 50);
    EXPECT_EQ(now(), at(3, 2, 1, 3));
    const uint64_t memory = PageCache_MaxRamBytes();
    PageCache_SetMaxRam(uint64_t{PageCache_Counts().pages_taken} * kPageBytes, false);
    PageCache_FlushFile(w.row, true);
    PageCache_SetMaxRam(memory, false);
    EXPECT_EQ(w.written, 3);
    EXPECT_EQ(now(), at(3, 2, 1, 3));
    EXPECT_EQ(Read(f, 5), std::make_pair(50, false));
    EXPECT_EQ(now(), at(4, 3, 1, 4));
    EXPECT_EQ(ByteOf(later), 50);
    InfobaseFile_Close(g);
    EXPECT_EQ(now(), at(3, 2, 1, 3));
  }
  const PageCacheCounts c = PageCache_Counts();
  EXPECT_EQ(c.handles, 0u);
  EXPECT_EQ(c.pages_taken, 0u);
  EXPECT_EQ(c.unlocked_read, 0u);
  EXPECT_EQ(c.unlocked_write, 0u);
  EXPECT_EQ(c.pages_swapped, 0u);
}

// A write row whose pages only the swap file can take (the cache holds four
// pages, its minimums keep every page from being written back): pages taken
// over for writing and changed go out to the swap file and come back as
// changed, and written back as they leave they become the file row's clean
// copies. No slot or count is left behind.
class SwapPageFileTest : public PageFileTest {
 protected:
  void Settings() override {
    SetServerValue("MaxRAMUsage", std::to_string(4 * kPageBytes));
    SetServerValue("MinReadCacheBytes", "1000000000");
    SetServerValue("MinWriteCacheBytes", "1000000000");
  }
};

TEST_F(SwapPageFileTest, APageTakenOverGoesToTheSwapFileAndComesBack) {
  {
    InfobaseFile f;
    InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    FileRow w(f);
    for (PageNo p = 2; p < 6; ++p) EXPECT_EQ(Read(f, p).second, false);
    std::vector<CacheHandle> changed;
    for (PageNo p = 2; p < 12; ++p) changed.push_back(w.Change(p, static_cast<int>(p * 10)));
    EXPECT_EQ(w.written, 0);
    EXPECT_GT(PageCache_Counts().pages_swapped, 0u);
    EXPECT_LE(PageCache_Counts().pages_taken, 5u);
    for (PageNo p = 2; p < 12; ++p) EXPECT_EQ(ByteOf(changed[p - 2]), static_cast<int>(p * 10)) << p;
    for (const CacheHandle h : changed) PageCache_Free(h);
    EXPECT_EQ(w.written, 10);
    EXPECT_EQ(PageCache_Counts().pages_swapped, 0u);
    EXPECT_EQ(PageCache_Counts().unlocked_write, 0u);
    EXPECT_EQ(PageCache_RowEntries(w.row), 0u);
    for (PageNo p = 2; p < 12; ++p) EXPECT_EQ(Read(f, p).first, static_cast<int>(p * 10)) << p;
  }
  EXPECT_EQ(PageCache_Counts().handles, 0u);
  EXPECT_EQ(PageCache_Counts().pages_taken, 0u);
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (PageNo p = 2; p < 12; ++p) EXPECT_EQ(Read(f, p), std::make_pair(static_cast<int>(p * 10), false)) << p;
}

// Two threads, each with its own handle of one file and its own row, as two
// users of a process working at once: round after round each reads its
// pages, takes them over for writing, changes them and writes them as a
// commit does (the row flushed, then emptied), over a cache of six pages, so
// that each thread's trims take back the other's clean pages while it takes
// its own over and keeps them. Each reads its pages as it last wrote them,
// the file ends with every last write and nothing is left in the cache.
class TwoThreadsPageFileTest : public PageFileTest {
 protected:
  void Settings() override {
    SetServerValue("MaxCacheBytes", std::to_string(6 * kPageBytes));
    SetServerValue("MinReadCacheBytes", std::to_string(kPageBytes));
  }
};

TEST_F(TwoThreadsPageFileTest, TwoHandlesOfOneFileChangeTheirPagesAtOnce) {
  constexpr int kRounds = 150;
  const auto value = [](int round, PageNo p) { return static_cast<uint8_t>(round < 0 ? p : (round * 7 + p) & 0xFF); };
  std::atomic<int> started{0}, bad{0};
  const auto work = [&](PageNo first) {
    srv::ServerState_AttachThread();
    struct Writer : PageWriter {
      InfobaseFile f;
      void WritePage(CacheHandle handle, CacheRow, PageNo page_number) override {
        const HeldPage page = PageCache_Hold(handle, page_number);
        InfobaseFile_WritePage(f, page_number, page.bytes());
      }
    } writer;
    InfobaseFile_Open(writer.f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    const CacheRow row = PageCache_Create(kRowWriteBack | kRowHashed, 16);
    started.fetch_add(1);
    while (started.load() < 2) {
    }  // both at once
    for (int round = 0; round < kRounds; ++round) {
      for (PageNo p = first; p < first + 5; ++p) {
        {
          const HeldPage read = InfobaseFile_ReadPage(writer.f, PageAccess::kRead, p, CacheRow{}, nullptr);
          if (read.data()[100] != value(round - 1, p)) bad.fetch_add(1);
        }
        HeldPage page = InfobaseFile_ReadPage(writer.f, PageAccess::kWrite, p, row, nullptr);
        PageCache_Hash(page.handle(), p);
        page.data()[100] = value(round, p);
      }
      PageCache_SetWriter(row, &writer);
      PageCache_FlushFile(row, true);
      PageCache_SetWriter(row, nullptr);
      PageCache_FlushCache(row);
    }
    PageCache_Release(row);
    InfobaseFile_Close(writer.f);
    srv::ServerState_DetachThread(0);
  };
  std::vector<std::unique_ptr<sys::Thread>> threads;
  for (const PageNo first : {2u, 7u}) threads.push_back(sys::Thread::Start([&work, first] { work(first); }));
  for (auto& th : threads) ASSERT_TRUE(th && th->Wait(sys::kInfinite));
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
  EXPECT_EQ(PageCache_Counts().pages_taken, 0u);
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (PageNo p = 2; p < 12; ++p) EXPECT_EQ(Read(f, p).first, value(kRounds - 1, p)) << p;
}

// A page written while a reader holds the file row's copy: the reader keeps
// the bytes it had, the next read gets the written ones. A page that was
// never cached is kept as written; the slot page never is.
TEST_F(PageFileTest, AWrittenPageStaysCachedAsWritten) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  const HeldPage old_copy = InfobaseFile_ReadPage(f, PageAccess::kRead, 6, CacheRow{}, nullptr);
  std::vector<uint8_t> page(kPageBytes, 0);
  page[0] = 3;
  for (uint32_t p : {6u, 9u}) {
    page[100] = static_cast<uint8_t>(p * 10);
    InfobaseFile_WritePage(f, p, std::span<uint8_t, kPageBytes>(page.data(), kPageBytes));
  }
  EXPECT_EQ(old_copy.data()[100], 6);
  EXPECT_EQ(Read(f, 6), std::make_pair(60, true));
  EXPECT_EQ(Read(f, 9), std::make_pair(90, true));
  std::array<uint8_t, kPageBytes> slots;
  IbFile_ReadPageRaw(f.part(), 1, slots);
  InfobaseFile_WritePage(f, 1, slots);
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 1), CacheHandle::kNone);
  InfobaseFile_Close(f);
}

// A copy kept from a write is no more lasting than one read: another
// process's change drops it, a write that fails leaves the file's bytes to
// be read, and once the file's page is put back (a save undone) and its
// copy unhashed, no copy of the undone bytes is found any more, also when a
// reader of the page hashed its buffer while the page was being written.
TEST_F(PageFileTest, AKeptCopyGivesWayToTheFile) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  std::vector<uint8_t> page(kPageBytes, 0);
  page[0] = 3;
  auto write = [&](PageNo p, int value) {
    page[100] = static_cast<uint8_t>(value);
    InfobaseFile_WritePage(f, p, std::span<uint8_t, kPageBytes>(page.data(), kPageBytes));
  };

  write(7, 77);
  ChangeInOtherProcess(7, 70);
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(Read(f, 7), std::make_pair(70, false));

  EXPECT_EQ(Read(f, 8), std::make_pair(8, false));
  sys::PowerCutOptions fail;
  fail.fault = sys::FaultKind::kWrite;
  fail.fault_at = 1;
  sys::PowerCut_Start(fail);
  EXPECT_EQ(testing::Caught([&] { write(8, 88); }).location(), 1302u);
  sys::PowerCut_Stop();
  EXPECT_EQ(Read(f, 8), std::make_pair(8, false));

  // A reader misses page 9 and takes a buffer for it; the page is written
  // (the write share full) before the reader's read of the file.
  std::array<uint8_t, kPageBytes> before;
  IbFile_ReadPageRaw(f.part(), 9, before);
  {
    HeldPage buffer = PageBuffer_Take(f.cache_row(), 9);
    write(9, 99);
    IbFile_ReadPageChecked(f.part(), 9, buffer.bytes(), false, nullptr);
    PageCache_Hash(buffer.handle(), 9);
    const HeldPage adopted = PageCache_Adopt(buffer.Leave());
    EXPECT_EQ(adopted.data()[100], 99);
  }
  // The save is undone: the page's image goes back, its copy is unhashed.
  IbFile_WritePageRaw(f.part(), 9, before);
  PageCache_Unhash(f.cache_row(), 9);
  EXPECT_EQ(Read(f, 9), std::make_pair(9, false));
  InfobaseFile_Close(f);
}

// Other users lock only bytes of pages 0 and 1, so the transfers of the
// pages after them take no byte-range hold; those of the first two pages
// still do (the race of such a transfer with another process's lock is
// tested with the user slots), and the file handle refuses a lock past them.
TEST_F(PageFileTest, OnlyTransfersOfTheFirstTwoPagesAreHeld) {
  static std::vector<uint64_t> held;
  held.clear();
  sys::SetTransferProbe([](const sys::File&, uint64_t offset, size_t, bool) { held.push_back(offset); });
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  held.clear();
  EXPECT_EQ(Read(f, 5).first, 5);
  EXPECT_EQ(Walk(f, 8).first, 8);
  std::array<uint8_t, kPageBytes> page;
  IbFile_ReadPageRaw(f.part(), 7, page);
  InfobaseFile_WritePage(f, 7, page);
  EXPECT_EQ(held, std::vector<uint64_t>{});
  IbFile_ReadPageRaw(f.part(), 1, page);
  uint8_t table[kTableBytes];
  IbFile_ReadTableBlock(f.part(), table);
  sys::SetTransferProbe(nullptr);
  EXPECT_TRUE(std::find(held.begin(), held.end(), uint64_t{kPageBytes}) != held.end());
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](uint64_t at) { return at < kPageBytes; }));
  EXPECT_FALSE(f.part().file.handle.Lock(2 * kPageBytes, 1));
  EXPECT_TRUE(f.part().file.handle.Lock(kPageBytes, kPageBytes));
  EXPECT_TRUE(f.part().file.handle.Unlock(kPageBytes, kPageBytes));
  InfobaseFile_Close(f);
}

// A check that finds the table block's stored bytes as they stood before its
// last full read takes no hold; any change of those bytes (another process's
// commit, a root moved without a counter, a block rewritten between the look
// and the held read) is read in full and adopted.
TEST_F(PageFileTest, ALookAtAnUnchangedTableBlockTakesNoHold) {
  const auto raw_table = [&] {
    std::array<uint8_t, kTableBytes> raw{};
    const int fd = ::open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, raw.data(), raw.size(), kTableOffset), static_cast<ssize_t>(raw.size()));
    ::close(fd);
    return raw;
  };
  const auto put_raw = [&](const std::array<uint8_t, kTableBytes>& raw) {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, raw.data(), raw.size(), kTableOffset), static_cast<ssize_t>(raw.size()));
    ::close(fd);
  };
  // The stored form of a block with root 12 at page 9 and the counter at 5,
  // made through a handle and then undone.
  const std::array<uint8_t, kTableBytes> before = raw_table();
  std::array<uint8_t, kTableBytes> racing{};
  {
    InfobaseFile g;
    InfobaseFile_Open(g, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    uint8_t table[kTableBytes];
    IbFile_ReadTableBlock(g.part(), table);
    BTreeRootTable roots;
    BTreeRootTable_Set(roots, 12, 9);
    TableBlock_SetTables(table, roots, StreamTable{});
    TableBlock_SetGlobalCounter(table, 5);
    IbFile_WriteTableBlock(g.part(), table, nullptr);
    racing = raw_table();
    InfobaseFile_Close(g);
  }
  put_raw(before);

  static int table_reads;
  static std::array<uint8_t, kTableBytes>* race = nullptr;
  static std::string* race_path = nullptr;
  table_reads = 0;
  sys::SetTransferProbe([](const sys::File&, uint64_t offset, size_t, bool writing) {
    if (writing || offset != kTableOffset) return;
    ++table_reads;
    if (!race) return;
    // Another writer's block lands after the look and before the bytes move.
    const int fd = ::open(race_path->c_str(), O_WRONLY);
    ::pwrite(fd, race->data(), race->size(), kTableOffset);
    ::close(fd);
    race = nullptr;
  });
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_GE(table_reads, 1);
  table_reads = 0;
  for (int i = 0; i < 3; ++i) InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 0);

  EXPECT_EQ(Read(f, 7), std::make_pair(7, false));
  ChangeInOtherProcess(7, 70);
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 1);
  EXPECT_EQ(f.global_counter(), 1u);
  EXPECT_EQ(Read(f, 7), std::make_pair(70, false));
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 1);

  // A root moved without the counter: the bytes decide, not the counter.
  {
    uint8_t table[kTableBytes];
    IbFile_ReadTableBlock(f.part(), table);
    BTreeRootTable roots;
    BTreeRootTable_Set(roots, 14, 6);
    TableBlock_SetTables(table, roots, StreamTable{});
    IbFile_WriteTableBlock(f.part(), table, nullptr);
  }
  table_reads = 0;
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(InfobaseFile_FindRoot(f, 14), std::optional<PageNo>(6));
  EXPECT_EQ(table_reads, 1);

  // The race: the block read in full is the racing one, and the next look
  // reads again instead of taking the block for the one looked at before.
  std::string where = path_;
  race_path = &where;
  put_raw(before);
  race = &racing;
  table_reads = 0;
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 1);
  EXPECT_EQ(f.global_counter(), 5u);
  EXPECT_EQ(InfobaseFile_FindRoot(f, 12), std::optional<PageNo>(9));
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 2);
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 2);
  EXPECT_EQ(f.global_counter(), 5u);
  sys::SetTransferProbe(nullptr);
  InfobaseFile_Close(f);
}

// Another process commits once (page 7), and again while this user's look
// has seen the first commit's block and its full read is under way (page 8);
// the second commit is then rolled back, its block's stored bytes put back.
// The file then holds the first commit's block, and the check takes it in:
// the bytes looked at before the full read were never the block decoded.
TEST_F(PageFileTest, ARolledBackCommitSeenByTheFullReadIsTakenBackIn) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  const std::array<uint8_t, kTableBytes> start = RawTable();
  ChangeInOtherProcess(7, 70);
  static std::array<uint8_t, kTableBytes> first;
  static std::array<uint8_t, kTableBytes> second;
  first = RawTable();
  ChangeInOtherProcess(8, 80);
  second = RawTable();
  PutRawTable(first);
  ASSERT_NE(first, start);

  static std::string* race_path = nullptr;
  std::string where = path_;
  race_path = &where;
  sys::SetTransferProbe([](const sys::File&, uint64_t offset, size_t, bool writing) {
    if (writing || offset != kTableOffset || !race_path) return;
    // The second commit's block lands after the look and before the bytes move.
    const int fd = ::open(race_path->c_str(), O_WRONLY);
    ::pwrite(fd, second.data(), second.size(), kTableOffset);
    ::close(fd);
    race_path = nullptr;
  });
  InfobaseFile_CheckChanges(f);
  sys::SetTransferProbe(nullptr);
  EXPECT_EQ(f.global_counter(), 2u);
  EXPECT_EQ(f.group_counter(8), 1);

  PutRawTable(first);  // the second commit rolled back
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(f.global_counter(), 1u);
  EXPECT_EQ(f.group_counter(7), 1);
  EXPECT_EQ(f.group_counter(8), 0);
  InfobaseFile_Close(f);
}

// A change of mode opens the handle again by name; when another file was
// moved into place meanwhile, the checks look at that file's table block,
// the one the handle reads, not at the file the handle had open before.
TEST_F(PageFileTest, ChecksFollowAHandleOpenedAgainOntoAnotherFile) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  InfobaseFile_CheckChanges(f);
  const std::string other = Path("other.nfo");
  std::filesystem::copy_file(path_, other);
  {
    InfobaseFile g;
    InfobaseFile_Open(g, other, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    uint8_t table[kTableBytes];
    IbFile_ReadTableBlock(g.part(), table);
    BTreeRootTable roots;
    BTreeRootTable_Set(roots, 14, 6);
    TableBlock_SetTables(table, roots, StreamTable{});
    TableBlock_SetGlobalCounter(table, 3);
    IbFile_WriteTableBlock(g.part(), table, nullptr);
    InfobaseFile_Close(g);
  }
  std::filesystem::rename(other, path_);
  ASSERT_TRUE(IbFile_ChangeMode(f.part(), OpenMode::kExclusive));
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(f.global_counter(), 3u);
  EXPECT_EQ(InfobaseFile_FindRoot(f, 14), std::optional<PageNo>(6));
  InfobaseFile_Close(f);
}

// A page that fails its check raises 4172, and the buffer taken for it goes
// back: nothing of it stays in the cache, read for reading or for writing.
TEST_F(PageFileTest, ADamagedPageLeavesNothingCached) {
  Poke(path_, 5 * kPageBytes + 100, 0xEE);
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  const uint32_t handles = PageCache_Counts().handles;
  for (PageAccess access : {PageAccess::kRead, PageAccess::kWrite}) {
    const srv::ServerError e = testing::Caught([&] { InfobaseFile_ReadPage(f, access, 5, row_, nullptr); });
    EXPECT_EQ(e.message_id(), kMsgCorrupt);
    EXPECT_EQ(PageCache_Counts().handles, handles);
    EXPECT_EQ(PageCache_Lookup(f.cache_row(), 5), CacheHandle::kNone);
  }
  EXPECT_EQ(Read(f, 6), std::make_pair(6, false));
  InfobaseFile_Close(f);
}

// A walk reads the pages after a missed page in the same transfer, in
// windows of 2, 4, 8, ... pages (cut at the file's end); a plain read that
// misses starts the windows again, and a plain read never reads ahead.
TEST_F(PageFileTest, AWalkReadsThePagesAfterItAhead) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  for (uint32_t p = 2; p < 12; ++p) {
    const bool ahead = !(p == 2 || p == 4 || p == 8);  // windows 2-3, 4-7, 8-11
    EXPECT_EQ(Walk(f, p), std::make_pair(static_cast<int>(p), ahead)) << p;
  }
  InfobaseFile_Close(f);
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_EQ(Read(f, 2), std::make_pair(2, false));
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 3), CacheHandle::kNone);
  EXPECT_EQ(Walk(f, 4), std::make_pair(4, false));
  EXPECT_EQ(Read(f, 8), std::make_pair(8, false));
  EXPECT_EQ(Walk(f, 6), std::make_pair(6, false));  // window 2 again: 6-7, where 5 was read ahead
  EXPECT_EQ(Walk(f, 5), std::make_pair(5, true));
  EXPECT_EQ(Walk(f, 7), std::make_pair(7, true));
  InfobaseFile_Close(f);
  EXPECT_EQ(PageCache_Counts().handles, 0u);
}

// A cache of five pages: the tests read into it.
class SmallCachePageFileTest : public PageFileTest {
 protected:
  void Settings() override { SetServerValue("MaxCacheBytes", std::to_string(5 * kPageBytes)); }
};

// A walk reads ahead only as many pages as the cache has room for without
// taking a page back; with no room it reads the page alone.
TEST_F(SmallCachePageFileTest, AWalkReadsAheadOnlyIntoRoom) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  ASSERT_EQ(PageCache_Room(), 5u);
  EXPECT_EQ(Walk(f, 2), std::make_pair(2, false));  // 2-3
  EXPECT_EQ(Walk(f, 4), std::make_pair(4, false));  // room for 3 of the window of 4: 4-6
  for (PageNo p : {3u, 5u, 6u}) EXPECT_NE(PageCache_Lookup(f.cache_row(), p), CacheHandle::kNone) << p;
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 7), CacheHandle::kNone);
  EXPECT_EQ(PageCache_Room(), 0u);
  EXPECT_EQ(Walk(f, 7), std::make_pair(7, false));  // alone
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 8), CacheHandle::kNone);
  InfobaseFile_Close(f);
}

// A damaged page in a walk's window is left out without an error; asked for
// itself it raises 4172 as any damaged page does. A damaged page that the
// walk asked for is read alone, with its error, and nothing of the window is
// entered.
TEST_F(PageFileTest, ADamagedPageReadAheadIsLeftOut) {
  Poke(path_, 6 * kPageBytes + 100, 0xEE);
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_EQ(Walk(f, 2), std::make_pair(2, false));
  EXPECT_EQ(Walk(f, 4), std::make_pair(4, false));  // window 4-7
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 6), CacheHandle::kNone);
  for (PageNo p : {5u, 7u}) EXPECT_NE(PageCache_Lookup(f.cache_row(), p), CacheHandle::kNone) << p;
  const uint32_t handles = PageCache_Counts().handles;
  EXPECT_EQ(testing::Caught([&] { Walk(f, 6); }).message_id(), kMsgCorrupt);
  EXPECT_EQ(PageCache_Counts().handles, handles);
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 8), CacheHandle::kNone);
  InfobaseFile_Close(f);
}

// A page read ahead is a cached page like any other: when another process
// changes it, the next check drops it with its group, and the page is read
// from the file again; pages of other groups read ahead stay.
TEST_F(PageFileTest, OtherProcessChangesDropPagesReadAhead) {
  InfobaseFile f;
  InfobaseFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_EQ(Walk(f, 2), std::make_pair(2, false));
  EXPECT_EQ(Walk(f, 4), std::make_pair(4, false));  // 5, 6 and 7 read ahead, never asked for
  ChangeInOtherProcess(6, 60);
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 6), CacheHandle::kNone);
  EXPECT_EQ(Walk(f, 6), std::make_pair(60, false));  // window 8: 6 to 11
  EXPECT_EQ(Walk(f, 7), std::make_pair(7, true));
  ChangeInOtherProcess(10, 100);  // 8 to 11 were read ahead with 6
  EXPECT_EQ(Walk(f, 10), std::make_pair(10, true));  // not checked yet: the copy read ahead
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(Walk(f, 10), std::make_pair(100, false));
  EXPECT_EQ(Walk(f, 11), std::make_pair(11, true));
  InfobaseFile_Close(f);
}

// An enciphered infobase (pass phrase and cipher).
class CipheredPageFileTest : public PageFileTest {
 protected:
  void Settings() override { SetServerValue("PassPhraseCost", "10"); }
};

// Pages read ahead from an enciphered file are deciphered one by one as a
// page read alone is. A freed page (stored plain) in the window goes in as it
// stands; an enciphered page whose kind was damaged to "freed" (its check
// still passes, and its ciphertext would be taken for its contents) is left
// out, and refused when it is asked for itself.
TEST_F(CipheredPageFileTest, PagesReadAheadAreDeciphered) {
  const std::string path = Path("secret.nfo");
  const SecurityRecord create{2, "Tiger Lily"};
  {
    InfobaseFile f;
    InfobaseFile_Open(f, path, OpenMode::kCreate, kKindInfobase, "pages", nullptr, 0, &create);
    for (uint32_t p = 2; p < 12; ++p) {
      std::vector<uint8_t> page(kPageBytes, 0);
      if (p == 9) {
        page[kPageKindOffset] = kPageKindFreed;
        page[kPageFreeLinkOffset] = 77;
      } else {
        page[0] = 3;
        page[100] = static_cast<uint8_t>(p);
      }
      IbFile_WritePage(f.part(), p, std::span<uint8_t, kPageBytes>(page.data(), kPageBytes));
    }
    IbFile_MarkComplete(f.part());
    InfobaseFile_Close(f);
  }
  const std::vector<uint8_t> raw = Bytes(path);
  ASSERT_GE(raw.size(), 12 * kPageBytes);
  EXPECT_NE(std::count(raw.begin() + 5 * kPageBytes + 4, raw.begin() + 6 * kPageBytes, 0), 4092);
  Poke(path, 10 * kPageBytes + kPageKindOffset, kPageKindFreed);

  const SecurityRecord open{0, "Tiger Lily"};
  InfobaseFile f;
  InfobaseFile_Open(f, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &open);
  EXPECT_EQ(Walk(f, 2), std::make_pair(2, false));  // 2-3
  EXPECT_EQ(Walk(f, 4), std::make_pair(4, false));  // 4-7
  EXPECT_EQ(Walk(f, 8), std::make_pair(8, false));  // 8-11
  // Nothing of the windows is left locked once the walk lets go.
  for (PageNo p : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u})
    EXPECT_EQ(PageCache_LockCount(PageCache_Lookup(f.cache_row(), p)), 0u) << p;
  for (PageNo p : {3u, 5u, 6u, 7u, 11u}) EXPECT_EQ(Walk(f, p), std::make_pair(static_cast<int>(p), true)) << p;
  {
    ASSERT_NE(PageCache_Lookup(f.cache_row(), 9), CacheHandle::kNone);
    const HeldPage freed = InfobaseFile_ReadPage(f, PageAccess::kRead, 9, CacheRow{}, nullptr);
    EXPECT_EQ(freed.data()[kPageFreeLinkOffset], 77);
    EXPECT_EQ(std::count(freed.data() + 4, freed.data() + kPageBytes, 0), 4091);
  }
  EXPECT_EQ(PageCache_Lookup(f.cache_row(), 10), CacheHandle::kNone);
  EXPECT_EQ(testing::Caught([&] { Walk(f, 10); }).message_id(), kMsgCorrupt);
  InfobaseFile_Close(f);
}

// An enciphered file's table block is kept in its stored form too: a check
// that finds it unchanged takes no hold, and one that finds it changed reads
// it in full.
TEST_F(CipheredPageFileTest, ALookAtAnUnchangedEncipheredTableBlockTakesNoHold) {
  const std::string path = Path("secret.nfo");
  const SecurityRecord create{2, "Tiger Lily"};
  {
    InfobaseFile f;
    InfobaseFile_Open(f, path, OpenMode::kCreate, kKindInfobase, "pages", nullptr, 0, &create);
    IbFile_MarkComplete(f.part());
    InfobaseFile_Close(f);
  }
  static int table_reads;
  table_reads = 0;
  sys::SetTransferProbe([](const sys::File&, uint64_t offset, size_t, bool writing) {
    if (!writing && offset == kTableOffset) ++table_reads;
  });
  const SecurityRecord open{0, "Tiger Lily"};
  InfobaseFile f;
  InfobaseFile_Open(f, path, OpenMode::kShared, kKindInfobase, "", nullptr, 0, &open);
  table_reads = 0;
  for (int i = 0; i < 3; ++i) InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 0);
  {
    uint8_t table[kTableBytes];
    IbFile_ReadTableBlock(f.part(), table);
    TableBlock_SetGlobalCounter(table, 4);
    IbFile_WriteTableBlock(f.part(), table, nullptr);
    // Stored enciphered: the plain block is not what the file holds.
    const std::vector<uint8_t> raw = Bytes(path);
    ASSERT_GE(raw.size(), kTableOffset + kTableBytes);
    EXPECT_FALSE(std::equal(table, table + kTableBytes - 2, raw.begin() + kTableOffset));
  }
  table_reads = 0;
  InfobaseFile_CheckChanges(f);
  InfobaseFile_CheckChanges(f);
  EXPECT_EQ(table_reads, 1);
  EXPECT_EQ(f.global_counter(), 4u);
  sys::SetTransferProbe(nullptr);
  InfobaseFile_Close(f);
}

}  // namespace

}  // namespace kelto::store

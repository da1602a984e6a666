#include "server/store/header_page.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/srvutil/server_file.h"
#include "platform/sys/file.h"
#include "server/store/page_cache.h"
#include "server/store/tests/store_file_fixture.h"
#include "testing/caught.h"

namespace kelto::store {

namespace {

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}
uint16_t Check(const std::vector<uint8_t>& b, size_t from, size_t length, uint16_t seed) {
  uint16_t v;
  PageCheck_Compute(&v, std::span<const uint8_t>(b.data() + from, length), seed);
  return v;
}

TEST(PageCheckTest, KnownValues) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint16_t v = 0;
  PageCheck_Compute(&v, abc, 0);
  EXPECT_EQ(v, 0x4861);
  EXPECT_EQ(PageCheck_Verify(0x4861, abc, 0), 1);
  EXPECT_EQ(PageCheck_Verify(0x4861, abc, 1), 0);
  PageCheck_Compute(&v, {}, 0xED21);
  EXPECT_EQ(v, 0xED21);  // no data: the seed itself
}

// Values worked out apart from this code, from the two tables as defined: a
// single zero byte gives T1[seed >> 8] ^ T2[seed & 255] and so picks table
// entries; the rest run the register over longer inputs and seeds.
TEST(PageCheckTest, IndependentValues) {
  struct Case {
    std::string data;
    uint16_t seed;
    uint16_t value;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 0x0100, 0xC0C1},  // T1[1]
      {std::string(1, '\0'), 0x8000, 0xA001},  // T1[128]
      {std::string(1, '\0'), 0xFF00, 0x4040},  // T1[255]
      {std::string(1, '\0'), 0x0001, 0xD219},  // T2[1]
      {std::string(1, '\0'), 0x0080, 0x828C},  // T2[128]
      {std::string(1, '\0'), 0x00FF, 0x4EBF},  // T2[255]: every bit's entry
      {"Z", 0x1234, 0x780C},                   // T1[0x12] ^ T2[0x34] ^ 'Z'
      {std::string(2, '\0'), 0x0001, 0x1580},
      {"abc", 0xED21, 0xFBE0},
      {"123456789", 0x0000, 0x0C6E},
      {"123456789", 0xFFFF, 0xB0D4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " seed " + std::to_string(c.seed));
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
    uint16_t v = 0;
    PageCheck_Compute(&v, data, c.seed);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(PageCheck_Verify(c.value, data, c.seed), 1);
  }
  // A page's checked part (bytes 4 to 4095) under a page seed.
  std::vector<uint8_t> block(kPageBytes - 4);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + 7);
  uint16_t v = 0;
  PageCheck_Compute(&v, block, 0xC0D1);
  EXPECT_EQ(v, 0xFE06);
}

class HeaderPageTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    SetServerValue("TimeoutMilliseconds", "300");
    Start();
    path_ = Path("book.nfo");
  }

  // A complete infobase with the title "abc", closed.
  void MakeInfobase(uint32_t kind = kKindInfobase) {
    IbFile f;
    IbFile_Open(f, path_, OpenMode::kCreate, kind, "abc", nullptr, 0, nullptr);
    IbFile_MarkComplete(f);
    IbFile_Close(f);
  }

  srv::ServerError OpenError(OpenMode mode = OpenMode::kShared) {
    return testing::Caught([&] {
      IbFile f;
      IbFile_Open(f, path_, mode, kKindInfobase, "", nullptr, 0, nullptr);
    });
  }

  std::string path_;  // the infobase
};

TEST_F(HeaderPageTest, NewHeaderLayout) {
  const uint32_t identity[2] = {0x11223344, 0xA0B0C0D0};
  {
    IbFile f;
    IbFile_Open(f, path_, OpenMode::kCreate, kKindInfobase, "abc", identity, 0, nullptr);
    IbFile_Close(f);
  }
  const std::vector<uint8_t> b = Bytes(path_);
  ASSERT_EQ(b.size(), 2 * kPageBytes);
  const std::string line(b.begin(), b.begin() + 80);
  EXPECT_EQ(line, std::string(kBannerSignature) + kBannerDigit + kBannerFixedText +
                      "Zezuvaze a0b0c0d011223344\r\n");
  // Title: Ctrl-Z at file offset 208, check at 222.
  EXPECT_EQ(std::string(b.begin() + 80, b.begin() + 84), std::string("abc\0", 4));
  EXPECT_EQ(b[208], 26);
  EXPECT_EQ(Get16(b, 222), Check(b, 80, 142, 0));
  // Version block: 4, 36, kind, creation unfinished.
  EXPECT_EQ(Get16(b, 224), 4);
  EXPECT_EQ(Get16(b, 226), 36);
  EXPECT_EQ(Get32(b, 228), kKindInfobase);
  EXPECT_EQ(0, std::memcmp(&b[232], kSignatureUnfinished, 8));
  // Identity block and the blocks checked with the file seed.
  EXPECT_EQ(Get32(b, 256), identity[0]);
  EXPECT_EQ(Get32(b, 260), identity[1]);
  EXPECT_EQ(Get16(b, 286), Check(b, 256, 30, 0xED21));
  const uint16_t file_seed = static_cast<uint16_t>(identity[0] ^ identity[1]);
  EXPECT_EQ(Get16(b, 768 + 1022), Check(b, 768, 1022, file_seed));
  EXPECT_EQ(Get16(b, 704 + 62), Check(b, 704, 62, file_seed));
  // Every block has its copy 1792 bytes on; the rest of page 0 is zero.
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 1792, b.begin() + 1792));
  EXPECT_TRUE(std::all_of(b.begin() + 3584, b.begin() + 4096, [](uint8_t c) { return c == 0; }));
  // Page 1: the user-slot table, checked with the page seed.
  EXPECT_EQ(b[4096], kPageKindUserSlots);
  EXPECT_EQ(b[4096 + 40], 1);
  EXPECT_EQ(b[4096 + 41], 1);
  EXPECT_EQ(Get16(b, 4096 + 2), Check(b, 4096 + 4, 4092, static_cast<uint16_t>(identity[1] + 1)));
}

TEST_F(HeaderPageTest, ShortKindWordEndsInsideTheLine) {
  MakeInfobase(kKindLock);
  const std::vector<uint8_t> b = Bytes(path_);
  const size_t end = 53 + 4 + 1 + 16;  // "Lock", space, identity
  EXPECT_EQ(std::string(b.begin() + 53, b.begin() + 58), "Lock ");
  EXPECT_EQ(std::string(b.begin() + end, b.begin() + 80), std::string("\r\n\0 \r\n", 6));
}

// A kind that is finished after its creation (an infobase by its first
// commit, a lock-control file once set up) is unfinished until then, so that
// a creator that dies first leaves a file that the next open deletes.
TEST_F(HeaderPageTest, CreationSignatureOfEachKind) {
  const struct {
    uint32_t kind;
    const uint8_t* signature;
  } cases[] = {{kKindInfobase, kSignatureUnfinished}, {kKindShadow, kSignatureComplete},
               {kKindLock, kSignatureUnfinished}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    {
      IbFile f;
      IbFile_Open(f, path_, OpenMode::kCreate, c.kind, "abc", nullptr, 0, nullptr);
      IbFile_Close(f);
    }
    EXPECT_EQ(0, std::memcmp(&Bytes(path_)[232], c.signature, 8));
    std::filesystem::remove(path_);
  }
}

TEST_F(HeaderPageTest, UnfinishedCreationIsDeletedOnOpen) {
  {
    IbFile f;
    IbFile_Open(f, path_, OpenMode::kCreate, kKindInfobase, "abc", nullptr, 0, nullptr);
    IbFile_Close(f);
  }
  EXPECT_EQ(OpenError().message_id(), kMsgNotFinished);
  EXPECT_FALSE(std::filesystem::exists(path_));

  MakeInfobase();
  IbFile f;
  IbFile_Open(f, path_, OpenMode::kExclusive2, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_EQ(f.open_mode, OpenMode::kExclusive);  // mode 2 works as mode 3
  EXPECT_EQ(f.kind, kKindInfobase);
  EXPECT_EQ(f.format_version, 36u);
  IbFile_Close(f);
}

TEST_F(HeaderPageTest, RefusesFilesOutsideTheFamily) {
  MakeInfobase();
  std::filesystem::resize_file(path_, 1791);
  EXPECT_EQ(OpenError().message_id(), kMsgNotInfobase);

  MakeInfobase();
  Poke(path_, 30, '4');  // the earlier format
  EXPECT_EQ(OpenError().message_id(), kMsgUnknownVersion);

  MakeInfobase();
  Poke(path_, 78, ' ');  // the text line must end in CR LF, in both copies
  Poke(path_, 1792 + 78, ' ');
  EXPECT_EQ(OpenError().message_id(), kMsgNotInfobase);

  EXPECT_EQ(OpenError().message_id(), kMsgNotInfobase);
  const srv::ServerError missing = testing::Caught([&] { IbFile_CheckVersionByName(Path("none.nfo")); });
  EXPECT_EQ(missing.message_id(), kMsgCannotOpen);
}

// One block or its copy damaged in turn: the good half serves the read and,
// for a damaged main block, repairs it on disk; both damaged raises 4172.
TEST_F(HeaderPageTest, DamagedBlocksAndCopies) {
  struct Case {
    const char* block;
    uint64_t offset;
    size_t length;
  };
  const Case blocks[] = {{"title", kTitleOffset, kTitleBytes},
                         {"version", kVersionOffset, kVersionBytes},
                         {"identity", kIdOffset, kIdBytes},
                         {"state", kStateOffset, kStateBytes},
                         {"table", kTableOffset, kTableBytes}};
  for (const Case& c : blocks) {
    for (int damage : {1, 2, 3}) {  // 1 main, 2 copy, 3 both
      SCOPED_TRACE(std::string(c.block) + " damage " + std::to_string(damage));
      MakeInfobase();
      const std::vector<uint8_t> good = Bytes(path_);
      const uint64_t at = c.offset + c.length / 2;
      if (damage & 1) Poke(path_, at, static_cast<uint8_t>(good[at] ^ 0x5A));
      if (damage & 2) Poke(path_, at + kHeaderCopyOffset, static_cast<uint8_t>(good[at] ^ 0x5A));
      // Opening reads every block but the state block, which is read next.
      auto open_and_read = [&] {
        IbFile f;
        IbFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
        uint8_t state[kStateBytes];
        IbFile_ReadStateBlock(f, state);
        IbFile_Close(f);
      };
      if (damage == 3) {
        EXPECT_EQ(testing::Caught(open_and_read).message_id(), kMsgCorrupt);
        continue;
      }
      open_and_read();
      const std::vector<uint8_t> after = Bytes(path_);
      EXPECT_EQ(after[at], good[at]);  // the main block is sound again
    }
  }
}

TEST_F(HeaderPageTest, RepairNeedsWriteAccess) {
  MakeInfobase();
  const std::vector<uint8_t> good = Bytes(path_);
  Poke(path_, kStateOffset + 3, static_cast<uint8_t>(good[kStateOffset + 3] ^ 1));
  IbFile f;
  ASSERT_EQ(srv::ServerFile_Open(f.file, srv::kServerFileShared, path_), 0u);  // read only
  uint8_t id[kIdBytes];
  IbFile_ReadIdBlock(f, id);
  f.id_low = Get32(std::vector<uint8_t>(id, id + 8), 0);
  f.id_high = Get32(std::vector<uint8_t>(id, id + 8), 4);
  uint8_t state[kStateBytes];
  EXPECT_EQ(testing::Caught([&] { IbFile_ReadStateBlock(f, state); }).message_id(), kMsgHeaderReadOnly);
  IbFile_Close(f);
}

// A clock whose sleep lets "another process" finish what it was writing.
class StepClock : public sys::Clock {
 public:
  uint32_t Ticks() override { return now_; }
  void Sleep(uint32_t ms) override {
    now_ += ms;
    if (on_sleep) std::exchange(on_sleep, nullptr)();
  }
  std::function<void()> on_sleep;  // run once, at the next sleep

 private:
  uint32_t now_ = 0;
};

// A block read while another process rewrites it (its new main half written
// but not yet checked, its copy still old) must not be "repaired" from the
// stale copy: the block is read again and the new contents win.
TEST_F(HeaderPageTest, TornBlockIsReadAgainNotRepairedFromTheStaleCopy) {
  MakeInfobase();
  IbFile f;
  IbFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  uint8_t state[kStateBytes];
  IbFile_ReadStateBlock(f, state);
  uint8_t newer[kStateBytes];
  std::memcpy(newer, state, sizeof(newer));
  newer[kStatePageCount] = 77;
  uint16_t check;
  PageCheck_Compute(&check, std::span<const uint8_t>(newer, kStateBytes - 2), IbFile_FileSeed(f));
  newer[kStateBytes - 2] = static_cast<uint8_t>(check);
  newer[kStateBytes - 1] = static_cast<uint8_t>(check >> 8);

  // The other writer: the new bytes are on disk without their check yet.
  Poke(path_, kStateOffset + kStatePageCount, 77);
  StepClock clock;
  clock.on_sleep = [&] {
    for (size_t i = 0; i < kStateBytes; ++i) Poke(path_, kStateOffset + i, newer[i]);
  };
  f.clock = &clock;
  IbFile_ReadStateBlock(f, state);
  EXPECT_EQ(state[kStatePageCount], 77);
  EXPECT_EQ(Bytes(path_)[kStateOffset + kStatePageCount], 77);
  IbFile_Close(f);
}

TEST_F(HeaderPageTest, ShortReadsGiveUpAfterTheLockTimeout) {
  MakeInfobase();
  IbFile f;
  IbFile_Open(f, path_, OpenMode::kRead, kKindInfobase, "", nullptr, 0, nullptr);
  StepClock clock;
  f.clock = &clock;
  uint8_t page[kPageBytes];
  const srv::ServerError e = testing::Caught([&] { IbFile_ReadPageRaw(f, 5, page); });  // beyond the end
  EXPECT_EQ(e.message_id(), kMsgReadFailed);
  EXPECT_GT(clock.Ticks(), IbFile_LockTimeout());
  EXPECT_EQ(IbFile_LockTimeout(), 300u);  // from "TimeoutMilliseconds"
  IbFile_Close(f);
}

TEST_F(HeaderPageTest, TheLockTimeoutIsReadWhenTheStateStarts) {
  // A change to the value waits for the next start: every wait until then,
  // and every file part made until then, keeps the limit read at the start.
  SetServerValue("TimeoutMilliseconds", "5000");
  EXPECT_EQ(IbFile_LockTimeout(), 300u);
  {
    IbFile f;
    EXPECT_EQ(f.lock_timeout, 300u);
  }
  Start();
  EXPECT_EQ(IbFile_LockTimeout(), 5000u);
}

// A damaged block whose copy would lie past the end of the file has no sound
// copy: refused as not of the family at once, not retried as a short read
// until the lock time-out.
TEST_F(HeaderPageTest, CopyPastTheEndIsRefusedAtOnce) {
  std::ofstream(path_, std::ios::binary) << std::string(1800, 'x');
  {
    IbFile f;
    ASSERT_EQ(srv::ServerFile_Open(f.file, srv::kServerFileShared, path_), 0u);
    StepClock clock;
    f.clock = &clock;
    EXPECT_EQ(testing::Caught([&] { IbFile_CheckHeader(f); }).message_id(), kMsgNotInfobase);
    IbFile_Close(f);
  }
  // A header cut inside the table block's copy, with the main table damaged.
  MakeInfobase();
  const std::vector<uint8_t> good = Bytes(path_);
  std::filesystem::resize_file(path_, 3000);
  IbFile f;
  IbFile_Open(f, path_, OpenMode::kRead, kKindInfobase, "", nullptr, 0, nullptr);
  Poke(path_, kTableOffset + 10, static_cast<uint8_t>(good[kTableOffset + 10] ^ 1));
  StepClock clock;
  f.clock = &clock;
  uint8_t table[kTableBytes];
  EXPECT_EQ(testing::Caught([&] { IbFile_ReadTableBlock(f, table); }).message_id(), kMsgNotInfobase);
  IbFile_Close(f);
}

int g_verify_calls = 0;
bool CountingVerify(uint16_t stored, std::span<const uint8_t> data, uint16_t seed) {
  if (stored == 0xBEEF) ++g_verify_calls;
  return PageCheck_Verify(stored, data, seed);
}
bool RefusingVerify(uint16_t, std::span<const uint8_t>, uint16_t) { return false; }

TEST_F(HeaderPageTest, CheckedPageReads) {
  MakeInfobase();
  IbFile f;
  IbFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  // A page written through the file's check reads back.
  std::vector<uint8_t> page(kPageBytes, 0);
  page[0] = 3;
  page[100] = 42;
  IbFile_WritePage(f, 2, std::span<uint8_t, kPageBytes>(page.data(), kPageBytes));
  std::array<uint8_t, kPageBytes> in{};
  IbFile_ReadPageChecked(f, 2, in, false, nullptr);
  EXPECT_EQ(in[100], 42);

  // A page whose stored check is wrong is read 11 times, then 4172 naming it.
  page[2] = 0xEF;
  page[3] = 0xBE;
  IbFile_WritePageRaw(f, 2, std::span<const uint8_t, kPageBytes>(page.data(), kPageBytes));
  f.verify = &CountingVerify;
  g_verify_calls = 0;
  const srv::ServerError e = testing::Caught([&] { IbFile_ReadPageChecked(f, 2, in, false, nullptr); });
  EXPECT_EQ(e.message_id(), kMsgCorrupt);
  EXPECT_EQ(g_verify_calls, 11);

  // A check function that disagrees with itself is reported as such.
  f.verify = &RefusingVerify;
  EXPECT_EQ(testing::Caught([&] { IbFile_ReadPageChecked(f, 2, in, false, nullptr); }).message_id(),
            kMsgCheckBug);
  IbFile_Close(f);
}

// Before-images: a journaled read appends the page as read; a failed try cuts
// its image back off; restoring refuses a page whose check fails.
TEST_F(HeaderPageTest, BackupEntries) {
  struct Log : BackupJournal {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    uint64_t Tell() override { return entries.size(); }
    void Append(uint32_t kind, uint32_t, std::span<const uint8_t> data) override {
      entries.emplace_back(kind, std::vector<uint8_t>(data.begin(), data.end()));
    }
    void CutBack(uint64_t position) override { entries.resize(position); }
  } log;
  MakeInfobase();
  IbFile f;
  IbFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  std::array<uint8_t, kPageBytes> in{};
  in[0] = kPageKindLeaf;
  IbFile_WritePage(f, 2, in);
  IbFile_ReadPageChecked(f, 2, in, true, &log);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].first, kJournalPage);
  EXPECT_TRUE(IbFile_ApplyBackupEntry(f, kJournalPage, 2, log.entries[0].second));
  // An image of the header page or the slot table is refused, sound as its
  // check may be: neither is ever logged as a page.
  for (PageNo p : {PageNo{0}, PageNo{1}}) {
    Log other;
    std::array<uint8_t, kPageBytes> image = in;
    IbFile_JournalPage(f, p, image, &other);
    ASSERT_EQ(other.entries.size(), 1u);
    EXPECT_EQ(testing::Caught([&] { IbFile_ApplyBackupEntry(f, kJournalPage, p, other.entries[0].second); })
                  .message_id(),
              kMsgBadBackup);
  }

  uint8_t table[kTableBytes];
  IbFile_ReadTableBlock(f, table);
  TableBlock_SetGlobalCounter(table, 9);
  IbFile_WriteTableBlock(f, table, &log);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[1].first, kJournalTableBlock);
  EXPECT_TRUE(IbFile_ApplyBackupEntry(f, kJournalTableBlock, 0, log.entries[1].second));
  IbFile_ReadTableBlock(f, table);
  EXPECT_EQ(TableBlock_GlobalCounter(table), 0u);

  std::vector<uint8_t> bad = log.entries[0].second;
  bad[500] ^= 1;
  EXPECT_EQ(testing::Caught([&] { IbFile_ApplyBackupEntry(f, kJournalPage, 2, bad); }).message_id(),
            kMsgBadBackup);
  EXPECT_FALSE(IbFile_ApplyBackupEntry(f, 9, 0, bad));
  IbFile_Close(f);
}

TEST_F(HeaderPageTest, OpenModes) {
  MakeInfobase(kKindLock);
  IbFile lock;
  IbFile_Open(lock, path_, OpenMode::kShared, kKindLock, "", nullptr, 0, nullptr);
  EXPECT_EQ(lock.file.mode & (srv::kServerFileShared | srv::kServerFileWrite), srv::kServerFileWrite);
  EXPECT_EQ(lock.open_mode, OpenMode::kShared);
  // Exclusive: a second open is refused.
  EXPECT_EQ(testing::Caught([&] {
              IbFile other;
              IbFile_Open(other, path_, OpenMode::kRead, kKindLock, "", nullptr, 0, nullptr);
            }).message_id(),
            kMsgCannotOpen);
  IbFile_Close(lock);

  MakeInfobase();
  IbFile a;
  IbFile_Open(a, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  EXPECT_TRUE(IbFile_ChangeMode(a, OpenMode::kRead));
  EXPECT_EQ(a.open_mode, OpenMode::kRead);
  EXPECT_TRUE(IbFile_ChangeMode(a, OpenMode::kShared));
  EXPECT_EQ(a.open_mode, OpenMode::kShared);
  IbFile b;
  IbFile_Open(b, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  // Exclusive while another holds the file: the mode change fails and the
  // file stays open in its old mode.
  EXPECT_FALSE(IbFile_ChangeMode(a, OpenMode::kExclusive));
  EXPECT_EQ(a.open_mode, OpenMode::kShared);
  IbFile_Close(b);
  EXPECT_TRUE(IbFile_ChangeMode(a, OpenMode::kExclusive));
  EXPECT_EQ(a.open_mode, OpenMode::kExclusive);
  IbFile_Close(a);
}

TEST_F(HeaderPageTest, CloseTellsTheLogDriver) {
  static void* closed = nullptr;
  MakeInfobase();
  IbFile f;
  IbFile_Open(f, path_, OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
  int handle = 0;
  f.log_driver = std::make_unique<LogDriverRecord>(
      LogDriverRecord{[](void* h) { closed = h; }, &handle});
  IbFile_Close(f);
  EXPECT_EQ(closed, &handle);
  EXPECT_EQ(f.log_driver, nullptr);
  EXPECT_FALSE(f.file.handle.is_open());
}

TEST_F(HeaderPageTest, TableBlockTables) {
  BTreeRootTable roots;
  EXPECT_TRUE(BTreeRootTable_Set(roots, 7, 70));
  EXPECT_TRUE(BTreeRootTable_Set(roots, 8, 80));
  EXPECT_TRUE(BTreeRootTable_Set(roots, 7, 71));
  EXPECT_EQ(BTreeRootTable_Find(roots, 7), std::optional<PageNo>(71));
  EXPECT_EQ(BTreeRootTable_Find(roots, 9), std::nullopt);
  for (uint16_t n = 100; n < 140; ++n) EXPECT_TRUE(BTreeRootTable_Set(roots, n, n));
  EXPECT_FALSE(BTreeRootTable_Set(roots, 200, 1));  // 42 entries
  StreamTable streams;
  EXPECT_TRUE(StreamTable_Set(streams, 3, VrtlRef{30, 4}));
  BTreeRootTable merged;
  BTreeRootTable_Merge(merged, roots);
  StreamTable merged_streams;
  StreamTable_Merge(merged_streams, streams);

  uint8_t block[kTableBytes] = {};
  TableBlock_SetTables(block, merged, merged_streams);
  TableBlock_SetGroupCounter(block, 7, 5);
  BTreeRootTable back;
  StreamTable back_streams;
  TableBlock_GetTables(block, &back, &back_streams);
  EXPECT_EQ(BTreeRootTable_Find(back, 8), std::optional<PageNo>(80));
  EXPECT_EQ(StreamTable_Find(back_streams, 3), std::optional<VrtlRef>(VrtlRef{30, 4}));
  EXPECT_EQ(block[kStreamTableOffset + 8], 3);  // stored stream number
  EXPECT_EQ(block[kGroupCountersOffset + 14], 5);
  EXPECT_EQ(TableBlock_GroupCounter(block, 7), 5);
}

}  // namespace

}  // namespace kelto::store

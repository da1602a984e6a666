/*
 * Checks the rollback log end to end on real files: how a name is made from a mask and a number,
 * what the header holds, when opening is refused, and what comes back after appends, truncation, a
 * cut file or random bytes. The cases open logs with a number, a slot and an identity, and the
 * header ties a log to the last two, so reopening needs the same values. Contents are checked
 * either as raw file bytes or as entries gathered by reading from the end of the header.
 */
#include "server/store/backup_log.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

// All sixteen bytes differ, so a shifted or reordered copy in the header cannot pass unnoticed.
constexpr std::array<uint8_t, 16> kIdentity = {1, 2,  3,  4,  5,  6,  7,  8,
                                               9, 10, 11, 12, 13, 14, 15, 16};

struct LogEntry {
  uint16_t kind;
  uint32_t value;
  std::vector<uint8_t> data;
  bool operator==(const LogEntry&) const = default;
};

class Collect : public BackupEntrySink {
 public:
  void Entry(uint16_t kind, uint32_t value, std::span<const uint8_t> data) override {
    // The bytes are copied, so collected entries stay valid whatever the reader does with its
    // buffer after this call.
    entries.push_back({kind, value, std::vector<uint8_t>(data.begin(), data.end())});
  }
  std::vector<LogEntry> entries;
};

class BackupLogTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
    mask_ = Path("base.???");
  }

  // Creates the file or empties an existing one, so calling it on a written log destroys that log.
  // The stream closes on return, which puts the size on disk before the next open.
  static void Touch(const std::string& path, size_t bytes = 0) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
  }

  // Messages raised by opening the log `number` of the slot.
  uint32_t OpenError(BackupLog& log, uint32_t number, uint16_t slot,
                     const std::array<uint8_t, 16>& identity = kIdentity) {
    try {
      // The number is a by-value parameter here, so a number picked by the open does not reach the
      // caller. On success the log stays open and the result is 0; exceptions of other types pass
      // through and fail the test.
      BackupLog_Open(log, mask_, &number, slot, identity);
    } catch (const srv::ServerError& e) {
      return e.message_id();
    }
    return 0;
  }

  std::vector<LogEntry> ReadAll(BackupLog& log, uint16_t lowest = 0, uint16_t highest = 0xFFFF) {
    Collect sink;
    BackupLog_Read(log, kBackupHeaderBytes, sink, lowest, highest);
    return sink.entries;
  }

  std::string mask_;
};

TEST(BackupLogName, ResolvedBesideTheInfobaseWithoutItsExtension) {
  // A mask that starts with a dot replaces the extension, or is appended if there is none. A bare
  // file name lands in the infobase's directory, and a full path is used as it stands.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {".???", "/d/base.nfo", "/d/base.???"},
      {".???", "/d/base", "/d/base.???"},
      {"logs.??", "/d/base.nfo", "/d/logs.??"},
      {"/other/x.???", "/d/base.nfo", "/other/x.???"},
  };
  for (const auto& [mask, infobase, expected] : cases)
    EXPECT_EQ(BackupLog_NameFromMask(mask, infobase), expected) << mask << " " << infobase;
}

TEST_F(BackupLogTest, AFreeNumberIsTheFirstNameThatCanBeCreated) {
  uint32_t number = kNoBackupLog;
  {
    BackupLog log;
    BackupLog_Open(log, mask_, &number, 2, kIdentity);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(log.name(), Path("base.000"));
  }
  // The first log's file outlives its object, so 000 and 001 are both taken and the search stops
  // at 2. An empty file is enough to occupy a name.
  Touch(Path("base.001"));
  BackupLog log;
  // The first open stored 0 here; without the reset this would ask for log 0, which belongs to
  // slot 2.
  number = kNoBackupLog;
  BackupLog_Open(log, mask_, &number, 3, kIdentity);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(log.name(), Path("base.002"));
  EXPECT_EQ(log.Tell(), kBackupHeaderBytes);
}

TEST_F(BackupLogTest, HeaderNamesTheInfobaseAndTheSlot) {
  uint32_t number = kNoBackupLog;
  BackupLog log;
  BackupLog_Open(log, mask_, &number, 0x1234, kIdentity);
  const std::vector<uint8_t> bytes = Bytes(Path("base.000"));
  ASSERT_EQ(bytes.size(), kBackupHeaderBytes);
  const std::string line(bytes.begin(), bytes.begin() + 80);
  EXPECT_EQ(line.substr(0, 30), std::string(kBannerSignature));
  // The unique identifier is identity bytes 8-15, high word first.
  EXPECT_EQ(line.substr(53, 26), "Rollback 100f0e0d0c0b0a09\x1A");
  // The title starts at 53 and takes 9 + 16 + 1 = 26 bytes, so it ends at 78 and the newline
  // completes an 80-byte line. The raw identity follows at 80 to 95.
  EXPECT_EQ(bytes[79], '\n');
  EXPECT_TRUE(std::equal(kIdentity.begin(), kIdentity.end(), bytes.begin() + 80));
  // The slot is stored low byte first; 0x1234 has two different bytes so that the order shows.
  EXPECT_EQ(bytes[96], 0x34);
  EXPECT_EQ(bytes[97], 0x12);
  EXPECT_EQ(bytes[98] | bytes[99], 0);
}

// The slot byte keeps numbers 0 to 254, and a user without a log cannot
// have its save rolled back: when no such name can be made, opening fails.
TEST_F(BackupLogTest, NoUsableNameRefusesTheLog) {
  for (int n = 0; n <= 254; ++n) {
    char name[16];
    std::snprintf(name, sizeof(name), "base.%03d", n);
    Touch(Path(name));
  }
  BackupLog log;
  EXPECT_EQ(OpenError(log, kNoBackupLog, 2), kMsgBackupNoName);
  EXPECT_FALSE(log.is_open());
  // This name was still free and fits the mask, so the refusal comes from the number limit and not
  // from a lack of names.
  EXPECT_FALSE(std::filesystem::exists(Path("base.255")));

  // One question mark leaves only ten names, so the mask can run out long before the number limit.
  // A mask without any has a single name, already taken below.
  mask_ = Path("one.?");
  for (int n = 0; n <= 9; ++n) Touch(Path("one." + std::to_string(n)));
  EXPECT_EQ(OpenError(log, kNoBackupLog, 2), kMsgBackupNoName);
  mask_ = Path("fixed.log");
  Touch(mask_);
  EXPECT_EQ(OpenError(log, kNoBackupLog, 2), kMsgBackupNoName);
}

TEST_F(BackupLogTest, AGivenNumberOpensThatLogOfThisInfobaseAndSlot) {
  uint32_t number = kNoBackupLog;
  for (int n = 0; n < 7; ++n) Touch(Path("base.00" + std::to_string(n)));
  {
    BackupLog log;
    BackupLog_Open(log, mask_, &number, 5, kIdentity);
    ASSERT_EQ(number, 7u);
    const uint8_t page[3] = {1, 2, 3};
    BackupLog_Append(log, 3, 9, page);
  }
  BackupLog log;
  std::array<uint8_t, 16> other = kIdentity;
  // Changes the last byte from 16 to 17: a single differing bit must be enough to refuse the log.
  other[15] ^= 1;
  EXPECT_EQ(OpenError(log, 7, 6), kMsgBackupForeign) << "another slot";
  EXPECT_EQ(OpenError(log, 7, 5, other), kMsgBackupForeign) << "another infobase";
  EXPECT_EQ(OpenError(log, 8, 5), kMsgBackupMissing) << "missing";
  // Forty bytes is neither empty nor a whole header. An empty file would instead be accepted and
  // given a new header.
  Touch(Path("base.009"), 40);
  EXPECT_EQ(OpenError(log, 9, 5), kMsgBackupForeign) << "a header cut short";

  ASSERT_EQ(OpenError(log, 7, 5), 0u);
  // Opening an existing log leaves the position after its last entry, so further appends continue
  // it.
  EXPECT_EQ(log.Tell(), kBackupHeaderBytes + kBackupEntryHeadBytes + 3);
  EXPECT_EQ(ReadAll(log), (std::vector<LogEntry>{{3, 9, {1, 2, 3}}}));
}

TEST_F(BackupLogTest, AnEmptyLogGetsAFreshHeader) {
  Touch(Path("base.004"));
  BackupLog log;
  ASSERT_EQ(OpenError(log, 4, 2), 0u);
  EXPECT_EQ(log.Tell(), kBackupHeaderBytes);
  const uint8_t data[2] = {7, 7};
  BackupLog_Append(log, 1, 2, data);
  // The file is read separately below, so the appended entry must be flushed to it first.
  BackupLog_Flush(log);
  const std::vector<uint8_t> bytes = Bytes(Path("base.004"));
  ASSERT_EQ(bytes.size(), kBackupHeaderBytes + kBackupEntryHeadBytes + 2);
  EXPECT_EQ(bytes[96], 2);
  const std::vector<uint8_t> head(bytes.begin() + 100, bytes.end());
  // The first four bytes carry kind 1, the next two groups of four hold the value and the data
  // length, both 2 here, and the data follows the 12-byte head.
  EXPECT_EQ(head, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 7, 7}));
}

TEST_F(BackupLogTest, ReadHandsOutTheKindsAskedAndTruncateCutsBack) {
  uint32_t number = kNoBackupLog;
  BackupLog log;
  BackupLog_Open(log, mask_, &number, 2, kIdentity);
  std::vector<uint8_t> page(kBackupMaxData);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7);
  BackupLog_Append(log, kJournalPage, 12, page);
  BackupLog_Append(log, kJournalStateBlock, 0, std::span<const uint8_t>(page).first(64));
  BackupLog_Append(log, 17, 0, std::span<const uint8_t>(page).first(5));
  // An entry without data is legal and must still be handed out; it is the third image below.
  BackupLog_Append(log, 0, 0, {});
  const uint64_t end = log.Tell();

  const std::vector<LogEntry> locks = ReadAll(log, kBackupFirstLockKind, kBackupLastLockKind);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].kind, 17);
  const std::vector<LogEntry> images = ReadAll(log, 0, kBackupLastImageKind);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], (LogEntry{kJournalPage, 12, page}));
  EXPECT_EQ(images[1].data, std::vector<uint8_t>(page.begin(), page.begin() + 64));
  EXPECT_EQ(images[2], (LogEntry{0, 0, {}}));
  EXPECT_TRUE(ReadAll(log, 40, 50).empty());
  // Reading must not move the append position, or the next append would overwrite entries.
  EXPECT_EQ(log.Tell(), end);

  BackupLog_Truncate(log, kBackupHeaderBytes);
  EXPECT_EQ(std::filesystem::file_size(log.name()), kBackupHeaderBytes);
  EXPECT_TRUE(ReadAll(log).empty());
  BackupLog_Append(log, 18, 3, std::span<const uint8_t>(page).first(1));
  EXPECT_EQ(ReadAll(log), (std::vector<LogEntry>{{18, 3, {0}}}));
  // After the cut, the new entry's kind sits directly behind the header, where the first entry
  // used to start.
  EXPECT_EQ(Bytes(log.name())[kBackupHeaderBytes], 18);

  BackupLog_Close(log, true);
  EXPECT_FALSE(std::filesystem::exists(Path("base.000")));
}

// A writer that died inside an append leaves a log that ends anywhere in its
// last entry: what reads back is every entry before it.
TEST_F(BackupLogTest, ALogCutInsideItsLastEntryReadsBackTheEntriesBeforeIt) {
  uint32_t number = kNoBackupLog;
  std::vector<LogEntry> written;
  {
    BackupLog log;
    BackupLog_Open(log, mask_, &number, 2, kIdentity);
    for (uint16_t i = 0; i < 3; ++i) {
      std::vector<uint8_t> data(10 + i, static_cast<uint8_t>(i + 1));
      BackupLog_Append(log, static_cast<uint16_t>(16 + i), i, data);
      written.push_back({static_cast<uint16_t>(16 + i), i, data});
    }
  }
  const std::string name = Path("base.000");
  const uint64_t whole = std::filesystem::file_size(name);
  // The third entry carries 10 + 2 = 12 data bytes. The loop runs from that entry missing entirely
  // to only its last byte missing, so cuts fall in both head and data.
  const uint64_t last_entry = whole - (kBackupEntryHeadBytes + 12);
  const std::vector<uint8_t> bytes = Bytes(name);
  for (uint64_t size = last_entry; size < whole; ++size) {
    // The temporary stream is destroyed at the end of this statement, so the shortened file is
    // complete before it is opened.
    std::ofstream(name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    BackupLog log;
    ASSERT_EQ(OpenError(log, 0, 2), 0u);
    EXPECT_EQ(ReadAll(log), std::vector<LogEntry>(written.begin(), written.begin() + 2)) << size;
  }
}

// Damaged logs, read back: whole entries or a clear error, never a read
// outside the buffer.
TEST_F(BackupLogTest, DamagedEntriesReadBackOrFailClearly) {
  // The fixed seed gives the same junk on every run, so a failing round can be repeated.
  std::mt19937 random(29);
  for (int round = 0; round < 300; ++round) {
    uint32_t number = kNoBackupLog;
    BackupLog log;
    BackupLog_Open(log, mask_, &number, 2, kIdentity);
    std::vector<uint8_t> junk(random() % 9000);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    // Some rounds keep lengths small so that many entries are walked.
    if (round % 2)
      for (size_t i = 8; i + 1 < junk.size(); i += 13) junk[i + 1] &= 0x0F;
    // Writes past the append call, so the junk lands behind a valid header and only the entries
    // are damaged.
    srv::ServerFile_WriteExact(log.file, kBackupHeaderBytes, junk);
    BackupLog_Close(log, false);
    ASSERT_EQ(OpenError(log, 0, 2), 0u);
    try {
      for (const LogEntry& e : ReadAll(log)) ASSERT_LE(e.data.size(), kBackupMaxData);
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.message_id(), kMsgBadBackup);
    }
    // Passing true deletes the file, so the next round is given number 0 again, which the
    // reopening above relies on.
    BackupLog_Close(log, true);
  }
}

}  // namespace
}  // namespace kelto::store

/*
 * Checks the temporary files that index data passes through. Bytes put into a SpillFile stay in a
 * buffer while they fit and go to a file in the temporary folder when they do not. PostingsWriter
 * and SpillRecordWriter code their items into such a file, and PostingsReader and PackedId_Get
 * read them back after a Rewind. Small cases compare the exact bytes, and the large one compares
 * the items read from disk with a list kept while writing.
 */
#include "server/query/index_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/varint.h"

namespace kelto::query {
namespace {

using testing::T;

// Rewinds f and reads it to its end, so a caller that wants to read it again must rewind first.
std::vector<uint64_t> Bytes(SpillFile& f) {
  f.Rewind();
  std::vector<uint64_t> out;
  for (uint8_t b; f.GetByte(&b);) out.push_back(b);
  return out;
}

class IndexFilesTest : public testing::ContainerTest {};

TEST_F(IndexFilesTest, PostingsCodePositionsAgainstThePreviousOne) {
  SpillFile f(kPostingsMask);
  PostingsWriter w(f);
  w.BeginRecord(T({40}));
  for (uint32_t p : {1u, 2u, 5u, 3u}) w.Post(3, kPostingPositioned, p);
  w.Post(4, kPostingText);
  w.Post(5, kPostingOther);
  w.Post(3, kPostingPositioned, 5);  // two on from 3
  w.BeginRecord(T({41}));            // one on from 40: the byte 0, positions from 0 again
  w.Post(3, kPostingPositioned, 1);
  w.BeginRecord(T({1, 2, 3, 4}));
  w.EndGeneration();
  // The first record is 1, 40. Then 13 is term 3 one position on; 7, 2, 3 is term 3 three on, with
  // the distance less one; 5, 2, 3 goes back from 5 to 3. The kinds without a position are 8, 4
  // and 9, 5, and 6, 3 is term 3 two on. The last record is 4, its count 4 and its components from
  // last to first.
  const std::vector<uint64_t> expected = {1, 40, 13, 13, 7, 2, 3, 5, 2, 3, 8, 4, 9, 5, 6, 3, 0, 13,
                                          4, 4, 4, 3, 2, 1, 0x8E, 0xFE, 0xFE, 0xFE, 0x7F};  // 2^32 - 1
  EXPECT_EQ(Bytes(f), expected);
  EXPECT_FALSE(f.on_disk());  // small: never left the buffer
}

// Record 1 is written in full, records 2 to 1001 as a zero byte each, and record 1002 in full
// again although it is one on from 1001.
TEST_F(IndexFilesTest, ARunOfOneComponentRecordsIsWrittenInFullEvery1001st) {
  SpillFile f(kPostingsMask);
  PostingsWriter w(f);
  for (uint32_t r = 1; r <= 1003; ++r) w.BeginRecord(T({r}));
  std::vector<uint64_t> expected = {1, 1};
  expected.insert(expected.end(), 1000, 0);
  const std::vector<uint64_t> full = {1, 0x86, 0x6A};  // 1002 = (6 + 1) x 128 + 106
  expected.insert(expected.end(), full.begin(), full.end());
  expected.push_back(0);
  EXPECT_EQ(Bytes(f), expected);
}

TEST_F(IndexFilesTest, NumbersAroundTheByteLimitsAreTheStoresVarintsAcrossTheBufferEnd) {
  // Numbers of one and two bytes are written and read in line, the rest
  // by the store's varint code: both ways give its bytes, also where a
  // number meets the end of the buffer.
  const uint64_t numbers[] = {0,     127,   128,     255,     16383,             16384,       16511,
                              16512, 16513, 2113663, 2113664, uint64_t(1) << 32, uint64_t(1) << 40};
  const size_t end = SpillFile::kBufferBytes;
  // With end - 3 bytes of padding, 0 and 127 leave one place in the buffer, so the two bytes of
  // 128 fall on either side of its end. With end - 2, 128 starts right after the end.
  for (size_t pad : {size_t(0), end - 3, end - 2, end - 1}) {
    SpillFile f(kPostingsMask);
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < pad; ++i) {
      f.PutByte(1);
      expected.push_back(1);
    }
    for (uint64_t v : numbers) {
      f.PutVarint(v);
      uint8_t bytes[store::kVarint64Max];
      const size_t n = store::Varint_Put64(v, bytes);
      expected.insert(expected.end(), bytes, bytes + n);
    }
    ASSERT_EQ(Bytes(f), expected) << pad;
    f.Rewind();
    for (size_t i = 0; i < pad; ++i) {
      uint8_t b = 0;
      ASSERT_TRUE(f.GetByte(&b));
    }
    for (uint64_t v : numbers) {
      uint64_t got = 0;
      ASSERT_TRUE(f.GetVarint(&got)) << pad << " " << v;
      EXPECT_EQ(got, v) << pad;
    }
    uint64_t more = 0;
    EXPECT_FALSE(f.GetVarint(&more));
  }
}

// A number whose bytes stop at the end of what was written is not read as a
// number, wherever the buffer ends; a file on disk cut short by someone else
// is a read error, not an early end.
TEST_F(IndexFilesTest, ANumberOrFileCutShortIsNeverReadAsWhole) {
  const size_t end = SpillFile::kBufferBytes;
  // 0x85 announces another byte, so both cuts are unfinished numbers. The paddings place them at
  // the start, up to, across and just after the buffer's end, and further on.
  for (size_t pad : {size_t(0), end - 2, end - 1, end, 2 * end + 5})
    for (const std::vector<uint8_t>& cut : {std::vector<uint8_t>{0x85}, std::vector<uint8_t>{0x85, 0x85}}) {
      SpillFile f(kPostingsMask);
      for (size_t i = 0; i < pad; ++i) f.PutByte(1);
      for (uint8_t b : cut) f.PutByte(b);
      f.Rewind();
      uint64_t v = 0;
      for (size_t i = 0; i < pad; ++i) ASSERT_TRUE(f.GetVarint(&v) && v == 1) << pad;
      EXPECT_FALSE(f.GetVarint(&v)) << pad << " " << cut.size();
    }
  SpillFile f(kPostingsMask);
  // 200 takes two bytes, so this writes six times what the buffer holds.
  for (size_t i = 0; i < 3 * end; ++i) f.PutVarint(200);
  f.Rewind();
  ASSERT_TRUE(f.on_disk());
  std::filesystem::resize_file(f.name(), end + 1);  // mid-number, past the first buffer
  uint64_t v = 0;
  bool threw = false;
  // Whole numbers before the cut must still come back as 200. An early false would end the loop
  // with threw unset and fail the test.
  try {
    while (f.GetVarint(&v)) ASSERT_EQ(v, 200u);
  } catch (const srv::ServerError&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
}

TEST_F(IndexFilesTest, PostingsReadBackFromDisk) {
  std::mt19937 random(7);
  std::vector<PostingItem> written;
  SpillFile f(kPostingsMask);
  PostingsWriter w(f);
  for (int r = 0; r < 3000; ++r) {
    PostingItem rec;
    rec.kind = PostingItem::kRecord;
    // About three in four records are r + 1, so that neighbours often follow on by one and take
    // the short form. The others have five components.
    rec.record = random() % 4 ? T({uint32_t(r + 1)}) : T({uint32_t(r), 2, uint32_t(random() % 70000), 1, 9});
    w.BeginRecord(rec.record);
    written.push_back(rec);
    uint32_t p = 0;
    for (int k = 0; k < 8; ++k) {
      PostingItem post;
      post.kind = PostingItem::kPosting;
      post.term = uint32_t(random() % 300000);
      post.posting = PostingKind(random() % 3);
      if (post.posting == kPostingPositioned) {
        // About four times in five the position moves on by 1 to 4, otherwise it drops to
        // somewhere from 0 to p, so backward and zero distances are tried too. p starts at 0 in
        // each record, as the writer's base does.
        p = random() % 5 ? p + 1 + random() % 4 : uint32_t(random() % (p + 1));
        post.position = p;
      }
      w.Post(post.term, post.posting, post.position);
      written.push_back(post);
    }
    // A default PostingItem marks the end of a generation in the list, here midway and once more
    // after the last record.
    if (r == 1500) {
      w.EndGeneration();
      written.push_back(PostingItem{});
    }
  }
  w.EndGeneration();
  written.push_back(PostingItem{});
  ASSERT_TRUE(f.on_disk());
  const std::string name = f.name();
  EXPECT_EQ(std::filesystem::path(name).parent_path(), std::filesystem::path(std::getenv("TEMP")));
  EXPECT_TRUE(std::filesystem::exists(name));

  f.Rewind();
  PostingsReader r(f);
  PostingItem item;
  size_t i = 0;
  for (; r.Next(&item); ++i) {
    ASSERT_LT(i, written.size());
    const PostingItem& e = written[i];
    ASSERT_EQ(item.kind, e.kind) << i;
    if (e.kind == PostingItem::kRecord) {
      ASSERT_EQ(testing::K(item.record), testing::K(e.record)) << i;
    } else if (e.kind == PostingItem::kPosting) {
      ASSERT_EQ(item.term, e.term) << i;
      ASSERT_EQ(item.posting, e.posting) << i;
      ASSERT_EQ(item.position, e.position) << i;
    }
  }
  // The loop ends when the reader does, so this count is what shows items missing at the tail.
  EXPECT_EQ(i, written.size());
  {
    SpillFile moved(kSpillMask);
    moved.PutBytes(std::vector<uint8_t>(40000, 'x'));
    moved.Flush();
    ASSERT_TRUE(std::filesystem::exists(moved.name()));
  }
  // Every temporary file goes with its object.
  SpillFile* gone = new SpillFile(kTermFileMask);
  // Held by pointer so that the test can end its life, with the name copied out first for the
  // check afterwards.
  gone->PutBytes(std::vector<uint8_t>(20000, 'y'));
  const std::string gone_name = gone->name();
  ASSERT_TRUE(std::filesystem::exists(gone_name));
  delete gone;
  EXPECT_FALSE(std::filesystem::exists(gone_name));
}

TEST_F(IndexFilesTest, TheTemporaryFolderIsTempPathElseTempWrittenBack) {
  char value[512];
  uint32_t size = sizeof value;
  // The value is not set yet, so the query gives 0. Index_TempDir then takes TEMP and stores it,
  // and the second query finds it.
  EXPECT_EQ(srv::ServerReg_QueryValue(srv::kRegBoth, kIndexKey, "TempPath", value, &size), 0);
  const std::string temp = std::getenv("TEMP");
  EXPECT_EQ(Index_TempDir(), temp);
  size = sizeof value;
  ASSERT_EQ(srv::ServerReg_QueryValue(srv::kRegBoth, kIndexKey, "TempPath", value, &size), 1);
  EXPECT_EQ(std::string(value), temp);
  const std::string other = Path("other");
  std::filesystem::create_directory(other);
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegBoth, kIndexKey, "TempPath", other), 1);
  SpillFile f(kSpillMask);
  // One byte more than the buffer holds sends the data to disk, and so into the folder set just
  // before.
  f.PutBytes(std::vector<uint8_t>(SpillFile::kBufferBytes + 1, 'z'));
  EXPECT_EQ(std::filesystem::path(f.name()).parent_path(), std::filesystem::path(other));
}

// A temporary folder that is missing, or is a file, gives an error when the
// first bytes go to disk, and leaves nothing behind.
TEST_F(IndexFilesTest, ATemporaryFolderThatCannotHoldFilesIsAnError) {
  const std::string file = Path("plain");
  std::filesystem::create_directory(Path("parent"));
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // The third path goes through an existing folder to the missing one and must fail in the same
  // way.
  for (const std::string& dir : {Path("missing"), file, Path("parent") + "/../missing"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegBoth, kIndexKey, "TempPath", dir), 1);
    SpillFile f(kSpillMask);
    EXPECT_THROW(f.PutBytes(std::vector<uint8_t>(SpillFile::kBufferBytes + 1, 'z')), srv::ServerError);
    EXPECT_FALSE(f.on_disk());
  }
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
  size_t left = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Path("parent"))) left += e.exists();
  EXPECT_EQ(left, 0u);
}

TEST_F(IndexFilesTest, SpillRecordsAndPackedIdentifiers) {
  SpillFile f(kSpillMask);
  SpillRecordWriter w(f);
  w.BeginRecord(T({7}));
  w.Text(false, reinterpret_cast<const uint8_t*>("ab"), 2, ItemId{{5, 0, 0, 3}}, 4);
  w.Text(true, nullptr, 0, ItemId{{5, 0, 1, 3}}, 0);
  w.BeginRecord(T({8}));
  w.Long(-1, ItemId{{0, 0, 0, 200}});
  w.BeginRecord(T({2, 1}));
  w.Level(ItemId{{9, 0, 0, 0}});
  // 0x80000003 is 0x86 0xFE 0xFE 0xFF 0x03, 0x800000C8 is 0x86 0xFE 0xFF 0x80
  // 0x48, and -1 as a u32 is 0x8E 0xFE 0xFE 0xFE 0x7F.
  const std::vector<uint64_t> expected = {1, 7, 'A', 3, 'a', 'b', 3, 5, 4, 'A', 0, 0x86, 0xFE, 0xFE, 0xFF, 0x03, 1,
                                          5, 0, 0, 'C', 0x8E, 0xFE, 0xFE, 0xFE, 0x7F, 0x86, 0xFE, 0xFF, 0x80, 0x48,
                                          0, 0, 2, 1, 2, 'F', 0, 9};
  // The first text is 'A', 3 for its two bytes, the bytes, the identifier and 4; the call with
  // true has 0 in place of the 3. {5, 0, 0, 3} packs into 3, 5. {5, 0, 1, 3} sets the top bit on
  // its 3 and puts the 1 before the 5. An identifier ending in 200 takes this longer form too,
  // although its other components are 0.
  EXPECT_EQ(Bytes(f), expected);
  f.Rewind(11);  // at the packed identifier of the second text call
  ItemId id;
  ASSERT_TRUE(PackedId_Get(f, &id));
  EXPECT_TRUE(ItemId_Equal(id, ItemId{{5, 0, 1, 3}}));
}

}  // namespace
}  // namespace kelto::query

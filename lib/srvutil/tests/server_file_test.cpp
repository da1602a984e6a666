#include "lib/srvutil/server_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "lib/srvutil/server_error.h"
#include "platform/sys/last_error.h"
#include "testing/caught.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::srv {

namespace {

namespace fs = std::filesystem;

class ServerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_ + "/registry");
    env_.Keep("TMP");
    fs::create_directory(dir_ + "/temp");
    env_.Set("TEMP", dir_ + "/temp");
    path_ = dir_ + "/infobase.nfo";
    std::ofstream(path_) << "0123456789";
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static size_t Count(const std::string& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  testing::TempDir temp_{"kelto_sfile"};
  std::string dir_ = temp_.path();
  std::string path_;
  testing::ScopedEnv env_;
};

// The open flags the storage engine uses against a file already held by
// another open, and what each is granted.
TEST_F(ServerFileTest, OpenFlagsAndFallBacks) {
  struct Case {
    const char* what;
    uint32_t holder;    // flags of the first open, 0 for none
    uint32_t flags;     // flags of the second
    uint32_t expected;  // result of the second
    uint32_t mode;      // its granted mode
  } cases[] = {
      {"shared reader", 0, 0x0001, 0, 0x0001},
      {"shared writer beside one", 0x0023, 0x0023, 0, 0x0003},
      // An exclusive writer lets others in only read-only.
      {"writer falls back to reading", 0x0062, 0x0023, 0, 0x0001},
      {"exclusive wanted, shared granted", 0x0003, 0x0062, 0, 0x0003},
      {"lock-control file held", 0x0002, 0x0002, sys::kErrorSharingViolation, 0},
      {"exclusive without fall-back", 0x0003, 0x0002, sys::kErrorSharingViolation, 0},
      {"create new on a file", 0, 0x0102, sys::kErrorFileExists, 0},
      {"hints stay in the mode", 0, 0x0E03, 0, 0x0E03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFile holder, file;
    if (c.holder != 0) {
      ASSERT_EQ(ServerFile_Open(holder, c.holder, path_), 0u);
    }
    EXPECT_EQ(ServerFile_Open(file, c.flags, path_), c.expected);
    EXPECT_EQ(file.mode, c.mode);
    EXPECT_EQ(file.handle.is_open(), c.expected == 0);
  }

  ServerFile file;
  EXPECT_EQ(ServerFile_Open(file, 0x0001, dir_ + "/missing.nfo"), sys::kErrorFileNotFound);
  EXPECT_EQ(ServerFile_Open(file, 0x0001, dir_ + "/sub/../infobase.nfo"), 0u);
  EXPECT_EQ(file.name, dir_ + "/infobase.nfo");  // the full path, also where "sub" is missing
  EXPECT_EQ(ServerFile_Open(file, 0x0012, path_), 0u);  // create always empties
  EXPECT_EQ(ServerFile_GetSize(file), 0u);
  ServerFile_Close(file);
  EXPECT_EQ(file.mode, 0u);
  EXPECT_EQ(file.name, path_);  // still there to name the closed file

  // A full path longer than the system takes is refused, never cut.
  std::string deep = dir_ + "/" + std::string(4200, 'd') + "/x.nfo";
  EXPECT_EQ(ServerFile_Open(file, 0x0012, deep), sys::kErrorFilenameExcedRange);
}

TEST_F(ServerFileTest, TransfersPositionAndSize) {
  ServerFile file;
  ASSERT_EQ(ServerFile_Open(file, 0x0003, path_), 0u);
  uint8_t buffer[16] = {};
  EXPECT_EQ(ServerFile_Read(file, 8, buffer), 2u);  // stops at the end
  EXPECT_EQ(ServerFile_Tell(file), 10u);
  const uint8_t text[] = {'a', 'b', 'c'};
  EXPECT_EQ(ServerFile_Write(file, 1ull << 32, text), 3u);
  EXPECT_EQ(ServerFile_SeekEnd(file), (1ull << 32) + 3);
  EXPECT_EQ(ServerFile_Shrink(file, 1ull << 33), 1);  // longer than the file: nothing to do
  EXPECT_EQ(ServerFile_GetSize(file), (1ull << 32) + 3);
  EXPECT_EQ(ServerFile_Shrink(file, 4), 1);
  EXPECT_EQ(ServerFile_GetSizeExact(file), 4u);
  EXPECT_EQ(ServerFile_Tell(file), 4u);
  EXPECT_EQ(FltFile_Seek(file, -3, 2), 1);
  EXPECT_EQ(FltFile_Write(file, text), 3u);
  EXPECT_EQ(FltFile_Seek(file, 0, 0), 1);
  EXPECT_EQ(FltFile_Read(file, buffer), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "0abc");
  EXPECT_EQ(ServerFile_Flush(file), 1);
  EXPECT_EQ(ServerFile_TestWritable(file), 1);
  EXPECT_EQ(ServerFile_Tell(file), 4u);  // restored
  EXPECT_EQ(Contents(path_), "0abc");

  ServerFile reader;
  ASSERT_EQ(ServerFile_Open(reader, 0x0001, path_), 0u);
  EXPECT_EQ(ServerFile_Write(reader, 0, text), 0u);
  EXPECT_EQ(ServerFile_TestWritable(reader), 0);
}

TEST_F(ServerFileTest, ExactVariantsRaiseTheirMessages) {
  ServerFile writer, reader;
  ASSERT_EQ(ServerFile_Open(writer, 0x0003, path_), 0u);
  ASSERT_EQ(ServerFile_Open(reader, 0x0001, path_), 0u);
  uint8_t buffer[20] = {};
  struct Case {
    const char* what;
    std::function<void()> raise;
    uint32_t message;
  } cases[] = {
      {"read past the end", [&] { ServerFile_ReadExact(reader, 5, buffer); }, 114},
      {"write on a reader", [&] { ServerFile_WriteExact(reader, 0, buffer); }, 115},
      {"seek before the start", [&] { ServerFile_SeekExact(reader, -1, 0); }, 116},
      {"size of a reader", [&] { ServerFile_SetSizeExact(reader, 100); }, 119},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerError e = testing::Caught(c.raise);
    EXPECT_EQ(e.message_id(), c.message);
    EXPECT_EQ(e.error_class(), kErrGeneral);
  }
  // A read that another handle's lock refuses is a failed exact read too.
  ASSERT_EQ(ServerFile_Lock(writer, 0, 4), 1);
  EXPECT_EQ(testing::Caught([&] { ServerFile_ReadExact(reader, 0, std::span<uint8_t>(buffer, 4)); }).message_id(),
            114u);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorLockViolation);
  ServerFile_ReadExact(writer, 0, std::span<uint8_t>(buffer, 4));  // its own lock
  ServerFile_WriteExact(writer, 0, std::span<const uint8_t>(buffer, 4));
  EXPECT_EQ(ServerFile_SeekExact(writer, 3, 0), 3u);
}

TEST_F(ServerFileTest, LocksActOnlyOnSharedFiles) {
  ServerFile exclusive, shared;
  ASSERT_EQ(ServerFile_Open(exclusive, 0x0002, path_), 0u);  // others may only read
  ASSERT_EQ(ServerFile_Open(shared, 0x0001, path_), 0u);
  EXPECT_EQ(ServerFile_IsRangeLocked(exclusive, 0, 10), 1);
  EXPECT_EQ(ServerFile_IsRangeLocked(shared, 0, 10), 0);
  EXPECT_EQ(ServerFile_Lock(shared, 0, 10), 1);
  EXPECT_EQ(ServerFile_IsRangeLocked(shared, 5, 1), 1);  // held: still held after the test
  EXPECT_EQ(ServerFile_Lock(shared, 5, 1), 0);
  EXPECT_EQ(ServerFile_Lock(exclusive, 0, 10), 1);    // granted at once, takes nothing
  EXPECT_EQ(ServerFile_Unlock(exclusive, 77, 1), 1);
  EXPECT_EQ(ServerFile_Unlock(shared, 0, 5), 0);       // must match exactly
  EXPECT_EQ(ServerFile_Unlock(shared, 0, 10), 1);
  EXPECT_EQ(ServerFile_IsRangeLocked(shared, 5, 1), 0);
}

TEST_F(ServerFileTest, TemporaryNames) {
  const std::string temp = dir_ + "/temp";
  ServerFile file;
  ASSERT_EQ(ServerFile_TempName(file, 0x0502, "ndx?????.spi"), 0u);
  EXPECT_EQ(file.temporary, 1);
  EXPECT_EQ(file.mode, 0x0502u);
  const std::string made = file.name;
  ASSERT_EQ(made.size(), temp.size() + 13);
  EXPECT_EQ(made.substr(0, temp.size() + 4), temp + "/ndx");
  EXPECT_EQ(made.substr(made.size() - 4), ".spi");
  for (size_t i = temp.size() + 4; i < temp.size() + 9; ++i) EXPECT_TRUE(isdigit(made[i])) << made;
  EXPECT_TRUE(fs::exists(made));
  ServerFile_Close(file);
  EXPECT_FALSE(fs::exists(made));  // deleted on close

  // A mask with a folder stays there; no existing name is ever replaced:
  // with nine of the ten names taken, the free one is found.
  for (char d = '0'; d <= '9'; ++d)
    if (d != '7') std::ofstream(dir_ + "/t" + d + ".OPT") << "keep";
  ASSERT_EQ(ServerFile_TempName(file, 0x0002, dir_ + "/t?.OPT"), 0u);
  EXPECT_EQ(file.name, dir_ + "/t7.OPT");
  EXPECT_EQ(Contents(dir_ + "/t0.OPT"), "keep");

  // With every name taken the search ends with message 111, as it does at
  // once for a mask without '?' whose name is taken.
  for (const std::string& mask : {dir_ + "/t?.OPT", dir_ + "/t0.OPT"}) {
    SCOPED_TRACE(mask);
    ServerFile other;
    ServerError e = testing::Caught([&] { ServerFile_TempName(other, 0x0002, mask); });
    EXPECT_EQ(e.message_id(), 111u);
    EXPECT_EQ(e.error_class(), kErrGeneral);
  }
  ServerFile_Close(file);
  EXPECT_EQ(Count(dir_), 11u);  // the nine, the temp folder and the infobase: nothing added

  // Without TEMP and TMP a bare mask goes to the current folder, never the root.
  unsetenv("TEMP");
  unsetenv("TMP");
  const fs::path cwd = fs::current_path();
  fs::current_path(temp);
  uint32_t error = ServerFile_TempName(file, 0x0002, "cur??.tmp");
  fs::current_path(cwd);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(fs::path(file.name).parent_path(), fs::path(temp));
  // Marks in the folder's name are part of the folder: only the file's name
  // is filled in, in the folder as named.
  fs::create_directory(dir_ + "/a?b");
  fs::create_directory(dir_ + "/a1b");
  ASSERT_EQ(ServerFile_TempName(file, 0x0002, dir_ + "/a?b/f??.tmp"), 0u);
  EXPECT_EQ(fs::path(file.name).parent_path(), fs::path(dir_ + "/a?b"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/a1b"));
  ServerFile_Close(file);
  // Other errors are returned, not retried.
  ServerFile missing;
  EXPECT_EQ(ServerFile_TempName(missing, 0x0002, dir_ + "/no/such/x??"), sys::kErrorPathNotFound);
}

}  // namespace

namespace {

TEST(Int64, WordsSignsAndCarries) {
  EXPECT_TRUE(Int64_Equals(Int64_FromInt32(-2), Int64_FromParts(0xFFFFFFFEu, 0xFFFFFFFFu)));
  EXPECT_TRUE(Int64_Equals(Int64_FromU32(0xFFFFFFFEu), Int64_FromParts(0xFFFFFFFEu, 0)));
  // High words decide first.
  EXPECT_EQ(Int64_Compare(Int64_FromParts(0, 1), Int64_FromParts(0xFFFFFFFFu, 0)), 1);
  EXPECT_EQ(Int64_Less(Int64_FromParts(5, 0), Int64_FromParts(0, 1)), 1);
  Int64 sum;
  Int64_AddCarry(0xFFFFFFFFu, 1, 1, 0, sum);
  EXPECT_TRUE(Int64_Equals(sum, Int64_FromParts(0, 2)));
  Int64_AddParts(sum, 0xFFFFFFFFu, 0xFFFFFFFFu);  // wraps past 2^64
  EXPECT_TRUE(Int64_Equals(sum, Int64_FromParts(0xFFFFFFFFu, 1)));
  Int64 product;
  Int64_MulParts(0x10000u, 0, 0x10000u, 0x10000u, product);  // kept to the low 64 bits
  EXPECT_TRUE(Int64_Equals(product, Int64_FromParts(0, 1)));
}

}  // namespace

}  // namespace kelto::srv

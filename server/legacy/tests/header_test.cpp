// The file object, the header page with its block checks and repair, and
// page sealing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_header.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;

class V3HeaderTest : public LegacyTest {
 protected:
  // A new file of the minor version with its header page written.
  std::string Make(uint16_t minor, uint16_t variant = 0, const char* name = "a.nfo") {
    std::string path = Path(name);
    V3File f;
    f.Open(kV3FileWrite | kV3FileCreate, path);
    V3CreateOptions o;
    o.minor = minor;
    o.variant = variant;
    o.title = "A title";
    o.opener_key = kV3OpenerKey;
    created_ = V3Header_Create(f, o);
    return path;
  }

  std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Inverts the bits of one stored byte.
  void Flip(const std::string& path, uint64_t offset) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t value = 0;
    ASSERT_EQ(::pread(fd, &value, 1, static_cast<off_t>(offset)), 1);
    value = static_cast<uint8_t>(~value);
    ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
  }

  V3Created created_;
};

TEST_F(V3HeaderTest, RecognisesMinorVersions) {
  struct Case {
    uint16_t minor;
    uint16_t normalised;
  } cases[] = {{10, 10}, {14, 15}, {15, 15}, {16, 16}};
  for (const Case& c : cases) {
    std::string path = Make(c.minor, 0, "v.nfo");
    EXPECT_EQ(V3Header_ReadVersion(path), c.normalised) << c.minor;
    ::unlink(path.c_str());
  }
}

TEST_F(V3HeaderTest, RefusesWhatIsNotAnInfobase) {
  std::string small = Path("small");
  std::ofstream(small, std::ios::binary) << std::string(4095, 'x');
  EXPECT_EQ(Caught([&] { V3Header_ReadVersion(small); }).message_id(), kMsgNotInfobase);
  // 4096 bytes that are not an infobase fail the header block's check first.
  std::string junk = Path("junk");
  std::ofstream(junk, std::ios::binary) << std::string(4096, 'x');
  EXPECT_EQ(Caught([&] { V3Header_ReadVersion(junk); }).message_id(), kMsgCorrupt);
  // A file of exactly one page with a good header and version block is one.
  std::string path = Make(16);
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  EXPECT_EQ(V3Header_ReadVersion(path), 16);
}

TEST_F(V3HeaderTest, UnknownVersionsAreRefused) {
  // Rewrite the version block with other major and minor numbers.
  struct Case {
    uint16_t major, minor;
    bool accepted;
  } cases[] = {{2, 16, false}, {2, 10, true}, {7, 14, true}, {3, 17, false}, {3, 11, false}};
  for (const Case& c : cases) {
    std::string path = Make(16, 0, "w.nfo");
    {
      V3File f;
      f.Open(kV3FileWrite, path);
      V3HeaderFile hf{&f, 16, created_.key, 0};
      uint8_t version[kV3VersionBlockBytes];
      V3HeaderBlock_Read(hf, kV3VersionBlock, version, kV3VersionBlockBytes, kV3VersionMask);
      sys::Put16(version + kV3VbMajor, c.major);
      sys::Put16(version + kV3VbMinor, c.minor);
      V3HeaderBlock_Write(hf, kV3VersionBlock, version, kV3VersionBlockBytes, kV3VersionMask);
    }
    if (c.accepted) {
      EXPECT_NO_THROW(V3Header_ReadVersion(path)) << c.major << "." << c.minor;
    } else {
      EXPECT_EQ(Caught([&] { V3Header_ReadVersion(path); }).message_id(), kMsgUnknownVersion)
          << c.major << "." << c.minor;
    }
    ::unlink(path.c_str());
  }
}

TEST_F(V3HeaderTest, LayoutOfANewFile) {
  std::string path = Make(15);
  std::vector<uint8_t> b = Bytes(path);
  ASSERT_GE(b.size(), 3 * kV3PageBytes);
  EXPECT_EQ(b[80], 13);
  EXPECT_EQ(b[81], 10);
  EXPECT_EQ(b[210], 0x1A);
  EXPECT_EQ(sys::Get32(&b[212]), kV3MagicCreating);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[82])), "A title");
  EXPECT_NE(std::string(reinterpret_cast<char*>(b.data())).find("(Zezuvaze) ("), std::string::npos);
  // The header block is not masked: its CRC covers the plain bytes.
  EXPECT_EQ(V3Crc16({b.data(), 262}), sys::Get16(&b[262]));
  // Backups at +8192 for minor 15.
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 4096, b.begin() + 8192) ||
              std::equal(b.begin() + 520, b.begin() + 4096, b.begin() + 8192 + 520));
  // The user page: type 5, an empty save queue, sealed with key + 1.
  std::vector<uint8_t> user(b.begin() + 4096, b.begin() + 8192);
  ASSERT_EQ(V3Page_Unseal(user.data(), V3Page_SealValue(created_.key, 1), 0), 1);
  EXPECT_EQ(sys::Get16(&user[6]), kV3PageUser);
  EXPECT_EQ(user[40], 1);
  EXPECT_EQ(user[41], 1);
  // Minor 15 keys with identity word 1.
  EXPECT_EQ(created_.key, static_cast<uint16_t>(created_.identity1));
}

TEST_F(V3HeaderTest, MinorTenWritesNoBackup) {
  std::string path = Make(10);
  std::vector<uint8_t> b = Bytes(path);
  ASSERT_GE(b.size(), 3 * kV3PageBytes);
  EXPECT_TRUE(std::all_of(b.begin() + 8192, b.begin() + 12288, [](uint8_t x) { return x == 0; }));
}

TEST_F(V3HeaderTest, DamagedBlockIsRepairedOnlyForMinorFourteenAndFifteen) {
  for (uint16_t minor : {uint16_t{15}, uint16_t{16}}) {
    std::string path = Make(minor, 0, "r.nfo");
    Flip(path, kV3InfoBlock + 5);
    V3File f;
    f.Open(kV3FileWrite, path);
    V3HeaderFile hf{&f, minor, created_.key, 0};
    uint8_t info[kV3InfoBlockBytes];
    if (minor == 15) {
      V3HeaderBlock_Read(hf, kV3InfoBlock, info, kV3InfoBlockBytes, created_.key);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(info)), "A title");
      // Written back: the primary copy checks again.
      f.Close();
      std::vector<uint8_t> b = Bytes(path);
      EXPECT_EQ(V3HeaderBlock_Check(&b[kV3InfoBlock], kV3InfoBlockBytes - 2, created_.key), 1);
    } else {
      auto e = Caught([&] { V3HeaderBlock_Read(hf, kV3InfoBlock, info, kV3InfoBlockBytes, created_.key); });
      EXPECT_EQ(e.message_id(), kMsgCorrupt);
    }
    f.Close();
    ::unlink(path.c_str());
  }
}

TEST_F(V3HeaderTest, RepairWithoutWriteAccessIsReported) {
  std::string path = Make(15);
  Flip(path, kV3InfoBlock + 5);
  V3File f;
  f.Open(0x01, path);  // read only
  V3HeaderFile hf{&f, 15, created_.key, 0};
  uint8_t info[kV3InfoBlockBytes];
  auto e = Caught([&] { V3HeaderBlock_Read(hf, kV3InfoBlock, info, kV3InfoBlockBytes, created_.key); });
  EXPECT_EQ(e.message_id(), kMsgHeaderReadOnly);
}

TEST_F(V3HeaderTest, PagesSealInBothVariants) {
  for (uint16_t variant : {uint16_t{0}, uint16_t{1}}) {
    std::string path = Make(16, variant, "p.nfo");
    V3File f;
    f.Open(kV3FileWrite, path);
    V3HeaderFile hf{&f, 16, created_.key, variant};
    // Variant B keys with identity word 1, minor-16 variant A with the opener's key.
    EXPECT_EQ(created_.key, variant == 1 ? static_cast<uint16_t>(created_.identity1) : kV3OpenerKey);
    uint8_t page[kV3PageBytes] = {};
    for (size_t i = 2; i < kV3PageBytes; ++i) page[i] = static_cast<uint8_t>(i * 7);
    V3Page_Write(hf, 5, page);
    uint8_t back[kV3PageBytes];
    V3Page_Read(hf, 5, back);
    EXPECT_EQ(std::memcmp(back + 2, page + 2, kV3PageBytes - 2), 0);
    // The stored page is masked, and one changed byte fails its check.
    V3Page_ReadSealed(hf, 5, back);
    EXPECT_NE(std::memcmp(back + 2, page + 2, 64), 0);
    f.Close();
    Flip(path, 5 * 4096 + 100);
    f.Open(0x01, path);
    auto e = Caught([&] { V3Page_Read(hf, 5, back); });
    EXPECT_EQ(e.message_id(), kMsgCorrupt);
    EXPECT_NE(std::string(e.text()).find("CRC number 5"), std::string::npos) << e.text();
    f.Close();
    ::unlink(path.c_str());
  }
}

TEST_F(V3HeaderTest, MarkFinished) {
  std::string path = Make(15);
  V3File f;
  f.Open(kV3FileWrite, path);
  V3Header_MarkFinished(V3HeaderFile{&f, 15, created_.key, 0});
  f.Close();
  std::vector<uint8_t> b = Bytes(path);
  EXPECT_EQ(sys::Get32(&b[212]), kV3MagicFinished);
  EXPECT_EQ(sys::Get32(&b[8192 + 212]), kV3MagicFinished);
}

TEST_F(V3HeaderTest, ReadsAndWritesAtThePositionWithAndWithoutAWindow) {
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 7);
  for (uint16_t window : {uint16_t{0}, uint16_t{4096}, uint16_t{333}}) {
    const std::string path = Path("w" + std::to_string(window));
    V3File f;
    f.Open(kV3FileWrite | kV3FileCreate, path, window);
    for (size_t at = 0; at < data.size(); at += 777) {
      f.Write({data.data() + at, std::min<size_t>(777, data.size() - at)});
    }
    EXPECT_EQ(f.position(), data.size());
    // Back into what was written, read and overwrite a little.
    EXPECT_EQ(f.Seek(100, 0), 100u);
    uint8_t got[50];
    ASSERT_EQ(f.Read(got), 50u);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 50), std::vector<uint8_t>(data.begin() + 100, data.begin() + 150));
    const uint8_t patch[3] = {1, 2, 3};
    f.Write(patch);
    std::copy(patch, patch + 3, data.begin() + 150);
    EXPECT_EQ(f.Seek(-3, 1), 150u);
    ASSERT_EQ(f.Read({got, 3}), 3u);
    EXPECT_EQ(got[2], 3);
    EXPECT_EQ(f.Seek(0, 2), data.size());
    EXPECT_EQ(f.Read(got), 0u);  // at the end
    f.Close();
    EXPECT_EQ(Bytes(path), data) << window;
  }
}

TEST_F(V3HeaderTest, NumberedNamesAndOpenFallbacks) {
  // The first candidates exist: the first free name counted up from zeros.
  for (const char* taken : {"n00000.log", "n00001.log", "n00002.log"}) std::ofstream(Path(taken)) << "x";
  V3File f;
  f.Open(kV3FileWrite | kV3FileCreate, Path("n?????.log"));
  EXPECT_EQ(f.path(), Path("n00003.log"));
  f.Close();
  // A file without write permission opens read only with 0x02 | 0x20.
  std::string ro = Path("ro");
  std::ofstream(ro) << "x";
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  if (::geteuid() != 0) {
    f.Open(kV3FileWrite | kV3FileFallBackRead, ro);
    EXPECT_FALSE(f.writable());
    f.Close();
  }
  // A missing file: 4127 with its name.
  auto e = Caught([&] { f.Open(0x01, Path("missing")); });
  EXPECT_EQ(e.message_id(), 4127u);
  // Locks of a file not opened shared do nothing; the test answers 1.
  f.Open(0x01, ro);
  EXPECT_NO_THROW(f.Lock(0, 10));
  EXPECT_EQ(f.IsLocked(0, 10), 1);
  EXPECT_NO_THROW(f.Unlock(0, 10));
  f.Close();
  // Reading past the end: 4129.
  f.Open(0x01, ro);
  uint8_t buf[4];
  EXPECT_EQ(Caught([&] { f.ReadAt(0, buf); }).message_id(), 4129u);
}

}  // namespace
}  // namespace kelto::legacy

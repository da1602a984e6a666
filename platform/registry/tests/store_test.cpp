/*
 * Points KELTO_REGISTRY_DIR at folders whose store file is unusable and checks that registry calls
 * return kErrorBadDb and that LastStoreError tells why. Each test first creates a key in the
 * fixture's own folder, then prepares folders below it and switches the variable to them. The
 * tests therefore rely on a changed variable taking effect at the next registry call.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry/tests/temp_registry.h"

namespace kelto::reg {

namespace {

class StoreTest : public TempRegistry {
 protected:
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the next registry call.
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(StoreTest, DamagedStoreGivesAClearErrorAndIsLeftAsItWas) {
  // A store made by us, then damaged in its header.
  {
    Key key;
    ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Kelto", &key), 0u);
  }
  std::string user = dir_ + "/user.db";
  struct Case {
    const char* what;
    // May hold zero bytes, hence the explicit length in the second case: 15 characters, three
    // escapes and the literal's terminator make 19, well short of SQLite's 100-byte header.
    std::string bytes;
  } cases[] = {
      {"garbage", std::string(8192, '\x5A')},
      {"truncated header", std::string("SQLite format 3\0\x10\0", 19)},
  };
  for (const Case& c : cases) {
    // The label doubles as the folder name, so each case needs a different one.
    std::string file = dir_ + "/" + c.what;
    mkdir(file.c_str(), 0700);
    Write(file + "/user.db", c.bytes);
    setenv("KELTO_REGISTRY_DIR", file.c_str(), 1);
    Key key;
    EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Software", &key), kErrorBadDb) << c.what;
    EXPECT_EQ(Key::Create(HKEY_CURRENT_USER, "Software", &key), kErrorBadDb) << c.what;
    uint32_t n = 1;
    EXPECT_EQ(SetValueEx(HKEY_CURRENT_USER, "x", REG_DWORD, &n, 4), kErrorBadDb) << c.what;
    std::string text = LastStoreError();
    EXPECT_NE(text.find(file + "/user.db"), std::string::npos) << text;
    EXPECT_NE(text.find("damaged"), std::string::npos) << text;
    EXPECT_EQ(Read(file + "/user.db"), c.bytes) << c.what;
    // Opening in write-ahead mode would leave this side file even with the main file unchanged.
    EXPECT_FALSE(std::filesystem::exists(file + "/user.db-wal")) << c.what;
    // The machine's store of the same folder still works.
    EXPECT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "Software", &key), 0u) << c.what;
  }
}

TEST_F(StoreTest, ForeignDatabaseIsNotTakenOver) {
  // A sound database that carries another program's application id.
  {
    Key key;
    ASSERT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "Probe", &key), 0u);
  }
  std::string foreign = dir_ + "/foreign";
  mkdir(foreign.c_str(), 0700);
  // Copy our machine store and change its application id bytes (offset 68).
  std::string bytes = Read(dir_ + "/machine.db");
  // Must stop the test here, as the next line writes to indexes 68 to 71.
  ASSERT_GT(bytes.size(), 72u);
  // Four equal bytes give the same id in either byte order.
  bytes[68] = bytes[69] = bytes[70] = bytes[71] = 0x01;
  Write(foreign + "/machine.db", bytes);
  setenv("KELTO_REGISTRY_DIR", foreign.c_str(), 1);
  Key key;
  EXPECT_EQ(Key::Open(HKEY_LOCAL_MACHINE, "Probe", &key), kErrorBadDb);
  // The code is the same as for a damaged store, so only the text tells the two apart.
  EXPECT_NE(LastStoreError().find("another program"), std::string::npos) << LastStoreError();
  EXPECT_EQ(Read(foreign + "/machine.db"), bytes);
}

TEST_F(StoreTest, UnreadableStoreNamesTheFile) {
  {
    Key key;
    ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Probe", &key), 0u);
  }
  // A folder where the file should be, and (unless root, who reads every
  // file) a file without read permission.
  std::string folder = dir_ + "/folder";
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/user.db").c_str(), 0700);
  std::vector<std::string> dirs = {folder};
  if (geteuid() != 0) {
    std::string locked = dir_ + "/locked";
    mkdir(locked.c_str(), 0700);
    Write(locked + "/user.db", Read(dir_ + "/user.db"));
    // Comes after the write, which mode 0 would otherwise have to precede and block on reopening.
    chmod((locked + "/user.db").c_str(), 0);
    dirs.push_back(locked);
  }
  for (const std::string& d : dirs) {
    setenv("KELTO_REGISTRY_DIR", d.c_str(), 1);
    Key key;
    EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Probe", &key), kErrorBadDb) << d;
    EXPECT_NE(LastStoreError().find(d + "/user.db"), std::string::npos) << LastStoreError();
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/user.db"));
}

}  // namespace

}  // namespace kelto::reg

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/tests/temp_registry.h"

extern char** environ;

namespace kelto::reg {

namespace {

class RegistryTest : public TempRegistry {};

std::string Text(HKEY key, const char* name) {
  char buf[256];
  uint32_t size = sizeof buf;
  uint32_t type = 0;
  if (QueryValueEx(key, name, &type, buf, &size) != 0) return "<missing>";
  return std::string(buf, size ? size - 1 : 0);
}

uint32_t SetText(HKEY key, const char* name, const char* text) {
  return SetValueEx(key, name, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

std::vector<std::string> Subkeys(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  for (uint32_t i = 0;; ++i) {
    uint32_t size = sizeof name;
    uint32_t rc = EnumKey(key, i, name, &size);
    if (rc == sys::kErrorNoMoreItems) break;
    EXPECT_EQ(rc, 0u);
    names.emplace_back(name, size);
  }
  return names;
}

std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  for (uint32_t i = 0;; ++i) {
    uint32_t size = sizeof name;
    uint32_t rc = EnumValue(key, i, name, &size, nullptr, nullptr, nullptr);
    if (rc == sys::kErrorNoMoreItems) break;
    EXPECT_EQ(rc, 0u);
    names.emplace_back(name, size);
  }
  return names;
}

TEST_F(RegistryTest, KeyPathsMatchWithoutRegardToCase) {
  Key key;
  uint32_t disposition = 0;
  ASSERT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelto\\4\\Server", &key, &disposition), 0u);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetText(key.get(), "SwapPath", "/tmp"), 0u);

  struct Case {
    const char* path;
    uint32_t rc;
  } cases[] = {
      {"Software\\Kelto\\4\\Server", 0},
      {"software\\KELTO\\4\\server", 0},
      {"Software\\Kelto\\4\\Server\\", 0},     // trailing separator
      {"Software\\\\Kelto\\4\\Server", 0},     // doubled separator
      {"Software/Kelto/4/Server", 2},          // "/" is part of a name
      {"Software\\Kelto\\4\\Servers", 2},
      {"Software\\Kelto\\4\\Server\\Missing", 2},
  };
  for (const Case& c : cases) {
    Key found;
    EXPECT_EQ(Key::Open(HKEY_LOCAL_MACHINE, c.path, &found), c.rc) << c.path;
    if (c.rc == 0) {
      EXPECT_EQ(Text(found.get(), "SWAPPATH"), "/tmp") << c.path;
    }
  }
  // 1252 capitals: e-acute and E-acute, s-caron and S-caron name one key.
  Key accented;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Caf\xE9\\\x9A", &accented), 0u);
  Key again;
  EXPECT_EQ(Key::Create(HKEY_CURRENT_USER, "CAF\xC9\\\x8A", &again, &disposition), 0u);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // The machine's and the user's trees are apart.
  Key user;
  EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Software\\Kelto\\4\\Server", &user), 2u);
  // Names keep the case first written.
  Key parent;
  ASSERT_EQ(Key::Open(HKEY_LOCAL_MACHINE, "software\\kelto\\4", &parent), 0u);
  EXPECT_EQ(Subkeys(parent.get()), std::vector<std::string>{"Server"});
  ASSERT_EQ(SetText(key.get(), "swappath", "/var"), 0u);
  EXPECT_EQ(ValueNames(key.get()), std::vector<std::string>{"SwapPath"});
  EXPECT_EQ(Text(key.get(), "SwapPath"), "/var");
}

TEST_F(RegistryTest, EnumerationOrders) {
  Key key;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Order", &key), 0u);
  for (const char* name : {"beta", "Alpha", "\xC9t\xE9", "gamma", "ALPHA2", "Delta"}) {
    Key sub;
    ASSERT_EQ(Key::Create(key.get(), name, &sub), 0u);
  }
  // Sorted by capitals: "ALPHA" < "ALPHA2" < "BETA" < "DELTA" < "GAMMA" < "\xC9T\xC9".
  EXPECT_EQ(Subkeys(key.get()),
            (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "Delta", "gamma", "\xC9t\xE9"}));

  for (const char* name : {"zeta", "alpha", "Mid", ""}) ASSERT_EQ(SetText(key.get(), name, "x"), 0u);
  ASSERT_EQ(SetText(key.get(), "ZETA", "rewritten"), 0u);  // keeps its place
  EXPECT_EQ(ValueNames(key.get()), (std::vector<std::string>{"zeta", "alpha", "Mid", ""}));
  ASSERT_EQ(DeleteValue(key.get(), "Alpha"), 0u);
  ASSERT_EQ(SetText(key.get(), "alpha", "back"), 0u);       // written again: goes last
  EXPECT_EQ(ValueNames(key.get()), (std::vector<std::string>{"zeta", "Mid", "", "alpha"}));
  EXPECT_EQ(DeleteValue(key.get(), "alpha"), 0u);
  EXPECT_EQ(DeleteValue(key.get(), "alpha"), 2u);

  KeyInfo info;
  ASSERT_EQ(QueryInfoKey(key.get(), &info), 0u);
  EXPECT_EQ(info.subkeys, 6u);
  EXPECT_EQ(info.max_subkey_length, 6u);  // "ALPHA2"
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.max_value_name_length, 4u);
  EXPECT_EQ(info.max_value_size, 10u);    // "rewritten" and its NUL
}

// A listing goes from each value to the next; a change between two calls
// (a value deleted before the place reached, one written, another key's
// listing in between) gives what counting off the index gives.
TEST_F(RegistryTest, ListingByIndexAfterChanges) {
  Key key, other;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Listing", &key), 0u);
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Other", &other), 0u);
  for (const char* name : {"v0", "v1", "v2", "v3", "v4", "v5"}) ASSERT_EQ(SetText(key.get(), name, "x"), 0u);
  ASSERT_EQ(SetText(other.get(), "o0", "x"), 0u);
  auto at = [&](HKEY k, uint32_t i) {
    char name[64];
    uint32_t size = sizeof name;
    if (EnumValue(k, i, name, &size, nullptr, nullptr, nullptr) != 0) return std::string("<none>");
    return std::string(name, size);
  };
  EXPECT_EQ(at(key.get(), 0), "v0");
  EXPECT_EQ(at(key.get(), 1), "v1");
  EXPECT_EQ(at(key.get(), 2), "v2");
  ASSERT_EQ(DeleteValue(key.get(), "v0"), 0u);
  EXPECT_EQ(at(key.get(), 3), "v4");  // v1 v2 v3 v4 v5 now
  EXPECT_EQ(at(other.get(), 0), "o0");
  EXPECT_EQ(at(key.get(), 4), "v5");
  ASSERT_EQ(SetText(key.get(), "v6", "x"), 0u);
  EXPECT_EQ(at(key.get(), 5), "v6");
  EXPECT_EQ(at(key.get(), 6), "<none>");
  EXPECT_EQ(at(key.get(), 2), "v3");  // backwards: counted again
}

// A name buffer of exactly the name's length has no room for the NUL: 234,
// the length + 1 asked for, and nothing written (the buffer is a heap block of
// that size, so a write past it is caught).
TEST_F(RegistryTest, NameBufferMustHoldTheNul) {
  Key key;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Names", &key), 0u);
  Key sub;
  ASSERT_EQ(Key::Create(key.get(), "Subkey7", &sub), 0u);
  ASSERT_EQ(SetText(key.get(), "Value12", "x"), 0u);
  for (const bool values : {false, true}) {
    SCOPED_TRACE(values ? "EnumValue" : "EnumKey");
    auto Enum = [&](char* name, uint32_t* size) {
      return values ? EnumValue(key.get(), 0, name, size, nullptr, nullptr, nullptr)
                    : EnumKey(key.get(), 0, name, size);
    };
    auto exact = std::make_unique<char[]>(7);
    std::memset(exact.get(), '#', 7);
    uint32_t size = 7;
    EXPECT_EQ(Enum(exact.get(), &size), 234u);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::string(exact.get(), 7), "#######");
    auto room = std::make_unique<char[]>(8);
    size = 8;
    ASSERT_EQ(Enum(room.get(), &size), 0u);
    EXPECT_EQ(size, 7u);
    EXPECT_STREQ(room.get(), values ? "Value12" : "Subkey7");
  }
}

TEST_F(RegistryTest, DefaultValueAndOlderInterface) {
  Key key;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Kelto\\4\\Object Handlers", &key), 0u);
  // The default value has the empty name; null names it too.
  ASSERT_EQ(SetText(key.get(), nullptr, "handlers"), 0u);
  EXPECT_EQ(Text(key.get(), ""), "handlers");
  EXPECT_EQ(ValueNames(key.get()), std::vector<std::string>{""});

  // The older interface: the value of a name is its subkey's default value.
  ASSERT_EQ(SetValue(key.get(), "KtBmp4", "KtBmp4.dll,bitmaps"), 0u);
  Key sub;
  ASSERT_EQ(Key::Open(key.get(), "ktbmp4", &sub), 0u);
  EXPECT_EQ(Text(sub.get(), nullptr), "KtBmp4.dll,bitmaps");
  char text[64];
  uint32_t size = sizeof text;
  ASSERT_EQ(QueryValue(key.get(), "KTBMP4", text, &size), 0u);
  EXPECT_STREQ(text, "KtBmp4.dll,bitmaps");
  EXPECT_EQ(size, 19u);
  size = 5;
  EXPECT_EQ(QueryValue(key.get(), "KtBmp4", text, &size), sys::kErrorMoreData);
  EXPECT_EQ(size, 19u);
  // A key without a default value reads as the empty text; a missing key fails.
  Key bare;
  ASSERT_EQ(Key::Create(key.get(), "Bare", &bare), 0u);
  size = sizeof text;
  ASSERT_EQ(QueryValue(key.get(), "Bare", text, &size), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(QueryValue(key.get(), "Nowhere", text, &size), 2u);
}

TEST_F(RegistryTest, TypesSizesAndMoreData) {
  Key key;
  ASSERT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "Types", &key), 0u);
  uint32_t number = 30000;
  const char multi[] = "one\0two\0";  // the final NUL is added on writing
  const unsigned char binary[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(SetValueEx(key.get(), "Timeout", REG_DWORD, &number, 4), 0u);
  ASSERT_EQ(SetValueEx(key.get(), "Path", REG_EXPAND_SZ, "%TEMP%", 6), 0u);  // without NUL
  ASSERT_EQ(SetValueEx(key.get(), "List", REG_MULTI_SZ, multi, 8), 0u);
  ASSERT_EQ(SetValueEx(key.get(), "Blob", REG_BINARY, binary, 4), 0u);
  ASSERT_EQ(SetValueEx(key.get(), "Empty", REG_SZ, "", 0), 0u);
  EXPECT_EQ(SetValueEx(key.get(), "Bad", REG_DWORD, &number, 2), sys::kErrorInvalidParameter);

  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"Timeout", REG_DWORD, std::string("\x30\x75\0\0", 4)},
      {"Path", REG_EXPAND_SZ, std::string("%TEMP%\0", 7)},
      {"List", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"Blob", REG_BINARY, std::string("\0\1\2\xFF", 4)},
      {"Empty", REG_SZ, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    uint32_t type = 99, size = 0;
    // Type and size first ...
    ASSERT_EQ(QueryValueEx(key.get(), c.name, &type, nullptr, &size), 0u) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    ASSERT_EQ(size, c.data.size()) << c.name;
    // ... a buffer one byte short is refused with the size needed, untouched ...
    std::string buf(size + 1, '#');
    uint32_t short_size = size - 1;
    EXPECT_EQ(QueryValueEx(key.get(), c.name, nullptr, buf.data(), &short_size),
              sys::kErrorMoreData) << c.name;
    EXPECT_EQ(short_size, size) << c.name;
    EXPECT_EQ(buf, std::string(size + 1, '#')) << c.name;
    // ... then the data.
    uint32_t full = size + 1;
    ASSERT_EQ(QueryValueEx(key.get(), c.name, nullptr, buf.data(), &full), 0u) << c.name;
    EXPECT_EQ(full, size);
    EXPECT_EQ(buf.substr(0, size), c.data) << c.name;
  }
  uint32_t size = 4;
  EXPECT_EQ(QueryValueEx(key.get(), "Missing", nullptr, &number, &size), 2u);
  EXPECT_EQ(QueryValueEx(key.get(), "Timeout", nullptr, &number, nullptr),
            sys::kErrorInvalidParameter);

  // Names too long for the buffer: 234 and the room needed with the NUL.
  char small[4];
  uint32_t name_size = sizeof small;
  EXPECT_EQ(EnumValue(key.get(), 0, small, &name_size, nullptr, nullptr, nullptr),
            sys::kErrorMoreData);
  EXPECT_EQ(name_size, 8u);  // "Timeout" + NUL
  Key sub;
  ASSERT_EQ(Key::Create(key.get(), "Subkey", &sub), 0u);
  name_size = sizeof small;
  EXPECT_EQ(EnumKey(key.get(), 0, small, &name_size), sys::kErrorMoreData);
  EXPECT_EQ(name_size, 7u);
  name_size = sizeof small;
  EXPECT_EQ(EnumKey(key.get(), 1, small, &name_size), sys::kErrorNoMoreItems);
  // Data too large for the buffer in an enumeration.
  char name[16];
  name_size = sizeof name;
  uint32_t data_size = 2;
  EXPECT_EQ(EnumValue(key.get(), 0, name, &name_size, nullptr, &number, &data_size),
            sys::kErrorMoreData);
  EXPECT_EQ(data_size, 4u);
  // Key names are limited to 255 characters.
  EXPECT_EQ(Key::Create(key.get(), std::string(256, 'k').c_str(), &sub),
            sys::kErrorInvalidParameter);
  EXPECT_EQ(Key::Create(key.get(), std::string(255, 'k').c_str(), &sub), 0u);
}

TEST_F(RegistryTest, DeleteRemovesTheWholeTree) {
  Key top;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Tree\\A\\B\\C", &top), 0u);
  ASSERT_EQ(SetText(top.get(), "deep", "1"), 0u);
  Key sibling;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Tree\\A2", &sibling), 0u);
  Key a;
  ASSERT_EQ(Key::Open(HKEY_CURRENT_USER, "Tree\\A", &a), 0u);

  EXPECT_EQ(DeleteKey(HKEY_CURRENT_USER, "TREE\\a"), 0u);
  Key gone;
  EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Tree\\A\\B\\C", &gone), 2u);
  EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Tree\\A", &gone), 2u);
  EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Tree\\A2", &gone), 0u);
  EXPECT_EQ(DeleteKey(HKEY_CURRENT_USER, "Tree\\A"), 2u);
  // Handles into the deleted tree say so, and writes through them go nowhere.
  EXPECT_EQ(SetText(top.get(), "deep", "2"), kErrorKeyDeleted);
  EXPECT_EQ(Key::Create(a.get(), "B", &gone), kErrorKeyDeleted);
  // Made again, the key is a new one, empty.
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Tree\\A\\B\\C", &gone), 0u);
  EXPECT_EQ(Text(gone.get(), "deep"), "<missing>");
  EXPECT_EQ(SetText(top.get(), "deep", "3"), kErrorKeyDeleted);
  // A key deletes itself through an empty subkey; a root never.
  EXPECT_EQ(DeleteKey(sibling.get(), ""), 0u);
  EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Tree\\A2", &gone), 2u);
  EXPECT_EQ(DeleteKey(HKEY_CURRENT_USER, nullptr), sys::kErrorAccessDenied);
}

TEST_F(RegistryTest, HandlesAreChecked) {
  HKEY key = nullptr;
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, nullptr, &key), 0u);
  EXPECT_EQ(key, HKEY_CURRENT_USER);  // a root opens as itself
  EXPECT_EQ(CloseKey(HKEY_CURRENT_USER), 0u);
  ASSERT_EQ(CreateKey(HKEY_CURRENT_USER, "H", &key), 0u);
  EXPECT_EQ(CloseKey(key), 0u);
  EXPECT_EQ(CloseKey(key), sys::kErrorInvalidHandle);
  uint32_t size = 0;
  EXPECT_EQ(QueryValueEx(key, "x", nullptr, nullptr, &size), sys::kErrorInvalidHandle);
  EXPECT_EQ(QueryValueEx(nullptr, "x", nullptr, nullptr, &size), sys::kErrorInvalidHandle);
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "H", nullptr), sys::kErrorInvalidParameter);
}

TEST_F(RegistryTest, ClassesRootViewsBothTrees) {
  Key machine, user;
  ASSERT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "Software\\Classes\\.nfo", &machine), 0u);
  ASSERT_EQ(SetText(machine.get(), "", "Zezuvaze"), 0u);
  ASSERT_EQ(SetText(machine.get(), "Content", "machine"), 0u);
  ASSERT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "Software\\Classes\\B", &machine), 0u);
  ASSERT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "Software\\Classes\\C", &machine), 0u);
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Classes\\A", &user), 0u);
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Classes\\b", &user), 0u);
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Classes\\.NFO", &user), 0u);
  ASSERT_EQ(SetText(user.get(), "Content", "user"), 0u);

  // Subkeys merge sorted, the user's spelling first.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (std::vector<std::string>{".NFO", "A", "b", "C"}));
  Key nfo;
  ASSERT_EQ(Key::Open(HKEY_CLASSES_ROOT, ".nfo", &nfo), 0u);
  EXPECT_EQ(Text(nfo.get(), "Content"), "user");       // the user's first
  EXPECT_EQ(Text(nfo.get(), ""), "Zezuvaze");          // then the machine's
  EXPECT_EQ(ValueNames(nfo.get()), (std::vector<std::string>{"Content", ""}));
  // Values go to the user's key when it exists, new keys to the machine's tree.
  ASSERT_EQ(SetText(nfo.get(), "Written", "here"), 0u);
  EXPECT_EQ(Text(user.get(), "Written"), "here");
  Key created;
  ASSERT_EQ(Key::Create(HKEY_CLASSES_ROOT, "Kelto.Link\\shell", &created), 0u);
  EXPECT_EQ(Key::Open(HKEY_LOCAL_MACHINE, "Software\\Classes\\Kelto.Link\\shell", &machine), 0u);
  EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Software\\Classes\\Kelto.Link", &user), 2u);
}

TEST_F(RegistryTest, StoresFollowTheFolderSetting) {
  EXPECT_EQ(StoreDirectory(), dir_);
  Key key;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Here", &key), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/user.db"));
  setenv("KELTO_REGISTRY_DIR", (dir_ + "/./").c_str(), 1);  // the same folder
  EXPECT_EQ(StoreDirectory(), dir_);
  unsetenv("KELTO_REGISTRY_DIR");
  setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
  EXPECT_EQ(StoreDirectory(), dir_ + "/xdg/kelto");
  Key other;
  EXPECT_EQ(Key::Open(HKEY_CURRENT_USER, "Here", &other), 2u);  // another store
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/xdg/kelto/user.db"));
  unsetenv("XDG_CONFIG_HOME");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(StoreDirectory(), dir_ + "/.config/kelto");
  setenv("HOME", home.c_str(), 1);
  // A key opened earlier stays in its own store.
  EXPECT_EQ(SetText(key.get(), "still", "mine"), 0u);
  setenv("KELTO_REGISTRY_DIR", dir_.c_str(), 1);
  Key again;
  ASSERT_EQ(Key::Open(HKEY_CURRENT_USER, "Here", &again), 0u);
  EXPECT_EQ(Text(again.get(), "still"), "mine");
}

TEST_F(RegistryTest, BatchCommitsEveryWrite) {
  Key key;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Kelto\\4\\Perusa\\Frame", &key), 0u);
  {
    Batch batch(HKEY_CURRENT_USER);
    for (int i = 0; i < 50; ++i) {
      std::string name = "File" + std::to_string(i);
      ASSERT_EQ(SetText(key.get(), name.c_str(), "x"), 0u);
    }
    // A failed call inside the batch undoes only itself.
    uint32_t n = 1;
    EXPECT_EQ(SetValueEx(key.get(), "Bad", REG_DWORD, &n, 3), sys::kErrorInvalidParameter);
    Key sub;
    EXPECT_EQ(Key::Create(key.get(), std::string(300, 'x').c_str(), &sub),
              sys::kErrorInvalidParameter);
    {
      Batch inner(key.get());  // nested: the outer one commits
    }
  }  // ends without Commit: the writes stay
  KeyInfo info;
  ASSERT_EQ(QueryInfoKey(key.get(), &info), 0u);
  EXPECT_EQ(info.values, 50u);
  Batch batch(HKEY_CURRENT_USER);
  ASSERT_EQ(SetText(key.get(), "Last", "y"), 0u);
  EXPECT_EQ(batch.Commit(), 0u);
  EXPECT_EQ(batch.Commit(), 0u);
  EXPECT_EQ(Text(key.get(), "Last"), "y");
}

// Starts registry_writer (key, prefix, count[, batch size]); its process id,
// or 0.
pid_t StartWriter(std::vector<std::string> args) {
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string writer = std::string(bin ? bin : ".") + "/registry_writer";
  args.insert(args.begin(), writer);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// The writer's exit status, -1 when it did not exit normally.
int WaitWriter(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two writers call by call, two in batches of 100 values, all at once.
TEST_F(RegistryTest, FourProcessesWritingOneKeyLoseNothing) {
  std::vector<pid_t> pids;
  for (int p = 0; p < 4; ++p) {
    std::string prefix = "P" + std::to_string(p) + "_";
    std::vector<std::string> args = {"Software\\Kelto\\Shared", prefix, "1000"};
    if (p >= 2) args.push_back("100");
    const pid_t pid = StartWriter(args);
    ASSERT_NE(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitWriter(pid), 0);
  Key key;
  ASSERT_EQ(Key::Open(HKEY_CURRENT_USER, "software\\kelto\\shared", &key), 0u);
  KeyInfo info;
  ASSERT_EQ(QueryInfoKey(key.get(), &info), 0u);
  EXPECT_EQ(info.values, 4000u);
  for (int p = 0; p < 4; ++p) {
    for (uint32_t n = 0; n < 1000; n += 111) {
      std::string name = "P" + std::to_string(p) + "_" + std::to_string(n);
      uint32_t value = 0, size = 4;
      ASSERT_EQ(QueryValueEx(key.get(), name.c_str(), nullptr, &value, &size), 0u) << name;
      EXPECT_EQ(value, n);
    }
  }
}

// A write refused through a deleted key leaves no transaction open behind
// it: another process's write goes through (one left open would hold the
// store until the other's busy time-out, and that write would fail).
TEST_F(RegistryTest, RefusedWriteHoldsNothingAgainstOtherProcesses) {
  Key key;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Kelto\\Gone", &key), 0u);
  ASSERT_EQ(DeleteKey(HKEY_CURRENT_USER, "Software\\Kelto\\Gone"), 0u);
  ASSERT_EQ(SetText(key.get(), "Value", "refused"), kErrorKeyDeleted);
  const pid_t pid = StartWriter({"Software\\Kelto\\After", "V", "1"});
  ASSERT_NE(pid, 0);
  EXPECT_EQ(WaitWriter(pid), 0);
  Key after;
  ASSERT_EQ(Key::Open(HKEY_CURRENT_USER, "Software\\Kelto\\After", &after), 0u);
  uint32_t value = 7, size = 4;
  EXPECT_EQ(QueryValueEx(after.get(), "V0", nullptr, &value, &size), 0u);
  EXPECT_EQ(value, 0u);
}

// The listings that continue from the entry given last (subkeys of one
// tree, and the merged lists of a class key in both trees) give what
// counting off the index gives when something changed between two calls:
// in this process, in either tree, or in another process.
TEST_F(RegistryTest, ListingsFollowChangesBetweenCalls) {
  auto key_at = [](HKEY k, uint32_t i) {
    char name[64];
    uint32_t size = sizeof name;
    if (EnumKey(k, i, name, &size) != 0) return std::string("<none>");
    return std::string(name, size);
  };
  auto value_at = [](HKEY k, uint32_t i) {
    char name[64];
    uint32_t size = sizeof name;
    if (EnumValue(k, i, name, &size, nullptr, nullptr, nullptr) != 0) return std::string("<none>");
    return std::string(name, size);
  };
  auto make = [](HKEY parent, const char* path) {
    Key sub;
    EXPECT_EQ(Key::Create(parent, path, &sub), 0u) << path;
  };

  // One tree: subkeys sorted by capitals.
  Key plain;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Plain", &plain), 0u);
  for (const char* n : {"k1", "k3", "k5", "k7"}) make(plain.get(), n);
  EXPECT_EQ(key_at(plain.get(), 0), "k1");
  EXPECT_EQ(key_at(plain.get(), 1), "k3");
  make(plain.get(), "K2");                   // before the place reached
  EXPECT_EQ(key_at(plain.get(), 2), "k3");
  ASSERT_EQ(DeleteKey(plain.get(), "k5"), 0u);
  EXPECT_EQ(key_at(plain.get(), 3), "k7");   // k1 K2 k3 k7
  EXPECT_EQ(key_at(plain.get(), 4), "<none>");
  EXPECT_EQ(key_at(plain.get(), 1), "K2");   // backwards: counted again
  EXPECT_EQ(key_at(plain.get(), 2), "k3");
  // Another process adds a subkey before the place reached: K0 k1 K2 k3 k7.
  const pid_t adder = StartWriter({"Plain\\K0", "V", "1"});
  ASSERT_NE(adder, 0);
  ASSERT_EQ(WaitWriter(adder), 0);
  EXPECT_EQ(key_at(plain.get(), 3), "k3");
  // One subkey less and one more, the count unchanged: K0 K2 k3 k6 k7.
  ASSERT_EQ(DeleteKey(plain.get(), "k1"), 0u);
  make(plain.get(), "k6");
  EXPECT_EQ(key_at(plain.get(), 4), "k7");
  EXPECT_EQ(key_at(plain.get(), 5), "<none>");

  // Both trees, through the classes root: user's b d, machine's a c e.
  Key user, machine, merged;
  ASSERT_EQ(Key::Create(HKEY_CURRENT_USER, "Software\\Classes\\Both", &user), 0u);
  ASSERT_EQ(Key::Create(HKEY_LOCAL_MACHINE, "Software\\Classes\\Both", &machine), 0u);
  for (const char* n : {"b", "d"}) make(user.get(), n);
  for (const char* n : {"a", "c", "e"}) make(machine.get(), n);
  ASSERT_EQ(Key::Open(HKEY_CLASSES_ROOT, "Both", &merged), 0u);
  EXPECT_EQ(key_at(merged.get(), 0), "a");
  EXPECT_EQ(key_at(merged.get(), 1), "b");
  make(machine.get(), "bb");                 // a b bb c d e
  EXPECT_EQ(key_at(merged.get(), 2), "bb");
  ASSERT_EQ(DeleteKey(user.get(), "d"), 0u); // a b bb c e
  EXPECT_EQ(key_at(merged.get(), 3), "c");
  EXPECT_EQ(key_at(merged.get(), 4), "e");
  EXPECT_EQ(key_at(merged.get(), 5), "<none>");

  // Merged values: the user's first, then the machine's it does not shadow.
  for (const char* n : {"u0", "shared"}) ASSERT_EQ(SetText(user.get(), n, "x"), 0u);
  for (const char* n : {"m0", "SHARED", "m1", "m2"}) ASSERT_EQ(SetText(machine.get(), n, "x"), 0u);
  EXPECT_EQ(value_at(merged.get(), 0), "u0");
  EXPECT_EQ(value_at(merged.get(), 1), "shared");
  EXPECT_EQ(value_at(merged.get(), 2), "m0");
  // Another process adds a value to the user's key: u0 shared W0 m0 m1 m2.
  const pid_t pid = StartWriter({"Software\\Classes\\Both", "W", "1"});
  ASSERT_NE(pid, 0);
  ASSERT_EQ(WaitWriter(pid), 0);
  EXPECT_EQ(value_at(merged.get(), 3), "m0");
  ASSERT_EQ(DeleteValue(user.get(), "shared"), 0u);  // u0 W0 m0 SHARED m1 m2
  EXPECT_EQ(value_at(merged.get(), 4), "m1");
  EXPECT_EQ(value_at(merged.get(), 3), "SHARED");
  EXPECT_EQ(value_at(merged.get(), 6), "<none>");
}

}  // namespace

}  // namespace kelto::reg

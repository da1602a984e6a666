/*
 * Checks the registry helpers: how names are escaped, how values are looked up and stored under
 * the user and machine roots, how listing merges both roots, and how keys are deleted. The name
 * tests work on strings alone. The others share a fixture that points KELTO_REGISTRY_DIR at an
 * empty temporary folder first, so each sees just the entries it wrote. They mostly go through the
 * ServerReg and RegEnum calls, and drop to the lower reg:: calls where the root or the stored
 * spelling matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"

namespace kelto::srv {

namespace {

// `room` is the whole output size, terminator included. The result is read up to its first zero
// byte, so the output must be terminated even when the text was cut.
std::string Escape(std::string_view text, size_t room = kRegNameBytes) {
  std::vector<char> buffer(room);
  ServerReg_EscapeName(text, buffer);
  return buffer.data();
}

std::string Unescape(std::string_view text) {
  char buffer[kRegNameBytes];
  RegKey_Unescape(text, buffer);
  return buffer;
}

// Rows are checked in both directions. A tab, byte 9, becomes #2 and 0x20 + 9 = 0x29, which is
// ')'. 0xA0 becomes #3 and 0xA0 - 0x7F = 0x21, '!'; 0x80 becomes #4 and 0x80 - 0x5E = 0x22, the
// double quote. Backslashes pass unchanged, so a path keeps its separators.
TEST(RegistryNames, EscapeTable) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"a b#c", "a_b##c"},
      {"x_y*?", "x#_y#0#1"},
      {"\t", "#2)"},
      {"\xA0\xFF", "#3!#3\x80"},
      {"\x80\x9F", "#4\"#4A"},
      {"Software\\Kelto", "Software\\Kelto"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(c.text), c.escaped) << c.text;
    EXPECT_EQ(Unescape(c.escaped), c.text) << c.escaped;
  }
  // The 9 forms no escape and is dropped, while the mark stays.
  EXPECT_EQ(Unescape("a#9b"), "a#b");  // the mark before another character stands alone
  EXPECT_EQ(Unescape("end#"), "end#");
  // Cut before an escape that would not fit: 3 bytes must stay free.
  EXPECT_EQ(Escape("abcd", 6), "abc");
  // After "ab" four of the six bytes are free, so the two-byte escape goes in; the 'd' above found
  // only three free.
  EXPECT_EQ(Escape("ab#", 6), "ab##");
  EXPECT_EQ(Escape(std::string(300, 'z')).size(), 253u);
}

// Each test gets its own registry folder.
class ServerRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("srvutil-reg-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    setenv("KELTO_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::vector<std::string> Enumerate(uint32_t flags, const char* path, bool values = false) {
    std::vector<std::string> seen;
    RegEnum e;
    RegEnum_Init(&e);
    RegEnum_Open(&e, flags, path);
    char name[kRegNameBytes], value[64];
    // An empty span asks for names only; `value` is then never read.
    while (RegEnum_Current(&e, name, values ? std::span<char>(value) : std::span<char>())) {
      seen.push_back(values ? std::string(name) + "=" + value : std::string(name));
      RegEnum_Next(&e);
    }
    RegEnum_Close(&e);
    return seen;
  }

  std::filesystem::path dir_;
};

TEST_F(ServerRegTest, UserBeforeMachine) {
  EXPECT_EQ(ServerReg_SetValue(kRegMachine, "Software\\T", "Temp Path", "machine"), 1);
  char buffer[64];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(ServerReg_QueryValue(kRegBoth, "Software\\T", "Temp Path", buffer, &size), 1);
  EXPECT_STREQ(buffer, "machine");
  // Seven characters and the terminator. The call overwrites `size`, so it is set back to the
  // buffer's size before the next query.
  EXPECT_EQ(size, 8u);
  // Stored under the escaped name.
  size = sizeof buffer;
  // Each name is a subkey holding its value. The reg:: calls return 0 on success, where ServerReg
  // calls return 1.
  EXPECT_EQ(reg::QueryValue(reg::HKEY_LOCAL_MACHINE, "Software\\T\\Temp_Path", buffer, &size), 0u);

  EXPECT_EQ(ServerReg_SetValue(kRegUser, "Software\\T", "Temp Path", "user"), 1);
  size = sizeof buffer;
  ASSERT_EQ(ServerReg_QueryValue(kRegBoth, "Software\\T", "Temp Path", buffer, &size), 1);
  EXPECT_STREQ(buffer, "user");
  size = sizeof buffer;
  ASSERT_EQ(ServerReg_QueryValue(kRegMachine, "Software\\T", "Temp Path", buffer, &size), 1);
  EXPECT_STREQ(buffer, "machine");
  size = sizeof buffer;
  EXPECT_EQ(ServerReg_QueryValue(kRegBoth, "Software\\T", "Missing", buffer, &size), 0);

  // Both roots: an existing machine path takes the value when the user has none.
  EXPECT_EQ(ServerReg_SetValue(kRegBoth, "Software\\M", "a", "1"), 1);  // neither: made under the machine's
  EXPECT_EQ(ServerReg_SetValue(kRegMachine, "Software\\N", "a", "1"), 1);
  EXPECT_EQ(ServerReg_SetValue(kRegBoth, "Software\\N", "b", "2"), 1);
  size = sizeof buffer;
  // Read from the machine root directly, as a query of both roots would not tell where the value
  // went.
  EXPECT_EQ(reg::QueryValue(reg::HKEY_LOCAL_MACHINE, "Software\\N\\b", buffer, &size), 0u);
  size = sizeof buffer;
  EXPECT_EQ(reg::QueryValue(reg::HKEY_LOCAL_MACHINE, "Software\\M\\a", buffer, &size), 0u);
}

TEST_F(ServerRegTest, EnumerationMergesUserAndMachine) {
  ServerReg_SetValue(kRegUser, "Software\\Mods", "A", "ua");
  ServerReg_SetValue(kRegUser, "Software\\Mods", "b", "ub");
  ServerReg_SetValue(kRegMachine, "Software\\Mods", "B", "mb");
  ServerReg_SetValue(kRegMachine, "Software\\Mods", "C one", "mc");
  // User entries come first, and names match regardless of case: the user's "b" hides the
  // machine's "B".
  EXPECT_EQ(Enumerate(kRegBoth, "Software\\Mods", true),
            (std::vector<std::string>{"A=ua", "b=ub", "C one=mc"}));
  EXPECT_EQ(Enumerate(kRegMachine, "Software\\Mods"), (std::vector<std::string>{"B", "C one"}));
  EXPECT_EQ(Enumerate(kRegUser, "Software\\Mods"), (std::vector<std::string>{"A", "b"}));
  EXPECT_TRUE(Enumerate(kRegBoth, "Software\\Nothing").empty());

  // A subkey without a value ends a loop that asks for values.
  reg::Key key;
  // Creating `sub` also creates its parent D, which has no value of its own.
  ASSERT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, "Software\\Mods\\D\\sub", &key), 0u);
  key.reset();
  EXPECT_EQ(Enumerate(kRegMachine, "Software\\Mods", true).size(), 3u);  // B, C one, D (empty)

  // An emptied user key does not hide the machine's subkeys.
  EXPECT_EQ(ServerReg_DeleteKey(kRegUser, "Software\\Mods", "A"), 1);
  EXPECT_EQ(ServerReg_DeleteKey(kRegUser, "Software\\Mods", "b"), 1);
  EXPECT_EQ(Enumerate(kRegBoth, "Software\\Mods"), (std::vector<std::string>{"B", "C one", "D"}));
}

TEST_F(ServerRegTest, DeleteKeyTakesTheTreeUnderEachRoot) {
  ServerReg_SetValue(kRegUser, "Software\\Del\\X", "deep", "1");
  ServerReg_SetValue(kRegMachine, "Software\\Del\\X", "deep", "2");
  ServerReg_SetValue(kRegMachine, "Software\\Del", "Y", "3");
  EXPECT_EQ(ServerReg_DeleteKey(kRegBoth, "Software\\Del", "X"), 1);
  // An X left under either root would still be listed here.
  EXPECT_EQ(Enumerate(kRegBoth, "Software\\Del"), (std::vector<std::string>{"Y"}));
  EXPECT_EQ(ServerReg_DeleteKey(kRegBoth, "Software\\Del", "X"), 0);

  reg::Key key;
  ASSERT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, "Software\\Del", &key), 0u);
  ServerReg_DeleteTree(key.get());
  // Holds whether or not the key itself remains, since an absent path also lists as empty.
  EXPECT_TRUE(Enumerate(kRegMachine, "Software\\Del").empty());
}

}  // namespace

}  // namespace kelto::srv

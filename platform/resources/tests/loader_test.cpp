/*
 * Checks the resource functions against a real module, ResTest, whose resources were compiled at
 * build time, so the stored forms are tested together with the lookup. The fixture loads the
 * module and takes its table for each test, and the tests compare stored bytes with literal
 * values. Small readers for 16-bit and 32-bit words and texts walk the menu and dialog templates.
 * The version tests use no fixture, because they read the module as a file, and they also parse
 * bytes built in memory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"

namespace kelto::res {

namespace {

// Without KELTO_BIN_DIR the module is looked for in the current directory.
std::string ModulePath() {
  const char* bin = std::getenv("KELTO_BIN_DIR");
  return std::string(bin ? bin : ".") + "/ResTest.so";
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = sys::LoadModule("RESTEST.DLL");  // found beside the program
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // the handle.
    ASSERT_NE(handle_, nullptr) << sys::GetLastError();
    module_ = ModuleResources(handle_);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    if (handle_) sys::FreeModule(handle_);
  }

  std::string Bytes(ResName name, ResName type) {
    HRSRC r = FindResource(module_, name, type);
    // A marker text rather than an empty one, so that a missing resource cannot pass for a
    // resource without bytes.
    if (!r) return "<missing>";
    return std::string(static_cast<const char*>(LockResource(LoadResource(module_, r))),
                       SizeofResource(module_, r));
  }

  sys::ModuleHandle handle_ = nullptr;
  HMODULE module_ = nullptr;  // its table
};

uint32_t U16(const std::string& b, size_t at) {
  // The casts to unsigned char stop a byte such as 0xFF from being sign-extended into the upper
  // bits. The low byte comes first.
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }
// A 16-bit string at *at; moves past its 0.
std::string Text16(const std::string& b, size_t* at) {
  std::string s;
  // Narrowing to char loses nothing, because the stored characters are 1252 bytes extended with
  // zeros.
  for (; U16(b, *at) != 0; *at += 2) s.push_back(static_cast<char>(U16(b, *at)));
  *at += 2;
  return s;
}

TEST_F(LoaderTest, StringsKeepEmptyApartFromMissing) {
  char buf[64];
  struct Case {
    uint32_t id;
    int size;
    int length;
    const char* text;
    uint32_t error;
  } cases[] = {
      {101, 64, 30, "Memory could not be allocated.", 0},
      {102, 64, 37, "Unable to load string resource %1!u!.", 0},
      {101, 7, 6, "Memory", 0},  // cut to the buffer, terminated
      {103, 64, 0, "", 0},       // empty: found, last error 0
      {104, 64, 18, "Caf\xE9 \xE9t\xE9\t\"quoted\"\\", 0},  // UTF-8 and escapes as 1252
      {105, 64, 0, "", kErrorResourceNameNotFound},        // missing
  };
  for (const Case& c : cases) {
    // The fill and the odd error value make leftovers visible: the call itself has to write the
    // NUL, and has to set the last error to 0 on success, for the checks to hold.
    std::memset(buf, '#', sizeof buf);
    sys::SetLastError(12345);
    EXPECT_EQ(LoadString(module_, c.id, buf, c.size), c.length) << c.id;
    EXPECT_STREQ(buf, c.text) << c.id;
    EXPECT_EQ(sys::GetLastError(), c.error) << c.id;
  }
  // Starts at 99 to show that the length 0 is really written. An empty string gives a pointer that
  // is not null, and a missing one gives null.
  size_t length = 99;
  ASSERT_NE(FindString(module_, 103, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(FindString(module_, 105), nullptr);
}

TEST_F(LoaderTest, RawDataByNumberAndName) {
  // The explicit length 4 keeps the zero bytes, since a string built from the bare literal would
  // end at the first of them.
  EXPECT_EQ(Bytes(600, RT_RCDATA), std::string("\x09\0\x01\0", 4));
  // "#600" is turned into the number 600, so it must reach the same entry.
  EXPECT_EQ(Bytes("#600", RT_RCDATA), std::string("\x09\0\x01\0", 4));
  // Numbers carried in name pointers, as the system passes them.
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(600), reinterpret_cast<const char*>(10)),
            std::string("\x09\0\x01\0", 4));
  // The pieces are 18, 8, 3 and 4 bytes, 33 together, and the zero bytes inside them must survive.
  std::string info = std::string("Kelto Test Module\0", 18) + std::string("\x09\x04\0\0\xE4\x04\0\0", 8) +
                     std::string("\0\x0A\xFF", 3) + std::string("\x01\x02\x03\xFE", 4);
  for (const char* name : {"INFO_TABLE", "Info_Table", "info_table"})
    EXPECT_EQ(Bytes(name, RT_RCDATA), info) << name;
  // The type is itself a name here, and it is folded to capitals like a resource name.
  EXPECT_EQ(Bytes(7, "rt_link"), std::string("\xFE\xFF", 2));
  // The resource 600 of a message module declares English, US.
  HRSRC r = FindResource(module_, 600, RT_RCDATA);
  EXPECT_EQ(ResourceLanguage(r), 1033);
  // A resource in two languages: either one on request, a listed one without.
  EXPECT_EQ(Bytes(601, RT_RCDATA), "en");
  // The shift binds first: 1 << 10 is 1024, and with 7 that makes language 1031.
  HRSRC de = FindResourceEx(module_, RT_RCDATA, 601, 7 | 1 << 10);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(LoadResource(module_, de)), 2), "de");
  // Type and name exist but 1036 is not among the languages, so the error is 1815 and not 1814.
  EXPECT_EQ(FindResourceEx(module_, RT_RCDATA, 601, 1036), nullptr);
  EXPECT_EQ(sys::GetLastError(), kErrorResourceLangNotFound);

  // ResName members let one table mix numbers and names. The first two rows use a type that exists
  // and expect 1814; the last two use an unknown type and expect 1813.
  struct Missing {
    ResName name;
    ResName type;
    uint32_t error;
  } missing[] = {
      {602, RT_RCDATA, kErrorResourceNameNotFound},
      {"NO_SUCH_TABLE", RT_RCDATA, kErrorResourceNameNotFound},
      {1, 77, kErrorResourceTypeNotFound},
      {1, "NO_TYPE", kErrorResourceTypeNotFound},
  };
  for (const Missing& m : missing) {
    // Cleared each time, so that an error left by the row before cannot satisfy the check.
    sys::SetLastError(0);
    EXPECT_EQ(FindResource(module_, m.name, m.type), nullptr);
    EXPECT_EQ(sys::GetLastError(), m.error);
  }
  EXPECT_EQ(SizeofResource(module_, nullptr), 0u);
  EXPECT_EQ(LoadResource(module_, nullptr), nullptr);
  // HMODULE{} is a null table and selects the overload that takes a table rather than a module
  // handle.
  EXPECT_EQ(FindResource(HMODULE{}, 600, RT_RCDATA), nullptr);
  EXPECT_EQ(sys::GetLastError(), kErrorResourceDataNotFound);
}

TEST_F(LoaderTest, BitmapsFromPng) {
  std::string opaque = Bytes(1, RT_BITMAP);
  // Three pixels of 3 bytes make 9, padded to 12 for each of the two rows, after the 40-byte
  // header.
  ASSERT_EQ(opaque.size(), 40u + 2 * 12);
  EXPECT_EQ(U32(opaque, 0), 40u);
  EXPECT_EQ(U32(opaque, 4), 3u);   // width
  EXPECT_EQ(U32(opaque, 8), 2u);   // height, bottom-up
  EXPECT_EQ(U16(opaque, 14), 24u);
  EXPECT_EQ(U32(opaque, 16), 0u);  // uncompressed
  // Bottom row first (white, black, grey), BGR, rows padded to 4 bytes.
  EXPECT_EQ(opaque.substr(40), std::string("\xFF\xFF\xFF\0\0\0\x80\x80\x80\0\0\0"
                                           "\0\0\xFF\0\xFF\0\xFF\0\0\0\0\0", 24));
  std::string alpha = Bytes("transparent", RT_BITMAP);
  // One 32-bit pixel after the header: 40 + 4.
  ASSERT_EQ(alpha.size(), 44u);
  EXPECT_EQ(U16(alpha, 14), 32u);
  // The order is blue, green, red, alpha, so this is red 10, green 20, blue 30 with alpha 128.
  EXPECT_EQ(alpha.substr(40), std::string("\x1E\x14\x0A\x80", 4));
}

TEST_F(LoaderTest, MenusAcceleratorsAndDialogs) {
  std::string menu = Bytes(100, RT_MENU);
  // Skips the two zero words that open the template.
  size_t at = 4;
  ASSERT_EQ(U32(menu, 0), 0u);
  struct Item {
    uint32_t flags;
    uint32_t id;  // none for a popup
    const char* text;
  } items[] = {{0x10, 0, "&File"},  {0, 101, "&Open"},        {0, 0, ""},
               {0x81, 102, "E&xit"}, {0x4080, 200, "&Help"}};
  for (const Item& item : items) {
    EXPECT_EQ(U16(menu, at), item.flags) << item.text;
    at += 2;
    // A popup stores no id, so its text follows the flags directly.
    if (!(item.flags & 0x10)) {
      EXPECT_EQ(U16(menu, at), item.id) << item.text;
      at += 2;
    }
    EXPECT_EQ(Text16(menu, &at), item.text);
  }
  // Ending exactly at the size shows that nothing follows the last item.
  EXPECT_EQ(at, menu.size());

  std::string accel = Bytes(101, RT_ACCELERATOR);
  // Three entries of 8 bytes: control and virtual key (8 + 1) with "O" for command 101, virtual
  // key 0x70 for command 200, and character 3 for command 103, whose 0x80 marks the end of the
  // table.
  EXPECT_EQ(accel, std::string("\x09\0O\0\x65\0\0\0"
                               "\x01\0\x70\0\xC8\0\0\0"
                               "\x80\0\x03\0\x67\0\0\0", 24));

  std::string dialog = Bytes(102, RT_DIALOG);
  // The sum is 0x80000000 popup, 0x00C00000 caption, 0x80 modal frame and 0x40 font.
  EXPECT_EQ(U32(dialog, 0), 0x80C000C0u);  // popup, caption, modal frame, font
  EXPECT_EQ(U16(dialog, 8), 4u);
  EXPECT_EQ(U16(dialog, 10), 10u);
  EXPECT_EQ(U16(dialog, 16), 100u);
  // The fixed part is 18 bytes: two 4-byte words, the item count and four 16-bit coordinates.
  at = 18;
  EXPECT_EQ(U16(dialog, at), 0u);  // no menu
  at += 2;
  EXPECT_EQ(Text16(dialog, &at), "");
  EXPECT_EQ(Text16(dialog, &at), "Query");
  // The point size and face are present because the style has the font flag; without it the items
  // would follow the title.
  EXPECT_EQ(U16(dialog, at), 8u);
  at += 2;
  EXPECT_EQ(Text16(dialog, &at), "Helv");
  struct Control {
    uint32_t style;
    uint32_t id;
    const char* cls;
    const char* text;
  } controls[] = {{0x50020000, 100, "STATIC", "&Name:"},
                  {0x50810080, 101, "EDIT", ""},
                  {0x50010001, 1, "BUTTON", "OK"},
                  {0x50000005, 240, "SysAnimate32", ""}};
  for (const Control& c : controls) {
    // Items start on a 4-byte boundary. The header here ends at 18 + 2 + 2 + 12 + 2 + 10 = 46, so
    // the first item is at 48.
    at = (at + 3) & ~size_t{3};
    EXPECT_EQ(U32(dialog, at), c.style) << c.cls;
    // The id follows the style, a zero word and four coordinates: 4 + 4 + 8 = 16.
    EXPECT_EQ(U16(dialog, at + 16), c.id) << c.cls;
    at += 18;
    EXPECT_EQ(Text16(dialog, &at), c.cls);
    EXPECT_EQ(Text16(dialog, &at), c.text);
    EXPECT_EQ(U16(dialog, at), 0u);
    at += 2;
  }
  EXPECT_EQ(at, dialog.size());
}

TEST_F(LoaderTest, ModulesReachTheirOwnTables) {
  using OwnTable = const ResourceTable* (*)();
  auto own = sys::BindExport<OwnTable>(handle_, "ResTest_OwnTable");
  ASSERT_NE(own, nullptr);
  // Equal addresses show that the symbol the module's own code uses and the one found through its
  // exports are the same table.
  EXPECT_EQ(own(), module_);
  // The test program's own table is another one.
  char buf[64];
  EXPECT_GT(LoadString(ThisModuleResources(), 1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "the test program's own");
  // String 1 exists in the test program's table but not in the module's, so a search that reached
  // the wrong table would answer more than 0.
  EXPECT_EQ(LoadString(module_, 1, buf, sizeof buf), 0);
  // The calls also take the module handle itself, as the system passes it.
  EXPECT_EQ(LoadString(handle_, 101, buf, sizeof buf), 30);
  HRSRC r = FindResource(handle_, "info_table", RT_RCDATA);
  ASSERT_NE(r, nullptr);
  // 33 is the sum of the pieces compared in RawDataByNumberAndName.
  EXPECT_EQ(SizeofResource(handle_, r), 33u);
  EXPECT_EQ(std::memcmp(LoadResource(handle_, r), "Kelto", 5), 0);
  // A module without resources of its own (the platform library; the module
  // loader's lookup never reaches a dependency's table).
  sys::ModuleHandle platform = sys::ModuleOfAddress(reinterpret_cast<const void*>(&sys::GetLastError));
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(ModuleResources(platform), nullptr);
  EXPECT_EQ(sys::GetLastError(), kErrorResourceDataNotFound);
  // buf still holds text from an earlier call, so the empty result below shows that the overload
  // taking a handle clears it even without a table.
  EXPECT_EQ(LoadString(platform, 101, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST(VersionInfoTest, ReadFromTheFileWithoutLoadingIt) {
  VersionInfo info;
  ASSERT_EQ(GetFileVersionInfo(ModulePath().c_str(), &info), 0u);
  EXPECT_EQ(info.file_version[0], 4);
  EXPECT_EQ(info.file_version[2], 12);
  EXPECT_EQ(info.file_version[3], 1);
  EXPECT_EQ(info.product_version[0], 4);
  std::string value;
  ASSERT_TRUE(VerQueryValue(info, "\\StringFileInfo\\040904E4\\FileDescription", &value));
  EXPECT_EQ(value, "Kelto resource test module");
  // The same block in small letters, which checks that both the block and the name are compared
  // without regard to case.
  ASSERT_TRUE(VerQueryValue(info, "\\stringfileinfo\\040904e4\\fileversion", &value));
  EXPECT_EQ(value, "4.0.12.1");
  // The first query names a block that is not there, the second a name missing from a block that
  // is.
  EXPECT_FALSE(VerQueryValue(info, "\\StringFileInfo\\040904B0\\FileVersion", &value));
  EXPECT_FALSE(VerQueryValue(info, "\\StringFileInfo\\040904E4\\ProductName", &value));

  const char* bin = std::getenv("KELTO_BIN_DIR");
  std::string dir = bin ? bin : ".";
  // An ELF file without the version section gives 1813, a path that cannot be opened gives 2, and
  // a readable text file without the ELF magic gives 11.
  EXPECT_EQ(GetFileVersionInfo((dir + "/libkelto_sys.so").c_str(), &info), kErrorResourceTypeNotFound);
  EXPECT_EQ(GetFileVersionInfo((dir + "/no-such-module.so").c_str(), &info), sys::kErrorFileNotFound);
  EXPECT_EQ(GetFileVersionInfo("/proc/self/status", &info), sys::kErrorBadFormat);

  // Damaged version data is refused, never read past its end.
  const unsigned char good[] = {'K', 'V', 'R', '1', 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                1, 0, 'a', 0, 'b', 0, 'c', 0};
  // The 28 bytes are 22 up to and including the count, then three texts of one letter and a NUL.
  // One text in the result also shows that the module's texts read earlier were replaced, not
  // added to.
  ASSERT_TRUE(ParseVersionInfo(good, &info));
  EXPECT_EQ(info.texts.size(), 1u);
  // Tries every shorter length from 0 to 27, so the cuts fall inside the magic, the version
  // numbers, the count and the texts.
  for (size_t cut = 0; cut < sizeof good; ++cut)
    EXPECT_FALSE(ParseVersionInfo(std::span(good, cut), &info)) << cut;
}

}  // namespace

}  // namespace kelto::res

/*
 * Checks how a message module is chosen for a language, how its texts become error messages, and
 * how loading a module or finding a function in it fails. The fixture sets up the global and
 * thread state, and Open makes a module the current one of the thread. The message calls take no
 * module argument, so a test that reads texts must call Open first. Calls expected to fail run
 * inside testing::Caught, which hands back the ServerError whose id, class and text are then
 * compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/last_error.h"
#include "testing/caught.h"

namespace kelto::nl {

namespace {

// A thread with a block (where the message module record lives) and the
// directory modules the tests open message modules from: this program's own
// folder, which holds IbxEnu4 and IbxEng4, and the folder of test modules.
class MessageModuleTest : public ::testing::Test {
 protected:
  // The global state comes first, then the thread's, then the paths. Taking the path from an
  // address inside this program makes the lookups independent of the current folder.
  void SetUp() override {
    srv::ServerState_InitGlobal();
    srv::ServerState_AttachThread();
    srv::ServerModule_SetPath(&self_, sys::ModuleOfAddress(sys::ThisModuleAddress()));
    // Gives the second directory module a path of the same shape as the first, a folder followed
    // by a last name, here "any".
    std::string test_dir = srv::ServerModule_SiblingPath(&self_, "msgtest/any");
    std::strncpy(test_modules_.path, test_dir.c_str(), sizeof test_modules_.path - 1);
  }
  // Undoes SetUp in reverse. The thread lets go of the module before it is freed, so it is not
  // left pointing at a freed record. `module_` is still null in a test that never called Open.
  void TearDown() override {
    srv::ServerMsg_SetThreadModule(nullptr);
    srv::ServerMsg_FreeModule(module_);
    srv::ServerModule_Free(&self_);
    srv::ServerState_DetachThread(0);
    srv::ServerState_TermGlobal();
  }

  // Replaces the current module and returns the language the open call reports. That starts as
  // 0xFFFF, which no case expects, so an unwritten result shows up.
  uint16_t Open(uint16_t language, const srv::ServerModule* dir) {
    srv::ServerMsg_FreeModule(module_);
    // Cleared before the open call, so that if it throws, TearDown does not free the old module a
    // second time.
    module_ = nullptr;
    uint16_t used = 0xFFFF;
    srv::ServerMsg_OpenModule(language, &used, &module_, dir);
    srv::ServerMsg_SetThreadModule(module_);
    return used;
  }

  srv::ServerModule self_;
  srv::ServerModule test_modules_;
  srv::ServerMsgModule* module_ = nullptr;
};

TEST_F(MessageModuleTest, LanguageFallback) {
  // `used` is what the open call reports and `module_language` what the module itself declares.
  // They differ for neutral: asking for 0 reports 0, yet the module declares 1033. 0x0807 and 1031
  // (0x0407) share the primary language 7, which is why a German module can serve Swiss German.
  struct Case {
    uint16_t asked;
    bool test_modules;
    uint16_t used;
    uint16_t module_language;
  } cases[] = {
      {1033, false, 1033, 1033},
      {2057, false, 1033, 1033},  // IbxEng4 has no language resource
      {0, false, 0, 1033},        // neutral: the "ENU" module
      {0x0807, false, 1033, 1033},  // Swiss German: no DES, no DEU, then US English
      {0x0807, true, 1031, 1031},   // ... unless a German module is there
      {1036, true, 1033, 1033},     // a module that declares language 0 is passed over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(c.asked, c.test_modules ? &test_modules_ : &self_), c.used) << c.asked;
    EXPECT_EQ(srv::ServerMsg_ModuleLanguage(module_), c.module_language) << c.asked;
    // Read without a module argument, so this also proves that Open made the module the thread's
    // current one.
    EXPECT_EQ(srv::ServerMsg_LanguageId(), c.module_language) << c.asked;
  }
  char word[16];
  EXPECT_EQ(srv::ServerLang_FileWord("IBX%s4.DLL", 0, word), 1);
  EXPECT_STREQ(word, "IBXENU4.DLL");
  uint16_t next = 0;
  // Both calls answer 0, and the second leaves in `next` the very language it was asked about.
  EXPECT_EQ(srv::ServerLang_Fallback(1033, &next, true), 0);
  EXPECT_EQ(srv::ServerLang_Fallback(1031, &next, false), 0);
  EXPECT_EQ(next, 1031);
}

TEST_F(MessageModuleTest, CheckModuleFailures) {
  srv::ServerMsgModule* m = nullptr;
  srv::ServerError missing = testing::Caught([&] { srv::ServerMsg_CheckModule("IBXXYZ4.DLL", &m, &self_); });
  EXPECT_EQ(missing.error_class(), 1);
  // Only the start and the system error number are compared. 126 is the system's code for a module
  // that was not found.
  EXPECT_EQ(missing.view().substr(0, 23), "Can't open IBXXYZ4.DLL\n");
  EXPECT_NE(missing.view().find("/126)"), std::string_view::npos);
  srv::ServerError no_language = testing::Caught([&] { srv::ServerMsg_CheckModule("IBXENG4.DLL", &m, &self_); });
  EXPECT_EQ(no_language.view(), "IBXENG4.DLL must have a IDN_MODULE_LANGUAGEID\n\n(1021,1)");
  // Neither failure may hand out a module, so there is nothing to free here.
  EXPECT_EQ(m, nullptr);
}

TEST_F(MessageModuleTest, StorageMessageWithInsertsThroughTheCatalogue) {
  Open(1033, &self_);
  srv::ServerError e = testing::Caught([] { srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 77, 4108, "jsmith"); });
  // The suffix holds the number given by the caller and the error class; without a system error no
  // slash follows.
  EXPECT_EQ(e.view(), "The requested item is in use by user 'jsmith'.\n\n(77,1)");
  EXPECT_EQ(e.message_id(), 4108u);

  // Must come directly before the throw, which picks up the last error: 33, a lock violation,
  // shows up after the slash in the suffix.
  sys::SetLastError(sys::kErrorLockViolation);
  srv::ServerError with_sys = testing::Caught([] { srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 78, 117, 0, 1, 0, 3840, "x.nfo"); });
  // The number pairs are printed in hexadecimal: 0 and 3840 become "0:f00", as 3840 is 15 * 256.
  // The system's own wording is compared only at its start.
  EXPECT_EQ(with_sys.view().substr(0, 70),
            "Unable to lock 0:1 bytes at offset 0:f00 in the file 'x.nfo'.\nThe proc");
  EXPECT_EQ(with_sys.view().substr(with_sys.view().size() - 12), " \n\n(78,1/33)");

  char buffer[512];
  // Format answers the class it was given, 5, and writes the text to the buffer instead of raising
  // it.
  EXPECT_EQ(srv::ServerError_Format(buffer, 5, srv::kNoSysError, 79, 4120, "Field", "Title"), 5);
  EXPECT_STREQ(buffer, "The Field named 'Title' could not be found.\n\n(79,5)");
}

TEST_F(MessageModuleTest, MissingMessages) {
  Open(1033, &self_);
  char text[256];
  srv::ServerError missing = testing::Caught([&] { srv::ServerMsg_LoadStringOrThrow(4222, text); });
  // The error carries the id of the "unable to load" message; the id that was asked for, 4222,
  // appears only in its text.
  EXPECT_EQ(missing.message_id(), 102u);
  EXPECT_EQ(missing.view().substr(0, 37), "Unable to load string resource 4222.\n");

  // A catalogue without 102: the literal text, or the suffix alone.
  Open(0x0807, &test_modules_);
  srv::ServerError literal = testing::Caught([&] { srv::ServerMsg_LoadStringOrThrow(102, text); });
  EXPECT_EQ(literal.view().substr(0, 24), "Can't load resource 102n");
  // The id is still 102, but this catalogue has no text for it, so the message begins directly
  // with the line breaks before the suffix.
  srv::ServerError bare = testing::Caught([&] { srv::ServerMsg_LoadStringOrThrow(4222, text); });
  EXPECT_EQ(bare.message_id(), 102u);
  EXPECT_EQ(bare.view().substr(0, 2), "\n\n");
  EXPECT_EQ(bare.view().back(), ')');
}

TEST_F(MessageModuleTest, TextsAreCachedPerRecord) {
  Open(1033, &self_);
  const char* first = srv::ServerMsg_Text(4195);
  EXPECT_STREQ(first, "Process canceled at user's request.");
  // Compares addresses, not characters: the second request must return the very same stored text.
  EXPECT_EQ(srv::ServerMsg_Text(4195), first);
  EXPECT_STREQ(srv::ServerMsg_Text(9002), "<Master Record Removed>");
  EXPECT_THROW(srv::ServerMsg_Text(4222), srv::ServerError);
}

TEST_F(MessageModuleTest, CompanionModulesRaise103And104) {
  Open(1033, &self_);
  srv::ServerModule m;
  srv::ServerModule_Load(&m, "IBXENU4.DLL", &self_, false);
  ASSERT_EQ(srv::ServerModule_IsLoaded(&m), 1);
  // The module is asked for as IBXENU4.DLL but reports the name of the file really loaded, which
  // the error text below uses as well.
  EXPECT_STREQ(m.name(), "IbxEnu4.so");
  EXPECT_NE(srv::ServerModule_GetProcRaw(&m, "KeltoResourceTable"), nullptr);
  // GetProc raises an error for an unknown name, with system error 127 in the suffix.
  srv::ServerError no_proc = testing::Caught([&] { srv::ServerModule_GetProc(&m, "NL_Nothing"); });
  EXPECT_EQ(no_proc.view().substr(0, 73),
            "NL_Nothing was not found in IbxEnu4.so.  IbxEnu4.so is probably outdated.");
  EXPECT_NE(no_proc.view().find("/127)"), std::string_view::npos);
  srv::ServerModule_Free(&m);
  EXPECT_EQ(srv::ServerModule_IsLoaded(&m), 0);

  srv::ServerModule none;
  srv::ServerError no_module = testing::Caught([&] { srv::ServerModule_Load(&none, "KtNone4.dll", &self_, true); });
  EXPECT_EQ(no_module.view().substr(0, 65),
            "KtNone4.dll could not be loaded.  It probably could not be found.");
  // The suffix reads as place 1400, class 1 and system error 126, module not found.
  EXPECT_NE(no_module.view().find("(1400,1/126)"), std::string_view::npos);
}

// Every id of the catalogue's ranges loads a text from IbxEnu4.
TEST_F(MessageModuleTest, CatalogueCoversItsRanges) {
  Open(1033, &self_);
  // Both ends of a pair are included, so {500, 500} is a single id. Ids between the pairs, such as
  // 4189, are not asked for.
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {101, 121},   {300, 321},   {500, 500},   {1001, 1009}, {1017, 1033}, {2001, 2005},
      {3000, 3018}, {3100, 3146}, {4096, 4188}, {4190, 4221}, {5001, 5009}, {6001, 6010},
      {6999, 7053}, {7057, 7058}, {7061, 7061}, {7067, 7067}, {7073, 7074}, {7093, 7096},
      {8192, 8207}, {8211, 8212}, {8300, 8303}, {9000, 9003}};
  for (auto [first, last] : ranges) {
    for (uint32_t id = first; id <= last; ++id) {
      char text[513];
      EXPECT_EQ(srv::ServerMsg_LoadString(id, text), 1) << id;
      // An answer of 1 alone would also let an empty text through, so the first character is
      // checked too.
      EXPECT_NE(text[0], '\0') << id;
    }
  }
  char text[513];
  EXPECT_EQ(srv::ServerMsg_LoadString(101, text), 1);
  // Exact texts for a few ids tie number to wording, which the loop above does not. They also show
  // that double blanks, quotes and line breaks survive loading.
  EXPECT_STREQ(text, "System is out of memory.  Close other programs or increase swap space and try again.");
  EXPECT_EQ(srv::ServerMsg_LoadString(3011, text), 1);
  EXPECT_STREQ(text, "Bookmark");
  EXPECT_EQ(srv::ServerMsg_LoadString(3123, text), 1);
  EXPECT_STREQ(text, "Enter another word or enter a \" to end phrase");
  EXPECT_EQ(srv::ServerMsg_LoadString(6002, text), 1);
  EXPECT_STREQ(text, "Invalid Password.\nRemember that passwords are case sensitive.");
}

}  // namespace

}  // namespace kelto::nl

// Two processes on one user dictionary and one lexicon folder: the first to
// open a file may write it; the other reads what was stored and may not
// change it until it opens the file again once the first has let go.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/tests/dictionary_fixture.h"
#include "language/nl/tests/test_module.h"
#include "platform/sys/process.h"
#include "testing/helper_call.h"

namespace kelto::nltest {
namespace {

class Helper {
 public:
  Helper() {
    std::vector<std::string> argv{
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/nl_dictionary_helper"};
    sys::ProcessOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    process_ = sys::Process::Start(argv, options);
  }
  ~Helper() { End(); }
  bool started() const { return process_ != nullptr; }

  std::string Call(const std::string& command) {
    return ::kelto::testing::HelperCall(*process_, command, 60000);
  }

  // Ends the helper; its files close with it.
  int End() {
    if (!process_) return -1;
    process_->CloseStdin();
    if (process_->Wait(60000) != 0) process_->Kill();
    int code = process_->exit_code();
    process_.reset();
    return code;
  }

 private:
  std::unique_ptr<sys::Process> process_;
};

TEST(DictionarySharing, TheSecondProcessReadsTheUserDictionaryButCannotChangeIt) {
  LoadedModule module(Module::kEnu);
  LexiconFolder folder;
  const std::string user = folder.path("user.dic");
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Call("module " + folder.path("IbxTest4.so")), "0");
  ASSERT_EQ(helper.Call("init " + user), "0");
  ASSERT_EQ(helper.Call("add zorblax"), "0");

  char error[512];
  ASSERT_EQ(NL_InitDictionary(user.c_str(), error, sizeof error), 0) << error;
  EXPECT_EQ(NL_CheckWord("zorblax"), 1);  // stored by the helper before this open
  EXPECT_EQ(NL_CheckWord("walked"), 1);   // the main lexicon is shared
  EXPECT_EQ(NL_AddWord("quuxly"), NL_DICTIONARY_CLOSED);
  EXPECT_EQ(NL_AddAssociation("walk", "saunter", NL_ASSOC_MEANING), NL_DICTIONARY_CLOSED);
  EXPECT_EQ(helper.Call("add frobnicate"), "0");  // the writer goes on writing
  EXPECT_EQ(NL_CheckWord("frobnicate"), 0);       // as stored when this process opened it
  NL_TerminateDictionary();

  EXPECT_EQ(helper.End(), 0);
  ASSERT_EQ(NL_InitDictionary(user.c_str(), error, sizeof error), 0) << error;
  EXPECT_EQ(NL_CheckWord("frobnicate"), 1);
  EXPECT_EQ(NL_AddWord("quuxly"), 0);
  EXPECT_EQ(NL_AddAssociation("walk", "saunter", NL_ASSOC_MEANING), 0);
  NL_TerminateDictionary();
  EXPECT_EQ(folder.Read(user), "zorblax\nfrobnicate\nquuxly\n");
}

// A write of the user dictionary that fails half way (the disk full) leaves
// the words stored before it, not a file cut inside the new word.
TEST(DictionarySharing, AFailedWriteLeavesTheStoredUserWords) {
  LoadedModule module(Module::kEnu);
  LexiconFolder folder;
  const std::string user = folder.path("user.dic");
  folder.Write("../user.dic", "alpha\nbeta\n");
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Call("module " + folder.path("IbxTest4.so")), "0");
  ASSERT_EQ(helper.Call("init " + user), "0");
  ASSERT_EQ(helper.Call("limit 16"), "0");
  EXPECT_EQ(helper.Call("add gammadelta"), std::to_string(NL_ENGINE_FAILED));
  EXPECT_EQ(helper.Call("check gammadelta"), "0");
  EXPECT_EQ(helper.End(), 0);
  EXPECT_EQ(folder.Read(user), "alpha\nbeta\n");
}

}  // namespace
}  // namespace kelto::nltest

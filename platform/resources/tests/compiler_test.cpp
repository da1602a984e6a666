/*
 * Runs the resource compiler as a separate process on small sources and checks what a build would
 * see: the exit status, the error text and the generated C++ file. The fixture writes the source
 * into a temporary directory, starts kelto_rc with its error output sent to a file there, and
 * reads that file back. Both tests go through this one helper; the second then opens the output
 * file it left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace kelto::res {

namespace {

class CompilerTest : public ::testing::Test {
 protected:
  // Runs kelto_rc on one source; its exit status, stderr in *errors.
  int Compile(const std::string& source, std::string* errors) {
    std::string src = dir_ + "/in.rc";
    // The unnamed stream closes at the end of this statement, so the source is complete on disk
    // before the compiler starts.
    std::ofstream(src, std::ios::binary) << source;
    const char* bin = std::getenv("KELTO_BIN_DIR");
    std::string rc = std::string(bin ? bin : ".") + "/kelto_rc";
    std::string out = dir_ + "/out.cpp", err = dir_ + "/err.txt";
    std::vector<std::string> args = {rc, "-o", out, src};
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn; the list ends with a null, as posix_spawn requires.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, rc.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // Waiting first means the error file is complete when it is read.
    waitpid(pid, &status, 0);
    std::ifstream in(err);
    errors->assign(std::istreambuf_iterator<char>(in), {});
    // -1 stands for a compiler that did not start or was ended by a signal, which keeps it apart
    // from the exit statuses 0 and 1 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::TempDir temp_{"kelto-rc"};
  // Initialised from temp_, so it must be declared after it.
  std::string dir_ = temp_.path();
};

TEST_F(CompilerTest, SourceErrorsNameTheLine) {
  struct Case {
    const char* source;
    int line;
    const char* message;
  } cases[] = {
      {"FROB 1\n", 1, "unknown statement FROB"},
      {"STRINGTABLE\n 1 \"a\"\n", 2, "END missing"},
      {"STRINGTABLE\n one \"a\"\nEND\n", 2, "<id> \"<text>\" expected"},
      {"STRINGTABLE\n 1 \"a\"\n 1 \"b\"\nEND\n", 3, "a resource of this type, name and language"},
      {"RCDATA 1\n u8 300\nEND\n", 2, "a number that fits u8"},
      {"RCDATA 1\n hex 0A0\nEND\n", 2, "hex needs whole bytes"},
      {"RCDATA 1\n file \"absent.bin\"\nEND\n", 2, "absent.bin cannot be read"},
      {"RCDATA 70000\nEND\n", 1, "resource numbers run from 1 to 65535"},
      {"STRINGTABLE\n 1 \"open\nEND\n", 2, "text without its closing quote"},
      {"STRINGTABLE\n 1 \"\\q\"\nEND\n", 2, "unknown escape \\q"},
      {"BITMAP 1 \"in.rc\"\n", 1, "not a readable PNG file"},
      {"ICON 1 \"in.rc\"\n", 1, "not an .ico file or PNG image"},
      {"ICON 1 \"absent.ico\"\n", 1, "absent.ico: cannot be read"},
      {"ICON 1 2\n", 1, "ICON <id|name> \"<file.ico|file.png>\""},
      {"MENU 1\nEND\n", 2, "a menu level without items"},
      {"DIALOG 1 0, 0, 10\nBEGIN\nEND\n", 1, "DIALOG <id|name>"},
      {"DIALOG 1 0, 0, 10, 10\nSTYLE WS_NOPE\nBEGIN\nEND\n", 2, "unknown style WS_NOPE"},
  };
  for (const Case& c : cases) {
    std::string errors;
    EXPECT_EQ(Compile(c.source, &errors), 1) << c.source;
    EXPECT_NE(errors.find("in.rc:" + std::to_string(c.line) + ": "), std::string::npos)
        << c.source << " gave " << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << c.source << " gave " << errors;
  }
}

TEST_F(CompilerTest, GoodSourceMakesTheTable) {
  std::string errors;
  // Covers both comment marks, one on a line of its own and one after a statement.
  ASSERT_EQ(Compile("# comment\nSTRINGTABLE // texts\n 7 \"x\"\nEND\n", &errors), 0) << errors;
  std::ifstream in(dir_ + "/out.cpp");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("KeltoResourceTable"), std::string::npos);
  EXPECT_EQ(text.find("kelto_version"), std::string::npos);  // no VERSION, no section
}

}  // namespace

}  // namespace kelto::res

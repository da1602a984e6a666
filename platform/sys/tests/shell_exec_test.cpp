/*
 * Checks how command lines are split and templates expanded into argument words, how programs are
 * found, started and watched, and how shortcuts resolve to their targets. The first two tests work
 * on strings alone, while those on the fixture use real scripts, links and files in a temporary
 * folder. A started script answers through a record file in that folder, which the test waits for
 * before it compares anything. Failed lookups, starts and resolves are checked by their result and
 * then by GetLastError, before another call can replace the error.
 */
#include "platform/sys/shell_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/ticks.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::sys {
namespace {

using Words = std::vector<std::string>;

// Backslashes are special just before a quote: in `a\\"b c"` two of them make one backslash and
// leave the quote to open a quoted part, giving `a\b c`, while a third makes the quote literal.
// Elsewhere, as in `\\server\share`, they stay as typed.
TEST(CommandLines, SplitByTheSystemsQuotingRules) {
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {"  prog  a\tb ", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" -l1033)", {R"(C:\Program Files\x.exe)", "-l1033"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("a ""quoted"" word")", {R"(a "quoted" word)"}},
      {R"(\\server\share a\b)", {R"(\\server\share)", R"(a\b)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("unended quote)", {"unended quote"}},
      {R"(x "" y)", {"x", "", "y"}},
      {"; rm -rf $HOME `id` | cat", {";", "rm", "-rf", "$HOME", "`id`", "|", "cat"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(CommandLines, AFileNameIsOneArgumentWhateverTheTemplatesQuoting) {
  // Putting this name into the template before splitting it would cut the name at its blanks and
  // lose its quotes.
  const std::string file = "/tmp/my \"odd\" file; $(id).nfo";
  bool used = false;
  EXPECT_EQ(ExpandCommand(R"("/opt/k/perusa" "%1")", file, "", &used), (Words{"/opt/k/perusa", file}));
  EXPECT_TRUE(used);
  EXPECT_EQ(ExpandCommand("perusa %1 -x", file, "", &used), (Words{"perusa", file, "-x"}));
  // %2 and %3 pick from the split parameters, and a %* that is a word of its own becomes one word
  // per parameter, so `p 2` keeps its blank.
  EXPECT_EQ(ExpandCommand("view --file=%L %2 %3 %* 100%%", file, "p1 \"p 2\"", &used),
            (Words{"view", "--file=" + file, "p1", "p 2", "p1", "p 2", "100%"}));
  // %* inside a word: the parameter words, blank-separated, in that word.
  EXPECT_EQ(ExpandCommand("run --args=%* -o%*x %1", file, "p1 \"p 2\"", &used),
            (Words{"run", "--args=p1 p 2", "-op1 p 2x", file}));
  EXPECT_EQ(ExpandCommand("run --args=%*", file, "", &used), (Words{"run", "--args="}));
  // The first call left `used` true, so an ExpandCommand that could set the flag but not clear it
  // would fail here.
  EXPECT_EQ(ExpandCommand(R"("/opt/k/perusa")", file, "", &used), (Words{"/opt/k/perusa"}));
  EXPECT_FALSE(used);
}

class ProgramsTest : public ::testing::Test {
 protected:
  // A handler that writes its arguments (each ended by a NUL) and its
  // working folder to `record`, then renames it into place.
  std::string Handler(const std::string& name) {
    const std::string path = dir_.Path(name);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is started. Its .tmp step keeps Recorded, which polls for the final name, from reading a
    // half-written record.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "{ pwd; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '"
                        << record_ << ".tmp'\nmv '" << record_ << ".tmp' '" << record_ << "'\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // The folder and arguments the handler recorded (waits for it).
  bool Recorded(std::string* folder, Words* args) {
    // The record stays after it is read, so a second start in the same test would be answered by
    // the first one's.
    const uint32_t start = GetTickCount();
    while (access(record_.c_str(), F_OK) != 0) {
      // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
      if (GetTickCount() - start > 20000) return false;
      usleep(10000);
    }
    std::ifstream in(record_);
    std::getline(in, *folder);
    // The folder ends with pwd's newline and each argument with a NUL, so a lone NUL reads back as
    // an empty argument.
    std::string arg;
    while (std::getline(in, arg, '\0')) args->push_back(arg);
    return true;
  }

  testing::TempDir dir_{"shell-exec"};
  // Built from dir_, so it must stay declared after it.
  std::string record_ = dir_.Path("record");
};

TEST_F(ProgramsTest, ProgramsAreFoundByTheSystemsNames) {
  const std::string handler = Handler("IbxFind");
  testing::ScopedEnv env("PATH", dir_.path() + ":/usr/bin:/bin");
  EXPECT_EQ(FindProgram("IbxFind.exe"), handler);
  EXPECT_EQ(FindProgram("ibxfind"), handler);
  EXPECT_EQ(FindProgram(dir_.Path("IbxFind.exe")), handler);
  EXPECT_EQ(FindProgram("NoSuchProgram.exe"), "");
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  // The file exists but has no execute permission, hence a format error rather than "not found".
  std::ofstream(dir_.Path("plain.txt")) << "not a program";
  EXPECT_EQ(FindProgram(dir_.Path("plain.txt")), "");
  EXPECT_EQ(GetLastError(), kErrorBadFormat);
}

TEST_F(ProgramsTest, AStartedProgramGetsItsArgumentsAndFolder) {
  const std::string handler = Handler("handler");
  mkdir(dir_.Path("work dir").c_str(), 0755);
  const uint32_t pid = StartProgram({handler, "a b", "\"q\"; x", ""}, dir_.Path("work dir"));
  ASSERT_NE(pid, 0u);
  std::string folder;
  Words args;
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(folder, dir_.Path("work dir"));
  EXPECT_EQ(args, (Words{"a b", "\"q\"; x", ""}));
  // The script renames its record before it exits, so it may still be running at this point.
  const uint32_t start = GetTickCount();
  while (ProcessRuns(pid) && GetTickCount() - start < 20000) usleep(10000);
  EXPECT_FALSE(ProcessRuns(pid));  // ended and reaped, not a zombie that "runs"
  // Nothing needs to ask for a program that has ended to be reaped.
  const uint32_t brief = StartProgram({"/bin/true"}, "");
  ASSERT_NE(brief, 0u);
  // The /proc entry lasts until the process is reaped. Polling it leaves ProcessRuns out, which
  // might do the reaping itself.
  const std::string entry = "/proc/" + std::to_string(brief);
  const uint32_t since = GetTickCount();
  while (access(entry.c_str(), F_OK) == 0 && GetTickCount() - since < 10000) usleep(10000);
  EXPECT_NE(access(entry.c_str(), F_OK), 0) << "left as a zombie";
  // Numbers that name no process (kill() reads them as groups or everyone).
  for (const uint32_t none : {0u, 0xFFFFFFFFu, 0x80000001u}) {
    // kill() gives EPERM for a process that exists but may not be signalled, so a stale value must
    // not be taken for that answer.
    errno = EPERM;
    EXPECT_FALSE(ProcessRuns(none)) << none;
  }
  EXPECT_EQ(StartProgram({handler}, dir_.Path("missing")), 0u);
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  EXPECT_EQ(StartProgram({dir_.Path("missing")}, ""), 0u);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(ProgramsTest, ShortcutsResolveToTheirTargets) {
  std::ofstream(dir_.Path("the file.nfo")) << "x";
  const std::string target = dir_.Path("the file.nfo");
  symlink(target.c_str(), dir_.Path("link").c_str());
  symlink(dir_.Path("link").c_str(), dir_.Path("link to link").c_str());
  symlink(dir_.Path("gone").c_str(), dir_.Path("dangling").c_str());
  auto desktop = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir_.Path(name)) << body;
    return dir_.Path(name);
  };
  std::string out;
  EXPECT_TRUE(ResolveShortcut(dir_.Path("link to link"), &out));
  EXPECT_EQ(out, target);
  EXPECT_TRUE(ResolveShortcut(
      desktop("a.desktop", "[Desktop Entry]\nType=Link\nName=x\nURL=file://" +
                               dir_.path() + "/the%20file.nfo\n"),
      &out));
  EXPECT_EQ(out, target);
  EXPECT_TRUE(ResolveShortcut(desktop("b.desktop", "[Desktop Entry]\r\nType = Link\r\nURL=" + dir_.path() + "\r\n"), &out));
  EXPECT_EQ(out, dir_.path());
  // "Not found" covers a missing shortcut and a missing target; "bad format" covers an existing
  // file that is no link entry for this machine, such as one naming another host.
  const struct {
    std::string path;
    uint32_t error;
  } refused[] = {
      {dir_.Path("dangling"), kErrorFileNotFound},
      {dir_.Path("nothing.desktop"), kErrorFileNotFound},
      {target, kErrorBadFormat},  // no shortcut at all
      {desktop("c.desktop", "[Desktop Entry]\nType=Link\nURL=file://otherhost/etc/passwd\n"), kErrorBadFormat},
      {desktop("d.desktop", "[Desktop Entry]\nType=Application\nExec=rm -rf /\n"), kErrorBadFormat},
      {desktop("e.desktop", "[Other]\nType=Link\nURL=/etc\n"), kErrorBadFormat},
      {desktop("f.desktop", "[Desktop Entry]\nType=Link\nURL=file:///no/such/file\n"), kErrorFileNotFound},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(ResolveShortcut(r.path, &out)) << r.path;
    EXPECT_EQ(GetLastError(), r.error) << r.path;
  }
}

}  // namespace
}  // namespace kelto::sys

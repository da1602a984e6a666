// Shell services: documents opened with the program that the registry's file
// classes name (a handler script in the test's folder records what it got),
// programs started from command lines, and a document whose class opens it
// by DDE, with the program started first when no conversation answers.

#include "platform/ui/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/sys/ticks.h"
#include "platform/ui/dde.h"
#include "platform/ui/src/internal.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ui {
namespace {

using Words = std::vector<std::string>;

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
  }
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    env_.Set("XDG_RUNTIME_DIR", dir_.path());
    const std::string handler = dir_.Path("handler");
    std::ofstream(handler) << "#!/bin/sh\n"
                           << "{ pwd; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '"
                           << record_ << ".tmp'\nmv '" << record_ << ".tmp' '" << record_
                           << "'\n";
    chmod(handler.c_str(), 0755);
  }

  void Set(const std::string& key, const std::string& value) {
    ASSERT_EQ(reg::SetValue(reg::HKEY_CLASSES_ROOT, key.c_str(), value.c_str()), 0u) << key;
  }

  // The handler's working folder and arguments, once it has run.
  bool Recorded(std::string* folder, Words* args) {
    const uint32_t start = sys::GetTickCount();
    while (access(record_.c_str(), F_OK) != 0) {
      if (sys::GetTickCount() - start > 20000) return false;
      usleep(10000);
    }
    std::ifstream in(record_);
    std::getline(in, *folder);
    std::string arg;
    while (std::getline(in, arg, '\0')) args->push_back(arg);
    unlink(record_.c_str());
    return true;
  }

  std::string Document(const std::string& name) {
    std::ofstream(dir_.Path(name)) << "document";
    return dir_.Path(name);
  }

  static uintptr_t Code(HINSTANCE h) { return reinterpret_cast<uintptr_t>(h); }

  testing::TempDir dir_{"shell"};
  testing::ScopedEnv env_;
  std::string record_ = dir_.Path("record");
};

TEST_F(ShellTest, ADocumentOpensWithItsRegisteredHandlerAsOneArgument) {
  Set(".kdoc", "Kelto.TestDoc");
  // The template leaves %1 unquoted: the file still arrives as one word.
  Set("Kelto.TestDoc\\shell\\open\\command", "\"" + dir_.Path("handler") + "\" -view %1");
  Set("Kelto.TestDoc\\shell\\print\\command", "\"" + dir_.Path("handler") + "\" -print \"%1\" %*");
  const std::string doc = Document("my \"odd\" file; $(touch x) & more.KDOC");
  std::string folder;
  Words args;
  EXPECT_GT(Code(ShellExecute(nullptr, "open", doc.c_str(), nullptr, nullptr, SW_SHOWNORMAL)), 32u);
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(args, (Words{"-view", doc}));
  EXPECT_EQ(access(dir_.Path("x").c_str(), F_OK), -1);  // nothing ran the text as a command
  // Another verb, parameters split as words.
  EXPECT_GT(Code(ShellExecute(nullptr, "PRINT", doc.c_str(), "-n \"2 copies\"", nullptr, 1)), 32u);
  args.clear();
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(args, (Words{"-print", doc, "-n", "2 copies"}));
  // The class's default verb.
  Set("Kelto.TestDoc\\shell", "print");
  EXPECT_GT(Code(ShellExecute(nullptr, nullptr, doc.c_str(), nullptr, nullptr, 1)), 32u);
  args.clear();
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(args.at(0), "-print");
}

TEST_F(ShellTest, FailuresAreReportedByTheSystemsCodes) {
  Set(".kdoc", "Kelto.TestDoc");
  Set("Kelto.TestDoc\\shell\\open\\command", "\"" + dir_.Path("no such program") + "\" %1");
  env_.Set("PATH", "/nowhere");  // no desktop opener either
  const struct {
    std::string file;
    const char* verb;
    uintptr_t code;
  } cases[] = {
      {dir_.Path("missing.kdoc"), nullptr, SE_ERR_FNF},
      {Document("plain.unknownext"), nullptr, SE_ERR_NOASSOC},
      {Document("a.kdoc"), "edit", SE_ERR_NOASSOC},  // a verb the class lacks
      {Document("b.kdoc"), nullptr, SE_ERR_FNF},     // its program is missing
  };
  for (const auto& c : cases)
    EXPECT_EQ(Code(ShellExecute(nullptr, c.verb, c.file.c_str(), nullptr, nullptr, 1)), c.code) << c.file;
}

TEST_F(ShellTest, ProgramsStartFromCommandLinesAndAddresses) {
  std::string folder;
  Words args;
  mkdir(dir_.Path("work").c_str(), 0755);
  // A program named as the system writes it, with its own quoting.
  env_.Set("PATH", dir_.path() + ":/usr/bin:/bin");
  EXPECT_GT(WinExec("Handler.exe \"C:\\Program Files\\x\" a\\\"b -l1033", SW_SHOW), 31u);
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(args, (Words{"C:\\Program Files\\x", "a\"b", "-l1033"}));
  EXPECT_EQ(WinExec("NoSuchProgram.exe", SW_SHOW), SE_ERR_FNF);
  // A program opened directly runs in the folder given.
  const std::string handler = dir_.Path("handler");
  EXPECT_GT(Code(ShellExecute(nullptr, "open", handler.c_str(), "one \"two three\"",
                              dir_.Path("work").c_str(), 1)),
            32u);
  args.clear();
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(folder, dir_.Path("work"));
  EXPECT_EQ(args, (Words{"one", "two three"}));
  // An address goes to its scheme's class.
  Set("kelto-test", "URL:Kelto test");
  Set("kelto-test\\shell\\open\\command", "\"" + handler + "\" \"%1\"");
  EXPECT_GT(Code(ShellExecute(nullptr, "open", "kelto-test://host/a b?x=1;y", nullptr, nullptr, 1)), 32u);
  args.clear();
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(args, (Words{"kelto-test://host/a b?x=1;y"}));
  DWORD pid = 0;
  EXPECT_TRUE(CreateProcess(handler.c_str(), " -KeltoHelp -CSoftware\\Kelto", nullptr, &pid));
  args.clear();
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(args, (Words{"-KeltoHelp", "-CSoftware\\Kelto"}));
}

TEST_F(ShellTest, ADdeDocumentStartsItsServerAndSendsTheFallbackCommand) {
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string helper = std::string(bin != nullptr ? bin : ".") + "/ui_dde_helper";
  const std::string record = dir_.Path("dde record");
  env_.Set("KELTO_DDE_RECORD", record);
  Set(".nfo", "Zezuvaze");
  Set("Zezuvaze\\shell\\open\\command", "\"" + helper + "\" server");
  Set("Zezuvaze\\shell\\open\\ddeexec", "[Open(\"%1\")]");
  Set("Zezuvaze\\shell\\open\\ddeexec\\Application", "Perusa");
  Set("Zezuvaze\\shell\\open\\ddeexec\\ifexec", "[Open(\"%1\")][Started]");
  Set("Zezuvaze\\shell\\open\\ddeexec\\topic", "system");
  const std::string doc = Document("a b.nfo");
  // No server runs: it is started and gets the ifexec command.
  EXPECT_GT(Code(ShellExecute(nullptr, "open", doc.c_str(), nullptr, nullptr, 1)), 32u);
  // Now it runs: the plain command goes to it over DDE.
  EXPECT_GT(Code(ShellExecute(nullptr, "open", doc.c_str(), nullptr, nullptr, 1)), 32u);
  // A name relative to the folder given reaches the server, which runs in
  // a folder of its own, as the whole path.
  EXPECT_GT(Code(ShellExecute(nullptr, "open", "a b.nfo", nullptr, dir_.path().c_str(), 1)), 32u);
  // Blanks, semicolons, a leading "-" and a %1 in the name go as they are;
  // a double quote, which would end the name inside the command, is refused.
  const std::string odd = Document("-x; %1 y.nfo");
  EXPECT_GT(Code(ShellExecute(nullptr, "open", odd.c_str(), nullptr, nullptr, 1)), 32u);
  const std::string quoted = Document("q\")][close][Open(\"x.nfo");
  EXPECT_EQ(Code(ShellExecute(nullptr, "open", quoted.c_str(), nullptr, nullptr, 1)), SE_ERR_DDEFAIL);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (Words{"[Open(\"" + doc + "\")][Started]", "[Open(\"" + doc + "\")]",
                          "[Open(\"" + doc + "\")]", "[Open(\"" + odd + "\")]"}));
  // End the server it started.
  DWORD instance = 0;
  DdeInitialize(&instance, nullptr, APPCMD_CLIENTONLY, 0);
  HSZ app = DdeCreateStringHandle(instance, "Perusa", CP_WINANSI);
  HSZ topic = DdeCreateStringHandle(instance, "system", CP_WINANSI);
  HCONV conv = DdeConnect(instance, app, topic, nullptr);
  ASSERT_NE(conv, nullptr);
  DdeClientTransaction(reinterpret_cast<const BYTE*>("[close]"), 8, conv, nullptr, CF_TEXT,
                       XTYP_EXECUTE, 5000, nullptr);
  DdeUninitialize(instance);
}

// Names given relative to our folder or to the folder asked for: the file
// meant is the one opened or run, and a name that begins with "-" reaches
// the handler as a file, not an option.
TEST_F(ShellTest, RelativeNamesMeanTheFilesInTheirFolder) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::string folder;
  Words args;
  // A program of the same name on PATH is not the file here.
  mkdir(dir_.Path("bin").c_str(), 0755);
  std::ofstream(dir_.Path("bin/tool")) << "#!/bin/sh\necho wrong > '" << record_ << "'\n";
  chmod(dir_.Path("bin/tool").c_str(), 0755);
  std::ofstream(dir_.Path("tool")) << "#!/bin/sh\nexec '" << dir_.Path("handler") << "' here\n";
  chmod(dir_.Path("tool").c_str(), 0755);
  env_.Set("PATH", dir_.Path("bin") + ":/usr/bin:/bin");
  EXPECT_GT(Code(ShellExecute(nullptr, "open", "tool", nullptr, nullptr, 1)), 32u);
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(args, (Words{"here"}));
  // A program in a relative folder, started in that folder.
  mkdir(dir_.Path("work").c_str(), 0755);
  ASSERT_EQ(link(dir_.Path("handler").c_str(), dir_.Path("work/run").c_str()), 0);
  args.clear();
  EXPECT_GT(Code(ShellExecute(nullptr, "open", "run", "x", "work", 1)), 32u);
  ASSERT_TRUE(Recorded(&folder, &args));
  EXPECT_EQ(folder, dir_.Path("work"));
  EXPECT_EQ(args, (Words{"x"}));
  // A document whose name looks like an option, with %1 and without.
  Set(".kdoc", "Kelto.TestDoc");
  Document("-rf.kdoc");
  for (const std::string& command : {std::string("\"") + dir_.Path("handler") + "\" %1",
                                     std::string("\"") + dir_.Path("handler") + "\""}) {
    Set("Kelto.TestDoc\\shell\\open\\command", command);
    args.clear();
    EXPECT_GT(Code(ShellExecute(nullptr, "open", "-rf.kdoc", nullptr, nullptr, 1)), 32u);
    ASSERT_TRUE(Recorded(&folder, &args));
    EXPECT_EQ(args, (Words{"./-rf.kdoc"})) << command;
  }
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(ShellTest, ShortcutsResolveIntoTheCallersBuffer) {
  const std::string doc = Document("target.nfo");
  symlink(doc.c_str(), dir_.Path("link.nfo").c_str());
  char out[512];
  ASSERT_TRUE(ResolveShortcut(dir_.Path("link.nfo").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), doc);
  EXPECT_FALSE(ResolveShortcut(dir_.Path("link.nfo").c_str(), out, 5));  // too small
  EXPECT_FALSE(ResolveShortcut(doc.c_str(), out, sizeof out));            // no shortcut
}

}  // namespace
}  // namespace kelto::ui

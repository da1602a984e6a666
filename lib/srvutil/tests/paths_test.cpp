/*
 * Checks the path helpers, mostly with tables of inputs and expected results. Splitting, resolving
 * and shortening are tried on drive-letter, share and slash paths, none of which has to exist. The
 * last test makes real files, because spelling alone cannot tell whether two names lead to one
 * file. The TempDir test changes the environment of the whole process, so it saves TEMP and TMP
 * first and puts them back at the end.
 */
#include "lib/srvutil/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::srv {

namespace {

TEST(ServerPaths, Split) {
  // Root, folder, base and extension joined in that order give the path back, so the folder keeps
  // its closing separator and the extension its dot.
  struct Case {
    const char* path;
    const char *root, *dir, *base, *ext;
  } cases[] = {
      {"C:\\a\\b\\c.nfo", "C:", "\\a\\b\\", "c", ".nfo"},
      {"/data/ib/x.tar.gz", "", "/data/ib/", "x.tar", ".gz"},
      {"\\\\server\\share\\d\\f.sdw", "\\\\server\\share", "\\d\\", "f", ".sdw"},
      {"//server/share", "//server/share", "", "", ""},
      {"mixed/dir\\name", "", "mixed/dir\\", "name", ""},
      {".???", "", "", "", ".???"},
      {"dir.d/noext", "", "dir.d/", "noext", ""},  // a dot in the folder is no extension
      {"a.b:c", "", "", "a.b:c", ""},              // nor one before a colon
      {"x.", "", "", "x", "."},
      {"D:name.txt", "D:", "", "name", ".txt"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string_view path = c.path;
    // The parts are read against the path, so the accessors need the same string that was split.
    ServerPathParts p = ServerPath_Split(path);
    EXPECT_EQ(p.root(path), c.root) << c.path;
    EXPECT_EQ(p.dir(path), c.dir) << c.path;
    EXPECT_EQ(p.base(path), c.base) << c.path;
    EXPECT_EQ(p.ext(path), c.ext) << c.path;
  }
}

TEST(ServerPaths, Resolve) {
  struct Case {
    const char *name, *base, *expected;
  } cases[] = {
      {"..\\x.nfo", "C:\\a\\b\\c.nfo", "C:\\a\\x.nfo"},
      {"x", "C:\\a\\b.nfo", "C:\\a\\x.nfo"},
      {".LCK", "/data/ib", "/data/ib.LCK"},           // the lock-control file beside the infobase
      {".???", "/data/ib", "/data/ib.???"},           // the backup-log mask
      {"sub/z.nfo", "/data/ib.nfo", "/data/sub/z.nfo"},
      {"./sub/z", "/data/ib.nfo", "/data/sub/z.nfo"},
      {"../../../../x.nfo", "/a/b.nfo", "/x.nfo"},    // never above the first separator
      {"/abs/y.log", "/data/ib.nfo", "/abs/y.log"},
      {"..\\x", "rel\\b.nfo", "x.nfo"},
      {"..\\..\\y", "\\\\srv\\share\\d\\b.nfo", "\\\\srv\\share\\y.nfo"},
      {"D:q", "C:\\a\\b.nfo", "D:\\a\\q.nfo"},
      {"x.nfo", "b.nfo", "x.nfo"},                     // neither has a folder
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServerPath_Resolve(c.name, c.base), c.expected) << c.name << " against " << c.base;
}

TEST(ServerPaths, ShortNames) {
  // The base is cut to 8 characters and the extension to 3, and only the last dot separates them.
  // "my file+1" becomes "my_file_1" and is then cut to "my_file_". Folders are left alone, as
  // dir.long shows.
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"C:\\dir.long\\LongFileName.text", "C:\\dir.long\\LongFile.tex"},
      {"/d/my file+1.n f o", "/d/my_file_.n_f"},
      {"a.b.c", "a_b.c"},
      {"\xE9t\xE9.nfo", "_t_.nfo"},              // every code above 127
      {"ok!#$%&'.()-", "ok!#$%&'.()-"},         // kept as they are
      {"@^_`{}~:.x", "@^_`{}~:.x"},
      {"abcdefghij.klmn", "abcdefgh.klm"},
      {"q\"*;<=>?[]|", "q_______"},
      {"noext", "noext"},
  };
  for (const Case& c : cases) {
    std::string path = c.in;
    ServerPath_MakeShortName(path);
    EXPECT_EQ(path, c.out) << c.in;
  }
}

TEST(ServerPaths, TempDir) {
  // Copies are kept because setenv and unsetenv may invalidate what getenv returned, and an empty
  // optional tells unset from empty.
  std::optional<std::string> temp, tmp;
  if (const char* v = getenv("TEMP")) temp = v;
  if (const char* v = getenv("TMP")) tmp = v;
  // TEMP goes before TMP, and an empty value counts as unset. A closing separator is dropped
  // unless it is the whole path.
  struct Case {
    const char *temp, *tmp, *expected;  // nullptr: unset
  } cases[] = {
      {"/t/one/", "/t/two", "/t/one"},
      {nullptr, "C:\\TEMP\\", "C:\\TEMP"},
      {"", "/t/two", "/t/two"},
      {nullptr, nullptr, ""},
      {"/", nullptr, "/"},
  };
  for (const Case& c : cases) {
    c.temp ? setenv("TEMP", c.temp, 1) : unsetenv("TEMP");
    c.tmp ? setenv("TMP", c.tmp, 1) : unsetenv("TMP");
    EXPECT_EQ(ServerPath_TempDir(), c.expected);
  }
  setenv("TEMP", ("/" + std::string(259, 'x')).c_str(), 1);  // 260 characters: too long
  setenv("TMP", "/t/two", 1);
  // The overlong value is passed over, not cut.
  EXPECT_EQ(ServerPath_TempDir(), "/t/two");
  // The checks above do not leave the test when they fail, so the restore is still reached.
  temp ? setenv("TEMP", temp->c_str(), 1) : unsetenv("TEMP");
  tmp ? setenv("TMP", tmp->c_str(), 1) : unsetenv("TMP");
}

TEST(ServerPaths, VolumeAndIdentity) {
  namespace fs = std::filesystem;
  testing::TempDir temp("kelto_paths");
  const std::string dir = temp.path();
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir + "/registry");
  // The two spellings must be two files, which needs a case-sensitive file system; the hard link
  // is a second name for the first.
  std::ofstream(dir + "/a.nfo") << "a";
  std::ofstream(dir + "/A.NFO") << "b";
  fs::create_hard_link(dir + "/a.nfo", dir + "/link.nfo");

  // The folder "later" does not exist, yet the volume is still found.
  EXPECT_EQ(ServerFile_SameVolume(dir + "/a.nfo", dir + "/later/b.nfo"), 1);
  EXPECT_EQ(ServerFile_SameVolume(dir + "/a.nfo", "/proc/self"), 0);
  EXPECT_EQ(ServerFile_SameVolume("", dir), 0);
  EXPECT_EQ(ServerFile_SameFile(dir + "/a.nfo", dir + "/link.nfo"), 1);
  EXPECT_EQ(ServerFile_SameFile(dir + "/a.nfo", dir + "/A.NFO"), 0);

  std::string full;
  // There is no folder x, so the ".." has to cancel it by spelling alone.
  EXPECT_TRUE(ServerFile_FullPath(dir + "/x/../a.nfo", full));
  EXPECT_EQ(full, dir + "/a.nfo");
}

}  // namespace

}  // namespace kelto::srv

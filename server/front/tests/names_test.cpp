// The front's name resolution on its own: the roads by which a name reaches
// a file (as given, extensions, links, search folders, the registry map,
// name databases) and the names it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/srvutil/server_error.h"
#include "server/api/shell/registry_list.h"
#include "server/front/name_resolver.h"
#include "server/front/tests/front_fixture.h"
#include "testing/caught.h"
#include "testing/server_state_scope.h"
#include "testing/thread_messages.h"

namespace kelto::front {
namespace {

// Tests name resolution by direct calls, with no module of the front loaded. The base fixture
// supplies a temporary folder and a registry folder inside it; this one adds a few one-byte files,
// and each resolving test writes its own links, support files and registry entries before its
// first lookup. One test walks a table of names and compares the file found, another walks a table
// of refused names and compares error class and message. The last test feeds literal text to the
// link and database parsers and needs no files.
class NamesTest : public FrontTest {
 protected:
  // The files hold just "x", so no server could open them: what is tested is which path a name
  // reaches. lib/other exists with two extensions, so that their order decides the result.
  void SetUp() override {
    FrontTest::SetUp();
    for (const char* f : {"lib/ib.nfo", "lib/other.sdw", "lib/other.nfo", "b/deep.nfo"})
      Write(Path(f), "x");
  }
  void Link(const std::string& name, const std::string& text) { Write(Path(name), text); }
  static std::string Uil(const std::string& target) { return "[UIL]\r\n<.//>" + target + "\r\n"; }

  testing::ServerStateScope state_;
  testing::ThreadMessages messages_;
};

TEST_F(NamesTest, ANameReachesItsFileByEveryRoad) {
  const std::string ib = Path("lib/ib.nfo");
  Link("lib/one.nfl", Uil(ib));
  // Four links in a row are followed.
  Link("lib/l1.nfl", Uil(Path("lib/l2.nfl")));
  Link("lib/l2.nfl", Uil(Path("lib/l3.nfl")));
  Link("lib/l3.nfl", Uil(Path("lib/l4.nfl")));
  // The last link is untidy on purpose: a blank first line, a lower-case marker, trailing spaces,
  // an indented locator without a server part. The "four links" row passes through it, so it
  // covers this tolerance as well as the chain's length.
  Link("lib/l4.nfl", "  \r\n[uil]   \r\n\r\n   " + ib + "  \r\n");
  // A relative locator stands beside its link.
  Link("lib/rel.nfl", "[UIL]\nib.nfo\n");
  // Search folders: a's support file adds b (relative) and a again.
  Write(Path("a/nfopath.sup"), "; more folders\n../b\nagain = .\n");
  ASSERT_TRUE(api::RegistryList_Write(kNfoPathKey, "1", Path("a")));
  ASSERT_TRUE(api::RegistryList_Write(kNfoPathKey, "2", Path("lib")));
  ASSERT_TRUE(api::RegistryList_Write(kNfoNameKey, "Bible", ib));
  Write(Path("registry/perusa.ini"),
        "[Names]\nPsalms = " + ib + "\n[NameDatabases]\nmore=" + Path("more.ini") + "\n");
  // The value is relative and has no extension; it is expected to reach lib/ib.nfo from the folder
  // more.ini stands in.
  Write(Path("more.ini"), "[x]\nProverbs=lib/ib\n");
  Write(Path("lib/nfoname.sup"), "Job = ib.nfo\n");
  const struct {
    const char* what;
    std::string name;
    std::string file;
  } cases[] = {
      {"as given", ib, ib},
      {"local part", "<.//>" + Path("lib/ib"), ib},
      {"short local part", "<.>" + Path("lib/ib"), ib},
      {".sdw before .nfo", Path("lib/other"), Path("lib/other.sdw")},
      {"link by its own name", Path("lib/one"), ib},
      {"four links", Path("lib/l1.nfl"), ib},
      {"relative link", Path("lib/rel.nfl"), ib},
      {"search folder", "ib", ib},
      {"support file's folder", "deep", Path("b/deep.nfo")},
      {"registry map, any case", "BIBLE", ib},
      {"settings database", "psalms", ib},
      {"database it lists", "Proverbs", Path("lib/ib.nfo")},
      {"search folder's database", "job", ib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string found;
    EXPECT_NO_THROW(found = Names_Resolve(c.name));
    std::error_code ec;
    // Compares the files, not the spelling, since a path through "../b" is as good as one through
    // "b". If the lookup threw, found is still empty and this check fails too, without throwing
    // itself.
    EXPECT_TRUE(std::filesystem::equivalent(found, c.file, ec)) << found;
  }
  // Two registry folders plus two from the support file, one of which is a again: 2 + 2 - 1 = 3.
  const std::vector<std::string> folders = Names_SearchFolders();
  EXPECT_EQ(folders.size(), 3u);  // a, b, lib: each once
}

TEST_F(NamesTest, HostileAndMissingNamesAreRefusedCleanly) {
  Link("lib/loop.nfl", Uil(Path("lib/loop.nfl")));
  Link("lib/ping.nfl", Uil(Path("lib/pong.nfl")));
  Link("lib/pong.nfl", Uil(Path("lib/ping.nfl")));
  // m1 leads through m2, m3, m4 and m5 to a real file, so the refusal comes from the fifth link
  // and not from a missing target.
  for (int i = 1; i <= 5; ++i)
    Link("lib/m" + std::to_string(i) + ".nfl",
         Uil(i < 5 ? Path("lib/m" + std::to_string(i + 1) + ".nfl") : Path("lib/ib.nfo")));
  Link("lib/empty.nfl", "[UIL]\r\n\r\n");
  Link("lib/far.nfl", "[UIL]\r\n<far//>x.nfo\r\n");
  // The search folder holds a file that a climbing name would reach.
  ASSERT_TRUE(api::RegistryList_Write(kNfoPathKey, "1", Path("a")));
  // The folder must exist: from it "../lib/ib" leads to a real file, which shows that the name is
  // refused for climbing and not for want of a file.
  std::filesystem::create_directories(Path("a"));
  ASSERT_TRUE(api::RegistryList_Write(kNfoNameKey, "Far", "<far//>x.nfo"));
  const struct {
    const char* what;
    std::string name;
    int32_t error_class;
    uint32_t message;
  } cases[] = {
      {"link to itself", Path("lib/loop.nfl"), srv::kErrGeneral, kMsgCannotOpen},
      {"two links to each other", Path("lib/ping"), srv::kErrGeneral, kMsgCannotOpen},
      {"five links", Path("lib/m1.nfl"), srv::kErrGeneral, kMsgCannotOpen},
      {"link without a locator", Path("lib/empty.nfl"), srv::kErrGeneral, kMsgCannotOpen},
      {"link to another server", Path("lib/far.nfl"), srv::kErrNotFound, kMsgServerUnavailable},
      {"another server", "<far//>" + Path("lib/ib.nfo"), srv::kErrNotFound, kMsgServerUnavailable},
      {"climbing out of a search folder", "../lib/ib", srv::kErrNotFound, kMsgNameNotFound},
      {"a folder", Path("lib"), srv::kErrNotFound, kMsgNameNotFound},
      {"nowhere", "nowhere", srv::kErrNotFound, kMsgNameNotFound},
      {"empty", "<.//>", srv::kErrNotFound, kMsgNameNotFound},
      {"mapped to another server", "far", srv::kErrNotFound, kMsgServerUnavailable},
      {"longer than the buffers", "<.//>" + std::string(600, 'n'), srv::kErrGeneral,
       kMsgPathTooLong},
      {"link holding a long locator", Path("lib/long.nfl"), srv::kErrGeneral, kMsgPathTooLong},
  };
  // Written after the table but before the loop, which is enough because the rows hold only paths.
  Link("lib/long.nfl", "[UIL]\r\n" + std::string(3000, 'z') + "\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const srv::ServerError e = testing::Caught([&] { Names_Resolve(c.name); });
    EXPECT_EQ(e.error_class(), c.error_class) << e.text();
    EXPECT_EQ(e.message_id(), c.message) << e.text();
  }
  const srv::ServerError missing = testing::Caught([&] { Names_Resolve("nowhere"); });
  EXPECT_NE(std::string(missing.text()).find("'nowhere'"), std::string::npos) << missing.text();
}

TEST_F(NamesTest, LinkAndDatabaseTextsAreReadAsWritten) {
  EXPECT_EQ(Names_LinkLocator("[UIL]\r\n<.//>C:\\x.nfo\r\n"), "<.//>C:\\x.nfo");
  EXPECT_EQ(Names_LinkLocator("junk [uIl] rest of line\n\n \t x.nfo \nnext"), "x.nfo");
  EXPECT_EQ(Names_LinkLocator("[UIL]"), "");
  // The explicit length of 13 keeps the zero byte in the string: 6 for the marker line, 1 for the
  // zero, 6 for the rest. A locator that starts with a zero byte reads as empty.
  EXPECT_EQ(Names_LinkLocator(std::string("[UIL]\n\0x.nfo\n", 13)), "");
  EXPECT_EQ(Names_LinkLocator("no marker\nx.nfo"), "");
  // Eight lines give three entries: comments, section headers, the value without a name and the
  // unclosed header yield none, while a bare word counts as a name with an empty value.
  const std::vector<NameEntry> entries =
      Names_ParseEntries("a=1\n; comment\n# too\n[ Sec ]\n b = two words \nbare\n=nameless\n[open");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].section, "");
  EXPECT_EQ(entries[1].section, "Sec");
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_EQ(entries[1].value, "two words");
  EXPECT_EQ(entries[2].name, "bare");
  EXPECT_EQ(entries[2].value, "");
}

}  // namespace
}  // namespace kelto::front

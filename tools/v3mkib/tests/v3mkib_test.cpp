// The fixture writer: what a description makes, read back through the
// engine's read paths, and the command's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_chain.h"
#include "server/legacy/v3_choices.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_named_items.h"
#include "tools/v3mkib/v3mkib.h"

namespace kelto::tools {
namespace {

using namespace legacy;

// Checks the fixture writer by building files in a temporary directory and reading them back. One
// test reads records, chains and names with the low-level classes, one opens infobases through the
// engine's method entry, and one runs the command as a separate process and compares its exit code
// and output file with what each description calls for.
class V3MkibTest : public ::testing::Test {
 protected:
  kelto::testing::TempDir dir_{"v3mkib"};
  // dir_ has to be declared first, because this initializer asks it for a path; it is also
  // destroyed after the setting that points into it.
  kelto::testing::ScopedEnv registry_{"KELTO_REGISTRY_DIR", dir_.Path("registry")};
  kelto::testing::ServerStateScope state_;
  kelto::testing::ThreadMessages messages_;
};

TEST_F(V3MkibTest, DescriptionReadsBackInEveryVersion) {
  for (const char* minor : {"10", "14", "15", "16"}) {
    for (const char* variant : {"0", "1"}) {
      const std::string path = dir_.Path(std::string("f") + minor + variant + ".nfo");
      V3Mkib_Build(std::string("minor ") + minor + "\nvariant " + variant +
                       "\ntitle \"A fixture\"  # comment\n"
                       "record 5 \"two words\" -7 11\nrecord 5 alpha 3 12\nsequence 6 700\n"
                       "chain hello chains\nchainbytes 9000 4\nnames ann bob carol\n",
                   path);
      V3DataFile df;
      V3OpenOptions o;
      o.opener_key = kV3OpenerKey;
      df.Open(path, kV3ReadOnly, o);
      // A file asked for as minor 14 reports 15, while 10, 15 and 16 come back unchanged.
      EXPECT_EQ(df.minor(), std::string(minor) == "14" ? 15 : std::stoi(minor));
      V3FileContainer c;
      c.Attach(df, "", true);
      // Records in key order.
      V3BTree five(c, 5, kV3FixtureLayout);
      V3Cursor cur(five, kV3ModeFile);
      cur.Open(kV3AtFirst);
      V3Record r(kV3FixtureLayout);
      cur.Current(r);
      // alpha was stored second but is read first, so the cursor follows the key and not the order
      // of insertion.
      EXPECT_EQ(r.Text(8), "alpha");
      ASSERT_TRUE(cur.Next());
      cur.Current(r);
      EXPECT_EQ(r.Text(8), "two words");
      EXPECT_EQ(static_cast<int32_t>(r.U32(40)), -7);
      // A count of 700 makes 699 the last number. The probe starts with value 0, so reading 699
      // from it afterwards shows that Find filled it from the stored record.
      V3Record probe = V3Fixture_Record("", 699, 0);
      EXPECT_TRUE(V3BTree(c, 6, kV3FixtureLayout).Find(probe));
      EXPECT_EQ(probe.U32(44), 699u);
      // Chains through the chain tree.
      V3BTree chains(c, kV3FixtureChainTree, kV3FixtureChainLayout);
      V3Record link(kV3FixtureChainLayout);
      // Ordinal 1 is the chainbytes chain, as the text chain before it took 0.
      link.SetU32(8, 1);
      ASSERT_TRUE(chains.Find(link));
      V3Stream s;
      s.OpenRead(c, link.Location(12), kV3FixtureChainType);
      std::vector<uint8_t> got(9000);
      EXPECT_EQ(s.Read(got), 9000u);
      EXPECT_EQ(got, V3Fixture_Pattern(9000, 4));
      V3NameTable names;
      names.Open(c);
      EXPECT_EQ(names.Find("carol"), 3u);
    }
  }
}

TEST_F(V3MkibTest, AnInfobaseDescriptionOpensInTheEngine) {
  for (int minor : {10, 14, 16}) {
    const std::string path = dir_.Path("ib" + std::to_string(minor) + ".nfo");
    V3Mkib_Build("minor " + std::to_string(minor) + "\ntitle \"Old Laws\"\nnames alpha beta\ninfobase\n", path);
    V3CreateSessionBlock session{};
    session.head = {kV3CreateSession, kV3InterfaceVersion, sizeof session, 0, nullptr};
    session.entry = &V3Engine_MethodEntry;
    ASSERT_EQ(V3Engine_MethodEntry(&session.head), 0);
    V3OpenBlock open{};
    // Creating the session fills in the handle that this call passes on; the open in turn gives
    // the infobase handle for the calls below.
    open.head = {kV3OpenInfobase2, kV3InterfaceVersion, sizeof open, 0, session.head.handle};
    open.path = path.c_str();
    open.application = "Kelto Perusa";
    open.user = "Guest";
    open.password = "";
    ASSERT_EQ(V3Engine_MethodEntry(&open.head), 0) << minor << ": " << V3Engine_LastErrorText();
    auto* ib = static_cast<V3EngineHandle*>(open.infobase);
    char title[128] = {};
    V3InfobaseInfo info{};
    info.title = title;
    V3InfoBlock described{};
    described.head = {kV3InfobaseInfo, kV3InterfaceVersion, sizeof described, 0, ib};
    described.info = &info;
    ASSERT_EQ(V3Engine_MethodEntry(&described.head), 0) << V3Engine_LastErrorText();
    EXPECT_STREQ(title, "Old Laws");
    V3ItemIdBlock text{};
    // The description names only alpha and beta, so this item has to come from what the infobase
    // statement adds.
    text.head = {kV3ItemIdByName, kV3InterfaceVersion, sizeof text, 0, ib};
    text.name = kV3TextClassName;
    text.kind = kV3KindTextClass;
    EXPECT_EQ(V3Engine_MethodEntry(&text.head), 0) << V3Engine_LastErrorText();
    V3MethodBlock close{kV3CloseInfobase, kV3InterfaceVersion, sizeof close, 0, ib};
    EXPECT_EQ(V3Engine_MethodEntry(&close), 0);
    V3MethodBlock end{kV3FreeSession, kV3InterfaceVersion, sizeof end, 0, session.head.handle};
    V3Engine_MethodEntry(&end);
  }
}

TEST_F(V3MkibTest, CommandRefusesBadDescriptions) {
  const std::string program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/v3mkib";
  // The first case shows that a good description succeeds; the others each break one rule of the
  // parser, such as an unclosed quote or a value after infobase.
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"minor 15\nrecord 5 a 1 2\n", 0},
      {"minor 12\n", 1},
      {"record 5 a\n", 1},
      {"bogus 1\n", 1},
      {"title \"open\n", 1},
      {"infobase now\n", 1},
  };
  for (const Case& k : cases) {
    const std::string desc = dir_.Path("d.txt"), out = dir_.Path("d.nfo");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the command starts.
    std::ofstream(desc) << k.text;
    std::vector<std::string> argv{program, desc, out};
    auto p = sys::Process::Start(argv, {});
    ASSERT_TRUE(p);
    p->Wait(sys::kInfinite);
    EXPECT_EQ(p->exit_code(), k.code) << k.text;
    EXPECT_EQ(std::filesystem::exists(out), k.code == 0) << k.text;
    // The cases share one output path, so a file left by one would spoil the existence check of
    // the next. Removing an absent file is no error.
    std::filesystem::remove(out);
  }
}

}  // namespace
}  // namespace kelto::tools

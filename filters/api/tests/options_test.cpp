// The option store: option strings, INI files, registry defaults, layered
// readers, writers and member lists.
#include <gtest/gtest.h>

#include "filters/api/src/internal.h"
#include "filters/api/tests/test_support.h"
#include "platform/registry/registry.h"

namespace kelto::flt::test {
namespace {

// Checks that options read the same way whether they come from an option string, an INI file or
// the registry, and that what the writers produce can be read back. Str and Entries turn a
// reader's content into values that are easy to compare. Entries continues from the section chosen
// last, so tests call IbxFlt_OptFindSectionA before it. Each reader that is opened is closed
// again, and the tests on OptionStoreTest keep their registry keys below the session's tools root.
std::string Str(FLTOPTREAD* r, const char* key) {
  char buffer[64];
  return IbxFlt_OptGetStrA(r, key, "<none>", buffer, sizeof buffer) ? buffer : "<none>";
}

std::vector<std::string> Entries(FLTOPTREAD* r) {
  std::vector<std::string> out;
  // Both buffers have the same size because the call takes a single size for the two.
  char key[64], value[64];
  while (IbxFlt_OptGetNextEntryA(r, key, value, sizeof key)) out.push_back(std::string(key) + "=" + value);
  return out;
}

TEST(OptionString, SectionsAndEntries) {
  // Text outside the braces is ignored, and the a=2 of the ChainFlt group must not replace the a=1
  // of Options.
  FLTOPTREAD* r = IbxFlt_OpenParseOptA(nullptr, "junk {Options: a = 1 ; [S] b=x ;c} {ChainFlt X: a=2}");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IbxFlt_OptGetIntA(r, "a", 0), 1);
  EXPECT_EQ(IbxFlt_OptGetIntA(r, "b", -1), -1);  // only inside a section
  // Keys are found regardless of case, and so are section names, as "s" below shows.
  EXPECT_EQ(Str(r, "A"), "1");
  EXPECT_EQ(IbxFlt_OptFindSectionA(r, "s"), 1);
  // An entry without "=" is kept with an empty value.
  EXPECT_EQ(Entries(r), (std::vector<std::string>{"b=x", "c="}));
  char buffer[16];
  EXPECT_EQ(IbxFlt_OptGetSectionStrA(r, "S", "b", nullptr, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "x");
  EXPECT_EQ(IbxFlt_OptFindSectionA(r, "T"), 0);
  // A null name goes back to the entries before the first section.
  EXPECT_EQ(IbxFlt_OptFindSectionA(r, nullptr), 1);
  EXPECT_EQ(Entries(r), std::vector<std::string>{"a=1"});
  IbxFlt_CloseParseOpt(r);
}

TEST(OptionString, GroupsAndTheirMembers) {
  const auto groups = ParseOptionGroups(
      "{Options:RecID=1}{ChainFlt\\FileSplitter: Level=2}{ChainFlt Base::Variant: x=1}"
      "{TransformCmd:}{OptionsIgnored: y=2}{open");
  // Six groups are begun, but "{open" has no closing brace and is dropped.
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].word, "Options");
  EXPECT_EQ(groups[0].body, "RecID=1");
  EXPECT_EQ(groups[1].word, "ChainFlt");
  EXPECT_EQ(groups[1].member, "FileSplitter");
  // The double colon belongs to the member's name and does not end the group's head.
  EXPECT_EQ(groups[2].member, "Base::Variant");
  // The word is recognised as a prefix, so "TransformCmd" splits into Transform and Cmd, and
  // "OptionsIgnored" still counts as Options.
  EXPECT_EQ(groups[3].word, "Transform");
  EXPECT_EQ(groups[3].member, "Cmd");
  EXPECT_EQ(groups[4].word, "Options");
}

TEST(OptionString, WithoutAnOptionsGroupThereIsNoReader) {
  EXPECT_EQ(IbxFlt_OpenParseOptA(nullptr, "{ChainFlt X: a=1}"), nullptr);
  EXPECT_EQ(IbxFlt_OpenParseOptA(nullptr, ""), nullptr);
  // A null reader is accepted and yields the default, so callers need no check of their own.
  EXPECT_EQ(IbxFlt_OptGetIntA(nullptr, "a", 5), 5);
}

TEST(OptionString, IniFilesHaveCommentLines) {
  kelto::testing::TempDir dir("fltini");
  const std::string path = dir.Path("tool.ini");
  // Covers a comment at the line start, one after blanks, and a semicolon within a value, which
  // starts no comment.
  WriteFile(path, "; a comment\r\nkey = one ; two\r\n  ;x=1\r\n[Sect]\r\ny=2\r\n");
  FLTOPTREAD* r = IbxFlt_OpenParseOptA(nullptr, path.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Str(r, "key"), "one ; two");  // a semicolon only separates option strings
  EXPECT_EQ(Str(r, "x"), "<none>");
  EXPECT_EQ(IbxFlt_OptFindSectionA(r, "Sect"), 1);
  EXPECT_EQ(Entries(r), std::vector<std::string>{"y=2"});
  IbxFlt_CloseParseOpt(r);
}

class OptionStoreTest : public FilterTest {};

TEST_F(OptionStoreTest, TheOptionStringWinsOverTheRegistry) {
  SetValue("ToFlt\\X\\Options", "Both", "registry");
  SetValue("ToFlt\\X\\Options", "Only", "7");
  SetValue("ToFlt\\X\\Options\\Sect", "k", "v");
  reg::Key key;
  ASSERT_EQ(OpenToolKey(session_, "ToFlt", "X", &key), 0u);
  // "Both" is set in the string and in the registry, "Only" and the section just in the registry,
  // so one reader shows both the precedence and the fallback.
  FLTOPTREAD* r = IbxFlt_OpenParseOptA(key.get(), "{Options: Both=string}");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Str(r, "Both"), "string");
  EXPECT_EQ(IbxFlt_OptGetIntA(r, "Only", 0), 7);
  EXPECT_EQ(IbxFlt_OptFindSectionA(r, "Sect"), 1);
  EXPECT_EQ(Entries(r), std::vector<std::string>{"k=v"});
  IbxFlt_CloseParseOpt(r);
  // Without an option string the reader shows the registry values alone.
  r = IbxFlt_OpenParseOptA(key.get(), nullptr);
  EXPECT_EQ(Str(r, "Both"), "registry");
  IbxFlt_CloseParseOpt(r);
}

TEST_F(OptionStoreTest, RegistryMembersRunInPositionOrder) {
  // A member's position is the unnamed value of its key. The order 0, 1, 2 differs from both the
  // alphabetical order and the order of writing, so neither can pass by chance.
  SetValue("ToFlt\\X\\ChainFlt\\Zed", "", "0");
  SetValue("ToFlt\\X\\ChainFlt\\Alpha", "", "2");
  SetValue("ToFlt\\X\\ChainFlt\\Mid", "", "1");
  SetValue("ToFlt\\X\\ChainFlt\\Mid", "Local", "mine");
  SetValue("ToFlt\\X\\ChainFlt\\Far", "", "40");  // positions from 32 are ignored
  // The tool registered as Mid has options of its own; a value set at the member, such as Local,
  // wins over them, and Own shows through.
  SetValue("ChainFlt\\Mid\\Options", "Local", "registered");
  SetValue("ChainFlt\\Mid\\Options", "Own", "registered");
  reg::Key key;
  ASSERT_EQ(OpenToolKey(session_, "ToFlt", "X", &key), 0u);
  std::vector<Member> members = ToolMembers(session_, key.get(), nullptr, "ChainFlt");
  std::vector<std::string> names;
  for (const Member& m : members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "Mid", "Alpha"}));
  EXPECT_EQ(Str(members[1].reader, "Local"), "mine");
  EXPECT_EQ(Str(members[1].reader, "Own"), "registered");
  // The caller owns the members' readers and has to close each one.
  for (Member& m : members) IbxFlt_CloseParseOpt(m.reader);
  // The registry holds three usable members, yet the count is 2: the ChainFlt groups of the string
  // are counted in their place, and the Options group is not.
  EXPECT_EQ(MemberCount(key.get(), "{ChainFlt A:}{Options:}{ChainFlt B:}", "ChainFlt"), 2);
}

TEST_F(OptionStoreTest, WritersWriteRegistryAndText) {
  reg::Key root;
  ASSERT_EQ(reg::Key::Create(session_->tools_root, "Temp", &root), 0u);
  FLTOPTWRITE* w = OpenRegistryOptionWriter(root.get());
  EXPECT_EQ(IbxFlt_OptWriteEntryA(w, "top", "1"), 0);
  EXPECT_EQ(IbxFlt_OptWriteSectionA(w, "Sect", 1), 0);
  EXPECT_EQ(IbxFlt_OptWriteIntA(w, "n", -5), 0);
  // A section name of 300 characters is refused, and entries are refused too until a valid section
  // is chosen. Otherwise "lost" would land in the section before.
  EXPECT_EQ(IbxFlt_OptWriteSectionA(w, std::string(300, 'x').c_str(), 0), -901);
  EXPECT_EQ(IbxFlt_OptWriteEntryA(w, "lost", "1"), -901);
  // A null section goes back to the top, which is why "again" is found at the root below.
  EXPECT_EQ(IbxFlt_OptWriteSectionA(w, nullptr, 0), 0);
  EXPECT_EQ(IbxFlt_OptWriteEntryA(w, "again", "2"), 0);
  CloseOptionWriter(w);
  EXPECT_EQ(IbxFlt_OptWriteEntryA(nullptr, "k", "v"), -910);
  EXPECT_EQ(RegString(root.get(), "top").value_or(""), "1");
  EXPECT_EQ(RegString(root.get(), "again").value_or(""), "2");
  reg::Key sect;
  ASSERT_EQ(reg::Key::Open(root.get(), "Sect", &sect), 0u);
  // Integers are stored as text.
  EXPECT_EQ(RegString(sect.get(), "n").value_or(""), "-5");

  FLTOPTWRITE* t = OpenTextOptionWriter();
  TextOptionWriterGroup(t, "Options");
  IbxFlt_OptWriteEntryA(t, "a", "1");
  IbxFlt_OptWriteSectionA(t, "S", 0);
  IbxFlt_OptWriteIntA(t, "b", 2);
  // Ends the group; the closing brace is needed before the text can be read back.
  TextOptionWriterEnd(t);
  // Copied into a string of its own, since the writer is closed before the text is parsed.
  const std::string text = TextOptionWriterText(t);
  EXPECT_EQ(text, "{Options: a=1; [S] b=2; } ");
  CloseOptionWriter(t);
  FLTOPTREAD* r = IbxFlt_OpenParseOptA(nullptr, text.c_str());  // reads back
  EXPECT_EQ(IbxFlt_OptGetIntA(r, "a", 0), 1);
  // With a null buffer the call only tells whether the entry exists.
  EXPECT_EQ(IbxFlt_OptGetSectionStrA(r, "S", "b", nullptr, nullptr, 0), 1);
  IbxFlt_CloseParseOpt(r);
}

TEST_F(OptionStoreTest, OptionStringsGoIntoTheRegistryAndCopyBack) {
  reg::Key tool;
  ASSERT_EQ(OpenToolKey(session_, "ToFlt", "W", &tool, true), 0u);
  // Each group goes to its own place: a section in Options becomes the subkey Options\FromFlt, a
  // member becomes ChainFlt\Tag, and the group without a name writes to the tool key itself.
  ASSERT_EQ(WriteOptionGroups(tool.get(), "{Options:[FromFlt]SendStyDefOnApply=1}{ChainFlt\\Tag: k=v}{: Top=1}"), 0);
  reg::Key key;
  ASSERT_EQ(reg::Key::Open(tool.get(), "Options\\FromFlt", &key), 0u);
  EXPECT_EQ(RegString(key.get(), "SendStyDefOnApply").value_or(""), "1");
  ASSERT_EQ(reg::Key::Open(tool.get(), "ChainFlt\\Tag", &key), 0u);
  EXPECT_EQ(RegString(key.get(), "k").value_or(""), "v");
  EXPECT_EQ(RegString(tool.get(), "Top").value_or(""), "1");
  reg::Key copy;
  ASSERT_EQ(reg::Key::Create(session_->tools_root, "Copy", &copy), 0u);
  EXPECT_EQ(IbxFlt_CopyReg(tool.get(), copy.get()), 0);
  // The copy is checked two levels down, which shows that subkeys are copied too.
  ASSERT_EQ(reg::Key::Open(copy.get(), "Options\\FromFlt", &key), 0u);
  EXPECT_EQ(RegString(key.get(), "SendStyDefOnApply").value_or(""), "1");
  char* text = nullptr;
  EXPECT_EQ(IbxFlt_NewOptionStringA("{Options:a=1}", &text), 0);
  EXPECT_STREQ(text, "{Options:a=1}");
  // The string made by IbxFlt_NewOptionStringA belongs to the caller, who gives it back through
  // this call.
  IbxFlt_DestroyOptionStringA(text);
}

}  // namespace
}  // namespace kelto::flt::test

// The WordPerfect writers through the filter interface: TF scripts exported
// with the Script From filter into "wp5" and "Wp7", compared with golden
// files that Debian's libwpd tools (wpd2text, wpd2raw) read back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "filters/api/ibxflt.h"
#include "filters/api/tf_format.h"
#include "filters/export/tests/export_test_util.h"
#include "filters/export/wp5_writer.h"
#include "filters/export/wp6_writer.h"
#include "filters/export/wp_output.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::flt {
namespace {

using test::BinDir;
using test::ProgramRun;
using test::ReadFile;
using test::RunProgram;
using test::WriteFile;

using wp6::Wp6Writer;

// The list holds ints and each is narrowed by the cast, so values above 127 such as 0xFF can be
// written plainly. Pushing characters one at a time keeps zero bytes, which a string built from a
// C literal would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Used on both sides of a comparison with a reader's output, since the readers break and space
// lines in their own way: "first part" and "first\npart\n" both become "firstpart".
std::string NoBlanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  return text;
}

// Gives each test a fresh folder that holds the registry, the scripts, the outputs and a "tmp"
// subfolder named by TEMP. Tests either run a script through the whole filter chain with Export,
// or drive a writer or session by hand, and then look at the bytes and at what is left in the
// temporary folder.
class WpTest : public ::testing::Test {
 protected:
  WpTest() {
    // The members are initialised before this body runs, so both environment variables already
    // point into the test's own folder when the session begins.
    EXPECT_EQ(IbxFlt_BeginToolSession(nullptr, nullptr, 0, &session_), 0);
    IbxFlt_AutoRegisterToolsA(session_, 0, (BinDir() + "/FltScript4.so").c_str());
    IbxFlt_AutoRegisterToolsA(session_, 0, (BinDir() + "/Wp5Filt.so").c_str());
    IbxFlt_AutoRegisterToolsA(session_, 0, (BinDir() + "/Wp6Filt.so").c_str());
    // The writers need this folder for their temporary streams: opening an output while TEMP names
    // a folder that does not exist answers -903. TempFiles also iterates over it and would throw
    // if it were missing.
    std::filesystem::create_directory(temp_);
  }
  ~WpTest() override { IbxFlt_EndToolSession(session_); }

  // Exports a script through the tool; the document written.
  std::string Export(const std::string& script, const char* tool, const char* out_name = "out.wpd") {
    // The script's name is the same for every call, so a second Export in one test overwrites the
    // first script. The output is overwritten too unless another name is given.
    const std::string in = dir_.Path("in.tfs"), out = dir_.Path(out_name);
    WriteFile(in, script);
    FLTSESSION* fs = nullptr;
    EXPECT_EQ(IbxFlt_BeginConversionSessionA(session_, tool, nullptr, &fs), 0);
    // EXPECT_EQ does not stop the function, so a null session has to be caught before it is used.
    // The text returned matches no real document, which makes the caller's own comparison fail as
    // well.
    if (!fs) return "<no session>";
    FLTTOOL* from = nullptr;
    EXPECT_EQ(IbxFlt_LoadFromFilterA(fs, "Script", nullptr, &from), 0);
    EXPECT_EQ(IbxFlt_OpenOutputFileA(fs, out.c_str()), 0);
    EXPECT_EQ(IbxFlt_ParseFileA(from, in.c_str()), 0) << IbxFlt_GetErrorA();
    // The document must be closed before it is read: until then the output's name still shows
    // whatever file was there before, as AnExportThatFailsKeepsTheFileItWouldReplace checks.
    EXPECT_EQ(IbxFlt_CloseOutputFile(fs), 0);
    IbxFlt_UnloadFromFilter(from);
    IbxFlt_EndFilterSession(fs);
    return ReadFile(out);
  }

  // Files left in the temporary folder.
  size_t TempFiles() const { return std::distance(std::filesystem::directory_iterator(temp_), {}); }

  // The order of these members matters. temp_ is built from dir_, and the two environment settings
  // are built from both. Destruction runs the other way round, after the destructor's body has
  // ended the session, so the folder outlives everything that points into it.
  kelto::testing::TempDir dir_{"wp"};
  std::string temp_ = dir_.Path("tmp");
  kelto::testing::ScopedEnv env_{"KELTO_REGISTRY_DIR", dir_.path()};
  kelto::testing::ScopedEnv temp_env_{"TEMP", temp_};
  TOOLSESSION* session_ = nullptr;
};

// ---- WordPerfect 5.x ----

TEST_F(WpTest, TheEmptyWp5DocumentIs76Bytes) {
  // The offsets add up as follows: a 16-byte prefix, then an index block of 50 bytes (a 10-byte
  // head and five 10-byte entries, of which two are used), so the first packet lies at 66. Its 8
  // bytes lead to the second at 74, whose 2 bytes lead to 76, where the text would begin.
  const std::string doc = Export("", "wp5");
  std::string expected = Bytes({0xFF, 'W', 'P', 'C', 76, 0, 0, 0, 1, 10, 0, 1, 0, 0, 0, 0});
  // The index block: the type-6 packet and the graphics packet.
  expected += Bytes({0xFB, 0xFF, 5, 0, 50, 0, 0, 0, 0, 0});
  // An entry holds a two-byte type, a four-byte length and a four-byte offset, low byte first:
  // here type 6, 8 bytes long, at 66.
  expected += Bytes({6, 0, 8, 0, 0, 0, 66, 0, 0, 0});
  expected += Bytes({8, 0, 2, 0, 0, 0, 74, 0, 0, 0});
  // The three unused entries would take 30 bytes, but the block's 50 count its 10-byte head as
  // well: 10 + 10 + 10 + 20 = 50.
  expected += std::string(20, '\0');
  expected += Bytes({0x08, 0x00, 0x7C, 0x00, 0x78, 0x00, 0x00, 0x00});
  expected += Bytes({0, 0});
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(TempFiles(), 0u);
}

// The script spells the bytes as \x80 to \xFF so that the file itself stays ASCII. Each must come
// out as four bytes, with the character's number before its set, between two 0xC0.
TEST_F(WpTest, Wp5TextBeyondAsciiGoesAsExtendedCharacters) {
  std::string script = "TF_TEXT \"";
  for (int b = 0x80; b <= 0xFF; ++b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    script += hex;
  }
  script += " a\"\n";
  const std::string doc = Export(script, "wp5");
  std::string expected;
  for (int b = 0x80; b <= 0xFF; ++b) {
    // The expectation uses the same table as the writer, so this loop checks how characters are
    // framed and not whether the table is right. The fixed check for 0xE9 below covers one entry
    // independently.
    const wp::WpChar c = wp::WpCharOf(static_cast<unsigned char>(b));
    expected += Bytes({0xC0, c.number, c.set, 0xC0});
  }
  expected += " a";
  // With no styles defined, the text starts at 76, the length of the empty document.
  EXPECT_EQ(doc.substr(76), expected);
  // 0xE9 is the 106th character written, so it lies at 76 + 4 * 105 = 496. It must be character 41
  // of set 1.
  EXPECT_EQ(doc.substr(76 + 4 * (0xE9 - 0x80), 4), Bytes({0xC0, 41, 1, 0xC0}));
}

TEST_F(WpTest, Wp5FifthPacketOpensASecondIndexBlock) {
  // Three styles: with the type-6 packet four entries; the graphics packet
  // at close is the fifth.
  std::string script;
  for (const char* n : {"A", "B", "C"}) script += std::string("TF_DEFINE_FIELD \"") + n + "\" {style}\n";
  const std::string doc = Export(script, "wp5");
  // Reads a little-endian number. Each byte passes through uint8_t first, because a plain char of
  // 0x80 or more could be negative and would set all the higher bits when widened.
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(doc[at]) | static_cast<uint8_t>(doc[at + 1]) << 8 |
                                 static_cast<uint8_t>(doc[at + 2]) << 16 | static_cast<uint8_t>(doc[at + 3]) << 24);
  };
  // The last four bytes of a block's 10-byte head give the offset of the next block. They are zero
  // in the empty document, where one block is enough.
  const uint32_t second = u32(16 + 6);
  // The first block ends at 16 + 50 = 66, so a second one must lie behind it. These two assertions
  // also keep the substr calls below within the document.
  ASSERT_GT(second, 66u);
  ASSERT_LT(second + 50, doc.size());
  EXPECT_EQ(doc.substr(second, 10), Bytes({0xFB, 0xFF, 5, 0, 50, 0, 0, 0, 0, 0}));
  EXPECT_EQ(doc.substr(second + 10, 2), Bytes({8, 0}));
  // The styles' packets are 256, 257 and 258 in the first block.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(doc.substr(16 + 20 + 10 * i, 2), Bytes({i, 1}));
}

// Entries start at 16 + 10 = 26 with the type-6 packet, so 36 is the second entry and 46 the
// third. The initial codes (type 3) come second and the level's own style, packet 256, follows.
// The type-6 packet's eight bytes fill 66 to 73, which puts the initial codes at 74.
TEST_F(WpTest, Wp5NormalLevelMakesAnInitialCodesPacket) {
  const std::string doc =
      Export("TF_DEFINE_LEVEL_STYLE \"Normal Level\" {style char={char bold=1} para={para}}\n", "wp5");
  EXPECT_EQ(doc.substr(16 + 20, 2), Bytes({3, 0}));
  EXPECT_EQ(doc.substr(16 + 30, 2), Bytes({0, 1}));
  // Bold on in the initial codes.
  EXPECT_EQ(doc.substr(74, 3), Bytes({0xC3, 12, 0xC3}));
}

// Pieces of the document area that small scripts write, as a table.
TEST_F(WpTest, Wp5Pieces) {
  // The piece is a std::string and not a C string because most pieces contain zero bytes.
  struct Case {
    const char* what;
    const char* script;
    std::string piece;
  };
  // In these functions the length after the first two bytes counts everything that follows it, up
  // to the closing byte. For TF_GENERATE 1 that is 12 characters plus the 4 bytes of the tail, 16.
  // For the style "In" it is 15 zeros, 6 bytes with the name and a tail of 4, 25; "Out" has one
  // letter more, so 26. The nested-style script also switches on "out" where "Out" was defined, so
  // names must match without regard to case.
  const Case cases[] = {
      {"bold on, then off at a format without it",
       "TF_CHARFORMAT {char bold=1}\nTF_TEXT \"b\"\nTF_CHARFORMAT {char italic=0}\n",
       Bytes({0xC3, 12, 0xC3, 'b', 0xC4, 12, 0xC4})},
      {"a row of three single cells",
       "TF_BEGIN_TABLE null 3\nTF_BEGIN_ROW\nTF_BEGIN_CELL\nTF_BEGIN_CELL\nTF_BEGIN_CELL\nTF_BEGIN_ROW\n",
       Bytes({0xDC, 0x01, 20, 0, 0, 0, 0, 0, 3, 0, 0, 6 + 128, 9, 0, 9, 0, 0x09, 0x08, 0, 0, 20, 0, 1, 0xDC})},
      {"the second cell spans two columns",
       "TF_BEGIN_TABLE null 3\nTF_BEGIN_ROW\nTF_BEGIN_CELL\nTF_BEGIN_CELL null 0x01000000\nTF_BEGIN_ROW\n",
       Bytes({6 + 128, 9, 0, 9, 0, 1, 0})},
      {"a graphic placed with width 0 takes the width of its data",
       "TF_OK_KELTO_OBJECT \"G\" {object data=\"g.wpg\"}\nTF_DEFINE_KELTO_OBJECT \"G\" {object}\n"
       "TF_KELTO_OBJECT \"G\" {place height=1200}\n",
       Bytes({0xDA, 0, 121, 0, 0, 0, 0, 0, 0x34, 0x12, 1000 & 0xFF, 1000 >> 8})},
      {"TF_GENERATE 1 writes a function whose lengths count its twelve characters", "TF_GENERATE 1\n",
       Bytes({0xD8, 0, 16, 0}) + "3 1, 4  8:90" + Bytes({16, 0, 0, 0xD8})},
      {"TF_GENERATE 2 writes the date function", "TF_GENERATE 2\nTF_GENERATE 3\n",
       Bytes({0xD8, 3, 6, 0, 2, 0, 6, 0, 3, 0xD8})},
      {"a style switched on inside another goes off first",
       "TF_DEFINE_CHAR_STYLE \"Out\" {style}\nTF_DEFINE_CHAR_STYLE \"In\" {style}\n"
       "TF_CHAR_STYLE \"out\"\nTF_CHAR_STYLE \"In\"\nTF_END_CHAR_STYLE \"Out\"\n",
       Bytes({0xDB, 1, 25, 0}) + std::string(15, '\0') + Bytes({2, 0, 0, 'I', 'n', 0, 25, 0, 1, 0xDB,
                                                                0xDB, 3, 5, 0, 0, 5, 0, 3, 0xDB, 0xDB, 1, 26, 0})},
  };
  // The graphic: a 16-byte file head, then a head whose bytes 3-6 give its
  // width 0x1234 and height 1000.
  WriteFile(dir_.Path("g.wpg"), std::string(16, 'h') + Bytes({0x0F, 0, 0, 0x34, 0x12, 1000 & 0xFF, 1000 >> 8}) +
                                    std::string(9, '\0') + "data");
  // Each script gets a complete document of its own, so style numbers start afresh in every case.
  // The piece may lie anywhere in the file, including the index and the packets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = Export(c.script, "wp5");
    EXPECT_NE(doc.find(c.piece), std::string::npos);
  }
  EXPECT_EQ(TempFiles(), 0u);
}

// ---- WordPerfect 6/7 ----

uint32_t U32At(const std::string& d, size_t at) {
  // Does no range check: the caller must know that at + 3 lies inside the string. The casts
  // through uint8_t keep bytes of 0x80 and above from being sign-extended.
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8 |
                               static_cast<uint8_t>(d[at + 2]) << 16 | static_cast<uint8_t>(d[at + 3]) << 24);
}

TEST_F(WpTest, TheEmptyWp6DocumentIsItsPrefixAndIndexHeader) {
  // The 16-byte prefix and the 14-byte index header make 30, which is also the number the prefix
  // gives as the start of the text. The 1 in the index header counts the header itself, so no
  // packets follow.
  EXPECT_EQ(Export("", "Wp7"), Bytes({0xFF, 'W', 'P', 'C', 30, 0, 0, 0, 1, 10, 2, 0, 0, 0, 0, 0,  //
                                      2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(TempFiles(), 0u);
}

// The same check as for wp5, with 0xF0 as the framing byte and the text at 30, since plain text
// makes no packets.
TEST_F(WpTest, Wp6TextGoesThroughTheCharacterTable) {
  std::string script = "TF_TEXT \"";
  for (int b = 0x80; b <= 0xFF; ++b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    script += hex;
  }
  script += " a\"\n";
  const std::string doc = Export(script, "Wp7");
  std::string expected;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const wp::WpChar c = wp::WpCharOf(static_cast<unsigned char>(b));
    expected += Bytes({0xF0, c.number, c.set, 0xF0});
  }
  // Here a space is not written as 0x20 but as the single byte 0x80.
  expected += Bytes({0x80, 'a'});
  EXPECT_EQ(doc.substr(30), expected);
  // These two offsets check the table against fixed values: 0xA9 lies at 30 + 4 * 41 = 194 and
  // must be character 23 of set 4, and 0xE9 must be character 41 of set 1 as in wp5.
  EXPECT_EQ(doc.substr(30 + 4 * (0xA9 - 0x80), 4), Bytes({0xF0, 23, 4, 0xF0}));
  EXPECT_EQ(doc.substr(30 + 4 * (0xE9 - 0x80), 4), Bytes({0xF0, 41, 1, 0xF0}));
}

TEST_F(WpTest, Wp6PacketsOfStreamBLieBehindAllOfStreamA) {
  // The style goes to stream B first; the font of the format after it to A.
  const std::string doc = Export(
      "TF_DEFINE_CHAR_STYLE \"Strong\" {style char={char bold=1}}\nTF_RECORD_NEW\nTF_CHARFORMAT {char}\n", "Wp7");
  // The prefix, the index header and two 14-byte entries take 16 + 14 + 28 = 58 bytes, so packet
  // data starts at 58. The check also guards the reads below.
  ASSERT_GT(doc.size(), 58u);
  EXPECT_EQ(doc.substr(16, 4), Bytes({2, 0, 3, 0}));  // the header and two entries
  EXPECT_EQ(doc.substr(30, 2), Bytes({11, 48}));
  EXPECT_EQ(doc.substr(44, 2), Bytes({0, 85}));
  // Within an entry the packet's size is at byte 6 and its offset at byte 10. The style's entry
  // comes first at 30 and the font's second at 44, yet the data lie the other way round.
  const uint32_t font_at = U32At(doc, 44 + 10), font_size = U32At(doc, 44 + 6);
  EXPECT_EQ(font_at, 58u);
  EXPECT_EQ(U32At(doc, 30 + 10), font_at + font_size);
  EXPECT_EQ(doc.substr(U32At(doc, 30 + 10), 6), Bytes({1, 0, 0, 0, 4, 0}));
  EXPECT_EQ(doc[30 + 4], 0);  // the stream marker is cleared in the file
}

// Opening must reset what the writer remembers of its packets. If fonts or their use counts
// carried over, the second document would differ from the first.
TEST_F(WpTest, Wp6ASecondDocumentOfOneWriterGetsItsOwnRegistry) {
  Wp6Writer writer(nullptr, "Wp7", false);
  const std::string script_path = dir_.Path("w.wpd");
  std::string first, second;
  for (std::string* doc : {&first, &second}) {
    ASSERT_EQ(writer.Open(script_path.c_str()), 0);
    text::CharStyleRecord chars;
    CharFormat_Init(&chars);
    // Three equal formats must share one font packet and raise its use count, not make three
    // packets. The count is in bytes 2 and 3 of the entry, which the last check reads as 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(writer.WriteCode(TF_CHARFORMAT, &chars, 0), 0);
    char text[] = "x";
    EXPECT_EQ(writer.WriteCode(TF_TEXT, text, 0), 0);
    ASSERT_EQ(writer.Close(), 0);
    *doc = ReadFile(script_path);
  }
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.substr(30, 4), Bytes({0, 85, 3, 0}));  // one font, three uses
}

TEST_F(WpTest, Wp6RefusesWhatWasNeverDefinedAndAHeaderOutsideTheDocument) {
  Wp6Writer writer(nullptr, "Wp7", false);
  const std::string path = dir_.Path("r.wpd");
  ASSERT_EQ(writer.Open(path.c_str()), 0);
  char undefined[] = "Undefined";
  EXPECT_LT(writer.WriteCode(TF_CHAR_STYLE, undefined, 0), 0);
  EXPECT_LT(writer.WriteCode(TF_END_PEN, undefined, 0), 0);
  EXPECT_LT(writer.WriteCode(TF_LEVEL_STYLE, undefined, 0), 0);
  // A footer opened here leaves the document's main text, so the header that follows must be
  // refused. The refusal must not disturb the footer, which still has to close normally.
  EXPECT_EQ(writer.WriteCode(TF_FOOTER, nullptr, 0), 0);
  EXPECT_LT(writer.WriteCode(TF_HEADER, nullptr, 0), 0);
  EXPECT_EQ(writer.WriteCode(TF_END_FOOTER, nullptr, 0), 0);
  // Codes it does not handle, without a session to pass them to.
  EXPECT_EQ(writer.WriteCode(TF_TABS, nullptr, 2), 107);
  EXPECT_EQ(writer.WriteCode(TF_HARD_SPACE, nullptr, 0), 107);
  EXPECT_EQ(writer.WriteCode(TF_ROWBRK, nullptr, 0), 107);
  EXPECT_EQ(writer.Close(), 0);
  // The refused and unhandled codes must not have left half a function behind, so an independent
  // reader has to get through the file without an error.
  const ProgramRun run = RunProgram({"wpd2raw", path}, dir_.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(WpTest, OpenFailuresAnswer903AndLeaveNothing) {
  for (const char* tool : {"wp5", "Wp7"}) {
    SCOPED_TRACE(tool);
    // No output folder.
    FLTSESSION* fs = nullptr;
    ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, tool, nullptr, &fs), 0);
    // The folder in this path does not exist, so the output cannot be created beside its final
    // name.
    EXPECT_EQ(IbxFlt_OpenOutputFileA(fs, dir_.Path("missing/out.wpd").c_str()), -903);
    IbxFlt_EndFilterSession(fs);
    // No temporary folder: the output is not left behind either.
    kelto::testing::ScopedEnv temp("TEMP", dir_.Path("no-temp"));
    // The TEMP setting just made lasts until the end of this loop pass. The next tool's first
    // check therefore runs with the fixture's folder again.
    ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, tool, nullptr, &fs), 0);
    EXPECT_EQ(IbxFlt_OpenOutputFileA(fs, dir_.Path("out.wpd").c_str()), -903);
    char text[] = "x";
    // After a failed open the writer must keep answering -903 and not write to streams it never
    // got. Closing and ending the session must then cope with the same state.
    EXPECT_EQ(fs->head->write_code(fs->head->context, TF_TEXT, text, 0), -903);
    IbxFlt_CloseOutputFile(fs);
    IbxFlt_EndFilterSession(fs);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("out.wpd")));
  }
}

TEST_F(WpTest, AnExportThatFailsKeepsTheFileItWouldReplace) {
  const std::string out = dir_.Path("keep.wpd");
  char text[] = "x";
  for (const char* tool : {"wp5", "Wp7"}) {
    SCOPED_TRACE(tool);
    // Written anew for each tool, because the previous pass ended with a finished export that
    // replaced it.
    WriteFile(out, "old");
    FLTSESSION* fs = nullptr;
    {
      // The temporary streams cannot be made.
      kelto::testing::ScopedEnv temp("TEMP", dir_.Path("no-temp"));
      ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, tool, nullptr, &fs), 0);
      EXPECT_EQ(IbxFlt_OpenOutputFileA(fs, out.c_str()), -903);
      IbxFlt_CloseOutputFile(fs);
      IbxFlt_EndFilterSession(fs);
      // The open failed at the temporary streams, not at the output itself, and still the existing
      // file must not have been emptied or removed.
      EXPECT_EQ(ReadFile(out), "old");
    }
    // Abandoned after its first text.
    ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, tool, nullptr, &fs), 0);
    ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, out.c_str()), 0);
    // Opening alone must not touch the file. Its content is replaced when a document closes
    // successfully.
    EXPECT_EQ(ReadFile(out), "old");
    fs->head->write_code(fs->head->context, TF_TEXT, text, 0);
    // Ending the session without closing the output abandons the document: the old file stays and
    // the temporary streams are removed.
    IbxFlt_EndFilterSession(fs);
    EXPECT_EQ(ReadFile(out), "old");
    EXPECT_EQ(TempFiles(), 0u);
    // A finished one replaces it, and leaves a file that happens to bear the
    // name of a partial output alone.
    WriteFile(out + ".part", "mine");
    // The export goes to the same keep.wpd, so a result that begins with the WordPerfect signature
    // shows that "old" was replaced.
    EXPECT_EQ(Export("TF_TEXT \"x\"\n", tool, "keep.wpd").substr(0, 4), "\xFFWPC");
    EXPECT_EQ(ReadFile(out + ".part"), "mine");
    EXPECT_EQ(TempFiles(), 0u);
  }
}

TEST_F(WpTest, TablesWhoseCellsOutgrowTheirColumnsStillRead) {
  // Spans past the column count, more cells than columns, and a cell
  // outside any table, as a careless From filter may send them.
  const std::string script =
      "TF_RECORD_NEW\n"
      "TF_END_TABLE\nTF_BEGIN_ROW\nTF_BEGIN_CELL\nTF_TEXT \"stray\"\n"
      "TF_BEGIN_TABLE {table columns=2} 2\n"
      "TF_BEGIN_ROW\nTF_BEGIN_CELL null 0x00000000\nTF_TEXT \"a\"\n"
      "TF_BEGIN_CELL null 0x05030000\nTF_TEXT \"wide\"\n"
      "TF_BEGIN_ROW\nTF_BEGIN_CELL\nTF_TEXT \"b\"\nTF_BEGIN_CELL\nTF_TEXT \"c\"\n"
      "TF_BEGIN_CELL\nTF_TEXT \"d\"\n"
      "TF_END_TABLE\nTF_TEXT \"after\"\nTF_END_PARA\n";
  // The top byte of a cell's number holds the extra columns and the next one the extra rows, so
  // 0x05030000 asks for six columns and four rows in a table of two columns. Both writers must
  // still produce a file that the readers get through, with the text of the odd cells kept.
  for (const char* tool : {"wp5", "Wp7"}) {
    SCOPED_TRACE(tool);
    const std::string path = dir_.Path(std::string("spans-") + tool + ".wpd");
    // Export reuses out.wpd, so the document is copied to a name of its own for each tool before
    // the readers run.
    WriteFile(path, Export(script, tool));
    const ProgramRun raw = RunProgram({"wpd2raw", path}, dir_.path());
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    const ProgramRun text = RunProgram({"wpd2text", path}, dir_.path());
    EXPECT_EQ(text.exit_code, 0) << text.err;
    for (const char* word : {"stray", "wide", "d", "after"})
      EXPECT_NE(text.out.find(word), std::string::npos) << text.out;
  }
}

TEST_F(WpTest, AnInterfaceVersionOtherThan4xIsRefused) {
  for (const char* library : {"/Wp5Filt.so", "/Wp6Filt.so"}) {
    // The library is loaded directly and its entry point called by hand, because a version number
    // other than the host's own cannot be passed through the normal session calls.
    sys::ModuleHandle m = sys::LoadModule(BinDir() + library);
    ASSERT_NE(m, nullptr);
    auto init = sys::BindExport<TOFLTINIT>(m, "ToFltInit_");
    ASSERT_NE(init, nullptr);
    FLTSESSION* fs = nullptr;
    // The session is begun without a tool, as the writer is set up by the init call below.
    ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, nullptr, nullptr, &fs), 0);
    for (uint32_t version : {0x400u, 0x301u}) {
      FLTTOPROCS procs{};
      procs.size = sizeof procs;
      // Both 0x400 and 0x301 must be refused, and the context must stay null so that a caller has
      // nothing to clean up. 0x4FF is accepted below, while 0x401 without a session is refused
      // with the same -915.
      EXPECT_EQ(init(version, fs, nullptr, "x", &procs), -915) << version;
      EXPECT_EQ(procs.context, nullptr);
    }
    FLTTOPROCS procs{};
    procs.size = sizeof procs;
    EXPECT_EQ(init(0x401, nullptr, nullptr, "x", &procs), -915);
    EXPECT_EQ(init(0x4FF, fs, nullptr, "x", &procs), 0);
    // This frees the context the successful call made. It has to happen before the module is
    // unloaded, since the cleanup function is part of the module. A null context must be accepted
    // too.
    procs.cleanup(procs.context);
    procs.cleanup(nullptr);
    IbxFlt_EndFilterSession(fs);
    sys::FreeModule(m);
  }
}

// Pieces of the document area that small scripts write, as a table.
TEST_F(WpTest, Wp6Pieces) {
  struct Case {
    const char* what;
    const char* script;
    std::string piece;
    // The rows below give three values and so take this default.
    const char* tool = "Wp7";
  };
  // The length of a WordPerfect 6 function counts the whole function, from its first byte to its
  // last, and is repeated just before the end: this one is 16 bytes long. In wp5 the length counts
  // only what follows it.
  const std::string level_on = Bytes({0xDD, 4, 16, 0, 0x82, 1, 1, 0, 3, 0, 1, 0, 0xFF, 16, 0, 0xDD});
  // A cell's spans are stored as totals, so 0x01010000, one extra column and one extra row, is
  // written as 2, 2. Names are written with two bytes a character, hence the zeros in the short
  // style name. In the graphic's case sizes are scaled by 5/6: the definition's width of 1440
  // becomes 1200 (0xB0, 0x04) and the placed height of 1200 becomes 1000 (0xE8, 0x03).
  const Case cases[] = {
      {"a record with a level ends its paragraph and switches the level on again",
       "TF_DEFINE_LEVEL_STYLE \"Book\" {style}\nTF_RECORD_NEW \"Book\"\nTF_TEXT \"x\"\nTF_END_PARA\n",
       Bytes({0xCC}) + Bytes({0xD3, 5})},
      {"... with the style functions", "TF_DEFINE_LEVEL_STYLE \"Book\" {style}\nTF_RECORD_NEW \"Book\"\nTF_END_PARA\n",
       level_on},
      {"a 13-character name of the third paragraph style gets a short name",
       "TF_DEFINE_PARA_STYLE \"A\" {style}\nTF_DEFINE_PARA_STYLE \"B\" {style}\n"
       "TF_DEFINE_PARA_STYLE \"Thirteen char\" {style}\n",
       Bytes({'P', 0, 'S', 0, 't', 0, 'y', 0, 'l', 0, 'e', 0, ' ', 0, '3', 0, 0, 0, 'T', 0})},
      {"a cell spanning two columns and two rows covers the next row's first cell",
       "TF_BEGIN_TABLE null 2\nTF_BEGIN_ROW\nTF_BEGIN_CELL null 0x01010000\nTF_BEGIN_ROW\nTF_BEGIN_CELL\n",
       Bytes({0xD0, 11, 16, 0, 0, 6, 0, 0, 0, 0x85, 0x82, 1, 0x85, 16, 0, 0xD0, 0xD0, 10})},
      {"... and is written with its spans", "TF_BEGIN_TABLE null 2\nTF_BEGIN_ROW\nTF_BEGIN_CELL null 0x01010000\n",
       Bytes({6, 0, 0, 0, 0x85, 2, 2, 0x85, 25, 0, 0xD0})},
      {"a popup inside a popup writes one footnote",
       "TF_RECORD_NEW\nTF_POPUP_LINK\nTF_TEXT \"a\"\nTF_POPUP_LINK\nTF_TEXT \"b\"\nTF_START_LINK_TEXT\n"
       "TF_START_LINK_TEXT\nTF_TEXT \"c\"\n",
       Bytes({2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // the index header: one entry
              6, 8, 1, 0, 0, 0})},
      {"bold on and off", "TF_CHARFORMAT {char bold=1}\nTF_TEXT \"b\"\nTF_CHARFORMAT {char}\n",
       Bytes({'b', 0xF3, 12, 0xF3})},
      {"a graphic placed with width 0 takes the width of its definition",
       "TF_OK_KELTO_OBJECT \"G\" {object data=\"g.wpg\"}\nTF_DEFINE_KELTO_OBJECT \"G\" {object width=1440 height=720}\n"
       "TF_KELTO_OBJECT \"G\" {place height=1200}\n",
       Bytes({0x00, 0x0C, 0x00, 0xB0, 0x04, 0x00, 0xE8, 0x03})},
  };
  // Forty equal bytes carry no usable size, so the width in the graphic's case has to come from
  // the object's definition.
  WriteFile(dir_.Path("g.wpg"), std::string(40, 'g'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = Export(c.script, c.tool);
    EXPECT_NE(doc.find(c.piece), std::string::npos);
  }
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(WpTest, Wp6SpecialStylesFrameLineBreaks) {
  // The third argument turns the special styles on. The other tests that build this writer
  // directly pass false.
  Wp6Writer writer(nullptr, "Wp7", true);
  const std::string path = dir_.Path("s.wpd");
  ASSERT_EQ(writer.Open(path.c_str()), 0);
  EXPECT_EQ(writer.WriteCode(TF_END_LINE, nullptr, 0), 0);
  EXPECT_EQ(writer.Close(), 0);
  const std::string doc = ReadFile(path);
  // "Line Break" is the second style: packet 2.
  const std::string on = Bytes({0xDD, 0, 16, 0, 0x82, 1, 2, 0, 3, 0, 2, 0, 0xFF, 16, 0, 0xDD});
  // Differs from the switch-on function only in its second byte, 2 in place of 0.
  const std::string off = Bytes({0xDD, 2, 16, 0, 0x82, 1, 2, 0, 3, 0, 2, 0, 0xFF, 16, 0, 0xDD});
  const size_t at = doc.find(on);
  ASSERT_NE(at, std::string::npos);
  // The break must come right behind the opening function: 16 bytes of it, 10 bytes of further
  // codes, then 0xCC and at once the switch-off. Searching from the opening function on keeps an
  // earlier match from counting.
  EXPECT_EQ(doc.find(Bytes({0xCC}) + off, at), at + on.size() + 10);
  // The option as the filter's session gives it.
  FLTSESSION* fs = nullptr;
  ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, "Wp7", "{Options: Apply Special Styles=1}", &fs), 0);
  ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, path.c_str()), 0);
  EXPECT_EQ(fs->head->write_code(fs->head->context, TF_END_LINE, nullptr, 0), 0);
  EXPECT_EQ(IbxFlt_CloseOutputFile(fs), 0);
  IbxFlt_EndFilterSession(fs);
  // The option string must lead to the same bytes as the constructor's argument, so the two ways
  // of asking for special styles cannot drift apart.
  EXPECT_EQ(ReadFile(path), doc);
}

TEST_F(WpTest, ASplitExportWritesTwoValidDocuments) {
  for (const char* tool : {"wp5", "Wp7"}) {
    SCOPED_TRACE(tool);
    // The first part switches bold on and never off. The split must close that state in the first
    // document and start the second one clean, so that both can be read on their own.
    WriteFile(dir_.Path("one.tfs"), "TF_RECORD_NEW\nTF_CHARFORMAT {char bold=1}\nTF_TEXT \"first part\"\nTF_END_PARA\n");
    WriteFile(dir_.Path("two.tfs"), "TF_RECORD_NEW\nTF_TEXT \"second part\"\nTF_END_PARA\n");
    FLTSESSION* fs = nullptr;
    ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, tool, nullptr, &fs), 0);
    FLTTOOL* from = nullptr;
    ASSERT_EQ(IbxFlt_LoadFromFilterA(fs, "Script", nullptr, &from), 0);
    ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, dir_.Path("part.wpd").c_str()), 0);
    EXPECT_EQ(IbxFlt_ParseFileA(from, dir_.Path("one.tfs").c_str()), 0);
    // With no names given, the next file's name is derived from the first: part.wpd is followed by
    // part1.wpd, which is read below. The same From filter goes on to parse the second script.
    EXPECT_EQ(IbxFlt_SplitOutputFileA(fs, nullptr, nullptr), 0);
    EXPECT_EQ(IbxFlt_ParseFileA(from, dir_.Path("two.tfs").c_str()), 0);
    EXPECT_EQ(IbxFlt_CloseOutputFile(fs), 0);
    IbxFlt_UnloadFromFilter(from);
    IbxFlt_EndFilterSession(fs);
    const ProgramRun first = RunProgram({"wpd2text", dir_.Path("part.wpd")}, dir_.path());
    const ProgramRun second = RunProgram({"wpd2text", dir_.Path("part1.wpd")}, dir_.path());
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(NoBlanks(first.out), "firstpart");
    EXPECT_EQ(NoBlanks(second.out), "secondpart");
    EXPECT_EQ(TempFiles(), 0u);
  }
}

TEST_F(WpTest, Wp5StylesBeyondTheTablesRoomAreLeftOut) {
  std::string script;
  // Makes 256 definitions, S0 to S255. The first 255 fit, as numbers 0 to 254, and S255 must
  // vanish both from the table and from the place where it is used.
  for (int i = 0; i <= 255; ++i) script += "TF_DEFINE_FIELD \"S" + std::to_string(i) + "\" {style}\n";
  script += "TF_FIELD \"S255\"\nTF_TEXT \"x\"\nTF_FIELD \"S254\"\n";
  const std::string doc = Export(script, "wp5");
  EXPECT_EQ(doc.find("S255"), std::string::npos);
  // The last style is number 254 and is switched on as 255.
  EXPECT_NE(doc.find(Bytes({0xDB, 0, 21, 0}) + std::string(9, '\0') + Bytes({255, 0, 0}) + "S254"), std::string::npos);
  const ProgramRun raw = RunProgram({"wpd2raw", dir_.Path("out.wpd")}, dir_.path());
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
  // The text behind the use of the dropped style must still arrive as ordinary text.
  EXPECT_NE(raw.out.find("insertText(text: x)"), std::string::npos);
}

TEST_F(WpTest, JumpLinksWriteTheirTargetsAndSwitchTheirStyles) {
  char style[] = "Link", target[] = "Target", text[] = "go";
  // The first member is the structure's own size, as in the definition below. The last two
  // pointers stay null, so the link has only a style and a target.
  TfJumpLink link{sizeof(TfJumpLink), style, target, nullptr, nullptr};
  TfShortDefinition definition{sizeof(TfShortDefinition), 0, 0, nullptr};
  {
    wp5::Wp5Writer writer(nullptr, "wp5");
    const std::string path = dir_.Path("l.wp5");
    ASSERT_EQ(writer.Open(path.c_str()), 0);
    // The link's style has to be defined before the jump for the style functions around "go" to be
    // written. The Wp7 half below defines none and still expects the link to be accepted.
    EXPECT_EQ(writer.WriteCode(TF_DEFINE_LINK_STYLE, style, reinterpret_cast<uintptr_t>(&definition)), 0);
    EXPECT_EQ(writer.WriteCode(TF_JUMP_LINK, &link, 0), 0);
    EXPECT_EQ(writer.WriteCode(TF_TEXT, text, 0), 0);
    EXPECT_EQ(writer.WriteCode(TF_END_LINK, nullptr, 0), 0);
    // This writer does not handle bookmarks and has no session to pass them to, so the code comes
    // back as unknown.
    EXPECT_EQ(writer.WriteCode(TF_BOOKMARK, target, 0), 107);
    ASSERT_EQ(writer.Close(), 0);
    const std::string doc = ReadFile(path);
    // The length 13 counts the bytes behind it: one leading byte, six letters of the target, a
    // zero, the '?', and the four-byte tail.
    const std::string jump = Bytes({0xD7, 7, 13, 0, 1}) + "Target" + Bytes({0, '?', 13, 0, 7, 0xD7});
    const size_t at = doc.find(jump);
    ASSERT_NE(at, std::string::npos);
    // The style is switched on right after the jump function (0xDB, 0) and off right after the
    // link's text (0xDB, 1), so that it covers "go" exactly.
    EXPECT_EQ(doc.substr(at + jump.size(), 2), Bytes({0xDB, 0}));
    const size_t go = doc.find("go", at);
    ASSERT_NE(go, std::string::npos);
    EXPECT_EQ(doc.substr(go + 2, 2), Bytes({0xDB, 1}));
    EXPECT_EQ(RunProgram({"wpd2raw", path}, dir_.path()).exit_code, 0);
  }
  {
    Wp6Writer writer(nullptr, "Wp7", false);
    const std::string path = dir_.Path("l.wpd");
    ASSERT_EQ(writer.Open(path.c_str()), 0);
    EXPECT_EQ(writer.WriteCode(TF_RECORD_NEW, nullptr, 0), 0);
    EXPECT_EQ(writer.WriteCode(TF_JUMP_LINK, &link, 0), 0);
    EXPECT_EQ(writer.WriteCode(TF_TEXT, text, 0), 0);
    EXPECT_EQ(writer.WriteCode(TF_END_LINK, nullptr, 0), 0);
    EXPECT_EQ(writer.WriteCode(TF_JUMPDEST, target, 0), 0);
    ASSERT_EQ(writer.Close(), 0);
    const std::string doc = ReadFile(path);
    // The hyperlink target is packet 1; the bookmark packet 2.
    EXPECT_EQ(doc.substr(30, 4), Bytes({0, 23, 1, 0}));
    // Entries are 14 bytes long and start at 30, so the second one is at 44. Both packets are used
    // once, as the 1 in their third byte tells.
    EXPECT_EQ(doc.substr(44, 4), Bytes({0, 9, 1, 0}));
    // The start of the link refers to packet 1, the bookmark function further down to packet 2. A
    // change in the order in which packets are made would break these numbers even if the link
    // still worked.
    EXPECT_NE(doc.find(Bytes({0xD4, 52, 16, 0, 0x82, 2, 0, 0, 1, 0, 1, 0, 1, 16, 0, 0xD4})), std::string::npos);
    EXPECT_NE(doc.find("go" + Bytes({0xD4, 54, 10, 0, 2, 0, 0, 10, 0, 0xD4})), std::string::npos);
    EXPECT_NE(doc.find(Bytes({0xD4, 37, 13, 0, 0x80, 1, 2, 0, 0, 0, 13, 0, 0xD4})), std::string::npos);
    EXPECT_NE(doc.find(Bytes({'T', 0, 'a', 0, 'r', 0, 'g', 0, 'e', 0, 't', 0, 0, 0})), std::string::npos);
    const ProgramRun raw = RunProgram({"wpd2raw", path}, dir_.path());
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_NE(raw.out.find("insertText(text: go)"), std::string::npos) << raw.out;
  }
}

TEST_F(WpTest, BothLibrariesRegisterTheirToolAndDropDisabledText) {
  for (const char* tool : {"wp5", "Wp7"}) {
    SCOPED_TRACE(tool);
    reg::Key key;
    ASSERT_EQ(reg::Key::Open(session_->tools_root, (std::string("ToFlt\\") + tool).c_str(), &key), 0u);
    uint32_t size = 0;
    // A nonzero result means the tool's key has no "Postfix" value. The key itself must exist,
    // which the assertion above makes sure of.
    EXPECT_NE(reg::QueryValueEx(key.get(), "Postfix", nullptr, nullptr, &size), 0u);  // bound as ToFltInit_
    // The tab lies inside the disabled stretch as well, so finding "ab" in one piece shows that
    // codes other than text are dropped there too.
    const std::string doc = Export("TF_TEXT \"a\"\nTF_DISABLE\nTF_TEXT \"zz\"\nTF_TAB\nTF_ENABLE\nTF_TEXT \"b\"\n", tool);
    EXPECT_EQ(doc.find("zz"), std::string::npos);
    EXPECT_NE(doc.find("ab"), std::string::npos);
  }
}

// The texts of a script's TF_TEXT codes, in order, leaving out those of
// headers (the readers show footers and notes, but not every header).
std::vector<std::string> ScriptTexts(const std::string& script) {
  std::vector<std::string> texts;
  std::istringstream lines(script);
  std::string line;
  // A depth and not a flag, so that one end code inside nested headers would not make the rest
  // visible too early.
  int hidden = 0;
  while (std::getline(lines, line)) {
    const std::string code = line.substr(0, line.find(' '));
    if (code == "TF_HEADER") ++hidden;
    else if (code == "TF_END_HEADER") --hidden;
    if (hidden > 0 || code != "TF_TEXT") continue;
    std::string text;
    // The text begins at index 9, behind the seven letters of TF_TEXT, a blank and the opening
    // quote, and ends at the next quote. Backslashes other than those of \x are copied as they
    // stand.
    for (size_t i = 9; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'x') {
        text += static_cast<char>(std::strtoul(line.substr(i + 2, 2).c_str(), nullptr, 16));
        // Together with the loop's own step this passes the four characters of an escape: for \xE9
        // the two digits are read at i + 2 and i moves on by 4.
        i += 3;
        continue;
      }
      text += line[i];
    }
    texts.push_back(text);
  }
  return texts;
}

// Windows ANSI to UTF-8, for the few characters the goldens use.
std::string Utf8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two bytes are enough for everything up to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29
      // = 0xA9. This holds where Windows ANSI and Unicode agree, from 0xA0 up; a golden script
      // that uses 0x80 to 0x9F would need a table.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One script, name.tfs, serves both tools, and the extension keeps their golden files apart:
// words.wp5 and words.wpd.
struct Golden {
  const char* name;
  const char* tool;
  const char* extension;
};

class WpGoldenTest : public WpTest, public ::testing::WithParamInterface<Golden> {};

TEST_P(WpGoldenTest, MatchesItsGoldenAndLibwpdReadsIt) {
  const Golden g = GetParam();
  const std::string golden_dir = std::string(KELTO_WP_GOLDEN_DIR);
  const std::string script = ReadFile(golden_dir + "/" + g.name + ".tfs");
  // ReadFile gives an empty string for a file that is not there, so a wrong folder or name stops
  // here and is not exported as an empty document.
  ASSERT_FALSE(script.empty());
  // The picture: a WPG file head and a start record giving its size.
  WriteFile(dir_.Path("logo.wpg"),
            Bytes({0xFF, 'W', 'P', 'C', 16, 0, 0, 0, 1, 0x16, 1, 0, 0, 0, 0, 0, 0x0F, 6, 1, 0, 0xA0, 0x05, 0xD0,
                   0x02, 0x10, 2, 0, 0, 0, 0, 0, 0, 0x10, 0x0E}) +
                std::string(14, '\0'));
  const std::string doc = Export(script, g.tool);
  const std::string golden_path = golden_dir + "/" + g.name + "." + g.extension;
  // With the variable set, the golden is rewritten before the comparison, which then passes. The
  // readers' checks below are what remains to tell whether the new golden is sound.
  if (std::getenv("KELTO_UPDATE_GOLDEN")) WriteFile(golden_path, doc);
  EXPECT_EQ(doc, ReadFile(golden_path));
  EXPECT_EQ(TempFiles(), 0u);
  // The readers get the golden file and not the fresh output, so a golden that was wrongly updated
  // fails here even though it equals what the writer produced.
  const ProgramRun text = RunProgram({"wpd2text", golden_path}, dir_.path());
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Every text of the script (notes come where the reader puts them).
  const std::string shown = NoBlanks(text.out);
  // Each text is looked for by itself and in any place, since a reader may move notes away from
  // where the script has them. The script's bytes are turned into UTF-8 first to match the
  // reader's output.
  for (const std::string& t : ScriptTexts(script))
    EXPECT_NE(shown.find(NoBlanks(Utf8(t))), std::string::npos) << t << " in " << shown;
  const ProgramRun raw = RunProgram({"wpd2raw", golden_path}, dir_.path());
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  WriteFile(dir_.Path(std::string(g.name) + ".raw"), raw.out);
  // A std::string, so that the comparisons below compare the characters and not the addresses of
  // two literals.
  const std::string name = g.name;
  if (name == "table") {
    // Three columns, two rows: a cell spanning two columns, one spanning two
    // rows, and the second row's cells beside it.
    EXPECT_NE(raw.out.find("openTable("), std::string::npos) << raw.out;
    EXPECT_NE(raw.out.find("librevenge:column: 0, librevenge:row: 0, style:vertical-align: top, "
                           "table:number-columns-spanned: 2"), std::string::npos) << raw.out;
    EXPECT_NE(raw.out.find("librevenge:column: 2, librevenge:row: 0, style:vertical-align: top, "
                           "table:number-columns-spanned: 1, table:number-rows-spanned: 2"), std::string::npos)
        << raw.out;
    EXPECT_NE(raw.out.find("librevenge:column: 1, librevenge:row: 1,"), std::string::npos) << raw.out;
  } else if (name == "notes") {
    EXPECT_NE(raw.out.find("openFootnote"), std::string::npos) << raw.out;
    EXPECT_NE(raw.out.find("openFooter"), std::string::npos) << raw.out;
  } else if (name == "picture") {
    EXPECT_NE(raw.out.find("openFrame"), std::string::npos) << raw.out;
  } else if (name == "words") {
    EXPECT_NE(raw.out.find("openSpan"), std::string::npos) << raw.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Wp, WpGoldenTest,
                         ::testing::Values(Golden{"words", "wp5", "wp5"}, Golden{"styles", "wp5", "wp5"},
                                           Golden{"table", "wp5", "wp5"}, Golden{"notes", "wp5", "wp5"},
                                           Golden{"picture", "wp5", "wp5"}, Golden{"words", "Wp7", "wpd"},
                                           Golden{"styles", "Wp7", "wpd"}, Golden{"table", "Wp7", "wpd"},
                                           Golden{"notes", "Wp7", "wpd"}, Golden{"picture", "Wp7", "wpd"}),
                         [](const auto& info) {
                           // Test names must be unique within the suite and may hold only letters,
                           // digits and underscores. Each script occurs once per tool, so the tool
                           // is added, as in words_wp5 and words_Wp7.
                           return std::string(info.param.name) + "_" + info.param.tool;
                         });

}  // namespace
}  // namespace kelto::flt

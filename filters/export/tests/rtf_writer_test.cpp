// The RTF writer through the filter interface: TF scripts exported with the
// Script From filter into RTFX, compared with golden files that Debian's
// unrtf reads back into the scripts' text.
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
#include "filters/export/rtf_writer.h"
#include "filters/export/tests/export_test_util.h"
#include "platform/sys/text1252.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::flt::rtf {
namespace {

using test::BinDir;
using test::ProgramRun;
using test::ReadFile;
using test::RunProgram;
using test::WriteFile;

class RtfTest : public ::testing::Test {
 protected:
  RtfTest() {
    EXPECT_EQ(IbxFlt_BeginToolSession(nullptr, nullptr, 0, &session_), 0);
    IbxFlt_AutoRegisterToolsA(session_, 0, (BinDir() + "/FltScript4.so").c_str());
    IbxFlt_AutoRegisterToolsA(session_, 0, (BinDir() + "/RtfFilt.so").c_str());
  }
  ~RtfTest() override { IbxFlt_EndToolSession(session_); }

  // Exports a script through RTFX; the RTF written.
  std::string Export(const std::string& script, const char* tool = "RTFX") {
    const std::string in = dir_.Path("in.tfs"), out = dir_.Path("out.rtf");
    WriteFile(in, script);
    FLTSESSION* fs = nullptr;
    EXPECT_EQ(IbxFlt_BeginConversionSessionA(session_, tool, nullptr, &fs), 0);
    if (!fs) return "<no session>";
    FLTTOOL* from = nullptr;
    EXPECT_EQ(IbxFlt_LoadFromFilterA(fs, "Script", nullptr, &from), 0);
    EXPECT_EQ(IbxFlt_OpenOutputFileA(fs, out.c_str()), 0);
    EXPECT_EQ(IbxFlt_ParseFileA(from, in.c_str()), 0) << IbxFlt_GetErrorA();
    EXPECT_EQ(IbxFlt_CloseOutputFile(fs), 0);
    IbxFlt_UnloadFromFilter(from);
    IbxFlt_EndFilterSession(fs);
    return ReadFile(out);
  }

  kelto::testing::TempDir dir_{"rtf"};
  kelto::testing::ScopedEnv env_{"KELTO_REGISTRY_DIR", dir_.path()};
  TOOLSESSION* session_ = nullptr;
};

TEST_F(RtfTest, TheEmptyDocument) {
  EXPECT_EQ(Export(""),
            "{\\rtf \\ansi \\deff0 \r\n{\\fonttbl}\r\n{\\colortbl}\r\n{\\stylesheet}\r\n{\\info}\r\n"
            "\r\n\\pard\\plain }");
  // Nothing is left beside the output.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("machine.db", 0) != 0 && name.rfind("user.db", 0) != 0) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"in.tfs", "out.rtf"}));  // the registry's files aside
}

TEST_F(RtfTest, TheThreeToolsWriteTheSameFile) {
  const std::string script = "TF_RECORD_NEW\nTF_TEXT \"same\"\nTF_END_PARA\n";
  const std::string rtf = Export(script);
  EXPECT_EQ(Export(script, "WORDRTFX"), rtf);
  EXPECT_EQ(Export(script, "WPRTFX"), rtf);
  reg::Key key;
  ASSERT_EQ(reg::Key::Open(session_->tools_root, "ToFlt\\WORDRTFX", &key), 0u);
  uint32_t size = 0;
  EXPECT_NE(reg::QueryValueEx(key.get(), "Postfix", nullptr, nullptr, &size), 0u);
}

TEST_F(RtfTest, AnInterfaceVersionOtherThan4xIsRefused) {
  sys::ModuleHandle m = sys::LoadModule(BinDir() + "/RtfFilt.so");
  ASSERT_NE(m, nullptr);
  auto init = sys::BindExport<TOFLTINIT>(m, "ToFltInit_");
  ASSERT_NE(init, nullptr);
  FLTSESSION* fs = nullptr;
  ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, nullptr, nullptr, &fs), 0);
  for (uint32_t version : {0x400u, 0x301u, 0x501u}) {
    FLTTOPROCS procs{};
    procs.size = sizeof procs;
    EXPECT_EQ(init(version, fs, nullptr, "RTFX", &procs), -915) << version;
    EXPECT_EQ(procs.context, nullptr);
  }
  FLTTOPROCS procs{};
  procs.size = sizeof procs;
  EXPECT_EQ(init(0x401, nullptr, nullptr, "RTFX", &procs), -915);
  EXPECT_EQ(init(0x4FF, fs, nullptr, "RTFX", &procs), 0);
  procs.cleanup(procs.context);
  procs.cleanup(nullptr);
  IbxFlt_EndFilterSession(fs);
  sys::FreeModule(m);
}

TEST_F(RtfTest, EveryByteAboveAsciiAndTheSpecialsAreEscaped) {
  std::string all;
  for (int b = 0x80; b <= 0xFF; ++b) all += static_cast<char>(b);
  std::string script = "TF_RECORD_NEW\nTF_TEXT \"";
  for (unsigned char b : all) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    script += hex;
  }
  script += "\\\\{}\"\nTF_END_PARA\n";
  const std::string rtf = Export(script);
  std::string expected;
  for (int b = 0x80; b <= 0xFF; ++b) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "\\'%02x", b);
    expected += piece;
  }
  expected += "\\\\\\{\\}";
  std::string joined = rtf;  // lines break between pieces
  std::erase(joined, '\r');
  std::erase(joined, '\n');
  EXPECT_NE(joined.find(expected), std::string::npos) << rtf;
  for (size_t start = 0, end; (end = rtf.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 254u);
}

TEST_F(RtfTest, LongLinesBreakBetweenPieces) {
  const std::string script = "TF_RECORD_NEW\nTF_TEXT \"" + std::string(1000, 'x') + "\"\n";
  const std::string rtf = Export(script);
  EXPECT_NE(rtf.find("\r\n" + std::string(254, 'x') + "\r\n" + std::string(254, 'x') + "\r\n"),
            std::string::npos);
}

TEST_F(RtfTest, AFailedExportLeavesNothing) {
  // The document cannot be joined: its file name is taken by a folder.
  const std::string sub = dir_.Path("sub");
  std::filesystem::create_directory(sub);
  FLTSESSION* fs = nullptr;
  ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, "RTFX", nullptr, &fs), 0);
  ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, (sub + "/out.rtf").c_str()), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), {}), 2);  // the spill files
  char text[] = "x";
  fs->head->write_code(fs->head->context, TF_TEXT, text, 0);
  std::filesystem::create_directories(sub + "/out.rtf/in");
  EXPECT_EQ(IbxFlt_CloseOutputFile(fs), -903);
  IbxFlt_EndFilterSession(fs);
  std::filesystem::remove_all(sub + "/out.rtf");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), {}), 0);
  // An output that cannot be made.
  ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, "RTFX", nullptr, &fs), 0);
  EXPECT_EQ(IbxFlt_OpenOutputFileA(fs, dir_.Path("missing/out.rtf").c_str()), -903);
  IbxFlt_EndFilterSession(fs);
}

TEST_F(RtfTest, AnExportThatDoesNotFinishKeepsTheFileItWouldReplace) {
  const std::string sub = dir_.Path("keep"), out = sub + "/out.rtf";
  std::filesystem::create_directory(sub);
  WriteFile(out, "old");
  char text[] = "x";
  // Abandoned: the session ends without closing the document.
  FLTSESSION* fs = nullptr;
  ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, "RTFX", nullptr, &fs), 0);
  ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, out.c_str()), 0);
  EXPECT_EQ(ReadFile(out), "old");
  fs->head->write_code(fs->head->context, TF_TEXT, text, 0);
  IbxFlt_EndFilterSession(fs);
  EXPECT_EQ(ReadFile(out), "old");
  // A writer opened again before its first document was closed.
  RtfWriter writer(nullptr, "RTFX");
  ASSERT_EQ(writer.Open(out.c_str()), 0);
  writer.WriteCode(TF_TEXT, text, 0);
  ASSERT_EQ(writer.Open(dir_.Path("other.rtf").c_str()), 0);
  EXPECT_EQ(writer.Close(), 0);
  EXPECT_EQ(ReadFile(out), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), {}), 1);
  // A finished export replaces it, and a file that happens to bear the name
  // of a partial output is not the writer's to overwrite or remove.
  WriteFile(out + ".part", "mine");
  ASSERT_EQ(writer.Open(out.c_str()), 0);
  writer.WriteCode(TF_TEXT, text, 0);
  EXPECT_EQ(writer.Close(), 0);
  EXPECT_NE(ReadFile(out).find("x}"), std::string::npos);
  EXPECT_EQ(ReadFile(out + ".part"), "mine");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), {}), 2);
}

TEST_F(RtfTest, ScriptLinesGiveOnlyTheRecordsTheirCodesRead) {
  // Each would hand the writer a record of another kind or a bare number as
  // a record's address, which it reads on trust.
  const char* const kLines[] = {
      "TF_DEFINE_PARA_STYLE \"S\" {char bold=1}",
      "TF_DEFINE_PARA_STYLE \"S\" 4096",
      "TF_DEFINE_CHAR_STYLE \"S\" \"text\"",
      "TF_BEGIN_TABLE \"xx\"",
      "TF_CHARFORMAT {table columns=2}",
      "TF_PARAFORMAT {char bold=1}",
      "TF_BEGIN_CELL {place}",
      "TF_OK_KELTO_OBJECT \"Logo\" {place}",
      "TF_KELTO_OBJECT \"Logo\" 12345",
      "TF_DEFINE_CHAR_STYLE \"S\" {style char={table columns=2}}",
  };
  const std::string in = dir_.Path("in.tfs");
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    WriteFile(in, std::string("TF_RECORD_NEW \"C\"\n") + line + "\n");
    FLTSESSION* fs = nullptr;
    ASSERT_EQ(IbxFlt_BeginConversionSessionA(session_, "RTFX", nullptr, &fs), 0);
    FLTTOOL* from = nullptr;
    ASSERT_EQ(IbxFlt_LoadFromFilterA(fs, "Script", nullptr, &from), 0);
    ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, dir_.Path("out.rtf").c_str()), 0);
    EXPECT_EQ(IbxFlt_ParseFileA(from, in.c_str()), kFltBadFormat);
    IbxFlt_CloseOutputFile(fs);
    IbxFlt_UnloadFromFilter(from);
    IbxFlt_EndFilterSession(fs);
  }
}

TEST_F(RtfTest, LevelNamesAreEscapedInTheStylesheet) {
  // Level styles reach the stylesheet only with the normal level; a name
  // with RTF's specials must not close the stylesheet's groups early.
  const std::string rtf = Export(
      "TF_DEFINE_LEVEL_STYLE \"A}B{C\\\\\" {style}\n"
      "TF_DEFINE_LEVEL_STYLE \"Normal Level\" {style}\n"
      "TF_RECORD_NEW\nTF_TEXT \"after\"\nTF_END_PARA\n");
  EXPECT_NE(rtf.find("{\\s1 A\\}B\\{C\\\\;}"), std::string::npos) << rtf;
}

TEST_F(RtfTest, WithoutASessionUnknownCodesAre107AndChangeNothing) {
  RtfWriter writer(nullptr, "RTFX");
  const std::string path = dir_.Path("alone.rtf");
  ASSERT_EQ(writer.Open(path.c_str()), 0);
  char text[] = "c";
  TfObjectDefinition request{};
  request.size = sizeof request;
  EXPECT_EQ(writer.WriteCode(TF_COMMENT, text, 1), 107);
  EXPECT_EQ(writer.WriteCode(TF_OK_OLE_OBJECT, text, reinterpret_cast<uintptr_t>(&request)), 107);
  EXPECT_EQ(writer.WriteCode(TFX_UNHANDLED_DATA, text, 0), 107);
  EXPECT_EQ(writer.Close(), 0);
  EXPECT_EQ(ReadFile(path), Export(""));
}

// Pieces of RTF that small scripts write, as a table.
TEST_F(RtfTest, FormattingPieces) {
  struct Case {
    const char* what;
    const char* script;
    const char* piece;   // found in the document
    const char* absent;  // not found (or null)
  };
  const Case cases[] = {
      {"bold off against a bold paragraph style",
       "TF_DEFINE_PARA_STYLE \"B\" {style char={char bold=1} para={para}}\nTF_RECORD_NEW\n"
       "TF_PARA_STYLE \"B\"\nTF_CHARFORMAT {char bold=0}\nTF_TEXT \"x\"\n",
       "{\\b0 x", nullptr},
      {"an empty character format only closes the group",
       "TF_RECORD_NEW\nTF_CHARFORMAT {char bold=1}\nTF_TEXT \"a\"\nTF_CHARFORMAT {char}\nTF_TEXT \"b\"\n",
       "{\\b a}b", nullptr},
      {"a border of width 0 and a shading of kind 0 write nothing",
       "TF_RECORD_NEW\nTF_PARAFORMAT {para tborder=0:10:5 shading=0:5}\nTF_TEXT \"x\"\n", "\\pard\\plain x",
       "brdr"},
      {"a solid shading",
       "TF_RECORD_NEW\nTF_PARAFORMAT {para shading=1:0x00FF00}\nTF_TEXT \"x\"\n",
       "\\shading10000\\cfpat0 x", nullptr},
      {"line spacing from height and multiple",
       "TF_RECORD_NEW\nTF_PARAFORMAT {para height=200 multiple=0x8001}\nTF_TEXT \"x\"\n",
       "\\sl300\\slmult1 x", nullptr},
      {"a lowered offset and no offset",
       "TF_RECORD_NEW\nTF_CHARFORMAT {char offset=30}\nTF_TEXT \"a\"\nTF_CHARFORMAT {char offset=0}\nTF_TEXT \"b\"\n",
       "{\\dn3 a}{\\nosupersub b}", nullptr},
      {"a font keeps the family of its first use",
       "TF_RECORD_NEW\nTF_CHARFORMAT {char font=\"Arial\" family=2}\nTF_TEXT \"a\"\n"
       "TF_CHARFORMAT {char font=\"Arial\" family=1}\nTF_TEXT \"b\"\n",
       "{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}", "froman"},
      {"a code of no writer goes to the session and changes nothing",
       "TF_RECORD_NEW\nTF_COMMENT \"c\" 1\nTF_TEXT \"x\"\n", "\\pard\\plain x", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rtf = Export(c.script);
    EXPECT_NE(rtf.find(c.piece), std::string::npos) << rtf;
    if (c.absent) EXPECT_EQ(rtf.substr(rtf.find("\\pard")).find(c.absent), std::string::npos) << rtf;
  }
}

// The text of a script that a reader shows in the body: its TF_TEXT outside
// information texts, headers, footers, notes, popups and disabled stretches,
// and the instructions of the fields that only a program computes.
std::string ScriptText(const std::string& script) {
  std::string text;
  std::istringstream lines(script);
  std::string line;
  int hidden = 0;
  while (std::getline(lines, line)) {
    const std::string code = line.substr(0, line.find(' '));
    if (code == "TF_AUTHOR" || code == "TF_ABSTRACT" || code == "TF_REMARK" || code == "TF_SUBJECT" ||
        code == "TF_HEADER" || code == "TF_FOOTER" || code == "TF_DISABLE" || code == "TF_NOTE" ||
        code == "TF_POPUP_LINK")
      ++hidden;
    else if (code == "TF_END_RESOURCE" || code == "TF_END_HEADER" || code == "TF_END_FOOTER" ||
             code == "TF_ENABLE" || code == "TF_END_NOTE" || code == "TF_START_LINK_TEXT")
      --hidden;
    if (hidden > 0) continue;
    if (code == "TF_GENERATE") {
      static const char* const kFields[] = {"TITLE", "FILENAME \\p", "AUTHOR", "SAVEDATE"};
      const int kind = std::atoi(line.c_str() + 12);
      if (kind >= 4 && kind <= 7) text += kFields[kind - 4];
      continue;
    }
    if (code != "TF_TEXT") continue;
    for (size_t i = 9; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        if (line[i] == 'x') {
          text += static_cast<char>(std::strtoul(line.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
          continue;
        }
      }
      text += line[i];
    }
  }
  return text;
}

// The document's text as unrtf gives it, without unrtf's own notes (the
// "###" comments, the information lines, the rule under them and the names
// of the picture files it writes). Blanks are left out of both sides: unrtf
// spaces tabs and paragraph ends its own way.
std::string UnrtfBody(const std::string& output) {
  std::string body;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (const size_t note = line.find("###"); note != std::string::npos) line.erase(note);
    if (line.rfind("-----", 0) == 0 || line.rfind("TITLE:", 0) == 0 ||
        line.rfind("AUTHOR:", 0) == 0)
      continue;
    if (line.rfind("pict", 0) == 0 && line.size() == 11 && line.substr(7) == ".wmf") continue;
    body += line;
  }
  return body;
}

std::string NoBlanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  return text;
}

class GoldenTest : public RtfTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GoldenTest, MatchesItsGoldenAndUnrtfReadsItsText) {
  const std::string name = GetParam();
  const std::string golden_dir = KELTO_RTF_GOLDEN_DIR;
  const std::string script = ReadFile(golden_dir + "/" + name + ".tfs");
  ASSERT_FALSE(script.empty());
  // The picture's metafile: a placeable header of 22 bytes before the data.
  std::string wmf = "\xD7\xCD\xC6\x9A" + std::string(18, '\0');
  for (int i = 0; i < 30; ++i) wmf += static_cast<char>(i * 7);
  WriteFile(dir_.Path("logo.wmf"), wmf);
  const std::string rtf = Export(script);
  const std::string golden_path = golden_dir + "/" + name + ".rtf";
  if (std::getenv("KELTO_UPDATE_GOLDEN")) WriteFile(golden_path, rtf);
  EXPECT_EQ(rtf, ReadFile(golden_path));
  const ProgramRun run = RunProgram({"unrtf", "--text", golden_path}, dir_.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(NoBlanks(UnrtfBody(run.out)), NoBlanks(ScriptText(script)));
  if (name == "picture")  // unrtf took the picture's data out: the metafile after its header
    EXPECT_EQ(ReadFile(dir_.Path("pict001.wmf")), wmf.substr(22));
}

INSTANTIATE_TEST_SUITE_P(Rtf, GoldenTest,
                         ::testing::Values("words", "styles", "tables", "notes", "picture"));

}  // namespace
}  // namespace kelto::flt::rtf

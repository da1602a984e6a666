// Filter sessions end to end: the Script From filter, chain filters, the
// Trace To filter; status, cancel and throttle; file lists, split outputs,
// Transforms and detection.
#include <gtest/gtest.h>

#include <filesystem>

#include "filters/api/src/internal.h"
#include "filters/api/tests/test_support.h"
#include "platform/registry/registry.h"

namespace kelto::flt::test {
namespace {

struct StatusCall {
  int32_t overall, file;
  std::string source, position;
};

// cancel_at counts from 0. The default of -1 matches no call, so a log left as it is never
// cancels.
struct StatusLog {
  std::vector<StatusCall> calls;
  int cancel_at = -1;  // answer 0 on this call
};

// The call is stored before the answer is chosen, so size() - 1 is its own index: with cancel_at
// 1, the second call makes size() 2 and gets 0. Null pointers are kept as "<null>", which tells
// them from empty strings.
int32_t KeepStatus(void* data, int32_t overall, int32_t file, const char* source,
                   const char* position) {
  auto* s = static_cast<StatusLog*>(data);
  s->calls.push_back({overall, file, source ? source : "<null>", position ? position : "<null>"});
  return static_cast<int>(s->calls.size()) - 1 == s->cancel_at ? 0 : 1;
}

// The base constructor has already opened the session when RegisterScriptTools runs, so each test
// starts with the Script, Trace and Tag tools registered.
class PipelineTest : public FilterTest {
 protected:
  PipelineTest() { RegisterScriptTools(); }

  // A null to begins a session without a To filter. A failure is reported by the EXPECT and leaves
  // the result null, so callers that go on to use it check it first. The caller ends the session.
  FLTSESSION* Begin(const char* to, const char* options = nullptr) {
    FLTSESSION* fs = nullptr;
    EXPECT_EQ(IbxFlt_BeginConversionSessionA(session_, to, options, &fs), 0);
    return fs;
  }
  // Runs one whole conversion: load the From filter, open the output, parse, close, unload. A
  // failed load returns at once, as there is nothing to release yet. After that the close and the
  // unload run even when opening or parsing failed, because a From filter left loaded is reported
  // at the session's end. The first error is returned; the result of closing counts when all
  // before it gave 0.
  int32_t Convert(FLTSESSION* fs, const std::string& script, const std::string& out,
                  const char* from_options = nullptr) {
    FLTTOOL* from = nullptr;
    int32_t r = IbxFlt_LoadFromFilterA(fs, "Script", from_options, &from);
    if (r != 0) return r;
    r = IbxFlt_OpenOutputFileA(fs, out.c_str());
    if (r == 0) r = IbxFlt_ParseFileA(from, script.c_str());
    const int32_t closed = IbxFlt_CloseOutputFile(fs);
    IbxFlt_UnloadFromFilter(from);
    return r != 0 ? r : closed;
  }
  // Adds 1 for each line that has both the code and the part, so a matching text logged under
  // another severity does not count.
  int Count(int code, const std::string& part) const {
    int n = 0;
    for (const auto& [c, line] : log_) n += c == code && line.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(PipelineTest, ScriptThroughTwoChainFiltersIntoATrace) {
  // The order matters: the options list A before B, yet "x" arrives as "x[B][A]", so a code passes
  // the filter listed last first.
  FLTSESSION* fs = Begin("Trace", "{ChainFlt Tag::A: }{ChainFlt Tag::B: }");
  ASSERT_NE(fs, nullptr);
  const std::string script =
      Script("in.tfs", "# a record\nTF_RECORD_NEW \"Chapter\"\nTF_TEXT \"x\"\nTF_TABS 3\nTF_END_PARA\n");
  const std::string out = dir_.Path("out.trc");
  ASSERT_EQ(Convert(fs, script, out), 0);
  IbxFlt_EndFilterSession(fs);
  // The trace opens with a TF_NFO_PATHNAME line that the script does not hold, while the script's
  // "#" line leaves nothing behind.
  EXPECT_EQ(ReadFile(out), "TF_NFO_PATHNAME \"Script\" \"" + script +
                               "\"\nTF_RECORD_NEW \"Chapter\"\nTF_TEXT \"x[B][A]\"\nTF_TABS 3\n"
                               "TF_END_PARA\n");
  EXPECT_EQ(Count(4, "Notice IbxFlt:4930 Open File '" + out + "'."), 1);
  EXPECT_EQ(Count(4, "Parse File"), 1);
  EXPECT_EQ(Count(4, "'Tag A' unloaded"), 1);
  EXPECT_EQ(Lines(1), std::vector<std::string>{});
  EXPECT_EQ(Count(2, "not unloaded"), 0);
}

TEST_F(PipelineTest, AScriptLengthPastItsTextIsABadLine) {
  // A text's number is its length: the receiver reads that many bytes, so a
  // line may not claim more than it holds.
  for (const char* line : {"TF_TEXT \"ab\" 4096", "TF_COMMENT \"ab\" 3", "TF_TEXT {char bold=1} 4096"}) {
    // The length 3 for "ab" is the smallest overrun, one past the text. Each line gets a session
    // of its own, so one failed parse cannot colour the next.
    SCOPED_TRACE(line);
    FLTSESSION* fs = Begin("Trace");
    ASSERT_NE(fs, nullptr);
    const std::string script = Script("in.tfs", std::string("TF_RECORD_NEW \"C\"\n") + line + "\n");
    EXPECT_EQ(Convert(fs, script, dir_.Path("out.trc")), kFltBadFormat);
    IbxFlt_EndFilterSession(fs);
  }
  // Up to its length it is a part of the text.
  FLTSESSION* fs = Begin("Trace");
  ASSERT_NE(fs, nullptr);
  const std::string script = Script("in.tfs", "TF_RECORD_NEW \"C\"\nTF_TEXT \"abc\" 2\nTF_TEXT \"de\" 2\n");
  ASSERT_EQ(Convert(fs, script, dir_.Path("out.trc")), 0);
  IbxFlt_EndFilterSession(fs);
  // The number 2 cuts "abc" to "ab", while "de" with 2 passes whole: a length equal to the text's
  // own is still allowed.
  EXPECT_NE(ReadFile(dir_.Path("out.trc")).find("TF_TEXT \"ab\"\nTF_TEXT \"de\"\n"), std::string::npos);
}

TEST_F(PipelineTest, WithoutAToFilterCodesReachTheExtensionProcedure) {
  FLTSESSION* fs = Begin(nullptr);
  ASSERT_NE(fs, nullptr);
  char text[] = "x";
  // With no To filter a text code answers 107, and so does the custom link, which also logs an
  // error. A status update is answered with 0 instead.
  EXPECT_EQ(fs->head->write_code(fs->head->context, TF_TEXT, text, 0), 107);
  EXPECT_EQ(fs->head->write_code(fs->head->context, TFX_CUSTOM_LINK, text, 1), 107);
  EXPECT_EQ(Count(2, "Error ToNfo:2501 TFX_CUSTOM_LINK (type x) must be converted"), 1);
  EXPECT_EQ(fs->head->write_code(fs->head->context, TF_STATUS_UPDATE, nullptr, 50), 0);
  EXPECT_EQ(IbxFlt_OpenOutputFileA(fs, ""), 0);
  // The script holds a text code, which answers 107 when written directly, yet the conversion as a
  // whole still gives 0.
  EXPECT_EQ(Convert(fs, Script("a.tfs", "TF_RECORD_NEW\nTF_TEXT \"lost\"\n"), ""), 0);
  IbxFlt_EndFilterSession(fs);
}

TEST_F(PipelineTest, TheStatusCallbackCancels) {
  FLTSESSION* fs = Begin("Trace");
  StatusLog status;
  status.cancel_at = 1;  // the first call announces the file; the second cancels
  IbxFlt_RegisterFltStatusCallBackA(fs, KeepStatus, &status);
  const std::string script = Script("c.tfs", "TF_RECORD_NEW\nTF_STATUS_UPDATE 50\nTF_TEXT \"never\"\n");
  // The script's text stands after its status update, so a cancelled parse must end before
  // reaching it. The trace is read once the session has ended.
  EXPECT_EQ(Convert(fs, script, dir_.Path("c.trc")), -906);
  EXPECT_EQ(Count(1, "Cannot Parse File '" + script + "' because User canceled operation"), 1);
  IbxFlt_EndFilterSession(fs);
  EXPECT_EQ(ReadFile(dir_.Path("c.trc")).find("never"), std::string::npos);
}

TEST_F(PipelineTest, StatusIsThrottled) {
  // A clock moved by hand makes the limits exact. The figures below show a window of 400 ms, which
  // runs from the last call that was delivered.
  sys::ManualClock clock(5000);
  SetFilterClock(&clock);
  FLTSESSION* fs = Begin("Trace");
  StatusLog status;
  IbxFlt_RegisterFltStatusCallBackA(fs, KeepStatus, &status);
  // Calls the session's extension procedure directly, so that no parse adds status calls of its
  // own.
  auto update = [&](uint32_t percent) { return fs->extension(fs, TF_STATUS_UPDATE, nullptr, percent); };
  EXPECT_EQ(update(10), 0);   // first call: the throttle has passed
  clock.Advance(399);
  EXPECT_EQ(update(20), 0);   // dropped
  EXPECT_EQ(update(100), 0);  // always
  EXPECT_EQ(update(0), 0);    // always
  // The calls for 100 and 0 went out at 5399 and restarted the window. At 5798 only 399 ms have
  // gone by, so 30 is dropped; measured from the first call at 5000 it would be 798 ms and would
  // pass. One more millisecond makes 400, and 40 goes out.
  clock.Advance(399);
  EXPECT_EQ(update(30), 0);   // dropped: 399 ms after the last call
  clock.Advance(1);
  EXPECT_EQ(update(40), 0);
  std::vector<int32_t> seen;
  for (const StatusCall& c : status.calls) seen.push_back(c.overall);
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 100, 0, 40}));
  FLTPOSINFO pos{};
  // With a position, the file's percentage comes from pos.percent (30), while the number passed
  // beside it (100) is the overall one. Line and column are turned into the text "(3, 1)".
  pos.size = sizeof pos;
  pos.kind = kPosLineColumn;
  pos.file = "src.txt";
  pos.line = 3;
  pos.column = 1;
  pos.percent = 30;
  EXPECT_EQ(fs->extension(fs, TF_STATUS_UPDATE, &pos, 100), 0);
  EXPECT_EQ(status.calls.back().file, 30);
  EXPECT_EQ(status.calls.back().source, "src.txt");
  EXPECT_EQ(status.calls.back().position, "(3, 1)");
  EXPECT_EQ(fs->extension(fs, TF_STATUS_UPDATE, &pos, 100), 0);
  EXPECT_EQ(status.calls.back().source, "<null>");  // announced once
  // The clock is a local, so the pointer to it must be withdrawn before this function returns;
  // otherwise later users of the filter clock would read a dead object.
  SetFilterClock(nullptr);
  IbxFlt_EndFilterSession(fs);
}

TEST_F(PipelineTest, TheFirstCauseIsTheOneReported) {
  FLTSESSION* fs = nullptr;
  // The failing To filter makes the whole begin fail: fs stays null, so there is no session to
  // end, and the last error names the filter and the cause.
  EXPECT_EQ(IbxFlt_BeginConversionSessionA(session_, "Trace", "{Options: FailInit=1}", &fs), -904);
  EXPECT_EQ(fs, nullptr);
  EXPECT_STREQ(IbxFlt_GetErrorA(), "Cannot init To 'Trace' filter because Out of memory");
  // Emptied so that the count of "Cannot init To" below covers the missing filter alone. That case
  // must report the absent registry entry and add no second, vaguer failure.
  log_.clear();
  EXPECT_EQ(IbxFlt_BeginConversionSessionA(session_, "Missing", nullptr, &fs), -913);
  EXPECT_STREQ(IbxFlt_GetErrorA(), "ToFlt 'Missing' filter entry not found in registry.");
  EXPECT_EQ(Count(1, "Cannot init To"), 0);
  // A To filter's failure while writing: the parse reports it.
  fs = Begin("Trace", "{Options: FailOn=TF_TEXT}");
  const std::string script = Script("f.tfs", "TF_RECORD_NEW\nTF_TEXT \"x\"\n");
  EXPECT_EQ(Convert(fs, script, dir_.Path("f.trc")), -903);
  EXPECT_STREQ(IbxFlt_GetErrorA(),
               ("Cannot Parse File '" + script + "' because General file error").c_str());
  IbxFlt_EndFilterSession(fs);
}

TEST_F(PipelineTest, AFromFilterLeftLoadedIsReported) {
  FLTSESSION* fs = Begin("Trace");
  FLTTOOL* from = nullptr;
  // The filter is left without an unload on purpose; ending the session has to notice it and name
  // it.
  ASSERT_EQ(IbxFlt_LoadFromFilterA(fs, "Script", nullptr, &from), 0);
  IbxFlt_EndFilterSession(fs);
  EXPECT_EQ(Count(2, "Error IbxFlt:2905 FromFlt 'Script' filter not unloaded."), 1);
}

TEST_F(PipelineTest, FileListsKeepTheirFilterAndScaleProgress) {
  FLTSESSION* fs = Begin("Trace");
  StatusLog status;
  IbxFlt_RegisterFltStatusCallBackA(fs, KeepStatus, &status);
  for (const char* name : {"1.tfs", "2.tfs", "3.tfs"})
    Script(name, "TF_RECORD_NEW\nTF_STATUS_UPDATE 100\nTF_TEXT \"t\"\n");
  // Built from the last node back, since each needs the address of the next. The second node
  // spells its filter "script": one load for all three files shows that names are compared without
  // regard to case.
  FLTFILENODE n3{1, const_cast<char*>("3.tfs"), const_cast<char*>("Script"), nullptr, nullptr};
  FLTFILENODE n2{1, const_cast<char*>("2.tfs"), const_cast<char*>("script"), nullptr, &n3};
  FLTFILENODE n1{1, const_cast<char*>("1.tfs"), const_cast<char*>("Script"), nullptr, &n2};
  // The closing slash is needed, as the nodes hold bare file names that are looked up in this
  // folder.
  std::string folder = dir_.path() + "/";
  FLTFILELIST list{0, nullptr, folder.data(), &n1};
  ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, dir_.Path("list.trc").c_str()), 0);
  EXPECT_EQ(IbxFlt_ParseFileListA(fs, &list), 0);
  EXPECT_EQ(Count(4, "FromFlt 'TF Script' Loaded."), 1);
  char options[] = "{Options: Mode=1}";
  // Options on the middle node alone break the sharing on both sides. The count goes from 1 to 4
  // because the second parse loads three times, which also shows that the first parse's filter was
  // not kept for it.
  n2.options = options;
  EXPECT_EQ(IbxFlt_ParseFileListA(fs, &list), 0);
  EXPECT_EQ(Count(4, "FromFlt 'TF Script' Loaded."), 4);  // 1, 2 and 3 apart
  EXPECT_EQ(IbxFlt_CloseOutputFile(fs), 0);
  IbxFlt_EndFilterSession(fs);
  const std::string trace = ReadFile(dir_.Path("list.trc"));
  size_t texts = 0;
  // The step of one past each hit keeps find from returning the same place for ever.
  for (size_t at = 0; (at = trace.find("TF_TEXT \"t\"\n", at)) != std::string::npos; ++at) ++texts;
  EXPECT_EQ(texts, 6u);  // three files, twice
  // Two files: the second runs from 50 to 100 percent overall.
  fs = Begin("Trace");
  status.calls.clear();
  IbxFlt_RegisterFltStatusCallBackA(fs, KeepStatus, &status);
  // Cuts the list to two files and takes the options off again. The callback was registered anew
  // above because it belongs to a session, and this is a new one.
  n2.next = nullptr;
  n2.options = nullptr;
  ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, dir_.Path("two.trc").c_str()), 0);
  EXPECT_EQ(IbxFlt_ParseFileListA(fs, &list), 0);
  std::vector<std::pair<int32_t, int32_t>> seen;
  for (const StatusCall& c : status.calls) seen.emplace_back(c.overall, c.file);
  // Overall progress is (100 * files done + file percent) / files. The first file at 100 gives (0
  // + 100) / 2 = 50, the second at 0 gives (100 + 0) / 2 = 50 and at 100 gives (100 + 100) / 2 =
  // 100. Each script sends one update of 100; the other calls come from the parse itself.
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{
                      {0, 0}, {50, 100}, {50, 100}, {50, 0}, {100, 100}, {100, 100}}));
  IbxFlt_CloseOutputFile(fs);
  IbxFlt_EndFilterSession(fs);
}

TEST_F(PipelineTest, SplitOutputsAreNumbered) {
  FLTSESSION* fs = Begin("Trace");
  const std::string first = dir_.Path("BOOK.RTF");
  ASSERT_EQ(IbxFlt_OpenOutputFileA(fs, first.c_str()), 0);
  EXPECT_EQ(IbxFlt_SplitOutputFileA(fs, nullptr, nullptr), 0);
  EXPECT_EQ(IbxFlt_SplitOutputFileA(fs, nullptr, nullptr), 0);
  // With a template, %D, %F and %E stand for the folder, name and extension, and %s for the last
  // argument. %F gives BOOK and not BOOK2, so it follows the first output's name. The unknown %q
  // is kept as written, hence "BOOK-part.RTF%q".
  EXPECT_EQ(IbxFlt_SplitOutputFileA(fs, "%D%F-%s.%E%q", "part"), 0);
  IbxFlt_CloseOutputFile(fs);
  IbxFlt_EndFilterSession(fs);
  for (const char* name : {"BOOK.RTF", "BOOK1.RTF", "BOOK2.RTF", "BOOK-part.RTF%q"})
    EXPECT_TRUE(std::filesystem::exists(dir_.Path(name))) << name;
  EXPECT_EQ(IbxFlt_SplitOutputFileA(nullptr, nullptr, nullptr), -901);
}

TEST_F(PipelineTest, ToolsRefuseAnInterfaceVersionTheyDoNotKnow) {
  FLTTOPROCS procs{};
  procs.size = sizeof procs;
  sys::ModuleHandle module = sys::LoadModule(BinDir() + "/FltScript4.so");
  ASSERT_NE(module, nullptr);
  auto init = sys::BindExport<TOFLTINIT>(module, "ToFltInit_Trace");
  FLTSESSION* fs = Begin(nullptr);
  // The first two calls differ in the version; the third passes a null session instead and gets
  // the same -915.
  EXPECT_EQ(init(0x400, fs, nullptr, "Trace", &procs), -915);
  EXPECT_EQ(init(0x500, fs, nullptr, "Trace", &procs), -915);
  EXPECT_EQ(init(0x401, nullptr, nullptr, "Trace", &procs), -915);
  IbxFlt_EndFilterSession(fs);
  // init points into this module, so it is freed after the last call.
  sys::FreeModule(module);
}

// Registers the command line transform without a "DllPath", so it is found in IbxFlt4 itself. Its
// "Name" is the text that the log lines show.
class TransformTest : public PipelineTest {
 protected:
  TransformTest() {
    SetValue("Transform\\CmdLine", "Postfix", "CmdLine");
    SetValue("Transform\\CmdLine", "Name", "Command Line");
  }
  // Builds one option group that runs the copy helper with the given exit code. It ends in "}",
  // which lets tests join groups into a chain or insert further options before the last character.
  std::string Copy(int exit_code) {
    return "{Transform CmdLine: CmdLine=" + BinDir() + "/flt_copy_helper %I %O " +
           std::to_string(exit_code) + "}";
  }
};

TEST_F(TransformTest, WithoutTransformsThereIsNothingToDo) {
  std::string result;
  bool remove = false;
  EXPECT_EQ(TransformStage(session_, nullptr, nullptr, "a.doc", &result, nullptr, &remove), 108);
}

TEST_F(TransformTest, InputTransformsChainAndDeleteTheirIntermediates) {
  IbxFlt_SetAutoFileDeleteOptionA(session_, 1);
  const std::string source = Script("SOURCE.DOC", "TF_RECORD_NEW\nTF_TEXT \"moved\"\n");
  FLTSESSION* fs = Begin("Trace");
  // Two groups make a chain: SOURCE.DOC becomes SOURCE.TR1, and that becomes SOURCE.TR2, which is
  // parsed. The second program exits with 3, and the conversion must still give 0: an exit code is
  // logged, not taken as a failure.
  const std::string options = Copy(0) + Copy(3);
  ASSERT_EQ(Convert(fs, source, dir_.Path("t.trc"), options.c_str()), 0);
  IbxFlt_EndFilterSession(fs);
  EXPECT_NE(ReadFile(dir_.Path("t.trc")).find("TF_TEXT \"moved\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("SOURCE.TR1")));  // deleted after the second
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("SOURCE.TR2")));  // parsed, then deleted
  EXPECT_EQ(Count(4, "Notice CmdLineTransform:4905 Command Line Transform command returned 3"), 1);
  EXPECT_EQ(Count(4, "command returned 0"), 1);
}

TEST_F(TransformTest, MembersNameTheirOutputsAndSkipWhatIsUpToDate) {
  const std::string input = dir_.Path("A.WPD");
  WriteFile(input, "data");
  std::string options = Copy(0);
  // Inserting at size() - 1 places the text before the closing brace, giving "... 0; Ext=RTF;
  // FltOpt_SkipUpToDate=1}".
  options.insert(options.size() - 1, "; Ext=RTF; FltOpt_SkipUpToDate=1");
  std::string result;
  // Starts as true so that the EXPECT_FALSE below proves the stage sets it.
  bool remove = true;
  ASSERT_EQ(TransformStage(session_, nullptr, options.c_str(), input, &result, nullptr, &remove), 0);
  EXPECT_EQ(result, dir_.Path("A.RTF"));
  EXPECT_FALSE(remove);
  EXPECT_EQ(ReadFile(result), "data");
  // Had the transform run again, it would have copied "data" over this text.
  WriteFile(result, "newer");  // written after the input: up to date
  ASSERT_EQ(TransformStage(session_, nullptr, options.c_str(), input, &result, nullptr, &remove), 0);
  EXPECT_EQ(ReadFile(result), "newer");
  // A temporary output goes to the temporary folder.
  kelto::testing::ScopedEnv tmp("TMPDIR", dir_.path());
  std::string temporary = Copy(0);
  temporary.insert(temporary.size() - 1, "; FltOpt_DeleteOutput=1");
  ASSERT_EQ(TransformStage(session_, nullptr, temporary.c_str(), input, &result, nullptr, &remove), 0);
  // The name begins with "TR" instead of the input's name, and remove comes back true: the caller
  // is the one to delete the file.
  EXPECT_EQ(FileNamePart(result).substr(0, 2), "TR");
  EXPECT_TRUE(remove);
}

TEST_F(TransformTest, OutputTransformsRunWhenTheOutputCloses) {
  // The transform is given along with the To filter, so it works on the output: Trace writes
  // BOOK.TR0, and closing the output turns that into BOOK.RTF. The intermediate remains, as this
  // test does not turn automatic deletion on.
  FLTSESSION* fs = Begin("Trace", Copy(0).c_str());
  const std::string out = dir_.Path("BOOK.RTF");
  ASSERT_EQ(Convert(fs, Script("b.tfs", "TF_RECORD_NEW\nTF_TEXT \"b\"\n"), out), 0);
  IbxFlt_EndFilterSession(fs);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("BOOK.TR0")));
  EXPECT_NE(ReadFile(out).find("TF_TEXT \"b\""), std::string::npos);
}

TEST_F(TransformTest, TheCommandLineTransformRunsItsProgramWithoutAShell) {
  // The name holds blanks and a semicolon, which a shell would split into two commands. The
  // content arriving in "out" shows that the whole name reached the program as one argument.
  const std::string input = dir_.Path("in; touch pwned.txt");
  WriteFile(input, "x");
  FLTOPTREAD* r = IbxFlt_OpenParseOptA(
      nullptr, ("{Options: CmdLine=" + BinDir() + "/flt_copy_helper \"%I\" %o 3}").c_str());
  EXPECT_EQ(Transform_CmdLine(session_, r, "CmdLine", input.c_str(), dir_.Path("out").c_str()), 0);
  IbxFlt_CloseParseOpt(r);
  EXPECT_EQ(ReadFile(dir_.Path("out")), "x");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("pwned.txt")));
  EXPECT_EQ(Lines(4).back(), "Notice CmdLineTransform:4905 Command Line Transform command returned 3");
  r = IbxFlt_OpenParseOptA(nullptr, "{Options: Other=1}");
  // Options without a CmdLine entry give -914, before any program is looked for; a program that
  // cannot be started gives -901.
  EXPECT_EQ(Transform_CmdLine(session_, r, "CmdLine", "a", "b"), -914);
  IbxFlt_CloseParseOpt(r);
  r = IbxFlt_OpenParseOptA(nullptr, "{Options: CmdLine=/no/such/program %I}");
  EXPECT_EQ(Transform_CmdLine(session_, r, "CmdLine", "a", "b"), -901);
  IbxFlt_CloseParseOpt(r);
  EXPECT_EQ(Lines(1).back(),
            "Failure CmdLineTransform:1905 Command '/no/such/program a' failed (CreateProcess "
            "GetLastError = 2)");
}

TEST_F(TransformTest, AStepRunsItsOwnTransforms) {
  const std::string options = Copy(0);
  reg::Key step;
  ASSERT_EQ(OpenToolKey(session_, "Step", "Convert", &step, true), 0u);
  WriteFile(dir_.Path("IN.DOC"), "step data");
  std::string in_name = "IN.DOC", out_name = "OUT.RTF", folder = dir_.path() + "/";
  FLTFILENODE in_node{1, in_name.data(), nullptr, nullptr, nullptr};
  FLTFILENODE out_node{1, out_name.data(), nullptr, nullptr, nullptr};
  FLTFILELIST input{0, nullptr, folder.data(), &in_node}, output{0, nullptr, folder.data(), &out_node};
  // The session outlives the local options string, so the pointer is set back to null right after
  // the step.
  session_->step_option_string = const_cast<char*>(options.c_str());
  EXPECT_EQ(Step_Transform(session_, "Convert", nullptr, 0, &input, &output), 0);
  session_->step_option_string = nullptr;
  EXPECT_EQ(ReadFile(dir_.Path("OUT.RTF")), "step data");
  // No key was created for this step, unlike "Convert" above.
  EXPECT_EQ(Step_Transform(session_, "Missing", nullptr, 0, &input, &output), 2);
}

class DetectionTest : public PipelineTest {
 protected:
  // The answer is stored as the tool's options, so one library can play candidates that accept,
  // refuse or have no opinion.
  void Candidate(const char* name, const char* answer, const char* patterns) {
    FLTTOOLRECORD r{0, "FromFlt", name, nullptr, name, patterns, answer, nullptr};
    IbxFlt_RegisterToolsA(session_, 0, "FltScript4.so", kFltVersion, 1, &r);
  }
  // The call edits the list in place: the surviving names are read up to the first null. The list
  // must therefore end in a null when it goes in.
  std::vector<std::string> Detect(std::vector<const char*> names, const char* file) {
    std::vector<char*> list;
    for (const char* n : names) list.push_back(const_cast<char*>(n));
    list.push_back(nullptr);
    EXPECT_EQ(IbxFlt_AutoDetectByEliminationA(session_, file, list.data()), 0);
    std::vector<std::string> out;
    for (char** p = list.data(); *p; ++p) out.push_back(*p);
    return out;
  }
};

TEST_F(DetectionTest, CandidatesAreEliminated) {
  Candidate("Script::No", "IsMyFile=0", "*.RTF");
  Candidate("Script::Yes", "IsMyFile=1", "*.RTF");
  Candidate("Script::Htm", "", "*.HTM;*.HTML");
  Candidate("Script::Any", "", "*.*");
  Candidate("Script::Rtf", "IsMyFile=1", "*.RTF");
  Candidate("Script::Doc", "IsMyFile=1", "*.DOC");
  // A candidate goes when it answers 0. Beyond that, a full pattern match beats the weak "*.*", as
  // with Htm against Any, and a pattern that does not match removes a candidate even if it answers
  // 1 and stands alone. A weak match survives when nothing better is left.
  EXPECT_EQ(Detect({"Script::No", "Script::Yes"}, "/x/A.RTF"), std::vector<std::string>{"Script::Yes"});
  EXPECT_EQ(Detect({"Script::Htm", "Script::Any"}, "/x/REPORT.HTM"),
            std::vector<std::string>{"Script::Htm"});
  EXPECT_EQ(Detect({"Script::Rtf", "Script::Doc"}, "/x/A.RTF"), std::vector<std::string>{"Script::Rtf"});
  EXPECT_EQ(Detect({"Script::Doc"}, "/x/A.RTF"), std::vector<std::string>{});
  EXPECT_EQ(Detect({"Script::Any"}, "/x/A.RTF"), std::vector<std::string>{"Script::Any"});
  // A Transform's fixed answer decides without loading anything.
  SetValue("FromFlt\\Unloadable", "DllPath", "NoSuchLibrary.so");
  SetValue("FromFlt\\Unloadable\\Transform\\Probe", "", "0");
  SetValue("Transform\\Probe", "IsMyFile", "0");
  // A load attempt would log a failure naming the library, so with the log emptied here, a count
  // of 0 proves that none was made.
  log_.clear();
  EXPECT_EQ(Detect({"Unloadable", "Script::Any"}, "/x/A.RTF"), std::vector<std::string>{"Script::Any"});
  EXPECT_EQ(Count(1, "NoSuchLibrary"), 0);
}

TEST(PatternTest, AnswersMatchWeakMatchOrNone) {
  // 1 is a match, 2 a weak match and 0 none, with case ignored. The weak ones here have a star
  // after the dot. "*.*" needs a dot in the name, so "BOOK" gives 0, while "*" takes anything as a
  // full match.
  EXPECT_EQ(PatternTest("*.RTF", "book.rtf"), 1);
  EXPECT_EQ(PatternTest("*.*", "BOOK.RTF"), 2);
  EXPECT_EQ(PatternTest("*.*", "BOOK"), 0);
  EXPECT_EQ(PatternTest("*", "anything"), 1);
  EXPECT_EQ(PatternTest("BOOK.RTF", "book.rtf"), 1);
  EXPECT_EQ(PatternTest("BOOK.RTF", "book.rtf2"), 0);
  EXPECT_EQ(PatternTest("B*K.R*", "BOOK.RTF"), 2);
  EXPECT_EQ(PatternTest("*.RTF", "X"), 0);
}

TEST(Paths, ExtensionsAndNames) {
  EXPECT_EQ(ReplaceExtension("C:\\DIR.X\\FILE", "TR0"), "C:\\DIR.TR0");
  // Leading dots of the new extension are dropped, so exactly one remains; an empty extension
  // takes the dot away too. A dot that begins the name starts no extension, so ".profile" gets one
  // added.
  EXPECT_EQ(ReplaceExtension("/out/BOOK.RTF", "..TR0"), "/out/BOOK.TR0");
  EXPECT_EQ(ReplaceExtension("/out/BOOK.RTF", ""), "/out/BOOK");
  EXPECT_EQ(ReplaceExtension(".profile", "X"), ".profile.X");
  EXPECT_EQ(FileNamePart("a/b\\c.txt"), "c.txt");
  // The new name's own slash is not doubled.
  EXPECT_EQ(ReplaceFileName("/a/b.txt", "/c.txt"), "/a/c.txt");
  EXPECT_EQ(AbsoluteToIbxFlt("/abs/x.so"), "/abs/x.so");
  // A drive prefix is enough to leave a path alone; a bare name is put into IbxFlt4's folder.
  EXPECT_EQ(AbsoluteToIbxFlt("C:x.so"), "C:x.so");
  EXPECT_EQ(AbsoluteToIbxFlt("x.so"), IbxFltFolder() + "x.so");
  EXPECT_TRUE(IsTempFlatFile("/t/tempkff.dat"));
  EXPECT_TRUE(IsTempFlatFile("KFF7"));
  EXPECT_FALSE(IsTempFlatFile("KFFA"));
}

}  // namespace
}  // namespace kelto::flt::test

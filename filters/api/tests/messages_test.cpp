// Tool sessions, the message scheme, the last error and the text log.
#include <gtest/gtest.h>

#include <cstring>

#include "filters/api/src/internal.h"
#include "filters/api/tests/test_support.h"

namespace kelto::flt::test {
namespace {

// Checks how a message string is split into head and text, how inserts and positions are
// formatted, and where the finished line ends up. The first tests call the parsing and formatting
// functions directly. Those on ToolSessionTest use the fixture's session_ and compare log_, which
// holds pairs of the callback's number and line. The last test begins and ends a session of its
// own.
TEST(MessageHead, ParsesModuleCodeSeverityFlagsAndText) {
  struct Case {
    const char* message;
    const char* module;
    uint32_t code;
    int severity;
    uint32_t flags;
    const char* text;
  };
  // In these cases the severity equals the thousands digit of the code: 4930 gives 4, 2501 gives
  // 2. The unknown flag letter x adds no flag, and text without a leading "@" has an empty head.
  const Case cases[] = {
      {"@IbxFlt:4930,I; Open File '%s'.", "IbxFlt:", 4930, 4, kHeadI, "Open File '%s'."},
      {"@ToNfo:2501,IP; TFX_CUSTOM_LINK", "ToNfo:", 2501, 2, kHeadI | kHeadP, "TFX_CUSTOM_LINK"},
      {"@1910,I; no module", "", 1910, 1, kHeadI, "no module"},
      {"@File IO:1501 ,LCNDF;text", "File IO:", 1501, 1, kHeadL | kHeadC | kHeadN | kHeadD | kHeadF,
       "text"},
      {"@M:7001,x; odd digit", "M:", 7001, 7, 0, "odd digit"},
      {"plain text", "", 0, 0, 0, "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const MessageHead h = ParseMessageHead(c.message);
    EXPECT_EQ(h.module, c.module);
    EXPECT_EQ(h.code, c.code);
    EXPECT_EQ(h.severity, c.severity);
    EXPECT_EQ(h.flags, c.flags);
    EXPECT_EQ(h.text, c.text);
  }
}

TEST(MessageText, InsertsFollowTheFlags) {
  const char* name = "Trace";
  auto format = [&](const char* message, FltInsert a, FltInsert b) {
    return FormatMessageText(ParseMessageHead(message), a, b);
  };
  EXPECT_EQ(format("@X:4000,I; %s '%s'", InsertText("ToFlt"), InsertText(name)), "ToFlt 'Trace'");
  // Inserts are integers wide enough for a pointer, so a plain number can be passed for %lu.
  EXPECT_EQ(format("@X:4000,I; code %lu", 1056, 0), "code 1056");
  EXPECT_EQ(format("@X:4000,I; left %s", 0, 0), "left %s");  // no first insert
  // The F flag selects numbered inserts, which may appear in any order: %2!s! takes b first.
  EXPECT_EQ(format("@X:4000,F; %2!s! and %1!s!", InsertText("a"), InsertText("b")), "b and a");
  EXPECT_EQ(format("@X:4000; 100%% %s", InsertText("x"), 0), "100%% %s");
}

TEST(Positions, FormatByKind) {
  FLTPOSINFO p{};
  // One position holds values for every kind; only the fields that the kind selects may show up.
  p.size = sizeof p;
  p.file = "/data/book/CHAPTER.TXT";
  p.line = 12;
  p.column = 7;
  p.record = 3;
  p.number = 9;
  p.kind = kPosLineColumn;
  EXPECT_EQ(FormatPosition(p), "(12, 7)");
  p.kind = kPosNumber;
  EXPECT_EQ(FormatPosition(p), "(9)");
  p.kind = kPosRecord;
  EXPECT_EQ(FormatPosition(p), "(Record# 3)");
  p.kind = kPosFormat;
  p.text = "%F:%L.%C %R %Q 100%%";
  // %F is the file name without its folder, the unknown %Q is kept, and "%%" becomes "%".
  EXPECT_EQ(FormatPosition(p), "CHAPTER.TXT:12.7 3 %Q 100%");
  p.text = "[%P]";
  // The same 22-character path is left out with 128 as the second argument and written in full
  // with 250.
  EXPECT_EQ(FormatPosition(p, 128), "[]");
  EXPECT_EQ(FormatPosition(p, 250), "[/data/book/CHAPTER.TXT]");
  p.kind = 9;
  // An unknown kind gives an empty string, in which case LogSink::Log writes no position.
  EXPECT_EQ(FormatPosition(p), "");
}

class ToolSessionTest : public FilterTest {};

TEST_F(ToolSessionTest, ErrorCodesHaveTheirTexts) {
  EXPECT_EQ(ErrorCodeText(session_, -904), "Out of memory");
  EXPECT_EQ(ErrorCodeText(session_, -915),
            "To and From filters don't match (Required ToNFO or FrNFO is out of date)  ");
  // Codes are negative, so 915 without its sign gets the general text, as does -920, which has no
  // text of its own.
  EXPECT_EQ(ErrorCodeText(session_, 915), "General error");
  EXPECT_EQ(ErrorCodeText(session_, -920), "General error");
  char text[64];
  // The result is the length without the null: "Rich Text Format" has 16 characters.
  EXPECT_EQ(IbxFlt_LoadStringA(session_, 571, text, sizeof text), 16);
  EXPECT_STREQ(text, "Rich Text Format");
  EXPECT_EQ(IbxFlt_LoadStringA(session_, 4242, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

TEST_F(ToolSessionTest, AFailureWithoutALogBecomesTheLastError) {
  IbxFlt_RegisterLogCallBackA(session_, nullptr, nullptr);  // no log
  // Clears what earlier calls left, so that the next line sees the default text.
  ClearFailure();
  EXPECT_STREQ(IbxFlt_GetErrorA(), "Error, No message set");
  IbxFlt_LogMessageA(session_, nullptr, "@IbxFlt:4930,I; Open File '%s'.", InsertText("a"), 0);
  EXPECT_STREQ(IbxFlt_GetErrorA(), "Error, No message set");  // a notice is not an error
  // The text of code -904, "Out of memory", is inserted as the reason.
  LogIdError(session_, nullptr, 35, InsertText("Script"), -904);
  EXPECT_STREQ(IbxFlt_GetErrorA(), "Cannot init From 'Script' filter because Out of memory");
  EXPECT_TRUE(log_.empty());
}

TEST_F(ToolSessionTest, TextLogLinesCarryTheirHead) {
  LogId(session_, nullptr, 25, InsertText("/out/BOOK.RTF"));
  LogId(session_, nullptr, 259, InsertText("ToFlt"));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], std::make_pair(4, std::string("Notice IbxFlt:4930 Open File '/out/BOOK.RTF'.")));
  EXPECT_EQ(log_[1],
            std::make_pair(1, std::string("Failure IbxFlt:1600 No tools of type 'ToFlt' are registered.")));
  // The last error keeps the text alone, without the "Failure IbxFlt:1600" that the log line
  // starts with.
  EXPECT_STREQ(IbxFlt_GetErrorA(), "No tools of type 'ToFlt' are registered.");
}

TEST_F(ToolSessionTest, SeverityLimitCountsAndAnnounces) {
  // With limit 3 the first three messages are logged. The notice is held back but still counted in
  // counts[4].
  IbxFlt_RegisterLogSeverity(session_, 3, 0);
  IbxFlt_LogMessageA(session_, nullptr, "@T:1000; f", 0, 0);
  IbxFlt_LogMessageA(session_, nullptr, "@T:2000; e", 0, 0);
  IbxFlt_LogMessageA(session_, nullptr, "@T:3000; w", 0, 0);
  IbxFlt_LogMessageA(session_, nullptr, "@T:4000; n", 0, 0);
  EXPECT_EQ(log_.size(), 3u);
  EXPECT_EQ(IbxFltX_GetLogMessageClass(session_)->counts[4], 1u);
  log_.clear();
  // Limit 1 holds both messages back. With the announce flag the warning still reaches the
  // callback with a null line, recorded as "<null>", while the notice leaves nothing.
  IbxFlt_RegisterLogSeverity(session_, 1, 0x02000000);
  IbxFlt_LogMessageA(session_, nullptr, "@T:3000; w", 0, 0);
  IbxFlt_LogMessageA(session_, nullptr, "@T:4000; n", 0, 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], std::make_pair(3, std::string("<null>")));
}

TEST_F(ToolSessionTest, SourceFileIsAnnouncedOnceAndCaretsPointAtColumns) {
  FLTPOSINFO p{};
  p.size = sizeof p;
  p.kind = kPosLineColumn;
  p.file = "a.txt";
  p.line = 2;
  p.column = 4;
  IbxFlt_LogMessageA(session_, &p, "@T:2000; bad", 0, 0);
  IbxFlt_LogMessageA(session_, &p, "@T:2001; worse", 0, 0);
  IbxFlt_LogMessageA(session_, &p, "@T:6000; here", 0, 0);
  // Number 100 reports the source file once, though three messages name it. Code 6000 has severity
  // 6, which is passed on as 0 and followed by a caret under column 4, after three blanks.
  const std::vector<std::pair<int, std::string>> expected = {
      {100, "a.txt"}, {2, "Error T:2000 (2, 4) bad"}, {2, "Error T:2001 (2, 4) worse"},
      {0, "here"},    {106, "   ^"}};
  EXPECT_EQ(log_, expected);
}

TEST_F(ToolSessionTest, TfCodesWrittenToATextLogBecomeLines) {
  auto write = [&](uint32_t code, const char* text, uintptr_t num) {
    return session_->log_write_code(session_->log_context, code, const_cast<char*>(text), num);
  };
  EXPECT_EQ(write(TF_TEXT, "A", 0), 0);
  EXPECT_EQ(write(TF_TAB, nullptr, 0), 0);
  // A length of 1 takes only the "B" of "Bxx".
  EXPECT_EQ(write(TF_TEXT, "Bxx", 1), 0);
  EXPECT_EQ(write(TF_END_PARA, nullptr, 0), 0);
  // 107 is the answer for a code that is not handled; it leaves the collected text as it was.
  EXPECT_EQ(write(TF_BOOKMARK, "x", 0), 107);
  EXPECT_EQ(Lines(0), std::vector<std::string>{"A B"});
  // An empty path ends the log without starting another.
  IbxFlt_RegisterLogReportNfoA(session_, "");
  EXPECT_EQ(IbxFltX_GetLogMessageClass(session_), nullptr);
  // The procedure can still be called after the log has ended, but handles nothing.
  EXPECT_EQ(write(TF_TEXT, "A", 0), 107);
}

TEST(ToolSession, ASessionNeedsItsTextModule) {
  kelto::testing::TempDir dir("fltsession");
  kelto::testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  TOOLSESSION* s = nullptr;
  // The null root makes the session create and own its registry key.
  ASSERT_EQ(IbxFlt_BeginToolSession(nullptr, nullptr, 2057, &s), 0);  // UK English falls back
  EXPECT_NE(s->resources, nullptr);
  EXPECT_EQ(s->delete_option, 2);
  // 5 is outside 0 to 2, so the earlier value stays.
  IbxFlt_SetAutoFileDeleteOptionA(s, 5);
  EXPECT_EQ(s->delete_option, 2);
  IbxFlt_SetAutoFileDeleteOptionA(s, 1);
  EXPECT_EQ(s->delete_option, 1);
  // No status callback is registered, and the answer is then 1.
  EXPECT_EQ(IbxFlt_UpdateStatusA(s, 1, 2, nullptr, nullptr), 1);
  IbxFlt_EndToolSession(s);
}

}  // namespace
}  // namespace kelto::flt::test

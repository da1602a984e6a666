// The TF code table, the receipt check, the format-record helpers, the
// element buffer and file streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filters/api/tf_codes.h"
#include "filters/api/tf_format.h"
#include "filters/api/text_scanner.h"
#include "testing/temp_dir.h"

namespace kelto::flt {
namespace {

// The codes 999 and 1153 lie just outside the table, which runs from 1000 to 1152. Code 1000 is
// inside it but has an empty name, so it reads the same as 1153.
TEST(TfCodes, NamesAndFlagsFollowTheTable) {
  EXPECT_EQ(TfCodeName(1000), "");
  EXPECT_EQ(TfCodeName(TF_TEXT), "TF_TEXT");
  EXPECT_EQ(TfCodeName(1129), "TF_END_RESERVED7");
  // Codes 1146 to 1148 share this name, so a lookup by name could answer only the first of them,
  // 1146.
  EXPECT_EQ(TfCodeName(1147), "TF_LINK_RESERVED");
  EXPECT_EQ(TfCodeName(1153), "");
  EXPECT_EQ(TfCodeFromName("TF_PARA_EXTRAINFO"), 1152u);
  EXPECT_EQ(TfCodeFlags(TF_DEFINE_PARA_STYLE), 0x2751u);
  EXPECT_EQ(TfCodeFlags(TF_CELLFORMAT), 0x10208u);
  EXPECT_EQ(TfCodeFlags(TF_END_CHAR_STYLE), 0x1b10u);
  EXPECT_EQ(TfCodeFlags(999), 0u);
}

// One message as the gate reported it. The name is copied into a string, so it stays readable
// after the callback returns.
struct Logged {
  uint32_t message = 0;
  std::string name;
  uint32_t code = 0;
};

void Keep(void* data, uint32_t message, const char* name, uint32_t code) {
  // The gate hands back the data pointer it was built with, here the test's vector. The name is
  // null for the record-not-open message, and a std::string must not be built from null, hence the
  // empty text.
  static_cast<std::vector<Logged>*>(data)->push_back({message, name ? name : "", code});
}

// One receipt: the codes sent before (each accepted), then the code checked.
struct Receipt {
  const char* what;
  // These are sent with a pointer and the number 1, so they cannot fail the pointer and number
  // checks.
  std::vector<uint32_t> before;
  uint32_t code;
  bool ptr;
  uintptr_t num;
  int32_t answer;      // -1: the receiver handles it
  uint32_t message;    // 0: none
  const char* insert;  // name for 257 and 258
};

// Every row runs on a gate and a log of its own, so the order of the rows does not matter and a
// row's state comes from its before list alone.
TEST(TfCodeGate, ReceiptList) {
  const std::vector<Receipt> receipts = {
      {"code 0 anywhere", {}, 0, false, 0, 0, 0, ""},
      {"999 is outside the table", {TF_RECORD_NEW}, 999, true, 1, 107, 0, ""},
      {"1153 is outside the table", {TF_RECORD_NEW}, 1153, true, 1, 107, 0, ""},
      {"text without pointer", {TF_RECORD_NEW}, TF_TEXT, false, 0, 104, 257, "TF_TEXT"},
      {"number is checked before pointer", {}, TF_DEFINE_PARA_STYLE, false, 0, 105, 258,
       "TF_DEFINE_PARA_STYLE"},
      {"text before any record", {}, TF_TEXT, true, 0, 101, 256, ""},
      {"character format before any record", {}, TF_CHARFORMAT, true, 0, 101, 0, ""},
      {"text in a record", {TF_RECORD_NEW}, TF_TEXT, true, 0, -1, 0, ""},
      {"end of header in a record", {TF_RECORD_NEW}, TF_END_HEADER, false, 0, 101, 0, ""},
      {"jump link inside a header", {TF_RECORD_NEW, TF_HEADER}, TF_JUMP_LINK, true, 0, 101, 0, ""},
      {"generated text inside a header", {TF_RECORD_NEW, TF_HEADER}, TF_GENERATE, false, 1, -1, 0,
       ""},
      {"character format inside an abstract", {TF_ABSTRACT}, TF_CHARFORMAT, true, 0, 101, 0, ""},
      {"text inside an abstract", {TF_ABSTRACT}, TF_TEXT, true, 0, -1, 0, ""},
      {"tab inside an abstract", {TF_ABSTRACT}, TF_TAB, false, 0, -1, 0, ""},
      {"table inside an abstract", {TF_RECORD_NEW, TF_ABSTRACT}, TF_BEGIN_ROW, false, 0, 101, 0,
       ""},
      {"note inside a popup", {TF_RECORD_NEW, TF_POPUP_LINK}, TF_NOTE, false, 0, 103, 0, ""},
      {"note after the popup's text", {TF_RECORD_NEW, TF_POPUP_LINK, TF_START_LINK_TEXT}, TF_NOTE,
       false, 0, -1, 0, ""},
      {"end of header closes it", {TF_RECORD_NEW, TF_HEADER, TF_END_HEADER}, TF_JUMP_LINK, true, 0,
       -1, 0, ""},
      {"disabled twice, enabled once", {TF_RECORD_NEW, TF_DISABLE, TF_DISABLE, TF_ENABLE}, TF_TEXT,
       true, 0, 0, 0, ""},
      {"disabled twice, enabled twice", {TF_RECORD_NEW, TF_DISABLE, TF_DISABLE, TF_ENABLE,
       TF_ENABLE}, TF_TEXT, true, 0, -1, 0, ""},
  };
  for (const Receipt& r : receipts) {
    SCOPED_TRACE(r.what);
    std::vector<Logged> logged;
    TfCodeGate gate(Keep, &logged);
    // The gate compares the pointer with null and does not read the text, so one letter serves for
    // every code.
    char text[] = "x";
    for (uint32_t code : r.before) {
      const int32_t answer = gate.Admit(code, text, 1);
      // This plays the receiver: -1 asks for handling, and Finish with 0 reports success, which is
      // what opens or closes a context. TF_DISABLE and TF_ENABLE are answered inside the gate and
      // get no Finish.
      if (answer < 0) gate.Finish(code, 0);
    }
    EXPECT_EQ(gate.Admit(r.code, r.ptr ? text : nullptr, r.num), r.answer);
    if (r.message) {
      // The log also covers the codes sent before, so a count of one proves that they were silent
      // too.
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].message, r.message);
      // This message identifies the code by its number and has no name; the messages for a missing
      // pointer or number carry the name.
      if (r.message == kMsgRecordNotOpen) EXPECT_EQ(logged[0].code, r.code);
      else EXPECT_EQ(logged[0].name, r.insert);
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

// Finish with -903 raises the disable count to 1 and stores the result, which the next code gets
// back unexamined. One TF_ENABLE brings the count to 0 and clears the result. The record opened
// earlier is still open, so text is admitted again.
TEST(TfCodeGate, AFailureDisablesTheRestOfTheStream) {
  // No logger is given; the gate checks for one before it reports.
  TfCodeGate gate;
  char text[] = "x";
  ASSERT_EQ(gate.Admit(TF_RECORD_NEW, nullptr, 0), -1);
  gate.Finish(TF_RECORD_NEW, 0);
  ASSERT_EQ(gate.Admit(TF_TEXT, text, 0), -1);
  gate.Finish(TF_TEXT, -903);
  EXPECT_EQ(gate.Admit(TF_TEXT, text, 0), -903);
  EXPECT_EQ(gate.Admit(TF_ENABLE, nullptr, 0), 0);
  EXPECT_EQ(gate.Admit(TF_TEXT, text, 0), -1);
}

// ---- Format records ----

TEST(FormatRecords, InitGivesTheDefaults) {
  text::CharStyleRecord c;
  // The junk fill makes a field that Init forgot show up as 0x55 bytes and not as a lucky zero.
  std::memset(&c, 0x55, sizeof c);
  CharFormat_Init(&c);
  // The size is pinned as a number, so a change to the record's layout fails here.
  EXPECT_EQ(c.size, 68u);
  EXPECT_EQ(c.mask, 0u);
  EXPECT_STREQ(c.font_name, "Times New Roman");
  EXPECT_EQ(c.font_family, 1);
  EXPECT_EQ(c.font_charset, 1);
  EXPECT_EQ(c.point_size, 240);
  EXPECT_EQ(c.colour, 0x1000000u);
  EXPECT_EQ(c.background, 0x1ffffffu);
  EXPECT_EQ(c.attr[0], 0);
  text::ParaFormatRecord p;
  std::memset(&p, 0x55, sizeof p);
  ParaFormat_Init(&p);
  EXPECT_EQ(p.size, 448u);
  EXPECT_EQ(p.mask, 0u);
  // Apart from the size this is a default that zeroing alone would not give.
  EXPECT_EQ(p.line_multiple, 1);
  EXPECT_EQ(p.left_indent, 0);
}

TEST(FormatRecords, CopyTakesOnlyTheSourcesFields) {
  text::CharStyleRecord d, s;
  CharFormat_Init(&d);
  CharFormat_Init(&s);
  std::strcpy(s.font_name, "Arial");
  s.point_size = 480;
  s.attr[1] = 1;
  // The source already differs in font, size and one attribute, so an unchanged target proves that
  // the mask, not the values, decides what is copied.
  text::CharStyleRecord before = d;
  CharFormat_Copy(&d, &s);  // mask 0: nothing
  EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
  // The font bit stands for name, family and character set together. The size of 480 has no bit
  // set and must stay behind, so the target keeps 240.
  s.mask = text::kCharItalic | text::kCharFont;
  s.font_family = 2;
  CharFormat_Copy(&d, &s);
  EXPECT_EQ(d.mask, text::kCharItalic | text::kCharFont);
  EXPECT_STREQ(d.font_name, "Arial");
  EXPECT_EQ(d.font_family, 2);
  EXPECT_EQ(d.attr[1], 1);
  EXPECT_EQ(d.point_size, 240);

  text::ParaFormatRecord pd, ps;
  ParaFormat_Init(&pd);
  ParaFormat_Init(&ps);
  ps.mask = text::kParaTabs | text::kParaTopBorder;
  ps.tab_count = 2;
  // Entry 39 is far beyond the tab count of 2. It still arrives, because the tab array is copied
  // whole.
  ps.tabs[39].position = 7200;
  // Index 1 belongs to the top border, whose bit is the left border's bit shifted by one.
  ps.borders[1].width = 15;
  ps.left_indent = 99;
  ParaFormat_Copy(&pd, &ps);
  EXPECT_EQ(pd.tab_count, 2);
  EXPECT_EQ(pd.tabs[39].position, 7200);
  EXPECT_EQ(pd.borders[1].width, 15);
  EXPECT_EQ(pd.left_indent, 0);
}

TEST(FormatRecords, ValidateChecksAndFixes) {
  text::ParaFormatRecord p;
  ParaFormat_Init(&p);
  p.mask = text::kParaAlignment;
  // Alignment runs from 0 to 3, so 4 is the first bad value. The fixing call still answers false,
  // since it reports the state it found; the second call sees the repaired record.
  p.alignment = 4;
  EXPECT_FALSE(ParaFormat_Validate(&p, true));
  EXPECT_EQ(p.alignment, 0);
  EXPECT_TRUE(ParaFormat_Validate(&p, false));

  p.mask = text::kParaLeftIndent | text::kParaFirstIndent;
  p.left_indent = 720;
  // A first line may reach back no further than the left indent: -1000 is below -720 and is raised
  // to -720.
  p.first_indent = -1000;
  EXPECT_FALSE(ParaFormat_Validate(&p, true));
  EXPECT_EQ(p.first_indent, -720);

  p.mask = text::kParaSpaceBefore | text::kParaLineMultiple;
  // 0x8000 is 32768, one more than the largest accepted value, 32767. Without fix the bad value is
  // reported but left in place.
  p.space_before = 0x8000;   // bit 15
  p.line_multiple = -5;      // not checked
  EXPECT_FALSE(ParaFormat_Validate(&p, false));
  EXPECT_EQ(p.space_before, 0x8000);
  p.space_before = 32767;
  EXPECT_TRUE(ParaFormat_Validate(&p, false));
}

TEST(OptReaderHelpers, WithoutAReaderGiveTheDefault) {
  EXPECT_EQ(OptReader_GetInt(nullptr, "Key", 7), 7);
  // The default with its NUL fills these eight bytes exactly, and the old text shows that the
  // buffer is really overwritten. The answer is 0 all the same.
  char buffer[8] = "old";
  EXPECT_EQ(OptReader_GetString(nullptr, "Key", "default", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "default");
  EXPECT_EQ(OptReader_FindSection(nullptr, "S"), 0);
  EXPECT_EQ(OptReader_GetSectionInt(nullptr, "S", "K", -3), -3);
}

// ---- Element buffer ----

TEST(FifBuf, StringsAreCutAndGrowKeepsTheContent) {
  int32_t result = 0;
  FifBuf b;
  FifBuf_Init(&b, &result, 7);
  // Init leaves the buffer inactive, and an inactive buffer drops what it is given without
  // reporting an error.
  FifBuf_PutText(&b, "dropped while inactive");
  EXPECT_EQ(b.length, 0u);
  b.active = 1;
  const std::string long_text(200, 'a');
  FifBuf_PutShortString(&b, long_text.c_str());
  // The 200 characters are cut to 127, and one length byte goes in front: 128 in all.
  ASSERT_EQ(b.length, 128u);
  EXPECT_EQ(b.data[0], 127);
  // A null string still writes its length byte, a zero, so the next free position is 129.
  FifBuf_PutShortString(&b, nullptr);
  EXPECT_EQ(b.data[128], 0);
  const std::string longer(600, 'b');
  FifBuf_PutLongString(&b, longer.c_str());
  // The 600 characters are cut to 511, stored low byte first as 0xFF 0x01, which is 255 + 256.
  EXPECT_EQ(b.data[129] | (b.data[130] << 8), 511);
  FifBuf_PutText(&b, long_text.c_str());
  // Plain text has no length in front, so the last part adds just its 127 characters and the sum
  // is 769.
  EXPECT_EQ(b.length, 129u + 2 + 511 + 127);
  const std::vector<uint8_t> many(5000, 'c');
  FifBuf_Append(&b, many.data(), many.size());
  EXPECT_EQ(b.length, 769u + 5000);
  EXPECT_GE(b.capacity, b.length);
  // The first byte written is checked again to show that growing carried the old content along.
  EXPECT_EQ(b.data[0], 127);
  EXPECT_EQ(b.data[b.length - 1], 'c');
  EXPECT_EQ(result, 0);
  FifBuf_Free(&b);
}

// ---- File streams ----

TEST(FileStream, ReadsWritesAndSeeks) {
  kelto::testing::TempDir dir("fltstream");
  const std::string path = dir.Path("out.bin");
  FileStream* w = FileStream::OpenForWriting(nullptr, path.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Write("hello world", 11), 11u);
  EXPECT_EQ(w->Seek(5, 0), 5);
  // The end is set at the current position, so the seek to 5 has to come first; it cuts "hello
  // world" to "hello".
  EXPECT_TRUE(w->SetEnd());
  EXPECT_EQ(w->Size(), 5);
  // The writer was opened without sharing, so it is destroyed before the same file is opened for
  // reading.
  w->Destroy();
  FileStream* r = FileStream::OpenForReading(nullptr, path.c_str());
  ASSERT_NE(r, nullptr);
  char buffer[16] = {};
  // Sixteen bytes are asked for and five arrive: a short read at the end of the file is no
  // failure. The zeroed buffer supplies the NUL for the comparison.
  EXPECT_EQ(r->Read(buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "hello");
  r->Destroy();
  EXPECT_EQ(FileStream::OpenForReading(nullptr, dir.Path("missing").c_str()), nullptr);
}

TEST(FileStream, AFullDiskSaysSo) {
  // This Linux device opens normally but fails every write for lack of space, so the error path
  // runs without filling a disk.
  FileStream* w = FileStream::OpenForWriting(nullptr, "/dev/full");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Write("x", 1), 0u);
  // Without a session the built-in English texts are used, and the message head up to the
  // semicolon is gone.
  EXPECT_STREQ(w->ErrorText(), "Error writing file '/dev/full' because Disk is full");
  w->Destroy();
}

}  // namespace
}  // namespace kelto::flt

namespace kelto::flt {
namespace {

TEST(TextScanner, ScansTokensNumbersAndCodes) {
  char text[] = "  \"say \"\"hi\"\"\" , 42 rest@x_1\x01y; pq";
  char cut[] = "abcdef;";
  TextScanner c{cut};
  char small[5];
  // The cursor still passes the whole of "abcdef"; just the stored part is cut.
  EXPECT_EQ(c.Token(small, sizeof small), 4u);  // at most size - 1 characters
  EXPECT_STREQ(small, "abcd");
  TextScanner s{text};
  char token[32];
  EXPECT_EQ(s.Token(token, sizeof token), 8u);
  EXPECT_STREQ(token, "say \"hi\"");
  EXPECT_TRUE(s.Expect(','));
  // The cursor stands on the 4 of 42, so a failed match consumes nothing here and Number can
  // follow.
  EXPECT_FALSE(s.Expect(';'));
  EXPECT_EQ(s.Number(), 42);
  EXPECT_EQ(s.Token(token, sizeof token), 9u);  // the control character is skipped
  EXPECT_STREQ(token, "rest@x_1y");
  EXPECT_TRUE(s.Expect(';'));
  EXPECT_EQ(s.TwoLetterCode(), 'P' | ('Q' << 8));
  // The last three bytes of the array are p, q and the NUL, so this shows the upper-casing in the
  // caller's own text.
  EXPECT_STREQ(text + sizeof text - 3, "PQ");
}

}  // namespace
}  // namespace kelto::flt

namespace kelto::flt {
namespace {

TEST(NumberedName, CountsUpPastTakenNames) {
  kelto::testing::TempDir dir("fltnumbered");
  // Without a question mark there is nothing to count, and the name is free because no such file
  // exists.
  NumberedName none(dir.Path("PLAIN.TXT"));
  EXPECT_TRUE(none.FindFree());
  EXPECT_EQ(none.name(), dir.Path("PLAIN.TXT"));
  // BOOK.009 is a decoy: the search goes upward from 000 and stops at the first gap, 003.
  for (const char* taken : {"BOOK.000", "BOOK.001", "BOOK.002", "BOOK.009"})
    std::fclose(std::fopen(dir.Path(taken).c_str(), "w"));
  NumberedName a(dir.Path("BOOK.???"));
  EXPECT_EQ(a.name(), dir.Path("BOOK.000"));
  EXPECT_TRUE(a.FindFree());
  EXPECT_EQ(a.name(), dir.Path("BOOK.003"));
  std::fclose(std::fopen(dir.Path("X9").c_str(), "w"));
  NumberedName b(dir.Path("X?"));
  // With X9 made above, these nine files take up every value that a single digit can have.
  for (int i = 0; i < 9; ++i) std::fclose(std::fopen(dir.Path("X" + std::to_string(i)).c_str(), "w"));
  EXPECT_FALSE(b.FindFree());  // all ten taken
}

}  // namespace
}  // namespace kelto::flt

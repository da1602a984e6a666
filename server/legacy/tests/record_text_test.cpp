// 3.x record text into 4.x text events: the stored 4.x text the decoder
// writes, read back by the record-text decoder, compared in full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_record_text.h"
#include "testing/caught.h"
#include "testing/text_test_util.h"

namespace kelto::legacy {
namespace {

using Bytes = std::vector<uint8_t>;
using kelto::testing::Caught;

constexpr uint32_t kNoteA = 900, kNoteB = 901, kFieldA = 11, kFieldB = 12, kMarker = 13;

class Context : public V3TextContext {
 public:
  Context() {
    // The slot decides the element: a note in slot 0 comes out as 30, one in slot 1 as 31.
    note_ids[0] = kNoteA;
    note_ids[1] = kNoteB;
  }
  // Type 2 makes a mark come out as element 18, type 3 as 19. For an unknown id such as 77 the
  // answer is false, type is left unset and the mark gives no element.
  bool FieldType(uint32_t id, uint16_t& type) override {
    if (id == kFieldA || id == kFieldB) {
      type = 2;
      return true;
    }
    if (id == kMarker) {
      type = 3;
      return true;
    }
    return false;
  }
  std::string FontName(uint32_t id) override { return id == 5 ? "Arial" : ""; }
  std::string InfobaseName(uint32_t reference) override { return "ib" + std::to_string(reference); }
};

Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Item(uint8_t code, uint8_t sub, const Bytes& data) {
  Bytes out{code, sub};
  // Lengths below 128 take one byte. Longer ones take two, high byte first with its top bit set,
  // so 200 becomes 80 C8 in hex. That leaves 15 bits: data must stay under 32,768 bytes.
  if (data.size() < 128) {
    out.push_back(static_cast<uint8_t>(data.size()));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (data.size() >> 8)));
    out.push_back(static_cast<uint8_t>(data.size()));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// The id is written low byte first with its upper half zero: 900 gives 84 03 00 00 in hex, and an
// id above 65,535 would be cut.
Bytes Mark(bool begin, uint32_t id) {
  return Item(16, begin ? 0 : 1, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0});
}
// A braced part becomes the bytes it names, so {8} is the single byte 8 and not eight zeros.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class RecordTextTest : public LegacyTest {
 protected:
  // Hits and excerpts are flat lists of start and end positions, the end not included: {6, 11}
  // covers positions 6 to 10. The default options show the full text.
  std::string Run(const Bytes& record, const V3TextOptions& options = {}, const std::vector<uint32_t>& hits = {},
                  const std::vector<uint32_t>& excerpts = {}) {
    text::text_test::CollectSink sink;
    text::TextEncoder encoder;
    encoder.Start(&sink.sink, nullptr, true);
    V3TextDecoder_Decode(context_, encoder, record, options, hits, excerpts);
    encoder.Destroy();
    return text::text_test::ToString(text::text_test::Decode(sink.bytes));
  }
  Context context_;
};

// Character formats build up: each element repeats what is already set, so the mask m grows from 1
// to 257, 769 and 1793, and the item without data takes bit 1 away again, leaving 1792. Numbers
// are read low byte first, and those of item 21/7 are signed, so F6 FF is -10. Digits between note
// marks become the note's number, not text.
TEST_F(RecordTextTest, FullTextCodesAndItems) {
  const struct {
    const char* what;
    Bytes record;
    const char* elements;
  } cases[] = {
      {"empty", {}, "1 "},
      {"text and structure codes", Cat({S("ab"), {8}, S("c"), {9, 10, 11}, {1, 3, 14}}), "6(ab) 7(1) 6(c) 9 8 13 1 "},
      {"a third region marker changes nothing", Cat({{0}, S("x"), {0}, S("y"), {0}}), "16(1) 6(x) 16(0) 6(y) 1 "},
      {"fields and highlighters", Cat({Mark(true, kFieldA), S("v"), Mark(false, kFieldA), Mark(true, kMarker),
                                       Mark(false, kMarker), Mark(true, 77)}),
       "18(on 11:0:0:0) 6(v) 18(off 11:0:0:0) 19(on 13:0:0:0) 19(off 13:0:0:0) 1 "},
      {"note numbers", Cat({Mark(true, kNoteA), S("42"), Mark(false, kNoteA), Mark(true, kNoteB), S("7"),
                            Mark(false, kNoteB)}),
       "30(42:0:0:0) 31(7:0:0:0) 1 "},
      {"character formats", Cat({Item(20, 1, {1}), Item(20, 9, {5, 0, 2, 1}), Item(20, 10, {0xF0, 0}),
                                 Item(20, 11, {1, 2, 3, 0}), Item(20, 1, {}), Item(20, 0, {9, 0}),
                                 Item(20, 14, S("note"))}),
       "21(m=1 a0=1) 21(m=257 a0=1 font=Arial/2/1) 21(m=769 a0=1 font=Arial/2/1 size=240) "
       "21(m=1793 a0=1 font=Arial/2/1 size=240 colour=16974337) 21(m=1792 font=Arial/2/1 size=240 colour=16974337) "
       "20(9:0:0:0) 14(note) 1 "},
      {"paragraph formats", Cat({Item(21, 1, {2}), Item(21, 7, {10, 0, 20, 0, 0xF6, 0xFF}),
                                 Item(21, 8, {100, 0, 1, 200, 0, 2}), Item(21, 0, {4}), Item(21, 99, {1})}),
       // The encoder gathers the paragraph's formats into one record.
       "22(4:0:0:0) 1 23(m=961 v0=2 v6=10 v7=20 v8=-10 tabs=2,100/1,200/2) "},
      {"links", Cat({Item(22, 1, {1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}), S("go"), Item(22, 0, {}),
                     Item(22, 2, {1, 0, 0, 0, 3, 0, 0, 0, 1, 'q', 0}), Item(22, 5, {0, 0, 0, 0, 'p', 0})}),
       "28(Jump|||9:0:0:0) 6(go) 28(end) 28(Inter Zezuvaze Query|0300696233017100||none) 28(Program|7000||none) 1 "},
      {"objects", Cat({Item(23, 0, Bytes(28, 0)), Item(23, 1, {3}), Item(23, 9, {1})}),
       "32(0:0:0:0 0x0[0,0,16777216,0][0,0,16777216,0][0,0,16777216,0][0,0,16777216,0][0,0,0]) 33(3) 1 "},
      {"a popup", Cat({S("a"), Item(21, 10, {5, 6, 7, 8}), {1, 2, 1, 'i'}, S("in"), {11}, {1, 2, 3, 4}, S("b")}),
       "6(a) 29(Popup|05060708|696e06) 6(b) 1 "},
      {"skipped items", Cat({Item(17, 0, {1, 2}), Item(31, 5, Bytes(200, 'z')), S("k")}), "6(k) 1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.record), c.elements) << c.what;
}

TEST_F(RecordTextTest, FilteredModeShowsOnlyListedFields) {
  V3TextOptions only_a;
  only_a.full_text = false;
  only_a.fields = {kFieldA};
  // Field A is opened again inside itself. The inner marks give no elements, so the two texts run
  // together as indeep. Field B is not listed, so its text and marks are dropped.
  const Bytes record = Cat({S("out"), Mark(true, kFieldA), S("in"), Mark(true, kFieldA), S("deep"),
                            Mark(false, kFieldA), Mark(false, kFieldA), S("out"), Mark(true, kFieldB), S("b"),
                            Mark(false, kFieldB)});
  EXPECT_EQ(Run(record, only_a), "18(on 11:0:0:0) 6(indeep) 18(off 11:0:0:0) 1 ");
  V3TextOptions region;
  region.full_text = false;
  // The first zero byte switches the text on and the second switches it off, so a and c are
  // dropped.
  region.marked_region = true;
  EXPECT_EQ(Run(Cat({S("a"), {0}, S("b"), {0}, S("c")}), region), "16(1) 6(b) 16(0) 1 ");
}

TEST_F(RecordTextTest, HitsAndExcerpts) {
  // Positions: h0 e1 l2 l3 o4 _5 w6 o7 r8 l9 d10.
  const Bytes record = S("hello world");
  EXPECT_EQ(Run(record, {}, {6, 11}), "6(hello ) 4(1) 6(world) 4(0) 1 ");
  V3TextOptions excerpts_only;
  excerpts_only.full_text = false;
  // A hit that runs past an excerpt, or ends with it, is closed at the
  // excerpt's end.
  EXPECT_EQ(Run(record, excerpts_only, {2, 8}, {1, 6}), "5(1) 6(e) 4(1) 6(llo ) 4(0) 5(0) 1 ");
  // Hit and excerpt end at the same position here, and the hit closes first, which keeps its marks
  // nested inside the excerpt's.
  EXPECT_EQ(Run(record, excerpts_only, {2, 6}, {1, 6}), "5(1) 6(e) 4(1) 6(llo ) 4(0) 5(0) 1 ");
  // A popup counts one position: the hit after it falls on its word.
  const Bytes with_popup = Cat({S("a "), Item(21, 10, {0, 0, 0, 0}), {1, 2, 0}, S("xyz"), {11, 1, 2, 3}, S(" b")});
  // The a is 0, the blank 1, the popup 2, the next blank 3 and b 4. If the letters xyz counted,
  // position 4 would fall inside the popup.
  EXPECT_EQ(Run(with_popup, {}, {4, 5}), "6(a ) 29(Popup|00000000|78797a06) 6( ) 4(1) 6(b) 4(0) 1 ");
}

TEST_F(RecordTextTest, CutOffTextIsRefused) {
  const Bytes cut[] = {
      {20, 1},                                  // no length
      {20, 1, 5, 1},                            // data past the end
      Item(21, 10, {0, 0, 0, 0}),               // a popup without its text
      Cat({Mark(true, kNoteA), S("12")}),       // a note number without its closing mark
  };
  // Each row stops before something the decoder still has to read. Comparing the message id means
  // that an error of another kind does not pass.
  for (const Bytes& b : cut) EXPECT_EQ(Caught([&] { Run(b); }).message_id(), kMsgBadText);
}

}  // namespace
}  // namespace kelto::legacy

/*
 * Feeds hand-built record text to the decoder and compares the elements it hands out, written as
 * one trace string, with the expected ones. The decoder does all its work in its constructor,
 * calling back for each element, so a test reads its collector or encoder afterwards. Most inputs
 * are also cut into small buffers, because the result must not depend on where a buffer ends.
 * Fixtures marked for it go back through an encoder and must give the same bytes; other tests
 * cover nested records, size limits, damaged input and stopping early.
 */
#include "lib/text/text_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/text_test_util.h"

namespace kelto::text {

namespace {

using text_test::Bytes;
using text_test::Cat;
using text_test::CollectSink;
using text_test::Decode;
using text_test::RaisedMessage;
using text_test::Str;
using text_test::ToString;

// Keeps the low 16 bits, low byte first. Negative values are cast to uint32_t by the caller and
// come out in two's complement: -500 is 0xFE0C, stored as 0C FE.
Bytes U16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Ten bytes in the order DataReader::Border reads them; a changed order there has to be followed
// here.
Bytes Border(int s, int w, uint32_t c, uint32_t f) { return Cat({U16(uint32_t(s)), U16(uint32_t(w)), U32(c), U16(f)}); }
Bytes Shading(uint32_t k, uint32_t c, uint32_t t) { return Cat({U16(k), U32(c), U32(t)}); }
// A long item with a one- or two-byte length.
Bytes Item(uint8_t code, uint8_t sub, const Bytes& data) {
  // Below 128 the length takes one byte. Otherwise the top bit marks two bytes, high part first:
  // 200 becomes 0x80 0xC8.
  if (data.size() < 128) return Cat({{code, sub, uint8_t(data.size())}, data});
  return Cat({{code, sub, uint8_t(0x80 | (data.size() >> 8)), uint8_t(data.size())}, data});
}
// The start item carries the number and a byte count, the end item repeats the number. A count of
// 0xFFFF means the size is unknown and the end item has to be searched for.
Bytes Nested(uint16_t number, const Bytes& content, uint16_t count) {
  return Cat({{23, 0, 4}, U16(number), U16(count), content, {23, 1, 2}, U16(number)});
}
Bytes Nested(uint16_t number, const Bytes& content) {
  // The count includes the end item, which is 5 bytes: code, sub-code, length and the two-byte
  // number.
  return Nested(number, content, uint16_t(content.size() + 5));
}

std::string Trace(const Bytes& bytes, size_t piece = 0) { return ToString(Decode(bytes, piece)); }

// Decodes and writes every element straight back into an encoder.
Bytes Reencode(const Bytes& bytes, bool page, size_t piece) {
  CollectSink out;
  TextEncoder enc;
  // The encoder has to be started before the decoder exists, since the decoder's constructor
  // already puts elements into it.
  enc.Start(&out.sink, nullptr, page);
  std::vector<std::span<const uint8_t>> chain;
  // piece must be above 0 here, or the position never advances. The spans point into bytes and
  // copy nothing.
  for (size_t at = 0; at < bytes.size(); at += piece)
    chain.emplace_back(bytes.data() + at, std::min(piece, bytes.size() - at));
  // A lambda without captures converts to the plain function pointer FIFPROC, so the encoder
  // travels in the context argument. Answering 1 keeps the decoder going.
  const FIFPROC forward = [](void* c, int32_t code, intptr_t ptr, intptr_t len) {
    static_cast<TextEncoder*>(c)->Put(code, ptr, len);
    return 1;
  };
  TextDecoder decoder(forward, &enc, chain);
  // The encoder is closed before its output is read.
  enc.Destroy();
  return out.bytes;
}

// The last two fields have defaults, so only rows that differ from them name a value.
struct Fixture {
  const char* what;
  Bytes bytes;
  std::string trace;     // the elements handed out
  bool page = false;     // page mode for writing back
  bool rewrites = true;  // writing the elements back gives the same bytes
};

std::vector<Fixture> Fixtures() {
  // The mask comes first, then a value for each set bit, lowest bit first. 0x10415 has bits 0, 2,
  // 4, 10 and 16: two column widths after their count, the alignment, v0, a border and the
  // shading. The trace shows the mask in decimal, 66581.
  const Bytes table_format = Cat({U32(0x10415), {2}, U16(1440), U16(uint32_t(-500)), {1}, U16(108),
                                  Border(1, 15, 0x01000000, 0), Shading(1, 0xFF, 0)});
  // Bits 1, 3, 12 and 17, so four values follow: h=300, v3=2, the border b1 and f17=1.
  const Bytes cell_format = Cat({U32(0x2100A), U16(300), {2}, Border(0, 10, 0, 0), {1}});
  // Three bytes a stop: a 16-bit position and one more byte, which the trace prints after the
  // slash, 0x11 as 17.
  const Bytes tabs = Cat({U16(720), {0x11}, U16(1440), {3}});
  // The id 02 81 2C is (1 + 1) * 128 + 44 = 300. The mask 0x12 has bits 1 and 4, so one 16-bit
  // value and the third border follow; fields without a bit show as 0. The 4660 in the trace is
  // 0x1234 in decimal.
  const Bytes placement = Cat({{0x02, 0x81, 0x2C, 0x12}, U16(0x1234), Border(-1, 20, 0xFF0000, 7)});
  // Every attribute set on, set off and cleared in turn.
  Bytes attributes;
  std::string attribute_trace;
  // Attribute k owns the bytes 3k+1 (on), 3k+2 (off) and 3k+3 (cleared): for k = 2 these are 7, 8
  // and 9. Off keeps the mask bit with value 0, cleared drops the bit, so each round ends at m=0.
  for (int k = 0; k < 8; ++k) {
    attributes = Cat({attributes, {14, uint8_t(3 * k + 1), 14, uint8_t(3 * k + 2), 14, uint8_t(3 * k + 3)}});
    const std::string m = "21(m=" + std::to_string(1 << k) + " a" + std::to_string(k);
    attribute_trace += m + "=1) " + m + "=0) 21(m=0) ";
  }
  // Character elements carry the whole state so far, so m grows from row to row; an empty font
  // item takes bit 256 out again, 7936 to 7680. Attribute byte 30 lies outside the pattern of
  // three and sets a2 to 2. The group list has no count: its ids run to the end of the item, here
  // 02 01, then 01 00 00 00 01 (0x01000000 = 16777216), then 80 07 with word 3 = 7.
  return {
      {"every attribute byte", attributes, attribute_trace},
      {"single-byte codes",
       Cat({Str("a"), {3}, Str("b"), {5, 6, 8, 9, 4}}),
       "6(a) 7(1) 6(b) 8 13 37 36 9 "},
      {"table",
       Cat({{21, 0, 0}, Item(21, 1, table_format), Item(21, 2, {2, 0, 1, 0, 1, 0}),
            Item(21, 3, cell_format), Str("x"), {2, 1, 0}}),
       "24 25(m=66581 cols=2,1440,-500 align=1 v0=108 b0=[1,15,16777216,0] sh=[1,255,0]) "
       "26(33619970) 27(m=135178 h=300 v3=2 b1=[0,10,0,0] f17=1) 6(x) 10 11 12 "},
      {"attribute switches",
       {14, 1, 14, 4, 14, 30, 14, 7, 14, 11, 14, 14, 14, 17, 14, 19, 14, 23, 14, 3, 14, 9},
       "21(m=1 a0=1) 21(m=3 a0=1 a1=1) 21(m=7 a0=1 a1=1 a2=2) 21(m=7 a0=1 a1=1 a2=1) "
       "21(m=15 a0=1 a1=1 a2=1 a3=0) 21(m=31 a0=1 a1=1 a2=1 a3=0 a4=0) "
       "21(m=63 a0=1 a1=1 a2=1 a3=0 a4=0 a5=0) 21(m=127 a0=1 a1=1 a2=1 a3=0 a4=0 a5=0 a6=1) "
       "21(m=255 a0=1 a1=1 a2=1 a3=0 a4=0 a5=0 a6=1 a7=0) "
       "21(m=254 a1=1 a2=1 a3=0 a4=0 a5=0 a6=1 a7=0) 21(m=250 a1=1 a3=0 a4=0 a5=0 a6=1 a7=0) "},
      {"character fields, style and comment",
       Cat({Item(17, 1, Cat({Str("Arial"), {2, 1}})), Item(17, 2, U16(240)), Item(17, 3, U32(0xFF00)),
            Item(17, 4, U32(0xFFFFFF)), Item(17, 5, U16(uint32_t(-60))), Item(17, 1, {}),
            Item(17, 0, {0x02, 5}), Item(17, 0, {}), Item(17, 6, Str("note"))}),
       "21(m=256 font=Arial/2/1) 21(m=768 font=Arial/2/1 size=240) "
       "21(m=1792 font=Arial/2/1 size=240 colour=65280) "
       "21(m=3840 font=Arial/2/1 size=240 colour=65280 bg=16777215) "
       "21(m=7936 font=Arial/2/1 size=240 colour=65280 bg=16777215 offset=-60) "
       "21(m=7680 size=240 colour=65280 bg=16777215 offset=-60) 20(5:0:0:0) 20(none) 14(note) "},
      {"paragraph style and every paragraph field",
       Cat({Str("p"), Item(18, 0, {0x02, 9}), Item(18, 1, {3}), Item(18, 2, U16(240)),
            Item(18, 3, U16(0x180)), Item(18, 4, U16(0xFFFF)), Item(18, 5, U16(120)),
            Item(18, 6, U16(60)), Item(18, 8, U16(720)), Item(18, 9, U16(360)),
            Item(18, 10, U16(uint32_t(-360))), Item(18, 7, tabs), Item(18, 11, Border(1, 2, 3, 4)),
            Item(18, 12, Border(-5, 6, 7, 8)), Item(18, 13, Border(0, 0, 0x01000000, 0)),
            Item(18, 14, Border(9, 9, 9, 9)), Item(18, 15, Shading(1, 0xC0C0C0, 0)), Item(18, 16, {1}),
            Item(18, 17, {0}), {4}}),
       "6(p) 22(9:0:0:0) 23(m=131071 v0=3 v1=240 v2=384 v3=-1 v4=120 v5=60 v6=720 v7=360 v8=-360 "
       "tabs=2,720/17,1440/3 b0=[1,2,3,4] b1=[-5,6,7,8] b2=[0,0,16777216,0] b3=[9,9,9,9] "
       "sh=[1,12632256,0] kt=1 kn=0) 9 "},
      {"fields, highlighters, bookmark and destination",
       Cat({Item(16, 0, {2, 3}), Item(16, 1, {2, 3}), Item(16, 2, {2, 4}), Item(16, 3, {2, 4}),
            Item(16, 4, {2, 0x80, 0x48}), Item(16, 6, {1, 0x78, 0x56, 0x34, 0x12})}),
       "18(on 3:0:0:0) 18(off 3:0:0:0) 19(on 4:0:0:0) 19(off 4:0:0:0) 31(200:0:0:0) "
       "30(305419896:0:0:0) "},
      {"links and popups with nested records",
       Cat({Item(19, 1, Cat({{2, 5, 0x81, 2}, U16(1), U16(3), Str("q=x")})), {19, 0, 0},
            Item(19, 1, Cat({{0, 3}, Str("Web"), U16(0), U16(0)})),
            Item(19, 2, Cat({{0x80}, U16(2), U16(2), {0x10, 0x20}})),
            Item(19, 2, Cat({{4}, Str("Note"), U16(0), U16(0)})), Nested(1, Str("abc")),
            Nested(2, {'z', 4})}),
       "28(Query|713d78|616263|5:0:0:0) 28(end) 28(Web|||none) 29(Popup|1020|7a04) 29(Note||) "},
      {"objects, generated field and object data",
       Cat({Item(20, 0, placement), Item(20, 1, {4}), Item(20, 3, Str("DATA")),
            Item(20, 3, Bytes(200, 'd'))}),
       "32(300:0:0:0 0x4660[0,0,0,0][0,0,0,0][-1,20,16711680,7][0,0,0,0][0,0,0]) 33(4) 39(DATA) 39(" +
           std::string(200, 'd') + ") "},
      {"page items",
       Cat({Item(20, 112, {0xAA, 1, 2, 3, 4}), Item(20, 113, U32(77)), Item(20, 114, {0}),
            Item(20, 116, U32(3)), Item(20, 117, U16(9)), Item(20, 118, U32(500)), Item(20, 119, U16(1)),
            Item(20, 120, Str("Head")), {10, 11, 11, 12, 12, 14, 25, 14, 31, 14, 32, 7, 7}}),
       "2(1:2:3:4) 3(77) 15(0:0:0:0) 35(3) 34(9) 41(500) 46(1) 43(Head) 1 4(1) 4(0) 5(1) 5(0) 38 45 42 "
       "16(1) 16(0) ",
       true},
      {"group list", Item(22, 0, {2, 1, 1, 0, 0, 0, 1, 0x80, 7}),
       "17(1:0:0:0,16777216:0:0:0,0:0:0:7,) "},
      // Codes that readers pass over or that nothing writes.
      {"codes 13 and 15", Cat({Str("a"), {13, 15}, Str("b")}), "6(a) 6(b) ", false, false},
      {"one group", Item(20, 115, {2, 6}), "17(6:0:0:0,) ", false, false},
      {"inline object", Cat({Item(20, 2, Bytes(19, 0)), Str("x")}), "6(x) ", false, false},
      {"transparent group", Cat({{24, 0, 3}, Str("a"), {14, 1}}), "6(a) 21(m=1 a0=1) ", false, false},
      {"reserved codes", Cat({{25, 0, 2, 'x', 'y', 31, 5, 0}, Str("k")}), "6(k) ", false, false},
      {"unknown sub-codes",
       Cat({Item(16, 5, {2, 1}), Item(17, 9, {1}), Item(18, 20, {1}), Item(19, 3, {1}),
            Item(20, 50, {1}), Item(21, 4, {1}), {14, 26, 14, 0, 14, 33}, Str("n")}),
       "6(n) ", false, false},
      {"nested record of unknown size between records",
       Cat({Str("m"), Nested(1, Str("n"), 0xFFFF), Str("o")}), "6(m) 6(o) ", false, false},
  };
}

TEST(TextDecoder, FixturesDecodeAndWriteBack) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(Trace(f.bytes), f.trace);
    // Split into buffers of every small size, the items are read the same.
    for (size_t piece : {1, 2, 3, 5, 7}) {
      ASSERT_EQ(Trace(f.bytes, piece), f.trace) << "pieces of " << piece;
      if (f.rewrites) {
        // Compares bytes, not traces, so a rewrite that means the same but is stored differently
        // fails too. Rows with codes the decoder passes over cannot meet this and clear rewrites.
        ASSERT_EQ(Reencode(f.bytes, f.page, piece), f.bytes) << "pieces of " << piece;
      }
    }
  }
}

// Runs are cut at 512 bytes and not at buffer borders: 1000 bytes give 512 and 488 for each piece
// size, including those just around the limit.
TEST(TextDecoder, TextRuns) {
  const Bytes text(1000, 't');
  for (size_t piece : {0, 100, 511, 512, 513}) {
    SCOPED_TRACE(piece);
    const auto elems = Decode(text, piece);
    ASSERT_EQ(elems.size(), 2u);
    EXPECT_EQ(elems[0].data.size(), 512u);
    EXPECT_EQ(elems[1].data.size(), 488u);
  }
}

// The format item stands before the text, but its element comes after it, just ahead of the
// paragraph end. Code 2 and the end of the text hand out a pending format as well. In the last
// case two items merge into one mask, 1 + 32768 = 32769.
TEST(TextDecoder, ParagraphFormatIsHandedOutBeforeTheEnd) {
  EXPECT_EQ(Trace(Cat({Item(18, 1, {1}), Str("t"), {4}})), "6(t) 23(m=1 v0=1) 9 ");
  EXPECT_EQ(Trace(Cat({Str("t"), Item(18, 1, {2})})), "6(t) 23(m=1 v0=2) ");
  // Collected across items, handed out once, then empty again.
  EXPECT_EQ(Trace(Cat({Item(18, 1, {1}), Item(18, 16, {1}), {2}, Item(18, 1, {3}), {4, 4}})),
            "23(m=32769 v0=1 kt=1) 10 23(m=1 v0=3) 9 9 ");
}

// The third and fourth heading bytes hand out nothing, while the text between them still comes
// through.
TEST(TextDecoder, OnlyTheFirstHeadingPairCounts) {
  EXPECT_EQ(Trace({7, 'h', 7, 7, 'i', 7}), "16(1) 6(h) 16(0) 6(i) ");
}

// The link element holds its nested content as raw bytes, so hits inside show only as 4(1) and
// 4(0) around it. With a hit already open, no second 4(1) comes before the popup.
TEST(TextDecoder, HitInsideNestedContentWrapsTheLink) {
  const Bytes popup = Item(19, 2, Cat({{0x80}, U16(1), U16(0)}));
  const Bytes nested = Nested(1, Cat({Str("a"), {11}, Str("b"), {11}}));
  EXPECT_EQ(Trace(Cat({popup, nested})), "4(1) 29(Popup||610b620b) 4(0) ");
  // Content has to be searched item by item: here 0x0B is the data byte of a 17/6 item, and a
  // plain byte search would report a hit.
  EXPECT_EQ(Trace(Cat({{11}, popup, {11}, nested})), "4(1) 29(Popup||610b620b) 4(0) 4(1) 4(0) ");
  // A hit byte inside an item's data is no hit.
  EXPECT_EQ(Trace(Cat({popup, Nested(1, Item(17, 6, {11}))})), "29(Popup||1106010b) ");
}

// The name has no terminator; its length is the item's less the two bytes at the end, here 22 - 2
// = 20.
TEST(TextDecoder, FontNameAndBytes) {
  const std::string name = "Twenty Characters Xy";
  EXPECT_EQ(Trace(Item(17, 1, Cat({Str(name), {3, 2}}))), "21(m=256 font=" + name + "/3/2) ");
}

TEST(TextDecoder, NestedRecordLookup) {
  const Bytes bytes = Cat({Str("main"), {4}, Nested(1, Str("one")), Nested(2, Cat({Str("two"), {11}}))});
  // Nested records follow the main text and hand out no elements unless something asks for them.
  EXPECT_EQ(Trace(bytes), "6(main) 9 ");
  for (size_t piece : {2, 100}) {
    SCOPED_TRACE(piece);
    std::vector<std::span<const uint8_t>> chain;
    for (size_t at = 0; at < bytes.size(); at += piece)
      chain.emplace_back(bytes.data() + at, std::min(piece, bytes.size() - at));
    const FIFPROC ignore = [](void*, int32_t, intptr_t, intptr_t) { return 1; };
    TextDecoder d(ignore, nullptr, chain);
    std::span<const uint8_t> content;
    // Starts true, so the first lookup has to write false for a record without hits.
    bool hits = true;
    EXPECT_FALSE(d.GetRecord(0, &content, &hits));
    // Numbers start at 1 and must be asked for in turn. A refused lookup must not move the
    // position, or record 1 would be lost for the next call.
    EXPECT_FALSE(d.GetRecord(2, &content, &hits));  // out of order
    ASSERT_TRUE(d.GetRecord(1, &content, &hits));
    // With pieces of 2 the content is spread over several buffers, yet the caller gets it as one
    // continuous span.
    EXPECT_EQ(Bytes(content.begin(), content.end()), Str("one"));
    EXPECT_FALSE(hits);
    ASSERT_TRUE(d.GetRecord(2, &content, &hits));
    EXPECT_EQ(Bytes(content.begin(), content.end()), Cat({Str("two"), {11}}));
    EXPECT_TRUE(hits);
    EXPECT_FALSE(d.GetRecord(3, &content, &hits));
  }
}

TEST(TextDecoder, NestedContentMayHoldNestedRecords) {
  // The inner start and end items are counted as one level deeper, so the
  // outer record ends at its own end item.
  const Bytes inner = Cat({Str("a"), Nested(1, Str("b"))});
  const Bytes bytes = Cat({Item(19, 2, Cat({{0x80}, U16(1), U16(0)})), Str("m"),
                           Nested(1, inner, 0xFFFF), Item(19, 2, Cat({{0x80}, U16(2), U16(0)})),
                           Nested(2, Str("c"))});
  for (size_t piece : {0, 1}) {
    // The first popup stands before "m" and its record after it, so the lookup reads ahead and the
    // main text must then go on where it was, stepping over the record.
    EXPECT_EQ(Trace(bytes, piece), "29(Popup||" + text_test::Hex(inner.data(), inner.size()) + ") 6(m) 29(Popup||63) ") << piece;
  }
}

TEST(TextDecoder, RecordsWithTheirOwnNestedRecords) {
  // A writer with record ends puts each record's nested records right after
  // it, numbered from 1 again: each popup finds its own.
  CollectSink out;
  // Passing events is what sets this encoder apart from the one in Reencode, which gets null.
  RecordTextEvents events{[](RecordTextEvents*) {}, nullptr, nullptr};
  TextEncoder enc;
  enc.Start(&out.sink, &events, false);
  for (const char* content : {"first", "second"}) {
    LinkRecord popup{};
    popup.size = sizeof popup;
    strcpy(popup.name, "Popup");
    // Points at the string literal, which outlives the encoder; the length leaves out the
    // terminating zero.
    popup.nested = reinterpret_cast<const uint8_t*>(content);
    popup.nested_length = uint32_t(strlen(content));
    enc.Put(kFifText, reinterpret_cast<intptr_t>("r"), 1);
    enc.Put(kFifPopup, reinterpret_cast<intptr_t>(&popup), 0);
    enc.Put(kFifRecordEnd, 0, 0);
  }
  enc.Destroy();
  for (size_t piece : {0, 3}) {
    // Both popups refer to a record number 1. A lookup that began at the start of the text each
    // time would give "first" twice.
    EXPECT_EQ(Trace(out.bytes, piece), "6(r) 29(Popup||6669727374) 6(r) 29(Popup||7365636f6e64) ") << piece;
  }
}

TEST(TextDecoder, OversizedFieldsAreCut) {
  const std::string long_name(40, 'F');
  // Only the name is cut, to 31 characters; the two bytes after it are still found at the end of
  // the item.
  EXPECT_EQ(Trace(Item(17, 1, Cat({Str(long_name), {1, 1}}))),
            "21(m=256 font=" + std::string(31, 'F') + "/1/1) ");

  Bytes stops;
  // 45 stops of 3 bytes make 135 bytes, so the item also takes a two-byte length. The first 40 are
  // kept, the last of them at position 39.
  for (int i = 0; i < 45; ++i) stops = Cat({stops, U16(uint32_t(i)), {0}});
  const std::string trace = Trace(Item(18, 7, stops));
  EXPECT_NE(trace.find("tabs=40,"), std::string::npos) << trace;
  EXPECT_NE(trace.find(",39/0)"), std::string::npos) << trace;

  Bytes widths = Cat({U32(kTableColumns | kTableAlignment), {40}});
  // Only 32 widths are kept, but the other 8 must be read over. Stopping after 32 would take the
  // low byte of the next width, 32, for the alignment instead of 2.
  for (int i = 0; i < 40; ++i) widths = Cat({widths, U16(uint32_t(i))});
  widths.push_back(2);  // the alignment after all 40 widths
  std::string cols = "cols=32";
  for (int i = 0; i < 32; ++i) cols += "," + std::to_string(i);
  EXPECT_EQ(Trace(Cat({{21, 0, 0}, Item(21, 1, widths)})), "24 25(m=5 " + cols + " align=2) ");
}

TEST(TextDecoder, DamagedTextRaises1026) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string before;  // elements handed out before the damage
  };
  // Two kinds of damage: a header that promises more than the text holds, and an item whose data
  // is too short or out of range for its fields. An id with header 0x01 needs four more bytes and
  // gets two; the link data claims 10 bytes and has 3.
  const Case cases[] = {
      {"attribute byte cut off", Cat({Str("ab"), {14}}), "6(ab) "},
      {"long item header cut off", Cat({Str("ab"), {17, 2}}), "6(ab) "},
      {"two-byte length cut off", {17, 6, 0x81}, ""},
      {"item data cut off", {17, 6, 5, 'a', 'b'}, ""},
      {"value shorter than its field", Item(17, 2, {1}), ""},
      {"record value shorter than 4", Item(20, 113, {1, 2}), ""},
      {"identifier cut inside its item", Item(16, 4, {0x01, 1, 2}), ""},
      {"font item without its two bytes", Item(17, 1, {'A'}), ""},
      {"link-type index beyond the table", Item(19, 1, Cat({{0, 0x81, 8}, U16(0), U16(0)})), ""},
      {"popup name over 127 characters", Item(19, 2, Cat({{0x90}, Bytes(16, 'n'), U16(0), U16(0)})), ""},
      {"link data beyond its item", Item(19, 1, Cat({{0, 0x81, 0}, U16(0), U16(10), Str("abc")})), ""},
      {"group list over 127 bytes", Item(22, 0, Bytes(200, 0)), ""},
      {"nested record beyond the end", Cat({Str("m"), {23, 0, 4}, U16(1), U16(50), Str("x")}), "6(m) "},
      {"nested record of unknown size without its end", Cat({{23, 0, 4}, U16(1), U16(0xFFFF), Str("x")}), ""},
      {"table format cut inside its data", Item(21, 1, Cat({U32(kTableColumns), {3}, U16(1)})), "24 "},
      {"object placement cut", Item(20, 0, {0, 0x01, 5}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = c.bytes;
    // Table items need an open table, which adds the 24 to the trace. The row is picked by its
    // title, so a title starting with "table" changes the input.
    if (std::string(c.what).starts_with("table")) bytes = Cat({{21, 0, 0}, bytes});
    for (size_t piece : {0, 1}) {
      // Lives outside the decoder, whose constructor throws, so the elements collected before the
      // damage can still be compared.
      text_test::ElemCollector got;
      std::vector<std::span<const uint8_t>> chain;
      // Piece 0 means one buffer with everything; the loop below needs a step above 0.
      const size_t step = piece == 0 ? bytes.size() : piece;
      for (size_t at = 0; at < bytes.size(); at += step)
        chain.emplace_back(bytes.data() + at, std::min(step, bytes.size() - at));
      int32_t cls = 0;
      EXPECT_EQ(RaisedMessage([&] { TextDecoder d(&text_test::ElemCollector::Proc, &got, chain); }, &cls),
                1026u);
      EXPECT_EQ(cls, 1);
      EXPECT_EQ(ToString(got.elems), c.before);
    }
  }
}

TEST(TextDecoder, ZeroAnswerStopsAtOnce) {
  const Bytes bytes = Cat({Str("ab"), {3}, Str("cd"), Item(18, 1, {1})});
  // The element that is answered with 0 is still collected, and nothing comes after it.
  EXPECT_EQ(ToString(Decode(bytes, 0, 2)), "6(ab) 7(1) ");
  EXPECT_EQ(ToString(Decode(bytes, 0, 3)), "6(ab) 7(1) 6(cd) ");  // no pending format after a stop
  EXPECT_EQ(ToString(Decode(bytes, 0)), "6(ab) 7(1) 6(cd) 23(m=1 v0=1) ");
}

TEST(TextDecoder, EmptyText) {
  EXPECT_EQ(Trace({}), "");
  const std::vector<std::span<const uint8_t>> none;
  // ADD_FAILURE is used because FAIL returns from the function without a value and would not
  // compile here.
  const FIFPROC fail = [](void*, int32_t, intptr_t, intptr_t) -> int { ADD_FAILURE(); return 1; };
  TextDecoder d(fail, nullptr, none);
  // Reaching the end is not a stop: no callback ran, so none answered 0.
  EXPECT_FALSE(d.stopped());
}

}  // namespace

}  // namespace kelto::text

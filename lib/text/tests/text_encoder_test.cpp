/*
 * Each test feeds a sequence of Put events to a TextEncoder and compares the bytes that reach a
 * collecting sink with bytes written out by hand. Writer joins the two: it calls Start on
 * construction, and Finish calls Destroy, which flushes, before the bytes are read. The encoder
 * carries state between events, such as the character format, open headings and tables, active
 * fields and nested record numbers, so the order of the Put calls decides the output. Pointers
 * travel as intptr_t through P, and what they point to must live until Put returns.
 */
#include "lib/text/text_encoder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/text_test_util.h"

namespace kelto::text {

namespace {

using text_test::Bytes;
using text_test::Cat;
using text_test::CollectSink;
using text_test::RaisedMessage;
using text_test::Str;

intptr_t P(const void* p) { return reinterpret_cast<intptr_t>(p); }

// An encoder over a collecting sink.
struct Writer {
  // Start is given the address of this sink, so a Writer must not be copied or moved: the copy's
  // encoder would still write to the first sink.
  CollectSink out;
  TextEncoder enc;
  explicit Writer(bool page = false, RecordTextEvents* events = nullptr) {
    enc.Start(&out.sink, events, page);
  }
  void Put(int32_t code, intptr_t ptr = 0, intptr_t len = 0) { enc.Put(code, ptr, len); }
  // The last bytes stay in the encoder's buffer until Destroy, so out.bytes read earlier could be
  // short.
  Bytes Finish() {
    enc.Destroy();
    return out.bytes;
  }
};

CharStyleRecord Char(uint32_t mask) {
  CharStyleRecord r{};
  r.size = sizeof r;
  r.mask = mask;
  return r;
}

TEST(TextEncoder, CharacterFormatWritesDifferencesOnly) {
  Writer w;
  CharStyleRecord bold = Char(kCharBold);
  bold.attr[0] = 1;
  w.Put(kFifCharFormat, P(&bold));
  w.Put(kFifCharFormat, P(&bold));  // the same again: nothing
  // A record gives the whole format, not a change to it. Bold goes from 1 to 7, both on, so only
  // the underline item is written.
  CharStyleRecord under = Char(kCharBold | kCharUnderline);
  under.attr[0] = 7;  // any non-zero value is on
  under.attr[2] = 2;
  w.Put(kFifCharFormat, P(&under));
  // Bold and underline are missing from this mask, so {14, 3} and {14, 9} clear them before the
  // font and size items.
  CharStyleRecord font = Char(kCharFont | kCharSize);
  strcpy(font.font_name, "Arial");
  font.font_family = 2;
  font.font_charset = 1;
  font.point_size = 240;
  w.Put(kFifCharFormat, P(&font));
  strcpy(font.font_name, "ARIAL");  // names compare without regard to case
  w.Put(kFifCharFormat, P(&font));
  CharStyleRecord off = Char(kCharBold);  // bold explicitly off, the rest cleared
  w.Put(kFifCharFormat, P(&off));
  // Items of code 17 hold a sub-code, a length and data: 7 is the five letters of Arial plus
  // family and charset, and size 240 is two bytes, low byte first. A length of 0 clears the
  // setting.
  EXPECT_EQ(w.Finish(), Cat({{14, 1},                                       // bold on
                             {14, 30},                                      // underline 2
                             {14, 3}, {14, 9},                              // bold, underline cleared
                             {17, 1, 7}, Str("Arial"), {2, 1},              // font
                             {17, 2, 2, 0xF0, 0x00},                        // size 240
                             {14, 2},                                       // bold off
                             {17, 1, 0}, {17, 2, 0}}));                     // font, size cleared
}

TEST(TextEncoder, HeadingProximityAndTableRules) {
  Writer w;
  w.Put(kFifHeading, 0);  // off before on: nothing
  w.Put(kFifHeading, 1);
  w.Put(kFifHeading, 1);  // a second on: nothing
  w.Put(kFifProximity);   // no text yet: nothing
  w.Put(kFifText, P("ab"), 2);
  w.Put(kFifProximity);
  w.Put(kFifProximity);   // right after another: nothing
  w.Put(kFifHeading, 0);
  w.Put(kFifHeading, 1);  // a third toggle: nothing
  w.Put(kFifCellEnd);     // outside a table: nothing
  w.Put(kFifTableBegin);
  w.Put(kFifTableBegin);  // already open: nothing
  w.Put(kFifCellEnd);
  w.Put(kFifTableEnd);
  w.Put(kFifRowEnd);      // closed again: nothing
  w.Put(kFifTab, 3);
  w.Put(kFifTab, 0);
  w.Put(44);
  w.Put(47);
  // Heading on and off are the same byte, 7, so a repeated on would be read as an off if it were
  // written. A tab count of 3 becomes three bytes of 3, and codes 44 and 47 leave nothing.
  EXPECT_EQ(w.Finish(), Cat({{7}, Str("ab"), {9, 7, 21, 0, 0, 2, 0, 3, 3, 3}}));
}

TEST(TextEncoder, PageOnlyEventsNeedPageMode) {
  const tagNFOID id{{1, 2, 3, 4}};
  for (bool page : {false, true}) {
    SCOPED_TRACE(page);
    Writer w(page);
    w.Put(kFifPageMark);
    w.Put(kFifRecordId, P(&id));
    w.Put(kFifRecordValue, 0x01020304);
    w.Put(kFifHit, 1);
    w.Put(kFifExcerpt, 1);
    w.Put(kFifLevelId, 0);
    w.Put(kFifBranchInfo, 0x0102);
    w.Put(kFifHitCount, 9);
    w.Put(kFifTagged);
    w.Put(kFifRelevance, 5);
    w.Put(kFifReconcileNeeded);
    w.Put(kFifFullHeading, P("h"), 1);
    w.Put(kFifReconciled);
    w.Put(kFifTocTag, 1);
    const Bytes page_bytes = Cat({{10},
                                  {20, 112, 5, 0xAA, 1, 2, 3, 4},
                                  {20, 113, 4, 4, 3, 2, 1},
                                  {11, 12},
                                  {20, 114, 1, 0},
                                  {20, 117, 2, 2, 1},
                                  {20, 116, 4, 9, 0, 0, 0},
                                  {14, 25},
                                  {20, 118, 4, 5, 0, 0, 0},
                                  {14, 32},
                                  {20, 120, 1, 'h'},
                                  {14, 31},
                                  {20, 119, 2, 1, 0}});
    EXPECT_EQ(w.Finish(), page ? page_bytes : Bytes{});
  }
}

TEST(TextEncoder, TextBytesBelow32AreNotCodes) {
  Writer w;
  // Values below 32 would be read back as codes, so each becomes one space and the length stays 7:
  // 4 gives the first space, and 0, 20 and 31 the three before c.
  const uint8_t text[] = {'a', 4, 'b', 0, 20, 31, 'c'};
  w.Put(kFifText, P(text), sizeof text);
  EXPECT_EQ(w.Finish(), Str("a b   c"));
}

TEST(TextEncoder, FieldAndHighlighterTracking) {
  Writer w;
  tagNFOID ids[12];
  for (uint32_t i = 0; i < 12; ++i) ids[i] = tagNFOID{{i + 1, 0, 0, 0}};
  const tagNFOID zero{};
  w.Put(kFifField, 1, P(&zero));    // all-zero id: nothing
  w.Put(kFifField, 0, P(&ids[0]));  // off while inactive: nothing
  for (const tagNFOID& id : ids) w.Put(kFifField, 1, P(&id));  // 12 slots: a second block
  w.Put(kFifField, 1, P(&ids[11]));  // already on: nothing
  w.Put(kFifField, 0, P(&ids[3]));
  w.Put(kFifField, 0, P(&ids[3]));   // already off: nothing
  w.Put(kFifHighlighter, 1, P(&ids[3]));  // a list of its own
  w.Put(kFifField, 1, P(&ids[3]));
  // An item here is 16, a sub-code, the length 2 and the packed id. Sub-code 0 turns a field on, 1
  // turns it off and 2 turns a highlighter on. The first word of ids[3] is 4, so the last three
  // items end in 4.
  Bytes want;
  for (uint32_t i = 0; i < 12; ++i) want = Cat({want, {16, 0, 2, 2, uint8_t(i + 1)}});
  want = Cat({want, {16, 1, 2, 2, 4}, {16, 2, 2, 2, 4}, {16, 0, 2, 2, 4}});
  EXPECT_EQ(w.Finish(), want);
}

// Stored records are written back through an encoder, so the number of
// fields on at once is up to the data: each on and off must stay cheap.
TEST(TextEncoder, ManyFieldsOnAtOnce) {
  // A linear search for each event would need about 1.8 billion comparisons in the first loop
  // alone, half of 60000 times 60000, so a slow lookup shows as a very slow test.
  constexpr uint32_t kCount = 60000;
  Bytes want;
  // The packed id goes in after three header bytes, and only then is its length known and put in
  // b[2].
  const auto item = [&want](uint8_t sub, const tagNFOID& id) {
    uint8_t b[3 + kPackedIdMax] = {16, sub};
    uint8_t* end = IdCodec_Compress(b + 3, id);
    b[2] = uint8_t(end - (b + 3));
    want.insert(want.end(), b, end);
  };
  const auto id = [](uint32_t i) { return tagNFOID{{i + 1, 0, 0x12345678, 0}}; };
  Writer w;
  for (uint32_t i = 0; i < kCount; ++i) {
    const tagNFOID f = id(i);
    w.Put(kFifField, 1, P(&f));
    item(0, f);
  }
  // For even i the value i % 2 is 0 and turns the field off. For odd i it is 1, a second on for an
  // active field, which writes nothing.
  for (uint32_t i = kCount; i-- > 0;) {  // every other one off, last first
    const tagNFOID f = id(i);
    w.Put(kFifField, i % 2, P(&f));
    if (i % 2 == 0) item(1, f);
  }
  for (uint32_t i = 0; i < kCount; ++i) {  // only the ones turned off come on again
    const tagNFOID f = id(i);
    w.Put(kFifField, 1, P(&f));
    if (i % 2 == 0) item(0, f);
  }
  EXPECT_EQ(w.Finish(), want);
}

TEST(TextEncoder, GroupListSplitsIntoItemsOf126BytesAtMost) {
  tagNFOID ids[20];
  // Each word needs its full four bytes, which makes 17 with the leading byte.
  for (uint32_t i = 0; i < 20; ++i) ids[i] = tagNFOID{{0xF0000000 + i, 0xF1000000, 0xF2000000, 0xF3000000}};
  Writer w;
  w.Put(kFifGroups, P(ids), 20);
  const Bytes out = w.Finish();
  // Seventeen bytes per identifier: seven fit before fewer than 18 remain.
  size_t items = 0;
  // Stepping by 3 plus one length byte works only while lengths stay below 128, which the limit of
  // 126 ensures.
  for (size_t at = 0; at < out.size(); at += 3 + out[at + 2], ++items) {
    ASSERT_EQ(out[at], kCodeGroups);
    EXPECT_LE(out[at + 2], 126);
  }
  EXPECT_EQ(items, 3u);
  EXPECT_EQ(out.size(), 3 * 3 + 20 * 17u);
}

TEST(TextEncoder, LinkLengthsAndNestedRecords) {
  Writer w;
  LinkRecord link{};
  link.size = sizeof link;
  strcpy(link.name, "jump");  // in the table, stored by index
  Bytes data(100, 0x55);
  link.data_length = uint32_t(data.size());
  link.data = data.data();
  const tagNFOID target{{1, 0, 0, 0}};
  w.Put(kFifLink, P(&link), P(&target));
  w.Put(kFifLink, 0);
  w.Put(kFifLink, 0);  // no link open: nothing

  // 100 data bytes and 8 others: a one-byte length. The second item's data
  // comes to 128 bytes, which needs two.
  data.resize(119, 0x55);
  // The resize can move the buffer, so the pointer is taken again.
  link.data = data.data();
  link.data_length = uint32_t(data.size());
  strcpy(link.name, "Web");
  const Bytes content = Str("in");
  link.nested = content.data();
  link.nested_length = uint32_t(content.size());
  w.Put(kFifLink, P(&link), 0);
  const Bytes out = w.Finish();

  // The 8 other bytes are the packed target, the name, the nested record's number, here 0 for
  // none, and the data length, two bytes each.
  const Bytes first = Cat({{19, 1, 108, 0x02, 0x01, 0x81, 0x00, 0, 0, 100, 0}, Bytes(100, 0x55)});
  // Without a target there is one 0 byte, and the name is a length and three letters, so 1 + 4 + 2
  // + 2 + 119 makes 128, written as 0x80, 128.
  const Bytes second = Cat({{19, 1, 0x80, 128, 0x00, 3}, Str("Web"), {1, 0, 119, 0}, Bytes(119, 0x55)});
  // Nested content follows the ordinary items, between a begin and an end item with the same
  // number. The count in the begin item, 7, is the 2 content bytes plus the 5 of the end item.
  const Bytes nested = Cat({{23, 0, 4, 1, 0, 7, 0}, Str("in"), {23, 1, 2, 1, 0}});
  EXPECT_EQ(out, Cat({first, {19, 0, 0}, second, nested}));
  EXPECT_EQ(TextCode_ItemLength(std::span(out).subspan(first.size() + 3)).size, second.size());
}

TEST(TextEncoder, PopupContentDropsTransientItemsOutsidePageMode) {
  // A transparent group header goes; the items after it stay.
  const Bytes content = Cat({Str("a"), {11}, Str("b"), {12, 14, 25, 14, 1, 20, 116, 1, 0, 4, 24, 0, 2},
                             Str("xy")});
  for (bool page : {false, true}) {
    SCOPED_TRACE(page);
    Writer w(page);
    LinkRecord popup{};
    popup.size = sizeof popup;
    strcpy(popup.name, "POPUP");
    popup.nested = content.data();
    popup.nested_length = uint32_t(content.size());
    w.Put(kFifPopup, P(&popup));
    // Codes 11 and 12, {14, 25} and the {20, 116} item go, while {14, 1} and 4 stay. The count
    // below is then 7 + 5 = 12, against 18 + 5 = 23 in page mode.
    const Bytes kept = page ? content : Cat({Str("ab"), {14, 1, 4}, Str("xy")});
    EXPECT_EQ(w.Finish(), Cat({{19, 2, 5, 0x80, 1, 0, 0, 0},
                               {23, 0, 4, 1, 0, uint8_t(kept.size() + 5), 0},
                               kept,
                               {23, 1, 2, 1, 0}}));
  }
}

// Content written in page mode holds its own nested records after its items;
// leaving out its page-only items must leave their byte counts true.
TEST(TextEncoder, StrippedContentRemeasuresItsNestedRecords) {
  LinkRecord popup{};
  popup.size = sizeof popup;
  strcpy(popup.name, "Popup");
  const auto put_popup = [&](Writer& w, const Bytes& content) {
    popup.nested = content.data();
    popup.nested_length = uint32_t(content.size());
    w.Put(kFifPopup, P(&popup));
  };
  const Bytes head = {19, 2, 5, 0x80, 1, 0, 0, 0};
  const Bytes end = {23, 1, 2, 1, 0};

  Writer paged(true);
  const Bytes before = Str("before"), after = Str("after");
  paged.Put(kFifText, P(before.data()), intptr_t(before.size()));
  put_popup(paged, Cat({Str("a"), {11}, Str("b"), {11}, Str("c")}));
  paged.Put(kFifText, P(after.data()), intptr_t(after.size()));
  const Bytes written = paged.Finish();
  Writer plain;
  put_popup(plain, written);
  // The inner count was 10 in page mode: a, b, c, two bytes of 11 and the end item. It falls to 8
  // once the two are gone. Number 1 appears inside and outside because nested content is numbered
  // from 1 by itself.
  const Bytes kept = Cat({before, head, after, {23, 0, 4, 1, 0, 8, 0}, Str("abc"), end});
  EXPECT_EQ(plain.Finish(), Cat({head, {23, 0, 4, 1, 0, uint8_t(kept.size() + 5), 0}, kept, end}));
  EXPECT_EQ(text_test::ToString(text_test::Decode(kept)), "6(before) 29(Popup||616263) 6(after) ");

  struct Case {
    const char* what;
    Bytes content, kept;
  };
  // In the first case the inner count is 2 + 5 = 7. The outer one is 1 for p, 7 for the inner
  // begin item, 2 + 5 for what it counts, and 5 for its own end item, 20 in all. The bytes 0xFF,
  // 0xFF mean that no count is given.
  const Case cases[] = {
      {"two levels deep",
       Cat({Str("x"), {11}, {23, 0, 4, 1, 0, 23, 0}, Str("p"), {12}, {23, 0, 4, 1, 0, 9, 0}, Str("q"), {11},
            Str("r"), end, end}),
       Cat({Str("x"), {23, 0, 4, 1, 0, 20, 0}, Str("p"), {23, 0, 4, 1, 0, 7, 0}, Str("qr"), end, end})},
      {"nothing left out inside: the count stays as given",
       Cat({{11}, {23, 0, 4, 1, 0, 0xFF, 0xFF}, Str("q"), end}),
       Cat({{23, 0, 4, 1, 0, 0xFF, 0xFF}, Str("q"), end})},
      {"no end item: not given",
       Cat({{23, 0, 4, 1, 0, 9, 0}, Str("q"), {11}, Str("r")}),
       Cat({{23, 0, 4, 1, 0, 0xFF, 0xFF}, Str("qr")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Writer w;
    put_popup(w, c.content);
    EXPECT_EQ(w.Finish(), Cat({head, {23, 0, 4, 1, 0, uint8_t(c.kept.size() + 5), 0}, c.kept, end}));
  }
}

// A link whose content is refused leaves nothing behind: no item naming a
// nested record, no number used up.
TEST(TextEncoder, RefusedContentWritesNoLink) {
  Writer w;
  LinkRecord link{};
  link.size = sizeof link;
  strcpy(link.name, "Jump");
  const Bytes cut = {16, 0, 9, 1};  // an item cut off after its first data byte
  link.nested = cut.data();
  link.nested_length = uint32_t(cut.size());
  // The item promises 9 data bytes and only 1 follows, so the whole link is refused. The accepted
  // link further down then gets number 1.
  EXPECT_EQ(RaisedMessage([&] { w.Put(kFifLink, P(&link)); }), 1004u);
  w.Put(kFifLink, 0);  // no link is open
  const Bytes ok = Str("ok");
  link.nested = ok.data();
  link.nested_length = uint32_t(ok.size());
  w.Put(kFifLink, P(&link));
  EXPECT_EQ(w.Finish(), Cat({{19, 1, 7, 0x00, 0x81, 0x00, 1, 0, 0, 0}, {23, 0, 4, 1, 0, 7, 0}, ok,
                             {23, 1, 2, 1, 0}}));
}

TEST(TextEncoder, ObjectsStoreOnlyWhatIsSet) {
  Writer w;
  const tagNFOID id{{300, 0, 0, 0}};
  ObjectPlacementRecord p{};
  p.size = sizeof p;
  p.second = 0x1234;
  p.borders[2] = {-1, 20, 0x00FF0000, 7};
  w.Put(kFifObject, P(&id), P(&p));
  w.Put(kFifObject, P(&id), 0);  // no placement: nothing present
  InlineObjectRecord in{};
  const Bytes data(10, 0xEE);
  in.value = 0x11223344;
  in.data = data.data();
  in.data_length = uint16_t(data.size());
  w.Put(kFifInlineObject, P(&in));
  // The byte 0x12 marks what follows: bit 1 for second, bit 4 for borders[2]. The length 16 is 3
  // bytes of packed id, that mark, 2 for second and 10 for the border. The word 300 is 0x012C,
  // stored high byte first with 0x80 added to the first byte.
  EXPECT_EQ(w.Finish(), Cat({{20, 0, 16, 0x02, 0x81, 0x2C, 0x12, 0x34, 0x12},
                             {0xFF, 0xFF, 20, 0, 0, 0, 0xFF, 0, 7, 0},
                             {20, 0, 4, 0x02, 0x81, 0x2C, 0},
                             {20, 2, 29, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0},
                             Bytes(8, 0),
                             {10, 0},
                             data}));
}

// An item's length takes one byte up to 127 bytes of data and two bytes, the
// first with its top bit set, from 128 on.
TEST(TextEncoder, LengthTakesOneByteUpTo127) {
  for (size_t n : {126, 127, 128}) {
    SCOPED_TRACE(n);
    Writer w;
    const Bytes comment(n, 'c');
    w.Put(kFifComment, P(comment.data()), intptr_t(n));
    const Bytes head = n <= 127 ? Bytes{17, 6, uint8_t(n)} : Bytes{17, 6, 0x80, uint8_t(n)};
    EXPECT_EQ(w.Finish(), Cat({head, comment}));
  }
  // 19 bytes of record and 108 of data: 127, the one-byte form.
  Writer w;
  const Bytes data(108, 0xAB);
  InlineObjectRecord in{};
  in.data = data.data();
  in.data_length = 108;
  w.Put(kFifInlineObject, P(&in));
  const Bytes out = w.Finish();
  ASSERT_EQ(out.size(), 3u + 127u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{20, 2, 127}));
  EXPECT_EQ(Bytes(out.end() - 108, out.end()), data);
}

TEST(TextEncoder, RefusesWhatItCannotStore) {
  InlineObjectRecord big{};
  const Bytes data(109, 1);  // 19 + 108 = 127 fits; one more does not
  big.data = data.data();
  big.data_length = 109;
  LinkRecord link{};
  link.size = sizeof link;
  const Bytes huge(40000, 1);
  link.data = huge.data();
  link.data_length = uint32_t(huge.size());
  struct Case {
    const char* what;
    int32_t code;
    intptr_t ptr, len;
    // 0 means that nothing may be raised: a comment that is too long vanishes without an error,
    // unlike object data of the same length.
    uint32_t message;
  };
  InlineObjectRecord fits = big;
  fits.data_length = 108;
  const Case cases[] = {
      {"inline object of 127", kFifInlineObject, P(&fits), 0, 0},
      {"inline object of 128", kFifInlineObject, P(&big), 0, 1004},
      {"link data over 32767", kFifLink, P(&link), 0, 1004},
      {"object data over 32767", kFifObjectData, P(huge.data()), 32768, 1004},
      {"comment over 32767", kFifComment, P(huge.data()), 32768, 0},  // dropped
      {"null character format", kFifCharFormat, 0, 0, 1004},
      {"null text", kFifText, 0, 5, 1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Writer w;
    int32_t cls = 0;
    EXPECT_EQ(RaisedMessage([&] { w.Put(c.code, c.ptr, c.len); }, &cls), c.message);
    if (c.message != 0) {
      EXPECT_EQ(cls, 1);
    }
  }
}

TEST(TextEncoder, SinkRefusalCancels) {
  Writer w;
  w.out.refuse_after = 1;
  const Bytes text(1200, 'x');
  int32_t cls = 0;
  // The first 512 bytes are accepted, the next 512 refused.
  EXPECT_EQ(RaisedMessage([&] { w.Put(kFifText, P(text.data()), intptr_t(text.size())); }, &cls), 1029u);
  EXPECT_EQ(cls, 1);
  EXPECT_EQ(w.out.bytes.size(), 512u);
  // A refusal stays in force: this event is small enough for the buffer, yet the Put still fails
  // with 1029.
  EXPECT_EQ(RaisedMessage([&] { w.Put(kFifParaEnd); }), 1029u);
  const int calls = w.out.calls;
  EXPECT_EQ(RaisedMessage([&] { w.enc.Destroy(); }), 0u);  // no second call to the sink
  EXPECT_EQ(w.out.calls, calls);

  Writer late;  // a refusal in the final flush is raised by Destroy
  late.out.refuse_after = 0;
  late.Put(kFifParaEnd);
  EXPECT_EQ(RaisedMessage([&] { late.enc.Destroy(); }), 1029u);
}

struct EventLog {
  // Must stay the first member, because Self casts the pointer a callback gets straight back to
  // the EventLog.
  RecordTextEvents events{&EventLog::End, &EventLog::Level, &EventLog::Record};
  CollectSink* sink = nullptr;
  std::vector<std::string> log;
  static EventLog* Self(RecordTextEvents* e) { return reinterpret_cast<EventLog*>(e); }
  // Logs how many bytes the sink holds at the time of the call, which shows that the flush came
  // before the callback.
  static void End(RecordTextEvents* e) {
    Self(e)->log.push_back("end@" + std::to_string(Self(e)->sink->bytes.size()));
  }
  static void Level(RecordTextEvents* e, const tagNFOID* id) {
    Self(e)->log.push_back("level " + text_test::IdText(id));
  }
  static void Record(RecordTextEvents* e, const tagNFOID* id) {
    Self(e)->log.push_back("record " + text_test::IdText(id));
  }
};

TEST(TextEncoder, RecordEndWithEventsFlushesAndResets) {
  EventLog ev;
  Writer w(false, &ev.events);
  // The Writer needs the events when it is built and the log needs the Writer's sink, so this is
  // set second, before a record end reads it.
  ev.sink = &w.out;
  const tagNFOID rec{{7, 0, 0, 0}};
  w.Put(kFifRecordId, P(&rec));
  w.Put(kFifLevelId, 0);
  CharStyleRecord bold = Char(kCharBold);
  bold.attr[0] = 1;
  w.Put(kFifCharFormat, P(&bold));
  w.Put(kFifHeading, 1);
  w.Put(kFifTableBegin);
  LinkRecord popup{};
  popup.size = sizeof popup;
  strcpy(popup.name, "Popup");
  const Bytes content = Str("c");
  popup.nested = content.data();
  popup.nested_length = 1;
  w.Put(kFifPopup, P(&popup));
  w.Put(kFifRecordEnd);
  // Everything starts again: the same format, heading, table and number 1.
  w.Put(kFifCharFormat, P(&bold));
  w.Put(kFifHeading, 1);
  w.Put(kFifTableBegin);
  w.Put(kFifPopup, P(&popup));
  const Bytes one = Cat({{14, 1, 7, 21, 0, 0, 19, 2, 5, 0x80, 1, 0, 0, 0}});
  const Bytes nested = Cat({{23, 0, 4, 1, 0, 6, 0}, Str("c"), {23, 1, 2, 1, 0}});
  // The nested record is written at record end, so both halves are complete and equal. Had the
  // state carried over, the second format, heading and table begin would have written nothing and
  // the popup would have number 2.
  EXPECT_EQ(w.Finish(), Cat({one, nested, one, nested}));
  EXPECT_EQ(ev.log, (std::vector<std::string>{"record 7:0:0:0", "level 0:0:0:0",
                                              "end@" + std::to_string(one.size() + nested.size())}));
}

TEST(TextEncoder, RecordEndWithoutEventsDoesNothing) {
  Writer w;
  w.Put(kFifHeading, 1);
  w.Put(kFifRecordEnd);
  w.Put(kFifHeading, 0);
  // A reset would have forgotten the heading, and the off would then write nothing. The second 7
  // shows that it was remembered.
  EXPECT_EQ(w.Finish(), (Bytes{7, 7}));
}

TEST(TextSinkForward, CountsAndForwards) {
  struct Target {
    Bytes got;
    static int Forward(uintptr_t u1, uintptr_t u2, const uint8_t* b, int32_t n) {
      auto* t = reinterpret_cast<Target*>(u1);
      t->got.insert(t->got.end(), b, b + n);
      return u2 == 42;
    }
  } target;
  TextForwardSink fwd{{&TextSink_Forward}, &Target::Forward, reinterpret_cast<uintptr_t>(&target), 42, 0};
  TextEncoder enc;
  enc.Start(&fwd.sink, nullptr, false);
  // 700 bytes are more than the 512 passed on at a time, so the target and the count must add up
  // over several calls.
  const Bytes text(700, 'q');
  enc.Put(kFifText, P(text.data()), 700);
  enc.Destroy();
  EXPECT_EQ(target.got, text);
  EXPECT_EQ(fwd.total, 700u);
}

}  // namespace

}  // namespace kelto::text

/*
 * Feeds small records, written as raw bytes or built with Fif, to the heading walk, the hit range
 * builder and the hit text extraction, and compares the results as strings. Range cases turn word
 * numbers into text positions in two ways, from the text itself and from the words a scanner kept,
 * and both must agree. Extraction cases send the output through an encoder into a sink and decode
 * it again, so the expected values are lists of codes. Ranges are half-open.
 */
#include "server/query/hit_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/query/tests/query_messages.h"
#include "server/query/tests/scan_fixture.h"
#include "testing/text_test_util.h"

namespace kelto::query {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The heading of `text` read with a buffer of exactly `size` bytes, so that
// the sanitizer sees a write past it.
std::string Heading(std::string_view text, uint32_t size, uint32_t* length) {
  const std::vector<uint8_t> bytes = Bytes(text);
  // The fill makes the check for the zero below count: the terminator has to come from the call.
  std::vector<char> buffer(size, 'x');
  *length = RecordText_HeadingText(bytes, buffer.data(), size);
  // The length includes the closing zero, so an empty heading gives 1, and 0 means that not even
  // the zero was written.
  if (*length == 0) return "<nothing>";
  EXPECT_EQ(buffer[*length - 1], '\0');
  return std::string(buffer.data(), *length - 1);
}

// Literals are split where a hex digit follows an escape, which would otherwise take it in: the a
// and f of "after" would join \x07. The s suffix keeps the text beyond an embedded zero.
TEST(RecordTextHeadingText, WalksTheCodesOfTheHeading) {
  using namespace std::string_literals;
  // A long item is its code, one byte, a length and that many data bytes: 11 00 03 XYZ skips three
  // bytes, and in 12 00 80 02 PQ the length 2 takes two bytes. For code 15 the byte after the code
  // decides: 00 gives a space and 01 none, hence "a bc".
  struct Case {
    const char* what;
    std::string text;
    std::string heading;
  } cases[] = {
      {"no heading", "plain text\x04more", ""},
      {"empty text", "", ""},
      {"text around the heading left out", "before\x07Title\x07" "after", "Title"},
      {"a heading that runs to the end", "\x07Open to the end", "Open to the end"},
      {"separators give a space", "\x07" "a\x03" "b\x04" "c\x00" "d\x08" "e\x07"s, "a b c d e"},
      {"page marks, hits and proximity skipped", "\x07" "a\x09" "b\x0a" "c\x0b" "d\x0c" "e\x07", "abcde"},
      {"an attribute switch skips its byte", "\x07" "bo\x0e\x01ld\x0e\x02!\x07", "bold!"},
      {"a long item skips its data", "\x07" "a\x11\x00\x03XYZb\x07"s, "ab"},
      {"a two-byte length", "\x07" "a\x12\x00\x80\x02PQb\x07"s, "ab"},
      {"an object gives a space", "\x07" "a\x14\x00\x01Ob\x07"s, "a b"},
      {"a table's begin gives a space", "\x07" "a\x15\x00\x00" "b\x15\x01\x01Tc\x07"s, "a bc"},
      {"a long item before the heading is stepped over",
       "\x10\x00\x05\x07\x07\x07\x07\x07" "\x07Kept\x07"s, "Kept"},
      {"code 13 ends the walk", "\x07" "ab\x0d" "cd\x07", "ab"},
      {"code 15 ends the walk", "\x07" "ab\x0f" "cd\x07", "ab"},
      {"a nested record ends the walk", "\x07" "ab\x17\x00\x04\x01\x00\x05\x00" "cd\x07"s, "ab"},
      {"transient data ends the walk", "\x07" "ab\x18\x00\x01" "cd\x07"s, "ab"},
      {"code 31 ends the walk", "\x07" "ab\x1f\x00\x00" "cd\x07"s, "ab"},
      {"an end code before the heading", "\x0d\x07Never\x07", ""},
      {"an attribute switch cut short", "\x07" "ab\x0e", "ab"},
      {"a long item's header cut short", "\x07" "ab\x11\x00"s, "ab"},
      {"a long item's data cut short", "\x07" "ab\x11\x00\x09XY"s, "ab"},
      {"a two-byte length cut short", "\x07" "ab\x11\x00\x81"s, "ab"},
      {"only the first heading", "\x07One\x07 \x07Two\x07", "One"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t length = 0;
    EXPECT_EQ(Heading(c.text, 64, &length), c.heading);
    EXPECT_EQ(length, c.heading.size() + 1);
  }
}

// Size 4 has room for abc and the zero, size 3 for a, the space made from code 4, and the zero.
// Size 1 holds just the zero, while size 0 writes nothing and gives length 0.
TEST(RecordTextHeadingText, AFullBufferEndsTheWalkKeepingAByteForTheZero) {
  uint32_t length = 0;
  EXPECT_EQ(Heading("\x07" "abcdef\x07", 4, &length), "abc");
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Heading("\x07" "a\x04" "bc\x07", 3, &length), "a ");  // a space fills it too
  EXPECT_EQ(Heading("\x07" "abc\x07", 1, &length), "");
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(Heading("\x07" "abc\x07", 0, &length), "<nothing>");
  EXPECT_EQ(length, 0u);
}

// ---- Hit ranges ----

using namespace scan_fixture;
using FifBytes = std::vector<uint8_t>;

std::string Ranges(const RangeList& list) {
  std::string s;
  for (const TextRange& r : list.ranges()) s += "(" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
  return s;
}

// Words "a1 a2 ..." from `first` to `last`: word k stands at 3 (k - 1) while
// k < 10.
std::string Words(int first, int last, char letter) {
  // A word below 10 takes 3 positions with its space, and from 10 on it takes 4.
  std::string s;
  for (int k = first; k <= last; ++k) s += (k > first ? " " : "") + std::string(1, letter) + std::to_string(k);
  return s;
}

class HitRangesTest : public QueryMessages {
 protected:
  // Hits as (first word, further words). The ranges placed from the words
  // a scan kept must be those a scan of the text gives.
  std::string Build(const FifBytes& text, std::vector<std::pair<uint32_t, uint32_t>> hits, uint32_t w) {
    // Word ranges are half-open as well: the hit {7, 2} becomes 7 to 10, which is words 7, 8 and
    // 9.
    RangeList words;
    for (auto [p, further] : hits) words.Add(p, p + further + 1, p, further, false);
    RangeList out;
    HitRanges_Build(out, ib_, text, words, w);
    // The second way. Done needs the total that ScanRecord counts, so the scan comes first, then
    // Done, then the ranges.
    ScannedWords scanned;
    RecordTextScanner scanner(scanned, ib_);
    uint32_t total = 0;
    scanner.ScanRecord(text, nullptr, &total);
    scanned.Done(total);
    RangeList kept;
    HitRanges_Build(kept, scanned, words, w);
    EXPECT_EQ(Ranges(kept), Ranges(out)) << "from the words a scan kept";
    return Ranges(out);
  }
  ScanFixtureInfobase ib_;
};

// Widening counts words, and the result is given in positions. For the hit at 10 with w 3, words 7
// to 13 are cut to 9 to 13 by the paragraph, which gives 24 up to the end of b13 at 42. Hits at 3
// and 9 widen to words 1 to 6 and 6 to 12, which share a6 and become (0,38).
TEST_F(HitRangesTest, WidensHitsWithinTheirParagraphs) {
  // Words 1 to 8, a paragraph end at 23, words 9 to 15 from 24 (b9 24, b10
  // 27, b11 31, b12 35, b13 39, b14 43, b15 47).
  const FifBytes two = Fif().Text(Words(1, 8, 'a')).Para().Text(Words(9, 15, 'b')).Bytes();
  const FifBytes twelve = Fif().Text(Words(1, 12, 'a')).Bytes();  // a10 at 27, a11 31, a12 35
  const FifBytes values = Fif().Field(kYear, true).Text("1995 and 2001").Field(kYear, false).Bytes();
  struct Case {
    const char* what;
    const FifBytes* text;
    std::vector<std::pair<uint32_t, uint32_t>> hits;
    uint32_t w;
    std::string expected;
  } cases[] = {
      {"a hit at 10, widened by 3, starts at its paragraph's first word (9), not at 7", &two, {{10, 0}}, 3, "(24,42)"},
      {"a hit at 7 ends before the paragraph end", &two, {{7, 0}}, 3, "(9,23)"},
      {"a hit across the paragraph end gives a range on each side", &two, {{7, 2}}, 1, "(15,23)(24,30)"},
      {"a single word", &twelve, {{3, 0}}, 0, "(6,8)"},
      {"widened ranges that touch become one", &twelve, {{3, 0}, {9, 0}}, 3, "(0,38)"},
      {"ranges apart stay apart", &twelve, {{2, 0}, {10, 0}}, 2, "(0,11)(21,38)"},
      {"a hit near the end runs to the end of the text", &twelve, {{12, 0}}, 5, "(18,38)"},
      {"an end between positions ends before the next word", &values, {{1, 0}}, 1, "(0,9)"},
      {"no hits, no ranges", &twelve, {}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Build(*c.text, c.hits, c.w), c.expected);
  }
}

// ---- Hit text ----

using text::text_test::Decode;
using text::text_test::ToString;

// In the decoded strings 6 is a run of text, 4(1) and 4(0) enclose a hit, 5(1) and 5(0) an
// excerpt, 9 is a paragraph end and 1 a page mark.
class HitTextTest : public QueryMessages {
 protected:
  // The page text for the record, decoded by the project's decoder.
  std::string Extract(const FifBytes& text, const HitTextOptions& options, const RangeList* hits,
                      const RangeList* excerpts, FifBytes* raw = nullptr) {
    text::text_test::CollectSink sink;
    text::TextEncoder encoder;
    encoder.Start(&sink.sink, nullptr, true);
    HitText_Extract(text, options, hits, excerpts, encoder);
    encoder.Destroy();
    // The encoded bytes serve checks that the decoded string cannot make, such as how a nested
    // record's byte count was written.
    if (raw) *raw = sink.bytes;
    return ToString(Decode(sink.bytes));
  }
  static RangeList List(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    RangeList l;
    for (auto [s, e] : ranges) l.Add(s, e, 0, 0, false);
    return l;
  }
};

TEST_F(HitTextTest, MarksHitsInTheWholeText) {
  const FifBytes text = Fif().Text("The quick fox").Para().Text("ends").Bytes();
  // The paragraph end takes position 13, so "ends" stands at 14 to 18.
  const RangeList hits = List({{4, 9}, {14, 18}});
  EXPECT_EQ(Extract(text, {}, &hits, nullptr), "6(The ) 4(1) 6(quick) 4(0) 6( fox) 9 4(1) 6(ends) 4(0) ");
  // Without lists the text comes back as it went in.
  EXPECT_EQ(Extract(text, {}, nullptr, nullptr), ToString(Decode(text)));
}

// Each excerpt is closed by 5(0) and followed by a page mark. Where a hit and its excerpt end
// together, as with eee at 19, the hit closes first, so the codes stay nested.
TEST_F(HitTextTest, CopiesExcerptsWithTheirHits) {
  const FifBytes text = Fif().Text("aaa bbb ccc").Para().Text("ddd eee").Bytes();
  const RangeList hits = List({{4, 7}, {16, 19}});
  const RangeList excerpts = List({{4, 11}, {12, 19}});
  EXPECT_EQ(Extract(text, {false, {}}, &hits, &excerpts),
            "5(1) 4(1) 6(bbb) 4(0) 6( ccc) 5(0) 1 5(1) 6(ddd ) 4(1) 6(eee) 4(0) 5(0) 1 ");
  // A hit that starts with its excerpt: the excerpt, then the hit.
  const RangeList same = List({{0, 3}});
  EXPECT_EQ(Extract(text, {false, {}}, &same, &same), "5(1) 4(1) 6(aaa) 4(0) 5(0) 1 ");
}

TEST_F(HitTextTest, ExcerptsWithNothingToShowStillEndTheColumn) {
  // No excerpt list, no selected field: a lone page mark.
  const FifBytes text = Fif().Text("aaa").Proximity().Text("bbb").Bytes();
  // The hit covers aaa, yet no text comes out: hits mark what is selected and select nothing
  // themselves.
  const RangeList hits = List({{0, 3}});
  EXPECT_EQ(Extract(text, {false, {}}, &hits, nullptr), "1 ");
  EXPECT_EQ(Extract(text, {false, {}}, nullptr, nullptr), "1 ");
}

TEST_F(HitTextTest, CopiesSelectedFields) {
  const FifBytes text =
      Fif().Text("intro ").Field(kTitle, true).Text("Big Top").Field(kTitle, false).Text(" rest").Bytes();
  const ItemId fields[] = {kTitle};
  // Field switches take no position, so "Big Top" runs from 6 to 13 and Top starts at 10.
  const RangeList hits = List({{10, 13}});
  EXPECT_EQ(Extract(text, {false, fields}, &hits, nullptr), "18(on 0:0:0:2) 6(Big ) 4(1) 6(Top) 4(0) 18(off 0:0:0:2) 1 ");
}

TEST_F(HitTextTest, NestedRecords) {
  const FifBytes inner = Fif().Text("inside").Bytes();
  const FifBytes text = Fif().Text("see").Popup(inner).Text(" more").Bytes();
  // The whole text keeps its nested record; with marks put in, its byte
  // count is given as unknown and measured by the reader.
  const RangeList hits = List({{0, 3}});
  FifBytes raw;
  const std::string whole = Extract(text, {}, &hits, nullptr, &raw);
  EXPECT_EQ(whole, "4(1) 6(see) 4(0) 29(Popup||" + text::text_test::Hex(inner.data(), inner.size()) + ") 6( more) ");
  // The nested code, a zero, a data length of 4 and the data, whose last two bytes give the count
  // as unknown. The decoded string shows the measured content instead, so the raw bytes are
  // searched.
  const uint8_t unknown[] = {text::kCodeNested, 0, 4, 1, 0, 0xFF, 0xFF};
  EXPECT_NE(std::search(raw.begin(), raw.end(), std::begin(unknown), std::end(unknown)), raw.end());
  // Excerpts end at the first nested record.
  const RangeList excerpts = List({{0, 30}});
  // The excerpt's end at 30 lies past the text. The popup is left out, and the text on both sides
  // of it joins into one run.
  EXPECT_EQ(Extract(text, {false, {}}, nullptr, &excerpts), "5(1) 6(see more) 5(0) 1 ");
}

// Dropping the last byte cuts the field switch short. With whole off nothing is selected, but the
// text must still be walked and refused.
TEST_F(HitTextTest, DamagedTextIsRefused) {
  FifBytes text = Fif().Text("ab").Field(kTitle, true).Bytes();
  text.pop_back();
  for (bool whole : {true, false}) {
    try {
      Extract(text, {whole, {}}, nullptr, nullptr);
      // ADD_FAILURE does not return, so the second mode is tried even if the first raised no
      // error.
      ADD_FAILURE() << "no error";
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.message_id(), kMsgBadText);
    }
  }
}

// A text of 1000 characters comes back with the size kValueIterationText. The start key is held in
// key form, so KeyText turns it back into text to show that the capital S survived.
TEST_F(HitTextTest, ValueIterationKeepsTheStartKeyWithCase) {
  const ValueIterationStart s =
      ValueIteration_Prepare(UsEnglish(), nullptr, 7, kTitle, 3, nullptr, std::string(1000, 'x'), "Start");
  EXPECT_EQ(s.text.size(), kValueIterationText);
  EXPECT_EQ(KeyText(reinterpret_cast<const uint8_t*>(s.start_key.data()), uint32_t(s.start_key.size()), true),
            "Start");
}

}  // namespace
}  // namespace kelto::query

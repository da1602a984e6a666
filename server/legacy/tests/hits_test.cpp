// Hit ranges and excerpts found in 3.x record text: word terms, field
// values, whole fields, phrases within their span, excerpts of n words, and
// the decoder's highlights falling on the words found after a popup.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_hits.h"
#include "server/legacy/v3_scanner.h"
#include "server/legacy/v3_page_text.h"
#include "server/legacy/v3_record_text.h"
#include "testing/caught.h"
#include "testing/text_test_util.h"

namespace kelto::legacy {
namespace {

using Bytes = std::vector<uint8_t>;
using Ranges = std::vector<uint32_t>;
using kelto::testing::Caught;

constexpr uint32_t kBody = 1, kPrice = 20, kTitle = 21, kPopupField = 30, kNote = 40;

Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Mark(bool begin, uint32_t id) { return {16, static_cast<uint8_t>(begin ? 0 : 1), 4, static_cast<uint8_t>(id), 0, 0, 0}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A popup item with its 4 data bytes, its own marks and text: one unit.
Bytes Popup(const std::string& text, Bytes data = {0, 0, 0, 0}) {
  Bytes head{21, 10, static_cast<uint8_t>(data.size())};
  return Cat({head, data, Mark(true, kPopupField), S(text), {11}, Mark(false, kPopupField)});
}

class Context final : public V3HitContext {
 public:
  Context() : page_(testing::TestLanguagePage()), lang_(page_.data()) {
    for (int ch = 0; ch < 256; ++ch) {
      const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      breaks_[6 * ch] = word ? 2 : 8;
      breaks_[6 * ch + 1] = word ? 3 : 0;
    }
    word_breaks = breaks_;
    lang = &lang_;
    body_field = kBody;
    note_ids[0] = kNote;
    popup_ids[0] = kPopupField;
  }
  bool ReadValue(uint32_t field, const std::string& text, uint32_t& value, double& number) override {
    if (field != kPrice) return false;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    value = static_cast<uint32_t>(number);
    return end != text.c_str() && *end == '\0';
  }

 private:
  uint8_t breaks_[1536] = {};
  std::array<uint8_t, 4096> page_;
  V3Lang lang_;
};

V3HitTerm Words(uint32_t field, std::initializer_list<const char*> words, uint16_t op = 0) {
  V3HitTerm t;
  t.field = field;
  for (const char* w : words) t.conditions.push_back({op, w, 0, 0});
  return t;
}
V3HitTerm Phrase(uint32_t span, std::initializer_list<const char*> words) {
  V3HitTerm t;
  t.field = kBody;
  V3HitPhrase p;
  p.span = span;
  for (const char* w : words) p.words.push_back({0, w});
  t.phrases.push_back(p);
  return t;
}

class HitsTest : public LegacyTest {
 protected:
  Ranges Find(const std::vector<V3HitTerm>& terms, const Bytes& text) {
    return V3RecordText_FindHits(context_, terms, text);
  }
  Context context_;
  std::array<uint8_t, 4096> page_ = testing::TestLanguagePage();
  V3Lang lang_{page_.data()};
};

TEST_F(HitsTest, WordTermsFieldValuesAndWholeFields) {
  V3HitTerm price;
  price.field = kPrice;
  price.kind = 3;
  price.conditions.push_back({kV3HitAbove, "", 0, 10.0});
  V3HitTerm whole;
  whole.field = kTitle;
  whole.whole_field = true;
  const struct {
    const char* what;
    std::vector<V3HitTerm> terms;
    Bytes text;
    Ranges want;
  } cases[] = {
      // Positions: a0 p1 p2 l3 e4 _5 p6 i7 e8 _9 t10 e11 a12.
      {"two words and the space between stays out", {Words(kBody, {"apple", "pie"})}, S("apple pie tea"),
       {0, 5, 6, 9}},
      {"words are folded", {Words(kBody, {"pie"})}, S("PIE Pie"), {0, 3, 4, 7}},
      {"a pattern", {Words(kBody, {"p*"}, kV3HitPattern)}, S("apple pie pot"), {6, 9, 10, 13}},
      {"a relation", {Words(kBody, {"m"}, kV3HitAbove)}, S("apple pie tea"), {6, 9, 10, 13}},
      {"a term of another field", {Words(kTitle, {"pie"})}, Cat({S("pie "), Mark(true, kTitle), S("pie"), Mark(false, kTitle)}),
       {5, 8}},
      {"a decimal value above 10", {price}, Cat({S("x "), Mark(true, kPrice), S("12.5"), Mark(false, kPrice), S(" y")}),
       {2, 7}},
      {"a value at 10 is no hit", {price}, Cat({Mark(true, kPrice), S("10"), Mark(false, kPrice)}), {}},
      {"a value that does not parse is no hit", {price}, Cat({Mark(true, kPrice), S("ten"), Mark(false, kPrice)}), {}},
      {"a whole field", {whole}, Cat({S("a "), Mark(true, kTitle), S("b c"), Mark(false, kTitle), S(" d")}), {2, 6}},
      {"a whole field open at the end", {whole}, Cat({Mark(true, kTitle), S("bc")}), {0, 3}},
      {"a word found by a word term and a phrase is one range", {Words(kBody, {"pie"}), Phrase(1, {"pie"})},
       S("apple pie"), {6, 9}},
      {"a note number is no word", {Words(kBody, {"12"})}, Cat({Mark(true, kNote), S("12"), Mark(false, kNote), S(" 12")}),
       {5, 7}},
      {"words inside a popup are not searched", {Words(kBody, {"pie"})}, Cat({S("a "), Popup("pie"), S(" pie")}),
       {4, 7}},
      {"only the end mark", {Words(kBody, {"pie"})}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.terms, c.text), c.want) << c.what;
  EXPECT_EQ(Caught([&] { Find({Words(kBody, {"a"})}, Bytes{20, 1}); }).message_id(), kMsgBadText);
  EXPECT_EQ(Caught([&] { Find({Words(kBody, {"a"})}, Bytes{21, 10, 0, 0, 0}); }).message_id(), kMsgBadText);
}

TEST_F(HitsTest, PhrasesWithinTheirSpan) {
  const auto three = Phrase(2, {"a", "b", "c"});
  // Positions: a0 _1 b2 _3 c4 ...
  EXPECT_EQ(Find({three}, S("a b c")), (Ranges{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Find({three}, S("a b x c")), Ranges{});
  EXPECT_EQ(Find({three}, S("a x b c")), Ranges{});
  // A first word that cannot be completed in span restarts at the next one.
  EXPECT_EQ(Find({three}, S("a x a b c")), (Ranges{4, 5, 6, 7, 8, 9}));
  // A wider span allows a word between; every occurrence is found.
  EXPECT_EQ(Find({Phrase(3, {"a", "c"})}, S("a b c z a c")), (Ranges{0, 1, 4, 5, 8, 9, 10, 11}));
  // Whole words only; the record body holds the fields inside it, another
  // field only its own text.
  EXPECT_EQ(Find({Phrase(1, {"pie", "tea"})}, S("apie tea")), Ranges{});
  const Bytes nested = Cat({S("pie "), Mark(true, kTitle), S("tea"), Mark(false, kTitle)});
  EXPECT_EQ(Find({Phrase(1, {"pie", "tea"})}, nested), (Ranges{0, 3, 5, 8}));
  auto in_title = Phrase(1, {"pie", "tea"});
  in_title.field = kTitle;
  EXPECT_EQ(Find({in_title}, nested), Ranges{});
  // A phrase found before a word term's hit keeps both.
  EXPECT_EQ(Find({Words(kBody, {"z"}), Phrase(1, {"a", "b"})}, S("a b z")), (Ranges{0, 1, 2, 3, 4, 5}));
}

TEST_F(HitsTest, ExcerptsOfNWordsAroundTheHits) {
  // Words: w0 at 0, w1 at 3, ... each "wN " three units.
  const Bytes text = S("w0 w1 w2 w3 w4 w5 w6 w7 w8 w9");
  auto excerpts = [&](const Ranges& hits, uint32_t n) { return V3RecordText_Excerpts(context_, text, hits, n); };
  // n = 0: from the hit to where the next word begins.
  EXPECT_EQ(excerpts({12, 14}, 0), (Ranges{12, 15}));
  // n = 1: one word before, and up to the second word after.
  EXPECT_EQ(excerpts({12, 14}, 1), (Ranges{9, 18}));
  // A hit that starts before the excerpt would end joins it.
  EXPECT_EQ(excerpts({6, 8, 12, 14}, 1), (Ranges{3, 18}));
  EXPECT_EQ(excerpts({0, 2, 24, 26}, 1), (Ranges{0, 6, 21, 29}));
  // A paragraph end closes the excerpt just after it.
  EXPECT_EQ(V3RecordText_Excerpts(context_, Cat({S("a b"), {9}, S("c d")}), {0, 1}, 5), (Ranges{0, 4}));
  // A hit inside a popup-like field gets no excerpt.
  const Bytes popup_field = Cat({S("a "), Mark(true, kPopupField), S("b"), Mark(false, kPopupField), S(" c")});
  EXPECT_EQ(V3RecordText_Excerpts(context_, popup_field, {3, 4}, 2), Ranges{});
  EXPECT_EQ(V3RecordText_Excerpts(context_, S(""), {}, 2), Ranges{});
}

// A parsed query's highlight terms find the words, phrases and field
// values the query names in a record's text.
TEST_F(HitsTest, TheTermsOfAParsedQuery) {
  fixture::FakeNames names;
  V3Partition p;
  const auto nodes = V3QueryParser_Parse(names, "Apple \"green tea\" [Field Date: > 3] ^pie", p);
  auto type = [](uint32_t item) -> uint16_t { return item == fixture::kDate ? 2 : 1; };
  auto value = [](uint32_t, const std::string& text, uint32_t& v, double&) {
    v = static_cast<uint32_t>(std::atoi(text.c_str()));
    return !text.empty();
  };
  const auto terms = V3Query_BuildTermList(nodes, &lang_, type, value);
  ASSERT_EQ(terms.size(), 2u);
  const V3HitTerm& text = terms[0].field == fixture::kText ? terms[0] : terms[1];
  const V3HitTerm& date = terms[0].field == fixture::kDate ? terms[0] : terms[1];
  ASSERT_EQ(text.phrases.size(), 1u);
  EXPECT_EQ(text.phrases[0].span, 1u);
  ASSERT_EQ(text.phrases[0].words.size(), 2u);
  EXPECT_EQ(text.phrases[0].words[0].text, "green");
  ASSERT_EQ(text.conditions.size(), 2u);  // apple and pie
  EXPECT_EQ(date.kind, 2);
  ASSERT_EQ(date.conditions.size(), 1u);
  EXPECT_EQ(date.conditions[0].op, kV3HitAbove);
  EXPECT_EQ(date.conditions[0].integer, 3u);
  // In a record: apple, the phrase and pie are hits; tea alone is not.
  context_.body_field = fixture::kText;
  EXPECT_EQ(Find(terms, S("apple tea green tea pie")), (Ranges{0, 5, 10, 15, 16, 19, 20, 23}));
}

TEST_F(HitsTest, TheDecoderHighlightsTheWordsFoundAfterAPopup) {
  class DecodeContext final : public V3TextContext {
   public:
    bool FieldType(uint32_t id, uint16_t& type) override {
      type = 2;
      return id == kPopupField;
    }
    std::string FontName(uint32_t) override { return ""; }
    std::string InfobaseName(uint32_t) override { return ""; }
  } decode;
  const Bytes text = Cat({S("tea "), Popup("pie"), S(" pie and tea")});
  const Ranges hits = Find({Words(kBody, {"pie", "tea"})}, text);
  text::text_test::CollectSink sink;
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, true);
  V3TextDecoder_Decode(decode, encoder, text, {}, hits, {});
  encoder.Destroy();
  const std::string got = text::text_test::ToString(text::text_test::Decode(sink.bytes));
  EXPECT_NE(got.find("4(1) 6(tea) 4(0) 6( ) 29("), std::string::npos) << got;
  EXPECT_NE(got.find("6( ) 4(1) 6(pie) 4(0) 6( and ) 4(1) 6(tea) 4(0) 1 "), std::string::npos) << got;
}

// A note's number runs to its closing mark whatever its bytes: a byte 11 in
// the number of a note inside a popup does not end the popup, for the hit
// search as for the decoder, so the highlights after it fall on the words.
TEST_F(HitsTest, ANoteNumberHoldingByte11DoesNotEndItsPopup) {
  class DecodeContext final : public V3TextContext {
   public:
    bool FieldType(uint32_t id, uint16_t& type) override {
      type = 2;
      return id == kPopupField;
    }
    std::string FontName(uint32_t) override { return ""; }
    std::string InfobaseName(uint32_t) override { return ""; }
  } decode;
  decode.note_ids[0] = kNote;
  const Bytes note = Cat({Mark(true, kNote), {'1', 11, '2'}, Mark(false, kNote)});
  const Bytes text = Cat({S("tea "), Popup(std::string("pie ") + std::string(note.begin(), note.end()) + " x"),
                          S(" pie and tea")});
  const Ranges hits = Find({Words(kBody, {"pie", "tea"})}, text);
  EXPECT_EQ(hits, (Ranges{0, 3, 6, 9, 14, 17}));
  text::text_test::CollectSink sink;
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, true);
  V3TextDecoder_Decode(decode, encoder, text, {}, hits, {});
  encoder.Destroy();
  const std::string got = text::text_test::ToString(text::text_test::Decode(sink.bytes));
  EXPECT_NE(got.find("6( ) 4(1) 6(pie) 4(0) 6( and ) 4(1) 6(tea) 4(0) 1 "), std::string::npos) << got;
}

// The word scanner that indexes a record, the hit search and the decoder read
// a popup's header data by its length, whatever the bytes or the length: the
// popup's word is indexed under the popup's field, the words after it in the
// body, and the highlights after it fall on those words.
TEST_F(HitsTest, ThePopupHeaderIsReadByItsLengthAsTheIndexerReadsIt) {
  class DecodeContext final : public V3TextContext {
   public:
    bool FieldType(uint32_t id, uint16_t& type) override {
      type = 2;
      return id == kPopupField;
    }
    std::string FontName(uint32_t) override { return ""; }
    std::string InfobaseName(uint32_t) override { return ""; }
  } decode;
  class Recorder final : public V3WordConsumer {
   public:
    void Value(uint32_t, uint32_t) override {}
    void DecimalValue(uint32_t, double) override {}
    void RegionText(size_t, const char*) override {}
    void WordInScope(uint32_t scope, uint32_t) override {
      log += std::string(word_text, word_length) + "@" + std::to_string(scope) + " ";
    }
    uint16_t OpenScope(uint32_t, const uint8_t** picture, uint16_t* flags) override {
      *picture = nullptr;
      *flags = kV3ScopeIsolating;
      return kV3TypeText;
    }
    std::string log;
  };
  // Data bytes that would open a text region or an item if read as text,
  // and a header longer than its 4 bytes of link data.
  for (const Bytes& data : {Bytes{16, 0, 9, 5}, Bytes{0, 21, 10, 0}, Bytes{7, 7, 7, 7, 16, 0}}) {
    const Bytes text = Cat({S("tea "), Popup("pie", data), S(" pie and tea")});
    Recorder recorder;
    V3WorkRecord work(*context_.lang, context_.word_breaks, recorder, kBody);
    work.Begin();
    work.Feed(text.data(), text.size());
    work.Finish();
    EXPECT_EQ(recorder.log, "tea@1 pie@30 pie@1 and@1 tea@1 ") << int(data[0]);
    const Ranges hits = Find({Words(kBody, {"pie", "tea"})}, text);
    EXPECT_EQ(hits, (Ranges{0, 3, 6, 9, 14, 17})) << int(data[0]);
    text::text_test::CollectSink sink;
    text::TextEncoder encoder;
    encoder.Start(&sink.sink, nullptr, true);
    V3TextDecoder_Decode(decode, encoder, text, {}, hits, {});
    encoder.Destroy();
    const std::string got = text::text_test::ToString(text::text_test::Decode(sink.bytes));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", data[0], data[1], data[2], data[3]);
    EXPECT_NE(got.find(std::string("29(Popup|") + hex + "|"), std::string::npos) << got;
    EXPECT_NE(got.find("6( ) 4(1) 6(pie) 4(0) 6( and ) 4(1) 6(tea) 4(0) 1 "), std::string::npos) << got;
  }
}

// A record's text elements on a page: full text with its hits, the
// heading, one field, and excerpts (none for a record that is no hit).
TEST_F(HitsTest, ThePageTextElementsOfARecord) {
  class DecodeContext final : public V3TextContext {
   public:
    bool FieldType(uint32_t id, uint16_t& type) override {
      type = 2;
      return id == kTitle;
    }
    std::string FontName(uint32_t) override { return ""; }
    std::string InfobaseName(uint32_t) override { return ""; }
  } decode;
  const Bytes text = Cat({{0}, S("Pies"), {0}, S(" we bake "), Mark(true, kTitle), S("pie"), Mark(false, kTitle),
                          S(" and more words after it")});
  const std::vector<V3HitTerm> terms = {Words(kBody, {"pie"})};
  auto run = [&](const std::vector<V3HitTerm>* t, const std::function<void(V3PageText&, text::TextEncoder&)>& f) {
    V3PageText page(decode, context_, text, t);
    text::text_test::CollectSink sink;
    text::TextEncoder encoder;
    encoder.Start(&sink.sink, nullptr, true);
    f(page, encoder);
    encoder.Destroy();
    return text::text_test::ToString(text::text_test::Decode(sink.bytes));
  };
  EXPECT_EQ(run(&terms, [](V3PageText& p, text::TextEncoder& e) { p.FullText(e, true); }),
            "16(1) 6(Pies) 16(0) 6( we bake ) 18(on 21:0:0:0) 4(1) 6(pie) 4(0) 18(off 21:0:0:0) "
            "6( and more words after it) 1 ");
  EXPECT_EQ(run(&terms, [](V3PageText& p, text::TextEncoder& e) { p.Heading(e, false); }), "16(1) 6(Pies) 16(0) 1 ");
  EXPECT_EQ(run(&terms, [](V3PageText& p, text::TextEncoder& e) { p.Field(e, kTitle, true); }),
            "18(on 21:0:0:0) 4(1) 6(pie) 4(0) 18(off 21:0:0:0) 1 ");
  EXPECT_EQ(run(&terms, [](V3PageText& p, text::TextEncoder& e) { p.Excerpts(e, 1, true); }),
            "5(1) 6(bake ) 4(1) 6(pie) 4(0) 6( and ) 5(0) 1 ");
  EXPECT_EQ(run(nullptr, [](V3PageText& p, text::TextEncoder& e) { p.Excerpts(e, 1, true); }), "");
  const std::vector<V3HitTerm> none = {Words(kBody, {"cake"})};
  // A hit whose terms find nothing in its text: an empty excerpt.
  EXPECT_EQ(run(&none, [](V3PageText& p, text::TextEncoder& e) { p.Excerpts(e, 1, true); }), "5(1) 5(0) 1 ");
}

}  // namespace
}  // namespace kelto::legacy

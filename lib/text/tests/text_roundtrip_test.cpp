// Seeded random element streams written and read back, and random or damaged
// bytes fed to the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "testing/text_test_util.h"
#include "lib/text/text_decoder.h"
#include "lib/text/text_encoder.h"

namespace kelto::text {

namespace {

using text_test::Bytes;
using text_test::CollectSink;
using text_test::Elem;
using text_test::ElemText;

// One Put call: code, ptr and len are its arguments. The last two members serve Expected alone and
// are filled in only for links and popups with content.
struct Event {
  int32_t code;
  intptr_t ptr;
  intptr_t len;
  Bytes expect_nested;      // the nested content as it is stored
  bool nested_hits = false; // the stored content holds a hit toggle
};

// A generated element stream and the memory its events point to.
struct Script {
  bool page = false;
  std::vector<Event> events;
  std::deque<Bytes> blobs;  // stable addresses

  // Takes over the bytes and returns where they lie. Adding at the end of a deque moves none of
  // its elements, so the address holds as long as the Script does.
  const uint8_t* Keep(Bytes b) {
    // An empty vector may give a null data(), and the encoder can refuse a null pointer. The
    // reserve gives an address even for no bytes.
    if (b.empty()) b.reserve(1);
    return blobs.emplace_back(std::move(b)).data();
  }
  template <class T>
  const T* Keep(const T& v) {
    // Copies the record as raw bytes, which suits only trivially copyable types.
    Bytes b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    return reinterpret_cast<const T*>(Keep(std::move(b)));
  }
  void Add(int32_t code, intptr_t ptr = 0, intptr_t len = 0) { events.push_back({code, ptr, len, {}, false}); }
};

intptr_t P(const void* p) { return reinterpret_cast<intptr_t>(p); }

Bytes EncodeScript(const Script& s) {
  CollectSink out;
  TextEncoder enc;
  // No callbacks are given, so a record end among the events neither flushes nor resets, and the
  // whole script runs as one record.
  enc.Start(&out.sink, nullptr, s.page);
  for (const Event& e : s.events) enc.Put(e.code, e.ptr, e.len);
  enc.Destroy();
  return out.bytes;
}

// ---- Generation ----

class Generator {
 public:
  // `depth`: 0 writes a record, 1 the content of its links, 2 and 3 the
  // content of links inside that content.
  Generator(uint32_t seed, bool page, int depth = 0) : rng_(seed), page_(page), depth_(depth) {}

  // Each round adds at most one event. When the state forbids the kind that was drawn, nothing is
  // added, so a script can come out shorter than n, or empty.
  Script Make(int max_events, bool content = false) {
    Script s;
    s.page = page_;
    State st;
    const int n = 1 + int(Below(uint32_t(max_events)));
    for (int i = 0; i < n; ++i) {
      if (content)
        AddContentEvent(s, st);
      else
        AddEvent(s, st);
    }
    return s;
  }

 private:
  // Mirrors what the encoder remembers, so that scripts leave out events it would drop, such as a
  // cell end outside a table. Expected can then do without those rules.
  struct State {
    bool table = false, link = false, style = false, prox = false, hit = false, excerpt = false;
    int headings = 0;
    std::vector<tagNFOID> fields, highlighters;
  };

  // The standard fixes the engine's output but not that of its distributions, hence the plain
  // remainder. An n of 0 gives 0 instead of a division by zero.
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : uint32_t(rng_() % n); }
  bool Chance(int percent) { return Below(100) < uint32_t(percent); }
  // The largest payloads are rare: they cost much and cover little more.
  bool Rare() { return Below(1000) < 3; }
  int32_t S16() { return int16_t(rng_()); }
  uint32_t U16() { return uint16_t(rng_()); }

  tagNFOID Id() {
    static const uint32_t kEdges[] = {0, 1, 127, 128, 16511, 16512, 2113663, 2113664, 0xFFFFFFFF};
    tagNFOID id;
    // Half the words come from the table, which has close neighbours such as 127 and 128. The rest
    // are shifted right by 0 to 31 bits, so short words are as common as long ones; a plain draw
    // would be below 65536 only once in 65536 times.
    for (uint32_t& w : id.w) w = Chance(50) ? kEdges[Below(9)] : uint32_t(rng_()) >> Below(32);
    return id;
  }
  tagNFOID NonZeroId() {
    tagNFOID id = Id();
    // Turning on a field with an all-zero id writes nothing, so such an id gets one word from 1 to
    // 1000.
    if (id.IsZero()) id.w[Below(4)] = 1 + Below(1000);
    return id;
  }

  Bytes Text(size_t n) {
    Bytes b(n);
    for (uint8_t& c : b) {  // one draw a byte: 2% control bytes, the rest text
      const uint32_t r = uint32_t(rng_());
      // Gives 0 to 31, or 32 to 255. The low values become spaces when sent as text, a change that
      // Expected repeats.
      c = r % 100 < 2 ? uint8_t((r >> 8) % 32) : uint8_t(32 + (r >> 8) % 224);
    }
    return b;
  }
  size_t TextLength() {
    if (Rare()) return 512 + Below(20000);
    if (Chance(10)) return 1 + Below(1500);
    return 1 + Below(40);
  }

  TextBorder Border() {
    if (Chance(40)) return {};
    return {S16(), S16(), uint32_t(rng_()), U16()};
  }
  TextShading Shading() {
    if (Chance(40)) return {};
    return {U16(), uint32_t(rng_()), uint32_t(rng_())};
  }

  CharStyleRecord Char() {
    static const char* kFonts[] = {"Arial", "Times New Roman", "Courier New", "Symbol",
                                   "A font name of thirty-one chars"};
    CharStyleRecord r;
    memset(&r, 0xA5, sizeof r);  // fields outside the mask hold rubbish
    r.size = sizeof r;
    r.mask = uint32_t(rng_()) & kCharAllFields;
    // 0 is off and 1 to 3 are on; the 2 has a meaning of its own only in attr[2], as StoredChar
    // shows.
    for (uint8_t& a : r.attr) a = uint8_t(Below(4));
    memset(r.font_name, 0, sizeof r.font_name);
    strcpy(r.font_name, kFonts[Below(5)]);
    r.font_family = uint8_t(rng_());
    r.font_charset = uint8_t(rng_());
    r.point_size = S16();
    r.colour = uint32_t(rng_());
    r.background = uint32_t(rng_());
    r.vertical_offset = S16();
    return r;
  }

  ParaFormatRecord Para() {
    ParaFormatRecord r;
    memset(&r, 0x5A, sizeof r);
    r.size = sizeof r;
    r.mask = uint32_t(rng_()) & kParaAllFields;
    r.alignment = int8_t(rng_());
    r.line_spacing = S16();
    r.line_multiple = int32_t(U16());
    r.fourth = S16();
    r.space_before = S16();
    r.space_after = S16();
    r.left_indent = S16();
    r.right_indent = S16();
    r.first_indent = S16();
    r.tab_count = int32_t(Below(41));
    for (TextTabStop& t : r.tabs) t = {S16(), uint8_t(rng_()), {0, 0, 0}};
    for (TextBorder& b : r.borders) b = Border();
    r.shading = Shading();
    r.keep_together = uint8_t(Below(2));
    r.keep_with_next = uint8_t(Below(2));
    return r;
  }

  TableFormatRecord Table() {
    TableFormatRecord r;
    memset(&r, 0x3C, sizeof r);
    r.size = sizeof r;
    r.mask = uint32_t(rng_()) & 0x1FFFF;
    if (Chance(10)) r.mask |= uint32_t(rng_()) & 0xFFFE0000;  // bits without data are carried
    r.column_count = int32_t(Below(33));
    for (int32_t& w : r.column_widths) w = S16();
    r.alignment = int32_t(Below(3));
    for (int32_t& v : r.values) v = S16();
    for (TextBorder& b : r.borders) b = Border();
    r.shading = Shading();
    return r;
  }

  CellFormatRecord Cell() {
    CellFormatRecord r;
    memset(&r, 0xC3, sizeof r);
    r.size = sizeof r;
    r.mask = uint32_t(rng_());
    r.height = S16();
    r.value3 = int8_t(rng_());
    for (TextBorder& b : r.borders) b = Border();
    r.shading = Shading();
    r.flag17 = uint8_t(Below(2));
    r.flag18 = uint8_t(Below(2));
    return r;
  }

  ObjectPlacementRecord Placement() {
    // There is no mask here: a zero value or an empty border marks a part as absent. The record
    // therefore starts as zero, and the parts are often left that way.
    ObjectPlacementRecord p{};
    p.size = sizeof p;
    p.first = Chance(30) ? 0 : U16();
    p.second = Chance(30) ? 0 : U16();
    for (TextBorder& b : p.borders) b = Border();
    p.shading = Shading();
    return p;
  }

  // A name in the link-type table in any case, or one that is not.
  std::string Name(bool popup) {
    if (Chance(50)) {
      // The case of single letters is then changed at random, which the lookup in the table must
      // ignore.
      std::string n(popup ? std::string(kPopupName) : std::string(kLinkTypeNames[Below(kLinkTypeCount)]));
      for (char& c : n)
        if (Chance(30)) c = char(Chance(50) ? toupper(c) : tolower(c));
      return n;
    }
    std::string n = popup ? "n-" : "x-";
    const size_t len = Chance(10) ? 125 : Below(30);
    // The bytes run from 1 to 255, since a 0 would end the name early. With the prefix the longest
    // name is 2 + 125 = 127 bytes.
    for (size_t i = 0; i < len; ++i) n += char(1 + Below(255));
    return n;
  }

  void AddLink(Script& s, bool popup) {
    LinkRecord r{};
    r.size = sizeof r;
    const std::string name = Name(popup);
    // No terminator is copied; the zeros from r{} supply it.
    memcpy(r.name, name.data(), name.size());
    // The largest draw is 31999 bytes, under the 32767 that the encoder accepts as link data.
    const size_t data_len = Rare() ? 20000 + Below(12000) : Below(200);
    r.data = s.Keep(Text(data_len));
    r.data_length = uint32_t(data_len);
    Event e{popup ? kFifPopup : kFifLink, 0, 0, {}, false};
    if (Chance(50)) {
      // Content written once in page mode and once outside it: stripping the
      // transient items of the first must give the second.
      Generator sub(uint32_t(rng_()), true, depth_ + 1);
      Script content = sub.Make(12, true);
      content_hits_ |= sub.content_hits_;  // kept whole inside this content in page mode
      const Bytes paged = EncodeScript(content);
      content.page = false;
      // The same events and memory are encoded again and only the mode differs, so content nested
      // further down is stripped as well.
      const Bytes plain = EncodeScript(content);
      r.nested = s.Keep(paged);
      r.nested_length = uint32_t(paged.size());
      // In page mode the content is stored as given. Only the outermost script has this value
      // checked, since Expected is not run on content.
      e.expect_nested = page_ ? paged : plain;
      e.nested_hits = page_ && sub.content_hits_;
    }
    // Keep copies the record, so this must come after its last field is set.
    e.ptr = P(s.Keep(r));
    if (!popup) {
      // No target, an all-zero one or a random one. The first two must read back alike, as no
      // target.
      const int target = int(Below(3));
      e.len = target == 0 ? 0 : P(s.Keep(target == 1 ? tagNFOID{} : Id()));
    }
    s.events.push_back(std::move(e));
  }

  // Events of nested content: text, formats, page-only codes, and links and
  // popups whose content holds the same (down to depth 3).
  void AddContentEvent(Script& s, State& st) {
    // At depth 3 the draw ends at 7, so the branch that adds a link is out of reach and the
    // recursion stops.
    switch (Below(depth_ < 3 ? 9 : 8)) {
      case 0: {
        Bytes t = Text(1 + Below(30));
        const intptr_t n = intptr_t(t.size());
        s.Add(kFifText, P(s.Keep(std::move(t))), n);
        break;
      }
      case 1: s.Add(kFifTab, 1 + Below(2)); break;
      case 2: s.Add(kFifParaEnd); break;
      case 3: s.Add(kFifCharFormat, P(s.Keep(Char()))); break;
      case 4:
        st.hit = !st.hit;
        // Kept in the generator and not in State, because AddLink one level up reads it after the
        // script is made.
        content_hits_ = true;
        s.Add(kFifHit, st.hit);
        break;
      case 5: st.excerpt = !st.excerpt; s.Add(kFifExcerpt, st.excerpt); break;
      case 6: s.Add(kFifPageMark); break;
      case 7: s.Add(kFifRecordValue, intptr_t(uint32_t(rng_()))); break;
      default: AddLink(s, Chance(50)); break;
    }
  }

  void AddEvent(Script& s, State& st) {
    const auto text = [&](int32_t code, size_t n) {
      const uint8_t* p = s.Keep(Text(n));
      s.Add(code, P(p), intptr_t(n));
    };
    switch (Below(48)) {
      // None of these leaves a byte: a record end without callbacks, code 44, and the codes from
      // 47 to 146.
      case 0: if (Chance(20)) s.Add(Chance(50) ? kFifRecordEnd : (Chance(50) ? 44 : 47 + int32_t(Below(100)))); break;
      case 1: s.Add(kFifPageMark); break;
      case 2: s.Add(kFifRecordId, P(s.Keep(Id()))); break;
      case 3: s.Add(kFifRecordValue, intptr_t(uint32_t(rng_()))); break;
      case 4: st.hit = !st.hit; s.Add(kFifHit, st.hit); break;
      case 5: st.excerpt = !st.excerpt; s.Add(kFifExcerpt, st.excerpt); break;
      case 6:
      case 7:
      case 8: text(kFifText, TextLength()); st.prox = true; break;
      case 9: s.Add(kFifTab, Below(4)); break;
      case 10: s.Add(kFifLineBreak); break;
      case 11: s.Add(kFifParaEnd); break;
      case 12:
        if (st.table) s.Add(Chance(70) ? kFifCellEnd : kFifRowEnd);
        break;
      case 13:
        if (st.table) s.Add(kFifTableEnd);
        st.table = false;
        break;
      case 14: s.Add(kFifPageBreak); break;
      // 32767 is the longest comment that is stored; one byte more and it is dropped.
      case 15: text(kFifComment, Rare() ? 32767 : Below(100)); break;
      case 16: s.Add(kFifLevelId, Chance(20) ? 0 : P(s.Keep(Id()))); break;
      case 17:
        // The first heading event passes 1 and the second 0. No more are made, because the encoder
        // ignores a third toggle.
        if (st.headings < 2) s.Add(kFifHeading, st.headings++ == 0);
        break;
      case 18: {
        // At up to 17 bytes an identifier, 25 of them can need several items. The reader then gets
        // the list in parts, which Joined puts together.
        std::vector<tagNFOID> ids(1 + Below(25));
        for (tagNFOID& id : ids) id = Id();
        Bytes b(ids.size() * sizeof(tagNFOID));
        memcpy(b.data(), ids.data(), b.size());
        s.Add(kFifGroups, P(s.Keep(std::move(b))), intptr_t(ids.size()));
        break;
      }
      case 19:
      case 20: {
        const bool hl = Below(2);
        std::vector<tagNFOID>& active = hl ? st.highlighters : st.fields;
        if (!active.empty() && Chance(50)) {
          const size_t k = Below(uint32_t(active.size()));
          s.Add(hl ? kFifHighlighter : kFifField, 0, P(s.Keep(active[k])));
          active.erase(active.begin() + long(k));
        } else {
          tagNFOID id = NonZeroId();
          // A second on for an active id writes nothing, so no event is added.
          if (std::find(active.begin(), active.end(), id) != active.end()) break;
          active.push_back(id);
          s.Add(hl ? kFifHighlighter : kFifField, 1, P(s.Keep(id)));
        }
        break;
      }
      case 21:
        if (st.style && Chance(50)) {
          s.Add(kFifCharStyle, 0);
          st.style = false;
        } else {
          s.Add(kFifCharStyle, P(s.Keep(Id())));
          st.style = true;
        }
        break;
      case 22:
      case 23: s.Add(kFifCharFormat, P(s.Keep(Char()))); break;
      case 24: s.Add(kFifParaStyle, P(s.Keep(Id()))); break;
      case 25:
      case 26: s.Add(kFifParaFormat, P(s.Keep(Para()))); break;
      case 27:
        if (!st.table) s.Add(kFifTableBegin);
        st.table = true;
        break;
      case 28:
        if (st.table) s.Add(kFifTableFormat, P(s.Keep(Table())));
        break;
      case 29:
        if (st.table) s.Add(kFifRowFormat, intptr_t((uint32_t(rng_()) & 0xFFFF0000) | Below(4)));
        break;
      case 30:
        if (st.table) s.Add(kFifCellFormat, P(s.Keep(Cell())));
        break;
      case 31:
        // A new link may start while another is open. Only an end with no link open is ignored by
        // the encoder, and st.link keeps those out.
        if (st.link && Chance(40)) {
          s.Add(kFifLink, 0);
          st.link = false;
        } else {
          AddLink(s, false);
          st.link = true;
        }
        break;
      case 32: AddLink(s, true); break;
      case 33: s.Add(kFifDestination, P(s.Keep(Id())), 0); break;
      case 34: s.Add(kFifBookmark, P(s.Keep(Id())), 0); break;
      case 35: s.Add(kFifObject, P(s.Keep(Id())), Chance(20) ? 0 : P(s.Keep(Placement()))); break;
      case 36: s.Add(kFifGenerated, Below(256)); break;
      case 37: s.Add(kFifBranchInfo, U16()); break;
      case 38: s.Add(kFifHitCount, intptr_t(uint32_t(rng_()))); break;
      case 39:
        if (st.prox) s.Add(kFifProximity);
        st.prox = false;
        break;
      case 40: s.Add(kFifHardSpace); break;
      case 41: s.Add(Chance(33) ? kFifTagged : Chance(50) ? kFifReconciled : kFifReconcileNeeded); break;
      case 42: text(kFifObjectData, Rare() ? 32767 : Below(300)); break;
      case 43: {
        InlineObjectRecord in{};
        in.value = uint32_t(rng_());
        // At most 59 bytes, which with the 19 of the record stays under the limit of 127.
        const size_t n = Below(60);
        in.data = s.Keep(Text(n));
        in.data_length = uint16_t(n);
        s.Add(kFifInlineObject, P(s.Keep(in)));
        break;
      }
      case 44: s.Add(kFifRelevance, intptr_t(uint32_t(rng_()))); break;
      case 45: text(kFifFullHeading, Chance(3) ? 5000 : 1 + Below(80)); break;
      case 46: s.Add(kFifTocTag, Below(2)); break;
      default: s.Add(kFifHardSpace); break;
    }
  }

  std::mt19937 rng_;
  bool page_;
  int depth_;                  // see the constructor
  bool content_hits_ = false;  // a content script holds a hit toggle
};

// ---- What the decoder must give back ----

bool PageOnly(int32_t code) {
  // These must be the codes that the encoder drops outside page mode. One missing here would make
  // Expected ask for an element that was not written.
  switch (code) {
    case kFifPageMark: case kFifRecordId: case kFifRecordValue: case kFifHit: case kFifExcerpt:
    case kFifLevelId: case kFifBranchInfo: case kFifHitCount: case kFifTagged: case kFifRelevance:
    case kFifReconcileNeeded: case kFifFullHeading: case kFifReconciled: case kFifTocTag:
      return true;
    default:
      return false;
  }
}

// The character format a reader holds after the encoder wrote `r`.
CharStyleRecord StoredChar(const CharStyleRecord& r) {
  CharStyleRecord c = r;
  c.mask &= kCharAllFields;
  // A non-zero attribute reads back as 1, except for a 2 in attr[2]: a 3 there becomes 1, and a 2
  // in another place becomes 1 too.
  for (int k = 0; k < 8; ++k) c.attr[k] = c.attr[k] == 0 ? 0 : (k == 2 && c.attr[k] == 2) ? 2 : 1;
  return c;
}

// Lays r over what is already held: fields in r's mask replace the earlier ones and the others
// stay. If one format sets the left indent and the next only the alignment, the reader gets a
// single format with both.
void MergePara(ParaFormatRecord& into, const ParaFormatRecord& r) {
  for (int b = 0; b < 9; ++b)
    if (r.mask & (1u << b)) ParaFormat_Value(into, b) = ParaFormat_Value(r, b);
  if (r.mask & kParaTabs) {
    into.tab_count = r.tab_count;
    memcpy(into.tabs, r.tabs, sizeof r.tabs);
  }
  for (int i = 0; i < 4; ++i)
    if (r.mask & (kParaLeftBorder << i)) into.borders[i] = r.borders[i];
  if (r.mask & kParaShading) into.shading = r.shading;
  if (r.mask & kParaKeepTogether) into.keep_together = r.keep_together;
  if (r.mask & kParaKeepWithNext) into.keep_with_next = r.keep_with_next;
  into.mask |= r.mask;
}

// Applies the documented differences to the events of a script.
std::vector<Elem> Expected(const Script& s) {
  std::vector<Elem> out;
  CharStyleRecord cur{};
  std::string cur_text = text_test::CharText(cur);
  // Paragraph formats do not come back where they were written. They gather here until a
  // paragraph, cell, row or table ends, or the script does.
  ParaFormatRecord pending{};
  bool hit = false;
  const auto flush_para = [&] {
    if (pending.mask != 0) out.push_back({kFifParaFormat, text_test::ParaText(pending)});
    pending = ParaFormatRecord{};
  };
  for (const Event& e : s.events) {
    // Nothing to read back: these codes write no bytes, apart from the inline object, which is
    // stored but gives the reader no element.
    if (e.code == kFifRecordEnd || e.code == 44 || e.code > kFifTocTag || e.code == kFifInlineObject)
      continue;
    if (PageOnly(e.code) && !s.page) continue;
    switch (e.code) {
      case kFifText: {
        std::string t(reinterpret_cast<const char*>(e.ptr), size_t(e.len));
        for (char& c : t)
          if (uint8_t(c) < 32) c = ' ';
        out.push_back({kFifText, t});
        break;
      }
      case kFifTab:
        // A tab event with a count of 3 returns as three elements, and one with 0 as none.
        for (intptr_t i = 0; i < e.ptr; ++i) out.push_back({kFifTab, "1"});
        break;
      case kFifHit:
        hit = e.ptr != 0;
        out.push_back({e.code, ElemText(e.code, e.ptr, e.len)});
        break;
      case kFifParaEnd:
      case kFifCellEnd:
      case kFifRowEnd:
      case kFifTableEnd:
        flush_para();
        out.push_back({e.code, ""});
        break;
      case kFifCharFormat: {
        const CharStyleRecord c = StoredChar(*reinterpret_cast<const CharStyleRecord*>(e.ptr));
        const std::string t = text_test::CharText(c);
        // Only differences are written, so a format whose text equals the last one gives no
        // element. The first comparison is with an empty format.
        if (t != cur_text) out.push_back({kFifCharFormat, t});
        cur_text = t;
        break;
      }
      case kFifParaFormat:
        MergePara(pending, *reinterpret_cast<const ParaFormatRecord*>(e.ptr));
        break;
      case kFifLevelId:
      case kFifObject: {
        static const tagNFOID kZero{};
        static const ObjectPlacementRecord kNoPlacement{};
        // A null level id reads back as an all-zero one, and a missing placement as an empty one.
        const intptr_t ptr = e.ptr ? e.ptr : P(&kZero);
        const intptr_t len = e.code == kFifObject && !e.len ? P(&kNoPlacement) : e.len;
        out.push_back({e.code, ElemText(e.code, ptr, len)});
        break;
      }
      case kFifLink:
      case kFifPopup: {
        if (e.ptr == 0) {
          out.push_back({kFifLink, "end"});
          break;
        }
        LinkRecord r = *reinterpret_cast<const LinkRecord*>(e.ptr);
        const int index = LinkType_Find(r.name);
        // A name found in the table comes back in the table's spelling: POPUP is stored as a short
        // code and read as Popup. A popup has this form only for index 6, a link for every index
        // found.
        if (e.code == kFifPopup ? index == 6 : index >= 0) {
          memset(r.name, 0, sizeof r.name);
          memcpy(r.name, kLinkTypeNames[index].data(), kLinkTypeNames[index].size());
        }
        std::string t = text_test::LinkText(r, &e.expect_nested);
        if (e.code == kFifLink) {
          const auto* target = reinterpret_cast<const tagNFOID*>(e.len);
          t += "|" + text_test::IdText(target && !target->IsZero() ? target : nullptr);
        }
        // Content with hit toggles is enclosed in toggles of its own. With hits off the reader
        // gets 1, the link, 0. With hits on it gets the link, 0, 1, which restores the state.
        if (e.nested_hits && !hit) out.push_back({kFifHit, "1"});
        out.push_back({e.code, t});
        if (e.nested_hits) {
          out.push_back({kFifHit, "0"});
          if (hit) out.push_back({kFifHit, "1"});
        }
        break;
      }
      default:
        out.push_back({e.code, ElemText(e.code, e.ptr, e.len)});
        break;
    }
  }
  flush_para();
  return out;
}

// Joins what a reader may receive in several pieces: text runs, group lists
// and the character formats of one change.
std::vector<Elem> Joined(const std::vector<Elem>& in) {
  std::vector<Elem> out;
  for (const Elem& e : in) {
    // Both sides of the comparison are joined, so it does not matter where a run was cut. Text and
    // groups are appended; of several character formats the last one counts, as each holds the
    // whole format.
    if (!out.empty() && out.back().code == e.code &&
        (e.code == kFifText || e.code == kFifGroups || e.code == kFifCharFormat)) {
      if (e.code == kFifCharFormat)
        out.back().data = e.data;
      else
        out.back().data += e.data;
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<std::span<const uint8_t>> Split(const Bytes& bytes, std::mt19937& rng) {
  static const size_t kPieces[] = {1, 2, 3, 7, 64, 1024, 0};
  const size_t piece = kPieces[rng() % 7];
  // Piece 0 stands for the whole input at once. An empty input still gets a step of 1, or the
  // division in the reserve below would be by zero.
  const size_t step = piece == 0 ? std::max<size_t>(bytes.size(), 1) : piece;
  // The spans point into bytes, which must outlive them. Cuts can fall inside an item, so the
  // decoder has to carry on across pieces.
  std::vector<std::span<const uint8_t>> chain;
  chain.reserve(bytes.size() / step + 1);
  for (size_t at = 0; at < bytes.size(); at += step)
    chain.emplace_back(bytes.data() + at, std::min(step, bytes.size() - at));
  return chain;
}

TEST(TextRoundTrip, RandomElementStreams) {
  std::mt19937 split_rng(99);
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    const bool page = seed % 3 == 0;
    Generator gen(seed, page);
    const Script script = gen.Make(120);
    const Bytes bytes = EncodeScript(script);
    const auto chain = Split(bytes, split_rng);
    text_test::ElemCollector got;
    // Decoding runs in the constructor, so got is complete on the next line.
    TextDecoder decoder(&text_test::ElemCollector::Proc, &got, chain);
    const std::vector<Elem> want = Joined(Expected(script));
    const std::vector<Elem> have = Joined(got.elems);
    // Stops at the first difference, so that a failure shows one pair of elements and not two
    // whole streams.
    size_t i = 0;
    while (i < want.size() && i < have.size() && want[i] == have[i]) ++i;
    ASSERT_TRUE(i == want.size() && i == have.size())
        << "seed " << seed << " page " << page << ", element " << i << " of " << want.size() << "/"
        << have.size() << "\nwant " << (i < want.size() ? text_test::ToString({want[i]}) : "end")
        << "\nhave " << (i < have.size() ? text_test::ToString({have[i]}) : "end");
  }
}

// Reads every byte that an element points to, so that the sanitizer sees a
// pointer that is not valid; stops after `stop_after` elements.
struct Toucher {
  uint32_t sum = 0;
  int count = 0;
  int stop_after = -1;

  void Touch(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) sum += b[i];
  }
  static int Proc(void* client, int32_t code, intptr_t ptr, intptr_t len) {
    auto* t = static_cast<Toucher*>(client);
    const auto* p = reinterpret_cast<const void*>(ptr);
    switch (code) {
      case kFifText: case kFifComment: case kFifObjectData: case kFifFullHeading:
        EXPECT_TRUE(code != kFifText || (len >= 1 && len <= 512));
        t->Touch(p, size_t(len));
        break;
      case kFifRecordId: case kFifLevelId: case kFifCharStyle: case kFifParaStyle:
        if (p) t->Touch(p, sizeof(tagNFOID));
        break;
      case kFifDestination: case kFifBookmark: t->Touch(p, sizeof(tagNFOID)); break;
      case kFifGroups: t->Touch(p, size_t(len) * sizeof(tagNFOID)); break;
      case kFifField: case kFifHighlighter:
        // For these two, ptr is the on or off flag and len holds the identifier's address.
        t->Touch(reinterpret_cast<const void*>(len), sizeof(tagNFOID));
        break;
      case kFifCharFormat: t->Touch(p, sizeof(CharStyleRecord)); break;
      case kFifParaFormat: t->Touch(p, sizeof(ParaFormatRecord)); break;
      case kFifTableFormat: t->Touch(p, sizeof(TableFormatRecord)); break;
      case kFifCellFormat: t->Touch(p, sizeof(CellFormatRecord)); break;
      case kFifObject:
        t->Touch(p, sizeof(tagNFOID));
        t->Touch(reinterpret_cast<const void*>(len), sizeof(ObjectPlacementRecord));
        break;
      case kFifLink:
      case kFifPopup:
        if (p) {
          const auto* r = static_cast<const LinkRecord*>(p);
          t->Touch(r, sizeof *r);
          t->Touch(r->data, r->data_length);
          t->Touch(r->nested, r->nested_length);
          // strnlen returns the array size when it meets no zero, so this checks that the name
          // ends inside the record.
          EXPECT_LT(strnlen(r->name, sizeof r->name), sizeof r->name);
        }
        if (len) t->Touch(reinterpret_cast<const void*>(len), sizeof(tagNFOID));
        break;
      default:
        break;
    }
    // Returning 0 stops the decoder. With a limit of 3 the third element is the last; 0 and 1 both
    // stop after the first.
    return t->stop_after < 0 || ++t->count < t->stop_after;
  }
};

// Random, cut and damaged record text gives elements or message 1026, and
// every pointer handed out can be read.
TEST(TextRoundTrip, DamagedInputsGiveElementsOr1026) {
  std::vector<Bytes> pool;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    // The factor puts these seeds above the 3000 of the test before, so the scripts are different
    // ones.
    Generator gen(seed * 7919, seed % 2 == 0);
    pool.push_back(EncodeScript(gen.Make(10)));
  }
  std::mt19937 rng(2024);
  int completed = 0, damaged = 0;
  for (int round = 0; round < 300000; ++round) {
    Bytes b = pool[rng() % pool.size()];
    switch (rng() % 5) {
      case 0:  // cut off
        // The remainder is below the size, so at least one byte is lost.
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      case 1:  // a few bytes changed
        for (int k = int(1 + rng() % 4); k > 0 && !b.empty(); --k) b[rng() % b.size()] = uint8_t(rng());
        break;
      case 2: {  // a piece of another record spliced in
        const Bytes& other = pool[rng() % pool.size()];
        if (!other.empty()) {
          const size_t from = rng() % other.size();
          const size_t n = std::min<size_t>(1 + rng() % 40, other.size() - from);
          b.insert(b.begin() + long(b.empty() ? 0 : rng() % b.size()), other.begin() + long(from),
                   other.begin() + long(from + n));
        }
        break;
      }
      case 3: {  // random bytes, mostly codes
        b.resize(rng() % 64);
        // About two thirds of the bytes are drawn below 32, where the codes lie, and the rest can
        // have any value.
        for (uint8_t& c : b) c = uint8_t(rng() % 3 == 0 ? rng() : rng() % 32);
        break;
      }
      default:  // as written
        break;
    }
    // Mostly short inputs; a few keep up to 4 KB, over several buffers.
    const size_t keep = rng() % 50 == 0 ? 4096 : 256;
    // This can cut even input that was left as written, so a damaged record may come out of every
    // branch above.
    if (b.size() > keep) b.resize(keep);
    const auto chain = Split(b, rng);
    Toucher got;
    // One round in eight has a limit, of at most nine elements, which covers a reader that gives
    // up midway.
    got.stop_after = rng() % 8 == 0 ? int(rng() % 10) : -1;
    try {
      TextDecoder decoder(&Toucher::Proc, &got, chain);
      ++completed;
    } catch (const TextError& e) {
      // Another message number fails the test, and so does an exception of another type, which is
      // not caught here.
      ASSERT_EQ(e.message_id(), 1026u) << "round " << round;
      ASSERT_EQ(e.error_class(), 1);
      ++damaged;
    }
  }
  // If either count stayed at 0, the rounds would have covered only one of the two outcomes.
  EXPECT_GT(completed, 0);
  EXPECT_GT(damaged, 0);
}

}  // namespace

}  // namespace kelto::text

// Hit ranges and excerpts in 3.x record text.
// Locations 5710-5719.
#include "server/legacy/v3_hits.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_scratch.h"

namespace kelto::legacy {

namespace {

// Location 5710 covers every malformed-text case here. It never returns, so callers need no path
// after it.
[[noreturn]] void BadText() { srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5710, kMsgBadText); }

// One unit of the text as the decoder counts them.
struct Unit {
  // Bytes from 32 up are kChar and those below 16 are kCode. From 16 to 31 an item follows: 16 is
  // a field mark, 23 an object, and the rest count as one kSkip unit.
  enum Kind : uint8_t { kChar, kCode, kBegin, kEnd, kObject, kSkip } kind = kChar;
  uint8_t byte = 0;
  uint32_t id = 0;  // field marks
};

// Reads the raw bytes front to back. `at` may be moved past the end by a stated length, so each
// such move is followed by a size check or by Byte(), which throws there.
struct Cursor {
  std::span<const uint8_t> text;
  const uint32_t* note_ids = nullptr;  // the two note classes, or null
  size_t at = 0;
  uint8_t Byte() {
    if (at >= text.size()) BadText();
    return text[at++];
  }
  // An item's sub-code and data after its code byte.
  std::span<const uint8_t> Item(uint8_t& sub) {
    // The length is one byte below 128. Otherwise it is two bytes, high byte first, with the top
    // bit dropped: 0x81 0x05 gives 0x0105, or 261 bytes of data.
    sub = Byte();
    size_t length = Byte();
    if (length >= 128) length = ((length << 8) | Byte()) & 0x7FFF;
    if (at + length > text.size()) BadText();
    const auto d = text.subspan(at, length);
    at += length;
    return d;
  }
  // Low byte first, at most four bytes: 0x34 0x12 gives 0x1234. Empty data gives 0, which IsNote
  // and IsPopupField treat as no field.
  uint32_t Id(std::span<const uint8_t> d) {
    uint32_t v = 0;
    for (size_t i = 0; i < d.size() && i < 4; ++i) v |= static_cast<uint32_t>(d[i]) << (8 * i);
    return v;
  }
  // Passes a popup whose item code was read: its header, its own marks at
  // the outer depth and its text up to its byte 11, nested popups whole.
  void SkipPopup(int depth) {
    // Nested popups recurse, so the depth limit keeps bad text from exhausting the stack.
    if (depth >= 32) BadText();
    uint8_t sub;
    Item(sub);  // the header's data, passed by its length as the decoder does
    size_t id_bytes = 0;
    // The outermost popup alone carries two more bytes, a count and that many bytes after its
    // header. The count is kept because the closing side repeats the bytes.
    if (depth == 0) {
      Byte();
      Byte();
      id_bytes = Byte();
      at += id_bytes;
    }
    for (;;) {
      const uint8_t b = Byte();
      if (b == 11) break;
      if (b == 15) BadText();
      // Single bytes are passed one at a time. The item codes 16 to 31 must be read with their
      // data, or a data byte of 11 would be taken for the popup's end.
      if (b < 16 || b >= 32) continue;
      if (IsPopup(b)) {
        SkipPopup(depth + 1);
        continue;
      }
      uint8_t sub;
      const auto d = Item(sub);
      // A note's number runs to its closing mark whatever its bytes, as the
      // decoder reads it: a byte 11 in it does not end the popup.
      if (b == 16 && IsNote(Id(d))) SkipNoteNumber();
    }
    // After the closing byte 11 the outermost popup has the same bytes again plus three. With a
    // count of 4 that is 7 bytes, and ending exactly at the end of the text is allowed.
    if (depth == 0) at += id_bytes + 3;
    if (at > text.size()) BadText();
  }
  // A class id of 0 matches nothing, so an unset class does not turn marks without an id into
  // notes.
  bool IsNote(uint32_t id) const {
    return note_ids != nullptr && id != 0 && (id == note_ids[0] || id == note_ids[1]);
  }
  // Passes a note's number and its closing mark.
  void SkipNoteNumber() {
    // An unclosed number ends in BadText, since Byte() throws at the end of the text.
    while (Byte() != 16) {
    }
    uint8_t sub;
    Item(sub);
  }
  // A popup item stands at the read position's code byte b.
  bool IsPopup(uint8_t b) const {
    // Looks at the sub-code without consuming it, so SkipPopup or Item can still read it.
    return at < text.size() && ((b == 21 && text[at] == 10) || (b == 22 && text[at] == 4));
  }
};

// Hit and excerpt positions are indexes into this vector, not byte offsets. V3RecordText_FindHits
// and V3RecordText_Excerpts both build it from the text, so a change in what counts as a unit
// moves the positions of both together. A whole popup is one unit, however many bytes it has.
std::vector<Unit> Units(V3HitContext& context, std::span<const uint8_t> text) {
  std::vector<Unit> units;
  Cursor c{text, context.note_ids};
  while (c.at < text.size()) {
    const uint8_t b = c.Byte();
    // The end byte makes no unit, and whatever follows it is ignored.
    if (b == 15) break;  // the end of the text
    Unit u;
    u.byte = b;
    if (b >= 32) {
      u.kind = Unit::kChar;
    } else if (b < 16) {
      u.kind = Unit::kCode;
    } else if (c.IsPopup(b)) {
      c.SkipPopup(0);
      u.kind = Unit::kSkip;
    } else {
      uint8_t sub;
      const auto d = c.Item(sub);
      if (b == 23) {
        u.kind = Unit::kObject;
      } else if (b == 16) {
        u.id = c.Id(d);
        u.kind = sub == 0 ? Unit::kBegin : Unit::kEnd;
        if (c.IsNote(u.id)) {
          // The number as text to the closing mark, read with it: units
          // with no words.
          u.kind = Unit::kSkip;
          // A note gives one unit for its opening mark, one for each byte of its number and one
          // for the closing 16. The number "12" therefore takes four units, and the closing mark's
          // own data adds none.
          units.push_back(u);
          for (;;) {
            const uint8_t t = c.Byte();
            units.push_back(Unit{Unit::kSkip, t, 0});
            if (t == 16) break;
          }
          uint8_t close_sub;
          c.Item(close_sub);
          continue;
        }
      } else {
        u.kind = Unit::kSkip;
      }
    }
    units.push_back(u);
  }
  return units;
}

// Range lists kept sorted and free of overlaps: a new range joins every
// range it touches.
void AddRange(std::vector<uint32_t>& list, uint32_t start, uint32_t end) {
  // Empty and reversed ranges are dropped, so the list holds only pairs with start below end.
  if (end <= start) return;
  // Pairs (list[2k], list[2k + 1]).
  size_t i = 0;
  while (i < list.size() && list[i + 1] < start) i += 2;
  // Pairs i to j overlap or touch the new range and are replaced by one. Adding 5-8 to {2,5, 8,10}
  // takes in both pairs and leaves {2,10}.
  size_t j = i;
  while (j < list.size() && list[j] <= end) {
    start = std::min(start, list[j]);
    end = std::max(end, list[j + 1]);
    j += 2;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i), list.begin() + static_cast<std::ptrdiff_t>(j));
  const uint32_t pair[2] = {start, end};
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), pair, pair + 2);
}

// Decides where words begin and end from a table of six bytes per character: byte 0 is the
// character's class bits, bytes 1 to 4 are masks tested against its neighbours' classes. It holds
// references, so the context and the units must outlive it.
class Words {
 public:
  Words(V3HitContext& context, const std::vector<Unit>& units) : c_(context), units_(units) {}
  // Marks, codes and positions past the end have class 0, which matches no mask, so a word cannot
  // lean on a neighbour across them.
  uint8_t Class(size_t i) const {
    return i < units_.size() && units_[i].kind == Unit::kChar ? c_.word_breaks[6 * units_[i].byte] : 0;
  }
  // Whether the character at i continues (or begins) a word whose length
  // so far is `length`.
  bool Continues(size_t i, size_t length) const {
    // The unit at i must be a character; this is not checked. With no word open the previous class
    // counts as 1, whatever stands there. The character belongs to the word if the previous class
    // meets mask 1, the next meets mask 4, or the two meet masks 2 and 3 together.
    const uint8_t* e = c_.word_breaks + 6 * units_[i].byte;
    const uint8_t p = length > 0 ? Class(i - 1) : 1;
    const uint8_t next = Class(i + 1);
    return (p & e[1]) != 0 || (next & e[4]) != 0 || ((p & e[2]) != 0 && (next & e[3]) != 0);
  }
  char Fold(uint8_t b) const { return static_cast<char>(c_.lang != nullptr ? c_.lang->fold(b) : b); }

 private:
  V3HitContext& c_;
  const std::vector<Unit>& units_;
};

// `a` is the word from the text and `b` the condition's, so kV3HitBelow asks whether the text's
// word sorts before the condition's. An operator without a case tests for equality.
bool TextHit(uint16_t op, const std::string& a, const std::string& b) {
  if (op == kV3HitPattern) return V3Wildcard_Compare(b.c_str(), a.c_str()) == 0;
  const int c = std::strcmp(a.c_str(), b.c_str());
  switch (op) {
    case kV3HitBelow: return c < 0;
    case kV3HitUpTo: return c <= 0;
    case kV3HitOther: return c != 0;
    case kV3HitAbove: return c > 0;
    case kV3HitFrom: return c >= 0;
    default: return c == 0;
  }
}

// The typed counterpart of TextHit, with the text's value on the left. A pattern operator has no
// meaning for values and falls to equality.
template <class T>
bool ValueHit(uint16_t op, T a, T b) {
  switch (op) {
    case kV3HitBelow: return a < b;
    case kV3HitUpTo: return a <= b;
    case kV3HitOther: return a != b;
    case kV3HitAbove: return a > b;
    case kV3HitFrom: return a >= b;
    default: return a == b;
  }
}

bool IsPopupField(const V3HitContext& c, uint32_t id) {
  return id != 0 && (id == c.popup_ids[0] || id == c.popup_ids[1]);
}

// The folded characters of a field's text for the phrase search, with the
// number of the word each lies in (words counted from 1; 0 before any).
struct PhraseChar {
  // The unit index, so gaps between neighbours show where something stood between them.
  uint32_t position;
  char ch;
  bool word;        // continues a word
  bool word_start;  // begins one
  bool word_end;    // ends one (the next unit does not continue it)
  uint32_t word_number;
};

std::vector<PhraseChar> FieldChars(V3HitContext& context, const std::vector<Unit>& units, uint32_t field) {
  Words words(context, units);
  std::vector<PhraseChar> out;
  // The body field is open from the start without a mark. Other fields count nested begin marks,
  // and a stray end mark cannot take the count below 0.
  int open = field == context.body_field ? 1 : 0;
  size_t length = 0;
  uint32_t number = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.kind != Unit::kChar) {
      if (length > 0 && !out.empty()) out.back().word_end = true;
      length = 0;
      if (u.kind == Unit::kBegin && u.id == field) ++open;
      if (u.kind == Unit::kEnd && u.id == field && open > 0) --open;
      continue;
    }
    const bool w = words.Continues(i, length);
    if (!w && length > 0 && !out.empty()) out.back().word_end = true;
    // Words outside the field are counted too, so phrase distance is measured over the whole text.
    // If "red" is word 1 and three words of another field come before "car", then "car" is word 5,
    // at distance 4.
    if (w && length == 0) ++number;
    if (open > 0) {
      out.push_back(PhraseChar{static_cast<uint32_t>(i), words.Fold(u.byte), w, w && length == 0, false, number});
    }
    length = w ? length + 1 : 0;
  }
  if (length > 0 && !out.empty()) out.back().word_end = true;
  return out;
}

// `start` and `end` are unit positions with `end` exclusive, while `next` indexes the PhraseChar
// list. The two scales differ wherever marks or other fields intervene.
struct PhraseMatch {
  uint32_t start, end, word_number;
  size_t next;  // the char index after the match
};

// The first match of a phrase word at or after char index `from`.
bool FindWord(const std::vector<PhraseChar>& chars, const V3HitPhraseWord& w, size_t from, PhraseMatch& m) {
  // An empty word would match without moving forward and FindPhrase would never finish.
  if (w.text.empty()) return false;
  for (size_t i = from; i < chars.size(); ++i) {
    if (w.kind != kV3HitInside && !chars[i].word_start) continue;
    size_t k = 0;
    // The positions must be consecutive, so a match cannot run across a mark: characters at units
    // 4 and 6 are neighbours in the list but not in the text.
    while (k < w.text.size() && i + k < chars.size() && chars[i + k].ch == w.text[k] &&
           chars[i + k].position == chars[i].position + k) {
      if (w.kind != kV3HitInside && !chars[i + k].word) break;
      ++k;
    }
    if (k < w.text.size()) continue;
    const PhraseChar& last = chars[i + k - 1];
    // Unless the kind is kV3HitInside, the match must cover a full word: "car" does not match the
    // start of "cards".
    if (w.kind != kV3HitInside && !last.word_end) continue;
    m = PhraseMatch{chars[i].position, last.position + 1, chars[i].word_number, i + k};
    return true;
  }
  return false;
}

// Finds the words in order, each after the one before, with none more than `span` words from the
// first. With span 1, "red car" in "red big red car" first pairs words 1 and 4, restarts, then
// accepts words 3 and 4. Each matched word gets its own range, so words between them stay
// unmarked.
void FindPhrase(const std::vector<PhraseChar>& chars, const V3HitPhrase& phrase, std::vector<uint32_t>& hits) {
  if (phrase.words.empty()) return;
  size_t from = 0;
  for (;;) {
    PhraseMatch first;
    if (!FindWord(chars, phrase.words[0], from, first)) return;
    std::vector<PhraseMatch> matched = {first};
    size_t cur = first.next;
    bool restart = false;
    // Phrase words past kV3HitPhraseMax are not looked for; the phrase matches on those before
    // them.
    for (size_t k = 1; k < phrase.words.size() && matched.size() < kV3HitPhraseMax; ++k) {
      PhraseMatch m;
      if (!FindWord(chars, phrase.words[k], cur, m)) return;  // nor after any later start
      if (m.word_number - first.word_number > phrase.span) {
        restart = true;
        break;
      }
      matched.push_back(m);
      cur = m.next;
    }
    if (restart) {
      // Again from the first matched word's next character.
      size_t i = 0;
      while (i < chars.size() && chars[i].position <= first.start) ++i;
      from = i;
      continue;
    }
    for (const PhraseMatch& m : matched) AddRange(hits, m.start, m.end);
    // The next search begins after the last matched word, so occurrences of one phrase do not
    // share characters.
    from = cur;
  }
}

}  // namespace

// Returns flat start and end pairs, sorted and without overlaps, as V3RecordText_Excerpts expects.
// One pass over the units handles words, typed values and whole fields; phrases then take a pass
// per term, because their words may be spread over the text.
std::vector<uint32_t> V3RecordText_FindHits(V3HitContext& context, const std::vector<V3HitTerm>& terms,
                                            std::span<const uint8_t> text) {
  const std::vector<Unit> units = Units(context, text);
  Words words(context, units);
  std::vector<uint32_t> hits;
  // The fields now open, outermost first. Entry 0 is the body field and is never removed.
  std::vector<uint32_t> stack = {context.body_field};
  std::string word, value;
  uint32_t word_start = 0;
  bool collecting = false;
  uint32_t collect_field = 0, collect_start = 0;
  bool whole_open = false;
  uint32_t whole_start = 0;

  // Tests the word against the terms of every open field, innermost first; one met condition is
  // enough. It must run before a mark changes the stack, or the word would be judged by the wrong
  // fields.
  auto end_word = [&](uint32_t at) {
    if (word.empty()) return;
    bool hit = false;
    for (auto f = stack.rbegin(); f != stack.rend() && !hit; ++f) {
      for (const V3HitTerm& t : terms) {
        if (t.kind != 1 || t.field != *f) continue;
        for (const V3HitCondition& c : t.conditions) {
          if (TextHit(c.op, word, c.text)) {
            hit = true;
            break;
          }
        }
        if (hit) break;
      }
    }
    if (hit) AddRange(hits, word_start, at);
    word.clear();
  };
  auto whole_named = [&] {
    for (const V3HitTerm& t : terms) {
      if (t.whole_field && std::find(stack.begin(), stack.end(), t.field) != stack.end()) return true;
    }
    return false;
  };
  // The range runs from the begin mark up to, but not including, the end mark. A value that
  // ReadValue cannot read gives no hit.
  auto end_value = [&](uint32_t at) {
    collecting = false;
    uint32_t integer = 0;
    double number = 0;
    if (!context.ReadValue(collect_field, value, integer, number)) return;
    for (const V3HitTerm& t : terms) {
      if (t.field != collect_field || t.kind == 1) continue;
      for (const V3HitCondition& c : t.conditions) {
        // Kind 3 compares as a double. Other typed kinds compare as signed 32-bit, so 0xFFFFFFFF
        // is -1 and lies below 0.
        const bool hit = t.kind == 3 ? ValueHit(c.op, number, c.number)
                                     : ValueHit(c.op, static_cast<int32_t>(integer), static_cast<int32_t>(c.integer));
        if (hit) {
          AddRange(hits, collect_start, at);
          return;
        }
      }
    }
  };

  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    const uint32_t at = static_cast<uint32_t>(i);
    switch (u.kind) {
      case Unit::kChar: {
        // The value keeps the raw bytes, unlike the word, which is folded to match the folded
        // conditions.
        if (collecting && value.size() < kV3HitWordMax) value.push_back(static_cast<char>(u.byte));
        if (words.Continues(i, word.size())) {
          if (word.empty()) word_start = at;
          // A word over the limit is compared by its first kV3HitWordMax characters, but its range
          // still reaches its real end.
          if (word.size() < kV3HitWordMax) word.push_back(words.Fold(u.byte));
        } else {
          end_word(at);
        }
        break;
      }
      case Unit::kCode:
      case Unit::kObject:
      case Unit::kSkip:
        end_word(at);
        break;
      case Unit::kBegin: {
        end_word(at);
        bool typed = false;
        for (const V3HitTerm& t : terms) typed = typed || (t.field == u.id && t.kind != 1);
        // A typed field being collected is not put on the stack, and its end mark is matched by
        // collect_field instead. Typed fields begun inside it are stacked like others, since one
        // value is collected at a time.
        if (!collecting && typed) {
          collecting = true;
          collect_field = u.id;
          collect_start = at;
          value.clear();
          break;
        }
        if (stack.size() < kV3HitFieldStack) stack.push_back(u.id);
        if (!whole_open && whole_named()) {
          whole_open = true;
          // The range takes in the begin mark, except for popup fields, where it starts one unit
          // later: a mark at 12 gives 13.
          whole_start = at + (IsPopupField(context, u.id) ? 1 : 0);
        }
        break;
      }
      case Unit::kEnd: {
        end_word(at);
        if (collecting && u.id == collect_field) {
          end_value(at);
          break;
        }
        // Removes the innermost entry with this id, wherever it stands, so fields may close out of
        // order. An end mark with no match changes nothing.
        for (size_t k = stack.size(); k-- > 1;) {
          if (stack[k] == u.id) {
            stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
            break;
          }
        }
        // The range stays open while another whole-field term's field is still open, so nested
        // ones give one range.
        if (whole_open && !whole_named()) {
          whole_open = false;
          AddRange(hits, whole_start, at);
        }
        break;
      }
    }
  }
  // Text may end with a word, a value or a field still open; each is closed at the end of the
  // text.
  const uint32_t end = static_cast<uint32_t>(units.size());
  end_word(end);
  if (collecting) end_value(end);
  if (whole_open) AddRange(hits, whole_start, end);

  // Phrases, field by field.
  for (const V3HitTerm& t : terms) {
    if (t.phrases.empty()) continue;
    const std::vector<PhraseChar> chars = FieldChars(context, units, t.field);
    for (const V3HitPhrase& p : t.phrases) FindPhrase(chars, p, hits);
  }
  return hits;
}

// `hits` must be the sorted pairs found in this same text. Each excerpt has up to `n` words on
// either side of its hits, and the result is again flat pairs of unit positions that do not
// overlap.
std::vector<uint32_t> V3RecordText_Excerpts(V3HitContext& context, std::span<const uint8_t> text,
                                            const std::vector<uint32_t>& hits, uint32_t n) {
  const std::vector<Unit> units = Units(context, text);
  Words words(context, units);
  // Per unit: does a word begin there, and does it lie inside a popup-like
  // field.
  std::vector<uint8_t> starts(units.size(), 0), in_popup(units.size() + 1, 0);
  size_t length = 0;
  int depth = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    // The flag is set after a begin mark is counted and before an end mark is, so both marks lie
    // inside the popup field.
    if (u.kind == Unit::kBegin && IsPopupField(context, u.id)) ++depth;
    in_popup[i] = depth > 0 ? 1 : 0;
    if (u.kind == Unit::kEnd && IsPopupField(context, u.id) && depth > 0) --depth;
    if (u.kind == Unit::kChar) {
      const bool w = words.Continues(i, length);
      starts[i] = w && length == 0 ? 1 : 0;
      length = w ? length + 1 : 0;
    } else {
      length = 0;
    }
  }
  in_popup[units.size()] = 0;
  std::vector<uint32_t> word_starts;
  for (size_t i = 0; i < units.size(); ++i) {
    if (starts[i] != 0) word_starts.push_back(static_cast<uint32_t>(i));
  }
  std::vector<uint32_t> out;
  uint32_t trail = 0;  // where the trailing cursor stands
  size_t h = 0;
  const size_t end_of_text = units.size();
  while (h < hits.size()) {
    const uint32_t hit_start = hits[h];
    const uint32_t hit_end = h + 1 < hits.size() ? hits[h + 1] : static_cast<uint32_t>(end_of_text);
    h += 2;
    // A hit starting before `trail` is already within the last excerpt, or was passed by it.
    if (hit_start >= end_of_text || hit_start < trail || in_popup[hit_start] != 0) continue;
    // The excerpt opens at most n words before the hit, not before the last
    // excerpt's end, and outside popup-like fields.
    const size_t before = static_cast<size_t>(
        std::lower_bound(word_starts.begin(), word_starts.end(), hit_start) - word_starts.begin());
    // `before` counts the words that start ahead of the hit. With words at 0, 4, 9 and 15, a hit
    // at 15 and n of 2, `before` is 3 and the excerpt opens at 4. With fewer than n words it opens
    // at 0.
    uint32_t open = n == 0 ? hit_start : before >= n ? word_starts[before - n] : 0;
    open = std::max(open, trail);
    while (open < hit_start && in_popup[open] != 0) ++open;
    uint32_t lead = std::max(hit_end, hit_start);
    uint32_t passed = 0;
    uint32_t close = static_cast<uint32_t>(end_of_text);
    for (size_t i = lead; i < end_of_text; ++i) {
      if (in_popup[i] != 0) {
        close = static_cast<uint32_t>(i);
        break;
      }
      // A following hit that starts before the excerpt would end joins it.
      if (h < hits.size() && hits[h] == i && passed <= n) {
        lead = h + 1 < hits.size() ? hits[h + 1] : static_cast<uint32_t>(end_of_text);
        h += 2;
        passed = 0;
        // The loop's own increment makes up for the 1 taken off. `h` has already moved on, so the
        // same hit is not joined twice.
        i = std::max<size_t>(i, lead) - 1;  // on from the joined hit's end
        if (lead >= end_of_text) break;
        continue;
      }
      // The word after the n-th closes the excerpt at its start, so the spacing before it is kept.
      // With n of 0 the first word start after the hit closes it.
      if (starts[i] != 0 && ++passed > n) {
        close = static_cast<uint32_t>(i);
        break;
      }
      const Unit& u = units[i];
      // Codes 9 and 10 end the excerpt even with fewer than n words passed, and the code itself is
      // included.
      if (u.kind == Unit::kCode && (u.byte == 9 || u.byte == 10)) {
        close = static_cast<uint32_t>(i + 1);
        break;
      }
    }
    if (close <= open) continue;
    out.push_back(open);
    out.push_back(close);
    trail = close;
  }
  return out;
}

std::vector<V3HitTerm> V3Query_BuildTermList(const std::vector<V3QueryNode>& nodes, const V3Lang* lang,
                                             const V3TermType& type, const V3TermValue& value) {
  std::vector<V3HitTerm> terms;
  // One term per field. The kind is settled when the term is made and later calls do not change
  // it. The reference is good only until the next call, since adding a term may move the vector.
  auto entry = [&](uint32_t item, bool typed) -> V3HitTerm& {
    for (V3HitTerm& t : terms) {
      if (t.field == item) return t;
    }
    V3HitTerm t;
    t.field = item;
    t.kind = typed ? type(item) : 1;
    if (t.kind == 0) t.kind = 1;
    terms.push_back(t);
    return terms.back();
  };
  auto fold = [&](const std::string& text) { return lang != nullptr ? V3Lang_Folded(*lang, text) : text; };
  // The walk runs over the list reversed: a window's words follow it.
  for (size_t r = nodes.size(); r-- > 0;) {
    const V3QueryNode& n = nodes[r];
    if (n.code == kV3NodeWithin) {
      // The high 16 bits hold the number of nodes in the window, the low 16 its distance. These
      // nodes are used up here, so they do not also become single-word conditions.
      const size_t count = n.value >> 16;
      V3HitPhrase phrase;
      size_t words = 0;
      uint32_t last_item = 0;
      bool any = false;
      for (size_t k = 0; k < count && r > 0; ++k) {
        const V3QueryNode& w = nodes[--r];
        if (w.code != kV3NodeWord && w.code != kV3NodeNonWord) continue;
        entry(w.value, false);
        // Inserting at the front undoes the reversed walk, so the phrase reads in query order.
        // last_item ends up as the field of the phrase's first word, and the phrase is filed
        // there.
        phrase.words.insert(phrase.words.begin(), V3HitPhraseWord{w.code == kV3NodeNonWord ? kV3HitInside : uint16_t{0},
                                                                   fold(w.text)});
        last_item = w.value;
        any = true;
        ++words;
      }
      if (!any) continue;
      const uint32_t distance = n.value & 0xFFFF;
      // The value 0x00020003 means two nodes and distance 3, giving span 4. Distance 0 asks for
      // adjacent words: three words give span 2.
      phrase.span = distance != 0 ? distance + 1 : static_cast<uint32_t>(words > 0 ? words - 1 : 0);
      V3HitTerm& t = entry(last_item, false);
      t.phrases.insert(t.phrases.begin(), phrase);
      continue;
    }
    const bool compare = n.code >= kV3NodeWord && n.code <= kV3NodeGreaterEqual;
    if (!compare && n.code != kV3NodeHasClass) continue;
    V3HitTerm& t = entry(n.value, true);
    if (n.code == kV3NodeHasClass) {
      // A whole-field term marks the field itself, so its conditions are dropped and comparisons
      // met later in the walk are ignored.
      t.conditions.clear();
      t.whole_field = true;
      continue;
    }
    if (t.whole_field) continue;
    // The text may hold several words parted by zero bytes, and each becomes a condition of its
    // own, any of which can hit. "red", a zero byte and "blue" give two; empty pieces are passed
    // over.
    for (size_t at = 0; at <= n.text.size();) {
      size_t end = n.text.find('\0', at);
      if (end == std::string::npos) end = n.text.size();
      const std::string word = n.text.substr(at, end - at);
      at = end + 1;
      if (word.empty()) continue;
      V3HitCondition c;
      // The node code is stored unchanged as the operator, so TextHit and ValueHit depend on both
      // sets of constants agreeing.
      c.op = n.code;
      if (t.kind == 1) {
        c.text = fold(word);
      } else if (!value(n.value, word, c.integer, c.number)) {
        // One value that cannot be converted fails the whole list; no partial list is returned.
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5711, kV3MsgBadArguments);
      }
      t.conditions.push_back(c);
    }
  }
  return terms;
}

}  // namespace kelto::legacy

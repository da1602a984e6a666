// TF scripts and traces.
#include "tools/fltscript/script_reader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filters/api/tf_codes.h"
#include "filters/api/tf_format.h"

namespace kelto::flt::script {

namespace {

// Reads a quoted text starting at the opening quote and appends it, unescaped, to out. On success
// the index stands just after the closing quote; on failure out may hold part of the text.
bool ReadText(std::string_view s, size_t* i, std::string* out, std::string* error) {
  ++*i;  // the opening quote
  for (; *i < s.size(); ++*i) {
    // A run without quotes and escapes is taken whole.
    const size_t stop = s.find_first_of("\"\\", *i);
    // Neither a quote nor a backslash is left, so the text cannot be closed any more.
    if (stop == std::string_view::npos) break;
    out->append(s.data() + *i, stop - *i);
    *i = stop;
    char c = s[*i];
    if (c == '"') {
      ++*i;
      return true;
    }
    // A backslash needs a character after it; as the last character of the input it falls through
    // and ends in the missing quote error.
    if (c == '\\' && *i + 1 < s.size()) {
      c = s[++*i];
      switch (c) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'x': {
          // The index stands on the x and two hex digits must follow: \x41 gives "A", \x4 is an
          // error.
          if (*i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[*i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(s[*i + 2]))) {
            *error = "bad \\x escape";
            return false;
          }
          out->push_back(static_cast<char>(std::strtoul(std::string(s.substr(*i + 1, 2)).c_str(),
                                                        nullptr, 16)));
          *i += 2;
          break;
        }
        // Any other escaped character stands for itself, which covers \" and \\.
        default: out->push_back(c); break;
      }
      // The index is on the last character of the escape; the loop's own step moves past it.
      continue;
    }
    out->push_back(c);
  }
  *error = "text without its closing quote";
  return false;
}

}  // namespace

namespace {

// A reading position in one script line. It only views the text, so the line must outlive it.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  void Skip() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  }
  // Skips blanks and looks at the next character without taking it; a caller that wants it gone
  // steps over it. False at the end of the input.
  bool At(char c) {
    Skip();
    return i < s.size() && s[i] == c;
  }
  // Takes letters, digits and underscores. An empty result means something else, or the end, comes
  // next, and callers treat that as an error where they need a word.
  std::string Word() {
    Skip();
    const size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    return std::string(s.substr(start, i - start));
  }
};

template <class T>
T* NewRecord(Line* out) {
  // Storage is in 64-bit words to keep it aligned, rounded up and zeroed: 20 bytes take 3 words.
  // Fields a script does not name therefore stay 0, unless an init function sets them.
  auto storage = std::make_unique<std::vector<uint64_t>>((sizeof(T) + 7) / 8, 0);
  T* r = reinterpret_cast<T*>(storage->data());
  r->size = sizeof(T);
  // The vector sits behind a unique_ptr, so the record's address stays the same while the list
  // grows. Line owns it.
  out->records.push_back(std::move(storage));
  return r;
}

// Base 0 takes decimal, 0x hex and octal with a leading 0: "0x10" is 16 and "010" is 8. Empty text
// or trailing characters give false, but n is set all the same.
bool Number(const std::string& text, int64_t* n) {
  char* end = nullptr;
  *n = std::strtoll(text.c_str(), &end, 0);
  return !text.empty() && *end == '\0';
}

// "a:b:c" as numbers.
std::vector<int64_t> Numbers(const std::string& text) {
  // Holds at least one number, which lets callers read element 0 unasked: an empty text gives {0},
  // and "5::7" gives {5, 0, 7}.
  std::vector<int64_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) colon = text.size();
    int64_t n = 0;
    Number(text.substr(start, colon - start), &n);
    out.push_back(n);
    start = colon + 1;
  }
  return out;
}

// "15:20:255" sets width 15, spacing 20 and colour 255. Parts left out keep their present value.
void SetBorder(text::TextBorder* b, const std::string& value) {
  const auto v = Numbers(value);
  b->width = static_cast<int32_t>(v[0]);
  if (v.size() > 1) b->spacing = static_cast<int32_t>(v[1]);
  if (v.size() > 2) b->colour = static_cast<uint32_t>(v[2]);
}

// Takes "kind:colour"; without the second part the colour is left alone.
void SetShading(text::TextShading* sh, const std::string& value) {
  const auto v = Numbers(value);
  sh->kind = static_cast<uint32_t>(v[0]);
  if (v.size() > 1) sh->colour = static_cast<uint32_t>(v[1]);
}

// Declared early because Items and ParseRecord call each other for nested records.
bool ParseRecord(Cursor& c, Line* out, void** made, std::string* error);

// key=value items up to "}"; each handed to set(key, value text, nested).
template <class Set>
bool Items(Cursor& c, Line* out, std::string* error, Set set) {
  // Ends only at "}" or on an error. When the input runs out, Word comes back empty and the record
  // is refused.
  for (;;) {
    if (c.At('}')) {
      ++c.i;
      return true;
    }
    const std::string key = c.Word();
    if (key.empty() || !c.At('=')) {
      *error = "bad record item";
      return false;
    }
    ++c.i;
    c.Skip();
    std::string value;
    void* nested = nullptr;
    if (c.At('"')) {
      if (!ReadText(c.s, &c.i, &value, error)) return false;
    } else if (c.At('{')) {
      if (!ParseRecord(c, out, &nested, error)) return false;
    } else {
      // A bare value runs to a blank or "}", so 1:2:3 is one value and {char bold=1} needs no
      // blank before the brace.
      const size_t start = c.i;
      while (c.i < c.s.size() && !std::isspace(static_cast<unsigned char>(c.s[c.i])) && c.s[c.i] != '}') ++c.i;
      value = std::string(c.s.substr(start, c.i - start));
    }
    // The setter also refuses a known key whose nested record is of the wrong kind, and that gets
    // this same message.
    if (!set(key, value, nested)) {
      *error = "unknown record item " + key;
      return false;
    }
  }
}

// Identifies a record by its address, among the records already finished on this line. Empty for
// anything else, such as a text or a plain number.
std::string KindOf(const Line& line, const void* record) {
  for (const auto& [r, kind] : line.record_kinds)
    if (r == record) return kind;
  return {};
}

bool ParseRecordBody(Cursor& c, Line* out, void** made, std::string* error);

// Reads the kind ahead, goes back and lets ParseRecordBody parse from the brace. The kind is noted
// only on success; a nested record is noted before its parent's setter asks for it.
bool ParseRecord(Cursor& c, Line* out, void** made, std::string* error) {
  const size_t at = c.i;
  ++c.i;
  const std::string kind = c.Word();
  c.i = at;
  if (!ParseRecordBody(c, out, made, error)) return false;
  out->record_kinds.emplace_back(*made, kind);
  return true;
}

// Makes the zeroed record for the kind named after the brace and fills it through Items with a
// setter for that kind. Most setters also set the mask bit that marks a field as given. Failure
// leaves the record in out, but without a noted kind.
bool ParseRecordBody(Cursor& c, Line* out, void** made, std::string* error) {
  ++c.i;  // "{"
  const std::string kind = c.Word();
  // Lenient: a value that is not a number counts as 0 instead of failing the line.
  auto num = [](const std::string& v) {
    int64_t n = 0;
    Number(v, &n);
    return n;
  };
  if (kind == "char") {
    auto* r = NewRecord<text::CharStyleRecord>(out);
    CharFormat_Init(r);
    *made = r;
    // The order matters: a name's place is both its index in attr and its mask bit. "underline" is
    // at 2, so underline=1 sets attr[2] and mask bit 4.
    static const char* const kAttrs[] = {"bold", "italic", "underline", "strike", "hidden", "six", "outline", "shadow"};
    return Items(c, out, error, [&](const std::string& k, const std::string& v, void*) {
      for (int bit = 0; bit < 8; ++bit)
        if (k == kAttrs[bit]) {
          r->attr[bit] = static_cast<uint8_t>(num(v));
          r->mask |= 1u << bit;
          return true;
        }
      if (k == "font") {
        // A longer name is cut to the field and still terminated. Family and charset share the
        // font's mask bit.
        std::snprintf(r->font_name, sizeof r->font_name, "%s", v.c_str());
        r->mask |= text::kCharFont;
      } else if (k == "family") {
        r->font_family = static_cast<uint8_t>(num(v));
        r->mask |= text::kCharFont;
      } else if (k == "charset") {
        r->font_charset = static_cast<uint8_t>(num(v));
        r->mask |= text::kCharFont;
      } else if (k == "size") {
        r->point_size = static_cast<int32_t>(num(v));
        r->mask |= text::kCharSize;
      } else if (k == "colour") {
        r->colour = static_cast<uint32_t>(num(v));
        r->mask |= text::kCharColour;
      } else if (k == "background") {
        r->background = static_cast<uint32_t>(num(v));
        r->mask |= text::kCharBackground;
      } else if (k == "offset") {
        r->vertical_offset = static_cast<int32_t>(num(v));
        r->mask |= text::kCharOffset;
      } else {
        return false;
      }
      return true;
    });
  }
  if (kind == "para") {
    auto* r = NewRecord<text::ParaFormatRecord>(out);
    ParaFormat_Init(r);
    *made = r;
    // The place in the list is the value's number and its mask bit: "before" is at 4, so it sets
    // value 4 and mask bit 16.
    static const char* const kFields[] = {"align", "height", "multiple", "fourth", "before", "after", "left", "right", "first"};
    return Items(c, out, error, [&](const std::string& k, const std::string& v, void*) {
      for (int bit = 0; bit <= 8; ++bit)
        if (k == kFields[bit]) {
          text::ParaFormat_Value(*r, bit) = static_cast<int32_t>(num(v));
          r->mask |= 1u << bit;
          return true;
        }
      static const char* const kSides[] = {"lborder", "tborder", "rborder", "bborder"};
      for (int i = 0; i < 4; ++i)
        if (k == kSides[i]) {
          SetBorder(&r->borders[i], v);
          // Relies on the four border bits following one another in the order of kSides: left,
          // top, right, bottom.
          r->mask |= text::kParaLeftBorder << i;
          return true;
        }
      if (k == "tab") {
        const auto t = Numbers(v);
        // Each tab item adds one stop, as position or position:kind. Stops past kTabStopsMax are
        // dropped without an error.
        if (r->tab_count < static_cast<int32_t>(text::kTabStopsMax)) {
          r->tabs[r->tab_count].position = static_cast<int32_t>(t[0]);
          r->tabs[r->tab_count].kind = static_cast<uint8_t>(t.size() > 1 ? t[1] : 0);
          ++r->tab_count;
        }
        r->mask |= text::kParaTabs;
      } else if (k == "shading") {
        SetShading(&r->shading, v);
        r->mask |= text::kParaShading;
      } else if (k == "keep") {
        r->keep_together = static_cast<uint8_t>(num(v));
        r->mask |= text::kParaKeepTogether;
      } else if (k == "keepn") {
        r->keep_with_next = static_cast<uint8_t>(num(v));
        r->mask |= text::kParaKeepWithNext;
      } else {
        return false;
      }
      return true;
    });
  }
  if (kind == "style") {
    auto* r = NewRecord<TfStyleDefinition>(out);
    *made = r;
    return Items(c, out, error, [&](const std::string& k, const std::string& v, void* nested) {
      // The nested record must be of the matching kind, since the style keeps only an untyped
      // pointer to it.
      if (k == "char" && nested && KindOf(*out, nested) == "char") r->char_format = nested;
      else if (k == "para" && nested && KindOf(*out, nested) == "para") r->para_format = nested;
      else if (k == "replace") r->replace = static_cast<uint32_t>(num(v));
      else if (k == "kind") r->based_on_kind = static_cast<uint32_t>(num(v));
      else if (k == "based") {
        // The record holds a bare pointer, so the text is moved to the line's own list, where its
        // characters stay in place as the list grows.
        out->texts.push_back(std::make_unique<std::string>(v));
        r->based_on = out->texts.back()->c_str();
      } else return false;
      return true;
    });
  }
  if (kind == "table") {
    auto* r = NewRecord<text::TableFormatRecord>(out);
    *made = r;
    return Items(c, out, error, [&](const std::string& k, const std::string& v, void*) {
      // Pairs each word with its mask bit and its index in borders.
      static const std::pair<const char*, std::pair<uint32_t, int>> kBorders[] = {
          {"left", {text::kTableLeftBorder, 0}}, {"top", {text::kTableTopBorder, 1}},
          {"right", {text::kTableRightBorder, 2}}, {"bottom", {text::kTableBottomBorder, 3}},
          {"insideh", {text::kTableInsideHBorder, 4}}, {"insidev", {text::kTableInsideVBorder, 5}}};
      for (const auto& [word, where] : kBorders)
        if (k == word) {
          SetBorder(&r->borders[where.second], v);
          r->mask |= where.first;
          return true;
        }
      if (k == "columns") r->column_count = static_cast<int32_t>(num(v));
      else if (k == "widths") {
        const auto w = Numbers(v);
        // Widths past kTableColumnsMax are ignored and columns without one get -1: "100:200" gives
        // 100, 200, then -1 to the end.
        for (size_t i = 0; i < w.size() && i < text::kTableColumnsMax; ++i)
          r->column_widths[i] = static_cast<int32_t>(w[i]);
        for (size_t i = w.size(); i < text::kTableColumnsMax; ++i) r->column_widths[i] = -1;
        r->mask |= text::kTableColumns;
      } else if (k == "align") {
        r->alignment = static_cast<int32_t>(num(v));
        r->mask |= text::kTableAlignment;
      } else if (k == "gap") {
        r->values[0] = static_cast<int32_t>(num(v));
        r->mask |= text::kTableGap;
      } else if (k == "shading") {
        SetShading(&r->shading, v);
        r->mask |= text::kTableShading;
      } else return false;
      return true;
    });
  }
  if (kind == "cell") {
    auto* r = NewRecord<text::CellFormatRecord>(out);
    *made = r;
    return Items(c, out, error, [&](const std::string& k, const std::string& v, void*) {
      // The same pairing of mask bit and index as for tables, with four sides and no inside
      // borders.
      static const std::pair<const char*, std::pair<uint32_t, int>> kBorders[] = {
          {"left", {text::kCellLeftBorder, 0}}, {"top", {text::kCellTopBorder, 1}},
          {"right", {text::kCellRightBorder, 2}}, {"bottom", {text::kCellBottomBorder, 3}}};
      for (const auto& [word, where] : kBorders)
        if (k == word) {
          SetBorder(&r->borders[where.second], v);
          r->mask |= where.first;
          return true;
        }
      if (k == "height") {
        r->height = static_cast<int32_t>(num(v));
        r->mask |= text::kCellHeight;
      } else if (k == "keep") {
        r->flag17 = static_cast<uint8_t>(num(v));
        r->mask |= text::kCellFlag17;
      } else if (k == "shading") {
        SetShading(&r->shading, v);
        r->mask |= text::kCellShading;
      } else return false;
      return true;
    });
  }
  if (kind == "object") {
    auto* r = NewRecord<TfObjectDefinition>(out);
    *made = r;
    // Kept apart so that ScriptParse can look at the record after the receiver has seen it. With
    // several object records on a line, the last one counts.
    out->object = r;
    // The data name goes to the line, not into the record. No item sets the record's file, so it
    // starts out null and a value found there later came from the receiver.
    return Items(c, out, error, [&](const std::string& k, const std::string& v, void*) {
      if (k == "width") r->width = static_cast<int32_t>(num(v));
      else if (k == "height") r->height = static_cast<int32_t>(num(v));
      else if (k == "linked") r->kind_flags |= num(v) ? kTfObjectLinked : 0;
      else if (k == "data") out->object_data = v;
      else return false;
      return true;
    });
  }
  if (kind == "place") {
    auto* r = NewRecord<text::ObjectPlacementRecord>(out);
    *made = r;
    // This record has no mask: width and height go to first and second, and items left out stay 0.
    return Items(c, out, error, [&](const std::string& k, const std::string& v, void*) {
      static const char* const kSides[] = {"left", "top", "right", "bottom"};
      for (int i = 0; i < 4; ++i)
        if (k == kSides[i]) {
          SetBorder(&r->borders[i], v);
          return true;
        }
      if (k == "width") r->first = static_cast<uint32_t>(num(v));
      else if (k == "height") r->second = static_cast<uint32_t>(num(v));
      else if (k == "shading") SetShading(&r->shading, v);
      else return false;
      return true;
    });
  }
  *error = "unknown record kind " + kind;
  return false;
}

}  // namespace

namespace {

// The record kind a code reads in its pointer or its number, or null.
const char* PtrKind(uint32_t code) {
  switch (code) {
    case TF_CHARFORMAT: return "char";
    case TF_PARAFORMAT: return "para";
    case TF_BEGIN_TABLE: return "table";
    case TF_BEGIN_CELL: case TF_CELLFORMAT: return "cell";
    default: return nullptr;
  }
}

// The counterpart for the number argument. The object codes are matched as a range, so this
// depends on their numeric order.
const char* NumKind(uint32_t code) {
  switch (code) {
    case TF_DEFINE_LEVEL_STYLE: case TF_DEFINE_PARA_STYLE: case TF_DEFINE_CHAR_STYLE:
    case TF_DEFINE_FIELD: case TF_DEFINE_PEN:
      return "style";
    case TF_KELTO_OBJECT: case TF_OLE_OBJECT: case TF_31_OBJECT: case TF_CLASS_OBJECT:
      return "place";
    default:
      return code >= TF_OK_KELTO_OBJECT && code <= TF_DEFINE_CLASS_OBJECT ? "object" : nullptr;
  }
}

bool PtrIsRecord(uint32_t code);
bool ParseLineArguments(std::string_view s, Line* out, std::string* error);

}  // namespace

// Parses the line, then checks that its arguments suit the code. The receiver gets untyped
// pointers and would read a text or a wrong record as the structure it expects, so such a line
// must fail here.
bool ParseLine(std::string_view s, Line* out, std::string* error) {
  if (!ParseLineArguments(s, out, error)) return false;
  auto is_text = [&](const void* p) {
    for (const auto& t : out->texts)
      if (t->data() == p) return true;
    return false;
  };
  // A record given as second argument is stored in num as an address; it is turned back to look up
  // its kind.
  const void* num_ptr = reinterpret_cast<const void*>(out->num);
  const bool num_is_record = out->num != 0 && !KindOf(*out, num_ptr).empty();
  const char* ptr_kind = PtrKind(out->code);
  // A null pointer passes. For a code without one exact kind, a record of any kind will do, but a
  // text will not.
  if (out->ptr && (ptr_kind || PtrIsRecord(out->code)) &&
      (is_text(out->ptr) || (ptr_kind && KindOf(*out, out->ptr) != ptr_kind))) {
    *error = std::string("the code reads a ") + (ptr_kind ? ptr_kind : "") + " record";
    return false;
  }
  // 0 stands for no record and passes; a plain number such as 5 has no noted kind and is refused.
  if (const char* kind = NumKind(out->code); kind && out->num != 0 &&
      (!num_is_record || KindOf(*out, num_ptr) != kind)) {
    *error = std::string("the code's number is a ") + kind + " record";
    return false;
  }
  return true;
}

namespace {

// Reads the code, then arguments until the line ends. Texts, records and null fill the pointer
// first and the number second; a plain number goes straight to num.
bool ParseLineArguments(std::string_view s, Line* out, std::string* error) {
  Cursor c{s};
  const std::string word = c.Word();
  if (word.empty()) {
    *error = "no code";
    return false;
  }
  // A code may be given by number, in decimal only. Word also takes letters, so "12ab" arrives
  // whole and is refused.
  if (std::isdigit(static_cast<unsigned char>(word[0]))) {
    char* end = nullptr;
    out->code = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 10));
    if (*end) {
      *error = "bad code number";
      return false;
    }
  } else {
    out->code = TfCodeFromName(word);
    if (out->code == 0) {
      *error = "unknown code " + word;
      return false;
    }
  }
  int slots = 0;  // pointer-like arguments given: the first is ptr, the second num
  size_t ptr_bytes = 0;  // the bytes the pointer argument holds
  bool num_given = false;
  auto place = [&](void* p, size_t bytes) {
    if (slots == 0) {
      // The size is kept only for the first argument, the one a length can refer to.
      out->ptr = p;
      ptr_bytes = bytes;
    } else {
      out->num = reinterpret_cast<uintptr_t>(p);
    }
    ++slots;
  };
  for (;;) {
    c.Skip();
    // Checked at the end because the length may stand before or after the text. "abc" with 3
    // passes, with 4 it fails.
    if (c.i >= s.size()) {
      // The number of a text or comment is the length the receiver reads.
      if ((out->code == TF_TEXT || out->code == TF_COMMENT) && num_given && out->ptr &&
          out->num > ptr_bytes) {
        *error = "length past the text";
        return false;
      }
      return true;
    }
    if (slots > 2) {
      *error = "too many arguments";
      return false;
    }
    if (s[c.i] == '"') {
      auto text = std::make_unique<std::string>();
      if (!ReadText(s, &c.i, text.get(), error)) return false;
      // The address is taken before the string's owner moves into the list; moving the unique_ptr
      // does not move the characters.
      place(text->data(), text->size());
      out->texts.push_back(std::move(text));
      continue;
    }
    if (s[c.i] == '{') {
      void* record = nullptr;
      if (!ParseRecord(c, out, &record, error)) return false;
      // The record's size, in whole 64-bit words, is found by its address; nested records are in
      // the same list.
      size_t bytes = 0;
      for (const auto& r : out->records)
        if (r->data() == record) bytes = r->size() * sizeof(uint64_t);
      place(record, bytes);
      continue;
    }
    const size_t start = c.i;
    while (c.i < s.size() && !std::isspace(static_cast<unsigned char>(s[c.i]))) ++c.i;
    const std::string number(s.substr(start, c.i - start));
    // Takes up a place, so a null followed by a text puts the text in num and leaves the pointer
    // null.
    if (number == "null") {
      place(nullptr, 0);
      continue;
    }
    int64_t n = 0;
    if (!Number(number, &n)) {
      *error = "bad argument " + number;
      return false;
    }
    // A negative number wraps to a very large one, which the length check above refuses for a text
    // or comment.
    out->num = static_cast<uintptr_t>(n);
    num_given = true;
  }
}

}  // namespace

// The reverse of the reading in ReadText: quoted text can be read back to the same bytes. Control
// characters and bytes from 0x7F up become \x and two digits, so a trace line stays on one line of
// plain ASCII.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because a negative char would be widened and printed with more than two hex
    // digits.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// Codes whose pointer argument is a record, and whose number is one.
bool PtrIsRecord(uint32_t code) {
  switch (code) {
    case TF_JUMP_LINK: case TF_OBJECT_LINK: case TF_POPUP_LINK: case TF_PROGRAM_LINK:
    case TF_QUERY_LINK: case TF_ENDNOTE_LINK: case TF_DEFINE_NAMED_POPUP: case TF_NOTE:
    case TF_STATUS_UPDATE: case TF_CHAR_ATTR_FLAGS: case TF_PARAFORMAT: case TF_CHARFORMAT:
    case TF_BEGIN_TABLE: case TF_END_TABLE: case TF_BEGIN_CELL: case TF_CELLFORMAT:
    case TF_COLBRK: case TF_OK_CLASS_OBJECT: case TF_DEFINE_CLASS_OBJECT:
    case TF_RENAME_CLASS_OBJECT: case TF_REMOVE_CLASS_OBJECT: case TF_31_OBJECT:
    case TF_CLASS_OBJECT: case TF_RECONCILE_OPTION: case TF_PROPERTY_HITLIST:
    case TF_RESERVED_D1: case TF_31_TITLE_PAGE:
      return true;
    default:
      return false;
  }
}

// For these codes num is the address of a NUL-terminated text, which TraceLine reads. A code
// listed wrongly would make it follow a plain number as a pointer.
bool NumIsText(uint32_t code) {
  switch (code) {
    case TF_NFO_PATHNAME: case TF_INCLUDE_FILE: case TF_NAMED_POPUP_LINK: case TF_DATA_LINK:
    case TF_SCRIPT_LINK: case TF_ENDNOTE_LINK: case TFX_NFOLINK: case TF_COMMAND_LINK:
    case TF_WWW_URL_LINK:
      return true;
    default:
      return code >= TF_RENAME_LEVEL && code <= TF_RENAME_CLASS_OBJECT;
  }
}

// These codes may carry a record or a small number in num; TraceLine tells them apart by size.
bool NumIsRecord(uint32_t code) {
  switch (code) {
    case TF_RECORD_NEW: case TF_LEVEL_STYLE: case TF_PARA_STYLE: case TF_CHAR_STYLE:
    case TF_RESERVED3: case TF_FIELD: case TF_PEN: case TF_DEFINE_PROPERTY:
    case TF_RESERVED_D3: case TF_RESERVED_D4: case TF_GROUP: case TF_DEFINE_GROUP:
    case TF_KELTO_OBJECT: case TF_OLE_OBJECT: case TF_31_OBJECT: case TF_CLASS_OBJECT:
      return true;
    default:
      return (code >= TF_OK_KELTO_OBJECT && code <= TF_DEFINE_CLASS_OBJECT) ||
             code == TF_JUMPDEST || code == TF_BOOKMARK || code == TF_JUMP_LINK;
  }
}

}  // namespace

// Writes the code, then the pointer, then the number, leaving out whichever is null or 0. Record
// contents are not shown.
std::string TraceLine(uint32_t code, const void* ptr, uintptr_t num) {
  std::string_view name = TfCodeName(code);
  // A code without a name is written in decimal, a form that ParseLineArguments accepts too.
  std::string line = name.empty() ? std::to_string(code) : std::string(name);
  if (ptr) {
    if (PtrIsRecord(code)) {
      line += " <record>";
    } else if (code == TF_TEXT && num) {
      // The length has been used up by the quoted text, so it is not written as a number as well.
      // With a length of 0 the text is read to its NUL below.
      line += " " + Quote(std::string_view(static_cast<const char*>(ptr), num));
      return line;
    } else {
      line += " " + Quote(static_cast<const char*>(ptr));
    }
  }
  if (num) {
    // The text test comes first and so wins for a code in both lists. For the record codes, a
    // value up to 0xFFFF is printed as a number and a larger one is taken for an address: 12 gives
    // "12", 65536 gives "<record>".
    if (NumIsText(code)) line += " " + Quote(reinterpret_cast<const char*>(num));
    else if (NumIsRecord(code) && num > 0xFFFF) line += " <record>";
    else line += " " + std::to_string(num);
  }
  return line;
}

}  // namespace kelto::flt::script

// Readable table sources to stored table bytes.
#include "language/nl/tablegen/table_compiler.h"

#include <array>
#include <charconv>
#include <map>
#include <optional>

#include "language/nl/table_format.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/text1252.h"

namespace kelto::nl::tablegen {

namespace {

// Turns readable table sources into stored table bytes. Tokenize cuts a source into numbered lines
// of typed tokens; the compile functions check the shape of each line and append its bytes in
// source order, except that CompileGoWords scans its bare words itself and CompileIndexTable fills
// 256 slots before writing. Small helpers check single tokens and texts. A broken rule throws
// SourceError, so no partial table is returned. Several checks exist because zero bytes, empty
// texts and zero words mark ends in the stored layouts.
struct Token {
  enum Kind { kText, kNumber, kWord, kEquals, kRange } kind;
  std::string text;  // kText: 1252 bytes; kWord: the word
  // Set for kNumber only; text keeps the number's spelling for error messages.
  int64_t number = 0;
};

using Line = std::vector<Token>;

struct SourceLine {
  int number;  // 1-based line in the source
  Line tokens;
};

// noreturn lets ByteOf and the symbol lookup in CompileGrammar end in a call to Fail without a
// return value.
[[noreturn]] void Fail(int line, const std::string& what) {
  throw SourceError("line " + std::to_string(line) + ": " + what);
}

bool IsWordStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The punctuation keeps class words such as digits/3.2, digits.* and d|dd in one token;
// CompileGrammar and DigitsWord take them apart later.
bool IsWordChar(char c) {
  return IsWordStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '*' || c == '|';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a source into its non-empty lines of tokens.
std::vector<SourceLine> Tokenize(std::string_view source) {
  std::vector<SourceLine> lines;
  int number = 0;
  size_t pos = 0;
  // pos may equal the size: a source that ends in a newline then gives one last empty line, which
  // has no tokens and is dropped. The step to eol + 1 passes the size after that and ends the
  // loop.
  while (pos <= source.size()) {
    size_t eol = source.find('\n', pos);
    if (eol == std::string_view::npos) eol = source.size();
    std::string_view s = source.substr(pos, eol - pos);
    pos = eol + 1;
    ++number;
    Line tokens;
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '#') {
        // A # inside quotes does not get here, because the text branch consumes everything up to
        // the closing quote.
        break;
      } else if (c == '"') {
        std::string utf8;
        std::string raw;  // bytes given as \xNN, kept apart from the UTF-8 text
        std::string bytes;
        ++i;
        bool closed = false;
        while (i < s.size()) {
          char d = s[i++];
          if (d == '"') {
            closed = true;
            break;
          }
          if (d != '\\') {
            utf8.push_back(d);
            continue;
          }
          if (i >= s.size()) Fail(number, "escape at the end of the line");
          char e = s[i++];
          if (e == '"' || e == '\\') {
            utf8.push_back(e);
          } else if (e == 'x' && i + 1 < s.size() && HexDigit(s[i]) >= 0 && HexDigit(s[i + 1]) >= 0) {
            // The pending UTF-8 text is converted before the raw byte is added, which keeps the
            // order: "a\xE9b" becomes a, 0xE9, b. The raw byte must not pass through the
            // conversion, since alone it is not valid UTF-8.
            bytes += sys::Cp1252FromUtf8(utf8, '\0');
            utf8.clear();
            bytes.push_back(static_cast<char>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1])));
            i += 2;
          } else {
            Fail(number, "unknown escape \\" + std::string(1, e));
          }
        }
        if (!closed) Fail(number, "text without its closing quote");
        bytes += sys::Cp1252FromUtf8(utf8, '\0');
        if (bytes.find('\0') != std::string::npos) Fail(number, "text holds a character outside code page 1252");
        tokens.push_back({Token::kText, bytes, 0});
      } else if ((c >= '0' && c <= '9') || (c == '-' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
        size_t start = i;
        if (c == '-') ++i;
        while (i < s.size() && (HexDigit(s[i]) >= 0 || s[i] == 'x' || s[i] == 'X')) ++i;
        // The scan takes hex digits even in a decimal number, so 12ab is read whole and refused
        // below instead of splitting into a number and a word. It stops at a dot, which lets
        // 48..57 give a number, a range and a number.
        std::string_view n = s.substr(start, i - start);
        bool negative = n[0] == '-';
        std::string_view digits = negative ? n.substr(1) : n;
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
          base = 16;
          digits.remove_prefix(2);
        }
        int64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        // Both tests are needed: ec reports no digits or a value beyond 64 bits, and end reports
        // characters left over, such as the ab of 12ab.
        if (ec != std::errc() || end != digits.data() + digits.size()) Fail(number, "bad number " + std::string(n));
        tokens.push_back({Token::kNumber, std::string(n), negative ? -value : value});
      } else if (IsWordStart(c)) {
        size_t start = i;
        while (i < s.size() && IsWordChar(s[i])) ++i;
        tokens.push_back({Token::kWord, std::string(s.substr(start, i - start)), 0});
      } else if (c == '=') {
        tokens.push_back({Token::kEquals, "=", 0});
        ++i;
      } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '.') {
        tokens.push_back({Token::kRange, "..", 0});
        i += 2;
      } else {
        Fail(number, "unexpected character '" + std::string(1, c) + "'");
      }
    }
    if (!tokens.empty()) lines.push_back({number, std::move(tokens)});
  }
  return lines;
}

// max does not count the terminator. The text cannot hold a zero of its own, because Tokenize
// refuses one.
void PutText(Bytes& out, int line, const std::string& text, size_t max, const char* what) {
  if (text.size() > max) Fail(line, std::string(what) + " longer than " + std::to_string(max) + " characters");
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// A number token that fits in 32 bits (signed or unsigned).
uint32_t Word32(const SourceLine& l, const Token& t) {
  if (t.kind != Token::kNumber || t.number < INT32_MIN || t.number > UINT32_MAX)
    Fail(l.number, "expected a 32-bit number, found '" + t.text + "'");
  // Negative numbers keep their two's complement bits, so -1 and 0xFFFFFFFF give the same word.
  return static_cast<uint32_t>(t.number);
}

// The result refers into the token, so it is valid only as long as the line it came from.
const std::string& Text(const SourceLine& l, const Token& t) {
  if (t.kind != Token::kText) Fail(l.number, "expected a quoted text, found '" + t.text + "'");
  return t.text;
}

// A byte given either as a one-character text or as a number.
uint8_t ByteOf(const SourceLine& l, const Token& t) {
  if (t.kind == Token::kText) {
    if (t.text.size() != 1) Fail(l.number, "expected one character, found \"" + t.text + "\"");
    // Quotes matter here: "5" gives the character code 0x35, while a bare 5 gives the byte 5.
    return static_cast<uint8_t>(t.text[0]);
  }
  if (t.kind == Token::kNumber && t.number >= 0 && t.number <= 0xFF) return static_cast<uint8_t>(t.number);
  Fail(l.number, "expected a character or a byte, found '" + t.text + "'");
}

void CheckCount(const std::vector<SourceLine>& lines, size_t max, const char* what) {
  // lines[max] is the first line over the limit. Callers pass 0xFFFF so that the count fits its
  // 16-bit field.
  if (lines.size() > max) Fail(lines[max].number, std::string("too many ") + what);
}

}  // namespace

Bytes CompileInfo(std::string_view source) {
  std::optional<std::string> name;
  std::optional<uint32_t> language, codepage;
  // Fields may come in any order, and a repeated field keeps its last value; the stored order is
  // fixed below.
  for (const SourceLine& l : Tokenize(source)) {
    if (l.tokens.size() != 2 || l.tokens[0].kind != Token::kWord) Fail(l.number, "expected <field> <value>");
    const std::string& field = l.tokens[0].text;
    if (field == "name") {
      name = Text(l, l.tokens[1]);
      // The limit includes the terminator, so a name has at most 255 characters.
      if (name->size() + 1 > kMaxModuleName) Fail(l.number, "module name too long");
    } else if (field == "language") {
      language = Word32(l, l.tokens[1]);
    } else if (field == "codepage") {
      codepage = Word32(l, l.tokens[1]);
    } else {
      Fail(l.number, "unknown field " + field);
    }
  }
  // A missing field belongs to no line, so this error carries no line number.
  if (!name || !language || !codepage) throw SourceError("name, language and codepage are all required");
  Bytes out(name->begin(), name->end());
  out.push_back(0);
  sys::Append32(out, *language);
  sys::Append32(out, *codepage);
  return out;
}

Bytes CompileSortTable(std::string_view source) {
  Bytes out;
  for (const SourceLine& l : Tokenize(source)) {
    size_t eq = 0;
    while (eq < l.tokens.size() && l.tokens[eq].kind != Token::kEquals) ++eq;
    if (eq == l.tokens.size()) Fail(l.number, "expected <source> = <key groups>");
    std::string src;
    for (size_t i = 0; i < eq; ++i) {
      const Token& t = l.tokens[i];
      // Texts and byte numbers before the equals sign are joined: "a" "e" and "ae" give the same
      // source.
      if (t.kind == Token::kText)
        src += t.text;
      else
        src.push_back(static_cast<char>(ByteOf(l, t)));
    }
    // An empty source would read as the end of the table.
    if (src.empty() || src.size() > kMaxSortSource) Fail(l.number, "a source holds 1 to 3 characters");
    size_t groups = l.tokens.size() - eq - 1;
    // groups counts tokens, not groups, so up to 9 pass. None at all is allowed too and stores an
    // empty key.
    if (groups % 3 != 0 || groups / 3 * 3 > kMaxSortKey) Fail(l.number, "a key is up to three groups of base, accent and case");
    Bytes key;
    for (size_t i = eq + 1; i < l.tokens.size(); i += 3) {
      uint8_t base = ByteOf(l, l.tokens[i]);
      uint8_t accent = ByteOf(l, l.tokens[i + 1]);
      uint8_t kase = ByteOf(l, l.tokens[i + 2]);
      // None of these ranges includes 0, so the zero written after the key cannot be taken for one
      // of its bytes.
      if (base < kMinPrimary || accent < 9 || accent > 19 || kase < 2 || kase > 8)
        Fail(l.number, "a group is base (20 and above), accent (9-19) and case (2-8)");
      key.insert(key.end(), {base, accent, kase});
    }
    out.insert(out.end(), src.begin(), src.end());
    out.push_back(0);
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

Bytes CompileIndexTable(std::string_view source) {
  // Characters that no line lists keep class 0 and masks 0, so they never count as word
  // characters.
  std::array<std::array<uint8_t, kIndexEntrySize>, 256> entries{};
  std::array<bool, 256> listed{};
  for (const SourceLine& l : Tokenize(source)) {
    if (l.tokens.size() < 6) Fail(l.number, "expected <characters> <class> <mask 1> <mask 2> <mask 3> <mask 4>");
    // The last five tokens are the class and the masks, and the n before them name characters. In
    // "0".."9" digit 3 0 0 3 there are 8 tokens, so n is 3 and the class is token 3.
    size_t n = l.tokens.size() - 5;
    std::array<uint8_t, kIndexEntrySize> entry{};
    const Token& cls = l.tokens[n];
    if (cls.kind == Token::kWord && cls.text == "digit")
      entry[0] = kClassWord | kClassDigit;
    else if (cls.kind == Token::kWord && cls.text == "letter")
      entry[0] = kClassWord | kClassLetter;
    else
      entry[0] = ByteOf(l, cls);
    for (int m = 0; m < 4; ++m) {
      uint8_t mask = ByteOf(l, l.tokens[n + 1 + m]);
      if (mask > 3) Fail(l.number, "a mask is 0 to 3 (1 digit, 2 letter)");
      entry[1 + m] = mask;
    }
    auto set = [&](unsigned c) {
      // Overlapping ranges are caught here as well, so the order of the lines cannot change the
      // table.
      if (listed[c]) Fail(l.number, "character " + std::to_string(c) + " listed twice");
      listed[c] = true;
      entries[c] = entry;
    };
    for (size_t i = 0; i < n; ++i) {
      const Token& t = l.tokens[i];
      // A longer text lists each of its characters. Before a range sign it falls through to
      // ByteOf, which refuses it, since a range needs single ends.
      if (t.kind == Token::kText && t.text.size() > 1 && (i + 1 >= n || l.tokens[i + 1].kind != Token::kRange)) {
        for (char c : t.text) set(static_cast<uint8_t>(c));
        continue;
      }
      uint8_t first = ByteOf(l, t);
      if (i + 2 < n && l.tokens[i + 1].kind == Token::kRange) {
        uint8_t last = ByteOf(l, l.tokens[i + 2]);
        if (last < first) Fail(l.number, "range runs backwards");
        // c is wider than a byte so that a range ending at 255 stops; a uint8_t would wrap to 0
        // and loop forever.
        for (unsigned c = first; c <= last; ++c) set(c);
        // Skips the range sign and the last character; the loop's own step then moves to the next
        // item.
        i += 2;
      } else {
        set(first);
      }
    }
  }
  Bytes out;
  for (const auto& e : entries) {
    out.push_back(e[0]);
    // Only the masks get the stored bit: mask 3 is written as 0x23, while the class byte goes out
    // unchanged.
    for (int m = 1; m <= 4; ++m) out.push_back(static_cast<uint8_t>(e[m] | kMaskStoredBit));
  }
  out.push_back('?');
  return out;
}

Bytes CompileEquivalents(std::string_view source) {
  auto lines = Tokenize(source);
  CheckCount(lines, 0xFFFF, "pairs");
  Bytes out;
  sys::Append16(out, static_cast<uint16_t>(lines.size()));
  for (const SourceLine& l : lines) {
    if (l.tokens.size() != 2) Fail(l.number, "expected two texts");
    PutText(out, l.number, Text(l, l.tokens[0]), kMaxEquivalent, "an equivalent");
    PutText(out, l.number, Text(l, l.tokens[1]), kMaxEquivalent, "an equivalent");
  }
  // Two empty texts form the closing pair, which the count at the start does not include.
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes CompileKeywords(std::string_view source) {
  auto lines = Tokenize(source);
  CheckCount(lines, 0xFFFF, "keywords");
  Bytes out;
  sys::Append16(out, static_cast<uint16_t>(lines.size()));
  for (const SourceLine& l : lines) {
    if (l.tokens.size() != 2) Fail(l.number, "expected \"<keyword>\" <flags>");
    const std::string& text = Text(l, l.tokens[0]);
    // An empty keyword marks the end of the table, so it cannot be an entry.
    if (text.empty()) Fail(l.number, "empty keyword");
    PutText(out, l.number, text, kMaxKeyword, "a keyword");
    sys::Append32(out, Word32(l, l.tokens[1]));
  }
  out.push_back(0);
  return out;
}

namespace {

using Symbols = std::map<std::string, uint32_t, std::less<>>;

// Case is significant: Mmm is the abbreviated month and MMM the same in capitals. The map is
// separate from the time one because mm means month here and minutes there.
const Symbols& DateSymbols() {
  static const Symbols s = {{"d", date::kD},       {"dd", date::kDD},       {"m", date::kM},
                            {"mm", date::kMM},     {"Mmm", date::kMmm},     {"Mmmm", date::kMmmm},
                            {"MMM", date::kMMM},   {"MMMM", date::kMMMM},   {"yy", date::kYY},
                            {"yyyy", date::kYYYY}, {"_", date::kSpace}};
  return s;
}

const Symbols& TimeSymbols() {
  static const Symbols s = {{"h", time::kH},         {"hh", time::kHH},      {"H", time::kH24},
                            {"HH", time::kHH24},     {"mm", time::kMinutes}, {"ss", time::kSeconds},
                            {"am", time::kAm},       {"pm", time::kPm},      {"AM", time::kAmCaps},
                            {"PM", time::kPmCaps},   {"_", time::kSpace}};
  return s;
}

// digits, digits/G (grouped by G), digits.D (D decimals), digits.* (free
// decimals) and digits/G.D.
std::optional<uint32_t> DigitsWord(std::string_view w) {
  if (w.substr(0, 6) != "digits") return std::nullopt;
  w.remove_prefix(6);
  // 8 stands for no grouping, so plain digits gives 8 << 15 = 0x00040000, which is
  // number::kDigits.
  uint32_t group = 8;
  // 0 is the value without a decimal part. It differs from digits.0, which stores 8 and gives
  // 0x00440000.
  uint32_t decimals = 0;
  if (!w.empty() && w[0] == '/') {
    if (w.size() < 2 || w[1] < '1' || w[1] > '7') return std::nullopt;
    // Sizes 1 to 7 give 9 to 15, which fits the four-bit field without reaching the decimals.
    group = 8 + static_cast<uint32_t>(w[1] - '0');
    w.remove_prefix(2);
  }
  if (!w.empty() && w[0] == '.') {
    // Exactly one character must follow the point, and the group has to come first: digits.2/3 is
    // refused.
    if (w.size() != 2) return std::nullopt;
    if (w[1] == '*')
      decimals = number::kFreeDecimals;
    else if (w[1] >= '0' && w[1] <= '6')
      decimals = 8 + static_cast<uint32_t>(w[1] - '0');
    else
      return std::nullopt;
    w.remove_prefix(2);
  }
  if (!w.empty()) return std::nullopt;
  // digits/3.2 has group 11 and decimals 10, so the word is 0x00058000 | 0x00500000 = 0x00558000.
  return (group << number::kGroupShift) | (decimals << number::kDecimalShift);
}

}  // namespace

Bytes CompileGrammar(GrammarKind kind, std::string_view source, std::string_view keywords) {
  Symbols keywordFlags;
  for (const SourceLine& l : Tokenize(keywords)) {
    if (l.tokens.size() != 2) Fail(l.number, "keywords: expected \"<keyword>\" <flags>");
    // A keyword listed on several lines collects the flags of all of them, so 0x00800000 and
    // 0x00400000 give 0x00C00000.
    keywordFlags[Text(l, l.tokens[0])] |= Word32(l, l.tokens[1]);
  }
  const bool withSample = kind == GrammarKind::kLong || kind == GrammarKind::kDouble;
  auto symbol = [&](const SourceLine& l, std::string_view w) -> uint32_t {
    if (kind == GrammarKind::kDate || kind == GrammarKind::kTime) {
      const Symbols& s = kind == GrammarKind::kDate ? DateSymbols() : TimeSymbols();
      if (auto it = s.find(w); it != s.end()) return it->second;
    } else {
      // Number grammars know only the space and the digits forms by name; signs, currency and the
      // like must be written as quoted keywords.
      if (w == "_") return number::kSpace;
      if (auto d = DigitsWord(w)) return *d;
    }
    Fail(l.number, "unknown class word " + std::string(w));
  };
  auto lines = Tokenize(source);
  CheckCount(lines, 0xFFFF, "rows");
  Bytes out;
  sys::Append16(out, static_cast<uint16_t>(lines.size()));
  for (const SourceLine& l : lines) {
    if (l.tokens.size() < 3 || l.tokens[1].kind != Token::kEquals) Fail(l.number, "expected \"<picture>\" = <class words>");
    PutText(out, l.number, Text(l, l.tokens[0]), kMaxPicture, "a picture");
    size_t end = l.tokens.size();
    int32_t sample = 0;
    // The sample is the last pair of tokens. It is cut off by lowering end, so the loop below sees
    // class words only.
    if (end >= 2 && l.tokens[end - 2].kind == Token::kWord && l.tokens[end - 2].text == "sample") {
      if (!withSample) Fail(l.number, "only integer and number grammars have samples");
      sample = static_cast<int32_t>(Word32(l, l.tokens[end - 1]));
      end -= 2;
    } else if (withSample) {
      Fail(l.number, "a row of this grammar needs its sample");
    }
    size_t words = 0;
    for (size_t i = 2; i < end; ++i) {
      const Token& t = l.tokens[i];
      uint32_t word = 0;
      if (t.kind == Token::kText) {
        auto it = keywordFlags.find(t.text);
        if (it == keywordFlags.end()) Fail(l.number, "\"" + t.text + "\" is not a keyword of this grammar");
        word = it->second;
      } else if (t.kind == Token::kWord) {
        std::string_view w = t.text;
        // Parts joined by bars are combined into one word: in a date row d|dd gives 0x20000000 |
        // 0x10000000 = 0x30000000. Without a bar, find returns npos and substr takes the whole
        // rest.
        while (!w.empty()) {
          size_t bar = w.find('|');
          word |= symbol(l, w.substr(0, bar));
          w = bar == std::string_view::npos ? std::string_view() : w.substr(bar + 1);
        }
      } else {
        Fail(l.number, "unexpected '" + t.text + "' among the class words");
      }
      // A 0 word ends a row, so a keyword whose flags are 0 would cut the row short.
      if (word == 0) Fail(l.number, "a class word cannot be 0");
      if (++words > kMaxRowWords) Fail(l.number, "a row holds at most 20 class words");
      sys::Append32(out, word);
    }
    // The token count above does not cover this case: a picture followed only by its sample has
    // four tokens but no class word.
    if (words == 0) Fail(l.number, "a row needs at least one class word");
    // The 0 word comes before the sample, so a reader finds the end of the words first and then a
    // fixed 32 bits.
    sys::Append32(out, 0);
    if (withSample) sys::Append32(out, static_cast<uint32_t>(sample));
  }
  out.push_back(0);  // end row: empty picture and a 0 word
  // The end row has no sample, even in grammars whose other rows have one.
  sys::Append32(out, 0);
  return out;
}

Bytes CompileMonthNames(std::string_view source) {
  auto lines = Tokenize(source);
  // The table stores no count, so the number of lines must be exact. Entry 0 is the invalid month,
  // which puts month 1 on the second line.
  if (lines.size() != kMonthCount) throw SourceError("month names: 13 lines are required");
  Bytes out;
  for (const SourceLine& l : lines) {
    if (l.tokens.size() != 2) Fail(l.number, "expected \"<full name>\" \"<abbreviation>\"");
    PutText(out, l.number, Text(l, l.tokens[0]), kMaxMonthName, "a month name");
    PutText(out, l.number, Text(l, l.tokens[1]), kMaxMonthAbbreviation, "an abbreviation");
  }
  return out;
}

// Words are bare here, so the source is scanned without Tokenize, which would refuse unquoted
// characters outside its own syntax.
Bytes CompileGoWords(std::string_view source) {
  Bytes out;
  int line = 0;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t eol = source.find('\n', pos);
    if (eol == std::string_view::npos) eol = source.size();
    std::string_view s = source.substr(pos, eol - pos);
    pos = eol + 1;
    ++line;
    // There is no quoting, so # starts a comment even in the middle of a word.
    if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
      size_t start = i;
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') ++i;
      // Only blanks were left on the line. Storing the empty word would end the list early.
      if (i == start) continue;
      std::string word = sys::Cp1252FromUtf8(s.substr(start, i - start), '\0');
      if (word.find('\0') != std::string::npos) Fail(line, "word holds a character outside code page 1252");
      out.insert(out.end(), word.begin(), word.end());
      out.push_back(0);
    }
  }
  // The empty word that ends the list; a source without words yields just this byte.
  out.push_back(0);
  return out;
}

}  // namespace kelto::nl::tablegen

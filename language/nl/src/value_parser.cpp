// Tokens, row matching and the values of the four grammars.
#include "language/nl/src/value_parser.h"

#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "language/nl/src/sort_keys.h"
#include "language/nl/table_format.h"

namespace kelto::nl {

namespace {

// Turns text into typed values by way of the loaded grammars. Each parse function calls Run, which
// cuts the text into tokens, picks a row and records where the match lies; the function then walks
// the matched tokens and combines their values. A token can start with several class bits, because
// "5" may be a day or a month, and MatchRows clears the bits that the chosen row does not ask for.
// The class tests in the parse functions depend on that narrowing having happened first. Words and
// symbols are compared by sort key, without regard to case.
constexpr uint64_t kWildcardValue = 0xFFFFFFFF;

struct Token {
  size_t start = 0;
  size_t length = 0;
  uint32_t cls = 0;
  uint64_t value = 0;     // digits (saturated), month number or kWildcardValue
  bool space = false;     // a run of white space
  bool wildcard = false;  // the wildcard character, with flag 4
  bool digits = false;    // a digit run (with its grouping and point)
  int32_t decimals = 0;   // digits after the point of a number token
};

bool IsSpace(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint32_t SpaceClass(GrammarKind kind) {
  switch (kind) {
    case GrammarKind::kDate: return date::kSpace;
    case GrammarKind::kTime: return time::kSpace;
    default: return number::kSpace;
  }
}

// The one-character keyword that carries `bit`, or 0.
char KeywordChar(const Grammar& g, uint32_t bit) {
  // Longer keywords are passed over, because the tokenizer compares the result with a single
  // character. The 0 for "none" switches grouping or the decimal point off there.
  for (const Keyword& k : g.keywords)
    if ((k.flags & kCompareMask & bit) && k.text.size() == 1) return k.text[0];
  return 0;
}

uint64_t DigitValue(std::string_view digits) {
  uint64_t v = 0;
  for (char ch : digits) {
    if (!IsDigit(static_cast<uint8_t>(ch))) continue;
    // Above this bound v * 10 + 9 could overflow 64 bits. The maximum returned instead lies beyond
    // every limit used later, so Capped turns it into 0 and ParseLong rejects it.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  return v;
}

class Tokenizer {
 public:
  Tokenizer(const ParseContext& c, const Grammar& g, uint32_t flags)
      : c_(c), g_(g), flags_(flags), space_(SpaceClass(g.kind)) {
    if (g.kind == GrammarKind::kLong || g.kind == GrammarKind::kDouble) {
      group_ = KeywordChar(g, number::kDigits);
      if (g.kind == GrammarKind::kDouble) point_ = KeywordChar(g, number::kPoint);
    }
  }

  std::vector<Token> Run(std::string_view text) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size()) {
      Token t;
      t.start = i;
      uint8_t ch = static_cast<uint8_t>(text[i]);
      bool numeric = g_.kind == GrammarKind::kLong || g_.kind == GrammarKind::kDouble;
      // In the number grammars character 3 has no special meaning and falls through to the
      // branches below.
      if (ch == 3 && (flags_ & kFlagWildcards) && !numeric) {
        t.length = 1;
        t.wildcard = true;
        t.cls = g_.kind == GrammarKind::kDate ? date::kParts : time::kParts;
        t.value = kWildcardValue;
      } else if (IsSpace(ch)) {
        while (i + t.length < text.size() && IsSpace(static_cast<uint8_t>(text[i + t.length]))) ++t.length;
        t.space = true;
        t.cls = space_;
      } else if (IsDigit(ch) || (point_ != 0 && ch == static_cast<uint8_t>(point_) && i + 1 < text.size() &&
                                 IsDigit(static_cast<uint8_t>(text[i + 1])))) {
        // Also reached for a point with a digit right after it, so that ".5" becomes one number
        // token.
        Digits(text, t);
      } else if (IsLetter(ch)) {
        while (i + t.length < text.size() && IsLetter(static_cast<uint8_t>(text[i + t.length]))) ++t.length;
        Letters(text.substr(i, t.length), t);
      } else {
        Symbol(text.substr(i), t);
      }
      // Every branch above leaves a length of at least 1, which is what makes the loop end.
      i += t.length;
      tokens.push_back(t);
    }
    return tokens;
  }

 private:
  // Both bits of 0x22 must be set; one alone does not make a letter.
  bool IsLetter(uint8_t ch) const { return (c_.tables.index[ch].cls & 0x22) == 0x22; }

  void Digits(std::string_view text, Token& t) {
    size_t i = t.start;
    size_t end = i;
    auto run = [&] {
      while (end < text.size() && IsDigit(static_cast<uint8_t>(text[end]))) ++end;
    };
    run();
    if (g_.kind == GrammarKind::kDate || g_.kind == GrammarKind::kTime) {
      t.length = end - i;
      t.digits = true;
      t.value = DigitValue(text.substr(i, t.length));
      t.cls = g_.kind == GrammarKind::kDate ? DateDigits(t.length, end == text.size()) : TimeDigits(t.length);
      return;
    }
    // Grouping characters between digit runs and (numbers only) one point.
    while (group_ != 0 && end > i && end + 1 < text.size() && text[end] == group_ &&
           IsDigit(static_cast<uint8_t>(text[end + 1]))) {
      // A grouping character is taken only between digits: in "5, 6" the comma stays outside the
      // token. The size of the groups is not checked, so with a comma as the grouping character
      // "1,2" reads as 12.
      ++end;
      run();
    }
    bool withPoint = false;
    if (point_ != 0 && end < text.size() && text[end] == point_) {
      // The point belongs to the token even when no digit follows it: "5." has the class with a
      // point and 0 decimals.
      withPoint = true;
      size_t fraction = ++end;
      run();
      t.decimals = static_cast<int32_t>(end - fraction);
    }
    t.length = end - i;
    t.digits = true;
    t.cls = withPoint ? number::kTokenWithPoint : number::kToken;
    // DigitValue skips grouping and point, so "1,234.5" gives 12345 here. That suits integers;
    // ParseDouble reads the token's text again instead.
    t.value = DigitValue(text.substr(i, t.length));
  }

  uint32_t DateDigits(size_t count, bool atEnd) const {
    using namespace date;
    if (atEnd && !(flags_ & kFlagComplete)) {  // more digits may follow
      return count <= 2 ? kD | kDD | kM | kMM | kYY | kYYYY : kYYYY;
    }
    switch (count) {
      case 1: return kD | kM;
      case 2: return kD | kDD | kM | kMM | kYY;
      case 4: return kYYYY;
      // Class 0 shares no bit with any row word, so a run of three digits, or of five and more,
      // keeps a row from matching across it.
      default: return 0;
    }
  }

  static uint32_t TimeDigits(size_t count) {
    using namespace time;
    // Hours, minutes and seconds look alike at this stage; the place in the row decides between
    // them.
    return count <= 2 ? kH | kHH | kH24 | kHH24 | kMinutes | kSeconds : 0;
  }

  void Letters(std::string_view run, Token& t) {
    std::string key = SortKeyOf(c_.tables.sort, run, false);
    // Several keywords may share one key; the token collects the flags of all of them and the row
    // picks.
    for (const Keyword& k : g_.keywords)
      if (k.key == key) t.cls |= k.flags;
    if (g_.kind == GrammarKind::kDate) {
      // Month names match over the token's length.
      for (uint64_t m = 1; m < kMonthCount; ++m) {
        const MonthName& month = c_.tables.months[m];
        // The name is cut to the length of the run, so any beginning of a name matches, and a run
        // longer than the name does not.
        bool full = run.size() <= month.name.size() &&
                    SortKeyOf(c_.tables.sort, std::string_view(month.name).substr(0, run.size()), false) == key;
        bool abbreviation = run.size() <= month.abbreviation.size() &&
                            SortKeyOf(c_.tables.sort, std::string_view(month.abbreviation).substr(0, run.size()),
                                      false) == key;
        if (!full && !abbreviation) continue;
        if (full) t.cls |= date::kMmmm | date::kMMMM;
        if (abbreviation) t.cls |= date::kMmm | date::kMMM;
        t.value = m;
        // The first month that fits wins: where months 6 and 7 are "June" and "July", "ju" gives
        // 6.
        break;
      }
    }
    // An unknown word can therefore end a row: in "5kg" the integer 5 is complete if "kg" is no
    // keyword.
    if (t.cls == 0) t.cls = kSeparator;  // other letters
  }

  void Symbol(std::string_view rest, Token& t) {
    size_t best = 0;
    uint32_t flags = 0;
    for (const Keyword& k : g_.keywords) {
      size_t n = k.text.size();
      if (n > rest.size() || n < best) continue;
      if (SortKeyOf(c_.tables.sort, rest.substr(0, n), false) != k.key) continue;
      // A longer keyword replaces the flags of shorter ones, while keywords of equal length add
      // theirs together.
      if (n > best) flags = 0;
      best = n;
      flags |= k.flags;
    }
    // With no keyword found, one byte is consumed and the token has class 0: it fits no row word
    // and does not end a row either.
    t.length = best > 0 ? best : 1;
    t.cls = flags;
  }

  const ParseContext& c_;
  const Grammar& g_;
  uint32_t flags_;
  uint32_t space_;  // the grammar's white-space class
  char group_ = 0;  // digit-grouping character of a number grammar
  char point_ = 0;  // decimal point of the number grammar
};

struct Match {
  size_t first = 0;  // first token
  // Points into the grammar's rows, so the grammar must outlive the match.
  const GrammarRow* row = nullptr;
};

std::optional<Match> MatchRows(const Grammar& g, std::vector<Token>& tokens, uint32_t flags) {
  size_t s = 0;
  // Without kFlagStartHere the start of the text may lie inside a word, so nothing is chosen until
  // a run of white space has been passed.
  bool mayChoose = (flags & kFlagStartHere) != 0;
  while (s < tokens.size()) {
    const GrammarRow* best = nullptr;
    for (const GrammarRow& row : g.rows) {
      size_t k = row.words.size();
      if (k > tokens.size() - s) continue;  // the text ends before the row's last word
      bool matches = true;
      for (size_t i = 0; i < k && matches; ++i) matches = (tokens[s + i].cls & row.words[i] & kCompareMask) != 0;
      if (!matches) continue;
      // A row that reaches the end of the text might go on in text still to come, so it counts
      // only with kFlagComplete. Elsewhere the token after it must be a separator.
      bool complete = s + k == tokens.size() ? (flags & kFlagComplete) != 0 : (tokens[s + k].cls & kSeparator) != 0;
      // The strict comparison lets the earlier row win among rows of equal length, so the order of
      // the rows matters.
      if (complete && (best == nullptr || k > best->words.size())) best = &row;
    }
    if (best != nullptr && mayChoose) {
      // From here on a "5" that could be day or month carries only the meaning this row gives it.
      for (size_t i = 0; i < best->words.size(); ++i) tokens[s + i].cls &= best->words[i];
      return Match{s, best};
    }
    // The next try starts behind the next white space, never in the middle of a word; without any
    // further white space the search is over.
    size_t j = s;
    while (j < tokens.size() && !tokens[j].space) ++j;
    if (j >= tokens.size()) break;
    s = j + 1;
    mayChoose = true;
  }
  return std::nullopt;
}

template <typename Value>
std::optional<Match> Run(const ParseContext& c, const Grammar& g, std::string_view text, uint32_t flags,
                         std::vector<Token>& tokens, Value& out) {
  tokens = Tokenizer(c, g, flags).Run(text);
  auto m = MatchRows(g, tokens, flags);
  if (m) {
    const Token& first = tokens[m->first];
    // Needs a row of at least one word. White space between the first and last token counts in the
    // length.
    const Token& last = tokens[m->first + m->row->words.size() - 1];
    out.found = true;
    out.start = first.start;
    out.length = last.start + last.length - first.start;
  }
  return m;
}

// An excessive value becomes 0 rather than the limit: month 13 gives 0, not 12.
int32_t Capped(uint64_t value, uint64_t max) { return value > max ? 0 : static_cast<int32_t>(value); }

// The tokens that the chosen row matched.
std::span<const Token> Matched(const Match& m, const std::vector<Token>& tokens) {
  // The span looks into the caller's vector, which must stay alive and unchanged while it is used.
  return std::span<const Token>(tokens).subspan(m.first, m.row->words.size());
}

// Only the opening bracket counts, not the closing one, so "(5)" changes sign once and gives -5.
bool Negates(const Token& t) { return (t.cls & kCompareMask & (number::kMinus | number::kOpen)) != 0; }

}  // namespace

DateValue ParseDate(const ParseContext& c, std::string_view text, uint32_t flags) {
  DateValue out;
  std::vector<Token> tokens;
  auto m = Run(c, c.tables.date, text, flags, tokens, out);
  if (!m) return out;
  // With wildcards allowed, -1 marks a field that was a wildcard or did not occur in the row,
  // which keeps it apart from a 0 that was read or capped.
  int32_t start = (flags & kFlagWildcards) ? -1 : 0;
  out.month = out.day = out.year = start;
  for (const Token& t : Matched(*m, tokens)) {
    if (t.wildcard) continue;
    if (t.cls & date::kMonth) out.month = Capped(t.value, 12);
    if (t.cls & date::kDay) out.day = Capped(t.value, 31);
    if (t.cls & date::kYYYY) out.year = Capped(t.value, 9999);
    if (t.cls & date::kYY) {
      // With kFlagYear2000, 49 gives 2049 and 50 gives 1950; without it both fall in the 1900s.
      int32_t yy = Capped(t.value, 99);
      out.year = ((flags & kFlagYear2000) && yy <= 49 ? 2000 : 1900) + yy;
    }
  }
  return out;
}

TimeValue ParseTime(const ParseContext& c, std::string_view text, uint32_t flags) {
  TimeValue out;
  std::vector<Token> tokens;
  auto m = Run(c, c.tables.time, text, flags, tokens, out);
  if (!m) return out;
  int32_t start = (flags & kFlagWildcards) ? -1 : 0;
  out.hour = out.minute = out.second = start;
  bool am = false, pm = false;
  for (const Token& t : Matched(*m, tokens)) {
    if (t.wildcard) continue;
    if (t.cls & time::kHour12) out.hour = Capped(t.value, 12);
    if (t.cls & time::kHour24) out.hour = Capped(t.value, 23);
    if (t.cls & time::kMinutes) out.minute = Capped(t.value, 60);
    if (t.cls & time::kSeconds) out.second = Capped(t.value, 60);
    am |= (t.cls & time::kAmWords) != 0;
    pm |= (t.cls & time::kPmWords) != 0;
  }
  // Applied after the loop, because the am or pm word may stand before or after the hour. 12 am
  // becomes 0, 12 pm stays 12, 3 pm becomes 15, and an hour of -1 is left alone.
  if (am && out.hour == 12) out.hour = 0;
  if (pm && out.hour >= 1 && out.hour <= 11) out.hour += 12;
  return out;
}

LongValue ParseLong(const ParseContext& c, std::string_view text, uint32_t flags) {
  LongValue out;
  std::vector<Token> tokens;
  auto m = Run(c, c.tables.integer, text, flags, tokens, out);
  if (!m) return out;
  // Kept in 64 bits: a value beyond 32 bits is no integer of this grammar.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t value = 1;
  for (const Token& t : Matched(*m, tokens)) {
    if (t.digits) {
      // Both factors are at most 2^31 in size, so their product fits 64 bits. The fresh result
      // also drops the match that Run has already recorded.
      if (t.value > static_cast<uint64_t>(kLimit)) return LongValue{};
      value *= static_cast<int64_t>(t.value);
      if (value > kLimit || value < -kLimit) return LongValue{};
    } else if (Negates(t)) {
      value = -value;
    }
  }
  // 2^31 itself had to pass the loop, since a minus may still follow it: -2147483648 is valid,
  // 2147483648 is not.
  if (value >= kLimit) return LongValue{};
  out.value = static_cast<int32_t>(value);
  return out;
}

DoubleValue ParseDouble(const ParseContext& c, std::string_view text, uint32_t flags) {
  DoubleValue out;
  std::vector<Token> tokens;
  auto m = Run(c, c.tables.number, text, flags, tokens, out);
  if (!m) return out;
  const char group = KeywordChar(c.tables.number, number::kDigits);
  double value = 1;
  for (const Token& t : Matched(*m, tokens)) {
    if (t.digits) {
      // from_chars knows no grouping and expects '.' in every locale. The token holds only digits,
      // grouping and the point, so whatever is neither digit nor grouping must be the point:
      // "1.234,5" with '.' as grouping becomes "1234.5".
      std::string plain;  // digits and the point, without grouping
      for (char ch : text.substr(t.start, t.length)) {
        if (IsDigit(static_cast<uint8_t>(ch))) plain.push_back(ch);
        else if (ch != group) plain.push_back('.');
      }
      double v = 0;
      std::from_chars(plain.data(), plain.data() + plain.size(), v);
      value *= v;
      out.decimals = t.decimals;
    } else if (Negates(t)) {
      value = -value;
    }
  }
  out.value = value;
  return out;
}

}  // namespace kelto::nl

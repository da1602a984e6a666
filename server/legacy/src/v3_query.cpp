// The 3.x query language: tokenizer, parser and query map.
// Locations 5360-5379.
#include "server/legacy/v3_query.h"

#include <cstring>

#include "lib/srvutil/server_msg.h"
#include "platform/sys/text1252.h"

namespace kelto::legacy {

using srv::ServerMsg_Text;

namespace {

// Character classes and lexer modes.
constexpr uint32_t kBlank = 1, kBrackets = 2, kParens = 4, kCompare = 8, kOperators = 16, kQuote = 32,
                   kSlash = 64, kComma = 128, kColon = 256, kAt = 512, kEnd = 8192;
// These two bits are switches, not classes: the first reads words by the infobase's break table,
// the second turns the operator words into operators.
constexpr uint32_t kBreakWords = 0x4000, kKeywords = 0x8000;
// A mode is the set of classes that end a word and stand as tokens of their own. kModeName,
// 0x21C2, holds the end, colon, comma, slash and brackets but no blank, so a name keeps its inner
// spaces; kModeKeyword adds the blank and so stops after one word.
constexpr uint32_t kModeQuery = 0xA03F, kModeQueryColon = 0xA13F, kModeAfterPhrase = 0xA27F, kModeName = 0x21C2,
                   kModeKeyword = 0x21C3, kModePhrase = 0x603F;

uint32_t ClassOf(uint8_t b) {
  if (b == 0) return kEnd;
  if (b <= 32) return kBlank;
  switch (b) {
    case '[': case ']': return kBrackets;
    case '(': case ')': return kParens;
    case '<': case '=': case '>': return kCompare;
    case '&': case '^': case '|': case '~': return kOperators;
    case '"': return kQuote;
    case '/': return kSlash;
    case ',': return kComma;
    case ':': return kColon;
    case '@': return kAt;
    // No mode holds 1024, so these stay inside a word, and Advance can tell which characters to
    // escape in a quoted one.
    case '$': case '%': case '*': case '?': return 1024;
    default: return 0;
  }
}

// Primary indexes a table by the distance from kEq, so kEq to kGe must keep this order.
enum class Tok {
  kEnd, kWord, kLBracket, kRBracket, kQuote, kSlash, kAt, kColon, kComma, kAnd, kOr, kXor, kNot,
  kEq, kNe, kLt, kLe, kGt, kGe, kLParen, kRParen, kNonWord
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // a word's characters (quotes resolved)
  size_t start = 0, length = 0;
  bool quoted = false;
};

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (sys::Lower1252(static_cast<uint8_t>(a[i])) != sys::Lower1252(static_cast<uint8_t>(b[i]))) return false;
  }
  return true;
}

// A non-empty word that begins the keyword (Lev is Level).
bool LeadsKeyword(std::string_view word, uint32_t id) {
  const std::string_view keyword = ServerMsg_Text(id);
  return !word.empty() && word.size() <= keyword.size() && SameNoCase(word, keyword.substr(0, word.size()));
}

std::string Trimmed(std::string s) {
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 32) s.pop_back();
  return s;
}

// Error throws it and Run catches it, so parsing ends with the nodes made so far and the error
// node after them.
struct Stop {};  // the parse ended at an error node

// A recursive-descent parser that puts out nodes in postfix order. Primary and the lists above it
// start with their first token in tok_ and leave the token after their text there. And binds
// loosest, then xor, then or, with not tightest: a & b | c gives a b c | &.
class Parser {
 public:
  Parser(V3QueryNames& names, std::string_view query, V3Partition& partition)
      : names_(names), text_(query), partition_(partition) {
    // The text ends at its first zero byte, as a C string would.
    if (auto z = text_.find('\0'); z != std::string::npos) text_.resize(z);
  }

  // Expansion waits until the parse is over, as it can cut the node list short. The nodes are
  // moved out, so a parser serves one query.
  std::vector<V3QueryNode> Run() {
    try {
      Query();
    } catch (const Stop&) {
    }
    Expand();
    return std::move(nodes_);
  }

 private:
  // What the enclosing scopes hand to the terms and operators inside them; Scope saves it and puts
  // it back, so nothing leaks past the closing bracket.
  struct State {
    uint32_t level = 0;
    std::string level_name;
    uint32_t klass = 0;
    bool has_class = false;  // inside a field, highlighter, note, popup, destination or bookmark
    std::string scope;
    bool in_scope = false;
    uint32_t klass_or(const V3QueryNames& names) const { return has_class ? klass : names.text_class; }
  };

  // Past the end it gives 0, which ClassOf calls kEnd, so a look at the next character needs no
  // bounds test.
  uint8_t At(size_t i) const { return i < text_.size() ? static_cast<uint8_t>(text_[i]) : 0; }

  // ---- Tokenizer ----

  // Whether the character at i belongs to a word whose character before it
  // has the class `previous`: a word's first character stands after class 1,
  // whatever precedes it in the text, as the record scanner reads words (an
  // infobase's letters admit only classes 1 and 2 before them, so taking a
  // blank's or a quote's class there split every word after its first
  // letter, and no phrase was ever found).
  bool Admits(size_t i, uint8_t previous) const {
    const uint8_t* breaks = names_.WordBreaks();
    if (breaks == nullptr) return ClassOf(At(i)) == 0 || ClassOf(At(i)) == 1024;
    // Six bytes per character: byte 0 is its own class, byte 1 admits it by the class before, byte
    // 4 by the class after, and bytes 2 and 3 only when both fit. At the end of the text the class
    // after is that of byte zero.
    const uint8_t* e = breaks + 6 * At(i);
    const uint8_t next = breaks[6 * At(i + 1)];
    return (previous & e[1]) != 0 || (next & e[4]) != 0 || ((previous & e[2]) != 0 && (next & e[3]) != 0);
  }
  uint8_t BreakClass(size_t i) const {
    const uint8_t* breaks = names_.WordBreaks();
    return breaks != nullptr ? breaks[6 * At(i)] : 0;
  }

  // Reads one token from pos_ into tok_. The order of the tests matters: a single quote starts a
  // word in any mode, and the double quote is seen before the break table could take it.
  void Advance(uint32_t mode) {
    // The end may be read once; a caller that moves on past it stops with an error unless the
    // position was set back.
    if (ended_) Error(1);
    size_t i = pos_;
    while (i < text_.size() && ClassOf(At(i)) == kBlank) ++i;
    Token t;
    t.start = i;
    const uint8_t c = At(i);
    if (c == 0) {
      t.kind = Tok::kEnd;
      ended_ = true;
    } else if (c == '\'') {
      if (i + 1 >= text_.size()) {
        t.kind = Tok::kEnd;
        ended_ = true;
        i = text_.size();
      } else {
        t.kind = Tok::kWord;
        t.quoted = true;
        // A doubled quote stands for one; without a closing quote the word runs to the end of the
        // text.
        size_t j = i + 1;
        for (; j < text_.size(); ++j) {
          const char ch = text_[j];
          if (ch == '\'') {
            if (At(j + 1) == '\'') {
              t.text += '\'';
              ++j;
              continue;
            }
            ++j;
            break;
          }
          // 'a*b' becomes a\*b, and a final escaped $ or % is left alone by Expand.
          if (ClassOf(static_cast<uint8_t>(ch)) == 1024) t.text += '\\';
          t.text += ch;
        }
        i = j;
      }
    } else if ((mode & kQuote) && c == '"') {
      t.kind = Tok::kQuote;
      ++i;
    } else if (mode & kBreakWords) {
      if (Admits(i, 1)) {
        // Later characters are admitted by the class of the one before, and a double quote ends
        // the word whatever the table says.
        size_t j = i + 1;
        while (j < text_.size() && At(j) != '"' && Admits(j, BreakClass(j - 1))) ++j;
        t.kind = Tok::kWord;
        t.text.assign(text_, i, j - i);
        i = j;
      } else {
        t.kind = Tok::kNonWord;
        t.text.assign(1, static_cast<char>(c));
        ++i;
      }
    } else if (ClassOf(c) & mode) {
      const uint8_t n = At(i + 1);
      ++i;
      switch (c) {
        case '&': t.kind = Tok::kAnd; break;
        case '|': t.kind = Tok::kOr; break;
        case '~': t.kind = Tok::kXor; break;
        case '^': t.kind = Tok::kNot; break;
        case '(': t.kind = Tok::kLParen; break;
        case ')': t.kind = Tok::kRParen; break;
        case '[': t.kind = Tok::kLBracket; break;
        case ']': t.kind = Tok::kRBracket; break;
        case ',': t.kind = Tok::kComma; break;
        case '/': t.kind = Tok::kSlash; break;
        case ':': t.kind = Tok::kColon; break;
        case '@': t.kind = Tok::kAt; break;
        case '=': t.kind = Tok::kEq; break;
        case '<':
          t.kind = n == '=' ? Tok::kLe : n == '>' ? Tok::kNe : Tok::kLt;
          if (n == '=' || n == '>') ++i;
          break;
        case '>':
          t.kind = n == '=' ? Tok::kGe : Tok::kGt;
          if (n == '=') ++i;
          break;
        default:  // a blank or the quote as a delimiter of this mode
          t.kind = Tok::kNonWord;
          t.text.assign(1, static_cast<char>(c));
      }
    } else {
      size_t j = i;
      while (j < text_.size() && (ClassOf(At(j)) & mode) == 0) ++j;
      t.kind = Tok::kWord;
      t.text.assign(text_, i, j - i);
      i = j;
      // The operator words must match in full. Quoted words took an earlier branch and stay plain
      // words, as do those in names and phrases.
      if (mode & kKeywords) {
        static constexpr struct {
          uint32_t id;
          Tok kind;
        } kOps[] = {{3000, Tok::kAnd}, {3001, Tok::kOr}, {3002, Tok::kXor}, {3003, Tok::kNot}};
        for (const auto& op : kOps) {
          if (SameNoCase(t.text, ServerMsg_Text(op.id))) t.kind = op.kind;
        }
      }
    }
    t.length = i - t.start;
    pos_ = i;
    tok_ = std::move(t);
  }

  // Reads the current token again in another mode.
  void Reread(uint32_t mode) {
    // For a phrase followed by x/y, kModeAfterPhrase stops after x; read again in kModeQuery it is
    // the one word x/y. The flag is cleared because the token may have been the end.
    pos_ = tok_.start;
    ended_ = false;
    Advance(mode);
  }

  // ---- Nodes ----

  V3QueryNode& Emit(uint16_t code, uint32_t value, std::string text = {}, std::string scope = {}) {
    V3QueryNode n;
    n.code = code;
    n.value = value;
    if (text.size() > kV3TermMax) text.resize(kV3TermMax);
    n.text = std::move(text);
    if (scope.size() > kV3TermMax) scope.resize(kV3TermMax);
    n.scope = std::move(scope);
    nodes_.push_back(std::move(n));
    // The reference holds until the next Emit, which may move the vector.
    return nodes_.back();
  }

  // Must run before the next Advance: the source span comes from tok_, the term itself.
  void EmitTerm(uint16_t code, uint32_t value, std::string text, std::string scope) {
    V3QueryNode& n = Emit(code, value, std::move(text), std::move(scope));
    n.source = tok_.start;
    n.source_length = static_cast<uint16_t>(std::min<size_t>(tok_.length, kV3TermMax));
  }

  // Inside a level scope the operator itself carries the level, its id as the value and its name
  // as the scope.
  void EmitOp(uint16_t plain, uint16_t scoped) {
    if (state_.level != 0) {
      Emit(scoped, state_.level, {}, state_.level_name);
    } else {
      Emit(plain, 0);
    }
  }

  // Messages start at 3100, so Error(36, name) takes text 3136 and puts the name in place of its
  // %s.
  [[noreturn]] void Error(int n, const std::string& insert = {}) {
    std::string text = ServerMsg_Text(static_cast<uint32_t>(3100 + n));
    if (n == 36 || n == 37 || n == 38 || n == 39 || n == 40) {
      if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, insert);
    }
    Emit(kV3NodeError, 0, std::move(text));
    throw Stop{};
  }

  // ---- Grammar ----

  void Query() {
    Advance(kModeQuery);
    if (tok_.kind == Tok::kLBracket) {
      const size_t bracket = tok_.start;
      Advance(kModeKeyword);
      if (tok_.kind != Tok::kWord) Error(45);
      // Only a leading bracket can name the partition, by the level id in words[0]; it gives no
      // node, so a query of nothing else ends in Error(0). Any other keyword sends the reader back
      // to the bracket, to be parsed as a scope.
      if (LeadsKeyword(tok_.text, 3012)) {
        Advance(kModeName);
        if (tok_.kind != Tok::kWord) Error(2);
        const std::string name = Trimmed(tok_.text);
        uint32_t id = 0;
        if (!names_.Level(name, id)) Error(36, name);
        partition_.words[0] = id;
        Advance(kModeName);
        if (tok_.kind != Tok::kRBracket) Error(21);
        Advance(kModeQuery);
      } else {
        pos_ = bracket;
        ended_ = false;
        Advance(kModeQuery);
      }
    }
    if (tok_.kind != Tok::kEnd) AndList(Tok::kEnd);
    if (nodes_.empty()) Error(0);
  }

  // Two operands side by side are joined as by an and: a b gives a b &. The result counts
  // operands, a group in parentheses as one, and LevelScope needs that count.
  int AndList(Tok terminator) {
    int n = XorList();
    while (tok_.kind != Tok::kEnd && tok_.kind != terminator) {
      if (tok_.kind == Tok::kAnd) Advance(kModeQuery);
      n += XorList();
      EmitOp(kV3NodeAnd, kV3NodeLevelAnd);
    }
    return n;
  }

  int XorList() {
    int n = OrList();
    while (tok_.kind == Tok::kXor) {
      Advance(kModeQuery);
      n += OrList();
      EmitOp(kV3NodeXor, kV3NodeLevelXor);
    }
    return n;
  }

  int OrList() {
    int n = Primary();
    while (tok_.kind == Tok::kOr) {
      Advance(kModeQuery);
      n += Primary();
      EmitOp(kV3NodeOr, kV3NodeLevelOr);
    }
    return n;
  }

  int Primary() {
    // Parentheses, not and scopes nest by recursion: a hostile text of
    // thousands of them would run the parsing thread out of stack.
    if (depth_ == kMaxNesting) Error(35);
    ++depth_;
    // The destructor lowers the depth on each way out, an error's throw included.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    for (;;) {
      switch (tok_.kind) {
        case Tok::kWord:
          EmitTerm(kV3NodeWord, state_.klass_or(names_), tok_.text, state_.scope);
          Advance(kModeQuery);
          return 1;
        case Tok::kEq: case Tok::kLt: case Tok::kLe: case Tok::kNe: case Tok::kGt: case Tok::kGe: {
          static constexpr uint16_t kCodes[] = {kV3NodeEqual, kV3NodeNotEqual, kV3NodeLess, kV3NodeLessEqual,
                                                kV3NodeGreater, kV3NodeGreaterEqual};
          const uint16_t code = kCodes[static_cast<int>(tok_.kind) - static_cast<int>(Tok::kEq)];
          Advance(kModeQuery);
          if (tok_.kind != Tok::kWord) Error(22);
          EmitTerm(code, state_.klass_or(names_), tok_.text, state_.scope);
          Advance(kModeQuery);
          return 1;
        }
        case Tok::kNot:
          Advance(kModeQuery);
          // A single operand is taken, so in ^a | b the not applies to a alone.
          Primary();
          Emit(kV3NodeNot, 0);
          return 1;
        case Tok::kLParen:
          Advance(kModeQuery);
          AndList(Tok::kRParen);
          // A missing ')' at the end of the text is accepted.
          if (tok_.kind == Tok::kRParen) Advance(kModeQuery);
          return 1;
        case Tok::kQuote:
          Phrase();
          return 1;
        case Tok::kLBracket:
          Scope();
          return 1;
        // A stray closer before an operand is passed over: a ) b reads as a b.
        case Tok::kRBracket: case Tok::kRParen:
          Advance(kModeQuery);
          continue;
        default:
          Error(state_.in_scope ? 21 : 44);
      }
    }
  }

  // a b c in quotes gives a b & c &, five nodes, and that count goes in the high half of the
  // operator's value, where V3Phrase_Collect reads it; the low half is the distance, 0 when none
  // is given.
  void Phrase() {
    int count = 0, words = 0;
    for (;;) {
      Advance(kModePhrase);
      if (tok_.kind == Tok::kEnd) Error(23);
      if (tok_.kind == Tok::kQuote) break;
      EmitTerm(tok_.kind == Tok::kNonWord ? kV3NodeNonWord : kV3NodeWord, state_.klass_or(names_), tok_.text,
               state_.scope);
      ++count;
      if (++words >= 2) {
        // Not EmitOp, even inside a level scope: V3Phrase_Collect counts words by plain ands and
        // would pass over a level's and.
        Emit(kV3NodeAnd, 0);
        ++count;
      }
    }
    if (words == 0) Error(22);
    const uint32_t nodes = static_cast<uint32_t>(std::min(count, 0xFFFF)) << 16;
    Advance(kModeAfterPhrase);
    if (tok_.kind == Tok::kSlash || tok_.kind == Tok::kAt) {
      const uint16_t code = tok_.kind == Tok::kSlash ? kV3NodeWithin : kV3NodeNear;
      Advance(kModeQuery);
      uint32_t n = 0;
      // Nine digits at most keep n within 32 bits; a longer word leaves 0 and so ends in
      // Error(24). The limit of 32767 keeps n clear of the node count in the high half.
      if (tok_.kind == Tok::kWord && tok_.text.size() <= 9) {
        for (char ch : tok_.text) {
          if (ch < '0' || ch > '9') break;
          n = n * 10 + static_cast<uint32_t>(ch - '0');
        }
      }
      if (n < 1 || n > 32767) Error(24);
      Emit(code, nodes | n);
      Advance(kModeQuery);
    } else {
      Emit(kV3NodeWithin, nodes);
      // The token was read with / and @ as delimiters, which they are not in an ordinary query.
      if (tok_.kind != Tok::kEnd) Reread(kModeQuery);
    }
  }

  void Scope() {
    Advance(kModeKeyword);
    // The first keyword that the word leads wins, so the order decides where a short form fits
    // more than one.
    static constexpr uint32_t kKeywordIds[] = {3006, 3007, 3008, 3004, 3005, 3009, 3010, 3011, 3017};
    uint32_t which = 0;
    if (tok_.kind == Tok::kWord) {
      for (uint32_t id : kKeywordIds) {
        if (LeadsKeyword(tok_.text, id)) {
          which = id;
          break;
        }
      }
    }
    if (which == 0) Error(43);
    const State saved = state_;
    state_.in_scope = true;
    switch (which) {
      case 3006: case 3017: LevelScope(which == 3006); break;
      case 3007: case 3008: FieldScope(which == 3007); break;
      case 3004: case 3005: NoteScope(which == 3004 ? names_.note_class : names_.popup_class, ServerMsg_Text(which)); break;
      case 3009: GroupScope(); break;
      default: TargetScope(which == 3010); break;
    }
    state_ = saved;
  }

  // ']' already current: past it in query mode.
  void CloseScope() { Advance(kModeQuery); }

  void LevelScope(bool level_keyword) {
    Advance(kModeName);
    if (tok_.kind != Tok::kWord) Error(2);
    const std::string name = Trimmed(tok_.text);
    uint32_t id = 0;
    if (!names_.Level(name, id)) Error(36, name);
    state_.level = id;
    state_.level_name = name;
    state_.scope = name;
    const size_t name_start = tok_.start;
    Advance(kModeName);
    // A level name alone or with an empty query gives one kV3NodeLevel; level 0 ends in Error(39)
    // instead.
    auto all_of_level = [&] {
      if (id == 0) Error(39, names_.LevelName(0));
      V3QueryNode& n = Emit(kV3NodeLevel, id, {}, name);
      n.source = 0;
      n.source_length = 0;
      CloseScope();
    };
    (void)name_start;
    if (tok_.kind == Tok::kRBracket) {
      all_of_level();
    } else if (tok_.kind == Tok::kColon && level_keyword) {
      Advance(kModeQuery);
      if (tok_.kind == Tok::kRBracket) {
        all_of_level();
        return;
      }
      const int n = AndList(Tok::kRBracket);
      if (tok_.kind != Tok::kRBracket) Error(21);
      // With two or more operands the operators already carry the level. A lone one has none, so
      // this node wraps it: for level P, the query a gives a and then the scope of P.
      if (n == 1 && id != 0) Emit(kV3NodeLevelScope, id, {}, name);
      CloseScope();
    } else if (tok_.kind == Tok::kSlash || (!level_keyword && tok_.kind == Tok::kComma)) {
      Headings(id, level_keyword);
    } else {
      Error(41);
    }
  }

  // Each comma goes one level down, and the parts are joined by plain ands: /One,Two: x gives One
  // Two & x &. The query after the colon still runs with the first level in state_.
  void Headings(uint32_t id, bool level_keyword) {
    if (id == 0) Error(40, names_.LevelName(0));
    Advance(kModeName);
    if (tok_.kind != Tok::kWord) Error(8);
    EmitTerm(kV3NodeHeading, id, Trimmed(tok_.text), names_.LevelName(id));
    Advance(kModeName);
    uint32_t level = id;
    while (tok_.kind == Tok::kComma) {
      uint32_t below = 0;
      if (!names_.LevelBelow(level, below)) Error(40, names_.LevelName(0));
      level = below;
      Advance(kModeName);
      if (tok_.kind != Tok::kWord) Error(8);
      EmitTerm(kV3NodeHeading, level, Trimmed(tok_.text), names_.LevelName(level));
      Emit(kV3NodeAnd, 0);
      Advance(kModeName);
    }
    if (tok_.kind == Tok::kRBracket) {
      CloseScope();
    } else if (level_keyword && tok_.kind == Tok::kColon) {
      Advance(kModeQuery);
      AndList(Tok::kRBracket);
      if (tok_.kind != Tok::kRBracket) Error(21);
      Emit(kV3NodeAnd, 0);
      CloseScope();
    } else {
      Error(42);
    }
  }

  void FieldScope(bool field) {
    Advance(kModeName);
    if (tok_.kind != Tok::kWord) Error(field ? 3 : 4);
    const std::string name = Trimmed(tok_.text);
    uint32_t item = 0;
    if (!(field ? names_.Field(name, item) : names_.Highlighter(name, item))) Error(field ? 37 : 38, name);
    state_.klass = item;
    state_.has_class = true;
    state_.scope = name;
    Advance(kModeName);
    auto has_class = [&] {
      V3QueryNode& n = Emit(kV3NodeHasClass, item, {}, name);
      n.source = 0;
      CloseScope();
    };
    if (tok_.kind == Tok::kRBracket) {
      has_class();
    } else if (tok_.kind == Tok::kColon) {
      Advance(kModeQuery);
      if (tok_.kind == Tok::kRBracket) {
        has_class();
        return;
      }
      AndList(Tok::kRBracket);
      if (tok_.kind != Tok::kRBracket) Error(21);
      CloseScope();
    } else {
      Error(19);
    }
  }

  // No name follows the keyword, so the colon is optional: kModeQueryColon makes it a token of its
  // own, and the query may also start at once.
  void NoteScope(uint32_t item, const std::string& name) {
    state_.klass = item;
    state_.has_class = true;
    state_.scope = name;
    Advance(kModeQueryColon);
    if (tok_.kind == Tok::kColon) Advance(kModeQuery);
    if (tok_.kind == Tok::kRBracket) {
      Emit(kV3NodeHasClass, item, {}, name);
      CloseScope();
      return;
    }
    AndList(Tok::kRBracket);
    if (tok_.kind != Tok::kRBracket) Error(21);
    CloseScope();
  }

  // The group is an operand beside the query, not a class for its terms: group g with the query a
  // gives g a &, and a keeps the value it would have outside.
  void GroupScope() {
    Advance(kModeName);
    if (tok_.kind != Tok::kWord) Error(5);
    const std::string name = Trimmed(tok_.text);
    state_.scope = name;
    Advance(kModeName);
    if (tok_.kind == Tok::kRBracket) {
      Emit(kV3NodeGroup, 0, name, name);
      CloseScope();
    } else if (tok_.kind == Tok::kColon) {
      Emit(kV3NodeGroup, 0, name, name);
      Advance(kModeQuery);
      if (tok_.kind != Tok::kRBracket) {
        AndList(Tok::kRBracket);
        if (tok_.kind != Tok::kRBracket) Error(21);
        EmitOp(kV3NodeAnd, kV3NodeLevelAnd);
      }
      CloseScope();
    } else {
      Error(19);
    }
  }

  void TargetScope(bool destination) {
    const uint32_t item = destination ? names_.destination_class : names_.bookmark_class;
    const std::string scope = ServerMsg_Text(destination ? 3010 : 3011);
    state_.klass = item;
    state_.has_class = true;
    state_.scope = scope;
    Advance(kModeName);
    if (tok_.kind == Tok::kColon) Advance(kModeName);
    if (tok_.kind == Tok::kRBracket) {
      Emit(kV3NodeHasClass, item, {}, scope);
      CloseScope();
    } else if (tok_.kind == Tok::kWord) {
      const std::string name = Trimmed(tok_.text);
      // The name is turned into a number and sought as a word: number 12 gives the term 12 with
      // the class as its value.
      const uint32_t number = destination ? names_.Destination(name) : names_.Bookmark(name);
      EmitTerm(kV3NodeWord, item, std::to_string(number), scope);
      Advance(kModeName);
      if (tok_.kind == Tok::kRBracket) {
        CloseScope();
      } else if (tok_.kind != Tok::kEnd) {
        // Name mode may cut a token differently from a query, so it is read again for the list
        // around this scope.
        Reread(kModeQuery);
      }
    } else {
      Error(destination ? 6 : 7);
    }
  }

  // ---- Suffix expansion ----

  void Expand() {
    // A final % widens a word to its stem associations, $ to its synonyms; comparison nodes are
    // left as they are. The result is the list of zero-ended words that Alternatives splits.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      V3QueryNode& n = nodes_[i];
      if (n.code != kV3NodeWord || n.text.empty()) continue;
      const char last = n.text.back();
      if (last != '$' && last != '%') continue;
      // A quoted wildcard is literal.
      if (n.text.size() >= 2 && n.text[n.text.size() - 2] == '\\') continue;
      // The suffix goes before the lookup, so run% stays as run when no association qualifies.
      n.text.pop_back();
      std::vector<V3QueryNames::Association> found;
      if (!names_.Associations(n.text, last == '%', found)) {
        nodes_.resize(i + 1);
        V3QueryNode& e = nodes_[i];
        e.code = kV3NodeError;
        e.value = 0;
        e.text = ServerMsg_Text(3146);
        return;
      }
      std::string list;
      for (const auto& a : found) {
        const bool stem = a.kind == 0x6000 || a.kind == 0x9000 || a.kind == 0xF000;
        const bool synonym = a.kind == 0x3000 || a.kind == 0xF000;
        if (!(last == '%' ? stem : synonym)) continue;
        std::string_view w = a.word;
        if (!w.empty() && w.front() == '.') w.remove_prefix(1);
        if (w.empty()) continue;
        // The word and its zero byte must fit with a byte to spare; the first that doesn't ends
        // the list.
        if (list.size() + w.size() + 1 > kV3ExpansionBytes - 1) break;
        list.append(w);
        list.push_back('\0');
      }
      if (!list.empty()) n.text = std::move(list);
    }
  }

  V3QueryNames& names_;
  std::string text_;
  V3Partition& partition_;
  std::vector<V3QueryNode> nodes_;
  Token tok_;
  size_t pos_ = 0;
  bool ended_ = false;
  State state_;
  // Primary counts its own nesting against this: 256 levels are accepted, and the next ends in
  // Error(35).
  static constexpr int kMaxNesting = 256;
  int depth_ = 0;
};

}  // namespace

std::vector<V3QueryNode> V3QueryParser_Parse(V3QueryNames& names, std::string_view query, V3Partition& partition) {
  // Cleared first, so a query without a leading partition doesn't keep the caller's last one.
  partition = V3Partition{};
  Parser parser(names, query, partition);
  return parser.Run();
}

// Calls back once per node in list order, which is postfix: kind 0 is an error, 1 an operand and 2
// an operator over the `arity` results before it, so a stack can rebuild the tree. A callback
// result of 0 stops the walk.
void V3Query_EnumMap(const std::vector<V3QueryNode>& nodes, uint32_t text_class, const V3MapCallback& callback) {
  for (const V3QueryNode& n : nodes) {
    int kind = 1, arity = 0;
    std::string t;
    // Terms of the text class are shown bare, others as [scope:text].
    const bool plain = n.value == text_class;
    auto bracket = [](const std::string& inside) { return "[" + inside + "]"; };
    switch (n.code) {
      case kV3NodeError:
        kind = 0;
        t = n.text;
        break;
      case kV3NodeWord: case kV3NodeNonWord:
        t = plain ? n.text : bracket(n.scope + ":" + n.text);
        break;
      case kV3NodeEqual: case kV3NodeLess: case kV3NodeGreater: {
        const char c = n.code == kV3NodeEqual ? '=' : n.code == kV3NodeLess ? '<' : '>';
        t = plain ? std::string(1, c) + n.text : bracket(n.scope + ":" + c + n.text);
        break;
      }
      case kV3NodeLessEqual: case kV3NodeNotEqual: case kV3NodeGreaterEqual: {
        const char* c = n.code == kV3NodeLessEqual ? "<=" : n.code == kV3NodeNotEqual ? "<>" : ">=";
        t = plain ? c + n.text : bracket(n.scope + ":" + c + n.text);
        break;
      }
      case kV3NodeLevel: case kV3NodeGroup: case kV3NodeHasClass:
        t = bracket(n.scope);
        break;
      case kV3NodeLevelScope:
        kind = 2;
        arity = 1;
        t = bracket(n.scope);
        break;
      case kV3NodeHeading:
        t = bracket(n.text);
        break;
      case kV3NodeNot:
        kind = 2;
        arity = 1;
        t = "^";
        break;
      case kV3NodeNear: case kV3NodeWithin: {
        kind = 2;
        arity = 1;
        // The low half is the distance: 0x50003 under kV3NodeWithin shows as /3, and a distance of
        // 0 there as a double quote, the mark of a plain phrase.
        const uint32_t d = n.value & 0xFFFF;
        t = n.code == kV3NodeWithin && d == 0 ? std::string("\"") : (n.code == kV3NodeNear ? "@" : "/") + std::to_string(d);
        break;
      }
      case kV3NodeAnd: case kV3NodeOr: case kV3NodeXor:
        kind = 2;
        arity = 2;
        t = n.code == kV3NodeAnd ? "&" : n.code == kV3NodeOr ? "|" : "~";
        break;
      case kV3NodeLevelAnd: case kV3NodeLevelOr: case kV3NodeLevelXor:
        kind = 2;
        arity = 2;
        t = bracket(n.scope) + (n.code == kV3NodeLevelAnd ? "&" : n.code == kV3NodeLevelOr ? "|" : "~");
        break;
      default:
        t = n.text;
    }
    if (callback(kind, arity, t, n.hits) == 0) return;
  }
}

}  // namespace kelto::legacy

/*
 * Turns a resource script into compiled resources collected in an Output. The Parser constructor
 * loads the whole file and splits it into tokenized lines; Run then walks them once. Statement
 * picks a handler by the first word, and block handlers pull further lines through Next up to
 * their END. Handlers build little-endian byte strings with Put and PutText16 and hand them to
 * Add, which resolves the name, stamps the current LANGUAGE and refuses duplicates. Malformed
 * input goes to Error, which throws, so parsing stops at the first problem.
 */
#include "platform/resources/compiler/source_parser.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/resources/compiler/bitmap_png.h"
#include "platform/resources/compiler/icon_file.h"
#include "platform/resources/resources.h"
#include "platform/sys/text1252.h"

namespace kelto::rc {

namespace {

enum class Kind { kString, kNumber, kWord, kComma, kBar };

struct Token {
  Kind kind;
  std::string text;  // 1252 bytes of a string, or the word as written
  int64_t value = 0; // a number's value
  size_t end = 0;    // offset in the line after the token
};

struct Line {
  int number;
  std::string text;
  std::vector<Token> tokens;
};

// Gives keywords and names one case, so `end` matches END and two names that differ in case alone
// are the same resource.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(sys::Upper1252(static_cast<unsigned char>(c)));
  return out;
}

// Takes an optional minus, then decimal digits, or 0x with hex digits; the whole text must fit. On
// failure *value is left alone and Tokenize keeps the text as a word, so 10 is a number and 10abc
// a word. Example: -0x1F drops sign and prefix, gathers 1 * 16 + 15 = 31 and stores -31.
bool ParseNumber(std::string_view s, int64_t* value) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > 16) return false;
  int64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0'
            : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * base + d;
  }
  *value = negative ? -v : v;
  return true;
}

class Parser {
 public:
  // Tokenizes all lines before a statement runs, so a bad escape near the end of the file is
  // reported ahead of a bad statement at its start.
  Parser(const std::string& path, Output* out) : path_(path), out_(out) {
    dir_ = std::filesystem::path(path).parent_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SourceError(path + ": cannot be read");
    out->inputs.insert(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t pos = 0;
    int number = 0;
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      // Binary mode leaves the carriage return of CRLF lines in place; it would otherwise end up
      // in the line's last word.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++number;
      Line l{number, line, {}};
      Tokenize(&l);
      // Lines with just blanks or a comment are dropped, so handlers may read tokens[0] without a
      // check. Their numbers still count, which keeps error positions right.
      if (!l.tokens.empty()) lines_.push_back(std::move(l));
      pos = end + 1;
    }
  }

  void Run() {
    while (at_ < lines_.size()) Statement();
  }

 private:
  // [[noreturn]] matters: ReadString ends in this call without returning a value, and callers go
  // straight on to use what they tested.
  [[noreturn]] void Error(const Line& l, const std::string& what) {
    throw SourceError(path_ + ":" + std::to_string(l.number) + ": " + what);
  }

  // A comment opens just where a new token could start: inside a quoted text # and // are content,
  // and a#b is one word, since a word runs on to a blank, comma, bar or quote.
  void Tokenize(Line* l) {
    const std::string& s = l->text;
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t') {
        ++i;
      } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
        break;
      } else if (c == ',') {
        l->tokens.push_back({Kind::kComma, ",", 0, ++i});
      } else if (c == '|') {
        l->tokens.push_back({Kind::kBar, "|", 0, ++i});
      } else if (c == '"') {
        l->tokens.push_back({Kind::kString, ReadString(*l, &i), 0, 0});
        l->tokens.back().end = i;
      } else {
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',' && s[i] != '|' &&
               s[i] != '"')
          ++i;
        Token t{Kind::kWord, s.substr(start, i - start), 0, i};
        if (ParseNumber(t.text, &t.value)) t.kind = Kind::kNumber;
        l->tokens.push_back(std::move(t));
      }
    }
  }

  // A quoted text as 1252 bytes: the UTF-8 between escapes is converted, an
  // escape gives its byte as it is.
  std::string ReadString(const Line& l, size_t* i) {
    const std::string& s = l.text;
    std::string out, run;
    // Has to run before an escape's byte is appended, or that byte would land ahead of the
    // characters still waiting in run.
    auto flush = [&] {
      out += sys::Cp1252FromUtf8(run);
      run.clear();
    };
    for (++*i; *i < s.size(); ++*i) {
      char c = s[*i];
      if (c == '"') {
        ++*i;
        flush();
        return out;
      }
      if (c != '\\') {
        run.push_back(c);
        continue;
      }
      if (++*i >= s.size()) break;
      flush();
      switch (s[*i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back('\0'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'x': {
          int64_t v = 0;
          // i stands on the x, so the digits are at i + 1 and i + 2. Exactly two are taken: \x41B
          // gives the byte 0x41, then a plain B.
          if (*i + 2 >= s.size() + 0 || !ParseNumber("0x" + s.substr(*i + 1, 2), &v))
            Error(l, "\\x needs two hex digits");
          out.push_back(static_cast<char>(v));
          *i += 2;
          break;
        }
        default: Error(l, std::string("unknown escape \\") + s[*i]);
      }
    }
    Error(l, "text without its closing quote");
  }

  // ---- Helpers over a line's tokens ----

  const Line& Next() {
    if (at_ >= lines_.size()) Error(lines_.back(), "END missing at the end of the file");
    // The reference stays valid while further lines are read, because lines_ does not change after
    // the constructor. Handlers rely on this when they keep the head line for Add while its block
    // is consumed.
    return lines_[at_++];
  }

  // Pass word in capitals, since just the token is raised. A quoted "END" is a text, so it does
  // not close a block.
  static bool IsWord(const Token& t, const char* word) {
    return t.kind == Kind::kWord && Upper(t.text) == word;
  }

  // Arguments of a line after its first `skip` tokens, split at commas.
  std::vector<std::vector<Token>> Args(const Line& l, size_t skip) {
    // An empty slot stays as an empty argument: `a,,b` gives three, and Number or Text rejects the
    // middle one. Nothing after skip gives no arguments, not one empty one.
    std::vector<std::vector<Token>> args(1);
    for (size_t i = skip; i < l.tokens.size(); ++i) {
      if (l.tokens[i].kind == Kind::kComma) args.emplace_back();
      else args.back().push_back(l.tokens[i]);
    }
    if (args.size() == 1 && args[0].empty()) args.clear();
    return args;
  }

  int64_t Number(const Line& l, const std::vector<Token>& arg) {
    if (arg.size() != 1 || arg[0].kind != Kind::kNumber) Error(l, "a number was expected");
    return arg[0].value;
  }

  std::string Text(const Line& l, const std::vector<Token>& arg) {
    if (arg.size() != 1 || arg[0].kind != Kind::kString) Error(l, "a quoted text was expected");
    return arg[0].text;
  }

  // Fills either id or name and leaves the other as it was, so callers start them as 0 and empty.
  // Number 0 is refused, which lets id 0 mean that the name counts; Dialog tests for this. A
  // quoted "5" is a name, not the number 5.
  void NameOf(const Line& l, const Token& t, uint32_t* id, std::string* name) {
    if (t.kind == Kind::kNumber) {
      if (t.value < 1 || t.value > 0xFFFF) Error(l, "resource numbers run from 1 to 65535");
      *id = static_cast<uint32_t>(t.value);
    } else if (t.kind == Kind::kWord || t.kind == Kind::kString) {
      if (t.text.empty()) Error(l, "empty resource name");
      *name = Upper(t.text);
    } else {
      Error(l, "a resource number or name was expected");
    }
  }

  const Token& Tok(const Line& l, size_t i) {
    if (i >= l.tokens.size()) Error(l, "the line ends too early");
    return l.tokens[i];
  }

  void Add(const Line& l, uint32_t type, const Token& name_token, std::string bytes,
           const std::string& type_name = "") {
    Compiled c;
    c.type_id = type;
    c.type_name = type_name;
    NameOf(l, name_token, &c.id, &c.name);
    c.language = language_;
    c.bytes = std::move(bytes);
    AddCompiled(l, std::move(c));
  }

  // The key is copied out before c is moved away. The unused half of a type or name is 0 or empty,
  // so number 5 and name "5" do not clash. The same name in two languages is allowed.
  void AddCompiled(const Line& l, Compiled c) {
    auto key = std::make_tuple(c.type_id, c.type_name, c.id, c.name, c.language);
    if (!seen_.insert(key).second) Error(l, "a resource of this type, name and language exists already");
    out_->resources.push_back(std::move(c));
  }

  // A file named by a source: relative to the source's folder.
  std::filesystem::path Resolve(const std::string& name) {
    std::filesystem::path p(name);
    return p.is_absolute() ? p : dir_ / p;
  }

  std::string ReadFile(const Line& l, const std::string& name) {
    std::filesystem::path p = Resolve(name);
    std::ifstream in(p, std::ios::binary);
    if (!in) Error(l, p.string() + " cannot be read");
    out_->inputs.insert(p.string());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // ---- Statements ----

  void Statement() {
    const Line& l = Next();
    const Token& head = l.tokens[0];
    std::string word = head.kind == Kind::kWord ? Upper(head.text) : "";
    if (word == "LANGUAGE") {
      std::vector<Token> flat;
      for (size_t i = 1; i < l.tokens.size(); ++i)
        if (l.tokens[i].kind != Kind::kComma) flat.push_back(l.tokens[i]);
      if (flat.size() != 2 || flat[0].kind != Kind::kNumber || flat[1].kind != Kind::kNumber)
        Error(l, "LANGUAGE <primary> <sub>");
      // The primary part takes the low 10 bits, the sub part those above: `LANGUAGE 9, 1` gives 9
      // | (1 << 10) = 0x409. It holds for later statements up to the next LANGUAGE.
      language_ = static_cast<uint16_t>((flat[0].value & 0x3FF) | (flat[1].value << 10));
    } else if (word == "STRINGTABLE") {
      StringTable();
    } else if (word == "RCDATA") {
      Add(l, res::RT_RCDATA, Tok(l, 1), DataBlock());
    } else if (word == "RESOURCE") {
      const Token& type = Tok(l, 1);
      uint32_t type_id = 0;
      std::string type_name;
      NameOf(l, type, &type_id, &type_name);
      Add(l, type_id, Tok(l, 2), DataBlock(), type_name);
    } else if (word == "BITMAP") {
      const Token& file = Tok(l, 2);
      if (file.kind != Kind::kString) Error(l, "BITMAP <id|name> \"<file.png>\"");
      std::string path = Resolve(file.text).string();
      out_->inputs.insert(path);
      // Add's own errors already carry path and line, so a SourceError passes on unchanged. Other
      // runtime errors get the statement's line through Error.
      try {
        Add(l, res::RT_BITMAP, Tok(l, 1), BitmapFromPng(path));
      } catch (const std::runtime_error& e) {
        if (dynamic_cast<const SourceError*>(&e)) throw;
        Error(l, e.what());
      }
    } else if (word == "ICON") {
      const Token& file = Tok(l, 2);
      if (file.kind != Kind::kString) Error(l, "ICON <id|name> \"<file.ico|file.png>\"");
      std::string path = Resolve(file.text).string();
      out_->inputs.insert(path);
      std::vector<std::string> images;
      std::string group;
      try {
        group = IconGroupFromFile(path, out_->next_icon_image, &images);
      } catch (const std::runtime_error& e) {
        if (dynamic_cast<const SourceError*>(&e)) throw;
        Error(l, e.what());
      }
      // Images take consecutive numbers starting at the counter value given to IconGroupFromFile,
      // so they are added in the order of the list. The counter sits in Output, so the next ICON
      // goes on from there.
      for (std::string& image : images) {
        Token id{Kind::kNumber, std::to_string(out_->next_icon_image), out_->next_icon_image, 0};
        ++out_->next_icon_image;
        Add(l, res::RT_ICON, id, std::move(image));
      }
      Add(l, res::RT_GROUP_ICON, Tok(l, 1), std::move(group));
    } else if (word == "MENU") {
      std::string bytes(4, '\0');  // version 0, header size 0
      MenuItems(&bytes);
      Add(l, res::RT_MENU, Tok(l, 1), std::move(bytes));
    } else if (word == "ACCELERATORS") {
      Add(l, res::RT_ACCELERATOR, Tok(l, 1), Accelerators());
    } else if (word == "DIALOG") {
      Add(l, res::RT_DIALOG, Tok(l, 1), Dialog(l));
    } else if (word == "VERSION") {
      // Version returns at least its signature, so an empty out_->version means that none has been
      // read yet.
      if (!out_->version.empty()) Error(l, "a second VERSION");
      out_->version = Version();
      Token one{Kind::kNumber, "1", 1, 0};
      Add(l, res::RT_VERSION, one, out_->version);
    } else {
      Error(l, "unknown statement " + head.text);
    }
  }

  void StringTable() {
    // Each entry becomes a resource under its own number, instead of the blocks of 16 strings that
    // Windows resource files use. A repeated id in one language is therefore caught by
    // AddCompiled.
    for (;;) {
      const Line& l = Next();
      if (IsWord(l.tokens[0], "END")) return;
      std::vector<Token> flat;
      for (const Token& t : l.tokens)
        if (t.kind != Kind::kComma) flat.push_back(t);
      if (flat.size() != 2 || flat[0].kind != Kind::kNumber || flat[1].kind != Kind::kString)
        Error(l, "<id> \"<text>\" expected in STRINGTABLE");
      Add(l, res::RT_STRING, flat[0], flat[1].text);
    }
  }

  // Writes the low `bytes` bytes of v, lowest first: 0x1234 in 2 bytes gives 34 12, and -1 gives
  // FF FF. Higher bits are dropped without an error; DataBlock tests the range of its numbers
  // first.
  static void Put(std::string* out, int64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  }

  // Joins the items in order with no padding or terminator; an END at once gives an empty string.
  // `U16 1, 2` followed by a line "ab" gives 01 00 02 00 61 62.
  std::string DataBlock() {
    std::string bytes;
    for (;;) {
      const Line& l = Next();
      const Token& head = l.tokens[0];
      if (IsWord(head, "END")) return bytes;
      if (head.kind == Kind::kString) {
        for (const Token& t : l.tokens) {
          if (t.kind == Kind::kString) bytes += t.text;
          else if (t.kind != Kind::kComma) Error(l, "only texts may follow a text");
        }
        continue;
      }
      std::string word = head.kind == Kind::kWord ? Upper(head.text) : "";
      static const std::map<std::string, std::pair<int, bool>> widths = {
          {"U8", {1, false}}, {"U16", {2, false}}, {"U32", {4, false}},
          {"I16", {2, true}}, {"I32", {4, true}}};
      if (auto w = widths.find(word); w != widths.end()) {
        // Signed widths lose one bit to the sign: I16 runs from -(1 << 15) = -32768 to 32767, U16
        // from 0 to 65535. The 64-bit type keeps 1 << 32 for U32 from overflowing.
        int64_t lo = w->second.second ? -(int64_t{1} << (8 * w->second.first - 1)) : 0;
        int64_t hi = w->second.second ? (int64_t{1} << (8 * w->second.first - 1)) - 1
                                      : (int64_t{1} << (8 * w->second.first)) - 1;
        for (size_t i = 1; i < l.tokens.size(); ++i) {
          const Token& t = l.tokens[i];
          if (t.kind == Kind::kComma) continue;
          if (t.kind != Kind::kNumber || t.value < lo || t.value > hi)
            Error(l, "a number that fits " + head.text + " was expected");
          Put(&bytes, t.value, w->second.first);
        }
      } else if (word == "HEX") {
        std::string digits;
        // Digits come from the raw text, since the tokenizer would make 00 a number and FF a word.
        // Blanks and commas do not separate bytes: `HEX AB C D` gives AB CD.
        std::string rest = l.text.substr(head.end);
        for (char c : rest) {
          if (c == '#' || c == '/') break;
          if (c == ' ' || c == '\t' || c == ',') continue;
          digits.push_back(c);
        }
        if (digits.size() % 2) Error(l, "hex needs whole bytes");
        for (size_t i = 0; i < digits.size(); i += 2) {
          int64_t v = 0;
          if (!ParseNumber("0x" + digits.substr(i, 2), &v)) Error(l, "not a hex digit");
          bytes.push_back(static_cast<char>(v));
        }
      } else if (word == "FILE") {
        const Token& f = Tok(l, 1);
        if (f.kind != Kind::kString) Error(l, "file \"<path>\"");
        bytes += ReadFile(l, f.text);
      } else {
        Error(l, "unknown data item " + head.text);
      }
    }
  }

  // Menu and accelerator flags, by name.
  uint32_t Flags(const Line& l, const std::vector<std::vector<Token>>& args, size_t first,
                 const std::map<std::string, uint32_t>& names) {
    // Words are OR-ed alike within one argument and across several: `GRAYED CHECKED` and `GRAYED,
    // CHECKED` both give 0x9. A bar counts as an unknown flag.
    uint32_t flags = 0;
    for (size_t i = first; i < args.size(); ++i) {
      for (const Token& t : args[i]) {
        auto it = names.find(Upper(t.text));
        if (t.kind != Kind::kWord || it == names.end()) Error(l, "unknown flag " + t.text);
        flags |= it->second;
      }
    }
    return flags;
  }

  // Widens each 1252 byte to a 16-bit unit of the same value and ends with a zero unit, so an
  // empty text takes 2 bytes. The unsigned cast keeps bytes from 0x80 up from filling the high
  // half with FF.
  static void PutText16(std::string* out, const std::string& text) {
    for (char c : text) Put(out, static_cast<unsigned char>(c), 2);
    Put(out, 0, 2);
  }

  // Writes one menu level and calls itself for each POPUP, whose items follow directly. No count
  // is stored; 0x80 in the last item's flags marks the end of the level. `MENUITEM "Open", 101,
  // GRAYED` gives flags 0x0001, id 0x0065 and the text; as last item its flags become 0x0081.
  void MenuItems(std::string* bytes) {
    static const std::map<std::string, uint32_t> kFlags = {
        {"GRAYED", 0x1},     {"INACTIVE", 0x2},      {"CHECKED", 0x8},
        {"MENUBREAK", 0x40}, {"MENUBARBREAK", 0x20}, {"HELP", 0x4000}};
    size_t last = std::string::npos;  // offset of the last item's flags
    for (;;) {
      const Line& l = Next();
      const Token& head = l.tokens[0];
      if (IsWord(head, "END")) break;
      // Set before the nested call and local to this one, so after a POPUP it still points at the
      // popup's own flags, not at a child's.
      last = bytes->size();
      if (IsWord(head, "POPUP")) {
        auto args = Args(l, 1);
        if (args.empty()) Error(l, "POPUP \"<text>\"");
        // A popup carries flag 0x10 and has no id field; its text comes right after the flags.
        Put(bytes, 0x10 | Flags(l, args, 1, kFlags), 2);
        PutText16(bytes, Text(l, args[0]));
        MenuItems(bytes);
      } else if (IsWord(head, "MENUITEM")) {
        if (l.tokens.size() == 2 && IsWord(l.tokens[1], "SEPARATOR")) {
          Put(bytes, 0, 2);
          Put(bytes, 0, 2);
          PutText16(bytes, "");
          continue;
        }
        auto args = Args(l, 1);
        if (args.size() < 2) Error(l, "MENUITEM \"<text>\", <id>");
        Put(bytes, Flags(l, args, 2, kFlags), 2);
        Put(bytes, Number(l, args[1]), 2);
        PutText16(bytes, Text(l, args[0]));
      } else {
        Error(l, "POPUP or MENUITEM expected");
      }
    }
    // The end mark needs an item to sit on, so an empty level is refused. at_ - 1 is the END line
    // just read.
    if (last == std::string::npos) Error(lines_[at_ - 1], "a menu level without items");
    (*bytes)[last] = static_cast<char>((*bytes)[last] | 0x80);
  }

  // Writes 8 bytes for each key: flags, key, command and a zero filler, 2 bytes each. As in a
  // menu, 0x80 marks the last entry, but an empty table is allowed and gives no bytes.
  std::string Accelerators() {
    static const std::map<std::string, uint32_t> kFlags = {
        {"VIRTKEY", 0x1}, {"NOINVERT", 0x2}, {"SHIFT", 0x4}, {"CONTROL", 0x8}, {"ALT", 0x10}};
    static const std::map<std::string, uint32_t> kKeys = {
        {"VK_BACK", 0x08},   {"VK_TAB", 0x09},      {"VK_RETURN", 0x0D},   {"VK_ESCAPE", 0x1B},
        {"VK_SPACE", 0x20},  {"VK_PRIOR", 0x21},    {"VK_NEXT", 0x22},     {"VK_END", 0x23},
        {"VK_HOME", 0x24},   {"VK_LEFT", 0x25},     {"VK_UP", 0x26},       {"VK_RIGHT", 0x27},
        {"VK_DOWN", 0x28},   {"VK_INSERT", 0x2D},   {"VK_DELETE", 0x2E},   {"VK_MULTIPLY", 0x6A},
        {"VK_ADD", 0x6B},    {"VK_SUBTRACT", 0x6D}, {"VK_DECIMAL", 0x6E},  {"VK_DIVIDE", 0x6F},
        {"VK_F1", 0x70},     {"VK_F2", 0x71},       {"VK_F3", 0x72},       {"VK_F4", 0x73},
        {"VK_F5", 0x74},     {"VK_F6", 0x75},       {"VK_F7", 0x76},       {"VK_F8", 0x77},
        {"VK_F9", 0x78},     {"VK_F10", 0x79},      {"VK_F11", 0x7A},      {"VK_F12", 0x7B}};
    std::string bytes;
    size_t last = std::string::npos;
    for (;;) {
      const Line& l = Next();
      if (IsWord(l.tokens[0], "END")) break;
      auto args = Args(l, 0);
      if (args.size() < 2 || args[0].size() != 1) Error(l, "<key>, <command> [, flags]");
      const Token& k = args[0][0];
      int64_t key = 0;
      // An unquoted number is the key code itself: 5 is code 5, while "5" is the character code
      // 0x35.
      if (k.kind == Kind::kNumber) {
        key = k.value;
      } else if (k.kind == Kind::kString && k.text.size() == 2 && k.text[0] == '^') {
        // A control character: "^C" and "^c" both give 0x43 - 0x40 = 3.
        key = sys::Upper1252(static_cast<unsigned char>(k.text[1])) - 0x40;
      } else if (k.kind == Kind::kString && k.text.size() == 1) {
        key = static_cast<unsigned char>(k.text[0]);
      } else if (auto it = kKeys.find(Upper(k.text)); k.kind == Kind::kWord && it != kKeys.end()) {
        key = it->second;
      } else {
        Error(l, "unknown key " + k.text);
      }
      uint32_t flags = Flags(l, args, 2, kFlags);
      if ((flags & 0x1) && k.kind == Kind::kString && k.text.size() == 1)
        key = sys::Upper1252(static_cast<unsigned char>(key));  // virtual keys are capitals
      last = bytes.size();
      Put(&bytes, flags, 2);
      Put(&bytes, key, 2);
      Put(&bytes, Number(l, args[1]), 2);
      Put(&bytes, 0, 2);
    }
    if (last != std::string::npos) bytes[last] = static_cast<char>(bytes[last] | 0x80);
    return bytes;
  }

  // ORs the terms together; want_term switches between term and bar, so two terms in a row, a
  // doubled bar or a bar at either end is an error. Names are not checked against the control's
  // class. `WS_POPUP | WS_CAPTION` gives 0x80C00000.
  uint32_t Style(const Line& l, const std::vector<Token>& arg) {
    static const std::map<std::string, uint32_t> kStyles = {
        {"WS_POPUP", 0x80000000},   {"WS_CHILD", 0x40000000},    {"WS_VISIBLE", 0x10000000},
        {"WS_DISABLED", 0x08000000}, {"WS_CAPTION", 0x00C00000}, {"WS_BORDER", 0x00800000},
        {"WS_DLGFRAME", 0x00400000}, {"WS_VSCROLL", 0x00200000}, {"WS_HSCROLL", 0x00100000},
        {"WS_SYSMENU", 0x00080000}, {"WS_THICKFRAME", 0x00040000}, {"WS_GROUP", 0x00020000},
        {"WS_TABSTOP", 0x00010000}, {"WS_MINIMIZEBOX", 0x00020000}, {"WS_MAXIMIZEBOX", 0x00010000},
        {"DS_3DLOOK", 0x4},         {"DS_SETFONT", 0x40},        {"DS_MODALFRAME", 0x80},
        {"DS_CENTER", 0x800},       {"DS_CONTROL", 0x400},
        {"BS_PUSHBUTTON", 0x0},     {"BS_DEFPUSHBUTTON", 0x1},   {"BS_CHECKBOX", 0x2},
        {"BS_AUTOCHECKBOX", 0x3},   {"BS_RADIOBUTTON", 0x4},     {"BS_GROUPBOX", 0x7},
        {"BS_AUTORADIOBUTTON", 0x9}, {"BS_OWNERDRAW", 0xB},      {"BS_LEFTTEXT", 0x20},
        {"ES_LEFT", 0x0},           {"ES_CENTER", 0x1},          {"ES_RIGHT", 0x2},
        {"ES_MULTILINE", 0x4},      {"ES_UPPERCASE", 0x8},       {"ES_PASSWORD", 0x20},
        {"ES_AUTOVSCROLL", 0x40},   {"ES_AUTOHSCROLL", 0x80},    {"ES_READONLY", 0x800},
        {"ES_WANTRETURN", 0x1000},  {"ES_NUMBER", 0x2000},
        {"SS_LEFT", 0x0},           {"SS_CENTER", 0x1},          {"SS_RIGHT", 0x2},
        {"SS_ICON", 0x3},           {"SS_BLACKRECT", 0x4},       {"SS_ETCHEDHORZ", 0x10},
        {"SS_NOPREFIX", 0x80},      {"SS_BITMAP", 0xE},
        {"LBS_NOTIFY", 0x1},        {"LBS_SORT", 0x2},           {"LBS_OWNERDRAWFIXED", 0x10},
        {"LBS_HASSTRINGS", 0x40},   {"LBS_MULTIPLESEL", 0x8},    {"LBS_EXTENDEDSEL", 0x800},
        {"LBS_NOINTEGRALHEIGHT", 0x100},
        {"CBS_SIMPLE", 0x1},        {"CBS_DROPDOWN", 0x2},       {"CBS_DROPDOWNLIST", 0x3},
        {"CBS_AUTOHSCROLL", 0x40},  {"CBS_SORT", 0x100},         {"CBS_HASSTRINGS", 0x200}};
    uint32_t style = 0;
    bool want_term = true;
    for (const Token& t : arg) {
      if (t.kind == Kind::kBar && !want_term) {
        want_term = true;
        continue;
      }
      if (!want_term) Error(l, "styles are joined by |");
      if (t.kind == Kind::kNumber) {
        style |= static_cast<uint32_t>(t.value);
      } else if (auto it = kStyles.find(Upper(t.text)); t.kind == Kind::kWord && it != kStyles.end()) {
        style |= it->second;
      } else {
        Error(l, "unknown style " + t.text);
      }
      want_term = false;
    }
    if (want_term) Error(l, "a style was expected");
    return style;
  }

  static void Align4(std::string* bytes) {
    while (bytes->size() % 4) bytes->push_back('\0');
  }

  // Builds header and items apart, since the header holds a count that is known after the controls
  // are read. Lines before BEGIN may come in any order, and a repeated one replaces the earlier.
  std::string Dialog(const Line& head) {
    auto rect = Args(head, 2);
    if (rect.size() != 4) Error(head, "DIALOG <id|name> <x>, <y>, <cx>, <cy>");
    uint32_t style = 0x80880000;  // popup, border, system menu
    bool styled = false;
    std::string caption, cls, face;
    int64_t points = 0;
    bool font = false;
    // Two zero bytes stand for no menu.
    std::string menu(2, '\0');
    const Line* l = &Next();
    for (; !IsWord(l->tokens[0], "BEGIN"); l = &Next()) {
      std::string word = Upper(l->tokens[0].text);
      auto args = Args(*l, 1);
      if (word == "STYLE" && args.size() == 1) {
        style = Style(*l, args[0]);
        styled = true;
      } else if (word == "CAPTION" && args.size() == 1) {
        caption = Text(*l, args[0]);
      } else if (word == "CLASS" && args.size() == 1) {
        cls = Text(*l, args[0]);
      } else if (word == "FONT" && args.size() == 2) {
        points = Number(*l, args[0]);
        face = Text(*l, args[1]);
        font = true;
      } else if (word == "MENU" && args.size() == 1 && args[0].size() == 1) {
        menu.clear();
        uint32_t id = 0;
        std::string name;
        NameOf(*l, args[0][0], &id, &name);
        if (id) {
          // 0xFFFF announces a number in place of a text. A name is written as the source spells
          // it, without the capitals from NameOf.
          Put(&menu, 0xFFFF, 2);
          Put(&menu, id, 2);
        } else {
          PutText16(&menu, args[0][0].text);
        }
      } else {
        Error(*l, "STYLE, CAPTION, CLASS, FONT, MENU or BEGIN expected");
      }
    }
    // A caption adds its style bits to the default style alone; an explicit STYLE keeps its own
    // choice. FONT sets 0x40 in both cases.
    if (!caption.empty() && !styled) style |= 0x00C00000;
    if (font) style |= 0x40;

    std::string items;
    int count = 0;
    for (l = &Next(); !IsWord(l->tokens[0], "END"); l = &Next()) {
      Control(*l, &items);
      ++count;
    }
    std::string bytes;
    Put(&bytes, style, 4);
    Put(&bytes, 0, 4);
    Put(&bytes, count, 2);
    for (const auto& a : rect) Put(&bytes, Number(head, a), 2);
    bytes += menu;
    PutText16(&bytes, cls);
    PutText16(&bytes, caption);
    // Follows the style bit, not font: DS_SETFONT without a FONT line still writes size 0 and an
    // empty face, so the layout agrees with the flag.
    if (style & 0x40) {
      Put(&bytes, points, 2);
      PutText16(&bytes, face);
    }
    // Control aligns items from offset 0 of their own buffer, so the header must end on a multiple
    // of 4. Without menu, class and caption it has 18 + 2 + 2 + 2 = 24 bytes; the font Arial adds
    // 2 + 12, and 38 is padded to 40.
    Align4(&bytes);
    return bytes + items;
  }

  // Appends one item, padded in front so that nothing trails the last one. CONTROL spells out
  // class and style, while the short forms take both from kShort and may add a style at the end.
  // Child and visible are set for both kinds.
  void Control(const Line& l, std::string* items) {
    struct Shorthand {
      const char* cls;
      uint32_t style;
      bool text;
    };
    static const std::map<std::string, Shorthand> kShort = {
        {"LTEXT", {"STATIC", 0x00020000, true}},
        {"CTEXT", {"STATIC", 0x00020001, true}},
        {"RTEXT", {"STATIC", 0x00020002, true}},
        {"PUSHBUTTON", {"BUTTON", 0x00010000, true}},
        {"DEFPUSHBUTTON", {"BUTTON", 0x00010001, true}},
        {"GROUPBOX", {"BUTTON", 0x7, true}},
        {"AUTOCHECKBOX", {"BUTTON", 0x00010003, true}},
        {"AUTORADIOBUTTON", {"BUTTON", 0x9, true}},
        {"EDITTEXT", {"EDIT", 0x00810000, false}},
        {"LISTBOX", {"LISTBOX", 0x00800001, false}},
        {"COMBOBOX", {"COMBOBOX", 0x00010001, false}}};
    constexpr uint32_t kChildVisible = 0x50000000;
    std::string word = Upper(l.tokens[0].text);
    auto args = Args(l, 1);
    std::string text, cls;
    int64_t id = 0;
    uint32_t style = kChildVisible;
    std::vector<std::vector<Token>> rect;
    if (word == "CONTROL") {
      if (args.size() != 8) Error(l, "CONTROL \"<text>\", <id>, \"<class>\", <style>, <x>, <y>, <cx>, <cy>");
      text = Text(l, args[0]);
      id = Number(l, args[1]);
      cls = Text(l, args[2]);
      style |= Style(l, args[3]);
      rect.assign(args.begin() + 4, args.end());
    } else if (auto it = kShort.find(word); it != kShort.end()) {
      // A leading text shifts the rest by one: LTEXT has its id at args[1] and its rectangle at
      // args[2] to args[5], EDITTEXT at 0 and 1 to 4. One more argument is a style OR-ed onto the
      // defaults: PUSHBUTTON with WS_GROUP gives 0x50030000.
      size_t first = it->second.text ? 1 : 0;
      if (args.size() != first + 5 && args.size() != first + 6)
        Error(l, word + (it->second.text ? " \"<text>\"," : "") + " <id>, <x>, <y>, <cx>, <cy> [, <style>]");
      if (it->second.text) text = Text(l, args[0]);
      id = Number(l, args[first]);
      cls = it->second.cls;
      style |= it->second.style;
      rect.assign(args.begin() + static_cast<long>(first) + 1, args.begin() + static_cast<long>(first) + 5);
      if (args.size() == first + 6) style |= Style(l, args.back());
    } else {
      Error(l, "unknown control " + l.tokens[0].text);
    }
    Align4(items);
    Put(items, style, 4);
    Put(items, 0, 4);
    for (const auto& a : rect) Put(items, Number(l, a), 2);
    Put(items, id, 2);
    PutText16(items, cls);
    PutText16(items, text);
    Put(items, 0, 2);  // no creation data
  }

  // Packs the data in a flat layout, not the nested one of Windows: signature, four file and four
  // product numbers, text count, then block, name and value of each text. The fixed part is 4 + 16
  // + 2 = 22 bytes. A missing number line leaves zeros.
  std::string Version() {
    uint16_t file[4] = {0, 0, 0, 0}, product[4] = {0, 0, 0, 0};
    struct Text3 {
      std::string block, name, value;
    };
    std::vector<Text3> texts;
    for (;;) {
      const Line& l = Next();
      std::string word = Upper(l.tokens[0].text);
      if (word == "END") break;
      if (word == "FILEVERSION" || word == "PRODUCTVERSION") {
        auto args = Args(l, 1);
        if (args.size() != 4) Error(l, word + " a,b,c,d");
        uint16_t* v = word == "FILEVERSION" ? file : product;
        for (int i = 0; i < 4; ++i) v[i] = static_cast<uint16_t>(Number(l, args[static_cast<size_t>(i)]));
      } else if (word == "BLOCK") {
        auto args = Args(l, 1);
        if (args.size() != 1) Error(l, "BLOCK \"<language and code page>\"");
        std::string block = Text(l, args[0]);
        int64_t v = 0;
        // Just the form matters: v goes unused and the block is stored as its 8 characters.
        if (block.size() != 8 || !ParseNumber("0x" + block, &v)) Error(l, "a block is 8 hex digits");
        // Ends at the block's own END; the VERSION needs another one after it.
        for (;;) {
          const Line& vl = Next();
          if (IsWord(vl.tokens[0], "END")) break;
          auto va = Args(vl, 1);
          if (!IsWord(vl.tokens[0], "VALUE") || va.size() != 2) Error(vl, "VALUE \"<name>\", \"<text>\"");
          texts.push_back({block, Text(vl, va[0]), Text(vl, va[1])});
          // A NUL ends each text in the output, so one inside would shift what a reader takes for
          // the next text.
          for (const std::string* s : {&texts.back().name, &texts.back().value})
            if (s->find('\0') != std::string::npos) Error(vl, "version texts hold no NUL");
        }
      } else {
        Error(l, "FILEVERSION, PRODUCTVERSION, BLOCK or END expected");
      }
    }
    if (texts.size() > 0xFFFF) Error(lines_[at_ - 1], "too many version texts");
    std::string bytes = "KVR1";
    for (uint16_t v : file) Put(&bytes, v, 2);
    for (uint16_t v : product) Put(&bytes, v, 2);
    Put(&bytes, static_cast<int64_t>(texts.size()), 2);
    for (const Text3& t : texts) {
      for (const std::string* s : {&t.block, &t.name, &t.value}) {
        bytes += *s;
        bytes.push_back('\0');
      }
    }
    return bytes;
  }

  std::string path_;                 // the source file
  std::filesystem::path dir_;        // its folder, for included files
  Output* out_;
  std::vector<Line> lines_;          // lines that hold tokens
  size_t at_ = 0;                    // next line to read
  uint16_t language_ = 0;            // LANGUAGE in force
  // Keys of the resources AddCompiled has accepted. The set belongs to this Parser, so it compares
  // resources of one source.
  std::set<std::tuple<uint32_t, std::string, uint32_t, std::string, uint16_t>> seen_;
};

}  // namespace

// Adds to what out already holds. If it throws, the resources and inputs gathered up to then stay
// in out.
void ParseSource(const std::string& path, Output* out) {
  Parser parser(path, out);
  parser.Run();
}

}  // namespace kelto::rc

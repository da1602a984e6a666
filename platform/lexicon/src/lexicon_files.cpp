// The lexicon files and user dictionaries of our own, and the conversions at
// the dictionaries' edge.
#include <algorithm>
#include <string>

#include "platform/lexicon/lexicon.h"
#include "platform/sys/text1252.h"

namespace kelto::lexicon {

namespace {

// Parses and formats two line-based text formats, and converts words between 1252 and a
// dictionary's encoding. Both parsers hand a callback to ForEachLine; its first false ends the
// walk and turns the whole result into nullopt, after SetError has recorded the line number.
// IsControl is the rule they share: words, setting lines and whatever From produces are all tested
// with it. The formatters check nothing, so data has to pass ValidWord or ValidPair before it is
// added if the output is to parse again.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// 1252 has one byte to a character, so texts of different sizes cannot match and lowering byte by
// byte is enough.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::Lower1252(static_cast<unsigned char>(a[i])) != sys::Lower1252(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Calls `line(text, number)` for each line; stops at the first false.
template <typename F>
bool ForEachLine(std::string_view bytes, F line) {
  int number = 0;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    // Without an LF, end is npos and substr takes all that is left, so a last line lacking its LF
    // is still visited. "a\n" gives one line, not a second empty one, because nothing remains
    // after the LF.
    std::string_view text = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!line(text, ++number)) return false;
  }
  return true;
}

void SetError(std::string* error, int line, const char* what) {
  if (error != nullptr) *error = "line " + std::to_string(line) + ": " + what;
}

}  // namespace

bool ValidWord(std::string_view word) {
  // Emptiness is ruled out first because front and back below need a byte to read. 255 bytes pass
  // and 256 do not; blanks inside a word are allowed.
  if (word.empty() || word.size() > kMaxWordBytes) return false;
  if (word.front() == ' ' || word.back() == ' ') return false;
  return std::none_of(word.begin(), word.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

bool ValidPair(std::string_view word, std::string_view associated) {
  return ValidWord(word) && ValidWord(associated) && word.front() != '#';
}

std::optional<std::string> LexiconFile::Setting(std::string_view name) const {
  std::optional<std::string> value;
  // The loop runs to the end so that a later setting replaces an earlier one. A line "aff=" yields
  // an empty string, which is not the same answer as nullopt.
  for (const auto& [n, v] : settings)
    if (n == name) value = v;
  return value;
}

bool LexiconFile::Add(std::string_view word, std::string_view associated) {
  // "Run" and "run" count as different words here, so both can hold the same associated text;
  // AssociatedWith ignores case and then returns it twice.
  for (const auto& [w, a] : pairs)
    if (w == word && a == associated) return false;
  pairs.emplace_back(word, associated);
  return true;
}

bool LexiconFile::Remove(std::string_view word, std::string_view associated) {
  auto it = std::find_if(pairs.begin(), pairs.end(),
                         [&](const auto& p) { return p.first == word && p.second == associated; });
  if (it == pairs.end()) return false;
  // Erasing from the vector keeps the other pairs in file order, which AssociatedWith and
  // FormatLexiconFile pass on.
  pairs.erase(it);
  return true;
}

std::vector<std::string> LexiconFile::AssociatedWith(std::string_view word) const {
  std::vector<std::string> out;
  for (const auto& [w, a] : pairs)
    if (SameText(w, word)) out.push_back(a);
  return out;
}

std::optional<LexiconFile> ParseLexiconFile(std::string_view bytes, std::string* error) {
  LexiconFile file;
  bool ok = ForEachLine(bytes, [&](std::string_view line, int number) {
    // Only a "#" in the first column starts a comment. These lines are not stored, so formatting
    // the parsed file does not bring them back.
    if (line.empty() || line.front() == '#') return true;
    // The tab is looked for before "=", so an association may contain "=": "a=b<TAB>c" associates
    // "c" with "a=b" and is no setting.
    if (size_t tab = line.find('\t'); tab != std::string_view::npos) {
      std::string_view word = line.substr(0, tab), associated = line.substr(tab + 1);
      // A second tab stays in the associated text and is refused there as a control character.
      // ValidPair's rule about "#" needs no test, as such a line was already skipped as a comment.
      if (!ValidWord(word) || !ValidWord(associated)) {
        SetError(error, number, "an association that is no word");
        return false;
      }
      file.pairs.emplace_back(word, associated);
      return true;
    }
    size_t eq = line.find('=');
    // A name is required but a value is not: "=value" is refused, "aff=" is accepted. Blanks
    // around "=" are kept as part of the name or the value.
    if (eq == std::string_view::npos || eq == 0) {
      SetError(error, number, "neither a setting nor an association");
      return false;
    }
    std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
    if (std::any_of(line.begin(), line.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
      SetError(error, number, "a control character in a setting");
      return false;
    }
    file.settings.emplace_back(name, value);
    return true;
  });
  // What was collected before the damaged line is dropped with file, so a caller never sees half a
  // file.
  if (!ok) return std::nullopt;
  return file;
}

std::string FormatLexiconFile(const LexiconFile& file) {
  std::string out;
  for (const auto& [n, v] : file.settings) out += n + "=" + v + "\n";
  for (const auto& [w, a] : file.pairs) out += w + "\t" + a + "\n";
  return out;
}

std::optional<std::vector<std::string>> ParseWordList(std::string_view bytes, std::string* error) {
  std::vector<std::string> words;
  bool ok = ForEachLine(bytes, [&](std::string_view line, int number) {
    // There are no comments in this format: a line "#x" is the word "#x".
    if (line.empty()) return true;
    if (!ValidWord(line)) {
      SetError(error, number, "not a word");
      return false;
    }
    words.emplace_back(line);
    return true;
  });
  if (!ok) return std::nullopt;
  return words;
}

std::string FormatWordList(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w + "\n";
  return out;
}

std::string ResolvePath(std::string_view folder, std::string_view path) {
  // Only a leading "/" makes a path absolute. An empty folder adds no slash, so the path then
  // stays relative as written.
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  return out + std::string(path);
}

std::optional<Encoding> EncodingNamed(std::string_view name) {
  std::string n;
  // The thesaurus passes its first line as read, so a file with CR LF ends gives "UTF-8\r";
  // dropping the CR lets it match "utf-8".
  for (char c : name)
    if (c != ' ' && c != '\r' && c != '\n') n += static_cast<char>(sys::Lower1252(static_cast<unsigned char>(c)));
  if (n == "utf-8" || n == "utf8") return Encoding::kUtf8;
  if (n == "iso8859-1" || n == "iso-8859-1") return Encoding::kLatin1;
  if (n == "windows-1252" || n == "cp1252") return Encoding::kCp1252;
  return std::nullopt;
}

namespace {

// The byte that stands for a character without a 1252 form while converting;
// a control character, which no word holds.
constexpr char kNoForm = '\x1A';

}  // namespace

std::optional<std::string> To(Encoding encoding, std::string_view text) {
  switch (encoding) {
    case Encoding::kCp1252:
      return std::string(text);
    case Encoding::kUtf8:
      return sys::Utf8From1252(text);
    case Encoding::kLatin1: {
      std::string out;
      for (char c : text) {
        char32_t u = sys::UnicodeFrom1252(static_cast<unsigned char>(c));
        // Latin-1 holds code points up to 0xFF, and those from 0x80 to 0x9F are control codes
        // there. So the euro sign, byte 0x80 in 1252 but U+20AC, is refused, while 0xE9 is U+00E9
        // and goes through unchanged.
        if (u > 0xFF || (u >= 0x80 && u < 0xA0)) return std::nullopt;
        out += static_cast<char>(u);
      }
      return out;
    }
  }
  // Reached only by a value outside the named encodings, since each case above returns.
  return std::nullopt;
}

std::optional<std::string> From(Encoding encoding, std::string_view text) {
  std::string out;
  switch (encoding) {
    case Encoding::kCp1252:
      out = std::string(text);
      break;
    case Encoding::kUtf8:
      out = sys::Cp1252FromUtf8(text, kNoForm);
      break;
    case Encoding::kLatin1: {
      // Latin-1 is UTF-8's first 256 code points.
      std::string utf8;
      for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Going through UTF-8 keeps the bytes 0x80 to 0x9F from being taken for 1252 characters;
        // copied as it is, 0x80 would become the euro sign. From 0x80 up a byte becomes two: 0xE9
        // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (b < 0x80) {
          utf8 += c;
        } else {
          utf8 += static_cast<char>(0xC0 | (b >> 6));
          utf8 += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      out = sys::Cp1252FromUtf8(utf8, kNoForm);
      break;
    }
  }
  // kNoForm is a control character too. No word holds one, and 2 and 3
  // are the query language's wildcard marks.
  if (std::any_of(out.begin(), out.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return out;
}

}  // namespace kelto::lexicon

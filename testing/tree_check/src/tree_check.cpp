/*
 * Reads the C++ and CMake files of a source tree as text and reports breaks of its rules: includes
 * against the folder order, Qt outside platform/ui, links to language targets, and location
 * numbers used twice or out of range. It has no real parser and relies on regular expressions and
 * bracket counting over text whose comments and literals are blanked. CheckTree drives it all: it
 * loads the files, and collects the signatures of all files before it looks for calls, and all
 * calls before it compares their numbers. Problems go into one list, sorted at the end.
 */
#include "testing/tree_check/tree_check.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

namespace kelto::testing {

namespace fs = std::filesystem;

namespace {

// ---- Folders and their order ----

// Folders whose first component alone does not name the folder.
const std::set<std::string> kTwoLevel = {"platform", "lib", "server", "filters", "app"};
const std::set<std::string> kOneLevel = {"manager", "language", "controls", "objects", "shell",
                                         "tools",   "bench",    "fuzz",     "testing"};

// The folder of a relative path ("server/store/src/btree.cpp" gives
// "server/store"), empty for a path outside the source folders.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find('/');
  if (slash == std::string::npos) return {};
  const std::string top = path.substr(0, slash);
  if (kOneLevel.count(top)) return top;
  if (!kTwoLevel.count(top)) return {};
  const size_t second = path.find('/', slash + 1);
  // A file directly in a two-level folder, such as "lib/CMakeLists.txt", belongs to no folder, and
  // CheckTree passes over it.
  if (second == std::string::npos) return {};
  return path.substr(0, second);
}

// The place of a folder in the dependency order; a higher place may include
// a lower one.
int PlaceOf(const std::string& folder) {
  // Exact names are looked up before the rules by first component below, so platform/sys gets 0
  // while any other platform folder gets 1. The numbers missing from this table (1, 13 and 16)
  // come from those rules.
  static const std::map<std::string, int> places = {
      {"platform/sys", 0}, {"lib/text", 2},     {"lib/srvutil", 3}, {"testing", 4},
      {"server/store", 5}, {"server/query", 6}, {"server/api", 7},  {"server/legacy", 7},
      {"server/front", 8}, {"manager", 9},      {"language", 10},   {"lib/uiutil", 11},
      {"controls", 12},    {"objects", 14},     {"shell", 15},      {"tools", 17},
      {"bench", 18},       {"fuzz", 18}};
  auto it = places.find(folder);
  if (it != places.end()) return it->second;
  const std::string top = folder.substr(0, folder.find('/'));
  if (top == "platform") return 1;
  if (top == "filters") return 13;
  if (top == "app") return 16;
  if (top == "lib") return 11;  // a later library: with the interface ones
  // An unlisted folder is placed at the top: it may include what is lower, and lower folders may
  // not include it.
  return 18;
}

// The first component, "server" for "server/api". CheckTree lets folders at the same place include
// each other only when their groups match.
std::string GroupOf(const std::string& folder) { return folder.substr(0, folder.find('/')); }

// The names of the message ids, generated from the catalogue: data that
// every folder may use.
const std::string kMessagesHeader = "lib/srvutil/messages.h";

// These paths may include the testing folder whatever its place, and their calls are not taken as
// raise sites.
bool IsTestPath(const std::string& path) {
  return path.find("/tests/") != std::string::npos || path.rfind("bench/", 0) == 0 ||
         path.rfind("fuzz/", 0) == 0;
}

// ---- Files ----

struct SourceFile {
  std::string path;  // relative, with '/'
  std::string folder;
  std::string text;      // as written
  std::string stripped;  // comments and literal contents blanked, newlines kept
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// text.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blanks comments and the insides of string and character literals, keeping
// every newline, so that offsets and line numbers stay those of the text.
std::string Strip(const std::string& t) {
  // The scan reads t and writes only to s, which has the same length, so blanked text never
  // affects what is recognised next.
  std::string s = t;
  size_t i = 0;
  const size_t n = t.size();
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < n; ++k)
      if (s[k] != '\n') s[k] = ' ';
  };
  while (i < n) {
    if (t.compare(i, 2, "//") == 0) {
      size_t end = t.find('\n', i);
      if (end == std::string::npos) end = n;
      blank(i, end);
      i = end;
    } else if (t.compare(i, 2, "/*") == 0) {
      size_t end = t.find("*/", i + 2);
      // A comment that is never closed is blanked to the end of the text.
      end = end == std::string::npos ? n : end + 2;
      blank(i, end);
      i = end;
    } else if (t[i] == 'R' && i + 1 < n && t[i + 1] == '"' &&
               (i == 0 ||
                !(std::isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '_'))) {
      const size_t open = t.find('(', i + 2);
      if (open == std::string::npos) break;
      // In R"x(a"b)x" the delimiter is x, so the literal ends at )x" and not at the quote after a.
      const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
      size_t end = t.find(close, open);
      end = end == std::string::npos ? n : end + close.size();
      blank(i + 2, end - 1);
      i = end;
    } else if (t[i] == '"' ||
               (t[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(t[i - 1]))))) {
      // A quote after a hex digit is a digit separator (1'000), not a literal.
      const char q = t[i];
      // A backslash skips the character after it, so an escaped quote does not close the literal.
      // A bare newline does end it, which keeps a lone quote from swallowing the lines below.
      size_t k = i + 1;
      while (k < n && t[k] != q && t[k] != '\n') k += t[k] == '\\' ? 2 : 1;
      // Only the inside is blanked. The quotes stay, and Units needs them to recognise an extern
      // "C" block.
      blank(i + 1, k);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return s;
}

// Counted from 1. Offsets into stripped text give the right line too, because Strip keeps each
// newline.
int LineAt(const std::string& text, size_t offset) {
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

std::string Trim(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the reverse iterator points just past the last character that is not a space. A text
  // of spaces only is already empty by now.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Tested for folders only: a folder "build-debug" is left out, but a file named "build.h" is still
// listed.
bool Skipped(const std::string& name) {
  return name == "fixtures" || name.rfind("build", 0) == 0 || (!name.empty() && name[0] == '.');
}

// Every file under the source folders, sorted by path.
std::vector<fs::path> ListFiles(const fs::path& root) {
  std::vector<fs::path> files;
  if (!fs::is_directory(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      // Without this call the next ++it would go down into the folder.
      if (Skipped(name)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes runs repeatable, including which use of a
  // location counts as the first.
  std::sort(files.begin(), files.end());
  return files;
}

// Splits a parameter or argument list at its top-level commas; `angles`
// counts <> as brackets (parameter lists, not expressions).
std::vector<std::string> SplitTop(const std::string& list, bool angles) {
  std::vector<std::string> parts;
  int depth = 0;
  std::string cur;
  for (char c : list) {
    // With angles, "std::map<int, int> m, int n" gives two parts; without, it would give three. In
    // an argument list such as "a < b, c" the sign is an operator, and counting it would hide the
    // comma.
    if (c == '(' || c == '[' || c == '{' || (angles && c == '<')) ++depth;
    if (c == ')' || c == ']' || c == '}' || (angles && c == '>')) --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An empty list gives no parts, so a call F() has zero arguments. After a comma the last part is
  // kept even when blank.
  if (!Trim(cur).empty() || !parts.empty()) parts.push_back(cur);
  return parts;
}

// ---- Raise sites ----

struct Signature {
  size_t index;     // of the location parameter
  size_t required;  // parameters without defaults
  size_t total;
};

// Keywords that can stand before a parenthesis and must not be taken for function names.
const std::set<std::string> kNotFunctions = {"if",      "while",        "for",   "switch",
                                             "return",  "sizeof",       "catch", "decltype",
                                             "alignof", "static_assert"};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The identifier that ends just before `end` (spaces skipped), empty if none.
std::string WordBefore(const std::string& s, size_t end) {
  while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  // Only the last name is taken: "a::Raise(" gives "Raise". Functions of the same name in
  // different classes or namespaces therefore share one entry in the signature map.
  size_t start = end;
  while (start > 0 && IsWordChar(s[start - 1])) --start;
  if (start == end || std::isdigit(static_cast<unsigned char>(s[start]))) return {};
  return s.substr(start, end - start);
}

// Functions with a parameter named `location`, by name: a parenthesised list
// without inner parentheses in which one parameter has a type and the name
// `location`.
void CollectSignatures(const SourceFile& f, std::map<std::string, std::vector<Signature>>& out) {
  const std::string& s = f.stripped;
  static const std::regex param(R"(^(.*[\s\*&])location$)");
  for (size_t at = s.find("location"); at != std::string::npos; at = s.find("location", at + 8)) {
    // Whole words only, so "relocation" and "location_" are passed over. The 8 is the length of
    // "location".
    if ((at > 0 && IsWordChar(s[at - 1])) || (at + 8 < s.size() && IsWordChar(s[at + 8]))) continue;
    // The nearest parentheses on both sides must be an opening and a closing one, or the word is
    // not directly inside a plain list.
    const size_t open = s.find_last_of("()", at);
    const size_t close = s.find_first_of("()", at);
    if (open == std::string::npos || close == std::string::npos || s[open] != '(' ||
        s[close] != ')')
      continue;
    const std::string name = WordBefore(s, open);
    if (name.empty() || kNotFunctions.count(name)) continue;
    const std::vector<std::string> params = SplitTop(s.substr(open + 1, close - open - 1), true);
    std::optional<size_t> index;
    size_t required = 0;
    for (size_t k = 0; k < params.size(); ++k) {
      std::string p = params[k];
      const size_t eq = p.find('=');
      const bool has_default = eq != std::string::npos;
      // Cutting the default off lets "uint32_t location = 0" match the pattern, which wants the
      // name at the end.
      if (has_default) p = p.substr(0, eq);
      p = Trim(p);
      // Ends as one past the last parameter without a default, which is the smallest count of
      // arguments a call may have.
      if (!has_default) required = k + 1;
      std::smatch m;
      // Text must stand before the name. In a call such as Fail(3, location) the part is just
      // "location", so the call is not mistaken for a declaration.
      if (std::regex_match(p, m, param) && !Trim(m[1]).empty()) index = k;
    }
    // For (uint32_t location, Args&&... args) the loop finds required = 2; it is lowered to 1
    // here, and total has no upper limit.
    const bool variadic = !params.empty() && params.back().find("...") != std::string::npos;
    if (variadic) required = std::min(required, params.size() - 1);  // the pack may be empty
    // A declaration and its definition both add an entry. That does no harm, as CollectSites stops
    // at the first one that fits.
    if (index) out[name].push_back({*index, required, variadic ? SIZE_MAX : params.size()});
  }
}

struct Site {
  uint32_t number;
  std::string file;
  int line;
  size_t unit;  // offset of the function (outermost non-namespace block) around it
};

// Accepts decimal digits with an optional u or U, so "1100u" gives 1100. Names, expressions and
// hexadecimal numbers are refused, and *number is then left as it was.
bool IsLiteral(const std::string& arg, uint32_t* number) {
  const std::string a = Trim(arg);
  static const std::regex literal(R"(^(\d+)[uU]?$)");
  std::smatch m;
  if (!std::regex_match(a, m, literal)) return false;
  *number = static_cast<uint32_t>(std::stoul(m[1]));
  return true;
}

// For each offset of the stripped text, the offset of the outermost block
// around it that is not a namespace or extern "C" block (npos outside any).
std::vector<size_t> Units(const std::string& s) {
  // One entry more than the text has characters, so the offset just past the end is valid too.
  std::vector<size_t> unit(s.size() + 1, std::string::npos);
  struct Open {
    bool scope;  // a namespace or extern "C" block
    size_t at;
  };
  std::vector<Open> stack;
  size_t current = std::string::npos;
  size_t statement = 0;  // where the text before a brace starts
  // Matches at the end of the text before a brace. The literal in extern "C" is already blanked by
  // Strip, so the pattern expects two quotes with only spaces between.
  static const std::regex scope_head(R"((\bnamespace\b[^;{}]*|\bextern\s*"\s*")\s*$)");
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '{') {
      const std::string head = s.substr(statement, i - statement);
      const bool scope = std::regex_search(head, scope_head);
      stack.push_back({scope, i});
      // Only the outermost block sets the unit. In namespace n { void F() { if (x) { } } } the
      // first brace is a scope, the second starts the unit, and the third changes nothing. A class
      // body is such a block too, so its inline methods share one unit.
      if (!scope && current == std::string::npos) current = i;
      statement = i + 1;
    } else if (c == '}') {
      if (!stack.empty()) {
        // Just the brace that opened the unit closes it; inner blocks leave it in force.
        if (!stack.back().scope && stack.back().at == current) current = std::string::npos;
        stack.pop_back();
      }
      statement = i + 1;
    } else if (c == ';') {
      statement = i + 1;
    }
    unit[i] = current;
  }
  return unit;
}

void CollectSites(const SourceFile& f,
                  const std::map<std::string, std::vector<Signature>>& signatures,
                  std::vector<Site>& out) {
  const std::string& s = f.stripped;
  std::vector<size_t> units;
  // Each opening parenthesis is tried, and the search goes on just after it, so calls nested in
  // the arguments of another call are found as well.
  for (size_t open = s.find('('); open != std::string::npos; open = s.find('(', open + 1)) {
    const auto sig = signatures.find(WordBefore(s, open));
    if (sig == signatures.end()) continue;
    // The arguments, up to the matching parenthesis.
    int depth = 0;
    size_t close = open;
    for (; close < s.size(); ++close) {
      if (s[close] == '(') ++depth;
      if (s[close] == ')' && --depth == 0) break;
    }
    // No matching parenthesis was found before the end of the text, so there is no argument list
    // to read.
    if (close >= s.size()) continue;
    const std::vector<std::string> args = SplitTop(s.substr(open + 1, close - open - 1), false);
    for (const Signature& g : sig->second) {
      // The count of arguments picks among functions of the same name. It also ensures that
      // args[g.index] exists, since the location parameter lies within the required ones or is
      // tested only when enough arguments are given.
      if (args.size() < g.required || args.size() > g.total) continue;
      uint32_t number = 0;
      // Declarations come through here as well, but their part reads like "uint32_t location",
      // which is no literal, so they make no site.
      if (!IsLiteral(args[g.index], &number)) continue;
      // The literal's own position, for its line.
      size_t at = open + 1;
      // Adds each earlier argument and its comma. In "Fail(ab, 1100)" open is 4, so at goes from 5
      // to 8, and skipping the space gives 9, where the number starts.
      for (size_t k = 0; k < g.index; ++k) at += args[k].size() + 1;
      while (std::isspace(static_cast<unsigned char>(s[at]))) ++at;
      // Worked out at the first site of the file, so files without sites do not pay for the scan.
      if (units.empty()) units = Units(s);
      out.push_back({number, f.path, LineAt(s, at), units[open]});
      // One call makes at most one site, even when several signatures fit it.
      break;
    }
  }
}

struct Range {
  uint32_t first, last;
};

// The folder ranges of lib/srvutil/server_error.h: lines "//  2000-2999  server/store ...".
std::map<std::string, std::vector<Range>> ReadBlocks(const std::string& text) {
  std::map<std::string, std::vector<Range>> blocks;
  static const std::regex row(R"(^//\s+(\d+)-(\d+)\s+([a-z][a-z/]*)\b)");
  static const std::regex single(R"(^//\s+(\d+)\s+([a-z][a-z/]*)\b)");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      // Ranges add up when a folder stands on several lines.
      blocks[m[3]].push_back(
          {static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint32_t>(std::stoul(m[2]))});
    } else if (std::regex_search(line, m, single)) {
      const auto n = static_cast<uint32_t>(std::stoul(m[1]));
      // A single number becomes a range with equal ends, so Inside needs no special case.
      blocks[m[2]].push_back({n, n});
    }
  }
  return blocks;
}

// The part that a file's opening comment names ("Locations 1100-1139.", or
// "Locations 2760-2779 and 2800-2809."); empty when it names none.
std::vector<Range> PartOf(const std::string& text) {
  std::istringstream in(text);
  std::string line, head;
  // Only the first four lines are looked at, and the first one that is not a // comment ends the
  // search.
  for (int k = 0; k < 4 && std::getline(in, line); ++k) {
    if (line.rfind("//", 0) != 0) break;
    head += line.substr(2) + " ";
  }
  static const std::regex part(R"(Locations ((\d+-\d+)((, | and )\d+-\d+)*))");
  static const std::regex range(R"((\d+)-(\d+))");
  std::vector<Range> ranges;
  std::smatch m;
  if (!std::regex_search(head, m, part)) return ranges;
  const std::string list = m[1];
  // The list is searched again range by range, because a repeated group in a match keeps only its
  // last repetition.
  for (auto it = std::sregex_iterator(list.begin(), list.end(), range);
       it != std::sregex_iterator(); ++it)
    ranges.push_back(
        {static_cast<uint32_t>(std::stoul((*it)[1])), static_cast<uint32_t>(std::stoul((*it)[2]))});
  return ranges;
}

// Gives the ranges as message text, for example "1100-1139 and 1150-1159".
std::string Spell(const std::vector<Range>& ranges) {
  std::string out;
  for (const Range& r : ranges)
    out += (out.empty() ? "" : " and ") + std::to_string(r.first) + "-" + std::to_string(r.last);
  return out;
}

// Both ends belong to a range. An empty list contains no number, so callers test for emptiness
// first where that means "no limit".
bool Inside(const std::vector<Range>& ranges, uint32_t n) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return n >= r.first && n <= r.last; });
}

// ---- CMake ----

struct CMakeCall {
  std::string command;
  std::vector<std::string> args;
  int line;
};

std::vector<CMakeCall> ParseCMake(const std::string& text) {
  std::vector<CMakeCall> calls;
  const std::string s = [&] {  // without comments
    std::string out = text;
    bool quoted = false;
    for (size_t i = 0; i < out.size(); ++i) {
      // A # between quotes does not start a comment. Comments become spaces and newlines stay, so
      // LineAt still gives lines of the original text.
      if (out[i] == '"') quoted = !quoted;
      if (out[i] == '#' && !quoted)
        while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    }
    return out;
  }();
  static const std::regex head(R"(\b([A-Za-z_]\w*)\s*\()");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), head); it != std::sregex_iterator();
       ++it) {
    size_t i = static_cast<size_t>(it->position(0) + it->length(0));
    // Starts at 1 because the pattern has already consumed the opening parenthesis.
    int depth = 1;
    size_t end = i;
    for (; end < s.size() && depth > 0; ++end) {
      if (s[end] == '(') ++depth;
      if (s[end] == ')') --depth;
    }
    CMakeCall c{(*it)[1], {}, LineAt(s, static_cast<size_t>(it->position(0)))};
    // end is one past the closing parenthesis, which the -1 leaves out. Arguments are split at
    // white space alone, so a quoted argument with a space in it becomes two words.
    std::istringstream words(s.substr(i, end - i - 1));
    std::string w;
    while (words >> w) c.args.push_back(w);
    calls.push_back(std::move(c));
  }
  return calls;
}

// The libraries that a call links: every argument of target_link_libraries
// after the target, and the LIBS section of the folder functions.
std::vector<std::string> LinkedBy(const CMakeCall& c) {
  std::vector<std::string> linked;
  if (c.command == "target_link_libraries") {
    // Starts at 1 to leave out the target itself. Words such as PRIVATE come along and are
    // compared like library names.
    for (size_t k = 1; k < c.args.size(); ++k) linked.push_back(c.args[k]);
    return linked;
  }
  bool in_libs = false;
  for (const std::string& a : c.args) {
    // A word of capitals and underscores opens a new section: "NAME a LIBS b c TESTS d" links b
    // and c. Words such as Qt6::Core have other characters and count as values.
    const bool keyword = !a.empty() && std::all_of(a.begin(), a.end(), [](char ch) {
      return std::isupper(static_cast<unsigned char>(ch)) || ch == '_';
    });
    if (keyword)
      in_libs = a == "LIBS";
    else if (in_libs)
      linked.push_back(a);
  }
  return linked;
}

bool MentionsQt(const std::string& word) {
  return word.rfind("Qt6::", 0) == 0 || word.rfind("Qt5::", 0) == 0;
}

}  // namespace

std::vector<TreeProblem> CheckTree(const fs::path& root) {
  std::vector<TreeProblem> problems;
  auto problem = [&](const std::string& file, int line, std::string what) {
    problems.push_back({file, line, std::move(what)});
  };

  std::vector<SourceFile> sources;
  std::vector<SourceFile> cmake_files;
  for (const fs::path& p : ListFiles(root)) {
    const std::string rel = fs::relative(p, root).generic_string();
    const std::string folder = FolderOf(rel);
    if (folder.empty()) continue;
    const std::string ext = p.extension().string();
    if (ext == ".h" || ext == ".cpp" || ext == ".cc" || ext == ".c") {
      SourceFile f{rel, folder, ReadAll(p), {}};
      f.stripped = Strip(f.text);
      sources.push_back(std::move(f));
    } else if (p.filename() == "CMakeLists.txt" || ext == ".cmake") {
      cmake_files.push_back({rel, folder, ReadAll(p), {}});
    }
  }

  // Includes.
  static const std::regex include_quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
  static const std::regex include_qt(R"(^\s*#\s*include\s*<(Q[A-Za-z]*(/|>)|Qt))");
  for (const SourceFile& f : sources) {
    // Read from the text as written, because Strip has blanked the path between the quotes in
    // f.stripped.
    std::istringstream in(f.text);
    std::string line;
    int number = 0;
    const bool test = IsTestPath(f.path);
    while (std::getline(in, line)) {
      ++number;
      if (line.find("include") == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(line, m, include_qt) && f.folder != "platform/ui")
        problem(f.path, number, "includes Qt outside platform/ui");
      if (!std::regex_search(line, m, include_quoted)) continue;
      const std::string target = m[1];
      const std::string to = FolderOf(target);
      // Names outside the source folders, the file's own folder and the message ids are free of
      // the order.
      if (to.empty() || to == f.folder || target == kMessagesHeader) continue;
      // What follows the folder, with its slash: "server/store/src/a.h" gives "/src/a.h".
      const std::string inside = target.substr(to.size());
      if (inside.rfind("/src/", 0) == 0 || inside.find("/src/") != std::string::npos) {
        problem(f.path, number, "includes " + target + ", inside another folder's src/");
        continue;
      }
      // The fuzz harnesses drive the code through the tests' fixtures.
      if (inside.find("/tests/") != std::string::npos && f.folder != "fuzz") {
        problem(f.path, number, "includes " + target + ", inside another folder's tests/");
        continue;
      }
      // testing is at place 4, above lib/text at 2, so without this line the tests of lib/text
      // could not use it.
      if (to == "testing" && test) continue;
      const int from_place = PlaceOf(f.folder), to_place = PlaceOf(to);
      if (to_place < from_place) continue;
      // server/api and server/legacy are both at 7 and share a group, so they may include each
      // other. bench and fuzz are both at 18 but in different groups, so they may not.
      if (to_place == from_place && GroupOf(to) == GroupOf(f.folder)) continue;
      problem(f.path, number,
              "includes " + target + " of " + to + ", which is not below " + f.folder);
    }
  }

  // Links: Qt only in platform/ui, no language target outside language.
  std::set<std::string> language_targets;
  static const std::set<std::string> defining = {"add_library", "add_executable", "kelto_module",
                                                 "kelto_folder_library", "kelto_test"};
  // Two passes are needed: a file of app comes before one of language, so its links can be judged
  // only when all language targets are known.
  std::map<std::string, std::vector<CMakeCall>> parsed;
  for (const SourceFile& f : cmake_files) {
    parsed[f.path] = ParseCMake(f.text);
    if (f.folder != "language") continue;
    for (const CMakeCall& c : parsed[f.path])
      if (defining.count(c.command) && !c.args.empty()) language_targets.insert(c.args[0]);
  }
  for (const SourceFile& f : cmake_files) {
    for (const CMakeCall& c : parsed[f.path]) {
      for (const std::string& lib : LinkedBy(c)) {
        if (MentionsQt(lib) && f.folder != "platform/ui")
          problem(f.path, c.line, "links " + lib + " outside platform/ui");
        if (f.folder != "language" && language_targets.count(lib))
          problem(f.path, c.line,
                  "links " + lib + ", a target of language: language modules are loaded by name");
      }
    }
  }

  // Raise sites.
  std::map<std::string, std::vector<Signature>> signatures;
  // Taken from all files before any call is looked at, since a function is often declared in one
  // file and called in another.
  for (const SourceFile& f : sources) CollectSignatures(f, signatures);
  std::vector<Site> sites;
  std::map<std::string, std::vector<Range>> parts;
  for (const SourceFile& f : sources) {
    if (IsTestPath(f.path) || f.folder == "testing" || f.folder == "bench") continue;
    CollectSites(f, signatures, sites);
    // An empty entry means that the file names no part, and its sites are then held only to the
    // folder's ranges.
    parts[f.path] = PartOf(f.text);
  }

  // Holds pointers into `sites`, which must not grow from here on.
  std::map<uint32_t, const Site*> first_use;
  for (const Site& site : sites) {
    // emplace keeps an existing entry, so each later use is compared with the first one in path
    // order.
    auto [it, fresh] = first_use.emplace(site.number, &site);
    const Site& first = *it->second;
    // The same number may stand more than once in one function; another file or another unit makes
    // it a problem.
    if (!fresh && (first.file != site.file || first.unit != site.unit))
      problem(site.file, site.line,
              "location " + std::to_string(site.number) + " is also used at " + first.file + ":" +
                  std::to_string(first.line));
  }

  const fs::path table = root / "lib/srvutil/server_error.h";
  const auto blocks =
      fs::exists(table) ? ReadBlocks(ReadAll(table)) : std::map<std::string, std::vector<Range>>{};
  for (const Site& site : sites) {
    const std::string folder = FolderOf(site.file);
    // If the table is absent or has no ranges, this check is left out. Once it has some, a folder
    // without a row has each of its sites reported.
    if (!blocks.empty()) {
      auto it = blocks.find(folder);
      if (it == blocks.end() || !Inside(it->second, site.number))
        problem(site.file, site.line,
                "location " + std::to_string(site.number) + " lies outside the ranges of " +
                    folder + " in lib/srvutil/server_error.h");
    }
    const std::vector<Range>& part = parts[site.file];
    if (!part.empty() && !Inside(part, site.number))
      problem(site.file, site.line,
              "location " + std::to_string(site.number) + " lies outside the file's part " +
                  Spell(part));
  }

  // The parts of one folder's files do not overlap.
  std::vector<std::pair<std::string, Range>> named;
  for (const auto& [file, part] : parts)
    for (const Range& r : part) named.push_back({file, r});
  // Each pair is visited once, so an overlap gives one problem, placed on the file whose path
  // comes later.
  for (size_t a = 0; a < named.size(); ++a)
    for (size_t b = a + 1; b < named.size(); ++b) {
      const Range& x = named[a].second;
      const Range& y = named[b].second;
      // Two ranges overlap when each starts no later than the other ends: 1100-1139 and 1130-1150
      // do, as 1100 <= 1150 and 1130 <= 1139. Ranges of one file are not compared with each other.
      if (named[a].first != named[b].first &&
          FolderOf(named[a].first) == FolderOf(named[b].first) && x.first <= y.last &&
          y.first <= x.last)
        problem(named[b].first, 1,
                "part " + std::to_string(y.first) + "-" + std::to_string(y.last) + " overlaps " +
                    named[a].first + "'s " + std::to_string(x.first) + "-" +
                    std::to_string(x.last));
    }

  // Ordered by file, line and text, so the output does not depend on the order of the checks
  // above.
  std::sort(problems.begin(), problems.end(), [](const TreeProblem& a, const TreeProblem& b) {
    return std::tie(a.file, a.line, a.what) < std::tie(b.file, b.line, b.what);
  });
  return problems;
}

std::string FormatProblem(const TreeProblem& p) {
  return p.file + ":" + std::to_string(p.line) + ": " + p.what;
}

}  // namespace kelto::testing

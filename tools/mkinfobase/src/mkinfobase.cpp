/*
 * Turns a text description into an infobase in two passes. The parser collects definitions and
 * records, and test-encodes each record with a placeholder field id as soon as its body is
 * complete, so mistakes surface before any file exists. The builder then creates the infobase,
 * adds levels, fields and groups to obtain their real ids, and encodes each record again with
 * those ids before writing it. Both passes share one encoding routine, in which a recursive markup
 * writer feeds a text encoder whose bytes a sink appends to a vector. Definitions must precede
 * records, because names are resolved against the finished lists.
 */
#include "tools/mkinfobase/mkinfobase.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>

#include "lib/text/text_codes.h"
#include "lib/text/text_encoder.h"
#include "lib/text/text_error.h"
#include "lib/text/text_records.h"
#include "platform/sys/text1252.h"

namespace kelto::tools {

namespace {

using text::tagNFOID;

// The "line " prefix matters beyond the message: check_record in Mk_Parse looks for it to tell
// whether an error already names its line.
[[noreturn]] void Fail(int line, const std::string& what) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

// Returns a view into the caller's characters, so the source string must outlive it. A '\r' is
// dropped at the end, which lets descriptions with CRLF line ends parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first word and the rest of a statement.
std::pair<std::string_view, std::string_view> Split(std::string_view s) {
  // Both parts are views into `s`: "field Verse long" gives "field" and "Verse long", and a single
  // word gives an empty rest.
  s = Trim(s);
  const size_t blank = s.find_first_of(" \t");
  if (blank == std::string_view::npos) return {s, {}};
  return {s.substr(0, blank), Trim(s.substr(blank + 1))};
}

// Compares byte by byte under the C locale; in the default "C" locale only A to Z fold, so
// accented 1252 letters must match exactly. The size test must come first, since std::equal reads
// `b` for the whole length of `a`.
bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The index plus one is MkField::type: "date" at index 3 is type 4. The loop in Mk_Parse that
// searches this table has its length written out, so the two change together.
constexpr const char* kTypeNames[] = {"text", "long", "double", "date", "time"};

// ---- Encoding ----

struct BufferSink {
  // Must stay the first member: Write receives a pointer to it and casts that back to the whole
  // BufferSink. `out` has no default and must be set before encoding starts.
  text::RecordTextSink sink{&BufferSink::Write};
  std::vector<uint8_t>* out;
  static int Write(text::RecordTextSink* s, const uint8_t* bytes, int32_t count) {
    auto* self = reinterpret_cast<BufferSink*>(s);
    self->out->insert(self->out->end(), bytes, bytes + count);
    return 1;
  }
};

// The inline markup of one line, put to an encoder.
class InlineWriter {
 public:
  // The encoder and the lookup are kept by reference and must outlive the writer. The style starts
  // with no attribute set, so formatting does not carry over from one line or cell to the next.
  InlineWriter(text::TextEncoder& encoder, int line, const std::function<tagNFOID(const std::string&)>& field_id)
      : enc_(encoder), line_(line), field_id_(field_id) {
    style_.size = sizeof style_;
  }

  // An outermost Run stops early at just one thing, an unmatched '}', so leftover text means that
  // mistake. The closing Flush puts the characters gathered since the last markup.
  void Write(std::string_view text) {
    size_t at = 0;
    Run(text, at, false);
    if (at < text.size()) Fail(line_, "a '}' without its '{'");
    Flush();
  }

 private:
  // Plain characters gather in run_ and go out as one text element. Whatever puts another element
  // must flush first, or the text before it would land behind it.
  void Flush() {
    if (run_.empty()) return;
    enc_.Put(text::kFifText, reinterpret_cast<intptr_t>(run_.data()), static_cast<intptr_t>(run_.size()));
    run_.clear();
  }
  // A name: up to a blank, '|' or '}'.
  std::string Name(std::string_view text, size_t& at) {
    const size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '|' && text[at] != '}') ++at;
    // Rejects "{}" or "{ b}", where no name follows the brace directly.
    if (at == start) Fail(line_, "a name is missing in the markup");
    std::string name(text.substr(start, at - start));
    // Takes one separating blank; further ones stay in the text, so "{b  x}" holds " x" in bold. A
    // '|' or '}' is left for the caller to judge.
    if (at < text.size() && text[at] == ' ') ++at;
    return name;
  }
  // Text up to the '}' that closes the group (nested = inside braces).
  void Run(std::string_view text, size_t& at, bool nested) {
    // `at` is shared with the callers and moves forward through the whole line. Run and Group call
    // each other for nested braces, and each nested Run consumes its own '}'.
    while (at < text.size()) {
      const char c = text[at];
      if (c == '}') {
        if (!nested) return;
        // The group's text must be out before the caller puts the element that ends the group.
        Flush();
        ++at;
        return;
      }
      // Apart from \t, a backslash makes the next character literal, so "\{" is a brace and opens
      // nothing. A backslash that ends the text fails this test and is kept as an ordinary
      // character.
      if (c == '\\' && at + 1 < text.size()) {
        const char e = text[at + 1];
        if (e == 't') {
          Flush();
          enc_.Put(text::kFifTab, 1, 0);
        } else {
          run_.push_back(e);
        }
        at += 2;
        continue;
      }
      if (c == '{') {
        Flush();
        ++at;
        Group(text, at);
        continue;
      }
      run_.push_back(c);
      ++at;
    }
    if (nested) Fail(line_, "a '{' is not closed");
  }
  // `k` is both the bit in the mask and the index in the attribute array: 0 bold, 1 italic, 2
  // underlined. Restoring the saved style rather than clearing the bit makes nesting work: in "{b
  // x {i y} z}" the mask goes 1, 3, 1, 0, and in "{b {b x} y}" the y stays bold.
  void Attribute(int k, std::string_view text, size_t& at) {
    const text::CharStyleRecord before = style_;
    style_.mask |= 1u << k;
    style_.attr[k] = 1;
    enc_.Put(text::kFifCharFormat, reinterpret_cast<intptr_t>(&style_), 0);
    Run(text, at, true);
    style_ = before;
    enc_.Put(text::kFifCharFormat, reinterpret_cast<intptr_t>(&style_), 0);
  }
  // Called with `at` just behind the '{'; each kind of markup that succeeds returns with `at`
  // behind the matching '}'.
  void Group(std::string_view text, size_t& at) {
    const std::string word = Name(text, at);
    if (word == "b") return Attribute(0, text, at);
    if (word == "i") return Attribute(1, text, at);
    if (word == "u") return Attribute(2, text, at);
    if (word == "field") {
      const std::string name = Name(text, at);
      tagNFOID id{};
      try {
        // The lookup knows no line numbers, so its error is caught and raised again with this
        // line's.
        id = field_id_(name);
      } catch (const std::runtime_error& e) {
        Fail(line_, e.what());
      }
      enc_.Put(text::kFifField, 1, reinterpret_cast<intptr_t>(&id));
      Run(text, at, true);
      enc_.Put(text::kFifField, 0, reinterpret_cast<intptr_t>(&id));
      return;
    }
    if (word == "link") {
      // For "{link Jump a b|go}" the type is "Jump", the target "a b" with its inner blank, and
      // Run then writes "go" as the link's visible text.
      const std::string type = Name(text, at);
      const size_t bar = text.find('|', at);
      if (bar == std::string_view::npos) Fail(line_, "a link needs '|' after its target");
      const std::string target(Trim(text.substr(at, bar - at)));
      at = bar + 1;
      // Must precede the copy into the fixed-size name; the zeroed record leaves the bytes behind
      // a shorter name at zero.
      if (type.size() > text::kLinkNameMax) Fail(line_, "a link type is too long");
      text::LinkRecord link{};
      link.size = sizeof link;
      std::memcpy(link.name, type.data(), type.size());
      link.data_length = static_cast<uint32_t>(target.size());
      // Points into `target`, which therefore has to live until the Put below.
      link.data = reinterpret_cast<const uint8_t*>(target.data());
      enc_.Put(text::kFifLink, reinterpret_cast<intptr_t>(&link), 0);
      Run(text, at, true);
      enc_.Put(text::kFifLink, 0, 0);
      return;
    }
    if (word == "note") {
      std::string name = Name(text, at);
      if (at >= text.size() || text[at] != '|') Fail(line_, "a note needs '|' after its name");
      ++at;
      // The note's content is a record of its own, nested in this one.
      std::vector<uint8_t> nested;
      // The note gets its own encoder and writer but shares `at`, so the outer text resumes behind
      // the note's '}'. The writer's Run is called instead of Write because the line may go on
      // after the note. Its style starts afresh: a note inside "{b ...}" is not bold by itself.
      BufferSink sink;
      sink.out = &nested;
      text::TextEncoder inner;
      inner.Start(&sink.sink, nullptr, false);
      InlineWriter writer(inner, line_, field_id_);
      writer.Run(text, at, true);
      inner.Destroy();
      if (name.size() > text::kLinkNameMax) Fail(line_, "a note name is too long");
      text::LinkRecord popup{};
      popup.size = sizeof popup;
      std::memcpy(popup.name, name.data(), name.size());
      popup.nested_length = static_cast<uint32_t>(nested.size());
      // `popup` refers to the bytes in `nested`, so the vector must stay alive and unchanged until
      // the Put.
      popup.nested = nested.data();
      enc_.Put(text::kFifPopup, reinterpret_cast<intptr_t>(&popup), 0);
      return;
    }
    Fail(line_, "unknown markup '{" + word + "'");
  }

  text::TextEncoder& enc_;
  int line_;
  const std::function<tagNFOID(const std::string&)>& field_id_;
  // The attributes in force at the current point; Attribute changes them and puts them back.
  text::CharStyleRecord style_{};
  std::string run_;
};

}  // namespace

// The raw string prints backslashes as they stand. Keep its lists in step with the statements
// Mk_Parse accepts and the markup Group knows.
const char* Mk_Usage() {
  return R"(usage: mkinfobase DESCRIPTION OUTPUT.nfo
       mkinfobase --check DESCRIPTION
Makes an infobase from a description, through the 4.x server KtSrv4.

The description is UTF-8 text, one statement a line; a line that starts with
'#' is a comment. Definitions come first:
  language NAME        the language module (default: the default module)
  compression 0|1|2    how record text is stored: none, good, better (2)
  level NAME           a level; levels are listed outermost first
  field NAME TYPE      a field; TYPE is text, long, double, date or time
  group NAME           a group, which records may join (a name of at most
                       127 characters, without commas)
Then the records, in document order:
  record [LEVEL]       starts a record, at that level or without one
  groups NAME, ...     the record joins the groups (names separated by
                       commas; the line may come more than once)
  heading TEXT         the record's own heading text (a custom heading)
  text TEXT            a paragraph
  table                starts a table; each following line
  row CELL | CELL ...  is a row of cells, until
  end                  ends the table
TEXT (and each CELL) may hold inline markup:
  {b ...} {i ...} {u ...}          bold, italic, underlined
  {field NAME ...}                 the text is the value of the field
  {link TYPE TARGET|...}           a link (TYPE e.g. Jump, Query, Program)
  {note NAME|...}                  a note (a popup) holding the text
  \t  a tab;  \{ \} \| \\  the characters themselves
)";
}

MkDescription Mk_Parse(std::istream& in) {
  MkDescription d;
  std::map<std::string, bool> field_names;
  bool in_table = false;
  int number = 0;
  // A trial run of the encoder whose bytes are dropped. Each declared field yields the same
  // placeholder id, as here it matters just that the name exists. No group lookup is passed, since
  // the groups statement has already checked those names.
  const auto check_record = [&](const MkRecord& r) {
    const auto id = [&](const std::string& name) {
      for (const MkField& f : d.fields)
        if (SameNoCase(f.name, name)) return tagNFOID{{1, 0, 0, 0}};
      throw std::runtime_error("no field named '" + name + "'");
    };
    try {
      Mk_EncodeRecord(r, tagNFOID{}, id);
    } catch (const std::runtime_error& e) {
      // A message that already names its line passes through unchanged; any other gets the line
      // where the record starts.
      const std::string what = e.what();
      if (what.rfind("line ", 0) == 0) throw;
      Fail(r.line, what);
    } catch (const text::TextError&) {
      // The codec refuses what no record can hold (a link's data or a
      // note past the longest item).
      Fail(r.line, "the record cannot be stored (an item is too long)");  // the record's line
    }
  };
  for (std::string raw; std::getline(in, raw);) {
    // Counted before blank lines and comments are skipped, so the numbers match those of an
    // editor.
    ++number;
    // Converted before any parsing, so lengths count 1252 bytes: an "é" is two bytes in the input
    // but one towards the group name limit. The views below point into `line` and die with this
    // round of the loop; what is kept is copied.
    const std::string line = sys::Cp1252FromUtf8(raw);
    const std::string_view s = Trim(line);
    if (s.empty() || s[0] == '#') continue;
    const auto [word, rest] = Split(s);
    const std::string arg(rest);
    const bool defining = d.records.empty();
    if (word == "language" || word == "compression" || word == "level" || word == "field" || word == "group") {
      // Records are checked against the lists as they stand, so the lists must not grow once a
      // record exists.
      if (!defining) Fail(number, "'" + std::string(word) + "' must come before the first record");
      if (word == "language") {
        d.language = arg;
      } else if (word == "compression") {
        if (arg != "0" && arg != "1" && arg != "2") Fail(number, "compression is 0, 1 or 2");
        d.compression = static_cast<uint32_t>(arg[0] - '0');
      } else if (word == "group") {
        if (arg.empty()) Fail(number, "a group needs a name");
        // A record names its groups in a list separated by commas; the
        // server keeps names of up to 127 characters.
        if (arg.find(',') != std::string::npos) Fail(number, "a group name cannot hold a comma");
        // kSrvNameBytes includes the closing zero, hence >=: 127 characters pass and 128 fail.
        if (arg.size() >= api::kSrvNameBytes)
          Fail(number, "a group name is at most " + std::to_string(api::kSrvNameBytes - 1) + " characters");
        for (const std::string& g : d.groups)
          if (SameNoCase(g, arg)) Fail(number, "group '" + arg + "' is defined twice");
        d.groups.push_back(arg);
      } else if (word == "level") {
        if (arg.empty()) Fail(number, "a level needs a name");
        for (const std::string& l : d.levels)
          if (SameNoCase(l, arg)) Fail(number, "level '" + arg + "' is defined twice");
        d.levels.push_back(arg);
      } else {
        // A field's name is a single word, because the type follows it; level and group names take
        // the rest of the line and may hold blanks.
        const auto [name, type] = Split(arg);
        if (name.empty()) Fail(number, "a field needs a name");
        MkField f;
        f.name = std::string(name);
        // Zero marks "no type matched". "Verse long" ends with 2, while a missing type or "long x"
        // matches nothing and fails below.
        f.type = 0;
        for (int t = 0; t < 5; ++t)
          if (SameNoCase(type, kTypeNames[t])) f.type = t + 1;
        if (f.type == 0) Fail(number, "a field's type is text, long, double, date or time");
        for (const MkField& g : d.fields)
          if (SameNoCase(g.name, f.name)) Fail(number, "field '" + f.name + "' is defined twice");
        d.fields.push_back(f);
      }
      continue;
    }
    if (word == "record") {
      if (in_table) Fail(number, "a table is not ended");
      // The new statement completes the previous record, which can now be encoded as a whole.
      if (!d.records.empty()) check_record(d.records.back());
      MkRecord r;
      r.line = number;
      if (!arg.empty()) {
        const auto found = std::find_if(d.levels.begin(), d.levels.end(),
                                        [&](const std::string& l) { return SameNoCase(l, arg); });
        if (found == d.levels.end()) Fail(number, "no level named '" + arg + "'");
        // Stores the spelling of the definition, not of this line; Mk_Build relies on that when it
        // compares level names exactly.
        r.level = *found;
      }
      d.records.push_back(std::move(r));
      continue;
    }
    if (d.records.empty()) Fail(number, "'" + std::string(word) + "' outside a record");
    if (word == "groups" && !in_table) {
      MkRecord& r = d.records.back();
      std::string_view names(arg);
      // For "A, B" the first round takes "A", the second "B", finds no comma and stops. "A,"
      // leaves an empty name behind the comma and is refused.
      while (true) {
        const size_t comma = names.find(',');
        const std::string name(Trim(names.substr(0, comma)));
        if (name.empty()) Fail(number, "a group name is missing");
        const auto found = std::find_if(d.groups.begin(), d.groups.end(),
                                        [&](const std::string& g) { return SameNoCase(g, name); });
        if (found == d.groups.end()) Fail(number, "no group named '" + name + "'");
        // Names are kept as defined, so exact comparison finds repeats even when the case differs,
        // and a group named twice is joined once.
        if (std::find(r.groups.begin(), r.groups.end(), *found) == r.groups.end()) r.groups.push_back(*found);
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
      }
      continue;
    }
    MkLine l;
    l.line = number;
    l.text = arg;
    // Each word is accepted in one table state only: row and end need an open table, the others
    // need none. The last two branches choose the message that fits the state.
    if (word == "text" && !in_table) l.kind = MkLine::kText;
    else if (word == "heading" && !in_table) l.kind = MkLine::kHeading;
    else if (word == "table" && !in_table) l.kind = MkLine::kTable, in_table = true;
    else if (word == "row" && in_table) l.kind = MkLine::kRow;
    else if (word == "end" && in_table) l.kind = MkLine::kEnd, in_table = false;
    else if (in_table) Fail(number, "only 'row' and 'end' inside a table");
    else Fail(number, "unknown statement '" + std::string(word) + "'");
    d.records.back().body.push_back(std::move(l));
  }
  if (in_table) Fail(number, "a table is not ended");
  // No further record statement follows the last record, so its check is made here. A description
  // without records passes.
  if (!d.records.empty()) check_record(d.records.back());
  return d;
}

// Separators go in front of the next item, not behind the current one: two text lines give text,
// paragraph end, text, with no paragraph end after the last. `paragraph_before` remembers that
// something is waiting for its separator.
std::vector<uint8_t> Mk_EncodeRecord(const MkRecord& record, const tagNFOID& level,
                                     const std::function<tagNFOID(const std::string&)>& field_id,
                                     const std::function<tagNFOID(const std::string&)>& group_id) {
  std::vector<uint8_t> out;
  BufferSink sink;
  sink.out = &out;
  text::TextEncoder enc;
  // Page mode writes the level item, from which the server sets the
  // record's level (and which it does not store).
  enc.Start(&sink.sink, nullptr, true);
  // Put for each record; one without a level passes the all-zero id its caller supplies.
  enc.Put(text::kFifLevelId, reinterpret_cast<intptr_t>(&level), 0);
  if (group_id && !record.groups.empty()) {
    std::vector<tagNFOID> groups;
    for (const std::string& g : record.groups) groups.push_back(group_id(g));
    // The last argument counts ids, not bytes.
    enc.Put(text::kFifGroups, reinterpret_cast<intptr_t>(groups.data()), static_cast<intptr_t>(groups.size()));
  }
  bool paragraph_before = false;
  for (const MkLine& l : record.body) {
    switch (l.kind) {
      case MkLine::kText:
      case MkLine::kHeading: {
        if (paragraph_before) enc.Put(text::kFifParaEnd, 0, 0);
        if (l.kind == MkLine::kHeading) enc.Put(text::kFifHeading, 1, 0);
        InlineWriter(enc, l.line, field_id).Write(l.text);
        if (l.kind == MkLine::kHeading) enc.Put(text::kFifHeading, 0, 0);
        paragraph_before = true;
        break;
      }
      case MkLine::kTable:
        if (paragraph_before) enc.Put(text::kFifParaEnd, 0, 0);
        enc.Put(text::kFifTableBegin, 0, 0);
        // The first row must not be preceded by a row end, nor, after the table's end, the next
        // paragraph by a paragraph end.
        paragraph_before = false;
        break;
      case MkLine::kRow: {
        if (paragraph_before) enc.Put(text::kFifRowEnd, 0, 0);
        std::string_view cells(l.text);
        for (bool first = true;; first = false) {
          // Cells split at a '|' that is not escaped.
          size_t bar = 0;
          // An escaped character is stepped over here and unescaped later by InlineWriter: "a |
          // b\|c" gives the cells "a" and "b\|c", the latter written as "b|c". A backslash at the
          // very end moves `bar` one past the size, which is why the code below uses min and >=.
          for (; bar < cells.size() && cells[bar] != '|'; ++bar)
            if (cells[bar] == '\\') ++bar;
          if (!first) enc.Put(text::kFifCellEnd, 0, 0);
          InlineWriter(enc, l.line, field_id).Write(Trim(cells.substr(0, std::min(bar, cells.size()))));
          if (bar >= cells.size()) break;
          // Text ending in '|' leaves an empty rest and takes one more round, so "a|" makes two
          // cells, the second empty.
          cells.remove_prefix(bar + 1);
        }
        paragraph_before = true;  // a row before: the next row ends this one
        break;
      }
      case MkLine::kEnd:
        // The last row gets no row end of its own; the table end follows it directly.
        enc.Put(text::kFifTableEnd, 0, 0);
        paragraph_before = false;
        break;
    }
  }
  enc.Destroy();
  return out;
}

void Mk_Build(const api::SrvApi& api, const MkDescription& d, const std::string& path,
              const std::function<void(size_t)>& progress, size_t commit_every) {
  using namespace api;
  // Shared by the calls below that report errors; `check` must run straight after a call, before
  // another can overwrite the message.
  char err[kSrvErrorBytes] = {};
  SrvSession session = nullptr;
  SrvInfobase ib = nullptr;
  const auto check = [&](int32_t r) {
    if (r != 0) throw std::runtime_error(std::string(err));
  };
  // Outside the try: if this fails there is no session to destroy and no file to remove.
  check(api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err));
  try {
    SrvCreateOptions options{};
    options.size = sizeof options;
    options.compression = d.compression;
    // The options are zeroed and the last byte is left alone, so the name stays terminated even
    // when a long one is cut.
    std::strncpy(options.language, d.language.c_str(), sizeof options.language - 1);
    check(api.Srv_CreateInfobase(session, path.c_str(), &options, nullptr, nullptr, nullptr, &ib, nullptr, err));
    // The id vectors run parallel to the description's lists: levels[i] belongs to d.levels[i],
    // and likewise for fields and groups. The lookups below depend on this.
    std::vector<tagNFOID> levels(d.levels.size());
    for (size_t i = 0; i < d.levels.size(); ++i)
      check(api.Srv_AddLevel(ib, d.levels[i].c_str(), nullptr, nullptr, nullptr, nullptr, 0, &levels[i], nullptr,
                             err));
    std::vector<tagNFOID> fields(d.fields.size());
    for (size_t i = 0; i < d.fields.size(); ++i)
      check(api.Srv_AddField(ib, d.fields[i].name.c_str(), d.fields[i].type, 0, nullptr, 0, 0, &fields[i], nullptr,
                             err));
    std::vector<tagNFOID> groups(d.groups.size());
    for (size_t i = 0; i < d.groups.size(); ++i)
      check(api.Srv_AddItem(ib, kSrvTypeGroup, d.groups[i].c_str(), 0, &groups[i], nullptr, err));
    check(api.Srv_Commit(ib, nullptr, nullptr, nullptr, err));
    const auto field_id = [&](const std::string& name) {
      // Ignores case because markup keeps the writer's spelling: "{field verse ...}" finds
      // "Verse". Group names were already replaced by their defined spelling, so group_id can
      // compare exactly.
      for (size_t i = 0; i < d.fields.size(); ++i)
        if (SameNoCase(d.fields[i].name, name)) return fields[i];
      throw std::runtime_error("no field named '" + name + "'");
    };
    const auto group_id = [&](const std::string& name) {
      for (size_t i = 0; i < d.groups.size(); ++i)
        if (d.groups[i] == name) return groups[i];
      throw std::runtime_error("no group named '" + name + "'");
    };
    size_t written = 0;
    for (const MkRecord& r : d.records) {
      // Stays zero for a record without a level, whose empty name equals no defined level.
      tagNFOID level{};
      for (size_t i = 0; i < d.levels.size(); ++i)
        if (d.levels[i] == r.level) level = levels[i];
      const std::vector<uint8_t> bytes = Mk_EncodeRecord(r, level, field_id, group_id);
      SrvRecord record = nullptr;
      check(api.Srv_CreateRecord(ib, nullptr, nullptr, &record, nullptr, nullptr, err));
      // The result is kept instead of checked at once, so that the record is closed on failure
      // too. The close is not given `err`, which leaves the write's message for the exception.
      const int32_t stored =
          api.Srv_WriteRecord(record, bytes.data(), static_cast<int32_t>(bytes.size()), 1, nullptr, err);
      api.Srv_CloseRecord(record, nullptr, stored == 0 ? 0 : 1);
      if (stored != 0) throw std::runtime_error("line " + std::to_string(r.line) + ": " + err);
      // With 4000 and 9000 records this commits at 4000 and 8000, and the commit after the loop
      // takes the rest. Testing for zero first avoids a division by zero. When the total is an
      // exact multiple, `progress` hears the final number twice.
      if (++written, commit_every != 0 && written % commit_every == 0) {
        check(api.Srv_Commit(ib, nullptr, nullptr, nullptr, err));
        if (progress) progress(written);
      }
    }
    check(api.Srv_Commit(ib, nullptr, nullptr, nullptr, err));
    if (progress) progress(written);
    api.Srv_CloseInfobase(ib);
    api.Srv_DestroySession(session);
  } catch (...) {
    // `ib` is still null when creation failed, and then the path is left untouched. Otherwise the
    // infobase is closed before its session, and the file is removed last.
    if (ib != nullptr) api.Srv_CloseInfobase(ib);
    api.Srv_DestroySession(session);
    // The overload with an error code does not throw if removal fails, so the original exception
    // is the one passed on.
    std::error_code ignored;
    if (ib != nullptr) std::filesystem::remove(path, ignored);
    throw;
  }
}

}  // namespace kelto::tools

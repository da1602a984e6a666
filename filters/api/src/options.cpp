// The option store: option strings, INI files and registry keys read through
// one reader interface, layered so that a run's options override a tool's
// registered defaults; the writers; and the member lists of chain filters and
// Transforms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "filters/api/src/internal.h"
#include "platform/sys/text1252.h"

namespace kelto::flt {

namespace {

// Tabs, line ends and zero bytes count as blanks too, so Trim also strips a stray carriage return.
bool IsBlank(char c) { return c == ' ' || static_cast<unsigned char>(c) < 0x20; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The length is the whole buffer with its terminating zero: "landscape" with length 5 gives
// "land". A null buffer or a length of 0 or less writes nothing.
void CopyOut(const std::string& value, char* buffer, int32_t length) {
  if (!buffer || length <= 0) return;
  const size_t n = std::min(value.size(), static_cast<size_t>(length - 1));
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
}

// Digits are read up to the first other character, so "12pt" gives 12 and "auto" gives 0, both as
// success. Only an empty value fails, which lets a lower layer or the caller's default answer.
bool ParseInt(const std::string& value, int32_t* out) {
  if (value.empty()) return false;
  *out = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
  return true;
}

// The record's functions: the exports, so tools may call either.
FLTOPTREAD MakeRecord() {
  FLTOPTREAD r{};
  r.size = sizeof r;
  r.GetInt = IbxFlt_OptGetIntA;
  r.GetStr = IbxFlt_OptGetStrA;
  r.FindSection = IbxFlt_OptFindSectionA;
  r.GetNextEntry = IbxFlt_OptGetNextEntryA;
  r.GetSectionStr = IbxFlt_OptGetSectionStrA;
  return r;
}

// ---- Text reader ----

struct Section {
  std::string name;                                    // empty for the unnamed one
  std::vector<std::pair<std::string, std::string>> entries;  // key, value
};

// Splits a body into sections of key and value pairs. "a=1; [Fonts] size=12; bold" gives the
// unnamed section with a=1, then Fonts with size=12 and bold with an empty value. In INI text the
// line end separates items instead of ';', so a value there may contain semicolons.
std::vector<Section> Tokenise(std::string_view body, bool ini) {
  const char separator = ini ? '\n' : ';';
  // The unnamed section exists even for an empty body; TextReader takes sections_[0] without a
  // check.
  std::vector<Section> sections(1);
  size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && (body[i] == separator || IsBlank(body[i]))) ++i;
    if (i >= body.size()) break;
    size_t end = body.find(separator, i);
    if (end == std::string_view::npos) end = body.size();
    if (body[i] == '[') {
      size_t close = body.find(']', i);
      // A heading without ']' inside its own item takes the rest of that item as its name, so it
      // cannot swallow the items after it.
      if (close == std::string_view::npos || close > end) close = end;
      sections.push_back({Trim(body.substr(i + 1, close - i - 1)), {}});
      // What follows "]" on the same item begins the next item.
      i = close < end ? close + 1 : end;
      continue;
    }
    // In INI text a line whose first non-blank character is ';' is a comment. In an option string
    // that character is the separator and has been skipped already.
    if (ini && body[i] == ';') {
      i = end;
      continue;
    }
    const std::string_view item = body.substr(i, end - i);
    // Only the first '=' divides: "a=b=c" gives key "a" and value "b=c". An item without one is a
    // key with an empty value.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      sections.back().entries.emplace_back(Trim(item), std::string());
    else
      sections.back().entries.emplace_back(Trim(item.substr(0, eq)), Trim(item.substr(eq + 1)));
    i = end;
  }
  return sections;
}

class TextReader final : public OptionReader {
 public:
  // Tokenise copies names and values into strings, so the body may be released once the reader is
  // built.
  TextReader(std::string_view body, bool ini) : sections_(Tokenise(body, ini)) {}

  // A section that is not found leaves the current section and its position as they were; finding
  // one starts its entries from the beginning.
  bool FindSection(const char* section) override {
    const Section* s = Find(section);
    if (!s) return false;
    current_ = s;
    next_ = 0;
    return true;
  }
  // Plain lookups read the unnamed section whatever FindSection chose; the current section matters
  // to GetNextEntry alone.
  bool GetInt(const char* key, int32_t* out) override {
    const std::string* v = Value(&sections_[0], key);
    return v && ParseInt(*v, out);
  }
  // One length serves both buffers, so key and value need at least that many bytes each. Before
  // FindSection is called the entries come from the unnamed section.
  bool GetNextEntry(char* key, char* value, int32_t length) override {
    if (!current_ || next_ >= current_->entries.size()) return false;
    const auto& [k, v] = current_->entries[next_++];
    CopyOut(k, key, length);
    CopyOut(v, value, length);
    return true;
  }
  bool GetString(const char* key, char* buffer, int32_t length) override {
    const std::string* v = Value(&sections_[0], key);
    if (!v) return false;
    CopyOut(*v, buffer, length);
    return true;
  }
  bool GetSectionString(const char* section, const char* key, char* buffer,
                        int32_t length) override {
    const std::string* v = Value(Find(section), key);
    if (!v) return false;
    CopyOut(*v, buffer, length);
    return true;
  }

 private:
  const Section* Find(const char* name) const {
    // Null stands for the unnamed section. The search starts at 1, so an empty name matches only a
    // section written as "[]". When a name occurs twice the first one is used.
    if (!name) return &sections_[0];
    for (size_t i = 1; i < sections_.size(); ++i)
      if (EqualNoCase(sections_[i].name, name)) return &sections_[i];
    return nullptr;
  }
  static const std::string* Value(const Section* s, const char* key) {
    // The null that Find returns for an unknown section is accepted here, so GetSectionString
    // needs no check of its own. Of duplicate keys the first counts.
    if (!s || !key) return nullptr;
    for (const auto& [k, v] : s->entries)
      if (EqualNoCase(k, key)) return &v;
    return nullptr;
  }

  std::vector<Section> sections_;   // [0] is the unnamed section
  // Must be declared after sections_, whose first element its initializer takes. The pointer stays
  // good because sections_ is not changed after construction and readers cannot be copied.
  const Section* current_ = &sections_[0];  // section of GetNextEntry
  size_t next_ = 0;                 // its next entry
};

// ---- Registry reader ----

class RegistryReader final : public OptionReader {
 public:
  explicit RegistryReader(reg::Key key) : key_(std::move(key)) {}

  bool FindSection(const char* section) override {
    reg::Key s;
    // The key is opened into a local first, so a missing section leaves the current one and its
    // index untouched.
    if (reg::Key::Open(key_.get(), section ? section : "", &s) != 0) return false;
    current_ = std::move(s);
    index_ = 0;
    return true;
  }
  bool GetInt(const char* key, int32_t* out) override {
    const auto v = RegString(key_.get(), key, 20);
    return v && ParseInt(*v, out);
  }
  bool GetNextEntry(char* key, char* value, int32_t length) override {
    // Unlike TextReader, this reader has no current section at the start, so FindSection must
    // succeed before entries can be listed.
    if (!current_ || length <= 0) return false;
    uint32_t name_size = static_cast<uint32_t>(length);
    uint32_t type = 0;
    std::string data(static_cast<size_t>(length), '\0');
    uint32_t data_size = static_cast<uint32_t>(length);
    // The value name goes straight into the caller's key buffer, while the data lands in a local
    // buffer of the same length. The index moves on whatever the outcome.
    const uint32_t error = reg::EnumValue(current_.get(), index_++, key, &name_size, &type,
                                          data.data(), &data_size);
    if (error != 0 && error != sys::kErrorMoreData) return false;
    // Data longer than the buffer is read again in full and then cut by CopyOut, rather than
    // ending the listing. The index was already advanced, hence the minus one.
    if (error == sys::kErrorMoreData) data = RegValueAt(index_ - 1);
    // Cuts at the first zero byte, dropping the stored terminator and the unused zero-filled rest
    // of the buffer.
    data.resize(strnlen(data.c_str(), data.size()));
    CopyOut(data, value, length);
    return true;
  }
  bool GetString(const char* key, char* buffer, int32_t length) override {
    const auto v = RegString(key_.get(), key, 4096);
    if (!v) return false;
    CopyOut(*v, buffer, length);
    return true;
  }
  bool GetSectionString(const char* section, const char* key, char* buffer,
                        int32_t length) override {
    reg::Key s;
    if (reg::Key::Open(key_.get(), section ? section : "", &s) != 0) return false;
    const auto v = RegString(s.get(), key, 4096);
    if (!v) return false;
    CopyOut(*v, buffer, length);
    return true;
  }

 private:
  std::string RegValueAt(uint32_t index) {
    char name[512];
    uint32_t name_size = sizeof name;
    uint32_t size = 0;
    // The first call asks only for the data size, the second fetches the data. name_size is both
    // input and output, so it is set again in between.
    reg::EnumValue(current_.get(), index, name, &name_size, nullptr, nullptr, &size);
    std::string data(size, '\0');
    name_size = sizeof name;
    reg::EnumValue(current_.get(), index, name, &name_size, nullptr, data.data(), &size);
    return data;
  }

  reg::Key key_;      // the "Options" key (or a member key)
  reg::Key current_ = reg::Key();  // the current section's key
  uint32_t index_ = 0;  // enumeration index in it
};

// ---- Layered reader ----

class LayeredReader final : public OptionReader {
 public:
  explicit LayeredReader(std::vector<std::unique_ptr<OptionReader>> readers)
      : readers_(std::move(readers)) {}

  // Only the topmost layer that has the section is listed by GetNextEntry; entries of the same
  // section in lower layers are not merged in.
  bool FindSection(const char* section) override {
    for (auto it = readers_.rbegin(); it != readers_.rend(); ++it)
      if ((*it)->FindSection(section)) {
        current_ = it->get();
        return true;
      }
    return false;
  }
  // Each key is looked up on its own through the layers. With tabs=4 in the registry, "tabs=8" in
  // the options gives 8. An empty "tabs=" falls back to 4 here, but GetString stops at it and
  // returns the empty text.
  bool GetInt(const char* key, int32_t* out) override {
    for (auto it = readers_.rbegin(); it != readers_.rend(); ++it)
      if ((*it)->GetInt(key, out)) return true;
    return false;
  }
  bool GetNextEntry(char* key, char* value, int32_t length) override {
    return current_ && current_->GetNextEntry(key, value, length);
  }
  bool GetString(const char* key, char* buffer, int32_t length) override {
    for (auto it = readers_.rbegin(); it != readers_.rend(); ++it)
      if ((*it)->GetString(key, buffer, length)) return true;
    return false;
  }
  bool GetSectionString(const char* section, const char* key, char* buffer,
                        int32_t length) override {
    for (auto it = readers_.rbegin(); it != readers_.rend(); ++it)
      if ((*it)->GetSectionString(section, key, buffer, length)) return true;
    return false;
  }

 private:
  std::vector<std::unique_ptr<OptionReader>> readers_;  // the last added is asked first
  // Points into readers_ and is not owned. It stays null until a FindSection succeeds, and
  // GetNextEntry then returns false.
  OptionReader* current_ = nullptr;  // the reader whose section is current
};

}  // namespace

// The handle stores this object's address, which is why the class forbids copying: a copied handle
// would still lead to the first object.
OptionReader::OptionReader() : handle_{MakeRecord(), this} {}

OptionReader* OptionReader::FromRecord(FLTOPTREAD* record) {
  // The cast relies on record being the first member of Handle. Callers have to pass the pointer
  // they were given; a copy of the record has no self behind it.
  return record ? reinterpret_cast<Handle*>(record)->self : nullptr;
}

std::unique_ptr<OptionReader> MakeTextReader(std::string_view body, bool ini) {
  return std::make_unique<TextReader>(body, ini);
}

std::unique_ptr<OptionReader> MakeRegistryReader(reg::Key key) {
  return std::make_unique<RegistryReader>(std::move(key));
}

std::unique_ptr<OptionReader> MakeLayeredReader(
    std::vector<std::unique_ptr<OptionReader>> readers) {
  // Null readers stand for sources that do not exist, so callers can push results unchecked. A
  // single remaining reader is returned without a layer around it, and with none left the caller
  // gets null.
  std::erase(readers, nullptr);
  if (readers.empty()) return nullptr;
  if (readers.size() == 1) return std::move(readers[0]);
  return std::make_unique<LayeredReader>(std::move(readers));
}

// ---- Option strings ----

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::Upper1252(static_cast<unsigned char>(a[i])) !=
        sys::Upper1252(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

namespace {

bool StartsNoCase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && EqualNoCase(text.substr(0, word.size()), word);
}

}  // namespace

// "{Options: a=1} {ChainFlt\Sort::Up: x=2}" gives the word "Options" with an empty member and the
// body " a=1", then the word "ChainFlt" with member "Sort::Up" and body " x=2". Text outside
// braces is ignored, and bodies stay untrimmed because Tokenise skips blanks.
std::vector<OptionGroup> ParseOptionGroups(std::string_view s) {
  std::vector<OptionGroup> groups;
  size_t i = 0;
  while ((i = s.find('{', i)) != std::string_view::npos) {
    // Groups do not nest: the first '}' ends the group, and without one it runs to the end of the
    // string.
    const size_t close = s.find('}', i);
    const size_t end = close == std::string_view::npos ? s.size() : close;
    // The name runs to the first single ':' (a "::" belongs to the name).
    size_t colon = i + 1;
    while (colon < end) {
      if (s[colon] == ':') {
        if (colon + 1 < end && s[colon + 1] == ':') {
          colon += 2;
          continue;
        }
        break;
      }
      ++colon;
    }
    if (colon >= end) {  // no body: not a group
      i = end;
      continue;
    }
    const std::string name = Trim(s.substr(i + 1, colon - i - 1));
    OptionGroup g;
    // The word is stored in the spelling of this list, whatever case was written, so later code
    // can compare it with ==. Being a prefix match, "OptionsX" is the word "Options" with member
    // "X".
    for (const char* word : {"Options", "ChainFlt", "Transform"}) {
      if (StartsNoCase(name, word)) {
        g.word = word;
        std::string_view rest = std::string_view(name).substr(std::strlen(word));
        while (!rest.empty() && (rest[0] == '\\' || IsBlank(rest[0]))) rest.remove_prefix(1);
        g.member = Trim(rest.substr(0, std::min<size_t>(rest.size(), 128)));
        break;
      }
    }
    if (g.word.empty()) g.member = name;  // any other group: its name is its key path
    g.body = std::string(s.substr(colon + 1, end - colon - 1));
    groups.push_back(std::move(g));
    i = end;
  }
  return groups;
}

bool IsIniName(std::string_view text) {
  // Five characters mean that at least one must stand before the extension.
  return text.size() >= 5 && EqualNoCase(text.substr(text.size() - 4), ".INI");
}

std::optional<std::string> ReadIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, which differs from an empty file with its empty
  // text.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  std::erase(body, '\r');
  return body;
}

// The registry layer is pushed first and the options second, because the layered reader asks the
// last one first; swapping them would let registered defaults win over a run's options.
FLTOPTREAD* OpenToolOptions(HKEY tool_key, const char* options) {
  std::vector<std::unique_ptr<OptionReader>> readers;
  if (tool_key) {
    reg::Key key;
    if (reg::Key::Open(tool_key, "Options", &key) == 0)
      readers.push_back(MakeRegistryReader(std::move(key)));
  }
  if (options && *options) {
    const std::string text = Trim(options);
    if (IsIniName(text)) {
      // An INI file that cannot be read adds no layer, so the registered defaults answer alone.
      if (auto body = ReadIniFile(text)) readers.push_back(MakeTextReader(*body, true));
    } else {
      for (const OptionGroup& g : ParseOptionGroups(options))
        if (g.word == "Options") {
          readers.push_back(MakeTextReader(g.body, false));
          // Only the first "Options" group is used; later ones are not merged.
          break;
        }
    }
  }
  auto reader = MakeLayeredReader(std::move(readers));
  // The caller owns the reader behind the record and ends it with IbxFlt_CloseParseOpt. Null means
  // there was neither a key nor options; the exported getters accept it and give their defaults.
  return reader ? reader.release()->record() : nullptr;
}

// ---- Members ----

namespace {

// The member tool's registered options: root\word\member\Options.
std::unique_ptr<OptionReader> RegisteredOptions(TOOLSESSION* session, const char* word,
                                                const std::string& member) {
  // Null here only means that there is no registered layer; MakeLayeredReader drops it.
  if (!session || !session->tools_root) return nullptr;
  reg::Key key;
  const std::string path = std::string(word) + "\\" + member + "\\Options";
  if (reg::Key::Open(session->tools_root, path.c_str(), &key) != 0) return nullptr;
  return MakeRegistryReader(std::move(key));
}

// Registry members of tool_key\word in position order.
std::vector<std::string> RegistryMembers(HKEY tool_key, const char* word) {
  std::vector<std::string> ordered;
  reg::Key list;
  if (!tool_key || reg::Key::Open(tool_key, word, &list) != 0) return ordered;
  std::vector<std::pair<int, std::string>> found;
  for (uint32_t index = 0;; ++index) {
    char name[256];
    uint32_t size = sizeof name;
    if (reg::EnumKey(list.get(), index, name, &size) != 0) break;
    reg::Key member;
    // The enumeration index is the position unless the member key's default value holds a number.
    int position = static_cast<int>(index);
    if (reg::Key::Open(list.get(), name, &member) == 0)
      if (auto v = RegString(member.get(), "", 4)) {
        if (!v->empty()) position = std::atoi(v->c_str());
      }
    // Positions outside 0 to 31 leave the member out.
    if (position >= 0 && position < 32) found.emplace_back(position, name);
  }
  const size_t count = found.size();
  // Positions are expected to run from 0 without gaps. Default values "1" and "0" on members A and
  // B give the order B, A. If two members share a position, the one enumerated first is taken.
  for (size_t p = 0; p < count; ++p)
    for (const auto& [position, name] : found)
      if (position == static_cast<int>(p)) {
        ordered.push_back(name);
        break;
      }
  return ordered;
}

}  // namespace

std::vector<Member> ToolMembers(TOOLSESSION* session, HKEY tool_key, const char* options,
                                const char* word) {
  std::vector<Member> members;
  // A non-empty option string replaces the registered member list entirely, even when it has no
  // group of this word and the result is empty.
  if (options && *options) {
    for (const OptionGroup& g : ParseOptionGroups(options)) {
      if (g.word != word) continue;
      std::vector<std::unique_ptr<OptionReader>> readers;
      readers.push_back(RegisteredOptions(session, word, g.member));
      readers.push_back(MakeTextReader(g.body, false));
      auto reader = MakeLayeredReader(std::move(readers));
      // The text reader pushed above is never null, so the layered reader exists here and can be
      // released without a check.
      members.push_back({g.member, reader.release()->record()});
    }
    return members;
  }
  for (const std::string& name : RegistryMembers(tool_key, word)) {
    std::vector<std::unique_ptr<OptionReader>> readers;
    readers.push_back(RegisteredOptions(session, word, name));
    reg::Key key;
    const std::string path = std::string(word) + "\\" + name;
    // The local options of a registered member lie directly in its key under the tool, not in an
    // "Options" subkey as those of the member tool do.
    if (reg::Key::Open(tool_key, path.c_str(), &key) == 0)
      readers.push_back(MakeRegistryReader(std::move(key)));
    auto reader = MakeLayeredReader(std::move(readers));
    // With no key to open, the member is still listed with a null reader, so the chain keeps its
    // length and order.
    members.push_back({name, reader ? reader.release()->record() : nullptr});
  }
  return members;
}

int MemberCount(HKEY tool_key, const char* options, const char* word) {
  // The choice between option string and registry follows ToolMembers, so both report the same
  // number, but no readers are opened here.
  if (options && *options) {
    int n = 0;
    for (const OptionGroup& g : ParseOptionGroups(options)) n += g.word == word;
    return n;
  }
  return static_cast<int>(RegistryMembers(tool_key, word).size());
}

// ---- Writing options into the registry ----

int32_t WriteOptionBody(HKEY key, std::string_view body, bool ini) {
  // The text is cut up by the same Tokenise that TextReader uses, so an entry means the same
  // whether it is read directly or stored first. Sections become subkeys; the unnamed one passes
  // an empty subkey name.
  const std::vector<Section> sections = Tokenise(body, ini);
  for (const Section& s : sections) {
    reg::Key target;
    // The first key that cannot be created ends the work; sections written before it stay in the
    // registry.
    if (reg::Key::Create(key, s.name.c_str(), &target) != 0) return kFltGeneral;
    // Values already in the key but absent from the body are kept. The stored size includes the
    // terminating zero, so "12" is written as 3 bytes.
    for (const auto& [k, v] : s.entries)
      reg::SetValueEx(target.get(), k.c_str(), reg::REG_SZ, v.c_str(),
                      static_cast<uint32_t>(v.size() + 1));
  }
  return 0;
}

int32_t WriteOptionGroups(HKEY key, std::string_view options) {
  for (const OptionGroup& g : ParseOptionGroups(options)) {
    // "Options" maps to the key "Options", the word "ChainFlt" with member "Sort" to
    // "ChainFlt\Sort", and any other group to the path its name spells. These are the places where
    // OpenToolOptions and RegistryMembers look later.
    std::string path = g.word;
    if (g.word == "Options") path = "Options";
    else if (!g.word.empty() && !g.member.empty()) path += "\\" + g.member;
    else if (g.word.empty()) path = g.member;
    reg::Key target;
    if (reg::Key::Create(key, path.c_str(), &target) != 0) return kFltGeneral;
    if (WriteOptionBody(target.get(), g.body, false) != 0) return kFltGeneral;
  }
  return 0;
}

// ---- Writers ----

namespace {

// The writing counterpart of OptionReader: tools hold the record, and the exported functions find
// the object again through the handle around it.
class OptionWriter {
 public:
  OptionWriter();
  virtual ~OptionWriter() = default;
  OptionWriter(const OptionWriter&) = delete;
  OptionWriter& operator=(const OptionWriter&) = delete;

  virtual int32_t WriteSection(const char* section, int32_t replace) = 0;
  virtual int32_t WriteEntry(const char* key, const char* value) = 0;

  FLTOPTWRITE* record() { return &handle_.record; }
  static OptionWriter* FromRecord(FLTOPTWRITE* record) {
    return record ? reinterpret_cast<Handle*>(record)->self : nullptr;
  }

 private:
  struct Handle {
    FLTOPTWRITE record;  // handed to tools; first, so the handle is found from it
    OptionWriter* self;
  };
  Handle handle_;
};

// The record is filled by position, so the functions must stand in the order in which FLTOPTWRITE
// declares them.
OptionWriter::OptionWriter()
    : handle_{{sizeof(FLTOPTWRITE), IbxFlt_OptWriteSectionA, IbxFlt_OptWriteEntryA,
               IbxFlt_OptWriteIntA},
              this} {}

class RegistryWriter final : public OptionWriter {
 public:
  explicit RegistryWriter(HKEY root) : root_(root) {}

  // Both states are reset before anything else, so an earlier failure does not block a new
  // section. A null section returns to the root key, where the entries that follow are written.
  int32_t WriteSection(const char* section, int32_t replace) override {
    current_.reset();
    failed_ = false;
    if (!section) return 0;
    // Deleting first keeps values of the former section from surviving beside the new ones. The
    // result is not checked, since the section may not exist yet.
    if (replace) reg::DeleteKey(root_, section);
    if (reg::Key::Create(root_, section, &current_) != 0) {
      // Without this flag the entries that follow would land in the root key, because current_ is
      // empty after a failed creation. They are refused until the next WriteSection.
      failed_ = true;
      return kFltGeneral;
    }
    return 0;
  }
  int32_t WriteEntry(const char* key, const char* value) override {
    if (failed_) return kFltGeneral;
    const char* v = value ? value : "";
    return reg::SetValueEx(current_ ? current_.get() : root_, key, reg::REG_SZ, v,
                           static_cast<uint32_t>(std::strlen(v) + 1)) == 0
               ? 0
               : kFltGeneral;
  }

 private:
  HKEY root_;             // not owned
  reg::Key current_;      // the current section's key
  bool failed_ = false;   // the last section could not be made
};

class TextWriter final : public OptionWriter {
 public:
  // The replace argument has no meaning for a text that only grows. A null section writes nothing,
  // so later entries still belong to the section named last.
  int32_t WriteSection(const char* section, int32_t) override {
    if (section) text_ += std::string("[") + section + "] ";
    return 0;
  }
  int32_t WriteEntry(const char* key, const char* value) override {
    text_ += std::string(key ? key : "") + "=" + (value ? value : "") + "; ";
    return 0;
  }
  // Group "Options", entry a=1, section "Fonts", entry size=12 and End produce "{Options: a=1;
  // [Fonts] size=12; } ". Closing an open group first means groups never nest, as
  // ParseOptionGroups requires.
  int32_t Group(const char* name) {
    End();
    text_ += std::string("{") + (name ? name : "") + ": ";
    ++open_;
    return 0;
  }
  // Calling this with no open group does nothing, which lets Group call it unconditionally.
  int32_t End() {
    if (open_ > 0) {
      text_ += "} ";
      --open_;
    }
    return 0;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;  // the option string so far
  int open_ = 0;      // open groups
};

}  // namespace

FLTOPTWRITE* OpenRegistryOptionWriter(HKEY root) {
  // The caller owns the writer through its record and ends it with CloseOptionWriter. The root key
  // is only borrowed and has to stay open until then.
  return (new RegistryWriter(root))->record();
}
FLTOPTWRITE* OpenTextOptionWriter() { return (new TextWriter())->record(); }
int32_t TextOptionWriterGroup(FLTOPTWRITE* w, const char* name) {
  // A null record or a registry writer gives a null pointer here, so the group functions answer
  // kFltBadParameter instead of treating the wrong class as text.
  auto* t = dynamic_cast<TextWriter*>(OptionWriter::FromRecord(w));
  return t ? t->Group(name) : kFltBadParameter;
}
int32_t TextOptionWriterEnd(FLTOPTWRITE* w) {
  auto* t = dynamic_cast<TextWriter*>(OptionWriter::FromRecord(w));
  return t ? t->End() : kFltBadParameter;
}
const char* TextOptionWriterText(FLTOPTWRITE* w) {
  auto* t = dynamic_cast<TextWriter*>(OptionWriter::FromRecord(w));
  // The pointer refers to the writer's own string: a later write or closing the writer makes it
  // invalid, so the caller should copy the text first.
  return t ? t->text().c_str() : nullptr;
}
// Null is accepted, and the virtual destructor lets one function close both kinds of writer.
void CloseOptionWriter(FLTOPTWRITE* w) { delete OptionWriter::FromRecord(w); }

}  // namespace kelto::flt

using namespace kelto;
using namespace kelto::flt;

// ---- Readers ----

extern "C" FLTOPTREAD* IbxFlt_OpenParseOptA(reg::HKEY tool_key, const char* options) {
  return OpenToolOptions(tool_key, options);
}

// Deleting a layered reader deletes its layers with it, so one call is enough for each record,
// including those in the members from ToolMembers.
extern "C" void IbxFlt_CloseParseOpt(FLTOPTREAD* reader) { delete OptionReader::FromRecord(reader); }

extern "C" int32_t IbxFlt_OptGetIntA(FLTOPTREAD* reader, const char* key, int32_t def) {
  OptionReader* r = OptionReader::FromRecord(reader);
  int32_t value = 0;
  // The default is returned for a null reader, a null key, a missing entry or an empty value
  // alike; the caller cannot tell these apart.
  return r && key && r->GetInt(key, &value) ? value : def;
}

extern "C" int32_t IbxFlt_OptGetStrA(FLTOPTREAD* reader, const char* key, const char* def,
                                     char* buffer, int32_t length) {
  OptionReader* r = OptionReader::FromRecord(reader);
  // The result tells whether the entry was found, not whether it fitted: a longer value is cut to
  // the buffer and still returns 1.
  if (r && key && r->GetString(key, buffer, length)) return 1;
  // On 0 the buffer holds the default, also cut to length. With a null default it is left as it
  // was, so the caller must have set it beforehand.
  if (def && buffer && length > 0) CopyOut(def, buffer, length);
  return 0;
}

extern "C" int32_t IbxFlt_OptFindSectionA(FLTOPTREAD* reader, const char* section) {
  OptionReader* r = OptionReader::FromRecord(reader);
  return r && r->FindSection(section) ? 1 : 0;
}

extern "C" int32_t IbxFlt_OptGetNextEntryA(FLTOPTREAD* reader, char* key, char* value,
                                           int32_t length) {
  OptionReader* r = OptionReader::FromRecord(reader);
  return r && r->GetNextEntry(key, value, length) ? 1 : 0;
}

extern "C" int32_t IbxFlt_OptGetSectionStrA(FLTOPTREAD* reader, const char* section,
                                            const char* key, const char* def, char* buffer,
                                            int32_t length) {
  OptionReader* r = OptionReader::FromRecord(reader);
  // A null section is allowed, unlike a null key: a text reader then looks in its unnamed section
  // and a registry reader passes an empty subkey name.
  if (r && key && r->GetSectionString(section, key, buffer, length)) return 1;
  if (def && buffer && length > 0) CopyOut(def, buffer, length);
  return 0;
}

// ---- Writers ----

extern "C" int32_t IbxFlt_OptWriteSectionA(FLTOPTWRITE* writer, const char* section,
                                           int32_t replace) {
  auto* w = OptionWriter::FromRecord(writer);
  return w ? w->WriteSection(section, replace) : kFltBadParameter;
}

extern "C" int32_t IbxFlt_OptWriteEntryA(FLTOPTWRITE* writer, const char* key, const char* value) {
  auto* w = OptionWriter::FromRecord(writer);
  return w ? w->WriteEntry(key, value) : kFltBadParameter;
}

extern "C" int32_t IbxFlt_OptWriteIntA(FLTOPTWRITE* writer, const char* key, int32_t value) {
  // The longest value, -2147483648, needs 11 characters and the zero, so 16 bytes are enough.
  char text[16];
  std::snprintf(text, sizeof text, "%i", value);
  return IbxFlt_OptWriteEntryA(writer, key, text);
}

// ---- Option strings and registry copies ----

extern "C" int32_t IbxFlt_NewOptionStringA(const char* text, char** out) {
  if (!text || !out) return 0;
  // strdup allocates with malloc, so the copy has to go back through IbxFlt_DestroyOptionStringA,
  // which calls free; delete would not match.
  char* copy = strdup(text);
  if (!copy) return kFltNoMemory;
  *out = copy;
  return 0;
}

extern "C" void IbxFlt_DestroyOptionStringA(char* text) { std::free(text); }

// Copies values first, then subkeys by calling itself. Values in the target with the same name are
// overwritten and others stay, so the result is a merge.
extern "C" int32_t IbxFlt_CopyReg(reg::HKEY from, reg::HKEY to) {
  for (uint32_t index = 0;; ++index) {
    char name[16384];
    uint32_t name_size = sizeof name;
    uint32_t type = 0, size = 0;
    // This call only learns the name, type and data size. A failure, normally the end of the list,
    // stops the loop.
    if (reg::EnumValue(from, index, name, &name_size, &type, nullptr, &size) != 0) break;
    std::string data(size, '\0');
    // The call above replaced the buffer size with the length of the name; without this reset the
    // second call would find the buffer too small.
    name_size = sizeof name;
    reg::EnumValue(from, index, name, &name_size, &type, data.data(), &size);
    // Type and bytes are passed on unchanged, so numbers and binary values are copied as well as
    // texts.
    reg::SetValueEx(to, name, type, data.data(), size);
  }
  for (uint32_t index = 0;; ++index) {
    char name[256];
    uint32_t size = sizeof name;
    if (reg::EnumKey(from, index, name, &size) != 0) break;
    reg::Key source, target;
    // A subkey that cannot be opened or created is skipped and its siblings are still copied; the
    // function returns 0 in that case too.
    if (reg::Key::Open(from, name, &source) != 0) continue;
    if (reg::Key::Create(to, name, &target) != 0) continue;
    IbxFlt_CopyReg(source.get(), target.get());
  }
  return 0;
}

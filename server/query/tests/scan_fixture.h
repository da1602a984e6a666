// Helpers of the scanner, filter and hit-text tests (and of the scanner's
// fuzz harness and benchmark): a small infobase of fields over the real US
// English language module, record text written with the project's encoder,
// and a sink that logs every report as a line of text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/text/text_encoder.h"
#include "server/query/record_scanner.h"
#include "server/query/tests/query_fixture.h"

namespace kelto::query::scan_fixture {

using fixture::Id;
using fixture::UsEnglish;

// Fields of the fixture (0.0.0.b in queries), with the flags the tests need.
inline const ItemId kText = Id(0, 1);      // the built-in text field
inline const ItemId kTag = Id(0, 11);      // the tag field, paragraph marker
inline const ItemId kTitle = Id(0, 2);     // text, every word (0x01), positions
inline const ItemId kBoth = Id(0, 12);     // text, every word passed on (0x05)
inline const ItemId kCode = Id(0, 7);      // text, one value (0x02)
inline const ItemId kCodeCase = Id(0, 13); // text, one value keeping case (0x42)
inline const ItemId kYear = Id(0, 3);      // long
inline const ItemId kPrice = Id(0, 4);     // double
inline const ItemId kDate = Id(0, 5);      // date
inline const ItemId kTime = Id(0, 6);      // time
inline const ItemId kPlain = Id(0, 10);    // text, no flags: words stop there
inline const ItemId kHighlight = Id(0, 0x20);
inline const ItemId kGroup = Id(0, 0x21);
inline const ItemId kMissing = Id(9, 9);   // no Field item
inline const ItemId kLevel = Id(1, 0);     // a level

class ScanFixtureInfobase : public ScanInfobase {
 public:
  struct Field {
    uint32_t type, flags;
  };
  ScanFixtureInfobase() {
    Add(kText, kFieldText, kScanPositions);
    Add(kTag, kFieldText, kScanPositions);
    Add(kTitle, kFieldText, kScanEveryWord | kScanPositions);
    Add(kBoth, kFieldText, kScanEveryWord | kScanPassOn);
    Add(kCode, kFieldText, kScanCollect);
    Add(kCodeCase, kFieldText, kScanCollect | kScanCaseMatters);
    Add(kYear, kFieldLong, 0);
    Add(kPrice, kFieldDouble, 0);
    Add(kDate, kFieldDate, 0);
    Add(kTime, kFieldTime, 0);
    Add(kPlain, kFieldText, 0);
    Add(kHighlight, kFieldText, kScanEveryWord | kScanPassOn);
    Add(kGroup, 0, 0);
  }
  void Add(const ItemId& id, uint32_t type, uint32_t flags) { fields_[Key(id)] = Field{type, flags}; }
  void Remove(const ItemId& id) { fields_.erase(Key(id)); }

  bool headings = true;
  ItemId tag = kTag;
  int lookups = 0;

  ItemId Infobase_DefaultTextField() override { return kText; }
  ItemId Infobase_TagField() override { return tag; }
  bool Infobase_IndexesHeadings() override { return headings; }
  LanguageModule& Infobase_GetLanguageModule() override { return UsEnglish(); }
  bool NamedItem_ReadAttributes(const ItemId& field, uint32_t* type, uint32_t* flags) override {
    ++lookups;
    auto it = fields_.find(Key(field));
    if (it == fields_.end()) return false;
    *type = it->second.type;
    *flags = it->second.flags;
    return true;
  }

 private:
  static std::string Key(const ItemId& id) { return std::string(reinterpret_cast<const char*>(id.w), 16); }
  std::map<std::string, Field> fields_;
};

// ---- Record text from element events ----

inline text::tagNFOID Nfo(const ItemId& id) {
  text::tagNFOID out{};
  std::memcpy(out.w, id.w, sizeof out.w);
  return out;
}

// Writes one record through the project's encoder.
class Fif {
 public:
  Fif() { encoder_.Start(&sink_.sink, nullptr, false); }
  Fif& Text(std::string_view s) {
    encoder_.Put(text::kFifText, reinterpret_cast<intptr_t>(s.data()), intptr_t(s.size()));
    return *this;
  }
  Fif& Code(int32_t element, intptr_t value = 0) {
    encoder_.Put(element, value, 0);
    return *this;
  }
  Fif& Para() { return Code(text::kFifParaEnd); }
  Fif& Line() { return Code(text::kFifLineBreak); }
  Fif& Tab() { return Code(text::kFifTab, 1); }
  Fif& Proximity() { return Code(text::kFifProximity); }
  Fif& Heading(bool on) { return Code(text::kFifHeading, on ? 1 : 0); }
  Fif& Field(const ItemId& id, bool on) {
    ids_.push_back(Nfo(id));
    encoder_.Put(text::kFifField, on ? 1 : 0, reinterpret_cast<intptr_t>(&ids_.back()));
    return *this;
  }
  Fif& Highlighter(const ItemId& id, bool on) {
    ids_.push_back(Nfo(id));
    encoder_.Put(text::kFifHighlighter, on ? 1 : 0, reinterpret_cast<intptr_t>(&ids_.back()));
    return *this;
  }
  Fif& Bookmark(const ItemId& id) {
    ids_.push_back(Nfo(id));
    encoder_.Put(text::kFifBookmark, reinterpret_cast<intptr_t>(&ids_.back()), reinterpret_cast<intptr_t>(&ids_.back()));
    return *this;
  }
  Fif& Groups(const std::vector<ItemId>& ids) {
    std::vector<text::tagNFOID> list;
    for (const ItemId& id : ids) list.push_back(Nfo(id));
    encoder_.Put(text::kFifGroups, reinterpret_cast<intptr_t>(list.data()), intptr_t(list.size()));
    return *this;
  }
  // A popup whose content is the given record text (a nested record).
  Fif& Popup(const std::vector<uint8_t>& content) {
    text::LinkRecord r{};
    r.size = sizeof r;
    std::strcpy(r.name, "Popup");
    r.nested = content.data();
    r.nested_length = uint32_t(content.size());
    encoder_.Put(text::kFifPopup, reinterpret_cast<intptr_t>(&r), 0);
    return *this;
  }
  // Flushes and answers the record text.
  std::vector<uint8_t> Bytes() {
    encoder_.Destroy();
    return sink_.bytes;
  }

 private:
  struct Sink {
    text::RecordTextSink sink{&Sink::Write};
    std::vector<uint8_t> bytes;
    static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
      reinterpret_cast<Sink*>(s)->bytes.insert(reinterpret_cast<Sink*>(s)->bytes.end(), b, b + n);
      return 1;
    }
  };
  Sink sink_;
  text::TextEncoder encoder_;
  std::vector<text::tagNFOID> ids_;  // the encoder reads an identifier only while Put runs
};

// ---- A sink that logs ----

inline std::string IdName(const ItemId& id) {
  if (ItemId_IsZero(id)) return "-";
  char buf[48];
  if (id.w[0] == 0 && id.w[1] == 0)
    std::snprintf(buf, sizeof buf, "%u.%u", id.w[2], id.w[3]);
  else
    std::snprintf(buf, sizeof buf, "%u:%u:%u:%u", id.w[0], id.w[1], id.w[2], id.w[3]);
  return buf;
}

// A sort key back as text (the module's lower-case spelling).
inline std::string KeyText(const uint8_t* key, uint32_t length, bool case_matters = false) {
  char buf[512];
  const int32_t n = UsEnglish().nl().sort_key_to_string(key, int32_t(length), case_matters ? 1 : 0, buf,
                                                        int32_t(sizeof buf));
  return std::string(buf, size_t(n > 0 ? n : 0));
}

// Every report as one line: "word quick 2+1 4/5 f2", "field 0.2 title 1+1
// 0/5 f2", "pp 0.11 3 12", "long 0.3 1995 1+1 0/4", "unit 3 12", "item 0.2",
// "begin 1.0".
class LogSink : public ScanSink {
 public:
  std::vector<std::string> lines;
  bool case_keys = false;  // keys of case-keeping fields shown with their case

  void BeginRecord(uint32_t, const ItemId& level) override { lines.push_back("begin " + IdName(level)); }
  void EndUnit(uint32_t position, uint32_t offset) override {
    lines.push_back("unit " + std::to_string(position) + " " + std::to_string(offset));
  }
  void ItemPresent(const ItemId& id) override { lines.push_back("item " + IdName(id)); }
  void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override {
    if (field && field->flags == 0 && key_length == 2 && std::memcmp(key, "pp", 2) == 0) {
      lines.push_back("pp " + IdName(field->id) + " " + std::to_string(position) + " " + std::to_string(offset) +
                      " f" + std::to_string(flags));
      return;
    }
    const bool with_case = field && (field->flags & kScanCaseMatters);
    lines.push_back((field ? "field " + IdName(field->id) + " " : std::string("word ")) +
                    KeyText(key, key_length, with_case) + Where(position, count, offset, byte_length) + " f" +
                    std::to_string(flags));
  }
  void LongValue(int32_t value, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length, uint32_t,
                 const ScanField* field) override {
    lines.push_back("long " + IdName(field->id) + " " + std::to_string(value) +
                    Where(position, count, offset, byte_length));
  }
  void DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t count, uint32_t offset,
                   uint32_t byte_length, uint32_t, const ScanField* field) override {
    const uint64_t bits = uint64_t(high) << 32 | low;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    lines.push_back("double " + IdName(field->id) + " " + buf + Where(position, count, offset, byte_length));
  }

  std::string Joined() const {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }

 private:
  static std::string Where(uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length) {
    return " " + std::to_string(position) + "+" + std::to_string(count) + " " + std::to_string(offset) + "/" +
           std::to_string(byte_length);
  }
};

}  // namespace kelto::query::scan_fixture

// The word and value scanner of 3.x record text. A work record is fed a
// record's stored text in chunks of any size; it splits the text into words
// by the infobase's word-break classes, folds them through the language,
// follows the scopes that field marks open and close, reads the values of
// typed fields through their pictures, and reports each word and value to
// its consumer.
//
// Word-break entry of a byte (6 bytes of the name table page's table at
// 1058): c0 its class; it belongs to a word when (previous class & c1), or
// (next class & c4), or both (previous class & c2) and (next class & c3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "server/legacy/v3_lang.h"

namespace kelto::legacy {

// Scope flags (what the consumer's open-scope answer gives).
inline constexpr uint16_t kV3ScopeIsolating = 0x01, kV3ScopeOneWord = 0x02, kV3ScopeNoWords = 0x04,
                          kV3ScopeTyped = 0x08;
// Value types of scopes and fields.
inline constexpr uint16_t kV3TypeNone = 0, kV3TypeText = 1, kV3TypeInteger = 2, kV3TypeDecimal = 3,
                          kV3TypeDate = 4, kV3TypeTime = 5;
inline constexpr size_t kV3WordBytes = 128, kV3ScopeTextBytes = 128, kV3WindowBytes = 256;

// What the work record reports to. The current word (length and text) is
// set before each word report.
class V3WordConsumer {
 public:
  virtual ~V3WordConsumer() = default;
  // An integer, date or time value of a typed scope.
  virtual void Value(uint32_t /*scope*/, uint32_t /*value*/) {}
  virtual void DecimalValue(uint32_t /*scope*/, double /*value*/) {}
  // The text of a text region still open at the end of the record.
  virtual void RegionText(size_t /*length*/, const char* /*text*/) {}
  // The current word in a scope; `occurrence` is the running number of the
  // root scope's words when counting is on, else 0.
  virtual void WordInScope(uint32_t /*scope*/, uint32_t /*occurrence*/) {}
  virtual void EndWord() {
    word_length = 0;
    word_text = nullptr;
  }
  // The value type of a scope being opened, with its picture and flags.
  virtual uint16_t OpenScope(uint32_t /*scope*/, const uint8_t** picture, uint16_t* flags) {
    *picture = nullptr;
    *flags = 0;
    return kV3TypeText;
  }

  uint16_t word_length = 0;
  const char* word_text = nullptr;
};

class V3WorkRecord {
 public:
  // `word_breaks`: the 1536-byte word-break table; `format`: the infobase's
  // format code (0x30A and below treat any scope flags as isolating).
  V3WorkRecord(const V3Lang& lang, const uint8_t* word_breaks, V3WordConsumer& consumer, uint32_t root_scope,
               uint16_t format = 0x400);
  virtual ~V3WorkRecord() = default;

  void set_counting(bool on) { counting_ = on; }
  void set_single_characters(bool on) { single_ = on; }

  void Begin();
  // Scans a chunk; a null text scans what the window holds to its end.
  // Answers the number of words reported.
  size_t Feed(const uint8_t* text, size_t length);
  // Scans the rest, reports an open text region and closes every scope;
  // answers the words reported since Begin.
  size_t Finish();

 private:
  struct Scope {
    uint32_t id = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
    char text[kV3ScopeTextBytes + 1] = {};
    size_t length = 0;
    bool collects() const { return (flags & (kV3ScopeOneWord | kV3ScopeTyped)) != 0; }
  };
  using Node = std::list<Scope>::iterator;

  void Append(char c);
  size_t BreakWords(bool all);
  void EmitWord(size_t length, const char* text, Node node);
  void AppendValueText(size_t length, const char* text, Node node);
  void EmitValue(Node node);
  // Scans from the window's position; with `final` the window's end is the
  // record's end.
  size_t Scan(bool final);
  void OpenScope(uint32_t id);
  void CloseScope(uint32_t id);
  Node Innermost() { return std::prev(scopes_.end()); }

  const V3Lang& lang_;
  const uint8_t* breaks_;
  V3WordConsumer& consumer_;
  uint32_t root_;
  uint16_t format_;
  bool counting_ = false, single_ = false;
  uint32_t occurrences_ = 0;
  uint8_t window_[kV3WindowBytes] = {};
  size_t filled_ = 0, position_ = 0;
  char word_[kV3WordBytes] = {};
  size_t word_length_ = 0;
  uint16_t code_bytes_ = 0;  // data bytes of the current code still to pass
  const uint8_t* picture_ = nullptr;
  std::list<Scope> scopes_;
  bool region_open_ = false;
  Node region_;
  size_t words_ = 0;  // since Begin
};

}  // namespace kelto::legacy

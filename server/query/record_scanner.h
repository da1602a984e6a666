// The record-text scanner: walks the stored text of one record (the codes of
// lib/text/text_codes.h) and turns it into calls on a sink - the record
// begins, a named item occurs, a word occurs plainly or inside a field, a
// typed value occurs, a paragraph or nested record ends. Words are found by
// the infobase's language module (NL_ParseText) and reported as sort keys
// with their word position (counted from 1) and byte offset in the record's
// plain text (text bytes, every separator code 0 to 8 counted as one byte).
// The index update, hit extraction and the record-text hit scan drive it with
// sinks of their own; the scanner itself never writes anything.
//
// The text may come in chunks of any size, cut anywhere: the scanner copies
// nothing but the word buffer (255 bytes of text awaiting the word parser),
// a carried identifier item and the 128-byte value buffers of its fields.
// Items that matter to no sink are skipped by their length without decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "server/query/query_infobase.h"

namespace kelto::query {

// ---- What the scanner needs of an infobase ----

// The infobase object implements it; tests give a small one of their own.
// The names are those of QueryInfobase, so that one object can serve both.
class ScanInfobase {
 public:
  virtual ~ScanInfobase() = default;

  // The built-in text field (0x01 "txt"): the full-text item of plain words.
  virtual ItemId Infobase_DefaultTextField() = 0;
  // The built-in tag field (0x01 "tag"), also the paragraph marker's field;
  // zero when the infobase has none (no "pp" is reported then).
  virtual ItemId Infobase_TagField() = 0;
  // Non-zero: heading text is indexed as a value of the record's level item.
  virtual bool Infobase_IndexesHeadings() = 0;
  virtual LanguageModule& Infobase_GetLanguageModule() = 0;
  // The field type and flags of the Field item `field` (fields,
  // highlighters, groups, bookmarks and destinations are all Field items);
  // false without one.
  virtual bool NamedItem_ReadAttributes(const ItemId& field, uint32_t* type, uint32_t* flags) = 0;
};

// ---- Field flags as the scanner reads them (stored in Field items) ----
inline constexpr uint32_t kScanEveryWord = 0x01;   // every word through FieldWord
inline constexpr uint32_t kScanCollect = 0x02;     // the text reported as one value when the field ends
inline constexpr uint32_t kScanPassOn = 0x04;      // a word goes on to the next context, then as a plain word
inline constexpr uint32_t kScanPositions = 0x10;   // word positions recorded
inline constexpr uint32_t kScanGoWords = 0x20;     // go words marked while the field is open
inline constexpr uint32_t kScanCaseMatters = 0x40; // keys keep case
inline constexpr uint32_t kScanYear2000 = 0x80;    // value parser's two-digit years 00-49 are 2000-2049

// Flags of a report.
inline constexpr uint32_t kReportSameKey = 0x01;   // the key is the one passed just before, for this word
inline constexpr uint32_t kReportPosition = 0x02;  // the word position is to be recorded

// The flags of the full-text item when the infobase has none.
inline constexpr uint16_t kFullTextFlagsMissing = 5;
// Word positions a nested record moves the count on by.
inline constexpr uint32_t kNestedPositionJump = 63;
// The longest word made into a key, and the key buffer.
inline constexpr size_t kScanWordBytes = 127;
inline constexpr size_t kScanKeyBytes = 255;
// A field's collected text.
inline constexpr size_t kScanValueBytes = 128;

// The field a report belongs to; sinks may read `id` as the field's
// identifier.
struct ScanField {
  ItemId id{};         // the field's identifier (first member)
  uint32_t flags = 0;  // field flags (kScan...)
  uint32_t type = 0;   // field type (kFieldText, kFieldLong, ...)
};

// ---- The sink ----

// Every operation does nothing by default; Word forwards to FieldWord with no
// field. Sink operations may raise; the error leaves the scanner unchanged.
class ScanSink {
 public:
  virtual ~ScanSink() = default;

  // Once per record, from RecordTextScanner::Begin: the driver's context
  // value and the record's level identifier (all zero for none).
  virtual void BeginRecord(uint32_t context, const ItemId& level) { (void)context, (void)level; }
  // At a paragraph end or line break, and at every nested record's start and
  // end: the position of the next word and the byte offset.
  virtual void EndUnit(uint32_t position, uint32_t offset) { (void)position, (void)offset; }
  // The full-text item once per record, then every identifier of a field,
  // highlighter, bookmark, destination or group mark whose Field item exists.
  virtual void ItemPresent(const ItemId& id) { (void)id; }
  // A word (or a whole text value) inside a field, and the paragraph marker
  // "pp". `key` is the sort key (not terminated).
  virtual void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count,
                         uint32_t offset, uint32_t byte_length, uint32_t flags, const ScanField* field) {
    (void)key, (void)key_length, (void)position, (void)count, (void)offset, (void)byte_length, (void)flags,
        (void)field;
  }
  // A word outside every field that takes it.
  virtual void Word(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
                    uint32_t byte_length, uint32_t flags) {
    FieldWord(key, key_length, position, count, offset, byte_length, flags, nullptr);
  }
  // A long, date or time value parsed from a field's text (dates year << 16 |
  // month << 8 | day, times hour << 16 | minute << 8 | second).
  virtual void LongValue(int32_t value, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                         uint32_t flags, const ScanField* field) {
    (void)value, (void)position, (void)count, (void)offset, (void)byte_length, (void)flags, (void)field;
  }
  // A double value as its low and high 32 bits.
  virtual void DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t count, uint32_t offset,
                           uint32_t byte_length, uint32_t flags, const ScanField* field) {
    (void)low, (void)high, (void)position, (void)count, (void)offset, (void)byte_length, (void)flags,
        (void)field;
  }
  // A value of a user-defined field type.
  virtual void UserValue(const uint8_t* data, uint32_t length, uint32_t position, uint32_t count, uint32_t offset,
                         uint32_t byte_length, uint32_t flags, const ScanField* field) {
    (void)data, (void)length, (void)position, (void)count, (void)offset, (void)byte_length, (void)flags,
        (void)field;
  }
};

// ---- The scanner ----

class RecordTextScanner {
 public:
  // RecordTextScanner_Init: the infobase's language module, its full-text
  // item's flags (kFullTextFlagsMissing when it has none). Both the sink and
  // the infobase must outlive the scanner.
  RecordTextScanner(ScanSink& sink, ScanInfobase& infobase, uint32_t context = 0);
  ~RecordTextScanner();
  RecordTextScanner(const RecordTextScanner&) = delete;
  RecordTextScanner& operator=(const RecordTextScanner&) = delete;

  // Starts a record: positions (word 1, offset 0), buffers and fields reset;
  // BeginRecord (context, level or zero) and ItemPresent (full-text item).
  void Begin(const ItemId* level);
  // Consumes one chunk of the record's stored text.
  void Feed(std::span<const uint8_t> chunk);
  // Parses what is left, reports every open field's value and closes it.
  // Answers the word position (the number of words plus one, with the jumps
  // of nested records) and gives the byte total. Text that ends inside an
  // item raises message 1026 (class 1).
  uint32_t End(uint32_t* byte_total = nullptr);

  // The whole record in one call: Begin, Feed, End.
  uint32_t ScanRecord(std::span<const uint8_t> text, const ItemId* level = nullptr, uint32_t* byte_total = nullptr);

  uint16_t full_text_flags() const { return full_text_flags_; }

 private:
  struct Context;  // an open field

  // A word as the module reported it.
  struct Reported {
    const char* word;
    int32_t length, offset, byte_length, index, count;
    uint32_t flags;
  };

  // The word callback handed to NL_ParseText.
  static int32_t OnWordProc(intptr_t client, const char* word, int32_t length, int32_t offset, int32_t byte_length,
                            int32_t index, int32_t count, uint32_t flags);
  // Every word but a plain one whose key is kept (kept out of the callback's
  // short path).
  [[gnu::noinline]] void OnWord(const char* word, int32_t length, int32_t offset, int32_t byte_length,
                                int32_t index, int32_t count, uint32_t flags);
  void Report(const Reported& w, const uint8_t* key, int32_t key_length);
  // The text fed and ended with the module's lock already held.
  void FeedHeld(std::span<const uint8_t> chunk);
  uint32_t EndHeld(uint32_t* byte_total);

  void PutText(const uint8_t* bytes, size_t n);
  void PutSpace();
  void Parse(bool final);
  void Flush();
  void Marker();
  void Code(uint8_t code);
  // A whole long item, and what a long item's header alone tells (the rest
  // of it skipped unread).
  void LongItem(const uint8_t* item, size_t size);
  void LongHeader(uint8_t code, uint8_t sub);
  void Marks(uint8_t code, uint8_t sub, const uint8_t* data, size_t n);
  void OpenField(const ItemId& id, uint32_t type, uint32_t flags);
  void CloseField(const ItemId& id);
  void CloseAll();
  void Collect(const uint8_t* bytes, size_t n, uint32_t words);
  void ReportValue(Context& c, bool closing);
  void ReportText(Context& c);
  void ReportTyped(Context& c, bool complete, bool closing);
  bool LookUp(const ItemId& id, uint32_t* type, uint32_t* flags);
  void MakeKey(const char* text, size_t n, bool case_matters, uint8_t* key, int32_t* length);
  [[noreturn]] void Damaged(uint32_t location);

  ScanSink& sink_;
  ScanInfobase& infobase_;
  LanguageModule& lm_;
  uint32_t context_value_;                 // handed to BeginRecord
  ItemId full_text_{};                     // the full-text item
  ItemId tag_field_{};                     // the paragraph marker's field, zero for none
  ScanField marker_field_{};               // the context of "pp"
  bool headings_ = false;                  // heading indexing is on
  uint16_t full_text_flags_ = kFullTextFlagsMissing;
  uint32_t plain_flags_ = 0;               // report flags of plain words
  uint32_t go_word_flags_ = 0;             // the same for a word the module marked as a go word

  ItemId level_{};                         // the record's level identifier
  bool heading_open_ = false;              // between two heading toggles
  uint32_t position_ = 1;                  // number of the next word
  uint32_t offset_ = 0;                    // text bytes consumed by the word parser
  bool word_since_marker_ = false;         // a word came since the last "pp"
  bool first_parse_ = true;                // no parse yet in this record
  uint32_t go_words_ = 0;                  // go words are marked while above 0

  // Text awaiting the word parser (255 bytes at most), with room after it
  // for a 16-byte read of a word that starts near its end.
  uint8_t words_[256 + 16] = {};
  size_t word_fill_ = 0;                   // bytes in words_
  // An item cut at a chunk's end: a long item's header, or a whole code 16
  // or 22 item, completed from the next chunk.
  std::vector<uint8_t> carry_;
  size_t carry_need_ = 0;                  // bytes carry_ must hold before it is read again
  size_t skip_ = 0;                        // bytes of an item still to skip in the next chunk

  std::vector<std::unique_ptr<Context>> open_;  // open fields, oldest first
  size_t collectors_ = 0;                  // open fields that collect raw text (types other than text)
  // Words of the current parse call (start and end in the word buffer),
  // kept only while a field collects raw text, to give each of its bytes
  // its word position.
  std::vector<std::pair<uint32_t, uint32_t>> call_words_;
  std::exception_ptr failure_;             // raised inside the word callback, raised again after it

  store::ShortWordKeys* keys_ = nullptr;   // the module's keys of short words, taken at each parse
  store::ShortWordKeys::Set* key_sets_ = nullptr;  // their sets
  const store::ShortWordKeys::PlainKeys* plain_keys_ = nullptr;  // the module's plain keys, null for none
  bool plain_fast_ = false;
  alignas(16) uint8_t plain_key_[16] = {};  // a plain word's key, made without the table

  // Fields looked up in this job: a small cache, since records name the same
  // few fields over and over.
  struct Known {
    ItemId id;
    uint32_t type, flags;
    bool exists;
  };
  std::vector<Known> known_;
};

}  // namespace kelto::query

// The parts of a record's stored text that a page of results shows: the
// record's text with its hits marked, whole or as excerpts around the hits
// (the page-record reader's "fulltext", "field" and "kwic" items), the byte
// ranges of those hits and excerpts, and the heading as plain text (the
// "heading" item, and the text that contents paths are matched against).
//
// Byte offsets are those of the record's plain text (record_scanner.h): text
// bytes, and every separator code 0 to 8 (and each nested record's start and
// end) as one byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/text/text_encoder.h"
#include "server/query/range_list.h"
#include "server/query/record_scanner.h"

namespace kelto::query {

// ---- Hit ranges ----

// HitRanges_Build: the byte ranges of the record's text that show the hits
// of `words` (ranges of word positions: each range's `start` is its first
// word and `end` one past its last; by increasing start), each widened
// by `widening` words on both sides and kept within its paragraph: a
// paragraph end or line break before the hit cuts the context before it, one
// after the hit ends the range before the separator. The ranges are added to
// `out` (position 0, no joining). Damaged text raises message 1026.
void HitRanges_Build(RangeList& out, ScanInfobase& infobase, std::span<const uint8_t> text, const RangeList& words,
                     uint32_t widening);

// ---- One scan for hits and excerpts ----

// The words and units of one scan of a record, kept as the scanner reports
// them (and passed on to another sink, such as the term map's hit sink),
// so that excerpts can be placed around the hits found in that scan
// without scanning the text again.
class ScannedWords final : public ScanSink {
 public:
  explicit ScannedWords(ScanSink* next = nullptr) : next_(next) {}

  // Starts over for another scan, passing its words to `next`; the events'
  // room is kept for it.
  void Restart(ScanSink* next) {
    next_ = next;
    events_.clear();
    total_ = 0;
  }

  // The scan is over: its byte total; nothing is passed on after it.
  void Done(uint32_t total) {
    total_ = total;
    next_ = nullptr;
  }

  void BeginRecord(uint32_t context, const ItemId& level) override {
    if (next_) next_->BeginRecord(context, level);
  }
  void EndUnit(uint32_t position, uint32_t offset) override {
    if (next_) next_->EndUnit(position, offset);
    events_.push_back({true, position, 0, offset, 0});
  }
  void ItemPresent(const ItemId& id) override {
    if (next_) next_->ItemPresent(id);
  }
  void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override {
    if (next_) next_->FieldWord(key, key_length, position, count, offset, byte_length, flags, field);
    events_.push_back({false, position, count, offset, byte_length});
  }
  void Word(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
            uint32_t byte_length, uint32_t flags) override {
    if (next_) next_->Word(key, key_length, position, count, offset, byte_length, flags);
    events_.push_back({false, position, count, offset, byte_length});
  }
  void LongValue(int32_t value, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                 uint32_t flags, const ScanField* field) override {
    if (next_) next_->LongValue(value, position, count, offset, byte_length, flags, field);
    events_.push_back({false, position, count, offset, byte_length});
  }
  void DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t count, uint32_t offset,
                   uint32_t byte_length, uint32_t flags, const ScanField* field) override {
    if (next_) next_->DoubleValue(low, high, position, count, offset, byte_length, flags, field);
    events_.push_back({false, position, count, offset, byte_length});
  }
  void UserValue(const uint8_t* data, uint32_t length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override {
    if (next_) next_->UserValue(data, length, position, count, offset, byte_length, flags, field);
    events_.push_back({false, position, count, offset, byte_length});
  }

  // What a scan reported, in order: a unit's end, or a word or value.
  struct Event {
    bool unit;
    uint32_t position, count, offset, byte_length;
  };
  const std::vector<Event>& events() const { return events_; }
  uint32_t total() const { return total_; }

 private:
  ScanSink* next_;
  std::vector<Event> events_;
  uint32_t total_ = 0;
};

// HitRanges_Build over a record's words as one scan kept them: the same
// ranges as a scan of its text gives.
void HitRanges_Build(RangeList& out, const ScannedWords& scanned, const RangeList& words, uint32_t widening);

// ---- Hit text ----

struct HitTextOptions {
  bool whole = true;                 // copy the whole text; otherwise the excerpts and the selected fields
  std::span<const ItemId> fields;    // the selected fields (not whole)
};

// HitText_Extract: copies the record's stored text into `encoder` (which
// must be in page mode) with a hit toggle (code 11) at each bound of `hits`
// and an excerpt toggle (code 12) at each bound of `excerpts` (either may be
// null). Whole: every byte is copied, nested records too (their byte counts
// given as unknown once marks are put in). Otherwise only the text inside
// an excerpt, a selected field, or the heading when fields are selected is
// written, with separators as spaces, each part ended by a page mark; the
// walk ends at the first nested record. A text with nothing to show still
// ends its column with one page mark. Damaged text raises message 1026; the
// encoder's errors pass on.
void HitText_Extract(std::span<const uint8_t> text, const HitTextOptions& options, const RangeList* hits,
                     const RangeList* excerpts, text::TextEncoder& encoder);

// ---- Value iteration ----

// The start of a walk over a field's values: its arguments, the start text
// (at most 767 characters) and the start string's case-sensitive sort key
// (at most 127 bytes).
struct ValueIterationStart {
  void* container = nullptr;
  uint32_t value = 0;
  ItemId id{};
  uint32_t data = 0;
  void* pointer = nullptr;
  std::string text;
  std::string start_key;
};
inline constexpr size_t kValueIterationText = 767;
inline constexpr size_t kValueIterationKey = 127;

ValueIterationStart ValueIteration_Prepare(LanguageModule& lm, void* container, uint32_t value, const ItemId& id,
                                           uint32_t data, void* pointer, std::string_view text,
                                           std::string_view start);

// ---- Heading text ----

// Writes the record's heading (the text between its first and second heading
// toggle, code 7) into `buffer` as plain text ending in a zero byte and
// answers its length with the zero; 0 when `size` is 0 (nothing written).
// Separators (codes 0 to 6, 8), an object and a table's begin read as one
// space each; other codes are skipped with their data. The walk ends at the
// second toggle, at a code that starts a nested record or transient data
// (13, 15, 23 to 31), at an item cut short by the end of the text, and when
// the buffer is full (one byte is kept for the zero). A record without a
// heading gives the empty text (1). Any bytes are taken: nothing is read
// outside `text`, nothing written outside `buffer`.
uint32_t RecordText_HeadingText(std::span<const uint8_t> text, char* buffer, uint32_t size);

}  // namespace kelto::query

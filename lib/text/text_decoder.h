// The record-text decoder: reads stored record text from a chain of buffers
// and hands it out as typed elements (text_codes.h) to an element callback.
//
// What readers can rely on:
//   - text comes in runs of 1 to 512 bytes, ended by the first code byte;
//   - paragraph format items are collected into one ParaFormatRecord, handed
//     out (element 23) before the next paragraph, cell, row or table end, or
//     at the end of the text;
//   - every character format item hands out the whole current
//     CharStyleRecord (element 21), whose mask accumulates over the run;
//   - each tab is one element 7 whose pointer argument, the tab count, is 1;
//   - only the first custom heading open/close pair yields elements;
//   - nested records (the content of links and popups) are skipped by the
//     main flow; a link or popup carries its nested content undecoded;
//   - inline objects (element 40) and codes without a meaning are skipped.
// Text that is cut off or damaged (an item running past the end of the text or
// of its own data, a link-type index beyond the table, a name over 127
// characters, a group-list item over 127 bytes) raises message 1026, class 1.
// Fields longer than their record holds are cut: font names to 31 characters,
// tab stops to 40, column widths to 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/text/text_codes.h"

namespace kelto::text {

// The buffers of one record text, read in order as one byte stream. Not
// owned: they must stay unchanged while a decoder reads them.
using TextChain = std::span<const std::span<const uint8_t>>;

// A read position in a TextChain. Reading past the end of a buffer moves on
// to the next one.
class TextCursor {
 public:
  // TextCursor_Init: at the first byte of the chain.
  void Init(TextChain chain);

  // TextDecoder_Refill: moves past exhausted buffers; false at the end of the
  // chain.
  bool Refill() { return pos_ != end_ || NextBuffer(); }
  // The next byte, or -1 at the end.
  int Peek() { return Refill() ? *pos_ : -1; }
  // The next byte; raises message 1026 at the end.
  uint8_t Next() { return pos_ != end_ ? *pos_++ : NextAcross(); }
  // TextCursor_Read: copies n bytes to dest, or skips them when dest is null;
  // raises message 1026 when the chain ends first.
  void Read(uint8_t* dest, size_t n);
  // As Read, answering false (the cursor then at the end) in place of raising.
  bool TryRead(uint8_t* dest, size_t n);
  // Moves to the end of the chain.
  void SkipToEnd();

  const uint8_t* here() const { return pos_; }
  // Bytes left in the current buffer.
  size_t contiguous() const { return size_t(end_ - pos_); }
  // Moves on n bytes within the current buffer (n <= contiguous()).
  void Advance(size_t n) { pos_ += n; }

 private:
  void Load();
  bool NextBuffer();
  uint8_t NextAcross();

  TextChain chain_;               // the buffers
  size_t index_ = 0;              // current buffer
  const uint8_t* pos_ = nullptr;  // next byte of the current buffer
  const uint8_t* end_ = nullptr;  // end of the current buffer's bytes
};

// Result of measuring a record (TextDecoder_MeasureRecord).
struct TextMeasure {
  size_t count = 0;      // bytes up to the end of the record; 0 when the text ends first
  size_t last_item = 0;  // bytes of the nested record's end item (nested mode)
  bool hits = false;     // code 11 occurs
};

class TextDecoder {
 public:
  static constexpr size_t kTextRun = 512;

  // Decodes the whole chain, calling `proc` for each element, until the text
  // ends or the callback answers zero. Raises message 1026 for cut-off or
  // damaged text (elements before the damage have been handed out).
  TextDecoder(FIFPROC proc, void* client, TextChain chain);
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // True when the callback stopped the decoding.
  bool stopped() const { return stop_; }

  // TextDecoder_GetRecord: the stored codes of nested record `number`, found
  // in order after the main record's items. False when it is not the next
  // nested record (or number is 0). The content stays valid until the next
  // lookup or the decoder's end.
  bool GetRecord(uint32_t number, std::span<const uint8_t>* content, bool* hits);

  // Counts bytes item by item from `cursor` (which is not moved). Outside
  // nested mode counting stops at the first code 23; in nested mode it ends
  // with the end item that closes the record.
  static TextMeasure MeasureRecord(const TextCursor& cursor, bool nested);

 private:
  void Run();
  void Hand(int32_t code, intptr_t ptr, intptr_t len);
  void FlushText();
  void FlushPara();
  std::span<const uint8_t> TakeData(size_t length);
  void LongItem(uint8_t code);
  void Attribute(uint8_t attr);
  void Mark(uint8_t sub, std::span<const uint8_t> data);
  void CharItem(uint8_t sub, std::span<const uint8_t> data);
  void ParaItem(uint8_t sub, std::span<const uint8_t> data);
  void LinkItem(uint8_t sub, std::span<const uint8_t> data);
  void ObjectItem(uint8_t sub, std::span<const uint8_t> data);
  void TableItem(uint8_t sub, std::span<const uint8_t> data);
  void GroupItem(std::span<const uint8_t> data);
  void SkipNested(uint8_t sub, std::span<const uint8_t> data);

  FIFPROC proc_;                   // element callback
  void* client_;                   // its client data
  bool stop_ = false;              // the callback answered zero
  TextCursor main_;                // decoding position
  TextCursor lookup_;              // position of the next nested record lookup
  CharStyleRecord char_{};         // current character format (mask accumulates)
  ParaFormatRecord para_{};        // pending paragraph format
  bool heading_open_ = false;      // between the custom heading toggles
  bool heading_done_ = false;      // the custom heading has closed
  bool hit_ = false;               // hit highlight state
  bool excerpt_ = false;           // excerpt state
  uint8_t text_[kTextRun];         // text gathered across buffers
  size_t text_len_ = 0;            // bytes in text_
  std::vector<uint8_t> work_;      // an item's data that spans buffers
  std::vector<uint8_t> copy_;      // the last nested record looked up, when it spans buffers
  std::vector<uint8_t> link_;      // LinkRecord and its data, for one element call
};

}  // namespace kelto::text

// The record-text encoder: turns a sequence of element events (the element
// kinds of text_codes.h, each with a pointer-sized value and a pointer-sized
// length) into stored record text, handed to a sink in pieces of at most 512
// bytes.
//
// Writing element K and decoding the result gives back element K with the
// same data, except that paragraph formats are collected until the next
// paragraph, cell, row or table end; character formats come back whole, one
// for each field that changed; tabs come back one by one; text comes back in
// runs of at most 512 bytes; a group list may come back in several parts; a
// link or popup type that matches the link-type table comes back spelt as the
// table spells it; page-only events write nothing outside page mode; inline
// objects are not handed out by readers.
//
// Nested content (the record text of a link or popup) follows the main
// record's items as numbered nested records; they are written out by Flush,
// by Destroy, or by a record end when an events object receives record ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <span>
#include <unordered_map>
#include <vector>

#include "lib/text/text_codes.h"

namespace kelto::text {

// Receives finished bytes. Embedded as the first member of the caller's own
// structure; `write` answers non-zero to accept the bytes and zero to refuse
// them (which cancels the encoding with message 1029).
struct RecordTextSink {
  int (*write)(RecordTextSink* sink, const uint8_t* bytes, int32_t count);
};

// Told about records as they are written; any operation may be null.
struct RecordTextEvents {
  void (*record_end)(RecordTextEvents* events);
  void (*level_id)(RecordTextEvents* events, const tagNFOID* id);
  void (*record_id)(RecordTextEvents* events, const tagNFOID* id);
};

// A ready-made sink for page writers: counts the bytes and passes them on to
// a further callback with two user values.
struct TextForwardSink {
  RecordTextSink sink;  // write = TextSink_Forward
  int (*forward)(uintptr_t user1, uintptr_t user2, const uint8_t* bytes, int32_t count);
  uintptr_t user1;      // first value passed to forward
  uintptr_t user2;      // second value passed to forward
  uint64_t total;       // bytes passed on so far
};

// The write operation of a TextForwardSink: adds the count to the total and
// returns the forward callback's answer.
int TextSink_Forward(RecordTextSink* sink, const uint8_t* bytes, int32_t count);

class TextEncoder {
 public:
  static constexpr size_t kOutputBytes = 512;

  TextEncoder() = default;
  // Releases the encoder's memory. Never calls the sink: bytes still
  // buffered are written only by Flush or Destroy.
  ~TextEncoder() = default;
  TextEncoder(const TextEncoder&) = delete;
  TextEncoder& operator=(const TextEncoder&) = delete;

  // ---- TextEncoder_Start, _Put, _Flush, _Destroy, _PutBytes ----

  // Binds the sink (not owned; it must outlive the encoder's use), the events
  // object (may be null) and the page mode (transient items are written and
  // nested content is copied whole), and resets all state.
  void Start(RecordTextSink* sink, RecordTextEvents* events, bool page_mode);

  // Writes the codes of one element event. Events that do not apply (ends and
  // formats of a table outside a table, page-only events outside page mode,
  // comments over 32767 bytes, codes 44 and above 46) write nothing. Raises
  // message 1029 when the sink refuses and message 1004 for an element that
  // cannot be stored (a null record, data too long for its length field, an
  // inline object of 128 bytes or more).
  void Put(int32_t code, intptr_t ptr, intptr_t len);

  // Appends the nested records to the output and hands every buffered byte
  // to the sink.
  void Flush();

  // Flushes (unless the sink has already refused) and clears the tracking
  // tables; raises message 1029 when the sink refuses. Later calls do
  // nothing.
  void Destroy();

  // Appends bytes that are already coded, unchanged.
  void PutBytes(std::span<const uint8_t> bytes);

 private:
  // The identifiers of the fields (or highlighters) that are on: slots in
  // blocks of 10, an all-zero slot free, an identifier taking the first free
  // one. Stored data decides how many are on, so an on or off costs a hash
  // look-up instead of a walk over the slots.
  class ActiveIds {
   public:
    // Stores `id` in the first free slot; false when it is already active.
    bool Add(const tagNFOID& id);
    // Frees the slot of `id`; false when it is not active.
    bool Remove(const tagNFOID& id);
    void Clear();

   private:
    struct IdHash {
      size_t operator()(const tagNFOID& id) const;
    };
    std::vector<tagNFOID> slots_;                       // all zero = free
    std::unordered_map<tagNFOID, size_t, IdHash> at_;  // active id -> its slot
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> free_;  // free slots, lowest first
  };

  // Appends to the output; a full buffer goes to the sink.
  void Emit(const uint8_t* bytes, size_t count) {
    if (count < kOutputBytes - fill_) {
      std::memcpy(out_ + fill_, bytes, count);
      fill_ += count;
    } else {
      EmitAcross(bytes, count);
    }
  }
  void EmitAcross(const uint8_t* bytes, size_t count);
  void EmitByte(uint8_t b) { Emit(&b, 1); }
  void Drain();
  void CheckUsable();
  void EmitItem(uint8_t code, uint8_t sub, std::span<const uint8_t> data);
  void EmitIdItem(uint8_t code, uint8_t sub, const tagNFOID& id);
  void EmitValueItem(uint8_t code, uint8_t sub, uint32_t value, size_t bytes);
  void PutText(const uint8_t* bytes, intptr_t count);
  void PutMark(bool highlighter, intptr_t on, const tagNFOID* id);
  void PutGroups(const tagNFOID* ids, intptr_t count);
  void PutCharFormat(const CharStyleRecord& rec);
  void PutParaFormat(const ParaFormatRecord& rec);
  void PutTableFormat(const TableFormatRecord& rec);
  void PutCellFormat(const CellFormatRecord& rec);
  void PutRowFormat(uint32_t packed);
  void PutLink(bool popup, const LinkRecord& rec, const tagNFOID* target);
  void AppendNested(std::span<const uint8_t> content);
  void PutObject(const tagNFOID& id, const ObjectPlacementRecord* placement);
  void PutInlineObject(const InlineObjectRecord& rec);
  void PutBlock(uint8_t code, uint8_t sub, const uint8_t* bytes, intptr_t count);
  void RecordEnd();
  void ResetRecordState();

  RecordTextSink* sink_ = nullptr;      // receives finished bytes; not owned
  RecordTextEvents* events_ = nullptr;  // optional; not owned
  bool page_mode_ = false;              // transient items are written
  bool failed_ = false;                 // the sink refused; it is not called again
  bool destroyed_ = false;              // Destroy has run

  uint8_t out_[kOutputBytes];           // bytes not yet handed to the sink
  size_t fill_ = 0;                     // bytes used in out_

  CharStyleRecord current_{};           // character format as last written (mask bits 0-12)
  bool table_open_ = false;             // between table begin and table end
  bool link_open_ = false;              // a link was written and not yet ended
  bool style_open_ = false;             // a character style is in force
  bool proximity_allowed_ = false;      // text came since the last proximity break
  int headings_ = 0;                    // custom heading toggles written in this record

  std::vector<uint8_t> nested_;         // nested records written so far
  uint32_t next_nested_ = 1;            // number of the next nested record
  ActiveIds fields_;                    // active field ids
  ActiveIds highlighters_;              // active highlighter ids
  std::vector<uint8_t> scratch_;        // data of the item being built
};

}  // namespace kelto::text

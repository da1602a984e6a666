// The record-text encoder. Locations 1520-1549.
#include "lib/text/text_encoder.h"

#include <algorithm>
#include <cstring>

#include "lib/text/src/text_internal.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/text1252.h"

namespace kelto::text {

using namespace text_internal;

namespace {

// Slots of the field and highlighter tables grow in blocks of this many.
constexpr size_t kSlotBlock = 10;
// A group-list item is closed when fewer bytes than this remain of its 127.
constexpr size_t kGroupRoom = 18;

// The packed size depends on the identifier, so packing goes to a local array of the largest size
// first and just the bytes used are appended.
void PutId(std::vector<uint8_t>& v, const tagNFOID& id) {
  uint8_t packed[kPackedIdMax];
  uint8_t* end = IdCodec_Compress(packed, id);
  v.insert(v.end(), packed, end);
}
// Ten bytes in a fixed order: spacing, width, colour, fourth. The reader knows the fields by
// position alone, so the order is part of the format.
void PutBorder(std::vector<uint8_t>& v, const TextBorder& b) {
  sys::Append16(v, uint16_t(b.spacing));
  sys::Append16(v, uint16_t(b.width));
  sys::Append32(v, b.colour);
  sys::Append16(v, b.fourth);
}
// Also ten bytes: 2 for the kind and 4 for each of the two others.
void PutShading(std::vector<uint8_t>& v, const TextShading& s) {
  sys::Append16(v, s.kind);
  sys::Append32(v, s.colour);
  sys::Append32(v, s.third);
}
bool BorderSet(const TextBorder& b) { return b.spacing || b.width || b.colour || b.fourth; }
bool ShadingSet(const TextShading& s) { return s.kind || s.colour || s.third; }

// The presence byte and fields of an object placement (objects and inline
// objects share them): measures when non-zero, borders and shading when any
// of their values is.
void PutPlacement(std::vector<uint8_t>& v, uint32_t first, uint32_t second,
                  const TextBorder (&borders)[4], const TextShading& shading) {
  // The presence byte is worked out completely before anything is appended, because the reader
  // needs it to know which fields follow. With everything present the placement takes 1 + 2 + 2 +
  // 40 + 10 = 55 bytes.
  uint8_t presence = 0;
  if (first) presence |= kPlaceFirst;
  if (second) presence |= kPlaceSecond;
  for (int i = 0; i < 4; ++i)
    if (BorderSet(borders[i])) presence |= uint8_t(kPlaceBorder0 << i);
  if (ShadingSet(shading)) presence |= kPlaceShading;
  v.push_back(presence);
  if (first) sys::Append16(v, first);
  if (second) sys::Append16(v, second);
  for (int i = 0; i < 4; ++i)
    if (presence & (kPlaceBorder0 << i)) PutBorder(v, borders[i]);
  if (presence & kPlaceShading) PutShading(v, shading);
}

// The search for the end of the name is bounded by the field, so a name that fills its field
// without a terminator is not read past. Longer names are cut to `max`.
size_t NameLength(const char* name, size_t field, size_t max) {
  return std::min(strnlen(name, field), max);
}

bool SameNameNoCase(const char* a, size_t na, const char* b, size_t nb) {
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (sys::Upper1252(uint8_t(a[i])) != sys::Upper1252(uint8_t(b[i]))) return false;
  return true;
}

// Writes a nested record's byte count (the two bytes after its number) into
// the start item at `item`; a count that 16 bits cannot hold is "not given".
void SetNestedCount(uint8_t* item, size_t count) {
  // The header is 4 bytes long when the top bit of the length byte is set, else 3, and the record
  // number takes the next two. In the usual 7-byte start item the count therefore sits at offsets
  // 5 and 6.
  const size_t data = (item[2] & 0x80) ? 4 : 3;
  const uint32_t stored = count < kNestedCountUnknown ? uint32_t(count) : kNestedCountUnknown;
  sys::Put16(item + data + 2, uint16_t(stored));
}

const tagNFOID* IdArg(intptr_t v) { return reinterpret_cast<const tagNFOID*>(v); }

template <class T>
const T& RecordArg(intptr_t v) {
  // These elements are meaningless without their record, so a null argument is refused here. The
  // reference points into the caller's memory and must not be kept after the call.
  if (v == 0) RaiseInvalidData(1521);
  return *reinterpret_cast<const T*>(v);
}

// The four words from the size on (size, colour, background, offset), which
// lie one after another in the record.
uint32_t CharWord(const CharStyleRecord& r, int i) {
  // Copying the bytes allows signed and unsigned fields to be compared in one loop. It relies on
  // the four fields staying adjacent and 4 bytes wide, so a change to the record's layout has to
  // be matched here.
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + offsetof(CharStyleRecord, point_size) + 4 * i, 4);
  return v;
}
void SetCharWord(CharStyleRecord& r, int i, uint32_t v) {
  memcpy(reinterpret_cast<uint8_t*>(&r) + offsetof(CharStyleRecord, point_size) + 4 * i, &v, 4);
}

// Attribute values as the stored attribute bytes can carry them: underline
// 0, 1 or 2, every other attribute 0 or 1.
uint8_t StoredAttr(int k, uint8_t v) {
  // Normalising before the comparison avoids needless items: a value of 5 for an attribute other
  // than underline becomes 1 and matches a stored 1.
  if (v == 0) return 0;
  return (k == 2 && v == 2) ? 2 : 1;
}

}  // namespace

// The cast back requires the RecordTextSink to be the first part of a TextForwardSink. The total
// counts the bytes offered, whether or not the forward function accepts them.
int TextSink_Forward(RecordTextSink* sink, const uint8_t* bytes, int32_t count) {
  auto* s = reinterpret_cast<TextForwardSink*>(sink);
  s->total += uint64_t(count);
  return s->forward(s->user1, s->user2, bytes, count);
}

// Prepares the encoder for a new stream and drops bytes or marks left from an earlier one. The
// sink and events are kept as pointers, so they must outlive the encoding.
void TextEncoder::Start(RecordTextSink* sink, RecordTextEvents* events, bool page_mode) {
  sink_ = sink;
  events_ = events;
  page_mode_ = page_mode;
  failed_ = false;
  destroyed_ = false;
  fill_ = 0;
  fields_.Clear();
  highlighters_.Clear();
  ResetRecordState();
}

// Returns to the state a decoder has at the start of a record, with no character property set, so
// that PutCharFormat writes its differences against the right base. Nested numbers start at 1
// because 0 in a link means no nested content.
void TextEncoder::ResetRecordState() {
  current_ = CharStyleRecord{};
  current_.size = sizeof(CharStyleRecord);
  table_open_ = false;
  link_open_ = false;
  style_open_ = false;
  proximity_allowed_ = false;
  headings_ = 0;
  nested_.clear();
  next_nested_ = 1;
}

// ---- Output ----

void TextEncoder::EmitAcross(const uint8_t* bytes, size_t count) {
  // Fills the output buffer and drains it the moment it is full. fill_ is therefore below
  // kOutputBytes between steps, and each pass has room for at least one byte.
  while (count > 0) {
    const size_t n = std::min(count, kOutputBytes - fill_);
    memcpy(out_ + fill_, bytes, n);
    fill_ += n;
    bytes += n;
    count -= n;
    if (fill_ == kOutputBytes) Drain();
  }
}

void TextEncoder::Drain() {
  if (fill_ == 0) return;
  // A missing sink counts as a refusal, just like a zero return. The buffer is emptied and failed_
  // set before raising, so later calls stop in CheckUsable and no bytes follow a gap in the
  // stream.
  const int accepted = sink_ != nullptr && sink_->write(sink_, out_, int32_t(fill_));
  fill_ = 0;
  if (!accepted) {
    failed_ = true;
    RaiseCanceled(1522);
  }
}

void TextEncoder::CheckUsable() {
  if (failed_ || destroyed_) RaiseCanceled(1523);
}

// Writes the header with the shortest length form that fits. A length of 300 (hex 12C) is stored
// as 81 2C, from which the decoder gets (1 << 8) | 2C. The size is checked first, so a refused
// item leaves no partial header behind.
void TextEncoder::EmitItem(uint8_t code, uint8_t sub, std::span<const uint8_t> data) {
  if (data.size() > kLongLengthMax) RaiseInvalidData(1524);
  uint8_t head[4] = {code, sub, 0, 0};
  size_t n = 3;
  if (data.size() <= kShortLengthMax) {
    head[2] = uint8_t(data.size());
  } else {
    head[2] = uint8_t(0x80 | (data.size() >> 8));
    head[3] = uint8_t(data.size());
    n = 4;
  }
  Emit(head, n);
  if (!data.empty()) Emit(data.data(), data.size());
}

void TextEncoder::EmitIdItem(uint8_t code, uint8_t sub, const tagNFOID& id) {
  uint8_t item[3 + kPackedIdMax] = {code, sub};
  // The identifier is packed directly behind the 3-byte header, and the length byte is filled in
  // once its size is known.
  uint8_t* end = IdCodec_Compress(item + 3, id);
  item[2] = uint8_t(end - (item + 3));
  Emit(item, size_t(end - item));
}

void TextEncoder::EmitValueItem(uint8_t code, uint8_t sub, uint32_t value, size_t bytes) {
  // Holds a header and up to 4 value bytes, so `bytes` must not exceed 4. The low byte goes first:
  // 0x1234 in 2 bytes is stored as 34 12, and higher bits that do not fit are dropped.
  uint8_t item[7] = {code, sub, uint8_t(bytes)};
  for (size_t k = 0; k < bytes; ++k) item[3 + k] = uint8_t(value >> (8 * k));
  Emit(item, 3 + bytes);
}

// Sends finished record text through unchanged. Codes in it do not update the tracked format,
// marks or table state, so elements that follow are still compared with the state before these
// bytes.
void TextEncoder::PutBytes(std::span<const uint8_t> bytes) {
  CheckUsable();
  Emit(bytes.data(), bytes.size());
}

void TextEncoder::Flush() {
  CheckUsable();
  // Nested records wait in nested_ until the main items are out. Swapping them into a local first
  // means that they cannot be written twice if the sink refuses them. The numbering goes on,
  // because links that follow may still belong to the same record.
  if (!nested_.empty()) {
    std::vector<uint8_t> nested;
    nested.swap(nested_);
    Emit(nested.data(), nested.size());
  }
  Drain();
}

void TextEncoder::Destroy() {
  if (destroyed_) return;
  fields_.Clear();
  highlighters_.Clear();
  const bool flush = !failed_;
  // After a refusal Flush would raise again, so it is left out. If this flush raises, destroyed_
  // stays false but failed_ is set, and a second call then finishes without flushing.
  if (flush) Flush();
  destroyed_ = true;
  nested_.clear();
}

// ---- Element events ----

void TextEncoder::Put(int32_t code, intptr_t ptr, intptr_t len) {
  // Elements that are invalid in the current state, such as a cell end outside a table, are mostly
  // passed over without an item, so a caller can replay a stream without filtering it. The
  // elements tested with `page` produce items in page mode alone.
  CheckUsable();
  const bool page = page_mode_;
  switch (code) {
    case kFifRecordEnd:
      // Without a record_end handler the element does nothing: pending nested records stay
      // buffered and the format state is kept.
      if (events_ != nullptr && events_->record_end != nullptr) RecordEnd();
      break;
    case kFifPageMark:
      if (page) EmitByte(kCodePageMark);
      break;
    case kFifRecordId:
    case kFifLevelId: {
      static const tagNFOID kNone{};
      const tagNFOID& id = ptr ? *IdArg(ptr) : kNone;
      // The event is reported in both modes, and before the item is written; page mode decides
      // just about the item.
      if (events_ != nullptr) {
        auto op = code == kFifRecordId ? events_->record_id : events_->level_id;
        if (op != nullptr) op(events_, &id);
      }
      if (page) EmitIdItem(kCodeObject, code == kFifRecordId ? kSubRecordId : kSubLevelId, id);
      break;
    }
    case kFifRecordValue:
      if (page) EmitValueItem(kCodeObject, kSubRecordValue, uint32_t(ptr), 4);
      break;
    case kFifHit:
      if (page) EmitByte(kCodeHit);
      break;
    case kFifExcerpt:
      if (page) EmitByte(kCodeExcerpt);
      break;
    case kFifText:
      PutText(reinterpret_cast<const uint8_t*>(ptr), len);
      break;
    case kFifTab:
      // One code per tab. A count of zero or less writes nothing.
      for (int32_t n = int32_t(ptr); n > 0; --n) EmitByte(kCodeTab);
      break;
    case kFifLineBreak:
      EmitByte(kCodeLineBreak);
      break;
    case kFifParaEnd:
      EmitByte(kCodeParaEnd);
      break;
    case kFifCellEnd:
      // Cell, row and table ends count only between a table begin and its end. The table end
      // closes the table, so a repeated one writes nothing.
      if (table_open_) EmitByte(kCodeCellEnd);
      break;
    case kFifRowEnd:
      if (table_open_) EmitByte(kCodeRowEnd);
      break;
    case kFifTableEnd:
      if (table_open_) EmitByte(kCodeTableEnd);
      table_open_ = false;
      break;
    case kFifPageBreak:
      EmitByte(kCodePageBreak);
      break;
    case kFifComment:
      // A comment that is too long for an item is left out without an error, whereas object data
      // of that size is refused by PutBlock.
      if (len <= intptr_t(kLongLengthMax))
        PutBlock(kCodeChar, kSubComment, reinterpret_cast<const uint8_t*>(ptr), len);
      break;
    case kFifHeading:
      // headings_ goes from 0 to 1 when the heading opens and to 2 when it closes. At 2 further
      // headings are ignored until the next record. Open and close share one code, so a stray one
      // would reverse the meaning of those after it.
      if (ptr != 0 && headings_ == 0) {
        EmitByte(kCodeHeading);
        headings_ = 1;
      } else if (ptr == 0 && headings_ == 1) {
        EmitByte(kCodeHeading);
        headings_ = 2;
      }
      break;
    case kFifGroups:
      PutGroups(IdArg(ptr), len);
      break;
    case kFifField:
    case kFifHighlighter:
      PutMark(code == kFifHighlighter, ptr, IdArg(len));
      break;
    case kFifCharStyle:
      if (ptr != 0) {
        EmitIdItem(kCodeChar, kSubCharStyle, *IdArg(ptr));
        style_open_ = true;
      } else if (style_open_) {
        // The empty item ends the current style. It is written only if a style was set, so
        // repeated ends leave a single item.
        EmitItem(kCodeChar, kSubCharStyle, {});
        style_open_ = false;
      }
      break;
    case kFifCharFormat:
      PutCharFormat(RecordArg<CharStyleRecord>(ptr));
      break;
    case kFifParaStyle:
      if (ptr != 0) EmitIdItem(kCodePara, kSubParaStyle, *IdArg(ptr));
      break;
    case kFifParaFormat:
      PutParaFormat(RecordArg<ParaFormatRecord>(ptr));
      break;
    case kFifTableBegin:
      if (!table_open_) EmitItem(kCodeTable, kSubTableBegin, {});
      table_open_ = true;
      break;
    case kFifTableFormat:
      if (table_open_) PutTableFormat(RecordArg<TableFormatRecord>(ptr));
      break;
    case kFifRowFormat:
      if (table_open_) PutRowFormat(uint32_t(ptr));
      break;
    case kFifCellFormat:
      if (table_open_) PutCellFormat(RecordArg<CellFormatRecord>(ptr));
      break;
    case kFifLink:
      if (ptr != 0) {
        PutLink(false, RecordArg<LinkRecord>(ptr), IdArg(len));
      } else if (link_open_) {
        EmitItem(kCodeLink, kSubLinkEnd, {});
        link_open_ = false;
      }
      break;
    case kFifPopup:
      PutLink(true, RecordArg<LinkRecord>(ptr), nullptr);
      break;
    case kFifDestination:
    case kFifBookmark:
      if (ptr != 0)
        EmitIdItem(kCodeMark, code == kFifDestination ? kSubDestination : kSubBookmark,
                   *IdArg(ptr));
      break;
    case kFifObject: {
      static const tagNFOID kNone{};
      PutObject(ptr ? *IdArg(ptr) : kNone, reinterpret_cast<const ObjectPlacementRecord*>(len));
      break;
    }
    case kFifGenerated:
      EmitValueItem(kCodeObject, kSubGenerated, uint8_t(ptr), 1);
      break;
    case kFifBranchInfo:
      if (page) EmitValueItem(kCodeObject, kSubBranchInfo, uint16_t(ptr), 2);
      break;
    case kFifHitCount:
      if (page) EmitValueItem(kCodeObject, kSubHitCount, uint32_t(ptr), 4);
      break;
    case kFifProximity:
      // PutText sets the flag and this element clears it, so a proximity code needs text before
      // it, and two in a row are stored as one.
      if (proximity_allowed_) EmitByte(kCodeProximity);
      proximity_allowed_ = false;
      break;
    case kFifHardSpace:
      EmitByte(kCodeHardSpace);
      break;
    case kFifTagged:
    case kFifReconcileNeeded:
    case kFifReconciled:
      if (page) {
        const uint8_t flag = code == kFifTagged           ? kAttrTagged
                             : code == kFifReconciled     ? kAttrReconciled
                                                          : kAttrReconcileNeeded;
        const uint8_t item[2] = {kCodeAttribute, flag};
        Emit(item, 2);
      }
      break;
    case kFifObjectData:
      PutBlock(kCodeObject, kSubObjectData, reinterpret_cast<const uint8_t*>(ptr), len);
      break;
    case kFifInlineObject:
      PutInlineObject(RecordArg<InlineObjectRecord>(ptr));
      break;
    case kFifRelevance:
      if (page) EmitValueItem(kCodeObject, kSubRelevance, uint32_t(ptr), 4);
      break;
    case kFifFullHeading:
      if (page) PutBlock(kCodeObject, kSubFullHeading, reinterpret_cast<const uint8_t*>(ptr), len);
      break;
    case kFifTocTag:
      if (page) EmitValueItem(kCodeObject, kSubTocTag, uint16_t(ptr), 2);
      break;
    default:  // 44, above 46 and negative codes carry nothing
      break;
  }
}

void TextEncoder::RecordEnd() {
  // The order matters: nested records follow the main items, the drain hands the complete record
  // to the sink, and only then does the handler hear of its end. The reset comes last, so the next
  // record starts with numbering, marks and formats afresh.
  if (!nested_.empty()) {
    std::vector<uint8_t> nested;
    nested.swap(nested_);
    Emit(nested.data(), nested.size());
  }
  Drain();
  events_->record_end(events_);
  fields_.Clear();
  highlighters_.Clear();
  ResetRecordState();
}

// Text bytes below 32 would read back as codes; they are stored as spaces so
// that the text keeps its length and the stream its structure.
void TextEncoder::PutText(const uint8_t* bytes, intptr_t count) {
  // A zero or negative count is no text at all, so it does not make a proximity code possible
  // either.
  if (count <= 0) return;
  if (bytes == nullptr) RaiseInvalidData(1525);
  for (intptr_t done = 0; done < count;) {
    // The bytes are changed while being copied straight into the output buffer. A tab (9) inside
    // text thus becomes a space; a real tab has to come as its own element.
    const size_t n = std::min(size_t(count - done), kOutputBytes - fill_);
    uint8_t* dst = out_ + fill_;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = bytes[done + intptr_t(i)];
      dst[i] = c < 32 ? uint8_t(' ') : c;
    }
    fill_ += n;
    done += intptr_t(n);
    if (fill_ == kOutputBytes) Drain();
  }
  proximity_allowed_ = true;
}

void TextEncoder::PutBlock(uint8_t code, uint8_t sub, const uint8_t* bytes, intptr_t count) {
  // A null pointer is accepted with a count of 0, which gives an item without data.
  if (count < 0 || (count > 0 && bytes == nullptr)) RaiseInvalidData(1526);
  if (count > intptr_t(kLongLengthMax)) RaiseInvalidData(1527);
  EmitItem(code, sub, {bytes, size_t(count)});
}

// An item is written when the set of active identifiers really changes. Turning one on twice and
// then off twice gives a single on item and a single off item. A missing or zero identifier is
// ignored.
void TextEncoder::PutMark(bool highlighter, intptr_t on, const tagNFOID* id) {
  if (id == nullptr || id->IsZero()) return;
  ActiveIds& active = highlighter ? highlighters_ : fields_;
  if (on != 0) {
    if (active.Add(*id)) EmitIdItem(kCodeMark, highlighter ? kSubHighlighterOn : kSubFieldOn, *id);
  } else {
    if (active.Remove(*id)) EmitIdItem(kCodeMark, highlighter ? kSubHighlighterOff : kSubFieldOff, *id);
  }
}

size_t TextEncoder::ActiveIds::IdHash::operator()(const tagNFOID& id) const {
  // Each word is mixed before the next goes in, so that identifiers differing
  // in any word spread over the buckets.
  uint64_t h = 0x9E3779B97F4A7C15u;
  for (uint32_t w : id.w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9u;
    h ^= h >> 31;
  }
  return size_t(h);
}

bool TextEncoder::ActiveIds::Add(const tagNFOID& id) {
  if (at_.contains(id)) return false;
  // A slot index is either in free_ or recorded in at_ for an active identifier. When none is
  // free, ten more are added: the first call creates slots 0 to 9, takes one and leaves nine free.
  if (free_.empty()) {
    const size_t first = slots_.size();
    slots_.resize(first + kSlotBlock, tagNFOID{});
    for (size_t k = first; k < slots_.size(); ++k) free_.push(k);
  }
  const size_t slot = free_.top();
  free_.pop();
  slots_[slot] = id;
  at_.emplace(id, slot);
  return true;
}

bool TextEncoder::ActiveIds::Remove(const tagNFOID& id) {
  const auto it = at_.find(id);
  if (it == at_.end()) return false;
  // The slot is blanked and returned for reuse. `it` is still needed for that, so the map entry is
  // erased last.
  slots_[it->second] = tagNFOID{};
  free_.push(it->second);
  at_.erase(it);
  return true;
}

void TextEncoder::ActiveIds::Clear() {
  slots_.clear();
  at_.clear();
  // The container adapter has no clear operation, so it is replaced by an empty one. The old
  // indices must go, since they refer to slots that no longer exist.
  free_ = {};
}

void TextEncoder::PutGroups(const tagNFOID* ids, intptr_t count) {
  if (count <= 0) return;
  if (ids == nullptr) RaiseInvalidData(1528);
  uint8_t item[3 + kShortLengthMax] = {kCodeGroups, 0};
  size_t used = 0;
  for (intptr_t i = 0; i < count; ++i) {
    used = size_t(IdCodec_Compress(item + 3 + used, ids[i]) - (item + 3));
    // Splits a long list over several items. At 109 bytes used, 18 remain and one more identifier
    // is packed into the item; at 110 only 17 remain and the item is closed. A reader gets one
    // groups element per item, not one for the whole list.
    if (kShortLengthMax - used < kGroupRoom) {
      item[2] = uint8_t(used);
      Emit(item, 3 + used);
      used = 0;
    }
  }
  if (used > 0) {
    item[2] = uint8_t(used);
    Emit(item, 3 + used);
  }
}

// ---- Formats ----

void TextEncoder::PutCharFormat(const CharStyleRecord& rec) {
  // current_ mirrors what the decoder holds after the items written so far. Just the differences
  // from it are written, and the mirror is updated along with each item; if the two drifted apart,
  // later changes would be left out wrongly.
  CharStyleRecord& cur = current_;
  for (int k = 0; k < 8; ++k) {
    const uint32_t bit = 1u << k;
    const bool has = rec.mask & bit;
    const uint8_t value = StoredAttr(k, rec.attr[k]);
    // Nothing to write when both sides agree on whether the property is specified and, if it is,
    // on the value. An unspecified value is not compared, since what it holds has no meaning.
    if (has == bool(cur.mask & bit) && (!has || value == cur.attr[k])) continue;
    uint8_t attr;
    if (has) {
      // Attribute k uses the codes 3k + 1 to 3k + 3 for on, off and unspecified. For underline (k
      // = 2) these are 7, 8 and 9, and double underline has a code of its own.
      attr = value == 0 ? uint8_t(3 * k + 2) : (value == 2 ? kAttrUnderlineDouble : uint8_t(3 * k + 1));
      cur.mask |= bit;
      cur.attr[k] = value;
    } else {
      attr = uint8_t(3 * k + 3);
      cur.mask &= ~bit;
    }
    const uint8_t item[2] = {kCodeAttribute, attr};
    Emit(item, 2);
  }

  const bool font = rec.mask & kCharFont;
  const size_t name_len = NameLength(rec.font_name, sizeof rec.font_name, kFontNameMax);
  const size_t cur_len = NameLength(cur.font_name, sizeof cur.font_name, kFontNameMax);
  // Names that differ only in case count as the same font, so switching between such spellings
  // writes no item. Family and character set must match exactly.
  if (font != bool(cur.mask & kCharFont) ||
      (font && (!SameNameNoCase(rec.font_name, name_len, cur.font_name, cur_len) ||
                rec.font_family != cur.font_family || rec.font_charset != cur.font_charset))) {
    if (font) {
      // The family and character set go behind the name, so the reader finds them as the last two
      // bytes and needs no separate name length.
      scratch_.assign(rec.font_name, rec.font_name + name_len);
      scratch_.push_back(rec.font_family);
      scratch_.push_back(rec.font_charset);
      EmitItem(kCodeChar, kSubFont, scratch_);
      memset(cur.font_name, 0, sizeof cur.font_name);
      memcpy(cur.font_name, rec.font_name, name_len);
      cur.font_family = rec.font_family;
      cur.font_charset = rec.font_charset;
      cur.mask |= kCharFont;
    } else {
      EmitItem(kCodeChar, kSubFont, {});
      cur.mask &= ~kCharFont;
    }
  }

  // Size, colour, background and offset: one word each, stored in 2, 4, 4
  // and 2 bytes; the signed ones compare through their bit patterns.
  static constexpr uint32_t kBits[4] = {kCharSize, kCharColour, kCharBackground, kCharOffset};
  static constexpr uint8_t kSubs[4] = {kSubSize, kSubColour, kSubBackground, kSubOffset};
  static constexpr size_t kWidths[4] = {2, 4, 4, 2};
  for (int i = 0; i < 4; ++i) {
    const bool has = rec.mask & kBits[i];
    const uint32_t value = CharWord(rec, i);
    if (has == bool(cur.mask & kBits[i]) && (!has || value == CharWord(cur, i))) continue;
    if (has) {
      EmitValueItem(kCodeChar, kSubs[i], value, kWidths[i]);
      SetCharWord(cur, i, value);
      cur.mask |= kBits[i];
    } else {
      EmitItem(kCodeChar, kSubs[i], {});
      cur.mask &= ~kBits[i];
    }
  }
}

void TextEncoder::PutParaFormat(const ParaFormatRecord& rec) {
  // Mask bits 0-8 hold one value each, stored under these sub-codes and widths
  // (alignment one signed byte, the line-spacing multiple unsigned).
  static constexpr uint8_t kSubs[9] = {1, 2, 3, 4, 5, 6, 8, 9, 10};
  // Unlike the character format, nothing is compared with earlier values: each property in the
  // mask is written. The sub-codes skip 7, which belongs to the tab stops, so bit 6 is stored
  // under 8.
  for (int bit = 0; bit < 9; ++bit) {
    if (!(rec.mask & (1u << bit))) continue;
    EmitValueItem(kCodePara, kSubs[bit], uint32_t(ParaFormat_Value(rec, bit)), bit == 0 ? 1 : 2);
  }
  if (rec.mask & kParaTabs) {
    // A negative count becomes 0 and a larger one is cut to the size of the array, so no stop
    // outside the record is read. Forty stops take 120 bytes.
    const size_t count = size_t(std::clamp<int32_t>(rec.tab_count, 0, int32_t(kTabStopsMax)));
    scratch_.clear();
    for (size_t i = 0; i < count; ++i) {
      sys::Append16(scratch_, uint16_t(rec.tabs[i].position));
      scratch_.push_back(rec.tabs[i].kind);
    }
    EmitItem(kCodePara, kSubParaTabs, scratch_);
  }
  for (int i = 0; i < 4; ++i) {
    // The four border bits lie next to each other, beginning with the left one, and match
    // sub-codes 11 to 14 in the same order.
    if (!(rec.mask & (kParaLeftBorder << i))) continue;
    scratch_.clear();
    PutBorder(scratch_, rec.borders[i]);
    EmitItem(kCodePara, uint8_t(11 + i), scratch_);
  }
  if (rec.mask & kParaShading) {
    scratch_.clear();
    PutShading(scratch_, rec.shading);
    EmitItem(kCodePara, 15, scratch_);
  }
  // Flags are stored as 0 or 1, whatever non-zero value the record holds.
  if (rec.mask & kParaKeepTogether) EmitValueItem(kCodePara, 16, rec.keep_together != 0, 1);
  if (rec.mask & kParaKeepWithNext) EmitValueItem(kCodePara, 17, rec.keep_with_next != 0, 1);
}

void TextEncoder::PutTableFormat(const TableFormatRecord& rec) {
  scratch_.clear();
  // The mask leads because it alone tells the reader which fields follow, so the order below must
  // match TableItem. A full table format takes 4 + 65 + 1 + 12 + 60 + 10 = 152 bytes, which needs
  // the longer length form.
  sys::Append32(scratch_, rec.mask);
  if (rec.mask & kTableColumns) {
    const size_t count =
        size_t(std::clamp<int32_t>(rec.column_count, 0, int32_t(kTableColumnsMax)));
    scratch_.push_back(uint8_t(count));
    for (size_t i = 0; i < count; ++i) sys::Append16(scratch_, uint16_t(rec.column_widths[i]));
  }
  if (rec.mask & kTableAlignment) scratch_.push_back(uint8_t(rec.alignment));
  for (int i = 0; i < 6; ++i)
    if (rec.mask & (kTableGap << i)) sys::Append16(scratch_, uint16_t(rec.values[i]));
  for (int i = 0; i < 6; ++i)
    if (rec.mask & kBoxBorderBits[i]) PutBorder(scratch_, rec.borders[i]);
  if (rec.mask & kTableShading) PutShading(scratch_, rec.shading);
  EmitItem(kCodeTable, kSubTableFormat, scratch_);
}

void TextEncoder::PutCellFormat(const CellFormatRecord& rec) {
  scratch_.clear();
  // Works like the table format, with the mask first and then the fields it names, in the order in
  // which TableItem reads them back.
  sys::Append32(scratch_, rec.mask);
  if (rec.mask & kCellHeight) sys::Append16(scratch_, uint16_t(rec.height));
  if (rec.mask & kCellValue3) scratch_.push_back(uint8_t(rec.value3));
  for (int i = 0; i < 4; ++i)
    if (rec.mask & kBoxBorderBits[i]) PutBorder(scratch_, rec.borders[i]);
  if (rec.mask & kCellShading) PutShading(scratch_, rec.shading);
  if (rec.mask & kCellFlag17) scratch_.push_back(rec.flag17 != 0);
  if (rec.mask & kCellFlag18) scratch_.push_back(rec.flag18 != 0);
  EmitItem(kCodeTable, kSubCellFormat, scratch_);
}

void TextEncoder::PutRowFormat(uint32_t packed) {
  // Undoes the packing of the element: 0x02010002 gives the bytes 2, 0, 1, 0, 1, 0. The zeros are
  // the high halves of the two 16-bit values, and bits 2 to 15 of the element are not stored.
  const uint8_t data[6] = {uint8_t(packed >> 24), 0, uint8_t(packed >> 16), 0,
                           uint8_t((packed >> 1) & 1), uint8_t(packed & 1)};
  EmitItem(kCodeTable, kSubRowFormat, data);
}

// ---- Links, popups and nested records ----

void TextEncoder::PutLink(bool popup, const LinkRecord& rec, const tagNFOID* target) {
  if ((rec.data_length > 0 && rec.data == nullptr) ||
      (rec.nested_length > 0 && rec.nested == nullptr) || rec.data_length > 0xFFFF)
    RaiseInvalidData(1529);
  const bool content = rec.nested_length > 0;
  // The number is stored in 16 bits and identifies the content within the record, so it must not
  // wrap round to a value in use or to 0.
  if (content && next_nested_ > 0xFFFF) RaiseInvalidData(1530);
  const uint32_t number = content ? next_nested_ : 0;

  scratch_.clear();
  const size_t name_len = NameLength(rec.name, sizeof rec.name, kLinkNameMax);
  const std::string_view name(rec.name, name_len);
  if (popup) {
    // The lookup results are compared instead of the names, so whatever the lookup treats as the
    // popup name takes the one-byte form.
    if (LinkType_Find(name) == LinkType_Find(kPopupName)) {
      scratch_.push_back(kPopupPlainName);
    } else {
      scratch_.push_back(uint8_t(name_len));
      scratch_.insert(scratch_.end(), name.begin(), name.end());
    }
  } else {
    static const tagNFOID kNone{};
    PutId(scratch_, target ? *target : kNone);
    const int index = LinkType_Find(name);
    // A known name is stored as a marker and its table index, two bytes in all. An unknown one is
    // spelled out behind its length.
    if (index >= 0) {
      scratch_.push_back(kLinkTypeIndexed);
      scratch_.push_back(uint8_t(index));
    } else {
      scratch_.push_back(uint8_t(name_len));
      scratch_.insert(scratch_.end(), name.begin(), name.end());
    }
  }
  sys::Append16(scratch_, number);
  sys::Append16(scratch_, rec.data_length);
  // Checked before the nested content is stored, because EmitItem would refuse the oversized item
  // only after the number had been used.
  if (scratch_.size() + rec.data_length > kLongLengthMax) RaiseInvalidData(1531);
  scratch_.insert(scratch_.end(), rec.data, rec.data + rec.data_length);

  // The nested record is checked and stored before the item that names it:
  // refused content must leave neither a link nor a used number behind.
  if (content) {
    AppendNested({rec.nested, rec.nested_length});
    ++next_nested_;
  }
  EmitItem(kCodeLink, popup ? kSubPopup : kSubLink, scratch_);
  if (!popup) link_open_ = true;
}

// Appends nested record `next_nested_` holding `content`; on a refusal the
// nested buffer is left as it was. Outside page mode the content's transient
// items are left out; nested records inside the content (content written by
// an encoder holds its own after its items) then get their byte counts
// measured again wherever bytes were left out within them.
void TextEncoder::AppendNested(std::span<const uint8_t> content) {
  const uint32_t number = next_nested_;
  const size_t start = nested_.size();
  // The header, the data length 4, and four zero bytes that hold the places of the number and the
  // byte count until the content is complete.
  nested_.insert(nested_.end(), {kCodeNested, kSubNestedStart, 4, 0, 0, 0, 0});
  const size_t body = nested_.size();
  if (page_mode_) {
    nested_.insert(nested_.end(), content.begin(), content.end());
  } else {
    struct Inner {
      size_t start;       // its start item in nested_
      size_t head;        // bytes of the start item
      size_t dropped_at;  // `dropped` when it started
      bool counted;       // the start item has room for a byte count
    };
    std::vector<Inner> open;
    size_t dropped = 0;  // transient bytes left out so far
    for (size_t at = 0; at < content.size();) {
      const TextItemLength item = TextCode_ItemLength(content.subspan(at));
      // The last item claims more bytes than are left. Cutting nested_ back to `start` removes the
      // start item and whatever was copied, so the caller can go on without this link.
      if (item.size > content.size() - at) {
        nested_.resize(start);
        RaiseInvalidData(1532);
      }
      if (item.transient) {
        dropped += item.size;
        at += item.size;
        continue;
      }
      const size_t out = nested_.size();
      nested_.insert(nested_.end(), content.begin() + at, content.begin() + at + item.size);
      // Inner records may contain others, so open starts are kept on a stack and an end item
      // closes the latest one. An end item without a start is copied as it is.
      if (content[at] == kCodeNested && content[at + 1] == kSubNestedStart) {
        const size_t head = (content[at + 2] & 0x80) ? 4 : 3;
        open.push_back({out, item.size, dropped, item.size >= head + 4});
      } else if (content[at] == kCodeNested && content[at + 1] == kSubNestedEnd && !open.empty()) {
        const Inner inner = open.back();
        open.pop_back();
        // If nothing was left out inside the inner record, its stored count still holds. Otherwise
        // the new count runs from behind its start item to here, the end item being already
        // copied. An enclosing record was opened earlier, so it notices the same dropped bytes
        // when it closes.
        if (inner.counted && dropped != inner.dropped_at)
          SetNestedCount(&nested_[inner.start], nested_.size() - (inner.start + inner.head));
      }
      at += item.size;
    }
    // A start without its end cannot be measured here; readers measure it.
    for (const Inner& inner : open)
      if (inner.counted && dropped != inner.dropped_at)
        SetNestedCount(&nested_[inner.start], kNestedCountUnknown);
  }
  // The byte count runs from the end of the start item to the end of the end
  // item.
  sys::Put16(&nested_[start + 3], uint16_t(number));
  // The 5 stands for the end item appended below: code, sub-code, length and two number bytes. For
  // 20 bytes of content the count is 25, which is the distance SkipNested has to jump.
  SetNestedCount(&nested_[start], nested_.size() - body + 5);
  nested_.insert(nested_.end(), {kCodeNested, kSubNestedEnd, 2, uint8_t(number), uint8_t(number >> 8)});
}

// ---- Objects ----

void TextEncoder::PutObject(const tagNFOID& id, const ObjectPlacementRecord* placement) {
  static const ObjectPlacementRecord kNone{};
  // Without a placement the item holds the identifier and a zero presence byte, which reads back
  // as a record with no fields set.
  const ObjectPlacementRecord& p = placement ? *placement : kNone;
  scratch_.clear();
  PutId(scratch_, id);
  PutPlacement(scratch_, p.first, p.second, p.borders, p.shading);
  EmitItem(kCodeObject, kSubObject, scratch_);
}

// The inline object item has a one-byte length only: an object whose data
// part reaches 128 bytes cannot be stored and is refused.
void TextEncoder::PutInlineObject(const InlineObjectRecord& rec) {
  if (rec.data_length > 0 && rec.data == nullptr) RaiseInvalidData(1533);
  scratch_.clear();
  PutPlacement(scratch_, rec.first, rec.second, rec.borders, rec.shading);
  sys::Append32(scratch_, rec.value);
  sys::Append16(scratch_, rec.value2);
  sys::Append16(scratch_, rec.value3);
  scratch_.insert(scratch_.end(), rec.bytes, rec.bytes + sizeof rec.bytes);
  sys::Append16(scratch_, rec.data_length);
  // Tested once all the fixed fields are in, so the room for the data shrinks as borders and
  // shading are added.
  if (scratch_.size() + rec.data_length > kShortLengthMax) RaiseInvalidData(1534);
  scratch_.insert(scratch_.end(), rec.data, rec.data + rec.data_length);
  EmitItem(kCodeObject, kSubInlineObject, scratch_);
}

}  // namespace kelto::text

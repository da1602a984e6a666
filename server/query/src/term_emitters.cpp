// The term emitters of the full-text index. Locations 3700-3709.
#include "server/query/term_emitters.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"

namespace kelto::query {

// Turns the words and values found in items into terms of the full-text index. Two sinks take the
// field values: the marker writes each as a term straight into its working container, with empty
// set references and a zero count, while the feeder passes them on to a session. The marker goes
// through the term writers, which build an item, fill in its references and count, and put it by
// kIndex0. Progress reporting stands apart from both and can end the work by throwing.
ItemId ItemId_Add(const ItemId& id, uint32_t n) {
  ItemId out = id;
  const uint32_t before = out.w[0];
  out.w[0] += n;
  // Unsigned addition wraps, so a sum smaller than the old value means a carry: 0xFFFFFFFF plus 1
  // gives 0, which is below the old value.
  if (out.w[0] < before) {  // carried out of word 0
    out.w[1] = 0;
    if (++out.w[2] == 0) ++out.w[3];
  }
  return out;
}

namespace {

store::RecordId Rec(const ItemId& id) { return id; }

// Joins the two halves into one 64-bit pattern and copies the bits, so nothing is rounded or
// converted: high 0x3FF00000 with low 0 gives 1.0. The high half must be widened before the shift,
// since shifting a 32-bit value by 32 is undefined.
double DoubleOf(uint32_t low, uint32_t high) {
  const uint64_t bits = uint64_t(high) << 32 | low;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The container item is filed under the id plus one, not under the id itself, so a reader has to
// add the same offset to find it. The set reference is stored in the record before the put.
void PutContainer(store::Container& working, const ItemId& id, store::VrtlRef set) {
  store::ContainerItem item(&working);
  store::Item_SetWithStream(item, &working, Rec(ItemId_Add(id, 1)), kContainerSetStream, nullptr, 0);
  item.rec().data = set;
  store::Item_Put(item, store::kIndex0);
}

}  // namespace

// ---- The item marker ----

void ItemMarkSink::ItemPresent(const ItemId& id) { PutContainer(working_, id, store::VrtlRef{}); }

// Position and flags are dropped here: the marker records just that the word occurs in the field.
void ItemMarkSink::FieldWord(const uint8_t* key, uint32_t key_length, uint32_t, uint32_t, uint32_t, uint32_t,
                             uint32_t, const ScanField* field) {
  TermWriter_Text(working_, FieldOf(field), key, key_length, 0, {}, {}, {});
}

void ItemMarkSink::LongValue(int32_t value, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             const ScanField* field) {
  TermWriter_Long(working_, FieldOf(field), value, 0, {});
}

void ItemMarkSink::DoubleValue(uint32_t low, uint32_t high, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               const ScanField* field) {
  TermWriter_Double(working_, FieldOf(field), DoubleOf(low, high), 0, {});
}

void ItemMarkSink::UserValue(const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             const ScanField* field) {
  TermWriter_User(working_, FieldOf(field), data, length, 0, {});
}

// ---- The session feeder ----

void SessionFeedSink::BeginRecord(uint32_t, const ItemId& level) {
  // A zero level id means there is no level to record, so the session is not told of one.
  if (!ItemId_IsZero(level)) session_.AddLevel(level);
}

void SessionFeedSink::FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t, uint32_t,
                                uint32_t, uint32_t flags, const ScanField* field) {
  // Without kReportPosition the position argument is not to be used, so the session gets 0 in its
  // place.
  session_.AddText((flags & kReportSameKey) != 0, FieldOf(field), key, key_length,
                   (flags & kReportPosition) ? position : 0);
}

void SessionFeedSink::LongValue(int32_t value, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                const ScanField* field) {
  session_.AddLong(FieldOf(field), value);
}

// The two halves go on undecoded, unlike in the marker, which joins them with DoubleOf.
void SessionFeedSink::DoubleValue(uint32_t low, uint32_t high, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  const ScanField* field) {
  session_.AddDouble(FieldOf(field), low, high);
}

void SessionFeedSink::UserValue(const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t, const ScanField* field) {
  // Cuts to the same limit as TermWriter_User, so a long value is clipped alike on both paths.
  session_.AddUser(FieldOf(field), data, std::min(length, kTermUserBytes));
}

// ---- Term writers ----

void TermWriter_Level(store::Container& working, const ItemId& level, store::VrtlRef set) {
  PutContainer(working, level, set);
}

void TermWriter_Present(store::Container& working, const ItemId& item, store::VrtlRef set) {
  PutContainer(working, item, set);
}

void TermWriter_Long(store::Container& working, const ItemId& field, int32_t value, uint32_t records,
                     store::VrtlRef set) {
  store::LongTermItem t(&working);
  store::LongTermItem_Set(t, &working, Rec(field), value);
  t.rec().set = set;
  t.rec().count = records;
  store::Item_Put(t, store::kIndex0);
}

void TermWriter_Double(store::Container& working, const ItemId& field, double value, uint32_t records,
                       store::VrtlRef set) {
  store::DoubleTermItem t(&working);
  store::DoubleTermItem_Set(t, &working, Rec(field), value);
  t.rec().set = set;
  t.rec().count = records;
  store::Item_Put(t, store::kIndex0);
}

void TermWriter_User(store::Container& working, const ItemId& field, const uint8_t* data, uint32_t length,
                     uint32_t records, store::VrtlRef set) {
  store::UserTermItem t(&working);
  // Bytes past kTermUserBytes are dropped, so two values that differ only beyond that limit are
  // given the same key bytes.
  store::UserTermItem_Set(t, &working, Rec(field), data, std::min(length, kTermUserBytes));
  t.rec().set = set;
  t.rec().count = records;
  store::Item_Put(t, store::kIndex0);
}

void TermWriter_Text(store::Container& working, const ItemId& field, const uint8_t* key, uint32_t length,
                     uint32_t records, store::VrtlRef set, store::VrtlRef frequency, store::VrtlRef offsets) {
  store::TextTermItem t(&working);
  store::TextTermItem_Set(t, &working, Rec(field));
  store::TextTermItem_SetKey(t, reinterpret_cast<const char*>(key), length);
  t.rec().set = set;
  t.rec().frequency = frequency;
  t.rec().offsets = offsets;
  t.rec().count = records;
  store::Item_Put(t, store::kIndex0);
}

// ---- Progress ----

void IndexProgress::Report(const char* code, uint32_t percent) {
  if (callback_ == nullptr) return;
  const uint32_t now = clock_.Ticks();
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x60 is
  // 112 ticks, so the report goes out. Calls within 100 ticks of the last report are dropped,
  // whatever their percent, and cannot cancel.
  if (uint32_t(now - last_) <= 100) return;
  last_ = now;
  // A callback result of 0 means cancel. It is raised as an error, so callers of Report must be
  // ready to unwind at this point.
  if (callback_(client_, percent, code) == 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3700, kMsgProcessCanceled);
}

}  // namespace kelto::query

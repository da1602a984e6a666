// Packed entries, tumblers, varints and record identifiers over any bytes.
// Two entries are read under a descriptor of every field type; whatever
// unpacks must pack again (and then pack the same bytes each time), compare
// equal to itself and give a separator that compares equal to the right
// entry; any two entries, damaged or not, compare in opposite ways each
// against the other; damage must make an unpack answer false, never write
// outside its field or follow a pointer the bytes chose. The same bytes are read as a tumbler, varints and packed
// record identifiers. A search's in-line comparison orders every two
// entries as the comparison of entries does.
//
// Input: byte 0 picks the descriptor (mod 3), byte 1 the length of the
// first entry; the rest holds the first entry and then the second.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/store_items.h"
#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/store/keys.h"
#include "server/store/tumbler.h"
#include "server/store/varint.h"

namespace kelto::store {
namespace {

using testing::KeyRecord;
using Record = KeyRecord;
const FieldDescriptor* const kDescriptors = testing::kKeyDescriptors;
constexpr FieldDescriptor kEvery = testing::kEveryField;

void Check(bool ok) {
  if (!ok) std::abort();
}
int Sign(int v) { return (v > 0) - (v < 0); }

// A record ready to be unpacked into: its bytes reference names its buffer.
struct Slot {
  Record r{};
  Slot() {
    r.ref.capacity = sizeof r.ref_buffer;
    r.ref.bytes = r.ref_buffer;
    std::memset(r.after, 0xA5, sizeof r.after);
  }
  ~Slot() { Key_FreeFields(&r, kEvery); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool Unpack(FieldDescriptor d, std::span<const uint8_t> e) {
    const bool ok = Key_Unpack(&r, d, e);
    for (uint8_t b : r.after) Check(b == 0xA5);
    Check(r.ref.bytes == r.ref_buffer);
    return ok;
  }
};

std::vector<uint8_t> Pack(FieldDescriptor d, const Record& r) {
  std::vector<uint8_t> out(kMaxEntryBytes);
  try {
    out.resize(Key_Pack(d, &r, out, kMaskAll));
  } catch (const srv::ServerError& e) {
    // Only an entry too long for the buffer: the fields the record holds
    // came from an unpack, so they are sound.
    Check(e.message_id() == kMsgInvalidData);
    out.clear();
  }
  return out;
}

void Entries(FieldDescriptor d, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Key_EntryState(a);
  Key_IsVisible(a);
  // Damaged or not, two entries order the same way both ways round (a
  // search compares page entries it has not unpacked).
  Check(Sign(Key_CompareEntries(d, a, b)) == -Sign(Key_CompareEntries(d, b, a)));
  Slot sa, sb;
  const bool a_ok = sa.Unpack(d, a);
  const bool b_ok = sb.Unpack(d, b);
  if (a_ok) {
    const std::vector<uint8_t> once = Pack(d, sa.r);
    if (!once.empty()) {
      Slot again;
      Check(again.Unpack(d, once));
      Check(Pack(d, again.r) == once);
      Check(Key_CompareEntries(d, once, once) == 0);
      Check(Key_CompareItem(&again.r, d, once) == 0);
    }
    Check(Key_CompareEntries(d, a, a) == 0);
  }
  if (a_ok && b_ok) {
    const int ab = Sign(Key_CompareEntries(d, a, b));
    Check(ab == -Sign(Key_CompareEntries(d, b, a)));
    Check(ab == Sign(Key_CompareItem(&sa.r, d, b)));
    uint8_t sep[kMaxEntryBytes];
    try {
      const size_t n = Key_MakeSeparator(d, a, b, sep);
      Check(Key_CompareEntries(d, std::span<const uint8_t>(sep, n), b) == 0);
    } catch (const srv::ServerError& e) {
      Check(e.message_id() == kMsgInvalidData);
    }
    for (uint16_t mask : {kMaskAll, kMaskKey, kMaskReduced}) {
      Slot copy;
      Key_CopyFields(&copy.r, d, &sa.r, mask);
      if (mask != kMaskAll) Check(Key_SameKey(&copy.r, d, &sa.r));
      Key_FreeFields(&copy.r, d);
    }
  }
}

// A search compares page entries with a key made ready once, in line for
// keys whose first field is counted bytes or a number: any two entries,
// damaged or not, order as the comparison of entries orders them, under
// such keys and under the harness's own.
const FieldRow kBytesFirst[] = {
    {kFieldKey | kFtBytes, static_cast<uint16_t>(offsetof(Record, bytes)), sizeof Record::bytes},
    {kFieldKey | kFtU32, static_cast<uint16_t>(offsetof(Record, u32)), 4},
    {kFtU16, static_cast<uint16_t>(offsetof(Record, u16)), 2},
    {0, 0, 0}};
const FieldRow kNumberFirst[] = {
    {kFieldKey | kFtU64, static_cast<uint16_t>(offsetof(Record, u64)), 8},
    {kFieldKey | kFtBytes, static_cast<uint16_t>(offsetof(Record, bytes)), sizeof Record::bytes},
    {0, 0, 0}};

void Searches(FieldDescriptor d, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  for (FieldDescriptor desc : {d, FieldDescriptor{kBytesFirst}, FieldDescriptor{kNumberFirst}}) {
    Check(Sign(KeySearch(desc, a).Compare(b)) == Sign(Key_CompareEntries(desc, a, b)));
    Check(Sign(KeySearch(desc, b).Compare(a)) == Sign(Key_CompareEntries(desc, b, a)));
  }
}

void Tumblers(std::span<const uint8_t> bytes) {
  Tumbler t;
  try {
    const size_t n = Tumbler_Unpack(&t, bytes);
    Check(n > 0 && n <= bytes.size());
    uint8_t packed[kTumblerPackedMax];
    const size_t m = Tumbler_Pack(t, packed);
    Tumbler back;
    Check(Tumbler_Unpack(&back, std::span<const uint8_t>(packed, m)) == m);
    Check(Tumbler_Compare(t, back) == 0);
    const uint8_t* cursor = packed;
    Check(Tumbler_CompareWithPacked(t, &cursor) == 0 && cursor == packed + m);
    Check(Tumbler_PackedLength(packed) == m);
  } catch (const srv::ServerError& e) {
    Check(e.message_id() == kMsgInvalidData || e.message_id() == kMsgTumblerOverflow);
  }
}

void Numbers(std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size();) {
    uint64_t v = 0;
    const size_t n = Varint_Get64(&v, bytes.subspan(at));
    if (n == 0) break;
    // A varint runs while the top bit is set, however long (a longer one than
    // 64 bits hold only wraps): the two readers agree on where it ends.
    Check(Varint_Length(bytes.subspan(at)) == n);
    at += n;
  }
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = RecordId_Length(bytes.subspan(at));
    if (n == 0) break;
    RecordId id;
    Check(RecordId_Get(&id, bytes.data() + at) == n);
    uint8_t packed[kRecordIdMax];
    const size_t m = RecordId_Put(id, packed);
    RecordId back;
    Check(RecordId_Get(&back, packed) == m && std::memcmp(&back, &id, sizeof id) == 0);
    at += n;
  }
}

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  if (size < 2) return 0;
  const FieldDescriptor d = kDescriptors[data[0] % 3];
  const std::vector<uint8_t> rest(data + 2, data + size);
  const size_t split = std::min<size_t>(data[1], rest.size());
  // Each entry in a buffer of its own size, so that ASan sees a read past it.
  const std::vector<uint8_t> a(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(split));
  const std::vector<uint8_t> b(rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end());
  Entries(d, a, b);
  Searches(d, a, b);
  Tumblers(rest);
  Numbers(rest);
  return 0;
}

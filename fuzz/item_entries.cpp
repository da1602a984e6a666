// Packed item entries of every kind, as B-trees of a file and lock records of
// a backup log hand them over. Whatever unpacks into an item must pack again
// and unpack from that to the same bytes; damage must make the unpack answer
// false, never write outside the item's record.
//
// Input: byte 0 picks the kind (mod 23), byte 1 the index (mod 2, kinds with
// one index take index 0); the rest is the entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/store/item.h"

namespace kelto::store {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  if (size < 2 || size > 2 + kMaxEntryBytes) return 0;
  const int kind = data[0] % kItemKindCount;
  std::unique_ptr<Item> item = Item_CreateOfKind(kind, nullptr);
  const int index = item->kind().index_count > 1 ? data[1] % 2 : 0;
  // The entry in a buffer of its own size, so that a read past it is seen.
  const std::vector<uint8_t> entry(data + 2, data + size);
  if (!Item_UnpackEntry(*item, index, entry)) return 0;
  uint8_t packed[kMaxEntryBytes];
  size_t n = 0;
  try {
    n = Item_PackEntry(*item, index, packed);
  } catch (const kelto::srv::ServerError&) {
    return 0;  // a field that unpacked but does not fit an entry of the largest size
  }
  std::unique_ptr<Item> again = Item_CreateOfKind(kind, nullptr);
  Check(Item_UnpackEntry(*again, index, std::span<const uint8_t>(packed, n)));
  uint8_t repacked[kMaxEntryBytes];
  const size_t m = Item_PackEntry(*again, index, repacked);
  Check(m == n && std::memcmp(packed, repacked, n) == 0);
  return 0;
}

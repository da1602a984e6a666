// A variable page's answers (each segment's length, the free bytes, whether
// the page is sound) over any bytes and any run of edits, checked against
// their definition walked slot by slot. The answers a thread keeps for the
// pages it looks at again must never outlive a change of the page they came
// from: the edits change slot words, the slot count and the lowest offset,
// move contents between three buffers at fixed addresses, compact a page and
// grow it as its writers do, looking at the page after each edit.
//
// Input: one page of 4096 bytes (padded with zeros), then up to 48 edits of 4 bytes:
//   byte 0 % 8: 0 a slot word, 1 the slot count, 2 the lowest offset, 3 the
//   page copied into the next buffer, 4 the page swapped with the next
//   buffer, 5 the page compacted, 6 a segment of (byte 1 % 16) bytes added
//   below the lowest, 7 the next buffer looked at from now on;
//   bytes 1-3 the arguments.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/store/varpage.h"

namespace kelto::store {
namespace {

constexpr uint32_t kMaxSlots = (kPageBytes - 20) / 2;

uint32_t Slots(const uint8_t* p) { return sys::Get16(p + 16); }
uint32_t Low(const uint8_t* p) { return sys::Get16(p + 18); }
uint16_t Word(const uint8_t* p, uint32_t i) { return sys::Get16(p + 20 + 2 * i); }

uint32_t WalkedLength(const uint8_t* p, uint32_t slot) {
  const uint32_t n = Slots(p);
  if (slot >= n || n > kMaxSlots) return 0;
  const uint16_t w = Word(p, slot);
  const uint32_t off = w & kSlotOffset;
  if (!(w & kSlotInUse) || off == 0) return 0;
  uint32_t end = kPageBytes;
  for (uint32_t j = 0; j < n; ++j) {
    const uint16_t wj = Word(p, j);
    if ((wj & kSlotInUse) && (wj & kSlotOffset) > off) end = std::min<uint32_t>(end, wj & kSlotOffset);
  }
  return end - off;
}

// -1 for a page to be refused as damaged.
int64_t WalkedFree(const uint8_t* p) {
  const uint32_t n = Slots(p), low = Low(p), floor = 20 + 2 * n;
  if (n > kMaxSlots || low < floor || low > kPageBytes) return -1;
  bool free_slot = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t w = Word(p, i);
    if ((w & kSlotInUse) && (w & kSlotOffset) != 0 && (w & kSlotOffset) < floor) return -1;
    free_slot = free_slot || !(w & kSlotInUse);
  }
  int64_t f = int64_t(low) - floor;
  if (!free_slot) f = f < 3 ? 0 : f - 2;
  return f < 0 ? 0 : f;
}

int64_t FreeOrRefused(const uint8_t* p) {
  try {
    return VarPage_FreeBytes(p);
  } catch (const srv::ServerError& e) {
    if (e.message_id() != kMsgCorrupt) std::abort();
    return -1;
  }
}

// Every answer as walked, twice over: the first look may walk, the second
// takes the kept answers. Slots are sampled on large pages so that a
// run stays quick: the first and last 16, and `also`.
void Check(const uint8_t* p, uint32_t also) {
  for (int look = 0; look < 2; ++look) {
    if (FreeOrRefused(p) != WalkedFree(p)) std::abort();
    const uint32_t n = std::min<uint32_t>(Slots(p), kMaxSlots);
    const auto one = [&](uint32_t slot) {
      if (VarPage_SegmentLength(p, slot) != WalkedLength(p, slot)) std::abort();
    };
    for (uint32_t s = 0; s < std::min<uint32_t>(n + 1, 16); ++s) one(s);
    for (uint32_t s = n > 16 ? n - 16 : 0; s <= n; ++s) one(s);
    one(also);
  }
}

alignas(8) std::array<std::array<uint8_t, kPageBytes>, 3> g_pages;

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  using kelto::sys::Put16;
  if (size == 0) return 0;
  for (auto& page : g_pages) page.fill(0);
  std::memcpy(g_pages[0].data(), data, std::min<size_t>(size, kPageBytes));
  size_t at = kPageBytes;
  uint32_t cur = 0;
  Check(g_pages[cur].data(), 0);
  for (int edits = 0; at + 4 <= size && edits < 48; at += 4, ++edits) {
    uint8_t* p = g_pages[cur].data();
    uint8_t* next = g_pages[(cur + 1) % 3].data();
    const uint8_t op = data[at] % 8, a = data[at + 1], b = data[at + 2], c = data[at + 3];
    const uint32_t n = Slots(p);
    uint32_t also = 0;
    switch (op) {
      case 0: {  // a slot word, the slot after the last among them
        const uint32_t slot = (a | (b & 0x0F) << 8) % (std::min(n, kMaxSlots) + 1);
        if (slot >= kMaxSlots) break;
        Put16(p + 20 + 2 * slot, static_cast<uint16_t>(c << 8 | b));
        if (slot == n) Put16(p + 16, static_cast<uint16_t>(n + 1));
        also = slot;
        break;
      }
      case 1:
        Put16(p + 16, static_cast<uint16_t>((a | b << 8) % (kMaxSlots + 8)));
        break;
      case 2:
        Put16(p + 18, static_cast<uint16_t>((a | b << 8) % (kPageBytes + 8)));
        break;
      case 3:
        std::memcpy(next, p, kPageBytes);
        break;
      case 4: {
        std::array<uint8_t, kPageBytes> t;
        std::memcpy(t.data(), p, kPageBytes);
        std::memcpy(p, next, kPageBytes);
        std::memcpy(next, t.data(), kPageBytes);
        break;
      }
      case 5: {
        const bool sound = WalkedFree(p) >= 0;
        try {
          VarPage_Compact(p);
          if (!sound) std::abort();
        } catch (const kelto::srv::ServerError& e) {
          if (sound || e.message_id() != kelto::kMsgCorrupt) std::abort();
        }
        break;
      }
      case 6: {  // as a writer adds a segment: a new slot below the lowest
        const uint32_t len = a % 16, low = Low(p);
        if (n >= kMaxSlots || low > kPageBytes || low < 20 + 2 * (n + 1) + len) break;
        const uint32_t off = len == 0 ? 0 : low - len;
        Put16(p + 20 + 2 * n, static_cast<uint16_t>(kSlotInUse | (c & 1 ? kSlotDeleted : 0) | off));
        Put16(p + 16, static_cast<uint16_t>(n + 1));
        if (off) Put16(p + 18, static_cast<uint16_t>(off));
        also = n;
        break;
      }
      case 7:
        cur = (cur + 1) % 3;
        break;
    }
    Check(g_pages[cur].data(), also);
    if (op == 3 || op == 4) Check(next, 0);
  }
  return 0;
}

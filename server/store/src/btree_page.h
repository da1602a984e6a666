// Stored layout of B-tree pages (cannot be changed without a compatibility
// break). Internal to the store library and its tests.
//
// Leaf (kind 3, page_format.h): u16 count n at 8, u16 free bytes at 10 (4072 when empty,
// every entry costs its length + 2), u32 previous leaf at 12, u32 next leaf
// at 16, u16 offset of entry i at 20 + 2i; entries packed from the page end
// downwards in entry order (entry 0 ends at 4096, entry i where i-1 begins).
//
// Node (kind 2): u16 children n at 8, u16 free bytes at 10 (4072 with one
// child, every further child costs its key length + 8), u32 child 0 at 12,
// for s = 1 .. n-1 the u32 offset of key s at 8 + 8s and child s at 12 + 8s,
// the u32 copy of the lowest key offset at 8 + 8n; keys packed from the end
// downwards (key 1 ends at 4096, key s where key s-1 begins).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "platform/sys/le_bytes.h"
#include "server/store/page_format.h"

namespace kelto::store {

namespace btree_page {

inline constexpr uint16_t kEmptyFree = 4072;
inline constexpr size_t kLeafHeader = 20;
// Free bytes of a leaf are counted from 24: an empty leaf has 4072, not the
// 4076 that its 20-byte header leaves.
inline constexpr size_t kLeafSpare = 24;
inline constexpr size_t kNodeHeader = 16;  // bytes 0-15 with child 0

// B-tree pages never carry frame flags (page_format.h): word 0 is exactly 2
// or 3, and a page whose word is anything else is not a B-tree page.
inline bool IsNode(const uint8_t* p) { return PageIsExactly(p, kPageKindNode); }
inline bool IsLeaf(const uint8_t* p) { return PageIsExactly(p, kPageKindLeaf); }
inline uint16_t Count(const uint8_t* p) { return sys::Get16(p + 8); }
inline uint16_t Free(const uint8_t* p) { return sys::Get16(p + 10); }

// Asks for every line of a page at once. A search probes a page's offsets
// and entries one after the other, each probe waiting for the line the last
// one chose; a page that is not in the processor's caches (most leaves of a
// large tree) costs about one memory round trip then instead of one per
// probe, and the edit that follows (the offsets checked, entries moved)
// finds its lines there too.
inline void Prefetch(const uint8_t* p) {
  for (size_t at = 0; at < kPageBytes; at += 64) __builtin_prefetch(p + at);
}

// ---- Leaves ----
inline uint32_t LeafPrev(const uint8_t* p) { return sys::Get32(p + 12); }
inline uint32_t LeafNext(const uint8_t* p) { return sys::Get32(p + 16); }
inline uint16_t LeafOffset(const uint8_t* p, size_t i) { return sys::Get16(p + kLeafHeader + 2 * i); }
inline uint32_t LeafEnd(const uint8_t* p, size_t i) { return i == 0 ? kPageBytes : LeafOffset(p, i - 1); }
// Lowest used byte: the last entry's offset, 4096 when empty.
inline uint32_t LeafLowest(const uint8_t* p) {
  uint16_t n = Count(p);
  return n ? LeafOffset(p, n - 1) : kPageBytes;
}
// True when the header words agree with each other (the cheap test made on
// every page read).
inline bool LeafHeaderSound(const uint8_t* p) {
  uint16_t n = Count(p);
  if (n > (kPageBytes - kLeafHeader) / 3) return false;  // an entry takes >= 1 byte + 2
  uint32_t low = LeafLowest(p);
  return low <= kPageBytes && low >= kLeafSpare + 2u * n && Free(p) == low - kLeafSpare - 2u * n;
}
// True when offset(first) .. offset(last - 1) strictly decrease from below
// 4096 down to no lower than `floor`: the full test made before a page is
// edited, whose moves trust every offset.
template <class OffsetAt>
inline bool OffsetsDecrease(size_t first, size_t last, uint32_t floor, OffsetAt offset) {
  uint32_t above = kPageBytes;
  for (size_t i = first; i < last; ++i) {
    uint32_t off = offset(i);
    if (off >= above || off < floor) return false;
    above = off;
  }
  return true;
}
inline bool LeafOffsetsSound(const uint8_t* p) {
  uint16_t n = Count(p);
  return OffsetsDecrease(0, n, kLeafHeader + 2u * n, [p](size_t i) { return LeafOffset(p, i); });
}
// Entry i, or an empty span when its offsets are out of order.
inline std::span<const uint8_t> LeafEntry(const uint8_t* p, size_t i) {
  uint32_t start = LeafOffset(p, i), end = LeafEnd(p, i);
  if (start >= end || end > kPageBytes || start < kLeafHeader + 2u * Count(p)) return {};
  return {p + start, end - start};
}

// ---- Nodes ----
inline uint32_t NodeChild(const uint8_t* p, size_t s) { return sys::Get32(p + 12 + 8 * s); }
inline uint32_t NodeKeyOffset(const uint8_t* p, size_t s) { return sys::Get32(p + 8 + 8 * s) & 0xFFFF; }
inline uint32_t NodeKeyEnd(const uint8_t* p, size_t s) { return s == 1 ? kPageBytes : NodeKeyOffset(p, s - 1); }
inline uint32_t NodeLowest(const uint8_t* p) {
  uint16_t n = Count(p);
  return n > 1 ? NodeKeyOffset(p, n - 1) : kPageBytes;
}
inline bool NodeHeaderSound(const uint8_t* p) {
  uint16_t n = Count(p);
  if (n < 1 || n > (kPageBytes - kNodeHeader) / 9) return false;  // a key takes >= 1 byte + 8
  uint32_t low = NodeLowest(p);
  return low <= kPageBytes && low >= kNodeHeader + 8u * n && Free(p) == low - kNodeHeader - 8u * n &&
         (sys::Get32(p + 8 + 8u * n) & 0xFFFF) == (low & 0xFFFF);
}
// The same for the keys 1 .. n-1 of a node.
inline bool NodeOffsetsSound(const uint8_t* p) {
  uint16_t n = Count(p);
  return OffsetsDecrease(1, n, kNodeHeader + 8u * n, [p](size_t s) { return NodeKeyOffset(p, s); });
}
inline std::span<const uint8_t> NodeKey(const uint8_t* p, size_t s) {
  uint32_t start = NodeKeyOffset(p, s), end = NodeKeyEnd(p, s);
  if (start >= end || end > kPageBytes || start < kNodeHeader + 8u * Count(p)) return {};
  return {p + start, end - start};
}

}  // namespace btree_page

}  // namespace kelto::store

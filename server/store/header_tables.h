// The tables of the header's table block: the B-tree root table, the stream
// table, the page-group change counters and the global change counter, and
// the codec between them and the stored block (header_page.h reads and
// writes the block itself).
//
// Stored layout of the table block (1024 bytes; little-endian; cannot be
// changed without a compatibility break):
//
//   offset  width     meaning
//        0  42 x 8    B-tree root table: {u32 B-tree number (0: free), u32 root page}
//      336  12 x 12   stream table: {u32 first page, u32 first slot, u16 stream
//                     number (0: free), 2 bytes zero}
//      480  256 x u16 page-group change counters; page n is in group n mod 256
//      992  u32       global change counter
//     1022  u16       check
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "server/store/page_format.h"

namespace kelto::store {

inline constexpr size_t kTableBytes = 1024;
inline constexpr size_t kRootTableEntries = 42;    // {u32 B-tree number, u32 root page} at 0
inline constexpr size_t kStreamTableOffset = 336;
inline constexpr size_t kStreamTableEntries = 12;  // {u32 first page, u32 first slot, u16 number, 2 zero}
inline constexpr size_t kGroupCountersOffset = 480;
inline constexpr size_t kPageGroups = 256;         // page n is in group n mod 256
inline constexpr size_t kGlobalCounterOffset = 992;

// ---- The tables ----

struct BTreeRootEntry {
  uint32_t number = 0;  // B-tree number, 0 for a free entry
  PageNo root = 0;      // root page
};
struct BTreeRootTable {
  BTreeRootEntry entries[kRootTableEntries];
};

struct StreamTableEntry {
  VrtlRef ref;          // the stream's first segment
  uint16_t number = 0;  // stream number, 0 for a free entry
};
struct StreamTable {
  StreamTableEntry entries[kStreamTableEntries];
};

// The root page of the B-tree number, none when the number has no entry.
std::optional<PageNo> BTreeRootTable_Find(const BTreeRootTable& table, uint16_t number);
// Overwrites the entry of the number, else takes the first free entry; false
// when the table is full.
bool BTreeRootTable_Set(BTreeRootTable& table, uint16_t number, PageNo root);
// Sets every used entry of `other`.
void BTreeRootTable_Merge(BTreeRootTable& table, const BTreeRootTable& other);
std::optional<VrtlRef> StreamTable_Find(const StreamTable& table, uint16_t number);
bool StreamTable_Set(StreamTable& table, uint16_t number, const VrtlRef& ref);
void StreamTable_Merge(StreamTable& table, const StreamTable& other);

// ---- Between the stored table block and the tables and counters ----

void TableBlock_GetTables(std::span<const uint8_t, kTableBytes> block, BTreeRootTable* roots,
                          StreamTable* streams);
void TableBlock_SetTables(std::span<uint8_t, kTableBytes> block, const BTreeRootTable& roots,
                          const StreamTable& streams);
uint16_t TableBlock_GroupCounter(std::span<const uint8_t, kTableBytes> block, size_t group);
void TableBlock_SetGroupCounter(std::span<uint8_t, kTableBytes> block, size_t group, uint16_t value);
uint32_t TableBlock_GlobalCounter(std::span<const uint8_t, kTableBytes> block);
void TableBlock_SetGlobalCounter(std::span<uint8_t, kTableBytes> block, uint32_t value);

}  // namespace kelto::store

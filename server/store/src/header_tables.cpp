// The tables of the header's table block.
#include "server/store/header_tables.h"

#include "platform/sys/le_bytes.h"

namespace kelto::store {

using sys::Get16;
using sys::Get32;
using sys::Put16;
using sys::Put32;

// Looks up, sets and merges numbered entries in two fixed-size tables, and moves these tables and
// the change counters between memory and the little-endian table block. Number 0 marks a free
// entry in both tables. A commit reads the block's tables, merges the container's own entries over
// them and writes the result back into the same block.
std::optional<PageNo> BTreeRootTable_Find(const BTreeRootTable& table, uint16_t number) {
  for (const BTreeRootEntry& e : table.entries)
    if (number != 0 && e.number == number) return e.root;
  return std::nullopt;
}

bool BTreeRootTable_Set(BTreeRootTable& table, uint16_t number, PageNo root) {
  BTreeRootEntry* free_entry = nullptr;
  for (BTreeRootEntry& e : table.entries) {
    if (e.number == number) {
      e.root = root;
      return true;
    }
    // Only remembered here, since the number may still stand in a later entry; taking the free one
    // at once could leave it in the table twice.
    if (e.number == 0 && !free_entry) free_entry = &e;
  }
  // With neither a match nor a free entry the table stays as it was.
  if (!free_entry) return false;
  *free_entry = BTreeRootEntry{number, root};
  return true;
}

// Entries of other win over those with the same number; numbers that other lacks keep their root.
void BTreeRootTable_Merge(BTreeRootTable& table, const BTreeRootTable& other) {
  for (const BTreeRootEntry& e : other.entries)
    if (e.number != 0) BTreeRootTable_Set(table, static_cast<uint16_t>(e.number), e.root);
}

std::optional<VrtlRef> StreamTable_Find(const StreamTable& table, uint16_t number) {
  for (const StreamTableEntry& e : table.entries)
    if (number != 0 && e.number == number) return e.ref;
  return std::nullopt;
}

bool StreamTable_Set(StreamTable& table, uint16_t number, const VrtlRef& ref) {
  StreamTableEntry* free_entry = nullptr;
  for (StreamTableEntry& e : table.entries) {
    if (e.number == number) {
      e.ref = ref;
      return true;
    }
    if (e.number == 0 && !free_entry) free_entry = &e;
  }
  if (!free_entry) return false;
  free_entry->number = number;
  free_entry->ref = ref;
  return true;
}

void StreamTable_Merge(StreamTable& table, const StreamTable& other) {
  for (const StreamTableEntry& e : other.entries)
    if (e.number != 0) StreamTable_Set(table, e.number, e.ref);
}

void TableBlock_GetTables(std::span<const uint8_t, kTableBytes> block, BTreeRootTable* roots,
                          StreamTable* streams) {
  for (size_t i = 0; i < kRootTableEntries; ++i) {
    roots->entries[i].number = Get32(&block[8 * i]);
    roots->entries[i].root = Get32(&block[8 * i + 4]);
  }
  for (size_t i = 0; i < kStreamTableEntries; ++i) {
    // Entries take 12 bytes: page at 0, slot at 4, the 16-bit number at 8. Entry 2 thus starts 24
    // bytes past the table's offset.
    const uint8_t* p = &block[kStreamTableOffset + 12 * i];
    streams->entries[i].ref = VrtlRef{Get32(p), Get32(p + 4)};
    streams->entries[i].number = Get16(p + 8);
  }
}

void TableBlock_SetTables(std::span<uint8_t, kTableBytes> block, const BTreeRootTable& roots,
                          const StreamTable& streams) {
  for (size_t i = 0; i < kRootTableEntries; ++i) {
    Put32(&block[8 * i], roots.entries[i].number);
    Put32(&block[8 * i + 4], roots.entries[i].root);
  }
  for (size_t i = 0; i < kStreamTableEntries; ++i) {
    uint8_t* p = &block[kStreamTableOffset + 12 * i];
    Put32(p, streams.entries[i].ref.page);
    Put32(p + 4, streams.entries[i].ref.slot);
    Put16(p + 8, streams.entries[i].number);
    // The entry's last two bytes are written as zero, so no stale bytes stay in the block.
    Put16(p + 10, 0);
  }
}

uint16_t TableBlock_GroupCounter(std::span<const uint8_t, kTableBytes> block, size_t group) {
  // The remainder lets a page number stand for its group.
  return Get16(&block[kGroupCountersOffset + 2 * (group % kPageGroups)]);
}
void TableBlock_SetGroupCounter(std::span<uint8_t, kTableBytes> block, size_t group, uint16_t value) {
  // A commit passes the low 16 bits of its change count, so 65537 is stored as 1.
  Put16(&block[kGroupCountersOffset + 2 * (group % kPageGroups)], value);
}
uint32_t TableBlock_GlobalCounter(std::span<const uint8_t, kTableBytes> block) {
  return Get32(&block[kGlobalCounterOffset]);
}
void TableBlock_SetGlobalCounter(std::span<uint8_t, kTableBytes> block, uint32_t value) {
  Put32(&block[kGlobalCounterOffset], value);
}

}  // namespace kelto::store

// A chained hash table of intrusive entries with move-to-front lookup: the
// entry found is moved to the front of its bucket, so that entries looked up
// often are found first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::srv {

// The head of every entry; the rest of the entry belongs to the user.
struct HashEntry {
  HashEntry* prev;  // previous entry of the bucket, null for the first
  HashEntry* next;  // next entry of the bucket
  uint32_t key;     // chooses the bucket: key modulo the bucket count
};

// 0 when `entry` is the one `probe` stands for.
using HashCompareFn = int (*)(const HashEntry* probe, const HashEntry* entry);

struct HashTable {
  HashEntry** buckets = nullptr;    // bucket array, from the default pool; owned
  uint32_t count = 0;               // number of buckets
  HashCompareFn compare = nullptr;  // compares a probe with an entry of the same key
};

// Takes `buckets` (`bytes` bytes from the default pool) and clears it.
void HashTable_Init(HashTable* table, HashEntry** buckets, size_t bytes, HashCompareFn compare);
// Frees the bucket array; the entries are the user's.
void HashTable_Free(HashTable* table);
// Puts the entry at the front of its bucket.
void HashTable_Insert(HashTable* table, HashEntry* entry);
void HashTable_Remove(HashTable* table, HashEntry* entry);
// The entry with the probe's key for which the compare callback answers 0,
// moved to the front of its bucket; null when there is none.
HashEntry* HashTable_Find(HashTable* table, const HashEntry* probe);

}  // namespace kelto::srv

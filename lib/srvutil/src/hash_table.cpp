/*
 * Keeps entries owned elsewhere in doubly linked chains, one per bucket of an array the caller
 * supplies. A successful search moves its entry to the front of the chain, so repeated lookups of
 * one entry stay short.
 */
#include "lib/srvutil/hash_table.h"

#include <cstring>

#include "lib/srvutil/server_pool.h"

namespace kelto::srv {

namespace {

// The count must not be zero here; HashTable_Find tests for that before it calls.
HashEntry** BucketOf(HashTable* table, uint32_t key) { return &table->buckets[key % table->count]; }

}  // namespace

void HashTable_Init(HashTable* table, HashEntry** buckets, size_t bytes, HashCompareFn compare) {
  table->buckets = buckets;
  // A remainder is left unused: with 8-byte pointers, 100 bytes give 12 buckets.
  table->count = static_cast<uint32_t>(bytes / sizeof(HashEntry*));
  table->compare = compare;
  std::memset(buckets, 0, table->count * sizeof(HashEntry*));
}

// Frees the bucket array alone, which must therefore be a pool block; the entries are left
// untouched.
void HashTable_Free(HashTable* table) {
  ServerHeap_Free(table->buckets);
  table->buckets = nullptr;
  table->count = 0;
}

void HashTable_Insert(HashTable* table, HashEntry* entry) {
  HashEntry** bucket = BucketOf(table, entry->key);
  entry->prev = nullptr;
  entry->next = *bucket;
  if (*bucket != nullptr) (*bucket)->prev = entry;
  *bucket = entry;
}

void HashTable_Remove(HashTable* table, HashEntry* entry) {
  if (entry->prev != nullptr)
    entry->prev->next = entry->next;
  else
    *BucketOf(table, entry->key) = entry->next;
  if (entry->next != nullptr) entry->next->prev = entry->prev;
  entry->prev = entry->next = nullptr;
}

HashEntry* HashTable_Find(HashTable* table, const HashEntry* probe) {
  if (table->count == 0) return nullptr;
  for (HashEntry* e = *BucketOf(table, probe->key); e != nullptr; e = e->next) {
    if (e->key != probe->key || table->compare(probe, e) != 0) continue;
    if (e->prev != nullptr) {
      HashTable_Remove(table, e);
      HashTable_Insert(table, e);
    }
    return e;
  }
  return nullptr;
}

}  // namespace kelto::srv

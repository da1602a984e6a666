// Pooled strings: a NUL-terminated text reallocated in its pool as it grows.
#pragma once

#include <cstddef>

namespace kelto::srv {

class ServerPool;

struct PoolString {
  char* text = nullptr;         // NUL-terminated, owned, from `pool`; null while empty and never set
  size_t length = 0;            // characters before the NUL
  ServerPool* pool = nullptr;   // the pool of the text; null: the default pool
};

// The string's text, "" when it has none.
inline const char* PoolString_Text(const PoolString* s) { return s->text ? s->text : ""; }

// From a C string; no change when it is the string's own text.
void PoolString_Set(PoolString* s, const char* source);
// From another string; no change for itself.
void PoolString_Assign(PoolString* s, const PoolString* source);
// Removes `removed` characters at `position` and inserts `inserted`
// characters of `source` from `source_offset`. Nothing happens when the count
// to insert is 0. The counts are cut to what the string holds after the
// position and what the source holds after the offset.
void PoolString_Replace(PoolString* s, size_t position, size_t removed, const char* source,
                        size_t source_offset, size_t inserted);
// Frees the text.
void PoolString_Free(PoolString* s);

}  // namespace kelto::srv

// Pooled strings. Locations 1460-1469.
#include "lib/srvutil/pool_string.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/srvutil/server_pool.h"

namespace kelto::srv {

void PoolString_Replace(PoolString* s, size_t position, size_t removed, const char* source,
                        size_t source_offset, size_t inserted) {
  if (inserted == 0 || source == nullptr) return;
  // Only a zero count asked for stops here: a count cut to zero because the
  // source ends before the offset still removes.
  size_t source_length = std::strlen(source);
  source_offset = std::min(source_offset, source_length);
  inserted = std::min(inserted, source_length - source_offset);
  position = std::min(position, s->length);
  removed = std::min(removed, s->length - position);
  // The source may be this string's own text: keep a copy of what is inserted
  // before the text moves.
  std::string piece(source + source_offset, inserted);
  size_t length = s->length - removed + inserted;
  char* text;
  if (s->text == nullptr) {
    text = static_cast<char*>(ServerPool_Alloc(length + 1, s->pool, 0));
  } else {
    text = s->text;
    if (length + 1 > ServerPool_BlockSize(text))
      text = static_cast<char*>(ServerMem_Realloc(text, length + 1, s->pool, 0));
  }
  std::memmove(text + position + inserted, text + position + removed,
               s->length - position - removed);
  std::memcpy(text + position, piece.data(), inserted);
  text[length] = '\0';
  s->text = text;
  s->length = length;
}

void PoolString_Set(PoolString* s, const char* source) {
  if (source != nullptr && source == s->text) return;
  if (s->text != nullptr) s->text[0] = '\0';
  s->length = 0;
  if (source != nullptr) PoolString_Replace(s, 0, 0, source, 0, std::strlen(source));
}

void PoolString_Assign(PoolString* s, const PoolString* source) {
  if (source == s) return;
  PoolString_Set(s, PoolString_Text(source));
}

void PoolString_Free(PoolString* s) {
  ServerHeap_Free(s->text);
  s->text = nullptr;
  s->length = 0;
}

}  // namespace kelto::srv

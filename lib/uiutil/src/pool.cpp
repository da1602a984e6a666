// The pool allocator. Global blocks come from malloc: nothing here needs
// memory that moves or is shared between processes, only whole blocks of
// the sizes the tags describe.
#include "lib/uiutil/pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kelto::uiutil {

// A global block: the links of its pool's ring, then the run of blocks (or
// one large block).
struct PoolGlobal {
  PoolGlobal* next;  // ring of the pool's global blocks
  PoolGlobal* prev;
};
static_assert(sizeof(PoolGlobal) == 16);

// The start of a small free block: its tag slot, then the free ring's links.
struct PoolFree {
  uint16_t tag;       // start tag
  uint8_t pad[6];
  PoolFree* next;     // free ring
  PoolFree* prev;
};
static_assert(sizeof(PoolFree) == 24);

namespace {

constexpr uint16_t kSizeMask = 0x3FFF;
constexpr uint16_t kEdge = 0x4000;   // first (start tag) or last (end tag) block of its global block
constexpr uint16_t kInUse = 0x8000;
constexpr size_t kSlot = 8;          // a tag's slot; the owner follows the start slot
constexpr size_t kDataOffset = 16;   // start slot and owner

Pool g_default;

uint8_t* StartOf(void* data) { return static_cast<uint8_t*>(data) - kDataOffset; }
const uint8_t* StartOf(const void* data) { return static_cast<const uint8_t*>(data) - kDataOffset; }
uint16_t& StartTag(uint8_t* block) { return *reinterpret_cast<uint16_t*>(block); }
uint16_t StartTag(const uint8_t* block) { return *reinterpret_cast<const uint16_t*>(block); }
Pool*& Owner(uint8_t* block) { return *reinterpret_cast<Pool**>(block + kSlot); }
size_t SizeOf(uint16_t tag) { return tag & kSizeMask; }
// The end tag of a block of `size` bytes starting at `block`.
uint16_t& EndTag(uint8_t* block, size_t size) { return *reinterpret_cast<uint16_t*>(block + size - 2); }
uint8_t* RunOf(PoolGlobal* g) { return reinterpret_cast<uint8_t*>(g + 1); }
PoolGlobal* GlobalOfLarge(uint8_t* block) { return reinterpret_cast<PoolGlobal*>(block) - 1; }
size_t RunSize(const Pool* pool) { return size_t{pool->block_size} + kPoolSmallOverhead; }

// Rings: a new element goes before the head and becomes the head.
template <class T>
void RingLink(T*& head, T* e) {
  if (!head) {
    e->next = e->prev = e;
  } else {
    e->next = head;
    e->prev = head->prev;
    head->prev->next = e;
    head->prev = e;
  }
  head = e;
}
template <class T>
void RingUnlink(T*& head, T* e) {
  if (e->next == e) {
    head = nullptr;
    return;
  }
  e->prev->next = e->next;
  e->next->prev = e->prev;
  if (head == e) head = e->next;
}

// Writes both tags of a free block and links it at the head of the ring.
void MakeFree(Pool* pool, uint8_t* block, size_t size, bool first, bool last) {
  auto* f = reinterpret_cast<PoolFree*>(block);
  f->tag = static_cast<uint16_t>(size | (first ? kEdge : 0));
  EndTag(block, size) = static_cast<uint16_t>(size | (last ? kEdge : 0));
  RingLink(pool->free_ring, f);
}

size_t Need(size_t request) {
  const size_t need = ((request + 7) & ~size_t{7}) + kPoolSmallOverhead;
  return need < kPoolMinBlock ? kPoolMinBlock : need;
}

void* AllocLarge(Pool* pool, size_t size) {
  if (size > SIZE_MAX - kPoolLargeOverhead) return nullptr;
  auto* g = static_cast<PoolGlobal*>(std::malloc(size + kPoolLargeOverhead));
  if (!g) return nullptr;
  RingLink(pool->globals, g);
  uint8_t* block = RunOf(g);
  StartTag(block) = kInUse;  // size 0 marks a large block
  Owner(block) = pool;
  return block + kDataOffset;
}

// Large blocks carry their usable size in the word before the ring links'
// block: malloc's size is not readable, so keep it beside the tag.
// (The start slot's six spare bytes hold it as a 48-bit number.)
void SetLargeSize(uint8_t* block, size_t usable) {
  for (int i = 0; i < 6; ++i) block[2 + i] = static_cast<uint8_t>(usable >> (8 * i));
}
size_t LargeSize(const uint8_t* block) {
  size_t v = 0;
  for (int i = 0; i < 6; ++i) v |= size_t{block[2 + i]} << (8 * i);
  return v;
}

}  // namespace

Pool* Pool_Default() {
  return &g_default;
}

Pool* Pool_Create(uint16_t block_size) {
  if (block_size == 0) block_size = kPoolDefaultBlockSize;
  if (block_size > kPoolMaxBlockSize || block_size % 8 != 0) return nullptr;
  void* p = Pool_Alloc(&g_default, sizeof(Pool));
  if (!p) return nullptr;
  Pool* pool = new (p) Pool;
  pool->block_size = block_size;
  return pool;
}

void Pool_Destroy(Pool* pool) {
  if (!pool || pool == &g_default) return;
  while (PoolGlobal* g = pool->globals) {
    RingUnlink(pool->globals, g);
    std::free(g);
  }
  pool->free_ring = nullptr;
  Pool_Free(pool);
}

void* Pool_Alloc(Pool* pool, size_t size) {
  if (!pool) pool = &g_default;
  if (size > pool->block_size) {
    void* data = AllocLarge(pool, size);
    if (data) SetLargeSize(StartOf(data), size);
    return data;
  }
  const size_t need = Need(size);
  // Next fit from the roving head: each block too small moves the head on.
  PoolFree* found = nullptr;
  if (PoolFree* start = pool->free_ring) {
    PoolFree* f = start;
    do {
      if (SizeOf(f->tag) >= need) {
        found = f;
        break;
      }
      f = f->next;
      pool->free_ring = f;
    } while (f != start);
  }
  uint8_t* block;
  if (found) {
    RingUnlink(pool->free_ring, found);
    block = reinterpret_cast<uint8_t*>(found);
  } else {
    auto* g = static_cast<PoolGlobal*>(std::malloc(sizeof(PoolGlobal) + RunSize(pool)));
    if (!g) return nullptr;
    RingLink(pool->globals, g);
    block = RunOf(g);
    const size_t run = RunSize(pool);
    StartTag(block) = static_cast<uint16_t>(run | kEdge);
    EndTag(block, run) = static_cast<uint16_t>(run | kEdge);
  }
  const uint16_t start = StartTag(block);
  const size_t have = SizeOf(start);
  const bool first = start & kEdge;
  const bool last = EndTag(block, have) & kEdge;
  size_t size_used = have;
  if (have - need >= kPoolMinBlock) {
    // The front part is the allocation, the rest a free block at the head.
    MakeFree(pool, block + need, have - need, false, last);
    size_used = need;
    EndTag(block, need) = static_cast<uint16_t>(need | kInUse);
  } else {
    EndTag(block, have) = static_cast<uint16_t>(have | kInUse | (last ? kEdge : 0));
  }
  StartTag(block) = static_cast<uint16_t>(size_used | kInUse | (first ? kEdge : 0));
  Owner(block) = pool;
  return block + kDataOffset;
}

size_t Pool_UsableSize(const void* data) {
  const uint8_t* block = StartOf(data);
  const uint16_t tag = StartTag(block);
  if (SizeOf(tag) == 0) return LargeSize(block);
  return SizeOf(tag) - kPoolSmallOverhead;
}

void Pool_Free(void* data) {
  uint8_t* block = StartOf(data);
  Pool* pool = Owner(block);
  const uint16_t start = StartTag(block);
  if (SizeOf(start) == 0) {
    StartTag(block) = 0;
    PoolGlobal* g = GlobalOfLarge(block);
    RingUnlink(pool->globals, g);
    std::free(g);
    return;
  }
  size_t size = SizeOf(start);
  bool first = start & kEdge;
  bool last = EndTag(block, size) & kEdge;
  // The right neighbour, when free, is absorbed.
  if (!last) {
    uint8_t* right = block + size;
    const uint16_t rt = StartTag(right);
    if (!(rt & kInUse)) {
      RingUnlink(pool->free_ring, reinterpret_cast<PoolFree*>(right));
      const size_t rs = SizeOf(rt);
      last = EndTag(right, rs) & kEdge;
      size += rs;
    }
  }
  // The left neighbour, when free, absorbs the block.
  if (!first) {
    const uint16_t lt = *reinterpret_cast<uint16_t*>(block - 2);
    if (!(lt & kInUse)) {
      const size_t ls = SizeOf(lt);
      uint8_t* left = block - ls;
      RingUnlink(pool->free_ring, reinterpret_cast<PoolFree*>(left));
      first = StartTag(left) & kEdge;
      block = left;
      size += ls;
    }
  }
  if (size == RunSize(pool)) {
    // The global block is wholly free.
    PoolGlobal* g = reinterpret_cast<PoolGlobal*>(block) - 1;
    RingUnlink(pool->globals, g);
    std::free(g);
    return;
  }
  MakeFree(pool, block, size, first, last);
}

void* Pool_Realloc(void* data, size_t size) {
  uint8_t* block = StartOf(data);
  Pool* pool = Owner(block);
  const size_t old_usable = Pool_UsableSize(data);
  if (SizeOf(StartTag(block)) == 0 && size > pool->block_size) {
    if (size > SIZE_MAX - kPoolLargeOverhead) return nullptr;
    PoolGlobal* g = GlobalOfLarge(block);
    // Unlinked first: realloc may move the block, and the ring must not
    // point at the old place.
    RingUnlink(pool->globals, g);
    auto* moved = static_cast<PoolGlobal*>(std::realloc(g, size + kPoolLargeOverhead));
    if (!moved) {
      RingLink(pool->globals, g);
      return nullptr;
    }
    RingLink(pool->globals, moved);
    uint8_t* nb = RunOf(moved);
    SetLargeSize(nb, size);
    return nb + kDataOffset;
  }
  void* fresh = Pool_Alloc(pool, size);
  if (!fresh) return nullptr;
  std::memcpy(fresh, data, old_usable < size ? old_usable : size);
  Pool_Free(data);
  return fresh;
}

void* Mem_New(size_t size) { return Pool_Alloc(&g_default, size); }
void Mem_Delete(void* data) { Pool_Free(data); }

size_t Pool_GlobalCount(const Pool* pool) {
  size_t n = 0;
  if (PoolGlobal* g = pool->globals) {
    PoolGlobal* e = g;
    do {
      ++n;
      e = e->next;
    } while (e != g);
  }
  return n;
}

size_t Pool_FreeCount(const Pool* pool) {
  size_t n = 0;
  if (PoolFree* f = pool->free_ring) {
    PoolFree* e = f;
    do {
      ++n;
      e = e->next;
    } while (e != f);
  }
  return n;
}

bool Pool_Check(const Pool* pool) {
  size_t free_blocks = 0;
  if (PoolGlobal* g = pool->globals) {
    PoolGlobal* e = g;
    do {
      if (e->next->prev != e) return false;
      uint8_t* block = RunOf(e);
      if (SizeOf(StartTag(block)) != 0) {
        // A run: blocks follow one another and cover it exactly.
        const size_t run = RunSize(pool);
        size_t at = 0;
        bool prev_free = false;
        while (at < run) {
          uint8_t* b = block + at;
          const uint16_t st = StartTag(b);
          const size_t sz = SizeOf(st);
          if (sz < kPoolMinBlock || sz % 8 != 0 || at + sz > run) return false;
          const uint16_t et = EndTag(b, sz);
          if (SizeOf(et) != sz || (st & kInUse) != (et & kInUse)) return false;
          if (((st & kEdge) != 0) != (at == 0) || ((et & kEdge) != 0) != (at + sz == run)) return false;
          const bool is_free = !(st & kInUse);
          if (is_free && prev_free) return false;  // two free neighbours were not merged
          if (!is_free && Owner(b) != pool) return false;
          free_blocks += is_free;
          prev_free = is_free;
          at += sz;
        }
        if (free_blocks > 0 && at == run && prev_free && StartTag(block) == (run | kEdge)) return false;
      }
      e = e->next;
    } while (e != g);
  }
  if (PoolFree* f = pool->free_ring) {
    PoolFree* e = f;
    do {
      if (e->next->prev != e || (e->tag & kInUse)) return false;
      e = e->next;
    } while (e != f);
  }
  return free_blocks == Pool_FreeCount(pool);
}

}  // namespace kelto::uiutil

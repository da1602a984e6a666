// The page pool. Locations 1140-1149.
#include "lib/srvutil/page_pool.h"

#include <bit>
#include <cstring>
#include <memory>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_mem.h"
#include "lib/srvutil/server_pool.h"

namespace kelto::srv {

namespace {

constexpr size_t kRegionBytes = kPagePoolPageBytes * kPagePoolRegionPages;
constexpr uint32_t kRegionFull = 0xFFFFFFFFu;
static_assert(kPagePoolRegionPages == 32, "the use bitmap is one 32-bit word");

// Numbers addresses in steps of 128 KiB and wraps at the directory size: 0x60000 >> 17 is 3.
// Regions whose numbers wrap to the same slot need different directories.
uint32_t SlotOf(const void* p) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(p) >> 17) & (kPagePoolDirectorySlots - 1));
}
// Masking finds the region's start because NewRegion aligns each region to its own size.
uint8_t* RegionOf(const void* p) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kRegionBytes} - 1));
}

// Valid only while current_directory is not negative.
PagePoolSlot& Current(PagePool* pool) {
  return pool->directories[pool->current_directory]->slots[pool->current_slot];
}

// Makes the first region at or after (directory, slot) with a free page
// current; none: no current region.
void SearchFrom(PagePool* pool, uint32_t directory, uint32_t slot) {
  // Only the first directory is entered at `slot`; the later ones are scanned from slot 0.
  for (uint32_t d = directory; d < pool->directory_count; ++d, slot = 0) {
    for (uint32_t s = slot; s < kPagePoolDirectorySlots; ++s) {
      const PagePoolSlot& entry = pool->directories[d]->slots[s];
      if (entry.region != nullptr && entry.used != kRegionFull) {
        pool->current_directory = static_cast<int32_t>(d);
        pool->current_slot = s;
        return;
      }
    }
  }
  pool->current_directory = -1;
  pool->current_slot = 0;
}

// The directory that holds the region of `page`, or -1.
int32_t FindDirectory(const PagePool* pool, const void* page) {
  // The address fixes the slot, so one comparison per directory is enough.
  uint8_t* region = RegionOf(page);
  uint32_t slot = SlotOf(page);
  for (uint32_t d = 0; d < pool->directory_count; ++d)
    if (pool->directories[d]->slots[slot].region == region) return static_cast<int32_t>(d);
  return -1;
}

// Called when no region has a free page, so the new region can become the current one without a
// search. The region goes into the first directory whose slot for its address is empty; a
// directory is added when all of them have that slot taken.
void NewRegion(PagePool* pool) {
  auto* region = static_cast<uint8_t*>(ServerMem_AllocAlignedPages(kRegionBytes, kRegionBytes));
  if (region == nullptr) ServerError_Throw(kErrGeneral, kNoSysError, 1140, kMsgNoMemory);
  uint32_t slot = SlotOf(region);
  uint32_t d = 0;
  while (d < pool->directory_count && pool->directories[d]->slots[slot].region != nullptr) ++d;
  if (d == pool->directory_count) {
    void* directory = d < kPagePoolMaxDirectories
                          ? ServerMem_AllocPages(sizeof(PagePoolDirectory))
                          : nullptr;
    if (directory == nullptr) {
      // The region is in no directory yet, so it has to be given back before the error is raised.
      ServerMem_FreePages(region, kRegionBytes);
      ServerError_Throw(kErrGeneral, kNoSysError, 1141, kMsgNoMemory);
    }
    pool->directories[d] = static_cast<PagePoolDirectory*>(directory);  // zero-filled pages
    pool->region_counts[d] = 0;
    ++pool->directory_count;
  }
  pool->directories[d]->slots[slot] = PagePoolSlot{region, 0};
  ++pool->region_counts[d];
  pool->current_directory = static_cast<int32_t>(d);
  pool->current_slot = slot;
}

// Really gives a page back to its region.
void ReleasePage(PagePool* pool, uint8_t* page, int32_t directory) {
  uint32_t d = static_cast<uint32_t>(directory);
  uint32_t slot = SlotOf(page);
  PagePoolSlot& entry = pool->directories[d]->slots[slot];
  entry.used &= ~(1u << ((page - entry.region) / kPagePoolPageBytes));
  if (entry.used != 0) {
    // The current region stays the first one with a free page, so a page freed in an earlier
    // region moves it back. PagePool_AllocPage relies on this when it searches only forward.
    if (pool->current_directory < 0 || directory < pool->current_directory ||
        (directory == pool->current_directory && slot < pool->current_slot)) {
      pool->current_directory = directory;
      pool->current_slot = slot;
    }
    return;
  }
  ServerMem_FreePages(entry.region, kRegionBytes);
  entry = PagePoolSlot{nullptr, 0};
  if (--pool->region_counts[d] == 0) {
    ServerMem_FreePages(pool->directories[d], sizeof(PagePoolDirectory));
    uint32_t last = --pool->directory_count;
    // The last directory fills the gap, so the directories stay contiguous from 0. This changes
    // the index of the moved one, which is why the search below restarts from the beginning.
    pool->directories[d] = pool->directories[last];
    pool->region_counts[d] = pool->region_counts[last];
    pool->directories[last] = nullptr;
    pool->region_counts[last] = 0;
  }
  SearchFrom(pool, 0, 0);
}

}  // namespace

PagePool* PagePool_Create(uint32_t creation_value) {
  void* record = ServerPool_Alloc(sizeof(PagePool), nullptr, kPoolZeroFill);
  auto* pool = std::construct_at(static_cast<PagePool*>(record));
  pool->creation_value = creation_value;
  return pool;
}

// Pages still handed out become invalid. The spare page needs no step of its own, since it lies in
// one of the regions freed here.
void PagePool_Destroy(PagePool* pool) {
  if (pool == nullptr) return;
  for (uint32_t d = 0; d < pool->directory_count; ++d) {
    for (const PagePoolSlot& entry : pool->directories[d]->slots)
      if (entry.region != nullptr) ServerMem_FreePages(entry.region, kRegionBytes);
    ServerMem_FreePages(pool->directories[d], sizeof(PagePoolDirectory));
  }
  std::destroy_at(pool);
  ServerHeap_Free(pool);
}

void* PagePool_AllocPage(PagePool* pool, uint32_t flags) {
  uint8_t* page;
  // The spare page kept its bit in the use bitmap, so handing it out again changes no region.
  if (pool->spare != nullptr) {
    page = pool->spare;
    pool->spare = nullptr;
  } else {
    if (pool->current_directory < 0) NewRegion(pool);
    PagePoolSlot& entry = Current(pool);
    // The count of trailing one bits is the index of the lowest free page: used 0b0111 gives 3,
    // and the word becomes 0b1111. The current region is never full, so the index stays below 32.
    uint32_t index = static_cast<uint32_t>(std::countr_one(entry.used));
    entry.used |= 1u << index;
    page = entry.region + index * kPagePoolPageBytes;
    if (entry.used == kRegionFull)
      SearchFrom(pool, static_cast<uint32_t>(pool->current_directory), pool->current_slot + 1);
  }
  ++pool->pages_in_use;
  // Without the flag a page may still hold what its previous user wrote, as the spare page is not
  // cleared.
  if (flags & kPageZeroFill) std::memset(page, 0, kPagePoolPageBytes);
  return page;
}

void PagePool_FreePage(PagePool* pool, void* page) {
  if (page == nullptr) return;
  // A page that none of the regions handed out is ignored, so that it can
  // never come back as the spare page.
  int32_t directory = FindDirectory(pool, page);
  auto* p = static_cast<uint8_t*>(page);
  // The spare page is tested by address because its use bit is still set, so the bitmap test below
  // would not recognise it as already freed.
  if (directory < 0 || (reinterpret_cast<uintptr_t>(p) & (kPagePoolPageBytes - 1)) != 0 ||
      p == pool->spare)
    return;
  const PagePoolSlot& entry = pool->directories[directory]->slots[SlotOf(p)];
  if (!(entry.used & (1u << ((p - entry.region) / kPagePoolPageBytes)))) return;
  // Freeing runs one page behind: the page just freed becomes the spare, and only the spare it
  // replaces goes back to its region. A free followed by an allocation thus returns the same page
  // and cannot release a region in between. The spare is not counted in pages_in_use.
  uint8_t* old = pool->spare;
  pool->spare = p;
  --pool->pages_in_use;
  if (old != nullptr) ReleasePage(pool, old, FindDirectory(pool, old));
}

}  // namespace kelto::srv

// The page pool: 4096-byte page buffers for the page cache, handed out page by
// page from 128-KB regions of committed memory. Each region sits in a slot of
// a directory, chosen by bits 17 to 25 of its base address; regions are
// aligned to 128 KB, so the slot of a page's address is the slot of its
// region. One freed page is kept as the spare page, so that alternating
// allocate and free of one page costs no system call.
//
// The pool has no lock of its own; the page cache serialises its use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::srv {

inline constexpr size_t kPagePoolPageBytes = 4096;
inline constexpr size_t kPagePoolRegionPages = 32;     // pages per region (128 KB)
inline constexpr size_t kPagePoolDirectorySlots = 512;  // slots per directory
// A region goes in the slot its address names, so how many directories a
// pool needs depends on how far apart in the address space its regions lie,
// not only on how many there are. Thirty-two directories hold 2 GiB of pages
// when the regions lie side by side; a 64-bit process scatters them among its
// other mappings, and a large save's page cache needs more. 1024 directories
// (8 KiB each, made only as needed) place 64 GiB laid side by side, and many
// times the 2 GiB however scattered.
inline constexpr size_t kPagePoolMaxDirectories = 1024;

inline constexpr uint32_t kPageZeroFill = 1;  // PagePool_AllocPage: zero-fill the page

struct PagePoolSlot {
  uint8_t* region;  // base of the region in this slot, or null
  uint32_t used;    // bit i: page i of the region is handed out
};

struct PagePoolDirectory {
  PagePoolSlot slots[kPagePoolDirectorySlots];
};

struct PagePool {
  uint32_t creation_value = 0;                               // given at creation
  uint32_t pages_in_use = 0;                                 // pages handed out and not freed
  uint32_t directory_count = 0;                              // directories in use, at most kPagePoolMaxDirectories
  PagePoolDirectory* directories[kPagePoolMaxDirectories] = {};  // the directories
  uint32_t region_counts[kPagePoolMaxDirectories] = {};      // regions held in each directory
  uint8_t* spare = nullptr;                                  // one freed page kept for the next request
  int32_t current_directory = -1;                            // directory of the region to allocate from; -1 none
  uint32_t current_slot = 0;                                 // slot of that region
};

// A new, empty page pool from the default pool.
PagePool* PagePool_Create(uint32_t creation_value);
// Releases every region and directory, then the record.
void PagePool_Destroy(PagePool* pool);
// A 4096-byte page; raises message 101 when no region or directory can be had.
void* PagePool_AllocPage(PagePool* pool, uint32_t flags);
// Gives a page back; the page freed before it is really released. A page that
// belongs to no region of the pool is ignored.
void PagePool_FreePage(PagePool* pool, void* page);

}  // namespace kelto::srv

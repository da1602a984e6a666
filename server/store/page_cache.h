// The page cache: every 4096-byte page buffer the storage engine works with
// (clean copies of file pages, changed pages of save levels not yet
// committed, temporary buffers) is held here, named by a small integer
// handle. Each user of the cache owns a cache row: its own lists of pages, an
// optional hash table from page number to handle, and a writer that the cache
// calls to write a changed page back when the page leaves the cache.
//
// The cache keeps the pages it takes within limits read from the registry
// ("Software\Kelto\4\Server") and derived from the usable physical memory; it
// takes pages back from the least recently used rows and pages when it needs
// memory, and spills changed pages of write rows that it cannot write back to
// a swap file of its own ("IbxSwp??.???" in "SwapPath", else TEMP, else TMP).
//
// Handles: unsigned 32-bit numbers from 2 up; 0 means none. Handle h is entry
// (h - 2) mod 170 of entry block (h - 2) / 170, and its page goes to slot
// ((h - 2) / 170) x 171 + ((h - 2) mod 170) + 1 of the swap file.
//
// Rows: flag bit 0 writes changed pages back when they leave the cache, bit 1
// lets unlocked pages stay cached (such rows give pages back), bit 3 finds
// pages by number through a hash table of 4 x size buckets at first, doubled
// whenever the row's handles outnumber its buckets (bucket numbers given to
// DropBuckets stay those of the table as made). Rows with bits 0
// and 1 are write rows, rows with bit 1 alone read rows; only write rows spill
// to the swap file. Bit 2 is carried by some rows and not read here. Row 0 (flags 5, no
// hash table) holds temporary buffers.
//
// Caches: a PageCache is made with its limits and the place its write rows
// spill to, as LevelDB's cache is passed in its options, so that a test can
// make a small cache of its own. The process's cache (PageCache_Default),
// with the registry's limits and the process's swap file, is the one the
// server uses; the PageCache_ functions are its operations.
//
// Locking: the process's cache is one per loaded library and process-wide.
// Every operation takes its cache's own recursive mutex for its whole run, so
// callers on several threads are serialised even outside the server's global
// lock, and a row's writer (called with the mutex held) may call back into the
// cache. The release hook, which any allocation may run, only tries the mutex
// and gives nothing back when another thread holds it.
//
// The process's cache is made ready by a global start-up hook (order 1) and
// emptied by its detach hook; the swap file is per process and deleted by a
// per-process detach hook. A cache of one's own is ready when made and
// empties when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/store/page_format.h"
#include "server/store/page_handle.h"

namespace kelto::store {

// Row flags (seen by callers).
inline constexpr uint32_t kRowWriteBack = 0x01;  // changed pages are written back when they leave
inline constexpr uint32_t kRowKeepCached = 0x02;  // unlocked pages stay cached and may be taken back
inline constexpr uint32_t kRowHashed = 0x08;      // pages are found by number through a hash table

inline constexpr uint32_t kEntriesPerBlock = 170;  // entries of one entry block
inline constexpr uint16_t kNoRow = 0xFFFF;

// A cache row. Row 0 holds temporary buffers; 0xFFFF is none. A type of its
// own, so that a row and a page number never pass for each other.
enum class CacheRow : uint16_t {};

// Writes one page of a row back; installed per row, called with the row's
// writing flag set (the row is then not asked for pages). It may map the
// handle itself (a swapped page comes back that way). Errors pass out of the
// cache call that detached the page.
class PageWriter {
 public:
  virtual ~PageWriter() = default;
  virtual void WritePage(CacheHandle handle, CacheRow row, PageNo page_number) = 0;
};

// All limits in pages.
struct CacheLimits {
  uint32_t memory_limit = 0;     // MaxRAMUsage
  uint32_t cache_limit = 0;      // current cache limit
  uint32_t max_cache_limit = 0;  // MaxCacheBytes
  uint32_t read_minimum = 0;     // MinReadCacheBytes
  uint32_t write_minimum = 0;    // MinWriteCacheBytes
  uint32_t write_maximum = 0;    // MaxWriteCacheBytes
};


// Counters for tests and figures, in pages.
struct PageCacheCounts {
  uint32_t pages_taken;      // pages taken from the page pool
  uint32_t pages_swapped;    // pages in the swap file
  uint32_t handles;          // handles in use
  uint32_t unlocked_read;    // unlocked pages of read rows (resident and swapped)
  uint32_t unlocked_write;   // unlocked pages of write rows (resident and swapped)
  uint32_t memory_limit;     // MaxRAMUsage
  uint32_t cache_limit;      // current cache limit
  uint32_t max_cache_limit;  // MaxCacheBytes
  uint32_t read_minimum;     // MinReadCacheBytes
  uint32_t write_minimum;    // MinWriteCacheBytes
  uint32_t write_maximum;    // MaxWriteCacheBytes
};

// Where a cache's write rows spill the pages it cannot keep in memory: a
// plain array of 4096-byte slots (see the handles above).
class PageSwap {
 public:
  virtual bool Ready() = 0;  // open
  virtual bool Open() = 0;   // false when it cannot be had
  virtual void Write(uint64_t offset, const uint8_t* page) = 0;
  virtual void Read(uint64_t offset, uint8_t* page) = 0;
  [[noreturn]] virtual void RaiseCannotOpen(uint32_t location) = 0;

 protected:
  ~PageSwap() = default;
};

// A page cache. Its operations are those of the PageCache_ functions below,
// which are the process's cache's.
class PageCache {
 public:
  // A cache within `limits`; write rows spill to `swap` (not owned; null:
  // nowhere, their unlocked pages stay in memory).
  PageCache(const CacheLimits& limits, PageSwap* swap);
  ~PageCache();  // frees every row's pages
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  CacheRow Create(uint32_t flags, uint32_t size);
  void Release(CacheRow row);
  void SetWriter(CacheRow row, PageWriter* writer);
  uint32_t RowEntries(CacheRow row);
  CacheHandle GetBuffer(CacheRow row);
  void MarkZero(CacheHandle handle);
  uint8_t* Map(CacheHandle handle);
  void Unlock(CacheHandle handle);
  uint32_t LockCount(CacheHandle handle);
  void Free(CacheHandle handle);
  void FlushFile(CacheRow row, bool sort);
  void FlushCache(CacheRow row);
  void MoveEntry(CacheHandle handle, CacheRow row);
  void Touch(CacheHandle handle);
  CacheRow RowOf(CacheHandle handle);
  PageNo PageNumber(CacheHandle handle);
  bool IsLinked(CacheHandle handle);
  void CopyPage(CacheHandle handle, CacheRow row);
  void RestorePage(CacheHandle handle);
  void MoveToFile(CacheHandle handle, CacheRow row);
  void Hash(CacheHandle handle, PageNo page_number);
  void Unhash(CacheRow row, PageNo page_number);
  void UnhashHandle(CacheHandle handle);
  CacheHandle Lookup(CacheRow row, PageNo page_number);
  HeldPage HoldCached(CacheRow row, PageNo page_number);
  bool Enter(CacheRow row, PageNo page_number, const uint8_t* data);
  bool Keep(CacheRow row, PageNo page_number, const uint8_t* data);
  bool TakeOver(CacheHandle handle, CacheRow row);
  uint32_t Room();
  void DropBuckets(CacheRow row, uint32_t first, uint32_t step);
  uint64_t BytesUsed();
  uint64_t MaxRamBytes();
  uint64_t DirtyBytes();
  uint64_t MinBytes();
  void UseMinimum();
  void UseMaximum();
  void SetMaxRam(uint64_t bytes, bool trim);
  uint64_t Trim(bool write_all);
  void WriteAllDirty();
  PageCacheCounts Counts();
  HeldPage Hold(CacheHandle handle, PageNo page);
  HeldPage Adopt(const PageHandle& page);
  HeldPage TakeBuffer(CacheRow row, PageNo page);
  void ReleaseHeld(PageHandle& page) noexcept;
  void ReleaseBuffer(PageHandle& page) noexcept;

  struct State;  // the cache's structure (page_cache.cpp)

 private:
  friend PageCache& PageCache_Default();
  explicit PageCache(State* process_state);  // the process's cache

  // The owners of the pages the cache hands out held.
  class Unlocker final : public PageOwner {
   public:
    explicit Unlocker(PageCache& cache) : cache_(cache) {}
    void ReleasePage(PageHandle& page) noexcept override { cache_.ReleaseHeld(page); }

   private:
    PageCache& cache_;  // not owned
  };
  class Freer final : public PageOwner {
   public:
    explicit Freer(PageCache& cache) : cache_(cache) {}
    void ReleasePage(PageHandle& page) noexcept override { cache_.ReleaseBuffer(page); }

   private:
    PageCache& cache_;  // not owned
  };

  std::unique_ptr<State> own_;  // a cache of its own; null for the process's
  State* s_;                    // the cache's structure
  Unlocker unlocker_{*this};    // unlocks held pages
  Freer freer_{*this};          // unlocks and frees held buffers
};

// The process's cache.
PageCache& PageCache_Default();

// ---- Rows ----

// A new row with the flags; rows with kRowHashed get 4 x size
// buckets (growing with the row). Raises class 1, message 101, when no further row can be numbered.
CacheRow PageCache_Create(uint32_t flags, uint32_t size);
// Frees every handle of the row and the row.
void PageCache_Release(CacheRow row);
// The row's writer (not owned; null for rows that never write).
void PageCache_SetWriter(CacheRow row, PageWriter* writer);
// Its number of handles.
uint32_t PageCache_RowEntries(CacheRow row);

// ---- Handles ----

// A new handle without memory in the row.
CacheHandle PageCache_GetBuffer(CacheRow row);
// The handle's page is cleared when it first gets memory.
void PageCache_MarkZero(CacheHandle handle);
// Locks the entry once more and returns its memory, bringing it in (from the
// swap file, or a new page) when needed. Never fails for want of memory: with
// every page locked it goes over the limit.
uint8_t* PageCache_Map(CacheHandle handle);
// Drops one lock (trimming the cache first).
void PageCache_Unlock(CacheHandle handle);
uint32_t PageCache_LockCount(CacheHandle handle);
// Releases the handle: unlocks it, lets the row's writer write it back (rows
// with kRowWriteBack whose page had memory), and frees it.
void PageCache_Free(CacheHandle handle);
// Writes every page of the row back (in page-number order when asked),
// leaving them cached.
void PageCache_FlushFile(CacheRow row, bool sort);
// Frees every handle of the row.
void PageCache_FlushCache(CacheRow row);
// Moves a handle to another row, keeping its place kind (unlocked resident
// entries go to the head of the new row's unlocked list, all others to the
// head of its other list).
void PageCache_MoveEntry(CacheHandle handle, CacheRow row);
// Moves the handle from its row's unlocked list to the head of the other list.
void PageCache_Touch(CacheHandle handle);
CacheRow PageCache_RowOf(CacheHandle handle);
PageNo PageCache_PageNumber(CacheHandle handle);

// ---- Save-level copies ----

// Whether the handle's link field is set.
bool PageCache_IsLinked(CacheHandle handle);
// Keeps a copy c of the handle's page in its row and moves the handle to
// `row`; the handle links to c (c takes the handle's place in a hash chain).
void PageCache_CopyPage(CacheHandle handle, CacheRow row);
// Takes the copy back: its page, link, row and hash place, then frees it.
void PageCache_RestorePage(CacheHandle handle);
// When the handle's copy belongs to `row` it is freed (the handle takes over
// its link); then the handle moves to `row`.
void PageCache_MoveToFile(CacheHandle handle, CacheRow row);

// ---- Hash tables (rows with kRowHashed) ----

// Enters the handle under the page number in its row's table.
void PageCache_Hash(CacheHandle handle, PageNo page_number);
// Takes the entry of the page number out of the row's table.
void PageCache_Unhash(CacheRow row, PageNo page_number);
// Takes the handle out of its row's table.
void PageCache_UnhashHandle(CacheHandle handle);
// The handle of the page in the row, or none.
CacheHandle PageCache_Lookup(CacheRow row, PageNo page_number);
// The page's handle in the row, locked once more and held (PageCache_Lookup
// and PageCache_Hold in one step under the cache's lock, so that no other
// thread frees or moves the handle between them); empty when the row has none.
HeldPage PageCache_HoldCached(CacheRow row, PageNo page_number);
// A new handle in the hashed row holding a copy of `data` (4096 bytes),
// entered under the page number and left unlocked at the head of the row's
// unlocked list, in one step; nothing when the row has the page already or
// the cache has no room for it (PageCache_Room is 0): a page offered this
// way never makes the cache take another one back. Answers whether it was
// entered.
bool PageCache_Enter(CacheRow row, PageNo page_number, const uint8_t* data);
// Makes `data` (4096 bytes) the hashed row's copy of the page, unlocked at
// the head of the row's unlocked list: an unlocked copy is overwritten, a
// locked one leaves the table (its holders keep the bytes they had) for a
// new handle. A new handle takes a new page while the memory limit allows,
// else nothing is kept; no page is taken back for it and no trim runs, so a
// row's writer may call it while the cache takes one of its pages back.
// Answers whether the page was kept.
//
// Called by a row's writer for the page the cache is taking back, with that
// entry's own buffer as `data` (the page leaves the cache either way), the
// buffer itself becomes the copy instead of being copied, once the writer
// has returned: a writer that fails afterwards leaves the entry its bytes,
// and no older copy of the page is found meanwhile. The buffer's memory then
// stays taken, by the hashed row.
bool PageCache_Keep(CacheRow row, PageNo page_number, const uint8_t* data);
// Moves the handle, locked once by the caller and by nobody else, to `row`
// (out of its own row's table; MoveEntry): the caller's page is then the
// only one of those bytes. Answers false, moving nothing, when another
// holder has it locked too.
bool PageCache_TakeOver(CacheHandle handle, CacheRow row);
// How many more pages the cache can hold, unlocked, before it takes pages
// back: below both the memory limit (pages taken) and the current cache
// limit (unlocked pages of read and write rows).
uint32_t PageCache_Room();
// Empties the buckets first, first + step, ... (of the 4 x size buckets the
// row was made with: every page whose number modulo that count is one of
// them); their entries stay in the cache but can no longer be found.
void PageCache_DropBuckets(CacheRow row, uint32_t first, uint32_t step);

// ---- Memory figures and limits ----

// The larger of the pages taken and the read plus write minimum, in bytes,
// plus 4 bytes per bucket of every hashed row.
uint64_t PageCache_BytesUsed();
uint64_t PageCache_MaxRamBytes();
// Unlocked pages of read and write rows, in bytes.
uint64_t PageCache_DirtyBytes();
// Read plus write minimum, in bytes.
uint64_t PageCache_MinBytes();
// Current cache limit to the read plus write minimum; back to the maximum.
void PageCache_UseMinimum();
void PageCache_UseMaximum();
// New memory limit; with `trim` pages are taken back until fewer pages are
// taken than the limit.
void PageCache_SetMaxRam(uint64_t bytes, bool trim);
// With the flag first trims every row to its minimum; answers BytesUsed.
uint64_t PageCache_Trim(bool write_all);
// Takes pages back (without swapping) until none is found.
void PageCache_WriteAllDirty();

PageCacheCounts PageCache_Counts();

// ---- Held pages ----

// The handle's page locked once more and held: the holder unlocks it
// (PageCache_ReleaseHeld) when it lets go.
HeldPage PageCache_Hold(CacheHandle handle, PageNo page);
// A page whose lock the caller already holds, handed to a holder that
// unlocks it.
HeldPage PageCache_Adopt(const PageHandle& page);
// A new buffer in the row, locked and held: the holder unlocks and frees it
// (PageBuffer_Release) when it lets go, unless it is adopted first.
HeldPage PageBuffer_Take(CacheRow row, PageNo page);
// Unlocks the page and clears the handle.
void PageCache_ReleaseHeld(PageHandle& page) noexcept;
// Unlocks and frees the page and clears the handle.
void PageBuffer_Release(PageHandle& page) noexcept;

// ---- Swap file ----

// Opens (or makes) the process's swap file; false when none can be had.
bool SwapFile_Open();
// Closes and deletes the process's swap file.
void SwapFile_Close();
// The swap file's name ("" when none is open).
const char* SwapFile_Name();

}  // namespace kelto::store

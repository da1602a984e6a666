// The page file. Locations 2060-2079.
#include "server/store/page_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_file.h"
#include "server/store/page_cache.h"
#include "server/store/shared_file.h"

namespace kelto::store {

void InfobaseFile_Open(InfobaseFile& f, std::string_view file_name, OpenMode mode, uint32_t kind,
                       std::string_view title, const uint32_t* identity, uint32_t creation_argument,
                       const SecurityRecord* security) {
  IbFile_Open(f.part_, file_name, mode, kind, title, identity, creation_argument, security);
  // Every byte-range lock of the family's files lies in pages 0 and 1 (the
  // slot bytes, the slot page, the state block, the object-id table and the
  // security block; user_slots.h), and those stay the only ones: the file
  // handle refuses this process a lock past them, and every process of the
  // server opens its files here. Pages from 2 on are guarded by the save
  // queue, the change counters and the page stamps instead, so a transfer
  // there has nothing to hold against and skips the hold. Transfers of the
  // first two pages, which other users do lock, are held as before.
  f.part_.file.handle.SetLockFreeFrom(uint64_t{kFirstDataPage} * kPageBytes);
  f.global_counter_ = 0;
  f.counters_read_ = false;
  f.walk_reads_ = 0;
  std::memset(f.group_counters_, 0, sizeof(f.group_counters_));
  try {
    f.cache_row_ = PageCache_Create(kFileRowFlags, kFileRowSize);
    f.root_table_ = BTreeRootTable{};
    f.stream_table_ = StreamTable{};
    InfobaseFile_CheckChanges(f);
  } catch (...) {
    InfobaseFile_Close(f);
    throw;
  }
}

InfobaseFile::~InfobaseFile() {
  try {
    InfobaseFile_Close(*this);
  } catch (const srv::ServerError&) {
    // A row the cache can no longer give back goes with the cache.
  }
}

void InfobaseFile_Close(InfobaseFile& f) {
  if (f.cache_row_ != CacheRow{}) {
    const CacheRow row = f.cache_row_;
    f.cache_row_ = CacheRow{};
    PageCache_FlushCache(row);
    PageCache_Release(row);
  }
  IbFile_Close(f.part_);
}

namespace {

// A walk's read of page p that missed the cache: p and the pages after it in
// one transfer. Empty when p could not be had that way (the transfer failed
// or ended before p's end, or p failed its check): the caller reads it alone.
HeldPage ReadAhead(InfobaseFile& f, PageNo p, uint8_t* buffer, uint32_t window) {
  const CacheRow row = f.cache_row();
  const size_t got = srv::ServerFile_Read(f.part().file, uint64_t{p} * kPageBytes,
                                          std::span<uint8_t>(buffer, size_t{window} * kPageBytes)) /
                     kPageBytes;
  if (got == 0) return HeldPage();
  auto page = [&](size_t i) { return std::span<uint8_t, kPageBytes>(buffer + i * kPageBytes, kPageBytes); };
  if (!IbFile_AcceptPage(f.part(), p, page(0))) return HeldPage();
  // Held while the others go in, so that the trims they cause leave it.
  HeldPage first = PageBuffer_Take(row, p);
  std::memcpy(first.data(), page(0).data(), kPageBytes);
  PageCache_Hash(first.handle(), p);
  HeldPage held = PageCache_Adopt(first.Leave());
  for (size_t i = 1; i < got; ++i) {
    const PageNo q = p + static_cast<PageNo>(i);
    try {
      if (IbFile_AcceptPage(f.part(), q, page(i))) PageCache_Enter(row, q, page(i).data());
    } catch (const srv::ServerError&) {
      // A page read ahead is only a guess: whatever fails is read when asked for.
    }
  }
  return held;
}

}  // namespace

HeldPage InfobaseFile_ReadPage(InfobaseFile& f, PageAccess access, PageNo p, CacheRow row,
                               BackupJournal* log) {
  const bool for_writing = access == PageAccess::kWrite;
  if (!for_writing) {
    if (HeldPage cached = PageCache_HoldCached(f.cache_row(), p); cached.held()) return cached;
    if (access == PageAccess::kReadWalk) {
      // Only into room the cache has: pages read ahead must not push out
      // pages already cached (a walk over more pages than the cache holds
      // would read most pages many times).
      const uint32_t window = std::min({kReadAheadPages, 2u << std::min<uint32_t>(f.walk_reads_, 4), PageCache_Room()});
      ++f.walk_reads_;
      if (window >= 2) {
        if (!f.ahead_) f.ahead_ = std::make_unique<uint8_t[]>(size_t{kReadAheadPages} * kPageBytes);
        if (HeldPage held = ReadAhead(f, p, f.ahead_.get(), window); held.held()) return held;
      }
    } else {
      f.walk_reads_ = 0;
    }
    // Freed again unless the read succeeds.
    HeldPage buffer = PageBuffer_Take(f.cache_row(), p);
    IbFile_ReadPageChecked(f.part(), p, buffer.bytes(), false, log);
    PageCache_Hash(buffer.handle(), p);
    return PageCache_Adopt(buffer.Leave());
  }
  const HeldPage source = PageCache_HoldCached(f.cache_row(), p);
  if (!source.held()) {
    HeldPage buffer = PageBuffer_Take(row, p);
    IbFile_ReadPageChecked(f.part(), p, buffer.bytes(), true, log);
    return PageCache_Adopt(buffer.Leave());
  }
  HeldPage copy = PageBuffer_Take(row, p);
  std::memcpy(copy.data(), source.data(), kPageBytes);
  if (f.part().open_mode < OpenMode::kCreate) IbFile_JournalPage(f.part(), p, copy.bytes(), log);
  return PageCache_Adopt(copy.Leave());
}

// The page as written is what the file now holds: it stays in the file row
// as the page's clean copy, so that a changed page written back ahead of its
// commit (the write share of the cache full) and changed again is copied
// from there instead of being read back from the file. The buffer carries
// the plain page with the check value it was stored with, as a page read
// from the file does. The first two pages, which other users change outside
// any save, are never kept.
void InfobaseFile_WritePage(InfobaseFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer) {
  const CacheRow row = f.cache_row();
  const bool keep = row != CacheRow{} && page >= kFirstDataPage;
  try {
    IbFile_WritePage(f.part(), page, buffer);
  } catch (...) {
    // What reached the file is not known: the cached copy cannot stand.
    if (row != CacheRow{}) PageCache_Unhash(row, page);
    throw;
  }
  if (keep && PageCache_Keep(row, page, buffer.data())) return;
  if (row != CacheRow{}) PageCache_Unhash(row, page);
}

void InfobaseFile_CheckChanges(InfobaseFile& f) {
  uint8_t block[kTableBytes];
  IbFile_ReadTableBlock(f.part_, block);
  TableBlock_GetTables(block, &f.root_table_, &f.stream_table_);
  const uint32_t global = TableBlock_GlobalCounter(block);
  if (f.counters_read_ && global == f.global_counter_) return;
  // Whether the counters were read before is kept apart from the global
  // counter's value: a new file's counter is 0 until its first commit, and
  // the pages cached before that commit must still be dropped.
  const bool drop = f.counters_read_;
  f.counters_read_ = true;
  for (size_t g = 0; g < kPageGroups; ++g) {
    const uint16_t counter = TableBlock_GroupCounter(block, g);
    if (counter != f.group_counters_[g] && drop && f.cache_row_ != CacheRow{})
      PageCache_DropBuckets(f.cache_row_, static_cast<uint32_t>(g), kPageGroups);
    f.group_counters_[g] = counter;
  }
  f.global_counter_ = global;
}

std::optional<PageNo> InfobaseFile_FindRoot(const InfobaseFile& f, uint16_t number) {
  return BTreeRootTable_Find(f.root_table(), number);
}

std::optional<VrtlRef> InfobaseFile_FindStream(const InfobaseFile& f, uint16_t number) {
  return StreamTable_Find(f.stream_table(), number);
}

}  // namespace kelto::store

// The page file: the page cache in front of the checked page reads and
// writes of an infobase-family file. Each open file owns one cache row (flags
// 10, 4096 hash buckets) that holds clean file pages shared by every reader
// in the process; pages for changing are private copies in the caller's row,
// taken after their before-image went to the backup log. The file also keeps
// in-memory copies of the header's B-tree root table and stream table, and
// the header's page-group change counters as last read, so that a refresh
// drops exactly the cached pages that other processes changed.
//
// Page n is in page group n mod 256; since 4096 is a multiple of 256 the
// pages of group g lie in the buckets g, g + 256, g + 512, ...
//
// A page asked for by a walk along the B-tree leaves (PageAccess::kReadWalk)
// that is not cached is read together with the pages after it in the file,
// in one transfer of up to kReadAheadPages pages: the window doubles from 2
// with each such read since the last plain read that missed the cache, so a
// short walk reads little and a long one reads in large steps, never more
// pages than the cache has room for without taking pages back. Each page
// read ahead is checked as any read page is and, unless the file row has it
// already, entered in the file row under its number, where it is exactly
// like a page read alone: found by number, dropped with its group when
// another process changed the group, its stamp compared by the container on
// use. A page read ahead that fails its check is left out (it is read again,
// with the retries and the error, when it is asked for).
//
// No lock of its own: callers hold the multi-user locks around changes of
// header blocks and page 1, and the server's global lock around operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/store/header_page.h"
#include "server/store/page_cache.h"

namespace kelto::store {

// The file row: a read row with a hash table (pages are never written back
// from it; changed pages live in the callers' rows).
inline constexpr uint32_t kFileRowFlags = kRowKeepCached | kRowHashed;
inline constexpr uint32_t kFileRowSize = 1024;
// Most pages one read of a walk takes from the file.
inline constexpr uint32_t kReadAheadPages = 32;

// An open file of the family as the page file keeps it: its file part (the
// header and the checked pages) and what the page file adds. Only the
// InfobaseFile_ functions change it; closed when destroyed.
class InfobaseFile {
 public:
  InfobaseFile() = default;
  ~InfobaseFile();  // closes the file when it is still open
  InfobaseFile(const InfobaseFile&) = delete;
  InfobaseFile& operator=(const InfobaseFile&) = delete;

  // The file part, for the header's blocks and pages.
  IbFile& part() { return part_; }
  const IbFile& part() const { return part_; }

  CacheRow cache_row() const { return cache_row_; }
  // The counters as last read from the table block (0 before the first read).
  uint32_t global_counter() const { return global_counter_; }
  uint16_t group_counter(size_t group) const { return group_counters_[group % kPageGroups]; }
  // Copies of the header's tables as last read.
  const BTreeRootTable& root_table() const { return root_table_; }
  const StreamTable& stream_table() const { return stream_table_; }

 private:
  friend void InfobaseFile_Open(InfobaseFile& f, std::string_view file_name, OpenMode mode, uint32_t kind,
                                std::string_view title, const uint32_t* identity, uint32_t creation_argument,
                                const SecurityRecord* security);
  friend void InfobaseFile_Close(InfobaseFile& f);
  friend void InfobaseFile_CheckChanges(InfobaseFile& f);
  friend HeldPage InfobaseFile_ReadPage(InfobaseFile& f, PageAccess access, PageNo page, CacheRow row,
                                        BackupJournal* log);

  IbFile part_;                                // the file part
  uint16_t group_counters_[kPageGroups] = {};  // change counters as last read from the table block
  uint32_t global_counter_ = 0;                // global counter as last read; 0 before the first read
  bool counters_read_ = false;                 // the counters were read once since the open
  CacheRow cache_row_{};                       // the file's cache row (row 0: none)
  BTreeRootTable root_table_;                  // copy of the header's B-tree root table
  StreamTable stream_table_;                   // copy of the header's stream table
  uint32_t walk_reads_ = 0;                    // walk reads since the last plain read that missed
  std::unique_ptr<uint8_t[]> ahead_;           // kReadAheadPages pages for a walk's read, once needed
  // A second, read-only description of the file (or -1) through which the
  // table block is looked at without a hold, the handle's file it was opened
  // for, and the stored bytes of the block the last full read decoded, when
  // they are known (InfobaseFile_CheckChanges).
  int peek_fd_ = -1;
  sys::FileId peek_id_{};
  bool peek_valid_ = false;
  uint8_t peeked_table_[kTableBytes] = {};
};

// Opens the file part (IbFile_Open) and prepares the cache row, the tables
// and the counters.
void InfobaseFile_Open(InfobaseFile& f, std::string_view file_name, OpenMode mode, uint32_t kind,
                       std::string_view title, const uint32_t* identity, uint32_t creation_argument,
                       const SecurityRecord* security);
// Frees the cache row's pages, releases the row and closes the file part
// (nothing when it is closed already).
void InfobaseFile_Close(InfobaseFile& f);
// The page, held: for reading the file row's shared copy, for writing a
// private copy in `row` (journaled), which stays in that row when the
// holder lets go. Either comes from the cache when the file row has it.
// Read for a walk (kReadWalk), the pages after it are read ahead (above).
HeldPage InfobaseFile_ReadPage(InfobaseFile& f, PageAccess access, PageNo page, CacheRow row,
                               BackupJournal* log);
// Writes the page to the file; a cached copy of it can no longer be found.
void InfobaseFile_WritePage(InfobaseFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer);
// Rereads the table block and drops the cached pages of the groups whose
// counters changed since the last check (none at the first check).
void InfobaseFile_CheckChanges(InfobaseFile& f);
// From the in-memory copies; none when the number has no entry.
std::optional<PageNo> InfobaseFile_FindRoot(const InfobaseFile& f, uint16_t number);
std::optional<VrtlRef> InfobaseFile_FindStream(const InfobaseFile& f, uint16_t number);

}  // namespace kelto::store

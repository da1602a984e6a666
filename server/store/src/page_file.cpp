// The page file. Locations 2060-2079.
#include "server/store/page_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_file.h"
#include "server/store/page_cache.h"
#include "server/store/security.h"
#include "server/store/shared_file.h"

namespace kelto::store {

namespace {

// A read-only description of the open file, for looking at the table block
// without a hold (InfobaseFile_CheckChanges); -1 when the name no longer
// leads to the file the handle has open. Its own description: the handle's
// locks are the description's own and outlive this one's open and close.
int OpenPeek(const IbFile& f) {
  const std::string& name = f.file.name;
  if (name.empty()) return -1;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const sys::FileId id = f.file.handle.id();
  if (::fstat(fd, &st) != 0 || uint64_t(st.st_dev) != id.device || uint64_t(st.st_ino) != id.inode) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `stored`, the table block's bytes as looked at without a hold, are
// the stored form of `block`, the plain block the held read took in. Only
// then may a later look that finds those bytes again stand for the block
// held: bytes looked at before a write that the held read then saw stand
// for the block before it, and a rollback that puts them back would pass
// for "nothing changed" while the tables held are of the save undone.
bool IsStoredFormOf(IbFile& part, const uint8_t* stored, const uint8_t* block) {
  if (!(part.cipher_flag && part.security.cipher_open())) return std::memcmp(stored, block, kTableBytes) == 0;
  // Enciphered: the block's checked part up to its last whole 8 bytes goes
  // through the cipher under the block's offset, the rest is stored plain.
  uint8_t plain[kTableBytes];
  std::memcpy(plain, stored, kTableBytes);
  uint16_t length = static_cast<uint16_t>(((kTableBytes - 2) / 8) * 8);
  if (Security_DecryptBuffer(part.security, 0, static_cast<uint32_t>(kTableOffset), plain, &length) != 0)
    return false;
  return std::memcmp(plain, block, kTableBytes) == 0;
}

}  // namespace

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
  f.peek_valid_ = false;
  try {
    f.peek_fd_ = OpenPeek(f.part_);
    f.peek_id_ = f.part_.file.handle.id();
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
  if (f.peek_fd_ >= 0) ::close(f.peek_fd_);
  f.peek_fd_ = -1;
  f.peek_valid_ = false;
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
  HeldPage source = PageCache_HoldCached(f.cache_row(), p);
  if (!source.held()) {
    HeldPage buffer = PageBuffer_Take(row, p);
    IbFile_ReadPageChecked(f.part(), p, buffer.bytes(), true, log);
    return PageCache_Adopt(buffer.Leave());
  }
  // A clean copy that nobody else holds becomes the caller's page as it
  // stands: the bytes are the file's, so they need no copy, and once the
  // change is written back the buffer is the clean copy again (PageCache_Keep).
  // Until then the page is read from the file, which holds those bytes.
  if (PageCache_TakeOver(source.handle(), row)) {
    if (f.part().open_mode < OpenMode::kCreate) {
      try {
        IbFile_JournalPage(f.part(), p, source.bytes(), log);
      } catch (...) {
        // The bytes are the file's as they stood at the take-over, but
        // while the page was out of the file row the page may have been
        // written, kept or not: hashed again, they would stand for the
        // file over newer bytes. The page leaves the cache instead and is
        // read again when asked for. Freed from the file row, which never
        // writes back (the caller's row would write the page); nobody else
        // can find or hold it on the way.
        const PageHandle taken = source.Leave();
        PageCache_MoveEntry(taken.handle, f.cache_row());
        PageCache_Free(taken.handle);
        throw;
      }
    }
    return source;
  }
  HeldPage copy = PageBuffer_Take(row, p);
  std::memcpy(copy.data(), source.data(), kPageBytes);
  if (f.part().open_mode < OpenMode::kCreate) IbFile_JournalPage(f.part(), p, copy.bytes(), log);
  return PageCache_Adopt(copy.Leave());
}

// The page as written is what the file now holds: it stays in the file row
// as the page's clean copy, so that a changed page written back ahead of its
// commit (the write share of the cache full) and changed again is taken
// from there instead of being read back from the file. A page the cache is
// taking back gives its buffer for that copy (PageCache_Keep). The buffer carries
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
  // Every operation of a user looks here first, and most find nothing new.
  // The stored block is looked at without a hold: bytes equal to those of
  // the block the last full read decoded are that block, so the tables and
  // counters held are the file's. A block another process is rewriting
  // reads as a mix of old and new bytes: any new byte in it makes it differ
  // and the full read below waits for the writer as before; a mix that
  // takes only unchanged bytes from the new block reads as the old one, as
  // a look just before the write would have. The bytes are kept only when
  // they are the stored form of the block the full read took in: a write
  // between the look and that read leaves nothing kept, and the next check
  // reads in full again.
  if (f.peek_fd_ >= 0 && f.part_.file.handle.id() != f.peek_id_) {
    // The handle was opened again by name (a change of mode) and leads to
    // another file now: the look follows it.
    ::close(f.peek_fd_);
    f.peek_fd_ = OpenPeek(f.part_);
    f.peek_id_ = f.part_.file.handle.id();
    f.peek_valid_ = false;
  }
  uint8_t stored[kTableBytes];
  bool peeked = false;
  if (f.peek_fd_ >= 0) {
    peeked = ::pread(f.peek_fd_, stored, kTableBytes, static_cast<off_t>(kTableOffset)) ==
             static_cast<ssize_t>(kTableBytes);
    if (peeked && f.peek_valid_ && f.counters_read_ && std::memcmp(stored, f.peeked_table_, kTableBytes) == 0) return;
  }
  f.peek_valid_ = false;
  uint8_t block[kTableBytes];
  IbFile_ReadTableBlock(f.part_, block);
  TableBlock_GetTables(block, &f.root_table_, &f.stream_table_);
  const uint32_t global = TableBlock_GlobalCounter(block);
  const auto keep_peek = [&] {
    if (!peeked || !IsStoredFormOf(f.part_, stored, block)) return;
    std::memcpy(f.peeked_table_, stored, kTableBytes);
    f.peek_valid_ = true;
  };
  if (f.counters_read_ && global == f.global_counter_) {
    keep_peek();
    return;
  }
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
  keep_peek();
}

std::optional<PageNo> InfobaseFile_FindRoot(const InfobaseFile& f, uint16_t number) {
  return BTreeRootTable_Find(f.root_table(), number);
}

std::optional<VrtlRef> InfobaseFile_FindStream(const InfobaseFile& f, uint16_t number) {
  return StreamTable_Find(f.stream_table(), number);
}

}  // namespace kelto::store

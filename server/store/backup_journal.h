// The backup log as far as the header and page layer writes to it: before a
// header block or a page is changed its old contents are appended, so that a
// partly completed save can be rolled back. The log itself (its file, its
// entries' framing, the rollback) lives above this layer; this is the
// interface the layer is given.
#pragma once

#include <cstdint>
#include <span>

namespace kelto::store {

// Entry kinds of the header and pages (stored in backup logs).
inline constexpr uint32_t kJournalPage = 1;        // value: the page number
inline constexpr uint32_t kJournalTableBlock = 2;
inline constexpr uint32_t kJournalStateBlock = 3;
inline constexpr uint32_t kJournalTitleBlock = 4;
// The page count and free-list head (u32 each) before an edit first took a
// page from the file; value: the file's global change count then.
inline constexpr uint32_t kJournalAllocation = 5;

// Before-images are appended to it, and a failed page read cuts its own
// image back off.
class BackupJournal {
 public:
  virtual ~BackupJournal() = default;
  virtual uint64_t Tell() = 0;  // the write position
  virtual void Append(uint32_t kind, uint32_t value, std::span<const uint8_t> data) = 0;
  virtual void CutBack(uint64_t position) = 0;  // forgets what was appended after it
};

// The log's write position, noted before a page is journaled.
inline uint64_t BackupLog_Tell(BackupJournal& log) { return log.Tell(); }

}  // namespace kelto::store

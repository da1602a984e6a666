// The backup log: one file per editing user beside the infobase, into which
// the before-images of everything the user's save overwrites (pages and
// header blocks) are appended, with a copy of every lock record the user adds
// to the lock-control file. When the user's process dies, whoever meets its
// user slot next reads the log back: the lock records release the user's
// item locks and, when a save was under way, the before-images are written
// back over the infobase.
//
// Name: the backup-log mask of the header's state block (".???" in a new
// infobase) resolved against the infobase's full path without its extension,
// so that ".???" beside /dir/base.nfo gives /dir/base.???. The first six '?'
// are digit positions that carry the log number in decimal (units last);
// further '?' stay as they are. The number is kept in the user's slot entry
// in one byte, 255 meaning "no log", so numbers run from 0 to 254.
//
// Stored layout (little-endian); it cannot be changed without a
// compatibility break:
//
//   offset size  header
//        0   80  text line: the family's text line with the kind word
//                "Rollback" and the infobase's unique identifier (16 hex
//                digits, high word first); byte 78 is 0x1A, byte 79 LF
//       80    8  identity bytes 0-7 of the infobase
//       88    8  unique identifier of the infobase (identity bytes 8-15)
//       96    2  user slot of the log's owner
//       98    2  zero
//      100  ...  entries to the end of the file
//
//   entry: u16 kind, 2 zero, u32 value, u16 data length (at most 4096),
//          2 zero, then the data
//
// Kinds 1-4 are before-images (page, table block, state block, title block;
// the value of a page image is its page number); 16-23 are lock records.
//
// Durability: entries are appended without buffering of the log's own, and
// reach the disk only at BackupLog_Flush. A before-image protects the bytes
// it copies only once it is flushed: the saver flushes the log before it
// writes the pages and blocks that the log's images cover. A log cut short
// anywhere (the process died inside an append) reads back every whole entry
// before the cut and nothing of the entry the cut went through.
//
// One process writes a log: the one that holds the owner's user slot.
// Another touches it only to roll a crashed user back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/srvutil/server_file.h"
#include "server/store/header_page.h"

namespace kelto::store {

// ---- Stored constants ----

inline constexpr size_t kBackupHeaderBytes = 100;
inline constexpr size_t kBackupEntryHeadBytes = 12;
inline constexpr size_t kBackupMaxData = 4096;     // an entry's data, at most
inline constexpr size_t kBackupDigitPositions = 6; // '?' of the name that carry the number
inline constexpr uint32_t kNoBackupLog = 255;      // slot entry value: the user has no log
inline constexpr uint32_t kMaxBackupLogNumber = 254;
inline constexpr char kBackupKindWord[] = "Rollback";

// Entry kinds of lock records (the kinds of before-images are the journal
// kinds of header_page.h).
inline constexpr uint16_t kBackupFirstLockKind = 16;
inline constexpr uint16_t kBackupLastLockKind = 32;  // the range read back for lock records
inline constexpr uint16_t kBackupLastImageKind = 15;

// Open flags of a log: shared, read and write, sequential; created new, or
// opened as an existing file.
inline constexpr uint32_t kBackupCreateFlags = 0x0503;
inline constexpr uint32_t kBackupOpenFlags = 0x0403;

// ---- The log ----

// Receives the entries read back.
class BackupEntrySink {
 public:
  virtual ~BackupEntrySink() = default;
  virtual void Entry(uint16_t kind, uint32_t value, std::span<const uint8_t> data) = 0;
};

// An open (or closed) backup log. It is the journal that the header and page
// writes append their before-images to. Destroying it closes the file.
class BackupLog final : public BackupJournal {
 public:
  BackupLog() = default;
  BackupLog(const BackupLog&) = delete;
  BackupLog& operator=(const BackupLog&) = delete;
  ~BackupLog() override = default;

  bool is_open() const { return file.handle.is_open(); }
  const std::string& name() const { return file.name; }

  uint64_t Tell() override { return write_position; }
  void Append(uint32_t kind, uint32_t value, std::span<const uint8_t> data) override;
  void CutBack(uint64_t position) override;

  srv::ServerFile file;              // the log file
  uint64_t write_position = 0;  // end of the last entry
  bool flushed = true;          // nothing was appended since the last flush
};

// The log's name for a mask: the mask resolved against `infobase_path`
// without its extension (".???" against "/d/base.nfo" gives "/d/base.???").
std::string BackupLog_NameFromMask(std::string_view mask, std::string_view infobase_path);

// Opens or creates the log of `name` (the mask with its '?'). With
// *log_number 255 a free number is chosen: the first name that can be created
// new, counting the digit positions up from 0, and *log_number becomes it;
// when no number from 0 to 254 gives a file, message 4154 (the user cannot
// edit without a log). Any other number opens that log: message 4219 when it
// cannot be opened, 4107 when its header names another infobase or slot; an
// empty file gets a new header. The write position becomes the file's end.
// `identity` is the infobase's 16 identity bytes.
void BackupLog_Open(BackupLog& log, std::string_view name, uint32_t* log_number, uint16_t slot,
                    std::span<const uint8_t, 16> identity);
// Appends one entry; a failed append is started over up to 11 times more.
// Messages 116, 119 and 115.
void BackupLog_Append(BackupLog& log, uint16_t kind, uint32_t value, std::span<const uint8_t> data);
// Writes the log to disk when anything was appended since the last flush.
void BackupLog_Flush(BackupLog& log);
// Hands every whole entry from `start` to the write position whose kind lies
// in [lowest, highest] to the sink. An entry whose data would be longer than
// 4096 bytes means a damaged log: message 4220.
void BackupLog_Read(BackupLog& log, uint64_t start, BackupEntrySink& sink, uint16_t lowest,
                    uint16_t highest);
// Cuts the file to `position` when it is longer and makes it the write
// position.
void BackupLog_Truncate(BackupLog& log, uint64_t position);
// Closes the log, deleting its file when asked.
void BackupLog_Close(BackupLog& log, bool delete_file);

}  // namespace kelto::store

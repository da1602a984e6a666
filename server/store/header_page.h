// The header page and the checked page I/O of infobase-family files.
//
// Every file of the family (infobase, shadow, lock-control, lookup and users
// files) is made of 4096-byte pages. Page 0 is the header: a set of fixed
// blocks, each stored twice (in the first 1792 bytes and again 1792 bytes
// further on), each but the leading text line ending in a 16-bit check value.
// A block whose check fails is restored from its copy. Every other page
// carries the same 16-bit check, seeded by the page number, in bytes 2 and 3.
//
// This layer owns the header layout, the check function, the block and page
// reads and writes with their retries, the creation of a header, the check of
// an existing one, and the open and mode change of the file part of an
// infobase file (IbFile). It has no lock of its own: header blocks that
// several processes change are written under the byte-range locks of the
// multi-user layer.
//
// Stored layout (little-endian; offsets from the start of the file). All of
// it cannot be changed without a compatibility break:
//
//   offset length block            check seed   copy at
//        0     80 text line        none         1792
//       80    144 title block      0            1872
//      224     32 version block    0            2016
//      256     32 identity block   0xED21       2048
//      288    144 security block   file seed    2080
//      432    272 object-id table  file seed    2224
//      704     64 state block      file seed    2496
//      768   1024 table block      file seed    2560
//   3584-4095 zero
//
// The file seed is the low 16 bits of (identity low word ^ identity high
// word); a page's seed is the low 16 bits of (identity high word + page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/srvutil/server_file.h"
#include "platform/sys/ticks.h"
#include "server/store/backup_journal.h"
#include "server/store/header_tables.h"
#include "server/store/log_driver.h"
#include "server/store/page_check.h"
#include "server/store/page_format.h"
#include "server/store/security.h"

namespace kelto::store {

// ---- Stored constants ----

inline constexpr uint64_t kHeaderCopyOffset = 1792;  // distance of every block's copy
inline constexpr uint64_t kHeaderMinFileBytes = 1792;

inline constexpr uint64_t kBannerOffset = 0;
inline constexpr size_t kBannerBytes = 80;
inline constexpr uint64_t kTitleOffset = 80;
inline constexpr size_t kTitleBytes = 144;
inline constexpr uint64_t kVersionOffset = 224;
inline constexpr size_t kVersionBytes = 32;
inline constexpr uint64_t kIdOffset = 256;
inline constexpr size_t kIdBytes = 32;
inline constexpr uint64_t kSecurityOffset = 288;
inline constexpr size_t kSecurityBytes = 144;
inline constexpr uint64_t kIdTableOffset = 432;
inline constexpr size_t kIdTableBytes = 272;
inline constexpr uint64_t kStateOffset = 704;
inline constexpr size_t kStateBytes = 64;
inline constexpr uint64_t kTableOffset = 768;  // kTableBytes long (header_tables.h)

inline constexpr uint16_t kTitleSeed = 0;
inline constexpr uint16_t kVersionSeed = 0;
inline constexpr uint16_t kIdSeed = 0xED21;

// The text line. Its first 30 bytes are the family's signature, by which
// other programs recognise infobase files; byte 30 is the format digit (3 and
// 4 mark the earlier format); bytes 31 to 52 are fixed text ending in a
// space; then the kind word, a space, the identity in 16 lowercase hex
// digits (high word first), CR LF and a NUL, over 78 spaces, with CR LF in
// bytes 78 and 79.
inline constexpr char kBannerSignature[] = "Kelto Zezuvaze Infobase File v";  // 30 bytes
inline constexpr char kBannerDigit = '5';
inline constexpr char kBannerFixedText[] = ".0 4096-byte pages of ";  // bytes 31 to 52
static_assert(sizeof(kBannerSignature) == 31 && sizeof(kBannerFixedText) == 23);

// Kind numbers (version block) and their words (text line).
inline constexpr uint32_t kKindInfobase = 0;  // "Zezuvaze"
inline constexpr uint32_t kKindShadow = 1;    // "Shadow"
inline constexpr uint32_t kKindLock = 2;      // "Lock" (lock-control file)
inline constexpr uint32_t kKindLookup = 3;    // "Lookup"
inline constexpr uint32_t kKindUsers = 4;     // "Users"
// The kind word of a kind number ("" for an unknown one).
std::string_view IbFile_KindWord(uint32_t kind);

// Version block.
inline constexpr uint16_t kVersionMagic = 4;    // first word
inline constexpr uint16_t kFormatVersion = 36;  // second word
inline constexpr size_t kSignatureBytes = 8;
// State signatures, as stored at version block offset 8.
inline constexpr uint8_t kSignatureComplete[8] = {0xFC, 0xAE, 0x56, 0x89, 0x62, 0x74, 0xBF, 0xAE};
inline constexpr uint8_t kSignatureUnfinished[8] = {0x62, 0x74, 0xBF, 0xAE, 0xFC, 0xAE, 0x56, 0x89};
inline constexpr uint8_t kSignatureDiscard[8] = {0x62, 0x74, 0xBE, 0xAE, 0xFC, 0xAE, 0x56, 0x89};

// Title block: title (at most 127 characters and a NUL), Ctrl-Z at 128.
inline constexpr size_t kTitleMaxChars = 127;
inline constexpr size_t kTitleEofOffset = 128;

// Security block: the pass-phrase part at block offset 48 (its layout in
// pass_phrase_part.h); the other bytes are zero.

// Object-id table: 32 entries of {u32 object type, u32 next free identifier}.
inline constexpr size_t kIdTableEntries = 32;

// State block offsets.
inline constexpr size_t kStatePageCount = 0;     // u32 pages in the file
inline constexpr size_t kStateFreeList = 4;      // u32 first free page (0: none)
inline constexpr size_t kStateLockName = 8;      // 24 bytes, NUL-terminated
inline constexpr size_t kStateLockNameBytes = 24;
inline constexpr size_t kStateBackupMask = 32;   // 30 bytes, NUL-terminated
inline constexpr size_t kStateBackupMaskBytes = 30;

// Open modes (the numbers are the system's; the modes are ordered).
enum class OpenMode : int32_t {
  kRead = 0,        // read, shared
  kShared = 1,      // read and write, shared
  kExclusive2 = 2,  // taken as kExclusive
  kExclusive = 3,   // exclusive read and write; before-images logged
  kCreate = 4,      // exclusive, create or rebuild; no before-images
};

// ---- The file part of an infobase file ----

// The lock time-out in milliseconds ("TimeoutMilliseconds" of
// "Software\Kelto\4\Server", default 30000), read from the registry when the
// global state starts; every file part takes it when it is made.
uint32_t IbFile_LockTimeout();

// What an open or a create is given of a file's protection. At an open only
// the pass phrase counts (the text, or the pass key `copy_phrase` when that
// is given); a create makes the part for the level, or, when another file's
// part is given, for that file's level and pass phrase.
struct SecurityRecord {
  int32_t level = 0;                    // 0 none, 1 pass phrase, 2 and 3 pass phrase and cipher
  std::string_view pass_phrase;         // text
  const uint8_t* copy_part = nullptr;   // 48-byte pass-phrase part of another file, or null
  const uint8_t* copy_phrase = nullptr; // its 66-byte pass key, or null
};

// A file's protection taken for a new file (IbFile_GetSecurityForCopy). It
// holds a pass key: cleared when it goes.
struct SecurityCopy {
  SecurityCopy() = default;
  SecurityCopy(const SecurityCopy&) = delete;
  SecurityCopy& operator=(const SecurityCopy&) = delete;
  ~SecurityCopy();
  // A record that gives a new file this protection.
  SecurityRecord Record() const { return SecurityRecord{0, {}, part, pass_phrase}; }

  uint8_t part[kPassPartBytes] = {};            // the pass-phrase part as stored
  uint8_t pass_phrase[kPassPhraseBytes] = {};   // the pass key accepted at open; zero when none
};

// The file part of an open file of the family. The IbFile_ functions below
// read and change it; it closes itself when destroyed (IbFile_Close).
class IbFile {
 public:
  IbFile() = default;
  ~IbFile();
  IbFile(const IbFile&) = delete;
  IbFile& operator=(const IbFile&) = delete;

  srv::ServerFile file;                                   // the open file
  uint32_t id_low = 0;                               // file identity, low word (identity bytes 0-3)
  uint32_t id_high = 0;                              // file identity, high word (bytes 4-7)
  uint32_t unique[2] = {0, 0};                       // unique identifier (bytes 8-15)
  PageCheckComputeFn compute = &PageCheck_Compute;   // page check of pages without bit 7
  PageCheckVerifyFn verify = &PageCheck_Verify;
  OpenMode open_mode = OpenMode::kRead;              // the mode had
  uint32_t kind = kKindInfobase;                     // from the version block
  uint32_t format_version = 0;                       // from the version block
  SecurityObject security;                           // active when a cipher is open
  bool cipher_flag = false;                          // blocks and pages may pass the cipher
  uint8_t pass_phrase[kPassPhraseBytes] = {};        // pass key accepted at open; zero when none
  uint8_t pass_part[kPassPartBytes] = {};            // the pass-phrase part that pass key was checked against
  std::unique_ptr<LogDriverRecord> log_driver;       // attached log driver, or none
  sys::Clock* clock = nullptr;                       // ticks and sleeps of the retries; null: the system's
  uint32_t lock_timeout = IbFile_LockTimeout();      // milliseconds the retries wait, from the registry
};

uint16_t IbFile_FileSeed(const IbFile& f);
uint16_t IbFile_PageSeed(const IbFile& f, PageNo page);

// ---- Blocks ----

// Reads, retrying every 100 ms while fewer bytes come than asked or the range
// is locked by another user; after the lock time-out, or at once on any other
// failure, raises message 114.
void IbFile_ReadRetry(IbFile& f, uint64_t offset, std::span<uint8_t> buffer);
// Reads and checks a block; a damaged block is restored from its copy and
// written back (message 4169, 4172 or 4173 when that cannot be done).
void IbFile_ReadBlock(IbFile& f, uint64_t offset, std::span<uint8_t> buffer, uint16_t seed);
// Writes the check into the last two bytes and writes the block and its copy.
// Blocks shorter than 10 bytes are not written.
void IbFile_WriteBlock(IbFile& f, uint64_t offset, std::span<uint8_t> buffer, uint16_t seed);

void IbFile_ReadBanner(IbFile& f, std::span<uint8_t, kBannerBytes> buffer);
void IbFile_WriteBanner(IbFile& f, std::span<const uint8_t, kBannerBytes> buffer);
void IbFile_ReadTitleBlock(IbFile& f, std::span<uint8_t, kTitleBytes> buffer);
void IbFile_WriteTitleBlock(IbFile& f, std::span<uint8_t, kTitleBytes> buffer, BackupJournal* log);
void IbFile_ReadVersionBlock(IbFile& f, std::span<uint8_t, kVersionBytes> buffer);
void IbFile_WriteVersionBlock(IbFile& f, std::span<uint8_t, kVersionBytes> buffer);
void IbFile_ReadIdBlock(IbFile& f, std::span<uint8_t, kIdBytes> buffer);
// Also takes the block's unique identifier into the file part.
void IbFile_WriteIdBlock(IbFile& f, std::span<uint8_t, kIdBytes> buffer);
void IbFile_ReadSecurityBlock(IbFile& f, std::span<uint8_t, kSecurityBytes> buffer);
void IbFile_WriteSecurityBlock(IbFile& f, std::span<uint8_t, kSecurityBytes> buffer);
void IbFile_ReadIdTable(IbFile& f, std::span<uint8_t, kIdTableBytes> buffer);
void IbFile_WriteIdTable(IbFile& f, std::span<uint8_t, kIdTableBytes> buffer);
void IbFile_ReadStateBlock(IbFile& f, std::span<uint8_t, kStateBytes> buffer);
void IbFile_WriteStateBlock(IbFile& f, std::span<uint8_t, kStateBytes> buffer, BackupJournal* log);
void IbFile_ReadTableBlock(IbFile& f, std::span<uint8_t, kTableBytes> buffer);
void IbFile_WriteTableBlock(IbFile& f, std::span<uint8_t, kTableBytes> buffer, BackupJournal* log);

// ---- Pages ----

// The page reads and writes fill or take a buffer the caller gives: only the
// page file (page_file.h) puts pages into the page cache.

void IbFile_ReadPageRaw(IbFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer);
void IbFile_WritePageRaw(IbFile& f, PageNo page, std::span<const uint8_t, kPageBytes> buffer);
// Reads the page into `buffer` with its check, up to 11 times (then message
// 4172), and deciphers it; journals the page as read when asked and a log is
// given (open modes below kCreate).
void IbFile_ReadPageChecked(IbFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer, bool journal,
                            BackupJournal* log);
// Takes a page that was read raw into `buffer` (as part of a longer read):
// checks it and deciphers it as IbFile_ReadPageChecked does, but neither
// reads again nor raises. False when the check fails, the plain page is not
// sound or the cipher refuses it (the buffer is then of no use).
bool IbFile_AcceptPage(IbFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer);
// Enciphers the page in place (when a cipher is open), computes its check
// and writes it.
void IbFile_WritePage(IbFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer);
// Appends the page's before-image to the log (when one is given).
void IbFile_JournalPage(IbFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer, BackupJournal* log);
// Restores one backup-log entry (kinds 1 to 4); false for other kinds. A page
// image of page 0 or 1, of another length, or whose check fails is refused
// (message 4220).
bool IbFile_ApplyBackupEntry(IbFile& f, uint32_t kind, uint32_t value, std::span<const uint8_t> data);

// ---- Creating, checking, opening ----

// A random 64-bit value.
uint64_t IbFile_MakeUniqueId();
// Writes a new header and page 1. `identity` (low, high) may be null.
// A lock-control file carries the unfinished signature, like an infobase,
// until it is set up (IbFile_WriteSignature): a creator that dies before
// then leaves a file that the next open deletes, never one that looks
// complete and lacks its slot page.
void IbFile_CreateHeader(IbFile& f, const uint32_t* identity, uint32_t creation_argument,
                         const SecurityRecord* security, uint32_t kind, std::string_view title);
// Called at named points of a file's creation ("header-written": page 0
// written, page 1 not yet) and of a change of its open mode ("reopened": the
// handle opened again in the new mode, before the slot locks are taken
// again), so that a test can stop a process there. Null: none.
using CreateHook = void (*)(const char* point);
void IbFile_SetCreateHook(CreateHook hook);
// Raises (class 1, with the file name) when the open file is not a usable
// file of the family.
void IbFile_CheckHeader(IbFile& f);
// Opens shared for reading, checks, closes.
void IbFile_CheckVersionByName(std::string_view file_name);
void IbFile_Open(IbFile& f, std::string_view file_name, OpenMode mode, uint32_t kind,
                 std::string_view title, const uint32_t* identity, uint32_t creation_argument,
                 const SecurityRecord* security);
// Writes the complete signature into the version block.
void IbFile_MarkComplete(IbFile& f);
// True when the new mode was had.
bool IbFile_ChangeMode(IbFile& f, OpenMode mode);
// Opening: checks the pass-phrase part; creating: makes it.
void IbFile_ProcessSecurity(IbFile& f, std::span<uint8_t, kSecurityBytes> block,
                            const SecurityRecord& record, OpenMode mode);
// Checks the pass phrase of another open of a file the process has open
// already: when the file was opened with a pass phrase the record must give
// the same one (class 8, message 6002 otherwise). When another opener has
// changed the pass phrase since, the record is checked against the part as
// it is now, and the pass key it gives is kept.
void IbFile_CheckPassPhrase(IbFile& f, const SecurityRecord* record);
// Re-keys the pass-phrase part for a new pass phrase (the old one must open
// it) and keeps the new pass key; no page is rewritten, the content key
// stays. The security block is read, changed and written under a wait lock
// on its range (message 117 after the lock time-out), so that changes of
// several processes follow one another.
void IbFile_ChangePassPhrase(IbFile& f, std::string_view old_phrase, std::string_view new_phrase);
// Test hook: called by IbFile_ChangePassPhrase between re-keying the block
// and writing it back, with the block's lock held.
using PassPhraseHook = void (*)(const char* stage);
void IbFile_SetPassPhraseHook(PassPhraseHook hook);
// The pass-phrase part as stored and the pass key, for a new file with the
// same protection. When another opener has re-keyed the part since this
// one's pass key was checked, the key must still open it: class 8 otherwise
// (the infobase is to be opened again with the new pass phrase).
void IbFile_GetSecurityForCopy(IbFile& f, SecurityCopy* out);
// The block of a backup-log entry kind (2 table block, 3 state block, 4
// title block) as stored: checked and repaired from its copy, but not
// deciphered. What a backup log keeps of a block, and what a rollback
// writes back unchanged.
void IbFile_ReadBlockImage(IbFile& f, uint32_t journal_kind, std::span<uint8_t> buffer);
// Closes the security object, the log driver's infobase handle and the file.
void IbFile_Close(IbFile& f);


}  // namespace kelto::store

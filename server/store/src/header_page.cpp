// The header page and checked page I/O. Locations 2000-2059.
#include "server/store/header_page.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/file.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/last_error.h"
#include "platform/sys/ticks.h"
#include "server/store/src/cipher.h"
#include "server/store/user_slots.h"

namespace kelto::store {

namespace {

using sys::Get16;
using sys::Get32;
using sys::Put16;
using sys::Put32;

const char* Name(const IbFile& f) { return f.file.name.c_str(); }

PassPhraseHook g_pass_phrase_hook = nullptr;  // test hook, set before any change runs

sys::Clock& ClockOf(const IbFile& f) { return f.clock ? *f.clock : sys::SystemClock(); }

[[noreturn]] void Raise(const IbFile& f, uint32_t location, uint32_t message) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, message, Name(f));
}

// Clears the cipher flag for the blocks that are never enciphered, and puts
// it back also when an error passes.
class CipherOff {
 public:
  explicit CipherOff(IbFile& f) : f_(f), saved_(f.cipher_flag) { f.cipher_flag = false; }
  CipherOff(const CipherOff&) = delete;
  CipherOff& operator=(const CipherOff&) = delete;
  ~CipherOff() { f_.cipher_flag = saved_; }

 private:
  IbFile& f_;    // the file whose flag is restored
  bool saved_;   // the flag as it was
};

bool Ciphering(const IbFile& f) { return f.cipher_flag && f.security.cipher_open(); }

// The largest multiple of 8 bytes not above the block's checked part.
uint16_t CipherSpan(size_t n) { return static_cast<uint16_t>(((n - 2) / 8) * 8); }

// Passes a span through the page cipher (header blocks count as page 0, with
// their file offset as the span's offset). A failure of the library leaves
// bytes that are neither plain nor enciphered: raised, never taken as data.
void CipherSpanOf(IbFile& f, bool encipher, PageNo page, uint32_t offset, uint8_t* data, uint16_t length,
                  uint32_t location) {
  const int result = encipher ? Security_EncryptBuffer(f.security, page, offset, data, &length)
                              : Security_DecryptBuffer(f.security, page, offset, data, &length);
  if (result != 0)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, location,
                               "The page cipher failed on page %1!lu! of '%2!s!'.", page, Name(f));
}

// Whether a page passes the cipher. Page 1 (the user-slot table, which every
// process reads and rewrites in place outside the page cache) and freed
// pages (built from zero: they hold a link and nothing else) are stored
// plain, so that their raw readers need no key. The kind is in bytes 0 and
// 1, which the cipher never covers, so the same test holds before and after.
bool PageCiphered(const IbFile& f, PageNo p, const uint8_t* page) {
  return Ciphering(f) && p != 1 && PageKind(page) != kPageKindFreed;
}

// Whether a page read plain from an enciphered file is what is stored plain
// there. Neither the cipher nor the check covers the kind, so an enciphered
// page whose kind was damaged to "freed" still passes its check: its
// ciphertext must not be taken as its contents. A freed page is built from
// zero around its link, which an enciphered page never looks like.
bool PlainPageIsSound(const IbFile& f, PageNo p, const uint8_t* page) {
  if (!Ciphering(f) || p == 1) return true;
  for (size_t i = kPageDataOffset; i < kPageBytes; ++i)
    if (page[i] != 0 && (i < kPageFreeLinkOffset || i >= kPageFreeLinkOffset + 4)) return false;
  return true;
}

bool BlockMatches(std::span<const uint8_t> block, uint16_t seed) {
  const size_t n = block.size();
  return PageCheck_Verify(Get16(block.data() + n - 2), block.first(n - 2), seed) != 0;
}

bool IsSignature(const uint8_t* p, const uint8_t (&sig)[8]) { return std::memcmp(p, sig, 8) == 0; }

// A block whose check failed may have been read while another process was
// rewriting it (its copy is written after it and is stale until then).
// Repairing it from the copy would put the old contents back over the new
// ones. So it is read again: reads into a range another process holds
// locked wait in IbFile_ReadRetry, and a block that still fails but reads
// the same twice over is taken as damaged. Answers whether a sound block was
// read.
bool RereadMain(IbFile& f, uint64_t offset, std::span<uint8_t> buffer, uint16_t seed) {
  std::vector<uint8_t> previous(buffer.begin(), buffer.end());
  sys::Clock& clock = ClockOf(f);
  const uint32_t start = clock.Ticks();
  for (;;) {
    clock.Sleep(10);
    IbFile_ReadRetry(f, offset, buffer);
    if (BlockMatches(buffer, seed)) return true;
    if (std::equal(buffer.begin(), buffer.end(), previous.begin())) return false;
    if (clock.Ticks() - start > f.lock_timeout) return false;
    std::copy(buffer.begin(), buffer.end(), previous.begin());
  }
}

// Restores a damaged block from its copy, after checking that the copy area
// holds a sound header, and writes it back in place. A file too short to hold
// the copy has none: it is refused at once, since a read past its end would
// only be retried as a short read until the lock time-out.
void RepairFromCopy(IbFile& f, uint64_t offset, std::span<uint8_t> buffer, uint16_t seed) {
  // The copy's version block ends furthest of the three copy blocks checked.
  const uint64_t copy_end = std::max(offset + kHeaderCopyOffset + buffer.size(),
                                     kVersionOffset + kHeaderCopyOffset + kVersionBytes);
  if (srv::ServerFile_GetSizeExact(f.file) < copy_end) Raise(f, 2005, kMsgNotInfobase);
  uint8_t version[kVersionBytes];
  uint8_t banner[kBannerBytes];
  uint8_t title[kTitleBytes];
  IbFile_ReadRetry(f, kVersionOffset + kHeaderCopyOffset, version);
  IbFile_ReadRetry(f, kBannerOffset + kHeaderCopyOffset, banner);
  IbFile_ReadRetry(f, kTitleOffset + kHeaderCopyOffset, title);
  const uint8_t* sig = version + 8;
  if (!(IsSignature(sig, kSignatureComplete) || IsSignature(sig, kSignatureUnfinished)) ||
      banner[78] != '\r' || banner[79] != '\n' || title[kTitleEofOffset] != 26)
    Raise(f, 2000, kMsgNotInfobase);
  if (!BlockMatches(version, kVersionSeed))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2001, kMsgCorrupt, Name(f), 0u);
  IbFile_ReadRetry(f, offset + kHeaderCopyOffset, buffer);
  if (!BlockMatches(buffer, seed))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2002, kMsgCorrupt, Name(f), 0u);
  const size_t n = buffer.size();
  uint16_t value;
  PageCheck_Compute(&value, buffer.first(n - 2), seed);
  Put16(buffer.data() + n - 2, value);
  if (srv::ServerFile_Write(f.file, offset, buffer) != n) Raise(f, 2003, kMsgHeaderReadOnly);
}

// A block's before-image is logged as stored (enciphered blocks stay
// enciphered in the log) and written back unchanged by a rollback.
template <size_t N>
void JournalBlock(IbFile& f, uint64_t offset, uint16_t seed, uint32_t kind, BackupJournal* log) {
  if (!log) return;
  CipherOff off(f);
  std::array<uint8_t, N> old;
  IbFile_ReadBlock(f, offset, old, seed);
  log->Append(kind, 0, old);
}

}  // namespace

// ---- Kinds and seeds ----

std::string_view IbFile_KindWord(uint32_t kind) {
  static constexpr std::string_view kWords[] = {"Zezuvaze", "Shadow", "Lock", "Lookup", "Users"};
  return kind < 5 ? kWords[kind] : std::string_view();
}

uint16_t IbFile_FileSeed(const IbFile& f) { return static_cast<uint16_t>(f.id_low ^ f.id_high); }
uint16_t IbFile_PageSeed(const IbFile& f, PageNo page) {
  return static_cast<uint16_t>(f.id_high + page);
}

namespace {

// The lock time-out, read once each time the global state starts: every wait
// of the process (page reads, the multi-user locks, the save queue) uses the
// same limit however often it asks, and asking does not touch the registry.
uint32_t g_lock_timeout = 30000;

void ReadLockTimeout(void*) {
  char buffer[16] = {};
  uint32_t size = sizeof(buffer);
  g_lock_timeout = 30000;
  if (!srv::ServerReg_QueryValue(srv::kRegBoth, "Software\\Kelto\\4\\Server", "TimeoutMilliseconds", buffer,
                                 &size))
    return;
  uint64_t v = 0;
  for (const char* p = buffer; *p >= '0' && *p <= '9'; ++p)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*p - '0'), 0xFFFFFFFEu);
  g_lock_timeout = static_cast<uint32_t>(v);
}

srv::ServerHookNode g_timeout_hook;
const bool g_timeout_registered = [] {
  srv::HookNode_Init(&g_timeout_hook, &ReadLockTimeout, nullptr, 0);
  srv::HookList_Insert(srv::ServerState_GlobalHooks(), &g_timeout_hook);
  return true;
}();

}  // namespace

uint32_t IbFile_LockTimeout() { return g_lock_timeout; }

IbFile::~IbFile() { IbFile_Close(*this); }

// ---- Blocks ----

void IbFile_ReadRetry(IbFile& f, uint64_t offset, std::span<uint8_t> buffer) {
  sys::Clock& clock = ClockOf(f);
  const uint32_t start = clock.Ticks();
  for (;;) {
    size_t done = 0;
    const bool read = f.file.handle.ReadAt(offset, buffer, done);
    if (read && done == buffer.size()) return;
    // Only another user's lock on the range, or a file still being made
    // (a short read), can pass: any other failure comes back at each try,
    // and waiting it out at every read of a rollback's many would hang it.
    // A lock-control file whose signature says it is complete is whole
    // unless damaged: its commits are not synced, and a power cut can leave
    // it shorter than its table says. Waiting would only delay every look
    // at its slots by the time-out; as damage, the file is replaced.
    if (read && f.kind == kKindLock && f.open_mode != OpenMode::kCreate)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2006, kMsgCorrupt, Name(f),
                             static_cast<uint32_t>(offset / kPageBytes));
    if ((!read && sys::GetLastError() != sys::kErrorLockViolation) || clock.Ticks() - start > f.lock_timeout)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2004, kMsgReadFailed,
                        static_cast<int32_t>(buffer.size()), static_cast<uint32_t>(offset >> 32),
                        static_cast<uint32_t>(offset), Name(f));
    clock.Sleep(100);
  }
}

void IbFile_ReadBlock(IbFile& f, uint64_t offset, std::span<uint8_t> buffer, uint16_t seed) {
  IbFile_ReadRetry(f, offset, buffer);
  const size_t n = buffer.size();
  if (n < 10) return;
  if (!BlockMatches(buffer, seed) && !RereadMain(f, offset, buffer, seed))
    RepairFromCopy(f, offset, buffer, seed);
  if (Ciphering(f)) CipherSpanOf(f, false, 0, static_cast<uint32_t>(offset), buffer.data(), CipherSpan(n), 2043);
}

void IbFile_WriteBlock(IbFile& f, uint64_t offset, std::span<uint8_t> buffer, uint16_t seed) {
  const size_t n = buffer.size();
  if (n < 10) return;
  // The caller's buffer stays plain (callers go on reading the fields they
  // wrote); the block is enciphered in a copy. Main and copy hold the same
  // bytes: both are enciphered under the main block's offset.
  std::vector<uint8_t> enciphered;
  std::span<uint8_t> stored = buffer;
  if (Ciphering(f)) {
    enciphered.assign(buffer.begin(), buffer.end());
    stored = enciphered;
    CipherSpanOf(f, true, 0, static_cast<uint32_t>(offset), stored.data(), CipherSpan(n), 2044);
  }
  uint16_t value;
  PageCheck_Compute(&value, stored.first(n - 2), seed);
  Put16(stored.data() + n - 2, value);
  srv::ServerFile_WriteExact(f.file, offset, stored);
  // A block that crosses a sector (the table block) can be torn by a cut,
  // and so can its copy: written with no sync between, one cut can tear
  // both and leave nothing to repair from. With the main block on the disk
  // first, a cut tears one at most, and the other is sound (the new block,
  // or the copy of the last, whose save the log then rolls back). Blocks
  // within one sector are written whole or not at all; a file being made is
  // deleted as unfinished after a cut.
  constexpr uint64_t kSector = 512;  // the smallest a disk writes whole
  const bool tearable = offset / kSector != (offset + n - 1) / kSector;
  // The lock-control file needs no block to survive a cut (its commits
  // are not synced either: infobase_commit.cpp).
  if (tearable && f.open_mode != OpenMode::kCreate && f.kind != kKindLock && !srv::ServerFile_Flush(f.file))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2059, kMsgWriteFailed, static_cast<int32_t>(n),
                           static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset), Name(f));
  srv::ServerFile_WriteExact(f.file, offset + kHeaderCopyOffset, stored);
}

void IbFile_ReadBanner(IbFile& f, std::span<uint8_t, kBannerBytes> buffer) {
  IbFile_ReadRetry(f, kBannerOffset, buffer);
}

void IbFile_WriteBanner(IbFile& f, std::span<const uint8_t, kBannerBytes> buffer) {
  srv::ServerFile_WriteExact(f.file, kBannerOffset, buffer);
  srv::ServerFile_WriteExact(f.file, kBannerOffset + kHeaderCopyOffset, buffer);
}

void IbFile_ReadTitleBlock(IbFile& f, std::span<uint8_t, kTitleBytes> buffer) {
  CipherOff off(f);
  IbFile_ReadBlock(f, kTitleOffset, buffer, kTitleSeed);
}

void IbFile_WriteTitleBlock(IbFile& f, std::span<uint8_t, kTitleBytes> buffer, BackupJournal* log) {
  CipherOff off(f);
  JournalBlock<kTitleBytes>(f, kTitleOffset, kTitleSeed, kJournalTitleBlock, log);
  IbFile_WriteBlock(f, kTitleOffset, buffer, kTitleSeed);
}

void IbFile_ReadVersionBlock(IbFile& f, std::span<uint8_t, kVersionBytes> buffer) {
  CipherOff off(f);
  IbFile_ReadBlock(f, kVersionOffset, buffer, kVersionSeed);
}

void IbFile_WriteVersionBlock(IbFile& f, std::span<uint8_t, kVersionBytes> buffer) {
  CipherOff off(f);
  IbFile_WriteBlock(f, kVersionOffset, buffer, kVersionSeed);
}

void IbFile_ReadIdBlock(IbFile& f, std::span<uint8_t, kIdBytes> buffer) {
  CipherOff off(f);
  IbFile_ReadBlock(f, kIdOffset, buffer, kIdSeed);
}

void IbFile_WriteIdBlock(IbFile& f, std::span<uint8_t, kIdBytes> buffer) {
  CipherOff off(f);
  IbFile_WriteBlock(f, kIdOffset, buffer, kIdSeed);
  f.unique[0] = Get32(&buffer[8]);
  f.unique[1] = Get32(&buffer[12]);
}

void IbFile_ReadSecurityBlock(IbFile& f, std::span<uint8_t, kSecurityBytes> buffer) {
  CipherOff off(f);
  IbFile_ReadBlock(f, kSecurityOffset, buffer, IbFile_FileSeed(f));
}

void IbFile_WriteSecurityBlock(IbFile& f, std::span<uint8_t, kSecurityBytes> buffer) {
  CipherOff off(f);
  IbFile_WriteBlock(f, kSecurityOffset, buffer, IbFile_FileSeed(f));
}

void IbFile_ReadIdTable(IbFile& f, std::span<uint8_t, kIdTableBytes> buffer) {
  IbFile_ReadBlock(f, kIdTableOffset, buffer, IbFile_FileSeed(f));
}

void IbFile_WriteIdTable(IbFile& f, std::span<uint8_t, kIdTableBytes> buffer) {
  IbFile_WriteBlock(f, kIdTableOffset, buffer, IbFile_FileSeed(f));
}

void IbFile_ReadStateBlock(IbFile& f, std::span<uint8_t, kStateBytes> buffer) {
  IbFile_ReadBlock(f, kStateOffset, buffer, IbFile_FileSeed(f));
}

void IbFile_WriteStateBlock(IbFile& f, std::span<uint8_t, kStateBytes> buffer, BackupJournal* log) {
  JournalBlock<kStateBytes>(f, kStateOffset, IbFile_FileSeed(f), kJournalStateBlock, log);
  IbFile_WriteBlock(f, kStateOffset, buffer, IbFile_FileSeed(f));
}

void IbFile_ReadTableBlock(IbFile& f, std::span<uint8_t, kTableBytes> buffer) {
  IbFile_ReadBlock(f, kTableOffset, buffer, IbFile_FileSeed(f));
}

void IbFile_WriteTableBlock(IbFile& f, std::span<uint8_t, kTableBytes> buffer, BackupJournal* log) {
  JournalBlock<kTableBytes>(f, kTableOffset, IbFile_FileSeed(f), kJournalTableBlock, log);
  IbFile_WriteBlock(f, kTableOffset, buffer, IbFile_FileSeed(f));
}

// ---- Pages ----

namespace {

std::span<const uint8_t> PageData(const uint8_t* page) {
  return std::span<const uint8_t>(page + kPageDataOffset, kPageBytes - kPageDataOffset);
}

uint16_t ComputePageCheck(const IbFile& f, const uint8_t* page, uint16_t seed) {
  uint16_t value;
  if (PageUsesBuiltinCheck(page)) {
    PageCheck_Compute(&value, PageData(page), seed);
  } else {
    f.compute(&value, PageData(page), seed);
  }
  return value;
}

bool VerifyPageCheck(const IbFile& f, const uint8_t* page, uint16_t stored, uint16_t seed) {
  return (PageUsesBuiltinCheck(page) ? PageCheck_Verify(stored, PageData(page), seed)
                                : f.verify(stored, PageData(page), seed)) != 0;
}

}  // namespace

void IbFile_ReadPageRaw(IbFile& f, PageNo page, std::span<uint8_t, kPageBytes> buffer) {
  IbFile_ReadRetry(f, uint64_t{page} * kPageBytes, buffer);
}

void IbFile_WritePageRaw(IbFile& f, PageNo page, std::span<const uint8_t, kPageBytes> buffer) {
  srv::ServerFile_WriteExact(f.file, uint64_t{page} * kPageBytes, buffer);
}

void IbFile_ReadPageChecked(IbFile& f, PageNo p, std::span<uint8_t, kPageBytes> buffer, bool journal,
                            BackupJournal* log) {
  uint8_t* page = buffer.data();
  const uint16_t seed = IbFile_PageSeed(f, p);
  const bool journaling = journal && log && f.open_mode < OpenMode::kCreate;
  for (int tries = 11;;) {
    uint64_t mark = 0;
    IbFile_ReadPageRaw(f, p, buffer);
    if (journaling) {
      mark = BackupLog_Tell(*log);
      log->Append(kJournalPage, p, buffer);
    }
    if (VerifyPageCheck(f, page, Get16(page + kPageCheckOffset), seed)) {
      if (PageCiphered(f, p, page))
        CipherSpanOf(f, false, p, kPageDataOffset, page + kPageDataOffset, kPageCipherBytes, 2045);
      else if (!PlainPageIsSound(f, p, page))
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2015, kMsgCorrupt, Name(f), p);
      return;
    }
    if (--tries == 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2010, kMsgCorrupt, Name(f), p);
    if (journaling) log->CutBack(mark);
    srv::ServerFile_Flush(f.file);
    // A check function that disagrees with itself would fail every try.
    if (!VerifyPageCheck(f, page, ComputePageCheck(f, page, seed), seed))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2011, kMsgCheckBug, Name(f), p);
  }
}

bool IbFile_AcceptPage(IbFile& f, PageNo p, std::span<uint8_t, kPageBytes> buffer) {
  uint8_t* page = buffer.data();
  if (!VerifyPageCheck(f, page, Get16(page + kPageCheckOffset), IbFile_PageSeed(f, p))) return false;
  if (!PageCiphered(f, p, page)) return PlainPageIsSound(f, p, page);
  uint16_t length = kPageCipherBytes;
  return Security_DecryptBuffer(f.security, p, kPageDataOffset, page + kPageDataOffset, &length) == 0;
}

namespace {

// The page as it goes to the disk: enciphered in a copy when it passes the
// cipher (the caller's buffer, a page of the cache, stays plain), with its
// check computed over the stored bytes. Answers the bytes to store.
class StoredPage {
 public:
  StoredPage(IbFile& f, PageNo p, std::span<uint8_t, kPageBytes> buffer, uint32_t location) : stored_(buffer) {
    if (PageCiphered(f, p, buffer.data())) {
      copy_ = std::make_unique<std::array<uint8_t, kPageBytes>>();
      std::copy(buffer.begin(), buffer.end(), copy_->begin());
      stored_ = *copy_;
      CipherSpanOf(f, true, p, kPageDataOffset, stored_.data() + kPageDataOffset, kPageCipherBytes, location);
    }
    Put16(stored_.data() + kPageCheckOffset, ComputePageCheck(f, stored_.data(), IbFile_PageSeed(f, p)));
    // The plain page carries the same check value, as it would unciphered.
    if (copy_) Put16(buffer.data() + kPageCheckOffset, Get16(stored_.data() + kPageCheckOffset));
  }
  StoredPage(const StoredPage&) = delete;
  StoredPage& operator=(const StoredPage&) = delete;
  std::span<uint8_t, kPageBytes> bytes() { return stored_; }

 private:
  std::unique_ptr<std::array<uint8_t, kPageBytes>> copy_;  // the enciphered copy, or null
  std::span<uint8_t, kPageBytes> stored_;                  // what goes to the disk
};

}  // namespace

void IbFile_WritePage(IbFile& f, PageNo p, std::span<uint8_t, kPageBytes> buffer) {
  StoredPage stored(f, p, buffer, 2046);
  IbFile_WritePageRaw(f, p, stored.bytes());
}

void IbFile_JournalPage(IbFile& f, PageNo p, std::span<uint8_t, kPageBytes> buffer, BackupJournal* log) {
  if (!log) return;
  // The log keeps the page as stored, so that a rollback writes it back raw.
  StoredPage stored(f, p, buffer, 2047);
  const uint8_t* page = stored.bytes().data();
  log->Append(kJournalPage, p, stored.bytes());
  if (!PageUsesBuiltinCheck(page) &&
      !VerifyPageCheck(f, page, Get16(page + kPageCheckOffset), IbFile_PageSeed(f, p)))
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2012, kMsgCorrupt, Name(f), p);
}

namespace {

// Writes a logged block back (without logging it again) as it was stored.
template <size_t N>
bool RestoreBlock(IbFile& f, std::span<const uint8_t> data,
                 void (*write)(IbFile&, std::span<uint8_t, N>, BackupJournal*)) {
  if (data.size() != N) Raise(f, 2014, kMsgBadBackup);
  CipherOff off(f);
  std::array<uint8_t, N> block;
  std::copy(data.begin(), data.end(), block.begin());
  write(f, block, nullptr);
  return true;
}

}  // namespace

bool IbFile_ApplyBackupEntry(IbFile& f, uint32_t kind, uint32_t value, std::span<const uint8_t> data) {
  auto bad = [&f] { Raise(f, 2013, kMsgBadBackup); };
  switch (kind) {
    case kJournalPage: {
      // Page 0 (the header, restored by its blocks) and page 1 (the user
      // slots, which live users change outside any save) are never logged
      // as page images: such an entry is damage, and writing it back would
      // put an old slot table over the live users' entries.
      if (data.size() != kPageBytes || value < 2) bad();
      if (!PageCheck_Verify(Get16(data.data() + kPageCheckOffset), PageData(data.data()),
                            IbFile_PageSeed(f, value)))
        bad();
      IbFile_WritePageRaw(f, value, std::span<const uint8_t, kPageBytes>(data.data(), kPageBytes));
      return true;
    }
    case kJournalTableBlock:
      return RestoreBlock<kTableBytes>(f, data, &IbFile_WriteTableBlock);
    case kJournalStateBlock:
      return RestoreBlock<kStateBytes>(f, data, &IbFile_WriteStateBlock);
    case kJournalTitleBlock:
      return RestoreBlock<kTitleBytes>(f, data, &IbFile_WriteTitleBlock);
    default:
      return false;
  }
}

// ---- Creating, checking, opening ----

uint64_t IbFile_MakeUniqueId() {
  uint64_t value = 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(&value);
  size_t got = 0;
  while (got < sizeof(value)) {
    const ssize_t n = getrandom(p + got, sizeof(value) - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return value;
}

namespace {

void MakeBanner(uint8_t (&line)[kBannerBytes], uint32_t kind, uint32_t id_low, uint32_t id_high) {
  char text[kBannerBytes + 1];
  std::memset(text, ' ', kBannerBytes - 2);
  const std::string_view word = IbFile_KindWord(kind);
  std::snprintf(text, sizeof(text), "%s%c%s%.*s %08x%08x\r\n", kBannerSignature, kBannerDigit,
                kBannerFixedText, static_cast<int>(word.size()), word.data(), id_high, id_low);
  // The text stops at its NUL; the spaces the line was laid over go on to
  // byte 77, and bytes 78 and 79 are always CR LF.
  const size_t length = std::strlen(text);
  for (size_t i = length + 1; i < kBannerBytes - 2; ++i) text[i] = ' ';
  std::memcpy(line, text, kBannerBytes);
  line[78] = '\r';
  line[79] = '\n';
}

void SetSignature(uint8_t* version, const uint8_t (&sig)[8]) { std::memcpy(version + 8, sig, 8); }

uint32_t FoldTitle(std::string_view title) {
  uint32_t v = 0;
  const size_t words = title.size() / 4;
  for (size_t i = 0; i < words; ++i) v ^= Get32(reinterpret_cast<const uint8_t*>(title.data()) + i);
  for (size_t i = title.size() - title.size() % 4; i < title.size(); ++i)
    v ^= static_cast<uint8_t>(title[i]);
  return v;
}

uint32_t OpenFlags(OpenMode mode, uint32_t kind) {
  uint32_t flags = 0x0001;
  switch (mode) {
    case OpenMode::kRead: flags = 0x0001; break;
    case OpenMode::kShared: flags = 0x0023; break;
    case OpenMode::kExclusive2:
    case OpenMode::kExclusive: flags = 0x0062; break;
    case OpenMode::kCreate: flags = 0x0012; break;
    default: flags = 0x0001; break;
  }
  if (kind == kKindLock && mode != OpenMode::kCreate) flags = 0x0002;
  if ((kind == kKindInfobase || kind == kKindShadow) && !(flags & srv::kServerFileWrite)) flags = 0x0023;
  return flags;
}

void OpenOrRaise(IbFile& f, uint32_t flags, std::string_view name, uint32_t location) {
  const uint32_t error = srv::ServerFile_Open(f.file, flags, name);
  if (error != 0) {
    const std::string text(name);
    sys::SetLastError(error);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, location, kMsgCannotOpen, text.c_str());
  }
}

// Mode 0 when write access was not granted; 1 at most on a shared file.
void SettleMode(IbFile& f, OpenMode shared_above) {
  if (!(f.file.mode & srv::kServerFileWrite)) f.open_mode = OpenMode::kRead;
  else if ((f.file.mode & srv::kServerFileShared) && f.open_mode >= shared_above) f.open_mode = OpenMode::kShared;
}

}  // namespace

namespace {
CreateHook g_create_hook = nullptr;  // test hook, set before any creation runs
}  // namespace

void IbFile_SetCreateHook(CreateHook hook) { g_create_hook = hook; }

void IbFile_CreateHeader(IbFile& f, const uint32_t* identity, uint32_t /*creation_argument*/,
                         const SecurityRecord* security, uint32_t kind, std::string_view title) {
  std::array<uint8_t, kPageBytes> zero{};
  IbFile_WritePageRaw(f, 0, zero);
  f.unique[0] = f.unique[1] = 0;

  if (identity) {
    f.id_low = identity[0];
    f.id_high = identity[1];
  } else {
    const uint64_t unique = IbFile_MakeUniqueId();
    f.id_low = sys::GetTickCount() ^ FoldTitle(title) ^ static_cast<uint32_t>(unique);
    f.id_high = static_cast<uint32_t>(unique >> 32);
  }

  uint8_t banner[kBannerBytes];
  MakeBanner(banner, kind, f.id_low, f.id_high);

  uint8_t title_block[kTitleBytes] = {};
  const size_t title_length = std::min(title.size(), kTitleMaxChars);
  std::memcpy(title_block, title.data(), title_length);
  title_block[kTitleEofOffset] = 26;

  uint8_t version[kVersionBytes] = {};
  Put16(version, kVersionMagic);
  Put16(version + 2, kFormatVersion);
  Put32(version + 4, kind);
  // An infobase is finished by its first commit, a lock-control file once its
  // owner is written; other kinds are complete at once.
  SetSignature(version, kind == kKindInfobase || kind == kKindLock ? kSignatureUnfinished : kSignatureComplete);

  uint8_t id_block[kIdBytes] = {};
  Put32(id_block, f.id_low);
  Put32(id_block + 4, f.id_high);

  uint8_t security_block[kSecurityBytes] = {};
  if (security) IbFile_ProcessSecurity(f, security_block, *security, OpenMode::kCreate);

  uint8_t id_table[kIdTableBytes] = {};
  uint8_t state[kStateBytes] = {};
  uint8_t table[kTableBytes] = {};

  IbFile_WriteBanner(f, banner);
  IbFile_WriteTitleBlock(f, title_block, nullptr);
  IbFile_WriteVersionBlock(f, version);
  IbFile_WriteIdBlock(f, id_block);
  IbFile_WriteSecurityBlock(f, security_block);
  IbFile_WriteIdTable(f, id_table);
  IbFile_WriteStateBlock(f, state, nullptr);
  IbFile_WriteTableBlock(f, table, nullptr);
  if (g_create_hook) g_create_hook("header-written");

  std::array<uint8_t, kPageBytes> slots{};
  slots[kPageKindOffset] = kPageKindUserSlots;
  slots[40] = 1;
  slots[41] = 1;
  IbFile_WritePage(f, 1, slots);
}

void IbFile_CheckHeader(IbFile& f) {
  if (srv::ServerFile_GetSizeExact(f.file) < kHeaderMinFileBytes) Raise(f, 2020, kMsgNotInfobase);
  uint8_t start[32];
  if (srv::ServerFile_Read(f.file, 0, start) != sizeof(start) || start[30] == '3' || start[30] == '4')
    Raise(f, 2021, kMsgUnknownVersion);
  uint8_t version[kVersionBytes];
  IbFile_ReadVersionBlock(f, version);
  const uint8_t* sig = version + 8;
  if (!IsSignature(sig, kSignatureComplete) && !IsSignature(sig, kSignatureUnfinished) &&
      !IsSignature(sig, kSignatureDiscard))
    Raise(f, 2022, kMsgNotInfobase);
  if (Get16(version) != kVersionMagic || Get16(version + 2) != kFormatVersion)
    Raise(f, 2023, kMsgUnknownVersion);
  uint8_t banner[kBannerBytes];
  if (srv::ServerFile_Read(f.file, 0, banner) != kBannerBytes || banner[78] != '\r' || banner[79] != '\n')
    Raise(f, 2024, kMsgNotInfobase);
}

void IbFile_CheckVersionByName(std::string_view file_name) {
  IbFile f;
  OpenOrRaise(f, srv::kServerFileShared, file_name, 2025);
  IbFile_CheckHeader(f);  // the file part closes itself on every path out
}

void IbFile_Open(IbFile& f, std::string_view file_name, OpenMode mode, uint32_t kind,
                 std::string_view title, const uint32_t* identity, uint32_t creation_argument,
                 const SecurityRecord* security) {
  Security_SeedRandom(f.security);
  f.cipher_flag = true;
  f.open_mode = mode == OpenMode::kExclusive2 ? OpenMode::kExclusive : mode;
  const uint32_t flags = OpenFlags(mode, kind);
  OpenOrRaise(f, flags, file_name, 2030);
  f.compute = &PageCheck_Compute;
  f.verify = &PageCheck_Verify;
  SettleMode(f, OpenMode::kExclusive2);
  const bool creating = f.open_mode == OpenMode::kCreate;
  if (creating) IbFile_CreateHeader(f, identity, creation_argument, security, kind, title);

  IbFile_CheckHeader(f);
  uint8_t version[kVersionBytes];
  uint8_t banner[kBannerBytes];
  uint8_t title_block[kTitleBytes];
  uint8_t id_block[kIdBytes];
  IbFile_ReadVersionBlock(f, version);
  IbFile_ReadBanner(f, banner);
  IbFile_ReadTitleBlock(f, title_block);
  IbFile_ReadIdBlock(f, id_block);
  f.id_low = Get32(id_block);
  f.id_high = Get32(id_block + 4);
  f.unique[0] = Get32(id_block + 8);
  f.unique[1] = Get32(id_block + 12);

  if (!creating) {
    const std::string name = f.file.name;
    if (IsSignature(version + 8, kSignatureUnfinished)) {
      srv::ServerFile_Close(f.file);
      sys::DeleteFile(name);
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2031, kMsgNotFinished, name.c_str());
    }
    if (IsSignature(version + 8, kSignatureDiscard) && f.open_mode <= OpenMode::kExclusive) {
      srv::ServerFile_Close(f.file);
      if (sys::DeleteFile(name))
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2032, kMsgNotFinished, name.c_str());
      OpenOrRaise(f, flags, name, 2033);
      SettleMode(f, OpenMode::kExclusive2);
    }
  }
  f.kind = Get32(version + 4);
  f.format_version = Get16(version + 2);

  // Every open checks the part: a file that needs a pass phrase is refused
  // to an open that gives none, rather than read as plain pages.
  uint8_t security_block[kSecurityBytes];
  if (!creating) {
    IbFile_ReadSecurityBlock(f, security_block);
    IbFile_ProcessSecurity(f, security_block, security ? *security : SecurityRecord{}, f.open_mode);
  }
  uint8_t table[kTableBytes];
  IbFile_ReadTableBlock(f, table);
  IbFile_ReadSecurityBlock(f, security_block);
  if (creating) std::memcpy(f.pass_part, security_block + kPassPartOffset, kPassPartBytes);
}

void IbFile_MarkComplete(IbFile& f) {
  CipherOff off(f);
  uint8_t version[kVersionBytes];
  IbFile_ReadVersionBlock(f, version);
  SetSignature(version, kSignatureComplete);
  IbFile_WriteVersionBlock(f, version);
}

bool IbFile_ChangeMode(IbFile& f, OpenMode mode) {
  const OpenMode current = f.open_mode;
  if (mode == current || (mode == OpenMode::kExclusive && current == OpenMode::kCreate)) {
    f.open_mode = mode;
    return true;
  }
  if (mode == OpenMode::kShared && current == OpenMode::kRead && (f.file.mode & srv::kServerFileWrite) &&
      srv::ServerFile_TestWritable(f.file)) {
    f.open_mode = OpenMode::kShared;
    return true;
  }
  if (mode == OpenMode::kRead && current == OpenMode::kShared) {
    f.open_mode = OpenMode::kRead;
    return true;
  }
  uint32_t flags = 0x0001;
  switch (mode) {
    case OpenMode::kShared: flags = 0x0003; break;
    case OpenMode::kExclusive2:
    case OpenMode::kExclusive: flags = 0x0002; mode = OpenMode::kExclusive; break;
    case OpenMode::kCreate: flags = 0x0002; break;
    default: flags = 0x0001; break;
  }
  if ((f.kind == kKindInfobase || f.kind == kKindShadow) && !(flags & srv::kServerFileWrite)) flags = 0x0023;
  const uint32_t old_flags = f.file.mode;
  const std::string name = f.file.name;
  srv::ServerFile_Close(f.file);
  if (srv::ServerFile_Open(f.file, flags, name) != 0) {
    const uint32_t error = srv::ServerFile_Open(f.file, old_flags, name);
    if (error != 0) {
      sys::SetLastError(error);
      srv::ServerError_Throw(srv::kErrClosed, srv::kSysError, 2034, kMsgModeChangeLost, name.c_str());
    }
    SettleMode(f, OpenMode::kExclusive2);
    return false;
  }
  f.open_mode = mode;
  SettleMode(f, OpenMode::kExclusive2);
  if (g_create_hook) g_create_hook("reopened");
  return true;
}

namespace {

std::span<uint8_t, kPassPartBytes> PartOf(std::span<uint8_t, kSecurityBytes> block) {
  return block.subspan<kPassPartOffset, kPassPartBytes>();
}

[[noreturn]] void RaiseSecurity(const IbFile& f, uint32_t location, uint32_t message, int32_t error_class) {
  if (message == kMsgNewerSecurity) Raise(f, location, message);
  srv::ServerError_Throw(error_class, srv::kNoSysError, location, message);
}

void OpenCipher(IbFile& f, std::span<const uint8_t, kPassPartBytes> part,
                std::span<const uint8_t, kContentKeyBytes> content_key, uint32_t location) {
  if (Security_OpenContentCipher(f.security, part, content_key) != 0)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, location,
                               "The page cipher of '%1!s!' could not be started.", Name(f));
}

}  // namespace

void IbFile_ProcessSecurity(IbFile& f, std::span<uint8_t, kSecurityBytes> block,
                            const SecurityRecord& record, OpenMode mode) {
  const std::span<uint8_t, kPassPartBytes> part = PartOf(block);
  Secret<kContentKeyBytes> content_key;
  if (mode != OpenMode::kCreate) {
    std::memcpy(f.pass_part, part.data(), kPassPartBytes);  // the part this open is checked against
    const uint16_t version = Get16(part.data());
    if (version > kSecurityVersion) Raise(f, 2040, kMsgNewerSecurity);
    if (version < kSecurityVersion) return;
    const uint16_t flags = Get16(part.data() + kPartFlags);
    // Enciphered pages without a pass phrase are not a form this system
    // makes: taken as a damaged part, never as plain pages.
    if ((flags & kSecurityEnciphered) && !(flags & kSecurityNeedsPassPhrase)) Raise(f, 2048, kMsgNewerSecurity);
    if ((flags & kSecurityEnciphered) && !(flags & kSecurityWholePage))
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2057,
                                 "The infobase '%1!s!' is enciphered in an earlier form that this version "
                                 "cannot read.",
                                 Name(f));
    if (!(flags & kSecurityNeedsPassPhrase)) return;
    if (record.pass_phrase.empty() && !record.copy_phrase)
      srv::ServerError_Throw(srv::kErrPassPhrase, srv::kNoSysError, 2041, kMsgPassPhrase);
    Secret<kPassPhraseBytes> key;
    if (const uint32_t error = PassPhrase_UnlockContentKey(part, record.pass_phrase, record.copy_phrase,
                                                           key.span(), content_key.span()))
      RaiseSecurity(f, 2049, error, srv::kErrPassPhrase);
    if (flags & kSecurityEnciphered) OpenCipher(f, part, content_key.span(), 2050);
    std::memcpy(f.pass_phrase, key.bytes, kPassPhraseBytes);
    return;
  }
  std::memset(part.data(), 0, kPassPartBytes);
  Put16(part.data(), kSecurityVersion);
  int32_t level = record.level;
  const uint8_t* source_key = nullptr;
  if (record.copy_part && Get16(record.copy_part) == kSecurityVersion) {
    const uint16_t flags = Get16(record.copy_part + kPartFlags);
    if ((flags & kSecurityNeedsPassPhrase) && record.copy_phrase &&
        !PassPhrase_KeyIsEmpty(std::span<const uint8_t, kPassPhraseBytes>(record.copy_phrase, kPassPhraseBytes))) {
      level = (flags & kSecurityEnciphered) ? 2 : 1;
      source_key = record.copy_phrase;
    } else {
      level = 0;
    }
  }
  if (level <= 0) return;
  const uint16_t flags =
      level == 1 ? kSecurityNeedsPassPhrase : kSecurityNeedsPassPhrase | kSecurityEnciphered | kSecurityWholePage;
  Put16(part.data() + kPartFlags, flags);
  Secret<kPassPhraseBytes> key;
  if (const uint32_t error = PassPhrase_UnlockWithCheck(part, record.pass_phrase, source_key, key.span(),
                                                        content_key.span(), PassPhrase_Cost()))
    RaiseSecurity(f, 2051, error, srv::kErrGeneral);
  if (flags & kSecurityEnciphered) OpenCipher(f, part, content_key.span(), 2052);
  std::memcpy(f.pass_phrase, key.bytes, kPassPhraseBytes);
}

void IbFile_CheckPassPhrase(IbFile& f, const SecurityRecord* record) {
  uint8_t block[kSecurityBytes];
  IbFile_ReadSecurityBlock(f, block);
  const std::span<uint8_t, kPassPartBytes> part = PartOf(block);
  if (std::memcmp(part.data(), f.pass_part, kPassPartBytes) != 0) {
    // Re-keyed by another opener since the pass key was checked: the key
    // held would let in a pass phrase that was taken back and refuse the
    // new one. The content key, and so the running cipher, stays the same.
    const uint16_t version = Get16(part.data());
    if (version > kSecurityVersion) Raise(f, 2042, kMsgNewerSecurity);
    Secret<kPassPhraseBytes> key;
    if (version == kSecurityVersion && (Get16(part.data() + kPartFlags) & kSecurityNeedsPassPhrase)) {
      if (!record || (record->pass_phrase.empty() && !record->copy_phrase))
        srv::ServerError_Throw(srv::kErrPassPhrase, srv::kNoSysError, 2056, kMsgPassPhrase);
      Secret<kContentKeyBytes> content_key;
      if (const uint32_t error = PassPhrase_UnlockContentKey(part, record->pass_phrase, record->copy_phrase,
                                                             key.span(), content_key.span()))
        RaiseSecurity(f, 2058, error, srv::kErrPassPhrase);
    }
    std::memcpy(f.pass_phrase, key.bytes, kPassPhraseBytes);
    std::memcpy(f.pass_part, part.data(), kPassPartBytes);
    return;
  }
  const std::span<const uint8_t, kPassPhraseBytes> held(f.pass_phrase, kPassPhraseBytes);
  if (PassPhrase_KeyIsEmpty(held)) return;
  Secret<kPassPhraseBytes> given;
  if (record && record->copy_phrase)
    std::memcpy(given.bytes, record->copy_phrase, kPassPhraseBytes);
  else if (record)
    PassPhrase_MakeKey(record->pass_phrase, given.span());
  if (!Crypto_Equal(given.span(), held))
    srv::ServerError_Throw(srv::kErrPassPhrase, srv::kNoSysError, 2053, kMsgPassPhrase);
}

void IbFile_SetPassPhraseHook(PassPhraseHook hook) { g_pass_phrase_hook = hook; }

void IbFile_ChangePassPhrase(IbFile& f, std::string_view old_phrase, std::string_view new_phrase) {
  // The block is read, re-keyed and written under its lock. Two changes
  // that each read the old block would both succeed, and the file would
  // keep the pass phrase of the one that wrote last while the other went on
  // with a pass key that no longer opens it. Under the lock the second
  // change reads the first one's block, which the old pass phrase no longer
  // opens. Other processes' reads of the block (opens, copies) meet the lock
  // and wait in their read retries until the change is written.
  RangeLockGuard lock;
  IbFile_LockWait(f, kSecurityOffset, kSecurityBytes, f.lock_timeout, lock);
  uint8_t block[kSecurityBytes];
  IbFile_ReadSecurityBlock(f, block);
  Secret<kPassPhraseBytes> key;
  if (const uint32_t error = PassPhrase_Change(PartOf(block), old_phrase, new_phrase, key.span(), PassPhrase_Cost()))
    RaiseSecurity(f, 2054, error, srv::kErrGeneral);
  if (g_pass_phrase_hook) g_pass_phrase_hook("re-keyed");
  IbFile_WriteSecurityBlock(f, block);
  std::memcpy(f.pass_phrase, key.bytes, kPassPhraseBytes);
  std::memcpy(f.pass_part, block + kPassPartOffset, kPassPartBytes);
}

SecurityCopy::~SecurityCopy() { Crypto_Wipe(pass_phrase, sizeof(pass_phrase)); }

void IbFile_GetSecurityForCopy(IbFile& f, SecurityCopy* out) {
  uint8_t block[kSecurityBytes];
  IbFile_ReadSecurityBlock(f, block);
  const std::span<uint8_t, kPassPartBytes> part = PartOf(block);
  const std::span<const uint8_t, kPassPhraseBytes> held(f.pass_phrase, kPassPhraseBytes);
  if (std::memcmp(part.data(), f.pass_part, kPassPartBytes) != 0) {
    // Re-keyed by another opener since this one's pass key was checked. The
    // part and the key go together into the new file, which then opens with
    // the pass phrase of the key: a key that the part as it is now does not
    // take would protect the copy with a pass phrase that was taken back.
    // The part is handed on only when the key still opens it. A part that
    // asks for no pass phrase any more takes the key away: held, it would
    // refuse this process's later opens that give none and let in the
    // phrase that was taken off.
    const uint16_t version = Get16(part.data());
    if (version > kSecurityVersion) Raise(f, 2035, kMsgNewerSecurity);
    const uint16_t flags = version == kSecurityVersion ? Get16(part.data() + kPartFlags) : 0;
    // Enciphered pages without a pass phrase are a damaged part, as at an
    // open: handed on, they would make the copy a file of plain pages.
    if ((flags & kSecurityEnciphered) && !(flags & kSecurityNeedsPassPhrase)) Raise(f, 2037, kMsgNewerSecurity);
    if (!(flags & kSecurityNeedsPassPhrase)) {
      Crypto_Wipe(f.pass_phrase, sizeof(f.pass_phrase));
    } else {
      Secret<kPassPhraseBytes> key;
      Secret<kContentKeyBytes> content_key;
      if (PassPhrase_KeyIsEmpty(held) ||
          PassPhrase_UnlockContentKey(part, {}, f.pass_phrase, key.span(), content_key.span()) != 0)
        srv::ServerError_ThrowText(srv::kErrPassPhrase, srv::kNoSysError, 2036,
                                   "The pass phrase of '%1!s!' was changed by another user.  Open the "
                                   "infobase again with the new pass phrase.",
                                   Name(f));
    }
    std::memcpy(f.pass_part, part.data(), kPassPartBytes);
  }
  std::memcpy(out->part, part.data(), kPassPartBytes);
  std::memcpy(out->pass_phrase, f.pass_phrase, kPassPhraseBytes);
}

void IbFile_ReadBlockImage(IbFile& f, uint32_t journal_kind, std::span<uint8_t> buffer) {
  CipherOff off(f);
  switch (journal_kind) {
    case kJournalTableBlock:
      if (buffer.size() != kTableBytes) break;
      IbFile_ReadBlock(f, kTableOffset, buffer, IbFile_FileSeed(f));
      return;
    case kJournalStateBlock:
      if (buffer.size() != kStateBytes) break;
      IbFile_ReadBlock(f, kStateOffset, buffer, IbFile_FileSeed(f));
      return;
    case kJournalTitleBlock:
      if (buffer.size() != kTitleBytes) break;
      IbFile_ReadBlock(f, kTitleOffset, buffer, kTitleSeed);
      return;
    default:
      break;
  }
  srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2055,
                             "No header block of %1!lu! bytes is logged under the entry kind %2!lu!.",
                             static_cast<uint32_t>(buffer.size()), journal_kind);
}

void IbFile_Close(IbFile& f) {
  Security_Close(f.security);
  Log_CloseInfobase(f.log_driver);
  srv::ServerFile_Close(f.file);
  Crypto_Wipe(f.pass_phrase, sizeof(f.pass_phrase));
}

}  // namespace kelto::store

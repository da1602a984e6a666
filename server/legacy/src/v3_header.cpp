// The header page, block checks and page sealing.
// Locations 5030-5049.
#include "server/legacy/v3_header.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

// The table of the reflected CRC-16 with polynomial 0xA001, built at compile time; t[1] is 0xC0C1.
struct CrcTable {
  uint16_t t[256];
  constexpr CrcTable() : t{} {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned v = i;
      for (int b = 0; b < 8; ++b) v = (v & 1) ? (v >> 1) ^ 0xA001 : v >> 1;
      t[i] = static_cast<uint16_t>(v);
    }
  }
};
constexpr CrcTable kCrc;

// Folds the mask and the running check into one key byte: mask 0x1234 with h 0 gives 0x34 ^ 0x12 =
// 0x26.
uint8_t BlockKey(uint16_t mask, uint16_t h) {
  return static_cast<uint8_t>(mask ^ (mask >> 8) ^ h ^ (h >> 8));
}

// The key byte for page sealing. For h 0x0100, variant 0 gives 0x01, and another variant gives
// 0x20 ^ 0xA5 = 0x85. Sealing and unsealing must use the same variant.
uint8_t PageKey(uint16_t h, uint16_t variant) {
  if (variant == 0) return static_cast<uint8_t>(h ^ (h >> 8));
  return static_cast<uint8_t>((h >> 3) ^ (h << 2) ^ 0xA5);
}

// An unknown kind gets the same word as an infobase.
const char* KindWord(uint16_t kind) {
  switch (kind) {
    case kV3KindInfobase: return "Zezuvaze";
    case kV3KindShadow: return "Shadow";
    case kV3KindLock: return "Lock";
    case kV3KindLookup: return "Lookup";
    case kV3KindUsers: return "Users";
    default: return "Zezuvaze";
  }
}

[[noreturn]] void Corrupt(const V3File& file, uint32_t location, uint32_t number) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgCorrupt, file.display_name(), number);
}

// Never returns 0, because V3Header_Create reads identity 0 as "none given". If getrandom fails, a
// constant mixed with the time and the caller's value is used instead.
uint32_t Draw(uint32_t mix) {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0x9E3779B9u;
  r ^= mix ^ static_cast<uint32_t>(std::time(nullptr));
  return r == 0 ? 1 : r;
}

}  // namespace

// Shifts left and indexes by the high byte, although the table is the reflected one, so a stock
// CRC-16 routine gives other results and cannot replace it. Bytes 1, 2, 3 from h 0 give 0x0001,
// 0x0102, then 0x0200 ^ 0xC0C1 ^ 3 = 0xC2C2.
uint16_t V3Crc16_Step(uint16_t h, uint8_t b) {
  return static_cast<uint16_t>((h << 8) ^ kCrc.t[h >> 8] ^ b);
}

// An empty span returns the seed, and passing an earlier result as the seed continues that check.
uint16_t V3Crc16(std::span<const uint8_t> bytes, uint16_t seed) {
  uint16_t h = seed;
  for (uint8_t b : bytes) h = V3Crc16_Step(h, b);
  return h;
}

// Masks count bytes in place and stores the check value in the two bytes after them, so the buffer
// needs count + 2 bytes. Each key byte depends on the masked bytes before it: with mask 0x1234 a
// first byte 0x41 becomes 0x67, and h is then 0x67. Mask 0 leaves the bytes readable and only adds
// the check.
void V3HeaderBlock_Seal(uint8_t* buffer, size_t count, uint16_t mask) {
  uint16_t h = 0;
  for (size_t i = 0; i < count; ++i) {
    if (mask != 0) buffer[i] ^= BlockKey(mask, h);
    h = V3Crc16_Step(h, buffer[i]);
  }
  sys::Put16(buffer + count, h);
}

// Undoes V3HeaderBlock_Seal and returns 1 when the check value matches. The bytes are unmasked in
// place even when it does not, so after a failure the buffer no longer holds what was read.
int V3HeaderBlock_Check(uint8_t* buffer, size_t count, uint16_t mask) {
  uint16_t h = 0;
  for (size_t i = 0; i < count; ++i) {
    // The key was made from the check before this byte was added, so that value is kept for the
    // unmasking.
    uint16_t before = h;
    h = V3Crc16_Step(h, buffer[i]);
    if (mask != 0) buffer[i] ^= BlockKey(mask, before);
  }
  return h == sys::Get16(buffer + count) ? 1 : 0;
}

// Reads a block and leaves it unmasked in buffer; length includes the two check bytes. If the
// primary copy fails its check, the backup is used and written over the primary, so a read can
// change the file.
void V3HeaderBlock_Read(const V3HeaderFile& hf, uint32_t offset, uint8_t* buffer, uint32_t length,
                        uint16_t mask) {
  V3File& file = *hf.file;
  file.ReadAt(offset, {buffer, length});
  if (V3HeaderBlock_Check(buffer, length - 2, mask)) return;
  uint8_t version[kV3VersionBlockBytes];
  // A file too short for a backup page has no backup to repair from.
  if (file.Size() < kV3BackupOffset + kV3PageBytes) Corrupt(file, 5030, 0);
  // The backup page has to prove itself through its own version block before a block from it may
  // replace the primary.
  file.ReadAt(kV3BackupOffset + kV3VersionBlock, version);
  if (!V3HeaderBlock_Check(version, kV3VersionBlockBytes - 2, kV3VersionMask)) Corrupt(file, 5030, 0);
  uint16_t backup_minor = sys::Get16(version + kV3VbMinor);
  if (backup_minor != 14 && backup_minor != 15) Corrupt(file, 5030, 0);
  file.ReadAt(kV3BackupOffset + offset, {buffer, length});
  if (!V3HeaderBlock_Check(buffer, length - 2, mask)) Corrupt(file, 5030, 0);
  // Repair the primary copy; the caller gets the block unmasked.
  V3HeaderBlock_Seal(buffer, length - 2, mask);
  try {
    file.WriteAt(offset, {buffer, length});
  } catch (const srv::ServerError&) {
    // The buffer was sealed again for the write, so it is unmasked before the error leaves.
    V3HeaderBlock_Check(buffer, length - 2, mask);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5031, kMsgHeaderReadOnly, file.display_name());
  }
  V3HeaderBlock_Check(buffer, length - 2, mask);
}

// Seals in the caller's buffer, whose last two bytes are taken for the check value, and writes the
// block to the primary page and, except for minor 10, to the backup page.
void V3HeaderBlock_Write(const V3HeaderFile& hf, uint32_t offset, uint8_t* buffer, uint32_t length,
                         uint16_t mask) {
  V3HeaderBlock_Seal(buffer, length - 2, mask);
  hf.file->WriteAt(offset, {buffer, length});
  if (hf.minor != 10) hf.file->WriteAt(kV3BackupOffset + offset, {buffer, length});
  // Leave the caller's buffer as it gave it.
  V3HeaderBlock_Check(buffer, length - 2, mask);
}

// Returns 10, 15 or 16; minor 14 is reported as 15. Since it reads through V3HeaderBlock_Read, it
// may also repair a damaged block.
uint16_t V3Header_Check(V3File& file) {
  if (file.Size() < kV3PageBytes) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5032, kMsgNotInfobase, file.display_name());
  }
  // Key 0 is enough here: the header block is stored unmasked and the version block uses the fixed
  // kV3VersionMask, so neither needs the file's own key.
  V3HeaderFile hf{&file, 16, 0, 0};
  uint8_t header[kV3HeaderBlockBytes];
  V3HeaderBlock_Read(hf, kV3HeaderBlock, header, kV3HeaderBlockBytes, 0);
  uint32_t magic = sys::Get32(header + kV3HbMagic);
  // The creating mark is accepted as well, so a file whose first save never completed still
  // passes.
  if ((magic != kV3MagicCreating && magic != kV3MagicFinished) || header[80] != 13 || header[81] != 10 ||
      header[kV3HbEof] != 0x1A) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5033, kMsgNotInfobase, file.display_name());
  }
  uint8_t version[kV3VersionBlockBytes];
  V3HeaderBlock_Read(hf, kV3VersionBlock, version, kV3VersionBlockBytes, kV3VersionMask);
  uint16_t major = sys::Get16(version + kV3VbMajor);
  uint16_t minor = sys::Get16(version + kV3VbMinor);
  if (minor == 16 && major == 3) return 16;
  if (minor == 14 || minor == 15) return 15;
  if (minor == 10) return 10;
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5034, kMsgUnknownVersion, file.display_name());
}

uint16_t V3Header_ReadVersion(std::string_view path) {
  V3File file;
  file.Open(0x01, path);
  uint16_t minor = V3Header_Check(file);
  file.Close();
  return minor;
}

// Lays out the header page, its backup and page 1, and returns the identities and key. An infobase
// keeps the creating mark until V3Header_MarkFinished, which CloseLevelKeep calls after the first
// outermost save.
V3Created V3Header_Create(V3File& file, const V3CreateOptions& o) {
  std::vector<uint8_t> page(kV3PageBytes, 0);
  // Zeroing both pages first leaves defined content in the gaps between the blocks.
  file.WriteAt(0, page);
  file.WriteAt(kV3BackupOffset, page);

  V3Created made;
  const uint16_t title_crc =
      V3Crc16({reinterpret_cast<const uint8_t*>(o.title.data()), o.title.size()});
  made.identity1 = o.identity1 != 0 ? o.identity1 : Draw(title_crc);
  made.identity2 = o.identity2 != 0 ? o.identity2 : Draw(static_cast<uint32_t>(title_crc) << 16);
  // Otherwise the key is the low 16 bits of identity1: 0x00012345 gives 0x2345.
  made.key = (o.minor >= 16 && o.variant == 0) ? o.opener_key : static_cast<uint16_t>(made.identity1);
  V3HeaderFile hf{&file, o.minor, made.key, o.variant};

  uint8_t version[kV3VersionBlockBytes] = {};
  sys::Put16(version + kV3VbMajor, 3);
  sys::Put16(version + kV3VbMinor, o.minor);
  sys::Put32(version + kV3VbIdentity1, made.identity1);
  sys::Put32(version + kV3VbIdentity2, made.identity2);
  sys::Put16(version + kV3VbKind, o.kind);
  sys::Put16(version + kV3VbValueA, o.value_a);
  sys::Put16(version + kV3VbValueB, o.value_b);
  sys::Put32(version + kV3VbAllOnes, 0xFFFFFFFFu);
  // Copies at most one byte less than the field holds, so a zero from the initializer ends the
  // name.
  std::memcpy(version + kV3VbClient, o.client.data(), std::min<size_t>(o.client.size(), kV3VbClientBytes - 1));
  sys::Put16(version + kV3VbVariant, o.variant == 1 ? 1 : 0);
  sys::Put16(version + kV3VbValueC, o.value_c);

  uint8_t header[kV3HeaderBlockBytes];
  std::memset(header, ' ', sizeof header);
  char line[81];
  int n = std::snprintf(line, sizeof line, "%s (%s) (%u)\r\n", kV3CopyrightLine, KindWord(o.kind),
                        static_cast<unsigned>(made.identity1));
  // snprintf returns the length the full text would have had. The cap keeps the closing zero at
  // offset 79 or lower, clear of the CR and LF at 80 and 81.
  n = std::min(n, 79);
  std::memcpy(header, line, n);
  header[n] = 0;
  header[80] = 13;
  header[81] = 10;
  std::memset(header + kV3HbTitle, 0, kV3TitleBytes);
  std::memcpy(header + kV3HbTitle, o.title.data(), std::min<size_t>(o.title.size(), kV3TitleBytes));
  header[kV3HbEof] = 0x1A;
  header[kV3HbEof + 1] = ' ';
  sys::Put32(header + kV3HbMagic, o.kind == kV3KindInfobase ? kV3MagicCreating : kV3MagicFinished);
  sys::Put16(header + kV3HbKind, o.kind);
  sys::Put16(header + kV3HbMajor, 3);
  sys::Put16(header + kV3HbMinor, o.minor);

  uint8_t info[kV3InfoBlockBytes] = {};
  std::memcpy(info, header + kV3HbTitle, kV3TitleBytes);
  uint8_t state[kV3StateBlockBytes] = {};
  uint8_t information[kV3InformationBlockBytes] = {};
  uint8_t reserved[kV3ReservedBlockBytes] = {};

  V3HeaderBlock_Write(hf, kV3HeaderBlock, header, kV3HeaderBlockBytes, 0);
  V3HeaderBlock_Write(hf, kV3VersionBlock, version, kV3VersionBlockBytes, kV3VersionMask);
  V3HeaderBlock_Write(hf, kV3InfoBlock, info, kV3InfoBlockBytes, made.key);
  V3HeaderBlock_Write(hf, kV3StateBlock, state, kV3StateBlockBytes, made.key);
  V3HeaderBlock_Write(hf, kV3InformationBlock, information, kV3InformationBlockBytes, made.key);
  V3HeaderBlock_Write(hf, kV3ReservedBlock1, reserved, kV3ReservedBlockBytes, made.key);
  // The previous write unmasked the buffer again but left its check value in the last two bytes.
  std::memset(reserved, 0, sizeof reserved);
  V3HeaderBlock_Write(hf, kV3ReservedBlock2, reserved, kV3ReservedBlockBytes, made.key);

  std::fill(page.begin(), page.end(), 0);
  sys::Put16(&page[6], kV3PageUser);
  page[40] = 1;
  page[41] = 1;
  V3Page_Write(hf, 1, page.data());
  return made;
}

// The check value covers the mark, so the whole block is read, changed and sealed again rather
// than patched in place.
void V3Header_MarkFinished(const V3HeaderFile& hf) {
  uint8_t header[kV3HeaderBlockBytes];
  V3HeaderBlock_Read(hf, kV3HeaderBlock, header, kV3HeaderBlockBytes, 0);
  sys::Put32(header + kV3HbMagic, kV3MagicFinished);
  V3HeaderBlock_Write(hf, kV3HeaderBlock, header, kV3HeaderBlockBytes, 0);
}

// Works from the last byte down to byte 2, each key byte depending on the sealed bytes above it,
// and stores the check in bytes 0-1. Stopping at 2 also keeps the unsigned index from wrapping.
void V3Page_Seal(uint8_t* page, uint16_t seal_value, uint16_t variant) {
  uint16_t h = seal_value;
  for (size_t i = kV3PageBytes - 1; i >= 2; --i) {
    page[i] ^= PageKey(h, variant);
    h = V3Crc16_Step(h, page[i]);
  }
  sys::Put16(page, h);
}

// Returns 1 when the check matches. It works in place and changes the page even on failure, so a
// caller that needs the stored form must copy it first, as GetPage does for the log.
int V3Page_Unseal(uint8_t* page, uint16_t seal_value, uint16_t variant) {
  uint16_t h = seal_value;
  for (size_t i = kV3PageBytes - 1; i >= 2; --i) {
    uint8_t k = PageKey(h, variant);
    h = V3Crc16_Step(h, page[i]);
    page[i] ^= k;
  }
  return h == sys::Get16(page) ? 1 : 0;
}

void V3Page_ReadSealed(const V3HeaderFile& hf, uint32_t page, uint8_t* buffer) {
  // Widened before multiplying: page 1048576 starts at 2^32, which does not fit in 32 bits.
  hf.file->ReadAt(static_cast<uint64_t>(page) * kV3PageBytes, {buffer, kV3PageBytes});
}

void V3Page_Read(const V3HeaderFile& hf, uint32_t page, uint8_t* buffer) {
  V3Page_ReadSealed(hf, page, buffer);
  if (!V3Page_Unseal(buffer, V3Page_SealValue(hf.key, page), hf.variant)) Corrupt(*hf.file, 5035, page);
}

// Seals a copy, because the caller's buffer may be a page in dirty_ that a V3PageRef still points
// into.
void V3Page_Write(const V3HeaderFile& hf, uint32_t page, const uint8_t* buffer) {
  uint8_t sealed[kV3PageBytes];
  std::memcpy(sealed, buffer, kV3PageBytes);
  V3Page_Seal(sealed, V3Page_SealValue(hf.key, page), hf.variant);
  hf.file->WriteAt(static_cast<uint64_t>(page) * kV3PageBytes, sealed);
}

}  // namespace kelto::legacy

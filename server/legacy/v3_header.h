// The 3.x header page, its block checks and the sealing of every other page.
// Page 0 of every 3.x file (infobase, shadow, lock control, lookup and users
// files) holds seven blocks, each closed by a CRC-16 and most masked; page 2
// holds a backup copy of them (offset + 8192); page 1 is the user page. Every
// other page carries a 16-bit check over its masked bytes. This module reads
// and checks blocks (repairing a block from its backup where the format
// allows), recognises a file as a 3.x infobase with its minor version, writes
// the header page of a new file and seals and unseals pages.
//
// The masking functions, the version block's constant and the drawing of
// identities are this system's own (v3_choices.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/legacy/v3_file.h"

namespace kelto::legacy {

inline constexpr size_t kV3PageBytes = 4096;
inline constexpr uint64_t kV3BackupOffset = 8192;  // page 2 holds page 0's blocks here

// ---- Stored layout of page 0 (cannot be changed without a compatibility break) ----
inline constexpr uint32_t kV3HeaderBlock = 0, kV3HeaderBlockBytes = 264;
inline constexpr uint32_t kV3VersionBlock = 520, kV3VersionBlockBytes = 256;
inline constexpr uint32_t kV3StateBlock = 776, kV3StateBlockBytes = 734;
inline constexpr uint32_t kV3InfoBlock = 1510, kV3InfoBlockBytes = 320;
inline constexpr uint32_t kV3InformationBlock = 1830, kV3InformationBlockBytes = 214;
inline constexpr uint32_t kV3ReservedBlock1 = 2044, kV3ReservedBlock2 = 3070, kV3ReservedBlockBytes = 1026;
inline constexpr uint32_t kV3UserLockBytes = 264;  // 264 + slot: a user's liveness byte

// Header block fields.
inline constexpr uint32_t kV3HbTitle = 82, kV3TitleBytes = 128;
inline constexpr uint32_t kV3HbEof = 210, kV3HbMagic = 212, kV3HbKind = 216, kV3HbMajor = 218,
                          kV3HbMinor = 220;
inline constexpr uint32_t kV3MagicCreating = 0x12345678, kV3MagicFinished = 0x89ABCDEF;

// Version block fields (offsets within the block).
inline constexpr uint32_t kV3VbMajor = 0, kV3VbMinor = 2, kV3VbIdTable = 4, kV3VbIdentity1 = 184,
                          kV3VbIdentity2 = 188, kV3VbKind = 192, kV3VbValueA = 194, kV3VbValueB = 196,
                          kV3VbAllOnes = 198, kV3VbClient = 202, kV3VbClientBytes = 20,
                          kV3VbVariant = 222, kV3VbValueC = 224;

// File kinds.
inline constexpr uint16_t kV3KindInfobase = 0, kV3KindShadow = 1, kV3KindLock = 2, kV3KindLookup = 3,
                          kV3KindUsers = 4;
// Page types (bytes 6-7 of a sealed page).
inline constexpr uint16_t kV3PageFree = 1, kV3PageChain = 2, kV3PageNode = 3, kV3PageLeaf = 4,
                          kV3PageUser = 5, kV3PageLanguage = 6, kV3PageNames = 7, kV3PageArray = 8;

// ---- CRC and block checks ----

// The CRC-16 step of this family: h = (h << 8) ^ T[h >> 8] ^ b with the
// CRC-16/ARC table.
uint16_t V3Crc16_Step(uint16_t h, uint8_t b);
uint16_t V3Crc16(std::span<const uint8_t> bytes, uint16_t seed = 0);

// Masks `count` bytes (when mask is not 0) and stores their CRC after them.
void V3HeaderBlock_Seal(uint8_t* buffer, size_t count, uint16_t mask);
// Unmasks the `count` stored bytes in place (when mask is not 0); 1 when the
// CRC matches the two bytes after them.
int V3HeaderBlock_Check(uint8_t* buffer, size_t count, uint16_t mask);

// What the header code knows of an open file.
struct V3HeaderFile {
  V3File* file = nullptr;
  uint16_t minor = 16;  // the file's minor version as stored (10 writes no backups)
  uint16_t key = 0;     // the file's masking key
  uint16_t variant = 0;  // page sealing variant: 0 A, 1 B
};

// Reads and checks a block of page 0 (length with its CRC); repairs it from
// its backup when the backup version block names minor 14 or 15 (4172 when it
// cannot, 4173 when the repair cannot be written).
void V3HeaderBlock_Read(const V3HeaderFile& hf, uint32_t offset, uint8_t* buffer, uint32_t length,
                        uint16_t mask);
// Seals and writes a block, and its backup unless the minor version is 10.
void V3HeaderBlock_Write(const V3HeaderFile& hf, uint32_t offset, uint8_t* buffer, uint32_t length,
                         uint16_t mask);

// ---- Recognition ----

// Recognises an open file as a 3.x file: its normalised minor version (10, 15
// or 16). 4169 when it is not one, 4170 for a version this server does not
// know, 4172 for a damaged header.
uint16_t V3Header_Check(V3File& file);
// Opens the file read-only, checks it and closes it.
uint16_t V3Header_ReadVersion(std::string_view path);

// ---- Creation ----

struct V3CreateOptions {
  uint16_t kind = kV3KindInfobase;
  uint16_t minor = 16;    // 10, 14, 15 or 16
  uint16_t variant = 0;   // page sealing: 0 A, 1 B
  uint16_t value_a = 0, value_b = 0, value_c = 0;  // creator values, stored and returned
  std::string client;     // the only client allowed to open the file, or empty
  std::string title;
  uint16_t opener_key = 0;  // the masking key of a minor-16 variant-A file
  // Identity words; 0 draws them (getrandom, the clock and the title).
  uint32_t identity1 = 0, identity2 = 0;
};

// The values a new file's header page was written with.
struct V3Created {
  uint32_t identity1 = 0, identity2 = 0;
  uint16_t key = 0;
};

// Writes the header page, its backup and the first user page of a new file
// (the file is open for writing).
V3Created V3Header_Create(V3File& file, const V3CreateOptions& options);
// Rewrites the header block with the finished magic (primary and backup).
void V3Header_MarkFinished(const V3HeaderFile& hf);

// ---- Pages ----

// Seals a page in place (bytes 0-1 receive its check) and unseals it; unseal
// answers 1 when the check matches.
void V3Page_Seal(uint8_t* page, uint16_t seal_value, uint16_t variant);
int V3Page_Unseal(uint8_t* page, uint16_t seal_value, uint16_t variant);
inline uint16_t V3Page_SealValue(uint16_t key, uint32_t page) { return static_cast<uint16_t>(key + page); }

// Reads a page and unseals it (4172 with the page number when its check fails).
void V3Page_Read(const V3HeaderFile& hf, uint32_t page, uint8_t* buffer);
// Reads a page as stored, still sealed (for before-images).
void V3Page_ReadSealed(const V3HeaderFile& hf, uint32_t page, uint8_t* buffer);
// Seals a copy of the buffer and writes it at page * 4096.
void V3Page_Write(const V3HeaderFile& hf, uint32_t page, const uint8_t* buffer);

}  // namespace kelto::legacy

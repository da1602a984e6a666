// The constants of the 3.x file format that the format leaves to each
// implementation, chosen here once. Files that this system writes (the
// fixture writer, the lock control files and backout logs of a writer) and
// files it reads use these: a 3.x file written by another implementation is
// read only by that implementation. Every value is stored in files and cannot
// be changed without a compatibility break.
//
// Header block masking (V3HeaderBlock_Seal and _Check): a block's mask value
// m (0 = no masking) and the running CRC-16 h before each byte's step give the
// byte's key k = (m ^ (m >> 8) ^ h ^ (h >> 8)) & 0xFF; a byte is stored as the
// plain byte xor k, and the CRC runs over the stored bytes.
//
// Page sealing (V3Page_Seal and _Unseal): bytes 4095 down to 2 are masked in
// that order with a key taken from the running check h (seeded with the seal
// value, the masking key plus the page number): variant A uses
// k = (h ^ (h >> 8)) & 0xFF, variant B k = ((h >> 3) ^ (h << 2) ^ 0xA5) & 0xFF;
// the check runs over the stored bytes and is kept in bytes 0-1.
//
// Identity: identity words 1 and 2 of a new file are drawn from getrandom
// mixed with the clock and the title's CRC; a minor-16 file of variant A
// takes its masking key from its opener, which passes kV3OpenerKey.
#pragma once

#include <cstdint>

namespace kelto::legacy {

// The version block's fixed mask value.
inline constexpr uint16_t kV3VersionMask = 0x5A3C;
// The masking key that this system's openers pass for minor-16 files sealed
// with variant A (the one case where the key is not identity word 1).
inline constexpr uint16_t kV3OpenerKey = 0x2D61;
// The number written into the text line of a backout log header.
inline constexpr uint32_t kV3LogLineNumber = 0;
// The one-byte mask of stored user passwords of minor versions 14 to 16 (a
// byte above 0x7F: the xor of two text bytes below 0x80 never cancels it, so
// a stored password holds no zero).
inline constexpr uint8_t kV3PasswordMask = 0xC3;
// The maker's name in the text line of every header block.
inline constexpr const char* kV3CopyrightLine = "Copyright (c) Kelto Software";

}  // namespace kelto::legacy

// The pass-phrase part of the header's security block: what a protected file
// stores of its pass phrase and of the key that enciphers its pages.
//
// Everything in this header is a stored layout or a stored constant: none of
// it can be changed without a compatibility break.
//
// The part is 48 bytes at security block offset 48 (file offset 336), never
// enciphered:
//
//   part offset  bytes  field
//        0         2    security version (1027)
//        2         2    flags: bit 0 a pass phrase is required, bit 1 pages are enciphered,
//                       bit 2 (with bit 1) the cipher covers bytes 4-4095 of each page
//        4        16    salt of the key derivation (random, new at every change)
//       20         1    log2 N of scrypt
//       21         1    r of scrypt
//       22         1    p of scrypt
//       23         1    scheme (1)
//       24        24    AES-128 key wrap (RFC 3394, default IV) of the 16-byte
//                       content key under the key derived from the pass phrase
//
// The key that unlocks the part is scrypt(pass key bytes 4-35, salt, N, r, p)
// cut to 16 bytes. The pass key is 66 bytes, the size of the file part's pass
// phrase field: u16 form 1, u16 0, SHA-256 of kPassKeyLabel followed by the
// pass phrase as UTF-16LE (each 1252 character mapped to Unicode, no
// terminator), then 30 zero bytes; all zero means no pass phrase. Holding it
// is as good as holding the pass phrase.
//
// A wrong pass phrase makes the unwrap fail its integrity check, so the part
// needs no separate check value (a false accept has a chance of 2^-64).
//
// The content key enciphers the pages: HKDF-SHA256 (no salt, info
// kPageCipherInfo) of it gives 32 bytes, the data key and the tweak key of
// AES-128-XTS. The 16-byte tweak of a span is u64 LE page, u32 LE offset of
// the span in the page (or in the file, for header blocks, which count as
// page 0), u32 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto::store {

// ---- The part in the security block ----

inline constexpr size_t kPassPartOffset = 48;  // in the security block
inline constexpr size_t kPassPartBytes = 48;
inline constexpr uint16_t kSecurityVersion = 1027;
inline constexpr uint16_t kSecurityNeedsPassPhrase = 0x0001;  // flag bit 0
inline constexpr uint16_t kSecurityEnciphered = 0x0002;       // flag bit 1
// Flag bit 2, set with bit 1: the cipher covers bytes 4-4095 of a page. An
// enciphered part without it is of the earlier form, whose pages kept their
// last four bytes plain; such a file is refused, never misread.
inline constexpr uint16_t kSecurityWholePage = 0x0004;

inline constexpr size_t kPartVersion = 0;   // u16
inline constexpr size_t kPartFlags = 2;     // u16
inline constexpr size_t kPartSalt = 4;      // 16 bytes
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kPartLog2N = 20;    // u8
inline constexpr size_t kPartR = 21;        // u8
inline constexpr size_t kPartP = 22;        // u8
inline constexpr size_t kPartScheme = 23;   // u8
inline constexpr size_t kPartWrapped = 24;  // 24 bytes
inline constexpr size_t kWrappedBytes = 24;
static_assert(kPartWrapped + kWrappedBytes == kPassPartBytes);

inline constexpr uint8_t kVerifierScheme = 1;
inline constexpr uint8_t kVerifierR = 8;
inline constexpr uint8_t kVerifierP = 1;

// What an open accepts of the cost fields: a hostile header must not make a
// derivation take more time or memory than this.
inline constexpr uint8_t kMinLog2N = 10;
inline constexpr uint8_t kMaxLog2N = 20;
inline constexpr uint8_t kMaxR = 16;
inline constexpr uint8_t kMaxP = 4;
inline constexpr uint64_t kMaxScryptBytes = uint64_t{256} << 20;  // 128 * r * N
// The cost of new parts when the server value "PassPhraseCost" is missing.
inline constexpr uint8_t kDefaultLog2N = 15;

// ---- The pass key ----

inline constexpr size_t kPassPhraseBytes = 66;  // the file part's pass phrase field
inline constexpr uint16_t kPassKeyForm = 1;
inline constexpr size_t kPassKeyDigest = 4;     // 32 bytes of SHA-256
inline constexpr size_t kPassKeyDigestBytes = 32;
inline constexpr char kPassKeyLabel[] = "KeltoPP1";  // 8 bytes, no NUL hashed

// ---- The content key and the page cipher ----

inline constexpr size_t kContentKeyBytes = 16;
inline constexpr char kPageCipherInfo[] = "Kelto page cipher 1";  // no NUL

// The decoded cost fields of a part.
struct PassPartCost {
  uint8_t log2n = 0;
  uint8_t r = 0;
  uint8_t p = 0;
  uint8_t scheme = 0;
};

// The part's cost fields; false when an open must refuse them (a scheme
// other than 1 or a cost outside the limits above).
bool PassPart_ReadCost(std::span<const uint8_t, kPassPartBytes> part, PassPartCost* cost);

}  // namespace kelto::store

// The 16-bit check of infobase-family files: it ends every header block and
// protects every other page (bytes 2 and 3, over bytes 4 to 4095), each
// with its own seed. Stored in every file: the function cannot be changed
// without a compatibility break.
//
// A 16-bit register a starts at the seed; for each byte c:
// a = T1[a >> 8] ^ T2[a & 255] ^ c, with T1 the reflected CRC-16 table of
// 0xA001 and T2 a linear table. Over "abc" with seed 0 it gives 0x4861.
#pragma once

#include <cstdint>
#include <span>

namespace kelto::store {

void PageCheck_Compute(uint16_t* value, std::span<const uint8_t> data, uint16_t seed);
// True when the stored value matches.
bool PageCheck_Verify(uint16_t stored, std::span<const uint8_t> data, uint16_t seed);

// The check functions a file may install for pages without the built-in
// check flag (page_format.h).
using PageCheckComputeFn = void (*)(uint16_t* value, std::span<const uint8_t> data, uint16_t seed);
using PageCheckVerifyFn = bool (*)(uint16_t stored, std::span<const uint8_t> data, uint16_t seed);

}  // namespace kelto::store

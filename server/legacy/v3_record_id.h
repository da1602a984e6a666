// The 16-byte record ids under which 3.x records reach 4.x clients: the
// record's position key, each component + 1 as a big-endian bijective
// base-128 number (every byte of a number but its last with bit 7 set),
// then a terminating 0 and zeros to the end; the sixteenth byte is never
// used.
#pragma once

#include <cstdint>

#include "server/legacy/v3_hitset.h"

namespace kelto::legacy {

// False when the packed key with its terminating 0 does not fit in 15
// bytes (such a key has no id).
bool V3RecordId_Pack(const V3PositionKey& key, uint8_t out[16]);
// False when the bytes hold no key: no terminating 0 in the 16 bytes, no
// component before it, a component past 32 bits or more than 64 of them.
bool V3RecordId_Unpack(const uint8_t in[16], V3PositionKey& key);

}  // namespace kelto::legacy

// Record ids from clients read back into position keys: any 16 bytes give a
// key or a refusal, and a key that has an id gives back the bytes it came
// from (the packed form is the only one of its key) up to its terminating 0.
//
// Input: up to 16 bytes of an id (shorter inputs are padded with zeros).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/legacy/v3_record_id.h"

using namespace kelto::legacy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t id[16] = {};
  std::memcpy(id, data, size < 16 ? size : 16);
  V3PositionKey key;
  if (!V3RecordId_Unpack(id, key)) return 0;
  if (key.count == 0 || key.count > kV3KeyMaxComponents) std::abort();
  uint8_t again[16];
  if (!V3RecordId_Pack(key, again)) return 0;
  // The terminating 0 is the first 0 that starts a value: a byte 0 that
  // ends a value of several bytes (the low 7 bits of 128, 256, ...) is part
  // of the key.
  size_t end = 0;
  while (again[end] != 0) {
    while ((again[end] & 0x80) != 0) ++end;
    ++end;
  }
  if (std::memcmp(id, again, end + 1) != 0) std::abort();
  for (size_t i = end + 1; i < 16; ++i) {
    if (again[i] != 0) std::abort();
  }
  return 0;
}

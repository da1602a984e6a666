// The page check of infobase-family files.
#include "server/store/page_check.h"

namespace kelto::store {

namespace {

// ---- The check tables ----

struct CheckTables {
  uint16_t t1[256];
  uint16_t t2[256];
};

constexpr CheckTables MakeTables() {
  CheckTables t{};
  constexpr uint16_t kBits[8] = {0xD219, 0xA0F2, 0x4524, 0x8A48, 0x1051, 0x20A3, 0x4146, 0x828C};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    t.t1[i] = static_cast<uint16_t>(c);
    uint16_t v = 0;
    for (int k = 0; k < 8; ++k)
      if (i & (1u << k)) v ^= kBits[k];
    t.t2[i] = v;
  }
  return t;
}

constexpr CheckTables kTables = MakeTables();
static_assert(kTables.t1[1] == 0xC0C1 && kTables.t1[128] == 0xA001);


}  // namespace

// ---- The page check ----

void PageCheck_Compute(uint16_t* value, std::span<const uint8_t> data, uint16_t seed) {
  uint16_t a = seed;
  for (uint8_t c : data) a = static_cast<uint16_t>(kTables.t1[a >> 8] ^ kTables.t2[a & 0xFF] ^ c);
  *value = a;
}

bool PageCheck_Verify(uint16_t stored, std::span<const uint8_t> data, uint16_t seed) {
  uint16_t value;
  PageCheck_Compute(&value, data, seed);
  return value == stored;
}

}  // namespace kelto::store

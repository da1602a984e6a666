// The words of a dictionary record's 3.x text collected as a word list: the
// text comes from a dictionary infobase, which may be damaged. Whatever the
// bytes, the list keeps to its room and holds only words: characters from
// 31 up, never a space, "," or ".", each ended by one zero byte (the last
// may be cut short without one when the room ran out).
//
// Input: byte 0 picks the fields collected (0 the whole text, 1 field 20,
// 2 fields 20 and 21, 3 field 21); the rest is the record's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "server/legacy/v3_dictionary.h"

using namespace kelto::legacy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr uint32_t kFields[4][2] = {{0, 0}, {20, 0}, {20, 21}, {21, 0}};
  const auto& fields = kFields[data[0] & 3];
  const std::vector<uint8_t> text(data + 1, data + size);
  const std::string list = V3Dictionary_Collect(std::span<const uint8_t>(text), fields[0], fields[1]);
  if (list.size() > kV3WordListBytes) std::abort();
  if (!list.empty() && list[0] == '\0') std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    const auto c = static_cast<uint8_t>(list[i]);
    if (c == 0) {
      if (i > 0 && list[i - 1] == '\0') std::abort();
      continue;
    }
    if (c < 31 || c == ' ' || c == ',' || c == '.') std::abort();
  }
  return 0;
}

// The pass-phrase part of an infobase's security block, as an open and a
// change of pass phrase read it: its costs are decoded and refused beyond
// their limits, the pass phrase is checked against its wrapped key, and a
// change either succeeds or leaves the part as it was. Whatever the bytes,
// the answer is 0 or one of the documented messages, never an access outside
// a buffer or a derivation beyond the limits.
//
// Input: byte 0 the pass phrase's length n (at most 32), then n bytes of
// pass phrase, then the 48 bytes of the part (missing bytes are zero).
// Parts whose cost is above 2^11 are only decoded, not derived, so that one
// input stays fast; the limits themselves are checked on every input.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/srvutil/messages.h"
#include "server/store/pass_phrase_part.h"
#include "server/store/security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(std::min<size_t>(data[0], 32), size - 1);
  const std::string_view phrase(reinterpret_cast<const char*>(data + 1), n);
  std::array<uint8_t, kPassPartBytes> part{};
  std::memcpy(part.data(), data + 1 + n, std::min(kPassPartBytes, size - 1 - n));

  PassPartCost cost;
  const bool accepted = PassPart_ReadCost(part, &cost);
  if (accepted && (cost.log2n < kMinLog2N || cost.log2n > kMaxLog2N || cost.r > kMaxR || cost.p > kMaxP ||
                   128 * uint64_t{cost.r} << cost.log2n > kMaxScryptBytes))
    std::abort();
  const uint16_t version = uint16_t(part[0] | part[1] << 8);
  const uint16_t flags = uint16_t(part[2] | part[3] << 8);
  const bool derives = version == kSecurityVersion && (flags & kSecurityNeedsPassPhrase) && accepted;
  if (derives && cost.log2n > 11) return 0;

  std::array<uint8_t, kPassPhraseBytes> key{};
  std::array<uint8_t, kContentKeyBytes> content_key{};
  const uint32_t unlocked = PassPhrase_UnlockContentKey(part, phrase, nullptr, key, content_key);
  if (unlocked != 0 && unlocked != kelto::kMsgPassPhrase && unlocked != kelto::kMsgNewerSecurity) std::abort();
  // Without a derivation the answer is "no pass phrase needed" or a refusal
  // of the part, never a verdict on the pass phrase.
  if (!derives && unlocked == kelto::kMsgPassPhrase) std::abort();

  const std::array<uint8_t, kPassPartBytes> before = part;
  std::array<uint8_t, kPassPhraseBytes> new_key{};
  const uint32_t changed = PassPhrase_Change(part, phrase, "new", new_key, kMinLog2N);
  if (changed != 0) {
    if (part != before) std::abort();
    if (changed != kelto::kMsgPassPhrase && changed != kelto::kMsgNewerSecurity &&
        changed != kelto::kMsgPassPhraseUnchanged)
      std::abort();
  } else {
    // Re-keyed: the new pass phrase opens it.
    if (PassPhrase_UnlockContentKey(part, "new", nullptr, key, content_key) != 0) std::abort();
  }
  return 0;
}

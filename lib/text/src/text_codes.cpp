// Record-text items, the link-type table and the compressed identifier.
// Locations 1500-1519 (the codec's block 1500-1599 is shared by its files:
// codes 1500-1519, encoder 1520-1549, decoder 1550-1589, element stream
// 1590-1599).
#include "lib/text/text_codes.h"

#include "lib/text/src/text_internal.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/text1252.h"

namespace kelto::text {

namespace text_internal {

void RaiseBadText(uint32_t location) { TextError_Raise(location, kMsgBadText); }

void RaiseInvalidData(uint32_t location) { TextError_Raise(location, kMsgInvalidData); }

void RaiseCanceled(uint32_t location) { TextError_Raise(location, kMsgCanceled); }

}  // namespace text_internal

// Returns the index of the first entry equal to the name without regard to case, or -1. Sizes are
// compared first, so a mere prefix does not match.
int LinkType_Find(std::string_view name) {
  for (size_t i = 0; i < kLinkTypeCount; ++i) {
    const std::string_view entry = kLinkTypeNames[i];
    if (entry.size() != name.size()) continue;
    size_t k = 0;
    while (k < name.size() && sys::Upper1252(static_cast<unsigned char>(name[k])) ==
                                  sys::Upper1252(static_cast<unsigned char>(entry[k])))
      ++k;
    if (k == name.size()) return static_cast<int>(i);
  }
  return -1;
}

// Returns an item's length and whether it is transient. The length can exceed the bytes given: a
// cut-off header yields the count needed to read further, and the flag is final only once the
// length fits.
TextItemLength TextCode_ItemLength(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {0, false};
  const uint8_t code = bytes[0];
  if (code >= 32) return {1, false};
  if (code == kCodeAttribute) {
    if (bytes.size() < 2) return {2, false};
    const uint8_t attr = bytes[1];
    return {2, attr >= kAttrTagged && attr != kAttrUnderlineDouble};
  }
  if (code < 16) return {1, code >= kCodePageMark};
  // A long item: code, sub-code, one- or two-byte length.
  if (bytes.size() < 3) return {3, false};
  const uint8_t sub = bytes[1];
  const bool transient = code >= kCodeTransparent || (code == kCodeObject && sub >= kSubRecordId);
  if (bytes[2] < 0x80) return {code == kCodeTransparent ? 3 : 3 + size_t(bytes[2]), transient};
  if (bytes.size() < 4) return {4, transient};
  // The length covers the header alone, so a caller stepping by it lands on the enclosed bytes.
  if (code == kCodeTransparent) return {4, true};
  // The length is big-endian without its top bit: 81 05 is 261, making an item of 265 bytes.
  return {4 + ((size_t(bytes[2] & 0x7F) << 8) | bytes[3]), transient};
}

// Writes a header with two bits per word (0 zero, 1 raw little-endian, 2 packed), then the nonzero
// words. The caller must provide room for up to 17 bytes. Words 5, 0, 0xFFFFFFFF, 0 give 12 05 FF
// FF FF FF.
uint8_t* IdCodec_Compress(uint8_t* out, const tagNFOID& id) {
  uint8_t* header = out++;
  uint8_t codes = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = id.w[i];
    if (v == 0) continue;
    if (v > kPackedDigitsMax) {
      codes |= uint8_t(1u << (2 * i));
      for (int k = 0; k < 4; ++k) *out++ = uint8_t(v >> (8 * k));
      continue;
    }
    codes |= uint8_t(2u << (2 * i));
    // Bijective digits: each continuation counts one more, so 128 is 80 00.
    if (v < 128) {
      *out++ = uint8_t(v);
    } else if (v < 16512) {
      // 300 leaves 172 and is written 81 2C.
      const uint32_t r = v - 128;
      *out++ = uint8_t(0x80 | (r >> 7));
      *out++ = uint8_t(r & 0x7F);
    } else {
      // 16512 is 128 + 16384, the values that shorter forms cover. 20000 leaves 3488, written 80
      // 9B 20.
      const uint32_t r = v - 16512;
      *out++ = uint8_t(0x80 | (r >> 14));
      *out++ = uint8_t(0x80 | ((r >> 7) & 0x7F));
      *out++ = uint8_t(r & 0x7F);
    }
  }
  *header = codes;
  return out;
}

// Returns the position after the identifier, or null when the input ends early; words decoded
// before that point are already stored in id.
const uint8_t* IdCodec_Decompress(const uint8_t* in, const uint8_t* end, tagNFOID& id) {
  if (in >= end) return nullptr;
  const uint8_t codes = *in++;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = 0;
    switch ((codes >> (2 * i)) & 3) {
      case 1:
        if (end - in < 4) return nullptr;
        v = sys::Get32(in);
        in += 4;
        break;
      case 2: {
        if (in >= end) return nullptr;
        uint8_t b = *in++;
        v = b & 0x7F;
        // Adding one before each shift undoes the bias: 81 2C gives (1 + 1) * 128 + 44 = 300. The
        // third byte ends the number whatever its top bit.
        for (int digits = 1; (b & 0x80) && digits < 3; ++digits) {
          if (in >= end) return nullptr;
          b = *in++;
          v = ((v + 1) << 7) | (b & 0x7F);
        }
        break;
      }
      default:
        break;
    }
    id.w[i] = v;
  }
  return in;
}

}  // namespace kelto::text

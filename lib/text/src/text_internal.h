// Internals shared by the record-text encoder, decoder and element stream:
// raising the codec's errors and reading item data within its bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "lib/srvutil/messages.h"  // generated: the names of the message ids
#include "lib/text/text_codes.h"
#include "lib/text/text_error.h"
#include "platform/sys/le_bytes.h"

namespace kelto::text {

namespace text_internal {

// Cut-off or damaged record text: class 1, message 1026.
[[noreturn]] void RaiseBadText(uint32_t location);
// An element the encoder cannot store (an argument out of range): class 1,
// message 1004.
[[noreturn]] void RaiseInvalidData(uint32_t location);
// The sink refused bytes: class 1, message 1029.
[[noreturn]] void RaiseCanceled(uint32_t location);

// Reads the fields of one item's data; running past its end is damaged text.
class DataReader {
 public:
  explicit DataReader(std::span<const uint8_t> data) : p_(data.data()), end_(p_ + data.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* position() const { return p_; }

  uint8_t U8() { return *Take(1); }
  int32_t S8() { return static_cast<int8_t>(*Take(1)); }
  uint16_t U16() {
    return sys::Get16(Take(2));
  }
  int32_t S16() { return static_cast<int16_t>(U16()); }
  uint32_t U32() {
    return sys::Get32(Take(4));
  }
  std::span<const uint8_t> Bytes(size_t n) { return {Take(n), n}; }
  void Id(tagNFOID& id) {
    const uint8_t* next = IdCodec_Decompress(p_, end_, id);
    if (next == nullptr) RaiseBadText(1500);
    p_ = next;
  }
  void Border(TextBorder& b) {
    b.spacing = S16();
    b.width = S16();
    b.colour = U32();
    b.fourth = U16();
  }
  void Shading(TextShading& s) {
    s.kind = U16();
    s.colour = U32();
    s.third = U32();
  }

 private:
  const uint8_t* Take(size_t n) {
    if (remaining() < n) RaiseBadText(1501);
    const uint8_t* b = p_;
    p_ += n;
    return b;
  }

  const uint8_t* p_;    // next byte to read
  const uint8_t* end_;  // end of the item's data
};

}  // namespace text_internal

}  // namespace kelto::text

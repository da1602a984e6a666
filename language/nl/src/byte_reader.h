// A bounded reader over the bytes of one stored table. Every read checks the
// bytes that are left, so a damaged resource is refused and never read past.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "platform/sys/le_bytes.h"

namespace kelto::nl {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }

  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v = sys::Get16(data_.data() + pos_);
    pos_ += 2;
    return v;
  }

  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = sys::Get32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }

  uint8_t U8() {
    if (!Need(1)) return 0;
    return data_[pos_++];
  }

  // A zero-terminated text of at most `max` characters; a longer or
  // unterminated text fails the reader.
  std::string Text(size_t max) {
    if (!ok_) return {};
    const uint8_t* start = data_.data() + pos_;
    size_t left = data_.size() - pos_;
    const void* nul = std::memchr(start, 0, left);
    if (nul == nullptr) {
      ok_ = false;
      return {};
    }
    size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - start);
    if (length > max) {
      ok_ = false;
      return {};
    }
    pos_ += length + 1;
    return std::string(reinterpret_cast<const char*>(start), length);
  }

 private:
  bool Need(size_t n) {
    if (ok_ && data_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }

  std::span<const uint8_t> data_;  // the table's bytes, owned by the resource
  size_t pos_ = 0;                 // offset of the next read
  bool ok_ = true;                 // false once a read ran out of bytes or limits
};

}  // namespace kelto::nl

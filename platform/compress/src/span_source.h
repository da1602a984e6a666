// A read callback over a buffer, for the one-shot helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kelto::compress::detail {

class SpanSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> data) : data_(data) {}

  std::ptrdiff_t operator()(std::span<std::uint8_t> buffer) {
    const std::size_t count = std::min(buffer.size(), data_.size() - offset_);
    if (count > 0) std::memcpy(buffer.data(), data_.data() + offset_, count);
    offset_ += count;
    return static_cast<std::ptrdiff_t>(count);
  }

 private:
  std::span<const std::uint8_t> data_;  // viewed, not owned
  std::size_t offset_ = 0;              // next byte of data_ to hand out
};

}  // namespace kelto::compress::detail

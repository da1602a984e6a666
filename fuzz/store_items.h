// The item kind of the B-tree harness and its seeds: every kind of key
// field the indexes use, and data fields that unpack into the record (a
// variant, bytes, a stream reference).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/store/keys.h"

namespace kelto::testing {

struct FuzzItem {
  uint16_t state;
  uint8_t name[2 + 60];     // counted bytes
  uint32_t number;
  uint8_t text[32];         // zero-terminated
  uint8_t variant[8 + 40];  // tag, then the value
  store::VrtlRef stream;  // a stream reference
  uint8_t value[2 + 200];
};
inline const store::FieldRow kFuzzItemFields[] = {
    {store::kFieldKey | store::kFtBytes, offsetof(FuzzItem, name), sizeof FuzzItem::name},
    {store::kFieldKey | store::kFtU32, offsetof(FuzzItem, number), 4},
    {store::kFieldLink | store::kFtText, offsetof(FuzzItem, text), sizeof FuzzItem::text},
    {store::kFtVariant, offsetof(FuzzItem, variant), sizeof FuzzItem::variant},
    {store::kFtStreamRef, offsetof(FuzzItem, stream), sizeof(store::VrtlRef)},
    {store::kFtBytes, offsetof(FuzzItem, value), sizeof FuzzItem::value},
    {0, 0, 0}};
inline constexpr uint16_t kFuzzTree = 5;

// Item i: keys spread over a small range (so that stores meet existing
// keys), a value of up to 199 bytes.
inline FuzzItem MakeFuzzItem(int i, uint16_t state = 0) {
  FuzzItem it{};
  it.state = state;
  const std::string name = "key" + std::to_string(i * 37 % 101);
  const uint16_t n = static_cast<uint16_t>(name.size());
  std::memcpy(it.name, &n, 2);
  std::memcpy(it.name + 2, name.data(), n);
  it.number = static_cast<uint32_t>(i);
  std::strcpy(reinterpret_cast<char*>(it.text), "link");
  const uint16_t tag = i % 2 ? store::kFtU32 : store::kFtBytes;
  std::memcpy(it.variant, &tag, 2);
  it.variant[8] = static_cast<uint8_t>(i % 30);  // a number, or the length of the bytes
  it.stream = {static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i)};
  const uint16_t len = static_cast<uint16_t>(i * 13 % 200);
  std::memcpy(it.value, &len, 2);
  std::memset(it.value + 2, 'v', len);
  return it;
}

}  // namespace kelto::testing

// The records and descriptors of the storage harnesses and their seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/store/keys.h"
#include "server/store/tumbler.h"

namespace kelto::testing {

// The item kind of the B-tree harness: every kind of key field the indexes
// use, and data fields that unpack into the record (a variant, bytes, a
// stream reference).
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

// The record of the key harness: a field of every type (key, link and
// data rows), a stream type for the typed reference, a bytes reference with
// its buffer, and bytes after the fields that must never be written.
struct KeyRecord {
  uint16_t state;
  uint8_t byte;
  uint16_t u16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  double real;
  store::RecordId id;
  char text[16];
  store::Tumbler tumbler;
  uint8_t bytes[2 + 30];
  uint32_t link;
  store::VrtlRef stream;
  uint32_t stream_type;  // the type of the next field's stream
  store::VrtlRef typed_stream;
  store::WordArrayField words;
  store::BytesRefField ref;
  uint8_t variant[8 + 24];
  uint8_t caps[8];
  store::VrtlRef other;  // a code without a meaning packs as a stream reference
  uint8_t after[16];
  uint8_t ref_buffer[40];  // where the bytes reference points
};

// Rows of the key harness's descriptors.
constexpr store::FieldRow KeyRow(uint16_t type, size_t place, size_t size) {
  return {type, static_cast<uint16_t>(place), static_cast<uint16_t>(size)};
}
#define KELTO_KEY_ROW(type, field) KeyRow(type, offsetof(KeyRecord, field), sizeof(KeyRecord::field))
inline const store::FieldRow kEveryField[] = {
    KELTO_KEY_ROW(store::kFieldKey | store::kFtByte, byte),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtU16, u16),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtU32, u32),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtI32, i32),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtU64, u64),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtDouble, real),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtRecordId, id),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtText, text),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtTumbler, tumbler),
    KELTO_KEY_ROW(store::kFieldKey | store::kFtBytes, bytes),
    KELTO_KEY_ROW(store::kFieldLink | store::kFtU32, link),
    KELTO_KEY_ROW(store::kFtStreamRef + 3, stream),
    KELTO_KEY_ROW(store::kFtU32, stream_type),
    KELTO_KEY_ROW(store::kFtStreamRefTyped, typed_stream),
    KELTO_KEY_ROW(store::kFtWordArray, words),
    KELTO_KEY_ROW(store::kFtBytesRef, ref),
    KELTO_KEY_ROW(store::kFtVariant, variant),
    KELTO_KEY_ROW(store::kFtCaseBits, caps),
    KELTO_KEY_ROW(7, other),
    {0, 0, 0}};
inline const store::FieldRow kTumblerKey[] = {KELTO_KEY_ROW(store::kFieldKey | store::kFtTumbler, tumbler),
                                              KELTO_KEY_ROW(store::kFtBytes, bytes), {0, 0, 0}};
inline const store::FieldRow kTextKey[] = {KELTO_KEY_ROW(store::kFieldKey | store::kFtText, text),
                                           KELTO_KEY_ROW(store::kFieldLink | store::kFtRecordId, id),
                                           KELTO_KEY_ROW(store::kFtVariant, variant),
                                           KELTO_KEY_ROW(store::kFtWordArray, words), {0, 0, 0}};
#undef KELTO_KEY_ROW
inline const store::FieldDescriptor kKeyDescriptors[] = {kEveryField, kTumblerKey, kTextKey};

}  // namespace kelto::testing

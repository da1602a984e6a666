// The tumbler field (type 49) as the key layer sees it: pack, unpack,
// measure and compare the packed key form of a tumbler held in an item
// record, with every read kept inside the entry. Internal to the store
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto::store {

// False when the record's tumbler has a count outside 0 to 63.
bool TumblerField_Valid(const uint8_t* field);
size_t TumblerField_Pack(const uint8_t* field, uint8_t* out);
// Bytes read, 0 when the packed form is damaged or does not end in `in`.
size_t TumblerField_Unpack(uint8_t* field, std::span<const uint8_t> in);
size_t TumblerField_PackedLength(std::span<const uint8_t> in);
// Order of two packed tumblers; *na and *nb get their lengths (0 when damaged).
int TumblerField_ComparePacked(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t* na,
                               size_t* nb);
bool TumblerField_Same(const uint8_t* a, const uint8_t* b);

}  // namespace kelto::store

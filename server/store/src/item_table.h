// Internal: how the kinds' tables enter the process's table of kinds.
#pragma once

#include <memory>

#include "server/store/item.h"

namespace kelto::store {

// The make operation of a kind's row: a new item of the class on a container.
template <class T>
std::unique_ptr<Item> Item_Make(Container* c) {
  return std::make_unique<T>(c);
}

// Fill rows 0 to 14 and 15 to 22 of the table of kinds.
void ItemKinds_FillTable(ItemClassRecord* table);
void LockKinds_FillTable(ItemClassRecord* table);

// The stream type a stream-reference row names in a record, or -1 for a
// row that is not a stream reference (a type-27 row takes its type from the
// preceding row's field; a variant row whose tag is a stream reference names
// that stream). `*at` gets the place of the reference in the record: the
// row's own place, or the variant's value behind its tag.
int Item_RowStreamType(const FieldRow* row, const FieldRow* previous, const uint8_t* record, size_t* at);

// Entry states as the merge rules read them.
inline bool Item_StateVisible(uint16_t s) { return (s & 7) == kStatePresent || (s & 7) == kStateSaved; }

}  // namespace kelto::store

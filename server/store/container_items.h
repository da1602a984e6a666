// Items in a chain of containers. Every item is an entry of a B-tree of one
// container; the low three bits of the entry's state word say what the entry
// means for the chain (keys.h): 0 and 1 visible, 2 deleted here (absent here
// and below), 3 deleted here and hiding the entry of the next container down
// too, 7 (a result only) no entry here. A lookup walks down the parent links
// and the first container with a telling entry decides. None of these takes
// a lock.
#pragma once

#include <cstdint>

#include "server/store/container.h"
#include "server/store/keys.h"

namespace kelto::store {

// One index of an item kind: the B-tree number and its field descriptor.
struct ItemIndex {
  uint16_t tree = 0;
  FieldDescriptor desc = nullptr;
};

// ---- Walking the chain (item: a record with its key fields filled) ----

// The container whose entry makes the item visible, or null.
Container* Container_LocateItem(Container& c, const ItemIndex& index, void* item);
// The same walk, each entry met unpacked into the item with its state.
Container* Container_LoadItem(Container& c, const ItemIndex& index, void* item);
// The first container down the chain with an entry for the key, whatever its
// state, or null.
Container* Container_ItemLevel(Container& c, const ItemIndex& index, const void* item);
// The container whose entry was found and unpacked (in this container only,
// or on down the chain with the flag); states are not interpreted.
Container* Container_FindItem(Container& c, const ItemIndex& index, void* item, bool search_below);

// ---- In one container ----

// Stores the item's entry with the item's state; true when an entry of the
// key in state 0 or 1 was replaced. *split (when given) tells whether a leaf
// was split.
bool Container_StoreItem(Container& c, const ItemIndex& index, const void* item);
bool Container_StoreItemEx(Container& c, const ItemIndex& index, const void* item, bool* split);
// Stores a deletion marker (state 2 with the flag, else 3). When the entry
// it replaces was stored by this container (state 1), the streams that
// entry named are deleted from the container.
void Container_MarkItemDeleted(Container& c, const ItemIndex& index, void* item, bool delete_here);
// Removes the item's entry from the container, deleting the streams it named.
void Container_DeleteItem(Container& c, const ItemIndex& index, void* item);

}  // namespace kelto::store

// Items in a chain of containers. Locations 2570-2579.
#include "server/store/container_items.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/store/btree.h"
#include "server/store/stream.h"

namespace kelto::store {

namespace {

// Only the low three bits of a state word tell the states apart, so each state read from a tree or
// a record goes through here before it is compared.
uint16_t StateOf(uint16_t state) { return state & 7; }

// Bytes of the record the descriptor covers.
size_t RecordBytes(FieldDescriptor desc) {
  // Starting at 2 keeps room for the state word even under a descriptor with no rows. Taking the
  // furthest end needs no order among the rows: places 2 and 6 with sizes 4 and 8 give 14.
  size_t n = 2;  // the state word
  for (const FieldRow* r = desc; r->type != 0; ++r) n = std::max<size_t>(n, size_t{r->place} + r->size);
  return n;
}

// Takes at most four bytes. A shorter field leaves the upper bytes zero, and a longer one is cut
// to its first four.
uint32_t FieldValue(const uint8_t* field, uint16_t size) {
  uint32_t v = 0;
  std::memcpy(&v, field, std::min<size_t>(size, sizeof v));
  return v;
}

// Deletes every stream the record names.
void DeleteStreams(Container& c, FieldDescriptor desc, const uint8_t* record) {
  const FieldRow* previous = nullptr;
  for (const FieldRow* r = desc; r->type != 0; previous = r, ++r) {
    const uint16_t t = r->type & kFieldTypeMask;
    int type = -1;
    size_t at = r->place;  // where the reference lies in the record
    if (t >= kFtStreamRef && t <= kFtStreamRefLast) type = t - kFtStreamRef;
    // The stream type of such a reference is the value of the row just before it, so the order of
    // rows in the descriptor matters.
    if (t == kFtStreamRefTyped && previous)
      type = static_cast<int>(FieldValue(record + previous->place, previous->size));
    // The size test makes sure that the row has room for a whole reference behind the tag.
    if (t == kFtVariant && r->size >= kVariantValueOffset + sizeof(VrtlRef)) {
      // A variant holding a stream reference names its stream type in its tag.
      uint16_t tag;
      std::memcpy(&tag, record + r->place, sizeof tag);
      const uint16_t vt = tag & kFieldTypeMask;
      if (vt >= kFtStreamRef && vt <= kFtStreamRefLast) {
        type = vt - kFtStreamRef;
        at = r->place + kVariantValueOffset;
      }
    }
    if (type < 0) continue;
    VrtlRef ref;
    std::memcpy(&ref, record + at, sizeof ref);
    // Page 0 means that the field names no stream.
    if (ref.page != 0) Vrtl_DeleteStream(c, ref, type);
  }
}

// The walk of LocateItem and LoadItem.
Container* Walk(Container& start, const ItemIndex& index, void* item, bool load) {
  Container* c = &start;
  while (c) {
    BTree tree(*c, index.tree);
    const uint16_t s = StateOf(load ? tree.FindState(index.desc, item) : tree.GetState(index.desc, item));
    // Set at each level, so after a failed load the item carries the state of the last level
    // looked at.
    if (load) Key_SetRecordState(item, s);
    if (s == kStatePresent || s == kStateSaved) return c;
    if (s == kStateDeleted) return nullptr;
    c = c->parent();
    // A hiding entry covers the level right below it: with a chain A, B, C and the entry in A, B
    // is skipped and the walk goes on in C. A deleted entry ends the walk instead.
    if (s == kStateHiding) {
      if (!c) return nullptr;
      c = c->parent();
    }
  }
  return nullptr;
}

}  // namespace

Container* Container_LocateItem(Container& c, const ItemIndex& index, void* item) {
  return Walk(c, index, item, false);
}

Container* Container_LoadItem(Container& c, const ItemIndex& index, void* item) {
  return Walk(c, index, item, true);
}

Container* Container_ItemLevel(Container& c, const ItemIndex& index, const void* item) {
  // No state is consulted here, so unlike in Walk a hiding or deleted entry neither skips a level
  // nor ends the search.
  for (Container* p = &c; p; p = p->parent()) {
    BTree tree(*p, index.tree);
    if (tree.Exists(index.desc, item)) return p;
  }
  return nullptr;
}

Container* Container_FindItem(Container& c, const ItemIndex& index, void* item, bool search_below) {
  for (Container* p = &c; p; p = search_below ? p->parent() : nullptr) {
    BTree tree(*p, index.tree);
    if (tree.Find(index.desc, item)) return p;
  }
  return nullptr;
}

bool Container_StoreItem(Container& c, const ItemIndex& index, const void* item) {
  return Container_StoreItemEx(c, index, item, nullptr);
}

bool Container_StoreItemEx(Container& c, const ItemIndex& index, const void* item, bool* split) {
  BTree tree(c, index.tree);
  bool did_split = false;
  const uint16_t before = StateOf(tree.Store(index.desc, item, &did_split));
  if (split) *split = did_split;
  // True when the store replaced a live record, false when it replaced a deleted or hiding mark.
  return before == kStatePresent || before == kStateSaved;
}

void Container_MarkItemDeleted(Container& c, const ItemIndex& index, void* item, bool delete_here) {
  std::vector<uint8_t> old(RecordBytes(index.desc));
  // The lookup runs on a copy, so the caller's item keeps its own fields for the mark stored
  // below. The item must be at least RecordBytes long.
  std::memcpy(old.data(), item, old.size());
  BTree tree(c, index.tree);
  const uint16_t before = StateOf(tree.FindState(index.desc, old.data()));
  Key_SetRecordState(item, delete_here ? kStateDeleted : kStateHiding);
  tree.Store(index.desc, item);
  // The streams come from the old record, read before the mark replaced it.
  if (before == kStateSaved) DeleteStreams(c, index.desc, old.data());
}

void Container_DeleteItem(Container& c, const ItemIndex& index, void* item) {
  std::vector<uint8_t> old(RecordBytes(index.desc));
  std::memcpy(old.data(), item, old.size());
  BTree tree(c, index.tree);
  if (!tree.Find(index.desc, old.data())) return;
  tree.Delete(index.desc, old.data());
  const uint16_t s = StateOf(Key_RecordState(old.data()));
  // A mark is stored with the caller's fields and may still name streams that
  // Container_MarkItemDeleted has freed, so removing a mark deletes none.
  if (s != kStateDeleted && s != kStateHiding) DeleteStreams(c, index.desc, old.data());
}

}  // namespace kelto::store

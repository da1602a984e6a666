// The container-item stream of a merged level. Locations 3490-3499.
#include "server/query/container_copy.h"

#include <memory>

#include "server/query/term_emitters.h"
#include "server/query/term_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/stream.h"

namespace kelto::query {

namespace {

constexpr int kContainerStreamType = 11;

// The next code of a stream, 0 past its end.
uint8_t NextCode(store::VrtlReader& r) {
  uint8_t b = 0;
  return r.GetByte(&b) ? b : 0;
}

}  // namespace

store::VrtlRef Items_CopyContainers(store::Container& target, store::VrtlRef target_ref, store::Container& source,
                                    store::VrtlRef source_ref, const store::RecordId& text_field, RecordSet& held) {
  // The target's set as the target sees it; the source's own stored set.
  // Both are the sets of the text field's Container item, which is named by
  // the field's identifier + 1, not by the field's own.
  const ItemId set_id = ItemId_Add(text_field, 1);
  store::ContainerItem old_item(&target);
  old_item.rec().id = set_id;
  std::unique_ptr<RecordSet> old_set;
  if (store::Item_Load(old_item, 0)) {
    old_set = ContainerItem_RecordSet(old_item, target);
  } else {
    old_set = std::make_unique<RecordSet>();
    old_set->Load(target, store::VrtlRef{});
  }
  store::ContainerItem new_item(&source);
  new_item.rec().id = set_id;
  auto new_set = std::make_unique<RecordSet>();
  new_set->Load(source, store::Item_FindHere(new_item, 0) ? new_item.rec().data : store::VrtlRef{});

  store::VrtlReader old_codes, new_codes;
  old_codes.Open(target, target_ref, kContainerStreamType);
  new_codes.Open(source, source_ref, kContainerStreamType);
  store::VrtlWriter out;
  out.Create(target, kContainerStreamType);

  // Both sets in tumbler order; `held` says which of the target's records
  // the source replaces (it holds every member of the source's set).
  bool old_on = old_set->Rewind();
  bool new_on = new_set->Rewind();
  bool held_on = held.Rewind();
  while (old_on || new_on) {
    const bool take_new = new_on && (!old_on || new_set->CompareCurrent(old_set->key()) <= 0);
    if (take_new) {
      // A record in both sets: the target's code goes with its member.
      if (old_on && new_set->CompareCurrent(old_set->key()) == 0) {
        NextCode(old_codes);
        old_on = old_set->Next();
      }
      out.PutByte(NextCode(new_codes));
      new_on = new_set->Next();
      continue;
    }
    const uint8_t code = NextCode(old_codes);
    while (held_on && held.CompareCurrent(old_set->key()) < 0) held_on = held.Next();
    if (!(held_on && held.CompareCurrent(old_set->key()) == 0)) out.PutByte(code);
    old_on = old_set->Next();
  }
  return out.Close();
}

}  // namespace kelto::query

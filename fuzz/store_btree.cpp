// B-tree pages over any bytes: the pages of the input are a tree (root page
// 1) walked by cursors both ways with every entry unpacked into one reused
// record, searched, counted, marked, edited and dropped. Damage must give
// the damaged-page error (or the container's refusal of a page it never
// handed out), never an access outside a page or a record, a walk that goes
// round, or a page left held.
//
// Input: one option byte, then up to 8 pages of 4096 bytes (the last one
// may be short).
//   bit 0     cursors stop on every entry (else hidden entries are skipped)
//   bit 1     edit the tree (stores and deletes) before walking it again
//   bits 2-4  the root page less 1
//   bit 5     the edits are made in one run of ordered stores
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/store_items.h"
#include "fuzz/store_pages.h"
#include "server/store/btree.h"

namespace kelto::store {
namespace {

using testing::FuzzItem;
using testing::MakeFuzzItem;
using Item = FuzzItem;
constexpr FieldDescriptor kDesc = testing::kFuzzItemFields;
constexpr uint16_t kTree = testing::kFuzzTree;

void Walk(MemoryContainer& c, bool all_states, bool forward, size_t bound) {
  testing::Survive(c, [&] {
    Item record{};
    BTreeCursor cursor(c, kTree);
    cursor.Start(kDesc, &record, all_states, forward ? CursorStart::kFirst : CursorStart::kLast);
    for (size_t steps = 0; cursor.state() == CursorState::kOnEntry; ++steps) {
      if (steps > bound) std::abort();  // more entries than the pages hold: going round
      cursor.Current();
      cursor.EntrySize();
      if (!(forward ? cursor.Next() : cursor.Prev())) break;
    }
  });
}

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  if (size < 1) return 0;
  const bool all_states = data[0] & 1;
  const bool edit = data[0] & 2;
  const bool in_run = data[0] & 32;
  MemoryContainer c;
  const uint32_t pages = kelto::testing::LoadPages(c, data, size, 1, 8);
  if (pages == 0) return 0;
  c.SetRoot(kTree, 1 + ((data[0] >> 2) & 7));
  const size_t bound = pages * kelto::testing::kMaxEntriesPerPage;

  for (bool forward : {true, false}) Walk(c, all_states, forward, bound);
  kelto::testing::Survive(c, [&] {
    BTree tree(c, kTree);
    if (tree.CountLeafPages() > pages) std::abort();
  });
  kelto::testing::Survive(c, [&] {
    BTree tree(c, kTree);
    std::vector<uint8_t> map(c.PageLimit(), 0);
    uint32_t entries = 0;
    tree.MarkPages(map, 4, 1, &entries);
    if (entries > bound) std::abort();
  });
  for (int i = 0; i < 8; ++i) {
    kelto::testing::Survive(c, [&] {
      Item it = MakeFuzzItem(i);
      BTree tree(c, kTree);
      tree.Find(kDesc, &it);
      tree.GetState(kDesc, &it);
      Item record{};
      BTreeCursor cursor(c, kTree);
      cursor.Start(kDesc, &record, all_states, CursorStart::kKey);
      cursor.Seek(&it, i % 2 == 1);
      cursor.Current();
      cursor.CompareItem(&it);
    });
  }
  if (edit) {
    // A run's stores skip the descent to the leaf the last one reached:
    // damage must be refused there just the same.
    std::optional<BTreeStoreRun> run;
    if (in_run) run.emplace(c);
    for (int i = 0; i < 24; ++i) {
      kelto::testing::Survive(c, [&] {
        Item it = MakeFuzzItem(i);
        BTree tree(c, kTree);
        if (i % 3 == 2)
          tree.Delete(kDesc, &it);
        else
          tree.Store(kDesc, &it);
      });
    }
    run.reset();
    for (bool forward : {true, false}) Walk(c, all_states, forward, c.PageLimit() * kelto::testing::kMaxEntriesPerPage);
  }
  kelto::testing::Survive(c, [&] {
    BTree tree(c, kTree);
    tree.Drop();
  });
  return 0;
}

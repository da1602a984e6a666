// 3.x B-tree pages over any bytes: the input's pages are a tree of fixture
// records walked by cursors both ways (unpacking every entry), searched, and
// edited. Damage must give the corruption message, never an access outside a
// page or a record, a walk that goes round, or a page left held.
//
// Input: an option byte (bit 0 the records are a shadow's, so that states
// and hiding count; bit 1 edit the tree and walk it again), the root page
// less 3, then up to 16 pages of 4096 bytes (the last may be short).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/legacy_pages.h"
#include "server/legacy/v3_btree.h"
#include "tools/v3mkib/v3mkib.h"

using namespace kelto::legacy;
using kelto::legacy::fuzzing::InputPages;
using kelto::legacy::fuzzing::Survive;

namespace {

void Walk(V3BTree& tree, uint16_t mode, bool forward, size_t bound) {
  Survive([&] {
    V3Cursor c(tree, mode);
    c.Open(forward ? kV3AtFirst : kV3AtLast);
    V3Record r(kelto::tools::kV3FixtureLayout);
    for (size_t steps = 0; c.on_entry(); ++steps) {
      if (steps > bound) std::abort();
      c.Current(r);
      if (!(forward ? c.Next() : c.Prev())) break;
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t mode = (data[0] & 1) ? kV3ModeShadow : kV3ModeFile;
  InputPages pages(data + 2, size - 2);
  pages.SetRoot(5, 3 + data[1]);
  V3BTree tree(pages, 5, kelto::tools::kV3FixtureLayout);
  const size_t bound = pages.input_pages() * 4096;
  Walk(tree, mode, true, bound);
  Walk(tree, mode, false, bound);
  for (int32_t key : {0, 1, 500, -3}) {
    Survive([&] {
      V3Record r = kelto::tools::V3Fixture_Record("", key, 0);
      r.mode = mode;
      tree.Find(r);
      V3Cursor c(tree, mode);
      c.Open(kV3AtKey, &r);
      if (c.on_entry()) c.NextVisible();
    });
  }
  if (data[0] & 2) {
    Survive([&] {
      for (int32_t key = 0; key < 40; ++key) {
        V3Record r = kelto::tools::V3Fixture_Record("k", key * 7, 1);
        r.mode = mode;
        if (key % 3 == 0) {
          tree.Delete(r);
        } else {
          tree.Store(r);
        }
      }
    });
    Walk(tree, mode, true, bound + 40 * 1000);
  }
  return 0;
}

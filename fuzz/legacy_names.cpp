// 3.x name tables over any bytes: the table page and its two record arrays
// from the input's pages, every name read and each looked up again. Damage
// must give the corruption message or 4148, never an access outside a page,
// a hash chain that goes round, or a page left held.
//
// Input: the table page less 3, then up to 16 pages of 4096 bytes (the last
// may be short).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/legacy_pages.h"
#include "server/legacy/v3_arrays.h"

using namespace kelto::legacy;
using kelto::legacy::fuzzing::InputPages;
using kelto::legacy::fuzzing::Survive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  InputPages pages(data + 1, size - 1);
  pages.SetRoot(kV3RootNames, 3 + data[0]);
  Survive([&] {
    V3NameTable table;
    table.Open(pages);
    for (uint32_t i = 1; i <= table.count(); ++i) {
      std::string name = table.GetName(i);
      // A damaged hash array may not find a name; it must never answer an
      // index outside the table.
      uint32_t found = table.Find(name);
      if (found > table.count()) std::abort();
    }
    table.Find("nobody");
  });
  return 0;
}

// Variable-length record pages and streams over any bytes: the pages of the
// input hold segments; every slot of every page is opened as a stream and
// read forwards and backwards in blocks, bytes and varints, copied to
// another container, and the pages are measured and compacted; with the
// edit bit records are written through the free-space directory, deleted
// and the directory rebuilt. Damage must give the damaged-page error (or
// the container's refusal of a page it never handed out), never an access
// outside a page, a walk that goes round, or a page left held.
//
// Input: two option bytes, then up to 8 pages of 4096 bytes (the last one
// may be short).
//   byte 0  the page of the free-space directory (0: none, made on use)
//   byte 1  bit 0: edit; bits 4-7: the stream type of the edits
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/store_pages.h"
#include "platform/sys/le_bytes.h"
#include "server/store/stream.h"
#include "server/store/varpage.h"

namespace kelto::store {
namespace {

using testing::Survive;

// Far more than 8 pages hold: a read stops there.
constexpr size_t kReadCap = size_t{1} << 22;

void ReadStream(MemoryContainer& c, VrtlRef ref) {
  Survive(c, [&] {
    VrtlReader r;
    r.Open(c, ref, 0);
    static std::array<uint8_t, 4096> block;
    size_t total = 0;
    while (total < kReadCap) {
      const size_t n = r.Read(block.data(), block.size());
      if (n == 0) break;
      total += n;
    }
    uint8_t b;
    for (size_t n = 0; n < kReadCap && r.GetPrevByte(&b); ++n) {
    }
    uint32_t v;
    for (size_t n = 0; n < kReadCap && r.GetVarint(&v); ++n) {
    }
    for (size_t n = 0; n < kReadCap && r.GetPrevVarint(&v); ++n) {
    }
    r.Rewind(true);
    r.Skip(kReadCap);
    while (r.PrevPage()) {
    }
  });
  Survive(c, [&] {
    MemoryContainer target;
    const VrtlRef copy = Vrtl_CopyStream(target, c, ref, 0, 0);
    Vrtl_DeleteStream(target, copy, 0);
    if (target.PagesHeld() != 0) std::abort();
  });
}

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  if (size < 2) return 0;
  MemoryContainer c;
  const uint32_t pages = kelto::testing::LoadPages(c, data, size, 2, 8);
  if (data[0] != 0) c.SetRoot(kDirectoryRoot, data[0]);
  const bool edit = data[1] & 1;
  const int type = (data[1] >> 4) % kStreamTypeCount;

  std::vector<VrtlRef> refs;
  for (uint32_t page = 1; page <= pages; ++page) {
    const uint8_t* p = c.PeekPage(page);
    const uint32_t slots = std::min<uint32_t>(kelto::sys::Get16(p + 16), 16);
    for (uint32_t slot = 0; slot < slots; ++slot) refs.push_back({page, slot});
    // Measuring and compacting a copy (the functions on one page).
    std::array<uint8_t, kPageBytes> copy;
    std::memcpy(copy.data(), p, kPageBytes);
    Survive(c, [&] {
      VarPage_FreeBytes(copy.data());
      for (uint32_t slot = 0; slot < slots; ++slot) VarPage_SegmentLength(copy.data(), slot);
    });
    Survive(c, [&] { VarPage_Compact(copy.data()); });
  }
  for (const VrtlRef& ref : refs) ReadStream(c, ref);

  if (edit) {
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    for (size_t n : {0, 20, 300, 4074, 5000}) {
      Survive(c, [&] {
        VarStore store(c);
        const VrtlRef ref = store.Insert(type, std::span<const uint8_t>(bytes.data(), n));
        ReadStream(c, ref);
      });
    }
    for (const VrtlRef& ref : refs) {
      Survive(c, [&] {
        VarStore store(c);
        store.DeleteChain(type, ref.page, ref.slot);
      });
    }
    Survive(c, [&] {
      VarStore store(c);
      store.Rebuild();
    });
    VrtlRef written;
    Survive(c, [&] {
      VrtlWriter w;  // a closed writer holds its stream's first page
      w.Create(c, type);
      w.Write(bytes.data(), bytes.size());
      written = w.Close();
    });
    if (written.page != 0) ReadStream(c, written);
  }
  return 0;
}

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "server/store/memory_container.h"
#include "server/store/stream.h"

namespace kelto::store {

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

VrtlRef WriteStream(Container& c, const std::vector<uint8_t>& bytes, int type) {
  VrtlWriter w;
  w.Create(c, type);
  w.Write(bytes.data(), bytes.size());
  return w.Close();
}

std::vector<uint8_t> ReadAll(Container& c, VrtlRef ref, int type) {
  VrtlReader r;
  r.Open(c, ref, type);
  std::vector<uint8_t> out;
  uint8_t buf[1000];
  while (size_t n = r.Read(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
  return out;
}

void ExpectSamePages(MemoryContainer& a, MemoryContainer& b) {
  ASSERT_EQ(a.PageLimit(), b.PageLimit());
  for (uint32_t page = 1; page < a.PageLimit(); ++page) {
    ASSERT_EQ(a.IsFree(page), b.IsFree(page)) << "page " << page;
    if (!a.IsFree(page)) EXPECT_EQ(std::memcmp(a.PeekPage(page), b.PeekPage(page), kPageBytes), 0) << "page " << page;
  }
}

struct Stream {
  VrtlRef ref;
  int type;
  std::vector<uint8_t> bytes;
};

// Streams of two types written in turns (many share a page), chains among
// them, an empty one and a missing one.
std::vector<Stream> Sources(MemoryContainer& source) {
  std::vector<Stream> out;
  const size_t sizes[] = {120, 80, 0, 300, 4074, 4075, 64, 9000, 200, 8137, 150, 40};
  uint32_t seed = 1;
  for (int round = 0; round < 3; ++round)
    for (size_t n : sizes) {
      const int type = seed % 2 ? 0 : 2;
      std::vector<uint8_t> bytes = Pattern(n, seed++);
      const VrtlRef ref = WriteStream(source, bytes, type);
      out.push_back({ref, type, std::move(bytes)});
    }
  out.push_back({VrtlRef{}, 0, {}});
  return out;
}

}  // namespace

// Streams copied one after another through one copier land where one
// Vrtl_CopyStream each puts them: the same references and every page of
// the target the same. The copier holds no page of a target after a copy
// (its own deletes would not compact a page held twice), at most one page
// of the source per stream type while it goes, and none once released.
TEST(VrtlCopier, CopiesAsVrtlCopyStreamAndHoldsOnlySourcePages) {
  MemoryContainer source;
  WriteStream(source, Pattern(700, 99), 0);  // the sources start mid-page
  const std::vector<Stream> streams = Sources(source);
  MemoryContainer copied, plain;
  WriteStream(copied, Pattern(500, 7), 0);  // the targets' pages partly used alike
  WriteStream(plain, Pattern(500, 7), 0);

  VrtlCopier copier;
  for (const Stream& s : streams) {
    const VrtlRef a = copier.Copy(copied, source, s.ref, s.type);
    const VrtlRef b = Vrtl_CopyStream(plain, source, s.ref, s.type, s.type);
    ASSERT_EQ(a, b);
    EXPECT_EQ(copied.PagesHeld(), 0u);
    EXPECT_LE(source.PagesHeld(), 2u);
    if (s.ref.page != 0) EXPECT_EQ(ReadAll(copied, a, s.type), s.bytes);
  }
  ExpectSamePages(copied, plain);

  // Deleting the copies while the copier still stands in the source
  // compacts and frees the targets' pages alike.
  std::vector<VrtlRef> refs, plain_refs;
  for (const Stream& s : streams) {
    refs.push_back(copier.Copy(copied, source, s.ref, s.type));
    plain_refs.push_back(Vrtl_CopyStream(plain, source, s.ref, s.type, s.type));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    Vrtl_DeleteStream(copied, refs[i], streams[i].type);
    Vrtl_DeleteStream(plain, plain_refs[i], streams[i].type);
  }
  ExpectSamePages(copied, plain);
  copier.Release();
  EXPECT_EQ(source.PagesHeld(), 0u);

  // A copy within one container keeps nothing held.
  const VrtlRef inner = copier.Copy(source, source, streams[0].ref, streams[0].type);
  EXPECT_EQ(ReadAll(source, inner, streams[0].type), streams[0].bytes);
  EXPECT_EQ(source.PagesHeld(), 0u);
}

}  // namespace kelto::store

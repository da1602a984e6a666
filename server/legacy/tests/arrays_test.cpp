// Record arrays, name tables and their hash index.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;

// Maps every character code to itself. Tests that need another table change entries in the copy
// they get, so each starts from a valid permutation.
std::array<uint16_t, kV3CharTable> Identity() {
  std::array<uint16_t, kV3CharTable> b;
  std::iota(b.begin(), b.end(), 0);
  return b;
}

class V3ArraysTest : public LegacyTest {};

TEST_F(V3ArraysTest, ItemsPerPageAndTheRing) {
  struct Case {
    uint16_t size;
    uint16_t per_page;
  } cases[] = {{4, 1020}, {16, 255}, {4080, 1}, {7, 582}};
  // The expected counts are 4080 divided by the item size, rounded down: 4080 / 7 is 582, which
  // leaves 6 of the 4080 bytes unused.
  for (const Case& c : cases) {
    V3MemoryPageFile file;
    uint32_t root = 0;
    V3RecordArray a;
    a.Open(file, root, c.size, kV3PageWrite, 3 * c.per_page);
    EXPECT_EQ(a.items_per_page(), c.per_page);
    EXPECT_EQ(a.page_count(), 4u);
    for (uint32_t i = 0; i < a.capacity(); i += 3) sys::Put16(a.Item(i), static_cast<uint16_t>(i));
    a.Close();
    // Reopened from the root: the same ring, the same items.
    V3RecordArray b;
    b.Open(file, root, c.size, kV3PageRead, 3 * c.per_page);
    EXPECT_EQ(b.page_count(), 4u);
    for (uint32_t i = 0; i < b.capacity(); i += 3) ASSERT_EQ(sys::Get16(b.Item(i)), static_cast<uint16_t>(i));
    // Valid indexes run from 0 to capacity() - 1, so capacity() itself is the first that must be
    // refused.
    EXPECT_EQ(Caught([&] { b.Item(b.capacity()); }).message_id(), kV3MsgBadArguments);
  }
}

TEST_F(V3ArraysTest, BrokenRingIsDamage) {
  V3MemoryPageFile file;
  uint32_t root = 0;
  {
    V3RecordArray a;
    // At 255 items a page, 1000 items cannot fit in fewer than four pages, so there is a second
    // page to damage.
    a.Open(file, root, 16, kV3PageWrite, 1000);
  }
  V3PageRef ref;
  file.GetPage(kV3PageWrite, root, ref);
  // Offset 8 holds the link to the next page and offset 12 the link back; Open is expected to
  // check that the two agree.
  uint32_t second = sys::Get32(ref.data + 8);
  ref.Release();
  file.GetPage(kV3PageWrite, second, ref);
  sys::Put32(ref.data + 12, 999);  // its previous is not the first page
  ref.Release();
  V3RecordArray b;
  EXPECT_EQ(Caught([&] { b.Open(file, root, 16, kV3PageRead, 1000); }).message_id(), kMsgCorrupt);
}

TEST_F(V3ArraysTest, HundredNamesGetOnePageAnd1019Buckets) {
  V3MemoryPageFile file;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("user" + std::to_string(i));
  names.push_back("a name longer than sixteen characters");
  auto b = Identity();
  // Exchanging two entries keeps the table a permutation and gives it a difference that the
  // inverse must show.
  std::swap(b[65], b[97]);
  {
    V3NameTable t;
    t.Build(file, names, b);
  }
  V3NameTable t;
  t.Open(file);
  EXPECT_EQ(t.count(), 101);
  EXPECT_EQ(t.name_length(), 16);
  EXPECT_EQ(t.buckets(), 1019u);
  EXPECT_EQ(t.GetName(1), "user0");
  EXPECT_EQ(t.GetName(101), "a name longer th");  // cut to 16
  // Numbers start at 1 in the order given to Build, which leaves 0 to mean not found. The long
  // name is looked up uncut and must still match its 16-character form.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.Find(names[i]), i + 1) << names[i];
  EXPECT_EQ(t.Find("nobody"), 0u);
  // Table A is B's inverse, with A[0] forced to 0.
  EXPECT_EQ(t.table_a()[97], 65);
  EXPECT_EQ(t.table_a()[65], 97);
  EXPECT_EQ(Caught([&] { t.GetName(102); }).message_id(), kV3MsgBadArguments);
}

TEST_F(V3ArraysTest, CollidingNamesUseTheOverflowFromTheTop) {
  // Find two names with the same home cell among a handful.
  const uint32_t buckets = V3Prime_AtMost(1020);
  std::string first = "n0", second;
  for (int i = 1; second.empty(); ++i) {
    std::string candidate = "n" + std::to_string(i);
    if (V3Name_Hash(candidate) % buckets == V3Name_Hash(first) % buckets) second = candidate;
  }
  V3MemoryPageFile file;
  V3NameTable t;
  t.Build(file, {first, second}, Identity());
  uint32_t home = V3Name_Hash(first) % buckets;
  // Homes are remainders by 1019, so they run from 0 to 1018 and cell 1019 can never be one. That
  // leaves it free for the second name. A cell pairs a link with a name number.
  EXPECT_EQ(t.Cell(home), (std::pair<uint16_t, uint16_t>{1019, 1}));   // linked to the top cell
  EXPECT_EQ(t.Cell(1019), (std::pair<uint16_t, uint16_t>{kV3CellLast, 2}));
  EXPECT_EQ(t.Find(second), 2u);
}

TEST_F(V3ArraysTest, PrimesAndRefusals) {
  EXPECT_EQ(V3Prime_AtLeast(100), 101u);
  EXPECT_EQ(V3Prime_AtLeast(2), 3u);
  EXPECT_EQ(V3Prime_AtMost(1020), 1019u);
  EXPECT_EQ(V3Prime_AtMost(2040), 2039u);
  // A table page with name length 0: not a proper infobase.
  V3MemoryPageFile file;
  V3PageRef ref;
  file.NewPage(ref);
  sys::Put16(ref.data + 6, kV3PageNames);
  file.SetRoot(kV3RootNames, ref.page);
  ref.Release();
  V3NameTable t;
  EXPECT_EQ(Caught([&] { t.Open(file); }).message_id(), kV3MsgNotProper);
  // Table B that is not a permutation.
  V3MemoryPageFile f2;
  {
    V3NameTable built;
    built.Build(f2, {"x"}, Identity());
  }
  f2.GetPage(kV3PageWrite, f2.Root(kV3RootNames), ref);
  // Table B starts at offset 540 with two bytes an entry. Entry 5 becomes 6 while entry 6 already
  // is 6, so 6 appears twice and 5 is gone.
  sys::Put16(ref.data + 540 + 2 * 5, 6);
  ref.Release();
  EXPECT_EQ(Caught([&] { t.Open(f2); }).message_id(), kMsgCorrupt);
}

}  // namespace
}  // namespace kelto::legacy

// The container-item stream of a merged level follows the merged text-field
// set: the older level's codes of the records the merged level holds are
// replaced by the level's own, each at its record's place.
#include "server/query/container_copy.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/query/term_emitters.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"
#include "server/store/stream.h"

namespace kelto::query {
namespace {

using testing::Model;
using Codes = std::vector<uint8_t>;

constexpr store::RecordId kTextField{{1, 0, 0, 0}};
// The text field's Container item, which holds its set.
const store::RecordId kTextSet = ItemId_Add(kTextField, 1);
constexpr int kCodes = 11;

class ContainerCopyTest : public testing::ContainerTest {
 protected:
  // The text field's set of the level (none when `records` is null) and its
  // codes.
  static store::VrtlRef Level(store::Container& c, const Model* records, const Codes& codes) {
    if (records) {
      RecordSet s;
      testing::Write(s, c, *records);
      store::ContainerItem item;
      store::Item_SetWithStream(item, &c, kTextSet, 2, nullptr, 0);
      item.rec().data = s.ref();
      store::Item_Save(item, 0);
    }
    store::VrtlWriter w;
    w.Create(c, kCodes);
    if (!codes.empty()) w.Write(codes.data(), codes.size());
    return w.Close();
  }
};

TEST_F(ContainerCopyTest, CodesFollowTheMergedTextFieldSet) {
  const Model target_set{{1}, {2}, {3}, {5}}, source_set{{2}, {4}}, one{{2}}, none{};
  const struct {
    const char* what;
    const Model* target_records;
    Codes target_codes;
    const Model* source_records;
    Codes source_codes;
    Model held;
    Codes want;
  } cases[] = {
      // Record 2 indexed again, 3 deleted, 4 new: 1, 2', 4', 5.
      {"replaced, deleted, new", &target_set, {10, 20, 30, 50}, &source_set, {21, 40}, {{2}, {3}, {4}}, {10, 21, 40, 50}},
      {"no record of the target held", &target_set, {10, 20, 30, 50}, &none, {}, {{9}}, {10, 20, 30, 50}},
      {"the target has no text field set", nullptr, {}, &one, {22}, {{2}}, {22}},
      {"a short stream counts 0", &target_set, {10}, &one, {}, {{2}}, {10, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store::ChildContainer target(&scratch()), source(&scratch());
    target.Begin();
    source.Begin();
    const store::VrtlRef t = Level(target, c.target_records, c.target_codes);
    const store::VrtlRef s = Level(source, c.source_records, c.source_codes);
    RecordSet held;
    testing::Write(held, scratch(), c.held);
    const store::VrtlRef merged = Items_CopyContainers(target, t, source, s, kTextField, held);
    store::VrtlReader r;
    r.Open(target, merged, kCodes);
    Codes got(16);
    got.resize(r.Read(got.data(), got.size()));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kelto::query

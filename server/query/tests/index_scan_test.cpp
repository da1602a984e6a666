/*
 * Runs an IndexScan over one old text and two records, then checks the word difference, the size
 * code stream, and the term and level items in the container. The scan feeds the session it was
 * given, and that session's Finish has to run before the term items are looked up. A second test
 * passes no session and expects no words counted and no size codes.
 */
#include "server/query/index_scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/query/frequency_stream.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/scan_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"

namespace kelto::query {
namespace {

using namespace scan_fixture;
using testing::T;

class IndexScanTest : public testing::ContainerTest {
 protected:
  ScanFixtureInfobase ib_;
};

TEST_F(IndexScanTest, ScansWaitingRecordsAndMarksOldTexts) {
  std::unique_ptr<IndexSession> session = IndexSession::Start({}, 1);
  IndexScan scan(ib_, scratch(), session.get());
  // Old text: two words, marked without postings.
  scan.OldText(Fif().Text("gone words").Bytes());
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "w" + std::to_string(i % 50) + " ";  // over two chunks
  scan.Record(T({1}), kLevel, Fif().Text("one two three").Bytes());
  scan.Record(T({2}), kLevel, Fif().Text(long_text).Bytes());
  // Records add and old texts subtract: 3 words give 4, 600 words give 601, and the two old words
  // take away 3, leaving 602.
  EXPECT_EQ(scan.word_difference(), (4 + 601) - 3);  // each text's word position: words + 1
  const store::VrtlRef sizes = scan.CloseSizeCodes();
  // One code for each record, in scan order; the old text adds none.
  EXPECT_EQ(testing::Bytes(scratch(), sizes, kSizeCodeStream),
            (std::vector<uint8_t>{SizeCode_Encode(4), SizeCode_Encode(601)}));
  session->Finish(scratch());
  // Term items are keyed by the word's sort key rather than its spelling, so the lookup has to
  // build that key first.
  auto term = [&](const char* word, uint32_t* count) {
    store::TextTermItem t(&scratch());
    store::TextTermItem_Set(t, &scratch(), kText);
    uint8_t key[kScanKeyBytes];
    int32_t n = 0;
    UsEnglish().nl().to_sort_key(word, int32_t(strlen(word)), 0, key, int32_t(sizeof key), &n);
    store::TextTermItem_SetKey(t, reinterpret_cast<const char*>(key), size_t(n));
    const bool found = store::Item_Load(t, store::kIndex0) == 1;
    *count = t.rec().count;
    return found;
  };
  uint32_t count = 0;
  EXPECT_TRUE(term("gone", &count));
  EXPECT_EQ(count, 0u);  // marked only
  EXPECT_TRUE(term("two", &count));
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(term("w7", &count));
  // The 600 words cycle through 50, so w7 occurs 12 times in the second record; the count is still
  // 1 because it counts records, not occurrences.
  EXPECT_EQ(count, 1u);
  // The level's container item lists both records.
  store::ContainerItem level(&scratch());
  level.rec().id = ItemId_Add(kLevel, 1);
  ASSERT_EQ(store::Item_Load(level, store::kIndex0), 1);
  RecordSet records;
  records.Load(scratch(), level.rec().data);
  EXPECT_EQ(testing::ReadAll(records), (std::vector<testing::Key>{{1}, {2}}));
}

TEST_F(IndexScanTest, WithoutASessionNothingIsScanned) {
  IndexScan scan(ib_, scratch(), nullptr);
  scan.Record(T({1}), kLevel, Fif().Text("one").Bytes());
  EXPECT_EQ(scan.word_difference(), 0);
  EXPECT_TRUE(testing::Bytes(scratch(), scan.CloseSizeCodes(), kSizeCodeStream).empty());
}

}  // namespace
}  // namespace kelto::query

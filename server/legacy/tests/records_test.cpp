// The record methods of the 3.x engine on a fixture file: a record opened
// by key, its word-coded text read in pieces of any size and decoded into
// 4.x record text, its level and version, a missing record, and the group
// walk of a record without groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_query_names.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_record_text.h"
#include "server/legacy/v3_records.h"
#include "testing/text_test_util.h"

namespace kelto::legacy {
namespace {

class RecordsTest : public V3EngineSessionTest {
 protected:
  void SetUp() override {
    V3EngineSessionTest::SetUp();
    testing::TestInfobase ib;
    ib.levels = {{"Normal", 50}, {"Book", 1}};
    const std::string path = testing::MakeTestInfobase(Path("records.nfo"), ib);
    testing::AddTestRecords(path, {{{1}, 1, "The Book of Words"},
                                   {{1, 1}, 0, std::string("In the beginning\tWAS the word.") + std::string("\x10\x00\x04\x07\x00\x00\x00", 7)},
                                   {{1, 2}, 0, ""}});
    handle_ = Open(path);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) Close(handle_);
    V3EngineSessionTest::TearDown();
  }
  void* OpenRecord(const V3PositionKey& key, uint32_t* level = nullptr) {
    V3OpenRecordBlock b{};
    b.key = &key;
    EXPECT_EQ(Call(handle_, kV3OpenRecord, b), 0) << V3Engine_LastErrorText();
    if (level != nullptr) *level = b.level;
    EXPECT_EQ(b.version, 1u);
    return b.record;
  }
  std::string ReadText(void* record, uint16_t piece) {
    std::string out;
    std::vector<char> buffer(piece);
    for (;;) {
      V3ReadRecordTextBlock b{};
      b.buffer = buffer.data();
      b.size = piece;
      b.head = {kV3ReadRecordText, kV3InterfaceVersion, sizeof b, 0, record};
      EXPECT_EQ(V3Engine_MethodEntry(&b.head), 0);
      out.append(buffer.data(), b.size);
      if (b.size < piece) break;
    }
    return out;
  }
  void CloseRecord(void* record) {
    V3MethodBlock b{kV3CloseRecord, kV3InterfaceVersion, sizeof b, 0, record};
    EXPECT_EQ(V3Engine_MethodEntry(&b), 0);
  }
  V3EngineHandle* handle_ = nullptr;
};

TEST_F(RecordsTest, ARecordOpensByKeyAndReadsItsText) {
  const std::string want = std::string("In the beginning\tWAS the word.") + std::string("\x10\x00\x04\x07\x00\x00\x00", 7);
  for (uint16_t piece : {1, 2, 5, 1000}) {
    uint32_t level = 99;
    void* r = OpenRecord(V3PositionKey{1, 1}, &level);
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(ReadText(r, piece), want) << piece;
    CloseRecord(r);
  }
  void* heading = OpenRecord(V3PositionKey{1});
  EXPECT_EQ(ReadText(heading, 100), "The Book of Words");
  V3RecordValueBlock lv{};
  EXPECT_EQ(Call(static_cast<V3EngineHandle*>(heading), kV3OpenRecordLevel, lv), 0);
  EXPECT_EQ(lv.value, 1u);
  // No groups: the walk calls nothing.
  V3RecordGroupsBlock groups{};
  groups.callback = [](void*, uint32_t) -> int32_t {
    ADD_FAILURE() << "a group reported";
    return 1;
  };
  EXPECT_EQ(Call(static_cast<V3EngineHandle*>(heading), kV3RecordGroups, groups), 0);
  CloseRecord(heading);
  // A record without text reads nothing.
  void* empty = OpenRecord(V3PositionKey{1, 2});
  EXPECT_EQ(ReadText(empty, 10), "");
  CloseRecord(empty);
  // Level and version by key; a missing record.
  const V3PositionKey first{1}, missing{7, 7};
  V3RecordValueBlock b{};
  b.key = &first;
  EXPECT_EQ(Call(handle_, kV3RecordLevel, b), 0);
  EXPECT_EQ(b.value, 1u);
  EXPECT_EQ(Call(handle_, kV3RecordVersion, b), 0);
  EXPECT_EQ(b.value, 1u);
  b.key = &missing;
  EXPECT_NE(Call(handle_, kV3RecordLevel, b), 0);
  EXPECT_NE(std::string(V3Engine_LastErrorText()).find("Record"), std::string::npos) << V3Engine_LastErrorText();
  V3OpenRecordBlock open{};
  open.key = &missing;
  EXPECT_EQ(Call(handle_, kV3OpenRecord, open), srv::kErrGeneral);
  EXPECT_NE(std::string(V3Engine_LastErrorText()).find("deleted by another user"), std::string::npos)
      << V3Engine_LastErrorText();
}

TEST_F(RecordsTest, TheTextDecodesIntoRecordText) {
  class Context final : public V3TextContext {
   public:
    bool FieldType(uint32_t id, uint16_t& type) override {
      type = 2;
      return id == 7;
    }
    std::string FontName(uint32_t) override { return ""; }
    std::string InfobaseName(uint32_t) override { return ""; }
  } context;
  void* r = OpenRecord(V3PositionKey{1, 1});
  const std::string text = ReadText(r, 512);
  CloseRecord(r);
  text::text_test::CollectSink sink;
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, true);
  V3TextDecoder_Decode(context, encoder, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                       {}, {}, {});
  encoder.Destroy();
  EXPECT_EQ(text::text_test::ToString(text::text_test::Decode(sink.bytes)),
            "6(In the beginning) 9 6(WAS the word.) 18(on 7:0:0:0) 1 ");
}

// Record and hit-list handles begin with an infobase handle's fields, so a
// caller can hand one kind where another is wanted: every such call is
// refused, and the handles it named stay usable.
TEST_F(RecordsTest, AHandleOfAnotherKindIsRefused) {
  void* r = OpenRecord(V3PositionKey{1});
  auto call = [](void* handle, uint16_t id) {
    V3HitCountBlock b{};
    b.head = {id, kV3InterfaceVersion, sizeof b, 0, handle};
    return V3Engine_MethodEntry(&b.head);
  };
  EXPECT_NE(call(handle_, kV3CloseRecord), 0);
  EXPECT_NE(call(handle_, kV3OpenRecordLevel), 0);
  EXPECT_NE(call(handle_, kV3DestroyHitList), 0);
  EXPECT_NE(call(handle_, kV3HitCount), 0);
  EXPECT_NE(call(r, kV3DestroyHitList), 0);
  EXPECT_NE(call(r, kV3HitCount), 0);
  EXPECT_EQ(ReadText(r, 100), "The Book of Words");
  CloseRecord(r);
  // The infobase handle still works.
  const V3PositionKey first{1};
  V3RecordValueBlock lv{};
  lv.key = &first;
  EXPECT_EQ(Call(handle_, kV3RecordLevel, lv), 0);
}

// A book of chapters: the parents of each record top down, its value and the
// record of a value, and the names of its groups.
class RecordParentsTest : public V3EngineSessionTest {
 protected:
  void SetUp() override {
    V3EngineSessionTest::SetUp();
    testing::TestInfobase ib;
    ib.levels = {{"Normal", 50}, {"Book", 1}, {"Chapter", 2}};
    ib.items = {{1, "Poetry", 31, 1, "", 0, false}, {1, "Law", 32, 1, "", 0, false}};
    path_ = testing::MakeTestInfobase(Path("parents.nfo"), ib);
    testing::AddTestRecords(path_, {{{1}, 1, "Genesis", 10},
                                    {{1, 1}, 2, "One", 11},
                                    {{1, 1, 1}, 0, "in the beginning", 12, {31, 32}},
                                    {{1, 2}, 2, "Two", 13},
                                    {{2}, 1, "Exodus", 14},
                                    {{2, 1}, 0, "names", 15, {32}}});
    handle_ = Open(path_);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) Close(handle_);
    V3EngineSessionTest::TearDown();
  }
  std::string Parents(const V3PositionKey& key, int stop_after = 0) {
    struct Walk {
      std::string out;
      int left;
    } walk{"", stop_after};
    V3RecordParentsBlock b{};
    b.key = &key;
    b.data = &walk;
    b.callback = [](const V3PositionKey* k, uint32_t level, void* data) -> int32_t {
      auto& w = *static_cast<Walk*>(data);
      for (uint16_t i = 0; i < k->count; ++i) w.out += (i == 0 ? "" : ".") + std::to_string(k->c[i]);
      w.out += "@" + std::to_string(level) + " ";
      return --w.left == 0 ? 1 : 0;
    };
    const uint16_t result = Call(handle_, kV3RecordParents, b);
    return result == 0 ? walk.out : "error " + std::to_string(result);
  }
  std::string path_;
  V3EngineHandle* handle_ = nullptr;
};

TEST_F(RecordParentsTest, ParentsAreTheEnclosingHeadingsTopDown) {
  const struct {
    V3PositionKey key;
    const char* want;
  } cases[] = {
      {{1, 1, 1}, "1@1 1.1@2 "},  // a text record under a chapter
      {{1, 2}, "1@1 1.2@2 "},     // a chapter reports itself last
      {{1}, "1@1 "},              // a top-level heading reports only itself
      {{2, 1}, "2@1 "},           // the chapter before the book is not its parent
  };
  for (const auto& c : cases) EXPECT_EQ(Parents(c.key), c.want) << c.want;
  // A non-zero answer ends the walk; the method still succeeds.
  EXPECT_EQ(Parents(V3PositionKey{1, 1, 1}, 1), "1@1 ");
  EXPECT_EQ(Parents(V3PositionKey{3}), "error 5");
  EXPECT_NE(std::string(V3Engine_LastErrorText()).find("Record"), std::string::npos);
}

TEST_F(RecordParentsTest, ValuesAndGroupNames) {
  const V3PositionKey key{1, 2}, missing{9};
  V3RecordValueBlock value{};
  value.key = &key;
  ASSERT_EQ(Call(handle_, kV3RecordValue, value), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(value.value, 13u);
  value.key = &missing;
  EXPECT_EQ(Call(handle_, kV3RecordValue, value), srv::kErrNotFound);
  V3PositionKey found;
  V3RecordByValueBlock by{};
  by.key = &found;
  by.value = 15;
  ASSERT_EQ(Call(handle_, kV3RecordByValue, by), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(found, (V3PositionKey{2, 1}));
  by.value = 99;
  EXPECT_EQ(Call(handle_, kV3RecordByValue, by), srv::kErrNotFound);
  // The group names of a record, in group id order; a non-zero answer ends
  // the walk and is left in the status word.
  V3OpenRecordBlock open{};
  const V3PositionKey text{1, 1, 1};
  open.key = &text;
  ASSERT_EQ(Call(handle_, kV3OpenRecord, open), 0);
  auto* record = static_cast<V3EngineHandle*>(open.record);
  std::string names;
  V3RecordGroupNamesBlock groups{};
  groups.data = &names;
  groups.callback = [](void* data, const char* name, uint32_t id) -> int32_t {
    *static_cast<std::string*>(data) += std::string(name) + "=" + std::to_string(id) + " ";
    return 0;
  };
  ASSERT_EQ(Call(record, kV3RecordGroupNames, groups), 0) << V3Engine_LastErrorText();
  EXPECT_EQ(names, "Poetry=31 Law=32 ");
  groups.callback = [](void*, const char*, uint32_t) -> int32_t { return 7; };
  ASSERT_EQ(Call(record, kV3RecordGroupNames, groups), 0);
  EXPECT_EQ(groups.head.status, 7);
  V3MethodBlock close{kV3CloseRecord, kV3InterfaceVersion, sizeof close, 0, record};
  EXPECT_EQ(V3Engine_MethodEntry(&close), 0);
}

// Records and hit lists still open when their infobase closes go with it:
// their readers hold the infobase's pages, and nothing could free them
// after it (the leak check of the sanitizer run finds them otherwise).
TEST_F(RecordParentsTest, OpenRecordsAndHitListsCloseWithTheirInfobase) {
  V3EngineHandle* second = Open(path_);
  ASSERT_NE(second, nullptr);
  const V3PositionKey key{1, 1, 1};
  V3OpenRecordBlock open{};
  open.key = &key;
  ASSERT_EQ(Call(second, kV3OpenRecord, open), 0);
  char byte = 0;
  V3ReadRecordTextBlock read{};
  read.buffer = &byte;
  read.size = 1;
  read.head = {kV3ReadRecordText, kV3InterfaceVersion, sizeof read, 0, open.record};
  ASSERT_EQ(V3Engine_MethodEntry(&read.head), 0);
  EXPECT_EQ(read.size, 1);
  fixture::FakeNames names;
  V3Partition p;
  auto nodes = V3QueryParser_Parse(names, "beginning", p);
  V3RunQueryBlock run{};
  run.nodes = &nodes;
  ASSERT_EQ(Call(second, kV3RunQuery, run), 0) << V3Engine_LastErrorText();
  Close(second);
  // The other infobase's handle is untouched.
  V3RecordValueBlock value{};
  value.key = &key;
  EXPECT_EQ(Call(handle_, kV3RecordValue, value), 0);
}

}  // namespace
}  // namespace kelto::legacy

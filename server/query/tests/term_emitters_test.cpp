/*
 * Checks what scanning a record reports for indexing, along with the item id arithmetic and
 * progress calls that go with it. One record is run through the same scanner into two different
 * sinks: one writes marker items into a scratch container, where the test loads them back, and the
 * other calls a session object, which logs the calls as strings. The id test matters to the first
 * of these, since container items are looked up at a named id plus one. The progress test drives a
 * manual clock, so its timing is exact.
 */
#include "server/query/term_emitters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/scan_fixture.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"

namespace kelto::query {
namespace {

using namespace scan_fixture;

// Builds the sort key of a word with the UsEnglish rules, so that a look-up uses the form terms
// are stored under rather than the spelling. The length comes back in n and is passed on
// explicitly, because a key may contain zero bytes.
std::string Key(std::string_view word) {
  uint8_t key[kScanKeyBytes];
  int32_t n = 0;
  UsEnglish().nl().to_sort_key(word.data(), int32_t(word.size()), 0, key, int32_t(sizeof key), &n);
  return std::string(reinterpret_cast<const char*>(key), size_t(n));
}

// Word 0 is the lowest. When it wraps, the carry skips word 1, which is set to 0, and goes to word
// 2, and from there to word 3: {4294967295, 9, 4294967295, 7} plus 1 gives {0, 0, 0, 8}.
TEST(ItemIdArithmetic, AddsWithTheCarriesOfNamedItems) {
  struct Case {
    ItemId id;
    uint32_t n;
    ItemId expected;
  } cases[] = {
      {{{4294967295u, 0, 5, 7}}, 1, {{0, 0, 6, 7}}},
      {{{3, 0, 5, 7}}, 2, {{5, 0, 5, 7}}},
      {{{4294967295u, 9, 4294967295u, 7}}, 1, {{0, 0, 0, 8}}},
      {{{4294967294u, 9, 1, 1}}, 1, {{4294967295u, 9, 1, 1}}},  // no carry: word 1 stays
  };
  for (const Case& c : cases) EXPECT_TRUE(ItemId_Equal(ItemId_Add(c.id, c.n), c.expected)) << IdName(ItemId_Add(c.id, c.n));
}

class TermEmittersTest : public testing::ContainerTest {
 protected:
  ScanFixtureInfobase ib_;
  // "Big" lies inside kBoth and " top " after its end, which lets the tests tell the words of a
  // field from words that belong to the text alone.
  const std::vector<uint8_t> record_ = Fif().Groups({kGroup}).Field(kBoth, true).Text("Big").Field(kBoth, false)
                                           .Text(" top ").Field(kYear, true).Text("1995").Field(kYear, false).Bytes();
};

TEST_F(TermEmittersTest, TheItemMarkerStoresEveryTermAndItemOfTheText) {
  ItemMarkSink sink(scratch(), kText);
  RecordTextScanner scanner(sink, ib_);
  scanner.ScanRecord(record_, &kLevel);

  // True only if a term for this field and word is stored with a count of 0. A missing item and
  // one with another count both give false.
  auto text_term = [&](const ItemId& field, std::string_view word) {
    store::TextTermItem t(&scratch());
    store::TextTermItem_Set(t, &scratch(), field);
    const std::string k = Key(word);
    store::TextTermItem_SetKey(t, k.data(), k.size());
    return store::Item_Load(t, store::kIndex0) == 1 && t.rec().count == 0;
  };
  // A word of a field that passes words on: a term for the field and one
  // for the full-text item.
  EXPECT_TRUE(text_term(kBoth, "big"));
  EXPECT_TRUE(text_term(kText, "big"));
  EXPECT_TRUE(text_term(kText, "top"));
  EXPECT_FALSE(text_term(kBoth, "top"));
  store::LongTermItem year(&scratch());
  store::LongTermItem_Set(year, &scratch(), kYear, 1995);
  EXPECT_EQ(store::Item_Load(year, store::kIndex0), 1);
  // The container item of an id is stored at the id plus one, so the named id itself is not the
  // one to load.
  for (const ItemId& id : {kGroup, kBoth, kYear, kText}) {
    store::ContainerItem c(&scratch());
    c.rec().id = ItemId_Add(id, 1);
    EXPECT_EQ(store::Item_Load(c, store::kIndex0), 1) << IdName(id);
    EXPECT_EQ(c.rec().stream_type, kContainerSetStream);
  }
}

TEST_F(TermEmittersTest, TheFeederHandsTheSessionEveryReport) {
  // Each call becomes one string, which makes the order of the calls part of the comparison. For
  // doubles the value is left out, and for user keys only the length is kept.
  struct Recording : IndexSessionInput {
    std::vector<std::string> calls;
    void AddLevel(const ItemId& l) override { calls.push_back("level " + IdName(l)); }
    void AddPresent(const ItemId& i) override { calls.push_back("present " + IdName(i)); }
    void AddText(bool same, const ItemId& f, const uint8_t* key, uint32_t n, uint32_t p) override {
      calls.push_back("text " + IdName(f) + " " + KeyText(key, n) + " @" + std::to_string(p) + (same ? " same" : ""));
    }
    void AddLong(const ItemId& f, int32_t v) override { calls.push_back("long " + IdName(f) + " " + std::to_string(v)); }
    void AddDouble(const ItemId& f, uint32_t, uint32_t) override { calls.push_back("double " + IdName(f)); }
    void AddUser(const ItemId& f, const uint8_t*, uint32_t n) override {
      calls.push_back("user " + IdName(f) + " " + std::to_string(n));
    }
  } session;
  SessionFeedSink sink(session, kText);
  RecordTextScanner scanner(sink, ib_);
  scanner.ScanRecord(record_, &kLevel);
  // The field kBoth keeps no positions, the full-text item does.
  const std::vector<std::string> expected = {
      "level 1.0",      "present 0.1",        "present 0.33", "present 0.12", "text 0.12 big @0",
      "text 0.1 big @1 same", "text 0.1 top @2", "present 0.3", "long 0.3 1995",
  };
  // "big" is reported twice, first for its field and then for the full-text item. The second
  // report has the same flag set because it repeats the word just given. Comparing whole lists
  // also catches extra calls.
  EXPECT_EQ(session.calls, expected);
}

TEST(IndexProgress, CallsTheClientEvery100MillisecondsAndCancels) {
  struct Client {
    std::vector<std::string> codes;
    int answer = 1;
    static int Call(intptr_t c, uint32_t percent, const char* code) {
      auto* self = reinterpret_cast<Client*>(c);
      self->codes.push_back(std::string(code) + ":" + std::to_string(percent));
      return self->answer;
    }
  } client;
  // The count starts 6 below the wrap, so after 100 ms the clock reads 94. Elapsed time must
  // therefore come from an unsigned difference, not from comparing the two readings.
  sys::ManualClock clock(4294967290u);  // wraps on the way
  IndexProgress progress(&Client::Call, reinterpret_cast<intptr_t>(&client), clock);
  clock.Advance(100);
  // Exactly 100 ms after construction is still too early. The client is first called at 101 ms,
  // and the next report, 50 ms after that call, is dropped again.
  progress.Report("AL-10-000001", 5);
  clock.Advance(1);
  progress.Report("AL-10-000002", 6);
  clock.Advance(50);
  progress.Report("AL-10-000003", 7);
  EXPECT_EQ(client.codes, std::vector<std::string>{"AL-10-000002:6"});
  // An answer of 0 from the client cancels: Report then throws instead of returning.
  client.answer = 0;
  clock.Advance(101);
  try {
    progress.Report("IN-11-004096", 50);
    // Without this line a Report that returned normally would let the test pass.
    ADD_FAILURE() << "no cancel";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    EXPECT_EQ(e.message_id(), kMsgProcessCanceled);
  }
}

}  // namespace
}  // namespace kelto::query

#include "server/query/set_builder.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/srvutil/server_error.h"
#include "server/query/set_cache.h"
#include "server/query/stream_set.h"
#include "server/query/tests/set_fixture.h"

namespace kelto::query {
namespace {

using testing::Key;
using testing::T;

TEST(SetBuilder, AppendsInOrderAndRewritesOtherwise) {
  store::MemoryContainer mc;
  SetBuilder b;
  b.SetTemporary(true);
  b.Begin(mc);
  b.Add(T({5}));
  b.Add(T({7}));
  b.Add(T({9}));
  b.Add(T({8}));  // below the last: rewritten
  b.Add(T({9}));  // equal to the last: nothing
  b.Add(T({10}));  // ascending again: appended to the rewritten set
  EXPECT_EQ(testing::ReadAll(*b.Finish()), (std::vector<Key>{{5}, {7}, {8}, {9}, {10}}));
  b.Remove(T({6}));  // not a member: rewritten unchanged
  EXPECT_EQ(testing::ReadAll(*b.Finish()), (std::vector<Key>{{5}, {7}, {8}, {9}, {10}}));
  b.Remove(T({10}));
  b.Add(T({9, 1}));  // above the new last member 9
  EXPECT_EQ(testing::ReadAll(*b.Finish()), (std::vector<Key>{{5}, {7}, {8}, {9}, {9, 1}}));
  EXPECT_TRUE(b.Finish()->scratch());
}

// Pages in use once the stream pages' own bookkeeping exists.
size_t Baseline(store::MemoryContainer& mc) {
  {
    RecordSet s;
    s.set_scratch(true);
    testing::Write(s, mc, std::vector<Key>{{1}});
  }
  return mc.PagesInUse();
}

TEST(SetBuilder, RandomAddsAndRemovesMatchTheModel) {
  store::MemoryContainer mc;
  const size_t base = Baseline(mc);
  SetBuilder b;
  b.SetTemporary(true);
  b.Begin(mc);
  testing::Model m;
  std::mt19937 rng(11);
  uint32_t next = 1;
  for (int i = 0; i < 600; ++i) {
    const uint32_t r = rng() % 10;
    if (r < 6) {
      next += 1 + rng() % 3;
      b.Add(T({next}));
      m.insert({next});
    } else if (r < 8) {
      const Key k{static_cast<uint32_t>(1 + rng() % next), static_cast<uint32_t>(rng() % 2)};  // below the last member
      b.Add(T(k));
      m.insert(k);
    } else {
      const uint32_t v = 1 + rng() % next;
      b.Remove(T({v}));
      m.erase({v});
    }
  }
  EXPECT_EQ(testing::ReadAll(*b.Finish()), std::vector<Key>(m.begin(), m.end()));
  // Temporary sets give their pages back when the builder frees them.
  b.Free();
  EXPECT_EQ(mc.PagesInUse(), base);
}

// A kept (not temporary) builder: the sets a rewrite replaces before the
// caller ever saw them give their pages back, so that deleting the stream
// the caller finally stores leaves the container as it was; a set handed out
// by Finish keeps its stream, which the caller may have stored.
TEST(SetBuilder, KeptSetsLeaveNoPagesBehindTheirRewrites) {
  store::MemoryContainer mc;
  const size_t base = Baseline(mc);
  SetBuilder c;
  c.Begin(mc);
  for (uint32_t i = 1; i <= 3000; ++i) c.Add(T({i * 2}));
  c.Add(T({3}));     // below the last: the open set is rewritten
  c.Remove(T({4}));  // and again
  const store::VrtlRef ref = c.Finish()->ref();
  c.Free();
  store::Vrtl_DeleteStream(mc, ref, kStreamTumblerSet);
  EXPECT_EQ(mc.PagesInUse(), base);

  store::MemoryContainer mc2;
  SetBuilder b;
  b.Begin(mc2);
  for (uint32_t i = 1; i <= 3000; ++i) b.Add(T({i * 2}));
  b.Add(T({3}));
  b.Remove(T({4}));
  const store::VrtlRef given = b.Finish()->ref();
  EXPECT_EQ(b.Finish()->Count(), 3000);  // 2, 3, 6 ... 6000

  b.Add(T({1}));  // rewrites the set handed out
  EXPECT_EQ(b.Finish()->Count(), 3001);
  b.Free();
  RecordSet old;
  old.Load(mc2, given);
  EXPECT_EQ(old.Count(), 3000);
}

// Marking a builder temporary marks the set it holds too: a set finished and
// then dropped gives its pages back.
TEST(SetBuilder, TemporaryFlagReachesTheSetHeld) {
  store::MemoryContainer mc;
  const size_t base = Baseline(mc);
  SetBuilder b;
  b.Begin(mc);
  for (uint32_t i = 1; i <= 5000; ++i) b.Add(T({i * 3}));
  EXPECT_FALSE(b.Finish()->scratch());
  b.SetTemporary(true);
  EXPECT_TRUE(b.Finish()->scratch());
  b.Free();
  EXPECT_EQ(mc.PagesInUse(), base);
}

// A rewrite that fails keeps the old set: the members gathered so far stay
// in the builder, whether its set was still open or handed out.
TEST(SetBuilder, AFailedRewriteKeepsTheOldSet) {
  for (bool finished : {false, true}) {
    SCOPED_TRACE(finished);
    store::MemoryContainer mc;
    SetBuilder b;
    b.Begin(mc);
    for (uint32_t i = 1; i <= 5000; ++i) b.Add(T({i * 2}));
    const store::VrtlRef ref = finished ? b.Finish()->ref() : store::VrtlRef{};
    if (finished) {
      mc.FailGetPage(ref.page, srv::kErrGeneral, 4172);
    } else {
      mc.FailGetPage(mc.PageLimit() - 1, srv::kErrGeneral, 4172);  // a page the set's stream holds
    }
    EXPECT_THROW(b.Add(T({3})), srv::ServerError);
    RecordSet* s = b.Finish();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Count(), 5000);
    b.Add(T({3}));  // the rewrite again, now that the page reads
    EXPECT_EQ(b.Finish()->Count(), 5001);
    if (finished) {
      RecordSet given;
      given.Load(mc, ref);
      EXPECT_EQ(given.Count(), 5000);
    }
  }
}

// A node key of the tests: a name.
class NameKey : public CacheNodeKey {
 public:
  explicit NameKey(std::string name) : name_(std::move(name)) {}
  bool Equals(const CacheNodeKey& other) const override {
    auto* o = dynamic_cast<const NameKey*>(&other);
    return o && o->name_ == name_;
  }
  std::unique_ptr<CacheNodeKey> Copy() const override { return std::make_unique<NameKey>(name_); }

 private:
  std::string name_;
};

std::unique_ptr<RecordSet> SetOf(store::Container& c, std::vector<Key> keys) {
  auto s = std::make_unique<RecordSet>();
  s->set_scratch(true);
  testing::Write(*s, c, keys);
  return s;
}

store::RecordId Id(uint32_t n) { return store::RecordId{{n, 0, 0, 1}}; }

TEST(SetCache, CheckOutAndCheckIn) {
  store::MemoryContainer mc;
  const size_t base = Baseline(mc);
  SetCache cache;
  cache.Store(kCacheRangeSet, SetCacheKey::Item(Id(1)), SetOf(mc, {{1}, {2}}));
  auto got = cache.Find(kCacheRangeSet, SetCacheKey::Item(Id(1)));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(static_cast<RecordSet&>(*got).position(), 0);  // rewound
  EXPECT_EQ(cache.Find(kCacheRangeSet, SetCacheKey::Item(Id(1))), nullptr);  // checked out
  EXPECT_EQ(cache.Find(kCacheEndSet, SetCacheKey::Item(Id(1))), nullptr);    // another kind
  cache.Store(kCacheRangeSet, SetCacheKey::Item(Id(1)), std::move(got));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.Find(kCacheRangeSet, SetCacheKey::Item(Id(1))), nullptr);

  const store::Tumbler record = T({4, 2});
  cache.Store(kCacheBelow, SetCacheKey::Below(record), SetOf(mc, {{4, 2, 1}}));
  EXPECT_NE(cache.Find(kCacheBelow, SetCacheKey::Below(T({4, 2}))), nullptr);
  cache.Store(kCacheWord, SetCacheKey::Word("Word"), SetOf(mc, {{1}}));
  EXPECT_EQ(cache.Find(kCacheWord, SetCacheKey::Word("word")), nullptr);  // byte for byte
  EXPECT_NE(cache.Find(kCacheWord, SetCacheKey::Word("Word")), nullptr);
  cache.Store(9, SetCacheKey::Word("x"), SetOf(mc, {{1}}));  // an unknown kind matches nothing
  EXPECT_EQ(cache.Find(9, SetCacheKey::Word("x")), nullptr);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(mc.PagesInUse(), base);
}

TEST(SetCache, TheLeastRecentlyUsedOfTwentyOneGoes) {
  store::MemoryContainer mc;
  for (bool look_up_first : {false, true}) {
    SetCache cache;
    for (uint32_t i = 1; i <= 20; ++i) cache.Store(kCacheRangeSet, SetCacheKey::Item(Id(i)), SetOf(mc, {{i}}));
    if (look_up_first) {
      auto s = cache.Find(kCacheRangeSet, SetCacheKey::Item(Id(1)));
      cache.Store(kCacheRangeSet, SetCacheKey::Item(Id(1)), std::move(s));
    }
    cache.Store(kCacheRangeSet, SetCacheKey::Item(Id(21)), SetOf(mc, {{21}}));
    EXPECT_EQ(cache.size(), kSetCacheEntries);
    EXPECT_EQ(cache.Find(kCacheRangeSet, SetCacheKey::Item(Id(1))) != nullptr, look_up_first);
    EXPECT_EQ(cache.Find(kCacheRangeSet, SetCacheKey::Item(Id(2))) != nullptr, !look_up_first);
  }
}

TEST(SetCache, NodeResultsAreKeyedByDomainAndRestriction) {
  store::MemoryContainer mc;
  SetCache cache;
  const NameKey node("a and b"), universe1("universe one"), universe2("universe two");
  cache.Store(kCacheDomainNode, SetCacheKey::DomainNode(node, "Chapter"), SetOf(mc, {{1}}));
  EXPECT_EQ(cache.Find(kCacheNode, SetCacheKey::Node(node)), nullptr);  // outside the domain
  auto s = cache.Find(kCacheDomainNode, SetCacheKey::DomainNode(NameKey("a and b"), "CHAPTER"));
  ASSERT_NE(s, nullptr);  // the domain text compares without regard to case
  cache.Store(kCacheDomainNode, SetCacheKey::DomainNode(node, "chapter"), std::move(s));
  EXPECT_EQ(cache.size(), 1u);

  // A result restricted by one universe is not reused for another, nor for
  // the unrestricted node.
  cache.Store(kCacheNode, SetCacheKey::Node(node, &universe1), SetOf(mc, {{2}}));
  EXPECT_EQ(cache.Find(kCacheNode, SetCacheKey::Node(node, &universe2)), nullptr);
  EXPECT_EQ(cache.Find(kCacheNode, SetCacheKey::Node(node)), nullptr);
  auto r = cache.Find(kCacheNode, SetCacheKey::Node(node, &universe1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(testing::ReadAll(static_cast<RecordSet&>(*r)), (std::vector<Key>{{2}}));
}

TEST(SetCache, StreamSetsComeBackRewoundWithTheirSideStreams) {
  store::MemoryContainer mc;
  auto s = std::make_unique<StreamSet>();
  s->set_scratch(true);
  s->BeginWrite(mc, true, true, nullptr);
  const uint32_t p1[] = {3, 4}, p2[] = {8};
  s->AppendMember(View(T({1})), 2, p1);
  s->AppendMember(View(T({2})), 1, p2);
  s->EndWrite();
  s->Next(1);
  std::vector<uint32_t> pos;
  s->CurrentPositions(&pos);
  SetCache cache;
  cache.Store(kCacheWord, SetCacheKey::Word("w"), std::move(s));
  auto back = cache.Find(kCacheWord, SetCacheKey::Word("w"));
  auto& ss = static_cast<StreamSet&>(*back);
  EXPECT_EQ(ss.position(), 0);
  EXPECT_EQ(ss.counts()->position(), 0);
  EXPECT_EQ(ss.positions()->group(), 0);
  EXPECT_EQ(ss.CurrentCount(), 2u);
}

}  // namespace
}  // namespace kelto::query

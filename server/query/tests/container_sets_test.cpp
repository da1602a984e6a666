// The numbered sets of a container against a model: changed through three
// save levels merged and thrown away in every order, merged into the parent,
// and read through the chain.
#include "server/query/container_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/memory_container.h"
#include "server/store/stream.h"

namespace kelto::query {
namespace {

using testing::Key;
using testing::Model;
using testing::T;

constexpr int kSets = kLastNumberedSet - kFirstNumberedSet + 1;
using Sets = std::array<Model, kSets>;  // sets 3-10

Model Members(std::unique_ptr<RecordSet> set) {
  if (!set) return {};
  const std::vector<Key> keys = testing::ReadAll(*set);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  return Model(keys.begin(), keys.end());
}

Model Loaded(store::Container& c, store::Container& target, uint16_t n) {
  return Members(Container_LoadSet(c, target, n));
}

Model Union(const Model& a, const Model& b) {
  Model u = a;
  u.insert(b.begin(), b.end());
  return u;
}
Model Minus(const Model& a, const Model& b) {
  Model d;
  for (const Key& k : a)
    if (!b.count(k)) d.insert(k);
  return d;
}

void Fill(store::Container& c, uint16_t n, const Model& m) {
  for (const Key& k : m) Container_AddToSet(c, n, T(k));
  Container_FlushSet(c, n);
}

class ContainerSetsTest : public testing::ContainerTest {};

// Levels pushed over pending builders keep them pending (appends go on in
// the same set); a rollback cuts a set back to what its level below held,
// also after the set was rewritten, written out or dropped in the level.
// The second profile goes five levels deep with mostly appends and few
// reads, so that the builders stay pending through many levels.
TEST_F(ContainerSetsTest, SetsThroughThreeLevelsMergedAndThrownAwayMatchTheModel) {
  struct Profile {
    uint32_t seed;
    size_t levels;  // at most open
    // Shares of 100, cumulative: begin, commit, rollback, add (the first
    // `ascending` of them after the last member), remove, load; the rest
    // reads the all-records set.
    int begin, commit, rollback, ascending, add, remove, load;
  };
  const Profile profiles[] = {{17u, 3, 5, 9, 12, 40, 60, 80, 95},   {144u, 3, 5, 9, 12, 40, 60, 80, 95},
                              {9001u, 3, 5, 9, 12, 40, 60, 80, 95}, {23u, 5, 8, 13, 19, 80, 88, 94, 98},
                              {808u, 5, 8, 13, 19, 80, 88, 94, 98}};
  for (const Profile& p : profiles) {
    const uint32_t seed = p.seed;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // A pool of tumblers, so that removals and repeated adds meet members.
    const std::vector<Key> pool = testing::RandomKeys(seed, 60, 3);
    store::ChildContainer c(&scratch());
    c.Begin();
    std::vector<Sets> model(1);
    for (int step = 0; step < 1500; ++step) {
      const int op = static_cast<int>(rng() % 100);
      const uint16_t n = static_cast<uint16_t>(kFirstNumberedSet + rng() % kSets);
      Model& m = model.back()[n - kFirstNumberedSet];
      if (op < p.begin && model.size() < p.levels) {
        c.Begin();
        model.push_back(model.back());
      } else if (op < p.commit && model.size() > 1) {
        c.Commit();
        const Sets top = model.back();
        model.pop_back();
        model.back() = top;
      } else if (op < p.rollback && model.size() > 1) {
        c.Rollback();
        model.pop_back();
      } else if (op < p.add) {
        // Mostly ascending adds (the builder appends), some out of order.
        const bool ascending = op < p.ascending && !m.empty();
        const Key& k = ascending && rng() % 2 ? *m.rbegin() : pool[rng() % pool.size()];
        Key added = k;
        if (ascending) added.back() += 1 + rng() % 3;
        Container_AddToSet(c, n, T(added));
        m.insert(added);
      } else if (op < p.remove) {
        const Key& k = pool[rng() % pool.size()];
        Container_RemoveFromSet(c, n, T(k));
        m.erase(k);
      } else if (op < p.load) {
        ASSERT_EQ(Loaded(c, scratch(), n), m) << "set " << n << " step " << step;
      } else {
        const Sets& top = model.back();
        const bool with_deleted = rng() % 2;
        const Model want = with_deleted ? Union(top[kSetAllRecords - 3], top[kSetDeleted - 3]) : top[kSetAllRecords - 3];
        ASSERT_EQ(Members(Container_AllRecordsSet(c, with_deleted)), want) << "step " << step;
      }
    }
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n)
      ASSERT_EQ(Loaded(c, scratch(), n), model.back()[n - kFirstNumberedSet]) << "set " << n;
    // Throwing the first level away drops every set with it.
    while (c.level_count() > 0) c.Rollback();
    c.Begin();
    for (uint16_t n = kFirstNumberedSet; n <= kLastNumberedSet; ++n) EXPECT_EQ(c.GetStreamRef(n).page, 0u);
  }
}

// Sets large enough that the levels pushed over a pending builder append
// pages of their own: each rollback, in every order, gives back what the
// level below held, also when the level rewrote, wrote out or dropped the
// set before its appends, and when it added nothing.
TEST_F(ContainerSetsTest, LevelsOverABuilderGrowingPageByPageRollBackToWhatTheLevelBelowHeld) {
  enum class First { kNothing, kRemove, kFlush, kDrop };
  struct Case {
    const char* what;
    First first;       // done in the second level before its appends
    uint32_t per_level;  // members appended in each level
    std::vector<bool> commit;  // the third and second level: kept (true) or rolled back, newest first
  } cases[] = {
      {"appends, both rolled back", First::kNothing, 3000, {false, false}},
      {"appends, third kept, second rolled back", First::kNothing, 3000, {true, false}},
      {"appends, third rolled back, second kept", First::kNothing, 3000, {false, true}},
      {"no appends in the levels", First::kNothing, 0, {false, false}},
      {"a removal first", First::kRemove, 3000, {false, false}},
      {"a removal first, third kept", First::kRemove, 3000, {true, false}},
      {"written out first", First::kFlush, 3000, {false, false}},
      {"dropped first", First::kDrop, 3000, {false, false}},
      {"dropped first, third kept, second kept", First::kDrop, 3000, {true, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    store::ChildContainer c(&scratch());
    c.Begin();
    std::vector<Model> model(1);
    uint32_t next = 1;
    const auto append = [&](uint32_t count) {
      for (uint32_t i = 0; i < count; ++i, ++next) {
        const Key key{next / 100 + 1, next % 100 + 1};
        Container_AddToSet(c, kSetAllRecords, T(key));
        model.back().insert(key);
      }
    };
    append(3000);
    c.Begin();
    model.push_back(model.back());
    switch (k.first) {
      case First::kNothing: break;
      case First::kRemove: {
        const Key gone = *std::next(model.back().begin(), 1500);
        Container_RemoveFromSet(c, kSetAllRecords, T(gone));
        model.back().erase(gone);
        break;
      }
      case First::kFlush: Container_FlushSet(c, kSetAllRecords); break;
      case First::kDrop:
        Container_DropSet(c, kSetAllRecords);
        model.back().clear();
        break;
    }
    append(k.per_level);
    c.Begin();
    model.push_back(model.back());
    append(k.per_level);
    for (bool keep : k.commit) {
      if (keep) {
        c.Commit();
        const Model top = model.back();
        model.pop_back();
        model.back() = top;
      } else {
        c.Rollback();
        model.pop_back();
      }
    }
    // Read only now: a read writes the builder out, which the levels above
    // would then see as a set written out in their level.
    ASSERT_EQ(Loaded(c, scratch(), kSetAllRecords), model.back());
    // The level left goes on appending where its set ends.
    append(500);
    ASSERT_EQ(Loaded(c, scratch(), kSetAllRecords), model.back());
  }
}

TEST_F(ContainerSetsTest, BuildersKeepTheirSetsInOrderAndLeaveNoTraceWhenNothingIsStored) {
  store::ChildContainer c(&scratch());
  c.Begin();
  Fill(c, kSetTextStored, {{2}, {5}});
  Container_AddToSet(c, kSetTextStored, T({9}));
  Container_AddToSet(c, kSetTextStored, T({1, 4}));
  Container_AddToSet(c, kSetTextStored, T({5}));  // a member already: unchanged
  EXPECT_EQ(Loaded(c, scratch(), kSetTextStored), (Model{{1, 4}, {2}, {5}, {9}}));
  // Removing from a set never stored makes nothing.
  Container_RemoveFromSet(c, kSetRevisit, T({1}));
  Container_FlushSet(c, kSetRevisit);
  EXPECT_EQ(c.GetStreamRef(kSetRevisit).page, 0u);
  EXPECT_EQ(Container_LoadSet(c, scratch(), kSetRevisit), nullptr);
  // A set emptied by its builder leaves an all-zero reference.
  for (const Key& k : Model{{1, 4}, {2}, {5}, {9}}) Container_RemoveFromSet(c, kSetTextStored, T(k));
  Container_FlushSet(c, kSetTextStored);
  EXPECT_EQ(c.GetStreamRef(kSetTextStored), store::VrtlRef{});
  EXPECT_EQ(Container_PendingIndexCount(c, scratch()), 0u);
  Fill(c, kSetRevisit, {{3}, {4}});
  Fill(c, kSetTextStored, {{4}, {6}, {7}});
  EXPECT_EQ(Container_PendingIndexCount(c, scratch()), 5u);
  // Numbers outside 3-10 are refused.
  EXPECT_THROW(Container_AddToSet(c, 11, T({1})), srv::ServerError);
  EXPECT_THROW(Container_AddToSet(c, 2, T({1})), srv::ServerError);
}

TEST_F(ContainerSetsTest, TheAllRecordsSetTakesTheDeletedOnesOnlyWhenAskedAndComesFromTheCache) {
  store::ChildContainer c(&scratch());
  c.Begin();
  EXPECT_EQ(Members(Container_AllRecordsSet(c, true)), Model{});
  Fill(c, kSetDeleted, {{4}, {8}});
  EXPECT_EQ(Members(Container_AllRecordsSet(c, true)), (Model{{4}, {8}}));
  EXPECT_EQ(Members(Container_AllRecordsSet(c, false)), Model{});
  Fill(c, kSetAllRecords, {{1}, {5}});
  EXPECT_EQ(Members(Container_AllRecordsSet(c, true)), (Model{{1}, {4}, {5}, {8}}));
  // A cached set is handed out as it is, once.
  Container_CacheAllRecordsSet(c, Container_AllRecordsSet(c, true));
  EXPECT_EQ(Members(Container_AllRecordsSet(c, false)), (Model{{1}, {4}, {5}, {8}}));
  EXPECT_EQ(Members(Container_AllRecordsSet(c, false)), (Model{{1}, {5}}));
  // Any addition drops the cache; so does a removal from sets 3 and 6.
  Container_CacheAllRecordsSet(c, Container_AllRecordsSet(c, true));
  Container_AddToSet(c, kSetChanged, T({2}));
  EXPECT_EQ(Members(Container_AllRecordsSet(c, false)), (Model{{1}, {5}}));
  Container_CacheAllRecordsSet(c, Container_AllRecordsSet(c, false));
  Container_RemoveFromSet(c, kSetAllRecords, T({5}));
  EXPECT_EQ(Members(Container_AllRecordsSet(c, false)), (Model{{1}}));
}

TEST_F(ContainerSetsTest, MergingIntoTheParentTakesTheDeletionsOut) {
  struct Case {
    const char* what;
    Model parent;  // empty: the parent has no set
    Model child;
    Model deleted;
    bool with_deletions;
  } cases[] = {
      {"parent without the set, no deletions", {}, {{1}, {3}}, {}, false},
      {"parent without the set, deletions", {}, {{1}, {3}, {5}}, {{3}}, true},
      {"both, no deletions", {{2}, {3}}, {{1}, {3}}, {}, false},
      {"both, deletions", {{2}, {3}, {4}, {7}}, {{1}, {4}, {9}}, {{3}, {4}}, true},
      {"child without the set", {{2}}, {}, {{2}}, false},
      {"child without the set, deletions", {{2}, {3}}, {}, {{2}, {8}}, true},
      {"child without the set, every member deleted", {{2}}, {}, {{2}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    store::ChildContainer p(&scratch());
    p.Begin();
    store::ChildContainer c(&scratch());
    c.set_parent(&p);
    c.Begin();
    if (!k.parent.empty()) Fill(p, kSetTextStored, k.parent);
    if (!k.child.empty()) Fill(c, kSetTextStored, k.child);
    std::unique_ptr<RecordSet> d;
    if (k.with_deletions) {
      Fill(c, kSetDeleted, k.deleted);
      d = Container_LoadSet(c, c, kSetDeleted);
    }
    Container_MergeSetIntoParent(c, kSetTextStored, d.get());
    // Where both have the set, a tumbler both deleted and in the child's set
    // stays.
    // A child without the set still takes its deletions out of the parent's.
    const Model deleted = k.with_deletions ? k.deleted : Model{};
    Model want = Union(Minus(k.parent, deleted), k.child);
    if (k.parent.empty()) want = Minus(k.child, deleted);
    EXPECT_EQ(Loaded(p, scratch(), kSetTextStored), want);
    if (want.empty()) {
      EXPECT_EQ(p.GetStreamRef(kSetTextStored).page, 0u);
    }
    d.reset();
  }
}

TEST_F(ContainerSetsTest, ChangeAndReconcileSetsReadThroughTheChain) {
  // bottom2 <- bottom (over a file: not in memory) <- middle <- top
  store::MemoryContainer bottom2;
  store::MemoryContainer bottom(false);
  store::ChildContainer middle(&scratch());
  store::ChildContainer top(&scratch());
  bottom.set_parent(&bottom2);
  middle.set_parent(&bottom);
  top.set_parent(&middle);
  middle.Begin();
  top.Begin();
  const Model b2_8{{1}, {2}, {3}};
  Fill(bottom2, kSetReconciled, b2_8);
  const Model b7{{1}, {2}, {3}, {4}}, b8{{5}}, b3{{2}}, b10{{3}};
  Fill(bottom, kSetChanged, b7);
  Fill(bottom, kSetReconciled, b8);
  Fill(bottom, kSetAllRecords, b3);
  Fill(bottom, kSetReconciledOut, b10);
  const Model m7{{6}}, m9{{1}}, m3{{4}}, m6{{3}}, m8{{7}}, m10{{5}};
  Fill(middle, kSetChanged, m7);
  Fill(middle, kSetChangedOut, m9);
  Fill(middle, kSetAllRecords, m3);
  Fill(middle, kSetDeleted, m6);
  Fill(middle, kSetReconciled, m8);
  Fill(middle, kSetReconciledOut, m10);
  const Model t7{{2}}, t9{{6}}, t3{{8}};
  Fill(top, kSetChanged, t7);
  Fill(top, kSetChangedOut, t9);
  Fill(top, kSetAllRecords, t3);

  auto level = [](const Model& below, const Model& all, const Model& own, const Model& out) {
    return Union(Minus(Minus(below, all), out), own);
  };
  // Set 7 stops at the container over the file.
  const Model middle7 = level(b7, Union(m3, m6), m7, m9);
  const Model top7 = level(middle7, t3, t7, t9);
  EXPECT_EQ(Members(Container_LoadChangeSet(top, scratch())), top7);
  EXPECT_EQ(Members(Container_LoadChangeSet(bottom, scratch())), b7);
  // Set 8 goes on to the container without a parent.
  const Model bottom8 = level(b2_8, b3, b8, b10);
  const Model middle8 = level(bottom8, Union(m3, m6), m8, m10);
  const Model top8 = level(middle8, t3, {}, {});
  EXPECT_EQ(Members(Container_MergeSetLevels(top, scratch())), top8);
  // No level with a set 7: none.
  store::MemoryContainer alone;
  EXPECT_EQ(Container_LoadChangeSet(alone, scratch()), nullptr);
}

}  // namespace
}  // namespace kelto::query

namespace kelto::query {
namespace {

// A set whose stream is damaged is refused with a clear error wherever it is
// read; the parent's sets and, where the page is whole, the container's
// other sets stay as they were.
TEST_F(ContainerSetsTest, ADamagedSetStreamIsRefusedAndNothingElseIsLost) {
  struct Case {
    const char* what;
    void (*damage)(store::Container& c, store::VrtlRef ref);
    bool page_kept;  // the page the set shares with other streams is whole
  } cases[] = {
      {"page overwritten", [](store::Container& c, store::VrtlRef ref) {
         store::HeldPage page = c.GetPage(store::PageAccess::kWrite, ref.page);
         std::fill(page.data() + 8, page.data() + store::kPageBytes, uint8_t{0xFF});
       }, false},
      {"page cleared but for its kind", [](store::Container& c, store::VrtlRef ref) {
         store::HeldPage page = c.GetPage(store::PageAccess::kWrite, ref.page);
         std::fill(page.data() + 8, page.data() + store::kPageBytes, uint8_t{0});
       }, false},
      {"numbers garbled", [](store::Container& c, store::VrtlRef ref) {
         store::HeldPage page = c.GetPage(store::PageAccess::kWrite, ref.page);
         for (size_t i = store::kPageBytes - 64; i < store::kPageBytes; ++i) page.data()[i] ^= 0xA5;
       }, false},
      {"slot out of the page", [](store::Container& c, store::VrtlRef ref) {
         c.SetStreamRef(kSetAllRecords, store::VrtlRef{ref.page, ref.slot + 300});
       }, true},
      {"page of another stream kind", [](store::Container& c, store::VrtlRef) {
         c.SetStreamRef(kSetAllRecords, c.GetStreamRef(1));
       }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    store::ChildContainer p(&scratch());
    p.Begin();
    Fill(p, kSetAllRecords, {{1}, {2}});
    store::ChildContainer c(&scratch());
    c.set_parent(&p);
    c.Begin();
    Model many;
    for (uint32_t i = 1; i < 400; i += 3) many.insert({i, 7});
    Fill(c, kSetAllRecords, many);
    Fill(c, kSetTextStored, {{4}});
    {
      // A stream of another type under number 1, for the last case.
      const uint8_t bytes[40] = {1, 2, 3};
      store::VrtlWriter other;
      other.Create(c, 7);
      other.Write(bytes, sizeof bytes);
      c.SetStreamRef(1, other.Close());
    }
    c.Begin();
    k.damage(c, c.GetStreamRef(kSetAllRecords));
    auto refused = [](auto&& read) {
      try {
        read();
        return false;
      } catch (const srv::ServerError&) {
        return true;
      }
    };
    EXPECT_TRUE(refused([&] { (void)Members(Container_LoadSet(c, scratch(), kSetAllRecords)); }));
    EXPECT_TRUE(refused([&] { (void)Members(Container_AllRecordsSet(c, true)); }));
    EXPECT_TRUE(refused([&] {
      Container_AddToSet(c, kSetAllRecords, T({5}));
      Container_FlushSet(c, kSetAllRecords);
    }));
    EXPECT_TRUE(refused([&] { Container_MergeSetIntoParent(c, kSetAllRecords, nullptr); }));
    if (k.page_kept) {
      EXPECT_EQ(Loaded(c, scratch(), kSetTextStored), (Model{{4}}));
    }
    EXPECT_EQ(Loaded(p, scratch(), kSetAllRecords), (Model{{1}, {2}}));
    // The damage was made in the newest level: thrown away, the set reads
    // whole again.
    c.Rollback();
    EXPECT_EQ(Loaded(c, scratch(), kSetAllRecords), many);
  }
}

}  // namespace
}  // namespace kelto::query

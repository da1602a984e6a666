// Save levels of the child container against a model: a stack of page
// contents and roots per level, merged and thrown away in every order. The
// active query of a chain of containers, ticked by their page fetches.
#include "server/store/child_container.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/store/btree.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/commit_rounds.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

constexpr size_t kFill = 100;  // the byte that carries a page's contents

class ChildContainerTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
  }

  // What each level sees: live pages with their contents, and roots.
  struct State {
    std::map<PageNo, uint8_t> pages;
    std::map<uint16_t, PageNo> roots;
  };

  static void Check(ChildContainer& c, const State& s) {
    for (const auto& [p, v] : s.pages) {
      HeldPage page = c.GetPage(PageAccess::kRead, p);
      ASSERT_EQ(page.data()[kFill], v) << "page " << p;
      ASSERT_NE(sys::Get16(page.data()), kPageKindFreed) << "page " << p;
    }
    for (uint16_t n = 1; n <= 4; ++n) {
      auto it = s.roots.find(n);
      ASSERT_EQ(c.GetRoot(n), it == s.roots.end() ? 0u : it->second) << "root " << n;
    }
  }
};

// Short levels save the pages of the level below aside, long ones run past
// what is saved aside and save the rest in their rows; a page can be saved
// aside in one level and in the row of a level above it.
TEST_F(ChildContainerTest, LevelsMergedAndThrownAwayInEveryOrderMatchTheModel) {
  const uint32_t handles_before = PageCache_Counts().handles;
  const struct {
    int push, pop;  // per cent of the steps, as upper bounds of the op draw
    size_t depth;
  } kMixes[] = {{8, 14, 3}, {8, 14, 5}, {1, 2, 4}};
  for (const auto& mix : kMixes) {
    SCOPED_TRACE(mix.push);
    SCOPED_TRACE(mix.depth);
    std::mt19937 rng(142);
    ChildContainer c;
    c.Begin();
    std::vector<State> model(1);
    for (int step = 0; step < 6000; ++step) {
      State& top = model.back();
      const int op = static_cast<int>(rng() % 100);
      if (op < mix.push && model.size() < mix.depth) {
        c.Begin();
        model.push_back(model.back());
      } else if (op < mix.pop && model.size() > 1) {
        const bool keep = rng() % 2;
        const uint16_t left = keep ? c.Commit() : c.Rollback();
        State kept = model.back();
        model.pop_back();
        if (keep) model.back() = kept;
        ASSERT_EQ(left, model.size());
        ASSERT_NO_FATAL_FAILURE(Check(c, model.back())) << "step " << step;
      } else if (op < 40 || top.pages.empty()) {
        HeldPage page = c.NewPage();
        ASSERT_EQ(top.pages.count(page.page()), 0u) << "a live page handed out again";
        EXPECT_EQ(sys::Get16(page.data()), 0);
        const uint8_t v = static_cast<uint8_t>(rng());
        page.data()[kFill] = v;
        top.pages[page.page()] = v;
      } else if (op < 85) {
        auto it = std::next(top.pages.begin(), rng() % top.pages.size());
        HeldPage page = c.GetPage(PageAccess::kWrite, it->first);
        const uint8_t v = static_cast<uint8_t>(rng());
        page.data()[kFill] = v;
        it->second = v;
      } else if (op < 95) {
        auto it = std::next(top.pages.begin(), rng() % top.pages.size());
        HeldPage page = c.GetPage(PageAccess::kWrite, it->first);
        c.FreePage(page);
        top.pages.erase(it);
      } else {
        const uint16_t n = static_cast<uint16_t>(1 + rng() % 4);
        const PageNo r = top.pages.empty() ? 0 : std::next(top.pages.begin(), rng() % top.pages.size())->first;
        c.SetRoot(n, r);
        top.roots[n] = r;
      }
      ASSERT_EQ(c.GetChangeCount(), model.size());
      if (step % 50 == 0) {
        ASSERT_NO_FATAL_FAILURE(Check(c, model.back())) << "step " << step;
      }
    }
    ASSERT_NO_FATAL_FAILURE(Check(c, model.back()));
  }
  // The container's pages and saved copies all went with it.
  EXPECT_EQ(PageCache_Counts().handles, handles_before);
}

TEST_F(ChildContainerTest, FreedPagesComeBackWithARollbackAndGoForGoodIntoTheFirstLevel) {
  ChildContainer c;
  c.Begin();
  PageNo old_page;
  {
    HeldPage page = c.NewPage();
    page.data()[kFill] = 7;
    old_page = page.page();
  }
  const uint32_t handles = PageCache_Counts().handles;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    c.Begin();
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, old_page);
      page.data()[kFill] = 8;
      HeldPage again = c.GetPage(PageAccess::kWrite, old_page);  // saved once per level
      again.data()[kFill] = 9;
      again.Release();
      c.FreePage(page);
    }
    PageNo made;
    {
      HeldPage page = c.NewPage();  // the freed page, reused first
      EXPECT_EQ(page.page(), old_page);
      made = page.page();
      HeldPage fresh = c.NewPage();
      c.FreePage(fresh);  // made and freed in the level: gone at once
    }
    {
      HeldPage page = c.GetPage(PageAccess::kWrite, made);
      c.FreePage(page);
    }
    if (!keep) {
      EXPECT_EQ(c.Rollback(), 1);
      HeldPage page = c.GetPage(PageAccess::kRead, old_page);
      EXPECT_EQ(page.data()[kFill], 7);
      EXPECT_EQ(PageCache_Counts().handles, handles);
    } else {
      EXPECT_EQ(c.Commit(), 1);
      EXPECT_EQ(PageCache_Counts().handles, handles - 1);  // the page and its copy went
    }
  }
  uint16_t count = 5;
  c.AllocatePages(&count);
  EXPECT_EQ(count, 1);
}

TEST_F(ChildContainerTest, ATitleIsPendingInItsLevelAndFlushedToTheParent) {
  ChildContainer parent;
  parent.Begin();
  ChildContainer c;
  c.set_parent(&parent);
  c.Begin();
  parent.SetTitle("Below");
  EXPECT_EQ(c.GetTitle(), "Below");
  c.Begin();
  c.SetTitle("Above");
  EXPECT_EQ(c.GetTitle(), "Above");
  c.Commit();  // carried into the first level
  EXPECT_EQ(c.GetTitle(), "Above");
  EXPECT_EQ(parent.GetTitle(), "Below");
  c.FlushTitle();
  EXPECT_EQ(parent.GetTitle(), "Above");
}

TEST_F(ChildContainerTest, TreesAndStreamsOfALevelGoWithItsRollbackAndStayWithItsMerge) {
  const uint32_t handles_before = PageCache_Counts().handles;
  {
    ChildContainer c;
    c.Begin();
    rounds::Apply(c, 0);
    c.Begin();
    rounds::Apply(c, 1);
    EXPECT_EQ(rounds::Read(c), rounds::Model(1));
    c.Rollback();
    EXPECT_EQ(rounds::Read(c), rounds::Model(0));
    c.Begin();
    rounds::Apply(c, 1);
    c.Begin();
    rounds::Apply(c, 2);  // deletes round 0's entries and streams
    c.Commit();
    EXPECT_EQ(rounds::Read(c), rounds::Model(2));
    c.Rollback();
    EXPECT_EQ(rounds::Read(c), rounds::Model(0));
    c.Begin();
    rounds::Apply(c, 1);
    rounds::Apply(c, 2);
    c.Commit();
    EXPECT_EQ(rounds::Read(c), rounds::Model(2));
    EXPECT_EQ(c.GetStreamRef(rounds::kMarkStream), (VrtlRef{2, 0}));
  }
  EXPECT_EQ(PageCache_Counts().handles, handles_before);
}

// A query that notes the tick count of every step it is given, and raises
// from the step when told to.
class CountingQuery final : public ContainerQuery {
 public:
  explicit CountingQuery(uint32_t period) : ContainerQuery(period) {}
  std::vector<uint64_t> steps;
  bool raise = false;

 protected:
  void Step() override {
    steps.push_back(ticks());
    if (raise) throw srv::ServerError(srv::kErrGeneral, 1);
  }
};

constexpr uint16_t kQueryTree = 5;
constexpr size_t kValueBytes = 500;
struct TreeItem {
  uint16_t state;
  uint32_t key;
  uint8_t value[2 + kValueBytes];
};
const FieldRow kTreeDesc[] = {{kFieldKey | kFtU32, offsetof(TreeItem, key), sizeof TreeItem::key},
                              {kFtBytes, offsetof(TreeItem, value), sizeof TreeItem::value},
                              {0, 0, 0}};

// Walks the whole tree; the number of entries passed.
int WalkTree(Container& c) {
  TreeItem item{};
  BTreeCursor cursor(c, kQueryTree);
  cursor.Start(kTreeDesc, &item, false, CursorStart::kFirst);
  int entries = 0;
  for (; cursor.state() == CursorState::kOnEntry; cursor.Next()) ++entries;
  return entries;
}

class ContainerQueryTest : public ChildContainerTest {
 protected:
  static constexpr int kEntries = 200;

  void SetUp() override {
    ChildContainerTest::SetUp();
    path_ = Path("query.nfo");
    TestInfobase ib(path_, true);
    BTree tree(ib.container, kQueryTree);
    for (int i = 0; i < kEntries; ++i) {
      TreeItem item{};
      item.key = static_cast<uint32_t>(i);
      const uint16_t n = kValueBytes;
      std::memcpy(item.value, &n, 2);
      std::memset(item.value + 2, i, kValueBytes);
      tree.Store(kTreeDesc, &item);
    }
    ib.Save();
  }

  std::string path_;
};

// Attached to a child, the query reaches the infobase container below it:
// every page fetch of either ticks it once, and it steps at each multiple of
// its period. A commit's own page work does not tick it, and it stays
// attached across the commit.
TEST_F(ContainerQueryTest, AQueryOnAChildTicksOnEveryFetchDownTheChainAndStepsEveryPeriod) {
  TestInfobase ib(path_, false, 1);
  ChildContainer child;
  child.set_parent(&ib.container);
  child.Begin();
  CountingQuery query(7);
  EXPECT_EQ(child.SetQuery(&query), nullptr);
  EXPECT_EQ(ib.container.query(), &query);

  ASSERT_EQ(WalkTree(ib.container), kEntries);
  const uint64_t walk = query.ticks();
  // At least one fetch per leaf: the entries fill this many pages or more.
  EXPECT_GE(walk, kEntries * kValueBytes / kPageBytes);
  std::vector<uint64_t> want;
  for (uint64_t t = 7; t <= walk; t += 7) want.push_back(t);
  EXPECT_EQ(query.steps, want);

  // Fetches counted one by one, in the child and below it.
  const PageNo root = ib.container.GetRoot(kQueryTree);
  { HeldPage page = ib.container.GetPage(PageAccess::kRead, root); }
  PageNo own;
  { own = child.NewPage().page(); }
  { HeldPage page = child.GetPage(PageAccess::kWrite, own); }
  EXPECT_EQ(query.ticks(), walk + 2);

  { HeldPage page = ib.container.GetPage(PageAccess::kWrite, root); }
  const uint64_t before_commit = query.ticks();
  ib.Save();
  EXPECT_EQ(query.ticks(), before_commit);
  EXPECT_EQ(ib.container.query(), &query);

  // Detached from the child, it is detached below too.
  EXPECT_EQ(child.SetQuery(nullptr), &query);
  EXPECT_EQ(ib.container.query(), nullptr);
  WalkTree(ib.container);
  EXPECT_EQ(query.ticks(), before_commit);
  child.Rollback();
}

// The guard puts the query it displaced back when an exception leaves its
// scope, on every container of the chain; a step that raises stops the walk
// with the page it was about to fetch not held.
TEST_F(ContainerQueryTest, TheGuardRestoresThePreviousQueryWhenAnExceptionLeavesItsScope) {
  TestInfobase ib(path_, false, 1);
  ChildContainer child;
  child.set_parent(&ib.container);
  child.Begin();
  CountingQuery query(3), other(1);
  child.SetQuery(&query);
  for (CountingQuery* inner : {static_cast<CountingQuery*>(nullptr), &other}) {
    SCOPED_TRACE(inner ? "another attached" : "detached");
    try {
      ContainerQueryGuard guard(child, inner);
      EXPECT_EQ(guard.previous(), &query);
      EXPECT_EQ(ib.container.query(), inner);
      WalkTree(ib.container);
      throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(child.query(), &query);
    EXPECT_EQ(ib.container.query(), &query);
  }
  EXPECT_EQ(query.ticks(), 0u);
  EXPECT_GT(other.ticks(), 0u);

  const uint32_t handles = PageCache_Counts().handles;
  query.raise = true;
  EXPECT_THROW(WalkTree(ib.container), srv::ServerError);
  EXPECT_EQ(query.ticks(), 3u);
  EXPECT_EQ(PageCache_Counts().handles, handles);
  child.Rollback();
}

// A commit asked of a first level that holds changes is refused: the level
// stays open with its pages, trees, streams and title, and a later save or
// rollback ends it as usual. A first level with nothing in it merges away.
TEST_F(ChildContainerTest, AFirstLevelWithChangesIsNotMergedAway) {
  const uint32_t handles_before = PageCache_Counts().handles;
  {
    ChildContainer parent;
    parent.Begin();
    ChildContainer c;
    c.set_parent(&parent);
    c.Begin();
    PageNo p = 0;
    {
      HeldPage page = c.NewPage();
      page.data()[kFill] = 9;
      p = page.page();
    }
    c.SetRoot(7, p);
    c.SetStreamRef(3, VrtlRef{5, 2});
    c.SetTitle("Kept");
    try {
      c.Commit();
      ADD_FAILURE() << "the first level was merged";
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.location(), 2554u);
      EXPECT_EQ(e.error_class(), srv::kErrGeneral);
    }
    EXPECT_EQ(c.level_count(), 1);
    EXPECT_EQ(c.GetRoot(7), p);
    EXPECT_EQ(c.GetStreamRef(3), (VrtlRef{5, 2}));
    EXPECT_EQ(c.GetTitle(), "Kept");
    {
      HeldPage page = c.GetPage(PageAccess::kRead, p);
      EXPECT_EQ(page.data()[kFill], 9);
    }
    EXPECT_EQ(c.Rollback(), 0);
    c.Begin();
    EXPECT_EQ(c.Commit(), 0);
  }
  EXPECT_EQ(PageCache_Counts().handles, handles_before);
}

}  // namespace
}  // namespace kelto::store

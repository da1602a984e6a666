// Save levels of the child container against a model: a stack of page
// contents and roots per level, merged and thrown away in every order.
#include "server/store/child_container.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "platform/sys/le_bytes.h"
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

TEST_F(ChildContainerTest, ThreeLevelsMergedAndThrownAwayInEveryOrderMatchTheModel) {
  const uint32_t handles_before = PageCache_Counts().handles;
  std::mt19937 rng(142);
  {
    ChildContainer c;
    c.Begin();
    std::vector<State> model(1);
    for (int step = 0; step < 6000; ++step) {
      State& top = model.back();
      const int op = static_cast<int>(rng() % 100);
      if (op < 8 && model.size() < 3) {
        c.Begin();
        model.push_back(model.back());
      } else if (op < 14 && model.size() > 1) {
        const bool keep = rng() % 2;
        const uint16_t left = keep ? c.Commit() : c.Rollback();
        State kept = model.back();
        model.pop_back();
        if (keep) model.back() = kept;
        ASSERT_EQ(left, model.size());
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
      if (step % 50 == 0) ASSERT_NO_FATAL_FAILURE(Check(c, model.back())) << "step " << step;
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

}  // namespace
}  // namespace kelto::store

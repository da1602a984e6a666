// Commit and create of the infobase container at their edges: set builders
// of a container that is its own change container, a title handed down into
// an inner level, a created file committed with nothing written, a create
// refused part way, the free-space directory of a created file put into its
// bucketed form by the first commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "platform/sys/le_bytes.h"
#include "server/store/infobase_container.h"
#include "server/store/stream.h"
#include "server/store/varpage.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

constexpr uint16_t kTestKind = 40;  // a page kind no reader of these pages checks
constexpr uint16_t kBuilderRoot = 9;

// Stands in for the record-set layer: one pending builder, which its flush
// writes into the container as a B-tree root page filled with 5.
class PendingBuilder final : public ContainerSetState {
 public:
  explicit PendingBuilder(Container& c) : c_(c) {}
  bool HasCachedSets() const noexcept override { return false; }
  void DropCachedSets() noexcept override {}
  void DropBuilders() noexcept override { pending_ = false; }
  void FlushBuilders() override {
    if (!pending_) return;
    pending_ = false;
    HeldPage page = c_.NewPage();
    sys::Put16(page.data() + kPageKindOffset, kTestKind);
    std::memset(page.data() + 16, 5, kPageBytes - 16);
    c_.SetRoot(kBuilderRoot, page.page());
  }

 private:
  Container& c_;
  bool pending_ = true;
};

class InfobaseCommitTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
    path_ = Path("book.nfo");
  }

  uint8_t BuilderFill() {
    TestInfobase ib(path_, false, 1);
    const PageNo root = ib.container.GetRoot(kBuilderRoot);
    if (root == 0) return 0;
    HeldPage page = ib.container.GetPage(PageAccess::kRead, root);
    return page.data()[16];
  }

  std::string path_;
};

// The infobase container is the change container itself when the file is
// created (level 4) or opened alone: its outermost commit is the only place
// its pending builders can be written.
TEST_F(InfobaseCommitTest, TheOutermostCommitWritesThePendingSetBuilders) {
  for (int level : {4, 3, 1}) {
    SCOPED_TRACE(level);
    if (level == 4) std::filesystem::remove(path_);
    {
      TestInfobase ib(path_, level == 4, level);
      ib.container.set_set_state(std::make_unique<PendingBuilder>(ib.container));
      ib.Save();
    }
    EXPECT_EQ(BuilderFill(), 5);
    // Rolled back instead, the builder's changes go with the level.
    {
      TestInfobase ib(path_, false, level == 4 ? 3 : level);
      ib.container.SetRoot(kBuilderRoot, 0);
      ib.Save();
      ib.container.set_set_state(std::make_unique<PendingBuilder>(ib.container));
    }
    EXPECT_EQ(BuilderFill(), 0);
  }
}

// A save of a change container hands its title into a level that it then
// commits as an inner one: the title stays with the enclosing level.
TEST_F(InfobaseCommitTest, AnInnerCommitHandsItsPendingTitleToTheEnclosingLevel) {
  { TestInfobase ib(path_, true); ib.Save(); }
  for (int level : {1, 3}) {
    SCOPED_TRACE(level);
    TestInfobase ib(path_, false, level);
    InfobaseContainer& c = ib.container;
    const std::string before = c.GetTitle();
    c.Begin();
    c.Begin();
    c.SetTitle("Handed down");
    EXPECT_EQ(c.Commit(), 2);
    EXPECT_EQ(c.GetTitle(), "Handed down");
    EXPECT_EQ(c.Commit(), 1);
    EXPECT_EQ(c.GetTitle(), "Handed down");
    c.Begin();
    EXPECT_EQ(c.Rollback(true), 1);  // an inner level that set none leaves it
    EXPECT_EQ(c.GetTitle(), "Handed down");
    EXPECT_EQ(c.Rollback(true), 0);
    EXPECT_EQ(c.GetTitle(), before);
    c.Begin();
  }
}

// A file created and committed is complete, whatever the commit wrote.
TEST_F(InfobaseCommitTest, ACreatedFileCommittedWithNothingWrittenOpens) {
  struct Case {
    const char* name;
    const char* title;  // set while creating (written at once), or null
  };
  for (const Case& k : {Case{"nothing", nullptr}, Case{"title only", "Only a title"}}) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(path_);
    {
      TestInfobase ib(path_, true);
      if (k.title) ib.container.SetTitle(k.title);
      ib.Save();
    }
    ASSERT_TRUE(std::filesystem::exists(path_));
    TestInfobase ib(path_, false, 1);
    EXPECT_EQ(ib.container.GetTitle(), k.title ? k.title : "test");
  }
  // Closed without a commit, the creation never finished: the file goes.
  std::filesystem::remove(path_);
  { TestInfobase ib(path_, true); }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A create refused while the header is made leaves nothing behind, and the
// next create of the name succeeds.
TEST_F(InfobaseCommitTest, ACreateRefusedPartWayLeavesNoFile) {
  const SecurityRecord empty_phrase{1, ""};
  try {
    IbFile_CreateByName(path_, kKindInfobase, "test", nullptr, &empty_phrase);
    FAIL() << "a create with an empty pass phrase was accepted";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.message_id(), kMsgPassPhrase);
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  { TestInfobase ib(path_, true); ib.Save(); }
  TestInfobase ib(path_, false, 1);
  EXPECT_EQ(ib.container.GetTitle(), "test");
}

// Pages an edit takes from the file (off the free list first, then by
// raising the count) go back when the edit is rolled back, and a later edit
// takes the same ones.
TEST_F(InfobaseCommitTest, PagesTakenByAnEditThatIsRolledBackGoBackToTheFile) {
  {
    TestInfobase ib(path_, true);
    for (uint16_t n = 1; n <= 3; ++n) {
      HeldPage page = ib.container.NewPage();
      sys::Put16(page.data() + kPageKindOffset, kTestKind);
      ib.container.SetRoot(n, page.page());
    }
    ib.Save();
    ib.container.FreePages(ib.container.GetRoot(2), 1);  // not the last: it goes on the free list
    ib.container.SetRoot(2, 0);
    ib.Save();
  }
  for (int level : {1, 3}) {
    SCOPED_TRACE(level);
    TestInfobase ib(path_, false, level);
    uint32_t pages = 0, head = 0;
    IbFile_GetAllocation(ib.file(), &pages, &head);
    ASSERT_NE(head, 0u);
    std::vector<PageNo> taken;
    for (uint16_t n = 4; n <= 6; ++n) {
      HeldPage page = ib.container.NewPage();
      sys::Put16(page.data() + kPageKindOffset, kTestKind);
      ib.container.SetRoot(n, page.page());
      taken.push_back(page.page());
    }
    EXPECT_EQ(taken, (std::vector<PageNo>{head, pages, pages + 1}));
    EXPECT_EQ(ib.container.Rollback(true), 0);
    uint32_t pages_after = 0, head_after = 0;
    IbFile_GetAllocation(ib.file(), &pages_after, &head_after);
    EXPECT_EQ(pages_after, pages);
    EXPECT_EQ(head_after, head);
    // Taken again and saved, they hold what was written.
    ib.container.Begin();
    for (uint16_t n = 4; n <= 6; ++n) {
      HeldPage page = ib.container.NewPage();
      EXPECT_EQ(page.page(), taken[n - 4]);
      sys::Put16(page.data() + kPageKindOffset, kTestKind);
      ib.container.SetRoot(n, page.page());
    }
    ib.Save();
    for (uint16_t n = 4; n <= 6; ++n) {
      ib.container.FreePages(ib.container.GetRoot(n), 1);
      ib.container.SetRoot(n, 0);
    }
    ib.Save();
  }
}

// The free-space directory page (stored): u32 form flag at 8 (1 bucketed),
// then the list heads from 12, 16 per type in the bucketed form.
constexpr size_t kDirForm = 8;
constexpr size_t kDirHeads = 12;
constexpr uint32_t kBucketsPerType = 16;

uint32_t DirectoryForm(Container& c) {
  HeldPage dir = c.GetPage(PageAccess::kRead, c.GetRoot(kDirectoryRoot));
  return sys::Get32(dir.data() + kDirForm);
}

// Walks every bucketed list: each page on it is a page of the list's type
// whose free bytes fall in the list's bucket, linked back to the one before.
// Returns the number of pages listed per type.
std::vector<int> CheckBucketedLists(Container& c) {
  std::vector<int> listed(kStreamTypeCount);
  std::array<uint8_t, kPageBytes> dir;
  {
    HeldPage page = c.GetPage(PageAccess::kRead, c.GetRoot(kDirectoryRoot));
    std::memcpy(dir.data(), page.data(), kPageBytes);
  }
  EXPECT_EQ(sys::Get16(dir.data()), kPageKindDirectory);
  for (uint32_t k = 0; k < kBucketsPerType * kStreamTypeCount; ++k) {
    const int type = static_cast<int>(k / kBucketsPerType);
    PageNo prev = 0;
    for (PageNo p = sys::Get32(dir.data() + kDirHeads + 4 * k); p != 0; ++listed[type]) {
      HeldPage page = c.GetPage(PageAccess::kRead, p);
      EXPECT_EQ(sys::Get16(page.data()), kVarPageKindBase + type) << "page " << p;
      EXPECT_EQ(std::min(VarPage_FreeBytes(page.data()) / 256, kBucketsPerType - 1), k % kBucketsPerType)
          << "page " << p;
      EXPECT_EQ(sys::Get32(page.data() + 8), prev) << "page " << p;
      prev = p;
      p = sys::Get32(page.data() + 12);
      if (listed[type] > 10000) {
        ADD_FAILURE() << "list " << k << " does not end";
        break;
      }
    }
  }
  return listed;
}

struct VarRecord {
  int type;
  VrtlRef ref;
  std::vector<uint8_t> data;
};

void ExpectRecords(Container& c, const std::vector<VarRecord>& records) {
  for (const VarRecord& r : records) {
    VrtlReader reader;
    reader.Open(c, r.ref, r.type);
    std::vector<uint8_t> got(r.data.size() + 1);
    got.resize(reader.Read(got.data(), got.size()));
    EXPECT_EQ(got, r.data) << "record at page " << r.ref.page << " slot " << r.ref.slot;
  }
}

// The first commit of a file this process creates puts the free-space
// directory, kept in list form while the file was filled, into the bucketed
// form; the records and stream 3's reference survive, and the file goes on
// working with the new form once reopened.
TEST_F(InfobaseCommitTest, TheFirstCommitOfACreatedFileBucketsTheFreeSpaceDirectory) {
  const int types[] = {0, 3, 7, 11};
  std::vector<VarRecord> records;
  auto add = [&](VarStore& s, int i) {
    const int type = types[i % 4];
    // Sizes from a few bytes to chains over two pages, so that pages are
    // left with free bytes in many buckets.
    std::vector<uint8_t> data(static_cast<size_t>((i * 1543) % 9000 + 1), static_cast<uint8_t>(i));
    records.push_back({type, s.Insert(type, data), std::move(data)});
  };
  {
    TestInfobase ib(path_, true);
    VarStore s(ib.container);
    for (int i = 0; i < 80; ++i) add(s, i);
    ib.container.SetStreamRef(3, records[5].ref);
    ASSERT_EQ(DirectoryForm(ib.container), 0u);
    ib.Save();
    EXPECT_EQ(DirectoryForm(ib.container), 1u);
    ExpectRecords(ib.container, records);
  }
  {
    TestInfobase ib(path_, false, 1);
    ASSERT_EQ(DirectoryForm(ib.container), 1u);
    const std::vector<int> listed = CheckBucketedLists(ib.container);
    for (int type : types) EXPECT_GT(listed[type], 0) << "type " << type;
    ExpectRecords(ib.container, records);
    EXPECT_EQ(ib.container.GetStreamRef(3), records[5].ref);
    // A shared edit files its pages into the buckets.
    VarStore s(ib.container);
    for (int i = 80; i < 100; ++i) add(s, i);
    ib.Save();
  }
  TestInfobase ib(path_, false, 1);
  EXPECT_EQ(DirectoryForm(ib.container), 1u);
  CheckBucketedLists(ib.container);
  ExpectRecords(ib.container, records);
}

}  // namespace
}  // namespace kelto::store

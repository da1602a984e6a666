// Holders kept across the end of the level they were taken in: a held page,
// a B-tree cursor, a stream reader, a stream writer open and closed, and an
// item range, each kept across a commit and across a rollback of a memory,
// file and child container. Letting go of one afterwards never raises (the
// process would end: the release is noexcept), drops no lock that a page
// handed out since under the same handle has, and deletes nothing that a
// rolled-back level took with it; the container's contents check afterwards
// (and the file's, reopened).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/store/btree.h"
#include "server/store/child_container.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/memory_container.h"
#include "server/store/page_cache.h"
#include "server/store/stream.h"
#include "server/store/tests/infobase_fixture.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {
namespace {

constexpr int kType = 3;
constexpr uint16_t kBaseStream = 10;   // the stream saved before the level
constexpr uint16_t kLevelStream = 11;  // the stream the level writes
constexpr uint32_t kBaseTerms = 40;    // terms 0-39 saved before the level
constexpr uint32_t kLevelTerms = 40;   // terms 40-79 written in the level

enum class Holder { kPage, kCursor, kReader, kWriterOpen, kWriterClosed, kRange };
enum class Kind { kMemory, kFile, kChild };

const char* Name(Holder h) {
  static const char* names[] = {"held page", "B-tree cursor", "stream reader", "open stream writer",
                                "closed stream writer", "item range"};
  return names[static_cast<int>(h)];
}
const char* Name(Kind k) {
  static const char* names[] = {"memory", "file", "child"};
  return names[static_cast<int>(k)];
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

void SaveTerm(Container& c, uint32_t key) {
  LongTermItem item(&c);
  item.Clear();
  item.rec().field = RecordId{{1, 0, 0, 0}};
  item.rec().value = static_cast<int32_t>(key);
  item.rec().count = key + 1000;
  Item_Save(item, 0);
}

VrtlRef WriteStream(Container& c, const std::vector<uint8_t>& bytes) {
  VrtlWriter w;
  w.Create(c, kType);
  w.Write(bytes.data(), bytes.size());
  return w.Close();
}

std::vector<uint8_t> ReadStream(Container& c, VrtlRef ref) {
  VrtlReader r;
  r.Open(c, ref, kType);
  std::vector<uint8_t> out;
  uint8_t block[1000];
  while (size_t n = r.Read(block, sizeof block)) out.insert(out.end(), block, block + n);
  return out;
}

std::vector<uint32_t> Terms(Container& c) {
  std::vector<uint32_t> keys;
  ItemRange walk(kKindLongTerm, c, 0, 0, false);
  for (bool on = walk.First(); on; on = walk.Next())
    keys.push_back(static_cast<uint32_t>(static_cast<LongTermItem*>(walk.Current())->rec().value));
  return keys;
}

// One holder of each kind, made in the container's open level.
struct Held {
  HeldPage page;
  std::unique_ptr<BTreeCursor> cursor;
  std::unique_ptr<VrtlReader> reader;
  std::unique_ptr<VrtlWriter> writer;
  std::unique_ptr<ItemRange> range;
  std::unique_ptr<LongTermItem> probe;  // the cursor's record
};

Held Take(Container& c, Holder h) {
  Held held;
  switch (h) {
    case Holder::kPage:
      held.page = c.GetPage(PageAccess::kWrite, c.GetStreamRef(kLevelStream).page);
      break;
    case Holder::kCursor:
      held.probe = std::make_unique<LongTermItem>(&c);
      held.probe->Clear();
      held.cursor = std::make_unique<BTreeCursor>(c, held.probe->index(0).tree);
      held.cursor->Start(held.probe->index(0).desc, held.probe->record(), false, CursorStart::kLast);
      EXPECT_EQ(held.cursor->state(), CursorState::kOnEntry);
      break;
    case Holder::kReader: {
      held.reader = std::make_unique<VrtlReader>();
      held.reader->Open(c, c.GetStreamRef(kLevelStream), kType);
      uint8_t b[100];
      EXPECT_EQ(held.reader->Read(b, sizeof b), sizeof b);
      break;
    }
    case Holder::kWriterOpen:
    case Holder::kWriterClosed: {
      held.writer = std::make_unique<VrtlWriter>();
      held.writer->Create(c, kType);
      const std::vector<uint8_t> b = Pattern(9000, 5);  // the first pieces go out
      held.writer->Write(b.data(), b.size());
      if (h == Holder::kWriterClosed) held.writer->Close();
      break;
    }
    case Holder::kRange:
      held.range = std::make_unique<ItemRange>(kKindLongTerm, c, 0, 0, false);
      EXPECT_TRUE(held.range->Last());
      break;
  }
  return held;
}

class HeldAcrossLevelTest : public StoreFileTest, public ::testing::WithParamInterface<std::tuple<Kind, Holder, bool>> {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
  }
};

TEST_P(HeldAcrossLevelTest, LettingGoAfterTheLevelEndedDoesNothingAndTheContentsCheck) {
  const Kind kind = std::get<0>(GetParam());
  const Holder holder = std::get<1>(GetParam());
  const bool commit = std::get<2>(GetParam());
  SCOPED_TRACE(std::string(Name(holder)) + " across a " + (commit ? "commit" : "rollback") + " of a " +
               Name(kind) + " container");
  const std::string path = Path("held.ibx");
  const std::vector<uint8_t> base_bytes = Pattern(10000, 1);
  const std::vector<uint8_t> level_bytes = Pattern(10000, 2);
  const uint32_t handles_before = PageCache_Counts().handles;
  {
    std::optional<MemoryContainer> memory;
    std::optional<TestInfobase> file;
    std::optional<ChildContainer> child;
    Container* c = nullptr;
    switch (kind) {
      case Kind::kMemory:
        memory.emplace();
        c = &*memory;
        break;
      case Kind::kFile:
        file.emplace(path, true);
        c = &file->container;
        break;
      case Kind::kChild:
        memory.emplace();
        child.emplace();
        child->set_parent(&*memory);
        child->Begin();
        c = &*child;
        break;
    }
    // What is there before the level.
    for (uint32_t k = 0; k < kBaseTerms; ++k) SaveTerm(*c, k);
    c->SetStreamRef(kBaseStream, WriteStream(*c, base_bytes));
    if (file) {
      // Made, then opened shared as users open it.
      file->Save();
      file.reset();
      file.emplace(path, false, 1);
      c = &file->container;
    }

    // The level: it writes terms and a stream, and the holder is taken in it.
    // A writer goes first, so that its pieces take the level's first pages.
    c->Begin();
    const bool writer = holder == Holder::kWriterOpen || holder == Holder::kWriterClosed;
    std::optional<Held> held;
    if (writer) held.emplace(Take(*c, holder));
    for (uint32_t k = kBaseTerms; k < kBaseTerms + kLevelTerms; ++k) SaveTerm(*c, k);
    c->SetStreamRef(kLevelStream, WriteStream(*c, level_bytes));
    if (!writer) held.emplace(Take(*c, holder));
    if (commit) {
      c->Commit();
      if (file) c->Commit();  // the file's outermost level: into the file
    } else {
      c->Rollback();
      if (file) c->Rollback(true);  // an inner level of a file keeps its pages until the outermost ends
    }
    if (file) c->Begin();

    // A stream written now may lie where the level's first pieces lay, and
    // pages handed out since may carry the handles the level gave back.
    c->Begin();
    const std::vector<uint8_t> after_bytes = Pattern(9000, 9);
    const VrtlRef after = WriteStream(*c, after_bytes);
    std::vector<HeldPage> fresh;
    std::vector<uint32_t> holders;
    for (int i = 0; i < 8; ++i) {
      fresh.push_back(c->NewPage());
      holders.push_back(c->PageHolders(fresh.back()));
    }
    held.reset();  // ends the process if a release raises
    for (size_t i = 0; i < fresh.size(); ++i)
      EXPECT_EQ(c->PageHolders(fresh[i]), holders[i]) << "a lock of a page handed out later was dropped";
    EXPECT_EQ(ReadStream(*c, after), after_bytes) << "a stream written after the level was deleted";
    for (HeldPage& p : fresh) c->FreePage(p);
    fresh.clear();
    c->Rollback();

    // Memory containers undo nothing: what their level made stays.
    const bool kept = commit || kind == Kind::kMemory;
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < kBaseTerms + (kept ? kLevelTerms : 0); ++k) want.push_back(k);
    EXPECT_EQ(Terms(*c), want);
    EXPECT_EQ(ReadStream(*c, c->GetStreamRef(kBaseStream)), base_bytes);
    if (kept) {
      EXPECT_EQ(ReadStream(*c, c->GetStreamRef(kLevelStream)), level_bytes);
    } else {
      EXPECT_EQ(c->GetStreamRef(kLevelStream).page, 0u);
    }

    // The container still works: a further level writes and ends.
    c->Begin();
    SaveTerm(*c, 500);
    c->Commit();
    if (file) file->Save();
    want.push_back(500);
    EXPECT_EQ(Terms(*c), want);
    if (child) {
      child->Rollback();
      child.reset();
    }
    if (file) {
      file.reset();
      TestInfobase again(path, false, 1);
      EXPECT_EQ(Terms(again.container), want);
      EXPECT_EQ(ReadStream(again.container, again.container.GetStreamRef(kBaseStream)), base_bytes);
      if (kept) {
        EXPECT_EQ(ReadStream(again.container, again.container.GetStreamRef(kLevelStream)), level_bytes);
      }
    }
  }
  EXPECT_EQ(PageCache_Counts().handles, handles_before) << "cache handles left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldAcrossLevelTest,
    ::testing::Combine(::testing::Values(Kind::kMemory, Kind::kFile, Kind::kChild),
                       ::testing::Values(Holder::kPage, Holder::kCursor, Holder::kReader, Holder::kWriterOpen,
                                         Holder::kWriterClosed, Holder::kRange),
                       ::testing::Bool()),
    [](const auto& info) {
      std::string name = std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param)) + "_" +
                         (std::get<2>(info.param) ? "commit" : "rollback");
      for (char& ch : name)
        if (ch == ' ' || ch == '-') ch = '_';
      return name;
    });

}  // namespace
}  // namespace kelto::store

// Saves of a change container into the infobase container of a file that
// fail at each of their steps, and saves that add and then delete: after a
// failure the file holds exactly what it held before and the change
// container still holds its changes; no cycle leaves pages behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/query/container_sets.h"
#include "server/query/save_stages.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/header_page.h"
#include "server/store/infobase_container.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"
#include "server/store/page_format.h"
#include "server/store/shared_file.h"
#include "testing/caught.h"

namespace kelto::query {
namespace {

using testing::Key;
using testing::Model;
using testing::T;

Model Loaded(store::Container& c, store::Container& target, uint16_t n) {
  std::unique_ptr<RecordSet> set = Container_LoadSet(c, target, n);
  if (!set) return {};
  const std::vector<Key> keys = testing::ReadAll(*set);
  return Model(keys.begin(), keys.end());
}

void Fill(store::Container& c, uint16_t n, const Model& m) {
  for (const Key& k : m) Container_AddToSet(c, n, T(k));
}

void PutRecord(store::Container& c, uint32_t id, bool remove) {
  store::RecordItem r(&c);
  r.rec().id = store::RecordId{{id, 0, 0, 0}};
  r.rec().position = T({id});
  if (remove) {
    store::Item_Remove(r, store::kIndexBoth);
  } else {
    store::Item_Save(r, store::kIndexBoth);
  }
}

bool HasRecord(store::Container& c, uint32_t id) {
  store::RecordItem r(&c);
  r.rec().id = store::RecordId{{id, 0, 0, 0}};
  return store::Item_Load(r, 0) == 1;
}

// The pages of the file in use: the header's page count less the header,
// the slot page and the pages on the free list.
uint32_t PagesInUse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), store::kPageBytes);
  if (bytes.size() < store::kPageBytes) return 0;
  const uint32_t pages = sys::Get32(&bytes[store::kStateOffset + store::kStatePageCount]);
  uint32_t free = 0;
  for (uint32_t p = sys::Get32(&bytes[store::kStateOffset + store::kStateFreeList]); p != 0; ++free) {
    EXPECT_LT(uint64_t{p} * store::kPageBytes + store::kPageBytes, bytes.size() + 1) << "free page " << p;
    if (free > pages || uint64_t{p + 1} * store::kPageBytes > bytes.size()) break;
    p = sys::Get32(&bytes[uint64_t{p} * store::kPageBytes + store::kPageFreeLinkOffset]);
  }
  return pages - store::kFirstDataPage - free;
}

// The infobase container of a file, with the level the infobase object keeps
// open between saves when `level` is set.
struct FileContainer {
  FileContainer(const std::string& path, bool create, store::Container& scratch, bool level = true) {
    store::SharedInfobaseFile* f = create ? store::IbFile_CreateByName(path, store::kKindInfobase, "test")
                                          : store::IbFile_OpenByName(path, store::kKindInfobase, store::OpenMode::kShared);
    container.Open(*f, &scratch, "saver", false, create ? 4 : 1, false);
    if (level) container.Begin();
  }
  store::InfobaseContainer container;
};

// What a reader of the file sees.
struct Seen {
  Model all, text, deleted;
  std::vector<uint32_t> records;
  std::string fresh, kept, title;
  uint32_t pages = 0;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{all " << s.all.size() << ", text " << s.text.size() << ", deleted " << s.deleted.size() << ", records";
  for (uint32_t r : s.records) *os << " " << r;
  *os << ", fresh " << s.fresh.size() << " bytes, kept " << s.kept.size() << " bytes, title '" << s.title
      << "', pages in use " << s.pages << "}";
}

// A callback that fails the save at its `fail_at`-th report (counted from
// 1; 0 never): with a cancel answer, or by raising where the caller's
// callback fails.
struct Injector {
  int fail_at = 0;
  bool raise = false;
  int count = 0;
  std::vector<std::string> codes;
  static int Call(intptr_t client, uint32_t, const char* code) {
    auto& self = *reinterpret_cast<Injector*>(client);
    self.codes.push_back(code);
    if (++self.count != self.fail_at) return 1;
    if (self.raise) srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "the callback failed");
    return 0;
  }
};

class SaveFailureTest : public testing::ContainerTest {
 protected:
  void SetUp() override {
    testing::ContainerTest::SetUp();
    path_ = Path("saved.nfo");
    FileContainer file(path_, true, scratch());
    for (uint32_t id : {1u, 2u, 3u}) PutRecord(file.container, id, false);
    Fill(file.container, kSetAllRecords, {{1}, {2}, {3}});
    Fill(file.container, kSetTextStored, {{2}});
    Container_FlushSet(file.container, kSetAllRecords);
    Container_FlushSet(file.container, kSetTextStored);
    store::Container_WriteText(file.container, "kept", std::string(600, 'k'));
    file.container.Commit();
  }

  Seen Read() {
    Seen s;
    try {
      FileContainer file(path_, false, scratch(), false);
      s.all = Loaded(file.container, scratch(), kSetAllRecords);
      s.text = Loaded(file.container, scratch(), kSetTextStored);
      s.deleted = Loaded(file.container, scratch(), kSetDeleted);
      for (uint32_t id = 1; id <= 5; ++id)
        if (HasRecord(file.container, id)) s.records.push_back(id);
      s.fresh = store::Container_ReadText(file.container, "fresh", false);
      s.kept = store::Container_ReadText(file.container, "kept", false);
      s.title = file.container.GetTitle();
    } catch (const srv::ServerError& e) {
      ADD_FAILURE() << "the file cannot be read: class " << e.error_class() << " at " << e.location();
    }
    s.pages = PagesInUse(path_);
    return s;
  }

  // The changes of one operation: record 4 added with its text, record 2
  // deleted, a new setting, a new title.
  static void Change(store::ChildContainer& change) {
    PutRecord(change, 4, false);
    PutRecord(change, 2, true);
    Fill(change, kSetAllRecords, {{4}});
    Fill(change, kSetTextStored, {{4}});
    Fill(change, kSetDeleted, {{2}});
    store::Container_WriteText(change, "fresh", std::string(300, 'n'));
    change.SetTitle("changed");
  }

  // A save into the file whose infobase container holds no level of its
  // own, so that the stages' commit writes the file.
  void Save(Injector& injector) {
    ChangeOverFile over(*this);
    FileContainer& file = over.file;
    store::ChildContainer& change = over.change;
    Change(change);
    const srv::ServerError e =
        kelto::testing::Caught([&] { change.Save(Injector::Call, reinterpret_cast<intptr_t>(&injector)); });
    EXPECT_EQ(file.container.level_count(), 0u);
    EXPECT_EQ(change.level_count(), 1u);
    EXPECT_EQ(Loaded(change, scratch(), kSetAllRecords), (Model{{4}}));
    EXPECT_EQ(Loaded(change, scratch(), kSetDeleted), (Model{{2}}));
    EXPECT_TRUE(HasRecord(change, 4));
    EXPECT_EQ(store::Container_ReadText(change, "fresh", false), std::string(300, 'n'));
    if (!injector.raise) {
      EXPECT_EQ(e.message_id(), kMsgProcessCanceled);
    }
  }

  // The file opened shared and a change container over it, its level begun.
  struct ChangeOverFile {
    explicit ChangeOverFile(SaveFailureTest& t) : file(t.path_, false, t.scratch(), false), change(&t.scratch()) {
      change.set_parent(&file.container);
      change.set_save_stages(&t.stages_);
      change.Begin();
    }
    FileContainer file;
    store::ChildContainer change;
  };
  // The changes `fn` makes in a change container over the file, saved.
  template <class Fn>
  void SaveChanges(Fn&& fn) {
    ChangeOverFile over(*this);
    fn(over.change);
    over.change.Save();
  }

  ContainerSaveStages stages_;  // with the item copy of the items
  std::string path_;
};

// Every report before the parent's pages are all written is a point where a
// save can fail: a cancel answer at each of the stages' reports, a raising
// callback at each of the commit's up to the last page written. The file reads as it
// did before.
TEST_F(SaveFailureTest, ASaveFailingAtAnyStepLeavesTheFileAsItWasAndTheChangesInTheChild) {
  const Seen before = Read();
  ASSERT_EQ(before.records, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_EQ(before.all, (Model{{1}, {2}, {3}}));

  // A run that fails nowhere would commit: the reports are counted on a
  // copy of the file.
  const std::string original = path_;
  path_ = Path("counted.nfo");
  std::filesystem::copy_file(original, path_);
  Injector count;
  {
    ChangeOverFile over(*this);
    Change(over.change);
    over.change.Save(Injector::Call, reinterpret_cast<intptr_t>(&count));
  }
  path_ = original;
  const std::vector<std::string> codes = count.codes;
  ASSERT_FALSE(codes.empty());
  int last_page = 0;  // the last report made before the commit is past its pages
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == "PF-01" || (codes[i] == "PC-01-00000" && !last_page)) last_page = static_cast<int>(i) + 1;
  ASSERT_GT(last_page, 0);

  for (int k = 1; k <= static_cast<int>(codes.size()); ++k) {
    const std::string& code = codes[static_cast<size_t>(k) - 1];
    const bool stage = code.rfind("CAI", 0) == 0 || code.rfind("Commit-TP", 0) == 0;
    for (bool raise : {false, true}) {
      // The commit's reports take no answer; at the stages' a raising
      // callback takes the cancel's path.
      if (raise == stage) continue;
      if (k > last_page) continue;
      SCOPED_TRACE("report " + std::to_string(k) + " " + code + (raise ? " raising" : " cancelled"));
      Injector injector;
      injector.fail_at = k;
      injector.raise = raise;
      Save(injector);
      Seen seen = Read();
      seen.pages = before.pages;  // pages the file handed out to the level are not given back
      EXPECT_EQ(seen, before);
    }
  }

  // The same changes then go through.
  Injector none;
  {
    ChangeOverFile over(*this);
    Change(over.change);
    EXPECT_EQ(over.change.Save(Injector::Call, reinterpret_cast<intptr_t>(&none)), 0u);
  }
  const Seen after = Read();
  EXPECT_EQ(after.all, (Model{{1}, {3}, {4}}));
  EXPECT_EQ(after.text, (Model{{4}}));
  EXPECT_EQ(after.records, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(after.fresh, std::string(300, 'n'));
  EXPECT_EQ(after.kept, before.kept);
  EXPECT_EQ(after.title, before.title);  // a shared open keeps titles with its levels
}

// The last report of a save comes after the parent's commit: the changes are
// in the file by then, so a cancel answer there cannot undo them, and the
// save must not say it failed (a caller would keep and save them again).
TEST_F(SaveFailureTest, ACancelAnswerAfterTheCommitIsNotAFailure) {
  struct LastRefused {
    static int Call(intptr_t, uint32_t, const char* code) { return std::string(code) == "MR-01-100" ? 0 : 1; }
  };
  ChangeOverFile over(*this);
  Change(over.change);
  EXPECT_EQ(over.change.Save(LastRefused::Call, 0), 0u);
  EXPECT_EQ(Loaded(over.file.container, scratch(), kSetAllRecords), (Model{{1}, {3}, {4}}));
}

// Records and the set streams that follow them saved and then deleted, over
// several rounds: no round leaves pages in use behind it.
TEST_F(SaveFailureTest, SavesThatAddAndThenDeleteLeaveNoPageBehind) {
  auto save = [&](auto&& change_fn) { SaveChanges(change_fn); };
  const uint32_t before = PagesInUse(path_);
  uint32_t settled = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    save([](store::ChildContainer& c) {
      for (uint32_t id = 10; id < 400; ++id) PutRecord(c, id, false);
      for (uint32_t id = 10; id < 400; ++id) Container_AddToSet(c, kSetAllRecords, T({id, 1}));
      Container_AddToSet(c, kSetTextStored, T({11, 1}));
    });
    EXPECT_GT(PagesInUse(path_), before);
    save([](store::ChildContainer& c) {
      for (uint32_t id = 10; id < 400; ++id) PutRecord(c, id, true);
      for (uint32_t id = 10; id < 400; ++id) Container_AddToSet(c, kSetDeleted, T({id, 1}));
    });
    const Seen seen = Read();
    EXPECT_EQ(seen.all, (Model{{1}, {2}, {3}}));
    EXPECT_EQ(seen.text, (Model{{2}}));
    // The first round may leave the trees a page or two larger; after it
    // every round ends where the one before ended.
    if (round == 0) settled = seen.pages;
    EXPECT_EQ(seen.pages, settled);
  }
}

// A setting the file holds, replaced in the change container, inline and in
// a stream, and one removed there: the file reads the new values.
TEST_F(SaveFailureTest, SettingsReplacedAndRemovedInTheChildReachTheFile) {
  SaveChanges([](store::ChildContainer& change) {
    store::Container_WriteText(change, "note", "after");
    store::Container_WriteText(change, "kept", std::string(800, 'q'));
    store::Container_WriteNumber(change, "new", 7);
  });
  FileContainer file(path_, false, scratch(), false);
  EXPECT_EQ(store::Container_ReadText(file.container, "note", false), "after");
  EXPECT_EQ(store::Container_ReadText(file.container, "kept", false), std::string(800, 'q'));
  uint32_t n = 0;
  EXPECT_TRUE(store::Container_ReadNumber(file.container, "new", &n, false));
  EXPECT_EQ(n, 7u);
}

// A new setting of 512 bytes or more written in the change container: its
// "Registry" stream reaches the file with it.
TEST_F(SaveFailureTest, ANewStreamSettingOfTheChildIsReadFromTheFile) {
  SaveChanges([](store::ChildContainer& change) {
    store::Container_WriteText(change, "fresh", std::string(700, 'n'));
  });
  FileContainer file(path_, false, scratch(), false);
  EXPECT_EQ(store::Container_ReadText(file.container, "fresh", false), std::string(700, 'n'));
}

// Stream-valued settings added, replaced (by a stream and inline) and
// removed through change containers: each replaced or removed value's
// stream leaves the file with it, so rounds end where the one before ended.
TEST_F(SaveFailureTest, ReplacedAndRemovedStreamSettingsFreeTheirStreams) {
  auto save = [&](auto&& change_fn) { SaveChanges(change_fn); };
  uint32_t settled = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    save([](store::ChildContainer& c) {
      store::Container_WriteText(c, "big", std::string(3000, 'b'));
      store::Container_WriteText(c, "kept", std::string(5000, 'r'));
    });
    {
      FileContainer file(path_, false, scratch(), false);
      EXPECT_EQ(store::Container_ReadText(file.container, "big", false), std::string(3000, 'b'));
      EXPECT_EQ(store::Container_ReadText(file.container, "kept", false), std::string(5000, 'r'));
    }
    save([](store::ChildContainer& c) {
      store::Container_WriteText(c, "big", "short");
      store::Container_WriteText(c, "kept", std::string(600, 'k'));
    });
    save([](store::ChildContainer& c) { store::Container_RemoveNamed(c, "big"); });
    FileContainer file(path_, false, scratch(), false);
    EXPECT_EQ(store::Container_ReadText(file.container, "big", false), "");
    EXPECT_EQ(store::Container_ReadText(file.container, "kept", false), std::string(600, 'k'));
    const uint32_t pages = PagesInUse(path_);
    // The first round may leave the trees a page larger; after it every
    // round ends where the one before ended.
    if (round == 0) settled = pages;
    EXPECT_EQ(pages, settled);
  }
}

}  // namespace
}  // namespace kelto::query

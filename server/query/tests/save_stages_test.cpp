// The save stages: a change container saved into the infobase container of a
// file, committed and opened again; progress in order; failures that leave
// the parent as it was.
#include "server/query/save_stages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/query/container_sets.h"
#include "server/query/term_emitters.h"
#include "server/query/term_sets.h"
#include "server/query/tests/container_fixture.h"
#include "server/query/tests/set_fixture.h"
#include "server/store/infobase_container.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"
#include "server/store/named_settings.h"
#include "server/store/stream.h"
#include "server/store/shared_file.h"
#include "testing/caught.h"

namespace kelto::query {
namespace {

using testing::Model;
using testing::T;

Model Loaded(store::Container& c, store::Container& target, uint16_t n) {
  std::unique_ptr<RecordSet> set = Container_LoadSet(c, target, n);
  if (!set) return {};
  const std::vector<testing::Key> keys = testing::ReadAll(*set);
  return Model(keys.begin(), keys.end());
}

void Fill(store::Container& c, uint16_t n, const Model& m) {
  for (const testing::Key& k : m) Container_AddToSet(c, n, T(k));
}

// The infobase container of a file with one level open, as the infobase
// object keeps it between saves.
struct FileContainer {
  FileContainer(const std::string& path, bool create, store::Container& scratch) {
    store::SharedInfobaseFile* f = create ? store::IbFile_CreateByName(path, store::kKindInfobase, "test")
                                          : store::IbFile_OpenByName(path, store::kKindInfobase, store::OpenMode::kShared);
    container.Open(*f, &scratch, "saver", false, create ? 4 : 1, false);
    container.Begin();
  }
  store::InfobaseContainer container;
};

struct Report {
  uint32_t percent;
  std::string code;
};
int Record(intptr_t client, uint32_t percent, const char* code) {
  reinterpret_cast<std::vector<Report>*>(client)->push_back({percent, code});
  return 1;
}

class SaveStagesTest : public testing::ContainerTest {
 protected:
  SaveStagesTest() {
    // The item copy stands in for the one of the items: it takes the
    // settings of the source into the target, so that the test sees what
    // reached the parent through it.
    stages_.copy_items = [this](store::Container& source, RecordSet& records, store::Container& target,
                                srv::ProgressRange& progress) {
      copied_records_ = testing::ReadAll(records);
      store::Container_WriteText(target, "note", store::Container_ReadText(source, "note", false));
      srv::Progress_Report(&progress, 0, "CAI-0");
      srv::Progress_Report(&progress, 100, "CAI-100");
      if (fail_copy_) srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "copy failed");
    };
    stages_.update_headings = [this] { ++headings_updated_; };
  }

  ContainerSaveStages stages_;
  std::vector<testing::Key> copied_records_;
  bool fail_copy_ = false;
  int headings_updated_ = 0;
};

TEST_F(SaveStagesTest, AChildSavedThroughTheStagesIsInTheFileAfterItIsOpenedAgain) {
  const std::string path = Path("saved.nfo");
  {
    FileContainer file(path, true, scratch());
    Fill(file.container, kSetAllRecords, {{1}, {2}, {3}});
    Fill(file.container, kSetTextStored, {{2}});
    Fill(file.container, kSetRevisit, {{2}, {3}});
    Container_FlushSet(file.container, kSetAllRecords);
    Container_FlushSet(file.container, kSetTextStored);
    Container_FlushSet(file.container, kSetRevisit);
    file.container.Commit();
  }
  std::vector<Report> reports;
  {
    FileContainer file(path, false, scratch());
    store::ChildContainer change(&scratch());
    change.set_parent(&file.container);
    change.set_save_stages(&stages_);
    change.Begin();
    Fill(change, kSetAllRecords, {{4}, {5}});
    Fill(change, kSetTextStored, {{4}});
    Fill(change, kSetRevisit, {{4}});
    Fill(change, kSetDeleted, {{2}});
    Fill(change, kSetChanged, {{5}});
    store::Container_WriteText(change, "note", "from the change container");
    change.Begin();  // an operation's level, merged into the first
    Container_AddToSet(change, kSetTextStored, T({5}));
    change.Commit();
    EXPECT_EQ(change.Save(Record, reinterpret_cast<intptr_t>(&reports)), 0u);
    EXPECT_EQ(file.container.level_count(), 1u);
    EXPECT_EQ(headings_updated_, 1);  // the infobase container has no parent
    EXPECT_EQ(copied_records_, (std::vector<testing::Key>{{2}, {4}, {5}}));
    file.container.Commit();  // the outermost level: written to the file
  }
  FileContainer file(path, false, scratch());
  EXPECT_EQ(Loaded(file.container, scratch(), kSetAllRecords), (Model{{1}, {3}, {4}, {5}}));
  EXPECT_EQ(Loaded(file.container, scratch(), kSetTextStored), (Model{{4}, {5}}));
  // The records the index update revisits reach the file as those waiting
  // for it do, less the one deleted.
  EXPECT_EQ(Loaded(file.container, scratch(), kSetRevisit), (Model{{3}, {4}}));
  // Not a shadow: the reconcile sets stay behind.
  EXPECT_EQ(file.container.GetStreamRef(kSetChanged).page, 0u);
  EXPECT_EQ(store::Container_ReadText(file.container, "note", false), "from the change container");

  // Progress: the texts in their order, never decreasing, ending at 100.
  std::vector<std::string> codes;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (i) {
      EXPECT_GE(reports[i].percent, reports[i - 1].percent) << reports[i].code;
    }
    if (codes.empty() || codes.back() != reports[i].code) codes.push_back(reports[i].code);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"CAI-0", "CAI-100", "Commit-TP1", "Commit-TP2", "Commit-TP3",
                                              "Commit-TP4", "PC-01-00000", "MR-01-100"}));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().percent, 100u);
  EXPECT_EQ(reports.front().percent, 0u);
}

TEST_F(SaveStagesTest, AFailedSaveLeavesTheParentAsItWasAndTheChangesInTheChild) {
  store::ChildContainer below(&scratch());
  below.Begin();
  store::ChildContainer parent(&scratch());
  parent.set_parent(&below);
  parent.Begin();
  store::ChildContainer change(&scratch());
  change.set_parent(&parent);
  change.Begin();
  Fill(change, kSetAllRecords, {{7}});
  // Without save stages a save of changes raises and keeps them.
  EXPECT_THROW(change.Save(), srv::ServerError);
  EXPECT_EQ(change.level_count(), 1u);
  change.set_save_stages(&stages_);
  fail_copy_ = true;
  EXPECT_THROW(change.Save(), srv::ServerError);
  EXPECT_EQ(change.level_count(), 1u);
  EXPECT_EQ(parent.level_count(), 1u);
  EXPECT_EQ(parent.parent(), &below);
  EXPECT_EQ(headings_updated_, 0);  // the parent has a parent and is no shadow
  EXPECT_EQ(Loaded(parent, scratch(), kSetAllRecords), Model{});
  EXPECT_EQ(Loaded(change, scratch(), kSetAllRecords), (Model{{7}}));
  // A save cancelled from its progress callback is a failure like these.
  fail_copy_ = false;
  auto cancel_at_sets = [](intptr_t, uint32_t, const char* code) { return std::string(code) == "Commit-TP2" ? 0 : 1; };
  const srv::ServerError cancelled = kelto::testing::Caught([&] { change.Save(cancel_at_sets, 0); });
  EXPECT_EQ(cancelled.message_id(), kMsgProcessCanceled);
  EXPECT_EQ(change.level_count(), 1u);
  EXPECT_EQ(parent.level_count(), 1u);
  EXPECT_EQ(Loaded(parent, scratch(), kSetAllRecords), Model{});
  // Once the copy works the same changes go through, with the title set
  // before the operation's level began.
  fail_copy_ = false;
  change.SetTitle("A new title");
  change.Begin();
  EXPECT_EQ(change.GetTitle(), "A new title");
  change.Commit();
  change.Save();
  EXPECT_EQ(Loaded(parent, scratch(), kSetAllRecords), (Model{{7}}));
  EXPECT_EQ(parent.GetTitle(), "A new title");
  // A save of an unchanged level runs no stages.
  change.Begin();
  copied_records_.clear();
  change.Save();
  EXPECT_TRUE(copied_records_.empty());
}

// A shadow's parent receives the reconcile sets too, each less the records
// deleted in the change container and those the change container took out.
TEST_F(SaveStagesTest, AShadowReceivesTheReconcileSets) {
  const std::string master_path = Path("master.nfo");
  {
    FileContainer master(master_path, true, scratch());
    store::Container_WriteNumber(master.container, "made", 1);
    master.container.Commit();
  }
  store::SharedInfobaseFile* master = store::IbFile_OpenByName(master_path, store::kKindInfobase, store::OpenMode::kShared);
  {
    store::SharedInfobaseFile* shadow = store::IbFile_CreateByName(Path("shadow.nfo"), store::kKindShadow, "copy", master);
    store::InfobaseContainer p;
    p.Open(*shadow, &scratch(), "saver", false, 4, false);
    p.Begin();
    ASSERT_TRUE(p.shadow());
    Fill(p, kSetChanged, {{1}, {2}, {3}});
    Fill(p, kSetReconciled, {{4}, {5}});
    Fill(p, kSetChangedOut, {{9}});
    Fill(p, kSetReconciledOut, {{10}});
    store::ChildContainer change(&scratch());
    change.set_parent(&p);
    change.set_save_stages(&stages_);
    change.Begin();
    Fill(change, kSetAllRecords, {{6}, {7}});
    Fill(change, kSetDeleted, {{3}});
    Fill(change, kSetChanged, {{6}});
    Fill(change, kSetChangedOut, {{2}});
    Fill(change, kSetReconciled, {{7}});
    Fill(change, kSetReconciledOut, {{4}});
    std::vector<Report> reports;
    change.Save(Record, reinterpret_cast<intptr_t>(&reports));
    EXPECT_EQ(Loaded(p, scratch(), kSetReconciled), (Model{{5}, {7}}));
    EXPECT_EQ(Loaded(p, scratch(), kSetChanged), (Model{{1}, {6}}));
    EXPECT_EQ(Loaded(p, scratch(), kSetChangedOut), (Model{{2}, {9}}));
    EXPECT_EQ(Loaded(p, scratch(), kSetReconciledOut), (Model{{4}, {10}}));
    EXPECT_EQ(headings_updated_, 1);
    std::vector<uint32_t> tp3;
    for (const Report& r : reports)
      if (r.code == "Commit-TP3") tp3.push_back(r.percent);
    // 60, 63, 67 and 70 of the stage, mapped into 50 to 70.
    EXPECT_EQ(tp3, (std::vector<uint32_t>{62, 62, 63, 64}));
    p.Commit();
  }
  store::IbFile_Release(*master, store::OpenMode::kShared);
}

// Items and their sets through the real item copy: records stored and
// removed in the change container, and a term whose postings the two levels
// both hold.
TEST_F(SaveStagesTest, ItemsAndTheirSetsReachTheFileThroughTheItemCopy) {
  const std::string path = Path("items.nfo");
  const store::RecordId field{{9, 0, 0, 0}};
  auto record = [](store::Container& c, uint32_t id, bool remove) {
    store::RecordItem r(&c);
    r.rec().id = store::RecordId{{id, 0, 0, 0}};
    r.rec().position = T({id});
    if (remove) {
      store::Item_Remove(r, store::kIndexBoth);
    } else {
      store::Item_Save(r, store::kIndexBoth);
    }
  };
  auto term = [&](store::Container& c, const Model& postings) {
    store::LongTermItem t(&c);
    t.rec().field = field;
    t.rec().value = 1995;
    RecordSet set;
    testing::Write(set, c, postings);
    t.rec().set = set.ref();
    t.rec().count = static_cast<uint32_t>(postings.size());
    store::Item_Save(t, store::kIndex0);
  };
  {
    FileContainer file(path, true, scratch());
    for (uint32_t id : {1u, 2u, 3u}) record(file.container, id, false);
    term(file.container, {{1}, {2}, {3}});
    Fill(file.container, kSetAllRecords, {{1}, {2}, {3}});
    Container_FlushSet(file.container, kSetAllRecords);
    file.container.Commit();
  }
  {
    FileContainer file(path, false, scratch());
    store::ChildContainer change(&scratch());
    change.set_parent(&file.container);
    ContainerSaveStages stages;  // with the item copy of the items
    change.set_save_stages(&stages);
    change.Begin();
    record(change, 4, false);
    record(change, 2, true);
    Fill(change, kSetAllRecords, {{4}});
    Fill(change, kSetDeleted, {{2}});
    term(change, {{4}});  // the records the change container holds
    change.AddPageWriteCount(25);
    change.Save();
    file.container.Commit();
  }
  FileContainer file(path, false, scratch());
  for (uint32_t id = 1; id <= 4; ++id) {
    store::RecordItem r(&file.container);
    r.rec().id = store::RecordId{{id, 0, 0, 0}};
    EXPECT_EQ(store::Item_Load(r, 0), id == 2 ? 0 : 1) << "record " << id;
  }
  store::LongTermItem t(&file.container);
  t.rec().field = field;
  t.rec().value = 1995;
  ASSERT_EQ(store::Item_Load(t, 0), 1);
  RecordSet postings;
  postings.Load(file.container, t.rec().set);
  EXPECT_EQ(testing::ReadAll(postings), (std::vector<testing::Key>{{1}, {3}, {4}}));
  EXPECT_EQ(Loaded(file.container, scratch(), kSetAllRecords), (Model{{1}, {3}, {4}}));
  EXPECT_EQ(file.container.GetPageWriteCount(), 25u);  // moved into the file's "pwc"
}

// Both levels hold a container-item stream: the file's stream after the save
// follows the merged text-field set, one code per member in its order.
TEST_F(SaveStagesTest, TheContainerItemStreamFollowsTheMergedTextFieldSet) {
  const std::string path = Path("codes.nfo");
  const store::RecordId text_field{{7, 0, 0, 0}};
  const store::RecordId text_set = ItemId_Add(text_field, 1);  // the field's Container item
  constexpr uint16_t kCodeStream = 2;
  constexpr int kCodeType = 11;
  // The level's text-field set and its codes, one byte per member.
  auto level = [&](store::Container& c, const Model& records, const std::vector<uint8_t>& codes) {
    RecordSet s;
    testing::Write(s, c, records);
    store::ContainerItem item;
    store::Item_SetWithStream(item, &c, text_set, 2, nullptr, 0);
    item.rec().data = s.ref();
    store::Item_Save(item, 0);
    store::VrtlWriter w;
    w.Create(c, kCodeType);
    w.Write(codes.data(), codes.size());
    c.SetStreamRef(kCodeStream, w.Close());
  };
  {
    FileContainer file(path, true, scratch());
    level(file.container, {{1}, {2}, {3}, {5}}, {10, 20, 30, 50});
    Fill(file.container, kSetAllRecords, {{1}, {2}, {3}, {5}});
    Container_FlushSet(file.container, kSetAllRecords);
    file.container.Commit();
  }
  {
    FileContainer file(path, false, scratch());
    store::ChildContainer change(&scratch());
    change.set_parent(&file.container);
    ContainerSaveStages stages;  // with the item copy of the items
    stages.text_field = text_field;
    change.set_save_stages(&stages);
    change.Begin();
    // Record 2 indexed again, 3 deleted, 4 new.
    level(change, {{2}, {4}}, {21, 40});
    Fill(change, kSetAllRecords, {{2}, {4}});
    Fill(change, kSetDeleted, {{3}});
    EXPECT_EQ(change.Save(), 0u);
    file.container.Commit();
  }
  FileContainer file(path, false, scratch());
  store::ContainerItem item(&file.container);
  item.rec().id = text_set;
  ASSERT_EQ(store::Item_Load(item, 0), 1);
  std::unique_ptr<StreamSet> set = ContainerItem_RecordSet(item, file.container);
  const std::vector<testing::Key> members = testing::ReadAll(*set);
  EXPECT_EQ(members, (std::vector<testing::Key>{{1}, {2}, {4}, {5}}));
  store::VrtlReader r;
  r.Open(file.container, file.container.GetStreamRef(kCodeStream), kCodeType);
  std::vector<uint8_t> codes(16);
  codes.resize(r.Read(codes.data(), codes.size()));
  // By position: 1, 2 (the change's code), 4 (new), 5.
  EXPECT_EQ(codes, (std::vector<uint8_t>{10, 21, 40, 50}));
}

TEST_F(SaveStagesTest, TwoContainerItemStreamsWithoutTheTextFieldFailTheSaveAndKeepTheChanges) {
  store::ChildContainer below(&scratch());
  below.Begin();
  auto codes = [](store::Container& c, uint8_t code) {
    store::VrtlWriter w;
    w.Create(c, 11);
    w.PutByte(code);
    c.SetStreamRef(2, w.Close());
  };
  codes(below, 10);
  store::ChildContainer change(&scratch());
  change.set_parent(&below);
  ContainerSaveStages stages;  // the text field not set
  change.set_save_stages(&stages);
  change.Begin();
  codes(change, 21);
  const store::VrtlRef before = below.GetStreamRef(2);
  const srv::ServerError e = kelto::testing::Caught([&] { change.Save(); });
  EXPECT_EQ(e.location(), 3411u);
  EXPECT_EQ(below.GetStreamRef(2).page, before.page);
  EXPECT_EQ(below.GetStreamRef(2).slot, before.slot);
  EXPECT_NE(change.GetStreamRef(2).page, 0u);
}

// Every term and container entry of a kind, with its key, count and the
// bytes of each of its streams, as read in `c`.
std::string DumpTerms(store::Container& c) {
  std::string out;
  const auto bytes = [&](store::VrtlRef ref, int type) {
    std::string b = "[";
    if (ref.page != 0) {
      store::VrtlReader r;
      r.Open(c, ref, type);
      uint8_t chunk[4096];
      for (size_t n; (n = r.Read(chunk, sizeof chunk)) != 0;) b.append(reinterpret_cast<char*>(chunk), n);
      r.Close();
    }
    return b + "]";
  };
  for (int kind : {store::kKindDoubleTerm, store::kKindLongTerm, store::kKindUserTerm, store::kKindTextTerm,
                   store::kKindContainer}) {
    std::unique_ptr<store::Item> item = store::Item_CreateOfKind(kind, &c);
    store::ItemCursor cursor;
    cursor.Start(*item, 0, 0, false, store::CursorStart::kFirst);
    for (bool on = cursor.cursor()->state() == store::CursorState::kOnEntry; on; on = cursor.cursor()->Next()) {
      if (!cursor.Current()) continue;
      out += std::to_string(kind) + ":";
      switch (kind) {
        case store::kKindDoubleTerm: {
          auto& r = static_cast<store::DoubleTermItem&>(*item).rec();
          out += std::to_string(r.value) + "/" + std::to_string(r.count) + bytes(r.set, 2);
          break;
        }
        case store::kKindLongTerm: {
          auto& r = static_cast<store::LongTermItem&>(*item).rec();
          out += std::to_string(r.value) + "/" + std::to_string(r.count) + bytes(r.set, 2);
          break;
        }
        case store::kKindUserTerm: {
          auto& r = static_cast<store::UserTermItem&>(*item).rec();
          out += std::to_string(r.count) + bytes(r.set, 2);
          break;
        }
        case store::kKindTextTerm: {
          auto& r = static_cast<store::TextTermItem&>(*item).rec();
          out += std::string(r.word) + "/" + std::to_string(r.count) + bytes(r.set, 2) + bytes(r.frequency, 4) +
                 bytes(r.offsets, 5);
          break;
        }
        default: {
          auto& r = static_cast<store::ContainerItem&>(*item).rec();
          out += std::to_string(r.id.w[0]) + bytes(r.data, int(r.stream_type));
          break;
        }
      }
      out += "\n";
    }
  }
  return out;
}

// The item copy that lays new terms' streams out in runs leaves the file
// holding what the plain item copy leaves: new terms of every kind (one
// with streams of several pages), a term the file holds already (merged
// through the records), an empty term (dropped in a file) and a container
// set, in two files saved each way.
TEST_F(SaveStagesTest, NewTermsLaidOutInRunsReadAsTheItemCopyLeavesThem) {
  const store::RecordId field{{9, 0, 0, 0}};
  const auto stream = [](store::Container& c, int type, size_t n, uint8_t seed) {
    store::VrtlWriter w;
    w.Create(c, type);
    for (size_t i = 0; i < n; ++i) w.PutByte(uint8_t(seed + i * 7));
    return w.Close();
  };
  const auto set_of = [](store::Container& c, const Model& m) {
    RecordSet set;
    testing::Write(set, c, m);
    return set.ref();
  };
  const auto long_term = [&](store::Container& c, int32_t value, const Model& postings) {
    store::LongTermItem t(&c);
    t.rec().field = field;
    t.rec().value = value;
    t.rec().set = set_of(c, postings);
    t.rec().count = static_cast<uint32_t>(postings.size());
    store::Item_Save(t, store::kIndex0);
  };
  const auto text_term = [&](store::Container& c, const char* word, uint32_t count, size_t n) {
    store::TextTermItem t(&c);
    store::TextTermItem_Set(t, &c, field);
    store::TextTermItem_SetKey(t, word, uint32_t(std::strlen(word)));
    if (count) {
      t.rec().set = set_of(c, {{4}, {5}});
      t.rec().frequency = stream(c, 4, n, 1);
      t.rec().offsets = stream(c, 5, 3 * n, 2);
    }
    t.rec().count = count;
    store::Item_Save(t, store::kIndex0);
  };
  std::string dumps[2];
  for (const bool placed : {false, true}) {
    const std::string path = Path(placed ? "placed.nfo" : "plain.nfo");
    {
      FileContainer file(path, true, scratch());
      long_term(file.container, 1995, {{1}, {2}, {3}});
      Fill(file.container, kSetAllRecords, {{1}, {2}, {3}});
      Container_FlushSet(file.container, kSetAllRecords);
      file.container.Commit();
    }
    {
      FileContainer file(path, false, scratch());
      store::ChildContainer change(&scratch());
      change.set_parent(&file.container);
      ContainerSaveStages stages;
      stages.place_new_streams = placed;
      change.set_save_stages(&stages);
      change.Begin();
      Fill(change, kSetAllRecords, {{4}, {5}});
      long_term(change, 1995, {{4}});
      long_term(change, 7, {{5}});
      {
        store::DoubleTermItem t(&change);
        store::DoubleTermItem_Set(t, &change, field, 2.5);
        t.rec().set = set_of(change, {{4}});
        t.rec().count = 1;
        store::Item_Save(t, store::kIndex0);
      }
      {
        store::UserTermItem t(&change);
        const uint8_t data[] = {1, 2, 3};
        store::UserTermItem_Set(t, &change, field, data, 3);
        t.rec().set = set_of(change, {{5}});
        t.rec().count = 1;
        store::Item_Save(t, store::kIndex0);
      }
      text_term(change, "apple", 2, 20);
      text_term(change, "broad", 2, 9000);  // streams of several pages
      text_term(change, "empty", 0, 0);
      {
        store::ContainerItem item(&change);
        store::Item_SetWithStream(item, &change, ItemId_Add(field, 1), kContainerSetStream, nullptr, 0);
        item.rec().data = set_of(change, {{4}, {5}});
        store::Item_Put(item, store::kIndex0);
      }
      change.Save();
      file.container.Commit();
    }
    FileContainer file(path, false, scratch());
    dumps[placed] = DumpTerms(file.container);
  }
  EXPECT_EQ(dumps[1], dumps[0]);
  EXPECT_NE(dumps[1].find("broad/2"), std::string::npos);
  EXPECT_NE(dumps[1].find("1995/4"), std::string::npos);  // merged: 1, 2, 3 with 4 put in
  EXPECT_EQ(dumps[1].find("empty"), std::string::npos);
}

}  // namespace
}  // namespace kelto::query

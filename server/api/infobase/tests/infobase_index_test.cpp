// The index update on real infobases: records written and saved, updated,
// their terms and level sets there; the exact order of the progress codes;
// a cancel at any stage that leaves the infobase as it was; a second update
// after edits merged with the first; deleted and rewritten records leaving
// the index; and an update killed in another process that leaves the last
// committed index for the next update to complete.
#include "server/api/infobase/infobase_index.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_reg.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/container_sets.h"
#include "server/query/term_emitters.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"
#include "server/store/named_settings.h"
#include "server/store/text_stream.h"
#include "testing/caught.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;
using testing::TumblerText;
using testing::WriteRecord;

// Every report: its code, with the percent checked to never go down.
struct Log {
  std::vector<std::string> codes;
  std::vector<uint32_t> percents;
  const char* cancel_at = nullptr;  // answer 0 to this code
  // Answer 0 to the first report whose code is not in this set (once a run).
  // Codes, not indices: how many reports a stage makes can change from run
  // to run (the session's resets follow the page cache's use).
  const std::set<std::string>* cancel_first_unseen = nullptr;
  bool cancelled = false;
  static int Report(intptr_t self, uint32_t percent, const char* code) {
    auto* log = reinterpret_cast<Log*>(self);
    log->codes.push_back(code);
    log->percents.push_back(percent);
    if (log->cancel_first_unseen && !log->cancelled && log->cancel_first_unseen->count(code) == 0) {
      log->cancelled = true;
      return 0;
    }
    return log->cancel_at && std::strcmp(code, log->cancel_at) == 0 ? 0 : 1;
  }
  intptr_t self() { return reinterpret_cast<intptr_t>(this); }
  // The codes of the update itself (the session's, the save's and the
  // commit's left out).
  std::vector<std::string> Own() const {
    std::vector<std::string> out;
    for (const std::string& c : codes)
      for (const char* p : {"UI-", "UP-", "PA-", "AMU-", "GFS-", "MRG-", "CF-", "CM-"})
        if (c.rfind(p, 0) == 0) out.push_back(c);
    return out;
  }
};

class InfobaseIndexTest : public testing::InfobaseFixture {
 protected:
  InfobaseIndexTest() : InfobaseFixture("kelto_index") {}
  void TearDown() override {
    ib_.reset();
    InfobaseFixture::TearDown();
  }

  // Books with chapters, one verse a record:
  //   1 Book "Genesis", 1.1 Chapter "one", 1.1.1 and 1.1.2 verses;
  //   2 Book "Exodus", 2.1 Chapter "two", 2.1.1 verse; saved.
  void MakeBible() {
    path_ = dir_.Path("bible.nfo");
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    Zezuvaze::Create(path_, options);
    Reopen();
    book_ = ib_->Level_FindByName("Book");
    chapter_ = ib_->Level_FindByName("Chapter");
    Run([&] {
      WriteRecord(*ib_, MakeTumbler({1}), book_, "Genesis");
      WriteRecord(*ib_, MakeTumbler({1, 1}), chapter_, "chapter one");
      WriteRecord(*ib_, MakeTumbler({1, 1, 1}), RecordId{}, "in the beginning God created the heaven");
      WriteRecord(*ib_, MakeTumbler({1, 1, 2}), RecordId{}, "and the earth was without form");
      WriteRecord(*ib_, MakeTumbler({2}), book_, "Exodus");
      WriteRecord(*ib_, MakeTumbler({2, 1}), chapter_, "chapter two");
      WriteRecord(*ib_, MakeTumbler({2, 1, 1}), RecordId{}, "now these are the names");
    });
  }
  void Reopen() {
    ib_.reset();
    ib_ = Zezuvaze::Open(path_, 1, "editor");
  }
  template <class Fn>
  void Run(Fn&& fn) {
    ib_->Infobase_RunOperation(fn);
    ib_->Infobase_Save();
  }

  // The records of the text term `word` (empty when the term is missing;
  // "marked" when it exists without records).
  std::vector<std::string> Term(const char* word) { return FieldTerm(ib_->text_field(), word); }
  std::vector<std::string> FieldTerm(const RecordId& field, const char* word) {
    store::Container& c = ib_->change_container();
    store::TextTermItem t(&c);
    store::TextTermItem_Set(t, &c, field);
    uint8_t key[256];
    int32_t n = 0;
    store::LanguageModule& lm = ib_->Infobase_GetLanguageModule();
    {
      store::LanguageModuleLock hold(lm.lock());
      lm.nl().to_sort_key(word, int32_t(std::strlen(word)), 0, key, int32_t(sizeof key), &n);
    }
    store::TextTermItem_SetKey(t, reinterpret_cast<const char*>(key), size_t(n));
    if (store::Item_Load(t, store::kIndex0) != 1) return {};
    return Members(t.level() ? *t.level() : c, t.rec().set, t.rec().count);
  }
  // The records of the container item `id`.
  std::vector<std::string> ContainerSet(const RecordId& id) {
    store::Container& c = ib_->change_container();
    store::ContainerItem item(&c);
    item.Clear();
    item.rec().id = id;
    if (store::Item_Load(item, store::kIndex0) != 1) return {};
    return Members(item.level() ? *item.level() : c, item.rec().data, 1);
  }
  static std::vector<std::string> Members(store::Container& c, const store::VrtlRef& ref, uint32_t count) {
    std::vector<std::string> out;
    if (count == 0 || ref.page == 0) return {"marked"};
    query::RecordSet set;
    set.Load(c, ref);
    if (set.Rewind()) do {
        store::Tumbler t;
        set.CopyCurrent(&t);
        out.push_back(TumblerText(t));
      } while (set.Next());
    return out;
  }
  uint32_t Pending() {
    return query::Container_PendingIndexCount(ib_->infobase_container(), ib_->Infobase_GetContainer());
  }

  std::string path_;
  std::unique_ptr<Zezuvaze> ib_;
  RecordId book_{}, chapter_{};
};

TEST_F(InfobaseIndexTest, FirstUpdateIndexesEveryRecordWithItsLevelsInOrderOfStages) {
  MakeBible();
  EXPECT_EQ(Pending(), 7u);
  // Saved, the records wait in the infobase container's sets, not in the
  // change container's: the index is stale, in this object and in the next.
  EXPECT_TRUE(ib_->Infobase_IndexIsStale());
  Reopen();
  EXPECT_TRUE(ib_->Infobase_IndexIsStale());
  Log log;
  Index_Update(*ib_, &Log::Report, log.self());

  const std::vector<std::string> expected = {
      "UI-01", "UP-100", "PA-00", "PA-01",
      "PA-01-0000007", "PA-01-0000006", "PA-01-0000005", "PA-01-0000004",
      "PA-01-0000003", "PA-01-0000002", "PA-01-0000001", "PA-100",
      "AMU-00", "AMU-100", "GFS-00", "GFS-100", "MRG-00", "MRG-100", "CF-100", "CM-00", "UI-Complete"};
  EXPECT_EQ(log.Own(), expected);
  for (size_t i = 1; i < log.percents.size(); ++i) EXPECT_LE(log.percents[i - 1], log.percents[i]) << log.codes[i];
  EXPECT_EQ(log.percents.front(), 0u);
  EXPECT_EQ(log.percents.back(), 100u);

  EXPECT_EQ(Term("the"), (std::vector<std::string>{"1.1.1", "1.1.2", "2.1.1"}));
  EXPECT_EQ(Term("genesis"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(Term("absent").empty());
  // Level sets: L + 1 the records of the level, L + 2 those of it and the
  // levels before it.
  EXPECT_EQ(ContainerSet(query::ItemId_Add(book_, 1)), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ContainerSet(query::ItemId_Add(chapter_, 2)),
            (std::vector<std::string>{"1", "1.1", "2", "2.1"}));
  // Nothing waits; the index and the size codes are in the file.
  EXPECT_EQ(Pending(), 0u);
  EXPECT_FALSE(ib_->Infobase_IndexIsStale());
  Reopen();
  EXPECT_EQ(Term("earth"), (std::vector<std::string>{"1.1.2"}));
  EXPECT_NE(ib_->infobase_container().GetStreamRef(2).page, 0u);
  EXPECT_FALSE(ib_->Infobase_IndexIsStale());
  // "ReservedMem" was made with its default.
  char value[32] = {};
  uint32_t size = sizeof value;
  ASSERT_EQ(srv::ServerReg_QueryValue(srv::kRegBoth, kIndexRegistryPath, kIndexReservedMem, value, &size), 1);
  EXPECT_STREQ(value, "1024");
}

TEST_F(InfobaseIndexTest, AnUpdateWithNothingWaitingWalksEveryStage) {
  MakeBible();
  Index_Update(*ib_);
  Log log;
  Index_Update(*ib_, &Log::Report, log.self());
  EXPECT_EQ(log.Own(), (std::vector<std::string>{"UI-01", "UP-100", "PA-00", "PA-01", "PA-100", "AMU-00",
                                                  "AMU-100", "GFS-00", "GFS-100", "MRG-00", "MRG-100", "CF-100",
                                                  "CM-00", "UI-Complete"}));
  EXPECT_EQ(Term("heaven"), (std::vector<std::string>{"1.1.1"}));
}

TEST_F(InfobaseIndexTest, ACancelAtAnyStageLeavesTheInfobaseAsItWas) {
  MakeBible();
  Index_Update(*ib_);
  Run([&] { WriteRecord(*ib_, MakeTumbler({2, 1, 2}), RecordId{}, "these are the generations"); });
  for (const char* code : {"UI-01", "UP-100", "PA-01-0000001", "PA-100", "AMU-100", "GFS-100", "MRG-00"}) {
    SCOPED_TRACE(code);
    Log log;
    log.cancel_at = code;
    const auto caught = kelto::testing::Caught([&] { Index_Update(*ib_, &Log::Report, log.self()); });
    EXPECT_EQ(caught.message_id(), kMsgProcessCanceled);
    EXPECT_EQ(log.codes.back(), code);
    EXPECT_TRUE(Term("generations").empty());
    EXPECT_EQ(Term("these"), (std::vector<std::string>{"2.1.1"}));
    EXPECT_EQ(Pending(), 1u);
    EXPECT_EQ(ib_->index_working_level(), nullptr);
  }
  Index_Update(*ib_);
  EXPECT_EQ(Term("these"), (std::vector<std::string>{"2.1.1", "2.1.2"}));
}

// A cancel at every report of an update leaves the index as it was and no
// temporary file behind, for the first update and for a merge, with a
// budget too small for the terms (spill files, several generations,
// restarted postings passes). The session's own reports come at most every
// 100 ms: a pause at the stage before lets its first one through, to be
// cancelled (in the scan, and in the passes that lay the streams out).
TEST_F(InfobaseIndexTest, ACancelAtEveryReportOfATinyBudgetLeavesNoTrace) {
  MakeBible();
  IndexUpdateOptions tiny;
  tiny.session_budget = 1;
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("ndx", 0) == 0) names.push_back(name);
    }
    return names;
  };
  struct SessionCancel {
    const char* pause_at;
    bool paused = false;
    std::string cancelled;
    static int Report(intptr_t self, uint32_t, const char* code) {
      auto* c = reinterpret_cast<SessionCancel*>(self);
      if (c->paused) {
        for (const char* own : {"UP-", "PA-", "AMU-", "GFS-", "MRG-"})
          if (std::strncmp(code, own, std::strlen(own)) == 0) return 1;
        c->cancelled = code;
        return 0;
      }
      if (std::strcmp(code, c->pause_at) == 0) {
        c->paused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
      }
      return 1;
    }
  };
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    if (merge) Run([&] { WriteRecord(*ib_, MakeTumbler({2, 1, 2}), RecordId{}, "these are the generations"); });
    const uint32_t pending = Pending();
    const auto unchanged = [&] {
      EXPECT_TRUE(temporaries().empty());
      EXPECT_TRUE(Term("generations").empty());
      EXPECT_EQ(Term("these"), merge ? std::vector<std::string>{"2.1.1"} : std::vector<std::string>{});
      EXPECT_EQ(Pending(), pending);
      EXPECT_EQ(ib_->index_working_level(), nullptr);
    };
    for (const char* pause_at : {"PA-01", "AMU-100"}) {
      SessionCancel cancel{pause_at};
      const auto caught = kelto::testing::Caught(
          [&] { Index_Update(*ib_, &SessionCancel::Report, reinterpret_cast<intptr_t>(&cancel), tiny); });
      EXPECT_EQ(caught.message_id(), kMsgProcessCanceled) << pause_at;
      EXPECT_FALSE(cancel.cancelled.empty()) << pause_at;
      unchanged();
    }
    std::vector<std::string> codes;
    std::set<std::string> tried;
    for (;;) {
      Log log;
      log.cancel_first_unseen = &tried;
      try {
        Index_Update(*ib_, &Log::Report, log.self(), tiny);
        break;
      } catch (const srv::ServerError& e) {
        ASSERT_EQ(e.message_id(), kMsgProcessCanceled) << log.codes.back();
      }
      SCOPED_TRACE(log.codes.back());
      tried.insert(log.codes.back());
      codes.push_back(log.codes.back());
      unchanged();
    }
    for (const char* prefix : {"UP-", "PA-", "GFS-", "MRG-"})
      EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }))
          << prefix;
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(Term("these"), merge ? (std::vector<std::string>{"2.1.1", "2.1.2"}) : (std::vector<std::string>{"2.1.1"}));
    EXPECT_EQ(Pending(), 0u);
  }
}

TEST_F(InfobaseIndexTest, OpenRecordsRefuseTheUpdate) {
  MakeBible();
  ib_->open_object_count() = 1;
  const auto caught = kelto::testing::Caught([&] { Index_Update(*ib_); });
  EXPECT_EQ(caught.message_id(), kMsgRecordOpen);
  ib_->open_object_count() = 0;
  EXPECT_EQ(Pending(), 7u);
}

TEST_F(InfobaseIndexTest, ALaterUpdateMergesNewDeletedAndRewrittenRecords) {
  MakeBible();
  Index_Update(*ib_);
  Run([&] {
    WriteRecord(*ib_, MakeTumbler({2, 1, 2}), RecordId{}, "these are the generations of the heaven");
    testing::DeleteRecord(*ib_, MakeTumbler({1, 1, 2}), true);
    testing::RelevelRecord(*ib_, MakeTumbler({2}), book_, "Exodus rewritten");
    ib_->Infobase_StoreRecordTextEntry(MakeTumbler({2}));
  });
  Log log;
  Index_Update(*ib_, &Log::Report, log.self());
  EXPECT_EQ(Term("heaven"), (std::vector<std::string>{"1.1.1", "2.1.2"}));
  EXPECT_EQ(Term("generations"), (std::vector<std::string>{"2.1.2"}));
  EXPECT_EQ(Term("the"), (std::vector<std::string>{"1.1.1", "2.1.1", "2.1.2"}));  // 1.1.2 deleted
  EXPECT_EQ(Term("rewritten"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Term("exodus"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Pending(), 0u);
  Reopen();
  EXPECT_EQ(Term("the"), (std::vector<std::string>{"1.1.1", "2.1.1", "2.1.2"}));
}

// Heading text (between the heading marks, code 7) is one value of the
// record's level, its words plain words too; the setting "ixh" of 0 leaves
// the level's value out.
TEST_F(InfobaseIndexTest, HeadingTextIsAValueOfTheRecordsLevel) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    path_ = dir_.Path(on ? "headings.nfo" : "plain.nfo");
    InfobaseCreateOptions options;
    options.levels = {"Book"};
    Zezuvaze::Create(path_, options);
    Reopen();
    book_ = ib_->Level_FindByName("Book");
    Run([&] {
      if (!on) store::Container_WriteNumber(ib_->change_container(), kIndexHeadingsSetting, 0);
      WriteRecord(*ib_, MakeTumbler({1}), book_, "\x07The Genesis\x07 of the world");
      WriteRecord(*ib_, MakeTumbler({1, 1}), RecordId{}, "\x07Ignored\x07 without a level");
    });
    Index_Update(*ib_);
    EXPECT_EQ(FieldTerm(book_, "the genesis"), on ? std::vector<std::string>{"1"} : std::vector<std::string>{});
    EXPECT_TRUE(FieldTerm(book_, "ignored").empty());
    EXPECT_TRUE(FieldTerm(book_, "world").empty());
    EXPECT_EQ(Term("genesis"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(Term("ignored"), (std::vector<std::string>{"1.1"}));
  }
}

// Where the infobase container is the change container (the exclusive
// level 4 of a new infobase), its open level holds what the user has not
// saved: the update merges into it and leaves the writing to the user's
// save, so that a rollback drops the unsaved records (and the index of
// them) instead of finding them in the file.
TEST_F(InfobaseIndexTest, AtTheExclusiveLevelTheUpdateLeavesUnsavedWorkToTheUsersSave) {
  path_ = dir_.Path("own.nfo");
  RecordId unsaved{};
  {
    ib_ = Zezuvaze::Create(path_, {});
    ASSERT_EQ(&ib_->change_container(), static_cast<store::Container*>(&ib_->infobase_container()));
    Run([&] { WriteRecord(*ib_, MakeTumbler({1}), RecordId{}, "saved words"); });
    ib_->Infobase_RunOperation([&] { unsaved = WriteRecord(*ib_, MakeTumbler({2}), RecordId{}, "unsaved draft"); });
    Index_Update(*ib_);
    EXPECT_EQ(Term("draft"), (std::vector<std::string>{"2"}));  // indexed in the user's level
    ib_.reset();  // closed without a save: rolled back
  }
  Reopen();
  EXPECT_FALSE(ib_->Infobase_FindRecord(unsaved, nullptr, nullptr));
  EXPECT_TRUE(Term("draft").empty());
  EXPECT_TRUE(ib_->Infobase_IndexIsStale());  // the saved record waits again
  Index_Update(*ib_);
  EXPECT_EQ(Term("saved"), (std::vector<std::string>{"1"}));

  // Saved after the update, both the records and their index are in the file.
  path_ = dir_.Path("kept.nfo");
  ib_ = Zezuvaze::Create(path_, {});
  ib_->Infobase_RunOperation([&] { WriteRecord(*ib_, MakeTumbler({3}), RecordId{}, "kept draft"); });
  Index_Update(*ib_);
  ib_->Infobase_Save();
  Reopen();
  EXPECT_EQ(Term("kept"), (std::vector<std::string>{"3"}));
  EXPECT_FALSE(ib_->Infobase_IndexIsStale());
}

}  // namespace
}  // namespace kelto::api

namespace kelto::api {
namespace {

// A rewritten or deleted record's old text, as its writer leaves it in a
// text-change item.
void WriteTextChange(Zezuvaze& ib, const store::Tumbler& position, const std::string& old_text, bool deleted) {
  store::Container& c = ib.change_container();
  store::TextChangeItem item(&c);
  item.Clear();
  item.rec().position = position;
  store::RecordTextWriter w;
  w.Open(c, 0, store::kTextModePreset, ib.Infobase_GetPreset(), ib.Infobase_GetCompressedPreset());
  w.Write(reinterpret_cast<const uint8_t*>(old_text.data()), old_text.size());
  item.rec().text = w.Close();
  item.rec().value16 = static_cast<uint16_t>(w.mode());
  item.rec().value32 = deleted ? 1 : 0;
  store::Item_Put(item, store::kIndex0);
}

// A cancel of an update at the exclusive level undoes the update's own
// level only: the user's unsaved records stay, to be indexed and saved.
TEST_F(InfobaseIndexTest, ACancelAtTheExclusiveLevelKeepsTheUsersUnsavedWork) {
  path_ = dir_.Path("own.nfo");
  ib_ = Zezuvaze::Create(path_, {});
  RecordId unsaved{};
  ib_->Infobase_RunOperation([&] { unsaved = WriteRecord(*ib_, MakeTumbler({1}), RecordId{}, "unsaved draft"); });
  for (const char* code : {"PA-100", "MRG-00"}) {
    Log log;
    log.cancel_at = code;
    const auto caught = kelto::testing::Caught([&] { Index_Update(*ib_, &Log::Report, log.self()); });
    EXPECT_EQ(caught.message_id(), kMsgProcessCanceled) << code;
    EXPECT_TRUE(ib_->Infobase_FindRecord(unsaved, nullptr, nullptr)) << code;
    EXPECT_TRUE(Term("draft").empty()) << code;
  }
  Index_Update(*ib_);
  ib_->Infobase_Save();
  Reopen();
  EXPECT_TRUE(ib_->Infobase_FindRecord(unsaved, nullptr, nullptr));
  EXPECT_EQ(Term("draft"), (std::vector<std::string>{"1"}));
}

// A first update at the exclusive level cancelled once its terms are
// written (before the level sets, before the merge) takes no pages of the
// file: what the user saves after the cancels and a finished update is no
// larger than the file of the finished update alone.
TEST_F(InfobaseIndexTest, ACancelledFirstUpdateAtTheExclusiveLevelLeavesNoStreamsBehind) {
  uintmax_t sizes[2] = {};
  for (const bool cancel : {false, true}) {
    path_ = dir_.Path(cancel ? "cancelled.nfo" : "plain.nfo");
    ib_ = Zezuvaze::Create(path_, {});
    ib_->Infobase_RunOperation([&] {
      for (uint32_t i = 1; i <= 400; ++i)
        WriteRecord(*ib_, MakeTumbler({i}), RecordId{}, "word" + std::to_string(i) + " and a common line " +
                                                            std::string(i % 7 + 1, 'x'));
    });
    if (cancel) {
      for (const char* code : {"GFS-00", "MRG-00"}) {
        Log log;
        log.cancel_at = code;
        const auto caught = kelto::testing::Caught([&] { Index_Update(*ib_, &Log::Report, log.self()); });
        EXPECT_EQ(caught.message_id(), kMsgProcessCanceled) << code;
        EXPECT_TRUE(Term("word7").empty()) << code;
      }
    }
    Index_Update(*ib_);
    EXPECT_EQ(Term("word7"), (std::vector<std::string>{"7"}));
    ib_->Infobase_Save();
    ib_.reset();
    sizes[cancel] = std::filesystem::file_size(path_);
  }
  EXPECT_LE(sizes[1], sizes[0]);
}

// A first update at the exclusive level cancelled while its working level
// is being saved into the user's level (during the item copy, at its end,
// or after it before the commit) leaves the user's unsaved work as it was:
// the records are there and still wait for the index, none of the terms
// copied before the cancel is seen, the file has not grown, and the next
// update indexes each record once and the user's save keeps records and
// index.
TEST_F(InfobaseIndexTest, ACancelDuringTheSaveIntoTheExclusiveLevelKeepsTheRecordsWaiting) {
  struct SaveCancel {
    const char* code;  // answer 0 to the `nth` report whose code begins so
    int nth;
    int seen = 0;
    static int Report(intptr_t self, uint32_t, const char* code) {
      auto* c = reinterpret_cast<SaveCancel*>(self);
      if (std::strncmp(code, c->code, std::strlen(c->code)) != 0) return 1;
      return ++c->seen == c->nth ? 0 : 1;
    }
  };
  uintmax_t sizes[2] = {};
  for (const bool cancel : {false, true}) {
    path_ = dir_.Path(cancel ? "save-cancelled.nfo" : "save-plain.nfo");
    ib_ = Zezuvaze::Create(path_, {});
    RecordId first{};
    ib_->Infobase_RunOperation([&] {
      for (uint32_t i = 1; i <= 400; ++i) {
        const RecordId id = WriteRecord(*ib_, MakeTumbler({i}), RecordId{},
                                        "word" + std::to_string(i) + " and a common line " + std::string(i % 7 + 1, 'x'));
        if (i == 1) first = id;
      }
    });
    if (cancel) {
      for (SaveCancel c : {SaveCancel{"CAI-01", 1}, SaveCancel{"CAI-01", 3}, SaveCancel{"CAI-01", 4},
                           SaveCancel{"CAI-100", 1}, SaveCancel{"Commit-TP4", 1}}) {
        const uintmax_t size_before = std::filesystem::file_size(path_);
        const auto caught = kelto::testing::Caught([&] { Index_Update(*ib_, &SaveCancel::Report, intptr_t(&c)); });
        ASSERT_EQ(c.seen, c.nth) << c.code << " " << c.nth;
        EXPECT_EQ(caught.message_id(), kMsgProcessCanceled) << c.code << " " << c.nth;
        EXPECT_TRUE(Term("word7").empty()) << c.code << " " << c.nth;
        EXPECT_TRUE(Term("common").empty()) << c.code << " " << c.nth;
        EXPECT_LE(std::filesystem::file_size(path_), size_before) << c.code << " " << c.nth;
        EXPECT_TRUE(ib_->Infobase_FindRecord(first, nullptr, nullptr)) << c.code << " " << c.nth;
        EXPECT_TRUE(ib_->Infobase_IndexIsStale()) << c.code << " " << c.nth;
        EXPECT_EQ(query::Container_PendingIndexCount(ib_->infobase_container(), ib_->infobase_container()), 400u)
            << c.code << " " << c.nth;
      }
    }
    Index_Update(*ib_);
    EXPECT_FALSE(ib_->Infobase_IndexIsStale());
    EXPECT_EQ(Term("word7"), (std::vector<std::string>{"7"}));
    const std::vector<std::string> common = Term("common");
    EXPECT_EQ(common.size(), 400u);
    EXPECT_EQ(std::set<std::string>(common.begin(), common.end()).size(), common.size());
    ib_->Infobase_Save();
    Reopen();
    EXPECT_TRUE(ib_->Infobase_FindRecord(first, nullptr, nullptr));
    EXPECT_EQ(Term("word400"), (std::vector<std::string>{"400"}));
    EXPECT_FALSE(ib_->Infobase_IndexIsStale());
    ib_.reset();
    sizes[cancel] = std::filesystem::file_size(path_);
  }
  EXPECT_LE(sizes[1], sizes[0]);
}

TEST_F(InfobaseIndexTest, TextChangeItemsAreReadAndDropped) {
  MakeBible();
  Index_Update(*ib_);
  Run([&] {
    testing::DeleteRecord(*ib_, MakeTumbler({1, 1, 2}), false);
    WriteTextChange(*ib_, MakeTumbler({1, 1, 2}), "and the earth was without form", true);
    testing::RelevelRecord(*ib_, MakeTumbler({2, 1, 1}), RecordId{}, "now these names");
    ib_->Infobase_StoreRecordTextEntry(MakeTumbler({2, 1, 1}));
    WriteTextChange(*ib_, MakeTumbler({2, 1, 1}), "now these are the names", false);
  });
  Log log;
  Index_Update(*ib_, &Log::Report, log.self());
  const std::vector<std::string> own = log.Own();
  EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + 4),
            (std::vector<std::string>{"UI-01", "UP-01-0000002", "UP-01-0000001", "UP-100"}));
  EXPECT_TRUE(Term("earth").empty() || Term("earth") == std::vector<std::string>{"marked"});
  EXPECT_EQ(Term("the"), (std::vector<std::string>{"1.1.1"}));
  EXPECT_EQ(Term("names"), (std::vector<std::string>{"2.1.1"}));
  std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
      ib_->change_container(), store::kKindTextChange, store::kIndex0, store::kIndex0, nullptr, 0);
  EXPECT_EQ(range->Current(), nullptr);
}

// Records rewritten and destroyed through the infobase object leave their
// old text for the next update, so that the old words leave the index: a
// record rewritten twice between updates (once in a save of its own), one
// destroyed after a rewrite, one destroyed outright. Repeated, the old texts
// do not pile up in the file.
TEST_F(InfobaseIndexTest, RewrittenAndDestroyedRecordsLeaveTheIndexWithTheirOldWords) {
  path_ = dir_.Path("words.nfo");
  Zezuvaze::Create(path_, {});
  Reopen();
  const auto text = [](const std::string& t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  RecordId a{}, b{}, c{};
  Run([&] {
    a = ib_->NewObjectId(kIdTypeRecord);
    b = ib_->NewObjectId(kIdTypeRecord);
    c = ib_->NewObjectId(kIdTypeRecord);
    ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, text("alpha apple common"));
    ib_->Infobase_StoreRecord(b, MakeTumbler({20}), RecordId{}, text("beta banana common"));
    ib_->Infobase_StoreRecord(c, MakeTumbler({30}), RecordId{}, text("gamma cherry common"));
  });
  Index_Update(*ib_);
  ASSERT_EQ(Term("apple"), (std::vector<std::string>{"10"}));
  ASSERT_EQ(Term("common"), (std::vector<std::string>{"10", "20", "30"}));
  const auto gone = [&](const char* word) {
    const std::vector<std::string> records = Term(word);
    return records.empty() || records == std::vector<std::string>{"marked"};
  };
  // Long enough that a kept text left behind would take pages of its own.
  std::string filler;
  for (int i = 0; filler.size() < 12000; ++i) filler += " filler" + std::to_string(i % 100);
  uintmax_t size_after_first = 0;
  for (int round = 0; round < 6; ++round) {
    const std::string n = std::to_string(round);
    Run([&] { ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, text("delta date" + n + " common" + filler)); });
    Run([&] { ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, text("epsilon elder" + n + " common" + filler)); });
    if (round == 0) {
      Run([&] {
        ib_->Infobase_StoreRecord(b, MakeTumbler({20}), RecordId{}, text("zeta zucchini"));
        ib_->Infobase_DestroyRecord(b);
        ib_->Infobase_DestroyRecord(c);
      });
    }
    Index_Update(*ib_);
    SCOPED_TRACE("round " + n);
    EXPECT_TRUE(gone("apple"));
    EXPECT_TRUE(gone(("date" + n).c_str()));
    EXPECT_EQ(Term(("elder" + n).c_str()), (std::vector<std::string>{"10"}));
    EXPECT_EQ(Term("common"), (std::vector<std::string>{"10"}));
    EXPECT_TRUE(gone("banana"));
    EXPECT_TRUE(gone("zucchini"));
    EXPECT_TRUE(gone("cherry"));
    std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
        ib_->change_container(), store::kKindTextChange, store::kIndex0, store::kIndex0, nullptr, 0);
    EXPECT_EQ(range->Current(), nullptr);
    store::ItemRange_FreeChain(range);
    if (round == 1) size_after_first = std::filesystem::file_size(path_);
  }
  EXPECT_LE(std::filesystem::file_size(path_), size_after_first + 4 * 4096);
}

// A position freed by a destroy can be handed out again before the next
// update (an insert between its neighbours): the record made there is
// indexed, whether it came in the destroy's save or a later one. A rewrite
// whose operation fails keeps nothing for the update.
TEST_F(InfobaseIndexTest, ARecordMadeWhereOneWasDestroyedIsIndexedAndAFailedRewriteKeepsNothing) {
  const auto text = [](const std::string& t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  struct Case {
    const char* what;
    bool one_save;        // the destroy and the new record in one operation
    bool rewrite_first;   // the destroyed record was rewritten before
  } cases[] = {{"destroyed, then made anew in a later save", false, false},
               {"destroyed and made anew in one operation", true, false},
               {"rewritten, destroyed, then made anew", false, true}};
  int made = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ib_.reset();
    path_ = dir_.Path("reuse" + std::to_string(made++) + ".nfo");
    Zezuvaze::Create(path_, {});
    Reopen();
    RecordId a{}, b{};
    Run([&] {
      a = ib_->NewObjectId(kIdTypeRecord);
      b = ib_->NewObjectId(kIdTypeRecord);
      ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, text("alpha apple common"));
      ib_->Infobase_StoreRecord(b, MakeTumbler({20}), RecordId{}, text("beta banana common"));
    });
    Index_Update(*ib_);
    // A rewrite thrown away with its operation leaves no old text behind.
    EXPECT_THROW(ib_->Infobase_RunOperation([&] {
      ib_->Infobase_StoreRecord(a, MakeTumbler({10}), RecordId{}, text("aleph common"));
      throw std::runtime_error("cut short");
    }),
                 std::runtime_error);
    {
      std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
          ib_->change_container(), store::kKindTextChange, store::kIndex0, store::kIndex0, nullptr, 0);
      EXPECT_EQ(range->Current(), nullptr);
      store::ItemRange_FreeChain(range);
    }
    if (k.rewrite_first) Run([&] { ib_->Infobase_StoreRecord(b, MakeTumbler({20}), RecordId{}, text("bravo common")); });
    const RecordId d = ib_->NewObjectId(kIdTypeRecord);
    if (k.one_save) {
      Run([&] {
        ib_->Infobase_DestroyRecord(b);
        ib_->Infobase_StoreRecord(d, MakeTumbler({20}), RecordId{}, text("omega common"));
      });
    } else {
      Run([&] { ib_->Infobase_DestroyRecord(b); });
      Run([&] { ib_->Infobase_StoreRecord(d, MakeTumbler({20}), RecordId{}, text("omega common")); });
    }
    const auto all_records = [&] {
      std::vector<std::string> out;
      // The saved set of all records, as the file holds it.
      std::unique_ptr<query::RecordSet> set = query::Container_LoadSet(
          ib_->infobase_container(), ib_->Infobase_GetContainer(), query::kSetAllRecords);
      if (set && set->Rewind()) do {
          store::Tumbler t;
          set->CopyCurrent(&t);
          out.push_back(TumblerText(t));
        } while (set->Next());
      return out;
    };
    EXPECT_EQ(all_records(), (std::vector<std::string>{"10", "20"}));
    // Updates cancelled after the old texts were read and dropped keep them
    // (and their streams) for the update that completes.
    for (const char* code : {"UP-100", "MRG-00"}) {
      Log log;
      log.cancel_at = code;
      EXPECT_EQ(kelto::testing::Caught([&] { Index_Update(*ib_, &Log::Report, log.self()); }).message_id(),
                kMsgProcessCanceled);
    }
    Index_Update(*ib_);
    EXPECT_EQ(Term("omega"), (std::vector<std::string>{"20"}));
    EXPECT_EQ(Term("common"), (std::vector<std::string>{"10", "20"}));
    EXPECT_EQ(Term("apple"), (std::vector<std::string>{"10"}));
    EXPECT_EQ(all_records(), (std::vector<std::string>{"10", "20"}));
    const std::vector<std::string> banana = Term("banana");
    EXPECT_TRUE(banana.empty() || banana == std::vector<std::string>{"marked"});
  }
}

// An update killed in another process before its merge, inside it, after it
// and while its commit writes the file ("PF-01") leaves the index of the
// last update; the next update completes.
TEST_F(InfobaseIndexTest, AnUpdateKilledMidwayLeavesTheLastCommittedIndex) {
  MakeBible();
  Index_Update(*ib_);
  for (const char* code : {"PA-100", "GFS-100", "MRG-00", "MRG-100", "PF-01"}) {
    SCOPED_TRACE(code);
    const std::string word = std::string("killed") + char('a' + (code[0] - 'A') % 26) + char('a' + code[4] % 26);
    Run([&] { WriteRecord(*ib_, MakeTumbler({3, uint32_t(code[0]), uint32_t(code[4])}), RecordId{}, word); });
    ib_.reset();
    testing::HelperProcess helper("index_helper", {"update", path_, code});
    ASSERT_TRUE(helper.WaitFor("at ")) << helper.output;
    EXPECT_EQ(helper.Kill(), 128 + SIGKILL);
    Reopen();
    EXPECT_TRUE(Term(word.c_str()).empty()) << word;
    EXPECT_EQ(Term("heaven"), (std::vector<std::string>{"1.1.1"}));
    EXPECT_EQ(Pending(), 1u);
    Index_Update(*ib_);
    EXPECT_EQ(Term(word.c_str()).size(), 1u) << word;
    EXPECT_EQ(Pending(), 0u);
  }
}

}  // namespace
}  // namespace kelto::api

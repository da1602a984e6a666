// The asynchronous query worker on an indexed infobase, driven by a
// scripted client: text changes while a pass runs, the same text again, a
// stop after the pass, a callback that stops the worker, the refusal of the
// process's other calls while the worker exists, and a query evaluated in
// the caller's thread whose step callback cancels it. scripts/tsan runs
// these under ThreadSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/last_error.h"
#include "platform/sys/sync.h"
#include "platform/sys/ticks.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/query/async_query.h"
#include "testing/caught.h"

namespace kelto::api {
namespace {

using testing::MakeTumbler;
using testing::TumblerText;

// The client's side: every notification in order, and a script that runs
// at the first notification 1 (on the worker's thread, while the pass
// waits for it).
struct Client {
  std::mutex mutex;
  std::vector<std::string> log;  // "1", "0:<count>", "3", "2"
  std::function<int32_t()> at_first_step;
  int32_t answer_to_step = 0;  // what notification 1 gets after the first
  bool first_step_seen = false;
  sys::Event pass_done{sys::EventReset::kAuto, false};

  static int32_t Callback(intptr_t user, int32_t code, intptr_t data) {
    auto* c = reinterpret_cast<Client*>(user);
    std::function<int32_t()> script;
    {
      std::lock_guard<std::mutex> hold(c->mutex);
      c->log.push_back(code == query::kAsyncPassComplete ? "0:" + std::to_string(data) : std::to_string(code));
      if (code == query::kAsyncStepDone && !c->first_step_seen) {
        c->first_step_seen = true;
        script = c->at_first_step;
      }
    }
    if (code == query::kAsyncPassComplete) c->pass_done.Set();
    if (script) return script();
    return code == query::kAsyncStepDone ? c->answer_to_step : 0;
  }
  intptr_t self() { return reinterpret_cast<intptr_t>(this); }
  std::vector<std::string> Completions() {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> out;
    for (const std::string& l : log)
      if (l.rfind("0:", 0) == 0) out.push_back(l);
    return out;
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    return size_t(std::count(log.begin(), log.end(), what));
  }
};

class InfobaseAsyncQueryTest : public testing::InfobaseFixture {
 protected:
  InfobaseAsyncQueryTest() : InfobaseFixture("kelto_async") {}

  void SetUp() override {
    InfobaseFixture::SetUp();
    path_ = dir_.Path("async.nfo");
    InfobaseCreateOptions options;
    options.levels = {"Book"};
    Zezuvaze::Create(path_, options);
    ib_ = Zezuvaze::Open(path_, 1, "reader");
    view_ = std::make_unique<InfobaseQueryView>(*ib_);
    ib_->Infobase_RunOperation([&] {
      testing::WriteRecord(*ib_, MakeTumbler({1}), RecordId{}, "in the beginning God created the heaven");
      testing::WriteRecord(*ib_, MakeTumbler({2}), RecordId{}, "and the earth was without form");
      testing::WriteRecord(*ib_, MakeTumbler({3}), RecordId{}, "and God said let there be light");
      testing::WriteRecord(*ib_, MakeTumbler({4}), RecordId{}, "light of the world");
    });
    ib_->Infobase_Save();
    Index_Update(*ib_);
  }
  void TearDown() override {
    view_.reset();
    ib_.reset();
    InfobaseFixture::TearDown();
  }

  static std::string Members(query::RecordSet* set) {
    if (!set) return "<none>";
    std::string out;
    if (set->Rewind()) do {
        store::Tumbler t;
        set->CopyCurrent(&t);
        out += (out.empty() ? "" : " ") + TumblerText(t);
      } while (set->Next());
    return out;
  }

  std::string path_;
  std::unique_ptr<Zezuvaze> ib_;
  std::unique_ptr<InfobaseQueryView> view_;
  sys::FairCriticalSection query_lock_;
  std::atomic<uint32_t> flags_{0};
};

TEST_F(InfobaseAsyncQueryTest, ThreeChangesDuringAPassGiveOneCompletionForTheNewest) {
  Client client;
  sys::Event at_step(sys::EventReset::kManual, false), go(sys::EventReset::kManual, false);
  client.at_first_step = [&] {
    at_step.Set();
    go.Wait(sys::kInfinite);
    return 0;
  };
  query::AsyncQuery q(*view_, query_lock_, flags_, &Client::Callback, client.self(), true);
  q.SetQuery("[and: the light]");
  q.Start();
  // The worker stands at its first step report; the client types on.
  ASSERT_EQ(at_step.Wait(10000), 0u);
  q.SetQuery("[and: the god]");
  q.SetQuery("[and: the earth]");
  q.SetQuery("[and: the heaven]");
  go.Set();
  ASSERT_EQ(client.pass_done.Wait(10000), 0u);
  // The pass of the first text was cancelled at its next step point: the
  // one completion is the newest text's (one record), and no other pass
  // follows it.
  EXPECT_EQ(client.pass_done.Wait(200), sys::kWaitTimeout);
  EXPECT_EQ(client.Completions(), std::vector<std::string>{"0:1"}) << ::testing::PrintToString(client.log);
  q.Stop(true);
  EXPECT_EQ(Members(q.result_set()), "1");
  EXPECT_EQ(q.query_text(), "[and: the heaven]");
  EXPECT_EQ(q.error_class(), 0) << q.error_text();
}

TEST_F(InfobaseAsyncQueryTest, TheSameTextAgainIsNotEvaluatedAgain) {
  Client client;
  query::AsyncQuery q(*view_, query_lock_, flags_, &Client::Callback, client.self(), true);
  q.SetQuery("[or: heaven light]");
  q.Start();
  ASSERT_EQ(client.pass_done.Wait(10000), 0u);
  query::StreamSet* first = q.result_set();
  EXPECT_EQ(Members(first), "1 3 4");
  const size_t steps = client.Count("1");
  EXPECT_GT(steps, 0u);
  q.SetQuery("[or: heaven light]");
  ASSERT_EQ(client.pass_done.Wait(10000), 0u);  // the pass is reported, not run
  EXPECT_EQ(client.Count("1"), steps);
  EXPECT_EQ(q.result_set(), first);
  EXPECT_EQ(client.Completions(), (std::vector<std::string>{"0:3", "0:3"}));
  q.Stop(true);
}

TEST_F(InfobaseAsyncQueryTest, AStopAfterThePassKeepsItsResult) {
  Client client;
  auto q = std::make_unique<query::AsyncQuery>(*view_, query_lock_, flags_, &Client::Callback, client.self(), true);
  q->SetQuery("[and: and god]");
  q->Start();
  q->Stop(false);
  EXPECT_FALSE(q->running());
  EXPECT_EQ(Members(q->result_set()), "3");
  EXPECT_EQ(client.Completions().back(), "0:1");
  // Its leaves' results go to the set cache with the object.
  const size_t before = ib_->set_cache().size();
  q.reset();
  EXPECT_GT(ib_->set_cache().size(), before);
}

TEST_F(InfobaseAsyncQueryTest, ACallbackAnsweringMinusOneStopsTheWorker) {
  Client client;
  client.answer_to_step = -1;
  client.at_first_step = [] { return -1; };
  query::AsyncQuery q(*view_, query_lock_, flags_, &Client::Callback, client.self(), true);
  q.SetQuery("[and: the light]");
  q.Start();
  // The pass is cancelled at its next step point; the worker waits until it
  // is woken and then ends.
  for (int i = 0; i < 1000 && !(q.state() & query::kAsyncStopNow); ++i) sys::Sleep(5);
  q.Stop(true);
  EXPECT_FALSE(q.running());
  EXPECT_TRUE(client.Completions().empty());
  EXPECT_EQ(q.error_class(), 0) << q.error_text();
}

TEST_F(InfobaseAsyncQueryTest, TheWorkerRunsOnAStackOfAtLeastOneMebibyte) {
  struct Stack {
    std::atomic<size_t> bytes{0};
    static int32_t Callback(intptr_t user, int32_t code, intptr_t) {
      pthread_attr_t attr;
      size_t size = 0;
      if (code == query::kAsyncPassComplete && pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        reinterpret_cast<Stack*>(user)->bytes.store(size);
      }
      return 0;
    }
  } stack;
  query::AsyncQuery q(*view_, query_lock_, flags_, &Stack::Callback, reinterpret_cast<intptr_t>(&stack), true);
  q.SetQuery("light");
  q.Start();
  q.Stop(false);
  EXPECT_GE(stack.bytes.load(), size_t{1} << 20);
}

TEST_F(InfobaseAsyncQueryTest, OtherCallsAreRefusedWhileTheWorkerExists) {
  query::Process_CheckQueryRunning(flags_);
  {
    Client client;
    query::AsyncQuery q(*view_, query_lock_, flags_, &Client::Callback, client.self(), true);
    q.SetQuery("light");
    q.Start();
    const auto refused = kelto::testing::Caught([&] { query::Process_CheckQueryRunning(flags_); });
    EXPECT_EQ(refused.error_class(), srv::kErrRefused);
    EXPECT_EQ(refused.message_id(), query::kMsgRefusedDuringQuery);
    q.Stop(true);
  }
  query::Process_CheckQueryRunning(flags_);  // cleared with the object
  EXPECT_EQ(flags_.load(), 0u);
}

// The page's universe taken again while a pass stands at a step point: the
// pass goes on restricted by the universe it started with, which must stay
// alive until the pass ends.
TEST_F(InfobaseAsyncQueryTest, ANewUniverseDuringAPassLeavesThePassItsOwn) {
  struct Page : query::AsyncQueryPage {
    store::Container* container = nullptr;
    std::unique_ptr<query::StreamSet> Binder_GetUniverse(bool) override {
      auto set = std::make_unique<query::StreamSet>();
      set->set_scratch(true);
      set->BeginWrite(*container, false, false, nullptr);
      set->Append(MakeTumbler({1}));
      set->Append(MakeTumbler({3}));
      set->EndWrite();
      return set;
    }
    void BinderPage_SetSelected(bool) override {}
  } page;
  page.container = &ib_->Infobase_GetContainer();
  Client client;
  query::AsyncQuery* self = nullptr;
  client.at_first_step = [&] {
    self->SetUniverse(&page);
    return 0;
  };
  query::AsyncQuery q(*view_, query_lock_, flags_, &Client::Callback, client.self(), true);
  self = &q;
  q.SetUniverse(&page);
  q.SetQuery("[or: god light]");
  q.Start();
  ASSERT_EQ(client.pass_done.Wait(10000), 0u);
  q.Stop(false);
  EXPECT_EQ(q.error_class(), 0) << q.error_text();
  EXPECT_EQ(Members(q.result_set()), "1 3");
}

// Only the error text changed (two texts that fail to parse): the worker
// reports a step once it has taken the new query, and a client that types on
// from inside that report must not lose its newest text. The report comes with
// the query lock let go: a client calling into the server from it would
// otherwise wait for the server while another thread in the server waits for
// that lock.
TEST_F(InfobaseAsyncQueryTest, ATextSetFromInsideTheErrorChangeReportIsEvaluated) {
  struct Typist {
    query::AsyncQuery* q = nullptr;
    sys::FairCriticalSection* query_lock = nullptr;
    std::atomic<bool> lock_free_in_report{false};
    std::atomic<bool> armed{false};
    std::atomic<int32_t> last_count{-1};
    sys::Event pass_done{sys::EventReset::kAuto, false};
    static int32_t Callback(intptr_t user, int32_t code, intptr_t data) {
      auto* t = reinterpret_cast<Typist*>(user);
      if (code == query::kAsyncStepDone && t->armed.exchange(false)) {
        // Another thread can take the query lock now (this one would be let
        // in again whether or not it holds it).
        std::thread([t] {
          if (t->query_lock->TryEnter()) {
            t->lock_free_in_report.store(true);
            t->query_lock->Leave();
          }
        }).join();
        t->q->SetQuery("light");
      }
      if (code == query::kAsyncPassComplete) {
        t->last_count.store(int32_t(data));
        t->pass_done.Set();
      }
      return 0;
    }
  } typist;
  query::AsyncQuery q(*view_, query_lock_, flags_, &Typist::Callback, reinterpret_cast<intptr_t>(&typist), true);
  typist.q = &q;
  typist.query_lock = &query_lock_;
  q.SetQuery("[and: the");
  q.Start();
  ASSERT_EQ(typist.pass_done.Wait(10000), 0u);
  ASSERT_TRUE(q.current_query() && q.current_query()->has_error());
  const std::string first_error = q.current_query()->error_text();
  typist.armed.store(true);
  q.SetQuery("[or: the");
  // The pass that takes the new error text, then the one of "light".
  for (int i = 0; i < 4 && typist.last_count.load() != 2; ++i) typist.pass_done.Wait(2000);
  q.Stop(false);
  EXPECT_FALSE(typist.armed.load()) << "no error-change report: " << first_error;
  EXPECT_TRUE(typist.lock_free_in_report.load()) << "the report came with the query lock held";
  EXPECT_EQ(typist.last_count.load(), 2);
  EXPECT_EQ(q.query_text(), "light");
}

// The infobase as the evaluator sees it, whose scratch container fails
// with a page conflict (class 7) while conflicts are left to give; each
// refresh after a conflict is counted. Everything else is the view's.
class ConflictingView final : public query::EvalInfobase {
 public:
  explicit ConflictingView(InfobaseQueryView& view) : v_(view) {}

  int conflicts = 0;                        // conflicts still to raise; -1: without end
  int raised = 0;                           // conflicts raised
  int refreshes = 0;                        // refreshes asked for
  std::function<void(int)> before_raising;  // called with the conflict's number

  store::Container& Infobase_GetContainer() override {
    if (conflicts != 0) {
      if (conflicts > 0) --conflicts;
      ++raised;
      if (before_raising) before_raising(raised);
      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 1, kMsgPageOutOfDate,
                             "async.nfo");
    }
    return v_.Infobase_GetContainer();
  }
  void Infobase_RefreshAfterConflict() override {
    ++refreshes;
    v_.Infobase_RefreshAfterConflict();
  }

  query::ItemId Infobase_DefaultTextField() override { return v_.Infobase_DefaultTextField(); }
  query::ItemId Infobase_DefaultPartitionLevel() override {
    return v_.Infobase_DefaultPartitionLevel();
  }
  query::LanguageModule& Infobase_GetLanguageModule() override {
    return v_.Infobase_GetLanguageModule();
  }
  bool NamedItem_ReadAttributes(const query::ItemId& field, uint32_t* type,
                                uint32_t* flags) override {
    return v_.NamedItem_ReadAttributes(field, type, flags);
  }
  bool NamedItem_FindByName(std::string_view name, int32_t item_class, query::ItemId* id) override {
    return v_.NamedItem_FindByName(name, item_class, id);
  }
  bool NamedItem_GetName(const query::ItemId& id, std::string* name, int32_t* item_class) override {
    return v_.NamedItem_GetName(id, name, item_class);
  }
  bool Level_FindByName(std::string_view name, query::ItemId* id) override {
    return v_.Level_FindByName(name, id);
  }
  bool Level_GetName(const query::ItemId& id, std::string* name) override {
    return v_.Level_GetName(id, name);
  }
  bool Infobase_FindLevel(const query::ItemId& level, int32_t* position) override {
    return v_.Infobase_FindLevel(level, position);
  }
  int32_t Infobase_GetLevelCount() override { return v_.Infobase_GetLevelCount(); }
  bool Infobase_FindHeadingPath(std::string_view path, query::ItemId* record) override {
    return v_.Infobase_FindHeadingPath(path, record);
  }
  bool Record_Exists(const query::ItemId& record) override { return v_.Record_Exists(record); }
  store::Container& Infobase_CurrentContainer() override { return v_.Infobase_CurrentContainer(); }
  store::Container& Infobase_MainContainer() override { return v_.Infobase_MainContainer(); }
  store::ItemCaches* Infobase_ItemCaches() override { return v_.Infobase_ItemCaches(); }
  query::SetCache& Infobase_SetCache() override { return v_.Infobase_SetCache(); }
  std::string& Infobase_DomainText() override { return v_.Infobase_DomainText(); }
  query::ItemId Infobase_TagField() override { return v_.Infobase_TagField(); }
  bool Infobase_LevelAt(int32_t position, query::ItemId* level) override {
    return v_.Infobase_LevelAt(position, level);
  }
  bool Infobase_IndexesHeadings() override { return v_.Infobase_IndexesHeadings(); }
  void Infobase_GetPartitionRange(const query::ItemId& record, store::Tumbler* first,
                                  store::Tumbler* end) override {
    v_.Infobase_GetPartitionRange(record, first, end);
  }
  void Infobase_FlushSetCache() override { v_.Infobase_FlushSetCache(); }
  std::span<const uint8_t> Infobase_GetCompressedPreset() override {
    return v_.Infobase_GetCompressedPreset();
  }

 private:
  InfobaseQueryView& v_;
};

// A pass that meets a page another user changed (class 7) takes the other
// commits in and runs again: the result is the whole pass's; a conflict
// without end is given up after 50 runs with class 7, and a stop asked
// meanwhile ends the runs at once.
TEST_F(InfobaseAsyncQueryTest, APassMeetingAPageConflictIsRunAgainAfterARefresh) {
  ConflictingView view(*view_);
  {
    view.conflicts = 3;
    query::AsyncQuery q(view, query_lock_, flags_, nullptr, 0, false);
    q.SetQuery("[or: heaven earth]");
    q.EvaluateNow();
    EXPECT_EQ(Members(q.result_set()), "1 2");
    EXPECT_EQ(view.raised, 3);
    EXPECT_EQ(view.refreshes, 3);
  }
  {
    view.conflicts = -1;
    view.raised = view.refreshes = 0;
    query::AsyncQuery q(view, query_lock_, flags_, nullptr, 0, false);
    q.SetQuery("[or: heaven light]");
    const srv::ServerError caught = kelto::testing::Caught([&] { q.EvaluateNow(); });
    EXPECT_EQ(caught.error_class(), srv::kErrPageOutOfDate);
    EXPECT_EQ(view.raised, query::kAsyncConflictRetries);
    EXPECT_EQ(view.refreshes, query::kAsyncConflictRetries - 1);
    view.conflicts = 0;
  }
  // On the worker: a stop asked at the fifth conflict ends the runs there.
  Client client;
  view.conflicts = -1;
  view.raised = view.refreshes = 0;
  query::AsyncQuery q(view, query_lock_, flags_, &Client::Callback, client.self(), true);
  std::thread stopper;
  sys::Event stopping(sys::EventReset::kManual, false);
  view.before_raising = [&](int n) {
    if (n != 5) return;
    stopper = std::thread([&] { q.Stop(true); });
    while (!(q.state() & query::kAsyncStopNow)) sys::Sleep(1);
    stopping.Set();
  };
  q.SetQuery("[and: the light]");
  q.Start();
  ASSERT_EQ(stopping.Wait(20000), 0u);
  stopper.join();
  EXPECT_FALSE(q.running());
  EXPECT_EQ(view.raised, 5);
  EXPECT_EQ(view.refreshes, 4);
  EXPECT_EQ(q.error_class(), srv::kErrPageOutOfDate) << q.error_text();
  EXPECT_TRUE(client.Completions().empty());
  view.conflicts = 0;
  view.before_raising = nullptr;
}

TEST_F(InfobaseAsyncQueryTest, AQueryInTheCallersThreadIsCancelledByItsStepCallback) {
  struct Steps {
    int seen = 0;
    int cancel_at = 0;  // 0: never
    static int32_t Callback(intptr_t user, int32_t code, intptr_t) {
      auto* s = reinterpret_cast<Steps*>(user);
      if (code != query::kAsyncCallerStep) return 0;
      return ++s->seen == s->cancel_at ? -1 : 0;
    }
  };
  Steps plain;
  {
    query::AsyncQuery q(*view_, query_lock_, flags_, &Steps::Callback, reinterpret_cast<intptr_t>(&plain), false);
    q.SetQuery("[or: heaven earth]");
    q.EvaluateNow();
    EXPECT_EQ(Members(q.result_set()), "1 2");
  }
  ASSERT_GT(plain.seen, 1);
  Steps cancelled;
  cancelled.cancel_at = 1;
  query::AsyncQuery q(*view_, query_lock_, flags_, &Steps::Callback, reinterpret_cast<intptr_t>(&cancelled), false);
  q.SetQuery("[or: heaven earth]");
  q.EvaluateNow();
  EXPECT_TRUE(q.state() & query::kAsyncStopNow);
  EXPECT_EQ(cancelled.seen, 1);  // nothing asked after the cancel
}

}  // namespace
}  // namespace kelto::api

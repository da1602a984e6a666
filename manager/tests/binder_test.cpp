// The manager's rules over the fake plug: page caches and what drops them,
// page and infobase events (delivered when the export returns, to handlers
// that may end what they were told of), the change-counter rule, and the
// asynchronous relay between the plug's worker and the thread that began
// the query.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "manager/tests/manager_fixture.h"
#include "platform/sys/module.h"
#include "platform/sys/thread_queue.h"

namespace kelto::mgr {
namespace {

struct Seen {
  std::vector<std::string> lines;
  static void Page(void* data, int32_t event, int32_t index, int32_t count) {
    static_cast<Seen*>(data)->lines.push_back("page " + std::to_string(event) + " " + std::to_string(index) + " " +
                                              std::to_string(count));
  }
  static void Infobase(void* data, uint32_t event, const tagNFOID*, intptr_t) {
    char text[32];
    std::snprintf(text, sizeof text, "ib 0x%x", event);
    static_cast<Seen*>(data)->lines.push_back(text);
  }
};

int Count(void* data, int32_t, intptr_t, intptr_t) {
  ++*static_cast<int*>(data);
  return 1;
}

class BinderTest : public ManagerSessionTest {
 protected:
  void SetUp() override {
    ManagerSessionTest::SetUp();
    plug_ = sys::LoadModule("FakePlugA");
    ASSERT_NE(plug_, nullptr);
    set_counter_ = sys::BindExport<void (*)(uint32_t)>(plug_, "FakePlug_SetCounter");
    server_calls_ = sys::BindExport<int32_t (*)()>(plug_, "FakePlug_ServerCalls");
    ASSERT_TRUE(set_counter_ != nullptr && server_calls_ != nullptr);
    set_counter_(1);
    ASSERT_EQ(Nfo_OpenInfobaseA(session_, "canned.nfo", nullptr, &infobase_), 0) << Nfo_GetErrorA();
    const char* descriptions[] = {"", "[include:[toc,1][heading]]"};
    ASSERT_EQ(Nfo_CreateBinderA(infobase_, nullptr, 2, descriptions, pages_, &binder_), 0) << Nfo_GetErrorA();
  }
  void TearDown() override {
    Nfo_DestroyBinder(binder_);
    Nfo_CloseInfobase(infobase_);
    sys::FreeModule(plug_);
    ManagerSessionTest::TearDown();
  }
  // The page's count, and how many server calls it took.
  std::pair<uint32_t, int32_t> CountOf(NfoPage page) {
    const int32_t before = server_calls_();
    NfoCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(Nfo_GetCount(page, &count), 0) << Nfo_GetErrorA();
    return {count.records, server_calls_() - before};
  }
  int32_t CallsToRead(NfoPage page, int32_t first, int32_t count, int* elements) {
    const int32_t before = server_calls_();
    EXPECT_EQ(Nfo_ReadPageRecordsA(page, first, count, &Count, elements), 0) << Nfo_GetErrorA();
    return server_calls_() - before;
  }

  sys::ModuleHandle plug_ = nullptr;
  void (*set_counter_)(uint32_t) = nullptr;
  int32_t (*server_calls_)() = nullptr;
  NfoInfobase infobase_ = nullptr;
  NfoBinder binder_ = nullptr;
  NfoPage pages_[2] = {};
};

TEST_F(BinderTest, APageAnswersFromItsCacheUntilItsQueryOrDescriptionChanges) {
  NfoPage page = pages_[0];
  EXPECT_EQ(CountOf(page), std::make_pair(3u, 1));
  EXPECT_EQ(CountOf(page), std::make_pair(3u, 0));

  // Records read once are replayed; a range that runs past the cached ones
  // asks the server only from the first record it lacks.
  int first = 0, again = 0, wider = 0;
  EXPECT_EQ(CallsToRead(page, 0, 2, &first), 1);
  EXPECT_EQ(CallsToRead(page, 0, 2, &again), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(CallsToRead(page, 0, 10, &wider), 1);
  EXPECT_GT(wider, first);
  int cached_past = 0;
  EXPECT_EQ(CallsToRead(page, 1, 10, &cached_past), 1);  // the end is the server's to say
  EXPECT_EQ(Nfo_ReadPageRecordsA(page, 3, 1, &Count, &cached_past), 2);

  tagNFOID id{};
  int32_t before = server_calls_();
  ASSERT_EQ(Nfo_GetRecordID(page, 1, &id), 0);
  ASSERT_EQ(Nfo_GetRecordID(page, 1, &id), 0);
  EXPECT_EQ(id.w[0], 2u);
  EXPECT_EQ(server_calls_() - before, 1);
  ASSERT_EQ(Nfo_GetRecordID(page, 2, &id), 0);
  EXPECT_EQ(server_calls_() - before, 2);  // only the last answer is kept
  NfoLocationRecord location{};
  location.size = sizeof location;
  before = server_calls_();
  ASSERT_EQ(Nfo_GetLocation(page, 2, &location), 0);
  ASSERT_EQ(Nfo_GetLocation(page, 2, &location), 0);
  EXPECT_EQ(location.record, 2u);
  EXPECT_EQ(server_calls_() - before, 1);

  // A query change drops every page's cache of the binder.
  ASSERT_EQ(Nfo_ChangeQueryA(binder_, "earth", nullptr, nullptr), 0) << Nfo_GetErrorA();
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder_), "earth");
  EXPECT_EQ(CountOf(page).second, 1);
  EXPECT_EQ(CountOf(pages_[1]).second, 1);
  // So does a tag (the binder's), but a page's own change only its own.
  ASSERT_EQ(Nfo_TagRecord(page, 1, 0, 1), 6);  // the fake has no tags: the plug's answer passes through
  EXPECT_EQ(CountOf(page).second, 1);
  EXPECT_EQ(CountOf(pages_[1]).second, 1);
  ASSERT_EQ(Nfo_ChangePageA(pages_[1], "[include:[universe]]"), 6);
  EXPECT_EQ(CountOf(page).second, 0);
  EXPECT_EQ(CountOf(pages_[1]).second, 1);

  // Records of a size the manager does not know are refused.
  NfoCountRecord wrong{};
  wrong.size = 40;
  EXPECT_EQ(Nfo_GetCount(page, &wrong), 1);
}

TEST_F(BinderTest, AQueryChangeTellsItsStepsAndThePagesAreResetWhenTheExportReturns) {
  Seen seen;
  void* registration = nullptr;
  ASSERT_EQ(Nfo_RegPageEventHandler(pages_[0], &Seen::Page, &seen, &registration), 0);
  struct Client {
    std::vector<std::string> codes;
    const void* level = nullptr;
    int32_t answer = 0;
    Seen* seen;
    static int32_t Note(void* data, int32_t code, intptr_t data2) {
      auto* c = static_cast<Client*>(data);
      // No page event is told inside the evaluation.
      EXPECT_TRUE(c->seen->lines.empty());
      c->codes.push_back(std::to_string(code) + ":" + std::to_string(code == 3 ? 0 : data2));
      if (code == 3) {
        c->level = reinterpret_cast<const void*>(data2);
        EXPECT_EQ(reinterpret_cast<const tagNFOID*>(data2)->w[0], 7u);
      }
      return code == 0 ? c->answer : 1;
    }
  } client{{}, nullptr, 0, &seen};
  ASSERT_EQ(Nfo_ChangeQueryA(binder_, "names", &Client::Note, &client), 0) << Nfo_GetErrorA();
  EXPECT_EQ(client.codes, (std::vector<std::string>{"1:0", "3:0", "0:5"}));
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"page 2 0 0"}));

  // A cancel keeps the binder's query; the server's message is the error.
  client.codes.clear();
  seen.lines.clear();
  client.answer = -1;
  EXPECT_EQ(Nfo_ChangeQueryA(binder_, "other", &Client::Note, &client), 1);
  EXPECT_TRUE(std::string(Nfo_GetErrorA()).starts_with("Current operation has been canceled.")) << Nfo_GetErrorA();
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder_), "names");
  EXPECT_TRUE(seen.lines.empty());

  // No callback, no query and an empty text: nothing is asked of the server.
  client.answer = 0;
  ASSERT_EQ(Nfo_ChangeQueryA(binder_, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"page 2 0 0"}));
  seen.lines.clear();
  ASSERT_EQ(Nfo_ChangeQueryA(binder_, "", nullptr, nullptr), 0);
  EXPECT_TRUE(seen.lines.empty());

  // After unregistering, nothing more arrives; a stale registration is
  // ignored.
  Nfo_UnregPageEventHandler(registration);
  Nfo_UnregPageEventHandler(registration);
  ASSERT_EQ(Nfo_ChangeQueryA(binder_, "earth", nullptr, nullptr), 0);
  EXPECT_TRUE(seen.lines.empty());
}

TEST_F(BinderTest, HandlersMayEndTheirBinderAndAreToldOfItsEndFirst) {
  struct Ender {
    NfoBinder binder;
    std::vector<int32_t> events;
    static void Page(void* data, int32_t event, int32_t, int32_t) {
      auto* e = static_cast<Ender*>(data);
      e->events.push_back(event);
      if (event == kNfoPageReset) Nfo_DestroyBinder(e->binder);
    }
  } ender{binder_, {}};
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(Nfo_RegPageEventHandler(pages_[0], &Ender::Page, &ender, &first), 0);
  Seen seen;
  ASSERT_EQ(Nfo_RegPageEventHandler(pages_[1], &Seen::Page, &seen, &second), 0);
  ASSERT_EQ(Nfo_ChangeQueryA(binder_, "earth", nullptr, nullptr), 0) << Nfo_GetErrorA();
  // The reset of the first page ended the binder: both pages are told of
  // their end; the second page's reset, queued behind, finds it gone.
  EXPECT_EQ(ender.events, (std::vector<int32_t>{kNfoPageReset, kNfoPageDestroyed}));
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"page 4 0 0"}));
  EXPECT_EQ(Nfo_GetPageBinder(pages_[0]), nullptr);
  NfoCountRecord count{};
  count.size = sizeof count;
  EXPECT_EQ(Nfo_GetCount(pages_[1], &count), 1);
}

// Handlers that end their page or binder again on hearing of its end: each
// page is told once, and everything goes.
TEST_F(BinderTest, HandlersThatEndWhatTheyAreToldIsEndingHearOfItOnce) {
  struct Ender {
    NfoBinder binder;
    NfoPage page;
    bool remove_page;  // else destroy the binder
    int destroyed = 0;
    static void Page(void* data, int32_t event, int32_t, int32_t) {
      auto* e = static_cast<Ender*>(data);
      if (event != kNfoPageDestroyed) return;
      ++e->destroyed;
      if (e->remove_page)
        Nfo_RemovePage(e->page);
      else
        Nfo_DestroyBinder(e->binder);
    }
  };
  for (bool remove_page : {true, false}) {
    SCOPED_TRACE(remove_page ? "page removed" : "binder destroyed");
    const char* descriptions[] = {"", ""};
    NfoPage pages[2] = {};
    NfoBinder binder = nullptr;
    ASSERT_EQ(Nfo_CreateBinderA(infobase_, nullptr, 2, descriptions, pages, &binder), 0) << Nfo_GetErrorA();
    Ender first{binder, pages[0], remove_page};
    Ender second{binder, pages[1], remove_page};
    void* registration = nullptr;
    ASSERT_EQ(Nfo_RegPageEventHandler(pages[0], &Ender::Page, &first, &registration), 0);
    ASSERT_EQ(Nfo_RegPageEventHandler(pages[1], &Ender::Page, &second, &registration), 0);
    if (remove_page)
      EXPECT_EQ(Nfo_RemovePage(pages[0]), 0) << Nfo_GetErrorA();
    else
      Nfo_DestroyBinder(binder);
    EXPECT_EQ(first.destroyed, 1);
    EXPECT_EQ(Nfo_GetPageBinder(pages[0]), nullptr);
    if (remove_page) {
      EXPECT_EQ(second.destroyed, 0);
      Nfo_DestroyBinder(binder);
    }
    EXPECT_EQ(second.destroyed, 1);
    EXPECT_EQ(Nfo_GetBinderNfo(binder), nullptr);
  }
}

TEST_F(BinderTest, OtherUsersCommitsArriveAsEventsUnlessSuspendedAndDropTheCaches) {
  Seen all, levels;
  void* r1 = nullptr;
  void* r2 = nullptr;
  ASSERT_EQ(Nfo_RegisterEventHandler(infobase_, 0xFFFFFFFF, &Seen::Infobase, &all, &r1), 0);
  ASSERT_EQ(Nfo_RegisterEventHandler(infobase_, 0x20000, &Seen::Infobase, &levels, &r2), 0);
  EXPECT_EQ(CountOf(pages_[0]).second, 1);
  ASSERT_EQ(Nfo_RefreshInfobase(infobase_), 0);
  EXPECT_TRUE(all.lines.empty());

  set_counter_(5);  // another user's commit
  ASSERT_EQ(Nfo_RefreshInfobase(infobase_), 0) << Nfo_GetErrorA();
  EXPECT_EQ(all.lines, (std::vector<std::string>{"ib 0x10002"}));
  EXPECT_EQ(CountOf(pages_[0]).second, 1);
  // Any call that reports the counter carries the rule.
  set_counter_(6);
  tagNFOID id{};
  ASSERT_EQ(Nfo_GetRecordID(pages_[0], 0, &id), 0);
  EXPECT_EQ(all.lines.size(), 2u);

  // Suspended: nothing; resumed: one 0x10002 for all that was missed.
  all.lines.clear();
  ASSERT_EQ(Nfo_SetSuspendEvents(infobase_, 1), 0);
  EXPECT_EQ(Nfo_GetSuspendEvents(infobase_), 1);
  set_counter_(7);
  ASSERT_EQ(Nfo_RefreshInfobase(infobase_), 0);
  set_counter_(8);
  ASSERT_EQ(Nfo_RefreshInfobase(infobase_), 0);
  EXPECT_TRUE(all.lines.empty());
  ASSERT_EQ(Nfo_SetSuspendEvents(infobase_, 0), 0);
  EXPECT_EQ(all.lines, (std::vector<std::string>{"ib 0x10002"}));

  // The client's own commit is 0x10000 alone.
  all.lines.clear();
  ASSERT_EQ(Nfo_CommitA(infobase_, nullptr, nullptr), 0) << Nfo_GetErrorA();
  EXPECT_EQ(all.lines, (std::vector<std::string>{"ib 0x10000"}));
  EXPECT_TRUE(levels.lines.empty());

  Nfo_UnregisterEventHandler(r1);
  set_counter_(20);
  ASSERT_EQ(Nfo_RefreshInfobase(infobase_), 0);
  EXPECT_EQ(all.lines.size(), 1u);
  Nfo_UnregisterEventHandler(r2);
}

TEST_F(BinderTest, AnInfobaseThatCannotBeDescribedOpensAndItsDescriptionsFail) {
  NfoInfobase ib = nullptr;
  ASSERT_EQ(Nfo_OpenInfobaseA(session_, "noinfo.nfo", nullptr, &ib), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Nfo_GetInfobaseVersion(ib), 0);
  EXPECT_NE(std::string(Nfo_GetErrorA()).find("(911,6)"), std::string::npos) << Nfo_GetErrorA();
  tagNFOID id{};
  EXPECT_EQ(Nfo_GetID(ib, &id), 6);
  EXPECT_EQ(Nfo_GetSecurity(ib), 0x70000u);  // from the open
  Nfo_CloseInfobase(ib);
  EXPECT_EQ(Nfo_GetSecurity(ib), 0u);
}

// The notifications of an asynchronous query, as its callback sees them.
struct AsyncClient {
  std::thread::id thread;
  std::vector<std::string> codes;
  bool complete = false;
  bool wrong_thread = false;
  static int32_t Note(void* data, int32_t code, intptr_t data2) {
    auto* c = static_cast<AsyncClient*>(data);
    if (std::this_thread::get_id() != c->thread) c->wrong_thread = true;
    if (code == 3) data2 = reinterpret_cast<const tagNFOID*>(data2)->w[0];
    c->codes.push_back(std::to_string(code) + ":" + std::to_string(data2));
    if (code == 0) c->complete = true;
    return 0;
  }
  // Drains the thread's queue until a pass is complete.
  void PumpUntilComplete() {
    complete = false;
    for (int i = 0; i < 2000 && !complete; ++i) {
      if (sys::ThreadQueue_Pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(complete);
  }
};

TEST_F(BinderTest, AsyncNotificationsReachTheBeginningThreadInOrderAndNoneAfterTheEnd) {
  const std::vector<std::string> pass = {"1:0", "1:1", "1:2", "3:7"};
  AsyncClient client;
  client.thread = std::this_thread::get_id();
  ASSERT_EQ(Nfo_BeginAsyncQueryA(binder_, "earth", &AsyncClient::Note, &client), 0) << Nfo_GetErrorA();
  // Nothing reaches the client but through its thread's queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client.codes.empty());
  client.PumpUntilComplete();
  std::vector<std::string> expected = pass;
  expected.push_back("0:5");
  EXPECT_EQ(client.codes, expected);

  // Meanwhile the page answers 3, from its cache too.
  int elements = 0;
  EXPECT_EQ(Nfo_ReadPageRecordsA(pages_[0], 0, 1, &Count, &elements), 3);
  EXPECT_EQ(Nfo_BeginAsyncQueryA(binder_, "again", &AsyncClient::Note, &client), 3);

  client.codes.clear();
  ASSERT_EQ(Nfo_UpdateAsyncQueryA(binder_, "heaven"), 0) << Nfo_GetErrorA();
  client.PumpUntilComplete();
  expected = pass;
  expected.push_back("0:6");
  EXPECT_EQ(client.codes, expected);

  // Kept: the newest text is the binder's query and the pages are read again.
  Seen seen;
  void* registration = nullptr;
  ASSERT_EQ(Nfo_RegPageEventHandler(pages_[0], &Seen::Page, &seen, &registration), 0);
  ASSERT_EQ(Nfo_EndAsyncQuery(binder_, 0), 0) << Nfo_GetErrorA();
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder_), "heaven");
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"page 2 0 0"}));
  EXPECT_EQ(Nfo_ReadPageRecordsA(pages_[0], 0, 1, &Count, &elements), 0) << Nfo_GetErrorA();

  // Ended before the posts were drained: they go with it.
  client.codes.clear();
  ASSERT_EQ(Nfo_BeginAsyncQueryA(binder_, "late", &AsyncClient::Note, &client), 0);
  while (!sys::ThreadQueue_HasPosts()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(Nfo_EndAsyncQuery(binder_, 1), 0) << Nfo_GetErrorA();
  EXPECT_EQ(sys::ThreadQueue_Pump(), 0u);
  EXPECT_TRUE(client.codes.empty());
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder_), "heaven");
  EXPECT_FALSE(client.wrong_thread);
  Nfo_UnregPageEventHandler(registration);
}

TEST_F(BinderTest, AsyncNotificationsOfAQueryBegunOnAnotherThreadReachOnlyThatThread) {
  AsyncClient client;
  std::thread other([&] {
    client.thread = std::this_thread::get_id();
    ASSERT_EQ(Nfo_BeginAsyncQueryA(binder_, "abc", &AsyncClient::Note, &client), 0) << Nfo_GetErrorA();
    client.PumpUntilComplete();
    ASSERT_EQ(Nfo_EndAsyncQuery(binder_, 1), 0) << Nfo_GetErrorA();
  });
  // This thread's queue never holds them.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(sys::ThreadQueue_Pump(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  other.join();
  EXPECT_FALSE(client.wrong_thread);
  EXPECT_EQ(client.codes.back(), "0:3");
}

TEST_F(BinderTest, AQueryThatFailsToStartLeavesNothingRunning) {
  AsyncClient client;
  client.thread = std::this_thread::get_id();
  EXPECT_EQ(Nfo_BeginAsyncQueryA(binder_, "fail", &AsyncClient::Note, &client), 6);
  EXPECT_EQ(Nfo_EndAsyncQuery(binder_, 1), 1);  // nothing to end: the server says so
  int elements = 0;
  EXPECT_EQ(Nfo_ReadPageRecordsA(pages_[0], 0, 1, &Count, &elements), 0) << Nfo_GetErrorA();
  ASSERT_EQ(Nfo_ChangeQueryA(binder_, "fail", nullptr, nullptr), 0) << Nfo_GetErrorA();
  EXPECT_EQ(sys::ThreadQueue_Pump(), 0u);
}

TEST_F(BinderTest, ABinderDestroyedWhileItsQueryRunsEndsTheQuery) {
  AsyncClient client;
  client.thread = std::this_thread::get_id();
  ASSERT_EQ(Nfo_BeginAsyncQueryA(binder_, "abc", &AsyncClient::Note, &client), 0) << Nfo_GetErrorA();
  Nfo_DestroyBinder(binder_);
  EXPECT_EQ(sys::ThreadQueue_Pump(), 0u);
  EXPECT_TRUE(client.codes.empty());
  // The process's calls are no longer refused.
  const char* descriptions[] = {""};
  ASSERT_EQ(Nfo_CreateBinderA(infobase_, nullptr, 1, descriptions, pages_, &binder_), 0) << Nfo_GetErrorA();
  int elements = 0;
  EXPECT_EQ(Nfo_ReadPageRecordsA(pages_[0], 0, 1, &Count, &elements), 0) << Nfo_GetErrorA();
}

// A reader whose own calls inside the read drop the page's cache (another
// user's commit noticed by them) is served every element of every record,
// from the server's pieces and from the cache alike.
TEST_F(BinderTest, AReaderWhoseCallsDropTheCacheMidRecordIsServedWhole) {
  int plain = 0;
  ASSERT_EQ(Nfo_ReadPageRecordsA(pages_[1], 0, 3, &Count, &plain), 0) << Nfo_GetErrorA();
  using Self = std::remove_pointer_t<decltype(this)>;
  struct Reader {
    Self* test;
    uint32_t counter = 10;
    int elements = 0;
    static int32_t Proc(void* data, int32_t, intptr_t, intptr_t) {
      auto* r = static_cast<Reader*>(data);
      ++r->elements;
      r->test->set_counter_(++r->counter);
      EXPECT_EQ(Nfo_RefreshInfobase(r->test->infobase_), 0) << Nfo_GetErrorA();
      return 1;
    }
  };
  for (const char* from : {"server", "cache"}) {
    SCOPED_TRACE(from);
    Reader reader{this};
    if (std::string_view(from) == "cache") {
      int warm = 0;
      ASSERT_EQ(Nfo_ReadPageRecordsA(pages_[0], 0, 3, &Count, &warm), 0) << Nfo_GetErrorA();
    }
    EXPECT_EQ(Nfo_ReadPageRecordsA(pages_[0], 0, 3, &Reader::Proc, &reader), 0) << Nfo_GetErrorA();
    EXPECT_EQ(reader.elements, plain);
  }
}

// A query ended from another thread than the one that began it: the
// notifications still waiting on the beginning thread never reach the
// client.
TEST_F(BinderTest, AQueryEndedFromAnotherThreadTellsItsThreadNothingMore) {
  AsyncClient client;
  std::mutex lock;
  std::condition_variable changed;
  int stage = 0;
  auto advance = [&](int to) {
    std::lock_guard<std::mutex> hold(lock);
    stage = to;
    changed.notify_all();
  };
  auto await = [&](int at) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return stage >= at; });
  };
  size_t delivered = 0;
  std::thread beginner([&] {
    client.thread = std::this_thread::get_id();
    EXPECT_EQ(Nfo_BeginAsyncQueryA(binder_, "abc", &AsyncClient::Note, &client), 0) << Nfo_GetErrorA();
    for (int i = 0; i < 2000 && !sys::ThreadQueue_HasPosts(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    advance(1);
    await(2);
    delivered = sys::ThreadQueue_Pump();
  });
  await(1);
  EXPECT_EQ(Nfo_EndAsyncQuery(binder_, 1), 0) << Nfo_GetErrorA();
  advance(2);
  beginner.join();
  EXPECT_GT(delivered, 0u);  // the posts were there, and went nowhere
  EXPECT_TRUE(client.codes.empty());
  EXPECT_FALSE(client.wrong_thread);
}

// A binder whose query fails to end is destroyed all the same, and so is
// everything at the manager's end.
TEST_F(BinderTest, ABinderGoesEvenWhenItsQueryFailsToEnd) {
  AsyncClient client;
  client.thread = std::this_thread::get_id();
  ASSERT_EQ(Nfo_BeginAsyncQueryA(binder_, "endfail", &AsyncClient::Note, &client), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Nfo_EndAsyncQuery(binder_, 0), 1);
  EXPECT_NE(std::string(Nfo_GetErrorA()).find("(912,1)"), std::string::npos) << Nfo_GetErrorA();
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder_), "");

  ASSERT_EQ(Nfo_BeginAsyncQueryA(binder_, "endfail", &AsyncClient::Note, &client), 0) << Nfo_GetErrorA();
  Nfo_DestroyBinder(binder_);
  EXPECT_EQ(Nfo_GetBinderNfo(binder_), nullptr);
  EXPECT_EQ(Nfo_GetPageBinder(pages_[0]), nullptr);
  EXPECT_EQ(sys::ThreadQueue_Pump(), 0u);
  EXPECT_TRUE(client.codes.empty());

  // The infobase's close and the manager's end go through another such binder.
  const char* descriptions[] = {""};
  ASSERT_EQ(Nfo_CreateBinderA(infobase_, nullptr, 1, descriptions, pages_, &binder_), 0) << Nfo_GetErrorA();
  ASSERT_EQ(Nfo_BeginAsyncQueryA(binder_, "endfail", &AsyncClient::Note, &client), 0) << Nfo_GetErrorA();
  Nfo_DestroySession(session_);
  session_ = nullptr;
  EXPECT_EQ(Nfo_Validate(infobase_), 0);
  Nfo_Terminate();
  const std::vector<std::string> log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), Line("FakePlugA", "term")), log.end());
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
}

}  // namespace
}  // namespace kelto::mgr

// Queries of KtSrv3 through its server interface: synchronous, interactive
// with the client's progress callback (cancel, asking again, refusing), on
// the worker thread with updates and an end with or without cancel, the
// refusals while a query runs, and the query map.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/legacy/tests/ktsrv3_fixture.h"

namespace kelto::legacy {
namespace {

// What the client's query callback was told, and how it answers.
struct Client {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> codes;  // "1", "0:4", "3:2" (the partition's level)
  std::vector<int32_t> answers;    // to the calls in turn; 0 after them
  size_t asked = 0;
  // Called inside the callback (the interactive query's thread).
  std::function<void()> during;
  bool complete = false;

  static int32_t Proc(void* data, int32_t code, intptr_t value) {
    auto* c = static_cast<Client*>(data);
    if (c->during) c->during();
    const std::lock_guard<std::mutex> hold(c->lock);
    std::string entry = std::to_string(code);
    if (code == 0) entry += ":" + std::to_string(value);
    if (code == 3) entry += ":" + std::to_string(reinterpret_cast<const api::tagNFOID*>(value)->w[0]);
    c->codes.push_back(entry);
    if (code == 0) c->complete = true;
    c->changed.notify_all();
    const int32_t answer = c->asked < c->answers.size() ? c->answers[c->asked] : 0;
    ++c->asked;
    return answer;
  }
  std::string Codes() {
    const std::lock_guard<std::mutex> hold(lock);
    std::string out;
    for (const auto& c : codes) out += (out.empty() ? "" : " ") + c;
    return out;
  }
  bool WaitComplete() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] { return complete; });
  }
};

class KtSrv3QueryTest : public KtSrv3Fixture {
 protected:
  void SetUp() override {
    KtSrv3Fixture::SetUp();
    const char* descriptions[] = {"", "[include:[hitrecords]]"};
    uint32_t cc = 0;
    ASSERT_EQ(srv_.Srv_CreateBinder(ib_, "apple", 2, descriptions, nullptr, nullptr, pages_, &binder_, &cc, err_),
              0)
        << err_;
  }
  void TearDown() override {
    if (binder_ != nullptr) srv_.Srv_DestroyBinder(binder_);
    KtSrv3Fixture::TearDown();
  }

  // The hit page's record count and the query's hit count.
  std::string Hits() {
    api::SrvCountRecord count{};
    uint32_t cc = 0;
    EXPECT_EQ(srv_.Srv_GetCount(pages_[1], &count, &cc, err_), 0) << err_;
    return std::to_string(count.records) + "/" + std::to_string(count.hit_records);
  }
  std::string Map() {
    std::string out;
    uint32_t cc = 0;
    EXPECT_EQ(srv_.Srv_EnumQueryMap(
                  binder_,
                  [](void* data, int32_t kind, int32_t operands, const char* text, int32_t count) -> int32_t {
                    auto* s = static_cast<std::string*>(data);
                    *s += (s->empty() ? "" : " ") + std::to_string(kind) + "/" + std::to_string(operands) + ":" +
                          text + "(" + std::to_string(count) + ")";
                    return 1;
                  },
                  &out, &cc, err_),
              0)
        << err_;
    return out;
  }

  api::SrvBinder binder_ = nullptr;
  api::SrvPage pages_[2] = {};
};

TEST_F(KtSrv3QueryTest, ASynchronousQueryAndItsMap) {
  EXPECT_EQ(Hits(), "4/4");
  EXPECT_EQ(Map(), "1/0:apple(4)");
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "apple pie | dog", nullptr, nullptr, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "2/2");
  // "|" binds closer than the words' "and".
  EXPECT_EQ(Map(), "1/0:apple(4) 1/0:pie(2) 1/0:dog(1) 2/2:|(3) 2/2:&(2)");
}

TEST_F(KtSrv3QueryTest, InteractiveQueriesReportTheirProgressAndAreAppliedWhenTheClientAgrees) {
  Client client;
  client.answers = {0, 0, 1, 0};  // partition, progress; asked again at the end; then applied
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "[Partition Chapter] cat", &Client::Proc, &client, &cc, err_), 0)
      << err_;
  EXPECT_EQ(client.Codes(), "3:2 1 0:2 0:2");
  EXPECT_EQ(Hits(), "2/2");
  api::tagNFOID partition{};
  ASSERT_EQ(srv_.Srv_GetPagePartition(pages_[1], &partition, &cc, err_), 0);
  EXPECT_EQ(partition.w[0], kBooksChapter);
}

TEST_F(KtSrv3QueryTest, AnInteractivePhraseQueryEndsAndIsApplied) {
  Client client;
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "\"apple pie\" | \"tea and apple\"", &Client::Proc, &client, &cc, err_), 0)
      << err_;
  EXPECT_EQ(Hits(), "3/3");
  const std::string codes = client.Codes();
  EXPECT_EQ(codes.substr(codes.rfind(' ') + 1), "0:3") << codes;
}

TEST_F(KtSrv3QueryTest, ACancelOrARefusalLeavesTheBinderAsItWas) {
  struct Case {
    std::vector<int32_t> answers;
    int32_t result;
    const char* text;
  } cases[] = {
      {{-1}, 0, ""},                                        // cancelled at the first progress call
      {{0, 5}, 1, "Current operation has been canceled."},  // the final code refused
  };
  for (const Case& c : cases) {
    Client client;
    client.answers = c.answers;
    uint32_t cc = 0;
    err_[0] = '\0';
    EXPECT_EQ(srv_.Srv_ChangeQuery(binder_, "dog", &Client::Proc, &client, &cc, err_), c.result);
    EXPECT_EQ(std::string(err_).substr(0, std::strlen(c.text)), c.text);
    EXPECT_EQ(Hits(), "4/4");
    EXPECT_EQ(Map(), "1/0:apple(4)");
  }
}

TEST_F(KtSrv3QueryTest, OtherCallsAreRefusedWhileAQueryRuns) {
  Client client;
  int32_t refused = -1;
  std::string text;
  client.during = [&] {
    api::SrvCountRecord count{};
    uint32_t cc = 0;
    char err[api::kSrvErrorBytes] = {};
    refused = srv_.Srv_GetCount(pages_[0], &count, &cc, err);
    text = err;
    client.during = nullptr;
  };
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 0) << err_;
  EXPECT_EQ(refused, 1);
  EXPECT_NE(text.find("Access to server denied"), std::string::npos) << text;
  // Once the query is done every call is served again.
  EXPECT_EQ(Hits(), "2/2");
}

TEST_F(KtSrv3QueryTest, AnAsynchronousQueryTakesItsUpdatesAndIsAppliedAtItsEnd) {
  Client client;
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 0) << err_;
  // A second query on the binder and any other call are refused.
  EXPECT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 1);
  api::SrvCountRecord count{};
  EXPECT_EQ(srv_.Srv_GetCount(pages_[1], &count, &cc, err_), 1);
  EXPECT_NE(std::string(err_).find("Access to server denied"), std::string::npos) << err_;
  ASSERT_TRUE(client.WaitComplete());
  {
    const std::lock_guard<std::mutex> hold(client.lock);
    client.complete = false;
  }
  ASSERT_EQ(srv_.Srv_UpdateAsyncQuery(binder_, "apple pie", &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_UpdateAsyncQuery(binder_, "apple pie | dog", &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder_, 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "2/2");
  // "|" binds closer than the words' "and".
  EXPECT_EQ(Map(), "1/0:apple(4) 1/0:pie(2) 1/0:dog(1) 2/2:|(3) 2/2:&(2)");
  // The last thing the worker told: the whole query evaluated.
  const std::string codes = client.Codes();
  EXPECT_EQ(codes.substr(codes.rfind(' ') + 1), "0:2") << codes;
  EXPECT_EQ(codes.substr(0, 3), "1 0") << codes;
}

TEST_F(KtSrv3QueryTest, AnAsynchronousQueryEndedWithCancelAppliesNothing) {
  Client client;
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "dog", &Client::Proc, &client, &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_UpdateAsyncQuery(binder_, "cat", &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder_, 1, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "4/4");
  EXPECT_EQ(Map(), "1/0:apple(4)");
  // Without a query: updates and ends are invalid data.
  EXPECT_EQ(srv_.Srv_UpdateAsyncQuery(binder_, "cat", &cc, err_), 1);
  EXPECT_NE(std::string(err_).find("Invalid data"), std::string::npos) << err_;
  EXPECT_EQ(srv_.Srv_EndAsyncQuery(binder_, 0, &cc, err_), 1);
  // A binder destroyed while its worker runs: the worker is stopped.
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "dog", &Client::Proc, &client, &cc, err_), 0) << err_;
  srv_.Srv_CloseInfobase(ib_);  // refused while the query runs
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder_, 1, &cc, err_), 0) << err_;
}

TEST_F(KtSrv3QueryTest, TwoUpdatesBeforeTheWorkerTakesOneEvaluateTheSecondAlone) {
  // The worker is held in the client's callback at its first "done" until
  // both updates are in.
  Client client;
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  client.during = [&] {
    std::unique_lock<std::mutex> hold(gate);
    opened.wait(hold, [&] { return open; });
  };
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_UpdateAsyncQuery(binder_, "apple", &cc, err_), 0) << err_;
  ASSERT_EQ(srv_.Srv_UpdateAsyncQuery(binder_, "dog", &cc, err_), 0) << err_;
  {
    const std::lock_guard<std::mutex> hold(gate);
    open = true;
  }
  opened.notify_all();
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder_, 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "1/1");
  // "cat" done (2), then "dog" (1); "apple" (4) never evaluated.
  const std::string codes = client.Codes();
  EXPECT_EQ(codes.find("0:4"), std::string::npos) << codes;
  EXPECT_EQ(codes.substr(codes.rfind(' ') + 1), "0:1") << codes;
}

TEST_F(KtSrv3QueryTest, TheWorkersOwnCallbackCannotEndItsQuery) {
  Client client;
  int32_t ended = -1;
  client.during = [&] {
    uint32_t cc = 0;
    char err[api::kSrvErrorBytes] = {};
    ended = srv_.Srv_EndAsyncQuery(binder_, 0, &cc, err);
    client.during = nullptr;
  };
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 0) << err_;
  ASSERT_TRUE(client.WaitComplete());
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder_, 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "2/2");
}

TEST_F(KtSrv3QueryTest, AWorkerStillRunningWhenTheSessionEndsIsStopped) {
  Client client;
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 0) << err_;
  ASSERT_TRUE(client.WaitComplete());
  // Refused while the query runs: the binder and the infobase stay.
  srv_.Srv_DestroyBinder(binder_);
  srv_.Srv_CloseInfobase(ib_);
  EXPECT_EQ(Map(), "1/0:cat(2)");
  // The session's end takes the infobase, its binder and the worker.
  srv_.Srv_DestroySession(session_);
  session_ = nullptr;
  binder_ = nullptr;
  ib_ = nullptr;
  api::SrvCountRecord count{};
  EXPECT_EQ(srv_.Srv_GetCount(pages_[1], &count, &cc, err_), 1);
  EXPECT_NE(std::string(err_).find("Invalid argument"), std::string::npos) << err_;
}

// The session's end asked for from inside the query's own callback, in the
// caller's thread and on the worker: the query object and its binder are in
// use up that stack, so the end is made once that call into the client is
// over. The worker's query is then cancelled: its callback is not called
// again. Afterwards the session's handles are dead and its file is let go.
TEST_F(KtSrv3QueryTest, ASessionEndedInsideItsQuerysCallbackEndsWhenTheCallbackIsDone) {
  for (const bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "worker" : "interactive");
    Client client;
    client.during = [&] {
      client.during = nullptr;
      srv_.Srv_DestroySession(session_);
    };
    uint32_t cc = 0;
    if (asynchronous) {
      ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 0) << err_;
      // The worker lets the file go as its evaluation ends.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (OpenDescriptors() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(client.Codes().find(' '), std::string::npos) << client.Codes();
    } else {
      ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "dog", &Client::Proc, &client, &cc, err_), 0) << err_;
    }
    EXPECT_EQ(OpenDescriptors(), 0);
    // Nor does the engine keep a list of the query for a release that would
    // never come (the worker's ends with its evaluation, a little later).
    const auto orphaned = sys::BindExport<size_t (*)()>(module_, "_ZN5kelto6legacy28KtSrv3_OrphanedEngineHandlesEv");
    ASSERT_NE(orphaned, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (orphaned() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(orphaned(), 0u);
    api::SrvCountRecord count{};
    EXPECT_EQ(srv_.Srv_GetCount(pages_[1], &count, &cc, err_), 1);
    api::SrvInfoRecord info{};
    EXPECT_EQ(srv_.Srv_GetInfo(ib_, &info, &cc, err_), 1);
    binder_ = nullptr;
    ib_ = nullptr;
    session_ = nullptr;
    OpenAgain();
    const char* descriptions[] = {"", "[include:[hitrecords]]"};
    ASSERT_EQ(srv_.Srv_CreateBinder(ib_, "apple", 2, descriptions, nullptr, nullptr, pages_, &binder_, &cc, err_),
              0)
        << err_;
  }
}

// The last Srv_Terminate asked for inside an interactive query's callback:
// the query's call still uses the server, so the end is made when that call
// returns. The server is then down: a later Srv_Initialize and Srv_Terminate
// start it and end it again, as in a fresh process.
TEST_F(KtSrv3QueryTest, TheLastTerminateInsideAQuerysCallbackEndsTheServerWhenTheCallReturns) {
  Client client;
  client.during = [&] {
    client.during = nullptr;
    srv_.Srv_Terminate();
  };
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "dog", &Client::Proc, &client, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "1/1");
  // Down: a server that is not started runs no worker. Before the mend the
  // end was refused and this pair left the server running.
  ASSERT_EQ(srv_.Srv_Initialize(1033, err_), 0) << err_;
  srv_.Srv_Terminate();
  EXPECT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 1);
  // Started again, it serves as before.
  ASSERT_EQ(srv_.Srv_Initialize(1033, err_), 0) << err_;
  Client worker;
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &worker, &cc, err_), 0) << err_;
  ASSERT_TRUE(worker.WaitComplete());
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder_, 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "2/2");
}

// Another thread ends the session while an interactive query runs in the
// caller's thread, inside its callback: nothing can stop that query from
// outside, so the end waits for the query, which is applied, and is carried
// out when the query's call returns: the session's handles are gone and its
// infobase's file is closed.
TEST_F(KtSrv3QueryTest, AnotherThreadEndsTheSessionOfAnInteractiveQueryWhenTheQueryEnds) {
  const auto descriptors = [&] { return OpenDescriptors(); };
  ASSERT_GT(descriptors(), 0);
  Client client;
  std::future<void> other;
  bool returned = false, asked = false;
  client.during = [&] {
    if (std::exchange(asked, true)) return;
    other = std::async(std::launch::async, [&] { srv_.Srv_DestroySession(session_); });
    // Before the mend the end freed the query object under this callback
    // (or waited for the engine this thread holds): not within the time.
    returned = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "dog", &Client::Proc, &client, &cc, err_), 0) << err_;
  other.wait();
  EXPECT_TRUE(returned);
  // Ended: a handle of the session is stale, and the file is let go.
  api::SrvCountRecord count{};
  EXPECT_EQ(srv_.Srv_GetCount(pages_[1], &count, &cc, err_), 1);
  EXPECT_EQ(descriptors(), 0);
  binder_ = nullptr;
  ib_ = nullptr;
  session_ = nullptr;
}

// The last Srv_Terminate asked for on the worker, inside its own callback:
// the end would wait for the worker to finish, which waits for the end. It
// is refused; the query goes on and ends, and the server's own end follows.
TEST_F(KtSrv3QueryTest, TheLastTerminateFromInsideTheWorkersCallbackIsRefused) {
  Client client;
  bool terminated = false;
  client.during = [&] {
    if (std::exchange(terminated, true)) return;
    srv_.Srv_Terminate();
  };
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_BeginAsyncQuery(binder_, "cat", &Client::Proc, &client, &cc, err_), 0) << err_;
  if (!client.WaitComplete()) {
    // The worker waits for itself: nothing would end this process cleanly.
    ADD_FAILURE() << "the worker's callback did not return from Srv_Terminate";
    std::_Exit(1);
  }
  EXPECT_TRUE(terminated);
  ASSERT_EQ(srv_.Srv_EndAsyncQuery(binder_, 0, &cc, err_), 0) << err_;
  EXPECT_EQ(Hits(), "2/2");
}

// The binder destroyed from inside its own query map's callback: the map is
// still being walked, so the binder stays until the walk's call returns.
TEST_F(KtSrv3QueryTest, ABinderDestroyedByItsMapsCallbackEndsWhenTheMapIsDone) {
  ASSERT_EQ(srv_.Srv_ChangeQuery(binder_, "apple | cat", nullptr, nullptr, nullptr, err_), 0) << err_;
  struct Walk {
    std::function<void()> end;
    int32_t calls = 0;
  } walk{[&] { srv_.Srv_DestroyBinder(binder_); }};
  uint32_t cc = 0;
  ASSERT_EQ(srv_.Srv_EnumQueryMap(
                binder_,
                [](void* data, int32_t, int32_t, const char*, int32_t) -> int32_t {
                  auto* w = static_cast<Walk*>(data);
                  if (w->calls++ == 0) w->end();
                  return 1;
                },
                &walk, &cc, err_),
            0)
      << err_;
  EXPECT_EQ(walk.calls, 3);  // the whole map: the union and its two words
  EXPECT_EQ(srv_.Srv_EnumQueryMap(binder_, nullptr, nullptr, &cc, err_), 1);
  binder_ = nullptr;
}

}  // namespace
}  // namespace kelto::legacy

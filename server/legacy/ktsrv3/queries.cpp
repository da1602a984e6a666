// KtSrv3's queries: a query text parsed over the infobase's names and
// evaluated by the engine into a hit list, applied to its binder
// synchronously, interactively in the caller's thread with a progress
// callback, or on a worker thread that evaluates again as the user types.
// While a query object exists every other export that checks the process's
// query-running flag refuses with class 1, 1032.
//
// Locations 5950-5979.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/ticks.h"
#include "platform/sys/threads.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/legacy/ktsrv3/ktsrv3_binders.h"
#include "server/legacy/ktsrv3/ktsrv3_dictionaries.h"
#include "server/legacy/ktsrv3/ktsrv3_pages.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"

namespace kelto::legacy {

// An interactive (mode 0) or asynchronous (mode 1) query of a binder.
struct V3AsyncQuery {
  static constexpr uint32_t kCancel = 1, kPending = 2, kRestart = 4, kEnd = 8;

  V3Binder* binder = nullptr;
  int mode = 0;
  api::SrvQueryProc proc = nullptr;
  void* data = nullptr;

  // Guards the pending query, the current node list the map reads and the
  // flags; the events are conditions under it.
  std::mutex lock;
  std::condition_variable signal;
  bool work = false;  // automatic reset: wakes the worker
  bool done = false;  // manual reset: set when the worker ends
  uint32_t flags = 0;

  std::string current_text, pending_text;
  std::vector<V3QueryNode> current, pending;  // `current` as last seen with its counts
  uint32_t current_partition = 0, pending_partition = 0, reported_partition = 0;

  // The evaluation's own state (the caller's or the worker's thread alone).
  std::vector<V3QueryNode> evaluated;  // the list the engine evaluates and hands back
  V3ListRef result;
  int32_t last_count = 0;
  size_t progress = 0, node_count = 0;

  std::unique_ptr<sys::Thread> worker;
  std::atomic<uint32_t> worker_id{0};  // the worker's thread, once it runs
  std::atomic<bool> running{false};
  uint16_t error_class = 0;
  std::string error_text;
  // Destroyed by its own worker (a callback that ended its session): the
  // worker cancels and a later stop joins and frees it. The worker's alone.
  bool orphaned = false;
};

namespace {

// ---- The infobase's names for the parser ----

class EngineNames final : public V3QueryNames {
 public:
  explicit EngineNames(InfobaseHandle& handle) : handle_(handle) {
    text_class = handle.classes[0];
    note_class = handle.classes[1];
    popup_class = handle.classes[2];
    destination_class = handle.classes[3];
    bookmark_class = handle.classes[4];
  }
  bool Level(std::string_view name, uint32_t& id) override {
    const std::string text(name);
    V3LevelIdBlock b{};
    b.name = text.c_str();
    return Answer(kV3LevelIdByName, b, 5950) && (id = b.id, true);
  }
  std::string LevelName(uint32_t id) override {
    char name[129] = {};
    V3LevelNameBlock b{};
    b.name = name;
    b.id = id;
    if (!Answer(kV3LevelNameById, b, 5951)) return "";
    return name;
  }
  bool LevelBelow(uint32_t id, uint32_t& below) override {
    const auto& levels = handle_.levels;
    for (size_t i = 1; i < levels.size(); ++i) {
      if (levels[i] != id) continue;
      if (i + 1 >= levels.size()) return false;
      below = levels[i + 1];
      return true;
    }
    return false;
  }
  bool Field(std::string_view name, uint32_t& item) override { return Item(name, kV3KindField, item); }
  bool Highlighter(std::string_view name, uint32_t& item) override { return Item(name, kV3KindHighlighter, item); }
  uint32_t Destination(std::string_view name) override {
    uint32_t id = 0;
    return Item(name, kV3KindDestinationClass, id) ? id : 0;
  }
  uint32_t Bookmark(std::string_view name) override {
    uint32_t id = 0;
    return Item(name, kV3KindBookmarkClass, id) ? id : 0;
  }
  // The process's dictionaries, opened by its first session.
  bool Associations(std::string_view word, bool stems, std::vector<Association>& out) override {
    return V3Dictionaries_Expand(word, stems, out);
  }
  const uint8_t* WordBreaks() override { return TextTablesOf(handle_).word_breaks; }

 private:
  // True when the engine found the name; false when it answered not found.
  template <class Block>
  bool Answer(uint16_t id, Block& b, uint32_t error_at) {
    b.head.handle = handle_.engine;
    const uint16_t result = V3Engine_Call(id, &b.head, sizeof b);
    if (result == srv::kErrNotFound) return false;
    if (result != 0) RaiseEngine(result, error_at);
    return true;
  }
  bool Item(std::string_view name, uint16_t kind, uint32_t& id) {
    if (name.empty()) return false;
    const std::string text(name);
    V3ItemIdBlock b{};
    b.name = text.c_str();
    b.kind = kind;
    if (!Answer(kV3ItemIdByName, b, 5952)) return false;
    id = b.id;
    return true;
  }

  InfobaseHandle& handle_;
};

// ---- The query-running flag and the live query objects ----

std::mutex g_queries_lock;
std::vector<V3AsyncQuery*>& LiveQueries() {
  static auto* live = new std::vector<V3AsyncQuery*>;
  return *live;
}
// The queries their own workers destroyed, under the queries' lock: each
// is joined and freed by another thread once its worker is done.
std::vector<V3AsyncQuery*>& Orphans() {
  static auto* orphans = new std::vector<V3AsyncQuery*>;
  return *orphans;
}

// The worker's own query, on its thread.
thread_local V3AsyncQuery* t_worker_query = nullptr;

void SetQueryRunning(bool on) {
  api::ShellProcess* process = api::Shell_EnterExport();
  if (on) {
    process->flags.fetch_or(api::kSrvProcQueryRunning);
  } else {
    process->flags.fetch_and(~api::kSrvProcQueryRunning);
  }
}

V3AsyncQuery* NewQuery(V3Binder& binder, int mode, api::SrvQueryProc proc, void* data) {
  auto* q = new V3AsyncQuery;
  q->binder = &binder;
  q->mode = mode;
  q->proc = proc;
  q->data = data;
  {
    const std::lock_guard<std::mutex> hold(g_queries_lock);
    LiveQueries().push_back(q);
  }
  binder.query_object = q;
  SetQueryRunning(true);
  return q;
}

// ---- Pending queries ----

// Parses the text (outside the lock: the parse asks the engine for names)
// and hands it over; the worker is woken unless a query is pending already.
void SetPending(V3AsyncQuery& q, const std::string& text) {
  uint32_t partition = 0;
  std::vector<V3QueryNode> nodes = V3Query_ParseText(*q.binder->infobase, text, partition);
  const std::lock_guard<std::mutex> hold(q.lock);
  q.pending = std::move(nodes);
  q.pending_partition = partition;
  q.pending_text = text;
  if ((q.flags & V3AsyncQuery::kPending) == 0) {
    q.flags |= V3AsyncQuery::kPending;
    q.work = true;
    q.signal.notify_all();
  }
}

// Under the object's lock.
bool TakePending(V3AsyncQuery& q) {
  q.work = false;
  bool taken = false;
  if ((q.flags & V3AsyncQuery::kPending) != 0) {
    q.flags &= ~V3AsyncQuery::kPending;
    q.current = std::move(q.pending);
    q.pending.clear();
    q.current_partition = q.pending_partition;
    q.current_text = std::move(q.pending_text);
    q.node_count = q.current.size();
    q.progress = 0;
    q.last_count = 0;
    taken = true;
  }
  q.flags &= ~V3AsyncQuery::kRestart;
  return taken;
}

// The nodes finished so far, from the head up to the first without a count;
// the last node counted means the whole list is (its operands may never
// get a count of their own). The last finished node's count is kept.
size_t CountFinished(V3AsyncQuery& q, const std::vector<V3QueryNode>& nodes) {
  size_t n = 0;
  int32_t last = q.last_count;
  if (!nodes.empty() && nodes.back().hits != -1) {
    n = nodes.size();
    last = nodes.back().hits;
  } else {
    while (n < nodes.size() && nodes[n].hits != -1) last = nodes[n++].hits;
  }
  q.last_count = last;
  return n;
}

// Tells the client the query's partition when it differs from the one last
// told (code 3, the 16-byte partition).
void ReportPartition(V3AsyncQuery& q) {
  if (q.proc == nullptr || q.orphaned || q.current_partition == q.reported_partition) return;
  q.reported_partition = q.current_partition;
  api::tagNFOID partition{};
  partition.w[0] = q.current_partition;
  const ClientCall in_client;
  q.proc(q.data, 3, reinterpret_cast<intptr_t>(&partition));
}

void Snapshot(V3AsyncQuery& q, const std::vector<V3QueryNode>& nodes) {
  const std::lock_guard<std::mutex> hold(q.lock);
  if (q.current.size() == nodes.size()) {
    for (size_t i = 0; i < nodes.size(); ++i) q.current[i].hits = nodes[i].hits;
  }
}

// ---- Progress in the caller's thread ----

int Interactive(V3AsyncQuery& q, const std::vector<V3QueryNode>& nodes) {
  if (q.progress >= q.node_count) return 1;
  Snapshot(q, nodes);
  const size_t n = CountFinished(q, nodes);
  int32_t code = 2;
  if (n != q.progress) {
    ReportPartition(q);
    q.progress = n;
    code = 1;
  }
  int32_t answer = 0;
  if (q.proc != nullptr) {
    const ClientCall in_client;
    answer = q.proc(q.data, code, 0);
  }
  if (answer == -1) {
    const std::lock_guard<std::mutex> hold(q.lock);
    q.flags |= V3AsyncQuery::kCancel;
    return 1;
  }
  return 0;
}

// ---- Progress on the worker ----

// Entered with the engine lock held once (by the evaluation's engine call):
// it is let go while the worker reports, waits and takes updates, so that
// updates and the client's own engine walks get in between.
int Asynchronous(V3AsyncQuery& q, const std::vector<V3QueryNode>& nodes, V3EvalPending& pending) {
  g_engine_lock.unlock();
  sched_yield();
  int answer = 0;
  Snapshot(q, nodes);
  if (q.progress < q.node_count) {
    const size_t n = CountFinished(q, nodes);
    if (n != q.progress && q.proc != nullptr) {
      ReportPartition(q);
      if (!q.orphaned) {
        const ClientCall in_client;
        q.proc(q.data, 1, 0);
      }
    }
    q.progress = n;
  } else {
    std::unique_lock<std::mutex> hold(q.lock);
    if (q.flags == 0 || q.flags == V3AsyncQuery::kEnd) {
      hold.unlock();
      if (q.proc != nullptr) {
        ReportPartition(q);
        if (!q.orphaned) {
          const ClientCall in_client;
          q.proc(q.data, 0, q.last_count);
        }
      }
      hold.lock();
      if ((q.flags & V3AsyncQuery::kEnd) != 0 && (q.flags & ~V3AsyncQuery::kEnd) == 0) {
        hold.unlock();
        g_engine_lock.lock();
        return 1;
      }
      q.signal.wait(hold, [&] { return q.work; });
    }
  }
  {
    const std::lock_guard<std::mutex> hold(q.lock);
    if (q.flags != 0 && q.flags != V3AsyncQuery::kEnd) {
      if ((q.flags & V3AsyncQuery::kCancel) != 0) {
        answer = 1;
      } else if (TakePending(q)) {
        pending.held = true;
        pending.nodes = q.current;
        pending.partition = q.current_partition;
      }
    }
  }
  g_engine_lock.lock();
  return answer;
}

void WorkerMain(V3AsyncQuery& q, api::ShellProcess* process) {
  q.worker_id = sys::CurrentThreadId();
  q.running = true;
  t_query_worker = true;
  t_worker_query = &q;
  sys::SetCurrentThreadPriority(sys::ThreadPriority::kBelowNormal);
  // The worker's errors are worded in the client's language.
  api::Shell_EnterExport();
  api::Shell_UseMessages(process);
  bool go = false;
  {
    std::unique_lock<std::mutex> hold(q.lock);
    q.signal.wait(hold, [&] { return q.work; });
    if ((q.flags & V3AsyncQuery::kCancel) == 0) {
      TakePending(q);
      q.evaluated = q.current;
      go = true;
    }
  }
  if (go) {
    const V3EvalCallback callback = [&q](const std::vector<V3QueryNode>& nodes, V3EvalPending& pending) {
      return Asynchronous(q, nodes, pending);
    };
    try {
      V3RunQueryBlock b{};
      b.partition = q.current_partition;
      b.nodes = &q.evaluated;
      b.callback = &callback;
      b.head.handle = q.binder->infobase->engine;
      const uint16_t result = V3Engine_Call(kV3RunQuery, &b.head, sizeof b);
      if (result != 0) {
        q.error_class = result;
        q.error_text = t_engine_error;
      } else if (!q.orphaned) {
        q.result = std::make_shared<V3EngineList>(b.list);
      } else {
        // An orphan's infobase was closed as this evaluation's call
        // returned; its list is kept by the engine until released, which
        // nobody else will do.
        V3EngineList release(b.list);
      }
    } catch (const srv::ServerError& e) {
      q.error_class = static_cast<uint16_t>(e.error_class());
      q.error_text = e.text();
    } catch (...) {
      q.error_class = srv::kErrGeneral;
      q.error_text = "";
    }
  }
  q.running = false;
  const std::lock_guard<std::mutex> hold(q.lock);
  q.done = true;
  q.signal.notify_all();
}

// Ends the worker: cancel and end, or restart and end (the worker then
// finishes the query in hand); waits for it without a time limit.
void Stop(V3AsyncQuery& q, bool cancel) {
  if (!q.worker) return;
  {
    const std::lock_guard<std::mutex> hold(q.lock);
    q.flags |= V3AsyncQuery::kEnd | (cancel ? V3AsyncQuery::kCancel : V3AsyncQuery::kRestart);
    q.work = true;
    q.signal.notify_all();
  }
  {
    std::unique_lock<std::mutex> hold(q.lock);
    q.signal.wait(hold, [&] { return q.done; });
  }
  q.worker->Wait(sys::kInfinite);
}

// Under the queries' lock: whether an interactive query of the session is
// live.
bool InteractiveOf(const ServerSession* session) {
  for (const V3AsyncQuery* q : LiveQueries()) {
    if (q->mode == 0 && q->binder != nullptr && q->binder->infobase != nullptr &&
        q->binder->infobase->session == session) {
      return true;
    }
  }
  return false;
}

// The query leaves the live ones. The last interactive query of a session
// whose end another thread asked for meanwhile hands that end over (the
// session's handle): no other end can free the session before this one.
api::SrvSession Forget(V3AsyncQuery* q) {
  ServerSession* session =
      q->mode == 0 && q->binder != nullptr && q->binder->infobase != nullptr ? q->binder->infobase->session : nullptr;
  const std::lock_guard<std::mutex> hold(g_queries_lock);
  auto& live = LiveQueries();
  live.erase(std::remove(live.begin(), live.end(), q), live.end());
  if (session == nullptr || !session->end_asked || InteractiveOf(session)) return nullptr;
  session->end_asked = false;
  return session->self;
}

// Frees the orphans whose workers are done (`all`: waits for every one).
void ReapOrphans(bool all) noexcept {
  std::vector<V3AsyncQuery*> done;
  {
    const std::lock_guard<std::mutex> hold(g_queries_lock);
    auto& orphans = Orphans();
    for (auto it = orphans.begin(); it != orphans.end();) {
      V3AsyncQuery* q = *it;
      bool finished = all;
      if (!finished) {
        const std::lock_guard<std::mutex> q_hold(q->lock);
        finished = q->done;
      }
      if (finished) {
        done.push_back(q);
        it = orphans.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (V3AsyncQuery* q : done) {
    try {
      Stop(*q, true);
    } catch (...) {
    }
    delete q;
  }
}

// The worker's own query destroyed from its callback (its session ended):
// it cannot wait for itself, and its evaluation still uses the object. The
// query is cancelled and leaves its binder and the live ones; the worker
// stops calling the client and another thread frees the object.
void Orphan(V3AsyncQuery* q) noexcept {
  {
    const std::lock_guard<std::mutex> hold(q->lock);
    q->flags |= V3AsyncQuery::kEnd | V3AsyncQuery::kCancel;
    q->work = true;
  }
  q->orphaned = true;
  if (q->binder != nullptr && q->binder->query_object == q) q->binder->query_object = nullptr;
  Forget(q);
  q->binder = nullptr;  // no longer reached by other threads
  {
    const std::lock_guard<std::mutex> hold(g_queries_lock);
    Orphans().push_back(q);
  }
  try {
    SetQueryRunning(false);
  } catch (...) {
  }
}

// The query object taken from its binder, stopped (with cancel) and freed;
// a session end that waited for it is handed to `ended`.
void DestroyQuery(V3AsyncQuery* q, api::SrvSession* ended = nullptr) noexcept {
  if (q == t_worker_query) {
    Orphan(q);
    return;
  }
  try {
    // Also a worker that has not begun yet: it would evaluate and then wait
    // for an update for ever.
    if (q->worker) Stop(*q, true);
  } catch (...) {
  }
  if (q->binder != nullptr && q->binder->query_object == q) q->binder->query_object = nullptr;
  const api::SrvSession end = Forget(q);
  if (ended != nullptr) *ended = end;
  try {
    SetQueryRunning(false);
  } catch (...) {
  }
  delete q;  // releases the result (0xa06)
}

void Refuse(char* err, int32_t error_class, uint32_t message) {
  srv::ServerError_Format(api::ErrorBuffer(err), error_class, srv::kNoSysError, 5953, message);
}

// The process's end tears the shell's state down before this library's
// own detach hook: running workers are stopped first.
[[maybe_unused]] const bool g_stops_at_detach = api::Shell_OnDetach(&V3AsyncQuery_StopAll);

}  // namespace

// ---- What binders.cpp shares ----

std::vector<V3QueryNode> V3Query_ParseText(InfobaseHandle& handle, const std::string& text, uint32_t& partition) {
  EngineNames names(handle);
  V3Partition p;
  std::vector<V3QueryNode> nodes = V3QueryParser_Parse(names, text, p);
  partition = p.words[0];
  if (p.words[0] == 0 && p.words[1] == 0 && p.words[2] == 0 && p.words[3] == 0) {
    partition = handle.default_partition;
  }
  return nodes;
}

void V3Binder_SetQuery(V3Binder& binder, const std::string& text) {
  InfobaseHandle& handle = *binder.infobase;
  const uint32_t counter = ChangeCounter(handle.engine);
  uint32_t partition = 0;
  std::vector<V3QueryNode> nodes = V3Query_ParseText(handle, text, partition);
  V3ListRef result = V3List_Run(handle, partition, &nodes, nullptr, 5954);
  V3Binder_Apply(binder, partition, text, std::move(result), std::move(nodes), counter != binder.last_counter);
  binder.last_counter = counter;
}

void V3AsyncQuery_Destroy(V3Binder& binder) noexcept {
  if (binder.query_object != nullptr) DestroyQuery(binder.query_object);
}

bool V3AsyncQuery_DeferEnd(ServerSession* session) noexcept {
  const std::lock_guard<std::mutex> hold(g_queries_lock);
  if (!InteractiveOf(session)) return false;
  session->end_asked = true;
  return true;
}

void V3AsyncQuery_StopAll() noexcept {
  std::vector<V3AsyncQuery*> live;
  {
    const std::lock_guard<std::mutex> hold(g_queries_lock);
    live = LiveQueries();
  }
  for (V3AsyncQuery* q : live) {
    try {
      if (q->worker) Stop(*q, true);
    } catch (...) {
    }
  }
  ReapOrphans(true);
}

}  // namespace kelto::legacy

using namespace kelto;
using namespace kelto::legacy;

extern "C" {

int32_t Srv_ChangeQuery(api::SrvBinder binder, const char* text, api::SrvQueryProc proc, void* data, uint32_t* cc,
                        char* err) {
  const ExportScope scope;  // the query's callback and the pages told
  int32_t outcome = 0;
  api::SrvSession ended = nullptr;  // a session end that waited for this query
  const int32_t framed = api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        RefuseInsideClientCall(5961);
        V3Binder& b = BinderOf(binder);
        InfobaseHandle& handle = *b.infobase;
        const std::string query = text != nullptr ? text : "";
        if (proc == nullptr) {
          V3Binder_SetQuery(b, query);
          if (cc != nullptr) *cc = ChangeCounter(handle.engine);
          return;
        }
        struct Owner {
          V3AsyncQuery* q;
          api::SrvSession& ended;
          ~Owner() {
            if (q != nullptr) DestroyQuery(q, &ended);
          }
        } owner{NewQuery(b, 0, proc, data), ended};
        V3AsyncQuery& q = *owner.q;
        SetPending(q, query);
        {
          const std::lock_guard<std::mutex> hold(q.lock);
          TakePending(q);
        }
        q.evaluated = q.current;
        const V3EvalCallback callback = [&q](const std::vector<V3QueryNode>& nodes, V3EvalPending&) {
          return Interactive(q, nodes);
        };
        q.result = V3List_Run(handle, q.current_partition, &q.evaluated, &callback, 5955);
        if ((q.flags & V3AsyncQuery::kCancel) == 0) {
          ReportPartition(q);
          int32_t answer = 0;
          do {
            const ClientCall in_client;
            answer = proc(data, 0, q.last_count);
          } while (answer == 1);
          b.query_object = nullptr;
          SetQueryRunning(false);
          if (answer != 0) {
            Refuse(err, srv::kErrGeneral, kMsgCanceled);
            outcome = srv::kErrGeneral;
          } else {
            const uint32_t counter = ChangeCounter(handle.engine);
            V3ListRef result = std::move(q.result);
            V3Binder_Apply(b, q.current_partition, q.current_text, std::move(result), std::move(q.evaluated),
                           counter != b.last_counter);
            b.last_counter = counter;
          }
        }
        if (cc != nullptr) *cc = ChangeCounter(handle.engine);
      },
      Unrefused());
  // The binder and its session are no longer used by this call.
  if (ended != nullptr) Srv_DestroySession(ended);
  return framed != 0 ? framed : outcome;
}

int32_t Srv_EnumQueryMap(api::SrvBinder binder, api::SrvQueryMapProc proc, void* data, uint32_t* cc, char* err) {
  const ExportScope scope;
  return api::Srv_Frame(
      err,
      [&] {
        V3Binder& b = BinderOf(binder);
        const V3MapCallback callback = [&](int kind, int arity, const std::string& text, int32_t hits) {
          if (proc == nullptr) return 0;
          const ClientCall in_client;
          return proc(data, kind, arity, text.c_str(), hits);
        };
        const uint32_t text_class = b.infobase->classes[0];
        if (V3AsyncQuery* q = b.query_object; q != nullptr) {
          std::vector<V3QueryNode> nodes;
          {
            const std::lock_guard<std::mutex> hold(q->lock);
            nodes = q->current;
          }
          V3Query_EnumMap(nodes, text_class, callback);
        } else {
          V3Query_EnumMap(b.query, text_class, callback);
        }
        if (cc != nullptr) *cc = ChangeCounter(b.infobase->engine);
      },
      Unrefused());
}

int32_t Srv_BeginAsyncQuery(api::SrvBinder binder, const char* text, api::SrvQueryProc proc, void* data,
                            uint32_t* cc, char* err) {
  int32_t outcome = 0;
  const int32_t framed = api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        RefuseInsideClientCall(5962);
        V3Binder& b = BinderOf(binder);
        api::ShellProcess* process = api::Shell_EnterExport();
        if ((process->flags.load() & api::kSrvProcAsyncAllowed) == 0) {
          Refuse(err, srv::kErrGeneral, kMsgThreadFailed);
          outcome = srv::kErrGeneral;
          return;
        }
        if (b.query_object != nullptr) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5956, kMsgRefusedDuringQuery);
        }
        if (cc != nullptr) *cc = ChangeCounter(b.infobase->engine);
        ReapOrphans(false);
        V3AsyncQuery* q = NewQuery(b, 1, proc, data);
        try {
          SetPending(*q, text != nullptr ? text : "");
          q->worker = sys::Thread::Start([q, process] { WorkerMain(*q, process); }, 4 * sys::kMinThreadStack);
          if (!q->worker) {
            srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 5957, kMsgThreadFailed);
          }
        } catch (...) {
          DestroyQuery(q);
          throw;
        }
      },
      Unrefused());
  return framed != 0 ? framed : outcome;
}

int32_t Srv_UpdateAsyncQuery(api::SrvBinder binder, const char* text, uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        const std::lock_guard<std::recursive_mutex> engine(g_engine_lock);
        V3Binder& b = BinderOf(binder);
        V3AsyncQuery* q = b.query_object;
        if (q == nullptr || q->mode != 1) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5958, kMsgInvalidData);
        }
        SetPending(*q, text != nullptr ? text : "");
        if (cc != nullptr) *cc = ChangeCounter(b.infobase->engine);
      },
      Unrefused());
}

int32_t Srv_EndAsyncQuery(api::SrvBinder binder, int32_t cancel, uint32_t* cc, char* err) {
  const ExportScope scope;  // the pages told of the result
  int32_t outcome = 0;
  const int32_t framed = api::Srv_Frame(
      err,
      [&] {
        V3Binder& b = BinderOf(binder);
        V3AsyncQuery* q = b.query_object;
        // The worker's own callback cannot end its query: the end waits for
        // the worker, which would wait for itself.
        if (q == nullptr || q->mode != 1 || q->worker_id.load() == sys::CurrentThreadId()) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5959, kMsgInvalidData);
        }
        struct Owner {
          V3AsyncQuery* q;
          ~Owner() { DestroyQuery(q); }
        } owner{q};
        InfobaseHandle& handle = *b.infobase;
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
        Stop(*q, cancel != 0);
        if (cancel != 0) return;
        if (q->error_class != 0) {
          srv::ServerError_ThrowText(q->error_class, srv::kNoSysError, 5960, "%1!s!", q->error_text.c_str());
        }
        b.query_object = nullptr;
        SetQueryRunning(false);
        V3ListRef result = std::move(q->result);
        V3Binder_Apply(b, q->current_partition, q->current_text, std::move(result), std::move(q->evaluated),
                       counter != b.last_counter);
        b.last_counter = counter;
      },
      Unrefused());
  return framed != 0 ? framed : outcome;
}

}  // extern "C"

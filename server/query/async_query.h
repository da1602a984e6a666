// The asynchronous query worker: evaluates the query of one binder page while
// its client keeps working. The client sets the query text as the user
// types (SetQuery); the worker thread evaluates the newest text, gives up
// the server's query lock at every step point so that the client's calls
// get in, cancels a pass whose query changed under it, and tells the client
// through its callback when the partition level changed (3), when a step of
// the evaluation is done (1) and when a pass is complete (0). The same
// object serves a query change evaluated in the caller's thread (not
// interactive: EvaluateNow), whose callback is asked at every step point
// (2) and may cancel it.
//
// How the server's exports use it (one object per binder page):
//   begin:   AsyncQuery q(ib, lock, flags, callback, user, true);
//            q.SetUniverse(&page); q.SetQuery(text); q.Start();
//   update:  q.SetQuery(text)  (or q.SetUniverse(&page) for a new universe)
//   end:     q.Stop(false) to keep the last pass's result, or q.Stop(true);
//            then destroy it. Neither Stop nor the destructor may be called
//            with the query lock held: the worker needs it to finish.
//   change with a callback: AsyncQuery q(..., false); q.SetUniverse(&page);
//            q.SetQuery(text); q.EvaluateNow();
// While the object exists, bit kProcessQueryRunning of the process flags is
// set: the server's other calls are refused (Process_CheckQueryRunning).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/srvutil/server_thread.h"
#include "platform/sys/sync.h"
#include "server/query/compiled_query.h"
#include "server/query/query_evaluation.h"
#include "server/store/container.h"

namespace kelto::query {

// Notification codes of the callback (seen by clients: cannot change).
inline constexpr int32_t kAsyncPassComplete = 0;      // data: the root's count
inline constexpr int32_t kAsyncStepDone = 1;          // answer -1 stops the worker
inline constexpr int32_t kAsyncCallerStep = 2;        // answer -1 cancels the evaluation
inline constexpr int32_t kAsyncPartitionChanged = 3;  // data: pointer to the 16-byte level id

// The callback: (user data, code, data) -> answer.
using AsyncQueryCallback = int32_t (*)(intptr_t user, int32_t code, intptr_t data);

// Process flag set while an AsyncQuery exists.
inline constexpr uint32_t kProcessQueryRunning = 0x10;
inline constexpr uint32_t kMsgRefusedDuringQuery = 1032;
// Raises class 3, message 1032, while the flag is set: the check of every
// server call other than the asynchronous query's own.
void Process_CheckQueryRunning(const std::atomic<uint32_t>& process_flags);

// State bits (the state word).
inline constexpr uint32_t kAsyncStopNow = 0x1;
inline constexpr uint32_t kAsyncPending = 0x2;
inline constexpr uint32_t kAsyncStopAfterPass = 0x4;
inline constexpr uint32_t kAsyncChanged = 0x8;
inline constexpr uint32_t kAsyncPassCanceled = 0x10;

// Evaluation errors of class 7 (a page changed by another user) are
// refreshed and retried at most this many times in one pass.
inline constexpr int kAsyncConflictRetries = 50;

// What the query is for: the binder page (the server's export layer
// implements it).
class AsyncQueryPage {
 public:
  virtual ~AsyncQueryPage() = default;
  // The records the page ranges over for the query's selected flag (null:
  // every record, no restriction); the caller owns it.
  virtual std::unique_ptr<StreamSet> Binder_GetUniverse(bool selected) = 0;
  // The page takes over the query's selected flag.
  virtual void BinderPage_SetSelected(bool selected) = 0;
};

class AsyncQuery final : public store::ContainerQuery, private srv::ServerThread {
 public:
  // `query_lock` is the server's query lock, `process_flags` the word in
  // which kProcessQueryRunning is set while the object lives; both must
  // outlive it, as must the infobase. `period`: page fetches between step
  // points.
  AsyncQuery(EvalInfobase& infobase, sys::FairCriticalSection& query_lock, std::atomic<uint32_t>& process_flags,
             AsyncQueryCallback callback, intptr_t user, bool interactive, uint32_t period = 1);
  // AsyncQuery_Destroy: stops the worker (now) when it runs, hands the
  // current query's results to the set cache, clears the process flag.
  ~AsyncQuery() override;
  AsyncQuery(const AsyncQuery&) = delete;
  AsyncQuery& operator=(const AsyncQuery&) = delete;

  // Run on the worker thread before its first evaluation (the server makes
  // the client's session current there).
  void set_thread_start(std::function<void()> fn) { thread_start_ = std::move(fn); }

  // AsyncQuery_SetQuery: the text becomes the pending query (a pending one
  // not yet taken is dropped) and the worker is woken. A text that fails to
  // parse still makes a query (without a tree, with its error text); a
  // failure of the infobase or the language module is raised, and the
  // object stays usable.
  void SetQuery(std::string_view text);
  // AsyncQuery_SetUniverse: a given page replaces the page; the universe is
  // taken again for the newest query's selected flag.
  void SetUniverse(AsyncQueryPage* page);
  // Starts the worker thread (interactive only): class 1, message 105, when
  // it cannot start.
  void Start();
  // AsyncQuery_Stop: the worker ends now (a pass under way is cancelled at
  // its next step point) or after the pass under way (its result kept);
  // waits for it without limit. Nothing when the worker is not running.
  void Stop(bool now);
  // The evaluation in the caller's thread (not interactive): the newest
  // query is taken and evaluated under the query lock; notification 2 at
  // every step point may cancel it (its outputs are then what was made).
  // Errors pass on.
  void EvaluateNow();

  // ---- Outputs (read when the worker is stopped or between passes) ----
  StreamSet* result_set() const { return result_.get(); }
  RecordSet* hit_set() const { return hits_.get(); }
  CompiledQuery* current_query() const { return current_.get(); }
  uint32_t state() const { return state_.load(); }
  bool running() const { return running_.load(); }
  // The error that ended the worker (class 0: none).
  int32_t error_class() const { return error_class_; }
  const std::string& error_text() const { return error_text_; }
  const std::string& query_text() const { return text_; }

  // AsyncQuery_StepDone: the end-of-step report after each node.
  void StepDone();

 protected:
  // AsyncQuery_Step: the step point of the storage engine's page fetches.
  void Step() override;

 private:
  void Run() override;  // AsyncQuery_Run, the worker's body
  // AsyncQuery_TakePendingQuery, under the query lock: whether a pass must
  // evaluate.
  // `report_error_change` is set when only the query's error text changed:
  // the caller reports it (step done) once it has let the query lock go.
  bool TakePendingQuery(bool* report_error_change);
  // Evaluates the current query, retrying page conflicts.
  void EvaluatePass();
  void TakeUniverse(bool selected);
  // Sends 3 when the current query's bound level differs from the last
  // reported one.
  void ReportPartition();
  void Cancel();
  void ReleaseCurrent();

  EvalInfobase& ib_;
  sys::FairCriticalSection& query_lock_;   // the server's query lock
  std::atomic<uint32_t>& process_flags_;   // kProcessQueryRunning while this lives
  sys::CriticalSection lock_;              // the object's lock: queries, text, page
  std::unique_ptr<CompiledQuery> current_; // being evaluated
  std::unique_ptr<CompiledQuery> pending_; // newest from the client, not taken yet
  ItemId last_reported_{};                 // bound id last sent with 3
  AsyncQueryPage* page_ = nullptr;         // not owned
  std::unique_ptr<StreamSet> universe_;    // the page's universe, owned
  std::vector<std::unique_ptr<StreamSet>> retired_universes_;  // replaced during a pass, freed after it
  std::unique_ptr<StreamSet> result_;      // outputs of the last pass
  std::unique_ptr<RecordSet> hits_;
  AsyncQueryCallback callback_;
  intptr_t user_;
  int32_t error_class_ = 0;                // the error that ended the worker
  std::string error_text_;
  sys::Event finished_{sys::EventReset::kManual, false};
  sys::Event work_{sys::EventReset::kAuto, false};
  std::atomic<uint32_t> state_{kAsyncChanged};
  std::string text_;                       // the last text set
  bool interactive_;
  bool started_ = false;
  std::atomic<bool> running_{false};
  std::function<void()> thread_start_;
};

// The end-of-step report (QueryTreeNode_Evaluate and Query_EvaluatePage call
// it after each node and page).
inline void AsyncQuery_StepDone(AsyncQuery& query) { query.StepDone(); }

}  // namespace kelto::query

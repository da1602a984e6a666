// The asynchronous query worker. Locations 3860-3869.
#include "server/query/async_query.h"

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"
#include "server/query/query_parser.h"

namespace kelto::query {

namespace {

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Detaches the query from the infobase's current and main containers for a
// scope and attaches it again on leaving.
class Detached {
 public:
  explicit Detached(EvalInfobase& ib)
      : current_(ib.Infobase_CurrentContainer(), nullptr), main_(ib.Infobase_MainContainer(), nullptr) {}

 private:
  store::ContainerQueryGuard current_;
  store::ContainerQueryGuard main_;
};

}  // namespace

void Process_CheckQueryRunning(const std::atomic<uint32_t>& process_flags) {
  if (process_flags.load() & kProcessQueryRunning) {
    srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 3860, kMsgRefusedDuringQuery);
  }
}

AsyncQuery::AsyncQuery(EvalInfobase& infobase, sys::FairCriticalSection& query_lock,
                       std::atomic<uint32_t>& process_flags, AsyncQueryCallback callback, intptr_t user,
                       bool interactive, uint32_t period)
    : store::ContainerQuery(period),
      ib_(infobase),
      query_lock_(query_lock),
      process_flags_(process_flags),
      callback_(callback),
      user_(user),
      interactive_(interactive) {
  process_flags_.fetch_or(kProcessQueryRunning);
  work_.Set();
}

AsyncQuery::~AsyncQuery() {
  if (running_.load()) Stop(true);
  if (started_ && handle()) handle()->Wait(sys::kInfinite);
  {
    sys::LockGuard<sys::FairCriticalSection> global(query_lock_);
    try {
      ReleaseCurrent();
    } catch (...) {
      // The sets go with the objects below all the same.
    }
    current_.reset();
    pending_.reset();
    result_.reset();
    hits_.reset();
    universe_.reset();
    retired_universes_.clear();
  }
  process_flags_.fetch_and(~kProcessQueryRunning);
}

void AsyncQuery::ReleaseCurrent() {
  if (!current_) return;
  if (page_) page_->BinderPage_SetSelected(current_->selected);
  std::unique_ptr<RecordSet> bound = current_->ReleaseSets(ib_.Infobase_SetCache(), ib_.Infobase_DomainText());
  if (auto* ranges = dynamic_cast<RangeSet*>(bound.get())) {
    bound.release();
    Infobase_CacheRangeSet(ib_, current_->bound_id(), std::unique_ptr<RangeSet>(ranges));
  }
}

void AsyncQuery::SetQuery(std::string_view text) {
  // The compilation reads the infobase: under the query lock, which an
  // interactive pass gives up at its step points; then the object's lock
  // (the language module's is taken inside it by the parser).
  sys::LockGuard<sys::FairCriticalSection> global(query_lock_);
  sys::LockGuard<sys::CriticalSection> hold(lock_);
  text_.assign(text);
  const bool had_pending = pending_ != nullptr;
  pending_.reset();
  pending_ = Infobase_CompileQuery(ib_, text);
  if (!had_pending) {
    state_.fetch_or(kAsyncPending);
    work_.Set();
  }
  state_.fetch_or(kAsyncChanged);
}

void AsyncQuery::SetUniverse(AsyncQueryPage* page) {
  sys::LockGuard<sys::FairCriticalSection> global(query_lock_);
  sys::LockGuard<sys::CriticalSection> hold(lock_);
  if (page) page_ = page;
  const CompiledQuery* newest = pending_ ? pending_.get() : current_.get();
  TakeUniverse(newest && newest->selected);
}

void AsyncQuery::TakeUniverse(bool selected) {
  // A pass standing at a step point still restricts its nodes by the
  // universe it started with: that one goes when the pass ends.
  if (universe_ && current_ && current_->evaluating) retired_universes_.push_back(std::move(universe_));
  universe_.reset();
  if (page_) universe_ = page_->Binder_GetUniverse(selected);
}

void AsyncQuery::Start() {
  if (!interactive_ || started_) return;
  // Marked started before the thread exists, so that whatever the worker
  // starts (a callback's thread that stops the query) sees it.
  running_.store(true);
  started_ = true;
  try {
    srv::ServerThread_Start(this);
  } catch (...) {
    running_.store(false);
    started_ = false;
    throw;
  }
}

void AsyncQuery::Stop(bool now) {
  if (!started_) return;
  {
    sys::LockGuard<sys::CriticalSection> hold(lock_);
    state_.fetch_or(now ? kAsyncStopNow : kAsyncStopAfterPass);
    work_.Set();
  }
  finished_.Wait(sys::kInfinite);
}

bool AsyncQuery::TakePendingQuery(bool* report_error_change_out) {
  *report_error_change_out = false;
  sys::LockGuard<sys::CriticalSection> hold(lock_);
  if (!pending_) return false;
  bool evaluate = false;
  bool report_error_change = false;
  if (!current_) {
    current_ = std::move(pending_);
    evaluate = true;
  } else if (pending_->SameTree(*current_)) {
    // The same tree: nothing is evaluated again unless what it is bound to
    // or restricted by changed.
    evaluate = result_ == nullptr;
    if (pending_->selected != current_->selected) {
      current_->selected = pending_->selected;
      current_->RewindResults();
      current_->ResetResults();
      TakeUniverse(current_->selected);
      ib_.Infobase_FlushSetCache();
      evaluate = true;
    } else if (!ItemId_Equal(pending_->bound_id(), current_->bound_id())) {
      current_->BindId(pending_->bound_id());
      current_->RewindResults();
      evaluate = true;
    } else if (pending_->has_error() != current_->has_error() ||
               !SameTextIgnoringCase(pending_->error_text(), current_->error_text())) {
      if (pending_->has_error()) {
        current_->SetErrorText(pending_->TakeErrorText());
      } else {
        current_->TakeErrorText();
      }
      report_error_change = !evaluate && callback_ != nullptr;
    }
    pending_.reset();
  } else {
    if (pending_->selected == current_->selected) {
      pending_->AdoptResults(*current_);
      ReleaseCurrent();
    } else {
      TakeUniverse(pending_->selected);
      ib_.Infobase_FlushSetCache();
    }
    current_ = std::move(pending_);
    evaluate = true;
  }
  if (evaluate) {
    result_.reset();
    hits_.reset();
  }
  state_.fetch_and(~kAsyncPending);
  // Reported by the caller once the swap is done and both locks are let go:
  // a client that sets a new text from inside the report makes a new pending
  // query, which must not be the one dropped above, and a client calling in
  // from the report must not find the query lock held by the worker.
  *report_error_change_out = report_error_change;
  return evaluate;
}

void AsyncQuery::EvaluatePass() {
  for (int attempt = 0;; ++attempt) {
    try {
      Query_EvaluatePage(*current_, ib_, universe_.get(), this, &result_, &hits_);
      return;
    } catch (const srv::ServerError& e) {
      if (e.error_class() != srv::kErrPageOutOfDate || attempt + 1 >= kAsyncConflictRetries ||
          (state_.load() & kAsyncStopNow)) {
        throw;
      }
      ib_.Infobase_RefreshAfterConflict();
    }
  }
}

void AsyncQuery::Run() {
  const uint32_t self = sys::CurrentThreadId();
  const bool attached = srv::ServerState_HasThread(self) == 0;
  if (attached) srv::ServerState_AttachThread();
  sys::SetCurrentThreadPriority(sys::ThreadPriority::kBelowNormal);
  try {
    if (thread_start_) thread_start_();
    for (bool last = false; !last;) {
      work_.Wait(sys::kInfinite);
      const uint32_t state = state_.load();
      if (state & kAsyncStopNow) break;
      if (state & kAsyncStopAfterPass) last = true;
      bool report_error_change = false;
      {
        sys::LockGuard<sys::FairCriticalSection> global(query_lock_);
        if (TakePendingQuery(&report_error_change)) EvaluatePass();
        retired_universes_.clear();
      }
      if (report_error_change) callback_(user_, kAsyncStepDone, 0);
      if (state_.load() & kAsyncPassCanceled) {
        state_.fetch_and(~kAsyncPassCanceled);  // its outputs are not reported
        continue;
      }
      if (callback_ && current_) {
        ReportPartition();
        callback_(user_, kAsyncPassComplete, current_->Count());
      }
    }
  } catch (const srv::ServerError& e) {
    error_class_ = e.error_class();
    error_text_ = e.text();
  } catch (const std::exception& e) {
    error_class_ = srv::kErrGeneral;
    error_text_ = e.what();
  }
  if (attached) srv::ServerState_DetachThread(0);
  running_.store(false);
  finished_.Set();
}

void AsyncQuery::EvaluateNow() {
  bool report_error_change = false;
  {
    sys::LockGuard<sys::FairCriticalSection> global(query_lock_);
    if (TakePendingQuery(&report_error_change) || !result_) EvaluatePass();
    retired_universes_.clear();
    state_.fetch_and(~kAsyncPassCanceled);
  }
  if (report_error_change) callback_(user_, kAsyncStepDone, 0);
}

void AsyncQuery::ReportPartition() {
  if (!current_ || ItemId_Equal(current_->bound_id(), last_reported_)) return;
  last_reported_ = current_->bound_id();
  callback_(user_, kAsyncPartitionChanged, reinterpret_cast<intptr_t>(&last_reported_));
}

void AsyncQuery::Step() {
  bool cancel = false;
  {
    Detached detached(ib_);
    if (interactive_) {
      // The client's calls get in here.
      query_lock_.Leave();
      sys::Sleep(0);
      {
        sys::LockGuard<sys::CriticalSection> hold(lock_);
        const uint32_t state = state_.load();
        if (!(state & kAsyncPending)) {
          cancel = (state & kAsyncStopNow) != 0;
        } else if (state & kAsyncChanged) {
          state_.fetch_and(~kAsyncChanged);
          cancel = !(pending_ && current_ && CompiledQuery_SamePath(*current_, *pending_));
        }
      }
      query_lock_.Enter();
    } else if (callback_ && callback_(user_, kAsyncCallerStep, 0) == -1) {
      state_.fetch_or(kAsyncStopNow);
      cancel = true;
    }
  }
  if (cancel) Cancel();
}

void AsyncQuery::Cancel() {
  if (state_.fetch_or(kAsyncPassCanceled) & kAsyncPassCanceled) return;  // once per pass
  srv::ServerError_Throw(kErrPassCanceled, srv::kNoSysError, 3861, kMsgCanceledByUser);
}

void AsyncQuery::StepDone() {
  Detached detached(ib_);
  if (interactive_) {
    query_lock_.Leave();
    state_.fetch_or(kAsyncChanged);
  }
  if (callback_) {
    ReportPartition();
    if (callback_(user_, kAsyncStepDone, 0) == -1) state_.fetch_or(kAsyncStopNow);
  }
  if (interactive_) query_lock_.Enter();
}

}  // namespace kelto::query

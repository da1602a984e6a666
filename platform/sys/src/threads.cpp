/*
 * Runs a callable on a pthread and lets the holder of the handle wait for it or change its nice
 * value. Start passes ThreadMain a heap block with the body, the id and a state record that the
 * handle shares, so the record lasts until both sides have let go. The record's mutex orders
 * priority requests against the start and end of the body. Thread ids come from a counter in this
 * process, not from the kernel.
 */
#include "platform/sys/threads.h"

#include "platform/sys/ticks.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kelto::sys {

// The mutex guards the other fields. Once `started` is true, a `tid` of 0 means that the body has
// returned.
struct Thread::Shared {
  std::mutex mutex;
  pid_t tid = 0;               // kernel id while the body runs, else 0
  bool started = false;        // the body has begun (tid was published)
  bool has_pending = false;    // a priority was asked for before the start
  ThreadPriority pending = ThreadPriority::kNormal;
};

namespace {

std::atomic<uint32_t> next_thread_id{1};
thread_local uint32_t current_thread_id = 0;

// Skips 0 when the counter wraps, because 0 in current_thread_id means that no id has been drawn
// yet.
uint32_t NewThreadId() {
  uint32_t id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// Nice values for the system's priorities: Linux schedules ordinary threads by
// nice, -20 (most favoured) to 19.
int NiceOf(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kIdle: return 19;
    case ThreadPriority::kLowest: return 10;
    case ThreadPriority::kBelowNormal: return 5;
    case ThreadPriority::kNormal: return 0;
    case ThreadPriority::kAboveNormal: return -5;
    case ThreadPriority::kHighest: return -10;
    case ThreadPriority::kTimeCritical: return -20;
  }
  return 0;
}

// On Linux, PRIO_PROCESS with a kernel thread id changes that one thread only. errno is restored
// so that a refused change does not reach the caller.
void ApplyPriority(pid_t tid, ThreadPriority priority) {
  const int saved = errno;
  // Fails without CAP_SYS_NICE when raising; the priority then stays.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(priority));
  errno = saved;
}

struct StartBlock {
  Thread::Body body;
  uint32_t id;
  std::shared_ptr<Thread::Shared> shared;
};

void* ThreadMain(void* arg) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  current_thread_id = start->id;
  {
    std::lock_guard<std::mutex> lock(start->shared->mutex);
    start->shared->tid = gettid();
    start->shared->started = true;
    // Runs under the same mutex as SetPriority, so a request is either found here as pending or
    // applied there directly.
    if (start->shared->has_pending) ApplyPriority(start->shared->tid, start->shared->pending);
  }
  start->body();
  {
    // The kernel id may go to another thread once this one has ended.
    std::lock_guard<std::mutex> lock(start->shared->mutex);
    start->shared->tid = 0;
  }
  return nullptr;
}

}  // namespace

uint32_t CurrentThreadId() {
  // Threads that did not come from Start get their id on the first call.
  if (current_thread_id == 0) current_thread_id = NewThreadId();
  return current_thread_id;
}

void SetCurrentThreadPriority(ThreadPriority priority) { ApplyPriority(gettid(), priority); }

Thread::Thread(Made, pthread_t thread, uint32_t id, std::shared_ptr<Shared> shared)
    : thread_(thread), id_(id), shared_(std::move(shared)) {}

std::unique_ptr<Thread> Thread::Start(Body body, size_t stack_size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = stack_size < kMinThreadStack ? kMinThreadStack : stack_size;
  // Rounds up to whole pages: with 4096-byte pages, 70000 becomes 73728.
  size = (size + page - 1) / page * page;

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    errno = rc;
    return nullptr;
  }
  int rc = pthread_attr_setstacksize(&attr, size);
  auto shared = std::make_shared<Shared>();
  const uint32_t id = NewThreadId();
  auto start = std::make_unique<StartBlock>(StartBlock{std::move(body), id, shared});
  pthread_t thread{};
  // The block stays owned here until creation succeeds, so a failure frees it.
  if (rc == 0) rc = pthread_create(&thread, &attr, ThreadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  start.release();  // now owned by ThreadMain
  return std::make_unique<Thread>(Made{}, thread, id, std::move(shared));
}

Thread::~Thread() {
  // A thread that was not joined runs on, and its resources are released when it ends.
  if (!joined_) pthread_detach(thread_);
}

void Thread::SetPriority(ThreadPriority priority) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->started) {
    shared_->has_pending = true;
    shared_->pending = priority;
  } else if (shared_->tid != 0) {
    // Holding the mutex keeps ThreadMain from finishing, so the id still belongs to this thread.
    ApplyPriority(shared_->tid, priority);
  }
}

bool Thread::Wait(uint32_t timeout_ms) {
  // A pthread may be joined only once, so later calls answer from the flag.
  if (joined_) return true;
  int rc;
  if (timeout_ms == kInfinite) {
    rc = pthread_join(thread_, nullptr);
  } else {
    const timespec deadline = MonotonicDeadline(timeout_ms);
    rc = pthread_clockjoin_np(thread_, nullptr, CLOCK_MONOTONIC, &deadline);
  }
  if (rc != 0) return false;
  joined_ = true;
  return true;
}

std::unique_ptr<ThreadSlot> ThreadSlot::Create(Destructor destructor) {
  pthread_key_t key;
  if (int rc = pthread_key_create(&key, destructor); rc != 0) {
    errno = rc;
    return nullptr;
  }
  return std::make_unique<ThreadSlot>(Made{}, key);
}

// Deleting a key runs no destructors for values that threads still hold.
ThreadSlot::~ThreadSlot() { pthread_key_delete(key_); }

}  // namespace kelto::sys

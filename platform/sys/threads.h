// Threads: worker threads with a stack large enough for this system's code
// whatever size it asks for, best-effort priorities, process-unique thread
// identifiers, and thread-local slots whose destructors run when a thread
// ends.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kelto::sys {

// Smallest stack a started thread gets. The system asks for stacks sized for
// its original platform (16 KB and the like), far below what its recursion
// and the C library need here.
inline constexpr size_t kMinThreadStack = size_t{1} << 20;

// Thread priorities; the values are the system's own and are seen by callers.
enum class ThreadPriority : int {
  kIdle = -15,
  kLowest = -2,
  kBelowNormal = -1,
  kNormal = 0,
  kAboveNormal = 1,
  kHighest = 2,
  kTimeCritical = 15,
};

// The calling thread's identifier: non-zero, the same for the thread's whole
// life and never given to another thread of the process.
uint32_t CurrentThreadId();

// Sets the calling thread's priority as far as the system lets it: lowering
// always works, raising needs a privilege without which nothing changes. A
// priority that cannot be set is not an error.
void SetCurrentThreadPriority(ThreadPriority priority);

// A started thread. The object is the handle: destroying it does not stop the
// thread, an unfinished thread runs on by itself.
class Thread {
 public:
  using Body = std::function<void()>;

  // Starts `body` on a new thread whose stack holds at least `stack_size`
  // bytes and never less than kMinThreadStack. Null when the system cannot
  // start a thread (errno holds the reason). The body must not throw.
  static std::unique_ptr<Thread> Start(Body body, size_t stack_size = 0);

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  uint32_t id() const { return id_; }  // CurrentThreadId() inside the thread

  // Best effort, as SetCurrentThreadPriority; also before the body has begun.
  // Does nothing once the body has returned.
  void SetPriority(ThreadPriority priority);

  // Waits up to `timeout_ms` (kInfinite: without limit) for the thread to end,
  // including the destructors of its thread-local slots. True once it has
  // ended. One thread at a time may wait on a handle.
  bool Wait(uint32_t timeout_ms);

  struct Shared;  // state that the thread and its handle share
  struct Made {   // only Start makes handles
   private:
    Made() = default;
    friend class Thread;
  };
  Thread(Made, pthread_t thread, uint32_t id, std::shared_ptr<Shared> shared);

 private:

  pthread_t thread_;                // system thread, joined once it has ended
  uint32_t id_;                     // CurrentThreadId() of the thread
  std::shared_ptr<Shared> shared_;  // kernel id for priorities, pending priority
  bool joined_ = false;             // thread_ has been joined
};

// A thread-local slot: one pointer-sized value per thread, null in every thread
// at first. A slot created with a destructor calls it with the thread's value
// when a thread that holds a non-null value ends (not for the thread that
// ends the process with exit()).
class ThreadSlot {
 public:
  using Destructor = void (*)(void* value);

  // Null when the process has no free slot left.
  static std::unique_ptr<ThreadSlot> Create(Destructor destructor = nullptr);

  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  // Frees the slot. Values still set stay with their owners: no destructor
  // runs for them, now or later.
  ~ThreadSlot();

  void* Get() const { return pthread_getspecific(key_); }
  bool Set(void* value) { return pthread_setspecific(key_, value) == 0; }

  struct Made {  // only Create makes slots
   private:
    Made() = default;
    friend class ThreadSlot;
  };
  ThreadSlot(Made, pthread_key_t key) : key_(key) {}

 private:

  pthread_key_t key_;  // the system's key
};

}  // namespace kelto::sys

// Synchronisation: critical sections, a fair critical section for locks that
// a thread gives up at step points so that others get in, events, and named
// mutexes and events that the processes of one user share.
//
// Waits take a time-out in milliseconds of the monotonic clock (kInfinite:
// without limit; 0: only a test) and return 0 when the object was signalled or
// taken and kWaitTimeout when the time ran out.
//
// Named objects live as small files in $XDG_RUNTIME_DIR (else in a private
// folder /tmp/kelto-<uid>), so their names are per user. Mutexes and events
// share one name space. A process maps each named object once and keeps it
// mapped until it ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace kelto::sys {

// Answer of a wait that could not be made at all; the last error says why.
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// A recursive mutex: the owning thread may enter again and must leave as
// often as it entered. Not fair: a thread that leaves and enters at once
// usually wins again.
class CriticalSection {
 public:
  CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  ~CriticalSection();

  void Enter();
  bool TryEnter();  // true when entered (also again by its owner)
  void Leave();

 private:
  pthread_mutex_t mutex_;  // PTHREAD_MUTEX_RECURSIVE
};

// A recursive lock that hands over in arrival order: when its owner leaves,
// the thread that has waited longest gets it, even when the owner enters
// again at once. For a lock that a long-running thread gives up at step
// points so that waiting threads get their turn.
class FairCriticalSection {
 public:
  FairCriticalSection() = default;
  FairCriticalSection(const FairCriticalSection&) = delete;
  FairCriticalSection& operator=(const FairCriticalSection&) = delete;

  void Enter();
  bool TryEnter();  // true when entered: it was free and nobody queued, or ours
  void Leave();

  uint32_t Waiters();  // threads queued behind the owner

 private:
  std::mutex mutex_;                 // guards the fields below but owner_
  std::condition_variable turn_;     // signalled when serving_ moves on
  uint64_t next_ticket_ = 0;         // ticket the next arrival draws
  uint64_t serving_ = 0;             // ticket that may own the lock
  bool held_ = false;                // the ticket serving_ owns the lock
  std::atomic<uint32_t> owner_{0};   // CurrentThreadId() of the owner, else 0
  uint32_t depth_ = 0;               // entries of the owner; only it touches this
};

// Enters a lock for the guard's scope.
template <class Lock>
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Enter(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { lock_.Leave(); }

 private:
  Lock& lock_;  // entered by this guard
};

enum class EventReset {
  kAuto,    // a wait that succeeds resets the event; Set releases one waiter
            // (and leaves the event unset) or, without one, sets the event
  kManual,  // stays set until Reset; Set releases every waiter
};

// An event. Waiting never takes a lock, so a process that dies while it
// waits on a named event leaves the event intact.
class Event {
 public:
  Event(EventReset reset, bool initially_set);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // The event of that name, shared by the processes of the user. The first
  // opener creates it with `reset` and `initially_set` and the last error
  // becomes 0; later openers get the existing one, whose reset kind stays the
  // creator's, and the last error kErrorAlreadyExists. Null with the last
  // error set on failure (kErrorInvalidHandle: the name is held by a mutex or
  // an unreadable object file).
  static std::unique_ptr<Event> OpenNamed(std::string_view name, EventReset reset,
                                          bool initially_set);

  void Set();
  void Reset();
  uint32_t Wait(uint32_t timeout_ms);

  struct Cell;     // the state word, in this object or in a named object's file
  struct Private;  // only this layer makes events on a mapped cell
  Event(Private, Cell* cell);

 private:
  std::unique_ptr<Cell> own_;  // the cell of an unnamed event, else null
  Cell* cell_;                 // the cell in use
  bool shared_;                // cell_ lies in memory shared between processes
};

// A mutex that the processes of the user share by name. Ownership belongs to
// a thread and is recursive; a thread or process that ends while owning it
// releases it, and the next waiter takes it over as its owner.
class NamedMutex {
 public:
  // Opens or creates the mutex; the last error as for Event::OpenNamed. Null
  // with the last error set on failure.
  static std::unique_ptr<NamedMutex> Open(std::string_view name);

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex() = default;  // the mapping stays: ownership outlives handles

  // 0 when the calling thread owns the mutex (also when the previous owner
  // died holding it: the caller then owns it and must release it), else
  // kWaitTimeout (or kWaitFailed).
  uint32_t Wait(uint32_t timeout_ms);
  // False with the last error kErrorNotOwner when the calling thread does not
  // own the mutex.
  bool Release();

  struct Shared;   // the mapped object
  struct Private;  // only Open makes handles
  NamedMutex(Private, Shared* shared);

 private:
  Shared* shared_;  // mapped until the process ends
};

}  // namespace kelto::sys

#include "platform/sys/sync.h"

#include "platform/sys/last_error.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace kelto::sys {

// ---------------------------------------------------------------------------
// Critical sections

CriticalSection::CriticalSection() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&mutex_); }
void CriticalSection::Enter() { pthread_mutex_lock(&mutex_); }
bool CriticalSection::TryEnter() { return pthread_mutex_trylock(&mutex_) == 0; }
void CriticalSection::Leave() { pthread_mutex_unlock(&mutex_); }

void FairCriticalSection::Enter() {
  const uint32_t me = CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  held_ = true;
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

bool FairCriticalSection::TryEnter() {
  const uint32_t me = CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_ || next_ticket_ != serving_) return false;
  ++next_ticket_;
  held_ = true;
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void FairCriticalSection::Leave() {
  if (--depth_ != 0) return;
  owner_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    ++serving_;
  }
  // Every waiter checks its ticket; only the next one goes on. Cheap for the
  // handful of threads that share a lock here.
  turn_.notify_all();
}

uint32_t FairCriticalSection::Waiters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(next_ticket_ - serving_) - (held_ ? 1u : 0u);
}

// ---------------------------------------------------------------------------
// Events: one 32-bit state word with futex waits. No lock is held while
// waiting, so a waiter that dies leaves nothing locked behind.
//
// Manual reset: bit 0 is the set flag.
// Auto reset: the low 16 bits count releases, the high 16 bits the waiters
// that have said they are waiting. A Set gives one release when there are
// fewer releases than waiters plus one; a release beyond the waiters is the
// event being set. Each succeeding wait takes one release. So a Set with a
// waiter releases it and leaves the event unset, two Sets with two waiters
// release both however late they wake, and a Set without waiters leaves the
// event set for the next wait. A process that dies while it waits leaves its
// waiter counted; a later Set then keeps one release more, which the next
// wait takes.
//
// The state word lies in named objects' files: its meaning is shared with
// other processes and cannot be changed without a compatibility break (an
// auto-reset word of 1 is set with no waiter, as in the older single-flag
// form).

struct Event::Cell {
  std::atomic<uint32_t> state;  // as above
  uint32_t manual;              // 1: manual reset, 0: auto reset
};
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

struct Event::Private {};

namespace {

constexpr uint32_t kRelease = 1u;             // one release of an auto-reset event
constexpr uint32_t kWaiter = 1u << 16;        // one waiter of an auto-reset event
constexpr uint32_t kMaxWaiters = 0xFFFEu;     // leaves room for waiters + 1 releases

uint32_t Releases(uint32_t state) { return state & 0xFFFFu; }
uint32_t Waiters(uint32_t state) { return state >> 16; }

uint32_t* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

// Waits while *word == expected, until the absolute CLOCK_MONOTONIC deadline
// (null: without limit). Answers 0 or the errno (ETIMEDOUT, EAGAIN, EINTR).
int FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline,
              bool shared) {
  const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  if (syscall(SYS_futex, FutexWord(word), op, expected, deadline, nullptr,
              FUTEX_BITSET_MATCH_ANY) == 0)
    return 0;
  return errno;
}

void FutexWake(std::atomic<uint32_t>* word, int count, bool shared) {
  const int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  syscall(SYS_futex, FutexWord(word), op, count, nullptr, nullptr, 0);
}

}  // namespace

Event::Event(EventReset reset, bool initially_set)
    : own_(std::make_unique<Cell>()), cell_(own_.get()), shared_(false) {
  cell_->state.store(initially_set ? 1u : 0u);  // the set flag, or one release
  cell_->manual = reset == EventReset::kManual ? 1u : 0u;
}

Event::Event(Private, Cell* cell) : cell_(cell), shared_(true) {}

Event::~Event() = default;

void Event::Set() {
  if (cell_->manual) {
    cell_->state.fetch_or(1u, std::memory_order_release);
    FutexWake(&cell_->state, INT_MAX, shared_);
    return;
  }
  uint32_t state = cell_->state.load(std::memory_order_relaxed);
  do {
    if (Releases(state) > Waiters(state)) return;  // already set
  } while (!cell_->state.compare_exchange_weak(state, state + kRelease,
                                               std::memory_order_release));
  if (Releases(state) < Waiters(state)) FutexWake(&cell_->state, 1, shared_);
}

void Event::Reset() {
  if (cell_->manual) {
    cell_->state.fetch_and(~1u, std::memory_order_release);
    return;
  }
  // Only the release beyond the waiters goes: those given to waiters stay.
  uint32_t state = cell_->state.load(std::memory_order_relaxed);
  do {
    if (Releases(state) <= Waiters(state)) return;
  } while (!cell_->state.compare_exchange_weak(state, state - kRelease,
                                               std::memory_order_release));
}

uint32_t Event::Wait(uint32_t timeout_ms) {
  timespec deadline{};
  if (timeout_ms != kInfinite && timeout_ms != 0) deadline = MonotonicDeadline(timeout_ms);
  const timespec* until = timeout_ms == kInfinite ? nullptr : &deadline;
  bool expired = timeout_ms == 0;
  if (cell_->manual) {
    for (;;) {
      const uint32_t state = cell_->state.load(std::memory_order_acquire);
      if (state & 1u) return 0;
      if (expired) return kWaitTimeout;
      if (FutexWait(&cell_->state, state, until, shared_) == ETIMEDOUT) expired = true;
    }
  }
  bool counted = false;  // this wait is among the waiters
  uint32_t state = cell_->state.load(std::memory_order_acquire);
  for (;;) {
    if (Releases(state) > 0) {
      // A waiter whose time ran out as it was woken comes here too, so that
      // the release it was given is not lost.
      const uint32_t taken = state - kRelease - (counted ? kWaiter : 0);
      if (cell_->state.compare_exchange_weak(state, taken, std::memory_order_acquire)) return 0;
      continue;
    }
    if (expired) {
      if (!counted) return kWaitTimeout;
      if (cell_->state.compare_exchange_weak(state, state - kWaiter, std::memory_order_relaxed))
        return kWaitTimeout;
      continue;
    }
    if (!counted) {
      if (Waiters(state) >= kMaxWaiters) {
        SetLastError(kErrorNoSystemResources);
        return kWaitFailed;
      }
      if (!cell_->state.compare_exchange_weak(state, state + kWaiter, std::memory_order_relaxed))
        continue;
      state += kWaiter;
      counted = true;
    }
    if (FutexWait(&cell_->state, state, until, shared_) == ETIMEDOUT) expired = true;
    state = cell_->state.load(std::memory_order_acquire);
  }
}

// ---------------------------------------------------------------------------
// Named objects: one small file each, made complete under a temporary name
// and then linked into place, so that no process ever maps a half-made object.

namespace {

// Stored at the start of every named object's file; shared with other
// processes, so cannot be changed without a compatibility break.
struct ObjectHeader {
  uint32_t magic;  // kObjectMagic
  uint32_t kind;   // kKindMutex or kKindEvent
};
constexpr uint32_t kObjectMagic = 0x4E59534Bu;  // "KSYN"
constexpr uint32_t kKindMutex = 1;
constexpr uint32_t kKindEvent = 2;

// The folder of the user's named objects; false with the last error set.
bool ObjectFolder(std::string* folder) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    *folder = runtime;
    return true;
  }
  // /tmp is shared: the folder must be ours alone, not planted by another user.
  *folder = "/tmp/kelto-" + std::to_string(geteuid());
  if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st{};
  if (lstat(folder->c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

// A file name for any object name: letters, digits, '_' and '-' stay, every
// other byte becomes %XX, so that no name can leave the folder. Mutexes and
// events share one name space: the kind is in the object's header, not in
// its file name.
bool ObjectFileName(std::string_view name, std::string* file) {
  if (name.empty()) {
    SetLastError(kErrorInvalidName);
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  *file = "kelto-";
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
        file->push_back(static_cast<char>(c));
    } else {
      file->push_back('%');
      file->push_back(kHex[c >> 4]);
      file->push_back(kHex[c & 15]);
    }
  }
  if (file->size() > 200) {
    SetLastError(kErrorFilenameExcedRange);
    return false;
  }
  return true;
}

std::mutex mapped_mutex;  // guards MappedObjects()

// Path -> mapping of every named object the process opened, whatever its
// kind. Mappings are never undone: a mutex owner's robust-list entry points
// into its mapping.
std::map<std::string, void*>& MappedObjects() {
  static std::map<std::string, void*> objects;
  return objects;
}

// Maps an existing object's file; null with the last error set.
void* MapExisting(int fd, uint32_t kind, size_t size) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || static_cast<size_t>(st.st_size) < size) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  const auto* header = static_cast<const ObjectHeader*>(memory);
  if (header->magic != kObjectMagic || header->kind != kind) {
    munmap(memory, size);
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return memory;
}

// Makes a complete object under `temp`; the mapping, or null with the last
// error set.
void* MakeObject(const std::string& temp, uint32_t kind, size_t size,
                 const std::function<void(void*)>& init) {
  unlink(temp.c_str());  // left by a process that died while making one
  const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  void* memory = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0)
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int err = errno;
  close(fd);
  if (memory == MAP_FAILED) {
    unlink(temp.c_str());
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  init(memory);
  auto* header = static_cast<ObjectHeader*>(memory);
  header->kind = kind;
  header->magic = kObjectMagic;
  return memory;
}

// The mapping of the named object, created with `init` by the first opener.
// Sets the last error to 0 when this call created it, to kErrorAlreadyExists
// when it existed; null with the last error set on failure.
void* OpenNamedObject(uint32_t kind, std::string_view name, size_t size,
                      const std::function<void(void*)>& init) {
  std::string folder, file;
  if (!ObjectFolder(&folder) || !ObjectFileName(name, &file)) return nullptr;
  const std::string path = folder + "/" + file;

  std::lock_guard<std::mutex> lock(mapped_mutex);
  std::map<std::string, void*>& mapped = MappedObjects();
  if (auto it = mapped.find(path); it != mapped.end()) {
    if (static_cast<const ObjectHeader*>(it->second)->kind != kind) {
      SetLastError(kErrorInvalidHandle);  // the name is held by the other kind
      return nullptr;
    }
    SetLastError(kErrorAlreadyExists);
    return it->second;
  }
  const std::string temp =
      folder + "/.new-" + std::to_string(getpid()) + "-" + std::to_string(CurrentThreadId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      void* memory = MapExisting(fd, kind, size);
      close(fd);
      if (memory == nullptr) return nullptr;
      mapped[path] = memory;
      SetLastError(kErrorAlreadyExists);
      return memory;
    }
    if (errno != ENOENT) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    void* memory = MakeObject(temp, kind, size, init);
    if (memory == nullptr) return nullptr;
    const int linked = link(temp.c_str(), path.c_str());
    const int err = errno;
    unlink(temp.c_str());
    if (linked == 0) {
      mapped[path] = memory;
      SetLastError(kErrorSuccess);
      return memory;
    }
    munmap(memory, size);
    if (err != EEXIST) {
      SetLastErrorFromErrno(err);
      return nullptr;
    }
    // Another process linked its object first: open that one.
  }
  SetLastError(kErrorInvalidHandle);
  return nullptr;
}

struct EventObject {
  ObjectHeader header;
  Event::Cell cell;
};

}  // namespace

std::unique_ptr<Event> Event::OpenNamed(std::string_view name, EventReset reset,
                                        bool initially_set) {
  void* memory = OpenNamedObject(kKindEvent, name, sizeof(EventObject), [&](void* m) {
    auto* object = static_cast<EventObject*>(m);
    object->cell.state.store(initially_set ? 1u : 0u);
    object->cell.manual = reset == EventReset::kManual ? 1u : 0u;
  });
  if (memory == nullptr) return nullptr;
  const uint32_t error = GetLastError();
  auto event = std::make_unique<Event>(Private{}, &static_cast<EventObject*>(memory)->cell);
  SetLastError(error);
  return event;
}

// ---------------------------------------------------------------------------
// Named mutexes: a robust, recursive, process-shared mutex in the object's
// file. The kernel releases it when its owner ends, and the next locker is
// told so (EOWNERDEAD) and takes it over.

struct NamedMutex::Shared {
  ObjectHeader header;
  pthread_mutex_t mutex;  // robust, recursive, process-shared
};

struct NamedMutex::Private {};

NamedMutex::NamedMutex(Private, Shared* shared) : shared_(shared) {}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name) {
  void* memory = OpenNamedObject(kKindMutex, name, sizeof(Shared), [](void* m) {
    auto* shared = static_cast<Shared*>(m);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  });
  if (memory == nullptr) return nullptr;
  const uint32_t error = GetLastError();
  auto mutex = std::make_unique<NamedMutex>(Private{}, static_cast<Shared*>(memory));
  SetLastError(error);
  return mutex;
}

uint32_t NamedMutex::Wait(uint32_t timeout_ms) {
  int rc;
  if (timeout_ms == kInfinite) {
    rc = pthread_mutex_lock(&shared_->mutex);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(&shared_->mutex);
  } else {
    const timespec deadline = MonotonicDeadline(timeout_ms);
    rc = pthread_mutex_clocklock(&shared_->mutex, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      return 0;
    case EOWNERDEAD:
      pthread_mutex_consistent(&shared_->mutex);
      return 0;
    case ETIMEDOUT:
    case EBUSY:
      return kWaitTimeout;
    default:
      SetLastErrorFromErrno(rc);
      return kWaitFailed;
  }
}

bool NamedMutex::Release() {
  if (pthread_mutex_unlock(&shared_->mutex) != 0) {
    SetLastError(kErrorNotOwner);
    return false;
  }
  return true;
}

}  // namespace kelto::sys

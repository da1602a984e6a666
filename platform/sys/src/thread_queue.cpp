#include "platform/sys/thread_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/sys/last_error.h"
#include "platform/sys/threads.h"

namespace kelto::sys {
namespace {

struct Post {
  uint64_t target;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

// One thread's queue. Shared with the target table so that a poster finds it
// while the thread lives; `closed` is set when the thread ends.
struct Queue {
  std::mutex mutex;
  std::deque<Post> posts;
  bool closed = false;
  int fd = -1;
  // The eventfd counter is non-zero exactly while posts wait: raised when
  // the first post arrives, read down when the last one is taken. Both under
  // the mutex.
  void Raise() {
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  void Lower() {
    uint64_t value;
    ssize_t ignored = read(fd, &value, sizeof value);
    (void)ignored;
  }
};

struct Target {
  std::shared_ptr<Queue> queue;
  uint32_t thread;
  ThreadQueueHandler handler;
  void* data;
};

std::mutex g_targets_mutex;
std::unordered_map<uint64_t, Target>& Targets() {
  static auto* targets = new std::unordered_map<uint64_t, Target>();
  return *targets;
}
uint64_t g_next_target = 1;

// Handles are multiples of 16 from 0x1000 so that they never look like small
// integers or null.
uint64_t IdOf(ThreadQueueTarget* target) {
  const auto value = reinterpret_cast<uintptr_t>(target);
  return value < 0x1000 || value % 16 != 0 ? 0 : (value - 0x1000) / 16 + 1;
}
ThreadQueueTarget* HandleOf(uint64_t id) {
  return reinterpret_cast<ThreadQueueTarget*>(static_cast<uintptr_t>(0x1000 + (id - 1) * 16));
}

struct QueueSlot {
  std::shared_ptr<Queue> queue;
  ~QueueSlot() {
    if (!queue) return;
    {
      std::lock_guard<std::mutex> lock(g_targets_mutex);
      for (auto it = Targets().begin(); it != Targets().end();) {
        it = it->second.queue == queue ? Targets().erase(it) : std::next(it);
      }
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->closed = true;
    queue->posts.clear();
    close(queue->fd);
    queue->fd = -1;
  }
};
thread_local QueueSlot t_slot;

Queue* CurrentQueue() {
  if (!t_slot.queue) {
    auto queue = std::make_shared<Queue>();
    queue->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->fd < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    t_slot.queue = std::move(queue);
  }
  return t_slot.queue.get();
}

}  // namespace

ThreadQueueTarget* ThreadQueue_CreateTarget(ThreadQueueHandler handler, void* data) {
  if (handler == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  if (CurrentQueue() == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_targets_mutex);
  const uint64_t id = g_next_target++;
  Targets()[id] = Target{t_slot.queue, CurrentThreadId(), handler, data};
  return HandleOf(id);
}

bool ThreadQueue_DestroyTarget(ThreadQueueTarget* target) {
  const uint64_t id = IdOf(target);
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> lock(g_targets_mutex);
    auto it = Targets().find(id);
    if (it == Targets().end()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    if (it->second.thread != CurrentThreadId()) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    queue = it->second.queue;
    Targets().erase(it);
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  const bool had = !queue->posts.empty();
  std::erase_if(queue->posts, [id](const Post& post) { return post.target == id; });
  if (had && queue->posts.empty()) queue->Lower();
  return true;
}

bool ThreadQueue_Post(ThreadQueueTarget* target, uint32_t message, uintptr_t wparam,
                      intptr_t lparam) {
  const uint64_t id = IdOf(target);
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> lock(g_targets_mutex);
    auto it = Targets().find(id);
    if (it == Targets().end()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    queue = it->second.queue;
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->closed) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // The target may have been destroyed since the lookup. Destruction takes
  // it out of the table first and then drops its posts under the queue
  // mutex, so a second look while holding that mutex either sees it gone or
  // leaves a post that the destruction still drops. (Only this function nests
  // the two mutexes, always queue first.)
  {
    std::lock_guard<std::mutex> targets(g_targets_mutex);
    if (Targets().find(id) == Targets().end()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
  }
  if (queue->posts.empty()) queue->Raise();
  queue->posts.push_back(Post{id, message, wparam, lparam});
  return true;
}

size_t ThreadQueue_Pump() {
  Queue* queue = t_slot.queue.get();
  if (queue == nullptr) return 0;
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    budget = queue->posts.size();
  }
  size_t delivered = 0;
  while (delivered < budget) {
    Post post;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (queue->posts.empty()) break;
      post = queue->posts.front();
      queue->posts.pop_front();
      if (queue->posts.empty()) queue->Lower();
    }
    ThreadQueueHandler handler = nullptr;
    void* data = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_targets_mutex);
      auto it = Targets().find(post.target);
      if (it != Targets().end()) {
        handler = it->second.handler;
        data = it->second.data;
      }
    }
    ++delivered;
    if (handler != nullptr) handler(data, post.message, post.wparam, post.lparam);
  }
  return delivered;
}

bool ThreadQueue_HasPosts() {
  Queue* queue = t_slot.queue.get();
  if (queue == nullptr) return false;
  std::lock_guard<std::mutex> lock(queue->mutex);
  return !queue->posts.empty();
}

int ThreadQueue_WakeFd() {
  Queue* queue = CurrentQueue();
  return queue == nullptr ? -1 : queue->fd;
}

}  // namespace kelto::sys

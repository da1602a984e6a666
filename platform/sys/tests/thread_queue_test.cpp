/*
 * Exercises a message queue that belongs to a thread: targets are created on it, any thread may
 * post to them, and the handlers run when the owner pumps. A descriptor that can be polled tells
 * the owner that posts are waiting. The tests follow posts from creation of a target to its end,
 * by destruction or by the end of its thread, after which posts are refused.
 */
#include "platform/sys/thread_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"

namespace kelto::sys {
namespace {

using Seen = std::vector<std::pair<uint32_t, uintptr_t>>;

// `data` is the pointer given at creation. The list needs no lock, since handlers run on the
// pumping thread.
void Record(void* data, uint32_t message, uintptr_t wparam, intptr_t) {
  static_cast<Seen*>(data)->emplace_back(message, wparam);
}

bool Readable(int fd) {
  // A zero timeout makes this a pure check: it neither waits nor consumes the wake-up.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(ThreadQueueTest, PostsFromAnotherThreadArriveInOrderOnTheTargetsThread) {
  Seen seen;
  ThreadQueueTarget* target = ThreadQueue_CreateTarget(Record, &seen);
  ASSERT_NE(target, nullptr);
  const int fd = ThreadQueue_WakeFd();
  EXPECT_FALSE(Readable(fd));
  auto worker = Thread::Start([target] {
    for (uintptr_t i = 0; i < 100; ++i) ThreadQueue_Post(target, 7, i, 0);
  });
  ASSERT_TRUE(worker->Wait(kInfinite));
  EXPECT_TRUE(seen.empty());  // nothing runs until the thread pumps
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(ThreadQueue_HasPosts());
  EXPECT_EQ(ThreadQueue_Pump(), 100u);
  ASSERT_EQ(seen.size(), 100u);
  for (uintptr_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i].second, i);
  // Pumping must also clear the wake-up, or an owner that polls the descriptor would spin on an
  // empty queue.
  EXPECT_FALSE(Readable(fd));
  EXPECT_TRUE(ThreadQueue_DestroyTarget(target));
}

TEST(ThreadQueueTest, DestroyedTargetDropsItsPostsAndRefusesNewOnes) {
  Seen kept, dropped;
  ThreadQueueTarget* keep = ThreadQueue_CreateTarget(Record, &kept);
  ThreadQueueTarget* drop = ThreadQueue_CreateTarget(Record, &dropped);
  ThreadQueue_Post(drop, 1, 0, 0);
  ThreadQueue_Post(keep, 2, 0, 0);
  ThreadQueue_Post(drop, 3, 0, 0);
  EXPECT_TRUE(ThreadQueue_DestroyTarget(drop));
  EXPECT_FALSE(ThreadQueue_Post(drop, 4, 0, 0));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(ThreadQueue_DestroyTarget(drop));
  // Posts 1 and 3 went with their target, so just the one for `keep` is left to run.
  EXPECT_EQ(ThreadQueue_Pump(), 1u);
  EXPECT_EQ(kept, (Seen{{2, 0}}));
  EXPECT_TRUE(dropped.empty());
  // Another thread may post but not destroy.
  bool destroyed = true;
  uint32_t error = 0;
  auto worker = Thread::Start([&] {
    destroyed = ThreadQueue_DestroyTarget(keep);
    error = GetLastError();
  });
  worker->Wait(kInfinite);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_TRUE(ThreadQueue_DestroyTarget(keep));
  EXPECT_EQ(ThreadQueue_CreateTarget(nullptr, nullptr), nullptr);
}

TEST(ThreadQueueTest, PostsMadeByAHandlerWaitForTheNextPump) {
  struct Chain {
    ThreadQueueTarget* self;
    int count = 0;
  } chain{};
  chain.self = ThreadQueue_CreateTarget(
      [](void* data, uint32_t, uintptr_t, intptr_t) {
        auto* c = static_cast<Chain*>(data);
        // Were new posts handled in the same pump, the first call would return 3. Instead the
        // count goes 1, 2, 3 over three pumps, and the third handler posts nothing, which leaves 0
        // for the fourth.
        if (++c->count < 3) ThreadQueue_Post(c->self, 0, 0, 0);
      },
      &chain);
  ThreadQueue_Post(chain.self, 0, 0, 0);
  EXPECT_EQ(ThreadQueue_Pump(), 1u);
  EXPECT_EQ(ThreadQueue_Pump(), 1u);
  EXPECT_EQ(ThreadQueue_Pump(), 1u);
  EXPECT_EQ(ThreadQueue_Pump(), 0u);
  EXPECT_EQ(chain.count, 3);
  ThreadQueue_DestroyTarget(chain.self);
}

TEST(ThreadQueueTest, TargetsOfAnEndedThreadRefusePosts) {
  ThreadQueueTarget* target = nullptr;
  // The target has no list to record into, so the handler must not run; the worker ends without
  // pumping or destroying it.
  auto worker = Thread::Start([&] { target = ThreadQueue_CreateTarget(Record, nullptr); });
  worker->Wait(kInfinite);
  ASSERT_NE(target, nullptr);
  EXPECT_FALSE(ThreadQueue_Post(target, 1, 0, 0));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace kelto::sys

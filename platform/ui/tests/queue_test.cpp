#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sys/last_error.h"
#include "platform/sys/thread_queue.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui::testing {
namespace {

class QueueTest : public UiTest {};

TEST_F(QueueTest, PeekFiltersByWindowAndRangeAndKeepsWithoutRemoval) {
  HWND a = Make(WS_OVERLAPPED);
  HWND b = Make(WS_OVERLAPPED);
  HWND child = Make(WS_CHILD, a, kClass, {0, 0, 20, 20});
  Drain();
  const HWND thread_only = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
  struct Case {
    const char* name;
    HWND filter;
    UINT min, max;
    std::vector<std::pair<HWND, UINT>> expected;  // in order, removing each
  } cases[] = {
      {"all",
       nullptr,
       0,
       0,
       {{a, WM_USER + 1},
        {b, WM_USER + 2},
        {nullptr, WM_USER + 3},
        {child, WM_USER + 4},
        {a, WM_USER + 5}}},
      {"window a and its child",
       a,
       0,
       0,
       {{a, WM_USER + 1}, {child, WM_USER + 4}, {a, WM_USER + 5}}},
      {"thread messages only", thread_only, 0, 0, {{nullptr, WM_USER + 3}}},
      {"range",
       nullptr,
       WM_USER + 2,
       WM_USER + 4,
       {{b, WM_USER + 2}, {nullptr, WM_USER + 3}, {child, WM_USER + 4}}},
      {"window and range", a, WM_USER + 5, WM_USER + 9, {{a, WM_USER + 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostMessage(a, WM_USER + 1, 11, 0);
    PostMessage(b, WM_USER + 2, 22, 0);
    PostMessage(nullptr, WM_USER + 3, 33, 0);
    PostMessage(child, WM_USER + 4, 44, 0);
    PostMessage(a, WM_USER + 5, 55, 0);
    MSG m;
    // Looking without removing answers the same first message every time.
    ASSERT_TRUE(PeekMessage(&m, c.filter, c.min, c.max, PM_NOREMOVE));
    const UINT first = m.message;
    ASSERT_TRUE(PeekMessage(&m, c.filter, c.min, c.max, PM_NOREMOVE));
    EXPECT_EQ(m.message, first);
    std::vector<std::pair<HWND, UINT>> got;
    while (PeekMessage(&m, c.filter, c.min, c.max, PM_REMOVE)) got.emplace_back(m.hwnd, m.message);
    EXPECT_EQ(got, c.expected);
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, reinterpret_cast<HWND>(0x12340), 0, 0, PM_REMOVE));
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(QueueTest, PaintAndTimerComeOnlyWhenNothingElseWaits) {
  HWND w = Make();
  Drain();
  int timer_calls = 0;
  On(w, WM_TIMER, [&](HWND h, UINT, WPARAM id, LPARAM) {
    ++timer_calls;
    KillTimer(h, id);  // a one-shot timer
    PostQuitMessage(3);
    return 0;
  });
  SetTimer(w, 10, 10, nullptr);
  InvalidateRect(w, nullptr, TRUE);
  PostMessage(w, WM_USER + 1, 0, 0);
  PostMessage(w, WM_USER + 2, 0, 0);
  MSG m;
  // Paint stays in the queue until the window is validated.
  ASSERT_TRUE(PeekMessage(&m, w, WM_PAINT, WM_PAINT, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&m, w, WM_PAINT, WM_PAINT, PM_REMOVE));
  std::vector<UINT> order;
  while (GetMessage(&m, nullptr, 0, 0)) {
    order.push_back(m.message);
    DispatchMessage(&m);
  }
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_PAINT, WM_TIMER}));
  EXPECT_EQ(timer_calls, 1);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(QueueTest, QuitComesAfterPostedMessagesAndBeforeInputAndPaint) {
  HWND w = Make();
  Drain();
  InvalidateRect(w, nullptr, FALSE);
  MouseEvent(w, QEvent::MouseMove, QPoint(20, 20), Qt::NoButton, Qt::NoButton);
  PostQuitMessage(0);
  PostMessage(w, WM_USER, 0, 0);
  MSG m;
  std::vector<UINT> order;
  for (int i = 0; i < 4 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
    order.push_back(m.message);
    if (m.message == WM_PAINT) ValidateRect(w, nullptr);
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER, WM_QUIT, WM_MOUSEMOVE, WM_PAINT}));
}

TEST_F(QueueTest, PostsFromEightThreadsArriveCompleteAndInOrderPerSender) {
  HWND w = Make(WS_OVERLAPPED);
  Drain();
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  const DWORD main_id = GetCurrentThreadId();
  std::vector<std::unique_ptr<sys::Thread>> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(sys::Thread::Start([w, t, main_id, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Alternately to the window and to the thread: both share one order.
        const BOOL ok = (i % 2 == 0)
                            ? PostMessage(w, WM_USER + 7, static_cast<WPARAM>(t), i)
                            : PostThreadMessage(main_id, WM_USER + 7, static_cast<WPARAM>(t), i);
        if (!ok) failures++;
      }
    }));
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  MSG m;
  while (received < kThreads * kEach) {
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
    if (m.message != WM_USER + 7) continue;
    const int sender = static_cast<int>(m.wParam);
    ASSERT_LT(sender, kThreads);
    ASSERT_EQ(m.lParam, next[sender]) << "sender " << sender;
    ASSERT_EQ(m.hwnd, next[sender] % 2 == 0 ? w : nullptr);
    next[sender]++;
    ++received;
  }
  for (auto& t : threads) t->Wait(sys::kInfinite);
  EXPECT_EQ(failures.load(), 0);
  for (int n : next) EXPECT_EQ(n, kEach);
  EXPECT_FALSE(PeekMessage(&m, nullptr, WM_USER + 7, WM_USER + 7, PM_REMOVE));
}

TEST_F(QueueTest, FilteredGetMessageWaitsPastOtherMessagesForAPostFromAnotherThread) {
  HWND a = Make(WS_OVERLAPPED);
  HWND b = Make(WS_OVERLAPPED);
  Drain();
  PostMessage(b, WM_USER + 1, 0, 0);
  auto worker = sys::Thread::Start([a] { PostMessage(a, WM_USER + 2, 0, 0); });
  MSG m;
  ASSERT_EQ(GetMessage(&m, a, 0, 0), TRUE);
  EXPECT_EQ(m.message, WM_USER + 2u);
  worker->Wait(sys::kInfinite);
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // the other window's message still waits
  EXPECT_EQ(m.hwnd, b);
}

TEST_F(QueueTest, ThreadMessagesReachAThreadWithoutWindows) {
  std::mutex mutex;
  std::condition_variable cv;
  DWORD worker_id = 0;
  std::vector<std::pair<UINT, WPARAM>> got;
  int relayed = 0;
  sys::ThreadQueueTarget* target = nullptr;
  auto worker = sys::Thread::Start([&] {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    target = sys::ThreadQueue_CreateTarget(
        [](void* data, uint32_t, uintptr_t w, intptr_t) {
          *static_cast<int*>(data) += static_cast<int>(w);
        },
        &relayed);
    {
      std::lock_guard<std::mutex> lock(mutex);
      worker_id = GetCurrentThreadId();
    }
    cv.notify_all();
    while (GetMessage(&m, nullptr, 0, 0)) got.emplace_back(m.message, m.wParam);
    got.emplace_back(WM_QUIT, m.wParam);
    sys::ThreadQueue_DestroyTarget(target);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return worker_id != 0; });
  }
  EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_THREAD_ID);
  ASSERT_TRUE(PostThreadMessage(worker_id, WM_USER + 1, 1, 0));
  ASSERT_TRUE(sys::ThreadQueue_Post(target, 1, 5, 0));
  ASSERT_TRUE(PostThreadMessage(worker_id, WM_USER + 2, 2, 0));
  ASSERT_TRUE(sys::ThreadQueue_Post(target, 1, 7, 0));
  ASSERT_TRUE(PostThreadMessage(worker_id, WM_QUIT, 9, 0));
  worker->Wait(sys::kInfinite);
  EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{
                     {WM_USER + 1, 1}, {WM_USER + 2, 2}, {WM_QUIT, 9}}));
  EXPECT_EQ(relayed, 12);
}

TEST_F(QueueTest, RelayPostsWakeAWaitingLoop) {
  HWND w = Make(WS_OVERLAPPED);
  Drain();
  struct Relay {
    HWND w;
    int seen = 0;
  } relay{w};
  sys::ThreadQueueTarget* target = sys::ThreadQueue_CreateTarget(
      [](void* data, uint32_t message, uintptr_t, intptr_t) {
        auto* r = static_cast<Relay*>(data);
        r->seen++;
        if (message == 2) PostMessage(r->w, WM_USER + 9, 0, 0);
      },
      &relay);
  ASSERT_NE(target, nullptr);
  auto worker = sys::Thread::Start([target] {
    sys::ThreadQueue_Post(target, 1, 0, 0);
    sys::ThreadQueue_Post(target, 2, 0, 0);
  });
  MSG m;
  // GetMessage sleeps until the relay's handler has posted the message.
  do {
    ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  } while (m.message != WM_USER + 9);
  worker->Wait(sys::kInfinite);
  EXPECT_EQ(relay.seen, 2);
  EXPECT_TRUE(sys::ThreadQueue_DestroyTarget(target));
  EXPECT_FALSE(sys::ThreadQueue_Post(target, 1, 0, 0));
}

TEST_F(QueueTest, OtherThreadsMayPostButNotSendOrDestroy) {
  HWND w = Make(WS_OVERLAPPED);
  Drain();
  LRESULT sent = 1;
  uint32_t send_error = 0, destroy_error = 0;
  BOOL posted = FALSE, destroyed = TRUE;
  auto worker = sys::Thread::Start([&] {
    sent = SendMessage(w, WM_USER, 0, 0);
    send_error = sys::GetLastError();
    destroyed = DestroyWindow(w);
    destroy_error = sys::GetLastError();
    posted = PostMessage(w, WM_USER + 3, 0, 0);
  });
  worker->Wait(sys::kInfinite);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(send_error, ERROR_WINDOW_OF_OTHER_THREAD);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(destroy_error, ERROR_WINDOW_OF_OTHER_THREAD);
  EXPECT_TRUE(posted);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 3u);
}

TEST_F(QueueTest, DestroyingAWindowDropsItsPostsAndTimers) {
  HWND w = Make(WS_OVERLAPPED);
  HWND other = Make(WS_OVERLAPPED);
  Drain();
  PostMessage(w, WM_USER, 0, 0);
  PostMessage(other, WM_USER + 1, 0, 0);
  SetTimer(w, 1, 10, nullptr);
  DestroyWindow(w);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(KillTimer(w, 1));
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, other);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(QueueTest, ThreadTimerCallsItsProcedureThroughDispatch) {
  static int calls = 0;
  calls = 0;
  const UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
    ++calls;
    KillTimer(nullptr, id);
  });
  ASSERT_NE(id, 0u);
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, id);
  // A forged procedure pointer for a timer that does not exist is not called.
  MSG forged = m;
  forged.wParam = id + 100;
  DispatchMessage(&forged);
  EXPECT_EQ(calls, 0);
  DispatchMessage(&m);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
}

}  // namespace
}  // namespace kelto::ui::testing

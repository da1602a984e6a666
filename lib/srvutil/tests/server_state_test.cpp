#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_entry.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "lib/srvutil/server_thread.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"

namespace kelto::srv {

namespace {

// Hooks write their letter into a trace; "+A" attach of A, "-A" its detach.
std::string g_trace;
std::string g_fail_on;  // the hook whose attach raises

template <char Name>
void Attach(void*) {
  g_trace += std::string("+") + Name;
  if (g_fail_on == std::string(1, Name)) ServerError_ThrowText(kErrGeneral, kNoSysError, 1, "hook failed");
}
template <char Name>
void Detach(void*) {
  g_trace += std::string("-") + Name;
}

template <char Name>
ServerHookNode MakeNode(int order) {
  ServerHookNode node;
  HookNode_Init(&node, &Attach<Name>, &Detach<Name>, order);
  return node;
}

TEST(HookList, RunsByOrderThenRegistrationAndUndoesInReverse) {
  ServerHookList list;
  ServerHookNode a = MakeNode<'A'>(0), b = MakeNode<'B'>(0), c = MakeNode<'C'>(1),
                 d = MakeNode<'D'>(-1), e = MakeNode<'E'>(0), f = MakeNode<'F'>(1);
  for (ServerHookNode* n : {&a, &b, &c, &d, &e, &f}) HookList_Insert(&list, n);
  g_trace.clear();
  g_fail_on.clear();
  ServerState_RunAttachHooks(&list, nullptr);
  EXPECT_EQ(g_trace, "+C+F+A+B+E+D");
  EXPECT_TRUE(a.attached && d.attached);
  g_trace.clear();
  ServerState_RunDetachHooks(&list, nullptr);
  EXPECT_EQ(g_trace, "-D-E-B-A-F-C");
}

TEST(HookList, FailedAttachUndoesAndEmptiesTheList) {
  ServerHookList list;
  ServerHookNode a = MakeNode<'A'>(0), b = MakeNode<'B'>(0), c = MakeNode<'C'>(0),
                 d = MakeNode<'D'>(0);
  for (ServerHookNode* n : {&a, &b, &c, &d}) HookList_Insert(&list, n);
  g_trace.clear();
  g_fail_on = "C";
  EXPECT_THROW(ServerState_RunAttachHooks(&list, nullptr), ServerError);
  EXPECT_EQ(g_trace, "+A+B+C-C-B-A");
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  g_fail_on.clear();
}

TEST(StateReservation, RaisedToWholeWords) {
  size_t size = ServerState_ThreadBlockSize();
  size_t offset = ServerState_ReserveThreadBytes(5);
  EXPECT_EQ(offset, size);
  EXPECT_EQ(ServerState_ThreadBlockSize(), size + 8);
}

// Process and thread levels, on the library's real lists. The hooks below are
// registered once (hooks are never removed) and count what they see.
struct Seen {
  int process_attach = 0, process_detach = 0;
  int thread_attach = 0, thread_detach = 0;
  uintptr_t word_in_detach = 0;  // the thread word as the detach hook read it
};
Seen g_seen;
size_t g_process_word = 0;
size_t g_thread_word = 0;

void ProcessAttach(void* record) {
  ++g_seen.process_attach;
  EXPECT_EQ(static_cast<ServerProcessRecord*>(record)->block, ServerState_Process());
}
void ProcessDetach(void*) { ++g_seen.process_detach; }
void ThreadAttach(void* block) {
  ++g_seen.thread_attach;
  EXPECT_EQ(block, ServerState_ThreadBlock());
}
void ThreadDetach(void*) {
  ++g_seen.thread_detach;
  g_seen.word_in_detach = *static_cast<uintptr_t*>(ServerState_ThreadWord(g_thread_word));
}

ServerHookNode g_process_hook, g_thread_hook;
const bool g_registered = [] {
  g_process_word = ServerState_ReserveProcessBytes(8);
  g_thread_word = ServerState_ReserveThreadBytes(8);
  HookNode_Init(&g_process_hook, &ProcessAttach, &ProcessDetach, 0);
  HookList_Insert(ServerState_ProcessHooks(), &g_process_hook);
  HookNode_Init(&g_thread_hook, &ThreadAttach, &ThreadDetach, 0);
  HookList_Insert(ServerState_ThreadHooks(), &g_thread_hook);
  return true;
}();

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    ServerState_InitGlobal();
  }
  void TearDown() override { ServerState_TermGlobal(); }
};

TEST_F(StateTest, ProcessBlockLivesUntilTheLastDetach) {
  ServerState_AttachProcess();
  ServerState_AttachProcess();
  void* block = ServerState_Process();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(*static_cast<uint64_t*>(ServerState_ProcessWord(g_process_word)), 0u);  // zero-filled
  ServerState_DetachProcess(0);
  EXPECT_EQ(ServerState_Process(), block);
  EXPECT_EQ(g_seen.process_detach, 0);
  ServerState_DetachProcess(0);
  EXPECT_EQ(ServerState_Process(), nullptr);
  EXPECT_EQ(g_seen.process_attach, 1);
  EXPECT_EQ(g_seen.process_detach, 1);
}

// A forked child is a process of its own, however it was made: its threads
// must not go on finding the parent's block, and it attaches a block of its
// own. _Fork and a bare fork system call run no fork handlers.
enum class ForkWay {
  kFork,
  kForkWithoutHandlers,
  kForkSystemCall,
  kForkInTheChild,
  kThreadInTheChild,
  kFromAThread
};

pid_t ForkBy(ForkWay way) {
  if (way == ForkWay::kForkWithoutHandlers) return _Fork();
  if (way == ForkWay::kForkSystemCall) return static_cast<pid_t>(syscall(SYS_fork));
  return fork();
}

// What the child found wrong, as bits (0 for nothing).
int ChildFaults(const void* parent_block, uint32_t parent_pid) {
  int faults = 0;
  if (ServerState_Process() != nullptr) faults |= 1;
  if (ServerState_FindProcess(static_cast<uint32_t>(getpid())) != nullptr) faults |= 2;
  ServerState_AttachProcess();
  void* own = ServerState_Process();
  if (own == nullptr || own == parent_block) faults |= 4;
  ServerState_DetachProcess(0);
  if (ServerState_Process() != nullptr) faults |= 8;
  // The parent's record, copied into the child, is still the parent's.
  if (ServerState_FindProcess(parent_pid) == nullptr) faults |= 16;
  return faults;
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

// Forks the way asked and returns the child's exit status (its faults).
int ForkAndCheck(ForkWay way, const void* parent_block, uint32_t parent_pid) {
  const pid_t pid = ForkBy(way);
  if (pid != 0) return WaitFor(pid);
  int faults = 0;
  if (way == ForkWay::kForkInTheChild) {
    ServerState_Process();  // the child looks once before it forks again
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(ChildFaults(parent_block, parent_pid));
    faults = WaitFor(grandchild);
  } else if (way == ForkWay::kThreadInTheChild) {
    std::thread([&] { faults = ChildFaults(parent_block, parent_pid); }).join();
  } else {
    faults = ChildFaults(parent_block, parent_pid);
  }
  _exit(faults);
}

TEST_F(StateTest, AForkedChildDoesNotSeeItsParentsProcess) {
  ServerState_AttachProcess();
  void* parent_block = ServerState_Process();
  ASSERT_NE(parent_block, nullptr);
  const auto parent_pid = static_cast<uint32_t>(getpid());
  for (ForkWay way :
       {ForkWay::kFork, ForkWay::kForkWithoutHandlers, ForkWay::kForkSystemCall,
        ForkWay::kForkInTheChild, ForkWay::kThreadInTheChild, ForkWay::kFromAThread}) {
    SCOPED_TRACE(static_cast<int>(way));
    int faults = 0;
    if (way == ForkWay::kFromAThread) {
      // A thread that looked before it forks: the child's only thread.
      std::thread([&] {
        ServerState_Process();
        faults = ForkAndCheck(ForkWay::kFork, parent_block, parent_pid);
      }).join();
    } else {
      faults = ForkAndCheck(way, parent_block, parent_pid);
    }
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(ServerState_Process(), parent_block);
  }
  ServerState_DetachProcess(0);
  EXPECT_EQ(ServerState_Process(), nullptr);
}

// Every server call finds its process through the selection, from any
// thread: threads looking while the process is not attached yet, and while
// another thread attaches it, each find the one block (run under
// ThreadSanitizer too, which reports any unguarded write of the selection).
TEST_F(StateTest, ThreadsFindTheProcessWhileItIsAttached) {
  std::atomic<bool> go{false};
  std::atomic<int> looked{0};
  std::vector<void*> found(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < found.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) sched_yield();
      for (int k = 0; k < 200; ++k) EXPECT_EQ(ServerState_Process(), nullptr);
      looked.fetch_add(1);
      // Until the attach lands, the process is not found; then always its block.
      void* block = nullptr;
      while ((block = ServerState_Process()) == nullptr) sched_yield();
      for (int k = 0; k < 200; ++k) EXPECT_EQ(ServerState_Process(), block);
      EXPECT_EQ(ServerState_ProcessPool() != nullptr, true);
      found[i] = block;
    });
  }
  go.store(true);
  while (looked.load() != static_cast<int>(found.size())) sched_yield();
  ServerState_AttachProcess();
  void* block = ServerState_Process();
  for (std::thread& t : threads) t.join();
  for (void* f : found) EXPECT_EQ(f, block);
  ServerState_DetachProcess(0);
  EXPECT_EQ(ServerState_Process(), nullptr);
}

// A forked child holds its parent's record besides its own and may detach
// it while its other threads look processes up: the detach's hooks read the
// record's words on the detaching thread alone, the others go on finding
// their own block, and no look-up walks the list while the record is
// unlinked and freed (under ThreadSanitizer too, which reports a walk that is
// not held off).
std::atomic<uint32_t> g_held_detach{0};  // the process whose detach hook waits
std::atomic<bool> g_in_held_detach{false};
void* g_block_in_held_detach = nullptr;  // what the detaching thread read there

void HeldDetach(void* record) {
  auto* r = static_cast<ServerProcessRecord*>(record);
  if (r->process_id != g_held_detach.load()) return;
  g_in_held_detach.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others look meanwhile
  g_block_in_held_detach = ServerState_Process();
}

ServerHookNode g_held_hook;
const bool g_held_registered = [] {
  HookNode_Init(&g_held_hook, nullptr, &HeldDetach, 0);
  HookList_Insert(ServerState_ProcessHooks(), &g_held_hook);
  return true;
}();

TEST_F(StateTest, ThreadsFindTheirProcessWhileAForkedChildDetachesItsParents) {
  ServerState_AttachProcess();
  void* parent_block = ServerState_Process();
  ASSERT_NE(parent_block, nullptr);
  const auto parent_pid = static_cast<uint32_t>(getpid());
  const pid_t child = fork();
  if (child == 0) {
    int faults = 0;
    ServerState_AttachProcess();
    void* own = ServerState_Process();
    if (own == nullptr || own == parent_block) faults |= 1;
    ServerProcessRecord* const parents = ServerState_FindProcess(parent_pid);
    if (parents == nullptr) faults |= 1;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 3; ++i) {
      lookers.emplace_back([&] {
        while (!stop.load()) {
          if (ServerState_Process() != own) wrong.fetch_or(2);
          // Compared, never read: the record may be gone by now.
          ServerProcessRecord* parent = ServerState_FindProcess(parent_pid);
          if (parent != nullptr && parent != parents) wrong.fetch_or(4);
          if (ServerState_FindProcess(0xFFFFFFF0u) != nullptr) wrong.fetch_or(4);  // walks the whole list
        }
      });
    }
    g_held_detach.store(parent_pid);
    ServerState_DetachProcess(parent_pid);
    if (!g_in_held_detach.load() || g_block_in_held_detach != parent_block) faults |= 8;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    for (std::thread& t : lookers) t.join();
    faults |= wrong.load();
    if (ServerState_FindProcess(parent_pid) != nullptr) faults |= 16;
    if (ServerState_Process() != own) faults |= 32;
    ServerState_DetachProcess(0);
    _exit(faults);
  }
  EXPECT_EQ(WaitFor(child), 0);
  EXPECT_EQ(ServerState_Process(), parent_block);
  ServerState_DetachProcess(0);
}

TEST_F(StateTest, ThreadBlockCountedAndReleased) {
  EXPECT_EQ(ServerState_HasThread(0), 0);
  ServerState_AttachThread();
  ServerState_AttachThread();
  EXPECT_EQ(ServerState_HasThread(0), 1);
  EXPECT_EQ(g_seen.thread_attach, 1);
  *static_cast<uintptr_t*>(ServerState_ThreadWord(g_thread_word)) = 77;
  ServerState_DetachThread(0);
  EXPECT_EQ(g_seen.thread_detach, 0);
  ServerState_DetachThread(0);
  EXPECT_EQ(g_seen.thread_detach, 1);
  EXPECT_EQ(g_seen.word_in_detach, 77u);
  EXPECT_EQ(ServerState_HasThread(0), 0);
  EXPECT_EQ(ServerState_ThreadBlock(), nullptr);
}

// A detach hook run on one thread for another thread's block reads that
// block's words; the other thread, ending later, leaves the released block
// alone.
TEST_F(StateTest, DetachHookReadsTheReleasedThreadsWords) {
  ServerState_AttachThread();
  std::atomic<uint32_t> worker_id{0};
  std::atomic<bool> detached{false};
  auto worker = sys::Thread::Start([&] {
    ServerState_AttachThread();
    *static_cast<uintptr_t*>(ServerState_ThreadWord(g_thread_word)) = 4242;
    worker_id = sys::CurrentThreadId();
    while (!detached) sys::Sleep(1);
  });
  ASSERT_TRUE(worker);
  while (worker_id == 0) sys::Sleep(1);
  *static_cast<uintptr_t*>(ServerState_ThreadWord(g_thread_word)) = 1;
  EXPECT_EQ(ServerState_HasThread(worker_id), 1);
  ServerState_DetachThread(worker_id);
  EXPECT_EQ(g_seen.word_in_detach, 4242u);
  EXPECT_EQ(ServerState_HasThread(worker_id), 0);
  detached = true;
  EXPECT_TRUE(worker->Wait(sys::kInfinite));
  EXPECT_EQ(g_seen.thread_detach, 1);
  EXPECT_EQ(*static_cast<uintptr_t*>(ServerState_ThreadWord(g_thread_word)), 1u);
  ServerState_DetachThread(0);
}

// After another thread released its block, a thread has no block: its slot
// is not read again, and its next attach makes a new, zero-filled block.
TEST_F(StateTest, ABlockReleasedByAnotherThreadIsNotReused) {
  ServerState_AttachThread();
  std::atomic<uint32_t> worker_id{0};
  std::atomic<bool> detached{false};
  struct After {
    bool block = true, word = true, pool = true;  // each still there after the release
    int has = -1;
    uintptr_t fresh_word = 1;  // the word in the block of the new attach
    bool fresh_block = false;
  } after;
  auto worker = sys::Thread::Start([&] {
    ServerState_AttachThread();
    *static_cast<uintptr_t*>(ServerState_ThreadWord(g_thread_word)) = 31;
    worker_id = sys::CurrentThreadId();
    while (!detached) sys::Sleep(1);
    after.block = ServerState_ThreadBlock() != nullptr;
    after.word = ServerState_ThreadWord(g_thread_word) != nullptr;
    after.pool = ServerState_ThreadPool() != nullptr;
    after.has = ServerState_HasThread(0);
    ServerState_AttachThread();
    after.fresh_block = ServerState_ThreadBlock() != nullptr;
    if (void* word = ServerState_ThreadWord(g_thread_word)) after.fresh_word = *static_cast<uintptr_t*>(word);
    ServerState_DetachThread(0);
  });
  ASSERT_TRUE(worker);
  while (worker_id == 0) sys::Sleep(1);
  ServerState_DetachThread(worker_id);
  EXPECT_EQ(g_seen.word_in_detach, 31u);
  detached = true;
  EXPECT_TRUE(worker->Wait(sys::kInfinite));
  EXPECT_FALSE(after.block);
  EXPECT_FALSE(after.word);
  EXPECT_FALSE(after.pool);
  EXPECT_EQ(after.has, 0);
  EXPECT_TRUE(after.fresh_block);
  EXPECT_EQ(after.fresh_word, 0u);
  EXPECT_EQ(g_seen.thread_attach, 3);  // main, the worker, the worker again
  EXPECT_EQ(g_seen.thread_detach, 2);  // both of the worker's blocks, each once
  ServerState_DetachThread(0);
}

TEST_F(StateTest, AThreadThatEndsReleasesItsBlock) {
  auto worker = sys::Thread::Start([] {
    ServerState_AttachThread();
    *static_cast<uintptr_t*>(ServerState_ThreadWord(g_thread_word)) = 9;
  });
  ASSERT_TRUE(worker);
  EXPECT_TRUE(worker->Wait(sys::kInfinite));
  EXPECT_EQ(g_seen.thread_attach, 1);
  EXPECT_EQ(g_seen.thread_detach, 1);
  EXPECT_EQ(g_seen.word_in_detach, 9u);
}

// Run looks at its own handle first thing: it must already be stored.
class Worker : public ServerThread {
 public:
  void Run() override {
    own_handle = handle() != nullptr && handle()->id() == sys::CurrentThreadId();
    ran = true;
  }
  std::atomic<bool> ran{false};
  std::atomic<bool> own_handle{false};
};

// The starter and its workers share one processor, so that a worker that
// does not wait for its handle gets to Run before the starter has stored it.
class OneProcessor {
 public:
  OneProcessor() {
    have_saved_ = pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  ~OneProcessor() {
    if (have_saved_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_;  // the thread's processors before
  bool have_saved_;
};

TEST(ServerThreadTest, RunsOnItsOwnThreadAndSeesItsHandle) {
  OneProcessor pinned;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 128; ++i) {
    workers.push_back(std::make_unique<Worker>());
    ServerThread_Start(workers.back().get());
    ASSERT_NE(workers.back()->handle(), nullptr);
  }
  for (auto& w : workers) {
    EXPECT_TRUE(w->handle()->Wait(sys::kInfinite));
    EXPECT_TRUE(w->ran);
    EXPECT_TRUE(w->own_handle);
  }
}

TEST(EntropyTest, FoldsIntoTheBuffer) {
  uint8_t a[32] = {}, b[32] = {};
  Entropy_Gather(a);
  Entropy_Gather(b);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  uint8_t zero[32] = {};
  EXPECT_NE(std::memcmp(a, zero, 32), 0);
}

}  // namespace

namespace {

std::string g_entry_trace;
bool g_start_fails = false;

TEST(ServerEntryTest, AttachRunsInOrderAndUndoesAFailedStart) {
  ServerEntryHooks hooks;
  hooks.start = [] {
    g_entry_trace += "start ";
    EXPECT_NE(ServerState_Process(), nullptr);
    EXPECT_EQ(ServerState_HasThread(0), 0);
    if (g_start_fails) ServerError_ThrowText(kErrInitFailed, kNoSysError, 2, "no start");
  };
  hooks.terminate = [] { g_entry_trace += "terminate "; };
  hooks.release_module = [] {
    g_entry_trace += "release ";
    EXPECT_EQ(ServerState_HasThread(0), 0);  // the thread went first
    EXPECT_NE(ServerState_Process(), nullptr);
  };
  ASSERT_TRUE(ServerEntry_ProcessAttach(hooks));
  EXPECT_EQ(ServerState_HasThread(0), 1);
  ServerEntry_ProcessDetach(hooks);
  EXPECT_EQ(g_entry_trace, "start terminate release ");
  EXPECT_EQ(ServerState_Process(), nullptr);
  EXPECT_EQ(ServerState_HasThread(0), 0);

  g_entry_trace.clear();
  g_start_fails = true;
  EXPECT_FALSE(ServerEntry_ProcessAttach(hooks));
  EXPECT_EQ(g_entry_trace, "start ");
  EXPECT_EQ(ServerState_Process(), nullptr);
  EXPECT_EQ(ServerState_ThreadBlock(), nullptr);  // the global state went too: no slot
  g_start_fails = false;
}

}  // namespace

}  // namespace kelto::srv

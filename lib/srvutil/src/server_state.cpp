// Process and thread state. Locations 1200-1239.
#include "lib/srvutil/server_state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_pool.h"
#include "lib/text/text_error.h"
#include "platform/sys/threads.h"

namespace kelto::srv {

namespace {

constexpr size_t kThreadHeader = 16;  // pool pointer, count, thread id
constexpr unsigned char kReleasedFill = 0xCE;

// Sizes are constant-initialised so that modules may reserve from their own
// static initialisers in any order.
size_t g_thread_size = kThreadHeader;  // bytes of every per-thread block
size_t g_process_size = 0;             // bytes of every per-process block

ServerHookList g_global_hooks;
ServerHookList g_process_hooks;
ServerHookList g_thread_hooks;

int g_global_count = 0;          // ServerState_InitGlobal calls not yet terminated
void* g_global_block = nullptr;  // the global block

// The process list, newest first. Any thread may look a process up at any
// time (every server call finds its process through it); attaches and
// detaches run under the list's lock, and a record is complete before the
// head names it. A forked child holds its parents' records besides its own,
// and may detach one while its other threads look theirs up: the links are
// walked, changed and a record unlinked for freeing under the links' lock,
// which is taken last and around nothing else (the list's lock is held across
// the hooks, which take locks of their own).
std::atomic<ServerProcessRecord*> g_processes{nullptr};
std::recursive_mutex g_process_list_lock;  // recursive: a hook may attach again
std::mutex g_process_links_lock;
// The process last selected: read and replaced by every thread. A thread
// takes it without a look-up only when it is the record that thread last
// found for its own process, so a record is never read through the selection
// that could be another process's being freed.
std::atomic<ServerProcessRecord*> g_selected{nullptr};
thread_local ServerProcessRecord* t_found = nullptr;  // this thread's last look-up
thread_local uint32_t t_found_pid = 0;                // the process it was made for
// The record whose detach hooks run on this thread: the hooks read its words.
thread_local ServerProcessRecord* t_detaching = nullptr;

struct ThreadRecord {
  uint32_t thread_id;  // key
  void* block;         // the per-thread block, from the thread's pool
  ThreadRecord* next;  // next record (older)
};

std::mutex g_thread_list_lock;         // guards g_threads, the records in it and their blocks' counts
ThreadRecord* g_threads = nullptr;     // newest first
// A thread's slot may still name a block that another thread released for it
// (ServerState_DetachThread with its id): only the owner can clear its own
// slot. Each such release advances this count, under the thread-list lock; a
// thread whose last look was at an older count checks its record before it
// trusts its slot again.
std::atomic<uint64_t> g_foreign_releases{0};
thread_local uint64_t t_seen_releases = 0;  // g_foreign_releases when this thread last checked
std::unique_ptr<sys::ThreadSlot> g_slot;  // the thread-local slot, made by a global hook
// While a thread block is being released, the thread releasing it reads that
// block's words.
thread_local void* t_override = nullptr;

ServerPool*& BlockPool(void* block) { return *static_cast<ServerPool**>(block); }
uint32_t& BlockCount(void* block) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(block) + 8); }
uint32_t& BlockThread(void* block) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(block) + 12); }

size_t Round8(size_t n) { return (n + 7) & ~size_t{7}; }

void ReleaseThreadBlock(void* block);

// Under the thread-list lock.
ThreadRecord* FindThread(uint32_t thread_id) {
  for (ThreadRecord* r = g_threads; r != nullptr; r = r->next)
    if (r->thread_id == thread_id) return r;
  return nullptr;
}

// The calling thread's own block (null without one). A slot value whose
// record is gone names a freed block: it is dropped, never read.
void* OwnBlock() {
  if (!g_slot) return nullptr;
  void* block = g_slot->Get();
  if (block == nullptr) return nullptr;
  if (g_foreign_releases.load(std::memory_order_acquire) == t_seen_releases) return block;
  bool valid;
  {
    std::lock_guard<std::mutex> lock(g_thread_list_lock);
    t_seen_releases = g_foreign_releases.load(std::memory_order_relaxed);
    ThreadRecord* record = FindThread(sys::CurrentThreadId());
    valid = record != nullptr && record->block == block;
  }
  if (valid) return block;
  g_slot->Set(nullptr);
  return nullptr;
}

// The slot's destructor: a thread that ends with a block releases it.
// A block that another thread already released has no record any more and
// is left alone.
void ThreadEnded(void* block) {
  uint32_t tid = sys::CurrentThreadId();
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(g_thread_list_lock);
    for (ThreadRecord** p = &g_threads; *p != nullptr; p = &(*p)->next) {
      if ((*p)->block == block && (*p)->thread_id == tid) {
        *p = (*p)->next;
        found = true;
        break;
      }
    }
  }
  if (found) ReleaseThreadBlock(block);
}

// Runs the thread's detach hooks and frees block, record and pool. The record
// is already unlinked; it lives in the thread's pool, which goes as a whole.
void ReleaseThreadBlock(void* block) {
  void* saved = t_override;
  t_override = block;
  ServerState_RunDetachHooks(&g_thread_hooks, block);
  t_override = saved;
  ServerPool* pool = BlockPool(block);
  std::memset(block, kReleasedFill, g_thread_size);
  ServerHeap_Free(block);
  ServerPool_Destroy(pool);
}

void SlotAttach(void*) {
  g_slot = sys::ThreadSlot::Create(&ThreadEnded);
  if (!g_slot) ServerError_Throw(kErrGeneral, kNoSysError, 1200, kMsgNoMemory);
}
void SlotDetach(void*) { g_slot.reset(); }

// Seeds the C random numbers with what differs between runs and processes.
void SeedAttach(void*) {
  void* probe = ServerPool_Alloc(1, nullptr, 0);
  int local = 0;
  auto seed = reinterpret_cast<uintptr_t>(probe) ^ static_cast<uintptr_t>(std::time(nullptr)) ^
              reinterpret_cast<uintptr_t>(&local);
  ServerHeap_Free(probe);
  std::srand(static_cast<unsigned>(seed ^ (seed >> 32)));
}

ServerHookNode g_slot_hook;
ServerHookNode g_seed_hook;

// The library's own global hooks, registered at load.
const bool g_hooks_registered = [] {
  HookNode_Init(&g_slot_hook, &SlotAttach, &SlotDetach, 0);
  HookList_Insert(&g_global_hooks, &g_slot_hook);
  HookNode_Init(&g_seed_hook, &SeedAttach, nullptr, 0);
  HookList_Insert(&g_global_hooks, &g_seed_hook);
  return true;
}();

void Unlink(ServerHookList* list, ServerHookNode* node) {
  (node->prev ? node->prev->next : list->head) = node->next;
  (node->next ? node->next->prev : list->tail) = node->prev;
  node->next = node->prev = nullptr;
}

void InsertAfter(ServerHookList* list, ServerHookNode* after, ServerHookNode* node) {
  node->prev = after;
  node->next = after ? after->next : list->head;
  (node->next ? node->next->prev : list->tail) = node;
  (after ? after->next : list->head) = node;
}

}  // namespace

// ---- Hooks ----

void HookNode_Init(ServerHookNode* node, ServerHookFn attach, ServerHookFn detach, int order) {
  *node = ServerHookNode{};
  node->attach = attach;
  node->detach = detach;
  node->order = order;
}

void HookList_Insert(ServerHookList* list, ServerHookNode* node) {
  node->attached = false;
  // After the last node that runs no later than this one: every group keeps
  // the order of registration.
  ServerHookNode* after = list->tail;
  while (after != nullptr && after->order < node->order) after = after->prev;
  InsertAfter(list, after, node);
}

void ServerState_RunAttachHooks(ServerHookList* list, void* argument) {
  for (ServerHookNode* node = list->head; node != nullptr; node = node->next) {
    try {
      if (node->attach) node->attach(argument);
      node->attached = true;
    } catch (...) {
      for (ServerHookNode* back = node; back != nullptr; back = back->prev) {
        try {
          if (back->detach) back->detach(argument);
        } catch (...) {
        }
      }
      while (list->head != nullptr) Unlink(list, list->head);
      throw;
    }
  }
}

void ServerState_RunDetachHooks(ServerHookList* list, void* argument) {
  for (ServerHookNode* node = list->tail; node != nullptr; node = node->prev) {
    try {
      if (node->detach) node->detach(argument);
    } catch (...) {
    }
  }
}

ServerHookList* ServerState_GlobalHooks() { return &g_global_hooks; }
ServerHookList* ServerState_ProcessHooks() { return &g_process_hooks; }
ServerHookList* ServerState_ThreadHooks() { return &g_thread_hooks; }

// ---- Reservations ----

size_t ServerState_ReserveThreadBytes(size_t count) {
  size_t offset = g_thread_size;
  g_thread_size += Round8(count);
  return offset;
}

size_t ServerState_ReserveProcessBytes(size_t count) {
  size_t offset = g_process_size;
  g_process_size += Round8(count);
  return offset;
}

size_t ServerState_ThreadBlockSize() { return g_thread_size; }
size_t ServerState_ProcessBlockSize() { return g_process_size; }

// ---- Global level ----

// The record-text codec raises server errors, with their message texts, in
// every deliverable that holds this state.
[[noreturn]] void RaiseTextError(uint32_t location, uint32_t message_id) {
  ServerError_Throw(kErrGeneral, kNoSysError, location, message_id);
}

void ServerState_InitGlobal() {
  text::TextError_SetRaiser(&RaiseTextError);
  if (g_global_count == 0) {
    void* block = ServerPool_Alloc(0, nullptr, kPoolZeroFill | kPoolNoRetry);
    if (block == nullptr) return;
    try {
      ServerState_RunAttachHooks(&g_global_hooks, nullptr);
    } catch (...) {
      ServerHeap_Free(block);
      throw;
    }
    g_global_block = block;
  }
  ++g_global_count;
}

void ServerState_TermGlobal() {
  if (g_global_count == 0) return;
  if (--g_global_count == 0) {
    ServerState_RunDetachHooks(&g_global_hooks, nullptr);
    std::memset(g_global_block, kReleasedFill, ServerPool_BlockSize(g_global_block));
    ServerHeap_Free(g_global_block);
    g_global_block = nullptr;
  }
}

// ---- Process level ----

namespace {

// Every handle check asks which process it runs in, so the id is kept
// rather than asked of the system each time. It is kept on a page the kernel
// empties in the child at every fork, whichever way it is made (fork, _Fork
// or a bare clone, none of which need run fork handlers): the child's threads
// find no id there and read their own. A vfork child shares the page, but it
// may only exec or exit. Without such a page every look asks the system.
struct KeptProcessId {
  std::atomic<uint32_t> pid;
};

// Made when the library loads and never unmapped: a look made while the
// process ends must not find it gone. Before it is made, looks ask the
// system.
KeptProcessId* const g_kept_pid = []() -> KeptProcessId* {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (madvise(p, size, MADV_WIPEONFORK) != 0) {
    munmap(p, size);
    return nullptr;
  }
  return new (p) KeptProcessId{};
}();

uint32_t CurrentProcessId() {
  KeptProcessId* kept = g_kept_pid;
  if (kept == nullptr) return static_cast<uint32_t>(getpid());
  uint32_t pid = kept->pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    kept->pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

ServerProcessRecord* ServerState_FindProcess(uint32_t process_id) {
  std::lock_guard<std::mutex> links(g_process_links_lock);
  for (ServerProcessRecord* r = g_processes.load(std::memory_order_acquire); r != nullptr; r = r->next)
    if (r->process_id == process_id) return r;
  return nullptr;
}

namespace {

void Select(ServerProcessRecord* record) { g_selected.store(record, std::memory_order_release); }

// Under the list's lock.
void UnlinkProcess(ServerProcessRecord* record) {
  std::lock_guard<std::mutex> links(g_process_links_lock);
  ServerProcessRecord* head = g_processes.load(std::memory_order_relaxed);
  if (head == record) {
    g_processes.store(record->next, std::memory_order_release);
    return;
  }
  for (ServerProcessRecord* r = head; r != nullptr; r = r->next) {
    if (r->next == record) {
      r->next = record->next;
      return;
    }
  }
}

// The calling process's record, selected (null when it is not attached). The
// selection is the record's own: its id is read from it, so no thread can see
// one process's id paired with another's record.
ServerProcessRecord* SelectedRecord() {
  if (t_detaching != nullptr) return t_detaching;
  const uint32_t pid = CurrentProcessId();
  ServerProcessRecord* record = g_selected.load(std::memory_order_acquire);
  if (record != nullptr && record == t_found && t_found_pid == pid) return record;
  record = ServerState_FindProcess(pid);
  Select(record);
  t_found = record;
  t_found_pid = pid;
  return record;
}

void FreeProcess(ServerProcessRecord* record) {
  std::memset(record->block, kReleasedFill, ServerPool_BlockSize(record->block));
  ServerHeap_Free(record->block);
  ServerPool_Destroy(record->pool);
  ServerHeap_Free(record);
}

}  // namespace

void ServerState_AttachProcess() {
  const uint32_t pid = CurrentProcessId();
  std::lock_guard<std::recursive_mutex> hold(g_process_list_lock);
  if (ServerProcessRecord* existing = ServerState_FindProcess(pid)) {
    ++existing->count;
    return;
  }
  auto* record = std::construct_at(
      static_cast<ServerProcessRecord*>(ServerPool_Alloc(sizeof(ServerProcessRecord), nullptr, 0)));
  record->process_id = pid;
  record->count = 1;
  record->pool = ServerPool_Create(0, 0);
  record->block = ServerPool_Alloc(g_process_size, nullptr, kPoolZeroFill | kPoolNoRetry);
  if (record->block == nullptr) {
    ServerPool_Destroy(record->pool);
    ServerHeap_Free(record);
    ServerError_Throw(kErrGeneral, kNoSysError, 1201, kMsgNoMemory);
  }
  {
    std::lock_guard<std::mutex> links(g_process_links_lock);
    record->next = g_processes.load(std::memory_order_relaxed);
    g_processes.store(record, std::memory_order_release);
  }
  Select(record);
  try {
    ServerState_RunAttachHooks(&g_process_hooks, record);
  } catch (...) {
    UnlinkProcess(record);
    Select(nullptr);
    FreeProcess(record);
    throw;
  }
}

void ServerState_DetachProcess(uint32_t process_id) {
  if (process_id == 0) process_id = CurrentProcessId();
  std::lock_guard<std::recursive_mutex> hold(g_process_list_lock);
  ServerProcessRecord* record = ServerState_FindProcess(process_id);
  if (record == nullptr) return;
  if (--record->count != 0) return;
  // The hooks on this thread read the record's words; other threads go on
  // finding their own process.
  ServerProcessRecord* const outer = t_detaching;
  t_detaching = record;
  ServerState_RunDetachHooks(&g_process_hooks, record);
  t_detaching = outer;
  UnlinkProcess(record);
  Select(nullptr);  // before the free: no thread may select the record afterwards
  FreeProcess(record);
}

void* ServerState_Process() {
  ServerProcessRecord* record = SelectedRecord();
  return record ? record->block : nullptr;
}

void* ServerState_ProcessWord(size_t offset) {
  void* block = ServerState_Process();
  return block ? static_cast<char*>(block) + offset : nullptr;
}

ServerPool* ServerState_ProcessPool() {
  ServerProcessRecord* record = SelectedRecord();
  return record ? record->pool : nullptr;
}

// ---- Thread level ----

void* ServerState_ThreadBlock() {
  if (t_override != nullptr) return t_override;
  return OwnBlock();
}

void* ServerState_ThreadWord(size_t offset) {
  void* block = ServerState_ThreadBlock();
  return block ? static_cast<char*>(block) + offset : nullptr;
}

ServerPool* ServerState_ThreadPool() {
  void* block = ServerState_ThreadBlock();
  return block ? BlockPool(block) : nullptr;
}

void ServerState_AttachThread() {
  if (!g_slot) ServerError_ThrowText(kErrGeneral, kNoSysError, 1202, "Thread state is not initialised.");
  uint32_t tid = sys::CurrentThreadId();
  // The record list decides whether the thread is attached, not the slot:
  // the slot may name a block that another thread has released.
  {
    std::lock_guard<std::mutex> lock(g_thread_list_lock);
    if (ThreadRecord* existing = FindThread(tid)) {
      ++BlockCount(existing->block);
      g_slot->Set(existing->block);
      return;
    }
    t_seen_releases = g_foreign_releases.load(std::memory_order_relaxed);
  }
  g_slot->Set(nullptr);
  ServerPool* pool = ServerPool_Create(0, kPoolNoLock);
  void* block = nullptr;
  ThreadRecord* record = nullptr;
  try {
    record = static_cast<ThreadRecord*>(ServerPool_Alloc(sizeof(ThreadRecord), pool, 0));
    block = ServerPool_Alloc(g_thread_size, pool, kPoolZeroFill);
  } catch (...) {
    ServerPool_Destroy(pool);
    throw;
  }
  *record = ThreadRecord{tid, block, nullptr};
  {
    std::lock_guard<std::mutex> lock(g_thread_list_lock);
    record->next = g_threads;
    g_threads = record;
  }
  BlockPool(block) = pool;
  BlockCount(block) = 1;
  BlockThread(block) = tid;
  g_slot->Set(block);
  try {
    ServerState_RunAttachHooks(&g_thread_hooks, block);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(g_thread_list_lock);
      for (ThreadRecord** p = &g_threads; *p != nullptr; p = &(*p)->next) {
        if (*p == record) {
          *p = record->next;
          break;
        }
      }
    }
    g_slot->Set(nullptr);
    ServerPool_Destroy(pool);
    throw;
  }
}

void ServerState_DetachThread(uint32_t thread_id) {
  if (OwnBlock() == nullptr) return;
  uint32_t self = sys::CurrentThreadId();
  if (thread_id == 0) thread_id = self;
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_thread_list_lock);
    for (ThreadRecord** p = &g_threads; *p != nullptr; p = &(*p)->next) {
      if ((*p)->thread_id != thread_id) continue;
      block = (*p)->block;
      if (--BlockCount(block) != 0) return;
      *p = (*p)->next;
      // The other thread's slot keeps naming the block; the count tells it
      // to look again.
      if (thread_id != self) g_foreign_releases.fetch_add(1, std::memory_order_release);
      break;
    }
  }
  if (block == nullptr) return;
  if (thread_id == self) g_slot->Set(nullptr);
  ReleaseThreadBlock(block);
}

int ServerState_HasThread(uint32_t thread_id) {
  if (!g_slot) return 0;
  if (thread_id == 0) thread_id = sys::CurrentThreadId();
  std::lock_guard<std::mutex> lock(g_thread_list_lock);
  return FindThread(thread_id) != nullptr ? 1 : 0;
}

}  // namespace kelto::srv

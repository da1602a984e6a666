// Process and thread state. The servers keep no per-process data in plain
// globals: state lives in blocks selected at run time, at three levels. The
// global block exists once per loaded library; each attached process has a
// per-process block, found in a list by process id; each attached thread has
// a per-thread block reached through one thread-local slot. Every module
// reserves its words in these blocks at start-up, before any block exists,
// and registers hooks that run when a block is made and before it is
// released. A released block is filled with the byte 0xCE before it is freed.
//
// Per-thread block layout (in memory only):
//   offset 0   the thread's pool (ServerPool*), unlocked, owns the block
//   offset 8   count of attaches not yet detached (u32)
//   offset 16  words handed out by ServerState_ReserveThreadBytes
//
// A thread that ends while it holds a block has the block released on its
// way out (its detach hooks run with the per-thread words of that block), so
// no explicit detach is needed for threads that simply return.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::srv {

class ServerPool;

// ---- Hooks ----

using ServerHookFn = void (*)(void* argument);

// A start-up hook; owned by the module that registers it and kept alive for
// as long as it is in a list.
struct ServerHookNode {
  ServerHookNode* next = nullptr;  // next in its list (runs later)
  ServerHookNode* prev = nullptr;  // previous in its list
  int order = 0;                   // 1 run first, -1 run last, 0 in between
  ServerHookFn attach = nullptr;   // called with the new block's argument, may raise
  ServerHookFn detach = nullptr;   // called before the block is released; exceptions ignored
  bool attached = false;           // set once attach has returned
};

struct ServerHookList {
  ServerHookNode* head = nullptr;  // runs first
  ServerHookNode* tail = nullptr;  // runs last
};

void HookNode_Init(ServerHookNode* node, ServerHookFn attach, ServerHookFn detach, int order);
// Places the node by its order: order-1 hooks before order-0 hooks before
// order -1 hooks, each group in the order it was registered.
void HookList_Insert(ServerHookList* list, ServerHookNode* node);
// Attach runs head to tail. When a callback raises, the detach callbacks of
// that node and of every node before it run from it back to the head (their
// exceptions ignored), the list is emptied and the error is raised again.
void ServerState_RunAttachHooks(ServerHookList* list, void* argument);
// Tail to head, exceptions ignored.
void ServerState_RunDetachHooks(ServerHookList* list, void* argument);

// The three lists. Global hooks get no argument; process hooks the
// ServerProcessRecord; thread hooks the thread block.
ServerHookList* ServerState_GlobalHooks();
ServerHookList* ServerState_ProcessHooks();
ServerHookList* ServerState_ThreadHooks();

// ---- Reservations (start-up, before any block exists) ----

// The offset of `count` bytes (raised to a multiple of 8) in every per-thread
// or per-process block.
size_t ServerState_ReserveThreadBytes(size_t count);
size_t ServerState_ReserveProcessBytes(size_t count);
size_t ServerState_ThreadBlockSize();
size_t ServerState_ProcessBlockSize();

// ---- Global level ----

// Counted; the first call makes the global block and runs the global hooks
// (among them the one that makes the thread-local slot), the last
// ServerState_TermGlobal runs their detach hooks and frees the block.
void ServerState_InitGlobal();
void ServerState_TermGlobal();

// ---- Process level ----

struct ServerProcessRecord {
  uint32_t process_id = 0;              // key
  void* block = nullptr;                // the per-process block, zero-filled
  ServerProcessRecord* next = nullptr;  // next record (older)
  ServerPool* pool = nullptr;           // a locked pool of the process, made and destroyed with the block
  uint16_t count = 0;                   // attaches not yet detached
};

void ServerState_AttachProcess();
// 0: the calling process.
void ServerState_DetachProcess(uint32_t process_id);
ServerProcessRecord* ServerState_FindProcess(uint32_t process_id);
// Selects the calling process's record and returns its block (null when the
// process is not attached).
void* ServerState_Process();
// A word of the per-process block: the selected block plus the offset.
void* ServerState_ProcessWord(size_t offset);
ServerPool* ServerState_ProcessPool();

// ---- Thread level ----

// Counts the calling thread's block when the thread list holds a record of
// the thread, else makes a new block.
void ServerState_AttachThread();
// 0: the calling thread. Another thread's block may be released too; that
// thread then has no block, and its next attach makes a new one.
void ServerState_DetachThread(uint32_t thread_id);
int ServerState_HasThread(uint32_t thread_id);
// The block whose words the calling thread reads: the block being released
// while detach hooks run, else the calling thread's own; null without one.
void* ServerState_ThreadBlock();
// A word of that block (null without a block).
void* ServerState_ThreadWord(size_t offset);
ServerPool* ServerState_ThreadPool();

}  // namespace kelto::srv

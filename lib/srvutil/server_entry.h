// The library entry frame of a server deliverable: what its process attach
// and detach run around the deliverable's own start and stop, so that the
// global, per-process and per-thread state of server_state.h exist for every
// exported function. The deliverable calls these from its SYS_PROCESS_ATTACH
// and SYS_PROCESS_DETACH hooks, and ServerEntry_EnterThread at the top of
// every exported function (threads attach lazily on their first call; a
// thread that ends releases its block by itself).
#pragma once

namespace kelto::srv {

struct ServerMsgModule;

struct ServerEntryHooks {
  void (*start)() = nullptr;           // the deliverable's own process state; may raise
  void (*terminate)() = nullptr;       // ends the deliverable's work until its count is 0
  void (*release_module)() = nullptr;  // frees the deliverable's own module record
};

// Process attach: ServerState_InitGlobal, ServerState_AttachProcess,
// hooks.start, ServerState_AttachThread. Any exception undoes the steps
// already done, in reverse, and the answer is false (the load fails).
bool ServerEntry_ProcessAttach(const ServerEntryHooks& hooks);
// Process detach: hooks.terminate, ServerState_DetachThread,
// hooks.release_module, ServerState_DetachProcess, ServerState_TermGlobal.
// Exceptions are dropped.
void ServerEntry_ProcessDetach(const ServerEntryHooks& hooks);
// Thread attach on a thread's first call: gives the thread a block when it
// has none and stores the process's message module record in it.
void ServerEntry_EnterThread(ServerMsgModule* process_module);

}  // namespace kelto::srv

/*
 * Sets up global, process and thread state when a process attaches, running the caller's start
 * hook before the thread is attached, and takes it all down on detach; exceptions from these steps
 * are swallowed.
 */
#include "lib/srvutil/server_entry.h"

#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"

namespace kelto::srv {

bool ServerEntry_ProcessAttach(const ServerEntryHooks& hooks) {
  int done = 0;  // steps that succeeded, to be undone on failure
  try {
    ServerState_InitGlobal();
    done = 1;
    ServerState_AttachProcess();
    done = 2;
    if (hooks.start) hooks.start();
    done = 3;
    ServerState_AttachThread();
    return true;
  } catch (...) {
  }
  try {
    // `done` is 3 only once the start hook has returned and the thread attach has thrown. If start
    // itself throws, it is 2, and neither hook runs.
    if (done >= 3 && hooks.terminate) hooks.terminate();
    if (done >= 3 && hooks.release_module) hooks.release_module();
    if (done >= 2) ServerState_DetachProcess(0);
    if (done >= 1) ServerState_TermGlobal();
  } catch (...) {
  }
  return false;
}

void ServerEntry_ProcessDetach(const ServerEntryHooks& hooks) {
  // Each step gets its own try, so one that throws does not keep the later ones from running.
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (...) {
    }
  };
  if (hooks.terminate) quietly(hooks.terminate);
  quietly([] { ServerState_DetachThread(0); });
  if (hooks.release_module) quietly(hooks.release_module);
  quietly([] { ServerState_DetachProcess(0); });
  quietly([] { ServerState_TermGlobal(); });
}

void ServerEntry_EnterThread(ServerMsgModule* process_module) {
  if (ServerState_HasThread(0) == 0) ServerState_AttachThread();
  ServerMsg_SetThreadModule(process_module);
}

}  // namespace kelto::srv

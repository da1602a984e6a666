// What the infobase tests' helper programs share: the servers' state for the
// process and its thread around the command, the messages made with the US
// English message module, a ServerError of the command printed as
// "error CLASS MESSAGE-ID TEXT" (exit code 1), and the save that meets
// another user's newer pages refreshed and tried again.
#pragma once

#include <cstdio>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "server/api/infobase/infobase.h"
#include "testing/thread_messages.h"

namespace kelto::api::testing {

// Runs `command` (answering the exit code) as said above; its output is
// flushed before the message module goes.
template <class Command>
int HelperMain(Command&& command) {
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  int code = 0;
  {
    kelto::testing::ThreadMessages messages;
    try {
      code = command();
    } catch (const srv::ServerError& e) {
      std::printf("error %d %u %s\n", e.error_class(), e.message_id(), e.text());
      code = 1;
    }
    std::fflush(stdout);
  }
  srv::ServerState_DetachThread(0);
  srv::ServerState_DetachProcess(0);
  srv::ServerState_TermGlobal();
  return code;
}

// Saves; a save that meets another user's newer pages is refreshed and tried
// again, up to kConflictRetries times.
inline void SaveRetryingConflicts(Zezuvaze& ib) {
  for (int attempt = 0;; ++attempt) {
    try {
      ib.Infobase_Save();
      return;
    } catch (const srv::ServerError& e) {
      if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;
      ib.Infobase_RefreshAfterConflict();
    }
  }
}

}  // namespace kelto::api::testing

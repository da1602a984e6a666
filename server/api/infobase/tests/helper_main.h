// What the infobase tests' helper programs share: the servers' state for the
// process and its thread around the command, the messages made with the US
// English message module, a ServerError of the command printed as
// "error CLASS MESSAGE-ID TEXT" (exit code 1).
#pragma once

#include <cstdio>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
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

}  // namespace kelto::api::testing

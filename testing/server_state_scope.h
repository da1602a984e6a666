// Test support: the servers' process and thread state for a scope.
#pragma once

#include "lib/srvutil/server_state.h"

namespace kelto::testing {

// Makes the global, process and thread state of the server utility library
// (as a library's process attach and a thread's first call do) and takes it
// down again in the reverse order. Registry values that the state reads when
// it is made (the page cache's settings) are set before.
class ServerStateScope {
 public:
  ServerStateScope() {
    srv::ServerState_InitGlobal();
    srv::ServerState_AttachProcess();
    srv::ServerState_AttachThread();
  }
  ~ServerStateScope() {
    srv::ServerState_DetachThread(0);
    srv::ServerState_DetachProcess(0);
    srv::ServerState_TermGlobal();
  }
  ServerStateScope(const ServerStateScope&) = delete;
  ServerStateScope& operator=(const ServerStateScope&) = delete;
};

}  // namespace kelto::testing

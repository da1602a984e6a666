// Test support: the server's US English message module on the calling thread
// for a scope, so that raised errors carry their finished texts. The module is
// found beside the test program, as the server finds it beside itself.
#pragma once

#include <cstdint>

#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "platform/sys/module.h"

namespace kelto::testing {

class ThreadMessages {
 public:
  // The server's state must be made first (ServerStateScope).
  ThreadMessages() {
    srv::ServerModule_SetPath(&self_, sys::ModuleOfAddress(sys::ThisModuleAddress()));
    uint16_t used = 0;
    srv::ServerMsg_OpenModule(1033, &used, &module_, &self_);
    srv::ServerMsg_SetThreadModule(module_);
  }
  ~ThreadMessages() {
    srv::ServerMsg_SetThreadModule(nullptr);
    srv::ServerMsg_FreeModule(module_);
    srv::ServerModule_Free(&self_);
  }
  ThreadMessages(const ThreadMessages&) = delete;
  ThreadMessages& operator=(const ThreadMessages&) = delete;

 private:
  srv::ServerModule self_;                  // the test program, to find the module beside it
  srv::ServerMsgModule* module_ = nullptr;  // the message module the thread holds
};

}  // namespace kelto::testing

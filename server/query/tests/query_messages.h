// A test fixture that gives the calling thread the server's US English
// message module, so that raised query errors carry their finished texts.
#pragma once

#include <gtest/gtest.h>

#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"

namespace kelto::query {

class QueryMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    srv::ServerState_InitGlobal();
    srv::ServerState_AttachThread();
    srv::ServerModule_SetPath(&self_, sys::ModuleOfAddress(sys::ThisModuleAddress()));
    uint16_t used = 0;
    srv::ServerMsg_OpenModule(1033, &used, &module_, &self_);
    srv::ServerMsg_SetThreadModule(module_);
  }
  void TearDown() override {
    srv::ServerMsg_SetThreadModule(nullptr);
    srv::ServerMsg_FreeModule(module_);
    srv::ServerModule_Free(&self_);
    srv::ServerState_DetachThread(0);
    srv::ServerState_TermGlobal();
  }

 private:
  srv::ServerModule self_;                  // the test program, to find the module beside it
  srv::ServerMsgModule* module_ = nullptr;  // the message module the thread holds
};

}  // namespace kelto::query

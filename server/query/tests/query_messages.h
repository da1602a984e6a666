// A test fixture that gives the calling thread the server's US English
// message module, so that raised query errors carry their finished texts.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "lib/srvutil/server_state.h"
#include "testing/thread_messages.h"

namespace kelto::query {

class QueryMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    srv::ServerState_InitGlobal();
    srv::ServerState_AttachThread();
    messages_.emplace();
  }
  void TearDown() override {
    messages_.reset();
    srv::ServerState_DetachThread(0);
    srv::ServerState_TermGlobal();
  }

 private:
  std::optional<kelto::testing::ThreadMessages> messages_;
};

}  // namespace kelto::query

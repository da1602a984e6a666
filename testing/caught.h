// Test support: the server error that a call raises.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "lib/srvutil/server_error.h"

namespace kelto::testing {

// Runs the call and answers the ServerError it raised; a call that raises
// nothing fails the test and answers an empty error.
template <class Raise>
srv::ServerError Caught(Raise&& raise) {
  try {
    std::forward<Raise>(raise)();
  } catch (const srv::ServerError& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return srv::ServerError();
}

}  // namespace kelto::testing

// Tests: the ServerError that a call raises.
#pragma once

#include <gtest/gtest.h>

#include "lib/srvutil/server_error.h"

namespace kelto::srv {

template <class Raise>
ServerError Caught(Raise&& raise) {
  try {
    raise();
  } catch (const ServerError& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return ServerError();
}

}  // namespace kelto::srv

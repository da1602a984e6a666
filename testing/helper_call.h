// One command to a helper program that answers each line it reads on its
// standard input with one line on its standard output ("ok", "err 32", ...).
// Header-only over platform/sys, which the tests that use it link.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/sys/process.h"

namespace kelto::testing {

// The helper's next answer line, or "<no answer>" (nothing within
// `timeout_ms`) or "<helper ended>": for a command sent before whose answer
// has not come yet.
inline std::string HelperAnswer(sys::Process& helper, int timeout_ms) {
  std::string answer;
  for (;;) {
    struct pollfd pfd = {helper.stdout_fd(), POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) != 1) return "<no answer>";
    char c;
    if (read(helper.stdout_fd(), &c, 1) != 1) return "<helper ended>";
    if (c == '\n') return answer;
    answer += c;
  }
}

// Sends `command` and gives back the answer line, or "<write failed>" or
// what `HelperAnswer` gives.
inline std::string HelperCall(sys::Process& helper, const std::string& command, int timeout_ms) {
  const std::string line = command + "\n";
  if (write(helper.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return "<write failed>";
  return HelperAnswer(helper, timeout_ms);
}

}  // namespace kelto::testing

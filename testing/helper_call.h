// One command to a helper program that answers each line it reads on its
// standard input with one line on its standard output ("ok", "err 32", ...).
// Header-only over platform/sys, which the tests that use it link.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/sys/process.h"

namespace kelto::testing {

// Sends `command` and gives back the answer line, or "<write failed>",
// "<no answer>" (nothing within `timeout_ms`) or "<helper ended>".
inline std::string HelperCall(sys::Process& helper, const std::string& command, int timeout_ms) {
  const std::string line = command + "\n";
  if (write(helper.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return "<write failed>";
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

}  // namespace kelto::testing

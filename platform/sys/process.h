// Processes: programs started from an argument vector (never through a
// shell, so no argument is ever parsed as a command), waited for with a
// time-out, and killed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelto::sys {

// The calling process's identifier.
uint32_t CurrentProcessId();

struct ProcessOptions {
  // The program's whole environment as "NAME=value" entries; unset: a copy
  // of this process's environment.
  std::optional<std::vector<std::string>> environment;
  bool pipe_stdin = false;   // the program's standard input is stdin_fd()
  bool pipe_stdout = false;  // the program's standard output is stdout_fd()
};

// A started program. Destroying the handle closes the pipes but does not stop
// the program.
class Process {
 public:
  // Starts argv[0] (a path when it holds a '/', else a name looked up in
  // PATH) with the arguments argv. Null with the last error set when the
  // program cannot be started (kErrorFileNotFound when it does not exist).
  static std::unique_ptr<Process> Start(std::span<const std::string> argv,
                                        const ProcessOptions& options = {});

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // 0 once the program has ended, kWaitTimeout while it still runs after
  // `timeout_ms` (kInfinite: without limit); kWaitFailed, with the last
  // error set, when its end cannot be collected.
  uint32_t Wait(uint32_t timeout_ms);
  // The exit status once ended; 128 + the signal number for a program that a
  // signal ended; -1 while it runs.
  int exit_code() const { return exit_code_; }

  // Ends the program at once (SIGKILL). False when it has already been waited
  // for.
  bool Kill();

  // Pipe ends of the options' redirections, else -1. Writing to the input of
  // a program that has ended raises SIGPIPE unless the caller ignores it.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  void CloseStdin();  // the program reads end of file

  struct Made {  // only Start makes handles
   private:
    Made() = default;
    friend class Process;
  };
  Process(Made, pid_t pid, int pidfd, int stdin_fd, int stdout_fd)
      : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}

 private:
  bool Reap(bool block);  // collects the exit status; true once ended

  pid_t pid_;           // the program's process
  int pidfd_;           // a descriptor that polls readable when it ends, or -1
  int stdin_fd_;        // write end of its standard input, or -1
  int stdout_fd_;       // read end of its standard output, or -1
  int exit_code_ = -1;  // see exit_code()
  bool reaped_ = false; // the exit status was collected; pid_ is gone
};

}  // namespace kelto::sys

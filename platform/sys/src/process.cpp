/*
 * Starts a child program with optional pipes on its standard input and output, then waits for it,
 * kills it and collects its exit status. Start gives the object the pid, a pidfd and the parent's
 * pipe ends, or answers null with the last error set. Wait and the destructor collect the status
 * through Reap, which calls waitpid and records the result once. After that the pid may name an
 * unrelated process, so the methods check reaped_ before they use it.
 */
#include "platform/sys/process.h"

#include "platform/sys/last_error.h"
#include "platform/sys/sync.h"
#include "platform/sys/ticks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kelto::sys {

namespace {

// Closes both descriptors of a pipe that are still open.
void ClosePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

// The program cannot be waited for (its status went elsewhere, as when this
// process ignores SIGCHLD).
uint32_t WaitFailed() {
  SetLastErrorFromErrno();
  return kWaitFailed;
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::unique_ptr<Process> Process::Start(std::span<const std::string> argv,
                                        const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (const std::string& entry : *options.environment)
      env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }

  // -1 marks an end that is not open, so the cleanup paths skip it.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see end of
  // file. The dup2 copies below do not carry the flag.
  if ((options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && pipe2(out, O_CLOEXEC) != 0)) {
    SetLastErrorFromErrno();
    ClosePipe(in);
    ClosePipe(out);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  pid_t pid = 0;
  char** envp = options.environment ? env.data() : environ;
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp)
                        : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed whether or not the spawn worked: while we held out[1], a reader of
  // out[0] would never see end of file.
  if (in[0] >= 0) close(in[0]);
  if (out[1] >= 0) close(out[1]);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    if (in[1] >= 0) close(in[1]);
    if (out[0] >= 0) close(out[0]);
    return nullptr;
  }
  // -1 on kernels without it: Wait then polls.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::make_unique<Process>(Made{}, pid, pidfd, in[1], out[0]);
}

Process::~Process() {
  CloseStdin();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (!reaped_) Reap(false);  // an ended program leaves no zombie behind
  if (pidfd_ >= 0) close(pidfd_);
}

// False means still running or waitpid failed; in the second case errno holds the reason, which
// WaitFailed reads.
bool Process::Reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  reaped_ = true;
  // A program killed by SIGKILL (9) gives 128 + 9 = 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status)
               : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                     : -1;
  return true;
}

uint32_t Process::Wait(uint32_t timeout_ms) {
  if (Reap(false)) return 0;
  if (timeout_ms == kInfinite) return Reap(true) ? 0 : WaitFailed();
  const uint32_t start = GetTickCount();
  for (;;) {
    // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    const uint32_t elapsed = GetTickCount() - start;
    if (elapsed >= timeout_ms) return Reap(false) ? 0 : kWaitTimeout;
    const uint32_t left = timeout_ms - elapsed;
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      // poll takes a signed int, so a longer wait is done in rounds.
      const int wait = left > 1000000u ? 1000000 : static_cast<int>(left);
      // A pidfd turns readable when the process ends, so the blocking Reap returns promptly.
      if (poll(&fd, 1, wait) > 0) return Reap(true) ? 0 : WaitFailed();
    } else {
      Sleep(left < 5 ? left : 5);
    }
    if (Reap(false)) return 0;
  }
}

bool Process::Kill() {
  if (reaped_) return false;
  return kill(pid_, SIGKILL) == 0;
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

}  // namespace kelto::sys

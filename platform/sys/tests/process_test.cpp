/*
 * Starts real child processes, mostly a small helper program whose first argument picks what it
 * does, and checks arguments, environment, pipes, exit codes, waiting and killing. RunHelper
 * covers the common path: start, read the output to its end, wait, then take the exit code. Tests
 * that need standard input, a timeout or a failed start call Process::Start themselves.
 */
#include "platform/sys/process.h"

#include "platform/sys/last_error.h"
#include "platform/sys/ticks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelto::sys {

namespace {

std::string HelperPath() {
  const char* bin = std::getenv("KELTO_BIN_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/sys_test_helper";
}

// Runs the helper with `args` and gives back its exit code and what it wrote.
int RunHelper(std::vector<std::string> args, std::string* output,
        sys::ProcessOptions options = {}) {
  args.insert(args.begin(), HelperPath());
  // Set here whatever the caller passed, since the loop below reads from this pipe.
  options.pipe_stdout = true;
  auto process = sys::Process::Start(args, options);
  // Lies outside the range of exit codes and differs from the -1 of a running process, so a failed
  // start cannot pass for a result.
  if (process == nullptr) return -1000;
  char buffer[256];
  ssize_t n;
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // waiting first could then hold up both sides.
  while ((n = read(process->stdout_fd(), buffer, sizeof buffer)) > 0)
    output->append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(process->Wait(20000), 0u);
  return process->exit_code();
}

TEST(Processes, ArgumentsArriveAsGivenWithoutAShell) {
  std::string out;
  EXPECT_EQ(RunHelper({"args", "two words", "; echo hi", "$HOME", "*", "'\"", ""}, &out), 0);
  // One line per argument after "args"; the empty last argument gives the blank line at the end.
  EXPECT_EQ(out, "two words\n; echo hi\n$HOME\n*\n'\"\n\n");
}

TEST(Processes, ExitCodesComeBack) {
  // 255 is the largest status an exiting process can hand back in full.
  for (int code : {0, 3, 255}) {
    std::string out;
    EXPECT_EQ(RunHelper({"exit", std::to_string(code)}, &out), code);
  }
}

TEST(Processes, EnvironmentIsInheritedOrReplaced) {
  setenv("KELTO_PROCESS_PROBE", "inherited", 1);
  std::string out;
  EXPECT_EQ(RunHelper({"env", "KELTO_PROCESS_PROBE"}, &out), 0);
  EXPECT_EQ(out, "inherited\n");

  sys::ProcessOptions options;
  // The list replaces the environment instead of adding to it, which is why the probe set above
  // reads as unset in the last run.
  options.environment = std::vector<std::string>{"KELTO_OTHER=given"};
  out.clear();
  EXPECT_EQ(RunHelper({"env", "KELTO_OTHER"}, &out, options), 0);
  EXPECT_EQ(out, "given\n");
  out.clear();
  EXPECT_EQ(RunHelper({"env", "KELTO_PROCESS_PROBE"}, &out, options), 0);
  EXPECT_EQ(out, "<unset>\n");
}

TEST(Processes, StandardInputAndOutputThroughPipes) {
  sys::ProcessOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto process = sys::Process::Start(std::vector<std::string>{HelperPath(), "echo"}, options);
  ASSERT_NE(process, nullptr);
  const std::string text = "line one\nline two\n";
  ASSERT_EQ(write(process->stdin_fd(), text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  // A pipe's reader sees end of file only when the writing end is closed, so this must precede the
  // loop that reads until the helper's output ends.
  process->CloseStdin();
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = read(process->stdout_fd(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(out, text);
  EXPECT_EQ(process->Wait(20000), 0u);
  EXPECT_EQ(process->exit_code(), 0);
}

TEST(Processes, WaitTimesOutAndKillEnds) {
  auto process = sys::Process::Start(std::vector<std::string>{HelperPath(), "sleep"});
  ASSERT_NE(process, nullptr);
  EXPECT_NE(process->pid(), sys::CurrentProcessId());
  const uint32_t start = sys::GetTickCount();
  EXPECT_EQ(process->Wait(30), sys::kWaitTimeout);
  // Unsigned subtraction gives the right span even if the tick count wraps between the two
  // readings.
  EXPECT_GE(sys::GetTickCount() - start, 30u);
  // The timed-out wait has not collected the child, so there is no exit code yet.
  EXPECT_EQ(process->exit_code(), -1);
  ASSERT_TRUE(process->Kill());
  EXPECT_EQ(process->Wait(sys::kInfinite), 0u);
  // Death by a signal is reported as 128 plus its number, as shells do: 137 for SIGKILL.
  EXPECT_EQ(process->exit_code(), 128 + SIGKILL);
  EXPECT_FALSE(process->Kill());  // already collected
}

TEST(Processes, ProgramsAreFoundByPathOrInPath) {
  // A name without a slash is looked up in PATH.
  auto found = sys::Process::Start(std::vector<std::string>{"true"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Wait(20000), 0u);
  EXPECT_EQ(found->exit_code(), 0);

  for (const char* missing : {"/nonexistent/program", "kelto-no-such-program"}) {
    // Cleared on each pass so that the second name cannot succeed on the error left by the first.
    sys::SetLastError(0);
    EXPECT_EQ(sys::Process::Start(std::vector<std::string>{missing}), nullptr);
    EXPECT_EQ(sys::GetLastError(), sys::kErrorFileNotFound) << missing;
  }
  EXPECT_EQ(sys::Process::Start(std::vector<std::string>{}), nullptr);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidParameter);
}

}  // namespace

}  // namespace kelto::sys

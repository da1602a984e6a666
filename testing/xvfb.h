// Support for tests that put real windows on a real X server: finding a
// program on PATH, reading a child's output line by line with a guard time,
// a child process killed when the test leaves, a private Xvfb on a display
// it picks itself, and the folder where screenshots are kept for people to
// look at (<build>/test-output/<area>/). Header-only: the tests that use it
// already link the platform's process layer.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"

namespace kelto::testing {

// The full path of `name` found on PATH, or empty.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// One line from a pipe, giving up after `ms` (a guard against a hung child,
// never part of what a test checks).
inline bool ReadLine(int fd, std::string* line, uint32_t ms) {
  line->clear();
  const uint32_t start = sys::GetTickCount();
  for (;;) {
    const uint32_t spent = sys::GetTickCount() - start;
    if (spent >= ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms - spent)) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// All of a program's output until it ends or `ms` pass.
inline std::string ReadAll(int fd, uint32_t ms) {
  std::string out;
  const uint32_t start = sys::GetTickCount();
  for (;;) {
    const uint32_t spent = sys::GetTickCount() - start;
    if (spent >= ms) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms - spent)) <= 0) return out;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// A child process that is killed and reaped when the test leaves.
struct Child {
  std::unique_ptr<sys::Process> process;
  ~Child() {
    if (process && process->Wait(0) != 0) {
      process->Kill();
      process->Wait(sys::kInfinite);
    }
  }
};

// This process's environment without what names a display or a Qt platform.
inline std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
        entry.rfind("XAUTHORITY=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  return env;
}

// Starts Xvfb with a screen of `screen` (WxHxD); Xvfb picks a free display
// itself and writes its number to the pipe. `env` gets the environment for
// programs that are to reach it. Use under ASSERT_NO_FATAL_FAILURE.
inline void StartXvfb(const std::string& xvfb, const char* screen, Child* server, std::vector<std::string>* env) {
  sys::ProcessOptions options;
  options.pipe_stdout = true;
  server->process = sys::Process::Start(
      std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, options);
  ASSERT_TRUE(server->process);
  std::string display;
  ASSERT_TRUE(ReadLine(server->process->stdout_fd(), &display, 30000)) << "Xvfb did not start";
  ASSERT_FALSE(display.empty());
  *env = BaseEnvironment();
  env->push_back("DISPLAY=:" + display);
}

// The path of screenshot `name` in <bin_dir>/../test-output/<area>/, with no
// old file there.
inline std::string ShotPath(const std::string& bin_dir, const std::string& area, const std::string& name) {
  const std::string out_dir = bin_dir + "/../test-output/" + area;
  mkdir((bin_dir + "/../test-output").c_str(), 0755);
  mkdir(out_dir.c_str(), 0755);
  const std::string shot = out_dir + "/" + name;
  unlink(shot.c_str());
  return shot;
}

// Runs a screenshot helper (`args`, the program first) on the display `env`
// names. The helper prints "SHOT <file>" for the screenshot it took and
// "SAME <pixels equal> <pixels>" for how much of the screen matches what the
// layer composed: all of it must. Use under ASSERT_NO_FATAL_FAILURE.
inline void ExpectShotAsComposed(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const std::string& shot) {
  sys::ProcessOptions options;
  options.pipe_stdout = true;
  options.environment = env;
  Child helper;
  helper.process = sys::Process::Start(args, options);
  ASSERT_TRUE(helper.process);
  std::vector<std::string> lines;
  std::string line;
  while (ReadLine(helper.process->stdout_fd(), &line, 60000)) lines.push_back(line);
  ASSERT_EQ(helper.process->Wait(30000), 0u);
  EXPECT_EQ(helper.process->exit_code(), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SHOT " + shot);
  long same = 0, of = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "SAME %ld %ld", &same, &of), 2) << lines[1];
  EXPECT_GT(of, 0);
  EXPECT_EQ(same, of);
}

}  // namespace kelto::testing

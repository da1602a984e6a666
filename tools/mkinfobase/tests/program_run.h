// A program beside the test program run to its end: its standard output,
// whole and as lines, and its exit code (-1 when it could not be started).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"

namespace kelto::tools::testing {

struct ProgramRun {
  std::string output;
  std::vector<std::string> lines;
  int code = -1;
};

inline ProgramRun RunProgram(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/" + program);
  sys::ProcessOptions options;
  options.pipe_stdout = true;
  ProgramRun run;
  std::unique_ptr<sys::Process> process = sys::Process::Start(args, options);
  if (!process) return run;
  char buffer[65536];
  for (ssize_t n; (n = read(process->stdout_fd(), buffer, sizeof buffer)) > 0;) run.output.append(buffer, size_t(n));
  process->Wait(sys::kInfinite);
  run.code = process->exit_code();
  std::string line;
  for (char c : run.output) {
    if (c != '\n') {
      line += c;
      continue;
    }
    run.lines.push_back(line);
    line.clear();
  }
  return run;
}

}  // namespace kelto::tools::testing

// What the infobase tests share: the fixture that gives each test its own
// folder, registry folder and temporary folder, the usable memory, a US
// English locale, the servers' state and the message module; and a run of
// one of the helper programs built beside the test program, its output read
// line by line; and a commit hook that cuts one commit short.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace kelto::api::testing {

// Every page of the infobase file at `path` after the header page, with each
// page's check and every save's time text blanked, so that two files built
// alike at different times compare byte for byte.
inline std::vector<uint8_t> PagesWithoutChecksAndTimes(const std::string& path) {
  constexpr size_t kPage = 4096;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() <= kPage) return {};
  for (size_t page = kPage; page + 4 <= bytes.size(); page += kPage) bytes[page + 2] = bytes[page + 3] = 0;
  static const char form[] = "99/99/9999 99:99:99";
  constexpr size_t n = sizeof form - 1;
  for (size_t i = 0; i + n <= bytes.size(); ++i) {
    size_t k = 0;
    while (k < n && (form[k] == '9' ? bytes[i + k] >= '0' && bytes[i + k] <= '9' : bytes[i + k] == form[k])) ++k;
    if (k == n) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), n, uint8_t{0});
  }
  return {bytes.begin() + kPage, bytes.end()};
}

// The lines of `lines` that start with `prefix`, in their order.
inline std::vector<std::string> Filter(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// A run of the helper program `program` (a name beside the test program)
// with `args`. Its output is kept whole (output) and as lines (lines); a
// run still going when the object goes is killed, or, when its standard
// input was piped, ends with the end of its input.
class HelperProcess {
 public:
  HelperProcess(const std::string& program, std::vector<std::string> args, bool pipe_stdin = false)
      : pipe_stdin_(pipe_stdin) {
    args.insert(args.begin(), std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/" + program);
    sys::ProcessOptions options;
    options.pipe_stdout = true;
    options.pipe_stdin = pipe_stdin;
    process_ = sys::Process::Start(args, options);
  }
  ~HelperProcess() {
    if (!process_) return;
    if (pipe_stdin_) {
      Close();
    } else if (process_->Wait(0) != 0) {
      process_->Kill();
      process_->Wait(sys::kInfinite);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return process_ != nullptr; }

  // Reads what is there (waiting at most `ms`, -1 without limit); false at
  // the end of its output.
  bool Pump(int ms) {
    if (!process_ || ended_) return false;
    struct pollfd pfd = {process_->stdout_fd(), POLLIN, 0};
    if (poll(&pfd, 1, ms) != 1) return true;
    char buffer[512];
    const ssize_t n = read(process_->stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    output.append(buffer, size_t(n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        partial_ += buffer[i];
        continue;
      }
      lines.push_back(partial_);
      partial_.clear();
    }
    return true;
  }

  // Reads until a line not looked at before that starts with `prefix`
  // (true), or to the end of its output (false; an empty prefix reads to
  // the end).
  bool WaitFor(const std::string& prefix) {
    for (;;) {
      for (; looked_at_ < lines.size(); ++looked_at_)
        if (!prefix.empty() && lines[looked_at_].rfind(prefix, 0) == 0) {
          ++looked_at_;
          return true;
        }
      if (!Pump(-1)) return false;
    }
  }

  // The next line not looked at before; at the end of its output what came
  // after the last line break ("" when nothing).
  std::string Line() {
    while (looked_at_ == lines.size())
      if (!Pump(-1)) {
        std::string rest;
        rest.swap(partial_);
        return rest;
      }
    return lines[looked_at_++];
  }

  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::vector<std::string> Starting(const std::string& prefix) const { return Filter(lines, prefix); }

  // Reads to the end of its output; its exit code.
  int Finish() {
    if (!process_) return -1;
    while (Pump(-1)) {
    }
    process_->Wait(sys::kInfinite);
    return process_->exit_code();
  }
  // Ends its input, reads to the end of its output; its exit code.
  int Close() {
    if (!process_) return -1;
    if (!stdin_closed_) {
      process_->CloseStdin();
      stdin_closed_ = true;
    }
    return Finish();
  }
  int Kill() {
    if (!process_) return -1;
    process_->Kill();
    process_->Wait(sys::kInfinite);
    return process_->exit_code();
  }

  std::string output;
  std::vector<std::string> lines;

 private:
  std::unique_ptr<sys::Process> process_;
  bool pipe_stdin_;
  bool stdin_closed_ = false;
  bool ended_ = false;     // its output reached its end
  size_t looked_at_ = 0;   // lines WaitFor and Line have gone past
  std::string partial_;    // what came after the last line break
};

// A run of the infobase helper program (infobase_helper).
class InfobaseHelper : public HelperProcess {
 public:
  explicit InfobaseHelper(std::vector<std::string> args) : HelperProcess("infobase_helper", std::move(args)) {}
};

// A helper program run to its end: its output, as lines, and its exit code
// (-1 when it could not be started).
struct HelperRun {
  std::string output;
  std::vector<std::string> lines;
  int code = -1;
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::vector<std::string> Starting(const std::string& prefix) const { return Filter(lines, prefix); }
};

inline HelperRun FinishHelper(HelperProcess& process) {
  HelperRun run;
  if (!process.started()) return run;
  run.code = process.Finish();
  run.output = process.output;
  run.lines = process.lines;
  return run;
}

inline HelperRun RunHelper(const std::string& program, std::vector<std::string> args) {
  HelperProcess process(program, std::move(args));
  return FinishHelper(process);
}

// The commit step at which FailOnce, set as the infobase container's commit
// hook, raises, once (null: none).
inline const char* g_fail_at = nullptr;

inline void FailOnce(const char* stage) {
  if (g_fail_at && std::strcmp(stage, g_fail_at) == 0) {
    g_fail_at = nullptr;
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "The disk went away.");
  }
}

// Each test in a folder of its own (named from `prefix`), which is also its
// registry folder's parent and its TEMP; 1 GiB of usable memory; the US
// English locale; the servers' state, and the messages made with the US
// English message module, as the server does for its client's language.
class InfobaseFixture : public ::testing::Test {
 protected:
  explicit InfobaseFixture(std::string_view prefix) : dir_(prefix) {}

  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.Path("registry"));
    env_.Set("TEMP", dir_.path());
    env_.Set("TMP", std::nullopt);
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LC_MESSAGES", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    state_.emplace();
    messages_.emplace();
  }
  void TearDown() override {
    messages_.reset();
    state_.reset();
  }

  kelto::testing::TempDir dir_;
  kelto::testing::ScopedEnv env_;
  std::optional<kelto::testing::ServerStateScope> state_;
  std::optional<kelto::testing::ThreadMessages> messages_;
};

}  // namespace kelto::api::testing

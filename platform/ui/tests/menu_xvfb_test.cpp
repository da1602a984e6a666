// An MDI frame with a menu bar, two children and an open popup menu (with
// its submenu) on a real X server: the screen shows the frame's and the
// popups' pixels, and the screenshot is kept in
// <build>/test-output/ui/xvfb-mdi-menu.png for people to look at.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"

namespace kelto::ui {
namespace {

std::string Program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// One line from a pipe, or false after `ms` (a guard against a hung child).
bool Line(int fd, std::string* line, uint32_t ms) {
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

struct Running {
  std::unique_ptr<sys::Process> process;
  ~Running() {
    if (process && process->Wait(0) != 0) {
      process->Kill();
      process->Wait(sys::kInfinite);
    }
  }
};

TEST(MenuXvfbTest, AnMdiFrameWithItsMenuBarChildrenAndAnOpenPopupReachesTheScreen) {
  const std::string xvfb = Program("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string bin_dir = bin ? bin : ".";
  mkdir((bin_dir + "/../test-output").c_str(), 0755);
  mkdir((bin_dir + "/../test-output/ui").c_str(), 0755);
  const std::string shot = bin_dir + "/../test-output/ui/xvfb-mdi-menu.png";
  unlink(shot.c_str());

  Running server;
  sys::ProcessOptions x_options;
  x_options.pipe_stdout = true;
  server.process = sys::Process::Start(
      std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten",
                               "tcp"},
      x_options);
  ASSERT_TRUE(server.process);
  std::string display;
  ASSERT_TRUE(Line(server.process->stdout_fd(), &display, 30000)) << "Xvfb did not start";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
        entry.rfind("XAUTHORITY=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("DISPLAY=:" + display);
  env.push_back("QT_QPA_PLATFORM=xcb");

  sys::ProcessOptions options;
  options.pipe_stdout = true;
  options.environment = env;
  Running helper;
  helper.process = sys::Process::Start(
      std::vector<std::string>{bin_dir + "/ui_xvfb_mdi_helper", shot}, options);
  ASSERT_TRUE(helper.process);
  std::vector<std::string> lines;
  std::string line;
  while (Line(helper.process->stdout_fd(), &line, 60000)) lines.push_back(line);
  ASSERT_EQ(helper.process->Wait(30000), 0u);
  EXPECT_EQ(helper.process->exit_code(), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SHOT " + shot);
  long same = 0, of = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "SAME %ld %ld", &same, &of), 2) << lines[1];
  EXPECT_GT(of, 0);
  EXPECT_EQ(same, of);
  std::ifstream png(shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

}  // namespace
}  // namespace kelto::ui

// A real window on a real X server: the test starts Xvfb on a display it
// picks free, runs the helper program's window on it, clicks and types into
// it with xdotool (XTEST input, as a user's), checks the messages the window
// received and keeps a screenshot in <build>/test-output/ui/xvfb-window.png.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"

namespace kelto::ui {
namespace {

std::string FindProgram(const std::string& name) {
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

// Reads one line from a pipe, giving up after `ms` (a guard against a hung
// child, never part of what the test checks).
bool ReadLine(int fd, std::string* line, uint32_t ms) {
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

std::vector<std::string> BaseEnvironment() {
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

struct Child {
  std::unique_ptr<sys::Process> process;
  ~Child() {
    if (process && process->Wait(0) != 0) {
      process->Kill();
      process->Wait(sys::kInfinite);
    }
  }
};

// The folder beside the build's bin folder where screenshots are kept for
// people to look at; answers the path of `name` in it, with no old file there.
std::string ShotPath(const std::string& bin_dir, const std::string& name) {
  const std::string out_dir = bin_dir + "/../test-output/ui";
  mkdir((bin_dir + "/../test-output").c_str(), 0755);
  mkdir(out_dir.c_str(), 0755);
  const std::string shot = out_dir + "/" + name;
  unlink(shot.c_str());
  return shot;
}

// Starts Xvfb with a screen of `screen` (WxHxD); Xvfb picks a free display
// itself and writes its number to the pipe. `env` gets the environment for
// programs that are to reach it.
void StartXvfb(const std::string& xvfb, const char* screen, Child* server,
               std::vector<std::string>* env) {
  sys::ProcessOptions x_options;
  x_options.pipe_stdout = true;
  server->process = sys::Process::Start(
      std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
      x_options);
  ASSERT_TRUE(server->process);
  std::string display;
  ASSERT_TRUE(ReadLine(server->process->stdout_fd(), &display, 30000)) << "Xvfb did not start";
  ASSERT_FALSE(display.empty());
  *env = BaseEnvironment();
  env->push_back("DISPLAY=:" + display);
}

TEST(XvfbTest, ClicksAndTypingReachTheWindowAsMessages) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  const std::string xdotool = FindProgram("xdotool");
  ASSERT_FALSE(xdotool.empty()) << "xdotool is missing: run scripts/setup";
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string bin_dir = bin ? bin : ".";
  const std::string shot = ShotPath(bin_dir, "xvfb-window.png");
  Child server;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(StartXvfb(xvfb, "400x300x24", &server, &env));

  sys::ProcessOptions h_options;
  h_options.pipe_stdout = true;
  h_options.environment = env;
  h_options.environment->push_back("QT_QPA_PLATFORM=xcb");
  Child helper;
  helper.process =
      sys::Process::Start(std::vector<std::string>{bin_dir + "/ui_xvfb_helper", shot}, h_options);
  ASSERT_TRUE(helper.process);
  std::string line;
  std::vector<std::string> lines;
  std::string window;
  while (ReadLine(helper.process->stdout_fd(), &line, 30000)) {
    if (line.rfind("READY ", 0) == 0) {
      window = line.substr(6);
      break;
    }
    lines.push_back(line);
  }
  ASSERT_FALSE(window.empty()) << "the helper's window did not come up";

  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), xdotool);
    sys::ProcessOptions o;
    o.environment = env;
    auto p = sys::Process::Start(args, o);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(30000), 0u);
    EXPECT_EQ(p->exit_code(), 0);
  };
  // The document's client area starts 22 pixels into the frame's (its
  // position plus the sunken edge): a click at (62, 72) lands at (40, 50).
  xdo({"mousemove", "--window", window, "62", "72"});
  xdo({"click", "1"});
  xdo({"windowfocus", "--sync", window});
  xdo({"type", "--delay", "30", "k"});
  // The server's keymap has no key for e acute, so xdotool binds a spare key
  // code to it only for the moment it types; a client that reads that change
  // late (a loaded machine) finds the key unbound and nothing arrives. That
  // loss is the tool's, not the window layer's: the letter is typed again,
  // a few times at most, until its character has arrived.
  bool accent = false;
  for (int attempt = 0; attempt < 5 && !accent; ++attempt) {
    xdo({"type", "--delay", "30", "\xC3\xA9"});
    const uint32_t start = sys::GetTickCount();
    while (!accent && sys::GetTickCount() - start < 3000 &&
           ReadLine(helper.process->stdout_fd(), &line, 3000)) {
      lines.push_back(line);
      accent = line == "CHAR 233";
    }
  }
  xdo({"key", "Escape"});

  while (ReadLine(helper.process->stdout_fd(), &line, 30000)) lines.push_back(line);
  ASSERT_EQ(helper.process->Wait(30000), 0u);
  EXPECT_EQ(helper.process->exit_code(), 0);

  auto has = [&](const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  };
  EXPECT_TRUE(has("DOWN 40 50"));
  EXPECT_TRUE(has("UP 40 50"));
  EXPECT_TRUE(has("KEY 75"));    // 'K'
  EXPECT_TRUE(has("CHAR 107"));  // 'k'
  EXPECT_TRUE(has("CHAR 233"));  // e acute in 1252
  EXPECT_TRUE(has("KEY 27"));
  EXPECT_TRUE(has("SHOT " + shot));
  std::ifstream png(shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  for (const std::string& l : lines) std::printf("helper: %s\n", l.c_str());
}

// A page drawn through a window DC (fonts, lines, shapes, bitmaps), shown
// on a real X server: the screen must show exactly the window's backing
// image, and the screenshot is kept in <build>/test-output/ui/xvfb-page.png
// for people to look at.
TEST(XvfbTest, APageOfTextLinesAndBitmapsReachesTheScreen) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string bin_dir = bin ? bin : ".";
  const std::string shot = ShotPath(bin_dir, "xvfb-page.png");
  Child server;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(StartXvfb(xvfb, "640x480x24", &server, &env));
  env.push_back("QT_QPA_PLATFORM=xcb");
  sys::ProcessOptions h_options;
  h_options.pipe_stdout = true;
  h_options.environment = env;
  Child helper;
  helper.process = sys::Process::Start(
      std::vector<std::string>{bin_dir + "/ui_xvfb_page_helper", shot}, h_options);
  ASSERT_TRUE(helper.process);
  std::vector<std::string> lines;
  std::string line;
  while (ReadLine(helper.process->stdout_fd(), &line, 60000)) lines.push_back(line);
  ASSERT_EQ(helper.process->Wait(30000), 0u);
  EXPECT_EQ(helper.process->exit_code(), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SHOT " + shot);
  EXPECT_EQ(lines[1], "SAME 224000 224000");  // 560 by 400
  std::ifstream png(shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

// A dialog with every standard control kind (and a header control), its
// drop-down list dropped, on a real X server: the screen shows the dialog's
// pixels, and the screenshot is kept in
// <build>/test-output/ui/xvfb-dialog.png for people to look at.
TEST(XvfbTest, ADialogWithEveryControlKindReachesTheScreen) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string bin_dir = bin ? bin : ".";
  const std::string shot = ShotPath(bin_dir, "xvfb-dialog.png");
  Child server;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(StartXvfb(xvfb, "640x480x24", &server, &env));
  env.push_back("QT_QPA_PLATFORM=xcb");
  sys::ProcessOptions h_options;
  h_options.pipe_stdout = true;
  h_options.environment = env;
  Child helper;
  helper.process = sys::Process::Start(
      std::vector<std::string>{bin_dir + "/ui_xvfb_dialog_helper", shot}, h_options);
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

// The open dialog with an Explorer-style hook (its child template under the
// standard controls, OK and the type label renamed by the hook) on a real X
// server of the layer's screen size; the screenshot is kept in
// <build>/test-output/ui/xvfb-open-dialog.png for people to look at.
TEST(XvfbTest, TheOpenDialogWithAHookReachesTheScreen) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string bin_dir = bin ? bin : ".";
  const std::string shot = ShotPath(bin_dir, "xvfb-open-dialog.png");
  Child server;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(StartXvfb(xvfb, "1024x768x24", &server, &env));
  env.push_back("QT_QPA_PLATFORM=xcb");
  sys::ProcessOptions h_options;
  h_options.pipe_stdout = true;
  h_options.environment = env;
  Child helper;
  helper.process = sys::Process::Start(
      std::vector<std::string>{bin_dir + "/ui_xvfb_dialog_helper", shot, "file"}, h_options);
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

}  // namespace
}  // namespace kelto::ui

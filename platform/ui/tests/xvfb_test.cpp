// A real window on a real X server: the test starts Xvfb on a display it
// picks free, runs the helper program's window on it, clicks and types into
// it with xdotool (XTEST input, as a user's), checks the messages the window
// received and keeps a screenshot in <build>/test-output/ui/xvfb-window.png.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "testing/xvfb.h"

namespace kelto::ui {
namespace {

using testing::Child;
using testing::FindProgram;
using testing::ReadLine;
using testing::StartXvfb;

std::string ShotPath(const std::string& bin_dir, const std::string& name) {
  return testing::ShotPath(bin_dir, "ui", name);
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
  ASSERT_NO_FATAL_FAILURE(testing::ExpectShotAsComposed({bin_dir + "/ui_xvfb_dialog_helper", shot}, env, shot));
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
  ASSERT_NO_FATAL_FAILURE(testing::ExpectShotAsComposed({bin_dir + "/ui_xvfb_dialog_helper", shot, "file"}, env, shot));
}

}  // namespace
}  // namespace kelto::ui

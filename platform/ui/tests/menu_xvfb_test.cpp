// An MDI frame with a menu bar, two children and an open popup menu (with
// its submenu) on a real X server: the screen shows the frame's and the
// popups' pixels, and the screenshot is kept in
// <build>/test-output/ui/xvfb-mdi-menu.png for people to look at.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "testing/xvfb.h"

namespace kelto::ui {
namespace {

using testing::Child;
using testing::FindProgram;

// Runs the helper in `mode` under a fresh Xvfb; the screen must show what the
// layer composed.
void ShowsAsComposed(const std::string& mode, const std::string& file) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string bin_dir = bin ? bin : ".";
  const std::string shot = testing::ShotPath(bin_dir, "ui", file);

  Child server;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(testing::StartXvfb(xvfb, "800x600x24", &server, &env));
  env.push_back("QT_QPA_PLATFORM=xcb");

  std::vector<std::string> args{bin_dir + "/ui_xvfb_mdi_helper", shot};
  if (!mode.empty()) args.push_back(mode);
  ASSERT_NO_FATAL_FAILURE(testing::ExpectShotAsComposed(args, env, shot));
  std::ifstream png(shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST(MenuXvfbTest, AnMdiFrameWithItsMenuBarChildrenAndAnOpenPopupReachesTheScreen) {
  ShowsAsComposed("", "xvfb-mdi-menu.png");
}

// A maximised child: its system menu's box at the left of the frame's bar,
// its minimise, restore and close boxes at the right
// (test-output/ui/xvfb-mdi-maximised.png).
TEST(MenuXvfbTest, AMaximisedChildsBoxesOnTheFramesBarReachTheScreen) {
  ShowsAsComposed("maximised", "xvfb-mdi-maximised.png");
}

// A minimised child: a captioned bar at the client's bottom, whose first
// box restores it, under the child tiled above it
// (test-output/ui/xvfb-mdi-minimised.png).
TEST(MenuXvfbTest, AMinimisedChildsBarAtTheClientsBottomReachesTheScreen) {
  ShowsAsComposed("minimised", "xvfb-mdi-minimised.png");
}

}  // namespace
}  // namespace kelto::ui

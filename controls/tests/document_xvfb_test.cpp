// A Document window on a real X server showing a fixture page (text, a
// table, a hit, a selection, tab leaders and an object that cannot be
// loaded): the screenshot is kept in <build>/test-output/controls/
// document-page.png for people to look at and compared with the reference
// image beside the tests, within a small tolerance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "testing/xvfb.h"

namespace kelto::ctl {
namespace {

using testing::Child;
using testing::FindProgram;
using testing::ReadLine;

TEST(DocumentXvfbTest, APageWithTextATableAHitAndASelectionLooksAsItsReference) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  const char* bin = std::getenv("KELTO_BIN_DIR");
  const std::string bin_dir = bin ? bin : ".";
  const std::string shot = testing::ShotPath(bin_dir, "controls", "document-page.png");
  const std::string reference = std::string(KELTO_CONTROLS_TEST_DATA) + "/document-page.png";

  Child server;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(testing::StartXvfb(xvfb, "640x480x24", &server, &env));
  env.push_back("QT_QPA_PLATFORM=xcb");

  sys::ProcessOptions h_options;
  h_options.pipe_stdout = true;
  h_options.environment = env;
  Child helper;
  helper.process =
      sys::Process::Start(std::vector<std::string>{bin_dir + "/ctl_xvfb_document_helper", shot, reference}, h_options);
  ASSERT_TRUE(helper.process);
  std::vector<std::string> lines;
  std::string line;
  while (ReadLine(helper.process->stdout_fd(), &line, 60000)) lines.push_back(line);
  ASSERT_EQ(helper.process->Wait(30000), 0u);
  EXPECT_EQ(helper.process->exit_code(), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SHOT " + shot);
  long differ = -1, of = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "DIFF %ld %ld", &differ, &of), 2) << lines[1];
  EXPECT_EQ(of, 560 * 400) << "no reference image at " << reference;
  // A few pixels may differ where glyph edges are smoothed differently.
  EXPECT_LE(differ, of / 200) << "the page differs from " << reference << " in " << differ << " pixels; see " << shot;
}

}  // namespace
}  // namespace kelto::ctl

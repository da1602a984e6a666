// The clipboard across processes on a real X server: two helper processes
// (clipboard/clipboard_helper.cpp) and xclip, the desktop's own clipboard
// tool, exchange text with é and € intact; a format rendered on request is
// rendered only when a consumer asks for it; a format registered by name is
// seen under that name by the other process; the owner hears when another
// takes the clipboard over.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "testing/helper_call.h"
#include "testing/xvfb.h"

namespace kelto::ui {
namespace {

using testing::Child;
using testing::FindProgram;
using testing::ReadAll;
using testing::ReadLine;

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class ClipboardXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    xclip_ = FindProgram("xclip");
    ASSERT_FALSE(xclip_.empty()) << "xclip is missing: run scripts/setup";
    ASSERT_NO_FATAL_FAILURE(testing::StartXvfb(xvfb, "320x200x24", &server_, &env_));
    env_.push_back("QT_QPA_PLATFORM=xcb");
    const char* bin = std::getenv("KELTO_BIN_DIR");
    helper_ = std::string(bin ? bin : ".") + "/ui_clipboard_helper";
  }

  void Start(Child* child) {
    sys::ProcessOptions o;
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    o.environment = env_;
    child->process = sys::Process::Start(std::vector<std::string>{helper_}, o);
    ASSERT_TRUE(child->process);
    std::string line;
    ASSERT_TRUE(ReadLine(child->process->stdout_fd(), &line, 30000));
    ASSERT_EQ(line, "ready");
  }

  std::string Call(Child& child, const std::string& command) {
    return testing::HelperCall(*child.process, command, 20000);
  }

  // xclip's clipboard text (-o), or it puts `input` there (-i).
  std::string Xclip(const std::vector<std::string>& args, const std::string* input = nullptr) {
    std::vector<std::string> argv{xclip_, "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    sys::ProcessOptions o;
    o.environment = env_;
    o.pipe_stdout = input == nullptr;
    o.pipe_stdin = input != nullptr;
    Child c;
    c.process = sys::Process::Start(argv, o);
    if (!c.process) return "<no xclip>";
    if (input != nullptr) {
      if (write(c.process->stdin_fd(), input->data(), input->size()) != static_cast<ssize_t>(input->size()))
        return "<write failed>";
      c.process->CloseStdin();
      // xclip serves the selection from a process of its own, which ends
      // when another program takes the clipboard or the server goes.
      c.process->Wait(10000);
      return {};
    }
    const std::string out = ReadAll(c.process->stdout_fd(), 10000);
    c.process->Wait(10000);
    return out;
  }

  Child server_;
  std::vector<std::string> env_;
  std::string xclip_;
  std::string helper_;
};

TEST_F(ClipboardXvfbTest, TextTravelsBetweenProcessesAndXclip) {
  Child a, b;
  ASSERT_NO_FATAL_FAILURE(Start(&a));
  ASSERT_NO_FATAL_FAILURE(Start(&b));
  const std::string text = "Caf\xE9 \x80 5\r\nline two";
  ASSERT_EQ(Call(a, "copy " + Hex(text)), "ok");
  EXPECT_EQ(Call(b, "paste"), "text " + Hex(text));
  EXPECT_EQ(Xclip({"-o"}), "Caf\xC3\xA9 \xE2\x82\xAC 5\nline two");

  // The desktop's text, with line feeds, reaches the program as 1252 and CR
  // LF. The change reaches the helpers as X events of their own, a moment
  // after xclip has taken the clipboard.
  const std::string outside = "na\xC3\xAFve \xE2\x82\xAC\nend";
  Xclip({"-i"}, &outside);
  const std::string want = "text " + Hex("na\xEFve \x80\r\nend");
  std::string pasted;
  for (int i = 0; i < 100 && (pasted = Call(b, "paste")) != want; ++i) usleep(50000);
  EXPECT_EQ(pasted, want);
  // Helper A owned the clipboard until xclip took it.
  std::string destroyed;
  for (int i = 0; i < 100 && (destroyed = Call(a, "destroyed")) != "destroyed 1"; ++i) usleep(50000);
  EXPECT_EQ(destroyed, "destroyed 1");
  Call(a, "quit");
  Call(b, "quit");
}

TEST_F(ClipboardXvfbTest, DelayedRenderingAndNamedFormatsAcrossProcesses) {
  Child a, b;
  ASSERT_NO_FATAL_FAILURE(Start(&a));
  ASSERT_NO_FATAL_FAILURE(Start(&b));
  ASSERT_EQ(Call(a, "promise"), "ok");
  EXPECT_EQ(Call(a, "renders"), "renders 0");
  // The other process sees the format under its name; looking renders nothing.
  EXPECT_EQ(Call(b, "names"), "names Kelto Document Format|");
  EXPECT_EQ(Call(a, "renders"), "renders 0");
  EXPECT_EQ(Call(b, "get Kelto Document Format"), "data " + Hex("document bytes"));
  EXPECT_EQ(Call(a, "renders"), "renders 1");
  EXPECT_EQ(Xclip({"-o"}), "late \xC3\xA9");
  EXPECT_EQ(Call(a, "renders"), "renders 2");
  // B takes the clipboard over: A is told, once (by an X event of its own).
  ASSERT_EQ(Call(b, "copy " + Hex("mine")), "ok");
  std::string destroyed;
  for (int i = 0; i < 100 && (destroyed = Call(a, "destroyed")) != "destroyed 1"; ++i) usleep(50000);
  EXPECT_EQ(destroyed, "destroyed 1");
  EXPECT_EQ(Call(b, "destroyed"), "destroyed 0");
  Call(a, "quit");
  Call(b, "quit");
}

}  // namespace
}  // namespace kelto::ui

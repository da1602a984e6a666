// DDE between this process and a helper process: conversations both ways
// (the helper as the viewer's raw DDE server, or as a DDEML client of a
// server window here), the end of a partner process, FindWindow and
// SetForegroundWindow of another process's window, and WaitForInputIdle.

#include "platform/ui/dde.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/dde_transport.h"
#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "platform/ui/src/internal.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ui {
namespace {

// Writes two lowercase digits for a byte, high half first, so "[" (0x5b) becomes "5b". The helper
// prints commands through an identical function and the two outputs are compared as text, so both
// must keep the same format.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps a byte such as 0xE9 at 233; as a signed char it would be negative and
  // index before the digits.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs this thread's messages for a moment.
void PumpFor(uint32_t ms) {
  // Elapsed time is an unsigned difference, so it stays right when the tick counter wraps: from
  // 0xFFFFFFF0 to 0x10 is 32 ms.
  const uint32_t start = sys::GetTickCount();
  MSG m;
  while (sys::GetTickCount() - start < ms) {
    // The queue is emptied before the clock is looked at again, so a call can outlast `ms` when
    // handlers are slow.
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    usleep(2000);
  }
}

// Fixture that owns the helper process and the runtime folder. Members are destroyed in reverse
// order, so env_ goes before the folder its value names.
class DdeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt picks its platform plugin when the application object is built, so this has to come
    // before EnsureApplication.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
  }
  void SetUp() override { env_.Set("XDG_RUNTIME_DIR", dir_.path()); }
  void TearDown() override {
    // A server helper loops until it gets "[close]", which no test here sends, so it is killed.
    // The pointer is null in a test that started no helper.
    if (helper_) helper_->Kill();
  }

  // Puts the program's path before the arguments: {"server", "300"} runs ui_dde_helper from
  // KELTO_BIN_DIR, or from the current folder when that is unset. A second call replaces helper_
  // but leaves pending_ as it was. The assertion returns from this function only, not from the
  // calling test.
  void StartHelper(std::vector<std::string> args) {
    const char* bin = std::getenv("KELTO_BIN_DIR");
    args.insert(args.begin(), std::string(bin != nullptr ? bin : ".") + "/ui_dde_helper");
    sys::ProcessOptions options;
    options.pipe_stdout = true;
    helper_ = sys::Process::Start(args, options);
    ASSERT_NE(helper_, nullptr);
  }

  // The helper's next line, running our messages while waiting; "" when
  // none came within `ms`.
  std::string NextLine(uint32_t ms = 10000) {
    const uint32_t start = sys::GetTickCount();
    for (;;) {
      // Buffered text is served first, since one read can bring several lines: from
      // "ready\ninitiate\n" this call returns "ready" and the next finds "initiate" without
      // reading.
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (sys::GetTickCount() - start > ms) return "";
      pollfd pfd{helper_->stdout_fd(), POLLIN, 0};
      // The short 5 ms wait keeps control coming back to the message pump below. A timeout or an
      // interrupted poll just goes round again.
      if (poll(&pfd, 1, 5) == 1) {
        char buffer[512];
        const ssize_t n = read(helper_->stdout_fd(), buffer, sizeof buffer);
        // End of output or a read error gives "" at once instead of waiting out `ms`; an
        // unfinished line stays in pending_.
        if (n <= 0) return "";
        pending_.append(buffer, static_cast<size_t>(n));
      }
      // The helper may be waiting for a window of this thread to answer, for instance to
      // acknowledge its initiate. Without this the two processes would wait for each other.
      PumpFor(1);
    }
  }

  // Only prepares the DDEML instance and the two string handles; the caller still has to call
  // DdeConnect, and DdeUninitialize at the end. Notifications are not skipped, so Callback hears
  // of a partner that ends the conversation.
  DWORD Connect(HSZ* service, HSZ* topic, const char* s, const char* t) {
    DWORD instance = 0;
    EXPECT_EQ(DdeInitialize(&instance, &Callback, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
    *service = DdeCreateStringHandle(instance, s, CP_WINANSI);
    *topic = DdeCreateStringHandle(instance, t, CP_WINANSI);
    return instance;
  }

  // DDEML takes a plain function pointer, so this is static and can record only into static state.
  static HDDEDATA Callback(UINT type, UINT, HCONV conv, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    if (type == XTYP_DISCONNECT) disconnected_.push_back(conv);
    return nullptr;
  }

  testing::TempDir dir_{"dde"};
  testing::ScopedEnv env_;
  std::unique_ptr<sys::Process> helper_;
  // Text read from the helper but not yet returned by NextLine.
  std::string pending_;
  // Shared by the whole suite and not emptied by SetUp; a test that counts disconnections clears
  // it first.
  static inline std::vector<HCONV> disconnected_;
};

TEST_F(DdeTest, AConversationWithAServerInAnotherProcess) {
  StartHelper({"server"});
  ASSERT_EQ(NextLine(), "ready");
  HSZ service, topic;
  // The atoms compare without regard to case: "PERUSA"/"System" reach the
  // server's "Perusa"/"system".
  const DWORD instance = Connect(&service, &topic, "PERUSA", "System");
  HCONV conv = DdeConnect(instance, service, topic, nullptr);
  ASSERT_NE(conv, nullptr);
  // The helper prints this line before it sends its acknowledgement, so it is already written when
  // DdeConnect succeeds.
  EXPECT_EQ(NextLine(), "initiate");
  CONVINFO info{};
  info.cb = sizeof info;
  ASSERT_EQ(DdeQueryConvInfo(conv, QID_SYNC, &info), sizeof info);
  EXPECT_TRUE(IsWindow(info.hwndPartner));
  EXPECT_FALSE(info.wStatus & ST_ISLOCAL);
  char name[64];
  // The topic reads back as this side spelled it, although the helper added its atom as "system".
  DdeQueryString(instance, info.hszTopic, name, sizeof name, CP_WINANSI);
  EXPECT_STREQ(name, "System");

  const std::string command = "[Open(\"/tmp/a b; c.nfo\")]";
  DWORD status = 0;
  // The size counts the closing NUL. The helper stops at that NUL, so the hex it prints covers the
  // command alone.
  EXPECT_NE(DdeClientTransaction(reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>(command.size() + 1), conv, nullptr, CF_TEXT,
                                 XTYP_EXECUTE, 5000, &status),
            nullptr);
  EXPECT_TRUE(status & DDE_FACK);
  EXPECT_EQ(NextLine(), "exec " + Hex(command));
  // Nine bytes are the eight characters of "[refuse]" and the NUL. The helper acknowledges it with
  // status 0, which makes the transaction return null.
  EXPECT_EQ(DdeClientTransaction(reinterpret_cast<const BYTE*>("[refuse]"), 9, conv, nullptr,
                                 CF_TEXT, XTYP_EXECUTE, 5000, &status),
            nullptr);
  EXPECT_EQ(DdeGetLastError(instance), DMLERR_NOTPROCESSED);
  EXPECT_EQ(NextLine(), "exec " + Hex("[refuse]"));
  // A command too large to carry is refused at once, not left to time out.
  const std::vector<BYTE> huge(sys::kDdeMaxData + 1, 'x');
  // One byte over the limit. The next line read from the helper is "terminate", not "exec", which
  // shows that this command never reached it.
  EXPECT_EQ(DdeClientTransaction(huge.data(), static_cast<DWORD>(huge.size()), conv, nullptr,
                                 CF_TEXT, XTYP_EXECUTE, 3000, &status),
            nullptr);
  EXPECT_EQ(DdeGetLastError(instance), DMLERR_NOTPROCESSED);

  EXPECT_TRUE(DdeDisconnect(conv));
  EXPECT_EQ(NextLine(), "terminate");
  EXPECT_EQ(DdeQueryConvInfo(conv, QID_SYNC, &info), 0u);
  EXPECT_TRUE(disconnected_.empty());  // we ended it: no notification

  // A zero topic is no wildcard, and a wrong name finds nobody.
  EXPECT_EQ(DdeConnect(instance, service, nullptr, nullptr), nullptr);
  HSZ other = DdeCreateStringHandle(instance, "Kelto Help", CP_WINANSI);
  EXPECT_EQ(DdeConnect(instance, other, topic, nullptr), nullptr);
  EXPECT_EQ(DdeGetLastError(instance), DMLERR_NO_CONV_ESTABLISHED);
  EXPECT_TRUE(DdeUninitialize(instance));
}

// A server window here, as the viewer's frame handles DDE, and a DDEML
// client in the helper.
struct Served {
  // In order of arrival; "<no handle>" stands for a command whose memory could not be locked.
  std::vector<std::string> commands;
  int terminates = 0;
  // Zero until the test adds its atoms. ServerProc answers no initiate while app is zero, so an
  // initiate with zero atoms cannot match by accident.
  ATOM app = 0;
  ATOM topic = 0;
};
// ServerProc uses this without a null check on DDE messages, so it must be set before the window
// exists and cleared only after the window is destroyed.
Served* g_served = nullptr;

LRESULT ServerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND client = reinterpret_cast<HWND>(wparam);
  if (message == WM_DDE_INITIATE) {
    // The application atom is in the low word and the topic in the high word: 0xC001 and 0xC002
    // arrive as 0xC002C001.
    if (LOWORD(static_cast<uintptr_t>(lparam)) == g_served->app &&
        HIWORD(static_cast<uintptr_t>(lparam)) == g_served->topic && g_served->app != 0) {
      // DDE wants the answer to an initiate sent, not posted, so that the client has it before its
      // own initiate call returns. The acknowledgement carries newly added atom references of its
      // own.
      SendMessage(client, WM_DDE_ACK, reinterpret_cast<WPARAM>(hwnd),
                  MAKELPARAM(GlobalAddAtom("Kelto Help"), GlobalAddAtom("system")));
    }
    return 0;
  }
  if (message == WM_DDE_EXECUTE) {
    UINT_PTR lo = 0, hi = 0;
    UnpackDDElParam(WM_DDE_EXECUTE, lparam, &lo, &hi);
    const char* text = static_cast<const char*>(GlobalLock(reinterpret_cast<HGLOBAL>(hi)));
    // The text is copied before the acknowledgement goes out, because after that the memory is the
    // client's to free.
    g_served->commands.emplace_back(text != nullptr ? text : "<no handle>");
    GlobalUnlock(reinterpret_cast<HGLOBAL>(hi));
    // The execute's lParam is turned into the acknowledgement's, which pairs the status with the
    // command handle so that the client can tell which execute was answered.
    PostMessage(client, WM_DDE_ACK, reinterpret_cast<WPARAM>(hwnd),
                ReuseDDElParam(lparam, WM_DDE_EXECUTE, WM_DDE_ACK, DDE_FACK, hi));
    return 0;
  }
  if (message == WM_DDE_TERMINATE) {
    g_served->terminates++;
    // A terminate is answered with a terminate; the client waits for it before it lets the
    // conversation go.
    PostMessage(client, WM_DDE_TERMINATE, reinterpret_cast<WPARAM>(hwnd), 0);
    return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

TEST_F(DdeTest, AServerHereAnswersAClientInAnotherProcess) {
  Served served;
  g_served = &served;
  WNDCLASS wc{};
  wc.lpfnWndProc = ServerProc;
  wc.lpszClassName = "Kelto DDE Test Server";
  RegisterClass(&wc);
  HWND frame = CreateWindowEx(0, wc.lpszClassName, "help", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                              nullptr, nullptr, nullptr, nullptr);
  // Both atoms must exist before the helper starts, or its initiate would find no match. It asks
  // for "KELTO HELP" and "system", so this also checks that case is ignored in this direction.
  served.app = GlobalAddAtom("Kelto Help");
  served.topic = GlobalAddAtom("System");
  StartHelper({"client", "KELTO HELP", "system", "[Help(\"h.nfo|TRUE|q\")]"});
  // The 1 means a non-null result, and 8000 is DDE_FACK in hex. Waiting for this line also runs
  // the messages that let the window above answer.
  EXPECT_EQ(NextLine(), "result 1 8000");
  EXPECT_EQ(NextLine(), "done");
  PumpFor(100);  // the terminate
  EXPECT_EQ(served.commands, std::vector<std::string>{"[Help(\"h.nfo|TRUE|q\")]"});
  EXPECT_EQ(served.terminates, 1);
  DestroyWindow(frame);
  g_served = nullptr;
}

TEST_F(DdeTest, TheEndOfThePartnersProcessEndsTheConversation) {
  StartHelper({"server"});
  ASSERT_EQ(NextLine(), "ready");
  HSZ service, topic;
  const DWORD instance = Connect(&service, &topic, "Perusa", "system");
  HCONV conv = DdeConnect(instance, service, topic, nullptr);
  ASSERT_NE(conv, nullptr);
  CONVINFO info{};
  info.cb = sizeof info;
  ASSERT_NE(DdeQueryConvInfo(conv, QID_SYNC, &info), 0u);
  // Kept now because the query fails once the conversation has ended.
  const HWND partner = info.hwndPartner;
  disconnected_.clear();
  helper_->Kill();
  helper_->Wait(10000);
  const uint32_t start = sys::GetTickCount();
  while (disconnected_.empty() && sys::GetTickCount() - start < 5000) PumpFor(10);
  // Exactly one notification, for this conversation.
  EXPECT_EQ(disconnected_, std::vector<HCONV>{conv});
  EXPECT_FALSE(IsWindow(partner));
  EXPECT_EQ(DdeQueryConvInfo(conv, QID_SYNC, &info), 0u);
  EXPECT_EQ(DdeClientTransaction(reinterpret_cast<const BYTE*>("x"), 2, conv, nullptr, CF_TEXT,
                                 XTYP_EXECUTE, 1000, nullptr),
            nullptr);
  DdeUninitialize(instance);
}

TEST_F(DdeTest, AnotherProcesssWindowIsFoundAndBroughtForward) {
  StartHelper({"server"});
  ASSERT_EQ(NextLine(), "ready");
  GlobalAddAtom("finder");  // this thread serves too, so that answers reach it
  HWND found = FindWindow("keltoframe", "KELTO PERUSA");
  ASSERT_NE(found, nullptr);
  char cls[64], title[64];
  DWORD pid = 0;
  ASSERT_TRUE(GetPartnerWindowInfo(found, cls, sizeof cls, title, sizeof title, &pid));
  EXPECT_STREQ(cls, "KeltoFrame");
  EXPECT_STREQ(title, "Kelto Perusa");
  EXPECT_EQ(pid, helper_->pid());
  // The class matches but the title does not, and both are required.
  EXPECT_EQ(FindWindow("KeltoFrame", "Kelto Help"), nullptr);
  EXPECT_EQ(FindWindowWithTitlePrefix("KELTOFRAME", "Kelto Per"), found);
  EXPECT_EQ(FindWindowWithTitlePrefix("KeltoFrame", "kelto per"), nullptr);  // titles keep their case
  EXPECT_TRUE(SetForegroundWindow(found));
  EXPECT_EQ(NextLine(), "activated");
  PumpFor(20);
  EXPECT_EQ(GetActiveWindow(), nullptr);  // the foreground went to the other process
}

TEST_F(DdeTest, WaitForInputIdleWaitsForTheMessageLoop) {
  StartHelper({"server", "300"});
  const uint32_t start = sys::GetTickCount();
  EXPECT_EQ(WaitForInputIdle(helper_->pid(), 20000), 0u);
  // The helper sleeps 300 ms before it creates its window. The clock starts only after the process
  // was launched, so part of that sleep may be over already; 250 leaves room for it.
  EXPECT_GE(sys::GetTickCount() - start, 250u);
  EXPECT_EQ(NextLine(), "ready");
  helper_->Kill();
  helper_->Wait(10000);
  EXPECT_EQ(WaitForInputIdle(helper_->pid(), 1000), WAIT_FAILED);
  // A process that serves no DDE never goes idle for us.
  StartHelper({"server", "60000"});
  // The 200 ms limit runs out long before the helper's 60 second sleep ends; TearDown kills it.
  EXPECT_EQ(WaitForInputIdle(helper_->pid(), 200), WAIT_TIMEOUT);
}

// A peer that answers initiates nobody sent and acknowledges handles it was
// never given: our windows get no atoms to leak and no handle of ours.
TEST_F(DdeTest, MadeUpAcknowledgementsFromAPeerAreNotBelieved) {
  // Static because the window procedure below is a lambda without captures, the only kind that
  // converts to a plain function pointer.
  static std::vector<std::pair<UINT, LPARAM>> seen;
  WNDCLASS wc{};
  wc.lpszClassName = "Kelto DDE Target";
  wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (message == WM_DDE_ACK) seen.emplace_back(message, lparam);
    return DefWindowProc(hwnd, message, wparam, lparam);
  };
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND target = CreateWindowEx(0, wc.lpszClassName, "target", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(target, nullptr);
  const ATOM mine = GlobalAddAtom("Mine");  // makes this thread the DDE thread
  ASSERT_NE(mine, 0);
  // A raw connection to our own endpoint stands for the hostile peer.
  const std::string path = sys::DdeRuntimeFolder() + "/dde-" + std::to_string(getpid());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // A stream connect completes once the endpoint is listening, before anyone accepts, so this
  // thread can connect to itself and pump messages afterwards.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sys::DdeFrame f;
  f.message = WM_DDE_ACK;
  f.from = 0x4242;
  f.to = reinterpret_cast<uintptr_t>(target);
  f.serial = 77;  // no initiate of ours
  f.name1 = "HostileApp";
  f.name2 = "HostileTopic";
  std::vector<uint8_t> bytes = sys::EncodeDdeFrame(f);
  // The same frame is reused, so the sender, target and names stay set. Serial 0 and the handle
  // make it an answer to something other than an initiate.
  f.serial = 0;
  f.status = DDE_FACK;
  f.handle = reinterpret_cast<uintptr_t>(target);  // a number it was never given
  const std::vector<uint8_t> second = sys::EncodeDdeFrame(f);
  bytes.insert(bytes.end(), second.begin(), second.end());
  // Both frames travel in one send and so arrive in order: once the second has been delivered, the
  // first has already been dealt with.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  const uint32_t start = sys::GetTickCount();
  while (seen.empty() && sys::GetTickCount() - start < 5000) PumpFor(10);
  // Gives an acknowledgement that should not come time to show up before the count is checked.
  PumpFor(50);
  ASSERT_EQ(seen.size(), 1u);  // the second only
  // The handle starts at 1 so that the zero expected below must come from unpacking.
  UINT_PTR status = 0, handle = 1;
  EXPECT_TRUE(UnpackDDElParam(WM_DDE_ACK, seen[0].second, &status, &handle));
  EXPECT_EQ(status, DDE_FACK);
  EXPECT_EQ(handle, 0u);
  // The receiver of a packed acknowledgement frees it, and the window procedure above only
  // recorded it.
  FreeDDElParam(WM_DDE_ACK, seen[0].second);
  EXPECT_EQ(GlobalFindAtom("HostileApp"), 0);
  EXPECT_EQ(GlobalFindAtom("HostileTopic"), 0);
  close(fd);
  GlobalDeleteAtom(mine);
  DestroyWindow(target);
}

TEST(DdeParams, PackedParamsHoldTwoValuesUntilFreed) {
  // Wider than 32 bits, so it cannot fit in half of an LPARAM; the packed form has to keep the
  // pair elsewhere.
  const UINT_PTR handle = static_cast<UINT_PTR>(0x7FFF12345670);
  LPARAM p = PackDDElParam(WM_DDE_ACK, DDE_FACK, handle);
  UINT_PTR lo = 0, hi = 0;
  ASSERT_TRUE(UnpackDDElParam(WM_DDE_ACK, p, &lo, &hi));
  EXPECT_EQ(lo, DDE_FACK);
  EXPECT_EQ(hi, handle);
  // Reusing ends the old value even when the message kind is unchanged, so only q may be used or
  // freed from here on.
  LPARAM q = ReuseDDElParam(p, WM_DDE_ACK, WM_DDE_ACK, 0, 5);
  EXPECT_FALSE(UnpackDDElParam(WM_DDE_ACK, p, &lo, &hi));  // the old one went
  EXPECT_TRUE(UnpackDDElParam(WM_DDE_ACK, q, &lo, &hi));
  EXPECT_EQ(hi, 5u);
  EXPECT_TRUE(FreeDDElParam(WM_DDE_ACK, q));
  // A second free of the same value is reported as a failure.
  EXPECT_FALSE(FreeDDElParam(WM_DDE_ACK, q));
  // An execute carries its handle itself; an initiate two atoms.
  EXPECT_EQ(PackDDElParam(WM_DDE_EXECUTE, 0, handle), static_cast<LPARAM>(handle));
  ASSERT_TRUE(UnpackDDElParam(WM_DDE_EXECUTE, static_cast<LPARAM>(handle), &lo, &hi));
  EXPECT_EQ(hi, handle);
  // Two 16-bit atoms fit in the LPARAM directly, here as 0xC002C001, so nothing has to be freed.
  EXPECT_EQ(PackDDElParam(WM_DDE_INITIATE, 0xC001, 0xC002), MAKELPARAM(0xC001, 0xC002));
}

}  // namespace
}  // namespace kelto::ui

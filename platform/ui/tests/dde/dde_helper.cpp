// The other process of the DDE tests. It writes what happens as lines on
// standard output (and appends the commands it executes to the file named
// by KELTO_DDE_RECORD, when set).
//
//   server [delay-ms]   after the delay, shows a "KeltoFrame" window titled
//                       "Kelto Perusa", adds the atoms "Perusa" and
//                       "system" and answers raw DDE as the viewer's frame:
//                       an initiate for "Perusa"/"system" (no zero atom) is
//                       acknowledged, every execute acknowledged at once by
//                       reusing its lParam (negatively for "[refuse]"), a
//                       terminate answered. Lines: "ready", "initiate",
//                       "exec <hex>", "terminate", "activated". "[close]"
//                       ends it.
//   client SERVICE TOPIC COMMAND
//                       connects by DDEML, executes COMMAND, disconnects:
//                       "result <1|0> <status hex>" (or "noconv"), "done".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/ui/dde.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/ui.h"

using namespace kelto::ui;

namespace {

ATOM g_app = 0;
ATOM g_topic = 0;

void Line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

LRESULT FrameProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND client = reinterpret_cast<HWND>(wparam);
  switch (message) {
    case WM_DDE_INITIATE: {
      const ATOM app = LOWORD(static_cast<uintptr_t>(lparam));
      const ATOM topic = HIWORD(static_cast<uintptr_t>(lparam));
      if (app == 0 || topic == 0 || app != g_app || topic != g_topic) return 0;
      Line("initiate");
      char name[256];
      GlobalGetAtomName(topic, name, sizeof name);
      SendMessage(client, WM_DDE_ACK, reinterpret_cast<WPARAM>(hwnd),
                  MAKELPARAM(GlobalAddAtom("Perusa"), GlobalAddAtom(name)));
      return 0;
    }
    case WM_DDE_EXECUTE: {
      UINT_PTR unused = 0, handle = 0;
      UnpackDDElParam(WM_DDE_EXECUTE, lparam, &unused, &handle);
      HGLOBAL commands = reinterpret_cast<HGLOBAL>(handle);
      const char* text = static_cast<const char*>(GlobalLock(commands));
      const std::string command = text != nullptr ? std::string(text, strnlen(text, GlobalSize(commands))) : "";
      GlobalUnlock(commands);
      const WORD status = command == "[refuse]" ? 0 : DDE_FACK;
      PostMessage(client, WM_DDE_ACK, reinterpret_cast<WPARAM>(hwnd),
                  ReuseDDElParam(lparam, WM_DDE_EXECUTE, WM_DDE_ACK, status, handle));
      Line("exec " + Hex(command));
      if (const char* record = std::getenv("KELTO_DDE_RECORD")) std::ofstream(record, std::ios::app) << command << "\n";
      if (command == "[close]") PostQuitMessage(0);
      return 0;
    }
    case WM_DDE_TERMINATE:
      PostMessage(client, WM_DDE_TERMINATE, reinterpret_cast<WPARAM>(hwnd), 0);
      Line("terminate");
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE) Line("activated");
      return 0;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

int Server(int delay_ms) {
  if (delay_ms > 0) usleep(static_cast<useconds_t>(delay_ms) * 1000);
  EnsureApplication();
  WNDCLASS wc{};
  wc.lpfnWndProc = FrameProc;
  wc.lpszClassName = "KeltoFrame";
  RegisterClass(&wc);
  HWND frame = CreateWindowEx(0, "KeltoFrame", "Kelto Perusa", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                              100, nullptr, nullptr, nullptr, nullptr);
  if (frame == nullptr) return 3;
  g_app = GlobalAddAtom("Perusa");
  g_topic = GlobalAddAtom("system");
  Line("ready");
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0)) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  return 0;
}

int Client(const char* service, const char* topic, const char* command) {
  DWORD instance = 0;
  if (DdeInitialize(&instance, nullptr, APPCMD_CLIENTONLY | CBF_SKIP_ALLNOTIFICATIONS, 0) != 0)
    return 3;
  HSZ s = DdeCreateStringHandle(instance, service, CP_WINANSI);
  HSZ t = DdeCreateStringHandle(instance, topic, CP_WINANSI);
  HCONV conv = DdeConnect(instance, s, t, nullptr);
  if (conv == nullptr) {
    Line("noconv");
  } else {
    DWORD status = 0;
    HDDEDATA r = DdeClientTransaction(reinterpret_cast<const BYTE*>(command),
                                      static_cast<DWORD>(std::strlen(command) + 1), conv, nullptr,
                                      CF_TEXT, XTYP_EXECUTE, 5000, &status);
    char line[64];
    std::snprintf(line, sizeof line, "result %d %x", r != nullptr ? 1 : 0, status);
    Line(line);
    DdeDisconnect(conv);
  }
  DdeUninitialize(instance);
  Line("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "server") return Server(argc > 2 ? std::atoi(argv[2]) : 0);
  if (what == "client" && argc == 5) return Client(argv[2], argv[3], argv[4]);
  return 2;
}

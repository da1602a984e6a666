// A second process on the clipboard, for the clipboard test. It keeps a
// hidden window as its clipboard owner, runs its message loop, and answers
// each command line on standard input with one line on standard output:
//   copy <hex>       puts the 1252 text on the clipboard          -> ok
//   promise          CF_TEXT and "Kelto Document Format", both to be
//                    rendered on request                           -> ok
//   paste            CF_TEXT                                       -> text <hex> | none
//   names            the registered formats on the clipboard      -> names <a>|<b>...
//   get <name>       the bytes of the format of that name          -> data <hex> | none
//   renders          WM_RENDERFORMAT messages so far                -> renders <n>
//   destroyed        WM_DESTROYCLIPBOARD messages so far            -> destroyed <n>
//   quit
// Standard input is read by a thread of its own, which posts each line to
// the main thread's queue.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/src/internal.h"
#include "platform/ui/ui.h"

using namespace kelto::ui;

namespace {

constexpr UINT kLine = 0x8001;  // WM_APP + 1: a command line waits

std::mutex g_mutex;
std::vector<std::string> g_lines;
int g_renders = 0;
int g_destroyed = 0;

void Answer(const std::string& line) {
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

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

HGLOBAL Block(const std::string& bytes, bool nul) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size() + (nul ? 1 : 0));
  std::memcpy(GlobalLock(h), bytes.c_str(), bytes.size() + (nul ? 1 : 0));
  GlobalUnlock(h);
  return h;
}

std::string Bytes(HANDLE h) {
  const char* p = static_cast<const char*>(GlobalLock(h));
  std::string out(p, GlobalSize(h));
  GlobalUnlock(h);
  return out;
}

LRESULT OwnerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_RENDERFORMAT) {
    ++g_renders;
    const UINT format = static_cast<UINT>(wparam);
    SetClipboardData(format, format == CF_TEXT ? Block("late \xE9", true) : Block("document bytes", false));
    return 0;
  }
  if (message == WM_DESTROYCLIPBOARD) {
    ++g_destroyed;
    return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

void Run(HWND owner, const std::string& line) {
  const std::string cmd = line.substr(0, line.find(' '));
  const std::string arg = line.size() > cmd.size() + 1 ? line.substr(cmd.size() + 1) : "";
  const UINT doc = RegisterClipboardFormat("Kelto Document Format");
  if (cmd == "copy" || cmd == "promise") {
    if (!OpenClipboard(owner) || !EmptyClipboard()) return Answer("err open");
    if (cmd == "copy") {
      SetClipboardData(CF_TEXT, Block(Unhex(arg), true));
    } else {
      SetClipboardData(CF_TEXT, nullptr);
      SetClipboardData(doc, nullptr);
    }
    CloseClipboard();
    return Answer("ok");
  }
  if (cmd == "paste" || cmd == "get" || cmd == "names") {
    if (!OpenClipboard(owner)) return Answer("err open");
    std::string out;
    if (cmd == "names") {
      out = "names ";
      char name[256];
      for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
        if (GetClipboardFormatName(f, name, sizeof name) > 0) out += std::string(name) + "|";
      }
    } else {
      HANDLE h = GetClipboardData(cmd == "paste" ? CF_TEXT : RegisterClipboardFormat(arg.c_str()));
      if (h == nullptr) {
        out = "none";
      } else if (cmd == "paste") {
        out = "text " + Hex(Bytes(h).c_str());
      } else {
        out = "data " + Hex(Bytes(h));
      }
    }
    CloseClipboard();
    return Answer(out);
  }
  if (cmd == "renders") return Answer("renders " + std::to_string(g_renders));
  if (cmd == "destroyed") return Answer("destroyed " + std::to_string(g_destroyed));
  if (cmd == "quit") {
    PostQuitMessage(0);
    return;
  }
  Answer("err " + cmd);
}

}  // namespace

int main() {
  WNDCLASS wc{};
  wc.lpfnWndProc = OwnerProc;
  wc.lpszClassName = "Kelto Clipboard Helper";
  RegisterClass(&wc);
  HWND owner = CreateWindowEx(0, wc.lpszClassName, "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                              nullptr, nullptr, nullptr);
  if (owner == nullptr) return 3;
  EnsureApplication();
  const DWORD main_thread = GetCurrentThreadId();
  std::thread reader([main_thread] {
    std::string line;
    while (std::getline(std::cin, line)) {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.push_back(line);
      }
      PostThreadMessage(main_thread, kLine, 0, 0);
      if (line == "quit") break;
    }
  });
  Answer("ready");
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0)) {
    if (m.hwnd == nullptr && m.message == kLine) {
      std::vector<std::string> lines;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        lines.swap(g_lines);
      }
      for (const std::string& l : lines) Run(owner, l);
      continue;
    }
    DispatchMessage(&m);
  }
  reader.join();
  DestroyWindow(owner);
  return 0;
}

// The X platform of the toolkit loads the D-Bus library, which keeps a buffer
// for the life of the process; fontconfig keeps its caches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

// Runs one window on the X display of DISPLAY and reports on standard output
// what it receives, one line per message, for the Xvfb test that drives it:
//   READY <X window id>      the window is shown, painted and focused
//   DOWN <x> <y>             WM_LBUTTONDOWN in the document's client area
//   UP <x> <y>
//   KEY <virtual key>        WM_KEYDOWN
//   CHAR <code>              WM_CHAR, the 1252 code
//   FOCUS                    WM_SETFOCUS of the document
//   SHOT <path>              after Escape: the screen was saved there
// Argument: the path of the screenshot to write.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/ui/src/internal.h"
#include "platform/ui/ui.h"

using namespace kelto::ui;

namespace {

std::string g_shot;
int g_typed = 0;

void Report(const char* format, long a = 0, long b = 0) {
  std::printf(format, a, b);
  std::printf("\n");
  std::fflush(stdout);
}

void FillRect(HWND hwnd, RECT r, uint32_t color) {
  PixelView v;
  if (!GetWindowPixels(hwnd, &v)) return;
  // Client coordinates, clipped to the client area of the image.
  for (int y = std::max(r.top, 0); y < r.bottom && y + v.client.top < v.client.bottom; ++y) {
    for (int x = std::max(r.left, 0); x < r.right && x + v.client.left < v.client.right; ++x)
      v.pixels[(y + v.client.top) * v.stride + x + v.client.left] = color;
  }
  WindowPixelsChanged(hwnd, &r);
}

LRESULT DocProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      FillRect(hwnd, RECT{0, 0, 200, 8}, 0xFF3366CC);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SETFOCUS:
      Report("FOCUS");
      CreateCaret(hwnd, nullptr, 2, 16);
      SetCaretPos(4, 20);
      ShowCaret(hwnd);
      return 0;
    case WM_KILLFOCUS:
      DestroyCaret();
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      Report("DOWN %ld %ld", GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
      FillRect(hwnd,
               RECT{GET_X_LPARAM(lparam) - 3, GET_Y_LPARAM(lparam) - 3, GET_X_LPARAM(lparam) + 3,
                    GET_Y_LPARAM(lparam) + 3},
               0xFFCC0000);
      return 0;
    case WM_LBUTTONUP:
      Report("UP %ld %ld", GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
      return 0;
    case WM_KEYDOWN:
      Report("KEY %ld", static_cast<long>(wparam));
      if (wparam == VK_ESCAPE) {
        // Let the toolkit put the last pixels on the screen, then grab it.
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        QScreen* screen = QGuiApplication::primaryScreen();
        const QPixmap shot = screen->grabWindow(0);
        if (shot.save(QString::fromStdString(g_shot), "PNG")) {
          std::printf("SHOT %s\n", g_shot.c_str());
          std::fflush(stdout);
        }
        PostQuitMessage(0);
      }
      return 0;
    case WM_CHAR:
      Report("CHAR %ld", static_cast<long>(wparam));
      // One bar per character typed (text drawing comes with the device contexts).
      FillRect(hwnd, RECT{8 + 12 * g_typed, 40, 16 + 12 * g_typed, 60},
               0xFF000000 | (wparam * 0x010101));
      ++g_typed;
      SetCaretPos(18 + 12 * g_typed, 40);
      return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_shot = argv[1];
  WNDCLASS wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
  wc.lpszClassName = "Kelto Xvfb Frame";
  RegisterClass(&wc);
  wc.lpfnWndProc = DocProc;
  wc.style = CS_DBLCLKS;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
  wc.hCursor = LoadCursor(nullptr, IDC_IBEAM);
  wc.lpszClassName = "Kelto Xvfb Document";
  RegisterClass(&wc);
  HWND frame = CreateWindowEx(0, "Kelto Xvfb Frame", "Kelto Xvfb", WS_OVERLAPPEDWINDOW, 40, 40, 300,
                              200, nullptr, nullptr, nullptr, nullptr);
  HWND doc = CreateWindowEx(WS_EX_CLIENTEDGE, "Kelto Xvfb Document", "",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL, 20, 20, 240, 140, frame, nullptr,
                            nullptr, nullptr);
  if (frame == nullptr || doc == nullptr) return 3;
  ShowWindow(frame, SW_SHOW);
  UpdateWindow(frame);
  UpdateWindow(doc);
  SetFocus(doc);
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  QWidget* widget = WidgetOf(frame);
  if (widget == nullptr) return 4;
  Report("READY %ld", static_cast<long>(widget->winId()));
  while (GetMessage(&m, nullptr, 0, 0)) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  DestroyWindow(frame);
  return 0;
}

// The X platform of the toolkit loads the D-Bus library, which keeps a buffer
// for the life of the process; it is not this program's to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

// Shows an MDI frame on the X display of DISPLAY: a menu bar, an MDI client
// with two children tiled side by side, and the bar's "File" popup open (its
// "Recent" submenu too), then saves a screenshot of the screen and reports,
// one line each:
//   SHOT <path>        the screen was saved there
//   SAME <n> <of>      pixels of the frame and of the open popups on the
//                      screen that equal their composed pixels
// Arguments: the path of the screenshot to write, and optionally "maximised":
// the second child is maximised instead (its system menu and boxes on the
// frame's bar) and no menu is opened.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/ui/gdi.h"
#include "platform/ui/mdi.h"
#include "platform/ui/menu.h"
#include "platform/ui/src/internal.h"

using namespace kelto::ui;

namespace {

HWND g_client = nullptr;
const char* g_shot = nullptr;
int g_result = 1;
std::vector<HWND> g_popups;

// Waits until the screen shows the windows (bottom first) as composed, then
// saves the screen and reports.
bool Shoot(const std::vector<HWND>& shown) {
  QScreen* screen = QGuiApplication::primaryScreen();
  long same = 0, of = 0;
  QImage shot;
  for (int round = 0; round < 100; ++round) {
    QGuiApplication::processEvents();
    QGuiApplication::sync();
    shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    same = of = 0;
    for (size_t k = 0; k < shown.size(); ++k) {
      const HWND h = shown[k];
      QWidget* widget = WidgetOf(h);
      if (widget == nullptr) continue;
      const QImage composed = ComposedImage(h);
      const QPoint at = widget->mapToGlobal(QPoint(0, 0));
      for (int y = 0; y < composed.height(); ++y) {
        for (int x = 0; x < composed.width(); ++x) {
          const QPoint p(at.x() + x, at.y() + y);
          // The popup lies over the frame and the submenu over both: a
          // window's pixels are compared only where none above covers them.
          bool covered = false;
          for (size_t above = k + 1; above < shown.size(); ++above) {
            RECT r;
            GetWindowRect(shown[above], &r);
            if (p.x() >= r.left && p.x() < r.right && p.y() >= r.top && p.y() < r.bottom)
              covered = true;
          }
          if (covered || !shot.rect().contains(p)) continue;
          ++of;
          if ((shot.pixel(p) & 0xFFFFFF) == (composed.pixel(x, y) & 0xFFFFFF)) ++same;
        }
      }
    }
    if (same == of && of > 0) break;
  }
  if (!shot.save(QString::fromUtf8(g_shot), "PNG")) return false;
  std::printf("SHOT %s\n", g_shot);
  std::printf("SAME %ld %ld\n", same, of);
  std::fflush(stdout);
  return true;
}

LRESULT FrameProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_ENTERIDLE && wparam == static_cast<WPARAM>(MSGF_MENU)) {
    g_popups.push_back(reinterpret_cast<HWND>(lparam));
    if (g_popups.size() == 1) {
      // Into "Recent": the submenu opens beside the popup.
      PostMessage(hwnd, WM_KEYDOWN, VK_DOWN, 0);  // Close (grayed)
      PostMessage(hwnd, WM_KEYDOWN, VK_DOWN, 0);  // over the separator: Recent Infobases
      PostMessage(hwnd, WM_KEYDOWN, VK_RIGHT, 0);
      return 0;
    }
    if (g_popups.size() != 2 || g_popups[1] == g_popups[0]) {
      if (g_popups.size() > 50) EndMenu();
      return 0;
    }
    if (Shoot({hwnd, g_popups[0], g_popups[1]})) g_result = 0;
    EndMenu();
    return 0;
  }
  if (message == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  return DefFrameProc(hwnd, g_client, message, wparam, lparam);
}

LRESULT ChildProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    char title[64];
    GetWindowText(hwnd, title, sizeof title);
    SetBkMode(dc, TRANSPARENT);
    TextOut(dc, 8, 8, title, static_cast<int>(std::string(title).size()));
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefMDIChildProc(hwnd, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_shot = argv[1];
  WNDCLASS wc{};
  wc.lpfnWndProc = FrameProc;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
  wc.lpszClassName = "KeltoFrame";
  RegisterClass(&wc);
  wc.lpfnWndProc = ChildProc;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
  wc.lpszClassName = "Kelto Xvfb View";
  RegisterClass(&wc);

  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  HMENU recent = CreatePopupMenu();
  AppendMenu(recent, MF_STRING, 110, "&1 kjv.nfo");
  AppendMenu(recent, MF_STRING, 111, "&2 notes.nfo");
  AppendMenu(file, MF_STRING, 100, "&Open Infobase...\tCtrl+O");
  AppendMenu(file, MF_STRING | MF_GRAYED, 101, "&Close");
  AppendMenu(file, MF_SEPARATOR, 0, nullptr);
  AppendMenu(file, MF_POPUP, reinterpret_cast<UINT_PTR>(recent), "&Recent Infobases");
  AppendMenu(file, MF_STRING | MF_CHECKED, 102, "&Read Only");
  AppendMenu(file, MF_SEPARATOR, 0, nullptr);
  AppendMenu(file, MF_STRING, 103, "E&xit\tAlt+F4");
  HMENU view = CreatePopupMenu();
  AppendMenu(view, MF_STRING, 200, "&Toolbar");
  HMENU window = CreatePopupMenu();
  AppendMenu(window, MF_STRING, 300, "&Tile");
  AppendMenu(window, MF_STRING, 301, "&Cascade");
  HMENU help = CreatePopupMenu();
  AppendMenu(help, MF_STRING, 400, "&About");
  AppendMenu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
  AppendMenu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), "&View");
  AppendMenu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(window), "&Window");
  AppendMenu(bar, MF_POPUP | MF_HELP, reinterpret_cast<UINT_PTR>(help), "&Help");

  HWND frame = CreateWindowEx(0, "KeltoFrame", "Kelto", WS_OVERLAPPEDWINDOW, 40, 30, 600, 420,
                              nullptr, nullptr, nullptr, nullptr);
  if (frame == nullptr) return 3;
  SetMenu(frame, bar);
  CLIENTCREATESTRUCT ccs{window, 10510};
  RECT c;
  GetClientRect(frame, &c);
  g_client = CreateWindowEx(WS_EX_CLIENTEDGE, "MDIClient", nullptr,
                            WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, c.right, c.bottom,
                            frame, nullptr, nullptr, &ccs);
  if (g_client == nullptr) return 4;
  HWND first = nullptr, last = nullptr;
  for (const char* title : {"Genesis - kjv.nfo", "Exodus - kjv.nfo"}) {
    MDICREATESTRUCT mcs{"Kelto Xvfb View", title, nullptr, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, 0, 0};
    last = reinterpret_cast<HWND>(SendMessage(g_client, WM_MDICREATE, 0, reinterpret_cast<LPARAM>(&mcs)));
    if (last == nullptr) return 5;
    if (first == nullptr) first = last;
  }
  const bool maximised = argc > 2 && std::string(argv[2]) == "maximised";
  const bool minimised = argc > 2 && std::string(argv[2]) == "minimised";
  ShowWindow(frame, SW_SHOW);
  SendMessage(g_client, WM_MDITILE, MDITILE_VERTICAL, 0);  // only shown children are tiled
  if (maximised) SendMessage(g_client, WM_MDIMAXIMIZE, reinterpret_cast<WPARAM>(last), 0);
  if (minimised) {
    // The first child a bar at the bottom, the other tiled above it.
    SendMessage(first, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    SendMessage(g_client, WM_MDITILE, MDITILE_VERTICAL, 0);
  }
  UpdateWindow(frame);
  MSG m;
  for (int i = 0; i < 50; ++i) {
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    QGuiApplication::processEvents();
  }
  if (maximised || minimised) return Shoot({frame}) ? 0 : 1;
  // Alt+F from the keyboard: the bar's "File" popup opens.
  PostMessage(frame, WM_SYSCOMMAND, SC_KEYMENU, 'f');
  while (GetMessage(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessage(&m);
    if (g_result == 0 || g_popups.size() > 50) break;
  }
  return g_result;
}

// The X platform of the toolkit loads the D-Bus library, which keeps a buffer
// for the life of the process, and fontconfig keeps its configuration; they
// are not this program's to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

// Shows one window on the X display of DISPLAY that paints a page through a
// window DC: text in the three faces at several sizes and styles (1252
// accents, the euro sign, quotes, text with explicit widths), pens, shapes,
// brushes, edges and bitmaps read from DIBs. Then it saves a screenshot and
// reports, one line each:
//   SHOT <path>            the screen was saved there
//   SAME <n> <of>          pixels of the window on the screen that equal the
//                          window's backing image
// Argument: the path of the screenshot to write.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/text1252.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/tests/dib_bytes.h"

using namespace kelto::ui;

namespace {

constexpr int kWidth = 560, kHeight = 400;

HFONT Font(const char* face, int points, int weight = FW_NORMAL, bool italic = false,
           bool underline = false, bool strike = false) {
  return CreateFont(-kelto::sys::MulDiv(points, 96, 72), 0, 0, 0, weight, italic, underline, strike,
                    ANSI_CHARSET, 0, 0, 0, 0, face);
}

void Line(HDC dc, HFONT font, int x, int y, const char* text, COLORREF color = 0) {
  HGDIOBJ old = SelectObject(dc, font);
  SetTextColor(dc, color);
  TextOut(dc, x, y, text, static_cast<int>(std::strlen(text)));
  SelectObject(dc, old);
  DeleteObject(font);
}

void Paint(HDC dc) {
  RECT all{0, 0, kWidth, kHeight};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetBkMode(dc, TRANSPARENT);
  Line(dc, Font("Times New Roman", 20, FW_BOLD), 16, 8, "Kelto: a page of mixed fonts");
  Line(dc, Font("Arial", 12), 16, 44,
       "Arial 12: caf\xE9, na\xEFve, \x80 12,50, \x93quoted\x94 \x96 fa\xE7" "ade, \xC5ngstr\xF6m");
  Line(dc, Font("Times New Roman", 12, FW_NORMAL, true), 16, 66,
       "Times New Roman 12 italic: \xC6sop's \x84" "fables\x93 \xA7 3");
  Line(dc, Font("Courier New", 10), 16, 88, "Courier New 10: for (i = 0; i < n; ++i) x[i] = 0;");
  Line(dc, Font("Arial", 9, FW_BOLD, false, true), 16, 108, "Arial 9 bold underlined",
       RGB(0, 0, 160));
  Line(dc, Font("Arial", 9, FW_NORMAL, false, false, true), 200, 108, "struck out",
       RGB(160, 0, 0));
  Line(dc, Font("Times New Roman", 8), 320, 108, "Times 8: the smallest size here");

  // Explicit widths: every character in a cell of 14 pixels, on a grid.
  HFONT f = Font("Arial", 14);
  HGDIOBJ old = SelectObject(dc, f);
  const char* spaced = "W i d e \x80 \xE9";
  std::vector<int> widths(std::strlen(spaced), 14);
  HPEN grid = CreatePen(PS_DOT, 1, RGB(160, 160, 160));
  HGDIOBJ old_pen = SelectObject(dc, grid);
  SetBkMode(dc, TRANSPARENT);
  for (size_t i = 0; i <= widths.size(); ++i) {
    MoveToEx(dc, 16 + 14 * static_cast<int>(i), 128, nullptr);
    LineTo(dc, 16 + 14 * static_cast<int>(i), 156);
  }
  SelectObject(dc, old_pen);
  DeleteObject(grid);
  SetTextAlign(dc, TA_BASELINE);
  SetTextColor(dc, 0);
  ExtTextOut(dc, 16, 150, 0, nullptr, spaced, static_cast<UINT>(widths.size()), widths.data());
  SetBkColor(dc, RGB(255, 255, 160));
  RECT box{240, 130, 400, 156};
  ExtTextOut(dc, 244, 150, ETO_OPAQUE | ETO_CLIPPED, &box, "opaque, clipped to its box......", 32,
             nullptr);
  SetTextAlign(dc, TA_TOP | TA_LEFT);
  SelectObject(dc, old);
  DeleteObject(f);

  // Pens and shapes.
  const UINT styles[] = {PS_SOLID, PS_DASH, PS_DOT, PS_DASHDOT};
  for (int i = 0; i < 4; ++i) {
    HPEN p = CreatePen(static_cast<int>(styles[i]), 1, RGB(0, 0, 0));
    HGDIOBJ o = SelectObject(dc, p);
    MoveToEx(dc, 16, 172 + 8 * i, nullptr);
    LineTo(dc, 200, 172 + 8 * i);
    SelectObject(dc, o);
    DeleteObject(p);
  }
  HPEN thick = CreatePen(PS_SOLID, 4, RGB(0, 120, 0));
  old_pen = SelectObject(dc, thick);
  MoveToEx(dc, 16, 214, nullptr);
  LineTo(dc, 200, 244);
  SelectObject(dc, old_pen);
  DeleteObject(thick);
  HBRUSH hatch = CreateHatchBrush(HS_DIAGCROSS, RGB(0, 0, 200));
  HGDIOBJ old_brush = SelectObject(dc, hatch);
  Rectangle(dc, 220, 170, 300, 230);
  SelectObject(dc, old_brush);
  DeleteObject(hatch);
  HBRUSH red = CreateSolidBrush(RGB(220, 60, 60));
  old_brush = SelectObject(dc, red);
  Ellipse(dc, 310, 170, 390, 230);
  POINT star[5] = {{440, 170}, {460, 230}, {405, 192}, {475, 192}, {420, 230}};
  SetPolyFillMode(dc, WINDING);
  Polygon(dc, star, 5);
  SelectObject(dc, old_brush);
  DeleteObject(red);
  RECT edge{16, 256, 116, 296};
  DrawEdge(dc, &edge, EDGE_RAISED, BF_RECT | BF_MIDDLE);
  RECT sunken{126, 256, 226, 296};
  DrawEdge(dc, &sunken, EDGE_SUNKEN, BF_RECT);
  RECT focus{236, 256, 336, 296};
  DrawFocusRect(dc, &focus);

  // Bitmaps: an 8-bit DIB with a palette, drawn as it is and stretched; a
  // monochrome bitmap drawn in the text and background colours.
  std::vector<RGBQUAD> table;
  std::vector<COLORREF> pixels;
  for (int i = 0; i < 64; ++i)
    table.push_back(RGBQUAD{static_cast<BYTE>(255 - 4 * i), static_cast<BYTE>(2 * i),
                            static_cast<BYTE>(4 * i), 0});
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const RGBQUAD& q = table[static_cast<size_t>((x + y) % 64)];
      pixels.push_back(RGB(q.rgbRed, q.rgbGreen, q.rgbBlue));
    }
  }
  const std::vector<uint8_t> dib =
      kelto::ui::testing::PackedDib(32, 32, 8, table, pixels.data(), 32, false);
  HBITMAP picture = CreateBitmapFromPackedDib(dib.data(), dib.size());
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old_bm = SelectObject(mem, picture);
  BitBlt(dc, 360, 256, 32, 32, mem, 0, 0, SRCCOPY);
  SetStretchBltMode(dc, COLORONCOLOR);
  StretchBlt(dc, 400, 256, 64, 64, mem, 0, 0, 32, 32, SRCCOPY);
  SelectObject(mem, old_bm);
  uint16_t checks[8];
  for (int i = 0; i < 8; ++i) checks[i] = i % 2 ? 0x55 : 0xAA;
  HBITMAP mono = CreateBitmap(8, 8, 1, 1, checks);
  SelectObject(mem, mono);
  SetTextColor(dc, RGB(0, 0, 128));
  SetBkColor(dc, RGB(255, 200, 0));
  StretchBlt(dc, 480, 256, 64, 64, mem, 0, 0, 8, 8, SRCCOPY);
  SelectObject(mem, old_bm);
  DeleteDC(mem);
  DeleteObject(mono);
  DeleteObject(picture);

  HFONT small = Font("Arial", 8);
  old = SelectObject(dc, small);
  SetTextColor(dc, RGB(90, 90, 90));
  RECT note{16, 330, 540, 390};
  DrawText(dc,
           "DrawText with word breaks: the Document lays out and draws formatted text itself, "
           "character by character, with the widths it measured; these lines wrap inside their "
           "rectangle.",
           -1, &note, DT_WORDBREAK);
  SelectObject(dc, old);
  DeleteObject(small);
}

LRESULT PageProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    Paint(dc);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  WNDCLASS wc{};
  wc.lpfnWndProc = PageProc;
  wc.lpszClassName = "Kelto Xvfb Page";
  RegisterClass(&wc);
  HWND hwnd = CreateWindowEx(0, "Kelto Xvfb Page", "Kelto page", WS_POPUP, 20, 20, kWidth, kHeight,
                             nullptr, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 3;
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  QWidget* widget = WidgetOf(hwnd);
  if (widget == nullptr) return 4;
  // Let the toolkit put the pixels on the screen, then grab it. The X
  // server shows a mapped window only after it has handled the requests:
  // a round of events until the screen shows the window's first pixel row.
  PixelView v;
  GetWindowPixels(hwnd, &v);
  QScreen* screen = QGuiApplication::primaryScreen();
  QImage shot;
  for (int round = 0; round < 200; ++round) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    QGuiApplication::processEvents();
    QGuiApplication::sync();
    shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    bool same = true;
    for (int x = 0; x < kWidth && same; ++x) {
      if ((shot.pixel(at.x() + x, at.y() + 10) & 0xFFFFFF) != (v.pixels[10 * v.stride + x] & 0xFFFFFF))
        same = false;
    }
    if (same) break;
  }
  if (!shot.save(QString::fromUtf8(argv[1]), "PNG")) return 5;
  std::printf("SHOT %s\n", argv[1]);
  const QPoint at = widget->mapToGlobal(QPoint(0, 0));
  long same = 0, of = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      ++of;
      if ((shot.pixel(at.x() + x, at.y() + y) & 0xFFFFFF) == (v.pixels[y * v.stride + x] & 0xFFFFFF))
        ++same;
    }
  }
  std::printf("SAME %ld %ld\n", same, of);
  std::fflush(stdout);
  DestroyWindow(hwnd);
  return 0;
}

// The X platform of the toolkit loads the D-Bus library, which keeps a buffer
// for the life of the process, and fontconfig keeps its configuration; they
// are not this program's to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

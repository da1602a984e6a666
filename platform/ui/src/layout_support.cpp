// Screenshots of windows as the screen shows them, and the comparison of
// image files, for the screenshot tests of the controls.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

#include "platform/ui/src/internal.h"
#include "platform/ui/ui.h"

namespace kelto::ui {

BOOL SaveWindowScreenshot(HWND hwnd, const char* png_path) {
  QWidget* widget = WidgetOf(hwnd);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (widget == nullptr || screen == nullptr || png_path == nullptr) return FALSE;
  PixelView v{};
  if (!GetWindowPixels(hwnd, &v)) return FALSE;
  QImage shot;
  // The X server shows a mapped window only after it has handled the
  // requests: rounds of events until one row of the screen shows the
  // window's pixels.
  const int row = v.height / 2;
  for (int round = 0; round < 200; ++round) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    QGuiApplication::processEvents();
    QGuiApplication::sync();
    GetWindowPixels(hwnd, &v);
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32).copy(at.x(), at.y(), v.width,
                                                                                         v.height);
    bool same = shot.width() == v.width && shot.height() == v.height;
    for (int x = 0; x < v.width && same; ++x)
      if ((shot.pixel(x, row) & 0xFFFFFF) != (v.pixels[row * v.stride + x] & 0xFFFFFF)) same = false;
    if (same) break;
  }
  return shot.save(QString::fromUtf8(png_path), "PNG") ? TRUE : FALSE;
}

long CompareImageFiles(const char* a, const char* b, int tolerance, long* total) {
  QImage x(QString::fromUtf8(a)), y(QString::fromUtf8(b));
  if (total) *total = 0;
  if (x.isNull() || y.isNull() || x.size() != y.size()) return -1;
  x = x.convertToFormat(QImage::Format_RGB32);
  y = y.convertToFormat(QImage::Format_RGB32);
  long differ = 0;
  for (int j = 0; j < x.height(); ++j) {
    for (int i = 0; i < x.width(); ++i) {
      const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
      if (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance ||
          std::abs(qBlue(p) - qBlue(q)) > tolerance)
        ++differ;
    }
  }
  if (total) *total = static_cast<long>(x.width()) * x.height();
  return differ;
}

}  // namespace kelto::ui

// Printer DCs: a memory DC over an image of the printable area, whose pages
// go to a PDF file, to PNG files (the test printer) or to a queue of the
// system's print service, each through Qt.

#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QPrinterInfo>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/gdi_internal.h"

namespace kelto::ui {
namespace {

// CreateDC picks the target from the device name. A PDF job uses pdf, a queue job uses printer,
// and a test job uses neither and saves images itself.
enum class Target { kPdf, kTest, kQueue };

// Programs draw into the page bitmap, and the output gets it as one image when EndPage calls Emit.
// CreateDC fills in the device's fields, while StartDoc sets up the job's fields, which EndDoc or
// Abort clear.
struct PrintDevice : DeviceContext::Device {
  Target target = Target::kPdf;
  std::string name;
  std::string output;  // from CreateDC; DOCINFO's wins
  int dpi_x = 300;
  int dpi_y = 300;
  QPageSize page_size{QPageSize::Letter};
  QPageLayout::Orientation orientation = QPageLayout::Portrait;
  int copies = 1;
  QSize physical;     // the sheet, device pixels
  QPoint offset;      // the printable area's corner on the sheet
  QSize printable;    // HORZRES, VERTRES
  Bitmap* page = nullptr;  // the DC's own bitmap

  // The job.
  bool in_doc = false;
  bool in_page = false;
  int pages = 0;       // pages ended
  // Set anew by each StartDoc. It is a file name for the PDF target and a directory for the test
  // target; for a queue it may be empty.
  std::string job_output;
  std::unique_ptr<QPdfWriter> pdf;
  std::unique_ptr<QPrinter> printer;
  // Null until the first page is emitted. It paints on pdf or printer and is declared after them
  // because members are destroyed in reverse order, so the painter goes before its device.
  std::unique_ptr<QPainter> painter;

  // A device destroyed in the middle of a job cancels the job rather than completing it.
  ~PrintDevice() override {
    if (in_doc) Abort();
  }

  // An index that is not listed returns false and leaves *value as it was.
  bool Caps(int index, int* value) const override {
    switch (index) {
      case TECHNOLOGY: *value = DT_RASPRINTER; return true;
      case HORZRES: *value = printable.width(); return true;
      case VERTRES: *value = printable.height(); return true;
      case LOGPIXELSX: *value = dpi_x; return true;
      case LOGPIXELSY: *value = dpi_y; return true;
      // Pixels to whole millimetres, rounded down: 2550 pixels at 300 dpi give 2550 * 254 / 3000 =
      // 215. The 64-bit product keeps large pages from overflowing.
      case HORZSIZE: *value = static_cast<int>(printable.width() * 254LL / (dpi_x * 10LL)); return true;
      case VERTSIZE: *value = static_cast<int>(printable.height() * 254LL / (dpi_y * 10LL)); return true;
      case PHYSICALWIDTH: *value = physical.width(); return true;
      case PHYSICALHEIGHT: *value = physical.height(); return true;
      case PHYSICALOFFSETX: *value = offset.x(); return true;
      case PHYSICALOFFSETY: *value = offset.y(); return true;
      case RASTERCAPS: *value = RC_BITBLT | RC_STRETCHBLT | RC_DI_BITMAP; return true;
    }
    return false;
  }

  // With zero margins the layout covers the whole sheet, so CreateDC can take the sheet's pixel
  // size from it.
  QPageLayout Layout() const {
    return QPageLayout(page_size, orientation, QMarginsF(0, 0, 0, 0), QPageLayout::Point);
  }

  void Abort() {
    // The queue hears of the cancel while the job is open: ending the painter
    // first would send it the pages so far.
    if (printer != nullptr && painter != nullptr) printer->abort();
    // The PDF file exists once the first page began it; before that the name
    // may be a file of the user's that this job never touched.
    const bool written = target == Target::kPdf && painter != nullptr;
    // The painter must end before the device it paints on is destroyed. The file is removed after
    // the writer is gone and no longer holds it open.
    painter.reset();
    printer.reset();
    pdf.reset();
    if (written && !job_output.empty()) std::remove(job_output.c_str());
    in_doc = in_page = false;
  }

  // Puts the finished page on the job's sheet.
  bool Emit(const QImage& image) {
    if (target == Target::kTest) {
      // pages counts the pages already ended, so the first page of a job with output "out" becomes
      // out/page-1.png. Cancelling the job leaves such files in place.
      const std::string file = job_output + "/page-" + std::to_string(pages + 1) + ".png";
      return image.save(QString::fromStdString(file), "PNG");
    }
    // Beginning the painter opens the first page by itself, so newPage is called from the second
    // page on. Calling it for the first too would put a blank sheet in front.
    if (painter == nullptr) {
      QPagedPaintDevice* device = pdf != nullptr ? static_cast<QPagedPaintDevice*>(pdf.get())
                                                 : static_cast<QPagedPaintDevice*>(printer.get());
      painter = std::make_unique<QPainter>();
      if (!painter->begin(device)) {
        // A painter that failed to begin is dropped, because Abort and EndDoc take a non-null
        // painter to mean that output has started.
        painter.reset();
        return false;
      }
      // Pages are exact pixels: never the lossy compression Qt would choose.
      painter->setRenderHint(QPainter::LosslessImageRendering);
    } else {
      QPagedPaintDevice* device = pdf != nullptr ? static_cast<QPagedPaintDevice*>(pdf.get())
                                                 : static_cast<QPagedPaintDevice*>(printer.get());
      if (!device->newPage()) return false;
    }
    // The painter's units are device pixels at the job's resolution, from the
    // sheet's corner; the image goes to the printable area unscaled.
    const QRect paint = target == Target::kQueue
                            ? printer->pageLayout().paintRectPixels(dpi_x)
                            : QRect(QPoint(0, 0), physical);
    // A queue's painter has its origin at the corner of the paintable area, so that corner is
    // subtracted. With offset and paint corner both at (50, 50) the image lands at (0, 0). For a
    // PDF both are zero.
    painter->drawImage(QRect(offset - paint.topLeft(), printable), image);
    return true;
  }
};

// Null for a bad handle and also for a DC that is not a printer's. The second case sets the error
// here.
PrintDevice* PrinterOf(HDC h) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return nullptr;
  auto* p = dynamic_cast<PrintDevice*>(dc->device.get());
  if (p == nullptr) sys::SetLastError(ERROR_INVALID_PARAMETER);
  return p;
}

QPageSize PaperOf(const DEVMODE* mode) {
  if (mode == nullptr) return QPageSize(QPageSize::Letter);
  // A custom size needs both width and length and then wins over dmPaperSize. The unit is a tenth
  // of a millimetre, so 2100 by 2970 is 210 by 297 mm.
  if ((mode->dmFields & (DM_PAPERWIDTH | DM_PAPERLENGTH)) == (DM_PAPERWIDTH | DM_PAPERLENGTH) &&
      mode->dmPaperWidth > 0 && mode->dmPaperLength > 0) {
    return QPageSize(QSizeF(mode->dmPaperWidth / 10.0, mode->dmPaperLength / 10.0),
                     QPageSize::Millimeter);
  }
  if (mode->dmFields & DM_PAPERSIZE) {
    switch (mode->dmPaperSize) {
      case DMPAPER_LEGAL: return QPageSize(QPageSize::Legal);
      case DMPAPER_A4: return QPageSize(QPageSize::A4);
      case DMPAPER_A5: return QPageSize(QPageSize::A5);
      // A paper code that is not listed falls through to Letter instead of failing.
      default: break;
    }
  }
  return QPageSize(QPageSize::Letter);
}

}  // namespace

HDC CreateDC(const char* driver, const char* device, const char* output, const DEVMODE* mode) {
  if (driver != nullptr && std::string(driver) == "DISPLAY") return GetDC(nullptr);
  if (device == nullptr || *device == 0) {
    sys::SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  auto p = std::make_unique<PrintDevice>();
  p->name = device;
  if (output != nullptr) p->output = output;
  p->target = p->name == PDF_PRINTER    ? Target::kPdf
              : p->name == TEST_PRINTER ? Target::kTest
                                        : Target::kQueue;
  // Checked now, so that an unknown printer name fails here rather than when a document is
  // started.
  if (p->target == Target::kQueue && QPrinterInfo::printerInfo(QString::fromStdString(p->name)).isNull()) {
    sys::SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  if (p->target == Target::kTest) {
    // The test printer takes nothing from the DEVMODE, so its pages have the same size and
    // resolution whatever the caller asks for.
    p->dpi_x = p->dpi_y = TEST_PRINTER_DPI;
  } else if (mode != nullptr) {
    // Negative qualities are the symbolic ones such as DMRES_HIGH, not dpi, and leave the default
    // of 300. Larger values are capped, so 2400 becomes 1200, which bounds the size of the page
    // bitmap.
    if ((mode->dmFields & DM_PRINTQUALITY) && mode->dmPrintQuality > 0)
      p->dpi_x = p->dpi_y = std::min<int>(mode->dmPrintQuality, 1200);
    if ((mode->dmFields & DM_YRESOLUTION) && mode->dmYResolution > 0)
      p->dpi_y = std::min<int>(mode->dmYResolution, 1200);
    if (p->dpi_x != p->dpi_y) p->dpi_y = p->dpi_x;  // one resolution for both: Qt's writers have one
    if ((mode->dmFields & DM_ORIENTATION) && mode->dmOrientation == DMORIENT_LANDSCAPE)
      p->orientation = QPageLayout::Landscape;
    // Only the queue branch of StartDoc uses the number of copies.
    if ((mode->dmFields & DM_COPIES) && mode->dmCopies > 0) p->copies = mode->dmCopies;
  }
  if (p->target != Target::kTest) p->page_size = PaperOf(mode);
  // Letter in portrait at 300 dpi gives 2550 by 3300 pixels.
  const QRect full = p->Layout().fullRectPixels(p->dpi_x);
  p->physical = full.size();
  if (p->target == Target::kTest) {
    // A quarter of an inch on each side, so that the test printer too has an offset and a
    // printable area smaller than its sheet.
    const int margin = TEST_PRINTER_DPI / 4;
    p->offset = QPoint(margin, margin);
    p->printable = p->physical - QSize(2 * margin, 2 * margin);
  } else if (p->target == Target::kQueue) {
    // A temporary printer, set up to learn the queue's margins. Its settings must match those in
    // StartDoc, or the bitmap would not fit the area that Emit paints into.
    QPrinter probe(QPrinterInfo::printerInfo(QString::fromStdString(p->name)), QPrinter::HighResolution);
    probe.setResolution(p->dpi_x);
    probe.setPageSize(p->page_size);
    probe.setPageOrientation(p->orientation);
    const QRect paint = probe.pageLayout().paintRectPixels(p->dpi_x);
    p->offset = paint.topLeft();
    p->printable = paint.size();
  } else {
    p->offset = QPoint(0, 0);
    p->printable = p->physical;
  }
  // Also catches a size made negative by the margins, before a bitmap is created from it.
  if (p->printable.isEmpty()) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HDC h = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(p->printable.width(), p->printable.height(), 1, 32, nullptr);
  if (h == nullptr || bitmap == nullptr) {
    if (h != nullptr) DeleteDC(h);
    sys::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SelectObject(h, bitmap);
  DeviceContext* dc = Dc(h);
  dc->own_bitmap = ObjectAs<Bitmap>(bitmap, Kind::kBitmap);
  p->page = dc->own_bitmap;
  // Opaque white is blank paper.
  p->page->image.fill(0xFFFFFFFFu);
  // p is empty after the move, so everything that goes through it has to be set before.
  dc->device = std::move(p);
  return h;
}

// Returns a job number above zero or SP_ERROR. The DC can hold one open document at a time.
int StartDoc(HDC h, const DOCINFO* info) {
  PrintDevice* p = PrinterOf(h);
  if (p == nullptr) return SP_ERROR;
  if (p->in_doc) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  p->job_output = info != nullptr && info->lpszOutput != nullptr ? info->lpszOutput : p->output;
  // A PDF or test job has nowhere to go without a name. A queue can do without one, and if it is
  // given one the job is printed to that file.
  if (p->target != Target::kQueue && p->job_output.empty()) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  const QString title =
      QString::fromStdString(info != nullptr && info->lpszDocName != nullptr ? info->lpszDocName : "");
  if (p->target == Target::kPdf) {
    p->pdf = std::make_unique<QPdfWriter>(QString::fromStdString(p->job_output));
    p->pdf->setResolution(p->dpi_x);
    // The writer gets the same layout that CreateDC measured, so one bitmap pixel is one pixel of
    // the page.
    p->pdf->setPageLayout(p->Layout());
    p->pdf->setTitle(title);
    p->pdf->setCreator("Kelto");
  } else if (p->target == Target::kQueue) {
    p->printer = std::make_unique<QPrinter>(
        QPrinterInfo::printerInfo(QString::fromStdString(p->name)), QPrinter::HighResolution);
    p->printer->setResolution(p->dpi_x);
    p->printer->setPageSize(p->page_size);
    p->printer->setPageOrientation(p->orientation);
    p->printer->setCopyCount(p->copies);
    p->printer->setDocName(title);
    if (!p->job_output.empty()) p->printer->setOutputFileName(QString::fromStdString(p->job_output));
  }
  // One counter serves the jobs of all printer DCs, and it is raised before it is returned, so the
  // first job is 1.
  static int job = 0;
  p->in_doc = true;
  p->in_page = false;
  p->pages = 0;
  return ++job;
}

int StartPage(HDC h) {
  PrintDevice* p = PrinterOf(h);
  if (p == nullptr) return SP_ERROR;
  if (!p->in_doc || p->in_page) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  // Anything drawn since the last page, or before the first, is wiped here, so drawing for a page
  // must come after StartPage.
  p->page->image.fill(0xFFFFFFFFu);
  p->in_page = true;
  return 1;
}

int EndPage(HDC h) {
  PrintDevice* p = PrinterOf(h);
  if (p == nullptr) return SP_ERROR;
  if (!p->in_page) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  // The page is closed before it is emitted. After a failure pages is not raised, so the caller
  // may start a page again under the same number or abort the document.
  p->in_page = false;
  if (!p->Emit(p->page->image)) {
    sys::SetLastError(29);  // ERROR_WRITE_FAULT
    return SP_ERROR;
  }
  p->pages++;
  return 1;
}

int EndDoc(HDC h) {
  PrintDevice* p = PrinterOf(h);
  if (p == nullptr) return SP_ERROR;
  if (!p->in_doc) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  // A page that was started and not ended (a cancelled print) is left out.
  p->in_page = false;
  // A test job has no painter, and its pages were saved in EndPage, so it succeeds here.
  bool ok = true;
  // Ending the painter completes the output, and a failure there becomes the result of the whole
  // document.
  if (p->painter != nullptr) ok = p->painter->end();
  p->painter.reset();
  if (p->pages == 0 && p->target == Target::kPdf) {
    // Nothing was painted: the writer would leave no file; write an empty
    // one-page document so that the output exists.
    QPainter blank;
    ok = blank.begin(p->pdf.get()) && blank.end();
  }
  p->pdf.reset();
  p->printer.reset();
  // The job is closed even when the output failed, so the DC can take a new StartDoc.
  p->in_doc = false;
  if (!ok) {
    sys::SetLastError(29);
    return SP_ERROR;
  }
  return 1;
}

int AbortDoc(HDC h) {
  PrintDevice* p = PrinterOf(h);
  if (p == nullptr) return SP_ERROR;
  if (!p->in_doc) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  // Drops the job without completing it, including a page that is still open.
  p->Abort();
  return 1;
}

int Escape(HDC h, int escape, int in_size, const void* in, void* out) {
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return SP_ERROR;
  auto* p = dynamic_cast<PrintDevice*>(dc->device.get());
  // Asking what is supported is allowed on any valid DC: one that is not a printer's gets 0 and no
  // error. The number asked about is copied out because the buffer may not be aligned for an int.
  if (escape == QUERYESCSUPPORT) {
    if (in == nullptr || in_size < static_cast<int>(sizeof(int))) return 0;
    int which;
    std::memcpy(&which, in, sizeof which);
    return (which == QUERYESCSUPPORT || which == GETPHYSPAGESIZE || which == GETPRINTINGOFFSET) &&
                   p != nullptr
               ? 1
               : 0;
  }
  // An escape that is not implemented returns 0, which differs from the SP_ERROR of a failed call.
  if (escape != GETPHYSPAGESIZE && escape != GETPRINTINGOFFSET) return 0;
  if (p == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  if (out == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  const POINT pt = escape == GETPHYSPAGESIZE ? POINT{p->physical.width(), p->physical.height()}
                                             : POINT{p->offset.x(), p->offset.y()};
  // The caller's buffer must have room for a POINT, since no output size is passed in. The values
  // are device pixels: the whole sheet, or the corner of the printable area on it.
  std::memcpy(out, &pt, sizeof pt);
  return 1;
}

}  // namespace kelto::ui

// Printer DCs: a document printed through the PDF printer, rendered back by
// poppler's pdftoppm, matches what the same calls draw on a bitmap at the
// printer's resolution; a cancelled page is not printed; the test printer's
// capabilities, escapes and pages; jobs out of order are refused.

#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/process.h"
#include "platform/sys/text1252.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"
#include "testing/temp_dir.h"


namespace kelto::ui {
namespace {

class PrintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnsureApplication();
  }
};

// One page of a document laid out for `dpi` dots per inch and a printable
// width, as the Document lays out for a printer: margins of an inch, an
// 18-point heading, body text, boxes and rules.
void DrawPage(HDC dc, int page, int dpi, int width) {
  HFONT heading = CreateFont(-sys::MulDiv(18, dpi, 72), 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0,
                             0, 0, 0, "Times New Roman");
  HFONT body = CreateFont(-sys::MulDiv(11, dpi, 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0,
                          0, 0, 0, "Arial");
  HGDIOBJ old_font = SelectObject(dc, heading);
  const std::string title = "Chapter " + std::to_string(page) + " \x97 Caf\xE9";
  TextOut(dc, dpi, dpi, title.data(), static_cast<int>(title.size()));
  SelectObject(dc, body);
  for (int line = 0; line < 6; ++line) {
    const std::string text = "Line " + std::to_string(line + 1) + " of page " + std::to_string(page) +
                             ": the quick brown fox jumps over the lazy dog.";
    TextOut(dc, dpi, dpi * 3 / 2 + line * dpi / 5, text.data(), static_cast<int>(text.size()));
  }
  HPEN rule = CreatePen(PS_SOLID, dpi / 50, RGB(0, 0, 160));
  HGDIOBJ old_pen = SelectObject(dc, rule);
  MoveToEx(dc, dpi, dpi * 3, nullptr);
  LineTo(dc, width - dpi, dpi * 3);
  HBRUSH fill = CreateSolidBrush(page == 2 ? RGB(200, 30, 30) : RGB(30, 160, 60));
  HGDIOBJ old_brush = SelectObject(dc, fill);
  Rectangle(dc, dpi, dpi * 4, dpi * 3, dpi * 5);
  Ellipse(dc, dpi * 4, dpi * 4, dpi * 4 + page * dpi, dpi * 6);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  SelectObject(dc, old_font);
  DeleteObject(fill);
  DeleteObject(rule);
  DeleteObject(heading);
  DeleteObject(body);
}

// A PPM file (P6, 8-bit) as 0xRRGGBB pixels.
bool ReadPpm(const std::string& path, int* w, int* h, std::vector<uint32_t>* out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> *w >> *h >> max;
  in.get();
  if (magic != "P6" || max != 255 || *w <= 0 || *h <= 0) return false;
  std::vector<unsigned char> raw(static_cast<size_t>(*w) * *h * 3);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (!in) return false;
  out->resize(static_cast<size_t>(*w) * *h);
  for (size_t i = 0; i < out->size(); ++i)
    (*out)[i] = (raw[3 * i] << 16) | (raw[3 * i + 1] << 8) | raw[3 * i + 2];
  return true;
}

bool RunProgram(const std::vector<std::string>& argv) {
  auto p = sys::Process::Start(argv);
  return p != nullptr && p->Wait(60000) == 0 && p->exit_code() == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The same page drawn on a bitmap the size of the printable area.
std::vector<uint32_t> Reference(int page, int dpi, int w, int h) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(w, h, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECT all{0, 0, w, h};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  DrawPage(dc, page, dpi, w);
  std::vector<uint32_t> out(static_cast<size_t>(w) * h);
  BITMAPINFO bi{};
  bi.bmiHeader = BITMAPINFOHEADER{40, w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  GetDIBits(dc, bitmap, 0, static_cast<UINT>(h), out.data(), &bi, DIB_RGB_COLORS);
  for (uint32_t& p : out) p &= 0xFFFFFF;
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return out;
}

struct Compared {
  int over = 0;     // pixels whose channels differ by more than the tolerance
  int inked = 0;    // pixels of the reference that are not white
};

Compared Compare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int tolerance) {
  Compared c;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    c.inked += a[i] != 0xFFFFFF;
    for (int shift : {0, 8, 16}) {
      const int d = static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF);
      if (d > tolerance || d < -tolerance) {
        c.over++;
        break;
      }
    }
  }
  return c;
}

DEVMODE Mode(int dpi) {
  DEVMODE m{};
  m.dmSize = sizeof m;
  m.dmFields = DM_PRINTQUALITY | DM_PAPERSIZE;
  m.dmPrintQuality = static_cast<SHORT>(dpi);
  m.dmPaperSize = DMPAPER_LETTER;
  return m;
}

TEST_F(PrintTest, PdfPagesMatchTheSameCallsOnABitmap) {
  testing::TempDir dir;
  const std::string pdf = dir.Path("doc.pdf");
  const DEVMODE mode = Mode(72);
  HDC dc = CreateDC(nullptr, PDF_PRINTER, nullptr, &mode);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, TECHNOLOGY), DT_RASPRINTER);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  const int w = GetDeviceCaps(dc, HORZRES), h = GetDeviceCaps(dc, VERTRES);
  EXPECT_EQ(dpi, 72);
  EXPECT_EQ(w, 612);  // 8.5 by 11 inches, all of it printable
  EXPECT_EQ(h, 792);
  DOCINFO info{sizeof(DOCINFO), "Three pages", pdf.c_str(), nullptr, 0};
  ASSERT_GT(StartDoc(dc, &info), 0);
  for (int page = 1; page <= 3; ++page) {
    ASSERT_GT(StartPage(dc), 0);
    DrawPage(dc, page, dpi, w);
    ASSERT_GT(EndPage(dc), 0);
  }
  // Cancelled: the fourth page is started, drawn on and never ended.
  ASSERT_GT(StartPage(dc), 0);
  DrawPage(dc, 4, dpi, w);
  ASSERT_GT(EndDoc(dc), 0);
  DeleteDC(dc);

  // Poppler smooths an image it draws at less than four times its size, so
  // the pages are rendered at four times the printer's resolution and every
  // fourth pixel is compared.
  ASSERT_TRUE(RunProgram({"pdftoppm", "-r", std::to_string(4 * dpi), pdf, dir.Path("page")}));
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    int pw = 0, ph = 0;
    std::vector<uint32_t> rendered;
    std::vector<uint32_t> large;
    ASSERT_TRUE(ReadPpm(dir.Path("page-" + std::to_string(page) + ".ppm"), &pw, &ph, &large));
    ASSERT_EQ(pw, 4 * w);
    ASSERT_EQ(ph, 4 * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) rendered.push_back(large[static_cast<size_t>(4 * y + 1) * pw + 4 * x + 1]);
    }
    const std::vector<uint32_t> want = Reference(page, dpi, w, h);
    const Compared c = Compare(want, rendered, 8);
    EXPECT_GT(c.inked, 20000);
    EXPECT_LE(c.over, c.inked / 1000) << "pixels over the tolerance";
  }
  EXPECT_FALSE(Exists(dir.Path("page-4.ppm")));
}

TEST_F(PrintTest, AbortDocLeavesNoDocument) {
  testing::TempDir dir;
  const std::string pdf = dir.Path("aborted.pdf");
  const DEVMODE mode = Mode(72);
  HDC dc = CreateDC(nullptr, PDF_PRINTER, pdf.c_str(), &mode);
  ASSERT_GT(StartDoc(dc, nullptr), 0);
  ASSERT_GT(StartPage(dc), 0);
  Rectangle(dc, 10, 10, 100, 100);
  ASSERT_GT(EndPage(dc), 0);
  ASSERT_GT(StartPage(dc), 0);
  EXPECT_GT(AbortDoc(dc), 0);
  EXPECT_FALSE(Exists(pdf));
  // The DC takes another job after the abort.
  ASSERT_GT(StartDoc(dc, nullptr), 0);
  ASSERT_GT(StartPage(dc), 0);
  ASSERT_GT(EndPage(dc), 0);
  ASSERT_GT(EndDoc(dc), 0);
  EXPECT_TRUE(Exists(pdf));
  // A job cancelled before its first page ended never wrote the file: what
  // was there stays.
  ASSERT_GT(StartDoc(dc, nullptr), 0);
  ASSERT_GT(StartPage(dc), 0);
  EXPECT_GT(AbortDoc(dc), 0);
  EXPECT_TRUE(Exists(pdf));
  DeleteDC(dc);
}

TEST_F(PrintTest, TestPrinterCapsEscapesAndPages) {
  testing::TempDir dir;
  HDC dc = CreateDC(nullptr, TEST_PRINTER, dir.path().c_str(), nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), TEST_PRINTER_DPI);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), TEST_PRINTER_DPI);
  POINT size{}, offset{};
  EXPECT_EQ(Escape(dc, GETPHYSPAGESIZE, 0, nullptr, &size), 1);
  EXPECT_EQ(Escape(dc, GETPRINTINGOFFSET, 0, nullptr, &offset), 1);
  EXPECT_EQ(size.x, 1275);
  EXPECT_EQ(size.y, 1650);
  EXPECT_EQ(offset.x, 37);
  EXPECT_EQ(offset.y, 37);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), size.x - 2 * offset.x);
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), size.y - 2 * offset.y);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALWIDTH), size.x);
  EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETY), offset.y);
  const int escape = GETPRINTINGOFFSET;
  EXPECT_EQ(Escape(dc, QUERYESCSUPPORT, sizeof escape, &escape, nullptr), 1);
  const int unknown = 4242;
  EXPECT_EQ(Escape(dc, QUERYESCSUPPORT, sizeof unknown, &unknown, nullptr), 0);
  EXPECT_EQ(Escape(dc, 4242, 0, nullptr, nullptr), 0);

  // Pages out of order are refused.
  EXPECT_EQ(StartPage(dc), SP_ERROR);
  EXPECT_EQ(EndDoc(dc), SP_ERROR);
  ASSERT_GT(StartDoc(dc, nullptr), 0);
  EXPECT_EQ(StartDoc(dc, nullptr), SP_ERROR);
  EXPECT_EQ(EndPage(dc), SP_ERROR);
  for (int page = 1; page <= 2; ++page) {
    ASSERT_GT(StartPage(dc), 0);
    // Each page starts white, whatever the last one drew.
    EXPECT_EQ(GetPixel(dc, 5, 5), RGB(255, 255, 255));
    DrawPage(dc, page, TEST_PRINTER_DPI, GetDeviceCaps(dc, HORZRES));
    SetPixel(dc, 5, 5, RGB(1, 2, 3));
    ASSERT_GT(EndPage(dc), 0);
  }
  ASSERT_GT(EndDoc(dc), 0);
  DeleteDC(dc);
  for (int page = 1; page <= 2; ++page) {
    QImage image(QString::fromStdString(dir.Path("page-" + std::to_string(page) + ".png")));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 1275 - 74);
    EXPECT_EQ(image.pixel(5, 5) & 0xFFFFFF, 0x010203u);
  }
}

TEST_F(PrintTest, DevmodeChoosesPaperAndOrientation) {
  DEVMODE mode = Mode(100);
  mode.dmFields |= DM_ORIENTATION;
  mode.dmOrientation = DMORIENT_LANDSCAPE;
  HDC dc = CreateDC(nullptr, PDF_PRINTER, "unused.pdf", &mode);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 1100);
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), 850);
  DeleteDC(dc);
  mode = Mode(100);
  mode.dmPaperSize = DMPAPER_A4;
  dc = CreateDC(nullptr, PDF_PRINTER, "unused.pdf", &mode);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 826);  // 210 mm, in whole pixels
  EXPECT_EQ(GetDeviceCaps(dc, VERTRES), 1169);  // 297 mm
  EXPECT_EQ(GetDeviceCaps(dc, HORZSIZE), 209);
  DeleteDC(dc);
}

TEST_F(PrintTest, BadPrintersAndDcs) {
  sys::SetLastError(0);
  EXPECT_EQ(CreateDC(nullptr, "No Such Queue", nullptr, nullptr), nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(CreateDC(nullptr, nullptr, nullptr, nullptr), nullptr);
  // A DC that is no printer.
  HDC memory = CreateCompatibleDC(nullptr);
  POINT pt{};
  EXPECT_EQ(Escape(memory, GETPHYSPAGESIZE, 0, nullptr, &pt), SP_ERROR);
  EXPECT_EQ(StartDoc(memory, nullptr), SP_ERROR);
  EXPECT_EQ(StartPage(memory), SP_ERROR);
  DeleteDC(memory);
  // A PDF job needs a file to write.
  HDC dc = CreateDC(nullptr, PDF_PRINTER, nullptr, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 300);
  EXPECT_EQ(StartDoc(dc, nullptr), SP_ERROR);
  // Deleting a DC in the middle of a job ends the job.
  testing::TempDir dir;
  const std::string gone = dir.Path("gone.pdf");
  DOCINFO info{sizeof(DOCINFO), "gone", gone.c_str(), nullptr, 0};
  ASSERT_GT(StartDoc(dc, &info), 0);
  ASSERT_GT(StartPage(dc), 0);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(Exists(gone));
}

}  // namespace
}  // namespace kelto::ui

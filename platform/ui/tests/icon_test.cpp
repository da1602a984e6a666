// Icons: images drawn through their masks at their own and other sizes,
// alpha and PNG images, damaged images refused, icons from bitmaps and back,
// the standard and the resource icons, icons of files (.ico, PNG, .desktop
// entries through the icon theme folders, the module file's icon section),
// the window's and the class's icons, and image lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QIcon>
#include <QImage>
#include <QWidget>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/module.h"
#include "platform/ui/icon.h"
#include "platform/ui/tests/template_builder.h"
#include "platform/ui/tests/ui_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::ui {
namespace {

using Bytes = std::vector<uint8_t>;

// An icon image in the DIB form: 24-bit colours from `color(x, y)` and the
// AND mask from `clear(x, y)`, rows bottom-up.
template <class Color, class Clear>
Bytes DibIcon(int w, int h, Color color, Clear clear) {
  Bytes out(40, 0);
  sys::Put32(out.data(), 40);
  sys::Put32(out.data() + 4, static_cast<uint32_t>(w));
  sys::Put32(out.data() + 8, static_cast<uint32_t>(2 * h));
  sys::Put16(out.data() + 12, 1);
  sys::Put16(out.data() + 14, 24);
  const size_t row = ((static_cast<size_t>(w) * 24 + 31) / 32) * 4;
  const size_t mrow = ((static_cast<size_t>(w) + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    Bytes r(row, 0);
    for (int x = 0; x < w; ++x) {
      const COLORREF c = color(x, y);
      r[3 * x] = GetBValue(c);
      r[3 * x + 1] = GetGValue(c);
      r[3 * x + 2] = GetRValue(c);
    }
    out.insert(out.end(), r.begin(), r.end());
  }
  for (int y = h - 1; y >= 0; --y) {
    Bytes m(mrow, 0);
    for (int x = 0; x < w; ++x)
      if (clear(x, y)) m[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// The 4 by 4 icon most tests draw: red, its top-left pixel transparent
// (black under AND 1) and pixel (1, 1) inverting (white under AND 1).
Bytes SmallIcon() {
  return DibIcon(
      4, 4, [](int x, int y) -> COLORREF {
        if (x == 0 && y == 0) return RGB(0, 0, 0);
        if (x == 1 && y == 1) return RGB(255, 255, 255);
        return RGB(255, 0, 0);
      },
      [](int x, int y) { return (x == 0 && y == 0) || (x == 1 && y == 1); });
}

Bytes PngBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Bytes(bytes.begin(), bytes.end());
}

// An .ico file of the given images, each with its size.
Bytes IcoFile(const std::vector<std::pair<int, Bytes>>& images) {
  Bytes out(6, 0);
  sys::Put16(out.data() + 2, 1);
  sys::Put16(out.data() + 4, static_cast<uint16_t>(images.size()));
  size_t offset = 6 + 16 * images.size();
  Bytes tail;
  for (const auto& [side, bytes] : images) {
    uint8_t e[16] = {};
    e[0] = e[1] = static_cast<uint8_t>(side == 256 ? 0 : side);
    sys::Put16(e + 4, 1);
    sys::Put16(e + 6, 24);
    sys::Put32(e + 8, static_cast<uint32_t>(bytes.size()));
    sys::Put32(e + 12, static_cast<uint32_t>(offset));
    out.insert(out.end(), e, e + 16);
    offset += bytes.size();
    tail.insert(tail.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

HICON FromBytes(const Bytes& b, int cx = 0, int cy = 0) {
  return CreateIconFromResourceEx(b.data(), static_cast<DWORD>(b.size()), TRUE, 0x30000, cx, cy, 0);
}

// A memory DC over a w by h bitmap filled with one colour.
struct Canvas {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  Canvas(int w, int h, COLORREF fill) {
    dc = CreateCompatibleDC(nullptr);
    bitmap = CreateBitmap(w, h, 1, 32, nullptr);
    old = SelectObject(dc, bitmap);
    HBRUSH b = CreateSolidBrush(fill);
    RECT r{0, 0, w, h};
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  COLORREF At(int x, int y) const { return GetPixel(dc, x, y); }
};

HINSTANCE Instance() {
  return reinterpret_cast<HINSTANCE>(const_cast<res::ResourceTable*>(res::ThisModuleResources()));
}

class IconTest : public testing::UiTest {};

TEST_F(IconTest, ADibIconIsDrawnThroughItsMask) {
  HICON icon = FromBytes(SmallIcon());
  ASSERT_NE(icon, nullptr);
  SIZE size{};
  ASSERT_TRUE(GetIconSize(icon, &size));
  EXPECT_EQ(size.cx, 4);
  EXPECT_EQ(size.cy, 4);
  const COLORREF green = RGB(0, 128, 0);
  struct Case {
    UINT flags;
    COLORREF clear, invert, body;
  } cases[] = {
      // AND then XOR: transparent shows the green, the inverting pixel
      // inverts it, the rest is the image.
      {DI_NORMAL, green, RGB(255, 127, 255), RGB(255, 0, 0)},
      {DI_MASK, RGB(255, 255, 255), RGB(255, 255, 255), RGB(0, 0, 0)},
      {DI_IMAGE, RGB(0, 0, 0), RGB(255, 255, 255), RGB(255, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Canvas canvas(8, 8, green);
    ASSERT_TRUE(DrawIconEx(canvas.dc, 2, 2, icon, 0, 0, 0, nullptr, c.flags));
    EXPECT_EQ(canvas.At(2, 2), c.clear);
    EXPECT_EQ(canvas.At(3, 3), c.invert);
    EXPECT_EQ(canvas.At(5, 5), c.body);
    EXPECT_EQ(canvas.At(1, 1), green);  // nothing outside the icon
    EXPECT_EQ(canvas.At(6, 6), green);
  }
  // At twice its size every pixel is two by two; over a brush the
  // transparent pixels show the brush.
  {
    Canvas canvas(8, 8, green);
    ASSERT_TRUE(DrawIconEx(canvas.dc, 0, 0, icon, 8, 8, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(canvas.At(1, 1), green);
    EXPECT_EQ(canvas.At(2, 2), RGB(255, 127, 255));
    EXPECT_EQ(canvas.At(3, 3), RGB(255, 127, 255));
    EXPECT_EQ(canvas.At(4, 4), RGB(255, 0, 0));
  }
  {
    Canvas canvas(4, 4, green);
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    ASSERT_TRUE(DrawIconEx(canvas.dc, 0, 0, icon, 0, 0, 0, blue, DI_NORMAL));
    EXPECT_EQ(canvas.At(0, 0), RGB(0, 0, 255));
    EXPECT_EQ(canvas.At(3, 3), RGB(255, 0, 0));
    DeleteObject(blue);
  }
  // DrawIcon draws at the system's icon size.
  {
    Canvas canvas(40, 40, green);
    ASSERT_TRUE(DrawIcon(canvas.dc, 0, 0, icon));
    EXPECT_EQ(canvas.At(31, 31), RGB(255, 0, 0));
    EXPECT_EQ(canvas.At(32, 32), green);
  }
  EXPECT_FALSE(DrawIconEx(nullptr, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_ICON_HANDLE);
  Canvas canvas(4, 4, green);
  EXPECT_FALSE(DrawIconEx(canvas.dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
}

TEST_F(IconTest, AlphaAndPngImagesTakeTheirTransparencyFromAlpha) {
  // A 32-bit DIB image whose alpha says half of it is clear; its AND mask
  // (all opaque) is only for readers that know no alpha.
  Bytes dib(40, 0);
  sys::Put32(dib.data(), 40);
  sys::Put32(dib.data() + 4, 2);
  sys::Put32(dib.data() + 8, 4);
  sys::Put16(dib.data() + 12, 1);
  sys::Put16(dib.data() + 14, 32);
  // Bottom row first: (0,1) (1,1) then (0,0) (1,0); BGRA.
  const uint8_t px[] = {0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0x10};
  dib.insert(dib.end(), px, px + sizeof px);
  dib.insert(dib.end(), 8, 0);  // two 4-byte AND rows, opaque
  QImage argb(2, 2, QImage::Format_ARGB32);
  argb.setPixel(0, 0, 0xFF00FF00u);
  argb.setPixel(1, 0, 0x1000FF00u);
  argb.setPixel(0, 1, 0xFFFF0000u);
  argb.setPixel(1, 1, 0x00FF0000u);
  for (const Bytes& bytes : {dib, PngBytes(argb)}) {
    HICON icon = FromBytes(bytes);
    ASSERT_NE(icon, nullptr);
    Canvas canvas(2, 2, RGB(0, 0, 255));
    ASSERT_TRUE(DrawIconEx(canvas.dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(canvas.At(0, 0), RGB(0, 255, 0));
    EXPECT_EQ(canvas.At(1, 0), RGB(0, 0, 255));
    EXPECT_EQ(canvas.At(0, 1), RGB(255, 0, 0));
    EXPECT_EQ(canvas.At(1, 1), RGB(0, 0, 255));
    DestroyIcon(icon);
  }
}

TEST_F(IconTest, DamagedImagesAreRefused) {
  const Bytes good = SmallIcon();
  auto with = [&](size_t at, uint32_t v) {
    Bytes b = good;
    sys::Put32(b.data() + at, v);
    return b;
  };
  QImage big(2, 2, QImage::Format_ARGB32);
  big.fill(0xFF000000u);
  Bytes huge_png = PngBytes(big);
  sys::Put32(huge_png.data() + 16, 0x00100000u);  // IHDR width, big-endian: 4096
  Bytes cut_png = PngBytes(big);
  cut_png.resize(40);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"header cut short", Bytes(good.begin(), good.begin() + 20)},
      {"AND mask cut short", Bytes(good.begin(), good.end() - 1)},
      {"colour rows cut short", Bytes(good.begin(), good.begin() + 50)},
      {"no width", with(4, 0)},
      {"negative width", with(4, 0xFFFFFFFFu)},
      {"too wide", with(4, 100000)},
      {"top-down", with(8, static_cast<uint32_t>(-8))},
      {"header larger than the bytes", with(0, 4000)},
      {"run lengths", with(16, 1)},
      {"bit-field masks past the bytes", [&] {
         Bytes b = with(16, 3);  // BI_BITFIELDS: 12 bytes of masks follow the header
         sys::Put16(b.data() + 14, 32);
         b.resize(44);
         return b;
       }()},
      {"depth of 7 bits", with(12, 0x00070001)},
      {"huge PNG", huge_png},
      {"PNG cut short", cut_png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys::SetLastError(0);
    EXPECT_EQ(CreateIconFromResourceEx(c.bytes.empty() ? good.data() : c.bytes.data(),
                                       static_cast<DWORD>(c.bytes.size()), TRUE, 0x30000, 0, 0, 0),
              nullptr);
    EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_DATA);
  }
  EXPECT_EQ(CreateIconFromResourceEx(good.data(), static_cast<DWORD>(good.size()), TRUE, 0x10000,
                                     0, 0, 0),
            nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(IconTest, IconsComeFromBitmapsAndGiveThemBack) {
  HICON icon = FromBytes(SmallIcon(), 8, 8);  // scaled when made
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  EXPECT_TRUE(info.fIcon);
  EXPECT_EQ(info.xHotspot, 4u);
  BITMAP bm{};
  ASSERT_EQ(GetObject(info.hbmMask, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmBitsPixel, 1);
  EXPECT_EQ(bm.bmWidth, 8);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, info.hbmMask);
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 4, 4), RGB(0, 0, 0));
  SelectObject(dc, info.hbmColor);
  EXPECT_EQ(GetPixel(dc, 4, 4), RGB(255, 0, 0));
  SelectObject(dc, old);
  DeleteDC(dc);
  // The two bitmaps make the same icon again; a copy outlives its source.
  HICON again = CreateIconIndirect(&info);
  ASSERT_NE(again, nullptr);
  HICON copy = CopyIcon(again);
  DeleteObject(info.hbmMask);
  DeleteObject(info.hbmColor);
  DestroyIcon(again);
  DestroyIcon(icon);
  Canvas canvas(8, 8, RGB(0, 0, 255));
  ASSERT_TRUE(DrawIconEx(canvas.dc, 0, 0, copy, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(canvas.At(0, 0), RGB(0, 0, 255));
  EXPECT_EQ(canvas.At(2, 2), RGB(255, 255, 0));  // inverted blue
  EXPECT_EQ(canvas.At(7, 7), RGB(255, 0, 0));
  DestroyIcon(copy);

  // A monochrome icon: one bitmap twice as high, AND above XOR.
  // Rows padded to 16 bits: AND rows (0, 0) clear, then XOR rows (1, 1) white.
  const uint8_t rows[8] = {0x80, 0, 0, 0, 0, 0, 0x40, 0};
  HBITMAP mono = CreateBitmap(2, 4, 1, 1, rows);
  ICONINFO bw{TRUE, 0, 0, mono, nullptr};
  HICON m = CreateIconIndirect(&bw);
  ASSERT_NE(m, nullptr);
  Canvas c2(2, 2, RGB(0, 0, 255));
  ASSERT_TRUE(DrawIconEx(c2.dc, 0, 0, m, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(c2.At(0, 0), RGB(0, 0, 255));
  EXPECT_EQ(c2.At(1, 0), RGB(0, 0, 0));
  EXPECT_EQ(c2.At(1, 1), RGB(255, 255, 255));
  DestroyIcon(m);
  DeleteObject(mono);
  ICONINFO none{TRUE, 0, 0, nullptr, nullptr};
  EXPECT_EQ(CreateIconIndirect(&none), nullptr);
}

TEST_F(IconTest, StandardAndResourceIconsAreShared) {
  for (uintptr_t id : {IDI_APPLICATION, IDI_HAND, IDI_QUESTION, IDI_EXCLAMATION, IDI_ASTERISK,
                       IDI_WINLOGO, IDI_SHIELD}) {
    SCOPED_TRACE(id);
    HICON icon = LoadIcon(nullptr, id);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(LoadIcon(nullptr, id), icon);
    EXPECT_TRUE(DestroyIcon(icon));  // shared: it stays
    SIZE size{};
    EXPECT_TRUE(GetIconSize(icon, &size));
    EXPECT_EQ(size.cx, 32);
  }
  EXPECT_EQ(LoadIcon(nullptr, uintptr_t{1}), nullptr);

  // The module's group 2: its 32 by 32 image is chosen, its top-left
  // corner clear.
  HICON icon = LoadIcon(Instance(), uintptr_t{2});
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(LoadIcon(Instance(), "#2"), icon);
  EXPECT_NE(LoadIcon(Instance(), "APPICON"), nullptr);
  EXPECT_EQ(LoadIcon(Instance(), uintptr_t{3}), nullptr);
  Canvas canvas(32, 32, RGB(0, 255, 0));
  ASSERT_TRUE(DrawIcon(canvas.dc, 0, 0, icon));
  EXPECT_EQ(canvas.At(3, 3), RGB(0, 255, 0));
  EXPECT_EQ(canvas.At(4, 4), RGB(255, 0, 0));
  EXPECT_EQ(canvas.At(31, 31), RGB(255, 0, 0));
  // The group as a directory: each size picks its own image.
  const res::HMODULE table = res::ThisModuleResources();
  res::HRSRC group = res::FindResource(table, res::ResName(2), res::ResName(res::RT_GROUP_ICON));
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const BYTE*>(res::LoadResource(table, group));
  const int small = LookupIconIdFromDirectoryEx(dir, TRUE, 16, 16, 0);
  const int large = LookupIconIdFromDirectoryEx(dir, TRUE, 48, 48, 0);
  EXPECT_NE(small, large);
  EXPECT_EQ(LookupIconIdFromDirectory(dir, TRUE), large);
  res::HRSRC image = res::FindResource(table, res::ResName(static_cast<uint32_t>(small)),
                                       res::ResName(res::RT_ICON));
  ASSERT_NE(image, nullptr);
  HICON blue = CreateIconFromResource(static_cast<const BYTE*>(res::LoadResource(table, image)),
                                      res::SizeofResource(table, image), TRUE, 0x30000);
  ASSERT_NE(blue, nullptr);
  Canvas c2(32, 32, RGB(0, 255, 0));
  ASSERT_TRUE(DrawIconEx(c2.dc, 0, 0, blue, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(c2.At(31, 31), RGB(0, 0, 255));  // the 16-pixel image at the default size
  DestroyIcon(blue);
}

TEST_F(IconTest, FilesGiveTheirIcons) {
  kelto::testing::TempDir dir("icons");
  const Bytes red = SmallIcon();
  const Bytes blue16 = DibIcon(16, 16, [](int, int) { return RGB(0, 0, 255); },
                               [](int, int) { return false; });
  WriteFile(dir.Path("two.ico"), IcoFile({{4, red}, {16, blue16}}));
  QImage square(8, 8, QImage::Format_ARGB32);
  square.fill(0xFF00FF00u);
  WriteFile(dir.Path("share/icons/hicolor/32x32/apps/kelto-test-viewer.png"), PngBytes(square));
  WriteFile(dir.Path("green.png"), PngBytes(square));
  auto text = [&](const std::string& name, const std::string& body) {
    WriteFile(dir.Path(name), Bytes(body.begin(), body.end()));
    return dir.Path(name);
  };
  const std::string by_name =
      text("viewer.desktop", "[Desktop Entry]\nType=Link\nName=Viewer\nIcon = kelto-test-viewer\n");
  const std::string by_path =
      text("path.desktop", "[Desktop Entry]\nIcon=" + dir.Path("two.ico") + "\n");
  const std::string escape =
      text("escape.desktop", "[Desktop Entry]\nIcon=../../../../etc/passwd\n");
  const std::string other_group =
      text("other.desktop", "[Desktop Action x]\nIcon=kelto-test-viewer\n[Desktop Entry]\nName=x\n");
  const std::string plain = text("notes.txt", "just words\n");
  ASSERT_EQ(mkfifo(dir.Path("pipe.ico").c_str(), 0600), 0);  // never written: must not be opened
  kelto::testing::ScopedEnv env("XDG_DATA_DIRS", dir.Path("share"));
  kelto::testing::ScopedEnv home("XDG_DATA_HOME", dir.Path("nowhere"));

  struct Case {
    std::string file;
    COLORREF corner;  // drawn at (0, 0) over white at 16 by 16; 0xFFFFFFFF: no icon
  } cases[] = {
      {dir.Path("two.ico"), RGB(0, 0, 255)},  // the 16-pixel image is nearer 32
      {dir.Path("green.png"), RGB(0, 255, 0)},
      {by_name, RGB(0, 255, 0)},
      {by_path, RGB(0, 0, 255)},
      {escape, CLR_INVALID},
      {other_group, CLR_INVALID},
      {plain, CLR_INVALID},
      {dir.Path("missing.ico"), CLR_INVALID},
      {dir.path(), CLR_INVALID},
      {dir.Path("pipe.ico"), CLR_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HICON icon = ExtractIcon(nullptr, c.file.c_str(), 0);
    if (c.corner == CLR_INVALID) {
      EXPECT_EQ(icon, nullptr);
      continue;
    }
    ASSERT_NE(icon, nullptr);
    Canvas canvas(16, 16, RGB(255, 255, 255));
    ASSERT_TRUE(DrawIconEx(canvas.dc, 0, 0, icon, 16, 16, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(canvas.At(0, 0), c.corner);
    DestroyIcon(icon);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ExtractIcon(nullptr, dir.Path("two.ico").c_str(), UINT_MAX)), 1u);
  EXPECT_EQ(ExtractIcon(nullptr, dir.Path("two.ico").c_str(), 1), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ExtractIcon(nullptr, plain.c_str(), UINT_MAX)), 0u);

  // This program's own icons, read from its file's icon section without
  // loading it: two groups, by index and by -id.
  const std::string self = sys::ModuleFileName(nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ExtractIcon(nullptr, self.c_str(), UINT_MAX)), 2u);
  for (UINT index : {0u, static_cast<UINT>(-2)}) {
    HICON icon = ExtractIcon(nullptr, self.c_str(), index);
    ASSERT_NE(icon, nullptr);
    Canvas canvas(32, 32, RGB(0, 255, 0));
    ASSERT_TRUE(DrawIconEx(canvas.dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
    EXPECT_EQ(canvas.At(0, 0), RGB(0, 255, 0));
    EXPECT_EQ(canvas.At(8, 8), RGB(255, 0, 0));
    DestroyIcon(icon);
  }
  EXPECT_EQ(ExtractIcon(nullptr, self.c_str(), static_cast<UINT>(-7)), nullptr);
}

TEST_F(IconTest, WindowsAndClassesKeepTheirIcons) {
  HWND hwnd = Make();
  HICON big = LoadIcon(nullptr, IDI_APPLICATION);
  HICON small = FromBytes(SmallIcon());
  EXPECT_EQ(SendMessage(hwnd, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_EQ(SendMessage(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
  EXPECT_EQ(SendMessage(hwnd, WM_GETICON, ICON_SMALL2, 0), reinterpret_cast<LRESULT>(big));
  EXPECT_EQ(SendMessage(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small)), 0);
  EXPECT_EQ(SendMessage(hwnd, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
  EXPECT_EQ(SendMessage(hwnd, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(small));
  EXPECT_EQ(SendMessage(hwnd, WM_GETICON, ICON_SMALL2, 0), reinterpret_cast<LRESULT>(small));
  EXPECT_EQ(SendMessage(hwnd, WM_SETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(small));
  EXPECT_EQ(WidgetOf(hwnd)->windowIcon().isNull(), false);
  DestroyWindow(hwnd);
  DestroyIcon(small);

  // A class's big and small icons; a window without its own answers them
  // for ICON_SMALL2 only.
  WNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "Kelto Icon Class";
  wc.hIcon = big;
  wc.hIconSm = LoadIcon(nullptr, IDI_QUESTION);
  ASSERT_NE(RegisterClassEx(&wc), 0);
  WNDCLASSEX back{};
  ASSERT_TRUE(GetClassInfoEx(nullptr, "kelto icon class", &back));
  EXPECT_EQ(back.hIconSm, wc.hIconSm);
  EXPECT_EQ(back.hIcon, big);
  HWND w = CreateWindowEx(0, "Kelto Icon Class", "", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr,
                          nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(SendMessage(w, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_EQ(SendMessage(w, WM_GETICON, ICON_SMALL2, 0), reinterpret_cast<LRESULT>(wc.hIconSm));
  EXPECT_EQ(GetClassLongPtr(w, GCLP_HICONSM), reinterpret_cast<uintptr_t>(wc.hIconSm));
  EXPECT_EQ(GetClassLongPtr(w, GCLP_HICON), reinterpret_cast<uintptr_t>(big));
  SetClassLongPtr(w, GCLP_HICONSM, 0);
  EXPECT_EQ(SendMessage(w, WM_GETICON, ICON_SMALL2, 0), reinterpret_cast<LRESULT>(big));
  DestroyWindow(w);
  UnregisterClass("Kelto Icon Class", nullptr);
}

TEST_F(IconTest, AWindowShowsTheIconsItWasGivenBeforeItWasShown) {
  // Hidden windows have no widget yet: the icon must reach the title bar
  // when the window is first shown.
  HWND hwnd = Make(WS_OVERLAPPEDWINDOW);
  HICON icon = FromBytes(SmallIcon());
  SendMessage(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  ShowWindow(hwnd, SW_SHOW);
  ASSERT_NE(WidgetOf(hwnd), nullptr);
  const QIcon shown = WidgetOf(hwnd)->windowIcon();
  ASSERT_FALSE(shown.isNull());
  const QImage image = shown.pixmap(4, 4).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.width(), 4);
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);  // transparent through the mask
  EXPECT_EQ(image.pixel(3, 3), 0xFFFF0000u);
  DestroyWindow(hwnd);
  DestroyIcon(icon);
}

// The dialog procedure of the icon statics' dialog: every message to the
// dialog manager's defaults.
INT_PTR QuietDialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

TEST_F(IconTest, IconStaticsDrawTheirIcons) {
  HWND parent = Make();
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  auto print = [](HWND control, Canvas* canvas) {
    SendMessage(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas->dc), 0);
  };
  auto client = [](HWND control) {
    RECT r{};
    GetClientRect(control, &r);
    return SIZE{r.right, r.bottom};
  };
  HICON red = FromBytes(SmallIcon());
  HICON other = CopyIcon(red);
  // Put in by STM_SETICON: the control takes the icon's size and draws it
  // through its mask.
  HWND plain = CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_ICON, 0, 0, 50, 50,
                              parent, nullptr, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(SendMessage(plain, STM_SETICON, reinterpret_cast<WPARAM>(red), 0), 0);
  EXPECT_EQ(client(plain).cx, 4);
  EXPECT_EQ(client(plain).cy, 4);
  {
    Canvas canvas(8, 8, RGB(0, 0, 255));
    print(plain, &canvas);
    EXPECT_EQ(canvas.At(0, 0), face);
    EXPECT_EQ(canvas.At(3, 3), RGB(255, 0, 0));
  }
  EXPECT_EQ(SendMessage(plain, STM_GETICON, 0, 0), reinterpret_cast<LRESULT>(red));
  // STM_SETIMAGE takes icons too, and answers the one it replaces; a
  // bitmap put in replaces the icon.
  EXPECT_EQ(SendMessage(plain, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(other)),
            reinterpret_cast<LRESULT>(red));
  EXPECT_EQ(SendMessage(plain, STM_GETIMAGE, IMAGE_ICON, 0), reinterpret_cast<LRESULT>(other));
  EXPECT_EQ(SendMessage(plain, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
  HBITMAP bitmap = CreateBitmap(2, 2, 1, 32, nullptr);
  EXPECT_EQ(SendMessage(plain, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)),
            reinterpret_cast<LRESULT>(other));
  EXPECT_EQ(SendMessage(plain, STM_GETICON, 0, 0), 0);
  EXPECT_EQ(SendMessage(plain, STM_GETIMAGE, IMAGE_BITMAP, 0), reinterpret_cast<LRESULT>(bitmap));
  EXPECT_EQ(SendMessage(plain, STM_SETIMAGE, 3, reinterpret_cast<LPARAM>(other)), 0);  // a metafile
  DestroyWindow(plain);
  DeleteObject(bitmap);
  // SS_CENTERIMAGE keeps the control's size and centres the icon.
  HWND centred = CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_ICON | SS_CENTERIMAGE,
                                0, 0, 8, 8, parent, nullptr, nullptr, nullptr);
  SendMessage(centred, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(red));
  EXPECT_EQ(client(centred).cx, 8);
  {
    Canvas canvas(8, 8, RGB(0, 0, 255));
    print(centred, &canvas);
    EXPECT_EQ(canvas.At(1, 1), face);
    EXPECT_EQ(canvas.At(2, 2), face);  // the icon's clear corner
    EXPECT_EQ(canvas.At(5, 5), RGB(255, 0, 0));
    EXPECT_EQ(canvas.At(6, 6), face);
  }
  DestroyWindow(centred);
  DestroyIcon(red);
  DestroyIcon(other);

  // From a dialog template, the icon named by its text ("#2", a name) or by
  // an ordinal title, from the dialog's module: the 32-pixel image, its
  // top-left corner clear.
  testing::TemplateBuilder t(WS_POPUP | WS_VISIBLE, {0, 0, 100, 60}, "Icons");
  t.Item(SS_ICON, {2, 2, 0, 0}, 101, 0x0082, "#2");
  t.Item(SS_ICON, {30, 2, 0, 0}, 102, 0x0082, "APPICON");
  t.Item(SS_ICON, {60, 2, 0, 0}, 103, 0x0082, "X");
  // The last item's title "X" (two words, then the creation data's word)
  // becomes the ordinal 0xFFFF 2.
  std::vector<uint8_t> bytes = t.bytes();
  ASSERT_EQ(bytes[bytes.size() - 6], 'X');
  bytes[bytes.size() - 6] = 0xFF;
  bytes[bytes.size() - 5] = 0xFF;
  bytes[bytes.size() - 4] = 2;
  HWND dialog = CreateDialogIndirectParam(Instance(), reinterpret_cast<const DLGTEMPLATE*>(bytes.data()),
                                          parent, &QuietDialogProc, 0);
  ASSERT_NE(dialog, nullptr);
  HICON group2 = LoadIcon(Instance(), uintptr_t{2});
  for (int id : {101, 102, 103}) {
    SCOPED_TRACE(id);
    HWND control = GetDlgItem(dialog, id);
    ASSERT_NE(control, nullptr);
    const LRESULT icon = SendMessage(control, STM_GETICON, 0, 0);
    ASSERT_NE(icon, 0);
    if (id != 102) {
      EXPECT_EQ(icon, reinterpret_cast<LRESULT>(group2));
    }
    EXPECT_EQ(client(control).cx, 32);
    EXPECT_EQ(client(control).cy, 32);
    Canvas canvas(32, 32, RGB(0, 0, 255));
    print(control, &canvas);
    EXPECT_NE(canvas.At(3, 3), RGB(255, 0, 0));
    EXPECT_EQ(canvas.At(4, 4), RGB(255, 0, 0));
  }
  DestroyWindow(dialog);
}

TEST_F(IconTest, ImageListsTakeIconsAndGiveThemBack) {
  HIMAGELIST list = ImageList_Create(4, 4, ILC_COLOR32 | ILC_MASK, 2, 2);
  ASSERT_NE(list, nullptr);
  HICON icon = FromBytes(SmallIcon());
  EXPECT_EQ(ImageList_AddIcon(list, icon), 0);
  EXPECT_EQ(ImageList_AddIcon(list, icon), 1);
  EXPECT_EQ(ImageList_AddIcon(list, nullptr), -1);
  {
    Canvas canvas(4, 4, RGB(0, 0, 255));
    ASSERT_TRUE(ImageList_Draw(list, 1, canvas.dc, 0, 0, ILD_TRANSPARENT));
    EXPECT_EQ(canvas.At(0, 0), RGB(0, 0, 255));
    EXPECT_EQ(canvas.At(3, 3), RGB(255, 0, 0));
  }
  // Printing draws the list's images as icons at a printer's scale.
  HICON out = ImageList_GetIcon(list, 0, ILD_NORMAL);
  ASSERT_NE(out, nullptr);
  Canvas canvas(12, 12, RGB(0, 0, 255));
  ASSERT_TRUE(DrawIconEx(canvas.dc, 0, 0, out, 12, 12, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(canvas.At(2, 2), RGB(0, 0, 255));
  EXPECT_EQ(canvas.At(11, 11), RGB(255, 0, 0));
  EXPECT_EQ(ImageList_GetIcon(list, 2, ILD_NORMAL), nullptr);
  DestroyIcon(out);
  DestroyIcon(icon);
  ImageList_Destroy(list);
}

}  // namespace
}  // namespace kelto::ui

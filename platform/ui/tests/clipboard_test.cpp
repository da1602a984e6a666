// The clipboard in one process (Qt's offscreen clipboard stands for the
// desktop's; the Xvfb test takes it across processes): text converted at
// the boundary, delayed rendering only on request, the owner's
// WM_DESTROYCLIPBOARD, registered names, metafile pictures and bitmaps
// through their MIME forms; and global memory.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/ui/ui.h"

namespace kelto::ui {
namespace {

using testing::Recorder;

HGLOBAL Text(const std::string& text) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, text.size() + 1);
  std::memcpy(GlobalLock(h), text.c_str(), text.size() + 1);
  GlobalUnlock(h);
  return h;
}

std::string Read(HANDLE h) {
  const char* p = static_cast<const char*>(GlobalLock(h));
  std::string out = p != nullptr ? std::string(p) : std::string();
  GlobalUnlock(h);
  return out;
}

class ClipboardTest : public testing::UiTest {
 protected:
  void Put(HWND owner, UINT format, HANDLE data) {
    ASSERT_TRUE(OpenClipboard(owner));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_NE(SetClipboardData(format, data), nullptr);
    ASSERT_TRUE(CloseClipboard());
  }
  HANDLE Get(UINT format) {
    EXPECT_TRUE(OpenClipboard(nullptr));
    HANDLE h = GetClipboardData(format);
    CloseClipboard();
    return h;
  }
  int Count(HWND hwnd, UINT message) {
    int n = 0;
    for (const auto& s : Recorder::Get().seen) n += s.hwnd == hwnd && s.message == message;
    return n;
  }
};

TEST_F(ClipboardTest, TextIsUtf8WithLineFeedsOutside) {
  HWND w = Make();
  HGLOBAL h = Text("Caf\xE9\r\n\x80 5");
  Put(w, CF_TEXT, h);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Caf\xC3\xA9\n\xE2\x82\xAC 5");
  // Pasted into the program that copied it: the very handle.
  EXPECT_EQ(Get(CF_TEXT), h);
  EXPECT_EQ(GetClipboardOwner(), w);

  // Text another program put there: CR LF and 1252 here, the owner told.
  QGuiApplication::clipboard()->setText(QString::fromUtf8("a\nb \xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"));
  EXPECT_EQ(Count(w, WM_DESTROYCLIPBOARD), 1);
  EXPECT_EQ(GetClipboardOwner(), nullptr);
  EXPECT_EQ(Read(Get(CF_TEXT)), "a\r\nb \xE9 \x80 ?");
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
}

TEST_F(ClipboardTest, DelayedFormatsRenderOnlyWhenAsked) {
  HWND w = Make();
  const UINT mine = RegisterClipboardFormat("Kelto Document Format");
  int renders = 0;
  On(w, WM_RENDERFORMAT, [&](HWND, UINT, WPARAM format, LPARAM) -> LRESULT {
    ++renders;
    // Rendering needs no open clipboard.
    SetClipboardData(static_cast<UINT>(format),
                     Text(format == CF_TEXT ? "rendered text" : "document bytes"));
    return 0;
  });
  ASSERT_TRUE(OpenClipboard(w));
  ASSERT_TRUE(EmptyClipboard());
  ASSERT_NE(SetClipboardData(CF_TEXT, nullptr), nullptr);
  ASSERT_NE(SetClipboardData(mine, nullptr), nullptr);
  ASSERT_TRUE(CloseClipboard());

  // Asking what is there renders nothing.
  EXPECT_TRUE(IsClipboardFormatAvailable(mine));
  const UINT order[] = {mine, CF_TEXT};
  EXPECT_EQ(GetPriorityClipboardFormat(order, 2), static_cast<int>(mine));
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->hasText());
  EXPECT_EQ(renders, 0);

  // A consumer outside asks for the text: rendered once.
  EXPECT_EQ(data->text().toStdString(), "rendered text");
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(Read(Get(CF_TEXT)), "rendered text");
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(Read(Get(mine)), "document bytes");
  EXPECT_EQ(renders, 2);

  // A second window takes the clipboard: the first hears of it once.
  HWND other = Make();
  Put(other, CF_TEXT, Text("x"));
  EXPECT_EQ(Count(w, WM_DESTROYCLIPBOARD), 1);
  EXPECT_EQ(Count(other, WM_DESTROYCLIPBOARD), 0);
}

TEST_F(ClipboardTest, AnOwnerDestroyedRendersWhatItPromised) {
  HWND w = Make();
  const UINT mine = RegisterClipboardFormat("Object Descriptor");
  int all = 0;
  On(w, WM_RENDERALLFORMATS, [&](HWND hwnd, UINT, WPARAM, LPARAM) -> LRESULT {
    ++all;
    EXPECT_TRUE(OpenClipboard(hwnd));
    SetClipboardData(CF_TEXT, Text("kept"));  // the other format is left unrendered
    CloseClipboard();
    return 0;
  });
  ASSERT_TRUE(OpenClipboard(w));
  ASSERT_TRUE(EmptyClipboard());
  SetClipboardData(CF_TEXT, nullptr);
  SetClipboardData(mine, nullptr);
  ASSERT_TRUE(CloseClipboard());
  DestroyWindow(w);
  EXPECT_EQ(all, 1);
  EXPECT_EQ(GetClipboardOwner(), nullptr);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
  EXPECT_FALSE(IsClipboardFormatAvailable(mine));
  // A window that owns nothing waiting is destroyed without it.
  HWND plain = Make();
  Put(plain, CF_TEXT, Text("done"));
  DestroyWindow(plain);
  EXPECT_EQ(all, 1);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "done");
}

TEST_F(ClipboardTest, RegisteredNamesAndTheirMimeTypes) {
  const UINT a = RegisterClipboardFormat("Embedded Object");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormat("EMBEDDED OBJECT"), a);
  EXPECT_NE(RegisterClipboardFormat("Link Source"), a);
  char name[64];
  EXPECT_EQ(GetClipboardFormatName(a, name, sizeof name), 15);
  EXPECT_STREQ(name, "Embedded Object");
  EXPECT_EQ(GetClipboardFormatName(a, name, 9), 8);
  EXPECT_STREQ(name, "Embedded");
  EXPECT_EQ(GetClipboardFormatName(CF_TEXT, name, sizeof name), 0);
  EXPECT_EQ(RegisterClipboardFormat(""), 0u);

  // Another program's data under a name this process has not registered yet
  // becomes a format of that name.
  auto* outside = new QMimeData();
  const std::string hex = "4b656c746f205465737420466f726d6174";  // "Kelto Test Format"
  outside->setData(QString::fromStdString("application/x-kelto-format-" + hex), QByteArray("abc", 3));
  QGuiApplication::clipboard()->setMimeData(outside);
  ASSERT_TRUE(OpenClipboard(nullptr));
  const UINT f = EnumClipboardFormats(0);
  EXPECT_EQ(EnumClipboardFormats(f), 0u);
  ASSERT_GT(GetClipboardFormatName(f, name, sizeof name), 0);
  EXPECT_STREQ(name, "Kelto Test Format");
  HANDLE h = GetClipboardData(RegisterClipboardFormat("kelto test format"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 3u);
  CloseClipboard();
}

// Threads register and name formats at once: each name has one number and
// every number answers its own name.
TEST_F(ClipboardTest, FormatsAreRegisteredAndNamedFromManyThreads) {
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<UINT>> got(kThreads, std::vector<UINT>(kEach));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      char name[64];
      for (int i = 0; i < kEach; ++i) {
        // Every other thread registers the same names, the rest names of its own.
        const std::string mine =
            "Threaded " + std::to_string(t % 2 == 0 ? 0 : t) + "." + std::to_string(i);
        got[t][i] = RegisterClipboardFormat(mine.c_str());
        GetClipboardFormatName(got[t][i], name, sizeof name);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<UINT> distinct;
  char name[64];
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string mine =
          "Threaded " + std::to_string(t % 2 == 0 ? 0 : t) + "." + std::to_string(i);
      ASSERT_GE(got[t][i], 0xC000u);
      ASSERT_GT(GetClipboardFormatName(got[t][i], name, sizeof name), 0);
      EXPECT_EQ(name, mine);
      if (t % 2 == 0) EXPECT_EQ(got[t][i], got[0][i]);
      distinct.insert(got[t][i]);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kEach * (kThreads / 2 + 1)));
}

TEST_F(ClipboardTest, MetafilePicturesAndBitmapsTravelAsMime) {
  HWND w = Make();
  HDC mdc = CreateMetaFile(nullptr);
  HBRUSH b = CreateSolidBrush(RGB(0, 90, 200));
  SelectObject(mdc, b);
  Rectangle(mdc, 0, 0, 30, 20);
  HMETAFILE mf = CloseMetaFile(mdc);
  DeleteObject(b);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, sizeof(METAFILEPICT));
  *static_cast<METAFILEPICT*>(GlobalLock(block)) = METAFILEPICT{MM_ANISOTROPIC, 5080, 2540, mf};
  GlobalUnlock(block);
  Put(w, CF_METAFILEPICT, block);

  // What another program would be given, put back as if it came from one.
  const QMimeData* ours = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(ours->formats().contains("image/x-wmf"));
  const QByteArray wmf = ours->data("image/x-wmf");
  PlaceableHeader header;
  ASSERT_TRUE(ReadPlaceableHeader(wmf.constData(), static_cast<size_t>(wmf.size()), &header));
  EXPECT_EQ(header.right, 5080);
  EXPECT_EQ(header.inch, 2540);
  auto* outside = new QMimeData();
  outside->setData("image/x-wmf", wmf);
  QGuiApplication::clipboard()->setMimeData(outside);
  HANDLE got = Get(CF_METAFILEPICT);
  ASSERT_NE(got, nullptr);
  const METAFILEPICT pict = *static_cast<METAFILEPICT*>(GlobalLock(got));
  GlobalUnlock(got);
  EXPECT_EQ(pict.mm, MM_ANISOTROPIC);
  EXPECT_EQ(pict.xExt, 5080);
  EXPECT_EQ(pict.yExt, 2540);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateBitmap(40, 40, 1, 32, nullptr);
  SelectObject(dc, target);
  ASSERT_TRUE(PlayMetaFile(dc, pict.hMF));
  EXPECT_EQ(GetPixel(dc, 10, 10), RGB(0, 90, 200));

  // A bitmap: the same pixels come back as a DIB, and from a PNG another
  // program offers.
  HBITMAP bitmap = CreateBitmap(3, 2, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SetPixel(dc, 2, 1, RGB(10, 20, 30));
  SelectObject(dc, old);
  Put(w, CF_BITMAP, bitmap);
  HANDLE dib = Get(CF_DIB);
  ASSERT_NE(dib, nullptr);
  HBITMAP back = CreateBitmapFromPackedDib(GlobalLock(dib), GlobalSize(dib));
  GlobalUnlock(dib);
  ASSERT_NE(back, nullptr);
  SelectObject(dc, back);
  EXPECT_EQ(GetPixel(dc, 2, 1), RGB(10, 20, 30));
  QImage png(4, 4, QImage::Format_RGB32);
  png.fill(QColor(200, 100, 50));
  QGuiApplication::clipboard()->setImage(png);
  HANDLE from_png = Get(CF_BITMAP);
  ASSERT_NE(from_png, nullptr);
  SelectObject(dc, from_png);
  EXPECT_EQ(GetPixel(dc, 3, 3), RGB(200, 100, 50));
  SelectObject(dc, target);
  DeleteDC(dc);
  DeleteObject(target);
  DeleteObject(back);
}

TEST_F(ClipboardTest, OpeningAndSettingFollowTheRules) {
  HWND w = Make();
  sys::SetLastError(0);
  EXPECT_EQ(SetClipboardData(CF_TEXT, Text("nope")), nullptr);  // not open (the block leaks to the test)
  EXPECT_EQ(sys::GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_FALSE(CloseClipboard());
  ASSERT_TRUE(OpenClipboard(w));
  EXPECT_EQ(GetOpenClipboardWindow(), w);
  EXPECT_FALSE(OpenClipboard(Make()));  // one opener at a time
  EXPECT_EQ(SetClipboardData(0x7777, Text("unknown")), nullptr);
  EXPECT_TRUE(CloseClipboard());
  EXPECT_EQ(GetOpenClipboardWindow(), nullptr);
}

TEST_F(ClipboardTest, GlobalMemory) {
  HGLOBAL fixed = GlobalAlloc(GPTR, 16);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(GlobalLock(fixed), fixed);  // a fixed block's handle is its address
  EXPECT_EQ(GlobalSize(fixed), 16u);
  EXPECT_EQ(static_cast<uint8_t*>(fixed)[15], 0);
  EXPECT_EQ(GlobalReAlloc(fixed, 32, GMEM_MOVEABLE), nullptr);  // it cannot move
  EXPECT_EQ(GlobalFree(fixed), nullptr);
  EXPECT_EQ(GlobalFree(fixed), fixed);  // gone
  EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_HANDLE);

  HGLOBAL moving = GlobalAlloc(GHND, 4);
  void* p = GlobalLock(moving);
  EXPECT_NE(p, moving);
  std::memcpy(p, "abcd", 4);
  EXPECT_EQ(GlobalReAlloc(moving, 8, GMEM_MOVEABLE), nullptr);  // locked
  EXPECT_FALSE(GlobalUnlock(moving));
  EXPECT_EQ(GlobalReAlloc(moving, 8, GMEM_MOVEABLE), moving);
  EXPECT_EQ(GlobalSize(moving), 8u);
  EXPECT_EQ(std::memcmp(GlobalLock(moving), "abcd\0\0\0\0", 8), 0);
  GlobalUnlock(moving);
  EXPECT_EQ(GlobalFree(moving), nullptr);
  EXPECT_EQ(GlobalLock(moving), nullptr);
}

}  // namespace
}  // namespace kelto::ui

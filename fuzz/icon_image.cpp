// The icon readers over any bytes: an icon image (DIB with its AND mask, or
// PNG), an .ico file or PNG file, and a module's icon section give an icon
// or null with ERROR_INVALID_DATA, never a read outside the buffer. An icon
// they give is within the readers' size limit, draws, and gives back a mask
// and a colour bitmap of its own size.
//
// Input: one option byte, then the bytes.
//   0  an icon image (CreateIconFromResourceEx)
//   1  a cursor image (its hot spot first)
//   2  a file's bytes (.ico or PNG)
//   3  a module's icon section; the second byte is the index asked for
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/icon.h"

using namespace kelto::ui;

namespace {

[[noreturn]] void Fail() { std::abort(); }

void Check(HICON icon) {
  SIZE size{};
  if (!GetIconSize(icon, &size) || size.cx <= 0 || size.cy <= 0 || size.cx > 1024 || size.cy > 1024)
    Fail();
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) Fail();
  BITMAP mask{}, color{};
  if (GetObject(info.hbmMask, sizeof mask, &mask) != static_cast<int>(sizeof mask) ||
      GetObject(info.hbmColor, sizeof color, &color) != static_cast<int>(sizeof color) ||
      mask.bmWidth != size.cx || mask.bmHeight != size.cy || color.bmWidth != size.cx ||
      color.bmHeight != size.cy)
    Fail();
  DeleteObject(info.hbmMask);
  DeleteObject(info.hbmColor);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateBitmap(8, 8, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  if (!DrawIconEx(dc, 0, 0, icon, 8, 8, 0, nullptr, DI_NORMAL)) Fail();
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const uint8_t mode = data[0] & 3;
  UINT index = 0;
  size_t skip = 1;
  if (mode == 3) {
    if (size < 2) return 0;
    index = data[1] == 0xFF ? UINT32_MAX : static_cast<UINT>(static_cast<int8_t>(data[1]));
    skip = 2;
  }
  // The bytes in a buffer of their exact size.
  std::vector<uint8_t> bytes(data + skip, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  kelto::sys::SetLastError(0);
  HICON icon = nullptr;
  switch (mode) {
    case 0:
    case 1:
      if (p == nullptr) return 0;
      icon = CreateIconFromResourceEx(p, static_cast<DWORD>(bytes.size()), mode == 0, 0x30000, 0, 0, 0);
      break;
    case 2:
      icon = IconFromFileBytes(p, bytes.size(), 0, 0, 0);
      break;
    case 3:
      icon = IconFromModuleSection(p, bytes.size(), index, 0, 0);
      if (index == UINT32_MAX) {
        if (reinterpret_cast<uintptr_t>(icon) > bytes.size()) Fail();
        return 0;
      }
      break;
  }
  if (icon == nullptr) return 0;
  Check(icon);
  if (!DestroyIcon(icon)) Fail();
  return 0;
}

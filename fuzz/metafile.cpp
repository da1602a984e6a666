// The metafile players over any bytes: a Windows metafile (or, with the
// option bit, an enhanced one) is made from the bytes or refused with
// ERROR_INVALID_DATA; one that is made plays into a small DC and either
// draws or fails with ERROR_INVALID_DATA, never reading outside its records,
// and leaves the DC with its own objects and no state of the metafile's.
//
// Input: one option byte, then the bytes.
//   bit 0  the bytes are an enhanced metafile
//   bit 1  play under MM_ANISOTROPIC with a moved viewport, as objects are drawn
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"

using namespace kelto::ui;

// The layer's start of the toolkit (platform/ui/src/internal.h, which
// reaches Qt): fonts need it for text records.
namespace kelto::ui {
void EnsureApplication();
}

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

[[noreturn]] void Fail() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EnsureApplication();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const bool enhanced = data[0] & 1;
  const bool mapped = data[0] & 2;
  std::vector<uint8_t> bytes(data + 1, data + size);
  const BYTE* p = bytes.empty() ? nullptr : bytes.data();
  const auto n = static_cast<UINT>(bytes.size());

  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateBitmap(64, 64, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  if (mapped) {
    SetMapMode(dc, MM_ANISOTROPIC);
    SetViewportOrgEx(dc, 8, 8, nullptr);
    SetWindowExtEx(dc, 2880, 2880, nullptr);
    SetViewportExtEx(dc, 48, 48, nullptr);
  }
  const HGDIOBJ pen = GetCurrentObject(dc, OBJ_PEN);
  const HGDIOBJ brush = GetCurrentObject(dc, OBJ_BRUSH);
  const HGDIOBJ font = GetCurrentObject(dc, OBJ_FONT);
  kelto::sys::SetLastError(0);
  BOOL played = TRUE;
  if (enhanced) {
    HENHMETAFILE emf = SetEnhMetaFileBits(n, p);
    if (emf == nullptr) {
      if (kelto::sys::GetLastError() != ERROR_INVALID_DATA) Fail();
    } else {
      const RECT into{4, 4, 60, 60};
      played = PlayEnhMetaFile(dc, emf, &into);
      if (GetEnhMetaFileBits(emf, 0, nullptr) != n) Fail();
      DeleteEnhMetaFile(emf);
    }
  } else {
    HMETAFILE mf = SetMetaFileBitsEx(n, p);
    if (mf == nullptr) {
      if (kelto::sys::GetLastError() != ERROR_INVALID_DATA) Fail();
    } else {
      played = PlayMetaFile(dc, mf);
      HMETAFILE copy = CopyMetaFile(mf, nullptr);
      if (copy == nullptr || GetMetaFileBitsEx(copy, 0, nullptr) != n) Fail();
      DeleteMetaFile(copy);
      DeleteMetaFile(mf);
    }
  }
  if (!played && kelto::sys::GetLastError() != ERROR_INVALID_DATA) Fail();
  if (GetCurrentObject(dc, OBJ_PEN) != pen || GetCurrentObject(dc, OBJ_BRUSH) != brush ||
      GetCurrentObject(dc, OBJ_FONT) != font)
    Fail();
  if (GetMapMode(dc) != (mapped ? MM_ANISOTROPIC : MM_TEXT)) Fail();
  if (SaveDC(dc) != 1) Fail();
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return 0;
}

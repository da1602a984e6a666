// The DIB reader over any bytes: a packed DIB or a BMP file gives a bitmap
// or null with ERROR_INVALID_DATA, never a read outside the buffer. A bitmap
// it gives is as large as its header says, within the reader's limits, and
// survives a round trip: written back as 32-bit rows by GetDIBits and read
// again, it has the same pixels. Run lengths can declare a large picture in a
// few bytes: such inputs above four million pixels are not decoded, and the
// round trip is left out above a million, so that the cost stays with the
// input's size (the limits themselves are the unit tests'). Uncompressed rows
// are checked against the bytes before the picture is allocated: under the
// address sanitizer the harness watches the allocations the reader makes and
// stops at one far larger than such an input could fill (32 bytes of picture
// for each input byte of 1-bit rows, and room for Qt's own).
//
// Input: one option byte, then the bytes.
//   bit 0  the bytes are a BMP file ("BM" and its 14-byte header) in place
//          of a packed DIB
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_FUZZ_WATCH_ALLOCATIONS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_FUZZ_WATCH_ALLOCATIONS 1
#endif
#if KELTO_FUZZ_WATCH_ALLOCATIONS
// The sanitizer runtime's allocation hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

using namespace kelto::ui;

namespace {

[[noreturn]] void Fail() { std::abort(); }

// The largest single allocation while `g_watching` is set (the hook runs on
// every thread that allocates).
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

#if KELTO_FUZZ_WATCH_ALLOCATIONS
void OnMalloc(const volatile void*, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
void OnFree(const volatile void*) {}
[[maybe_unused]] const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#endif

std::vector<uint8_t> Rows(HDC dc, HBITMAP b, int width, int height, BITMAPINFOHEADER* header) {
  std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
  auto* bi = reinterpret_cast<BITMAPINFO*>(info.data());
  bi->bmiHeader = BITMAPINFOHEADER{40, width, height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<uint8_t> rows(static_cast<size_t>(width) * 4 * height);
  if (GetDIBits(dc, b, 0, static_cast<UINT>(height), rows.data(), bi, DIB_RGB_COLORS) != height)
    Fail();
  *header = bi->bmiHeader;
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool file = data[0] & 1;
  // The bytes in a buffer of their exact size.
  std::vector<uint8_t> bytes(data + 1, data + size);
  const void* p = bytes.empty() ? nullptr : bytes.data();
  const size_t at = file ? 14 : 0;
  bool run_lengths = false;
  if (bytes.size() >= at + 20) {
    int32_t w, h;
    uint32_t compression;
    std::memcpy(&w, bytes.data() + at + 4, 4);
    std::memcpy(&h, bytes.data() + at + 8, 4);
    std::memcpy(&compression, bytes.data() + at + 16, 4);
    const int64_t pixels = int64_t{w} * h;
    run_lengths = compression == BI_RLE8 || compression == BI_RLE4;
    if (run_lengths && (pixels > (int64_t{1} << 22) || pixels < -(int64_t{1} << 22))) return 0;
  }
  kelto::sys::SetLastError(0);
  g_largest = 0;
  g_watching = !run_lengths;
  HBITMAP b = file ? CreateBitmapFromBmpFile(p, bytes.size())
                   : CreateBitmapFromPackedDib(p, bytes.size());
  g_watching = false;
  if (g_largest > 32 * bytes.size() + (size_t{1} << 20)) Fail();
  if (b == nullptr) {
    if (kelto::sys::GetLastError() != ERROR_INVALID_DATA) Fail();
    return 0;
  }
  BITMAP bm{};
  if (GetObject(b, sizeof bm, &bm) != static_cast<int>(sizeof bm)) Fail();
  if (bm.bmWidth <= 0 || bm.bmHeight <= 0 || bm.bmWidth > 32768 || bm.bmHeight > 32768 ||
      int64_t{bm.bmWidth} * bm.bmHeight > (int64_t{1} << 25))
    Fail();
  if (int64_t{bm.bmWidth} * bm.bmHeight > (int64_t{1} << 20)) {
    DeleteObject(b);
    return 0;
  }
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFOHEADER header{};
  const std::vector<uint8_t> rows = Rows(dc, b, bm.bmWidth, bm.bmHeight, &header);
  std::vector<uint8_t> packed(40);
  std::memcpy(packed.data(), &header, 40);
  packed.insert(packed.end(), rows.begin(), rows.end());
  HBITMAP again = CreateBitmapFromPackedDib(packed.data(), packed.size());
  if (again == nullptr) Fail();
  BITMAPINFOHEADER header2{};
  if (Rows(dc, again, bm.bmWidth, bm.bmHeight, &header2) != rows) Fail();
  DeleteObject(again);
  DeleteObject(b);
  DeleteDC(dc);
  return 0;
}

// Small helpers of the controls.
#include "lib/uiutil/helpers.h"

#include <cstring>
#include <new>

#include "lib/uiutil/pool.h"
#include "platform/sys/text1252.h"

namespace kelto::uiutil {

using namespace kelto::ui;

// Gives the controls their shared drawing, measuring, cursor and string-list helpers. Drawing and
// hit testing of size handles use one span calculation, so they agree on where a handle lies.
// Creating a string-list iterator sorts the caller's array in place; its lookups then go through
// one bounds-checked routine that records the position and copies the text out. The sort folds
// case by the 1252 rules, while the search folds only A to Z.
LRESULT Ctl_DefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProc(window, message, wparam, lparam);
}

namespace {

// The three columns (or rows) of handles from an edge pair.
void Spans(int low, int high, int size, int at[3]) {
  at[0] = low;
  // For low 0, high 100 and size 7 the handles start at 0, 46 and 93; the division drops the half.
  at[1] = low + (high - low - size) / 2;
  at[2] = high - size;
}

// 0, 1, 2 for the handle spans, 3 between.
int Place(int v, const int at[3], int size) {
  // Spans are half-open and tried in order, so where a small rectangle makes handles overlap, the
  // lower index wins.
  for (int i = 0; i < 3; ++i)
    if (v >= at[i] && v < at[i] + size) return i;
  return 3;
}

int Lower(const char* s, size_t i) { return sys::Lower1252(static_cast<unsigned char>(s[i])); }

int CompareIgnoringCase(const char* a, const char* b) {
  for (size_t i = 0;; ++i) {
    const int x = Lower(a, i), y = Lower(b, i);
    if (x != y) return x - y;
    // A shorter string has already differed at its NUL, so equal zeros mean both end here.
    if (x == 0) return 0;
  }
}

// The plain ASCII comparison without regard to case of the iterator's find.
int CompareAscii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
}

// Returns 0 on success; an index out of range gives 2 and leaves both the position and the buffer
// untouched.
int32_t Answer(StringListIterator* it, int32_t index, char* buffer) {
  if (index < 0 || index >= it->count) return 2;
  it->current = index;
  // Longer text is cut so that the NUL still fits in kIteratorTextBytes.
  const size_t n = strnlen(it->strings[index], kIteratorTextBytes - 1);
  std::memcpy(buffer, it->strings[index], n);
  buffer[n] = '\0';
  return 0;
}

}  // namespace

// DSTINVERT flips the pixels already there, so a second identical call over an unchanged picture
// erases the handles.
void SizeHandles_Draw(const RECT* rect, HDC dc, int size, bool frame) {
  int cols[3], rows[3];
  Spans(rect->left, rect->right, size, cols);
  Spans(rect->top, rect->bottom, size, rows);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (r != 1 || c != 1) PatBlt(dc, cols[c], rows[r], size, size, DSTINVERT);
  if (!frame) return;
  const int bw = GetSystemMetrics(SM_CXBORDER), bh = GetSystemMetrics(SM_CYBORDER);
  for (int c = 0; c < 2; ++c) {
    // Edge lines cover only the gaps, because inverting a handle's pixels again would turn them
    // back.
    const int x = cols[c] + size, w = cols[c + 1] - x;
    if (w <= 0) continue;
    PatBlt(dc, x, rect->top, w, bh, DSTINVERT);
    PatBlt(dc, x, rect->bottom - bh, w, bh, DSTINVERT);
  }
  for (int r = 0; r < 2; ++r) {
    const int y = rows[r] + size, h = rows[r + 1] - y;
    if (h <= 0) continue;
    PatBlt(dc, rect->left, y, bw, h, DSTINVERT);
    PatBlt(dc, rect->right - bw, y, bw, h, DSTINVERT);
  }
}

int SizeHandles_HitTest(const RECT* rect, int size, int x, int y) {
  if (x < rect->left || x >= rect->right || y < rect->top || y >= rect->bottom) return 0;
  int cols[3], rows[3];
  Spans(rect->left, rect->right, size, cols);
  Spans(rect->top, rect->bottom, size, rows);
  // Rows top, middle, bottom, between; columns left, middle, right, between.
  static constexpr int kCodes[4][4] = {
      {5, 1, 9, 16},
      {4, 32, 8, 32},
      {6, 2, 10, 16},
      {16, 32, 16, 32},
  };
  // In a square from 0 to 100 with size 7, (50,3) is the top middle handle and gives 1, (20,3)
  // lies between handles and gives 16, and (20,50) gives 32.
  return kCodes[Place(y, rows, size)][Place(x, cols, size)];
}

// Converts only the top-left corner and rebuilds the other from the old width and height; on
// failure the rectangle is unchanged.
int ScreenToClientRect(HWND window, RECT* rect) {
  POINT p{rect->left, rect->top};
  if (!ScreenToClient(window, &p)) return 0;
  const int w = rect->right - rect->left, h = rect->bottom - rect->top;
  *rect = {p.x, p.y, p.x + w, p.y + h};
  return 1;
}

// Returns the cursor it replaced, which the caller hands to RestoreCursor.
HCURSOR SetWaitCursor(HWND) { return SetCursor(LoadCursor(nullptr, IDC_WAIT)); }
void RestoreCursor(HCURSOR cursor) { SetCursor(cursor); }

BOOL GetTextExtent(HDC dc, const char* text, int length, SIZE* size) {
  return GetTextExtentPoint(dc, text, length, size);
}

// The widths array needs last - first + 1 entries; a result of 0 means none was written.
int GetCharWidths(HDC dc, TEXTMETRIC* metrics, unsigned first, unsigned last, uint16_t* widths) {
  TEXTMETRIC own{};
  TEXTMETRIC& tm = metrics ? *metrics : own;
  if (!GetTextMetrics(dc, &tm)) return 0;
  const auto average = static_cast<uint16_t>(tm.tmAveCharWidth);
  for (unsigned c = first; c <= last; ++c) {
    uint16_t& w = widths[c - first];
    if (c < tm.tmFirstChar || c > tm.tmLastChar) {
      w = average;
      continue;
    }
    int width = 0;
    if (GetCharWidth(dc, c, c, &width)) {
      w = static_cast<uint16_t>(width);
      continue;
    }
    // When the width query fails, the character is measured as text, and a zero extent falls back
    // to the average.
    const char ch = static_cast<char>(c);
    SIZE s{};
    GetTextExtent(dc, &ch, 1, &s);
    w = s.cx ? static_cast<uint16_t>(s.cx) : average;
  }
  return 1;
}

int CompareNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int x = Lower(a, i), y = Lower(b, i);
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
  return 0;
}

void Mem_Copy(void* destination, const void* source, size_t count) { std::memmove(destination, source, count); }

int32_t StringListIterator_Create(const char** strings, int32_t count, StringListIterator** out) {
  *out = nullptr;
  // Allocated before sorting, so a failure leaves the caller's array in its old order.
  void* memory = Mem_New(sizeof(StringListIterator));
  if (!memory) return 1;
  // Insertion sort from the end: for each entry, the following entries that
  // compare less move one place toward the front, so equal entries keep
  // their order.
  for (int32_t i = count - 2; i >= 0; --i) {
    const char* entry = strings[i];
    int32_t j = i + 1;
    while (j < count && CompareIgnoringCase(strings[j], entry) < 0) {
      strings[j - 1] = strings[j];
      ++j;
    }
    strings[j - 1] = entry;
  }
  auto* it = new (memory) StringListIterator;
  it->count = count;
  // The array is kept, not copied, so it must outlive the iterator.
  it->strings = strings;
  *out = it;
  return 0;
}

void StringListIterator_Destroy(StringListIterator* iterator) {
  if (iterator) Mem_Delete(iterator);
}

// Finds the first entry not less than the text: "b" in {"apple", "pear"} answers "pear".
int32_t StringListIterator_Find(StringListIterator* it, const char* text, char* buffer) {
  for (int32_t i = 0; i < it->count; ++i)
    if (CompareAscii(it->strings[i], text) >= 0) return Answer(it, i, buffer);
  return 2;
}

int32_t StringListIterator_First(StringListIterator* it, int32_t n, char* buffer) { return Answer(it, n, buffer); }
int32_t StringListIterator_Last(StringListIterator* it, int32_t n, char* buffer) {
  // With 5 entries, n = 0 gives index 4; n = 5 gives -1, which Answer refuses.
  return Answer(it, it->count - n - 1, buffer);
}
int32_t StringListIterator_Next(StringListIterator* it, int32_t n, char* buffer) {
  // Here n counts the entries skipped: from index 1, n = 0 goes to 2.
  if (n < 0 || it->current + n + 1 >= it->count) return 2;
  return Answer(it, it->current + n + 1, buffer);
}
int32_t StringListIterator_Prev(StringListIterator* it, int32_t n, char* buffer) {
  if (n < 0 || n >= it->current) return 2;
  return Answer(it, it->current - n - 1, buffer);
}

}  // namespace kelto::uiutil

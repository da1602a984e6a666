// Small helpers every control uses: the controls' default window
// procedure, the size handles around a selected object and their hit test,
// cursor, text-measuring and rectangle helpers, a prefix comparison without
// regard to case, and a sorted string list that answers like an infobase
// iterator (0 with the entry copied out, 2 when there is no such entry).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::uiutil {

// Every message to the system's default procedure: the context-menu message
// that systems before version 4 left to the controls is the system's here.
ui::LRESULT Ctl_DefWindowProc(ui::HWND window, ui::UINT message, ui::WPARAM wparam, ui::LPARAM lparam);

// ---- Size handles ----
// Hit codes (bits): 1 top, 2 bottom, 4 left, 8 right, 16 on the frame
// between handles, 32 inside; 0 outside.
inline constexpr int kHandleTop = 1, kHandleBottom = 2, kHandleLeft = 4, kHandleRight = 8;
inline constexpr int kHandleFrame = 16, kHandleInside = 32;
// Inverts the eight handles (corners and edge midpoints, `size` square)
// and, with `frame`, the border-wide lines between them: drawn twice, gone.
void SizeHandles_Draw(const ui::RECT* rect, ui::HDC dc, int size, bool frame);
int SizeHandles_HitTest(const ui::RECT* rect, int size, int x, int y);

// ---- Windows, cursors, text ----
// The rectangle's top left from screen to client coordinates, its size
// kept; 1, or 0 when the conversion fails.
int ScreenToClientRect(ui::HWND window, ui::RECT* rect);
ui::HCURSOR SetWaitCursor(ui::HWND window);
void RestoreCursor(ui::HCURSOR cursor);
ui::BOOL GetTextExtent(ui::HDC dc, const char* text, int length, ui::SIZE* size);
// 16-bit widths of the characters first to last (indexed from first): the
// font's own where it has them, its average width outside its range; 1, or
// 0 when the font's metrics cannot be read.
int GetCharWidths(ui::HDC dc, ui::TEXTMETRIC* metrics, unsigned first, unsigned last, uint16_t* widths);
// The first n characters of both, lower-cased (1252), compared as strcmp.
int CompareNoCase(const char* a, const char* b, size_t n);
void Mem_Copy(void* destination, const void* source, size_t count);

// ---- Sorted string lists ----
// Over the caller's array of strings (which stays the caller's; it is
// sorted in place, without regard to case, equal entries keeping their
// order). A block of the default pool.
struct StringListIterator {
  int32_t current = -1;
  int32_t count = 0;
  const char** strings = nullptr;
};
inline constexpr size_t kIteratorTextBytes = 128;  // the caller's buffer
// 1 when the record cannot be allocated, else 0.
int32_t StringListIterator_Create(const char** strings, int32_t count, StringListIterator** out);
void StringListIterator_Destroy(StringListIterator* iterator);
// The first entry not less than the text (ASCII, without regard to case).
int32_t StringListIterator_Find(StringListIterator* iterator, const char* text, char* buffer);
// Entry n from the start; from the end (count - n - 1).
int32_t StringListIterator_First(StringListIterator* iterator, int32_t n, char* buffer);
int32_t StringListIterator_Last(StringListIterator* iterator, int32_t n, char* buffer);
// The entry n + 1 places after or before the current one.
int32_t StringListIterator_Next(StringListIterator* iterator, int32_t n, char* buffer);
int32_t StringListIterator_Prev(StringListIterator* iterator, int32_t n, char* buffer);

}  // namespace kelto::uiutil

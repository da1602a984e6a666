// The Document window procedure.
#include "controls/document/document.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "controls/core/library.h"
#include "controls/document/doc_page.h"
#include "controls/document/layout.h"
#include "controls/document/paint.h"
#include "lib/uiutil/uiutil.h"

namespace kelto::ctl {

namespace {

using namespace kelto::ui;

// The caret's height before any text is laid out: a line of the default
// 200-twip font at the zoom.
int32_t DefaultCaretHeight(const DocumentInstance& doc) { return (200 * doc.zoomed_ppi_y + 1439) / 1440; }

bool OnCreate(HWND hwnd, const CREATESTRUCT* cs) {
  void* memory = uiutil::Mem_New(sizeof(DocumentInstance));
  if (!memory) {
    Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgOutOfMemory));
    return false;
  }
  auto* doc = new (memory) DocumentInstance;
  doc->window = hwnd;
  doc->pool = uiutil::Pool_Create(0);
  if (!doc->pool) {
    Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgOutOfMemory));
    doc->~DocumentInstance();
    uiutil::Mem_Delete(doc);
    return false;
  }
  doc->client_width = cs->cx > 0 ? cs->cx : 0;
  doc->client_height = cs->cy > 0 ? cs->cy : 0;
  RECT client{};
  if (GetClientRect(hwnd, &client)) {
    doc->client_width = client.right - client.left;
    doc->client_height = client.bottom - client.top;
  }
  if (cs->style & WS_HSCROLL) SetScrollRange(hwnd, SB_HORZ, 0, kDocScrollRange, FALSE);
  if (cs->style & WS_VSCROLL) SetScrollRange(hwnd, SB_VERT, 0, kDocScrollRange, FALSE);
  // The window pointer is stored before the DC is taken, so that every
  // helper finds the instance.
  SetWindowLongPtr(hwnd, 0, reinterpret_cast<LONG_PTR>(doc));
  HDC dc = Doc_GetDC(*doc);
  if (dc) {
    doc->ppi_x = GetDeviceCaps(dc, LOGPIXELSX);
    doc->ppi_y = GetDeviceCaps(dc, LOGPIXELSY);
  }
  doc->zoomed_ppi_x = doc->ppi_x * doc->zoom / 100;
  doc->zoomed_ppi_y = doc->ppi_y * doc->zoom / 100;
  doc->gutter = doc->ppi_x / 4;
  doc->scroll_step_x = doc->zoomed_ppi_x / 8;
  doc->scroll_step_y = doc->zoomed_ppi_y / 8;
  doc->view = {0, 0, doc->client_width, doc->client_height};
  doc->caret = {doc->gutter, 0, 1, DefaultCaretHeight(*doc)};
  // The stock font is current until a format asks for another; without a
  // page the view is one empty record.
  Doc_InitFontCache(*doc);
  if (Doc_LoadView(*doc) != kCtlOk) {
    Doc_FreeFontCache(*doc);
    Doc_ReleaseDC(*doc);
    SetWindowLongPtr(hwnd, 0, 0);
    uiutil::Pool_Destroy(doc->pool);
    doc->~DocumentInstance();
    uiutil::Mem_Delete(doc);
    return false;
  }
  Doc_ReleaseDC(*doc);
  return true;
}

void OnDestroy(HWND hwnd) {
  DocumentInstance* doc = Doc_Instance(hwnd);
  if (!doc) return;
  Doc_GetDC(*doc);
  Doc_FreeRecords(*doc);
  // Both event registrations go, with the wallpaper and language services.
  Doc_Detach(*doc);
  if (doc->clip) DeleteObject(doc->clip);
  doc->clip = nullptr;
  Doc_FreeFontCache(*doc);
  doc->dc_uses = 1;  // whatever was left nested, the DC goes back now
  Doc_ReleaseDC(*doc);
  uiutil::Pool_Destroy(doc->pool);
  doc->~DocumentInstance();
  uiutil::Mem_Delete(doc);
  SetWindowLongPtr(hwnd, 0, 0);
}

void OnSize(DocumentInstance& doc, int width, int height) {
  doc.client_width = width;
  doc.client_height = height;
  doc.view.right = doc.view.left + width;
  doc.view.bottom = doc.view.top + height;
  const int32_t widest = Doc_WidestView(doc);
  if (doc.view.right > widest) {
    const int32_t back = std::min(doc.view.left, doc.view.right - widest);
    doc.view.left -= back;
    doc.view.right -= back;
    Doc_ReportHScroll(doc);
  }
  Doc_GetDC(doc);
  Doc_RelayoutView(doc);
  Doc_FillView(doc);
  Doc_ReleaseDC(doc);
}

void OnPaint(DocumentInstance& doc, HDC given) {
  PAINTSTRUCT ps{};
  if ((doc.display & kDocPrinting) || given) {
    // A renderer for printing, or a caller's own DC: only the background.
    HDC dc = given ? given : BeginPaint(doc.window, &ps);
    RECT client{0, 0, doc.client_width, doc.client_height};
    FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
    if (!given) EndPaint(doc.window, &ps);
    return;
  }
  HDC dc = BeginPaint(doc.window, &ps);
  // The paint DC serves as the window DC for the duration; a DC already
  // taken stays (the use count protects it).
  HDC saved = doc.dc;
  const int32_t saved_uses = doc.dc_uses;
  HGDIOBJ saved_font = doc.saved_font;
  doc.dc = dc;
  doc.dc_uses = saved_uses + 1;
  if (doc.fonts.current && doc.fonts.current->font) doc.saved_font = SelectObject(dc, doc.fonts.current->font);
  RECT r = ps.rcPaint;
  r.left += doc.view.left - doc.text_x;
  r.right += doc.view.left - doc.text_x;
  r.top += doc.view.top - doc.text_y;
  r.bottom += doc.view.top - doc.text_y;
  HPALETTE old_palette = doc.palette ? SelectPalette(dc, doc.palette, FALSE) : nullptr;
  Doc_Paint(doc, r);
  if (old_palette) SelectPalette(dc, old_palette, FALSE);
  if (doc.saved_font) SelectObject(dc, doc.saved_font);
  doc.saved_font = saved_font;
  doc.dc = saved;
  doc.dc_uses = saved_uses;
  EndPaint(doc.window, &ps);
  // Fonts selected while painting were selected into the paint DC; the
  // held DC selects what it needs again.
  if (saved && doc.fonts.current && doc.fonts.current->font) SelectObject(saved, doc.fonts.current->font);
}

void OnFocus(DocumentInstance& doc, bool gained) {
  if (gained) {
    if (doc.display & kDocUpdate) {
      CreateCaret(doc.window, nullptr, doc.caret.right, doc.caret.bottom);
      SetCaretPos(doc.caret.left, doc.caret.top);
      ShowCaret(doc.window);
    }
    doc.state |= kDocFocused;
    Doc_Event(doc, kDocEventFocusGained, 0, 0);
  } else {
    HideCaret(doc.window);
    DestroyCaret();
    doc.state &= ~kDocFocused;
    Doc_Event(doc, kDocEventFocusLost, 0, 0);
  }
}

void OnKey(DocumentInstance& doc, bool down, WPARAM key, LPARAM data) {
  DocKeyData k{static_cast<uint32_t>(key), down ? 1u : 0u, LOWORD(static_cast<uintptr_t>(data)),
               HIWORD(static_cast<uintptr_t>(data))};
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  Doc_Event(doc, down ? kDocEventKeyDown : kDocEventKeyUp, reinterpret_cast<intptr_t>(&k), shift ? 1 : 0);
  if (!down) {
    doc.display &= ~kDocKeyHeld;
    return;
  }
  doc.display |= kDocKeyHeld;
  // The caret moves and the editing keys act on the record model, which is
  // not built yet.
}

// Reports the batch to the host; inserting it waits for the typing
// commands.
void ReportTyped(DocumentInstance& doc) {
  if (doc.typed_count == 0) return;
  Doc_Event(doc, kDocEventChars, reinterpret_cast<intptr_t>(doc.typed), doc.typed_count);
  doc.typed_count = 0;
}

// Adds one WM_CHAR to the batch: characters below 32 but tab and backspace
// are dropped; a backspace reports what was collected, then itself.
void Collect(DocumentInstance& doc, WPARAM ch, LPARAM data) {
  const auto c = static_cast<unsigned char>(ch);
  const int repeat = std::max<int>(1, LOWORD(static_cast<uintptr_t>(data)));
  if (c == '\b') {
    ReportTyped(doc);
    const char backspace = '\b';
    Doc_Event(doc, kDocEventChars, reinterpret_cast<intptr_t>(&backspace), 1);
    return;
  }
  if (c < 32 && c != '\t') return;
  for (int i = 0; i < repeat; ++i) {
    if (doc.typed_count == kDocCharBatch) ReportTyped(doc);
    doc.typed[doc.typed_count++] = static_cast<char>(c);
  }
}

// Typed characters are batched: WM_CHAR messages for the window that wait
// next in the queue join the batch, so that fast typing is inserted once.
// Any other message ends the batch, so that the host sees keys, text and
// clicks in the order they came.
void OnChar(DocumentInstance& doc, WPARAM ch, LPARAM data) {
  Collect(doc, ch, data);
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE) && m.message == WM_CHAR && m.hwnd == doc.window) {
    PeekMessage(&m, doc.window, WM_CHAR, WM_CHAR, PM_REMOVE);
    Collect(doc, m.wParam, m.lParam);
  }
  ReportTyped(doc);
}

void OnButtonDown(DocumentInstance& doc, bool double_click, WPARAM keys) {
  SetFocus(doc.window);
  if (double_click) {
    Doc_Event(doc, kDocEventDoubleClick, 0, static_cast<intptr_t>(keys));
    return;
  }
  SetCapture(doc.window);
  HideCaret(doc.window);
  doc.state |= kDocDragging;
}

void OnButtonUp(DocumentInstance& doc, WPARAM keys) {
  if (!(doc.state & kDocDragging)) return;
  doc.state &= ~kDocDragging;
  ShowCaret(doc.window);
  ReleaseCapture();
  // No text is laid out, so a drag selects nothing: every release is a
  // click on no link or note.
  Doc_Event(doc, kDocEventClick, 0, static_cast<intptr_t>(keys));
}

// The cursor over the point (event 17): 1 text, 3 link, 2 object, 0 the
// arrow elsewhere; the host that answers non-zero has set its own.
void OnMouseMove(DocumentInstance& doc, LPARAM lparam) {
  const int32_t x = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lparam))) + doc.view.left - doc.text_x;
  const int32_t y = static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lparam))) + doc.view.top - doc.text_y;
  Doc_GetDC(doc);
  const DocHit hit = Doc_HitTest(doc, x, y);
  Doc_ReleaseDC(doc);
  int32_t kind = 0;
  if (hit.code == kHitText || hit.code == kHitHeldHeaderRow || hit.code == kHitHeldHeaderColumn) kind = 1;
  else if (hit.code == kHitLink) kind = 3;
  else if (hit.code == kHitObject) kind = 2;
  if (Doc_Event(doc, kDocEventSetCursor, kind, 0) != 0) return;
  const uintptr_t shape = kind == 1 ? IDC_IBEAM : kind == 3 ? IDC_HAND : IDC_ARROW;
  SetCursor(LoadCursor(nullptr, shape));
}

// The private scroll step: a line is a quarter inch, a page nine tenths of
// the client area.
void OnScrollStep(DocumentInstance& doc, bool vertical, int32_t code) {
  const int32_t line = (vertical ? doc.zoomed_ppi_y : doc.zoomed_ppi_x) / 4;
  const int32_t page = (vertical ? doc.client_height : doc.client_width) * 9 / 10;
  int32_t amount = 0;
  switch (code) {
    case 0: amount = -line; break;
    case 1: amount = line; break;
    case 2: amount = -page; break;
    case 3: amount = page; break;
    default: return;
  }
  Doc_ScrollView(doc, vertical ? 0 : amount, vertical ? amount : 0, true);
  if (vertical) Doc_TrimRecords(doc);
}

}  // namespace

DocumentInstance* Doc_Instance(HWND window) {
  return window ? reinterpret_cast<DocumentInstance*>(GetWindowLongPtr(window, 0)) : nullptr;
}

intptr_t Doc_Event(DocumentInstance& doc, int32_t event, intptr_t a, intptr_t b) {
  return doc.handler ? doc.handler(doc.user, event, a, b) : 0;
}

LRESULT Document_WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) return OnCreate(hwnd, reinterpret_cast<const CREATESTRUCT*>(lparam)) ? 0 : -1;
  DocumentInstance* doc = Doc_Instance(hwnd);
  if (!doc) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_DESTROY:
      OnDestroy(hwnd);
      return 0;
    case WM_SIZE:
      OnSize(*doc, LOWORD(static_cast<uintptr_t>(lparam)), HIWORD(static_cast<uintptr_t>(lparam)));
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      OnFocus(*doc, message == WM_SETFOCUS);
      return 0;
    case WM_ERASEBKGND:
      return 0;  // painting covers the whole update area
    case WM_PAINT:
      OnPaint(*doc, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_PRINT: {
      RECT client{};
      GetClientRect(hwnd, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, GetSysColorBrush(COLOR_WINDOW));
      return 0;
    }
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wparam) == hwnd && LOWORD(static_cast<uintptr_t>(lparam)) == HTCLIENT) return 1;
      return DefWindowProc(hwnd, message, wparam, lparam);
    case WM_GETDLGCODE:
      return 4;  // every key
    case WM_CANCELMODE:
      if (doc->state & kDocDragging) {
        doc->state &= ~kDocDragging;
        ShowCaret(hwnd);
        ReleaseCapture();
      }
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
      OnKey(*doc, message == WM_KEYDOWN, wparam, lparam);
      return 0;
    case WM_CHAR:
      OnChar(*doc, wparam, lparam);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      OnButtonDown(*doc, message == WM_LBUTTONDBLCLK, wparam);
      return 0;
    case WM_LBUTTONUP:
      OnButtonUp(*doc, wparam);
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(*doc, lparam);
      return 0;
    case WM_HSCROLL:
    case WM_VSCROLL:
      if (GetFocus() != hwnd) SetFocus(hwnd);
      (message == WM_VSCROLL ? Document_VScroll : Document_HScroll)(hwnd, LOWORD(static_cast<uintptr_t>(wparam)),
                                                                      HIWORD(static_cast<uintptr_t>(wparam)));
      return 0;
    case kDocVScrollStep:
    case kDocHScrollStep:
      OnScrollStep(*doc, message == kDocVScrollStep, static_cast<int32_t>(wparam));
      return 0;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

bool Document_RegisterClass(HINSTANCE instance) {
  WNDCLASS wc{};
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &Document_WndProc;
  wc.cbWndExtra = sizeof(DocumentInstance*);
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_IBEAM);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
  wc.lpszClassName = kDocumentClass;
  return RegisterClass(&wc) != 0;
}

void Document_UnregisterClass(HINSTANCE instance) { UnregisterClass(kDocumentClass, instance); }

}  // namespace kelto::ctl

using namespace kelto;
using namespace kelto::ctl;

extern "C" {

[[gnu::visibility("default")]] void Document_SetEventHandler(ui::HWND window, ControlEventHandler handler,
                                                             intptr_t user) {
  DocumentInstance* doc = Doc_Instance(window);
  if (!doc) return;
  doc->handler = handler;
  doc->user = user;
  Doc_Event(*doc, kDocEventHRange, 0, kDocScrollRange);
  Doc_ReportHScroll(*doc);
  Doc_Event(*doc, kDocEventVRange, 0, kDocScrollRange);
  Doc_ReportVScroll(*doc);
}

[[gnu::visibility("default")]] intptr_t Document_GetEventHandler(ui::HWND window, ControlEventHandler* handler) {
  DocumentInstance* doc = Doc_Instance(window);
  if (handler) *handler = doc ? doc->handler : nullptr;
  return doc ? doc->user : 0;
}

[[gnu::visibility("default")]] int32_t Document_SetFif(ui::HWND window, void* reader) {
  DocumentInstance* doc = Doc_Instance(window);
  if (!doc || !reader) return kCtlFailed;
  Doc_GetDC(*doc);
  const int32_t code = Doc_LoadFif(*doc, reader);
  // The caret goes to the start of the record (the selection with it) once
  // the layout places lines; until then it stays at the view's origin.
  doc->caret.left = doc->gutter;
  doc->caret.top = 0;
  Doc_ReleaseDC(*doc);
  ui::InvalidateRect(window, nullptr, TRUE);
  return code;
}

}  // extern "C"

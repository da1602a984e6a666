// The controls library KtCtrl4: the window controls and query services that
// the viewer, the shell extension and the object handlers share. This header
// is the library's contract with its hosts: the start and stop of the
// library, its error codes and error text.
//
// Every export that can fail returns one of the codes below and leaves the
// reason in the library's error text (KtCtrl_GetErrorA); a later failure
// overwrites it, a success leaves it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/text/text_records.h"
#include "manager/ibxmgr.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

// Error codes of every export (seen by hosts: cannot be changed without a
// compatibility break).
inline constexpr int32_t kCtlOk = 0;
inline constexpr int32_t kCtlFailed = 1;  // the error text says why
inline constexpr int32_t kCtlRetry = 2;   // changed by another user, or refused while a query runs
inline constexpr int32_t kCtlEnd = 4;     // no further record, nothing more to find

inline constexpr int kCtlErrorBytes = 1024;  // the error text, NUL included

// The window classes the library registers, in the order it registers them.
inline constexpr const char* kCtlClassNames[] = {
    "Kelto Contents", "Kelto Document", "Kelto HitList",   "Kelto Reference", "Kelto Ruler",
    "Kelto VListBox", "Kelto VComboBox", "Kelto Object", "Kelto QueryMap",
};

// The host's callback of every control: (user value, event code, a, b).
// The values that may carry a pointer are pointer-sized; the answer is
// ignored except where an event says otherwise.
using ControlEventHandler = intptr_t (*)(intptr_t user, int32_t event, intptr_t a, intptr_t b);

// Events of the Document (seen by hosts: cannot be changed without a
// compatibility break).
inline constexpr int32_t kDocEventFocusGained = 1;
inline constexpr int32_t kDocEventFocusLost = 2;
inline constexpr int32_t kDocEventClick = 3;
inline constexpr int32_t kDocEventDoubleClick = 4;
inline constexpr int32_t kDocEventHRange = 5;
inline constexpr int32_t kDocEventHPosition = 7;
inline constexpr int32_t kDocEventVRange = 8;
inline constexpr int32_t kDocEventVPosition = 10;
inline constexpr int32_t kDocEventHOrigin = 11;
inline constexpr int32_t kDocEventVOrigin = 12;
inline constexpr int32_t kDocEventKeyDown = 13;
inline constexpr int32_t kDocEventChars = 14;
inline constexpr int32_t kDocEventKeyUp = 15;
inline constexpr int32_t kDocEventSelection = 16;
inline constexpr int32_t kDocEventSetCursor = 17;
inline constexpr int32_t kDocEventFailed = 18;

// The key data of events 13 and 15 (16 bytes, no pointers).
struct DocKeyData {
  uint32_t virtual_key;
  uint32_t down;        // 1 key down, 0 key up
  uint32_t repeat;      // the message's repeat count
  uint32_t high_word;   // the high word of the key data (scan code and flags)
};
static_assert(sizeof(DocKeyData) == 16);

// The item of a click, double click or current-item event (events 3, 4
// and 19): a copy of the link or note, its rectangle in window pixels and
// its kind. Holds pointers (the link's data): its size is sizeof.
struct DocItemRecord {
  kelto::text::LinkRecord link;  // freed by the control after the event
  kelto::ui::RECT rect;
  int32_t kind;                  // 0 link, 1 note
};

// A place in the view, stored by hosts for their history (64 bytes, no
// pointers: the layout is the hosts' as well as ours).
struct DocumentViewPos {
  kelto::text::tagNFOID top_record;     // the record at the top of the view
  int32_t origin_x;                     // the view's left edge, view px
  int32_t top_offset;                   // the view's top less that record's top, px
  kelto::text::tagNFOID caret_record;
  uint32_t caret_offset;
  kelto::text::tagNFOID anchor_record;
  uint32_t anchor_offset;
};
static_assert(sizeof(DocumentViewPos) == 64);
static_assert(offsetof(DocumentViewPos, origin_x) == 16);
static_assert(offsetof(DocumentViewPos, top_offset) == 20);
static_assert(offsetof(DocumentViewPos, caret_record) == 24);
static_assert(offsetof(DocumentViewPos, caret_offset) == 40);
static_assert(offsetof(DocumentViewPos, anchor_record) == 44);
static_assert(offsetof(DocumentViewPos, anchor_offset) == 60);

extern "C" {

// Starts the library for one more user (locale 0: none asked for); only the
// first call works. A failed start leaves the library as it was: do not call
// KtCtrl_Terminate for it.
int32_t KtCtrl_Initialize(uint32_t locale);
// Ends one use; the last one unregisters the classes and stops the library.
void KtCtrl_Terminate();
// The text of the last failure of any export of the library.
const char* KtCtrl_GetErrorA();

// Installs the host's handler of a Document window (null: the built-in one,
// which does nothing and answers 0) and reports the scroll ranges and
// positions to it at once (events 5, 7, 11, 8, 10, 12).
void Document_SetEventHandler(kelto::ui::HWND window, ControlEventHandler handler, intptr_t user);
// The installed handler (null for the built-in one); answers the user value.
intptr_t Document_GetEventHandler(kelto::ui::HWND window, ControlEventHandler* handler);
// Shows one record built from stored record text, read through `reader`
// (an object whose first member is the read function of Nfo_ReadFif), in
// place of everything the window showed. Text that cannot be read shows as
// a record of its error text; the code is then still 0.
int32_t Document_SetFif(kelto::ui::HWND window, void* reader);

// ---- The Document's page and infobase ----

// The bracket list describing the page the Document wants, cut to
// length - 1 and terminated; answers the whole length plus 1.
int32_t Document_GetBinderPageDescriptionA(kelto::ui::HWND window, int32_t length, char* buffer);
kelto::mgr::NfoInfobase Document_GetInfobase(kelto::ui::HWND window);
// Shows one stand-alone record of the infobase (none: detaches).
int32_t Document_SetInfobase(kelto::ui::HWND window, kelto::mgr::NfoInfobase infobase);
kelto::mgr::NfoPage Document_GetBinderPage(kelto::ui::HWND window);
// Shows the records of the page (none: detaches); registers for the page's
// and the infobase's events.
int32_t Document_SetBinderPage(kelto::ui::HWND window, kelto::mgr::NfoPage page);
int32_t Document_GetViewRecords(kelto::ui::HWND window);
int32_t Document_SetViewRecords(kelto::ui::HWND window, int32_t mode);
int32_t Document_Flush(kelto::ui::HWND window);
int32_t Document_IsRecordDirty(kelto::ui::HWND window);
// Deferred work; 1 while more remains.
int32_t Document_Idle(kelto::ui::HWND window, int32_t idle_count);
void Document_Dump(kelto::ui::HWND window);
// The column widths (twips) the table at the caret would get in the window.
int32_t Document_GetTableWidths(kelto::ui::HWND window, int32_t* widths);

// ---- View properties (flag getters answer -1 on, 0 off) ----

int32_t Document_GetShowSelection(kelto::ui::HWND window);
void Document_SetShowSelection(kelto::ui::HWND window, int32_t on);
int32_t Document_GetReadOnly(kelto::ui::HWND window);
void Document_SetReadOnly(kelto::ui::HWND window, int32_t on);
int32_t Document_GetUpdate(kelto::ui::HWND window);
int32_t Document_SetUpdate(kelto::ui::HWND window, int32_t on);
int32_t Document_GetZoom(kelto::ui::HWND window);
int32_t Document_SetZoom(kelto::ui::HWND window, int32_t zoom);  // 0: 120
int32_t Document_GetPaintObjectsInIdle(kelto::ui::HWND window);
int32_t Document_SetPaintObjectsInIdle(kelto::ui::HWND window, int32_t on);
int32_t Document_GetShowHidden(kelto::ui::HWND window);
int32_t Document_SetShowHidden(kelto::ui::HWND window, int32_t on);
int32_t Document_GetShowField(kelto::ui::HWND window);
int32_t Document_SetShowField(kelto::ui::HWND window, int32_t on);
int32_t Document_GetShowLink(kelto::ui::HWND window);
int32_t Document_SetShowLink(kelto::ui::HWND window, int32_t on);
int32_t Document_GetShowHighlighter(kelto::ui::HWND window);
int32_t Document_SetShowHighlighter(kelto::ui::HWND window, int32_t on);
int32_t Document_GetShowCodes(kelto::ui::HWND window);
int32_t Document_SetShowCodes(kelto::ui::HWND window, int32_t on);
int32_t Document_GetMargin(kelto::ui::HWND window);
int32_t Document_SetMargin(kelto::ui::HWND window, int32_t px);
int32_t Document_GetHOrigin(kelto::ui::HWND window);
int32_t Document_GetVOrigin(kelto::ui::HWND window);
void Document_SetPalette(kelto::ui::HWND window, kelto::ui::HPALETTE palette);
uint32_t Document_GetWallpaperOptions(kelto::ui::HWND window);
uint32_t Document_SetWallpaperOptions(kelto::ui::HWND window, uint32_t options);
kelto::ui::HBITMAP Document_GetWallpaperBitmap(kelto::ui::HWND window);
kelto::ui::HBITMAP Document_SetWallpaperBitmap(kelto::ui::HWND window, kelto::ui::HBITMAP bitmap, int32_t width,
                                               int32_t height);

// ---- Painting and scrolling from outside ----

// Paints the whole view at once, even while updates are off.
void Document_Update(kelto::ui::HWND window);
// Scroll codes 0 line up or left, 1 line down or right, 2 page up or left,
// 3 page down or right are posted (the scroll happens when the message is
// handled); 4 goes to the thumb position, 0 to 0x4000.
void Document_HScroll(kelto::ui::HWND window, int32_t code, int32_t position);
void Document_VScroll(kelto::ui::HWND window, int32_t code, int32_t position);

}  // extern "C"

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

}  // extern "C"

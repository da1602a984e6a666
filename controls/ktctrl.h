// The controls library KtCtrl4: the window controls and query services that
// the viewer, the shell extension and the object handlers share. This header
// is the library's contract with its hosts: the start and stop of the
// library, its error codes and error text.
//
// Every export that can fail returns one of the codes below and leaves the
// reason in the library's error text (KtCtrl_GetErrorA); a later failure
// overwrites it, a success leaves it.
#pragma once

#include <cstdint>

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

extern "C" {

// Starts the library for one more user (locale 0: none asked for); only the
// first call works. A failed start leaves the library as it was: do not call
// KtCtrl_Terminate for it.
int32_t KtCtrl_Initialize(uint32_t locale);
// Ends one use; the last one unregisters the classes and stops the library.
void KtCtrl_Terminate();
// The text of the last failure of any export of the library.
const char* KtCtrl_GetErrorA();

}  // extern "C"

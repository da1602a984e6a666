// Test support for dialogs: the template writer, and a message loop that
// gives messages to IsDialogMessage first.
#pragma once

#include "platform/ui/controls.h"
#include "platform/ui/tests/template_builder.h"
#include "platform/ui/tests/ui_fixture.h"

namespace kelto::ui::testing {

// Dispatches what waits, as a modeless dialog's loop does.
inline void PumpDialog(HWND dialog) {
  MSG m;
  for (int i = 0; i < 10000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (m.message == WM_TIMER) continue;
    if (!IsDialogMessage(dialog, &m)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
}

}  // namespace kelto::ui::testing

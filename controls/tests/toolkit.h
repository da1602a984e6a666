// The window layer measures and draws text only once the toolkit runs,
// which a shown top-level window starts: tests that measure or draw text
// without a window of their own start it first.
#pragma once

#include <cstdlib>

#include "platform/ui/ui.h"

namespace kelto::ctl {

inline void StartToolkit() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ui::HWND starter = ui::CreateWindowEx(0, "STATIC", "", ui::WS_OVERLAPPEDWINDOW | ui::WS_VISIBLE, 0, 0, 10, 10,
                                        nullptr, nullptr, nullptr, nullptr);
  ui::DestroyWindow(starter);
}

}  // namespace kelto::ctl

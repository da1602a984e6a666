// What the window part tells the clipboard. Nothing outside platform/ui
// includes this header.
#pragma once

#include "platform/ui/ui.h"

namespace kelto::ui {

// `hwnd` is being destroyed: when it owns the clipboard with formats still
// to be rendered, it gets WM_RENDERALLFORMATS now, while it can answer.
void ClipboardOwnerDestroying(HWND hwnd);

}  // namespace kelto::ui

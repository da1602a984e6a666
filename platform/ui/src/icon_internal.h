// The icon part's own entry points for the rest of the layer. Nothing
// outside platform/ui includes this header.
#pragma once

#include "platform/ui/icon.h"

namespace kelto::ui {

struct Window;

// DefWindowProc's part for WM_SETICON and WM_GETICON; false for other
// messages.
bool IconDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

// Gives a top-level window's widget the icons the window has (WM_SETICON's,
// else its class's): when they change, and when the widget is made, as a
// window may be given its icons before it is first shown.
void SyncWidgetIcon(Window* w);

}  // namespace kelto::ui

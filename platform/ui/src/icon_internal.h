// The icon part's own entry points for the rest of the layer. Nothing
// outside platform/ui includes this header.
#pragma once

#include "platform/ui/icon.h"

namespace kelto::ui {

struct Window;

// DefWindowProc's part for WM_SETICON and WM_GETICON; false for other
// messages.
bool IconDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

}  // namespace kelto::ui

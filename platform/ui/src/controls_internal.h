// The built-in control classes' registration and what their sources share.
// Nothing outside platform/ui includes this header.
#pragma once

#include "platform/ui/ui.h"

namespace kelto::ui {

void RegisterTooltipClass();
void RegisterHeaderClass();

// Sends a WM_NOTIFY from a control to its parent; the record starts with an
// NMHDR whose fields are filled here.
struct NMHDR;
LRESULT NotifyParent(HWND control, UINT code, NMHDR* header);

}  // namespace kelto::ui

// The icon part's own entry points for the rest of the layer and for its
// fuzz harness. Nothing outside platform/ui (and fuzz/) includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/icon.h"

namespace kelto::ui {

struct Window;

// The icon `index` of a file's bytes that hold an .ico file (index 0 only:
// its images are one icon) or a PNG image; UINT_MAX asks for the number of
// icons, answered as the handle's value. Null for anything else. cx and cy
// choose among the file's images (0: the system's icon size).
HICON IconFromFileBytes(const uint8_t* data, size_t size, UINT index, int cx, int cy);

// The icon groups of our module section's bytes (see platform/resources):
// the same answers as IconFromFileBytes for a module's icons.
HICON IconFromModuleSection(const uint8_t* data, size_t size, UINT index, int cx, int cy);

// DefWindowProc's part for WM_SETICON and WM_GETICON; false for other
// messages.
bool IconDefault(Window* w, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

}  // namespace kelto::ui

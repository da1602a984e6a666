// PNG files turned into the stored bitmap form (a device-independent bitmap
// without the file header).
#pragma once

#include <string>

namespace kelto::rc {

// The bitmap resource bytes of a PNG file; throws std::runtime_error.
std::string BitmapFromPng(const std::string& path);

}  // namespace kelto::rc

#include "platform/resources/compiler/bitmap_png.h"

#include <png.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace kelto::rc {

namespace {

void Put(std::string* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::string BitmapFromPng(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error(path + ": not a readable PNG file (" + image.message + ")");
  // Opaque images become 24-bit, others keep their alpha in 32 bits.
  bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  uint32_t channels = alpha ? 4 : 3;
  uint32_t stride = (image.width * channels + 3) & ~3u;
  std::vector<unsigned char> pixels(static_cast<size_t>(stride) * image.height);
  // A negative stride writes the rows bottom-up, as the bitmap keeps them.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), -static_cast<png_int_32>(stride),
                             nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    throw std::runtime_error(path + ": PNG data unreadable (" + why + ")");
  }
  std::string out;
  Put(&out, 40, 4);                   // header size
  Put(&out, image.width, 4);
  Put(&out, image.height, 4);         // positive: bottom-up
  Put(&out, 1, 2);                    // planes
  Put(&out, channels * 8, 2);         // bits per pixel
  Put(&out, 0, 4);                    // uncompressed
  Put(&out, static_cast<uint32_t>(pixels.size()), 4);
  Put(&out, 2835, 4);                 // 72 dots per inch
  Put(&out, 2835, 4);
  Put(&out, 0, 4);                    // no colour table
  Put(&out, 0, 4);
  out.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
  return out;
}

}  // namespace kelto::rc

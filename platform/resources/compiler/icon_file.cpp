/*
 * Turns an icon file into a group directory, returned as bytes, and separate images handed to the
 * caller. A PNG becomes a group of one entry built from its header, while an .ico has its
 * directory checked and rewritten entry by entry. The group refers to images by id, so their order
 * in the list must match the numbering from first_id.
 */
#include "platform/resources/compiler/icon_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelto::rc {

void PutLe(std::string* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

namespace {

// Starts at the highest byte, so 00 01 reads as 256. Callers check the bounds first.
uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint32_t Be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

// Images are appended as entries pass, so a throw on a later entry leaves the earlier ones in the
// list.
std::string IconGroupFromFile(const std::string& path, uint32_t first_id,
                              std::vector<std::string>* images) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  std::string group;
  PutLe(&group, 0, 2);
  PutLe(&group, 1, 2);
  // 24 bytes reach just past the PNG width and height, at 16 and 20.
  if (file.size() >= 24 && file.compare(0, 8, "\x89PNG\r\n\x1A\n", 8) == 0) {
    const uint32_t w = Be32(file, 16), h = Be32(file, 20);
    if (w == 0 || h == 0 || w > 256 || h > 256)
      throw std::runtime_error(path + ": an icon image is 1 to 256 pixels a side");
    PutLe(&group, 1, 2);
    // A side of 256 does not fit in one byte and is stored as 0.
    group.push_back(static_cast<char>(w == 256 ? 0 : w));
    group.push_back(static_cast<char>(h == 256 ? 0 : h));
    group.push_back(0);
    group.push_back(0);
    PutLe(&group, 1, 2);   // planes
    PutLe(&group, 32, 2);  // bits per pixel
    PutLe(&group, static_cast<uint32_t>(file.size()), 4);
    PutLe(&group, first_id, 2);
    images->push_back(file);
    return group;
  }
  if (file.size() < 6 || Le(file, 0, 2) != 0 || Le(file, 2, 2) != 1)
    throw std::runtime_error(path + ": not an .ico file or PNG image");
  const size_t count = Le(file, 4, 2);
  // Dividing counts whole 16-byte entries: a 38-byte file has room for (38 - 6) / 16 = 2.
  if (count == 0 || (file.size() - 6) / 16 < count)
    throw std::runtime_error(path + ": the icon directory is cut short");
  // Ids are stored in 16 bits, so the last one, first_id + count - 1, may be at most 65535.
  if (first_id + count > 0x10000) throw std::runtime_error(path + ": too many icon images");
  PutLe(&group, static_cast<uint32_t>(count), 2);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    const uint32_t bytes = Le(file, e + 8, 4), offset = Le(file, e + 12, 4);
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (offset > file.size() || file.size() - offset < bytes)
      throw std::runtime_error(path + ": an icon image lies past the end of the file");
    // Keeps everything but the 4-byte file offset, which a 2-byte id replaces, so 16 bytes become
    // 14.
    group.append(file, e, 12);
    PutLe(&group, first_id + static_cast<uint32_t>(i), 2);
    images->push_back(file.substr(offset, bytes));
  }
  return group;
}

}  // namespace kelto::rc

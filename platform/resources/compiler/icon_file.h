// Icon files (.ico, or a PNG image as a one-image icon) turned into the
// stored icon group and its images, and groups turned back into .ico bytes
// for the module file's icon section.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelto::rc {

// The RT_GROUP_ICON bytes of the file at `path`; its images go to `images`,
// to be stored as RT_ICON resources numbered from `first_id`. Throws
// std::runtime_error for a file that is not an icon.
// Defined here, inline: the compiler and the fuzz seed writer both build the
// source reader.
inline std::string IconGroupFromFile(const std::string& path, uint32_t first_id,
                              std::vector<std::string>* images);

// The .ico file of a group whose images are found by id; throws
// std::runtime_error when one is missing.
template <class Lookup>
std::string IcoFromGroup(const std::string& group, Lookup image_of);

// Appends one u16/u32, little-endian.
inline void PutLe(std::string* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

namespace icon_detail {

inline uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline uint32_t Be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace icon_detail

inline std::string IconGroupFromFile(const std::string& path, uint32_t first_id,
                              std::vector<std::string>* images) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  std::string group;
  PutLe(&group, 0, 2);
  PutLe(&group, 1, 2);
  if (file.size() >= 24 && file.compare(0, 8, "\x89PNG\r\n\x1A\n", 8) == 0) {
    const uint32_t w = icon_detail::Be32(file, 16), h = icon_detail::Be32(file, 20);
    if (w == 0 || h == 0 || w > 256 || h > 256)
      throw std::runtime_error(path + ": an icon image is 1 to 256 pixels a side");
    PutLe(&group, 1, 2);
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
  if (file.size() < 6 || icon_detail::Le(file, 0, 2) != 0 || icon_detail::Le(file, 2, 2) != 1)
    throw std::runtime_error(path + ": not an .ico file or PNG image");
  const size_t count = icon_detail::Le(file, 4, 2);
  if (count == 0 || (file.size() - 6) / 16 < count)
    throw std::runtime_error(path + ": the icon directory is cut short");
  if (first_id + count > 0x10000) throw std::runtime_error(path + ": too many icon images");
  PutLe(&group, static_cast<uint32_t>(count), 2);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    const uint32_t bytes = icon_detail::Le(file, e + 8, 4), offset = icon_detail::Le(file, e + 12, 4);
    if (offset > file.size() || file.size() - offset < bytes)
      throw std::runtime_error(path + ": an icon image lies past the end of the file");
    group.append(file, e, 12);
    PutLe(&group, first_id + static_cast<uint32_t>(i), 2);
    images->push_back(file.substr(offset, bytes));
  }
  return group;
}

template <class Lookup>
std::string IcoFromGroup(const std::string& group, Lookup image_of) {
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(group[at]) |
                                 (static_cast<unsigned char>(group[at + 1]) << 8));
  };
  const size_t count = u16(4);
  std::string out = group.substr(0, 6);
  std::string images;
  size_t offset = 6 + 16 * count;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 14 * i;
    const std::string& image = image_of(u16(e + 12));
    out.append(group, e, 8);
    PutLe(&out, static_cast<uint32_t>(image.size()), 4);
    PutLe(&out, static_cast<uint32_t>(offset), 4);
    offset += image.size();
    images += image;
  }
  return out + images;
}

}  // namespace kelto::rc

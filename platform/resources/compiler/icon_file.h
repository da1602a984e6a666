// Icon files (.ico, or a PNG image as a one-image icon) turned into the
// stored icon group and its images, and groups turned back into .ico bytes
// for the module file's icon section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::rc {

// The RT_GROUP_ICON bytes of the file at `path`; its images go to `images`,
// to be stored as RT_ICON resources numbered from `first_id`. Throws
// std::runtime_error for a file that is not an icon.
std::string IconGroupFromFile(const std::string& path, uint32_t first_id,
                              std::vector<std::string>* images);

// The .ico file of a group whose images are found by id; throws
// std::runtime_error when one is missing.
template <class Lookup>
std::string IcoFromGroup(const std::string& group, Lookup image_of);

// Appends one u16/u32, little-endian.
void PutLe(std::string* out, uint32_t v, int bytes);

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

// The icon section of a module file, read from the file without loading it:
// the file may be any program or library a registry value names, so its
// headers are checked against its size before anything is read.
#include <elf.h>

#include <cstring>
#include <fstream>

#include "platform/resources/resources.h"
#include "platform/sys/le_bytes.h"

namespace kelto::res {

// The groups are gathered in out and handed over once the whole list has proved sound, so a false
// answer leaves *groups as it was. The ico pointers point into data, which must therefore outlive
// the groups.
bool ParseIconSection(const uint8_t* data, size_t size, std::vector<IconSectionGroup>* groups) {
  if (data == nullptr || size < 6 || std::memcmp(data, "KIC1", 4) != 0) return false;
  const size_t count = sys::Get16(data + 4);
  size_t pos = 6;
  std::vector<IconSectionGroup> out;
  for (size_t i = 0; i < count; ++i) {
    // pos stays at or below size, so size - pos cannot wrap. Comparing that difference with the
    // length read from the section avoids adding an unchecked length to pos.
    if (size - pos < 8) return false;
    const uint32_t id = sys::Get32(data + pos);
    const size_t bytes = sys::Get32(data + pos + 4);
    pos += 8;
    if (size - pos < bytes) return false;
    out.push_back(IconSectionGroup{id, data + pos, bytes});
    pos += bytes;
  }
  *groups = std::move(out);
  return true;
}

namespace {

bool ReadAt(std::ifstream& in, uint64_t size, uint64_t offset, void* out, size_t bytes) {
  // Written as a subtraction so that a huge offset cannot wrap: with size 100, offset 90 and bytes
  // 20, the remaining 10 is less than 20 and the read is refused.
  if (offset > size || size - offset < bytes) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes));
  return static_cast<size_t>(in.gcount()) == bytes;
}

}  // namespace

bool ReadElfSection(const char* path, const char* name, size_t limit, std::vector<uint8_t>* out) {
  if (path == nullptr || name == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return false;
  const auto size = static_cast<uint64_t>(end);
  Elf64_Ehdr eh;
  if (!ReadAt(in, size, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return false;
  Elf64_Shdr names;
  if (!ReadAt(in, size, eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof names, &names, sizeof names))
    return false;
  // Counts the NUL as well, so ".kelto_icons" needs 13 bytes and a longer section name that begins
  // the same way does not match.
  const size_t want = std::strlen(name) + 1;
  std::vector<char> seen(want);
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!ReadAt(in, size, eh.e_shoff + uint64_t{i} * sizeof sh, &sh, sizeof sh)) return false;
    if (sh.sh_type != SHT_PROGBITS || sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < want)
      continue;
    if (!ReadAt(in, size, names.sh_offset + sh.sh_name, seen.data(), want) ||
        std::memcmp(seen.data(), name, want) != 0)
      continue;
    // Checked before the resize, so that a size taken from the header cannot ask for more memory
    // than the caller allows.
    if (sh.sh_size > limit) return false;
    out->resize(static_cast<size_t>(sh.sh_size));
    return ReadAt(in, size, sh.sh_offset, out->data(), out->size());
  }
  return false;
}

}  // namespace kelto::res

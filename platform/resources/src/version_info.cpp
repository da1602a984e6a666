/*
 * Reads a module's version data out of its ELF file and answers queries on it. GetFileVersionInfo
 * walks the section headers to the version section, copies its bytes into memory and passes them
 * to ParseVersionInfo, which fills a VersionInfo. VerQueryValue then works on that structure alone
 * and does not touch the file. The parser replaces the caller's structure after everything has
 * parsed, so a failure leaves the old contents in place.
 */
#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/text1252.h"

namespace kelto::res {

namespace {

constexpr char kSectionName[] = ".kelto_version";
constexpr char kMagic[4] = {'K', 'V', 'R', '1'};

bool ReadAt(std::ifstream& in, uint64_t offset, void* out, size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  // A read that runs past the end of the file delivers fewer bytes, and the count shows it.
  return static_cast<size_t>(in.gcount()) == size;
}

std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(sys::Upper1252(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool ParseVersionInfo(std::span<const unsigned char> bytes, VersionInfo* info) {
  size_t pos = 0;
  auto u16 = [&](uint16_t* v) {
    // pos stays within bytes, so this difference cannot wrap.
    if (bytes.size() - pos < 2) return false;
    *v = sys::Get16(bytes.data() + pos);
    pos += 2;
    return true;
  };
  auto text = [&](std::string* s) {
    const unsigned char* start = bytes.data() + pos;
    // The search is limited to the bytes left, so a text without its NUL fails instead of running
    // on.
    const void* nul = std::memchr(start, 0, bytes.size() - pos);
    if (!nul) return false;
    size_t n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - start);
    s->assign(reinterpret_cast<const char*>(start), n);
    pos += n + 1;
    return true;
  };
  VersionInfo out;
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  pos = 4;
  for (uint16_t& v : out.file_version) if (!u16(&v)) return false;
  for (uint16_t& v : out.product_version) if (!u16(&v)) return false;
  uint16_t count = 0;
  // The smallest data accepted is 22 bytes: 4 of magic, twice 8 of version numbers and a count of
  // 0.
  if (!u16(&count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    VersionInfo::Text t;
    if (!text(&t.block) || !text(&t.name) || !text(&t.value)) return false;
    out.texts.push_back(std::move(t));
  }
  *info = std::move(out);
  return true;
}

uint32_t GetFileVersionInfo(const char* path, VersionInfo* info) {
  std::ifstream in(path ? path : "", std::ios::binary);
  if (!in) return sys::kErrorFileNotFound;
  Elf64_Ehdr eh;
  if (!ReadAt(in, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return sys::kErrorBadFormat;
  // Section names are offsets into this table, so its header is needed before the walk.
  Elf64_Shdr names;
  if (!ReadAt(in, eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof(Elf64_Shdr), &names, sizeof names))
    return sys::kErrorBadFormat;
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!ReadAt(in, eh.e_shoff + uint64_t{i} * sizeof sh, &sh, sizeof sh)) return sys::kErrorBadFormat;
    // Zero-filled because fewer than its 15 bytes are read near the end of the name table. The
    // comparison includes the NUL, which keeps longer names from matching.
    char name[sizeof kSectionName] = {};
    if (sh.sh_name >= names.sh_size ||
        !ReadAt(in, names.sh_offset + sh.sh_name, name, std::min<uint64_t>(sizeof name, names.sh_size - sh.sh_name)))
      continue;
    if (std::memcmp(name, kSectionName, sizeof kSectionName) != 0 || sh.sh_type != SHT_PROGBITS)
      continue;
    if (sh.sh_size > (1u << 20)) return sys::kErrorInvalidData;  // far beyond any version block
    std::vector<unsigned char> bytes(sh.sh_size);
    if (!ReadAt(in, sh.sh_offset, bytes.data(), bytes.size())) return sys::kErrorInvalidData;
    return ParseVersionInfo(bytes, info) ? sys::kErrorSuccess : sys::kErrorInvalidData;
  }
  return kErrorResourceTypeNotFound;
}

bool VerQueryValue(const VersionInfo& info, std::string_view path, std::string* value) {
  constexpr std::string_view kPrefix = "\\STRINGFILEINFO\\";
  std::string fold = Fold(path);
  // A path shorter than the prefix compares unequal too, so substr below starts within the text.
  if (fold.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string rest = fold.substr(kPrefix.size());
  for (const VersionInfo::Text& t : info.texts) {
    // Both sides are folded: "\StringFileInfo\040904E4\FileVersion" leaves "040904E4\FILEVERSION"
    // to compare.
    if (rest == Fold(t.block + "\\" + t.name)) {
      *value = t.value;
      return true;
    }
  }
  return false;
}

}  // namespace kelto::res

// Version data over any bytes: read as a module file (the ELF section that
// holds it) and as the stored data itself; whatever parses must answer every
// query for its own texts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/resources/resources.h"

namespace kelto {
namespace {

// The input as a file without touching the disk: one memory file, rewritten
// for each input and named through /proc.
const std::string& InputFile(const uint8_t* data, size_t size) {
  static int fd = -1;
  static std::string path;
  if (fd < 0) {
    fd = memfd_create("version_input", 0);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  return path;
}

void Query(const res::VersionInfo& info) {
  for (const auto& text : info.texts) {
    std::string value;
    if (!res::VerQueryValue(info, "\\StringFileInfo\\" + text.block + "\\" + text.name, &value)) std::abort();
  }
  std::string value;
  res::VerQueryValue(info, "\\StringFileInfo\\040904E4\\FileVersion", &value);
}

}  // namespace
}  // namespace kelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  res::VersionInfo info;
  if (res::ParseVersionInfo(std::span<const unsigned char>(data, size), &info)) Query(info);
  res::VersionInfo from_file;
  if (res::GetFileVersionInfo(InputFile(data, size).c_str(), &from_file) == 0) Query(from_file);
  return 0;
}

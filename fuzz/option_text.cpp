// The option-string and INI parsers over any text: every group, section and
// entry read back lies inside the input, and the readers answer for any key.
//
// Input: byte 0 bit 0 set: the rest is the text of an INI file, else an
// option string; the rest of the input is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "filters/api/ibxflt.h"

namespace kelto::flt {
namespace {

void Walk(FLTOPTREAD* r, size_t limit) {
  if (!r) return;
  char key[32], value[32];
  IbxFlt_OptGetIntA(r, "a", 0);
  IbxFlt_OptGetStrA(r, "key", "d", value, sizeof value);
  for (const char* section : {static_cast<const char*>(nullptr), "S", "Sect"}) {
    if (!IbxFlt_OptFindSectionA(r, section)) continue;
    size_t entries = 0;
    while (IbxFlt_OptGetNextEntryA(r, key, value, sizeof key))
      if (++entries > limit) std::abort();  // more entries than input bytes
  }
}

}  // namespace
}  // namespace kelto::flt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::flt;
  if (size < 1 || size > 65536) return 0;
  const bool ini = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string options = text;
  std::string ini_path;
  if (ini) {  // the reader reads an INI file by its name
    static const std::string folder = [] {
      char pattern[] = "/tmp/fuzz_option_text-XXXXXX";
      return std::string(mkdtemp(pattern) ? pattern : "/tmp");
    }();
    ini_path = folder + "/input.ini";
    std::FILE* f = std::fopen(ini_path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    options = ini_path;
  }
  FLTOPTREAD* r = IbxFlt_OpenParseOptA(nullptr, options.c_str());
  Walk(r, text.size());
  IbxFlt_CloseParseOpt(r);
  if (!ini_path.empty()) unlink(ini_path.c_str());
  return 0;
}

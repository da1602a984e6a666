// The option-string and INI parsers over any text: every group, section and
// entry read back lies inside the input, and the readers answer for any key.
//
// Input: byte 0 bit 0 set: the rest is the text of an INI file, else an
// option string; the rest of the input is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filters/api/ibxflt.h"
#include "filters/api/src/internal.h"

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
  if (ini) {
    auto reader = MakeTextReader(text, true);
    Walk(reader->record(), text.size());
    return 0;
  }
  for (const OptionGroup& g : ParseOptionGroups(text))
    if (g.body.size() > text.size() || g.member.size() > 128) std::abort();
  FLTOPTREAD* r = IbxFlt_OpenParseOptA(nullptr, text.c_str());
  Walk(r, text.size());
  IbxFlt_CloseParseOpt(r);
  return 0;
}

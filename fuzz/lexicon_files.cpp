// The lexicon files and user dictionaries of the linguistic engine: whatever
// the bytes, the parser gives a file or refuses it, and a file it gives
// formats into bytes that parse back into the same file.
//
// Input: byte 0 bit 0 chooses the parser (0 lexicon file, 1 user
// dictionary); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/lexicon/lexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::lexicon;
  if (size == 0 || size > (1u << 16)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  if ((data[0] & 1) == 0) {
    auto file = ParseLexiconFile(bytes, &error);
    if (!file) {
      if (error.rfind("line ", 0) != 0) std::abort();
      return 0;
    }
    for (const auto& [word, associated] : file->pairs)
      if (!ValidPair(word, associated)) std::abort();
    auto again = ParseLexiconFile(FormatLexiconFile(*file));
    if (!again || again->settings != file->settings || again->pairs != file->pairs) std::abort();
  } else {
    auto words = ParseWordList(bytes, &error);
    if (!words) {
      if (error.rfind("line ", 0) != 0) std::abort();
      return 0;
    }
    for (const std::string& w : *words)
      if (!ValidWord(w)) std::abort();
    if (ParseWordList(FormatWordList(*words)) != words) std::abort();
  }
  return 0;
}

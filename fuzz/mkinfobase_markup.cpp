// The infobase builder's reader of descriptions: whatever the text, it is
// refused with a runtime_error naming its line, or read; every record read
// then encodes (with its groups), and its stored text decodes without an
// error.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/text/text_decoder.h"
#include "lib/text/text_error.h"
#include "tools/mkinfobase/mkinfobase.h"

namespace {

int Ignore(void*, int32_t, intptr_t, intptr_t) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  tools::MkDescription d;
  try {
    d = tools::Mk_Parse(in);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  const auto id = [](const std::string&) { return text::tagNFOID{{9, 0, 0, 0}}; };
  for (const tools::MkRecord& r : d.records) {
    const std::vector<uint8_t> bytes = tools::Mk_EncodeRecord(r, text::tagNFOID{{3, 0, 0, 0}}, id, id);
    const std::span<const uint8_t> chain[1] = {bytes};
    try {
      text::TextDecoder decode(&Ignore, nullptr, text::TextChain(chain));
    } catch (const text::TextError&) {
      std::abort();  // what the builder writes must read back
    }
  }
  return 0;
}

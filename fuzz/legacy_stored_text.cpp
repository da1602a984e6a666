// The word-coded stored text of a 3.x record over any codes: a code outside
// table A gives the corruption message; otherwise reading in pieces of any
// size gives the same text as reading it whole, and coding that text again
// reads back as the same bytes.
//
// Input: a piece size byte, then the stored codes (little-endian).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_stored_text.h"
#include "testing/server_state_scope.h"

using namespace kelto;
using namespace kelto::legacy;

namespace {

std::vector<uint8_t> Read(V3MemoryPageFile& file, V3Location at, V3NameTable& names, const V3Lang& lang,
                          size_t piece) {
  V3TextReader reader;
  reader.Start(file, at);
  std::vector<uint8_t> out, buffer(piece);
  for (;;) {
    const size_t n = reader.Read(names, lang, buffer.data(), piece);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < piece) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static kelto::testing::ServerStateScope state;
  static const auto page = kelto::legacy::testing::TestLanguagePage();
  const V3Lang lang(page.data());
  V3MemoryPageFile file;
  std::array<uint16_t, kV3CharTable> b{};
  for (size_t i = 0; i < kV3CharTable; ++i) b[i] = static_cast<uint16_t>(i);
  std::swap(b[0], b[1]);
  V3NameTable names;
  names.Build(file, {"the", "a", "word", "of", "x"}, b);
  const size_t piece = 1 + data[0] % 17;
  std::vector<uint8_t> bytes(data + 1, data + size);
  V3Stream st;
  st.OpenWrite(file, kV3TextChainType);
  st.Write(bytes);
  st.Flush();
  const V3Location at = st.location();
  st.Close();
  std::vector<uint8_t> whole;
  try {
    whole = Read(file, at, names, lang, 4096);
    if (Read(file, at, names, lang, piece) != whole) std::abort();
  } catch (const srv::ServerError& e) {
    if (e.message_id() != kMsgCorrupt) std::abort();
    return 0;
  }
  std::vector<uint16_t> codes;
  try {
    codes = V3StoredText_Encode(names, lang, whole);
  } catch (const srv::ServerError&) {
    // Byte 1 has no code of its own here (table B gives it 0).
    for (uint8_t c : whole) {
      if (c == 1) return 0;
    }
    std::abort();
  }
  if (V3StoredText_ReadAll(file, V3StoredText_Write(file, codes), names, lang) != whole) std::abort();
  return 0;
}

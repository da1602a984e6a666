// Query texts, page descriptions and include lists, as clients send them.
// Whatever the text, the readers end in 0 or one of their codes, at a place
// inside the text; every token, item and value they report lies inside it.
//
// Input: byte 0 chooses the reader (bits 0-1):
//   0  the query grammar (QueryLanguage_Check), with its error text
//   1  the include tokenizer's generic list (nesting past its bound is code 11)
//   2  the bare scanner, token by token, with the query keywords
//   3  the generic list over the query keywords, 255 values per item
// The rest is the text, in a buffer of its exact size (no NUL after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/srvutil/server_error.h"
#include "server/query/bracket_tokenizer.h"
#include "server/query/query_language.h"

namespace kelto::query {
namespace {

size_t g_size = 0;  // length of the text being read

void Require(bool promise) {
  if (!promise) std::abort();
}

bool Inside(int32_t offset, int32_t length) {
  return offset >= 0 && length >= 0 && size_t(offset) + size_t(length) <= g_size;
}

void CheckItem(void*, BracketTokenizer&, int32_t item, int32_t phase, std::string_view text,
               int32_t offset, int32_t length, int32_t count, const BracketValue* values) {
  Require(text.size() == g_size);
  Require(phase == kItemOpen || phase == kItemClose);
  Require(item == kTokenText || item == kItemRawText || item >= kFirstKeywordId);
  Require(Inside(offset, length));
  for (int32_t i = 0; i < count; ++i) {
    const BracketValue& v = values[i];
    Require(Inside(v.offset, v.length));
    Require(v.kind == kValueId || v.kind == kValueInteger || v.kind == kValueName);
    if (v.kind == kValueName) Require(v.name == text.data() + v.offset);
  }
}

// The scanner alone: every token inside the text, and an end within one
// token per character.
struct Scanner : QueryTokenizer {
  void ParseBody() override {
    size_t tokens = 0;
    while (token_kind() != kTokenEnd) {
      Require(Inside(token_offset(), token_length()));
      Require(++tokens <= g_size + 1);
      Next();
    }
  }
};

struct GenericQueryList : QueryTokenizer {
  void ParseBody() override { ParseList(); }
};

void CheckEnd(const BracketTokenizer& t, int32_t code) {
  Require(code == t.error_code());
  if (code) Require(Inside(t.error_offset(), t.error_length()));
}

}  // namespace
}  // namespace kelto::query

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::query;
  if (size == 0 || size > (1u << 20)) return 0;
  const int mode = data[0] & 3;
  g_size = size - 1;
  const auto bytes = std::make_unique<char[]>(g_size);
  std::memcpy(bytes.get(), data + 1, g_size);
  std::string_view text(bytes.get(), g_size);
  // The readers stop at a NUL; the checks measure against what they read.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    g_size = nul;
    text = text.substr(0, nul);
  }

  switch (mode) {
    case 0: {
      char message[kelto::srv::kErrorBufferBytes];
      const QuerySyntaxError e = QueryLanguage_Check(text, message);
      Require((e.code >= 0 && e.code <= 10) || (e.code >= 12 && e.code <= 24) ||
              e.code == kQeStackOverflow);
      if (e.code) Require(Inside(e.offset, e.length));
      Require(std::strlen(message) < sizeof message);
      break;
    }
    case 1: {
      IncludeTokenizer t(&CheckItem, nullptr);
      const int32_t code = t.Parse(text);
      Require(code == 0 || code == kBracketCloseExpected || code == kBracketEndExpected ||
              code == kQeIntegerExpected || code == kBracketOutOfMemory);
      CheckEnd(t, code);
      break;
    }
    case 2: {
      Scanner t;
      t.SetCallback(&CheckItem, nullptr);
      const int32_t code = t.Parse(text);
      Require(code == 0 || code == kBracketCloseExpected || code == kQeIntegerExpected);
      CheckEnd(t, code);
      break;
    }
    default: {
      GenericQueryList t;
      t.SetCallback(&CheckItem, nullptr);
      const int32_t code = t.Parse(text);
      Require(code == 0 || code == kBracketCloseExpected || code == kBracketEndExpected ||
              code == kQeIntegerExpected || code == kBracketOutOfMemory);
      CheckEnd(t, code);
      break;
    }
  }
  return 0;
}

// The query filter of the US English module over any text, loaded and bound
// by name as the query parser does, with Debian's dictionaries open: the
// filter answers 0 with a text or 2 with an error text, and a text that the
// query tokenizer reads as a query (so it holds no stem or thesaurus item)
// comes back unchanged. The module keeps its filters from one call to the
// next: the same text filtered again, after this input's own call and after
// whatever inputs came before it, gives the same answer.
//
// Input: the query text (cut at its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "language/nl/nl.h"
#include "platform/sys/module.h"
#include "server/query/query_language.h"

namespace kelto {
namespace {

struct Filter {
  decltype(&NL_GetFilteredQuery) filter;
  decltype(&NL_FreeFilteredQuery) release;
};

template <class F>
void Bind(sys::ModuleHandle m, const char* name, F* f) {
  *f = sys::BindExport<F>(m, name);
  if (*f == nullptr) std::abort();
}

const Filter& Module() {
  static const Filter f = [] {
    sys::ModuleHandle m = sys::LoadModule("IbxEnu4.dll");
    if (m == nullptr) std::abort();
    Filter s{};
    Bind(m, "NL_GetFilteredQuery", &s.filter);
    Bind(m, "NL_FreeFilteredQuery", &s.release);
    decltype(&NL_Init) init;
    decltype(&NL_InitDictionary) dictionary;
    Bind(m, "NL_Init", &init);
    Bind(m, "NL_InitDictionary", &dictionary);
    char error[512];
    if (init(error, sizeof error, 0) != 0 || dictionary(nullptr, error, sizeof error) != 0) std::abort();
    return s;
  }();
  return f;
}

}  // namespace
}  // namespace kelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  if (size > 4096) return 0;
  const Filter& f = Module();
  std::string query(reinterpret_cast<const char*>(data), size);
  query.resize(strlen(query.c_str()));
  struct Answer {
    int32_t code;
    std::string text;  // the filtered query, or the error text
  };
  auto filter = [&f](const std::string& q) {
    char* out = nullptr;
    char error[512] = "";
    const int32_t code = f.filter(q.c_str(), &out, error, sizeof error);
    if (code == 2) {
      if (out != nullptr || error[0] == '\0') std::abort();
      return Answer{code, error};
    }
    if (code != 0 || out == nullptr) std::abort();
    Answer a{code, out};
    f.release(out);
    return a;
  };
  const Answer first = filter(query);
  const Answer again = filter(query);
  if (again.code != first.code || again.text != first.text) std::abort();
  if (first.code == 0 && query::QueryLanguage_Check(query).code == 0 && first.text != query) std::abort();
  return 0;
}

// The parsing services of both language modules over any text, loaded and
// bound by name as the servers do: dates, times, integers and numbers, word
// breaking, sort keys (made from text and read back from stored keys), match
// patterns, and rendering of stored values through any picture row. Every
// answer must lie inside the text or the buffer it was given, and the words
// a whole parse reports begin and end where the single-word search finds the
// first (and, for a complete text, the last) one.
//
// Input: byte 0 bit 0 the module (IbxEnu4, IbxEng4), bits 1-4 the service;
// byte 1 the flags (and for buffers their size, for keys whether case
// matters); the rest is the text (or, for rendering, the values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "language/nl/nl.h"
#include "platform/sys/module.h"

namespace kelto {
namespace {

struct Services {
  decltype(&NL_Init) init;
  decltype(&NL_ParseDate) parse_date;
  decltype(&NL_ParseTime) parse_time;
  decltype(&NL_ParseLong) parse_long;
  decltype(&NL_ParseDouble) parse_double;
  decltype(&NL_ParseText) parse_text;
  decltype(&NL_ParseWord) parse_word;
  decltype(&NL_ConvertStringToSortKey) to_sort_key;
  decltype(&NL_ConvertSortKeyToString) from_sort_key;
  decltype(&NL_CreateMatchPattern) match_pattern;
  decltype(&NL_RenderDate) render_date;
  decltype(&NL_RenderTime) render_time;
  decltype(&NL_RenderLong) render_long;
  decltype(&NL_RenderDouble) render_double;
  decltype(&NL_GetDatePictureString) date_picture;
};

template <class F>
void Bind(sys::ModuleHandle m, const char* name, F* f) {
  *f = sys::BindExport<F>(m, name);
  if (*f == nullptr) std::abort();
}

Services Load(const char* file) {
  sys::ModuleHandle m = sys::LoadModule(file);
  if (m == nullptr) std::abort();
  Services s{};
  Bind(m, "NL_Init", &s.init);
  Bind(m, "NL_ParseDate", &s.parse_date);
  Bind(m, "NL_ParseTime", &s.parse_time);
  Bind(m, "NL_ParseLong", &s.parse_long);
  Bind(m, "NL_ParseDouble", &s.parse_double);
  Bind(m, "NL_ParseText", &s.parse_text);
  Bind(m, "NL_ParseWord", &s.parse_word);
  Bind(m, "NL_ConvertStringToSortKey", &s.to_sort_key);
  Bind(m, "NL_ConvertSortKeyToString", &s.from_sort_key);
  Bind(m, "NL_CreateMatchPattern", &s.match_pattern);
  Bind(m, "NL_RenderDate", &s.render_date);
  Bind(m, "NL_RenderTime", &s.render_time);
  Bind(m, "NL_RenderLong", &s.render_long);
  Bind(m, "NL_RenderDouble", &s.render_double);
  Bind(m, "NL_GetDatePictureString", &s.date_picture);
  char error[512];
  if (s.init(error, sizeof error, 0) != NL_OK) std::abort();
  return s;
}

const Services& Module(int which) {
  static const Services enu = Load("IbxEnu4.dll");
  static const Services eng = Load("IbxEng4.dll");
  return which == 0 ? enu : eng;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// A match lies inside the text.
void CheckMatch(int32_t found, int32_t start, int32_t length, int32_t size) {
  if (found) Check(start >= 0 && length >= 0 && start <= size && length <= size - start);
}

int32_t Word(intptr_t client, const char* word, int32_t length, int32_t offset, int32_t byteLength, int32_t,
             int32_t, uint32_t) {
  const auto size = static_cast<int32_t>(client);
  Check(word != nullptr && length >= 0 && offset >= 0 && byteLength >= 0 && offset <= size &&
        byteLength <= size - offset);
  volatile char touch = 0;
  for (int32_t i = 0; i < length; ++i) touch = static_cast<char>(touch ^ word[i]);
  return 0;
}

// The first and last words a parse reported.
struct Reported {
  int32_t size = 0, count = 0;
  int32_t first = 0, first_length = 0, last = 0, last_length = 0;
};

int32_t Remember(intptr_t client, const char* word, int32_t length, int32_t offset, int32_t byteLength,
                 int32_t index, int32_t wordCount, uint32_t flags) {
  auto* r = reinterpret_cast<Reported*>(client);
  Word(r->size, word, length, offset, byteLength, index, wordCount, flags);
  Check(index == r->count && (r->count == 0 || offset >= r->last + r->last_length) && length > 0);
  if (r->count++ == 0) r->first = offset, r->first_length = length;
  r->last = offset;
  r->last_length = length;
  return 0;
}

int32_t Int32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

}  // namespace
}  // namespace kelto

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelto::Module(0);
  kelto::Module(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  if (size < 2 || size > 1 << 16) return 0;
  const Services& nl = Module(data[0] & 1);
  const unsigned service = (data[0] >> 1) & 15;
  const uint32_t flags = data[1];
  // The text in a buffer of its own size, so that ASan sees a read past it.
  const std::vector<char> text(data + 2, data + size);
  const char* t = text.data();
  const auto n = static_cast<int32_t>(text.size());
  int32_t a = 0, b = 0, c = 0, start = 0, length = 0;
  switch (service) {
    case 0:
      CheckMatch(nl.parse_date(t, n, flags, &a, &b, &c, &start, &length), start, length, n);
      break;
    case 1:
      CheckMatch(nl.parse_time(t, n, flags, &a, &b, &c, &start, &length), start, length, n);
      break;
    case 2:
      CheckMatch(nl.parse_long(t, n, flags, &a, &start, &length), start, length, n);
      break;
    case 3: {
      double value = 0;
      CheckMatch(nl.parse_double(t, n, flags, &value, &start, &length, &a), start, length, n);
      break;
    }
    case 4: {
      int32_t end = 0, words = 0;
      Reported r;
      r.size = n;
      Check(nl.parse_text(&Remember, reinterpret_cast<intptr_t>(&r), t, n, flags, &end, &words) == 0);
      Check(end >= 0 && end <= n && words == r.count);
      // The single-word search judges each character on its own: it must
      // find the same first word, and in a complete text the same last one.
      const uint32_t common = flags & (NL_COMPLETE | NL_WILDCARDS);
      nl.parse_word(t, n, common, &start, &length);
      Check(r.count == 0 ? length == 0 : start == r.first && length == r.first_length);
      if (flags & NL_COMPLETE) {
        nl.parse_word(t, n, common | NL_BACKWARDS, &start, &length);
        Check(r.count == 0 ? length == 0 : start == r.last && length == r.last_length);
      }
      break;
    }
    case 5:
      nl.parse_word(t, n, flags, &start, &length);
      CheckMatch(1, start, length, n);
      break;
    case 6: {
      std::vector<uint8_t> key(flags >> 1);
      nl.to_sort_key(t, n, flags & 1, key.data(), static_cast<int32_t>(key.size()), &length);
      Check(length >= 0 && static_cast<size_t>(length) <= key.size());
      break;
    }
    case 7: {
      std::vector<char> out(flags >> 1);
      const int32_t written = nl.from_sort_key(reinterpret_cast<const uint8_t*>(t), n, flags & 1, out.data(),
                                               static_cast<int32_t>(out.size()));
      // The text may hold character 0 (it has a key too): only its end is checked.
      Check(out.empty() ? written == 0 : written >= 0 && static_cast<size_t>(written) < out.size() &&
                                             out[static_cast<size_t>(written)] == '\0');
      break;
    }
    case 8: {
      NL_MATCHPATTERN pattern{};
      if (!text.empty()) std::memcpy(pattern.text, t, std::min(text.size(), sizeof pattern.text));
      pattern.caseMatters = flags & 1;
      nl.match_pattern(&pattern);
      Check(pattern.keyLength <= sizeof pattern.key && pattern.upperLength <= sizeof pattern.upper);
      break;
    }
    default: {
      // Rendering: row, then three values (missing bytes are zero).
      uint8_t v[16] = {};
      if (!text.empty()) std::memcpy(v, t, std::min(text.size(), sizeof v));
      std::vector<char> out((flags >> 2) + 1);
      const auto room = static_cast<int32_t>(out.size());
      const int32_t row = Int32(v);
      char* end = nullptr;
      switch (flags & 3) {
        case 0: end = nl.render_date(Int32(v + 4), Int32(v + 8), Int32(v + 12), row, out.data(), room); break;
        case 1: end = nl.render_time(Int32(v + 4), Int32(v + 8), Int32(v + 12), row, out.data(), room); break;
        case 2: end = nl.render_long(Int32(v + 4), row, out.data(), room); break;
        default: {
          double value;
          std::memcpy(&value, v + 4, sizeof value);
          end = nl.render_double(value, row, out.data(), room);
        }
      }
      Check(end >= out.data() && end < out.data() + room && *end == '\0');
      nl.date_picture(row, out.data(), room);
      Check(std::memchr(out.data(), 0, out.size()) != nullptr);
    }
  }
  return 0;
}

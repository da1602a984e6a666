/*
 * Loads a language module at run time, binds its exported entry points, and uses them to split
 * text into words and to read typed values. Load fills the entry table, starts the module and
 * returns an owner whose destructor stops and unloads it, so the scan and parse functions need an
 * owner that outlives the call. Scanning runs through a callback that gathers words in the
 * caller's buffer, while parsing picks an entry by field type and checks the span the module
 * reports.
 */
#include "server/query/query_infobase.h"

#include <algorithm>

#include "platform/sys/module.h"

namespace kelto::query {

namespace {

// A missing optional entry still counts as success and leaves *f null, so users of that entry must
// test the pointer.
template <class F>
bool Bind(sys::ModuleHandle m, const char* name, F* f, bool required, std::string* error) {
  *f = sys::BindExport<F>(m, name);
  if (*f == nullptr && required && error) *error = std::string("missing entry ") + name;
  return *f != nullptr || !required;
}

}  // namespace

std::unique_ptr<LanguageModule> LanguageModule::Load(const char* file, std::string* error) {
  sys::ModuleHandle m = sys::LoadModule(file);
  if (m == nullptr) {
    if (error) *error = std::string("cannot load ") + file;
    return nullptr;
  }
  std::unique_ptr<LanguageModule> lm(new LanguageModule);
  lm->module_ = m;
  LanguageEntries& e = lm->nl_;
  NL_InitProc init = nullptr;
  // The chain stops at the first missing required entry, so the error names that one.
  bool ok = Bind(m, "NL_Init", &init, true, error) &&
            Bind(m, "NL_Terminate", &lm->terminate_, true, error) &&
            Bind(m, "NL_ParseText", &e.parse_text, true, error) &&
            Bind(m, "NL_ParseWord", &e.parse_word, true, error) &&
            Bind(m, "NL_ParseDate", &e.parse_date, true, error) &&
            Bind(m, "NL_ParseTime", &e.parse_time, true, error) &&
            Bind(m, "NL_ParseLong", &e.parse_long, true, error) &&
            Bind(m, "NL_ParseDouble", &e.parse_double, true, error) &&
            Bind(m, "NL_ParseUser", &e.parse_user, true, error) &&
            Bind(m, "NL_ConvertStringToSortKey", &e.to_sort_key, true, error) &&
            Bind(m, "NL_CreateMatchPattern", &e.create_match_pattern, true, error) &&
            Bind(m, "NL_GetFilteredQuery", &e.get_filtered_query, false, error) &&
            Bind(m, "NL_FreeFilteredQuery", &e.free_filtered_query, false, error) &&
            Bind(m, "NL_GetMapOptions", &e.get_map_options, false, error);
  // A filter is used only with its release.
  if (e.get_filtered_query == nullptr || e.free_filtered_query == nullptr) {
    e.get_filtered_query = nullptr;
    e.free_filtered_query = nullptr;
  }
  if (ok) {
    char text[512] = "";
    if (init(text, sizeof text, 0) != kNlOk) {
      if (error) *error = std::string("the module did not start: ") + text;
      ok = false;
    }
  }
  if (!ok) {
    // Leaves the destructor to unload the module without calling NL_Terminate, since NL_Init
    // either was not called or did not succeed.
    lm->terminate_ = nullptr;  // not started
    return nullptr;
  }
  return lm;
}

LanguageModule::~LanguageModule() {
  // Must come before the unload, because the function's code lives in the module.
  if (terminate_) terminate_();
  if (module_) sys::FreeModule(module_);
}

// ---- Scanning words ----

namespace {

struct ScanOutput {
  std::span<char> out;
  size_t used = 0;
};

int32_t ScanWord(intptr_t client, const char* word, int32_t length, int32_t, int32_t, int32_t,
                 int32_t, uint32_t) {
  auto& s = *reinterpret_cast<ScanOutput*>(client);
  // Cannot wrap below zero, as the scan returns early on an empty output.
  const size_t room = s.out.size() - 1;  // the terminator's place is kept
  if (s.used > 0 && s.used < room) s.out[s.used++] = ' ';
  // A word that does not fit is cut: with 8 bytes room is 7, so "quick" and "fox" become "quick
  // f".
  const size_t n = std::min(size_t(std::max(length, 0)), room - s.used);
  std::memcpy(s.out.data() + s.used, word, n);
  s.used += n;
  return 0;
}

}  // namespace

size_t LanguageModule_ScanWords(const LanguageModule& lm, const char* text, int32_t length,
                                uint32_t mode, std::span<char> output) {
  if (output.empty()) return 0;
  ScanOutput s{output};
  if (length > 0) {
    int32_t end = 0, count = 0;
    // The text is whole: its last word is a word too.
    lm.nl().parse_text(ScanWord, reinterpret_cast<intptr_t>(&s), text, length, mode | kNlComplete,
                       &end, &count);
  }
  // A blank put before a word that did not fit is dropped.
  while (s.used > 0 && output[s.used - 1] == ' ') --s.used;
  output[s.used] = '\0';
  return s.used;
}

// ---- Parsing values ----

namespace {

// Packs three parts; a part left out (-1) holds all ones.
int32_t Pack(int32_t top, int32_t middle, int32_t low, ParsedValue* v) {
  v->parts[0] = top >= 0;
  v->parts[1] = middle >= 0;
  v->parts[2] = low >= 0;
  // Year 2024, month 3 and no day pack to 0x07E803FF. Fifteen bits for the top part keep the sign
  // bit clear, so packed values sort by top, middle, low, with a missing part as the highest
  // value.
  const uint32_t t = top >= 0 ? uint32_t(top) & 0x7FFF : 0x7FFF;
  const uint32_t m = middle >= 0 ? uint32_t(middle) & 0xFF : 0xFF;
  const uint32_t l = low >= 0 ? uint32_t(low) & 0xFF : 0xFF;
  return int32_t(t << 16 | m << 8 | l);
}

}  // namespace

void LanguageModule_ParseValue(const LanguageModule& lm, uint32_t field_type, const char* text,
                               int32_t length, uint32_t options, ParsedValue* value,
                               int32_t* consumed, int32_t* value_length) {
  *value = ParsedValue{};
  int32_t start = 0, n = 0;
  bool found = false;
  const LanguageEntries& nl = lm.nl();
  switch (field_type) {
    case kFieldLong:
      found = nl.parse_long(text, length, options, &value->integer, &start, &n) != 0;
      break;
    case kFieldDouble:
      found =
          nl.parse_double(text, length, options, &value->real, &start, &n, &value->decimals) != 0;
      break;
    case kFieldDate: {
      int32_t month = 0, day = 0, year = 0;
      found = nl.parse_date(text, length, options, &month, &day, &year, &start, &n) != 0;
      if (found) value->integer = Pack(year, month, day, value);
      break;
    }
    case kFieldTime: {
      int32_t hour = 0, minute = 0, second = 0;
      found = nl.parse_time(text, length, options, &hour, &minute, &second, &start, &n) != 0;
      if (found) value->integer = Pack(hour, minute, second, value);
      break;
    }
    default: {
      // A module without user types finds none.
      intptr_t out = 0;
      nl.parse_user(0, 0, reinterpret_cast<intptr_t>(text), length, 0, 0, &out);
      break;
    }
  }
  // Testing start against length first keeps the subtraction from going negative, and start + n is
  // not formed for a bad span. With length 10, start 8 and n 3 are refused, 3 being more than 2.
  // The value may already be filled on this path, so a zero value_length is what marks failure.
  if (!found || n <= 0 || start < 0 || start > length || n > length - start) {
    *consumed = 0;
    *value_length = 0;
    return;
  }
  *consumed = start + n;
  *value_length = n;
}

}  // namespace kelto::query

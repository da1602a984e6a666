// A language module that is not one: it exports the entry points the server
// binds, each doing nothing, but for one that it lacks
// (FAKE_WITHOUT_PATTERN) or a start that always fails (FAKE_BAD_START).
#include <cstdint>
#include <cstring>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int32_t NL_GetModuleInfo(char* name, int32_t size, int32_t* language, int32_t* code_page) {
  if (size > 0) name[0] = '\0';
  *language = 0;
  *code_page = 0;
  return 0;
}

FAKE_EXPORT int32_t NL_Init(char* error, int32_t size, intptr_t) {
#ifdef FAKE_BAD_START
  const char text[] = "The sort table is damaged.";
  if (size > 0) {
    std::strncpy(error, text, size_t(size) - 1);
    error[size - 1] = '\0';
  }
  return 4;
#else
  if (size > 0) error[0] = '\0';
  return 0;
#endif
}

FAKE_EXPORT void NL_Terminate() {}
FAKE_EXPORT int32_t NL_ParseText(intptr_t, intptr_t, const char*, int32_t, uint32_t, int32_t*, int32_t*) { return 0; }
FAKE_EXPORT void NL_ParseWord(const char*, int32_t, uint32_t, int32_t*, int32_t*) {}
FAKE_EXPORT int32_t NL_ParseDate(const char*, int32_t, uint32_t, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }
FAKE_EXPORT int32_t NL_ParseTime(const char*, int32_t, uint32_t, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }
FAKE_EXPORT int32_t NL_ParseLong(const char*, int32_t, uint32_t, int32_t*, int32_t*, int32_t*) { return 0; }
FAKE_EXPORT int32_t NL_ParseDouble(const char*, int32_t, uint32_t, double*, int32_t*, int32_t*, int32_t*) { return 0; }
FAKE_EXPORT int32_t NL_ParseUser(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t*) { return 0; }
FAKE_EXPORT void NL_ConvertStringToSortKey(const char*, int32_t, int32_t, uint8_t*, int32_t, int32_t* n) { *n = 0; }
FAKE_EXPORT int32_t NL_ConvertSortKeyToString(const uint8_t*, int32_t, int32_t, char*, int32_t) { return 0; }
#ifndef FAKE_WITHOUT_PATTERN
FAKE_EXPORT void NL_CreateMatchPattern(void*) {}
#endif
FAKE_EXPORT int32_t NL_ToLower(int32_t c) { return c; }
FAKE_EXPORT int32_t NL_GetDefaultGoWordsTable(const char**, char*, int32_t) { return 4; }
FAKE_EXPORT void NL_ReleaseDefaultGoWordsTable() {}
FAKE_EXPORT int32_t NL_GetFilteredQuery(const char*, char**, char*, int32_t) { return 2; }
FAKE_EXPORT void NL_FreeFilteredQuery(char*) {}
FAKE_EXPORT int32_t NL_GetMapOptions(const char*, int32_t, int32_t*, int32_t*) { return 1; }

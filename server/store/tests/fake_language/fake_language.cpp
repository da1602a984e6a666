// A language module that is not one: it exports the entry points the server
// binds, each doing nothing, but for one that it lacks
// (FAKE_WITHOUT_PATTERN), a start that always fails (FAKE_BAD_START), or a
// stop that, once armed, waits for a start from another thread and notes it
// (FAKE_SLOW_STOP: a module's start and stop share its tables unlocked, so
// the server must never run them at once).
#include <cstdint>
#include <cstring>
#ifdef FAKE_SLOW_STOP
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int32_t NL_GetModuleInfo(char* name, int32_t size, int32_t* language, int32_t* code_page) {
  if (size > 0) name[0] = '\0';
  *language = 0;
  *code_page = 0;
  return 0;
}

#ifdef FAKE_SLOW_STOP
namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_armed = false;       // the next stop waits
bool g_stopping = false;    // a waiting stop is inside NL_Terminate
bool g_overlapped = false;  // a start ran while it was
}  // namespace

FAKE_EXPORT void Fake_ArmStop() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_armed = true;
}

// Whether the armed stop began (waits for it up to 30 s).
FAKE_EXPORT bool Fake_WaitForStop() {
  std::unique_lock<std::mutex> hold(g_mutex);
  return g_changed.wait_for(hold, std::chrono::seconds(30), [] { return g_stopping; });
}

FAKE_EXPORT bool Fake_StartOverlappedStop() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_overlapped;
}
#endif

FAKE_EXPORT int32_t NL_Init(char* error, int32_t size, intptr_t) {
#ifdef FAKE_SLOW_STOP
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_stopping) g_overlapped = true;
    g_changed.notify_all();
  }
#endif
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

FAKE_EXPORT void NL_Terminate() {
#ifdef FAKE_SLOW_STOP
  // A start that is not held off comes within the wait; one that is held off
  // comes after it, whatever the wait's length.
  std::unique_lock<std::mutex> hold(g_mutex);
  if (!g_armed) return;
  g_armed = false;
  g_stopping = true;
  g_changed.notify_all();
  g_changed.wait_for(hold, std::chrono::milliseconds(500), [] { return g_overlapped; });
  g_stopping = false;
#endif
}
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
FAKE_EXPORT int32_t NL_IsUpper(int32_t) { return 0; }
FAKE_EXPORT int32_t NL_ToUpper(int32_t c) { return c; }
FAKE_EXPORT int32_t NL_GetDefaultGoWordsTable(const char**, char*, int32_t) { return 4; }
FAKE_EXPORT void NL_ReleaseDefaultGoWordsTable() {}
FAKE_EXPORT int32_t NL_GetFilteredQuery(const char*, char**, char*, int32_t) { return 2; }
FAKE_EXPORT void NL_FreeFilteredQuery(char*) {}
FAKE_EXPORT int32_t NL_GetMapOptions(const char*, int32_t, int32_t*, int32_t*) { return 1; }

// LogText: a log driver that appends one line per call to the text file that
// KELTO_LOGTEXT_FILE names (nothing is written without it):
//
//   start LANGUAGE
//   open HANDLE FILE IDENTITY        the identity as four words in hex
//   query HANDLE TEXT
//   record HANDLE KIND ID            1 copied, 2 printed
//   close HANDLE
//   stop
//
// HANDLE is the number the driver gave the infobase at its open, so that the
// lines of several infobases can be told apart. Registered as a value of
// "SOFTWARE\Kelto\4\Server\LogDrivers" whose data is "LogText".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "server/api/shell/log_drivers.h"

namespace {

std::mutex g_lock;             // one line at a time, from any thread
uintptr_t g_last_handle = 0;   // the number of the last infobase opened

template <class... Args>
void Line(const char* format, Args... args) {
  const char* path = std::getenv("KELTO_LOGTEXT_FILE");
  if (path == nullptr || path[0] == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, format, args...);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

int32_t Log_Initialize(uint32_t language) {
  std::lock_guard<std::mutex> hold(g_lock);
  Line("start %u", unsigned(language));
  return 0;
}

void Log_Terminate() {
  std::lock_guard<std::mutex> hold(g_lock);
  Line("stop");
}

const char* Log_GetErrorA() { return ""; }

int32_t Log_OpenInfobaseA(const char* file, const kelto::api::tagNFOID* id, void** handle) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (handle == nullptr) return 1;
  const uintptr_t number = ++g_last_handle;
  *handle = reinterpret_cast<void*>(number);
  const kelto::api::tagNFOID none{};
  const kelto::api::tagNFOID& i = id != nullptr ? *id : none;
  Line("open %lu %s %08x.%08x.%08x.%08x", static_cast<unsigned long>(number), file != nullptr ? file : "",
       unsigned(i.w[0]), unsigned(i.w[1]), unsigned(i.w[2]), unsigned(i.w[3]));
  return 0;
}

void Log_CloseInfobase(void* handle) {
  std::lock_guard<std::mutex> hold(g_lock);
  Line("close %lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
}

int32_t Log_QueryA(void* handle, const char* query) {
  std::lock_guard<std::mutex> hold(g_lock);
  Line("query %lu %s", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)),
       query != nullptr ? query : "");
  return 0;
}

int32_t Log_RecordA(void* handle, int32_t kind, const kelto::api::tagNFOID* record) {
  std::lock_guard<std::mutex> hold(g_lock);
  const kelto::api::tagNFOID none{};
  const kelto::api::tagNFOID& r = record != nullptr ? *record : none;
  Line("record %lu %d %08x.%08x.%08x.%08x", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)),
       int(kind), unsigned(r.w[0]), unsigned(r.w[1]), unsigned(r.w[2]), unsigned(r.w[3]));
  return 0;
}

}  // extern "C"

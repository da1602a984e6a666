// A log driver for the shell's tests. It appends "start <language>" and
// "stop" to the file that KELTO_LOGDRIVER_LOG names, refuses to start when
// KELTO_LOGDRIVER_REFUSE is set, and lets an exception out of its start when
// KELTO_LOGDRIVER_THROW is set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "server/api/shell/log_drivers.h"

namespace {

void Log(const char* text, uint32_t value) {
  const char* path = std::getenv("KELTO_LOGDRIVER_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, text, unsigned(value));
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

int32_t Log_Initialize(uint32_t language) {
  if (std::getenv("KELTO_LOGDRIVER_REFUSE") != nullptr) return 1;
  if (std::getenv("KELTO_LOGDRIVER_THROW") != nullptr) throw std::runtime_error("driver start");
  Log("start %u", language);
  return 0;
}
void Log_Terminate() { Log("stop", 0); }
const char* Log_GetErrorA() { return ""; }
int32_t Log_OpenInfobaseA(const char*, const kelto::api::tagNFOID*, void** handle) {
  *handle = nullptr;
  return 0;
}
void Log_CloseInfobase(void*) {}
int32_t Log_QueryA(void*, const char*) { return 0; }
int32_t Log_RecordA(void*, int32_t, const kelto::api::tagNFOID*) { return 0; }

}  // extern "C"

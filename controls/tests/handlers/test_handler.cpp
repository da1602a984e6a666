// An object handler for the controls' tests, built twice: TestHandlerA
// starts and exports only Obj_Start, Obj_Stop, Obj_GetErrorA, Obj_Load and
// Obj_Paint (the library's defaults stand in for the rest); TestHandlerR
// refuses to start. Each appends "<name> start|stop|unload" to the file
// that KELTO_TESTHANDLER_LOG names.
#include <cstdio>
#include <cstdlib>

#include "controls/obj_handler.h"
#include "platform/sys/module.h"

#ifndef HANDLER_NAME
#define HANDLER_NAME "TestHandler"
#endif

namespace {

void Log(const char* what) {
  const char* path = std::getenv("KELTO_TESTHANDLER_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", HANDLER_NAME, what);
    std::fclose(f);
  }
}

int g_instance = 0;  // the object instance handed out

}  // namespace

SYS_PROCESS_DETACH(TestHandlerDetach) { Log("unload"); }

extern "C" {

[[gnu::visibility("default")]] const char* Obj_GetErrorA() { return HANDLER_NAME " refused to start."; }

[[gnu::visibility("default")]] int32_t Obj_Start(int32_t version) {
  Log("start");
#ifdef HANDLER_REFUSES
  (void)version;
  return 1;
#else
  return version == kelto::ctl::kObjVersion ? 0 : 1;
#endif
}

[[gnu::visibility("default")]] void Obj_Stop() { Log("stop"); }

// Object 13.0.0.0 is damaged: its load fails with 7.
[[gnu::visibility("default")]] int32_t Obj_Load(kelto::ctl::CLIENT*, kelto::mgr::NfoInfobase,
                                                const kelto::text::tagNFOID* id, kelto::ui::HDC,
                                                kelto::ctl::tagOBJECT* object) {
  if (id != nullptr && id->w[0] == 13) return 7;
  *object = &g_instance;
  return 0;
}

[[gnu::visibility("default")]] int32_t Obj_Paint(kelto::ctl::tagOBJECT, kelto::ui::HDC, int32_t, int32_t,
                                                 const kelto::ui::RECT*, kelto::ui::HDC) {
  return 0;
}

}  // extern "C"

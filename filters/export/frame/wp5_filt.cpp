// Wp5Filt: the To-filter frame around the WordPerfect 5.x writer (tool "wp5").
#include "filters/export/frame/wp_frame.h"
#include "filters/export/wp5_writer.h"

using namespace kelto;
using namespace kelto::flt;

namespace {

sys::ModuleHandle g_module = nullptr;  // this library

SYS_PROCESS_ATTACH(Wp5FiltAttach) {
  g_module = sys::ModuleOfAddress(sys::ThisModuleAddress());
  return true;
}

const char* Id(uintptr_t id) { return reinterpret_cast<const char*>(id); }

}  // namespace

extern "C" {

int32_t ToFltInit_(uint32_t version, FLTSESSION* session, FLTOPTREAD*, const char* name,
                   FLTTOPROCS* procs) {
  // The lambda holds session and name by reference, so it is valid only during this call. It
  // ignores its result slot and reports a failed allocation as null.
  return frame::Init<wp5::Wp5Writer>(version, session, procs, [&](int32_t*) {
    return new (std::nothrow) wp5::Wp5Writer(session, name);
  });
}

int32_t KeltoTools_RegisterA(TOOLSESSION* session, uint32_t flags, const char* library,
                             REGISTERTOOLSPROC procedure) {
  // The count passed below must grow with this array, which is gone once the function returns.
  FLTTOOLRECORD records[] = {
      {0, "ToFlt", "wp5", "", Id(569), Id(583), nullptr, nullptr},
  };
  return procedure ? procedure(session, flags, library, kFltVersion, 1, records) : 0;
}

// Relies on the attach step having set g_module; before that it would pass null.
int32_t DllRegisterServer() { return frame::RegisterThisLibrary(g_module); }

int32_t DllUnregisterServer() { return 1; }

}  // extern "C"

// Wp6Filt: the To-filter frame around the WordPerfect 6/7 writer (tool
// "Wp7"). Its option step reads "Apply Special Styles".
#include "filters/api/tf_format.h"
#include "filters/export/frame/wp_frame.h"
#include "filters/export/wp6_writer.h"

using namespace kelto;
using namespace kelto::flt;

namespace {

sys::ModuleHandle g_module = nullptr;  // this library

SYS_PROCESS_ATTACH(Wp6FiltAttach) {
  g_module = sys::ModuleOfAddress(sys::ThisModuleAddress());
  return true;
}

const char* Id(uintptr_t id) { return reinterpret_cast<const char*>(id); }

}  // namespace

extern "C" {

int32_t ToFltInit_(uint32_t version, FLTSESSION* session, FLTOPTREAD* options, const char* name,
                   FLTTOPROCS* procs) {
  return frame::Init<wp6::Wp6Writer>(version, session, procs, [&](int32_t*) {
    // The option is read only when the lambda runs. Absent, it defaults to 0 and special is false;
    // any other number, such as 1 or -1, turns it on.
    const bool special = OptReader_GetInt(options, "Apply Special Styles", 0) != 0;
    return new (std::nothrow) wp6::Wp6Writer(session, name, special);
  });
}

int32_t KeltoTools_RegisterA(TOOLSESSION* session, uint32_t flags, const char* library,
                             REGISTERTOOLSPROC procedure) {
  // Unlike the RTF and wp5 records, this one fills the last field, with an option text that sets
  // SendStyDefOnApply to 1 under FromFlt. The count passed below must match the rows.
  FLTTOOLRECORD records[] = {
      {0, "ToFlt", "Wp7", "", Id(635), Id(2128), nullptr, "{Options:[FromFlt]SendStyDefOnApply=1}"},
  };
  return procedure ? procedure(session, flags, library, kFltVersion, 1, records) : 0;
}

int32_t DllRegisterServer() { return frame::RegisterThisLibrary(g_module); }

// Undoes no registration and answers 1 in every case.
int32_t DllUnregisterServer() { return 1; }

}  // extern "C"

// Weak definitions of the whole server interface, compiled into a server
// deliverable beside its own exports: an entry point that the deliverable
// does not define answers class 6 with message 4185, so that every server
// binds completely while its families are still being built. The
// deliverable's own (strong) definitions take their place at link time.
//
// Locations 4040-4049.
#include "server/api/shell/shell.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

int32_t NotImplemented(char* err) {
  return kelto::api::Srv_Frame(err, [] {
    kelto::srv::ServerError_Throw(kelto::srv::kErrNotSupported, kelto::srv::kNoSysError, 4040,
                                  kelto::kMsgNotImplemented);
  });
}

}  // namespace

extern "C" {

#define KELTO_SRV_WEAK_ENTRY(result, name, arguments) \
  [[gnu::weak]] result name arguments { return NotImplemented(err); }
KELTO_SRV_ENTRIES(KELTO_SRV_WEAK_ENTRY)
#undef KELTO_SRV_WEAK_ENTRY

#define KELTO_SRV_WEAK_PROC(result, name, arguments) \
  [[gnu::weak]] result name arguments {}
KELTO_SRV_PROCS(KELTO_SRV_WEAK_PROC)
#undef KELTO_SRV_WEAK_PROC

[[gnu::weak]] int32_t Srv_GetServerVersion() { return kelto::api::kSrvVersion; }
[[gnu::weak]] int32_t Srv_GetFullServerName(const char* name, char* out) {
  return kelto::api::Shell_GetFullServerName(name, out);
}
[[gnu::weak]] void* Srv_GetClientParam(kelto::api::SrvInfobase infobase) { return nullptr; }
[[gnu::weak]] int32_t Srv_ValidateSession(kelto::api::SrvSession session) { return 1; }
[[gnu::weak]] int32_t Srv_Validate(void* anything) { return 1; }

}  // extern "C"

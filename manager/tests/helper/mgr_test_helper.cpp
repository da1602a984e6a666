// A second process for the manager's tests; the exit status is the first
// failure's code.
//   count N          starts the manager N times, then stops it N times
//   commit FILE TEXT another user of FILE: adds a record of plain TEXT
//                    through KtSrv4 and commits it
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "manager/ibxmgr.h"
#include "platform/sys/module.h"

namespace {

void* Lookup(void* module, const char* name) {
  return kelto::sys::FindExport(static_cast<kelto::sys::ModuleHandle>(module), name);
}

int Commit(const char* file, const char* text) {
  using namespace kelto::api;
  kelto::sys::ModuleHandle module = kelto::sys::LoadModule("KtSrv4.dll");
  SrvApi api;
  if (module == nullptr || SrvApi_Bind(&api, &Lookup, module) != nullptr) return 90;
  char err[kSrvErrorBytes] = {};
  SrvSession session = nullptr;
  SrvInfobase ib = nullptr;
  SrvRecord record = nullptr;
  uint32_t access = 0;
  int32_t rc = api.Srv_Initialize(1033, err);
  if (rc == 0) rc = api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err);
  if (rc == 0) rc = api.Srv_OpenInfobase(session, file, nullptr, nullptr, nullptr, nullptr, &access, &ib, nullptr, err);
  if (rc == 0) rc = api.Srv_CreateRecord(ib, nullptr, nullptr, &record, nullptr, nullptr, err);
  if (rc == 0) {
    rc = api.Srv_WriteRecord(record, reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(std::strlen(text)), 1,
                             nullptr, err);
    kelto::text::tagNFOID id{};
    api.Srv_CloseRecord(record, &id, 0);
  }
  if (rc == 0) rc = api.Srv_Commit(ib, nullptr, nullptr, nullptr, err);
  if (rc != 0) std::fprintf(stderr, "%s\n", err);
  if (session != nullptr) api.Srv_DestroySession(session);
  api.Srv_Terminate();
  kelto::sys::FreeModule(module);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "count") == 0) {
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      if (int32_t rc = Nfo_Initialize(1033); rc != 0) {
        std::fprintf(stderr, "%s\n", Nfo_GetErrorA());
        return rc;
      }
    }
    for (int i = 0; i < n; ++i) Nfo_Terminate();
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "commit") == 0) return Commit(argv[2], argv[3]);
  std::fprintf(stderr, "usage: mgr_test_helper count N | commit FILE TEXT\n");
  return 100;
}

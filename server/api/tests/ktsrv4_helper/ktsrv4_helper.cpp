// A second process for the KtSrv4 tests:
//
//   ktsrv4_helper notext PATH
//     makes an infobase without the built-in text field (as a damaged file
//     would be) and prints "made";
//   ktsrv4_helper users PATH
//     prints "users N" with the number of user slots in use in the file;
//   ktsrv4_helper commit PATH WORD
//     loads KtSrv4 by name, opens the infobase, sets its default partition
//     to {WORD, 0, 0, 0}, commits, prints "committed CC" with the change
//     counter the commit answered, and closes it.
//
// A failure prints "error CLASS TEXT" and exits with 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/srvutil/messages.h"

#include "platform/sys/module.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/helper_main.h"
#include "server/api/srv_api.h"
#include "server/store/shared_file.h"
#include "server/store/user_slots.h"

namespace {

using namespace kelto;
using namespace kelto::api;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

int Fail(int32_t error_class, const char* err) {
  std::printf("error %d %s\n", error_class, err);
  return 1;
}

int Commit(const char* path, uint32_t word) {
  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  if (module == nullptr) return Fail(11, "KtSrv4 could not be loaded");
  SrvApi api;
  if (const char* missing = SrvApi_Bind(&api, &Lookup, module)) return Fail(11, missing);
  char err[kSrvErrorBytes] = {};
  int32_t r = api.Srv_Initialize(1033, err);
  if (r != 0) return Fail(r, err);
  SrvSession session = nullptr;
  SrvInfobase ib = nullptr;
  uint32_t access = 0, cc = 0;
  const tagNFOID partition{{word, 0, 0, 0}};
  if ((r = api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err)) != 0 ||
      (r = api.Srv_OpenInfobaseEx(session, path, nullptr, nullptr, nullptr, nullptr, &access, &ib, nullptr, &cc,
                                  err)) != 0 ||
      (r = api.Srv_SetInfo(ib, &partition, nullptr, err)) != 0 ||
      (r = api.Srv_Commit(ib, nullptr, nullptr, &cc, err)) != 0)
    return Fail(r, err);
  std::printf("committed %u\n", unsigned(cc));
  std::fflush(stdout);
  api.Srv_DestroySession(session);
  api.Srv_Terminate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "notext") == 0) {
    return kelto::api::testing::HelperMain([&] {
      InfobaseCreateOptions options;
      options.title = "Damaged";
      options.with_text_field = false;
      try {
        Zezuvaze::Create(argv[2], options);
      } catch (const srv::ServerError& e) {
        // The create reads its definitions back and finds the field missing.
        if (e.message_id() != kMsgMissingTextField) throw;
      }
      std::printf("made\n");
      return 0;
    });
  }
  if (argc == 3 && std::strcmp(argv[1], "users") == 0) {
    return kelto::api::testing::HelperMain([&] {
      store::SharedInfobaseFile* f = store::IbFile_OpenByName(argv[2], store::kKindInfobase, store::OpenMode::kRead);
      const uint32_t users = store::IbFile_CountSlotUsers(*f, false, 0);
      store::IbFile_Release(*f, store::OpenMode::kRead);
      std::printf("users %u\n", unsigned(users));
      return 0;
    });
  }
  if (argc == 4 && std::strcmp(argv[1], "commit") == 0)
    return Commit(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  std::fprintf(stderr, "usage: ktsrv4_helper notext PATH | users PATH | commit PATH WORD\n");
  return 2;
}

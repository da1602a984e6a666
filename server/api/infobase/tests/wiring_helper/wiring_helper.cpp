// A second process for the wiring tests:
//
//   infobase_wiring_helper flags PATH FIELD FLAGS
//     opens the infobase shared, gives the field named FIELD the flags FLAGS
//     in an operation, saves (a save that meets another user's newer pages
//     is refreshed and tried again) and prints "saved".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "server/api/infobase/infobase.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "testing/thread_messages.h"

namespace {

using namespace kelto;
using namespace kelto::api;

int SetFlags(const char* path, const char* field, uint16_t flags) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "wiring");
  ib->Infobase_RunOperation([&] {
    RecordId id{};
    if (!ib->NamedItem_FindByName(field, kFieldClassField, &id))
      srv::ServerError_ThrowText(srv::kErrNotFound, srv::kNoSysError, 1, "no field %1!s!", field);
    store::FieldItem item(&ib->change_container());
    item.Clear();
    item.rec().id = id;
    if (store::Item_LoadFull(item, store::kIndex0) != 1)
      srv::ServerError_ThrowText(srv::kErrNotFound, srv::kNoSysError, 2, "field %1!s! does not load", field);
    item.rec().value_b = flags;
    store::Item_Put(item, store::kIndexBoth, nullptr, &ib->caches());
  });
  for (int attempt = 0;; ++attempt) {
    try {
      ib->Infobase_Save();
      break;
    } catch (const srv::ServerError& e) {
      if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;
      ib->Infobase_RefreshAfterConflict();
    }
  }
  std::printf("saved\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  int code = 0;
  {
    kelto::testing::ThreadMessages messages;
    const std::string command = argv[1];
    try {
      if (command == "flags" && argc == 5)
        code = SetFlags(argv[2], argv[3], static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 10)));
      else
        code = 2;
    } catch (const srv::ServerError& e) {
      std::printf("error %d %u %s\n", e.error_class(), e.message_id(), e.text());
      code = 1;
    }
    std::fflush(stdout);
  }
  srv::ServerState_DetachThread(0);
  srv::ServerState_DetachProcess(0);
  srv::ServerState_TermGlobal();
  return code;
}

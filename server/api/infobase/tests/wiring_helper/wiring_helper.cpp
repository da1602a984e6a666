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
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/helper_main.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"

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
  api::testing::SaveRetryingConflicts(*ib);
  std::printf("saved\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  return kelto::api::testing::HelperMain([&] {
    const std::string command = argv[1];
    if (command == "flags" && argc == 5)
      return SetFlags(argv[2], argv[3], static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 10)));
    return 2;
  });
}

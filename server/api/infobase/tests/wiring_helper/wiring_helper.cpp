// A second process for the wiring tests:
//
//   infobase_wiring_helper flags PATH FIELD FLAGS
//     opens the infobase shared, gives the field named FIELD the flags FLAGS
//     in an operation, saves (a save that meets another user's newer pages
//     is refreshed and tried again) and prints "saved";
//   infobase_wiring_helper hold PATH LEVEL
//     opens the infobase at the access level, prints "open" and keeps it
//     open until its standard input ends;
//   infobase_wiring_helper write PATH POSITION TEXT
//     opens it shared, writes the record TEXT at the one-component POSITION
//     in an operation, saves (retrying as flags does) and prints "saved".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/srvutil/server_error.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/helper_main.h"
#include "server/api/infobase/tests/infobase_records.h"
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

int Hold(const char* path, int level) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, level, "holder");
  std::printf("open\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

int Write(const char* path, uint32_t position, const char* text) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
  ib->Infobase_RunOperation(
      [&] { api::testing::WriteRecord(*ib, api::testing::MakeTumbler({position}), RecordId{}, text); });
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
    if (command == "hold" && argc == 4) return Hold(argv[2], std::atoi(argv[3]));
    if (command == "write" && argc == 5)
      return Write(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4]);
    return 2;
  });
}

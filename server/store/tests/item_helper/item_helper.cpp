// A second process for the item tests. It reads one command per line from
// standard input and answers each with one line on standard output: "ok"
// (with a result after a space where there is one) or "err N TEXT" with the
// message id and text of the server error.
//
//   open PATH USER       opens the infobase in mode 1 as USER ("-": no
//                        name) with one level begun; answers "ok SLOT"
//   edit                 begins editing (the user gets a backup log)
//   lock CLASS ID        takes the lock of class CLASS for the identifier ID
//                        (a name "nID" for the classes that lock names)
//   lockrange CLASS A B  takes the locks of CLASS for the identifiers A to B
//                        in turn; answers "ok N" with the number granted
//                        (the others refused with message 4108)
//   setreg NAME NUMBER   stores the setting and commits
//   diein STAGE          ends the process with SIGKILL when a commit (of the
//                        infobase or of the lock-control file) next reaches
//                        that point, as a crash there would
//   holdmaking           a first user of the infobase (see open) stops just
//                        before it makes sure of the lock-control file: it
//                        writes "making" and goes on once it reads a line
#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/store/infobase_container.h"
#include "server/store/item_kinds.h"
#include "server/store/lock_items.h"
#include "server/store/shared_file.h"
#include "server/store/user_slots.h"

namespace {

std::string g_die_at;  // the commit point to die at, empty: none

void DieAt(const char* stage) {
  if (!g_die_at.empty() && g_die_at == stage) raise(SIGKILL);
}

void HoldMaking() {
  std::cout << "making" << std::endl;
  std::string go;
  std::getline(std::cin, go);
}

}  // namespace

int main() {
  using namespace kelto;
  using namespace kelto::store;
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  // The US English message module beside the program gives the errors their
  // texts.
  srv::ServerModule self;
  srv::ServerModule_SetPath(&self, sys::ModuleOfAddress(sys::ThisModuleAddress()));
  srv::ServerMsgModule* messages = nullptr;
  uint16_t used = 0;
  srv::ServerMsg_OpenModule(1033, &used, &messages, &self);
  srv::ServerMsg_SetThreadModule(messages);
  SharedInfobaseFile* file = nullptr;
  auto container = std::make_unique<InfobaseContainer>();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string answer = "ok";
    try {
      if (command == "open") {
        std::string path, user;
        in >> path >> user;
        file = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared);
        container->Open(*file, nullptr, user == "-" ? "" : user, false, 1, false);
        container->Begin();
        answer += " " + std::to_string(container->GetUserSlot());
      } else if (command == "edit") {
        container->BeginEditing();
      } else if (command == "lock") {
        uint32_t lock_class = 0, id = 0;
        in >> lock_class >> id;
        const std::string name = "n" + std::to_string(id);
        LockRequest request;
        request.id = RecordId{{id, 0, 0, 0}};
        request.name = name;
        std::unique_ptr<LockItem> item =
            LockItem_Create(static_cast<uint16_t>(lock_class), container->GetUserSlot(), request);
        ItemLock_Check(*file, *item, container->backup_log());
      } else if (command == "lockrange") {
        uint32_t lock_class = 0, first = 0, last = 0;
        in >> lock_class >> first >> last;
        uint32_t granted = 0;
        for (uint32_t id = first; id <= last; ++id) {
          LockRequest request;
          request.id = RecordId{{id, 0, 0, 0}};
          std::unique_ptr<LockItem> item =
              LockItem_Create(static_cast<uint16_t>(lock_class), container->GetUserSlot(), request);
          try {
            ItemLock_Check(*file, *item, container->backup_log());
            ++granted;
          } catch (const srv::ServerError& e) {
            if (e.message_id() != kMsgItemInUse) throw;
          }
        }
        answer += " " + std::to_string(granted);
      } else if (command == "diein") {
        in >> g_die_at;
        InfobaseContainer_SetCommitHook(&DieAt);
      } else if (command == "holdmaking") {
        IbFile_SetLockFileMakeHook(&HoldMaking);
      } else if (command == "setreg") {
        std::string name;
        uint32_t number = 0;
        in >> name >> number;
        RegistryItem setting(container.get());
        setting.SetName(name);
        setting.SetNumber(number);
        Item_Save(setting, kIndex0);
        container->Commit();
        container->Begin();
      } else {
        answer = "err 87";
      }
    } catch (const srv::ServerError& e) {
      // The text without its suffix, which starts on a line of its own.
      const std::string_view text = e.view();
      answer = "err " + std::to_string(e.message_id()) + " " + std::string(text.substr(0, text.find('\n')));
    }
    std::cout << answer << std::endl;
  }
  container.reset();
  srv::ServerMsg_SetThreadModule(nullptr);
  srv::ServerMsg_FreeModule(messages);
  srv::ServerModule_Free(&self);
  srv::ServerState_DetachThread(0);
  srv::ServerState_DetachProcess(0);
  srv::ServerState_TermGlobal();
  return 0;
}

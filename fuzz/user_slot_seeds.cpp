// Seeds of the user-slot harness: page 1 as users who open, queue and save
// leave it, written by the project's own slot code. It needs the servers'
// state, which it makes and takes down again.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/srvutil/server_state.h"
#include "server/store/header_page.h"
#include "server/store/shared_file.h"
#include "server/store/user_slots.h"

namespace kelto {

void UserSlotSeeds(const std::function<void(const char*, const std::vector<uint8_t>&)>& seed) {
  using namespace store;
  namespace fs = std::filesystem;
  // The process id keeps the folders of runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("fuzz_seeds_slots_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both variables are set before the server state and the infobase are made, so whatever reads
  // them from then on finds this run's folder.
  setenv("KELTO_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  setenv("TEMP", dir.c_str(), 1);
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  const std::string path = (dir / "seed.nfo").string();
  SharedInfobaseFile* f = IbFile_CreateByName(path, kKindInfobase, "seed");
  IbFile_WriteSignature(*f);
  // The creating open ends here; the users below join through a second, shared open, as the
  // harness does.
  IbFile_Release(*f, OpenMode::kCreate);
  f = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared);
  // Reads the page from the file at each call, so a seed shows the table as it stands at that
  // step.
  auto page_one = [&](const char* label) {
    std::array<uint8_t, kPageBytes> page{};
    IbFile_ReadPageRaw(f->part(), kSlotPage, page);
    seed(label, std::vector<uint8_t>(page.begin(), page.end()));
  };
  page_one("empty");
  const uint32_t first = IbFile_TakeUserSlot(*f, "first user");
  const uint32_t second = IbFile_TakeUserSlot(*f, "second user with a long name");
  page_one("two-users");
  IbFile_EnterSaveQueue(*f, first);
  page_one("queued");
  const uint32_t log_number = 3, stage = kStageSaving;
  // The second user gets its stage written directly, without queueing, while the first is still in
  // the queue, so this seed holds both states at once.
  IbFile_WriteUserSlot(*f, second, &log_number, nullptr, &stage);
  page_one("saving");
  // Taken down in reverse: the queue before the slots, the slots before the file, then thread,
  // process and global state. The folder goes last, when nothing uses it.
  IbFile_LeaveSaveQueue(*f, first);
  IbFile_UnlockSlot(*f, second);
  IbFile_UnlockSlot(*f, first);
  IbFile_Release(*f, OpenMode::kShared);
  srv::ServerState_DetachThread(0);
  srv::ServerState_DetachProcess(0);
  srv::ServerState_TermGlobal();
  fs::remove_all(dir);
}

}  // namespace kelto

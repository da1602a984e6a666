// The user-slot page (page 1 of an infobase, shared by every process that
// has it open) over any bytes: the input is written as that page, with a
// sound page check as a hostile file would carry, into an infobase made by
// the project's writer and held open for sharing. The slots are counted and
// read, crashed users recovered, a slot taken, the save queue entered and
// left, and the slot given back. Damage must give a clear error (a damaged
// page, no free slot, the queue's time-out) and nothing else; whatever is
// read lies inside its entry, a slot taken is a user slot that reads back
// with its own name, and no retry loop runs past its time-out (the clock
// moves only when slept on, so waits end at once).
//
// Input: the page's bytes (cut or padded with zeros to a page).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/ticks.h"
#include "server/store/header_page.h"
#include "server/store/page_file.h"
#include "server/store/shared_file.h"
#include "server/store/user_slots.h"

namespace kelto::store {
namespace {

SharedInfobaseFile* g_file = nullptr;   // the infobase, held open for sharing
std::array<uint8_t, kPageBytes> g_page;  // its page 1 as the writer left it

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Expected(const srv::ServerError& e) {
  switch (e.message_id()) {
    case kMsgCorrupt:           // the page (or a log it names) is damaged
    case kMsgNoFreeSlot:        // every user slot is in use
    case kMsgSaveQueueTimeout:  // the queue never reached this user
      return true;
    default:
      return false;
  }
}

template <class Fn>
void Try(Fn&& fn) {
  try {
    fn();
  } catch (const srv::ServerError& e) {
    if (!Expected(e)) std::abort();
  }
}

}  // namespace
}  // namespace kelto::store

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace kelto::store;
  // A folder and a registry of the harness's own, in memory where the
  // machine has a memory file system (every slot-page write is synced).
  const std::filesystem::path root =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string dir = (root / "kelto_fuzz_slots_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  setenv("KELTO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  setenv("TEMP", dir.c_str(), 1);
  static std::string folder = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  kelto::srv::ServerState_InitGlobal();
  kelto::srv::ServerState_AttachProcess();
  kelto::srv::ServerState_AttachThread();
  const std::string path = dir + "/base.nfo";
  SharedInfobaseFile* f = IbFile_CreateByName(path, kKindInfobase, "fuzz");
  if (f == nullptr) std::abort();
  IbFile_WriteSignature(*f);
  IbFile_Release(*f, OpenMode::kCreate);
  // Held open from here on: an input that leaves a crashed saver in the
  // table would make the next open refuse the file, as it should.
  g_file = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared);
  if (g_file == nullptr) std::abort();
  IbFile_ReadPageRaw(g_file->part(), kSlotPage, g_page);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::store;
  namespace srv = kelto::srv;
  SharedInfobaseFile* f = g_file;
  // One clock for the process: the lock-control file takes the infobase's
  // clock when it is opened and keeps it.
  static kelto::sys::ManualClock clock;
  f->part().clock = &clock;
  std::array<uint8_t, kPageBytes> page{};
  std::memcpy(page.data(), data, std::min(size, page.size()));
  InfobaseFile_WritePage(*f, kSlotPage, page);

  constexpr uint32_t kUsers = kLastUserSlot - kFirstUserSlot + 1;
  Try([&] { Check(IbFile_CountSlotUsers(*f, false, 0) <= kUsers); });
  Try([&] { Check(IbFile_CountSlotUsers(*f, true, kStageSaving) <= kUsers); });
  for (uint32_t s = 0; s <= kSlotCount; ++s) {
    Try([&] {
      UserSlot user;
      // A stored name may fill its whole field (the writer leaves room for
      // a terminator; a damaged entry need not).
      if (IbFile_ReadUserSlot(*f, s, &user))
        Check(s < kSlotCount && user.name.size() <= kSlotEntryBytes - kSlotName);
    });
  }
  // Every user in the table but this process's is taken for crashed and
  // rolled back; its failures stay inside.
  Check(IbFile_CountActiveUsers(*f, 0) <= kUsers);

  uint32_t slot = 0;
  Try([&] { slot = IbFile_TakeUserSlot(*f, "fuzz user"); });
  if (slot != 0) {
    Check(slot >= kFirstUserSlot && slot <= kLastUserSlot);
    Try([&] {
      UserSlot user;
      Check(IbFile_ReadUserSlot(*f, slot, &user) == 1 && user.name == "fuzz user");
    });
    Try([&] {
      IbFile_EnterSaveQueue(*f, slot);
      IbFile_LeaveSaveQueue(*f, slot);
    });
    try {
      IbFile_UnlockSlot(*f, slot);
    } catch (const srv::ServerError& e) {
      if (!Expected(e)) std::abort();
      IbFile_UnlockRange(f->part(), kSlotLockBase + slot, 1);  // still held: the next input starts clean
    }
  }
  // The next input starts from the page as it was made.
  InfobaseFile_WritePage(*f, kSlotPage, g_page);
  return 0;
}

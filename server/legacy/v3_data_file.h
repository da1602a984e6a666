// One open 3.x file (infobase, shadow or lock control file) with the values
// its header page carries, its own cache of clean pages checked against the
// state block's change stamps, and the user page through which several
// programs share it: user slots with their liveness locks, the save queue and
// crash detection. The container that saves, logs and rolls back is
// v3_file_container.h; the side files (backout logs, lock control files) are
// v3_side_files.h.
//
// Info block (320 bytes at 1510): 0 title, 128 lock control file name (14),
// 142 lock generation, 146 related identity (8), 154 related name (128), 282
// related counter. State block (734 bytes at 776): 256 u16 group stamps, 512
// change counter, 520 root table (30 x {u16 id, u32 value}). User page (page
// 1): 126 slots of 32 bytes; slot 1 the save queue's sentinel (page bytes 40
// tail, 41 head; 1 when empty); slots 2-125 users: 8 previous, 9 next, 10
// backout log number (255 none), 11 state (0 free, 1 registered, 2 queued,
// 3 saving), 12 name (19 characters and a zero).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/legacy/v3_file.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_page.h"

namespace kelto::legacy {

// Open modes (the engine's values).
inline constexpr uint16_t kV3ReadOnly = 0;       // no user registration, no recovery
inline constexpr uint16_t kV3SharedUpdate = 1;   // users tracked by byte locks
inline constexpr uint16_t kV3Exclusive = 2;      // users tracked in memory
inline constexpr uint16_t kV3CreateExclusive = 3;
inline constexpr uint16_t kV3CreateShared = 4;

// Stored layout of the side blocks (cannot be changed without a compatibility break).
inline constexpr uint32_t kV3IbLockName = 128, kV3IbLockNameBytes = 14, kV3IbLockGeneration = 142,
                          kV3IbRelatedId = 146, kV3IbRelatedName = 154, kV3IbRelatedCounter = 282;
inline constexpr uint32_t kV3SbCounter = 512, kV3SbRoots = 520;
inline constexpr uint32_t kV3FirstUserSlot = 2, kV3LastUserSlot = 125, kV3SlotBytes = 32;
inline constexpr uint8_t kV3NoLog = 255;
inline constexpr uint8_t kV3SlotFree = 0, kV3SlotRegistered = 1, kV3SlotQueued = 2, kV3SlotSaving = 3;
// How long a saver waits for its turn, and a reader for another's save.
inline constexpr uint32_t kV3QueueSeconds = 10;
inline constexpr uint32_t kV3StampWaitSeconds = 10;

struct V3OpenOptions {
  std::string client;        // the opener's client name ("Kelto Perusa" for the viewer)
  uint16_t opener_key = 0;   // the masking key of minor-16 variant-A files
  V3CreateOptions create;    // modes 3 and 4
};

struct V3Slot {
  uint8_t log = kV3NoLog;
  std::string name;
  uint8_t next = 0, previous = 0;
  uint8_t state = kV3SlotFree;
};

class V3FileContainer;

class V3DataFile {
 public:
  V3DataFile() = default;
  ~V3DataFile();
  V3DataFile(const V3DataFile&) = delete;
  V3DataFile& operator=(const V3DataFile&) = delete;

  // Opens the file in a mode (see above); modes 1 and 2 recover crashed
  // users; 4174 when crashed savers remain.
  void Open(std::string_view path, uint16_t mode, const V3OpenOptions& options = {});
  void Close();

  V3File& file() { return file_; }
  const V3HeaderFile& header() const { return hf_; }
  const std::string& path() const { return file_.path(); }
  uint16_t mode() const { return mode_; }
  uint16_t minor() const { return minor_; }  // normalised: 10, 15 or 16
  uint16_t stored_minor() const { return hf_.minor; }
  uint16_t kind() const { return kind_; }
  uint32_t identity1() const { return identity1_; }
  uint32_t identity2() const { return identity2_; }
  uint16_t value_a() const { return value_a_; }
  uint16_t value_b() const { return value_b_; }
  uint16_t value_c() const { return value_c_; }
  bool created() const { return created_; }

  // ---- Change stamps and the clean-page cache ----
  uint32_t change_counter() const { return counter_; }
  // Pages the file held when it was last opened or refreshed.
  uint32_t page_limit() const { return page_limit_; }
  uint16_t group_stamp(uint32_t group) const { return stamps_[group % 256]; }
  // Rereads the state block; drops the cached pages of changed groups.
  void Refresh();
  // A page for reading, through the cache (4149 when another's save keeps it
  // newer than the snapshot for 10 seconds).
  std::shared_ptr<std::array<uint8_t, 4096>> ReadPage(uint32_t page);
  size_t cached_pages() const { return cache_.size(); }
  void DropCached(uint32_t page) { cache_.erase(page); }

  // ---- Roots ----
  uint32_t RootGet(uint16_t id) const;
  std::array<std::pair<uint16_t, uint32_t>, kV3RootCount> roots() const { return roots_; }

  // ---- Header blocks ----
  void ReadStateBlock(uint8_t* block);
  void WriteStateBlock(uint8_t* block);
  void ReadInfoBlock(uint8_t* block);
  void WriteInfoBlock(uint8_t* block);

  // The info block's related identity, counter, related name and title
  // (each at most 127 characters); outputs may be null.
  void ReadInfo(uint32_t* identity, uint32_t* counter, std::string* name, std::string* title);

  // ---- Object ids ----
  uint32_t NextObjectId(uint16_t type);

  // ---- The user page ----
  uint32_t RegisterUser(std::string_view name);
  void UnregisterUser(uint32_t slot);
  bool ReadSlot(uint32_t slot, V3Slot& out);
  void WriteSlot(uint32_t slot, const uint8_t* log, const uint8_t* state);
  void EnterSaveQueue(uint32_t slot);
  void LeaveSaveQueue(uint32_t slot);
  bool SlotAlive(uint32_t slot);
  // Users in use from slot 2 whose state is at least `min_state`; only dead
  // ones when asked.
  uint32_t CountUsers(bool only_dead, uint8_t min_state);
  // Rolls back and unregisters every dead user; the number of live ones, or
  // -1 in mode 0.
  int RecoverCrashedUsers();
  // Recovers one crashed slot: a container attaches to it and rolls its
  // backout log back; any failure leaves the slot in use.
  void RecoverSlot(uint32_t slot);
  // Takes a dead slot's liveness lock (or bit) for the recovering container.
  void TakeLiveness(uint32_t slot);

  // ---- The lock control file (mode 1) ----
  // Finds or makes the lock control file the info block names: a stale one
  // left by the last user is deleted and a new one made with the next
  // generation; one of another infobase is refused (4166).
  void AttachLockFile();
  const std::string& lock_file() const { return lock_path_; }

 private:
  void ReadUserPage(uint8_t* page);
  void WriteUserPage(const uint8_t* page);
  void LockUserPage() { file_.Lock(kV3PageBytes, kV3PageBytes); }
  void UnlockUserPage() { file_.Unlock(kV3PageBytes, kV3PageBytes); }
  void TakeState(const uint8_t* state);

  V3File file_;
  V3HeaderFile hf_;
  uint16_t mode_ = 0;
  uint16_t minor_ = 0;
  uint16_t kind_ = 0;
  uint32_t identity1_ = 0, identity2_ = 0;
  uint16_t value_a_ = 0, value_b_ = 0, value_c_ = 0;
  bool created_ = false;
  std::array<uint16_t, 256> stamps_{};
  uint32_t counter_ = 0;
  uint32_t page_limit_ = 0;  // file size in pages at the last open or refresh
  std::array<std::pair<uint16_t, uint32_t>, kV3RootCount> roots_{};
  std::map<uint32_t, std::shared_ptr<std::array<uint8_t, 4096>>> cache_;  // clean pages by number
  std::array<uint32_t, 4> users_{};  // modes 2 and up: registered slots
  std::map<uint16_t, std::pair<uint32_t, uint32_t>> id_ranges_;  // type: {next id, count left}
  std::map<uint16_t, uint32_t> id_exponent_;
  std::array<uint32_t, kV3LastUserSlot + 1> liveness_{};  // slots whose liveness byte this open holds
  std::string lock_path_;  // the lock control file in use, or empty
  void DetachLockFile();
};

}  // namespace kelto::legacy

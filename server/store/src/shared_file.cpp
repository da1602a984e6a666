// The process's objects of infobase-family files. Locations 2420-2449.
#include "server/store/shared_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/srvutil/paths.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/last_error.h"
#include "platform/sys/ticks.h"
#include "server/store/lock_control_file.h"
#include "server/store/page_check.h"
#include "server/store/security.h"
#include "server/store/user_slots.h"

namespace kelto::store {

namespace {

using sys::Get32;
using sys::Put32;

// ---- The process table ----

// The process's open files and its registrations: one record per file with
// the opens of the process by mode.
struct Registration {
  SharedInfobaseFile* file = nullptr;
  uint16_t counts[kOpenModes] = {};
};

struct FileTable {
  std::vector<SharedInfobaseFile*> files;   // owned; destroyed by their last release
  std::vector<Registration> registrations;  // one per file in `files`
};

const size_t g_table_word = srv::ServerState_ReserveProcessBytes(sizeof(FileTable*));

FileTable** TableSlot() { return static_cast<FileTable**>(srv::ServerState_ProcessWord(g_table_word)); }

FileTable& Table() {
  FileTable** slot = TableSlot();
  if (!*slot) *slot = new FileTable;
  return **slot;
}

// Files still open when the process detaches are closed with it.
void DetachTable(void* argument) {
  auto* record = static_cast<srv::ServerProcessRecord*>(argument);
  auto** slot = reinterpret_cast<FileTable**>(static_cast<char*>(record->block) + g_table_word);
  std::unique_ptr<FileTable> table(*slot);
  *slot = nullptr;
  if (!table) return;
  for (SharedInfobaseFile* f : table->files) {
    f->lock_object.reset();
    delete f;
  }
}

srv::ServerHookNode g_table_hook;
const bool g_table_registered = [] {
  srv::HookNode_Init(&g_table_hook, nullptr, &DetachTable, 0);
  srv::HookList_Insert(srv::ServerState_ProcessHooks(), &g_table_hook);
  return true;
}();

Registration* FindRegistration(const SharedInfobaseFile& f) {
  for (Registration& r : Table().registrations)
    if (r.file == &f) return &r;
  return nullptr;
}

Registration& RegistrationOf(SharedInfobaseFile& f) {
  if (Registration* r = FindRegistration(f)) return *r;
  Table().registrations.push_back(Registration{&f, {}});
  return Table().registrations.back();
}

void Unlist(SharedInfobaseFile& f) {
  FileTable& table = Table();
  std::erase(table.files, &f);
  std::erase_if(table.registrations, [&f](const Registration& r) { return r.file == &f; });
}

std::string FullPath(std::string_view name) {
  std::string full;
  if (!srv::ServerFile_FullPath(name, full)) {
    const std::string text(name);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2420, kMsgCannotOpen, text);
  }
  return full;
}

// The highest mode with opens, none when no open is left.
std::optional<OpenMode> HighestMode(const SharedInfobaseFile& f) {
  for (size_t m = kOpenModes; m-- > 0;)
    if (f.open_counts[m]) return static_cast<OpenMode>(m);
  return std::nullopt;
}

// Tears the object down: the lock object goes (the last user deletes the
// lock-control file), the handlers are forgotten, a file whose creation did
// not finish is deleted with its close.
void Destroy(SharedInfobaseFile* f) {
  Unlist(*f);
  IbFile_ReleaseLockObject(*f);
  f->refresh_handlers.clear();
  if (f->creating) f->part().file.temporary = 1;
  delete f;
}

// Deletes a half-made object on the failure of its create or open steps.
class NewFile {
 public:
  NewFile() : f_(new SharedInfobaseFile) { Table().files.push_back(f_); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (f_) Destroy(f_);
  }
  SharedInfobaseFile& operator*() const { return *f_; }
  SharedInfobaseFile* Keep() { return std::exchange(f_, nullptr); }

 private:
  SharedInfobaseFile* f_;  // the object being made, until kept
};

template <size_t N>
void ReadState(SharedInfobaseFile& f, std::array<uint8_t, N>& block) {
  static_assert(N == kStateBytes);
  IbFile_ReadStateBlock(f.part(), block);
}

std::string Field(const uint8_t* p, size_t bytes) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), bytes));
}

void PutField(uint8_t* p, size_t bytes, std::string_view text) {
  std::memset(p, 0, bytes);
  std::memcpy(p, text.data(), std::min(text.size(), bytes - 1));
}

// A random 63-bit value for a new unique identifier.
uint64_t Random63() { return IbFile_MakeUniqueId() & 0x7FFFFFFFFFFFFFFFull; }

}  // namespace

SharedInfobaseFile::SharedInfobaseFile() = default;

SharedInfobaseFile::~SharedInfobaseFile() {
  lock_object.reset();
  try {
    InfobaseFile_Close(*this);
  } catch (...) {
  }
}

size_t IbFile_OpenFileCount() { return Table().files.size(); }

// ---- The refreshes' look at the table block ----

namespace {

bool SameRoots(const BTreeRootTable& a, const BTreeRootTable& b) {
  for (size_t i = 0; i < kRootTableEntries; ++i)
    if (a.entries[i].number != b.entries[i].number || a.entries[i].root != b.entries[i].root) return false;
  return true;
}

bool SameStreams(const StreamTable& a, const StreamTable& b) {
  for (size_t i = 0; i < kStreamTableEntries; ++i)
    if (a.entries[i].number != b.entries[i].number || a.entries[i].ref != b.entries[i].ref) return false;
  return true;
}

// A map's page past the end of its file faults (SIGBUS) when read: a
// program outside the system may cut an open file below its header page.
// Reads through the map run under a guard on their own thread that turns
// such a fault into a failed look; any other fault goes on to the handler
// that was there before.
struct MapGuard {
  sigjmp_buf* jump = nullptr;
  const uint8_t* from = nullptr;
};
thread_local MapGuard t_map_guard;
struct sigaction g_earlier_bus {};

void OnBusFault(int sig, siginfo_t* info, void* context) {
  const MapGuard guard = t_map_guard;
  const auto* at = static_cast<const uint8_t*>(info ? info->si_addr : nullptr);
  if (guard.jump && at >= guard.from && at < guard.from + kPageBytes) {
    t_map_guard = {};
    siglongjmp(*guard.jump, 1);
  }
  if (g_earlier_bus.sa_flags & SA_SIGINFO) {
    if (g_earlier_bus.sa_sigaction) {
      g_earlier_bus.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_earlier_bus.sa_handler != SIG_DFL && g_earlier_bus.sa_handler != SIG_IGN) {
    g_earlier_bus.sa_handler(sig);
    return;
  }
  // Not ours and nobody else's: the process ends as it would have.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void GuardMaps() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusFault;
    // Not deferred: the guard jumps out of the handler without restoring a
    // signal mask (saving one would cost a system call at every look).
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_earlier_bus);
  });
}

// Runs `read` over the map; false when the map faulted.
template <class Read>
bool ReadMap(const uint8_t* map, Read&& read) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_map_guard = {&jump, map};
  read();
  t_map_guard = {};
  return true;
}

}  // namespace

TableView::Look TableView::Compare(const InfobaseFile& f) const {
  if (!noted_ || !map_ || f.part().file.handle.id() != map_id_) return Look::kChanged;
  bool same = false;
  if (!ReadMap(map_, [&] { same = std::memcmp(map_ + kTableOffset, stored_, kTableBytes) == 0; })) return Look::kCut;
  if (!same) return Look::kChanged;
  // The file's tables may have been taken in by another road since (a
  // commit reads its own block): the bytes then stand for nothing held.
  if (f.global_counter() != global_) return Look::kChanged;
  for (size_t g = 0; g < kPageGroups; ++g)
    if (f.group_counter(g) != groups_[g]) return Look::kChanged;
  return SameRoots(f.root_table(), roots_) && SameStreams(f.stream_table(), streams_) ? Look::kUnchanged
                                                                                      : Look::kChanged;
}

void TableView::Note(InfobaseFile& f) {
  noted_ = false;
  settled_ = false;
  if ((!map_ || f.part().file.handle.id() != map_id_) && !Map(f)) return;
  // Another process may write the block while it is copied: what is kept
  // must decode to exactly what the file holds, whenever it was read.
  if (!ReadMap(map_, [&] { std::memcpy(stored_, map_ + kTableOffset, kTableBytes); })) return;
  uint8_t plain[kTableBytes];
  std::memcpy(plain, stored_, kTableBytes);
  IbFile& part = f.part();
  if (part.cipher_flag && part.security.cipher_open()) {
    // Enciphered: the block's checked part up to its last whole 8 bytes
    // passes the cipher under the block's offset, the rest is stored plain.
    uint16_t length = static_cast<uint16_t>(((kTableBytes - 2) / 8) * 8);
    if (Security_DecryptBuffer(part.security, 0, static_cast<uint32_t>(kTableOffset), plain, &length) != 0) return;
  }
  const std::span<const uint8_t, kTableBytes> block(plain, kTableBytes);
  TableBlock_GetTables(block, &roots_, &streams_);
  global_ = TableBlock_GlobalCounter(block);
  for (size_t g = 0; g < kPageGroups; ++g) groups_[g] = TableBlock_GroupCounter(block, g);
  noted_ = true;
  noted_ = Unchanged(f);
}

bool TableView::Map(InfobaseFile& f) {
  Reset();
  const std::string& name = f.part().file.name;
  const sys::FileId id = f.part().file.handle.id();
  if (name.empty()) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only the file the handle has open, and only once its header page is
  // whole (a file being made may be shorter): a map past the end would
  // fault when read.
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && uint64_t(st.st_dev) == id.device && uint64_t(st.st_ino) == id.inode &&
      st.st_size >= static_cast<off_t>(kPageBytes))
    map = ::mmap(nullptr, kPageBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  GuardMaps();
  map_ = static_cast<const uint8_t*>(map);
  map_id_ = id;
  return true;
}

void TableView::Reset() noexcept {
  if (map_) ::munmap(const_cast<uint8_t*>(map_), kPageBytes);
  map_ = nullptr;
  map_id_ = {};
  noted_ = false;
  settled_ = false;
}

// ---- Creating, opening, sharing ----

bool IbFile_HasAllRecordsSet(const SharedInfobaseFile& f) {
  if (f.part().kind != kKindInfobase && f.part().kind != kKindShadow) return true;
  // A file being made has its entry from its first commit on.
  if (f.creating) return true;
  return InfobaseFile_FindStream(f, kAllRecordsStreamNumber).has_value();
}

SharedInfobaseFile* IbFile_Find(std::string_view path, uint32_t kind) {
  const std::optional<sys::FileId> id = sys::GetFileId(path);
  if (!id) return nullptr;
  for (SharedInfobaseFile* f : Table().files)
    if (f->opened && f->identity_key == *id && (kind == 0 || f->part().kind == kind)) return f;
  return nullptr;
}

namespace {

size_t TableRow(SharedInfobaseFile& f, std::array<uint8_t, kIdTableBytes>& table, uint32_t type, bool* made);

// The unique identifier of a new shadow of `master`: the next number of the
// master's shadow row, taken under its id-table lock; a random one when the
// master is itself a shadow, is read only, or cannot give a number.
uint64_t ShadowUniqueId(SharedInfobaseFile& master) {
  if (master.shadow) return Random63();
  try {
    if (master.mode < OpenMode::kShared && !IbFile_SetOpenMode(master, OpenMode::kShared, 0))
      return Random63();
    if (master.part().open_mode < OpenMode::kShared) return Random63();
    RangeLockGuard guard;
    IbFile_LockWait(master.part(), kIdTableLockOffset, kIdTableLockBytes, IbFile_LockTimeout(), guard);
    std::array<uint8_t, kIdTableBytes> table;
    IbFile_ReadIdTable(master.part(), table);
    bool made = false;
    const size_t row = TableRow(master, table, kShadowIdType, &made);
    const uint32_t value = Get32(&table[8 * row + 4]) + 1;
    Put32(&table[8 * row + 4], value);
    IbFile_WriteIdTable(master.part(), table);
    if (value != 0) return value;
  } catch (const srv::ServerError&) {
  }
  return Random63();
}

// The shadow's identity block: the master's, with the shadow's own unique
// identifier.
void BindShadow(SharedInfobaseFile& shadow, SharedInfobaseFile& master) {
  const uint64_t unique = ShadowUniqueId(master);
  std::array<uint8_t, kIdBytes> block;
  IbFile_ReadIdBlock(master.part(), block);
  sys::Put64(&block[8], unique);
  IbFile_WriteIdBlock(shadow.part(), block);
}

}  // namespace

SharedInfobaseFile* IbFile_CreateByName(std::string_view name, uint32_t kind, std::string_view title,
                                        SharedInfobaseFile* master, const SecurityRecord* security) {
  const std::string full = FullPath(name);
  if (IbFile_Find(full, 0)) {
    sys::SetLastError(sys::kErrorSharingViolation);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2421, kMsgFileOpenHere, full);
  }
  NewFile made;
  SharedInfobaseFile& f = *made;
  f.shadow = kind == kKindShadow;
  const bool shadow = kind == kKindShadow && master;
  const uint32_t identity[2] = {master ? master->part().id_low : 0, master ? master->part().id_high : 0};
  // Creating from the start: a create refused part way (its header, its
  // security) deletes what it wrote with the object. A file it could not
  // open at all is not its own and stays.
  f.creating = true;
  InfobaseFile_Open(f, full, OpenMode::kCreate, kind, title, shadow ? identity : nullptr, 0, security);
  f.mode = OpenMode::kCreate;
  f.slot_bitmap = {};
  f.bitmap_made = true;
  f.identity_key = f.part().file.handle.id();
  // The control files sit beside the infobase under its name.
  std::array<uint8_t, kStateBytes> state;
  ReadState(f, state);
  PutField(&state[kStateLockName], kStateLockNameBytes, kDefaultLockName);
  PutField(&state[kStateBackupMask], kStateBackupMaskBytes, kDefaultBackupMask);
  IbFile_WriteStateBlock(f.part(), state, nullptr);
  if (kind == kKindInfobase || kind == kKindShadow) {
    // The set of all records is there from the start, empty, so that the
    // file opens writable whether or not its maker commits anything.
    std::array<uint8_t, kTableBytes> table;
    IbFile_ReadTableBlock(f.part(), table);
    BTreeRootTable roots;
    StreamTable streams;
    TableBlock_GetTables(table, &roots, &streams);
    if (!StreamTable_Find(streams, kAllRecordsStreamNumber)) {
      StreamTable_Set(streams, kAllRecordsStreamNumber, VrtlRef{});
      TableBlock_SetTables(table, roots, streams);
      IbFile_WriteTableBlock(f.part(), table, nullptr);
    }
    InfobaseFile_CheckChanges(f);
  }
  if (shadow) BindShadow(f, *master);
  f.opened = true;
  RegistrationOf(f).counts[ModeIndex(OpenMode::kCreate)] = 1;
  f.open_counts[ModeIndex(OpenMode::kCreate)] = 1;
  return made.Keep();
}

SharedInfobaseFile* IbFile_OpenByName(std::string_view name, uint32_t kind, OpenMode mode,
                                      const SecurityRecord* security) {
  const std::string full = FullPath(name);
  if (SharedInfobaseFile* found = IbFile_Find(full, 0)) {
    IbFile_CheckPassPhrase(found->part(), security);
    IbFile_AddOpen(*found, mode);
    return found;
  }
  NewFile made;
  SharedInfobaseFile& f = *made;
  InfobaseFile_Open(f, full, mode, kind, "", nullptr, 0, security);
  f.identity_key = f.part().file.handle.id();
  f.opened = true;
  f.shadow = f.part().kind == kKindShadow;
  if (!IbFile_HasAllRecordsSet(f) && f.part().open_mode > OpenMode::kRead) IbFile_ChangeMode(f.part(), OpenMode::kRead);
  f.mode = f.part().open_mode;
  if (f.mode >= OpenMode::kExclusive) {
    f.slot_bitmap = {};
    f.bitmap_made = true;
  }
  IbFile_CountActiveUsers(f, 0);
  // A crashed user that another process is rolling back looks live here
  // (the recoverer holds its slot). The open waits for that recovery, and
  // for a rollback cut short takes it over, and then reads the table block
  // again: the one read above may be the undone save's, under which the
  // pages written back would pass as current.
  while (IbFile_WaitForRecovery(f)) IbFile_CountActiveUsers(f, 0);
  InfobaseFile_CheckChanges(f);
  if (IbFile_CountSlotUsers(f, true, kStageSaving) != 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2422, kMsgCrashedSaving, full);
  f.creating = false;
  // The open counts as what the file granted when that is less than was
  // asked (a file in use elsewhere falls back to sharing or to reading):
  // its containers give it back at the level they were granted, and a count
  // left under the mode asked kept the file open in the process for good.
  const OpenMode counted = std::min(mode, f.mode);
  RegistrationOf(f).counts[ModeIndex(counted)]++;
  f.open_counts[ModeIndex(counted)]++;
  return made.Keep();
}

void IbFile_AddOpen(SharedInfobaseFile& f, OpenMode mode) {
  const OpenMode current = f.mode;
  if ((current >= OpenMode::kExclusive && mode != OpenMode::kRead) || (current == OpenMode::kCreate && mode == OpenMode::kRead)) {
    sys::SetLastError(sys::kErrorSharingViolation);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2423, kMsgFileExclusive, f.part().file.name);
  }
  if (mode > current && !IbFile_SetOpenMode(f, mode, 0)) {
    sys::SetLastError(sys::kErrorSharingViolation);
    srv::ServerError_Throw(srv::kErrGeneral, srv::kSysError, 2424, kMsgFileNoUpgrade, f.part().file.name);
  }
  RegistrationOf(f).counts[ModeIndex(mode)]++;
  f.open_counts[ModeIndex(mode)]++;
}

bool IbFile_Release(SharedInfobaseFile& f, OpenMode mode) {
  const size_t m = ModeIndex(mode);
  if (f.open_counts[m]) f.open_counts[m]--;
  Registration* reg = FindRegistration(f);
  if (reg && reg->counts[m]) reg->counts[m]--;
  const std::optional<OpenMode> highest = HighestMode(f);
  if (!highest) {
    Destroy(&f);
    return true;
  }
  if (*highest < mode) IbFile_SetOpenMode(f, *highest, 0);
  reg = FindRegistration(f);
  if (reg && std::all_of(std::begin(reg->counts), std::end(reg->counts), [](uint16_t c) { return c == 0; })) {
    std::erase_if(Table().registrations, [&f](const Registration& r) { return r.file == &f; });
    return true;
  }
  return false;
}

bool IbFile_ChangeOpenMode(SharedInfobaseFile& f, OpenMode old_mode, OpenMode new_mode, uint32_t own_slot) {
  if (new_mode == old_mode) return true;
  const int others_in_1 =
      f.open_counts[ModeIndex(OpenMode::kShared)] - (old_mode == OpenMode::kShared ? 1 : 0);
  if ((f.open_counts[ModeIndex(OpenMode::kExclusive)] != 0 && new_mode > OpenMode::kRead) ||
      (new_mode >= OpenMode::kExclusive && others_in_1 > 0))
    return false;
  Registration& reg = RegistrationOf(f);
  auto move = [&](OpenMode from, OpenMode to) {
    if (reg.counts[ModeIndex(from)]) reg.counts[ModeIndex(from)]--;
    if (f.open_counts[ModeIndex(from)]) f.open_counts[ModeIndex(from)]--;
    reg.counts[ModeIndex(to)]++;
    f.open_counts[ModeIndex(to)]++;
  };
  move(old_mode, new_mode);
  if (!IbFile_SetOpenMode(f, *HighestMode(f), own_slot)) {
    move(new_mode, old_mode);
    return false;
  }
  return true;
}

namespace {

// The handle is opened again for a change of mode, and from its close until
// this process has its slots' lock bytes again a live user's slot reads as
// one whose holder is gone: another process opening the file, or counting
// its users, would roll the user back and free the slot under it. A second
// handle of the file holds the recovery lock across the change, which such
// a process must take before it rolls anyone back and which an open waits
// for before it looks at the slots again (IbFile_WaitForRecovery). Opened
// for reading only and sharing everything, it stands in the way of no mode
// of the file's own handle.
class SlotKeeper {
 public:
  SlotKeeper() = default;
  SlotKeeper(const SlotKeeper&) = delete;
  SlotKeeper& operator=(const SlotKeeper&) = delete;
  ~SlotKeeper() { Release(); }

  // False when the lock could not be had within the lock time-out (another
  // process rolls a crashed user back), or the file not opened again.
  bool Take(SharedInfobaseFile& f) {
    if (srv::ServerFile_Open(file_, srv::kServerFileShared, f.part().file.name) != 0) return false;
    sys::Clock& clock = f.part().clock ? *f.part().clock : sys::SystemClock();
    const uint32_t start = clock.Ticks();
    while (!srv::ServerFile_Lock(file_, kRecoveryLockOffset, 1)) {
      if (clock.Ticks() - start > IbFile_LockTimeout()) {
        srv::ServerFile_Close(file_);
        return false;
      }
      clock.Sleep(10);
    }
    held_ = true;
    return true;
  }

  void Release() noexcept {
    if (held_) srv::ServerFile_Unlock(file_, kRecoveryLockOffset, 1);
    held_ = false;
    srv::ServerFile_Close(file_);
  }

 private:
  srv::ServerFile file_;
  bool held_ = false;
};

// Whether this process holds a user slot of the file that a reopen would
// leave unlocked for a moment.
bool HoldsSlots(const SharedInfobaseFile& f, uint32_t own_slot) {
  if (own_slot != 0) return true;
  if (!f.bitmap_made) return false;
  return std::any_of(f.slot_bitmap.begin(), f.slot_bitmap.end(), [](uint32_t w) { return w != 0; });
}

}  // namespace

bool IbFile_SetOpenMode(SharedInfobaseFile& f, OpenMode new_mode, uint32_t own_slot) {
  IbFile_CountActiveUsers(f, own_slot);
  const OpenMode current = f.mode;
  if (new_mode == current) return true;
  // Lowered to reading at the open, it stays there: a raise would make the
  // file writable after all.
  if (new_mode > OpenMode::kRead && !IbFile_HasAllRecordsSet(f)) return false;
  SlotKeeper keeper;
  if (HoldsSlots(f, own_slot) && !keeper.Take(f)) return false;
  // Mode 2 is taken as mode 3: the file held alone, its users' slots held
  // as bits.
  if (new_mode >= OpenMode::kExclusive2) {
    // Crashed users count: their saves must be rolled back by a process
    // that shares the file, before anyone holds it alone.
    if (IbFile_CountSlotUsers(f, false, 0) > (own_slot ? 1u : 0u)) return false;
    if (!IbFile_ChangeMode(f.part(), new_mode)) {
      // The reopen lost the byte locks of the handle.
      if (own_slot && !f.bitmap_made) IbFile_TryLock(f.part(), kSlotLockBase + own_slot, 1);
      return false;
    }
    if (current < OpenMode::kExclusive2) {
      f.slot_bitmap = {};
      if (own_slot) f.slot_bitmap[own_slot / 32] |= 1u << (own_slot % 32);
      f.bitmap_made = true;
    }
    f.mode = new_mode;
    return true;
  }
  if (!IbFile_ChangeMode(f.part(), new_mode)) return false;
  bool held_slots = false;
  // From the reopen on, another process can take a slot, count this
  // process's users and ask for the lock-control file that exists only once
  // it is made below: the making lock, taken first, makes it wait for it.
  RangeLockGuard making;
  if (current >= OpenMode::kExclusive2 && f.bitmap_made && new_mode == OpenMode::kShared &&
      f.part().kind != kKindLock && IbFile_TryLock(f.part(), kLockFileMakingOffset, 1))
    making.Hold(f.part(), kLockFileMakingOffset, 1);
  if (current >= OpenMode::kExclusive2 && f.bitmap_made) {
    // The slots this process held as bits are held as lock bytes from now
    // on: a live user whose byte nobody holds would be taken for crashed and
    // rolled back by the next process that looks.
    const std::array<uint32_t, 4> bits = f.slot_bitmap;
    f.bitmap_made = false;
    f.slot_bitmap = {};
    for (uint32_t slot = kFirstUserSlot; slot <= kLastUserSlot; ++slot) {
      if (!(bits[slot / 32] & (1u << (slot % 32)))) continue;
      IbFile_TryLock(f.part(), kSlotLockBase + slot, 1);
      held_slots = true;
    }
  }
  keeper.Release();
  f.mode = new_mode;
  if (new_mode == OpenMode::kShared) {
    // The stand-in of the exclusive modes goes, so that the lock-control
    // file itself is attached when it is next needed.
    if (current >= OpenMode::kExclusive2) IbFile_ReleaseLockObject(f);
    // Users of the file that held it alone had none: the first shared user
    // makes sure it exists, as a first user does when taking its slot.
    if (held_slots && f.part().kind != kKindLock) IbFile_MakeSureOfLockFile(f);
    making.Release();
    if (IbFile_CountSlotUsers(f, true, kStageSaving) != 0)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2425, kMsgCrashedSaving, f.part().file.name);
  } else {
    IbFile_ReleaseLockObject(f);
  }
  return true;
}

namespace {

// Whether a recovery elsewhere could still undo the table block the view
// has just noted: only the save of a user in the saving stage is rolled
// back, and a save that has left it stays. Looked at after the block was
// taken in, and the block looked at again after that: a save that ended, or
// was rolled back, in between shows as no saver with another block on disk.
bool NotedBlockSettled(SharedInfobaseFile& f) {
  if (f.bitmap_made || !(f.part().file.mode & srv::kServerFileShared)) return true;  // no one else is in it
  try {
    if (IbFile_CountSlotUsers(f, false, kStageSaving) != 0) return false;
  } catch (const srv::ServerError&) {
    return false;
  }
  return f.table_view.Unchanged(f);
}

}  // namespace

void IbFile_Refresh(SharedInfobaseFile& f, bool run_handlers) {
  // As at an open: while another process writes a crashed save's images
  // back, the table block on disk and the pages under it are of two rounds,
  // and pages written back pass every check. A user already in the file
  // waits for that recovery before it takes the table block, and while it
  // holds a block that a recovery could still undo (one noted while a user
  // was saving): until the recovery writes the block before it back, the
  // look below finds the block unchanged. A user holding a block that no
  // recovery can undo needs no wait to go on with it: pages a recovery
  // writes back meanwhile are as they were under that block, those written
  // after it carry newer stamps, and a block written after it shows as a
  // change. Not for the lock-control file, whose own refreshes run inside
  // its changes.
  const bool others_recover = f.part().kind != kKindLock;
  // Most refreshes find nothing new: a look through the map costs no
  // system call. Anything else is checked in full, as before.
  TableView::Look look = f.table_view.Compare(f);
  if (others_recover && !(look == TableView::Look::kUnchanged && f.table_view.settled())) {
    IbFile_WaitForRecovery(f);
    look = f.table_view.Compare(f);
  }
  switch (look) {
    case TableView::Look::kUnchanged:
      break;
    case TableView::Look::kCut:
      // The map is made only once the header page is whole, and the system
      // never cuts a file below it: the file was damaged from outside.
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2434, kMsgCorrupt, f.part().file.name, 0u);
    case TableView::Look::kChanged:
      InfobaseFile_CheckChanges(f);
      f.table_view.Note(f);
      if (others_recover) f.table_view.set_settled(NotedBlockSettled(f));
      break;
  }
  if (!run_handlers) return;
  for (RefreshHandler* handler : std::vector<RefreshHandler*>(f.refresh_handlers)) {
    try {
      handler->Refresh(f);
    } catch (const srv::ServerError& e) {
      if (e.error_class() != srv::kErrPageOutOfDate) throw;
    }
  }
}

void IbFile_AddRefreshHandler(SharedInfobaseFile& f, RefreshHandler* handler) {
  f.refresh_handlers.push_back(handler);
}

void IbFile_RemoveRefreshHandler(SharedInfobaseFile& f, RefreshHandler* handler) {
  std::erase(f.refresh_handlers, handler);
}

// ---- Header fields ----

bool IbFile_NameStaysInFolder(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos) return false;
  // Every step of the name: one made only of dots (beyond ".") climbs.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view step = name.substr(start, end - start);
    if (step.size() >= 2 && step.find_first_not_of('.') == std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

void IbFile_CheckStoredName(SharedInfobaseFile& f, std::string_view name, std::string_view what) {
  if (IbFile_NameStaysInFolder(name)) return;
  srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2433,
                             "The %1!s! '%2!s!' in the infobase %3!s! names a file outside the infobase's folder.",
                             std::string(what), std::string(name), f.part().file.name);
}

void IbFile_GetControlFilePaths(SharedInfobaseFile& f, std::string* lock_name, std::string* backup_mask) {
  std::array<uint8_t, kStateBytes> state;
  ReadState(f, state);
  if (lock_name) *lock_name = Field(&state[kStateLockName], kStateLockNameBytes);
  if (backup_mask) *backup_mask = Field(&state[kStateBackupMask], kStateBackupMaskBytes);
}

void IbFile_SetControlFilePaths(SharedInfobaseFile& f, const std::string_view* lock_name,
                                const std::string_view* backup_mask, BackupJournal* log) {
  // Longer names would not leave room for their NUL.
  if (lock_name && lock_name->size() >= kStateLockNameBytes)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2426,
                               "The lock control file name '%1!s!' is longer than 23 characters.",
                               std::string(*lock_name));
  if (backup_mask && backup_mask->size() >= kStateBackupMaskBytes)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2427,
                               "The backup file name pattern '%1!s!' is longer than 29 characters.",
                               std::string(*backup_mask));
  // Stored, the names are read back by every later open, which cannot tell
  // them from a damaged file's and refuses one that leaves the folder: such
  // a name is refused here already, before it is stored.
  if (lock_name) IbFile_CheckStoredName(f, *lock_name, "lock control file name");
  if (backup_mask) IbFile_CheckStoredName(f, *backup_mask, "backup file name pattern");
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kStateLockOffset, kStateLockBytes, IbFile_LockTimeout(), guard);
  std::array<uint8_t, kStateBytes> state;
  ReadState(f, state);
  if (lock_name) PutField(&state[kStateLockName], kStateLockNameBytes, *lock_name);
  if (backup_mask) PutField(&state[kStateBackupMask], kStateBackupMaskBytes, *backup_mask);
  IbFile_WriteStateBlock(f.part(), state, log);
}

std::string IbFile_GetTitle(SharedInfobaseFile& f) {
  std::array<uint8_t, kTitleBytes> block;
  IbFile_ReadTitleBlock(f.part(), block);
  return Field(block.data(), kTitleMaxChars);
}

void IbFile_SetTitle(SharedInfobaseFile& f, std::string_view title) {
  std::array<uint8_t, kTitleBytes> block;
  IbFile_ReadTitleBlock(f.part(), block);
  PutField(block.data(), kTitleMaxChars + 1, title);
  IbFile_WriteTitleBlock(f.part(), block, nullptr);
}

// ---- Object identifiers ----

namespace {

constexpr uint16_t kMaxGrowth = 6;

[[noreturn]] void RaiseOverflow(SharedInfobaseFile& f, uint32_t location, uint32_t type) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgIdOverflow,
                         static_cast<int32_t>(type), f.part().file.name);
}

IdReservation* CacheEntry(SharedInfobaseFile& f, uint32_t type) {
  for (IdReservation& e : f.ids)
    if (e.type == type && type != 0) return &e;
  return nullptr;
}

// The table's row of the type, or a free row started at 1 (*made set);
// message 4104 when neither exists.
size_t TableRow(SharedInfobaseFile& f, std::array<uint8_t, kIdTableBytes>& table, uint32_t type,
                bool* made) {
  *made = false;
  size_t free_row = kIdTypes;
  for (size_t r = 0; r < kIdTypes; ++r) {
    const uint32_t t = Get32(&table[8 * r]);
    if (t == type) return r;
    if (t == 0 && free_row == kIdTypes) free_row = r;
  }
  if (free_row == kIdTypes) RaiseOverflow(f, 2428, type);
  Put32(&table[8 * free_row], type);
  Put32(&table[8 * free_row + 4], 1);
  *made = true;
  return free_row;
}

// Reserves `count` ids of the type in the header; the cache entry of the
// row gets them.
IdReservation& ReserveIds(SharedInfobaseFile& f, uint32_t type, uint32_t count) {
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kIdTableLockOffset, kIdTableLockBytes, IbFile_LockTimeout(), guard);
  std::array<uint8_t, kIdTableBytes> table;
  IbFile_ReadIdTable(f.part(), table);
  bool made = false;
  const size_t row = TableRow(f, table, type, &made);
  IdReservation& e = f.ids[row];
  if (e.type != type) e = IdReservation{};
  e.type = type;
  if (made) e.growth = 1;
  e.next = Get32(&table[8 * row + 4]);
  e.left = static_cast<uint16_t>(count);
  Put32(&table[8 * row + 4], e.next + count);
  IbFile_WriteIdTable(f.part(), table);
  return e;
}

// Sets the type's counter to `next` in the header and the cache (no ids
// left, growth 0). The header's counter never goes back: another process
// may have reserved past `next` meanwhile.
void SetNextId(SharedInfobaseFile& f, uint32_t type, uint32_t next, bool allow_lower) {
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kIdTableLockOffset, kIdTableLockBytes, IbFile_LockTimeout(), guard);
  std::array<uint8_t, kIdTableBytes> table;
  IbFile_ReadIdTable(f.part(), table);
  bool made = false;
  const size_t row = TableRow(f, table, type, &made);
  const uint32_t stored = Get32(&table[8 * row + 4]);
  const uint32_t value = allow_lower || made ? next : std::max(stored, next);
  Put32(&table[8 * row + 4], value);
  IbFile_WriteIdTable(f.part(), table);
  f.ids[row] = IdReservation{type, value, 0, 0};
}

// A new unique identifier for the file, after a type's counter wrapped.
void NewUniqueId(SharedInfobaseFile& f) {
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kIdTableLockOffset, kIdTableLockBytes, IbFile_LockTimeout(), guard);
  std::array<uint8_t, kIdBytes> block;
  IbFile_ReadIdBlock(f.part(), block);
  sys::Put64(&block[8], Random63());
  IbFile_WriteIdBlock(f.part(), block);
}

}  // namespace

uint32_t IbFile_AllocateIds(SharedInfobaseFile& f, uint32_t type, uint32_t count) {
  for (int wraps = 0;; ++wraps) {
    IdReservation* e = CacheEntry(f, type);
    if (!e) {
      e = &ReserveIds(f, type, count);
      e->growth = static_cast<uint16_t>(std::min<int>(e->growth + 1, kMaxGrowth));
    } else if (e->left < count) {
      const uint32_t run = std::max<uint32_t>(count, 1u << (2 * e->growth));
      e = &ReserveIds(f, type, run);
      e->growth = static_cast<uint16_t>(std::min<int>(e->growth + 1, kMaxGrowth));
    }
    // A run that reaches past the 32-bit counter has wrapped it.
    if (e->next != 0 && uint64_t{e->next} + count <= 0x100000000ull) {
      const uint32_t first = e->next;
      e->next += count;
      e->left = static_cast<uint16_t>(e->left - count);
      return first;
    }
    if (wraps == 1) RaiseOverflow(f, 2429, type);
    NewUniqueId(f);
    SetNextId(f, type, count, true);
  }
}

uint32_t IbFile_NextId(SharedInfobaseFile& f, uint32_t type) {
  IdReservation* e = CacheEntry(f, type);
  if (!e || e->left == 0) {
    const uint32_t run = e ? 1u << (2 * e->growth) : 1u;
    e = &ReserveIds(f, type, run);
    e->growth = static_cast<uint16_t>(std::min<int>(e->growth + 1, kMaxGrowth));
  }
  return e->next;
}

void IbFile_NoteUsedId(SharedInfobaseFile& f, uint32_t type, std::span<const uint32_t, 4> id) {
  if (id[1] != 0 || id[2] != f.part().unique[0] || id[3] != f.part().unique[1] || id[0] == 0xFFFFFFFFu) return;
  uint32_t next = 0;
  if (IdReservation* e = CacheEntry(f, type)) {
    next = e->next;
  } else {
    std::array<uint8_t, kIdTableBytes> table;
    IbFile_ReadIdTable(f.part(), table);
    for (size_t r = 0; r < kIdTypes; ++r)
      if (Get32(&table[8 * r]) == type) next = Get32(&table[8 * r + 4]);
  }
  if (id[0] + 1 >= next) SetNextId(f, type, id[0] + 1, false);
}

void IbFile_DropIdReservations(SharedInfobaseFile& f) {
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kIdTableLockOffset, kIdTableLockBytes, IbFile_LockTimeout(), guard);
  for (IdReservation& e : f.ids) {
    if (e.type == 0) continue;
    e.left = 0;
    e.growth = 0;
  }
}

// ---- Pages ----

uint32_t IbFile_AllocatePages(SharedInfobaseFile& f, uint32_t count) {
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kStateLockOffset, kStateLockBytes, IbFile_LockTimeout(), guard);
  std::array<uint8_t, kStateBytes> state;
  ReadState(f, state);
  const uint32_t pages = std::max(Get32(&state[kStatePageCount]), kFirstDataPage);
  const uint32_t head = Get32(&state[kStateFreeList]);
  uint32_t first = 0;
  if (count == 1 && head != 0) {
    std::array<uint8_t, kPageBytes> page;
    IbFile_ReadPageRaw(f.part(), head, page);
    const uint32_t next = Get32(&page[kPageFreeLinkOffset]);
    // A damaged list must not hand out the header, the slot table, a page
    // beyond the file or the same page twice.
    if (!PageCheck_Verify(sys::Get16(&page[kPageCheckOffset]),
                          std::span<const uint8_t>(page).subspan(kPageDataOffset),
                          IbFile_PageSeed(f.part(), head)) ||
        PageKind(page.data()) != kPageKindFreed || head < kFirstDataPage || head >= pages ||
        next == head || (next != 0 && (next < kFirstDataPage || next >= pages)))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2430, kMsgCorrupt, f.part().file.name, head);
    first = head;
    Put32(&state[kStateFreeList], next);
  } else {
    if (uint64_t{pages} + count > 0xFFFFFFFFull)
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2431,
                                 "The file '%1!s!' cannot grow by %2!lu! more pages.", f.part().file.name,
                                 count);
    first = pages;
    Put32(&state[kStatePageCount], pages + count);
  }
  if (Get32(&state[kStatePageCount]) < kFirstDataPage) Put32(&state[kStatePageCount], pages);
  IbFile_WriteStateBlock(f.part(), state, nullptr);
  return first;
}

void IbFile_FreePages(SharedInfobaseFile& f, uint32_t first, uint32_t count, uint32_t stamp) {
  if (count == 0) return;
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kStateLockOffset, kStateLockBytes, IbFile_LockTimeout(), guard);
  std::array<uint8_t, kStateBytes> state;
  ReadState(f, state);
  const uint32_t pages = std::max(Get32(&state[kStatePageCount]), kFirstDataPage);
  if (first < kFirstDataPage || uint64_t{first} + count > pages)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2432,
                               "Pages %1!lu! to %2!lu! are not pages of the file '%3!s!'.", first,
                               first + count - 1, f.part().file.name);
  if (first + count == pages) {
    Put32(&state[kStatePageCount], first);
  } else {
    uint32_t link = Get32(&state[kStateFreeList]);
    for (uint32_t p = first; p < first + count; ++p) {
      // Built from zero: a freed page carries nothing of what it held, nor
      // of any other buffer.
      std::array<uint8_t, kPageBytes> page{};
      sys::Put16(&page[kPageKindOffset], kPageKindFreed);
      Put32(&page[kPageStampOffset], stamp);
      Put32(&page[kPageFreeLinkOffset], link);
      InfobaseFile_WritePage(f, p, page);
      link = p;
    }
    Put32(&state[kStateFreeList], first + count - 1);
  }
  IbFile_WriteStateBlock(f.part(), state, nullptr);
  IbFile_SetSize(f.part(), uint64_t{Get32(&state[kStatePageCount])} * kPageBytes);
}

void IbFile_GetAllocation(SharedInfobaseFile& f, uint32_t* pages, uint32_t* head) {
  std::array<uint8_t, kStateBytes> state;
  ReadState(f, state);
  *pages = Get32(&state[kStatePageCount]);
  *head = Get32(&state[kStateFreeList]);
}

bool IbFile_RestoreAllocation(SharedInfobaseFile& f, uint32_t pages, uint32_t head) {
  RangeLockGuard guard;
  IbFile_LockWait(f.part(), kStateLockOffset, kStateLockBytes, IbFile_LockTimeout(), guard);
  std::array<uint8_t, kStateBytes> state;
  ReadState(f, state);
  const uint32_t now = std::max(Get32(&state[kStatePageCount]), kFirstDataPage);
  if (pages < kFirstDataPage || pages > now) return false;
  // The pages taken off the free list since lead from the old head to the
  // present one; each must still be a freed page (a save cut short may have
  // written some before it was undone, and a list through them would hand
  // out damage).
  const uint32_t present = Get32(&state[kStateFreeList]);
  uint32_t steps = 0;
  for (uint32_t p = head; p != present;) {
    if (p < kFirstDataPage || p >= pages || ++steps > pages) return false;
    std::array<uint8_t, kPageBytes> page;
    IbFile_ReadPageRaw(f.part(), p, page);
    if (!PageCheck_Verify(sys::Get16(&page[kPageCheckOffset]), std::span<const uint8_t>(page).subspan(kPageDataOffset),
                          IbFile_PageSeed(f.part(), p)) ||
        PageKind(page.data()) != kPageKindFreed)
      return false;
    p = Get32(&page[kPageFreeLinkOffset]);
  }
  if (Get32(&state[kStatePageCount]) == pages && Get32(&state[kStateFreeList]) == head) return true;
  Put32(&state[kStatePageCount], pages);
  Put32(&state[kStateFreeList], head);
  IbFile_WriteStateBlock(f.part(), state, nullptr);
  IbFile_SetSize(f.part(), uint64_t{pages} * kPageBytes);
  return true;
}

}  // namespace kelto::store

// The data file: open, change stamps and the clean-page cache, the user page.
// Locations 5140-5169.
#include "server/legacy/v3_data_file.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/ticks.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_file_container.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_side_files.h"

#include <unistd.h>

namespace kelto::legacy {

namespace {

// Kept to 32 bits on purpose: callers compare times by unsigned subtraction, so an elapsed time
// stays right even when the value wraps.
uint32_t Seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// A mode with no case of its own gets the read-only flags, so an unexpected value never asks for
// write access.
uint16_t FlagsOf(uint16_t mode) {
  switch (mode) {
    case kV3SharedUpdate: return 0x23;
    case kV3Exclusive: return 0x62;
    case kV3CreateExclusive: return 0x12;
    case kV3CreateShared: return 0x13;
    default: return kV3FileShared;  // read only, shared with writers
  }
}

// Slot 0 would lie over the page's own first bytes (the page type is at offset 6), so real slots
// start at 1 and a link of 0 can mean "not in the queue".
uint8_t* SlotAt(uint8_t* page, uint32_t slot) { return page + slot * kV3SlotBytes; }

}  // namespace

// Close can raise a ServerError when the file itself is closed; it is swallowed here because an
// exception leaving a destructor would end the program.
V3DataFile::~V3DataFile() {
  try {
    Close();
  } catch (const srv::ServerError&) {
  }
}

// The steps depend on one another: the version block is read with a fixed mask and supplies the
// minor version, variant and identity; these settle the key; only with the key can the state and
// info blocks be read. A ServerError on the way closes the file again and goes on to the caller.
void V3DataFile::Open(std::string_view path, uint16_t mode, const V3OpenOptions& options) {
  Close();
  const uint16_t flags = FlagsOf(mode);
  file_.Open(flags, path);
  try {
    V3Created made;
    if (mode == kV3CreateExclusive || mode == kV3CreateShared) {
      V3CreateOptions create = options.create;
      // A key of 0 in the create options means none was given there; the opener's key then becomes
      // the key of the new file.
      if (create.opener_key == 0) create.opener_key = options.opener_key;
      made = V3Header_Create(file_, create);
      // Remembered until Close: it lets this open pass the unfinished-creation test below and
      // makes it use the key that the creation returned.
      created_ = true;
    }
    minor_ = V3Header_Check(file_);
    // Provisional values, good enough to read the version block; the real minor version, variant
    // and key replace them before any block that needs the key is read.
    hf_ = V3HeaderFile{&file_, 16, 0, 0};
    uint8_t version[kV3VersionBlockBytes];
    V3HeaderBlock_Read(hf_, kV3VersionBlock, version, kV3VersionBlockBytes, kV3VersionMask);
    uint8_t header[kV3HeaderBlockBytes];
    V3HeaderBlock_Read(hf_, kV3HeaderBlock, header, kV3HeaderBlockBytes, 0);
    hf_.minor = sys::Get16(version + kV3VbMinor);
    hf_.variant = sys::Get16(version + kV3VbVariant) == 1 ? 1 : 0;
    identity1_ = sys::Get32(version + kV3VbIdentity1);
    identity2_ = sys::Get32(version + kV3VbIdentity2);
    kind_ = sys::Get16(version + kV3VbKind);
    value_a_ = sys::Get16(version + kV3VbValueA);
    value_b_ = sys::Get16(version + kV3VbValueB);
    value_c_ = sys::Get16(version + kV3VbValueC);
    // For minor versions below 16, or variant 1, the key is the low 16 bits of the first identity:
    // 0x12345678 gives 0x5678. Otherwise it cannot be derived from the file and comes from the
    // creation or from the caller.
    hf_.key = (hf_.minor < 16 || hf_.variant == 1) ? static_cast<uint16_t>(identity1_)
                                                  : (created_ ? made.key : options.opener_key);
    // A file whose creation never finished is refused but left in place: the
    // opener may be a viewer that only reads, and the file is not its to remove.
    if (sys::Get32(header + kV3HbMagic) == kV3MagicCreating && !created_) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5140, kMsgNotFinished, file_.display_name());
    }
    // The extra zero byte ends the text even when the client name fills its whole field. A file
    // with an empty client name opens for every client.
    char client[kV3VbClientBytes + 1] = {};
    std::memcpy(client, version + kV3VbClient, kV3VbClientBytes);
    if (client[0] != 0 && options.client != client) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5141, kV3MsgWrongClient, file_.display_name());
    }
    // The mode kept is what the file really granted, not what was asked. Later code relies on the
    // numeric order: up to kV3SharedUpdate a user's liveness is a byte lock in the file, above it
    // a bit in users_.
    mode_ = mode;
    if (!file_.writable()) {
      mode_ = kV3ReadOnly;
    } else if (mode_ > kV3SharedUpdate && file_.shared()) {
      mode_ = kV3SharedUpdate;
    }
    // A counter of 0 tells TakeState that no state has been taken yet, so the first Refresh
    // records every stamp without comparing it.
    counter_ = 0;
    stamps_.fill(0);
    Refresh();
    uint8_t info[kV3InfoBlockBytes];
    ReadInfoBlock(info);
    uint8_t information[kV3InformationBlockBytes];
    V3HeaderBlock_Read(hf_, kV3InformationBlock, information, kV3InformationBlockBytes, hf_.key);
    users_.fill(0);
    if (mode_ == kV3SharedUpdate || mode_ == kV3Exclusive) RecoverCrashedUsers();
    // Tested in every mode, including read only, where no recovery was tried: a dead user still in
    // the saving state means a save that was cut short, and the file is refused.
    if (CountUsers(true, kV3SlotSaving) != 0) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5142, kV3MsgCrashedSavers, file_.display_name());
    }
  } catch (...) {
    cache_.clear();
    file_.Close();
    throw;
  }
}

// The lock file is detached first, because that still needs the open file for its locks, info
// block and user count. Slots should be unregistered before this call: any user still in the page
// keeps the lock file in place.
void V3DataFile::Close() {
  if (!lock_path_.empty()) {
    try {
      DetachLockFile();
    } catch (const srv::ServerError&) {
    }
    lock_path_.clear();
  }
  // Each unlock has its own try, so one failure does not leave the remaining liveness bytes held.
  for (uint32_t slot = kV3FirstUserSlot; slot <= kV3LastUserSlot; ++slot) {
    if (liveness_[slot] != 0) {
      try {
        file_.Unlock(kV3UserLockBytes + slot, 1);
      } catch (const srv::ServerError&) {
      }
      liveness_[slot] = 0;
    }
  }
  cache_.clear();
  // Ids reserved but not handed out are dropped here, not given back to the file, so gaps in the
  // numbering are normal.
  id_ranges_.clear();
  id_exponent_.clear();
  file_.Close();
  created_ = false;
}

// ---- Change stamps ----

void V3DataFile::TakeState(const uint8_t* state) {
  // Roots are 6-byte entries, a 2-byte id and a 4-byte value. They are taken before the early
  // return below, so they are replaced on every call.
  for (size_t i = 0; i < kV3RootCount; ++i) {
    roots_[i] = {sys::Get16(state + kV3SbRoots + 6 * i), sys::Get32(state + kV3SbRoots + 6 * i + 2)};
  }
  const uint32_t counter = sys::Get32(state + kV3SbCounter);
  // An unchanged counter means no save since the last state, so the stamps need no comparing.
  if (counter == counter_ && counter_ != 0) return;
  // Each stamp covers the pages with the same number modulo 256. When stamp 3 changes, pages 3,
  // 259 and 515 leave the cache if present, whether or not each of them was rewritten.
  for (uint32_t g = 0; g < 256; ++g) {
    uint16_t stamp = sys::Get16(state + 2 * g);
    if (stamp != stamps_[g] && counter_ != 0) {
      for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->first % 256 == g ? cache_.erase(it) : std::next(it);
      }
    }
    stamps_[g] = stamp;
  }
  counter_ = counter;
}

// Brings the snapshot up to date: the page limit from the file size, then roots, stamps and
// counter from the state block. Cached pages whose stamp has changed are dropped, so the next
// ReadPage fetches them anew.
void V3DataFile::Refresh() {
  page_limit_ = static_cast<uint32_t>(std::min<uint64_t>(file_.Size() / kV3PageBytes, 0xFFFFFFFFu));
  uint8_t state[kV3StateBlockBytes];
  ReadStateBlock(state);
  TakeState(state);
}

// The cache and all callers share the same bytes, so a change made through the pointer shows to
// every holder. A caller's pointer stays valid after the cache drops the page.
std::shared_ptr<std::array<uint8_t, 4096>> V3DataFile::ReadPage(uint32_t page) {
  auto it = cache_.find(page);
  if (it != cache_.end()) return it->second;
  // Pages 0 to 2 are not served here; the user page, page 1, is read directly. A page past the
  // known limit is checked against the current size before it is refused, since the file may have
  // grown since the last Refresh.
  if (page < 3 || (page >= page_limit_ && static_cast<uint64_t>(page) * kV3PageBytes >= file_.Size())) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5143, kMsgCorrupt, file_.display_name(), page);
  }
  auto bytes = std::make_shared<std::array<uint8_t, 4096>>();
  V3Page_Read(hf_, page, bytes->data());
  const uint32_t started = Seconds();
  // Offset 2 of a page holds the counter of the save that wrote it. With counter_ at 40 and a page
  // marked 41, the loop refreshes and rereads until the state block has reached the page's number.
  // Only then is the page cached.
  while (sys::Get32(bytes->data() + 2) > counter_) {
    // Written by another program's save after our snapshot: wait for its
    // state block.
    if (Seconds() - started >= kV3StampWaitSeconds) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5144, kV3MsgSaveTooLong);
    }
    sys::Sleep(100);
    Refresh();
    V3Page_Read(hf_, page, bytes->data());
  }
  cache_[page] = bytes;
  return bytes;
}

// An id of 0 marks an unused entry and is never matched. A missing root also answers 0, so a
// caller cannot tell it from a root whose value is 0.
uint32_t V3DataFile::RootGet(uint16_t id) const {
  for (const auto& [key, value] : roots_) {
    if (key == id && id != 0) return value;
  }
  return 0;
}

// ---- Header blocks ----

void V3DataFile::ReadStateBlock(uint8_t* block) {
  V3HeaderBlock_Read(hf_, kV3StateBlock, block, kV3StateBlockBytes, hf_.key);
}
void V3DataFile::WriteStateBlock(uint8_t* block) {
  V3HeaderBlock_Write(hf_, kV3StateBlock, block, kV3StateBlockBytes, hf_.key);
}
void V3DataFile::ReadInfoBlock(uint8_t* block) {
  V3HeaderBlock_Read(hf_, kV3InfoBlock, block, kV3InfoBlockBytes, hf_.key);
}
void V3DataFile::WriteInfoBlock(uint8_t* block) {
  V3HeaderBlock_Write(hf_, kV3InfoBlock, block, kV3InfoBlockBytes, hf_.key);
}

// Each output may be null and is then skipped; identity must have room for two values. Texts are
// cut at 127 bytes, so one without a terminator does not run on through the block.
void V3DataFile::ReadInfo(uint32_t* identity, uint32_t* counter, std::string* name, std::string* title) {
  uint8_t info[kV3InfoBlockBytes];
  ReadInfoBlock(info);
  auto text = [&](uint32_t at) {
    const char* s = reinterpret_cast<const char*>(info + at);
    return std::string(s, strnlen(s, 127));
  };
  if (identity != nullptr) {
    identity[0] = sys::Get32(info + kV3IbRelatedId);
    identity[1] = sys::Get32(info + kV3IbRelatedId + 4);
  }
  if (counter != nullptr) *counter = sys::Get32(info + kV3IbRelatedCounter);
  if (name != nullptr) *name = text(kV3IbRelatedName);
  if (title != nullptr) *title = text(0);
}

// ---- Object ids ----

uint32_t V3DataFile::NextObjectId(uint16_t type) {
  // Ids are reserved in the file in growing batches and handed out from memory. For a type already
  // in the table with next id 100, the first call takes 100 and writes 101; the second reserves
  // 101 to 104 and writes 105. Batches then grow to 16, 64, 256, 1024 and 4096, where they stay.
  auto& range = id_ranges_[type];
  if (range.second == 0) {
    // The lock spans both the read and the write of the table, so two programs cannot reserve the
    // same ids.
    file_.Lock(kV3VersionBlock, kV3VersionBlockBytes);
    try {
      uint8_t version[kV3VersionBlockBytes];
      V3HeaderBlock_Read(hf_, kV3VersionBlock, version, kV3VersionBlockBytes, kV3VersionMask);
      uint8_t* entry = nullptr;
      bool fresh = false;
      for (size_t i = 0; i < kV3RootCount && entry == nullptr; ++i) {
        uint8_t* e = version + kV3VbIdTable + 6 * i;
        if (sys::Get16(e) == type) entry = e;
      }
      // A free entry is claimed only after the whole table was searched for the type; claiming the
      // first gap at once could give one type two entries and repeat its ids.
      for (size_t i = 0; i < kV3RootCount && entry == nullptr; ++i) {
        uint8_t* e = version + kV3VbIdTable + 6 * i;
        if (sys::Get16(e) == 0) {
          entry = e;
          fresh = true;
          sys::Put16(e, type);
          sys::Put32(e + 2, 1);
        }
      }
      if (entry == nullptr) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5145, kV3MsgIdsExhausted, file_.display_name());
      }
      auto e = id_exponent_.find(type);
      uint32_t size;
      if (e == id_exponent_.end()) {
        size = 1;
        // A type new to the table starts at id 1 and skips a step: its second batch is 16 ids
        // instead of 4.
        id_exponent_[type] = fresh ? 2 : 1;
      } else {
        size = 1u << (2 * e->second);
        if (e->second < 6) ++e->second;
      }
      range = {sys::Get32(entry + 2), size};
      sys::Put32(entry + 2, range.first + size);
      V3HeaderBlock_Write(hf_, kV3VersionBlock, version, kV3VersionBlockBytes, kV3VersionMask);
    } catch (...) {
      file_.Unlock(kV3VersionBlock, kV3VersionBlockBytes);
      throw;
    }
    file_.Unlock(kV3VersionBlock, kV3VersionBlockBytes);
  }
  --range.second;
  return range.first++;
}

// ---- The user page ----

void V3DataFile::ReadUserPage(uint8_t* page) {
  // Read from the file every time, past the page cache, because other programs change their slots
  // without touching the change stamps checked there.
  V3Page_Read(hf_, 1, page);
  if (sys::Get16(page + 6) != kV3PageUser) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5146, kMsgCorrupt, file_.display_name(), 1u);
  }
  // Queue links name slots 1 to 125; anything else is damage.
  for (uint32_t s = 1; s <= kV3LastUserSlot; ++s) {
    uint8_t* rec = SlotAt(page, s);
    // Links are checked here so that the queue code can use them as slot numbers without testing
    // them again.
    if (rec[8] > kV3LastUserSlot || rec[9] > kV3LastUserSlot || rec[11] > kV3SlotSaving) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5146, kMsgCorrupt, file_.display_name(), 1u);
    }
  }
}

// Writes the whole page, so callers hold the user page lock from the read to this write; otherwise
// a slot changed by another program in between would be put back to its old content.
void V3DataFile::WriteUserPage(const uint8_t* page) { V3Page_Write(hf_, 1, page); }

// Claims the first free slot and answers its number. A slot is free when the first byte of its
// name, offset 12, is zero.
uint32_t V3DataFile::RegisterUser(std::string_view name) {
  uint8_t page[kV3PageBytes];
  LockUserPage();
  uint32_t slot = 0;
  try {
    ReadUserPage(page);
    const bool locks = mode_ <= kV3SharedUpdate && file_.shared();
    for (uint32_t s = kV3FirstUserSlot; s <= kV3LastUserSlot && slot == 0; ++s) {
      // A free slot whose liveness byte another program still holds (one
      // recovering it, or its user between leaving and letting go) is passed.
      if (SlotAt(page, s)[12] == 0 && !(locks && file_.IsLocked(kV3UserLockBytes + s, 1))) slot = s;
    }
    if (slot == 0) {
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5147, kMsgNoFreeSlot, file_.display_name());
    }
    // The liveness byte is taken before the slot shows in the page, so that
    // no other program sees the slot in use and its user dead, and recovers
    // (frees) a user that is only registering.
    if (mode_ <= kV3SharedUpdate) {
      file_.Lock(kV3UserLockBytes + slot, 1);
      liveness_[slot] = 1;
    }
    uint8_t* rec = SlotAt(page, slot);
    rec[8] = rec[9] = 0;
    rec[10] = kV3NoLog;
    rec[11] = kV3SlotRegistered;
    std::memset(rec + 12, 0, 20);
    // At most 19 bytes are copied into the 20 cleared ones, so the name always ends in a zero.
    std::memcpy(rec + 12, name.data(), std::min<size_t>(name.size(), 19));
    // An empty name would leave the slot looking free, hence the placeholder.
    if (rec[12] == 0) rec[12] = '?';
    WriteUserPage(page);
  } catch (...) {
    if (slot != 0 && liveness_[slot] != 0) {
      liveness_[slot] = 0;
      try {
        file_.Unlock(kV3UserLockBytes + slot, 1);
      } catch (const srv::ServerError&) {
      }
    }
    UnlockUserPage();
    throw;
  }
  UnlockUserPage();
  // Without shared access no byte lock is taken, and the user is marked alive in memory only: slot
  // 37 is bit 5 of users_[1].
  if (mode_ > kV3SharedUpdate) users_[slot / 32] |= 1u << (slot % 32);
  return slot;
}

// The reverse order of RegisterUser: the slot is cleared in the page before its liveness byte is
// let go, so no other program finds it in use with a dead owner and starts to recover it. A slot
// number out of range is ignored.
void V3DataFile::UnregisterUser(uint32_t slot) {
  if (slot < kV3FirstUserSlot || slot > kV3LastUserSlot) return;
  uint8_t page[kV3PageBytes];
  LockUserPage();
  try {
    ReadUserPage(page);
    uint8_t* rec = SlotAt(page, slot);
    // The first 8 bytes of the slot are left as they are. The log byte is set apart because "no
    // log" has its own value.
    std::memset(rec + 8, 0, kV3SlotBytes - 8);
    rec[10] = kV3NoLog;
    WriteUserPage(page);
  } catch (...) {
    UnlockUserPage();
    throw;
  }
  UnlockUserPage();
  if (liveness_[slot] != 0) {
    file_.Unlock(kV3UserLockBytes + slot, 1);
    liveness_[slot] = 0;
  }
  users_[slot / 32] &= ~(1u << (slot % 32));
}

// Answers whether the slot is in use; out is filled in either case. The slot number is not
// checked, so the caller must pass a valid one.
bool V3DataFile::ReadSlot(uint32_t slot, V3Slot& out) {
  uint8_t page[kV3PageBytes];
  ReadUserPage(page);
  const uint8_t* rec = SlotAt(page, slot);
  out.previous = rec[8];
  out.next = rec[9];
  out.log = rec[10];
  out.state = rec[11];
  out.name.assign(reinterpret_cast<const char*>(rec + 12), strnlen(reinterpret_cast<const char*>(rec + 12), 20));
  return rec[12] != 0;
}

// A null pointer leaves that field as it is, so log and state can be changed separately or in one
// write.
void V3DataFile::WriteSlot(uint32_t slot, const uint8_t* log, const uint8_t* state) {
  uint8_t page[kV3PageBytes];
  LockUserPage();
  try {
    ReadUserPage(page);
    uint8_t* rec = SlotAt(page, slot);
    if (log != nullptr) rec[10] = *log;
    if (state != nullptr) rec[11] = *state;
    WriteUserPage(page);
  } catch (...) {
    UnlockUserPage();
    throw;
  }
  UnlockUserPage();
}

// The queue is a ring of slot links through slot 1, whose links are bytes 40 (tail) and 41 (head);
// both are 1 when it is empty. If slot 5 enters, head and tail become 5; if 7 follows, 5's next
// and the tail become 7 and the head stays 5. A slot may save once it is the head.
void V3DataFile::EnterSaveQueue(uint32_t slot) {
  uint8_t page[kV3PageBytes];
  bool was_empty;
  LockUserPage();
  try {
    ReadUserPage(page);
    was_empty = page[41] == 1;
    uint8_t tail = page[40];
    uint8_t* rec = SlotAt(page, slot);
    rec[9] = 1;
    rec[8] = tail;
    rec[11] = kV3SlotQueued;
    SlotAt(page, tail)[9] = static_cast<uint8_t>(slot);
    page[40] = static_cast<uint8_t>(slot);
    WriteUserPage(page);
  } catch (...) {
    UnlockUserPage();
    throw;
  }
  UnlockUserPage();
  if (!was_empty) {
    const uint32_t head = page[41];
    // A dead user at the head would not leave by itself and would hold up everyone behind it, so
    // its recovery is tried before waiting.
    if (head != slot && head >= kV3FirstUserSlot && !SlotAlive(head)) RecoverSlot(head);
    const uint32_t started = Seconds();
    for (;;) {
      ReadUserPage(page);
      if (page[41] == slot) break;
      if (Seconds() - started >= kV3QueueSeconds) {
        // The slot is unlinked before the error is raised; left in the ring, it would reach the
        // head later and block the others.
        LeaveSaveQueue(slot);
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5148, kV3MsgSaveQueueTimeout,
                               file_.display_name());
      }
      sys::Sleep(100);
    }
  }
  // The saves that went before have changed the file, so the snapshot is renewed before this user
  // starts its own.
  Refresh();
}

void V3DataFile::LeaveSaveQueue(uint32_t slot) {
  uint8_t page[kV3PageBytes];
  for (int attempt = 0;; ++attempt) {
    try {
      LockUserPage();
      try {
        ReadUserPage(page);
        uint8_t* rec = SlotAt(page, slot);
        const uint8_t prev = rec[8], next = rec[9];
        // Both links are 0 when the slot is not queued, and the unlinking is skipped. If 5 leaves
        // the ring 1, 5, 7, slot 1's next becomes 7 and 7's previous becomes 1, which makes 7 the
        // head.
        if (prev != 0 || next != 0) {
          SlotAt(page, prev)[9] = next;
          SlotAt(page, next)[8] = prev;
        }
        rec[8] = rec[9] = 0;
        rec[11] = kV3SlotRegistered;
        WriteUserPage(page);
      } catch (...) {
        UnlockUserPage();
        throw;
      }
      UnlockUserPage();
      return;
    } catch (const srv::ServerError&) {
      // A slot that stays queued stops every later saver, so a failure is retried 50 times, 100 ms
      // apart, before it reaches the caller.
      if (attempt >= 50) throw;
      sys::Sleep(100);
    }
  }
}

// A byte lock can be seen by other programs and so is used in the shared modes; in the others a
// bit in this object is enough. SlotAlive asks in the same two ways.
void V3DataFile::TakeLiveness(uint32_t slot) {
  if (mode_ <= kV3SharedUpdate) {
    file_.Lock(kV3UserLockBytes + slot, 1);
    liveness_[slot] = 1;
  } else {
    users_[slot / 32] |= 1u << (slot % 32);
  }
}

bool V3DataFile::SlotAlive(uint32_t slot) {
  if (mode_ <= kV3SharedUpdate) return file_.IsLocked(kV3UserLockBytes + slot, 1) != 0;
  return (users_[slot / 32] & (1u << (slot % 32))) != 0;
}

// Counts slots in use whose state is at least min_state, or only those among them whose owner is
// dead. Free slots never count, whatever their state byte holds.
uint32_t V3DataFile::CountUsers(bool only_dead, uint8_t min_state) {
  uint8_t page[kV3PageBytes];
  ReadUserPage(page);
  uint32_t count = 0;
  for (uint32_t s = kV3FirstUserSlot; s <= kV3LastUserSlot; ++s) {
    const uint8_t* rec = SlotAt(page, s);
    if (rec[12] == 0 || rec[11] < min_state) continue;
    if (!only_dead || !SlotAlive(s)) ++count;
  }
  return count;
}

// Answers the number of live users, or -1 when the file is read only and nothing can be recovered.
// A slot whose recovery failed is not counted as live.
int V3DataFile::RecoverCrashedUsers() {
  if (mode_ == kV3ReadOnly) return -1;
  int live = 0;
  uint8_t page[kV3PageBytes];
  for (uint32_t s = kV3FirstUserSlot; s <= kV3LastUserSlot; ++s) {
    // Read again for each slot, since recovering an earlier one may have changed the page.
    ReadUserPage(page);
    if (SlotAt(page, s)[12] == 0) continue;
    if (SlotAlive(s)) {
      ++live;
    } else {
      RecoverSlot(s);
    }
  }
  return live;
}

void V3DataFile::RecoverSlot(uint32_t slot) {
  // Any failure leaves the slot in use; it is then counted at open.
  try {
    V3FileContainer container;
    container.AttachSlot(*this, slot);
    container.OpenLevel();
    container.CloseLevelDrop();
  } catch (const srv::ServerError&) {
    // The slot's liveness byte taken for the recovery is let go again: held,
    // it made the dead user look alive, to this open (which then went on
    // over a half-rolled-back file instead of refusing it) and to every
    // other program.
    if (liveness_[slot] != 0) {
      liveness_[slot] = 0;
      try {
        file_.Unlock(kV3UserLockBytes + slot, 1);
      } catch (const srv::ServerError&) {
      }
    }
    users_[slot / 32] &= ~(1u << (slot % 32));
  }
}

// ---- The lock control file ----

namespace {

// From minor version 14 on, a "lock" subfolder is used when there is one; otherwise the lock file
// lies beside the infobase.
std::string LockFolder(const std::string& folder, uint16_t minor) {
  if (minor >= 14) {
    std::string sub = V3Path_FindSubfolder(folder, "lock");
    if (!sub.empty()) return sub;
  }
  return folder;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether a file is a lock control file serving the infobase of this
// identity. The name recorded in an infobase is only a hint: the file of that
// name may since belong to another infobase, or be no lock file at all (a
// damaged or hostile info block), and such a file is not ours to remove.
bool IsOwnLockFile(const std::string& path, uint32_t identity1, uint32_t identity2) {
  try {
    V3DataFile lock;
    lock.Open(path, kV3ReadOnly);
    if (lock.kind() != kV3KindLock) return false;
    uint8_t info[kV3InfoBlockBytes];
    lock.ReadInfoBlock(info);
    return sys::Get32(info + kV3IbRelatedId) == identity1 && sys::Get32(info + kV3IbRelatedId + 4) == identity2;
  } catch (const srv::ServerError&) {
    return false;
  }
}

}  // namespace

void V3DataFile::AttachLockFile() {
  if (!lock_path_.empty()) return;
  std::string folder;
  std::string base = V3Path_ShortName(path(), &folder);
  // Cut at the first dot: "orders.old.nfo" gives "orders". Without a dot the whole name stays.
  base = base.substr(0, base.find('.'));
  const std::string lock_folder = LockFolder(folder, hf_.minor);
  // Held until the name is settled, so that two programs attaching at once do not each make a lock
  // file.
  file_.Lock(kV3InfoBlock, kV3InfoBlockBytes - 0);
  try {
    uint8_t info[kV3InfoBlockBytes];
    ReadInfoBlock(info);
    char name[kV3IbLockNameBytes + 1] = {};
    std::memcpy(name, info + kV3IbLockName, kV3IbLockNameBytes);
    std::string recorded;
    if (name[0] != 0) {
      // Only names without folders are taken from the file.
      std::string n(name);
      if (n.find_first_of("/\\") == std::string::npos && n != "." && n != "..") {
        if (FileExists(lock_folder + "/" + n)) recorded = lock_folder + "/" + n;
        else if (FileExists(folder + "/" + n)) recorded = folder + "/" + n;
      }
      // The count includes the caller's own slot if it has registered, so 1 still means that
      // nobody else is using the infobase.
      const bool alone = CountUsers(false, kV3SlotRegistered) <= 1;
      if (alone && !recorded.empty()) {
        // Stale: left by a user who is gone. Removed when it is ours; either
        // way a new one is made.
        if (IsOwnLockFile(recorded, identity1_, identity2_)) ::unlink(recorded.c_str());
        recorded.clear();
      }
    }
    if (!recorded.empty()) {
      V3DataFile lock;
      lock.Open(recorded, kV3ReadOnly);
      uint8_t lock_info[kV3InfoBlockBytes];
      lock.ReadInfoBlock(lock_info);
      // Others are using the infobase here, so a recorded file with another identity is an error
      // and is not replaced.
      if (sys::Get32(lock_info + kV3IbRelatedId) != identity1_ || sys::Get32(lock_info + kV3IbRelatedId + 4) != identity2_) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5149, kV3MsgLockFileForeign);
      }
      lock_path_ = recorded;
    } else {
      // The same new number goes into the lock file and the info block: 7 becomes 8 in both.
      const uint32_t generation = sys::Get32(info + kV3IbLockGeneration) + 1;
      V3OpenOptions o;
      o.create.kind = kV3KindLock;
      o.create.minor = 10;
      o.create.value_a = 3;
      o.create.value_b = 10;
      V3DataFile lock;
      lock.Open(lock_folder + "/" + base + ".L??", kV3CreateShared, o);
      uint8_t lock_info[kV3InfoBlockBytes];
      lock.ReadInfoBlock(lock_info);
      sys::Put32(lock_info + kV3IbRelatedId, identity1_);
      sys::Put32(lock_info + kV3IbRelatedId + 4, identity2_);
      sys::Put32(lock_info + kV3IbRelatedCounter, generation);
      lock.WriteInfoBlock(lock_info);
      lock_path_ = lock.path();
      lock.Close();
      // Only the last part of the path is recorded, since attaching accepts no name with a folder
      // in it. The name is written to the info block last, after the lock file has been filled in
      // and closed.
      std::string made = lock_path_.substr(lock_path_.find_last_of('/') + 1);
      std::memset(info + kV3IbLockName, 0, kV3IbLockNameBytes);
      std::memcpy(info + kV3IbLockName, made.data(), std::min<size_t>(made.size(), kV3IbLockNameBytes));
      sys::Put32(info + kV3IbLockGeneration, generation);
      WriteInfoBlock(info);
    }
  } catch (...) {
    file_.Unlock(kV3InfoBlock, kV3InfoBlockBytes - 0);
    throw;
  }
  file_.Unlock(kV3InfoBlock, kV3InfoBlockBytes - 0);
}

// The last one out removes the lock file, so the caller's own slot must already be unregistered.
// The info block lock covers both the removal and the clearing of the name, which keeps an
// attaching program from picking up a file about to vanish.
void V3DataFile::DetachLockFile() {
  file_.Lock(kV3InfoBlock, kV3InfoBlockBytes - 0);
  try {
    uint8_t info[kV3InfoBlockBytes];
    ReadInfoBlock(info);
    if (CountUsers(false, kV3SlotRegistered) == 0) {
      ::unlink(lock_path_.c_str());
      std::memset(info + kV3IbLockName, 0, kV3IbLockNameBytes);
      WriteInfoBlock(info);
    }
  } catch (...) {
    file_.Unlock(kV3InfoBlock, kV3InfoBlockBytes - 0);
    throw;
  }
  file_.Unlock(kV3InfoBlock, kV3InfoBlockBytes - 0);
}

}  // namespace kelto::legacy

// Named settings. Locations 2580-2599.
#include "server/store/named_settings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/store/btree.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/keys.h"
#include "server/store/stream.h"
#include "server/store/varint.h"

namespace kelto::store {

namespace {

constexpr int kRegistryStreamType = 7;     // "Registry"
constexpr int kStaleRetries = 50;          // rereads of a stream found out of date
constexpr size_t kValueRoom = kSettingValueBytes - kVariantValueOffset;  // 520

uint16_t Tag(const RegistryItem& r) { return r.value_type(); }
const uint8_t* Value(const RegistryItem& r) { return r.rec().value + kVariantValueOffset; }

VrtlRef StreamOf(const RegistryItem& r) { return VrtlRef{sys::Get32(Value(r)), sys::Get32(Value(r) + 4)}; }

// The entry of the setting named in `r` in this container only; its state
// (7 for none).
uint16_t FindNamedHere(RegistryItem& r) {
  if (!Item_FindHere(r, kIndex0)) return kStateAbsent;
  return r.state() & 7;
}

uint16_t FindHere(RegistryItem& r, std::string_view name) {
  r.SetName(name.substr(0, kSettingNameMax));
  return FindNamedHere(r);
}

bool Visible(uint16_t state) { return state == kStatePresent || state == kStateSaved; }

// Where a search that found `state` here goes on: the next container down
// when this one has no entry, the one after it past a marker that hides only
// the next one's entry, and nowhere past a deletion made here (the setting
// is gone in this container and every one below it). Null: the search ends.
Container* SearchOn(Container& c, uint16_t state) {
  if (state == kStateDeleted) return nullptr;
  Container* below = c.parent();
  if (below && state == kStateHiding) below = below->parent();
  return below;
}

// The change counts: one for all names, moved on by whatever may change
// any setting, and one per group of names sharing a hash (a record's
// version, written with every record, moves only its own group's).
constexpr size_t kNameCounters = 64;
std::atomic<uint64_t> g_all_changed{1};  // from 1: a count of 0 is never one read
std::array<std::atomic<uint64_t>, kNameCounters> g_name_changed{};

std::atomic<uint64_t>& NameCounter(std::string_view name) {
  // Names are compared as stored, cut at the longest a name may be; folding
  // ASCII case only makes more names share a counter.
  name = name.substr(0, kSettingNameMax);
  uint32_t h = 2166136261u;
  for (const char ch : name) {
    const unsigned char b = static_cast<unsigned char>(ch);
    h = (h ^ (b >= 'A' && b <= 'Z' ? b + 32u : b)) * 16777619u;
  }
  return g_name_changed[(h ^ (h >> 16)) % kNameCounters];
}

// Returns the state of the entry replaced (7 for none), unpacked into `old`.
uint16_t Store(Container& c, RegistryItem& r, RegistryItem& old) {
  // A stream value this container stored for the name goes once the new
  // value is in (its pages come back with a rollback of the level). The
  // entry replaced is taken from the store's own descent: every record
  // written sets its version here, and a look of its own beforehand cost
  // as much again.
  Settings_NoteWrite(std::string_view(r.rec().name, strnlen(r.rec().name, sizeof r.rec().name)));
  r.set_container(&c);
  r.set_state(kStateSaved);
  const ItemIndex& index = r.index(kIndex0);
  BTree tree(c, index.tree);
  const uint16_t before = tree.StoreReplacing(index.desc, r.record(), old.record()) & 7;
  r.set_level(&c);
  const bool replaces_stream = before == kStateSaved && Tag(old) == kSettingTagStream;
  if (replaces_stream) {
    const VrtlRef ref = StreamOf(old);
    if (ref.page != 0) Vrtl_DeleteStream(c, ref, kRegistryStreamType);
  }
  return before;
}

void Store(Container& c, RegistryItem& r) {
  RegistryItem old(&c);
  Store(c, r, old);
}

}  // namespace

uint64_t Settings_ChangeCount(std::string_view name) {
  return g_all_changed.load(std::memory_order_acquire) + NameCounter(name).load(std::memory_order_acquire);
}

void Settings_NoteWrite(std::string_view name) { NameCounter(name).fetch_add(1, std::memory_order_acq_rel); }

void Settings_NoteAllChanged() { g_all_changed.fetch_add(1, std::memory_order_acq_rel); }

void Container_WriteItem(Container& c, std::string_view name, std::span<const uint8_t> bytes) {
  RegistryItem r(&c);
  r.SetName(name.substr(0, kSettingNameMax));
  if (bytes.size() <= kSettingInlineMax) {
    r.SetBytes(bytes);
    Store(c, r);
    return;
  }
  if (bytes.size() > UINT32_MAX)
    srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2580, "The value of the setting '%1!s!' is too long.",
                               std::string(name).c_str());
  VrtlWriter w;
  w.Create(c, kRegistryStreamType);
  w.Write(bytes.data(), bytes.size());
  const VrtlRef ref = w.Close();
  std::memset(r.rec().value, 0, sizeof r.rec().value);
  sys::Put16(r.rec().value, kSettingTagStream);
  sys::Put32(r.rec().value + kVariantValueOffset, ref.page);
  sys::Put32(r.rec().value + kVariantValueOffset + 4, ref.slot);
  try {
    Store(c, r);
  } catch (...) {
    try {
      Vrtl_DeleteStream(c, ref, kRegistryStreamType);
    } catch (const srv::ServerError&) {
      // The first failure is the one reported; the pages go with the level.
    }
    throw;
  }
}

uint32_t Container_ReadItem(Container& c, std::string_view name, std::span<uint8_t> buffer, bool search_below) {
  for (int tries = 0;; ++tries) {
    RegistryItem r(&c);
    const uint16_t state = FindHere(r, name);
    if (!Visible(state)) {
      Container* below = search_below ? SearchOn(c, state) : nullptr;
      return below ? Container_ReadItem(*below, name, buffer, false) : 0;
    }
    switch (Tag(r)) {
      case kSettingTagBytes: {
        const uint16_t stored = sys::Get16(Value(r));
        // The unpacking kept the bytes inside the field; copy no more than it holds.
        const size_t n = std::min({size_t{stored}, buffer.size(), kValueRoom - 2, size_t{512}});
        if (n) std::memcpy(buffer.data(), Value(r) + 2, n);
        return stored;
      }
      case kSettingTagStream: {
        try {
          VrtlReader reader;
          reader.Open(c, StreamOf(r), kRegistryStreamType);
          return static_cast<uint32_t>(reader.Read(buffer.data(), buffer.size()));
        } catch (const srv::ServerError& e) {
          if (e.error_class() != srv::kErrPageOutOfDate || tries >= kStaleRetries) throw;
        }
        c.Refresh();
        break;
      }
      default:
        return 0;
    }
  }
}

std::string Container_ReadText(Container& c, std::string_view name, bool search_below) {
  std::string text(kSettingInlineMax + 1, '\0');
  uint32_t n = Container_ReadItem(c, name, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()),
                                  search_below);
  if (n == text.size()) {
    // A stream value may be longer: read it again into a buffer that takes
    // the whole stream, as far as the stream goes.
    for (size_t room = text.size() * 4;; room *= 4) {
      text.assign(room, '\0');
      n = Container_ReadItem(c, name, std::span(reinterpret_cast<uint8_t*>(text.data()), room), search_below);
      if (n < room) break;
    }
  }
  text.resize(std::min<size_t>(n, text.size()));
  return text;
}

void Container_WriteNumber(Container& c, std::string_view name, uint32_t value) {
  RegistryItem r(&c);
  r.SetName(name.substr(0, kSettingNameMax));
  r.SetNumber(value);
  Store(c, r);
}

namespace {

// Container_ReadNumber of the name set in `r` (whose fields it overwrites),
// from the container `c`.
bool ReadNamedNumber(Container& c, RegistryItem& r, uint32_t* value, bool search_below) {
  for (Container* at = &c;;) {
    r.set_container(at);
    const uint16_t state = FindNamedHere(r);
    if (Visible(state)) {
      if (Tag(r) != kSettingTagNumber) return false;
      *value = sys::Get32(Value(r));
      return true;
    }
    at = search_below ? SearchOn(*at, state) : nullptr;
    if (!at) return false;
  }
}

}  // namespace

bool Container_ReadNumber(Container& c, std::string_view name, uint32_t* value, bool search_below) {
  RegistryItem r(&c);
  r.SetName(name.substr(0, kSettingNameMax));
  return ReadNamedNumber(c, r, value, search_below);
}

uint32_t Container_CountUp(Container& c, std::string_view name) {
  // Stored as 1 first: a record's version is new far more often than not,
  // and the entry replaced, when there was one, gives the count.
  RegistryItem r(&c);
  r.SetName(name.substr(0, kSettingNameMax));
  r.SetNumber(1);
  RegistryItem old(&c);
  uint32_t value = 0;
  const uint16_t replaced = Store(c, r, old);
  if (Visible(replaced)) {
    if (Tag(old) == kSettingTagNumber) value = sys::Get32(Value(old));
  } else if (Container* below = SearchOn(c, replaced)) {
    // Over a deletion made here the count starts again: the value below
    // is gone for this container. The name is the one set in `old` for
    // the store.
    old.SetName(name.substr(0, kSettingNameMax));
    ReadNamedNumber(*below, old, &value, true);
  }
  if (value != 0) {
    r.SetNumber(value + 1);
    Store(c, r);
  }
  return value + 1;
}

void Container_RemoveNamed(Container& c, std::string_view name) {
  RegistryItem r(&c);  // a deletion marker is stored with its fields: an empty value
  r.SetName(name.substr(0, kSettingNameMax));
  Settings_NoteWrite(name);
  Item_Remove(r, kIndexBoth);
}

void ShadowMaster_Write(Container& c, const ShadowMaster& master) {
  uint8_t bytes[kShadowMasterBytes] = {};
  std::memcpy(bytes, master.unique_id, 8);
  sys::Put32(bytes + 8, master.change_count);
  std::memcpy(bytes + 12, master.path.data(), std::min<size_t>(master.path.size(), 511));
  std::memcpy(bytes + 524, master.title.data(), std::min<size_t>(master.title.size(), 127));
  Container_WriteItem(c, kSettingShadowMaster, bytes);
}

bool ShadowMaster_Read(Container& c, ShadowMaster* master, bool search_below) {
  uint8_t bytes[kShadowMasterBytes] = {};
  if (Container_ReadItem(c, kSettingShadowMaster, bytes, search_below) == 0) return false;
  std::memcpy(master->unique_id, bytes, 8);
  master->change_count = sys::Get32(bytes + 8);
  master->path.assign(reinterpret_cast<const char*>(bytes + 12), strnlen(reinterpret_cast<const char*>(bytes + 12), 511));
  master->title.assign(reinterpret_cast<const char*>(bytes + 524),
                       strnlen(reinterpret_cast<const char*>(bytes + 524), 127));
  return true;
}

void Container_WriteCommitLine(Container& c, std::string_view user, uint32_t slot, uint32_t change_count) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "\r\n%.*s(%d):%ld\r\n", static_cast<int>(std::min<size_t>(user.size(), 27)),
                              user.data(), static_cast<int>(slot), static_cast<long>(change_count));
  Container_WriteText(c, kSettingCommitLine, std::string_view(line, static_cast<size_t>(std::max(n, 0))));
}

uint64_t Setting_ReadPageWrites(Container& c) {
  uint8_t bytes[16] = {};
  const uint32_t n = Container_ReadItem(c, kSettingPageWrites, bytes, false);
  uint64_t value = 0;
  if (n == 0) return 0;
  if (Varint_Get64(&value, std::span<const uint8_t>(bytes, std::min<size_t>(n, sizeof bytes))) == 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2581, kMsgCorrupt, c.GetFileName(), 0u);
  return value;
}

void Setting_WritePageWrites(Container& c, uint64_t count) {
  uint8_t bytes[kVarint64Max];
  const size_t n = Varint_Put64(count, bytes);
  Container_WriteItem(c, kSettingPageWrites, std::span<const uint8_t>(bytes, n));
}

}  // namespace kelto::store

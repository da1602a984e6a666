// The query view of the infobase object. Locations 4900-4909.
#include "server/api/infobase/infobase_query.h"

#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_msg.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"

namespace kelto::api {

namespace {

// Runs a lookup whose class-5 failure means "not found".
template <class Fn>
bool Found(Fn&& lookup) {
  try {
    lookup();
    return true;
  } catch (const srv::ServerError& e) {
    if (e.error_class() != srv::kErrNotFound) throw;
    return false;
  }
}

}  // namespace

query::ItemId InfobaseQueryView::Infobase_DefaultPartitionLevel() {
  // Every compile asks for it, and a read of the setting is a descent
  // through the containers: the value read last stands while nothing that
  // could make a new read answer otherwise has moved - a write of the
  // setting or a rollback in this process (the change count), another
  // container (the access level was raised, a change container came or
  // went), another user's commit taken in (the file's commit count).
  Zezuvaze::KeptPartitionLevel& kept = ib_.kept_partition_level();
  store::Container& c = ib_.change_container();
  const uint64_t count = store::Settings_ChangeCount(store::kSettingPartitionLevel);
  const uint32_t commits = ib_.file().global_counter();
  if (kept.read && kept.of == &c && kept.count == count && kept.commits == commits) return kept.level;
  query::ItemId id{};
  uint8_t bytes[sizeof id.w] = {};
  if (store::Container_ReadItem(c, store::kSettingPartitionLevel, bytes, true) == sizeof bytes)
    std::memcpy(id.w, bytes, sizeof bytes);
  kept = {id, &c, count, commits, true};
  return id;
}

bool InfobaseQueryView::NamedItem_ReadAttributes(const query::ItemId& field, uint32_t* type, uint32_t* flags) {
  return Found([&] { ib_.NamedItem_ReadAttributes(field, type, flags); });
}

bool InfobaseQueryView::Level_FindByName(std::string_view name, query::ItemId* id) {
  return Found([&] {
    const RecordId found = ib_.Level_FindByName(name);
    if (id) *id = found;
  });
}

bool InfobaseQueryView::Level_GetName(const query::ItemId& id, std::string* name) {
  return Found([&] {
    std::string found = ib_.Level_GetName(id);
    if (name) *name = std::move(found);
  });
}

bool InfobaseQueryView::Infobase_FindLevel(const query::ItemId& level, int32_t* position) {
  return Found([&] {
    const int32_t found = ib_.Infobase_FindLevel(level);
    if (position) *position = found;
  });
}

bool InfobaseQueryView::Infobase_LevelAt(int32_t position, query::ItemId* level) {
  if (position < 1) return false;
  std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
      ib_.change_container(), store::kKindLevel, store::kIndex0, store::kIndex0, nullptr, 0);
  bool found = false;
  int32_t at = 0;
  for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
    if (++at < position) continue;
    if (level) *level = static_cast<store::LevelItem&>(*item).rec().id;
    found = true;
    break;
  }
  store::ItemRange_FreeChain(range);
  return found;
}

void InfobaseQueryView::Infobase_GetPartitionRange(const query::ItemId& record, store::Tumbler* first,
                                                   store::Tumbler* end) {
  RecordId level{};
  if (!ib_.Infobase_FindRecord(record, first, &level)) {
    const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4900, kMsgItemIdNotFound, what.c_str(),
                           record.w[0], record.w[1], record.w[2], record.w[3]);
  }
  ib_.Infobase_GetSpanEnd(*first, end);
}

bool InfobaseQueryView::Record_Exists(const query::ItemId& record) {
  store::RecordItem item(&ib_.change_container());
  item.Clear();
  item.rec().id = record;
  return store::Item_IsPresent(item, store::kIndex0);
}

}  // namespace kelto::api

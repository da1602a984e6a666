// Records with text written and read the way the record writers of the
// server do it, for the tests and their helper program: a Record item in
// the change container (both indexes), its text a record text stream
// compressed with the infobase's preset, the record entered in the
// container's sets of records and of stored text. Also a record written
// again with another level, a record deleted, a file's two end records, and
// the save that meets another user's newer pages refreshed and tried again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/query/container_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/text_stream.h"

namespace kelto::api::testing {

inline std::string TumblerText(const store::Tumbler& t) {
  std::string s;
  for (int i = 0; i < t.count; ++i) s += (i ? "." : "") + std::to_string(t.c[i]);
  return s;
}

inline store::Tumbler MakeTumbler(std::initializer_list<uint32_t> parts) {
  store::Tumbler t;
  for (uint32_t p : parts) t.c[t.count++] = p;
  return t;
}

// Writes one record into the change container's current level.
inline RecordId WriteRecord(Zezuvaze& ib, const store::Tumbler& position, const RecordId& level,
                            const std::string& text) {
  store::Container& c = ib.change_container();
  store::RecordItem item(&c);
  item.Clear();
  auto& r = item.rec();
  r.id = ib.NewObjectId(kIdTypeRecord);
  r.position = position;
  r.level = level;
  store::RecordTextWriter w;
  w.Open(c, 0, store::kTextModePreset, ib.Infobase_GetPreset(), ib.Infobase_GetCompressedPreset());
  w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  r.text = w.Close();
  r.compression = static_cast<uint16_t>(w.mode());
  store::Item_Put(item, store::kIndexBoth, nullptr, &ib.caches());
  query::Container_AddToSet(c, query::kSetAllRecords, position);
  ib.Infobase_StoreRecordTextEntry(position);
  ib.Infobase_NoteRecordWritten(position);
  ib.NoteTumbler(position);
  return r.id;
}

// Opens the infobase at `path` as "maker", writes the records "left" at 10
// and "right" at 20 and saves.
inline void SaveEnds(const std::string& path) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "maker");
  ib->Infobase_RunOperation([&] {
    WriteRecord(*ib, MakeTumbler({10}), RecordId{}, "left");
    WriteRecord(*ib, MakeTumbler({20}), RecordId{}, "right");
  });
  ib->Infobase_Save();
}

// Writes the record at `position` again with another level and `text` (its
// text stream anew, as the record writers do) and notes it as written; false
// when no record is there.
inline bool RelevelRecord(Zezuvaze& ib, const store::Tumbler& position, const RecordId& level,
                          const std::string& text) {
  store::Container& c = ib.change_container();
  store::RecordItem item(&c);
  item.Clear();
  item.rec().position = position;
  if (store::Item_Load(item, store::kIndex1) != 1) return false;
  store::RecordTextWriter w;
  w.Open(c, 0, store::kTextModePreset, ib.Infobase_GetPreset(), ib.Infobase_GetCompressedPreset());
  w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  item.rec().text = w.Close();
  item.rec().compression = static_cast<uint16_t>(w.mode());
  item.rec().level = level;
  item.set_container(&c);
  store::Item_Put(item, store::kIndexBoth, nullptr, &ib.caches());
  ib.Infobase_NoteRecordWritten(item.rec().position);
  return true;
}

// Saves; a save that meets another user's newer pages is refreshed and tried
// again, up to kConflictRetries times.
inline void SaveRetryingConflicts(Zezuvaze& ib) {
  for (int attempt = 0;; ++attempt) {
    try {
      ib.Infobase_Save();
      return;
    } catch (const srv::ServerError& e) {
      if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;
      ib.Infobase_RefreshAfterConflict();
    }
  }
}

// Removes the record at `position` and enters it in the container's deleted
// records (`noted`: also notes its position as written); false when no
// record is there.
inline bool DeleteRecord(Zezuvaze& ib, const store::Tumbler& position, bool noted) {
  store::Container& c = ib.change_container();
  store::RecordItem item(&c);
  item.Clear();
  item.rec().position = position;
  if (store::Item_LoadFull(item, store::kIndex1) != 1) return false;
  item.set_container(&c);
  store::Item_Remove(item, store::kIndexBoth, &ib.caches());
  query::Container_AddToSet(c, query::kSetDeleted, item.rec().position);
  if (noted) ib.Infobase_NoteRecordWritten(item.rec().position);
  return true;
}

struct RecordRead {
  std::string position;
  std::string level;  // the level's name, "" for none
  std::string text;
  bool operator==(const RecordRead&) const = default;
};

// Every record in document order, as the change container sees them
// through its levels.
inline std::vector<RecordRead> ReadRecords(Zezuvaze& ib) {
  std::vector<RecordRead> out;
  store::Container& c = ib.change_container();
  std::unique_ptr<store::ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 0);
  for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
    auto& r = static_cast<store::RecordItem&>(*item).rec();
    RecordRead rr;
    rr.position = TumblerText(r.position);
    // The record's entry by identifier must lead back to the same position.
    store::RecordItem by_id(&c);
    by_id.Clear();
    by_id.rec().id = r.id;
    if (store::Item_Load(by_id, store::kIndex0) != 1 || TumblerText(by_id.rec().position) != rr.position) {
      rr.text = "<no entry by identifier>";
      out.push_back(rr);
      continue;
    }
    if ((r.level.w[0] | r.level.w[1] | r.level.w[2] | r.level.w[3]) != 0) rr.level = ib.Level_GetName(r.level);
    // The text stream lies in the level that holds the entry.
    store::CompressedTextReader reader;
    reader.Open(item->level() ? *item->level() : c, r.text, 0, r.compression, ib.Infobase_GetCompressedPreset());
    char buffer[512];
    for (size_t n; (n = reader.Read(reinterpret_cast<uint8_t*>(buffer), sizeof buffer)) > 0;) rr.text.append(buffer, n);
    out.push_back(rr);
  }
  store::ItemRange_FreeChain(range);
  return out;
}

}  // namespace kelto::api::testing

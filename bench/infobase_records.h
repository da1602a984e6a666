// A record written straight into an infobase object's change container the
// way the server's record writers do it: a Record item in both indexes, its
// text a record text stream compressed with the infobase's preset, the record
// entered in the container's sets of records and of stored text, as the
// infobase tests' own writer does. For the benchmarks, which build large
// infobases without going through the server's exports.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/query/container_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/text_stream.h"

namespace kelto::bench {

inline store::Tumbler MakeTumbler(std::initializer_list<uint32_t> parts) {
  store::Tumbler t;
  for (uint32_t p : parts) t.c[t.count++] = p;
  return t;
}

inline store::Tumbler MakeTumbler(const std::vector<uint32_t>& parts) {
  store::Tumbler t;
  for (uint32_t p : parts) t.c[t.count++] = p;
  return t;
}

// Writes one record into the change container's current level.
inline api::RecordId WriteRecord(api::Zezuvaze& ib, const store::Tumbler& position, const api::RecordId& level,
                                 const std::string& text) {
  store::Container& c = ib.change_container();
  store::RecordItem item(&c);
  item.Clear();
  auto& r = item.rec();
  r.id = ib.NewObjectId(api::kIdTypeRecord);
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

}  // namespace kelto::bench

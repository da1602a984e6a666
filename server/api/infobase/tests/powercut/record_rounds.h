// Rounds of record changes made through the infobase object, and the records
// each leaves: round r writes, rewrites and destroys records at the positions
// 10, 20, ..., 240 (texts of a few bytes to several pages, so that some are
// stored plain and some span pages) and records its number in the setting
// "PowerCutRound". Model(r) is what the infobase holds after rounds 1 to r.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"

namespace kelto::api::rounds {

inline constexpr uint32_t kPositions = 24;
inline constexpr char kRoundSetting[] = "PowerCutRound";

enum class Change { kNone, kWrite, kDestroy };

// What round r does at the k-th position (1-based), given whether a record
// is there.
inline Change ChangeAt(uint32_t r, uint32_t k, bool present) {
  if (present && (k + r) % 5 == 0) return Change::kDestroy;
  if (!present || (k * r) % 3 == 0) return Change::kWrite;
  return Change::kNone;
}

// The text round r writes at the k-th position.
inline std::string TextOf(uint32_t r, uint32_t k) {
  std::string text = "round " + std::to_string(r) + " record " + std::to_string(k) + ":";
  const size_t length = (k * 37 + r * 101) % 9000 + 8;
  uint32_t x = r * 7919 + k * 104729;
  while (text.size() < length) {
    x = x * 1103515245 + 12345;
    // Now words, now noise, so that some texts compress and some do not.
    text += k % 4 == 0 ? static_cast<char>(33 + (x >> 16) % 90) : "lord earth water light "[(x >> 16) % 23];
  }
  return text;
}

inline std::map<uint32_t, std::string> Model(uint32_t round) {
  std::map<uint32_t, std::string> m;
  for (uint32_t r = 1; r <= round; ++r)
    for (uint32_t k = 1; k <= kPositions; ++k) {
      const Change c = ChangeAt(r, k, m.count(k) != 0);
      if (c == Change::kWrite) m[k] = TextOf(r, k);
      if (c == Change::kDestroy) m.erase(k);
    }
  return m;
}

// The record at the position (false when none).
inline bool RecordAt(Zezuvaze& ib, const store::Tumbler& position, RecordId* id) {
  store::RecordItem item(&ib.change_container());
  item.Clear();
  item.rec().position = position;
  if (store::Item_Load(item, store::kIndex1) != 1) return false;
  *id = item.rec().id;
  return true;
}

// Makes round r's changes in one operation (not saved).
inline void Apply(Zezuvaze& ib, uint32_t r) {
  ib.Infobase_RunOperation([&] {
    for (uint32_t k = 1; k <= kPositions; ++k) {
      const store::Tumbler at = testing::MakeTumbler({10 * k});
      RecordId id{};
      const bool present = RecordAt(ib, at, &id);
      const Change c = ChangeAt(r, k, present);
      if (c == Change::kDestroy) ib.Infobase_DestroyRecord(id);
      if (c != Change::kWrite) continue;
      if (!present) id = ib.NewObjectId(kIdTypeRecord);
      const std::string text = TextOf(r, k);
      ib.Infobase_StoreRecord(id, at, RecordId{},
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    store::Container_WriteNumber(ib.change_container(), kRoundSetting, r);
  });
}

// The round the infobase says it holds, and whether its records are that
// round's, every one read whole and reached by its identifier too.
inline bool Holds(Zezuvaze& ib, uint32_t* round) {
  *round = 0;
  bool sound = true;
  ib.Infobase_RunOperation([&] {
    store::Container_ReadNumber(ib.change_container(), kRoundSetting, round, true);
    std::map<uint32_t, std::string> found;
    for (const testing::RecordRead& r : testing::ReadRecords(ib)) {
      const uint32_t p = static_cast<uint32_t>(std::stoul(r.position));
      if (p % 10 != 0 || found.count(p / 10)) sound = false;
      found[p / 10] = r.text;
    }
    sound = sound && found == Model(*round);
  });
  return sound;
}

}  // namespace kelto::api::rounds

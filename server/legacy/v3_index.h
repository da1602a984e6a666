// Index look-ups of an open 3.x infobase: index entries turned into hit
// sets across the file slots (the master's stored set, then each later
// slot's keys added and removed), the records of words, field values,
// groups, class items and levels, the level table with its cached level
// sets and section range lists, and the records themselves (found by key
// newest slot first, their word-coded text read as 3.x record text). The
// index is the term interface the query evaluator runs on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_evaluate.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_layout.h"
#include "server/legacy/v3_levels.h"

namespace kelto::legacy {

// Document records (class 1): key, groups, level, text, version, flags and
// (minor versions 14 to 16) a 32-bit value.
extern const V3LayoutPair kV3DocRecordLayout[];       // minor version 10
extern const V3LayoutPair kV3DocRecordLayoutLater[];  // 14 to 16
inline constexpr uint32_t kV3RecKey = 26, kV3RecGroups = 8, kV3RecLevel = 286, kV3RecText = 290,
                          kV3RecVersion = 296, kV3RecFlags = 300, kV3RecValue = 306;
// The layout of the format being served.
const V3LayoutPair* V3DocRecord_Layout();
// The hit-set locations of an entry: the stored set (or, in a later slot,
// the keys it adds) and the keys a later slot removes.
inline constexpr uint32_t kV3EntryHits = 8, kV3EntryRemoved = 20;
inline constexpr size_t kV3LevelSlots = 255;

V3PositionKey V3Key_FromRecord(const V3Record& record, uint32_t offset);

// The records an entry names, over the slots from the master up; none when
// no slot names a set. `entry` holds the key; its class's tree is searched.
std::unique_ptr<V3HitSet> V3Infobase_TermHits(V3InfobaseFiles& files, V3PageContainer& work, uint16_t class_id,
                                              const V3Record& entry, V3Progress* progress);

// The record of a key, newest slot first; `slot` receives the slot it was
// found in.
bool V3Infobase_FindRecord(V3InfobaseFiles& files, const V3PositionKey& key, V3Record& record, int* slot = nullptr);

class V3InfobaseIndex final : public V3QueryIndex {
 public:
  explicit V3InfobaseIndex(V3InfobaseFiles& files);
  ~V3InfobaseIndex() override;

  V3PageContainer& WorkFile() override { return work_; }
  std::unique_ptr<V3HitSet> Words(uint32_t class_item, const std::string& words, V3Progress* progress) override;
  std::unique_ptr<V3HitSet> FieldValue(uint32_t class_item, const std::string& value, uint16_t code,
                                       V3Progress* progress) override;
  std::unique_ptr<V3HitSet> Level(uint32_t level, V3Progress* progress) override;
  std::unique_ptr<V3HitSet> Group(const std::string& name, V3Progress* progress) override;
  std::unique_ptr<V3HitSet> Field(uint32_t class_item, V3Progress* progress) override;
  std::unique_ptr<V3HitSet> TextTerm(V3Progress* progress) override;
  std::unique_ptr<V3HitSet> Heading(uint32_t level, const std::string& text, V3Progress* progress) override;
  V3HitSet* LevelRanges(uint32_t level) override;
  void ScanRecord(const V3PositionKey& key, V3WordConsumer& consumer, bool single) override;
  uint32_t TextScope() override { return text_class_; }
  const V3Lang* Lang() override { return &lang_; }
  void Refresh() override;

  // The cached set of a level's records; none when the level is not in the
  // table (missing level: class 5, 4144 naming "Level").
  V3HitSet* LevelHits(uint32_t level);
  // The level ids in level order (index 0 the first level, 1 the top
  // heading level).
  const std::array<uint32_t, kV3LevelSlots>& LevelTable();
  // A record's 3.x text; empty without text.
  std::vector<uint8_t> RecordText(const V3PositionKey& key);

 private:
  bool FindLevel(uint32_t level, V3Record& record);
  // The text values of a field (or a level's heading texts) by a code.
  std::unique_ptr<V3HitSet> TextValue(uint32_t field, const std::string& value, uint16_t code, V3Progress* progress);
  void Drop();

  V3InfobaseFiles& files_;
  V3Lang lang_;
  V3MemoryPageFile work_;
  V3NameTable names_;
  std::array<uint8_t, 1536> breaks_{};
  uint32_t text_class_ = 0;
  uint32_t generation_ = 0;
  bool table_built_ = false;
  std::array<uint32_t, kV3LevelSlots> table_{};
  std::array<std::unique_ptr<V3HitSet>, kV3LevelSlots> level_sets_, ranges_;
  std::array<bool, kV3LevelSlots> level_done_{}, ranges_done_{};
};

}  // namespace kelto::legacy

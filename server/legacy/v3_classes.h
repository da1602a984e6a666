// The persistent record classes of the 3.x engine: their ids (each also the
// root id of the B-tree that holds its records in every file) and layouts,
// the folded form of stored names with its case bitmap, the stored form of
// user passwords, the identity hash and check of a title, and the key
// matchers that judge B-tree entries during lookups and walks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/legacy/v3_lang.h"
#include "server/legacy/v3_layout.h"

namespace kelto::legacy {

// Class ids (stored as root ids: cannot be changed without a compatibility break).
inline constexpr uint16_t kV3ClassRecords = 1, kV3ClassLevels = 2, kV3ClassItemNames = 3, kV3ClassItems = 4,
                          kV3ClassResourceNames = 5, kV3ClassResources = 6, kV3ClassUsers = 7,
                          kV3ClassShadowUsers = 26, kV3ClassTextValues = 10, kV3ClassLongValues = 11,
                          kV3ClassNumberValues = 12, kV3ClassLevelMembers = 21, kV3ClassPositionLists = 48;

// Record state bits (the stored state byte of modes 1 and 2).
inline constexpr uint16_t kV3StatePresent = 0x01, kV3StateOverrides = 0x02;
inline bool V3State_Deleted(uint16_t state) { return (state & 3) == kV3StateOverrides; }

// Layouts, key first (record offsets of the in-memory form).
extern const V3LayoutPair kV3LevelLayout[];         // T 26, L 286, i 8, p 290
extern const V3LayoutPair kV3ItemNameLayout[];      // S 286, N 12, b 268, l 288, l 292, s 296
extern const V3LayoutPair kV3ItemLayout[];          // L 30, i 8, p 34, s 162, s 164, s 166, f 168
extern const V3LayoutPair kV3ResourceNameLayout[];  // S 286, N 12, b 268, l 288, l 292
extern const V3LayoutPair kV3ResourceLayout[];      // L 12, s 16, p 18, R 146, l 152, l 156, s 160
extern const V3LayoutPair kV3UserLayout[];          // S 288, N 12, b 268, p 290, l 318, l 322, l 326
extern const V3LayoutPair kV3TextValueLayout[];     // L 30, N 34, i 8
extern const V3LayoutPair kV3LongValueLayout[];     // L 26, L 30, i 8
extern const V3LayoutPair kV3NumberValueLayout[];   // L 26, D 30, i 8
inline constexpr uint32_t kV3LevelBytes = 422, kV3ItemNameBytes = 302, kV3ItemBytes = 200,
                          kV3ResourceNameBytes = 300, kV3ResourceBytes = 166, kV3UserBytes = 334;
// Offsets of the in-memory records used by the engine.
inline constexpr uint32_t kV3LevelOrder = 26, kV3LevelId = 286, kV3LevelName = 290;
inline constexpr uint32_t kV3NameKind = 286, kV3NameText = 12, kV3NameCase = 268, kV3NameId = 288,
                          kV3NameValue = 292, kV3NameAttribute = 296;
inline constexpr uint32_t kV3ItemId = 30, kV3ItemName = 34, kV3ItemKind = 162, kV3ItemType = 164,
                          kV3ItemSecond = 166, kV3ItemPicture = 168, kV3ItemPictureBytes = 32;
// Field value entries: the field (or a level, for heading texts) and the
// value; text values are kept in the stored name form (V3Name_Fold's key).
inline constexpr uint32_t kV3TextValueField = 30, kV3TextValueText = 34, kV3ValueField = 26, kV3ValueValue = 30,
                          kV3ValueHits = 8;
inline constexpr uint32_t kV3ResourceId = 12, kV3ResourceType = 16, kV3ResourceName = 18, kV3ResourceData = 146,
                          kV3ResourceSize = 152, kV3ResourceSize2 = 156, kV3ResourcePacked = 160;
inline constexpr uint32_t kV3UserKind = 288, kV3UserName = 12, kV3UserCase = 268, kV3UserPassword = 290,
                          kV3UserGroups = 318, kV3UserRights = 322, kV3UserGroupBit = 326;
inline constexpr uint16_t kV3KindGroup = 1, kV3KindUser = 2;

// ---- Folded names ----

// The stored form of a name: its sort key when the language has sort keys,
// else the folded text; and its case bitmap (bit i set when character i
// differs from its folded form; as long as up to the last set bit).
struct V3FoldedName {
  std::string key;
  std::string case_bits;
};
V3FoldedName V3Name_Fold(const V3Lang& lang, std::string_view name);
// The name back, its capitals restored.
std::string V3Name_Unfold(const V3Lang& lang, std::string_view key, std::string_view case_bits);

// ---- Passwords ----

// The stored form of a password (without its terminating zero): with
// layout-set flags, each byte combined with the next and the fixed mask;
// without, each byte negated.
std::string V3Password_Store(std::string_view password, uint32_t layout_flags);
// Raises class 3, 4145 unless the password matches; an empty stored form
// accepts any password.
void V3Password_Check(std::string_view stored, std::string_view password, uint32_t layout_flags);

// ---- Identity of old infobases ----

// The ELF hash of a title, and its 16-bit check over the header's CRC table.
uint32_t V3Identity_Hash(std::string_view title);
uint16_t V3Identity_Check(std::string_view title);

// ---- Key matchers ----

// A matcher's answers: accept, skip (later entries may still match), or a
// negative (beyond the range forward) or positive (beyond it backward) value.
inline constexpr int kV3MatchAccept = 0, kV3MatchSkip = 0x8000;
// Relation operators over the comparison c of the bound with the entry (c >
// 0: the entry is below the bound).
inline constexpr int kV3RelBelow = 130, kV3RelUpTo = 131, kV3RelOther = 132, kV3RelAbove = 133,
                     kV3RelFrom = 134, kV3RelEqual = 0;
int V3Match_Relate(int relation, int c);

// The name matcher of directories ordered by (type, stored name): a wanted
// type (0: any) and a pattern, '*' and '?' as wildcards. Entries are judged
// by their stored name form (V3Name_Fold's key) in the order the tree keeps
// them: the literal prefix's key head bounds the range, and inside it the
// folded text of the name is compared with the folded pattern.
class V3NameMatcher {
 public:
  V3NameMatcher(const V3Lang& lang, uint16_t type, std::string_view pattern);
  // The folded literal prefix of the pattern, and its key head: where a
  // walk is positioned.
  const std::string& prefix() const { return prefix_; }
  const std::string& prefix_key() const { return prefix_key_; }
  bool wild() const { return wild_; }
  // Judges an entry by its type and stored name.
  int Match(uint16_t type, std::string_view stored_name) const;

 private:
  V3Lang lang_;
  uint16_t type_;
  std::string pattern_;  // folded
  std::string prefix_;
  std::string prefix_key_;
  std::string key_;  // the whole pattern's stored form (no wildcard)
  bool wild_;
};

// The number matcher of value indexes: field id first, then the value with
// the bound under a relation.
int V3NumberMatch(uint32_t field, double bound, int relation, uint32_t entry_field, double entry_value);
// The integer matcher: as the number matcher over signed 32-bit values.
int V3IntegerMatch(uint32_t field, int32_t bound, int relation, uint32_t entry_field, int32_t entry_value);

// The text value matcher: the field id first, then the stored value. Equal
// (codes 128 and 129, and any code that is no relation) compares with the
// pattern as the name matcher does, wildcards included; the relations 130
// to 134 compare the stored forms with the bound's.
class V3TextValueMatcher {
 public:
  V3TextValueMatcher(const V3Lang& lang, uint32_t field, std::string_view pattern, int relation);
  int Match(uint32_t entry_field, std::string_view stored_value) const;
  const V3NameMatcher& names() const { return names_; }
  const std::string& bound_key() const { return key_; }

 private:
  uint32_t field_;
  int relation_;
  V3NameMatcher names_;
  std::string key_;  // the bound's stored form
};
inline bool V3Relation_Ordered(int relation) { return relation >= kV3RelBelow && relation <= kV3RelFrom; }

}  // namespace kelto::legacy

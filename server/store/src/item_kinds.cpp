// Item kinds 0 to 14: their descriptors, class records and the merge rules
// they replace. Locations 2840-2849.
#include "server/store/item_kinds.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "server/store/src/item_table.h"
#include "server/store/stream.h"

namespace kelto::store {

namespace {

// One descriptor row: flags (K, L), field type, the record's field.
#define KROW(flags, type, Rec, field)                                                         \
  FieldRow {                                                                                  \
    static_cast<uint16_t>((flags) | (type)), static_cast<uint16_t>(offsetof(Rec, field)),     \
        static_cast<uint16_t>(sizeof(Rec::field))                                             \
  }
// Key rows lead each descriptor. Comparisons walk from the first row and stop at the first one
// without K, so the order of the K rows is the sort order of the B-tree.
constexpr uint16_t K = kFieldKey;
// Link rows follow the keys and come before the data. A deleted or hiding entry is packed with its
// key and link rows only, and unpacking it stops at the first row that is neither, so a link
// placed after a data row would not be read back.
constexpr uint16_t L = kFieldLink;
constexpr uint16_t D = 0;  // a data row
// Loops over a descriptor stop at type 0, not at a row count, so a table without this row would be
// read past its end.
constexpr FieldRow kEnd{0, 0, 0};

// ---- Descriptors (stored: the rows in packed order) ----

using RecordR = RecordItemRecord;
// An entry here leads only from the id to the position; the level, text and change number are rows
// of B-tree 1.
constexpr FieldRow kRecordById[] = {  // B-tree 2
    KROW(K, kFtRecordId, RecordR, id), KROW(L, kFtTumbler, RecordR, position), kEnd};
constexpr FieldRow kRecordByPosition[] = {  // B-tree 1
    KROW(K, kFtTumbler, RecordR, position),      KROW(L, kFtRecordId, RecordR, id),
    KROW(D, kFtRecordId, RecordR, level),        KROW(D, kFtStreamRef + 0, RecordR, text),
    KROW(D, kFtU16, RecordR, compression),       KROW(D, kFtU32, RecordR, change_number),
    kEnd};

using ResourceR = ResourceItemRecord;
// The three links are the key fields of B-tree 8, so even a reduced entry found by id still names
// its partner there.
constexpr FieldRow kResourceById[] = {  // B-tree 9
    KROW(K, kFtRecordId, ResourceR, id),       KROW(L, kFtText, ResourceR, second_name),
    KROW(L, kFtText, ResourceR, name),         KROW(L, kFtU16, ResourceR, item_class),
    KROW(D, kFtU32, ResourceR, change_number), KROW(D, kFtU32, ResourceR, value_a),
    KROW(D, kFtU16, ResourceR, value_b),       KROW(D, kFtCaseBits, ResourceR, case_bits),
    kEnd};
// Class first, then second_name, then name. CompareReconcileKey of ResourceItem follows the same
// order.
constexpr FieldRow kResourceByName[] = {  // B-tree 8
    KROW(K, kFtU16, ResourceR, item_class),    KROW(K, kFtText, ResourceR, second_name),
    KROW(K, kFtText, ResourceR, name),         KROW(L, kFtRecordId, ResourceR, id),
    KROW(D, kFtCaseBits, ResourceR, case_bits), kEnd};

using FieldR = FieldItemRecord;
constexpr FieldRow kFieldById[] = {  // B-tree 7
    KROW(K, kFtRecordId, FieldR, id),    KROW(L, kFtText, FieldR, name),
    KROW(L, kFtU16, FieldR, item_class), KROW(D, kFtU16, FieldR, value_a),
    KROW(D, kFtU16, FieldR, value_b),    KROW(D, kFtU16, FieldR, value_c),
    KROW(D, kFtCaseBits, FieldR, case_bits), kEnd};
// value_b and value_c have no row here. Unpacking writes only the rows of its descriptor, so a
// record read through this index gets those two from B-tree 7 or not at all.
constexpr FieldRow kFieldByName[] = {  // B-tree 6
    KROW(K, kFtU16, FieldR, item_class), KROW(K, kFtText, FieldR, name),
    KROW(L, kFtRecordId, FieldR, id),    KROW(D, kFtU16, FieldR, value_a),
    KROW(D, kFtCaseBits, FieldR, case_bits), kEnd};

using LevelR = LevelItemRecord;
constexpr FieldRow kLevelByKey[] = {  // B-tree 3
    KROW(K, kFtTumbler, LevelR, key), KROW(D, kFtRecordId, LevelR, id), KROW(D, kFtText, LevelR, name), kEnd};

using HeadingR = HeadingItemRecord;
constexpr FieldRow kHeadingByPosition[] = {  // B-tree 5
    KROW(K, kFtTumbler, HeadingR, position), KROW(D, kFtRecordId, HeadingR, record),
    KROW(D, kFtRecordId, HeadingR, level),   KROW(D, kFtTumbler, HeadingR, first),
    KROW(D, kFtTumbler, HeadingR, second),   kEnd};
// Every row is a key, so the entry is nothing but a level and a position, and several headings of
// one level stay apart by position.
constexpr FieldRow kHeadingByLevel[] = {  // B-tree 4
    KROW(K, kFtRecordId, HeadingR, level), KROW(K, kFtTumbler, HeadingR, position), kEnd};

using DoubleR = DoubleTermItemRecord;
// Terms sort by field, then by value. The set is a stream reference of type 2, the same number as
// kRecordSetStream below.
constexpr FieldRow kDoubleTerm[] = {  // B-tree 12
    KROW(K, kFtRecordId, DoubleR, field), KROW(K, kFtDouble, DoubleR, value),
    KROW(D, kFtStreamRef + 2, DoubleR, set), KROW(D, kFtU32, DoubleR, count), kEnd};

using LongR = LongTermItemRecord;
// The value is packed as an unsigned varint but compared as signed: -1 is stored as 4294967295 and
// still sorts before 0.
constexpr FieldRow kLongTerm[] = {  // B-tree 11
    KROW(K, kFtRecordId, LongR, field), KROW(K, kFtI32, LongR, value),
    KROW(D, kFtStreamRef + 2, LongR, set), KROW(D, kFtU32, LongR, count), kEnd};

using UserR = UserTermItemRecord;
// The value is a 16-bit length followed by its bytes. Bytes decide the order first and length only
// breaks a tie, so "ab" comes before "abc" and "abc" before "b".
constexpr FieldRow kUserTerm[] = {  // B-tree 18
    KROW(K, kFtRecordId, UserR, field), KROW(K, kFtBytes, UserR, value),
    KROW(D, kFtStreamRef + 2, UserR, set), KROW(D, kFtU32, UserR, count), kEnd};

using TextR = TextTermItemRecord;
// The only kind here with three streams per entry: the set (type 2), the frequency (type 4) and
// the offsets (type 5). A merge has to carry all three together.
constexpr FieldRow kTextTerm[] = {  // B-tree 10
    KROW(K, kFtRecordId, TextR, field),      KROW(K, kFtText, TextR, word),
    KROW(D, kFtStreamRef + 2, TextR, set),   KROW(D, kFtStreamRef + 4, TextR, frequency),
    KROW(D, kFtStreamRef + 5, TextR, offsets), KROW(D, kFtU32, TextR, count), kEnd};

using SortedR = SortedValueItemRecord;
// display is part of the key too, so entries with the same owner and key but different display
// text are separate entries.
constexpr FieldRow kSortedValue[] = {  // B-tree 19
    KROW(K, kFtRecordId, SortedR, owner), KROW(K, kFtText, SortedR, key), KROW(K, kFtText, SortedR, display), kEnd};

using ContainerR = ContainerItemRecord;
// stream_type must stand directly before data: a typed stream reference takes its stream type from
// the field of the preceding row.
constexpr FieldRow kContainerItem[] = {  // B-tree 13
    KROW(K, kFtRecordId, ContainerR, id), KROW(D, kFtU32, ContainerR, stream_type),
    KROW(D, kFtStreamRefTyped, ContainerR, data), kEnd};

using OldTextR = OldTextItemRecord;
constexpr FieldRow kOldText[] = {  // B-tree 14
    KROW(K, kFtRecordId, OldTextR, record), KROW(D, kFtStreamRef + 3, OldTextR, text),
    KROW(D, kFtU16, OldTextR, value), kEnd};

using MapR = RecordMapItemRecord;
constexpr FieldRow kRecordMap[] = {  // B-tree 17
    KROW(K, kFtRecordId, MapR, record), KROW(D, kFtRecordId, MapR, mapped), kEnd};

using ChangeR = TextChangeItemRecord;
constexpr FieldRow kTextChange[] = {  // B-tree 15
    KROW(K, kFtTumbler, ChangeR, position), KROW(D, kFtStreamRef + 0, ChangeR, text),
    KROW(D, kFtU16, ChangeR, value16),      KROW(D, kFtRecordId, ChangeR, record),
    KROW(D, kFtU32, ChangeR, value32),      kEnd};

using RegistryR = RegistryItemRecord;
// The variant packs as its tag and then the value in the form of that type; a tag outside the
// plain value types is refused when packing.
constexpr FieldRow kRegistry[] = {  // B-tree 16
    KROW(K, kFtText, RegistryR, name), KROW(D, kFtVariant, RegistryR, value), kEnd};

#undef KROW

// ---- Indexes (stored: the B-tree numbers) ----

constexpr ItemIndex kRecordIndexes[] = {{2, kRecordById}, {1, kRecordByPosition}};
// The place in the array is the index number that ApplyTo receives and that the bit masks of the
// class table count by; the number in the braces is the B-tree. For resources, index 0 is B-tree 9
// and index 1 is B-tree 8.
constexpr ItemIndex kResourceIndexes[] = {{9, kResourceById}, {8, kResourceByName}};
constexpr ItemIndex kFieldIndexes[] = {{7, kFieldById}, {6, kFieldByName}};
constexpr ItemIndex kLevelIndexes[] = {{3, kLevelByKey}};
constexpr ItemIndex kHeadingIndexes[] = {{5, kHeadingByPosition}, {4, kHeadingByLevel}};
constexpr ItemIndex kDoubleIndexes[] = {{12, kDoubleTerm}};
constexpr ItemIndex kLongIndexes[] = {{11, kLongTerm}};
constexpr ItemIndex kUserIndexes[] = {{18, kUserTerm}};
constexpr ItemIndex kTextIndexes[] = {{10, kTextTerm}};
constexpr ItemIndex kSortedIndexes[] = {{19, kSortedValue}};
constexpr ItemIndex kContainerIndexes[] = {{13, kContainerItem}};
constexpr ItemIndex kOldTextIndexes[] = {{14, kOldText}};
constexpr ItemIndex kMapIndexes[] = {{17, kRecordMap}};
constexpr ItemIndex kChangeIndexes[] = {{15, kTextChange}};
constexpr ItemIndex kRegistryIndexes[] = {{16, kRegistry}};

// ---- The merge of record sets (terms and container items) ----

// Where a kind keeps the streams a merge combines (offsets into the record;
// -1 for none).
struct SetFields {
  // Must be a real offset: WriteSets stores through it without testing for -1.
  int set;
  int frequency;
  int offsets;
  // With -1 the count read is the default of ItemSetStreams, and no count is written back.
  int count;
};

// An absent field gives a default reference. The copy goes through memcpy because the record is
// addressed as plain bytes.
VrtlRef RefAt(const uint8_t* r, int at) {
  VrtlRef ref;
  if (at >= 0) std::memcpy(&ref, r + at, sizeof ref);
  return ref;
}

// Takes the references and the count only; the streams themselves stay in the container that owns
// the record.
ItemSetStreams ReadSets(const uint8_t* r, const SetFields& f) {
  ItemSetStreams s;
  s.set = RefAt(r, f.set);
  s.frequency = RefAt(r, f.frequency);
  s.offsets = RefAt(r, f.offsets);
  if (f.count >= 0) std::memcpy(&s.count, r + f.count, sizeof s.count);
  return s;
}

void WriteSets(uint8_t* r, const SetFields& f, const ItemSetStreams& s) {
  std::memcpy(r + f.set, &s.set, sizeof s.set);
  if (f.frequency >= 0) std::memcpy(r + f.frequency, &s.frequency, sizeof s.frequency);
  if (f.offsets >= 0) std::memcpy(r + f.offsets, &s.offsets, sizeof s.offsets);
  if (f.count >= 0) std::memcpy(r + f.count, &s.count, sizeof s.count);
}

// The merge of a term (`term`) or of a container item whose sets combine.
// The level's entry and the target's entry of the same key are combined
// through the caller's set; without one the base rule applies.
void MergeSets(Item& self, int index, Container& target, Item& scratch, ItemMergeSet* set, const SetFields& f,
               bool term) {
  const uint16_t s = self.state() & 7;
  // Deleted and hiding entries carry only key and link rows, so there is no set in them to
  // combine.
  if (!set || s == kStateDeleted || s == kStateHiding) {
    // The qualified call bypasses virtual dispatch. A plain ApplyTo would land in the kind's own
    // override, which calls this function again without end.
    self.Item::ApplyTo(index, target, 0, scratch, set);
    return;
  }
  const ItemIndex& idx = self.index(index);
  // The find below looks the target up by the key in scratch, so the key must be copied first.
  Item_CopyKeyLink(scratch, index, self);
  scratch.set_container(&target);
  // True for a present or saved entry only. An entry the target holds as deleted or hiding counts
  // as absent. When found, scratch's record holds the target's entry, which is read as the base
  // below.
  const bool here = Item_StateVisible(Item_FindState(scratch.record(), idx, target));
  const ItemSetStreams insert = ReadSets(self.record(), f);
  Container& from = self.level() ? *self.level() : *self.container();
  // Terms hold no empty sets in a file; save levels keep them, so that an
  // emptied term still hides the sets below, and so does a shadow file
  // over its master.
  const bool keep_empty = !term || target.in_memory() || target.shadow();
  if (!here) {
    // Example: a term with count 0 going into a file that is no shadow has nothing to hide, so no
    // entry is made. Container items do not leave here, since keep_empty is true for them.
    if (insert.count == 0 && !keep_empty) return;
    // With nothing to combine, the item goes in whole, its streams taken from the container they
    // live in.
    Item_StoreWithStreams(scratch.record(), idx, target, self.record(), from);
    return;
  }
  const ItemSetStreams base = ReadSets(scratch.record(), f);
  // Combine reads the base streams from the target, so it has to run before they are deleted. The
  // last argument is true only for text terms, which have a frequency stream.
  const ItemSetStreams combined = set->Combine(target, base, from, insert, f.frequency >= 0);
  // The target's old streams were its own when it stored them (state 1).
  if ((scratch.state() & 7) == kStateSaved) Item_DeleteStreams(scratch.record(), idx, target);
  // Only now may the new references replace the old ones: written earlier, they would be what the
  // deletion above removes.
  WriteSets(scratch.record(), f, combined);
  if (term && combined.count == 0 && !keep_empty) {
    // The record already names the combined streams, so this frees those just made before the
    // entry that refers to them goes.
    Item_DeleteStreams(scratch.record(), idx, target);
    Item_Delete(scratch.record(), idx, target, false);
    return;
  }
  Item_Put(scratch, index);
}

// The values stand in the order set, frequency, offsets, count; a -1 makes ReadSets and WriteSets
// pass over that field.
constexpr SetFields kDoubleSets{offsetof(DoubleR, set), -1, -1, offsetof(DoubleR, count)};
constexpr SetFields kLongSets{offsetof(LongR, set), -1, -1, offsetof(LongR, count)};
constexpr SetFields kUserSets{offsetof(UserR, set), -1, -1, offsetof(UserR, count)};
constexpr SetFields kTextSets{offsetof(TextR, set), offsetof(TextR, frequency), offsetof(TextR, offsets),
                              offsetof(TextR, count)};
// The record has no count field, so an empty result is not detected here; MergeSets is called with
// term false, which keeps the entry in any case.
constexpr SetFields kContainerSets{offsetof(ContainerR, data), -1, -1, -1};

constexpr uint32_t kRecordSetStream = 2;  // stream type of a record set

// Reduces a comparison result of any size to -1, 0 or 1: 17 gives 1 - 0 = 1, and -5 gives 0 - 1 =
// -1.
int Order(int c) { return (c > 0) - (c < 0); }

}  // namespace

// ---- The table ----

void ItemKinds_FillTable(ItemClassRecord* t) {
  //            indexes            factory                  kind count size                          del merge cache
  t[0] = {kRecordIndexes, &Item_Make<RecordItem>, 0, 2, sizeof(RecordR), 3, 2, 0, 0, "Record"};
  // The row's place, its kind number and the class constructed must agree, and the count must
  // equal the length of the index array. The del and merge columns are bit masks over the indexes:
  // 3 covers both indexes here, while a merge value of 2, as for records, means index 1 alone.
  t[1] = {kResourceIndexes, &Item_Make<ResourceItem>, 1, 2, sizeof(ResourceR), 3, 0, 5, 0, "Resource"};
  t[2] = {kFieldIndexes, &Item_Make<FieldItem>, 2, 2, sizeof(FieldR), 3, 0, 30, 0, "Field"};
  t[3] = {kLevelIndexes, &Item_Make<LevelItem>, 3, 1, sizeof(LevelR), 1, 0, 10, 0, "Level"};
  t[4] = {kHeadingIndexes, &Item_Make<HeadingItem>, 4, 2, sizeof(HeadingR), 3, 0, 0, 0, "Heading"};
  // A kind with one index uses bit 0 only, hence 1 in both mask columns.
  t[5] = {kDoubleIndexes, &Item_Make<DoubleTermItem>, 5, 1, sizeof(DoubleR), 1, 1, 0, 0, "Double Term"};
  t[6] = {kLongIndexes, &Item_Make<LongTermItem>, 6, 1, sizeof(LongR), 1, 1, 0, 0, "Long Term"};
  t[7] = {kUserIndexes, &Item_Make<UserTermItem>, 7, 1, sizeof(UserR), 1, 1, 0, 0, "User Term"};
  t[8] = {kTextIndexes, &Item_Make<TextTermItem>, 8, 1, sizeof(TextR), 1, 1, 0, 0, "Text Term"};
  t[9] = {kSortedIndexes, &Item_Make<SortedValueItem>, 9, 1, sizeof(SortedR), 1, 1, 0, 0, nullptr};
  t[10] = {kContainerIndexes, &Item_Make<ContainerItem>, 10, 1, sizeof(ContainerR), 1, 1, 0, 0, "Container"};
  t[11] = {kOldTextIndexes, &Item_Make<OldTextItem>, 11, 1, sizeof(OldTextR), 1, 0, 0, 0, nullptr};
  t[12] = {kMapIndexes, &Item_Make<RecordMapItem>, 12, 1, sizeof(MapR), 1, 0, 0, 0, nullptr};
  t[13] = {kChangeIndexes, &Item_Make<TextChangeItem>, 13, 1, sizeof(ChangeR), 1, 0, 0, 0, nullptr};
  t[14] = {kRegistryIndexes, &Item_Make<RegistryItem>, 14, 1, sizeof(RegistryR), 1, 1, 20, 0, "Registry"};
}

// ---- Kinds ----

RecordItem::RecordItem(Container* c) : ItemOf(*ItemKind_Class(kKindRecord), c) {}

// Stamps the item's own record before the base rule stores it. change_number has a row only in
// B-tree 1, so the stamp shows in that index alone.
void RecordItem::ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) {
  rec_.change_number = copy_number;
  Item::ApplyTo(index, target, copy_number, scratch, set);
}

// Compares by position, not by id. The cast is unchecked, so other must be a RecordItem as well;
// the same holds for the comparisons of the other kinds.
int RecordItem::CompareReconcileKey(const Item& other) const {
  return Order(Tumbler_Compare(rec_.position, static_cast<const RecordItem&>(other).rec_.position));
}

ResourceItem::ResourceItem(Container* c) : ItemOf(*ItemKind_Class(kKindResource), c) {}

// For resources the stamped field is a row of B-tree 9; the entry by name does not carry it.
void ResourceItem::ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) {
  rec_.change_number = copy_number;
  Item::ApplyTo(index, target, copy_number, scratch, set);
}

int ResourceItem::CompareReconcileKey(const Item& other) const {
  const ResourceR& o = static_cast<const ResourceItem&>(other).rec_;
  // The class decides alone when it differs: 3 against 5 gives -1 whatever the names are.
  if (rec_.item_class != o.item_class) return rec_.item_class < o.item_class ? -1 : 1;
  // Only the first kSortKeyBytes bytes count, so names that differ further on compare as equal
  // here.
  if (const int c = std::strncmp(rec_.second_name, o.second_name, kSortKeyBytes)) return Order(c);
  return Order(std::strncmp(rec_.name, o.name, kSortKeyBytes));
}

FieldItem::FieldItem(Container* c) : ItemOf(*ItemKind_Class(kKindField), c) {}

int FieldItem::CompareReconcileKey(const Item& other) const {
  const FieldR& o = static_cast<const FieldItem&>(other).rec_;
  if (rec_.item_class != o.item_class) return rec_.item_class < o.item_class ? -1 : 1;
  return Order(std::strncmp(rec_.name, o.name, kSortKeyBytes));
}

LevelItem::LevelItem(Container* c) : ItemOf(*ItemKind_Class(kKindLevel), c) {}

// Uses the name, although B-tree 3 is sorted by the tumbler key, so this order is not the order of
// the index.
int LevelItem::CompareReconcileKey(const Item& other) const {
  return Order(std::strncmp(rec_.name, static_cast<const LevelItem&>(other).rec_.name, kSortKeyBytes));
}

HeadingItem::HeadingItem(Container* c) : ItemOf(*ItemKind_Class(kKindHeading), c) {}

DoubleTermItem::DoubleTermItem(Container* c) : ItemOf(*ItemKind_Class(kKindDoubleTerm), c) {}
// The copy number is unused because a term record has no change number; MergeSets hands 0 to the
// base rule.
void DoubleTermItem::ApplyTo(int index, Container& target, uint32_t, Item& scratch, ItemMergeSet* set) {
  MergeSets(*this, index, target, scratch, set, kDoubleSets, true);
}

LongTermItem::LongTermItem(Container* c) : ItemOf(*ItemKind_Class(kKindLongTerm), c) {}
void LongTermItem::ApplyTo(int index, Container& target, uint32_t, Item& scratch, ItemMergeSet* set) {
  MergeSets(*this, index, target, scratch, set, kLongSets, true);
}

UserTermItem::UserTermItem(Container* c) : ItemOf(*ItemKind_Class(kKindUserTerm), c) {}
void UserTermItem::ApplyTo(int index, Container& target, uint32_t, Item& scratch, ItemMergeSet* set) {
  MergeSets(*this, index, target, scratch, set, kUserSets, true);
}

TextTermItem::TextTermItem(Container* c) : ItemOf(*ItemKind_Class(kKindTextTerm), c) {}
// kTextSets is the one layout with all four offsets, so frequency and offsets are merged and
// written along with the set.
void TextTermItem::ApplyTo(int index, Container& target, uint32_t, Item& scratch, ItemMergeSet* set) {
  MergeSets(*this, index, target, scratch, set, kTextSets, true);
}

SortedValueItem::SortedValueItem(Container* c) : ItemOf(*ItemKind_Class(kKindSortedValue), c) {}

ContainerItem::ContainerItem(Container* c) : ItemOf(*ItemKind_Class(kKindContainer), c) {}
void ContainerItem::ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) {
  // Only record sets combine; other data replaces the target's.
  const bool combine = ((kind().merge_bits >> index) & 1) && rec_.stream_type == kRecordSetStream;
  if (combine)
    MergeSets(*this, index, target, scratch, set, kContainerSets, false);
  else
    Item::ApplyTo(index, target, copy_number, scratch, set);
}

OldTextItem::OldTextItem(Container* c) : ItemOf(*ItemKind_Class(kKindOldText), c) {}
RecordMapItem::RecordMapItem(Container* c) : ItemOf(*ItemKind_Class(kKindRecordMap), c) {}
TextChangeItem::TextChangeItem(Container* c) : ItemOf(*ItemKind_Class(kKindTextChange), c) {}

// A new item needs a valid tag at once, since tag 0 is no field type and would be refused when
// packed.
RegistryItem::RegistryItem(Container* c) : ItemOf(*ItemKind_Class(kKindRegistry), c) { SetDefaults(); }

void RegistryItem::SetDefaults() {
  const uint16_t none = kFtNone;
  // Only the tag, the first two bytes of the value, is set; a variant of type none has no value
  // bytes.
  std::memcpy(rec_.value, &none, sizeof none);
}

void RegistryItem::SetName(std::string_view name) {
  std::memset(rec_.name, 0, sizeof rec_.name);
  // At most one byte less than the field is copied, so the zeros from the memset always leave a
  // closing NUL; longer names are cut. The test avoids a copy from an empty view, whose pointer
  // may be null.
  if (!name.empty()) std::memcpy(rec_.name, name.data(), std::min(name.size(), sizeof rec_.name - 1));
}

uint16_t RegistryItem::value_type() const {
  uint16_t tag;
  std::memcpy(&tag, rec_.value, sizeof tag);
  return tag;
}

void RegistryItem::SetNumber(uint32_t value) {
  // Clearing first keeps bytes of a longer earlier value from staying behind the new one.
  std::memset(rec_.value, 0, sizeof rec_.value);
  const uint16_t tag = kFtU32;
  std::memcpy(rec_.value, &tag, sizeof tag);
  std::memcpy(rec_.value + kVariantValueOffset, &value, sizeof value);
}

void RegistryItem::SetText(std::string_view text) {
  std::memset(rec_.value, 0, sizeof rec_.value);
  const uint16_t tag = kFtText;
  std::memcpy(rec_.value, &tag, sizeof tag);
  // The tag area and one byte for the closing NUL are taken off; text beyond this is cut without
  // notice.
  const size_t room = sizeof rec_.value - kVariantValueOffset - 1;
  if (!text.empty()) std::memcpy(rec_.value + kVariantValueOffset, text.data(), std::min(text.size(), room));
}

void RegistryItem::SetBytes(std::span<const uint8_t> bytes) {
  std::memset(rec_.value, 0, sizeof rec_.value);
  const uint16_t tag = kFtBytes;
  std::memcpy(rec_.value, &tag, sizeof tag);
  // The 2 is the length word in front of the bytes. The limit equals the largest length packing
  // accepts for the field, so a cut value still packs.
  const uint16_t n = static_cast<uint16_t>(std::min<size_t>(bytes.size(), sizeof rec_.value - kVariantValueOffset - 2));
  std::memcpy(rec_.value + kVariantValueOffset, &n, sizeof n);
  // The length was stored after any cut, so it matches what is copied. With n at 0 the source
  // pointer may be null and is not touched.
  if (n) std::memcpy(rec_.value + kVariantValueOffset + 2, bytes.data(), n);
}

}  // namespace kelto::store

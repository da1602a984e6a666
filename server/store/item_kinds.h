// Item kinds 0 to 14: their records, B-trees and the operations they
// replace. Each kind's record opens with the u16 entry state; the fields
// follow in the kind's order. What each kind packs into which B-tree is a
// table of rows per kind (item_kinds.cpp): the descriptors are data.
//
// Stored: the kind numbers, the B-tree numbers, the field types and the
// order of the packed rows cannot be changed without a compatibility break.
// The in-memory records are not stored (their layout may change freely).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/store/item.h"
#include "server/store/page_format.h"
#include "server/store/tumbler.h"
#include "server/store/varint.h"

namespace kelto::store {

// ---- Sizes of fields in the records ----
inline constexpr uint16_t kSortKeyBytes = 256;      // sort keys and names of definitions
inline constexpr uint16_t kCaseBitsBytes = 19;      // names of up to 133 characters
inline constexpr uint16_t kUserValueBytes = 514;    // u16 length and up to 512 bytes
inline constexpr uint16_t kSortedKeyBytes = 768;    // up to 767 bytes
inline constexpr uint16_t kDisplayTextBytes = 128;  // up to 127 characters
inline constexpr uint16_t kSettingNameBytes = 128;  // up to 127 characters
inline constexpr uint16_t kSettingValueBytes = 528; // type tag, value at +8 of up to 520 bytes

// ---- Records ----

struct RecordItemRecord {     // kind 0; B-trees 2 (by identifier), 1 (by position)
  uint16_t state;
  Tumbler position;           // the record's place in document order
  VrtlRef text;               // the record text stream (type 0)
  RecordId level;             // the record's level item, zero for none
  RecordId id;                // the record identifier
  uint32_t change_number;     // copy number of the merge that wrote it last
  uint16_t compression;       // compression mode of the text
};

struct ResourceItemRecord {   // kind 1; B-trees 9 (by identifier), 8 (by class and names)
  uint16_t state;
  RecordId id;
  char name[kSortKeyBytes];   // sort key of the first name
  uint8_t case_bits[kCaseBitsBytes];
  uint32_t value_a;
  uint32_t change_number;
  uint16_t value_b;
  uint16_t item_class;
  char second_name[kSortKeyBytes];  // sort key
};

struct FieldItemRecord {      // kind 2; B-trees 7 (by identifier), 6 (by class and name)
  uint16_t state;
  RecordId id;
  char name[kSortKeyBytes];   // sort key
  uint8_t case_bits[kCaseBitsBytes];
  char given_name[129];       // the name as the setter had it; not stored
  uint16_t item_class;
  uint16_t value_a;
  uint16_t value_b;
  uint16_t value_c;
};

struct LevelItemRecord {      // kind 3; B-tree 3
  uint16_t state;
  RecordId id;
  char name[kSortKeyBytes];   // plain text
  Tumbler key;                // the level key
};

struct HeadingItemRecord {    // kind 4; B-trees 5 (by position), 4 (by level, then position)
  uint16_t state;
  Tumbler position;           // of the heading record
  RecordId record;
  RecordId level;
  Tumbler first;              // kept with the heading
  Tumbler second;
};

struct DoubleTermItemRecord { // kind 5; B-tree 12
  uint16_t state;
  RecordId field;
  VrtlRef set;                // "Tumbler Set" stream (type 2)
  double value;
  uint32_t count;
};

struct LongTermItemRecord {   // kind 6; B-tree 11
  uint16_t state;
  RecordId field;
  VrtlRef set;
  int32_t value;
  uint32_t count;
};

struct UserTermItemRecord {   // kind 7; B-tree 18
  uint16_t state;
  RecordId field;
  VrtlRef set;
  uint8_t value[kUserValueBytes];  // u16 length, then the bytes
  uint32_t count;
};

struct TextTermItemRecord {   // kind 8; B-tree 10
  uint16_t state;
  RecordId field;
  VrtlRef set;
  VrtlRef frequency;          // stream type 4
  VrtlRef offsets;            // stream type 5
  uint32_t options;           // not stored: bit 0 frequency set, bit 1 offset data wanted
  uint32_t count;
  char word[kSortKeyBytes];   // sort key
};

struct SortedValueItemRecord { // kind 9; B-tree 19
  uint16_t state;
  RecordId owner;
  char key[kSortedKeyBytes];
  char display[kDisplayTextBytes];
};

struct ContainerItemRecord {  // kind 10; B-tree 13
  uint16_t state;
  RecordId id;
  uint32_t stream_type;       // type of the data stream
  VrtlRef data;
};

struct OldTextItemRecord {    // kind 11; B-tree 14
  uint16_t state;
  RecordId record;
  VrtlRef text;               // stream type 3
  uint16_t value;
};

struct RecordMapItemRecord {  // kind 12; B-tree 17
  uint16_t state;
  RecordId record;
  RecordId mapped;
};

struct TextChangeItemRecord { // kind 13; B-tree 15
  uint16_t state;
  Tumbler position;
  VrtlRef text;               // record text stream (type 0)
  uint16_t value16;
  RecordId record;
  uint32_t value32;
};

struct RegistryItemRecord {   // kind 14; B-tree 16: the named settings
  uint16_t state;
  char name[kSettingNameBytes];
  alignas(8) uint8_t value[kSettingValueBytes];  // u16 type tag (keys.h field types), the value at +8
};

// ---- Item classes ----

class RecordItem final : public ItemOf<RecordItemRecord> {
 public:
  explicit RecordItem(Container* container = nullptr);
  void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) override;
  int TakesPart() const override { return 1; }
  int CompareReconcileKey(const Item& other) const override;
};

// The named kinds (resources, fields, levels) add MakeUnique, the eighth
// operation; it and their reconciles are in named_items.cpp.
class ResourceItem final : public ItemOf<ResourceItemRecord> {
 public:
  explicit ResourceItem(Container* container = nullptr);
  void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) override;
  int TakesPart() const override { return 1; }
  int Reconcile(ItemReconcileContext& context, uint32_t flags, Item& master) override;
  int CompareReconcileKey(const Item& other) const override;
  virtual int MakeUnique(LanguageModule& lm, std::string_view suffix);
};

class FieldItem final : public ItemOf<FieldItemRecord> {
 public:
  explicit FieldItem(Container* container = nullptr);
  int TakesPart() const override { return 1; }
  int Reconcile(ItemReconcileContext& context, uint32_t flags, Item& master) override;
  int CompareReconcileKey(const Item& other) const override;
  virtual int MakeUnique(LanguageModule& lm, std::string_view suffix);
};

class LevelItem final : public ItemOf<LevelItemRecord> {
 public:
  explicit LevelItem(Container* container = nullptr);
  int TakesPart() const override { return 1; }
  int Reconcile(ItemReconcileContext& context, uint32_t flags, Item& master) override;
  int CompareReconcileKey(const Item& other) const override;
  // Index 0: finds the level of the other item's identifier; index 1: of its
  // name (compared as sort keys, with the module set below).
  int LoadFromEntry(Container& container, const Item& other, int index) override;
  virtual int MakeUnique(LanguageModule& lm, std::string_view suffix);
  // The module that compares level names (not stored; a name lookup without
  // one fails).
  void set_language(LanguageModule* lm) { language_ = lm; }
  LanguageModule* language() const { return language_; }

 private:
  LanguageModule* language_ = nullptr;  // not owned
};

class HeadingItem final : public ItemOf<HeadingItemRecord> {
 public:
  explicit HeadingItem(Container* container = nullptr);
};

// Terms and container items: a merge combines their record sets.
class DoubleTermItem final : public ItemOf<DoubleTermItemRecord> {
 public:
  explicit DoubleTermItem(Container* container = nullptr);
  void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) override;
};

class LongTermItem final : public ItemOf<LongTermItemRecord> {
 public:
  explicit LongTermItem(Container* container = nullptr);
  void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) override;
};

class UserTermItem final : public ItemOf<UserTermItemRecord> {
 public:
  explicit UserTermItem(Container* container = nullptr);
  void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) override;
};

class TextTermItem final : public ItemOf<TextTermItemRecord> {
 public:
  explicit TextTermItem(Container* container = nullptr);
  void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) override;
};

class SortedValueItem final : public ItemOf<SortedValueItemRecord> {
 public:
  explicit SortedValueItem(Container* container = nullptr);
};

class ContainerItem final : public ItemOf<ContainerItemRecord> {
 public:
  explicit ContainerItem(Container* container = nullptr);
  void ApplyTo(int index, Container& target, uint32_t copy_number, Item& scratch, ItemMergeSet* set) override;
};

class OldTextItem final : public ItemOf<OldTextItemRecord> {
 public:
  explicit OldTextItem(Container* container = nullptr);
};

class RecordMapItem final : public ItemOf<RecordMapItemRecord> {
 public:
  explicit RecordMapItem(Container* container = nullptr);
};

class TextChangeItem final : public ItemOf<TextChangeItemRecord> {
 public:
  explicit TextChangeItem(Container* container = nullptr);
};

// A named setting of a container. A new item holds the empty value (type
// tag 1): a value without a tag cannot be packed.
class RegistryItem final : public ItemOf<RegistryItemRecord> {
 public:
  explicit RegistryItem(Container* container = nullptr);
  // Sets the name (at most 127 characters).
  void SetName(std::string_view name);
  // The value's type tag and its bytes at +8.
  uint16_t value_type() const;
  void SetNumber(uint32_t value);        // tag 4
  void SetText(std::string_view text);   // tag 48, at most 519 characters
  void SetBytes(std::span<const uint8_t> bytes);  // tag 52, at most 518 bytes

 protected:
  void SetDefaults() override;
};

}  // namespace kelto::store

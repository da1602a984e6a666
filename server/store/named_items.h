// Named and term items: the upkeep of the definitions an infobase keeps by
// name (fields, highlighters, destinations, bookmarks and groups as field
// items; resources; levels), of its index terms and of its container items.
//
// Stored names. The name of a field item and the first name of a resource
// item are stored as the sort key the infobase's language module makes of
// them (at most 255 bytes, zero-terminated), so that they sort and compare as
// the language does and ignore case, plus case bytes that give the capitals
// back: one byte per group of 7 characters, bit k set when character k of
// the group is upper case, the top bit set on every byte but the last.
// Trailing groups without a capital are dropped, so a name without capitals
// has the one byte 0x00; at most 19 bytes are kept (133 characters). The
// display name is the module's string of the key (at most 128 characters)
// with those capitals restored. Level names are plain text; they compare as
// sort keys too.
//
// Term items (kinds 5-8) keep the records that hold the term as a record-set
// stream; a term stored in a save level lists only records that level holds,
// and the records of the enclosing levels are reached by combining the sets
// level by level (server/query's term sets). Container items keep one data
// stream whose type the item holds.
//
// Everything here passes the errors of the levels, B-trees and streams
// through; only the container-item data functions raise their own (class 5,
// message 4121, when the item is missing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/store/item_kinds.h"

namespace kelto::store {

class LanguageModule;

inline constexpr size_t kDisplayNameChars = 128;  // longest display name
inline constexpr size_t kLevelNameChars = 255;    // longest level name
inline constexpr size_t kLevelKeyValues = 64;     // values of a level key

// ---- Names ----

// The case bytes of a name (1 to 19 bytes; the last has its top bit clear).
size_t Name_CaseBits(LanguageModule& lm, std::string_view name, uint8_t out[kCaseBitsBytes]);
// The name's sort key into `key` (kSortKeyBytes, zero-terminated); its
// length (at most 255).
size_t Name_SortKey(LanguageModule& lm, std::string_view name, char key[kSortKeyBytes]);
// The display form of a stored key and its case bytes.
std::string Name_Display(LanguageModule& lm, const char* key, const uint8_t* case_bits);

// The stored name of a named item (a field item's name, a resource item's
// first name): its sort key and case bytes.
void NamedItem_SetSortName(LanguageModule& lm, Item& item, std::string_view name);
// Copies a ready sort key (at most 255 bytes are taken) and terminates it.
void NamedItem_SetKey(Item& item, const char* key, size_t length);
std::string NamedItem_GetDisplayName(LanguageModule& lm, const Item& item);
// Appends the suffix when the result fits in 128 characters and numbers the
// name until no item of the kind holds it in the name index through the
// levels: 0 when a free name was reached, else 1 (the last name tried was
// taken). Field and resource items only.
int NamedItem_MakeUnique(LanguageModule& lm, Item& item, std::string_view suffix);
// MakeUnique with " (Shadow)" / " (Deleted in Master)" (messages 9000, 9001).
int NamedItem_MarkShadow(LanguageModule& lm, Item& item);
int NamedItem_MarkDeletedInMaster(LanguageModule& lm, Item& item);

// ---- Setters ----

// An absent name (null) is stored as "". The field's value c is cleared;
// the name as given is kept in the object (not stored).
void FieldItem_Set(LanguageModule& lm, FieldItem& item, Container* container, const RecordId& id, uint16_t item_class,
                   const char* name, uint16_t value_a, uint16_t value_b);
void FieldItem_SetKey(FieldItem& item, Container* container, const RecordId& id, uint16_t item_class,
                      const char* key, size_t key_length, uint16_t value_a, uint16_t value_b);
void ResourceItem_Set(LanguageModule& lm, ResourceItem& item, Container* container, const RecordId& id,
                      uint16_t item_class, const char* second_name, const char* name, uint32_t value_a,
                      uint32_t change_number, uint16_t value_b);
// `first_key` is copied as it is (zero-terminated, at most 255 bytes);
// `second_key` is a 256-byte key.
void ResourceItem_SetKeys(ResourceItem& item, Container* container, const RecordId& id, uint16_t item_class,
                          const char* second_key, const char* first_key, uint32_t value_a, uint32_t change_number,
                          uint16_t value_b);
// The second name's display form (at most 128 characters).
std::string ResourceItem_GetDisplayName(LanguageModule& lm, const ResourceItem& item);
// Byte order (-1, 0, 1) of a key against the second name's key.
int ResourceItem_CompareKey(const ResourceItem& item, const char* key);

// Identifier, level key (at most 64 values are taken) and plain name (at
// most 255 characters).
void LevelItem_Set(LevelItem& item, Container* container, const RecordId& id, std::span<const uint32_t> key,
                   std::string_view name);
// Sets the level and stores it (Item_Save): the store's result.
bool LevelItem_Add(LevelItem& item, Container* container, const RecordId& id, std::span<const uint32_t> key,
                   std::string_view name);
// Selectors of the level lookups.
inline constexpr int kLevelById = 0;
inline constexpr int kLevelByName = 1;
// 1 when another visible level (another level key) has the item's
// identifier (selector 0) or its name compared as sort keys (selector 1).
int LevelItem_IsDuplicate(LanguageModule& lm, const LevelItem& item, int selector);
// 1 with the item loaded when a visible level has its identifier (the name
// filled in) or its name (the identifier filled in); else 0.
int LevelItem_Find(LanguageModule& lm, LevelItem& item, int selector);
// As NamedItem_MakeUnique on the plain name, tested with IsDuplicate by name.
int LevelItem_MakeUnique(LanguageModule& lm, LevelItem& item, std::string_view suffix);

// At most 127 characters.
void RegistryItem_SetName(RegistryItem& item, Container* container, std::string_view name);

// ---- Terms ----

void DoubleTermItem_Set(DoubleTermItem& item, Container* container, const RecordId& field, double value);
void LongTermItem_Set(LongTermItem& item, Container* container, const RecordId& field, int32_t value);
// At most 512 bytes are taken.
void UserTermItem_Set(UserTermItem& item, Container* container, const RecordId& field, const uint8_t* bytes,
                      size_t length);
void TextTermItem_Set(TextTermItem& item, Container* container, const RecordId& field);
// The word's sort key (at most 255 bytes).
void TextTermItem_SetWord(LanguageModule& lm, TextTermItem& item, std::string_view word);
void TextTermItem_SetKey(TextTermItem& item, const char* key, size_t length);
// The word of the key (at most 128 characters; no case restored).
std::string TextTermItem_GetWord(LanguageModule& lm, const TextTermItem& item);

// ---- Container items ----

// Identifier and stream type; with data, writes it as a new stream of the
// type in `container` and keeps its reference.
void Item_SetWithStream(ContainerItem& item, Container* container, const RecordId& id, uint32_t stream_type,
                        const uint8_t* data, size_t length);
// Creates and stores a container item for the identifier in `current`.
bool ContainerItem_Add(Container& current, const RecordId& id, const uint8_t* data, size_t length,
                       uint32_t stream_type);
// Reads up to buffer.size() bytes of the item's data: the bytes read, 0 when
// it has no stream. Missing: class 5, message 4121 ("Container" and the
// identifier's four words).
size_t ContainerItem_ReadData(Container& current, const RecordId& id, std::span<uint8_t> buffer);
// Replaces the item's data by a new stream of the type (none without data);
// the old stream is deleted when it lies in `current`. Missing: as above.
void ContainerItem_WriteData(Container& current, const RecordId& id, const uint8_t* data, size_t length,
                             uint32_t stream_type);

// ---- Lookups of an infobase's definitions (from its current level) ----

// The field's type, flags and third attribute (its values a, b and c).
// Missing: class 5, message 4121 ("Field" and the identifier's words).
void NamedItem_ReadAttributes(Container& current, const RecordId& field, uint16_t* type, uint16_t* flags,
                              uint16_t* third);
// Named items of these classes are field items.
inline constexpr uint16_t kNamedField = 2;
inline constexpr uint16_t kNamedHighlighter = 3;
inline constexpr uint16_t kNamedDestination = 4;
inline constexpr uint16_t kNamedBookmark = 5;
inline constexpr uint16_t kNamedGroup = 6;
// 1 with the identifier when a named item of the class has the name (in any
// capitals), else 0.
int NamedItem_FindByName(LanguageModule& lm, Container& current, std::string_view name, uint16_t item_class,
                         RecordId* id);
// 1 with the display name and the class when a named item has the
// identifier, else 0.
int NamedItem_GetName(LanguageModule& lm, Container& current, const RecordId& id, std::string* name,
                      uint16_t* item_class);
// The identifier of the level with the name (compared as sort keys).
// Missing: class 5, message 4120 ("Level" and the name).
RecordId Level_FindByName(LanguageModule& lm, Container& current, std::string_view name);
// The name of the level. Missing: class 5, message 4121 ("Level" and the
// identifier's words).
std::string Level_GetName(LanguageModule& lm, Container& current, const RecordId& id);

// ---- Reconcile action flags (named items and records) ----
inline constexpr uint32_t kReconcileChanged = 1;      // the master's text changed
inline constexpr uint32_t kReconcileDeleted = 2;      // gone from the master
inline constexpr uint32_t kReconcileTakeMaster = 4;   // take the master's name
inline constexpr uint32_t kReconcileKeepShadow = 8;   // keep the shadow's own, renamed
inline constexpr uint32_t kReconcilePosition = 16;    // re-position only
inline constexpr uint32_t kReconcileAsDeleted = 0x20; // a renamed item stays deleted
inline constexpr uint32_t kReconcileHideOrCopy = 0x40;

}  // namespace kelto::store

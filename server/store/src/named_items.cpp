// Named and term items: names under sort keys with their case bytes, unique
// names, setters, level lookups, container-item data and the reconcile of
// named items, the lookups of definitions. Locations 2970-2979.
#include "server/store/named_items.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_msg.h"
#include "server/store/language_module.h"
#include "server/store/src/item_table.h"
#include "server/store/stream.h"

namespace kelto::store {

namespace {

// Turns names into zero-padded sort keys plus bytes that remember the capitals, and finds, renames
// and reconciles items through them. Fields and resources are looked up by name through index 1,
// so their old name entry has to be hidden before the record is renamed. Levels keep plain text
// and are keyed by their level key, so searching them by id or name walks the visible levels.
// Setters and the unique-name functions change only the record in memory; a separate save, put or
// store writes the entry. Stream data is the exception: it is written first, because the entry has
// to carry its reference.
constexpr size_t kCaseGroup = 7;  // characters per case byte

// Where a named kind keeps its stored name.
struct NameFields {
  char* key;
  uint8_t* case_bits;
};

// The pointers lead into the item's own record, so writing through them renames the item. The kind
// is checked before the cast, and a kind without these fields throws.
NameFields NameOf(Item& item) {
  switch (item.kind_number()) {
    case kKindField: {
      auto& r = static_cast<FieldItem&>(item).rec();
      return {r.name, r.case_bits};
    }
    case kKindResource: {
      auto& r = static_cast<ResourceItem&>(item).rec();
      return {r.name, r.case_bits};
    }
    default:
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2970, kMsgInvalidData);
  }
}

// A null name counts as an empty one; building a string_view directly from null would be
// undefined.
std::string_view Given(const char* name) { return name ? std::string_view(name) : std::string_view(); }

// Clearing comes first, so a shorter key leaves no tail of the old one and a null key gives an
// empty key. For the same reason the source must not be the destination itself.
void CopyKey(char* to, const char* key, size_t length) {
  std::memset(to, 0, kSortKeyBytes);
  if (!key) return;
  const size_t n = std::min(strnlen(key, length), kMaxSortKeyBytes);
  std::memcpy(to, key, n);
}

// Numbers the name in place until `taken` answers false: the last character
// becomes "1" (a digit is incremented); a "9" still taken turns to "0" and
// the next change is made one character further left. 0 at the first free
// name, 1 when the numbering ran off the start of the name.
template <class Store, class Taken>
int NumberName(std::string name, Store store, Taken taken) {
  // For "Memo" the tries are "Mem1" to "Mem9", then "Me10", "Me20" and so on. The position never
  // moves back to the right, so "Me11" is not tried. The length stays the same, and on failure the
  // last name stored remains in the item.
  if (name.empty()) return 1;
  size_t i = name.size() - 1;
  for (;;) {
    const char c = name[i];
    if (c == '9') {
      name[i] = '0';
      if (i == 0) return 1;
      --i;
      continue;
    }
    name[i] = (c >= '0' && c <= '8') ? static_cast<char>(c + 1) : '1';
    store(name);
    if (!taken()) return 0;
  }
}

// Hides the item's entry of one index in its container (state 3), as it
// stands now; the item itself is left as it is.
void HideEntry(Item& item, int index) {
  // Marking works on a copy of the record, so the deleted state does not reach the live item. The
  // entry is found by the key the record holds now, so this must run before a rename.
  std::vector<uint8_t> copy(item.record(), item.record() + item.kind().object_size);
  Item_MarkDeleted(copy.data(), item.index(index), *item.container(), false, false);
}

// An absent message becomes an empty text, since callers turn the result into a string_view or
// pass it on as a message argument.
const char* MessageText(uint32_t id) {
  const char* text = srv::ServerMsg_Text(id);
  return text ? text : "";
}

// Stores both indexes with the item's state as it stands: whether the
// primary store split a leaf.
int StoreBoth(Item& item) {
  // Only the store into index 0 reports a split; one in the second index is not passed on to the
  // caller.
  bool split = false;
  Container_StoreItemEx(*item.container(), item.index(0), item.record(), &split);
  if (item.kind().index_count > 1) Container_StoreItemEx(*item.container(), item.index(1), item.record(), nullptr);
  item.set_level(item.container());
  return split ? 1 : 0;
}

// The reconcile of fields and resources; `copy_name` takes the master's
// stored name.
int ReconcileNamed(ItemReconcileContext& context, uint32_t flags, Item& self, Item& master) {
  // Nothing to do for the stored item when no flag is set or only its position is concerned.
  if (flags == 0 || flags == kReconcilePosition) return 0;
  if (!(flags & (kReconcileDeleted | kReconcileTakeMaster | kReconcileKeepShadow))) {
    // With none of the three deciding flags, the master is copied into this item's container and
    // the item itself is not rewritten.
    if (flags & kReconcileHideOrCopy) Item_CopyTo(master, *self.container(), kIndexBoth);
    return 0;
  }
  if (!context.language)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2971, kMsgInvalidData);
  LanguageModule& lm = *context.language;
  // The order of the tests is the precedence: taking the master wins over a deletion, and a
  // deletion wins over keeping the shadow.
  if (flags & kReconcileTakeMaster) {
    // Index 1 is looked up by name. Once the new name is copied in, the old entry could no longer
    // be reached from this record and would stay visible.
    HideEntry(self, 1);
    const NameFields to = NameOf(self);
    const NameFields from = NameOf(master);
    // Key and case bytes are copied together, since the capitals belong to the characters of that
    // one key.
    std::memcpy(to.key, from.key, kSortKeyBytes);
    std::memcpy(to.case_bits, from.case_bits, kCaseBitsBytes);
  } else if (flags & kReconcileDeleted) {
    HideEntry(self, 1);
    if (flags & kReconcileHideOrCopy) {
      // Both entries are now hidden, so returning here keeps StoreBoth from writing them back.
      HideEntry(self, 0);
      return 0;
    }
    NamedItem_MarkDeletedInMaster(lm, self);
    // Set before StoreBoth, which writes the state the record holds at that moment.
    self.set_state((flags & kReconcileAsDeleted) ? kStateDeleted : kStateSaved);
  } else {
    HideEntry(self, 1);
    NamedItem_MarkShadow(lm, self);
  }
  return StoreBoth(self);
}

void ThrowMissingContainer(const RecordId& id) {
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 2972, kMsgItemIdNotFound, "Container", id.w[0],
                         id.w[1], id.w[2], id.w[3]);
}

}  // namespace

// ---- Names ----

size_t Name_SortKey(LanguageModule& lm, std::string_view name, char key[kSortKeyBytes]) {
  // Clearing the whole key keeps the bytes after its end zero, so equal names give equal stored
  // keys.
  std::memset(key, 0, kSortKeyBytes);
  int32_t n = 0;
  {
    // The block limits the lock to the conversion; the language module is not needed for the
    // trimming below.
    LanguageModuleLock hold(lm.lock());
    lm.nl().to_sort_key(name.data(), static_cast<int32_t>(name.size()), 0, reinterpret_cast<uint8_t*>(key),
                        static_cast<int32_t>(kMaxSortKeyBytes), &n);
  }
  // The reported length is clamped before it is used as an offset: a negative one becomes an empty
  // key and one that is too large stops at kMaxSortKeyBytes.
  const size_t length = static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(kMaxSortKeyBytes)));
  // A key is read up to its first zero byte.
  std::memset(key + length, 0, kSortKeyBytes - length);
  // Can be shorter than the converted length, because a zero byte inside the key ends it for
  // readers.
  return strnlen(key, length);
}

// Each byte holds seven characters from bit 0 upwards, and bit 7 says that another byte follows.
// "FieldA Note" has capitals at 0, 5 and 7: the first byte gets 0x01 and 0x20, the second 0x01,
// and with the follow bit the result is 0xA1 0x01, length 2. Capitals past the last group are not
// recorded.
size_t Name_CaseBits(LanguageModule& lm, std::string_view name, uint8_t out[kCaseBitsBytes]) {
  std::memset(out, 0, kCaseBitsBytes);
  const size_t chars = std::min(name.size(), kCaseBitsBytes * kCaseGroup);
  size_t groups = (chars + kCaseGroup - 1) / kCaseGroup;
  {
    LanguageModuleLock hold(lm.lock());
    for (size_t i = 0; i < chars; ++i)
      if (lm.nl().is_upper(static_cast<uint8_t>(name[i])))
        out[i / kCaseGroup] = static_cast<uint8_t>(out[i / kCaseGroup] | (1u << (i % kCaseGroup)));
  }
  // Groups without a capital at the end say nothing.
  while (groups > 0 && out[groups - 1] == 0) --groups;
  if (groups == 0) return 1;  // the single byte 0x00
  // A group without capitals in the middle becomes 0x80 here, so the reader goes on to the later
  // groups. The last byte is left without the bit, which ends the list.
  for (size_t g = 0; g + 1 < groups; ++g) out[g] |= 0x80;
  return groups;
}

// Rebuilds the text from the key and then raises the characters named by the case bytes, undoing
// Name_CaseBits. Without case bytes the text stays as the key conversion gives it. The lock covers
// the whole function because to_upper is called in the loop.
std::string Name_Display(LanguageModule& lm, const char* key, const uint8_t* case_bits) {
  char text[kDisplayNameChars + 1] = "";
  LanguageModuleLock hold(lm.lock());
  const int32_t n = lm.nl().sort_key_to_string(reinterpret_cast<const uint8_t*>(key),
                                               static_cast<int32_t>(strnlen(key, kMaxSortKeyBytes)), 0, text,
                                               static_cast<int32_t>(sizeof text));
  std::string name(text, static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(kDisplayNameChars))));
  if (!case_bits) return name;
  for (size_t g = 0; g < kCaseBitsBytes; ++g) {
    const uint8_t b = case_bits[g];
    for (size_t k = 0; k < kCaseGroup; ++k) {
      const size_t i = g * kCaseGroup + k;
      // A bit may point past the rebuilt text, for instance when the text was cut at
      // kDisplayNameChars; such bits are skipped.
      if ((b >> k) & 1 && i < name.size())
        name[i] = static_cast<char>(lm.nl().to_upper(static_cast<uint8_t>(name[i])));
    }
    if (!(b & 0x80)) break;
  }
  return name;
}

// Replaces key and case bytes from the same name; changing one alone would put the capitals on the
// wrong characters.
void NamedItem_SetSortName(LanguageModule& lm, Item& item, std::string_view name) {
  const NameFields f = NameOf(item);
  Name_SortKey(lm, name, f.key);
  Name_CaseBits(lm, name, f.case_bits);
}

// Leaves the case bytes as they are, so a display name read afterwards still applies the earlier
// capitals.
void NamedItem_SetKey(Item& item, const char* key, size_t length) { CopyKey(NameOf(item).key, key, length); }

std::string NamedItem_GetDisplayName(LanguageModule& lm, const Item& item) {
  // The cast is needed only because NameOf hands out writable pointers; nothing is written through
  // them here.
  const NameFields f = NameOf(const_cast<Item&>(item));
  return Name_Display(lm, f.key, f.case_bits);
}

// Tries the name with the whole suffix first, then numbers it in place. With suffix "_S", "Memo"
// becomes "Memo_S", then "Memo_1", "Memo_2". If the suffix does not fit in kDisplayNameChars, the
// bare name is numbered instead. Answers 0 when index 1 has no such name and 1 when the numbers
// ran out; the item is renamed in memory either way.
int NamedItem_MakeUnique(LanguageModule& lm, Item& item, std::string_view suffix) {
  std::string name = NamedItem_GetDisplayName(lm, item);
  if (name.size() + suffix.size() <= kDisplayNameChars) {
    name.append(suffix);
    NamedItem_SetSortName(lm, item, name);
    if (!Item_IsPresent(item, 1)) return 0;
  }
  return NumberName(
      std::move(name), [&](const std::string& n) { NamedItem_SetSortName(lm, item, n); },
      [&] { return Item_IsPresent(item, 1); });
}

int NamedItem_MarkShadow(LanguageModule& lm, Item& item) {
  return NamedItem_MakeUnique(lm, item, MessageText(kMsgShadowSuffix));
}

int NamedItem_MarkDeletedInMaster(LanguageModule& lm, Item& item) {
  return NamedItem_MakeUnique(lm, item, MessageText(kMsgDeletedInMasterSuffix));
}

int FieldItem::MakeUnique(LanguageModule& lm, std::string_view suffix) { return NamedItem_MakeUnique(lm, *this, suffix); }
int ResourceItem::MakeUnique(LanguageModule& lm, std::string_view suffix) {
  return NamedItem_MakeUnique(lm, *this, suffix);
}

// ---- Setters ----

void FieldItem_Set(LanguageModule& lm, FieldItem& item, Container* container, const RecordId& id, uint16_t item_class,
                   const char* name, uint16_t value_a, uint16_t value_b) {
  // The container is set along with the record so that the item can be saved or looked up straight
  // away.
  item.set_container(container);
  auto& r = item.rec();
  r.id = id;
  r.item_class = item_class;
  NamedItem_SetSortName(lm, item, Given(name));
  // Keeps the name as it was given beside the sort key. It is cut to one byte less than the field,
  // and the clearing supplies the closing zero.
  std::memset(r.given_name, 0, sizeof r.given_name);
  const std::string_view given = Given(name);
  std::memcpy(r.given_name, given.data(), std::min(given.size(), sizeof r.given_name - 1));
  r.value_a = value_a;
  r.value_b = value_b;
  r.value_c = 0;
}

void FieldItem_SetKey(FieldItem& item, Container* container, const RecordId& id, uint16_t item_class,
                      const char* key, size_t key_length, uint16_t value_a, uint16_t value_b) {
  // Takes a finished sort key, so no language module is needed. The case bytes and given_name are
  // not touched and keep whatever the item held before.
  item.set_container(container);
  auto& r = item.rec();
  r.id = id;
  r.item_class = item_class;
  CopyKey(r.name, key, key_length);
  r.value_a = value_a;
  r.value_b = value_b;
  r.value_c = 0;
}

void ResourceItem_Set(LanguageModule& lm, ResourceItem& item, Container* container, const RecordId& id,
                      uint16_t item_class, const char* second_name, const char* name, uint32_t value_a,
                      uint32_t change_number, uint16_t value_b) {
  item.set_container(container);
  auto& r = item.rec();
  r.id = id;
  r.item_class = item_class;
  NamedItem_SetSortName(lm, item, Given(name));
  // The second name gets only a sort key and no case bytes, so its capitals cannot be restored
  // later.
  Name_SortKey(lm, Given(second_name), r.second_name);
  r.value_a = value_a;
  r.change_number = change_number;
  r.value_b = value_b;
}

void ResourceItem_SetKeys(ResourceItem& item, Container* container, const RecordId& id, uint16_t item_class,
                          const char* second_key, const char* first_key, uint32_t value_a, uint32_t change_number,
                          uint16_t value_b) {
  // Both keys arrive already converted and are read up to their first zero or kMaxSortKeyBytes.
  // The case bytes of the first name stay unchanged.
  item.set_container(container);
  auto& r = item.rec();
  r.id = id;
  r.item_class = item_class;
  CopyKey(r.name, first_key, kMaxSortKeyBytes);
  CopyKey(r.second_name, second_key, kMaxSortKeyBytes);
  r.value_a = value_a;
  r.change_number = change_number;
  r.value_b = value_b;
}

std::string ResourceItem_GetDisplayName(LanguageModule& lm, const ResourceItem& item) {
  // Shows the second name, whereas NamedItem_GetDisplayName shows the first one with its capitals.
  return Name_Display(lm, item.rec().second_name, nullptr);
}

// The given key is the left side: 1 means it sorts after the item's second name, -1 before it. Key
// "B" against an item holding "A" answers 1.
int ResourceItem_CompareKey(const ResourceItem& item, const char* key) {
  const int c = std::strncmp(key, item.rec().second_name, kSortKeyBytes);
  return (c > 0) - (c < 0);
}

// ---- Levels ----

void LevelItem_Set(LevelItem& item, Container* container, const RecordId& id, std::span<const uint32_t> key,
                   std::string_view name) {
  // Long names are cut at kLevelNameChars and long keys at kLevelKeyValues, without an error.
  // Readers of the name bound it with strnlen, so a name that fills the field needs no closing
  // zero.
  item.set_container(container);
  auto& r = item.rec();
  r.id = id;
  std::memset(r.name, 0, sizeof r.name);
  std::memcpy(r.name, name.data(), std::min(name.size(), kLevelNameChars));
  r.key = Tumbler{};
  const size_t n = std::min(key.size(), kLevelKeyValues);
  r.key.count = static_cast<decltype(r.key.count)>(n);
  for (size_t i = 0; i < n; ++i) r.key.c[i] = key[i];
}

bool LevelItem_Add(LevelItem& item, Container* container, const RecordId& id, std::span<const uint32_t> key,
                   std::string_view name) {
  LevelItem_Set(item, container, id, key, name);
  return Item_Save(item, 0);
}

namespace {

// Walks the visible levels from the item's container outwards; `visit`
// answers true to stop. Answers the level it stopped on, or null.
template <class Visit>
LevelItem* WalkLevels(const LevelItem& item, std::unique_ptr<ItemRange>& walk, Visit visit) {
  // An item without a container has nowhere to start, which counts as not found.
  if (!item.container()) return nullptr;
  // The range belongs to the caller because the level returned is the range's current item; the
  // caller must keep the range alive while it uses that pointer.
  walk = std::make_unique<ItemRange>(kKindLevel, *item.container(), 0, 0, false);
  for (bool on = walk->First(); on; on = walk->Next()) {
    auto* level = static_cast<LevelItem*>(walk->Current());
    if (level && visit(*level)) return level;
  }
  return nullptr;
}

bool SameId(const RecordId& a, const RecordId& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Level names are stored as plain text, so each candidate is converted here, and two names match
// when their sort keys do.
bool SameNameKey(LanguageModule& lm, const char* a, const char* key_b) {
  char key_a[kSortKeyBytes];
  Name_SortKey(lm, std::string_view(a, strnlen(a, kLevelNameChars)), key_a);
  return std::strncmp(key_a, key_b, kSortKeyBytes) == 0;
}

}  // namespace

int LevelItem_IsDuplicate(LanguageModule& lm, const LevelItem& item, int selector) {
  char key[kSortKeyBytes];
  Name_SortKey(lm, std::string_view(item.rec().name, strnlen(item.rec().name, kLevelNameChars)), key);
  std::unique_ptr<ItemRange> walk;
  const LevelItem* other = WalkLevels(item, walk, [&](const LevelItem& l) {
    // Entries are told apart by level key, so the item's key must be set before this is called.
    // Without this test a stored level would find itself and always count as a duplicate.
    if (Tumbler_Compare(l.rec().key, item.rec().key) == 0) return false;  // the item's own entry
    return selector == kLevelById ? SameId(l.rec().id, item.rec().id) : SameNameKey(lm, l.rec().name, key);
  });
  return other ? 1 : 0;
}

int LevelItem_Find(LanguageModule& lm, LevelItem& item, int selector) {
  // Filled only for a search by name; the id branch below never reads it.
  char key[kSortKeyBytes];
  if (selector != kLevelById)
    Name_SortKey(lm, std::string_view(item.rec().name, strnlen(item.rec().name, kLevelNameChars)), key);
  std::unique_ptr<ItemRange> walk;
  const LevelItem* found = WalkLevels(item, walk, [&](const LevelItem& l) {
    return selector == kLevelById ? SameId(l.rec().id, item.rec().id) : SameNameKey(lm, l.rec().name, key);
  });
  if (!found) return 0;
  // Remembered before the copy and put back afterwards, so the item stays tied to the container
  // the search started from, even if the level was found further out.
  Container* own = item.container();
  item.CopyFrom(*found);
  item.set_container(own);
  return 1;
}

// Follows the same steps as NamedItem_MakeUnique, but on the plain text and with a walk over the
// visible levels as the test. Only the record's name changes, so the caller has to store the item.
int LevelItem_MakeUnique(LanguageModule& lm, LevelItem& item, std::string_view suffix) {
  auto& r = item.rec();
  std::string name(r.name, strnlen(r.name, kLevelNameChars));
  auto store = [&](const std::string& n) {
    std::memset(r.name, 0, sizeof r.name);
    std::memcpy(r.name, n.data(), std::min(n.size(), kLevelNameChars));
  };
  if (name.size() + suffix.size() <= kDisplayNameChars) {
    name.append(suffix);
    store(name);
    if (!LevelItem_IsDuplicate(lm, item, kLevelByName)) return 0;
  }
  return NumberName(std::move(name), store, [&] { return LevelItem_IsDuplicate(lm, item, kLevelByName) != 0; });
}

int LevelItem::MakeUnique(LanguageModule& lm, std::string_view suffix) { return LevelItem_MakeUnique(lm, *this, suffix); }

int LevelItem::LoadFromEntry(Container& container, const Item& other, int index) {
  // The cast is unchecked: the other item must be a level.
  const auto& o = static_cast<const LevelItem&>(other).rec();
  set_container(&container);
  if (index == kLevelById) {
    rec_.id = o.id;
    // Through the walk: the level's B-tree is keyed by the level key.
    if (!language_) {
      // Comparing ids needs no sort keys, so this search also works without a language module.
      std::unique_ptr<ItemRange> walk;
      const LevelItem* found =
          WalkLevels(*this, walk, [&](const LevelItem& l) { return SameId(l.rec().id, rec_.id); });
      if (!found) return 0;
      CopyFrom(*found);
      set_container(&container);
      return 1;
    }
    return LevelItem_Find(*language_, *this, kLevelById);
  }
  // An index that is neither the id nor the name selector loads nothing.
  if (index != kLevelByName) return 0;
  // A search by name has to build sort keys, which is impossible without the language module.
  if (!language_) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2973, kMsgInvalidData);
  std::memcpy(rec_.name, o.name, sizeof rec_.name);
  return LevelItem_Find(*language_, *this, kLevelByName);
}

int LevelItem::Reconcile(ItemReconcileContext& context, uint32_t flags, Item& master) {
  // Set before the early returns, so even a call that changes nothing marks the headings as stale.
  context.headings_stale = true;
  if (flags == 0 || flags == kReconcilePosition) return 0;
  const auto& m = static_cast<const LevelItem&>(master).rec();
  if (!(flags & (kReconcileDeleted | kReconcileTakeMaster | kReconcileKeepShadow))) {
    if (flags & kReconcileHideOrCopy) Item_CopyTo(master, *container(), kIndexBoth);
    return 0;
  }
  if (!context.language) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2974, kMsgInvalidData);
  if (flags & kReconcileTakeMaster) {
    // Only the name is taken over. The name is not part of the level key, so the store below
    // rewrites the same entry and no old one has to be hidden, unlike for fields and resources.
    std::memcpy(rec_.name, m.name, sizeof rec_.name);
  } else if (flags & kReconcileDeleted) {
    if (flags & kReconcileHideOrCopy) {
      // Returns straight after hiding, since StoreBoth would write the live record over the hidden
      // entry.
      HideEntry(*this, 0);
      return 0;
    }
    LevelItem_MakeUnique(*context.language, *this, MessageText(kMsgDeletedInMasterSuffix));
    // The deleted state or the saved one goes into the record before StoreBoth writes it.
    set_state((flags & kReconcileAsDeleted) ? kStateDeleted : kStateSaved);
  } else {
    LevelItem_MakeUnique(*context.language, *this, MessageText(kMsgShadowSuffix));
  }
  return StoreBoth(*this);
}

int FieldItem::Reconcile(ItemReconcileContext& context, uint32_t flags, Item& master) {
  return ReconcileNamed(context, flags, *this, master);
}

int ResourceItem::Reconcile(ItemReconcileContext& context, uint32_t flags, Item& master) {
  return ReconcileNamed(context, flags, *this, master);
}

void RegistryItem_SetName(RegistryItem& item, Container* container, std::string_view name) {
  item.set_container(container);
  item.SetName(name);
}

// ---- Terms ----

void DoubleTermItem_Set(DoubleTermItem& item, Container* container, const RecordId& field, double value) {
  item.set_container(container);
  item.rec().field = field;
  item.rec().value = value;
}

void LongTermItem_Set(LongTermItem& item, Container* container, const RecordId& field, int32_t value) {
  item.set_container(container);
  item.rec().field = field;
  item.rec().value = value;
}

void UserTermItem_Set(UserTermItem& item, Container* container, const RecordId& field, const uint8_t* bytes,
                      size_t length) {
  // The value is a two-byte length in the machine's byte order, then the bytes. Three bytes 0A 0B
  // 0C are stored as 03 00 0A 0B 0C on a little-endian machine. Input beyond kUserValueBytes - 2
  // is cut, null input gives length 0, and the cleared rest makes equal values equal byte for
  // byte.
  item.set_container(container);
  item.rec().field = field;
  std::memset(item.rec().value, 0, sizeof item.rec().value);
  const uint16_t n = static_cast<uint16_t>(bytes ? std::min<size_t>(length, kUserValueBytes - 2) : 0);
  std::memcpy(item.rec().value, &n, sizeof n);
  if (n) std::memcpy(item.rec().value + 2, bytes, n);
}

// Leaves the word alone; TextTermItem_SetWord or TextTermItem_SetKey has to fill it.
void TextTermItem_Set(TextTermItem& item, Container* container, const RecordId& field) {
  item.set_container(container);
  item.rec().field = field;
}

void TextTermItem_SetWord(LanguageModule& lm, TextTermItem& item, std::string_view word) {
  Name_SortKey(lm, word, item.rec().word);
}

void TextTermItem_SetKey(TextTermItem& item, const char* key, size_t length) { CopyKey(item.rec().word, key, length); }

// A term keeps no case bytes, so the word comes back without the capitals it was entered with.
std::string TextTermItem_GetWord(LanguageModule& lm, const TextTermItem& item) {
  return Name_Display(lm, item.rec().word, nullptr);
}

// ---- Container items ----

void Item_SetWithStream(ContainerItem& item, Container* container, const RecordId& id, uint32_t stream_type,
                        const uint8_t* data, size_t length) {
  // Writes the stream at once but leaves the entry to the caller, who must save the item or the
  // stream has nothing referring to it. The reference is cleared first, so without data or a
  // container the item carries none. Data of length 0 that is not null still creates a stream.
  item.set_container(container);
  item.rec().id = id;
  item.rec().stream_type = stream_type;
  item.rec().data = VrtlRef{};
  if (!data || !container) return;
  VrtlWriter w;
  w.Create(*container, static_cast<int>(stream_type));
  w.Write(data, length);
  item.rec().data = w.Close();
}

bool ContainerItem_Add(Container& current, const RecordId& id, const uint8_t* data, size_t length,
                       uint32_t stream_type) {
  ContainerItem item(&current);
  Item_SetWithStream(item, &current, id, stream_type, data, length);
  return Item_Save(item, 0);
}

size_t ContainerItem_ReadData(Container& current, const RecordId& id, std::span<uint8_t> buffer) {
  ContainerItem item(&current);
  item.rec().id = id;
  if (!Item_Load(item, 0)) ThrowMissingContainer(id);
  // Page 0 in the reference means that the entry has no stream, which reads as zero bytes.
  if (item.rec().data.page == 0) return 0;
  VrtlReader r;
  // Opened in the level where the entry was found, not in the current container, because the page
  // number only has meaning there.
  r.Open(*item.level(), item.rec().data, static_cast<int>(item.rec().stream_type));
  return r.Read(buffer.data(), buffer.size());
}

// Replaces the data of an entry that must already be visible; a missing id throws before anything
// is written. The old stream is deleted while its reference is still in the record, as
// Item_SetWithStream clears it.
void ContainerItem_WriteData(Container& current, const RecordId& id, const uint8_t* data, size_t length,
                             uint32_t stream_type) {
  ContainerItem item(&current);
  item.rec().id = id;
  if (!Item_Load(item, 0)) ThrowMissingContainer(id);
  // A stream of an enclosing level belongs to that level's entry.
  if (item.level() == &current && item.rec().data.page != 0)
    Vrtl_DeleteStream(current, item.rec().data, static_cast<int>(item.rec().stream_type));
  item.set_container(&current);
  Item_SetWithStream(item, &current, id, stream_type, data, length);
  // Written through the current container, so data of an entry found further out is replaced for
  // this level and the outer stream is left alone.
  Item_Put(item, 0);
}

// ---- Lookups of definitions ----

namespace {

// Any word other than the field one is reported as a level.
void ThrowMissingId(uint32_t kind_message, const RecordId& id) {
  if (kind_message == kMsgWordField)
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 2975, kMsgItemIdNotFound,
                           MessageText(kMsgWordField), id.w[0], id.w[1], id.w[2], id.w[3]);
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 2976, kMsgItemIdNotFound, MessageText(kMsgWordLevel),
                         id.w[0], id.w[1], id.w[2], id.w[3]);
}

}  // namespace

void NamedItem_ReadAttributes(Container& current, const RecordId& field, uint16_t* type, uint16_t* flags,
                              uint16_t* third) {
  // A missing field throws here, while NamedItem_FindByName and NamedItem_GetName answer 0. Each
  // output may be null when the caller does not need it.
  FieldItem item(&current);
  item.rec().id = field;
  if (!Item_Load(item, 0)) ThrowMissingId(kMsgWordField, field);
  if (type) *type = item.rec().value_a;
  if (flags) *flags = item.rec().value_b;
  if (third) *third = item.rec().value_c;
}

int NamedItem_FindByName(LanguageModule& lm, Container& current, std::string_view name, uint16_t item_class,
                         RecordId* id) {
  // Class and name are both filled in before the load through index 1. When nothing is found, the
  // caller's id is left unchanged.
  FieldItem item(&current);
  item.rec().item_class = item_class;
  NamedItem_SetSortName(lm, item, name);
  if (!Item_Load(item, 1)) return 0;
  if (id) *id = item.rec().id;
  return 1;
}

int NamedItem_GetName(LanguageModule& lm, Container& current, const RecordId& id, std::string* name,
                      uint16_t* item_class) {
  // Looks up by id through index 0 and rebuilds the name from key and case bytes. The outputs are
  // written only when the item is found.
  FieldItem item(&current);
  item.rec().id = id;
  if (!Item_Load(item, 0)) return 0;
  if (name) *name = NamedItem_GetDisplayName(lm, item);
  if (item_class) *item_class = item.rec().item_class;
  return 1;
}

RecordId Level_FindByName(LanguageModule& lm, Container& current, std::string_view name) {
  LevelItem item;
  // The empty id and key are placeholders, as the search compares names only. A successful find
  // overwrites the whole item, including the id returned below.
  LevelItem_Set(item, &current, RecordId{}, {}, name);
  if (!LevelItem_Find(lm, item, kLevelByName)) {
    // After a failed search the item still holds the name looked for, cut to kLevelNameChars, so
    // the message shows what was really compared.
    const std::string text(item.rec().name, strnlen(item.rec().name, kLevelNameChars));
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 2977, kMsgNamedNotFound,
                           MessageText(kMsgWordLevel), text.c_str());
  }
  return item.rec().id;
}

std::string Level_GetName(LanguageModule& lm, Container& current, const RecordId& id) {
  LevelItem item;
  // The empty name is not looked at, because the search goes by id; the real name arrives when the
  // found level is copied in.
  LevelItem_Set(item, &current, id, {}, "");
  if (!LevelItem_Find(lm, item, kLevelById)) ThrowMissingId(kMsgWordLevel, id);
  return std::string(item.rec().name, strnlen(item.rec().name, kLevelNameChars));
}

}  // namespace kelto::store

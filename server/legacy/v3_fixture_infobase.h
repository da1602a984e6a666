// 3.x infobases for the engine's tests and for the fixture writer v3mkib
// (no 3.x file exists here: both make theirs through the storage layer):
// the language page of the test module under root 8, a name table under
// root 9 with its word-break table and security names, and users and groups
// in the users tree (26 in a shadow). A shadow records its master's
// identity, change counter and title.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "server/legacy/v3_fixture_language.h"
#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_data_file.h"
#include "server/legacy/v3_file_container.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_picture.h"
#include "server/legacy/v3_text_stream.h"

namespace kelto::legacy::testing {

struct TestUser {
  std::string name;
  uint16_t kind = kV3KindUser;
  std::string password;
  uint32_t groups = 0, rights = 0, group_bit = 0;
  bool deleted = false;  // a shadow's deletion marker
};

struct TestResource {
  std::string name;
  uint16_t type = 2;
  uint32_t id = 0;
  std::string data;
  bool packed = false;
  int64_t stored_size = -1;  // the size recorded, when not the data's
};

// A named item: kind (an interface type + 2; groups 1), name, id, the
// field value type with its picture text, and the directory attribute. A
// deletion marker (in a shadow) hides the master's item of that kind and
// name and of that id.
struct TestItem {
  uint16_t kind = kV3KindField;
  std::string name;
  uint32_t id = 0;
  uint16_t type = 1;
  std::string picture;
  uint16_t attribute = 0;
  bool deleted = false;
  uint16_t second = 0;  // the item's second value: a field's flag byte
};

// A field value entry: the field (or a level), and the value as text
// (type 1), a 32-bit word (2, 4, 5) or a double (3).
struct TestValue {
  uint32_t field = 0;
  uint16_t type = 1;
  std::string text;
  uint32_t word = 0;
  double number = 0;
};

// The class items every infobase has: the text class and the unnamed note,
// popup, destination and bookmark classes.
inline std::vector<TestItem> ReservedItems() {
  return {{kV3KindTextClass, kV3TextClassName, 1, 1, "", 0, false},
          {kV3KindNoteClass, "", 2, 1, "", 0, false},
          {kV3KindPopupClass, "", 3, 1, "", 0, false},
          {kV3KindDestinationClass, "", 4, 1, "", 0, false},
          {kV3KindBookmarkClass, "", 5, 1, "", 0, false}};
}

struct TestInfobase {
  uint16_t minor = 16;
  std::string title = "Test Infobase";
  std::vector<TestUser> users = {{"Guest", kV3KindUser, "", 0, 0x6, 0}};
  // Users and groups an infobase keeps for its shadows' logins (the tree a
  // shadow reads in every file).
  std::vector<TestUser> shadow_class_users;
  std::string substitute = "Guest";    // the name at 2594
  std::string shadow_user = "Shadow";  // the name at 2650
  // Levels in level order: name and id.
  std::vector<std::pair<std::string, uint32_t>> levels;
  // The heading index: a level id and a record's position key.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> headings;
  std::vector<TestResource> resources;
  // Named items (the reserved ones are written besides, in an infobase) and
  // field values.
  std::vector<TestItem> items;
  std::vector<TestValue> values;
  bool reserved_items = true;
  // For a shadow: its master's path (the master is read for its identity).
  std::string master;
};

inline void PutText(uint8_t* page, uint32_t at, const std::string& text) {
  std::memset(page + at, 0, kV3NamesTextBytes);
  std::memcpy(page + at, text.data(), std::min<size_t>(text.size(), kV3NamesTextBytes - 1));
}

// Writes what the engine reads of an infobase (or a shadow, when d.master
// is given) into the open save level of `c`: the language page and the name
// table with its word breaks and security names (an infobase), users,
// levels, headings, resources, named items and field values.
inline void WriteTestInfobaseParts(V3FileContainer& c, const TestInfobase& d) {
  const uint32_t layout_flags = d.minor == 10 ? 0 : kV3LayoutLater;
  V3Format_Set(d.minor == 10 ? 0x300 : d.minor == 16 ? 0x400 : 0x30B, layout_flags);
  const std::array<uint8_t, 4096> language = TestLanguagePage();
  const V3Lang lang(language.data());
  if (d.master.empty()) {
    V3PageRef page;
    c.NewPage(page);
    std::memcpy(page.data + 8, language.data() + 8, 4096 - 8);
    page.data[6] = 6;
    c.SetRoot(kV3RootLanguagePage, page.page);
    page.Release();
    std::array<uint16_t, kV3CharTable> identity{};
    for (size_t i = 0; i < kV3CharTable; ++i) identity[i] = static_cast<uint16_t>(i);
    if (c.Root(kV3RootNames) == 0) {  // a name table of the writer's own is kept
      V3NameTable names;
      names.Build(c, {"the", "and", "of"}, identity);
      names.Close();
    }
    V3PageRef table;
    c.GetPage(kV3PageWrite, c.Root(kV3RootNames), table);
    for (int ch = 0; ch < 256; ++ch) {
      const bool word =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      table.data[kV3NamesWordBreaks + 6 * ch] = word ? 2 : 8;
      table.data[kV3NamesWordBreaks + 6 * ch + 1] = word ? 3 : 0;
      table.data[kV3NamesWordBreaks + 6 * ch + 5] = 0x77;  // the sixth byte is never handed out
    }
    PutText(table.data, kV3NamesSubstitute, d.substitute);
    PutText(table.data, kV3NamesOwnerText, "Owner");
    PutText(table.data, kV3NamesShadowUser, d.shadow_user);
    PutText(table.data, kV3NamesFourth, "Fourth");
  }
  auto write_users = [&](uint16_t root, const std::vector<TestUser>& list) {
    V3BTree users(c, root, kV3UserLayout);
    for (const TestUser& u : list) {
      V3Record r(kV3UserLayout);
      r.mode = d.master.empty() ? kV3ModeFile : kV3ModeShadow;
      r.state = u.deleted ? kV3StateOverrides : kV3StatePresent;
      const V3FoldedName name = V3Name_Fold(lang, u.name);
      r.SetU16(kV3UserKind, u.kind);
      r.SetText(kV3UserName, name.key);
      r.SetBytes(kV3UserCase,
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.case_bits.data()),
                                          name.case_bits.size()));
      r.SetText(kV3UserPassword, V3Password_Store(V3Lang_Folded(lang, u.password), layout_flags));
      r.SetU32(kV3UserGroups, u.groups);
      r.SetU32(kV3UserRights, u.rights);
      r.SetU32(kV3UserGroupBit, u.group_bit);
      users.Store(r);
    }
  };
  write_users(d.master.empty() ? kV3ClassUsers : kV3ClassShadowUsers, d.users);
  if (!d.shadow_class_users.empty()) write_users(kV3ClassShadowUsers, d.shadow_class_users);
  V3BTree levels(c, kV3ClassLevels, kV3LevelLayout);
  for (size_t i = 0; i < d.levels.size(); ++i) {
    V3Record r(kV3LevelLayout);
    r.mode = d.master.empty() ? kV3ModeFile : kV3ModeShadow;
    r.state = kV3StatePresent;
    const uint32_t order[] = {static_cast<uint32_t>(i + 1)};
    r.SetPosition(kV3LevelOrder, order);
    r.SetU32(kV3LevelId, d.levels[i].second);
    r.SetText(kV3LevelName, d.levels[i].first);
    levels.Store(r);
  }
  V3BTree members(c, kV3ClassLevelMembers, kV3LevelMemberLayout);
  for (const auto& [level, key] : d.headings) {
    V3Record r(kV3LevelMemberLayout);
    r.mode = d.master.empty() ? kV3ModeFile : kV3ModeShadow;
    r.state = kV3StatePresent;
    r.SetU32(kV3MemberLevel, level);
    r.SetPosition(kV3MemberKey, key);
    members.Store(r);
  }
  V3BTree directory(c, kV3ClassResourceNames, kV3ResourceNameLayout);
  V3BTree resources(c, kV3ClassResources, kV3ResourceLayout);
  for (const TestResource& res : d.resources) {
    V3TextStream out;
    out.OpenWrite(c, 1, res.packed);
    out.Write(reinterpret_cast<const uint8_t*>(res.data.data()), res.data.size());
    const V3Location data = out.Finish();
    const uint16_t mode = d.master.empty() ? kV3ModeFile : kV3ModeShadow;
    V3Record entry(kV3ResourceNameLayout);
    entry.mode = mode;
    entry.state = kV3StatePresent;
    const V3FoldedName name = V3Name_Fold(lang, res.name);
    entry.SetU16(kV3NameKind, res.type);
    entry.SetText(kV3NameText, name.key);
    entry.SetBytes(kV3NameCase, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.case_bits.data()),
                                                         name.case_bits.size()));
    entry.SetU32(kV3NameId, res.id);
    directory.Store(entry);
    V3Record r(kV3ResourceLayout);
    r.mode = mode;
    r.state = kV3StatePresent;
    r.SetU32(kV3ResourceId, res.id);
    r.SetU16(kV3ResourceType, res.type);
    r.SetText(kV3ResourceName, res.name);
    r.SetLocation(kV3ResourceData, data);
    const auto size = static_cast<uint32_t>(res.stored_size >= 0 ? res.stored_size : res.data.size());
    r.SetU32(kV3ResourceSize, size);
    r.SetU32(kV3ResourceSize2, size);
    r.SetU16(kV3ResourcePacked, res.packed ? 1 : 0);
    resources.Store(r);
  }
  const uint16_t mode = d.master.empty() ? kV3ModeFile : kV3ModeShadow;
  const uint16_t present = d.master.empty() ? kV3StatePresent : kV3StatePresent | kV3StateOverrides;
  std::vector<TestItem> items = d.items;
  if (d.master.empty() && d.reserved_items) {
    const std::vector<TestItem> reserved = ReservedItems();
    items.insert(items.begin(), reserved.begin(), reserved.end());
  }
  V3BTree names(c, kV3ClassItemNames, kV3ItemNameLayout);
  V3BTree by_id(c, kV3ClassItems, kV3ItemLayout);
  for (const TestItem& item : items) {
    const V3FoldedName name = V3Name_Fold(lang, item.name);
    V3Record entry(kV3ItemNameLayout);
    entry.mode = mode;
    entry.state = item.deleted ? kV3StateOverrides : present;
    entry.SetU16(kV3NameKind, item.kind);
    entry.SetText(kV3NameText, name.key);
    entry.SetBytes(kV3NameCase, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.case_bits.data()),
                                                         name.case_bits.size()));
    entry.SetU32(kV3NameId, item.id);
    entry.SetU16(kV3NameAttribute, item.attribute);
    names.Store(entry);
    V3Record r(kV3ItemLayout);
    r.mode = mode;
    r.state = entry.state;
    r.SetU32(kV3ItemId, item.id);
    r.SetText(kV3ItemName, item.name);
    r.SetU16(kV3ItemKind, item.kind);
    r.SetU16(kV3ItemType, item.type);
    r.SetU16(kV3ItemSecond, item.second);
    uint8_t picture[kV3ItemPictureBytes] = {};
    if (!item.picture.empty()) {
      switch (item.type) {
        case kV3ValueLong: V3Picture_ParseLong(lang, item.picture, picture); break;
        case kV3ValueNumber: V3Picture_ParseDouble(lang, item.picture, picture); break;
        case kV3ValueDate: V3Picture_ParseDate(lang, item.picture, picture); break;
        case kV3ValueTime: V3Picture_ParseTime(lang, item.picture, picture); break;
        default: break;
      }
    }
    r.SetBytes(kV3ItemPicture, std::span<const uint8_t>(picture, sizeof picture));
    by_id.Store(r);
  }
  V3BTree texts(c, kV3ClassTextValues, kV3TextValueLayout);
  V3BTree words(c, kV3ClassLongValues, kV3LongValueLayout);
  V3BTree numbers(c, kV3ClassNumberValues, kV3NumberValueLayout);
  for (const TestValue& v : d.values) {
    if (v.type == kV3ValueText) {
      V3Record r(kV3TextValueLayout);
      r.mode = mode;
      r.state = present;
      r.SetU32(kV3TextValueField, v.field);
      r.SetText(kV3TextValueText, V3Name_Fold(lang, v.text).key);
      texts.Store(r);
    } else if (v.type == kV3ValueNumber) {
      V3Record r(kV3NumberValueLayout);
      r.mode = mode;
      r.state = present;
      r.SetU32(kV3ValueField, v.field);
      r.SetDouble(kV3ValueValue, v.number);
      numbers.Store(r);
    } else {
      V3Record r(kV3LongValueLayout);
      r.mode = mode;
      r.state = present;
      r.SetU32(kV3ValueField, v.field);
      r.SetU32(kV3ValueValue, v.word);
      words.Store(r);
    }
  }
}

// Writes the infobase (or shadow) and answers its path.
inline std::string MakeTestInfobase(const std::string& path, const TestInfobase& d) {
  V3Format_Set(d.minor == 10 ? 0x300 : d.minor == 16 ? 0x400 : 0x30B, d.minor == 10 ? 0 : kV3LayoutLater);
  V3OpenOptions options;
  options.create.minor = d.minor;
  options.create.title = d.title;
  options.create.kind = d.master.empty() ? kV3KindInfobase : kV3KindShadow;
  V3DataFile file;
  file.Open(path, kV3CreateExclusive, options);
  if (!d.master.empty()) {
    V3DataFile master;
    master.Open(d.master, kV3ReadOnly, {});
    std::string title;
    master.ReadInfo(nullptr, nullptr, nullptr, &title);
    uint8_t info[kV3InfoBlockBytes];
    file.ReadInfoBlock(info);
    const uint32_t ids[2] = {master.identity1(), master.identity2()};
    const uint32_t counter = master.change_counter();
    std::memcpy(info + kV3IbRelatedId, ids, 8);
    std::memset(info + kV3IbRelatedName, 0, 128);
    std::memcpy(info + kV3IbRelatedName, title.data(), std::min<size_t>(title.size(), 127));
    std::memcpy(info + kV3IbRelatedCounter, &counter, 4);
    file.WriteInfoBlock(info);
  }
  V3FileContainer c;
  c.Attach(file, "Owner", false);
  c.OpenLevel();
  WriteTestInfobaseParts(c, d);
  c.CloseLevelKeep();
  return path;
}

}  // namespace kelto::legacy::testing

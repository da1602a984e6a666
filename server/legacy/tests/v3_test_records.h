// Records and their index added to a 3.x infobase that MakeTestInfobase
// wrote: each record's 3.x text coded in words of a name table of the
// records' own words, its entry in the record tree with its level, and the
// index the query engine reads, made by the word scanner's rule: the
// records of each word (text values of the text class, and of each field
// whose marks hold it), of the text class item, of each group item its
// records are in, of each level and each heading text, and the heading
// index.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/legacy/v3_arrays.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_data_file.h"
#include "server/legacy/v3_file_container.h"
#include "server/legacy/v3_hitset.h"
#include "server/legacy/v3_index.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_scanner.h"
#include "server/legacy/v3_stored_text.h"

namespace kelto::legacy::testing {

struct TestRecord {
  std::vector<uint32_t> key;
  uint32_t level = 0;
  std::string text;  // 3.x record text
  uint32_t value = 0;             // the record's 32-bit value (minor versions 14 to 16)
  std::vector<uint32_t> groups;   // the group items it is in
};

namespace records_detail {

using Key = std::vector<uint32_t>;

class Collect final : public V3WordConsumer {
 public:
  void WordInScope(uint32_t scope, uint32_t) override { words.insert({scope, std::string(word_text, word_length)}); }
  std::set<std::pair<uint32_t, std::string>> words;
};

inline V3Location StoreSet(V3PageContainer& c, const std::set<Key>& keys) {
  V3HitSet s;
  s.OpenWrite(c);
  for (const Key& k : keys) {
    V3PositionKey p;
    for (uint32_t v : k) p.c[p.count++] = v;
    s.Append(p);
  }
  s.Finish();
  return s.location();
}

// Replaces the hit-set location of every entry of a class the function
// names a set for.
template <class Sets>
void SetHits(V3PageContainer& c, uint16_t class_id, const V3LayoutPair* layout, const Sets& sets_of) {
  V3BTree tree(c, class_id, layout);
  std::vector<V3Record> entries;
  V3Record r(layout);
  tree.Walk(kV3AtFirst, r, [&](V3Record& e, int, bool&) {
    entries.push_back(e);
    return 1;
  });
  for (V3Record& e : entries) {
    const std::set<Key>* keys = sets_of(e);
    if (keys == nullptr || keys->empty()) continue;
    e.SetLocation(kV3EntryHits, StoreSet(c, *keys));
    tree.Replace(e);
  }
}

}  // namespace records_detail

// Adds the records (and their index) to the infobase at `path`.
inline void AddTestRecords(const std::string& path, const std::vector<TestRecord>& records) {
  using records_detail::Key;
  V3DataFile file;
  file.Open(path, kV3Exclusive, {});
  V3FileContainer c;
  c.Attach(file, "Owner", false);
  c.OpenLevel();
  V3PageRef language;
  c.GetPage(kV3PageRead, c.Root(kV3RootLanguagePage), language);
  std::array<uint8_t, 4096> lang_page{};
  std::memcpy(lang_page.data(), language.data, 4096);
  language.Release();
  const V3Lang lang(lang_page.data());
  // The name table of the records' words, keeping the page's tables after it.
  std::array<uint8_t, 4096> names_page{};
  {
    V3PageRef old;
    c.GetPage(kV3PageRead, c.Root(kV3RootNames), old);
    std::memcpy(names_page.data(), old.data, 4096);
  }
  const uint8_t* breaks = names_page.data() + kV3NamesWordBreaks;
  uint32_t text_class = 0;
  {
    V3Record item(kV3ItemNameLayout);
    const V3FoldedName n = V3Name_Fold(lang, kV3TextClassName);
    item.SetU16(kV3NameKind, kV3KindTextClass);
    item.SetText(kV3NameText, n.key);
    V3BTree names(c, kV3ClassItemNames, kV3ItemNameLayout);
    if (names.Find(item)) text_class = item.U32(kV3NameId);
  }
  std::map<std::pair<uint32_t, std::string>, std::set<Key>> postings;
  std::map<uint32_t, std::set<Key>> by_level;
  std::map<std::pair<uint32_t, std::string>, std::set<Key>> headings;
  std::set<Key> with_text;
  std::map<uint32_t, std::set<Key>> by_group;
  std::set<std::string> vocabulary;
  for (const TestRecord& r : records) {
    for (uint32_t g : r.groups) by_group[g].insert(r.key);
    records_detail::Collect words;
    V3WorkRecord work(lang, breaks, words, text_class, V3Format_Code());
    work.Begin();
    work.Feed(reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size());
    work.Finish();
    for (const auto& w : words.words) {
      postings[w].insert(r.key);
      if (w.second.size() <= kV3NameMax) vocabulary.insert(w.second);
    }
    if (!r.text.empty()) with_text.insert(r.key);
    if (r.level != 0) {
      by_level[r.level].insert(r.key);
      headings[{r.level, V3Lang_Folded(lang, r.text)}].insert(r.key);
    }
  }
  std::array<uint16_t, kV3CharTable> b{};
  for (size_t i = 0; i < kV3CharTable; ++i) b[i] = static_cast<uint16_t>(i);
  // Code 0 switches modes, so one byte goes without a code of its own: 3,
  // which record text never needs, so that the region marker 0 has one.
  std::swap(b[0], b[3]);
  std::vector<std::string> names_list(vocabulary.begin(), vocabulary.end());
  if (names_list.size() > 30000) names_list.resize(30000);
  V3NameTable names;
  names.Build(c, names_list, b);
  {
    V3PageRef page;
    c.GetPage(kV3PageWrite, c.Root(kV3RootNames), page);
    std::memcpy(page.data + kV3NamesWordBreaks, names_page.data() + kV3NamesWordBreaks, 4096 - kV3NamesWordBreaks);
  }
  // The records.
  V3BTree tree(c, kV3ClassRecords, V3DocRecord_Layout());
  V3BTree members(c, kV3ClassLevelMembers, kV3LevelMemberLayout);
  for (const TestRecord& r : records) {
    V3Record e(V3DocRecord_Layout());
    e.SetPosition(kV3RecKey, r.key);
    e.SetU32(kV3RecLevel, r.level);
    if (!r.text.empty()) {
      const std::vector<uint8_t> bytes(r.text.begin(), r.text.end());
      e.SetLocation(kV3RecText, V3StoredText_Write(c, V3StoredText_Encode(names, lang, bytes)));
    }
    e.SetU32(kV3RecVersion, 1);
    if (V3DocRecord_Layout() == kV3DocRecordLayoutLater) e.SetU32(kV3RecValue, r.value);
    if (!r.groups.empty()) {
      std::set<Key> groups;
      for (uint32_t g : r.groups) groups.insert(Key{g});
      e.SetLocation(kV3RecGroups, records_detail::StoreSet(c, groups));
    }
    tree.Store(e);
    if (r.level != 0) {
      V3Record m(kV3LevelMemberLayout);
      m.SetU32(kV3MemberLevel, r.level);
      m.SetPosition(kV3MemberKey, r.key);
      members.Store(m);
    }
  }
  // Words and heading texts.
  V3BTree values(c, kV3ClassTextValues, kV3TextValueLayout);
  auto put_value = [&](uint32_t field, const std::string& text, const std::set<Key>& keys) {
    V3Record v(kV3TextValueLayout);
    v.SetU32(kV3TextValueField, field);
    v.SetText(kV3TextValueText, V3Name_Fold(lang, text).key);
    v.SetLocation(kV3EntryHits, records_detail::StoreSet(c, keys));
    values.Store(v);
  };
  // Each word under the scope it stands in: the text class, or the field
  // whose marks hold it.
  for (const auto& [word, keys] : postings) put_value(word.first, word.second, keys);
  for (const auto& [heading, keys] : headings) {
    if (!heading.second.empty()) put_value(heading.first, heading.second, keys);
  }
  records_detail::SetHits(c, kV3ClassItems, kV3ItemLayout, [&](const V3Record& e) -> const std::set<Key>* {
    if (e.U32(kV3ItemId) == text_class) return &with_text;
    auto it = by_group.find(e.U32(kV3ItemId));
    return it == by_group.end() ? nullptr : &it->second;
  });
  records_detail::SetHits(c, kV3ClassLevels, kV3LevelLayout, [&](const V3Record& e) -> const std::set<Key>* {
    auto it = by_level.find(e.U32(kV3LevelId));
    return it == by_level.end() ? nullptr : &it->second;
  });
  names.Close();
  c.CloseLevelKeep();
}

}  // namespace kelto::legacy::testing

// A small infobase for the query parser's tests and fuzz harness: fields of
// every type, a highlighter, a group, a destination, a bookmark, three
// levels and one contents path, over the real US English language module.
#pragma once

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/query/query_infobase.h"

namespace kelto::query::fixture {

// The id written 0.0.a.b in a query.
inline ItemId Id(uint32_t a, uint32_t b) {
  // The braces zero the two leading words, so ids built from the same a and b compare equal.
  ItemId id{};
  id.w[2] = a;
  id.w[3] = b;
  return id;
}

// The language module, opened once per process and kept to its end.
inline LanguageModule& UsEnglish() {
  // A local static runs its initialiser once, on the first call, even with several threads, and
  // holds the reference that keeps the module alive for later fixtures.
  static std::shared_ptr<LanguageModule> lm = [] {
    std::shared_ptr<LanguageModule> m = store::LanguageModule_Open("IbxEnu4.dll");
    // There is no module to return a reference to, so the process stops here instead of going on
    // with a null pointer.
    if (!m) std::abort();
    return m;
  }();
  return *lm;
}

// Field Title is 0.0.0.2 in queries.
class FixtureInfobase : public QueryInfobase {
 public:
  struct Named {
    ItemId id;
    int32_t item_class;
    uint32_t type, flags;
  };

  FixtureInfobase() : lm_(UsEnglish()) {
    // This id must stay the one Infobase_DefaultTextField returns. The escape ends before the t,
    // which is no hex digit, so the name is byte 1 and then txt.
    Add("\x01txt", Id(0, 1), kNamedField, kFieldText, kFieldWordPositions);
    Add("Title", Id(0, 2), kNamedField, kFieldText, kFieldWordPositions);
    Add("Year", Id(0, 3), kNamedField, kFieldLong, 0);
    Add("Price", Id(0, 4), kNamedField, kFieldDouble, 0);
    Add("Date", Id(0, 5), kNamedField, kFieldDate, 0);
    Add("Time", Id(0, 6), kNamedField, kFieldTime, 0);
    Add("Code", Id(0, 7), kNamedField, kFieldText, kFieldWholeValues);
    Add("Blob", Id(0, 8), kNamedField, 7, 0);
    Add("Odd", Id(0, 9), kNamedField, 6, 0);
    Add("Plain", Id(0, 10), kNamedField, kFieldText, 0);
    Add("Hi", Id(0, 0x20), kNamedHighlighter, 0, 0);
    Add("Notes", Id(0, 0x21), kNamedGroup, 0, 0);
    Add("Dest", Id(0, 0x22), kNamedDestination, 0, 0);
    Add("Mark", Id(0, 0x23), kNamedBookmark, 0, 0);
    // Order matters: Infobase_FindLevel takes a level's place in this list, counted from 1, as its
    // position, so Chapter is 2.
    levels_ = {{"Book", Id(1, 0)}, {"Chapter", Id(1, 1)}, {"Section", Id(1, 2)}};
  }

  // Names key the map across all classes, so adding a name again replaces the earlier item, even
  // one of another class.
  void Add(std::string name, ItemId id, int32_t item_class, uint32_t type, uint32_t flags) {
    named_[std::move(name)] = Named{id, item_class, type, flags};
  }

  ItemId default_partition{};
  std::string heading_path = "One\x01Two";
  ItemId heading_record = Id(2, 5);

  ItemId Infobase_DefaultTextField() override { return Id(0, 1); }
  ItemId Infobase_DefaultPartitionLevel() override { return default_partition; }
  LanguageModule& Infobase_GetLanguageModule() override { return lm_; }

  bool NamedItem_ReadAttributes(const ItemId& field, uint32_t* type, uint32_t* flags) override {
    for (const auto& [name, n] : named_) {
      // Type and flags are answered for fields alone: the id of a highlighter or a group gives
      // false and leaves the outputs untouched.
      if (n.item_class == kNamedField && ItemId_Equal(n.id, field)) {
        *type = n.type;
        *flags = n.flags;
        return true;
      }
    }
    return false;
  }
  bool NamedItem_FindByName(std::string_view name, int32_t item_class, ItemId* id) override {
    for (const auto& [n, item] : named_) {
      // The sizes must agree first, since strncasecmp compares only the stored name's length and
      // would otherwise take Titles for Title. It also keeps the read inside the view, which need
      // not end in a null.
      if (item.item_class == item_class && n.size() == name.size() &&
          strncasecmp(n.data(), name.data(), n.size()) == 0) {
        *id = item.id;
        return true;
      }
    }
    return false;
  }
  // Unlike a lookup by name, this one covers every class and hands the class back, so an id must
  // be unique among the named items.
  bool NamedItem_GetName(const ItemId& id, std::string* name, int32_t* item_class) override {
    for (const auto& [n, item] : named_) {
      if (ItemId_Equal(item.id, id)) {
        *name = n;
        *item_class = item.item_class;
        return true;
      }
    }
    return false;
  }
  bool Level_FindByName(std::string_view name, ItemId* id) override {
    for (const auto& [n, level] : levels_) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
        *id = level;
        return true;
      }
    }
    return false;
  }
  bool Level_GetName(const ItemId& id, std::string* name) override {
    for (const auto& [n, level] : levels_) {
      if (ItemId_Equal(level, id)) {
        *name = n;
        return true;
      }
    }
    return false;
  }
  bool Infobase_FindLevel(const ItemId& level, int32_t* position) override {
    for (size_t i = 0; i < levels_.size(); ++i) {
      if (ItemId_Equal(levels_[i].second, level)) {
        *position = int32_t(i + 1);
        return true;
      }
    }
    return false;
  }
  int32_t Infobase_GetLevelCount() override { return int32_t(levels_.size()); }
  bool Infobase_FindHeadingPath(std::string_view path, ItemId* record) override {
    // Compared byte for byte, case included, unlike the names and levels above.
    if (path != heading_path) return false;
    *record = heading_record;
    return true;
  }
  // Follows heading_record, so the one record that exists is the one Infobase_FindHeadingPath
  // gives.
  bool Record_Exists(const ItemId& record) override { return ItemId_Equal(record, heading_record); }

 private:
  LanguageModule& lm_;
  std::map<std::string, Named> named_;
  std::vector<std::pair<std::string, ItemId>> levels_;
};

}  // namespace kelto::query::fixture

// The infobase as the query parser sees it (query_infobase.h): its built-in
// text field, its default partition level ("idp"), its named items, levels
// and records, looked up through the change container's levels, and the
// infobase's language module object. Lookups that find nothing answer false;
// other failures pass on. The same view serves the record-text scanner
// (record_scanner.h) with the tag field and the heading switch, and query
// evaluation (query_evaluation.h) with the containers, the item and set
// caches, the levels by position and the span of a record.
#pragma once

#include <string>
#include <string_view>

#include "server/api/infobase/infobase.h"
#include "server/query/query_evaluation.h"
#include "server/query/query_infobase.h"
#include "server/query/record_scanner.h"

namespace kelto::api {

class InfobaseQueryView final : public query::EvalInfobase, public query::ScanInfobase {
 public:
  // The infobase must outlive the view.
  explicit InfobaseQueryView(Zezuvaze& infobase) : ib_(infobase) {}

  query::ItemId Infobase_DefaultTextField() override { return ib_.text_field(); }
  query::ItemId Infobase_DefaultPartitionLevel() override;
  // The infobase's own module object, whose lock the parser holds.
  query::LanguageModule& Infobase_GetLanguageModule() override { return ib_.Infobase_GetLanguageModule(); }
  bool NamedItem_ReadAttributes(const query::ItemId& field, uint32_t* type, uint32_t* flags) override;
  bool NamedItem_FindByName(std::string_view name, int32_t item_class, query::ItemId* id) override {
    return ib_.NamedItem_FindByName(name, item_class, id);
  }
  bool NamedItem_GetName(const query::ItemId& id, std::string* name, int32_t* item_class) override {
    return ib_.NamedItem_GetName(id, name, item_class);
  }
  bool Level_FindByName(std::string_view name, query::ItemId* id) override;
  bool Level_GetName(const query::ItemId& id, std::string* name) override;
  bool Infobase_FindLevel(const query::ItemId& level, int32_t* position) override;
  int32_t Infobase_GetLevelCount() override { return ib_.Infobase_GetLevelCount(); }
  bool Infobase_FindHeadingPath(std::string_view path, query::ItemId* record) override {
    const RecordId found = ib_.Infobase_FindHeadingPath(path);
    if (record) *record = found;
    return (found.w[0] | found.w[1] | found.w[2] | found.w[3]) != 0;
  }
  bool Record_Exists(const query::ItemId& record) override;
  // The tag field is also the paragraph marker's (zero when missing).
  query::ItemId Infobase_TagField() override { return ib_.tag_field(); }
  // No infobase of this system indexes its heading text as its level's
  // words: the record's level is indexed as an item only.
  bool Infobase_IndexesHeadings() override { return false; }

  // ---- Evaluation ----
  store::Container& Infobase_CurrentContainer() override { return ib_.change_container(); }
  store::Container& Infobase_MainContainer() override { return ib_.infobase_container(); }
  store::Container& Infobase_GetContainer() override { return ib_.Infobase_GetContainer(); }
  store::ItemCaches* Infobase_ItemCaches() override { return &ib_.caches(); }
  query::SetCache& Infobase_SetCache() override { return ib_.set_cache(); }
  std::string& Infobase_DomainText() override { return ib_.domain_text(); }
  bool Infobase_LevelAt(int32_t position, query::ItemId* level) override;
  // The record's position and the end of its span (Infobase_GetSpanEnd);
  // class 5, message 4121 ("Record"), for an id no record has.
  void Infobase_GetPartitionRange(const query::ItemId& record, store::Tumbler* first, store::Tumbler* end) override;
  void Infobase_FlushSetCache() override { ib_.Infobase_FlushSetCache(); }
  void Infobase_RefreshAfterConflict() override { ib_.Infobase_RefreshAfterConflict(); }
  std::span<const uint8_t> Infobase_GetCompressedPreset() override { return ib_.Infobase_GetCompressedPreset(); }

 private:
  Zezuvaze& ib_;
};

}  // namespace kelto::api

// KtSrv3's binders and pages as their readers see them. A binder holds the
// current query of a client's view: its hit list, its parsed tree and the
// highlight terms built from it; each page shows a set of records described
// by its page description, every set an engine hit list shared by
// reference. binders.cpp builds them; the page-record reader reads a page's
// records in order, the elements of its items in description order, and the
// binder's terms for hits and excerpts.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/api/srv_api.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/v3_hits.h"
#include "server/legacy/v3_hitset.h"
#include "server/legacy/v3_lang.h"
#include "server/legacy/v3_query.h"

namespace kelto::legacy {

// ---- Engine hit lists ----

// An engine hit list under a reference: the last reference releases it
// (0xa06). Every call goes through V3Engine_Call; a failure raises.
class V3EngineList {
 public:
  explicit V3EngineList(void* handle) : handle_(handle) {}
  ~V3EngineList();
  V3EngineList(const V3EngineList&) = delete;
  V3EngineList& operator=(const V3EngineList&) = delete;

  void* handle() const { return handle_; }
  // The number of hits (0xa0a).
  int32_t Count() const;
  // The key of hit `ordinal` (0xa0b); false when there is no such hit.
  bool KeyAt(int32_t ordinal, V3PositionKey& key) const;
  // The ordinal of the first hit not below the key (0xa0e) and the
  // comparison: 0 the key itself, positive a greater hit, negative none
  // (the ordinal is then the last hit's).
  int32_t Seek(const V3PositionKey& key, int& comparison) const;

 private:
  void* handle_;
};
using V3ListRef = std::shared_ptr<V3EngineList>;

// ---- Page descriptions ----

// Record-set flags of an item.
inline constexpr uint8_t kV3SetUniverse = 1, kV3SetTagged = 2, kV3SetNotTagged = 4, kV3SetHitRecords = 8,
                         kV3SetHitParts = 16, kV3SetHitPartHeadings = 32, kV3SetHitToc = 64, kV3SetToc = 128;
// Element bits, written by the reader in the order they stand in their item.
inline constexpr uint32_t kV3ElementHitCount = 2, kV3ElementBranchInfo = 4, kV3ElementTag = 8,
                          kV3ElementIsReconcileNeeded = 16, kV3ElementIsReconciled = 32, kV3ElementHeading = 64,
                          kV3ElementFullHeading = 128, kV3ElementFullText = 256, kV3ElementField = 512,
                          kV3ElementKwic = 1024;

struct V3PageElement {
  uint32_t bit = 0;
  uint32_t argument = 0;  // the field's class item (field), the excerpt width (kwic)
};

// One "include" clause of a description.
struct V3PageItem {
  V3ListRef set, new_set;
  uint8_t flags = 0;      // kV3Set...
  uint8_t reconcile = 0;  // bit 0 reconcileneeded, bit 1 reconciled
  uint32_t depth = 1;     // of toc and hittoc, at least 1
  bool highlight = false;
  bool kwic = false;
  std::vector<V3PageElement> elements;
  // Record ids whose children were asked for and found none (at most 50,
  // the oldest dropped); emptied at each commit.
  std::deque<api::tagNFOID> expanded;
};

struct V3Binder;
struct V3AsyncQuery;

struct V3Page {
  V3Binder* binder = nullptr;
  api::SrvPage handle = nullptr;  // the page's handle of the server interface
  std::string description;
  bool hit_oriented = false;  // hitrecords, hitparts, hitpartheadings, hittoc
  bool needs_hits = false;    // hitcount, kwic, kwik, highlight
  bool partition_flag = false;
  V3ListRef records, new_records;      // the records shown, in document order
  V3ListRef partitions, new_partitions;  // the partition sections: pairs of boundary keys
  std::vector<V3PageItem> items;
  V3ListRef tags;  // the tagged records; made by the first tag
  bool whole_set = false;  // universe or toctagged: the first item's set alone
  bool first_build = true;
};

struct V3Binder {
  InfobaseHandle* infobase = nullptr;
  api::SrvBinder handle = nullptr;
  std::vector<V3Page*> pages;  // in the order they were made
  std::vector<V3QueryNode> query;  // the current query's tree
  std::vector<V3HitTerm> terms;    // its highlight terms
  V3ListRef query_hits;      // none when the query found nothing
  V3ListRef partition_hits;  // the query hits combined with the partition's sections
  V3AsyncQuery* query_object = nullptr;  // while an interactive or asynchronous query runs
  api::tagNFOID partition{};             // the level id in the first word
  api::SrvPageProc page_proc = nullptr;
  void* page_data = nullptr;
  std::string query_text;
  uint32_t last_counter = 0;  // the change counter when the query was last applied
};

// The page of a live page handle; raises 1/1033 otherwise.
V3Page& PageOf(api::SrvPage page);

// ---- Record ids ----

// The 16-byte id of a record's position key: each component + 1 in
// bijective big-endian base 128, then a 0; class 1, 1023 when that does not
// fit in 15 bytes. Through the infobase handle's cache of 25.
api::tagNFOID V3RecordId_FromKey(InfobaseHandle& handle, const V3PositionKey& key);
// The key of an id; the root's id and an id without its terminating 0 in
// 16 bytes are refused (class 5, 4121 naming "Record").
V3PositionKey V3RecordId_ToKey(InfobaseHandle& handle, const api::tagNFOID& id);

// ---- The infobase's text tables ----

// The fold map and word-break table of the infobase (from its information,
// 0xb01), read once per infobase handle: what the query's terms and the
// search of hits fold and break words by. The language reads only its fold
// map.
struct V3TextTables {
  std::vector<uint8_t> lang_page;  // a language page with only its fold map filled
  uint8_t word_breaks[1536] = {};
  V3Lang lang() const { return V3Lang(lang_page.data()); }
};
const V3TextTables& TextTablesOf(InfobaseHandle& handle);

}  // namespace kelto::legacy

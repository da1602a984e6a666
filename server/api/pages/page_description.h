// Page descriptions: the bracket lists with which a client says what a
// binder page shows, such as
//
//     [include:[toc,1][branchinfo][heading]]
//     [sort:[relevance]][include:[partition][hitrecords][kwic,3][highlight]]
//
// A description is an optional [sort:...] item followed by [include:...]
// items. Each include item gives the records of one part of the page (the
// set keywords) and what the page reader writes for each of them (the
// element keywords, in their order). The keywords are the include
// tokenizer's (ids 6 to 34); a name that is no keyword is refused.
//
// The last include item may end with the text: the description that stands
// for an empty one, "[include: [universe][tag][fulltext][highlight]", has one
// closing bracket fewer than it opens.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/store/item.h"

namespace kelto::api {

// The set flags of an include item (which records it takes).
inline constexpr uint32_t kPageSetUniverse = 1;
inline constexpr uint32_t kPageSetTagged = 2;
inline constexpr uint32_t kPageSetNotTagged = 4;
inline constexpr uint32_t kPageSetHitRecords = 8;
inline constexpr uint32_t kPageSetHitParts = 16;
inline constexpr uint32_t kPageSetHitPartHeadings = 32;
inline constexpr uint32_t kPageSetHitToc = 64;
inline constexpr uint32_t kPageSetToc = 128;

// Reconcile flags of an include item.
inline constexpr uint8_t kPageReconcileNeeded = 1;
inline constexpr uint8_t kPageReconciled = 2;

// One element keyword of an include item, in the order given.
struct PageElement {
  int32_t keyword = 0;      // kIncludeFullText ... (bracket_tokenizer.h)
  uint32_t width = 0;       // kwic/kwik: the excerpt's words around a hit
  store::RecordId field{};  // field: the field's identifier
};

struct PageItemDescription {
  uint32_t sets = 0;        // kPageSet... flags
  uint8_t reconcile = 0;    // kPageReconcile... flags
  uint32_t depth = 1;       // toc, hittoc: the deepest level shown, at least 1
  bool highlight = false;   // hits are marked in its texts
  bool kwic = false;        // it has an excerpt element
  std::vector<PageElement> elements;
};

struct PageDescription {
  std::vector<PageItemDescription> items;
  bool relevance = false;     // [sort:[relevance]]
  bool hit_oriented = false;  // hitrecords, hitparts, hitpartheadings or hittoc
  bool needs_hits = false;    // hitcount, kwic, kwik or highlight
  bool partition = false;     // [partition]
  bool whole_set = false;     // universe or toctagged: the first item's set alone
};

// The text that stands for an empty description.
inline constexpr std::string_view kDefaultPageDescription = "[include: [universe][tag][fulltext][highlight]";

// BinderPage_ParseDescription: the description's items (an empty text
// reads as kDefaultPageDescription). A text that does not read raises class
// 1 with the message of the failure (7001-7010, 4141, 7050-7052) and the
// character offset where it was found.
PageDescription BinderPage_ParseDescription(std::string_view text);

}  // namespace kelto::api

// The heading structure of an infobase as lines of text, for the heading
// tests and their helper program:
//   "heading POSITION LEVEL END PARENT"  each Heading item in position order
//                                        ("-" for a count of 0);
//   "span POSITION END"                  Infobase_GetSpanEnd of each record.
#pragma once

#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/item_kinds.h"

namespace kelto::api::testing {

inline std::string PositionText(const store::Tumbler& t) { return t.count ? TumblerText(t) : "-"; }

inline std::vector<std::string> HeadingLines(Zezuvaze& ib) {
  std::vector<std::string> out;
  store::Container& c = ib.change_container();
  std::vector<store::HeadingItemRecord> headings;
  std::unique_ptr<store::ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindHeading, store::kIndex0, store::kIndex0, nullptr, 0);
  for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr)
    headings.push_back(static_cast<store::HeadingItem&>(*item).rec());
  store::ItemRange_FreeChain(range);
  for (const store::HeadingItemRecord& h : headings)
    out.push_back("heading " + TumblerText(h.position) + " " + ib.Level_GetName(h.level) + " " +
                  PositionText(h.first) + " " + PositionText(h.second));
  return out;
}

inline std::vector<std::string> SpanLines(Zezuvaze& ib) {
  std::vector<store::Tumbler> positions;
  store::Container& c = ib.change_container();
  std::unique_ptr<store::ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 0);
  for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr)
    positions.push_back(static_cast<store::RecordItem&>(*item).rec().position);
  store::ItemRange_FreeChain(range);
  std::vector<std::string> out;
  for (const store::Tumbler& p : positions) {
    store::Tumbler end;
    ib.Infobase_GetSpanEnd(p, &end);
    out.push_back("span " + TumblerText(p) + " " + PositionText(end));
  }
  return out;
}

// The position of the record with the identifier, "none" for zeros.
inline std::string RecordPosition(Zezuvaze& ib, const RecordId& id) {
  if ((id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0) return "none";
  store::RecordItem item(&ib.change_container());
  item.Clear();
  item.rec().id = id;
  if (store::Item_Load(item, store::kIndex0) != 1) return "missing";
  return TumblerText(item.rec().position);
}

}  // namespace kelto::api::testing

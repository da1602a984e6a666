// Page descriptions, as clients send them with a binder's pages. Whatever
// the text, the parser gives a description or raises class 1 with one of
// the description messages; what it gives is sound: every item's depth is
// at least 1, its elements are element keywords in the order written, and
// the page flags agree with the items.
//
// Input: the text, in a buffer of its exact size (no NUL after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/api/pages/page_description.h"
#include "server/query/bracket_tokenizer.h"

namespace {

using namespace kelto;

void Require(bool promise) {
  if (!promise) std::abort();
}

bool DescriptionMessage(uint32_t id) {
  return (id >= 7001 && id <= 7010) || (id >= kMsgDescriptionSortOrInclude && id <= kMsgDescriptionUnexpectedInclude) ||
         id == kMsgHeapOverflow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
  for (size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
  const std::string_view text(copy.get(), size);
  try {
    const api::PageDescription d = api::BinderPage_ParseDescription(text);
    bool universe = false;
    bool hits = false;
    for (const api::PageItemDescription& item : d.items) {
      Require(item.depth >= 1);
      universe = universe || (item.sets & api::kPageSetUniverse) != 0;
      hits = hits || item.highlight || item.kwic;
      for (const api::PageElement& e : item.elements) {
        Require(e.keyword >= query::kIncludeFullText && e.keyword <= query::kIncludeKwic);
        Require(e.keyword != query::kIncludeKwik);
        hits = hits || e.keyword == query::kIncludeHitCount || e.keyword == query::kIncludeKwic;
      }
    }
    Require(d.whole_set == universe);
    Require(d.needs_hits == hits);
    Require(d.items.size() <= size / 9 + 1);
  } catch (const srv::ServerError& e) {
    Require(e.error_class() == srv::kErrGeneral);
    Require(DescriptionMessage(e.message_id()));
  }
  return 0;
}

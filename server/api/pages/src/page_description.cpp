// The page-description parser: a grammar over the include tokenizer.
//
// Locations 4260-4269.
#include "server/api/pages/page_description.h"

#include <algorithm>
#include <cctype>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/query/bracket_tokenizer.h"
#include "server/query/query_language.h"

namespace kelto::api {

namespace {

using query::BracketValue;

// The grammar's own failure codes, after the tokenizer's 1-11.
constexpr int32_t kSortOrIncludeExpected = 12;
// These codes share one number space with the tokenizer's, so that Parse can return either kind
// and MessageOf can tell them apart. A new code must collide with neither.
constexpr int32_t kUnexpectedSort = 13;
constexpr int32_t kUnexpectedInclude = 14;

// True for an empty text as well, since all_of holds on an empty range. The cast matters: isspace
// is undefined for negative char values, which bytes above 127 can give.
bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Fills the caller's PageDescription while it reads, in one pass. The description must outlive the
// grammar, and after a failure it may hold the items read so far.
class DescriptionGrammar final : public query::IncludeTokenizer {
 public:
  explicit DescriptionGrammar(PageDescription& out) : IncludeTokenizer(nullptr, nullptr), out_(out) {}

  // Reads the top level: at most one sort, then the includes. It stops at the end or at a closing
  // bracket, which it leaves unread.
  void ParseBody() override {
    bool sorted = false;
    for (;;) {
      SkipBlank();
      const int32_t kind = token_kind();
      if (kind == query::kTokenEnd || kind == query::kTokenClose) return;
      if (kind == query::kIncludeSort) {
        // A sort is refused after another sort or after any include, even an include without
        // keywords.
        if (sorted || !out_.items.empty()) Fail(kUnexpectedSort);
        sorted = true;
        ParseSort();
      } else if (kind == query::kIncludeInclude) {
        ParseInclude();
      } else {
        Fail(kSortOrIncludeExpected);
      }
    }
  }

 private:
  // Skips only text tokens made of white space. Other text stays the current token, so the calling
  // loop refuses it.
  void SkipBlank() {
    while (token_kind() == query::kTokenText && Blank(text().substr(token_offset(), token_length()))) Next();
  }

  void ParseSort() {
    Next();
    for (;;) {
      SkipBlank();
      if (token_kind() == query::kIncludeRelevance) {
        ParseItem(nullptr, {}, 0, 0);
        out_.relevance = true;
      } else if (token_kind() == query::kIncludeSort) {
        Fail(kUnexpectedSort);
      } else if (token_kind() == query::kIncludeInclude) {
        Fail(kUnexpectedInclude);
      } else {
        break;
      }
    }
    // Any token the loop does not know lands here and must be the closing bracket. Unlike an
    // include, a sort may not end with the text.
    Expect(query::kTokenClose, query::kBracketCloseExpected);
  }

  void ParseInclude() {
    Next();
    // Added before its keywords are read, because ParseKeyword writes into the last item.
    out_.items.emplace_back();
    for (;;) {
      SkipBlank();
      const int32_t kind = token_kind();
      if (kind == query::kTokenClose) {
        Next();
        return;
      }
      // The last item may end with the text (the default description).
      if (kind == query::kTokenEnd) return;
      if (kind == query::kIncludeInclude) Fail(kUnexpectedInclude);
      if (kind == query::kIncludeSort) Fail(kUnexpectedSort);
      if (kind < query::kFirstKeywordId || kind >= query::kIncludeUnknown) Fail(query::kBracketCloseExpected);
      ParseKeyword(kind);
    }
  }

  void ParseKeyword(int32_t kind) {
    static constexpr int32_t kField[] = {query::kValueId | query::kValueInteger};
    BracketValue value;
    int32_t taken = 0;
    // Reads one keyword item and leaves its first value in value and the number of values in
    // taken, which stays 0 when none is given. The callback is a plain function pointer and cannot
    // capture, so it reaches both through its user pointer.
    const auto take = [&](std::span<const int32_t> fixed, int32_t further) {
      struct Capture {
        BracketValue* value;
        int32_t* taken;
      } capture{&value, &taken};
      SetCallback(
          [](void* user, BracketTokenizer&, int32_t, int32_t phase, std::string_view, int32_t, int32_t,
             int32_t count, const BracketValue* values) {
            auto* c = static_cast<Capture*>(user);
            if (phase == query::kItemOpen && count > 0) {
              *c->value = values[0];
              *c->taken = count;
            }
          },
          &capture);
      ParseItem(nullptr, fixed, further, query::kValueInteger);
      // The capture dies with this call, so the tokenizer must not keep a pointer to it.
      SetCallback(nullptr, nullptr);
    };
    PageItemDescription& item = out_.items.back();
    switch (kind) {
      case query::kIncludeToc:
      case query::kIncludeHitToc:
        take({}, 1);
        item.sets |= kind == query::kIncludeToc ? kPageSetToc : kPageSetHitToc;
        // No number and 0 both give depth 1; 3 gives 3.
        item.depth = std::max<uint32_t>(taken > 0 ? value.integer() : 1, 1);
        if (kind == query::kIncludeHitToc) out_.hit_oriented = true;
        return;
      case query::kIncludeKwik:
      case query::kIncludeKwic: {
        take({}, 1);
        PageElement e;
        // Both spellings are stored as kwic, so a reader of the elements has one keyword to
        // handle.
        e.keyword = query::kIncludeKwic;
        e.width = taken > 0 ? value.integer() : 0;
        item.elements.push_back(e);
        item.kwic = true;
        out_.needs_hits = true;
        return;
      }
      case query::kIncludeField: {
        take(kField, 0);
        PageElement e;
        e.keyword = query::kIncludeField;
        // An identifier fills all four words. An integer fills the first and the others keep their
        // zeros: 7 gives 7, 0, 0, 0.
        if (value.kind == query::kValueId)
          for (int i = 0; i < 4; ++i) e.field.w[i] = value.id[i];
        else
          e.field.w[0] = value.integer();
        item.elements.push_back(e);
        return;
      }
      default:
        break;
    }
    // The keywords left take no values. Their item is read here, before the switch records its
    // effect.
    take({}, 0);
    switch (kind) {
      case query::kIncludeSort:
      // Inside an include, relevance is read without effect; only ParseSort sets the flag.
      case query::kIncludeRelevance:
        break;
      case query::kIncludeUniverse:
      case query::kIncludeTocTagged:
        item.sets |= kPageSetUniverse;
        out_.whole_set = true;
        break;
      case query::kIncludeTagged: item.sets |= kPageSetTagged; break;
      case query::kIncludeNotTagged: item.sets |= kPageSetNotTagged; break;
      case query::kIncludeReconcileNeeded: item.reconcile |= kPageReconcileNeeded; break;
      case query::kIncludeReconciled: item.reconcile |= kPageReconciled; break;
      case query::kIncludeHitRecords:
      case query::kIncludeHitParts:
      case query::kIncludeHitPartHeadings:
        item.sets |= kind == query::kIncludeHitRecords ? kPageSetHitRecords
                     : kind == query::kIncludeHitParts ? kPageSetHitParts
                                                       : kPageSetHitPartHeadings;
        out_.hit_oriented = true;
        break;
      case query::kIncludePartition: out_.partition = true; break;
      case query::kIncludeHighlight:
        item.highlight = true;
        out_.needs_hits = true;
        break;
      // The hit count needs the hits and is also an element, so it goes on to the default case.
      case query::kIncludeHitCount:
        out_.needs_hits = true;
        [[fallthrough]];
      // The other keywords become elements under their own ids, in the order of the text.
      default: {
        PageElement e;
        e.keyword = kind;
        item.elements.push_back(e);
        break;
      }
    }
  }

  PageDescription& out_;
};

uint32_t MessageOf(int32_t code) {
  switch (code) {
    case query::kBracketOutOfMemory: return kMsgHeapOverflow;
    case kSortOrIncludeExpected: return kMsgDescriptionSortOrInclude;
    case kUnexpectedSort: return kMsgDescriptionUnexpectedSort;
    case kUnexpectedInclude: return kMsgDescriptionUnexpectedInclude;
    default: return query::QueryLanguage_MessageId(code);
  }
}

}  // namespace

PageDescription BinderPage_ParseDescription(std::string_view text) {
  // A text of white space alone also gets the default.
  if (Blank(text)) text = kDefaultPageDescription;
  PageDescription out;
  DescriptionGrammar grammar(out);
  const int32_t code = grammar.Parse(text);
  if (code == 0) return out;
  const uint32_t message = MessageOf(code);
  // Running out of memory has no place in the text, so it is raised without an offset.
  if (message == kMsgHeapOverflow) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4260, message);
  // A code without a message of its own, for which MessageOf gives 0, is reported as invalid data.
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4261, message != 0 ? message : kMsgInvalidData,
                         grammar.error_offset());
}

}  // namespace kelto::api

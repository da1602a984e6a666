// The natural-language query filter: the query tokenizer's keywords with
// "stem" and "thesaurus" added, read as a generic bracket list, and every
// item copied to the output as written except the words inside a stem or
// thesaurus item, which become alternatives of the word and its associations
// from the dictionary.
//
// Whatever the dictionary holds, it only ever adds words: an association is
// written with the query language's special characters ("[", "]", ",", ":",
// "\", "?", "*") escaped, so an entry cannot close an item, add an operator
// or become a wildcard.
//
// Building a filter builds the tokenizer's whole keyword table, which costs
// more than filtering a short query: filters are kept between calls in a
// pool of the module's, one per caller at a time, so that threads never
// share one.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "language/nl/nl.h"
#include "language/nl/src/dictionary.h"
#include "language/nl/src/language_tables.h"
#include "lib/srvutil/messages.h"
#include "server/query/query_language.h"

namespace kelto::nl {

namespace {

constexpr int32_t kStem = 41;
constexpr int32_t kThesaurus = 42;
constexpr int32_t kNoExpansion = 5;

// Filter error codes beyond the tokenizer's.
constexpr int32_t kErrInvalidOperator = 25;
constexpr int32_t kErrNoDictionary = 26;

// Thrown to end the filter with a code at an offset.
struct FilterError {
  int32_t code;
  int32_t offset;
};

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (std::strchr("[],:\\?*", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
}

class QueryFilter final : public query::QueryTokenizer {
 public:
  QueryFilter() : QueryTokenizer(255) {
    AddKeyword("stem", kStem, false);
    AddKeyword("thesaurus", kThesaurus, false);
    output_.reserve(1024);
  }

  // Filters one query; whatever an earlier call (failed or not) left
  // behind is cleared first.
  int32_t Run(std::string_view query) {
    Idle();
    copied_ = 0;
    mode_ = kNoExpansion;
    passNext_ = false;
    ranked_ = true;
    rewritten_ = false;
    dictionaryOpen_ = DictionaryIsOpen();
    int32_t code = Parse(query);
    if (code == 0) Copy(text().size());  // blanks after the last item
    return code;
  }

  // Lets the output go once it has been handed over: a kept filter holds a
  // small buffer at most between calls.
  void Idle() noexcept {
    output_.clear();
    if (output_.capacity() > kKeptOutputBytes) output_.shrink_to_fit();
  }

  // The filtered query: the text given, unless some item was rewritten.
  std::string_view output() const { return rewritten_ ? std::string_view(output_) : text(); }

 protected:
  void ParseBody() override { ParseList(); }

  void OnItem(int32_t item, int32_t phase, int32_t offset, int32_t length, int32_t, const query::BracketValue*) override {
    const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(length);
    if (item == query::kTokenText) {
      if (mode_ == kNoExpansion || passNext_) {
        Copy(end);
        passNext_ = false;
      } else {
        Skip(offset);
        Rewrite();
        Expand(offset, length);
        copied_ = end;
      }
      return;
    }
    if (item == kStem || item == kThesaurus) {
      mode_ = phase == query::kItemOpen ? item : kNoExpansion;
      Skip(offset);  // the item's own brackets leave the output
      Rewrite();
      copied_ = end;
      return;
    }
    if (item >= kThesaurus + 1) throw FilterError{kErrInvalidOperator, offset};
    if (item >= query::kQueryLess && item <= query::kQueryGreaterEqual && phase == query::kItemOpen) passNext_ = true;
    if (item == query::kQuerySum && phase == query::kItemOpen) ranked_ = false;
    Copy(end);
  }

 private:
  // Copies the query's text up to `end` as written, with the blanks between
  // items that no item reports. Until the first rewrite the output is the
  // text itself and only the mark moves.
  void Copy(size_t end) {
    if (rewritten_ && end > copied_) output_.append(text().substr(copied_, end - copied_));
    copied_ = std::max(copied_, end);
  }
  // From here on the output differs from the text: it starts as the text
  // copied so far.
  void Rewrite() {
    if (rewritten_) return;
    output_.assign(text().substr(0, copied_));
    rewritten_ = true;
  }
  // Copies only the blanks before `offset` when something was copied before.
  void Skip(int32_t offset) { Copy(static_cast<size_t>(offset)); }

  void Expand(int32_t offset, int32_t length) {
    if (!dictionaryOpen_) throw FilterError{kErrNoDictionary, offset};
    // The text without its escapes and with the wildcards as 2 and 3; for
    // each character the place in the query it came from.
    std::string plain;
    std::vector<size_t> from;
    const std::string_view q = text();
    const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(length);
    for (size_t i = static_cast<size_t>(offset); i < end; ++i) {
      size_t at = i;
      char c = q[i];
      if (c == '\\') {
        if (++i == end) break;
        c = q[i];
      } else if (c == '?') {
        c = 2;
      } else if (c == '*') {
        c = 3;
      }
      plain += c;
      from.push_back(at);
    }
    from.push_back(end);
    size_t pos = 0;
    while (pos < plain.size()) {
      int32_t start = 0, wordLength = 0;
      NL_ParseWord(plain.data() + pos, static_cast<int32_t>(plain.size() - pos), NL_COMPLETE | NL_WILDCARDS, &start,
                   &wordLength);
      if (wordLength <= 0) break;
      const size_t first = pos + static_cast<size_t>(start), last = first + static_cast<size_t>(wordLength);
      std::string word = plain.substr(first, last - first);
      if (word.find_first_of("\x02\x03") != std::string::npos) {
        output_.append(q.substr(from[first], from[last] - from[first]));
        output_ += ' ';
      } else {
        WriteAlternatives(word);
      }
      pos = last;
    }
  }

  void WriteAlternatives(const std::string& word) {
    output_ += '[';
    output_ += ranked_ ? "or" : "merge";
    output_ += ',';
    output_ += mode_ == kStem ? "stem" : "thesaurus";
    output_ += ':';
    ListAssociations(word.c_str(), reinterpret_cast<intptr_t>(this), &Association);
    output_ += ']';
  }

  // Longest output buffer a kept filter holds on to.
  static constexpr size_t kKeptOutputBytes = 64 * 1024;

  static int32_t Association(intptr_t client, const char* text, int32_t kind) {
    auto* self = reinterpret_cast<QueryFilter*>(client);
    if (kind == NL_ASSOC_MEANING && self->mode_ != kThesaurus) return 1;
    if (kind != NL_ASSOC_WORD && kind != NL_ASSOC_FORM && kind != NL_ASSOC_MEANING) return 1;
    std::string_view t(text);
    int words = 0;
    for (size_t pos = 0; pos < t.size() && words < 2;) {
      int32_t start = 0, length = 0;
      NL_ParseWord(t.data() + pos, static_cast<int32_t>(t.size() - pos), NL_COMPLETE, &start, &length);
      if (length <= 0) break;
      ++words;
      pos += static_cast<size_t>(start + length);
    }
    if (words == 0) return 1;
    if (words == 1) {
      AppendEscaped(self->output_, t);
      self->output_ += ' ';
    } else {
      self->output_ += "[approxphrase:";
      AppendEscaped(self->output_, t);
      self->output_ += ']';
    }
    return 1;
  }

  std::string output_;
  size_t copied_ = 0;          // the query's text up to here is in the output
  int32_t mode_ = kNoExpansion;
  bool passNext_ = false;      // the next text is a compared value
  bool ranked_ = true;         // "or" until a sum item, "merge" after it
  bool dictionaryOpen_ = false;
  bool rewritten_ = false;     // output_ holds the output (else it is the text)
};

// The filters not in use. A caller takes one (or builds one when none is
// idle) and gives it back when done; a few are kept, as many as callers
// have run at once.
class FilterPool {
 public:
  std::unique_ptr<QueryFilter> Take() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        std::unique_ptr<QueryFilter> f = std::move(idle_.back());
        idle_.pop_back();
        return f;
      }
    }
    auto made = std::make_unique<QueryFilter>();
    // A filter whose keyword table could not be made answers nothing but
    // "out of memory": this call fails, and the filter is not kept to fail
    // every call after it.
    if (made->error_code() == query::kBracketOutOfMemory) throw std::bad_alloc();
    return made;
  }
  void Give(std::unique_ptr<QueryFilter> filter) noexcept {
    std::lock_guard<std::mutex> hold(lock_);
    if (idle_.size() >= kKept) return;  // the filter goes
    try {
      idle_.push_back(std::move(filter));
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex lock_;
  std::vector<std::unique_ptr<QueryFilter>> idle_;
};

FilterPool& Pool() {
  static FilterPool pool;
  return pool;
}

// A filter from the pool for one call, given back at the end of it.
class PooledFilter {
 public:
  PooledFilter() : filter_(Pool().Take()) {}
  ~PooledFilter() {
    filter_->Idle();
    Pool().Give(std::move(filter_));
  }
  PooledFilter(const PooledFilter&) = delete;
  PooledFilter& operator=(const PooledFilter&) = delete;
  QueryFilter* operator->() { return filter_.get(); }

 private:
  std::unique_ptr<QueryFilter> filter_;
};

}  // namespace

}  // namespace kelto::nl

using namespace kelto;
using namespace kelto::nl;

extern "C" {

int32_t NL_GetFilteredQuery(const char* query, char** filtered, char* error, int32_t size) {
  if (filtered != nullptr) *filtered = nullptr;
  CopyText("", error, size);
  int32_t code = 0, offset = 0;
  try {
    PooledFilter filter;
    try {
      code = filter->Run(query == nullptr ? std::string_view() : std::string_view(query));
      offset = filter->error_offset();
    } catch (const FilterError& e) {
      code = e.code;
      offset = e.offset;
    }
    if (code == 0) {
      const std::string_view out = filter->output();
      char* copy = static_cast<char*>(std::malloc(out.size() + 1));
      if (copy == nullptr) throw std::bad_alloc();
      // No query is no text at all: nothing to copy from.
      if (!out.empty()) std::memcpy(copy, out.data(), out.size());
      copy[out.size()] = '\0';
      if (filtered != nullptr)
        *filtered = copy;
      else
        std::free(copy);
      return 0;
    }
  } catch (const std::bad_alloc&) {
    code = query::kBracketOutOfMemory;
    offset = 0;
  }
  uint32_t id = kMsgFilterFailed;
  switch (code) {
    case query::kBracketTextExpected: id = kMsgQueryTextExpected; break;
    case query::kBracketCloseExpected: id = kMsgQueryCloseExpected; break;
    case query::kBracketEndExpected: id = kMsgQueryEndExpected; break;
    case query::kBracketOutOfMemory: id = kMsgHeapOverflow; break;
    case kErrInvalidOperator: id = kMsgFilterInvalidOperator; break;
    case kErrNoDictionary: id = kMsgFilterNoDictionary; break;
    default: break;
  }
  const int32_t inserts[] = {offset};
  try {
    CopyText(ModuleMessage(id, inserts), error, size);
  } catch (const std::bad_alloc&) {
    // No memory for the message either: the failure is still reported, with
    // the empty text.
  }
  return NL_FILTER_FAILED;
}

void NL_FreeFilteredQuery(char* filtered) { std::free(filtered); }

int32_t NL_GetMapOptions(const char* name, int32_t value, int32_t* outValue, int32_t* options) {
  if (outValue != nullptr) *outValue = value;
  auto same = [](const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
      if ((*a | 0x20) != (*b | 0x20)) return false;
    return *a == *b;
  };
  bool expands = name != nullptr && (same(name, "stem") || same(name, "thesaurus"));
  if (options != nullptr) *options = expands ? 10 : 7;
  return expands ? 0 : 1;
}

}  // extern "C"

#include "server/query/bracket_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

namespace kelto::query {

namespace {

// Blanks as the C library's isspace sees them in the C locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A keyword name runs up to the first of these.
bool EndsName(char c) { return c == ',' || c == ':' || c == '[' || c == ']'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal numbers joined by points. Reading stops at a character
// that is neither, at a ninth digit of one number, at a point after an empty
// number or at a fourth point; three points read by then make an id.
bool ReadId(std::string_view token, uint32_t (&parts)[4]) {
  uint32_t words[4] = {};
  int points = 0;
  int digits = 0;
  for (char c : token) {
    if (c == '.') {
      if (digits == 0 || points == 3) break;
      ++points;
      digits = 0;
      continue;
    }
    const int d = HexDigit(c);
    if (d < 0 || digits == 8) break;
    words[points] = words[points] << 4 | uint32_t(d);
    ++digits;
  }
  if (points != 3) return false;
  std::memcpy(parts, words, sizeof words);
  return true;
}

// At most 10 decimal digits whose value fits 32 bits unsigned; the empty
// value is 0.
bool ReadInteger(std::string_view token, uint32_t& value) {
  if (token.size() > 10) return false;
  uint32_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    const uint32_t d = uint32_t(c - '0');
    if (v > (std::numeric_limits<uint32_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

void ListChildren(BracketTokenizer& t) { t.ParseList(); }

}  // namespace

BracketTokenizer::BracketTokenizer(uint32_t bucket_count, int32_t max_values)
    : max_values_(max_values < 0 ? 0 : max_values) {
  try {
    buckets_.resize(bucket_count == 0 ? 1 : bucket_count);
  } catch (const std::bad_alloc&) {
    table_failed_ = true;
    error_code_ = kBracketOutOfMemory;
  }
}

BracketTokenizer::~BracketTokenizer() = default;

// ---- Keywords ----

uint32_t BracketTokenizer::Hash(std::string_view name) const {
  const auto first = uint8_t(name.empty() ? '\0' : Lower(name[0]));
  return buckets_.empty() ? 0 : uint32_t(first % buckets_.size());
}

void BracketTokenizer::AddKeyword(const char* name, int32_t id, bool flagged) {
  if (table_failed_) return;
  const std::string_view n(name);
  try {
    buckets_[Hash(n)].push_back(Keyword{n, id, flagged});
  } catch (const std::bad_alloc&) {
    table_failed_ = true;
    error_code_ = kBracketOutOfMemory;
    return;
  }
  if (id >= next_free_id_) next_free_id_ = id + 1;
}

const BracketTokenizer::Keyword* BracketTokenizer::Find(std::string_view name) const {
  if (buckets_.empty()) return nullptr;
  for (const Keyword& k : buckets_[Hash(name)]) {
    if (SameName(k.name, name)) return &k;
  }
  return nullptr;
}

// ---- Virtual operations ----

int32_t BracketTokenizer::Parse(std::string_view text) {
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  text_ = text;
  if (table_failed_ || text.size() > size_t(std::numeric_limits<int32_t>::max())) {
    // Offsets are 32-bit; a text that large, like a table that could not be
    // made, is refused before anything is reported.
    text_ = {};
    error_code_ = kBracketOutOfMemory;
    error_offset_ = error_length_ = 0;
    return kBracketOutOfMemory;
  }
  try {
    Reset();
    Next();
    ParseBody();
    Expect(kTokenEnd, kBracketEndExpected);
    error_code_ = 0;
    return 0;
  } catch (const Failure& f) {
    return f.code;
  }
}

void BracketTokenizer::Reset() {
  free_mode_ = true;
  flagged_ = false;
  token_kind_ = kTokenNone;
  token_offset_ = token_length_ = 0;
  position_ = 0;
  depth_ = 0;
  error_code_ = 0;
  error_offset_ = error_length_ = 0;
}

void BracketTokenizer::OnItem(int32_t item, int32_t phase, int32_t offset, int32_t length,
                              int32_t value_count, const BracketValue* values) {
  if (callback_) {
    callback_(user_, *this, item, phase, text_, offset, length, value_count, values);
  }
}

void BracketTokenizer::ParseBody() { ParseList(); }

void BracketTokenizer::Fail(int32_t code, int32_t offset, int32_t length) {
  error_code_ = code;
  error_offset_ = offset == -1 ? token_offset_ : offset;
  error_length_ = length == -1 ? token_length_ : length;
  throw Failure{code};
}

// ---- Scanning ----

void BracketTokenizer::Next() {
  for (;;) {
    Scan();
    if (token_kind_ < kFirstKeywordId || !flagged_) return;
    // Error and comment items are read here, one after another in a loop, so
    // that a long run of them costs no stack.
    ReadRawItem(token_kind_, token_offset_);
  }
}

void BracketTokenizer::Scan() {
  const char* s = text_.data();
  const int32_t size = int32_t(text_.size());
  // ",," gives an empty value: a separator right after a value (or after
  // another separator) ends an empty one.
  bool after_value = token_kind_ == kTokenValue;
  int32_t start = -1;       // first character of the token begun, -1 for none
  int32_t kept = -1;        // end of the last escaped character: blanks before it stay
  int32_t pos = position_;
  flagged_ = false;
  token_offset_ = -1;

  for (;;) {
    if (pos >= size) {
      position_ = size;
      if (start < 0) {
        SetToken(kTokenEnd, size, 0);
      } else {
        SetToken(free_mode_ ? kTokenText : kTokenValue, start, size - start);
        free_mode_ = false;
      }
      return;
    }
    const char c = s[pos];
    if (start < 0 && IsBlank(c)) {
      ++pos;
      continue;
    }
    if (c == '[' || c == ']') {
      if (start >= 0) {
        // The bracket is read again by the next call; blanks before it stay
        // in the token.
        SetToken(free_mode_ ? kTokenText : kTokenValue, start, pos - start);
        position_ = pos;
        return;
      }
      if (c == ']') {
        SetToken(kTokenClose, pos, 1);
        position_ = pos + 1;
        free_mode_ = true;
        return;
      }
      const int32_t bracket = pos++;
      while (pos < size && IsBlank(s[pos])) ++pos;
      const int32_t name_start = pos;
      while (pos < size && !EndsName(s[pos])) ++pos;
      int32_t name_end = pos;
      while (name_end > name_start && IsBlank(s[name_end - 1])) --name_end;
      const Keyword* k = Find(text_.substr(size_t(name_start), size_t(name_end - name_start)));
      SetToken(k ? k->id : next_free_id_, bracket, name_end - bracket);
      flagged_ = k && k->flagged;
      position_ = pos;  // on the character that ended the name
      free_mode_ = false;
      return;
    }
    if (c == '\\') {
      if (start < 0) start = pos;
      pos += pos + 1 < size ? 2 : 1;
      kept = pos;
      continue;
    }
    if ((c == ',' || c == ':') && !free_mode_) {
      if (start >= 0 || after_value) {
        const int32_t from = start >= 0 ? start : pos;
        int32_t end = pos;
        while (end > from && end > kept && IsBlank(s[end - 1])) --end;
        SetToken(kTokenValue, from, end - from);
        position_ = pos + 1;
        if (c == ':') free_mode_ = true;
        return;
      }
      after_value = true;
      if (c == ':') free_mode_ = true;
      ++pos;
      continue;
    }
    if (start < 0) start = pos;
    ++pos;
  }
}

void BracketTokenizer::ReadRawItem(int32_t keyword, int32_t offset) {
  Scan();
  BracketValue count;
  ReadValue(kValueInteger, count);
  const int32_t size = int32_t(text_.size());
  int32_t raw = position_;
  if (raw < size && text_[size_t(raw)] == ':') ++raw;
  OnItem(keyword, kItemOpen, offset, raw - offset, 1, &count);
  const uint32_t n = count.integer();
  if (n <= uint32_t(size - raw)) {
    OnItem(kItemRawText, kItemOpen, raw, int32_t(n), 0, nullptr);
    position_ = raw + int32_t(n);
  } else {
    // The raw text would run past the end of the text: no "]" can follow.
    position_ = size;
  }
  token_kind_ = kTokenNone;
  Scan();
  if (token_kind_ != kTokenClose) Fail(kBracketCloseExpected);
  OnItem(keyword, kItemClose, token_offset_, token_length_, 0, nullptr);
}

void BracketTokenizer::Expect(int32_t kind, int32_t code) {
  if (token_kind_ != kind) Fail(code);
  Next();
}

// ---- Values and items ----

void BracketTokenizer::ReadValue(int32_t kinds, BracketValue& value) {
  value = BracketValue{};
  value.offset = token_offset_;
  value.length = token_length_;
  if (token_kind_ != kTokenValue) Fail(kinds + 1);
  const std::string_view token = text_.substr(size_t(token_offset_), size_t(token_length_));
  if ((kinds & kValueId) && ReadId(token, value.id)) {
    value.kind = kValueId;
  } else if ((kinds & kValueInteger) && ReadInteger(token, value.id[0])) {
    value.kind = kValueInteger;
  } else if (kinds & kValueName) {
    value.kind = kValueName;
    value.name = text_.data() + token_offset_;
  } else {
    Fail(kinds + 1);
  }
}

void BracketTokenizer::TakeValue(int32_t kinds, BracketValue& value) {
  ReadValue(kinds, value);
  Next();
}

void BracketTokenizer::ParseItem(Children children, std::span<const int32_t> fixed_kinds,
                                 int32_t max_further, int32_t further_kinds) {
  const int32_t id = token_kind_;
  const int32_t offset = token_offset_;
  if (depth_ == kBracketMaxDepth) Fail(kBracketOutOfMemory);
  ++depth_;
  Next();
  const size_t most = fixed_kinds.size() + size_t(max_further < 0 ? 0 : max_further);
  if (values_.size() < most) {
    try {
      values_.resize(most);
    } catch (const std::bad_alloc&) {
      Fail(kBracketOutOfMemory);
    }
  }
  size_t taken = 0;
  for (int32_t kinds : fixed_kinds) TakeValue(kinds, values_[taken++]);
  while (token_kind_ == kTokenValue && taken < most) TakeValue(further_kinds, values_[taken++]);
  OnItem(id, kItemOpen, offset, token_offset_ - offset, int32_t(taken), values_.data());
  if (children) children(*this);
  if (token_kind_ == kTokenClose) OnItem(id, kItemClose, token_offset_, token_length_, 0, nullptr);
  Expect(kTokenClose, kBracketCloseExpected);
  --depth_;
}

void BracketTokenizer::ParseList() {
  // A value here is one more than the item could hold: the list ends and the
  // item's close bracket is expected at it.
  while (token_kind_ == kTokenText || token_kind_ >= kFirstKeywordId) {
    if (token_kind_ == kTokenText) {
      ParseText();
    } else {
      ParseItem(ListChildren, {}, max_values_, kValueName);
    }
  }
}

void BracketTokenizer::ParseText() {
  if (token_kind_ == kTokenText) OnItem(kTokenText, kItemOpen, token_offset_, token_length_, 0, nullptr);
  Expect(kTokenText, kBracketTextExpected);
}

size_t BracketTokenizer::CopyText(int32_t offset, int32_t length, std::span<char> output,
                                  std::string_view from, std::string_view to) const {
  if (output.empty()) return 0;
  const size_t size = text_.size();
  const size_t begin = offset < 0 ? 0 : std::min(size_t(offset), size);
  const size_t end = length <= 0 ? begin : std::min(begin + size_t(length), size);
  size_t n = 0;
  for (size_t i = begin; i < end && n + 1 < output.size(); ++i) {
    char c = text_[i];
    if (c == '\\') {
      if (++i == end) break;
      c = text_[i];
    } else if (const size_t at = from.find(c); at != std::string_view::npos && at < to.size()) {
      c = to[at];
    }
    output[n++] = c;
  }
  output[n] = '\0';
  return n;
}

// ---- Include tokenizer ----

IncludeTokenizer::IncludeTokenizer(ItemCallback callback, void* user) : BracketTokenizer(100, 0) {
  static constexpr const char* kNames[] = {
      "include",    "sort",        "relevance",       "universe",   "tagged",
      "nottagged",  "toctagged",   "reconcileneeded", "reconciled", "hitrecords",
      "hitparts",   "hitpartheadings", "hittoc",      "toc",        "fulltext",
      "branchinfo", "hitcount",    "relevancewt",     "tag",        "toctag",
      "heading",    "fullheading", "isreconcileneeded", "isreconciled", "field",
      "kwik",       "kwic",        "partition",       "highlight"};
  static_assert(std::size(kNames) == kIncludeHighlight - kIncludeInclude + 1);
  int32_t id = kIncludeInclude;
  for (const char* name : kNames) AddKeyword(name, id++, false);
  SetCallback(callback, user);
}

}  // namespace kelto::query

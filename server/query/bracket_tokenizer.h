// The bracket-list tokenizer. Bracket lists are the servers' written form for
// structured requests: query texts, page descriptions and include lists are
// lists of bracketed items such as
//
//     [include: [universe][tag][fulltext][highlight]]
//     [field,Title:[>:1995]]
//
// An item is "[" keyword, then the values of its head separated by commas,
// then ":" and its children, then "]". Text between items is a text token, in
// which commas and colons are ordinary characters. A backslash keeps the next
// character inside the token (CopyText removes it).
//
// The tokenizer is single-pass and driven by its users: a deriving grammar
// asks for the next token, takes values and raises errors through Fail, which
// records the code and the place and unwinds the whole parse; Parse catches
// that and returns the code. The grammar of the whole text belongs to the
// class that derives (ParseBody); the base class reads a generic list and
// reports every item to OnItem in document order.
//
// Two items are consumed by the scanner itself and never reach a grammar:
// [error,N:text] and [comment,N:text], whose N characters of raw text may
// hold brackets. They are reported as the keyword's item, then item 4
// (kItemRawText) over the raw text, then the keyword's close.
//
// Offsets and lengths are character indexes into the text as given. The
// text ends at its length or at its first NUL, whichever comes first; nothing
// is read beyond that end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelto::query {

// ---- Token kinds ----
// The kind of the current token, and the item id that OnItem reports. Keyword
// ids are seen by the deriving grammars and kept in query nodes as item types:
// the values cannot change.
inline constexpr int32_t kTokenText = 0;     // characters in free mode; item 0: a text token
inline constexpr int32_t kTokenValue = 1;    // characters in value mode
inline constexpr int32_t kTokenClose = 2;    // "]"
inline constexpr int32_t kTokenEnd = 3;      // the end of the text
inline constexpr int32_t kItemRawText = 4;   // item only: the raw text of an error or comment item
inline constexpr int32_t kTokenNone = 5;     // nothing scanned since the reset
inline constexpr int32_t kFirstKeywordId = 6;  // "[" and a keyword name: the keyword's id

// OnItem phases.
inline constexpr int32_t kItemOpen = 0;
inline constexpr int32_t kItemClose = 1;

// ---- Value kinds ----
// Bits of the masks given to TakeValue; one of them is the kind of a value.
inline constexpr int32_t kValueId = 1;       // four hexadecimal numbers joined by points
inline constexpr int32_t kValueInteger = 2;  // decimal, at most 10 digits, 32 bits
inline constexpr int32_t kValueName = 4;     // any text

// ---- Error codes of the tokenizer ----
// Deriving grammars raise further codes through Fail; query_language.h lists
// every code with its message.
inline constexpr int32_t kBracketTextExpected = 1;   // ParseText found no text token
// 2-8: a value of the wrong kind; the code is the mask asked for plus 1
// (2 id, 3 integer, 4 id or integer, 5 name, 6 id or name, 7 integer or
// name, 8 any).
inline constexpr int32_t kBracketCloseExpected = 9;  // "]" expected
inline constexpr int32_t kBracketEndExpected = 10;   // end of the text expected
inline constexpr int32_t kBracketOutOfMemory = 11;   // out of memory; a text of 2 GB or more;
                                                     // items nested deeper than kBracketMaxDepth

// Items may nest this deep (the parse recurses per item); one more ends the
// parse with code 11 at that item.
inline constexpr int32_t kBracketMaxDepth = 256;

// One value of an item's head.
struct BracketValue {
  int32_t kind = 0;             // kValueId, kValueInteger or kValueName
  int32_t offset = 0;           // offset of the value token in the text
  int32_t length = 0;           // length of the value token
  uint32_t id[4] = {};          // kValueId: the four parts; kValueInteger: the number in id[0]
  const char* name = nullptr;   // kValueName: first character of the token in the text (not copied)

  uint32_t integer() const { return id[0]; }
};

class BracketTokenizer {
 public:
  // The handler of the base class's OnItem: called with the user data, the
  // tokenizer, the item id, the phase, the text and the rest of OnItem's
  // arguments.
  using ItemCallback = void (*)(void* user, BracketTokenizer& tokenizer, int32_t item,
                                int32_t phase, std::string_view text, int32_t offset,
                                int32_t length, int32_t value_count, const BracketValue* values);
  // A children routine of ParseItem (BracketTokenizer_ParseList for the
  // generic list; deriving grammars pass their own).
  using Children = void (*)(BracketTokenizer& tokenizer);

  // BracketTokenizer_Init: an empty keyword table of `bucket_count` chains
  // (at least 1) and the largest number of head values the generic list
  // takes per item. When the table cannot be allocated the error code is 11
  // and Parse answers 11 at once.
  BracketTokenizer(uint32_t bucket_count, int32_t max_values);
  // BracketTokenizer_Destroy.
  virtual ~BracketTokenizer();
  BracketTokenizer(const BracketTokenizer&) = delete;
  BracketTokenizer& operator=(const BracketTokenizer&) = delete;

  // ---- Keywords ----

  // BracketTokenizer_AddKeyword: appends `name` (static text, not copied) to
  // its chain, searched in the order of adding. A flagged keyword ("error",
  // "comment") is consumed by the scanner. Raises the id given to names that
  // are no keyword to one above `id`. Error code 11 when out of memory.
  void AddKeyword(const char* name, int32_t id, bool flagged);
  // BracketTokenizer_Hash: the chain of a name, by its first character
  // lowered in the C locale.
  uint32_t Hash(std::string_view name) const;
  // The id of "[" followed by a name that is no keyword.
  int32_t next_free_id() const { return next_free_id_; }

  // The handler of OnItem in the base class (none by default).
  void SetCallback(ItemCallback callback, void* user) {
    callback_ = callback;
    user_ = user;
  }

  // ---- Virtual operations ----

  // BracketTokenizer_Parse: Reset, the first token, ParseBody, then the end
  // of the text (code 10). 0, or the code of the first failure; the error
  // offset and length stay readable. Exceptions other than the tokenizer's
  // own (those a handler raises) pass through.
  virtual int32_t Parse(std::string_view text);
  // Free mode, no token, position 0, error code 0.
  virtual void Reset();
  // Phase kItemOpen with the head's values, or kItemClose. The base class
  // calls the callback, if one is set.
  virtual void OnItem(int32_t item, int32_t phase, int32_t offset, int32_t length,
                      int32_t value_count, const BracketValue* values);
  // The grammar of the whole text: the base class reads one generic list
  // (a stray "]" at the top then ends the parse with code 10).
  virtual void ParseBody();
  // Records the code, the offset (the current token's for -1) and the length
  // (the current token's for -1), and unwinds the parse.
  [[noreturn]] virtual void Fail(int32_t code, int32_t offset = -1, int32_t length = -1);

  // ---- Reading ----

  // BracketTokenizer_Next: scans the next token into kind, offset and length.
  void Next();
  // Fail(code) unless the current token is of `kind`; then Next.
  void Expect(int32_t kind, int32_t code);
  // Reads the current token as a value of one of the kinds of the mask
  // (tried as id, integer, name), then Next. Fail(mask + 1) when it is no
  // value or none of the kinds fits.
  void TakeValue(int32_t kinds, BracketValue& value);
  // Reads one keyword item: `fixed_kinds.size()` values of those masks, then
  // while the current token is a value up to `max_further` more of the mask
  // `further_kinds`; OnItem open; the children routine (may be null); OnItem
  // close when a "]" follows, and Expect("]", 9).
  void ParseItem(Children children, std::span<const int32_t> fixed_kinds, int32_t max_further,
                 int32_t further_kinds);
  // BracketTokenizer_ParseList: text tokens and items, up to a "]", a value
  // that no item can hold, or the end.
  void ParseList();
  // Reports the current token as item 0 and Expect(text, 1).
  void ParseText();

  // BracketTokenizer_CopyText: copies the characters of [offset, offset +
  // length) of the text (cut to the text) into `output`, NUL-terminated, at
  // most output.size() - 1 characters: a backslash is dropped and the
  // character after it copied unchanged; an unescaped character found in
  // `from` becomes the character at the same place in `to`. Answers the
  // characters written.
  size_t CopyText(int32_t offset, int32_t length, std::span<char> output,
                  std::string_view from = {}, std::string_view to = {}) const;

  // ---- State ----

  std::string_view text() const { return text_; }
  int32_t token_kind() const { return token_kind_; }
  int32_t token_offset() const { return token_offset_; }
  int32_t token_length() const { return token_length_; }
  int32_t error_code() const { return error_code_; }
  int32_t error_offset() const { return error_offset_; }
  int32_t error_length() const { return error_length_; }
  int32_t max_values() const { return max_values_; }

 private:
  struct Keyword {
    std::string_view name;  // static text of the name
    int32_t id;             // item id of the keyword
    bool flagged;           // consumed by the scanner (error, comment)
  };
  struct Failure {  // what Fail throws; caught by Parse alone
    int32_t code;
  };

  const Keyword* Find(std::string_view name) const;
  // One token, without consuming flagged items.
  void Scan();
  // The rest of an error or comment item after its keyword token.
  void ReadRawItem(int32_t keyword, int32_t offset);
  // TakeValue without the Next.
  void ReadValue(int32_t kinds, BracketValue& value);
  void SetToken(int32_t kind, int32_t offset, int32_t length) {
    token_kind_ = kind;
    token_offset_ = offset;
    token_length_ = length > 0 ? length : 0;
  }

  int32_t position_ = 0;      // index of the next character to scan
  bool free_mode_ = true;     // commas and colons are ordinary characters
  bool flagged_ = false;      // the current keyword token is a flagged keyword
  bool table_failed_ = false; // the keyword table could not be allocated
  int32_t max_values_;        // head values the generic list takes per item
  int32_t next_free_id_ = kFirstKeywordId;  // id of a name that is no keyword
  int32_t depth_ = 0;         // items open in ParseItem
  std::vector<std::vector<Keyword>> buckets_;  // keyword chains by Hash
  ItemCallback callback_ = nullptr;  // handler of OnItem, or none
  void* user_ = nullptr;             // first argument of the callback
  std::string_view text_;            // text being parsed (not owned)
  int32_t token_kind_ = kTokenNone;  // kind of the current token
  int32_t token_offset_ = 0;         // first character of the current token ("[" of a keyword)
  int32_t token_length_ = 0;         // length of the current token
  int32_t error_code_ = 0;           // code of the last failure, 0 after a successful parse
  int32_t error_offset_ = 0;         // where it was raised
  int32_t error_length_ = 0;
  std::vector<BracketValue> values_;  // values of the item being read
};

// ---- The include keywords of page descriptions and include lists ----
// Ids seen by the page-description parser: they cannot change.
enum IncludeKeyword : int32_t {
  kIncludeInclude = 6,
  kIncludeSort,
  kIncludeRelevance,
  kIncludeUniverse,
  kIncludeTagged,
  kIncludeNotTagged,
  kIncludeTocTagged,
  kIncludeReconcileNeeded,
  kIncludeReconciled,
  kIncludeHitRecords,
  kIncludeHitParts,
  kIncludeHitPartHeadings,
  kIncludeHitToc,
  kIncludeToc,
  kIncludeFullText,
  kIncludeBranchInfo,
  kIncludeHitCount,
  kIncludeRelevanceWt,
  kIncludeTag,
  kIncludeTocTag,
  kIncludeHeading,
  kIncludeFullHeading,
  kIncludeIsReconcileNeeded,
  kIncludeIsReconciled,
  kIncludeField,
  kIncludeKwik,
  kIncludeKwic,
  kIncludePartition,
  kIncludeHighlight,  // 34
  kIncludeUnknown,    // 35: a name that is no include keyword
};

// IncludeTokenizer_Init: the tokenizer of page descriptions and include
// lists, 100 chains, no head values in the generic list, the include
// keywords (none flagged), reporting every item to the callback.
class IncludeTokenizer : public BracketTokenizer {
 public:
  IncludeTokenizer(ItemCallback callback, void* user);
};

}  // namespace kelto::query

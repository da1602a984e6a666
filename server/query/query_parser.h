// The query parser: a query text to a compiled query. It derives from the
// query tokenizer, whose grammar walks the text and reports every item's
// open and close to OnItem; OnItem builds the nodes, resolves the names and
// ids of fields, levels, headings and other named items through the
// infobase, breaks text terms into words and reads typed values through the
// infobase's language module. Parsing is single-pass; the tree is
// simplified and its flags set afterwards (compiled_query.h).
//
// A query that fails to parse gives a compiled query without a tree that
// carries the exact error text (code, message and position); only failures
// of the infobase or the language module raise.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/query/compiled_query.h"
#include "server/query/query_infobase.h"
#include "server/query/query_language.h"
#include "server/query/query_node.h"

namespace kelto::query {

class QueryParser : public QueryTokenizer {
 public:
  explicit QueryParser(QueryInfobase& infobase);
  ~QueryParser() override;

  // Compiles over another infobase from now on (its text field and language
  // module), keeping the keyword table that construction built.
  void Bind(QueryInfobase& infobase);

  // QueryParser_Compile: never null. A syntax error leaves the compiled
  // query without a root and with the error text; a ServerError of the
  // infobase or the language module passes on (nothing is kept).
  std::unique_ptr<CompiledQuery> Compile(std::string_view text);

  void Reset() override;
  void OnItem(int32_t item, int32_t phase, int32_t offset, int32_t length, int32_t value_count,
              const BracketValue* values) override;

 private:
  // The scope new nodes are restricted to.
  struct Scope {
    ItemId id{};
    std::string name;  // as written, at most 128 characters
    uint32_t type = kFieldText;
    uint32_t flags = 0;
    uint32_t item_class = kNamedField;
  };

  void OpenItem(int32_t item, int32_t offset, int32_t length, int32_t value_count,
                const BracketValue* values);
  void CloseItem(int32_t item, int32_t offset, int32_t length);

  // QueryParser_RaiseError without a text: the recorded code's text.
  void RaiseError();
  // QueryParser_CopyToken: the token's characters without escapes, wildcards
  // as the marks 2 and 3 when `marks`, at most `max` characters.
  std::string CopyToken(int32_t offset, int32_t length, bool marks, size_t max) const;
  std::string CopyValue(const BracketValue& v, bool marks, size_t max) const {
    return CopyToken(v.offset, v.length, marks, max);
  }

  void AddNode(std::unique_ptr<QueryTreeNode> node, bool push, int32_t offset);
  void Push(QueryTreeNode* saved);
  void Pop();
  void DefaultScope();

  void ResolveNamed(const BracketValue& v, int32_t item_class, int32_t invalid_code);
  void ResolveLevel(const BracketValue& v);
  std::unique_ptr<QueryTreeNode> Headings(int32_t item, int32_t value_count,
                                          const BracketValue* values);
  std::unique_ptr<QueryTreeNode> TocNode(int32_t value_count, const BracketValue* values);

  // QueryParser_TermNodes: the nodes of one text term, added as they are
  // made, or its value put in the pending comparison.
  void TermNodes(int32_t offset, int32_t length);
  void WholeTerm(const std::string& term, int32_t offset, int32_t length);
  void Words(const std::string& term, const std::vector<int32_t>& source);
  void TypedValues(const std::string& term, const std::vector<int32_t>& source, int32_t offset,
                   int32_t length);
  static int32_t WordCallback(intptr_t client, const char* word, int32_t length, int32_t offset,
                              int32_t byte_length, int32_t position, int32_t span, uint32_t flags);
  void OnWord(const char* word, int32_t length, int32_t offset, int32_t position, int32_t span,
              uint32_t flags);
  std::unique_ptr<QueryTreeNode> LeafOfWord(std::string_view word);
  uint32_t TermItemType() const { return in_scope_ ? kItemFieldTerm : kItemPlainTerm; }

  QueryInfobase* infobase_;         // never null
  LanguageModule* lm_;              // the infobase's; never null
  CompiledQuery* query_ = nullptr;  // being built
  std::unique_ptr<QueryTreeNode> root_;
  QueryTreeNode* container_ = nullptr;  // receives new nodes
  QueryTreeNode* stack_[kQueryMaxNesting] = {};
  int32_t depth_ = 0;
  Scope default_;  // the built-in text field
  Scope scope_;
  ItemId partition_{};
  bool partition_given_ = false;
  int32_t rank_value_ = 0;
  int32_t word_positions_ = 0;          // distinct word positions of the last term
  bool content_ = false;                // a node was made inside the open named item
  std::unique_ptr<RangeNode> pending_;  // the comparison being read
  bool upper_bound_ = false;            // its term is the upper bound
  bool in_scope_ = false;               // inside a field or highlighter
  bool wildcard_name_ = false;          // the named item was given by a pattern
  bool in_phrase_ = false;
  bool phrase_made_ = false;
  TextNode* domain_ = nullptr;
  int32_t domain_start_ = 0;
  std::string named_label_;                  // of the open group, destination or bookmark
  int32_t raw_offset_ = 0, raw_length_ = 0;  // raw text of the last error or comment item
  // Word breaking of the current term.
  int32_t last_position_ = -1;
  bool in_alternatives_ = false;
  int32_t span_ = 0, position_span_ = 0;
  const std::vector<int32_t>* term_source_ = nullptr;  // query offset of each term character
  std::exception_ptr word_failure_;                    // raised inside the word callback
};

// Infobase_CompileQuery: a parser over the infobase for one text. Each
// thread keeps one parser and binds it to the infobase of each call (a
// compile begun inside another on the same thread gets a parser of its
// own).
std::unique_ptr<CompiledQuery> Infobase_CompileQuery(QueryInfobase& infobase,
                                                     std::string_view text);

}  // namespace kelto::query

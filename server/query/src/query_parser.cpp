// Locations 519 and 834: a failure of the language module while it breaks a
// term into words or reads user values (numbers callers already know).
#include "server/query/query_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/srvutil/server_error.h"

namespace kelto::query {

namespace {

// The two strings run in step: mark 2 stands for the question mark and mark 3 for the star. Marks
// let a wildcard be told from the same character written with a backslash, which stays as it is.
constexpr char kMarks[] = "\x02\x03";
constexpr char kWildcards[] = "?*";
constexpr size_t kNameChars = kQueryNameInsertChars;  // names as written
constexpr size_t kTermWordBytes = 127;                // a word as the index keeps it
constexpr size_t kPatternChars = 49;

bool HasMarks(std::string_view s) { return s.find_first_of(kMarks) != std::string_view::npos; }

// The marks 2 and 3 back to "?" and "*".
std::string Unmarked(std::string s) {
  for (char& c : s) {
    if (c == '\x02') c = '?';
    if (c == '\x03') c = '*';
  }
  return s;
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The end of a span of values: from the second value to the last one's end.
int32_t SpanEnd(const BracketValue& last) { return last.offset + last.length; }

}  // namespace

QueryParser::QueryParser(QueryInfobase& infobase)
    : QueryTokenizer(255), infobase_(&infobase), lm_(&infobase.Infobase_GetLanguageModule()) {
  default_.id = infobase_->Infobase_DefaultTextField();
}

QueryParser::~QueryParser() = default;

// Takes over all that depends on the infobase, the language module and the default field included.
// The type and flags of that field are read later, in Reset.
void QueryParser::Bind(QueryInfobase& infobase) {
  infobase_ = &infobase;
  lm_ = &infobase.Infobase_GetLanguageModule();
  default_.id = infobase_->Infobase_DefaultTextField();
}

// ---- Compiling ----

std::unique_ptr<CompiledQuery> Infobase_CompileQuery(QueryInfobase& infobase,
                                                     std::string_view text) {
  // Building the keyword table costs about as much as compiling a short
  // query, so each thread keeps its parser. Parse resets every piece of
  // parse state, and Bind the infobase's own, so nothing of one compile
  // reaches the next.
  thread_local std::unique_ptr<QueryParser> kept;
  thread_local bool busy = false;
  // A compilation started inside another one on the same thread gets a parser of its own, since
  // the kept one is still holding the outer query's tree and stack.
  if (busy) {
    QueryParser parser(infobase);
    return parser.Compile(text);
  }
  // The destructor clears the flag when Compile throws as well; otherwise the thread would build a
  // new parser for each later query.
  struct Busy {
    Busy() { busy = true; }
    ~Busy() { busy = false; }
  } in_use;
  if (kept) {
    // The kept parser still points at the infobase of its last query. It has to be bound before
    // Compile, whose first step takes the lock of the module.
    kept->Bind(infobase);
  } else {
    kept = std::make_unique<QueryParser>(infobase);
  }
  return kept->Compile(text);
}

std::unique_ptr<CompiledQuery> QueryParser::Compile(std::string_view text) {
  // The module is shared by every infobase of its language: its calls are
  // serialised for the whole compilation.
  LanguageModuleLock hold(lm_->lock());
  auto query = std::make_unique<CompiledQuery>();
  query_ = query.get();
  const LanguageEntries& nl = lm_->nl();

  // The language module may rewrite the text first.
  struct Filtered {
    char* text = nullptr;
    NL_FreeFilteredQueryProc free = nullptr;
    ~Filtered() {
      if (text && free) free(text);
    }
  } filtered;
  std::string_view parsed = text;
  bool have_text = true;
  if (nl.get_filtered_query) {
    // The module takes a C string: a query of usual length is ended on the
    // stack rather than copied to the heap.
    const std::string_view cut = text.substr(0, std::min(text.find('\0'), text.size()));
    char small[512];
    std::string large;
    const char* source = small;
    // With 512 bytes on the stack, 511 characters and the terminator fit; from 512 characters on
    // the heap copy is used.
    if (cut.size() < sizeof small) {
      std::memcpy(small, cut.data(), cut.size());
      small[cut.size()] = '\0';
    } else {
      large.assign(cut);
      source = large.c_str();
    }
    char error[srv::kErrorBufferBytes] = "";
    filtered.free = nl.free_filtered_query;
    // The module is told one byte less than the buffer holds, and the buffer starts zeroed, so the
    // message stays terminated. A failure stores its text but does not stop the parsing if the
    // module still gave a text back.
    if (nl.get_filtered_query(source, &filtered.text, error, int32_t(sizeof error - 1)) !=
        0) {
      query->SetErrorText(error);
    }
    have_text = filtered.text != nullptr;
    if (have_text) parsed = filtered.text;
  }

  try {
    // A text already stored, by the filter or by the word callback, is kept: it says more than the
    // parser's own text for the code.
    if (have_text && Parse(parsed) != 0 && !query->has_error()) RaiseError();
  } catch (...) {
    // The unwinding destroys the query, so the pointer to it must go, and the half-built tree must
    // not stay in a parser that is kept for the next compilation.
    root_.reset();
    pending_.reset();
    query_ = nullptr;
    throw;
  }
  pending_.reset();
  // A failed query keeps no part of its tree.
  if (!query->has_error()) query->root = std::move(root_);
  root_.reset();
  container_ = nullptr;

  // A level named by a partition item goes before the infobase's default. These steps run for a
  // failed query too, with the tree left out.
  query->BindId(partition_given_ ? partition_ : infobase_->Infobase_DefaultPartitionLevel());
  query->rank_value = rank_value_;
  query->Simplify();
  query->SetFlags();
  query_ = nullptr;
  return query;
}

// Puts the parse state back to that of a new parser. The infobase, the module and the default
// field's id stay, since Bind sets those. Setting the depth to zero is enough for the stack, as
// entries above the depth are not read.
void QueryParser::Reset() {
  root_.reset();
  container_ = nullptr;
  depth_ = 0;
  partition_ = ItemId{};
  partition_given_ = false;
  rank_value_ = 0;
  word_positions_ = 0;
  content_ = false;
  pending_.reset();
  upper_bound_ = in_scope_ = wildcard_name_ = in_phrase_ = phrase_made_ = false;
  domain_ = nullptr;
  domain_start_ = 0;
  named_label_.clear();
  raw_offset_ = raw_length_ = 0;
  last_position_ = -1;
  in_alternatives_ = false;
  span_ = position_span_ = 0;
  default_.name.clear();
  default_.item_class = kNamedField;
  // A default field whose attributes cannot be read is treated as plain text without flags.
  if (!infobase_->NamedItem_ReadAttributes(default_.id, &default_.type, &default_.flags)) {
    default_.type = kFieldText;
    default_.flags = 0;
  }
  // The scope is a copy, so it can be taken only once the default's type and flags are filled in.
  scope_ = default_;
  QueryTokenizer::Reset();
}

void QueryParser::RaiseError() {
  if (query_ == nullptr) return;
  char text[srv::ServerError::kTextBytes];
  ErrorText(text);
  query_->SetErrorText(text);
}

std::string QueryParser::CopyToken(int32_t offset, int32_t length, bool marks, size_t max) const {
  // One more place than the limit is made for a terminator, and the string is then cut to the
  // length really copied.
  std::string out(max + 1, '\0');
  const size_t n =
      marks ? CopyText(offset, length, out, kWildcards, kMarks) : CopyText(offset, length, out);
  out.resize(n);
  return out;
}

// ---- The tree ----

void QueryParser::AddNode(std::unique_ptr<QueryTreeNode> node, bool push, int32_t offset) {
  // The node takes the scope as it stands now. Callers must therefore resolve the name or level
  // before they add the node and put the scope back after it.
  node->scope_name = scope_.name;
  node->scope_id = scope_.id;
  node->field_type = scope_.type;
  node->field_flags = scope_.flags;
  node->scope_class = scope_.item_class;
  QueryTreeNode* const saved = container_;
  QueryTreeNode* const added = node.get();
  if (container_ != nullptr) {
    const QueryTreeNode& c = *container_;
    // A Not takes one operand, an Xor two and a leaf none. A leaf that comes first at the top
    // becomes the container itself, so a second operand after it is refused by the leaf test.
    if ((c.kind() == kNodeNot && !c.children.empty()) ||
        (c.kind() == kNodeXor && c.children.size() >= 2) || c.is_leaf()) {
      Fail(kQeCloseExpected, offset);
    }
    container_->children.push_back(std::move(node));
  } else {
    // A second operand at the top has no operator to go into.
    if (root_) Fail(kQeCloseExpected, offset);
    // Once an operator at the top has been closed, the container is null again while the root is
    // set; that is how a further operand is noticed above.
    root_ = std::move(node);
    container_ = added;
  }
  content_ = true;
  if (push) {
    // The container from before the node is saved, not the node itself, so that Pop goes back to
    // the operator around it. At the top the saved container is null.
    Push(saved);
    container_ = added;
  }
}

void QueryParser::Push(QueryTreeNode* saved) {
  // The grammar counts the same operators to the same bound; the parser
  // meets it first only with the alternatives of a word.
  if (depth_ == kQueryMaxNesting) Fail(kQeStackOverflow);
  stack_[depth_++] = saved;
}

void QueryParser::Pop() {
  if (depth_ > 0) container_ = stack_[--depth_];
}

void QueryParser::DefaultScope() {
  // The type and flags are left alone. Items that change them, fields and highlighters, put them
  // back when they close.
  scope_.id = default_.id;
  scope_.name.clear();
  scope_.item_class = kNamedField;
}

// ---- Names and levels ----

void QueryParser::ResolveNamed(const BracketValue& v, int32_t item_class, int32_t invalid_code) {
  if (v.kind == kValueName) {
    std::string name = CopyValue(v, true, kNameChars);
    if (HasMarks(name)) {
      // A name with wildcards stands for no single item: the id stays zero, and the name, with its
      // wildcards put back, is what the node is matched by. The flag holds until the item closes
      // and decides which kind of node is made.
      wildcard_name_ = true;
      scope_.name = Unmarked(std::move(name));
      scope_.id = ItemId{};
    } else {
      ItemId id{};
      // A name that names nothing matches nothing.
      if (!infobase_->NamedItem_FindByName(name, item_class, &id)) id = ItemId{};
      scope_.id = id;
      scope_.name = std::move(name);
    }
  } else {
    ItemId id{};
    std::memcpy(id.w, v.id, sizeof id.w);
    std::string name;
    int32_t found_class = 0;
    // Unlike an unknown name, an unknown id is an error, and so is the id of an item of another
    // class.
    if (!infobase_->NamedItem_GetName(id, &name, &found_class) || found_class != item_class) {
      Fail(invalid_code, v.offset, v.length);
    }
    scope_.id = id;
    scope_.name.clear();
  }
  scope_.item_class = uint32_t(item_class);
}

// Puts a level into the scope by name or by id. Here an unknown name fails as well. The scope's
// item class is not touched, and the caller has to see that the level does not stay in the scope
// for later nodes.
void QueryParser::ResolveLevel(const BracketValue& v) {
  ItemId id{};
  if (v.kind == kValueName) {
    std::string name = CopyValue(v, true, kNameChars);
    if (!infobase_->Level_FindByName(name, &id)) Fail(kQeLevelNotFound, v.offset, v.length);
    scope_.name = std::move(name);
  } else {
    std::memcpy(id.w, v.id, sizeof id.w);
    std::string name;
    if (!infobase_->Level_GetName(id, &name)) Fail(kQeInvalidLevelId, v.offset, v.length);
    scope_.name.clear();
  }
  scope_.id = id;
}

std::unique_ptr<QueryTreeNode> QueryParser::Headings(int32_t item, int32_t value_count,
                                                     const BracketValue* values) {
  ResolveLevel(values[0]);
  auto node = std::make_unique<TextNode>(item == kQueryHeadings ? kNodeHeadings : kNodeTocHeadings);
  const int32_t further = value_count - 1;
  // With the level alone the node has no text, which is not the same as an empty one.
  if (further <= 0) return node;
  int32_t position = 0;
  if (!infobase_->Infobase_FindLevel(scope_.id, &position)) {
    Fail(kQeInvalidLevelId, values[0].offset, values[0].length);
  }
  // Each heading after the first uses up one level further down. With the level at position 3, two
  // headings and 4 levels, 3 + 2 = 5 is over 4 and the query fails.
  if (int64_t(position) + further > infobase_->Infobase_GetLevelCount()) {
    Fail(kQeTooManyHeadings, values[1].offset, SpanEnd(values[value_count - 1]) - values[1].offset);
  }
  std::vector<std::string> parts;
  size_t total = 0;
  for (int32_t i = 1; i < value_count; ++i) {
    const std::string heading =
        CopyToken(values[i].offset, values[i].length, true, size_t(std::max(values[i].length, 0)));
    // Each heading is brought to the module's form of its words, wildcards kept as marks, before
    // it is joined to the others.
    std::string words(heading.size() + 1, '\0');
    words.resize(LanguageModule_ScanWords(*lm_, heading.data(), int32_t(heading.size()),
                                          kNlWildcards, words));
    total += words.size() + 1;
    parts.push_back(std::move(words));
  }
  node->text.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    // A byte of value 1 parts the headings, so the levels can be told from each other within one
    // string.
    if (i) node->text += '\x01';
    node->text += parts[i];
  }
  node->has_text = true;
  return node;
}

std::unique_ptr<QueryTreeNode> QueryParser::TocNode(int32_t value_count,
                                                    const BracketValue* values) {
  ItemId record{};
  if (values[0].kind == kValueId) {
    // The record of the heading itself; names after it are not read.
    std::memcpy(record.w, values[0].id, sizeof record.w);
    if (!infobase_->Record_Exists(record)) {
      Fail(kQeInvalidTocNodeId, values[0].offset, values[0].length);
    }
  } else {
    std::string path;
    for (int32_t i = 0; i < value_count; ++i) {
      const std::string heading = CopyToken(values[i].offset, values[i].length, true,
                                            size_t(std::max(values[i].length, 0)));
      // The path must lead to one record, so a wildcard is refused. Copying with marks lets an
      // escaped star or question mark through as a plain character.
      if (HasMarks(heading)) Fail(kQeWildcardInHeading, values[i].offset, values[i].length);
      if (i) path += '\x01';
      path += heading;
    }
    // A zero record counts as not found, even when the lookup reports success.
    if (!infobase_->Infobase_FindHeadingPath(path, &record) || ItemId_IsZero(record)) {
      Fail(kQeHeadingNotFound, values[0].offset,
           SpanEnd(values[value_count - 1]) - values[0].offset);
    }
  }
  // The record travels as the scope's id, which AddNode then writes into the node.
  scope_.id = record;
  scope_.name.clear();
  return std::make_unique<QueryTreeNode>(kNodeTocNode);
}

// ---- Items ----

void QueryParser::OnItem(int32_t item, int32_t phase, int32_t offset, int32_t length,
                         int32_t value_count, const BracketValue* values) {
  if (phase == kItemOpen) {
    OpenItem(item, offset, length, value_count, values);
  } else {
    CloseItem(item, offset, length);
  }
}

// Turns the head of an item into a node or a change of state. Cases that break leave a node, a
// push flag and the index of the label for the common end of the method; cases that return add no
// node there. An item that pushes here must be popped once in CloseItem.
void QueryParser::OpenItem(int32_t item, int32_t offset, int32_t length, int32_t value_count,
                           const BracketValue* values) {
  std::unique_ptr<QueryTreeNode> node;
  bool push = false;
  int32_t label = -1;  // the head value kept as the node's label
  const auto integer = [&](int32_t i) { return int32_t(values[i].integer()); };
  switch (item) {
    case kTokenText:
      // A name with wildcards may stand only without contents.
      if (wildcard_name_) {
        Fail(scope_.item_class == kNamedField ? kQeWildcardInFieldName
                                              : kQeWildcardInHighlighterName);
      }
      TermNodes(offset, length);
      return;
    case kItemRawText:
      // Kept for an error item, which reports this stretch of the query when it closes.
      raw_offset_ = offset;
      raw_length_ = length;
      return;
    case kQueryRank:
      rank_value_ = integer(0);
      node = std::make_unique<OperandNode>(kNodeRank, integer(0));
      push = true;
      label = 1;
      break;
    case kQueryDomain: {
      auto d = std::make_unique<TextNode>(kNodeDomain);
      // The tree will own the node; this plain pointer lets CloseItem fill in the text, which runs
      // from the end of the head to the start of the close.
      domain_ = d.get();
      domain_start_ = offset + length;
      node = std::move(d);
      push = true;
      break;
    }
    case kQueryScalar:
      node = std::make_unique<OperandNode>(kNodeScalar, integer(0));
      push = true;
      label = 1;
      break;
    case kQueryMerge:
      node = std::make_unique<QueryTreeNode>(kNodeMerge);
      push = true;
      label = 0;
      break;
    case kQueryApproxPhrase:
      // Words in sequence need a text field that keeps word positions. Without them, or inside
      // another proximity, the phrase becomes a plain And. The distance starts at 0 and is set on
      // closing.
      if (scope_.type == kFieldText && (scope_.flags & kFieldWordPositions) && !in_phrase_) {
        node = std::make_unique<OperandNode>(kNodeOrderedProx, 0);
        in_phrase_ = phrase_made_ = true;
      } else {
        node = std::make_unique<QueryTreeNode>(kNodeAnd);
      }
      push = true;
      label = 0;
      break;
    case kQueryOrderedProx:
    case kQueryWindowProx:
    case kQueryParaOrderedProx:
    case kQueryParaWindowProx:
      if (scope_.type != kFieldText) Fail(kQeProximityInNonText, offset, length);
      node = std::make_unique<OperandNode>(
          QueryNodeKind(kNodeOrderedProx + (item - kQueryOrderedProx)), integer(0));
      push = true;
      // A phrase met inside this proximity then becomes an And.
      in_phrase_ = true;
      label = 1;
      break;
    case kQueryField:
      ResolveNamed(values[0], kNamedField, kQeInvalidFieldId);
      // A name that names nothing keeps the text field's type.
      if (!ItemId_IsZero(scope_.id) &&
          !infobase_->NamedItem_ReadAttributes(scope_.id, &scope_.type, &scope_.flags)) {
        Fail(kQeInvalidFieldId, values[0].offset, values[0].length);
      }
      if (ranked_query() == 0 && scope_.type != kFieldText)
        Fail(kQeNonTextInRanked, offset, length);
      // Keeps the scope in place from one node to the next until the field closes. Clearing the
      // content flag lets CloseItem see whether anything was added in between.
      in_scope_ = true;
      word_positions_ = 0;
      content_ = false;
      return;
    case kQueryHighlighter:
      ResolveNamed(values[0], kNamedHighlighter, kQeInvalidHighlighterId);
      scope_.type = kFieldText;
      scope_.flags = 5;
      in_scope_ = true;
      word_positions_ = 0;
      content_ = false;
      return;
    case kQueryGroup:
    case kQueryDestination:
    case kQueryBookmark:
      if (item == kQueryGroup) ResolveNamed(values[0], kNamedGroup, kQeInvalidGroupId);
      if (item == kQueryDestination) {
        ResolveNamed(values[0], kNamedDestination, kQeInvalidDestinationId);
      }
      if (item == kQueryBookmark) ResolveNamed(values[0], kNamedBookmark, kQeInvalidBookmarkId);
      // The node for a bare name is made only on closing, when the values are gone, so the label
      // is kept until then.
      named_label_ = value_count > 1 ? CopyValue(values[1], false, size_t(values[1].length)) : "";
      word_positions_ = 0;
      content_ = false;
      return;
    case kQueryAnd:
    case kQueryOr:
    case kQueryXor:
    case kQueryNot:
      // This too relies on the items and the node kinds having the same order.
      node = std::make_unique<QueryTreeNode>(QueryNodeKind(kNodeAnd + (item - kQueryAnd)));
      push = true;
      label = 0;
      break;
    case kQueryHeadings:
    case kQueryTocHeadings:
      node = Headings(item, value_count, values);
      break;
    case kQueryRecordProx:
      node = std::make_unique<OperandNode>(kNodeRecordProx, integer(0));
      push = true;
      label = 1;
      break;
    case kQueryLevelProx:
      ResolveLevel(values[0]);
      node = std::make_unique<QueryTreeNode>(kNodeLevelProx);
      push = true;
      label = 1;
      break;
    case kQueryParents:
    case kQueryAddParents:
    case kQueryChildren:
      ResolveLevel(values[0]);
      node = std::make_unique<QueryTreeNode>(QueryNodeKind(kNodeParents + (item - kQueryParents)));
      push = true;
      break;
    case kQueryTocNode:
      node = TocNode(value_count, values);
      break;
    case kQueryLess:
    case kQueryGreater:
    case kQueryLessEqual:
    case kQueryGreaterEqual: {
      // The field's type decides how the bound is held; a type that none of the tests names
      // becomes a user range.
      QueryNodeKind kind = kNodeUserRange;
      if (scope_.type == kFieldText) kind = kNodeTextRange;
      if (scope_.type == kFieldLong || scope_.type == kFieldDate || scope_.type == kFieldTime) {
        kind = kNodeLongRange;
      }
      if (scope_.type == kFieldDouble) kind = kNodeDoubleRange;
      pending_ = std::make_unique<RangeNode>(kind);
      upper_bound_ = item == kQueryLess || item == kQueryLessEqual;
      // Just the side the operator speaks of can become exclusive: a greater-than leaves the high
      // side inclusive, and a less-than the low side. The node waits in pending_ until the term
      // has filled in the bound.
      pending_->low.inclusive = item != kQueryGreater;
      pending_->high.inclusive = item != kQueryLess;
      if (value_count > 0) pending_->label = CopyValue(values[0], false, size_t(values[0].length));
      return;
    }
    case kQueryPartition:
      ResolveLevel(values[0]);
      partition_ = scope_.id;
      partition_given_ = true;
      // ResolveLevel wrote the level into the scope. It belongs to the query as a whole and must
      // not mark the next node.
      DefaultScope();
      return;
    case kQuerySelected:
      query_->selected = true;
      return;
    default:
      return;  // sum, error, comment
  }
  node->item_type = uint32_t(item);
  if (label >= 0 && label < value_count) {
    node->label = CopyValue(values[label], false, size_t(std::max(values[label].length, 0)));
  }
  AddNode(std::move(node), push, offset);
  // Outside a field or highlighter a scope serves one node; the next starts from the default
  // again.
  if (!in_scope_) DefaultScope();
}

// Undoes what OpenItem did for the same item. The default case pops, so an item that pushes
// nothing needs a case of its own, or the container of an outer operator would be taken off the
// stack.
void QueryParser::CloseItem(int32_t item, int32_t offset, int32_t length) {
  switch (item) {
    case kQueryDomain:
      if (domain_ != nullptr) {
        // Both ends are held within the text, and the end is never before the start, so the
        // stretch cannot have a negative length.
        const size_t from = std::min(size_t(std::max(domain_start_, 0)), text().size());
        const size_t to = std::clamp(size_t(std::max(offset, 0)), from, text().size());
        domain_->text.assign(text().substr(from, to - from));
        domain_->has_text = true;
        domain_ = nullptr;
      }
      Pop();
      return;
    case kQueryApproxPhrase:
      // The flag is set for a phrase made as a proximity, so one that became an And leaves the
      // enclosing proximity's state alone.
      if (phrase_made_ && container_ && container_->kind() == kNodeOrderedProx) {
        auto& phrase = static_cast<OperandNode&>(*container_);
        // Three words that take 1, 3 and 1 positions give a span of 5 against 3 words, and the
        // distance becomes 5. If each takes one, the two are equal and the distance stays 0.
        if (span_ != word_positions_) phrase.operand = span_;
        in_phrase_ = phrase_made_ = false;
      }
      Pop();
      return;
    case kQueryOrderedProx:
    case kQueryWindowProx:
      if (container_ &&
          (container_->kind() == kNodeOrderedProx || container_->kind() == kNodeWindowProx)) {
        // Words that take several positions widen the distance.
        auto& prox = static_cast<OperandNode&>(*container_);
        // A distance of 5 over 2 words that span 4 positions becomes 5 + 4 - 2 = 7. A distance of
        // 0 is not added to; it is replaced by the span when the two counts differ.
        if (prox.operand != 0) {
          // A distance near the top of its range stays there.
          const int64_t widened = int64_t(prox.operand) + span_ - word_positions_;
          prox.operand = int32_t(std::clamp<int64_t>(widened, INT32_MIN, INT32_MAX));
        } else if (span_ != word_positions_) {
          prox.operand = span_;
        }
      }
      in_phrase_ = false;
      Pop();
      return;
    case kQueryParaOrderedProx:
    case kQueryParaWindowProx:
      in_phrase_ = false;
      Pop();
      return;
    case kQueryField:
    case kQueryHighlighter:
    case kQueryGroup:
    case kQueryDestination:
    case kQueryBookmark: {
      // AddNode sets the flag, so it is still clear when nothing was added since the name was
      // read.
      if (!content_) {
        // Without content: the records of the named item.
        auto named =
            std::make_unique<QueryTreeNode>(wildcard_name_ ? kNodeWildNamedSet : kNodeNamedSet);
        named->item_type = uint32_t(item);
        if (item >= kQueryGroup) named->label = named_label_;
        // The node must be added before the scope is put back, since it takes its id or wildcard
        // name from the scope.
        AddNode(std::move(named), false, offset);
      }
      named_label_.clear();
      wildcard_name_ = false;
      DefaultScope();
      // Groups, destinations and bookmarks leave the type and flags as they were, so there is
      // nothing to restore for them.
      if (item == kQueryField || item == kQueryHighlighter) {
        scope_.type = default_.type;
        scope_.flags = default_.flags;
        in_scope_ = false;
      }
      return;
    }
    case kQueryLess:
    case kQueryGreater:
    case kQueryLessEqual:
    case kQueryGreaterEqual:
      // A comparison whose term gave no bound adds no node.
      if (pending_ && (pending_->low.present || pending_->high.present)) {
        pending_->item_type = kItemFieldTerm;
        AddNode(std::move(pending_), false, offset);
      }
      pending_.reset();
      return;
    case kQueryError:
      // Fail leaves by an exception, so control does not run on into the cases below.
      Fail(kQeErrorItem, raw_offset_, raw_length_);
    case kTokenText:
    case kQuerySum:
    case kQueryHeadings:
    case kQueryTocHeadings:
    case kQueryTocNode:
    case kQueryPartition:
    case kQuerySelected:
    case kQueryComment:
      (void)length;
      return;
    default:
      Pop();
      return;
  }
}

// ---- Terms ----

void QueryParser::TermNodes(int32_t offset, int32_t length) {
  // The term without escapes, wildcards as marks, and where each of its
  // characters stands in the query.
  const std::string_view t = text();
  // The stretch is held within the text, so the loop needs no further bounds test.
  const size_t from = std::min(size_t(std::max(offset, 0)), t.size());
  const size_t end = std::min(from + size_t(std::max(length, 0)), t.size());
  std::string term;
  std::vector<int32_t> source;
  term.reserve(end - from);
  source.reserve(end - from + 1);
  for (size_t i = from; i < end; ++i) {
    char c = t[i];
    const size_t at = i;
    // An escaped character is taken as it stands, and its place is that of the backslash. From
    // a\*b* come the characters a, *, b and mark 3, with the places 0, 1, 3 and 4. A backslash at
    // the very end stands for itself.
    if (c == '\\' && i + 1 < end) {
      c = t[++i];
    } else if (c == '?') {
      c = '\x02';
    } else if (c == '*') {
      c = '\x03';
    }
    term += c;
    source.push_back(int32_t(at));
  }
  // One more entry than characters: the place just after the term, for an offset that points to
  // its end.
  source.push_back(int32_t(end));

  if (scope_.type == kFieldText) {
    // A comparison needs the term as one key, even in a field that is otherwise split into words.
    if (pending_ || (scope_.flags & kFieldWholeValues)) {
      WholeTerm(term, offset, length);
    } else {
      Words(term, source);
    }
  } else if (scope_.type >= kFieldFirstUser) {
    // User values come through the module's callback; a module without user
    // types gives none.
    intptr_t out = 0;
    const int32_t r = lm_->nl().parse_user(reinterpret_cast<intptr_t>(this), 0,
                                           reinterpret_cast<intptr_t>(term.data()),
                                           intptr_t(term.size()), 0, 0, &out);
    if (r != 0) {
      srv::ServerError_ThrowText(r, srv::kNoSysError, 834, "%1!s!",
                                 query_->has_error() ? query_->error_text().c_str() : "");
    }
    Fail(kQeInvalidUser, offset, length);
  } else {
    TypedValues(term, source, offset, length);
  }
}

// Makes the leaf for one word: a pattern when it holds marks, otherwise a word with the sort key
// it is compared by.
std::unique_ptr<QueryTreeNode> QueryParser::LeafOfWord(std::string_view word) {
  const bool case_matters = (scope_.flags & kFieldCaseMatters) != 0;
  if (HasMarks(word)) {
    auto p = std::make_unique<PatternNode>();
    // A longer pattern is cut to 49 characters for matching; the text kept for printing is whole.
    const size_t n = std::min(word.size(), kPatternChars);
    std::memcpy(p->pattern.text, word.data(), n);
    p->pattern.caseMatters = case_matters;
    // The module must see the marks to tell wildcards from plain characters, so they are turned
    // back only after this call.
    lm_->nl().create_match_pattern(reinterpret_cast<NL_MATCHPATTERN*>(&p->pattern));
    for (char& c : p->pattern.text) {
      if (c == '\x02') c = '?';
      if (c == '\x03') c = '*';
    }
    p->text = Unmarked(std::string(word));
    return p;
  }
  auto w = std::make_unique<WordNode>();
  w->text.assign(word);
  uint8_t key[kNodeKeyBytes + 1] = {};
  int32_t key_length = 0;
  const int32_t cut = int32_t(std::min(word.size(), kTermWordBytes));
  lm_->nl().to_sort_key(word.data(), cut, case_matters, key, int32_t(kNodeKeyBytes), &key_length);
  // The length comes from the module and is held to the size of the buffer before it is used to
  // copy the key.
  key_length = std::clamp(key_length, 0, int32_t(kNodeKeyBytes));
  w->key.assign(reinterpret_cast<const char*>(key), size_t(key_length));
  return w;
}

void QueryParser::WholeTerm(const std::string& term, int32_t offset, int32_t length) {
  char normal[kTermWordBytes + 1];
  const size_t n = LanguageModule_ScanWords(*lm_, term.data(), int32_t(term.size()),
                                            kNlComplete | kNlStartHere | kNlWildcards, normal);
  // A term in which the module finds no words adds no node and sets no bound, and that is not an
  // error.
  if (n == 0) return;
  const std::string_view words(normal, n);
  if (HasMarks(words)) {
    // A bound needs a fixed place in the order, which a pattern does not have.
    if (pending_) Fail(kQeWildcardInCompare, offset, length);
  } else if (pending_) {
    RangeBound& b = upper_bound_ ? pending_->high : pending_->low;
    uint8_t key[kNodeKeyBytes + 1] = {};
    int32_t key_length = 0;
    lm_->nl().to_sort_key(normal, int32_t(n), (scope_.flags & kFieldCaseMatters) != 0, key,
                          int32_t(kNodeKeyBytes), &key_length);
    key_length = std::clamp(key_length, 0, int32_t(kNodeKeyBytes));
    b.key.assign(reinterpret_cast<const char*>(key), size_t(key_length));
    // The bound is compared by its key, while the term is kept for printing. No node is added
    // here; CloseItem adds the range.
    b.text = term;
    b.present = true;
    return;
  }
  std::unique_ptr<QueryTreeNode> node = LeafOfWord(words);
  // The leaf was made from the normalised words; for printing, the term as the query gave it takes
  // their place.
  if (node->kind() == kNodeWord) static_cast<WordNode&>(*node).text = term;
  node->item_type = TermItemType();
  AddNode(std::move(node), false, offset);
}

void QueryParser::Words(const std::string& term, const std::vector<int32_t>& source) {
  // The counts start again with each term, and CloseItem reads what the last one left.
  word_positions_ = 0;
  span_ = position_span_ = 0;
  last_position_ = -1;
  in_alternatives_ = false;
  term_source_ = &source;
  word_failure_ = nullptr;
  const uint32_t mode = (scope_.flags & kFieldGoWordMode)
                            ? kNlComplete | kNlStartHere | kNlWildcards | kNlMarkGoWords
                            : kNlComplete | kNlStartHere | kNlWildcards;
  int32_t end = 0, count = 0;
  const int32_t r = lm_->nl().parse_text(WordCallback, reinterpret_cast<intptr_t>(this),
                                         term.data(), int32_t(term.size()), mode, &end, &count);
  // The places belong to the caller's frame and are of use only to the callbacks of this call.
  term_source_ = nullptr;
  if (word_failure_) {
    std::exception_ptr failure = std::move(word_failure_);
    word_failure_ = nullptr;
    try {
      // A server error is raised again with its class and text but with this location. Any other
      // exception, such as that of Fail, matches no handler here and goes on unchanged.
      std::rethrow_exception(failure);
    } catch (const srv::ServerError& e) {
      srv::ServerError_ThrowText(e.error_class(), srv::kNoSysError, 519, "%1!s!", e.text());
    }
  }
  if (r != 0) {
    srv::ServerError_ThrowText(r, srv::kNoSysError, 519, "%1!s!",
                               query_->has_error() ? query_->error_text().c_str() : "");
  }
  // OnWord adds the span of a position when the next one begins, so that of the last position is
  // still to be added.
  span_ += position_span_;
  if (in_alternatives_) {
    // Alternatives at the last position are still open; without this the next operand would go in
    // among them.
    Pop();
    in_alternatives_ = false;
  }
}

int32_t QueryParser::WordCallback(intptr_t client, const char* word, int32_t length, int32_t offset,
                                  int32_t, int32_t position, int32_t span, uint32_t flags) {
  auto& p = *reinterpret_cast<QueryParser*>(client);
  // Nothing may unwind through the module: a failure is kept, stored as the
  // query's error and raised again once the module has returned.
  try {
    p.OnWord(word, length, offset, position, span, flags);
    return 0;
  } catch (const srv::ServerError& e) {
    if (p.query_) p.query_->SetErrorText(e.text());
    p.word_failure_ = std::current_exception();
  } catch (...) {
    p.RaiseError();  // a Fail: the code is recorded
    p.word_failure_ = std::current_exception();
  }
  // Zero would tell the module to go on, so a failure without a code answers 1.
  return p.error_code() != 0 ? p.error_code() : 1;
}

void QueryParser::OnWord(const char* word, int32_t length, int32_t offset, int32_t position,
                         int32_t span, uint32_t flags) {
  const std::vector<int32_t>& source = *term_source_;
  // The offset is the module's and is held within the table, which turns it into a place in the
  // query.
  const int32_t at = source[size_t(std::clamp(offset, 0, int32_t(source.size()) - 1))];
  // A word at the same position as the one before is another form of it. Words at positions 1, 2
  // and 2 give the first word and an Or of the other two.
  if (position == last_position_) {
    if (!in_alternatives_) {
      // The word before is the first alternative of this position.
      std::unique_ptr<QueryTreeNode> taken;
      if (container_ && !container_->is_leaf() && !container_->children.empty()) {
        taken = std::move(container_->children.back());
        // The word is taken out before the Or goes in, so a Not or Xor that is already full has
        // room for it.
        container_->children.pop_back();
      } else if (root_ && container_ == root_.get() &&
                 (root_->kind() == kNodeWord || root_->kind() == kNodePattern)) {
        taken = std::move(root_);
        // With both root and container empty, AddNode makes the Or the new root.
        container_ = nullptr;
      }
      if (taken) {
        auto alternatives = std::make_unique<QueryTreeNode>(kNodeOr);
        alternatives->item_type = kItemAlternatives;
        AddNode(std::move(alternatives), true, at);
        // The first alternative was given its scope when it was first added, so it goes in
        // directly and not through AddNode.
        container_->children.push_back(std::move(taken));
        in_alternatives_ = true;
      }
    }
    // Alternatives share one position, so the widest of them counts and not their sum.
    position_span_ = std::max(position_span_, span);
  } else {
    if (in_alternatives_) {
      // The Or must be closed before the word of the next position is added, or that word would
      // become one more alternative.
      Pop();
      in_alternatives_ = false;
    }
    ++word_positions_;
    last_position_ = position;
    span_ += position_span_;
    position_span_ = span;
  }
  std::unique_ptr<QueryTreeNode> node =
      LeafOfWord(std::string_view(word, size_t(std::max(length, 0))));
  if (node->kind() == kNodeWord) static_cast<WordNode&>(*node).word_flag = flags & kNlGoWord;
  node->item_type = TermItemType();
  AddNode(std::move(node), false, at);
}

void QueryParser::TypedValues(const std::string& term, const std::vector<int32_t>& source,
                              int32_t offset, int32_t length) {
  const uint32_t type = scope_.type;
  const uint32_t mode = kNlComplete | kNlStartHere | kNlWildcards |
                        ((scope_.flags & kFieldYear2000) ? uint32_t(kNlYear2000) : 0u);
  const int32_t size = int32_t(term.size());
  int32_t pos = 0;
  // A term may hold several values with blanks between them; each makes a node of its own, while
  // in a comparison a later value replaces the bound set by an earlier one.
  for (;;) {
    while (pos < size && IsBlank(term[size_t(pos)])) ++pos;
    if (pos >= size) return;
    ParsedValue v;
    int32_t consumed = 0, n = 0;
    LanguageModule_ParseValue(*lm_, type, term.data() + pos, size - pos, mode, &v, &consumed, &n);
    if (n == 0) {
      int32_t code = kQeOutOfMemory;
      if (type == kFieldLong) code = kQeInvalidLong;
      if (type == kFieldDouble) code = kQeInvalidDouble;
      if (type == kFieldDate) code = kQeInvalidDate;
      if (type == kFieldTime) code = kQeInvalidTime;
      const int32_t at = source[size_t(pos)];
      // The error covers the query from the value that could not be read to the end of the term.
      Fail(code, at, offset + length - at);
    }
    // The value ends where the reading stopped, and n is its own length. With 5 characters read
    // and n at 4, it begins one character after pos.
    std::string value_text = term.substr(size_t(pos + consumed - n), size_t(n));
    pos += consumed;
    if (type != kFieldLong && type != kFieldDouble && type != kFieldDate && type != kFieldTime) {
      continue;  // a type of no rule of its own: the value makes no node
    }

    if (pending_) {
      RangeBound& b = upper_bound_ ? pending_->high : pending_->low;
      if (type == kFieldDouble) {
        b.real = v.real;
      } else if (type == kFieldLong) {
        b.integer = v.integer;
      } else {
        // A part given below a part left out is no bound (a day without its
        // month, a second without its minute).
        if ((v.parts[2] && !(v.parts[1] && v.parts[0])) || (v.parts[1] && !v.parts[0])) {
          Fail(kQeWildcardInCompare, offset, length);
        }
        // Parts left out are zeroed for < and >=, which start from the lowest value of what was
        // given. With the first part alone, 0x07D0FFFF becomes 0x07D00000; for > and <= the number
        // stays as the module gave it.
        const bool zeros = (upper_bound_ && !pending_->high.inclusive) ||
                           (!upper_bound_ && pending_->low.inclusive);
        uint32_t packed = uint32_t(v.integer);
        if (zeros) {
          if (!v.parts[0]) packed &= ~0x7FFF0000u;
          if (!v.parts[1]) packed &= ~0xFF00u;
          if (!v.parts[2]) packed &= ~0xFFu;
        }
        b.integer = int32_t(packed);
      }
      b.text = Unmarked(std::move(value_text));
      b.present = true;
      continue;
    }

    std::unique_ptr<QueryTreeNode> node;
    if (type == kFieldDouble) {
      // Within half a unit of the last decimal given.
      auto r = std::make_unique<RangeNode>(kNodeDoubleRange);
      // For 2.5, with one decimal, h is 0.05 and the range runs from 2.45 to 2.55. The limit of
      // 300 keeps the power of ten within what a double can hold.
      const double h = 0.5 / std::pow(10.0, std::clamp(v.decimals, 0, 300));
      r->low.real = v.real - h;
      r->high.real = v.real + h;
      // The bound nearer to zero is the inclusive one: 2.45 belongs to 2.5 and 2.55 does not, and
      // for -2.5 the sides change over.
      r->low.inclusive = v.real >= 0;
      r->high.inclusive = v.real < 0;
      r->low.present = r->high.present = true;
      r->low.text = r->high.text = value_text;
      node = std::move(r);
    } else if (type == kFieldLong || (v.parts[0] && v.parts[1] && v.parts[2])) {
      auto e = std::make_unique<ValueNode>(kNodeExactValue);
      e->value = uint32_t(v.integer);
      e->text = Unmarked(std::move(value_text));
      node = std::move(e);
    } else {
      auto p = std::make_unique<ValueNode>(kNodePartialValue);
      const uint32_t part_masks[3] = {0x7FFF0000u, 0xFF00u, 0xFFu};
      uint32_t given = 0;
      for (int i = 0; i < 3; ++i) {
        if (v.parts[i]) given |= part_masks[i];
      }
      p->value = p->low = uint32_t(v.integer) & given;
      // The bits of the missing parts are all set here and all clear in low. The first part alone,
      // 0x07D00000, gives the range from 0x07D00000 to 0x07D0FFFF. The top bit is left out of the
      // fill, so it cannot turn the number negative.
      p->high = uint32_t(v.integer) | (~given & 0x7FFFFFFFu);
      p->mask = given;
      p->text = Unmarked(std::move(value_text));
      node = std::move(p);
    }
    node->item_type = kItemFieldTerm;
    // pos already stands after the value, so going back by its length gives the place where it
    // begins.
    AddNode(std::move(node), false, source[size_t(pos - n)]);
  }
}

}  // namespace kelto::query

// Query evaluation: a compiled query's tree (query_node.h) becomes record
// sets. Every node is evaluated by one entry point, QueryTreeNode_Evaluate,
// which takes a result made earlier in the pass or found in the infobase's
// set cache, or runs the evaluator of the node's kind and then restricts the
// result to the page's universe and builds its hit ranges. The boolean and
// structural operators combine their children's results; the leaves look
// their term items up in the index (Text, Long, Double and User Terms, and
// the Container items of fields and other named items) and take the record
// sets stored with them, merging at most 64 at a time.
//
// Results are StreamSets: the records in tumbler order, with per-record hit
// counts (kind-word bit 0x100) and hit positions (0x200) where the node asks
// for them. Sets made here are scratch sets written in the infobase's
// scratch container; a node owns its result until the compiled query resets
// its results or releases them into the set cache.
//
// Everything here runs under the server's query lock: one evaluation at a
// time per process. The evaluation path (which child of which node is being
// evaluated) and the bound range set of the query being evaluated are
// process-wide for that reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "server/query/compiled_query.h"
#include "server/query/query_infobase.h"
#include "server/query/record_set.h"
#include "server/query/set_cache.h"
#include "server/query/stream_set.h"
#include "server/store/container.h"
#include "server/store/item.h"
#include "server/store/tumbler.h"

namespace kelto::query {

class AsyncQuery;

// Message ids of the evaluation (the catalogue's texts).
inline constexpr uint32_t kMsgInvalidSimpleQuery = 4201;  // "Attempt to evaluate invalid simple query tree."
inline constexpr uint32_t kMsgCanceledByUser = 4187;      // "Operation was canceled by the user."
// The class of the cancel of an asynchronous pass; Query_EvaluatePage
// swallows it.
inline constexpr int32_t kErrPassCanceled = 16385;

// At most this many inputs (plus the accumulated result) are open at once
// in a merge of children or of term sets.
inline constexpr size_t kMergeBatch = 64;

// ---- What evaluation needs of an infobase ----

// The infobase object implements it (its query view); the parser's
// QueryInfobase is part of it so that one object compiles and evaluates.
class EvalInfobase : public QueryInfobase {
 public:
  // Where items are looked up: the container of the current level (the
  // change container of the infobase object).
  virtual store::Container& Infobase_CurrentContainer() = 0;
  // The infobase container of the file; it takes the active query too.
  virtual store::Container& Infobase_MainContainer() = 0;
  // The scratch child: temporary sets are written in it.
  virtual store::Container& Infobase_GetContainer() = 0;
  // The item caches of the infobase (null: items are loaded uncached).
  virtual store::ItemCaches* Infobase_ItemCaches() = 0;
  virtual SetCache& Infobase_SetCache() = 0;
  // The domain text that applies while results are kept (empty: none).
  virtual std::string& Infobase_DomainText() = 0;
  // The built-in tag field (zero when the infobase has none).
  virtual ItemId Infobase_TagField() = 0;
  // The level at a position among the infobase's levels (counted from 1,
  // outermost first); false when there is none.
  virtual bool Infobase_LevelAt(int32_t position, ItemId* level) = 0;
  // Non-zero: heading text is indexed as words of the record's level item;
  // otherwise heading words are words of the text field.
  virtual bool Infobase_IndexesHeadings() = 0;
  // The record's position and the position that ends its span (count 0:
  // the span runs to the end). Class 5, message 4121 ("Record"), when no
  // record has the id; 4214 when it disappeared meanwhile.
  virtual void Infobase_GetPartitionRange(const ItemId& record, store::Tumbler* first, store::Tumbler* end) = 0;
  // Empties the set cache and drops the cached whole-infobase set.
  virtual void Infobase_FlushSetCache() = 0;
  // Takes in other users' commits after a class-7 failure.
  virtual void Infobase_RefreshAfterConflict() = 0;
  // The compressed form of the infobase's compression preset, with which
  // record text stored in mode 2 is read (empty: such text cannot be read).
  virtual std::span<const uint8_t> Infobase_GetCompressedPreset() { return {}; }
};

// ---- Sets of the infobase used by evaluation ----
// Every set returned belongs to the caller.

// The record set of the Container item of a named item or level (id + 1):
// the records that hold a field, highlighter, group, bookmark or
// destination, or the records of a level. An empty set when there is none.
std::unique_ptr<StreamSet> Infobase_GetContainerSet(EvalInfobase& ib, const ItemId& item);
// The range set of a level: each range runs from a record of the level to
// the next record of that level or one further out (the end of its
// section). From the set cache (kind 3), else built from the level's start
// set (id + 1) and end set (id + 2); hand it back with
// Infobase_CacheRangeSet.
std::unique_ptr<RangeSet> Infobase_GetRangeSet(EvalInfobase& ib, const ItemId& item);
void Infobase_CacheRangeSet(EvalInfobase& ib, const ItemId& item, std::unique_ptr<RangeSet> set);
// A new range set of the item's ranges that hold a member of the set.
std::unique_ptr<RangeSet> Infobase_RangesContaining(EvalInfobase& ib, const ItemId& item, RecordSet& set);
// The heading records that a heading path names (entries separated by the
// byte 1, the first for `level`, each further one for the next level in):
// an entry "*" or empty takes every heading of its level, an entry with
// wildcards matches by pattern, others by their words; each deeper level is
// kept to the sections of the previous level's matches. `last_level` gets
// the level of the last entry. Class 5, message 4120, for a level that
// does not exist.
std::unique_ptr<StreamSet> Infobase_GetNamedItemSet(EvalInfobase& ib, const ItemId& level, std::string_view path,
                                                    ItemId* last_level);
// The records whose field holds the word (its sort key by the language
// module), without counts or positions.
std::unique_ptr<StreamSet> Infobase_WordSet(EvalInfobase& ib, const ItemId& field, std::string_view word);
// The records whose field holds a word matching the pattern ('?' and '*';
// at most 49 characters are taken).
std::unique_ptr<StreamSet> Infobase_WordPatternSet(EvalInfobase& ib, const ItemId& field, std::string_view pattern);
// The records of the tag field's word (taken as its sort key, at most 256
// bytes) with their positions: from the set cache (kind 7) when it was
// handed back with Infobase_CacheWordSet.
std::unique_ptr<StreamSet> Infobase_WordPositionsSet(EvalInfobase& ib, std::string_view word);
void Infobase_CacheWordSet(EvalInfobase& ib, std::string_view word, std::unique_ptr<StreamSet> set);

// ---- The evaluation path ----
// Which child of its parent each node from the root down to the one being
// evaluated is (0 for the first). Room for kEvalPathDepth entries; deeper
// nodes are counted but not recorded, and a path that overflowed never
// compares equal (an asynchronous pass is then cancelled rather than kept
// on a guess).
inline constexpr int32_t kEvalPathDepth = 30;
struct EvalPath {
  int32_t ordinal[kEvalPathDepth] = {};
  int32_t depth = 0;  // entries pushed, also beyond the room
};
// The process's path (read by CompiledQuery_SamePath).
const EvalPath& EvalPath_Current();

// ---- Evaluation ----

// The node's result set (owned by the node; the caller reads it and must not
// free it). `restrict`: the universe every result is restricted to, or
// none. `async`: the asynchronous query whose step reports follow each node,
// or none.
StreamSet& QueryTreeNode_Evaluate(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async);

// ---- What the evaluators share ----

// Evaluates the child at `ordinal` with its ordinal on the evaluation path.
StreamSet& QueryTreeNode_EvaluateChild(QueryTreeNode& node, size_t ordinal, EvalInfobase& ib, StreamSet* restrict,
                                       AsyncQuery* async);
// And (intersect) or Or of the children, in batches of kMergeBatch with the
// result so far: the node's result.
void QueryTreeNode_EvalAndOr(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async,
                             bool intersect);
// The records of the built-in text field; class 5, message 4120, when its
// Field item is gone.
std::unique_ptr<StreamSet> Infobase_TextFieldSet(EvalInfobase& ib);

// Evaluates a query for a page: the result set (records in tumbler order)
// and, for a query bound to a partition level, the hit set (the level's
// ranges that hold hits, the result then being the members inside them).
// A ranked root gives its best records in tumbler order, each with its
// relevance (a RankedSet, ranking.h), and bound to a level the best of the
// level's ranges as the hit set. Without a tree both are new empty sets. A
// cancel of an asynchronous pass
// is swallowed (the outputs are whatever was made); any other error drops
// every result of the query and passes on.
void Query_EvaluatePage(CompiledQuery& query, EvalInfobase& ib, StreamSet* universe, AsyncQuery* async,
                        std::unique_ptr<StreamSet>* result, std::unique_ptr<RecordSet>* hits);
// The query's own hits apart from its partition: after Query_EvaluatePage
// of a query bound to a level (not ranked), the root's result as the tree
// found it, before it was kept to the level's sections; it stays with the
// root until the query's results are reset or released. Null for a query
// that is not bound, a ranked one (whose records are those of its best
// sections) and a query without a tree or result.
StreamSet* Query_BoundHits(CompiledQuery& query);
// The root's result, handed over (null without a tree). A query whose text
// failed raises its error text; a ranked or bound query raises 4201.
std::unique_ptr<StreamSet> CompiledQuery_EvaluateSet(CompiledQuery& query, EvalInfobase& ib);

// The nodes along the evaluation path are equal in both trees, and so are
// the subtrees of the nodes at its end.
bool CompiledQuery_SamePath(const CompiledQuery& a, const CompiledQuery& b);

}  // namespace kelto::query

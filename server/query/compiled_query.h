// A compiled query: the tree of query nodes that the parser made of a query
// text (or, for a text that failed, no tree and the error text), the level
// the query is bound to (its partition level), its rank value and flags.
//
// After parsing the tree is simplified (operators that add nothing are
// hoisted or removed, comparisons on one field under an "and" merged, scalar
// weights pushed down to the leaves) and its flags set (hit counts below a
// rank, hit positions for proximity, hit ranges below a level proximity).
// The tree comparisons let a changed query take over the results of the
// operands that did not change; the query map walks the tree for display.
//
// Evaluation (Query_EvaluatePage, CompiledQuery_EvaluateSet) belongs to the
// evaluator and works on this class; it is not part of this header. The
// callers hold the server's query lock around everything here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/query/query_node.h"
#include "server/query/set_cache.h"

namespace kelto::query {

// The query map's callback: (user data, 1 for a node whose children were not
// visited, else 2, the number of children visited, the node's Describe text,
// its count with -2 shown as -1); 0 ends the walk.
using QueryMapCallback = int32_t (*)(void* user, int32_t kind, int32_t visited, const char* text,
                                     int32_t count);

// The set cache's key of a node's result: a copy of the node's subtree
// (clones of every node, results left behind), equal to another subtree as
// the tree comparison finds.
class QueryNodeKey : public CacheNodeKey {
 public:
  explicit QueryNodeKey(const QueryTreeNode& node);
  bool Equals(const CacheNodeKey& other) const override;
  std::unique_ptr<CacheNodeKey> Copy() const override;
  const QueryTreeNode& node() const { return *node_; }

 private:
  QueryNodeKey() = default;
  std::unique_ptr<QueryTreeNode> node_;
};

class CompiledQuery {
 public:
  CompiledQuery() = default;
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;

  // CompiledQuery_BindId: a different level is stored (and the range set of
  // the previous one would be dropped with it).
  void BindId(const ItemId& id) {
    if (ItemId_Equal(id, bound_id_)) return;
    bound_id_ = id;
    bound_range_set.reset();
  }
  const ItemId& bound_id() const { return bound_id_; }

  void SetErrorText(std::string text) {
    error_text_ = std::move(text);
    has_error_ = true;
  }
  // Hands the error text over and clears it.
  std::string TakeErrorText() {
    has_error_ = false;
    return std::move(error_text_);
  }
  bool has_error() const { return has_error_; }
  const std::string& error_text() const { return error_text_; }

  // The root's count; 0 without a root.
  int32_t Count() const { return root ? root->count : 0; }

  // CompiledQuery_Simplify and CompiledQuery_SetFlags over the whole tree
  // (the parser calls both once).
  void Simplify();
  void SetFlags();

  // Both without a tree, or trees equal node by node (Rank nodes also in N).
  bool SameTree(const CompiledQuery& other) const;
  // Every node whose subtree equals the previous query's subtree in the same
  // place takes over that node's result and count; the previous slots are
  // emptied.
  void AdoptResults(CompiledQuery& previous);
  // Every node's result rewound and its count -1.
  void RewindResults();
  // Deletes the bound range set and every node's result; whether anything
  // was dropped.
  bool ResetResults();
  // CompiledQuery_ReleaseSets: every node's result, children before their
  // parent, counted when it was not, then deleted (operators) or stored in
  // the set cache (leaves: under the domain text while a domain applies).
  // `domain_text` is the infobase's: set after a Domain's subtree, cleared at
  // a Rank. The bound range set is handed back for the infobase to keep.
  std::unique_ptr<RecordSet> ReleaseSets(SetCache& cache, std::string& domain_text);

  std::unique_ptr<QueryTreeNode> root;  // none for a failed query
  int32_t rank_value = 0;               // N of the rank item
  bool evaluating = false;
  bool selected = false;  // the query began with [selected]
  // The range set of the bound level, fetched by evaluation on first use;
  // counts while the query is bound are counts of its ranges.
  std::unique_ptr<RecordSet> bound_range_set;

 private:
  ItemId bound_id_{};
  std::string error_text_;
  bool has_error_ = false;
};

// CompiledQuery_Simplify on a subtree: the new root (null when nothing is
// left).
std::unique_ptr<QueryTreeNode> QueryTree_Simplify(std::unique_ptr<QueryTreeNode> root);
// CompiledQuery_SetFlags on a subtree, inheriting `inherited`: the bits for
// its parent.
uint32_t QueryTree_SetFlags(QueryTreeNode& node, uint32_t inherited);
// Whether two subtrees are equal node by node (Rank nodes also in N).
bool QueryTree_Equal(const QueryTreeNode& a, const QueryTreeNode& b);

// QueryMap_Enumerate: the tree after the order of its operands, children
// before their parent, counting results as it goes (deferred while the query
// is evaluating); a labelled operator asks the language module (when it
// has a query filter) which of its children to show. Answers the last
// callback result, 1 without a tree.
int32_t QueryMap_Enumerate(CompiledQuery& query, QueryInfobase& infobase, QueryMapCallback callback,
                           void* user);

}  // namespace kelto::query

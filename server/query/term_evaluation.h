// The evaluators of the leaves of a query tree (node kinds 20 to 31): words,
// patterns, typed values and ranges of values of a field, and named items.
// Each looks its term items up in the index through the current level and
// stores the record set it found, or the union of the sets of every term it
// covers (at most 64 open at once), in the node's result slot; a term that
// is not there leaves the slot empty (the empty set). Errors of the item and
// stream layers pass through; the sets opened are freed on the way.
#pragma once

#include <memory>
#include <string_view>

#include "server/query/query_evaluation.h"

namespace kelto::query {

// Evaluates a leaf into its result slot (QueryTreeNode_Evaluate calls it).
void QueryTreeNode_EvalTerm(QueryTreeNode& node, EvalInfobase& ib);

// A new scratch result set for the node, begun: written in the scratch
// container, stamped with the node's hit-range scope, with side streams as
// asked.
std::unique_ptr<StreamSet> NewResultSet(EvalInfobase& ib, const QueryTreeNode& node, bool counts, bool positions);

// The records whose field holds a word matching a pattern whose wildcards
// are the marks 2 and 3 (at most 49 characters taken), without side data.
std::unique_ptr<StreamSet> Term_PatternSet(EvalInfobase& ib, const ItemId& field, std::string_view marked);

}  // namespace kelto::query

// Proximity operators: records in which the hits of several operands lie
// close together - within a number of words, in a given order, inside one
// paragraph, within a number of consecutive records of the text, or inside
// one range of a heading level. A phrase is an ordered proximity of
// distance 0.
//
// The word operators work on the hit positions that a field's index keeps
// (the position groups of StreamSets). Paragraph boundaries are the
// positions of the reserved word "pp" of the built-in tag field: a mark at p
// separates the words before p from the words at p and after, and the
// paragraph operators take that word's set as one more input. A field whose
// index keeps no positions is evaluated as an And whose records are then
// checked by scanning their text (hit_scan.h).
//
// Every merge writes into a StreamSet that the caller has begun (always with
// positions for the word operators) and answers the number of records
// written. A record that matches keeps the positions of the words of every
// match, each once and ascending, and, with counts, the number of matches as
// its count. Position 0 is no position: a group holding only 0 (an input
// without positions) takes no part in the position checks.
#pragma once

#include <cstdint>
#include <span>

#include "server/query/query_evaluation.h"
#include "server/query/stream_set.h"

namespace kelto::query {

// The reserved word of the tag field at every paragraph boundary.
inline constexpr char kParagraphWord[] = "pp";

// ---- Merges over positions (inputs stand on their first member) ----
// W, the window of the word operators, is max(distance, number of inputs).

// The inputs' words in input order, the last within W - 1 positions of the
// first; matches never overlap.
int32_t Prox_Ordered(StreamSet& target, std::span<StreamSet* const> inputs, bool counts, uint32_t distance);
// The inputs' words in any order within W - 1 positions; one word
// occurrence never serves two inputs.
int32_t Prox_Window(StreamSet& target, std::span<StreamSet* const> inputs, bool counts, uint32_t distance);
// As the two above, but the words lie in one paragraph, whatever their
// distance. The last input is the paragraph marks' set; a record it does not
// hold has a single paragraph.
int32_t Prox_ParaOrdered(StreamSet& target, std::span<StreamSet* const> inputs, bool counts);
int32_t Prox_ParaWindow(StreamSet& target, std::span<StreamSet* const> inputs, bool counts);

// ---- Merges over records ----

// The records of the inputs that hold a hit of a group - one record of each
// input, spread over fewer than max(distance, 2) consecutive records of the
// universe (the records with text). Each record once, with the side data of
// the input that wrote it.
int32_t Prox_Records(StreamSet& target, RecordSet& universe, std::span<StreamSet* const> inputs, uint32_t distance);
// For every range of the range set in which every input has a member, the
// members of all inputs inside it, each once, with the side data of the
// first input (in input order) holding it.
int32_t Prox_WithinRanges(StreamSet& target, RecordSet& ranges, std::span<StreamSet* const> inputs);

// ---- Evaluators (QueryTreeNode_Evaluate dispatches to them) ----

// Kinds 4 to 7.
void QueryTreeNode_EvalProximity(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async);
// The positional path of kinds 4 to 7 over the children's results (each
// standing anywhere; they are rewound): the node's result. The paragraph
// kinds take the marks' set from the set cache and hand it back, also when
// the merge fails.
void QueryTreeNode_PositionalProximity(QueryTreeNode& node, EvalInfobase& ib, std::span<StreamSet* const> results);
// Kind 8: class 5, message 4120, when the infobase has no text field.
void QueryTreeNode_EvalRecordProx(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async);
// Kind 9; a level id of zero is an And.
void QueryTreeNode_EvalLevelProx(QueryTreeNode& node, EvalInfobase& ib, StreamSet* restrict, AsyncQuery* async);

}  // namespace kelto::query

// The record-text hit scan: where a proximity operator meets a field whose
// index keeps no word positions (field flag 0x10 clear), the records holding
// every operand (the And of the operands) are read to see where the words
// stand. Each candidate's stored text goes through the record-text scanner;
// the words of the node's field that match an operand are written, with
// their positions, as that operand's postings of a temporary index (one
// scratch StreamSet per operand, made for this evaluation only); the
// ordinary positional merge then runs on those postings. The result has the
// form of a positional evaluation: the records with a match, the positions
// of the matching words, and with counts the number of matches.
//
// An operand is a word (matched by its sort key's bytes), a pattern
// (matched by the language module's matcher), or the alternatives of one
// word position (any of them). Only words of the node's own field count: a
// word of another field never stands for one of this field's.
#pragma once

#include "server/query/query_evaluation.h"

namespace kelto::query {

// Record text is read in blocks of this size.
inline constexpr size_t kHitScanBlockBytes = 2048;
// An asynchronous query is ticked at least this often while text is read.
inline constexpr uint32_t kHitScanTickMs = 200;

// Replaces the node's result (the And of its operands) by the records in
// which its proximity condition holds. An empty And gives an empty result
// (count 0) without reading any text. Errors of the text reader, the
// scanner or the merge pass through; everything the scan made is freed.
void QueryTreeNode_ScanProximity(QueryTreeNode& node, EvalInfobase& ib, AsyncQuery* async);

}  // namespace kelto::query

// Relevance ranking: a ranked query (a Rank node over its terms) orders
// records by how well they answer the terms. Each term (each child of the
// Rank node) is evaluated with its hit counts; when the terms together
// touch too many records the most frequent are dropped (pruning); every
// record holding a kept term is scored by a weighted sum over the terms of
// a saturating, length-normalised hit count times an inverse document
// frequency:
//
//   score = sum of weight x idf x tf / (tf + sqrt(L / (average x e)))
//   idf   = 1 - ln(n) / ln(N + 2)
//
// where tf is the term's hits in the record (or unit), n the records holding
// the term, N the records with text, L the record's (or unit's) length in
// words, average the mean record length and e the records of the unit (1
// for a record). The best results are kept in a MemoryRangeSet and the
// scores normalised so that the best is 1. Ranges of records (units, such
// as the sections of a level) can be scored in place of single records.
//
// Three settings govern pruning and lengths. They are read from the
// registry when an infobase is created and kept in the infobase's named
// settings, where every ranking reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/query/memory_range_set.h"
#include "server/query/query_evaluation.h"

namespace kelto::query {

// ---- Settings ----
// Names of the named settings (stored) and of the registry values (text)
// under kRankingRegistryPath.
inline constexpr char kRankingRegistryPath[] = "SOFTWARE\\Kelto\\4\\Server\\Ranking";
inline constexpr char kSettingPruneHitThreshold[] = "PruneHitThreshold";     // u32 number
inline constexpr char kSettingPrunePercentHits[] = "PrunePercentHits";       // 8-byte double
inline constexpr char kSettingLengthNormalization[] = "LengthNormalization"; // 4-byte flag

struct RankingSettings {
  double prune_percent = 80.0;       // percentage of the postings above the threshold that pruning drops
  uint32_t prune_threshold = 150000; // total postings up to which nothing is pruned
  uint32_t length_normalization = 1; // 1: each record's own length; 0: every record is of average length
};

// At infobase creation: reads the three registry values (the user's root
// first), writes each missing one back with its default text ("150000",
// "80.0000", "On"), and stores them in the container's named settings.
void Ranking_LoadSettings(store::Container& container);
// The settings as stored (searching down the chain); a percentage missing or
// not 8 bytes long is 80.0, a missing threshold 150000, a flag not 4 bytes
// long 1.
RankingSettings Ranker_LoadSettings(store::Container& container);

// ---- The parts of a score ----

// 1 - ln(n) / ln(N + 2); 1 for n = 1; N is taken as at least n.
double Ranking_Idf(uint32_t n, uint32_t collection);
// A term node's weight word as the ranking counts it: within 1 to 16384.
double Ranking_Weight(uint32_t weight);
// One term's part: weight x idf x tf / (tf + sqrt(length / (average x e))).
double Ranking_TermScore(double weight, double idf, uint32_t tf, uint64_t length, uint64_t average, uint64_t e);
// Pruning: how many of the terms (ordered by ascending record count n) are
// kept. The first is always kept; nothing is pruned while the total is at
// most the threshold.
size_t Ranking_KeptTerms(std::span<const uint32_t> n, const RankingSettings& settings);
// threshold + (1 - percent / 100) x (total - threshold), the fraction cut.
uint64_t Ranking_PruneTarget(uint64_t total, const RankingSettings& settings);

// ---- Collection statistics and lengths ----

struct RankingStatistics {
  uint32_t records = 0;  // N: the records of the text field's set
  uint64_t average = 1;  // average record length in words (1 when unknown)
  int32_t counted = -1;  // the members of the bottom container's set, -1 when it has none
};
// The statistics of the infobase as last saved (the bottom container of
// the chain under `container`).
RankingStatistics Ranking_Statistics(store::Container& container, store::Container& scratch, const ItemId& text_field);
// The same from the member count of the bottom container's set, already
// counted (-1 when it has none).
RankingStatistics Ranking_StatisticsOf(store::Container& container, int32_t counted);

// Record lengths as the index update stored them: each level of the chain
// keeps one size code per record of its own text-field set. Records must be
// asked for in ascending order.
class RecordLengths {
 public:
  // `bottom_count`, when not -1, is the member count of the bottom
  // container's own text-field set (RankingStatistics::counted), which is
  // then not walked again.
  RecordLengths(store::Container& newest, store::Container& scratch, const ItemId& text_field,
                int32_t bottom_count = -1);
  ~RecordLengths();
  RecordLengths(const RecordLengths&) = delete;
  RecordLengths& operator=(const RecordLengths&) = delete;
  // The record's length in words, from the newest level that indexed it
  // (0 when none did, or when that level's codes do not follow its set one
  // for one).
  uint32_t Length(const store::Tumbler& record);

  // Lengths whose check waits: with `deferred` the levels' sets are not
  // counted when the object is made, so that a ranked query counts the
  // text field's set in the same walk that finds its records' lengths.
  // RawLength answers the code's length and the level that gave it (-1
  // when none did), the level's check not yet made; Resolve makes the check
  // (walking each set on to its end when `finished`, else counting it
  // apart); Known then tells whether a level's codes follow its set, and
  // BottomCount is the bottom container's own set's count (-1 when the
  // chain does not reach it).
  RecordLengths(store::Container& newest, store::Container& scratch, const ItemId& text_field, bool deferred);
  uint32_t RawLength(const store::Tumbler& record, int32_t* level);
  void Resolve(bool finished);
  bool Known(int32_t level) const;
  int32_t BottomCount() const { return bottom_count_; }

 private:
  struct Level;
  void Open(store::Container& newest, store::Container& scratch, const ItemId& text_field, int32_t bottom_count,
            bool deferred);
  std::vector<std::unique_ptr<Level>> levels_;  // newest first
  int32_t bottom_count_ = -1;                    // see BottomCount
  bool resolved_ = true;                         // every level checked
};

// How many records a ranked query with lengths holds in memory while the
// collection's count is not yet known (0: the built-in limit); answers the
// limit it replaces. For tests, which show that the limit changes no score.
size_t Ranking_SetWaitingLimit(size_t records);
// The same for the memory they take, in 32-bit words (0: the built-in
// limit of 2 Mi words); whichever limit is met first ends the waiting.
size_t Ranking_SetWaitingWords(size_t words);

// Whether ranked queries with lengths keep the record lengths of a saved
// infobase between queries (on unless a test turns it off, to compare with
// the walk over the text field's set that each query makes otherwise);
// answers the value it replaces.
bool Ranking_SetLengthTables(bool on);

// ---- Ranked results ----

// The records of a ranked result in tumbler order, with their positions and
// hit counts, and each member's normalised score: a page reads it like any
// other result. Relevance (index) is the member's score x 100, truncated.
class RankedSet final : public StreamSet {
 public:
  double Relevance(int32_t index) override;
  // The member's normalised score (1 for the best), 0 outside the set.
  double Score(int32_t index) const;
  std::vector<double>& scores() { return scores_; }

 private:
  std::vector<double> scores_;  // per member index
};

// What the page reader asks of a result set for its member at `index`:
// the relevance (percent of the best score) and the score itself; false,
// with both 0, for a set that is not ranked or an index it does not hold.
bool Ranking_MemberRelevance(SetBase& set, int32_t index, int64_t* relevance, double* score);

// A ranked result for a page: the records of a form-5 set (its records set
// copied into the container) with their scores.
std::unique_ptr<RankedSet> RankedSet_FromResults(store::Container& container, MemoryRangeSet& results);

// Evaluates a Rank node: `results` the best records asked for (form 5, in
// tumbler order); with a unit set also `unit_ranking` (form 4), the records
// then being those of the best units with their unit's score. The number of
// results goes to the node's count. `restrict`: the universe, or none.
void Rank_Evaluate(QueryTreeNode& rank, EvalInfobase& ib, RecordSet* units, const ItemId& unit_id,
                   StreamSet* restrict, int32_t wanted, std::unique_ptr<MemoryRangeSet>* results,
                   std::unique_ptr<MemoryRangeSet>* unit_ranking, AsyncQuery* async);

}  // namespace kelto::query

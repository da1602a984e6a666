// Relevance ranking: settings, statistics, lengths and the ranking driver.
#include "server/query/ranking.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/srvutil/server_reg.h"
#include "server/query/async_query.h"
#include "server/query/frequency_stream.h"
#include "server/query/index_scan.h"
#include "server/query/set_cache.h"
#include "server/query/term_emitters.h"
#include "server/query/term_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"
#include "server/store/stream.h"

namespace kelto::query {

namespace {

// The numbered stream of a level's size codes (one per record of its text
// field's set).
constexpr uint16_t kSizeCodeStreamNumber = 2;

// Tumbler components a result entry keeps.
constexpr uint32_t kResultBound = store::kTumblerMaxComponents;

constexpr char kDefaultThreshold[] = "150000";
constexpr char kOn[] = "On";

// "On" without regard to case (ASCII letters only).
bool IsOn(std::string_view text) {
  return text.size() == 2 && (text[0] | 0x20) == 'o' && (text[1] | 0x20) == 'n';
}

// The registry value, written back with its default text when missing.
std::string RegistryText(const char* name, const std::string& fallback) {
  char buffer[128] = {};
  uint32_t size = sizeof buffer;
  if (srv::ServerReg_QueryValue(srv::kRegBoth, kRankingRegistryPath, name, buffer, &size) == 1) {
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
  }
  srv::ServerReg_SetValue(srv::kRegBoth, kRankingRegistryPath, name, fallback);
  return fallback;
}

void WriteLittleEndian(store::Container& c, std::string_view name, uint64_t bits, size_t n) {
  uint8_t bytes[8];
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(bits >> (8 * i));
  store::Container_WriteItem(c, name, std::span<const uint8_t>(bytes, n));
}

// The value's n bytes, little-endian; false when it is not n bytes long.
bool ReadLittleEndian(store::Container& c, std::string_view name, size_t n, uint64_t* bits) {
  uint8_t bytes[16] = {};
  if (store::Container_ReadItem(c, name, bytes, true) != n) return false;
  *bits = 0;
  for (size_t i = 0; i < n; ++i) *bits |= uint64_t(bytes[i]) << (8 * i);
  return true;
}

store::Container& Bottom(store::Container& c) {
  store::Container* b = &c;
  while (b->parent()) b = b->parent();
  return *b;
}

// The text field's Container item as the chain from `c` down sees it.
bool LoadTextSet(store::Container& c, const ItemId& text_field, store::ContainerItem* item) {
  item->set_container(&c);
  item->set_level(nullptr);
  item->Clear();
  item->rec().id = ItemId_Add(text_field, 1);
  return store::Item_Load(*item, store::kIndex0) == 1;
}

}  // namespace

// ---- Settings ----

void Ranking_LoadSettings(store::Container& container) {
  char percent_default[32];
  std::snprintf(percent_default, sizeof percent_default, "%.4f", 80.0);
  const std::string threshold_text = RegistryText(kSettingPruneHitThreshold, kDefaultThreshold);
  const std::string percent_text = RegistryText(kSettingPrunePercentHits, percent_default);
  const std::string flag_text = RegistryText(kSettingLengthNormalization, kOn);
  const long long threshold = std::strtoll(threshold_text.c_str(), nullptr, 10);
  const double percent = std::strtod(percent_text.c_str(), nullptr);
  uint64_t percent_bits;
  std::memcpy(&percent_bits, &percent, sizeof percent_bits);
  store::Container_WriteNumber(container, kSettingPruneHitThreshold,
                               uint32_t(std::clamp<long long>(threshold, 0, UINT32_MAX)));
  WriteLittleEndian(container, kSettingPrunePercentHits, percent_bits, 8);
  WriteLittleEndian(container, kSettingLengthNormalization, IsOn(flag_text) ? 1 : 0, 4);
}

RankingSettings Ranker_LoadSettings(store::Container& container) {
  RankingSettings s;
  uint64_t bits = 0;
  if (ReadLittleEndian(container, kSettingPrunePercentHits, 8, &bits)) std::memcpy(&s.prune_percent, &bits, 8);
  uint32_t threshold = 0;
  if (store::Container_ReadNumber(container, kSettingPruneHitThreshold, &threshold, true)) s.prune_threshold = threshold;
  if (ReadLittleEndian(container, kSettingLengthNormalization, 4, &bits)) s.length_normalization = uint32_t(bits);
  return s;
}

// ---- The parts of a score ----

double Ranking_Idf(uint32_t n, uint32_t collection) {
  if (n <= 1) return 1;
  // The collection is counted as last saved while a term's records include
  // those indexed since: a term never counts as held by more records than
  // there are, which would make its idf negative and rank its best records
  // last.
  collection = std::max(collection, n);
  return 1 - std::log(double(n)) / std::log(double(collection) + 2);
}

double Ranking_Weight(uint32_t weight) { return double(std::clamp<uint32_t>(weight, 1, 16384)); }

double Ranking_TermScore(double weight, double idf, uint32_t tf, uint64_t length, uint64_t average, uint64_t e) {
  if (tf == 0) return 0;
  const double norm = std::sqrt(double(length) / double(std::max<uint64_t>(average * e, 1)));
  return weight * idf * double(tf) / (double(tf) + norm);
}

uint64_t Ranking_PruneTarget(uint64_t total, const RankingSettings& settings) {
  // A percentage from outside 0 to 100 (a damaged setting) prunes as the
  // nearest bound would.
  const double percent = std::isnan(settings.prune_percent) ? 80.0 : std::clamp(settings.prune_percent, 0.0, 100.0);
  const uint64_t above = total > settings.prune_threshold ? total - settings.prune_threshold : 0;
  // (100 - p) / 100 rather than 1 - p x 0.01: the latter is below 0.2 for
  // 80 in binary, and would cut a whole posting off the target.
  return settings.prune_threshold + uint64_t((100.0 - percent) * double(above) / 100.0);
}

size_t Ranking_KeptTerms(std::span<const uint32_t> n, const RankingSettings& settings) {
  uint64_t total = 0;
  for (uint32_t v : n) total += v;
  if (total <= settings.prune_threshold || n.empty()) return n.size();
  const uint64_t target = Ranking_PruneTarget(total, settings);
  uint64_t running = n[0];
  size_t i = 1;
  for (; i < n.size(); ++i) {
    if (running + n[i] / 2 >= target) break;
    running += n[i];
  }
  return i;
}

// ---- Statistics and lengths ----

RankingStatistics Ranking_Statistics(store::Container& container, store::Container& scratch, const ItemId& text_field) {
  store::Container& bottom = Bottom(container);
  // The set itself is counted: the size-code stream follows it only as
  // long as no later index update has rewritten the records' postings.
  int32_t counted = -1;
  store::ContainerItem item(&bottom);
  if (LoadTextSet(bottom, text_field, &item)) counted = ContainerItem_RecordSet(item, scratch)->Count();
  return Ranking_StatisticsOf(container, counted);
}

RankingStatistics Ranking_StatisticsOf(store::Container& container, int32_t counted) {
  RankingStatistics s;
  store::Container& bottom = Bottom(container);
  if (counted >= 0) {
    s.counted = counted;
    s.records = uint32_t(counted);
  }
  // The word count is kept as a signed total (old texts are taken off);
  // a total that is not positive says nothing of the lengths.
  const int64_t words = int64_t(bottom.GetPageWriteCount());
  if (s.records > 0 && words > 0) s.average = std::max<uint64_t>(uint64_t(words) / s.records, 1);
  return s;
}

struct RecordLengths::Level {
  std::unique_ptr<StreamSet> set;  // the level's own text-field set
  store::VrtlReader sizes;         // its size codes, one per member
  int64_t read = 0;                // codes consumed from sizes
  int64_t codes = 0;               // codes the size stream holds
  bool bottom = false;             // the bottom container's own set
  bool known = false;              // sizes holds one code per member of set
};

RecordLengths::RecordLengths(store::Container& newest, store::Container& scratch, const ItemId& text_field,
                             int32_t bottom_count) {
  Open(newest, scratch, text_field, bottom_count, false);
}

RecordLengths::RecordLengths(store::Container& newest, store::Container& scratch, const ItemId& text_field,
                             bool deferred) {
  Open(newest, scratch, text_field, -1, deferred);
}

void RecordLengths::Open(store::Container& newest, store::Container& scratch, const ItemId& text_field,
                         int32_t bottom_count, bool deferred) {
  store::Container& bottom = Bottom(newest);
  store::ContainerItem item(&newest);
  for (store::Container* c = &newest; c && LoadTextSet(*c, text_field, &item);) {
    store::Container& level = item.level() ? *item.level() : *c;
    auto l = std::make_unique<Level>();
    l->set = ContainerItem_RecordSet(item, scratch);
    l->bottom = &level == &bottom;
    // The bottom's own set is the one the statistics counted.
    if (l->bottom && bottom_count >= 0) l->set->set_count(bottom_count);
    l->set->Rewind();
    l->sizes.Open(level, level.GetStreamRef(kSizeCodeStreamNumber), kSizeCodeStream);
    store::VrtlReader check;
    check.Open(level, level.GetStreamRef(kSizeCodeStreamNumber), kSizeCodeStream);
    l->codes = int64_t(check.Skip(SIZE_MAX));
    levels_.push_back(std::move(l));
    c = level.parent();
  }
  resolved_ = false;
  if (!deferred) Resolve(false);
}

void RecordLengths::Resolve(bool finished) {
  if (resolved_) return;
  for (auto& l : levels_) {
    // Walked on from where the lengths left it, the set is counted in the
    // same pass; counted apart, it is rewound (later lengths seek again
    // from its start).
    if (finished && !l->set->at_end()) l->set->Next(UINT32_MAX);
    const int32_t count = std::max(l->set->Count(), 0);
    // A stream that does not hold one code per member of the set (a later
    // update's codes went elsewhere) would hand one record another's
    // length: the level's lengths are unknown.
    l->known = l->codes == int64_t(count);
    if (l->bottom) bottom_count_ = count;
    if (!finished) l->set->Rewind();
  }
  resolved_ = true;
}

bool RecordLengths::Known(int32_t level) const {
  return level >= 0 && size_t(level) < levels_.size() && levels_[size_t(level)]->known;
}

RecordLengths::~RecordLengths() = default;

uint32_t RecordLengths::Length(const store::Tumbler& record) {
  int32_t level = -1;
  const uint32_t length = RawLength(record, &level);
  return Known(level) ? length : 0;
}

uint32_t RecordLengths::RawLength(const store::Tumbler& record, int32_t* level) {
  *level = -1;
  for (size_t i = 0; i < levels_.size(); ++i) {
    Level& l = *levels_[i];
    if (l.set->at_end() || l.set->SeekKey(View(record)) != 0) continue;
    const int64_t index = l.set->position();
    if (resolved_ && !l.known) return 0;
    if (index < l.read) continue;  // asked out of order
    *level = int32_t(i);
    l.read += int64_t(l.sizes.Skip(size_t(index - l.read)));
    uint8_t code = 0;
    if (l.read != index || l.sizes.GetByte(&code) != 1) return 0;
    ++l.read;
    return SizeCode_Decode(code);
  }
  return 0;
}

// ---- Ranked results ----

double RankedSet::Relevance(int32_t index) { return double(int64_t(Score(index) * 100)); }

double RankedSet::Score(int32_t index) const {
  return index >= 0 && size_t(index) < scores_.size() ? scores_[size_t(index)] : 0;
}

bool Ranking_MemberRelevance(SetBase& set, int32_t index, int64_t* relevance, double* score) {
  *relevance = 0;
  *score = 0;
  if (auto* ranked = dynamic_cast<RankedSet*>(&set)) {
    if (index < 0 || size_t(index) >= ranked->scores().size()) return false;
    *score = ranked->Score(index);
  } else if (auto* memory = dynamic_cast<MemoryRangeSet*>(&set)) {
    if (index < 0 || index >= memory->count()) return false;
    *score = memory->score(index);
  } else {
    return false;
  }
  *relevance = int64_t(*score * 100);
  return true;
}

std::unique_ptr<RankedSet> RankedSet_FromResults(store::Container& container, MemoryRangeSet& results) {
  auto out = std::make_unique<RankedSet>();
  out->set_scratch(true);
  // Scores in tumbler order, as the records set holds its members.
  std::vector<std::pair<store::Tumbler, double>> members;
  for (int32_t i = 0; i < results.count(); ++i) members.emplace_back(results.start(i), results.score(i));
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return Tumbler_CompareView(View(a.first), View(b.first)) < 0;
  });
  if (StreamSet* records = results.records()) {
    records->RewindAll();
    out->Assign(container, *records);
  } else {
    out->BeginWrite(container, false, false, nullptr);
    for (const auto& m : members) out->AppendMember(View(m.first), 0, {});
    out->EndWrite();
  }
  for (const auto& m : members) out->scores().push_back(m.second);
  out->RewindAll();
  return out;
}

// ---- The driver ----

namespace {

struct Term {
  double weight = 1;
  double idf = 1;
  uint64_t hits = 0;      // in the current record or unit
  uint32_t n = 0;         // records of its result
  StreamSet* set = nullptr;  // its result (the node's)
  QueryTreeNode* node = nullptr;
};

// A hit count as the score counts it: a term set that keeps no counts
// still holds the record once.
uint32_t HitsOf(StreamSet& s) { return std::max<uint32_t>(s.CurrentCount(), 1); }

// The smallest member among the terms' sets; null when all ran out.
StreamSet* Lowest(std::vector<Term>& terms) {
  StreamSet* low = nullptr;
  for (Term& t : terms)
    if (!t.set->at_end() && (!low || Tumbler_CompareView(t.set->key(), low->key()) < 0)) low = t.set;
  return low;
}

// Records scored with lengths (no units): the collection's statistics
// (N, the average length) come from the count of the text field's set,
// and that count is taken in the walk that finds the records' lengths
// rather than in a walk of its own. Until the count is known each record's
// hits and length wait in memory, up to kWaiting records; beyond that the
// set is counted apart and the rest scored as they come. The scores, and
// the order records are offered to the ranking in, are those of scoring
// each record as it is found.
constexpr size_t kWaiting = size_t{1} << 17;
std::atomic<size_t> g_waiting{kWaiting};
// The words (32-bit) the waiting records may take in all: a query of many
// terms keeps one hit count per term for every record, so the record limit
// alone would let a long query hold hundreds of megabytes. A query of a few
// terms on three-part records stays under this at the record limit.
constexpr size_t kWaitingWords = size_t{1} << 21;
std::atomic<size_t> g_waiting_words{kWaitingWords};
std::atomic<bool> g_length_tables{true};

void RankDeferred(std::vector<Term>& terms, store::Container& current, store::Container& scratch,
                  const ItemId& text_field, MemoryRangeSet& ranked) {
  RecordLengths lengths(current, scratch, text_field, true);
  RankingStatistics stats;
  bool known = false;
  const auto resolve = [&](bool finished) {
    lengths.Resolve(finished);
    stats = lengths.BottomCount() >= 0 ? Ranking_StatisticsOf(current, lengths.BottomCount())
                                       : Ranking_Statistics(current, scratch, text_field);
    for (Term& t : terms) t.idf = Ranking_Idf(t.n, stats.records);
    known = true;
  };
  const auto score_of = [&](const uint32_t* hits, uint32_t raw, int32_t level) {
    // A length that is not known counts as the average.
    uint64_t length = lengths.Known(level) ? raw : 0;
    if (length == 0) length = stats.average;
    double score = 0;
    for (size_t i = 0; i < terms.size(); ++i)
      if (hits[i] != 0) score += Ranking_TermScore(terms[i].weight, terms[i].idf, hits[i], length, stats.average, 1);
    return score;
  };
  // Waiting records: their components (count first), hits (one per term)
  // and raw length with the level that gave it.
  std::vector<uint32_t> keys, hits;
  std::vector<std::pair<uint32_t, int32_t>> sizes;
  std::vector<uint32_t> here(terms.size());
  store::Tumbler record;
  const auto offer = [&](double score, const store::Tumbler& r) {
    const int32_t slot = ranked.InsertScored(score);
    if (slot >= 0) ranked.SetRecord(slot, r);
  };
  const auto flush = [&] {
    size_t k = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      record.count = int32_t(keys[k]);
      std::copy(keys.begin() + std::ptrdiff_t(k + 1), keys.begin() + std::ptrdiff_t(k + 1 + keys[k]), record.c);
      k += 1 + keys[k];
      offer(score_of(&hits[i * terms.size()], sizes[i].first, sizes[i].second), record);
    }
    keys = {};
    hits = {};
    sizes = {};
  };
  for (StreamSet* low; (low = Lowest(terms)) != nullptr;) {
    low->CopyCurrent(&record);
    int32_t level = -1;
    const uint32_t raw = lengths.RawLength(record, &level);
    for (size_t i = 0; i < terms.size(); ++i) {
      Term& t = terms[i];
      here[i] = 0;
      if (t.set->at_end() || t.set->CompareCurrent(record) != 0) continue;
      here[i] = HitsOf(*t.set);
      t.set->Next(1);
    }
    if (known) {
      offer(score_of(here.data(), raw, level), record);
      continue;
    }
    keys.push_back(uint32_t(record.count));
    keys.insert(keys.end(), record.c, record.c + record.count);
    hits.insert(hits.end(), here.begin(), here.end());
    sizes.emplace_back(raw, level);
    if (sizes.size() >= g_waiting.load(std::memory_order_relaxed) ||
        keys.size() + hits.size() + 2 * sizes.size() >= g_waiting_words.load(std::memory_order_relaxed)) {
      resolve(false);
      flush();
    }
  }
  if (!known) resolve(true);
  flush();
}

// The record lengths of an infobase whose text-field set stands in its
// bottom container alone (as it does after a save), read once for as long
// as that set and its size codes stay the same: a ranked query then looks
// its records' lengths up instead of walking the whole set. The members
// are kept as segments of consecutive numbers under one parent (a chapter
// of verses is one), so the table grows with the set's structure rather
// than with its records; with the size codes it is kept in the set cache,
// which is emptied whenever the index or the file's commits move, and it
// is also checked against the container, the streams it was read from and
// the file's change count before each use.
class LengthTable final : public SetCacheData {
 public:
  struct Key {
    store::Container* bottom = nullptr;
    ItemId text_field{};
    store::VrtlRef set{};
    store::VrtlRef sizes{};
    uint32_t change_count = 0;
    bool operator==(const Key& o) const {
      return bottom == o.bottom && std::memcmp(&text_field, &o.text_field, sizeof text_field) == 0 && set == o.set &&
             sizes == o.sizes && change_count == o.change_count;
    }
  };
  // A set with more segments or members than these is not kept (it is
  // walked by each query as before).
  static constexpr size_t kMaxSegments = size_t{1} << 18;
  static constexpr size_t kMaxMembers = size_t{1} << 23;

  LengthTable(const Key& key, StreamSet& set, store::Container& level) : key_(key) {
    usable_ = ReadMembers(set);
    if (!usable_) return;
    store::VrtlReader sizes;
    sizes.Open(level, key.sizes, kSizeCodeStream);
    codes_.resize(size_t(count_) + 1);
    // One byte more than the set has members tells a stream that holds
    // more codes than members.
    const size_t got = sizes.Read(codes_.data(), codes_.size());
    known_ = got == size_t(count_);
    if (!known_) codes_ = {};
  }
  const Key& key() const { return key_; }
  bool usable() const { return usable_; }
  int32_t count() const { return count_; }

  // The record's length code decoded: 0 when the set does not hold it, when
  // its level's codes do not follow the set, or for a record of no words.
  // Records must come in ascending order; *at is the caller's cursor
  // (0 to begin).
  uint32_t Length(TumblerView r, size_t* at) const {
    if (!known_) return 0;
    const size_t s = Seek(r, at);
    if (s == segments_.size()) return 0;
    const Segment& g = segments_[s];
    if (uint32_t(r.count) != g.depth) return 0;
    const uint32_t* c = comps_.data() + g.at;
    for (uint32_t j = 0; j + 1 < g.depth; ++j)
      if (r.c[j] != c[j]) return 0;
    const uint32_t last = r.c[g.depth - 1];
    if (last < c[g.depth - 1] || last - c[g.depth - 1] >= g.n) return 0;
    return SizeCode_Decode(codes_[size_t(g.index) + (last - c[g.depth - 1])]);
  }

 private:
  struct Segment {
    uint32_t at;     // its first member's components in comps_
    uint32_t depth;  // components of each member
    uint32_t n;      // members: the first, then its last component + 1 ...
    uint32_t index;  // the first member's index in the set
  };

  bool ReadMembers(StreamSet& set) {
    size_t members = 0;
    for (bool more = set.Rewind(); more;) {
      const TumblerView m = set.key();
      const uint32_t k = set.run_ahead() + 1;  // m and the members of its run after it
      if (!Extends(m)) {
        if (segments_.size() >= kMaxSegments) return false;
        segments_.push_back({uint32_t(comps_.size()), uint32_t(m.count), 0, uint32_t(members)});
        comps_.insert(comps_.end(), m.c, m.c + m.count);
      }
      segments_.back().n += k;
      members += k;
      if (members > kMaxMembers) return false;
      more = set.Next(k);
    }
    count_ = int32_t(members);
    return true;
  }
  // Whether m follows the last segment's last member directly.
  bool Extends(TumblerView m) const {
    if (segments_.empty()) return false;
    const Segment& g = segments_.back();
    if (uint32_t(m.count) != g.depth) return false;
    const uint32_t* c = comps_.data() + g.at;
    for (uint32_t j = 0; j + 1 < g.depth; ++j)
      if (m.c[j] != c[j]) return false;
    return uint64_t{m.c[g.depth - 1]} == uint64_t{c[g.depth - 1]} + g.n;
  }
  // The order of r against the segment's last member.
  int CompareLast(TumblerView r, const Segment& g) const {
    const uint32_t* c = comps_.data() + g.at;
    const int32_t m = std::min<int32_t>(r.count, int32_t(g.depth));
    for (int32_t j = 0; j < m; ++j) {
      const uint32_t v = uint32_t(j) + 1 == g.depth ? c[j] + (g.n - 1) : c[j];
      if (r.c[j] != v) return r.c[j] < v ? -1 : 1;
    }
    return r.count < int32_t(g.depth) ? -1 : (r.count > int32_t(g.depth) ? 1 : 0);
  }
  // From *at forwards, the first segment whose last member is not below r
  // (segments_.size() when none is); galloping, as the records asked for
  // are sparse among the set's.
  size_t Seek(TumblerView r, size_t* at) const {
    size_t lo = *at, n = segments_.size();
    if (lo >= n || CompareLast(r, segments_[lo]) <= 0) return lo;
    size_t step = 1, hi = lo + 1;
    while (hi < n && CompareLast(r, segments_[hi]) > 0) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    hi = std::min(hi, n);
    // segments_[lo] is below r; the answer lies in (lo, hi].
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (CompareLast(r, segments_[mid]) > 0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    *at = hi;
    return hi;
  }

  Key key_;
  bool usable_ = false;           // the set was small enough to keep
  bool known_ = false;            // the codes follow the set one for one
  int32_t count_ = 0;             // members of the set
  std::vector<uint32_t> comps_;   // the segments' first members
  std::vector<Segment> segments_; // in the set's order
  std::vector<uint8_t> codes_;    // one per member when known_
};

// The length table of the infobase's current state, made when the kept
// one does not match it; null when the text-field set does not stand in
// the bottom container alone (changes since the last save hold a set of
// their own) or is too large to keep.
const LengthTable* CurrentLengthTable(EvalInfobase& ib, store::Container& current, store::Container& scratch,
                                      const ItemId& text_field) {
  if (!g_length_tables.load(std::memory_order_relaxed)) return nullptr;
  store::Container& bottom = Bottom(current);
  store::ContainerItem item(&current);
  if (!LoadTextSet(current, text_field, &item)) return nullptr;
  if ((item.level() ? item.level() : &current) != &bottom) return nullptr;
  std::unique_ptr<StreamSet> set = ContainerItem_RecordSet(item, scratch);
  // A set merged from several levels is not the bottom's stored one.
  if (set->container() != &bottom || set->scratch()) return nullptr;
  LengthTable::Key key;
  key.bottom = &bottom;
  key.text_field = text_field;
  key.set = set->ref();
  key.sizes = bottom.GetStreamRef(kSizeCodeStreamNumber);
  key.change_count = bottom.GetChangeCount();
  SetCache& cache = ib.Infobase_SetCache();
  auto* table = dynamic_cast<const LengthTable*>(cache.derived());
  if (!table || !(table->key() == key)) {
    auto made = std::make_unique<LengthTable>(key, *set, bottom);
    table = made.get();
    cache.StoreDerived(std::move(made));
  }
  return table->usable() ? table : nullptr;
}

// Records scored with lengths from the table: the collection's statistics
// are known before the walk, so every record is scored as it is found,
// with the scores, and the order records are offered in, of RankDeferred.
void RankWithTable(std::vector<Term>& terms, const LengthTable& table, store::Container& current,
                   MemoryRangeSet& ranked) {
  const RankingStatistics stats = Ranking_StatisticsOf(current, table.count());
  for (Term& t : terms) t.idf = Ranking_Idf(t.n, stats.records);
  store::Tumbler record;
  size_t at = 0;
  for (StreamSet* low; (low = Lowest(terms)) != nullptr;) {
    low->CopyCurrent(&record);
    uint64_t length = table.Length(View(record), &at);
    if (length == 0) length = stats.average;  // a length that is not known counts as the average
    double score = 0;
    for (Term& t : terms) {
      if (t.set->at_end() || t.set->CompareCurrent(record) != 0) continue;
      score += Ranking_TermScore(t.weight, t.idf, HitsOf(*t.set), length, stats.average, 1);
      t.set->Next(1);
    }
    const int32_t slot = ranked.InsertScored(score);
    if (slot >= 0) ranked.SetRecord(slot, record);
  }
}

}  // namespace

size_t Ranking_SetWaitingLimit(size_t records) {
  return g_waiting.exchange(records == 0 ? kWaiting : records);
}

bool Ranking_SetLengthTables(bool on) { return g_length_tables.exchange(on); }

size_t Ranking_SetWaitingWords(size_t words) {
  return g_waiting_words.exchange(words == 0 ? kWaitingWords : words);
}

namespace {

class DomainText {
 public:
  explicit DomainText(std::string& text) : text_(text) {}
  ~DomainText() { text_.clear(); }
  DomainText(const DomainText&) = delete;
  DomainText& operator=(const DomainText&) = delete;

 private:
  std::string& text_;
};

}  // namespace

void Rank_Evaluate(QueryTreeNode& rank, EvalInfobase& ib, RecordSet* units, const ItemId& unit_id,
                   StreamSet* restrict, int32_t wanted, std::unique_ptr<MemoryRangeSet>* results,
                   std::unique_ptr<MemoryRangeSet>* unit_ranking, AsyncQuery* async) {
  (void)unit_id;  // the unit length table is not kept: unit lengths are summed from the records
  results->reset();
  if (unit_ranking) unit_ranking->reset();
  store::Container& current = ib.Infobase_CurrentContainer();
  store::Container& scratch = ib.Infobase_GetContainer();
  const ItemId text_field = ib.Infobase_DefaultTextField();

  std::vector<Term> terms;
  {
    std::string& domain = ib.Infobase_DomainText();
    DomainText clear(domain);
    StreamSet* limit = restrict;
    size_t first = 0;
    if (!rank.children.empty() && rank.children[0]->kind() == kNodeDomain) {
      limit = &QueryTreeNode_EvaluateChild(rank, 0, ib, restrict, async);
      const auto& d = static_cast<const TextNode&>(*rank.children[0]);
      domain = d.has_text ? d.text : std::string();
      first = 1;
    }
    for (size_t k = first; k < rank.children.size(); ++k) {
      StreamSet& r = QueryTreeNode_EvaluateChild(rank, k, ib, limit, async);
      if (!r.RewindAll()) continue;  // an empty result is not a term
      Term t;
      t.weight = Ranking_Weight(rank.children[k]->weight);
      t.n = uint32_t(std::max(r.Count(), 0));
      t.set = &r;
      t.node = rank.children[k].get();
      r.RewindAll();
      // Ascending n; a term goes before the first that is not rarer.
      const auto at = std::find_if(terms.begin(), terms.end(), [&](const Term& e) { return e.n >= t.n; });
      terms.insert(at, t);
    }
  }

  const RankingSettings settings = Ranker_LoadSettings(current);
  {
    std::vector<uint32_t> n;
    for (const Term& t : terms) n.push_back(t.n);
    const size_t kept = Ranking_KeptTerms(n, settings);
    for (size_t i = kept; i < terms.size(); ++i) terms[i].node->kind_word = terms[i].node->kind() | kNodePruned;
    terms.resize(kept);
  }

  const bool normalise = settings.length_normalization != 0;
  for (Term& t : terms) t.set->RewindAll();
  auto ranked = std::make_unique<MemoryRangeSet>(units ? kMemoryFormRanges : kMemoryFormRecords, wanted, kResultBound);
  std::vector<StreamSet*> sets;
  for (Term& t : terms) sets.push_back(t.set);
  store::Tumbler record;
  if (!units && normalise) {
    if (const LengthTable* table = CurrentLengthTable(ib, current, scratch, text_field)) {
      RankWithTable(terms, *table, current, *ranked);
    } else {
      RankDeferred(terms, current, scratch, text_field, *ranked);
    }
    ranked->Normalize();
    ranked->WriteRecords(scratch, sets);
    *results = std::move(ranked);
    rank.count = (*results)->count();
    if (async) AsyncQuery_StepDone(*async);
    return;
  }
  const RankingStatistics stats = Ranking_Statistics(current, scratch, text_field);
  for (Term& t : terms) t.idf = Ranking_Idf(t.n, stats.records);
  std::unique_ptr<RecordLengths> lengths;
  if (normalise) lengths = std::make_unique<RecordLengths>(current, scratch, text_field, stats.counted);

  if (!units) {
    for (StreamSet* low; (low = Lowest(terms)) != nullptr;) {
      low->CopyCurrent(&record);
      // Without normalisation every record counts as of average length.
      double score = 0;
      for (Term& t : terms) {
        if (t.set->at_end() || t.set->CompareCurrent(record) != 0) continue;
        score += Ranking_TermScore(t.weight, t.idf, HitsOf(*t.set), stats.average, stats.average, 1);
        t.set->Next(1);
      }
      const int32_t slot = ranked->InsertScored(score);
      if (slot >= 0) ranked->SetRecord(slot, record);
    }
    ranked->Normalize();
    ranked->WriteRecords(scratch, sets);
    *results = std::move(ranked);
  } else {
    // Units: every range of the unit set is scored as one text.
    std::unique_ptr<StreamSet> text = Infobase_TextFieldSet(ib);
    text->Rewind();
    store::Tumbler start, end;
    for (bool more = units->Rewind(); more && Lowest(terms);) {
      units->CopyCurrent(&start);
      end.count = 1;
      end.c[0] = kOpenRangeEnd;
      if (units->Next(1)) units->CopyCurrent(&end);
      more = units->Next(1);
      for (Term& t : terms)
        if (!t.set->at_end()) t.set->SeekKey(View(start));
      uint32_t visited = 0;
      for (StreamSet* low; (low = Lowest(terms)) != nullptr && low->CompareCurrent(end) < 0;) {
        low->CopyCurrent(&record);
        ++visited;
        for (Term& t : terms) {
          if (t.set->at_end() || t.set->CompareCurrent(record) != 0) continue;
          t.hits += HitsOf(*t.set);
          t.set->Next(1);
        }
      }
      if (visited == 0) continue;
      uint64_t length = stats.average, e = 1;
      if (normalise) {
        length = 0;
        e = 0;
        if (!text->at_end() && text->SeekKey(View(start)) >= 0) {
          for (; !text->at_end() && text->CompareCurrent(end) < 0; text->Next(1)) {
            store::Tumbler member;
            text->CopyCurrent(&member);
            const uint32_t l = lengths->Length(member);
            length += l != 0 ? l : stats.average;
            ++e;
          }
        }
        e = std::max<uint64_t>(e, 1);
      }
      double score = 0;
      for (Term& t : terms) {
        if (t.hits > 0)
          score += Ranking_TermScore(t.weight, t.idf, uint32_t(std::min<uint64_t>(t.hits, UINT32_MAX)), length,
                                     stats.average, e);
        t.hits = 0;
      }
      const int32_t slot = ranked->InsertScored(score);
      if (slot >= 0) ranked->SetRange(slot, start, end, visited);
    }
    ranked->Normalize();
    *results = ranked->ExpandRanges(scratch, sets, (rank.kind_word & kNodeHitPositions) != 0);
    ranked->WriteRecords(scratch, {});
    if (unit_ranking) *unit_ranking = std::move(ranked);
  }
  rank.count = (*results)->count();
  if (async) AsyncQuery_StepDone(*async);
}

}  // namespace kelto::query

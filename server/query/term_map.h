// The term map of a compiled query and the hit sink that applies it to a
// record: per field, the words, patterns, values and ranges that the query
// asks for (its filters) and the terms of its proximity operators (its
// proximity lists). To show where a record answers a query, the record's text
// is scanned (record_scanner.h) and each word or value that is a kept hit
// position of the result, or that a filter of its field matches, is added to
// the record's RangeList.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/query/query_node.h"
#include "server/query/range_list.h"
#include "server/query/record_scanner.h"

namespace kelto::query {

class OffsetStream;  // frequency_stream.h

// ---- Filters ----

enum FilterKind : uint32_t {
  kFilterExact = 0,
  kFilterRange = 1,
  kFilterPattern = 2,
  kFilterMasked = 3,
};

// What a filter compares.
enum FilterValue : uint32_t {
  kFilterBytes = 0,  // keys (bytewise) and user values (common bytes, then the shorter first)
  kFilterLong = 1,
  kFilterDouble = 2,
};

struct TermFilter {
  FilterKind kind = kFilterExact;
  FilterValue value = kFilterBytes;
  bool low_inclusive = true, high_inclusive = true;
  bool has_low = true, has_high = true;  // bytes: a bound given
  std::string low_bytes, high_bytes;     // exact: the key or bytes in low_bytes
  int32_t low_long = 0, high_long = 0;
  double low_double = 0, high_double = 0;
  uint32_t pattern_value = 0, mask = 0;  // masked: v AND mask = pattern_value
  LanguageModule* lm = nullptr;          // pattern
  NlMatchPattern pattern{};              // pattern
};

// ---- Proximity lists ----

enum ProximityElementKind : uint32_t {
  kProxWord = 0,
  kProxLong = 1,
  kProxPattern = 2,
  kProxDouble = 3,
  kProxBytes = 4,
};

struct ProximityElement {
  ProximityElementKind kind = kProxWord;
  std::string bytes;    // word key, or user bytes
  int32_t integer = 0;
  double real = 0;
  std::string pattern_text;
  NlMatchPattern pattern{};
  std::vector<ProximityElement> alternatives;  // further elements at the same place
};

struct ProximityList {
  int32_t distance = 0;
  bool ordered = false;
  // In query order when ordered; otherwise the latest added first.
  std::vector<ProximityElement> elements;
  bool group_open = false;  // an Or or Merge collects alternatives into one element
  std::vector<ProximityElement> group;
};

// ---- Entries and the map ----

struct TermMapEntry {
  ItemId field{};
  LanguageModule* lm = nullptr;
  uint32_t field_type = 0;
  bool all = false;  // every word and value of the field is a hit
  std::vector<TermFilter> filters;
  std::vector<std::unique_ptr<ProximityList>> proximity;  // the latest made first

  // Filter adders. Exact and range filters go to the front of the chain,
  // pattern and masked filters to its end; the tests stop at the first that
  // matches, so the order only decides how soon.
  void AddExact(std::string_view key);
  void AddRange(const TermFilter& range);
  void AddPattern(LanguageModule& lm, std::string_view text, const NlMatchPattern& pattern);
  void AddMasked(uint32_t pattern, uint32_t mask, int32_t low, int32_t high);
  ProximityList& AddProximityList(int32_t distance, bool ordered);
  void FreeFilters() {
    filters.clear();
    proximity.clear();
  }
};

// The tests; each answers whether a filter of the entry matches.
bool NameFilter_Match(const TermMapEntry& entry, const uint8_t* key, uint32_t length);
bool LongFilter_Match(const TermMapEntry& entry, int32_t v);
bool DoubleFilter_Match(const TermMapEntry& entry, double v);
bool UserFilter_Match(const TermMapEntry& entry, const uint8_t* bytes, uint32_t length);

// Proximity list builders.
void ProximityList_BeginGroup(ProximityList& list);
void ProximityList_EndGroup(ProximityList& list);
void ProximityList_Add(ProximityList& list, ProximityElement element);

class TermMap {
 public:
  // `default_field` is the infobase's built-in text field.
  explicit TermMap(const ItemId& default_field) : default_field_(default_field) {}
  TermMap(const TermMap&) = delete;
  TermMap& operator=(const TermMap&) = delete;

  // TermMap_FindEntry: no id, or the default field's, gives the default
  // entry; null when there is none.
  TermMapEntry* FindEntry(const ItemId* field);
  // The entry, made when missing.
  TermMapEntry& MakeEntry(const ItemId& field, LanguageModule& lm, uint32_t field_type);

  // TermMap_AddTerms from the root of a tree with all = false: pruned
  // subtrees are left out, and operands whose count is 0 unless `all`.
  void AddTerms(const QueryTreeNode& node, LanguageModule& lm, bool all = false);

  const ItemId& default_field() const { return default_field_; }
  const TermMapEntry* default_entry() const { return default_.get(); }
  const std::vector<std::unique_ptr<TermMapEntry>>& entries() const { return entries_; }

 private:
  void AddTerm(const QueryTreeNode& node, LanguageModule& lm);

  ItemId default_field_;
  std::unique_ptr<TermMapEntry> default_;
  std::vector<std::unique_ptr<TermMapEntry>> entries_;  // the latest made first
  ProximityList* current_ = nullptr;                     // while building
};

// ---- Hit positions of a record ----

// The kept hit positions of one record, in ascending order.
class HitPositions {
 public:
  virtual ~HitPositions() = default;
  // The next position; false when none is left.
  virtual bool Next(uint32_t* position) = 0;
};

// The positions of one group of an Offset stream, from its current offset
// to the end of the group.
class OffsetGroupPositions final : public HitPositions {
 public:
  explicit OffsetGroupPositions(OffsetStream& offsets) : offsets_(offsets) {}
  bool Next(uint32_t* position) override;

 private:
  OffsetStream& offsets_;
  bool done_ = false;
};

// Positions from a list (tests, callers that gathered them).
class ListedPositions final : public HitPositions {
 public:
  explicit ListedPositions(std::vector<uint32_t> positions) : positions_(std::move(positions)) {}
  bool Next(uint32_t* position) override {
    if (at_ >= positions_.size()) return false;
    *position = positions_[at_++];
    return true;
  }

 private:
  std::vector<uint32_t> positions_;
  size_t at_ = 0;
};

// ---- The hit sink ----

class HitSink final : public ScanSink {
 public:
  // HitSink_Init: `hits` may be null (no kept positions); all three must
  // outlive the sink.
  HitSink(RangeList& ranges, HitPositions* hits, const TermMap& map);

  void FieldWord(const uint8_t* key, uint32_t key_length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override;
  void LongValue(int32_t value, uint32_t position, uint32_t count, uint32_t offset, uint32_t byte_length,
                 uint32_t flags, const ScanField* field) override;
  void DoubleValue(uint32_t low, uint32_t high, uint32_t position, uint32_t count, uint32_t offset,
                   uint32_t byte_length, uint32_t flags, const ScanField* field) override;
  void UserValue(const uint8_t* data, uint32_t length, uint32_t position, uint32_t count, uint32_t offset,
                 uint32_t byte_length, uint32_t flags, const ScanField* field) override;

 private:
  // Whether `position` is the next kept hit (which is then passed); kept
  // positions below it are passed over.
  bool KeptHit(uint32_t position);
  const TermMapEntry* EntryOf(const ScanField* field) const;

  RangeList& ranges_;
  HitPositions* hits_;
  const TermMap& map_;
  uint32_t next_hit_ = 0;  // the next kept position
  bool has_hit_ = false;   // next_hit_ holds one
};

// Runs the scanner over the record's text with a hit sink and fills the
// range list.
void RangeList_ScanRecord(RangeList& ranges, ScanInfobase& infobase, std::span<const uint8_t> text,
                          HitPositions* hits, const TermMap& map);

}  // namespace kelto::query

// The heading structure of an open infobase: its Heading items (kind 4),
// kept current at each save, and what is read from them. Locations
// 4650-4669.
//
// Stored, per record whose level names a level item:
//   position  the record's position (B-tree 5's key);
//   record    its identifier;
//   level     its level (B-tree 4's key, before the position);
//   first     the end of its span: the position of the next heading whose
//             level is the same or further out, count 0 when none;
//   second    its parent: the position of the nearest heading before it
//             that is further out, count 0 at the outermost.
// A level's depth is its place among the levels in key order, 1 the
// outermost. Records without a level (or whose level item is gone) are no
// headings and end no span.
//
// An update after ordinary edits touches only what the edits can move. For
// a heading added, removed or given another level at p, the items to
// recompute are p's own, the last heading of each level before p (the only
// ones whose span can reach p), and the headings after p up to the first
// one at least as far out as p was or is (the only ones whose parent can be
// p). Span ends and parents are then found through B-tree 4: for each level
// concerned, the nearest heading of that level after (or before) the
// position, so each costs a few seeks whatever the size of the infobase.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "server/api/infobase/infobase.h"
#include "server/query/container_sets.h"
#include "server/query/hit_text.h"
#include "server/store/item_kinds.h"
#include "server/store/named_items.h"

namespace kelto::api {

namespace {

using store::Container;
using store::HeadingItem;
using store::Item;
using store::ItemRange;
using store::RecordItem;
using store::Tumbler;

bool IsZero(const RecordId& id) { return (id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0; }
bool SameId(const RecordId& a, const RecordId& b) { return std::memcmp(a.w, b.w, sizeof a.w) == 0; }
bool SameTumbler(const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) == 0; }

struct TumblerLess {
  bool operator()(const Tumbler& a, const Tumbler& b) const { return store::Tumbler_Compare(a, b) < 0; }
};
using PositionSet = std::set<Tumbler, TumblerLess>;

// The levels in key order, outermost first.
struct LevelTable {
  std::vector<RecordId> ids;

  // 1 for the outermost; 0 for no level or one that is not there.
  int DepthOf(const RecordId& level) const {
    if (IsZero(level)) return 0;
    for (size_t i = 0; i < ids.size(); ++i)
      if (SameId(ids[i], level)) return static_cast<int>(i) + 1;
    return 0;
  }
  int count() const { return static_cast<int>(ids.size()); }
};

LevelTable LoadLevels(Container& c) {
  LevelTable table;
  std::unique_ptr<ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindLevel, store::kIndex0, store::kIndex0, nullptr, 0);
  for (Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr)
    table.ids.push_back(static_cast<store::LevelItem&>(*item).rec().id);
  store::ItemRange_FreeChain(range);
  return table;
}

bool LoadRecordAt(Container& c, const Tumbler& position, RecordItem& item) {
  item.set_container(&c);
  item.Clear();
  item.rec().position = position;
  return store::Item_Load(item, store::kIndex1) == 1;
}

bool LoadHeadingAt(Container& c, const Tumbler& position, HeadingItem& item) {
  item.set_container(&c);
  item.Clear();
  item.rec().position = position;
  return store::Item_Load(item, store::kIndex0) == 1;
}

// The nearest heading of `level` after `at` (backwards: before it).
bool NearestOfLevel(Container& c, const RecordId& level, const Tumbler& at, bool backwards, Tumbler* found) {
  HeadingItem key(&c);
  key.Clear();
  key.rec().level = level;
  key.rec().position = at;
  ItemRange range(store::kKindHeading, c, store::kIndex1, store::kIndex1, false);
  range.Seek(key, backwards);
  for (Item* item = range.Current(); item;
       item = (backwards ? range.Prev() : range.Next()) ? range.Current() : nullptr) {
    const store::HeadingItemRecord& r = static_cast<HeadingItem&>(*item).rec();
    if (!SameId(r.level, level)) return false;
    const int order = store::Tumbler_Compare(r.position, at);
    if (backwards ? order < 0 : order > 0) {
      *found = r.position;
      return true;
    }
  }
  return false;
}

struct Links {
  Tumbler end;     // count 0: the span runs to the end
  Tumbler parent;  // count 0: none
};

// The span end and parent of a heading of `depth` at `at`, from the other
// heading items.
Links FindLinks(Container& c, const LevelTable& levels, const Tumbler& at, int depth) {
  Links out;
  for (int d = 1; d <= depth && d <= levels.count(); ++d) {
    const RecordId& level = levels.ids[static_cast<size_t>(d - 1)];
    Tumbler t;
    if (NearestOfLevel(c, level, at, false, &t) && (out.end.count == 0 || store::Tumbler_Compare(t, out.end) < 0))
      out.end = t;
    if (d < depth && NearestOfLevel(c, level, at, true, &t) &&
        (out.parent.count == 0 || store::Tumbler_Compare(t, out.parent) > 0))
      out.parent = t;
  }
  return out;
}

// One heading item as it should be stored.
struct HeadingEntry {
  Tumbler position;
  RecordId record{};
  RecordId level{};
  Tumbler first;
  Tumbler second;
};

void StoreHeading(Container& c, const HeadingEntry& e, store::ItemCaches* caches) {
  HeadingItem item(&c);
  item.Clear();
  store::HeadingItemRecord& r = item.rec();
  r.position = e.position;
  r.record = e.record;
  r.level = e.level;
  r.first = e.first;
  r.second = e.second;
  store::Item_Put(item, store::kIndexBoth, nullptr, caches);
}

// What a written position held before the update: its heading item, if
// any, and the level and identifier of the record there.
struct PositionState {
  bool had = false;  // a heading item is there
  store::HeadingItemRecord heading{};
  bool record = false;  // a record is there
  RecordId level{};
  RecordId id{};
};

// A forward walk over the items of a kind keyed by position, asked for
// positions in ascending order: it steps to the next one when it is near
// and seeks when it is not, so written positions that lie close together
// (a run of records written in order) cost a step each rather than a load
// through every save level.
template <class T>
class PositionWalk {
 public:
  PositionWalk(Container& c, int kind, int index) : range_(kind, c, index, index, false), key_(&c) {}

  // The item at `at`, or null.
  const T* At(const Tumbler& at) {
    int steps = 0;
    while (started_ && current_ && store::Tumbler_Compare(current_->rec().position, at) < 0) {
      if (++steps > kSteps) {
        started_ = false;
        break;
      }
      current_ = range_.Next() ? static_cast<T*>(range_.Current()) : nullptr;
    }
    if (!started_) {
      key_.Clear();
      key_.rec().position = at;
      range_.Seek(key_, false);
      current_ = static_cast<T*>(range_.Current());
      while (current_ && store::Tumbler_Compare(current_->rec().position, at) < 0)
        current_ = range_.Next() ? static_cast<T*>(range_.Current()) : nullptr;
      started_ = true;
    }
    return current_ && SameTumbler(current_->rec().position, at) ? current_ : nullptr;
  }

 private:
  static constexpr int kSteps = 8;  // a seek costs about as much
  ItemRange range_;
  T key_;
  T* current_ = nullptr;
  bool started_ = false;
};

// Reads what each of `positions` (ascending) holds now.
void ReadPositions(Container& c, std::span<const Tumbler> positions, std::vector<PositionState>& out) {
  out.assign(positions.size(), PositionState{});
  PositionWalk<HeadingItem> headings(c, store::kKindHeading, store::kIndex0);
  PositionWalk<RecordItem> records(c, store::kKindRecord, store::kIndex1);
  for (size_t i = 0; i < positions.size(); ++i) {
    PositionState& s = out[i];
    if (const HeadingItem* h = headings.At(positions[i])) {
      s.had = true;
      s.heading = h->rec();
    }
    if (const RecordItem* r = records.At(positions[i])) {
      s.record = true;
      s.level = r->rec().level;
      s.id = r->rec().id;
    }
  }
}

// Gives the item at a position the record stored there now: added, removed,
// or moved to the record's level (its links kept until they are
// recomputed). Answers the depths before and after (0: no heading).
std::pair<int, int> SyncHeadingAt(Container& c, const LevelTable& levels, const Tumbler& position,
                                  const PositionState& s, store::ItemCaches* caches) {
  const int old_depth = s.had ? levels.DepthOf(s.heading.level) : 0;
  const int new_depth = s.record ? levels.DepthOf(s.level) : 0;
  HeadingItem old(&c);
  if (s.had) old.rec() = s.heading;
  if (new_depth == 0) {
    if (s.had) store::Item_Remove(old, store::kIndexBoth, caches);
    return {old_depth, 0};
  }
  if (s.had && SameId(s.heading.level, s.level) && SameId(s.heading.record, s.id)) return {old_depth, new_depth};
  // The entry by level and position is keyed by the old level.
  if (s.had && !SameId(s.heading.level, s.level)) store::Item_Remove(old, store::kIndex1, caches);
  HeadingEntry e;
  e.position = position;
  e.record = s.id;
  e.level = s.level;
  if (s.had) {
    e.first = s.heading.first;
    e.second = s.heading.second;
  }
  StoreHeading(c, e, caches);
  return {old_depth, new_depth};
}

// The headings after `at` whose parent the change at `at` can move: those
// up to the first heading at `depth` or further out.
void AddFollowing(Container& c, const LevelTable& levels, const Tumbler& at, int depth, PositionSet& out) {
  HeadingItem key(&c);
  key.Clear();
  key.rec().position = at;
  ItemRange range(store::kKindHeading, c, store::kIndex0, store::kIndex0, false);
  range.Seek(key, false);
  for (Item* item = range.Current(); item; item = range.Next() ? range.Current() : nullptr) {
    const store::HeadingItemRecord& r = static_cast<HeadingItem&>(*item).rec();
    if (store::Tumbler_Compare(r.position, at) <= 0) continue;
    const int d = levels.DepthOf(r.level);
    if (d == 0) continue;
    if (d <= depth) break;
    out.insert(r.position);
  }
}

// Rewrites the links of the heading at `position` when they moved.
void RelinkHeadingAt(Container& c, const LevelTable& levels, const Tumbler& position, store::ItemCaches* caches) {
  HeadingItem item(&c);
  if (!LoadHeadingAt(c, position, item)) return;
  const int depth = levels.DepthOf(item.rec().level);
  if (depth == 0) return;
  const Links links = FindLinks(c, levels, position, depth);
  if (SameTumbler(links.end, item.rec().first) && SameTumbler(links.parent, item.rec().second)) return;
  HeadingEntry e;
  e.position = position;
  e.record = item.rec().record;
  e.level = item.rec().level;
  e.first = links.end;
  e.second = links.parent;
  StoreHeading(c, e, caches);
}

// A heading item the records call for. Its span end and parent are
// headings of the same list, held by their place in it rather than as
// positions: a list of every heading of a large infobase stays a third of
// the size.
constexpr size_t kNoHeading = SIZE_MAX;
struct WantedHeading {
  Tumbler position;
  RecordId record{};
  RecordId level{};
  size_t end = kNoHeading;
  size_t parent = kNoHeading;
};

// The heading items the records call for, from one walk over them in
// document order; false, with nothing kept, as soon as more than `limit`
// records were walked.
bool WantedHeadings(Container& c, const LevelTable& levels, uint64_t limit, std::vector<WantedHeading>* wanted) {
  wanted->clear();
  // The open headings, innermost on top; a record at their depth or further
  // out ends their spans.
  std::vector<std::pair<size_t, int>> open;
  std::unique_ptr<ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 0);
  uint64_t walked = 0;
  bool whole = true;
  for (Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
    if (++walked > limit) {
      whole = false;
      break;
    }
    const store::RecordItemRecord& r = static_cast<RecordItem&>(*item).rec();
    const int depth = levels.DepthOf(r.level);
    if (depth == 0) continue;
    const size_t here = wanted->size();
    while (!open.empty() && open.back().second >= depth) {
      (*wanted)[open.back().first].end = here;
      open.pop_back();
    }
    WantedHeading e;
    e.position = r.position;
    e.record = r.id;
    e.level = r.level;
    if (!open.empty()) e.parent = open.back().first;
    open.emplace_back(here, depth);
    wanted->push_back(e);
  }
  store::ItemRange_FreeChain(range);
  if (!whole) {
    wanted->clear();
    wanted->shrink_to_fit();
  }
  return whole;
}

// Makes the stored heading items those of `wanted` (in position order),
// writing only what differs: the stored items are walked once beside the
// list and what differs is noted (a place in the list, or the position and
// level of an item to remove), then written in the same order once the walk
// is gone.
void WriteHeadings(Container& c, const std::vector<WantedHeading>& wanted, store::ItemCaches* caches) {
  auto link = [&](size_t at) { return at == kNoHeading ? Tumbler{} : wanted[at].position; };
  struct Removal {
    Tumbler position;
    RecordId level;
  };
  // kStore: wanted[at] stored; kRemove, kRemoveByLevel: removals[at] removed
  // from both indexes or from the one by level.
  enum Op : uint8_t { kStore, kRemove, kRemoveByLevel };
  std::vector<std::pair<Op, size_t>> ops;
  std::vector<Removal> removals;
  auto removal = [&](Op op, const store::HeadingItemRecord& r) {
    ops.emplace_back(op, removals.size());
    removals.push_back({r.position, r.level});
  };
  {
    std::unique_ptr<ItemRange> range =
        store::Infobase_OpenItemRange(c, store::kKindHeading, store::kIndex0, store::kIndex0, nullptr, 0);
    size_t i = 0;
    for (Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
      const store::HeadingItemRecord& r = static_cast<HeadingItem&>(*item).rec();
      int order = -1;
      while (i < wanted.size() && (order = store::Tumbler_Compare(wanted[i].position, r.position)) < 0)
        ops.emplace_back(kStore, i++);
      if (i == wanted.size() || order > 0) {
        removal(kRemove, r);
        continue;
      }
      const WantedHeading& w = wanted[i];
      if (!SameId(w.level, r.level)) removal(kRemoveByLevel, r);
      if (!SameId(w.level, r.level) || !SameId(w.record, r.record) || !SameTumbler(link(w.end), r.first) ||
          !SameTumbler(link(w.parent), r.second))
        ops.emplace_back(kStore, i);
      ++i;
    }
    store::ItemRange_FreeChain(range);
    while (i < wanted.size()) ops.emplace_back(kStore, i++);
  }
  for (const auto& [op, at] : ops) {
    if (op == kStore) {
      const WantedHeading& w = wanted[at];
      HeadingEntry e;
      e.position = w.position;
      e.record = w.record;
      e.level = w.level;
      e.first = link(w.end);
      e.second = link(w.parent);
      StoreHeading(c, e, caches);
      continue;
    }
    HeadingItem item(&c);
    item.Clear();
    item.rec().position = removals[at].position;
    item.rec().level = removals[at].level;
    store::Item_Remove(item, op == kRemove ? store::kIndexBoth : store::kIndex1, caches);
  }
}

// Every heading item made again from the records in document order.
void RebuildHeadings(Container& c, const LevelTable& levels, store::ItemCaches* caches) {
  std::vector<WantedHeading> wanted;
  WantedHeadings(c, levels, UINT64_MAX, &wanted);
  WriteHeadings(c, wanted, caches);
}

// The stored text of a record.
std::vector<uint8_t> ReadRecordText(Zezuvaze& ib, Container& c, RecordItem& record) {
  std::vector<uint8_t> text;
  store::CompressedTextReader reader;
  reader.Open(record.level() ? *record.level() : c, record.rec().text, 0, record.rec().compression,
              ib.Infobase_GetCompressedPreset());
  uint8_t buffer[4096];
  for (size_t n; (n = reader.Read(buffer, sizeof buffer)) > 0;) text.insert(text.end(), buffer, buffer + n);
  return text;
}

// The sort key of the whole text. A name's key (kSortKeyBytes) holds only
// what fits of a long text, and headings that share a long beginning would
// all match a path naming one of them; the buffer grows until the key is
// clear of its end.
std::string SortKey(store::LanguageModule& lm, std::string_view text) {
  std::vector<uint8_t> key(text.size() * 8 + 16);
  for (;;) {
    int32_t n = 0;
    {
      store::LanguageModuleLock hold(lm.lock());
      lm.nl().to_sort_key(text.data(), static_cast<int32_t>(text.size()), 0, key.data(),
                          static_cast<int32_t>(key.size()), &n);
    }
    const size_t length = static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(key.size())));
    if (length + 8 < key.size() || key.size() > (size_t{1} << 28))
      return std::string(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
    key.resize(key.size() * 2);
  }
}

// What two heading texts are compared by: the sort key, or, for a text the
// key cannot hold whole (past a byte the module does not map, a key stops
// where it can no longer say where that byte stood, and a letter added
// changes nothing), its bytes, as the language module compares such texts.
std::string HeadingForm(store::LanguageModule& lm, std::string_view text) {
  std::string key = SortKey(lm, text);
  if (SortKey(lm, std::string(text) + "z") == key) return "b" + std::string(text);
  return "k" + key;
}

// An update walks all the records instead of seeking around each written
// position when there are at most this many records for each of them. A
// step of the walk costs a small part of what the update spends on one
// position (loads and seeks through every save level), so the walk, cut
// short past the bound, wastes little when it is not taken.
constexpr uint64_t kWholeWalkShare = 4;
// Written positions read at a time before their items are written.
constexpr size_t kPositionBatch = 256;

std::atomic<HeadingRoad> g_heading_road{HeadingRoad::kChosen};

}  // namespace

void Headings_SetRoad(HeadingRoad road) { g_heading_road.store(road, std::memory_order_relaxed); }

// ---- Updates ----

void Zezuvaze::Infobase_MarkHeadingsDirty() {
  heading_changes_.clear();
  headings_rebuild_ = true;
}

void Zezuvaze::Infobase_UpdateHeadings() {
  Container& c = change_container();
  // Records deleted since the last save lose their headings even when
  // whoever deleted them noted no position.
  std::vector<Tumbler> deleted;
  if (!headings_rebuild_) {
    if (std::unique_ptr<query::RecordSet> set = query::Container_LoadSet(c, *scratch_, query::kSetDeleted);
        set && set->Rewind()) {
      do {
        Tumbler t;
        set->CopyCurrent(&t);
        deleted.push_back(t);
      } while (set->Next());
    }
  }
  if (!headings_rebuild_ && heading_changes_.empty() && deleted.empty()) return;
  const LevelTable levels = LoadLevels(c);
  const HeadingRoad road = g_heading_road.load(std::memory_order_relaxed);
  // The positions counted as often as they were noted: the share is judged
  // without sorting them, which the walk makes needless when it is taken.
  const uint64_t noted = static_cast<uint64_t>(heading_changes_.size()) + deleted.size();
  std::vector<WantedHeading> wanted;
  if (headings_rebuild_ || road == HeadingRoad::kWhole) {
    RebuildHeadings(c, levels, &caches_);
  } else if (road == HeadingRoad::kChosen && WantedHeadings(c, levels, noted * kWholeWalkShare, &wanted)) {
    // Few records besides the written ones (a first save writes them all):
    // one walk over the records costs less than the seeks for each.
    WriteHeadings(c, wanted, &caches_);
  } else {
    PositionSet pending(heading_changes_.begin(), heading_changes_.end());
    pending.insert(deleted.begin(), deleted.end());
    // First every changed position's own item, so that the links below are
    // found among the headings as they are now: a batch of positions read
    // through the walks, then what they call for written (the walks do not
    // live across the writes).
    std::vector<std::pair<int, int>> depths;
    const std::vector<Tumbler> order(pending.begin(), pending.end());
    std::vector<PositionState> states;
    for (size_t from = 0; from < order.size(); from += kPositionBatch) {
      const std::span<const Tumbler> batch =
          std::span<const Tumbler>(order).subspan(from, std::min(kPositionBatch, order.size() - from));
      ReadPositions(c, batch, states);
      for (size_t i = 0; i < batch.size(); ++i) depths.push_back(SyncHeadingAt(c, levels, batch[i], states[i], &caches_));
    }
    PositionSet relink;
    size_t n = 0;
    for (const Tumbler& p : pending) {
      const auto [before, after] = depths[n++];
      if (before == 0 && after == 0) continue;
      if (after) relink.insert(p);
      for (const RecordId& level : levels.ids) {
        Tumbler t;
        if (NearestOfLevel(c, level, p, true, &t)) relink.insert(t);
      }
      const int depth = before && after ? std::min(before, after) : std::max(before, after);
      AddFollowing(c, levels, p, depth, relink);
    }
    for (const Tumbler& p : relink) RelinkHeadingAt(c, levels, p, &caches_);
  }
  // The pending positions stay until the save has gone through: a save that
  // fails after this stage runs it again on what the file holds then.
  headings_updated_ = true;
}

// ---- Reading ----

void Zezuvaze::Infobase_GetSpanEnd(const Tumbler& record, Tumbler* end) {
  Container& c = change_container();
  RecordItem item(&c);
  if (!LoadRecordAt(c, record, item))
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4650, kMsgRecordDeletedByOther);
  const LevelTable levels = LoadLevels(c);
  const int depth = levels.DepthOf(item.rec().level);
  HeadingItem heading(&c);
  if (depth && LoadHeadingAt(c, record, heading) && SameId(heading.rec().record, item.rec().id) &&
      SameId(heading.rec().level, item.rec().level)) {
    *end = heading.rec().first;
    return;
  }
  // No heading (or one the next save makes): the records after it.
  *end = Tumbler{};
  std::unique_ptr<ItemRange> range =
      store::Infobase_OpenItemRange(c, store::kKindRecord, store::kIndex1, store::kIndex1, &item, 0);
  for (Item* cur = range->Current(); cur; cur = range->Next() ? range->Current() : nullptr) {
    const store::RecordItemRecord& r = static_cast<RecordItem&>(*cur).rec();
    if (store::Tumbler_Compare(r.position, record) <= 0) continue;
    const int d = levels.DepthOf(r.level);
    if (depth == 0 || (d != 0 && d <= depth)) {
      *end = r.position;
      break;
    }
  }
  store::ItemRange_FreeChain(range);
}

RecordId Zezuvaze::Infobase_FindHeadingPath(std::string_view path) {
  Container& c = change_container();
  const LevelTable levels = LoadLevels(c);
  std::vector<std::string> keys;
  for (size_t from = 0;;) {
    const size_t to = path.find('\x01', from);
    const std::string_view element = path.substr(from, to == std::string_view::npos ? path.npos : to - from);
    keys.push_back(HeadingForm(languages_.get(), element));
    if (to == std::string_view::npos) break;
    from = to + 1;
  }
  // A path deeper than the levels names headings that cannot be there.
  if (path.empty() || static_cast<int>(keys.size()) > levels.count()) return RecordId{};

  struct Candidate {
    Tumbler position;
    Tumbler end;
  };
  // Element `depth` (0 the outermost) among the headings of its level in
  // [start, end); a match whose own span does not hold the rest is passed
  // over for the next one of the same text.
  auto match = [&](auto& self, size_t depth, const Tumbler& start, const Tumbler& end) -> RecordId {
    const RecordId& level = levels.ids[depth];
    std::vector<Candidate> candidates;
    {
      HeadingItem key(&c);
      key.Clear();
      key.rec().level = level;
      key.rec().position = start;
      ItemRange range(store::kKindHeading, c, store::kIndex1, store::kIndex0, false);
      range.Seek(key, false);
      for (Item* item = range.Current(); item; item = range.Next() ? range.Current() : nullptr) {
        const store::HeadingItemRecord& r = static_cast<HeadingItem&>(*item).rec();
        if (!SameId(r.level, level)) break;
        if (end.count && store::Tumbler_Compare(r.position, end) >= 0) break;
        if (store::Tumbler_Compare(r.position, start) <= 0 && start.count) continue;
        candidates.push_back({r.position, r.first});
      }
    }
    for (const Candidate& candidate : candidates) {
      RecordItem record(&c);
      if (!LoadRecordAt(c, candidate.position, record)) continue;
      const std::vector<uint8_t> text = ReadRecordText(*this, c, record);
      // Room for every byte of the text: a heading is compared whole.
      std::vector<char> heading(text.size() + 1);
      const uint32_t n =
          query::RecordText_HeadingText(text, heading.data(), static_cast<uint32_t>(heading.size()));
      if (HeadingForm(languages_.get(), std::string_view(heading.data(), n ? n - 1 : 0)) != keys[depth]) continue;
      if (depth + 1 == keys.size()) return record.rec().id;
      const RecordId found = self(self, depth + 1, candidate.position, candidate.end);
      if (!IsZero(found)) return found;
    }
    return RecordId{};
  };
  return match(match, 0, Tumbler{}, Tumbler{});
}

}  // namespace kelto::api

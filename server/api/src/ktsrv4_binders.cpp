// KtSrv4: binders and their pages, counts, locations and tags, the page
// reader that writes a page's records as element streams, and the queries
// of a binder: changed at once, or on a worker thread while the client
// types (the asynchronous query), and shown as the query map.
//
// A binder holds its pages and the query they show; each page is built from
// its description (page_description.h) over the infobase's records in
// document order: the universe (every record), the contents levels down to a
// depth (toc), the page's tagged records or the others, and the records the
// query found (hitrecords, hittoc and the hit elements).
//
// A query bound to a level (its partition) also gives the sections of that
// level that hold its hits, found in the same evaluation: the pages that
// show parts (hitparts: every record of those sections; hitpartheadings:
// their first records) are built from them, and a page that asks for
// [partition] is counted and located by the level's sections it holds.
//
// Pages hold their records as a list in document order, with the position,
// identifier, level and depth of each, so that counts, indexes, identifiers
// and the reader's choices cost no walk of the infobase. A page is rebuilt
// when its description changes, when the binder is refreshed and on
// Srv_ChangePage; the page callback is told (kind 2) inside that export.
//
// The reader marks a query's hits in the records it found: the words and
// values that the query's terms match (its term map) and the positions its
// evaluation kept, as toggles in the text and as excerpts around them.
//
// While an asynchronous query exists its worker reads the infobase under
// the process's query lock alone, giving it up at its step points; the
// exports that still run meanwhile (update, end, query map, partition
// range) take that lock around whatever reads the infobase, and the end
// waits for the worker without the engine lock, which the client's calls
// from inside a notification need.
//
// Locations 4200-4259.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_msg.h"
#include "lib/text/text_decoder.h"
#include "lib/text/text_encoder.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_query.h"
#include "server/api/shell/shell.h"
#include "server/api/src/ktsrv4_objects.h"
#include "server/api/pages/page_description.h"
#include "server/api/srv_api.h"
#include "server/query/async_query.h"
#include "server/query/bracket_tokenizer.h"
#include "server/query/hit_text.h"
#include "server/query/query_evaluation.h"
#include "server/query/query_parser.h"
#include "server/query/ranking.h"
#include "server/query/stream_set.h"
#include "server/query/term_map.h"
#include "platform/sys/sync.h"
#include "server/store/item.h"
#include "server/store/item_kinds.h"
#include "server/store/text_stream.h"

namespace kelto::api {

namespace {

using store::Tumbler;

// One record as a page lists it. A query's records are listed by their
// positions alone (`known` false) and looked up when a client first asks
// for one of them: a page of hits needs its count and the few records read,
// not every record the query found.
struct PageRecord {
  Tumbler position;
  RecordId id{};
  RecordId level{};
  int32_t depth = 0;  // the level's place from 1 (outermost); records without a level are deepest
  bool known = true;  // id, level and depth filled in
  // Listed by its position alone and destroyed by this user since: the
  // record there now (one created in its place) is another.
  bool gone = false;
};
static_assert(std::is_trivially_copyable_v<PageRecord>);

// The bytes of one record moved by the C library's block copy. The size is
// hidden from the optimizer: a copy of an object this size put in line is
// a string instruction whose start-up costs several times the copy itself.
void CopyBytes(void* to, const void* from, size_t n) {
  asm("" : "+r"(n));
  std::memcpy(to, from, n);
}

// The allocator of record lists: a query's hits and the pages made from
// them are lists of hundreds of records of about 300 bytes (a position is
// 256), made, copied and cleared at every query change.
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const {
    return true;
  }
  void construct(T* at) {
    static const T blank{};
    CopyBytes(at, &blank, sizeof(T));
  }
  void construct(T* at, const T& from) { CopyBytes(at, &from, sizeof(T)); }
  void construct(T* at, T& from) { CopyBytes(at, &from, sizeof(T)); }
  void construct(T* at, T&& from) { CopyBytes(at, &from, sizeof(T)); }
};

using RecordList = std::vector<PageRecord, RecordAllocator<PageRecord>>;

// One section of a partition level: from a record of the level to the next
// record of that level or one further out. The last one may run to the end
// of the infobase (its end then lies after every record).
struct Section {
  Tumbler start, end;
};
using SectionList = std::vector<Section>;

bool IsZero(const RecordId& id) { return (id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0; }

RecordId IdOf(const tagNFOID& id) {
  RecordId out{};
  std::memcpy(out.w, id.w, sizeof out.w);
  return out;
}

tagNFOID NfoIdOf(const RecordId& id) {
  tagNFOID out{};
  std::memcpy(out.w, id.w, sizeof out.w);
  return out;
}

bool Before(const PageRecord& a, const PageRecord& b) { return store::Tumbler_Compare(a.position, b.position) < 0; }

// The index of the first record not before `position`, and whether it is
// that record.
size_t Lower(const RecordList& list, const Tumbler& position, bool* equal) {
  size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (store::Tumbler_Compare(list[mid].position, position) < 0) lo = mid + 1;
    else hi = mid;
  }
  *equal = lo < list.size() && store::Tumbler_Compare(list[lo].position, position) == 0;
  return lo;
}

bool Holds(const RecordList& list, const Tumbler& position) {
  bool equal = false;
  Lower(list, position, &equal);
  return equal;
}

RecordList Union(const RecordList& a, const RecordList& b) {
  RecordList out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), Before);
  return out;
}

struct ServerBinder;

// The sections of a range set (pairs of start and end), in document order.
SectionList ReadSections(query::RecordSet& ranges) {
  SectionList out;
  for (bool more = ranges.Rewind(); more;) {
    Section s;
    ranges.CopyCurrent(&s.start);
    s.end.count = 1;
    s.end.c[0] = query::kOpenRangeEnd;
    if (ranges.Next(1)) ranges.CopyCurrent(&s.end);
    more = ranges.Next(1);
    out.push_back(s);
  }
  return out;
}

// The first section that ends after the position.
size_t SectionAfter(const SectionList& sections, const Tumbler& position) {
  return static_cast<size_t>(
      std::upper_bound(sections.begin(), sections.end(), position,
                       [](const Tumbler& t, const Section& s) { return store::Tumbler_Compare(t, s.end) < 0; }) -
      sections.begin());
}

// Where a record lies among sections: the section that holds it (state 1),
// else the next one after it (state 0), else, past the last, the last one
// (state 2). Numbers count from 1.
void Locate(const SectionList& sections, const Tumbler& position, uint32_t* number, uint32_t* state) {
  const size_t at = SectionAfter(sections, position);
  if (at >= sections.size()) {
    *number = static_cast<uint32_t>(sections.size());
    *state = sections.empty() ? 0 : 2;
    return;
  }
  *number = static_cast<uint32_t>(at) + 1;
  *state = store::Tumbler_Compare(sections[at].start, position) <= 0 ? 1 : 0;
}

struct ServerPage {
  SrvBinder binder = nullptr;
  std::string description;
  PageDescription parsed;
  std::vector<RecordList> item_sets;  // per include item
  RecordList records;                 // what the page shows, in document order
  // A page of one include item shows that item's set as it stands: the set
  // is then `records` itself, and `item_sets` holds an empty list in its
  // place (a hit list of a few hundred records is not copied twice). Read
  // and change the sets through ItemSetOf and SetItemSet.
  bool one_set = false;
  // The order the client sees when it is not document order (a ranked
  // query's records by score on a "[sort:[relevance]]" page): for each
  // index the client uses, the record's index in `records`, and the
  // inverse. Both empty in document order.
  std::vector<uint32_t> shown, place;
  // Partitioned (the description asks for it and the binder's query has a
  // partition level): the level's sections that hold a record of the page.
  bool partitioned = false;
  SectionList sections;
  std::vector<Tumbler> tags;          // tagged records, in document order
  // Records the page holds locked for writing (Srv_LockPageRecords), in
  // document order: the locks go with the page.
  std::vector<Tumbler> locked;
  std::vector<RecordId> expanded;     // branches opened that had nothing more to show (at most 50)
  bool first_build = true;
  uint32_t counter = 0;  // the file's commit count when the query's records were listed
  // Moves on at every change of the page's sections or order (so at every
  // build): a query change that fails puts back only what it made itself.
  uint64_t stamp = 0;
  // Its handle ended (by a client's callback, say): the object itself stays
  // until the export at work on its infobase is done.
  bool ended = false;
};

// What an evaluated query leaves for the pages: its records, and what
// marks its hits in their text.
struct QueryOutcome {
  RecordList hits;  // the query's records in document order (Q); empty without a query
  // The level the query is partitioned by (zero for none), and that level's
  // sections that hold hits (R), in document order.
  RecordId partition{};
  SectionList sections;
  // The query as evaluated, its results dropped and its counts kept: the
  // query map. None for the empty query.
  std::unique_ptr<query::CompiledQuery> compiled;
  // The words, values and fields whose occurrences are hits.
  std::unique_ptr<query::TermMap> terms;
  // The hit positions the evaluation kept, one list per record of `hits`;
  // empty when the result keeps none (a plain query's hits are found by
  // the term map alone).
  std::vector<std::vector<uint32_t>> positions;
  // Each record's relevance weight (0 to 100) and its score, one per
  // record of `hits`; empty for a result that is not ranked.
  std::vector<int32_t> relevance;
  std::vector<double> scores;
  uint32_t counter = 0;  // the file's commit count at the evaluation
};

// The index in the page's records of the record the client knows by
// `index`, and the other way round.
size_t Shown(const ServerPage& page, size_t index) { return page.shown.empty() ? index : page.shown[index]; }
size_t Place(const ServerPage& page, size_t at) { return page.place.empty() ? at : page.place[at]; }

// The set of the page's include item `i`.
const RecordList& ItemSetOf(const ServerPage& page, size_t i) {
  return page.one_set ? page.records : page.item_sets[i];
}

// Gives include item `i` its set; the page's records follow at Recombine.
void SetItemSet(ServerPage& page, size_t i, RecordList set) {
  if (page.one_set) {
    page.records = std::move(set);
  } else {
    page.item_sets[i] = std::move(set);
  }
}

// The best score of the query's records inside each section that holds
// hits, and their best relevance weight.
void SectionScores(const QueryOutcome& outcome, std::vector<double>* scores, std::vector<int32_t>* weights) {
  scores->assign(outcome.sections.size(), -1.0);
  weights->assign(outcome.sections.size(), 0);
  if (outcome.scores.empty()) return;
  for (size_t h = 0; h < outcome.hits.size(); ++h) {
    const size_t at = SectionAfter(outcome.sections, outcome.hits[h].position);
    if (at >= outcome.sections.size() ||
        store::Tumbler_Compare(outcome.sections[at].start, outcome.hits[h].position) > 0)
      continue;
    (*scores)[at] = std::max((*scores)[at], outcome.scores[h]);
    if (h < outcome.relevance.size()) (*weights)[at] = std::max((*weights)[at], outcome.relevance[h]);
  }
}

// The order the page shows its records in: a ranked query's records by
// their scores, best first, ties in document order, on a page that sorts
// by relevance (the records that are not the query's come after them, in
// document order); any other page keeps document order. Partitioned, a
// record that is not the query's but lies in a section holding hits (its
// heading, say) goes with its section's best score, so that each section's
// records stay together, in document order.
void Order(ServerPage& page, const QueryOutcome& outcome) {
  ++page.stamp;
  page.shown.clear();
  page.place.clear();
  if (!page.parsed.relevance || outcome.scores.empty()) return;
  const RecordList& hits = outcome.hits;
  std::vector<double> score(page.records.size(), -1.0);
  std::vector<double> section_score;
  std::vector<int32_t> section_weight;
  SectionScores(outcome, &section_score, &section_weight);
  size_t h = 0;
  for (size_t j = 0; j < page.records.size(); ++j) {
    const Tumbler& position = page.records[j].position;
    while (h < hits.size() && store::Tumbler_Compare(hits[h].position, position) < 0) ++h;
    if (h < hits.size() && store::Tumbler_Compare(hits[h].position, position) == 0) {
      score[j] = outcome.scores[h];
      continue;
    }
    const size_t at = SectionAfter(outcome.sections, position);
    if (at < outcome.sections.size() && store::Tumbler_Compare(outcome.sections[at].start, position) <= 0)
      score[j] = section_score[at];
  }
  page.shown.resize(page.records.size());
  for (size_t j = 0; j < page.shown.size(); ++j) page.shown[j] = static_cast<uint32_t>(j);
  std::stable_sort(page.shown.begin(), page.shown.end(), [&](uint32_t a, uint32_t b) { return score[a] > score[b]; });
  page.place.resize(page.shown.size());
  for (size_t i = 0; i < page.shown.size(); ++i) page.place[page.shown[i]] = static_cast<uint32_t>(i);
}

// A binder's asynchronous query: the worker and the client it tells.
struct BinderAsync;

struct ServerBinder {
  SrvInfobase infobase = nullptr;
  std::vector<SrvPage> pages;
  std::string query;
  QueryOutcome outcome;
  RecordList& hits = outcome.hits;
  SrvPageProc callback = nullptr;
  void* data = nullptr;
  bool selected = false;  // the last query began with [selected]
  bool ended = false;     // its handle ended; the object stays until the export is done
  std::unique_ptr<BinderAsync> async;
  ~ServerBinder();
};

struct BinderAsync final : query::AsyncQueryPage {
  BinderAsync(Zezuvaze& ib, ServerBinder& b, SrvQueryProc p, void* d) : view(ib), binder(b), proc(p), data(d) {}
  BinderAsync(const BinderAsync&) = delete;
  BinderAsync& operator=(const BinderAsync&) = delete;

  // A binder's pages range over every record: no universe restricts them.
  std::unique_ptr<query::StreamSet> Binder_GetUniverse(bool) override { return nullptr; }
  void BinderPage_SetSelected(bool selected) override { binder.selected = selected; }

  // The worker's notifications, passed to the client on the worker's
  // thread as they come (the manager posts them to the client's thread).
  static int32_t Relay(intptr_t user, int32_t code, intptr_t value) {
    auto* a = reinterpret_cast<BinderAsync*>(user);
    if (a->proc == nullptr) return 0;
    struct Inside {
      bool was = in_callback;
      Inside() { in_callback = true; }
      ~Inside() { in_callback = was; }
    } inside;
    return a->proc(a->data, code, value);
  }
  static bool InCallback() { return in_callback; }

  InfobaseQueryView view;  // what the worker evaluates over
  ServerBinder& binder;
  SrvQueryProc proc;
  void* data;
  std::string text;  // the newest text set
  // Declared last, so that it goes first: its destruction stops the worker,
  // which reads the view and tells the binder of its selected flag.
  std::unique_ptr<query::AsyncQuery> query;

 private:
  static thread_local bool in_callback;  // this thread is inside a notification
};
thread_local bool BinderAsync::in_callback = false;

ServerBinder::~ServerBinder() = default;

// Copies the counts of a tree's nodes onto an equal tree (the same text
// compiled again), as far as the two agree in shape.
void CopyCounts(const query::QueryTreeNode& from, query::QueryTreeNode& to) {
  if (from.count >= 0) to.count = from.count;
  if (from.children.size() != to.children.size()) return;
  for (size_t i = 0; i < from.children.size(); ++i) CopyCounts(*from.children[i], *to.children[i]);
}

ServerBinder& BinderOf(SrvBinder handle) { return *Shell_Object<ServerBinder>(handle, SrvHandleKind::kBinder); }
ServerPage& PageOf(SrvPage handle) { return *Shell_Object<ServerPage>(handle, SrvHandleKind::kPage); }

[[noreturn]] void EndOfData(uint32_t location) {
  srv::ServerError_Throw(srv::kErrEndOfData, srv::kNoSysError, location, kMsgEndOfData);
}

// ---- The infobase's records ----

// The depth of a record's level (records without a level are deepest).
int32_t DepthOf(Zezuvaze& ib, const RecordId& level) {
  if ((level.w[0] | level.w[1] | level.w[2] | level.w[3]) == 0) return ib.Infobase_GetLevelCount() + 1;
  return ib.Infobase_FindLevel(level);
}

// The record listed by its position, looked up when it is not known yet.
// A record gone since the list was made (another user's commit taken in)
// is not found: class 5, message 4121. So is one that this user deleted
// meanwhile: the query found the records that the committed file held (the
// change container holds this user's changes), and while no commit came
// since, the record there must still be the one in the change container,
// not a new record put in a deleted one's place.
//
// `into`, when given, is the item the record is loaded into; `*loaded` says
// whether it was (a record known already is not loaded again).
//
// `depths`, when given, keeps the levels' depths for the export's next
// records (the levels are walked once, not for each record).
struct Depths {
  int32_t deepest = 0;  // records without a level; 0 until read
  std::vector<std::pair<RecordId, int32_t>> levels;
  int32_t Of(Zezuvaze& ib, const RecordId& level) {
    if (IsZero(level)) {
      if (deepest == 0) deepest = ib.Infobase_GetLevelCount() + 1;
      return deepest;
    }
    for (const auto& [id, depth] : levels)
      if (std::memcmp(id.w, level.w, sizeof id.w) == 0) return depth;
    levels.emplace_back(level, ib.Infobase_FindLevel(level));
    return levels.back().second;
  }
};

const PageRecord& Known(Zezuvaze& ib, PageRecord& r, uint32_t counter, store::RecordItem* into = nullptr,
                        bool* loaded = nullptr, Depths* depths = nullptr) {
  if (loaded != nullptr) *loaded = false;
  if (r.known) return r;
  const auto gone = [] {
    const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4243, kMsgItemIdNotFound, what.c_str(), 0u, 0u,
                           0u, 0u);
  };
  if (r.gone) gone();
  std::optional<store::RecordItem> own;
  if (into == nullptr) into = &own.emplace(&ib.change_container());
  store::RecordItem& item = *into;
  item.Clear();
  item.rec().position = r.position;
  if (store::Item_Load(item, store::kIndex1) != 1) gone();
  if (loaded != nullptr) *loaded = true;
  store::Container& committed = ib.infobase_container();
  if (&committed != &ib.change_container() && ib.file().global_counter() == counter) {
    store::RecordItem then(&committed);
    then.Clear();
    then.rec().position = r.position;
    if (store::Item_Load(then, store::kIndex1) != 1 ||
        std::memcmp(then.rec().id.w, item.rec().id.w, sizeof item.rec().id.w) != 0)
      gone();
  }
  r.id = item.rec().id;
  r.level = item.rec().level;
  r.depth = depths != nullptr ? depths->Of(ib, r.level) : DepthOf(ib, r.level);
  r.known = true;
  return r;
}

// The page's record at the index, known.
const PageRecord& RecordOf(Zezuvaze& ib, ServerPage& page, size_t at) {
  return Known(ib, page.records[at], page.counter);
}

// The record's stored text, from its entry at its position (`item`, loaded
// there already when `loaded`): a record that is gone, or another one in
// its place, gives class 5, message 4121.
std::vector<uint8_t> TextOf(Zezuvaze& ib, const PageRecord& record, store::RecordItem& item, bool loaded) {
  store::Container& c = ib.change_container();
  if (!loaded) {
    item.Clear();
    item.rec().position = record.position;
    loaded = store::Item_Load(item, store::kIndex1) == 1;
  }
  if (!loaded || std::memcmp(item.rec().id.w, record.id.w, sizeof record.id.w) != 0) {
    const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4245, kMsgItemIdNotFound, what.c_str(),
                           record.id.w[0], record.id.w[1], record.id.w[2], record.id.w[3]);
  }
  // The text stream lies in the level that holds the entry.
  store::CompressedTextReader reader;
  reader.Open(item.level() ? *item.level() : c, item.rec().text, 0, item.rec().compression,
              ib.Infobase_GetCompressedPreset());
  std::vector<uint8_t> text;
  uint8_t buffer[4096];
  for (size_t n; (n = reader.Read(buffer, sizeof buffer)) > 0;) text.insert(text.end(), buffer, buffer + n);
  return text;
}

// Every record in document order with its level's depth.
RecordList Universe(Zezuvaze& ib) {
  RecordList all;
  std::map<std::vector<uint32_t>, int32_t> depths;
  const int32_t deepest = ib.Infobase_GetLevelCount() + 1;
  std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
      ib.change_container(), store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 0);
  try {
    for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
      const auto& r = static_cast<store::RecordItem&>(*item).rec();
      PageRecord p;
      p.position = r.position;
      p.id = r.id;
      p.level = r.level;
      all.push_back(p);
    }
  } catch (...) {
    store::ItemRange_FreeChain(range);
    throw;
  }
  store::ItemRange_FreeChain(range);
  for (PageRecord& p : all) {
    if ((p.level.w[0] | p.level.w[1] | p.level.w[2] | p.level.w[3]) == 0) {
      p.depth = deepest;
      continue;
    }
    const std::vector<uint32_t> key(p.level.w, p.level.w + 4);
    auto at = depths.find(key);
    if (at == depths.end()) at = depths.emplace(key, ib.Infobase_FindLevel(p.level)).first;
    p.depth = at->second;
  }
  return all;
}

// ---- Building pages ----

constexpr uint32_t kPageSetHits = kPageSetHitRecords | kPageSetHitParts | kPageSetHitPartHeadings;

// True when the item's records are the query's and its sections' headings
// alone: it needs no walk of the infobase. The parts holding hits are all
// the records of those sections when the query is partitioned, else the
// hits themselves.
bool HitsOnly(const PageItemDescription& item, const QueryOutcome& outcome) {
  if (item.sets == 0 || (item.sets & ~kPageSetHits) != 0) return false;
  return (item.sets & kPageSetHitParts) == 0 || outcome.sections.empty();
}

// The records inside the sections, of those listed.
RecordList InsideSections(const RecordList& all, const SectionList& sections) {
  RecordList out;
  for (const Section& s : sections) {
    bool equal = false;
    for (size_t at = Lower(all, s.start, &equal);
         at < all.size() && store::Tumbler_Compare(all[at].position, s.end) < 0; ++at)
      out.push_back(all[at]);
  }
  return out;
}

// The sections' first records (their headings), by their positions.
RecordList SectionHeads(const SectionList& sections) {
  RecordList out;
  out.reserve(sections.size());
  for (const Section& s : sections) {
    PageRecord r;
    r.position = s.start;
    r.known = false;
    out.push_back(r);
  }
  return out;
}

RecordList ItemSet(const PageItemDescription& item, const RecordList& all, const ServerPage& page, int32_t levels,
                   const QueryOutcome& outcome) {
  const RecordList& hits = outcome.hits;
  if (item.sets == 0 || (item.sets & kPageSetUniverse) != 0) return all;
  // The query's part: its hits; the records of the sections holding hits
  // (unpartitioned, the hits themselves); those sections' headings (none
  // unpartitioned).
  RecordList part;
  if ((item.sets & kPageSetHitRecords) != 0 ||
      ((item.sets & kPageSetHitParts) != 0 && outcome.sections.empty()))
    part = hits;
  if ((item.sets & kPageSetHitParts) != 0 && !outcome.sections.empty())
    part = Union(part, InsideSections(all, outcome.sections));
  if ((item.sets & kPageSetHitPartHeadings) != 0 && !outcome.sections.empty())
    part = Union(part, SectionHeads(outcome.sections));
  if (HitsOnly(item, outcome)) return part;
  RecordList out;
  const auto tagged = [&](const PageRecord& r) {
    return std::binary_search(page.tags.begin(), page.tags.end(), r.position,
                              [](const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; });
  };
  // Contents levels: down to the item's depth, never the deepest level
  // (the records of the text itself).
  const int32_t depth = std::min<int32_t>(static_cast<int32_t>(std::min<uint32_t>(item.depth, 1u << 30)),
                                          std::max(levels - 1, 1));
  for (const PageRecord& r : all) {
    bool in = false;
    if (item.sets == kPageSetNotTagged) in = !tagged(r);
    if ((item.sets & kPageSetTagged) != 0 && tagged(r)) in = true;
    if ((item.sets & kPageSetToc) != 0 && r.depth <= depth && r.depth < levels) in = true;
    if (in) out.push_back(r);
  }
  if (!part.empty()) out = Union(out, part);
  if ((item.sets & kPageSetHitToc) != 0 && !hits.empty()) {
    // The contents records whose branch holds a hit.
    RecordList branches;
    for (size_t at = 0; at < all.size(); ++at) {
      const PageRecord& r = all[at];
      if (r.depth > depth || r.depth >= levels) continue;
      size_t end = at + 1;
      while (end < all.size() && all[end].depth > r.depth) ++end;
      bool equal = false;
      const size_t first = Lower(hits, r.position, &equal);
      if (first < hits.size() &&
          (end >= all.size() || store::Tumbler_Compare(hits[first].position, all[end].position) < 0))
        branches.push_back(r);
    }
    out = Union(out, branches);
  }
  return out;
}

// The sections of a partition level, in document order.
SectionList LevelSections(Zezuvaze& ib, const RecordId& level) {
  InfobaseQueryView view(ib);
  sys::LockGuard<sys::FairCriticalSection> global(Shell_EnterExport()->query_lock);
  std::unique_ptr<query::RangeSet> ranges = query::Infobase_GetRangeSet(view, level);
  SectionList out = ReadSections(*ranges);
  query::Infobase_CacheRangeSet(view, level, std::move(ranges));
  return out;
}

// The page's sections: those of the query's partition level that hold a
// record of the page, when the page is partitioned.
void Partition(ServerPage& page, Zezuvaze& ib, const QueryOutcome& outcome) {
  ++page.stamp;
  page.sections.clear();
  page.partitioned = page.parsed.partition && !IsZero(outcome.partition);
  if (!page.partitioned || page.records.empty()) return;
  for (const Section& s : LevelSections(ib, outcome.partition)) {
    bool equal = false;
    const size_t at = Lower(page.records, s.start, &equal);
    if (at < page.records.size() && store::Tumbler_Compare(page.records[at].position, s.end) < 0)
      page.sections.push_back(s);
  }
}

void BuildRecords(ServerPage& page, Zezuvaze& ib, const QueryOutcome& outcome);

// What a rebuild of a page replaces, taken out of the page before and put
// back when the rebuild fails: its records (with their item sets and the
// count they were listed at), its sections, its order.
struct PageState {
  bool records_taken = false, sections_taken = false, order_taken = false;
  std::vector<RecordList> item_sets;
  RecordList records;
  bool one_set = false;
  uint32_t counter = 0;
  SectionList sections;
  bool partitioned = false;
  std::vector<uint32_t> shown, place;
};

void TakeRecords(ServerPage& page, PageState& state) {
  state.item_sets = std::move(page.item_sets);
  state.records = std::move(page.records);
  state.one_set = page.one_set;
  state.counter = page.counter;
  state.records_taken = true;
}

void TakeSections(ServerPage& page, PageState& state) {
  state.sections = std::move(page.sections);
  state.partitioned = page.partitioned;
  state.sections_taken = true;
}

void TakeOrder(ServerPage& page, PageState& state) {
  state.shown = std::move(page.shown);
  state.place = std::move(page.place);
  state.order_taken = true;
}

void PutBack(ServerPage& page, PageState& state) noexcept {
  if (state.records_taken) {
    page.item_sets = std::move(state.item_sets);
    page.records = std::move(state.records);
    page.one_set = state.one_set;
    page.counter = state.counter;
  }
  if (state.sections_taken) {
    page.sections = std::move(state.sections);
    page.partitioned = state.partitioned;
  }
  if (state.order_taken) {
    page.shown = std::move(state.shown);
    page.place = std::move(state.place);
  }
  state = PageState{};
}

// Makes the page's records anew. A failure (an I/O error reading the
// records, say) leaves the page showing what it showed before.
void Build(ServerPage& page, Zezuvaze& ib, const QueryOutcome& outcome) {
  PageState was;
  TakeRecords(page, was);
  TakeSections(page, was);
  TakeOrder(page, was);
  try {
    BuildRecords(page, ib, outcome);
  } catch (...) {
    PutBack(page, was);
    throw;
  }
}

void BuildRecords(ServerPage& page, Zezuvaze& ib, const QueryOutcome& outcome) {
  bool walk = false;
  for (const PageItemDescription& item : page.parsed.items) walk = walk || !HitsOnly(item, outcome);
  const RecordList all = walk ? Universe(ib) : RecordList();
  // The contents levels matter only to the items that walk the records.
  const int32_t levels = walk ? ib.Infobase_GetLevelCount() + 1 : 0;
  std::vector<RecordList> sets;
  for (const PageItemDescription& item : page.parsed.items)
    sets.push_back(ItemSet(item, all, page, levels, outcome));
  RecordList records;
  const bool one_set = sets.size() == 1;
  if (one_set) {
    records = std::move(sets.front());
    sets.front() = RecordList();
  } else if (!sets.empty()) {
    if (page.parsed.whole_set) {
      records = sets.front();
    } else {
      for (const RecordList& s : sets) records = Union(records, s);
    }
  }
  page.item_sets = std::move(sets);
  page.records = std::move(records);
  page.one_set = one_set;
  page.counter = outcome.counter;
  Partition(page, ib, outcome);
  Order(page, outcome);
}

// Rebuilds the page; the callback hears of it unless it is the page's first.
void Commit(ServerPage& page, SrvPage handle, ServerBinder& binder, Zezuvaze& ib) {
  Build(page, ib, binder.outcome);
  const bool notify = !page.first_build;
  page.first_build = false;
  if (notify && binder.callback != nullptr) binder.callback(binder.data, handle, kSrvPageReset, 0, 0);
}

// ---- Frames ----

template <class Body>
int32_t BinderFrame(SrvBinder handle, uint32_t* cc, char* err, Body&& body, bool refuse_while_query = true) {
  SrvInfobase infobase = nullptr;
  FrameRules rules;
  rules.refuse_while_query = refuse_while_query;
  if (const int32_t r = Srv_Frame(
          err,
          [&] {
            EngineHold hold(Ktsrv4_EngineLock());
            infobase = BinderOf(handle).infobase;
          },
          rules);
      r != 0)
    return r;
  return InfobaseFrame(
      infobase, cc, err, [&](ServerInfobase& object) { body(BinderOf(handle), object); }, refuse_while_query);
}

template <class Body>
int32_t PageFrame(SrvPage handle, uint32_t* cc, char* err, Body&& body) {
  // The page's binder and infobase found in one frame; both are looked up
  // again with the engine held, as another thread may end them between.
  SrvBinder binder = nullptr;
  SrvInfobase infobase = nullptr;
  if (const int32_t r = Srv_Frame(err,
                                  [&] {
                                    EngineHold hold(Ktsrv4_EngineLock());
                                    binder = PageOf(handle).binder;
                                    infobase = BinderOf(binder).infobase;
                                  });
      r != 0)
    return r;
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    ServerPage& page = PageOf(handle);
    body(page, BinderOf(page.binder), object);
  });
}

SrvPage MakePage(ServerBinder& binder, SrvBinder binder_handle, const char* description, Zezuvaze& ib) {
  auto page = std::make_unique<ServerPage>();
  page->binder = binder_handle;
  page->description = description != nullptr ? description : "";
  page->parsed = BinderPage_ParseDescription(page->description);
  Build(*page, ib, binder.outcome);
  page->first_build = false;
  binder.pages.reserve(binder.pages.size() + 1);
  SrvPage handle = Shell_NewHandle<SrvPage>(SrvHandleKind::kPage, page.get());
  binder.pages.push_back(handle);
  page.release();
  return handle;
}

// Frees at once, or, while an export is at work on the infobase (the end
// came from a client's callback), once the outermost export is done: the
// exports below still hold the object.
void Free(ServerInfobase& object, std::function<void()> free) {
  if (object.busy > 0) object.freed.push_back(std::move(free));
  else free();
}

// True when the sorted positions hold the position.
bool HoldsPosition(const std::vector<Tumbler>& list, const Tumbler& position) {
  return std::binary_search(list.begin(), list.end(), position,
                            [](const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; });
}

// True when this user has the record at the position open for writing:
// its lock is the record handle's, which gives it up at its close.
bool OpenForWriting(Zezuvaze& ib, const Tumbler& position) {
  const std::vector<Tumbler>& open = ib.open_positions();
  return std::any_of(open.begin(), open.end(),
                     [&](const Tumbler& t) { return store::Tumbler_Compare(t, position) == 0; });
}

// Gives up the page's record locks (errors are swallowed: a lock then goes
// with the user's slot).
void UnlockPage(ServerInfobase& object, ServerPage& page) noexcept {
  if (object.ib)
    for (const Tumbler& t : page.locked)
      if (!OpenForWriting(*object.ib, t)) object.ib->Infobase_UnlockRecord(t);
  page.locked.clear();
}

void DestroyPage(ServerInfobase& object, SrvPage handle) {
  auto* page = static_cast<ServerPage*>(Shell_FindObject(handle, SrvHandleKind::kPage));
  if (page == nullptr || !Shell_EndHandle(handle)) return;
  page->ended = true;
  UnlockPage(object, *page);
  Free(object, [page] { delete page; });
}

void DestroyBinder(ServerInfobase& object, SrvBinder handle) {
  auto* binder = static_cast<ServerBinder*>(Shell_FindObject(handle, SrvHandleKind::kBinder));
  if (binder == nullptr || !Shell_EndHandle(handle)) return;
  binder->ended = true;
  for (SrvPage page : binder->pages) DestroyPage(object, page);
  auto& list = object.binders;
  list.erase(std::remove(list.begin(), list.end(), handle), list.end());
  Free(object, [binder] { delete binder; });
}

// The live pages of a binder, taken before callbacks that may end some.
std::vector<SrvPage> LivePages(const ServerBinder& binder) { return binder.pages; }
bool Live(const void* handle, SrvHandleKind kind) { return Shell_FindObject(handle, kind) != nullptr; }

bool BlankQuery(const char* text) {
  return text == nullptr || std::string_view(text).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Counts every node's result and lets the result go: the query map shows
// the counts, and no set of the query outlives its evaluation (a commit or
// a refresh would leave it reading pages that moved).
void KeepCountsOnly(query::QueryTreeNode& node) {
  for (auto& child : node.children) KeepCountsOnly(*child);
  if (node.result && node.count < 0) node.count = node.result->Count();
  node.result.reset();
  node.unrestricted.reset();
}

// Keeps the outcome's hits whose records are there, known. The index found
// the records the committed file holds: a record this user made in a
// destroyed one's place (its position handed out again) is not the one
// found there.
void KeepPresent(Zezuvaze& ib, QueryOutcome& out) {
  const RecordList all = Universe(ib);
  store::Container& committed = ib.infobase_container();
  const auto same_as_committed = [&](const PageRecord& r) {
    if (&committed == &ib.change_container()) return true;
    store::RecordItem then(&committed);
    then.Clear();
    then.rec().position = r.position;
    return store::Item_Load(then, store::kIndex1) == 1 &&
           std::memcmp(then.rec().id.w, r.id.w, sizeof r.id.w) == 0;
  };
  size_t kept = 0;
  for (size_t i = 0; i < out.hits.size(); ++i) {
    bool equal = false;
    const size_t at = Lower(all, out.hits[i].position, &equal);
    if (!equal || !same_as_committed(all[at])) continue;
    out.hits[kept] = all[at];
    if (i < out.positions.size() && kept != i) out.positions[kept] = std::move(out.positions[i]);
    if (i < out.relevance.size()) out.relevance[kept] = out.relevance[i];
    if (i < out.scores.size()) out.scores[kept] = out.scores[i];
    ++kept;
  }
  out.hits.resize(kept);
  if (!out.positions.empty()) out.positions.resize(kept);
  if (!out.relevance.empty()) out.relevance.resize(kept);
  if (!out.scores.empty()) out.scores.resize(kept);
}

// The outcome of an evaluated query: the records of `found` (the root's
// result) in document order with the positions it kept, the sections of
// its partition level that hold them (`sections`, for a query bound to a
// level), and the query itself for its map and its hit terms.
QueryOutcome OutcomeOf(Zezuvaze& ib, InfobaseQueryView& view, std::unique_ptr<query::CompiledQuery> compiled,
                       query::StreamSet* found, query::RecordSet* sections) {
  QueryOutcome out;
  out.counter = ib.file().global_counter();
  if (compiled) out.partition = compiled->bound_id();
  if (sections != nullptr && !IsZero(out.partition)) {
    out.sections = ReadSections(*sections);
    std::sort(out.sections.begin(), out.sections.end(), [](const Section& a, const Section& b) {
      return store::Tumbler_Compare(a.start, b.start) < 0;
    });
  }
  if (found != nullptr && found->Rewind()) {
    const bool positions = found->has_positions();
    int64_t relevance = 0;
    double score = 0;
    const bool ranked = query::Ranking_MemberRelevance(*found, 0, &relevance, &score);
    // Unbound, the root's count is the number of its records.
    if (compiled && compiled->root && compiled->root->count > 0 && IsZero(out.partition))
      out.hits.reserve(static_cast<size_t>(compiled->root->count));
    int32_t member = 0;
    do {
      PageRecord& r = out.hits.emplace_back();
      found->CopyCurrent(&r.position);
      r.known = false;
      const int32_t index = member++;
      if (positions) {
        out.positions.emplace_back();
        found->CurrentPositions(&out.positions.back());
      }
      if (ranked) {
        query::Ranking_MemberRelevance(*found, index, &relevance, &score);
        out.relevance.push_back(static_cast<int32_t>(std::clamp<int64_t>(relevance, 0, 100)));
        out.scores.push_back(score);
      }
    } while (found->Next());
    // An index not brought up to date with the records (this user's
    // changes wait for the commit) may still list records that are gone:
    // the hits are then taken only as far as their records are there.
    if (ib.Infobase_IndexIsStale()) KeepPresent(ib, out);
  }
  if (compiled) {
    if (compiled->root) {
      if (found != nullptr && compiled->root->count < 0) compiled->root->count = found->Count();
      KeepCountsOnly(*compiled->root);
      out.terms = std::make_unique<query::TermMap>(view.Infobase_DefaultTextField());
      out.terms->AddTerms(*compiled->root, view.Infobase_GetLanguageModule());
    }
    compiled->bound_range_set.reset();
    out.compiled = std::move(compiled);
  }
  return out;
}

// The records the query finds, in document order (none for the empty
// query). The text is compiled over the infobase and evaluated whole under
// the process's query lock; a text that does not read raises its error.
QueryOutcome EvaluateQuery(Zezuvaze& ib, const char* text) {
  if (BlankQuery(text)) return {};
  InfobaseQueryView view(ib);
  std::unique_ptr<query::CompiledQuery> compiled = query::Infobase_CompileQuery(view, text);
  sys::FairCriticalSection& lock = Shell_EnterExport()->query_lock;
  lock.Enter();
  struct Leave {
    sys::FairCriticalSection& lock;
    ~Leave() { lock.Leave(); }
  } leave{lock};
  // A text that does not read raises its error, as the evaluator words it.
  if (compiled->has_error()) query::CompiledQuery_EvaluateSet(*compiled, view);
  // As a page asks for it: a ranked query gives its records with their
  // scores, one bound to a level the records inside the sections that hold
  // hits.
  std::unique_ptr<query::StreamSet> found;
  std::unique_ptr<query::RecordSet> sections;
  // Bound to a level, the page's hits are the query's own, found in the
  // same pass beside the sections that hold them.
  query::Query_EvaluatePage(*compiled, view, nullptr, nullptr, &found, &sections);
  query::StreamSet* own = query::Query_BoundHits(*compiled);
  return OutcomeOf(ib, view, std::move(compiled), own != nullptr ? own : found.get(), sections.get());
}

// A query change with a callback: evaluated here by a query object without
// a thread, which tells the client of every step done (1) and of the
// partition level (3) and asks it at every step point (2); an answer of -1
// cancels (class 1, message 1029), and the binder keeps its query.
QueryOutcome EvaluateWithSteps(Zezuvaze& ib, const char* text, SrvQueryProc proc, void* data) {
  if (BlankQuery(text)) return {};
  InfobaseQueryView view(ib);
  sys::FairCriticalSection& lock = Shell_EnterExport()->query_lock;
  {
    // A text that does not read raises its error, as the evaluator words it.
    std::unique_ptr<query::CompiledQuery> compiled = query::Infobase_CompileQuery(view, text);
    if (compiled->has_error()) {
      sys::LockGuard<sys::FairCriticalSection> global(lock);
      query::CompiledQuery_EvaluateSet(*compiled, view);
    }
  }
  struct Relay {
    SrvQueryProc proc;
    void* data;
    static int32_t Note(intptr_t user, int32_t code, intptr_t value) {
      auto* r = reinterpret_cast<Relay*>(user);
      return r->proc(r->data, code, value);
    }
  } relay{proc, data};
  // While it exists every other call is refused (3/1032).
  query::AsyncQuery q(view, lock, Shell_EnterExport()->flags, &Relay::Note, reinterpret_cast<intptr_t>(&relay),
                      false);
  q.SetQuery(text);
  q.EvaluateNow();
  if ((q.state() & query::kAsyncStopNow) != 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4242, kMsgCanceled);
  // The result as the plain change gives it: the query compiled again for
  // its map and hit terms, with the counts of the evaluated one.
  sys::LockGuard<sys::FairCriticalSection> global(lock);
  std::unique_ptr<query::CompiledQuery> again = query::Infobase_CompileQuery(view, text);
  query::CompiledQuery* current = q.current_query();
  if (again->root && current != nullptr && current->root) CopyCounts(*current->root, *again->root);
  query::StreamSet* own = current != nullptr ? query::Query_BoundHits(*current) : nullptr;
  return OutcomeOf(ib, view, std::move(again), own != nullptr ? own : q.result_set(), q.hit_set());
}

// ---- The page reader ----

struct ForwardSink {
  text::RecordTextSink sink;
  SrvRecordTextProc proc;
  void* data;
  int32_t index;
};

int Forward(text::RecordTextSink* sink, const uint8_t* bytes, int32_t count) {
  auto* s = reinterpret_cast<ForwardSink*>(sink);
  return s->proc(s->data, s->index, bytes, count);
}

// What a record's elements need, read before the first byte goes out so
// that a record changed meanwhile is read again whole.
struct RecordData {
  uint32_t version = 0;
  std::vector<uint8_t> text;
  std::string full_heading;
};

std::string HeadingOf(std::span<const uint8_t> text) {
  char buffer[256];
  const uint32_t n = query::RecordText_HeadingText(text, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, n - 1) : std::string();
}

// The headings of the record's parents, outermost first, joined by " \ ":
// a heading joins only while the text is at most 251 characters long, and
// the text is cut at 255.
std::string FullHeading(Zezuvaze& ib, const RecordList& all, const PageRecord& record) {
  bool equal = false;
  size_t at = Lower(all, record.position, &equal);
  std::vector<const PageRecord*> parents;
  int32_t depth = record.depth;
  while (at > 0) {
    const PageRecord& r = all[--at];
    if (r.depth < depth) {
      parents.push_back(&r);
      depth = r.depth;
    }
  }
  std::string out;
  for (auto p = parents.rbegin(); p != parents.rend(); ++p) {
    if (out.size() > 251) break;
    if (!out.empty()) out += " \\ ";
    out += HeadingOf(ib.Infobase_ReadRecordText((*p)->id));
  }
  if (out.size() > 255) out.resize(255);
  return out;
}

// 0 no children, 1 closed, 2 open (its first child shown by the page).
int32_t BranchState(const RecordList& all, const ServerPage& page, const PageRecord& record) {
  bool equal = false;
  const size_t at = Lower(all, record.position, &equal);
  if (!equal || at + 1 >= all.size() || all[at + 1].depth <= record.depth) return 0;
  return Holds(page.records, all[at + 1].position) ? 2 : 1;
}

// The hits in the record's span (the record and every record below it).
uint32_t HitsInSpan(const RecordList& hits, const RecordList& all, const PageRecord& record) {
  if (hits.empty()) return 0;
  bool equal = false;
  const size_t at = Lower(all, record.position, &equal);
  size_t end = at + 1;
  while (end < all.size() && all[end].depth > record.depth) ++end;
  const size_t first = Lower(hits, record.position, &equal);
  const size_t last = end < all.size() ? Lower(hits, all[end].position, &equal) : hits.size();
  return last > first ? static_cast<uint32_t>(last - first) : 0;
}

// The scanner of one export's records, made at the first record scanned
// for hits and kept for the rest, with the words of its last scan.
struct PageScan {
  explicit PageScan(InfobaseQueryView& v) : view(v) {}
  InfobaseQueryView& view;
  query::ScannedWords words;
  std::optional<query::RecordTextScanner> scanner;
};

// The hits of one record as byte ranges of its text: the words and values
// the query's terms match, and the positions its evaluation kept.
struct RecordHits {
  bool hit = false;        // the record is one of the query's
  query::RangeList ranges; // where its hits lie
  // The words of the scan that found them (the page scan's, until its next
  // record), kept when excerpts are placed around them: the text is scanned
  // once for both.
  const query::ScannedWords* words = nullptr;
};

RecordHits HitsOf(const QueryOutcome& outcome, PageScan& scan, const PageRecord& record,
                  std::span<const uint8_t> text, bool keep_words) {
  RecordHits out;
  bool equal = false;
  const size_t at = Lower(outcome.hits, record.position, &equal);
  if (!equal || !outcome.terms) return out;
  out.hit = true;
  std::unique_ptr<query::ListedPositions> kept;
  if (at < outcome.positions.size()) kept = std::make_unique<query::ListedPositions>(outcome.positions[at]);
  query::HitSink sink(out.ranges, kept.get(), *outcome.terms);
  scan.words.Restart(&sink);
  if (!scan.scanner) scan.scanner.emplace(scan.words, scan.view);
  uint32_t total = 0;
  scan.scanner->ScanRecord(text, nullptr, &total);
  scan.words.Done(total);
  if (keep_words) out.words = &scan.words;
  return out;
}

// `parsed` is the page's description as the record began: the client,
// handed the record's bytes in pieces as they are written, may change the
// page meanwhile, and the record is finished as it began.
void WriteRecord(const ServerPage& page, const PageDescription& parsed, const QueryOutcome& outcome,
                 PageScan& scan, const RecordList& all, const PageRecord& record, const RecordData& data,
                 text::TextEncoder& encoder) {
  const RecordList& hits = outcome.hits;
  // The items holding the record, found before its first byte goes out.
  std::vector<char> holds(parsed.items.size(), 0);
  for (size_t i = 0; i < holds.size() && i < page.item_sets.size(); ++i)
    holds[i] = Holds(ItemSetOf(page, i), record.position) ? 1 : 0;
  const tagNFOID id = NfoIdOf(record.id);
  encoder.Put(text::kFifRecordId, reinterpret_cast<intptr_t>(&id), sizeof id);
  encoder.Put(text::kFifRecordValue, static_cast<intptr_t>(data.version), 0);
  const tagNFOID level_record = NfoIdOf(record.level);
  encoder.Put(text::kFifLevelId, reinterpret_cast<intptr_t>(&level_record), sizeof level_record);
  const bool tagged = std::binary_search(
      page.tags.begin(), page.tags.end(), record.position,
      [](const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; });
  // Found once, for every item that marks or excerpts them.
  std::optional<RecordHits> found;
  const auto record_hits = [&]() -> const RecordHits& {
    if (!found) {
      bool excerpts = false;
      for (size_t i = 0; i < parsed.items.size() && !excerpts; ++i) excerpts = parsed.items[i].kwic && holds[i];
      found = HitsOf(outcome, scan, record, data.text, excerpts);
    }
    return *found;
  };
  for (size_t i = 0; i < parsed.items.size(); ++i) {
    if (!holds[i]) continue;
    const PageItemDescription& item = parsed.items[i];
    // The hit toggles of the item's texts: none unless it asks for them
    // and the query has hits in the record.
    const auto marks = [&]() -> const query::RangeList* {
      if (!item.highlight) return nullptr;
      const RecordHits& h = record_hits();
      return h.hit && !h.ranges.empty() ? &h.ranges : nullptr;
    };
    for (const PageElement& e : item.elements) {
      switch (e.keyword) {
        case query::kIncludeRelevanceWt: {
          // The record's weight in a ranked result, 0 in any other.
          int32_t weight = 0;
          bool equal = false;
          const size_t at = Lower(hits, record.position, &equal);
          if (equal && at < outcome.relevance.size()) weight = outcome.relevance[at];
          if (!equal && !outcome.relevance.empty()) {
            // A section's heading weighs as the section's best hit.
            const size_t s = SectionAfter(outcome.sections, record.position);
            if (s < outcome.sections.size() &&
                store::Tumbler_Compare(outcome.sections[s].start, record.position) == 0) {
              std::vector<double> scores;
              std::vector<int32_t> weights;
              SectionScores(outcome, &scores, &weights);
              weight = weights[s];
            }
          }
          encoder.Put(text::kFifRelevance, weight, 0);
          break;
        }
        case query::kIncludeHitCount:
          encoder.Put(text::kFifHitCount, HitsInSpan(hits, all, record), 0);
          break;
        case query::kIncludeBranchInfo:
          encoder.Put(text::kFifBranchInfo, BranchState(all, page, record), 0);
          break;
        case query::kIncludeTag:
          if (tagged) encoder.Put(text::kFifTagged, 1, 0);
          break;
        case query::kIncludeTocTag:
          if (tagged) encoder.Put(text::kFifTocTag, 1, 0);
          break;
        case query::kIncludeFullHeading:
          encoder.Put(text::kFifFullHeading, reinterpret_cast<intptr_t>(data.full_heading.data()),
                      static_cast<intptr_t>(data.full_heading.size()));
          encoder.Put(text::kFifPageMark, 0, 0);
          break;
        case query::kIncludeHeading: {
          const std::string heading = HeadingOf(data.text);
          encoder.Put(text::kFifHeading, 1, 0);
          if (!heading.empty())
            encoder.Put(text::kFifText, reinterpret_cast<intptr_t>(heading.data()),
                        static_cast<intptr_t>(heading.size()));
          encoder.Put(text::kFifHeading, 0, 0);
          encoder.Put(text::kFifPageMark, 0, 0);
          break;
        }
        case query::kIncludeFullText:
          query::HitText_Extract(data.text, query::HitTextOptions{}, marks(), nullptr, encoder);
          break;
        case query::kIncludeField: {
          query::HitTextOptions options;
          options.whole = false;
          options.fields = std::span<const query::ItemId>(&e.field, 1);
          query::HitText_Extract(data.text, options, marks(), nullptr, encoder);
          break;
        }
        case query::kIncludeKwic:
        case query::kIncludeKwik: {
          // The excerpts: each hit with `width` words on either side, kept
          // within its paragraph; without hits a lone page mark.
          query::HitTextOptions options;
          options.whole = false;
          const RecordHits& h = record_hits();
          query::RangeList excerpts;
          if (h.hit && !h.ranges.empty()) {
            // The hits as word positions, each range its first word and
            // the words after it.
            query::RangeList words;
            for (const query::TextRange& r : h.ranges.ranges())
              words.Add(r.position, r.position + r.further + 1, r.position, r.further, false);
            if (h.words) {
              HitRanges_Build(excerpts, *h.words, words, e.width);
            } else {
              HitRanges_Build(excerpts, scan.view, data.text, words, e.width);
            }
          }
          query::HitText_Extract(data.text, options, marks(), excerpts.empty() ? nullptr : &excerpts, encoder);
          break;
        }
        default:
          // The reconcile states of shadows.
          break;
      }
    }
  }
}

bool NeedsFullHeading(const ServerPage& page, const PageRecord& record) {
  for (size_t i = 0; i < page.parsed.items.size(); ++i)
    for (const PageElement& e : page.parsed.items[i].elements)
      if (e.keyword == query::kIncludeFullHeading && Holds(ItemSetOf(page, i), record.position)) return true;
  return false;
}

// The end of the record's span in document order: the index in `all` of
// the next record as far out as it or further (all.size() for none).
size_t SpanEnd(const RecordList& all, size_t at) {
  size_t end = at + 1;
  while (end < all.size() && all[end].depth > all[at].depth) ++end;
  return end;
}

// The record at `position` in the universe; false when it is not there.
bool UniverseIndex(const RecordList& all, const Tumbler& position, size_t* at) {
  bool equal = false;
  *at = Lower(all, position, &equal);
  return equal;
}

// The item that branches open and close in: the last contents item, from
// the last towards the second; the first when none is.
size_t BranchItem(const ServerPage& page) {
  for (size_t i = page.parsed.items.size(); i-- > 1;)
    if ((page.parsed.items[i].sets & (kPageSetToc | kPageSetHitToc)) != 0) return i;
  return 0;
}

// The page's records again from its items' sets (step 2 of a build).
void Recombine(ServerPage& page, Zezuvaze& ib, const QueryOutcome& outcome) {
  if (!page.one_set) {
    RecordList records;
    if (!page.item_sets.empty()) {
      if (page.item_sets.size() == 1 || page.parsed.whole_set) {
        records = page.item_sets.front();
      } else {
        for (const RecordList& s : page.item_sets) records = Union(records, s);
      }
    }
    page.records = std::move(records);
  }
  Partition(page, ib, outcome);
  Order(page, outcome);
}

void Notify(ServerBinder& binder, SrvPage page, int32_t kind, int32_t value, int32_t flag) {
  if (binder.callback != nullptr) binder.callback(binder.data, page, kind, value, flag);
}

// Applies the binder's query: pages that show hits are rebuilt (kind 2),
// the others that mark hits are told that their hits changed (kind 3),
// each page told before the next is made (a callback may change the file
// that later pages show).
//
// A page that fails to build makes the change no change: the binder gets
// its old query back, every page made in the pass its old records,
// sections and order (unless a callback changed the page again since), and
// the pages already told of the change are told again.
void ApplyQuery(ServerBinder& binder, SrvBinder, Zezuvaze& ib, std::string query,
                QueryOutcome outcome) {
  std::string old_query = std::exchange(binder.query, std::move(query));
  QueryOutcome old_outcome = std::exchange(binder.outcome, std::move(outcome));
  // The pages taken before callbacks that may end the binder or some of
  // them: those ended are marked, and their objects stay until the export
  // is done.
  struct Change {
    SrvPage handle;
    ServerPage* page;
    PageState was;
    uint64_t stamp = 0;  // the page's stamp once made in this pass
    int32_t told = 0;    // the kind the client was told of, or 0
  };
  std::vector<Change> changes;
  for (SrvPage handle : binder.pages)
    if (auto* p = static_cast<ServerPage*>(Shell_FindObject(handle, SrvHandleKind::kPage)))
      changes.push_back(Change{handle, p, {}, 0, 0});
  // A callback may also close the binder's infobase or end its session:
  // the binder's handle lives until the infobase's object goes, but the
  // pages after it are neither made nor told of the change.
  const auto gone = [&binder] { return binder.ended || !Live(binder.infobase, SrvHandleKind::kInfobase); };
  size_t at = 0;
  try {
    for (; at < changes.size(); ++at) {
      if (gone()) return;
      Change& c = changes[at];
      if (c.page->ended) continue;
      ServerPage& page = *c.page;
      if (page.parsed.hit_oriented) {
        TakeRecords(page, c.was);
        TakeSections(page, c.was);
        TakeOrder(page, c.was);
        BuildRecords(page, ib, binder.outcome);
        c.stamp = page.stamp;
        const bool notify = !page.first_build;
        page.first_build = false;
        if (notify && binder.callback != nullptr) {
          c.told = kSrvPageReset;
          Notify(binder, c.handle, kSrvPageReset, 0, 0);
        }
        continue;
      }
      // The query's partition level may have changed with it, and so may
      // the order of a page that sorts by relevance: a new order is a new
      // page for the client (kind 2), not changed hits alone.
      if (page.parsed.partition) {
        TakeSections(page, c.was);
        Partition(page, ib, binder.outcome);
      }
      bool reordered = false;
      if (page.parsed.relevance) {
        TakeOrder(page, c.was);
        Order(page, binder.outcome);
        reordered = page.shown != c.was.shown;
      }
      c.stamp = page.stamp;
      const int32_t kind = reordered                                         ? kSrvPageReset
                           : page.parsed.partition || page.parsed.needs_hits ? kSrvPageChanged
                                                                             : 0;
      if (kind != 0 && binder.callback != nullptr) {
        c.told = kind;
        Notify(binder, c.handle, kind, 0, kind == kSrvPageReset ? 0 : -1);
      }
    }
  } catch (...) {
    binder.query = std::move(old_query);
    binder.outcome = std::move(old_outcome);
    if (binder.ended) throw;
    std::vector<const Change*> retell;
    for (size_t i = 0; i <= at && i < changes.size(); ++i) {
      Change& c = changes[i];
      // The failing page is put back whatever its stamp: it was not made.
      if (i < at && c.page->stamp != c.stamp) continue;
      PutBack(*c.page, c.was);
      if (c.told != 0) retell.push_back(&c);
    }
    for (const Change* c : retell) {
      if (gone()) break;
      if (c->page->ended) continue;
      Notify(binder, c->handle, c->told, 0, c->told == kSrvPageReset ? 0 : -1);
    }
    throw;
  }
}

// A query runs on the index as it is: at access level 1 and up the index is
// brought up to date first, without progress. The update indexes what the
// file holds and writes it at once: with changes not yet committed it waits
// for the commit, which brings them in.
void UpdateStaleIndex(ServerInfobase& object) {
  Zezuvaze& ib = *object.ib;
  if (ib.access_level() >= 1 && !object.modified && ib.open_items() == 0 && ib.Infobase_IndexIsStale())
    Ktsrv4_UpdateIndex(object, ClientProgress{});
}

// True when the stored text holds a bookmark (or destination) mark of the
// identifier.
bool HoldsMark(std::span<const uint8_t> text, int32_t element, const tagNFOID& id) {
  struct Search {
    int32_t element;
    const tagNFOID* id;
    bool found = false;
    static int Element(void* client, int32_t code, intptr_t ptr, intptr_t) {
      auto* s = static_cast<Search*>(client);
      if (code == s->element && std::memcmp(reinterpret_cast<const tagNFOID*>(ptr)->w, s->id->w, 16) == 0) {
        s->found = true;
        return 0;
      }
      return 1;
    }
  } search{element, &id};
  const std::span<const uint8_t> chain[1] = {text};
  text::TextDecoder decode(&Search::Element, &search, text::TextChain(chain));
  return search.found;
}

// The binders whose asynchronous query exists, so that the library's end
// can stop their workers. Under the engine lock.
std::vector<SrvBinder>& AsyncBinders() {
  // Never destroyed: the library's detach may still look at it.
  static auto* binders = new std::vector<SrvBinder>;
  return *binders;
}

void ForgetAsync(SrvBinder handle) {
  auto& list = AsyncBinders();
  list.erase(std::remove(list.begin(), list.end(), handle), list.end());
}

// Marks the process while a query object exists: every other call is
// refused (3/1032) until it goes.
struct QueryRunning {
  ShellProcess* process;
  explicit QueryRunning(ShellProcess* p) : process(p) { process->flags.fetch_or(kSrvProcQueryRunning); }
  ~QueryRunning() { process->flags.fetch_and(~kSrvProcQueryRunning); }
  QueryRunning(const QueryRunning&) = delete;
  QueryRunning& operator=(const QueryRunning&) = delete;
};

}  // namespace

void Ktsrv4_RebuildBinders(ServerInfobase& object) {
  const std::vector<SrvBinder> binders = object.binders;
  for (SrvBinder handle : binders) {
    if (object.closed || !Live(handle, SrvHandleKind::kBinder)) continue;
    ServerBinder& binder = BinderOf(handle);
    binder.outcome = EvaluateQuery(*object.ib, binder.query.c_str());
    for (SrvPage page : LivePages(binder)) {
      if (object.closed || !Live(handle, SrvHandleKind::kBinder)) break;
      if (Live(page, SrvHandleKind::kPage)) Commit(PageOf(page), page, binder, *object.ib);
    }
  }
}

bool Ktsrv4_PageHoldsRecord(ServerInfobase& object, const Tumbler& position) {
  for (SrvBinder handle : object.binders) {
    if (!Live(handle, SrvHandleKind::kBinder)) continue;
    for (SrvPage page : LivePages(BinderOf(handle)))
      if (Live(page, SrvHandleKind::kPage) && HoldsPosition(PageOf(page).locked, position)) return true;
  }
  return false;
}

void Ktsrv4_RecordDestroyed(ServerInfobase& object, const Tumbler& position) noexcept {
  const auto mark = [&](RecordList& list) {
    bool equal = false;
    const size_t at = Lower(list, position, &equal);
    if (equal && !list[at].known) list[at].gone = true;
  };
  try {
    for (SrvBinder handle : object.binders) {
      auto* binder = static_cast<ServerBinder*>(Shell_FindObject(handle, SrvHandleKind::kBinder));
      if (binder == nullptr) continue;
      mark(binder->outcome.hits);
      for (SrvPage page : binder->pages) {
        auto* p = static_cast<ServerPage*>(Shell_FindObject(page, SrvHandleKind::kPage));
        if (p == nullptr) continue;
        // The records are in document order; the order shown is kept apart.
        mark(p->records);
        for (RecordList& set : p->item_sets) mark(set);
      }
    }
  } catch (...) {
    // The process's state is going: so are its binders.
  }
}

void Ktsrv4_StopAsyncQueries() noexcept {
  if (BinderAsync::InCallback()) return;
  {
    EngineHold hold(Ktsrv4_EngineLock());
    if (AsyncBinders().empty()) return;
  }
  std::vector<std::unique_ptr<BinderAsync>> taken;
  try {
    {
      EngineHold hold(Ktsrv4_EngineLock());
      for (SrvBinder handle : AsyncBinders()) {
        auto* b = static_cast<ServerBinder*>(Shell_FindObject(handle, SrvHandleKind::kBinder));
        if (b != nullptr && b->async) taken.push_back(std::move(b->async));
      }
      AsyncBinders().clear();
    }
    // Without the engine: a notification under way may call in (and then
    // finds no query on its binder).
    for (auto& async : taken) async->query->Stop(true);
  } catch (...) {
  }
  EngineHold hold(Ktsrv4_EngineLock());
  for (auto& async : taken) {
    try {
      async.reset();
    } catch (...) {
    }
  }
}

// The process's end tears the shell's state down from a handler of its
// own, before this library's detach hook runs: running workers are stopped
// there first.
[[maybe_unused]] const bool g_stops_at_detach = Shell_OnDetach(&Ktsrv4_StopAsyncQueries);

void Ktsrv4_CloseBinders(ServerInfobase& object) noexcept {
  const std::vector<SrvBinder> open = object.binders;
  for (SrvBinder binder : open) {
    try {
      DestroyBinder(object, binder);
    } catch (...) {
    }
  }
  object.binders.clear();
}

}  // namespace kelto::api

using namespace kelto;
using namespace kelto::api;

extern "C" {

int32_t Srv_CreateBinder(SrvInfobase infobase, const char* query, int32_t count, const char* const* descriptions,
                         SrvPageProc page_proc, void* page_data, SrvPage* pages, SrvBinder* binder, uint32_t* cc,
                         char* err) {
  return InfobaseFrame(infobase, cc, err, [&](ServerInfobase& object) {
    if (binder == nullptr || count < 0 || (count > 0 && (descriptions == nullptr || pages == nullptr)))
      BadArgument(4201);
    UpdateStaleIndex(object);
    auto made = std::make_unique<ServerBinder>();
    made->infobase = infobase;
    made->query = query != nullptr ? query : "";
    made->outcome = EvaluateQuery(*object.ib, query);
    made->callback = page_proc;
    made->data = page_data;
    object.binders.reserve(object.binders.size() + 1);
    SrvBinder handle = Shell_NewHandle<SrvBinder>(SrvHandleKind::kBinder, made.get());
    ServerBinder& b = *made.release();
    object.binders.push_back(handle);
    if (!BlankQuery(query)) Ktsrv4_LogQuery(object, b.query);
    try {
      for (int32_t i = 0; i < count; ++i) pages[i] = MakePage(b, handle, descriptions[i], *object.ib);
    } catch (...) {
      DestroyBinder(object, handle);
      for (int32_t i = 0; i < count; ++i) pages[i] = nullptr;
      throw;
    }
    *binder = handle;
  });
}

void Srv_DestroyBinder(SrvBinder binder) {
  Srv_QuietFrame([&] {
    EngineHold hold(Ktsrv4_EngineLock());
    auto* b = static_cast<ServerBinder*>(Shell_FindObject(binder, SrvHandleKind::kBinder));
    if (b == nullptr) return;
    auto* object = static_cast<ServerInfobase*>(Shell_FindObject(b->infobase, SrvHandleKind::kInfobase));
    if (object != nullptr) DestroyBinder(*object, binder);
  });
}

int32_t Srv_AddPage(SrvBinder binder, const char* description, SrvPage* page, uint32_t* cc, char* err) {
  return BinderFrame(binder, cc, err, [&](ServerBinder& b, ServerInfobase& object) {
    if (page == nullptr) BadArgument(4202);
    *page = MakePage(b, binder, description, *object.ib);
  });
}

int32_t Srv_RemovePage(SrvPage page, void*, char* err) {
  return PageFrame(page, nullptr, err, [&](ServerPage&, ServerBinder& b, ServerInfobase& object) {
    b.pages.erase(std::remove(b.pages.begin(), b.pages.end(), page), b.pages.end());
    DestroyPage(object, page);
  });
}

int32_t Srv_ChangePage(SrvPage page, const char* description, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder& b, ServerInfobase& object) {
    const std::string text = description != nullptr ? description : "";
    if (text == p.description) {
      Commit(p, page, b, *object.ib);
      return;
    }
    // Parsed first: a description that does not read leaves the page as it
    // was; so does a rebuild that fails, which keeps the old records.
    PageDescription parsed = BinderPage_ParseDescription(text);
    std::string old_text = std::exchange(p.description, text);
    PageDescription old_parsed = std::exchange(p.parsed, std::move(parsed));
    try {
      Commit(p, page, b, *object.ib);
    } catch (...) {
      p.description = std::move(old_text);
      p.parsed = std::move(old_parsed);
      throw;
    }
  });
}

int32_t Srv_GetPageDescription(SrvPage page, char* buffer, int32_t size, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase&) {
    if (buffer == nullptr || size <= 0) BadArgument(4203);
    const size_t n = std::min(p.description.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, p.description.data(), n);
    buffer[n] = '\0';
  });
}

int32_t Srv_GetCount(SrvPage page, SrvCountRecord* count, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder& b, ServerInfobase&) {
    if (count == nullptr || count->size < sizeof *count)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4204, kMsgInvalidData);
    SrvCountRecord r{};
    r.size = sizeof r;
    r.records = static_cast<uint32_t>(p.records.size());
    r.hit_records = static_cast<uint32_t>(b.hits.size());
    // Unpartitioned, every record stands for its own section.
    r.total = p.partitioned ? static_cast<uint32_t>(p.sections.size()) : r.records;
    r.hit_partitions = b.outcome.sections.empty() ? r.hit_records : static_cast<uint32_t>(b.outcome.sections.size());
    r.tagged = static_cast<uint32_t>(p.tags.size());
    std::memcpy(count, &r, sizeof r);
  });
}

int32_t Srv_GetLocation(SrvPage page, int32_t index, SrvLocationRecord* location, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder& b, ServerInfobase&) {
    if (location == nullptr || location->size < sizeof *location)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4205, kMsgInvalidData);
    if (index < 0 || static_cast<size_t>(index) >= p.records.size()) EndOfData(4206);
    SrvLocationRecord r{};
    r.size = sizeof r;
    // The hit nearest the record: the record itself (1), the next one
    // after it (0), or, past the last hit, the last one (2); the sections
    // likewise. Unpartitioned, the page's section is the record itself.
    const Tumbler& position = p.records[Shown(p, static_cast<size_t>(index))].position;
    if (!b.hits.empty()) {
      bool equal = false;
      const size_t at = Lower(b.hits, position, &equal);
      if (equal) {
        r.hit = static_cast<uint32_t>(at) + 1;
        r.hit_relation = 1;
      } else if (at < b.hits.size()) {
        r.hit = static_cast<uint32_t>(at) + 1;
        r.hit_relation = 0;
      } else {
        r.hit = static_cast<uint32_t>(b.hits.size());
        r.hit_relation = 2;
      }
    }
    if (p.partitioned) {
      Locate(p.sections, position, &r.record, &r.unused);
    } else {
      r.record = static_cast<uint32_t>(index) + 1;
      r.unused = 1;
    }
    if (!b.outcome.sections.empty()) {
      Locate(b.outcome.sections, position, &r.partition, &r.partition_relation);
    } else {
      r.partition = r.hit;
      r.partition_relation = r.hit_relation;
    }
    std::memcpy(location, &r, sizeof r);
  });
}

int32_t Srv_GetRecordID(SrvPage page, int32_t index, tagNFOID* id, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase& object) {
    if (id == nullptr) BadArgument(4207);
    if (index < 0 || static_cast<size_t>(index) >= p.records.size()) EndOfData(4208);
    *id = NfoIdOf(RecordOf(*object.ib, p, Shown(p, static_cast<size_t>(index))).id);
  });
}

int32_t Srv_FindRecordByID(SrvPage page, const tagNFOID* id, int32_t* index, int32_t* relation, uint32_t* cc,
                           char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase& object) {
    if (id == nullptr || index == nullptr || relation == nullptr) BadArgument(4209);
    Tumbler position;
    bool found = false;
    Zezuvaze& ib = *object.ib;
    ib.Infobase_RunOperation([&] { found = ib.Infobase_FindRecord(IdOf(*id), &position, nullptr); });
    if (!found) {
      const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4210, kMsgItemIdNotFound, what, id->w[0],
                             id->w[1], id->w[2], id->w[3]);
    }
    bool equal = false;
    const size_t at = Lower(p.records, position, &equal);
    if (equal) {
      *index = static_cast<int32_t>(Place(p, at));
      *relation = 0;
    } else if (at > 0) {
      // Not on the page: the record before it.
      *index = static_cast<int32_t>(Place(p, at - 1));
      *relation = -1;
    } else {
      *index = 0;
      *relation = 1;
    }
  });
}

int32_t Srv_GetRecordVersion(SrvPage page, const tagNFOID* id, uint32_t* version, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage&, ServerBinder&, ServerInfobase& object) {
    if (id == nullptr || version == nullptr) BadArgument(4211);
    Zezuvaze& ib = *object.ib;
    bool found = false;
    ib.Infobase_RunOperation([&] { found = ib.Infobase_FindRecord(IdOf(*id), nullptr, nullptr); });
    if (!found) {
      const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4212, kMsgItemIdNotFound, what, id->w[0],
                             id->w[1], id->w[2], id->w[3]);
    }
    *version = ib.Infobase_GetRecordVersion(IdOf(*id));
  });
}

int32_t Srv_TagRecord(SrvPage page, int32_t flag, int32_t first, int32_t count, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase&) {
    if (first < 0 || static_cast<size_t>(first) >= p.records.size()) EndOfData(4213);
    const size_t n = std::min<size_t>(count < 0 ? 0 : static_cast<size_t>(count), p.records.size() - first);
    const auto less = [](const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; };
    std::vector<Tumbler> chosen;
    for (size_t i = 0; i < n; ++i) chosen.push_back(p.records[Shown(p, first + i)].position);
    std::sort(chosen.begin(), chosen.end(), less);
    std::vector<Tumbler> out;
    if (flag != 0)
      std::set_union(p.tags.begin(), p.tags.end(), chosen.begin(), chosen.end(), std::back_inserter(out), less);
    else
      std::set_difference(p.tags.begin(), p.tags.end(), chosen.begin(), chosen.end(), std::back_inserter(out),
                          less);
    p.tags = std::move(out);
  });
}

int32_t Srv_GetPagePartition(SrvPage page, tagNFOID* level, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage&, ServerBinder& b, ServerInfobase&) {
    if (level == nullptr) BadArgument(4214);
    *level = NfoIdOf(b.outcome.partition);
  });
}

int32_t Srv_ReadPageRecords(SrvPage page, int32_t first, int32_t count, void*, SrvRecordTextProc proc, void* data,
                            uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder& b, ServerInfobase& object) {
    if (proc == nullptr) BadArgument(4215);
    if (first < 0 || static_cast<size_t>(first) >= p.records.size()) EndOfData(4216);
    Zezuvaze& ib = *object.ib;
    const size_t n = std::min<size_t>(count < 0 ? 0 : static_cast<size_t>(count), p.records.size() - first);
    RecordList all;
    bool all_read = false;
    InfobaseQueryView view(ib);
    PageScan scan(view);
    Depths depths;
    std::optional<PageDescription> parsed;
    std::string parsed_text;
    for (size_t i = 0; i < n; ++i) {
      // The client, called after each record, may have removed the page,
      // closed its infobase (the page goes with it), or rebuilt it shorter.
      if (p.ended || object.closed || first + i >= p.records.size()) break;
      PageRecord record;
      RecordData d;
      // Everything the record's elements need is read before its first
      // byte goes out: a record that another user changed meanwhile (class
      // 7) is read again from the start, and the client never sees part of
      // one.
      for (int attempt = 0;; ++attempt) {
        try {
          store::RecordItem item(&ib.change_container());
          bool loaded = false;
          record = Known(ib, p.records[Shown(p, first + i)], p.counter, &item, &loaded, &depths);
          d.version = ib.Infobase_GetRecordVersion(record.id);
          d.text = TextOf(ib, record, item, loaded);
          if (NeedsFullHeading(p, record)) {
            if (!all_read) all = Universe(ib);
            all_read = true;
            d.full_heading = FullHeading(ib, all, record);
          }
          break;
        } catch (const srv::ServerError& e) {
          if (!Infobase_IsConflict(e) || attempt + 1 >= kConflictRetries) throw;
          ib.Infobase_RefreshAfterConflict();
          all_read = false;
          depths = Depths();
          // The scanner keeps the field settings it read when made: after
          // another user's change they are read again.
          scan.scanner.reset();
        }
      }
      bool branches = false;
      for (const PageItemDescription& item : p.parsed.items)
        for (const PageElement& e : item.elements)
          branches = branches || e.keyword == query::kIncludeBranchInfo || e.keyword == query::kIncludeHitCount;
      if (branches && !all_read) {
        all = Universe(ib);
        all_read = true;
      }
      // The description as the record begins, kept apart from the page's
      // own, which the client may change while the record goes out.
      if (!parsed || p.description != parsed_text) {
        parsed = p.parsed;
        parsed_text = p.description;
      }
      ForwardSink sink{{&Forward}, proc, data, static_cast<int32_t>(first + i)};
      text::TextEncoder encoder;
      encoder.Start(&sink.sink, nullptr, true);
      WriteRecord(p, *parsed, b.outcome, scan, all, record, d, encoder);
      encoder.Destroy();
      if (proc(data, sink.index, nullptr, 0) == 0)
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4217, kMsgCanceled);
    }
  });
}

int32_t Srv_LockPageRecords(SrvPage page, int32_t first, int32_t count, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase& object) {
    if (first < 0 || static_cast<size_t>(first) >= p.records.size()) EndOfData(4244);
    const size_t n = std::min<size_t>(count < 0 ? 0 : static_cast<size_t>(count), p.records.size() - first);
    RequireWriteAccess(object);
    Zezuvaze& ib = *object.ib;
    // Every record of the range, or none: a record that another user holds
    // (class 1, message 4108 naming that user) gives up the locks taken
    // here before it. Records this user has open for writing are held as
    // they are. Those the page holds already are asked for again: the
    // locks live in this user's slot, which a commit gives up with them
    // (another user may hold them since), and are kept on a refusal.
    std::vector<Tumbler> taken;
    try {
      for (size_t i = 0; i < n; ++i) {
        const Tumbler& at = p.records[Shown(p, first + i)].position;
        if (OpenForWriting(ib, at)) continue;
        const bool held = HoldsPosition(p.locked, at);
        ib.Infobase_LockRecord(at);
        if (!held) taken.push_back(at);
      }
    } catch (...) {
      for (const Tumbler& t : taken) ib.Infobase_UnlockRecord(t);
      throw;
    }
    const auto less = [](const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; };
    std::sort(taken.begin(), taken.end(), less);
    std::vector<Tumbler> merged;
    std::set_union(p.locked.begin(), p.locked.end(), taken.begin(), taken.end(), std::back_inserter(merged), less);
    p.locked = std::move(merged);
  });
}

int32_t Srv_FindLocation(SrvPage page, int32_t kind, int32_t number, int32_t* index, int32_t* relation,
                         uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder& b, ServerInfobase&) {
    if (index == nullptr || relation == nullptr) BadArgument(4218);
    *index = 0;
    *relation = 1;
    if (kind < 0 || kind > 3) return;
    // Kind 0: the start of the page's section `number` (from 1); 1: of the
    // query's section holding hits; 3: the first hit in that section; 2:
    // hit `number` of the query. Without the sections asked for, every
    // kind finds hit `number`.
    const size_t n = number < 1 ? SIZE_MAX : static_cast<size_t>(number - 1);
    const SectionList* sections = nullptr;
    if (kind == 0 && p.partitioned) sections = &p.sections;
    if ((kind == 1 || kind == 3) && !b.outcome.sections.empty()) sections = &b.outcome.sections;
    Tumbler key;
    if (sections != nullptr) {
      if (n >= sections->size()) EndOfData(4219);
      key = (*sections)[n].start;
      if (kind == 3) {
        bool equal = false;
        const size_t hit = Lower(b.hits, key, &equal);
        if (hit < b.hits.size()) key = b.hits[hit].position;
      }
    } else {
      if (n >= b.hits.size()) EndOfData(4219);
      key = b.hits[n].position;
    }
    bool equal = false;
    const size_t at = Lower(p.records, key, &equal);
    if (equal) {
      *index = static_cast<int32_t>(Place(p, at));
      *relation = 0;
    } else if (at > 0) {
      *index = static_cast<int32_t>(Place(p, at - 1));
      *relation = -1;
    }
  });
}

int32_t Srv_MapRecord(SrvPage page, int32_t index, SrvPage other, int32_t* other_index, int32_t* relation,
                      uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase&) {
    if (other_index == nullptr || relation == nullptr) BadArgument(4220);
    if (index < 0 || static_cast<size_t>(index) >= p.records.size()) EndOfData(4221);
    const ServerPage& o = PageOf(other);
    bool equal = false;
    const size_t at = Lower(o.records, p.records[Shown(p, static_cast<size_t>(index))].position, &equal);
    *other_index = static_cast<int32_t>(at < o.records.size() ? Place(o, at) : o.records.size());
    *relation = equal ? 0 : 1;
    if (!equal && at > 0) {
      *other_index = static_cast<int32_t>(Place(o, at - 1));
      *relation = -1;
    }
  });
}

int32_t Srv_TagChildren(SrvPage page, int32_t index, int32_t flag, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase& object) {
    std::vector<Tumbler> branch;
    if (index == -1) {
      for (const PageRecord& r : p.records) branch.push_back(r.position);
    } else {
      if (index < 0 || static_cast<size_t>(index) >= p.records.size()) EndOfData(4222);
      const RecordList all = Universe(*object.ib);
      size_t at = 0;
      if (UniverseIndex(all, p.records[Shown(p, static_cast<size_t>(index))].position, &at)) {
        // The record with every record below it.
        for (size_t i = at, end = SpanEnd(all, at); i < end; ++i) branch.push_back(all[i].position);
      }
    }
    const auto less = [](const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; };
    std::vector<Tumbler> out;
    if (flag != 0)
      std::set_union(p.tags.begin(), p.tags.end(), branch.begin(), branch.end(), std::back_inserter(out), less);
    else
      std::set_difference(p.tags.begin(), p.tags.end(), branch.begin(), branch.end(), std::back_inserter(out),
                          less);
    p.tags = std::move(out);
  });
}

int32_t Srv_AddChildren(SrvPage page, int32_t index, int32_t all_levels, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder& b, ServerInfobase& object) {
    if (index < 0 || static_cast<size_t>(index) >= p.records.size()) EndOfData(4223);
    if (p.item_sets.empty()) return;
    const PageRecord record = RecordOf(*object.ib, p, Shown(p, static_cast<size_t>(index)));
    const RecordList all = Universe(*object.ib);
    const size_t item = BranchItem(p);
    RecordList children;
    size_t at = 0;
    if (UniverseIndex(all, record.position, &at)) {
      // Every record below it, or its children: those with no record
      // further out between it and them.
      int32_t boundary = INT32_MAX;
      for (size_t i = at + 1, end = SpanEnd(all, at); i < end; ++i) {
        if (all_levels != 0 || all[i].depth <= boundary) children.push_back(all[i]);
        boundary = std::min(boundary, all[i].depth);
      }
    }
    RecordList merged = Union(ItemSetOf(p, item), children);
    if (merged.size() == ItemSetOf(p, item).size()) {
      // Nothing more to show: the branch is kept as opened.
      std::vector<RecordId>& expanded = p.expanded;
      expanded.push_back(record.id);
      if (expanded.size() > 50) expanded.erase(expanded.begin());
    }
    SetItemSet(p, item, std::move(merged));
    Recombine(p, *object.ib, b.outcome);
    Notify(b, page, kSrvPageReset, 0, 0);
  });
}

int32_t Srv_RemoveChildren(SrvPage page, int32_t index, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder& b, ServerInfobase& object) {
    if (index < 0 || static_cast<size_t>(index) >= p.records.size()) EndOfData(4224);
    if (p.item_sets.empty()) return;
    const PageRecord record = p.records[Shown(p, static_cast<size_t>(index))];
    const RecordList all = Universe(*object.ib);
    const size_t item = BranchItem(p);
    size_t at = 0;
    if (UniverseIndex(all, record.position, &at)) {
      const RecordList below(all.begin() + static_cast<std::ptrdiff_t>(at + 1),
                             all.begin() + static_cast<std::ptrdiff_t>(SpanEnd(all, at)));
      RecordList kept;
      const RecordList& set = ItemSetOf(p, item);
      std::set_difference(set.begin(), set.end(), below.begin(), below.end(), std::back_inserter(kept), Before);
      SetItemSet(p, item, std::move(kept));
    }
    Recombine(p, *object.ib, b.outcome);
    Notify(b, page, kSrvPageReset, 0, 0);
  });
}

int32_t Srv_GetPagePartitionRange(SrvPage page, const tagNFOID* id, int32_t* first, int32_t* count, uint32_t* cc,
                                  char* err) {
  // Never refused: a client asks it while its query runs.
  SrvBinder binder = nullptr;
  FrameRules rules;
  rules.refuse_while_query = false;
  if (const int32_t r = Srv_Frame(
          err,
          [&] {
            EngineHold hold(Ktsrv4_EngineLock());
            binder = PageOf(page).binder;
            Shell_Object<ServerBinder>(binder, SrvHandleKind::kBinder);
          },
          rules);
      r != 0)
    return r;
  return Srv_Frame(
      err,
      [&] {
        EngineHold hold(Ktsrv4_EngineLock());
        // An asynchronous query's worker may be reading the infobase: it
        // gives way only at its step points.
        sys::LockGuard<sys::FairCriticalSection> global(Shell_EnterExport()->query_lock);
        ServerPage& p = PageOf(page);
        ServerInfobase& object = InfobaseOf(BinderOf(binder).infobase);
        if (id == nullptr || first == nullptr || count == nullptr) BadArgument(4225);
        *first = 0;
        *count = 0;
        if (p.records.empty()) return;
        Zezuvaze& ib = *object.ib;
        Tumbler position;
        bool found = false;
        ib.Infobase_RunOperation([&] { found = ib.Infobase_FindRecord(IdOf(*id), &position, nullptr); });
        if (!found) {
          const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
          srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4226, kMsgItemIdNotFound, what, id->w[0],
                                 id->w[1], id->w[2], id->w[3]);
        }
        // The records of the page in the record's branch (the record and
        // those below it), as the page shows them: the first of them shown
        // and the run of them that follows it.
        Tumbler end;
        ib.Infobase_RunOperation([&] { ib.Infobase_GetSpanEnd(position, &end); });
        bool equal = false;
        const size_t from = Lower(p.records, position, &equal);
        const size_t to = end.count > 0 ? Lower(p.records, end, &equal) : p.records.size();
        if (to > from) {
          size_t shown_first = Place(p, from);
          for (size_t at = from + 1; at < to; ++at) shown_first = std::min(shown_first, Place(p, at));
          size_t run = 0;
          while (shown_first + run < p.records.size()) {
            const size_t at = Shown(p, shown_first + run);
            if (at < from || at >= to) break;
            ++run;
          }
          *first = static_cast<int32_t>(shown_first);
          *count = static_cast<int32_t>(run);
        } else {
          *first = static_cast<int32_t>(from < p.records.size() ? Place(p, from) : from);
        }
        if (cc != nullptr) *cc = ChangeCounter(object);
      },
      rules);
}

int32_t Srv_EnumParents(SrvPage page, const tagNFOID* id, SrvParentProc proc, void* data, uint32_t* cc,
                        char* err) {
  return PageFrame(page, cc, err, [&](ServerPage&, ServerBinder&, ServerInfobase& object) {
    if (id == nullptr) BadArgument(4227);
    Zezuvaze& ib = *object.ib;
    Tumbler position;
    bool found = false;
    ib.Infobase_RunOperation([&] { found = ib.Infobase_FindRecord(IdOf(*id), &position, nullptr); });
    if (!found) {
      const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4228, kMsgItemIdNotFound, what, id->w[0],
                             id->w[1], id->w[2], id->w[3]);
    }
    const RecordList all = Universe(ib);
    size_t at = 0;
    if (!UniverseIndex(all, position, &at) || proc == nullptr) return;
    std::vector<const PageRecord*> parents;
    int32_t depth = all[at].depth;
    while (at > 0) {
      const PageRecord& r = all[--at];
      if (r.depth < depth) {
        parents.push_back(&r);
        depth = r.depth;
      }
    }
    // Outermost first; the headings are read before the first call, so a
    // client that stops early saw only whole entries.
    std::vector<std::string> headings;
    for (auto p = parents.rbegin(); p != parents.rend(); ++p)
      headings.push_back(HeadingOf(ib.Infobase_ReadRecordText((*p)->id)));
    size_t i = 0;
    for (auto p = parents.rbegin(); p != parents.rend(); ++p, ++i) {
      const tagNFOID parent = NfoIdOf((*p)->id);
      const tagNFOID level = NfoIdOf((*p)->level);
      if (proc(data, &parent, &level, headings[i].c_str(), static_cast<int32_t>(headings[i].size())) == 0) break;
    }
  });
}

int32_t Srv_Find(SrvPage page, int32_t type, const tagNFOID* id, int32_t* index, int32_t* not_in_page, uint32_t* cc,
                 char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase& object) {
    if (id == nullptr || index == nullptr) BadArgument(4232);
    // Type 9 is a destination, any other a bookmark: the first record in
    // document order that holds its mark, which the page must show.
    const int32_t element = type == kSrvTypeDestination ? text::kFifDestination : text::kFifBookmark;
    Zezuvaze& ib = *object.ib;
    for (const PageRecord& r : Universe(ib)) {
      if (!HoldsMark(ib.Infobase_ReadRecordText(r.id), element, *id)) continue;
      bool equal = false;
      const size_t at = Lower(p.records, r.position, &equal);
      if (!equal) break;
      *index = static_cast<int32_t>(Place(p, at));
      if (not_in_page != nullptr) *not_in_page = 0;
      return;
    }
    const std::string what = srv::ServerMsg_Text(type == kSrvTypeDestination ? 3010 : 3011);
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4233, kMsgItemIdNotFound, what, id->w[0], id->w[1],
                           id->w[2], id->w[3]);
  });
}

int32_t Srv_LogPageRecords(SrvPage page, int32_t kind, int32_t first, int32_t count, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](ServerPage& p, ServerBinder&, ServerInfobase& object) {
    if (kind != 1 && kind != 2) BadArgument(4229);
    if (first < 0 || static_cast<size_t>(first) >= p.records.size()) EndOfData(4230);
    const size_t n = std::min<size_t>(count < 0 ? 0 : static_cast<size_t>(count), p.records.size() - first);
    for (size_t i = 0; i < n; ++i)
      Ktsrv4_LogRecord(object, kind, NfoIdOf(RecordOf(*object.ib, p, Shown(p, first + i)).id));
  });
}

int32_t Srv_ChangeQuery(SrvBinder binder, const char* text, SrvQueryProc proc, void* data, uint32_t* cc,
                        char* err) {
  return BinderFrame(binder, cc, err, [&](ServerBinder& b, ServerInfobase& object) {
    Zezuvaze& ib = *object.ib;
    if (proc == nullptr) UpdateStaleIndex(object);
    QueryOutcome outcome = proc != nullptr ? EvaluateWithSteps(ib, text, proc, data) : EvaluateQuery(ib, text);
    if (proc != nullptr) {
      // The pass complete: its count, asked again while the client answers
      // 1; 0 applies the query, any other answer cancels it (1029) and the
      // binder keeps its query. Other calls are refused meanwhile.
      int32_t answer = 1;
      {
        QueryRunning running(Shell_EnterExport());
        while (answer == 1) answer = proc(data, 0, static_cast<intptr_t>(outcome.hits.size()));
      }
      if (answer != 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4231, kMsgCanceled);
    }
    Ktsrv4_LogQuery(object, text != nullptr ? text : "");
    ApplyQuery(b, binder, ib, text != nullptr ? text : "", std::move(outcome));
  });
}

int32_t Srv_BeginAsyncQuery(SrvBinder binder, const char* text, SrvQueryProc proc, void* data, uint32_t* cc,
                            char* err) {
  // The frame's refusal comes after the binder's own check: a second
  // asynchronous query on this binder is 1/1032, any other call while one
  // runs 3/1032.
  return BinderFrame(
      binder, cc, err,
      [&](ServerBinder& b, ServerInfobase& object) {
        ShellProcess* process = Shell_EnterExport();
        if (b.async) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4234, kMsgRefusedDuringQuery);
        Shell_CheckRefusal(process);
        if ((process->flags.load() & kSrvProcAsyncAllowed) == 0)
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4235, kMsgThreadFailed);
        UpdateStaleIndex(object);
        auto async = std::make_unique<BinderAsync>(*object.ib, b, proc, data);
        async->query = std::make_unique<query::AsyncQuery>(async->view, process->query_lock, process->flags,
                                                           &BinderAsync::Relay,
                                                           reinterpret_cast<intptr_t>(async.get()), true);
        async->query->set_thread_start([process] {
          // The worker's errors are worded in the client's language.
          Shell_EnterExport();
          Shell_UseMessages(process);
        });
        async->query->SetUniverse(async.get());
        async->text = text != nullptr ? text : "";
        async->query->SetQuery(async->text);
        async->query->Start();
        b.async = std::move(async);
        AsyncBinders().push_back(binder);
      },
      false);
}

int32_t Srv_UpdateAsyncQuery(SrvBinder binder, const char* text, uint32_t* cc, char* err) {
  return BinderFrame(
      binder, cc, err,
      [&](ServerBinder& b, ServerInfobase&) {
        if (!b.async) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4236, kMsgInvalidData);
        // The worker takes the newest text at its next step point.
        std::string newest = text != nullptr ? text : "";
        b.async->query->SetQuery(newest);
        b.async->text = std::move(newest);
      },
      false);
}

int32_t Srv_EndAsyncQuery(SrvBinder binder, int32_t cancel, uint32_t* cc, char* err) {
  FrameRules rules;
  rules.refuse_while_query = false;
  return Srv_Frame(
      err,
      [&] {
        std::unique_ptr<BinderAsync> async;
        SrvInfobase infobase = nullptr;
        {
          EngineHold hold(Ktsrv4_EngineLock());
          ServerBinder& b = BinderOf(binder);
          ServerInfobase& object = InfobaseOf(b.infobase);
          if (cc != nullptr) *cc = ChangeCounter(object);
          if (!b.async) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4237, kMsgInvalidData);
          // From inside its own notification the worker would wait for
          // itself.
          if (BinderAsync::InCallback())
            srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 4238, kMsgRefusedDuringQuery);
          async = std::move(b.async);
          ForgetAsync(binder);
          infobase = b.infobase;
        }
        // The worker is waited for without the engine: its last
        // notifications may call in (an update then finds no query).
        async->query->Stop(cancel != 0);
        EngineHold hold(Ktsrv4_EngineLock());
        ServerInfobase& object = InfobaseOf(infobase);
        InfobaseWork work(&object);
        Zezuvaze& ib = *object.ib;
        QueryOutcome outcome;
        std::string text = async->text;
        if (cancel == 0) {
          query::AsyncQuery& q = *async->query;
          if (q.error_class() != 0) {
            const std::string message = q.error_text();
            const int32_t error_class = q.error_class();
            async.reset();
            srv::ServerError_ThrowText(error_class, srv::kNoSysError, 4240, "%1!s!", message.c_str());
          }
          query::CompiledQuery* current = q.current_query();
          if (current != nullptr && current->has_error()) {
            const std::string message = current->error_text();
            async.reset();
            srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 4241, "%1!s!", message.c_str());
          }
          if (current != nullptr && !BlankQuery(text.c_str())) {
            // The last pass's result, read before the worker goes; the
            // query itself is compiled again for its map and hit terms
            // (the worker's tree holds sets of the pass).
            sys::LockGuard<sys::FairCriticalSection> global(Shell_EnterExport()->query_lock);
            InfobaseQueryView view(ib);
            std::unique_ptr<query::CompiledQuery> again = query::Infobase_CompileQuery(view, text);
            if (again->root && current->root) CopyCounts(*current->root, *again->root);
            query::StreamSet* own = query::Query_BoundHits(*current);
            outcome = OutcomeOf(ib, view, std::move(again), own != nullptr ? own : q.result_set(), q.hit_set());
          }
        }
        async.reset();  // the process's other calls are served again
        if (cancel != 0) return;
        ServerBinder* b = static_cast<ServerBinder*>(Shell_FindObject(binder, SrvHandleKind::kBinder));
        if (b == nullptr) return;
        Ktsrv4_LogQuery(object, text);
        ApplyQuery(*b, binder, ib, std::move(text), std::move(outcome));
        if (cc != nullptr) *cc = ChangeCounter(object);
      },
      rules);
}

int32_t Srv_EnumQueryMap(SrvBinder binder, SrvQueryMapProc proc, void* data, uint32_t* cc, char* err) {
  return BinderFrame(
      binder, cc, err,
      [&](ServerBinder& b, ServerInfobase& object) {
        if (proc == nullptr) BadArgument(4239);
        InfobaseQueryView view(*object.ib);
        sys::LockGuard<sys::FairCriticalSection> global(Shell_EnterExport()->query_lock);
        // The running query's map while the worker has one (it stands at a
        // step point or between passes while this lock is held), else the
        // binder's.
        query::CompiledQuery* map = b.async ? b.async->query->current_query() : nullptr;
        if (map == nullptr) map = b.outcome.compiled.get();
        if (map == nullptr) return;
        if (map->has_error()) {
          proc(data, 0, 0, map->error_text().c_str(), -1);
          return;
        }
        struct Relay {
          SrvQueryMapProc proc;
          void* data;
          static int32_t Element(void* user, int32_t kind, int32_t visited, const char* text, int32_t count) {
            auto* r = static_cast<Relay*>(user);
            return r->proc(r->data, kind, visited, text, count);
          }
        } relay{proc, data};
        query::QueryMap_Enumerate(*map, view, &Relay::Element, &relay);
      },
      false);
}

}  // extern "C"

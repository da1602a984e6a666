// KtSrv3's binders and pages: every set of records a page shows is an
// engine hit list, made and combined by engine calls and shared by
// reference. A page is parsed from its description, built from the
// binder's query hits and partition, and committed; counts, locations,
// record ids, tags and the opening of contents branches answer from its
// lists.
//
// Locations 5900-5949.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_msg.h"
#include "server/api/pages/page_description.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/query/bracket_tokenizer.h"
#include "server/legacy/ktsrv3/ktsrv3_binders.h"
#include "server/legacy/ktsrv3/ktsrv3_pages.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/v3_hitlist_edits.h"
#include "server/legacy/v3_hitlist_methods.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_levels.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/v3_record_id.h"
#include "server/legacy/v3_records.h"

namespace kelto::legacy {

namespace {

// Turns page descriptions and queries into engine hit lists and answers the page exports from
// them. A binder holds the committed query hits and partition hits, and its pages derive their
// record sets from these. Changes take two steps: Build fills the new_ fields and may throw, then
// Commit moves them into place and tells the client, so a failed build leaves the shown state
// alone. V3Binder_Apply does this across a binder's pages when its query is applied. The
// infobase's lock guards its caches and its list of binders and is not held during engine calls.
constexpr uint32_t kMsgUnreliableIds = 1023;  // "Infobases built before v3.1 have unreliable record IDs."
// Bound of the infobase's cache of keys and ids. New entries go in at the front and the one at the
// back is dropped; a cache hit does not move an entry.
constexpr size_t kRecordIdCacheSize = 25;
// Bound of an item's list of expanded ids; beyond it the oldest entry is dropped.
constexpr size_t kExpandedMax = 50;

V3EngineHandle* H(void* list) { return static_cast<V3EngineHandle*>(list); }

// ---- Lists made and combined by engine calls ----

V3ListRef EmptyList(InfobaseHandle& handle) { return V3List_Run(handle, 0, nullptr, nullptr, 5900); }

// Every record that has text: the records of the text class item.
V3ListRef AllRecords(InfobaseHandle& handle) {
  // The query is a single node. Each call runs it again and gets a new list, which is why callers
  // may remove or narrow records in the result without touching a list that a page shares.
  std::vector<V3QueryNode> tree(1);
  tree[0].code = kV3NodeHasClass;
  tree[0].value = handle.classes[0];
  return V3List_Run(handle, 0, &tree, nullptr, 5901);
}

// 0xa00 (union) or 0xa10 (but not): the hits first to first + count - 1 of
// `from` (all of them with 0 and -1) into `into`.
void SetRecords(uint16_t id, V3EngineList& into, const V3EngineList& from, int32_t first = 0, int32_t count = -1) {
  // The list `into` is changed in place, so it must not be one that a committed page still shows
  // unless that page is meant to change.
  V3SetRecordsBlock b{};
  b.list = from.handle();
  b.first = first;
  b.count = count;
  Engine(id, b, H(into.handle()), 5902);
}

// 0xa12-0xa14: `into` made from `other` and the sections of a level.
void Sections(uint16_t id, V3EngineList& into, const V3EngineList& other, uint32_t level) {
  // What `into` holds beforehand depends on the call: ItemSet starts kV3ScopedWithSections from a
  // list of all records, while the other section calls here start from an empty list.
  V3SectionsBlock b{};
  b.list = other.handle();
  b.level = level;
  Engine(id, b, H(into.handle()), 5903);
}

// A null `within` is how a plain table of contents is asked for; with a list, the levels are tied
// to its hits.
void LevelsDownTo(V3EngineList& into, const V3EngineList* within, uint32_t level) {
  V3LevelsBlock b{};
  b.within = within != nullptr ? within->handle() : nullptr;
  b.level = level;
  Engine(kV3LevelsDownTo, b, H(into.handle()), 5904);
}

// Folds "no list" and "empty list" into null, so that later code can test a reference alone to
// know whether there are hits or sections.
V3ListRef NonEmpty(V3ListRef list) { return list && list->Count() > 0 ? list : nullptr; }

// ---- Page building ----

uint32_t ElementBit(int32_t keyword) {
  // Both spellings of the keyword in context share one bit. A result of 0 makes Parse leave the
  // element out.
  switch (keyword) {
    case query::kIncludeFullText: return kV3ElementFullText;
    case query::kIncludeBranchInfo: return kV3ElementBranchInfo;
    case query::kIncludeHitCount: return kV3ElementHitCount;
    case query::kIncludeTag: return kV3ElementTag;
    case query::kIncludeHeading: return kV3ElementHeading;
    case query::kIncludeFullHeading: return kV3ElementFullHeading;
    case query::kIncludeIsReconcileNeeded: return kV3ElementIsReconcileNeeded;
    case query::kIncludeIsReconciled: return kV3ElementIsReconciled;
    case query::kIncludeField: return kV3ElementField;
    case query::kIncludeKwik:
    case query::kIncludeKwic: return kV3ElementKwic;
    default: return 0;  // relevancewt and toctag are accepted and do nothing here
  }
}

// Reads the description into the page's items and flags; the description's
// errors raise their class 1 messages.
void Parse(V3Page& page, const std::string& description) {
  // Parsed before anything in the page is touched: a description that raises an error leaves the
  // page's items and flags as they were.
  const api::PageDescription d = api::BinderPage_ParseDescription(description);
  page.items.clear();
  page.hit_oriented = d.hit_oriented;
  page.needs_hits = d.needs_hits;
  page.partition_flag = d.partition;
  page.whole_set = d.whole_set;
  for (const api::PageItemDescription& in : d.items) {
    V3PageItem item;
    item.flags = static_cast<uint8_t>(in.sets);
    item.reconcile = in.reconcile;
    // A depth of 0 becomes 1, so an item reaches at least one level down.
    item.depth = std::max<uint32_t>(in.depth, 1);
    item.highlight = in.highlight;
    item.kwic = in.kwic;
    for (const api::PageElement& e : in.elements) {
      const uint32_t bit = ElementBit(e.keyword);
      if (bit == 0) continue;
      V3PageElement out;
      out.bit = bit;
      // The argument's meaning depends on the element: the first word of the field's id for a
      // field, the width for a keyword in context, otherwise 0.
      out.argument = bit == kV3ElementField ? e.field.w[0] : bit == kV3ElementKwic ? e.width : 0;
      item.elements.push_back(out);
    }
    page.items.push_back(std::move(item));
  }
  // Kept word for word, because Srv_ChangePage compares against it and Srv_GetPageDescription
  // returns it.
  page.description = description;
}

// What a page is built from: q is the binder's query hits, r the sections that hold them, as pairs
// of entries, and partition the level of those sections. Both references are null rather than
// empty, and r is set only when q is, so code that has tested r may use q.
struct Inputs {
  V3ListRef q, r;
  uint32_t partition = 0;
};

// Makes one item's record set as the union of the sets its flags name. For example, tagged
// together with hitrecords gives the page's tagged records plus the query's hits. The result is a
// new list; nothing in the page or binder is changed, apart from the infobase's levels being built
// on first need.
V3ListRef ItemSet(V3Page& page, V3PageItem& item, const Inputs& in) {
  InfobaseHandle& handle = *page.binder->infobase;
  const uint8_t f = item.flags;
  if (f == 0 || (f & kV3SetUniverse) != 0) return AllRecords(handle);
  V3ListRef set = EmptyList(handle);
  // Compared with ==, not tested as a bit: this set is made only when it is the item's single
  // flag. A page without tags yields all records.
  if (f == kV3SetNotTagged) {
    V3ListRef all = AllRecords(handle);
    if (page.tags) SetRecords(kV3RemoveRecords, *all, *page.tags);
    SetRecords(kV3AddRecords, *set, *all);
  }
  if ((f & kV3SetTagged) != 0 && page.tags) SetRecords(kV3AddRecords, *set, *page.tags);
  if ((f & kV3SetHitRecords) != 0 && in.q) SetRecords(kV3AddRecords, *set, *in.q);
  if ((f & kV3SetHitParts) != 0) {
    // With partition hits, the parts are the records of the sections holding a hit; without them
    // each hit record is its own part.
    if (in.r) {
      V3ListRef all = AllRecords(handle);
      Sections(kV3ScopedWithSections, *all, *in.q, in.partition);
      SetRecords(kV3AddRecords, *set, *all);
    } else if (in.q) {
      SetRecords(kV3AddRecords, *set, *in.q);
    }
  }
  // Headings exist only for sections, so without partition hits this flag adds nothing.
  if ((f & kV3SetHitPartHeadings) != 0 && in.r) {
    V3ListRef starts = EmptyList(handle);
    Sections(kV3SectionStartsWith, *starts, *in.q, in.partition);
    SetRecords(kV3AddRecords, *set, *starts);
  }
  if ((f & (kV3SetHitToc | kV3SetToc)) != 0) {
    if (handle.levels.empty()) BuildLevels(handle);
    const uint32_t count = static_cast<uint32_t>(handle.levels.size());
    // The depth is held to the last level: with 3 levels, a depth of 5 becomes 2. With no levels
    // it is 0, which avoids the wrap of count - 1.
    const uint32_t level = LevelOfDepth(handle, std::min(item.depth, count > 0 ? count - 1 : 0));
    V3ListRef toc = EmptyList(handle);
    // If the query has no hits, hittoc passes null just as toc does, and the levels are not tied
    // to any hits.
    const bool within = (f & kV3SetHitToc) != 0 && in.q;
    LevelsDownTo(*toc, within ? in.q.get() : nullptr, level);
    SetRecords(kV3AddRecords, *set, *toc);
  }
  return set;
}

// The page's record set from its items' sets (new, else current).
V3ListRef ComposeRecords(V3Page& page) {
  // During a build the items have new sets; when CommitRecordSet calls, they have none and the
  // current sets are combined instead. A leftover new set would therefore be picked up by mistake,
  // which is why failed builds must be discarded.
  auto of = [](V3PageItem& item) { return item.new_set ? item.new_set : item.set; };
  if (page.items.empty()) return EmptyList(*page.binder->infobase);
  // Returns the item's own list, not a copy. On such a page the record set and the item's set are
  // one engine list, and a change made to either shows in both.
  if (page.items.size() == 1 || page.whole_set) return of(page.items[0]);
  V3ListRef set = EmptyList(*page.binder->infobase);
  for (V3PageItem& item : page.items) {
    V3ListRef part = of(item);
    if (part) SetRecords(kV3AddRecords, *set, *part);
  }
  return set;
}

// Works from the new records during a build, and from the current ones when V3Binder_Apply
// refreshes the partitions alone.
void BuildPartitions(V3Page& page, uint32_t partition) {
  V3ListRef records = page.new_records ? page.new_records : page.records;
  if (partition != 0 || !page.partition_flag) {
    // The same reference on purpose: PartitionSections compares the two pointers to learn that the
    // page has no sections of its own.
    page.new_partitions = records;
    return;
  }
  V3ListRef sections = EmptyList(*page.binder->infobase);
  if (records) Sections(kV3SectionsWith, *sections, *records, 0);
  page.new_partitions = NonEmpty(std::move(sections));
}

// The order matters: the records are composed from the items' new sets, and the partitions from
// the new records. Only the new_ fields are written, so when an engine call throws, the page still
// shows its old lists.
void Build(V3Page& page, const Inputs& in) {
  for (V3PageItem& item : page.items) item.new_set = ItemSet(page, item, in);
  page.new_records = ComposeRecords(page);
  BuildPartitions(page, in.partition);
}

// Drops what a failed build left behind. Without this, the next ComposeRecords would prefer the
// stale new sets over the current ones.
void Discard(V3Page& page) {
  for (V3PageItem& item : page.items) item.new_set.reset();
  page.new_records.reset();
  page.new_partitions.reset();
}

void Notify(V3Page& page, int32_t kind, int32_t value, int32_t flag) {
  V3Binder& binder = *page.binder;
  if (binder.page_proc == nullptr) return;
  // Marks the thread as inside client code for the length of the callback. Srv_DestroyBinder then
  // defers its work and Srv_RemovePage refuses, so the binder and page used here outlive the call.
  const ClientCall in_client;
  binder.page_proc(binder.page_data, page.handle, kind, value, flag);
}

// Moves the built lists into place; the moves leave the new_ fields empty for the next build. The
// expanded ids go too, since the rebuilt sets no longer contain branches the client opened.
void Commit(V3Page& page) {
  for (V3PageItem& item : page.items) {
    item.set = std::move(item.new_set);
    item.expanded.clear();
  }
  page.records = std::move(page.new_records);
  // No notice on the first build: the client has not been given the page's handle yet.
  if (!page.first_build) Notify(page, api::kSrvPageReset, 0, 0);
  page.first_build = false;
  page.partitions = std::move(page.new_partitions);
}

// The committed query, for pages that are added or changed between queries. V3Binder_Apply passes
// its own inputs instead, since it builds before it installs them.
Inputs InputsOf(V3Binder& binder) { return {binder.query_hits, binder.partition_hits, binder.partition.w[0]}; }

// A new page of the binder from its description: parsed, built and
// committed; its handle is made last.
V3Page* NewPage(V3Binder& binder, const char* description) {
  // The unique_ptr frees the page if parsing or building throws, at which point no handle exists.
  // After the release the binder's list owns the page and DestroyPage deletes it.
  auto page = std::make_unique<V3Page>();
  page->binder = &binder;
  Parse(*page, description != nullptr ? description : "");
  Build(*page, InputsOf(binder));
  Commit(*page);
  page->handle = api::Shell_NewHandle<api::SrvPage>(api::SrvHandleKind::kPage, page.get());
  binder.pages.push_back(page.get());
  return page.release();
}

// Ends the handle first, so that a client's later use of it is refused instead of reaching freed
// memory. Taking the page off the binder's list is also what lets the loop in DestroyBinder come
// to an end.
void DestroyPage(V3Page* page) noexcept {
  try {
    if (page->handle != nullptr) api::Shell_EndHandle(page->handle);
    auto& pages = page->binder->pages;
    pages.erase(std::remove(pages.begin(), pages.end(), page), pages.end());
    delete page;  // its references release their engine lists
  } catch (...) {
  }
}

void DestroyBinder(V3Binder* binder) noexcept {
  // The asynchronous query goes first, while the binder it is given and that binder's pages still
  // exist.
  V3AsyncQuery_Destroy(*binder);
  while (!binder->pages.empty()) DestroyPage(binder->pages.back());
  try {
    // The handle is null when Srv_CreateBinder failed before making it and is clearing up.
    if (binder->handle != nullptr) api::Shell_EndHandle(binder->handle);
  } catch (...) {
  }
  delete binder;
}

// ---- Positions in lists ----

// The errors of index checks are written into the buffer directly: class 2,
// "End of data.", result 2.
struct EndOfDataResult {};

// Indexes count from 0. A page without records, a negative index and one past the last record all
// end as end of data, which PageFrame turns into the client's result.
V3PositionKey RecordKey(V3Page& page, int32_t index) {
  V3PositionKey key;
  if (!page.records || index < 0 || !page.records->KeyAt(index, key)) throw EndOfDataResult{};
  return key;
}

// The ordinal lookup: the ordinal of the first hit not below the key and
// the comparison (0 found, positive a greater hit there, negative none).
struct Found {
  // The defaults, ordinal 0 and comparison 1, are what a caller reports for a page with no record
  // list.
  int32_t ordinal = 0;
  int comparison = 1;
};
Found Lookup(const V3EngineList& list, const V3PositionKey& key) {
  Found f;
  f.ordinal = list.Seek(key, f.comparison);
  return f;
}

// The 1-based section number and the state of a key among section pairs.
void Locate(const V3EngineList& sections, const V3PositionKey& key, uint32_t& number, uint32_t& state) {
  // Sections lie in the list as pairs, the start at an even ordinal and the end at the next odd
  // one. State 0 means before the numbered section, 1 inside it, 2 at or past the end of the last.
  // With sections 10-20 and 30-40, key 15 finds the end at ordinal 1, steps back to 0 and gives
  // section 1, state 1; key 25 finds ordinal 2 and gives section 2, state 0.
  Found f = Lookup(sections, key);
  int32_t o = f.ordinal;
  const int c = f.comparison;
  if (c > 0) {
    if ((o & 1) != 0) {
      o -= 1;
    } else {
      number = static_cast<uint32_t>(o / 2 + 1);
      state = 0;
      return;
    }
  } else if (c == 0 && (o & 1) != 0 && o + 1 < sections.Count()) {
    // The key equals a section's end, which lies outside that section. If the next section starts
    // at the same key, the key belongs to it: in 10-20 and 20-30, key 20 gives section 2, state 1.
    // If the next start differs, the key is in the gap before it, state 0.
    V3PositionKey a, b;
    sections.KeyAt(o, a);
    sections.KeyAt(o + 1, b);
    o += 1;
    if (V3Key_Compare(a, b) != 0) {
      number = static_cast<uint32_t>(o / 2 + 1);
      state = 0;
      return;
    }
  }
  // An odd ordinal here is the last section's end, met exactly or passed: in 10-20 and 30-40, key
  // 40 stays at ordinal 3 and gives section 2, state 2.
  number = static_cast<uint32_t>(o / 2 + 1);
  state = (o & 1) != 0 ? 2 : 1;
}

// A page's partition set that is its record set itself stands for "no
// partition sections".
const V3EngineList* PartitionSections(V3Page& page) {
  if (!page.partitions || page.partitions == page.records) return nullptr;
  return page.partitions.get();
}

// The item that takes a record's children: the last item with toc or
// hittoc, searching back to the second, else the first.
V3PageItem& ContentsItem(V3Page& page) {
  // The loop's test lowers i before the body runs, so it visits size - 1 down to 1. The first item
  // needs no test, being the answer when no other matches; a page without items makes at(0) throw.
  for (size_t i = page.items.size(); i-- > 1;) {
    if ((page.items[i].flags & (kV3SetHitToc | kV3SetToc)) != 0) return page.items[i];
  }
  return page.items.at(0);
}

// The record set recomputed and committed alone, with a kind 2 notice.
void CommitRecordSet(V3Page& page) {
  // Used after an item's set was edited in place. Unlike Commit it leaves the items' sets and
  // expanded ids alone, so opened branches stay open.
  page.new_records = ComposeRecords(page);
  page.records = std::move(page.new_records);
  Notify(page, api::kSrvPageReset, 0, 0);
}

// ---- The frame of the page and binder exports ----

void FillCounter(InfobaseHandle& handle, uint32_t* cc) {
  const uint32_t counter = ChangeCounter(handle.engine);
  if (cc != nullptr) *cc = counter;
}

// Runs an export's body on a page with the shared checks around it: no query may be running, the
// handle must name a page, and the change counter is filled after the body has done its work.
template <class Body>
int32_t PageFrame(api::SrvPage page, uint32_t* cc, char* err, Body body) {
  const ExportScope scope;  // a rebuilt page is told
  int32_t result = 0;
  const int32_t framed = api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        V3Page& p = PageOf(page);
        InfobaseHandle& handle = *p.binder->infobase;
        try {
          body(p, handle);
        } catch (const EndOfDataResult&) {
          // End of data is written into the buffer here and carried out in result, because the
          // lambda returns normally and the frame itself reports 0. The change counter is not
          // filled on this path.
          result = srv::ServerError_Format(api::ErrorBuffer(err), srv::kErrEndOfData, srv::kNoSysError, 5906,
                                           kMsgEndOfData);
          return;
        }
        FillCounter(handle, cc);
      },
      Unrefused());
  return framed != 0 ? framed : result;
}

[[noreturn]] void NoSuchRecord(const api::tagNFOID& id) {
  const std::string what = srv::ServerMsg_Text(kMsgWordRecord);
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 5907, kMsgItemIdNotFound, what.c_str(), id.w[0],
                         id.w[1], id.w[2], id.w[3]);
}

}  // namespace

// ---- Engine lists ----

V3EngineList::~V3EngineList() {
  // Calls the engine directly and ignores its code: the Engine helper raises on failure, and a
  // destructor must not throw.
  if (handle_ == nullptr) return;
  V3MethodBlock b{};
  b.handle = handle_;
  V3Engine_Call(kV3DestroyHitList, &b, sizeof b);
}

int32_t V3EngineList::Count() const {
  V3HitCountBlock b{};
  Engine(kV3HitCount, b, H(handle_), 5910);
  return b.count;
}

bool V3EngineList::KeyAt(int32_t ordinal, V3PositionKey& key) const {
  if (ordinal < 0) return false;
  V3HitKeyBlock b{};
  b.ordinal = ordinal;
  b.key = &key;
  b.head.handle = handle_;
  // Called directly, not through Engine, so that "no such hit" can be told from a real failure.
  // The count is asked for only after a general error, which spares the usual case a second engine
  // call.
  const uint16_t result = V3Engine_Call(kV3HitKey, &b.head, sizeof b);
  if (result == 0) return true;
  // No such hit, or a failure to raise.
  if (result == srv::kErrGeneral && ordinal >= Count()) return false;
  RaiseEngine(result, 5911);
}

// The ordinal means little without the comparison: after a negative one it is not a hit at or
// above the key, so callers test the sign before they use it.
int32_t V3EngineList::Seek(const V3PositionKey& key, int& comparison) const {
  V3SeekHitBlock b{};
  b.key = &key;
  Engine(kV3SeekHit, b, H(handle_), 5912);
  comparison = b.comparison;
  return b.ordinal;
}

// Runs a query tree and wraps the engine's new list in a shared reference; the last reference to
// go releases it. A null tree gives an empty list, which EmptyList relies on.
V3ListRef V3List_Run(InfobaseHandle& handle, uint32_t partition, std::vector<V3QueryNode>* nodes,
                     const V3EvalCallback* callback, uint32_t error_at) {
  V3RunQueryBlock b{};
  b.partition = partition;
  b.nodes = nodes;
  b.callback = callback;
  b.interval = 0;
  Engine(kV3RunQuery, b, handle.engine, error_at);
  auto list = std::make_shared<V3EngineList>(b.list);
  return list;
}

V3Page& PageOf(api::SrvPage page) { return *api::Shell_Object<V3Page>(page, api::SrvHandleKind::kPage); }

V3Binder& BinderOf(api::SrvBinder binder) {
  return *api::Shell_Object<V3Binder>(binder, api::SrvHandleKind::kBinder);
}

// ---- Applying a query ----

namespace {

// Builds the binder's hit terms from the query tree. The two lambdas answer questions about items
// through the engine and capture locals by reference, so they must not be kept beyond this call.
std::vector<V3HitTerm> TermsOf(InfobaseHandle& handle, const std::vector<V3QueryNode>& tree) {
  const V3TextTables& tables = TextTablesOf(handle);
  const V3Lang lang = tables.lang();
  const V3TermType type = [&](uint32_t item) -> uint16_t {
    V3ReadItemBlock b{};
    b.id = item;
    b.head.handle = handle.engine;
    const uint16_t result = V3Engine_Call(kV3ReadItemById, &b.head, sizeof b);
    if (result == srv::kErrNotFound) return kV3ValueText;  // an item of no type: its words are text
    if (result != 0) RaiseEngine(result, 5913);
    return b.type;
  };
  const V3TermValue value = [&](uint32_t item, const std::string& text, uint32_t& word, double& number) {
    V3ItemValue out{};
    V3ItemValueBlock b{};
    b.id = item;
    b.text = text.c_str();
    b.out = &out;
    b.head.handle = handle.engine;
    // Any failure here simply means the item has no value for the text; unlike the type lookup
    // above, nothing is raised.
    if (V3Engine_Call(kV3ItemValueType, &b.head, sizeof b) != 0) return false;
    word = out.word;
    number = out.number;
    return true;
  };
  return V3Query_BuildTermList(tree, &lang, type, value);
}

}  // namespace

// Installs a query's result in the binder and its pages. Whatever can fail in the engine's list
// building comes first: terms, sections, then each page's new lists. Only then are the binder's
// fields replaced, and the pages are committed last. With `changed` set, pages that do not depend
// on hits are rebuilt as well.
void V3Binder_Apply(V3Binder& binder, uint32_t partition, const std::string& text, V3ListRef result,
                    std::vector<V3QueryNode> tree, bool changed) {
  InfobaseHandle& handle = *binder.infobase;
  std::vector<V3HitTerm> terms = TermsOf(handle, tree);
  Inputs in;
  in.partition = partition;
  in.q = NonEmpty(std::move(result));
  // Sections are looked for only with a partition level and at least one hit, which keeps the rule
  // that r is never set without q.
  if (partition != 0 && in.q) {
    V3ListRef sections = EmptyList(handle);
    Sections(kV3SectionsWith, *sections, *in.q, partition);
    in.r = NonEmpty(std::move(sections));
  }
  // The page callbacks may add pages to the binder meanwhile: those are
  // built from the query installed below, and the walk keeps to these.
  const std::vector<V3Page*> pages = binder.pages;
  // All or nothing: if the third of four pages fails to build, the new lists of all four are
  // discarded, and binder and pages go on showing the previous query.
  try {
    for (V3Page* page : pages) {
      if (page->hit_oriented || changed) {
        Build(*page, in);
      } else if (page->partition_flag) {
        BuildPartitions(*page, partition);
      }
    }
  } catch (...) {
    for (V3Page* page : pages) Discard(*page);
    throw;
  }
  // Installed before any page is committed, since the notices run client code: a page added from
  // inside a callback is built from these fields and must see the new query.
  binder.query_text = text;
  binder.partition = api::tagNFOID{};
  binder.partition.w[0] = partition;
  binder.query_hits = std::move(in.q);
  binder.partition_hits = std::move(in.r);
  binder.query = std::move(tree);
  binder.terms = std::move(terms);
  // Repeats the choice made while building, so that only lists that were built are moved. A page
  // that merely shows hits keeps its records and is just told that something changed.
  for (V3Page* page : pages) {
    if (page->hit_oriented || changed) {
      Commit(*page);
    } else if (page->partition_flag) {
      page->partitions = std::move(page->new_partitions);
      Notify(*page, api::kSrvPageChanged, 0, -1);
    } else if (page->needs_hits) {
      Notify(*page, api::kSrvPageChanged, 0, -1);
    }
  }
}

// ---- Record ids ----

api::tagNFOID V3RecordId_FromKey(InfobaseHandle& handle, const V3PositionKey& key) {
  {
    // The lock covers the search only, and is taken again to store the id; packing happens between
    // the two without it.
    const std::lock_guard<std::mutex> hold(handle.lock);
    for (const auto& [k, id] : handle.record_ids) {
      if (k == key) return id;
    }
  }
  uint8_t bytes[16];
  // Not every key fits into the 16 bytes of an id; one that does not raises an error rather than
  // giving the client a shortened id.
  if (!V3RecordId_Pack(key, bytes)) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5914, kMsgUnreliableIds);
  api::tagNFOID id{};
  std::memcpy(&id, bytes, sizeof id);
  const std::lock_guard<std::mutex> hold(handle.lock);
  if (handle.record_ids.size() >= kRecordIdCacheSize) handle.record_ids.pop_back();
  handle.record_ids.emplace_front(key, id);
  return id;
}

// The way back from a client's id to a key. The cache is searched by all 16 bytes, so an id that
// differs from the record's own in any byte misses it and is unpacked each time.
V3PositionKey V3RecordId_ToKey(InfobaseHandle& handle, const api::tagNFOID& id) {
  {
    const std::lock_guard<std::mutex> hold(handle.lock);
    for (const auto& [k, cached] : handle.record_ids) {
      if (std::memcmp(&cached, &id, sizeof id) == 0) return k;
    }
  }
  uint8_t bytes[16];
  std::memcpy(bytes, &id, sizeof bytes);
  V3PositionKey key;
  // The root's key (the id 1:0:0:0) names no record a client can reach.
  if (!V3RecordId_Unpack(bytes, key) || (key.count == 1 && key.c[0] == 0)) NoSuchRecord(id);
  // The entry keeps the record's own id, not the client's bytes: an id
  // with bytes after its end (or one no key of ours packs to) would
  // otherwise come back from Srv_GetRecordID for that record.
  uint8_t own[16];
  // The key is still good for lookups even when it packs to no id; it is just not cached.
  if (!V3RecordId_Pack(key, own)) return key;
  api::tagNFOID canonical{};
  std::memcpy(&canonical, own, sizeof canonical);
  const std::lock_guard<std::mutex> hold(handle.lock);
  if (handle.record_ids.size() >= kRecordIdCacheSize) handle.record_ids.pop_back();
  handle.record_ids.emplace_front(key, canonical);
  return key;
}

// Reads the infobase's text tables once and keeps them. They are filled without the lock, so two
// threads may both do the work; the first to store wins and the other's tables are dropped. The
// returned reference holds until V3Binders_Refresh resets the tables.
const V3TextTables& TextTablesOf(InfobaseHandle& handle) {
  {
    const std::lock_guard<std::mutex> hold(handle.lock);
    if (handle.text_tables) return *handle.text_tables;
  }
  auto tables = std::make_shared<V3TextTables>();
  tables->lang_page.assign(4096, 0);
  uint8_t fold[256] = {};
  V3PictureRecord pictures{};
  pictures.fold_map = fold;
  // The engine writes the character table straight into the new object, while the fold map lands
  // in a local array and is copied into the language page after the call.
  pictures.characters = tables->word_breaks;
  V3InfobaseInfo info{};
  info.pictures = &pictures;
  V3InfoBlock block{};
  block.info = &info;
  Engine(kV3InfobaseInfo, block, handle.engine, 5915);
  std::memcpy(tables->lang_page.data() + kV3LangFold, fold, sizeof fold);
  const std::lock_guard<std::mutex> hold(handle.lock);
  if (!handle.text_tables) handle.text_tables = std::move(tables);
  return *handle.text_tables;
}

// Takes the whole list under the lock and destroys the binders after letting it go, so no other
// call can find them in the list meanwhile.
void V3Binders_CloseAll(InfobaseHandle& handle) noexcept {
  std::vector<V3Binder*> binders;
  {
    const std::lock_guard<std::mutex> hold(handle.lock);
    binders.swap(handle.binders);
  }
  for (V3Binder* binder : binders) DestroyBinder(binder);
}

void V3Binders_Refresh(InfobaseHandle& handle) {
  std::vector<V3Binder*> binders;
  {
    const std::lock_guard<std::mutex> hold(handle.lock);
    handle.record_ids.clear();
    handle.text_tables.reset();
    binders = handle.binders;
  }
  // Run on a copy of the list and without the lock: applying a query takes the same mutex in
  // TextTablesOf, and a std::mutex must not be locked twice by one thread. The caches are cleared
  // first, so the new term lists use freshly read tables.
  for (V3Binder* binder : binders) V3Binder_SetQuery(*binder, binder->query_text);
}

}  // namespace kelto::legacy

using namespace kelto;
using namespace kelto::legacy;

extern "C" {

int32_t Srv_CreateBinder(api::SrvInfobase infobase, const char* query, int32_t count,
                         const char* const* descriptions, api::SrvPageProc page_proc, void* page_data,
                         api::SrvPage* pages, api::SrvBinder* binder, uint32_t* cc, char* err) {
  const ExportScope scope;
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        InfobaseHandle& handle = InfobaseOf(infobase);
        // A count of 0 is allowed, and then both arrays may be null.
        if (binder == nullptr || count < 0 || (count > 0 && (pages == nullptr || descriptions == nullptr))) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5920, kV3MsgBadArguments);
        }
        auto* b = new V3Binder;
        b->infobase = &handle;
        b->page_proc = page_proc;
        b->page_data = page_data;
        try {
          // The query comes before the pages, so each page is built once, from its hits. A null
          // query counts as an empty one.
          V3Binder_SetQuery(*b, query != nullptr ? query : "");
          for (int32_t i = 0; i < count; ++i) pages[i] = NewPage(*b, descriptions[i])->handle;
          b->handle = api::Shell_NewHandle<api::SrvBinder>(api::SrvHandleKind::kBinder, b);
          {
            // Listed last: until now no refresh or close of the infobase could meet the half-made
            // binder, and the catch block below need not take it off the list.
            const std::lock_guard<std::mutex> hold(handle.lock);
            handle.binders.push_back(b);
          }
        } catch (...) {
          DestroyBinder(b);
          throw;
        }
        FillCounter(handle, cc);
        *binder = b->handle;
      },
      Unrefused());
}

void Srv_DestroyBinder(api::SrvBinder binder) {
  api::Srv_QuietFrame(
      [&] {
        if ((api::Shell_EnterExport()->flags.load() & api::kSrvProcQueryRunning) != 0) return;
        // This lookup gives null for a handle that is no longer known, so destroying a binder
        // twice does nothing the second time.
        auto* b = static_cast<V3Binder*>(api::Shell_FindObject(binder, api::SrvHandleKind::kBinder));
        if (b == nullptr) return;
        // The binder or one of its pages is in use up the stack.
        if (InsideClientCall()) {
          DeferEnd(DeferredEnd::kBinder, binder);
          return;
        }
        {
          const std::lock_guard<std::mutex> hold(b->infobase->lock);
          auto& list = b->infobase->binders;
          // Off the infobase's list before it is destroyed, so that V3Binders_Refresh and
          // V3Binders_CloseAll cannot pick up a pointer to it.
          list.erase(std::remove(list.begin(), list.end(), b), list.end());
        }
        DestroyBinder(b);
      },
      false);
}

int32_t Srv_AddPage(api::SrvBinder binder, const char* description, api::SrvPage* page, uint32_t* cc, char* err) {
  const ExportScope scope;
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        V3Binder& b = BinderOf(binder);
        if (page == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5921, kV3MsgBadArguments);
        // Built from the committed query. This is allowed from inside a page callback, where the
        // walk in V3Binder_Apply keeps to its own copy of the page list.
        V3Page* made = NewPage(b, description);
        FillCounter(*b.infobase, cc);
        *page = made->handle;
      },
      Unrefused());
}

int32_t Srv_RemovePage(api::SrvPage page, void*, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        V3Page& p = PageOf(page);
        // A callback up the stack may be using this very page, so the removal is refused outright;
        // destroying a binder in that position is put off instead.
        if (InsideClientCall()) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5931, kMsgInvalidData);
        DestroyPage(&p);
      },
      Unrefused());
}

int32_t Srv_ChangePage(api::SrvPage page, const char* description, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle&) {
    RefuseInsideClientCall(5932);
    const std::string text = description != nullptr ? description : "";
    if (text != p.description) {
      // Taken apart and parsed again; the commit tells the client.
      V3Page fresh;
      // The new description is parsed and built on a separate page, so an error in it leaves the
      // client's page as it was. The tags are shared because a tagged item's set is built from
      // them.
      fresh.binder = p.binder;
      fresh.handle = p.handle;
      fresh.tags = p.tags;
      fresh.first_build = false;
      Parse(fresh, text);
      Build(fresh, InputsOf(*p.binder));
      p.description = std::move(fresh.description);
      p.hit_oriented = fresh.hit_oriented;
      p.needs_hits = fresh.needs_hits;
      p.partition_flag = fresh.partition_flag;
      p.whole_set = fresh.whole_set;
      // The items bring their new sets along, and Commit then turns these into the current ones.
      p.items = std::move(fresh.items);
      p.new_records = std::move(fresh.new_records);
      p.new_partitions = std::move(fresh.new_partitions);
      p.first_build = false;
      Commit(p);
    } else {
      // The same description still rebuilds the page, which closes branches the client had opened.
      // It is built in place, hence the discard on failure.
      try {
        Build(p, InputsOf(*p.binder));
      } catch (...) {
        Discard(p);
        throw;
      }
      Commit(p);
    }
  });
}

int32_t Srv_GetPageDescription(api::SrvPage page, char* buffer, int32_t size, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle&) {
    if (buffer == nullptr || size <= 0) return;
    // One byte is kept for the terminator: with a size of 5, a longer description gives 4
    // characters and a zero.
    const size_t n = std::min(p.description.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, p.description.data(), n);
    buffer[n] = '\0';
  });
}

int32_t Srv_GetCount(api::SrvPage page, api::SrvCountRecord* count, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle&) {
    if (count == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5922, kV3MsgBadArguments);
    V3Binder& b = *p.binder;
    api::SrvCountRecord out{};
    out.size = sizeof out;
    out.records = p.records ? static_cast<uint32_t>(p.records->Count()) : 0;
    out.hit_records = b.query_hits ? static_cast<uint32_t>(b.query_hits->Count()) : 0;
    const V3EngineList* sections = PartitionSections(p);
    // Sections are stored as start and end, so 6 entries are 3 sections. Without sections each
    // record counts as its own.
    out.total = sections != nullptr ? static_cast<uint32_t>(sections->Count() / 2) : out.records;
    out.hit_partitions = b.partition_hits ? static_cast<uint32_t>(b.partition_hits->Count() / 2) : out.hit_records;
    out.tagged = p.tags ? static_cast<uint32_t>(p.tags->Count()) : 0;
    *count = out;
  });
}

int32_t Srv_GetLocation(api::SrvPage page, int32_t index, api::SrvLocationRecord* location, uint32_t* cc,
                        char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle&) {
    if (location == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5923, kV3MsgBadArguments);
    const V3PositionKey key = RecordKey(p, index);
    V3Binder& b = *p.binder;
    api::SrvLocationRecord out{};
    out.size = sizeof out;
    if (const V3EngineList* sections = PartitionSections(p); sections != nullptr) {
      Locate(*sections, key, out.record, out.unused);
    } else {
      out.unused = 1;
      out.record = static_cast<uint32_t>(index) + 1;
    }
    // Places the record among the query's hits: relation 1 on a hit, 2 after the numbered hit, 0
    // before the first. With hits at 10 and 20, key 15 finds ordinal 1 and steps back, giving hit
    // 1, relation 2; key 5 gives hit 1, relation 0; key 25 gives hit 2, relation 2. Without hits
    // the fields stay 0.
    if (b.query_hits) {
      Found f = Lookup(*b.query_hits, key);
      int32_t o = f.ordinal;
      if (f.comparison == 0) {
        out.hit_relation = 1;
      } else if (f.comparison < 0) {
        out.hit_relation = 2;
      } else if (o > 0) {
        out.hit_relation = 2;
        o -= 1;
      } else {
        out.hit_relation = 0;
      }
      out.hit = static_cast<uint32_t>(o) + 1;
    }
    if (b.partition_hits) {
      Locate(*b.partition_hits, key, out.partition, out.partition_relation);
    } else {
      // With no partition hits, each hit is its own partition and the answer repeats the hit's.
      out.partition = out.hit;
      out.partition_relation = out.hit_relation;
    }
    *location = out;
  });
}

int32_t Srv_FindLocation(api::SrvPage page, int32_t kind, int32_t number, int32_t* index, int32_t* relation,
                         uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle&) {
    // Set before any lookup, so the client reads 0 and 1 even when the call ends in end of data or
    // the kind is unknown.
    if (index != nullptr) *index = 0;
    if (relation != nullptr) *relation = 1;
    V3Binder& b = *p.binder;
    V3PositionKey key;
    // Numbers count from 1. The 64-bit type keeps the subtraction here, and the doubling in
    // entry_of, from overflowing for extreme numbers.
    const int64_t n = int64_t{number} - 1;
    auto hit_of_q = [&](int64_t ordinal) {
      if (!b.query_hits || ordinal < 0 || ordinal > INT32_MAX ||
          !b.query_hits->KeyAt(static_cast<int32_t>(ordinal), key))
        throw EndOfDataResult{};
    };
    auto entry_of = [&](const V3EngineList& list) {
      // The start of a section is its even entry: number 3 gives n = 2 and entry 4.
      const int64_t at = 2 * n;
      if (at < 0 || at > INT32_MAX || !list.KeyAt(static_cast<int32_t>(at), key)) throw EndOfDataResult{};
    };
    switch (kind) {
      case 0:
        if (const V3EngineList* sections = PartitionSections(p); sections != nullptr) {
          entry_of(*sections);
        } else {
          hit_of_q(n);
        }
        break;
      case 1:
      case 3:
        // Without partition hits these two kinds act like kind 2 and find the hit of that number.
        if (!b.partition_hits) {
          hit_of_q(n);
          break;
        }
        entry_of(*b.partition_hits);
        if (kind == 3 && b.query_hits) {
          if (!p.records) throw EndOfDataResult{};
          Found f = Lookup(*p.records, key);
          int64_t ordinal = f.ordinal;
          if (f.comparison < 0 && ordinal + 1 < p.records->Count()) ordinal += 1;
          hit_of_q(ordinal);
        }
        break;
      case 2: hit_of_q(n); break;
      default: return;
    }
    if (!p.records) throw EndOfDataResult{};
    // The key found above comes from a list of the binder or from the sections, so it need not be
    // a record of this page; the relation tells the client whether it is.
    Found f = Lookup(*p.records, key);
    if (index != nullptr) *index = f.ordinal;
    if (relation != nullptr) *relation = f.comparison;
  });
}

int32_t Srv_GetRecordID(api::SrvPage page, int32_t index, api::tagNFOID* id, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle& handle) {
    const V3PositionKey key = RecordKey(p, index);
    const api::tagNFOID out = V3RecordId_FromKey(handle, key);
    if (id != nullptr) *id = out;
  });
}

int32_t Srv_FindRecordByID(api::SrvPage page, const api::tagNFOID* id, int32_t* index, int32_t* relation,
                           uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle& handle) {
    if (id == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5924, kV3MsgBadArguments);
    const V3PositionKey key = V3RecordId_ToKey(handle, *id);
    Found f;
    if (p.records) {
      f = Lookup(*p.records, key);
      // A record between two of the page's: the one before it.
      if (f.comparison > 0 && f.ordinal > 0) {
        // With page records at 10, 20 and 30, an id at 25 is found at ordinal 2 with a positive
        // comparison and is reported as index 1, relation -1. An id before the first record stays
        // at index 0 with a positive relation.
        f.comparison = -1;
        f.ordinal -= 1;
      }
    } else {
      f.ordinal = 0;
      f.comparison = 1;
    }
    if (index != nullptr) *index = f.ordinal;
    if (relation != nullptr) *relation = f.comparison;
  });
}

int32_t Srv_MapRecord(api::SrvPage page, int32_t index, api::SrvPage other, int32_t* other_index,
                      int32_t* relation, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle&) {
    V3Page& o = PageOf(other);
    const V3PositionKey key = RecordKey(p, index);
    // The lookup is reported as it is, without the step back to the preceding record that
    // Srv_FindRecordByID makes.
    Found f;
    if (o.records) f = Lookup(*o.records, key);
    if (other_index != nullptr) *other_index = f.ordinal;
    if (relation != nullptr) *relation = f.comparison;
  });
}

int32_t Srv_TagRecord(api::SrvPage page, int32_t flag, int32_t first, int32_t count, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle& handle) {
    if (!p.records || first < 0) throw EndOfDataResult{};
    const int32_t total = p.records->Count();
    if (first >= total) throw EndOfDataResult{};
    // Held to the records that remain: of 10 records, first 7 with count 5 tags 3. A negative
    // count becomes 0, which also keeps -1 from reaching SetRecords, where it means all.
    const int32_t n = std::clamp(count, 0, total - first);
    if (!p.tags) p.tags = EmptyList(handle);
    // Only the tag list changes. Items that show tagged records pick this up at the next build,
    // and no notice is sent.
    SetRecords(flag != 0 ? kV3AddRecords : kV3RemoveRecords, *p.tags, *p.records, first, n);
  });
}

int32_t Srv_AddChildren(api::SrvPage page, int32_t index, int32_t all_levels, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle& handle) {
    RefuseInsideClientCall(5933);
    // Copied out before the edit, since the item's set can be the page's own record list.
    const V3PositionKey key = RecordKey(p, index);
    V3PageItem& item = ContentsItem(p);
    if (!item.set) item.set = EmptyList(handle);
    V3Binder& b = *p.binder;
    V3DescendantsBlock block{};
    block.key = &key;
    // On a hittoc item the children are limited to the query's hits; otherwise null asks for them
    // without that limit.
    block.within = (item.flags & kV3SetHitToc) != 0 && b.query_hits ? b.query_hits->handle() : nullptr;
    block.head.handle = item.set->handle();
    const uint16_t result =
        V3Engine_Call(all_levels != 0 ? kV3AddDescendants : kV3AddChildren, &block.head, sizeof block);
    if (result == 0 && block.added == 0) {
      item.expanded.push_back(V3RecordId_FromKey(handle, key));
      if (item.expanded.size() > kExpandedMax) item.expanded.pop_front();
    }
    if (result != 0) RaiseEngine(result, 5925);
    CommitRecordSet(p);
  });
}

int32_t Srv_RemoveChildren(api::SrvPage page, int32_t index, uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle&) {
    RefuseInsideClientCall(5934);
    const V3PositionKey key = RecordKey(p, index);
    V3PageItem& item = ContentsItem(p);
    // Nothing was ever shown by this item, so there is nothing to close and no notice is sent.
    if (!item.set) return;
    V3RecordKeyBlock block{};
    block.key = &key;
    Engine(kV3RemoveDescendants, block, H(item.set->handle()), 5926);
    CommitRecordSet(p);
  });
}

int32_t Srv_GetPagePartition(api::SrvPage page, api::tagNFOID* level, uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        // Unlike the exports framed by PageFrame, this one does not check for a running query and
        // only reads the committed partition.
        V3Page& p = PageOf(page);
        if (level != nullptr) *level = p.binder->partition;
        FillCounter(*p.binder->infobase, cc);
      },
      Unrefused());
}

int32_t Srv_GetPagePartitionRange(api::SrvPage page, const api::tagNFOID* id, int32_t* first, int32_t* count,
                                  uint32_t* cc, char* err) {
  return PageFrame(page, cc, err, [&](V3Page& p, InfobaseHandle& handle) {
    // Zeroed first, so the early returns below report an empty range.
    if (first != nullptr) *first = 0;
    if (count != nullptr) *count = 0;
    if (!p.records) return;
    if (id == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5927, kV3MsgBadArguments);
    const V3PositionKey key = V3RecordId_ToKey(handle, *id);
    V3PositionKey end;
    V3SectionEndBlock block{};
    block.key = &key;
    block.end = &end;
    Engine(kV3SectionEnd, block, handle.engine, 5928);
    const int32_t total = p.records->Count();
    Found start = Lookup(*p.records, key);
    int32_t from = start.ordinal;
    // No record at or after the section's start: the ordinal is that of a record before it, and if
    // nothing follows, the range is empty.
    if (start.comparison < 0) {
      if (from + 1 >= total) return;
      from += 1;
    }
    Found stop = Lookup(*p.records, end);
    int32_t to = stop.ordinal;
    if (first != nullptr) *first = from;
    // The section's end is not part of it, so a record at or past it is stepped over. With records
    // 10, 20, 30 and 40 and a section from 20 to 40, start is 1 and stop is 3, which becomes 2:
    // first 1, count 2. When no record reaches the end, the ordinal already names the last one
    // inside.
    if (stop.comparison >= 0) {
      if (to == 0) return;
      to -= 1;
    }
    // The section's records run from `from` through `to`: both are counted
    // (a heading alone in its section is one record, not none).
    if (count != nullptr) *count = to >= from ? to - from + 1 : 0;
  });
}

int32_t Srv_GetRecordVersion(api::SrvPage page, const api::tagNFOID* id, uint32_t* version, uint32_t* cc,
                             char* err) {
  return PageFrame(page, cc, err, [&](V3Page&, InfobaseHandle& handle) {
    if (id == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5929, kV3MsgBadArguments);
    // The page serves only to reach the infobase: the record does not have to be among those the
    // page shows.
    const V3PositionKey key = V3RecordId_ToKey(handle, *id);
    V3RecordValueBlock block{};
    block.key = &key;
    Engine(kV3RecordVersion, block, handle.engine, 5930);
    if (version != nullptr) *version = block.value;
  });
}

}  // extern "C"

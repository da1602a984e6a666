// The index update of an open infobase. Locations 4800-4819.
#include "server/api/infobase/infobase_index.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_reg.h"
#include "server/api/infobase/infobase_query.h"
#include "server/query/container_sets.h"
#include "server/query/index_levels.h"
#include "server/query/index_scan.h"
#include "server/query/index_session.h"
#include "server/query/term_emitters.h"
#include "server/query/save_stages.h"
#include "server/store/child_container.h"
#include "server/store/item_kinds.h"
#include "server/store/named_settings.h"
#include "server/store/page_cache.h"
#include "server/store/text_stream.h"

namespace kelto::api {

namespace {

using store::Container;
using store::Tumbler;

// The numbered stream of the size codes, one byte per record of the text
// field's set.
constexpr uint16_t kSizeCodeStreamNumber = 2;
constexpr uint64_t kCacheHeadroom = 524288;
constexpr uint64_t kNoCacheLimit = uint64_t(1) << 62;
constexpr uint64_t kDefaultReserve = 1048576;

[[noreturn]] void ThrowCanceled(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgProcessCanceled);
}

// The update's progress: every stage reports percentages of its own weight
// at its offset in the sum of the weights.
class UpdateProgress {
 public:
  UpdateProgress(srv::ProgressFn callback, intptr_t client) {
    range_.callback = callback;
    range_.client = client;
  }
  void SetTotal(uint32_t total) { range_.scale = total; }
  // The next stage, of `weight`, starts where the last one ended.
  void Stage(uint32_t weight) {
    range_.offset = next_;
    range_.weight = weight;
    next_ += weight;
  }
  // A report; a 0 answer cancels until `cancellable` is cleared.
  void Report(uint32_t percent, const char* code) {
    if (srv::Progress_Report(&range_, percent, code) == 0 && cancellable) ThrowCanceled(4800);
  }
  // The first and last codes go to the client as they are.
  void Direct(uint32_t percent, const char* code) {
    if (range_.callback && range_.callback(range_.client, percent, code) == 0 && cancellable) ThrowCanceled(4801);
  }
  // A callback for the session, the save and the commit: their percentages
  // mapped into the current stage (the answer passed back; they cancel
  // themselves).
  static int Forward(intptr_t self, uint32_t percent, const char* code) {
    auto* p = reinterpret_cast<UpdateProgress*>(self);
    const int answer = srv::Progress_Report(&p->range_, std::min(percent, 100u), code);
    return p->cancellable ? answer : 1;
  }
  intptr_t self() { return reinterpret_cast<intptr_t>(this); }

  bool cancellable = true;

 private:
  srv::ProgressRange range_;
  uint32_t next_ = 0;
};

// Reports every k-th of n items, k = n / 100 within 1..most.
uint32_t Interval(uint64_t n, uint32_t most) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(n / 100, 1, most));
}

uint32_t Percent(uint64_t done, uint64_t n) { return n ? static_cast<uint32_t>(done * 100 / n) : 100; }

void ReportCount(UpdateProgress& progress, const char* stage, uint64_t done, uint64_t n) {
  char code[32];
  std::snprintf(code, sizeof code, "%s-01-%07lu", stage, static_cast<unsigned long>(n - done));
  progress.Report(Percent(done, n), code);
}

// "ReservedMem" in bytes; created as "1024" when missing.
uint64_t ReservedMemory() {
  char buffer[64] = {};
  uint32_t size = sizeof buffer;
  if (srv::ServerReg_QueryValue(srv::kRegBoth, kIndexRegistryPath, kIndexReservedMem, buffer, &size) == 1) {
    char* end = nullptr;
    const unsigned long long kb = std::strtoull(buffer, &end, 10);
    if (end != buffer && kb <= (uint64_t(1) << 40)) return kb * 1024;
    return kDefaultReserve;  // a value that is no number is left as the user made it
  }
  srv::ServerReg_SetValue(srv::kRegBoth, kIndexRegistryPath, kIndexReservedMem, "1024");
  return kDefaultReserve;
}

// A record's text, read whole. Its memory is kept from record to record and
// grows without first clearing the bytes the reader is about to fill.
class TextBuffer {
 public:
  void clear() { size_ = 0; }
  // Room for n more bytes after the text: their start.
  uint8_t* Room(size_t n) {
    if (capacity_ - size_ < n) {
      const size_t capacity = std::max(size_ + n, 2 * capacity_);
      std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void Added(size_t n) { size_ += n; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

  // The texts' reader, kept from record to record with its buffers: a text
  // that begins in the page where the one before ended is read there without
  // holding the page again. Closed once the texts of a stage are read, so
  // that no page stays held while the update changes the container.
  store::CompressedTextReader reader;

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// The whole text of a stream as its reader gives it, read in the scanner's
// chunks.
void ReadText(Container& container, const store::VrtlRef& ref, int mode, std::span<const uint8_t> compressed_preset,
              TextBuffer& text) {
  text.clear();
  if (ref.page == 0) return;
  text.reader.OpenNext(container, ref, 0, mode, compressed_preset);
  for (;;) {
    const size_t n = text.reader.Read(text.Room(query::kIndexChunkBytes), query::kIndexChunkBytes);
    text.Added(n);
    if (n == 0) return;
  }
}

// Record positions in a few words each: a Tumbler takes 256 bytes whatever
// its depth, and the records an update waits for or rewrites run to
// millions in a large infobase.
class PositionList {
 public:
  void Add(const Tumbler& t) {
    const int32_t n = std::clamp<int32_t>(t.count, 0, store::kTumblerMaxComponents);
    starts_.push_back(parts_.size());
    parts_.push_back(uint32_t(n));
    parts_.insert(parts_.end(), t.c, t.c + n);
  }
  size_t size() const { return starts_.size(); }
  void At(size_t i, Tumbler* out) const {
    const std::span<const uint32_t> p = Parts(starts_[i]);
    *out = Tumbler{};
    out->count = int32_t(p.size());
    std::copy(p.begin(), p.end(), out->c);
  }
  int32_t Greatest() const {
    int32_t g = 0;
    for (uint64_t s : starts_) g = std::max(g, int32_t(parts_[s]));
    return g;
  }
  // In position order (as Tumbler_Compare orders them), each once.
  void SortUnique() {
    const auto less = [this](uint64_t a, uint64_t b) {
      const std::span<const uint32_t> x = Parts(a), y = Parts(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    };
    const auto same = [this](uint64_t a, uint64_t b) { return std::ranges::equal(Parts(a), Parts(b)); };
    if (!std::is_sorted(starts_.begin(), starts_.end(), less)) std::sort(starts_.begin(), starts_.end(), less);
    starts_.erase(std::unique(starts_.begin(), starts_.end(), same), starts_.end());
  }

 private:
  std::span<const uint32_t> Parts(uint64_t start) const { return {parts_.data() + start + 1, parts_[start]}; }

  std::vector<uint32_t> parts_;   // per position: its count, then its components
  std::vector<uint64_t> starts_;  // where each position begins in parts_
};

void Collect(query::RecordSet* set, PositionList& out) {
  if (!set || !set->Rewind()) return;
  do {
    Tumbler t;
    set->CopyCurrent(&t);
    out.Add(t);
  } while (set->Next());
}

// The records of the full-text item's container set that are not among the
// container's records (set 3). Both sets are in position order: they are
// walked side by side, as neither is held whole (each has every record of
// the infobase).
std::vector<Tumbler> IndexedButGone(Container& main, Zezuvaze& ib) {
  std::vector<Tumbler> gone;
  store::ContainerItem item(&main);
  item.Clear();
  item.rec().id = query::ItemId_Add(ib.text_field(), 1);
  if (store::Item_Load(item, store::kIndex0) != 1 || item.rec().data.page == 0) return gone;
  query::RecordSet indexed;
  indexed.Load(item.level() ? *item.level() : main, item.rec().data);
  if (!indexed.Rewind()) return gone;
  std::unique_ptr<query::RecordSet> all = query::Container_LoadSet(main, ib.Infobase_GetContainer(), query::kSetAllRecords);
  bool more = all && all->Rewind();
  Tumbler t, present;
  if (more) all->CopyCurrent(&present);
  do {
    indexed.CopyCurrent(&t);
    while (more && store::Tumbler_Compare(present, t) < 0)
      if ((more = all->Next())) all->CopyCurrent(&present);
    if (!more || store::Tumbler_Compare(present, t) != 0) gone.push_back(t);
  } while (indexed.Next());
  return gone;
}

// The infobase as the update's scanners read it: the query view, with the
// infobase's heading switch.
class UpdateScanView final : public query::ScanInfobase {
 public:
  UpdateScanView(InfobaseQueryView& view, bool headings) : view_(view), headings_(headings) {}
  query::ItemId Infobase_DefaultTextField() override { return view_.Infobase_DefaultTextField(); }
  query::ItemId Infobase_TagField() override { return view_.Infobase_TagField(); }
  bool Infobase_IndexesHeadings() override { return headings_; }
  query::LanguageModule& Infobase_GetLanguageModule() override { return view_.Infobase_GetLanguageModule(); }
  bool NamedItem_ReadAttributes(const query::ItemId& field, uint32_t* type, uint32_t* flags) override {
    return view_.NamedItem_ReadAttributes(field, type, flags);
  }

 private:
  InfobaseQueryView& view_;
  bool headings_;
};

// The heading switch: on unless the infobase's setting says 0.
bool IndexesHeadings(Zezuvaze& ib) {
  uint32_t value = 1;
  if (!store::Container_ReadNumber(ib.change_container(), kIndexHeadingsSetting, &value, true)) return true;
  return value != 0;
}

// Finds the waiting records, which come in position order, by walking the
// records' position index beside them: a few steps forwards cost less than
// a lookup from the root for each, and a longer gap is crossed by a seek. A
// record the walk does not meet exactly is looked up on its own, so that
// what is found never depends on the walk.
class RecordFinder {
 public:
  explicit RecordFinder(Container& working) : working_(working), probe_(&working) {}

  // The record at `position`, or null when there is none; valid until the
  // next call.
  const store::RecordItem* Find(const Tumbler& position) {
    if (!range_) {
      range_ = store::Infobase_OpenItemRange(working_, store::kKindRecord, store::kIndex1, store::kIndex1, nullptr, 0);
    }
    store::Item* at = range_->Current();
    for (int steps = 0; at && steps < kWalkSteps && Before(*at, position); ++steps)
      at = range_->Next() ? range_->Current() : nullptr;
    if (at && Before(*at, position)) {
      probe_.Clear();
      probe_.rec().position = position;
      range_->Seek(probe_, false);
      at = range_->Current();
    }
    if (at && store::Tumbler_Compare(Position(*at), position) == 0) {
      found_.CopyFrom(*at);
      return &found_;
    }
    // Not met: gone, or in an order the walk does not follow.
    found_.set_container(&working_);
    found_.set_level(nullptr);
    found_.Clear();
    found_.rec().position = position;
    return store::Item_Load(found_, store::kIndex1) == 1 ? &found_ : nullptr;
  }

 private:
  static constexpr int kWalkSteps = 16;
  static const Tumbler& Position(store::Item& item) { return static_cast<store::RecordItem&>(item).rec().position; }
  static bool Before(store::Item& item, const Tumbler& t) { return store::Tumbler_Compare(Position(item), t) < 0; }

  Container& working_;
  std::unique_ptr<store::ItemRange> range_;
  store::RecordItem probe_;
  store::RecordItem found_;
};

struct OldText {
  Tumbler position;
  store::VrtlRef text;
  uint16_t mode;
  bool deleted;
  Container* level;
};

// Everything the update holds that must go back however it ends.
struct UpdateState {
  Zezuvaze& ib;
  uint64_t cache_limit;
  std::unique_ptr<query::IndexSession> session;
  std::unique_ptr<store::ChildContainer> child;
  Container* own_level = nullptr;  // the infobase container, while its level of the update is open

  ~UpdateState() {
    if (session) session->Abort();
    session.reset();
    try {
      if (own_level) {
        store::ContainerQueryGuard detach(*own_level);
        own_level->Rollback();
      }
    } catch (const srv::ServerError&) {
      // The failure on its way is the one reported.
    }
    child.reset();  // its open level is rolled back
    ib.index_working_level() = nullptr;
    store::PageCache_SetMaxRam(cache_limit, false);
    store::PageCache_UseMaximum();
  }
};

}  // namespace

void Index_Update(Zezuvaze& ib, srv::ProgressFn callback, intptr_t client, const IndexUpdateOptions& options) {
  const uint64_t cache_limit = store::PageCache_MaxRamBytes();
  if (ib.open_object_count() != 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4802, kMsgRecordOpen);
  ib.Infobase_FlushSetCache();
  UpdateProgress progress(callback, client);
  progress.Direct(0, "UI-01");
  ib.Infobase_RequireWriteAccess();

  store::InfobaseContainer& main = ib.infobase_container();
  const bool users_level = &ib.change_container() == static_cast<Container*>(&main);
  store::ContainerQueryGuard detach_main(main);
  // Made before the state, whose child level refers to them until it goes.
  query::ContainerSaveStages stages;
  stages.text_field = ib.text_field();
  UpdateState state{ib, cache_limit, nullptr, nullptr, nullptr};
  InfobaseQueryView query_view(ib);
  UpdateScanView view(query_view, IndexesHeadings(ib));

  // The working level: a child over the container once an index exists
  // (its save merges the new postings with the old), else a level of the
  // container's own, so that a failure undoes only what the update did.
  // Where the container is the user's own (exclusive levels) the first
  // update works in a child there too: its rollback drops its pages, and the
  // user's unsaved work below is left as it was. (An inner level of the
  // private cache now rolls back as well; the child is kept because its save
  // is the one whose stages and progress codes the update reports.)
  const bool indexed = main.GetStreamRef(kSizeCodeStreamNumber).page != 0;
  const bool merge = indexed || users_level;
  // A first update's child holds every term new to the container: their
  // streams go in runs of fresh pages, not a place found for each. Later
  // merges bring few new terms, and freed space is better used for them.
  stages.place_new_streams = !indexed;
  if (merge) {
    state.child = std::make_unique<store::ChildContainer>(&ib.Infobase_GetContainer());
    state.child->set_parent(&main);
    state.child->set_save_stages(&stages);
    state.child->Begin();
  } else {
    main.Begin();
    state.own_level = &main;
  }
  Container& working = merge ? static_cast<Container&>(*state.child) : main;
  ib.index_working_level() = &working;
  working.set_index_work(true);

  // The text-change items and the waiting records, found first: their
  // numbers weigh the stages.
  std::vector<OldText> old_texts;
  {
    std::unique_ptr<store::ItemRange> range =
        store::Infobase_OpenItemRange(working, store::kKindTextChange, store::kIndex0, store::kIndex0, nullptr, 0);
    for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
      const auto& r = static_cast<store::TextChangeItem&>(*item).rec();
      old_texts.push_back({r.position, r.text, r.value16, r.value32 != 0, item->level() ? item->level() : &working});
    }
  }
  // Records wait in set 5 and, as the saves bring them in, in set 4: both
  // are the waiting set (dropping set 4 unread would leave its records out
  // of the index for good).
  PositionList waiting;
  int32_t greatest = 0;
  {
    uint32_t count = 0;
    std::unique_ptr<query::RecordSet> revisit = ib.Infobase_GetChangedRecordSet(ib.Infobase_GetContainer(), &greatest, &count);
    Collect(revisit.get(), waiting);
    std::unique_ptr<query::RecordSet> stored =
        query::Container_LoadSet(main, ib.Infobase_GetContainer(), query::kSetTextStored);
    Collect(stored.get(), waiting);
    waiting.SortUnique();
    greatest = std::max(greatest, waiting.Greatest());
  }
  const uint64_t c = old_texts.size();
  const uint64_t n = waiting.size();
  // Weights are kept small enough that the percentages' arithmetic (in 32
  // bits, scaled by 100) cannot overflow.
  const auto weight = [](uint64_t x) { return static_cast<uint32_t>(std::min<uint64_t>(x, 4000000)); };
  const uint32_t session_weight = weight(n + 1) + weight(c + 1);
  const uint32_t start = 5, up = 2 * weight(c + 1), pa = 2 * weight(n + 1), mrg = merge ? session_weight : 1;
  progress.SetTotal(start + up + pa + session_weight + mrg + 1 + 1);
  progress.Stage(start);

  // Stage UP: the old texts mark every term and item they had.
  progress.Stage(up);
  std::vector<Tumbler> changed;
  // The old texts through the item marker, chunk by chunk.
  query::ItemMarkSink marker(working, ib.text_field());
  query::RecordTextScanner old_scanner(marker, view);
  int64_t old_words = 0;
  TextBuffer text;  // a record's text, read whole
  {
    const uint32_t k = Interval(c, 10);
    for (uint64_t i = 0; i < c; ++i) {
      if (i % k == 0) ReportCount(progress, "UP", i, c);
      const OldText& o = old_texts[i];
      ReadText(*o.level, o.text, o.mode, ib.Infobase_GetCompressedPreset(), text);
      if (o.text.page != 0) {
        old_scanner.Begin(nullptr);
        for (size_t at = 0; at < text.size(); at += query::kIndexChunkBytes)
          old_scanner.Feed(text.bytes().subspan(at, std::min(query::kIndexChunkBytes, text.size() - at)));
        old_words -= old_scanner.End();
      }
      if (o.deleted)
        query::Container_AddToSet(working, query::kSetDeleted, o.position);
      else
        changed.push_back(o.position);
    }
    text.reader.Close();
    // Every text-change item goes; the terms they marked are rebuilt by the
    // merge.
    for (const OldText& o : old_texts) {
      store::TextChangeItem item(&working);
      item.Clear();
      item.rec().position = o.position;
      if (store::Item_Load(item, store::kIndex0) == 1) {
        item.set_container(&working);
        store::Item_Remove(item, store::kIndex0, &ib.caches());
      }
    }
  }
  // The page cache gives its memory to the session.
  store::PageCache_WriteAllDirty();
  {
    const uint64_t min = store::PageCache_MinBytes(), dirty = store::PageCache_DirtyBytes();
    const uint64_t used = store::PageCache_BytesUsed();
    store::PageCache_SetMaxRam(min + used - std::min(dirty, min + used) + kCacheHeadroom, false);
    store::PageCache_UseMinimum();
  }
  progress.Report(100, "UP-100");

  // Stage PA: the waiting records into the session.
  progress.Stage(pa);
  const uint64_t reserve = ReservedMemory();
  query::IndexSessionOptions session_options;
  session_options.reserve = reserve;
  session_options.budget = options.session_budget;
  query::IndexProgress session_progress(&UpdateProgress::Forward, progress.self());
  state.session = query::IndexSession::Start(session_options, greatest, &session_progress);
  query::IndexScan scan(view, working, state.session.get());
  progress.Report(0, "PA-00");
  progress.Report(0, "PA-01");
  PositionList scanned;
  {
    const uint32_t k = Interval(n, 100);
    RecordFinder finder(working);
    Tumbler position;
    for (uint64_t i = 0; i < n; ++i) {
      waiting.At(i, &position);
      const store::RecordItem* item = finder.Find(position);
      if (!item) continue;  // deleted since
      if (i % k == 0) ReportCount(progress, "PA", i, n);
      const auto& r = item->rec();
      ReadText(item->level() ? *item->level() : working, r.text, r.compression, ib.Infobase_GetCompressedPreset(),
               text);
      scan.Record(r.position, r.level, text.bytes());
      if (merge) scanned.Add(r.position);  // only a merge rewrites their postings below
    }
    text.reader.Close();
  }
  progress.Report(100, "PA-100");
  working.AddPageWriteCount(static_cast<uint64_t>(scan.word_difference() + old_words));
  {
    const store::VrtlRef sizes = scan.CloseSizeCodes();
    working.SetStreamRef(kSizeCodeStreamNumber, sizes);
  }

  // The session writes its terms, with the cache unlimited.
  progress.Stage(session_weight);
  progress.Report(0, "AMU-00");
  store::PageCache_SetMaxRam(kNoCacheLimit, false);
  progress.Report(0, "AMU-100");
  if (state.session) {
    state.session->Finish(working);
    state.session.reset();
  }
  // The records whose postings this level rewrites: the merge replaces
  // theirs below. The first update's level is the container's own, whose
  // set 3 (every record) is left as it is.
  if (merge) {
    // Records deleted without a text-change item (the record writers take
    // them out of the container's records and nothing else) leave the
    // postings too: the records the index holds (the full-text item's
    // container set) that the container no longer has.
    for (const Tumbler& t : IndexedButGone(main, ib)) query::Container_AddToSet(working, query::kSetDeleted, t);
    Tumbler position;
    for (size_t i = 0; i < scanned.size(); ++i) {
      scanned.At(i, &position);
      query::Container_AddToSet(working, query::kSetAllRecords, position);
    }
    for (const Tumbler& p : changed) query::Container_AddToSet(working, query::kSetAllRecords, p);
  }
  progress.Report(100, "GFS-00");
  {
    std::vector<query::ItemId> levels;
    std::unique_ptr<store::ItemRange> range =
        store::Infobase_OpenItemRange(working, store::kKindLevel, store::kIndex0, store::kIndex0, nullptr, 0);
    for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr)
      levels.push_back(static_cast<store::LevelItem&>(*item).rec().id);
    query::Index_BuildLevelSets(working, levels);
  }
  progress.Report(100, "GFS-100");

  // Stage MRG: the working level becomes part of the container.
  progress.Stage(mrg);
  progress.Report(0, "MRG-00");
  if (merge) {
    state.child->Save(&UpdateProgress::Forward, progress.self());
  } else {
    state.own_level = nullptr;
    main.Commit(&UpdateProgress::Forward, progress.self());
  }
  // Merged: what follows completes the update whatever the client answers.
  progress.cancellable = false;
  for (uint16_t set : {query::kSetRevisit, query::kSetTextStored}) query::Container_DropSet(main, set);
  progress.Report(100, "MRG-100");
  ib.caches().ClearAll();
  progress.Stage(1);
  progress.Report(100, "CF-100");
  ib.Infobase_ClearIndexStale();

  // Stage CM: the file gets the index. Where the infobase container is the
  // change container itself (exclusive levels), its open level is the
  // user's: it may hold work the user has not saved, which only the user's
  // save may write. The index stays merged into that level and goes to the
  // file with the next save (a rollback drops both, and the records wait
  // again).
  progress.Stage(1);
  if (!users_level) {
    try {
      main.Commit(&UpdateProgress::Forward, progress.self());
    } catch (...) {
      // The merged index stays in the container's level for the next save.
      if (main.level_count() == 0) main.Begin();
      throw;
    }
    main.Begin();
  }
  progress.Report(0, "CM-00");
  state.child.reset();
  progress.Direct(100, "UI-Complete");
}

}  // namespace kelto::api

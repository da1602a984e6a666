// The container-item stream of a merged level. Locations 3490-3499.
#include "server/query/container_copy.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/query/set_stream.h"
#include "server/query/stream_encoders.h"
#include "server/query/term_emitters.h"
#include "server/query/term_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/keys.h"
#include "server/store/stream.h"

namespace kelto::query {

namespace {

constexpr int kContainerStreamType = 11;

// The next code of a stream, 0 past its end.
uint8_t NextCode(store::VrtlReader& r) {
  uint8_t b = 0;
  return r.GetByte(&b) ? b : 0;
}

}  // namespace

store::VrtlRef Items_CopyContainers(store::Container& target, store::VrtlRef target_ref, store::Container& source,
                                    store::VrtlRef source_ref, const store::RecordId& text_field, RecordSet& held) {
  // The target's set as the target sees it; the source's own stored set.
  // Both are the sets of the text field's Container item, which is named by
  // the field's identifier + 1, not by the field's own.
  const ItemId set_id = ItemId_Add(text_field, 1);
  store::ContainerItem old_item(&target);
  old_item.rec().id = set_id;
  std::unique_ptr<RecordSet> old_set;
  if (store::Item_Load(old_item, 0)) {
    old_set = ContainerItem_RecordSet(old_item, target);
  } else {
    old_set = std::make_unique<RecordSet>();
    old_set->Load(target, store::VrtlRef{});
  }
  store::ContainerItem new_item(&source);
  new_item.rec().id = set_id;
  auto new_set = std::make_unique<RecordSet>();
  new_set->Load(source, store::Item_FindHere(new_item, 0) ? new_item.rec().data : store::VrtlRef{});

  store::VrtlReader old_codes, new_codes;
  old_codes.Open(target, target_ref, kContainerStreamType);
  new_codes.Open(source, source_ref, kContainerStreamType);
  store::VrtlWriter out;
  out.Create(target, kContainerStreamType);

  // Both sets in tumbler order; `held` says which of the target's records
  // the source replaces (it holds every member of the source's set).
  bool old_on = old_set->Rewind();
  bool new_on = new_set->Rewind();
  bool held_on = held.Rewind();
  while (old_on || new_on) {
    const bool take_new = new_on && (!old_on || new_set->CompareCurrent(old_set->key()) <= 0);
    if (take_new) {
      // A record in both sets: the target's code goes with its member.
      if (old_on && new_set->CompareCurrent(old_set->key()) == 0) {
        NextCode(old_codes);
        old_on = old_set->Next();
      }
      out.PutByte(NextCode(new_codes));
      new_on = new_set->Next();
      continue;
    }
    const uint8_t code = NextCode(old_codes);
    while (held_on && held.CompareCurrent(old_set->key()) < 0) held_on = held.Next();
    if (!(held_on && held.CompareCurrent(old_set->key()) == 0)) out.PutByte(code);
    old_on = old_set->Next();
  }
  return out.Close();
}

// ---- Copying a level with its new streams placed ----

namespace {

constexpr uint16_t kContainerStreamNumber = 2;
constexpr int kRecordSetType = 2;
constexpr size_t kBatchEntries = 4096;
constexpr size_t kBatchBytes = size_t(8) << 20;

bool Visible(uint16_t state) { return (state & 7) == store::kStatePresent || (state & 7) == store::kStateSaved; }

void Report(srv::ProgressRange* range, uint32_t percent, const char* code) {
  if (range && srv::Progress_Report(range, percent, code) == 0)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3491, kMsgProcessCanceled);
}

// The stream references of a term or record-set container entry, which a
// merge combines (and stores as they are where the target has none).
struct EntryStreams {
  std::array<store::VrtlRef*, 3> ref{};
  std::array<int, 3> type{};
  int n = 0;
  uint32_t count = 0;
  bool term = false;
  void Add(store::VrtlRef& r, int t) {
    ref[size_t(n)] = &r;
    type[size_t(n)] = t;
    ++n;
  }
};

bool StreamsOf(store::Item& item, EntryStreams* out) {
  switch (item.kind_number()) {
    case store::kKindDoubleTerm: {
      auto& r = static_cast<store::DoubleTermItem&>(item).rec();
      out->Add(r.set, kRecordSetType);
      out->count = r.count;
      out->term = true;
      return true;
    }
    case store::kKindLongTerm: {
      auto& r = static_cast<store::LongTermItem&>(item).rec();
      out->Add(r.set, kRecordSetType);
      out->count = r.count;
      out->term = true;
      return true;
    }
    case store::kKindUserTerm: {
      auto& r = static_cast<store::UserTermItem&>(item).rec();
      out->Add(r.set, kRecordSetType);
      out->count = r.count;
      out->term = true;
      return true;
    }
    case store::kKindTextTerm: {
      auto& r = static_cast<store::TextTermItem&>(item).rec();
      out->Add(r.set, kRecordSetType);
      out->Add(r.frequency, kStreamFrequencySet);
      out->Add(r.offsets, kStreamOffsetData);
      out->count = r.count;
      out->term = true;
      return true;
    }
    case store::kKindContainer: {
      auto& r = static_cast<store::ContainerItem&>(item).rec();
      if (r.stream_type != uint32_t(kRecordSetType)) return false;
      out->Add(r.data, kRecordSetType);
      return true;
    }
    default:
      return false;
  }
}

// New entries of one index of one kind, their streams read, waiting to be
// placed and stored.
class PlacedBatch {
 public:
  // A target without this index's B-tree yet holds none of its keys, and
  // the entries taken have keys of their own: nothing there to look up.
  PlacedBatch(store::Container& target, store::Item& scratch, int index)
      : target_(target),
        scratch_(scratch),
        index_(index),
        target_empty_(target.GetRoot(scratch.index(index).tree) == 0) {}

  // Takes the entry when it is new to the target with streams to place;
  // false when it must merge as Items_CopyAll merges it. `skip` is set for
  // an entry the merge would drop (an empty term in a file).
  bool Take(store::Item& entry, store::ItemMergeSet* set, bool* skip) {
    *skip = false;
    const uint16_t state = entry.state() & 7;
    if (state == store::kStateDeleted || state == store::kStateHiding) return false;
    if (((entry.kind().merge_bits >> index_) & 1) == 0) return false;
    EntryStreams streams;
    if (!StreamsOf(entry, &streams)) return false;
    if (!target_empty_) {
      store::Item_CopyKeyLink(scratch_, index_, entry);
      scratch_.set_container(&target_);
      if (Visible(store::Item_FindState(scratch_.record(), entry.index(index_), target_))) return false;
    }
    const bool keep_empty = !streams.term || target_.in_memory() || target_.shadow();
    if (set && streams.count == 0 && !keep_empty) {
      *skip = true;
      return true;
    }
    // The entry's record and its streams' bytes go to the batch's own
    // buffers, which keep their room from batch to batch.
    Entry e;
    const size_t arena_before = arena_.size();
    store::Container& from = entry.level() ? *entry.level() : *entry.container();
    for (int k = 0; k < streams.n; ++k) {
      const store::VrtlRef ref = *streams.ref[size_t(k)];
      if (ref.page == 0) continue;
      const int type = streams.type[size_t(k)];
      // One reader per stream type: each type's streams lie in pages of
      // their own, one after another, so each reader mostly finds the next
      // stream in the page it holds.
      store::VrtlReader& reader = readers_.at(size_t(type));
      reader.OpenNext(from, ref, type);
      const size_t off = arena_.size();
      reader.AppendRest(arena_);
      // An empty stream that exists is copied as the merge copies it.
      if (arena_.size() == off) {
        arena_.resize(arena_before);
        return false;
      }
      e.streams[size_t(e.n++)] = {size_t(reinterpret_cast<uint8_t*>(streams.ref[size_t(k)]) - entry.record()), type,
                                  off, arena_.size() - off};
    }
    bytes_ += arena_.size() - arena_before;
    e.record_at = records_.size();
    e.record_len = entry.kind().object_size;
    records_.insert(records_.end(), entry.record(), entry.record() + e.record_len);
    entries_.push_back(e);
    return true;
  }

  bool full() const { return entries_.size() >= kBatchEntries || bytes_ >= kBatchBytes; }

  // Places the streams of the batch, then stores its entries.
  void Flush() {
    if (entries_.empty()) return;
    {
      store::VarStore vs(target_);
      std::array<std::optional<StreamPlacer>, 16> placers;
      for (Entry& e : entries_)
        for (int k = 0; k < e.n; ++k) {
          const Stream& s = e.streams[size_t(k)];
          std::optional<StreamPlacer>& p = placers.at(size_t(s.type));
          if (!p) p.emplace(vs, s.type);
          const store::VrtlRef placed = p->Place(std::span<const uint8_t>(arena_.data() + s.off, s.len));
          std::memcpy(records_.data() + e.record_at + s.at, &placed, sizeof placed);
        }
      for (std::optional<StreamPlacer>& p : placers)
        if (p) p->Finish();
    }
    const store::ItemIndex& idx = scratch_.index(index_);
    for (const Entry& e : entries_) {
      std::memcpy(scratch_.record(), records_.data() + e.record_at, e.record_len);
      store::Item_StoreReplaced(scratch_.record(), idx, target_);
    }
    entries_.clear();
    records_.clear();
    arena_.clear();
    bytes_ = 0;
  }

 private:
  struct Stream {
    size_t at = 0;   // of the reference in the record
    int type = 0;    // stream type
    size_t off = 0;  // of its bytes in arena_
    size_t len = 0;  // bytes
  };
  struct Entry {
    size_t record_at = 0;   // of the record in records_
    size_t record_len = 0;  // its bytes
    std::array<Stream, 3> streams{};
    int n = 0;  // streams in use
  };

  store::Container& target_;
  store::Item& scratch_;
  int index_;
  bool target_empty_;
  std::vector<Entry> entries_;
  std::vector<uint8_t> records_;  // the entries' records, one after another
  std::vector<uint8_t> arena_;    // their streams' bytes, one after another
  size_t bytes_ = 0;
  std::array<store::VrtlReader, store::kStreamTypeCount> readers_;  // by stream type, each holding a page of the source
};

}  // namespace

void Items_CopyAllPlaced(store::Container& source, store::ItemMergeSet* set, store::Container& target,
                         srv::ProgressFn progress, intptr_t client) {
  srv::ProgressRange range;
  range.callback = progress;
  range.client = client;
  srv::ProgressRange* report = progress ? &range : nullptr;
  const uint32_t copy_number = target.GetChangeCount() + 1;

  uint64_t total = 0;
  if (report) {
    Report(report, 0, "CAI-0");
    for (int kind = 0; kind < store::kItemKindCount; ++kind) {
      for (int i = 0; i < store::ItemKind_Class(kind)->index_count; ++i) total += store::Item_CountOfKind(kind, i, source);
      Report(report, static_cast<uint32_t>(kind * 5 / 22), "CAI-0");
    }
    if (set) total += set->Count();
  }

  // The container-item stream, as Items_CopyAll carries it.
  const store::VrtlRef from = source.GetStreamRef(kContainerStreamNumber);
  if (from.page != 0) {
    const store::VrtlRef to = target.GetStreamRef(kContainerStreamNumber);
    if (to.page == 0) {
      target.SetStreamRef(kContainerStreamNumber,
                          store::Vrtl_CopyStream(target, source, from, kContainerStreamType, kContainerStreamType));
    } else {
      if (!set) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3492, kMsgInvalidData);
      target.SetStreamRef(kContainerStreamNumber, set->CombineContainerStreams(target, to, source, from));
      store::Vrtl_DeleteStream(target, to, kContainerStreamType);
    }
  }

  uint64_t done = 0;
  char text[32];
  // The streams of the entries that merge, copied one after another.
  store::VrtlCopier copier;
  for (int kind = 0; kind < store::kItemKindCount; ++kind) {
    const store::ItemClassRecord& c = *store::ItemKind_Class(kind);
    for (int i = 0; i < c.index_count; ++i) {
      std::unique_ptr<store::Item> from_item = store::Item_CreateOfKind(kind, &source);
      std::unique_ptr<store::Item> to_item = store::Item_CreateOfKind(kind, &target);
      std::unique_ptr<store::Item> probe = store::Item_CreateOfKind(kind, &target);
      from_item->set_stream_copier(&copier);
      std::snprintf(text, sizeof text, "CAI-01-%d", 45 - 2 * kind - i);
      PlacedBatch batch(target, *probe, i);
      {
        store::ItemCursor cursor;
        cursor.Start(*from_item, i, i, true, store::CursorStart::kFirst);
        for (bool on = cursor.cursor()->state() == store::CursorState::kOnEntry; on; on = cursor.cursor()->Next()) {
          cursor.Current();
          bool skip = false;
          if (batch.Take(*from_item, set, &skip)) {
            if (batch.full()) batch.Flush();
          } else {
            // Entries go in their order: what the batch holds is stored first.
            batch.Flush();
            from_item->ApplyTo(i, target, copy_number, *to_item, set);
          }
          if (report && ++done % 50 == 0)
            Report(report, static_cast<uint32_t>(5 + done * 94 / std::max<uint64_t>(total, 1)), text);
        }
      }
      batch.Flush();
      copier.Release();
    }
  }
  if (const uint64_t writes = source.GetPageWriteCount()) {
    target.AddPageWriteCount(writes);
    source.AddPageWriteCount(0 - writes);
  }
  Report(report, 100, "CAI-100");
}

}  // namespace kelto::query

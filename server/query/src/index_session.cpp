// The index session: the term heap, its budget, the add operations, spill
// mode and replay. Locations 3730-3749.
#include "server/query/index_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_mem.h"
#include "server/store/page_cache.h"

namespace kelto::query {

namespace {

// The hash key of a term: its code, its identifier and its value.
std::string TermKey(IndexTermCode code, const ItemId& id, const std::string& value) {
  std::string k;
  k.reserve(17 + value.size());
  k.push_back(char(code));
  k.append(reinterpret_cast<const char*>(id.w), sizeof id.w);
  k.append(value);
  return k;
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

bool SameTumbler(const store::Tumbler& a, const store::Tumbler& b) {
  return a.count == b.count && std::equal(a.c, a.c + a.count, b.c);
}

// Reports a code through the session's progress, when it has one.
void Report(IndexProgress* progress, uint32_t percent, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Report(IndexProgress* progress, uint32_t percent, const char* format, ...) {
  if (progress == nullptr) return;
  char text[32];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  progress->Report(text, percent);
}

// The spill file's replay reads what SpillRecordWriter wrote.
[[noreturn]] void BadSpill() { srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3731, kMsgBadText); }

}  // namespace

std::unique_ptr<IndexSession> IndexSession::Start(const IndexSessionOptions& options, int32_t greatest_tumbler,
                                                  IndexProgress* progress) {
  if (greatest_tumbler < 1) return nullptr;
  std::unique_ptr<IndexSession> s(new IndexSession());
  s->options_ = options;
  s->progress_ = progress;
  s->greatest_ = std::min<int32_t>(greatest_tumbler, int32_t(store::kTumblerMaxComponents));
  s->SetBudget();
  s->postings_ = std::make_unique<SpillFile>(kPostingsMask);
  s->posting_writer_ = std::make_unique<PostingsWriter>(*s->postings_);
  return s;
}

IndexSession::~IndexSession() = default;

void IndexSession::SetBudget() {
  const uint64_t base = store::PageCache_Default().BytesUsed();
  if (options_.budget != 0) {
    budget_ = options_.budget;
  } else {
    const uint64_t usable = srv::ServerMem_UsableRam();
    const uint64_t reserve = std::min<uint64_t>(options_.reserve, 2147483647u);
    if (usable < base + kSessionBudgetFloor)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 3730, kMsgNoMemory);
    // What the page cache holds stays out of the heap's share.
    budget_ = usable > reserve ? usable - reserve : 0;
    budget_ = std::max(budget_ > base ? budget_ - base : 0, kSessionBudgetFloor);
    budget_ = std::min(budget_, kSessionBudgetMax);
  }
  // One bucket per 84 bytes of budget, odd, and never more than a few
  // million: the old formula gave hundreds of millions on a large machine.
  buckets_ = std::min<uint64_t>(budget_ / 84, uint64_t(1) << 22) | 1;
  hash_.reserve(size_t(std::min<uint64_t>(buckets_, 1 << 16)));
}

void IndexSession::BeginRecord(const store::Tumbler& record) {
  record_ = record;
  record_.count = std::min<int32_t>(record.count, int32_t(store::kTumblerMaxComponents));
  if (spilling_) spill_writer_->BeginRecord(record_);
  posting_writer_->BeginRecord(record_);
}

void IndexSession::BeginSpill() {
  spill_ = std::make_unique<SpillFile>(kSpillMask);
  spill_writer_ = std::make_unique<SpillRecordWriter>(*spill_);
  spilling_ = true;
  spill_writer_->BeginRecord(record_);
}

IndexTerm* IndexSession::Find(IndexTermCode code, const ItemId& id, const std::string& value, bool* fresh) {
  *fresh = false;
  const std::string key = TermKey(code, id, value);
  if (auto it = hash_.find(key); it != hash_.end()) return &terms_[it->second];
  if (spilling_) return nullptr;
  const uint64_t cost = kSessionTermOverhead + key.size() + value.size() + 4 * uint64_t(greatest_);
  // An empty heap takes its first term whatever it costs: spilling it would
  // only hand it to a next generation as empty as this one, for ever.
  if (heap_bytes_ + cost > budget_ && !terms_.empty()) {
    BeginSpill();
    return nullptr;
  }
  heap_bytes_ += cost;
  IndexTerm& t = terms_.emplace_back();
  t.code = code;
  t.id = id;
  t.number = uint32_t(terms_.size() - 1);
  if (code == kTermText || code == kTermUser) t.bytes = value;
  if (code == kTermLong) std::memcpy(&t.long_value, value.data(), sizeof t.long_value);
  if (code == kTermDouble) std::memcpy(&t.double_bits, value.data(), sizeof t.double_bits);
  hash_.emplace(key, t.number);
  *fresh = true;
  return &t;
}

// Counts one occurrence of the term in the current record and posts it.
void IndexSession::Count(IndexTerm& t, PostingKind kind, uint32_t position) {
  const bool new_record = t.records == 0 || !SameTumbler(t.last, record_);
  if (new_record) {
    ++t.records;
    t.estimate.TumblerAppend(record_);
    t.last = record_;
    if (t.code == kTermText) {
      if (t.frequency > 0) t.estimate.FrequencyPut(t.frequency);
      t.frequency = 1;
      t.last_position = 0;
    }
  } else if (t.code == kTermText && t.frequency < kSessionFrequencyMax) {
    ++t.frequency;
  }
  // Offset Data: 2g + l per position, g the first position of a group or
  // the gap after the previous one; a position not above the previous one
  // in the group is dropped (its gap would wrap).
  if (kind == kPostingPositioned && position > t.last_position) {
    const bool first = t.last_position == 0;
    t.offset_bytes += Estimate_OffsetValue(first ? position : position - t.last_position - 1);
    t.last_position = position;
    t.positions = true;
  }
  posting_writer_->Post(t.number, kind, position);
}

void IndexSession::AddLevel(const ItemId& level) {
  bool fresh = false;
  if (IndexTerm* t = Find(kTermLevel, level, {}, &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Level(level);
}

void IndexSession::AddPresent(const ItemId& item) {
  bool fresh = false;
  if (IndexTerm* t = Find(kTermPresent, item, {}, &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Present(item);
}

void IndexSession::AddText(bool same_key, const ItemId& field, const uint8_t* key, uint32_t length,
                           uint32_t position) {
  // The caller may pass the previous key again without its bytes. A key is
  // cut where the stored term's key is, so that keys the store cannot tell
  // apart are one term.
  if (!same_key || key != nullptr)
    last_key_.assign(reinterpret_cast<const char*>(key), std::min<size_t>(length, kScanKeyBytes));
  bool fresh = false;
  if (IndexTerm* t = Find(kTermText, field, last_key_, &fresh))
    return Count(*t, position ? kPostingPositioned : kPostingText, position);
  spill_writer_->Text(false, reinterpret_cast<const uint8_t*>(last_key_.data()), uint32_t(last_key_.size()), field,
                      position);
}

void IndexSession::AddLong(const ItemId& field, int32_t value) {
  bool fresh = false;
  if (IndexTerm* t = Find(kTermLong, field, Bytes(&value, sizeof value), &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Long(value, field);
}

void IndexSession::AddDouble(const ItemId& field, uint32_t low, uint32_t high) {
  const uint64_t bits = uint64_t(high) << 32 | low;
  bool fresh = false;
  if (IndexTerm* t = Find(kTermDouble, field, Bytes(&bits, sizeof bits), &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Double(field, low, high);
}

void IndexSession::AddUser(const ItemId& field, const uint8_t* data, uint32_t length) {
  length = std::min(length, kTermUserBytes);
  bool fresh = false;
  if (IndexTerm* t = Find(kTermUser, field, Bytes(data, length), &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->User(data, length, field);
}

void IndexSession::EndGeneration() {
  generations_.push_back({postings_->position(), uint32_t(terms_.size())});
  posting_writer_->EndGeneration();
}

void IndexSession::Reset() {
  terms_before_ += terms_.size();
  terms_.clear();
  hash_.clear();
  heap_bytes_ = 0;
  spilling_ = false;
  last_key_.clear();
  SetBudget();
  Report(progress_, percent_, "KP-00-%6.6lu",
         static_cast<unsigned long>(store::PageCache_Default().BytesUsed() / 4096 % 1000000));
}

void IndexSession::ReplaySpill() {
  if (!spill_) return;
  std::unique_ptr<SpillFile> file = std::move(spill_);
  spill_writer_.reset();
  spilling_ = false;
  file->Rewind();
  store::Tumbler record{};
  bool one = false;
  uint8_t code = 0;
  std::string key;
  uint64_t items = 0;
  while (file->GetByte(&code)) {
    if (++items % 4096 == 0)
      Report(progress_, percent_, "SI-%02u-%06lu", unsigned(generations_.size() % 100),
             static_cast<unsigned long>(items % 1000000));
    uint64_t v = 0;
    ItemId id{};
    if (code < 'A') {
      if (code == 0) {
        if (!one) BadSpill();
        ++record.c[0];
      } else {
        if (code > store::kTumblerMaxComponents) BadSpill();
        record.count = code;
        for (int32_t i = code; i-- > 0;) {
          if (!file->GetVarint(&v)) BadSpill();
          record.c[i] = uint32_t(v);
        }
        one = code == 1;
      }
      BeginRecord(record);
      continue;
    }
    switch (code) {
      case 'A': {
        if (!file->GetVarint(&v) || v > kScanKeyBytes + 1) BadSpill();
        const bool same = v == 0;
        if (!same) {
          key.resize(size_t(v - 1));
          if (!file->GetBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key.data()), key.size()))) BadSpill();
        }
        uint64_t position = 0;
        if (!PackedId_Get(*file, &id) || !file->GetVarint(&position)) BadSpill();
        AddText(same, id, same ? nullptr : reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()),
                uint32_t(position));
        break;
      }
      case 'B':
        if (!PackedId_Get(*file, &id)) BadSpill();
        AddPresent(id);
        break;
      case 'C':
        if (!file->GetVarint(&v) || !PackedId_Get(*file, &id)) BadSpill();
        AddLong(id, int32_t(uint32_t(v)));
        break;
      case 'D': {
        uint8_t b[8];
        if (!PackedId_Get(*file, &id) || !file->GetBytes(b)) BadSpill();
        uint32_t low = 0, high = 0;
        for (int i = 0; i < 4; ++i) {
          low |= uint32_t(b[i]) << (8 * i);
          high |= uint32_t(b[4 + i]) << (8 * i);
        }
        AddDouble(id, low, high);
        break;
      }
      case 'E': {
        if (!file->GetVarint(&v) || v > kTermUserBytes) BadSpill();
        std::vector<uint8_t> data(static_cast<size_t>(v));
        if (!file->GetBytes(data) || !PackedId_Get(*file, &id)) BadSpill();
        AddUser(id, data.data(), uint32_t(data.size()));
        break;
      }
      case 'F':
        if (!PackedId_Get(*file, &id)) BadSpill();
        AddLevel(id);
        break;
      default:
        break;  // 'G' to 127: skipped
    }
  }
}

void IndexSession::Abort() {
  spill_writer_.reset();
  spill_.reset();
  posting_writer_.reset();
  postings_.reset();
  terms_.clear();
  hash_.clear();
}

}  // namespace kelto::query

// ---- Finishing ----

namespace kelto::query {

namespace {

// What a writer of one term's streams costs the budget: the three stream
// buffers and their state.
constexpr uint64_t kWriterBytes = 3 * 4096 + 1024;

// The streams of one term while a postings pass writes them.
struct TermStreams {
  RecordSet set;
  FrequencyStream frequency;
  OffsetStream offsets;
  bool text = false, positioned = false;
  store::Tumbler last{};      // the record written last
  bool any = false;
  uint32_t count = 0;         // occurrences in the last record, up to 65535
  uint32_t pending = 0;       // the position waiting for the next one's flag
  bool has_pending = false;

  void Open(store::Container& c, const IndexTerm& t) {
    text = t.code == kTermText;
    positioned = text && t.positions;
    set.BeginWrite(c);
    if (text) frequency.BeginWrite(c);
    if (positioned) offsets.BeginWrite(c);
  }
  void EndGroup() {
    if (has_pending) offsets.Put(pending, true);
    has_pending = false;
  }
  void Post(const store::Tumbler& record, PostingKind kind, uint32_t position) {
    if (!any || !SameTumbler(last, record)) {
      if (any && text) frequency.Put(count);
      if (positioned) EndGroup();
      set.Append(record);
      last = record;
      any = true;
      count = 1;
    } else if (count < kSessionFrequencyMax) {
      // The written count stops where the estimate stopped, so that the
      // stream keeps the size it was counted with.
      ++count;
    }
    if (positioned && kind == kPostingPositioned && position > 0) {
      if (has_pending && position <= pending) return;  // not ascending: dropped
      if (has_pending) offsets.Put(pending, false);
      pending = position;
      has_pending = true;
    }
  }
  void Close(store::VrtlRef* set_ref, store::VrtlRef* frequency_ref, store::VrtlRef* offsets_ref) {
    if (text && any) frequency.Put(count);
    if (positioned) EndGroup();
    set.EndWrite();
    *set_ref = set.ref();
    if (text) *frequency_ref = frequency.Close();
    if (positioned) *offsets_ref = offsets.Close();
  }
};

// Term order: session code, identifier bytes, then the value.
bool TermLess(const IndexTerm& a, const IndexTerm& b) {
  if (a.code != b.code) return a.code < b.code;
  if (const int c = std::memcmp(a.id.w, b.id.w, sizeof a.id.w); c != 0) return c < 0;
  switch (a.code) {
    case kTermLong:
      return a.long_value < b.long_value;
    case kTermDouble: {
      double x, y;
      std::memcpy(&x, &a.double_bits, sizeof x);
      std::memcpy(&y, &b.double_bits, sizeof y);
      return x < y;
    }
    case kTermText:
    case kTermUser:
      return a.bytes < b.bytes;
    default:
      return false;
  }
}

}  // namespace

void IndexSession::PostingsPass(store::Container& working, uint64_t start) {
  streams_.assign(terms_.size(), Streams{});
  uint64_t from = start;
  store::Tumbler from_record{};  // the record before `from`
  uint32_t first = 0;  // F: the first term number of the pass
  passes_ = 0;
  while (first < terms_.size()) {
    ++passes_;
    postings_->Rewind(from);
    PostingsReader reader(*postings_);
    reader.Seed(from_record);
    std::vector<std::unique_ptr<TermStreams>> writers;  // terms first, first + 1, ...
    bool refused = false;
    uint64_t header = from;              // the header of the record being read, while nothing is refused
    store::Tumbler header_before = from_record;  // the record before that header
    store::Tumbler record = from_record;
    PostingItem item;
    auto close_all = [&] {
      for (size_t i = 0; i < writers.size(); ++i) {
        Streams& out = streams_[first + i];
        writers[i]->Close(&out.set, &out.frequency, &out.offsets);
        if ((i + 1) % 1024 == 0)
          Report(progress_, percent_, "FL-%1.1u%1.1u-%06u", unsigned(generations_.size() - 1) % 10, passes_ % 10,
                 unsigned(i + 1) % 1000000);
      }
    };
    uint64_t items = 0;
    const uint64_t total = std::max<uint64_t>(postings_->size(), 1);
    for (;;) {
      const uint64_t at = postings_->position();
      if (!reader.Next(&item) || item.kind == PostingItem::kEnd) break;
      if (++items % 4096 == 0) {
        // Grows with the bytes read and stays below 90.
        percent_ = std::max<uint32_t>(percent_, uint32_t(std::min<uint64_t>(89, 90 * at / total)));
        Report(progress_, percent_, "%s-%1.1u%1.1u-%06lu", refused ? "IS" : "IN",
               unsigned(generations_.size() - 1) % 10, passes_ % 10, static_cast<unsigned long>(items % 1000000));
      }
      if (item.kind == PostingItem::kRecord) {
        if (!refused) {
          header = at;
          header_before = record;
        }
        record = item.record;
        continue;
      }
      if (item.term < first || item.term >= terms_.size()) continue;
      const size_t k = item.term - first;
      if (k < writers.size()) {
        writers[k]->Post(record, item.posting, item.position);
        continue;
      }
      if (refused || k != writers.size()) continue;
      // Term numbers follow first occurrence: this is the next new term.
      // Writers share the budget with the heap, which still holds the
      // generation's terms; a pass makes at least one.
      if (heap_bytes_ + uint64_t(writers.size() + 1) * kWriterBytes > budget_ && !writers.empty()) {
        refused = true;
        continue;
      }
      auto w = std::make_unique<TermStreams>();
      w->Open(working, terms_[item.term]);
      w->Post(record, item.posting, item.position);
      writers.push_back(std::move(w));
    }
    close_all();
    if (!refused) break;
    // The next pass begins where the first refused term first occurred.
    first += uint32_t(writers.size());
    from = header;
    from_record = header_before;
  }
}

void IndexSession::StoreTerms(store::Container& working) {
  std::vector<uint32_t> order(terms_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return TermLess(terms_[a], terms_[b]); });
  uint32_t done = 0;
  for (uint32_t n : order) {
    if (++done % 1024 == 0)
      Report(progress_, std::max<uint32_t>(percent_, 90 + 10 * done / uint32_t(order.size())), "MW-%02u-%06u",
             unsigned(generations_.size() % 100), unsigned(order.size() - done) % 1000000);
    const IndexTerm& t = terms_[n];
    const Streams& s = streams_[n];
    switch (t.code) {
      case kTermLevel:
        TermWriter_Level(working, t.id, s.set);
        break;
      case kTermPresent:
        TermWriter_Present(working, t.id, s.set);
        break;
      case kTermLong:
        TermWriter_Long(working, t.id, t.long_value, t.records, s.set);
        break;
      case kTermDouble: {
        double v;
        std::memcpy(&v, &t.double_bits, sizeof v);
        TermWriter_Double(working, t.id, v, t.records, s.set);
        break;
      }
      case kTermUser:
        TermWriter_User(working, t.id, reinterpret_cast<const uint8_t*>(t.bytes.data()), uint32_t(t.bytes.size()),
                        t.records, s.set);
        break;
      case kTermText:
        TermWriter_Text(working, t.id, reinterpret_cast<const uint8_t*>(t.bytes.data()), uint32_t(t.bytes.size()),
                        t.records, s.set, s.frequency, s.offsets);
        break;
    }
  }
}

void IndexSession::Finish(store::Container& working) {
  // Every file goes, whatever happens.
  struct Cleanup {
    IndexSession& s;
    ~Cleanup() { s.Abort(); }
  } cleanup{*this};
  uint64_t start = 0;
  for (;;) {
    EndGeneration();
    const uint64_t end = generations_.back().end;
    Report(progress_, percent_, "TM-%2.2u-%06u", unsigned(generations_.size() - 1) % 100,
           unsigned(terms_.size()) % 1000000);
    PostingsPass(working, start);
    StoreTerms(working);
    // The generation's end mark is the varint 2^32 - 1: five bytes.
    start = end + 5;
    const bool more = has_spill();
    std::unique_ptr<SpillFile> spill = std::move(spill_);
    spill_writer_.reset();
    Reset();
    if (!more) break;
    Report(progress_, percent_, "SI-%02u-%06u", unsigned(generations_.size() % 100), 0u);
    spill_ = std::move(spill);
    // The postings of the next generation follow the end mark.
    postings_->ResumeWrite();
    posting_writer_ = std::make_unique<PostingsWriter>(*postings_);
    ReplaySpill();
  }
}

}  // namespace kelto::query

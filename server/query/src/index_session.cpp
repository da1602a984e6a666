// The index session: the term heap, its budget, the add operations, spill
// mode and replay. Locations 3730-3749.
#include "server/query/index_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_mem.h"
#include "server/query/stream_encoders.h"
#include "server/store/btree.h"
#include "server/store/page_cache.h"

namespace kelto::query {

namespace {

// The term hash picks a term's slot in the session's table and nothing
// else: it is never stored, written or ordered by. It takes the identifier
// and the value eight bytes at a step (a byte at a step made it the largest
// part of a word's look-up), its last part read as two overlapping words.
// 29 bits are kept.
inline uint64_t HashMix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 32);
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t TermHash(const ItemId& id, const uint8_t* value, size_t n) {
  uint64_t h = HashMix(0x9E3779B97F4A7C15ull ^ n, uint64_t(id.w[0]) | uint64_t(id.w[1]) << 32);
  h = HashMix(h, uint64_t(id.w[2]) | uint64_t(id.w[3]) << 32);
  for (; n > 8; n -= 8, value += 8) h = HashMix(h, Load64(value));
  uint64_t last = 0;
  if (n == 8) {
    last = Load64(value);
  } else if (n >= 4) {
    last = Load32(value) | Load32(value + n - 4) << 32;
  } else if (n > 0) {
    last = uint64_t(value[0]) | uint64_t(value[n / 2]) << 8 | uint64_t(value[n - 1]) << 16;
  }
  h = HashMix(h, last);
  h *= 0xBF58476D1CE4E5B9ull;
  return uint32_t(h >> 35);
}

// Whether the n bytes at a and at b are the same, compared a word at a time
// (most keys are a few bytes long).
inline bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return Load64(a) == Load64(b) && Load64(a + n - 8) == Load64(b + n - 8);
  }
  if (n >= 4) return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The stream sizes of the commonest values in line; the rest as the
// estimates give them.
inline uint32_t SetValueBytes(uint64_t v) { return v <= 122 ? 1 : Estimate_TumblerSetValue(v); }
inline uint32_t OffsetValueBytes(uint64_t g) { return g < 64 ? 1 : Estimate_OffsetValue(g); }
inline uint32_t FrequencyValueNibbles(uint32_t v) { return v <= 7 ? 1 : Estimate_FrequencyValue(v); }

bool SameTumbler(const store::Tumbler& a, const store::Tumbler& b) {
  return a.count == b.count && std::equal(a.c, a.c + a.count, b.c);
}

uint64_t RunCost(uint64_t run) {
  if (run == 0) return 0;
  if (run == 1) return 1;  // the plain number 6
  return 1 + SetValueBytes(run);
}
uint64_t OpCost(uint64_t x) { return 1 + SetValueBytes(x); }

// The bytes TumblerSetEncoder::Append writes for t after the record whose
// `e.last_count` components are `last` (which becomes t).
void SizeAppend(TermSizes& e, uint32_t* last, const store::Tumbler& t) {
  if (t.count < 1) return;
  const uint32_t* c = last;
  const uint32_t dc = static_cast<uint32_t>(e.last_count - 1);
  const uint32_t dm = static_cast<uint32_t>(std::min<int32_t>(t.count, store::kTumblerMaxComponents) - 1);
  const uint32_t lim = std::min(dc, dm);
  uint32_t i = 0;
  while (i <= lim && t.c[i] == c[i]) ++i;
  if (dm == dc && i == dc && c[dc] != 0xFFFFFFFFu && t.c[dc] == c[dc] + 1) {
    e.tumbler_bytes += RunCost(uint64_t{e.run} + 1) - RunCost(e.run);
    ++e.run;
    last[dc] = t.c[dc];
    return;
  }
  e.run = 0;
  auto diff = [&](uint32_t j) -> uint64_t { return static_cast<uint32_t>(t.c[j] - c[j]); };
  uint64_t b = 0;
  if (i > lim) {
    if (dm == dc) {
      b = 1;
    } else if (dm > dc) {
      if (dm == dc + 1) {
        b = OpCost(t.c[dm]);
      } else {
        b = OpCost(t.c[dc + 1]) + OpCost(t.c[dm]);
        for (uint32_t j = dc + 2; j < dm; ++j) b += SetValueBytes(t.c[j]);
      }
    } else {
      b = OpCost(c[dc]) + OpCost(0);
      for (uint32_t j = dc - 1; j > dm; --j) b += SetValueBytes(c[j]);
    }
  } else if (i == dc) {
    if (dm == dc) {
      b = SetValueBytes(diff(dc));
    } else {
      b = OpCost(diff(dc)) + OpCost(t.c[dm]);
      for (uint32_t j = dc + 1; j < dm; ++j) b += SetValueBytes(t.c[j]);
    }
  } else {
    b = OpCost(c[dc]);
    for (uint32_t j = dc - 1; j > i; --j) b += SetValueBytes(c[j]);
    if (dm == i) {
      b += OpCost(diff(i));
    } else {
      b += OpCost(diff(i)) + OpCost(t.c[dm]);
      for (uint32_t j = i + 1; j < dm; ++j) b += SetValueBytes(t.c[j]);
    }
  }
  e.tumbler_bytes += b;
  e.last_count = static_cast<int32_t>(dm + 1);
  for (uint32_t j = 0; j <= dm; ++j) last[j] = t.c[j];  // a few: no call
}

void SizeRunClose(TermSizes& e) {
  if (e.repeats == 1) {
    e.frequency_nibbles += FrequencyValueNibbles(e.freq);
  } else if (e.repeats >= 2) {
    e.frequency_nibbles += 1 + FrequencyValueNibbles(e.repeats - 2);
  }
  e.repeats = 0;
}

// The nibbles FrequencyEncoder::Put writes for v.
void SizeFrequency(TermSizes& e, uint32_t v) {
  v = std::clamp<uint32_t>(v, 1, kFrequencyMax);
  if (e.members > 0 && v == e.freq) {
    ++e.repeats;
  } else {
    SizeRunClose(e);
    e.frequency_nibbles += FrequencyValueNibbles(v);
    e.freq = v;
  }
  ++e.members;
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
  s->stride_ = uint32_t(s->greatest_);
  s->SetBudget();
  s->postings_ = std::make_unique<SpillFile>(kPostingsMask);
  s->posting_writer_ = std::make_unique<PostingsWriter>(*s->postings_);
  s->log_ = SessionLog::Open();
  s->Log("Session Started\n");
  return s;
}

IndexSession::~IndexSession() = default;

void IndexSession::SetBudget() {
  const uint64_t base = store::PageCache_Default().BytesUsed();
  base_ = base;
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
}

void IndexSession::Restride(uint32_t stride) {
  std::vector<uint32_t> parts(terms_.size() * size_t(stride), 0);
  for (size_t n = 0; n < terms_.size(); ++n)
    std::copy_n(last_parts_.begin() + ptrdiff_t(n * stride_), stride_, parts.begin() + ptrdiff_t(n * stride));
  last_parts_ = std::move(parts);
  stride_ = stride;
}

void IndexSession::BeginRecord(const store::Tumbler& record) {
  store::Tumbler next = record;
  next.count = std::min<int32_t>(record.count, int32_t(store::kTumblerMaxComponents));
  // A record deeper than the session was told of makes room for itself.
  if (next.count > int32_t(stride_)) Restride(uint32_t(next.count));
  if (record_ordinal_ == 0 || !SameTumbler(next, record_)) ++record_ordinal_;
  std::copy(next.c, next.c + std::max(next.count, 0), record_.c);
  record_.count = next.count;
  if (spilling_) spill_writer_->BeginRecord(record_);
  posting_writer_->BeginRecord(record_);
}

void IndexSession::BeginSpill() {
  if (log_)
    log_->Line("Creating SpillFile: term %ld : Mem %ld:%ld:%ld\n", long(terms_.size()), long(budget_), long(heap_bytes_),
               long(base_));
  spill_ = std::make_unique<SpillFile>(kSpillMask);
  spill_writer_ = std::make_unique<SpillRecordWriter>(*spill_);
  spilling_ = true;
  spill_writer_->BeginRecord(record_);
}

inline bool IndexSession::Matches(const IndexTerm& t, IndexTermCode code, const ItemId& id, const uint8_t* value,
                                  size_t n) const {
  if (t.code != code || !ItemId_Equal(t.id, id)) return false;
  switch (code) {
    case kTermText:
    case kTermUser:
      return t.bytes.size() == n && SameBytes(reinterpret_cast<const uint8_t*>(t.bytes.data()), value, n);
    case kTermLong:
      return std::memcmp(&t.long_value, value, sizeof t.long_value) == 0;
    case kTermDouble:
      return std::memcmp(&t.double_bits, value, sizeof t.double_bits) == 0;
    default:
      return true;
  }
}

// Open addressing over the term numbers (plus one; 0 is a free slot), kept
// at most half full, the slot taken from the hash's high bits after a
// multiplicative mix: the ELF hash leaves short keys clustered.
void IndexSession::GrowSlots() {
  std::vector<uint64_t> slots(std::max<size_t>(1024, slots_.size() * 2), 0);
  const size_t mask = slots.size() - 1;
  for (const IndexTerm& t : terms_) {
    size_t i = SlotOf(t.hash, mask);
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = Slot(t);
  }
  slots_ = std::move(slots);
}

IndexTerm* IndexSession::Find(IndexTermCode code, const ItemId& id, const void* value_bytes, size_t n, bool* fresh) {
  *fresh = false;
  const auto* value = static_cast<const uint8_t*>(value_bytes);
  const uint32_t h = TermHash(id, value, n);
  size_t i = 0;
  if (!slots_.empty()) [[likely]] {
    const size_t mask = slots_.size() - 1;
    for (i = SlotOf(h, mask); slots_[i] != 0; i = (i + 1) & mask) {
      if (slots_[i] >> 32 != h) continue;  // the hash is kept in the slot: most misses look no further
      IndexTerm& t = terms_[uint32_t(slots_[i]) - 1];
      if (Matches(t, code, id, value, n)) [[likely]]
        return &t;
    }
  }
  return Add(code, id, value, n, h, i, fresh);
}

// A term not in the table, made at the free slot `i` the look-up ended at
// (the table's first slots are made here).
IndexTerm* IndexSession::Add(IndexTermCode code, const ItemId& id, const uint8_t* value, size_t n, uint32_t h,
                             size_t i, bool* fresh) {
  if (slots_.empty()) {
    GrowSlots();
    i = SlotOf(h, slots_.size() - 1);
  }
  if (spilling_) return nullptr;
  const uint64_t cost = kSessionTermOverhead + 17 + 2 * uint64_t(n) + 4 * uint64_t(greatest_);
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
  t.hash = h;
  t.number = uint32_t(terms_.size() - 1);
  last_parts_.resize(terms_.size() * size_t(stride_), 0);
  if (code == kTermText || code == kTermUser) t.bytes.assign(reinterpret_cast<const char*>(value), n);
  if (code == kTermLong) std::memcpy(&t.long_value, value, sizeof t.long_value);
  if (code == kTermDouble) std::memcpy(&t.double_bits, value, sizeof t.double_bits);
  slots_[i] = Slot(t);
  if (code == kTermText && log_ && ++text_terms_ % 32768 == 0)
    log_->Line("Processing... term %ld : Mem %ld:%ld:%ld\n", long(terms_.size()), long(budget_), long(heap_bytes_),
               long(base_));
  if (2 * terms_.size() > slots_.size()) GrowSlots();
  *fresh = true;
  return &t;
}

// Counts one occurrence of the term in the current record and posts it.
inline void IndexSession::Count(IndexTerm& t, PostingKind kind, uint32_t position) {
  const bool new_record = t.records == 0 || t.last != record_ordinal_;
  if (new_record) {
    ++t.records;
    SizeAppend(t.estimate, last_parts_.data() + size_t(t.number) * stride_, record_);
    t.last = record_ordinal_;
    if (t.code == kTermText) {
      if (t.frequency > 0) SizeFrequency(t.estimate, t.frequency);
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
    t.offset_bytes += OffsetValueBytes(first ? position : position - t.last_position - 1);
    t.last_position = position;
    t.positions = true;
  }
  posting_writer_->Post(t.number, kind, position);
}

void IndexSession::AddLevel(const ItemId& level) {
  bool fresh = false;
  if (IndexTerm* t = Find(kTermLevel, level, nullptr, 0, &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Level(level);
}

void IndexSession::AddPresent(const ItemId& item) {
  bool fresh = false;
  if (IndexTerm* t = Find(kTermPresent, item, nullptr, 0, &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Present(item);
}

void IndexSession::AddText(bool same_key, const ItemId& field, const uint8_t* key, uint32_t length,
                           uint32_t position) {
  // The caller may pass the previous key again without its bytes: they are
  // the last text term's, or kept here when that term was not in the heap.
  // A key is cut where the stored term's key is, so that keys the store
  // cannot tell apart are one term.
  const uint8_t* bytes = key;
  size_t n = std::min<size_t>(length, kScanKeyBytes);
  if (same_key && key == nullptr) {
    const std::string& last = last_text_ != nullptr ? last_text_->bytes : last_key_;
    bytes = reinterpret_cast<const uint8_t*>(last.data());
    n = last.size();
  }
  bool fresh = false;
  if (IndexTerm* t = Find(kTermText, field, bytes, n, &fresh)) {
    last_text_ = t;
    return Count(*t, position ? kPostingPositioned : kPostingText, position);
  }
  if (bytes != reinterpret_cast<const uint8_t*>(last_key_.data()))
    last_key_.assign(reinterpret_cast<const char*>(bytes), n);
  last_text_ = nullptr;
  spill_writer_->Text(false, reinterpret_cast<const uint8_t*>(last_key_.data()), uint32_t(last_key_.size()), field,
                      position);
}

void IndexSession::AddLong(const ItemId& field, int32_t value) {
  bool fresh = false;
  if (IndexTerm* t = Find(kTermLong, field, &value, sizeof value, &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Long(value, field);
}

void IndexSession::AddDouble(const ItemId& field, uint32_t low, uint32_t high) {
  // Terms are told apart by their bits, the items they become by value: a
  // negative zero ("-0" in the text) is the term of 0, or the two would be
  // stored under one key and one term's records lost.
  uint64_t bits = uint64_t(high) << 32 | low;
  if (bits == uint64_t{1} << 63) {
    bits = 0;
    high = 0;
  }
  bool fresh = false;
  if (IndexTerm* t = Find(kTermDouble, field, &bits, sizeof bits, &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->Double(field, low, high);
}

void IndexSession::AddUser(const ItemId& field, const uint8_t* data, uint32_t length) {
  length = std::min(length, kTermUserBytes);
  bool fresh = false;
  if (IndexTerm* t = Find(kTermUser, field, data, length, &fresh)) return Count(*t, kPostingOther, 0);
  spill_writer_->User(data, length, field);
}

void IndexSession::EndGeneration() {
  generations_.push_back({postings_->position(), uint32_t(terms_.size())});
  posting_writer_->EndGeneration();
}

void IndexSession::Reset() {
  terms_before_ += terms_.size();
  terms_.clear();
  slots_.clear();
  last_parts_.clear();
  heap_bytes_ = 0;
  spilling_ = false;
  last_key_.clear();
  last_text_ = nullptr;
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
  Log("Session Aborted\n");
  Release();
}

void IndexSession::Release() {
  spill_writer_.reset();
  spill_.reset();
  posting_writer_.reset();
  postings_.reset();
  terms_.clear();
  slots_.clear();
  last_parts_.clear();
}

}  // namespace kelto::query

// ---- Finishing ----

namespace kelto::query {

namespace {

// What a writer of one term's streams costs the budget beyond its bytes.
constexpr uint64_t kWriterBytes = 256;

// The ordinal of no record: a writer that has written none.
constexpr uint64_t kNoRecord = ~uint64_t{0};

// The streams of one term while a postings pass writes them, in memory: the
// bytes go to the store when the pass ends. Each stream writes into its
// slice of the pass's block, laid out from the sizes the session counted.
struct TermStreams {
  StreamOut set_out, frequency_out, offsets_out;
  TumblerSetCoder set;
  FrequencyCoder frequency;
  OffsetCoder offsets;
  uint64_t last = kNoRecord;  // the ordinal of the record written last
  uint32_t count = 0;         // occurrences in the last record, up to 65535
  bool text = false, positioned = false;

  // `ordinal` numbers the records of the pass in their order; `cur` holds
  // the components of the last record written.
  void Post(const store::Tumbler& record, uint64_t ordinal, PostingKind kind, uint32_t position, uint32_t* cur) {
    if (last != ordinal) {
      if (last != kNoRecord && text) frequency.Put(count, frequency_out);
      if (positioned) offsets.EndGroup(offsets_out);
      set.Append(record, cur, set_out);
      last = ordinal;
      count = 1;
    } else if (count < kSessionFrequencyMax) {
      // The written count stops where the estimate stopped, so that the
      // stream keeps the size it was counted with.
      ++count;
    }
    if (positioned && kind == kPostingPositioned && position > 0) {
      if (offsets.has_pending() && position <= offsets.pending()) return;  // not ascending: dropped
      offsets.Put(position, offsets_out);
    }
  }
  void Finish() {
    if (text && last != kNoRecord) frequency.Put(count, frequency_out);
    if (positioned) offsets.EndGroup(offsets_out);
    set.Finish(set_out);
    if (text) frequency.Finish(frequency_out);
  }
};

// The bytes a term's Frequency Set will have: what was counted, with the
// last record's frequency and the pending run.
uint64_t FrequencyBytes(const IndexTerm& t) {
  TermSizes e = t.estimate;
  if (t.frequency > 0) SizeFrequency(e, t.frequency);
  SizeRunClose(e);
  return e.frequency_bytes();
}

// What a term's writer costs the budget: the bytes its streams will hold.
uint64_t WriterCost(const IndexTerm& t) {
  uint64_t n = kWriterBytes + t.estimate.tumbler_bytes;
  if (t.code == kTermText) n += t.estimate.frequency_bytes() + 1 + (t.positions ? t.offset_bytes : 0);
  return n;
}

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

// The leading bytes of a term's order as numbers, compared before the terms
// themselves: the session code, the identifier's bytes and, for text and
// user terms, the value's first eight bytes (zero-filled), each read
// big-endian so that numbers order as the bytes do. Terms whose leading
// bytes are the same are ordered by TermLess.
struct TermSortKey {
  uint64_t k[4];
  uint32_t number;
};

uint64_t BigEndian64(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < n ? p[i] : 0);
  return v;
}

TermSortKey SortKeyOf(const IndexTerm& t) {
  uint8_t id[16];
  std::memcpy(id, t.id.w, sizeof id);
  TermSortKey key{{uint64_t(t.code), BigEndian64(id, 8), BigEndian64(id + 8, 8), 0}, t.number};
  if (t.code == kTermText || t.code == kTermUser)
    key.k[3] = BigEndian64(reinterpret_cast<const uint8_t*>(t.bytes.data()), t.bytes.size());
  return key;
}

}  // namespace

void IndexSession::SortTerms() {
  std::vector<TermSortKey> keys;
  keys.reserve(terms_.size());
  for (const IndexTerm& t : terms_) keys.push_back(SortKeyOf(t));
  std::sort(keys.begin(), keys.end(), [&](const TermSortKey& a, const TermSortKey& b) {
    for (int i = 0; i < 4; ++i)
      if (a.k[i] != b.k[i]) return a.k[i] < b.k[i];
    return TermLess(terms_[a.number], terms_[b.number]);
  });
  order_.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order_[i] = keys[i].number;
}

void IndexSession::PostingsPass(store::Container& working, uint64_t start) {
  streams_.assign(terms_.size(), Streams{});
  // The generation's terms in term order, sorted once: each pass places the
  // streams of its own terms in this order, and the terms are stored in it.
  SortTerms();
  uint64_t from = start;
  store::Tumbler from_record{};  // the record before `from`
  uint32_t first = 0;  // F: the first term number of the pass
  passes_ = 0;
  while (first < terms_.size()) {
    ++passes_;
    postings_->Rewind(from);
    PostingsReader reader(*postings_);
    reader.Seed(from_record);
    // The writers of the pass: terms first, first + 1, ... while the
    // budget allows (a pass makes at least one). Term numbers follow first
    // occurrence, so these are the terms met first from here on, and the
    // first term refused is met where the next pass must begin. Writers
    // share the budget with the heap, which still holds the generation's
    // terms.
    size_t made = 0;
    uint64_t writer_bytes = 0;  // what they cost the budget
    uint64_t block_bytes = 0;   // what their streams will hold
    while (first + made < terms_.size()) {
      const IndexTerm& t = terms_[first + made];
      const uint64_t cost = WriterCost(t);
      if (heap_bytes_ + writer_bytes + cost > budget_ && made != 0) break;
      writer_bytes += cost;
      block_bytes += t.estimate.tumbler_bytes;
      if (t.code == kTermText) block_bytes += FrequencyBytes(t) + (t.positions ? t.offset_bytes : 0);
      ++made;
    }
    std::vector<TermStreams> writers(made);
    std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(size_t(block_bytes));
    {
      uint8_t* at = block.get();
      auto slice = [&](uint64_t n) {
        StreamOut out(at, size_t(n));
        at += n;
        return out;
      };
      for (size_t k = 0; k < made; ++k) {
        const IndexTerm& t = terms_[first + k];
        TermStreams& w = writers[k];
        w.text = t.code == kTermText;
        w.positioned = w.text && t.positions;
        w.set_out = slice(t.estimate.tumbler_bytes);
        if (w.text) w.frequency_out = slice(FrequencyBytes(t));
        if (w.positioned) w.offsets_out = slice(t.offset_bytes);
      }
    }
    // The last record of each writer, stride_ components each (what the
    // counting kept is no longer needed).
    const size_t stride = stride_;
    last_parts_.assign(made * stride, 0);
    bool refused = false;
    uint64_t header = from;              // the header of the record being read, while nothing is refused
    store::Tumbler header_before = from_record;  // the record before that header
    store::Tumbler record = from_record;
    uint64_t ordinal = 0;  // of `record` among the records of the pass
    PostingItem item;
    // The pass's streams go to the store in one sequential run per type, in
    // the order of the terms' items (Frequency Sets, Offset Data, Tumbler
    // Sets), so that the save, which reads them item by item, reads each
    // page's streams one after another.
    auto close_all = [&] {
      store::VarStore vs(working);
      StreamPlacer frequencies(vs, kStreamFrequencySet), offsets(vs, kStreamOffsetData), sets(vs, kStreamTumblerSet);
      std::vector<uint32_t> order;
      if (first == 0 && writers.size() == order_.size()) {
        order = order_;
      } else {
        order.reserve(writers.size());
        for (const uint32_t n : order_)
          if (n >= first && n - first < writers.size()) order.push_back(n - first);
      }
      for (size_t placed = 0; placed < order.size(); ++placed) {
        const size_t i = order[placed];
        TermStreams& w = writers[i];
        Streams& out = streams_[first + i];
        w.Finish();
        if (w.text) out.frequency = frequencies.Place(w.frequency_out.bytes());
        if (w.positioned) out.offsets = offsets.Place(w.offsets_out.bytes());
        out.set = sets.Place(w.set_out.bytes());
        if ((placed + 1) % 1024 == 0)
          Report(progress_, percent_, "FL-%1.1u%1.1u-%06u", unsigned(generations_.size() - 1) % 10, passes_ % 10,
                 unsigned(placed + 1) % 1000000);
      }
      frequencies.Finish();
      offsets.Finish();
      sets.Finish();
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
        if (item.record.count > int32_t(stride)) BadSpill();  // deeper than any record begun
        if (ordinal == 0 || !SameTumbler(record, item.record)) ++ordinal;
        record = item.record;
        continue;
      }
      if (item.term < first || item.term >= terms_.size()) continue;
      const size_t k = item.term - first;
      if (k < made) {
        writers[k].Post(record, ordinal, item.posting, item.position, last_parts_.data() + k * stride);
        continue;
      }
      // The first term refused: the next pass begins with its record.
      if (k == made) refused = true;
    }
    close_all();
    Log("Reached End of Index Pass\n");
    if (!refused) break;
    // The next pass begins where the first refused term first occurred.
    first += uint32_t(made);
    from = header;
    from_record = header_before;
  }
}

void IndexSession::StoreTerms(store::Container& working) {
  const std::vector<uint32_t>& order = order_;  // sorted by the postings pass
  // Within a kind and field, term order is the order of the items' keys:
  // each item goes along the leaf the one before it went to.
  store::BTreeStoreRun run(working);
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
    ~Cleanup() { s.Release(); }
  } cleanup{*this};
  Log("Stop Indexing()\n");
  uint64_t start = 0;
  for (;;) {
    EndGeneration();
    const uint64_t end = generations_.back().end;
    Report(progress_, percent_, "TM-%2.2u-%06u", unsigned(generations_.size() - 1) % 100,
           unsigned(terms_.size()) % 1000000);
    Log("Begin Processing Index");
    PostingsPass(working, start);
    Log("Done Processing Index");
    Log("Start Writing Terms");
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
    Log("Processing SpillFile\n");
    ReplaySpill();
    Log("Done Processing SpillFile\n");
  }
  Log("DONE!!");
}

}  // namespace kelto::query

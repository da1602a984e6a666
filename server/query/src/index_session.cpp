// The index session: the term heap, its budget, the add operations, spill
// mode and replay. Locations 3730-3749.
#include "server/query/index_session.h"

#include <algorithm>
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
  if (heap_bytes_ + cost > budget_) {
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
  // The caller may pass the previous key again without its bytes.
  if (!same_key || key != nullptr) last_key_.assign(reinterpret_cast<const char*>(key), length);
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
  char text[32];
  while (file->GetByte(&code)) {
    if (progress_ && ++items % 4096 == 0) {
      std::snprintf(text, sizeof text, "SI-00-%06lu", static_cast<unsigned long>(items % 1000000));
      progress_->Report(text, 0);
    }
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
          key.resize(size_t(v));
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

// Variable-length record streams. Locations 2780-2789.
#include "server/store/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "server/store/keys.h"

namespace kelto::store {

// ---- VrtlReader ----

VrtlReader::~VrtlReader() {
  try {
    Close();
  } catch (...) {
    // A chain that cannot be deleted now stays for the level's rollback.
  }
}

void VrtlReader::Bind(Container& container, VrtlRef ref, int type) {
  Close();
  store_.Bind(container);
  made_in_ = container.level_mark();
  opened_in_ = made_in_.get();
  opened_depth_ = container.level_count();
  ref_ = ref;
  type_ = type;
}

void VrtlReader::Open(Container& container, VrtlRef ref, int type) {
  Bind(container, ref, type);
  Rewind(true);
}

// The level the reader was opened in is the container's newest while it is
// open and as many levels are open as then (the levels are a stack); the
// page held was fetched in it when the count was the same at the fetch.
bool VrtlReader::HoldCurrent(Container& container) const {
  const uint16_t depth = container.level_count();
  return made_in_ && made_in_.get() == opened_in_ && made_in_->open && opened_depth_ == depth &&
         held_depth_ == depth && store_.change_count() == container.GetChangeCount();
}

void VrtlReader::OpenNext(Container& container, VrtlRef ref, int type) {
  if (discard_ || !pos_.held() || ref.page != pos_.page || !store_.bound() || &store_.container() != &container ||
      !HoldCurrent(container)) {
    Open(container, ref, type);
    return;
  }
  ref_ = ref;
  type_ = type;
  walk_direction_ = 0;
  seg_ = nullptr;
  len_ = at_ = 0;
  flags_ = kAtStart | kAtEnd;
  pos_.slot = ref.slot;
  seg_ = Fetch(&VarStore::SegmentData, &len_);
  flags_ = kAtStart;
}

void VrtlReader::AppendRest(std::vector<uint8_t>& out) {
  for (;;) {
    if (at_ < len_) {
      out.insert(out.end(), seg_ + at_, seg_ + len_);
      at_ = len_;
      flags_ &= ~kAtStart;
    }
    if (!NextPage()) break;
  }
  flags_ |= kAtEnd;
}

std::span<const uint8_t> VrtlReader::NextPiece() {
  while (at_ >= len_) {
    if (!NextPage()) {
      flags_ |= kAtEnd;
      return {};
    }
  }
  const std::span<const uint8_t> piece(seg_ + at_, len_ - at_);
  at_ = len_;
  flags_ &= ~kAtStart;
  return piece;
}

const uint8_t* VrtlReader::Fetch(const uint8_t* (VarStore::*step)(VarPos&, uint32_t*, bool), uint32_t* len) {
  try {
    const uint8_t* data = (store_.*step)(pos_, len, true);
    if (data) held_depth_ = store_.container().level_count();  // none: the page held stays
    return data;
  } catch (const srv::ServerError& e) {
    if (e.error_class() != srv::kErrPageOutOfDate) throw;
    uint32_t page = pos_.page;
    store_.ReleasePage(pos_);
    seg_ = nullptr;
    len_ = at_ = 0;
    srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 2780, kMsgOutOfDate, page);
  }
}

void VrtlReader::Rewind(bool check) {
  store_.ReleasePage(pos_);
  walk_direction_ = 0;
  seg_ = nullptr;
  len_ = at_ = 0;
  flags_ = kAtStart | kAtEnd;
  if (ref_.page == 0) return;  // an empty stream
  pos_.page = ref_.page;
  pos_.slot = ref_.slot;
  if (check) {
    seg_ = Fetch(&VarStore::SegmentData, &len_);
  } else {
    seg_ = store_.SegmentData(pos_, &len_, false);
    held_depth_ = store_.container().level_count();
  }
  flags_ = kAtStart;
}

bool VrtlReader::Follow(bool forward) {
  if (!pos_.held()) return false;
  const VrtlRef from{pos_.page, pos_.slot};
  uint32_t len;
  const uint8_t* seg = Fetch(forward ? &VarStore::NextSegment : &VarStore::PrevSegment, &len);
  if (!seg) return false;
  Walked(from, forward);
  seg_ = seg;
  len_ = len;
  at_ = forward ? 0 : len;
  return true;
}

// Every loop of the reader that follows links (reading, skipping, varints,
// backwards, copying) ends only at a chain's end, so a chain whose links
// close a ring is found here: a chain walked in one direction never meets a
// segment twice. The ring is found with a mark that moves to the current
// segment after 1, 2, 4, 8 ... steps (Brent's method), within about twice
// the ring's length plus the steps before it, without memory or a page
// fetch of its own. Turning round starts a new walk.
void VrtlReader::Walked(VrtlRef from, bool forward) {
  const int direction = forward ? 1 : -1;
  if (direction != walk_direction_) {
    walk_direction_ = direction;
    walk_mark_ = from;
    walk_steps_ = 0;
    walk_span_ = 1;
  }
  if (pos_.page == walk_mark_.page && pos_.slot == walk_mark_.slot) store_.Damaged(pos_.page, 2781);
  if (++walk_steps_ == walk_span_) {
    walk_mark_ = VrtlRef{pos_.page, pos_.slot};
    walk_steps_ = 0;
    walk_span_ *= 2;
  }
}

int VrtlReader::GetByte(uint8_t* out) {
  while (at_ >= len_) {
    if (!NextPage()) {
      flags_ |= kAtEnd;
      return 0;
    }
  }
  *out = seg_[at_++];
  flags_ &= ~kAtStart;
  return 1;
}

int VrtlReader::GetPrevByte(uint8_t* out) {
  while (at_ == 0) {
    if (!PrevPage()) {
      flags_ |= kAtStart;
      return 0;
    }
  }
  *out = seg_[--at_];
  flags_ &= ~kAtEnd;
  return 1;
}

size_t VrtlReader::Take(uint8_t* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (at_ >= len_ && !NextPage()) {
      flags_ |= kAtEnd;
      break;
    }
    size_t k = std::min<size_t>(len_ - at_, n - done);
    if (buffer) std::memcpy(buffer + done, seg_ + at_, k);
    at_ += static_cast<uint32_t>(k);
    done += k;
  }
  if (done) flags_ &= ~kAtStart;
  return done;
}

int VrtlReader::GetVarint64(uint64_t* out) {
  if (len_ - at_ >= 6 && at_ < len_) {
    // Read in place when the segment surely holds it (or fails bounded).
    size_t k = Varint_Get64(out, std::span<const uint8_t>(seg_ + at_, len_ - at_));
    if (k) {
      at_ += static_cast<uint32_t>(k);
      flags_ &= ~kAtStart;
      return 1;
    }
  }
  uint8_t b;
  if (!GetByte(&b)) return 0;
  uint64_t v = b & 0x7F;
  while (b & 0x80) {
    if (!GetByte(&b)) return 0;
    v = (v + 1) * 128 + (b & 0x7F);
  }
  *out = v;
  return 1;
}

int VrtlReader::GetVarint(uint32_t* out) {
  uint64_t v;
  if (!GetVarint64(&v)) return 0;
  *out = static_cast<uint32_t>(v);
  return 1;
}

int VrtlReader::GetPrevVarint(uint32_t* out) {
  uint8_t rev[kVarint64Max];
  size_t n = 0;
  uint8_t b;
  if (!GetPrevByte(&b)) return 0;
  rev[n++] = b;  // the varint's last byte
  while (GetPrevByte(&b)) {
    if (!(b & 0x80) || n == kVarint64Max) {  // the end of the varint before it
      GetByte(&b);
      break;
    }
    rev[n++] = b;
  }
  uint8_t fwd[kVarint64Max];
  for (size_t i = 0; i < n; ++i) fwd[i] = rev[n - 1 - i];
  uint64_t v = 0;
  if (Varint_Get64(&v, std::span<const uint8_t>(fwd, n)) == 0) return 0;
  *out = static_cast<uint32_t>(v);
  return 1;
}

void VrtlReader::Close() {
  if (store_.bound()) store_.ReleasePage(pos_);
  seg_ = nullptr;
  len_ = at_ = 0;
  flags_ = kAtStart | kAtEnd;
  if (discard_ && ref_.page != 0) {
    VrtlRef ref = ref_;
    ref_ = VrtlRef{};
    discard_ = false;
    if (LevelMark_Kept(made_in_)) store_.DeleteChain(type_, ref.page, ref.slot);
  }
}

// ---- VrtlWriter ----

namespace {

// Write buffers kept for reuse on each thread: a query writes many small
// sets one after another, and each would otherwise allocate a page-sized
// buffer (and clear it) only to fill a few bytes of it. A buffer's bytes
// are never read before they are written, so a reused one needs no
// clearing. A buffer taken on one thread may come back on another; each
// thread keeps only a few. The kept buffers are plain data, so that a
// writer dropped while its thread ends (after the keeper below is gone)
// still finds the pool sound: it is marked closed, and buffers that come
// back then are freed.
struct BufferPool {
  static constexpr uint32_t kKept = 8;
  uint8_t* free[kKept];
  uint32_t kept;
  bool closed;
};
thread_local BufferPool t_pool{};

struct BufferKeeper {
  ~BufferKeeper() {
    t_pool.closed = true;
    while (t_pool.kept > 0) delete[] t_pool.free[--t_pool.kept];
  }
};
thread_local BufferKeeper t_keeper;

std::unique_ptr<uint8_t[]> TakeBuffer() {
  (void)&t_keeper;  // made on the thread's first use, so that it frees the pool at its end
  if (t_pool.kept > 0) return std::unique_ptr<uint8_t[]>(t_pool.free[--t_pool.kept]);
  return std::unique_ptr<uint8_t[]>(new uint8_t[kPageBytes]);
}

void GiveBuffer(std::unique_ptr<uint8_t[]> buffer) noexcept {
  if (!buffer || t_pool.closed || t_pool.kept >= BufferPool::kKept) return;
  // A thread may only ever close writers begun on others: the keeper must
  // be made here too, or what this thread keeps is never freed. (Once the
  // keeper is gone the pool is closed, so it is not made again.)
  (void)&t_keeper;
  t_pool.free[t_pool.kept++] = buffer.release();
}

}  // namespace

VrtlWriter::~VrtlWriter() {
  if (!closed_) Discard();
}

void VrtlWriter::Discard() noexcept {
  store_.ReleasePage(last_);
  GiveBuffer(std::move(buffer_));
  closed_ = true;
  used_ = 0;
  if (chain_ && ref_.page != 0) {
    chain_ = false;
    try {
      if (LevelMark_Kept(made_in_)) store_.DeleteChain(type_, ref_.page, ref_.slot);
    } catch (...) {
      // Left for the rollback of the enclosing level.
    }
  }
  ref_ = VrtlRef{};
}

void VrtlWriter::Create(Container& container, int type) {
  if (!closed_) Discard();
  Bind(container, VrtlRef{}, type);
  if (!buffer_) buffer_ = TakeBuffer();
  used_ = 0;
  closed_ = false;
  chain_ = false;
  written_ = 0;
}

void VrtlWriter::OpenForRead(Container& container, VrtlRef ref, int type) {
  if (!closed_) Discard();
  Open(container, ref, type);
  closed_ = true;
}

void VrtlWriter::Flush() {
  if (!chain_) {
    ref_ = store_.WriteFirst(type_, {buffer_.get(), kVrtlEndPiece}, last_);
    chain_ = true;
    made_in_ = store_.container().level_mark();  // the level that holds the chain's head
    written_ += kVrtlEndPiece;
    std::memmove(buffer_.get(), buffer_.get() + kVrtlEndPiece, used_ - kVrtlEndPiece);
    used_ -= kVrtlEndPiece;
  } else {
    store_.WriteMiddle(type_, {buffer_.get(), kVrtlMiddlePiece}, last_);
    written_ += kVrtlMiddlePiece;
    std::memmove(buffer_.get(), buffer_.get() + kVrtlMiddlePiece, used_ - kVrtlMiddlePiece);
    used_ -= kVrtlMiddlePiece;
  }
}

void VrtlWriter::Write(const uint8_t* bytes, size_t n) {
  while (n > 0) {
    if (used_ == kPageBytes) Flush();
    size_t k = std::min(n, kPageBytes - used_);
    std::memcpy(buffer_.get() + used_, bytes, k);
    used_ += k;
    bytes += k;
    n -= k;
  }
}

void VrtlWriter::PutByte(uint8_t b) {
  if (used_ == kPageBytes) Flush();
  buffer_[used_++] = b;
}

void VrtlWriter::PutVarint(uint32_t value) { PutVarint64(value); }

void VrtlWriter::PutVarint64(uint64_t value) {
  uint8_t tmp[kVarint64Max];
  Write(tmp, Varint_Put64(value, tmp));
}

void VrtlWriter::CopyFrom(VrtlReader& reader, uint32_t n) {
  // Straight from the segment the reader stands on into the buffer: the
  // pieces written are the same as through Read and Write.
  uint64_t left = n == kVrtlAll ? UINT64_MAX : n;
  bool moved = false;
  while (left > 0) {
    if (reader.at_ >= reader.len_) {
      if (!reader.NextPage()) {
        reader.flags_ |= kAtEnd;
        break;
      }
      continue;
    }
    if (used_ == kPageBytes) Flush();
    const size_t k = static_cast<size_t>(
        std::min<uint64_t>({left, uint64_t{reader.len_ - reader.at_}, uint64_t{kPageBytes - used_}}));
    std::memcpy(buffer_.get() + used_, reader.seg_ + reader.at_, k);
    used_ += k;
    reader.at_ += static_cast<uint32_t>(k);
    left -= k;
    moved = true;
  }
  if (moved) reader.flags_ &= ~kAtStart;
}

VrtlRef VrtlWriter::Close() { return Finish(true); }

VrtlRef VrtlWriter::Finish(bool rewind) {
  if (closed_) return ref_;
  std::span<const uint8_t> rest(buffer_.get(), used_);
  if (chain_) {
    if (rest.size() > kVrtlEndPiece) {
      store_.WriteMiddle(type_, rest.first(kVrtlMiddlePiece), last_);
      rest = rest.subspan(kVrtlMiddlePiece);
    }
    store_.WriteLast(type_, rest, last_);
  } else if (rest.size() <= kVrtlOneRecordMax) {
    ref_ = store_.Insert(type_, rest);
  } else {
    ref_ = store_.WriteFirst(type_, rest.first(kVrtlEndPiece), last_);
    chain_ = true;
    store_.WriteLast(type_, rest.subspan(kVrtlEndPiece), last_);
  }
  written_ += used_;
  GiveBuffer(std::move(buffer_));
  used_ = 0;
  closed_ = true;
  chain_ = false;
  if (rewind) Rewind(true);
  return ref_;
}

// ---- Copying and deleting ----

VrtlRef Vrtl_CopyStream(Container& target, Container& source, VrtlRef ref, int source_type, int target_type) {
  if (ref.page == 0) return VrtlRef{};
  VrtlReader reader;
  reader.Open(source, ref, source_type);
  VrtlWriter writer;
  writer.Create(target, target_type);
  writer.CopyFrom(reader, kVrtlAll);
  return writer.Finish(false);
}

void Vrtl_CopyStreamRef(Container& source, VrtlRef ref, Container& target, VrtlRef* out, int type) {
  *out = Vrtl_CopyStream(target, source, ref, type, type);
}

VrtlRef VrtlCopier::Copy(Container& target, Container& source, VrtlRef ref, int type) {
  if (ref.page == 0) return VrtlRef{};
  // A page of the target is never kept: its own deletes must find it free.
  if (&source == &target || type < 0 || type >= kStreamTypeCount)
    return Vrtl_CopyStream(target, source, ref, type, type);
  VrtlReader& reader = readers_[static_cast<size_t>(type)];
  reader.OpenNext(source, ref, type);
  bytes_.clear();
  reader.AppendRest(bytes_);
  // What a writer given these bytes writes at its close: one record when
  // they fit in one, else the chain of pieces.
  if (bytes_.size() <= kVrtlOneRecordMax) {
    VarStore store(target);
    return store.Insert(type, bytes_);
  }
  VrtlWriter writer;
  writer.Create(target, type);
  writer.Write(bytes_.data(), bytes_.size());
  return writer.Finish(false);
}

void VrtlCopier::Release() noexcept {
  for (VrtlReader& r : readers_) r.Close();
}

void Vrtl_DeleteStream(Container& container, VrtlRef ref, int type) {
  if (ref.page == 0) return;
  VarStore store(container);
  store.DeleteChain(type, ref.page, ref.slot);
}

}  // namespace kelto::store

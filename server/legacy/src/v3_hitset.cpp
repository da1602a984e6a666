// Hit sets: the stored form, the two-way cursor, the set operators and the
// range-list operations.
// Locations 5340-5359.
#include "server/legacy/v3_hitset.h"

#include <algorithm>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

// Stores ordered lists of multi-component keys as a byte stream of differences, and merges such
// lists without unpacking them. Append codes a key against the one before and holds back steps of
// one as a pending run; Finish writes that run out and rewinds the set for reading. Both reading
// directions share key_, ordinal_ and the run counters, and the tokens keep the old components
// that stepping back must restore. The operators fill an output between StartOutput and EndOutput,
// passing whole runs with StretchBelow, AppendRun and Advance. In a range list even ordinals are
// starts and odd ordinals are ends.
constexpr uint64_t kNumberBias = 5;
constexpr uint64_t kNumberMax = 0xFFFFFFFFull;

int Sign(int v) { return (v > 0) - (v < 0); }

// The implied key before the first: (0).
V3PositionKey Origin() {
  V3PositionKey k;
  k.count = 1;
  return k;
}

}  // namespace

V3PositionKey::V3PositionKey(std::initializer_list<uint32_t> components) {
  for (uint32_t v : components) {
    if (count == kV3KeyMaxComponents) break;
    c[count++] = v;
  }
}

bool V3PositionKey::operator==(const V3PositionKey& other) const { return V3Key_Compare(*this, other) == 0; }

// Compares component by component; when one key is a prefix of the other, the shorter sorts first,
// so (3) < (3,1) < (4). Every seek and merge relies on this order.
int V3Key_Compare(const V3PositionKey& a, const V3PositionKey& b) {
  const uint16_t n = std::min(a.count, b.count);
  for (uint16_t i = 0; i < n; ++i) {
    if (a.c[i] != b.c[i]) return a.c[i] < b.c[i] ? -1 : 1;
  }
  return (a.count > b.count) - (a.count < b.count);
}

V3HitSet::~V3HitSet() {
  // Destroying a set that is still being written must put out the pending run first, or its last
  // keys would be lost. A destructor is noexcept, so a ServerError leaving it would end the
  // process.
  try {
    if (writing_) {
      FlushRun();
      stream_.Flush();
      writing_ = false;
    }
    stream_.Close();
  } catch (const srv::ServerError&) {
  }
}

void V3HitSet::Damaged() const {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5340, kMsgCorrupt, file_ ? file_->Name() : "",
                         location().page);
}

// ---- Writing ----

void V3HitSet::OpenWrite(V3PageContainer& file) {
  file_ = &file;
  stream_.OpenWrite(file, kV3HitSetChainType);
  // The first key is coded as a difference from (0), and Rewind starts decoding from the same key,
  // so the two must change together.
  key_ = Origin();
  run_left_ = run_len_ = 0;
  ordinal_ = -1;
  count_ = -1;
  flags_ = 0;
  writing_ = true;
}

void V3HitSet::OpenStored(V3PageContainer& file, V3Location location) {
  file_ = &file;
  writing_ = false;
  stream_.OpenRead(file, location, kV3HitSetChainType);
  count_ = -1;
  Rewind(nullptr);
}

void V3HitSet::PutToken(int op, uint64_t n) {
  uint8_t bytes[8];
  int at = 8;
  // The bias keeps a one-byte number at 5 or above, so a first byte of 0 to 4 can only be an
  // operation. The buffer fills from its end: the last byte has its high bit clear, those before
  // it set. For n = 123, v is 128 and is stored as 0x80 0x00.
  uint64_t v = n + kNumberBias;
  bytes[--at] = static_cast<uint8_t>(v & 0x7F);
  v >>= 7;
  while (v > 0) {
    bytes[--at] = static_cast<uint8_t>(((v - 1) & 0x7F) | 0x80);
    v = (v - 1) >> 7;
  }
  if (op >= 0) bytes[--at] = static_cast<uint8_t>(op);
  stream_.Write({bytes + at, static_cast<size_t>(8 - at)});
}

void V3HitSet::FlushRun() {
  // A single step is written as a plain difference of 1, which takes one byte where a run token
  // needs at least two.
  if (run_left_ == 1) {
    PutToken(-1, 1);
  } else if (run_left_ > 1) {
    PutToken(0, static_cast<uint64_t>(run_left_));
  }
  run_left_ = 0;
}

void V3HitSet::Append(const V3PositionKey& key) {
  // Keys must arrive in ascending order, though a repeat of the last key is allowed because range
  // lists need it. The ordinal stops short of INT32_MAX so that the count, one higher, still fits.
  if (!writing_ || key.count == 0 || key.count > kV3KeyMaxComponents ||
      (ordinal_ >= 0 && V3Key_Compare(key, key_) < 0) || ordinal_ == INT32_MAX - 1) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5341, kV3MsgBadArguments);
  }
  // This refers to key_ itself, so all tokens must be written before key_ takes the new value.
  const V3PositionKey& old = key_;
  const uint16_t n = old.count, m = key.count;
  uint16_t d = 0;
  while (d < n && d < m && old.c[d] == key.c[d]) ++d;
  // Covers a change in the last component alone and also a repeated key, where d equals n and the
  // difference is 0.
  if (m == n && d + 1 >= n) {
    const uint32_t diff = key.c[n - 1] - old.c[n - 1];
    if (diff == 1 && run_left_ < INT32_MAX) {
      ++run_left_;
    } else {
      // The pending run goes out before any other token, because that token's difference counts
      // from the key after the run.
      FlushRun();
      PutToken(-1, diff);
    }
  } else if (d == n && m == n + 1) {
    FlushRun();
    PutToken(1, key.c[n]);
  } else if (d == n) {
    FlushRun();
    // Two or more new components are framed by op 3 at both ends with bare numbers between: (4) to
    // (4,1,2,6) gives 3:1, 2, 3:6. The closing op tells a backward reader that a sequence ends
    // here.
    PutToken(3, key.c[n]);
    for (uint16_t i = n + 1; i + 1 < m; ++i) PutToken(-1, key.c[i]);
    PutToken(3, key.c[m - 1]);
  } else if (d + 1 == n) {
    // Differs at the old last component and is longer.
    FlushRun();
    // For (4,2) to (4,5,1) this gives 2:3 and then 3:1.
    PutToken(2, key.c[d] - old.c[d]);
    for (uint16_t i = d + 1; i + 1 < m; ++i) PutToken(-1, key.c[i]);
    PutToken(3, key.c[m - 1]);
  } else {
    FlushRun();
    // The old components about to be dropped are written out, last one first, so that a backward
    // reader can restore them. For (3,7,2) to (5) the tokens are 4:2, 7, 4:2: the dropped 2, the
    // dropped 7, then the difference 5 - 3.
    PutToken(4, old.c[n - 1]);
    for (int i = n - 2; i > d; --i) PutToken(-1, old.c[static_cast<size_t>(i)]);
    if (m == d + 1) {
      PutToken(4, key.c[d] - old.c[d]);
    } else {
      PutToken(1, key.c[d] - old.c[d]);
      for (uint16_t i = d + 1; i + 1 < m; ++i) PutToken(-1, key.c[i]);
      PutToken(3, key.c[m - 1]);
    }
  }
  key_ = key;
  ++ordinal_;
}

// Writes n keys that rise by one in the last component, starting at key. Append checks and codes
// the first; the rest only raise counters, so the cost does not grow with n. The first key is
// written even for n below 1, so callers pass at least 1.
void V3HitSet::AppendRun(const V3PositionKey& key, int32_t n) {
  Append(key);
  int64_t extra = int64_t{n} - 1;
  if (extra <= 0) return;
  const uint16_t last = static_cast<uint16_t>(key_.count - 1);
  if (static_cast<uint64_t>(extra) > kNumberMax - key_.c[last] || int64_t{ordinal_} + extra >= INT32_MAX - 1) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5346, kV3MsgBadArguments);
  }
  // The pending run grows by the whole stretch; a run counter at its limit
  // is written out first, as Append does key by key.
  while (extra > 0) {
    const int64_t room = INT32_MAX - int64_t{run_left_};
    if (room == 0) {
      FlushRun();
      PutToken(-1, 1);
      ++key_.c[last];
      ++ordinal_;
      --extra;
      continue;
    }
    const int64_t take = std::min(room, extra);
    run_left_ += static_cast<int32_t>(take);
    key_.c[last] += static_cast<uint32_t>(take);
    ordinal_ += static_cast<int32_t>(take);
    extra -= take;
  }
}

int32_t V3HitSet::Finish() {
  if (!writing_) return count_;
  FlushRun();
  // Taken now because Rewind below resets ordinal_.
  const int32_t count = ordinal_ + 1;
  stream_.Flush();
  // Must be cleared before Rewind, which returns without reading while the set is being written.
  writing_ = false;
  count_ = count;
  Rewind(nullptr);
  return count;
}

std::unique_ptr<V3HitSet> V3HitSet_NewEmpty(V3PageContainer& file) {
  auto set = std::make_unique<V3HitSet>();
  set->OpenWrite(file);
  set->Finish();
  set->MarkDiscard();
  return set;
}

// ---- Tokens ----

bool V3HitSet::ReadToken(Token& t, bool& ended) {
  ended = false;
  uint8_t b;
  if (stream_.Read({&b, 1}) == 0) {
    ended = true;
    return false;
  }
  t = Token{};
  t.bytes = 1;
  if (b < kNumberBias) {
    t.op = b;
    if (stream_.Read({&b, 1}) == 0) Damaged();
    ++t.bytes;
  }
  if (b < kNumberBias) Damaged();
  uint64_t v = b & 0x7F;
  while (b & 0x80) {
    if (stream_.Read({&b, 1}) == 0) Damaged();
    ++t.bytes;
    // Reverses PutToken's minus one: 0x80 0x00 starts as 0 and becomes ((0 + 1) << 7) | 0 = 128,
    // so n is 123.
    v = ((v + 1) << 7) | (b & 0x7F);
    // Checked at each byte, so a long row of bytes with the high bit set is stopped before v can
    // overflow.
    if (v > kNumberMax + kNumberBias) Damaged();
  }
  t.n = v - kNumberBias;
  return true;
}

// Reads the token before the read position backwards and stands before it.
bool V3HitSet::ReadTokenBack(Token& t) {
  uint8_t last;
  if (!stream_.ReadBack(last)) return false;
  if (last & 0x80) Damaged();
  uint8_t number[10];
  int len = 0;
  number[len++] = last;
  t = Token{};
  for (;;) {
    uint8_t p;
    if (!stream_.ReadBack(p)) break;
    if (p & 0x80) {
      if (len == 6) Damaged();
      number[len++] = p;
      continue;
    }
    if (p < kNumberBias) {
      // An operation byte, unless the byte before it ends a longer number.
      uint8_t q;
      // The last byte of a longer number may itself be below 5. With 0x80 0x00 ahead of this
      // token, p is 0x00 and q is 0x80, so both belong to the earlier token and are given back. A
      // real operation byte follows a byte with its high bit clear, or nothing.
      const bool has_q = stream_.ReadBack(q);
      if (has_q && (q & 0x80)) {
        stream_.Skip(2);
      } else {
        if (has_q) stream_.Skip(1);
        t.op = p;
      }
    } else {
      stream_.Skip(1);
    }
    break;
  }
  // number[] holds the bytes last first.
  if (number[len - 1] < kNumberBias) Damaged();
  uint64_t v = number[len - 1] & 0x7F;
  for (int i = len - 2; i >= 0; --i) v = ((v + 1) << 7) | (number[i] & 0x7F);
  if (v < kNumberBias || v > kNumberMax + kNumberBias) Damaged();
  t.n = v - kNumberBias;
  t.bytes = static_cast<uint32_t>(len + (t.op >= 0 ? 1 : 0));
  return true;
}

void V3HitSet::Push(uint32_t component) {
  if (key_.count >= kV3KeyMaxComponents) Damaged();
  key_.c[key_.count++] = component;
}

void V3HitSet::Pop() {
  // At least one component stays, so the code that reads key_.c[key_.count - 1] has a valid index.
  if (key_.count <= 1) Damaged();
  --key_.count;
}

// ---- Reading forward ----

// One hit forward; false at the end of the stream (the key is kept).
bool V3HitSet::NextHit() {
  // Inside a run the token has already been read, so only the counters and the last component
  // move.
  if (run_left_ > 0) {
    ++key_.c[key_.count - 1];
    --run_left_;
    ++ordinal_;
    return true;
  }
  Token t;
  bool ended;
  if (!ReadToken(t, ended)) return false;
  auto last = [this]() -> uint32_t& { return key_.c[key_.count - 1]; };
  // Appends the components that follow up to and including the next token
  // with an operation (which must be 3).
  auto append_sequence = [&]() {
    for (;;) {
      Token u;
      bool e;
      if (!ReadToken(u, e)) Damaged();
      Push(static_cast<uint32_t>(u.n));
      if (u.op >= 0) {
        if (u.op != 3) Damaged();
        return;
      }
    }
  };
  // No key read may stand below the one before (the seeks rely on the
  // order; a range list repeats a key where one range ends and the next
  // begins): a difference that carries past 32 bits, or a first difference
  // of 0, marks a damaged set.
  auto add = [&](uint64_t n, bool may_be_zero) {
    if ((n == 0 && !may_be_zero) || n > kNumberMax - last()) Damaged();
    last() += static_cast<uint32_t>(n);
  };
  // Cleared only once a token has been read: at the end of the stream run_len_ keeps its value,
  // and stepping back still knows that the last hit closes a run.
  run_len_ = 0;
  switch (t.op) {
    case -1:
      add(t.n, true);
      break;
    case 0:
      // A run must also leave every ordinal within 31 bits.
      if (t.n < 1 || t.n > kNumberMax - last() || int64_t{ordinal_} + static_cast<int64_t>(t.n) >= INT32_MAX) {
        Damaged();
      }
      // run_len_ is the whole run and run_left_ the keys still ahead, so run_len_ - run_left_ - 1
      // keys lie behind the cursor. On the third key of a run of 5 that is 5 - 2 - 1 = 2.
      run_len_ = static_cast<int32_t>(t.n);
      run_left_ = run_len_ - 1;
      ++last();
      break;
    case 1:
      Push(static_cast<uint32_t>(t.n));
      break;
    case 2:
      add(t.n, true);  // 0: the old key with components appended
      append_sequence();
      break;
    case 3:
      Push(static_cast<uint32_t>(t.n));
      append_sequence();
      break;
    case 4: {
      // From (3,7,2) with tokens 4:2, 7, 4:2, this drops the 2, the bare token drops the 7, and
      // the second op 4 adds 2 to the 3, giving (5). The dropped values themselves matter only
      // when reading backwards.
      Pop();
      for (;;) {
        Token u;
        bool e;
        if (!ReadToken(u, e)) Damaged();
        if (u.op < 0) {
          Pop();
          continue;
        }
        if (u.op != 1 && u.op != 4) Damaged();
        add(u.n, false);  // the first difference, so above 0
        if (u.op == 1) append_sequence();
        break;
      }
      break;
    }
    default:
      Damaged();
  }
  if (ordinal_ == INT32_MAX - 1) Damaged();
  ++ordinal_;
  return true;
}

void V3HitSet::Rewind(V3Progress* progress) {
  progress_ = progress;
  key_ = Origin();
  run_left_ = run_len_ = 0;
  ordinal_ = -1;
  flags_ = kAtStart;
  if (writing_) return;
  stream_.Rewind();
  // The cursor stands on the first hit after a rewind, not before it. An empty set ends up with
  // both flags set, ordinal -1 and a known count of 0.
  if (!NextHit()) {
    flags_ |= kAtEnd;
    ordinal_ = -1;
    key_ = Origin();
    count_ = 0;
  }
}

// Moving past the last hit sets kAtEnd but leaves key_ and ordinal_ on that hit. StepBack and GoTo
// depend on this, and the count becomes known as ordinal_ + 1.
bool V3HitSet::Advance(int32_t n) {
  if (n <= 0) return true;
  if (at_end()) return false;
  TickOk();
  flags_ &= static_cast<uint16_t>(~kAtStart);
  while (n > 0) {
    if (run_left_ > 0) {
      const int32_t k = std::min(n, run_left_);
      key_.c[key_.count - 1] += static_cast<uint32_t>(k);
      run_left_ -= k;
      ordinal_ += k;
      n -= k;
      continue;
    }
    if (!NextHit()) {
      flags_ |= kAtEnd;
      count_ = ordinal_ + 1;
      return false;
    }
    --n;
  }
  return true;
}

// ---- Reading backward ----

// Undoes the token that completed the current key (read backwards), reading
// back the sequence it closes.
bool V3HitSet::UndoCompleting(const Token& t) {
  auto last = [this]() -> uint32_t& { return key_.c[key_.count - 1]; };
  // Reads back the tokens of an op 4 sequence, appending each as a
  // component, up to and including the op 4 that opened it.
  auto restore_old = [&]() {
    for (;;) {
      Token u;
      if (!ReadTokenBack(u)) Damaged();
      Push(static_cast<uint32_t>(u.n));
      if (u.op >= 0) {
        if (u.op != 4) Damaged();
        return;
      }
    }
  };
  switch (t.op) {
    case -1:
      last() -= static_cast<uint32_t>(t.n);
      return true;
    // Here op 1 can only be the single appended component: where Append uses it for a difference
    // after op 4, a closing op 3 always follows.
    case 1:
      Pop();
      return true;
    case 3: {
      Pop();
      for (;;) {
        Token u;
        if (!ReadTokenBack(u)) Damaged();
        if (u.op < 0) {
          Pop();
          continue;
        }
        if (u.op == 3) {
          // The opening op 3 carried a component too, while ops 2 and 1 carried a difference that
          // is taken off the last component.
          Pop();
        } else if (u.op == 2) {
          last() -= static_cast<uint32_t>(u.n);
        } else if (u.op == 1) {
          last() -= static_cast<uint32_t>(u.n);
          restore_old();
        } else {
          Damaged();
        }
        return true;
      }
    }
    case 4:
      // For (5), reached by 4:2, 7, 4:2, this takes off 2 to give (3), and restore_old then
      // appends 7 and 2 to give (3,7,2) again.
      last() -= static_cast<uint32_t>(t.n);
      restore_old();
      return true;
    default:
      Damaged();
  }
}

// After stepping back onto a key: when the token before the read position
// is a run, the key is the last of that run.
void V3HitSet::NoteRunBefore() {
  run_len_ = run_left_ = 0;
  Token t;
  if (!ReadTokenBack(t)) return;
  // The token was only looked at; the read position must stay behind it for the next forward read.
  stream_.Skip(t.bytes);
  if (t.op == 0) {
    if (t.n < 1 || t.n > INT32_MAX) Damaged();
    run_len_ = static_cast<int32_t>(t.n);
  }
}

bool V3HitSet::PreviousHit() {
  if (ordinal_ <= 0) {
    flags_ |= kAtStart;
    return false;
  }
  if (run_len_ > 0) {
    const int32_t passed = run_len_ - run_left_ - 1;
    // The first key of a run is one above the key before the run, so this step is right whether or
    // not the run is left.
    --key_.c[key_.count - 1];
    if (passed > 0) {
      ++run_left_;
      --ordinal_;
      return true;
    }
    // The run's first key: the run token itself is stepped over.
    Token t;
    if (!ReadTokenBack(t) || t.op != 0) Damaged();
    // The run before needs no lookup here, since Append never writes two run tokens next to each
    // other.
    run_len_ = run_left_ = 0;
    --ordinal_;
    return true;
  }
  Token t;
  if (!ReadTokenBack(t)) Damaged();
  UndoCompleting(t);
  --ordinal_;
  NoteRunBefore();
  return true;
}

bool V3HitSet::StepBack(int32_t n) {
  if (n <= 0) return true;
  TickOk();
  if (at_end() && ordinal_ >= 0) {
    // Off the end onto the last hit.
    flags_ &= static_cast<uint16_t>(~kAtEnd);
    // At the end key_ still holds the last hit, so clearing the flag already counts as one step.
    --n;
  }
  while (n > 0) {
    if (run_len_ > 0 && run_len_ - run_left_ - 1 > 0) {
      const int32_t k = std::min(n, run_len_ - run_left_ - 1);
      key_.c[key_.count - 1] -= static_cast<uint32_t>(k);
      run_left_ += k;
      ordinal_ -= k;
      n -= k;
      continue;
    }
    if (!PreviousHit()) return false;
    --n;
  }
  if (ordinal_ == 0) flags_ |= kAtStart;
  return true;
}

bool V3HitSet::GoTo(int32_t ordinal) {
  if (ordinal < 0) return false;
  if (ordinal == 0) {
    Rewind(progress_);
    return !at_end();
  }
  if (at_end()) {
    if (ordinal > ordinal_) return false;
    // The extra step is the one from the end onto the last hit: with last ordinal 9 and target 7,
    // three steps pass 9, 8 and 7.
    return StepBack(ordinal_ - ordinal + 1);
  }
  if (ordinal >= ordinal_) return Advance(ordinal - ordinal_);
  return StepBack(ordinal_ - ordinal);
}

// Gives the current key and moves on, so repeated calls list the set; the last hit still returns
// true.
bool V3HitSet::CurrentKey(V3PositionKey& out) {
  if (at_end() || ordinal_ < 0) return false;
  out = key_;
  Advance(1);
  return true;
}

bool V3HitSet::KeyAt(int32_t ordinal, V3PositionKey& out) {
  if (!GoTo(ordinal) || at_end()) return false;
  out = key_;
  return true;
}

int V3HitSet::CompareKey(const V3PositionKey& key) const {
  // The end counts as above every key, which lets merge loops test "below the range's end" without
  // a separate end check.
  if (at_end()) return 1;
  return V3Key_Compare(key_, key);
}

// Moves forward only, so the cursor must not already be past the wanted key. Stops on the first
// hit not below key, giving 0 on a match, 1 when above and -1 at the end.
int V3HitSet::ScanTo(const V3PositionKey& key) {
  int cmp = 1;
  for (;;) {
    if (!TickOk()) break;
    if (at_end()) return -1;
    cmp = V3Key_Compare(key_, key);
    if (cmp >= 0) break;
    if (run_left_ > 1) {
      // Inside a run the keys step by one in the last component: the run's
      // keys below the key are passed at once (a stored run may claim
      // billions of keys).
      V3PositionKey probe = key_;
      uint32_t& last = probe.c[probe.count - 1];
      const uint32_t base = last;
      int32_t lo = 0, hi = run_left_;
      // Finds the largest step that still stays below the key. From (10) with 100 keys left and
      // key (50), lo becomes 39; after that jump to (49) a single step reaches (50).
      while (lo < hi) {
        const int32_t mid = lo + (hi - lo + 1) / 2;
        last = base + static_cast<uint32_t>(mid);
        if (V3Key_Compare(probe, key) < 0) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      if (lo > 0) {
        Advance(lo);
        continue;
      }
    }
    if (!Advance(1)) return -1;
  }
  return cmp;
}

// Searches from the current hit in either direction and stops on a match or the first hit above
// the key, with -1 at the end. The stride grows eightfold after eight moves and shrinks eightfold
// at each overshoot. For a key 20 hits ahead it makes eight single steps, then reaches 16 and 24,
// and walks back by ones to 20. Of a repeated key, either copy may be the one it stops on.
int V3HitSet::Gallop(const V3PositionKey& key) {
  if (at_end() && ordinal_ < 0) return -1;  // empty
  int cmp = CompareKey(key);
  if (cmp == 0) return 0;
  int32_t stride = 1;
  int counter = 0;
  for (;;) {
    const int before = Sign(cmp);
    bool full = true;
    while (full) {
      if (counter == 8) {
        if (stride <= INT32_MAX / 8) stride *= 8;
        counter = 0;
      } else {
        ++counter;
      }
      full = before < 0 ? Advance(stride) : StepBack(stride);
      cmp = CompareKey(key);
      if (cmp == 0) return 0;
      if (Sign(cmp) != before) break;
    }
    // An unchanged sign means the start or end of the set was reached; a stride of 1 means the key
    // lies between two neighbouring hits.
    if (Sign(cmp) == before || stride == 1) break;
    stride /= 8;
  }
  // The turn left the cursor on the hit below the key; one step brings it to the first hit above.
  if (cmp < 0) {
    Advance(stride);
    cmp = CompareKey(key);
  }
  return at_end() ? -1 : cmp;
}

int V3HitSet::SeekKey(const V3PositionKey& key, int32_t& ordinal) {
  int cmp = Gallop(key);
  // At the end this is the ordinal of the last hit, or -1 for an empty set.
  ordinal = ordinal_;
  return cmp;
}

bool V3HitSet::Holds(const V3PositionKey& key) { return Gallop(key) == 0; }

int32_t V3HitSet::Count(V3Progress* progress) {
  // A known count returns at once and leaves the cursor alone; otherwise the walk goes from the
  // current hit to the end and finishes with a rewind, so callers must not rely on the position.
  if (count_ >= 0) return count_;
  progress_ = progress;
  while (!at_end()) {
    if (!TickOk()) {
      // A count cut short is no count: it stays unknown.
      Rewind(nullptr);
      count_ = -1;
      return -1;
    }
    const int32_t step = run_left_ > 0 ? run_left_ : 255;
    progress_ = nullptr;  // one tick per step
    Advance(step);
    progress_ = progress;
  }
  const int32_t count = ordinal_ + 1;
  Rewind(nullptr);
  count_ = count;
  return count;
}

// Counts hits from start up to but not including end. For (2), (4), (6), (8) between (3) and (8),
// first is 1 and the scan stops at ordinal 3, giving 2. If the scan runs off the end, ordinal_ is
// still the last hit, hence the extra 1.
int32_t V3HitSet::CountBetween(const V3PositionKey& start, const V3PositionKey& end) {
  if (Gallop(start) < 0) return 0;
  const int32_t first = ordinal_;
  if (ScanTo(end) < 0) return ordinal_ + 1 - first;
  return ordinal_ - first;
}

// ---- Building ----

void V3HitSet::StartOutput(V3PageContainer& file, V3Progress* progress) {
  OpenWrite(file);
  progress_ = progress;
}

int32_t V3HitSet::EndOutput() {
  // Finish rewinds with a null progress, so the pointer is kept and put back.
  V3Progress* progress = progress_;
  const int32_t count = Finish();
  progress_ = progress;
  return count;
}

// Tells how many keys, from the current one to the end of its run, lie below the bound. At (10)
// with nine more in the run and bound (15), it is 5, for 10 to 14.
int32_t V3HitSet::StretchBelow(const V3PositionKey* bound) const {
  if (at_end()) return 0;
  const int32_t run = run_left_ + 1;
  if (bound == nullptr) return run;
  if (V3Key_Compare(key_, *bound) >= 0) return 0;
  if (run_left_ == 0) return 1;
  // The run's keys step by one in the last component: the largest m whose
  // m-th key is still below the bound.
  V3PositionKey probe = key_;
  uint32_t& last = probe.c[probe.count - 1];
  const uint32_t base = last;
  int32_t lo = 1, hi = run;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo + 1) / 2;
    last = base + static_cast<uint32_t>(mid - 1);
    if (V3Key_Compare(probe, *bound) < 0) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// Leaves source on its first hit not below key and returns how that hit compares: 0 on the key, 1
// above, -1 at the end. A stopped copy also returns 1, so callers do not take it for a match.
int V3HitSet::CopyBelow(V3HitSet& source, const V3PositionKey& key) {
  for (;;) {
    if (!TickOk()) return 1;
    if (source.at_end()) return -1;
    const int cmp = V3Key_Compare(source.key_, key);
    if (cmp >= 0) return cmp;
    const int32_t k = source.StretchBelow(&key);
    AppendRun(source.key_, k);
    source.Advance(k);
  }
}

bool V3HitSet::CopyRest(V3HitSet& source) {
  while (!source.at_end()) {
    if (!TickOk()) return false;
    const int32_t k = source.StretchBelow(nullptr);
    AppendRun(source.key_, k);
    source.Advance(k);
  }
  return true;
}

int32_t V3HitSet::CopyOf(V3PageContainer& file, V3HitSet& source, V3Progress* progress) {
  StartOutput(file, progress);
  source.Rewind(nullptr);
  CopyRest(source);
  return EndOutput();
}

int32_t V3HitSet::SelectOrdinals(V3PageContainer& file, V3HitSet& source, int32_t first, int32_t last,
                                 V3Progress* progress) {
  StartOutput(file, progress);
  if (first >= 0 && first <= last && source.GoTo(first)) {
    while (!source.at_end() && source.ordinal_ <= last && TickOk()) {
      // Both ordinals are inclusive, and last may be INT32_MAX, so the remaining length is worked
      // out in 64 bits.
      const int32_t k = static_cast<int32_t>(
          std::min<int64_t>(source.StretchBelow(nullptr), int64_t{last} - source.ordinal_ + 1));
      AppendRun(source.key_, k);
      source.Advance(k);
    }
  }
  return EndOutput();
}

int32_t V3HitSet::SelectRange(V3PageContainer& file, V3HitSet& source, const V3PositionKey& start,
                              const V3PositionKey& end, V3Progress* progress) {
  StartOutput(file, progress);
  // The start is inclusive and the end exclusive.
  if (source.Gallop(start) >= 0) CopyBelow(source, end);
  return EndOutput();
}

int32_t V3HitSet::Operate(V3PageContainer& file, int code, V3HitSet& a, V3HitSet& b, V3Progress* progress) {
  if (code != kV3OpAnd && code != kV3OpOr && code != kV3OpXor && code != kV3OpNot) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5342, kV3MsgBadArguments);
  }
  StartOutput(file, progress);
  a.Rewind(nullptr);
  b.Rewind(nullptr);
  // kV3OpNot keeps the hits of a that are not in b, so b is written only for kV3OpOr and kV3OpXor.
  // The operands must be two separate sets, since each one's cursor moves on its own.
  const bool write_a = code != kV3OpAnd, write_b = code == kV3OpOr || code == kV3OpXor;
  bool going = true;
  while (!a.at_end() && !b.at_end() && (going = TickOk())) {
    // Runs are passed as runs: an equal stretch moves both operands by the
    // smaller remaining run, a lower one by its keys below the other's.
    const int cmp = V3Key_Compare(a.key_, b.key_);
    if (cmp == 0) {
      // Equal keys inside two runs stay equal for as long as both runs last: with 3 and 10 keys
      // left after this one, k is 4.
      const int32_t k = std::min(a.run_left_, b.run_left_) + 1;
      if (code == kV3OpAnd || code == kV3OpOr) AppendRun(a.key_, k);
      a.Advance(k);
      b.Advance(k);
    } else if (cmp < 0) {
      const int32_t k = a.StretchBelow(&b.key_);
      if (write_a) AppendRun(a.key_, k);
      a.Advance(k);
    } else {
      const int32_t k = b.StretchBelow(&a.key_);
      if (write_b) AppendRun(b.key_, k);
      b.Advance(k);
    }
  }
  if (going && code != kV3OpAnd) {
    V3HitSet* rest = !a.at_end() ? &a : (write_b && !b.at_end() ? &b : nullptr);
    if (rest != nullptr) CopyRest(*rest);
  }
  return EndOutput();
}

int32_t V3HitSet::OperateKey(V3PageContainer& file, int code, V3HitSet& a, const V3PositionKey& key,
                             V3Progress* progress) {
  if ((code != kV3OpOr && code != kV3OpNot) || key.count == 0 || key.count > kV3KeyMaxComponents) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5343, kV3MsgBadArguments);
  }
  StartOutput(file, progress);
  a.Rewind(nullptr);
  const int cmp = CopyBelow(a, key);
  // The result is the key's place in the output, not the count: the number of hits below it. It
  // has to be read before the key is appended and EndOutput rewinds.
  const int32_t index = ordinal_ + 1;
  if (code == kV3OpOr) {
    Append(key);
    // The operand's own copy is passed over so that the key is not written twice.
    if (cmp == 0) a.Advance(1);
  } else if (cmp == 0) {
    a.Advance(1);
  }
  CopyRest(a);
  EndOutput();
  return index;
}

int32_t V3HitSet::AddRemove(V3PageContainer& file, V3HitSet& base, V3HitSet* plus, V3HitSet* minus,
                            V3Progress* progress) {
  StartOutput(file, progress);
  base.Rewind(nullptr);
  if (plus) plus->Rewind(nullptr);
  if (minus) minus->Rewind(nullptr);
  // Takes the stretch of `from`'s run below the other operand's key (at
  // least its current key): base is copied below it, base's keys inside it
  // are dropped as a run, and the stretch is written when it adds.
  auto take = [&](V3HitSet& from, V3HitSet* other, bool write) {
    const int cmp = CopyBelow(base, from.key_);
    int32_t k = std::max<int32_t>(1, from.StretchBelow(other != nullptr && !other->at_end() ? &other->key_ : nullptr));
    if (cmp == 0) {
      // Keys in base equal to the stretch are skipped in both cases: a removal drops them, an
      // addition writes them from its own operand. With base 5 to 7 and an added run 5 to 14, k is
      // 3, and the next call takes the rest.
      k = std::min(k, base.run_left_ + 1);
      base.Advance(k);
    } else if (!base.at_end()) {
      k = std::max<int32_t>(1, std::min(k, from.StretchBelow(&base.key_)));
    }
    if (write) AppendRun(from.key_, k);
    from.Advance(k);
  };
  bool going = true;
  while (plus && minus && !plus->at_end() && !minus->at_end() && (going = TickOk())) {
    // On equal keys the removal goes first, so a key in both plus and minus ends up in the result.
    if (V3Key_Compare(minus->key_, plus->key_) <= 0) {
      take(*minus, plus, false);
    } else {
      take(*plus, minus, true);
    }
  }
  while (going && plus && !plus->at_end() && (going = TickOk())) take(*plus, nullptr, true);
  while (going && minus && !minus->at_end() && (going = TickOk())) take(*minus, nullptr, false);
  if (going) CopyRest(base);
  return EndOutput();
}

std::unique_ptr<V3HitSet> V3HitSet_Combine(V3PageContainer& file, V3HitSet* a, std::unique_ptr<V3HitSet> own_a,
                                           V3HitSet* b, std::unique_ptr<V3HitSet> own_b, V3Progress* progress) {
  if (own_a) a = own_a.get();
  if (own_b) b = own_b.get();
  if (b == nullptr) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5344, kV3MsgBadArguments);
  }
  // With nothing to combine, an owned b is handed back as it is and no new set is written.
  if (a == nullptr && own_b) return own_b;
  auto out = std::make_unique<V3HitSet>();
  try {
    if (a == nullptr) {
      out->CopyOf(file, *b, progress);
    } else {
      out->Operate(file, kV3OpOr, *a, *b, progress);
    }
  } catch (const srv::ServerError&) {
    out->MarkDiscard();
    throw;
  }
  return out;
}

// ---- Range lists ----

int32_t V3HitSet::PairRanges(V3PageContainer& file, V3HitSet& starts, V3HitSet& ends, V3Progress* progress) {
  StartOutput(file, progress);
  starts.Rewind(nullptr);
  ends.Rewind(nullptr);
  while (!starts.at_end() && TickOk()) {
    // Append refuses a start below the end just written, so starts may touch the previous range
    // but not fall inside it.
    Append(starts.key_);
    // The first end greater than the start: a range list as the ends holds
    // a key twice where one range ends and the next begins.
    ends.ScanTo(starts.key_);
    while (!ends.at_end() && V3Key_Compare(ends.key_, starts.key_) <= 0) ends.Advance(1);
    if (ends.at_end()) {
      // A start with no later end gets an open one, and later starts are not looked at.
      Append(V3PositionKey{kV3OpenEnd});
      break;
    }
    Append(ends.key_);
    starts.Advance(1);
  }
  return EndOutput();
}

// Decides for each range as a whole which operand's hits are kept. For kV3OpScopedAnd both must
// have a hit in it, and then all hits of both are merged: range (10) to (20) with 12 in a and 15
// in b gives 12 and 15.
int32_t V3HitSet::ApplyScoped(V3PageContainer& file, int code, V3HitSet& a, V3HitSet& b, V3HitSet& ranges,
                              V3Progress* progress) {
  if (code != kV3OpScopedAnd && code != kV3OpScopedOr && code != kV3OpScopedXor) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5345, kV3MsgBadArguments);
  }
  StartOutput(file, progress);
  a.Rewind(nullptr);
  b.Rewind(nullptr);
  ranges.Rewind(nullptr);
  while (!ranges.at_end() && TickOk()) {
    const V3PositionKey start = ranges.key_;
    ranges.Advance(1);
    if (ranges.at_end()) break;
    const V3PositionKey end = ranges.key_;
    ranges.Advance(1);
    a.ScanTo(start);
    b.ScanTo(start);
    const bool in_a = a.CompareKey(end) < 0, in_b = b.CompareKey(end) < 0;
    bool write_a = false, write_b = false;
    if (code == kV3OpScopedAnd) {
      write_a = write_b = in_a && in_b;
    } else if (code == kV3OpScopedOr) {
      write_a = write_b = true;
    } else {
      write_a = in_a && !in_b;
      write_b = in_b && !in_a;
    }
    if (!write_a && !write_b) continue;
    while (TickOk()) {
      const bool ha = write_a && a.CompareKey(end) < 0, hb = write_b && b.CompareKey(end) < 0;
      if (!ha && !hb) break;
      const int cmp = !ha ? 1 : !hb ? -1 : V3Key_Compare(a.key_, b.key_);
      if (cmp == 0) {
        // Both cursors share the key, so limiting one of them to the range's end limits the other
        // as well.
        const int32_t k = std::min({a.run_left_ + 1, b.run_left_ + 1, a.StretchBelow(&end)});
        AppendRun(a.key_, k);
        a.Advance(k);
        b.Advance(k);
      } else {
        V3HitSet& low = cmp < 0 ? a : b;
        V3HitSet& high = cmp < 0 ? b : a;
        const bool other = cmp < 0 ? hb : ha;
        int32_t k = low.StretchBelow(&end);
        // The lower side stops before the other's key to keep the output in order. A side that is
        // not written, or has left the range, sets no limit.
        if (other) k = std::min(k, low.StretchBelow(&high.key_));
        AppendRun(low.key_, k);
        low.Advance(k);
      }
    }
  }
  return EndOutput();
}

int32_t V3HitSet::HitsInRanges(V3PageContainer& file, V3HitSet& hits, V3HitSet& ranges, V3Progress* progress) {
  StartOutput(file, progress);
  hits.Rewind(nullptr);
  ranges.Rewind(nullptr);
  while (!ranges.at_end() && !hits.at_end() && TickOk()) {
    const V3PositionKey start = ranges.key_;
    ranges.Advance(1);
    // A last start without an end adds no hits here.
    if (ranges.at_end()) break;
    const V3PositionKey end = ranges.key_;
    ranges.Advance(1);
    hits.ScanTo(start);
    CopyBelow(hits, end);
  }
  return EndOutput();
}

// Finds, from the current hit on, the next range that holds a hit (the hit
// below `limit` when one is given): the range list is galloped to the hit;
// hits are left at or past the range's end.
bool V3HitSet::RangeWithHit(V3HitSet& hits, const V3PositionKey* limit, V3PositionKey& start, V3PositionKey& end) {
  V3HitSet& ranges = *this;
  while (!hits.at_end() && (limit == nullptr || hits.CompareKey(*limit) < 0)) {
    if (!TickOk() || ranges.at_end()) return false;
    const int cmp = ranges.Gallop(hits.key_);
    if (ranges.at_end()) return false;
    const bool odd = (ranges.ordinal_ & 1) != 0;
    // With ranges 10-20 and 30-40, hit 15 gallops to 20, an odd ordinal above the hit, so one step
    // back gives the start 10. Hit 20 matches an odd ordinal and is held by no range, so the
    // search goes on from 30.
    if ((cmp == 0 && !odd) || (cmp > 0 && odd)) {
      // The range whose start is at the even ordinal holds the hit.
      if (odd) ranges.StepBack(1);
      start = ranges.key_;
      ranges.Advance(1);
      end = ranges.at_end() ? V3PositionKey{kV3OpenEnd} : ranges.key_;
      hits.ScanTo(end);
      return true;
    }
    // Between ranges (or at an end, which a range does not hold): on to the
    // next start.
    if (odd) ranges.Advance(1);
    if (ranges.at_end()) return false;
    hits.ScanTo(ranges.key_);
  }
  return false;
}

int32_t V3HitSet::RangesWith(V3PageContainer& file, V3HitSet& ranges, V3HitSet& hits, V3Progress* progress) {
  StartOutput(file, progress);
  hits.Rewind(nullptr);
  // RangeWithHit ticks through the range list, so that set carries the progress pointer and gives
  // it up once the walk is done.
  ranges.Rewind(progress);
  V3PositionKey start, end;
  while (ranges.RangeWithHit(hits, nullptr, start, end)) Append(start);
  ranges.set_progress(nullptr);
  return EndOutput();
}

int32_t V3HitSet::RangesWithBetween(V3PageContainer& file, V3HitSet& ranges, V3HitSet& hits,
                                    const V3PositionKey& from, const V3PositionKey& to, V3Progress* progress) {
  StartOutput(file, progress);
  hits.Rewind(nullptr);
  ranges.Rewind(progress);
  hits.Gallop(from);
  V3PositionKey start, end;
  while (ranges.RangeWithHit(hits, &to, start, end)) Append(start);
  ranges.set_progress(nullptr);
  return EndOutput();
}

int32_t V3HitSet::StartsOfRangesWith(V3PageContainer& file, V3HitSet& hits, V3HitSet& ranges,
                                     V3Progress* progress) {
  // A walk over the pairs in step with the hits: a start is written when the
  // first hit not below it lies below its end.
  StartOutput(file, progress);
  hits.Rewind(nullptr);
  ranges.Rewind(nullptr);
  while (!ranges.at_end() && TickOk()) {
    const V3PositionKey start = ranges.key_;
    hits.ScanTo(start);
    ranges.Advance(1);
    if (hits.at_end()) break;
    // The start was copied before the list moved on to its end; a last start without an end counts
    // as open and is written.
    if (ranges.at_end() || hits.CompareKey(ranges.key_) < 0) Append(start);
    ranges.Advance(1);
  }
  return EndOutput();
}

int32_t V3HitSet::RangesByHits(V3PageContainer& file, V3HitSet& hits, V3HitSet& ranges, V3Progress* progress) {
  StartOutput(file, progress);
  hits.Rewind(nullptr);
  ranges.Rewind(progress);
  V3PositionKey start, end;
  while (ranges.RangeWithHit(hits, nullptr, start, end)) {
    // Where two ranges touch, the end and the next start are the same key, which Append accepts as
    // a repeat.
    Append(start);
    Append(end);
  }
  ranges.set_progress(nullptr);
  return EndOutput();
}

int32_t V3HitSet_CountRangesWith(V3HitSet& ranges, V3HitSet& hits, V3Progress* progress) {
  hits.Rewind(nullptr);
  ranges.Rewind(progress);
  int32_t n = 0;
  V3PositionKey start, end;
  while (ranges.RangeWithHit(hits, nullptr, start, end)) ++n;
  ranges.Rewind(nullptr);
  hits.Rewind(nullptr);
  // A count cut short by cancel is no count, as with Count.
  if (progress != nullptr && progress->cancel != 0) return -1;
  return n;
}

// Merges set into two stored lists, where page 0 stands for a list not yet there. Hits found in
// the removed list leave it, and the others join the added list. With removed {3,5,9} and set
// {3,7}, removed becomes {5,9} and 7 is added. The count returned is that of the added list, or of
// the removed one when nothing was left to add.
int32_t V3HitSet_StoreIfChanged(V3PageContainer& scratch, V3PageContainer& store, V3HitSet& set,
                                V3Location& added, V3Location& removed) {
  V3HitSet* current = &set;
  std::unique_ptr<V3HitSet> narrowed;
  if (removed.page != 0) {
    V3HitSet r;
    r.OpenStored(store, removed);
    narrowed = std::make_unique<V3HitSet>();
    const int32_t s = narrowed->Operate(scratch, kV3OpNot, set, r, nullptr);
    narrowed->MarkDiscard();
    const int32_t n = set.Count(nullptr);
    // Fewer hits after the subtraction means that some were in the removed list; otherwise that
    // list keeps its stored form and location.
    if (s < n) {
      V3HitSet kept;
      const int32_t left = kept.Operate(store, kV3OpNot, r, set, nullptr);
      // Marked only after kept has read from it.
      r.MarkDiscard();
      removed = kept.location();
      if (s == 0) return left;
      current = narrowed.get();
    }
  }
  V3HitSet made;
  int32_t count;
  if (added.page != 0) {
    V3HitSet a;
    a.OpenStored(store, added);
    count = made.Operate(store, kV3OpOr, a, *current, nullptr);
    a.MarkDiscard();
  } else {
    count = made.CopyOf(store, *current, nullptr);
  }
  added = made.location();
  return count;
}

}  // namespace kelto::legacy

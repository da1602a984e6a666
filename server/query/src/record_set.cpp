// Record sets: the Tumbler Set stream and its cursor. Locations 3105-3129.
#include "server/query/record_set.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kelto::query {

namespace {
// Largest stored number: a component or difference of 0xFFFFFFFF plus 5.
constexpr uint64_t kMaxNumber = 0xFFFFFFFFull + 5;
}  // namespace

// ---- Stream ----

void RecordSet::set_scratch(bool scratch) {
  scratch_ = scratch;
  if (stream_.bound()) stream_.set_scratch(scratch);
}

void RecordSet::Release() {
  stream_.Release();
  pos_ = -1;
  run_ = run_len_ = 0;
  depth_ = 0;
  cur_[0] = 0;
  flags_ = kPastEnd | kBeforeStart;
}

void RecordSet::Load(store::Container& container, store::VrtlRef ref) {
  stream_.Open(container, ref, kStreamTumblerSet);
  Rewind();
}

void RecordSet::BeginWrite(store::Container& container) {
  stream_.Create(container, kStreamTumblerSet, scratch_);
  cur_[0] = 0;
  depth_ = 0;
  pos_ = -1;
  run_ = run_len_ = 0;
  count_ = -1;
  flags_ = kBeforeStart;
}

void RecordSet::PutOp(int op, uint64_t x) {
  stream_.PutByte(static_cast<uint8_t>(op));
  stream_.PutNumber(x + 5);
}

void RecordSet::FlushRun() {
  if (run_ == 1) {
    stream_.PutNumber(6);
  } else if (run_ > 1) {
    PutOp(0, run_);
  }
  run_ = 0;
}

namespace {

// Where Append puts its bytes: the stream's own calls, or bytes written in
// place into room made for them. Both write every number alike.
struct StreamOut {
  SetStream& s;
  void Byte(uint8_t b) { s.PutByte(b); }
  void Number(uint64_t v) { s.PutNumber(v); }
};
struct PlaceOut {
  uint8_t* p;
  void Byte(uint8_t b) { *p++ = b; }
  void Number(uint64_t v) {
    if (v < 0x80) {
      *p++ = static_cast<uint8_t>(v);
    } else {
      p += store::Varint_Put64(v, p);
    }
  }
};

}  // namespace

void RecordSet::Append(TumblerView m) {
  if (m.count < 1) return;  // the empty tumbler is no member
  const uint32_t dm = static_cast<uint32_t>(std::min<int32_t>(m.count, kMaxDepth + 1) - 1);
  const uint32_t dc = depth_;
  if (dm == dc && cur_[dc] != 0xFFFFFFFFu && m.c[dc] == cur_[dc] + 1) {
    uint32_t i = 0;
    while (i < dc && m.c[i] == cur_[i]) ++i;
    if (i == dc) {
      ++run_;  // the next member of a run: written when the run ends
      cur_[dc] = m.c[dc];
      ++pos_;
      return;
    }
  }
  if (run_ == 0 && dm == dc && dc >= 1) {
    // The commonest members of a sparse set of verses, each a few one-byte
    // numbers: a later member under the same parent, or one under a later
    // parent (4 x 1 y 3 z), written as the general way below writes them.
    const uint32_t d = dc;
    uint32_t j = 0;
    while (j + 1 < d && m.c[j] == cur_[j]) ++j;
    if (j + 1 == d) {
      if (m.c[d - 1] == cur_[d - 1]) {
        const uint32_t step = m.c[d] - cur_[d];
        if (m.c[d] > cur_[d] && step < 0x80 - 5) {
          stream_.PutByte(static_cast<uint8_t>(step + 5));
          cur_[d] = m.c[d];
          ++pos_;
          return;
        }
      } else if (m.c[d - 1] > cur_[d - 1] && m.c[d - 1] - cur_[d - 1] < 0x80 - 5 && cur_[d] < 0x80 - 5 &&
                 m.c[d] < 0x80 - 5) {
        uint8_t* p = stream_.Room(6);
        p[0] = 4;
        p[1] = static_cast<uint8_t>(cur_[d] + 5);
        p[2] = 1;
        p[3] = static_cast<uint8_t>(m.c[d - 1] - cur_[d - 1] + 5);
        p[4] = 3;
        p[5] = static_cast<uint8_t>(m.c[d] + 5);
        stream_.Wrote(p + 6);
        cur_[d - 1] = m.c[d - 1];
        cur_[d] = m.c[d];
        ++pos_;
        return;
      }
    }
  }
  // The most a member writes: a pending run (6 bytes), three opcodes with
  // their operands (6 each) and a component of each tumbler but one on the
  // way up and down (5 each). Shallow members, nearly all, are written in
  // place with one check of the room.
  const uint32_t most = 24 + 5 * (dc + dm);
  if (most <= 256) {
    PlaceOut out{stream_.Room(most)};
    AppendTo(out, m, dm);
    stream_.Wrote(out.p);
  } else {
    StreamOut out{stream_};
    AppendTo(out, m, dm);
  }
}

template <class Out>
void RecordSet::AppendTo(Out& out, TumblerView m, uint32_t dm) {
  const uint32_t dc = depth_;
  const uint32_t lim = std::min(dc, dm);
  uint32_t i = 0;
  while (i <= lim && m.c[i] == cur_[i]) ++i;
  if (run_ == 1) {
    out.Number(6);
  } else if (run_ > 1) {
    out.Byte(0);
    out.Number(uint64_t{run_} + 5);
  }
  run_ = 0;
  const auto op = [&](int code, uint64_t x) {
    out.Byte(static_cast<uint8_t>(code));
    out.Number(x + 5);
  };
  // Differences wrap as 32-bit numbers, so that a member out of order still
  // reads back as itself.
  auto diff = [&](uint32_t j) -> uint64_t { return static_cast<uint32_t>(m.c[j] - cur_[j]); };
  if (i > lim) {
    // One is a prefix of the other (or they are equal).
    if (dm == dc) {
      out.Number(5);
    } else if (dm > dc) {
      if (dm == dc + 1) {
        op(1, m.c[dm]);
      } else {
        op(3, m.c[dc + 1]);
        for (uint32_t j = dc + 2; j < dm; ++j) out.Number(uint64_t{m.c[j]} + 5);
        op(3, m.c[dm]);
      }
    } else {
      // A prefix of C (out of order): up to its depth, adding nothing.
      op(4, cur_[dc]);
      for (uint32_t j = dc - 1; j > dm; --j) out.Number(uint64_t{cur_[j]} + 5);
      op(4, 0);
    }
  } else if (i == dc) {
    if (dm == dc) {
      out.Number(diff(dc) + 5);
    } else {
      op(2, diff(dc));
      for (uint32_t j = dc + 1; j < dm; ++j) out.Number(uint64_t{m.c[j]} + 5);
      op(3, m.c[dm]);
    }
  } else {
    op(4, cur_[dc]);
    for (uint32_t j = dc - 1; j > i; --j) out.Number(uint64_t{cur_[j]} + 5);
    if (dm == i) {
      op(4, diff(i));
    } else {
      op(1, diff(i));
      for (uint32_t j = i + 1; j < dm; ++j) out.Number(uint64_t{m.c[j]} + 5);
      op(3, m.c[dm]);
    }
  }
  std::copy(m.c, m.c + dm + 1, cur_);
  depth_ = dm;
  ++pos_;
}

void RecordSet::AppendRun(TumblerView m, uint32_t n) {
  if (n == 0) return;
  Append(m);
  if (n > 1) {
    run_ += n - 1;
    cur_[depth_] += n - 1;
    pos_ += static_cast<int32_t>(n - 1);
  }
}

uint32_t RecordSet::AppendInStep(RecordSet& src, TumblerView t, bool bounded, store::Tumbler* stop) {
  if (stop) stop->count = 0;
  // In step: this set's last member is src's current one, at the same
  // depth, with no run pending on either side.
  const uint32_t d = depth_;
  // The member a bounded copy stops at, for the caller.
  const auto stopped = [&] {
    if (!stop) return;
    stop->count = static_cast<int32_t>(d + 1);
    std::copy(cur_, cur_ + d + 1, stop->c);
  };
  if (run_ != 0 || src.run_ != 0 || src.depth_ != d || !src.stream_.bound() || src.stream_.writing()) return 0;
  for (uint32_t j = 0; j <= d; ++j)
    if (cur_[j] != src.cur_[j]) return 0;
  uint32_t n = 0;
  const uint8_t* p = src.stream_.Window(&n);
  if (!p) return 0;
  // Below ReadCommonItem's bound on the index, so that no member taken
  // here reaches a position the reader refuses.
  if (src.pos_ >= INT32_MAX - 0x80 || pos_ >= INT32_MAX - 0x80) return 0;
  const uint32_t most = static_cast<uint32_t>(std::min<int64_t>(INT32_MAX - 0x80 - int64_t{std::max(src.pos_, pos_)}, n));
  const TumblerView now{cur_, static_cast<int32_t>(d + 1)};
  uint32_t k = 0, members = 0;
  while (members < most && k < n) {
    const uint8_t b = p[k];
    if (b >= 5 && b < 0x80 && b != 6) {
      // c[d] += b - 5: Append writes the same byte for any difference but
      // 1, which it makes a run of.
      const uint32_t before = cur_[d];
      cur_[d] += b - 5u;
      if (bounded && Tumbler_CompareView(now, t) >= 0) {
        stopped();
        cur_[d] = before;
        break;
      }
      ++k;
    } else if (k + 6 <= n && b == 4 && d >= 1 && cur_[d] < 0x80 - 5 && p[k + 1] == cur_[d] + 5 && p[k + 2] == 1 &&
               p[k + 3] > 5 && p[k + 3] < 0x80 && p[k + 4] == 3 && p[k + 5] >= 5 && p[k + 5] < 0x80) {
      // 4 x 1 y 3 z: up from c[d] = x - 5, c[d - 1] += y - 5, down to
      // z - 5; Append writes exactly this for a member under a later
      // parent (y above 5) whose own component is below 123.
      const uint32_t parent = cur_[d - 1], own = cur_[d];
      cur_[d - 1] += p[k + 3] - 5u;
      cur_[d] = p[k + 5] - 5u;
      if (bounded && Tumbler_CompareView(now, t) >= 0) {
        stopped();
        cur_[d - 1] = parent;
        cur_[d] = own;
        break;
      }
      k += 6;
    } else if (k + 8 <= n && b == 4 && d >= 2 && cur_[d] < 0x80 - 5 && cur_[d - 1] < 0x80 - 5 &&
               p[k + 1] == cur_[d] + 5 && p[k + 2] == cur_[d - 1] + 5 && p[k + 3] == 1 && p[k + 4] > 5 &&
               p[k + 4] < 0x80 && p[k + 5] >= 5 && p[k + 5] < 0x80 && p[k + 6] == 3 && p[k + 7] >= 5 &&
               p[k + 7] < 0x80) {
      // 4 x w 1 y v 3 z: the same under a later grandparent (y above 5),
      // as Append writes it when the parent and own components it drops
      // and the new ones are each below 123.
      const uint32_t grand = cur_[d - 2], parent = cur_[d - 1], own = cur_[d];
      cur_[d - 2] += p[k + 4] - 5u;
      cur_[d - 1] = p[k + 5] - 5u;
      cur_[d] = p[k + 7] - 5u;
      if (bounded && Tumbler_CompareView(now, t) >= 0) {
        stopped();
        cur_[d - 2] = grand;
        cur_[d - 1] = parent;
        cur_[d] = own;
        break;
      }
      k += 8;
    } else {
      break;
    }
    ++members;
  }
  if (members == 0) return 0;
  stream_.PutBytes(p, k);
  src.stream_.Consume(k);
  std::copy(cur_, cur_ + d + 1, src.cur_);
  pos_ += static_cast<int32_t>(members);
  src.pos_ += static_cast<int32_t>(members);
  src.run_len_ = 0;
  return members;
}

bool RecordSet::EndWrite() {
  FlushRun();
  count_ = pos_ + 1;
  stream_.Close();
  const int32_t count = count_;
  Rewind();
  count_ = count;
  return count > 0;
}

void RecordSet::EndCopy(int32_t count) {
  stream_.Close();
  count_ = count;
  Rewind();
}

// ---- Reading forwards ----

uint64_t RecordSet::Operand() {
  uint64_t x;
  if (!stream_.GetNumber(&x, kMaxNumber) || x < 5) stream_.Damaged(3105);
  return x - 5;
}

void RecordSet::Descend(uint64_t value) {
  if (depth_ >= kMaxDepth) stream_.Damaged(3106);
  cur_[++depth_] = static_cast<uint32_t>(value);
}

void RecordSet::Descent() {
  for (;;) {
    uint64_t v;
    if (!stream_.GetNumber(&v, kMaxNumber)) stream_.Damaged(3107);
    if (v >= 5) {
      Descend(v - 5);
      continue;
    }
    if (v != 3) stream_.Damaged(3108);
    Descend(Operand());
    return;
  }
}

// The values an ascent stores are the components it drops: read backwards
// they restore them, so a value that differs from the component is damage.
void RecordSet::Ascent(uint64_t x) {
  if (depth_ == 0 || x != cur_[depth_]) stream_.Damaged(3109);
  --depth_;
  for (;;) {
    uint64_t v;
    if (!stream_.GetNumber(&v, kMaxNumber)) stream_.Damaged(3110);
    if (v >= 5) {
      if (depth_ == 0 || v - 5 != cur_[depth_]) stream_.Damaged(3111);
      --depth_;
      continue;
    }
    const uint64_t y = Operand();
    cur_[depth_] += static_cast<uint32_t>(y);
    if (v == 4) return;
    if (v != 1) stream_.Damaged(3112);
    Descent();
    return;
  }
}

// The items that a set of records in books, chapters and verses is mostly
// made of, each an opcode with one-byte numbers, read straight from the
// segment held: a run (0 n), one level deeper (1 x), one level up (4 x 4 y)
// and the same depth under another parent (4 x 1 y 3 z) or grandparent
// (4 x w 1 y v 3 z). 1 when a member
// was read, 2 when a run was loaded, 0 when the next item is none of these
// or does not lie whole in the segment (nothing is read then: ReadOp reads
// it, with every check of the format). Each shape is taken only where
// ReadOp would accept it.
int RecordSet::ReadCommonItem() {
  uint32_t n = 0;
  const uint8_t* p = stream_.Window(&n);
  if (n < 2 || p[0] >= 5 || p[1] < 5 || p[1] >= 0x80 || pos_ >= INT32_MAX - 0x80) return 0;
  const auto plain = [&](uint32_t i) { return i < n && p[i] >= 5 && p[i] < 0x80; };
  const uint32_t x = p[1] - 5u;
  switch (p[0]) {
    case 0:
      stream_.Consume(2);
      run_ = run_len_ = x;
      return 2;
    case 1:
      if (depth_ >= kMaxDepth) return 0;
      stream_.Consume(2);
      cur_[++depth_] = x;
      break;
    case 4:
      // p[3] is 1 in the grandparent shape: each shape checks its own.
      if (depth_ == 0 || x != cur_[depth_] || n < 4) return 0;
      if (p[2] == 4) {
        if (!plain(3)) return 0;
        stream_.Consume(4);
        cur_[--depth_] += p[3] - 5u;
        break;
      }
      if (p[2] >= 5) {
        // Two levels up (the second dropping w - 5, which must be the
        // parent), the grandparent moved by y - 5, then down through v - 5
        // to z - 5.
        if (depth_ < 2 || p[2] >= 0x80 || p[2] - 5u != cur_[depth_ - 1] || p[3] != 1 || !plain(4) || !plain(5) ||
            n < 8 || p[6] != 3 || !plain(7))
          return 0;
        stream_.Consume(8);
        cur_[depth_ - 2] += p[4] - 5u;
        cur_[depth_ - 1] = p[5] - 5u;
        cur_[depth_] = p[7] - 5u;
        break;
      }
      if (p[2] != 1 || !plain(3) || n < 6 || p[4] != 3 || !plain(5)) return 0;
      stream_.Consume(6);
      cur_[depth_ - 1] += p[3] - 5u;
      cur_[depth_] = p[5] - 5u;
      break;
    default:
      return 0;
  }
  run_len_ = 0;
  ++pos_;
  return 1;
}

// A seek whose target lies under a later parent or grandparent (the
// component at `differ`, before the last, is below the target's) passes, in
// a sparse set of verses, mostly members under the next chapter or book:
// items 4 x 1 y 3 z and 4 x w 1 y v 3 z, with plain one-byte members between
// them. Those are read here straight from the segment, with ReadCommonItem's
// checks. An item that moves only components after `differ` leaves the
// member below the target; the first that moves the component at `differ`
// to the target's or past it, or one before it, is read and ends the walk.
// True when such an item was read (the seek then compares again), false
// when the next item is of another shape or not whole in the segment (the
// seek reads it the usual way).
bool RecordSet::SkipSiblingsBelow(TumblerView t, uint32_t differ) {
  if (depth_ == 0 || run_ != 0) return false;
  uint32_t n = 0;
  const uint8_t* p = stream_.Window(&n);
  if (!p) return false;
  const uint32_t d = depth_;
  const uint32_t goal = t.c[differ];
  uint32_t last = cur_[d], up = cur_[d - 1], grand = d >= 2 ? cur_[d - 2] : 0;
  int32_t pos = pos_;
  uint32_t used = 0;
  bool reached = false;
  const auto plain = [](uint8_t b) { return b >= 5 && b < 0x80; };
  while (pos < INT32_MAX - 0x80) {
    // Plain members only move the last component: still below.
    while (n - used >= 8 && pos < INT32_MAX - 0x88 && SetStream_PlainWord(p + used, &last)) {
      pos += 8;
      used += 8;
    }
    while (used < n && plain(p[used]) && pos < INT32_MAX - 0x80) {
      last += p[used] - 5u;
      ++pos;
      ++used;
    }
    if (n - used < 6 || pos >= INT32_MAX - 0x80) break;
    const uint8_t* q = p + used;
    if (q[0] != 4 || !plain(q[1]) || q[1] - 5u != last) break;
    uint32_t level, moved;
    if (q[2] == 1) {
      if (!plain(q[3]) || q[4] != 3 || !plain(q[5])) break;
      up += q[3] - 5u;
      last = q[5] - 5u;
      used += 6;
      level = d - 1;
      moved = up;
    } else if (d >= 2 && plain(q[2]) && q[2] - 5u == up) {
      if (n - used < 8 || q[3] != 1 || !plain(q[4]) || !plain(q[5]) || q[6] != 3 || !plain(q[7])) break;
      grand += q[4] - 5u;
      up = q[5] - 5u;
      last = q[7] - 5u;
      used += 8;
      level = d - 2;
      moved = grand;
    } else {
      break;
    }
    ++pos;
    if (level < differ || (level == differ && moved >= goal)) {
      reached = true;
      break;
    }
  }
  if (used == 0) return false;
  stream_.Consume(used);
  cur_[d] = last;
  cur_[d - 1] = up;
  if (d >= 2) cur_[d - 2] = grand;
  pos_ = pos;
  run_len_ = 0;
  return reached;
}

// 0 at the end of the stream, 1 when a member was read, 2 when a run was
// loaded.
int RecordSet::ReadForward() {
  if (const int r = ReadCommonItem()) return r;
  uint64_t v;
  if (!stream_.GetNumber(&v, kMaxNumber)) return 0;
  if (pos_ == INT32_MAX) stream_.Damaged(3113);
  run_len_ = 0;
  if (v >= 5) {
    cur_[depth_] += static_cast<uint32_t>(v - 5);
    ++pos_;
    return 1;
  }
  return ReadOp(v);
}

// The item that an opcode v (read) begins.
int RecordSet::ReadOp(uint64_t v) {
  const uint64_t x = Operand();
  switch (v) {
    case 0:
      if (static_cast<int64_t>(x) > int64_t{INT32_MAX} - pos_) stream_.Damaged(3114);
      run_ = run_len_ = static_cast<uint32_t>(x);
      return 2;
    case 1:
      Descend(x);
      break;
    case 2:
      cur_[depth_] += static_cast<uint32_t>(x);
      Descent();
      break;
    case 3:
      Descend(x);
      Descent();
      break;
    default:  // 4
      Ascent(x);
      break;
  }
  ++pos_;
  return 1;
}

bool RecordSet::NextSteps(uint32_t n) {
  if (!stream_.bound() || stream_.writing()) {
    flags_ |= kPastEnd;
    return false;
  }
  while (n > 0) {
    if (run_ > 0) {
      const uint32_t k = std::min(run_, n);
      cur_[depth_] += k;
      pos_ += static_cast<int32_t>(k);
      run_ -= k;
      n -= k;
      continue;
    }
    // Most members are a plain one-byte difference: taken in place, many
    // at a time (a member past index INT32_MAX is left to ReadForward,
    // which refuses it).
    uint32_t sum = 0;
    const uint32_t plain = stream_.TakePlainBytes(
        std::min<uint32_t>(n, static_cast<uint32_t>(int64_t{INT32_MAX} - pos_)), UINT32_MAX, &sum);
    if (plain > 0) {
      cur_[depth_] += sum;
      pos_ += static_cast<int32_t>(plain);
      run_len_ = 0;
      n -= plain;
      continue;
    }
    const int r = ReadForward();
    if (r == 0) {
      flags_ |= kPastEnd;
      count_ = pos_ + 1;
      return false;
    }
    if (r == 1) --n;
  }
  flags_ &= ~kBeforeStart;
  return true;
}

bool RecordSet::Rewind() {
  if (stream_.bound() && !stream_.writing()) stream_.Rewind();
  cur_[0] = 0;
  depth_ = 0;
  pos_ = -1;
  run_ = run_len_ = 0;
  flags_ = kBeforeStart;
  if (!stream_.bound()) {
    flags_ = kPastEnd | kBeforeStart;
    count_ = 0;
    return false;
  }
  return Next(1);
}

// ---- Reading backwards ----

RecordSet::Item RecordSet::ReadPrev() {
  uint64_t n, p;
  size_t n_len, p_len;
  if (!stream_.GetPrevNumber(&n, kMaxNumber, &n_len)) stream_.Damaged(3115);
  if (stream_.GetPrevNumber(&p, kMaxNumber, &p_len)) {
    if (p < 5) {
      if (n < 5) stream_.Damaged(3116);
      return {static_cast<int>(p), n - 5};
    }
    stream_.Skip(p_len);  // a number of its own: step over it again
  }
  if (n < 5) stream_.Damaged(3117);  // an opcode without its operand
  return {kPlain, n};
}

void RecordSet::RestoreAscent() {
  for (;;) {
    const Item it = ReadPrev();
    if (it.op == kPlain) {
      Descend(it.x - 5);
      continue;
    }
    if (it.op != 4) stream_.Damaged(3118);
    Descend(it.x);
    return;
  }
}

void RecordSet::UndoDescent() {
  if (depth_ == 0) stream_.Damaged(3119);
  --depth_;
  for (;;) {
    const Item it = ReadPrev();
    switch (it.op) {
      case kPlain:
        if (depth_ == 0) stream_.Damaged(3120);
        --depth_;
        continue;
      case 3:
        if (depth_ == 0) stream_.Damaged(3121);
        --depth_;
        return;
      case 2:
        cur_[depth_] -= static_cast<uint32_t>(it.x);
        return;
      case 1:
        cur_[depth_] -= static_cast<uint32_t>(it.x);
        RestoreAscent();
        return;
      default:
        stream_.Damaged(3122);
    }
  }
}

// Undoes the items of the current member: the cursor then stands after the
// items of the member before it.
void RecordSet::ReadBackward() {
  for (;;) {
    const Item it = ReadPrev();
    switch (it.op) {
      case kPlain:
        cur_[depth_] -= static_cast<uint32_t>(it.x - 5);
        break;
      case 0: {
        // The current member is the last of a run of n.
        if (it.x == 0) continue;  // an empty run made no member
        if (it.x > static_cast<uint64_t>(pos_) + 1) stream_.Damaged(3123);
        cur_[depth_] -= 1;
        if (it.x > 1) {
          // Still inside the run: stand after its item again.
          uint64_t skip;
          stream_.GetNumber(&skip, kMaxNumber);
          stream_.GetNumber(&skip, kMaxNumber);
          run_len_ = static_cast<uint32_t>(it.x);
          run_ = 1;
        }
        break;
      }
      case 1:
        if (depth_ == 0) stream_.Damaged(3124);
        --depth_;
        break;
      case 3:
        UndoDescent();
        break;
      case 4:
        cur_[depth_] -= static_cast<uint32_t>(it.x);
        RestoreAscent();
        break;
      default:
        stream_.Damaged(3125);
    }
    --pos_;
    return;
  }
}

bool RecordSet::Prev(uint32_t n) {
  if (!stream_.bound() || stream_.writing()) return false;
  while (n > 0) {
    if (pos_ <= 0) {
      flags_ |= kBeforeStart;
      return false;
    }
    if (run_len_ > 0 && run_ < run_len_) {
      // Inside a run: j of its members are at or before the current one.
      const uint32_t j = run_len_ - run_;
      const uint32_t k = std::min({n, j, static_cast<uint32_t>(pos_)});
      cur_[depth_] -= k;
      pos_ -= static_cast<int32_t>(k);
      n -= k;
      if (k < j) {
        run_ += k;
      } else {
        // Back on the member before the run: stand before the run's item.
        uint64_t v;
        size_t len;
        stream_.GetPrevNumber(&v, kMaxNumber, &len);
        stream_.GetPrevNumber(&v, kMaxNumber, &len);
        run_ = run_len_ = 0;
      }
      continue;
    }
    run_ = run_len_ = 0;
    ReadBackward();
    --n;
  }
  flags_ &= ~kPastEnd;
  return true;
}

// ---- Seeking ----

// A seek between two sets of verses - the walk of every intersection -
// passes a few members at a time, nearly all plain one-byte differences and
// members under the next parent or grandparent, and the target has as many
// components as the members. Those are read here in one loop straight from
// the segment, with the general reader's checks, the last three components
// (two at depth 1) held apart: the grandparent and parent together are
// compared with the target's as one number, then the last component. The
// components above them must be the target's (else kSeekGeneral: nothing
// read here could reach it). Answers the comparison where the walk stopped
// at a member not below t, or kSeekGoOn when it met anything else - another
// shape, a run, the segment's end - with the cursor on the last member read
// (the general walk goes on from there).
[[gnu::always_inline]] inline int RecordSet::SeekInPlace(TumblerView t) {
  const uint32_t d = depth_;
  const uint32_t top = d >= 2 ? d - 2 : 0;
  for (uint32_t i = 0; i < top; ++i) {
    if (cur_[i] != t.c[i]) return cur_[i] > t.c[i] ? 1 : kSeekGeneral;
  }
  // g, u, l: the grandparent (0 at depth 1), parent and last component.
  uint32_t g = d >= 2 ? cur_[top] : 0, u = cur_[d - 1], l = cur_[d];
  const uint64_t goal_up = (d >= 2 ? uint64_t{t.c[top]} << 32 : 0) | t.c[d - 1];
  const uint32_t goal = t.c[d];
  const auto up = [&] { return (uint64_t{g} << 32) | u; };
  if (up() != goal_up || l >= goal) {
    if (up() > goal_up) return 1;
    if (up() == goal_up) return l == goal ? 0 : 1;
  }
  uint32_t n = 0;
  const uint8_t* p = stream_.Window(&n);
  if (!p || pos_ >= INT32_MAX - 0x80 - static_cast<int32_t>(std::min<uint32_t>(n, 0x10000))) return kSeekGoOn;
  if (n > 0x10000) n = 0x10000;
  uint32_t used = 0;
  int32_t members = 0;
  bool reached = false;
  // An item of the other two shapes is tested as a whole word of eight
  // bytes (an item nearer the segment's end is left to the general reader).
  const auto plain = [](uint32_t b) { return b - 5 < 0x80 - 5; };
  while (used < n) {
    const uint32_t b = p[used];
    if (plain(b)) {
      // Only the last component moves: under an earlier parent than the
      // target's, eight plain numbers at a time cannot reach it.
      if (n - used >= 8 && up() != goal_up && SetStream_PlainWord(p + used, &l)) {
        used += 8;
        members += 8;
        continue;
      }
      l += b - 5;
      ++used;
      ++members;
      if (l >= goal && up() == goal_up) {
        reached = true;
        break;
      }
      continue;
    }
    if (n - used < 8 || l >= 0x80 - 5) break;
    uint64_t w;
    std::memcpy(&w, p + used, sizeof w);
    const uint64_t x = uint64_t{l + 5} << 8;
    if ((w & 0x000000FF00FFFFFFull) == (0x0000000300010004ull | x)) {
      // 4 x 1 y 3 z: up from x - 5, the parent moved by y - 5, down to
      // z - 5.
      const uint32_t y = static_cast<uint32_t>(w >> 24) & 0xFF, z = static_cast<uint32_t>(w >> 40) & 0xFF;
      if (!plain(y) || !plain(z)) break;
      u += y - 5;
      l = z - 5;
      used += 6;
    } else {
      // 4 x w 1 y v 3 z: up two levels (w - 5 the parent dropped), the
      // grandparent moved by y - 5, then down through v - 5 to z - 5.
      if (d < 2 || u >= 0x80 - 5 ||
          (w & 0x00FF0000FFFFFFFFull) != (0x0003000001000004ull | x | (uint64_t{u + 5} << 16)))
        break;
      const uint32_t y = static_cast<uint32_t>(w >> 32) & 0xFF, v = static_cast<uint32_t>(w >> 40) & 0xFF,
                     z = static_cast<uint32_t>(w >> 56);
      if (!plain(y) || !plain(v) || !plain(z)) break;
      g += y - 5;
      u = v - 5;
      l = z - 5;
      used += 8;
    }
    ++members;
    if (up() > goal_up || (up() == goal_up && l >= goal)) {
      reached = true;
      break;
    }
  }
  if (members > 0) {
    stream_.Consume(used);
    if (d >= 2) cur_[top] = g;
    cur_[d - 1] = u;
    cur_[d] = l;
    pos_ += members;
    run_len_ = 0;
    flags_ &= ~kBeforeStart;
  }
  if (!reached) return kSeekGoOn;
  return up() == goal_up && l == goal ? 0 : 1;
}

int RecordSet::SeekKey(TumblerView t) {
  if (at_end()) return -1;
  if (!stream_.bound() || stream_.writing()) {
    flags_ |= kPastEnd;
    return -1;
  }
  bool in_place = true;
  for (;;) {
    if (in_place && run_ == 0 && depth_ >= 1 && static_cast<uint32_t>(t.count) == depth_ + 1) {
      const int c = SeekInPlace(t);
      if (c == kSeekGeneral) {
        in_place = false;
        continue;
      }
      if (c != kSeekGoOn) return c;
      // An item of another shape, or the segment's end: one member the
      // general way, then in place again.
      if (!NextSteps(1)) return -1;
      continue;
    }
    const int c = CompareCurrent(t);
    if (c >= 0) return c;
    // Where the current member first differs from t before its last
    // component (depth_ when it does not).
    uint32_t differ = 0;
    const uint32_t shared = std::min(depth_, static_cast<uint32_t>(t.count));
    while (differ < shared && cur_[differ] == t.c[differ]) ++differ;
    if (run_ == 0 && differ < shared) {
      // A component before the last is below t's: plain numbers, which only
      // move the last one, cannot reach t; only an opcode can.
      for (;;) {
        if (SkipSiblingsBelow(t, differ)) break;
        uint32_t sum = 0;
        const uint32_t plain = stream_.TakePlainBytes(
            static_cast<uint32_t>(int64_t{INT32_MAX} - pos_), UINT32_MAX, &sum);
        if (plain > 0) {
          cur_[depth_] += sum;
          pos_ += static_cast<int32_t>(plain);
          run_len_ = 0;
        }
        if (ReadCommonItem()) break;
        uint64_t v;
        if (!stream_.GetNumber(&v, kMaxNumber)) {
          flags_ |= kPastEnd;
          count_ = pos_ + 1;
          return -1;
        }
        if (pos_ == INT32_MAX) stream_.Damaged(3127);
        run_len_ = 0;
        if (v < 5) {
          ReadOp(v);
          break;
        }
        cur_[depth_] += static_cast<uint32_t>(v - 5);
        ++pos_;
      }
      flags_ &= ~kBeforeStart;
      continue;
    }
    if (run_ == 0 && differ == depth_ && static_cast<uint32_t>(t.count) > depth_) {
      // The current member shares every component but its last with t:
      // plain numbers only move that last one, so they are read here until
      // it reaches t's (or an opcode changes the shape).
      const uint32_t goal = t.c[depth_];
      for (;;) {
        uint32_t sum = 0;
        const uint32_t plain = stream_.TakePlainBytes(
            static_cast<uint32_t>(int64_t{INT32_MAX} - pos_), goal - cur_[depth_], &sum);
        if (plain > 0) {
          cur_[depth_] += sum;
          pos_ += static_cast<int32_t>(plain);
          run_len_ = 0;
          if (cur_[depth_] >= goal) break;
        }
        if (ReadCommonItem()) break;
        uint64_t v;
        if (!stream_.GetNumber(&v, kMaxNumber)) {
          flags_ |= kPastEnd;
          count_ = pos_ + 1;
          return -1;
        }
        if (pos_ == INT32_MAX) stream_.Damaged(3126);
        run_len_ = 0;
        if (v < 5) {
          ReadOp(v);  // a member of another shape, or a run
          break;
        }
        cur_[depth_] += static_cast<uint32_t>(v - 5);
        ++pos_;
        if (cur_[depth_] >= goal) break;
      }
      flags_ &= ~kBeforeStart;
      continue;
    }
    uint32_t step = 1;
    if (run_ >= 2) {
      // Inside a run of at least three members: jump.
      bool same_prefix = static_cast<uint32_t>(t.count) > depth_;
      for (uint32_t j = 0; same_prefix && j < depth_; ++j) same_prefix = t.c[j] == cur_[j];
      if (same_prefix) {
        const uint64_t gap = t.c[depth_] - cur_[depth_];
        step = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(gap, uint64_t{run_} + 1)));
      } else {
        step = run_ + 1;
      }
    }
    if (!Next(step)) return -1;
  }
}

int RecordSet::Gallop(TumblerView t) {
  if (!stream_.bound() || (pos_ < 0 && at_end())) return -1;
  int c = CompareCurrent(t);
  if (c < 0) return at_end() ? -1 : SeekKey(t);
  if (c > 0) {
    // Backwards with a step that grows eightfold every nine steps, until a
    // member below t (or the first member) is reached; then forwards.
    uint32_t step = 1;
    int steps = 0;
    while (c > 0 && pos_ > 0) {
      Prev(std::min(step, static_cast<uint32_t>(pos_)));
      c = CompareCurrent(t);
      if (++steps == 9 && step < (1u << 28)) {
        step *= 8;
        steps = 0;
      }
    }
    flags_ &= ~kPastEnd;
    if (c < 0) return SeekKey(t);
  }
  flags_ &= ~kPastEnd;
  return c;
}

bool RecordSet::SeekIndex(int32_t i) {
  if (i < 0) return false;
  if (i == 0) return Rewind();
  if (pos_ < 0 && at_end()) return false;
  if (i == pos_) {
    flags_ &= ~kPastEnd;
    return true;
  }
  if (i > pos_) return Next(static_cast<uint32_t>(i - pos_));
  return Prev(static_cast<uint32_t>(pos_ - i));
}

void RecordSet::CopyCurrent(store::Tumbler* out) const {
  out->count = static_cast<int32_t>(depth_ + 1);
  std::copy(cur_, cur_ + depth_ + 1, out->c);
}

bool RecordSet::TakeCurrent(store::Tumbler* out) {
  CopyCurrent(out);
  Next(1);
  return !at_end();
}

// ---- SetBase ----

int32_t RecordSet::Count() {
  if (count_ < 0) {
    if (Rewind()) Next(UINT32_MAX);
    count_ = at_end() ? pos_ + 1 : 0;
    Rewind();
  }
  return count_;
}

int RecordSet::Find(const store::Tumbler& t, int32_t* index) {
  const int c = Gallop(t);
  *index = (pos_ < 0 && at_end()) ? -1 : pos_;
  return (pos_ < 0 && at_end()) ? -1 : c;
}

int32_t RecordSet::CountBetween(const store::Tumbler& p, const store::Tumbler& q) {
  int32_t a, b;
  if (Find(p, &a) < 0) return 0;
  if (Find(q, &b) < 0) b = Count();
  return std::max(0, b - a);
}

bool RecordSet::GetAt(int32_t index, store::Tumbler* out) {
  if (!SeekIndex(index)) return false;
  CopyCurrent(out);
  return true;
}

std::unique_ptr<SetBase> RecordSet::Clone(store::Container& container) {
  auto set = std::make_unique<RecordSet>();
  set->set_scratch(true);
  RecordSet_Assign(*set, container, *this);
  return set;
}

}  // namespace kelto::query

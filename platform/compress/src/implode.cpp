// The coder: lazy matching over hash chains of three-byte strings (and a
// table of the last place of each byte pair, for two-byte copies), with the
// choice between a copy and literals made on the exact bit cost of both.
//
// Every decision at a position depends only on the input from there on up to
// kLookahead bytes (and on where the input ends), never on how the reads cut
// it. Two things follow: the output does not depend on the read callback's
// piece sizes, and the output over a prefix of some input agrees with the
// output over the whole input except in the codes whose copies reach the end
// of the prefix, that is, in its last few bytes.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/compress/implode.h"
#include "platform/compress/src/code_tables.h"
#include "platform/compress/src/span_source.h"

namespace kelto::compress {
namespace {

using detail::kDistanceCode;
using detail::kLengthCode;
using detail::kLengthExtra;
using detail::kLengthSymbol;
using detail::kLiteralCode;
using detail::kMaxMatch;
using detail::kMaxShortCopyDistance;
using detail::kMinMatch;
using detail::kShortCopyDistanceBits;

constexpr std::int32_t kBufferSize = 1 << 17;  // history, lookahead and room to read into
constexpr int kHeadBits = 14;                   // chains: hash of three bytes
constexpr std::int32_t kHeadSlots = 1 << kHeadBits;
constexpr std::int32_t kPairSlots = 1 << 12;    // last places: hash of two bytes
// Twice the largest dictionary: the link of a position within reach is never
// overwritten by a newer position in the same slot.
constexpr std::int32_t kChainSlots = 8192;
// Bytes needed past a position before deciding there: the lazy look at the
// next position may find a copy of kMaxMatch bytes.
constexpr std::int32_t kLookahead = kMaxMatch + 2;
constexpr int kMaxChain = 128;     // candidates tried per position
constexpr int kGoodEnough = 258;   // a copy this long ends the search
constexpr int kLazyLimit = 32;     // a copy this long is taken without looking one byte on
constexpr int kAlwaysWorth = 16;   // a copy this long always costs less than its literals
constexpr std::size_t kOutputChunk = 4096;
constexpr std::int32_t kNil = -1;  // empty head or link
constexpr std::int32_t kUnbounded = std::numeric_limits<std::int32_t>::max();

constexpr int kMaxAsciiLiteralBits = [] {
  int most = 0;
  for (const detail::CodeWord& word : kLiteralCode.words) most = std::max<int>(most, word.length);
  return most;
}();

struct Match {
  int length = 0;    // 0 when there is none
  int distance = 0;  // 1 for the byte just before
};

// Packs codes least significant bit first and hands whole chunks to the
// write callback.
class BitWriter {
 public:
  explicit BitWriter(const WriteCallback& write) : write_(write) {}

  void Put(std::uint32_t bits, int count) {
    pending_ |= std::uint64_t{bits} << pending_bits_;
    pending_bits_ += count;
    while (pending_bits_ >= 8) {
      chunk_[size_++] = static_cast<std::uint8_t>(pending_);
      pending_ >>= 8;
      pending_bits_ -= 8;
      if (size_ == chunk_.size()) Flush();
    }
  }
  void Put(detail::CodeWord word) { Put(word.bits, word.length); }

  // Pads the last byte with zero bits and hands everything over.
  bool Finish() {
    if (pending_bits_ > 0) Put(0, 8 - pending_bits_);
    Flush();
    return ok_;
  }

  bool ok() const { return ok_; }

  // Moves the whole bytes not yet handed over, and the bits after them,
  // into the caller's hands instead of the callback's.
  void Take(std::vector<std::uint8_t>& bytes, std::uint64_t& pending, int& pending_bits) {
    bytes.insert(bytes.end(), chunk_.data(), chunk_.data() + size_);
    size_ = 0;
    pending = pending_;
    pending_bits = pending_bits_;
  }
  // Hands `bytes` to the callback and goes on after them with the bits.
  void Restore(const std::vector<std::uint8_t>& bytes, std::uint64_t pending, int pending_bits) {
    if (!bytes.empty() && ok_) ok_ = write_(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    pending_ = pending;
    pending_bits_ = pending_bits;
  }

 private:
  void Flush() {
    if (size_ > 0 && ok_) ok_ = write_(std::span<const std::uint8_t>(chunk_.data(), size_));
    size_ = 0;
  }

  const WriteCallback& write_;
  std::array<std::uint8_t, kOutputChunk> chunk_;
  std::size_t size_ = 0;        // bytes in chunk_
  std::uint64_t pending_ = 0;   // bits not yet in chunk_, first in bit 0
  int pending_bits_ = 0;        // number of bits in pending_
  bool ok_ = true;              // false once the callback refused
};

// Counts the bits BitWriter would pack, for a call that needs only the
// size of its output.
class BitCounter {
 public:
  explicit BitCounter(const WriteCallback&) {}
  void Put(std::uint32_t, int count) { bits_ += static_cast<std::uint64_t>(count); }
  void Put(detail::CodeWord word) { bits_ += word.length; }
  bool Finish() {
    bits_ = (bits_ + 7) / 8 * 8;
    return true;
  }
  bool ok() const { return true; }
  std::uint64_t bytes() const { return bits_ / 8; }
  std::uint64_t bits() const { return bits_; }

 private:
  std::uint64_t bits_ = 0;
};

int CommonLength(const std::uint8_t* a, const std::uint8_t* b, int limit) {
  int n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (n + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) return n + std::countr_zero(x ^ y) / 8;
      n += 8;
    }
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

int DictionaryBits(DictionarySize size) {
  switch (size) {
    case DictionarySize::k1024: return 4;
    case DictionarySize::k2048: return 5;
    case DictionarySize::k4096: return 6;
  }
  return 0;
}

// The hashes are part of the output: they decide which candidates the chain
// limit lets through.
// Both read one byte past the string (the window has room for it).
std::uint32_t HashThree(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  if constexpr (std::endian::native == std::endian::little) {
    v &= 0xffffffu;
  } else {
    v = at[0] | at[1] << 8 | at[2] << 16;
  }
  return (v * 2654435761u) >> (32 - kHeadBits);
}
std::uint32_t HashTwo(const std::uint8_t* at) { return (at[0] << 4 ^ at[1]) & (kPairSlots - 1); }

// A coder's state at a point where its next step needs input beyond the
// prefix it was given: everything Run keeps between two steps.
struct CoderState {
  std::int32_t pos = 0;
  std::int32_t end = 0;
  std::int32_t inserted = 0;
  Match match;
  bool have_match = false;
  std::vector<std::uint8_t> output;  // every whole byte coded so far, the header first
  std::uint64_t pending = 0;         // bits not yet a whole byte
  int pending_bits = 0;
};

// The tables as they stood after a prefix, with the state to go on from.
struct PrimedState {
  std::vector<std::uint8_t> prefix;
  CompressionType type = CompressionType::kBinary;
  DictionarySize dictionary = DictionarySize::k4096;
  std::array<std::int32_t, kHeadSlots> head;
  std::array<std::int32_t, kChainSlots> link;
  std::array<std::int32_t, kPairSlots> pair;
  CoderState coder;
};

}  // namespace

// Clearing the tables for every call costs more than coding a short input,
// so the tables are never cleared between calls: the three-byte and the
// two-byte tables hold stamps, a window index plus the call's base, and a
// call starts with a base above every stamp written before it. A stamp
// below the base was not written by this call and reads as the slot's value
// in the tables the call starts from: empty, or those after its prefix.
// Links hold plain indices; a link is only read for an index that this call
// entered, or for one of the prefix's, whose slots are put back only after a
// call that reached past them.
struct Imploder::WorkArea {
  // Input: history before pos, lookahead after; and room for the byte past
  // the end that a hash reads.
  std::array<std::uint8_t, kBufferSize + 8> window;
  std::array<std::uint32_t, kHeadSlots> head;    // stamp of the newest index of each three-byte hash
  std::array<std::int32_t, kChainSlots> link;    // next older index of the same hash, by index
  std::array<std::uint32_t, kPairSlots> pair;    // stamp of the newest index of each two-byte hash

  std::uint32_t base = 0;     // the current call's base; stamps below it are older
  bool links_dirty = true;    // link slots of the prefix's indices may have been written over
  std::unique_ptr<PrimedState> primed;  // the state after the last prefix, or null

  // Starts a call: every stamp written so far becomes older than its base.
  void NextBase() {
    if (base > std::numeric_limits<std::uint32_t>::max() - 2 * std::uint32_t{kBufferSize}) {
      head.fill(0);
      pair.fill(0);
      base = 0;
    }
    base += kBufferSize;
  }
};

namespace {

// One compression: the state of a single Implode call over a work area,
// packing its output with Out (a BitWriter, or a BitCounter to measure it).
template <class Out>
class Coder {
 public:
  // `start` is the tables the call starts from (null: empty tables).
  Coder(Imploder::WorkArea& work, const ReadCallback& read, const WriteCallback& write,
        const ImplodeOptions& options, int dictionary_bits, const PrimedState* start, bool header = true)
      : work_(work),
        read_(read),
        out_(write),
        ascii_(options.type == CompressionType::kAscii),
        dictionary_bits_(dictionary_bits),
        dictionary_(64 << dictionary_bits),
        start_(start),
        primed_(start != nullptr) {
    work_.NextBase();
    base_ = work_.base;
    if (header) {
      out_.Put(static_cast<std::uint8_t>(options.type), 8);
      out_.Put(static_cast<std::uint32_t>(dictionary_bits), 8);
    }
    const std::size_t keep = std::min(options.preset.size(), static_cast<std::size_t>(dictionary_));
    if (keep > 0) {
      std::memcpy(work_.window.data(), options.preset.data() + options.preset.size() - keep, keep);
    }
    pos_ = end_ = static_cast<std::int32_t>(keep);
  }

  // A call that did not start from the prefix's tables (its own indices
  // begin at 0), one that entered indices past the link table's size, or
  // one that slid the window wrote over link slots that the prefix's
  // indices need.
  ~Coder() {
    if (!primed_ || slid_ || reached_ > kChainSlots) work_.links_dirty = true;
  }

  // Codes `prefix` as the start of the input, up to the first step that
  // needs a byte beyond it, and answers the state there with the tables.
  void Prime(std::span<const std::uint8_t> prefix, PrimedState& primed) {
    if (!prefix.empty()) std::memcpy(work_.window.data() + end_, prefix.data(), prefix.size());
    end_ += static_cast<std::int32_t>(prefix.size());
    // A decision that looked only at bytes of the prefix, and did not meet
    // its end, is the same whatever input follows: the prefix is coded up to
    // the first one that did (short of its last kLookahead bytes whenever
    // a copy may run on past it).
    // The copy at pos_ is kept as found once it is certain: the lazy look
    // enters pos_ into the chains, and a search at pos_ after that would
    // find pos_ itself.
    while (end_ - pos_ >= 4) {
      std::int32_t reach = 0;
      InsertUpTo(pos_);
      const Match here = have_match_ ? match_ : Find<true>(pos_, &reach);
      if (reach > end_) break;
      match_ = here;
      have_match_ = true;
      const Decision d = Decide<true>(&reach);
      if (reach > end_) break;
      Apply(d);
    }
    CoderState& state = primed.coder;
    state.pos = pos_;
    state.end = end_;
    state.inserted = inserted_;
    state.match = match_;
    state.have_match = have_match_;
    out_.Take(state.output, state.pending, state.pending_bits);
    for (std::size_t h = 0; h < primed.head.size(); ++h) primed.head[h] = HeadAt(h);
    for (std::size_t h = 0; h < primed.pair.size(); ++h) primed.pair[h] = PairAt(h);
    primed.link = work_.link;
  }

  // Goes on from a state that Prime answered, with the prefix in the window.
  void Resume(const CoderState& state) {
    pos_ = state.pos;
    end_ = state.end;
    inserted_ = reached_ = state.inserted;
    match_ = state.match;
    have_match_ = state.have_match;
    out_.Restore(state.output, state.pending, state.pending_bits);
  }

  const Out& out() const { return out_; }

  CompressError Run() {
    for (;;) {
      if (CompressError error = Refill(); error != CompressError::kOk) return error;
      if (pos_ == end_) break;
      Step();
      if (!out_.ok()) return CompressError::kWriteFailed;
    }
    PutEnd();
    return out_.Finish() ? CompressError::kOk : CompressError::kWriteFailed;
  }

  // Counts (Out is a BitCounter) only until it is certain whether the whole
  // output reaches `bound` bytes. Every code costs at least nothing and at
  // most the literals of the bytes it covers (a copy is only taken when it
  // costs fewer bits than they do), so once the input has ended the size
  // lies between the count so far and the count with every byte left coded
  // as its dearest literal, each with the end code and the padding.
  //
  // In bits: the size reaches the bound when the count with the end code and
  // the padding, (count + end + 7) / 8, does, that is when the count reaches
  // `enough` = 8 * bound - end - 7. Since a step of n bytes adds at most n
  // dearest literals, neither bound can decide within the next
  // (distance to `enough`) / (dearest literal) bytes, and they are looked at
  // again only after those.
  CompressError RunTo(std::uint64_t bound, bool* reaches) {
    const std::int64_t end_bits = 1 + kLengthCode.words[15].length + kLengthExtra[15];
    const std::int64_t literal_bits = ascii_ ? 1 + kMaxAsciiLiteralBits : 9;
    const std::int64_t enough = static_cast<std::int64_t>(std::min<std::uint64_t>(bound, std::uint64_t{1} << 56)) * 8 -
                                end_bits - 7;
    std::int32_t look_at = 0;  // the bounds cannot decide before pos_ reaches this
    for (;;) {
      if (CompressError error = Refill(); error != CompressError::kOk) return error;
      if (pos_ >= look_at) {
        const std::int64_t count = static_cast<std::int64_t>(out_.bits());
        if (count >= enough) {
          *reaches = true;
          return CompressError::kOk;
        }
        std::int64_t gap = enough - count;
        if (eof_) {
          const std::int64_t most = count + literal_bits * (end_ - pos_);
          if (most < enough) {
            *reaches = false;
            return CompressError::kOk;
          }
          gap = std::min(gap, most - enough + 1);
        }
        look_at = pos_ + static_cast<std::int32_t>(std::clamp<std::int64_t>(gap / literal_bits, 1, kLookahead));
      }
      if (pos_ == end_) break;  // the bounds meet at the end
      Step();
    }
    *reaches = static_cast<std::int64_t>(out_.bits()) >= enough;
    return CompressError::kOk;
  }

 private:
  // The newest index of a hash slot, or kNil.
  std::int32_t HeadAt(std::size_t h) const {
    const std::uint32_t stamp = work_.head[h];
    if (stamp >= base_) return static_cast<std::int32_t>(stamp - base_);
    return start_ ? start_->head[h] : kNil;
  }
  std::int32_t PairAt(std::size_t h) const {
    const std::uint32_t stamp = work_.pair[h];
    if (stamp >= base_) return static_cast<std::int32_t>(stamp - base_);
    return start_ ? start_->pair[h] : kNil;
  }
  std::uint32_t Stamp(std::int32_t index) const { return static_cast<std::uint32_t>(index) + base_; }

  // What Step codes at pos_: a literal (with the copy the lazy look found
  // one byte on, when it found a longer one), or a copy.
  struct Decision {
    bool copy = false;
    Match match;  // the copy; for a literal, the lazy look's copy at pos_ + 1
  };

  // Decides at pos_: a literal, or a copy after the lazy look one byte on.
  // With kTrack, `reach` is raised to one past the last window index the
  // decision depended on, or to kUnbounded when the end of the input
  // decided it (more input could change it).
  template <bool kTrack>
  Decision Decide(std::int32_t* reach) {
    InsertUpTo(pos_);
    const Match here = have_match_ ? match_ : Find<kTrack>(pos_, reach);
    if (!Worth(here, pos_)) return {};
    Match next;
    if (here.length < kLazyLimit && pos_ + 1 < end_) {
      InsertUpTo(pos_ + 1);
      next = Find<kTrack>(pos_ + 1, reach);
    }
    if (next.length > here.length && Worth(next, pos_ + 1)) return {false, next};
    return {true, here};
  }

  void Apply(const Decision& d) {
    have_match_ = false;
    if (d.copy) {
      PutCopy(d.match);
      pos_ += d.match.length;
    } else {
      PutLiteral(work_.window[pos_++]);
      if (d.match.length > 0) {
        match_ = d.match;
        have_match_ = true;
      }
    }
  }

  void Step() { Apply(Decide<false>(nullptr)); }

  // Reads until kLookahead bytes lie past pos_ or the input ends.
  CompressError Refill() {
    while (!eof_ && end_ - pos_ < kLookahead) {
      if (end_ == kBufferSize) Slide();
      const std::size_t room = static_cast<std::size_t>(kBufferSize - end_);
      const std::ptrdiff_t got = read_(std::span<std::uint8_t>(work_.window.data() + end_, room));
      if (got < 0 || static_cast<std::size_t>(got) > room) return CompressError::kReadFailed;
      if (got == 0) eof_ = true;
      end_ += static_cast<std::int32_t>(got);
    }
    return CompressError::kOk;
  }

  // Drops history that no copy can reach any more. The shift is a multiple of
  // kChainSlots so that every index keeps its link slot. Every slot is
  // written with this call's stamps, so the tables the call started from
  // are read no more.
  void Slide() {
    const std::int32_t shift = (pos_ - dictionary_) / kChainSlots * kChainSlots;
    slid_ = true;
    std::memmove(work_.window.data(), work_.window.data() + shift,
                 static_cast<std::size_t>(end_ - shift));
    end_ -= shift;
    pos_ -= shift;
    inserted_ -= shift;  // never below shift: it trails pos_ by less than one copy
    auto rebase = [shift](std::int32_t index) { return index >= shift ? index - shift : kNil; };
    for (std::size_t h = 0; h < work_.head.size(); ++h) {
      const std::int32_t index = rebase(HeadAt(h));
      work_.head[h] = index == kNil ? 0 : Stamp(index);
    }
    for (std::size_t h = 0; h < work_.pair.size(); ++h) {
      const std::int32_t index = rebase(PairAt(h));
      work_.pair[h] = index == kNil ? 0 : Stamp(index);
    }
    for (std::int32_t& index : work_.link) index = rebase(index);
    start_ = nullptr;
  }

  // Enters every index before `limit` into the tables; the last bytes of the
  // input start no string of three or two.
  // (The members are read into locals first: the stores into the tables
  // could otherwise alias them.)
  void InsertUpTo(std::int32_t limit) {
    std::int32_t i = inserted_;
    if (i >= limit) return;
    const std::int32_t end = end_;
    const std::uint32_t base = base_;
    const PrimedState* const start = start_;
    const std::uint8_t* const window = work_.window.data();
    std::uint32_t* const head = work_.head.data();
    std::int32_t* const link = work_.link.data();
    std::uint32_t* const pair = work_.pair.data();
    const std::int32_t three_end = std::min(limit, end - 2);  // indices that start three bytes
    for (; i < three_end; ++i) {
      const std::uint32_t h = HashThree(window + i);
      const std::uint32_t stamp = head[h];
      link[i & (kChainSlots - 1)] =
          stamp >= base ? static_cast<std::int32_t>(stamp - base) : (start ? start->head[h] : kNil);
      head[h] = static_cast<std::uint32_t>(i) + base;
      pair[HashTwo(window + i)] = static_cast<std::uint32_t>(i) + base;
    }
    for (; i < limit; ++i) {
      if (i + 1 < end) pair[HashTwo(window + i)] = static_cast<std::uint32_t>(i) + base;
    }
    inserted_ = i;
    reached_ = std::max(reached_, i);
  }

  // The longest earlier copy of the bytes at p, the nearest among equals.
  template <bool kTrack>
  Match Find(std::int32_t p, std::int32_t* reach) const {
    Match best;
    const int limit = std::min(kMaxMatch, end_ - p);
    // Found at p with `n` bytes compared equal and the next one looked at.
    auto looked = [&](int n) {
      if constexpr (kTrack) *reach = std::max(*reach, n >= limit && limit < kMaxMatch ? kUnbounded : p + n + 1);
    };
    if (limit < 3) looked(limit);  // a longer input could give a copy of 3
    if (limit < kMinMatch) return best;
    const std::uint8_t* here = work_.window.data() + p;
    if (limit >= 3) {
      looked(2);
      std::int32_t candidate = HeadAt(HashThree(here));
      for (int tries = kMaxChain; candidate != kNil && tries > 0; --tries) {
        const int distance = p - candidate;
        if (distance <= 0 || distance > dictionary_) break;
        const std::uint8_t* there = work_.window.data() + candidate;
        if (there[best.length] == here[best.length]) {
          const int length = CommonLength(there, here, limit);
          looked(length);
          if (length >= 3 && length > best.length) {
            best = {length, distance};
            if (length == limit || length >= kGoodEnough) break;
          }
        } else {
          looked(best.length);
        }
        const std::int32_t older = work_.link[candidate & (kChainSlots - 1)];
        if (older >= candidate) break;
        candidate = older;
      }
    }
    if (best.length == 0) {
      looked(1);
      const std::int32_t candidate = PairAt(HashTwo(here));
      const int distance = p - candidate;
      if (candidate != kNil && distance > 0 && distance <= kMaxShortCopyDistance &&
          work_.window[candidate] == here[0] && work_.window[candidate + 1] == here[1]) {
        best = {kMinMatch, distance};
      }
    }
    return best;
  }

  int LiteralBits(std::uint8_t byte) const {
    return 1 + (ascii_ ? kLiteralCode.words[byte].length : 8);
  }

  int CopyBits(const Match& m) const {
    const int symbol = kLengthSymbol[m.length];
    const int low_bits = m.length == kMinMatch ? kShortCopyDistanceBits : dictionary_bits_;
    return 1 + kLengthCode.words[symbol].length + kLengthExtra[symbol] +
           kDistanceCode.words[(m.distance - 1) >> low_bits].length + low_bits;
  }

  // Whether the copy costs fewer bits than the literals it replaces.
  bool Worth(const Match& m, std::int32_t p) const {
    if (m.length < kMinMatch) return false;
    if (m.length >= kAlwaysWorth) return true;
    int literal_bits = 0;
    for (int i = 0; i < m.length; ++i) literal_bits += LiteralBits(work_.window[p + i]);
    return CopyBits(m) < literal_bits;
  }

  void PutLiteral(std::uint8_t byte) {
    out_.Put(0, 1);
    if (ascii_) {
      out_.Put(kLiteralCode.words[byte]);
    } else {
      out_.Put(byte, 8);
    }
  }

  void PutEnd() {
    out_.Put(1, 1);
    out_.Put(kLengthCode.words[15]);
    out_.Put(detail::kEndLength - detail::kLengthBase[15], kLengthExtra[15]);
  }

  void PutCopy(const Match& m) {
    const int symbol = kLengthSymbol[m.length];
    out_.Put(1, 1);
    out_.Put(kLengthCode.words[symbol]);
    out_.Put(static_cast<std::uint32_t>(m.length - detail::kLengthBase[symbol]),
             kLengthExtra[symbol]);
    const int low_bits = m.length == kMinMatch ? kShortCopyDistanceBits : dictionary_bits_;
    const std::uint32_t back = static_cast<std::uint32_t>(m.distance - 1);
    out_.Put(kDistanceCode.words[back >> low_bits]);
    out_.Put(back & ((1u << low_bits) - 1), low_bits);
  }

  Imploder::WorkArea& work_;
  const ReadCallback& read_;
  Out out_;
  const bool ascii_;              // literals coded (else 8 raw bits)
  const int dictionary_bits_;     // raw distance bits of copies longer than 2
  const std::int32_t dictionary_; // farthest reach of a copy
  const PrimedState* start_;      // the tables under the stamps older than base_, or null: empty
  const bool primed_;             // the call started from a prefix's tables
  std::uint32_t base_ = 0;        // this call's stamps are base_ + index
  std::int32_t pos_ = 0;          // window index of the next byte to code
  std::int32_t end_ = 0;          // window index after the last byte read
  std::int32_t inserted_ = 0;     // window indices below this are in the chains
  std::int32_t reached_ = 0;      // the highest inserted_ of the call (before any slide)
  bool eof_ = false;              // the read callback reported the end
  Match match_;                   // the copy found at pos_ by the lazy look, when have_match_
  bool have_match_ = false;
  bool slid_ = false;             // Slide moved the window
};

CompressError CheckOptions(const ImplodeOptions& options, int& bits) {
  if (options.type != CompressionType::kBinary && options.type != CompressionType::kAscii) {
    return CompressError::kBadCompressionType;
  }
  bits = DictionaryBits(options.dictionary);
  return bits == 0 ? CompressError::kBadDictionarySize : CompressError::kOk;
}

}  // namespace

Imploder::Imploder() : work_(std::make_unique<WorkArea>()) {
  work_->head.fill(0);
  work_->pair.fill(0);
  work_->link.fill(kNil);
}
Imploder::~Imploder() = default;

CompressError Imploder::Implode(const ReadCallback& read, const WriteCallback& write,
                                const ImplodeOptions& options) {
  int bits = 0;
  if (CompressError error = CheckOptions(options, bits); error != CompressError::kOk) return error;
  return Coder<BitWriter>(*work_, read, write, options, bits, nullptr).Run();
}

CompressError Imploder::Measure(const ReadCallback& read, const ImplodeOptions& options, std::size_t* size) {
  int bits = 0;
  if (CompressError error = CheckOptions(options, bits); error != CompressError::kOk) return error;
  const WriteCallback none;
  Coder<BitCounter> coder(*work_, read, none, options, bits, nullptr);
  const CompressError error = coder.Run();
  if (error == CompressError::kOk) *size = static_cast<std::size_t>(coder.out().bytes());
  return error;
}

CompressError Imploder::Reaches(const ReadCallback& read, const ImplodeOptions& options, std::size_t bound,
                                bool* reaches) {
  int bits = 0;
  if (CompressError error = CheckOptions(options, bits); error != CompressError::kOk) return error;
  const WriteCallback none;
  bool answer = false;
  const CompressError error =
      Coder<BitCounter>(*work_, read, none, options, bits, nullptr).RunTo(static_cast<std::uint64_t>(bound), &answer);
  if (error == CompressError::kOk) *reaches = answer;
  return error;
}

CompressError Imploder::ImplodeAfter(std::span<const std::uint8_t> prefix, const ReadCallback& read,
                                     const WriteCallback& write, const ImplodeOptions& options) {
  int bits = 0;
  if (CompressError error = CheckOptions(options, bits); error != CompressError::kOk) return error;
  if (!options.preset.empty() || prefix.size() > kMaxPrimedPrefix) {
    // Coded every time, as one input.
    detail::SpanSource head(prefix);
    bool in_prefix = true;
    const ReadCallback both = [&](std::span<std::uint8_t> buffer) -> std::ptrdiff_t {
      if (in_prefix) {
        if (const std::ptrdiff_t n = head(buffer); n > 0) return n;
        in_prefix = false;
      }
      return read(buffer);
    };
    return Implode(both, write, options);
  }
  PrimedState* primed = work_->primed.get();
  const bool same = primed && primed->type == options.type && primed->dictionary == options.dictionary &&
                    std::equal(prefix.begin(), prefix.end(), primed->prefix.begin(), primed->prefix.end());
  if (!same) {
    // The prefix is coded once from empty tables and the state after it
    // kept; its bytes stay at the start of the window.
    work_->primed.reset();
    auto fresh = std::make_unique<PrimedState>();
    {
      std::vector<std::uint8_t> flushed;  // output handed over while the prefix was coded
      const WriteCallback collect = [&flushed](std::span<const std::uint8_t> bytes) {
        flushed.insert(flushed.end(), bytes.begin(), bytes.end());
        return true;
      };
      const ReadCallback no_read = [](std::span<std::uint8_t>) -> std::ptrdiff_t { return 0; };
      Coder<BitWriter> coder(*work_, no_read, collect, options, bits, nullptr);
      coder.Prime(prefix, *fresh);
      fresh->coder.output.insert(fresh->coder.output.begin(), flushed.begin(), flushed.end());
    }
    fresh->prefix.assign(prefix.begin(), prefix.end());
    fresh->type = options.type;
    fresh->dictionary = options.dictionary;
    work_->primed = std::move(fresh);
    work_->links_dirty = false;  // the links are the prefix's as they stand
  } else {
    if (work_->links_dirty) {
      work_->link = primed->link;
      work_->links_dirty = false;
    }
    // The window past the prefix was written over by later calls; the
    // prefix itself only moves when the window slides.
    if (!primed->prefix.empty()) std::memcpy(work_->window.data(), primed->prefix.data(), primed->prefix.size());
  }
  Coder<BitWriter> coder(*work_, read, write, options, bits, work_->primed.get(), false);
  coder.Resume(work_->primed->coder);
  return coder.Run();
}

CompressError Implode(const ReadCallback& read, const WriteCallback& write,
                      const ImplodeOptions& options) {
  return Imploder().Implode(read, write, options);
}

CompressError Implode(std::span<const std::uint8_t> data, const ImplodeOptions& options,
                      std::vector<std::uint8_t>& out) {
  out.clear();
  const ReadCallback read = detail::SpanSource(data);
  const WriteCallback write = [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  };
  return Implode(read, write, options);
}

}  // namespace kelto::compress

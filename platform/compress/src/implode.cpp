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
std::uint32_t HashThree(const std::uint8_t* at) {
  const std::uint32_t v = at[0] | at[1] << 8 | at[2] << 16;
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
// so a call puts back only what it changed: the slots of the indices it
// entered, found again from the window's bytes, which stay where they were
// unless the window slid.
struct Imploder::WorkArea {
  std::array<std::uint8_t, kBufferSize> window;  // input: history before pos, lookahead after
  std::array<std::int32_t, kHeadSlots> head;     // newest window index of each three-byte hash
  std::array<std::int32_t, kChainSlots> link;    // next older index of the same hash, by index
  std::array<std::int32_t, kPairSlots> pair;     // newest window index of each two-byte hash

  enum class Base { kUnknown, kEmpty, kPrimed };
  Base base = Base::kUnknown;  // what the tables were before the last call changed them
  std::int32_t changed_from = 0;  // indices [changed_from, changed_to) were entered since
  std::int32_t changed_to = 0;
  bool slid = false;              // the last call moved the window: no index is where it was
  std::unique_ptr<PrimedState> primed;  // the state after the last prefix, or null
};

namespace {

// One compression: the state of a single Implode call over a work area.
class Coder {
 public:
  Coder(Imploder::WorkArea& work, const ReadCallback& read, const WriteCallback& write,
        const ImplodeOptions& options, int dictionary_bits, bool header = true)
      : work_(work),
        read_(read),
        out_(write),
        ascii_(options.type == CompressionType::kAscii),
        dictionary_bits_(dictionary_bits),
        dictionary_(64 << dictionary_bits) {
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

  // The call's changes to the tables, for the next call to put back.
  ~Coder() {
    work_.changed_to = std::max(work_.changed_to, inserted_);
    work_.slid = work_.slid || slid_;
  }

  // Codes `prefix` as the start of the input, up to the first step that
  // needs a byte beyond it, and answers the state there.
  CoderState Prime(std::span<const std::uint8_t> prefix) {
    std::memcpy(work_.window.data() + end_, prefix.data(), prefix.size());
    end_ += static_cast<std::int32_t>(prefix.size());
    while (end_ - pos_ >= kLookahead) Step();
    CoderState state;
    state.pos = pos_;
    state.end = end_;
    state.inserted = inserted_;
    state.match = match_;
    state.have_match = have_match_;
    out_.Take(state.output, state.pending, state.pending_bits);
    return state;
  }

  // Goes on from a state that Prime answered, with the prefix in the window.
  void Resume(const CoderState& state) {
    pos_ = state.pos;
    end_ = state.end;
    inserted_ = state.inserted;
    match_ = state.match;
    have_match_ = state.have_match;
    out_.Restore(state.output, state.pending, state.pending_bits);
  }

  CompressError Run() {
    for (;;) {
      if (CompressError error = Refill(); error != CompressError::kOk) return error;
      if (pos_ == end_) break;
      Step();
      if (!out_.ok()) return CompressError::kWriteFailed;
    }
    out_.Put(1, 1);
    out_.Put(kLengthCode.words[15]);
    out_.Put(detail::kEndLength - detail::kLengthBase[15], kLengthExtra[15]);
    return out_.Finish() ? CompressError::kOk : CompressError::kWriteFailed;
  }

 private:
  // Codes at pos_: a literal, or a copy after the lazy look one byte on.
  void Step() {
    InsertUpTo(pos_);
    if (!have_match_) match_ = Find(pos_);
    have_match_ = false;
    if (!Worth(match_, pos_)) {
      PutLiteral(work_.window[pos_++]);
    } else {
      Match next;
      if (match_.length < kLazyLimit && pos_ + 1 < end_) {
        InsertUpTo(pos_ + 1);
        next = Find(pos_ + 1);
      }
      if (next.length > match_.length && Worth(next, pos_ + 1)) {
        PutLiteral(work_.window[pos_++]);
        match_ = next;
        have_match_ = true;
      } else {
        PutCopy(match_);
        pos_ += match_.length;
      }
    }
  }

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
  // kChainSlots so that every index keeps its link slot.
  void Slide() {
    const std::int32_t shift = (pos_ - dictionary_) / kChainSlots * kChainSlots;
    slid_ = true;
    std::memmove(work_.window.data(), work_.window.data() + shift,
                 static_cast<std::size_t>(end_ - shift));
    end_ -= shift;
    pos_ -= shift;
    inserted_ -= shift;  // never below shift: it trails pos_ by less than one copy
    auto rebase = [shift](std::int32_t& index) { index = index >= shift ? index - shift : kNil; };
    std::for_each(work_.head.begin(), work_.head.end(), rebase);
    std::for_each(work_.link.begin(), work_.link.end(), rebase);
    std::for_each(work_.pair.begin(), work_.pair.end(), rebase);
  }


  // Enters every index before `limit` into the tables; the last bytes of the
  // input start no string of three or two.
  void InsertUpTo(std::int32_t limit) {
    for (; inserted_ < limit; ++inserted_) {
      const std::uint8_t* at = work_.window.data() + inserted_;
      if (inserted_ + 2 < end_) {
        std::int32_t& head = work_.head[HashThree(at)];
        work_.link[inserted_ & (kChainSlots - 1)] = head;
        head = inserted_;
      }
      if (inserted_ + 1 < end_) work_.pair[HashTwo(at)] = inserted_;
    }
  }

  // The longest earlier copy of the bytes at p, the nearest among equals.
  Match Find(std::int32_t p) const {
    Match best;
    const int limit = std::min(kMaxMatch, end_ - p);
    if (limit < kMinMatch) return best;
    const std::uint8_t* here = work_.window.data() + p;
    if (limit >= 3) {
      std::int32_t candidate = work_.head[HashThree(here)];
      for (int tries = kMaxChain; candidate != kNil && tries > 0; --tries) {
        const int distance = p - candidate;
        if (distance <= 0 || distance > dictionary_) break;
        const std::uint8_t* there = work_.window.data() + candidate;
        if (there[best.length] == here[best.length]) {
          const int length = CommonLength(there, here, limit);
          if (length >= 3 && length > best.length) {
            best = {length, distance};
            if (length == limit || length >= kGoodEnough) break;
          }
        }
        const std::int32_t older = work_.link[candidate & (kChainSlots - 1)];
        if (older >= candidate) break;
        candidate = older;
      }
    }
    if (best.length == 0) {
      const std::int32_t candidate = work_.pair[HashTwo(here)];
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
  BitWriter out_;
  const bool ascii_;              // literals coded (else 8 raw bits)
  const int dictionary_bits_;     // raw distance bits of copies longer than 2
  const std::int32_t dictionary_; // farthest reach of a copy
  std::int32_t pos_ = 0;          // window index of the next byte to code
  std::int32_t end_ = 0;          // window index after the last byte read
  std::int32_t inserted_ = 0;     // window indices below this are in the chains
  bool eof_ = false;              // the read callback reported the end
  Match match_;                   // the copy found at pos_ by the lazy look, when have_match_
  bool have_match_ = false;
  bool slid_ = false;             // Slide moved the window
};

}  // namespace

Imploder::Imploder() : work_(std::make_unique<WorkArea>()) {}
Imploder::~Imploder() = default;

namespace {

// Puts the tables back to `base` (kEmpty: no index entered; kPrimed: as
// work.primed holds them).
void Reset(Imploder::WorkArea& work, Imploder::WorkArea::Base base) {
  using Base = Imploder::WorkArea::Base;
  const std::int32_t from = work.changed_from, to = work.changed_to;
  const bool whole = work.base != base || work.slid || to - from > kChainSlots;
  const PrimedState* primed = base == Base::kPrimed ? work.primed.get() : nullptr;
  if (whole) {
    if (primed) {
      work.head = primed->head;
      work.link = primed->link;
      work.pair = primed->pair;
    } else {
      work.head.fill(kNil);  // links are only reached through heads: no need to clear them
      work.pair.fill(kNil);
    }
  } else {
    const std::uint8_t* w = work.window.data();
    for (std::int32_t i = from; i < to; ++i) {
      // A slot that the call did not change is put back to what it holds.
      if (i + 2 < kBufferSize) {
        const std::uint32_t h = HashThree(w + i);
        work.head[h] = primed ? primed->head[h] : kNil;
      }
      if (i + 1 < kBufferSize) {
        const std::uint32_t h = HashTwo(w + i);
        work.pair[h] = primed ? primed->pair[h] : kNil;
      }
      if (primed) work.link[i & (kChainSlots - 1)] = primed->link[i & (kChainSlots - 1)];
    }
  }
  work.base = base;
  work.slid = false;
  work.changed_from = work.changed_to = primed ? primed->coder.inserted : 0;
}

CompressError CheckOptions(const ImplodeOptions& options, int& bits) {
  if (options.type != CompressionType::kBinary && options.type != CompressionType::kAscii) {
    return CompressError::kBadCompressionType;
  }
  bits = DictionaryBits(options.dictionary);
  return bits == 0 ? CompressError::kBadDictionarySize : CompressError::kOk;
}

}  // namespace

CompressError Imploder::Implode(const ReadCallback& read, const WriteCallback& write,
                                const ImplodeOptions& options) {
  int bits = 0;
  if (CompressError error = CheckOptions(options, bits); error != CompressError::kOk) return error;
  Reset(*work_, WorkArea::Base::kEmpty);
  return Coder(*work_, read, write, options, bits).Run();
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
    Reset(*work_, WorkArea::Base::kEmpty);
    auto fresh = std::make_unique<PrimedState>();
    {
      std::vector<std::uint8_t> flushed;  // output handed over while the prefix was coded
      const WriteCallback collect = [&flushed](std::span<const std::uint8_t> bytes) {
        flushed.insert(flushed.end(), bytes.begin(), bytes.end());
        return true;
      };
      const ReadCallback no_read = [](std::span<std::uint8_t>) -> std::ptrdiff_t { return 0; };
      Coder coder(*work_, no_read, collect, options, bits);
      fresh->coder = coder.Prime(prefix);
      fresh->coder.output.insert(fresh->coder.output.begin(), flushed.begin(), flushed.end());
    }
    fresh->prefix.assign(prefix.begin(), prefix.end());
    fresh->type = options.type;
    fresh->dictionary = options.dictionary;
    fresh->head = work_->head;
    fresh->link = work_->link;
    fresh->pair = work_->pair;
    work_->primed = std::move(fresh);
    work_->base = WorkArea::Base::kPrimed;
    work_->changed_from = work_->changed_to = work_->primed->coder.inserted;
    work_->slid = false;
  } else {
    Reset(*work_, WorkArea::Base::kPrimed);
    // The window past the prefix was written over by later calls; the
    // prefix itself only moves when the window slides, after which the
    // whole reset above was taken and the window is laid again here.
    std::memcpy(work_->window.data(), primed->prefix.data(), primed->prefix.size());
  }
  Coder coder(*work_, read, write, options, bits, false);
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

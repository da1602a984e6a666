// Hit sets of the 3.x engine: ascending sets of record position keys kept
// delta-coded in a chain (record type 2) of a page file and read as a cursor
// that steps both ways; the set operators and the range-list operations over
// them, each one streaming pass with one current key per operand; and the
// progress and cancel contract of the engine's long operations.
//
// Stored form: tokens, each an optional operation byte (0-4) and a number n
// stored as n + 5 in big-endian bijective base 128 (every byte but the last
// with its top bit set). Keys are written relative to the key before (the
// first relative to (0)):
//   same length, last component + 1     nothing yet: the pending run grows
//   same length, only the last differs  plain number: the difference
//   old key plus one component          op 1, the new component
//   old key plus two or more            op 3, plain middles, op 3
//   differs at the old last, longer     op 2 difference, plain middles, op 3
//   differs before the old last         op 4 old last, plain old components
//                                       back to the one after the difference,
//                                       then op 4 difference (new key ends
//                                       there) or op 1 difference, plain
//                                       middles, op 3 last
// A pending run is flushed before any token: one key as plain 1, more as
// op 0 with the count. Stepping back undoes the tokens read backwards.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "server/legacy/v3_chain.h"

namespace kelto::legacy {

inline constexpr uint16_t kV3KeyMaxComponents = 64;
inline constexpr uint32_t kV3HitSetChainType = 2;
// The one-component key that stands for the open end of a range.
inline constexpr uint32_t kV3OpenEnd = 0xFFFFFFFA;

// Set operator codes shared by the parser, the evaluator and the hit lists.
inline constexpr int kV3OpAnd = 32;      // ' ' intersection
inline constexpr int kV3OpOr = 33;       // '!' union
inline constexpr int kV3OpXor = 34;      // '"' in exactly one operand
inline constexpr int kV3OpNot = 64;      // '@' the first but not the second
inline constexpr int kV3OpScopedAnd = 37;  // '%' within the ranges of a level
inline constexpr int kV3OpScopedOr = 38;   // '&'
inline constexpr int kV3OpScopedXor = 39;  // '\''

// A record's place in document order: 1 to 64 unsigned components, ordered
// component by component with a prefix before its extensions.
struct V3PositionKey {
  uint16_t count = 0;
  std::array<uint32_t, kV3KeyMaxComponents> c{};

  V3PositionKey() = default;
  V3PositionKey(std::initializer_list<uint32_t> components);
  bool operator==(const V3PositionKey& other) const;
};

// Negative, 0 or positive as a orders before, with or after b.
int V3Key_Compare(const V3PositionKey& a, const V3PositionKey& b);

// The progress and cancel contract: each tick reports on the first tick and
// every 256 after it while not cancelled; the report may set the cancel flag.
class V3Progress {
 public:
  virtual ~V3Progress() = default;
  virtual void Report() {}
  // One tick; false when the operation must stop.
  bool Tick() {
    if ((steps & 0xFF) == 0 && cancel == 0) Report();
    ++steps;
    return cancel == 0;
  }
  int32_t cancel = 0;
  uint32_t steps = 0;
};

class V3HitSet {
 public:
  V3HitSet() = default;
  ~V3HitSet();
  V3HitSet(const V3HitSet&) = delete;
  V3HitSet& operator=(const V3HitSet&) = delete;

  // ---- Creation and storage ----
  void OpenWrite(V3PageContainer& file);
  void OpenStored(V3PageContainer& file, V3Location location);
  // Appends a key (ascending; a key below the one before is refused).
  void Append(const V3PositionKey& key);
  // Flushes the pending run and the stream and stands on the first hit;
  // answers the count.
  int32_t Finish();
  // The chain is freed when the set goes.
  void MarkDiscard() { stream_.set_discard(true); }
  V3Location location() const { return stream_.location(); }
  V3PageContainer* file() const { return file_; }

  // ---- Reading and positioning ----
  void Rewind(V3Progress* progress = nullptr);
  bool Advance(int32_t n);
  bool StepBack(int32_t n);
  bool GoTo(int32_t ordinal);
  // Copies the current hit and moves one on; false without a current hit.
  bool CurrentKey(V3PositionKey& out);
  bool KeyAt(int32_t ordinal, V3PositionKey& out);
  // Gallops to the first hit not below the key: 0 equal, positive greater,
  // negative none (at the end, ordinal that of the last hit).
  int SeekKey(const V3PositionKey& key, int32_t& ordinal);
  // The current hit against a key (positive when the hit is greater; the
  // end of the set is greater than every key).
  int CompareKey(const V3PositionKey& key) const;
  // The count; when unknown, read to the end and rewound. -1 when cancelled.
  int32_t Count(V3Progress* progress);
  int32_t CountBetween(const V3PositionKey& start, const V3PositionKey& end);
  // One hit at a time to the first hit not below the key (or the end).
  int ScanTo(const V3PositionKey& key);
  // Strides growing eightfold to the first hit not below the key.
  int Gallop(const V3PositionKey& key);
  bool Holds(const V3PositionKey& key);

  bool at_end() const { return (flags_ & kAtEnd) != 0; }
  bool at_start() const { return (flags_ & kAtStart) != 0; }
  const V3PositionKey& key() const { return key_; }
  int32_t ordinal() const { return ordinal_; }
  int32_t known_count() const { return count_; }
  V3Progress* progress() const { return progress_; }
  void set_progress(V3Progress* progress) { progress_ = progress; }

  // ---- Building from other sets (this set is the output) ----
  int32_t CopyOf(V3PageContainer& file, V3HitSet& source, V3Progress* progress);
  int32_t SelectOrdinals(V3PageContainer& file, V3HitSet& source, int32_t first, int32_t last, V3Progress* progress);
  int32_t SelectRange(V3PageContainer& file, V3HitSet& source, const V3PositionKey& start, const V3PositionKey& end,
                      V3Progress* progress);
  int32_t Operate(V3PageContainer& file, int code, V3HitSet& a, V3HitSet& b, V3Progress* progress);
  // '!' inserts the key and answers its index; '@' removes it and answers the
  // number of hits of A below it.
  int32_t OperateKey(V3PageContainer& file, int code, V3HitSet& a, const V3PositionKey& key, V3Progress* progress);
  // base with plus added and minus removed (a key in both ends up in it).
  int32_t AddRemove(V3PageContainer& file, V3HitSet& base, V3HitSet* plus, V3HitSet* minus, V3Progress* progress);

  // ---- Range lists (start and end keys alternate) ----
  int32_t PairRanges(V3PageContainer& file, V3HitSet& starts, V3HitSet& ends, V3Progress* progress);
  int32_t ApplyScoped(V3PageContainer& file, int code, V3HitSet& a, V3HitSet& b, V3HitSet& ranges,
                      V3Progress* progress);
  int32_t HitsInRanges(V3PageContainer& file, V3HitSet& hits, V3HitSet& ranges, V3Progress* progress);
  int32_t RangesWith(V3PageContainer& file, V3HitSet& ranges, V3HitSet& hits, V3Progress* progress);
  int32_t RangesWithBetween(V3PageContainer& file, V3HitSet& ranges, V3HitSet& hits, const V3PositionKey& start,
                            const V3PositionKey& end, V3Progress* progress);
  int32_t StartsOfRangesWith(V3PageContainer& file, V3HitSet& hits, V3HitSet& ranges, V3Progress* progress);
  int32_t RangesByHits(V3PageContainer& file, V3HitSet& hits, V3HitSet& ranges, V3Progress* progress);
  // On this range list: the next range from the current hit on that holds a
  // hit (below `limit` when one is given); hits are left past its end.
  bool RangeWithHit(V3HitSet& hits, const V3PositionKey* limit, V3PositionKey& start, V3PositionKey& end);

 private:
  static constexpr uint16_t kAtEnd = 1, kAtStart = 2;
  struct Token {
    int op = -1;     // -1: a plain number
    uint64_t n = 0;  // the number
    uint32_t bytes = 0;
  };
  bool ReadToken(Token& t, bool& ended);
  bool ReadTokenBack(Token& t);
  void PutToken(int op, uint64_t n);
  void FlushRun();
  bool NextHit();
  bool PreviousHit();
  bool UndoCompleting(const Token& t);
  void NoteRunBefore();
  void Push(uint32_t component);
  void Pop();
  [[noreturn]] void Damaged() const;
  bool TickOk() { return progress_ == nullptr || progress_->Tick(); }
  void StartOutput(V3PageContainer& file, V3Progress* progress);
  int32_t EndOutput();
  // Appends the key and the n - 1 keys after it in the last component, as
  // one run.
  void AppendRun(const V3PositionKey& key, int32_t n);
  // The hits from the current one on that stand in its run and lie below
  // the bound (the whole run without one); 0 when the current hit is not
  // below it or there is none.
  int32_t StretchBelow(const V3PositionKey* bound) const;
  // Copies the source's hits below the key into this set, runs as runs.
  int CopyBelow(V3HitSet& source, const V3PositionKey& key);
  // Copies the rest of the source; false when cancelled.
  bool CopyRest(V3HitSet& source);

  V3PageContainer* file_ = nullptr;
  V3Stream stream_;
  V3PositionKey key_;
  int32_t run_left_ = 0;  // writing: pending keys of the run; reading: keys of the run not yet passed
  int32_t run_len_ = 0;   // reading: length of the run the current key is in, 0 outside runs
  int32_t ordinal_ = -1;
  int32_t count_ = -1;
  uint16_t flags_ = 0;
  bool writing_ = false;
  V3Progress* progress_ = nullptr;
};

// An empty set made, finished and marked to be discarded.
std::unique_ptr<V3HitSet> V3HitSet_NewEmpty(V3PageContainer& file);

// A or B into a new set; owned operands are given up after use; without A
// the result is B itself when it is owned, else a copy of it.
std::unique_ptr<V3HitSet> V3HitSet_Combine(V3PageContainer& file, V3HitSet* a, std::unique_ptr<V3HitSet> own_a,
                                           V3HitSet* b, std::unique_ptr<V3HitSet> own_b, V3Progress* progress);

// The number of ranges that hold at least one hit; both sets are rewound.
// -1 when cancelled.
int32_t V3HitSet_CountRangesWith(V3HitSet& ranges, V3HitSet& hits, V3Progress* progress);

// Keeps the stored sets of the keys added (at `added`) and removed (at
// `removed`) up to date with a new set; answers the count of the set last
// stored (0: the set at that location is empty).
int32_t V3HitSet_StoreIfChanged(V3PageContainer& scratch, V3PageContainer& store, V3HitSet& set,
                                V3Location& added, V3Location& removed);

}  // namespace kelto::legacy

// Record sets: ordered sets of tumblers (server/store/tumbler.h) kept as a
// "Tumbler Set" stream (stream type 2). Every set the server keeps or
// computes - the numbered sets of a container, the records that hold a term,
// query results, tagged records, the ranges of a level - is one of these.
// Sets are never held in memory as lists: every operation walks its inputs
// once in tumbler order and appends to a new stream, so a set of any size
// needs only its cursor.
//
// Tumbler Set stream (stored; cannot be changed without a compatibility
// break). A sequence of stream varints. The decoder keeps a current tumbler
// C = c[0..d], at the start the single component 0. Every component value or
// difference is stored plus 5, so a number below 5 is an opcode byte, always
// followed by its operand (stored plus 5); "op k(x)" below:
//   v >= 5    c[d] += v - 5; C is the next member
//   op 0(n)   a run: the next n members are C with c[d] + 1, + 2 ... + n
//   op 1(x)   d += 1, c[d] = x; C is the next member
//   op 2(x)   c[d] += x, then a descent
//   op 3(x)   d += 1, c[d] = x, then a descent
//   op 4(x)   drops c[d] (x is its value, read when walking backwards), then
//             an ascent
// A descent is plain numbers that each append a component, closed by op 3(z)
// that appends z; C is then the next member. An ascent is plain numbers that
// each drop one more component (their values, deepest first), closed by
// op 4(y) (c[d] += y; C is the next member) or op 1(y) (c[d] += y, then a
// descent). Members 7, 8, 9 are the numbers 12, 0, 7.
//
// Components above 0xFFFFFFFA are stored as the 64-bit varint of the value
// plus 5, so that every component keeps its own number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "server/query/set_stream.h"
#include "server/store/tumbler.h"

namespace kelto::query {

// The closing tumbler of a range with no end: the one component 2^32 - 6.
inline constexpr uint32_t kOpenRangeEnd = 4294967290u;

// A view of a tumbler: count components from c. Cursors hand out views of
// their current member; a view lives until its cursor moves.
struct TumblerView {
  const uint32_t* c = nullptr;  // components
  int32_t count = 0;            // number of components
};
inline TumblerView View(const store::Tumbler& t) { return {t.c, t.count}; }
// Tumbler order of two views: negative, 0 or positive. Inline: the merges
// compare at every member they pass.
inline int Tumbler_CompareView(TumblerView a, TumblerView b) {
  const int32_t m = a.count < b.count ? a.count : b.count;
  for (int32_t i = 0; i < m; ++i)
    if (a.c[i] != b.c[i]) return a.c[i] < b.c[i] ? -1 : 1;
  return a.count < b.count ? -1 : (a.count > b.count ? 1 : 0);
}

class RecordSet;

// Kinds of combination (RecordSet_Combine and the Form slot).
inline constexpr int kCombineUnion = 0;
inline constexpr int kCombineIntersect = 1;
inline constexpr int kCombineSymmetric = 2;
inline constexpr int kCombineDifference = 3;

// How a set takes part in a combination (Form).
inline constexpr int kFormPlain = 1;
inline constexpr int kFormRanges = 2;
inline constexpr int kFormStreams = 3;

// The interface of every record-set class.
class SetBase {
 public:
  SetBase() = default;
  virtual ~SetBase() = default;
  SetBase(const SetBase&) = delete;
  SetBase& operator=(const SetBase&) = delete;

  virtual int Form(int op) const = 0;
  // Members m with p <= m < q (a range set counts ranges).
  virtual int32_t CountBetween(const store::Tumbler& p, const store::Tumbler& q) = 0;
  virtual int32_t Count() = 0;
  // The member at index; false when there is none.
  virtual bool GetAt(int32_t index, store::Tumbler* out) = 0;
  // To the first member not below t: 0 equal, positive when the member
  // reached is greater, negative when every member is smaller (index -1 and
  // -1 on an empty set).
  virtual int Find(const store::Tumbler& t, int32_t* index) = 0;
  virtual int FindSpan(const store::Tumbler& t, int32_t* index) = 0;
  // The relevance weight of a member; 0 for unranked sets.
  virtual double Relevance(int32_t /*index*/) { return 0; }
  // A new set of the same class whose stream is a scratch copy of this
  // set's stream, written in the container.
  virtual std::unique_ptr<SetBase> Clone(store::Container& container) = 0;
  // The set as a plain set of tumblers (owned by this set).
  virtual RecordSet* AsPlainSet() = 0;

 private:
  friend class SetCache;
  // The set cache's generation when the set was checked out of it; 0 while
  // it is not out.
  uint64_t cache_generation_ = 0;
};

// A plain record set and its cursor.
class RecordSet : public SetBase {
 public:
  RecordSet() = default;
  ~RecordSet() override = default;

  // ---- SetBase ----
  int Form(int) const override { return kFormPlain; }
  int32_t CountBetween(const store::Tumbler& p, const store::Tumbler& q) override;
  int32_t Count() override;
  bool GetAt(int32_t index, store::Tumbler* out) override;
  int Find(const store::Tumbler& t, int32_t* index) override;
  int FindSpan(const store::Tumbler& t, int32_t* index) override { return Find(t, index); }
  std::unique_ptr<SetBase> Clone(store::Container& container) override;
  RecordSet* AsPlainSet() override { return this; }

  // ---- The stream ----
  // Opens a stored set for reading and rewinds. The count stays unknown
  // (or as set_count left it).
  void Load(store::Container& container, store::VrtlRef ref);
  // Starts a new, empty stream in the container (scratch when the set's
  // scratch flag is set).
  void BeginWrite(store::Container& container);
  // Appends a member (ascending order; not checked).
  void Append(TumblerView member);
  void Append(const store::Tumbler& member) { Append(View(member)); }
  // Appends the member and the n - 1 members that follow it in a run.
  void AppendRun(TumblerView member, uint32_t n);
  // With this set's last member appended just now from src's current one
  // (no run pending), appends the members that follow it in src, below t
  // (with `bounded`; else to its end), as long as each is an item of the
  // commonest shapes - a plain one-byte difference, or a member under the
  // next parent or grandparent, all its numbers of one byte - whose bytes
  // are exactly those Append would write for it: the bytes are copied, and
  // src then stands on the last member taken. Answers the members taken (0
  // when none is). With `stop`, a bounded copy that ends at a member of
  // those shapes not below t gives that member there (unread: src still
  // stands before it); else stop's count is 0.
  uint32_t AppendInStep(RecordSet& src, TumblerView t, bool bounded, store::Tumbler* stop = nullptr);
  // Flushes, closes the stream and rewinds; true when the set has a member.
  bool EndWrite();
  // Ends a write whose bytes were copied whole from a set of `count`
  // members.
  void EndCopy(int32_t count);

  // ---- The cursor ----
  // Back to the first member; false for an empty set.
  bool Rewind();
  // n members forwards (backwards); false when not all n steps were made:
  // at the end the cursor stays on the last member and the past-end flag is
  // set, at the start on the first with the before-start flag.
  bool Next(uint32_t n = 1) {
    // One member of the commonest items, in place: a plain one-byte
    // difference or one of ReadCommonItem's shapes; the rest (runs, long
    // numbers, the segment's end, many steps) go the general way.
    if (n == 1 && run_ == 0 && pos_ < INT32_MAX - 0x80 && stream_.bound() && !stream_.writing()) {
      uint32_t available = 0;
      const uint8_t* p = stream_.Window(&available);
      if (p && p[0] >= 5 && p[0] < 0x80) {
        cur_[depth_] += p[0] - 5u;
        ++pos_;
        run_len_ = 0;
        stream_.Consume(1);
        flags_ &= ~kBeforeStart;
        return true;
      }
      // 4 x 1 y 3 z: the next member under a later parent, the commonest
      // item of a sparse set of verses (as ReadCommonItem takes it).
      if (p && p[0] == 4 && available >= 6 && depth_ >= 1 && p[1] >= 5 && p[1] < 0x80 &&
          p[1] - 5u == cur_[depth_] && p[2] == 1 && p[3] >= 5 && p[3] < 0x80 && p[4] == 3 && p[5] >= 5 &&
          p[5] < 0x80) {
        cur_[depth_ - 1] += p[3] - 5u;
        cur_[depth_] = p[5] - 5u;
        ++pos_;
        run_len_ = 0;
        stream_.Consume(6);
        flags_ &= ~kBeforeStart;
        return true;
      }
      if (p && p[0] < 5 && ReadCommonItem() == 1) {
        flags_ &= ~kBeforeStart;
        return true;
      }
    }
    return NextSteps(n);
  }
  bool Prev(uint32_t n = 1);
  // The order of the current member against t: positive when it is greater.
  int CompareCurrent(TumblerView t) const { return Tumbler_CompareView(key(), t); }
  int CompareCurrent(const store::Tumbler& t) const { return CompareCurrent(View(t)); }
  // Forwards to the first member not below t; the comparison there,
  // negative when the end came first.
  int SeekKey(TumblerView t);
  int SeekKey(const store::Tumbler& t) { return SeekKey(View(t)); }
  // As SeekKey, in either direction from the current member.
  int Gallop(TumblerView t);
  int Gallop(const store::Tumbler& t) { return Gallop(View(t)); }
  // To the member at index i; false when there is none.
  bool SeekIndex(int32_t i);
  // Copies the current member out and steps forwards; false when the
  // cursor is past the end afterwards.
  bool TakeCurrent(store::Tumbler* out);
  void CopyCurrent(store::Tumbler* out) const;

  // ---- State ----
  TumblerView key() const { return {cur_, static_cast<int32_t>(depth_ + 1)}; }
  int32_t position() const { return pos_; }
  bool at_end() const { return flags_ & kPastEnd; }
  bool before_start() const { return flags_ & kBeforeStart; }
  // Members still ahead of the current one in its run (reading).
  uint32_t run_ahead() const { return run_; }
  int32_t known_count() const { return count_; }
  void set_count(int32_t count) { count_ = count; }
  // A scratch set's stream pages are released with the set.
  bool scratch() const { return scratch_; }
  void set_scratch(bool scratch);
  bool has_stream() const { return stream_.bound(); }
  bool writing() const { return stream_.writing(); }
  store::VrtlRef ref() const { return stream_.ref(); }
  store::Container* container() const { return stream_.container(); }
  SetStream& stream() { return stream_; }
  // Drops the stream (a scratch stream's pages are released): the set is
  // empty.
  void Release();

 protected:
  static constexpr uint32_t kPastEnd = 1;
  static constexpr uint32_t kBeforeStart = 2;
  static constexpr uint32_t kMaxDepth = store::kTumblerMaxComponents - 1;

 private:
  struct Item {
    int op;      // 0-4, or kPlain
    uint64_t x;  // operand, or the plain number as stored
  };
  static constexpr int kPlain = 5;
  bool NextSteps(uint32_t n);
  template <class Out>
  void AppendTo(Out& out, TumblerView m, uint32_t dm);
  int ReadForward();
  int ReadCommonItem();
  bool SkipSiblingsBelow(TumblerView t, uint32_t differ);
  static constexpr int kSeekGoOn = -2, kSeekGeneral = -3;
  int SeekInPlace(TumblerView t);
  int ReadOp(uint64_t v);
  void Descend(uint64_t value);
  void Descent();
  void Ascent(uint64_t x);
  uint64_t Operand();
  Item ReadPrev();
  void ReadBackward();
  void UndoDescent();
  void RestoreAscent();
  void PutOp(int op, uint64_t x);
  void FlushRun();

  SetStream stream_;        // the set's stream
  int32_t pos_ = -1;        // index of the current member, -1 before the first
  uint32_t cur_[64] = {};   // current member (writing: the last appended)
  uint32_t depth_ = 0;      // index of its last component
  uint32_t run_ = 0;        // reading: run members ahead; writing: pending run
  uint32_t run_len_ = 0;    // length of the run the cursor is in, 0 outside
  int32_t count_ = -1;      // members, -1 while unknown
  uint32_t flags_ = kPastEnd | kBeforeStart;
  bool scratch_ = false;    // streams written are scratch streams
};

// A set whose members alternate range start, range end: a member m lies in
// the range (s, e) when s <= m < e.
class RangeSet : public RecordSet {
 public:
  RangeSet() = default;
  ~RangeSet() override = default;

  int Form(int) const override { return kFormRanges; }
  // Ranges whose start lies from p up to q.
  int32_t CountBetween(const store::Tumbler& p, const store::Tumbler& q) override;
  int32_t Count() override { return RecordSet::Count() / 2; }
  // The start of range index.
  bool GetAt(int32_t index, store::Tumbler* out) override;
  // 0 when t lies in range *index (or starts it); 1 when it lies before
  // range *index or after the last; -1 when t is the end of range *index and
  // the next range does not start there.
  int Find(const store::Tumbler& t, int32_t* index) override;
  int FindSpan(const store::Tumbler& t, int32_t* index) override;
  std::unique_ptr<SetBase> Clone(store::Container& container) override;
  // The set of range starts, built on first use.
  RecordSet* AsPlainSet() override;

 private:
  std::unique_ptr<RecordSet> starts_;  // built by AsPlainSet, owned
};

// ---- Copy steps used by every builder ----
// `target` is being written; sources are read from where they stand.

// Appends src's members below t (runs crossed in whole steps); the
// comparison of src's member at the stop with t, -1 when src ran out.
int RecordSet_CopyUntil(RecordSet& target, RecordSet& src, TumblerView t, int32_t* copied = nullptr);
// Appends src's current member and all that follow.
void RecordSet_CopyRest(RecordSet& target, RecordSet& src);
// While a and b stand on equal members, appends them and advances both;
// the comparison of the first unequal pair.
int RecordSet_CopyEqual(RecordSet& target, RecordSet& a, RecordSet& b);
int RecordSet_SkipEqual(RecordSet& a, RecordSet& b);

// ---- Combination steps (the caller begins and ends the target) ----
void RecordSet_Union(RecordSet& target, RecordSet& a, RecordSet& b);
void RecordSet_Intersect(RecordSet& target, RecordSet& a, RecordSet& b);
void RecordSet_SymmetricDifference(RecordSet& target, RecordSet& a, RecordSet& b);
void RecordSet_Difference(RecordSet& target, RecordSet& a, RecordSet& b);
// The union of any number of sets (null inputs count as empty), each member
// once; the inputs stand on their first member.
void RecordSet_UnionAll(RecordSet& target, std::span<RecordSet* const> inputs);
// One-tumbler forms; Insert and RemoveAt answer the number of members
// below t.
int32_t RecordSet_Insert(RecordSet& target, RecordSet& set, const store::Tumbler& t);
void RecordSet_KeepOnly(RecordSet& target, RecordSet& set, const store::Tumbler& t);
void RecordSet_Remove(RecordSet& target, RecordSet& set, const store::Tumbler& t);
int32_t RecordSet_RemoveAt(RecordSet& target, RecordSet& set, const store::Tumbler& t);

// ---- Building a set (each rewrites the target in the container) ----
void RecordSet_Assign(RecordSet& target, store::Container& container, RecordSet& src);
void RecordSet_AssignIndexRange(RecordSet& target, store::Container& container, RecordSet& src,
                                int32_t a, int32_t b);
void RecordSet_AssignKeyRange(RecordSet& target, store::Container& container, RecordSet& src,
                              const store::Tumbler& p, const store::Tumbler& q);
void RecordSet_AssignOutsideKeyRange(RecordSet& target, store::Container& container, RecordSet& src,
                                     const store::Tumbler& p, const store::Tumbler& q);
// Kind 0 union, 1 intersection, 2 symmetric difference, 3 a - b; any other
// kind writes an empty set.
void RecordSet_Combine(RecordSet& target, store::Container& container, int kind, RecordSet& a, RecordSet& b);
// Kind 0 inserts t, 1 keeps t alone when it is a member, 2 removes t, 3
// removes t; kinds 0 and 3 answer the number of members below t.
int32_t RecordSet_CombineOne(RecordSet& target, store::Container& container, int kind, RecordSet& set,
                             const store::Tumbler& t);
// A new set holding the combination, written in `target_container`; a
// missing input counts as empty. Written in `container` itself, the result
// is a scratch set.
std::unique_ptr<RecordSet> RecordSet_NewCombined(store::Container& container, store::Container& target_container,
                                                 int kind, RecordSet* a, RecordSet* b);
// (base - remove) merged with insert; a tumbler both inserted and removed
// is in the result.
void RecordSet_MergeDelta(RecordSet& target, store::Container& container, RecordSet& base, RecordSet& insert,
                          RecordSet& remove);
// As RecordSet_MergeDelta with missing sets: no remove set gives the union,
// no insert set the difference, no base insert - remove (or nothing).
std::unique_ptr<RecordSet> RecordSet_NewMergeDelta(store::Container& container, store::Container& target_container,
                                                   RecordSet* base, RecordSet* insert, RecordSet* remove);

// ---- Range sets ----

// Pairs every start with the first end above it; a start with no end left
// is closed by kOpenRangeEnd and ends the set.
void RangeSet_Build(RangeSet& target, store::Container& container, RecordSet& starts, RecordSet& ends);
// The starts of the ranges that hold a member of the set.
void RangeSet_StartsContaining(RecordSet& target, store::Container& container, RecordSet& ranges, RecordSet& set);
// The ranges that hold a member of the set.
void RangeSet_RangesHolding(RangeSet& target, store::Container& container, RecordSet& ranges, RecordSet& set);
int32_t RangeSet_CountHolding(RecordSet& ranges, RecordSet& set);
// The members of the set that lie in a range.
void RecordSet_SelectInsideRanges(RecordSet& target, store::Container& container, RecordSet& set,
                                  RecordSet& ranges);
// The union of the ranges (none when null) with (p, q); a range starting at
// q joins it.
void RangeSet_AddRange(RangeSet& target, store::Container& container, RecordSet* ranges,
                       const store::Tumbler& p, const store::Tumbler& q);
// The ranges with the span from p up to q cut out.
void RangeSet_CutRange(RangeSet& target, store::Container& container, RecordSet& ranges,
                       const store::Tumbler& p, const store::Tumbler& q);
// 0 the span from p to q meets no range, 1 it lies inside one, 2 it crosses
// a range boundary.
int RangeSet_Classify(RecordSet& ranges, const store::Tumbler& p, const store::Tumbler& q);
// The ranges whose start does not lie in a range of `other`.
void RangeSet_DropStartingInside(RangeSet& target, store::Container& container, RecordSet& ranges,
                                 RecordSet& other);

// The tumbler that ends a record's span (the record with its descendants);
// count 0 when the span runs to the end (the tagging closes such a range
// with kOpenRangeEnd).
using SpanEndFn = std::function<void(const store::Tumbler& record, store::Tumbler* end)>;
// Tags t in a range set of tagged records: with `whole` the record's span
// (split at t when t lies inside a range), else a range holding t ends at t.
void RecordSet_TagTumbler(RangeSet& target, store::Container& container, RecordSet& ranges,
                          const store::Tumbler& t, bool whole, const SpanEndFn& span_end);
// Untags t: a range starting at t is dropped; a range ending at t joins the
// next one when that starts at t, else closes at its start's span end.
void RecordSet_UntagTumbler(RangeSet& target, store::Container& container, RecordSet& ranges,
                            const store::Tumbler& t, const SpanEndFn& span_end);

}  // namespace kelto::query

// The index session: collects, while records are scanned, every distinct
// term with what is needed to write its postings later - the records it
// occurs in, how often and at which word positions, and the sizes its
// streams will have - within a memory budget. Terms live in a term heap;
// the postings are not kept in memory but appended, record by record, to the
// postings file (index_files.h). When the budget is exhausted the session
// changes to spill mode: terms already in the heap go on collecting, terms
// not yet in it are written to a spill file and collected in the next
// generation, so that the terms of different generations never overlap.
//
// Budget: the machine's usable memory (ServerMem_UsableRam, which tests set
// through KELTO_USABLE_RAM) less the reserve, never below the page cache's
// bytes plus 512 KB, and never above kSessionBudgetMax (the old formulas were
// made for 32-bit machines); a test may give the budget itself. Memory is
// never locked.
//
// Temporary files are deleted on every path out: with the session, or by
// Abort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/query/frequency_stream.h"
#include "server/query/index_files.h"
#include "server/query/record_set.h"
#include "server/query/stream_set.h"
#include "server/query/term_emitters.h"

namespace kelto::query {

inline constexpr uint64_t kSessionBudgetFloor = 524288;           // above the page cache's bytes
inline constexpr uint64_t kSessionBudgetMax = uint64_t(1) << 32;  // 4 GB: the heap never needs more
inline constexpr uint32_t kSessionFrequencyMax = 65535;           // counting stops here
// Bytes a term costs the heap beyond its value: the entry, its table and
// hash slots.
inline constexpr uint32_t kSessionTermOverhead = 96;

struct IndexSessionOptions {
  uint64_t reserve = 1048576;  // bytes kept free for the rest of the system
  uint64_t budget = 0;         // 0: from the usable memory; else exactly this many bytes for the heap
};

// The sizes a term's streams will have, counted as its records come, by the
// rules the encoders write them with. The last record's components, which
// the Tumbler Set's next step is coded against, are kept by the session
// (T of them per term), not here.
struct TermSizes {
  uint64_t tumbler_bytes = 0;      // Tumbler Set bytes, the pending run included
  uint64_t frequency_nibbles = 0;  // Frequency Set nibbles, up to the last run written
  uint32_t run = 0;                // the Tumbler Set's pending run
  uint32_t freq = 0;               // the previous frequency
  uint32_t repeats = 0;            // its repeats not yet counted
  int32_t members = 0;             // frequencies counted
  int32_t last_count = 1;          // components of the last record (the writer starts from {0})
  uint64_t frequency_bytes() const { return (frequency_nibbles + 1) / 2; }
};

// One term of the heap. What every occurrence reads - the look-up's key and
// the counting - comes first, in the term's first two cache lines.
struct IndexTerm {
  uint32_t hash = 0;        // the term hash (29 bits)
  IndexTermCode code = kTermText;
  ItemId id{};              // field or item
  std::string bytes;        // text: the key; user: the data
  uint64_t last = 0;        // the ordinal of the last record that counted the term (0: none)
  uint32_t records = 0;     // records counted
  uint32_t frequency = 0;   // text: occurrences in the last record, up to 65535
  uint32_t last_position = 0;  // text: the last position kept in the last record
  uint32_t number = 0;      // index in this generation's term table
  uint64_t offset_bytes = 0;   // text: Offset Data size
  TermSizes estimate;       // Tumbler Set and Frequency Set sizes
  bool positions = false;   // text: some position was recorded
  int32_t long_value = 0;
  uint64_t double_bits = 0;
};

// The term table: terms by number, in blocks that never move, so that a
// term's address holds while the table grows (a deque of terms this size
// has a block for every three).
class IndexTermTable {
 public:
  static constexpr uint32_t kBlockShift = 10;
  static constexpr uint32_t kBlock = 1u << kBlockShift;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  IndexTerm& operator[](size_t n) { return blocks_[n >> kBlockShift][n & (kBlock - 1)]; }
  const IndexTerm& operator[](size_t n) const { return blocks_[n >> kBlockShift][n & (kBlock - 1)]; }
  IndexTerm& emplace_back() {
    if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique<IndexTerm[]>(kBlock));
    return (*this)[size_++];
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

  class const_iterator {
   public:
    const_iterator(const IndexTermTable* table, size_t n) : table_(table), n_(n) {}
    const IndexTerm& operator*() const { return (*table_)[n_]; }
    const IndexTerm* operator->() const { return &(*table_)[n_]; }
    const_iterator& operator++() {
      ++n_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return n_ == o.n_; }

   private:
    const IndexTermTable* table_;
    size_t n_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  std::vector<std::unique_ptr<IndexTerm[]>> blocks_;
  size_t size_ = 0;
};

class IndexSession final : public IndexSessionInput {
 public:
  // IndexSession_Start: null when `greatest_tumbler` is below 1 (no record
  // waits). `progress` may be null and must outlive the session. Class 1,
  // message 101, when the usable memory does not reach the page cache's
  // bytes plus 512 KB.
  static std::unique_ptr<IndexSession> Start(const IndexSessionOptions& options, int32_t greatest_tumbler,
                                             IndexProgress* progress = nullptr);
  ~IndexSession() override;
  IndexSession(const IndexSession&) = delete;
  IndexSession& operator=(const IndexSession&) = delete;

  // ---- Collecting ----
  void BeginRecord(const store::Tumbler& record);
  void AddLevel(const ItemId& level) override;
  void AddPresent(const ItemId& item) override;
  void AddText(bool same_key, const ItemId& field, const uint8_t* key, uint32_t length, uint32_t position) override;
  void AddLong(const ItemId& field, int32_t value) override;
  void AddDouble(const ItemId& field, uint32_t low, uint32_t high) override;
  void AddUser(const ItemId& field, const uint8_t* data, uint32_t length) override;

  // ---- Generations ----
  // Ends the generation: its end mark goes to the postings file and its
  // {end offset, number of terms} to the list.
  void EndGeneration();
  // IndexSession_Reset: an empty heap with the budget set again, spill mode
  // off.
  void Reset();
  // Whether the generation just ended left a spill file.
  bool has_spill() const { return spill_ != nullptr; }
  // Replays the spill file into the heap (which may spill again into a new
  // one), then deletes it.
  void ReplaySpill();

  // IndexSession_Abort: every temporary file closed and deleted; the log
  // (when kept) gets "Session Aborted".
  void Abort();

  // ---- Finishing ----
  // IndexSession_Finish: for each generation, the postings pass writes every
  // term's streams into `working` (a pass makes writers while the budget
  // allows and is run again from the record where the first term it
  // refused occurred), then the generation's terms are stored, sorted, by
  // the term writers; the spill file is replayed as the next generation.
  // Frequencies are written as counted up to 65535, positions that are not
  // above the previous one of their record are left out. `progress` gets
  // the stage codes. The session's files are deleted at the end, whatever
  // happens.
  void Finish(store::Container& working);
  // Postings passes of the last generation (for tests).
  uint32_t passes() const { return passes_; }

  // ---- State ----
  const IndexTermTable& terms() const { return terms_; }
  bool spilling() const { return spilling_; }
  uint64_t budget() const { return budget_; }
  uint64_t heap_bytes() const { return heap_bytes_; }
  uint64_t buckets() const { return buckets_; }
  SpillFile* postings() { return postings_.get(); }
  SpillFile* spill() { return spill_.get(); }
  struct Generation {
    uint64_t end = 0;     // postings file offset of its end mark
    uint32_t terms = 0;
  };
  const std::vector<Generation>& generations() const { return generations_; }
  uint64_t terms_before() const { return terms_before_; }  // terms of the previous generations

 private:
  IndexSession() = default;
  void SetBudget();
  // Closes and deletes every temporary file.
  void Release();
  void Log(const char* text) {
    if (log_) log_->Line("%s", text);
  }
  // The term of the key, made when missing and the heap has room; null when
  // it is not in the heap (spill mode, or out of budget: spill mode begun).
  IndexTerm* Find(IndexTermCode code, const ItemId& id, const void* value, size_t n, bool* fresh);
  [[gnu::noinline]] IndexTerm* Add(IndexTermCode code, const ItemId& id, const uint8_t* value, size_t n, uint32_t h,
                                   size_t i, bool* fresh);
  bool Matches(const IndexTerm& t, IndexTermCode code, const ItemId& id, const uint8_t* value, size_t n) const;
  void GrowSlots();
  static uint64_t Slot(const IndexTerm& t) { return uint64_t(t.hash) << 32 | (uint64_t(t.number) + 1); }
  static size_t SlotOf(uint32_t hash, size_t mask) { return size_t((uint64_t(hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask; }
  void BeginSpill();
  void Count(IndexTerm& t, PostingKind kind, uint32_t position);
  void PostingsPass(store::Container& working, uint64_t start);
  void StoreTerms(store::Container& working);
  void SortTerms();  // order_ from terms_

  IndexSessionOptions options_;
  IndexProgress* progress_ = nullptr;
  int32_t greatest_ = 0;                 // T
  uint64_t budget_ = 0;                  // bytes the heap may hold
  uint64_t heap_bytes_ = 0;              // bytes it holds
  uint64_t buckets_ = 0;                 // hash buckets the budget gives (capped)
  IndexTermTable terms_;                 // the term table, by number
  std::vector<uint64_t> slots_;          // the hash table: hash << 32 | term number + 1, 0 free
  // The last text term added, when the heap holds it (terms stay where they
  // are as the table grows); else its key.
  IndexTerm* last_text_ = nullptr;
  std::string last_key_;
  store::Tumbler record_{};              // the current record
  // The current record's ordinal among those begun (a record begun again
  // right after itself keeps it): a term's last record is compared and kept
  // as this number, not as a whole tumbler.
  uint64_t record_ordinal_ = 0;
  // The last record of each term, `stride_` components per term number.
  std::vector<uint32_t> last_parts_;
  uint32_t stride_ = 1;
  void Restride(uint32_t stride);
  bool spilling_ = false;
  uint64_t base_ = 0;                    // the page cache's bytes when the budget was set
  std::unique_ptr<SessionLog> log_;      // kept when the registry asks for it
  uint64_t text_terms_ = 0;              // text terms taken into the heap, for the log
  std::unique_ptr<SpillFile> postings_;
  std::unique_ptr<PostingsWriter> posting_writer_;
  std::unique_ptr<SpillFile> spill_;     // this generation's spill file
  std::unique_ptr<SpillRecordWriter> spill_writer_;
  std::vector<Generation> generations_;
  uint64_t terms_before_ = 0;
  uint32_t passes_ = 0;
  uint32_t percent_ = 0;  // reported so far; never decreases
  // The streams each term of the generation got from the postings pass.
  struct Streams {
    store::VrtlRef set, frequency, offsets;
  };
  std::vector<Streams> streams_;
  std::vector<uint32_t> order_;  // the generation's term numbers in term order
};

}  // namespace kelto::query

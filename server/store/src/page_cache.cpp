// The page cache. Locations 2100-2149 and 2090-2099.
#include "server/store/page_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "lib/srvutil/page_pool.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_mem.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/sync.h"
#include "server/store/src/page_cache_settings.h"
#include "server/store/src/swap_file.h"

namespace kelto::store {

namespace {

constexpr uint32_t kFirstHandle = 2;
constexpr size_t kInitialRows = 256;
constexpr size_t kRowGrowth = 128;
constexpr size_t kInitialBlocks = 1024;
constexpr size_t kBlockGrowth = 512;

enum class Memory : uint8_t {
  kFree,      // no handle
  kNone,      // handed out, no memory given yet
  kResident,  // page in memory
  kSwapped,   // page in the swap file
};

struct Entry {
  uint8_t* page = nullptr;         // the page buffer while resident
  uint32_t prev = 0;               // neighbour in the list that holds the entry
  uint32_t next = 0;               // neighbour in the list that holds the entry
  uint32_t link = 0;               // hashed rows: next in the bucket chain (the last links to
                                   // itself); save-level rows: the handle of the saved copy
  uint32_t page_number = 0;        // file page the buffer holds (the hash key)
  uint16_t row = 0;                // owning row
  uint16_t locks = 0;              // lock count; without memory, 1 marks "clear when given"
  Memory memory = Memory::kFree;   // where the page is
  bool in_unlocked = false;        // in the row's unlocked list (else in its other list)
  uint64_t issue = 0;              // the handle's issue number (0 while free): a hold taken under
                                   // another issue is inert (page_handle.h)
};

struct EntryBlock {
  Entry entries[kEntriesPerBlock];
  uint32_t used = 0;  // entries handed out
};

// A hash bucket: the first handle of its chain, with the bit kMore when
// the chain goes on past it, and that first entry's page number, so that a
// look-up that misses or hits the first entry reads the bucket alone before
// the entry it answers.
constexpr uint32_t kMore = 0x80000000u;
struct Slot {
  uint32_t first = 0;  // handle | kMore; 0 for an empty bucket
  uint32_t page = 0;   // the first entry's page number
};

struct Row {
  bool in_use = false;
  uint32_t flags = 0;
  PageWriter* writer = nullptr;      // writes a page back; not owned
  uint32_t unlocked_head = 0;        // most recently used resident unlocked entry
  uint32_t unlocked_tail = 0;        // least recently used one
  uint32_t other_head = 0;           // locked, memory-less and swapped entries
  uint16_t next_row = kNoRow;        // circular row list of the row's kind
  uint16_t prev_row = kNoRow;
  uint32_t swapped = 0;              // the row's pages in the swap file
  uint32_t entries = 0;              // the row's handles
  uint32_t nominal = 0;              // the row's buckets as made (4 x size), 0 without a table
  uint32_t buckets = 0;              // hash buckets now: nominal x 2^k (see Grow)
  uint32_t bucket_mask = 0;          // buckets - 1 when that is a power of two, else 0
  std::unique_ptr<Slot[]> table;     // each bucket's first handle and its page number
  bool writing = false;              // the writer runs
};

enum RowKind { kReadRows = 0, kWriteRows = 1, kOtherRows = 2 };

struct Cache {
  sys::CriticalSection mutex;  // the cache's own lock, recursive (see the header)
  bool ready = false;

  srv::PagePool* pool = nullptr;                     // page buffers
  PageSwap* swap = nullptr;                          // where write rows spill; not owned, null: nowhere
  std::vector<std::unique_ptr<EntryBlock>> blocks;  // entry blocks by block index
  std::vector<Row> rows;                        // the row table
  uint16_t list_head[3] = {kNoRow, kNoRow, kNoRow};  // head of each circular row list
  std::unique_ptr<Slot[]> spare_table;          // hash table of the last released row
  uint32_t spare_buckets = 0;

  uint64_t issues = 0;           // issue numbers given to handles
  uint32_t last_handle = 0;      // last handle given
  bool released_since = false;   // a handle was freed since then
  int last_kind = kReadRows;     // kind of row pages were last taken back from

  // Buffers given back, kept for the next to be taken: a save level takes
  // and gives back a few pages at every operation, and the pool unmaps a
  // region the moment its last page comes back, so that use hovering at a
  // region's edge mapped, faulted in and unmapped a region each time.
  static constexpr uint32_t kReservePages = 32;
  uint8_t* reserve[kReservePages] = {};
  uint32_t reserved = 0;

  // The entry a row's writer is writing back as it leaves the cache (0:
  // none), and where its buffer goes once the writer is done: the file row
  // and page number that PageCache_Keep was asked to keep it under, and the
  // older copy that leaves that row's table for it.
  struct HandOver {
    uint32_t handle = 0;
    bool armed = false;
    uint16_t row = 0;
    uint32_t page_number = 0;
    uint32_t older = 0;
    uint64_t older_issue = 0;
  };
  HandOver hand_over;

  uint32_t pages_taken = 0;
  uint32_t pages_swapped = 0;
  uint32_t handles = 0;
  uint32_t unlocked[2] = {0, 0};  // by kReadRows, kWriteRows
  CacheLimits limits;
};

uint32_t Raw(CacheHandle h) { return static_cast<uint32_t>(h); }
CacheHandle AsHandle(uint32_t h) { return static_cast<CacheHandle>(h); }
uint16_t Raw(CacheRow r) { return static_cast<uint16_t>(r); }
CacheRow AsRow(uint16_t r) { return static_cast<CacheRow>(r); }

}  // namespace

// The structure of a cache.
struct PageCache::State {
  Cache c;
};

namespace {

// The process's cache. Never destroyed: the detach hooks may run from static
// destructors.
PageCache::State& ProcessState() {
  static PageCache::State* state = new PageCache::State;
  return *state;
}
Cache& TheCache() { return ProcessState().c; }

using Guard = sys::LockGuard<sys::CriticalSection>;

[[noreturn]] void BadHandle(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgInvalidData);
}

Entry* Find(Cache& c, uint32_t handle) {
  if (handle < kFirstHandle) return nullptr;
  const uint32_t index = handle - kFirstHandle;
  const size_t block = index / kEntriesPerBlock;
  if (block >= c.blocks.size() || !c.blocks[block]) return nullptr;
  Entry* e = &c.blocks[block]->entries[index % kEntriesPerBlock];
  return e->memory == Memory::kFree ? nullptr : e;
}

// Where the entry of a handle lies, without looking at it (null when its
// block is not there).
const Entry* Place(const Cache& c, uint32_t handle) {
  if (handle < kFirstHandle) return nullptr;
  const uint32_t index = handle - kFirstHandle;
  const size_t block = index / kEntriesPerBlock;
  if (block >= c.blocks.size() || !c.blocks[block]) return nullptr;
  return &c.blocks[block]->entries[index % kEntriesPerBlock];
}

// The issue number of a handle in use (0 when it is free).
uint64_t IssueOf(Cache& c, uint32_t handle) {
  const Entry* e = Find(c, handle);
  return e ? e->issue : 0;
}

Entry& At(Cache& c, uint32_t handle, uint32_t location) {
  Entry* e = Find(c, handle);
  if (!e) BadHandle(location);
  return *e;
}

Row& RowAt(Cache& c, uint32_t row, uint32_t location) {
  if (row >= c.rows.size() || !c.rows[row].in_use) BadHandle(location);
  return c.rows[row];
}

int KindOf(uint32_t flags) {
  if ((flags & (kRowWriteBack | kRowKeepCached)) == (kRowWriteBack | kRowKeepCached)) return kWriteRows;
  if (flags & kRowKeepCached) return kReadRows;
  return kOtherRows;
}

bool IsReadRow(uint32_t flags) { return KindOf(flags) == kReadRows; }

// ---- Entry lists of a row ----

void Unlink(Cache& c, Row& r, uint32_t h, Entry& e) {
  if (e.prev) {
    At(c, e.prev, 2100).next = e.next;
  } else if (e.in_unlocked) {
    r.unlocked_head = e.next;
  } else {
    r.other_head = e.next;
  }
  if (e.next) {
    At(c, e.next, 2100).prev = e.prev;
  } else if (e.in_unlocked) {
    r.unlocked_tail = e.prev;
  }
  (void)h;
  e.prev = e.next = 0;
}

void PushUnlocked(Cache& c, Row& r, uint32_t h, Entry& e) {
  e.in_unlocked = true;
  e.prev = 0;
  e.next = r.unlocked_head;
  if (r.unlocked_head) At(c, r.unlocked_head, 2101).prev = h;
  r.unlocked_head = h;
  if (!r.unlocked_tail) r.unlocked_tail = h;
}

void PushOther(Cache& c, Row& r, uint32_t h, Entry& e) {
  e.in_unlocked = false;
  e.prev = 0;
  e.next = r.other_head;
  if (r.other_head) At(c, r.other_head, 2142).prev = h;
  r.other_head = h;
}

// Whether the entry counts among the unlocked pages of its row's kind.
bool CountsUnlocked(const Row& r, const Entry& e) {
  return (r.flags & kRowKeepCached) && e.locks == 0 &&
         (e.memory == Memory::kResident || e.memory == Memory::kSwapped);
}

void CountUnlocked(Cache& c, const Row& r, int delta) {
  const int kind = KindOf(r.flags);
  if (kind == kOtherRows) return;
  c.unlocked[kind] = static_cast<uint32_t>(static_cast<int64_t>(c.unlocked[kind]) + delta);
}

// ---- Row lists ----

void LinkRow(Cache& c, uint16_t n) {
  Row& r = c.rows[n];
  uint16_t& head = c.list_head[KindOf(r.flags)];
  if (head == kNoRow) {
    r.next_row = r.prev_row = n;
    head = n;
    return;
  }
  // At the end: the row before the head has waited longest.
  Row& first = c.rows[head];
  r.next_row = head;
  r.prev_row = first.prev_row;
  c.rows[first.prev_row].next_row = n;
  first.prev_row = n;
}

void UnlinkRow(Cache& c, uint16_t n) {
  Row& r = c.rows[n];
  uint16_t& head = c.list_head[KindOf(r.flags)];
  if (r.next_row == n) {
    head = kNoRow;
  } else {
    c.rows[r.prev_row].next_row = r.next_row;
    c.rows[r.next_row].prev_row = r.prev_row;
    if (head == n) head = r.next_row;
  }
  r.next_row = r.prev_row = kNoRow;
}

void MoveRowToHead(Cache& c, uint16_t n) {
  UnlinkRow(c, n);
  LinkRow(c, n);
  c.list_head[KindOf(c.rows[n].flags)] = n;
}

// ---- Hash chains ----

// A page's bucket: its number modulo the bucket count (a mask where the
// count is a power of two, as the file rows' 4096 and its doublings are).
Slot& Bucket(Row& r, uint32_t page_number) {
  return r.table[r.bucket_mask ? page_number & r.bucket_mask : page_number % r.buckets];
}

uint32_t FirstOf(const Slot& s) { return s.first & ~kMore; }

// The bucket's summary of its chain, from the chain that starts at `first`
// (0: empty).
void SetFirst(Cache& c, Slot& s, uint32_t first, uint32_t location) {
  if (first == 0) {
    s = Slot{};
    return;
  }
  const Entry& e = At(c, first, location);
  s.first = first | (e.link != first ? kMore : 0);
  s.page = e.page_number;
}

void SetBuckets(Row& r, uint32_t buckets) {
  r.buckets = buckets;
  r.bucket_mask = (buckets & (buckets - 1)) == 0 ? buckets - 1 : 0;
}

// A row's table doubles once its handles outnumber its buckets, so that
// chains stay short however many pages the row holds. Doubling keeps the
// count a multiple of the nominal one: the pages of nominal bucket b are
// those of the buckets b, b + nominal, b + 2 x nominal, ..., which is how
// DropBuckets still empties exactly the nominal buckets it is given. Each
// new bucket takes entries of one old bucket only, in their chain order, so
// a lookup meets the entries of a page number in the same order as before.
constexpr uint32_t kMaxBuckets = 1u << 26;

void Grow(Cache& c, Row& r) {
  if (r.entries <= r.buckets || r.buckets >= kMaxBuckets) return;
  const uint32_t old = r.buckets;
  const uint32_t grown = old * 2;
  auto table = std::make_unique<Slot[]>(grown);
  std::vector<uint32_t> last(2, 0);
  for (uint32_t b = 0; b < old; ++b) {
    last[0] = last[1] = 0;
    for (uint32_t h = FirstOf(r.table[b]); h;) {
      Entry& e = At(c, h, 2144);
      const uint32_t next = e.link == h ? 0 : e.link;
      const uint32_t to = e.page_number % grown;
      uint32_t& tail = last[to == b ? 0 : 1];
      if (tail) {
        At(c, tail, 2145).link = h;
      } else {
        table[to].first = h;
      }
      tail = h;
      e.link = h;  // the last of its new chain until another follows
      h = next;
    }
  }
  for (uint32_t b = 0; b < grown; ++b) SetFirst(c, table[b], table[b].first, 2145);
  r.table = std::move(table);
  SetBuckets(r, grown);
}

void ChainInsert(Cache& c, Row& r, uint32_t h, Entry& e) {
  Grow(c, r);
  Slot& s = Bucket(r, e.page_number);
  const uint32_t first = FirstOf(s);
  e.link = first ? first : h;
  s.first = h | (first ? kMore : 0);
  s.page = e.page_number;
}

// Takes h out of its bucket's chain; answers false when it is in none.
bool ChainRemove(Cache& c, Row& r, uint32_t h, Entry& e) {
  if (!r.table || e.link == 0) return false;
  Slot& s = Bucket(r, e.page_number);
  const uint32_t first = FirstOf(s);
  uint32_t prev = 0;
  for (uint32_t cur = first; cur;) {
    Entry& ce = At(c, cur, 2102);
    if (cur == h) {
      const bool last = e.link == h;
      if (prev) {
        At(c, prev, 2102).link = last ? prev : e.link;
      }
      const uint32_t after = prev ? first : last ? 0 : e.link;
      e.link = 0;
      SetFirst(c, s, after, 2102);
      return true;
    }
    if (ce.link == cur) break;
    prev = cur;
    cur = ce.link;
  }
  return false;
}

// Puts `to` in the place of `from` in the row's chain (same page number).
void ChainReplace(Cache& c, Row& r, uint32_t from, Entry& fe, uint32_t to, Entry& te) {
  te.page_number = fe.page_number;
  Slot& s = Bucket(r, fe.page_number);
  const uint32_t first = FirstOf(s);
  const uint32_t after = fe.link == from ? to : fe.link;
  if (first == from) {
    s.first = to | (s.first & kMore);
  } else {
    for (uint32_t cur = first; cur;) {
      Entry& ce = At(c, cur, 2103);
      if (ce.link == from) {
        ce.link = to;
        break;
      }
      if (ce.link == cur) break;
      cur = ce.link;
    }
  }
  te.link = after;
  fe.link = 0;
}

bool InChain(const Row& r, const Entry& e) { return r.table && e.link != 0; }

// ---- Pages ----

uint8_t* NewPoolPage(Cache& c, bool zero) {
  uint8_t* page;
  if (c.reserved > 0) {
    page = c.reserve[--c.reserved];
    if (zero) std::memset(page, 0, kPageBytes);
  } else {
    page = static_cast<uint8_t*>(srv::PagePool_AllocPage(c.pool, zero ? srv::kPageZeroFill : 0));
  }
  ++c.pages_taken;
  return page;
}

void ReturnPoolPage(Cache& c, uint8_t* page) {
  if (page && c.reserved < Cache::kReservePages)
    c.reserve[c.reserved++] = page;
  else
    srv::PagePool_FreePage(c.pool, page);
  --c.pages_taken;
}

// The kept buffers go back to the pool.
void ReturnReserve(Cache& c) {
  while (c.reserved > 0) srv::PagePool_FreePage(c.pool, c.reserve[--c.reserved]);
}

uint64_t SwapOffset(uint32_t handle) {
  const uint64_t index = handle - kFirstHandle;
  const uint64_t slot = (index / kEntriesPerBlock) * (kEntriesPerBlock + 1) +
                        index % kEntriesPerBlock + 1;
  return slot * kPageBytes;
}

// Calls the row's writer for h with the row's writing flag set.
void CallWriter(Cache& c, uint16_t row, uint32_t h) {
  Row& r = c.rows[row];
  if (!r.writer) return;
  const uint32_t page_number = At(c, h, 2104).page_number;
  r.writing = true;
  try {
    r.writer->WritePage(AsHandle(h), AsRow(row), page_number);
  } catch (...) {
    c.rows[row].writing = false;
    throw;
  }
  c.rows[row].writing = false;
}

uint32_t NewHandle(Cache& c);

// A written-back page's buffer becomes its file row's clean copy (a new
// unlocked handle at the head of the row's unlocked list): the bytes are
// what the file now holds, so nothing is copied. An older unlocked copy that
// left the table for it goes, and its buffer is left in `page` for the
// caller to use (null when there is none). False, `page` untouched, when no
// handle can be had for the copy.
bool HandOverBuffer(Cache& c, const Cache::HandOver& to, uint8_t*& page) {
  uint32_t h = 0;
  try {
    h = NewHandle(c);
  } catch (...) {
    return false;
  }
  uint8_t* freed = nullptr;
  if (Entry* old = Find(c, to.older); old && old->issue == to.older_issue && old->row == to.row &&
                                       old->memory == Memory::kResident && old->locks == 0 && old->link == 0) {
    Row& r = c.rows[old->row];
    if (CountsUnlocked(r, *old)) CountUnlocked(c, r, -1);
    Unlink(c, r, to.older, *old);
    --r.entries;
    --c.handles;
    freed = old->page;
    *old = Entry{};
    --c.blocks[(to.older - kFirstHandle) / kEntriesPerBlock]->used;
    c.released_since = true;
  }
  Row& r = c.rows[to.row];
  EntryBlock& block = *c.blocks[(h - kFirstHandle) / kEntriesPerBlock];
  Entry& e = block.entries[(h - kFirstHandle) % kEntriesPerBlock];
  e = Entry{};
  e.memory = Memory::kResident;
  e.page = std::exchange(page, freed);
  e.row = to.row;
  e.issue = ++c.issues;
  e.page_number = to.page_number;
  PushUnlocked(c, r, h, e);
  ++block.used;
  ++r.entries;
  ++c.handles;
  c.last_handle = h;
  c.released_since = false;
  ChainInsert(c, r, h, e);
  if (r.flags & kRowKeepCached) CountUnlocked(c, r, +1);
  return true;
}

// Writes the entry back when its row writes back, and takes it out of the
// cache: out of its hash chain, its list and the counts, and its handle
// freed. The page memory is handed to the caller (null when it had none, or
// when the writer kept it as its file's clean copy: `handed_over` is then
// set, and the memory still counts as taken).
uint8_t* Detach(Cache& c, uint32_t h, bool* handed_over = nullptr) {
  Entry* e = &At(c, h, 2105);
  const uint16_t row = e->row;
  Cache::HandOver to;
  if (!IsReadRow(c.rows[row].flags) && (c.rows[row].flags & kRowWriteBack) &&
      e->memory != Memory::kNone) {
    // A writer that keeps the page as written may take its buffer, but only
    // once it has returned: a writer that fails after the write leaves the
    // entry with its bytes, in the cache.
    const Cache::HandOver outer = c.hand_over;
    c.hand_over = Cache::HandOver{};
    c.hand_over.handle = h;
    try {
      CallWriter(c, row, h);
    } catch (...) {
      c.hand_over = outer;
      throw;
    }
    to = c.hand_over;
    c.hand_over = outer;
    e = &At(c, h, 2105);  // the writer may have grown the tables
  }
  Row& r = c.rows[e->row];
  if (CountsUnlocked(r, *e)) CountUnlocked(c, r, -1);
  if (r.flags & kRowHashed) ChainRemove(c, r, h, *e);
  Unlink(c, r, h, *e);
  --r.entries;
  --c.handles;
  uint8_t* page = nullptr;
  if (e->memory == Memory::kResident) page = e->page;
  if (e->memory == Memory::kSwapped) {
    --r.swapped;
    --c.pages_swapped;
  }
  *e = Entry{};
  EntryBlock& block = *c.blocks[(h - kFirstHandle) / kEntriesPerBlock];
  --block.used;
  c.released_since = true;
  if (to.armed && page && to.row < c.rows.size() && c.rows[to.row].in_use && c.rows[to.row].table) {
    if (HandOverBuffer(c, to, page) && handed_over) *handed_over = true;
  }
  return page;
}

// Drops one lock without trimming; the last one puts a resident entry at the
// head of its row's unlocked list.
void UnlockEntry(Cache& c, uint32_t h, Entry& e) {
  if (e.memory == Memory::kNone) {
    e.locks = 0;  // only the clearing mark
    return;
  }
  if (e.locks == 0) return;
  if (--e.locks > 0) return;
  Row& r = c.rows[e.row];
  if (e.memory == Memory::kResident) {
    Unlink(c, r, h, e);
    PushUnlocked(c, r, h, e);
  }
  if (r.flags & kRowKeepCached) CountUnlocked(c, r, +1);
}

// Step 1 of taking a page back: the least recently used unlocked page of the
// row that has waited longest among the rows of one kind, detached (written
// back when its row writes back). Null when none is found.
// A page written back and kept as its file's clean copy (`handed_over`
// set) ends the search too: its memory stays taken, by the file's row.
uint8_t* TakeFromKind(Cache& c, int kind, bool* handed_over = nullptr) {
  const uint16_t head = c.list_head[kind];
  if (head == kNoRow) return nullptr;
  uint16_t n = c.rows[head].prev_row;  // waited longest
  for (;;) {
    Row& r = c.rows[n];
    const uint16_t before = r.prev_row;
    if (!r.writing && r.unlocked_tail) {
      const uint32_t h = r.unlocked_tail;
      bool moved = false;
      uint8_t* page = Detach(c, h, &moved);
      if (c.rows[n].in_use) {
        MoveRowToHead(c, n);
        // The row's next page to go is fetched while the caller goes on: a
        // page written back is read whole (its check and its write), and
        // the least recently used page is seldom in the processor's caches.
        // So is the entry after it, which its leaving relinks.
        if (kind == kWriteRows && c.rows[n].unlocked_tail) {
          if (const Entry* next = Find(c, c.rows[n].unlocked_tail); next && next->page) {
            for (size_t at = 0; at < kPageBytes; at += 64) __builtin_prefetch(next->page + at);
            if (const Entry* after = Place(c, next->prev)) __builtin_prefetch(after);
          }
        }
      }
      if (page) return page;
      if (moved) {
        if (handed_over) *handed_over = true;
        return nullptr;
      }
    }
    if (n == head) return nullptr;
    n = before;
  }
}

// A page of the write rows written back may stay in memory as its file's
// clean copy: that counts as the write rows' turn, and the search goes on
// with the other kind (the clean pages are read rows'), until memory is
// freed or nothing more can be taken.
uint8_t* TakeBackNoSwap(Cache& c) {
  for (;;) {
    const bool read_ok = c.unlocked[kReadRows] > c.limits.read_minimum;
    const bool write_ok = c.unlocked[kWriteRows] > c.limits.write_minimum;
    const int first = c.last_kind == kReadRows ? kWriteRows : kReadRows;
    bool moved = false;
    for (int kind : {first, 1 - first}) {
      if (kind == kReadRows ? !read_ok : !write_ok) continue;
      bool kept = false;
      if (uint8_t* page = TakeFromKind(c, kind, &kept)) {
        c.last_kind = kind;
        return page;
      }
      if (kept) {
        c.last_kind = kind;
        moved = true;
      }
    }
    if (!moved) return nullptr;
  }
}

// Step 2: the least recently used resident unlocked page of the write rows
// goes to its swap slot.
uint8_t* SwapOut(Cache& c) {
  const uint16_t head = c.list_head[kWriteRows];
  if (head == kNoRow) return nullptr;
  if (!c.swap || (!c.swap->Ready() && !c.swap->Open())) return nullptr;
  uint16_t n = c.rows[head].prev_row;
  for (;;) {
    Row& r = c.rows[n];
    const uint16_t before = r.prev_row;
    if (!r.writing && r.unlocked_tail) {
      const uint32_t h = r.unlocked_tail;
      Entry& e = At(c, h, 2106);
      c.swap->Write(SwapOffset(h), e.page);
      uint8_t* page = e.page;
      Unlink(c, r, h, e);
      e.page = nullptr;
      e.memory = Memory::kSwapped;
      PushOther(c, r, h, e);
      ++r.swapped;
      ++c.pages_swapped;
      MoveRowToHead(c, n);
      return page;
    }
    if (n == head) return nullptr;
    n = before;
  }
}

uint8_t* TakeBack(Cache& c) {
  if (uint8_t* page = TakeBackNoSwap(c)) return page;
  return SwapOut(c);
}

// Answers whether a page was taken back.
// A page written back and kept as its file's clean copy counts as taken
// back: it left the write share.
bool TrimOnce(Cache& c) {
  uint8_t* page = nullptr;
  if (c.unlocked[kWriteRows] > c.limits.write_maximum) {
    bool moved = false;
    if (c.unlocked[kWriteRows] > c.limits.write_minimum) page = TakeFromKind(c, kWriteRows, &moved);
    if (moved) return true;
  } else if (c.unlocked[kReadRows] + c.unlocked[kWriteRows] > c.limits.cache_limit) {
    page = TakeBack(c);
  }
  if (!page) return false;
  ReturnPoolPage(c, page);
  return true;
}

// ---- Handles ----

uint32_t NewHandle(Cache& c) {
  const size_t nblocks = c.blocks.size();
  const bool skip = c.last_handle >= kFirstHandle && !c.released_since &&
                    (c.last_handle - kFirstHandle) % kEntriesPerBlock == kEntriesPerBlock - 1;
  if (!skip && nblocks) {
    const uint32_t from = c.last_handle >= kFirstHandle ? c.last_handle - kFirstHandle : 0;
    // From the last handle to the end, then once more from the start.
    for (int pass = 0; pass < 2; ++pass) {
      const size_t start_block = pass == 0 ? from / kEntriesPerBlock : 0;
      for (size_t b = start_block; b < nblocks; ++b) {
        EntryBlock* block = c.blocks[b].get();
        if (!block || block->used == kEntriesPerBlock) continue;
        const uint32_t first_i = (pass == 0 && b == start_block) ? from % kEntriesPerBlock : 0;
        for (uint32_t i = first_i; i < kEntriesPerBlock; ++i) {
          if (block->entries[i].memory == Memory::kFree)
            return static_cast<uint32_t>(b * kEntriesPerBlock + i) + kFirstHandle;
        }
      }
    }
  }
  // A new entry block at the first empty place. Handles stay below the
  // bucket's kMore bit.
  size_t place = 0;
  while (place < c.blocks.size() && c.blocks[place]) ++place;
  if ((place + 1) * kEntriesPerBlock + kFirstHandle > kMore)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2094, kMsgNoMemory);
  if (place == c.blocks.size()) {
    if (c.blocks.size() == c.blocks.capacity()) c.blocks.reserve(c.blocks.size() + kBlockGrowth);
    c.blocks.emplace_back();
  }
  c.blocks[place] = std::make_unique<EntryBlock>();
  return static_cast<uint32_t>(place * kEntriesPerBlock) + kFirstHandle;
}

size_t ReleaseHook(void*);
srv::ServerMemReleaseHook g_release_hook{nullptr, &ReleaseHook, nullptr};

size_t ReleaseHook(void*) {
  Cache& c = TheCache();
  if (!c.mutex.TryEnter()) return 0;
  size_t released = 0;
  try {
    if (c.ready) {
      do {
        uint8_t* page = TakeBack(c);
        if (!page) break;
        ReturnPoolPage(c, page);
        released += kPageBytes;
      } while (c.pages_taken >= c.limits.memory_limit);
      // Memory asked back is given back, not kept for reuse.
      ReturnReserve(c);
    }
  } catch (...) {
  }
  c.mutex.Leave();
  return released;
}

// Makes a cache ready: its pool, its tables and row 0.
void StartState(PageCache& cache, Cache& c, const CacheLimits& limits, PageSwap* swap) {
  {
    Guard guard(c.mutex);
    c.limits = limits;
    c.swap = swap;
    c.pool = srv::PagePool_Create(0);
    c.rows.clear();
    c.rows.resize(kInitialRows);
    c.blocks.clear();
    c.blocks.reserve(kInitialBlocks);
    c.ready = true;
  }
  cache.Create(kRowWriteBack | 0x04, 0);  // row 0: temporary buffers
}

// Gives back every page and empties the cache.
void StopState(PageCache& cache, Cache& c) {
  Guard guard(c.mutex);
  if (!c.ready) return;
  try {
    if (!c.rows.empty() && c.rows[0].in_use) cache.Release(AsRow(0));
  } catch (...) {
  }
  c.ready = false;
  c.rows.clear();
  c.blocks.clear();
  c.spare_table.reset();
  c.spare_buckets = 0;
  for (uint16_t& head : c.list_head) head = kNoRow;
  if (c.pool) ReturnReserve(c);
  if (c.pool) srv::PagePool_Destroy(c.pool);
  c.pool = nullptr;
  c.swap = nullptr;
  c.last_handle = 0;
  c.released_since = false;
  c.pages_taken = c.pages_swapped = c.handles = 0;
  c.unlocked[0] = c.unlocked[1] = 0;
  c.limits = CacheLimits{};
}

// The process's cache spills to the process's swap file.
class ProcessSwap final : public PageSwap {
 public:
  bool Ready() override { return SwapFile_Ready(); }
  bool Open() override { return SwapFile_Open(); }
  void Write(uint64_t offset, const uint8_t* page) override { SwapFile_Write(offset, page); }
  void Read(uint64_t offset, uint8_t* page) override { SwapFile_Read(offset, page); }
  [[noreturn]] void RaiseCannotOpen(uint32_t location) override { SwapFile_RaiseCannotOpen(location); }
};
ProcessSwap g_process_swap;

void StartCache(void*) {
  StartState(PageCache_Default(), TheCache(), PageCacheSettings_Read(), &g_process_swap);
  static const bool hook_added = (srv::ServerMem_AddReleaseHook(&g_release_hook), true);
  (void)hook_added;
}

void StopCache(void*) { StopState(PageCache_Default(), TheCache()); }

void ProcessDetach(void*) { SwapFile_Close(); }

srv::ServerHookNode g_cache_hook;
srv::ServerHookNode g_process_hook;

const bool g_hooks_registered = [] {
  srv::HookNode_Init(&g_cache_hook, &StartCache, &StopCache, 1);
  srv::HookList_Insert(srv::ServerState_GlobalHooks(), &g_cache_hook);
  srv::HookNode_Init(&g_process_hook, nullptr, &ProcessDetach, 0);
  srv::HookList_Insert(srv::ServerState_ProcessHooks(), &g_process_hook);
  return true;
}();

// The cache, once made; called with its lock held.
Cache& ReadyCache(Cache& c, uint32_t location) {
  if (!c.ready) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgInvalidData);
  return c;
}

// Locks the entry once more and answers its memory, giving it memory
// first when it has none (PageCache::Map); called with the cache's lock held.
// `found`: h's entry when the caller has it already.
uint8_t* MapEntry(Cache& c, uint32_t h, Entry* found = nullptr) {
  Entry* e = found ? found : &At(c, h, 2090);
  const Memory was = e->memory;
  if (was == Memory::kNone || was == Memory::kSwapped) {
    const bool zero = was == Memory::kNone && e->locks == 1;
    uint8_t* page = nullptr;
    if (c.pages_taken < c.limits.memory_limit) {
      page = NewPoolPage(c, zero);
    } else {
      page = TakeBack(c);
      if (!page) page = NewPoolPage(c, zero);
      else if (zero) std::memset(page, 0, kPageBytes);
      e = &At(c, h, 2090);  // a writer may have run
    }
    if (was == Memory::kSwapped) {
      try {
        if (!c.swap->Ready() && !c.swap->Open()) c.swap->RaiseCannotOpen(2115);
        c.swap->Read(SwapOffset(h), page);
      } catch (...) {
        ReturnPoolPage(c, page);
        throw;
      }
      Row& r = c.rows[e->row];
      --r.swapped;
      --c.pages_swapped;
    }
    e->page = page;
    e->memory = Memory::kResident;
    if (was == Memory::kNone) e->locks = 0;
  }
  Row& r = c.rows[e->row];
  if (e->locks == 0) {
    if ((r.flags & kRowKeepCached) && was != Memory::kNone) CountUnlocked(c, r, -1);
    if (was == Memory::kResident) {
      Unlink(c, r, h, *e);
      PushOther(c, r, h, *e);
    }
    e->locks = 1;
  } else {
    ++e->locks;
  }
  return e->page;
}

// Pages that can still be taken and kept unlocked before a map or a trim
// takes one back.
uint32_t RoomIn(const Cache& c) {
  const uint64_t unlocked = uint64_t{c.unlocked[kReadRows]} + c.unlocked[kWriteRows];
  const uint64_t by_memory = c.pages_taken < c.limits.memory_limit ? c.limits.memory_limit - c.pages_taken : 0;
  const uint64_t by_cache = unlocked < c.limits.cache_limit ? c.limits.cache_limit - unlocked : 0;
  return static_cast<uint32_t>(std::min(by_memory, by_cache));
}

// The handle of the page in a hashed row, 0 when none, and its entry; with
// the lock held.
uint32_t LookupIn(Cache& c, Row& r, uint32_t page_number, Entry** entry = nullptr) {
  if (!r.table) return 0;
  const Slot& s = Bucket(r, page_number);
  uint32_t h = FirstOf(s);
  if (h == 0) return 0;
  if (s.page == page_number) {
    if (entry) *entry = &At(c, h, 2091);
    return h;
  }
  if (!(s.first & kMore)) return 0;
  for (h = At(c, h, 2091).link; h;) {
    Entry& e = At(c, h, 2091);
    if (e.page_number == page_number) {
      if (entry) *entry = &e;
      return h;
    }
    if (e.link == h) break;
    h = e.link;
  }
  return 0;
}

}  // namespace

// ---- Rows ----

CacheRow PageCache::Create(uint32_t flags, uint32_t size) {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2107);
  size_t n = 0;
  while (n < c.rows.size() && c.rows[n].in_use) ++n;
  if (n == c.rows.size()) {
    if (c.rows.size() + kRowGrowth > kNoRow) {
      // Row numbers are 16-bit and 0xFFFF marks an empty row list.
      if (c.rows.size() >= kNoRow) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2108, kMsgNoMemory);
      c.rows.resize(kNoRow);
    } else {
      c.rows.resize(c.rows.size() + kRowGrowth);
    }
  }
  Row& r = c.rows[n];
  r = Row{};
  r.in_use = true;
  r.flags = flags;
  if (flags & kRowHashed) {
    r.nominal = std::max<uint32_t>(4 * size, 1);
    SetBuckets(r, r.nominal);
    if (c.spare_table && c.spare_buckets == r.buckets) {
      r.table = std::move(c.spare_table);
      std::fill_n(r.table.get(), r.buckets, Slot{});
      c.spare_buckets = 0;
    } else {
      r.table = std::make_unique<Slot[]>(r.buckets);
    }
  }
  LinkRow(c, static_cast<uint16_t>(n));
  return AsRow(static_cast<uint16_t>(n));
}

void PageCache::Release(CacheRow row_id) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2109);
  RowAt(c, row, 2109);
  if (c.rows[row].entries) FlushCache(row_id);
  Row& r = c.rows[row];
  UnlinkRow(c, row);
  if (r.table && r.buckets == r.nominal) {  // a grown table is freed with the row
    c.spare_table = std::move(r.table);
    c.spare_buckets = r.buckets;
  }
  r = Row{};
}

void PageCache::SetWriter(CacheRow row_id, PageWriter* writer) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2110);
  RowAt(c, row, 2110).writer = writer;
}

uint32_t PageCache::RowEntries(CacheRow row_id) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2111);
  return RowAt(c, row, 2111).entries;
}

// ---- Handles ----

namespace {

// The operations of the cache that others of its operations run, with the
// cache's lock held (PageCache::GetBuffer, MoveEntry).
uint32_t GetBufferIn(Cache& c, uint16_t row, uint32_t location) {
  Row& r = RowAt(c, row, location);
  const uint32_t h = NewHandle(c);
  EntryBlock& block = *c.blocks[(h - kFirstHandle) / kEntriesPerBlock];
  Entry& e = block.entries[(h - kFirstHandle) % kEntriesPerBlock];
  e = Entry{};
  e.memory = Memory::kNone;
  e.row = row;
  e.issue = ++c.issues;
  PushOther(c, r, h, e);
  ++block.used;
  ++r.entries;
  ++c.handles;
  c.last_handle = h;
  c.released_since = false;
  return h;
}

void MoveEntryIn(Cache& c, uint32_t h, uint16_t row, uint32_t location) {
  Entry& e = At(c, h, location);
  Row& to = RowAt(c, row, location);
  Row& from = c.rows[e.row];
  if (CountsUnlocked(from, e)) CountUnlocked(c, from, -1);
  // A page is found by number only in its own row's table.
  if (e.row != row && (from.flags & kRowHashed)) ChainRemove(c, from, h, e);
  Unlink(c, from, h, e);
  --from.entries;
  if (e.memory == Memory::kSwapped) --from.swapped;
  e.row = row;
  if (e.memory == Memory::kResident && e.locks == 0) {
    PushUnlocked(c, to, h, e);
  } else {
    PushOther(c, to, h, e);
  }
  ++to.entries;
  if (e.memory == Memory::kSwapped) ++to.swapped;
  if (CountsUnlocked(to, e)) CountUnlocked(c, to, +1);
}

}  // namespace

CacheHandle PageCache::GetBuffer(CacheRow row_id) {
  Guard guard(s_->c.mutex);
  return AsHandle(GetBufferIn(ReadyCache(s_->c, 2112), Raw(row_id), 2112));
}

void PageCache::MarkZero(CacheHandle handle_id) {
  const uint32_t handle = Raw(handle_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2113);
  Entry& e = At(c, handle, 2113);
  if (e.memory == Memory::kNone) e.locks = 1;
}

uint8_t* PageCache::Map(CacheHandle handle) {
  Guard guard(s_->c.mutex);
  return MapEntry(ReadyCache(s_->c, 2114), Raw(handle));
}

void PageCache::Unlock(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2116);
  Entry* e = &At(c, h, 2116);
  // A page taken back (its row's writer run) may have moved the tables: the
  // entry is found again then. A writer's error passes out of the unlock,
  // but the lock goes all the same: left held, the page could never be given
  // back, and the caller, told of the failure, does not unlock it again.
  bool trimmed = false;
  try {
    trimmed = TrimOnce(c);
  } catch (...) {
    if (Entry* again = Find(c, h)) UnlockEntry(c, h, *again);
    throw;
  }
  if (trimmed) e = Find(c, h);
  if (e) UnlockEntry(c, h, *e);
}

uint32_t PageCache::LockCount(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2117);
  return At(c, h, 2117).locks;
}

void PageCache::Free(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2118);
  Entry* e = &At(c, h, 2118);
  if (e->memory == Memory::kNone) e->locks = 0;
  while (e->locks > 0) UnlockEntry(c, h, *e);
  if (uint8_t* page = Detach(c, h)) ReturnPoolPage(c, page);
}

namespace {

// Every handle of the row with memory (unlocked list, then other list); all
// handles with `all`.
std::vector<uint32_t> Gather(Cache& c, const Row& r, bool all) {
  std::vector<uint32_t> handles;
  handles.reserve(r.entries);
  for (uint32_t h = r.unlocked_head; h; h = At(c, h, 2119).next) handles.push_back(h);
  for (uint32_t h = r.other_head; h; h = At(c, h, 2119).next)
    if (all || At(c, h, 2119).memory != Memory::kNone) handles.push_back(h);
  return handles;
}

}  // namespace

void PageCache::FlushFile(CacheRow row_id, bool sort) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2120);
  std::vector<uint32_t> handles = Gather(c, RowAt(c, row, 2120), false);
  if (sort) {
    std::stable_sort(handles.begin(), handles.end(), [&c](uint32_t a, uint32_t b) {
      return At(c, a, 2120).page_number < At(c, b, 2120).page_number;
    });
  }
  for (uint32_t h : handles) {
    Entry* e = Find(c, h);
    if (e && e->row == row && e->memory != Memory::kNone) CallWriter(c, row, h);
  }
}

void PageCache::FlushCache(CacheRow row_id) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2121);
  // Every handle, also those that never had memory, so that a released row
  // leaves none behind.
  std::vector<uint32_t> handles = Gather(c, RowAt(c, row, 2121), true);
  for (uint32_t h : handles) {
    Entry* e = Find(c, h);
    if (e && e->row == row) Free(AsHandle(h));
  }
}

void PageCache::MoveEntry(CacheHandle handle, CacheRow row_id) {
  const uint32_t h = Raw(handle);
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  MoveEntryIn(ReadyCache(s_->c, 2122), h, row, 2122);
}

void PageCache::Touch(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2123);
  Entry& e = At(c, h, 2123);
  if (!e.in_unlocked) return;
  Row& r = c.rows[e.row];
  Unlink(c, r, h, e);
  PushOther(c, r, h, e);
}

CacheRow PageCache::RowOf(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2124);
  return AsRow(At(c, h, 2124).row);
}

PageNo PageCache::PageNumber(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2148);
  return At(c, h, 2148).page_number;
}

// ---- Save-level copies ----

bool PageCache::IsLinked(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2125);
  return At(c, h, 2125).link != 0;
}

// Both handles stay locked until the copy carries the page's number and
// chain place and h has moved: an unlock trims the cache first, and a trim
// that took the copy half made would write it back under page 0 and leave h
// behind. h is unlocked while the copy is still locked, and in its save row
// (which never gives pages back) it cannot be taken either.
void PageCache::CopyPage(CacheHandle handle, CacheRow row_id) {
  const uint32_t h = Raw(handle);
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2126);
  RowAt(c, row, 2126);
  const uint16_t home = At(c, h, 2126).row;
  const uint32_t copy = Raw(GetBuffer(AsRow(home)));
  uint8_t* src = Map(handle);
  uint8_t* dst = Map(AsHandle(copy));
  std::memcpy(dst, src, kPageBytes);
  Entry& e = At(c, h, 2126);
  Entry& ce = At(c, copy, 2126);
  Row& home_row = c.rows[home];
  ce.page_number = e.page_number;
  if ((home_row.flags & kRowHashed) && InChain(home_row, e)) {
    ChainReplace(c, home_row, h, e, copy, ce);
  } else {
    ce.link = e.link;
  }
  MoveEntry(handle, row_id);
  At(c, h, 2126).link = copy;
  Unlock(handle);
  Unlock(AsHandle(copy));
}

// As in the copy, the copy stays locked until h has its place back, and it is
// freed last, without a trim between: a trim that took it would free the
// page's only good contents and leave h linked to a dead handle.
void PageCache::RestorePage(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2127);
  const uint32_t copy = At(c, h, 2127).link;
  if (!Find(c, copy)) BadHandle(2127);
  uint8_t* dst = Map(handle);
  uint8_t* src = Map(AsHandle(copy));
  std::memcpy(dst, src, kPageBytes);
  const uint16_t home = At(c, copy, 2127).row;
  Row& home_row = c.rows[home];
  At(c, h, 2127).link = 0;
  MoveEntry(handle, AsRow(home));
  Entry& e = At(c, h, 2127);
  Entry& ce = At(c, copy, 2127);
  if ((home_row.flags & kRowHashed) && InChain(home_row, ce)) {
    ChainReplace(c, home_row, copy, ce, h, e);
  } else {
    e.link = ce.link;
    e.page_number = ce.page_number;
    ce.link = 0;
  }
  Unlock(handle);
  Free(AsHandle(copy));  // unlocks without a trim
}

void PageCache::MoveToFile(CacheHandle handle, CacheRow row_id) {
  const uint32_t h = Raw(handle);
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2128);
  RowAt(c, row, 2128);
  const uint32_t copy = At(c, h, 2128).link;
  if (Entry* ce = Find(c, copy); ce && ce->row == row) {
    Entry& e = At(c, h, 2128);
    Row& r = c.rows[row];
    if ((r.flags & kRowHashed) && InChain(r, *ce)) {
      e.link = 0;
      // h takes the copy's place once it is in the row.
      MoveEntry(handle, row_id);
      Entry& e2 = At(c, h, 2128);
      Entry& ce2 = At(c, copy, 2128);
      ChainReplace(c, r, copy, ce2, h, e2);
      Free(AsHandle(copy));
      return;
    }
    e.link = ce->link;
    ce->link = 0;
    Free(AsHandle(copy));
  }
  MoveEntry(handle, row_id);
}

// ---- Hash tables ----

void PageCache::Hash(CacheHandle handle, PageNo page_number) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2129);
  Entry& e = At(c, h, 2129);
  Row& r = c.rows[e.row];
  if (!r.table) BadHandle(2129);
  ChainRemove(c, r, h, e);
  e.page_number = page_number;
  // A row holds one copy of a page. An older one (a page written and kept
  // while a reader that had missed it filled its buffer from the file, or
  // two readers of one miss) leaves the table, its holders keeping their
  // bytes: left behind the new one, it would be found again once the page
  // is unhashed (a failed write, a save undone) with bytes the file no
  // longer holds.
  Entry* older = nullptr;
  while (const uint32_t o = LookupIn(c, r, page_number, &older))
    if (!ChainRemove(c, r, o, *older)) break;
  ChainInsert(c, r, h, e);
}

void PageCache::Unhash(CacheRow row_id, PageNo page_number) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2130);
  const uint32_t h = Raw(Lookup(row_id, page_number));
  if (h) ChainRemove(c, c.rows[row], h, At(c, h, 2130));
}

void PageCache::UnhashHandle(CacheHandle handle) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2131);
  Entry& e = At(c, h, 2131);
  ChainRemove(c, c.rows[e.row], h, e);
}

CacheHandle PageCache::Lookup(CacheRow row_id, PageNo page_number) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2132);
  return AsHandle(LookupIn(c, RowAt(c, row, 2132), page_number));
}

HeldPage PageCache::HoldCached(CacheRow row_id, PageNo page_number) {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2149);
  Entry* e = nullptr;
  const uint32_t h = LookupIn(c, RowAt(c, Raw(row_id), 2149), page_number, &e);
  if (h == 0) return HeldPage();
  uint8_t* data = MapEntry(c, h, e);
  return HeldPage(unlocker_, PageHandle{AsHandle(h), page_number, data, IssueOf(c, h)});
}

uint32_t PageCache::Room() {
  Guard guard(s_->c.mutex);
  return RoomIn(ReadyCache(s_->c, 2147));
}

bool PageCache::Enter(CacheRow row_id, PageNo page_number, const uint8_t* data) {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2146);
  Row& r = RowAt(c, Raw(row_id), 2146);
  if (!r.table) BadHandle(2146);
  if (LookupIn(c, r, page_number) != 0 || RoomIn(c) == 0) return false;
  const CacheHandle h = GetBuffer(row_id);
  try {
    std::memcpy(MapEntry(c, Raw(h)), data, kPageBytes);
  } catch (...) {
    Free(h);
    throw;
  }
  Hash(h, page_number);
  Unlock(h);
  return true;
}

bool PageCache::TakeOver(CacheHandle handle, CacheRow row_id) {
  const uint32_t h = Raw(handle);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2093);
  RowAt(c, Raw(row_id), 2093);
  Entry& e = At(c, h, 2093);
  if (e.locks != 1 || e.memory != Memory::kResident || e.row == Raw(row_id)) return false;
  MoveEntryIn(c, h, Raw(row_id), 2093);  // out of the old row's table as well
  return true;
}

// Called by a writer while the cache takes a page back, so it takes none
// itself and runs no trim: the page it may take is one more than the cache
// limit allows until the trims of the next unlocks, which give back the
// least recently used clean pages (the page being taken back meanwhile goes
// to the pool).
bool PageCache::Keep(CacheRow row_id, PageNo page_number, const uint8_t* data) {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2092);
  Row& r = RowAt(c, Raw(row_id), 2092);
  if (!r.table) BadHandle(2092);
  // The bytes of the entry that is leaving the cache as it is written back:
  // its buffer becomes the copy once the writer is done (Detach), and until
  // then no older copy can be found.
  if (Cache::HandOver& to = c.hand_over; to.handle != 0 && !to.armed) {
    if (const Entry* leaving = Find(c, to.handle);
        leaving && leaving->memory == Memory::kResident && leaving->page == data) {
      Entry* older = nullptr;
      if (const uint32_t h = LookupIn(c, r, page_number, &older)) {
        ChainRemove(c, r, h, *older);
        to.older = h;
        to.older_issue = older->issue;
      }
      to.armed = true;
      to.row = Raw(row_id);
      to.page_number = page_number;
      return true;
    }
  }
  Entry* e = nullptr;
  if (const uint32_t h = LookupIn(c, r, page_number, &e)) {
    if (e->memory == Memory::kResident && e->locks == 0) {
      std::memcpy(e->page, data, kPageBytes);
      Unlink(c, r, h, *e);
      PushUnlocked(c, r, h, *e);
      return true;
    }
    ChainRemove(c, r, h, *e);  // its holder keeps the bytes it had
  }
  if (c.pages_taken >= c.limits.memory_limit) return false;
  const uint32_t h = GetBufferIn(c, Raw(row_id), 2092);
  uint8_t* page = MapEntry(c, h);  // a new page of the pool: below the memory limit
  std::memcpy(page, data, kPageBytes);
  Entry& fresh = At(c, h, 2092);
  Row& home = c.rows[fresh.row];
  fresh.page_number = page_number;
  ChainInsert(c, home, h, fresh);
  UnlockEntry(c, h, fresh);
  return true;
}

void PageCache::DropBuckets(CacheRow row_id, uint32_t first, uint32_t step) {
  const uint16_t row = Raw(row_id);
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2133);
  Row& r = RowAt(c, row, 2133);
  if (!r.table || step == 0) return;
  // Bucket numbers are those of the row as made (see Grow).
  for (uint64_t b = first; b < r.nominal; b += step) {
    for (uint64_t at = b; at < r.buckets; at += r.nominal) {
      for (uint32_t h = FirstOf(r.table[at]); h;) {
        Entry& e = At(c, h, 2133);
        const uint32_t next = e.link == h ? 0 : e.link;
        e.link = 0;
        h = next;
      }
      r.table[at] = Slot{};
    }
  }
}

// ---- Memory figures and limits ----

uint64_t PageCache::BytesUsed() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2134);
  const uint64_t pages = std::max<uint64_t>(
      c.pages_taken, uint64_t{c.limits.read_minimum} + c.limits.write_minimum);
  uint64_t buckets = 0;
  for (const Row& r : c.rows)
    if (r.in_use) buckets += r.buckets;
  return pages * kPageBytes + 4 * buckets;
}

uint64_t PageCache::MaxRamBytes() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2135);
  return uint64_t{c.limits.memory_limit} * kPageBytes;
}

uint64_t PageCache::DirtyBytes() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2136);
  return (uint64_t{c.unlocked[0]} + c.unlocked[1]) * kPageBytes;
}

uint64_t PageCache::MinBytes() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2137);
  return (uint64_t{c.limits.read_minimum} + c.limits.write_minimum) * kPageBytes;
}

void PageCache::UseMinimum() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2138);
  c.limits.cache_limit = c.limits.read_minimum + c.limits.write_minimum;
}

void PageCache::UseMaximum() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2143);
  c.limits.cache_limit = c.limits.max_cache_limit;
}

void PageCache::SetMaxRam(uint64_t bytes, bool trim) {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2139);
  c.limits.memory_limit = PageCacheSettings_Pages(bytes);
  if (!trim) return;
  while (c.pages_taken >= c.limits.memory_limit) {
    uint8_t* page = TakeBack(c);
    if (!page) break;
    ReturnPoolPage(c, page);
  }
  ReturnReserve(c);
}

void PageCache::WriteAllDirty() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2140);
  while (uint8_t* page = TakeBackNoSwap(c)) ReturnPoolPage(c, page);
  ReturnReserve(c);
}

uint64_t PageCache::Trim(bool write_all) {
  if (write_all) WriteAllDirty();
  return BytesUsed();
}

PageCacheCounts PageCache::Counts() {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2141);
  const CacheLimits& l = c.limits;
  return PageCacheCounts{c.pages_taken,     c.pages_swapped,  c.handles,
                         c.unlocked[0],     c.unlocked[1],    l.memory_limit,
                         l.cache_limit,     l.max_cache_limit, l.read_minimum,
                         l.write_minimum,   l.write_maximum};
}

// ---- Held pages ----

HeldPage PageCache::Hold(CacheHandle handle, PageNo page) {
  Guard guard(s_->c.mutex);
  uint8_t* data = MapEntry(ReadyCache(s_->c, 2096), Raw(handle));
  return HeldPage(unlocker_, PageHandle{handle, page, data, IssueOf(s_->c, Raw(handle))});
}

HeldPage PageCache::Adopt(const PageHandle& page) {
  Guard guard(s_->c.mutex);
  PageHandle held = page;
  if (held.handle != CacheHandle::kNone && held.issue == 0) held.issue = IssueOf(s_->c, Raw(held.handle));
  return HeldPage(unlocker_, held);
}

HeldPage PageCache::TakeBuffer(CacheRow row, PageNo page) {
  Guard guard(s_->c.mutex);
  Cache& c = ReadyCache(s_->c, 2095);
  const CacheHandle handle = AsHandle(GetBufferIn(c, Raw(row), 2095));
  uint8_t* data = nullptr;
  try {
    data = MapEntry(c, Raw(handle));
  } catch (...) {
    Free(handle);
    throw;
  }
  return HeldPage(freer_, PageHandle{handle, page, data, IssueOf(s_->c, Raw(handle))});
}

// A hold is live while its handle is in use under the issue it was taken
// under; otherwise the end of a level gave its page back and the hold is
// inert (page_handle.h). Letting go trims first, as Unlock does; the trim
// may write another row's page back, and a failure there is left to the
// next call that trims, which may raise: the page stays cached meanwhile.
void PageCache::ReleaseHeld(PageHandle& page) noexcept {
  const PageHandle held = std::exchange(page, PageHandle{});
  if (held.handle == CacheHandle::kNone) return;
  Guard guard(s_->c.mutex);
  Cache& c = s_->c;
  if (!c.ready) return;
  const uint32_t h = Raw(held.handle);
  Entry* e = Find(c, h);
  if (!e || e->issue != held.issue) return;
  try {
    TrimOnce(c);
  } catch (...) {
  }
  e = Find(c, h);
  if (e) UnlockEntry(c, h, *e);
}

// As ReleaseHeld; a buffer of a row that writes back may fail to be written
// as it is freed, and then stays in the cache (its row's release frees it).
void PageCache::ReleaseBuffer(PageHandle& page) noexcept {
  const PageHandle held = std::exchange(page, PageHandle{});
  if (held.handle == CacheHandle::kNone) return;
  Guard guard(s_->c.mutex);
  Cache& c = s_->c;
  if (!c.ready) return;
  const uint32_t h = Raw(held.handle);
  Entry* e = Find(c, h);
  if (!e || e->issue != held.issue) return;
  if (held.data) UnlockEntry(c, h, *e);
  try {
    Free(held.handle);
  } catch (...) {
  }
}

// ---- Making and ending caches ----

PageCache::PageCache(const CacheLimits& limits, PageSwap* swap)
    : own_(std::make_unique<State>()), s_(own_.get()) {
  StartState(*this, s_->c, limits, swap);
}

PageCache::PageCache(State* process_state) : s_(process_state) {}

PageCache::~PageCache() {
  if (own_) StopState(*this, s_->c);
}

PageCache& PageCache_Default() {
  // Never destroyed, like its state.
  static PageCache* cache = new PageCache(&ProcessState());
  return *cache;
}

// ---- The process's cache ----

CacheRow PageCache_Create(uint32_t flags, uint32_t size) { return PageCache_Default().Create(flags, size); }
void PageCache_Release(CacheRow row) { PageCache_Default().Release(row); }
void PageCache_SetWriter(CacheRow row, PageWriter* writer) { PageCache_Default().SetWriter(row, writer); }
uint32_t PageCache_RowEntries(CacheRow row) { return PageCache_Default().RowEntries(row); }
CacheHandle PageCache_GetBuffer(CacheRow row) { return PageCache_Default().GetBuffer(row); }
void PageCache_MarkZero(CacheHandle handle) { PageCache_Default().MarkZero(handle); }
uint8_t* PageCache_Map(CacheHandle handle) { return PageCache_Default().Map(handle); }
void PageCache_Unlock(CacheHandle handle) { PageCache_Default().Unlock(handle); }
uint32_t PageCache_LockCount(CacheHandle handle) { return PageCache_Default().LockCount(handle); }
void PageCache_Free(CacheHandle handle) { PageCache_Default().Free(handle); }
void PageCache_FlushFile(CacheRow row, bool sort) { PageCache_Default().FlushFile(row, sort); }
void PageCache_FlushCache(CacheRow row) { PageCache_Default().FlushCache(row); }
void PageCache_MoveEntry(CacheHandle handle, CacheRow row) { PageCache_Default().MoveEntry(handle, row); }
void PageCache_Touch(CacheHandle handle) { PageCache_Default().Touch(handle); }
CacheRow PageCache_RowOf(CacheHandle handle) { return PageCache_Default().RowOf(handle); }
PageNo PageCache_PageNumber(CacheHandle handle) { return PageCache_Default().PageNumber(handle); }
bool PageCache_IsLinked(CacheHandle handle) { return PageCache_Default().IsLinked(handle); }
void PageCache_CopyPage(CacheHandle handle, CacheRow row) { PageCache_Default().CopyPage(handle, row); }
void PageCache_RestorePage(CacheHandle handle) { PageCache_Default().RestorePage(handle); }
void PageCache_MoveToFile(CacheHandle handle, CacheRow row) { PageCache_Default().MoveToFile(handle, row); }
void PageCache_Hash(CacheHandle handle, PageNo page_number) { PageCache_Default().Hash(handle, page_number); }
void PageCache_Unhash(CacheRow row, PageNo page_number) { PageCache_Default().Unhash(row, page_number); }
void PageCache_UnhashHandle(CacheHandle handle) { PageCache_Default().UnhashHandle(handle); }
CacheHandle PageCache_Lookup(CacheRow row, PageNo page_number) {
  return PageCache_Default().Lookup(row, page_number);
}
HeldPage PageCache_HoldCached(CacheRow row, PageNo page_number) {
  return PageCache_Default().HoldCached(row, page_number);
}
bool PageCache_Enter(CacheRow row, PageNo page_number, const uint8_t* data) {
  return PageCache_Default().Enter(row, page_number, data);
}
uint32_t PageCache_Room() { return PageCache_Default().Room(); }
bool PageCache_TakeOver(CacheHandle handle, CacheRow row) { return PageCache_Default().TakeOver(handle, row); }
bool PageCache_Keep(CacheRow row, PageNo page_number, const uint8_t* data) {
  return PageCache_Default().Keep(row, page_number, data);
}
void PageCache_DropBuckets(CacheRow row, uint32_t first, uint32_t step) {
  PageCache_Default().DropBuckets(row, first, step);
}
uint64_t PageCache_BytesUsed() { return PageCache_Default().BytesUsed(); }
uint64_t PageCache_MaxRamBytes() { return PageCache_Default().MaxRamBytes(); }
uint64_t PageCache_DirtyBytes() { return PageCache_Default().DirtyBytes(); }
uint64_t PageCache_MinBytes() { return PageCache_Default().MinBytes(); }
void PageCache_UseMinimum() { PageCache_Default().UseMinimum(); }
void PageCache_UseMaximum() { PageCache_Default().UseMaximum(); }
void PageCache_SetMaxRam(uint64_t bytes, bool trim) { PageCache_Default().SetMaxRam(bytes, trim); }
uint64_t PageCache_Trim(bool write_all) { return PageCache_Default().Trim(write_all); }
void PageCache_WriteAllDirty() { PageCache_Default().WriteAllDirty(); }
PageCacheCounts PageCache_Counts() { return PageCache_Default().Counts(); }
HeldPage PageCache_Hold(CacheHandle handle, PageNo page) { return PageCache_Default().Hold(handle, page); }
HeldPage PageCache_Adopt(const PageHandle& page) { return PageCache_Default().Adopt(page); }
HeldPage PageBuffer_Take(CacheRow row, PageNo page) { return PageCache_Default().TakeBuffer(row, page); }
void PageCache_ReleaseHeld(PageHandle& page) noexcept { PageCache_Default().ReleaseHeld(page); }
void PageBuffer_Release(PageHandle& page) noexcept { PageCache_Default().ReleaseBuffer(page); }

}  // namespace kelto::store

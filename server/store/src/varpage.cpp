// Variable-length record pages, the free-space directory and the sequential
// writer. Locations 2760-2779 and 2800-2809.
#include "server/store/varpage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "lib/srvutil/messages.h"

namespace kelto::store {

namespace {

constexpr uint32_t kHeader = 20;         // bytes before the slot array
constexpr uint32_t kListMin = 16;        // a page with fewer free bytes is in no list
constexpr uint32_t kRunPages = 16;       // pages the sequential writer asks for at a time
constexpr uint32_t kMaxSteps = 1u << 22; // longer list or chain walks are cycles
constexpr uint32_t kMaxSlots = (kPageBytes - kHeader) / 2;  // a slot array filling the page

// Directory layout (stored).
constexpr size_t kDirBucketed = 8;
constexpr size_t kDirHeads = 12;
constexpr size_t kDirRecorded = 3712;
constexpr int kBuckets = 16;

uint32_t Prev(const uint8_t* p) { return sys::Get32(p + 8); }
uint32_t Next(const uint8_t* p) { return sys::Get32(p + 12); }
void SetPrev(uint8_t* p, uint32_t v) { sys::Put32(p + 8, v); }
void SetNext(uint8_t* p, uint32_t v) { sys::Put32(p + 12, v); }
uint32_t Slots(const uint8_t* p) { return sys::Get16(p + 16); }
void SetSlots(uint8_t* p, uint32_t n) { sys::Put16(p + 16, static_cast<uint16_t>(n)); }
uint32_t Lowest(const uint8_t* p) { return sys::Get16(p + 18); }
void SetLowest(uint8_t* p, uint32_t v) { sys::Put16(p + 18, static_cast<uint16_t>(v)); }
uint16_t Word(const uint8_t* p, uint32_t i) { return sys::Get16(p + kHeader + 2 * i); }
void SetWord(uint8_t* p, uint32_t i, uint16_t w) { sys::Put16(p + kHeader + 2 * i, w); }
uint32_t Offset(uint16_t w) { return w & kSlotOffset; }
uint32_t Links(uint16_t w) { return ((w & kSlotPrev) ? 1u : 0u) + ((w & kSlotNext) ? 1u : 0u); }

bool IsVarKind(const uint8_t* p) {
  uint16_t k = PageKind(p);
  return k >= kVarPageKindBase && k < kVarPageKindBase + kStreamTypeCount;
}

void PutLink(uint8_t* at, uint32_t page, uint32_t slot) {
  sys::Put32(at, page);
  sys::Put16(at + 4, static_cast<uint16_t>(slot));
}
VrtlRef GetLink(const uint8_t* at) { return {sys::Get32(at), sys::Get16(at + 4)}; }

// ---- The slot index ----
//
// Where a segment ends is the next higher offset of any slot in use, and a
// page is sound only when no slot in use points into the slot array: both
// answers take a walk over every slot. A page full of small records (the
// index's term streams, hundreds to a page) paid that walk at every read of
// each of its records and at every record laid into it.
//
// Each thread keeps the answers for the last few pages it looked at again,
// worked out from their slot arrays. The answers depend on the slot words
// alone, so they are reused only while the page's slot array is byte for
// byte the one they were worked out from (one memcmp); slots added after
// those (a page being filled) extend them in place. Nothing of it is stored
// in the page, and it does not matter who changed a page in between.
//
// A page seen for the first time is walked and only its slot array kept:
// the answers are worked out when it is looked at a second time unchanged,
// so that records read once each from pages all over (a query's terms) cost
// no more than the walk. Pages with few slots are always walked: the walk
// costs less than the look-up.
constexpr uint32_t kIndexedSlots = 24;
constexpr size_t kIndexPages = 8;

struct SlotIndex {
  const uint8_t* page = nullptr;  // the buffer the slot array was taken from
  uint64_t used = 0;              // last use, for replacing the oldest
  uint32_t n = 0;                 // slots kept
  bool built = false;             // the answers below are worked out
  // The offsets in use (not 0) fall with the slot number: the order the
  // page's writers leave. A segment then ends at the offset of the slot in
  // use before it, and a slot added below the lowest one keeps the order.
  bool ordered = true;
  uint32_t min_offset = kPageBytes;  // lowest offset in use (not 0)
  uint32_t first_free = 0;           // first slot not in use, n when none
  std::array<uint16_t, kMaxSlots> words;  // the slot array kept
  std::array<uint16_t, kMaxSlots> end;    // where each slot's segment ends, 0 for none
};

struct SlotIndexes {
  std::array<SlotIndex, kIndexPages> page;
  uint64_t clock = 0;
};

// Works the answers out for slots [from, n) of an ordered index whose slots
// below `from` are already worked out; false when a slot breaks the order.
bool ExtendOrdered(SlotIndex& x, const uint8_t* p, uint32_t from, uint32_t n) {
  uint32_t last = x.min_offset;  // the lowest offset in use so far
  uint32_t first_free = x.first_free < from ? x.first_free : n;
  for (uint32_t i = from; i < n; ++i) {
    const uint16_t w = Word(p, i);
    const uint32_t off = Offset(w);
    x.words[i] = w;
    x.end[i] = 0;
    if (!(w & kSlotInUse)) {
      if (first_free == n) first_free = i;
      continue;
    }
    if (off == 0) continue;
    if (off >= last) return false;
    x.end[i] = static_cast<uint16_t>(last);
    last = off;
  }
  x.min_offset = last;
  x.first_free = first_free;
  x.n = n;
  return true;
}

// Works every answer out from the page's slot array.
void Build(SlotIndex& x, const uint8_t* p, uint32_t n) {
  x.n = 0;
  x.built = true;
  x.ordered = true;
  x.min_offset = kPageBytes;
  x.first_free = 0;
  if (ExtendOrdered(x, p, 0, n)) return;
  // Offsets out of order (a slot freed and used again): each segment ends
  // at the next higher of the sorted distinct offsets in use.
  x.ordered = false;
  x.n = n;
  x.first_free = n;
  std::array<uint16_t, kMaxSlots> sorted;
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t w = Word(p, i);
    x.words[i] = w;
    if (!(w & kSlotInUse)) {
      if (x.first_free == n) x.first_free = i;
    } else if (Offset(w) != 0) {
      sorted[m++] = static_cast<uint16_t>(Offset(w));
    }
  }
  std::sort(sorted.begin(), sorted.begin() + m);
  m = static_cast<uint32_t>(std::unique(sorted.begin(), sorted.begin() + m) - sorted.begin());
  x.min_offset = m ? sorted[0] : kPageBytes;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t w = x.words[i];
    x.end[i] = 0;
    if (!(w & kSlotInUse) || Offset(w) == 0) continue;
    const uint16_t* above = std::upper_bound(sorted.data(), sorted.data() + m, Offset(w));
    x.end[i] = above == sorted.data() + m ? static_cast<uint16_t>(kPageBytes) : *above;
  }
}

// The answers for a page, or null for a page to walk (few slots, a slot
// count past the page, or a page not seen unchanged before).
const SlotIndex* IndexOf(const uint8_t* p) {
  const uint32_t n = Slots(p);
  if (n < kIndexedSlots || n > kMaxSlots) return nullptr;
  thread_local std::unique_ptr<SlotIndexes> kept;
  if (!kept) kept = std::make_unique<SlotIndexes>();
  SlotIndexes& all = *kept;
  SlotIndex* x = nullptr;
  for (SlotIndex& k : all.page)
    if (k.page == p) x = &k;
  if (x) {
    x->used = ++all.clock;
    // Seen before with the same slots (more may have come after them).
    if (n >= x->n && std::memcmp(x->words.data(), p + kHeader, 2 * size_t(x->n)) == 0) {
      if (!x->built || n != x->n) {
        if (!(x->built && x->ordered && ExtendOrdered(*x, p, x->n, n))) Build(*x, p, n);
      }
      return x;
    }
  } else {
    x = &all.page[0];
    for (SlotIndex& k : all.page)
      if (k.used < x->used) x = &k;
    x->page = p;
    x->used = ++all.clock;
  }
  // Seen now: walked this time, its slot array kept for the next.
  x->built = false;
  x->n = n;
  std::memcpy(x->words.data(), p + kHeader, 2 * size_t(n));
  return nullptr;
}

// The walk the index stands in for: where slot `slot`'s segment ends.
uint32_t WalkEnd(const uint8_t* p, uint32_t n, uint32_t slot, uint32_t off) {
  uint32_t end = kPageBytes;
  for (uint32_t j = 0; j < n; ++j) {
    uint16_t wj = Word(p, j);
    uint32_t oj = Offset(wj);
    if (j != slot && (wj & kSlotInUse) && oj > off && oj < end) end = oj;
  }
  return end;
}

// True when the slot count, the lowest offset and the offsets of the slots
// in use lie where the page can hold them. Every walk over the slots and
// every move of the segments trusts these words, so a page is tested before
// it is measured, compacted or given a segment.
bool PageSound(const uint8_t* p) {
  uint32_t n = Slots(p);
  if (n > kMaxSlots) return false;
  uint32_t floor = kHeader + 2 * n, low = Lowest(p);
  if (low < floor || low > kPageBytes) return false;
  if (const SlotIndex* x = IndexOf(p)) return x->min_offset >= floor;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t w = Word(p, i);
    if ((w & kSlotInUse) && Offset(w) != 0 && Offset(w) < floor) return false;
  }
  return true;
}

// The first slot not in use, the slot count when all are.
uint32_t FirstFreeSlot(const uint8_t* p) {
  const uint32_t n = Slots(p);
  if (const SlotIndex* x = IndexOf(p)) return x->first_free;
  uint32_t slot = 0;
  while (slot < n && (Word(p, slot) & kSlotInUse)) ++slot;
  return slot;
}

// The damaged-page error of the functions that see a page but not its number
// or file.
[[noreturn]] void PageDamaged(uint32_t location, std::string_view file = {}) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgCorrupt, file, 0u);
}

// True when `slot` can be covered: it is in the slot array already, or the
// words it adds stay below the lowest offset.
bool SlotFits(const uint8_t* p, uint32_t slot) {
  return slot < Slots(p) || (slot < kMaxSlots && kHeader + 2 * (slot + 1) <= Lowest(p));
}

// Grows the slot count to cover `slot` (new slot words are zero).
void CoverSlot(uint8_t* p, uint32_t slot) {
  if (Slots(p) <= slot) {
    for (uint32_t i = Slots(p); i <= slot; ++i) SetWord(p, i, 0);
    SetSlots(p, slot + 1);
  }
}

}  // namespace

const char* VarStore_TypeName(int type) {
  static const char* const kNames[] = {"Record Text", "Resource",  "Tumbler Set", "Old Text",
                                       "Frequency Set", "Offset Data", "Delete Set", "Registry",
                                       "Fast Resource", "Style", "Compression", "UNKNOWN"};
  if (type == kStreamTypeCount) return "Count";
  if (type < 0 || type > kStreamTypeCount) return "Unknown VRTL Type";
  return kNames[type];
}

// ---- Functions on one page ----

uint32_t VarPage_FreeBytes(const uint8_t* p) {
  if (!PageSound(p)) PageDamaged(2774);
  uint32_t n = Slots(p);
  int32_t f = static_cast<int32_t>(Lowest(p)) - static_cast<int32_t>(kHeader + 2 * n);
  const bool free_slot = FirstFreeSlot(p) < n;
  if (!free_slot) f = f < 3 ? 0 : f - 2;
  return f < 0 ? 0 : static_cast<uint32_t>(f);
}

uint32_t VarPage_SegmentLength(const uint8_t* p, uint32_t slot) {
  uint32_t n = Slots(p);
  if (slot >= n || n > kMaxSlots) return 0;  // a count past the page: no words to read
  uint16_t w = Word(p, slot);
  uint32_t off = Offset(w);
  if (!(w & kSlotInUse) || off == 0) return 0;
  if (const SlotIndex* x = IndexOf(p)) return x->end[slot] - off;
  return WalkEnd(p, n, slot, off) - off;
}

uint32_t VarPage_Compact(uint8_t* p) {
  if (!PageSound(p)) PageDamaged(2775);
  uint32_t n = Slots(p);
  bool lowest_checked = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t w = Word(p, i);
    if (!(w & kSlotInUse) || !(w & kSlotDeleted)) continue;
    uint32_t off = Offset(w);
    // Walked: each move changes the slot array, so an index would be
    // worked out again at every segment. A sound page has one slot at each
    // offset in use; on a damaged one another slot starting where the
    // deleted segment starts owns those bytes (a live one would have its
    // data moved over), and the deleted one only loses its flags.
    uint32_t end = kPageBytes;
    bool shared = false;
    for (uint32_t j = 0; off != 0 && j < n; ++j) {
      const uint16_t wj = Word(p, j);
      const uint32_t oj = Offset(wj);
      if (j == i || !(wj & kSlotInUse)) continue;
      if (oj == off) shared = true;
      if (oj > off && oj < end) end = oj;
    }
    uint32_t len = off == 0 || shared ? 0 : end - off;
    SetWord(p, i, 0);
    if (len == 0) continue;  // an empty segment only loses its flags
    if (!lowest_checked) {
      // The segments moved start at the lowest offset: on a damaged page a
      // slot in use may start below the one noted, whose bytes would stay
      // behind while its offset moved (and a later segment be laid over
      // them).
      lowest_checked = true;
      for (uint32_t j = 0; j < n; ++j) {
        const uint16_t wj = Word(p, j);
        if ((wj & kSlotInUse) && Offset(wj) != 0 && Offset(wj) < Lowest(p)) SetLowest(p, Offset(wj));
      }
    }
    uint32_t low = Lowest(p);
    if (low > off) continue;  // damaged: nothing sane to move
    std::memmove(p + low + len, p + low, off - low);
    std::memset(p + low, 0, len);
    SetLowest(p, low + len);
    for (uint32_t j = 0; j < n; ++j) {
      uint16_t wj = Word(p, j);
      uint32_t oj = Offset(wj);
      if ((wj & kSlotInUse) && oj != 0 && oj < off) SetWord(p, j, static_cast<uint16_t>(wj + len));
    }
  }
  uint32_t keep = n;
  while (keep > 0 && (!(Word(p, keep - 1) & kSlotInUse) || (Word(p, keep - 1) & kSlotDeleted))) --keep;
  for (uint32_t i = keep; i < n; ++i) SetWord(p, i, 0);
  SetSlots(p, keep);
  return VarPage_FreeBytes(p);
}

bool VarPage_BeforeWrite(Container& c, uint8_t* p) {
  if (!PageSound(p)) PageDamaged(2776, c.GetFileName());
  VarPage_Compact(p);
  return true;
}

void VarPage_Init(uint8_t* p, int type) {
  std::memset(p + 8, 0, kPageBytes - 8);
  sys::Put16(p, static_cast<uint16_t>(kVarPageKindBase + type));
  SetNext(p, kNotListed);
  SetLowest(p, kPageBytes);
}

// ---- VarStore: reaching pages ----

void VarStore::Bind(Container& c) {
  c_ = &c;
  change_count_ = c.GetChangeCount();
}

void VarStore::Damaged(uint32_t page, uint32_t location) const {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgCorrupt, c_->GetFileName(), page);
}

void VarStore::ReadPage(VarPos& pos, bool check) {
  c_->Hold(pos.hold, PageAccess::kRead, pos.page);
  if (check && !c_->in_memory() && sys::Get32(pos.data() + kPageStampOffset) > change_count_) {
    ReleasePage(pos);
    srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 2760, kMsgOutOfDate, pos.page);
  }
}

void VarStore::WritePage(VarPos& pos) { c_->Hold(pos.hold, PageAccess::kWrite, pos.page); }

void VarStore::ReleasePage(VarPos& pos) noexcept { pos.hold.Release(); }

void VarStore::NewPage(VarPos& pos) {
  pos.hold.Release();
  pos.hold = c_->NewPage();
  pos.page = pos.hold.page();
}

void VarStore::FreePage(VarPos& pos) { c_->FreePage(pos.hold); }

uint32_t VarStore::IsPageHeld(const VarPos& pos) { return c_->PageHolders(pos.hold); }

void VarStore::GetDirectoryPage(VarPos& pos) {
  uint32_t root = c_->GetRoot(kDirectoryRoot);
  if (root == 0) {
    NewPage(pos);
    std::memset(pos.data() + 8, 0, kPageBytes - 8);
    sys::Put16(pos.data(), kPageKindDirectory);
    c_->SetRoot(kDirectoryRoot, pos.page);
    return;
  }
  pos.page = root;
  WritePage(pos);
  sys::Put16(pos.data(), kPageKindDirectory);
}

void VarStore::WriteTyped(VarPos& pos, int type) {
  WritePage(pos);
  if (!IsVarKind(pos.data())) VarPage_Init(pos.data(), type);
}

void VarStore::NewTyped(VarPos& pos, int type) {
  NewPage(pos);
  VarPage_Init(pos.data(), type);
}

// ---- VarStore: free-space lists ----

void VarStore::PushFront(VarPos& pos, int type, uint32_t free) {
  VarPos dir;
  GetDirectoryPage(dir);
  uint8_t* d = dir.data();
  bool bucketed = sys::Get32(d + kDirBucketed) == 1;
  uint32_t bucket = free / 256 < kBuckets ? free / 256 : kBuckets - 1;
  uint32_t k = bucketed ? kBuckets * static_cast<uint32_t>(type) + bucket : static_cast<uint32_t>(type);
  uint32_t head = sys::Get32(d + kDirHeads + 4 * k);
  SetPrev(pos.data(), 0);
  SetNext(pos.data(), head);
  if (head != 0 && head != pos.page) {
    VarPos h{head, 0, {}};
    WritePage(h);
    SetPrev(h.data(), pos.page);
  }
  sys::Put32(d + kDirHeads + 4 * k, pos.page);
  if (bucketed) sys::Put16(d + kDirRecorded + 2 * k, static_cast<uint16_t>(free));
}

void VarStore::FilePage(VarPos& pos, int type, bool after_delete) {
  if (!PageSound(pos.data())) Damaged(pos.page, 2773);
  uint32_t free;
  if (after_delete && IsPageHeld(pos) == 1) {
    free = VarPage_Compact(pos.data());
    if (free > kVarPageRoom - 1) {  // it holds nothing
      FreePage(pos);
      return;
    }
  } else {
    free = VarPage_FreeBytes(pos.data());
  }
  if (free < kListMin) {
    SetPrev(pos.data(), 0);
    SetNext(pos.data(), kNotListed);
    return;
  }
  PushFront(pos, type, free);
}

void VarStore::Unlist(VarPos& pos, int type) {
  uint8_t* p = pos.data();
  uint32_t next = Next(p), prev = Prev(p);
  if (next == kNotListed) return;
  SetNext(p, kNotListed);
  SetPrev(p, 0);
  if (next == pos.page) next = 0;  // a page linked to itself: damaged, cut
  if (prev != 0 && prev != pos.page) {
    VarPos pp{prev, 0, {}};
    WritePage(pp);
    SetNext(pp.data(), next);
    if (next != 0) {
      VarPos np{next, 0, {}};
      WritePage(np);
      SetPrev(np.data(), prev);
    }
    return;
  }
  VarPos dir;
  GetDirectoryPage(dir);
  uint8_t* d = dir.data();
  bool bucketed = sys::Get32(d + kDirBucketed) == 1;
  uint32_t next_free = 0;
  if (next != 0) {
    VarPos np{next, 0, {}};
    WritePage(np);
    SetPrev(np.data(), 0);
    next_free = VarPage_FreeBytes(np.data());
  }
  uint32_t first = bucketed ? kBuckets * static_cast<uint32_t>(type) : static_cast<uint32_t>(type);
  uint32_t last = bucketed ? first + kBuckets : first + 1;
  for (uint32_t k = first; k < last; ++k) {
    if (sys::Get32(d + kDirHeads + 4 * k) != pos.page) continue;
    sys::Put32(d + kDirHeads + 4 * k, next);
    if (bucketed) sys::Put16(d + kDirRecorded + 2 * k, static_cast<uint16_t>(next ? next_free : 0));
    break;
  }
}

void VarStore::FindSpace(VarPos& pos, int type, uint32_t bytes) {
  uint32_t page = 0;
  if (bytes <= kVarBigRequest) {
    VarPos dir;
    GetDirectoryPage(dir);
    const uint8_t* d = dir.data();
    if (sys::Get32(d + kDirBucketed) == 1) {
      uint32_t b = bytes / 256;
      uint32_t base = kBuckets * static_cast<uint32_t>(type);
      if (sys::Get16(d + kDirRecorded + 2 * (base + b)) < bytes) ++b;
      for (; b < kBuckets && page == 0; ++b) page = sys::Get32(d + kDirHeads + 4 * (base + b));
    } else {
      page = sys::Get32(d + (kDirHeads + 4 * static_cast<uint32_t>(type)));
    }
  }
  if (page == 0) {
    NewTyped(pos, type);
    return;
  }
  pos.page = page;
  WriteTyped(pos, type);
  if (!PageSound(pos.data())) Damaged(page, 2800);
  Unlist(pos, type);
}

void VarStore::Rebuild() {
  std::array<uint8_t, kPageBytes> old;
  {
    VarPos dir;
    GetDirectoryPage(dir);
    std::memcpy(old.data(), dir.data(), kPageBytes);
    std::memset(dir.data() + 8, 0, kPageBytes - 8);
    sys::Put32(dir.data() + kDirBucketed, 1);
  }
  // The old lists: one per type, or (an already bucketed directory) all 192.
  bool was_bucketed = sys::Get32(old.data() + kDirBucketed) == 1;
  uint32_t lists = was_bucketed ? kBuckets * kStreamTypeCount : kStreamTypeCount;
  uint32_t steps = 0;
  for (uint32_t k = 0; k < lists; ++k) {
    int type = static_cast<int>(was_bucketed ? k / kBuckets : k);
    uint32_t page = sys::Get32(old.data() + kDirHeads + 4 * k);
    while (page != 0 && page != kNotListed) {
      if (++steps > kMaxSteps) Damaged(page, 2761);
      VarPos v{page, 0, {}};
      WritePage(v);
      if (!IsVarKind(v.data())) Damaged(page, 2762);
      page = Next(v.data());
      SetPrev(v.data(), 0);
      SetNext(v.data(), kNotListed);
      FilePage(v, type, true);
    }
  }
}

// ---- VarStore: writing and deleting ----

void VarStore::PutSegment(int type, const uint8_t* data, uint32_t* length, VarPos& pos, const VrtlRef* prev,
                          const VrtlRef* next) {
  uint32_t links = (prev ? 1u : 0u) + (next ? 1u : 0u);
  uint32_t need = *length + kVarLinkBytes * links;
  FindSpace(pos, type, need);
  uint8_t* p = pos.data();
  uint32_t room = VarPage_FreeBytes(p);
  bool has_next = next != nullptr;
  uint32_t data_len = *length;
  uint32_t seg = need;
  if (room < need) {  // the segment takes all the room and the chain goes on
    if (!has_next) {
      has_next = true;
      ++links;
    }
    // A listed page has at least 16 free bytes; less is a damaged list.
    if (room <= kVarLinkBytes * links) Damaged(pos.page, 2772);
    data_len = room - kVarLinkBytes * links;
    seg = room;
  }
  uint32_t slot = FirstFreeSlot(p);
  CoverSlot(p, slot);
  uint32_t off = 0;  // an empty record keeps offset 0
  if (seg != 0) {
    off = Lowest(p) - seg;
    SetLowest(p, off);
  }
  SetWord(p, slot,
          static_cast<uint16_t>(kSlotInUse | (prev ? kSlotPrev : 0) | (has_next ? kSlotNext : 0) | off));
  uint8_t* at = p + off;
  if (prev) {
    PutLink(at, prev->page, prev->slot);
    at += kVarLinkBytes;
  }
  if (has_next) {
    PutLink(at, next ? next->page : 0, next ? next->slot : 0);
    at += kVarLinkBytes;
  }
  pos.slot = slot;
  FilePage(pos, type, false);
  if (data_len) std::memcpy(at, data, data_len);
  *length = data_len;
}

void VarStore::WritePieces(int type, std::span<const uint8_t> data, VarPos& last, bool linked_first,
                           bool end_open, VrtlRef* first) {
  // The last piece is held here until it is handed back at the end, so that
  // an error releases both pieces.
  VarPos prev = std::move(last);
  VarPos pos;
  size_t at = 0;
  bool first_piece = true;
  do {
    uint32_t len = static_cast<uint32_t>(data.size() - at);
    bool with_prev = !first_piece || linked_first;
    VrtlRef back{prev.page, prev.slot};
    VrtlRef open{0, 0};
    PutSegment(type, data.data() + at, &len, pos, with_prev ? &back : nullptr, end_open ? &open : nullptr);
    if (with_prev) {
      // The piece before now names this one.
      uint8_t* lp = prev.data();
      uint16_t w = Word(lp, prev.slot);
      if (!(w & kSlotNext)) Damaged(prev.page, 2763);
      PutLink(lp + Offset(w) + ((w & kSlotPrev) ? kVarLinkBytes : 0), pos.page, pos.slot);
      ReleasePage(prev);
    } else if (first) {
      *first = {pos.page, pos.slot};
    }
    at += len;
    prev = std::move(pos);
    first_piece = false;
  } while (at < data.size());
  last = std::move(prev);
  if (!end_open) ReleasePage(last);  // with an open end the caller keeps the last piece
}

VrtlRef VarStore::Insert(int type, std::span<const uint8_t> data) {
  VrtlRef ref;
  VarPos last;
  WritePieces(type, data, last, false, false, &ref);
  return ref;
}

VrtlRef VarStore::WriteFirst(int type, std::span<const uint8_t> data, VarPos& last) {
  VrtlRef ref;
  WritePieces(type, data, last, false, true, &ref);
  return ref;
}

void VarStore::WriteMiddle(int type, std::span<const uint8_t> data, VarPos& last) {
  WritePieces(type, data, last, true, true, nullptr);
}

void VarStore::WriteLast(int type, std::span<const uint8_t> data, VarPos& last) {
  WritePieces(type, data, last, true, false, nullptr);
}

void VarStore::DeleteChain(int type, uint32_t page, uint32_t slot) {
  for (uint32_t steps = 0; page != 0; ++steps) {
    if (steps > kMaxSteps) Damaged(page, 2764);
    VarPos pos{page, slot, {}};
    WritePage(pos);
    uint8_t* p = pos.data();
    // The slot count is checked against the page before its word is read:
    // a damaged count would put the word past the page.
    if (!IsVarKind(p) || !PageSound(p) || slot >= Slots(p)) Damaged(page, 2765);
    uint16_t w = Word(p, slot);
    if (!(w & kSlotInUse) || (w & kSlotDeleted)) Damaged(page, 2766);
    // The links are read from the segment: it must hold them.
    uint32_t links = Links(w);
    if (links != 0 && (Offset(w) == 0 || VarPage_SegmentLength(p, slot) < kVarLinkBytes * links))
      Damaged(page, 2766);
    Unlist(pos, type);
    SetWord(p, slot, static_cast<uint16_t>(w | kSlotDeleted));
    VrtlRef next{0, 0};
    if (w & kSlotNext) next = GetLink(p + Offset(w) + ((w & kSlotPrev) ? kVarLinkBytes : 0));
    FilePage(pos, type, true);
    page = next.page;
    slot = next.slot;
  }
}

// ---- VarStore: reading ----

const uint8_t* VarStore::SegmentData(VarPos& pos, uint32_t* length, bool check) {
  if (!pos.held()) ReadPage(pos, check);
  const uint8_t* p = pos.data();
  uint32_t n = Slots(p);
  if (!IsVarKind(p) || pos.slot >= n || n > (kPageBytes - kHeader) / 2) Damaged(pos.page, 2767);
  uint16_t w = Word(p, pos.slot);
  uint32_t off = Offset(w);
  if (!(w & kSlotInUse) || (w & kSlotDeleted) || (off != 0 && off < kHeader + 2 * n) ||
      (off == 0 && Links(w) != 0))
    Damaged(pos.page, 2768);
  uint32_t ext = VarPage_SegmentLength(p, pos.slot);
  uint32_t links = kVarLinkBytes * Links(w);
  if (ext < links) Damaged(pos.page, 2769);
  *length = ext - links;
  return p + off + links;
}

const uint8_t* VarStore::Linked(VarPos& pos, uint32_t* length, bool check, bool next) {
  const uint8_t* p = pos.data();
  uint16_t w = Word(p, pos.slot);
  if (!(w & (next ? kSlotNext : kSlotPrev))) return nullptr;
  // The previous link comes first, the next link after it.
  VrtlRef to = GetLink(p + Offset(w) + ((next && (w & kSlotPrev)) ? kVarLinkBytes : 0));
  if (to.page == 0) return nullptr;  // the empty link of a chain still growing
  ReleasePage(pos);
  pos.page = to.page;
  pos.slot = to.slot;
  return SegmentData(pos, length, check);
}

// ---- VarStore: records of the sequential writer ----

uint8_t* VarStore::SetUpSegment(int, VarPos& pos, uint32_t n, bool prev_link, uint32_t* bytes) {
  uint8_t* p = pos.data();
  uint16_t w = Word(p, pos.slot);
  bool linked = (w & kSlotInUse) && (w & kSlotNext);  // a link planned across runs
  uint32_t before = prev_link ? kVarLinkBytes : 0;
  uint32_t low = Lowest(p), array_end = kHeader + 2 * Slots(p);
  uint32_t off, data;
  if (low < array_end + n + before) {
    if (low < array_end + before + kVarLinkBytes) Damaged(pos.page, 2770);
    // The rest of the page, and a link to slot 0 of the following page.
    off = array_end;
    if (!linked) PutLink(p + off + before, pos.page + 1, 0);
    data = off + before + kVarLinkBytes;
    *bytes = low - data;
    w = static_cast<uint16_t>(kSlotInUse | kSlotNext | (prev_link ? kSlotPrev : 0) | off);
  } else {
    // An empty record keeps offset 0 and leaves the lowest offset alone: its
    // place at 4096 would read as the deleted flag in 12 bits.
    off = n + before == 0 ? 0 : low - n - before;
    data = off + before;
    *bytes = n;
    w = static_cast<uint16_t>(kSlotInUse | (prev_link ? kSlotPrev : 0) | off);
  }
  SetWord(p, pos.slot, w);
  if (off != 0) SetLowest(p, off);
  return p + data;
}

uint8_t* VarStore::ExtendNext(int type, VarPos& pos, uint32_t* bytes) {
  // Held here, so that an error releases it; handed back at the end.
  VarPos at{pos.page, pos.slot, {}};
  WriteTyped(at, type);
  if (!PageSound(at.data()) || !SlotFits(at.data(), at.slot)) Damaged(at.page, 2777);
  CoverSlot(at.data(), at.slot);
  uint8_t* data = SetUpSegment(type, at, *bytes, false, bytes);
  pos = std::move(at);
  return data;
}

uint8_t* VarStore::ExtendNextHeld(int type, VarPos& pos, uint32_t slot, uint32_t* bytes) {
  if (!pos.held()) {
    pos.slot = slot;
    return ExtendNext(type, pos, bytes);
  }
  uint8_t* p = pos.data();
  if (!SlotFits(p, slot)) Damaged(pos.page, 2801);
  pos.slot = slot;
  CoverSlot(p, slot);
  return SetUpSegment(type, pos, *bytes, false, bytes);
}

uint8_t* VarStore::ExtendPrev(int type, VarPos& pos, uint32_t* bytes) {
  const uint8_t* p = pos.data();
  uint16_t w = Word(p, pos.slot);
  if (!(w & kSlotNext)) Damaged(pos.page, 2771);
  VrtlRef to = GetLink(p + Offset(w) + ((w & kSlotPrev) ? kVarLinkBytes : 0));
  VarPos next{to.page, to.slot, {}};
  WriteTyped(next, type);
  if (!PageSound(next.data()) || !SlotFits(next.data(), next.slot)) Damaged(next.page, 2778);
  CoverSlot(next.data(), next.slot);
  uint8_t* data = SetUpSegment(type, next, *bytes, true, bytes);
  uint8_t* np = next.data();
  PutLink(np + Offset(Word(np, next.slot)), pos.page, pos.slot);
  pos = std::move(next);  // the old page is released first
  return data;
}

// ---- VarWriter ----

VarWriter::VarWriter(VarStore& store, int type) : store_(store), type_(type) { NewRun(); }

VarWriter::~VarWriter() {
  try {
    Finish();
  } catch (const srv::ServerError&) {
    // The pages stay with the container; its level's rollback frees them.
  }
}

void VarWriter::NewRun() {
  uint16_t count = kRunPages;
  uint32_t first = store_.AllocatePages(&count);
  // The run comes held once with buffers not cleared: each page is made an
  // empty page of the type and that hold is given back.
  try {
    for (uint32_t i = 0; i < count; ++i) {
      VarPos v{first + i, 0, {}};
      store_.WritePage(v);
      VarPage_Init(v.data(), type_);
      PageHandle run_hold = v.hold.held_page();
      store_.ReleasePage(v);
      store_.container().ReleasePage(run_hold);
    }
  } catch (const srv::ServerError&) {
    // None of the run is the writer's yet: it all goes back, the pages not
    // reached with the hold they came with, so that none stays pinned.
    try {
      store_.FreePages(first, static_cast<uint16_t>(count));
    } catch (const srv::ServerError&) {
      // The level's rollback frees what is left; the first error is the one.
    }
    throw;
  }
  run_first_ = first;
  run_end_ = first + count;
  page_ = first;
  lowest_ = kPageBytes;
  slots_ = 0;
}

void VarWriter::LinkAcross(uint32_t page, uint32_t slot, bool prev_link, uint32_t to) {
  VarPos v{page, slot, {}};
  store_.WritePage(v);
  uint8_t* p = v.data();
  CoverSlot(p, slot);
  uint32_t off = kHeader + 2 * Slots(p);
  SetWord(p, slot, static_cast<uint16_t>(kSlotInUse | kSlotNext | (prev_link ? kSlotPrev : 0) | off));
  PutLink(p + off + (prev_link ? kVarLinkBytes : 0), to, 0);
}

void VarWriter::NextPage(bool inside_record, uint32_t slot, bool prev_link) {
  uint32_t old = page_;
  if (page_ + 1 < run_end_) {
    ++page_;
  } else {
    NewRun();
    if (inside_record && run_first_ != old + 1) LinkAcross(old, slot, prev_link, run_first_);
  }
  lowest_ = kPageBytes;
  slots_ = 0;
}

VrtlRef VarWriter::Reserve(uint32_t n) {
  int32_t room = static_cast<int32_t>(lowest_) - static_cast<int32_t>(2 * slots_ + kHeader);
  if (room >= static_cast<int32_t>(n) + 2) {
    VrtlRef place{page_, slots_};
    ++slots_;
    lowest_ -= n;
    return place;
  }
  VrtlRef place;
  uint32_t rest;  // bytes still to place after the page the record starts in
  if (room < static_cast<int32_t>(kListMin)) {
    NextPage(false, 0, false);
    place = {page_, 0};
    if (n < kVarPageRoom) {
      slots_ = 1;
      lowest_ = kPageBytes - n;
      return place;
    }
    rest = n - (kVarPageRoom - kVarLinkBytes);
  } else {
    place = {page_, slots_};
    rest = n - (static_cast<uint32_t>(room) - 8);
  }
  uint32_t seg_slot = place.slot;
  bool seg_prev = false;
  for (;;) {
    NextPage(true, seg_slot, seg_prev);
    slots_ = 1;
    seg_slot = 0;
    seg_prev = true;
    if (rest > kVarPageRoom - kVarLinkBytes) {  // a page wholly inside the record
      rest -= kVarPageRoom - 2 * kVarLinkBytes;
      lowest_ = kHeader + 2;
      continue;
    }
    lowest_ = kPageBytes - kVarLinkBytes - rest;
    return place;
  }
}

void VarWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  uint32_t from = slots_ > 0 ? page_ + 1 : page_;
  if (from < run_end_) store_.FreePages(from, static_cast<uint16_t>(run_end_ - from));
}

}  // namespace kelto::store

// B-tree engine. Locations 2720-2759.
#include "server/store/btree.h"

#include <atomic>
#include <cstring>
#include <unordered_set>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/messages.h"
#include "server/store/src/btree_page.h"

namespace kelto::store {

namespace bp = btree_page;

namespace {

// Deeper than any tree the engine can build; a walk this deep is a cycle.
constexpr size_t kMaxDepth = 2048;
// Empty leaves are never left by the engine but are walked over; a longer
// run of them is a ring.
constexpr uint32_t kMaxEmptyLeaves = 1u << 16;

using Bytes = std::span<const uint8_t>;

// ---- Leaf edits ----

void LeafInit(uint8_t* p) {
  std::memset(p + 8, 0, kPageBytes - 8);
  sys::Put16(p, kPageKindLeaf);
  sys::Put16(p + 10, bp::kEmptyFree);
}

void SetLeafOffset(uint8_t* p, size_t i, uint32_t off) {
  sys::Put16(p + bp::kLeafHeader + 2 * i, static_cast<uint16_t>(off));
}

void LeafInsert(uint8_t* p, size_t f, Bytes e) {
  size_t n = bp::Count(p);
  uint32_t low = bp::LeafLowest(p), end = bp::LeafEnd(p, f);
  uint32_t len = static_cast<uint32_t>(e.size());
  std::memmove(p + low - len, p + low, end - low);  // entries f.. move down
  for (size_t i = n; i > f; --i) SetLeafOffset(p, i, bp::LeafOffset(p, i - 1) - len);
  SetLeafOffset(p, f, end - len);
  std::memcpy(p + end - len, e.data(), len);
  sys::Put16(p + 8, static_cast<uint16_t>(n + 1));
  sys::Put16(p + 10, static_cast<uint16_t>(bp::Free(p) - len - 2));
}

void LeafRemove(uint8_t* p, size_t i) {
  size_t n = bp::Count(p);
  uint32_t start = bp::LeafOffset(p, i), end = bp::LeafEnd(p, i), low = bp::LeafLowest(p);
  uint32_t len = end - start;
  std::memmove(p + low + len, p + low, start - low);  // entries after i move up
  std::memset(p + low, 0, len);
  for (size_t j = i + 1; j < n; ++j) SetLeafOffset(p, j - 1, bp::LeafOffset(p, j) + len);
  SetLeafOffset(p, n - 1, 0);
  sys::Put16(p + 8, static_cast<uint16_t>(n - 1));
  sys::Put16(p + 10, static_cast<uint16_t>(bp::Free(p) + len + 2));
}

void LeafReplace(uint8_t* p, size_t i, Bytes e) {
  size_t n = bp::Count(p);
  uint32_t start = bp::LeafOffset(p, i), end = bp::LeafEnd(p, i), low = bp::LeafLowest(p);
  int32_t d = static_cast<int32_t>(e.size()) - static_cast<int32_t>(end - start);
  std::memmove(p + low - d, p + low, start - low);
  if (d < 0) std::memset(p + low, 0, static_cast<size_t>(-d));
  for (size_t j = i; j < n; ++j) SetLeafOffset(p, j, bp::LeafOffset(p, j) - d);
  std::memcpy(p + end - e.size(), e.data(), e.size());
  sys::Put16(p + 10, static_cast<uint16_t>(bp::Free(p) - d));
}

// Rewrites the entries of a leaf (prev and next stay).
void LeafWrite(uint8_t* p, std::span<const Bytes> entries) {
  std::memset(p + bp::kLeafHeader, 0, kPageBytes - bp::kLeafHeader);
  uint32_t pos = kPageBytes;
  for (size_t i = 0; i < entries.size(); ++i) {
    pos -= static_cast<uint32_t>(entries[i].size());
    std::memcpy(p + pos, entries[i].data(), entries[i].size());
    SetLeafOffset(p, i, pos);
  }
  sys::Put16(p + 8, static_cast<uint16_t>(entries.size()));
  sys::Put16(p + 10, static_cast<uint16_t>(pos - bp::kLeafSpare - 2 * entries.size()));
}

// ---- Node edits ----

void SetNodeSlot(uint8_t* p, size_t s, uint32_t key_off, uint32_t child) {
  sys::Put32(p + 8 + 8 * s, key_off);
  sys::Put32(p + 12 + 8 * s, child);
}

void NodeFinish(uint8_t* p, size_t n) {
  sys::Put16(p + 8, static_cast<uint16_t>(n));
  uint32_t low = bp::NodeLowest(p);
  sys::Put32(p + 8 + 8 * n, low);
  sys::Put32(p + 12 + 8 * n, 0);
  sys::Put16(p + 10, static_cast<uint16_t>(low - bp::kNodeHeader - 8 * n));
}

void NodeInit(uint8_t* p, uint32_t child0) {
  std::memset(p + 8, 0, kPageBytes - 8);
  sys::Put16(p, kPageKindNode);
  sys::Put32(p + 12, child0);
  NodeFinish(p, 1);
}

// Inserts `key` and `child` as child `pos` (pos >= 1).
void NodeInsert(uint8_t* p, size_t pos, Bytes key, uint32_t child) {
  size_t n = bp::Count(p);
  uint32_t low = bp::NodeLowest(p), end = bp::NodeKeyEnd(p, pos);
  uint32_t len = static_cast<uint32_t>(key.size());
  std::memmove(p + low - len, p + low, end - low);  // keys pos.. move down
  for (size_t s = n; s > pos; --s) SetNodeSlot(p, s, bp::NodeKeyOffset(p, s - 1) - len, bp::NodeChild(p, s - 1));
  SetNodeSlot(p, pos, end - len, child);
  std::memcpy(p + end - len, key.data(), len);
  NodeFinish(p, n + 1);
}

// Removes child s: child 0 takes key 1 with it (child 1 becomes child 0),
// child s > 0 takes key s.
void NodeRemoveChild(uint8_t* p, size_t s) {
  size_t n = bp::Count(p);
  if (n == 1) {
    sys::Put32(p + 12, 0);
    sys::Put32(p + 16, 0);
    sys::Put16(p + 8, 0);
    return;
  }
  size_t ks = s == 0 ? 1 : s;
  uint32_t start = bp::NodeKeyOffset(p, ks), end = bp::NodeKeyEnd(p, ks), low = bp::NodeLowest(p);
  uint32_t len = end - start;
  std::memmove(p + low + len, p + low, start - low);
  std::memset(p + low, 0, len);
  if (s == 0) sys::Put32(p + 12, bp::NodeChild(p, 1));
  for (size_t t = ks + 1; t < n; ++t)
    SetNodeSlot(p, t - 1, bp::NodeKeyOffset(p, t) + len, bp::NodeChild(p, t));
  SetNodeSlot(p, n - 1, 0, 0);
  sys::Put32(p + 8 + 8 * n, 0);
  NodeFinish(p, n - 1);
}

// Rewrites a node: child 0 and then (key s, child s) for s = 1 ...
void NodeWrite(uint8_t* p, uint32_t child0, std::span<const Bytes> keys, std::span<const uint32_t> children) {
  std::memset(p + 8, 0, kPageBytes - 8);
  sys::Put16(p, kPageKindNode);
  sys::Put32(p + 12, child0);
  uint32_t pos = kPageBytes;
  for (size_t s = 0; s < keys.size(); ++s) {
    pos -= static_cast<uint32_t>(keys[s].size());
    std::memcpy(p + pos, keys[s].data(), keys[s].size());
    SetNodeSlot(p, s + 1, pos, children[s]);
  }
  NodeFinish(p, keys.size() + 1);
}

// The binary search of leaves and nodes over items lo .. hi (lo <= hi):
// probe c = (lo + hi + 1) / 2, stop on equality, a key below the item lowers
// hi, above raises lo. Leaves the last probe in *probe and returns its
// comparison (key minus item).
template <class CompareAt>
int Probe(int lo, int hi, int* probe, CompareAt compare_at) {
  int c = lo, cmp = 0;
  while (lo <= hi) {
    c = (lo + hi + 1) / 2;
    cmp = compare_at(c);
    if (cmp == 0) break;
    if (cmp < 0)
      hi = c - 1;
    else
      lo = c + 1;
  }
  *probe = c;
  return cmp;
}

// Chooses where a full page splits. `cost[i]` is what item i takes; items
// [0, s) go left. `preferred` is the split point of the stored rule; when it
// leaves a side empty or overfull, the point that balances the bytes best
// is taken (entries near 1000 bytes can defeat the rule).
size_t ChooseSplit(std::span<const uint32_t> cost, size_t preferred, size_t min_left, size_t max_left,
                   uint32_t left_base, uint32_t right_base) {
  uint32_t total = 0;
  for (uint32_t c : cost) total += c;
  auto sides = [&](size_t s, uint32_t* l, uint32_t* r) {
    uint32_t left = 0;
    for (size_t i = 0; i < s; ++i) left += cost[i];
    *l = left + left_base;
    *r = total - left + right_base;
  };
  uint32_t l, r;
  if (preferred >= min_left && preferred <= max_left) {
    sides(preferred, &l, &r);
    if (l <= bp::kEmptyFree && r <= bp::kEmptyFree) return preferred;
  }
  size_t best = min_left;
  uint32_t best_max = UINT32_MAX;
  for (size_t s = min_left; s <= max_left; ++s) {
    sides(s, &l, &r);
    uint32_t m = l > r ? l : r;
    if (l <= bp::kEmptyFree && r <= bp::kEmptyFree && m < best_max) {
      best = s;
      best_max = m;
    }
  }
  return best;
}

}  // namespace

// ---- BTreePath ----

void BTreePath::Push(Step s) {
  if (depth_ < kInline) {
    inline_[depth_] = s;
  } else if (depth_ - kInline < spill_.size()) {
    spill_[depth_ - kInline] = s;
  } else {
    spill_.push_back(s);
  }
  ++depth_;
}

// ---- BTree ----

BTree::BTree(Container& container, uint16_t number)
    : container_(container), number_(number), root_(container.GetRoot(number)) {}

void BTree::Damaged(uint32_t page, uint32_t location) const {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgCorrupt, container_.GetFileName(), page);
}

void BTree::SetKey(FieldDescriptor desc, const void* record, uint16_t mask) {
  desc_ = desc;
  key_len_ = static_cast<uint16_t>(Key_Pack(desc, record, key_, mask));
}

void BTree::SetRootPage(uint32_t page) {
  root_ = page;
  container_.SetRoot(number_, page);
}

int BTree::Descend(PageAccess access, HeldPage& leaf, int* index) {
  path_.Clear();
  *index = 0;
  if (root_ == 0) {
    leaf.Release();
    return 1;
  }
  const KeySearch search(desc_, key());
  uint32_t page = root_;
  for (;;) {
    container_.Hold(leaf, PageAccess::kRead, page);
    const uint8_t* p = leaf.data();
    bp::Prefetch(p);
    if (!bp::IsNode(p)) break;
    if (!bp::NodeHeaderSound(p) || path_.depth() >= kMaxDepth) Damaged(page, 2720);
    size_t n = bp::Count(p), child = 0;
    if (n > 1) {
      // The child under the last key not above the search key.
      int c;
      int cmp = Probe(1, static_cast<int>(n) - 1, &c, [&](int s) {
        Bytes k = bp::NodeKey(p, s);
        if (k.empty()) Damaged(page, 2721);
        return search.Compare(k);
      });
      child = static_cast<size_t>(cmp >= 0 ? c : c - 1);
      if (bounds_) {
        // The deepest separators on either side bound the leaf's keys.
        if (child >= 1) {
          Bytes k = bp::NodeKey(p, child);
          if (k.empty()) Damaged(page, 2721);
          bounds_->lower.assign(k.begin(), k.end());
          bounds_->has_lower = true;
        }
        if (child + 1 < n) {
          Bytes k = bp::NodeKey(p, child + 1);
          if (k.empty()) Damaged(page, 2721);
          bounds_->upper.assign(k.begin(), k.end());
          bounds_->has_upper = true;
        }
      }
    }
    path_.Push({page, static_cast<uint16_t>(child)});
    page = bp::NodeChild(p, child);
    if (page == 0) Damaged(leaf.page(), 2722);
  }
  if (!bp::IsLeaf(leaf.data()) || !bp::LeafHeaderSound(leaf.data())) Damaged(page, 2723);
  if (access == PageAccess::kWrite) container_.Hold(leaf, PageAccess::kWrite, page);
  const uint8_t* p = leaf.data();
  int n = bp::Count(p);
  if (n == 0) return -1;
  return Probe(0, n - 1, index, [&](int i) {
    Bytes e = bp::LeafEntry(p, i);
    if (e.empty()) Damaged(page, 2724);
    return search.Compare(e);
  });
}

void BTree::NewRoot(uint32_t left, Bytes sep, uint32_t right) {
  HeldPage node = container_.NewPage();
  NodeInit(node.data(), left);
  NodeInsert(node.data(), 1, sep, right);
  SetRootPage(node.page());
}

uint16_t BTree::Store(FieldDescriptor desc, const void* record, bool* split) {
  return StoreReplacing(desc, record, nullptr, split);
}

bool BTree::RememberedLeaf(BTreeStoreRun::Leaf& hint, HeldPage& leaf, int* index, int* cmp) {
  if (hint.page == 0) return false;
  const Bytes k = key();
  const auto in_bounds = [&] {
    return !(hint.has_lower && Key_CompareEntries(desc_, k, hint.lower) < 0) &&
           !(hint.has_upper && Key_CompareEntries(desc_, k, hint.upper) >= 0);
  };
  // The next key of an ascending run mostly goes just after the entry the
  // run stored last. Between that entry and the one after it (or past it
  // as the leaf's last, below the upper bound) the key lies in the leaf's
  // part of the key space, where the leaf's search would put it: two
  // comparisons with the leaf's own entries stand for the bounds and the
  // search. Only in a leaf this run checked and changed, whose entries are
  // in order.
  const bool near = hint.checked && hint.last_at >= 0;
  if (!near && !in_bounds()) return false;
  // A leaf this run checked and wrote last is written again: a store that
  // does not fit splits it, and a descent would reach it too. Any other is
  // read first, as the descent reads it.
  container_.Hold(leaf, hint.checked ? PageAccess::kWrite : PageAccess::kRead, hint.page);
  const uint8_t* p = leaf.data();
  if (!bp::IsLeaf(p) || !bp::LeafHeaderSound(p)) {
    // Not what the run left there: the descent decides.
    leaf.Release();
    hint.page = 0;
    hint.checked = false;
    hint.last_at = -1;
    return false;
  }
  const int n = bp::Count(p);
  *index = 0;
  if (near) {
    const int a = hint.last_at;
    if (a < n) {
      const Bytes e = bp::LeafEntry(p, static_cast<size_t>(a));
      if (e.empty()) Damaged(hint.page, 2753);
      const int c = Key_CompareEntries(desc_, k, e);
      if (c == 0) {
        *index = a;
        *cmp = 0;
        return true;
      }
      if (c > 0 && a + 1 < n) {
        const Bytes f = bp::LeafEntry(p, static_cast<size_t>(a + 1));
        if (f.empty()) Damaged(hint.page, 2753);
        const int d = Key_CompareEntries(desc_, k, f);
        if (d <= 0) {
          *index = a + 1;
          *cmp = d == 0 ? 0 : -1;
          return true;
        }
      } else if (c > 0) {
        if (hint.has_upper && Key_CompareEntries(desc_, k, hint.upper) >= 0) {
          leaf.Release();
          return false;
        }
        *index = n - 1;
        *cmp = 1;
        return true;
      }
    }
    // Elsewhere: the bounds and the leaf's search decide, as without.
    if (!in_bounds()) {
      leaf.Release();
      return false;
    }
  }
  if (n == 0) {
    *cmp = -1;
    return true;
  }
  // Past the leaf's last entry (the common case of an ascending run) the
  // search would end on that entry; otherwise the leaf is searched as the
  // descent searches it.
  const Bytes last = bp::LeafEntry(p, static_cast<size_t>(n - 1));
  if (last.empty()) Damaged(hint.page, 2753);
  if (Key_CompareEntries(desc_, k, last) > 0) {
    *index = n - 1;
    *cmp = 1;
    return true;
  }
  *cmp = Probe(0, n - 1, index, [&](int i) {
    Bytes e = bp::LeafEntry(p, i);
    if (e.empty()) Damaged(hint.page, 2754);
    return Key_CompareEntries(desc_, k, e);
  });
  return true;
}

void BTree::ForgetRun() noexcept { container_.ForgetStoreRun(); }

uint16_t BTree::StoreReplacing(FieldDescriptor desc, const void* record, void* replaced, bool* split) {
  SetKey(desc, record, kMaskAll);
  if (split) *split = false;
  BTreeStoreRun* run = container_.store_run();
  BTreeStoreRun::Leaf* hint = run ? &run->Of(number_) : nullptr;
  if (root_ == 0) {
    if (hint) {
      hint->page = 0;
      hint->checked = false;
      hint->last_at = -1;
    }
    HeldPage leaf = container_.NewPage();
    LeafInit(leaf.data());
    LeafInsert(leaf.data(), 0, key());
    SetRootPage(leaf.page());
    return kStateAbsent;
  }
  HeldPage leaf;
  int index = 0, cmp = 0;
  bool direct = false;
  if (hint && RememberedLeaf(*hint, leaf, &index, &cmp)) {
    // Only a store that fits in the leaf is made from here: a split needs
    // the path from the root.
    const uint8_t* q = leaf.data();
    size_t need = key_len_ + 2u, room = bp::Free(q);
    if (cmp == 0) {
      Bytes e = bp::LeafEntry(q, static_cast<size_t>(index));
      if (e.empty()) Damaged(leaf.page(), 2755);
      room += e.size() + 2u;
    }
    direct = room >= need;
    if (direct) {
      if (!hint->checked) container_.Hold(leaf, PageAccess::kWrite, hint->page);
      ++run->direct_;
    } else {
      leaf.Release();
    }
  }
  if (!direct) {
    if (hint) {
      ++run->descended_;
      hint->page = 0;
      hint->checked = false;
      hint->last_at = -1;
      hint->has_lower = hint->has_upper = false;
      bounds_ = hint;
    }
    try {
      cmp = Descend(PageAccess::kWrite, leaf, &index);
    } catch (...) {
      bounds_ = nullptr;
      throw;
    }
    bounds_ = nullptr;
    if (hint) hint->page = leaf.page();
  }
  uint8_t* p = leaf.data();
  if (!(direct && hint->checked) && !bp::LeafOffsetsSound(p)) Damaged(leaf.page(), 2734);
  // Every way out below but a split leaves the offsets in order.
  if (hint) hint->checked = true;
  uint16_t old = kStateAbsent;
  int at = index + (cmp > 0 ? 1 : 0);
  if (cmp == 0) {
    Bytes e = bp::LeafEntry(p, index);
    if (e.empty()) Damaged(leaf.page(), 2725);
    old = Key_EntryState(e);
    if (replaced && !Key_Unpack(replaced, desc, e)) Damaged(leaf.page(), 2752);
    if (key_len_ <= e.size() || bp::Free(p) >= key_len_ - e.size()) {
      LeafReplace(p, index, key());
      if (hint) hint->last_at = index;
      return old;
    }
    LeafRemove(p, index);
    at = index;
  }
  if (bp::Free(p) >= key_len_ + 2u) {
    LeafInsert(p, at, key());
    if (hint) hint->last_at = at;
  } else {
    // The leaf's part of the key space is cut in two.
    if (hint) {
      hint->page = 0;
      hint->checked = false;
      hint->last_at = -1;
    }
    SplitLeaf(leaf, at);
    if (split) *split = true;
  }
  return old;
}

void BTree::SplitLeaf(HeldPage& leaf, int at) {
  uint8_t* p = leaf.data();
  const size_t n = bp::Count(p);
  const size_t f = static_cast<size_t>(at);
  std::array<uint8_t, kPageBytes> copy;
  std::memcpy(copy.data(), p, kPageBytes);

  // The n old entries with the new one at f, all viewed in the copy.
  std::array<Bytes, (kPageBytes - bp::kLeafHeader) / 3 + 1> all;
  std::array<uint32_t, all.size()> cost;
  for (size_t i = 0, k = 0; i <= n; ++i) {
    Bytes e = i == f ? key() : bp::LeafEntry(copy.data(), k++);
    if (e.empty()) Damaged(leaf.page(), 2726);
    all[i] = e;
    cost[i] = static_cast<uint32_t>(e.size()) + 2;
  }

  // The links are checked before anything is written: a leaf linked to
  // itself would be split into a ring, and a damaged next leaf found after
  // the rewrite would leave P without the entries moved to R.
  uint32_t next = bp::LeafNext(p);
  if (next == leaf.page() || bp::LeafPrev(p) == leaf.page()) Damaged(leaf.page(), 2746);
  HeldPage after;
  if (next != 0) {
    after = container_.GetPage(PageAccess::kWrite, next);
    if (!bp::IsLeaf(after.data())) Damaged(next, 2727);
  }

  size_t s;  // entries [0, s) of the n + 1 stay in P
  bool append = next == 0 && f >= n;
  if (append) {
    s = n;  // the new entry opens a fresh leaf and nothing moves
  } else {
    uint32_t g = kPageBytes - (kPageBytes - bp::LeafLowest(p)) / 2;
    size_t j = 0;
    while (j < n && bp::LeafOffset(p, j) > g) ++j;
    size_t k = n - j + 1;
    s = k + (f < k ? 1 : 0);
  }
  s = ChooseSplit(std::span<const uint32_t>(cost.data(), n + 1), s, 1, n, 0, 0);

  HeldPage right = container_.NewPage();
  uint8_t* r = right.data();
  LeafInit(r);
  LeafWrite(r, std::span<const Bytes>(all.data() + s, n + 1 - s));
  if (!(append && s == n)) LeafWrite(p, std::span<const Bytes>(all.data(), s));

  sys::Put32(r + 12, leaf.page());
  sys::Put32(r + 16, next);
  if (next != 0) sys::Put32(after.data() + 12, right.page());
  sys::Put32(p + 16, right.page());

  uint8_t sep[kMaxEntryBytes];
  size_t sep_len = Key_MakeSeparator(desc_, bp::LeafEntry(p, s - 1), bp::LeafEntry(r, 0), sep);
  uint32_t right_page = right.page();
  after.Release();
  right.Release();
  leaf.Release();
  InsertIntoParents(Bytes(sep, sep_len), right_page);
}

void BTree::InsertIntoParents(Bytes sep_in, uint32_t right) {
  // The key travelling up lives in its own buffer: the pages it came from
  // are rewritten on the way.
  uint8_t up[kMaxEntryBytes];
  size_t up_len = sep_in.size();
  std::memcpy(up, sep_in.data(), up_len);
  for (;;) {
    if (path_.depth() == 0) {
      NewRoot(root_, Bytes(up, up_len), right);
      return;
    }
    BTreePath::Step step = path_[path_.depth() - 1];
    path_.Pop();
    HeldPage node = container_.GetPage(PageAccess::kWrite, step.page);
    uint8_t* p = node.data();
    if (!bp::IsNode(p) || !bp::NodeHeaderSound(p) || !bp::NodeOffsetsSound(p))
      Damaged(step.page, 2728);
    if (bp::Free(p) >= up_len + 8) {
      NodeInsert(p, step.child + 1u, Bytes(up, up_len), right);
      return;
    }

    // Node split over the n + 1 children with the pending one in place.
    const size_t n = bp::Count(p);
    const size_t c = step.child;
    std::array<uint8_t, kPageBytes> copy;
    std::memcpy(copy.data(), p, kPageBytes);
    std::array<Bytes, (kPageBytes - bp::kNodeHeader) / 9 + 2> keys;  // keys[s] = key s
    std::array<uint32_t, keys.size()> children;
    std::array<uint32_t, keys.size()> cost;
    children[0] = bp::NodeChild(copy.data(), 0);
    for (size_t s = 1, k = 1; s <= n; ++s) {
      if (s == c + 1) {
        keys[s] = Bytes(up, up_len);
        children[s] = right;
      } else {
        keys[s] = bp::NodeKey(copy.data(), k);
        children[s] = bp::NodeChild(copy.data(), k);
        if (keys[s].empty()) Damaged(step.page, 2729);
        ++k;
      }
      cost[s - 1] = static_cast<uint32_t>(keys[s].size()) + 8;
    }
    uint32_t g = kPageBytes - (kPageBytes - bp::NodeLowest(p)) / 2;
    size_t j = 0;
    while (j + 1 < n && bp::NodeKeyOffset(p, j + 1) > g) ++j;
    long m = static_cast<long>(n) - static_cast<long>(j) - 2;
    long u = static_cast<long>(c) < m ? m + 1 : m;
    // Children [0, u) stay, key u goes up, children [u, n] move right. In
    // the cost terms of ChooseSplit the left keeps keys 1 .. u-1 and the
    // right gets keys u+1 .. n: the key u itself is on neither side.
    size_t best = 0;
    {
      uint32_t best_max = UINT32_MAX;
      auto fits = [&](size_t uu, uint32_t* worst) {
        uint32_t l = 0, r = 0;
        for (size_t s = 1; s < uu; ++s) l += cost[s - 1];
        for (size_t s = uu + 1; s <= n; ++s) r += cost[s - 1];
        *worst = l > r ? l : r;
        return l <= bp::kEmptyFree && r <= bp::kEmptyFree;
      };
      uint32_t worst;
      if (u >= 1 && u <= static_cast<long>(n) && fits(static_cast<size_t>(u), &worst)) {
        best = static_cast<size_t>(u);
      } else {
        for (size_t uu = 1; uu <= n; ++uu)
          if (fits(uu, &worst) && worst < best_max) {
            best = uu;
            best_max = worst;
          }
      }
    }
    const size_t uu = best;
    HeldPage rnode = container_.NewPage();
    NodeWrite(rnode.data(), children[uu], std::span<const Bytes>(keys.data() + uu + 1, n - uu),
              std::span<const uint32_t>(children.data() + uu + 1, n - uu));
    uint8_t moving[kMaxEntryBytes];
    size_t moving_len = keys[uu].size();
    std::memcpy(moving, keys[uu].data(), moving_len);
    NodeWrite(p, children[0], std::span<const Bytes>(keys.data() + 1, uu - 1),
              std::span<const uint32_t>(children.data() + 1, uu - 1));
    std::memcpy(up, moving, moving_len);
    up_len = moving_len;
    right = rnode.page();
  }
}

bool BTree::Find(FieldDescriptor desc, void* record) { return FindState(desc, record) != kStateAbsent; }

uint16_t BTree::FindState(FieldDescriptor desc, void* record) {
  SetKey(desc, record, kMaskKey);
  HeldPage leaf;
  int index;
  if (Descend(PageAccess::kRead, leaf, &index) != 0) return kStateAbsent;
  Bytes e = bp::LeafEntry(leaf.data(), index);
  if (e.empty() || !Key_Unpack(record, desc, e)) Damaged(leaf.page(), 2730);
  return Key_EntryState(e);
}

bool BTree::Exists(FieldDescriptor desc, const void* record) {
  return GetState(desc, record) != kStateAbsent;
}

uint16_t BTree::GetState(FieldDescriptor desc, const void* record) {
  SetKey(desc, record, kMaskKey);
  HeldPage leaf;
  int index;
  if (Descend(PageAccess::kRead, leaf, &index) != 0) return kStateAbsent;
  return Key_EntryState(bp::LeafEntry(leaf.data(), index));
}

bool BTree::Delete(FieldDescriptor desc, const void* record) {
  SetKey(desc, record, kMaskReduced);
  HeldPage leaf;
  int index;
  if (Descend(PageAccess::kRead, leaf, &index) != 0) return false;
  container_.Hold(leaf, PageAccess::kWrite, leaf.page());
  uint8_t* p = leaf.data();
  if (!bp::LeafOffsetsSound(p)) Damaged(leaf.page(), 2748);
  LeafRemove(p, static_cast<size_t>(index));
  if (bp::Count(p) != 0) return true;
  // Pages are freed below: a remembered leaf could be one of them.
  ForgetRun();

  // An empty leaf leaves the chain and its parent.
  uint32_t prev = bp::LeafPrev(p), next = bp::LeafNext(p);
  if (prev != 0) {
    HeldPage h = container_.GetPage(PageAccess::kWrite, prev);
    if (!bp::IsLeaf(h.data())) Damaged(prev, 2739);
    sys::Put32(h.data() + 16, next);
  }
  if (next != 0) {
    HeldPage h = container_.GetPage(PageAccess::kWrite, next);
    if (!bp::IsLeaf(h.data())) Damaged(next, 2758);
    sys::Put32(h.data() + 12, prev);
  }
  container_.FreePage(leaf);
  if (path_.depth() == 0)
    SetRootPage(0);
  else
    RemoveFromParents();
  return true;
}

void BTree::RemoveFromParents() {
  while (path_.depth() > 0) {
    BTreePath::Step step = path_[path_.depth() - 1];
    path_.Pop();
    HeldPage node = container_.GetPage(PageAccess::kWrite, step.page);
    uint8_t* p = node.data();
    if (!bp::IsNode(p) || !bp::NodeHeaderSound(p) || !bp::NodeOffsetsSound(p) ||
        step.child >= bp::Count(p))
      Damaged(step.page, 2731);
    NodeRemoveChild(p, step.child);
    if (bp::Count(p) == 0) {  // the node goes too
      container_.FreePage(node);
      continue;
    }
    if (path_.depth() == 0 && bp::Count(p) == 1) {
      // A root with one child gives way to it; repeated while the new root
      // is again a node with a single child.
      uint32_t child = bp::NodeChild(p, 0);
      container_.FreePage(node);
      SetRootPage(child);
      for (size_t depth = 0;; ++depth) {
        if (depth >= kMaxDepth) Damaged(root_, 2735);
        HeldPage r = container_.GetPage(PageAccess::kRead, root_);
        if (!bp::IsNode(r.data()) || bp::Count(r.data()) != 1) break;
        child = bp::NodeChild(r.data(), 0);
        container_.Hold(r, PageAccess::kWrite, root_);
        container_.FreePage(r);
        SetRootPage(child);
      }
    }
    return;
  }
  SetRootPage(0);
}

bool BTree::EdgeLeaf(HeldPage& leaf, int* index, bool last) {
  *index = 0;
  if (root_ == 0) return false;
  uint32_t page = root_;
  for (size_t depth = 0;; ++depth) {
    container_.Hold(leaf, PageAccess::kRead, page);
    const uint8_t* p = leaf.data();
    if (bp::IsLeaf(p)) break;
    if (!bp::IsNode(p) || !bp::NodeHeaderSound(p) || depth >= kMaxDepth) Damaged(page, 2732);
    page = bp::NodeChild(p, last ? bp::Count(p) - 1u : 0u);
  }
  if (!bp::LeafHeaderSound(leaf.data())) Damaged(page, 2733);
  if (last) *index = static_cast<int>(bp::Count(leaf.data())) - 1;
  return true;
}

namespace {
enum WalkWhat { kCount, kMark, kDrop };
}

void BTree::Walk(uint32_t page, int what, std::span<uint8_t> map, uint8_t node_code, uint8_t leaf_flag,
                 uint32_t* count, std::unordered_set<uint32_t>& seen) {
  if (path_.depth() >= kMaxDepth) Damaged(page, 2736);
  // Every page of a tree has one parent: a page named twice (nodes whose
  // children share a page, with no cycle for the depth guard to find) would
  // make the walk exponential.
  if (!seen.insert(page).second) Damaged(page, 2747);
  HeldPage h = container_.GetPage(PageAccess::kRead, page);
  const uint8_t* p = h.data();
  const bool node = bp::IsNode(p);
  if (!node && !bp::IsLeaf(p)) return;  // not a B-tree page: left alone
  if (what == kMark && !map.empty()) {  // without a map only the entries are counted
    if (page >= map.size()) Damaged(page, 2737);
    map[page] = node ? node_code : static_cast<uint8_t>(node_code | leaf_flag);
  }
  if (!node) {
    // A count read from a damaged header would be reported as entries.
    if (!bp::LeafHeaderSound(p)) Damaged(page, 2751);
    if (what == kCount) ++*count;
    if (what == kMark) *count += bp::Count(p);
    if (what == kDrop) {
      container_.Hold(h, PageAccess::kWrite, page);
      container_.FreePage(h);
    }
    return;
  }
  if (!bp::NodeHeaderSound(p)) Damaged(page, 2738);
  // The node stays held (for reading) while its children are walked.
  size_t n = bp::Count(p);
  path_.Push({page, 0});
  for (size_t s = 0; s < n; ++s) Walk(bp::NodeChild(h.data(), s), what, map, node_code, leaf_flag, count, seen);
  path_.Pop();
  if (what == kDrop) {
    container_.Hold(h, PageAccess::kWrite, page);
    container_.FreePage(h);
  }
}

uint32_t BTree::CountLeafPages() {
  uint32_t count = 0;
  path_.Clear();
  std::unordered_set<uint32_t> seen;
  if (root_ != 0) Walk(root_, kCount, {}, 0, 0, &count, seen);
  return count;
}

void BTree::MarkPages(std::span<uint8_t> map, uint8_t node_code, uint8_t leaf_flag, uint32_t* entries) {
  path_.Clear();
  std::unordered_set<uint32_t> seen;
  if (root_ != 0) Walk(root_, kMark, map, node_code, leaf_flag, entries, seen);
}

void BTree::Drop() {
  ForgetRun();
  // A read-only walk first, so that a damaged tree is refused before any of
  // its pages is freed (the root would otherwise name freed pages).
  CountLeafPages();
  path_.Clear();
  uint32_t none = 0;
  std::unordered_set<uint32_t> seen;
  if (root_ != 0) Walk(root_, kDrop, {}, 0, 0, &none, seen);
  SetRootPage(0);
}

// ---- BTreeStoreRun ----

namespace {
std::atomic<bool> runs_enabled{true};
std::atomic<uint64_t> direct_stores{0};
}  // namespace

void BTreeStoreRun_SetEnabled(bool on) { runs_enabled.store(on, std::memory_order_relaxed); }
uint64_t BTreeStoreRun_DirectStores() { return direct_stores.load(std::memory_order_relaxed); }

BTreeStoreRun::BTreeStoreRun(Container& container)
    : container_(container), outer_(container.store_run()), on_(runs_enabled.load(std::memory_order_relaxed)) {
  if (on_) container.set_store_run(this);
}

BTreeStoreRun::~BTreeStoreRun() {
  if (on_) container_.set_store_run(outer_);
  // This run's stores split and filled leaves of the trees the outer run
  // remembers, behind its back: its leaves' bounds and checks are stale.
  if (outer_) outer_->Forget();
  direct_stores.fetch_add(direct_, std::memory_order_relaxed);
}

void BTreeStoreRun::Forget() noexcept {
  for (Leaf& l : leaves_) {
    l.page = 0;
    l.checked = false;
    l.last_at = -1;
  }
  // An outer run remembers leaves of the same trees.
  if (outer_) outer_->Forget();
}

BTreeStoreRun::Leaf& BTreeStoreRun::Of(uint16_t number) {
  for (Leaf& l : leaves_)
    if (l.number == number) return l;
  Leaf& l = leaves_.emplace_back();
  l.number = number;
  return l;
}

// ---- BTreeCursor ----

void BTreeCursor::Sound() const {
  if (!bp::IsLeaf(leaf_.data()) || !bp::LeafHeaderSound(leaf_.data()))
    tree_.Damaged(leaf_.page(), 2740);
}

std::span<const uint8_t> BTreeCursor::Entry() const {
  if (state_ != CursorState::kOnEntry) return {};
  Bytes e = bp::LeafEntry(leaf_.data(), static_cast<size_t>(index_));
  if (e.empty()) tree_.Damaged(leaf_.page(), 2741);
  return e;
}

int BTreeCursor::Start(FieldDescriptor desc, void* record, bool all_states, CursorStart start) {
  record_ = record;
  all_states_ = all_states;
  tree_.SetKey(desc, record, kMaskKey);
  if (start == CursorStart::kFirst) {
    First();
    return 0;
  }
  if (start == CursorStart::kLast) {
    Last();
    return 0;
  }
  unpacked_ = false;
  int cmp = tree_.Descend(PageAccess::kRead, leaf_, &index_);
  if (!leaf_.held()) {
    state_ = CursorState::kPastLast;
    return -cmp;
  }
  state_ = CursorState::kOnEntry;
  if (bp::Count(leaf_.data()) == 0) Step(true);
  return -cmp;
}

// The walk trusts only a chain that holds together: a leaf reached must link
// back to the one left, and every entry reached must lie beyond the one
// passed, within a leaf as across a crossing, so that any ring (even one
// whose crossings compare in order) meets an entry out of order. Empty
// leaves carry no entries to order them, so only so many are walked over in
// a row.
bool BTreeCursor::Step(bool forward) {
  uint8_t edge[kMaxEntryBytes];  // the last entry passed before a crossing
  size_t edge_len = 0;
  for (uint32_t crossed = 0;; ++crossed) {
    int n = static_cast<int>(bp::Count(leaf_.data()));
    if (forward ? index_ + 1 < n : index_ > 0) {
      // The entry left: the last one passed before a crossing, else the one
      // stood on in this leaf (none when the walk starts before the leaf's
      // first or after its last entry).
      Bytes passed(edge, edge_len);
      if (edge_len == 0 && index_ >= 0 && index_ < n) {
        passed = bp::LeafEntry(leaf_.data(), static_cast<size_t>(index_));
        if (passed.empty()) tree_.Damaged(leaf_.page(), 2749);
      }
      index_ += forward ? 1 : -1;
      FieldDescriptor desc = tree_.descriptor();
      if (!passed.empty() && desc != nullptr) {
        // Order is checked at every step, so that a ring whose crossings
        // compare in order still meets an entry out of order.
        Bytes e = Entry();
        if ((forward ? Key_CompareEntries(desc, passed, e) : Key_CompareEntries(desc, e, passed)) >= 0) {
          if (edge_len != 0) tree_.Damaged(leaf_.page(), 2743);
          tree_.Damaged(leaf_.page(), 2745);
        }
      }
      return true;
    }
    uint32_t from = leaf_.page();
    uint32_t to = forward ? bp::LeafNext(leaf_.data()) : bp::LeafPrev(leaf_.data());
    if (to == 0) {
      leaf_.Release();
      state_ = forward ? CursorState::kPastLast : CursorState::kBeforeFirst;
      return false;
    }
    if (crossed >= kMaxEmptyLeaves) tree_.Damaged(to, 2744);
    if (n > 0) {
      Bytes e = bp::LeafEntry(leaf_.data(), forward ? n - 1 : 0);
      if (e.empty() || e.size() > sizeof edge) tree_.Damaged(from, 2750);
      std::memcpy(edge, e.data(), e.size());
      edge_len = e.size();
    }
    tree_.container().Hold(leaf_, PageAccess::kReadWalk, to);
    Sound();
    if ((forward ? bp::LeafPrev(leaf_.data()) : bp::LeafNext(leaf_.data())) != from) tree_.Damaged(to, 2743);
    index_ = forward ? -1 : bp::Count(leaf_.data());
  }
}

void BTreeCursor::Skip(bool forward) {
  while (state_ == CursorState::kOnEntry && Hidden()) Step(forward);
}

bool BTreeCursor::End(bool last) {
  unpacked_ = false;
  leaf_.Release();
  if (!tree_.EdgeLeaf(leaf_, &index_, last)) {
    state_ = last ? CursorState::kBeforeFirst : CursorState::kPastLast;
    return false;
  }
  state_ = CursorState::kOnEntry;
  if (bp::Count(leaf_.data()) == 0) {  // not left by the engine, but walked over
    index_ = last ? 0 : -1;
    Step(!last);
  }
  Skip(!last);
  return state_ == CursorState::kOnEntry;
}

bool BTreeCursor::Move(bool forward) {
  unpacked_ = false;
  const CursorState before_end = forward ? CursorState::kBeforeFirst : CursorState::kPastLast;
  if (state_ == CursorState::kUnpositioned || state_ == before_end) return End(!forward);
  if (state_ != CursorState::kOnEntry) return false;  // past the end (before the first) it stays there
  Step(forward);
  Skip(forward);
  return state_ == CursorState::kOnEntry;
}

bool BTreeCursor::Seek(const void* record, bool backwards) {
  unpacked_ = false;
  tree_.SetKey(tree_.descriptor(), record, kMaskKey);
  int cmp = tree_.Descend(PageAccess::kRead, leaf_, &index_);
  if (!leaf_.held()) {
    state_ = backwards ? CursorState::kBeforeFirst : CursorState::kPastLast;
    return false;
  }
  state_ = CursorState::kOnEntry;
  bool empty_leaf = bp::Count(leaf_.data()) == 0;
  bool exact = cmp == 0 && !empty_leaf;
  if (empty_leaf) index_ = backwards ? 0 : -1;
  // Forwards the first entry not below the key, backwards the last not above.
  if (empty_leaf || (backwards ? cmp < 0 : cmp > 0)) Step(!backwards);
  Skip(!backwards);
  return exact;
}

void* BTreeCursor::Current() {
  if (state_ != CursorState::kOnEntry || !record_) return nullptr;
  if (!unpacked_) {
    if (!Key_Unpack(record_, tree_.descriptor(), Entry())) tree_.Damaged(leaf_.page(), 2742);
    unpacked_ = true;
  }
  return record_;
}

int BTreeCursor::Compare(const BTreeCursor& other) const {
  bool on = state_ == CursorState::kOnEntry, other_on = other.state_ == CursorState::kOnEntry;
  if (on && other_on) return Key_CompareEntries(tree_.descriptor(), Entry(), other.Entry());
  if (!on && other_on) return state_ == CursorState::kBeforeFirst ? -1 : 1;
  if (on && !other_on) return other.state_ == CursorState::kBeforeFirst ? 1 : -1;
  return static_cast<int>(state_) - static_cast<int>(other.state_);
}

int BTreeCursor::CompareItem(const void* record) const {
  if (state_ != CursorState::kOnEntry) return record ? 1 : 0;
  if (!record) return -1;
  return -Key_CompareItem(record, tree_.descriptor(), Entry());
}

void BTreeCursor::Reset() {
  leaf_.Release();
  unpacked_ = false;
  state_ = CursorState::kPastLast;
}

}  // namespace kelto::store

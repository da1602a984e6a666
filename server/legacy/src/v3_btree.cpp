// Paged B-trees: search, insertion with splits, deletion with page release,
// cursors, the merged cursor and walks.
// Locations 5060-5079.
#include "server/legacy/v3_btree.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Checked views of tree pages ----

// A leaf whose type and count were checked; every entry it hands out is
// checked to lie inside the page (a page fully checked, CheckLeaf, passes
// these too).
struct Leaf {
  const uint8_t* p;
  int n;
  const V3PageContainer* c = nullptr;  // for the damage of an entry out of place
  uint32_t page = 0;
  uint16_t Offset(int i) const { return sys::Get16(p + kV3LeafHeader + 2 * i); }
  // Entries are packed from the page end downwards, so entry i ends where entry i - 1 begins. With
  // offsets 4000 and 3950, entry 1 is the 50 bytes from 3950. Without a container a bad entry
  // gives an empty span instead of an error.
  std::span<const uint8_t> Entry(int i) const {
    uint32_t begin = Offset(i);
    uint32_t end = i == 0 ? kV3PageBytes : Offset(i - 1);
    if (begin >= end || end > kV3PageBytes || begin < kV3LeafHeader + 2u * n) {
      if (c != nullptr) V3Page_Damaged(*c, page);
      return {};
    }
    return {p + begin, end - begin};
  }
  uint32_t Prev() const { return sys::Get32(p + 12); }
  uint32_t Next() const { return sys::Get32(p + 16); }
};

// A node of c children has c - 1 keys, key i lying between child i and child i + 1. The last slot
// has no key and stores kV3PageBytes as its offset.
struct Node {
  const uint8_t* p;
  int c;
  const V3PageContainer* owner = nullptr;  // for the damage of a key out of place
  uint32_t page = 0;
  uint32_t Child(int i) const { return sys::Get32(p + kV3NodeHeader + kV3NodeSlot * i); }
  uint16_t KeyOffset(int i) const { return sys::Get16(p + kV3NodeHeader + kV3NodeSlot * i + 4); }
  std::span<const uint8_t> Key(int i) const {
    uint32_t begin = KeyOffset(i);
    uint32_t end = i == 0 ? kV3PageBytes : KeyOffset(i - 1);
    if (begin >= end || end > kV3PageBytes || begin < kV3NodeHeader + kV3NodeSlot * static_cast<uint32_t>(c)) {
      if (owner != nullptr) V3Page_Damaged(*owner, page);
      return {};
    }
    return {p + begin, end - begin};
  }
};

// The checks a read needs before it searches a page: its type and count.
// The entries and keys it probes are checked as they are taken.
Leaf LightLeaf(const V3PageContainer& c, const V3PageRef& ref) {
  const uint8_t* p = ref.data;
  int n = sys::Get16(p + 8);
  if (sys::Get16(p + 6) != kV3PageLeaf || kV3LeafHeader + 2u * n > kV3PageBytes) V3Page_Damaged(c, ref.page);
  return Leaf{p, n, &c, ref.page};
}

Node LightNode(const V3PageContainer& c, const V3PageRef& ref) {
  const uint8_t* p = ref.data;
  int n = sys::Get16(p + 8);
  // The order of these tests matters: the slots must be known to lie inside the page before the
  // last one is read.
  if (sys::Get16(p + 6) != kV3PageNode || n < 1 ||
      kV3NodeHeader + kV3NodeSlot * static_cast<uint32_t>(n) > kV3PageBytes ||
      Node{p, n}.KeyOffset(n - 1) != kV3PageBytes) {
    V3Page_Damaged(c, ref.page);
  }
  return Node{p, n, &c, ref.page};
}

uint16_t PageType(const uint8_t* p) { return sys::Get16(p + 6); }

// Checks the whole leaf, which Store and Delete need before they move its bytes. Offsets must fall
// strictly, so each entry has at least one byte, and none may reach into the slots. Zero links
// pass, since they mean no neighbour.
Leaf CheckLeaf(const V3PageContainer& c, const V3PageRef& ref, uint32_t limit) {
  const uint8_t* p = ref.data;
  if (PageType(p) != kV3PageLeaf) V3Page_Damaged(c, ref.page);
  int n = sys::Get16(p + 8);
  if (kV3LeafHeader + 2u * n > kV3PageBytes) V3Page_Damaged(c, ref.page);
  Leaf leaf{p, n, &c, ref.page};
  uint32_t end = kV3PageBytes;
  for (int i = 0; i < n; ++i) {
    uint32_t off = leaf.Offset(i);
    if (off >= end || off < kV3LeafHeader + 2u * n) V3Page_Damaged(c, ref.page);
    end = off;
  }
  // The stored free count is two below the real gap between slots and entries: a gap of 100 bytes
  // is stored as 98. Code that changes a leaf must keep it so.
  if (sys::Get16(p + 10) + 2u != end - (kV3LeafHeader + 2u * n)) V3Page_Damaged(c, ref.page);
  if (leaf.Prev() >= limit || leaf.Next() >= limit || leaf.Next() == ref.page || leaf.Prev() == ref.page) {
    V3Page_Damaged(c, ref.page);
  }
  return leaf;
}

Node CheckNode(const V3PageContainer& c, const V3PageRef& ref, uint32_t limit) {
  const uint8_t* p = ref.data;
  if (PageType(p) != kV3PageNode) V3Page_Damaged(c, ref.page);
  int n = sys::Get16(p + 8);
  if (n < 1 || kV3NodeHeader + kV3NodeSlot * static_cast<uint32_t>(n) > kV3PageBytes) V3Page_Damaged(c, ref.page);
  Node node{p, n, &c, ref.page};
  const uint32_t slots_end = kV3NodeHeader + kV3NodeSlot * n;
  uint32_t end = kV3PageBytes;
  for (int i = 0; i + 1 < n; ++i) {
    uint32_t off = node.KeyOffset(i);
    if (off >= end || off < slots_end) V3Page_Damaged(c, ref.page);
    end = off;
  }
  if (node.KeyOffset(n - 1) != kV3PageBytes) V3Page_Damaged(c, ref.page);
  // Unlike a leaf, a node stores its exact gap.
  if (sys::Get16(p + 10) != end - slots_end) V3Page_Damaged(c, ref.page);
  for (int i = 0; i < n; ++i) {
    uint32_t child = node.Child(i);
    if (child == 0 || child >= limit || child == ref.page) V3Page_Damaged(c, ref.page);
  }
  return node;
}

// ---- Page builders ----

size_t LeafBytes(const std::vector<Bytes>& entries) {
  size_t n = 0;
  for (const Bytes& e : entries) n += e.size() + 2;
  return n;
}

bool LeafFits(const std::vector<Bytes>& entries) { return LeafBytes(entries) <= kV3LeafEmptyFree; }

// Rebuilds all but the first six bytes, which stay as they are. The entries are copies, so they
// may come from this same page. The caller must have made sure that they fit, or the free count
// wraps.
void WriteLeaf(uint8_t* p, const std::vector<Bytes>& entries, uint32_t prev, uint32_t next) {
  std::memset(p + 6, 0, kV3PageBytes - 6);
  sys::Put16(p + 6, kV3PageLeaf);
  sys::Put16(p + 8, static_cast<uint16_t>(entries.size()));
  sys::Put16(p + 10, static_cast<uint16_t>(kV3LeafEmptyFree - LeafBytes(entries)));
  sys::Put32(p + 12, prev);
  sys::Put32(p + 16, next);
  uint32_t end = kV3PageBytes;
  for (size_t i = 0; i < entries.size(); ++i) {
    end -= static_cast<uint32_t>(entries[i].size());
    std::memcpy(p + end, entries[i].data(), entries[i].size());
    sys::Put16(p + kV3LeafHeader + 2 * i, static_cast<uint16_t>(end));
  }
}

size_t NodeBytes(const std::vector<uint32_t>& children, const std::vector<Bytes>& keys) {
  size_t n = kV3NodeHeader + kV3NodeSlot * children.size();
  for (const Bytes& k : keys) n += k.size();
  return n;
}

// Expects one key fewer than children; the slot left without a key gets the offset that LightNode
// and CheckNode insist on.
void WriteNode(uint8_t* p, const std::vector<uint32_t>& children, const std::vector<Bytes>& keys) {
  std::memset(p + 6, 0, kV3PageBytes - 6);
  sys::Put16(p + 6, kV3PageNode);
  sys::Put16(p + 8, static_cast<uint16_t>(children.size()));
  sys::Put16(p + 10, static_cast<uint16_t>(kV3PageBytes - NodeBytes(children, keys)));
  uint32_t end = kV3PageBytes;
  for (size_t i = 0; i < children.size(); ++i) {
    uint8_t* slot = p + kV3NodeHeader + kV3NodeSlot * i;
    sys::Put32(slot, children[i]);
    if (i < keys.size()) {
      end -= static_cast<uint32_t>(keys[i].size());
      std::memcpy(p + end, keys[i].data(), keys[i].size());
      sys::Put16(slot + 4, static_cast<uint16_t>(end));
    } else {
      sys::Put16(slot + 4, static_cast<uint16_t>(kV3PageBytes));
    }
  }
}

std::vector<Bytes> LeafEntries(const Leaf& leaf) {
  std::vector<Bytes> out;
  out.reserve(leaf.n + 1);
  for (int i = 0; i < leaf.n; ++i) {
    auto e = leaf.Entry(i);
    out.emplace_back(e.begin(), e.end());
  }
  return out;
}

void ReadNode(const Node& node, std::vector<uint32_t>& children, std::vector<Bytes>& keys) {
  children.clear();
  keys.clear();
  for (int i = 0; i < node.c; ++i) {
    children.push_back(node.Child(i));
    if (i + 1 < node.c) {
      auto k = node.Key(i);
      keys.emplace_back(k.begin(), k.end());
    }
  }
}

// Runs a tree operation, turning a stored form that does not parse into the
// corruption message of the page it came from.
template <class F>
auto Guarded(const V3PageContainer& c, const uint32_t& page, F&& f) {
  try {
    return f();
  } catch (const V3FormError&) {
    V3Page_Damaged(c, page);
  }
}

}  // namespace

// The state is the entry's last byte. An entry is hidden when the bit of value 2 is set and that
// of value 1 is not: state 2 is hidden, while 0, 1 and 3 are not.
bool V3Entry_Hidden(std::span<const uint8_t> entry, uint16_t mode) {
  if (mode == kV3ModeFile || entry.empty()) return false;
  uint8_t state = entry.back();
  return (state & 2) != 0 && (state & 1) == 0;
}

V3BTree::V3BTree(V3PageContainer& container, uint16_t root_id, const V3LayoutPair* layout)
    : container_(container), root_id_(root_id), layout_(layout) {}

// Goes from the root to one leaf and leaves it held for reading, or holds nothing when the tree is
// empty. path, if given, gets each node passed and the child taken, root first; Store and Delete
// climb back through it.
void V3BTree::Descend(const V3Record& record, bool strict, V3PageRef& leaf, std::vector<PathEntry>* path) {
  uint32_t page = root();
  const uint32_t limit = container_.PageLimit();
  if (page == 0 || page >= limit) {
    if (page != 0) V3Page_Damaged(container_, page);
    leaf.Release();
    return;
  }
  for (size_t depth = 0;; ++depth) {
    container_.GetPage(kV3PageRead, page, leaf);
    if (PageType(leaf.data) == kV3PageLeaf) {
      LightLeaf(container_, leaf);
      return;
    }
    // Stops child links that lead round in a circle.
    if (depth >= kV3TreeDepthMax) V3Page_Damaged(container_, page);
    Node node = LightNode(container_, leaf);
    // The child: the number of keys the record is above (strict) or at or
    // above (the stored tree's own rule).
    int low = 0, high = node.c - 1;
    // With keys 10, 20, 20, 30 and record 20, the strict search takes child 1, left of the equal
    // keys, and the other takes child 3. The result is at most c - 1, so it names an existing
    // child.
    while (low < high) {
      int mid = (low + high) / 2;
      int cmp = Guarded(container_, page, [&] { return record.CompareWithKey(node.Key(mid)); });
      if (cmp > 0 || (!strict && cmp == 0)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    if (path != nullptr) path->push_back({page, static_cast<size_t>(low)});
    const uint32_t child = node.Child(low);
    if (child == 0 || child >= limit || child == page) V3Page_Damaged(container_, page);
    page = child;
  }
}

// Gives the first entry not below the record, or the count if all are below. The page's type and
// count must have been checked before.
size_t V3BTree::LowerBound(const V3Record& record, const uint8_t* p, uint32_t page) {
  Leaf leaf{p, static_cast<int>(sys::Get16(p + 8)), &container_, page};
  int low = 0, high = leaf.n;
  while (low < high) {
    int mid = (low + high) / 2;
    int cmp = Guarded(container_, page, [&] { return record.CompareWithKey(leaf.Entry(mid)); });
    if (cmp > 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return static_cast<size_t>(low);
}

// Looks in a single leaf: a position past its end means not found. On a match the record is
// overwritten from the stored entry.
bool V3BTree::Find(V3Record& record) {
  V3PageRef leaf;
  Descend(record, false, leaf, nullptr);
  if (!leaf.held()) return false;
  size_t i = LowerBound(record, leaf.data, leaf.page);
  Leaf view{leaf.data, static_cast<int>(sys::Get16(leaf.data + 8)), &container_, leaf.page};
  if (i >= static_cast<size_t>(view.n)) return false;
  return Guarded(container_, leaf.page, [&] {
    auto entry = view.Entry(static_cast<int>(i));
    if (record.CompareWithKey(entry) != 0) return false;
    record.Unpack(entry);
    return true;
  });
}

bool V3BTree::Exists(const V3Record& record) {
  V3Record copy = record;
  return Find(copy);
}

// Applies the state rule of V3Entry_Hidden, but without its exception for kV3ModeFile. A hidden
// entry still fills the record, though the result is false.
bool V3BTree::FindVisible(V3Record& record) {
  if (!Find(record)) return false;
  return (record.state & 2) == 0 || (record.state & 1) != 0;
}

// Adds the record even if an equal one exists; a caller that wants one entry per key must remove
// the old one first, as Replace does. The new entry goes before any equal ones in its leaf.
void V3BTree::Store(const V3Record& record) {
  Bytes packed(record.StoredSize());
  record.Pack(packed.data());
  if (packed.size() > kV3EntryMax) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5060, kV3MsgRecordTooLarge);
  }
  if (root() == 0) {
    V3PageRef page;
    container_.NewPage(page);
    WriteLeaf(page.data, {packed}, 0, 0);
    SetRoot(page.page);
    return;
  }
  std::vector<PathEntry> path;
  V3PageRef leaf;
  Descend(record, false, leaf, &path);
  const uint32_t page = leaf.page;
  size_t pos = LowerBound(record, leaf.data, page);
  container_.GetPage(kV3PageWrite, page, leaf);
  Leaf view = CheckLeaf(container_, leaf, container_.PageLimit());
  const uint32_t prev = view.Prev(), next = view.Next();
  const size_t n = static_cast<size_t>(view.n);
  // The extra two bytes are for the new offset slot.
  if (sys::Get16(leaf.data + 10) >= packed.size() + 2) {
    // Room: the entries from the position on move down by the new length.
    uint8_t* p = leaf.data;
    // For example, with offsets 4000, 3900, 3800 and a 50-byte entry for position 1, the bytes
    // from 3800 to 4000 move down to 3750, the new entry starts at 3950, and the offsets become
    // 4000, 3950, 3850, 3750.
    const uint32_t len = static_cast<uint32_t>(packed.size());
    const uint32_t lowest = n == 0 ? kV3PageBytes : view.Offset(static_cast<int>(n) - 1);
    const uint32_t end = pos == 0 ? kV3PageBytes : view.Offset(static_cast<int>(pos) - 1);
    std::memmove(p + lowest - len, p + lowest, end - lowest);
    std::memcpy(p + end - len, packed.data(), len);
    // Runs from the top slot down, so each offset is read before its slot is overwritten.
    for (size_t i = n; i > pos; --i) {
      sys::Put16(p + kV3LeafHeader + 2 * i, static_cast<uint16_t>(sys::Get16(p + kV3LeafHeader + 2 * (i - 1)) - len));
    }
    sys::Put16(p + kV3LeafHeader + 2 * pos, static_cast<uint16_t>(end - len));
    sys::Put16(p + 8, static_cast<uint16_t>(n + 1));
    sys::Put16(p + 10, static_cast<uint16_t>(sys::Get16(p + 10) - len - 2));
    return;
  }
  std::vector<Bytes> entries = LeafEntries(view);
  // Split. Appending after the last entry of the last leaf moves nothing.
  size_t split;  // entries of the combined list that stay
  if (next == 0 && pos == n) {
    // Only the new entry goes to the new page, so records stored in rising order leave well-filled
    // leaves behind.
    split = n;
  } else {
    // Splits by bytes, not by number of entries. With a lowest offset of 100, middle is 2048 + 50
    // = 2098, and k counts the entries that start above it. A new entry that falls among those
    // makes the left side one longer.
    const uint32_t middle = 2048 + (view.Offset(view.n - 1) + 1u) / 2;
    size_t k = 0;
    while (k < n && view.Offset(static_cast<int>(k)) > middle) ++k;
    split = pos < k ? k + 1 : k;
  }
  entries.insert(entries.begin() + static_cast<long>(pos), std::move(packed));
  split = std::clamp<size_t>(split, 1, n);
  auto fits = [&](size_t s) {
    std::vector<Bytes> left(entries.begin(), entries.begin() + static_cast<long>(s));
    std::vector<Bytes> right(entries.begin() + static_cast<long>(s), entries.end());
    return std::pair<bool, bool>(LeafFits(left), LeafFits(right));
  };
  for (auto f = fits(split); !f.first || !f.second; f = fits(split)) {
    if (!f.first && split > 1) {
      --split;
    } else if (!f.second && split < n) {
      ++split;
    } else {
      break;
    }
  }
  // Equal keys stay on one side where they can, so that every entry of a
  // right-hand page is at or above its separator and none of the left's is.
  auto equal_at = [&](size_t s) {
    return Guarded(container_, page, [&] {
      return V3Layout_CompareKeys(layout_, entries[s - 1], entries[s]) == 0;
    });
  };
  if (equal_at(split)) {
    // Tries the start of the run of equal keys, then its end. For A B B B C split at 2, the start
    // is 1. For B B C split at 1, the run begins the list, so the split moves to 2.
    size_t s = split;
    while (s > 1 && equal_at(s)) --s;
    if (equal_at(s)) {
      s = split;
      while (s + 1 < entries.size() && equal_at(s)) ++s;
    }
    // The split moves only if both halves still fit; otherwise equal keys stay divided between two
    // leaves, which the strict descent of a cursor allows for.
    auto f = fits(s);
    if (!equal_at(s) && f.first && f.second) split = s;
  }
  std::vector<Bytes> left(entries.begin(), entries.begin() + static_cast<long>(split));
  std::vector<Bytes> right(entries.begin() + static_cast<long>(split), entries.end());
  V3PageRef fresh;
  container_.NewPage(fresh);
  const uint32_t right_page = fresh.page;
  // The left half keeps its page number, so the parent's child link and the previous leaf's next
  // link stay right. Only the following leaf has to be told of its new neighbour.
  WriteLeaf(leaf.data, left, prev, right_page);
  WriteLeaf(fresh.data, right, page, next);
  if (next != 0) {
    V3PageRef after;
    container_.GetPage(kV3PageWrite, next, after);
    CheckLeaf(container_, after, container_.PageLimit());
    sys::Put32(after.data + 12, right_page);
  }
  Bytes separator(right.front().size() + 1);
  separator.resize(Guarded(container_, page, [&] {
    return V3Layout_Separator(layout_, left.back(), right.front(), separator.data());
  }));
  leaf.Release();
  fresh.Release();
  InsertIntoParent(path, page, std::move(separator), right_page);
}

// Adds right just after left in the parent, with key between them, and splits the parent in turn
// when it is full. An empty path means left was the root, so a new root is put above both and the
// tree grows a level.
void V3BTree::InsertIntoParent(std::vector<PathEntry>& path, uint32_t left, Bytes key, uint32_t right) {
  if (path.empty()) {
    V3PageRef root_page;
    container_.NewPage(root_page);
    WriteNode(root_page.data, {left, right}, {key});
    SetRoot(root_page.page);
    return;
  }
  PathEntry parent = path.back();
  path.pop_back();
  V3PageRef ref;
  container_.GetPage(kV3PageWrite, parent.page, ref);
  Node node = CheckNode(container_, ref, container_.PageLimit());
  std::vector<uint32_t> children;
  std::vector<Bytes> keys;
  ReadNode(node, children, keys);
  if (parent.child >= children.size() || children[parent.child] != left) V3Page_Damaged(container_, parent.page);
  children.insert(children.begin() + static_cast<long>(parent.child) + 1, right);
  keys.insert(keys.begin() + static_cast<long>(parent.child), std::move(key));
  if (NodeBytes(children, keys) <= kV3PageBytes) {
    WriteNode(ref.data, children, keys);
    return;
  }
  // Split the node: the left keeps m children, the key between moves up.
  size_t total = NodeBytes(children, keys);
  size_t m = 1, used = kV3NodeHeader + kV3NodeSlot;
  while (m + 1 < children.size() && used + keys[m - 1].size() + kV3NodeSlot < total / 2) {
    used += keys[m - 1].size() + kV3NodeSlot;
    ++m;
  }
  std::vector<uint32_t> lc(children.begin(), children.begin() + static_cast<long>(m));
  std::vector<Bytes> lk(keys.begin(), keys.begin() + static_cast<long>(m) - 1);
  // With 5 children, 4 keys and m = 3, the left node gets children 0 to 2 with keys 0 and 1, key 2
  // moves up and stays in neither half, and the right node gets children 3 and 4 with key 3.
  Bytes up = keys[m - 1];
  std::vector<uint32_t> rc(children.begin() + static_cast<long>(m), children.end());
  std::vector<Bytes> rk(keys.begin() + static_cast<long>(m), keys.end());
  V3PageRef fresh;
  container_.NewPage(fresh);
  WriteNode(ref.data, lc, lk);
  WriteNode(fresh.data, rc, rk);
  const uint32_t right_node = fresh.page;
  ref.Release();
  fresh.Release();
  InsertIntoParent(path, parent.page, std::move(up), right_node);
}

// Removes one entry, the first in its leaf that equals the record. False means that nothing was
// changed.
bool V3BTree::Delete(const V3Record& record) {
  std::vector<PathEntry> path;
  V3PageRef leaf;
  Descend(record, false, leaf, &path);
  if (!leaf.held()) return false;
  const uint32_t page = leaf.page;
  size_t i = LowerBound(record, leaf.data, page);
  Leaf view = CheckLeaf(container_, leaf, container_.PageLimit());
  if (i >= static_cast<size_t>(view.n)) return false;
  if (Guarded(container_, page, [&] { return record.CompareWithKey(view.Entry(static_cast<int>(i))); }) != 0) {
    return false;
  }
  container_.GetPage(kV3PageWrite, page, leaf);
  view = CheckLeaf(container_, leaf, container_.PageLimit());
  const uint32_t prev = view.Prev(), next = view.Next();
  if (view.n > 1) {
    // The entries after it move up over its bytes.
    uint8_t* p = leaf.data;
    // With offsets 4000, 3900, 3800, deleting entry 1 moves the 100 bytes at 3800 up to 3900; slot
    // 1 then holds 3900 and slot 2 is cleared.
    const int n = view.n;
    const uint32_t off = view.Offset(static_cast<int>(i));
    const uint32_t end = i == 0 ? kV3PageBytes : view.Offset(static_cast<int>(i) - 1);
    const uint32_t len = end - off;
    const uint32_t lowest = view.Offset(n - 1);
    std::memmove(p + lowest + len, p + lowest, off - lowest);
    for (int j = static_cast<int>(i); j + 1 < n; ++j) {
      sys::Put16(p + kV3LeafHeader + 2 * j, static_cast<uint16_t>(sys::Get16(p + kV3LeafHeader + 2 * (j + 1)) + len));
    }
    sys::Put16(p + kV3LeafHeader + 2 * (n - 1), 0);
    sys::Put16(p + 8, static_cast<uint16_t>(n - 1));
    sys::Put16(p + 10, static_cast<uint16_t>(sys::Get16(p + 10) + len + 2));
    return true;
  }
  // The leaf is empty: it goes, and its neighbours are linked to each other.
  container_.FreePage(leaf);
  if (prev != 0) {
    V3PageRef before;
    container_.GetPage(kV3PageWrite, prev, before);
    CheckLeaf(container_, before, container_.PageLimit());
    sys::Put32(before.data + 16, next);
  }
  if (next != 0) {
    V3PageRef after;
    container_.GetPage(kV3PageWrite, next, after);
    CheckLeaf(container_, after, container_.PageLimit());
    sys::Put32(after.data + 12, prev);
  }
  if (path.empty()) {
    SetRoot(0);
    return true;
  }
  RemoveFromParent(path);
  CollapseRoot();
  return true;
}

// Climbs only as long as nodes become empty. A node left with one child and no key is a valid form
// and stays.
void V3BTree::RemoveFromParent(std::vector<PathEntry>& path) {
  while (!path.empty()) {
    PathEntry parent = path.back();
    path.pop_back();
    V3PageRef ref;
    container_.GetPage(kV3PageWrite, parent.page, ref);
    Node node = CheckNode(container_, ref, container_.PageLimit());
    std::vector<uint32_t> children;
    std::vector<Bytes> keys;
    ReadNode(node, children, keys);
    if (parent.child >= children.size()) V3Page_Damaged(container_, parent.page);
    children.erase(children.begin() + static_cast<long>(parent.child));
    if (!keys.empty()) {
      // The key to the right of the removed child goes, or for the last child the one before it.
      // Of 3 children and 2 keys, removing child 0 drops key 0 and removing child 2 drops key 1.
      size_t k = parent.child < keys.size() ? parent.child : keys.size() - 1;
      keys.erase(keys.begin() + static_cast<long>(k));
    }
    if (!children.empty()) {
      WriteNode(ref.data, children, keys);
      return;
    }
    // A node left without children goes too.
    container_.FreePage(ref);
    if (path.empty()) SetRoot(0);
  }
}

// As long as the root is a node with a single child, that child becomes the root, so a chain of
// such nodes goes in one call. The child's number is read before the page is freed.
void V3BTree::CollapseRoot() {
  for (;;) {
    uint32_t page = root();
    if (page == 0) return;
    V3PageRef ref;
    container_.GetPage(kV3PageRead, page, ref);
    if (PageType(ref.data) != kV3PageNode) return;
    Node node = CheckNode(container_, ref, container_.PageLimit());
    if (node.c != 1) return;
    uint32_t child = node.Child(0);
    container_.GetPage(kV3PageWrite, page, ref);
    container_.FreePage(ref);
    SetRoot(child);
  }
}

// Stores the record with state 1 if its key is new and 3 if it replaces an entry; neither state is
// hidden. The old entry must go first, because Store would add a second one beside it.
void V3BTree::Replace(V3Record& record) {
  record.state = 1;
  if (Exists(record)) {
    record.state += 2;
    Delete(record);
  }
  Store(record);
}

// The visitor steers the walk: it returns 0 to stop, or the number of entries to move, negative
// for backwards. moved tells it how many steps were really made, and is 1 on the first call.
void V3BTree::Walk(int start, V3Record& record, const Visitor& visitor) {
  V3Cursor cursor(*this, record.mode);
  V3Record key = record;
  int found = cursor.Open(start, start == kV3AtKey ? &key : nullptr);
  if (found < 0) cursor.Next();  // every entry lies below the key
  if (!cursor.on_entry()) return;
  int moved = 1;
  for (;;) {
    cursor.Current(record);
    bool changed = false;
    const int step = visitor(record, moved, changed);
    if (changed) {
      // The bytes go back in place, so the size must not change. Nothing is sorted again either,
      // so a visitor must leave the entry's order among its neighbours as it was.
      if (record.StoredSize() != cursor.Entry().size()) {
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5061, kV3MsgBadArguments);
      }
      const size_t offset = cursor.entry_offset();
      V3PageRef ref;
      container_.GetPage(kV3PageWrite, cursor.leaf_page(), ref);
      record.Pack(ref.data + offset);
      ref.Release();
      cursor.Reload();
    }
    if (step == 0) return;
    const int want = step > 0 ? step : -step;
    moved = 0;
    while (moved < want && (step > 0 ? cursor.Next() : cursor.Prev())) ++moved;
    if (moved < want) {
      // An end came first: once more on the last entry reached, then stop.
      if (step > 0) {
        // With a step of 5 and two entries left, the cursor runs off the end, comes back to the
        // last entry, and the visitor sees it with moved at 2. What it returns then is not used.
        cursor.Prev();
      } else {
        cursor.Next();
      }
      if (cursor.on_entry()) {
        cursor.Current(record);
        bool ignored = false;
        visitor(record, moved, ignored);
      }
      return;
    }
  }
}

// ---- Cursors ----

V3Cursor::V3Cursor(V3BTree& tree, uint16_t mode) : tree_(tree), mode_(mode) {}

// A negative index counts from the end: -1 in a leaf of 5 entries is 4. The full check here is why
// the cursor can build its later Leaf views without a container.
void V3Cursor::Load(uint32_t page, int index_from_end) {
  V3PageContainer& c = tree_.container();
  c.GetPage(kV3PageRead, page, leaf_);
  Leaf leaf = CheckLeaf(c, leaf_, c.PageLimit());
  count_ = leaf.n;
  index_ = index_from_end < 0 ? count_ + index_from_end : index_from_end;
}

void V3Cursor::Crossing(int direction) {
  // A turn starts the count afresh, so going to and fro over one boundary does not add up to
  // damage.
  if (direction != direction_) {
    direction_ = direction;
    crossed_ = 0;
  }
  // Equal keys may run across leaves, so order alone cannot show a ring of
  // leaves linked consistently both ways; their number can.
  if (++crossed_ > tree_.container().PageLimit()) V3Page_Damaged(tree_.container(), leaf_.page);
}

// Returns 1 when the cursor stands on an entry above the key, -1 when all entries are below it,
// with the cursor on the last one, and 0 otherwise, also for an empty tree.
int V3Cursor::Open(int start, const V3Record* key) {
  leaf_.Release();
  index_ = -1;
  count_ = 0;
  direction_ = 0;
  crossed_ = 0;
  V3PageContainer& c = tree_.container();
  uint32_t page = tree_.root();
  if (page == 0) return 0;
  if (start == kV3AtKey && key != nullptr) {
    // The strict descent goes left of separators equal to the key, so a run of equal keys spread
    // over several leaves is entered at its start.
    tree_.Descend(*key, true, leaf_, nullptr);
    const uint32_t here = leaf_.page;
    size_t i = tree_.LowerBound(*key, leaf_.data, here);
    Load(here, static_cast<int>(i));
    if (index_ >= count_) {
      // Every entry of this leaf is below the key: the next leaf's first.
      if (!Next()) {
        Open(kV3AtLast);
        return on_entry() ? -1 : 0;
      }
    }
    return Guarded(c, leaf_.page, [&] { return key->CompareWithKey(Entry()) < 0 ? 1 : 0; });
  }
  // Down the first or the last children.
  const uint32_t limit = c.PageLimit();
  for (size_t depth = 0;; ++depth) {
    c.GetPage(kV3PageRead, page, leaf_);
    if (PageType(leaf_.data) == kV3PageLeaf) break;
    if (depth >= kV3TreeDepthMax) V3Page_Damaged(c, page);
    Node node = CheckNode(c, leaf_, limit);
    page = node.Child(start == kV3AtLast ? node.c - 1 : 0);
  }
  Load(page, start == kV3AtLast ? -1 : 0);
  return 0;
}

bool V3Cursor::Current(V3Record& record) const {
  if (!on_entry()) return false;
  record.mode = mode_;
  Guarded(tree_.container(), leaf_.page, [&] { return record.Unpack(Entry()); });
  return true;
}

std::span<const uint8_t> V3Cursor::Entry() const {
  if (!on_entry()) return {};
  return Leaf{leaf_.data, count_}.Entry(index_);
}

// Running off the end keeps the last leaf held with index_ at count_, so Prev can step back onto
// the last entry. Prev leaves -1 at the front in the same way.
bool V3Cursor::Next() {
  if (!leaf_.held()) return false;
  if (index_ + 1 < count_) {
    ++index_;
    return true;
  }
  uint32_t next = Leaf{leaf_.data, count_}.Next();
  if (next == 0) {
    index_ = count_;
    return false;
  }
  Crossing(1);
  const uint32_t from = leaf_.page;
  // Copied because Load replaces the leaf these bytes lie in.
  std::vector<uint8_t> last;
  if (count_ > 0) {
    auto e = Leaf{leaf_.data, count_}.Entry(count_ - 1);
    last.assign(e.begin(), e.end());
  }
  Load(next, 0);
  // Linked back, not empty, and in key order: a ring or a stray link is damage.
  Leaf leaf{leaf_.data, count_};
  // Equal keys on both sides of the boundary are allowed; only a falling key is damage.
  if (leaf.Prev() != from || count_ == 0 ||
      (!last.empty() &&
       Guarded(tree_.container(), leaf_.page,
               [&] { return V3Layout_CompareKeys(tree_.layout(), last, leaf.Entry(0)); }) > 0)) {
    V3Page_Damaged(tree_.container(), leaf_.page);
  }
  return true;
}

bool V3Cursor::Prev() {
  if (!leaf_.held()) return false;
  if (index_ > 0 && index_ <= count_) {
    --index_;
    return true;
  }
  uint32_t prev = Leaf{leaf_.data, count_}.Prev();
  if (prev == 0) {
    index_ = -1;
    return false;
  }
  Crossing(-1);
  const uint32_t from = leaf_.page;
  std::vector<uint8_t> first;
  if (count_ > 0) {
    auto e = Leaf{leaf_.data, count_}.Entry(0);
    first.assign(e.begin(), e.end());
  }
  Load(prev, -1);
  Leaf leaf{leaf_.data, count_};
  if (leaf.Next() != from || count_ == 0 ||
      (!first.empty() &&
       Guarded(tree_.container(), leaf_.page,
               [&] { return V3Layout_CompareKeys(tree_.layout(), leaf.Entry(count_ - 1), first); }) > 0)) {
    V3Page_Damaged(tree_.container(), leaf_.page);
  }
  return true;
}

bool V3Cursor::NextVisible() {
  while (Next()) {
    if (!Hidden()) return true;
  }
  return false;
}

bool V3Cursor::PrevVisible() {
  while (Prev()) {
    if (!Hidden()) return true;
  }
  return false;
}

// First passes over as many accepted entries as skip says, in the direction of its sign, then
// reports from there in the given direction. skip is counted towards 0 and keeps what could not be
// passed over.
void V3Cursor::PositionAndReport(int32_t& skip, int direction, V3Matcher& matcher, V3Record& record) {
  if (!on_entry()) return;
  if (Hidden() && !NextVisible()) return;
  Current(record);
  const int step = skip < 0 ? -1 : 1;
  bool on_range = matcher.Accept(record, step) == 1;
  int32_t counted = 0;
  while (skip != 0) {
    if (!(step > 0 ? NextVisible() : PrevVisible())) break;
    Current(record);
    const int accepted = matcher.Accept(record, step);
    if (accepted < 0) break;
    if (accepted == 0) continue;
    // From a start outside the range, the first accepted entry only sets the starting point. A
    // skip of 2 then takes three accepted entries; from an accepted start it takes two.
    if (!on_range) {
      on_range = true;
    } else {
      skip -= step;
      counted += step;
    }
  }
  if (!on_entry()) return;
  const int dir = direction < 0 ? -1 : 1;
  // Numbering goes on from the entries skipped: after a skip of 2 the first report is number 2,
  // and the next is 3 going forward or 1 going back.
  int32_t number = counted;
  for (;;) {
    if (!Hidden()) {
      Current(record);
      const int accepted = matcher.Accept(record, dir);
      if (accepted < 0) return;
      if (accepted == 1) {
        if (matcher.Report(record, number) != 0) return;
        number += dir;
      }
    }
    if (!(dir > 0 ? Next() : Prev())) return;
  }
}

// ---- Merged cursor ----

void V3MergedCursor::Choose(bool forward) {
  // The lower key comes next going forward, the higher going back, and b_ wins a tie both ways.
  // When only one cursor is on an entry, that one is taken.
  if (a_.on_entry() && b_.on_entry()) {
    compared_ = Guarded(a_.tree().container(), 0u, [&] {
      return V3Layout_CompareKeys(a_.tree().layout(), a_.Entry(), b_.Entry());
    });
    second_ = forward ? compared_ >= 0 : compared_ <= 0;
  } else {
    compared_ = 0;
    second_ = b_.on_entry();
  }
}

void V3MergedCursor::Open(int start, const V3Record* key) {
  for (V3Cursor* c : {&a_, &b_}) {
    int found = c->Open(start, key);
    // The cursor was left on its last entry, below the key; this moves it off, so it takes no part
    // in the merge.
    if (start == kV3AtKey && found < 0) c->Next();
  }
  Choose(start != kV3AtLast);
}

bool V3MergedCursor::Current(V3Record& record) const {
  return second_ ? b_.Current(record) : a_.Current(record);
}

bool V3MergedCursor::Next() {
  if (!on_entry()) return false;
  // On equal keys both cursors move, so the key comes up once. With 10, 20 in a_ and 20, 30 in b_,
  // the walk gives 10 from a_, then 20 and 30 from b_.
  const bool both = a_.on_entry() && b_.on_entry() && compared_ == 0;
  if (both || !second_) a_.Next();
  if (both || second_) b_.Next();
  Choose(true);
  return on_entry();
}

bool V3MergedCursor::Prev() {
  if (!on_entry()) return false;
  const bool both = a_.on_entry() && b_.on_entry() && compared_ == 0;
  if (both || !second_) a_.Prev();
  if (both || second_) b_.Prev();
  Choose(false);
  return on_entry();
}

// Only an entry of b_ can be hidden here. As b_ wins a tie, its hidden entry also covers the equal
// one in a_, and Next passes both.
bool V3MergedCursor::Hidden() const { return second_ && b_.Hidden(); }

bool V3MergedCursor::NextVisible() {
  while (Next()) {
    if (!Hidden()) return true;
  }
  return false;
}

bool V3MergedCursor::PrevVisible() {
  while (Prev()) {
    if (!Hidden()) return true;
  }
  return false;
}

}  // namespace kelto::legacy

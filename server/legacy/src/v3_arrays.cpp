// Record arrays and name tables.
// Locations 5100-5119.
#include "server/legacy/v3_arrays.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

// ---- Record arrays ----

V3RecordArray::~V3RecordArray() { Close(); }

// When OpenRing fails partway, Close lets go of the pages already taken, so the object can be
// opened again.
void V3RecordArray::Open(V3PageContainer& container, uint32_t& root, uint16_t item_size, uint32_t mode,
                         uint32_t count) {
  try {
    OpenRing(container, root, item_size, mode, count);
  } catch (...) {
    Close();
    throw;
  }
}

// Follows the ring of pages from root, checking the links of each page and keeping a ref to it in
// pages_. A root of zero is an empty array. AddPage may write the caller's root, so that variable
// must outlive the open array.
void V3RecordArray::OpenRing(V3PageContainer& container, uint32_t& root, uint16_t item_size, uint32_t mode,
                             uint32_t count) {
  Close();
  if (item_size == 0 || item_size > kV3ArrayRoom) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5100, kV3MsgBadArguments);
  }
  container_ = &container;
  root_ = &root;
  mode_ = mode;
  item_size_ = item_size;
  per_page_ = static_cast<uint16_t>(kV3ArrayRoom / item_size);
  const uint32_t limit = container.PageLimit();
  // Bounds the walk as well as the size: next links that never lead back to root would otherwise
  // loop forever.
  const size_t max_pages = kV3ArrayIndexLimit / per_page_ + 1;
  uint32_t page = root;
  uint32_t previous = 0;
  if (page >= limit) V3Page_Damaged(container, page);
  while (page != 0) {
    V3PageRef ref;
    container.GetPage(mode, page, ref);
    if (sys::Get16(ref.data + 6) != kV3PageArray || pages_.size() >= max_pages) V3Page_Damaged(container, page);
    const uint32_t next = sys::Get32(ref.data + 8);
    const uint32_t prev = sys::Get32(ref.data + 12);
    // A ring has no zero link, since even a single page points to itself. The first page's back
    // link must wait until the walk ends, because its predecessor is the last page.
    if (next == 0 || next >= limit || (previous != 0 && prev != previous)) V3Page_Damaged(container, page);
    pages_.push_back(std::move(ref));
    previous = page;
    page = next == root ? 0 : next;
  }
  if (!pages_.empty() && sys::Get32(pages_.front().data + 12) != previous) {
    V3Page_Damaged(container, pages_.front().page);
  }
  // Index count itself must be reachable, hence the extra page. With 10 items to a page, a count
  // of 10 needs two pages, as index 10 is the first item of the second.
  const uint32_t wanted = std::min<uint32_t>(count, kV3ArrayIndexLimit) / per_page_ + 1;
  // An array that is only read must hold its items already.
  if (mode == kV3PageRead && pages_.size() < wanted) V3Page_Damaged(container, root);
  while (pages_.size() < wanted) AddPage();
  capacity_ = static_cast<uint32_t>(pages_.size()) * per_page_;
}

void V3RecordArray::AddPage() {
  V3PageRef ref;
  container_->NewPage(ref);
  sys::Put16(ref.data + 6, kV3PageArray);
  if (pages_.empty()) {
    sys::Put32(ref.data + 8, ref.page);
    sys::Put32(ref.data + 12, ref.page);
    *root_ = ref.page;
  } else {
    // The new last page: before the first in the ring.
    V3PageRef& first = pages_.front();
    // In a ring of one page this is the same ref as first, and the last two link writes then set
    // both links of that page.
    V3PageRef& last = pages_.back();
    if (!first.writable) container_->GetPage(kV3PageWrite, first.page, first);
    if (!last.writable) container_->GetPage(kV3PageWrite, last.page, last);
    sys::Put32(ref.data + 8, first.page);
    sys::Put32(ref.data + 12, last.page);
    sys::Put32(last.data + 8, ref.page);
    sys::Put32(first.data + 12, ref.page);
  }
  // Must stay last: growing pages_ may move its elements and leave first and last dangling.
  pages_.push_back(std::move(ref));
}

uint8_t* V3RecordArray::Item(uint32_t index) {
  // Capacity counts whole pages and can run past kV3ArrayIndexLimit, so both are tested. With 10
  // items to a page, index 23 is item 3 of pages_[2]. The pointer returned lies in a held page and
  // must not be used after Close.
  if (index >= capacity_ || index >= kV3ArrayIndexLimit) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5101, kV3MsgBadArguments);
  }
  V3PageRef& ref = pages_[index / per_page_];
  return ref.data + kV3ArrayHeader + (index % per_page_) * item_size_;
}

void V3RecordArray::Close() {
  if (container_ == nullptr) return;
  for (V3PageRef& ref : pages_) {
    if (discard_ && ref.held()) {
      container_->FreePage(ref);
    } else {
      ref.Release();
    }
  }
  pages_.clear();
  capacity_ = 0;
  container_ = nullptr;
}

// ---- Primes and the name hash ----

namespace {
bool OddPrime(uint32_t n) {
  if (n < 3 || n % 2 == 0) return false;
  for (uint32_t d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}
}  // namespace

// Starting from an odd number makes steps of two enough: 8 starts at 9 and ends at 11. Anything
// below 3 gives 3.
uint32_t V3Prime_AtLeast(uint32_t n) {
  uint32_t p = n % 2 == 0 ? n + 1 : n;
  if (p < 3) p = 3;
  while (!OddPrime(p)) p += 2;
  return p;
}

uint32_t V3Prime_AtMost(uint32_t m) {
  uint32_t p = m % 2 == 0 ? m - 1 : m;
  while (p > 3 && !OddPrime(p)) p -= 2;
  return p < 3 ? 3 : p;
}

// Each byte is mixed in by exclusive or, then the 16 bits are rotated left by 5: "A" gives 0x0820
// and "AB" gives 0x0C41. Stored cells are placed by this value, so changing it would make existing
// tables unsearchable.
uint16_t V3Name_Hash(std::string_view name) {
  uint16_t h = 0;
  for (unsigned char c : name) {
    uint16_t x = static_cast<uint16_t>(h ^ c);
    h = static_cast<uint16_t>((x << 5) | (x >> 11));
  }
  return h;
}

// ---- Name tables ----

void V3NameTable::OpenArrays(uint32_t hash_cells) {
  names_.Open(*container_, names_root_, length_, page_.writable ? kV3PageWrite : kV3PageRead, count_);
  hash_.Open(*container_, hash_root_, kV3HashCell, page_.writable ? kV3PageWrite : kV3PageRead,
             V3Prime_AtLeast(hash_cells));
  cells_ = hash_.capacity();
  // Home cells are taken modulo a prime no larger than the cell count. Both numbers come from the
  // capacity, so a table opened with the same hash pages gets the modulus Build used.
  buckets_ = V3Prime_AtMost(cells_);
}

void V3NameTable::Build(V3PageContainer& container, const std::vector<std::string>& names,
                        const std::array<uint16_t, kV3CharTable>& table_b) {
  Close();
  if (names.size() >= kV3ArrayIndexLimit) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5102, kV3MsgBadArguments);
  container_ = &container;
  container.NewPage(page_);
  sys::Put16(page_.data + 6, kV3PageNames);
  container.SetRoot(kV3RootNames, page_.page);
  // Starts at 1 because OpenTable refuses a length of 0, which a table of empty names would
  // otherwise have.
  length_ = 1;
  for (const std::string& n : names) length_ = static_cast<uint16_t>(std::max<size_t>(length_, std::min(n.size(), kV3NameMax)));
  count_ = static_cast<uint16_t>(names.size());
  names_root_ = hash_root_ = 0;
  OpenArrays(count_);
  // Names are numbered from 1, so index 0 can mean no name. The zero fill lets GetName find the
  // end of a short name; one of full length has no terminator.
  for (size_t i = 0; i < names.size(); ++i) {
    uint8_t* item = names_.Item(static_cast<uint32_t>(i + 1));
    std::memset(item, 0, length_);
    std::memcpy(item, names[i].data(), std::min<size_t>(names[i].size(), length_));
  }
  for (uint32_t i = 0; i < cells_; ++i) {
    uint8_t* cell = hash_.Item(i);
    sys::Put16(cell, kV3CellEmpty);
    sys::Put16(cell + 2, 0);
  }
  uint32_t overflow = cells_ - 1;
  std::vector<uint32_t> waiting;
  // Each home cell first goes to the first name that hashes to it. Only then do the others take
  // free cells, so none of them occupies another name's home and a chain holds names of one bucket
  // only.
  for (uint32_t i = 1; i <= count_; ++i) {
    uint8_t* home = hash_.Item(V3Name_Hash(GetName(i)) % buckets_);
    if (sys::Get16(home) == kV3CellEmpty) {
      sys::Put16(home, kV3CellLast);
      sys::Put16(home + 2, static_cast<uint16_t>(i));
    } else {
      waiting.push_back(i);
    }
  }
  // Walks the bucket's chain to its last cell. A name already there is not added again, so Find
  // returns the lowest index of a repeated name.
  for (uint32_t i : waiting) {
    std::string name = GetName(i);
    uint32_t cell = V3Name_Hash(name) % buckets_;
    bool present = false;
    for (;;) {
      uint8_t* c = hash_.Item(cell);
      if (Equal(sys::Get16(c + 2), name)) {
        present = true;
        break;
      }
      if (sys::Get16(c) == kV3CellLast) break;
      cell = sys::Get16(c);
    }
    if (present) continue;
    while (overflow > 0 && sys::Get16(hash_.Item(overflow)) != kV3CellEmpty) --overflow;
    uint8_t* free_cell = hash_.Item(overflow);
    if (sys::Get16(free_cell) != kV3CellEmpty) break;  // full: nothing more is added
    sys::Put16(free_cell, kV3CellLast);
    sys::Put16(free_cell + 2, static_cast<uint16_t>(i));
    sys::Put16(hash_.Item(cell), static_cast<uint16_t>(overflow));
  }
  b_ = table_b;
  // Builds a_ as the reverse of b_: if b_[65] is 97, a_[97] becomes 65.
  for (size_t j = 0; j < kV3CharTable; ++j) a_[b_[j] % kV3CharTable] = static_cast<uint16_t>(j);
  a_[0] = 0;
  uint8_t* p = page_.data;
  // These offsets must match the ones OpenTable reads. The roots are known only after OpenArrays
  // has made the rings.
  sys::Put16(p + 8, length_);
  sys::Put16(p + 10, count_);
  sys::Put32(p + 12, names_root_);
  sys::Put32(p + 16, hash_root_);
  for (size_t j = 0; j < kV3CharTable; ++j) {
    sys::Put16(p + 20 + 2 * j, a_[j]);
    sys::Put16(p + 540 + 2 * j, b_[j]);
  }
}

void V3NameTable::Open(V3PageContainer& container) {
  try {
    OpenTable(container);
  } catch (...) {
    Close();
    throw;
  }
}

void V3NameTable::OpenTable(V3PageContainer& container) {
  Close();
  container_ = &container;
  uint32_t root = container.Root(kV3RootNames);
  if (root == 0 || root >= container.PageLimit()) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5103, kV3MsgNotProper);
  }
  container.GetPage(kV3PageRead, root, page_);
  const uint8_t* p = page_.data;
  if (sys::Get16(p + 6) != kV3PageNames) V3Page_Damaged(container, root);
  length_ = sys::Get16(p + 8);
  if (length_ == 0) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5104, kV3MsgNotProper);
  count_ = sys::Get16(p + 10);
  if (length_ > kV3NameMax || count_ >= kV3ArrayIndexLimit) V3Page_Damaged(container, root);
  names_root_ = sys::Get32(p + 12);
  hash_root_ = sys::Get32(p + 16);
  std::array<bool, kV3CharTable> seen{};
  for (size_t j = 0; j < kV3CharTable; ++j) {
    a_[j] = sys::Get16(p + 20 + 2 * j);
    b_[j] = sys::Get16(p + 540 + 2 * j);
    if (b_[j] >= kV3CharTable || seen[b_[j]]) V3Page_Damaged(container, root);
    seen[b_[j]] = true;
  }
  // The arrays must already hold what the table says: opening one never
  // adds pages to a file that is only read.
  uint32_t names_root = names_root_, hash_root = hash_root_;
  OpenArrays(count_);
  if (names_root_ != names_root || hash_root_ != hash_root) V3Page_Damaged(container, root);
}

void V3NameTable::Close() {
  names_.Close();
  hash_.Close();
  page_.Release();
  container_ = nullptr;
}

std::string V3NameTable::GetName(uint32_t index) {
  if (index == 0 || index > count_) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5105, kV3MsgBadArguments);
  const char* item = reinterpret_cast<const char*>(names_.Item(index));
  return std::string(item, strnlen(item, length_));
}

bool V3NameTable::Equal(uint32_t index, std::string_view name) {
  if (index == 0 || index > count_) return false;
  return GetName(index) == name.substr(0, length_);
}

uint32_t V3NameTable::Find(std::string_view name) {
  if (container_ == nullptr || buckets_ == 0) return 0;
  // Build hashed the names as stored, cut to length_, so a longer name must be cut the same way
  // before it is hashed.
  name = name.substr(0, std::min<size_t>(name.size(), length_));
  uint32_t cell = V3Name_Hash(name) % buckets_;
  // A sound chain visits no cell twice, so more steps than cells means the links form a loop.
  for (uint32_t steps = 0; steps <= cells_; ++steps) {
    uint8_t* c = hash_.Item(cell);
    uint16_t link = sys::Get16(c);
    if (link == kV3CellEmpty) return 0;
    uint16_t index = sys::Get16(c + 2);
    if (index > count_) V3Page_Damaged(*container_, page_.page);
    if (Equal(index, name)) return index;
    if (link == kV3CellLast) return 0;
    if (link >= cells_) V3Page_Damaged(*container_, page_.page);
    cell = link;
  }
  V3Page_Damaged(*container_, page_.page);
}

std::pair<uint16_t, uint16_t> V3NameTable::Cell(uint32_t index) {
  uint8_t* c = hash_.Item(index);
  return {sys::Get16(c), sys::Get16(c + 2)};
}

}  // namespace kelto::legacy

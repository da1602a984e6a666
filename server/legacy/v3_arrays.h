// Record arrays and name tables of the 3.x engine. A record array holds
// fixed-size items addressed by index over a ring of pages; a name table is
// a list of short names with a hash index over them, two record arrays
// described by one page of type 7 under root 9 together with a character
// table.
//
// Record array page (type 8): 8 next page of the ring (the first page on the
// last), 12 previous page (the last on the first), 16 the items: k = 4080 /
// item size per page, item i on page i / k at 16 + (i mod k) * size.
// Name table page (type 7): 8 name length L (at most 16), 10 name count n, 12
// first page of the names array, 16 first page of the hash array, 20 table A
// (259 u16), 540 table B (259 u16, a permutation of 0..258; A is its inverse
// with A[0] forced to 0). Names are items 1 to n of L bytes (a shorter name
// ends with a zero); hash cells are {u16 link, u16 name index}, link 0xFFFE
// empty and 0xFFFF the last of its chain.
//
// Arrays and tables are read from files: rings, counts, indexes, links and
// the permutation are checked, and damage raises the corruption message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/legacy/v3_page.h"

namespace kelto::legacy {

// Stored layout (cannot be changed without a compatibility break).
inline constexpr uint32_t kV3ArrayHeader = 16;
inline constexpr uint32_t kV3ArrayRoom = 4080;
inline constexpr uint32_t kV3ArrayIndexLimit = 32768;  // item indexes lie below it
inline constexpr size_t kV3NameMax = 16;
inline constexpr size_t kV3CharTable = 259;
inline constexpr uint16_t kV3CellEmpty = 0xFFFE, kV3CellLast = 0xFFFF;
inline constexpr uint32_t kV3HashCell = 4;

class V3RecordArray {
 public:
  V3RecordArray() = default;
  ~V3RecordArray();
  V3RecordArray(const V3RecordArray&) = delete;
  V3RecordArray& operator=(const V3RecordArray&) = delete;

  // Loads the ring from the owner's root (0: none yet), then adds pages until
  // there are at least count / k + 1. `mode` is the page mode the pages are
  // held in (kV3PageWrite to change items).
  void Open(V3PageContainer& container, uint32_t& root, uint16_t item_size, uint32_t mode, uint32_t count);
  // The item's bytes; 4182 for an index beyond the capacity.
  uint8_t* Item(uint32_t index);
  uint32_t capacity() const { return capacity_; }
  uint16_t items_per_page() const { return per_page_; }
  size_t page_count() const { return pages_.size(); }
  void set_discard(bool on) { discard_ = on; }
  void Close();

 private:
  void OpenRing(V3PageContainer& container, uint32_t& root, uint16_t item_size, uint32_t mode, uint32_t count);
  void AddPage();
  V3PageContainer* container_ = nullptr;
  uint32_t* root_ = nullptr;          // the owner's root
  std::vector<V3PageRef> pages_;      // in ring order
  uint32_t mode_ = kV3PageRead;
  uint16_t item_size_ = 0;
  uint16_t per_page_ = 0;
  uint32_t capacity_ = 0;
  bool discard_ = false;
};

// The smallest odd prime not below n, and the largest odd prime not above m.
uint32_t V3Prime_AtLeast(uint32_t n);
uint32_t V3Prime_AtMost(uint32_t m);
// h = rotl16(h ^ c, 5) over the name's bytes.
uint16_t V3Name_Hash(std::string_view name);

class V3NameTable {
 public:
  V3NameTable() = default;
  ~V3NameTable() { Close(); }
  V3NameTable(const V3NameTable&) = delete;
  V3NameTable& operator=(const V3NameTable&) = delete;

  // Writes a new table of the names (each cut to 16 characters) with the
  // character table B, and sets root 9.
  void Build(V3PageContainer& container, const std::vector<std::string>& names,
             const std::array<uint16_t, kV3CharTable>& table_b);
  // Reads the table under root 9 (4148 when its name length is 0).
  void Open(V3PageContainer& container);
  void Close();

  uint16_t name_length() const { return length_; }
  uint16_t count() const { return count_; }
  uint32_t buckets() const { return buckets_; }
  // The name of item `index` (1 to count), cut to the name length.
  std::string GetName(uint32_t index);
  // The index of a name, or 0.
  uint32_t Find(std::string_view name);
  const std::array<uint16_t, kV3CharTable>& table_a() const { return a_; }
  const std::array<uint16_t, kV3CharTable>& table_b() const { return b_; }
  // The cell of the hash array (for tests).
  std::pair<uint16_t, uint16_t> Cell(uint32_t index);

 private:
  void OpenTable(V3PageContainer& container);
  void OpenArrays(uint32_t hash_cells);
  bool Equal(uint32_t index, std::string_view name);
  V3PageContainer* container_ = nullptr;
  V3PageRef page_;
  V3RecordArray names_, hash_;
  uint32_t names_root_ = 0, hash_root_ = 0;
  uint16_t length_ = 0, count_ = 0;
  uint32_t buckets_ = 0;
  uint32_t cells_ = 0;
  std::array<uint16_t, kV3CharTable> a_{}, b_{};
};

}  // namespace kelto::legacy

// The container interface: the unit of storage on which every B-tree, stream
// and item of the server is built. A container hands out 4096-byte pages for
// reading and writing, creates and frees them, and keeps the table of B-tree
// root pages. This header holds the operations that the B-trees and the
// variable-length records use; the infobase container over a file and the
// child container over memory implement it.
//
// A container takes no lock of its own: the server calls it from one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/store/page_format.h"

namespace kelto::store {

// Modes of Container::GetPage.
inline constexpr int kPageRead = 0;
inline constexpr int kPageWrite = 1;

// A page reference, filled by the page operations. The caller fills `page`
// before asking for an existing page.
struct PageRef {
  uint32_t handle = 0;     // page-cache entry (a child container's page number)
  uint32_t page = 0;       // page number
  uint8_t* data = nullptr; // the 4096-byte page buffer while the page is held
  uint16_t cache_id = 0;   // page cache the entry belongs to
};

class Container {
 public:
  explicit Container(bool in_memory) : in_memory_(in_memory) {}
  virtual ~Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // ---- Change stamps ----
  // The change count against which page stamps are compared.
  virtual uint32_t GetChangeCount() = 0;

  // ---- Runs of pages ----
  // Allocates up to *count consecutive pages (a container may give fewer and
  // says how many in *count); returns the first page number. Each page is
  // held once; the buffers are not cleared.
  virtual uint32_t AllocatePages(uint16_t* count) = 0;
  // Frees `count` pages from `first` on.
  virtual void FreePages(uint32_t first, uint16_t count) = 0;

  // ---- Single pages ----
  // A new, cleared page, held for writing.
  virtual void NewPage(PageRef& ref) = 0;
  // Holds the page `ref.page` for reading or writing (kPageRead, kPageWrite).
  virtual void GetPage(int mode, PageRef& ref) = 0;
  // Gives a held reference back. Never raises.
  virtual void ReleasePage(PageRef& ref) noexcept = 0;
  // Frees a page held for writing; the reference is released.
  virtual void FreePage(PageRef& ref) = 0;
  // The number of holders of a held page's cache entry.
  virtual uint32_t PageHolders(const PageRef& ref) = 0;

  // ---- B-tree roots ----
  // The root page of a B-tree number, 0 when the number has none.
  virtual uint32_t GetRoot(uint16_t number) = 0;
  virtual void SetRoot(uint16_t number, uint32_t root) = 0;

  // ---- Identity ----
  // The file's path, empty for a container in memory.
  virtual std::string_view GetFileName() const { return {}; }

  // 1 for a container in memory (no other user writes its pages).
  bool in_memory() const { return in_memory_; }

 private:
  bool in_memory_;  // set once at construction
};

// Holds one page of a container for the scope it lives in and releases it on
// every path out, also when an error passes.
class HeldPage {
 public:
  explicit HeldPage(Container& c) : c_(&c) {}
  HeldPage(Container& c, const PageRef& ref) : c_(&c), ref_(ref) {}
  ~HeldPage() { Release(); }
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;

  // Holds page `page` (releasing what was held before).
  void Get(int mode, uint32_t page) {
    Release();
    PageRef r;
    r.page = page;
    c_->GetPage(mode, r);
    ref_ = r;
  }
  void New() {
    Release();
    PageRef r;
    c_->NewPage(r);
    ref_ = r;
  }
  void Release() noexcept {
    if (ref_.data) c_->ReleasePage(ref_);
    ref_ = PageRef{};
  }
  // Frees the page; it is no longer held.
  void Free() {
    PageRef r = ref_;
    ref_ = PageRef{};
    c_->FreePage(r);
  }
  bool held() const { return ref_.data != nullptr; }
  uint8_t* data() const { return ref_.data; }
  uint32_t page() const { return ref_.page; }
  const PageRef& ref() const { return ref_; }
  Container& container() const { return *c_; }

 private:
  Container* c_;  // not owned
  PageRef ref_;   // the page held, data null when none
};

}  // namespace kelto::store

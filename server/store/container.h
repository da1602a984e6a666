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
#include "server/store/page_handle.h"

namespace kelto::store {

// Pages are handed out as HeldPages (page_handle.h) whose owner the
// container is, or the page cache behind it; either way the holder gives
// them back by letting go.
class Container : public PageOwner {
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
  virtual PageNo AllocatePages(uint16_t* count) = 0;
  // Frees `count` pages from `first` on.
  virtual void FreePages(PageNo first, uint16_t count) = 0;

  // ---- Single pages ----
  // A new, cleared page, held for writing.
  virtual HeldPage NewPage() = 0;
  // Holds `page` for reading or writing.
  virtual HeldPage GetPage(PageAccess access, PageNo page) = 0;
  // Takes back a page the container handed out with itself as owner. Never
  // raises.
  void ReleasePage(PageHandle& page) noexcept override = 0;
  // Frees a page held for writing; it is no longer held.
  virtual void FreePage(HeldPage& page) = 0;
  // The number of holders of a held page's cache entry.
  virtual uint32_t PageHolders(const HeldPage& page) = 0;

  // Holds `page` in `held`, giving back what `held` held first.
  void Hold(HeldPage& held, PageAccess access, PageNo page) {
    held.Release();
    held = GetPage(access, page);
  }

  // ---- B-tree roots ----
  // The root page of a B-tree number, 0 when the number has none.
  virtual PageNo GetRoot(uint16_t number) = 0;
  virtual void SetRoot(uint16_t number, PageNo root) = 0;

  // ---- Identity ----
  // The file's path, empty for a container in memory.
  virtual std::string_view GetFileName() const { return {}; }

  // True for a container in memory (no other user writes its pages).
  bool in_memory() const { return in_memory_; }

 private:
  bool in_memory_;  // set once at construction
};

}  // namespace kelto::store

// A container over memory, for tests and benchmarks of the structures built
// on containers. Pages live in heap blocks that never move while the
// container lives; page 0 is never handed out (0 means "no page"). It keeps
// the counts that tests check (pages in use, pages held) and can be made to
// act as a container over a shared file: not in memory, with a change count
// that page stamps are compared with, and with a page fetch made to fail.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/store/container.h"
#include "server/store/header_tables.h"

namespace kelto::store {

class MemoryContainer final : public Container {
 public:
  // `in_memory` false makes the container answer as one over a file does.
  explicit MemoryContainer(bool in_memory = true);
  ~MemoryContainer() override;

  uint32_t GetChangeCount() override { return change_count_; }
  PageNo AllocatePages(uint16_t* count) override;
  void FreePages(PageNo first, uint16_t count) override;
  HeldPage NewPage() override;
  HeldPage GetPage(PageAccess access, PageNo page) override;
  void ReleasePage(PageHandle& page) noexcept override;
  void FreePage(HeldPage& page) override;
  uint32_t PageHolders(const HeldPage& page) override;
  PageNo GetRoot(uint16_t number) override;
  void SetRoot(uint16_t number, PageNo root) override;
  VrtlRef GetStreamRef(uint16_t number) override { return StreamTable_Find(streams_, number).value_or(VrtlRef{}); }
  void SetStreamRef(uint16_t number, const VrtlRef& ref) override { StreamTable_Set(streams_, number, ref); }

  // ---- Test controls ----
  void SetChangeCount(uint32_t count) { change_count_ = count; }
  // The longest run AllocatePages gives (a child container gives 1).
  void SetMaxRun(uint16_t pages) { max_run_ = pages; }
  // The next GetPage of `page` raises `error_class` with `message_id`.
  void FailGetPage(uint32_t page, int32_t error_class, uint32_t message_id);

  // ---- Counts ----
  size_t PagesInUse() const;    // pages handed out and not freed
  size_t PagesHeld() const;     // pages with at least one holder
  uint32_t PageLimit() const { return static_cast<uint32_t>(pages_.size()); }  // one past the last page
  // The buffer of a page in use, or null (read without holding it).
  uint8_t* PeekPage(uint32_t page);
  bool IsFree(uint32_t page) const;

 private:
  struct Page {
    std::array<uint8_t, kPageBytes> data;  // the page
    uint32_t holders = 0;                  // references handed out and not released
    bool in_use = false;                   // handed out and not freed
    uint64_t issue = 0;                    // bumped each time the page is handed out
  };
  Page& At(uint32_t page, uint32_t location);
  uint32_t Take();

  std::vector<std::unique_ptr<Page>> pages_;  // index = page number; [0] unused
  std::vector<uint32_t> free_;                // freed pages, reused last freed first
  BTreeRootTable roots_;                      // B-tree roots, as a file keeps them
  StreamTable streams_;                       // numbered streams, as a file keeps them
  uint64_t issues_ = 0;                        // issue numbers given to pages
  uint32_t change_count_ = 0;                 // compared with page stamps
  uint16_t max_run_ = 0xFFFF;                 // longest run of AllocatePages
  uint32_t fail_page_ = 0;                    // page whose next fetch fails, 0 none
  int32_t fail_class_ = 0;                    // class of that failure
  uint32_t fail_message_ = 0;                 // message of that failure
};

}  // namespace kelto::store

// Container over memory. Locations 2790-2799.
#include "server/store/memory_container.h"

#include <cstring>

#include "lib/srvutil/server_error.h"

namespace kelto::store {

namespace {
}

// Keeps pages in heap blocks indexed by page number, with slot 0 left null so that page 0 can mean
// "no page". Each time a page is handed out it gets a fresh issue number, which its handle
// carries, so a late release of a reused page is recognised and ignored. Single pages come from
// the free list first and runs from the end of the table. Growing the table moves only the
// pointers, so data pointers in handles stay good.
MemoryContainer::MemoryContainer(bool in_memory) : Container(in_memory) { pages_.emplace_back(); }

MemoryContainer::~MemoryContainer() { ReleaseSetState(); }

// Slot 0 holds no page, so the zero test must come before the dereference. The location passed in
// tells which caller met the bad number.
MemoryContainer::Page& MemoryContainer::At(uint32_t page, uint32_t location) {
  if (page == 0 || page >= pages_.size() || !pages_[page]->in_use)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgInvalidData);
  return *pages_[page];
}

uint32_t MemoryContainer::Take() {
  if (!free_.empty()) {
    uint32_t p = free_.back();
    free_.pop_back();
    pages_[p]->in_use = true;
    pages_[p]->issue = ++issues_;
    return p;
  }
  pages_.push_back(std::make_unique<Page>());
  pages_.back()->in_use = true;
  pages_.back()->issue = ++issues_;
  return static_cast<uint32_t>(pages_.size() - 1);
}

// The count is both request and answer. With max_run_ at 8, a request for 20 yields 8 pages and a
// request for 0 yields 1, so callers must read it back.
uint32_t MemoryContainer::AllocatePages(uint16_t* count) {
  uint16_t n = *count < max_run_ ? *count : max_run_;
  if (n == 0) n = 1;
  // A run is consecutive: always taken from the end.
  uint32_t first = static_cast<uint32_t>(pages_.size());
  for (uint16_t i = 0; i < n; ++i) {
    pages_.push_back(std::make_unique<Page>());
    Page& p = *pages_.back();
    p.in_use = true;
    p.issue = ++issues_;
    p.holders = 1;
    p.data.fill(0xA5);  // not cleared: callers must not rely on zeroes
  }
  *count = n;
  return first;
}

// Drops every hold at once. Handles still open on these pages are harmless later, because
// ReleasePage checks in_use and the issue number.
void MemoryContainer::FreePages(uint32_t first, uint16_t count) {
  for (uint32_t p = first; p < first + count; ++p) {
    Page& pg = At(p, 2790);
    pg.holders = 0;
    pg.in_use = false;
    pg.data.fill(0);
    free_.push_back(p);
  }
}

HeldPage MemoryContainer::NewPage() {
  uint32_t p = Take();
  Page& pg = *pages_[p];
  pg.data.fill(0);
  pg.holders = 1;
  // A child container's pages are their own cache handles.
  return HeldPage(*this, PageHandle{static_cast<CacheHandle>(p), p, pg.data.data(), pg.issue});
}

HeldPage MemoryContainer::GetPage(PageAccess, PageNo page) {
  TickQuery();
  // An armed failure fires once, before the page number is checked, and then disarms itself.
  if (fail_page_ != 0 && page == fail_page_) {
    fail_page_ = 0;
    srv::ServerError_Throw(fail_class_, srv::kNoSysError, 2791, fail_message_);
  }
  Page& pg = At(page, 2792);
  ++pg.holders;
  return HeldPage(*this, PageHandle{static_cast<CacheHandle>(page), page, pg.data.data(), pg.issue});
}

// A freed page, or one freed and handed out again, is no longer this hold's
// (page_handle.h): letting go of it does nothing.
void MemoryContainer::ReleasePage(PageHandle& page) noexcept {
  if (page.page != 0 && page.page < pages_.size()) {
    Page& pg = *pages_[page.page];
    if (pg.in_use && pg.issue == page.issue && pg.holders > 0) --pg.holders;
  }
  page = PageHandle{};
}

void MemoryContainer::FreePage(HeldPage& held) {
  const PageNo page = held.page();
  Page& pg = At(page, 2793);
  held.Leave();
  pg.data.fill(0);
  // The kind byte is written after the clearing, which would otherwise wipe it; FreePages leaves
  // the whole page zero instead.
  pg.data[0] = static_cast<uint8_t>(kPageKindFreed);
  if (pg.holders > 0) --pg.holders;
  pg.in_use = false;
  free_.push_back(page);
}

// Does not test in_use, so a freed page still reports the holds left on it.
uint32_t MemoryContainer::PageHolders(const HeldPage& held) {
  const PageNo page = held.page();
  if (page == 0 || page >= pages_.size()) return 0;
  return pages_[page]->holders;
}

uint32_t MemoryContainer::GetRoot(uint16_t number) { return BTreeRootTable_Find(roots_, number).value_or(0); }

void MemoryContainer::SetRoot(uint16_t number, uint32_t root) {
  if (BTreeRootTable_Set(roots_, number, root)) return;
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 2794, kMsgInvalidData);  // the 42 entries are taken
}

// Page 0 disarms a pending failure, as GetPage treats 0 as none.
void MemoryContainer::FailGetPage(uint32_t page, int32_t error_class, uint32_t message_id) {
  fail_page_ = page;
  fail_class_ = error_class;
  fail_message_ = message_id;
}

size_t MemoryContainer::PagesInUse() const {
  size_t n = 0;
  for (size_t i = 1; i < pages_.size(); ++i) n += pages_[i]->in_use;
  return n;
}

size_t MemoryContainer::PagesHeld() const {
  size_t n = 0;
  for (size_t i = 1; i < pages_.size(); ++i) n += pages_[i]->holders > 0;
  return n;
}

uint8_t* MemoryContainer::PeekPage(uint32_t page) {
  if (page == 0 || page >= pages_.size() || !pages_[page]->in_use) return nullptr;
  return pages_[page]->data.data();
}

bool MemoryContainer::IsFree(uint32_t page) const {
  return page != 0 && page < pages_.size() && !pages_[page]->in_use;
}

}  // namespace kelto::store

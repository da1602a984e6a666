// The benchmark's container over the page file: pages come through the
// file's page cache with their check values, changed and new pages live in
// a private write row of the cache until Commit writes them (and the B-tree
// root table) to the file. New pages are taken at the file's end or from the
// pages freed since the open; there are no save levels and no backup log.
// (The same container as the store's tests use over a real file; a bench
// may not include another folder's tests.)
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "server/store/container.h"
#include "server/store/header_page.h"
#include "server/store/page_cache.h"
#include "server/store/page_file.h"

namespace kelto::store {

class PageFileContainer final : public Container, private PageWriter {
 public:
  // Opens the infobase at `path` (created when `create`) for change.
  PageFileContainer(const std::string& path, bool create) : Container(false), path_(path) {
    InfobaseFile_Open(file_, path, create ? OpenMode::kCreate : OpenMode::kExclusive, kKindInfobase, "test",
                      nullptr, 0, nullptr);
    created_ = create;
    InfobaseFile_CheckChanges(file_);
    roots_ = file_.root_table();
    next_page_ = static_cast<PageNo>(std::filesystem::file_size(path) / kPageBytes);
    if (next_page_ < 2) next_page_ = 2;  // the header and the user-slot table
    row_ = PageCache_Create(kRowWriteBack | kRowKeepCached | kRowHashed, 1024);
    PageCache_SetWriter(row_, this);
  }
  ~PageFileContainer() override {
    PageCache_SetWriter(row_, nullptr);  // what was not committed is dropped
    PageCache_Release(row_);
    InfobaseFile_Close(file_);
  }

  // Writes every page changed since the open and the root table to the file.
  void Commit() {
    PageCache_FlushFile(row_, true);
    uint8_t table[kTableBytes];
    IbFile_ReadTableBlock(file_.part(), table);
    TableBlock_SetTables(table, roots_, file_.stream_table());
    IbFile_WriteTableBlock(file_.part(), table, nullptr);
    InfobaseFile_CheckChanges(file_);  // the file's copies of the tables follow
    if (created_) IbFile_MarkComplete(file_.part());
    created_ = false;
  }

  uint32_t GetChangeCount() override { return file_.global_counter(); }

  PageNo AllocatePages(uint16_t* count) override {
    PageNo first = next_page_;
    for (uint16_t i = 0; i < *count; ++i) {
      CacheHandle h = PageCache_GetBuffer(row_);
      PageCache_Map(h);  // held once; the buffer is not cleared
      PageCache_Hash(h, next_page_++);
    }
    return first;
  }
  void FreePages(PageNo first, uint16_t count) override {
    for (PageNo p = first; p < first + count; ++p) {
      HeldPage page = GetPage(PageAccess::kWrite, p);
      while (PageCache_LockCount(page.handle()) > 1) PageCache_Unlock(page.handle());
      FreePage(page);
    }
  }

  HeldPage NewPage() override {
    PageNo page;
    if (!freed_.empty()) {
      page = freed_.back();
      freed_.pop_back();
    } else {
      page = next_page_++;
    }
    CacheHandle h = PageCache_Lookup(row_, page);
    if (h == CacheHandle::kNone) {
      h = PageCache_GetBuffer(row_);
      PageCache_Hash(h, page);
    }
    HeldPage held = PageCache_Hold(h, page);
    std::memset(held.data(), 0, kPageBytes);
    return held;
  }

  HeldPage GetPage(PageAccess access, PageNo page) override {
    if (HeldPage held = PageCache_HoldCached(row_, page); held.held()) return held;
    HeldPage held = InfobaseFile_ReadPage(file_, access, page, row_, nullptr);
    if (access == PageAccess::kWrite) PageCache_Hash(held.handle(), page);
    return held;
  }

  // The pages handed out are held through the page cache; this takes back
  // the holds of AllocatePages.
  void ReleasePage(PageHandle& page) noexcept override { PageCache_ReleaseHeld(page); }

  void FreePage(HeldPage& page) override {
    std::memset(page.data(), 0, kPageBytes);
    page.data()[0] = static_cast<uint8_t>(kPageKindFreed);
    freed_.push_back(page.page());
    page.Release();
  }

  uint32_t PageHolders(const HeldPage& page) override { return PageCache_LockCount(page.handle()); }

  PageNo GetRoot(uint16_t number) override { return BTreeRootTable_Find(roots_, number).value_or(0); }
  void SetRoot(uint16_t number, PageNo root) override { BTreeRootTable_Set(roots_, number, root); }
  std::string_view GetFileName() const override { return path_; }
  VrtlRef GetStreamRef(uint16_t number) override {
    return StreamTable_Find(file_.stream_table(), number).value_or(VrtlRef{});
  }
  void SetStreamRef(uint16_t, const VrtlRef&) override {}  // the benchmark keeps no streams

  PageNo page_end() const { return next_page_; }
  size_t freed() const { return freed_.size(); }

 private:
  // The cache writes a changed page of the private row into the file.
  void WritePage(CacheHandle handle, CacheRow, PageNo page_number) override {
    const HeldPage page = PageCache_Hold(handle, page_number);
    InfobaseFile_WritePage(file_, page_number, page.bytes());
  }

  std::string path_;              // the infobase
  InfobaseFile file_;             // the open file
  CacheRow row_{};                // private write row of changed and new pages
  BTreeRootTable roots_;          // root table as changed since the open
  PageNo next_page_ = 0;          // first page past the file's end
  std::vector<PageNo> freed_;     // pages freed since the open, taken first
  bool created_ = false;          // the file is new and not yet complete
};

}  // namespace kelto::store

// A container over the page file, for tests of the structures built on
// containers against a real infobase file: pages come through the file's
// page cache with their check values, changed and new pages live in a
// private write row of the cache until Commit writes them (and the B-tree
// root table) to the file. New pages are taken at the file's end or from the
// pages freed since the open; there are no save levels and no backup log.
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
    InfobaseFile_Open(file_, path, create ? kModeCreate : kModeExclusive, kKindInfobase, "test", nullptr, 0,
                      nullptr);
    created_ = create;
    InfobaseFile_CheckChanges(file_);
    roots_ = file_.root_table;
    next_page_ = static_cast<uint32_t>(std::filesystem::file_size(path) / kPageBytes);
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
    IbFile_ReadTableBlock(file_, table);
    TableBlock_SetTables(table, roots_, file_.stream_table);
    IbFile_WriteTableBlock(file_, table, nullptr);
    file_.root_table = roots_;
    if (created_) IbFile_MarkComplete(file_);
    created_ = false;
  }

  uint32_t GetChangeCount() override { return file_.global_counter; }

  uint32_t AllocatePages(uint16_t* count) override {
    uint32_t first = next_page_;
    for (uint16_t i = 0; i < *count; ++i) {
      uint32_t h = PageCache_GetBuffer(row_);
      PageCache_Map(h);  // held once; the buffer is not cleared
      PageCache_Hash(h, next_page_++);
    }
    return first;
  }
  void FreePages(uint32_t first, uint16_t count) override {
    for (uint32_t p = first; p < first + count; ++p) {
      PageRef r;
      r.page = p;
      GetPage(kPageWrite, r);
      while (PageCache_LockCount(r.handle) > 1) PageCache_Unlock(r.handle);
      FreePage(r);
    }
  }

  void NewPage(PageRef& ref) override {
    uint32_t page;
    if (!freed_.empty()) {
      page = freed_.back();
      freed_.pop_back();
    } else {
      page = next_page_++;
    }
    uint32_t h = PageCache_Lookup(row_, page);
    if (!h) {
      h = PageCache_GetBuffer(row_);
      PageCache_Hash(h, page);
    }
    ref.handle = h;
    ref.page = page;
    ref.data = PageCache_Map(h);
    ref.cache_id = row_;
    std::memset(ref.data, 0, kPageBytes);
  }

  void GetPage(int mode, PageRef& ref) override {
    if (uint32_t h = PageCache_Lookup(row_, ref.page)) {
      ref.handle = h;
      ref.data = PageCache_Map(h);
      ref.cache_id = row_;
      return;
    }
    PageRecord rec{0, ref.page, nullptr, mode == kPageWrite ? row_ : uint16_t{0}};
    InfobaseFile_ReadPage(file_, mode == kPageWrite, &rec, nullptr);
    if (mode == kPageWrite) PageCache_Hash(rec.handle, ref.page);
    ref.handle = rec.handle;
    ref.data = rec.memory;
    ref.cache_id = rec.row;
  }

  void ReleasePage(PageRef& ref) noexcept override {
    if (ref.data) PageCache_Unlock(ref.handle);
    ref.data = nullptr;
  }

  void FreePage(PageRef& ref) override {
    std::memset(ref.data, 0, kPageBytes);
    ref.data[0] = static_cast<uint8_t>(kPageKindFreed);
    freed_.push_back(ref.page);
    ReleasePage(ref);
  }

  uint32_t PageHolders(const PageRef& ref) override { return PageCache_LockCount(ref.handle); }

  uint32_t GetRoot(uint16_t number) override {
    return BTreeRootTable_Find(roots_, number).value_or(0);
  }
  void SetRoot(uint16_t number, uint32_t root) override { BTreeRootTable_Set(roots_, number, root); }
  std::string_view GetFileName() const override { return path_; }

  uint32_t page_end() const { return next_page_; }
  size_t freed() const { return freed_.size(); }

 private:
  // The cache writes a changed page of the private row into the file.
  void WritePage(uint32_t handle, uint16_t row, uint32_t page_number) override {
    PageRecord rec{handle, page_number, PageCache_Map(handle), row};
    InfobaseFile_WritePage(file_, &rec);
    PageCache_Unlock(handle);
  }

  std::string path_;              // the infobase
  InfobaseFile file_;             // the open file
  uint16_t row_ = 0;              // private write row of changed and new pages
  BTreeRootTable roots_;          // root table as changed since the open
  uint32_t next_page_ = 0;        // first page past the file's end
  std::vector<uint32_t> freed_;   // pages freed since the open, taken first
  bool created_ = false;          // the file is new and not yet complete
};

}  // namespace kelto::store

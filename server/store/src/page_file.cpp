// The page file. Locations 2060-2079.
#include "server/store/page_file.h"

#include <cstring>

#include "server/store/page_cache.h"

namespace kelto::store {

void InfobaseFile_Open(InfobaseFile& f, std::string_view file_name, int32_t mode, uint32_t kind,
                       std::string_view title, const uint32_t* identity, uint32_t creation_argument,
                       const SecurityRecord* security) {
  IbFile_Open(f, file_name, mode, kind, title, identity, creation_argument, security);
  f.global_counter = 0;
  f.counters_read = false;
  std::memset(f.group_counters, 0, sizeof(f.group_counters));
  try {
    f.cache_row = PageCache_Create(kFileRowFlags, kFileRowSize);
    f.root_table = BTreeRootTable{};
    f.stream_table = StreamTable{};
    InfobaseFile_CheckChanges(f);
  } catch (...) {
    InfobaseFile_Close(f);
    throw;
  }
}

void InfobaseFile_Close(InfobaseFile& f) {
  if (f.cache_row) {
    const uint16_t row = f.cache_row;
    f.cache_row = 0;
    PageCache_FlushCache(row);
    PageCache_Release(row);
  }
  IbFile_Close(f);
}

int InfobaseFile_ReadPage(InfobaseFile& f, bool for_writing, PageRecord* record, BackupJournal* log) {
  const uint32_t p = record->page;
  const uint32_t cached = PageCache_Lookup(f.cache_row, p);
  if (!cached) {
    if (!for_writing) record->row = f.cache_row;
    IbFile_ReadPageChecked(f, for_writing, record, log);
    if (!for_writing) PageCache_Hash(record->handle, p);
    return 0;
  }
  if (!for_writing) {
    record->row = f.cache_row;
    record->handle = cached;
    record->memory = PageCache_Map(cached);
    return 1;
  }
  uint8_t* source = PageCache_Map(cached);
  uint32_t copy = 0;
  try {
    copy = PageCache_GetBuffer(record->row);
    record->handle = copy;
    record->memory = nullptr;
    record->memory = PageCache_Map(copy);
    std::memcpy(record->memory, source, kPageBytes);
    if (f.open_mode < kModeCreate) IbFile_JournalPage(f, record, log);
  } catch (...) {
    PageCache_Unlock(cached);
    if (copy) {
      if (record->memory) PageCache_Unlock(copy);
      PageCache_Free(copy);
    }
    record->handle = 0;
    record->memory = nullptr;
    throw;
  }
  PageCache_Unlock(cached);
  return 1;
}

void InfobaseFile_UnlockPage(PageRecord* record) { PageCache_Unlock(record->handle); }

void InfobaseFile_WritePage(InfobaseFile& f, PageRecord* record) {
  if (f.cache_row) {
    if (const uint32_t cached = PageCache_Lookup(f.cache_row, record->page))
      PageCache_UnhashHandle(cached);
  }
  IbFile_WritePage(f, record);
}

void InfobaseFile_CheckChanges(InfobaseFile& f) {
  uint8_t block[kTableBytes];
  IbFile_ReadTableBlock(f, block);
  TableBlock_GetTables(block, &f.root_table, &f.stream_table);
  const uint32_t global = TableBlock_GlobalCounter(block);
  if (f.counters_read && global == f.global_counter) return;
  // Whether the counters were read before is kept apart from the global
  // counter's value: a new file's counter is 0 until its first commit, and
  // the pages cached before that commit must still be dropped.
  const bool drop = f.counters_read;
  f.counters_read = true;
  for (size_t g = 0; g < kPageGroups; ++g) {
    const uint16_t counter = TableBlock_GroupCounter(block, g);
    if (counter != f.group_counters[g] && drop && f.cache_row)
      PageCache_DropBuckets(f.cache_row, static_cast<uint32_t>(g), kPageGroups);
    f.group_counters[g] = counter;
  }
  f.global_counter = global;
}

std::optional<PageNo> InfobaseFile_FindRoot(const InfobaseFile& f, uint16_t number) {
  return BTreeRootTable_Find(f.root_table, number);
}

std::optional<VrtlRef> InfobaseFile_FindStream(const InfobaseFile& f, uint16_t number) {
  return StreamTable_Find(f.stream_table, number);
}

}  // namespace kelto::store

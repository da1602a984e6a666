// The data file container: the page container through which the engine
// works on an open 3.x data file. It hands out pages, keeps a private copy of
// the root table while changes are pending, nests save levels and writes
// changes back with the multi-user save protocol: the save queue of the user
// page, before-images in the user's backout log, the new change stamp on every
// written page and on the state block. Dropping a level rolls the file back
// from the backout log; the same rollback recovers users who crashed while
// saving. The server only reads infobases; the writing paths serve the
// recovery of crashed writers and the creation of files.
//
// Backout log (one file per saving user, v3_side_files.h): from offset 92,
// records {u16 type, u32 value, u16 length} and their data: 1 a page image as
// stored (value the page number), 2 the state block as read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/legacy/v3_data_file.h"
#include "server/legacy/v3_page.h"
#include "server/legacy/v3_side_files.h"

namespace kelto::legacy {

class V3FileContainer final : public V3PageContainer {
 public:
  V3FileContainer() = default;
  ~V3FileContainer() override;  // drops open levels, closes the log, unregisters
  V3FileContainer(const V3FileContainer&) = delete;
  V3FileContainer& operator=(const V3FileContainer&) = delete;

  // Binds to a data file; without `read_only` registers `name` as a user.
  void Attach(V3DataFile& file, std::string_view name, bool read_only);
  // Binds to an existing slot of a crashed user, for its recovery.
  void AttachSlot(V3DataFile& file, uint32_t slot);

  void NewPage(V3PageRef& ref) override;
  void GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) override;
  void ReleasePage(V3PageRef& ref) override;
  void FreePage(V3PageRef& ref) override;
  uint32_t Root(uint16_t id) override;
  void SetRoot(uint16_t id, uint32_t value) override;
  void OpenLevel() override;
  void CloseLevelKeep() override;  // commit
  void CloseLevelDrop() override;  // rollback
  uint32_t ChangeCounter() override { return known_stamp_; }
  void Refresh() override;
  const char* Name() const override;
  uint32_t PageLimit() override;

  uint32_t slot() const { return slot_; }
  size_t depth() const { return levels_.size(); }
  bool saving() const { return saving_; }

  // Called after each page the commit writes (tests stop a writer there).
  std::function<void(uint32_t page)> after_page_write;

 private:
  struct Page {
    std::shared_ptr<std::array<uint8_t, 4096>> bytes;
  };
  void BeginEditing();
  void WriteDirty(uint32_t stamp);
  void Reset();
  void ReplayLog(uint64_t from, uint16_t lowest);
  bool exclusive() const { return exclusive_; }

  V3DataFile* file_ = nullptr;
  uint32_t slot_ = 0;
  bool saving_ = false;      // holds the head of the save queue
  bool pending_ = false;     // a save is under way
  bool changed_ = false;     // pages are dirty
  bool exclusive_ = false;   // mode 2 and up: no queue and no log
  std::array<std::pair<uint16_t, uint32_t>, kV3RootCount> roots_{};
  uint32_t free_head_ = 0;
  uint32_t page_count_ = 0;
  uint32_t prealloc_left_ = 0;
  uint32_t growth_ = 0;      // the file grows by 1 << (2 * growth) pages, up to 4
  uint32_t known_stamp_ = 0;
  uint8_t slot_state_ = 0;   // state of the slot as read at attach
  std::map<uint32_t, Page> dirty_;  // pages changed in this save
  std::vector<uint64_t> levels_;    // log position at which each level began
  std::unique_ptr<V3BackoutLog> log_;
};

}  // namespace kelto::legacy

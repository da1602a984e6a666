// Pages of the 3.x engine and the containers that hand them out. Every
// structure of the storage layer (B-trees, chains, record arrays, name
// tables) reaches its pages through one operation set, the page container,
// and holds a page through a page reference that gives the page back when it
// goes. Two containers implement it: the data file container over an open 3.x
// file (v3_file_container.h) and the in-memory page file below, whose pages
// live only in memory, stacked in save levels.
//
// Page header of every sealed page: bytes 0-1 check, 2-5 change stamp, 6-7
// page type (v3_header.h names the types); a free page keeps the next free
// page in bytes 8-11.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelto::legacy {

class V3PageContainer;

inline constexpr uint32_t kV3PageRead = 0;
inline constexpr uint32_t kV3PageWrite = 2;
inline constexpr size_t kV3RootCount = 30;

// Root ids of a container (its 30 numbered values).
inline constexpr uint16_t kV3RootNames = 9;       // the name table page
inline constexpr uint16_t kV3RootFreeHead = 22;   // head of the free-page chain
inline constexpr uint16_t kV3RootPageCount = 24;  // pages of the file
inline constexpr uint16_t kV3RootChainBase = 28;  // + record type: free-room list of chain pages

// One page held through a container. Move-only; released when it goes or is
// reused.
class V3PageRef {
 public:
  V3PageRef() = default;
  ~V3PageRef() { Release(); }
  V3PageRef(V3PageRef&& other) noexcept { *this = std::move(other); }
  V3PageRef& operator=(V3PageRef&& other) noexcept;
  V3PageRef(const V3PageRef&) = delete;
  V3PageRef& operator=(const V3PageRef&) = delete;

  void Release();
  bool held() const { return data != nullptr; }

  V3PageContainer* container = nullptr;  // the container the page came from
  uint32_t page = 0;                     // page number in the container
  uint8_t* data = nullptr;               // the page's 4096 bytes
  uint32_t handle = 0;                   // the container's own handle of the page
  bool writable = false;                 // got for writing: changes go to this save
  std::shared_ptr<void> keep;            // keeps a cached page alive while it is held
};

// The operation set of a container of pages.
class V3PageContainer {
 public:
  virtual ~V3PageContainer() = default;

  // A fresh page, typed 1 and otherwise cleared, held for writing.
  virtual void NewPage(V3PageRef& ref) = 0;
  // A page for reading (kV3PageRead) or for changing (kV3PageWrite).
  virtual void GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) = 0;
  // Gives a page back; called by V3PageRef.
  virtual void ReleasePage(V3PageRef& ref) = 0;
  // The page becomes type 1, joins the free-page list and is released.
  virtual void FreePage(V3PageRef& ref) = 0;
  virtual uint32_t Root(uint16_t id) = 0;
  virtual void SetRoot(uint16_t id, uint32_t value) = 0;
  virtual void OpenLevel() = 0;
  virtual void CloseLevelKeep() = 0;
  virtual void CloseLevelDrop() = 0;
  // The change counter of the container's snapshot.
  virtual uint32_t ChangeCounter() = 0;
  virtual void Refresh() {}
  // The name shown in messages (the file's name).
  virtual const char* Name() const = 0;
  // The highest page number that can exist now (bounds links read from pages).
  virtual uint32_t PageLimit() = 0;
};

// Raises the corruption message for a page of the container (a page whose
// bytes do not hold what its type says).
[[noreturn]] void V3Page_Damaged(const V3PageContainer& container, uint32_t page);

// ---- The in-memory page file ----

// A container whose pages live only in memory, in save levels: pages changed
// at a level are private copies until the level is closed keeping them (they
// replace the level below's) or dropping them. Every engine infobase keeps
// the hit sets it builds in one, and the fixture writer builds files in one.
// Its change counter is the current level number.
class V3MemoryPageFile final : public V3PageContainer {
 public:
  explicit V3MemoryPageFile(std::string name = "memory");
  ~V3MemoryPageFile() override;

  void NewPage(V3PageRef& ref) override;
  void GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) override;
  void ReleasePage(V3PageRef& ref) override;
  void FreePage(V3PageRef& ref) override;
  uint32_t Root(uint16_t id) override;
  void SetRoot(uint16_t id, uint32_t value) override;
  void OpenLevel() override;
  void CloseLevelKeep() override;
  void CloseLevelDrop() override;
  uint32_t ChangeCounter() override;
  const char* Name() const override { return name_.c_str(); }
  uint32_t PageLimit() override { return next_page_; }

  size_t level_count() const { return levels_.size(); }
  // Pages held by every level (for tests).
  size_t page_count() const;

 private:
  using Page = std::array<uint8_t, 4096>;
  struct Level {
    std::map<uint32_t, std::unique_ptr<Page>> pages;  // pages of this level by number
    uint32_t free_head = 0;                            // first page of its free list
    std::array<std::pair<uint16_t, uint32_t>, kV3RootCount> roots{};  // {id, value}
    uint32_t number = 0;                               // level number, stamped on its pages
  };

  Page* Find(uint32_t page);

  std::string name_;
  std::vector<Level> levels_;  // oldest first; level 0 always exists
  uint32_t next_page_ = 1;     // next page number never given out
  uint32_t last_number_ = 0;   // last level number given out
};

}  // namespace kelto::legacy

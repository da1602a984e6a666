// Page references and the in-memory page file.
// Locations 5050-5059.
#include "server/legacy/v3_page.h"

#include <cstring>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

// Keeps numbered pages in memory as a stack of levels, each of which can be kept or dropped as a
// unit. A lookup runs from the newest level down, and a write first copies an older page into the
// newest level, so dropping that level brings the earlier contents back. Each level also has its
// own free-list head and root table, copied when it opens and handed down when it is kept. Callers
// work through references that point straight into a level's storage, so a reference must not be
// used once that copy is destroyed.
V3PageRef& V3PageRef::operator=(V3PageRef&& other) noexcept {
  if (this != &other) {
    Release();
    container = other.container;
    page = other.page;
    data = other.data;
    handle = other.handle;
    writable = other.writable;
    keep = std::move(other.keep);
    other.container = nullptr;
    other.data = nullptr;
    other.page = 0;
    other.handle = 0;
    other.writable = false;
  }
  return *this;
}

void V3PageRef::Release() {
  // The container is told while the reference still describes the page. A second call finds data
  // null and skips this step.
  if (data != nullptr && container != nullptr) container->ReleasePage(*this);
  data = nullptr;
  page = 0;
  handle = 0;
  writable = false;
  keep.reset();
}

void V3Page_Damaged(const V3PageContainer& container, uint32_t page) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5050, kMsgCorrupt, container.Name(), page);
}

V3MemoryPageFile::V3MemoryPageFile(std::string name) : name_(std::move(name)) { levels_.emplace_back(); }

V3MemoryPageFile::~V3MemoryPageFile() = default;

V3MemoryPageFile::Page* V3MemoryPageFile::Find(uint32_t page) {
  for (size_t i = levels_.size(); i-- > 0;) {
    auto it = levels_[i].pages.find(page);
    if (it != levels_[i].pages.end()) return it->second.get();
  }
  return nullptr;
}

size_t V3MemoryPageFile::page_count() const {
  size_t n = 0;
  // A page with copies in two levels counts twice.
  for (const Level& l : levels_) n += l.pages.size();
  return n;
}

void V3MemoryPageFile::NewPage(V3PageRef& ref) {
  ref.Release();
  Level& level = levels_.back();
  uint32_t number;
  if (level.free_head != 0) {
    number = level.free_head;
    V3PageRef head;
    // Fetching for writing puts a copy of the head in this level; its link at offset 8 then
    // becomes the new head. After freeing 7 and then 9, the list gives out 9 first and 7 next.
    GetPage(kV3PageWrite, number, head);
    level.free_head = sys::Get32(head.data + 8);
  } else {
    number = next_page_++;
  }
  auto& slot = level.pages[number];
  if (!slot) slot = std::make_unique<Page>();
  slot->fill(0);
  sys::Put32(slot->data() + 2, level.number);
  sys::Put16(slot->data() + 6, kV3PageFree);
  ref.container = this;
  ref.page = number;
  ref.data = slot->data();
  ref.writable = true;
}

void V3MemoryPageFile::GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) {
  ref.Release();
  Page* found = Find(page);
  if (found == nullptr) V3Page_Damaged(*this, page);
  if (mode & kV3PageWrite) {
    Level& level = levels_.back();
    auto& slot = level.pages[page];
    if (slot.get() != found) {
      // A page of an older level: copied into this one first.
      slot = std::make_unique<Page>(*found);
      sys::Put32(slot->data() + 2, level.number);
    }
    found = slot.get();
  }
  ref.container = this;
  ref.page = page;
  ref.data = found->data();
  ref.writable = (mode & kV3PageWrite) != 0;
}

void V3MemoryPageFile::ReleasePage(V3PageRef&) {}

void V3MemoryPageFile::FreePage(V3PageRef& ref) {
  uint32_t page = ref.page;
  // GetPage releases the reference and zeroes its page number, so the number was saved first.
  if (!ref.writable) GetPage(kV3PageWrite, page, ref);
  Level& level = levels_.back();
  std::memset(ref.data + 6, 0, kV3PageBytes - 6);
  sys::Put16(ref.data + 6, kV3PageFree);
  sys::Put32(ref.data + 8, level.free_head);
  level.free_head = page;
  ref.container = nullptr;  // nothing more to give back
  ref.data = nullptr;
  ref.Release();
}

uint32_t V3MemoryPageFile::Root(uint16_t id) {
  for (const auto& [key, value] : levels_.back().roots) {
    if (key == id) return value;
  }
  return 0;
}

void V3MemoryPageFile::SetRoot(uint16_t id, uint32_t value) {
  auto& roots = levels_.back().roots;
  for (auto& entry : roots) {
    if (entry.first == id) {
      entry.second = value;
      return;
    }
  }
  for (auto& entry : roots) {
    // Id 0 marks an unused entry. The table is not grown here, so a new id fails once none is
    // left.
    if (entry.first == 0) {
      entry = {id, value};
      return;
    }
  }
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5051, kV3MsgIdsExhausted, name_.c_str());
}

void V3MemoryPageFile::OpenLevel() {
  Level next;
  // The page map starts empty. next_page_ belongs to no level, so numbers taken from it in a
  // dropped level are not handed out again.
  next.free_head = levels_.back().free_head;
  next.roots = levels_.back().roots;
  next.number = ++last_number_;
  levels_.push_back(std::move(next));
}

void V3MemoryPageFile::CloseLevelKeep() {
  if (levels_.size() < 2) return;
  Level top = std::move(levels_.back());
  levels_.pop_back();
  Level& below = levels_.back();
  // Pages move by pointer: references into the kept copies stay valid, while the older copies they
  // replace are destroyed.
  for (auto& [number, page] : top.pages) below.pages[number] = std::move(page);
  below.free_head = top.free_head;
  below.roots = top.roots;
}

void V3MemoryPageFile::CloseLevelDrop() {
  if (levels_.size() < 2) return;
  levels_.pop_back();
}

uint32_t V3MemoryPageFile::ChangeCounter() { return levels_.back().number; }

}  // namespace kelto::legacy

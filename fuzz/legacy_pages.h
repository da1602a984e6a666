// Support of the 3.x engine's fuzz harnesses: a page container over the
// pages of an input (page number 3 + i is the input's page i, as in a file,
// where pages 0 to 2 are the header, user and backup pages), with changed
// and new pages kept beside them, and the options taken from the input's
// leading bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_page.h"

namespace kelto::legacy::fuzzing {

inline constexpr size_t kMaxPages = 16;
inline constexpr uint32_t kFirstPage = 3;

class InputPages final : public V3PageContainer {
 public:
  using Page = std::array<uint8_t, 4096>;

  InputPages(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size && pages_.size() < kMaxPages; at += 4096) {
      auto page = std::make_shared<Page>();
      page->fill(0);
      std::memcpy(page->data(), data + at, std::min<size_t>(4096, size - at));
      pages_.push_back(page);
    }
    next_ = kFirstPage + static_cast<uint32_t>(pages_.size());
  }
  ~InputPages() override {
    if (held_ != 0) std::abort();  // a page left held
  }

  void NewPage(V3PageRef& ref) override {
    ref.Release();
    auto page = std::make_shared<Page>();
    page->fill(0);
    (*page)[6] = 1;
    changed_[next_] = page;
    Hand(ref, next_++, page, true);
  }
  void GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) override {
    ref.Release();
    if (page < kFirstPage || page >= next_) V3Page_Damaged(*this, page);
    auto it = changed_.find(page);
    std::shared_ptr<Page> bytes;
    if (it != changed_.end()) {
      bytes = it->second;
    } else if (page - kFirstPage < pages_.size()) {
      bytes = pages_[page - kFirstPage];
      if (mode & kV3PageWrite) {
        bytes = std::make_shared<Page>(*bytes);
        changed_[page] = bytes;
      }
    } else {
      V3Page_Damaged(*this, page);
    }
    Hand(ref, page, bytes, (mode & kV3PageWrite) != 0);
  }
  void ReleasePage(V3PageRef&) override { --held_; }
  void FreePage(V3PageRef& ref) override {
    if (!ref.writable) GetPage(kV3PageWrite, ref.page, ref);
    std::memset(ref.data + 6, 0, 4096 - 6);
    ref.data[6] = 1;
    ref.Release();
  }
  uint32_t Root(uint16_t id) override {
    auto it = roots_.find(id);
    return it == roots_.end() ? 0 : it->second;
  }
  void SetRoot(uint16_t id, uint32_t value) override { roots_[id] = value; }
  void OpenLevel() override {}
  void CloseLevelKeep() override {}
  void CloseLevelDrop() override {}
  uint32_t ChangeCounter() override { return 0xFFFFFFFF; }
  const char* Name() const override { return "fuzz input"; }
  uint32_t PageLimit() override { return next_; }
  size_t input_pages() const { return pages_.size(); }

 private:
  void Hand(V3PageRef& ref, uint32_t number, const std::shared_ptr<Page>& bytes, bool writable) {
    ref.container = this;
    ref.page = number;
    ref.data = bytes->data();
    ref.keep = bytes;
    ref.writable = writable;
    ++held_;
  }
  std::vector<std::shared_ptr<Page>> pages_;
  std::map<uint32_t, std::shared_ptr<Page>> changed_;
  std::map<uint16_t, uint32_t> roots_;
  uint32_t next_ = kFirstPage;
  int held_ = 0;
};

// Runs a step of a harness; only the errors a damaged input may raise pass.
template <class Fn>
void Survive(Fn&& fn) {
  try {
    fn();
  } catch (const srv::ServerError& e) {
    const uint32_t id = e.message_id();
    // Corruption, a page out of date, a refused argument, a record too large.
    if (id != 4172 && id != 4096 && id != 4182 && id != 4148 && id != 4160) std::abort();
  }
}

}  // namespace kelto::legacy::fuzzing

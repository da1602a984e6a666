// The one page handle of the storage engine and the one guard that holds it.
//
// A PageHandle names a page buffer while it is held: its page-cache entry,
// its page number and its 4096 bytes. Every layer that hands pages out (the
// page cache, the page file, the containers, the variable-length record
// store) returns a HeldPage, which gives its page back to whoever handed it
// out on every path out of the holder's scope, also when an error passes.
// Plain PageHandles stay behind the owners' own release functions.
//
// Handles that outlive the level they were taken in. A commit or a rollback
// of a container ends the pages of the level it ends: a private cache's pages
// are freed once they are in the file, a popped level's new pages are freed,
// a merged level's pages move to the level below. The commit never waits for
// or refuses over a page someone still holds: a save must land (or roll back)
// whatever a stream, cursor or item range elsewhere in the process still
// holds, and a caller holding one across the save has made a slip that must
// not cost the save. So the rule is this: a handle whose page was given back
// by the level's end becomes inert. Its holder may still let go (release,
// destroy, move from) and that does nothing: never an error, never a lock
// dropped from a page that another holder now has under the same handle
// number. Each owner tells a live hold from an inert one by the issue number
// the hold carries (a handle's number is reused once it is freed; its issue
// never is). What an inert handle's buffer holds is undefined: a holder
// kept across a commit is only let go, never read or written again. A page
// that the level's end kept (moved to the level below, or put back by a
// rollback under the same handle) stays held, and letting it go unlocks it
// as usual.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "server/store/page_format.h"

namespace kelto::store {

// A page-cache entry. Handles are numbers from 2 up, 0 is none (see
// page_cache.h); a child container's pages use the page number itself. A
// type of its own, so that a handle and a page number never pass for each
// other.
enum class CacheHandle : uint32_t { kNone = 0 };

// What a page is asked for.
enum class PageAccess : uint8_t {
  kRead,      // shared, not to be changed
  kWrite,     // to be changed by the holder
  kReadWalk,  // as kRead, by a walk along a chain of pages (the B-tree leaves): a
              // page file may read the pages after it in the same transfer
};

// A held page. The buffer stays put while the page is held.
struct PageHandle {
  CacheHandle handle = CacheHandle::kNone;  // the page-cache entry
  PageNo page = 0;                          // the page number
  uint8_t* data = nullptr;                  // the 4096-byte buffer, null when none is held
  uint64_t issue = 0;                       // the owner's issue number of the hold's page (see above)

  std::span<uint8_t, kPageBytes> bytes() const { return std::span<uint8_t, kPageBytes>(data, kPageBytes); }
};

// Whoever hands pages out and takes them back.
class PageOwner {
 public:
  // Takes a page back; an inert hold (its page given back by the end of a
  // level) is dropped without effect. Never raises.
  virtual void ReleasePage(PageHandle& page) noexcept = 0;

 protected:
  ~PageOwner() = default;
};

// Holds one page for the scope it lives in. Move-only: one holder gives the
// page back, once.
class HeldPage {
 public:
  HeldPage() = default;
  HeldPage(PageOwner& owner, const PageHandle& page) : owner_(&owner), page_(page) {}
  ~HeldPage() { Release(); }
  HeldPage(HeldPage&& other) noexcept : owner_(other.owner_), page_(other.Leave()) {}
  HeldPage& operator=(HeldPage&& other) noexcept {
    if (this != &other) {
      Release();
      owner_ = other.owner_;
      page_ = other.Leave();
    }
    return *this;
  }
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;

  // Gives the page back (nothing when none is held).
  void Release() noexcept {
    if (page_.data) owner_->ReleasePage(page_);
    page_ = PageHandle{};
  }
  // Hands the page over without giving it back: the caller takes over the
  // hold (the owner's own free operations take it this way).
  PageHandle Leave() noexcept { return std::exchange(page_, PageHandle{}); }

  bool held() const { return page_.data != nullptr; }
  uint8_t* data() const { return page_.data; }
  std::span<uint8_t, kPageBytes> bytes() const { return page_.bytes(); }
  PageNo page() const { return page_.page; }
  CacheHandle handle() const { return page_.handle; }
  const PageHandle& held_page() const { return page_; }
  PageOwner* owner() const { return owner_; }

 private:
  PageOwner* owner_ = nullptr;  // not owned; who takes the page back
  PageHandle page_;             // the page held, data null when none
};

}  // namespace kelto::store

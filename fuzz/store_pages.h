// What the storage harnesses share: the input laid out as the pages of a
// container in memory, and the errors a damaged page may give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/store/memory_container.h"

namespace kelto::testing {

// The input after its `skip` option bytes as pages 1, 2, ... of the
// container (the last one padded with zeros), at most `max_pages` of them.
// Answers the number of pages.
inline uint32_t LoadPages(store::MemoryContainer& c, const uint8_t* data, size_t size, size_t skip,
                          uint32_t max_pages) {
  data += skip;
  size -= skip;
  uint32_t pages = 0;
  for (size_t at = 0; at < size && pages < max_pages; at += store::kPageBytes, ++pages) {
    store::HeldPage page = c.NewPage();
    std::memcpy(page.data(), data + at, std::min<size_t>(store::kPageBytes, size - at));
  }
  return pages;
}

// Runs `fn`: damage may raise the damaged-page error, or the container's
// refusal of a page it never handed out, and nothing else; no page may stay
// held afterwards.
template <class Fn>
void Survive(store::MemoryContainer& c, Fn&& fn) {
  try {
    fn();
  } catch (const srv::ServerError& e) {
    if (e.message_id() != kMsgCorrupt && e.message_id() != kMsgInvalidData) std::abort();
  }
  if (c.PagesHeld() != 0) std::abort();
}

// At most this many entries fit a page (a byte and its offset word each):
// a walk over more entries than the pages can hold is going round.
inline constexpr size_t kMaxEntriesPerPage = (store::kPageBytes - 20) / 3;

}  // namespace kelto::testing

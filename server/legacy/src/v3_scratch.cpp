// The scratch arena, the wildcard comparisons and holders.
// Locations 5000-5009.
#include "server/legacy/v3_scratch.h"

#include <cstdlib>
#include <new>

#include "lib/srvutil/server_error.h"
#include "platform/sys/text1252.h"

namespace kelto::legacy {

// Memory is handed out downwards from the end of chained malloc blocks and given back in reverse
// order. top_ and bottom_ bound the free space of the newest block. A request that does not fit
// chains another block, and once frees bring top_ back to a block's end, that block becomes the
// spare and the one before it is current again. The wildcard comparisons walk pattern and text
// bytewise, return to the last star on a mismatch and give 0 for a match. A holder pairs an object
// with the function that releases it.
struct V3ScratchArena::Block {
  Block* previous;        // the block before this one
  uint8_t* saved_top;     // the arena's saved top when the next block was chained
  uint8_t* saved_bottom;  // this block's bottom
};

namespace {
// Rounds up to a multiple of 8, so 5 becomes 8 and 9 becomes 16. Alloc and Free have to round
// alike, or top_ would never meet the block's end again.
size_t Round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }
}  // namespace

V3ScratchArena::~V3ScratchArena() {
  while (current_ != nullptr) {
    Block* previous = current_->previous;
    std::free(current_);
    current_ = previous;
  }
  std::free(spare_);
}

void* V3ScratchArena::Alloc(size_t size) {
  // Tested before rounding, so Round8 cannot overflow. NewBlock makes no test of its own: the
  // largest allowed request, once rounded, has to fit in one block.
  if (size > kV3ScratchMax) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5000, kMsgNoMemory);
  size = Round8(size);
  if (current_ == nullptr || static_cast<size_t>(top_ - bottom_) < size) return NewBlock(size);
  top_ -= size;
  return top_;
}

// Nothing here records sizes, so callers free in the reverse order of Alloc and pass the same
// size.
void V3ScratchArena::Free(size_t size) {
  top_ += Round8(size);
  if (current_ != nullptr && top_ == reinterpret_cast<uint8_t*>(current_) + kV3ScratchDataEnd) DropBlock();
}

uint8_t* V3ScratchArena::NewBlock(size_t size) {
  Block* block = spare_;
  spare_ = nullptr;
  if (block == nullptr) {
    block = static_cast<Block*>(std::malloc(kV3ScratchBlockBytes));
    if (block == nullptr) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5001, kMsgNoMemory);
  }
  if (current_ != nullptr) {
    current_->saved_top = saved_top_;
    current_->saved_bottom = bottom_;
  }
  // saved_top_ now holds the older block's top, and the value it held before has just gone into
  // that block. DropBlock takes them back in the opposite order.
  saved_top_ = top_;
  block->previous = current_;
  block->saved_top = nullptr;
  block->saved_bottom = nullptr;
  current_ = block;
  bottom_ = reinterpret_cast<uint8_t*>(block) + kV3ScratchHeaderBytes;
  top_ = reinterpret_cast<uint8_t*>(block) + kV3ScratchDataEnd - size;
  return top_;
}

void V3ScratchArena::DropBlock() {
  std::free(spare_);
  Block* dropped = current_;
  spare_ = dropped;
  current_ = dropped->previous;
  top_ = saved_top_;
  if (current_ != nullptr) {
    bottom_ = current_->saved_bottom;
    saved_top_ = current_->saved_top;
  } else {
    bottom_ = nullptr;
    saved_top_ = nullptr;
  }
}

// Each thread has its own arena, so memory must be given back on the thread that took it.
V3ScratchArena& V3Scratch_Thread() {
  thread_local V3ScratchArena arena;
  return arena;
}

// ---- Wildcards ----

uint16_t V3Wildcard_Compare(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return kV3WildcardMissing;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* p_resume = nullptr;
  const unsigned char* t_resume = nullptr;
  while (*t != 0) {
    if (*p == *t || *p == '?') {
      ++p;
      ++t;
    } else if (*p == '*' && p[1] == 0) {
      return 0;
    } else if (*p == '*') {
      p_resume = ++p;
      t_resume = t + 1;
    } else if (p_resume != nullptr && *t_resume != 0) {
      t = t_resume++;
      p = p_resume;
    } else {
      // The difference wraps to 16 bits: pattern 'a' against text 'b' gives 65535.
      return static_cast<uint16_t>(*p - *t);
    }
  }
  while (*p == '*' && p[1] == 0) ++p;
  return *p;
}

uint16_t V3Wildcard_CompareNoCase(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return kV3WildcardMissing;
  if (pattern[0] == '*' && pattern[1] == 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* p_resume = nullptr;
  const unsigned char* t_resume = nullptr;
  bool wild = false;
  while (*t != 0) {
    if (*p == '*' || *p == '?') wild = true;
    if (*p == *t || *p == '?' ||
        (*p != 0 && *p != '*' && sys::Upper1252(*p) == sys::Upper1252(*t))) {
      ++p;
      ++t;
    } else if (*p == '*' && p[1] == 0) {
      return 0;
    } else if (*p == '*') {
      p_resume = ++p;
      t_resume = t + 1;
    } else if (p_resume != nullptr && *t_resume != 0) {
      t = t_resume++;
      p = p_resume;
    } else {
      break;
    }
  }
  while (*p == '*') {
    wild = true;
    ++p;
  }
  if (*p == 0 && *t == 0) return 0;
  // Once the scan has reached a wildcard, a byte difference says nothing about order, so a failed
  // match gives the fixed value instead.
  if (wild) return kV3WildcardMissing;
  return static_cast<uint16_t>(*p - *t);
}

int V3Holder_Release(V3Holder& holder) {
  if (holder.object == nullptr || holder.release == nullptr) return 0;
  int result = holder.release(holder.object);
  // Clearing both pointers makes a second call do nothing and return 0.
  holder.object = nullptr;
  holder.release = nullptr;
  return result;
}

}  // namespace kelto::legacy

// Global memory blocks. Each block is in a table by handle, so that a stale
// or made-up handle is refused instead of followed.

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ui {
namespace {

struct Block {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  int locks = 0;
  bool fixed = false;
};

std::mutex g_mutex;
std::unordered_map<const void*, std::unique_ptr<Block>>& Blocks() {
  static auto* blocks = new std::unordered_map<const void*, std::unique_ptr<Block>>();
  return *blocks;
}

// Under g_mutex.
Block* Find(HGLOBAL h) {
  auto it = Blocks().find(h);
  if (it != Blocks().end()) return it->second.get();
  sys::SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
  auto b = std::make_unique<Block>();
  // Never a null address, even for an empty block.
  b->data.reset(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]());
  if (b->data == nullptr) {
    sys::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  b->size = bytes;
  b->fixed = (flags & GMEM_MOVEABLE) == 0;
  // A movable block's handle is an address of its own that is never the data's.
  HGLOBAL h = b->fixed ? static_cast<HGLOBAL>(b->data.get()) : static_cast<HGLOBAL>(b.get());
  std::lock_guard<std::mutex> lock(g_mutex);
  Blocks()[h] = std::move(b);
  return h;
}

void* GlobalLock(HGLOBAL h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Block* b = Find(h);
  if (b == nullptr) return nullptr;
  if (!b->fixed) b->locks++;
  return b->data.get();
}

BOOL GlobalUnlock(HGLOBAL h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Block* b = Find(h);
  if (b == nullptr) return FALSE;
  if (b->locks > 0) b->locks--;
  sys::SetLastError(0);
  return b->locks > 0 ? TRUE : FALSE;
}

size_t GlobalSize(HGLOBAL h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Block* b = Find(h);
  return b != nullptr ? b->size : 0;
}

HGLOBAL GlobalReAlloc(HGLOBAL h, size_t bytes, UINT) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Block* b = Find(h);
  if (b == nullptr) return nullptr;
  if (bytes <= b->size) {
    b->size = bytes;
    return h;
  }
  // A fixed block cannot move, and a locked block's address is in use.
  if (b->fixed || b->locks > 0) {
    sys::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[bytes]());
  if (data == nullptr) {
    sys::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(data.get(), b->data.get(), b->size);
  b->data = std::move(data);
  b->size = bytes;
  return h;
}

HGLOBAL GlobalFree(HGLOBAL h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Blocks().find(h);
  if (it == Blocks().end()) {
    sys::SetLastError(ERROR_INVALID_HANDLE);
    return h;
  }
  Blocks().erase(it);
  return nullptr;
}

}  // namespace kelto::ui

// Small services of the 3.x engine: the per-thread scratch arena for
// short-lived work records, the two wildcard comparisons of a text with a
// pattern, and the release of an object held through a holder.
//
// The arena hands out memory from the top of 4096-byte blocks downwards and
// takes it back in strict reverse order: an allocation and a release are each
// one addition to the top, and one spare block spares a deep call sequence
// from allocating again each time it crosses a block border.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::legacy {

inline constexpr size_t kV3ScratchBlockBytes = 4096;
// The block header holds three pointers (previous block, saved top, saved
// bottom); allocations are rounded to 8 bytes and end 8 bytes before the
// block's end so that every address handed out is aligned.
inline constexpr size_t kV3ScratchHeaderBytes = 3 * sizeof(void*);
inline constexpr size_t kV3ScratchDataEnd = 4088;  // allocations end below this offset
// The largest single allocation a block can hold.
inline constexpr size_t kV3ScratchMax = kV3ScratchDataEnd - kV3ScratchHeaderBytes;

// One thread's arena. Not copyable; a thread's own is V3Scratch_Thread().
class V3ScratchArena {
 public:
  V3ScratchArena() = default;
  ~V3ScratchArena();
  V3ScratchArena(const V3ScratchArena&) = delete;
  V3ScratchArena& operator=(const V3ScratchArena&) = delete;

  // `size` bytes, aligned to 8; raises the out-of-memory error when `size` is
  // above kV3ScratchMax.
  void* Alloc(size_t size);
  // Gives back the newest allocation of `size` bytes (the size it was
  // allocated with).
  void Free(size_t size);

  // For tests: the block allocations come from, and the spare block.
  const void* current_block() const { return current_; }
  const void* spare_block() const { return spare_; }

 private:
  struct Block;
  uint8_t* NewBlock(size_t size);
  void DropBlock();

  Block* current_ = nullptr;  // block allocations come from
  Block* spare_ = nullptr;    // a dropped block kept for the next crossing
  uint8_t* top_ = nullptr;     // lowest address handed out in the current block
  uint8_t* bottom_ = nullptr;  // first usable address of the current block
  uint8_t* saved_top_ = nullptr;  // top of the previous block, restored on drop
};

V3ScratchArena& V3Scratch_Thread();

// A scratch record for a scope: allocated on construction, freed on
// destruction (scopes nest, so the order is reverse by construction).
class V3ScratchScope {
 public:
  explicit V3ScratchScope(size_t size)
      : arena_(V3Scratch_Thread()), size_(size), memory_(arena_.Alloc(size)) {}
  ~V3ScratchScope() { arena_.Free(size_); }
  V3ScratchScope(const V3ScratchScope&) = delete;
  V3ScratchScope& operator=(const V3ScratchScope&) = delete;
  void* get() const { return memory_; }

 private:
  V3ScratchArena& arena_;
  size_t size_;
  void* memory_;
};

// ---- Wildcards ----
// '*' matches any run (also empty), '?' any one character. 0 for a match.

inline constexpr uint16_t kV3WildcardMissing = 0x8000;

// Case-sensitive; a missing pattern or text answers 0x8000; a mismatch answers
// the pattern character minus the text character.
uint16_t V3Wildcard_Compare(const char* pattern, const char* text);
// Without regard to case (1252 upper case); a mismatch of a pattern with
// wildcards answers 0x8000.
uint16_t V3Wildcard_CompareNoCase(const char* pattern, const char* text);

// ---- Holders ----

// An object held through a holder: its release operation and the object.
struct V3Holder {
  int (*release)(void* object) = nullptr;
  void* object = nullptr;
};

// Releases the held object and clears the holder; the release's result, or 0
// when nothing is held.
int V3Holder_Release(V3Holder& holder);

}  // namespace kelto::legacy

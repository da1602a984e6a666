// Handles that cross the C boundary. Clients pass handles that are stale
// (closed, destroyed with their owner) or of the wrong kind, so a handle is
// never an address: it is a slot number and a generation, and the table
// remembers the kind and the object of every live handle. Looking up a
// handle that is not live, or not of the kind asked for, gives nothing (the
// exports raise class 1, message 1033). A slot is reused only with a new
// generation, so an old handle never reaches a new object.
//
// Thread-safe. The table does not own the objects.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace kelto::api {

template <class Kind>
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle of that kind for the object (never null). Raises
  // std::bad_alloc when no handle is left.
  uintptr_t Add(Kind kind, void* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kSlotMask) throw std::bad_alloc();  // no slot number left
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back({});
    }
    Slot& s = slots_[slot];
    s.kind = kind;
    s.object = object;
    s.live = true;
    return Value(slot, s.generation);
  }

  // The object of a live handle of that kind, else null.
  void* Find(uintptr_t handle, Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* s = Locate(handle);
    return s != nullptr && s->kind == kind ? s->object : nullptr;
  }

  // Ends the handle; false when it was not live. Its slot gets a new
  // generation.
  bool Remove(uintptr_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* s = const_cast<Slot*>(Locate(handle));
    if (s == nullptr) return false;
    s->live = false;
    s->object = nullptr;
    ++s->generation;
    free_.push_back(static_cast<uint32_t>(s - slots_.data()));
    return true;
  }

  size_t LiveCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size() - free_.size();
  }

 private:
  // Slot + 1 in the low 24 bits (0 is never a handle), the generation above.
  static constexpr unsigned kSlotBits = 24;
  static constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;

  struct Slot {
    Kind kind{};
    void* object = nullptr;   // not owned
    uint32_t generation = 1;  // part of every handle of the slot
    bool live = false;
  };

  static uintptr_t Value(uint32_t slot, uint32_t generation) {
    return (static_cast<uintptr_t>(generation) << kSlotBits) | (slot + 1);
  }

  const Slot* Locate(uintptr_t handle) const {
    uint32_t low = static_cast<uint32_t>(handle & kSlotMask);
    if (low == 0 || low > slots_.size()) return nullptr;
    const Slot& s = slots_[low - 1];
    if (!s.live || Value(low - 1, s.generation) != handle) return nullptr;
    return &s;
  }

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;     // by slot number
  std::vector<uint32_t> free_;  // slots not live
};

}  // namespace kelto::api

// The process's atom table: string atoms by number with their reference
// counts, and an index from the upper-cased name.

#include "platform/sys/atoms.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"

namespace kelto::sys {
namespace {

// Keeps string atoms in a process-wide table behind one mutex, while integer atoms are worked out
// from the name or number alone and never touch it. An add either counts one more reference on the
// slot that the index gives for the upper-cased name, or fills a slot. A delete drops a reference,
// and the last one removes the index entry and frees the slot, so the index names only slots with
// a nonzero count.
struct Entry {
  std::string name;   // as first added
  uint32_t refs = 0;  // 0: the slot is free
};

struct Table {
  std::mutex mutex;
  std::vector<Entry> slots;                    // atom 0xC000 + index
  std::unordered_map<std::string, Atom> index;  // upper-cased name to atom
  std::vector<uint16_t> free;                  // slots to reuse
};

Table& TheTable() {
  // Never destroyed, so atoms still work while static objects are being torn down at process exit.
  static auto* table = new Table();
  return *table;
}

constexpr Atom kFirstString = 0xC000;

std::string Key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(Upper1252(static_cast<unsigned char>(c)));
  return key;
}

// An integer atom written as a name: "#" and decimal digits only.
bool ParseIntName(const char* name, uint32_t* value) {
  if (name[0] != '#' || name[1] == '\0') return false;
  uint32_t v = 0;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    // Holding the value at 0x10000 keeps a long digit string from wrapping round into the valid
    // range: "#70000" ends as 65536, which IntAtomOf turns into atom 0.
    if (v > 0xFFFF) v = 0x10000;  // too large either way
  }
  *value = v;
  return true;
}

// A pointer below 0x10000 is the number itself and must not be dereferenced; null counts as number
// 0, which is invalid.
bool IsIntAtomPointer(const char* name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// The integer atom a name stands for: 1 when it is one (valid or not).
int IntAtomOf(const char* name, Atom* atom) {
  uint32_t v;
  if (IsIntAtomPointer(name)) {
    v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name));
  } else if (!ParseIntName(name, &v)) {
    return 0;
  }
  *atom = v >= 1 && v <= kMaxIntAtom ? static_cast<Atom>(v) : 0;
  return 1;
}

}  // namespace

Atom GlobalAddAtom(const char* name) {
  Atom atom;
  if (IntAtomOf(name, &atom)) {
    if (atom == 0) SetLastError(kErrorInvalidParameter);
    return atom;
  }
  const size_t length = std::strlen(name);
  if (length == 0 || length > kMaxAtomName) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  const std::string key = Key(name);
  if (auto it = t.index.find(key); it != t.index.end()) {
    // The first spelling stays: adding "ABC" after "abc" answers the same atom, and AtomName still
    // gives "abc".
    t.slots[it->second - kFirstString].refs++;
    return it->second;
  }
  size_t slot;
  if (!t.free.empty()) {
    slot = t.free.back();
    t.free.pop_back();
  } else if (t.slots.size() < 0x10000 - kFirstString) {
    slot = t.slots.size();
    t.slots.emplace_back();
  } else {
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  t.slots[slot] = Entry{name, 1};
  atom = static_cast<Atom>(kFirstString + slot);
  t.index.emplace(key, atom);
  return atom;
}

// Takes no reference, so the atom lasts only as long as the adders' references.
Atom GlobalFindAtom(const char* name) {
  Atom atom;
  if (IntAtomOf(name, &atom)) {
    if (atom == 0) SetLastError(kErrorInvalidParameter);
    return atom;
  }
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (auto it = t.index.find(Key(name)); it != t.index.end()) return it->second;
  SetLastError(kErrorFileNotFound);
  return 0;
}

Atom GlobalDeleteAtom(Atom atom) {
  if (atom >= 1 && atom <= kMaxIntAtom) return 0;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Wraps to a huge value for an atom below 0xC000; the range test on the next line comes before
  // any slot is read.
  const size_t slot = static_cast<size_t>(atom) - kFirstString;
  if (atom < kFirstString || slot >= t.slots.size() || t.slots[slot].refs == 0) {
    SetLastError(kErrorInvalidHandle);
    return atom;
  }
  Entry& e = t.slots[slot];
  if (--e.refs == 0) {
    // The key is rebuilt from the stored name, so this must come before the name is cleared.
    t.index.erase(Key(e.name));
    e.name.clear();
    t.free.push_back(static_cast<uint16_t>(slot));
  }
  return 0;
}

std::string AtomName(Atom atom) {
  if (atom == 0) return {};
  if (atom <= kMaxIntAtom) return "#" + std::to_string(atom);
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  const size_t slot = static_cast<size_t>(atom) - kFirstString;
  if (atom < kFirstString || slot >= t.slots.size() || t.slots[slot].refs == 0) return {};
  return t.slots[slot].name;
}

uint32_t GlobalGetAtomName(Atom atom, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  const std::string name = AtomName(atom);
  // An added name is never empty, so an empty answer means there is no such atom.
  if (name.empty()) {
    SetLastError(kErrorInvalidHandle);
    buffer[0] = '\0';
    return 0;
  }
  // A long name is cut to leave room for the NUL: size 4 with "abcdef" writes "abc" and answers 3.
  const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

}  // namespace kelto::sys

/*
 * Finds a module's resources by type, number or name, and language in a table sorted at build
 * time, and hands out pointers into that table; LoadString is the one call that copies data. A
 * ResName first brings a key to one form, a number or a name in capitals. A binary search then
 * yields the run of entries that share type and name, and the callers choose a language from that
 * run. Failures are told through the last-error word, which LoadString also clears on success.
 */
#include <cstring>
#include <string>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"

namespace kelto::res {

namespace {

constexpr uint16_t kUsEnglish = 1033;

// A table with a wrong magic number or no entry pointer counts as no table, so searches report
// 1812 instead of walking it.
bool Sound(HMODULE module) {
  return module && module->magic == kResourceTableMagic && module->entries;
}

// Orders a (number, name) pair as the compiler sorted the table: numbers
// first, then names as bytes.
int Compare(uint32_t id, const char* name, const ResName& key) {
  // An id of 0 marks a name, so a named entry sorts after a numbered key and a numbered entry
  // before a named key.
  if (id != 0 || key.id() != 0) {
    if (id == 0) return 1;
    if (key.id() == 0) return -1;
    return id < key.id() ? -1 : id > key.id() ? 1 : 0;
  }
  int c = std::strcmp(name ? name : "", key.fold().c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareEntry(const ResourceEntry& e, const ResName& type, const ResName& name) {
  int c = Compare(e.type_id, e.type_name, type);
  return c ? c : Compare(e.id, e.name, name);
}

// The entries of one type and name (all their languages): [first, last).
std::span<const ResourceEntry> Range(HMODULE module, const ResName& type, const ResName& name,
                                     bool* type_found) {
  std::span<const ResourceEntry> all(module->entries, module->count);
  size_t lo = 0, hi = all.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (CompareEntry(all[mid], type, name) < 0) lo = mid + 1; else hi = mid;
  }
  // When nothing matches, lo is the place where the key would stand, so entries of its type must
  // touch that place on one side. With type 10 holding 600 and 601, a search for 602 stops just
  // after 601, and all[lo - 1] shows that the type exists.
  size_t end = lo;
  while (end < all.size() && CompareEntry(all[end], type, name) == 0) ++end;
  *type_found = (lo < all.size() && Compare(all[lo].type_id, all[lo].type_name, type) == 0) ||
                (lo > 0 && Compare(all[lo - 1].type_id, all[lo - 1].type_name, type) == 0);
  return all.subspan(lo, end - lo);
}

}  // namespace

ResName::ResName(const char* name) {
  // The system passes numbers in name pointers too (values below 0x10000).
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
    id_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name));
    return;
  }
  if (name[0] == '#') {
    char* end = nullptr;
    unsigned long n = std::strtoul(name + 1, &end, 10);
    // The number must run to the end of the text: "#600" becomes 600, while "#" and "#6a" remain
    // names.
    if (end && *end == '\0' && end != name + 1) {
      id_ = static_cast<uint32_t>(n);
      return;
    }
  }
  // The table keeps its names in capitals, so folding the key once lets the search compare plain
  // bytes.
  fold_ = name;
  for (char& c : fold_) c = static_cast<char>(sys::Upper1252(static_cast<unsigned char>(c)));
}

HMODULE ModuleResources(sys::ModuleHandle module_handle) {
  void* table = module_handle ? sys::FindExport(module_handle, "KeltoResourceTable") : nullptr;
  HMODULE module = static_cast<HMODULE>(table);
  if (!Sound(module)) {
    sys::SetLastError(kErrorResourceDataNotFound);
    return nullptr;
  }
  return module;
}

// Every language of one resource; empty with the last error set when the
// module, the type or the name is missing.
std::span<const ResourceEntry> Languages(HMODULE module, const ResName& type, const ResName& name) {
  if (!Sound(module)) {
    sys::SetLastError(kErrorResourceDataNotFound);
    return {};
  }
  bool type_found = false;
  std::span<const ResourceEntry> range = Range(module, type, name, &type_found);
  if (range.empty())
    sys::SetLastError(type_found ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound);
  return range;
}

HRSRC FindResource(HMODULE module, ResName name, ResName type) {
  std::span<const ResourceEntry> range = Languages(module, type, name);
  if (range.empty()) return nullptr;
  // The wanted language is the outer loop, so preference beats table order: with 1031 and 1033
  // listed, 1033 is chosen although 1031 comes first.
  for (uint16_t want : {uint16_t{0}, kUsEnglish})
    for (const ResourceEntry& e : range)
      if (e.language == want) return &e;
  return &range.front();
}

HRSRC FindResourceEx(HMODULE module, ResName type, ResName name, uint16_t language) {
  std::span<const ResourceEntry> range = Languages(module, type, name);
  if (range.empty()) return nullptr;
  for (const ResourceEntry& e : range)
    if (e.language == language) return &e;
  sys::SetLastError(kErrorResourceLangNotFound);
  return nullptr;
}

uint32_t SizeofResource(HMODULE, HRSRC resource) { return resource ? resource->size : 0; }

const void* LoadResource(HMODULE, HRSRC resource) { return resource ? resource->data : nullptr; }

uint16_t ResourceLanguage(HRSRC resource) { return resource ? resource->language : 0; }

const char* FindString(HMODULE module, uint32_t id, size_t* length) {
  HRSRC r = FindResource(module, id, RT_STRING);
  if (!r) return nullptr;
  if (length) *length = r->size;
  return reinterpret_cast<const char*>(r->data);
}

int LoadString(HMODULE module, uint32_t id, char* buffer, int size) {
  if (!buffer || size <= 0) {
    sys::SetLastError(sys::kErrorInvalidParameter);
    return 0;
  }
  size_t length = 0;
  const char* text = FindString(module, id, &length);
  if (!text) {
    buffer[0] = '\0';
    return 0;  // last error set by the search
  }
  // One place is kept for the NUL: a size of 7 gives at most 6 characters.
  size_t n = std::min(length, static_cast<size_t>(size - 1));
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  // An empty string also answers 0, so the cleared error is what tells it apart from a missing
  // one.
  sys::SetLastError(sys::kErrorSuccess);
  return static_cast<int>(n);
}

}  // namespace kelto::res

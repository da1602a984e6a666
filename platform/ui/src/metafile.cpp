// Windows metafiles: the metafile DC, which turns the call log of a recording
// DC into metafile records when it is closed, the metafile handles and the
// player. The placeable header and the record layouts are stored formats.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/metafile_internal.h"

namespace kelto::ui {

// ---------------------------------------------------------------------------
// Handles.

namespace {

// Guards the table of live handles and nothing else. Get lets go of it before it returns, so a
// caller must keep a handle from being deleted while it uses the pointer behind it.
std::mutex g_mutex;

// Allocated on first use and not destroyed, so handles can still be looked up while static objects
// are torn down at exit.
std::unordered_set<const void*>& Live() {
  static auto* live = new std::unordered_set<const void*>();
  return *live;
}

struct MetaFile {
  std::vector<uint8_t> bits;  // the metafile header and its records
};

// The handle is the address of the MetaFile. The table entry makes it valid, and the caller owns
// it until DeleteMetaFile.
HMETAFILE NewHandle(std::vector<uint8_t> bits) {
  auto* m = new MetaFile{std::move(bits)};
  std::lock_guard<std::mutex> lock(g_mutex);
  Live().insert(m);
  return reinterpret_cast<HMETAFILE>(m);
}

// The handle is looked up as a plain address before it is cast, so a deleted or foreign value is
// refused without being dereferenced.
MetaFile* Get(HMETAFILE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (h != nullptr && Live().count(h) != 0) return reinterpret_cast<MetaFile*>(h);
  sys::SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// Stored formats are low byte first. Building the value from single bytes works at odd addresses
// and on any host byte order.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Dword(const uint8_t* p) { return Word(p) | (static_cast<uint32_t>(Word(p + 2)) << 16); }

bool ReadFile(const char* file, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(file, "rb");
  if (f == nullptr) {
    sys::SetLastError(2);  // ERROR_FILE_NOT_FOUND
    return false;
  }
  uint8_t buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  // fread gives 0 both at the end of the file and on an error; ferror tells the two apart.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) sys::SetLastError(30);  // ERROR_READ_FAULT
  return ok;
}

bool WriteFile(const char* file, const std::vector<uint8_t>& bits) {
  std::FILE* f = std::fopen(file, "wb");
  if (f == nullptr) {
    sys::SetLastError(5);  // ERROR_ACCESS_DENIED
    return false;
  }
  const bool ok = std::fwrite(bits.data(), 1, bits.size(), f) == bits.size();
  // fclose flushes what is still buffered, so a full disk may show up only here. It runs even
  // after a short write, so that the stream is released.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    sys::SetLastError(29);  // ERROR_WRITE_FAULT
    return false;
  }
  return true;
}

}  // namespace

// Walks the records by their sizes without looking at their parameters, which the player checks
// one by one. The info is filled only on success and may be null.
bool CheckMetaFileBits(const uint8_t* data, size_t size, MetaHeaderInfo* info) {
  if (data == nullptr || size < METAHEADER_SIZE) return false;
  const uint16_t type = Word(data);
  const uint16_t header_words = Word(data + 2);
  const uint16_t version = Word(data + 4);
  if ((type != 1 && type != 2) || header_words != 9 || (version != 0x0100 && version != 0x0300))
    return false;
  size_t at = METAHEADER_SIZE;
  bool eof = false;
  while (at < size && !eof) {
    // A record starts with its size in words (four bytes) and its function (two bytes), so fewer
    // than 6 bytes hold none.
    if (size - at < 6) return false;
    const uint32_t words = Dword(data + at);
    // The size counts its own three words; a smaller one, such as 0, would keep the walk from
    // moving on. The limit divides what is left instead of doubling the size, which could
    // overflow: with 10 bytes left, 5 words is the most.
    if (words < 3 || words > (size - at) / 2) return false;
    eof = Word(data + at + 4) == 0;
    at += size_t{words} * 2;
  }
  // A metafile ends with its end record; some writers leave it out, and the
  // records stand complete without it.
  if (info != nullptr) {
    info->objects = Word(data + 10);
    // Just past the end record, or the end of the data when there is none. Bytes after an end
    // record are not looked at.
    info->end = at;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The placeable header.

PlaceableHeader DefaultPlaceableHeader(int16_t width, int16_t height) {
  PlaceableHeader h;
  h.right = width;
  h.bottom = height;
  // Comes last because the sum covers the extents set above.
  h.checksum = PlaceableChecksum(h);
  return h;
}

// The exclusive or of the ten words before the checksum field. The checksum held in h is not read,
// so h may be half built.
uint16_t PlaceableChecksum(const PlaceableHeader& h) {
  const uint16_t words[10] = {
      static_cast<uint16_t>(PLACEABLE_KEY & 0xFFFF), static_cast<uint16_t>(PLACEABLE_KEY >> 16),
      h.hmf, static_cast<uint16_t>(h.left), static_cast<uint16_t>(h.top),
      static_cast<uint16_t>(h.right), static_cast<uint16_t>(h.bottom), h.inch,
      static_cast<uint16_t>(h.reserved & 0xFFFF), static_cast<uint16_t>(h.reserved >> 16)};
  uint16_t sum = 0;
  for (uint16_t w : words) sum ^= w;
  return sum;
}

bool ReadPlaceableHeader(const void* data, size_t size, PlaceableHeader* header) {
  if (data == nullptr || size < PLACEABLE_HEADER_SIZE) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  // Only the key decides the result. The stored checksum is handed back for a caller to compare
  // with PlaceableChecksum.
  if (Dword(p) != PLACEABLE_KEY) return false;
  if (header != nullptr) {
    header->hmf = Word(p + 4);
    header->left = static_cast<int16_t>(Word(p + 6));
    header->top = static_cast<int16_t>(Word(p + 8));
    header->right = static_cast<int16_t>(Word(p + 10));
    header->bottom = static_cast<int16_t>(Word(p + 12));
    header->inch = Word(p + 14);
    header->reserved = Dword(p + 16);
    header->checksum = Word(p + 20);
  }
  return true;
}

void WritePlaceableHeader(const PlaceableHeader& h, uint8_t out[PLACEABLE_HEADER_SIZE]) {
  auto put16 = [&](int at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0, PLACEABLE_KEY & 0xFFFF);
  put16(2, PLACEABLE_KEY >> 16);
  put16(4, h.hmf);
  put16(6, static_cast<uint16_t>(h.left));
  put16(8, static_cast<uint16_t>(h.top));
  put16(10, static_cast<uint16_t>(h.right));
  put16(12, static_cast<uint16_t>(h.bottom));
  put16(14, h.inch);
  put16(16, static_cast<uint16_t>(h.reserved & 0xFFFF));
  put16(18, static_cast<uint16_t>(h.reserved >> 16));
  // Computed afresh from the fields; the value in h.checksum is not used.
  put16(20, PlaceableChecksum(h));
}

// ---------------------------------------------------------------------------
// Handles to metafile bits.

HMETAFILE SetMetaFileBitsEx(UINT size, const BYTE* data) {
  MetaHeaderInfo info;
  if (!CheckMetaFileBits(data, size, &info)) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return NewHandle(std::vector<uint8_t>(data, data + size));
}

UINT GetMetaFileBitsEx(HMETAFILE h, UINT size, void* data) {
  MetaFile* m = Get(h);
  if (m == nullptr) return 0;
  const auto n = static_cast<UINT>(m->bits.size());
  // Asking with null data gives the size to allocate, whatever size was passed. A 0 means failure,
  // since stored bits hold at least a header.
  if (data == nullptr) return n;
  if (size < n) {
    sys::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, m->bits.data(), n);
  return n;
}

HMETAFILE GetMetaFile(const char* file) {
  if (file == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<uint8_t> bits;
  if (!ReadFile(file, &bits)) return nullptr;
  return SetMetaFileBitsEx(static_cast<UINT>(bits.size()), bits.data());
}

HMETAFILE CopyMetaFile(HMETAFILE h, const char* file) {
  MetaFile* m = Get(h);
  if (m == nullptr) return nullptr;
  std::vector<uint8_t> bits = m->bits;
  if (file != nullptr) {
    // A metafile on disk is of type 2.
    bits[0] = 2;
    bits[1] = 0;
    if (!WriteFile(file, bits)) return nullptr;
  }
  return NewHandle(std::move(bits));
}

BOOL DeleteMetaFile(HMETAFILE h) {
  {
    // Taken out of the table under the lock, so that of two deletes of one
    // handle only one frees it.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (h == nullptr || Live().erase(h) == 0) {
      sys::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete reinterpret_cast<MetaFile*>(h);
  return TRUE;
}

const std::vector<uint8_t>* MetaFileBits(HMETAFILE h) {
  MetaFile* m = Get(h);
  // Borrowed from the handle: the pointer is good until DeleteMetaFile.
  return m != nullptr ? &m->bits : nullptr;
}

}  // namespace kelto::ui

// The page frame shared by every page of an infobase-family file and of a
// container in memory: the page size, the words that open every page, the
// frame flags and every page kind, with the one way to read a page's kind.
// Every layer that reads or writes pages (the header page, the page file,
// containers, B-trees, variable-length record pages) takes these from here.
//
// Stored layout (little-endian). None of it can be changed without a
// compatibility break:
//
//   offset  width  meaning
//        0  u16    word 0: the page kind in bits 0-13, the frame flags in
//                  bits 14 and 15 (bits 6 and 7 of byte 1)
//        2  u16    the page check over bytes 4-4095 (header page: none)
//        4  u32    the change stamp: the container's change count when the
//                  page was last written
//        8  ...    the kind's own layout (a freed page: u32 next freed page)
//
// Frame flag bit 15 (byte 1 bit 7) chooses the page check path: set, the
// built-in check; clear, the file's check function (which is the built-in
// check too, unless a caller installs another). Bit 14 is carried and not
// read.
//
// Which kinds may carry frame flags: the variable-length record pages and
// the directory read their kind from the low 14 bits, so a flag set on them
// is kept and ignored. B-tree pages (kinds 2 and 3) never carry one: the
// B-tree writes its whole word 0, and a node or leaf whose word 0 is not
// exactly 2 or 3 is not a B-tree page (the B-tree walks pass it over, and a
// descent that meets it reports the page as damaged). Their check therefore
// always takes the file's check path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::store {

// A page number. 0 is not a page: page 0 of a file is its header, which no
// page operation hands out, and a container in memory never gives page 0.
using PageNo = uint32_t;

// ---- The page ----

inline constexpr size_t kPageBytes = 4096;

// ---- The frame ----

inline constexpr size_t kPageKindOffset = 0;      // u16 kind and frame flags
inline constexpr size_t kPageFlagsOffset = 1;     // byte 1: the frame flags
inline constexpr size_t kPageCheckOffset = 2;     // u16 page check
inline constexpr size_t kPageStampOffset = 4;     // u32 change stamp
inline constexpr size_t kPageDataOffset = 4;      // the check covers bytes 4 to 4095
// Bytes 4 to 4095 of an enciphered page pass the cipher: all but the kind
// and the check. Record pages fill from the end, so a page's last bytes hold
// record text; an enciphered page stores none of it plain. Stored in every
// enciphered file of this format.
inline constexpr size_t kPageCipherBytes = 4092;
inline constexpr size_t kPageFreeLinkOffset = 8;  // u32 next freed page (freed pages only)

inline constexpr uint16_t kPageKindMask = 0x3FFF;    // bits 0-13 of word 0
inline constexpr uint16_t kPageFrameFlags = 0xC000;  // bits 14 and 15 of word 0
inline constexpr uint8_t kPageBuiltinCheck = 0x80;   // byte 1 bit 7: the built-in check

// ---- Page kinds ----

inline constexpr uint16_t kPageKindFreed = 1;      // a freed page
inline constexpr uint16_t kPageKindNode = 2;       // B-tree node
inline constexpr uint16_t kPageKindLeaf = 3;       // B-tree leaf
inline constexpr uint16_t kPageKindUserSlots = 4;  // page 1: the user-slot table
inline constexpr uint16_t kVarPageKindBase = 5;    // 5 + stream type: variable-length records
inline constexpr uint16_t kPageKindDirectory = 18; // the free-space directory
// Kinds 5 to 17 get the before-write hook of the variable-length record
// pages (varpage.h) before a container writes them to the file.

// ---- Reading the frame ----

// The page's kind: word 0 without the frame flags.
inline uint16_t PageKind(const uint8_t* page) {
  return static_cast<uint16_t>((page[0] | (page[1] << 8)) & kPageKindMask);
}
// Whether word 0 carries a frame flag.
inline bool PageHasFrameFlags(const uint8_t* page) {
  return (page[kPageFlagsOffset] & (kPageFrameFlags >> 8)) != 0;
}
// Whether the page is of `kind` with no frame flag set: the test of the
// kinds that never carry one (B-tree pages).
inline bool PageIsExactly(const uint8_t* page, uint16_t kind) {
  return !PageHasFrameFlags(page) && PageKind(page) == kind;
}
// Whether the page's check takes the built-in path.
inline bool PageUsesBuiltinCheck(const uint8_t* page) {
  return (page[kPageFlagsOffset] & kPageBuiltinCheck) != 0;
}

// ---- References into pages ----

// A slot of a page: the first segment of a variable-length record, which is
// how items and the header's stream table refer to streams, and the target
// of a segment's link. Page 0 is no record. As held in item records and in
// memory it is two u32 words (8 bytes); segment links store the slot as u16.
struct VrtlRef {
  PageNo page = 0;    // page of the segment, 0 for none
  uint32_t slot = 0;  // slot of the segment in its page
  bool operator==(const VrtlRef&) const = default;
};
static_assert(sizeof(VrtlRef) == 8);

}  // namespace kelto::store

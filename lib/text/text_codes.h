// Record text: the stored byte codes of a record's content, the element kinds
// through which readers and writers see it, and the compressed identifier.
//
// Record text is a sequence of items read from the first byte on:
//
//   32-255        one text character (code page 1252)             1 byte
//   0-13, 15      single-byte structure code                      1 byte
//   14            character attribute switch: 14, attribute byte  2 bytes
//   16-31         long item: code, sub-code, length field, data   3 + length or 4 + length
//
// The length field of a long item is one byte below 128, or two bytes
// big-endian with the top bit of the first set: ((b0 & 0x7F) << 8) | b1,
// 0 to 32767. Numbers inside the data are little-endian.
//
// Every code, sub-code, attribute byte and operand layout here is stored in
// infobases and sent between deliverables: none can be changed without a
// compatibility break. Items marked transient occur only in the text a server
// sends for a page, never in stored records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/text/text_records.h"

namespace kelto::text {

// ---- Single-byte codes ----

inline constexpr uint8_t kCodeTableEnd = 0;
inline constexpr uint8_t kCodeRowEnd = 1;
inline constexpr uint8_t kCodeCellEnd = 2;
inline constexpr uint8_t kCodeTab = 3;
inline constexpr uint8_t kCodeParaEnd = 4;
inline constexpr uint8_t kCodeLineBreak = 5;
inline constexpr uint8_t kCodePageBreak = 6;
inline constexpr uint8_t kCodeHeading = 7;        // custom heading toggle
inline constexpr uint8_t kCodeHardSpace = 8;
inline constexpr uint8_t kCodeProximity = 9;      // proximity break
inline constexpr uint8_t kCodePageMark = 10;      // transient: ends a column or an excerpt
inline constexpr uint8_t kCodeHit = 11;           // transient: hit highlight toggle
inline constexpr uint8_t kCodeExcerpt = 12;       // transient: excerpt toggle
inline constexpr uint8_t kCodeIgnored13 = 13;     // transient, never written; readers ignore it
inline constexpr uint8_t kCodeAttribute = 14;     // followed by one attribute byte
inline constexpr uint8_t kCodeIgnored15 = 15;     // transient, never written; readers ignore it

// ---- Long items: codes and sub-codes ----

inline constexpr uint8_t kCodeMark = 16;          // field, highlighter, bookmark, destination
inline constexpr uint8_t kSubFieldOn = 0;
inline constexpr uint8_t kSubFieldOff = 1;
inline constexpr uint8_t kSubHighlighterOn = 2;
inline constexpr uint8_t kSubHighlighterOff = 3;
inline constexpr uint8_t kSubBookmark = 4;
inline constexpr uint8_t kSubDestination = 6;

inline constexpr uint8_t kCodeChar = 17;          // character style and fields
inline constexpr uint8_t kSubCharStyle = 0;       // id; empty ends the style
inline constexpr uint8_t kSubFont = 1;            // name bytes, family byte, charset byte
inline constexpr uint8_t kSubSize = 2;            // s16
inline constexpr uint8_t kSubColour = 3;          // u32
inline constexpr uint8_t kSubBackground = 4;      // u32
inline constexpr uint8_t kSubOffset = 5;          // s16
inline constexpr uint8_t kSubComment = 6;         // the comment's bytes

inline constexpr uint8_t kCodePara = 18;          // paragraph style (sub 0) and fields (1-17)
inline constexpr uint8_t kSubParaStyle = 0;
inline constexpr uint8_t kSubParaTabs = 7;        // 3 bytes per stop
inline constexpr uint8_t kSubParaLast = 17;

inline constexpr uint8_t kCodeLink = 19;
inline constexpr uint8_t kSubLinkEnd = 0;
inline constexpr uint8_t kSubLink = 1;
inline constexpr uint8_t kSubPopup = 2;
inline constexpr uint8_t kLinkTypeIndexed = 0x81;  // link type: followed by a table index
inline constexpr uint8_t kPopupPlainName = 0x80;   // popup name: the plain name "Popup"

inline constexpr uint8_t kCodeObject = 20;
inline constexpr uint8_t kSubObject = 0;
inline constexpr uint8_t kSubGenerated = 1;
inline constexpr uint8_t kSubInlineObject = 2;
inline constexpr uint8_t kSubObjectData = 3;
inline constexpr uint8_t kSubRecordId = 112;       // sub-codes from 112 on are transient
inline constexpr uint8_t kSubRecordValue = 113;
inline constexpr uint8_t kSubLevelId = 114;
inline constexpr uint8_t kSubOneGroup = 115;       // read only
inline constexpr uint8_t kSubHitCount = 116;
inline constexpr uint8_t kSubBranchInfo = 117;
inline constexpr uint8_t kSubRelevance = 118;
inline constexpr uint8_t kSubTocTag = 119;
inline constexpr uint8_t kSubFullHeading = 120;

inline constexpr uint8_t kCodeTable = 21;
inline constexpr uint8_t kSubTableBegin = 0;
inline constexpr uint8_t kSubTableFormat = 1;
inline constexpr uint8_t kSubRowFormat = 2;
inline constexpr uint8_t kSubCellFormat = 3;

inline constexpr uint8_t kCodeGroups = 22;        // consecutive ids, at most 126 bytes per item
inline constexpr uint8_t kCodeNested = 23;
inline constexpr uint8_t kSubNestedStart = 0;     // u16 number, u16 byte count (0xFFFF = not given)
inline constexpr uint8_t kSubNestedEnd = 1;       // u16 number
inline constexpr uint8_t kCodeTransparent = 24;   // transient: a header whose content follows as items
inline constexpr uint8_t kCodeReservedFirst = 25; // 25-31 transient, skipped whole

inline constexpr uint16_t kNestedCountUnknown = 0xFFFF;
inline constexpr size_t kLongLengthMax = 32767;   // largest two-byte length
inline constexpr size_t kShortLengthMax = 127;    // largest one-byte length

// ---- Attribute bytes of code 14 ----

// Attribute k (mask bit k, 0 to 7) is set on by 3k + 1, off by 3k + 2 and
// cleared by 3k + 3; underline set to the value 2 is 30.
inline constexpr uint8_t kAttrUnderlineDouble = 30;
inline constexpr uint8_t kAttrTagged = 25;          // transient page flags
inline constexpr uint8_t kAttrReconciled = 31;
inline constexpr uint8_t kAttrReconcileNeeded = 32;

// ---- Element kinds ----

// The codes of the element stream, handed to an element callback by the
// decoder and taken by TextEncoder::Put. Stored by readers and writers of
// every deliverable: cannot be changed without a compatibility break.
enum FifElement : int32_t {
  kFifRecordEnd = 0,
  kFifPageMark = 1,
  kFifRecordId = 2,
  kFifRecordValue = 3,
  kFifHit = 4,
  kFifExcerpt = 5,
  kFifText = 6,
  kFifTab = 7,
  kFifLineBreak = 8,
  kFifParaEnd = 9,
  kFifCellEnd = 10,
  kFifRowEnd = 11,
  kFifTableEnd = 12,
  kFifPageBreak = 13,
  kFifComment = 14,
  kFifLevelId = 15,
  kFifHeading = 16,
  kFifGroups = 17,
  kFifField = 18,
  kFifHighlighter = 19,
  kFifCharStyle = 20,
  kFifCharFormat = 21,
  kFifParaStyle = 22,
  kFifParaFormat = 23,
  kFifTableBegin = 24,
  kFifTableFormat = 25,
  kFifRowFormat = 26,
  kFifCellFormat = 27,
  kFifLink = 28,
  kFifPopup = 29,
  kFifDestination = 30,
  kFifBookmark = 31,
  kFifObject = 32,
  kFifGenerated = 33,
  kFifBranchInfo = 34,
  kFifHitCount = 35,
  kFifProximity = 36,
  kFifHardSpace = 37,
  kFifTagged = 38,
  kFifObjectData = 39,
  kFifInlineObject = 40,
  kFifRelevance = 41,
  kFifReconcileNeeded = 42,
  kFifFullHeading = 43,
  kFifReconciled = 45,
  kFifTocTag = 46,
};

// The element callback: (client data, element code, pointer-sized value,
// pointer-sized value). Some elements carry a pointer in the length argument
// (18, 19, 28, 30, 31, 32) and numbers in the pointer argument (3, 4, 5, 7,
// 16, 18, 19, 26, 33-35, 41, 46). Pointers are valid only during the call. A
// zero answer stops the stream after this element.
using FIFPROC = int (*)(void* client, int32_t code, intptr_t ptr, intptr_t len);

// ---- Link-type table ----

// Stored by index (code 19, sub-code 1): the order cannot be changed.
inline constexpr std::string_view kLinkTypeNames[] = {
    "Jump",   "Inter Zezuvaze Jump",   "Query", "Inter Zezuvaze Query",
    "Object", "Inter Zezuvaze Object", "Popup", "Program",
};
inline constexpr size_t kLinkTypeCount = std::size(kLinkTypeNames);
inline constexpr std::string_view kPopupName = "Popup";

// The table index of a type name compared without regard to case (1252), or
// -1 when the name is not in the table.
int LinkType_Find(std::string_view name);

// ---- Items ----

struct TextItemLength {
  size_t size;     // bytes of the whole item; may exceed the bytes given (cut off)
  bool transient;  // page-only item
};

// The size of the item that starts at bytes[0] and whether it is transient.
// A header cut off by the end of `bytes` gives a size beyond bytes.size().
// A transparent group (code 24) is its header alone: readers take the
// content after it as ordinary items.
// Empty input gives size 0.
TextItemLength TextCode_ItemLength(std::span<const uint8_t> bytes);

// ---- Compressed identifier ----

// A tagNFOID packed into 1 to 17 bytes: a header byte of four 2-bit codes
// (word 0 in the lowest bits), then each word's bytes in word order:
// code 0 a zero word, no bytes; code 1 four bytes little-endian (values above
// 2113663); code 2 one to three bijective base-128 digits, most significant
// first, every digit but the last with its top bit set (1 to 2113663).
inline constexpr size_t kPackedIdMax = 17;
inline constexpr uint32_t kPackedDigitsMax = 2113663;  // largest value of code 2

// Packs `id` at `out`, which must have room for kPackedIdMax bytes; returns
// the position after the last byte written.
uint8_t* IdCodec_Compress(uint8_t* out, const tagNFOID& id);

// Unpacks the identifier at [in, end) into `id`; returns the position after
// the packed bytes, or null when they run past `end`. A word of code 3 (never
// written) reads as 0 and takes no bytes; a third digit ends a word whatever
// its top bit says.
const uint8_t* IdCodec_Decompress(const uint8_t* in, const uint8_t* end, tagNFOID& id);

}  // namespace kelto::text

// Helpers of the record-text tests: a collecting sink, decoding into a list
// of elements written in a canonical form, and byte-string shorthands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/text/text_codes.h"
#include "lib/text/text_decoder.h"
#include "lib/text/text_encoder.h"
#include "lib/text/text_error.h"

namespace kelto::text {

namespace text_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A sink that keeps what it accepts; it refuses once `refuse_after` calls
// have been accepted (never when negative).
struct CollectSink {
  RecordTextSink sink{&CollectSink::Write};
  Bytes bytes;
  int calls = 0;
  int refuse_after = -1;

  static int Write(RecordTextSink* s, const uint8_t* b, int32_t n) {
    // The callback receives only the sink's address. It is also the address of the CollectSink,
    // because `sink` is the first member, which the assertion below the struct checks.
    auto* self = reinterpret_cast<CollectSink*>(s);
    // A refused call is neither counted nor stored. With refuse_after = 2 the first two calls are
    // kept and each later one answers 0.
    if (self->refuse_after >= 0 && self->calls >= self->refuse_after) return 0;
    ++self->calls;
    self->bytes.insert(self->bytes.end(), b, b + n);
    return 1;
  }
};
static_assert(offsetof(CollectSink, sink) == 0);

// One element as a code and a canonical text of its data: two elements are
// the same when their texts are.
struct Elem {
  int32_t code;
  std::string data;
  friend bool operator==(const Elem&, const Elem&) = default;
};

// Two digits for each byte, leading zero included, so the bytes 10 and 255 give "0aff" and need no
// separator.
inline std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

inline std::string IdText(const tagNFOID* id) {
  if (id == nullptr) return "none";
  char buf[64];
  // Four numbers of at most ten digits, three colons and the closing zero take 44 characters, so
  // nothing is cut off.
  snprintf(buf, sizeof buf, "%u:%u:%u:%u", id->w[0], id->w[1], id->w[2], id->w[3]);
  return buf;
}

inline std::string Num(long long v) { return std::to_string(v); }

inline std::string BorderText(const TextBorder& b) {
  return "[" + Num(b.spacing) + "," + Num(b.width) + "," + Num(b.colour) + "," + Num(b.fourth) + "]";
}
inline std::string ShadingText(const TextShading& s) {
  return "[" + Num(s.kind) + "," + Num(s.colour) + "," + Num(s.third) + "]";
}

// The mask comes first, then only the fields whose bits are set. Two records that differ just in
// fields outside their masks therefore get the same text.
inline std::string CharText(const CharStyleRecord& r) {
  std::string s = "m=" + Num(r.mask);
  for (int k = 0; k < 8; ++k)
    if (r.mask & (1u << k)) s += " a" + Num(k) + "=" + Num(r.attr[k]);
  // strnlen stops at the end of the array, so a name that fills font_name with no closing zero is
  // still read within bounds.
  if (r.mask & kCharFont)
    s += " font=" + std::string(r.font_name, strnlen(r.font_name, sizeof r.font_name)) + "/" +
         Num(r.font_family) + "/" + Num(r.font_charset);
  if (r.mask & kCharSize) s += " size=" + Num(r.point_size);
  if (r.mask & kCharColour) s += " colour=" + Num(r.colour);
  if (r.mask & kCharBackground) s += " bg=" + Num(r.background);
  if (r.mask & kCharOffset) s += " offset=" + Num(r.vertical_offset);
  return s;
}

// Follows the same rule as CharText. Mask bits 0 to 8 select the values that ParaFormat_Value
// fetches by bit number.
inline std::string ParaText(const ParaFormatRecord& r) {
  std::string s = "m=" + Num(r.mask);
  for (int b = 0; b < 9; ++b)
    if (r.mask & (1u << b)) s += " v" + Num(b) + "=" + Num(ParaFormat_Value(r, b));
  if (r.mask & kParaTabs) {
    s += " tabs=" + Num(r.tab_count);
    // The count is written as it stands, but at most 40 tabs are read, so a wrong count shows in
    // the text without running the loop further.
    for (int i = 0; i < r.tab_count && i < 40; ++i)
      s += "," + Num(r.tabs[i].position) + "/" + Num(r.tabs[i].kind);
  }
  // The four border bits are consecutive from kParaLeftBorder, so shifting by i gives the bit of
  // borders[i].
  for (int i = 0; i < 4; ++i)
    if (r.mask & (kParaLeftBorder << i)) s += " b" + Num(i) + "=" + BorderText(r.borders[i]);
  if (r.mask & kParaShading) s += " sh=" + ShadingText(r.shading);
  if (r.mask & kParaKeepTogether) s += " kt=" + Num(r.keep_together);
  if (r.mask & kParaKeepWithNext) s += " kn=" + Num(r.keep_with_next);
  return s;
}

// Writes masked fields only. The column count is printed whole while at most 32 widths are read.
inline std::string TableText(const TableFormatRecord& r) {
  std::string s = "m=" + Num(r.mask);
  if (r.mask & kTableColumns) {
    s += " cols=" + Num(r.column_count);
    for (int i = 0; i < r.column_count && i < 32; ++i) s += "," + Num(r.column_widths[i]);
  }
  if (r.mask & kTableAlignment) s += " align=" + Num(r.alignment);
  for (int i = 0; i < 6; ++i)
    if (r.mask & (kTableGap << i)) s += " v" + Num(i) + "=" + Num(r.values[i]);
  // The border bits come from a table instead of a shift. All six entries serve here, and CellText
  // uses the first four.
  for (int i = 0; i < 6; ++i)
    if (r.mask & kBoxBorderBits[i]) s += " b" + Num(i) + "=" + BorderText(r.borders[i]);
  if (r.mask & kTableShading) s += " sh=" + ShadingText(r.shading);
  return s;
}

inline std::string CellText(const CellFormatRecord& r) {
  std::string s = "m=" + Num(r.mask);
  if (r.mask & kCellHeight) s += " h=" + Num(r.height);
  if (r.mask & kCellValue3) s += " v3=" + Num(r.value3);
  for (int i = 0; i < 4; ++i)
    if (r.mask & kBoxBorderBits[i]) s += " b" + Num(i) + "=" + BorderText(r.borders[i]);
  if (r.mask & kCellShading) s += " sh=" + ShadingText(r.shading);
  if (r.mask & kCellFlag17) s += " f17=" + Num(r.flag17);
  if (r.mask & kCellFlag18) s += " f18=" + Num(r.flag18);
  return s;
}

// There is no mask in this text, so all borders and the shading are written whatever they hold.
inline std::string PlacementText(const ObjectPlacementRecord* p) {
  if (p == nullptr) return "none";
  std::string s = Num(p->first) + "x" + Num(p->second);
  for (const TextBorder& b : p->borders) s += BorderText(b);
  return s + ShadingText(p->shading);
}

// The canonical text of a link or popup; `nested` overrides the record's
// nested content (the expected stored form).
inline std::string LinkText(const LinkRecord& r, const Bytes* nested = nullptr) {
  std::string s = std::string(r.name, strnlen(r.name, sizeof r.name)) + "|" + Hex(r.data, r.data_length);
  // The pointer decides, not the size: an empty `nested` vector still replaces the record's own
  // content.
  s += "|" + (nested ? Hex(nested->data(), nested->size()) : Hex(r.nested, r.nested_length));
  return s;
}

// The canonical text of an element's data as the element stream carries it.
inline std::string ElemText(int32_t code, intptr_t ptr, intptr_t len) {
  const auto id = [](intptr_t v) { return IdText(reinterpret_cast<const tagNFOID*>(v)); };
  // Takes exactly len bytes, so zero bytes inside the data are kept and no closing zero is needed.
  const auto bytes = [&] { return std::string(reinterpret_cast<const char*>(ptr), size_t(len)); };
  switch (code) {
    case kFifRecordId:
    case kFifLevelId:
    case kFifDestination:
    case kFifBookmark:
    case kFifCharStyle:
    case kFifParaStyle:
      return id(ptr);
    case kFifRecordValue:
    case kFifHitCount:
    case kFifRelevance:
      // The number travels in a pointer-sized argument. Cutting it to its own width makes a
      // sign-extended and a zero-extended value read the same: -1 gives 4294967295 either way.
      return Num(uint32_t(ptr));
    case kFifBranchInfo:
    case kFifTocTag:
      return Num(uint16_t(ptr));
    case kFifGenerated:
      return Num(uint8_t(ptr));
    case kFifHit:
    case kFifExcerpt:
    case kFifHeading:
      return ptr ? "1" : "0";
    case kFifTab:
      return Num(ptr);
    case kFifText:
    case kFifComment:
    case kFifObjectData:
    case kFifFullHeading:
      return bytes();
    case kFifGroups: {
      std::string s;
      // Here ptr is an array and len its count of ids, not of bytes. Each id is followed by a
      // comma, so an empty array gives an empty text.
      for (intptr_t i = 0; i < len; ++i) s += IdText(reinterpret_cast<const tagNFOID*>(ptr) + i) + ",";
      return s;
    }
    case kFifField:
    case kFifHighlighter:
      // For these two codes ptr is only an on/off flag and the id pointer comes in len.
      return std::string(ptr ? "on " : "off ") + id(len);
    case kFifCharFormat: return CharText(*reinterpret_cast<const CharStyleRecord*>(ptr));
    case kFifParaFormat: return ParaText(*reinterpret_cast<const ParaFormatRecord*>(ptr));
    case kFifTableFormat: return TableText(*reinterpret_cast<const TableFormatRecord*>(ptr));
    case kFifCellFormat: return CellText(*reinterpret_cast<const CellFormatRecord*>(ptr));
    case kFifRowFormat: return Num(uint32_t(ptr));
    case kFifLink:
      // A null record marks the end of a link, so it must be caught before the dereference below.
      if (ptr == 0) return "end";
      return LinkText(*reinterpret_cast<const LinkRecord*>(ptr)) + "|" + id(len);
    case kFifPopup: return LinkText(*reinterpret_cast<const LinkRecord*>(ptr));
    case kFifObject:
      return id(ptr) + " " + PlacementText(reinterpret_cast<const ObjectPlacementRecord*>(len));
    default:
      // Elements with other codes get no data text, so they compare by code alone.
      return "";
  }
}

inline std::string ToString(const std::vector<Elem>& elems) {
  std::string s;
  for (const Elem& e : elems) {
    // Elements (5, "ab") and (6, "") give "5(ab) 6 ": the brackets appear only when there is data.
    s += Num(e.code);
    if (!e.data.empty()) s += "(" + e.data + ")";
    s += " ";
  }
  return s;
}

// Collects elements; answers zero (stops) after `stop_after` elements when
// that is not negative.
struct ElemCollector {
  std::vector<Elem> elems;
  int stop_after = -1;

  static int Proc(void* client, int32_t code, intptr_t ptr, intptr_t len) {
    auto* self = static_cast<ElemCollector*>(client);
    // The data become text during the call, so the list keeps no pointer into the decoder's
    // memory.
    self->elems.push_back({code, ElemText(code, ptr, len)});
    // The element is stored before the test, so a stop_after of 0 stops after the first element,
    // just as 1 does.
    return self->stop_after < 0 || int(self->elems.size()) < self->stop_after;
  }
};

// Decodes `bytes` split into pieces of `piece` bytes (the whole when 0).
inline std::vector<Elem> Decode(const Bytes& bytes, size_t piece = 0, int stop_after = -1) {
  std::vector<std::span<const uint8_t>> chain;
  const size_t step = piece == 0 ? bytes.size() : piece;
  // Ten bytes in pieces of 4 give spans of 4, 4 and 2. With no bytes and piece 0 the step is 0 as
  // well, but the loop body does not run, so it cannot hang.
  for (size_t at = 0; at < bytes.size(); at += step)
    chain.emplace_back(bytes.data() + at, std::min(step, bytes.size() - at));
  ElemCollector c;
  c.stop_after = stop_after;
  // Elements are gathered while the decoder is being constructed: no other call is made on it
  // before the list is returned.
  TextDecoder decoder(&ElemCollector::Proc, &c, chain);
  return c.elems;
}

// Runs `fn` and answers the message id of the TextError it raised (0 when
// none), checking the class.
template <class Fn>
uint32_t RaisedMessage(Fn&& fn, int32_t* error_class = nullptr) {
  // Exceptions of other types pass through to the test. When nothing is raised, *error_class keeps
  // its old value.
  try {
    fn();
  } catch (const TextError& e) {
    if (error_class) *error_class = e.error_class();
    return e.message_id();
  }
  return 0;
}

}  // namespace text_test

}  // namespace kelto::text

// 3.x record text into 4.x text events.
// Locations 5380-5389.
#include "server/legacy/v3_record_text.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "lib/text/text_records.h"

namespace kelto::legacy {

namespace {

using namespace kelto::text;

constexpr size_t kRunBytes = 512;

// An item's data with bounded little-endian reads (missing bytes read 0).
struct ItemData {
  std::span<const uint8_t> d;
  size_t at = 0;
  // The position moves on even past the end, so the fields of a short item keep their order; left
  // and Rest clamp for that reason.
  uint8_t U8() { return at < d.size() ? d[at++] : (at++, 0); }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  // Bytes past the fourth are consumed but dropped, so the fields after an over-long id still line
  // up.
  uint32_t Number(size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) {
      const uint32_t b = U8();
      if (i < 4) v |= b << (8 * i);
    }
    return v;
  }
  size_t left() const { return at < d.size() ? d.size() - at : 0; }
  std::span<const uint8_t> Rest() { return d.subspan(std::min(at, d.size())); }
};

// Red ends up in the low byte, and a fourth byte of 0 adds bit 24: bytes 10 20 30 00 (hex) give
// 0x01302010.
uint32_t Colour(ItemData& in) {
  const uint32_t r = in.U8(), g = in.U8(), b = in.U8(), a = in.U8();
  return r + g * 256 + b * 65536 + (a == 0 ? 0x1000000u : 0u);
}

tagNFOID Id(uint32_t v) { return tagNFOID{{v, 0, 0, 0}}; }

struct VectorSink {
  RecordTextSink sink{&VectorSink::Write};
  std::vector<uint8_t> bytes;
  static int Write(RecordTextSink* s, const uint8_t* b, int32_t n) {
    auto* self = reinterpret_cast<VectorSink*>(s);
    self->bytes.insert(self->bytes.end(), b, b + n);
    return 1;
  }
};
static_assert(offsetof(VectorSink, sink) == 0);

// Turns one record's bytes into encoder events. Run reads code by code and hands items to the
// matching method; Switch decides from the region, excerpt and listed-field state whether output
// is on, and Boundaries keeps excerpts and hits in step with position_. Popup calls Run again with
// another encoder in encoder_, so Put and PutCode reach the right one at any depth.
class Decoder {
 public:
  Decoder(V3TextContext& context, TextEncoder& encoder, std::span<const uint8_t> text, const V3TextOptions& options,
          const std::vector<uint32_t>& hits, const std::vector<uint32_t>& excerpts)
      : context_(context), encoder_(&encoder), text_(text), options_(options), hits_(hits), excerpts_(excerpts) {
    char_.size = sizeof(CharStyleRecord);
  }

  void Decode() {
    Switch();
    Run();
    FlushRun();
    // If the region closed and nothing else keeps output on, Switch has put the page mark already.
    if (output_ || (options_.marked_region && !region_closed_)) Put(kFifPageMark, 0, 0);
  }

 private:
  [[noreturn]] static void BadText() {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5380, kMsgBadText);
  }
  // The record's end mark follows its bytes.
  uint8_t Byte() {
    if (at_ < text_.size()) return text_[at_++];
    if (at_ == text_.size()) {
      // Stepping past the size makes the end mark readable once; the next read throws. An item cut
      // off after its leading byte therefore gets 15 as its sub-code and fails on the length.
      ++at_;
      return 15;
    }
    BadText();
  }

  void Put(int32_t code, intptr_t ptr, intptr_t len) { encoder_->Put(code, ptr, len); }
  void PutCode(uint8_t b) { encoder_->PutBytes({&b, 1}); }

  void FlushRun() {
    if (!run_.empty()) {
      Put(kFifText, reinterpret_cast<intptr_t>(run_.data()), static_cast<intptr_t>(run_.size()));
      run_.clear();
    }
  }

  // Output is on while full text, the marked region, an excerpt or a listed field asks for it. A
  // hit that spans the change is marked again at the switch, and turning output off ends the
  // stretch with a page mark.
  void Switch() {
    const bool on = options_.full_text || (options_.marked_region && in_region_) || in_excerpt_ || open_listed_ > 0;
    if (on == output_) return;
    if (on) {
      output_ = true;
      if (in_hit_) Put(kFifHit, 0, 0);
    } else {
      FlushRun();
      if (in_hit_) Put(kFifHit, 0, 0);
      Put(kFifPageMark, 0, 0);
      output_ = false;
    }
  }

  // Hit and excerpt boundaries at the current position.
  void Boundaries() {
    // The excerpt list holds start and end positions in turn, and an entry takes effect before the
    // byte at its position is read: 10 and 20 cover positions 10 to 19.
    while (excerpt_at_ < excerpts_.size() && excerpts_[excerpt_at_] <= position_) {
      FlushRun();
      in_excerpt_ = !in_excerpt_;
      ++excerpt_at_;
      // A hit still open at the end of an excerpt gets its mark ahead of the excerpt code, so that
      // the two nest. If the hit's own end is due as well, that entry is used up here, or the loop
      // below would flip the hit back on.
      const bool leaving_hit = !in_excerpt_ && in_hit_;
      if (leaving_hit) {
        if (output_) PutCode(kCodeHit);
        if (hit_at_ < hits_.size() && hits_[hit_at_] <= position_) {
          in_hit_ = false;
          ++hit_at_;
        }
      }
      PutCode(kCodeExcerpt);
      // The hit goes on beyond the excerpt, but its mark is already out; hiding it during Switch
      // prevents a second one. Setting it again lets the next stretch of output reopen it.
      if (leaving_hit && in_hit_) {
        in_hit_ = false;
        Switch();
        in_hit_ = true;
      } else {
        Switch();
      }
    }
    while (hit_at_ < hits_.size() && hits_[hit_at_] <= position_) {
      if (output_) FlushRun();
      in_hit_ = !in_hit_;
      ++hit_at_;
      if (output_) PutCode(kCodeHit);
    }
  }

  // Reads an item's sub-code, length and data.
  ItemData Item(uint8_t& sub) {
    sub = Byte();
    size_t length = Byte();
    // A first byte of 128 or more is the high part of a 15-bit length: 0x81 0x05 gives 261.
    if (length >= 128) length = ((length << 8) | Byte()) & 0x7FFF;
    if (at_ + length > text_.size()) BadText();
    ItemData d{text_.subspan(at_, length)};
    at_ += length;
    return d;
  }

  // The main loop, to the end of the text or of a popup's text.
  void Run() {
    for (;;) {
      if (popup_ == 0) Boundaries();
      const uint8_t b = Byte();
      // A plain byte or an item's leading byte counts as one position; sub-code, length, data and
      // popup text add nothing. The hit and excerpt lists must use the same count.
      if (popup_ == 0) ++position_;
      if (b >= 32) {
        if (output_) {
          run_.push_back(static_cast<char>(b));
          if (run_.size() == kRunBytes) FlushRun();
        }
        continue;
      }
      FlushRun();
      switch (b) {
        case 0:
          // The first zero byte of the main text opens the region and the second closes it; later
          // ones, and those in popups, are passed over. The heading event goes out before Switch,
          // so it precedes the region's text and, at the close, the page mark.
          if (popup_ == 0 && (options_.full_text || options_.marked_region) && region_marks_ < 2) {
            in_region_ = region_marks_ == 0;
            region_closed_ = region_marks_ == 1;
            ++region_marks_;
            Put(kFifHeading, in_region_ ? 1 : 0, 0);
            Switch();
          }
          break;
        case 8:
          if (output_) Put(kFifTab, 1, 0);
          break;
        case 9:
          if (output_) Put(kFifParaEnd, 0, 0);
          break;
        case 10:
          if (output_) Put(kFifLineBreak, 0, 0);
          break;
        case 11:
          // Within a popup, byte 11 returns from the Run that Popup started. In the main text it
          // is a page break, reported for full text only.
          if (popup_ > 0) {
            if (output_) Put(kFifPageBreak, 0, 0);
            return;
          }
          if (options_.full_text) Put(kFifPageBreak, 0, 0);
          break;
        case 15:
          if (popup_ > 0) BadText();  // a popup's text runs to its byte 11
          return;
        case 16:
          FieldMark();
          break;
        case 20:
          CharFormat();
          break;
        case 21:
          ParaFormat();
          break;
        case 22:
          Link();
          break;
        case 23:
          Object();
          break;
        default:
          // Codes 17 to 19 and 24 to 31 have the item form and are read whole, or their data would
          // be taken for text; the other codes that land here are single bytes.
          if (b > 16) {
            uint8_t sub;
            Item(sub);
          }
          break;
      }
    }
  }

  // A field mark is 16, 0 (begin) or 1 (end) in the sub-code's place, the
  // id's length in the length's place, and the id: the form the word scanner
  // and a popup's own marks read.
  void FieldMark() {
    uint8_t sub;
    ItemData d = Item(sub);
    const bool begin = sub == 0;
    const uint32_t id = d.Number(std::min<size_t>(d.d.size(), 4));
    const int special = id == context_.note_ids[0] ? 0 : id == context_.note_ids[1] ? 1 : -1;
    // A note id of 0 stands for none, so a mark with id 0 goes on to the ordinary field handling.
    if (special >= 0 && context_.note_ids[special] != 0) {
      // The number as text up to the closing mark, which is read with it.
      std::string number;
      for (;;) {
        const uint8_t c = Byte();
        if (c == 15) BadText();
        // The digits and the closing 16 are counted here because Run does not see them.
        if (popup_ == 0) ++position_;
        if (c == 16) break;
        number.push_back(static_cast<char>(c));
      }
      uint8_t close_sub;
      Item(close_sub);
      if (options_.full_text) {
        uint32_t v = 0;
        for (char ch : number) {
          if (ch < '0' || ch > '9') break;
          v = v * 10 + static_cast<uint32_t>(ch - '0');
        }
        const tagNFOID target = Id(v);
        Put(special == 0 ? kFifDestination : kFifBookmark, reinterpret_cast<intptr_t>(&target), 0);
      }
      return;
    }
    uint16_t type = 0;
    if (!context_.FieldType(id, type)) return;
    const tagNFOID nfo = Id(id);
    if (options_.full_text) {
      Put(type == 3 ? kFifHighlighter : kFifField, begin ? 1 : 0, reinterpret_cast<intptr_t>(&nfo));
      return;
    }
    // Outside full text a mark counts only for a type 2 field on the caller's list; its span turns
    // output on even outside regions and excerpts.
    if (type != 2 || std::find(options_.fields.begin(), options_.fields.end(), id) == options_.fields.end()) return;
    int& depth = depth_[id];
    if (begin) {
      // Marks of one field may nest: begin, begin, end, end puts one begin and one end. An end
      // without a begin changes nothing.
      if (depth == 0) Put(kFifField, 1, reinterpret_cast<intptr_t>(&nfo));
      ++depth;
      ++open_listed_;
    } else if (depth > 0) {
      if (depth == 1) Put(kFifField, 0, reinterpret_cast<intptr_t>(&nfo));
      --depth;
      --open_listed_;
    }
    Switch();
  }

  void CharFormat() {
    uint8_t sub;
    ItemData d = Item(sub);
    if (!options_.full_text) return;
    // An item without data withdraws the attribute: its mask bit goes off. char_ persists between
    // items, so the format event carries the whole set in force, not just the change.
    const bool clear = d.d.empty();
    auto set = [&](int bit) {
      if (clear) {
        char_.mask &= ~(1u << bit);
      } else {
        char_.mask |= 1u << bit;
      }
    };
    switch (sub) {
      case 0: {
        const uint32_t style = d.Number(d.d.size());
        const tagNFOID id = Id(style);
        Put(kFifCharStyle, style != 0 ? reinterpret_cast<intptr_t>(&id) : 0, 0);
        return;
      }
      case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
        char_.attr[sub - 1] = d.U8();
        set(sub - 1);
        break;
      case 9: {
        // The last two bytes are family and character set, and whatever precedes them is the font
        // id; 4 bytes of data hold a 2-byte id.
        const size_t id_bytes = d.d.size() >= 2 ? d.d.size() - 2 : 0;
        const uint32_t font = d.Number(id_bytes);
        std::string name;
        if (!clear) {
          try {
            name = context_.FontName(font);
          } catch (const srv::ServerError&) {
            // A failed lookup leaves the font nameless instead of ending the decoding of the
            // record.
            name.clear();
          }
        }
        std::memset(char_.font_name, 0, sizeof char_.font_name);
        std::memcpy(char_.font_name, name.data(), std::min(name.size(), sizeof char_.font_name - 1));
        char_.font_family = d.U8();
        char_.font_charset = d.U8();
        set(8);
        break;
      }
      case 10:
        char_.point_size = d.U16();
        set(9);
        break;
      case 11:
        char_.colour = Colour(d);
        set(10);
        break;
      case 12:
        char_.background = Colour(d);
        set(11);
        break;
      case 13:
        char_.vertical_offset = static_cast<int16_t>(d.U16());
        set(12);
        break;
      case 14:
        Put(kFifComment, reinterpret_cast<intptr_t>(d.d.data()), static_cast<intptr_t>(d.d.size()));
        return;
      default:
        return;
    }
    Put(kFifCharFormat, reinterpret_cast<intptr_t>(&char_), 0);
  }

  void ParaFormat() {
    if (at_ < text_.size() && text_[at_] == 10) {
      Popup(false);
      return;
    }
    uint8_t sub;
    ItemData d = Item(sub);
    if (!options_.full_text) return;
    // Unlike char_, this record starts empty for each item, and its mask names just the fields
    // that item sets.
    ParaFormatRecord r{};
    r.size = sizeof(ParaFormatRecord);
    auto s16 = [&] { return static_cast<int32_t>(static_cast<int16_t>(d.U16())); };
    switch (sub) {
      case 0: {
        const uint32_t style = d.Number(d.d.size());
        const tagNFOID id = Id(style);
        Put(kFifParaStyle, style != 0 ? reinterpret_cast<intptr_t>(&id) : 0, 0);
        return;
      }
      case 1: r.alignment = d.U8(); r.mask = 1u << 0; break;
      case 2: r.line_spacing = s16(); r.mask = 1u << 1; break;
      case 3: r.line_multiple = d.U16(); r.mask = 1u << 2; break;
      case 4: r.fourth = s16(); r.mask = 1u << 3; break;
      case 5: r.space_before = s16(); r.mask = 1u << 4; break;
      case 6: r.space_after = s16(); r.mask = 1u << 5; break;
      case 7:
        r.left_indent = s16();
        r.right_indent = s16();
        r.first_indent = s16();
        r.mask = 7u << 6;
        break;
      case 8: {
        // A stop takes 3 bytes, so 7 bytes give 2 stops; the odd byte and stops past the maximum
        // are dropped.
        const size_t n = std::min<size_t>(d.d.size() / 3, kTabStopsMax);
        r.tab_count = static_cast<int32_t>(n);
        for (size_t i = 0; i < n; ++i) {
          r.tabs[i].position = static_cast<int16_t>(d.U16());
          r.tabs[i].kind = d.U8();
        }
        r.mask = 1u << 9;
        break;
      }
      case 9: {
        for (auto& b : r.borders) {
          b.width = d.U16();
          b.spacing = d.U16();
        }
        const uint32_t colour = Colour(d);
        for (auto& b : r.borders) b.colour = colour;
        r.shading.kind = d.U16();
        r.shading.colour = d.U32();
        r.shading.third = d.U32();
        // These are bits 10 to 14; bit 14 is the shading, which case 18 sets alone.
        r.mask = 0x1Fu << 10;
        break;
      }
      case 18:
        r.shading.kind = d.U16();
        r.shading.colour = d.U32();
        r.shading.third = d.U32();
        r.mask = 1u << 14;
        break;
      case 19: r.keep_together = d.U8() != 0; r.mask = 1u << 15; break;
      case 20: r.keep_with_next = d.U8() != 0; r.mask = 1u << 16; break;
      default:
        return;
    }
    Put(kFifParaFormat, reinterpret_cast<intptr_t>(&r), 0);
  }

  void Link() {
    if (at_ < text_.size() && text_[at_] == 4) {
      Popup(true);
      return;
    }
    uint8_t sub;
    ItemData d = Item(sub);
    if (!options_.full_text) return;
    if (sub == 0) {
      Put(kFifLink, 0, 0);
      return;
    }
    // Read to move past these four bytes; what the link kinds use starts after them.
    const uint32_t value = d.U32();
    (void)value;
    uint32_t reference = 0;
    const char* kind = nullptr;
    std::vector<uint8_t> target;
    tagNFOID target_id{};
    bool has_target_id = false;
    switch (sub) {
      case 1:
        reference = d.U32();
        // Without a reference the target is passed as an id; with one, its raw bytes follow the
        // name of the referenced infobase in the link data.
        if (reference == 0) {
          target_id = Id(d.U32());
          has_target_id = true;
        } else {
          auto rest = d.Rest();
          target.assign(rest.begin(), rest.end());
        }
        kind = reference ? "Inter Zezuvaze Jump" : "Jump";
        break;
      case 2: {
        reference = d.U32();
        target.push_back(d.U8());  // the flag byte
        auto rest = d.Rest();
        target.insert(target.end(), rest.begin(), rest.end());
        kind = reference ? "Inter Zezuvaze Query" : "Query";
        break;
      }
      case 3: {
        reference = d.U32();
        // Taken before the position moves on, so with a reference the target keeps the four bytes
        // that the other branch skips.
        auto rest = d.Rest();
        if (reference == 0) {
          d.at += 4;
          target_id = Id(d.U32());
          has_target_id = true;
        } else {
          target.assign(rest.begin(), rest.end());
        }
        kind = reference ? "Inter Zezuvaze Object" : "Object";
        break;
      }
      case 5: {
        auto rest = d.Rest();
        target.assign(rest.begin(), rest.end());
        kind = "Program";
        break;
      }
      default:
        return;
    }
    std::vector<uint8_t> data;
    if (reference != 0) {
      const std::string name = context_.InfobaseName(reference);
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(name.size(), 0xFFFF));
      // The name goes in behind a 16-bit length, low byte first: "AB" becomes 02 00 41 42 (hex),
      // and the target follows.
      data.push_back(static_cast<uint8_t>(n));
      data.push_back(static_cast<uint8_t>(n >> 8));
      data.insert(data.end(), name.begin(), name.begin() + n);
    }
    data.insert(data.end(), target.begin(), target.end());
    LinkRecord rec{};
    rec.size = sizeof(LinkRecord);
    std::strncpy(rec.name, kind, kLinkNameMax);
    rec.data_length = static_cast<uint32_t>(data.size());
    rec.data = data.data();
    Put(kFifLink, reinterpret_cast<intptr_t>(&rec), has_target_id ? reinterpret_cast<intptr_t>(&target_id) : 0);
  }

  void Object() {
    uint8_t sub;
    ItemData d = Item(sub);
    // Objects depend on output_, not on full_text, so they also appear in regions, excerpts and
    // listed fields.
    if (!output_) return;
    if (sub == 0) {
      d.at += 4;
      const tagNFOID id = Id(d.U32());
      ObjectPlacementRecord p{};
      p.size = sizeof(ObjectPlacementRecord);
      p.first = d.U16();
      p.second = d.U16();
      d.U16();
      for (auto& b : p.borders) {
        b.width = d.U16();
        b.spacing = d.U16();
      }
      const uint32_t colour = Colour(d);
      for (auto& b : p.borders) b.colour = colour;
      p.shading.third = d.U32() >= 0x1000000 ? 1 : 0;
      Put(kFifObject, reinterpret_cast<intptr_t>(&id), reinterpret_cast<intptr_t>(&p));
    } else if (sub == 1) {
      Put(kFifGenerated, d.U8(), 0);
    }
  }

  // A popup (paragraph sub-code 10 or link sub-code 4): its header, then its
  // text in line up to its byte 11, decoded into a buffer of its own.
  void Popup(bool link) {
    if (popup_ >= 32) BadText();  // nesting deeper than any text would hold
    // The item's own data (a link popup's u32 target, then the 4 bytes of
    // the popup's link data) is passed by its length, as the word scanner
    // passes it; the popup's marks and text follow in line. Bytes a short
    // item lacks read as 0.
    uint8_t sub;
    const ItemData header = Item(sub);
    auto at = [&header](size_t i) -> uint8_t { return i < header.d.size() ? header.d[i] : 0; };
    uint32_t target = 0;
    if (link) {
      for (size_t i = 0; i < 4; ++i) target |= static_cast<uint32_t>(at(i)) << (8 * i);
    }
    uint8_t data[4];
    for (size_t i = 0; i < 4; ++i) data[i] = at((link ? 4 : 0) + i);
    size_t id_bytes = 0;
    // An outermost popup has a field mark on either side of its text: code, sub-code, id length
    // and id. With a 2-byte id, 5 bytes are passed before the text and 5 after it. They are read
    // raw, so they add no events or positions.
    if (popup_ == 0) {
      Byte();
      Byte();
      id_bytes = Byte();
      for (size_t i = 0; i < id_bytes; ++i) Byte();
    }
    VectorSink sink;
    TextEncoder inner;
    inner.Start(&sink.sink, nullptr, false);
    TextEncoder* outer = encoder_;
    // Formatting changed inside the popup must not carry over to the text behind it, though the
    // popup itself starts from the formatting in force.
    const CharStyleRecord saved = char_;
    const std::string run = std::move(run_);
    run_.clear();
    encoder_ = &inner;
    ++popup_;
    try {
      Run();
      FlushRun();
    } catch (...) {
      // The inner encoder is about to go out of scope, so encoder_ must not keep pointing at it
      // when the exception leaves.
      encoder_ = outer;
      --popup_;
      throw;
    }
    --popup_;
    encoder_ = outer;
    char_ = saved;
    run_ = run;
    if (popup_ == 0) {
      for (size_t i = 0; i < id_bytes + 3; ++i) Byte();
    }
    inner.Destroy();
    // The popup had to be decoded even if its result is dropped, as its end is found by Run
    // reaching byte 11.
    if (!options_.full_text) return;
    LinkRecord rec{};
    rec.size = sizeof(LinkRecord);
    std::strncpy(rec.name, "Popup", kLinkNameMax);
    rec.data_length = 4;
    rec.data = data;
    rec.nested_length = static_cast<uint32_t>(sink.bytes.size());
    rec.nested = sink.bytes.data();
    if (link) {
      const tagNFOID id = Id(target);
      Put(kFifLink, reinterpret_cast<intptr_t>(&rec), reinterpret_cast<intptr_t>(&id));
    } else {
      Put(kFifPopup, reinterpret_cast<intptr_t>(&rec), 0);
    }
  }

  V3TextContext& context_;
  TextEncoder* encoder_;
  std::span<const uint8_t> text_;
  size_t at_ = 0;
  // The options and both lists are held by reference and have to outlive the decoder.
  const V3TextOptions& options_;
  const std::vector<uint32_t>& hits_;
  const std::vector<uint32_t>& excerpts_;
  // Both indexes only move forward, so the lists must be in ascending order.
  size_t hit_at_ = 0, excerpt_at_ = 0;
  uint32_t position_ = 0;
  bool output_ = false, in_region_ = false, region_closed_ = false, in_hit_ = false, in_excerpt_ = false;
  int region_marks_ = 0;
  int popup_ = 0;
  std::map<uint32_t, int> depth_;
  // The sum of the depths in depth_; output stays on until it is back to 0.
  int open_listed_ = 0;
  CharStyleRecord char_{};
  std::string run_;
};

}  // namespace

void V3TextDecoder_Decode(V3TextContext& context, text::TextEncoder& encoder, std::span<const uint8_t> record,
                          const V3TextOptions& options, const std::vector<uint32_t>& hits,
                          const std::vector<uint32_t>& excerpts) {
  Decoder decoder(context, encoder, record, options, hits, excerpts);
  decoder.Decode();
}

}  // namespace kelto::legacy

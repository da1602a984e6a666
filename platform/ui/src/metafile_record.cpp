// The metafile DC: a recording DC (over a 1 by 1 bitmap, so that drawing on
// it costs little) whose call log becomes metafile records when it is closed.
// The log names objects by what they are, so the records make their own pens,
// brushes and fonts; one object is made for each distinct description and
// kept while the metafile refers to it.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/gdi_internal.h"
#include "platform/ui/src/metafile_internal.h"

namespace kelto::ui {
namespace {

// The value Windows reports under TECHNOLOGY for a metafile DC.
inline constexpr int DT_METAFILE = 5;

// Besides holding the file name, this type is the mark of a metafile DC: MetaOf finds it by a
// dynamic cast.
struct MetaDevice : DeviceContext::Device {
  std::string file;  // empty: in memory
  bool Caps(int index, int* value) const override {
    if (index != TECHNOLOGY) return false;
    *value = DT_METAFILE;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Reading the call log.

struct Call {
  std::string name;
  std::vector<std::string> args;
};

// Splits at commas that lie outside quotes and brackets: TextOut(5,10,"a,b") gives three
// arguments, the last with its quotes. A line without an opening bracket or a closing one at its
// end is refused.
bool ParseCall(const std::string& line, Call* call) {
  const size_t open = line.find('(');
  if (open == std::string::npos || line.empty() || line.back() != ')') return false;
  call->name = line.substr(0, open);
  call->args.clear();
  const std::string body = line.substr(open + 1, line.size() - open - 2);
  // Without this, a call such as SaveDC() would come out with one empty argument.
  if (body.empty()) return true;
  int depth = 0;
  bool quoted = false;
  std::string arg;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (quoted) {
      arg += c;
      // The character after a backslash is taken along unseen, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < body.size()) {
        arg += body[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    // The depth keeps {1,2,3,4} or a nested pen(...) in one argument, for only a comma at depth 0
    // splits.
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      call->args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  // The last argument has no comma after it to push it.
  call->args.push_back(arg);
  return true;
}

// A number as the log writes it: decimal, or "#" and hexadecimal (unsigned
// values the log takes for colours, such as text alignments).
long Int(const std::string& s) {
  if (!s.empty() && s[0] == '#') return static_cast<long>(std::strtoul(s.c_str() + 1, nullptr, 16));
  return std::strtol(s.c_str(), nullptr, 10);
}

uint32_t HexColor(const std::string& s) {
  return s.size() > 1 && s[0] == '#' ? static_cast<uint32_t>(std::strtoul(s.c_str() + 1, nullptr, 16))
                                     : 0;
}

// The numbers of "{l,t,r,b}", "[(x,y),...]", "[w,...]" in order.
std::vector<long> Numbers(const std::string& s) {
  // Anything that is not part of a number only separates: [(1,2),(-3,4)] gives 1, 2, -3, 4, and
  // null gives an empty list, which callers read as absent.
  std::vector<long> out;
  const char* p = s.c_str();
  while (*p != 0) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      char* end;
      out.push_back(std::strtol(p, &end, 10));
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

// Drops the first and last character, taken to be the quotes, and undoes the escapes: \x41 becomes
// the byte A, and a backslash before another character leaves just that character.
std::string Unquote(const std::string& s) {
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() - 1) {
      if (s[i + 1] == 'x' && i + 3 < s.size()) {
        out += static_cast<char>(std::strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16));
        // Together with the loop's own step this passes the four characters of the escape.
        i += 3;
      } else {
        out += s[++i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

// "kind(a,b,...)" as its kind and arguments.
bool ParseObject(const std::string& s, Call* object) { return ParseCall(s, object); }

// ---------------------------------------------------------------------------
// Writing records.

// Counts of points and characters are one word in a record: a call with
// more cannot be recorded (its record would say fewer than it holds).
inline constexpr size_t kMaxCount = 0xFFFF;

// Limits instead of cutting bits: 40000 becomes 32767, where a plain cast would give -25536 and
// throw the point to the other side.
int16_t S16(long v) { return static_cast<int16_t>(std::clamp<long>(v, INT16_MIN, INT16_MAX)); }

// Collects records as words, without the file header, which needs totals known only in Finish. One
// record is open at a time: Begin, then the parameters, then End.
class Writer {
 public:
  void Record(uint16_t function, std::initializer_list<long> params) {
    Begin(function);
    // Limited to signed words, so colours and raster operations must go through PutDword instead.
    for (long p : params) Put(static_cast<uint16_t>(S16(p)));
    End();
  }
  void Begin(uint16_t function) {
    start_ = words_.size();
    // Two words held free for the size, which End fills in once the parameters are known.
    words_.push_back(0);
    words_.push_back(0);
    words_.push_back(function);
  }
  void Put(uint16_t w) { words_.push_back(w); }
  void PutDword(uint32_t v) {
    Put(static_cast<uint16_t>(v & 0xFFFF));
    Put(static_cast<uint16_t>(v >> 16));
  }
  void PutBytes(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 2) {
      const auto lo = static_cast<uint8_t>(bytes[i]);
      // An odd last byte is paired with zero, as records are whole words: "abc" becomes 0x6261 and
      // 0x0063.
      const auto hi = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
      Put(static_cast<uint16_t>(lo | (hi << 8)));
    }
  }
  void End() {
    // The count includes the size and function words, which is what the walk in CheckMetaFileBits
    // steps by.
    const auto size = static_cast<uint32_t>(words_.size() - start_);
    words_[start_] = static_cast<uint16_t>(size & 0xFFFF);
    words_[start_ + 1] = static_cast<uint16_t>(size >> 16);
    max_record_ = std::max(max_record_, size);
  }
  std::vector<uint8_t> Finish(uint16_t type, uint16_t objects) {
    // Appends to the collected words, so Finish is to be called once and after the last record.
    Record(META_EOF, {});
    // The header's own 9 words count too. A single line record gives 5 + 3 + 9 = 17 words, or 34
    // bytes.
    const auto total = static_cast<uint32_t>(words_.size() + 9);
    const uint16_t header[9] = {type,
                                9,
                                0x0300,
                                static_cast<uint16_t>(total & 0xFFFF),
                                static_cast<uint16_t>(total >> 16),
                                objects,
                                static_cast<uint16_t>(max_record_ & 0xFFFF),
                                static_cast<uint16_t>(max_record_ >> 16),
                                0};
    std::vector<uint8_t> out;
    out.reserve(size_t{total} * 2);
    auto put = [&](uint16_t w) {
      out.push_back(static_cast<uint8_t>(w));
      out.push_back(static_cast<uint8_t>(w >> 8));
    };
    for (uint16_t w : header) put(w);
    for (uint16_t w : words_) put(w);
    return out;
  }

 private:
  std::vector<uint16_t> words_;
  size_t start_ = 0;
  // Starts at the size of the end record, the smallest there is.
  uint32_t max_record_ = 3;
};

// The translation of one DC's log.
class Translator {
 public:
  // Answers how many calls could not be recorded.
  int Run(const std::vector<std::string>& log) {
    // The order matters: object slots, selections and save depth carry over from one call to the
    // next. A call that cannot be recorded is counted and the rest goes on. One makes its checks
    // before it opens a record, so a refused call leaves no half record behind.
    for (const std::string& line : log) {
      Call c;
      if (!ParseCall(line, &c) || !One(c)) ++left_out_;
    }
    return left_out_;
  }
  std::vector<uint8_t> Finish(uint16_t type) {
    // One slot was used for each object made, so their number is the table size that the player
    // needs.
    return w_.Finish(type, static_cast<uint16_t>(slots_.size()));
  }

 private:
  enum ObjKind { kPenObj, kBrushObj, kFontObj };

  bool Need(const Call& c, size_t n) const { return c.args.size() >= n; }

  // Turns one logged call into records. A name it does not know, or a known one with too few
  // arguments, falls through to the false at the end.
  bool One(const Call& c) {
    const std::string& n = c.name;
    const auto& a = c.args;
    auto arg = [&](size_t i) { return Int(a[i]); };
    if (n == "SetMapMode" && Need(c, 1)) return Simple(META_SETMAPMODE, arg(0));
    if (n == "SetBkMode" && Need(c, 1)) return Simple(META_SETBKMODE, arg(0));
    if (n == "SetROP2" && Need(c, 1)) return Simple(META_SETROP2, arg(0));
    if (n == "SetPolyFillMode" && Need(c, 1)) return Simple(META_SETPOLYFILLMODE, arg(0));
    if (n == "SetStretchBltMode" && Need(c, 1)) return Simple(META_SETSTRETCHBLTMODE, arg(0));
    if (n == "SetTextAlign" && Need(c, 1)) return Simple(META_SETTEXTALIGN, arg(0));
    if ((n == "SetTextColor" || n == "SetBkColor") && Need(c, 1)) {
      w_.Begin(n == "SetTextColor" ? META_SETTEXTCOLOR : META_SETBKCOLOR);
      // Written as a double word, because the signed limit in Record would change most colours.
      w_.PutDword(HexColor(a[0]));
      w_.End();
      return true;
    }
    // Points are written y first.
    if (n == "SetWindowOrgEx" && Need(c, 2)) return Pair(META_SETWINDOWORG, arg(0), arg(1));
    if (n == "SetWindowExtEx" && Need(c, 2)) return Pair(META_SETWINDOWEXT, arg(0), arg(1));
    if (n == "SetViewportOrgEx" && Need(c, 2)) return Pair(META_SETVIEWPORTORG, arg(0), arg(1));
    if (n == "SetViewportExtEx" && Need(c, 2)) return Pair(META_SETVIEWPORTEXT, arg(0), arg(1));
    if (n == "MoveToEx" && Need(c, 2)) return Pair(META_MOVETO, arg(0), arg(1));
    if (n == "LineTo" && Need(c, 2)) return Pair(META_LINETO, arg(0), arg(1));
    if (n == "OffsetClipRgn" && Need(c, 2)) return Pair(META_OFFSETCLIPRGN, arg(0), arg(1));
    if (n == "SaveDC") {
      w_.Record(META_SAVEDC, {});
      ++depth_;
      return true;
    }
    if (n == "RestoreDC" && Need(c, 1)) {
      // The selections a restore brings back are whatever they were when the
      // state was saved: the records already made them, so only what this
      // translator believes is selected has to follow.
      // Levels are written relative to the last saved state: the DC that
      // plays the metafile has states of its own below the metafile's.
      const long level = arg(0);
      // With three saved states, level 2 means going back 2 and leaves one state; level -1 means
      // going back 1. The player reads the negative value against its own depth.
      const long back = level < 0 ? -level : depth_ - level + 1;
      if (back < 1 || back > depth_) return true;  // the DC refused it too
      depth_ -= back;
      w_.Record(META_RESTOREDC, {-back});
      // The selection after a restore is not tracked, so it is marked unknown. The next
      // SelectObject is then written even if it names the object chosen last.
      selected_[kPenObj] = selected_[kBrushObj] = selected_[kFontObj] = -1;
      return true;
    }
    if ((n == "Rectangle" || n == "Ellipse" || n == "IntersectClipRect" ||
         n == "ExcludeClipRect") &&
        Need(c, 4)) {
      const uint16_t f = n == "Rectangle"           ? META_RECTANGLE
                         : n == "Ellipse"           ? META_ELLIPSE
                         : n == "IntersectClipRect" ? META_INTERSECTCLIPRECT
                                                    : META_EXCLUDECLIPRECT;
      // Bottom, right, top, left: the order in which the player reads them back.
      w_.Record(f, {arg(3), arg(2), arg(1), arg(0)});
      return true;
    }
    if (n == "RoundRect" && Need(c, 6)) {
      w_.Record(META_ROUNDRECT, {arg(5), arg(4), arg(3), arg(2), arg(1), arg(0)});
      return true;
    }
    if ((n == "Polyline" || n == "Polygon") && Need(c, 1)) {
      const std::vector<long> v = Numbers(a[0]);
      // Checked before Begin, since the count word could not hold the number of points.
      if (v.size() / 2 > kMaxCount) return false;
      w_.Begin(n == "Polyline" ? META_POLYLINE : META_POLYGON);
      w_.Put(static_cast<uint16_t>(v.size() / 2));
      for (long x : v) w_.Put(static_cast<uint16_t>(S16(x)));
      w_.End();
      return true;
    }
    if (n == "SetPixel" && Need(c, 3)) {
      w_.Begin(META_SETPIXEL);
      w_.PutDword(HexColor(a[2]));
      w_.Put(static_cast<uint16_t>(S16(arg(1))));
      w_.Put(static_cast<uint16_t>(S16(arg(0))));
      w_.End();
      return true;
    }
    if (n == "PatBlt" && Need(c, 5)) return PatBlt(arg(0), arg(1), arg(2), arg(3), HexColor(a[4]));
    if (n == "BitBlt" && Need(c, 7)) {
      // Only a block that does not read its source can be recorded.
      const uint32_t rop = HexColor(a[6]);
      const uint8_t code = static_cast<uint8_t>(rop >> 16);
      // The third byte of a raster operation is a truth table over pattern, source and
      // destination. The mask picks the entries with the source bit clear, the shift brings down
      // those with it set, and if both agree the source does not matter. PATCOPY (0xF0) gives 0x30
      // both ways and passes; SRCCOPY (0xCC) gives 0x33 against 0 and is refused.
      if (((code >> 2) & 0x33) != (code & 0x33)) return false;
      return PatBlt(arg(0), arg(1), arg(2), arg(3), rop);
    }
    if (n == "InvertRect" && Need(c, 1)) {
      const std::vector<long> r = Numbers(a[0]);
      if (r.size() != 4) return false;
      // The rectangle is stored as edges, while the record wants a width and a height.
      return PatBlt(r[0], r[1], r[2] - r[0], r[3] - r[1], DSTINVERT);
    }
    if ((n == "FillRect" || n == "FrameRect") && Need(c, 2)) {
      const std::vector<long> r = Numbers(a[0]);
      if (r.size() != 4) return false;
      // The brush only for this fill: the DC's own comes back after it.
      const int slot = Object(a[1]);
      if (slot < 0) return false;
      // Neither depth_ nor selected_ is changed for this pair: the restore below ends it within
      // the same call, and the DC's own brush is current again. The brush is created before the
      // save, so it keeps its slot in the table.
      w_.Record(META_SAVEDC, {});
      w_.Record(META_SELECTOBJECT, {slot});
      if (n == "FillRect") {
        PatBlt(r[0], r[1], r[2] - r[0], r[3] - r[1], PATCOPY);
      } else if (r[2] > r[0] && r[3] > r[1]) {
        const long w = r[2] - r[0], h = r[3] - r[1];
        PatBlt(r[0], r[1], w, 1, PATCOPY);
        if (h > 1) PatBlt(r[0], r[3] - 1, w, 1, PATCOPY);
        // The frame is one unit wide, in up to four strips that do not overlap. For 10 by 5, the
        // top and bottom are 10 by 1 and the sides 1 by 3. A height of 1 leaves only the top, and
        // a width of 1 only one side.
        if (h > 2) {
          PatBlt(r[0], r[1] + 1, 1, h - 2, PATCOPY);
          if (w > 1) PatBlt(r[2] - 1, r[1] + 1, 1, h - 2, PATCOPY);
        }
      }
      w_.Record(META_RESTOREDC, {-1});
      return true;
    }
    if (n == "SelectObject" && Need(c, 1)) {
      Call o;
      if (!ParseObject(a[0], &o)) return false;
      const ObjKind kind = o.name == "pen" ? kPenObj : o.name == "brush" ? kBrushObj : kFontObj;
      // The choice above falls to font for any unknown name, so this test has to stand before the
      // kind is used.
      if (o.name != "pen" && o.name != "brush" && o.name != "font") return false;
      const int slot = Object(a[0]);
      if (slot < 0) return false;
      // Selecting what is already selected writes nothing. A -1 never equals a slot, so the first
      // selection of a kind is written.
      if (selected_[kind] != slot) w_.Record(META_SELECTOBJECT, {slot});
      selected_[kind] = slot;
      return true;
    }
    if (n == "TextOut" && Need(c, 3)) {
      const std::string text = Unquote(a[2]);
      if (text.size() > kMaxCount) return false;
      w_.Begin(META_TEXTOUT);
      w_.Put(static_cast<uint16_t>(text.size()));
      w_.PutBytes(text);
      // The position follows the text here, y first, whereas ExtTextOut puts it in front.
      w_.Put(static_cast<uint16_t>(S16(arg(1))));
      w_.Put(static_cast<uint16_t>(S16(arg(0))));
      w_.End();
      return true;
    }
    if (n == "ExtTextOut" && Need(c, 6)) {
      const std::string text = Unquote(a[4]);
      if (text.size() > kMaxCount) return false;
      const auto options = static_cast<uint16_t>(arg(2));
      const std::vector<long> rect = Numbers(a[3]);
      const std::vector<long> widths = a[5] == "null" ? std::vector<long>() : Numbers(a[5]);
      w_.Begin(META_EXTTEXTOUT);
      w_.Put(static_cast<uint16_t>(S16(arg(1))));
      w_.Put(static_cast<uint16_t>(S16(arg(0))));
      w_.Put(static_cast<uint16_t>(text.size()));
      const bool has_rect = rect.size() == 4;
      // The flags tell the reader that four rectangle words follow. Without a rectangle they have
      // to be cleared, or the first eight bytes of text would be taken for one.
      w_.Put(has_rect ? options : static_cast<uint16_t>(options & ~(ETO_OPAQUE | ETO_CLIPPED)));
      if (has_rect) {
        for (long v : rect) w_.Put(static_cast<uint16_t>(S16(v)));
      }
      w_.PutBytes(text);
      // Written only with one width for each character, because the reader knows of them just by
      // the words left at the end. A list of another length is dropped and the text is still
      // recorded.
      if (widths.size() == text.size()) {
        for (long v : widths) w_.Put(static_cast<uint16_t>(S16(v)));
      }
      w_.End();
      return true;
    }
    return false;
  }

  bool Simple(uint16_t f, long v) {
    w_.Record(f, {v});
    return true;
  }
  bool Pair(uint16_t f, long x, long y) {
    w_.Record(f, {y, x});
    return true;
  }
  // Shared by the block, fill, frame and invert calls. The order, operation first and x last, is
  // the one the player expects.
  bool PatBlt(long x, long y, long w, long h, uint32_t rop) {
    w_.Begin(META_PATBLT);
    w_.PutDword(rop);
    w_.Put(static_cast<uint16_t>(S16(h)));
    w_.Put(static_cast<uint16_t>(S16(w)));
    w_.Put(static_cast<uint16_t>(S16(y)));
    w_.Put(static_cast<uint16_t>(S16(x)));
    w_.End();
    return true;
  }

  // The slot of the object a description names, made on first use.
  int Object(const std::string& description) {
    // The text of the description is the key, so two objects described alike share one slot and
    // one create record.
    auto it = made_.find(description);
    if (it != made_.end()) return it->second;
    Call o;
    if (!ParseObject(description, &o)) return -1;
    const auto& a = o.args;
    if (o.name == "pen" && a.size() == 3) {
      w_.Begin(META_CREATEPENINDIRECT);
      w_.Put(static_cast<uint16_t>(Int(a[0])));
      w_.Put(static_cast<uint16_t>(S16(Int(a[1]))));
      // The pen's width is stored as a point, of which only x counts.
      w_.Put(0);
      w_.PutDword(HexColor(a[2]));
      w_.End();
    } else if (o.name == "brush" && !a.empty()) {
      UINT style = BS_SOLID;
      COLORREF color = 0;
      int hatch = 0;
      if (a[0] == "null") {
        style = BS_NULL;
      } else if (a[0] == "sys" && a.size() == 2) {
        // Looked up while the log is translated, so the metafile keeps the colour as it is at that
        // moment and does not follow later changes.
        color = GetSysColor(static_cast<int>(Int(a[1])));
      } else if (a[0] == "solid" && a.size() == 2) {
        color = HexColor(a[1]);
      } else if (a[0].rfind("hatch", 0) == 0 && a.size() == 2) {
        style = BS_HATCHED;
        // The number is part of the word: hatch3 gives 3, the text after its first five letters.
        hatch = static_cast<int>(Int(a[0].substr(5)));
        color = HexColor(a[1]);
      } else {
        return -1;  // a pattern: its pixels are not in the log
      }
      w_.Begin(META_CREATEBRUSHINDIRECT);
      w_.Put(static_cast<uint16_t>(style));
      w_.PutDword(color);
      w_.Put(static_cast<uint16_t>(hatch));
      w_.End();
    } else if (o.name == "font" && a.size() >= 6) {
      // The face is the rest of the description: it may hold commas.
      const size_t open = description.find('(');
      size_t at = open + 1;
      // Passes the five commas after height, weight, italic, underline and strike-out, so that at
      // stands on the first letter of the face. The argument count tested above makes sure the
      // commas are there. The cut below leaves out the closing bracket.
      for (int i = 0; i < 5; ++i) at = description.find(',', at) + 1;
      std::string face = description.substr(at, description.size() - at - 1);
      face.resize(std::min<size_t>(face.size(), LF_FACESIZE - 1));
      w_.Begin(META_CREATEFONTINDIRECT);
      w_.Put(static_cast<uint16_t>(S16(Int(a[0]))));
      // Width, escapement and orientation are not in the description, so they are written as 0.
      w_.Put(0);
      w_.Put(0);
      w_.Put(0);
      w_.Put(static_cast<uint16_t>(S16(Int(a[1]))));
      // Two byte fields share the word, italic low and underline high, matching how the player
      // takes them apart.
      w_.Put(static_cast<uint16_t>((Int(a[2]) & 0xFF) | ((Int(a[3]) & 0xFF) << 8)));
      w_.Put(static_cast<uint16_t>(Int(a[4]) & 0xFF));  // strike-out, ANSI character set
      w_.Put(0);                                        // precisions
      w_.Put(0);                                        // quality, pitch and family
      std::string name = face;
      // The terminator is part of the record, and PutBytes pads after it if needed: a name of 5
      // letters takes 6 bytes, or 3 words.
      name.push_back('\0');
      w_.PutBytes(name);
      w_.End();
    } else {
      return -1;
    }
    // Objects take the lowest free slot; none is ever freed here.
    const int slot = static_cast<int>(slots_.size());
    slots_.push_back(description);
    made_[description] = slot;
    return slot;
  }

  Writer w_;
  std::vector<std::string> slots_;
  std::map<std::string, int> made_;
  // The slot last selected for each ObjKind, or -1 when nothing has been selected or a restore
  // made it unknown.
  int selected_[3] = {-1, -1, -1};
  int left_out_ = 0;
  long depth_ = 0;  // states saved by the log's calls
};

// Null both for a missing DC and for one that is not a metafile DC, without setting an error.
MetaDevice* MetaOf(DeviceContext* dc) {
  return dc != nullptr ? dynamic_cast<MetaDevice*>(dc->device.get()) : nullptr;
}

}  // namespace

HDC CreateMetaFile(const char* file) {
  HDC h = CreateCompatibleDC(nullptr);
  DeviceContext* dc = Dc(h);
  if (dc == nullptr) return nullptr;
  auto device = std::make_unique<MetaDevice>();
  // The name is only kept here. The file is opened when the DC is closed, so a bad path shows up
  // there and not now.
  if (file != nullptr) device->file = file;
  dc->device = std::move(device);
  // From now on the calls made on the DC gather in its log, the only source CloseMetaFile has.
  dc->recording = true;
  return h;
}

int MetaFileCallsLeftOut(HDC h) {
  DeviceContext* dc = Dc(h);
  if (MetaOf(dc) == nullptr) return -1;
  // A trial run whose records are thrown away. The log stays as it is, so this can be asked at any
  // time before the DC is closed.
  Translator t;
  return t.Run(dc->log);
}

HMETAFILE CloseMetaFile(HDC h) {
  DeviceContext* dc = Dc(h);
  MetaDevice* device = MetaOf(dc);
  if (device == nullptr) {
    if (dc != nullptr) sys::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Translator t;
  // The count of calls left out is not used: such calls do not make closing fail, and
  // MetaFileCallsLeftOut has to be asked beforehand.
  t.Run(dc->log);
  // Copied, as the device is owned by the DC that goes on the next line. The log must be
  // translated before that for the same reason. After it h is gone, even if writing the file fails
  // below.
  const std::string file = device->file;
  DeleteDC(h);
  std::vector<uint8_t> bits = t.Finish(file.empty() ? 1 : 2);
  if (!file.empty()) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(bits.data(), 1, bits.size(), f) == bits.size();
    // Closed even after a short write. A failure here counts as a write error, since buffered
    // bytes may have been lost.
    if (f != nullptr && std::fclose(f) != 0) {
      sys::SetLastError(29);
      return nullptr;
    }
    if (!ok) {
      sys::SetLastError(f == nullptr ? 5 : 29);
      return nullptr;
    }
  }
  // The handle gets its own copy of the bits, after the same check that bits from outside go
  // through. With a file name given, the caller has both the file and the handle.
  return SetMetaFileBitsEx(static_cast<UINT>(bits.size()), bits.data());
}

}  // namespace kelto::ui

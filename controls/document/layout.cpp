// Breaking records into lines, placing tabs and objects, table columns and
// rows, and the incremental layout after an edit.
#include "controls/document/layout.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "controls/document/doc_fonts.h"
#include "controls/document/doc_object.h"
#include "controls/document/document.h"
#include "controls/document/paint.h"
#include "platform/sys/text1252.h"

namespace kelto::ctl {

namespace {

using namespace kelto::ui;

// These two positions are markers, not twips; Doc_FindTabStop must test for them before it
// converts a position to pixels.
constexpr int32_t kTabMiddle = 32766;  // a stop in the middle of the line
constexpr int32_t kTabRight = 32767;   // a stop at the right limit
// Bounds the side that Doc_SizeObject computes from the natural proportions, which for a very
// narrow or flat object could otherwise grow huge.
constexpr int32_t kDerivedMaxTwips = 31680;  // 22 inches: a derived object side at most
// The tallest line, px: 22 inches at the highest zoomed resolution (one
// pixel per twip) and more.
constexpr int64_t kMostLineHeight = 1 << 16;

// The bytes that close a line. Doc_IsHidden never hides them, so a paragraph whose text is all
// hidden still ends its line.
bool IsLineEnd(uint8_t c) {
  return c == DOC_CELL_END || c == DOC_LINE_BREAK || c == DOC_RECORD_END || c == DOC_PARA_END;
}

int32_t NonNegative(int32_t v) { return v > 0 ? v : 0; }

// The font of the run being measured, selected only when the run changes.
struct Measure {
  DocumentInstance& doc;
  const DocTextIndex& index;
  // SIZE_MAX stands for no run yet and forces a lookup on the first call of At. The record needs
  // at least one run, since At indexes the run it found.
  size_t run = SIZE_MAX;
  const FontCacheEntry* font = nullptr;
  int32_t offset = 0;  // the run's vertical offset, px (positive lowers)

  Measure(DocumentInstance& d, const DocTextIndex& i) : doc(d), index(i) {}
  const CharRun& Run() const { return *index.runs[run]; }
  void At(uint32_t pos) {
    size_t r = run;
    // Stays with the current run while the offset lies between its start and the next run's start,
    // so a walk along the text pays for a search and a font selection only at run borders.
    if (r == SIZE_MAX || pos < index.run_start[r] ||
        (r + 1 < index.runs.size() && pos >= index.run_start[r + 1]))
      r = index.RunAt(pos);
    if (r == run) return;
    run = r;
    const CharRun& cr = *index.runs[r];
    Doc_SelectFont(doc, cr.resolved);
    font = doc.fonts.current;
    offset = (cr.resolved.mask & text::kCharOffset) ? Doc_PxY(doc, cr.resolved.vertical_offset) : 0;
  }
  // Without a font every measure is 0, so layout still goes through instead of failing.
  int32_t Width(uint8_t c) const { return font ? font->widths[c] : 0; }
  int32_t Ascent() const { return font ? font->metrics.tmAscent : 0; }
  int32_t Descent() const { return font ? font->metrics.tmDescent : 0; }
  int32_t Leading() const { return font ? font->metrics.tmExternalLeading : 0; }
};

// One line being filled (Doc_BreakLine).
struct LineBreaker {
  Measure& m;
  const ParaFormatRecord& para;
  DocLine& line;
  int32_t start_x, right;
  // `x` is where the next item goes, `end` the right edge of the last item that is not a trailing
  // space or line end. Alignment and justification use `end`, so hanging spaces do not shift the
  // text.
  int32_t x, end;
  int32_t ascent = 0, descent = 0, object_height = 0;
  bool justify_on = true;
  // An index, not a pointer, because the line's tab vector may reallocate as it grows.
  int pending = -1;          // index of the pending centre, right or decimal tab
  int32_t pending_stop = 0, pending_start = 0;

  LineBreaker(Measure& mm, const ParaFormatRecord& p, DocLine& l, int32_t sx, int32_t r)
      : m(mm), para(p), line(l), start_x(sx), right(r), x(sx), end(sx) {}

  // While this holds, BreakLine accepts an item even if it is too wide. That guarantees each line
  // takes something and the loop moves on. The tab list is tested too, since a pending tab has no
  // width yet.
  bool Empty() const { return x <= start_x && line.tabs.empty(); }
  void RaiseAsSpace() {
    // A positive offset lowers the text, so it takes from the ascent and adds to the descent. The
    // leading counts below the baseline here, while a word adds it above.
    ascent = std::max(ascent, m.Ascent() - m.offset);
    descent = std::max(descent, m.Descent() + m.Leading() + m.offset);
  }
  void Resolve() {
    if (pending < 0) return;
    const uint8_t kind = line.tabs[pending].kind & 0x0F;
    // Fixes the width of a waiting tab once the text after it is known. For a centre stop at 200
    // with the tab at 100 and text up to 140, the width is 200 - 100 - 20 = 80, so the text runs
    // from 180 to 220. For a right stop it is 200 - 140 = 60. A decimal tab whose text had no
    // decimal character is treated like a right one.
    int32_t w = kind == 1 ? std::min(pending_stop - pending_start - (x - pending_start) / 2, right - x)
                          : pending_stop - x;
    w = NonNegative(w);
    line.tabs[pending].width = w;
    x += w;
    end += w;
    pending = -1;
  }
};

}  // namespace

// ---- Units ----

int32_t Doc_PxX(const DocumentInstance& doc, int64_t t) {
  // Rounds a positive length up, so that even 1 twip gives 1 pixel: at 96 pixels per inch (96 +
  // 1439) / 1440 is 1, while 720 twips give exactly 48. The 64-bit argument keeps the product from
  // overflowing.
  return static_cast<int32_t>((t * doc.zoomed_ppi_x + 1439) / 1440);
}
int32_t Doc_PxY(const DocumentInstance& doc, int64_t t) {
  return static_cast<int32_t>((t * doc.zoomed_ppi_y + 1439) / 1440);
}

// ---- Text index ----

DocTextIndex::DocTextIndex(DocRecord& record) {
  // The index keeps the start offset of each run and paragraph and pointers to them. It describes
  // the record at this moment and has to be built anew after an edit changes the text, runs or
  // paragraphs.
  text = record.Text();
  uint32_t at = 0;
  runs.reserve(record.runs.size());
  run_start.reserve(record.runs.size());
  for (CharRun& r : record.runs) {
    run_start.push_back(at);
    runs.push_back(&r);
    at += r.length;
  }
  at = 0;
  for (ParaNode& p : record.paragraphs) {
    para_start.push_back(at);
    paras.push_back(&p);
    at += p.length;
  }
}

// Binary search over the run starts. An offset past the text gives the last run that holds
// something: with lengths 4, 3 and 0, offset 7 first lands on the empty third run and steps back
// to the second.
size_t DocTextIndex::RunAt(uint32_t offset) const {
  // The last run starting at or before the offset that covers something
  // there (runs of length 0 stand at their offset without covering it).
  auto it = std::upper_bound(run_start.begin(), run_start.end(), offset);
  size_t i = it == run_start.begin() ? 0 : static_cast<size_t>(it - run_start.begin()) - 1;
  while (i > 0 && runs[i]->length == 0) --i;
  while (i + 1 < runs.size() && runs[i]->length == 0) ++i;
  return i;
}

size_t DocTextIndex::ParaAt(uint32_t offset) const {
  // Finds the first start beyond the offset and steps back one. With starts 0, 6 and 10, offset 6
  // belongs to paragraph 1.
  auto it = std::upper_bound(para_start.begin(), para_start.end(), offset);
  size_t i = it == para_start.begin() ? 0 : static_cast<size_t>(it - para_start.begin()) - 1;
  while (i + 1 < paras.size() && paras[i]->length == 0) ++i;
  return i;
}

bool Doc_IsHidden(const DocumentInstance& doc, const CharRun& run, uint8_t byte) {
  // Showing hidden text overrides the attribute. Breaking and positioning both ask here, so they
  // agree on which bytes take no room.
  if (doc.display & kDocShowHidden) return false;
  return run.resolved.attr[4] != 0 && !IsLineEnd(byte);
}

std::string Doc_GeneratedText(const DocumentInstance&, const CharRun&) {
  // Generated values (page numbers, dates, record counts) are computed by
  // the record writer; until it runs a field shows nothing.
  return {};
}

// ---- Tab stops ----

int32_t Doc_FindTabStop(const DocumentInstance& doc, const ParaFormatRecord& para, int32_t x, int32_t start_x,
                        int32_t right, uint8_t* kind) {
  const int32_t count = (para.mask & text::kParaTabs) ? std::clamp(para.tab_count, 0, int32_t{40}) : 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t p = para.tabs[i].position;
    const int32_t at = p == kTabMiddle ? (right - start_x) / 2 : p == kTabRight ? right : Doc_PxX(doc, p);
    // The first stop in stored order beyond `x` wins, so the list has to be ascending. The test is
    // strict: a tab that starts exactly on a stop moves on to the next one.
    if (at > x) {
      if (kind) *kind = para.tabs[i].kind;
      return std::min(at, right);
    }
  }
  if (kind) *kind = 0;
  // Beyond the last set stop there is one every half inch, counted from x 0. At 96 pixels per inch
  // `half` is 48, so x 50 goes to 96, x 48 also to 96, and x -10 to 0. The minimum of 1 prevents a
  // division by zero at tiny resolutions.
  const int32_t half = std::max(1, doc.zoomed_ppi_x / 2);
  const int32_t next = (x >= 0 ? x / half + 1 : -((-x) / half) + (x % half ? 0 : 1)) * half;
  return std::min(next, right);
}

// ---- Objects ----

void Doc_LoadObject(DocumentInstance& doc, DocObjectItem& item) {
  if (item.flags & kObjLoaded) return;
  // The client has to be set up first because the loader receives its address.
  DocObject_InitClient(doc, item);
  ObjectWrapper* w = nullptr;
  if (doc.infobase && Obj_LoadFromInfobase(&item.client, doc.infobase, &item.id, doc.dc, &w) != 0) w = nullptr;
  // Any failure, or having no infobase, ends in the shared placeholder, so the code after this can
  // count on a wrapper. The loaded flag is set for it as well, so a failed load is not tried again
  // at every layout.
  item.wrapper = w ? w : PlaceholderObject_Get();
  int32_t width = 0, height = 0;
  // A size that cannot be read or is not positive is replaced, since Doc_SizeObject computes
  // proportions from it.
  if (item.wrapper->GetSize(&width, &height) != 0 || width <= 0 || height <= 0) {
    width = kPlaceholderTwips;
    height = kPlaceholderTwips;
  }
  item.width_twips = width;
  item.height_twips = height;
  item.wrapper->SetPalette(doc.palette);
  item.flags |= kObjLoaded;
}

void Doc_SizeObject(DocumentInstance& doc, DocObjectItem& item) {
  // At least 1, because both sides serve as divisors below. Doc_LoadObject has to run first, as it
  // provides the natural size.
  const int32_t nat_w = std::max(1, item.width_twips), nat_h = std::max(1, item.height_twips);
  if (item.width_px == 0 && item.height_px == 0) {
    item.width_px = sys::MulDiv(nat_w, doc.ppi_x, 1440);
    item.height_px = sys::MulDiv(nat_h, doc.ppi_y, 1440);
  }
  const auto set_w = static_cast<int32_t>(item.placement.first);
  const auto set_h = static_cast<int32_t>(item.placement.second);
  int32_t w = nat_w, h = nat_h;
  // Two set sides are used as given; one set side derives the other from the natural proportions.
  // A natural 2880 by 1440 with a set width of 1440 gets the height 1440 * 1440 / 2880 = 720.
  if (set_w > 0 && set_h > 0) {
    w = set_w;
    h = set_h;
  } else if (set_w > 0) {
    w = set_w;
    h = std::min(sys::MulDiv(set_w, nat_h, nat_w), kDerivedMaxTwips);
  } else if (set_h > 0) {
    h = set_h;
    w = std::min(sys::MulDiv(set_h, nat_w, nat_h), kDerivedMaxTwips);
  }
  // The pixel size follows only if the wrapper accepts the zoomed size; otherwise the object keeps
  // its former one. At a zoom of 120, 1440 twips are passed as 1728.
  if (item.wrapper &&
      item.wrapper->SetSize(sys::MulDiv(w, doc.zoom, 100), sys::MulDiv(h, doc.zoom, 100)) == 0) {
    item.width_px = Doc_PxX(doc, w);
    item.height_px = Doc_PxY(doc, h);
  }
  const text::TextBorder* b = item.placement.borders;  // left, top, right, bottom
  // The box adds borders and their spacing on both sides to the picture. Line breaking and caret
  // positions use the box, not the bare pixel size.
  item.box_width = item.width_px + Doc_PxX(doc, NonNegative(b[0].spacing)) + Doc_PxX(doc, NonNegative(b[2].spacing)) +
                   Doc_PxX(doc, NonNegative(b[0].width)) + Doc_PxX(doc, NonNegative(b[2].width));
  item.box_height = item.height_px + Doc_PxY(doc, NonNegative(b[1].spacing)) +
                    Doc_PxY(doc, NonNegative(b[3].spacing)) + Doc_PxY(doc, NonNegative(b[1].width)) +
                    Doc_PxY(doc, NonNegative(b[3].width));
  item.flags |= kObjSized;
}

// ---- Lines ----

namespace {

// Breaks the line that starts at `pos` (Doc_BreakLine); `end` is the
// paragraph's end. Answers the offset after the line.
uint32_t BreakLine(Measure& m, DocRecord& record, uint32_t pos, uint32_t end, bool first, int32_t start_x,
                   int32_t right, const ParaFormatRecord& para, DocLine& line) {
  DocumentInstance& doc = m.doc;
  ++doc.lines_broken;
  line = DocLine{};
  const std::string& t = m.index.text;
  const uint32_t begin = pos;
  LineBreaker lb(m, para, line, start_x, right);
  const bool centred_or_right = para.alignment == 1 || para.alignment == 2;
  // `by_byte` records that a line end byte closed the line, `last` that the line closes its
  // paragraph. The two differ for a line break, which ends the line but not the paragraph.
  bool by_byte = false, last = false;
  // `spaces` counts all spaces, `drawn` those followed by something on the line, and
  // `stretch_first` those before the last ordinary tab, which justification must leave alone.
  int spaces = 0, drawn = 0, stretch_first = 0;
  uint32_t consumed = pos;  // after the last character that showed
  // Kept between calls so that its storage is reused instead of allocated for every word.
  static thread_local std::vector<int32_t> widths;

  while (pos < end) {
    m.At(pos);
    const auto c = static_cast<uint8_t>(t[pos]);
    if (Doc_IsHidden(doc, m.Run(), c)) {
      // `consumed` is not moved here, so hidden text at the point where the line breaks can be
      // handed to the next line.
      ++pos;
      continue;
    }
    if (c > 32) {
      // A word, measured whole across runs.
      widths.clear();
      // The word is measured into local copies. If it does not fit and moves down, this line's
      // height stays untouched.
      int32_t ww = 0, asc = lb.ascent, desc = lb.descent, dec_width = -1, dec_at = 0;
      uint32_t q = pos;
      for (; q < end && static_cast<uint8_t>(t[q]) > 32; ++q) {
        m.At(q);
        const auto ch = static_cast<uint8_t>(t[q]);
        if (Doc_IsHidden(doc, m.Run(), ch)) {
          // Hidden bytes get a zero entry, so that `widths` holds one entry per byte and an entry
          // count can be used as a byte count.
          widths.push_back(0);
          continue;
        }
        asc = std::max(asc, m.Ascent() + m.Leading() - m.offset);
        desc = std::max(desc, m.Descent() + m.offset);
        if (lb.pending >= 0 && dec_width < 0 && (line.tabs[lb.pending].kind & 0x0F) == 3 &&
            ch == static_cast<uint8_t>(doc.decimal)) {
          // The gap that puts the first decimal character on the stop: with the stop at 300, the
          // word starting at 100 and 40 px in front of the character, it is 160.
          dec_width = NonNegative(lb.pending_stop - (lb.x + ww));
          dec_at = static_cast<int32_t>(widths.size());
        }
        const int32_t w = m.Width(ch);
        widths.push_back(w);
        ww += w;
      }
      auto take = [&](uint32_t n) {
        // The gap applies only if the decimal character is among the bytes taken; otherwise the
        // tab stays pending and Resolve handles it.
        if (dec_width >= 0 && dec_at < static_cast<int32_t>(n)) {
          line.tabs[lb.pending].width = dec_width;
          lb.x += dec_width;
          lb.end += dec_width;
          lb.pending = -1;
        }
        lb.x += ww;
        lb.end = lb.x;
        lb.ascent = asc;
        lb.descent = desc;
        // A word after the spaces turns them from possibly trailing ones into drawn ones, which
        // may be stretched.
        drawn = spaces;
        pos += n;
        consumed = pos;
      };
      if (lb.x + ww + (dec_width > 0 ? dec_width : 0) <= right) {
        take(q - pos);
        continue;
      }
      if (!lb.Empty()) break;
      // The word is wider than the line: as many characters as fit stay,
      // at least one.
      auto n = static_cast<uint32_t>(widths.size());
      while (n > 1 && lb.x + ww >= right) ww -= widths[--n];
      // Characters were dropped from the end until the rest fitted: with 30 px of room and three
      // characters of 12, 36 falls to 24 and two remain. At least one is taken, or the caller
      // would ask for the same line for ever.
      take(n);
      break;
    }
    if (c == ' ') {
      // A space never wraps. It moves `x` but not `end`, so spaces at the end of a line may hang
      // over the right limit.
      lb.x += m.Width(c);
      ++spaces;
      lb.RaiseAsSpace();
      ++pos;
      consumed = pos;
      continue;
    }
    if (IsLineEnd(c)) {
      // The waiting tab is settled before the mark's width is added, so the mark does not count as
      // part of the text being aligned.
      lb.Resolve();
      lb.x += kDocLineEndWidth;
      lb.RaiseAsSpace();
      ++pos;
      consumed = pos;
      by_byte = true;
      // Only a paragraph, cell or record end finishes the paragraph; after a line break another
      // line follows.
      last = c != DOC_LINE_BREAK;
      break;
    }
    if (c == DOC_TAB) {
      // A new tab closes the stretch of text the previous one was waiting for, whose width is now
      // final.
      lb.Resolve();
      if (line.tabs.size() >= static_cast<size_t>(kDocLineTabsMax) || (lb.x >= right && !lb.Empty())) break;
      DocTab tab;
      if (centred_or_right) {
        // In centred and right-aligned paragraphs stops are ignored and a tab is a fixed small
        // gap, since the line's start is not known until it is full.
        tab.width = kDocLineEndWidth;
      } else {
        uint8_t kind = 0;
        const int32_t stop = Doc_FindTabStop(doc, para, lb.x, start_x, right, &kind);
        tab.kind = kind;
        const int k = kind & 0x0F;
        if (k >= 1 && k <= 3) {
          // The index this tab will have once it is pushed below. Its width stays 0 until Resolve
          // or the decimal character sets it.
          lb.pending = static_cast<int>(line.tabs.size());
          lb.pending_stop = stop;
          lb.pending_start = lb.x;
          lb.justify_on = false;
        } else {
          tab.width = NonNegative(stop - lb.x);
          if (para.alignment == 3) {
            // An ordinary tab makes justification possible again, but only for the spaces after
            // it, so that text placed by the tab does not move off its stop.
            lb.justify_on = true;
            stretch_first = spaces;
          }
        }
      }
      line.tabs.push_back(tab);
      lb.RaiseAsSpace();
      lb.x += tab.width;
      lb.end = lb.x;
      drawn = spaces;
      ++pos;
      consumed = pos;
      continue;
    }
    if (c == DOC_OBJECT && m.Run().object) {
      DocObjectItem& item = *m.Run().object;
      Doc_LoadObject(doc, item);
      // A full layout sizes every object again. An edit inside a record already laid out reuses
      // the size, unless Doc_RelayoutView cleared the flag.
      if (!(record.flags & kRecLaidOut) || !(item.flags & kObjSized)) Doc_SizeObject(doc, item);
      if (lb.x + item.box_width > right && !lb.Empty()) break;
      lb.x += item.box_width;
      lb.end = lb.x;
      lb.object_height = std::max(lb.object_height, item.box_height);
      drawn = spaces;
      ++pos;
      consumed = pos;
      continue;
    }
    if (c == DOC_GENERATED_FIELD) {
      int32_t w = 0;
      for (unsigned char ch : Doc_GeneratedText(doc, m.Run())) w += m.Width(ch);
      if (lb.x + w > right && !lb.Empty()) break;
      lb.x += w;
      lb.end = lb.x;
      lb.RaiseAsSpace();
      drawn = spaces;
      ++pos;
      consumed = pos;
      continue;
    }
    // Any other byte (the text holds none) takes no room.
    ++pos;
    consumed = pos;
  }
  if (pos >= end) last = true;
  // A line that ends before an item gives back the hidden characters in
  // front of it, so that they start the next line.
  if (!by_byte && pos < end) pos = consumed;
  // Text that ran to the break without a closing byte may leave a tab waiting; the widths below
  // need it settled.
  lb.Resolve();

  line.length = pos - begin;
  line.flags = (first ? kLineFirst : 0) | (last ? kLineLast : 0);
  line.width = lb.x - start_x;
  line.start_x = start_x;
  line.space_count = spaces;
  line.drawn_spaces = drawn;
  // Trailing spaces are never stretched, so the first one to stretch cannot lie beyond the drawn
  // ones.
  line.stretch_first = std::min(stretch_first, drawn);
  const int stretchable = drawn - line.stretch_first;
  const int32_t free = NonNegative(right - lb.end);
  // Spreads the free pixels over the drawn spaces and gives the remainder to the first of them.
  // With 10 px free, 4 spaces to stretch and 2 before them, each gets 2 and the bound is 2 + 2 =
  // 4, so spaces 2 and 3 get one more: 3 + 3 + 2 + 2 = 10. The paragraph's last line and lines
  // ended by a break stay unstretched.
  if (para.alignment == 3 && lb.justify_on && !by_byte && !last && stretchable > 0) {
    line.justified = 1;
    line.extra_per_space = free / stretchable;
    line.extra_bound = line.stretch_first + free % stretchable;
    line.width += free;
  } else if (para.alignment == 1) {
    line.start_x += NonNegative((right - lb.end) / 2);
  } else if (para.alignment == 2) {
    line.start_x += NonNegative(right - lb.end);
  }

  // Height.
  if (lb.object_height > lb.ascent + lb.descent) lb.ascent += lb.object_height - (lb.ascent + lb.descent);
  // A tall object has raised only the ascent: with 12 above, 4 below and an object of 40, the
  // ascent becomes 36 and the descent stays 4.
  line.ascent = lb.ascent;
  line.descent = lb.descent;
  int32_t h = lb.ascent + lb.descent;
  const int32_t min_height = Doc_PxY(doc, para.line_spacing);
  if (min_height > h) h = min_height;
  const auto spacing = static_cast<uint32_t>(para.line_multiple);
  // The low byte is the whole multiple, at least 1, and the bits above it are 256ths. A value of
  // 0x8001 means 1 and 128/256, so a line of 20 px becomes 30.
  const uint32_t whole = std::max<uint32_t>(1, spacing & 0xFF);
  const int64_t fraction = spacing >> 8;
  // A line is at most kMostLineHeight px high, whatever its format says,
  // so that the heights of a record's lines add up inside 32 bits.
  auto most = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, kMostLineHeight)); };
  h = most(int64_t{h} * whole + (fraction * h) / 256);
  const text::TextBorder* b = para.borders;  // left, top, right, bottom
  if (first)
    line.space_above = most(int64_t{NonNegative(Doc_PxY(doc, para.space_before))} +
                            NonNegative(Doc_PxY(doc, b[1].width)) + NonNegative(Doc_PxY(doc, b[1].spacing)));
  if (last)
    line.space_below = most(int64_t{NonNegative(Doc_PxY(doc, b[3].width))} + NonNegative(Doc_PxY(doc, b[3].spacing)) +
                            NonNegative(Doc_PxY(doc, para.space_after)));
  line.height = most(int64_t{h} + line.space_above + line.space_below);
  // After the line's height has been capped, the two spaces are cut so that together they never
  // exceed it.
  line.space_above = std::min(line.space_above, line.height);
  line.space_below = std::min(line.space_below, line.height - line.space_above);
  return pos;
}

// The paragraph's geometry (steps 2 and 3 of a paragraph's layout).
struct ParaGeometry {
  int32_t first_x, other_x, right;
};
ParaGeometry Geometry(const DocumentInstance& doc, const ParaFormatRecord& p, int32_t available) {
  int32_t w = available;
  // A width of 0 means body text rather than a cell: the paragraph's own width if it has one, else
  // the view less a gutter on each side.
  if (w == 0) {
    if (p.fourth != 0) w = NonNegative(Doc_PxX(doc, p.fourth));
    else w = NonNegative(doc.view.right - doc.view.left - 2 * doc.gutter);
  }
  ParaGeometry g;
  // The clamps keep both line starts inside the width. A left indent of 720 with a first indent of
  // -360 hangs the first line out: at 96 pixels per inch it starts at 24 and the others at 48.
  g.first_x = std::clamp(Doc_PxX(doc, int64_t{p.left_indent} + p.first_indent), 0, w);
  g.other_x = std::clamp(Doc_PxX(doc, p.left_indent), 0, w);
  // Never left of the other lines' start, so a large right indent cannot make their width
  // negative.
  g.right = std::max(w - Doc_PxX(doc, p.right_indent), g.other_x);
  return g;
}

using LineIt = std::list<DocLine>::iterator;

// Breaks the whole paragraph (Doc_LayoutParagraph) into lines inserted
// before `at`; answers the paragraph's height.
int32_t LayoutParagraph(Measure& m, DocRecord& record, ParaNode& para, uint32_t start, int32_t available, LineIt at) {
  const ParaGeometry g = Geometry(m.doc, para.resolved, available);
  para.start_x = std::min(g.first_x, g.other_x);
  para.right_limit = g.right;
  // Kept so that Doc_Reformat can break single lines or the whole paragraph again at the same
  // width without working through the table's layout.
  para.available = available;
  const uint32_t end = start + para.length;
  uint32_t pos = start;
  int32_t height = 0;
  uint32_t count = 0;
  LineIt first = at;
  bool is_first = true;
  while (pos < end) {
    DocLine line;
    pos = BreakLine(m, record, pos, end, is_first, is_first ? g.first_x : g.other_x, g.right, para.resolved, line);
    // Inserting before `at` keeps the lines in text order, and list iterators to other lines stay
    // valid, which the paragraphs' `first_line` depends on.
    LineIt made = record.lines.insert(at, std::move(line));
    if (is_first) first = made;
    height += made->height;
    ++count;
    if (made->flags & kLineLast) break;
    is_first = false;
  }
  if (count == 0) {
    // An empty paragraph (length 0) still owns one empty line.
    DocLine line;
    line.flags = kLineFirst | kLineLast;
    first = record.lines.insert(at, std::move(line));
    count = 1;
  } else if (pos < end) {
    // A line flagged last before the paragraph's end: the rest joins it, so
    // that the lines cover the paragraph's text.
    std::prev(at)->length += end - pos;
  }
  // From here on the paragraph owns `line_count` consecutive lines starting at this one.
  // Doc_Reformat relies on that range when it erases and replaces lines.
  para.first_line = first;
  para.line_count = count;
  para.height = height;
  return height;
}

// Row heights and cell placement (Doc_LayoutRows) for rows first to end - 1.
void LayoutRows(DocumentInstance& doc, DocTable& table, uint32_t first, uint32_t end) {
  end = std::min<uint32_t>(end, table.rows);
  for (uint32_t r = first; r < end; ++r) table.row_heights[r] = 0;
  const int32_t v = table.margin_v;
  uint32_t i = 0;
  std::vector<DocCell*> starting;
  for (DocCell& cell : table.cells) {
    const uint32_t row = table.columns ? i / table.columns : 0;
    ++i;
    if (cell.covered || row < first || row >= end) continue;
    starting.push_back(&cell);
    cell.top_offset = cell.bottom_offset = v;
    // A row has to hold the content plus the margin above and below; a set cell height can only
    // raise this.
    int32_t need = cell.content_height + 2 * v;
    if (cell.computed.mask & text::kCellHeight) {
      const int32_t min = Doc_PxY(doc, cell.computed.height);
      if (min > 0 && min >= need) need = min;
    }
    const uint32_t span = std::min<uint32_t>(cell.row_span + 1, table.rows - row);
    for (uint32_t k = 0; k < span; ++k) {
      // A spanning cell spreads its need over its rows, the remainder going to the first: 50 over
      // 3 rows gives 17, 17 and 16. The tallest demand on a row decides its height.
      int32_t share = need / static_cast<int32_t>(span) + (k < need % span ? 1 : 0);
      table.row_heights[row + k] = std::max(table.row_heights[row + k], share);
    }
  }
  i = 0;
  // A second pass, because the vertical place of a cell depends on row heights that are final only
  // after all cells were seen.
  for (DocCell& cell : table.cells) {
    const uint32_t row = table.columns ? i / table.columns : 0;
    ++i;
    if (cell.covered || row < first || row >= end) continue;
    const int32_t h = DocTable_RowsHeight(table, row, cell.row_span + 1);
    const int32_t valign = (cell.computed.mask & text::kCellValue3) ? cell.computed.value3 : 0;
    if (valign == 1) {
      cell.top_offset = h - cell.bottom_offset - cell.content_height;
    } else if (valign == 2) {
      // Splits the free room evenly: in 100 px with 40 of content and margins of 5, the top
      // becomes 5 + 50 / 2 = 30, which leaves 30 below.
      cell.top_offset += (h - cell.bottom_offset - cell.content_height - cell.top_offset) / 2;
      cell.bottom_offset = h - cell.content_height - cell.top_offset;
    } else {
      cell.bottom_offset = h - cell.top_offset - cell.content_height;
    }
  }
}

// Lays out a table block; `para` is the block's first paragraph and moves
// past the table; answers the block's height.
int32_t LayoutTable(Measure& m, DocRecord& record, DocBlock& block, std::list<ParaNode>::iterator& para,
                    uint32_t& offset, LineIt at) {
  DocumentInstance& doc = m.doc;
  DocTable& table = *block.table;
  const TableFormatRecord& f = table.format;
  const uint32_t columns = std::max<uint32_t>(1, table.columns);
  const int32_t p = NonNegative(Doc_PxX(doc, f.values[0]));
  table.margin_h = p;
  table.margin_v = NonNegative(Doc_PxY(doc, f.values[1]));
  table.space_above = NonNegative(Doc_PxY(doc, f.values[2]));
  table.space_below = NonNegative(Doc_PxY(doc, f.values[3]));
  const int32_t left_indent = Doc_PxX(doc, f.values[4]), right_indent = Doc_PxX(doc, f.values[5]);
  // The room is wider than the body text by one margin on each side, and the table's left edge
  // moves out by the same margin. With no indents, the text of the first cell therefore lines up
  // with the paragraphs around the table.
  const int32_t room = NonNegative(doc.view.right - doc.view.left - 2 * doc.gutter + 2 * p);
  const int32_t fill = room - left_indent - right_indent;
  table.column_widths.assign(columns, 0);
  table.row_heights.assign(std::max<uint32_t>(1, table.rows), 0);
  const int32_t given = (f.mask & text::kTableColumns) ? std::clamp<int32_t>(f.column_count, 0, 32) : 0;
  if (given == 0) {
    for (uint32_t c = 0; c < columns; ++c) table.column_widths[c] = fill / static_cast<int32_t>(columns);
  } else {
    int32_t rest = fill;
    // Fixed columns are subtracted first, each with at least its two margins; what remains is
    // shared by the relative ones.
    for (int32_t c = 0; c < given; ++c)
      if (f.column_widths[c] >= 0) rest -= std::max(Doc_PxX(doc, f.column_widths[c]), 2 * p);
    for (uint32_t c = 0; c < columns; ++c) {
      int32_t w;
      if (c < static_cast<uint32_t>(given))
        w = f.column_widths[c] < 0 ? sys::MulDiv(-f.column_widths[c], rest, 10000) : Doc_PxX(doc, f.column_widths[c]);
      else
        w = room / 10;
      table.column_widths[c] = w;
    }
  }
  int32_t sum = 0;
  for (int32_t& w : table.column_widths) {
    // No column is narrower than its two margins, so a cell's text width does not fall below zero.
    w = std::max(w, 2 * p);
    sum += w;
  }
  int32_t shift = 0;
  // Alignment only moves a table that leaves room; one as wide as the space or wider stays at its
  // left indent.
  if (sum <= fill && (f.mask & text::kTableAlignment)) {
    // The codec's values: 1 centre, 2 right.
    if (f.alignment == text::kTableAlignCentre) shift = NonNegative((fill - sum) / 2);
    else if (f.alignment == text::kTableAlignRight) shift = NonNegative(fill - sum);
  }
  table.left = left_indent + shift - p;

  // Cells in grid order are the non-covered ones in text order.
  uint32_t i = 0;
  for (DocCell& cell : table.cells) {
    const uint32_t col = i % columns;
    ++i;
    if (cell.covered) continue;
    cell.margin_left = cell.margin_right = p;
    cell.text_width = NonNegative(DocTable_ColumnsWidth(table, col, cell.column_span + 1) - 2 * p);
    int32_t content = 0;
    uint32_t left = cell.in_cell_length;
    while (left > 0 && para != record.paragraphs.end()) {
      // The minimum of 1 matters: Geometry reads an available width of 0 as body text and would
      // lay a very narrow cell out across the whole view.
      content += LayoutParagraph(m, record, *para, offset, std::max(1, cell.text_width), at);
      offset += para->length;
      // The minimum stops the unsigned count from wrapping when a paragraph is longer than what is
      // left of the cell.
      left -= std::min(left, para->length);
      ++para;
    }
    cell.content_height = content;
  }
  // Paragraphs of the block that no cell claimed (none in a built grid).
  const uint32_t block_end = offset;
  (void)block_end;
  // Needs the content height of every cell, so it follows the cell loop.
  LayoutRows(doc, table, 0, table.rows);
  int32_t height = table.space_above + table.space_below;
  for (int32_t h : table.row_heights) height += h;
  return height;
}

// Lays out one block at (para, offset), inserting its lines before `at`.
int32_t LayoutBlock(Measure& m, DocRecord& record, DocBlock& block, std::list<ParaNode>::iterator& para,
                    uint32_t& offset, LineIt at) {
  if (block.table) {
    const uint32_t start = offset;
    const int32_t h = LayoutTable(m, record, block, para, offset, at);
    // Whatever the cells did not claim still belongs to the block.
    while (offset < start + block.length && para != record.paragraphs.end()) {
      LayoutParagraph(m, record, *para, offset, 1, at);
      offset += para->length;
      ++para;
    }
    return h;
  }
  int32_t h = 0;
  const uint32_t end = offset + block.length;
  // The body runs at least once, so a block of length 0 still lays out its one paragraph.
  do {
    if (para == record.paragraphs.end()) break;
    h += LayoutParagraph(m, record, *para, offset, 0, at);
    offset += para->length;
    ++para;
  } while (offset < end);
  return h;
}

}  // namespace

bool Doc_LayoutRecord(DocumentInstance& doc, DocRecord& record) {
  try {
    DocTextIndex index(record);
    Measure m(doc, index);
    record.lines.clear();
    auto para = record.paragraphs.begin();
    uint32_t offset = 0;
    int32_t total = 0;
    for (DocBlock& block : record.blocks) {
      block.height = LayoutBlock(m, record, block, para, offset, record.lines.end());
      total += block.height;
    }
    record.height = total;
    // Set only when all blocks are done. Until then BreakLine sizes objects again, and
    // Doc_Reformat would take the whole-record path.
    record.flags |= kRecLaidOut;
    return true;
  } catch (const std::bad_alloc&) {
    // The lines start afresh at the next layout.
    record.lines.clear();
    record.lines.emplace_back();
    // One line of no height covers the whole text, so code that walks the lines still reaches the
    // record's end. With the flag cleared, the paragraphs' old line iterators are not used again
    // before a full layout.
    record.lines.back().length = record.length;
    record.height = 0;
    record.flags &= ~kRecLaidOut;
    return false;
  }
}

void Doc_LayoutLoaded(DocumentInstance& doc) {
  for (auto& r : doc.records)
    if (!(r->flags & kRecLaidOut)) Doc_LayoutRecord(doc, *r);
}

// For a change of resolution, zoom or view width, where no stored line can be kept.
void Doc_RelayoutView(DocumentInstance& doc) {
  for (auto& r : doc.records) {
    // Objects are sized again at the new resolution.
    for (CharRun& run : r->runs)
      if (run.object) run.object->flags &= ~kObjSized;
    r->flags &= ~kRecLaidOut;
    Doc_LayoutRecord(doc, *r);
  }
}

// Adds up the heights of the records above, so these must be current. For a record not in the list
// it answers the bottom of the last one.
int32_t Doc_RecordTop(const DocumentInstance& doc, const DocRecord& record) {
  int32_t y = doc.records_top;
  for (const auto& r : doc.records) {
    if (r.get() == &record) return y;
    y += r->height;
  }
  return y;
}

int32_t Doc_LoadedHeight(const DocumentInstance& doc) {
  int32_t h = 0;
  for (const auto& r : doc.records) h += r->height;
  return h;
}

// ---- Positions ----

void Doc_LinePositions(DocumentInstance& doc, const DocTextIndex& index, const DocLine& line, uint32_t start,
                       DocLinePositions& out) {
  Measure m(doc, index);
  // One entry more than the line has bytes: entry i is the left edge of byte i and the last one
  // the right edge of the line. A hidden byte has the same x as the byte after it.
  out.x.assign(line.length + 1, line.start_x);
  int32_t x = line.start_x;
  size_t tab = 0;
  int space = 0;
  for (uint32_t i = 0; i < line.length; ++i) {
    out.x[i] = x;
    const uint32_t pos = start + i;
    m.At(pos);
    const auto c = static_cast<uint8_t>(index.text[pos]);
    if (Doc_IsHidden(doc, m.Run(), c)) continue;
    if (c > 32) {
      x += m.Width(c);
    } else if (c == ' ') {
      x += m.Width(c);
      // Has to repeat BreakLine's distribution exactly, or carets and clicks would drift away from
      // the drawn words. The bound counts spaces from the line's start, including those that are
      // not stretched.
      if (line.justified && space >= line.stretch_first && space < line.drawn_spaces)
        x += line.extra_per_space + (space < line.extra_bound ? 1 : 0);
      ++space;
    } else if (c == DOC_TAB) {
      // Tabs carry no offset of their own; the n-th tab byte of the line takes the n-th stored
      // width.
      if (tab < line.tabs.size()) x += line.tabs[tab++].width;
    } else if (c == DOC_OBJECT && m.Run().object) {
      x += m.Run().object->box_width;
    } else if (c == DOC_GENERATED_FIELD) {
      for (unsigned char ch : Doc_GeneratedText(doc, m.Run())) x += m.Width(ch);
    } else if (IsLineEnd(c)) {
      x += kDocLineEndWidth;
    }
  }
  out.x[line.length] = x;
}

// ---- Reformatting ----

namespace {

// Where a record offset lies: its block (with its top inside the record)
// and its paragraph.
struct Place {
  std::list<DocBlock>::iterator block;
  uint32_t block_start = 0;
  int32_t block_top = 0;
  std::list<ParaNode>::iterator para;
  uint32_t para_start = 0;
  bool found = false;
};

Place Locate(DocRecord& record, uint32_t offset) {
  Place p;
  uint32_t off = 0;
  int32_t y = 0;
  auto para = record.paragraphs.begin();
  uint32_t para_off = 0;
  for (auto b = record.blocks.begin(); b != record.blocks.end(); ++b) {
    const uint32_t end = off + b->length;
    // The last block also takes an offset at or beyond the record's end, so a place is missing
    // only if the record has no blocks.
    if (offset < end || std::next(b) == record.blocks.end()) {
      p.block = b;
      p.block_start = off;
      p.block_top = y;
      // Skips paragraphs that end at or before the offset but never leaves the last one. With
      // lengths 10 and 5, offset 10 lies in the second.
      while (para != record.paragraphs.end() && para_off + para->length <= offset &&
             std::next(para) != record.paragraphs.end()) {
        para_off += para->length;
        ++para;
      }
      p.para = para;
      p.para_start = para_off;
      p.found = true;
      return p;
    }
    while (para != record.paragraphs.end() && para_off + para->length <= end &&
           std::next(para) != record.paragraphs.end()) {
      para_off += para->length;
      ++para;
    }
    off = end;
    y += b->height;
  }
  return p;
}

// The band of the view that changed: its top, and its bottom before and
// after the change.
struct Band {
  // All in view pixels. The difference between the two bottoms is how far the content below has
  // moved.
  int32_t top = 0, old_bottom = 0, new_bottom = 0;
  int32_t left = 0, right = 0;  // across the view unless a cell's
  bool set = false;
};

}  // namespace

void Doc_Reformat(DocumentInstance& doc, uint32_t record_number, uint32_t end_offset, int32_t kind) {
  DocRecord* rec = doc.caret_end ? doc.caret_end : (doc.records.empty() ? nullptr : doc.records.front().get());
  if (!rec) return;
  // Measuring selects fonts into the window's device context, so it is taken for the whole
  // function and given back at the end on both the normal and the exception path.
  Doc_GetDC(doc);
  Band band;
  band.left = doc.view.left;
  band.right = doc.view.right;
  try {
    const int32_t rec_top = Doc_RecordTop(doc, *rec);
    // Three conditions need whole records: the edit reaches into another record, the caller asks
    // for it, or this record has no valid lines to build on.
    if (record_number != rec->page_index || kind == kReformatRecords || !(rec->flags & kRecLaidOut)) {
      // Whole records from the caret's record on.
      band.top = rec_top;
      band.old_bottom = band.new_bottom = rec_top;
      bool started = false;
      for (auto& r : doc.records) {
        if (r.get() == rec) started = true;
        if (!started) continue;
        const int32_t old_h = r->height;
        r->flags &= ~kRecLaidOut;
        Doc_LayoutRecord(doc, *r);
        band.old_bottom += old_h;
        band.new_bottom += r->height;
        if (r->page_index >= record_number) break;
        if (band.new_bottom >= doc.view.bottom && r.get() == doc.records.back().get()) break;
      }
      band.set = true;
    } else {
      DocTextIndex index(*rec);
      Measure m(doc, index);
      // Clamped to the last byte, so that a caret after the final character still finds a line.
      const uint32_t start = std::min(doc.caret_offset, rec->length ? rec->length - 1 : 0);
      Place at = Locate(*rec, start);
      // Uses the memory failure path below, which lays the whole record out and repaints to the
      // bottom of the view.
      if (!at.found) throw std::bad_alloc();
      DocBlock& block = *at.block;
      const uint32_t block_end = at.block_start + block.length;
      ParaNode& para = *at.para;
      const uint32_t para_end = at.para_start + para.length;
      const bool in_table = block.table != nullptr;
      if (kind == kReformatText && end_offset < para_end && para.line_count > 0 && !in_table) {
        // Lines: from the caret's line, one back when it is not the
        // paragraph's first (an edit may pull a word up).
        LineIt line = para.first_line;
        uint32_t line_start = at.para_start;
        int32_t line_top = rec_top + at.block_top;
        uint32_t index_in_para = 0;
        // Lines store lengths, not offsets, so the caret's line is found by adding up from the
        // paragraph's start. The top is tracked alongside for the repaint.
        while (index_in_para + 1 < para.line_count && line_start + line->length <= start) {
          line_start += line->length;
          line_top += line->height;
          ++line;
          ++index_in_para;
        }
        // Back one line (over lines an edit emptied, to one that still
        // holds text).
        while (index_in_para > 0) {
          --line;
          --index_in_para;
          line_start -= line->length;
          line_top -= line->height;
          if (line->length > 0) break;
        }
        const ParaGeometry g = Geometry(doc, para.resolved, para.available);
        LineIt old = line;  // the first old line not yet replaced or kept
        uint32_t old_start = line_start;
        // The end of the paragraph's old lines. Erasing and inserting before it leaves this
        // iterator valid, so the loops below cannot run into the next paragraph.
        const LineIt para_lines_end = std::next(para.first_line, para.line_count);
        int32_t old_height = 0, new_height = 0, band_top = line_top;
        uint32_t pos = line_start;
        bool on_backed = line_start < start;
        uint32_t count = para.line_count;
        bool replaced_first = false;
        LineIt new_first{};
        while (pos < para_end) {
          const bool is_first = pos == at.para_start;
          DocLine fresh;
          const uint32_t next = BreakLine(m, *rec, pos, para_end, is_first, is_first ? g.first_x : g.other_x,
                                          g.right, para.resolved, fresh);
          // If the previous line broke at the same byte with the same right edge, no word moved
          // up. It is then kept and the repaint band starts below it.
          if (on_backed && old != para_lines_end && old->length == fresh.length &&
              old->width + old->start_x == fresh.width + fresh.start_x) {
            // The line before the caret's came out the same: it stays.
            band_top += old->height;
            old_start += old->length;
            ++old;
            pos = next;
            on_backed = false;
            continue;
          }
          on_backed = false;
          // The old lines whose characters this one covers go.
          while (old != para_lines_end && old_start < next) {
            old_start += old->length;
            old_height += old->height;
            // Erasing this line invalidates the paragraph's `first_line`, so it has to be pointed
            // at the replacement afterwards.
            if (old == para.first_line) replaced_first = true;
            old = rec->lines.erase(old);
            --count;
          }
          // True when the new line ends exactly where an old one did. Once that point also lies
          // past the edited text, the remaining old lines would break the same way and are kept:
          // with old lines ending at 20 and 42 and an edit ending at 15, a new line ending at 20
          // stops the work.
          const bool ends_on_old = old_start == next;
          new_height += fresh.height;
          const bool last = (fresh.flags & kLineLast) != 0;
          LineIt made = rec->lines.insert(old, std::move(fresh));
          ++count;
          if (is_first) new_first = made;
          pos = next;
          if (last || (ends_on_old && next > end_offset)) break;
        }
        if (replaced_first) para.first_line = new_first;
        para.line_count = count;
        const int32_t delta = new_height - old_height;
        // The same difference goes into paragraph, block and record, because each height is used
        // by itself later, the record's for instance by Doc_RecordTop.
        para.height += delta;
        block.height += delta;
        rec->height += delta;
        band.top = band_top;
        band.old_bottom = band_top + old_height;
        band.new_bottom = band_top + new_height;
        band.set = old_height != 0 || new_height != 0;
      } else if ((kind == kReformatText || kind == kReformatParagraph) && end_offset < block_end && !in_table) {
        // The paragraph whole.
        const int32_t old_h = para.height;
        LineIt first = para.first_line;
        // Taken before the erase; it stays valid and marks where the new lines belong.
        LineIt after = std::next(first, para.line_count);
        rec->lines.erase(first, after);
        LayoutParagraph(m, *rec, para, at.para_start, para.available, after);
        const int32_t delta = para.height - old_h;
        block.height += delta;
        rec->height += delta;
        band.top = rec_top + at.block_top;
        band.old_bottom = band.top + old_h;
        band.new_bottom = band.top + para.height;
        band.set = true;
      } else {
        // Blocks: from the caret's block until the end offset is passed.
        // Lines of the blocks go first; every paragraph of a block owns a
        // consecutive range of them.
        auto b = at.block;
        uint32_t off = at.block_start;
        auto p = rec->paragraphs.begin();
        uint32_t p_off = 0;
        while (p != rec->paragraphs.end() && p_off < off) p_off += (p++)->length;
        band.top = rec_top + at.block_top;
        band.old_bottom = band.new_bottom = band.top;
        while (b != rec->blocks.end()) {
          // The block's lines: from its first paragraph's first line.
          LineIt first = p != rec->paragraphs.end() && p->line_count ? p->first_line : rec->lines.end();
          uint32_t lines = 0;
          {
            auto q = p;
            // Counts the lines of all paragraphs in this block with copies of the cursor, as
            // LayoutBlock below has to start from the unmoved one.
            uint32_t q_off = p_off;
            while (q != rec->paragraphs.end() && q_off < off + b->length) {
              lines += q->line_count;
              q_off += q->length;
              ++q;
            }
          }
          LineIt after = first;
          for (uint32_t k = 0; k < lines && after != rec->lines.end(); ++k) ++after;
          rec->lines.erase(first, after);
          const int32_t old_h = b->height;
          // Advances `p` and `p_off` past the block, so the next round starts at the next block's
          // first paragraph.
          b->height = LayoutBlock(m, *rec, *b, p, p_off, after);
          rec->height += b->height - old_h;
          band.old_bottom += old_h;
          band.new_bottom += b->height;
          off += b->length;
          ++b;
          if (off > end_offset) break;
        }
        band.set = true;
      }
    }
  } catch (const std::bad_alloc&) {
    Doc_LayoutRecord(doc, *rec);
    band.top = Doc_RecordTop(doc, *rec);
    band.old_bottom = band.top;
    // Nothing is known about which lines changed, so everything from the record's top to the
    // bottom of the view is repainted.
    band.new_bottom = doc.view.bottom;
    band.set = true;
  }
  // Further records come into view when the content ends above the
  // view's bottom.
  Doc_FillView(doc);
  if (band.set) Doc_RepaintBand(doc, band.top, band.old_bottom, band.new_bottom, band.left, band.right);
  Doc_ReleaseDC(doc);
}

}  // namespace kelto::ctl

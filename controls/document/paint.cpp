// Painting, selection inversion, scrolling and hit testing over the laid-out
// records.
#include "controls/document/paint.h"

#include <algorithm>
#include <string>
#include <vector>

#include "controls/core/obj_wrapper.h"
#include "controls/document/doc_fonts.h"
#include "controls/document/document.h"
#include "controls/document/layout.h"

namespace kelto::ctl {

namespace {

using namespace kelto::ui;

constexpr uint32_t kAutomatic = 0x1000000;  // colour bit 24: automatic (text) or none (backgrounds)
// Sizes the two stack arrays in Line, one for characters and one for widths. A longer stretch of
// text is flushed in several outputs, while the value of a generated field is drawn up to this
// many characters and no further.
constexpr int kTextBuffer = 512;            // characters per text output at most
constexpr int kLeaderPairs = 64;            // tab leader pairs per output at most

bool IsLineEnd(uint8_t c) {
  return c == DOC_CELL_END || c == DOC_LINE_BREAK || c == DOC_RECORD_END || c == DOC_PARA_END;
}
int32_t NonNegative(int32_t v) { return v > 0 ? v : 0; }
// Rectangles are half open, so two that only touch do not meet: for spans 0..10 and 10..20 the
// test 10 < 10 fails. An empty rectangle lying inside another one does meet it, which is why Erase
// and Tab check Empty as well.
bool Meets(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
// The automatic bit lies above the 24 bits of a COLORREF, so it is tested before the mask drops
// it. Fill also goes through here, and a border whose colour is automatic therefore comes out in
// the window text colour.
COLORREF TextColour(uint32_t c) { return (c & kAutomatic) ? GetSysColor(COLOR_WINDOWTEXT) : (c & 0xFFFFFF); }

// ---- Where blocks, paragraphs and cells stand ----

struct BlockInfo {
  // Points into the record's own block list, so an entry is good for one operation and must not
  // outlive a change to the record.
  DocBlock* block;
  uint32_t start;       // record offset
  int32_t top;          // view y
  size_t first_para;    // index in the text index's paragraphs
  // One past the last paragraph, so first_para == end_para means that the block has none.
  size_t end_para;
};

// Walks blocks, text offsets, heights and paragraphs side by side. A paragraph belongs to the
// block in which its first character falls: with block lengths 10 and 5 and paragraphs starting at
// 0, 6 and 10, the first block takes two paragraphs and the second takes one. The heights must be
// current, because each top is the sum of the heights before it.
std::vector<BlockInfo> Blocks(DocRecord& record, const DocTextIndex& index, int32_t record_top) {
  std::vector<BlockInfo> out;
  uint32_t off = 0;
  int32_t y = record_top;
  size_t p = 0;
  for (DocBlock& b : record.blocks) {
    BlockInfo info{&b, off, y, p, p};
    // A block of length 0 has end == off, so the offset test alone would give it no paragraph. The
    // second half of the loop condition lets it take exactly one, since p stops matching
    // first_para after the first step.
    const uint32_t end = off + b.length;
    while (p < index.paras.size() && (index.para_start[p] < end || (b.length == 0 && p == info.first_para))) ++p;
    info.end_para = p;
    out.push_back(info);
    off = end;
    y += b.height;
  }
  return out;
}

// An uncovered cell placed in view pixels together with the text it owns. Painting, inversion and
// hit testing all take cell positions from here, so a change to the placement reaches all three at
// once.
struct CellBox {
  DocCell* cell;
  uint32_t row, column;
  RECT rect;            // view px: the cell's area between its edges
  size_t first_para, end_para;
  uint32_t start;       // record offset of its text
  bool held_row, held_column;  // drawn at the held origins
};

// Two origins for one table: gutter_x and top place the body cells, hx and hy place the header
// cells. They are equal until the view scrolls past the table's edge, and a corner cell that is in
// both a header row and a header column uses hx and hy together.
struct TableGeometry {
  int32_t hx, hy;       // origins of held header columns and rows
  int32_t gutter_x, top;
  bool rows_held = false, columns_held = false;
  int32_t header_rows_height = 0, header_columns_width = 0;
};

// With hold false, or while printing, the header origins stay at the table's natural place. Hit
// testing asks for both forms, the held one to see what the point is on and the plain one to find
// the cell.
TableGeometry Geometry(const DocumentInstance& doc, const DocTable& t, const BlockInfo& b, bool hold) {
  TableGeometry g;
  g.gutter_x = doc.gutter;
  g.top = b.top;
  g.hx = g.gutter_x;
  g.hy = b.top;
  g.header_rows_height = DocTable_RowsHeight(t, 0, t.header_rows);
  g.header_columns_width = DocTable_ColumnsWidth(t, 0, t.header_columns);
  if (!hold || (doc.display & kDocPrinting)) return g;
  if (t.header_columns && doc.view.left > 0) {
    const int32_t width = DocTable_ColumnsWidth(t, 0, t.columns);
    // The header columns follow the view's left edge until they reach the table's right end. With
    // gutter 10, table width 1000 and header width 200, a view.left of 300 gives 310, and a
    // view.left of 900 gives 810, where the header ends at 1010 with the table. If every column is
    // a header, the result is the gutter and nothing is held.
    g.hx = std::max(doc.gutter, std::min(doc.view.left + doc.gutter, width - g.header_columns_width + doc.gutter));
    g.columns_held = g.hx > doc.gutter;
  }
  if (t.header_rows && doc.view.top > b.top) {
    // The same rule downwards: for a table at 100 with height 500, a header of 40 and no outer
    // space, a view.top of 300 gives 300, but 590 gives 560. The header then slides out of the
    // view together with the table's last rows.
    g.hy = std::max(b.top, std::min(doc.view.top, b.top + b.block->height - t.space_above - t.space_below -
                                                      g.header_rows_height));
    g.rows_held = g.hy > b.top;
  }
  return g;
}

// Cells are stored row by row, and the text offset and paragraph index advance along with them. A
// covered cell gets no box and moves neither one, so the ranges of the later cells hold only as
// long as covered cells own no text.
std::vector<CellBox> Cells(const DocTextIndex& index, const BlockInfo& b, const TableGeometry& g) {
  std::vector<CellBox> out;
  DocTable& t = *b.block->table;
  // At least 1, because the row and column come from dividing by it.
  const uint32_t columns = std::max<uint32_t>(1, t.columns);
  uint32_t i = 0, off = b.start;
  size_t p = b.first_para;
  for (DocCell& c : t.cells) {
    // Counted before the covered test so that later cells keep their place: with 3 columns and
    // cell 4 covered, cell 5 still comes out as row 1, column 2.
    const uint32_t k = i++;
    if (c.covered) continue;
    CellBox box{};
    box.cell = &c;
    box.row = k / columns;
    box.column = k % columns;
    box.held_row = box.row < t.header_rows;
    box.held_column = box.column < t.header_columns;
    const int32_t ox = box.held_column ? g.hx : g.gutter_x;
    const int32_t oy = box.held_row ? g.hy : g.top;
    const int32_t x = ox + t.left + DocTable_ColumnsWidth(t, 0, box.column);
    const int32_t y = oy + t.space_above + DocTable_RowsHeight(t, 0, box.row);
    box.rect = {x, y, x + 2 * c.margin_left + c.text_width, y + c.top_offset + c.content_height + c.bottom_offset};
    box.start = off;
    box.first_para = p;
    const uint32_t end = off + c.in_cell_length;
    while (p < b.end_para && index.para_start[p] < end) ++p;
    box.end_para = p;
    off = end;
    out.push_back(box);
  }
  return out;
}

// The lines of a paragraph with their tops.
template <typename F>
void EachLine(ParaNode& para, int32_t top, F&& f) {
  // first_line is read only when the paragraph has at least one line. The count ends the walk
  // below, not the end of a list, so line_count and first_line have to be updated together.
  if (para.line_count == 0) return;
  auto line = para.first_line;
  int32_t y = top;
  for (uint32_t k = 0; k < para.line_count; ++k, ++line) {
    f(*line, y);
    y += line->height;
  }
}

// ---- Painting ----

struct Painter {
  DocumentInstance& doc;
  DocRecord& record;
  const DocTextIndex& index;
  // In view coordinates. Tests against it only save work, as the clip region of the DC is what
  // bounds the drawing. Table narrows it for each cell and puts it back afterwards.
  RECT update;
  COLORREF window = GetSysColor(COLOR_WINDOW);
  // Shared with background by Erase and Text, which read both to choose their colour. Object, Line
  // and Cell save the pair, set it for their own shading and restore it; without the restore the
  // shading would run on into whatever is painted next.
  bool opaque = false;      // shading paints the background (no wallpaper)
  COLORREF background = 0;  // the background colour while opaque
  // How far a line's erasing reaches left and right: the view, or a cell.
  int32_t erase_left = doc.view.left, erase_right = doc.view.right;

  // Background is laid down as an opaque text output without characters, so it takes the same path
  // as the text. Only shading passes kDocTextOpaque; the plain window background leaves that flag
  // off.
  void Erase(const RECT& r) {
    if (Empty(r) || !Meets(r, update)) return;
    const COLORREF old = SetBkColor(doc.dc, opaque ? background : window);
    Doc_TextOut(doc, r.left, r.top, ETO_OPAQUE | (opaque ? kDocTextOpaque : 0), &r, "", 0, nullptr);
    SetBkColor(doc.dc, old);
  }
  void Fill(const RECT& r, uint32_t colour) {
    // A border of width 0 gives an empty rectangle, so callers pass their borders without testing
    // the width first.
    if (Empty(r)) return;
    HBRUSH brush = CreateSolidBrush(TextColour(colour));
    HGDIOBJ old = SelectObject(doc.dc, brush);
    Doc_PatBlt(doc, r.left, r.top, r.right - r.left, r.bottom - r.top, PATCOPY);
    // The old brush goes back into the DC before the delete, because GDI cannot properly delete an
    // object that is still selected.
    SelectObject(doc.dc, old);
    DeleteObject(brush);
  }

  // One text segment at the baseline, clipped to its rectangle.
  void Text(const CharRun& run, const RECT& r, int32_t baseline, const char* chars, int count, const int* widths) {
    const CharStyleRecord& f = run.resolved;
    COLORREF text = TextColour(f.colour);
    bool own_bk = opaque;
    COLORREF bk = opaque ? background : window;
    // Later choices win: the character's own background replaces the paragraph or cell shading,
    // and the highlight of a hit replaces both along with the text colour. Hits are not
    // highlighted when printing.
    if (!(f.background & kAutomatic)) {
      bk = f.background & 0xFFFFFF;
      own_bk = true;
    }
    if ((run.flags & kRunInHit) && !(doc.display & kDocPrinting)) {
      text = GetSysColor(COLOR_HIGHLIGHTTEXT);
      bk = GetSysColor(COLOR_HIGHLIGHT);
      own_bk = true;
    }
    const COLORREF old_text = SetTextColor(doc.dc, text);
    const COLORREF old_bk = SetBkColor(doc.dc, bk);
    // The stored offset counts only when its mask bit is set. View y grows downwards, so a
    // positive offset lowers the text; the underline bars below use the same offset and move with
    // it.
    const int32_t offset = (f.mask & text::kCharOffset) ? Doc_PxY(doc, f.vertical_offset) : 0;
    Doc_TextOut(doc, r.left, baseline + offset, ETO_OPAQUE | ETO_CLIPPED | (own_bk ? kDocTextOpaque : 0), &r, chars,
                count, widths);
    if (f.attr[2] == 2 && doc.fonts.current) {
      // Double underline: two bars below the baseline in the text colour.
      const int32_t d = doc.fonts.current->metrics.tmDescent;
      // For a descent of 12 the bars are 2 px thick and start 3 px and 6 px below the baseline. At
      // least one pixel is kept, so small fonts still show a bar.
      const int32_t thick = std::max(1, d / 6);
      const int32_t y1 = baseline + offset + d / 4, y2 = y1 + d / 4;
      Fill({r.left, y1, r.right, y1 + thick}, f.colour);
      Fill({r.left, y2, r.right, y2 + thick}, f.colour);
    }
    SetTextColor(doc.dc, old_text);
    SetBkColor(doc.dc, old_bk);
  }

  // Fills the tab's width with a repeated pair of characters, so that leaders are ordinary text in
  // the run's font, colours and highlight. The caller must have selected the run's font, as the
  // widths come from the current one.
  void Tab(const CharRun& run, const DocTab& tab, int32_t x, int32_t top, int32_t bottom, int32_t baseline) {
    const RECT r{x, top, x + tab.width, bottom};
    if (Empty(r) || !Meets(r, update)) return;
    const char* pair = "  ";
    // The high four bits of the kind choose the leader. The low four are ignored here, having to
    // do with how the stop was placed.
    switch (tab.kind & 0xF0) {
      case 0x00: pair = "  "; break;
      case 0x20: pair = ".."; break;
      case 0x30: pair = "- "; break;
      case 0x40: pair = "__"; break;
      default: pair = ". "; break;
    }
    const FontCacheEntry* font = doc.fonts.current;
    const int w0 = font ? font->widths[static_cast<uint8_t>(pair[0])] : 4;
    const int w1 = font ? font->widths[static_cast<uint8_t>(pair[1])] : 4;
    char chars[2 * kLeaderPairs];
    int widths[2 * kLeaderPairs];
    int32_t at = r.left;
    while (at < r.right) {
      int n = 0;
      int32_t seg = at;
      while (n < 2 * kLeaderPairs && seg < r.right) {
        chars[n] = pair[n % 2];
        // At least 1 px per character: if both widths were 0, seg would stand still and the outer
        // loop would never end.
        widths[n] = std::max(1, n % 2 ? w1 : w0);
        seg += widths[n];
        ++n;
      }
      RECT clip{at, top, std::min<int32_t>(seg, r.right), bottom};
      // The last character may reach past the tab, and the clip cuts it there: a 100 px tab with 3
      // px characters takes 34 of them, 102 px in all, and shows 100. A full buffer holds an even
      // number of characters, so the next output starts on the pair's first character and the
      // pattern carries on unbroken.
      Text(run, clip, baseline, chars, n, widths);
      at = seg;
    }
  }

  void Object(DocObjectItem& item, int32_t x, int32_t line_top, int32_t text_bottom, int32_t line_bottom) {
    // The box stands on the bottom of the text, and what is left of the line above it is erased
    // here. The strip below it is erased at the end of the method.
    const int32_t top = text_bottom - item.box_height;
    Erase({x, line_top, x + item.box_width, top});
    const ObjectPlacementRecord& pl = item.placement;
    const int32_t lw = Doc_PxX(doc, NonNegative(pl.borders[0].width)), tw = Doc_PxY(doc, NonNegative(pl.borders[1].width));
    const int32_t rw = Doc_PxX(doc, NonNegative(pl.borders[2].width)), bw = Doc_PxY(doc, NonNegative(pl.borders[3].width));
    const int32_t ls = Doc_PxX(doc, NonNegative(pl.borders[0].spacing)), ts = Doc_PxY(doc, NonNegative(pl.borders[1].spacing));
    const int32_t rs = Doc_PxX(doc, NonNegative(pl.borders[2].spacing)), bs = Doc_PxY(doc, NonNegative(pl.borders[3].spacing));
    const RECT box{x, top, x + item.box_width, text_bottom};
    // Left and right are filled first, top and bottom after them, so the corners take the colour
    // of the horizontal borders.
    Fill({box.left, box.top, box.left + lw, box.bottom}, pl.borders[0].colour);
    Fill({box.right - rw, box.top, box.right, box.bottom}, pl.borders[2].colour);
    Fill({box.left, box.top, box.right, box.top + tw}, pl.borders[1].colour);
    Fill({box.left, box.bottom - bw, box.right, box.bottom}, pl.borders[3].colour);
    // Inside the borders comes a ring of spacing, and inside that the picture. The ring is erased
    // in four strips in the object's shading colour; the picture's own area is left to the object,
    // or to the Erase below when the object has to wait.
    const RECT inner{box.left + lw, box.top + tw, box.right - rw, box.bottom - bw};
    const RECT picture{inner.left + ls, inner.top + ts, inner.right - rs, inner.bottom - bs};
    {
      const bool shaded = pl.shading.kind && !(pl.shading.colour & kAutomatic);
      const bool was = opaque;
      const COLORREF was_bk = background;
      if (shaded) {
        opaque = true;
        background = pl.shading.colour & 0xFFFFFF;
      }
      Erase({inner.left, inner.top, inner.right, picture.top});
      Erase({inner.left, picture.bottom, inner.right, inner.bottom});
      Erase({inner.left, picture.top, picture.left, picture.bottom});
      Erase({picture.right, picture.top, inner.right, picture.bottom});
      opaque = was;
      background = was_bk;
    }
    RECT shown{std::max(picture.left, update.left), std::max(picture.top, update.top),
               std::min(picture.right, update.right), std::min(picture.bottom, update.bottom)};
    if (!Empty(shown) && item.wrapper) {
      if (doc.display & kDocObjectsNow) {
        HRGN saved = Doc_IntersectClip(doc, shown);
        // Doc_Paint runs with baseline alignment set on the DC. The object gets the usual top-left
        // alignment instead, and the old one is put back before more text is drawn.
        const UINT align = SetTextAlign(doc.dc, TA_LEFT | TA_TOP);
        const POINT at = Doc_ViewToClient(doc, picture.left, picture.top);
        const POINT a = Doc_ViewToClient(doc, shown.left, shown.top);
        const POINT b = Doc_ViewToClient(doc, shown.right, shown.bottom);
        const RECT client_rect{a.x, a.y, b.x, b.y};
        // The placeholder frames its target: the whole picture.
        const POINT pa = Doc_ViewToClient(doc, picture.left, picture.top);
        const POINT pb = Doc_ViewToClient(doc, picture.right, picture.bottom);
        const RECT whole{pa.x, pa.y, pb.x, pb.y};
        // With a handler but no object the wrapper receives the whole picture's rectangle,
        // otherwise just the part being repainted. The clip set above keeps the drawing inside
        // that part in both cases.
        item.wrapper->Paint(doc.dc, at.x, at.y, item.wrapper->handler() && !item.wrapper->object() ? &whole : &client_rect,
                            (doc.display & kDocPrinting) ? doc.dc : nullptr);
        SetTextAlign(doc.dc, align);
        Doc_RestoreClip(doc, saved);
      } else {
        Erase(picture);
        doc.display |= kDocObjectsWaiting;
        // Kept relative to the box's corner and not to the view, so the request stays right if the
        // object moves before Doc_PaintWaitingObjects adds the box's position again. Further
        // requests are joined into one enclosing rectangle.
        const RECT rel{shown.left - x, shown.top - top, shown.right - x, shown.bottom - top};
        if (Empty(item.pending)) {
          item.pending = rel;
        } else {
          item.pending = {std::min(item.pending.left, rel.left), std::min(item.pending.top, rel.top),
                          std::max(item.pending.right, rel.right), std::max(item.pending.bottom, rel.bottom)};
        }
      }
    }
    Erase({x, text_bottom, x + item.box_width, line_bottom});
  }

  // Paints a line from the outside in: the area beyond the borders, then the background, the
  // characters from left to right, the rest of the line and the borders. Each part erases only its
  // own area, so a new element must either draw or erase all the width it adds to x.
  void Line(const DocLine& line, uint32_t start, int32_t x0, int32_t y, const ParaNode& para) {
    const ParaFormatRecord& p = para.resolved;
    const text::TextBorder* bd = p.borders;  // left, top, right, bottom
    const int32_t height = line.height;
    const int32_t inner_left = x0 + para.start_x - Doc_PxX(doc, NonNegative(bd[0].spacing));
    const int32_t outer_left = inner_left - Doc_PxX(doc, NonNegative(bd[0].width));
    const int32_t inner_right = x0 + para.right_limit + Doc_PxX(doc, NonNegative(bd[2].spacing));
    const int32_t outer_right = inner_right + Doc_PxX(doc, NonNegative(bd[2].width));
    int32_t inner_top = y, outer_top = y, inner_bottom = y + height, outer_bottom = y + height;
    // A first line's space_above includes the top border and its spacing. With y 100, space above
    // 20, spacing 4 and border width 2, the inner edge is 116, the outer edge 114 and the text
    // starts at 120. Other lines have no top border, so their edges coincide with y.
    if (line.flags & kLineFirst) {
      inner_top = y + line.space_above - Doc_PxY(doc, NonNegative(bd[1].spacing));
      outer_top = inner_top - Doc_PxY(doc, NonNegative(bd[1].width));
    }
    if (line.flags & kLineLast) {
      inner_bottom = y + height - line.space_below + Doc_PxY(doc, NonNegative(bd[3].spacing));
      outer_bottom = inner_bottom + Doc_PxY(doc, NonNegative(bd[3].width));
    }
    const int32_t vl = erase_left, vr = erase_right;
    // These four strips lie outside the borders and are erased before the paragraph's shading is
    // switched on, so they keep the colour of the surrounding cell or window.
    Erase({vl, y, vr, outer_top});
    Erase({vl, outer_top, outer_left, outer_bottom});
    Erase({outer_right, outer_top, vr, outer_bottom});
    Erase({vl, outer_bottom, vr, y + height});
    if (line.flags & kLineFirst) Fill({outer_left, outer_top, outer_right, inner_top}, bd[1].colour);

    const bool was = opaque;
    const COLORREF was_bk = background;
    if ((p.mask & text::kParaShading) && p.shading.kind && !(p.shading.colour & kAutomatic)) {
      opaque = true;
      background = p.shading.colour & 0xFFFFFF;
    }
    const int32_t text_top = y + line.space_above;
    const int32_t text_bottom = y + height - line.space_below;
    const int32_t baseline = text_top + line.ascent;
    Erase({inner_left, inner_top, inner_right, text_top});
    Erase({inner_left, text_top, x0 + line.start_x, text_bottom});

    char buffer[kTextBuffer];
    int widths[kTextBuffer];
    int n = 0;
    int32_t seg_x = x0 + line.start_x, x = seg_x;
    // An impossible run index, so the first character is sure to select its run's font.
    size_t run = SIZE_MAX;
    const CharRun* current = nullptr;
    // Sends the collected characters out as one segment from seg_x to x and starts the next one at
    // x. A segment outside the update area is dropped without drawing, but x has already moved, so
    // what follows still stands in its place.
    auto flush = [&]() {
      if (n > 0 && current) {
        const RECT r{seg_x, text_top, x, text_bottom};
        if (Meets(r, update)) Text(*current, r, baseline, buffer, n, widths);
      }
      n = 0;
      seg_x = x;
    };
    size_t tab = 0;
    int space = 0;
    for (uint32_t i = 0; i < line.length; ++i) {
      const uint32_t pos = start + i;
      const size_t r = index.RunAt(pos);
      if (r != run) {
        // Has to come before current and the font change, because the collected characters belong
        // to the old run and were measured with its font.
        flush();
        run = r;
        current = index.runs[r];
        Doc_SelectFont(doc, current->resolved);
      }
      const auto c = static_cast<uint8_t>(index.text[pos]);
      // Hidden characters add no width and do not break the segment. The text on either side of
      // them is output together when it belongs to the same run.
      if (Doc_IsHidden(doc, *current, c)) continue;
      const FontCacheEntry* font = doc.fonts.current;
      // Spaces are counted across the whole line, not per run. The first drawn_spaces of them are
      // output like letters, and the ones after that fall through to be erased.
      if (c > 32 || (c == ' ' && space < line.drawn_spaces)) {
        int w = font ? font->widths[c] : 0;
        if (c == ' ') {
          // Spaces before stretch_first keep their natural width. The later ones share the extra
          // room, and those numbered below extra_bound take one pixel of the remainder: with
          // stretch_first 1, extra_per_space 2 and extra_bound 3, spaces 1 and 2 grow by 3 px and
          // the following ones by 2.
          if (line.justified && space >= line.stretch_first)
            w += line.extra_per_space + (space < line.extra_bound ? 1 : 0);
          ++space;
        }
        if (n == kTextBuffer) flush();
        buffer[n] = static_cast<char>(c);
        widths[n] = w;
        ++n;
        x += w;
        continue;
      }
      // Everything from here on is placed directly at x, so the waiting text must go out first.
      // Otherwise its rectangle would stretch over the space, tab or object.
      flush();
      if (c == ' ') {
        // Spaces after the last word are not drawn: their place is erased.
        const int32_t w = font ? font->widths[c] : 0;
        ++space;
        Erase({x, text_top, x + w, text_bottom});
        x += w;
      } else if (c == DOC_TAB) {
        // Tab widths were fixed by the layout and are used up in order, one for each tab character
        // shown.
        if (tab < line.tabs.size()) {
          Tab(*current, line.tabs[tab], x, text_top, text_bottom, baseline);
          x += line.tabs[tab++].width;
        }
      } else if (c == DOC_OBJECT && current->object) {
        Object(*current->object, x, text_top, baseline + line.descent, text_bottom);
        x += current->object->box_width;
      } else if (c == DOC_GENERATED_FIELD) {
        // One byte in the record stands for the whole value. x grows while seg_x stays at the
        // field's start, so the flush below covers exactly the value's width, and the field is not
        // joined to its neighbours.
        const std::string value = Doc_GeneratedText(doc, *current);
        int k = 0;
        for (unsigned char ch : value) {
          if (k == kTextBuffer) break;
          buffer[k] = static_cast<char>(ch);
          widths[k] = font ? font->widths[ch] : 0;
          x += widths[k];
          ++k;
        }
        n = k;
        flush();
      } else if (IsLineEnd(c)) {
        // The blank for the line end stops at the inner edge, so that it cannot wipe out the right
        // border's area. x still moves by the full width; if it then lies beyond the edge, the
        // closing Erase gets an empty rectangle and does nothing.
        const int32_t right = std::min(x + kDocLineEndWidth, inner_right);
        Erase({x, text_top, right, text_bottom});
        x += kDocLineEndWidth;
      }
      // Whatever was just placed took its width outside the buffer, so the next segment has to
      // start after it.
      seg_x = x;
    }
    flush();
    Erase({x, text_top, inner_right, text_bottom});
    Erase({inner_left, text_bottom, inner_right, inner_bottom});
    opaque = was;
    background = was_bk;
    if (line.flags & kLineLast) Fill({outer_left, inner_bottom, outer_right, outer_bottom}, bd[3].colour);
    Fill({outer_left, outer_top, inner_left, outer_bottom}, bd[0].colour);
    Fill({inner_right, outer_top, outer_right, outer_bottom}, bd[2].colour);
  }

  void Paragraph(size_t p, int32_t x0, int32_t top) {
    ParaNode& para = *index.paras[p];
    const uint32_t para_start = index.para_start[p];
    uint32_t line_start = para_start;
    EachLine(para, top, [&](DocLine& line, int32_t y) {
      // Lines outside the update area are skipped, but line_start still advances for them. The
      // text offset of every later line depends on that.
      if (y < update.bottom && y + line.height > update.top) Line(line, line_start, x0, y, para);
      line_start += line.length;
    });
  }

  int32_t LineWidth(int32_t edge_width, int32_t margin) const {
    return Doc_PxX(doc, std::min(NonNegative(edge_width), 2 * std::max(0, margin) * 1440 / std::max(1, doc.zoomed_ppi_x)));
  }

  void Table(const BlockInfo& b) {
    DocTable& t = *b.block->table;
    const TableGeometry g = Geometry(doc, t, b, true);
    const int32_t table_left = doc.gutter + t.left;
    const int32_t table_right = table_left + DocTable_ColumnsWidth(t, 0, t.columns) + 2 * 0;
    const int32_t block_bottom = b.top + b.block->height;
    Erase({doc.view.left, b.top, doc.view.right, b.top + t.space_above});
    Erase({doc.view.left, block_bottom - t.space_below, doc.view.right, block_bottom});
    Erase({doc.view.left, b.top + t.space_above, table_left, block_bottom - t.space_below});
    Erase({table_right, b.top + t.space_above, doc.view.right, block_bottom - t.space_below});
    // Cells are painted in one pass and borders in a second. A border straddles the cell's edge,
    // so if both were done together, the next cell's background would wipe out the half that lies
    // in it.
    const std::vector<CellBox> cells = Cells(index, b, g);
    const int32_t held_right = g.hx + t.left + g.header_columns_width;
    const int32_t held_bottom = g.hy + t.space_above + g.header_rows_height;
    // Body cells are cut off where held headers stand, since they scroll underneath and may be
    // painted after them. Header cells are cut only on the axis on which they are not held
    // themselves.
    auto clip_for = [&](const CellBox& c) {
      RECT clip = update;
      if (g.columns_held && !c.held_column) clip.left = std::max(clip.left, held_right);
      if (g.rows_held && !c.held_row) clip.top = std::max(clip.top, held_bottom);
      return clip;
    };
    for (const CellBox& c : cells) {
      const RECT clip = clip_for(c);
      if (!Meets(c.rect, clip)) continue;
      HRGN saved = Doc_IntersectClip(doc, clip);
      const RECT old_update = update;
      // The update area shrinks together with the clip, so that lines hidden under a held header
      // are skipped and not drawn for nothing.
      update = {std::max(update.left, clip.left), std::max(update.top, clip.top), update.right, update.bottom};
      Cell(c, t);
      update = old_update;
      Doc_RestoreClip(doc, saved);
    }
    for (const CellBox& c : cells) {
      // Border lines reach past the cell's edges, so the test uses the rectangle widened by the
      // table's margins. The cell's own rectangle would miss a border when only the strip beside
      // the cell is repainted.
      const RECT wide{c.rect.left - t.margin_h, c.rect.top - t.margin_v, c.rect.right + t.margin_h,
                      c.rect.bottom + t.margin_v};
      const RECT clip = clip_for(c);
      if (!Meets(wide, clip)) continue;
      HRGN saved = Doc_IntersectClip(doc, clip);
      CellBorders(c, t);
      Doc_RestoreClip(doc, saved);
    }
  }

  void Cell(const CellBox& c, const DocTable& t) {
    (void)t;
    const DocCell& cell = *c.cell;
    // Text wider or taller than the cell is cut at its edges and cannot run into a neighbour.
    HRGN saved = Doc_IntersectClip(doc, c.rect);
    const bool was = opaque;
    const COLORREF was_bk = background;
    if ((cell.computed.mask & text::kCellShading) && cell.computed.shading.kind &&
        !(cell.computed.shading.colour & kAutomatic)) {
      opaque = true;
      background = cell.computed.shading.colour & 0xFFFFFF;
    }
    Erase({c.rect.left, c.rect.top, c.rect.right, c.rect.top + cell.top_offset});
    int32_t y = c.rect.top + cell.top_offset;
    for (size_t p = c.first_para; p < c.end_para; ++p) {
      ParaNode& para = *index.paras[p];
      // Lines erase only up to the cell's edges.
      const int32_t old_left = erase_left, old_right = erase_right;
      // Line erases out to these limits, which are normally the view's edges. Without the
      // narrowing, each line of this cell would erase the cells to its left and right.
      erase_left = std::max(erase_left, c.rect.left);
      erase_right = std::min(erase_right, c.rect.right);
      if (y < update.bottom && y + para.height > update.top) Paragraph(p, c.rect.left + cell.margin_left, y);
      erase_left = old_left;
      erase_right = old_right;
      y += para.height;
    }
    // What remains under the last paragraph, for instance when a neighbouring cell makes the row
    // higher. If the text fills the cell, the rectangle is empty.
    Erase({c.rect.left, y, c.rect.right, c.rect.bottom});
    opaque = was;
    background = was_bk;
    Doc_RestoreClip(doc, saved);
  }

  void CellBorders(const CellBox& c, const DocTable& t) {
    const CellFormatRecord& f = c.cell->computed;
    // left, top, right, bottom
    int32_t w[4];
    for (int s = 0; s < 4; ++s) {
      const int32_t width = NonNegative(f.borders[s].width);
      // Even sides are left and right, odd ones top and bottom. The line may be at most twice the
      // margin on its axis, so half of it fits into the margin on either side of the edge.
      const int32_t margin_twips = (s % 2 == 0 ? t.format.values[0] : t.format.values[1]);
      w[s] = width ? Doc_PxX(doc, std::min(width, 2 * NonNegative(margin_twips))) : 0;
    }
    // Each line is centred on its edge by (-1 - w) / 2, which truncates towards zero: width 1
    // covers the pixel before the edge, width 2 one pixel on each side, and width 3 two before and
    // one after.
    const RECT& r = c.rect;
    // Where body cells border on header columns, the left line is left out and the edge gets just
    // the header cell's right line. The top line next to header rows follows the same rule.
    if (w[0] && !(c.column == t.header_columns && c.column > 0))
      Fill({r.left + (-1 - w[0]) / 2, r.top, r.left + (-1 - w[0]) / 2 + w[0], r.bottom}, f.borders[0].colour);
    if (w[1] && !(c.row == t.header_rows && c.row > 0))
      Fill({r.left, r.top + (-1 - w[1]) / 2, r.right, r.top + (-1 - w[1]) / 2 + w[1]}, f.borders[1].colour);
    if (w[2]) Fill({r.right + (-1 - w[2]) / 2, r.top, r.right + (-1 - w[2]) / 2 + w[2], r.bottom}, f.borders[2].colour);
    if (w[3]) Fill({r.left, r.bottom + (-1 - w[3]) / 2, r.right, r.bottom + (-1 - w[3]) / 2 + w[3]}, f.borders[3].colour);
    if (doc.display & kDocShowCodes) {
      // Dotted gridlines where an edge has no line.
      auto dots = [&](RECT line) {
        const COLORREF colour = GetSysColor(COLOR_WINDOWTEXT);
        // A pixel is set wherever x + y in view coordinates divides by 4. The pattern depends on
        // the position and not on the cell, so neighbouring edges and partial repaints join
        // without a visible seam.
        for (int32_t yy = line.top; yy < line.bottom; ++yy)
          for (int32_t xx = line.left; xx < line.right; ++xx)
            if (((xx + yy) & 3) == 0) {
              const POINT at = Doc_ViewToClient(doc, xx, yy);
              SetPixel(doc.dc, at.x, at.y, colour);
            }
      };
      // Left and top dots are drawn only for the first column and row. Other inner edges already
      // get theirs from the right and bottom sides of the cell before.
      if (!w[0] && c.column == 0) dots({r.left - 1, r.top, r.left, r.bottom});
      if (!w[1] && c.row == 0) dots({r.left, r.top - 1, r.right, r.top});
      if (!w[2]) dots({r.right - 1, r.top, r.right, r.bottom});
      if (!w[3]) dots({r.left, r.bottom - 1, r.right, r.bottom});
    }
  }

  // Marks a tagged record with a bar 3 px wide that ends 3 px before the text's origin. It runs
  // over the part of the block inside the view and is not printed.
  void GutterMarks(const BlockInfo& b) {
    if (doc.display & kDocPrinting) return;
    if (!(record.flags & kRecTagged)) return;
    const RECT bar{doc.gutter - 6, std::max(b.top, doc.view.top), doc.gutter - 3,
                   std::min(b.top + b.block->height, doc.view.bottom)};
    Fill(bar, 0x0000FF);  // red
  }
};

// The selection's ends in document order: (record index, offset).
struct End {
  uint32_t index;
  uint32_t offset;
  // The record decides first, and the offset only within the same record, so ends in different
  // records compare correctly whatever their offsets are.
  bool operator<(const End& o) const { return index != o.index ? index < o.index : offset < o.offset; }
};

// The part of [a, b) inside the record, in record offsets (none: false).
bool RangeIn(const DocRecord& r, const End& a, const End& b, uint32_t* from, uint32_t* to) {
  // For ends (2, 10) and (4, 5), record 2 gives 10 to its length, record 3 all of its text and
  // record 4 gives 0 to 5. The end is exclusive, and an empty part answers false.
  if (r.page_index < a.index || r.page_index > b.index) return false;
  *from = r.page_index == a.index ? a.offset : 0;
  *to = r.page_index == b.index ? b.offset : r.length;
  return *from < *to;
}

void InvertLines(DocumentInstance& doc, const DocTextIndex& index, size_t p, int32_t x0, int32_t top, uint32_t from,
                 uint32_t to, const RECT& update) {
  ParaNode& para = *index.paras[p];
  uint32_t ls = index.para_start[p];
  EachLine(para, top, [&](DocLine& line, int32_t y) {
    const uint32_t le = ls + line.length;
    if (ls < to && from < le && y < update.bottom && y + line.height > update.top) {
      DocLinePositions pos;
      Doc_LinePositions(doc, index, line, ls, pos);
      // Inside the line the edges come from the measured positions; at its ends they come from the
      // line's stored start and width. Offsets are compared first, so the index into pos.x stays
      // within the line's length + 1 values.
      const int32_t x1 = from <= ls ? line.start_x : pos.x[from - ls];
      const int32_t x2 = to >= le ? line.start_x + line.width : pos.x[to - ls];
      if (x2 > x1) Doc_InvertRect(doc, {x0 + x1, y, x0 + x2, y + line.height});
    }
    ls = le;
  });
}

void InvertBlock(DocumentInstance& doc, const DocTextIndex& index, const BlockInfo& b, uint32_t from, uint32_t to,
                 const RECT& update) {
  const uint32_t bs = b.start, be = b.start + b.block->length;
  // Half-open ranges again: a selection that ends exactly where the block starts leaves it alone.
  if (to <= bs || from >= be) return;
  if (!b.block->table) {
    int32_t y = b.top;
    for (size_t p = b.first_para; p < b.end_para; ++p) {
      InvertLines(doc, index, p, doc.gutter, y, from, to, update);
      y += index.paras[p]->height;
    }
    return;
  }
  DocTable& t = *b.block->table;
  const TableGeometry g = Geometry(doc, t, b, true);
  // A table selected whole is inverted as one rectangle, margins and cell gaps included. A partial
  // selection inverts just the selected lines inside each cell, clipped to that cell.
  if (from <= bs && to >= be) {
    const int32_t left = doc.gutter + t.left;
    Doc_InvertRect(doc, {left, b.top + t.space_above, left + DocTable_ColumnsWidth(t, 0, t.columns),
                         b.top + b.block->height - t.space_below});
    return;
  }
  for (const CellBox& c : Cells(index, b, g)) {
    if (!Meets(c.rect, update)) continue;
    HRGN saved = Doc_IntersectClip(doc, c.rect);
    int32_t y = c.rect.top + c.cell->top_offset;
    for (size_t p = c.first_para; p < c.end_para; ++p) {
      InvertLines(doc, index, p, c.rect.left + c.cell->margin_left, y, from, to, update);
      y += index.paras[p]->height;
    }
    Doc_RestoreClip(doc, saved);
  }
}

}  // namespace

// ---- Painting ----

void Doc_Paint(DocumentInstance& doc, const RECT& asked) {
  // Nothing is painted while updating is switched off or before there is a DC. The area asked for
  // is then cut to the view, so callers may pass rectangles that reach beyond it.
  if (!(doc.display & kDocUpdate) || Empty(asked) || !doc.dc) return;
  RECT rect{std::max(asked.left, doc.view.left), std::max(asked.top, doc.view.top),
            std::min(asked.right, doc.view.right), std::min(asked.bottom, doc.view.bottom)};
  if (Empty(rect)) return;
  Doc_GetDC(doc);
  // Text passes a baseline as its y, so every text output of the painter relies on this alignment.
  // It is restored at the end, along with the background colour and the clip.
  const UINT align = SetTextAlign(doc.dc, TA_BASELINE);
  const COLORREF bk = SetBkColor(doc.dc, GetSysColor(COLOR_WINDOW));
  HRGN saved = Doc_IntersectClip(doc, rect);
  int32_t y = doc.records_top;
  End a{}, b{};
  bool selection = false;
  if (doc.caret_end && doc.anchor_end) {
    a = {doc.anchor_end->page_index, doc.anchor_offset};
    b = {doc.caret_end->page_index, doc.caret_offset};
    // The anchor may lie after the caret when the selection was made backwards. Once sorted, the
    // two ends can be given to RangeIn, which expects them in order.
    if (b < a) std::swap(a, b);
    selection = a < b && (doc.edit_flags & 1);
  }
  for (auto& rp : doc.records) {
    DocRecord& r = *rp;
    if (y >= rect.bottom) break;
    // Records above the area or without a layout are not painted, but their height still counts,
    // or all records below would be drawn too high.
    if (y + r.height <= rect.top || !(r.flags & kRecLaidOut)) {
      y += r.height;
      continue;
    }
    DocTextIndex index(r);
    Painter painter{doc, r, index, rect};
    for (const BlockInfo& bi : Blocks(r, index, y)) {
      if (bi.top >= rect.bottom) break;
      if (bi.top + bi.block->height <= rect.top || bi.block->height == 0) continue;
      if (bi.block->table) {
        painter.Table(bi);
      } else {
        int32_t py = bi.top;
        for (size_t p = bi.first_para; p < bi.end_para; ++p) {
          painter.Paragraph(p, doc.gutter, py);
          py += index.paras[p]->height;
        }
      }
      painter.GutterMarks(bi);
      uint32_t from = 0, to = 0;
      // Inversion works on the pixels just painted, so it follows the block's painting. The clip
      // set above keeps it off pixels outside the repainted area, which were not painted afresh
      // and still carry their inversion.
      if (selection && RangeIn(r, a, b, &from, &to)) InvertBlock(doc, index, bi, from, to, rect);
    }
    y += r.height;
  }
  // Below the last loaded record there is just background, and the rest of the area is cleared in
  // the window colour.
  if (y < rect.bottom) {
    const RECT below{rect.left, std::max(y, rect.top), rect.right, rect.bottom};
    Doc_TextOut(doc, below.left, below.top, ETO_OPAQUE, &below, "", 0, nullptr);
  }
  Doc_RestoreClip(doc, saved);
  SetBkColor(doc.dc, bk);
  SetTextAlign(doc.dc, align);
  Doc_ReleaseDC(doc);
}

// For a band whose height changed, the pixels below it are moved and only the band is painted. If
// its bottom goes from 200 to 180 in a view ending at 600, everything from 200 down moves up by
// 20, the strip 580 to 600 is painted, and then the band from top to 180.
void Doc_RepaintBand(DocumentInstance& doc, int32_t top, int32_t old_bottom, int32_t new_bottom, int32_t left,
                     int32_t right) {
  if (!(doc.display & kDocUpdate) || !doc.dc) return;
  top = std::max(top, doc.view.top);
  const int32_t diff = new_bottom - old_bottom;
  if (diff != 0 && old_bottom < doc.view.bottom) {
    const int32_t from = std::max(old_bottom, doc.view.top);
    const RECT moving{doc.view.left, from, doc.view.right, doc.view.bottom};
    RECT uncovered{};
    Doc_ScrollDC(doc, 0, diff, moving, &doc.view, nullptr, &uncovered);
    if (diff < 0) Doc_Paint(doc, {doc.view.left, doc.view.bottom + diff, doc.view.right, doc.view.bottom});
  }
  const int32_t bottom = std::min(std::max(new_bottom, old_bottom > new_bottom ? new_bottom : new_bottom), doc.view.bottom);
  if (bottom > top) Doc_Paint(doc, {left, top, right, bottom});
}

// ---- The view ----

void Doc_UpdateVisible(DocumentInstance& doc) {
  doc.first_visible = doc.last_visible = nullptr;
  int32_t y = doc.records_top;
  for (auto& r : doc.records) {
    const int32_t bottom = y + r->height;
    if (bottom > doc.view.top && y < doc.view.bottom) {
      if (!doc.first_visible) doc.first_visible = r.get();
      doc.last_visible = r.get();
    }
    y = bottom;
  }
  // When no loaded record meets the view, the nearer end of the loaded ones stands in for both, so
  // the two pointers are null only when no record is loaded.
  if (!doc.first_visible && !doc.records.empty()) {
    doc.first_visible = doc.last_visible = doc.view.top < doc.records_top ? doc.records.front().get()
                                                                           : doc.records.back().get();
  }
}

// Adds records after the last loaded one until the view is filled, the page runs out or a record
// cannot be had. Each is laid out at once, because the loop's next test needs its height.
void Doc_FillView(DocumentInstance& doc) {
  Doc_LayoutLoaded(doc);
  while (!doc.records.empty()) {
    const int32_t bottom = doc.records_top + Doc_LoadedHeight(doc);
    const uint32_t next = doc.records.back()->page_index + 1;
    if (bottom >= doc.view.bottom || !doc.page || doc.empty_page || next >= doc.page_records) break;
    DocRecord* r = Doc_GetRecord(doc, next);
    if (!r) break;
    Doc_LayoutRecord(doc, *r);
  }
  Doc_UpdateVisible(doc);
}

// In pixels at the current zoom: with 96 pixels per inch and a gutter of 10 this is 2 * (1056 +
// 10) = 2132. Scrolling is limited to this width whatever the text's own width is.
int32_t Doc_WidestView(const DocumentInstance& doc) { return 2 * (11 * doc.zoomed_ppi_x + doc.gutter); }

void Doc_ReportHScroll(DocumentInstance& doc) {
  // At least 1, as it is the divisor below, and a window as wide as the widest view would make it
  // 0. The product is formed in 64 bits so that it cannot overflow before the division.
  const int32_t range = std::max(1, Doc_WidestView(doc) - doc.client_width);
  const int32_t pos = std::clamp(static_cast<int32_t>(int64_t{doc.view.left} * kDocScrollRange / range), 0,
                                 kDocScrollRange);
  if (doc.window && (GetWindowLong(doc.window, GWL_STYLE) & WS_HSCROLL)) SetScrollPos(doc.window, SB_HORZ, pos, TRUE);
  Doc_Event(doc, kDocEventHPosition, pos, 0);
  Doc_Event(doc, kDocEventHOrigin, doc.view.left, 0);
}

void Doc_ReportVScroll(DocumentInstance& doc) {
  int32_t pos = 0;
  // On a page of several records the position comes from the first visible record's index: index 3
  // of 11 records gives three tenths of the range. Otherwise it is the distance scrolled into the
  // first loaded record, relative to that record's height.
  if (doc.page && doc.page_records > 1 && doc.first_visible) {
    pos = static_cast<int32_t>(int64_t{doc.first_visible->page_index} * kDocScrollRange / (doc.page_records - 1));
  } else if (!doc.records.empty()) {
    const int32_t h = std::max(1, doc.records.front()->height - 1);
    pos = static_cast<int32_t>(int64_t{doc.view.top - doc.records_top} * kDocScrollRange / h);
  }
  pos = std::clamp(pos, 0, kDocScrollRange);
  if (doc.window && (GetWindowLong(doc.window, GWL_STYLE) & WS_VSCROLL)) SetScrollPos(doc.window, SB_VERT, pos, TRUE);
  Doc_Event(doc, kDocEventVPosition, pos, 0);
  Doc_Event(doc, kDocEventVOrigin, doc.view.top, 0);
}

// Loads the records the move will uncover, limits the distance, shifts the view, and then reuses
// the pixels that stay visible. Answers 0 when nothing is left to scroll and 1 otherwise.
int32_t Doc_ScrollView(DocumentInstance& doc, int32_t dx, int32_t dy, bool repaint) {
  Doc_GetDC(doc);
  const int32_t widest = Doc_WidestView(doc);
  if (doc.client_width > widest) dx = 0;
  // Keeps view.left at 0 or above and view.right within the widest view. The upper bound is itself
  // kept at or above the lower one, because std::clamp requires that order.
  dx = std::clamp(dx, -doc.view.left, std::max(-doc.view.left, widest - doc.view.right));
  if (dy < 0) {
    while (doc.view.top + dy < doc.records_top && !doc.records.empty() && doc.page && !doc.empty_page &&
           doc.records.front()->page_index > 0) {
      DocRecord* r = Doc_GetRecord(doc, doc.records.front()->page_index - 1);
      // The requested record must have become the first loaded one. If it did not, lowering
      // records_top by its height would shift records that have not moved.
      if (!r || r != doc.records.front().get()) break;
      Doc_LayoutRecord(doc, *r);
      // records_top goes up by the new record's height, so the records already loaded keep their
      // view coordinates and their pixels on the screen remain valid.
      doc.records_top -= r->height;
    }
    // At the document's beginning the move ends exactly at the first record's top. When a
    // preceding record exists but could not be loaded, this limit does not apply.
    if (!doc.records.empty() && doc.view.top + dy < doc.records_top &&
        (!doc.page || doc.empty_page || doc.records.front()->page_index == 0))
      dy = std::min(0, doc.records_top - doc.view.top);
  } else if (dy > 0) {
    while (doc.page && !doc.empty_page && !doc.records.empty() &&
           doc.view.bottom + dy > doc.records_top + Doc_LoadedHeight(doc) &&
           doc.records.back()->page_index + 1 < doc.page_records) {
      DocRecord* r = Doc_GetRecord(doc, doc.records.back()->page_index + 1);
      if (!r) break;
      Doc_LayoutRecord(doc, *r);
    }
    if (!doc.records.empty()) {
      const bool more = doc.page && !doc.empty_page && doc.records.back()->page_index + 1 < doc.page_records;
      if (!more) {
        const int32_t end = Doc_RecordTop(doc, *doc.records.back()) + doc.records.back()->height;
        // With nothing more to load, the view's top can go as far as the end of the text: for an
        // end at 1000 and a top at 900, a request of 300 becomes 100.
        dy = std::max(0, std::min(dy, end - doc.view.top));
      }
    }
  }
  if (dx == 0 && dy == 0) {
    Doc_ReleaseDC(doc);
    return 0;
  }
  const bool idle_objects = (doc.display & kDocPaintObjectsIdle) != 0;
  // With this flag off, Object erases the picture's place and notes it as pending, so the scroll
  // does not wait for objects to draw. The flag is set again once the painting is done.
  if (idle_objects) doc.display &= ~kDocObjectsNow;
  const RECT old_view = doc.view;
  doc.view.left += dx;
  doc.view.right += dx;
  doc.view.top += dy;
  doc.view.bottom += dy;
  const int32_t width = doc.view.right - doc.view.left, height = doc.view.bottom - doc.view.top;
  if (repaint && (doc.display & kDocUpdate) && doc.dc) {
    // A move on both axes, or one at least as long as the view, does not go through pixel
    // scrolling; the whole view is painted.
    if ((dx && dy) || std::abs(dx) >= width || std::abs(dy) >= height) {
      Doc_Paint(doc, doc.view);
    } else {
      // The pixels move in client space; the view was already moved, so the
      // scrolled area is given in the new view's coordinates.
      RECT uncovered{};
      const RECT all = doc.view;
      Doc_ScrollDC(doc, -dx, -dy, all, &all, nullptr, &uncovered);
      // If the scroll reports no area or the whole view, the uncovered strip is worked out from
      // the distance: dy = 30 gives the bottom 30 rows, dy = -30 the top 30.
      if (Empty(uncovered) || (uncovered.left == all.left && uncovered.right == all.right &&
                               uncovered.top == all.top && uncovered.bottom == all.bottom)) {
        if (dy > 0) uncovered = {all.left, all.bottom - dy, all.right, all.bottom};
        else if (dy < 0) uncovered = {all.left, all.top, all.right, all.top - dy};
        else if (dx > 0) uncovered = {all.right - dx, all.top, all.right, all.bottom};
        else uncovered = {all.left, all.top, all.left - dx, all.bottom};
        if (doc.wallpaper.dc && (doc.wallpaper.options & kWallpaperFixed)) uncovered = all;
      }
      Doc_Paint(doc, uncovered);
      // Held table headers stay in place: the tables whose headers are held
      // in the new view (or were in the old) paint their header bands again.
      int32_t y = doc.records_top;
      for (auto& rp : doc.records) {
        DocRecord& r = *rp;
        if (y < doc.view.bottom && y + r.height > doc.view.top && (r.flags & kRecLaidOut)) {
          DocTextIndex index(r);
          for (const BlockInfo& bi : Blocks(r, index, y)) {
            if (!bi.block->table) continue;
            const DocTable& t = *bi.block->table;
            const int32_t bottom = bi.top + bi.block->height;
            if (bottom <= doc.view.top || bi.top >= doc.view.bottom) continue;
            const bool rows = t.header_rows && (bi.top < doc.view.top || bi.top < old_view.top);
            const bool cols = t.header_columns && (doc.view.left > 0 || old_view.left > 0);
            if (!rows && !cols) continue;
            if (rows && dy) {
              const TableGeometry g = Geometry(doc, t, bi, true);
              const int32_t band_top = std::min(g.hy, doc.view.top);
              // The scroll also moved the pixels of the held header. After a move up by 20, the
              // old picture of a 40 px header at 300 lies at 320 to 360, so the band is extended
              // by the distance and covers both places.
              const int32_t band_bottom = g.hy + t.space_above + g.header_rows_height + std::abs(dy);
              Doc_Paint(doc, {doc.view.left, band_top, doc.view.right, std::min(band_bottom, bottom)});
            }
            if (cols && dx) {
              const TableGeometry g = Geometry(doc, t, bi, true);
              const int32_t band_right = g.hx + t.left + g.header_columns_width + std::abs(dx);
              Doc_Paint(doc, {doc.view.left, std::max(bi.top, doc.view.top), band_right, std::min(bottom, doc.view.bottom)});
            }
          }
        }
        y += r.height;
      }
    }
  }
  if (idle_objects) doc.display |= kDocObjectsNow;
  // Comes before the reports, since the vertical position is computed from first_visible.
  Doc_UpdateVisible(doc);
  if (dx) Doc_ReportHScroll(doc);
  if (dy) Doc_ReportVScroll(doc);
  Doc_ReleaseDC(doc);
  return 1;
}

void Doc_InvertRange(DocumentInstance& doc, const DocRecord* ra, uint32_t oa, const DocRecord* rb, uint32_t ob) {
  if (!ra || !rb || !doc.dc) return;
  End a{ra->page_index, oa}, b{rb->page_index, ob};
  // The ends may come in either order, and equal ends invert nothing. Only the pixels change here;
  // the caller's selection state is not touched.
  if (b < a) std::swap(a, b);
  if (!(a < b)) return;
  int32_t y = doc.records_top;
  for (auto& rp : doc.records) {
    DocRecord& r = *rp;
    uint32_t from = 0, to = 0;
    if (y < doc.view.bottom && y + r.height > doc.view.top && (r.flags & kRecLaidOut) && RangeIn(r, a, b, &from, &to)) {
      DocTextIndex index(r);
      for (const BlockInfo& bi : Blocks(r, index, y)) InvertBlock(doc, index, bi, from, to, doc.view);
    }
    y += r.height;
  }
}

// ---- Objects ----

bool Doc_ObjectRect(DocumentInstance& doc, const DocObjectItem& item, RECT* out) {
  int32_t y = doc.records_top;
  for (auto& rp : doc.records) {
    DocRecord& r = *rp;
    const int32_t rtop = y;
    y += r.height;
    if (!(r.flags & kRecLaidOut) || y <= doc.view.top || rtop >= doc.view.bottom) continue;
    bool holds = false;
    // A cheap look through the runs first, so that the text index is built only for the record
    // that holds the object.
    for (const CharRun& run : r.runs) holds = holds || run.object.get() == &item;
    if (!holds) continue;
    DocTextIndex index(r);
    for (const BlockInfo& bi : Blocks(r, index, rtop)) {
      auto place = [&](size_t p, int32_t x0, int32_t top) {
        bool found = false;
        uint32_t ls = index.para_start[p];
        EachLine(*index.paras[p], top, [&](DocLine& line, int32_t ly) {
          // EachLine cannot be stopped early, so once the object is found the remaining lines are
          // passed over.
          if (found) return;
          for (uint32_t i = 0; i < line.length; ++i) {
            CharRun* run = index.runs[index.RunAt(ls + i)];
            if (run->object.get() != &item || static_cast<uint8_t>(index.text[ls + i]) != DOC_OBJECT) continue;
            DocLinePositions pos;
            Doc_LinePositions(doc, index, line, ls, pos);
            // The same bottom that Line hands to Object, baseline plus descent. The two have to
            // agree, or a waiting object would be repainted beside its box.
            const int32_t bottom = ly + line.space_above + line.ascent + line.descent;
            *out = {x0 + pos.x[i], bottom - item.box_height, x0 + pos.x[i] + item.box_width, bottom};
            found = true;
            return;
          }
          ls += line.length;
        });
        return found;
      };
      if (!bi.block->table) {
        int32_t py = bi.top;
        for (size_t p = bi.first_para; p < bi.end_para; ++p) {
          // The rectangle is filled in even when the answer is false because the object lies
          // outside the view.
          if (place(p, doc.gutter, py)) return Meets(*out, doc.view);
          py += index.paras[p]->height;
        }
      } else {
        const TableGeometry g = Geometry(doc, *bi.block->table, bi, true);
        for (const CellBox& c : Cells(index, bi, g)) {
          int32_t py = c.rect.top + c.cell->top_offset;
          for (size_t p = c.first_para; p < c.end_para; ++p) {
            if (place(p, c.rect.left + c.cell->margin_left, py)) return Meets(*out, doc.view);
            py += index.paras[p]->height;
          }
        }
      }
    }
  }
  return false;
}

bool Doc_PaintWaitingObjects(DocumentInstance& doc) {
  if (!(doc.display & kDocObjectsWaiting)) return false;
  Doc_GetDC(doc);
  for (auto& rp : doc.records) {
    for (CharRun& run : rp->runs) {
      if (!run.object || Empty(run.object->pending)) continue;
      DocObjectItem& item = *run.object;
      RECT box{};
      if (Doc_ObjectRect(doc, item, &box)) {
        // The pending part was stored relative to the box, so adding the box's present corner
        // gives the right area even after scrolling.
        const RECT area{box.left + item.pending.left, box.top + item.pending.top, box.left + item.pending.right,
                        box.top + item.pending.bottom};
        item.pending = {};
        Doc_Paint(doc, area);
      } else {
        item.pending = {};
      }
    }
  }
  doc.display &= ~kDocObjectsWaiting;
  Doc_ReleaseDC(doc);
  return false;
}

// ---- Hit testing ----

DocHit Doc_HitTest(DocumentInstance& doc, int32_t x, int32_t y) {
  DocHit hit;
  // Negative means undecided. The later tests set a code only while it is, so their order is their
  // priority, with the view's edges first.
  int32_t code = -1;
  if (x <= doc.view.left) code = kHitLeftEdge;
  else if (y <= doc.view.top) code = kHitTopEdge;
  else if (x >= doc.view.right - 1) code = kHitRightEdge;
  else if (y >= doc.view.bottom - 1) code = kHitBottomEdge;
  // A point outside the view is moved to its nearest pixel, so an edge code still comes with the
  // record and offset closest to the point.
  x = std::clamp(x, doc.view.left, std::max(doc.view.left, doc.view.right - 1));
  y = std::clamp(y, doc.view.top, std::max(doc.view.top, doc.view.bottom - 1));
  int32_t ry = doc.records_top;
  DocRecord* target = nullptr;
  int32_t target_top = 0;
  for (auto& rp : doc.records) {
    // Set before the test, so a point below all the text ends up with the last record.
    target = rp.get();
    target_top = ry;
    if (y < ry + rp->height) break;
    ry += rp->height;
  }
  if (!target) {
    hit.code = code >= 0 ? code : kHitBelowText;
    return hit;
  }
  hit.record = target;
  if (code < 0 && y >= target_top + target->height) code = kHitBelowText;
  DocTextIndex index(*target);
  // The paragraph and line under the point.
  struct Found {
    size_t para = 0;
    const DocLine* line = nullptr;
    uint32_t line_start = 0;
    int32_t x0 = 0;
    bool in_table = false, above = false, below = false;
  } f;
  bool moved_row = false, moved_col = false;
  auto in_para = [&](size_t p, int32_t x0, int32_t top) {
    uint32_t ls = index.para_start[p];
    const DocLine* best = nullptr;
    uint32_t best_start = ls;
    EachLine(*index.paras[p], top, [&](DocLine& line, int32_t ly) {
      // Picks the last line whose top is at or above the point, or the first line if the point is
      // above them all. It reads y by reference, which the table branch relies on.
      if (!best || y >= ly) {
        best = &line;
        best_start = ls;
      }
      ls += line.length;
    });
    f.para = p;
    f.line = best;
    f.line_start = best_start;
    f.x0 = x0;
  };
  for (const BlockInfo& bi : Blocks(*target, index, target_top)) {
    const bool last = bi.block == &target->blocks.back();
    if (y >= bi.top + bi.block->height && !last) continue;
    if (!bi.block->table) {
      int32_t py = bi.top;
      for (size_t p = bi.first_para; p < bi.end_para; ++p) {
        if (y < py + index.paras[p]->height || p + 1 == bi.end_para) {
          in_para(p, doc.gutter, py);
          break;
        }
        py += index.paras[p]->height;
      }
    } else {
      DocTable& t = *bi.block->table;
      const TableGeometry g = Geometry(doc, t, bi, true);
      int32_t px = x, py = y;
      const int32_t held_bottom = g.hy + t.space_above + g.header_rows_height;
      const int32_t held_right = g.hx + t.left + g.header_columns_width;
      if (g.rows_held && y < held_bottom) {
        // Carries a point on a held header back to where the header would stand unheld: with the
        // header at 300 and the table's top at 100, y = 310 becomes 110. The cells are then
        // searched in their plain places.
        py = y - g.hy + bi.top;
        moved_row = true;
      }
      if (g.columns_held && x < held_right) {
        px = x - g.hx + doc.gutter;
        moved_col = true;
      }
      const TableGeometry plain = Geometry(doc, t, bi, false);
      const CellBox* cell = nullptr;
      std::vector<CellBox> cells = Cells(index, bi, plain);
      for (const CellBox& c : cells) {
        if (px >= c.rect.left && px < c.rect.right && py >= c.rect.top && py < c.rect.bottom) cell = &c;
      }
      if (!cell && !cells.empty()) {
        // Outside every cell: the nearest by row, then by column.
        const CellBox* best = &cells.front();
        for (const CellBox& c : cells) {
          if (c.rect.top <= py) best = &c;
        }
        cell = best;
      }
      if (cell) {
        const int32_t text_top = cell->rect.top + cell->cell->top_offset;
        const int32_t text_bottom = text_top + cell->cell->content_height;
        f.in_table = true;
        f.above = py < text_top;
        f.below = py >= text_bottom;
        int32_t cy = text_top;
        for (size_t p = cell->first_para; p < cell->end_para; ++p) {
          if (py < cy + index.paras[p]->height || p + 1 == cell->end_para) {
            // in_para compares against the outer y, so the mapped value is put there for the call.
            // The real one is restored right after.
            const int32_t saved_y = y;
            y = py;
            in_para(p, cell->rect.left + cell->cell->margin_left, cy);
            y = saved_y;
            break;
          }
          cy += index.paras[p]->height;
        }
        // The character search below measures from f.x0, which belongs to the plain cell position,
        // so x has to be the mapped value too.
        x = px;
      }
    }
    break;
  }
  if (!f.line) {
    hit.code = code >= 0 ? code : kHitBelowText;
    return hit;
  }
  // The nearest character of the line.
  DocLinePositions pos;
  Doc_LinePositions(doc, index, *f.line, f.line_start, pos);
  const int32_t lx = x - f.x0;
  // Finds the character under the point, then takes the next one if the point is past the middle:
  // with edges 0, 10, 20, 30 and lx = 16, character 1 is found, and 16 > 15 moves on to character
  // 2. The last character is never passed, so the offset stays on this line.
  uint32_t i = 0;
  while (i + 1 < f.line->length && pos.x[i + 1] <= lx) ++i;
  if (f.line->length > 0 && i + 1 <= f.line->length && lx > (pos.x[i] + pos.x[i + 1]) / 2 && i + 1 < f.line->length)
    ++i;
  hit.offset = f.line_start + std::min<uint32_t>(i, f.line->length ? f.line->length - 1 : 0);
  hit.run = index.runs[index.RunAt(hit.offset)];
  if (code >= 0) {
    hit.code = code;
    return hit;
  }
  if (moved_row) code = kHitHeldHeaderRow;
  else if (moved_col) code = kHitHeldHeaderColumn;
  if (code < 0 && f.in_table && f.above) code = kHitAboveCellText;
  if (code < 0 && f.in_table && f.below) code = kHitBelowCellText;
  if (code < 0 && lx < f.line->start_x) {
    const ParaNode& para = *index.paras[f.para];
    // Left of the paragraph's own start, a paragraph with a note answers with the note. Between
    // that and the line's start it is plain space beside the text.
    code = (para.note && lx < para.start_x) ? kHitNote : kHitLeftOfText;
  }
  if (code < 0 && lx >= f.line->start_x + f.line->width) code = kHitPastLineEnd;
  // A linked object answers as a link, so the object code is given only for objects without one.
  if (code < 0 && hit.run->object && static_cast<uint8_t>(index.text[hit.offset]) == DOC_OBJECT)
    code = hit.run->link ? kHitLink : kHitObject;
  if (code < 0 && hit.run->link) code = kHitLink;
  if (code < 0 || code == kHitHeldHeaderRow || code == kHitHeldHeaderColumn) hit.code = code < 0 ? kHitText : code;
  else hit.code = code;
  return hit;
}

}  // namespace kelto::ctl

// Drawing the Document: the laid-out records painted into the window (or
// any DC the instance holds) with their formats, tables, hits, objects and
// the selection over the background picture; and moving the view.
//
// Painting never measures anew: every position comes from the lines, tab
// lists, object boxes, column widths and row heights the layout stored.
// Rectangles are view pixels; the DC layer maps them to the window.
#pragma once

#include <cstdint>

#include "controls/document/record_model.h"
#include "platform/ui/ui.h"

namespace kelto::ctl {

// Paints everything that meets the rectangle, the selection included
// (nothing while updates are off).
void Doc_Paint(DocumentInstance& doc, const ui::RECT& rect);
// Repaints after a layout change: the pixels below a band whose height
// changed are moved by the difference (and the strip uncovered at the
// view's bottom painted), then the band itself is painted.
void Doc_RepaintBand(DocumentInstance& doc, int32_t top, int32_t old_bottom, int32_t new_bottom, int32_t left,
                     int32_t right);

// Loads and lays out records after the last loaded one while the loaded
// content ends above the view's bottom and the page has more.
void Doc_FillView(DocumentInstance& doc);
// Sets the first and last visible records from the view.
void Doc_UpdateVisible(DocumentInstance& doc);

// Moves the view by (dx, dy) view pixels, limited to the document; 1 when
// it moved, 0 when both amounts came to 0.
int32_t Doc_ScrollView(DocumentInstance& doc, int32_t dx, int32_t dy, bool repaint);
// The widest view: 22 inches and two gutters.
int32_t Doc_WidestView(const DocumentInstance& doc);

// Inverts the text between two ends (record, offset) where it is visible.
void Doc_InvertRange(DocumentInstance& doc, const DocRecord* a, uint32_t a_offset, const DocRecord* b,
                     uint32_t b_offset);

// The object's box in view pixels as the layout placed it; false when the
// object is not in a laid-out record of the view.
bool Doc_ObjectRect(DocumentInstance& doc, const DocObjectItem& item, ui::RECT* out);

// Paints the objects left for idle time (Document_Idle); true when some
// still wait.
bool Doc_PaintWaitingObjects(DocumentInstance& doc);

// Reports the scroll positions to the host (events 7 and 11, 10 and 12).
void Doc_ReportHScroll(DocumentInstance& doc);
void Doc_ReportVScroll(DocumentInstance& doc);

// Hit codes of a view point.
inline constexpr int32_t kHitText = 0;
inline constexpr int32_t kHitLink = 1;
inline constexpr int32_t kHitNote = 2;
inline constexpr int32_t kHitObject = 3;
inline constexpr int32_t kHitLeftOfText = 4;
inline constexpr int32_t kHitPastLineEnd = 5;
inline constexpr int32_t kHitBelowText = 6;
inline constexpr int32_t kHitAboveCellText = 7;
inline constexpr int32_t kHitBelowCellText = 8;
inline constexpr int32_t kHitHeldHeaderRow = 9;
inline constexpr int32_t kHitHeldHeaderColumn = 10;
inline constexpr int32_t kHitLeftEdge = 11;
inline constexpr int32_t kHitTopEdge = 12;
inline constexpr int32_t kHitRightEdge = 13;
inline constexpr int32_t kHitBottomEdge = 14;

// What lies under a view point, and the character nearest to it.
struct DocHit {
  int32_t code = kHitText;
  DocRecord* record = nullptr;
  uint32_t offset = 0;     // the nearest character's record offset
  CharRun* run = nullptr;  // the run at that character
};
DocHit Doc_HitTest(DocumentInstance& doc, int32_t x, int32_t y);

}  // namespace kelto::ctl

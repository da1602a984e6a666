// The table grid: the cells of a table as they come from the element stream
// (each with its spans and end kind) made into a rectangle in which merged
// areas hold covered cells, with links up and down.
#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

#include "controls/core/library.h"
#include "controls/document/document.h"
#include "controls/document/record_model.h"
#include "lib/uiutil/uiutil.h"

namespace kelto::ctl {

namespace {

using Cells = std::list<DocCell>;
using CellIt = Cells::iterator;

// The cell that occupies a column of the row being built, and how many rows
// below it still covers.
struct Tracker {
  DocCell* cell = nullptr;
  uint32_t rows_left = 0;
};

DocCell Covered(uint32_t flags) {
  DocCell c;
  c.computed = Doc_NewCellFormat();
  c.own = Doc_NewCellFormat();
  c.covered = flags;
  c.end_kind = kCellEndsCell;
  return c;
}

// The cell a cell covered from the left belongs to: walk left.
CellIt OwnerLeft(Cells& cells, CellIt it) {
  while ((it->covered & kCoveredLeft) && it != cells.begin()) --it;
  return it;
}

struct GridBuilder {
  Cells& cells;
  std::vector<Tracker> trackers;
  std::vector<CellIt> row_ends;  // the last cell of each finished row
  uint32_t rows = 0;
  uint32_t n = 0;                // column of the next cell in the row being built

  uint32_t Columns() const { return static_cast<uint32_t>(trackers.size()); }

  // The row grew past the grid's width: earlier rows get the new columns as
  // cells covered from the left of their last owner.
  void Widen(uint32_t wanted) {
    const uint32_t added = wanted - Columns();
    // The cell at the last column of the finished rows widens with its row:
    // the new columns take its tracker, so that they stay covered for as
    // long as it reaches down. (Only while the row being built has not
    // reached that column: its tracker is still that of the rows above.)
    const Tracker edge = n < Columns() ? trackers.back() : Tracker{};
    trackers.resize(wanted, edge);
    for (CellIt& end : row_ends) {
      if (!(end->covered & kCoveredAbove)) OwnerLeft(cells, end)->column_span += added;
      const uint32_t flags = end->covered | kCoveredLeft;
      for (uint32_t i = 0; i < added; ++i) end = cells.insert(std::next(end), Covered(flags));
    }
  }

  void EndRow(CellIt last) {
    row_ends.push_back(last);
    ++rows;
    n = 0;
  }

  // Places cell `it` at column n; answers the last cell it put in the list.
  CellIt Place(CellIt it) {
    DocCell& c = *it;
    const uint32_t s = c.column_span;
    if (n + s + 1 > Columns()) Widen(n + s + 1);
    CellIt last = it;
    for (uint32_t k = 0; k <= s; ++k) {
      Tracker& t = trackers[n];
      if (k > 0 && t.rows_left > 0) {
        c.column_span = k - 1;  // cut where an earlier row's cell reaches down
        break;
      }
      t = {&c, c.row_span};
      if (k > 0) last = cells.insert(std::next(last), Covered(kCoveredLeft));
      ++n;
      if (n == Columns() && k < s) break;
    }
    if (c.end_kind == kCellEndsRow) last = FillRow(it, last);
    return last;
  }

  // Fills the rest of the row that `owner` ended.
  CellIt FillRow(CellIt owner, CellIt last) {
    while (n < Columns()) {
      Tracker& t = trackers[n];
      if (t.rows_left > 0) {
        last = cells.insert(std::next(last), Covered(t.cell->covered | kCoveredAbove));
        --t.rows_left;
      } else if ((last->covered & kCoveredAbove) && t.cell) {
        // Once for a cell over several columns.
        if (!(t.cell->covered & kCoveredLeft) && (n == 0 || trackers[n - 1].cell != t.cell)) ++t.cell->row_span;
        last = cells.insert(std::next(last), Covered(kCoveredAbove));
      } else {
        ++owner->column_span;
        // The column joins the owner on all its rows.
        t = {&*owner, owner->row_span};
        last = cells.insert(std::next(last), Covered(kCoveredLeft));
      }
      ++n;
    }
    EndRow(last);
    return last;
  }

  // Before the next cell: columns still covered from above get their
  // covered cells.
  CellIt SkipCovered(CellIt last) {
    while (n < Columns() && trackers[n].rows_left > 0) {
      Tracker& t = trackers[n];
      last = cells.insert(std::next(last), Covered(t.cell->covered | kCoveredAbove));
      --t.rows_left;
      if (++n == Columns()) EndRow(last);
    }
    return last;
  }
};

}  // namespace

int32_t DocTable_BuildGrid(DocumentInstance*, DocTable& table) {
  try {
    Cells& cells = table.cells;
    GridBuilder g{cells, {}, {}, 0, 0};
    for (CellIt it = cells.begin(); it != cells.end();) {
      CellIt last = g.Place(it);
      CellIt next = std::next(last);
      if (next != cells.end()) last = g.SkipCovered(last);
      it = std::next(last);
    }
    // A stream whose last cell does not end its row still makes a
    // rectangle.
    if (g.n > 0) g.FillRow(OwnerLeft(cells, std::prev(cells.end())), std::prev(cells.end()));
    // A cell over several columns has a tracker in each of them, all with
    // the same rows left: its span is cut once.
    DocCell* cut = nullptr;
    for (const Tracker& t : g.trackers) {
      if (!t.cell || t.rows_left == 0 || t.cell == cut) continue;
      cut = t.cell;
      t.cell->row_span -= std::min(t.cell->row_span, t.rows_left);
    }
    table.columns = g.Columns();
    table.rows = g.rows;

    std::vector<DocCell*> above(table.columns, nullptr);
    uint32_t col = 0;
    for (DocCell& c : cells) {
      c.up = above[col];
      c.down = nullptr;
      if (c.up) c.up->down = &c;
      above[col] = &c;
      if (++col == table.columns) col = 0;
    }
    table.column_widths.assign(table.columns, 0);
    table.row_heights.assign(table.rows, 0);
  } catch (const std::bad_alloc&) {
    return Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgOutOfMemory));
  }
  DocTable_CountHeaders(table);
  return 0;
}

void DocTable_CountHeaders(DocTable& table) {
  table.header_columns = table.header_rows = 0;
  if (table.columns == 0) return;
  std::vector<DocCell*> grid;
  for (DocCell& c : table.cells) grid.push_back(&c);
  const uint32_t columns = table.columns;
  // For each cell, the column where the run of cells covered from the left
  // that holds it starts, and the row where the run covered from above
  // starts: kept as the grid is walked, so that a wide merged area is not
  // walked again for each of its cells.
  std::vector<uint32_t> left_start(grid.size()), up_start(grid.size());
  for (uint32_t i = 0; i < grid.size(); ++i) {
    const DocCell& c = *grid[i];
    const uint32_t row = i / columns, col = i % columns;
    left_start[i] = (c.covered & kCoveredLeft) && col > 0 ? left_start[i - 1] : col;
    up_start[i] = (c.covered & kCoveredAbove) && row > 0 ? up_start[i - columns] : row;
    if (c.covered & kCoveredLeft) {
      const uint32_t j = left_start[i];
      // A merged cell that starts inside the header columns is a header
      // column in whole.
      if (table.header_columns > j)
        table.header_columns = std::max(table.header_columns, j + grid[row * columns + j]->column_span + 1);
    } else if (c.covered & kCoveredAbove) {
      const uint32_t r = up_start[i];
      if (table.header_rows > r)
        table.header_rows = std::max(table.header_rows, r + grid[r * columns + col]->row_span + 1);
    } else {
      if (c.header & kHeaderColumn) table.header_columns = std::max(table.header_columns, col + c.column_span + 1);
      if (c.header & kHeaderRow) table.header_rows = std::max(table.header_rows, row + c.row_span + 1);
    }
  }
  table.header_columns = std::min(table.header_columns, table.columns);
  table.header_rows = std::min(table.header_rows, table.rows);
}

int32_t DocTable_ColumnsWidth(const DocTable& table, uint32_t first, uint32_t count) {
  int32_t sum = 0;
  for (uint32_t i = first; i < first + count && i < table.column_widths.size(); ++i) sum += table.column_widths[i];
  return sum;
}

int32_t DocTable_RowsHeight(const DocTable& table, uint32_t first, uint32_t count) {
  int32_t sum = 0;
  for (uint32_t i = first; i < first + count && i < table.row_heights.size(); ++i) sum += table.row_heights[i];
  return sum;
}

bool Doc_MaySkipHidden(const DocumentInstance& doc, const DocBlock& block, uint32_t pos_in_block,
                       const DocBlock* next_block, const DocCell* cell, uint32_t pos_in_cell) {
  if (doc.display & kDocShowHidden) return false;
  if (block.table) return !cell || pos_in_cell + 1 < cell->in_cell_length;
  if (pos_in_block + 1 < block.length) return true;
  return next_block && !next_block->table;
}

}  // namespace kelto::ctl

// Qt's widgets as a peer for the dialog benchmark, behind an interface
// without Qt types.
#pragma once

namespace kelto::ui::peer {

// Makes a hidden QDialog holding `controls` widgets of the kinds a dialog
// template of the benchmark holds, in turn: a label, a line edit, a push
// button, a check box, a list widget; each gets its geometry, its text and
// the dialog's font. Then deletes it all. Answers the children it made.
int MakeAndDeleteQtDialog(int controls);

}  // namespace kelto::ui::peer

/*
 * Builds a hidden dialog with a grid of mixed widgets and tears it down in the same call, so one
 * call covers the whole life of a dialog. The widgets are parented to the dialog, which owns and
 * deletes them when the unique_ptr goes out of scope.
 */
#include "platform/ui/peer/qt_dialog_peer.h"

#include <QCheckBox>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <memory>

namespace kelto::ui::peer {

int MakeAndDeleteQtDialog(int controls) {
  auto dialog = std::make_unique<QDialog>();
  dialog->setWindowTitle(QStringLiteral("Forty controls"));
  // Four controls share a row 24 pixels high, rounded up: 40 controls give 10 rows and a height of
  // 300.
  dialog->resize(420, 60 + 24 * ((controls + 3) / 4));
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(11);
  dialog->setFont(font);
  int made = 0;
  for (int i = 0; i < controls; ++i) {
    // Control 7 lands in column 3, row 1, at (308, 32).
    const int x = 8 + 100 * (i % 4), y = 8 + 24 * (i / 4);
    QWidget* w = nullptr;
    const QString text = QStringLiteral("Control %1").arg(i);
    switch (i % 5) {
      case 0: w = new QLabel(text, dialog.get()); break;
      case 1: w = new QLineEdit(text, dialog.get()); break;
      case 2: w = new QPushButton(text, dialog.get()); break;
      case 3: w = new QCheckBox(text, dialog.get()); break;
      case 4: w = new QListWidget(dialog.get()); break;
    }
    w->setGeometry(x, y, 92, 20);
    w->setFont(font);
    ++made;
  }
  return made;
}

}  // namespace kelto::ui::peer

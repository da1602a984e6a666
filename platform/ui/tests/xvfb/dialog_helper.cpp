// Shows a dialog with every standard control kind on the X display of
// DISPLAY (a label, an edit with a selection, a group box with radio
// buttons, a check box, a list with a selection, a drop-down list with its
// list dropped, a default and a plain push button, and a header control),
// then saves a screenshot and reports, one line each:
//   SHOT <path>      the screen was saved there
//   SAME <n> <of>    pixels of the dialog on the screen that equal its
//                    pixels and its controls' composed
// Arguments: the path of the screenshot to write, then "file" for the open
// dialog with an Explorer-style hook and its child template in place of the
// dialog of every control kind.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ui/commctrl.h"
#include "platform/ui/commdlg.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/internal.h"
#include "platform/ui/tests/template_builder.h"

using namespace kelto::ui;
using kelto::ui::testing::TemplateBuilder;

namespace {

INT_PTR Proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }


// Waits until the screen shows the window as composed, then (with `drop`,
// after dropping combo 500's list) saves the screen and reports.
bool Shoot(HWND d, const char* path, bool drop) {
  QWidget* widget = WidgetOf(d);
  if (widget == nullptr) return false;
  QImage composed = ComposedImage(d);
  const int width = composed.width(), height = composed.height();
  QScreen* screen = QGuiApplication::primaryScreen();
  QImage shot;
  auto same_pixels = [&](int rows) {
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    long same = 0;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < width; ++x) {
        if ((shot.pixel(at.x() + x, at.y() + y) & 0xFFFFFF) == (composed.pixel(x, y) & 0xFFFFFF))
          ++same;
      }
    }
    return same;
  };
  for (int round = 0; round < 200; ++round) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (!IsDialogMessage(d, &m)) DispatchMessage(&m);
    }
    QGuiApplication::processEvents();
    QGuiApplication::sync();
    shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    composed = ComposedImage(d);
    if (same_pixels(height) == static_cast<long>(width) * height) break;
  }
  const long same = same_pixels(height);
  // The drop-down list last: it covers part of the dialog on the screen.
  if (drop) SendDlgItemMessage(d, 500, CB_SHOWDROPDOWN, TRUE, 0);
  for (int round = 0; round < 50; ++round) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    QGuiApplication::processEvents();
    QGuiApplication::sync();
  }
  shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  if (!shot.save(QString::fromUtf8(path), "PNG")) return false;
  std::printf("SHOT %s\n", path);
  std::printf("SAME %ld %ld\n", same, static_cast<long>(width) * height);
  std::fflush(stdout);
  return true;
}

// The open dialog's hook: a child template with an Options button, and OK
// renamed, as the programs' hooks do.
UINT_PTR Hook(HWND hook, UINT message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) {
    SendMessage(GetParent(hook), CDM_SETCONTROLTEXT, IDOK, reinterpret_cast<LPARAM>("Open &infobase"));
    SendMessage(GetParent(hook), CDM_SETCONTROLTEXT, stc2, reinterpret_cast<LPARAM>("Infobase &type:"));
    return TRUE;
  }
  return FALSE;
}

const char* g_shot = nullptr;
bool g_shot_done = false;
LRESULT OwnerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_ENTERIDLE && !g_shot_done) {
    g_shot_done = true;
    HWND dialog = reinterpret_cast<HWND>(lparam);
    Shoot(dialog, g_shot, false);
    PostMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return 0;
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

int FileDialog(const char* path) {
  g_shot = path;
  WNDCLASS wc{};
  wc.lpfnWndProc = OwnerProc;
  wc.lpszClassName = "Kelto Xvfb Owner";
  RegisterClass(&wc);
  HWND owner = CreateWindowEx(0, "Kelto Xvfb Owner", "", WS_POPUP, 600, 440, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
  if (owner == nullptr) return 3;
  TemplateBuilder child(WS_CHILD, {0, 0, 260, 30}, "");
  child.Item(SS_ETCHEDHORZ, {7, 2, 253, 4}, 0xFFFF, kClassStatic, "")
      .Item(SS_LEFT, {7, 10, 190, 26}, 0xFFFF, kClassStatic,
            "Enciphered infobases ask for their pass phrase when opened.")
      .Item(BS_PUSHBUTTON | WS_TABSTOP, {203, 9, 253, 23}, 159, kClassButton, "&Pass phrase...");
  OPENFILENAME o{};
  char file[260] = {};
  o.lStructSize = sizeof o;
  o.hwndOwner = owner;
  o.hInstance = reinterpret_cast<HINSTANCE>(const_cast<DLGTEMPLATE*>(child.get()));
  o.lpstrFilter = "Infobases (*.nfo)\0*.nfo\0All files\0*.*\0";
  o.nFilterIndex = 2;
  o.lpstrFile = file;
  o.nMaxFile = sizeof file;
  o.lpstrInitialDir = "/usr/share";
  o.lpstrTitle = "Open an infobase";
  o.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_ENABLETEMPLATEHANDLE | OFN_FILEMUSTEXIST |
            OFN_HIDEREADONLY;
  o.lpfnHook = Hook;
  GetOpenFileName(&o);
  DestroyWindow(owner);
  return g_shot_done ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc > 2 && std::string(argv[2]) == "file") return FileDialog(argv[1]);
  TemplateBuilder t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, {20, 20, 250, 200},
                    "Search the infobase");
  t.Item(SS_LEFT, {7, 9, 40, 17}, 600, kClassStatic, "&Query:")
      .Item(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, {45, 7, 225, 19}, 100, kClassEdit,
            "caf\xE9 and cr\xE8me")
      .Item(BS_GROUPBOX | WS_GROUP, {7, 24, 110, 62}, 0xFFFF, kClassButton, "Search for")
      .Item(BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, {12, 34, 105, 44}, 201, kClassButton,
            "&Words")
      .Item(BS_AUTORADIOBUTTON, {12, 47, 105, 57}, 202, kClassButton, "&Phrase")
      .Item(BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, {120, 30, 225, 40}, 300, kClassButton,
            "&Check spelling")
      .Item(BS_AUTOCHECKBOX | WS_TABSTOP, {120, 44, 225, 54}, 301, kClassButton, "&Stems")
      .Item(SS_ETCHEDHORZ, {7, 66, 225, 68}, 0xFFFF, kClassStatic, "")
      .Item(LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, {7, 86, 110, 150}, 400,
            kClassListBox, "")
      .Item(CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, {120, 86, 225, 150}, 500, kClassComboBox,
            "")
      .Item(0, {7, 72, 225, 84}, 700, 0, "", "SysHeader32")
      .Item(BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, {120, 160, 170, 174}, IDOK, kClassButton,
            "OK")
      .Item(BS_PUSHBUTTON | WS_TABSTOP, {175, 160, 225, 174}, IDCANCEL, kClassButton, "Cancel");
  HWND d = CreateDialogIndirectParam(nullptr, t.get(), nullptr, Proc, 0);
  if (d == nullptr) return 3;
  for (const char* s : {"Genesis", "Exodus", "Leviticus", "Numbers", "Deuteronomy", "Joshua",
                        "Judges", "Ruth"})
    SendDlgItemMessage(d, 400, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendDlgItemMessage(d, 400, LB_SETCURSEL, 2, 0);
  for (const char* s : {"All levels", "Books", "Chapters", "Verses"})
    SendDlgItemMessage(d, 500, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendDlgItemMessage(d, 500, CB_SETCURSEL, 1, 0);
  CheckRadioButton(d, 201, 202, 202);
  CheckDlgButton(d, 300, BST_CHECKED);
  HWND header = GetDlgItem(d, 700);
  const char* columns[] = {"Weight", "Heading", "Field"};
  const int widths[] = {60, 180, 100};
  for (int i = 0; i < 3; ++i) {
    HDITEM item{};
    item.mask = HDI_WIDTH | HDI_TEXT | HDI_FORMAT;
    item.cxy = widths[i];
    item.pszText = const_cast<char*>(columns[i]);
    item.fmt = HDF_STRING | (i == 0 ? HDF_RIGHT : HDF_LEFT);
    SendMessage(header, HDM_INSERTITEM, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
  }
  ShowWindow(d, SW_SHOWNORMAL);
  SendMessage(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(d, 100)), TRUE);
  UpdateWindow(d);
  // The caret blinks over the pixels on the screen only: out of the way of
  // the comparison.
  HideCaret(GetDlgItem(d, 100));
  if (!Shoot(d, argv[1], true)) return 4;
  DestroyWindow(d);
  return 0;
}

// The X platform of the toolkit loads the D-Bus library, which keeps a buffer
// for the life of the process, and fontconfig keeps its configuration; they
// are not this program's to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

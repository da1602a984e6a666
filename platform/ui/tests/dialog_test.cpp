// The dialog manager with the standard controls: a template with every
// control kind, the keyboard interface (Tab and groups, arrows, Enter,
// Escape, mnemonics), modal runs and message boxes, subclassed controls,
// owner-drawn lists, control colours, and damaged templates refused.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/tests/dialog_fixture.h"

namespace kelto::ui::testing {
namespace {

enum : WORD {
  kName = 100,
  kRadio1 = 201,
  kRadio2 = 202,
  kCheck = 300,
  kList = 400,
  kCombo = 500,
  kLabel = 600,
};

// Every control kind, in tab order: label, edit, group box with two radio
// buttons, check box, list, combo, OK (the default) and Cancel.
TemplateBuilder EveryKind() {
  TemplateBuilder t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE,
                    {10, 10, 230, 170}, "Every control");
  t.Item(SS_LEFT, {7, 9, 40, 17}, kLabel, kClassStatic, "&Name:")
      .Item(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, {45, 7, 210, 19}, kName, kClassEdit, "first")
      .Item(BS_GROUPBOX | WS_GROUP, {7, 24, 100, 60}, 0xFFFF, kClassButton, "Kind")
      .Item(BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, {12, 34, 95, 44}, kRadio1, kClassButton,
            "&Words")
      .Item(BS_AUTORADIOBUTTON, {12, 46, 95, 56}, kRadio2, kClassButton, "&Phrase")
      .Item(BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, {110, 30, 210, 40}, kCheck, kClassButton,
            "&Check spelling")
      .Item(LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, {7, 66, 100, 126}, kList,
            kClassListBox, "")
      .Item(CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, {110, 66, 210, 126}, kCombo,
            kClassComboBox, "")
      .Item(BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, {110, 140, 160, 154}, IDOK, kClassButton,
            "OK")
      .Item(BS_PUSHBUTTON | WS_TABSTOP, {165, 140, 215, 154}, IDCANCEL, kClassButton, "Cancel");
  return t;
}

// What the dialog procedure heard.
struct Heard {
  std::vector<std::pair<int, int>> commands;  // (id, notification)
  LPARAM init = 0;
  HBRUSH static_brush = nullptr;
  std::vector<DRAWITEMSTRUCT> drawn;
  int measured = 0;
  bool end_on_command = false;
};
Heard* g_heard = nullptr;

INT_PTR RecordingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_heard == nullptr) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      g_heard->init = lparam;
      return TRUE;
    case WM_COMMAND:
      g_heard->commands.push_back({LOWORD(wparam), HIWORD(wparam)});
      if (g_heard->end_on_command && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL))
        EndDialog(hwnd, LOWORD(wparam));
      return TRUE;
    case WM_CTLCOLORSTATIC:
      if (g_heard->static_brush != nullptr && GetDlgCtrlID(reinterpret_cast<HWND>(lparam)) == kLabel)
        return reinterpret_cast<INT_PTR>(g_heard->static_brush);
      return FALSE;
    case WM_MEASUREITEM:
      ++g_heard->measured;
      reinterpret_cast<MEASUREITEMSTRUCT*>(lparam)->itemHeight = 18;
      return TRUE;
    case WM_DRAWITEM: {
      const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      g_heard->drawn.push_back(*di);
      FillRect(di->hDC, &di->rcItem,
               GetSysColorBrush(di->itemState & ODS_SELECTED ? COLOR_HIGHLIGHT : COLOR_WINDOW));
      return TRUE;
    }
  }
  return FALSE;
}

class DialogTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    heard_ = Heard{};
    g_heard = &heard_;
  }
  void TearDown() override {
    g_heard = nullptr;
    UiTest::TearDown();
  }

  HWND Open(const TemplateBuilder& t, HWND owner = nullptr, LPARAM param = 77) {
    HWND d = CreateDialogIndirectParam(nullptr, t.get(), owner, RecordingProc, param);
    EXPECT_NE(d, nullptr);
    made_.push_back(d);
    PumpDialog(d);
    return d;
  }

  static void Press(HWND top, int key, Qt::KeyboardModifiers mods, const QString& text) {
    KeyEvent(top, QEvent::KeyPress, key, mods, text);
    KeyEvent(top, QEvent::KeyRelease, key, mods, text);
  }
  static void Tab(HWND d, bool back = false) {
    if (back) {
      KeyEvent(d, QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, "");
      Press(d, Qt::Key_Backtab, Qt::ShiftModifier, "");
      KeyEvent(d, QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, "");
    } else {
      Press(d, Qt::Key_Tab, Qt::NoModifier, "\t");
    }
    PumpDialog(d);
  }
  static int FocusId() { return GetFocus() ? GetDlgCtrlID(GetFocus()) : -1; }

  Heard heard_;
};

TEST_F(DialogTest, ATemplateWithEveryControlKindBuildsInTemplateOrderWithDialogUnits) {
  const TemplateBuilder t = EveryKind();
  HWND d = Open(t);
  EXPECT_EQ(heard_.init, 77);
  char cls[32];
  GetClassName(d, cls, sizeof cls);
  EXPECT_STREQ(cls, WC_DIALOG);
  char title[32];
  GetWindowText(d, title, sizeof title);
  EXPECT_STREQ(title, "Every control");

  // Controls in template order, each of its class, placed in dialog units
  // of the template's font.
  struct Want {
    int id;
    const char* cls;
    RECT dlu;
  };
  const Want want[] = {{kLabel, "STATIC", {7, 9, 40, 17}},       {kName, "EDIT", {45, 7, 210, 19}},
                       {0xFFFF, "BUTTON", {7, 24, 100, 60}},    {kRadio1, "BUTTON", {12, 34, 95, 44}},
                       {kRadio2, "BUTTON", {12, 46, 95, 56}},   {kCheck, "BUTTON", {110, 30, 210, 40}},
                       {kList, "LISTBOX", {7, 66, 100, 126}},   {kCombo, "COMBOBOX", {110, 66, 210, 126}},
                       {IDOK, "BUTTON", {110, 140, 160, 154}}, {IDCANCEL, "BUTTON", {165, 140, 215, 154}}};
  HWND c = GetWindow(d, GW_CHILD);
  const auto font = reinterpret_cast<HFONT>(SendMessage(d, WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  for (const Want& w : want) {
    ASSERT_NE(c, nullptr) << w.id;
    EXPECT_EQ(GetDlgCtrlID(c), w.id);
    GetClassName(c, cls, sizeof cls);
    EXPECT_STREQ(cls, w.cls);
    RECT expected = w.dlu;
    MapDialogRect(d, &expected);
    RECT r;
    GetWindowRect(c, &r);
    POINT p{r.left, r.top};
    ScreenToClient(d, &p);
    EXPECT_EQ(p.x, expected.left) << w.id;
    EXPECT_EQ(p.y, expected.top) << w.id;
    EXPECT_EQ(r.right - r.left, expected.right - expected.left) << w.id;
    if (w.id != kCombo) {
      EXPECT_EQ(r.bottom - r.top, expected.bottom - expected.top) << w.id;
    }
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessage(c, WM_GETFONT, 0, 0)), font) << w.id;
    c = GetWindow(c, GW_HWNDNEXT);
  }
  // Dialog units: the font's average letter width and height.
  HDC dc = GetDC(d);
  SelectObject(dc, font);
  SIZE letters;
  GetTextExtentPoint(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
  TEXTMETRIC tm;
  GetTextMetrics(dc, &tm);
  ReleaseDC(d, dc);
  RECT unit{0, 0, 4, 8};
  MapDialogRect(d, &unit);
  EXPECT_EQ(unit.right, (letters.cx / 26 + 1) / 2);
  EXPECT_EQ(unit.bottom, tm.tmHeight);
  RECT client;
  GetClientRect(d, &client);
  RECT size{0, 0, 220, 160};
  MapDialogRect(d, &size);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);

  // The first tab stop has the focus with its text selected; OK is the
  // default.
  EXPECT_EQ(FocusId(), kName);
  EXPECT_EQ(SendDlgItemMessage(d, kName, EM_GETSEL, 0, 0), MAKELPARAM(0, 5));
  EXPECT_EQ(SendMessage(d, DM_GETDEFID, 0, 0), MAKELPARAM(IDOK, DC_HASDEFID));
  char text[16];
  EXPECT_EQ(GetDlgItemText(d, kName, text, sizeof text), 5u);
  EXPECT_STREQ(text, "first");
  EXPECT_EQ(GetDlgItem(d, 9999), nullptr);
  EXPECT_EQ(sys::GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);
}

TEST_F(DialogTest, TabAndShiftTabWalkTheTabStopsAndArrowsMoveInsideAGroup) {
  HWND d = Open(EveryKind());
  ASSERT_EQ(FocusId(), kName);
  const std::vector<int> forward = {kRadio1, kCheck, kList, kCombo, IDOK, IDCANCEL, kName};
  for (int id : forward) {
    Tab(d);
    EXPECT_EQ(FocusId(), id);
  }
  const std::vector<int> back = {IDCANCEL, IDOK, kCombo, kList, kCheck, kRadio1, kName};
  for (int id : back) {
    Tab(d, true);
    EXPECT_EQ(FocusId(), id);
  }
  // Into the group: arrows move inside it, wrapping, and check the automatic
  // radio button they reach.
  Tab(d);
  ASSERT_EQ(FocusId(), kRadio1);
  Press(d, Qt::Key_Down, Qt::NoModifier, "");
  PumpDialog(d);
  EXPECT_EQ(FocusId(), kRadio2);
  EXPECT_EQ(IsDlgButtonChecked(d, kRadio2), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d, kRadio1), BST_UNCHECKED);
  Press(d, Qt::Key_Down, Qt::NoModifier, "");
  PumpDialog(d);
  EXPECT_EQ(FocusId(), kRadio1);
  EXPECT_EQ(IsDlgButtonChecked(d, kRadio1), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d, kRadio2), BST_UNCHECKED);
  // The checked radio button is the group's tab stop.
  EXPECT_TRUE(GetWindowLongPtr(GetDlgItem(d, kRadio1), GWL_STYLE) & WS_TABSTOP);
  EXPECT_FALSE(GetWindowLongPtr(GetDlgItem(d, kRadio2), GWL_STYLE) & WS_TABSTOP);
  // A disabled control is passed over.
  EnableWindow(GetDlgItem(d, kCheck), FALSE);
  Tab(d);
  EXPECT_EQ(FocusId(), kList);
}

TEST_F(DialogTest, EnterPressesTheDefaultButtonEscapeCancelsAndMnemonicsActivate) {
  HWND d = Open(EveryKind());
  using Cmd = std::pair<int, int>;
  auto commands = [&] {
    std::vector<Cmd> out;
    for (const Cmd& c : heard_.commands) {
      if (c.first == IDOK || c.first == IDCANCEL || c.first == kCheck) out.push_back(c);
    }
    heard_.commands.clear();
    return out;
  };
  commands();
  Press(d, Qt::Key_Return, Qt::NoModifier, "\r");
  PumpDialog(d);
  EXPECT_EQ(commands(), (std::vector<Cmd>{{IDOK, BN_CLICKED}}));
  Press(d, Qt::Key_Escape, Qt::NoModifier, "\x1b");
  PumpDialog(d);
  EXPECT_EQ(commands(), (std::vector<Cmd>{{IDCANCEL, BN_CLICKED}}));
  // A push button with the focus is the one Enter presses, and looks it.
  SendMessage(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(d, IDCANCEL)), TRUE);
  EXPECT_EQ(GetWindowLongPtr(GetDlgItem(d, IDCANCEL), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(GetWindowLongPtr(GetDlgItem(d, IDOK), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
  Press(d, Qt::Key_Return, Qt::NoModifier, "\r");
  PumpDialog(d);
  EXPECT_EQ(commands(), (std::vector<Cmd>{{IDCANCEL, BN_CLICKED}}));
  // Leaving the buttons gives OK its default look back.
  SendMessage(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(d, kList)), TRUE);
  EXPECT_EQ(GetWindowLongPtr(GetDlgItem(d, IDOK), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);

  // Alt+C: the check box is clicked; Alt+N: the label gives the focus to
  // the edit after it. A plain letter is a mnemonic where the focus takes no
  // characters.
  Press(d, Qt::Key_C, Qt::AltModifier, "c");
  PumpDialog(d);
  EXPECT_EQ(IsDlgButtonChecked(d, kCheck), BST_CHECKED);
  EXPECT_EQ(commands(), (std::vector<Cmd>{{kCheck, BN_CLICKED}}));
  Press(d, Qt::Key_N, Qt::AltModifier, "n");
  PumpDialog(d);
  EXPECT_EQ(FocusId(), kName);
  SendMessage(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(d, IDOK)), TRUE);
  Press(d, Qt::Key_C, Qt::NoModifier, "c");
  PumpDialog(d);
  EXPECT_EQ(IsDlgButtonChecked(d, kCheck), BST_UNCHECKED);
  // In the edit a letter is typed, not a mnemonic.
  SendMessage(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(d, kName)), TRUE);
  Press(d, Qt::Key_C, Qt::NoModifier, "c");
  PumpDialog(d);
  EXPECT_EQ(IsDlgButtonChecked(d, kCheck), BST_UNCHECKED);
  char text[16];
  GetDlgItemText(d, kName, text, sizeof text);
  EXPECT_STREQ(text, "c");  // it replaced the selected text
}

// Runs the modal loop's idle hook once per idle pass: the test's input goes
// in from there, as a user's would while the dialog waits.
std::vector<std::function<void(HWND)>> g_idle_steps;
LRESULT IdleOwner(HWND, UINT, WPARAM, LPARAM dialog) {
  if (!g_idle_steps.empty()) {
    auto step = g_idle_steps.front();
    g_idle_steps.erase(g_idle_steps.begin());
    step(reinterpret_cast<HWND>(dialog));
  }
  return 0;
}

TEST_F(DialogTest, AModalDialogDisablesItsOwnerUntilEndDialogAndMessageBoxesAnswerTheirButton) {
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  heard_.end_on_command = true;
  HWND seen = nullptr;
  bool owner_enabled_inside = true;
  g_idle_steps = {[&](HWND dlg) {
                    seen = dlg;
                    owner_enabled_inside = IsWindowEnabled(owner);
                    EXPECT_EQ(FocusId(), kName);
                    Press(dlg, Qt::Key_Escape, Qt::NoModifier, "\x1b");
                  }};
  const TemplateBuilder t = EveryKind();
  EXPECT_EQ(DialogBoxIndirectParam(nullptr, t.get(), owner, RecordingProc, 5), IDCANCEL);
  EXPECT_FALSE(owner_enabled_inside);
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_FALSE(IsWindow(seen));  // destroyed after its loop

  // Message boxes: Enter takes the default button (the second here);
  // Escape means nothing to a Yes/No box, and "y" is its Yes.
  g_idle_steps = {[](HWND box) { Press(box, Qt::Key_Return, Qt::NoModifier, "\r"); }};
  EXPECT_EQ(MessageBox(owner, "Save the changes?", "Kelto", MB_YESNO | MB_DEFBUTTON2), IDNO);
  g_idle_steps = {[](HWND box) { Press(box, Qt::Key_Escape, Qt::NoModifier, "\x1b"); },
                  [](HWND box) { Press(box, Qt::Key_Y, Qt::NoModifier, "y"); }};
  EXPECT_EQ(MessageBox(owner, "Save the changes?", "Kelto", MB_YESNO), IDYES);
  g_idle_steps = {[](HWND box) { Press(box, Qt::Key_Escape, Qt::NoModifier, "\x1b"); }};
  EXPECT_EQ(MessageBox(owner, "Done.", "Kelto", MB_OK), IDOK);
  g_idle_steps.clear();
}

// A subclass of the edit that records what reaches it before the class.
std::vector<UINT> g_subclass_saw;
WNDPROC g_edit_proc = nullptr;
LRESULT SpyEdit(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  g_subclass_saw.push_back(message);
  return CallWindowProc(g_edit_proc, hwnd, message, wparam, lparam);
}

TEST_F(DialogTest, ASubclassedEditSeesEveryMessageFirstAndTypingNotifiesItsDialog) {
  HWND d = Open(EveryKind());
  HWND edit = GetDlgItem(d, kName);
  g_subclass_saw.clear();
  g_edit_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SpyEdit)));
  heard_.commands.clear();
  Press(d, Qt::Key_End, Qt::NoModifier, "");
  Press(d, Qt::Key_S, Qt::NoModifier, "s");
  PumpDialog(d);
  char text[16];
  GetWindowText(edit, text, sizeof text);
  EXPECT_STREQ(text, "firsts");
  // The dialog manager asked the edit (through the subclass) what it wants,
  // then the keys and the character came through it.
  auto count = [](UINT m) { return std::count(g_subclass_saw.begin(), g_subclass_saw.end(), m); };
  EXPECT_GE(count(WM_GETDLGCODE), 2);
  EXPECT_EQ(count(WM_KEYDOWN), 2);
  EXPECT_EQ(count(WM_CHAR), 1);
  EXPECT_EQ(count(WM_KEYUP), 2);
  EXPECT_NE(std::find(heard_.commands.begin(), heard_.commands.end(),
                      std::pair<int, int>{kName, EN_CHANGE}),
            heard_.commands.end());
  SetWindowLongPtr(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_edit_proc));
}

TEST_F(DialogTest, OwnerDrawnListsMeasureOnceAndDrawEachItemThroughWmDrawItem) {
  TemplateBuilder t(WS_POPUP | WS_CAPTION | WS_VISIBLE, {0, 0, 120, 100}, "Owner draw");
  t.Item(LBS_OWNERDRAWFIXED | WS_TABSTOP, {5, 5, 115, 95}, kList, kClassListBox, "");
  HWND d = Open(t);
  HWND list = GetDlgItem(d, kList);
  for (uintptr_t v : {11u, 22u, 33u})
    SendMessage(list, LB_ADDSTRING, 0, static_cast<LPARAM>(v));  // owner data, no strings
  SendMessage(list, LB_SETCURSEL, 1, 0);
  heard_.drawn.clear();
  UpdateWindow(list);
  EXPECT_EQ(heard_.measured, 1);
  ASSERT_EQ(heard_.drawn.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const DRAWITEMSTRUCT& di = heard_.drawn[i];
    EXPECT_EQ(di.CtlType, ODT_LISTBOX);
    EXPECT_EQ(di.CtlID, kList);
    EXPECT_EQ(di.itemID, i);
    EXPECT_EQ(di.itemData, 11u * (i + 1));
    EXPECT_EQ(di.rcItem.top, static_cast<LONG>(18 * i));
    EXPECT_EQ(di.rcItem.bottom - di.rcItem.top, 18);
    EXPECT_EQ((di.itemState & ODS_SELECTED) != 0, i == 1);
    EXPECT_EQ(di.hwndItem, list);
  }
  // What the parent drew is in the list's pixels.
  HDC dc = GetDC(list);
  EXPECT_EQ(GetPixel(dc, 5, 18 + 5), GetSysColor(COLOR_HIGHLIGHT));
  EXPECT_EQ(GetPixel(dc, 5, 5), GetSysColor(COLOR_WINDOW));
  ReleaseDC(list, dc);
  EXPECT_EQ(SendMessage(list, LB_GETITEMDATA, 2, 0), 33);
}

TEST_F(DialogTest, ADialogProcedureChoosesAControlsColours) {
  heard_.static_brush = CreateSolidBrush(RGB(10, 200, 30));
  HWND d = Open(EveryKind());
  HWND label = GetDlgItem(d, kLabel);
  InvalidateRect(label, nullptr, TRUE);
  UpdateWindow(label);
  HDC dc = GetDC(label);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(10, 200, 30));
  ReleaseDC(label, dc);
  // Other statics keep the dialog's face colour.
  HWND group = GetDlgItem(d, 0xFFFF);
  dc = GetDC(group);
  EXPECT_EQ(GetPixel(dc, 50, 40), GetSysColor(COLOR_BTNFACE));
  ReleaseDC(group, dc);
  DestroyWindow(d);
  DeleteObject(heard_.static_brush);
}

TEST_F(DialogTest, DamagedTemplatesAreRefused) {
  const std::vector<uint8_t> good = EveryKind().bytes();
  DialogTemplateInfo info;
  ASSERT_TRUE(ParseDialogTemplate(good.data(), good.size(), &info));
  EXPECT_EQ(info.items.size(), 10u);
  EXPECT_EQ(info.face, "MS Sans Serif");
  EXPECT_EQ(info.point_size, 8);
  EXPECT_EQ(info.items[1].class_name, "EDIT");
  EXPECT_EQ(info.items[1].title, "first");

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> extended = good;
  extended[0] = 1, extended[1] = 0, extended[2] = 0xFF, extended[3] = 0xFF;
  std::vector<uint8_t> bad_class = TemplateBuilder(WS_POPUP, {0, 0, 10, 10}, "x")
                                       .Item(0, {0, 0, 5, 5}, 1, 0x0099, "y")
                                       .bytes();
  std::vector<uint8_t> no_end(good.begin(), good.begin() + 30);  // inside the title
  std::vector<uint8_t> short_item(good.begin(), good.end() - 3);
  const Case cases[] = {{"extended template", extended},
                        {"unknown class ordinal", bad_class},
                        {"cut inside the header strings", no_end},
                        {"cut inside the last item", short_item},
                        {"two bytes", {0, 0}}};
  for (const Case& c : cases) {
    sys::SetLastError(0);
    EXPECT_FALSE(ParseDialogTemplate(c.bytes.data(), c.bytes.size(), &info)) << c.what;
    EXPECT_EQ(sys::GetLastError(), ERROR_INVALID_DATA) << c.what;
  }
  EXPECT_EQ(CreateDialogIndirectParam(nullptr, reinterpret_cast<const DLGTEMPLATE*>(bad_class.data()),
                                      nullptr, RecordingProc, 0),
            nullptr);
}

TEST_F(DialogTest, AUtf16TemplatesQuotesDashesAndEuroComeBackAsTheir1252Bytes) {
  // A template with no items whose title is written as UTF-16: a left
  // quote, "A", an em dash, the euro, a character 1252 lacks, a right quote.
  std::vector<uint8_t> bytes;
  auto word = [&](WORD w) {
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  };
  word(0), word(0x8000);  // WS_POPUP
  word(0), word(0);
  for (WORD w : std::initializer_list<WORD>{0, 0, 0, 40, 20}) word(w);  // no items, the rectangle
  word(0), word(0);                          // no menu, the dialog class
  for (WORD w : std::initializer_list<WORD>{0x201C, 'A', 0x2014, 0x20AC, 0x4E2D, 0xE9, 0x201D, 0}) word(w);
  DialogTemplateInfo info;
  ASSERT_TRUE(ParseDialogTemplate(bytes.data(), bytes.size(), &info));
  EXPECT_EQ(info.title, "\x93" "A\x97\x80?\xE9\x94");
}

TEST_F(DialogTest, ATemplateAsLargeAsItsUnitsAllowGivesWindowsOfABoundedSize) {
  // The largest rectangles a template holds, in a large font: tens of
  // thousands of pixels a side, which each window would keep an image of.
  TemplateBuilder t(WS_POPUP | WS_CAPTION, {0, 0, 32767, 32767}, "huge", 200);
  t.Item(0, {-32768, -32768, 32767, 32767}, 5, 0x0082, "label");  // a static
  HWND d = CreateDialogIndirectParam(nullptr, t.get(), nullptr, RecordingProc, 0);
  ASSERT_NE(d, nullptr);
  made_.push_back(d);
  RECT client{}, item{};
  GetClientRect(d, &client);
  GetClientRect(GetDlgItem(d, 5), &item);
  EXPECT_GT(client.right, 1000);
  EXPECT_LE(client.right, 8192);
  EXPECT_LE(client.bottom, 8192);
  EXPECT_LE(item.right, 8192);
  EXPECT_LE(item.bottom, 8192);
}

TEST_F(DialogTest, ADialogFromTheModulesResourcesTakesTheSameRoad) {
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  const auto instance = reinterpret_cast<HINSTANCE>(const_cast<res::ResourceTable*>(res::ThisModuleResources()));
  std::string title, edit_class, animation_class;
  g_idle_steps = {[&](HWND dlg) {
    char text[64];
    GetWindowText(dlg, text, sizeof text);
    title = text;
    GetClassName(GetDlgItem(dlg, 101), text, sizeof text);
    edit_class = text;
    GetClassName(GetDlgItem(dlg, 240), text, sizeof text);
    animation_class = text;
    Press(dlg, Qt::Key_Return, Qt::NoModifier, "\r");
  }};
  heard_.end_on_command = true;
  EXPECT_EQ(DialogBoxParam(instance, MAKEINTRESOURCE(102), owner, RecordingProc, 9), IDOK);
  EXPECT_EQ(heard_.init, 9);
  EXPECT_EQ(title, "Query");
  EXPECT_EQ(edit_class, "EDIT");
  EXPECT_EQ(animation_class, "SysAnimate32");
  sys::SetLastError(0);
  EXPECT_EQ(DialogBoxParam(instance, MAKEINTRESOURCE(999), owner, RecordingProc, 0), -1);
  EXPECT_NE(sys::GetLastError(), 0u);
  g_idle_steps.clear();
}

}  // namespace
}  // namespace kelto::ui::testing

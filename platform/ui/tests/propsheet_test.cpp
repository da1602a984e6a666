// Property sheets: three pages, the PSN_ notifications in order as pages
// are shown, left and applied; a page whose data are not valid keeps the
// sheet open on it; Cancel resets every page made; the tab control beneath.
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/tests/dialog_fixture.h"

namespace kelto::ui::testing {
namespace {

struct Event {
  int page;
  UINT code;
  bool operator==(const Event&) const = default;
};

struct Pages {
  std::vector<Event> events;
  int refuse_apply = -1;  // this page answers PSN_APPLY with PSNRET_INVALID once
  int refuse_leave = -1;  // this page keeps itself on PSN_KILLACTIVE once
  std::vector<int> initialised;
};
Pages* g_pages = nullptr;

INT_PTR PageProc(HWND hwnd, UINT message, WPARAM, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    const auto* psp = reinterpret_cast<const PROPSHEETPAGE*>(lparam);
    SetWindowLongPtr(hwnd, DWLP_USER, psp->lParam);
    g_pages->initialised.push_back(static_cast<int>(psp->lParam));
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  const int page = static_cast<int>(GetWindowLongPtr(hwnd, DWLP_USER));
  const auto* nm = reinterpret_cast<const NMHDR*>(lparam);
  g_pages->events.push_back({page, nm->code});
  LONG_PTR result = 0;
  if (nm->code == PSN_APPLY && page == g_pages->refuse_apply) {
    g_pages->refuse_apply = -1;
    result = PSNRET_INVALID;
  }
  if (nm->code == PSN_KILLACTIVE && page == g_pages->refuse_leave) {
    g_pages->refuse_leave = -1;
    result = TRUE;
  }
  SetWindowLongPtr(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

std::vector<std::function<void(HWND)>> g_steps;
LRESULT IdleOwner(HWND, UINT, WPARAM, LPARAM dialog) {
  if (!g_steps.empty()) {
    auto step = g_steps.front();
    g_steps.erase(g_steps.begin());
    step(reinterpret_cast<HWND>(dialog));
  }
  return 0;
}

class PropSheetTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    pages_ = Pages{};
    g_pages = &pages_;
    for (int i = 0; i < 3; ++i) {
      templates_.emplace_back(WS_POPUP | WS_CAPTION, RECT{0, 0, 180, 90 + 10 * i},
                              "Page " + std::to_string(i));
      templates_.back()
          .Item(SS_LEFT, {5, 7, 60, 15}, 600, kClassStatic, "&Value:")
          .Item(WS_BORDER | WS_TABSTOP, {65, 5, 170, 17}, 100, kClassEdit, "")
          .Item(BS_AUTOCHECKBOX | WS_TABSTOP, {5, 25, 170, 35}, 101, kClassButton, "&Option");
    }
    for (int i = 0; i < 3; ++i) {
      PROPSHEETPAGE p{};
      p.dwSize = sizeof p;
      p.dwFlags = PSP_DLGINDIRECT | (i == 2 ? PSP_USETITLE : 0);
      p.pResource = templates_[i].get();
      p.pszTitle = "Third";
      p.pfnDlgProc = PageProc;
      p.lParam = i;
      psp_[i] = p;
    }
  }
  void TearDown() override {
    g_pages = nullptr;
    g_steps.clear();
    UiTest::TearDown();
  }
  PROPSHEETHEADER Header(HWND owner, DWORD flags = 0) {
    PROPSHEETHEADER h{};
    h.dwSize = sizeof h;
    h.dwFlags = PSH_PROPSHEETPAGE | flags;
    h.hwndParent = owner;
    h.pszCaption = "Options";
    h.nPages = 3;
    h.ppsp = psp_;
    return h;
  }
  static void Press(HWND sheet, int id) { SendMessage(GetDlgItem(sheet, id), BM_CLICK, 0, 0); }

  Pages pages_;
  std::vector<TemplateBuilder> templates_;
  PROPSHEETPAGE psp_[3]{};
};

TEST_F(PropSheetTest, NotificationsComeInOrderAndAnInvalidPageKeepsTheSheetOpen) {
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  std::vector<std::string> tabs;
  bool apply_enabled_at_start = true, apply_enabled_after_change = false;
  bool open_after_refusal = false;
  int current_after_refusal = -1;
  g_steps = {
      [&](HWND sheet) {
        HWND tab = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETTABCONTROL, 0, 0));
        for (int i = 0; i < SendMessage(tab, TCM_GETITEMCOUNT, 0, 0); ++i) {
          char text[32];
          TCITEM item{};
          item.mask = TCIF_TEXT;
          item.pszText = text;
          item.cchTextMax = sizeof text;
          SendMessage(tab, TCM_GETITEM, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
          tabs.push_back(text);
        }
        apply_enabled_at_start = IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW));
        // Visiting the pages from the last to the first.
        SendMessage(sheet, PSM_SETCURSEL, 2, 0);
        SendMessage(sheet, PSM_SETCURSEL, 1, 0);
        SendMessage(sheet, PSM_CHANGED,
                    static_cast<WPARAM>(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)), 0);
        apply_enabled_after_change = IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW));
        pages_.refuse_apply = 2;
        Press(sheet, IDOK);
        open_after_refusal = IsWindowVisible(sheet);
        HWND current = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
        current_after_refusal = static_cast<int>(GetWindowLongPtr(current, DWLP_USER));
      },
      // Enter in the page's edit presses the sheet's OK.
      [&](HWND sheet) {
        HWND page = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
        SendMessage(sheet, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(page, 100)), TRUE);
        KeyEvent(sheet, QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        KeyEvent(sheet, QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r");
      }};
  const PROPSHEETHEADER h = Header(owner);
  EXPECT_EQ(PropertySheet(&h), 1);
  EXPECT_EQ(tabs, (std::vector<std::string>{"Page 0", "Page 1", "Third"}));
  EXPECT_FALSE(apply_enabled_at_start);
  EXPECT_TRUE(apply_enabled_after_change);
  EXPECT_TRUE(open_after_refusal);
  EXPECT_EQ(current_after_refusal, 2);
  EXPECT_EQ(pages_.initialised, (std::vector<int>{0, 2, 1}));  // made when first shown
  const std::vector<Event> want = {
      {0, PSN_SETACTIVE},
      {0, PSN_KILLACTIVE}, {2, PSN_SETACTIVE},
      {2, PSN_KILLACTIVE}, {1, PSN_SETACTIVE},
      // OK: leave the page, then apply every page made, in page order; page
      // 2 refuses and is shown.
      {1, PSN_KILLACTIVE}, {0, PSN_APPLY}, {1, PSN_APPLY}, {2, PSN_APPLY}, {2, PSN_SETACTIVE},
      // OK again, from the keyboard: every page applies.
      {2, PSN_KILLACTIVE}, {0, PSN_APPLY}, {1, PSN_APPLY}, {2, PSN_APPLY},
  };
  EXPECT_EQ(pages_.events, want);
  EXPECT_TRUE(IsWindowEnabled(owner));
}

TEST_F(PropSheetTest, APageThatKeepsItselfStopsTheMoveAndCancelResetsThePagesMade) {
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  LRESULT moved = -1;
  int still = -1;
  g_steps = {[&](HWND sheet) {
    pages_.refuse_leave = 0;
    moved = SendMessage(sheet, PSM_SETCURSEL, 1, 0);
    HWND current = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    still = static_cast<int>(GetWindowLongPtr(current, DWLP_USER));
    // A click on the tab is refused the same way.
    pages_.refuse_leave = 0;
    HWND tab = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETTABCONTROL, 0, 0));
    RECT r;
    SendMessage(tab, TCM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r));
    SendMessage(tab, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    EXPECT_EQ(SendMessage(tab, TCM_GETCURSEL, 0, 0), 0);
    SendMessage(tab, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    EXPECT_EQ(SendMessage(tab, TCM_GETCURSEL, 0, 0), 2);
    KeyEvent(sheet, QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b");
    KeyEvent(sheet, QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier, "\x1b");
  }};
  const PROPSHEETHEADER h = Header(owner, PSH_NOAPPLYNOW | PSH_HASHELP);
  EXPECT_EQ(PropertySheet(&h), 0);
  EXPECT_EQ(moved, FALSE);
  EXPECT_EQ(still, 0);
  const std::vector<Event> want = {
      {0, PSN_SETACTIVE}, {0, PSN_KILLACTIVE}, {0, PSN_KILLACTIVE}, {0, PSN_KILLACTIVE},
      {2, PSN_SETACTIVE}, {2, PSN_QUERYCANCEL}, {0, PSN_RESET}, {2, PSN_RESET},
  };
  EXPECT_EQ(pages_.events, want);
  // A header that is too short, or without pages, is refused.
  PROPSHEETHEADER bad = Header(owner);
  bad.dwSize = 8;
  EXPECT_EQ(PropertySheet(&bad), -1);
  bad = Header(owner);
  bad.nPages = 0;
  EXPECT_EQ(PropertySheet(&bad), -1);
}

}  // namespace
}  // namespace kelto::ui::testing

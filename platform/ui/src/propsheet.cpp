// Property sheets: the sheet dialog (tab control, OK, Cancel, Apply, Help),
// its pages made as child dialogs when first shown, and the PSN_
// notifications and PSM_ messages between them.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

// A page as CreatePropertySheetPage hands it out: the caller's record,
// copied.
struct kelto::ui::HPROPSHEETPAGE__ {
  // A memberwise copy, so its pointers still lead to the caller's strings and template. Page
  // dialogs and callbacks get the address of this record, which therefore has to live as long as
  // the page.
  kelto::ui::PROPSHEETPAGE psp{};
};

namespace kelto::ui {
namespace {

constexpr short kMargin = 4;  // dialog units around the tab control
constexpr short kButtonW = 50, kButtonH = 14, kGap = 4;
constexpr short kTabRow = 14;  // the tabs' row in dialog units

// One entry per tab, in tab order: the index into Sheet::pages is also the tab's index, so both
// lists have to be changed together.
struct Page {
  HPROPSHEETPAGE handle = nullptr;  // owned by the sheet
  // Null until ShowPage first shows the page; NotifyPage skips such pages.
  HWND hwnd = nullptr;              // the page's dialog, once made
  DialogTemplateInfo tmpl;
  std::string title;
};

// PropertySheet builds this object, WM_INITDIALOG moves it into Sheets(), and WM_NCDESTROY takes
// it out and frees it.
struct Sheet {
  PROPSHEETHEADER header{};
  std::vector<Page> pages;
  // Index into pages, or -1 while none is selected; PSM_REMOVEPAGE shifts it when an earlier page
  // goes.
  int current = -1;
  bool changed = false;
  // Decides in Finish whether the window is destroyed or its modal loop ended.
  bool modeless = false;
  short width = 0, height = 0;  // the largest page, dialog units
};

// One map per thread, so no lock is needed, but a sheet can be found only from the thread that ran
// its WM_INITDIALOG.
std::map<HWND, std::unique_ptr<Sheet>>& Sheets() {
  thread_local std::map<HWND, std::unique_ptr<Sheet>> sheets;
  return sheets;
}

// Null once WM_NCDESTROY has dropped the entry. Page procedures and callbacks may close the sheet,
// so a Sheet pointer held across a call into them has to be fetched again through here.
Sheet* SheetOf(HWND hwnd) {
  auto it = Sheets().find(hwnd);
  return it == Sheets().end() ? nullptr : it->second.get();
}

// A page's template, shaped as a child of the sheet.
bool PreparePage(Page* page) {
  const PROPSHEETPAGE& psp = page->handle->psp;
  // With PSP_DLGINDIRECT the template comes from memory at pResource; otherwise a null is passed
  // there and the module and template name decide.
  if (!LoadDialogTemplate(psp.hInstance, psp.pszTemplate,
                          (psp.dwFlags & PSP_DLGINDIRECT) ? psp.pResource : nullptr, &page->tmpl))
    return false;
  DialogTemplateInfo& t = page->tmpl;
  // The frame and popup styles would make the page a window of its own. WS_VISIBLE goes too, so
  // that the page stays hidden until ShowPage has placed it.
  t.style = (t.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_VISIBLE |
                         DS_MODALFRAME | DS_CENTER)) |
            WS_CHILD | DS_CONTROL;
  // Lets Tab key navigation go down into the page's controls instead of treating the page as a
  // single control.
  t.ex_style |= WS_EX_CONTROLPARENT;
  page->title = (psp.dwFlags & PSP_USETITLE) && psp.pszTitle ? psp.pszTitle : t.title;
  return true;
}

// Returns the page's answer, or 0 for a page without a dialog. Callers read 0 as consent, so a
// page that was never shown can't block OK, Apply or Cancel.
LRESULT NotifyPage(HWND sheet, const Page& page, UINT code, LPARAM lparam = 0) {
  if (page.hwnd == nullptr) return 0;
  PSHNOTIFY pn{};
  pn.hdr = NMHDR{sheet, 0, code};
  pn.lParam = lparam;
  return SendMessage(page.hwnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&pn));
}

HWND Tab(HWND sheet) { return GetDlgItem(sheet, kSheetTabId); }

// Makes (once) and shows page `index`, hiding the one shown.
void ShowPage(HWND sheet, int index) {
  Sheet* s = SheetOf(sheet);
  if (s == nullptr || index < 0 || index >= static_cast<int>(s->pages.size())) return;
  if (s->current >= 0 && s->current != index && s->pages[s->current].hwnd != nullptr)
    ShowWindow(s->pages[s->current].hwnd, SW_HIDE);
  // Set before the page is made, so that a PSM_ message sent during its creation already sees the
  // new index, though the page's hwnd is still null then.
  s->current = index;
  SendMessage(Tab(sheet), TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
  Page& page = s->pages[index];
  if (page.hwnd == nullptr) {
    PROPSHEETPAGE& psp = page.handle->psp;
    if ((psp.dwFlags & PSP_USECALLBACK) && psp.pfnCallback != nullptr)
      psp.pfnCallback(nullptr, PSPCB_CREATE, &psp);
    // The page's WM_INITDIALOG gets the address of the sheet's own copy of the record, not of the
    // caller's.
    HWND made = DialogFromInfo(page.tmpl, psp.hInstance, sheet, psp.pfnDlgProc,
                               reinterpret_cast<LPARAM>(&psp), false);
    // Making the dialog runs the page's code, which may close the sheet or add pages. Adding can
    // move the vector's elements, so the reference taken above is not used again and the page is
    // reached by index.
    s = SheetOf(sheet);
    if (s == nullptr) return;
    s->pages[index].hwnd = made;
    if (made == nullptr) return;
    // In the tab order right after the tabs.
    SetWindowPos(made, Tab(sheet), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  HWND hwnd = s->pages[index].hwnd;
  RECT area;
  GetWindowRect(Tab(sheet), &area);
  POINT origin{area.left, area.top};
  ScreenToClient(sheet, &origin);
  // Moves the tab control's screen rectangle into the sheet's client coordinates, keeping its
  // size. With the client area starting at (100,120) on screen, a control at (110,150)-(410,350)
  // becomes (10,30)-(310,230).
  area = RECT{origin.x, origin.y, origin.x + area.right - area.left, origin.y + area.bottom - area.top};
  // FALSE turns the control's window rectangle into the display area below the tabs, which the
  // page then fills whatever size its template had.
  SendMessage(Tab(sheet), TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  SetWindowPos(hwnd, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  // Sent while a newly chosen page is still hidden, so that it can update its controls before they
  // are seen.
  NotifyPage(sheet, s->pages[index], PSN_SETACTIVE);
  ShowWindow(hwnd, SW_SHOW);
}

// Leaves the current page: false when it keeps itself (its data are not
// valid).
bool LeavePage(HWND sheet) {
  Sheet* s = SheetOf(sheet);
  if (s == nullptr || s->current < 0) return true;
  return NotifyPage(sheet, s->pages[s->current], PSN_KILLACTIVE) == 0;
}

// OK (ok) or Apply: false keeps the sheet open.
bool Apply(HWND sheet, bool ok) {
  // The current page validates first; if it refuses, no page has been told to apply anything.
  if (!LeavePage(sheet)) return false;
  Sheet* s = SheetOf(sheet);
  if (s == nullptr) return false;
  for (size_t i = 0; i < s->pages.size(); ++i) {
    const LRESULT r = NotifyPage(sheet, s->pages[i], PSN_APPLY, ok ? TRUE : FALSE);
    s = SheetOf(sheet);
    if (s == nullptr) return false;
    // Brings up the page that refused so the user can correct it. Pages before it have already
    // applied their data, and this is not undone.
    if (r == PSNRET_INVALID) {
      ShowPage(sheet, static_cast<int>(i));
      return false;
    }
    if (r == PSNRET_INVALID_NOCHANGEPAGE) {
      // LeavePage has already sent PSN_KILLACTIVE to the current page, which stays in front, so it
      // is told that it is active again.
      if (s->current >= 0) NotifyPage(sheet, s->pages[s->current], PSN_SETACTIVE);
      return false;
    }
  }
  s->changed = false;
  // The button is absent with PSH_NOAPPLYNOW, hence the test.
  if (HWND apply = GetDlgItem(sheet, ID_APPLY_NOW)) EnableWindow(apply, FALSE);
  return true;
}

// The result matters only to a modal sheet; a modeless one is destroyed at once, and WM_NCDESTROY
// then frees its Sheet.
void Finish(HWND sheet, INT_PTR result) {
  Sheet* s = SheetOf(sheet);
  if (s == nullptr) return;
  if (s->modeless) {
    DestroyWindow(sheet);
  } else {
    EndDialog(sheet, result);
  }
}

// Frees the page handles, which Sheet's destructor does not do. Each callback runs before its
// record is deleted, also for pages whose dialog was never made, and the cleared handle keeps a
// second call from freeing it twice.
void Release(Sheet& s) {
  for (Page& page : s.pages) {
    if (page.handle == nullptr) continue;
    PROPSHEETPAGE& psp = page.handle->psp;
    if ((psp.dwFlags & PSP_USECALLBACK) && psp.pfnCallback != nullptr)
      psp.pfnCallback(nullptr, PSPCB_RELEASE, &psp);
    DestroyPropertySheetPage(page.handle);
    page.handle = nullptr;
  }
}

// A dialog procedure's return value only says that the message was handled; the sender's result
// travels in DWLP_MSGRESULT. It is stored as the last step, after any nested messages have run.
INT_PTR Answer(HWND sheet, LONG_PTR value) {
  SetWindowLongPtr(sheet, DWLP_MSGRESULT, value);
  return TRUE;
}

// A handle, when given, wins over the index, and an unknown one yields -1 without falling back to
// it. The index is unsigned, so a caller's -1 becomes a huge value and fails the range test.
int IndexOf(const Sheet& s, WPARAM index, LPARAM handle) {
  if (handle != 0) {
    for (size_t i = 0; i < s.pages.size(); ++i) {
      if (reinterpret_cast<LPARAM>(s.pages[i].handle) == handle) return static_cast<int>(i);
    }
    return -1;
  }
  return index < s.pages.size() ? static_cast<int>(index) : -1;
}

INT_PTR SheetProc(HWND sheet, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* pending = reinterpret_cast<std::unique_ptr<Sheet>*>(lparam);
    Sheet* s = pending->get();
    // Empties PropertySheet's own pointer, which is how that function learns that ownership has
    // passed. The object itself does not move, so s stays valid.
    Sheets()[sheet] = std::move(*pending);
    HWND tab = Tab(sheet);
    for (size_t i = 0; i < s->pages.size(); ++i) {
      TCITEM item{};
      item.mask = TCIF_TEXT;
      item.pszText = const_cast<char*>(s->pages[i].title.c_str());
      SendMessage(tab, TCM_INSERTITEM, i, reinterpret_cast<LPARAM>(&item));
    }
    if (HWND apply = GetDlgItem(sheet, ID_APPLY_NOW)) EnableWindow(apply, FALSE);
    const PROPSHEETHEADER& h = s->header;
    if ((h.dwFlags & PSH_USECALLBACK) && h.pfnCallback != nullptr)
      h.pfnCallback(sheet, PSCB_INITIALIZED, 0);
    s = SheetOf(sheet);
    if (s == nullptr) return FALSE;
    // The first page is the fallback for a title that matches nothing or an index out of range:
    // nStartPage 5 with three pages opens page 0. If several pages share the title, the last one
    // wins.
    int start = 0;
    if (s->header.dwFlags & PSH_USEPSTARTPAGE) {
      for (size_t i = 0; i < s->pages.size(); ++i) {
        if (s->header.pStartPage && s->pages[i].title == s->header.pStartPage) start = static_cast<int>(i);
      }
    } else if (s->header.nStartPage < s->pages.size()) {
      start = static_cast<int>(s->header.nStartPage);
    }
    ShowPage(sheet, start);
    return TRUE;
  }
  Sheet* s = SheetOf(sheet);
  // Messages that come before WM_INITDIALOG or after WM_NCDESTROY have no Sheet and are left to
  // default handling.
  if (s == nullptr) return FALSE;
  switch (message) {
    case WM_NCDESTROY: {
      auto it = Sheets().find(sheet);
      if (it != Sheets().end()) {
        // The entry leaves the map before the release callbacks run, so a message they send to the
        // sheet finds no half-freed state.
        std::unique_ptr<Sheet> gone = std::move(it->second);
        Sheets().erase(it);
        Release(*gone);
      }
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK:
          if (Apply(sheet, true)) Finish(sheet, 1);
          return TRUE;
        case ID_APPLY_NOW:
          Apply(sheet, false);
          return TRUE;
        case IDCANCEL: {
          // A nonzero answer from the current page vetoes the cancel and the sheet stays open.
          if (s->current >= 0 && NotifyPage(sheet, s->pages[s->current], PSN_QUERYCANCEL))
            return TRUE;
          s = SheetOf(sheet);
          if (s == nullptr) return TRUE;
          for (size_t i = 0; i < s->pages.size() && SheetOf(sheet); ++i)
            NotifyPage(sheet, SheetOf(sheet)->pages[i], PSN_RESET);
          Finish(sheet, 0);
          return TRUE;
        }
        case IDHELP:
          if (s->current >= 0) NotifyPage(sheet, s->pages[s->current], PSN_HELP);
          return TRUE;
      }
      return FALSE;
    case WM_NOTIFY: {
      const auto* nm = reinterpret_cast<const NMHDR*>(lparam);
      if (nm == nullptr || nm->idFrom != static_cast<UINT_PTR>(kSheetTabId)) return FALSE;
      // TRUE forbids the tab change, so LeavePage's answer is inverted.
      if (nm->code == TCN_SELCHANGING) return Answer(sheet, LeavePage(sheet) ? FALSE : TRUE);
      // The control has already moved its selection, and the old page agreed during
      // TCN_SELCHANGING, so it isn't asked again here.
      if (nm->code == TCN_SELCHANGE)
        ShowPage(sheet, static_cast<int>(SendMessage(Tab(sheet), TCM_GETCURSEL, 0, 0)));
      return Answer(sheet, 0);
    }
    case PSM_SETCURSEL: {
      const int index = IndexOf(*s, wparam, lparam);
      if (index < 0) return Answer(sheet, FALSE);
      // Selecting the page already shown skips the question but still runs ShowPage, so that page
      // gets PSN_SETACTIVE again.
      if (index != s->current && !LeavePage(sheet)) return Answer(sheet, FALSE);
      ShowPage(sheet, index);
      return Answer(sheet, TRUE);
    }
    case PSM_REMOVEPAGE: {
      const int index = IndexOf(*s, wparam, lparam);
      if (index < 0) return Answer(sheet, 0);
      // Taken out of the list before its window and record go, so that code run by their
      // destruction no longer finds the page there.
      Page page = std::move(s->pages[index]);
      s->pages.erase(s->pages.begin() + index);
      SendMessage(Tab(sheet), TCM_DELETEITEM, static_cast<WPARAM>(index), 0);
      if (page.hwnd != nullptr) DestroyWindow(page.hwnd);
      // A temporary sheet holding just this page lets Release do the callback and the freeing.
      Sheet single;
      single.pages.push_back(std::move(page));
      Release(single);
      s = SheetOf(sheet);
      if (s == nullptr) return Answer(sheet, 0);
      if (s->current == index) {
        s->current = -1;
        // Shows the page that slid into the gap, or the new last one: removing page 2 of pages 0
        // to 2 leaves two, and min(2, 1) picks page 1.
        if (!s->pages.empty()) ShowPage(sheet, std::min(index, static_cast<int>(s->pages.size()) - 1));
      } else if (s->current > index) {
        --s->current;
      }
      return Answer(sheet, 0);
    }
    case PSM_ADDPAGE: {
      auto handle = reinterpret_cast<HPROPSHEETPAGE>(lparam);
      if (handle == nullptr) return Answer(sheet, FALSE);
      Page page;
      page.handle = handle;
      // On failure the sheet has not taken the handle, and it stays with the sender; after the
      // push below, the sheet owns it.
      if (!PreparePage(&page)) return Answer(sheet, FALSE);
      s->pages.push_back(std::move(page));
      TCITEM item{};
      item.mask = TCIF_TEXT;
      // Read from the stored page, since the local one was emptied by the move.
      item.pszText = const_cast<char*>(s->pages.back().title.c_str());
      SendMessage(Tab(sheet), TCM_INSERTITEM, s->pages.size() - 1, reinterpret_cast<LPARAM>(&item));
      return Answer(sheet, TRUE);
    }
    case PSM_CHANGED:
      s->changed = true;
      if (HWND apply = GetDlgItem(sheet, ID_APPLY_NOW)) EnableWindow(apply, TRUE);
      return Answer(sheet, 0);
    case PSM_UNCHANGED:
      s->changed = false;
      if (HWND apply = GetDlgItem(sheet, ID_APPLY_NOW)) EnableWindow(apply, FALSE);
      return Answer(sheet, 0);
    case PSM_APPLY:
      return Answer(sheet, Apply(sheet, false) ? TRUE : FALSE);
    case PSM_CANCELTOCLOSE:
      // Only the text changes: the button keeps IDCANCEL, so pressing it still asks
      // PSN_QUERYCANCEL and sends PSN_RESET.
      SetDlgItemText(sheet, IDCANCEL, "Close");
      if (HWND ok = GetDlgItem(sheet, IDOK)) EnableWindow(ok, FALSE);
      return Answer(sheet, 0);
    case PSM_SETTITLE:
      SetWindowText(sheet, reinterpret_cast<const char*>(lparam));
      return Answer(sheet, 0);
    case PSM_PRESSBUTTON: {
      // Indexed by wparam: 3 presses OK, 4 Apply, 5 Cancel and 6 Help. Values 0 to 2 have no
      // button on this sheet and are ignored.
      const int ids[] = {0, 0, 0, IDOK, ID_APPLY_NOW, IDCANCEL, IDHELP};
      if (wparam < 3 || wparam > 6) return Answer(sheet, 0);
      const int id = ids[wparam];
      // Posted, not sent, so that the page asking for the press returns from its own call before
      // the sheet may close.
      PostMessage(sheet, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                  reinterpret_cast<LPARAM>(GetDlgItem(sheet, id)));
      return Answer(sheet, 0);
    }
    case PSM_GETTABCONTROL:
      return Answer(sheet, reinterpret_cast<LONG_PTR>(Tab(sheet)));
    case PSM_GETCURRENTPAGEHWND:
      return Answer(sheet, s->current >= 0 ? reinterpret_cast<LONG_PTR>(s->pages[s->current].hwnd) : 0);
    case PSM_ISDIALOGMESSAGE:
      // Lets a caller that runs its own message loop for a modeless sheet pass keyboard messages
      // through it; TRUE means that the message has been used up.
      return Answer(sheet, IsDialogMessage(sheet, reinterpret_cast<MSG*>(lparam)));
  }
  return FALSE;
}

// The sheet's own template: the tab control over the largest page, then the
// buttons along the bottom, right-aligned.
DialogTemplateInfo SheetTemplate(const Sheet& s) {
  DialogTemplateInfo t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Sans Serif";
  const PROPSHEETHEADER& h = s.header;
  t.title = h.pszCaption ? h.pszCaption : "";
  if ((h.dwFlags & PSH_PROPTITLE) && !t.title.empty()) t.title = "Properties for " + t.title;
  // All sizes here are in dialog units. A largest page of 200 by 100 gives a tab control of 208 by
  // 122 and a sheet of 216 by 148.
  const short tab_w = static_cast<short>(s.width + 8);
  const short tab_h = static_cast<short>(s.height + kTabRow + 8);
  const short width = static_cast<short>(tab_w + 2 * kMargin);
  t.rect = RECT{0, 0, width, kMargin + tab_h + kGap + kButtonH + kMargin};
  DialogItemInfo tab;
  tab.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP;
  tab.rect = RECT{kMargin, kMargin, kMargin + tab_w, kMargin + tab_h};
  tab.id = kSheetTabId;
  tab.class_name = WC_TABCONTROL;
  // Added first, so that the tabs come before the buttons in the tab order.
  t.items.push_back(tab);
  struct B {
    int id;
    const char* text;
    DWORD style;
  };
  std::vector<B> buttons = {{IDOK, "OK", BS_DEFPUSHBUTTON | WS_GROUP}, {IDCANCEL, "Cancel", 0}};
  if (!(h.dwFlags & PSH_NOAPPLYNOW)) buttons.push_back({ID_APPLY_NOW, "&Apply", 0});
  if (h.dwFlags & PSH_HASHELP) buttons.push_back({IDHELP, "Help", 0});
  // Left edge of the first button, chosen so that the last one ends at the right margin. With a
  // width of 216 and three buttons, x is 216 - 4 - 150 - 8 = 54, and the buttons start at 54, 108
  // and 162, ending at 212.
  short x = static_cast<short>(width - kMargin - buttons.size() * kButtonW - (buttons.size() - 1) * kGap);
  const short y = static_cast<short>(kMargin + tab_h + kGap);
  for (const B& b : buttons) {
    DialogItemInfo item;
    item.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | b.style;
    item.rect = RECT{x, y, x + kButtonW, y + kButtonH};
    item.id = static_cast<WORD>(b.id);
    item.class_name = "BUTTON";
    item.title = b.text;
    t.items.push_back(item);
    x = static_cast<short>(x + kButtonW + kGap);
  }
  return t;
}

}  // namespace

HPROPSHEETPAGE CreatePropertySheetPage(const PROPSHEETPAGE* page) {
  // A smaller record would make the copy below read past its end. A larger one is accepted, and
  // only the part known here is copied.
  if (page == nullptr || page->dwSize < sizeof(PROPSHEETPAGE)) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* handle = new HPROPSHEETPAGE__;
  handle->psp = *page;
  return handle;
}

// Frees the record without calling the page's callback; PSPCB_RELEASE is sent by Release.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (page == nullptr) return FALSE;
  delete page;
  return TRUE;
}

// Returns -1 on failure, the window handle for a modeless sheet, and otherwise the modal result,
// which Finish sets to 1 for OK and 0 for Cancel.
INT_PTR PropertySheet(const PROPSHEETHEADER* header) {
  if (header == nullptr || header->dwSize < sizeof(PROPSHEETHEADER) || header->nPages == 0) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto s = std::make_unique<Sheet>();
  s->header = *header;
  s->modeless = header->dwFlags & PSH_MODELESS;
  for (UINT i = 0; i < header->nPages; ++i) {
    Page page;
    if (header->dwFlags & PSH_PROPSHEETPAGE) {
      // Steps by the size the caller declared in the first record, not by sizeof, so an array of
      // larger records is still walked correctly.
      const auto* psp = reinterpret_cast<const PROPSHEETPAGE*>(
          reinterpret_cast<const uint8_t*>(header->ppsp) + i * header->ppsp->dwSize);
      page.handle = CreatePropertySheetPage(psp);
    } else {
      page.handle = header->phpage[i];
    }
    if (page.handle == nullptr || !PreparePage(&page)) {
      // Frees the pages taken so far. The failing one is not in the list yet, so it is destroyed
      // separately, and only if it was made here; a handle from phpage stays with the caller. The
      // error is set last so that the cleanup can't overwrite it.
      Release(*s);
      if (page.handle != nullptr && (header->dwFlags & PSH_PROPSHEETPAGE))
        DestroyPropertySheetPage(page.handle);
      sys::SetLastError(ERROR_INVALID_DATA);
      return -1;
    }
    // The sheet is sized once, for the largest of these pages; pages added later by PSM_ADDPAGE
    // don't enlarge it.
    s->width = static_cast<short>(std::max<LONG>(s->width, page.tmpl.rect.right - page.tmpl.rect.left));
    s->height = static_cast<short>(std::max<LONG>(s->height, page.tmpl.rect.bottom - page.tmpl.rect.top));
    s->pages.push_back(std::move(page));
  }
  const DialogTemplateInfo t = SheetTemplate(*s);
  // Copied now because s is empty once WM_INITDIALOG has taken the Sheet.
  const bool modeless = s->modeless;
  HWND sheet = DialogFromInfo(t, header->hInstance, header->hwndParent, SheetProc,
                              reinterpret_cast<LPARAM>(&s), !modeless);
  if (s) Release(*s);  // never reached WM_INITDIALOG
  if (sheet == nullptr) return -1;
  if (modeless) {
    // A modeless sheet returns at once and depends on the caller's message loop; it lives until
    // Finish or the caller destroys its window.
    ShowWindow(sheet, SW_SHOW);
    return reinterpret_cast<INT_PTR>(sheet);
  }
  return RunModalDialog(sheet);
}

}  // namespace kelto::ui

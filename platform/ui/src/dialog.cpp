// The dialog manager: templates read and turned into windows, dialog units,
// the modal loop, IsDialogMessage's keyboard interface (Tab and groups,
// arrows, mnemonics, Enter and Escape), DefDlgProc, the dialog-item helpers
// and message boxes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/menu.h"
#include "platform/ui/src/controls_internal.h"
#include "platform/ui/src/internal.h"

namespace kelto::ui {
namespace {

// ---------------------------------------------------------------------------
// Reading templates.

class TemplateReader {
 public:
  // The bytes are only borrowed, so they must outlive the reader. Strings and creation data read
  // from them are copied out.
  TemplateReader(const uint8_t* bytes, size_t size) : p_(bytes), size_(size) {}
  // A failed read is remembered, so a caller can read a run of fields and check once at the end.
  bool ok() const { return ok_; }
  size_t at() const { return at_; }

  // Reads a little-endian word: bytes 34 12 give 0x1234. A read past the end yields 0, leaves the
  // position alone and fails every later read.
  WORD Word() {
    if (!ok_ || size_ - at_ < 2) {
      ok_ = false;
      return 0;
    }
    const WORD v = static_cast<WORD>(p_[at_] | (p_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  DWORD Dword() {
    // The low half is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    const DWORD lo = Word();
    return lo | (static_cast<DWORD>(Word()) << 16);
  }
  // A 16-bit string as 1252 text. The layer's own writers put each 1252
  // byte in a word as it is; a template written as UTF-16 elsewhere has the
  // characters 1252 keeps at 0x80-0x9F (quotes, dashes, the euro) above 255,
  // and they come back as those bytes. Other characters have no 1252 form.
  std::string String() {
    std::string out;
    for (;;) {
      const WORD c = Word();
      // Text cut off before its terminator is still returned; only ok() tells it from a complete
      // string.
      if (!ok_ || c == 0) return out;
      out += c <= 0xFF ? static_cast<char>(c) : From16(c);
    }
  }
  // Finds the byte by trying the whole 0x80-0x9F range: the euro, 0x20AC, comes back as 0x80. What
  // matches nothing becomes a question mark.
  static char From16(WORD c) {
    for (unsigned b = 0x80; b <= 0x9F; ++b) {
      if (sys::UnicodeFrom1252(static_cast<unsigned char>(b)) == c) return static_cast<char>(b);
    }
    return '?';
  }
  // A name field: none (0), an ordinal (0xFFFF and a number) or a string.
  void Name(std::string* text, WORD* ordinal) {
    // The start is kept because a first word that is neither 0 nor 0xFFFF is already the string's
    // first character, and must be read again.
    const size_t start = at_;
    const WORD first = Word();
    // On a failed read or an absent name both outputs keep what the caller put there, so callers
    // start them empty and 0.
    if (!ok_) return;
    if (first == 0) return;
    if (first == 0xFFFF) {
      *ordinal = Word();
      return;
    }
    at_ = start;
    *text = String();
  }
  void Align4() {
    // Alignment counts from the start of the template, not from the memory address: position 5
    // moves to 8, and 8 stays. The cap at size_ keeps the subtraction in Word() and Bytes() from
    // wrapping.
    const size_t aligned = (at_ + 3) & ~size_t{3};
    // The last item may end without its padding.
    at_ = std::min(aligned, size_);
  }
  // Takes all n bytes or none; a count larger than what is left fails the reader without touching
  // the output.
  void Bytes(size_t n, std::vector<uint8_t>* out) {
    if (!ok_ || size_ - at_ < n) {
      ok_ = false;
      return;
    }
    out->assign(p_ + at_, p_ + at_ + n);
    at_ += n;
  }

 private:
  const uint8_t* p_;
  size_t size_;
  // Never exceeds size_; the bounds checks subtract one from the other and depend on it.
  size_t at_ = 0;
  // Goes from true to false once and is not set back.
  bool ok_ = true;
};

// Gives null for an unknown ordinal. The parser then falls back to the ordinary dialog class for
// the dialog itself, but rejects the template for an item.
const char* StandardClass(WORD ordinal) {
  switch (ordinal) {
    case kClassButton: return "BUTTON";
    case kClassEdit: return "EDIT";
    case kClassStatic: return "STATIC";
    case kClassListBox: return "LISTBOX";
    case kClassScrollBar: return "SCROLLBAR";
    case kClassComboBox: return "COMBOBOX";
  }
  return nullptr;
}

// Templates given only by address have no size: they are the caller's own
// memory, read up to their terminators within this bound.
constexpr size_t kUnboundedTemplate = size_t{1} << 24;

// ---------------------------------------------------------------------------
// Dialog records.

struct Dialog {
  HFONT font = nullptr;
  // True while this record must delete the font. Stock fonts and fonts received through WM_SETFONT
  // belong to others.
  bool own_font = false;
  int base_x = 8;  // dialog base units: average character width, and height
  int base_y = 16;
  int def_id = 0;  // the dialog's default button, 0 for none
  // The control that gets the focus when the dialog is shown or activated again. It may have been
  // destroyed meanwhile, so it is checked with IsWindow before use.
  HWND saved_focus = nullptr;
  bool modal = false;
  // Set by EndDialog. The window lives on until the modal loop sees this flag and destroys it.
  bool ended = false;
  INT_PTR result = 0;
};

// Each thread has its own table, so a dialog's record is found only on the thread that made it.
std::map<HWND, std::unique_ptr<Dialog>>& Dialogs() {
  thread_local std::map<HWND, std::unique_ptr<Dialog>> dialogs;
  return dialogs;
}

// The record goes away with WM_NCDESTROY. Code that sends a message and then needs the record must
// look it up again rather than keep the pointer.
Dialog* DialogOf(HWND hwnd) {
  auto it = Dialogs().find(hwnd);
  return it == Dialogs().end() ? nullptr : it->second.get();
}

// A window made of a dialog class that did not go through CreateDialog...
// gets its record on first use, with the system font.
Dialog& EnsureDialog(HWND hwnd) {
  auto& slot = Dialogs()[hwnd];
  // A fresh record has a null font and base units of 8 by 16 until WM_SETFONT measures a font for
  // it.
  if (!slot) slot = std::make_unique<Dialog>();
  return *slot;
}

// Averages the width of the 52 letters, rounding to nearest: a total of 338 pixels gives 338 / 26
// = 13, then (13 + 1) / 2 = 7, for a true average of 6.5.
void BaseUnitsOf(HFONT font, int* x, int* y) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE size{};
  GetTextExtentPoint(dc, kLetters, 52, &size);
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  // The font must be out of the device context before the caller may delete it.
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  *x = (size.cx / 26 + 1) / 2;
  *y = tm.tmHeight;
}

// A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height.
// With a base of 6 by 13, 40 units across are 60 pixels and 8 down are 13. Edges are converted
// rather than sizes, so controls that share an edge in the template still share it in pixels.
void ToPixels(const Dialog& d, RECT* r) {
  r->left = sys::MulDiv(r->left, d.base_x, 4);
  r->right = sys::MulDiv(r->right, d.base_x, 4);
  r->top = sys::MulDiv(r->top, d.base_y, 8);
  r->bottom = sys::MulDiv(r->bottom, d.base_y, 8);
}

// Every window keeps an image of its own size, so a template's rectangle
// (up to 32767 units a side, in a font of any size) is bounded in pixels
// before a window is made of it: larger than any screen, far smaller than
// the gigabytes such an image would take.
constexpr LONG kLargestSide = 8192;

// The top left corner stays. A negative size collapses to 0: left 10 and right 5 become 10 and 10.
void BoundSize(RECT* r) {
  r->right = r->left + std::clamp<LONG>(r->right - r->left, 0, kLargestSide);
  r->bottom = r->top + std::clamp<LONG>(r->bottom - r->top, 0, kLargestSide);
}

// With a message, the control can answer for that very key; without one it describes itself in
// general.
LRESULT DlgCode(HWND hwnd, MSG* msg = nullptr) {
  return SendMessage(hwnd, WM_GETDLGCODE, msg ? msg->wParam : 0, reinterpret_cast<LPARAM>(msg));
}

// True for a push button in either look, default or plain. Check boxes and radio buttons report
// neither flag.
bool IsPushButton(HWND hwnd) {
  return DlgCode(hwnd) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON);
}

// The children of a dialog in tab order (their z-order, which is template
// order).
// A child with WS_EX_CONTROLPARENT (a property sheet's page) stands for its
// own controls, in its place.
void AddControls(HWND parent, std::vector<HWND>* out, int depth) {
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    // The depth limit bounds the recursion; a container at the limit is listed as an ordinary
    // control instead of being opened.
    if ((GetWindowLongPtr(c, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) && depth < 8) {
      // A hidden page adds neither itself nor its controls, so Tab and mnemonics pass over pages
      // that are not showing.
      if (GetWindowLongPtr(c, GWL_STYLE) & WS_VISIBLE) AddControls(c, out, depth + 1);
      continue;
    }
    out->push_back(c);
  }
}

std::vector<HWND> Controls(HWND dialog) {
  std::vector<HWND> out;
  AddControls(dialog, &out, 0);
  return out;
}

// Whether a control can take the focus: its own visibility counts, so that
// a dialog not shown yet has its tab stops.
bool Usable(HWND c) {
  return (GetWindowLongPtr(c, GWL_STYLE) & WS_VISIBLE) && IsWindowEnabled(c);
}
DWORD StyleOf(HWND c) { return static_cast<DWORD>(GetWindowLongPtr(c, GWL_STYLE)); }

// The dialog a control belongs to: the nearest ancestor that is a dialog.
HWND ChildOfDialog(HWND dialog, HWND hwnd) {
  // Climbs from a window to the entry Controls() would list for it: a direct child of the dialog,
  // or of a WS_EX_CONTROLPARENT container inside it. Focus in the edit part of a combo box thus
  // counts as focus on the combo box. Gives null for the dialog itself or a window outside it.
  while (hwnd != nullptr) {
    HWND parent = GetParent(hwnd);
    if (parent == dialog) return hwnd;
    if (parent != nullptr && (GetWindowLongPtr(parent, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) &&
        IsChild(dialog, parent))
      return hwnd;
    hwnd = parent;
  }
  return nullptr;
}

// Moves the focus to a control as the dialog manager does: push buttons take
// over the default look while they have the focus, and an edit's text is
// selected when it is reached from the keyboard.
void DialogSetFocus(HWND dialog, HWND control, bool select_text) {
  if (control == nullptr) return;
  Dialog& d = EnsureDialog(dialog);
  HWND old = GetFocus();
  // Null when no default is set or its control does not exist, and then only the focused button
  // can carry the default look.
  HWND def = d.def_id ? GetDlgItem(dialog, d.def_id) : nullptr;
  const bool to_button = IsPushButton(control);
  // The button losing the focus drops the borrowed default look, unless it is the dialog's real
  // default. The flag test matters: BM_SETSTYLE sent to a radio button would turn it into a push
  // button.
  if (old != nullptr && old != control && IsChild(dialog, old) &&
      (DlgCode(old) & DLGC_DEFPUSHBUTTON) && old != def)
    SendMessage(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
  if (to_button) {
    // The real default gives up its look while another push button has the focus, so that two
    // buttons do not look like the Enter target.
    if (def != nullptr && def != control && (DlgCode(def) & DLGC_DEFPUSHBUTTON))
      SendMessage(def, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    if (DlgCode(control) & DLGC_UNDEFPUSHBUTTON)
      SendMessage(control, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  } else if (def != nullptr && (DlgCode(def) & DLGC_UNDEFPUSHBUTTON)) {
    // Focus has gone to something other than a push button, so Enter means the real default again
    // and its look is restored.
    SendMessage(def, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  }
  SetFocus(control);
  // The range 0 to -1 selects the whole text. Activation passes false for select_text, which keeps
  // the user's selection when coming back to the window.
  if (select_text && (DlgCode(control) & DLGC_HASSETSEL)) SendMessage(control, EM_SETSEL, 0, -1);
}

HWND FirstTabStop(HWND dialog) {
  for (HWND c : Controls(dialog)) {
    if (Usable(c) && (StyleOf(c) & WS_TABSTOP)) return c;
  }
  return nullptr;
}

// The mnemonic of a text: the character after a single "&".
char MnemonicOf(const std::string& text) {
  // In "Save && E&xit" the doubled ampersand is skipped as a literal one and the result is x. An
  // ampersand at the very end marks nothing.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '&') {
      if (text[i + 1] == '&') {
        ++i;
        continue;
      }
      return text[i + 1];
    }
  }
  return 0;
}

// For other classes the window text is content, so an ampersand typed into an edit must not become
// a mnemonic. A class name too long for the buffer is cut short and cannot match either name.
bool TextHasPrefix(HWND c) {
  char cls[16] = {};
  GetClassName(c, cls, sizeof cls);
  if (strcasecmp(cls, "STATIC") == 0) return !(StyleOf(c) & SS_NOPREFIX);
  return strcasecmp(cls, "BUTTON") == 0;
}

// Activates the control whose mnemonic is `ch`: a button is clicked, a label
// gives the focus to the next control that takes it.
bool Mnemonic(HWND dialog, char ch) {
  const std::vector<HWND> controls = Controls(dialog);
  const int want = sys::Upper1252(static_cast<unsigned char>(ch));
  HWND focus = ChildOfDialog(dialog, GetFocus());
  // The search starts just after the focused control and wraps round to it last, so pressing a
  // mnemonic shared by several controls steps through them. If the focus is on none of them it
  // starts at the first.
  size_t start = 0;
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i] == focus) start = i + 1;
  }
  for (size_t k = 0; k < controls.size(); ++k) {
    HWND c = controls[(start + k) % controls.size()];
    if (!Usable(c) || !TextHasPrefix(c)) continue;
    char text[256];
    GetWindowText(c, text, sizeof text);
    const char m = MnemonicOf(text);
    if (m == 0 || sys::Upper1252(static_cast<unsigned char>(m)) != want) continue;
    const LRESULT code = DlgCode(c);
    // A label cannot take the focus, so the search goes on from it, wrapping at the end, to the
    // first usable control that is not static.
    if (code & DLGC_STATIC) {
      for (size_t j = 1; j < controls.size(); ++j) {
        HWND next = controls[(start + k + j) % controls.size()];
        if (Usable(next) && !(DlgCode(next) & DLGC_STATIC)) {
          DialogSetFocus(dialog, next, true);
          return true;
        }
      }
      // The key counts as used even when the label has no control to hand the focus to.
      return true;
    }
    if (code & DLGC_BUTTON) {
      const DWORD type = StyleOf(c) & BS_TYPEMASK;
      // A group box has nothing to click, so a later control with the same letter still gets its
      // turn.
      if (type == BS_GROUPBOX) continue;
      // The focus moves first, so the click's handler finds the button focused and showing the
      // default look.
      DialogSetFocus(dialog, c, false);
      SendMessage(c, BM_CLICK, 0, 0);
      return true;
    }
    DialogSetFocus(dialog, c, true);
    return true;
  }
  return false;
}

// The id is cut to 16 bits to share wParam with the notification code. The control may be null, as
// when Escape is pressed in a dialog without a Cancel button.
void Command(HWND dialog, int id, WORD code, HWND control) {
  SendMessage(dialog, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
}

HFONT DialogFont(const DialogTemplateInfo& t, bool* own) {
  *own = false;
  // Stock fonts are reported as not owned; only a font created here is the caller's to delete.
  if (!t.has_font) return static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
  // Points become pixels at 96 per inch: 9 points give 12. The negative height asks for that
  // character height, without the internal leading.
  HFONT f = CreateFont(-sys::MulDiv(t.point_size, 96, 72), 0, 0, 0, FW_NORMAL, 0, 0, 0,
                       DEFAULT_CHARSET, 0, 0, 0, VARIABLE_PITCH | FF_SWISS, t.face.c_str());
  if (f == nullptr) return static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
  *own = true;
  return f;
}

HWND MakeDialog(const DialogTemplateInfo& t, HINSTANCE instance, HWND owner, DLGPROC proc,
                LPARAM param, bool modal) {
  // The font is measured before the first window exists.
  EnsureApplication();
  // The template names its window classes, so they have to be registered before any window is
  // created from it.
  RegisterBuiltInClasses();
  // The record exists before the window because the window's pixel size depends on the measured
  // font.
  auto d = std::make_unique<Dialog>();
  d->font = DialogFont(t, &d->own_font);
  d->modal = modal;
  BaseUnitsOf(d->font, &d->base_x, &d->base_y);

  RECT r = t.rect;
  ToPixels(*d, &r);
  BoundSize(&r);
  // The window stays hidden until its controls exist and WM_INITDIALOG has run, so the user does
  // not see it being assembled.
  const DWORD style = t.style & ~WS_VISIBLE;
  const bool child = style & WS_CHILD;
  // A child's position is already relative to its parent. A popup's is relative to the owner's
  // client area, unless DS_ABSALIGN says it is in screen coordinates.
  if (!child && owner != nullptr && !(t.style & DS_ABSALIGN)) {
    POINT origin{0, 0};
    ClientToScreen(owner, &origin);
    OffsetRect(&r, origin.x, origin.y);
  }
  const char* cls = t.class_name.empty() ? WC_DIALOG : t.class_name.c_str();
  // The first size is provisional: the frame can only be measured on a real window. The dialog
  // procedure is stored after this call, so messages sent during creation do not reach it.
  HWND hwnd = CreateWindowEx(t.ex_style, cls, t.title.c_str(), style, r.left, r.top,
                             r.right - r.left, r.bottom - r.top, owner, nullptr, instance,
                             nullptr);
  if (hwnd == nullptr) {
    // The record is not in the table yet, so nothing else would delete its font.
    if (d->own_font) DeleteObject(d->font);
    return nullptr;
  }
  // Moving the unique_ptr into the table leaves the record at the same address, so this pointer
  // stays good.
  Dialog* record = d.get();
  Dialogs()[hwnd] = std::move(d);
  SetWindowLongPtr(hwnd, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));

  // The template's size is the client area's.
  RECT window, client;
  GetWindowRect(hwnd, &window);
  GetClientRect(hwnd, &client);
  // The client rectangle starts at 0, so its right edge is its width. A window 200 wide with a
  // client area of 194 has a frame of 6, which is added to the template's width.
  const int frame_x = (window.right - window.left) - client.right;
  const int frame_y = (window.bottom - window.top) - client.bottom;
  int x = window.left, y = window.top;
  // GetWindowRect answers in screen coordinates, but SetWindowPos places a child in its parent's.
  if (child) {
    POINT p{window.left, window.top};
    ScreenToClient(owner, &p);
    x = p.x;
    y = p.y;
  }
  const int width = r.right - r.left + frame_x, height = r.bottom - r.top + frame_y;
  // Centring uses the work area of the screen and replaces the position worked out from the owner.
  if (!child && (t.style & DS_CENTER)) {
    RECT work;
    SystemParametersInfo(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + (work.right - work.left - width) / 2;
    y = work.top + (work.bottom - work.top - height) / 2;
  }
  SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

  for (const DialogItemInfo& item : t.items) {
    RECT ir = item.rect;
    ToPixels(*record, &ir);
    BoundSize(&ir);
    // An ordinal title names a resource (an icon static's icon): the
    // control gets it as "#id", the form resource names take.
    const std::string title =
        item.title_ordinal ? "#" + std::to_string(item.title_ordinal) : item.title;
    // The control gets a pointer into the template info, good only while it is being created; it
    // must copy what it wants to keep.
    void* data = item.data.empty() ? nullptr : const_cast<uint8_t*>(item.data.data());
    // For a child window the menu argument carries the control id. WS_EX_NOPARENTNOTIFY keeps the
    // controls from reporting their creation and destruction to the dialog.
    HWND c = CreateWindowEx(item.ex_style | WS_EX_NOPARENTNOTIFY, item.class_name.c_str(),
                            title.c_str(),
                            item.style | WS_CHILD, ir.left, ir.top, ir.right - ir.left,
                            ir.bottom - ir.top, hwnd,
                            reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)), instance,
                            data);
    if (c == nullptr) {
      // With DS_NOFAILCREATE the dialog goes on without the control. Otherwise one failure gives
      // up the whole dialog, and WM_NCDESTROY frees the record and its font.
      if (t.style & DS_NOFAILCREATE) continue;
      DestroyWindow(hwnd);
      return nullptr;
    }
    // Controls keep template order in the z-order, which is the tab order.
    SetWindowPos(c, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // The controls were sized in units of this font, so their text fits only if they draw with it.
    SendMessage(c, WM_SETFONT, reinterpret_cast<WPARAM>(record->font), FALSE);
    // The first default push button in template order becomes the dialog's default; later ones do
    // not replace it.
    if (record->def_id == 0 && (DlgCode(c) & DLGC_DEFPUSHBUTTON)) record->def_id = item.id;
  }

  // The first tab stop is offered in wParam. A true result accepts that focus is to be set here,
  // false means the procedure has dealt with it.
  HWND first = FirstTabStop(hwnd);
  const LRESULT set_focus =
      SendMessage(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  // The procedure may have destroyed the dialog or ended it, so both the window and its record are
  // checked afresh.
  if (!IsWindow(hwnd)) return nullptr;
  record = DialogOf(hwnd);
  if (set_focus && record != nullptr && !record->ended) {
    // Looked up again because the procedure may have hidden, disabled or added controls.
    HWND target = FirstTabStop(hwnd);
    if (target != nullptr) {
      // The focus moves once the dialog is shown (modal) or now.
      record->saved_focus = target;
      // A modal dialog is not visible yet; RunDialog sets this focus after showing it.
      if (!modal) DialogSetFocus(hwnd, target, true);
    }
  }
  // RunDialog shows a modal dialog whatever its WS_VISIBLE style says.
  if ((t.style & WS_VISIBLE) && !modal && IsWindow(hwnd)) ShowWindow(hwnd, SW_SHOWNORMAL);
  return IsWindow(hwnd) ? hwnd : nullptr;
}

INT_PTR RunDialog(HWND hwnd) {
  // Held for the whole loop, because w->dead is still read after a handler may have destroyed the
  // window.
  auto w = Get(hwnd);
  if (!w) return -1;
  Dialog* d = DialogOf(hwnd);
  ThreadState& st = State();
  HWND owner = w->owner != nullptr ? w->owner->handle : nullptr;
  bool disabled_owner = false;
  // A dialog ended during WM_INITDIALOG is not shown and its owner is not disabled; the loop
  // returns its result on the first pass.
  if (d != nullptr && !d->ended) {
    // Lets the window that was active drop a mouse capture or another mode before it loses its
    // input.
    if (st.active != nullptr && st.active != hwnd) SendMessage(st.active, WM_CANCELMODE, 0, 0);
    // Remembers whether this call did the disabling. An owner already disabled, say by an outer
    // dialog, must stay so when this one closes.
    if (owner != nullptr && IsWindowEnabled(owner)) {
      EnableWindow(owner, FALSE);
      disabled_owner = true;
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);
    // Showing the window sends messages, which can destroy it and its record.
    d = DialogOf(hwnd);
    if (d != nullptr && d->saved_focus != nullptr && IsWindow(d->saved_focus))
      DialogSetFocus(hwnd, d->saved_focus, true);
  }
  INT_PTR result = -1;
  MSG msg;
  for (;;) {
    d = DialogOf(hwnd);
    // The window was destroyed without EndDialog, so there is no result to give and -1 is
    // returned.
    if (w->dead || d == nullptr) {
      sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      break;
    }
    // Checked before each message is taken, so once the dialog has ended the remaining messages
    // stay queued for the outer loop.
    if (d->ended) {
      result = d->result;
      break;
    }
    if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // The owner is told that the dialog is idle, once each time the queue is found empty, unless
      // the dialog opted out with DS_NOIDLEMSG.
      if (owner != nullptr && !(StyleOf(hwnd) & DS_NOIDLEMSG))
        SendMessage(owner, WM_ENTERIDLE, MSGF_DIALOGBOX, reinterpret_cast<LPARAM>(hwnd));
      d = DialogOf(hwnd);
      // The owner's idle handler may have ended or destroyed the dialog; waiting for input now
      // could block with nothing left to run.
      if (w->dead || d == nullptr || d->ended) continue;
      WaitMessage();
      continue;
    }
    if (msg.message == WM_QUIT) {
      // The quit request is meant for the outer message loop, so it is posted again and the dialog
      // closes with 0.
      PostQuitMessage(static_cast<int>(msg.wParam));
      result = 0;
      break;
    }
    // IsDialogMessage has already dispatched whatever it accepts. Only messages for other windows
    // of the thread are dispatched here.
    if (!IsDialogMessage(hwnd, &msg)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
  // The owner is enabled before the dialog disappears. While disabled it could not be activated,
  // and the system would pick some other window.
  if (disabled_owner && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (!w->dead) {
    // Activation returns to the owner only if the dialog still has it, so a window the user has
    // switched to is left alone.
    if (owner != nullptr && IsWindow(owner) && st.active == hwnd) SetActiveWindow(owner);
    ShowWindow(hwnd, SW_HIDE);
    DestroyWindow(hwnd);
  }
  return result;
}

// The size is written only when the resource is found; it limits how far the parser may read.
const DLGTEMPLATE* ResourceTemplate(HINSTANCE instance, const char* name, size_t* size) {
  const auto module = reinterpret_cast<res::HMODULE>(instance);
  const res::HRSRC found = res::FindResource(module, res::ResName(name), res::ResName(res::RT_DIALOG));
  if (found == nullptr) return nullptr;
  *size = res::SizeofResource(module, found);
  return static_cast<const DLGTEMPLATE*>(res::LoadResource(module, found));
}

HWND CreateFromBytes(HINSTANCE instance, const void* bytes, size_t size, HWND owner, DLGPROC proc,
                     LPARAM param, bool modal) {
  // Parsing copies everything out of the bytes, so the caller may release them as soon as this
  // returns.
  DialogTemplateInfo t;
  if (bytes == nullptr || !ParseDialogTemplate(bytes, size, &t)) {
    sys::SetLastError(bytes == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_DATA);
    return nullptr;
  }
  return MakeDialog(t, instance, owner, proc, param, modal);
}

// The colours a control gets when its dialog procedure does not choose them.
LRESULT DefaultControlColour(UINT message, HDC dc) {
  // Edits and list boxes get the window colour, other controls the button face. The text
  // background is given the brush's colour so that no box shows behind the letters. The brush is
  // the system's and must not be deleted.
  const bool window_field = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(window_field ? COLOR_WINDOW : COLOR_BTNFACE));
  return reinterpret_cast<LRESULT>(GetSysColorBrush(window_field ? COLOR_WINDOW : COLOR_BTNFACE));
}

// For these messages the procedure's own return value is the answer, such as a brush or a
// comparison. For others it only says handled or not, and the answer is in DWLP_MSGRESULT.
bool ResultIsReturnValue(UINT message) {
  switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_INITDIALOG:
      return true;
  }
  return false;
}

LRESULT DialogDefault(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    // The last message a window gets, so the record is dropped here together with the font it
    // owns. Erasing it earlier would let EnsureDialog make a new one during destruction.
    case WM_NCDESTROY: {
      auto it = Dialogs().find(hwnd);
      if (it != Dialogs().end()) {
        if (it->second->own_font) DeleteObject(it->second->font);
        Dialogs().erase(it);
      }
      return DefWindowProc(hwnd, message, wparam, lparam);
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(hwnd, &r);
      // The dialog asks itself for the brush, which gives its procedure the chance to choose the
      // background.
      HBRUSH brush = reinterpret_cast<HBRUSH>(
          SendMessage(hwnd, WM_CTLCOLORDLG, wparam, reinterpret_cast<LPARAM>(hwnd)));
      FillRect(reinterpret_cast<HDC>(wparam), &r,
               brush ? brush : GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    }
    // Reached when the dialog procedure returned no brush of its own.
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      return DefaultControlColour(message, reinterpret_cast<HDC>(wparam));
    case WM_GETFONT: {
      Dialog* d = DialogOf(hwnd);
      return d ? reinterpret_cast<LRESULT>(d->font) : 0;
    }
    case WM_SETFONT: {
      Dialog& d = EnsureDialog(hwnd);
      // A font made from the template is deleted when another replaces it. The new one stays the
      // sender's property.
      if (d.own_font && d.font != reinterpret_cast<HFONT>(wparam)) DeleteObject(d.font);
      d.font = reinterpret_cast<HFONT>(wparam);
      d.own_font = false;
      // New base units affect later calls such as MapDialogRect; controls already made are neither
      // moved nor given the font here.
      BaseUnitsOf(d.font ? d.font : static_cast<HFONT>(GetStockObject(SYSTEM_FONT)), &d.base_x,
                  &d.base_y);
      return 0;
    }
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(hwnd, IDCANCEL);
      // Closing counts as a click on Cancel and destroys nothing by itself. A disabled Cancel
      // button makes the close box do nothing; without such a button the command is sent with a
      // null control.
      if (cancel == nullptr || IsWindowEnabled(cancel)) Command(hwnd, IDCANCEL, BN_CLICKED, cancel);
      return 0;
    }
    case WM_ACTIVATE:
      // The focus is noted on deactivation and given back on activation, falling back to the first
      // tab stop if the noted control no longer exists.
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hwnd, focus)) EnsureDialog(hwnd).saved_focus = focus;
      } else {
        Dialog& d = EnsureDialog(hwnd);
        HWND target = d.saved_focus && IsWindow(d.saved_focus) ? d.saved_focus : FirstTabStop(hwnd);
        if (target != nullptr) DialogSetFocus(hwnd, target, false);
      }
      return 0;
    // The dialog window does not keep the focus if it can pass it to a control, since the keyboard
    // interface works from the focused control.
    case WM_SETFOCUS: {
      Dialog& d = EnsureDialog(hwnd);
      HWND target = d.saved_focus && IsWindow(d.saved_focus) ? d.saved_focus : FirstTabStop(hwnd);
      if (target != nullptr) DialogSetFocus(hwnd, target, false);
      return 0;
    }
    case DM_GETDEFID: {
      Dialog* d = DialogOf(hwnd);
      if (d == nullptr || d->def_id == 0) return 0;
      // The high word marks a valid answer; 0 means there is no default and makes Enter fall back
      // to IDOK.
      return static_cast<LRESULT>(MAKELPARAM(d->def_id, DC_HASDEFID));
    }
    case DM_SETDEFID: {
      Dialog& d = EnsureDialog(hwnd);
      HWND old = d.def_id ? GetDlgItem(hwnd, d.def_id) : nullptr;
      if (old != nullptr && (DlgCode(old) & DLGC_DEFPUSHBUTTON))
        SendMessage(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
      // The id is stored even if no control has it; Enter then sends the command with a null
      // control.
      d.def_id = static_cast<int>(wparam);
      HWND now = GetDlgItem(hwnd, d.def_id);
      HWND focus = GetFocus();
      // While a push button has the focus it is the Enter target and keeps the look. The new
      // default takes it on when DialogSetFocus moves the focus off the buttons.
      const bool button_has_focus = focus != nullptr && IsChild(hwnd, focus) && IsPushButton(focus);
      if (now != nullptr && !button_has_focus && (DlgCode(now) & DLGC_UNDEFPUSHBUTTON))
        SendMessage(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      return TRUE;
    }
    case WM_NEXTDLGCTL: {
      HWND target;
      // A nonzero low word means wParam is the control itself. Otherwise wParam is a direction,
      // nonzero for backwards.
      if (LOWORD(static_cast<uintptr_t>(lparam))) {
        target = reinterpret_cast<HWND>(wparam);
      } else {
        target = GetNextDlgTabItem(hwnd, ChildOfDialog(hwnd, GetFocus()), wparam != 0);
      }
      if (target != nullptr) DialogSetFocus(hwnd, target, true);
      return 0;
    }
    case WM_SHOWWINDOW:
      // Hiding can take the focus away without a deactivation, so it is noted here as well.
      if (!wparam) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hwnd, focus)) EnsureDialog(hwnd).saved_focus = focus;
      }
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
  return DefWindowProc(hwnd, message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Message boxes.

struct BoxButton {
  int id;
  const char* text;
};

// The order serves twice: it is the layout from left to right and what the MB_DEFBUTTON index
// counts. An unlisted type gets a lone OK.
std::vector<BoxButton> ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO: return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
  }
  return {{IDOK, "OK"}};
}

struct BoxState {
  std::vector<BoxButton> buttons;
  // True when one of the buttons is IDCANCEL; it decides what Escape and the close box do.
  bool can_cancel = false;
};

INT_PTR BoxProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    // The state lives on the stack of MessageBox, which does not return before its modal loop is
    // over.
    SetWindowLongPtr(hwnd, DWLP_USER, lparam);
    return TRUE;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == BN_CLICKED) {
    const auto* box = reinterpret_cast<const BoxState*>(GetWindowLongPtr(hwnd, DWLP_USER));
    const int id = LOWORD(wparam);
    if (box == nullptr) return FALSE;
    // Escape and the close box end only a box that can be cancelled; with a
    // single OK button they mean OK.
    if (id == IDCANCEL && !box->can_cancel) {
      // In a Yes/No box Escape is swallowed and the box stays open, since neither answer can be
      // assumed.
      if (box->buttons.size() == 1) EndDialog(hwnd, IDOK);
      return TRUE;
    }
    // A command whose id is not one of the box's buttons ends nothing.
    for (const BoxButton& b : box->buttons) {
      if (b.id == id) EndDialog(hwnd, id);
    }
    return TRUE;
  }
  return FALSE;
}

// Appends little-endian template fields.
struct TemplateWriter {
  // Offsets into this vector are offsets from the start of the template, so the padding written
  // here matches what TemplateReader skips.
  std::vector<uint8_t> bytes;
  void Word(WORD v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Dword(DWORD v) {
    Word(static_cast<WORD>(v));
    Word(static_cast<WORD>(v >> 16));
  }
  void String(const std::string& s) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended into words such
    // as 0xFFE9.
    for (unsigned char c : s) Word(c);
    Word(0);
  }
  // Items have to start on a multiple of 4, and this must be called before each one.
  void Align4() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Public calls.

bool ParseDialogTemplate(const void* bytes, size_t size, DialogTemplateInfo* out) {
  if (bytes == nullptr || out == nullptr) {
    sys::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  TemplateReader r(static_cast<const uint8_t*>(bytes), size);
  // Filled privately and moved to the caller at the end, so a failed parse leaves *out unchanged.
  DialogTemplateInfo t;
  t.style = r.Dword();
  t.ex_style = r.Dword();
  // An extended template starts with version 1 and 0xFFFF.
  if (r.ok() && (t.style & 0xFFFF0000u) == 0xFFFF0000u && (t.style & 0xFFFF) == 1) {
    // Such a template has its fields in another layout, and reading on would take them for
    // something else.
    sys::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const WORD count = r.Word();
  // Declarators are evaluated in order, so x is read before y. The words are signed: 0xFFF6 is
  // -10, a legal position.
  const auto x = static_cast<SHORT>(r.Word()), y = static_cast<SHORT>(r.Word());
  const auto cx = static_cast<SHORT>(r.Word()), cy = static_cast<SHORT>(r.Word());
  t.rect = RECT{x, y, x + cx, y + cy};
  r.Name(&t.menu, &t.menu_ordinal);
  WORD class_ordinal = 0;
  r.Name(&t.class_name, &class_ordinal);
  if (class_ordinal != 0) {
    const char* std_class = StandardClass(class_ordinal);
    // An empty class name makes MakeDialog use the standard dialog class.
    t.class_name = std_class ? std_class : "";
  }
  WORD title_ordinal = 0;
  r.Name(&t.title, &title_ordinal);
  // The font fields are present only with DS_SETFONT. Reading them without it would shift every
  // item after them.
  if (t.style & DS_SETFONT) {
    t.has_font = true;
    t.point_size = r.Word();
    t.face = r.String();
  }
  // A count larger than the data stops at the first failed read instead of running to the end.
  for (WORD i = 0; i < count && r.ok(); ++i) {
    r.Align4();
    DialogItemInfo item;
    item.style = r.Dword();
    item.ex_style = r.Dword();
    const auto ix = static_cast<SHORT>(r.Word()), iy = static_cast<SHORT>(r.Word());
    const auto icx = static_cast<SHORT>(r.Word()), icy = static_cast<SHORT>(r.Word());
    item.rect = RECT{ix, iy, ix + icx, iy + icy};
    item.id = r.Word();
    WORD ordinal = 0;
    r.Name(&item.class_name, &ordinal);
    if (ordinal != 0) {
      const char* std_class = StandardClass(ordinal);
      if (std_class == nullptr) {
        sys::SetLastError(ERROR_INVALID_DATA);
        return false;
      }
      item.class_name = std_class;
    }
    // An item cannot do without a class. A name empty because the data ran out is left to the
    // check after the loop.
    if (r.ok() && item.class_name.empty()) {
      sys::SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    r.Name(&item.title, &item.title_ordinal);
    // The number of bytes of creation data that follow the title, 0 for none.
    const WORD extra = r.Word();
    if (extra > 0) r.Bytes(extra, &item.data);
    t.items.push_back(std::move(item));
  }
  // Because failure is remembered, this one check covers the reads of the header and of all items.
  if (!r.ok()) {
    sys::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  *out = std::move(t);
  return true;
}

HWND CreateDialogIndirectParam(HINSTANCE instance, const DLGTEMPLATE* tmpl, HWND owner,
                               DLGPROC proc, LPARAM param) {
  return CreateFromBytes(instance, tmpl, kUnboundedTemplate, owner, proc, param, false);
}

HWND CreateDialogParam(HINSTANCE instance, const char* name, HWND owner, DLGPROC proc,
                       LPARAM param) {
  size_t size = 0;
  const DLGTEMPLATE* t = ResourceTemplate(instance, name, &size);
  if (t == nullptr) return nullptr;
  return CreateFromBytes(instance, t, size, owner, proc, param, false);
}

INT_PTR DialogBoxIndirectParam(HINSTANCE instance, const DLGTEMPLATE* tmpl, HWND owner,
                               DLGPROC proc, LPARAM param) {
  HWND hwnd = CreateFromBytes(instance, tmpl, kUnboundedTemplate, owner, proc, param, true);
  // Also the case when the procedure destroyed the dialog during WM_INITDIALOG. -1 stands for
  // failure, so a dialog ending with -1 looks the same to the caller.
  if (hwnd == nullptr) return -1;
  return RunDialog(hwnd);
}

INT_PTR DialogBoxParam(HINSTANCE instance, const char* name, HWND owner, DLGPROC proc,
                       LPARAM param) {
  size_t size = 0;
  const DLGTEMPLATE* t = ResourceTemplate(instance, name, &size);
  if (t == nullptr) return -1;
  HWND hwnd = CreateFromBytes(instance, t, size, owner, proc, param, true);
  if (hwnd == nullptr) return -1;
  return RunDialog(hwnd);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  if (!IsWindow(dialog)) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only marks the dialog as ended. RunDialog hides and destroys the window after the current
  // message; a modeless dialog has no such loop and stays until its owner destroys it.
  Dialog& d = EnsureDialog(dialog);
  d.ended = true;
  d.result = result;
  if (d.modal) {
    PostMessage(dialog, WM_NULL, 0, 0);  // wake the loop
  }
  return TRUE;
}

LRESULT DefDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtr(dialog, DWLP_DLGPROC));
  if (proc != nullptr) {
    // Cleared so that a procedure which handles a message without setting a result returns 0, not
    // what an earlier message left.
    SetWindowLongPtr(dialog, DWLP_MSGRESULT, 0);
    const INT_PTR handled = proc(dialog, message, wparam, lparam);
    // The window's extra bytes are gone with it, so DWLP_MSGRESULT can no longer be read.
    if (!IsWindow(dialog)) return handled;
    if (ResultIsReturnValue(message)) {
      // A zero from a colour or comparison message means no answer and goes on to the defaults.
      // For WM_INITDIALOG zero is itself an answer: do not set the focus.
      if (handled || message == WM_INITDIALOG) return handled;
    } else if (handled) {
      return GetWindowLongPtr(dialog, DWLP_MSGRESULT);
    }
  }
  return DialogDefault(dialog, message, wparam, lparam);
}

BOOL IsDialogMessage(HWND dialog, MSG* msg) {
  if (msg == nullptr || dialog == nullptr) return FALSE;
  // FALSE tells the caller to dispatch the message itself. TRUE means it is finished with, so
  // dispatching it again would deliver it twice.
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  if (CallMsgFilter(msg, MSGF_DIALOGBOX)) return TRUE;  // a thread's message-filter hook took it
  const UINT m = msg->message;
  if (m != WM_KEYDOWN && m != WM_CHAR && m != WM_SYSCHAR) {
    TranslateMessage(msg);
    DispatchMessage(msg);
    return TRUE;
  }
  const LRESULT code = DlgCode(msg->hwnd, msg);
  // The control claims this very message, so it goes there before any dialog key is considered.
  if (code & DLGC_WANTMESSAGE) {
    TranslateMessage(msg);
    DispatchMessage(msg);
    return TRUE;
  }
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  if (m == WM_KEYDOWN) {
    switch (msg->wParam) {
      case VK_TAB:
        // Leaving the switch takes the key to the ordinary dispatch at the end.
        if (code & DLGC_WANTTAB) break;
        // Sent as a message rather than done directly, so the dialog procedure can see or replace
        // the move.
        SendMessage(dialog, WM_NEXTDLGCTL, shift ? 1 : 0, 0);
        return TRUE;
      case VK_LEFT:
      case VK_UP:
      case VK_RIGHT:
      case VK_DOWN: {
        if (code & DLGC_WANTARROWS) break;
        const bool back = msg->wParam == VK_LEFT || msg->wParam == VK_UP;
        HWND from = ChildOfDialog(dialog, msg->hwnd);
        HWND to = GetNextDlgGroupItem(dialog, from, back);
        if (to != nullptr && to != from) {
          DialogSetFocus(dialog, to, true);
          // In a radio group moving is choosing: the button reached by an arrow key is also
          // clicked.
          if (DlgCode(to) & DLGC_RADIOBUTTON) SendMessage(to, BM_CLICK, 0, 0);
        }
        return TRUE;
      }
      case VK_ESCAPE:
      case VK_CANCEL: {
        // The command is sent even if the dialog has no Cancel button, so its procedure can still
        // act on Escape.
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        Command(dialog, IDCANCEL, BN_CLICKED, cancel);
        return TRUE;
      }
      case VK_RETURN: {
        HWND focus = GetFocus();
        // A focused push button wins over the dialog's default, as it carries the default look
        // while it has the focus.
        if (focus != nullptr && IsChild(dialog, focus) && (DlgCode(focus) & DLGC_DEFPUSHBUTTON)) {
          Command(dialog, GetDlgCtrlID(focus), BN_CLICKED, focus);
          return TRUE;
        }
        const LRESULT def = SendMessage(dialog, DM_GETDEFID, 0, 0);
        if (HIWORD(static_cast<uintptr_t>(def)) == DC_HASDEFID) {
          const int id = LOWORD(static_cast<uintptr_t>(def));
          HWND button = GetDlgItem(dialog, id);
          // A disabled default button makes Enter do nothing, and the key is still used up.
          if (button == nullptr || IsWindowEnabled(button)) Command(dialog, id, BN_CLICKED, button);
        } else {
          Command(dialog, IDOK, BN_CLICKED, GetDlgItem(dialog, IDOK));
        }
        return TRUE;
      }
    }
  }
  // Alt with a letter is tried as a mnemonic wherever the focus is. A bare letter is tried only if
  // the control does not take characters, so typing into an edit stays typing.
  if (m == WM_SYSCHAR || (m == WM_CHAR && !(code & DLGC_WANTCHARS))) {
    const char ch = static_cast<char>(msg->wParam);
    // Tab, Enter and Escape were dealt with as key presses, and their characters must not match a
    // mnemonic.
    if (ch != '\t' && ch != '\r' && ch != 27 && Mnemonic(dialog, ch)) return TRUE;
    // On a button or label an unmatched letter has no use and ends here. The space goes through
    // because it presses a button.
    if (m == WM_CHAR && (code & (DLGC_BUTTON | DLGC_STATIC)) && ch != ' ') return TRUE;
  }
  // Translating a key press queues the character message, which comes back through this function
  // on a later turn of the loop.
  TranslateMessage(msg);
  DispatchMessage(msg);
  return TRUE;
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
  if (rect == nullptr || !IsWindow(dialog)) {
    sys::SetLastError(rect == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The rectangle 0, 0, 4, 8 comes back as the dialog's base width and height, which is how
  // callers can learn them.
  ToPixels(EnsureDialog(dialog), rect);
  return TRUE;
}

// Packs the width in the low word and the height in the high one. They are the system font's, so a
// dialog with another font needs MapDialogRect instead.
LONG GetDialogBaseUnits() {
  int x = 8, y = 16;
  BaseUnitsOf(static_cast<HFONT>(GetStockObject(SYSTEM_FONT)), &x, &y);
  return static_cast<LONG>(MAKELPARAM(x, y));
}

HWND GetDlgItem(HWND dialog, int id) {
  if (!IsWindow(dialog)) {
    sys::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Searches direct children only, so controls on a nested page have to be looked up through the
  // page. With duplicate ids the first in z-order wins.
  for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    if (static_cast<int>(GetWindowLongPtr(c, GWLP_ID)) == id) return c;
  }
  sys::SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND control) { return static_cast<int>(GetWindowLongPtr(control, GWLP_ID)); }

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND c = GetDlgItem(dialog, id);
  // A missing control gives 0, which cannot be told from a control that answered 0; the last error
  // can help.
  return c ? SendMessage(c, message, wparam, lparam) : 0;
}

BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
  HWND c = GetDlgItem(dialog, id);
  return c ? static_cast<BOOL>(SendMessage(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)))
           : FALSE;
}

UINT GetDlgItemText(HWND dialog, int id, char* buffer, int size) {
  HWND c = GetDlgItem(dialog, id);
  if (c == nullptr) {
    // The buffer is made an empty string, so a caller that ignores the count does not read old
    // contents.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(
      SendMessage(c, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  // The longest text is "-2147483648", 11 characters and a terminator.
  char text[16];
  if (is_signed)
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  else
    std::snprintf(text, sizeof text, "%u", value);
  return SetDlgItemText(dialog, id, text);
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
  // Every early return leaves this FALSE, which is how a caller tells a failure from a real 0.
  if (translated) *translated = FALSE;
  char text[64];
  if (GetDlgItemText(dialog, id, text, sizeof text) == 0) return 0;
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  // The sign is stepped over whether it is plus or minus. In unsigned mode it is left in place and
  // fails the digit test.
  if (is_signed && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so v stays far below the limit of 64 bits however many digits
    // follow.
    if (v > 0xFFFFFFFFull) return 0;
  }
  while (*p == ' ') ++p;
  // Only spaces may follow the number: "12 " is read as 12, "12a" is refused.
  if (*p != '\0') return 0;
  // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
  if (is_signed && v > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
  if (translated) *translated = TRUE;
  // Negating in 64 bits avoids overflow for the smallest value. -5 is returned as 0xFFFFFFFB, to
  // be cast back to int.
  return negative ? static_cast<UINT>(-static_cast<int64_t>(v)) : static_cast<UINT>(v);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND c = GetDlgItem(dialog, id);
  if (c == nullptr) return FALSE;
  SendMessage(c, BM_SETCHECK, check, 0);
  // Says that the control exists, not that its check state changed.
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  return static_cast<UINT>(SendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  bool found = false;
  // Goes through visible nested pages too. Everything whose id lies in the inclusive range gets a
  // check message, so the range should hold only the buttons of one group.
  for (HWND c : Controls(dialog)) {
    const int id = GetDlgCtrlID(c);
    if (id < first || id > last) continue;
    SendMessage(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    found = found || id == check;
  }
  // FALSE means no control in the range had the wanted id; the others have been cleared all the
  // same.
  return found ? TRUE : FALSE;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  const std::vector<HWND> controls = Controls(dialog);
  if (controls.empty()) return nullptr;
  const size_t n = controls.size();
  // An unlisted control is placed so that the first step lands on an end: forwards (n - 1 + 1) % n
  // = 0, backwards (0 + n - 1) % n = n - 1.
  size_t at = previous ? 0 : n - 1;  // no control: start from the first (or the last)
  for (size_t i = 0; i < n; ++i) {
    if (controls[i] == control) at = i;
  }
  // The last step, k = n, comes back to the start, so a lone tab stop is its own successor.
  for (size_t k = 1; k <= n; ++k) {
    // Adding n first keeps the unsigned subtraction from wrapping: with 5 controls, two back from
    // 1 is (1 + 5 - 2) % 5 = 4.
    const size_t i = previous ? (at + n - k) % n : (at + k) % n;
    HWND c = controls[i];
    if (Usable(c) && (StyleOf(c) & WS_TABSTOP)) return c;
  }
  return control;
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  const std::vector<HWND> controls = Controls(dialog);
  const size_t n = controls.size();
  // n stands for not found, since no valid index equals it.
  size_t at = n;
  for (size_t i = 0; i < n; ++i) {
    if (controls[i] == control) at = i;
  }
  if (at == n) return n ? controls[0] : nullptr;
  // The group: from the nearest WS_GROUP control at or before `control` up
  // to the next one.
  size_t first = at;
  while (first > 0 && !(StyleOf(controls[first]) & WS_GROUP)) --first;
  size_t end = at + 1;
  while (end < n && !(StyleOf(controls[end]) & WS_GROUP)) ++end;
  // With groups starting at 2 and 5, control 4 has first 2, end 5 and size 3. The next one is 2 +
  // (2 + 1) % 3 = 2, so the arrows wrap inside the group.
  const size_t size = end - first;
  for (size_t k = 1; k <= size; ++k) {
    const size_t offset = at - first;
    const size_t i = first + (previous ? (offset + size - k) % size : (offset + k) % size);
    if (Usable(controls[i])) return controls[i];
  }
  // Nothing in the group is usable, not even the control itself, so the focus has nowhere to go.
  return control;
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  EnsureApplication();
  BoxState box;
  box.buttons = ButtonsOf(type);
  for (const BoxButton& b : box.buttons) box.can_cancel = box.can_cancel || b.id == IDCANCEL;
  const std::string message = text ? text : "";
  const std::string title = caption ? caption : "Error";

  // Laid out in pixels of the dialog font, then written as a template in
  // dialog units of that font.
  DialogTemplateInfo probe;
  // Must be the same size and face as written into the template below, or the units computed here
  // would not match those MakeDialog measures.
  probe.has_font = true;
  probe.point_size = 8;
  probe.face = "MS Sans Serif";
  bool own = false;
  HFONT font = DialogFont(probe, &own);
  int bx = 6, by = 13;
  BaseUnitsOf(font, &bx, &by);
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  // The text wraps at 400 pixels. DT_CALCRECT only measures: it adjusts this rectangle and draws
  // nothing.
  RECT text_rect{0, 0, 400, 0};
  DrawText(dc, message.data(), static_cast<int>(message.size()), &text_rect,
           DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  if (own) DeleteObject(font);
  // Rounded up so the label is not a pixel too small: 100 pixels at a base of 6 give (400 + 5) / 6
  // = 67 units, where plain division would give 66.
  auto to_dlu_x = [&](int px) { return static_cast<SHORT>((px * 4 + bx - 1) / bx); };
  auto to_dlu_y = [&](int px) { return static_cast<SHORT>((px * 8 + by - 1) / by); };
  const SHORT text_w = std::max<SHORT>(to_dlu_x(text_rect.right), 40);
  const SHORT text_h = std::max<SHORT>(to_dlu_y(text_rect.bottom), 8);
  const SHORT button_w = 50, button_h = 14, gap = 6, margin = 8;
  // Three buttons take 3 * 50 + 2 * 6 = 162 units, which makes the box at least 178 wide with its
  // margins.
  const SHORT buttons_w =
      static_cast<SHORT>(box.buttons.size() * button_w + (box.buttons.size() - 1) * gap);
  const SHORT width = static_cast<SHORT>(std::max(text_w, buttons_w) + 2 * margin);
  // For text of the minimum height this is 8 + 8 + 8 + 14 + 8 = 46 units.
  const SHORT height = static_cast<SHORT>(margin + text_h + margin + button_h + margin);
  // The mask gives an index from 0, capped at the last button: asking for the third of two buttons
  // selects the second.
  const size_t def = std::min<size_t>((type & MB_DEFMASK) >> 8, box.buttons.size() - 1);

  // The fields must follow in exactly the order ParseDialogTemplate reads them, since nothing in
  // the bytes names them.
  TemplateWriter w;
  w.Dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT |
          (owner == nullptr ? DS_CENTER : DS_CENTER));
  w.Dword(0);
  // One label and the buttons. This must equal the number of items written below.
  w.Word(static_cast<WORD>(1 + box.buttons.size()));
  // The position is left at 0, 0 because DS_CENTER places the window.
  w.Word(0);
  w.Word(0);
  w.Word(static_cast<WORD>(width));
  w.Word(static_cast<WORD>(height));
  w.Word(0);  // no menu
  w.Word(0);  // the dialog class
  w.String(title);
  w.Word(8);
  w.String("MS Sans Serif");
  w.Align4();
  // SS_NOPREFIX shows an ampersand in the message as it is, and keeps it from acting as a
  // mnemonic.
  w.Dword(WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX);
  w.Dword(0);
  w.Word(static_cast<WORD>(margin));
  w.Word(static_cast<WORD>(margin));
  w.Word(static_cast<WORD>(width - 2 * margin));
  w.Word(static_cast<WORD>(text_h));
  w.Word(0xFFFF);  // the label's id (-1)
  w.Word(0xFFFF);
  w.Word(kClassStatic);
  w.String(message);
  w.Word(0);
  SHORT x = static_cast<SHORT>((width - buttons_w) / 2);
  for (size_t i = 0; i < box.buttons.size(); ++i) {
    w.Align4();
    // Only the first button starts a group, so the arrow keys go round the row of buttons and
    // leave the label out.
    w.Dword(WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? WS_GROUP : 0) |
            (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON));
    w.Dword(0);
    w.Word(static_cast<WORD>(x));
    // The same sum that leaves room for the button row in the height above.
    w.Word(static_cast<WORD>(margin + text_h + margin));
    w.Word(static_cast<WORD>(button_w));
    w.Word(static_cast<WORD>(button_h));
    w.Word(static_cast<WORD>(box.buttons[i].id));
    w.Word(0xFFFF);
    w.Word(kClassButton);
    w.String(box.buttons[i].text);
    w.Word(0);
    x = static_cast<SHORT>(x + button_w + gap);
  }
  HWND hwnd = CreateFromBytes(nullptr, w.bytes.data(), w.bytes.size(), owner, BoxProc,
                              reinterpret_cast<LPARAM>(&box), true);
  if (hwnd == nullptr) return 0;
  // The default button starts with the focus.
  if (Dialog* d = DialogOf(hwnd)) {
    // Replaces the first tab stop chosen by MakeDialog. RunDialog gives this control the focus
    // once the box is visible.
    d->saved_focus = GetDlgItem(hwnd, box.buttons[def].id);
    d->def_id = box.buttons[def].id;
  }
  const INT_PTR result = RunDialog(hwnd);
  // -1 from a box that was destroyed becomes 0, the same failure value as when it could not be
  // created.
  return result < 0 ? 0 : static_cast<int>(result);
}

// For the property sheet (controls_internal.h).
void AddBuiltinDialogItems(DialogTemplateInfo& t, std::span<const BuiltinDialogItem> items) {
  for (const BuiltinDialogItem& i : items) {
    DialogItemInfo item;
    item.class_name = i.cls;
    item.style = WS_CHILD | WS_VISIBLE | i.style;
    // In dialog units, as in a parsed template; MakeDialog converts them to pixels.
    item.rect = i.r;
    item.id = static_cast<WORD>(i.id);
    item.title = i.text;
    t.items.push_back(item);
  }
}

HWND DialogFromInfo(const DialogTemplateInfo& t, HINSTANCE instance, HWND owner, DLGPROC proc,
                    LPARAM param, bool modal) {
  return MakeDialog(t, instance, owner, proc, param, modal);
}

// The dialog should have been created with modal set: otherwise EndDialog posts nothing to wake
// this loop, and the starting focus is not repeated after showing.
INT_PTR RunModalDialog(HWND dialog) { return RunDialog(dialog); }

bool LoadDialogTemplate(HINSTANCE instance, const char* name, const DLGTEMPLATE* indirect,
                        DialogTemplateInfo* out) {
  // A template given by address takes precedence, and the name is then not looked at.
  if (indirect != nullptr) return ParseDialogTemplate(indirect, kUnboundedTemplate, out);
  size_t size = 0;
  const DLGTEMPLATE* t = ResourceTemplate(instance, name, &size);
  return t != nullptr && ParseDialogTemplate(t, size, out);
}

void RegisterDialogClass() {
  WNDCLASS wc{};
  // CS_GLOBALCLASS lets templates created for any module's instance use the class.
  wc.style = CS_GLOBALCLASS | CS_SAVEBITS | CS_DBLCLKS;
  wc.lpfnWndProc = DefDlgProc;
  // Reserves the extra bytes where DWLP_MSGRESULT, DWLP_DLGPROC and DWLP_USER are kept. A class of
  // a template's own that uses DefDlgProc needs them as well.
  wc.cbWndExtra = DLGWINDOWEXTRA;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A system colour is given as its index plus one, so that colour 0 is not taken for a null
  // brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_BTNFACE + 1));
  wc.lpszClassName = WC_DIALOG;
  RegisterClass(&wc);
}

}  // namespace kelto::ui

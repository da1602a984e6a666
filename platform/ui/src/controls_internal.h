// The built-in control classes' registration and what their sources share.
// Nothing outside platform/ui includes this header.
#pragma once

#include <map>
#include <memory>
#include <span>

#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ui {

void RegisterTooltipClass();
void RegisterHeaderClass();
void RegisterDialogClass();
void RegisterButtonClass();
void RegisterStaticClass();
void RegisterEditClass();
void RegisterListBoxClass();
void RegisterComboBoxClass();
void RegisterTabClass();
void RegisterBarClasses();
void RegisterHotkeyAndAnimateClasses();
void RegisterToolbarClass();
void RegisterListViewClass();
void RegisterTreeViewClass();

// Sends a WM_NOTIFY from a control to its parent; the record starts with an
// NMHDR whose fields are filled here.
struct NMHDR;
LRESULT NotifyParent(HWND control, UINT code, NMHDR* header);

// WM_COMMAND from a control to its parent.
void NotifyCommand(HWND control, WORD code);

// Asks the parent for a control's colours (WM_CTLCOLORBTN...), which it sets
// on `dc`; without an answer, the system's: window colours for edits and
// lists, button face for the rest.
HBRUSH ControlColour(HWND control, HDC dc, UINT message);

// The dialog manager's steps, for the property sheet: a dialog made from a
// template read into its parts, the modal loop (which destroys the dialog
// at its end), and a template read from resources or memory.
struct DialogTemplateInfo;
HWND DialogFromInfo(const DialogTemplateInfo& t, HINSTANCE instance, HWND owner, DLGPROC proc,
                    LPARAM param, bool modal);
INT_PTR RunModalDialog(HWND dialog);
bool LoadDialogTemplate(HINSTANCE instance, const char* name, const DLGTEMPLATE* indirect,
                        DialogTemplateInfo* out);

// A control of one of the layer's own dialogs, listed in a table; added to
// the template as a visible child window.
struct BuiltinDialogItem {
  const char* cls;
  DWORD style;
  RECT r;
  int id;
  const char* text;
};
void AddBuiltinDialogItems(DialogTemplateInfo& t, std::span<const BuiltinDialogItem> items);

// Per-window records of a control class, made at WM_NCCREATE and dropped at
// WM_NCDESTROY.
template <typename T>
class ControlRecords {
 public:
  T* Of(HWND hwnd) {
    auto it = records_.find(hwnd);
    return it == records_.end() ? nullptr : it->second.get();
  }
  T* Make(HWND hwnd) {
    auto& slot = records_[hwnd];
    slot = std::make_unique<T>();
    return slot.get();
  }
  void Drop(HWND hwnd) { records_.erase(hwnd); }

 private:
  std::map<HWND, std::unique_ptr<T>> records_;
};

}  // namespace kelto::ui

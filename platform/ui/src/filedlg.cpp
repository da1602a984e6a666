// The open and save dialogs: a template of the layer's own with the
// system's control ids, the folder's contents filtered by the chosen type,
// both hook styles, the checks the flags ask for, and the result written
// into the caller's record.
#include <fnmatch.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ui/commdlg.h"
#include "platform/ui/gdi.h"
#include "platform/ui/src/controls_internal.h"

namespace kelto::ui {
namespace {

namespace fs = std::filesystem;

// What CommDlgExtendedError returns, kept for each thread. Run clears it on entry and a failing
// step sets it, so after a FALSE result zero means the user cancelled and any other value names
// the failure.
thread_local DWORD g_error = 0;

// One entry of the type box: the text shown, and the patterns a file name is tried against. An
// entry without patterns lets every file through.
struct Filter {
  std::string description;
  std::vector<std::string> patterns;
};

// The state of one open dialog. Run creates it, FileProc moves it into Dialogs() at WM_INITDIALOG,
// and WM_NCDESTROY deletes it. The caller's OPENFILENAME is only borrowed, and is read and written
// for as long as the dialog is up.
struct FileDialog {
  OPENFILENAME* ofn = nullptr;
  bool save = false;
  bool explorer = false;
  HWND hook = nullptr;  // the Explorer style's child dialog
  std::string folder;
  std::vector<Filter> filters;
  // Counts from zero, while the caller's nFilterIndex counts from one: index 2 is filters[1].
  size_t filter = 0;
  std::string typed_filter;  // a pattern typed in the name field, in place of the type's
  // Held without its dot, because Accept adds the dot itself when it appends the extension.
  std::string def_ext;
  std::string chosen;        // the path being accepted
  bool hook_started = false; // the old style's hook had its WM_INITDIALOG
};

// Owns the records of this thread's dialogs. The map holds pointers, so a FileDialog stays at the
// same address while others are added or removed, until its own entry is erased.
std::map<HWND, std::unique_ptr<FileDialog>>& Dialogs() {
  thread_local std::map<HWND, std::unique_ptr<FileDialog>> dialogs;
  return dialogs;
}

// Null before WM_INITDIALOG has stored the record and after WM_NCDESTROY has erased it. Code that
// has run a hook or a message box asks again here instead of trusting the pointer it had.
FileDialog* Of(HWND hwnd) {
  auto it = Dialogs().find(hwnd);
  return it == Dialogs().end() ? nullptr : it->second.get();
}

// Reads pairs of zero-terminated strings, description then patterns, up to an empty string.
// "Text\0*.txt; *.md\0\0" gives one filter, "Text", with the patterns "*.txt" and "*.md".
std::vector<Filter> ParseFilters(const char* text) {
  std::vector<Filter> out;
  if (text == nullptr) return out;
  while (*text) {
    Filter f;
    f.description = text;
    text += f.description.size() + 1;
    // A description with no pattern string after it ends the list and is dropped.
    if (!*text) break;
    std::string patterns = text;
    text += patterns.size() + 1;
    size_t start = 0;
    while (start <= patterns.size()) {
      const size_t end = patterns.find(';', start);
      std::string p = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!p.empty() && p.front() == ' ') p.erase(p.begin());
      if (!p.empty()) f.patterns.push_back(p);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Any one matching pattern is enough, and letter case is ignored, so "*.txt" also shows
// README.TXT.
bool Matches(const std::vector<std::string>& patterns, const std::string& name) {
  if (patterns.empty()) return true;
  for (const std::string& p : patterns) {
    // "*.*" means every file, with or without an extension, as it always has.
    if (p == "*.*" || p == "*") return true;
    if (fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
  }
  return false;
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// An absolute name replaces the folder; otherwise exactly one slash stands between the two: "/"
// and "etc" give "/etc", "/home" and "a" give "/home/a".
std::string Join(const std::string& folder, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Sends a CDN_ notification to the Explorer hook's child and returns the answer the hook left in
// DWLP_MSGRESULT. Without such a child the answer is 0, which Accept takes as consent. The record
// is on the stack and pszFile points into d.chosen, so both are good only during the call.
LRESULT NotifyHook(HWND dialog, FileDialog& d, UINT code) {
  if (!d.explorer || d.hook == nullptr) return 0;
  OFNOTIFY n{};
  n.hdr = NMHDR{dialog, 0, code};
  n.lpOFN = d.ofn;
  n.pszFile = d.chosen.empty() ? nullptr : d.chosen.data();
  SendMessage(d.hook, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  return GetWindowLongPtr(d.hook, DWLP_MSGRESULT);
}

constexpr LPARAM kFolderEntry = 1;  // the item data of a folder's entry in the list

// Rebuilds the file list and the folder box from d.folder and the filter in force. The error_code
// forms keep a folder that cannot be read from throwing: the list then just holds fewer entries.
void Fill(HWND dialog, FileDialog& d) {
  HWND list = GetDlgItem(dialog, lst1);
  SendMessage(list, LB_RESETCONTENT, 0, 0);
  std::vector<std::string> folders, files;
  std::error_code ec;
  for (fs::directory_iterator it(d.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      folders.push_back(name);
    } else {
      // A typed pattern goes before the chosen type, and with neither the empty list lets every
      // file through. Folders never reach this test, so the user can still move about under a
      // narrow filter.
      const std::vector<std::string> patterns =
          !d.typed_filter.empty() ? std::vector<std::string>{d.typed_filter}
          : d.filter < d.filters.size() ? d.filters[d.filter].patterns
                                        : std::vector<std::string>{};
      if (Matches(patterns, name)) files.push_back(name);
    }
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  // Folders are shown in brackets, but what an entry is comes from its item
  // data: a file may be called "[name]" too.
  auto add = [&](const std::string& text, bool folder) {
    const LRESULT at = SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    // The index comes from LB_ADDSTRING's own answer, so the mark lands on the right entry
    // wherever the list put it; a negative answer means nothing was added.
    if (at >= 0) SendMessage(list, LB_SETITEMDATA, static_cast<WPARAM>(at), folder ? kFolderEntry : 0);
  };
  if (d.folder != "/") add("[..]", true);
  for (const std::string& f : folders) add("[" + f + "]", true);
  for (const std::string& f : files) add(f, false);
  // The folder and its parents, the folder chosen.
  HWND folders_box = GetDlgItem(dialog, cmb2);
  SendMessage(folders_box, CB_RESETCONTENT, 0, 0);
  std::vector<std::string> chain;
  // Walks up to the root, which is its own parent and so ends the loop: "/home/ann" gives
  // "/home/ann", "/home" and "/". The current folder comes first, which is why entry 0 is selected
  // below.
  for (fs::path p(d.folder);; p = p.parent_path()) {
    chain.push_back(p.string());
    if (p == p.parent_path() || p.empty()) break;
  }
  for (const std::string& c : chain) SendMessage(folders_box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(c.c_str()));
  SendMessage(folders_box, CB_SETCURSEL, 0, 0);
}

// Resolves links and ".." where it can, so that "/home/ann/.." is shown as "/home" when ann is a
// plain folder; on an error the path is kept as given. The hook is told last, when the folder and
// the list it may ask about are already the new ones.
void ChangeFolder(HWND dialog, FileDialog& d, const std::string& folder) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::path(folder), ec);
  d.folder = ec ? folder : canonical.string();
  Fill(dialog, d);
  NotifyHook(dialog, d, CDN_FOLDERCHANGE);
}

std::string Text(HWND dialog, int id) {
  char buffer[1024] = {};
  GetDlgItemText(dialog, id, buffer, sizeof buffer);
  return buffer;
}

// Follows symbolic links. A path whose status cannot be read counts as missing. *folder is written
// only when the result is true, so callers set it beforehand.
bool Exists(const std::string& path, bool* folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  if (folder) *folder = fs::is_directory(st);
  return true;
}

std::string Title(const OPENFILENAME& ofn, bool save) {
  if (ofn.lpstrTitle) return ofn.lpstrTitle;
  return save ? "Save As" : "Open";
}

// Writes the accepted path into the caller's record; false when it does not
// fit (FNERR_BUFFERTOOSMALL, with the size needed in the buffer's first two
// bytes, as the system does).
bool WriteResult(FileDialog& d, HWND dialog) {
  OPENFILENAME& ofn = *d.ofn;
  const std::string& path = d.chosen;
  if (ofn.lpstrFile == nullptr || path.size() + 1 > ofn.nMaxFile) {
    g_error = FNERR_BUFFERTOOSMALL;
    if (ofn.lpstrFile != nullptr && ofn.nMaxFile >= 2) {
      // The size counts the terminator and is capped to fit a WORD: a path of 300 bytes with
      // nMaxFile at 260 leaves 301 in the first two bytes.
      const auto need = static_cast<WORD>(std::min<size_t>(path.size() + 1, 0xFFFF));
      std::memcpy(ofn.lpstrFile, &need, 2);
    }
    return false;
  }
  std::memcpy(ofn.lpstrFile, path.c_str(), path.size() + 1);
  const size_t slash = path.rfind('/');
  // Both offsets count from the start of the path. "/home/x.txt" gives a file offset of 6 and an
  // extension offset of 8. In "/home/a.b/readme" the last dot is at 7, before the name at 10, so
  // the extension offset is 0, meaning none.
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  ofn.nFileOffset = static_cast<WORD>(std::min<size_t>(name_at, 0xFFFF));
  const size_t dot = path.rfind('.');
  ofn.nFileExtension =
      dot != std::string::npos && dot >= name_at ? static_cast<WORD>(std::min<size_t>(dot + 1, 0xFFFF)) : 0;
  if (ofn.lpstrFileTitle != nullptr && ofn.nMaxFileTitle > 0) {
    const std::string title = path.substr(name_at);
    // A title that does not fit is cut rather than refused, and one byte is kept for the
    // terminator.
    const size_t n = std::min<size_t>(title.size(), ofn.nMaxFileTitle - 1);
    std::memcpy(ofn.lpstrFileTitle, title.data(), n);
    ofn.lpstrFileTitle[n] = '\0';
  }
  ofn.nFilterIndex = static_cast<DWORD>(d.filter + 1);
  // Both flags are output here, so what the caller passed in is cleared before the dialog's own
  // answer is set. The read-only flag follows the check box even when the box is hidden.
  ofn.Flags &= ~(OFN_READONLY | OFN_EXTENSIONDIFFERENT);
  if (IsDlgButtonChecked(dialog, chx1) == BST_CHECKED) ofn.Flags |= OFN_READONLY;
  const std::string ext = ofn.nFileExtension ? path.substr(ofn.nFileExtension) : "";
  if (!d.def_ext.empty() && strcasecmp(ext.c_str(), d.def_ext.c_str()) != 0) ofn.Flags |= OFN_EXTENSIONDIFFERENT;
  return true;
}

// OK: a folder opens, a pattern filters, a file is checked and accepted.
void Accept(HWND dialog, FileDialog& d) {
  std::string name = Text(dialog, edt1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return;
  if (HasWildcard(name)) {
    // The pattern stays in force across folder changes, until another one is typed or a type is
    // picked in cmb1.
    d.typed_filter = name;
    Fill(dialog, d);
    return;
  }
  std::string path = Join(d.folder, name);
  bool folder = false;
  if (Exists(path, &folder) && folder) {
    SetDlgItemText(dialog, edt1, "");
    ChangeFolder(dialog, d, path);
    return;
  }
  const DWORD flags = d.ofn->Flags;
  const size_t slash = path.rfind('/');
  // The search starts at the last slash, so a dot in a folder's name does not count as an
  // extension. With "txt" as default, "/a.b/report" becomes "/a.b/report.txt", unless a file
  // called "report" is already there.
  if (!d.def_ext.empty() && path.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos &&
      !Exists(path, nullptr))
    path += "." + d.def_ext;
  const bool exists = Exists(path, &folder);
  // At least one character is kept, so the parent of "/x" is "/" and not an empty string. The
  // slash position is still right after the extension was added, since that only made the end
  // longer.
  const std::string parent = slash == std::string::npos ? d.folder : path.substr(0, std::max<size_t>(slash, 1));
  bool parent_folder = false;
  if (!(flags & OFN_NOVALIDATE)) {
    if ((flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && !(Exists(parent, &parent_folder) && parent_folder)) {
      MessageBox(dialog, (path + "\nThe path does not exist.\nCheck the path and try again.").c_str(),
                 Title(*d.ofn, d.save).c_str(), MB_OK | MB_ICONEXCLAMATION);
      return;
    }
    if ((flags & OFN_FILEMUSTEXIST) && !exists) {
      MessageBox(dialog, (name + "\nFile not found.\nCheck the file name and try again.").c_str(),
                 Title(*d.ofn, d.save).c_str(), MB_OK | MB_ICONEXCLAMATION);
      return;
    }
    if (d.save && exists && (flags & OFN_OVERWRITEPROMPT) &&
        MessageBox(dialog, (path + " already exists.\nDo you want to replace it?").c_str(),
                   Title(*d.ofn, d.save).c_str(), MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
      return;
    if (!d.save && !exists && (flags & OFN_CREATEPROMPT) &&
        MessageBox(dialog, (path + "\nThis file does not exist.\nCreate the file?").c_str(),
                   Title(*d.ofn, d.save).c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
      return;
  }
  // The message boxes above run their own message loop, in which the dialog may be destroyed, so
  // the record is looked up again. The same is done after the hook's CDN_FILEOK.
  FileDialog* again = Of(dialog);
  if (again == nullptr) return;
  // Set before the notification, so that the hook is shown the final path, extension included. A
  // nonzero answer from it leaves the dialog open.
  again->chosen = path;
  if (NotifyHook(dialog, *again, CDN_FILEOK) != 0) return;
  again = Of(dialog);
  if (again == nullptr) return;
  // A path that does not fit closes the dialog with FALSE, and g_error tells this apart from a
  // cancel.
  if (!WriteResult(*again, dialog)) {
    EndDialog(dialog, FALSE);
    return;
  }
  EndDialog(dialog, TRUE);
}

// Places the Explorer hook's child dialog under the standard controls and
// makes the dialog that much taller.
void PlaceHook(HWND dialog, HWND hook) {
  RECT hr, dr;
  GetWindowRect(hook, &hr);
  GetWindowRect(dialog, &dr);
  RECT client;
  GetClientRect(dialog, &client);
  const int h = hr.bottom - hr.top, w = hr.right - hr.left;
  // The hook goes at the old bottom edge of the client area, and the dialog then grows by the
  // hook's height: with a client height of 200 and a hook of 50, the hook sits at y 200 and the
  // dialog becomes 50 taller.
  SetWindowPos(hook, HWND_BOTTOM, 0, client.bottom, std::max<int>(w, client.right), h, SWP_NOACTIVATE);
  SetWindowPos(dialog, nullptr, 0, 0, std::max<int>(dr.right - dr.left, w), dr.bottom - dr.top + h,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A hook template as the hook's child dialog.
HWND MakeHook(HWND dialog, FileDialog& d) {
  OPENFILENAME& ofn = *d.ofn;
  DialogTemplateInfo t;
  if (ofn.Flags & (OFN_ENABLETEMPLATE | OFN_ENABLETEMPLATEHANDLE)) {
    // With OFN_ENABLETEMPLATEHANDLE the hInstance field carries the template itself, not a module.
    const DLGTEMPLATE* indirect =
        (ofn.Flags & OFN_ENABLETEMPLATEHANDLE) ? reinterpret_cast<const DLGTEMPLATE*>(ofn.hInstance) : nullptr;
    if (!LoadDialogTemplate(ofn.hInstance, ofn.lpTemplateName, indirect, &t)) {
      g_error = CDERR_FINDRESFAILURE;
      return nullptr;
    }
  } else {
    t.has_font = true;
    t.point_size = 8;
    t.face = "MS Sans Serif";
  }
  // Whatever the template asks for, the result must be a visible child without a frame of its own.
  // DS_CONTROL and WS_EX_CONTROLPARENT let the Tab key move between its controls and the dialog's.
  t.style = (t.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_VISIBLE | DS_MODALFRAME)) |
            WS_CHILD | WS_VISIBLE | DS_CONTROL;
  t.ex_style |= WS_EX_CONTROLPARENT;
  return DialogFromInfo(t, ofn.hInstance, dialog, reinterpret_cast<DLGPROC>(ofn.lpfnHook),
                        reinterpret_cast<LPARAM>(&ofn), false);
}

// Tells whether the caller's hook is to be called directly with the dialog's own messages, rather
// than through a child dialog.
bool OldStyleHook(const FileDialog& d) {
  return !d.explorer && (d.ofn->Flags & OFN_ENABLEHOOK) && d.ofn->lpfnHook != nullptr;
}

// WM_INITDIALOG takes over the record and fills the controls; later messages find the record
// through Of, pass the old style's hook and then reach the switch. Messages that arrive before the
// record is stored return FALSE.
INT_PTR FileProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* pending = reinterpret_cast<std::unique_ptr<FileDialog>*>(lparam);
    FileDialog* d = pending->get();
    // Run passed the address of its own unique_ptr. Moving from it makes the map the owner, while
    // d still points to the same record.
    Dialogs()[dialog] = std::move(*pending);
    OPENFILENAME& ofn = *d->ofn;
    SetWindowText(dialog, Title(ofn, d->save).c_str());
    for (const Filter& f : d->filters)
      SendDlgItemMessage(dialog, cmb1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.description.c_str()));
    SendDlgItemMessage(dialog, cmb1, CB_SETCURSEL, d->filter, 0);
    if (ofn.Flags & OFN_HIDEREADONLY) ShowWindow(GetDlgItem(dialog, chx1), SW_HIDE);
    CheckDlgButton(dialog, chx1, (ofn.Flags & OFN_READONLY) ? BST_CHECKED : BST_UNCHECKED);
    if (!(ofn.Flags & OFN_SHOWHELP)) ShowWindow(GetDlgItem(dialog, pshHelp), SW_HIDE);
    // The caller's buffer may hold no terminator within its size.
    std::string initial =
        ofn.lpstrFile ? std::string(ofn.lpstrFile, strnlen(ofn.lpstrFile, ofn.nMaxFile)) : std::string();
    if (!initial.empty() && initial.find('/') != std::string::npos && !HasWildcard(initial)) {
      const size_t slash = initial.rfind('/');
      if (d->folder.empty()) d->folder = initial.substr(0, std::max<size_t>(slash, 1));
      initial = initial.substr(slash + 1);
    }
    if (HasWildcard(initial)) {
      d->typed_filter = initial;
      initial.clear();
    }
    SetDlgItemText(dialog, edt1, initial.c_str());
    d->folder = d->folder.empty() ? fs::current_path().string() : d->folder;
    // The Explorer hook's child does not exist yet, so this first folder change is not reported to
    // it; CDN_INITDONE comes once the child is in place.
    ChangeFolder(dialog, *d, d->folder);
    d = Of(dialog);
    if (d == nullptr) return FALSE;
    if (d->explorer && (ofn.Flags & OFN_ENABLEHOOK)) {
      d->hook = MakeHook(dialog, *d);
      if (d->hook == nullptr) {
        if (g_error == 0) g_error = CDERR_DIALOGFAILURE;
        EndDialog(dialog, -1);
        return FALSE;
      }
      PlaceHook(dialog, d->hook);
      NotifyHook(dialog, *d, CDN_INITDONE);
    } else if (OldStyleHook(*d)) {
      // Set before the call, so that messages the hook causes during its own WM_INITDIALOG reach
      // it too, while those sent during the setup above do not.
      d->hook_started = true;
      ofn.lpfnHook(dialog, WM_INITDIALOG, wparam, reinterpret_cast<LPARAM>(&ofn));
    }
    // FALSE goes with this: it tells the dialog manager to leave the focus where it was put.
    SetFocus(GetDlgItem(dialog, edt1));
    return FALSE;
  }
  FileDialog* d = Of(dialog);
  if (d == nullptr) return FALSE;
  // The old style's hook sees the dialog's messages first.
  if (OldStyleHook(*d) && d->hook_started && message != WM_NCDESTROY) {
    if (d->ofn->lpfnHook(dialog, message, wparam, lparam)) return TRUE;
    d = Of(dialog);
    if (d == nullptr) return FALSE;
  }
  switch (message) {
    case WM_NCDESTROY:
      Dialogs().erase(dialog);
      return FALSE;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const WORD code = HIWORD(wparam);
      if (id == IDOK && code == BN_CLICKED) {
        Accept(dialog, *d);
        return TRUE;
      }
      if (id == IDCANCEL && code == BN_CLICKED) {
        g_error = 0;
        EndDialog(dialog, FALSE);
        return TRUE;
      }
      if (id == pshHelp && code == BN_CLICKED) {
        NotifyHook(dialog, *d, CDN_HELP);
        return TRUE;
      }
      if (id == cmb1 && code == CBN_SELCHANGE) {
        const auto sel = SendDlgItemMessage(dialog, cmb1, CB_GETCURSEL, 0, 0);
        if (sel >= 0) d->filter = static_cast<size_t>(sel);
        d->typed_filter.clear();
        // Written at once, so that a hook reading lpOFN during CDN_TYPECHANGE finds the new type.
        d->ofn->nFilterIndex = static_cast<DWORD>(d->filter + 1);
        Fill(dialog, *d);
        NotifyHook(dialog, *d, CDN_TYPECHANGE);
        return TRUE;
      }
      if (id == cmb2 && code == CBN_SELCHANGE) {
        ChangeFolder(dialog, *d, Text(dialog, cmb2));
        return TRUE;
      }
      if (id == lst1 && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
        const auto sel = SendDlgItemMessage(dialog, lst1, LB_GETCURSEL, 0, 0);
        if (sel < 0) return TRUE;
        char item[1024] = {};
        SendDlgItemMessage(dialog, lst1, LB_GETTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(item));
        std::string name = item;
        // Both the mark and the brackets are required before the brackets are cut off: "[src]"
        // becomes "src" and "[..]" becomes "..", while a file named "[src]" keeps its name.
        const bool is_folder =
            SendDlgItemMessage(dialog, lst1, LB_GETITEMDATA, static_cast<WPARAM>(sel), 0) == kFolderEntry &&
            name.size() >= 2 && name.front() == '[' && name.back() == ']';
        if (is_folder) name = name.substr(1, name.size() - 2);
        // A double click opens the folder or accepts the file as OK would. A single click only
        // puts a file's name in the edit box and tells the hook.
        if (code == LBN_DBLCLK) {
          if (is_folder) {
            ChangeFolder(dialog, *d, Join(d->folder, name));
          } else {
            SetDlgItemText(dialog, edt1, name.c_str());
            Accept(dialog, *d);
          }
        } else if (!is_folder) {
          SetDlgItemText(dialog, edt1, name.c_str());
          d->chosen = Join(d->folder, name);
          NotifyHook(dialog, *d, CDN_SELCHANGE);
        }
        return TRUE;
      }
      return FALSE;
    }
    case CDM_GETSPEC:
    case CDM_GETFILEPATH:
    case CDM_GETFOLDERPATH: {
      std::string value = message == CDM_GETFOLDERPATH ? d->folder
                          : message == CDM_GETSPEC     ? Text(dialog, edt1)
                                                       : Join(d->folder, Text(dialog, edt1));
      if (lparam != 0 && wparam > 0) {
        // The text is cut to the buffer, but the answer is the full size with its terminator: ten
        // characters into a buffer of 4 copy three and report 11. The answer goes through
        // DWLP_MSGRESULT, since the return value only says that the message was handled.
        const size_t n = std::min(value.size(), static_cast<size_t>(wparam) - 1);
        std::memcpy(reinterpret_cast<char*>(lparam), value.data(), n);
        reinterpret_cast<char*>(lparam)[n] = '\0';
      }
      SetWindowLongPtr(dialog, DWLP_MSGRESULT, static_cast<LONG_PTR>(value.size() + 1));
      return TRUE;
    }
    case CDM_SETCONTROLTEXT:
      SetDlgItemText(dialog, static_cast<int>(wparam), reinterpret_cast<const char*>(lparam));
      return TRUE;
    case CDM_HIDECONTROL:
      ShowWindow(GetDlgItem(dialog, static_cast<int>(wparam)), SW_HIDE);
      return TRUE;
    case CDM_SETDEFEXT:
      d->def_ext = lparam ? reinterpret_cast<const char*>(lparam) : "";
      return TRUE;
  }
  return FALSE;
}

DialogTemplateInfo StandardTemplate(bool save) {
  DialogTemplateInfo t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Sans Serif";
  t.rect = RECT{0, 0, 260, 170};
  // Rectangles are left, top, right, bottom in dialog units. The combo boxes' heights include
  // their dropped lists, so cmb1 may reach 200 in a dialog 170 high. The read-only box and Help
  // are always made, and FileProc hides them when the flags say so.
  const BuiltinDialogItem items[] = {
      {"STATIC", SS_LEFT, {7, 9, 50, 17}, stc4, "Look &in:"},
      {"COMBOBOX", CBS_DROPDOWNLIST | WS_TABSTOP | WS_GROUP, {52, 7, 198, 100}, cmb2, ""},
      {"LISTBOX", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP | WS_GROUP, {7, 24, 253, 110}, lst1, ""},
      {"STATIC", SS_LEFT, {7, 118, 60, 126}, stc3, "File &name:"},
      {"EDIT", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_GROUP, {68, 116, 196, 128}, edt1, ""},
      {"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, {203, 115, 253, 129}, IDOK, save ? "&Save" : "&Open"},
      {"STATIC", SS_LEFT, {7, 136, 60, 144}, stc2, save ? "Save as &type:" : "Files of &type:"},
      {"COMBOBOX", CBS_DROPDOWNLIST | WS_TABSTOP | WS_GROUP, {68, 134, 196, 200}, cmb1, ""},
      {"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, {203, 133, 253, 147}, IDCANCEL, "Cancel"},
      {"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, {68, 152, 196, 162}, chx1, "Open as &read-only"},
      {"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, {203, 151, 253, 165}, pshHelp, "&Help"},
  };
  AddBuiltinDialogItems(t, items);
  return t;
}

// Checks the caller's record, builds the state and the template, and runs the dialog to its end.
// TRUE is returned only when Accept ended the dialog with the result written.
BOOL Run(OPENFILENAME* ofn, bool save) {
  g_error = 0;
  if (ofn == nullptr || ofn->lStructSize < sizeof(OPENFILENAME)) {
    g_error = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if ((ofn->Flags & OFN_ENABLEHOOK) && ofn->lpfnHook == nullptr) {
    g_error = CDERR_NOHOOK;
    return FALSE;
  }
  auto d = std::make_unique<FileDialog>();
  d->ofn = ofn;
  d->save = save;
  d->explorer = ofn->Flags & OFN_EXPLORER;
  d->filters = ParseFilters(ofn->lpstrFilter);
  // An index of 0 or past the last filter falls back to the first: with three filters, 2 selects
  // filters[1] and 4 selects filters[0].
  d->filter = ofn->nFilterIndex > 0 && ofn->nFilterIndex <= d->filters.size() ? ofn->nFilterIndex - 1 : 0;
  d->def_ext = ofn->lpstrDefExt ? ofn->lpstrDefExt : "";
  if (ofn->lpstrInitialDir && *ofn->lpstrInitialDir) d->folder = ofn->lpstrInitialDir;
  DialogTemplateInfo t = StandardTemplate(save);
  // The old style's template replaces the dialog's own.
  if (!d->explorer && (ofn->Flags & (OFN_ENABLETEMPLATE | OFN_ENABLETEMPLATEHANDLE))) {
    const DLGTEMPLATE* indirect =
        (ofn->Flags & OFN_ENABLETEMPLATEHANDLE) ? reinterpret_cast<const DLGTEMPLATE*>(ofn->hInstance) : nullptr;
    if (!LoadDialogTemplate(ofn->hInstance, ofn->lpTemplateName, indirect, &t)) {
      g_error = CDERR_FINDRESFAILURE;
      return FALSE;
    }
  }
  // FileProc empties d when it gets WM_INITDIALOG, so d must not be used after this call.
  HWND dialog = DialogFromInfo(t, ofn->hInstance, ofn->hwndOwner, FileProc,
                               reinterpret_cast<LPARAM>(&d), true);
  if (dialog == nullptr) {
    if (g_error == 0) g_error = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  const INT_PTR result = RunModalDialog(dialog);
  if (result < 0) {
    // FileProc ends with -1 when the hook's child could not be made and has then set a code
    // already; the general one is only for when there is none.
    if (g_error == 0) g_error = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  return result == TRUE ? TRUE : FALSE;
}

}  // namespace

BOOL GetOpenFileName(OPENFILENAME* ofn) { return Run(ofn, false); }
BOOL GetSaveFileName(OPENFILENAME* ofn) { return Run(ofn, true); }
DWORD CommDlgExtendedError() { return g_error; }

// Returns 0 when the name was copied, -1 when there is none, as in "/tmp/", and otherwise the size
// needed: "/tmp/a.txt" with a size of 4 returns 6 and leaves the buffer untouched.
short GetFileTitle(const char* path, char* title, WORD size) {
  if (path == nullptr) return -1;
  const std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) return -1;
  if (title == nullptr || size < name.size() + 1) return static_cast<short>(name.size() + 1);
  std::memcpy(title, name.c_str(), name.size() + 1);
  return 0;
}

}  // namespace kelto::ui

// The open and save dialogs: a folder's files filtered by the chosen type,
// the Explorer hook as a child dialog with its notifications and
// CDM_SETCONTROLTEXT, the old-style hook seeing the dialog's messages,
// the overwrite prompt, the default extension, and the errors the caller
// reads from CommDlgExtendedError.
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/ui/commdlg.h"
#include "platform/ui/tests/dialog_fixture.h"
#include "testing/temp_dir.h"

namespace kelto::ui::testing {
namespace {

// Steps run from the modal loops' idle hook, each with the dialog waiting.
std::vector<std::function<void(HWND)>> g_steps;
// Takes the oldest step off the queue and runs it with the window that is waiting. With the queue
// empty an idle pass does nothing, so a dialog that no step closes stays open.
void RunStep(HWND dialog) {
  if (g_steps.empty()) return;
  auto step = g_steps.front();
  // The step is copied and removed before it runs, because it may open a message box whose own
  // idle pass comes back into RunStep. That inner pass must find the next step, not this one
  // again.
  g_steps.erase(g_steps.begin());
  step(dialog);
}
// WM_ENTERIDLE goes to the owner of the modal window and carries that window's handle in lparam,
// which is what the step receives.
LRESULT IdleOwner(HWND, UINT, WPARAM, LPARAM dialog) {
  RunStep(reinterpret_cast<HWND>(dialog));
  return 0;
}
// The file dialog owns its message boxes: a subclass of it hears their
// idle passes.
WNDPROC g_dialog_proc = nullptr;
// Every message, WM_ENTERIDLE included, still goes on to the procedure that was replaced, so the
// dialog behaves as before while its prompts run the steps.
LRESULT IdleDialog(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_ENTERIDLE) RunStep(reinterpret_cast<HWND>(lparam));
  return CallWindowProc(g_dialog_proc, hwnd, message, wparam, lparam);
}

// What the hooks saw during one test. The hooks are plain functions without a context argument, so
// they reach it through g_log.
struct HookLog {
  std::vector<UINT> notes;
  std::vector<UINT> messages;
  OPENFILENAME* init = nullptr;
  // Good for one refusal: ExplorerHook clears it when it turns a CDN_FILEOK down, so the next OK
  // goes through.
  bool refuse_ok = false;
};
// Points at the fixture's log_ from SetUp to TearDown and is null otherwise. The hooks use it
// unchecked, so no hooked dialog may run outside a test body.
HookLog* g_log = nullptr;

// With OFN_EXPLORER the hook window is a child of the dialog, so CDM_ messages go to its parent.
// Codes are logged before the refusal is decided, so a refused OK counts too.
UINT_PTR ExplorerHook(HWND hook, UINT message, WPARAM, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    g_log->init = reinterpret_cast<OPENFILENAME*>(lparam);
    SendMessage(GetParent(hook), CDM_SETCONTROLTEXT, IDOK, reinterpret_cast<LPARAM>("Import"));
    return TRUE;
  }
  if (message == WM_NOTIFY) {
    const auto* n = reinterpret_cast<const OFNOTIFY*>(lparam);
    g_log->notes.push_back(n->hdr.code);
    if (n->hdr.code == CDN_FILEOK && g_log->refuse_ok) {
      g_log->refuse_ok = false;
      // The return value of a dialog procedure only says that the message was handled. The answer
      // to the notification goes in DWLP_MSGRESULT, where nonzero keeps the dialog open.
      SetWindowLongPtr(hook, DWLP_MSGRESULT, 1);
      return TRUE;
    }
  }
  return FALSE;
}

// Without OFN_EXPLORER the hook gets the dialog's own messages, so a change of type arrives as
// WM_COMMAND from cmb1 and not as a CDN_ notification. FALSE leaves the handling to the dialog.
UINT_PTR OldStyleHook(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  g_log->messages.push_back(message);
  if (message == WM_INITDIALOG) g_log->init = reinterpret_cast<OPENFILENAME*>(lparam);
  if (message == WM_COMMAND && LOWORD(wparam) == cmb1 && HIWORD(wparam) == CBN_SELCHANGE)
    g_log->notes.push_back(CBN_SELCHANGE);
  return FALSE;
}

class FileDialogTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    log_ = HookLog{};
    g_log = &log_;
    // Two names match *.nfo, one of them only when case is ignored; one matches *.sdw, and
    // notes.txt shows only under all files.
    for (const char* name : {"notes.txt", "Bible.nfo", "Shadow.sdw", "zeta.NFO"})
      std::ofstream(dir_.Path(name)) << "x";
    mkdir(dir_.Path("library").c_str(), 0755);
    // lpstrFile is read as well as written: what it holds on entry is the name the dialog
    // proposes, so it must start empty.
    std::memset(file_, 0, sizeof file_);
    std::memset(title_, 0, sizeof title_);
  }
  void TearDown() override {
    // Steps capture locals of the test by reference; one left over would run in the next test with
    // those locals gone.
    g_steps.clear();
    g_log = nullptr;
    UiTest::TearDown();
  }
  // The result points into file_ and title_, so calls share these buffers and each overwrites the
  // last result. lpfnHook stays null until the test sets it.
  OPENFILENAME Ofn(HWND owner, DWORD flags) {
    OPENFILENAME o{};
    o.lStructSize = sizeof o;
    o.hwndOwner = owner;
    // Pairs of label and pattern, ended by an empty string: the last written \0 closes the pattern
    // and the literal's own terminator ends the list.
    o.lpstrFilter = "Infobases\0*.nfo\0Shadow files\0*.sdw\0All files\0*.*\0";
    o.nFilterIndex = 1;
    o.lpstrFile = file_;
    o.nMaxFile = sizeof file_;
    o.lpstrFileTitle = title_;
    o.nMaxFileTitle = sizeof title_;
    o.lpstrInitialDir = dir_.path().c_str();
    o.Flags = flags;
    return o;
  }
  // Reads the rows as shown, folders in brackets. LB_GETTEXT is given no buffer size, so names
  // must stay below 256 bytes.
  static std::vector<std::string> Listed(HWND dialog) {
    std::vector<std::string> out;
    HWND list = GetDlgItem(dialog, lst1);
    char text[256];
    for (int i = 0; i < SendMessage(list, LB_GETCOUNT, 0, 0); ++i) {
      SendMessage(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      out.push_back(text);
    }
    return out;
  }
  static void Enter(HWND dialog) {
    KeyEvent(dialog, QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    KeyEvent(dialog, QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r");
  }

  kelto::testing::TempDir dir_{"ui_filedlg"};
  HookLog log_;
  char file_[260];
  char title_[64];
};

TEST_F(FileDialogTest, AnExplorerHookRenamesOkSeesTheNotificationsAndMayRefuseTheFile) {
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  std::vector<std::string> listed, all_listed;
  std::string ok_text;
  HWND hook_parent = nullptr;
  g_steps = {[&](HWND dialog) {
               listed = Listed(dialog);
               char text[32];
               GetDlgItemText(dialog, IDOK, text, sizeof text);
               ok_text = text;
               // The hook is a child dialog of the real one.
               for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                 char cls[16];
                 GetClassName(c, cls, sizeof cls);
                 if (std::string(cls) == WC_DIALOG) hook_parent = GetParent(c);
               }
               // Another type lists other files.
               SendDlgItemMessage(dialog, cmb1, CB_SETCURSEL, 2, 0);
               // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE that makes the
               // dialog list again is sent by hand.
               SendMessage(dialog, WM_COMMAND, MAKEWPARAM(cmb1, CBN_SELCHANGE),
                           reinterpret_cast<LPARAM>(GetDlgItem(dialog, cmb1)));
               all_listed = Listed(dialog);
               // The first OK is refused by the hook.
               log_.refuse_ok = true;
               // No file is called just "Bible"; OFN_FILEMUSTEXIST is met only once lpstrDefExt
               // has made it "Bible.nfo".
               SetDlgItemText(dialog, edt1, "Bible");
               Enter(dialog);
             },
             [&](HWND dialog) {
               EXPECT_TRUE(IsWindowVisible(dialog));
               Enter(dialog);
             }};
  OPENFILENAME o = Ofn(owner, OFN_EXPLORER | OFN_ENABLEHOOK | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY);
  o.lpfnHook = ExplorerHook;
  o.lpstrDefExt = "nfo";
  ASSERT_TRUE(GetOpenFileName(&o));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(log_.init, &o);
  EXPECT_NE(hook_parent, nullptr);
  EXPECT_EQ(ok_text, "Import");
  EXPECT_EQ(listed, (std::vector<std::string>{"[..]", "[library]", "Bible.nfo", "zeta.NFO"}));
  // Folders come first, then files in byte order, capitals before small letters: B (0x42), S
  // (0x53), n (0x6E), z (0x7A).
  EXPECT_EQ(all_listed, (std::vector<std::string>{"[..]", "[library]", "Bible.nfo", "Shadow.sdw",
                                                  "notes.txt", "zeta.NFO"}));
  EXPECT_EQ(log_.notes, (std::vector<UINT>{CDN_INITDONE, CDN_TYPECHANGE, CDN_FILEOK, CDN_FILEOK}));
  const std::string want = dir_.Path("Bible.nfo");
  EXPECT_EQ(std::string(file_), want);  // the default extension added
  EXPECT_STREQ(title_, "Bible.nfo");
  // Both offsets count from the start of the path. For "/tmp/x/Bible.nfo", 16 characters long, the
  // name starts at 16 - 9 = 7 and the extension, after the dot, at 16 - 3 = 13.
  EXPECT_EQ(o.nFileOffset, want.size() - 9);
  EXPECT_EQ(o.nFileExtension, want.size() - 3);
  // nFilterIndex counts from 1 and the combo box from 0, so the row 2 selected above comes back as
  // 3.
  EXPECT_EQ(o.nFilterIndex, 3u);
  EXPECT_FALSE(o.Flags & OFN_EXTENSIONDIFFERENT);
  EXPECT_TRUE(IsWindowEnabled(owner));
}

TEST_F(FileDialogTest, AnOldStyleHookSeesTheDialogsMessagesAndCancelIsNoError) {
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  g_steps = {[&](HWND dialog) {
    SendDlgItemMessage(dialog, cmb1, CB_SETCURSEL, 1, 0);
    SendMessage(dialog, WM_COMMAND, MAKEWPARAM(cmb1, CBN_SELCHANGE),
                reinterpret_cast<LPARAM>(GetDlgItem(dialog, cmb1)));
    EXPECT_EQ(Listed(dialog), (std::vector<std::string>{"[..]", "[library]", "Shadow.sdw"}));
    KeyEvent(dialog, QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b");
    KeyEvent(dialog, QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier, "\x1b");
  }};
  OPENFILENAME o = Ofn(owner, OFN_ENABLEHOOK);
  o.lpfnHook = OldStyleHook;
  EXPECT_FALSE(GetOpenFileName(&o));
  // Cancel and failure both return FALSE; only the zero here tells the caller that the user
  // cancelled.
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(log_.init, &o);
  ASSERT_FALSE(log_.messages.empty());
  EXPECT_EQ(log_.messages.front(), WM_INITDIALOG);
  EXPECT_EQ(log_.notes, (std::vector<UINT>{CBN_SELCHANGE}));
}

TEST_F(FileDialogTest, SavingOverAFileAsksFirstAndErrorsAreReported) {
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  g_steps = {[&](HWND dialog) {
               // The subclass must be in place before Enter opens the prompt: the box reports its
               // idle passes to the file dialog, not to the test's owner, and the later steps
               // would otherwise not run.
               g_dialog_proc = reinterpret_cast<WNDPROC>(
                   SetWindowLongPtr(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&IdleDialog)));
               SetDlgItemText(dialog, edt1, "notes.txt");
               Enter(dialog);
             },
             // The prompt: No keeps the dialog open; then Yes.
             [](HWND box) {
               KeyEvent(box, QEvent::KeyPress, Qt::Key_N, Qt::NoModifier, "n");
               KeyEvent(box, QEvent::KeyRelease, Qt::Key_N, Qt::NoModifier, "n");
             },
             [](HWND dialog) { Enter(dialog); },
             [](HWND box) {
               KeyEvent(box, QEvent::KeyPress, Qt::Key_Y, Qt::NoModifier, "y");
               KeyEvent(box, QEvent::KeyRelease, Qt::Key_Y, Qt::NoModifier, "y");
             }};
  OPENFILENAME o = Ofn(owner, OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_EXPLORER);
  o.nFilterIndex = 3;
  ASSERT_TRUE(GetSaveFileName(&o));
  EXPECT_EQ(std::string(file_), dir_.Path("notes.txt"));
  // An empty queue shows that all four steps ran, so the prompt came up again after No.
  EXPECT_TRUE(g_steps.empty());

  // A buffer too small: the size needed is in its first two bytes.
  char tiny[8] = {};
  g_steps = {[&](HWND dialog) {
    SetDlgItemText(dialog, edt1, "Bible.nfo");
    Enter(dialog);
  }};
  OPENFILENAME small = Ofn(owner, OFN_FILEMUSTEXIST | OFN_EXPLORER);
  small.lpstrFile = tiny;
  small.nMaxFile = sizeof tiny;
  EXPECT_FALSE(GetOpenFileName(&small));
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
  WORD need = 0;
  std::memcpy(&need, tiny, 2);
  // The size counts the terminating null: a path of 24 characters needs 25.
  EXPECT_EQ(need, dir_.Path("Bible.nfo").size() + 1);

  OPENFILENAME bad = Ofn(owner, 0);
  bad.lStructSize = 40;
  // No step is queued from here on, so these calls must fail before a dialog opens; nothing would
  // close it.
  EXPECT_FALSE(GetOpenFileName(&bad));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
  bad = Ofn(owner, OFN_ENABLEHOOK);
  EXPECT_FALSE(GetOpenFileName(&bad));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_NOHOOK);
  char title[16];
  EXPECT_EQ(GetFileTitle("/a/b/Bible.nfo", title, sizeof title), 0);
  EXPECT_STREQ(title, "Bible.nfo");
  // Success is 0, while a short buffer gives the size needed: 9 characters and the null make 10.
  EXPECT_EQ(GetFileTitle("/a/b/Bible.nfo", title, 4), 10);
}

TEST_F(FileDialogTest, OddNamesAreListedAndChosenAsTheFileSystemHasThem) {
  // A file in brackets as folders are shown, a folder with a space and a
  // byte that is not UTF-8, a file with quotes.
  std::ofstream(dir_.Path("[draft]")) << "x";
  std::ofstream(dir_.Path("\"quoted\" name")) << "x";
  const std::string odd_folder = "odd caf\xE9";
  mkdir(dir_.Path(odd_folder).c_str(), 0755);
  std::ofstream(dir_.Path(odd_folder) + "/inner\xFF.nfo") << "x";
  HWND owner = Make();
  On(owner, WM_ENTERIDLE, IdleOwner);
  // Finds the row by its exact text, selects it and sends the double-click notification, which
  // selecting alone does not cause. A failed ASSERT leaves only this lambda, so the dialog stays
  // open for the next step to report.
  auto double_click = [](HWND dialog, const std::string& text) {
    const LRESULT at = SendDlgItemMessage(dialog, lst1, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                          reinterpret_cast<LPARAM>(text.c_str()));
    ASSERT_GE(at, 0) << text;
    SendDlgItemMessage(dialog, lst1, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
    SendMessage(dialog, WM_COMMAND, MAKEWPARAM(lst1, LBN_DBLCLK), reinterpret_cast<LPARAM>(GetDlgItem(dialog, lst1)));
  };
  // The clicks run in order within one step, each looked up in the list the previous one left, so
  // a folder must be listed as soon as it is clicked.
  struct Case {
    std::vector<std::string> clicks;
    std::string chosen;
  };
  const Case cases[] = {
      {{"[draft]"}, dir_.Path("[draft]")},                  // a file, not a folder
      {{"\"quoted\" name"}, dir_.Path("\"quoted\" name")},  // quotes are part of the name
      {{"[" + odd_folder + "]", "inner\xFF.nfo"}, dir_.Path(odd_folder) + "/inner\xFF.nfo"},
  };
  for (const Case& c : cases) {
    g_steps = {[&](HWND dialog) {
                 for (const std::string& click : c.clicks) double_click(dialog, click);
               },
               // Reached only when the dialog is still open.
               [&](HWND dialog) {
                 ADD_FAILURE() << "still open for " << c.chosen;
                 // Ends the modal loop so that a failing case returns and the remaining ones still
                 // run. When a case succeeds this step stays queued, until the next case replaces
                 // the queue or TearDown clears it.
                 EndDialog(dialog, FALSE);
               }};
    OPENFILENAME o = Ofn(owner, OFN_FILEMUSTEXIST | OFN_EXPLORER);
    o.nFilterIndex = 3;
    // Otherwise the path chosen in the previous case would be this dialog's proposed name.
    std::memset(file_, 0, sizeof file_);
    EXPECT_TRUE(GetOpenFileName(&o)) << c.chosen;
    EXPECT_EQ(std::string(file_), c.chosen);
  }
}

}  // namespace
}  // namespace kelto::ui::testing

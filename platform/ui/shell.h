// Shell services: starting programs (WinExec and a CreateProcess shaped for
// this system) and opening documents and addresses with the program that the
// registry's file classes name for them (ShellExecute), never through a
// shell: every command is an argument vector (sys/shell_exec.h).
//
// Associations. A document's extension names its class (the default value
// of HKEY_CLASSES_ROOT\.<ext>); an address's scheme ("http" of
// "http://...") is a class itself. The class's "shell\<verb>\command" holds
// the command template ("%1" the file, "%*" the parameters), its "shell"
// default value the default verb (else "open"). A verb with "ddeexec" opens
// the document by a DDE execute to its "Application" and "topic" (defaults:
// the program's name, "System"); when no conversation answers, the command
// is started, waited for until it is idle, and sent the "ifexec" command (else
// the ddeexec one). Without a class, the desktop's xdg-open opens the file
// when it is installed.
#pragma once

#include "platform/ui/ui.h"

namespace kelto::ui {

// Results below 32 of ShellExecute and WinExec (stored values: the system's).
inline constexpr UINT SE_ERR_FNF = 2;
inline constexpr UINT SE_ERR_PNF = 3;
inline constexpr UINT SE_ERR_ACCESSDENIED = 5;
inline constexpr UINT SE_ERR_OOM = 8;
inline constexpr UINT ERROR_BAD_FORMAT = 11;
inline constexpr UINT SE_ERR_ASSOCINCOMPLETE = 27;
inline constexpr UINT SE_ERR_DDETIMEOUT = 28;
inline constexpr UINT SE_ERR_DDEFAIL = 29;
inline constexpr UINT SE_ERR_NOASSOC = 31;

// Starts the program of a command line (split by the system's rules; the
// first word names the program as sys::FindProgram finds it). Above 31 when
// started; 0 when out of memory, 2 file not found, 3 path not found, 11 not a
// program. `show` is accepted and has no effect on the started program.
UINT WinExec(const char* command_line, UINT show);

// Starts `application` (found as WinExec finds a program; null: the command
// line's first word) with the words of `command_line` as its arguments, in
// `directory` (null: ours). TRUE with *process_id set, else FALSE with the
// last error set.
BOOL CreateProcess(const char* application, const char* command_line, const char* directory,
                   DWORD* process_id);

// Opens `file` (a document, a program or an address) with `verb` (null: the
// default verb) and `parameters` (words for a program, or %* and %2...),
// in `directory` for a program it starts. A value above 32 when done, else
// one of the codes above.
HINSTANCE ShellExecute(HWND owner, const char* verb, const char* file, const char* parameters,
                       const char* directory, int show);

// The target of a shortcut (sys::ResolveShortcut) into `target`, at most
// `size` bytes with its NUL; TRUE when resolved.
BOOL ResolveShortcut(const char* path, char* target, int size);

}  // namespace kelto::ui

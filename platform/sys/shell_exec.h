// Starting programs as the shell does, without a shell: command lines split
// into argument vectors by the system's quoting rules, programs found by the
// names the system writes ("IbxFind.exe"), started with posix_spawn, and
// shortcuts (symbolic links and desktop entry files) resolved to what they
// point at. No text here ever reaches a shell or a command interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::sys {

// ---- Functions used to split and expand command lines ----

// The words of a command line by the system's rules: words are separated by
// blanks and tabs outside double quotes; a double quote toggles quoting and
// is not kept, "" inside quotes is one literal quote; 2n backslashes before
// a quote are n backslashes (and the quote quotes), 2n+1 are n and a literal
// quote; backslashes before anything else are kept as they are.
std::vector<std::string> SplitCommandLine(std::string_view line);

// A registered command template ("prog" "%1" /x %*) with its arguments put
// in: the template is split into words first, then %1 and %L in a word
// become `file`, %2 to %9 the parameters' words of that number (nothing
// when missing), a word that is %* becomes every parameter word, %* inside
// a word becomes the parameter words joined by blanks, and %% becomes %. So a file name with blanks, quotes or semicolons is always
// part of one argument, whatever the template's quoting. `used_file` tells
// whether the template named the file.
std::vector<std::string> ExpandCommand(std::string_view command, std::string_view file,
                                       std::string_view parameters, bool* used_file);

// ---- Functions used to find and start programs ----

// The program a name stands for: a name with a "/" is taken as the path it
// is (with a ".exe" ending dropped when only that exists); a bare name is
// looked for in the calling program's folder, then in each folder of PATH,
// without regard to case and with a ".exe" ending dropped. Empty, with
// kErrorFileNotFound, when there is none; kErrorBadFormat when the file found
// cannot be run.
std::string FindProgram(std::string_view name);

// Starts argv[0] (a path) with argv as its arguments, in `directory` (empty:
// ours), detached from the caller: nothing waits for it, and it is reaped
// when it ends. Its process, or 0 with the last error set.
uint32_t StartProgram(const std::vector<std::string>& argv, const std::string& directory);

// Whether a process still runs (an ended one that nobody reaped yet counts
// as ended).
bool ProcessRuns(uint32_t pid);

// ---- Functions used to resolve shortcuts ----

// The target of a shortcut: a symbolic link (followed to the end), or a
// desktop entry file (".desktop") of Type=Link whose URL is a file: address
// of this machine or an absolute path.
// False, with kErrorFileNotFound for a missing shortcut or target and
// kErrorBadFormat for a file that is no shortcut.
bool ResolveShortcut(const std::string& path, std::string* target);

}  // namespace kelto::sys

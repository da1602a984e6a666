// Infobase names as the local server front resolves them: what a client
// names (a locator "<.//>path", a bare name such as "kjv", a link file
// ".nfl") becomes the path of one existing file. In this order:
//
//   1. The local server part is stripped ("<.//>" or "<.>"); any other
//      server part is not this front's (class 5, message 500).
//   2. The path as given when it is a file; else the path with ".sdw",
//      ".nfl" or ".nfo" added, the first that is a file.
//   3. A link file (".nfl") is replaced by the locator it holds and that is
//      resolved again, at most kLinkDepth links deep: a link that leads
//      back to itself, or one too deep, is refused (class 1, message 110).
//   4. A bare name (no folder, no "." or ".." alone) is looked for in the
//      search folders: the values of "...\Server\NfoPath", each followed by
//      the folders its "nfopath.sup" lists, each folder once.
//   5. The values of "...\Server\NfoName" (value name = infobase name,
//      data = path).
//   6. The name databases: "perusa.ini" in the settings folder (the
//      registry's folder) with the databases its [NameDatabases] section
//      lists, then "nfoname.sup" and "pname.ini" of each search folder.
//   A name found in steps 5-6 is resolved by steps 1-3 only. Nothing found:
//   class 5, message 2003.
//
// A name that resolves through steps 4-6 must be a bare name, so that a name
// from outside ("../../x") never reaches a file outside the folders that were
// set up for searching. Names and locators longer than kMaxNameBytes - 1
// characters are refused (class 1, message 120) instead of being cut short.
//
// Support files (".sup", ".ini", ".nfl") are read up to kSupportFileBytes;
// their lines are "name = value" (blanks around both trimmed, ';' or '#'
// starts a comment line, "[section]" lines name sections). Relative paths
// in them are relative to the file's own folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::front {

inline constexpr int kLinkDepth = 4;                // links followed in one resolution
inline constexpr size_t kMaxNameBytes = 512;        // names and locators, NUL included
inline constexpr size_t kLinkFileBytes = 4096;      // read of a link file
inline constexpr size_t kSupportFileBytes = 65536;  // read of a search or name database file
inline constexpr size_t kMaxSearchFolders = 64;     // folders searched, support files included
inline constexpr size_t kMaxNameDatabases = 64;     // name database files read

inline constexpr char kNfoPathKey[] = "SOFTWARE\\Kelto\\4\\Server\\NfoPath";
inline constexpr char kNfoNameKey[] = "SOFTWARE\\Kelto\\4\\Server\\NfoName";

// One "name = value" line of a support file.
struct NameEntry {
  std::string section;  // the section it stands in, as written; empty before any
  std::string name;
  std::string value;
};

// ---- Readers of outside text ----

// The locator of a link file's text: the first non-blank line after the
// marker "[UIL]" (found without regard to case), blanks trimmed. A NUL ends
// the text. Empty when there is none.
std::string Names_LinkLocator(std::string_view text);
// The entries of a support file's text (at most kSupportFileBytes of it).
std::vector<NameEntry> Names_ParseEntries(std::string_view text);

// ---- Resolution ----

// Strips a local server part; raises 5/500 for a server part that is not
// local. The rest is returned unchanged.
std::string Names_StripLocal(std::string_view name);
// True for the local server part alone: "<.//>" or "<.>".
bool Names_IsLocalServer(std::string_view locator);

// The path of the file that `name` names (steps 1-6). Raises as described.
std::string Names_Resolve(std::string_view name);
// Steps 1-3 only: the path as given, with the extensions tried and links
// followed. Used where no search is wanted (destroying a file).
std::string Names_ResolvePath(std::string_view name);

// The path of a file to make: the local server part stripped, ".nfo" (or
// ".sdw" for a shadow) added to a name without an extension. Never searched.
std::string Names_CreatePath(std::string_view name, bool shadow);

// The search folders of step 4, in search order.
std::vector<std::string> Names_SearchFolders();

}  // namespace kelto::front

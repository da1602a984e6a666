// Path functions of the servers. Names arrive in the system's form ("C:\a\b.nfo",
// "\\server\share\x", masks such as ".???") and in Linux form ("/data/b.nfo"):
// the parsing functions take both "/" and "\" as separators and keep whichever
// a name uses. They work on text only; which file a name refers to is asked of
// the file system (ServerFile_SameFile), never decided by comparing names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::srv {

// The parts of a path, as start and length within it. Every part may be
// empty; together they make up the whole path in this order.
struct ServerPathParts {
  size_t root_start = 0, root_length = 0;  // "C:", or "\\server\share"
  size_t dir_start = 0, dir_length = 0;    // what lies between root and base name, separators included
  size_t base_start = 0, base_length = 0;  // the name without its extension
  size_t ext_start = 0, ext_length = 0;    // from the last dot after the last separator or colon, dot included

  std::string_view root(std::string_view path) const { return path.substr(root_start, root_length); }
  std::string_view dir(std::string_view path) const { return path.substr(dir_start, dir_length); }
  std::string_view base(std::string_view path) const { return path.substr(base_start, base_length); }
  std::string_view ext(std::string_view path) const { return path.substr(ext_start, ext_length); }
};

ServerPathParts ServerPath_Split(std::string_view path);

// `name` resolved against `base`: the root, base name and extension missing
// in the name are taken from the base; a directory that does not begin with
// a separator is taken relative to the base's directory, with leading ".."
// and "." applied (".." never climbs above the base's first separator).
// "..\x.nfo" against "C:\a\b\c.nfo" gives "C:\a\x.nfo"; ".LCK" against
// "/data/ib" gives "/data/ib.LCK".
std::string ServerPath_Resolve(std::string_view name, std::string_view base);

// Changes the path's last part in place into a short name: base name cut to
// 8 and extension to 3 characters after the dot, and every character that a
// short name cannot hold replaced by "_".
void ServerPath_MakeShortName(std::string& path);

// The folder of temporary files: TEMP, else TMP, when set, not empty and
// shorter than 260 characters, with one trailing separator removed (a lone
// "/" stays); empty when neither is usable.
std::string ServerPath_TempDir();

// The absolute form of `name` (the current folder in front of a relative
// name, "." and ".." applied), never cut short: false with last error 206
// when it does not fit a system path.
bool ServerFile_FullPath(std::string_view name, std::string& out);

// 1 when both paths are given and lie on one file system (the file system of
// a path that does not exist yet is its nearest existing folder's).
int ServerFile_SameVolume(std::string_view a, std::string_view b);

// 1 when both names refer to one existing file (same device and inode).
int ServerFile_SameFile(std::string_view a, std::string_view b);

}  // namespace kelto::srv

// Path functions. Nothing here raises.
#include "lib/srvutil/paths.h"

#include <cstdlib>
#include <optional>

#include "platform/sys/file.h"

namespace kelto::srv {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether a short name can hold the character (codes 33, 35-41, 44, 45,
// 48-58, 64-90, 94-123, 125-127).
bool ShortNameChar(unsigned char c) {
  return c == 33 || (c >= 35 && c <= 41) || c == 44 || c == 45 || (c >= 48 && c <= 58) ||
         (c >= 64 && c <= 90) || (c >= 94 && c <= 123) || (c >= 125 && c <= 127);
}

// Length of a leading ".." or "." component (with its separator), 0 when the
// directory does not begin with one.
size_t LeadingDots(std::string_view dir, bool& up) {
  // A longer run of dots such as "..." or a name such as "..a" matches neither test and stays an
  // ordinary folder name.
  if (dir.size() >= 3 && dir[0] == '.' && dir[1] == '.' && IsSeparator(dir[2])) {
    up = true;
    return 3;
  }
  if (dir.size() >= 2 && dir[0] == '.' && IsSeparator(dir[1])) {
    up = false;
    return 2;
  }
  return 0;
}

}  // namespace

ServerPathParts ServerPath_Split(std::string_view path) {
  ServerPathParts parts;
  size_t i = 0;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') {
    i = 2;
  } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\server\share": both names and the separator between them.
    i = 2;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
    // For "\\server\share\f.txt" the first loop stops at 8 and the second at 14, so the root is
    // "\\server\share". Without a share the root runs to the end of the path.
    if (i < path.size()) {
      ++i;
      while (i < path.size() && !IsSeparator(path[i])) ++i;
    }
  }
  parts.root_length = i;

  size_t name_start = i;
  // k is one past the character looked at, so the count down ends at i without wrapping and the
  // separator found stays with the directory: "C:\data\log.txt" gives a root of 2, directory
  // "\data\", base "log" and extension ".txt".
  for (size_t k = path.size(); k > i; --k) {
    if (IsSeparator(path[k - 1])) {
      name_start = k;
      break;
    }
  }
  parts.dir_start = i;
  parts.dir_length = name_start - i;

  // The extension: from the last dot that no separator or colon follows.
  size_t dot = std::string_view::npos;
  for (size_t k = path.size(); k > name_start; --k) {
    char c = path[k - 1];
    if (c == ':') break;
    if (c == '.') {
      dot = k - 1;
      break;
    }
  }
  // Without a dot the extension is empty and starts at the path's end. A name whose only dot comes
  // first, such as ".bak", has an empty base.
  size_t ext_start = dot == std::string_view::npos ? path.size() : dot;
  parts.base_start = name_start;
  parts.base_length = ext_start - name_start;
  parts.ext_start = ext_start;
  parts.ext_length = path.size() - ext_start;
  return parts;
}

// Fills each part that `name` lacks from `base`: "new" against "old.txt" gives "new.txt", and
// ".bak" gives "old.bak". A bare trailing dot counts as an extension, so "new." stays "new.".
std::string ServerPath_Resolve(std::string_view name, std::string_view base) {
  const ServerPathParts n = ServerPath_Split(name);
  const ServerPathParts b = ServerPath_Split(base);
  std::string_view name_dir = n.dir(name);
  std::string_view base_dir = b.dir(base);

  std::string dir;
  if ((name_dir.empty() || !IsSeparator(name_dir.front())) && !base_dir.empty()) {
    // The base's directory ends in a separator, which stays for joining.
    dir.assign(base_dir);
    bool up = false;
    while (size_t skip = LeadingDots(name_dir, up)) {
      name_dir.remove_prefix(skip);
      // A ".." with nothing left to climb is dropped, and the size test keeps size() - 2 from
      // wrapping. Searching from there skips the closing separator, so one ".." takes "\a\b\" to
      // "\a\".
      if (!up || dir.size() < 2) continue;
      size_t cut = dir.find_last_of("/\\", dir.size() - 2);
      dir.resize(cut == std::string::npos ? 0 : cut + 1);  // the first separator stays
    }
    if (!name_dir.empty() && IsSeparator(name_dir.front()) && !dir.empty() &&
        IsSeparator(dir.back()))
      dir.pop_back();
    dir += name_dir;
  } else {
    dir.assign(name_dir);
  }

  std::string out;
  out += n.root_length != 0 ? n.root(name) : b.root(base);
  out += dir;
  out += n.base_length != 0 ? n.base(name) : b.base(base);
  out += n.ext_length != 0 ? n.ext(name) : b.ext(base);
  return out;
}

void ServerPath_MakeShortName(std::string& path) {
  const ServerPathParts parts = ServerPath_Split(path);
  std::string base(parts.base(path).substr(0, 8));
  std::string ext(parts.ext(path).substr(0, 4));  // the dot and 3 characters
  for (char& c : base)
    if (!ShortNameChar(static_cast<unsigned char>(c))) c = '_';
  // Starts after the dot, whose code 46 would otherwise turn into '_'. A dot inside the base does
  // turn: "a.tar.gz" becomes "a_tar.gz".
  for (size_t k = 1; k < ext.size(); ++k)
    if (!ShortNameChar(static_cast<unsigned char>(ext[k]))) ext[k] = '_';
  path.resize(parts.base_start);
  path += base;
  path += ext;
}

std::string ServerPath_TempDir() {
  for (const char* variable : {"TEMP", "TMP"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::string dir(value);
    if (dir.empty() || dir.size() >= 260) continue;
    // A lone "/" stays, since stripping it would return the empty string that stands for no usable
    // directory.
    if (dir.size() > 1 && IsSeparator(dir.back())) dir.pop_back();
    return dir;
  }
  return std::string();
}

bool ServerFile_FullPath(std::string_view name, std::string& out) {
  std::optional<std::string> full = sys::FullPathName(name);
  // `out` keeps its old value on failure; ServerFile_Open then reads the system error to decide
  // whether to go on with the given name.
  if (!full) return false;
  out = std::move(*full);
  return true;
}

int ServerFile_SameVolume(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  std::optional<uint64_t> va = sys::VolumeId(a);
  std::optional<uint64_t> vb = va ? sys::VolumeId(b) : std::nullopt;
  // Both ids must be present: two empty optionals compare equal, which would put two failed
  // lookups on one volume.
  return va && vb && *va == *vb ? 1 : 0;
}

int ServerFile_SameFile(std::string_view a, std::string_view b) { return sys::SameFile(a, b) ? 1 : 0; }

}  // namespace kelto::srv

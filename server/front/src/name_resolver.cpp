// Locations 6000-6019.
#include "server/front/name_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "lib/srvutil/paths.h"
#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_name.h"
#include "platform/registry/registry.h"
#include "platform/sys/text1252.h"
#include "server/api/shell/registry_list.h"

namespace kelto::front {

namespace {

constexpr std::string_view kExtensions[] = {".sdw", ".nfl", ".nfo"};
constexpr char kPathSupport[] = "nfopath.sup";
constexpr char kNameSupports[][12] = {"nfoname.sup", "pname.ini"};
constexpr char kSettingsDatabase[] = "perusa.ini";
constexpr char kDatabasesSection[] = "NameDatabases";

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::Upper1252(static_cast<unsigned char>(a[i])) !=
        sys::Upper1252(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && EqualNoCase(text.substr(text.size() - tail.size()), tail);
}

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// At most `limit` bytes of a file; nothing when it cannot be read.
std::string ReadText(const std::string& path, size_t limit, bool* opened = nullptr) {
  if (opened != nullptr) *opened = false;
  if (!IsFile(path)) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  if (opened != nullptr) *opened = true;
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

// The folder part of a path, without its last separator ("." for none).
std::string FolderOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// A path from a support file: relative ones stand in the file's folder.
std::string InFolder(std::string_view folder, std::string_view path) {
  if (path.empty() || path[0] == '/') return std::string(path);
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(path);
}

// A name that may be looked for in the search folders and name databases:
// one path component, so that it cannot climb out of a folder.
bool IsBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

void CheckLength(std::string_view name) {
  if (name.size() >= kMaxNameBytes) {
    const std::string shown(name.substr(0, 64));
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 6000, kMsgPathTooLong,
                           shown + "...");
  }
}

// The first existing file among the path and the path with each extension.
std::string ExistingFile(const std::string& path) {
  if (IsFile(path)) return path;
  for (std::string_view ext : kExtensions) {
    std::string candidate = path + std::string(ext);
    if (IsFile(candidate)) return candidate;
  }
  return {};
}

std::string Resolve(std::string_view name, int depth);
std::string AsGiven(const std::string& path, int depth);

// A file found: a link is followed (the depth counts the links taken).
std::string FollowLinks(const std::string& file, int depth) {
  if (!EndsWithNoCase(file, ".nfl")) return file;
  if (depth >= kLinkDepth)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 6001, kMsgCannotOpen, file);
  const std::string target = Names_LinkLocator(ReadText(file, kLinkFileBytes));
  if (target.empty())
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 6002, kMsgCannotOpen, file);
  CheckLength(target);
  // A relative locator names a file beside the link first; only a bare
  // name is then searched for.
  const std::string stripped = Names_StripLocal(target);
  if (!stripped.empty() && stripped[0] != '/') {
    std::string beside = AsGiven(InFolder(FolderOf(file), stripped), depth + 1);
    if (!beside.empty()) return beside;
    if (!IsBareName(stripped))
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 6007, kMsgNameNotFound, stripped);
  }
  return Resolve(stripped, depth + 1);
}

// Steps 1-3 of the path as given; empty when no file is there.
std::string AsGiven(const std::string& path, int depth) {
  const std::string file = ExistingFile(path);
  return file.empty() ? file : FollowLinks(file, depth);
}

struct SearchState {
  std::vector<std::string> folders;  // in search order
  std::set<std::pair<dev_t, ino_t>> seen;

  void Add(const std::string& folder) {
    if (folders.size() >= kMaxSearchFolders) return;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;  // each folder once
    folders.push_back(folder);
  }
};

// The folders of NfoPath, each followed at once by those of its support
// file (depth first, so that a folder's own list is searched beside it).
void AddWithSupport(SearchState& state, const std::string& folder) {
  const size_t before = state.folders.size();
  state.Add(folder);
  if (state.folders.size() == before) return;
  const std::string added = state.folders.back();
  const std::string support = InFolder(added, kPathSupport);
  for (const NameEntry& e : Names_ParseEntries(ReadText(support, kSupportFileBytes))) {
    // A line of a folder list is a folder alone, or "name = folder".
    const std::string& path = e.value.empty() ? e.name : e.value;
    AddWithSupport(state, InFolder(added, path));
  }
}

// Looks the name up in one database file (and in those it lists, for the
// settings database). Answers the path of the entry, or empty.
std::string LookUpDatabase(const std::string& file, std::string_view name,
                           std::set<std::string>& read) {
  if (read.size() >= kMaxNameDatabases || !read.insert(file).second) return {};
  const std::vector<NameEntry> entries = Names_ParseEntries(ReadText(file, kSupportFileBytes));
  const std::string folder = FolderOf(file);
  for (const NameEntry& e : entries)
    if (!EqualNoCase(e.section, kDatabasesSection) && EqualNoCase(e.name, name) && !e.value.empty())
      return InFolder(folder, e.value);
  for (const NameEntry& e : entries) {
    if (!EqualNoCase(e.section, kDatabasesSection)) continue;
    const std::string& listed = e.value.empty() ? e.name : e.value;
    std::string found = LookUpDatabase(InFolder(folder, listed), name, read);
    if (!found.empty()) return found;
  }
  return {};
}

// A path from a map or database: steps 1-3 only.
std::string Mapped(const std::string& path, int depth) {
  CheckLength(path);
  return AsGiven(Names_StripLocal(path), depth);
}

std::string Resolve(std::string_view name, int depth) {
  CheckLength(name);
  const std::string path = Names_StripLocal(name);
  if (path.empty())
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 6003, kMsgNameNotFound, path);
  std::string found = AsGiven(path, depth);
  if (!found.empty()) return found;
  if (IsBareName(path)) {
    const std::vector<std::string> folders = Names_SearchFolders();
    for (const std::string& folder : folders) {
      found = AsGiven(InFolder(folder, path), depth);
      if (!found.empty()) return found;
    }
    for (const api::RegistryEntry& e : api::RegistryList_Read(kNfoNameKey)) {
      if (!EqualNoCase(e.name, path) || e.data.empty()) continue;
      found = Mapped(e.data, depth);
      if (!found.empty()) return found;
    }
    std::set<std::string> read;
    std::string entry =
        LookUpDatabase(InFolder(reg::StoreDirectory(), kSettingsDatabase), path, read);
    for (size_t i = 0; entry.empty() && i < folders.size(); ++i)
      for (const char* support : kNameSupports) {
        entry = LookUpDatabase(InFolder(folders[i], support), path, read);
        if (!entry.empty()) break;
      }
    if (!entry.empty()) {
      found = Mapped(entry, depth);
      if (!found.empty()) return found;
    }
  }
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 6004, kMsgNameNotFound, path);
}

}  // namespace

std::string Names_LinkLocator(std::string_view text) {
  static constexpr std::string_view kMarker = "[UIL]";
  text = text.substr(0, text.find('\0'));
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + kMarker.size() <= text.size(); ++i)
    if (EqualNoCase(text.substr(i, kMarker.size()), kMarker)) {
      at = i + kMarker.size();
      break;
    }
  if (at == std::string_view::npos) return {};
  // Lines end at a CR or an LF; the rest of the marker's line is skipped.
  size_t end = text.find_first_of("\r\n", at);
  while (end != std::string_view::npos) {
    const size_t start = end + 1;
    end = text.find_first_of("\r\n", start);
    const std::string_view line =
        Trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (!line.empty()) return std::string(line);
  }
  return {};
}

std::vector<NameEntry> Names_ParseEntries(std::string_view text) {
  text = text.substr(0, std::min(text.size(), kSupportFileBytes));
  text = text.substr(0, text.find('\0'));
  std::vector<NameEntry> entries;
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      section = std::string(Trim(line.substr(1, close == line.npos ? line.npos : close - 1)));
      continue;
    }
    const size_t equals = line.find('=');
    NameEntry e;
    e.section = section;
    e.name = std::string(Trim(line.substr(0, equals)));
    if (equals != std::string_view::npos) e.value = std::string(Trim(line.substr(equals + 1)));
    if (!e.name.empty()) entries.push_back(std::move(e));
  }
  return entries;
}

bool Names_IsLocalServer(std::string_view locator) {
  const srv::ServerNameParts parts = srv::ServerName_Parse(locator);
  if (parts.rest.size() == locator.size()) return false;  // no server part
  const std::string_view server = locator.substr(0, locator.size() - parts.rest.size());
  return server == "<.//>" || server == "<.>";
}

std::string Names_StripLocal(std::string_view name) {
  const srv::ServerNameParts parts = srv::ServerName_Parse(name);
  if (parts.rest.size() == name.size()) return std::string(name);
  if (!Names_IsLocalServer(name))
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 6005, kMsgServerUnavailable);
  return std::string(parts.rest);
}

std::vector<std::string> Names_SearchFolders() {
  SearchState state;
  for (const api::RegistryEntry& e : api::RegistryList_Read(kNfoPathKey))
    if (!e.data.empty()) AddWithSupport(state, e.data);
  return state.folders;
}

std::string Names_Resolve(std::string_view name) { return Resolve(name, 0); }

std::string Names_CreatePath(std::string_view name, bool shadow) {
  CheckLength(name);
  std::string path = Names_StripLocal(name);
  if (path.empty())
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 6008, kMsgInvalidArgument);
  if (srv::ServerPath_Split(path).ext_length == 0) path += shadow ? ".sdw" : ".nfo";
  CheckLength(path);
  return path;
}

std::string Names_ResolvePath(std::string_view name) {
  CheckLength(name);
  const std::string path = Names_StripLocal(name);
  std::string found = path.empty() ? path : AsGiven(path, 0);
  if (found.empty())
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 6006, kMsgNameNotFound, path);
  return found;
}

}  // namespace kelto::front

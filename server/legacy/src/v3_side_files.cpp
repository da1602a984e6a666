// Backout logs and the names and places of side files.
// Locations 5120-5139.
#include "server/legacy/v3_side_files.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

namespace {

// Side files are named after the infobase, with its name cut to eight characters plus three and
// unsuitable characters turned into underscores. A backout log has such a name with a three-digit
// number as extension. It begins with a header that ties it to one infobase through two identities
// and a slot, and records follow from kV3LogStart. Create or Open must come first; Append then
// adds records at end_, Replay walks them up to end_, and Truncate moves end_ back.
char ShortChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 32 || c == '"' || c == '*' || c == '+' || c == '.' || c == '/' || (c >= ';' && c <= '?') ||
      (c >= '[' && c <= ']') || c == '|') {
    return '_';
  }
  return c;
}

// The folder a side file goes in: the subfolder for minor 14 to 16 when it
// exists, else the infobase's own.
std::string SideFolder(const std::string& folder, uint16_t minor, std::string_view sub) {
  if (minor >= 14 || minor == 15 || minor == 16) {
    std::string found = V3Path_FindSubfolder(folder, sub);
    if (!found.empty()) return found;
  }
  return folder;
}

}  // namespace

std::string V3Path_ShortName(std::string_view path, std::string* folder) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (folder != nullptr) *folder = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  // Only the last dot separates the extension; earlier ones become underscores. "archive
  // data.v1.nfo" gives "archive_.nfo". The result has one dot at most, which is why Create and
  // Open can cut the base at the first dot.
  size_t dot = name.find_last_of('.');
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  std::string out;
  for (char c : base.substr(0, 8)) out += ShortChar(c);
  if (!ext.empty()) {
    out += '.';
    for (char c : ext.substr(0, 3)) out += ShortChar(c);
  }
  return out;
}

std::string V3Path_FindSubfolder(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(dir)) {
    // The view need not end in a zero byte, so the lengths are compared first and strncasecmp gets
    // an explicit count. The name returned has the spelling found on disk.
    if (strlen(e->d_name) == name.size() && strncasecmp(e->d_name, name.data(), name.size()) == 0) {
      std::string candidate = folder + "/" + e->d_name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        found = candidate;
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

uint32_t V3BackoutLog::Create(std::string_view infobase_path, uint16_t minor, uint32_t slot, uint32_t identity1,
                              uint32_t identity2) {
  std::string folder;
  std::string base = V3Path_ShortName(infobase_path, &folder);
  base = base.substr(0, base.find('.'));
  std::string dir = SideFolder(folder, minor, "log");
  file_.Open(kV3FileWrite | kV3FileCreate, dir + "/" + base + ".???");
  uint8_t header[kV3LogStart] = {};
  std::snprintf(reinterpret_cast<char*>(header), 80, "%s (Log) (%u)\r\n", kV3CopyrightLine,
                static_cast<unsigned>(kV3LogLineNumber));
  header[80] = 0x1A;
  header[81] = 0;
  sys::Put32(header + 82, identity1);
  sys::Put32(header + 86, identity2);
  // The slot is stored in 16 bits but Open compares it with the full value, so it must be below
  // 65536.
  sys::Put16(header + 90, static_cast<uint16_t>(slot));
  file_.WriteAt(0, header);
  end_ = kV3LogStart;
  const std::string& made = file_.path();
  // The number is read back from the last three characters of the path that the file reports once
  // it is open. Base 10 is given so that leading zeros do not matter.
  return static_cast<uint32_t>(std::strtoul(made.substr(made.size() - 3).c_str(), nullptr, 10));
}

void V3BackoutLog::Open(std::string_view infobase_path, uint16_t minor, uint32_t number, uint32_t slot,
                        uint32_t identity1, uint32_t identity2) {
  std::string folder;
  std::string base = V3Path_ShortName(infobase_path, &folder);
  base = base.substr(0, base.find('.'));
  char ext[8];
  // Number 7 gives ".007", and only the last three digits of a larger number are used.
  std::snprintf(ext, sizeof ext, ".%03u", static_cast<unsigned>(number % 1000));
  std::string in_log = SideFolder(folder, minor, "log") + "/" + base + ext;
  std::string plain = folder + "/" + base + ext;
  try {
    file_.Open(kV3FileWrite, in_log);
  } catch (const srv::ServerError&) {
    // When both paths are the same there is no second place to try, so the first error goes to the
    // caller.
    if (in_log == plain) throw;
    file_.Open(kV3FileWrite, plain);
  }
  uint8_t header[kV3LogStart];
  file_.ReadAt(0, header);
  if (header[80] != 0x1A || sys::Get32(header + 82) != identity1 || sys::Get32(header + 86) != identity2 ||
      sys::Get16(header + 90) != slot) {
    // The name is copied before Close because the message still needs it afterwards.
    std::string name = file_.path();
    file_.Close();
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5120, kV3MsgBackoutForeign, name.c_str());
  }
  end_ = file_.Size();
}

// A record is a type, a value and a length in 8 bytes, then the data, so 10 data bytes move end_
// by 18. The length has 16 bits: more than 65535 bytes would make Replay lose its place. end_
// moves only after both writes, so the next record overwrites one that failed halfway.
void V3BackoutLog::Append(uint16_t type, uint32_t value, std::span<const uint8_t> data) {
  uint8_t head[8];
  sys::Put16(head, type);
  sys::Put32(head + 2, value);
  sys::Put16(head + 6, static_cast<uint16_t>(data.size()));
  file_.WriteAt(end_, head);
  file_.WriteAt(end_ + 8, data);
  end_ += 8 + data.size();
}

void V3BackoutLog::Replay(uint64_t start, uint16_t lowest, uint16_t highest,
                          const std::function<void(uint16_t, uint32_t, std::span<const uint8_t>)>& target) {
  // The start must be a record boundary, since each record is found only through the length of the
  // one before.
  uint64_t at = start;
  std::vector<uint8_t> data;
  while (at + 8 <= end_) {
    uint8_t head[8];
    file_.ReadAt(at, head);
    uint16_t type = sys::Get16(head);
    uint32_t value = sys::Get32(head + 2);
    uint16_t length = sys::Get16(head + 6);
    // A record cut short by a crash was never acted on: the replay ends there.
    if (at + 8 + length > end_) break;
    if (type >= lowest && type <= highest) {
      data.resize(length);
      file_.ReadAt(at + 8, data);
      // The buffer is reused for the next record, so the target must copy what it wants to keep.
      target(type, value, data);
    }
    at += 8 + length;
  }
}

void V3BackoutLog::Truncate(uint64_t position) {
  file_.Truncate(position);
  end_ = position;
}

void V3BackoutLog::Close(bool remove) {
  if (!file_.is_open()) return;
  // The choice to remove the file has to be set before Close, which acts on it.
  file_.set_delete_on_close(remove);
  file_.Close();
}

}  // namespace kelto::legacy

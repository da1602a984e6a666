// Locations 7030-7039.
#include "manager/locator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_name.h"
#include "platform/sys/text1252.h"

namespace kelto::mgr {

namespace {

// Turns a client's name into a full locator: a server part in angle brackets, then a path. A name
// without a server part gets the local prefix. While the path is a regular file ending in .nfl,
// its text is read and the target named there becomes the new locator; the first locator that is
// no usable link is the answer.
constexpr char kLocalPrefix[] = "<.//>";

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  text = text.substr(text.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i)
    if (sys::Upper1252(static_cast<unsigned char>(text[i])) !=
        sys::Upper1252(static_cast<unsigned char>(tail[i])))
      return false;
  return true;
}

std::string WithServerPart(std::string_view name) {
  // Both brackets are needed to count as a server part: "<a" has no closing one and becomes
  // "<.//><a".
  if (!name.empty() && name[0] == '<' && name.find('>') != std::string_view::npos)
    return std::string(name);
  return kLocalPrefix + std::string(name);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadLink(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) srv::ServerError_Throw(srv::kErrNotFound, srv::kSysError, 7030, kMsgCannotOpen, path);
  std::string text(kLinkFileBytes, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full or nothing
  // more comes. Bytes past kLinkFileBytes are ignored.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace

std::string Locator_FromLinkText(std::string_view text) {
  static constexpr std::string_view kMarker = "[UIL]";
  // A NUL ends the text, as it would end the locator for every later reader.
  text = text.substr(0, text.find('\0'));
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + kMarker.size() <= text.size(); ++i) {
    if (EndsWithNoCase(text.substr(0, i + kMarker.size()), kMarker)) {
      at = i + kMarker.size();
      break;
    }
  }
  if (at == std::string_view::npos) return {};
  // The rest of the marker's line, then the first line that is not blank.
  // Lines end at a CR or an LF.
  size_t line_end = text.find_first_of("\r\n", at);
  // For "[uil]\r\n/a.nfo", at is 5: the CR at 5 ends the marker's line, the LF at 6 closes an
  // empty line that is skipped, and the line from 7 yields "/a.nfo".
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 1;
    line_end = text.find_first_of("\r\n", start);
    std::string_view line =
        text.substr(start, line_end == std::string_view::npos ? text.npos : line_end - start);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    size_t last = line.find_last_not_of(" \t");
    return std::string(line.substr(first, last - first + 1));
  }
  return {};
}

std::string Locator_Resolve(std::string_view name) {
  std::string locator = WithServerPart(name);
  // The bound stops links that point at each other; when it is reached, the last target is
  // returned even if it is a link itself.
  for (int depth = 0; depth < kLinkDepth; ++depth) {
    srv::ServerNameParts parts = srv::ServerName_Parse(locator);
    std::string path(parts.rest);
    if (!EndsWithNoCase(path, ".nfl") || !IsRegularFile(path)) break;
    std::string target = Locator_FromLinkText(ReadLink(path));
    // Without a target the link file's own locator is kept.
    if (target.empty()) break;
    locator = WithServerPart(target);
  }
  return locator;
}

}  // namespace kelto::mgr

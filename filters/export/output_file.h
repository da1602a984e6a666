// The output file of an export. A document is written whole into a file of
// its own beside the output and renamed over it only when it is complete, so
// that an export that fails or is abandoned leaves the file it would have
// replaced as it was.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kelto::flt::out {

// Checks at open that the output can be written without touching what is
// there: an existing file is opened for writing and left as it is, a missing
// one is created empty (*created is then true, and the writer removes it when
// the export does not finish). False when neither works.
inline bool CheckOutput(const std::string& path, bool* created) {
  *created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    *created = true;
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A fresh file "<path>.part" followed by six random digits, opened for
// writing; its name in *name. Each export has its own, so two exports to one
// path cannot write into each other's document. Null when none could be made.
inline std::FILE* CreatePart(const std::string& path, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6] = {};
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      for (unsigned char& b : r) b = static_cast<unsigned char>(attempt * 7 + (&b - r));
    std::string candidate = path + ".part";
    for (unsigned char b : r) candidate.push_back(static_cast<char>('0' + b % 10));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
      ::close(fd);
      std::remove(candidate.c_str());
      return nullptr;
    }
    *name = candidate;
    return f;
  }
  return nullptr;
}

}  // namespace kelto::flt::out

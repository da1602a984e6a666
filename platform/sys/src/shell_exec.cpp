// Command lines, programs and shortcuts.

#include "platform/sys/shell_exec.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"

extern char** environ;

namespace kelto::sys {
namespace {

// Compares byte by byte through Upper1252. The casts keep bytes above 0x7F from turning negative
// where char is signed.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper1252(static_cast<unsigned char>(a[i])) != Upper1252(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The name must be longer than the suffix, so that cutting ".exe" off in FindProgram never leaves
// an empty name.
bool EndsWithExe(std::string_view name) {
  return name.size() > 4 && SameNoCase(name.substr(name.size() - 4), ".exe");
}

// The regular-file test is needed because a folder with its search bit set also passes access with
// X_OK.
bool IsRunnable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file in `folder` whose name equals one of `names` without regard to
// case (an exact match first).
std::string FindInFolder(const std::string& folder, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    const std::string exact = folder + "/" + n;
    if (Exists(exact)) return exact;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* e = readdir(dir)) {
    // Among entries that differ only in case, the first one readdir delivers wins, and that order
    // is up to the file system. Exists passes over a folder that happens to bear the name.
    for (const std::string& n : names) {
      if (SameNoCase(e->d_name, n) && Exists(folder + "/" + e->d_name)) {
        found = folder + "/" + e->d_name;
        break;
      }
    }
    if (!found.empty()) break;
  }
  closedir(dir);
  return found;
}

// Empty when the link cannot be read, and also for a program directly under the root, where
// nothing precedes the slash. readlink writes no terminating null, so the string is built from the
// returned length.
std::string OwnFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Started programs still to be reaped (those no thread waits for).
std::mutex g_children_mutex;
// The list is never destroyed, so it stays usable while static objects are torn down at exit.
// Callers must hold g_children_mutex for as long as they use the reference.
std::vector<pid_t>& Children() {
  static auto* children = new std::vector<pid_t>();
  return *children;
}

// Asks for each listed pid by itself rather than for any child, which would take the exit status
// of programs that other code waits for. A result of 0 means still running and keeps the entry;
// ECHILD means there is nothing left to collect and drops it.
void ReapEnded() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  auto& list = Children();
  for (auto it = list.begin(); it != list.end();) {
    int status;
    const pid_t r = waitpid(*it, &status, WNOHANG);
    it = (r == *it || (r < 0 && errno == ECHILD)) ? list.erase(it) : std::next(it);
  }
}

// Turns %XX into the byte it names: "/a%20b" becomes "/a b". A '%' without two hex digits after it
// is kept as it stands. "%00" yields a null byte, which ResolveShortcut has to reject afterwards.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Splits at blanks and tabs outside quotes. A pair of quotes with nothing between them still makes
// an empty word, and a quote left open runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n) {
      const char c = line[i];
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        // Backslashes are special only before a quote. Three and a quote give one backslash and a
        // literal quote; two and a quote give one backslash, and the quote is left for the next
        // round to open or close quoting. In C:\dir\file they all stay.
        if (i < n && line[i] == '"') {
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote is one literal quote, and quoting goes on.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Fills a command template. The template is split before anything is put in, so a file name with
// blanks stays one word: with file "my doc.txt" and parameters "-a -b", the command app %1 /p:%*
// gives "app", "my doc.txt" and "/p:-a -b". used_file may be null; otherwise it tells whether the
// file's name was put in.
std::vector<std::string> ExpandCommand(std::string_view command, std::string_view file,
                                       std::string_view parameters, bool* used_file) {
  const std::vector<std::string> params = SplitCommandLine(parameters);
  // %* inside a word stands for every parameter word, blank-separated, in
  // that one word.
  std::string all_params;
  for (const std::string& p : params) {
    if (!all_params.empty()) all_params += ' ';
    all_params += p;
  }
  bool used = false;
  std::vector<std::string> out;
  for (const std::string& word : SplitCommandLine(command)) {
    // Standing alone, %* keeps the parameters as separate words, and adds no word when there are
    // none.
    if (word == "%*") {
      out.insert(out.end(), params.begin(), params.end());
      continue;
    }
    std::string expanded;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%' || i + 1 >= word.size()) {
        expanded += word[i];
        continue;
      }
      const char k = word[++i];
      if (k == '1' || k == 'l' || k == 'L') {
        expanded += file;
        used = true;
      } else if (k >= '2' && k <= '9') {
        // %1 is the file, so %2 is params[0] and %9 is params[7]. A missing parameter expands to
        // nothing, but its word is still passed on, even if empty.
        const size_t index = static_cast<size_t>(k - '2');
        if (index < params.size()) expanded += params[index];
      } else if (k == '*') {
        expanded += all_params;
      } else if (k == '%') {
        expanded += '%';
      } else {
        expanded += '%';
        expanded += k;
      }
    }
    out.push_back(std::move(expanded));
  }
  if (used_file != nullptr) *used_file = used;
  return out;
}

// A name with a slash is tested as given, with exact case; any other is sought in our own folder
// and then along PATH. "tool.exe" also matches "tool". The first file found decides: if it cannot
// be run the answer is kErrorBadFormat, and later folders are not tried.
std::string FindProgram(std::string_view name) {
  if (name.empty()) {
    SetLastError(kErrorFileNotFound);
    return {};
  }
  std::vector<std::string> names{std::string(name)};
  if (EndsWithExe(name)) names.emplace_back(name.substr(0, name.size() - 4));
  std::string found;
  if (name.find('/') != std::string_view::npos) {
    for (const std::string& n : names) {
      if (Exists(n)) {
        found = n;
        break;
      }
    }
  } else {
    std::vector<std::string> folders;
    if (std::string own = OwnFolder(); !own.empty()) folders.push_back(own);
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      // Empty and relative PATH entries are skipped, so the result does not depend on the current
      // folder.
      if (!part.empty() && part[0] == '/') folders.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    for (const std::string& folder : folders) {
      found = FindInFolder(folder, names);
      if (!found.empty()) break;
    }
  }
  if (found.empty()) {
    SetLastError(kErrorFileNotFound);
    return {};
  }
  if (!IsRunnable(found)) {
    SetLastError(kErrorBadFormat);
    return {};
  }
  return found;
}

// Answers the new pid, or 0 with the last error set. There is no PATH search: argv[0] must already
// be a path, such as one from FindProgram.
uint32_t StartProgram(const std::vector<std::string>& argv, const std::string& directory) {
  ReapEnded();
  if (argv.empty()) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (!directory.empty()) {
    struct stat st;
    // Checked beforehand because posix_spawn would report a failed folder change with the same
    // kind of error number as a missing program.
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(kErrorPathNotFound);
      return 0;
    }
  }
  // The program's path is ours: in another folder a relative one would name
  // another file (or none), as the child changes folder before it starts.
  std::string program = argv[0];
  if (!program.empty() && program[0] != '/' && !directory.empty()) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      SetLastErrorFromErrno();
      return 0;
    }
    // From /home/u, "bin/tool" becomes "/home/u/bin/tool". Only the path to load changes; the
    // child still sees argv[0] as the caller wrote it.
    program = std::string(cwd) + "/" + program;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program gets a signal state of its own, not the caller's.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn returns its error number, so errno is not consulted.
  const int err = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    SetLastError(err == ENOEXEC ? kErrorBadFormat : ErrorFromErrno(err));
    return 0;
  }
  // Reaped as soon as it ends, so that no zombie waits for our next call;
  // without a thread to spare, by the next call here.
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    Children().push_back(pid);
  }
  return static_cast<uint32_t>(pid);
}

bool ProcessRuns(uint32_t pid) {
  ReapEnded();
  if (pid == 0 || pid > 0x7FFFFFFF) return false;  // no process (0 and -1 name groups)
  // Signal 0 is not delivered and only tests whether the pid exists. EPERM means that it does, but
  // belongs to someone we may not signal.
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the command's closing parenthesis.
  const size_t close = text.rfind(')');
  // A zombie still answers kill, so its state must be read. The command may itself contain ')',
  // hence the search from the end: in "57 (my) app) Z 1" the state is two places after the last
  // one. If the text cannot be read, the answer from kill stands.
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Follows a symbolic link, or a .desktop file of type Link, to an existing target. On failure
// *target is left alone and the last error is set. lstat is needed here, as stat would look
// through the link and hide it.
bool ResolveShortcut(const std::string& path, std::string* target) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    // realpath follows a whole chain of links and, given null, allocates the result, which must be
    // freed.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      SetLastError(kErrorFileNotFound);  // a dangling link
      return false;
    }
    *target = resolved;
    std::free(resolved);
    return true;
  }
  const bool desktop = path.size() > 8 && SameNoCase(std::string_view(path).substr(path.size() - 8), ".desktop");
  // Files above 1 MiB (1 << 20 bytes) are refused before any line is read.
  if (!S_ISREG(st.st_mode) || !desktop || st.st_size > (1 << 20)) {
    SetLastError(kErrorBadFormat);
    return false;
  }
  std::ifstream in(path);
  std::string line, type, url;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Any other group header turns this off again, so a Type or URL key in a later group is
      // ignored.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (key == "Type") type = value;
    if (key == "URL") url = value;
  }
  std::string result;
  if (type == "Link") {
    if (url.rfind("file://", 0) == 0) {
      std::string rest = url.substr(7);
      // file://localhost/path or file:///path; another host is not here.
      if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
      if (!rest.empty() && rest[0] == '/') result = PercentDecode(rest);
    } else if (!url.empty() && url[0] == '/') {
      // A plain path is not a URL, so a '%' in it is taken literally.
      result = url;
    }
  }
  // An embedded null would end c_str() early, and stat would then check a different path from the
  // one handed back.
  if (result.empty() || result.find('\0') != std::string::npos) {
    SetLastError(kErrorBadFormat);
    return false;
  }
  if (stat(result.c_str(), &st) != 0) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  *target = result;
  return true;
}

}  // namespace kelto::sys

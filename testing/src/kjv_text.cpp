/*
 * Runs the `bible` program as a child process, reads its whole output through a pipe and cuts that
 * text into verses. RunBible returns only after the child has ended, and ReadKjv then parses the
 * text line by line, passing over lines without the verse shape. If the pipe or the child cannot
 * be made, the text is empty and so is the result.
 */
#include "testing/kjv_text.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>

extern char** environ;

namespace kelto::testing {

namespace {

std::string RunBible() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char arg0[] = "bible", arg1[] = "-f", arg2[] = "-l0", arg3[] = "Gen1:1-Rev22:21";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "bible", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading: read() reports the end only when no
  // writer is left, so the loop would otherwise wait for ever.
  close(fds[1]);
  std::string all;
  if (spawned == 0) {
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  return all;
}

}  // namespace

KjvText ReadKjv() {
  const std::string all = RunBible();
  KjvText kjv;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    const size_t colon = line.find(':');
    // A colon after the first space belongs to the verse text, not to a reference.
    if (space == std::string::npos || colon == std::string::npos || colon > space) continue;
    size_t digit = 1;  // book names may begin with a digit ("1Sa")
    while (digit < colon && !std::isdigit(static_cast<unsigned char>(line[digit]))) ++digit;
    if (digit >= colon || colon + 1 >= space) continue;
    // "1Sa3:4 And" gives digit 3, so book "1Sa", chapter 3, verse 4.
    const std::string book = line.substr(0, digit);
    if (kjv.books.empty() || kjv.books.back() != book) kjv.books.push_back(book);
    KjvVerse v;
    // Counted from 1: the size after the push is the place of the current book.
    v.book = static_cast<uint32_t>(kjv.books.size());
    v.chapter = static_cast<uint32_t>(std::stoul(line.substr(digit, colon - digit)));
    v.verse = static_cast<uint32_t>(std::stoul(line.substr(colon + 1, space - colon - 1)));
    v.text = line.substr(space + 1);
    kjv.bytes += v.text.size();
    kjv.verses.push_back(std::move(v));
  }
  return kjv;
}

}  // namespace kelto::testing

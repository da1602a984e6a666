// The King James text as Debian's bible-kjv prints it, for the tests and
// benchmarks that measure or check the system on real text.
#ifndef KELTO_TESTING_KJV_TEXT_H_
#define KELTO_TESTING_KJV_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::testing {

struct KjvVerse {
  uint32_t book = 0;  // 1 for the first book, in the order printed
  uint32_t chapter = 0;
  uint32_t verse = 0;
  std::string text;  // the verse without its reference
};

struct KjvText {
  std::vector<std::string> books;  // short names as printed ("Ge", "1Sa"), book n at n - 1
  std::vector<KjvVerse> verses;    // in order
  size_t bytes = 0;                // of all the verses' texts
};

// Runs `bible -f -l0 "Gen1:1-Rev22:21"`, which prints "Ge1:1 In the
// beginning ..." a verse a line, and reads its verses; lines that do not
// hold a reference are passed over. Empty when the program cannot be run.
KjvText ReadKjv();

}  // namespace kelto::testing

#endif  // KELTO_TESTING_KJV_TEXT_H_

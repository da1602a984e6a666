// The words of a text as every engine the benchmarks compare finds them
// alike: runs of letters, lower case (verse text is plain ASCII). The query
// benchmarks draw their query words from these.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace kelto::bench {

inline std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char ch : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      w += char(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

}  // namespace kelto::bench

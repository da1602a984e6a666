// tree_check <root>: checks the source tree under root (see tree_check.h);
// prints each problem as "file:line: what" and exits with 1 when there is any.
#include <cstdio>

#include "testing/tree_check/tree_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tree_check <root>\n");
    return 2;
  }
  const auto problems = kelto::testing::CheckTree(argv[1]);
  for (const auto& p : problems) std::printf("%s\n", kelto::testing::FormatProblem(p).c_str());
  return problems.empty() ? 0 : 1;
}

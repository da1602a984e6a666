// A second process for the manager's tests. "count N": starts the manager N
// times, then stops it N times; the exit status is the first failure's code.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "manager/ibxmgr.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "count") == 0) {
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      if (int32_t rc = Nfo_Initialize(1033); rc != 0) {
        std::fprintf(stderr, "%s\n", Nfo_GetErrorA());
        return rc;
      }
    }
    for (int i = 0; i < n; ++i) Nfo_Terminate();
    return 0;
  }
  std::fprintf(stderr, "usage: mgr_test_helper count N\n");
  return 100;
}

// A second process for the index update tests:
//
//   index_helper update PATH CODE
//     opens the infobase shared and updates its index; when the update
//     reports CODE it prints "at CODE" and waits there to be killed. An
//     update that never reports CODE prints "done".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/tests/helper_main.h"

namespace {

const char* g_stop_at = nullptr;

int Report(intptr_t, uint32_t, const char* code) {
  if (std::strcmp(code, g_stop_at) == 0) {
    std::printf("at %s\n", code);
    std::fflush(stdout);
    for (;;) pause();
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "update") != 0) {
    std::fprintf(stderr, "usage: index_helper update PATH CODE\n");
    return 2;
  }
  g_stop_at = argv[3];
  return kelto::api::testing::HelperMain([&] {
    std::unique_ptr<kelto::api::Zezuvaze> ib = kelto::api::Zezuvaze::Open(argv[2], 1, "indexer");
    kelto::api::Index_Update(*ib, &Report, 0);
    std::printf("done\n");
    return 0;
  });
}

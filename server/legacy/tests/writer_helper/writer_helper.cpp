// legacy_writer_helper <path> <registered|editing|saving> <count>: opens the
// infobase for shared update as user "Crasher", deletes every other record of
// the test tree (keys 0, 3, ... up to count) and adds new ones, and ends at
// once (no clean-up, as a killed program would) at the named point: after
// registering, while editing (its backout log written, nothing saved), or
// after three pages of its save were written (state 3). Exit codes 1, 2, 3;
// 10 when something failed first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_file_container.h"
#include "testing/server_state_scope.h"

using namespace kelto::legacy;

namespace {
constexpr V3LayoutPair kLayout[] = {{'L', 8, 0}, {'l', 12, 0}, {0, 0, 0}};
}

int main(int argc, char** argv) {
  if (argc != 4) return 10;
  const std::string stage = argv[2];
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  kelto::testing::ServerStateScope state;
  try {
    V3DataFile df;
    V3OpenOptions options;
    options.opener_key = kV3OpenerKey;
    df.Open(argv[1], kV3SharedUpdate, options);
    V3FileContainer c;
    c.Attach(df, "Crasher", false);
    if (stage == "registered") _exit(1);
    c.OpenLevel();
    V3BTree tree(c, 5, kLayout);
    for (uint32_t i = 0; i < count; i += 2) {
      V3Record r(kLayout);
      r.SetU32(8, i * 3);
      tree.Delete(r);
    }
    for (uint32_t i = 0; i < count; i += 5) {
      V3Record r(kLayout);
      r.SetU32(8, i * 3 + 1);
      r.SetU32(12, 9);
      tree.Store(r);
    }
    if (stage == "editing") _exit(2);
    int written = 0;
    c.after_page_write = [&](uint32_t) {
      if (++written == 3) _exit(3);
    };
    c.CloseLevelKeep();
  } catch (...) {
    return 10;
  }
  return 0;
}

// A writer for the crash tests:
//
//   store_commit_helper PATH STAGE FIRST COUNT
//
// opens the infobase shared, and commits rounds FIRST to FIRST + COUNT - 1
// (commit_rounds.h), printing "committed R" once each commit has returned.
// With STAGE other than "none" it ends itself with SIGKILL when it first
// reaches that point (of the first round's commit, or of the making of the
// lock-control file when it is the file's first user), as a crash there
// would. With STAGE "pause:POINT" or "pause:POINT@N" it stops there instead
// (the Nth time it passes, else the first): it prints "paused POINT" and goes
// on once its standard input ends (a recovery that it runs at its open has
// points of its own). KELTO_TEST_PASS_PHRASE, when set, is the pass phrase it opens with.
// With KELTO_TEST_INNER_UNDONE set, each round is first applied in an inner
// level that is rolled back (point "inner-undone" follows the rollback),
// then applied again in the round's own level.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "server/store/infobase_container.h"
#include "server/store/tests/commit_rounds.h"

namespace {

using namespace kelto;
using namespace kelto::store;

std::string g_stage;  // where to die; empty: nowhere

void Stop(const char* stage) {
  if (g_stage.empty()) return;
  if (g_stage == stage) raise(SIGKILL);
  if (g_stage.rfind("pause:", 0) != 0) return;
  const size_t at = g_stage.find('@');
  if (g_stage.compare(6, at == std::string::npos ? std::string::npos : at - 6, stage) != 0) return;
  static unsigned long passes = 0;
  if (at != std::string::npos && ++passes < std::strtoul(g_stage.c_str() + at + 1, nullptr, 10)) return;
  g_stage.clear();
  std::printf("paused %s\n", stage);
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  const std::string path = argv[1];
  const std::string stage = argv[2];
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  try {
    // The first user of the file makes its lock-control file, whose
    // creation has stopping points of its own.
    if (stage != "none") g_stage = stage;
    IbFile_SetCreateHook(&Stop);
    InfobaseContainer_SetCommitHook(&Stop);
    const char* phrase = std::getenv("KELTO_TEST_PASS_PHRASE");
    const SecurityRecord security{0, phrase ? phrase : ""};
    SharedInfobaseFile* f = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared, &security);
    InfobaseContainer c;
    c.Open(*f, nullptr, "writer", false, 1, false);
    const bool inner_undone = std::getenv("KELTO_TEST_INNER_UNDONE") != nullptr;
    for (uint32_t r = first; r < first + count; ++r) {
      c.Begin();
      if (inner_undone) {
        c.Begin();
        rounds::Apply(c, r);
        c.Rollback(true);
        Stop("inner-undone");
      }
      rounds::Apply(c, r);
      c.Commit();
      g_stage.clear();
      std::printf("committed %u\n", r);
      std::fflush(stdout);
    }
  } catch (const srv::ServerError& e) {
    std::printf("err %u\n", e.message_id());
    return 1;
  }
  return 0;
}

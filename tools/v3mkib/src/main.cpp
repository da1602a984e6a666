// v3mkib <description file> <infobase>: writes the 3.x infobase that the
// description describes (see tools/v3mkib/v3mkib.h).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "tools/v3mkib/v3mkib.h"

// Turns the description file named first into an infobase at the path named second, and answers
// through the exit code: 2 for a wrong argument count, 1 for an unreadable file, a refused
// description or a server error, and 0 once the infobase is written.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: v3mkib <description file> <infobase>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "v3mkib: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  kelto::srv::ServerState_InitGlobal();
  kelto::srv::ServerState_AttachProcess();
  kelto::srv::ServerState_AttachThread();
  int result = 0;
  try {
    kelto::tools::V3Mkib_Build(text.str(), argv[2]);
    std::printf("wrote %s\n", argv[2]);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "v3mkib: %s: %s\n", argv[1], e.what());
    result = 1;
  } catch (const kelto::srv::ServerError& e) {
    std::fprintf(stderr, "v3mkib: %s\n", e.text());
    result = 1;
  }
  // Both caught failures come through here too, so thread, process and global state are undone in
  // the reverse of their setup order.
  kelto::srv::ServerState_DetachThread(0);
  kelto::srv::ServerState_DetachProcess(0);
  kelto::srv::ServerState_TermGlobal();
  return result;
}

// A second process for the heading tests:
//
//   infobase_headings_helper PATH [CONTENTS-PATH...]
//     opens the infobase shared and prints its heading items and the span
//     end of every record (heading_lines.h), then for each contents path
//     ('/' standing for the separator byte 1) "path PATH POSITION", the
//     position of the record it resolves to or "none".
#include <cstdio>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/heading_lines.h"

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::api;
  if (argc < 2) {
    std::fprintf(stderr, "usage: infobase_headings_helper PATH [CONTENTS-PATH...]\n");
    return 2;
  }
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  srv::ServerModule self;
  srv::ServerModule_SetPath(&self, sys::ModuleOfAddress(sys::ThisModuleAddress()));
  uint16_t used = 0;
  srv::ServerMsgModule* messages = nullptr;
  srv::ServerMsg_OpenModule(1033, &used, &messages, &self);
  srv::ServerMsg_SetThreadModule(messages);
  int code = 0;
  try {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[1], 1, "headings");
    std::string out;
    ib->Infobase_RunOperation([&] {
      out.clear();
      for (const std::string& l : testing::HeadingLines(*ib)) out += l + "\n";
      for (const std::string& l : testing::SpanLines(*ib)) out += l + "\n";
      for (int i = 2; i < argc; ++i) {
        std::string path = argv[i];
        for (char& ch : path)
          if (ch == '/') ch = '\x01';
        out += std::string("path ") + argv[i] + " " +
               testing::RecordPosition(*ib, ib->Infobase_FindHeadingPath(path)) + "\n";
      }
    });
    std::fputs(out.c_str(), stdout);
  } catch (const srv::ServerError& e) {
    std::printf("error %d %u %s\n", e.error_class(), e.message_id(), e.text());
    code = 1;
  }
  std::fflush(stdout);
  srv::ServerMsg_SetThreadModule(nullptr);
  srv::ServerMsg_FreeModule(messages);
  srv::ServerModule_Free(&self);
  srv::ServerState_DetachThread(0);
  srv::ServerState_DetachProcess(0);
  srv::ServerState_TermGlobal();
  return code;
}

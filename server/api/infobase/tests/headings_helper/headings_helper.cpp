// A second process for the heading tests:
//
//   infobase_headings_helper show PATH [CONTENTS-PATH...]
//     opens the infobase shared and prints its heading items and the span
//     end of every record (heading_lines.h), then for each contents path
//     ('/' standing for the separator byte 1) "path PATH POSITION", the
//     position of the record it resolves to or "none";
//   infobase_headings_helper insert PATH POSITION LEVEL HEADING
//     opens it shared, writes a record of that level (by name) with that
//     heading at the position (dotted) and saves, printing "saved";
//   infobase_headings_helper delete PATH POSITION
//     opens it shared, deletes the record at the position (entered in the
//     deleted records) and saves, printing "saved".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/heading_lines.h"
#include "server/api/infobase/tests/helper_main.h"

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::api;
  const std::string command = argc > 2 ? argv[1] : "";
  if (command != "show" && !(command == "insert" && argc == 6) && !(command == "delete" && argc == 4)) {
    std::fprintf(stderr, "usage: infobase_headings_helper show PATH [CONTENTS-PATH...]\n"
                         "       infobase_headings_helper insert PATH POSITION LEVEL HEADING\n"
                         "       infobase_headings_helper delete PATH POSITION\n");
    return 2;
  }
  return api::testing::HelperMain([&] {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(argv[2], 1, "headings");
    std::string out;
    if (command == "insert" || command == "delete") {
      store::Tumbler position;
      for (const char* at = argv[3]; *at && position.count < store::kTumblerMaxComponents;) {
        char* next = nullptr;
        position.c[position.count++] = static_cast<uint32_t>(std::strtoul(at, &next, 10));
        at = *next == '.' ? next + 1 : next;
      }
      ib->Infobase_RunOperation([&] {
        if (command == "delete") {
          if (!api::testing::DeleteRecord(*ib, position, false))
            srv::ServerError_ThrowText(srv::kErrNotFound, srv::kNoSysError, 1, "no record there");
          return;
        }
        const std::string text = std::string("\x07") + argv[5] + "\x07";
        api::testing::WriteRecord(*ib, position, ib->Level_FindByName(argv[4]), text);
      });
      ib->Infobase_Save();
      out = "saved\n";
    } else {
      ib->Infobase_RunOperation([&] {
        out.clear();
        for (const std::string& l : api::testing::HeadingLines(*ib)) out += l + "\n";
        for (const std::string& l : api::testing::SpanLines(*ib)) out += l + "\n";
        for (int i = 3; i < argc; ++i) {
          std::string path = argv[i];
          for (char& ch : path)
            if (ch == '/') ch = '\x01';
          out += std::string("path ") + argv[i] + " " +
                 api::testing::RecordPosition(*ib, ib->Infobase_FindHeadingPath(path)) + "\n";
        }
      });
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  });
}

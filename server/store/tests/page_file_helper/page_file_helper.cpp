// page_file_helper <infobase> <page> <byte>: opens the infobase shared, gives
// the page's byte 100 the value, writes the page, and raises the change
// counter of the page's group and the global counter in the table block.
// Exit code 0 on success, 1 on a server error (its text on stderr), 2 on bad
// arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "server/store/page_cache.h"
#include "server/store/page_file.h"

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::store;
  if (argc != 4) return 2;
  const uint32_t page = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int value = std::atoi(argv[3]);
  srv::ServerState_InitGlobal();
  srv::ServerState_AttachProcess();
  srv::ServerState_AttachThread();
  int code = 0;
  try {
    InfobaseFile f;
    InfobaseFile_Open(f, argv[1], OpenMode::kShared, kKindInfobase, "", nullptr, 0, nullptr);
    const CacheRow row = PageCache_Create(kRowWriteBack | 0x04, 0);
    {
      const HeldPage held = InfobaseFile_ReadPage(f, PageAccess::kWrite, page, row, nullptr);
      held.data()[100] = static_cast<uint8_t>(value);
      InfobaseFile_WritePage(f, page, held.bytes());
    }
    PageCache_Release(row);

    uint8_t table[kTableBytes];
    IbFile_ReadTableBlock(f.part(), table);
    TableBlock_SetGroupCounter(table, page % kPageGroups,
                               static_cast<uint16_t>(TableBlock_GroupCounter(table, page % kPageGroups) + 1));
    TableBlock_SetGlobalCounter(table, TableBlock_GlobalCounter(table) + 1);
    IbFile_WriteTableBlock(f.part(), table, nullptr);
    InfobaseFile_Close(f);
  } catch (const srv::ServerError& e) {
    std::fprintf(stderr, "%s\n", e.text());
    code = 1;
  }
  srv::ServerState_DetachThread(0);
  srv::ServerState_DetachProcess(0);
  srv::ServerState_TermGlobal();
  return code;
}

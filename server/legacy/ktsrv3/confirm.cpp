// KtSrv3's confirm report: when the registry asks for it, one statistic of
// the infobase's stored record texts (the bytes they are stored in beside
// the bytes of text they hold).
//
// Locations 5870-5874.
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "lib/srvutil/server_reg.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/v3_records.h"

using namespace kelto;
using namespace kelto::legacy;

extern "C" {

int32_t Srv_Confirm(api::SrvInfobase infobase, int32_t, api::SrvConfirmProc proc, void* data, void*, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        InfobaseHandle& handle = InfobaseOf(infobase);
        char value[17] = {};
        uint32_t size = sizeof value - 1;
        if (srv::ServerReg_QueryValue(srv::kRegBoth, "SOFTWARE\\Kelto\\4\\Server", "ConfirmReport", value, &size) ==
            0) {
          return;
        }
        // The walk reads the engine's files over many calls: the query
        // worker, which runs the engine on its own thread, waits for it.
        V3TextTotalsBlock totals{};
        {
          const std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
          Engine(kV3TextTotals, totals, handle.engine, 5870);
        }
        if (proc == nullptr) return;
        char text[96];
        std::snprintf(text, sizeof text, "Text Compression: %" PRIu64 " / %" PRIu64, totals.stored, totals.text);
        proc(data, -1, text);
        proc(data, -1, "");
      },
      Unrefused());
}

}  // extern "C"

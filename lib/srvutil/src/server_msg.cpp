// The message module and its text cache. Locations 1020-1059.
#include "lib/srvutil/server_msg.h"

#include <cstring>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/last_error.h"

struct ServerMsgModule {
  void* module = nullptr;  // the loaded language module
  uint16_t language = 0;   // the language of its resource 600
};

namespace {

// The per-thread word that holds the thread's record.
const size_t g_module_word = ServerState_ReserveThreadBytes(sizeof(ServerMsgModule*));

}  // namespace

void ServerMsg_SetThreadModule(ServerMsgModule* module) {
  if (void* word = ServerState_ThreadWord(g_module_word))
    *static_cast<ServerMsgModule**>(word) = module;
}

ServerMsgModule* ServerMsg_ThreadModule() {
  void* word = ServerState_ThreadWord(g_module_word);
  return word ? *static_cast<ServerMsgModule**>(word) : nullptr;
}

int ServerMsg_LoadString(uint32_t, std::span<char> buffer) {
  if (!buffer.empty()) buffer[0] = '\0';
  return 0;
}

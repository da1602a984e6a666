// The dictionaries that expand a query word ending in "$" (its synonyms) or
// "%" (its word forms): the thesaurus and stem infobases "KTTHES.NFO" and
// "KTSTEM.NFO" in the dictionary folder beside the language module (the
// module's folder and the language's three-letter abbreviation), reached
// through engine calls like any infobase, and the language module's own
// dictionary services. An open dictionary infobase answers for its kind
// before the module does. They are opened once per process, by the first
// session, and shared by every session until the last Srv_Terminate.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/srvutil/server_msg.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_query.h"

namespace kelto::legacy {

// Opens the dictionaries unless they are open already: the module's
// dictionary services (raises message 104 when the module lacks them), then
// the dictionary infobases, whose absence or damage only leaves them closed.
void V3Dictionaries_Open(V3EngineSession* session, uint16_t language, const srv::ServerMsgModule* module);
// Closes what the opening opened; a later session opens them again.
void V3Dictionaries_Close() noexcept;
// The word's associations for stems (`stems`) or synonyms: the words of the
// dictionary infobase's record for it (each of kind 0xF000, which both
// kinds keep), else the module's associations with their kinds. False when
// neither source can be used. An engine failure on a dictionary infobase
// raises it.
bool V3Dictionaries_Expand(std::string_view word, bool stems, std::vector<V3QueryNames::Association>& out);

}  // namespace kelto::legacy

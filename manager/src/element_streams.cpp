// The element-stream exports over the manager's build of the record-text
// codec. Locations 7080-7089.
#include "manager/src/manager_state.h"

using namespace kelto;
using namespace kelto::mgr;

namespace {

// Passes a codec failure on as the export's result and last error.
int32_t Keep(int32_t result, const srv::ServerError& error) {
  if (result != 0) {
    if (ManagerProcess* process = Mgr_Process()) Mgr_SetLastError(process, error.text());
  }
  return result;
}

}  // namespace

extern "C" {

int32_t Nfo_ReadFif(NfoFifReader* reader, FIFPROC proc, void* data) {
  return Mgr_Call([&](ManagerProcess&) {
    Mgr_RequireArgument(reader != nullptr && reader->read != nullptr && proc != nullptr);
    srv::ServerError error;
    if (int32_t result = srv::Nfo_ReadFif(reader, proc, data, &error); result != 0) throw error;
  });
}

int32_t Nfo_BeginWriteFif(NfoFifSink* sink, NfoFifWriter** writer) { return ::Nfo_BeginWriteFifEx(sink, writer, 0); }

int32_t Nfo_BeginWriteFifEx(NfoFifSink* sink, NfoFifWriter** writer, int32_t page_mode) {
  return Mgr_Call([&](ManagerProcess&) {
    Mgr_RequireArgument(sink != nullptr && sink->write != nullptr && writer != nullptr);
    srv::Nfo_BeginWriteFifEx(sink, writer, page_mode);
  });
}

int32_t Nfo_WriteFif(NfoFifWriter* writer, int32_t code, intptr_t ptr, intptr_t len) {
  return Mgr_Call([&](ManagerProcess&) {
    Mgr_RequireArgument(writer != nullptr);
    srv::ServerError error;
    if (srv::Nfo_WriteFif(writer, code, ptr, len, &error) != 0) throw error;
  });
}

void Nfo_EndWriteFif(NfoFifWriter* writer) {
  srv::ServerError error;
  srv::Nfo_EndWriteFif(writer, &error);
  Keep(error.error_class(), error);
}

uint8_t* Nfo_CompressID(uint8_t* out, const tagNFOID* id) { return srv::Nfo_CompressID(out, id); }

const uint8_t* Nfo_DecompressID(const uint8_t* in, tagNFOID* id) { return srv::Nfo_DecompressID(in, id); }

}  // extern "C"

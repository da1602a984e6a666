// The element-stream exports over the manager's build of the record-text
// codec.
#include <memory>

#include "lib/srvutil/element_stream.h"
#include "lib/text/text_encoder.h"
#include "manager/src/manager_state.h"

using namespace kelto;
using namespace kelto::mgr;

namespace kelto::mgr {

// The codec's sink, forwarding to the client's.
struct WriterSink {
  text::RecordTextSink sink;  // first: the codec calls this
  NfoFifSink* client;
  static int Write(text::RecordTextSink* s, const uint8_t* bytes, int32_t count) {
    auto* self = reinterpret_cast<WriterSink*>(s);
    return self->client->write(self->client, bytes, count);
  }
};

struct NfoFifWriter {
  WriterSink sink;  // the encoder's sink
  text::TextEncoder encoder;
};

}  // namespace kelto::mgr

namespace {

struct ReaderAdapter {
  srv::FifReader reader;  // first: the codec calls this
  NfoFifReader* client;
  static int32_t Read(srv::FifReader* r, uint8_t* buffer, int32_t size) {
    auto* self = reinterpret_cast<ReaderAdapter*>(r);
    return self->client->read(self->client, buffer, size);
  }
};

}  // namespace

extern "C" {

int32_t Nfo_ReadFif(NfoFifReader* reader, FIFPROC proc, void* data) {
  return Mgr_Call([&](ManagerProcess&) {
    Mgr_RequireArgument(reader != nullptr && reader->read != nullptr && proc != nullptr);
    ReaderAdapter adapter{{&ReaderAdapter::Read}, reader};
    srv::ServerError error;
    if (srv::Nfo_ReadFif(&adapter.reader, proc, data, &error) != 0) throw error;
  });
}

int32_t Nfo_BeginWriteFif(NfoFifSink* sink, NfoFifWriter** writer) {
  return ::Nfo_BeginWriteFifEx(sink, writer, 0);
}

int32_t Nfo_BeginWriteFifEx(NfoFifSink* sink, NfoFifWriter** writer, int32_t page_mode) {
  return Mgr_Call([&](ManagerProcess&) {
    Mgr_RequireArgument(sink != nullptr && sink->write != nullptr && writer != nullptr);
    auto object = std::make_unique<NfoFifWriter>();
    object->sink = WriterSink{{&WriterSink::Write}, sink};
    object->encoder.Start(&object->sink.sink, nullptr, page_mode != 0);
    *writer = object.release();
  });
}

int32_t Nfo_WriteFif(NfoFifWriter* writer, int32_t code, intptr_t ptr, intptr_t len) {
  return Mgr_Call([&](ManagerProcess&) {
    Mgr_RequireArgument(writer != nullptr);
    writer->encoder.Put(code, ptr, len);
  });
}

void Nfo_EndWriteFif(NfoFifWriter* writer) {
  const std::unique_ptr<NfoFifWriter> object(writer);
  if (!object) return;
  // A refusal of the sink has no result to go to; it becomes the last error.
  Mgr_Call([&](ManagerProcess&) { object->encoder.Destroy(); });
}

uint8_t* Nfo_CompressID(uint8_t* out, const tagNFOID* id) { return srv::Nfo_CompressID(out, id); }

const uint8_t* Nfo_DecompressID(const uint8_t* in, tagNFOID* id) {
  return srv::Nfo_DecompressID(in, id);
}

}  // extern "C"

// The reconcile functions over the element streams of the record-text codec
// (lib/srvutil/element_stream.h): each version is read into a memory stream
// through the encoder, then decoded into the result between its field's on
// and off. Every failure, of the server's operations and of the encoder
// alike, ends the record with its code: a version is never cut short
// quietly.
#include "language/nl/reconcile/reconcile.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "lib/srvutil/element_stream.h"

namespace kelto::nl {

namespace {

using text::CharStyleRecord;
using text::tagNFOID;

struct Version {
  int32_t index;    // as the server numbers it
  uint32_t mask;    // its bit in the version mask
  const char* name;
  bool strikeHidden;
  uint32_t colour;
};

// Rows in the order of the identifier block. "Invalid" has no mask bit: it
// is never selected.
constexpr Version kVersions[4] = {
    {SRVREC_NEW_MASTER, 0x2, "New Master", false, 0x0000FF},
    {SRVREC_ORIGINAL_MASTER, 0x1, "Original Master", true, 0x0000FF},
    {SRVREC_SHADOW, 0x4, "Shadow", false, 0xFF0000},
    {-1, 0, "Invalid", true, 0xFF0000},
};

// The order in which the versions are written into the result (rows of kVersions).
constexpr int kWriteOrder[3] = {2, 1, 0};

struct IdBlock {
  tagNFOID ids[4];
};

CharStyleRecord FormatOf(const Version& v) {
  CharStyleRecord f{};
  f.size = sizeof f;
  f.mask = text::kCharColour;
  if (v.strikeHidden) {
    f.mask |= text::kCharStrikeout | text::kCharHidden;
    f.attr[3] = 1;
    f.attr[4] = 1;
  }
  f.colour = v.colour;
  f.background = 0x1000000;
  return f;
}

// A chain of chunks: the encoder writes whole chunks, the reader takes them
// back in order, freeing each once used up.
struct MemoryStream {
  text::RecordTextSink sink{&Write};
  srv::FifReader reader{&Read};
  std::deque<std::vector<uint8_t>> chunks;
  size_t used = 0;  // bytes of the first chunk already read

  static int Write(text::RecordTextSink* s, const uint8_t* bytes, int32_t count) {
    auto* self = reinterpret_cast<MemoryStream*>(reinterpret_cast<char*>(s) - offsetof(MemoryStream, sink));
    try {
      self->chunks.emplace_back(bytes, bytes + (count > 0 ? count : 0));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return 1;
  }

  static int32_t Read(srv::FifReader* r, uint8_t* buffer, int32_t size) {
    auto* self = reinterpret_cast<MemoryStream*>(reinterpret_cast<char*>(r) - offsetof(MemoryStream, reader));
    int32_t copied = 0;
    while (copied < size && !self->chunks.empty()) {
      std::vector<uint8_t>& first = self->chunks.front();
      size_t n = std::min(first.size() - self->used, static_cast<size_t>(size - copied));
      std::memcpy(buffer + copied, first.data() + self->used, n);
      copied += static_cast<int32_t>(n);
      self->used += n;
      if (self->used == first.size()) {
        self->chunks.pop_front();
        self->used = 0;
      }
    }
    return copied;
  }
};

// Element callback of read version: every element into the encoder. The
// first failure is kept and stops the reading; a reader that calls again
// after the stop gets the stop again, so no later element can clear it.
struct EncodeInto {
  srv::FifWriter* writer;
  int32_t error = 0;

  static int Element(void* client, int32_t code, intptr_t ptr, intptr_t len) {
    auto* self = static_cast<EncodeInto*>(client);
    if (self->error == 0) self->error = srv::Nfo_WriteFif(self->writer, code, ptr, len);
    return self->error == 0 ? 1 : 0;
  }
};

// Element callback of the decoding: every element into the result.
struct WriteInto {
  SrvRecContext* context;
  intptr_t result;
  int32_t error = 0;

  static int Element(void* client, int32_t code, intptr_t ptr, intptr_t len) {
    auto* self = static_cast<WriteInto*>(client);
    self->error = self->context->WriteElement(self->context, self->result, code, ptr, len);
    return self->error == 0 ? 1 : 0;
  }
};

IdBlock* Ids(SrvRecContext* context) { return reinterpret_cast<IdBlock*>(context->module[0]); }

// One version into the result: its field on, its text, a paragraph end
// when another version follows, its field off.
int32_t WriteVersion(SrvRecContext* context, intptr_t result, const Version& v, const tagNFOID& id,
                     bool another) {
  MemoryStream stream;
  srv::FifWriter* writer = nullptr;
  if (int32_t rc = srv::Nfo_BeginWriteFif(&stream.sink, &writer)) return rc;
  EncodeInto encode{writer};
  int32_t rc = context->ReadVersion(context, v.index, &EncodeInto::Element, &encode);
  srv::ServerError ended;
  srv::Nfo_EndWriteFif(writer, &ended);  // frees the writer on every path
  // The encoder's failure came first: whatever the reader answered for the
  // stop follows from it.
  if (encode.error != 0) return encode.error;
  if (rc != 0) return rc;
  if (ended.error_class() != 0) return ended.error_class();

  if (int32_t e = context->WriteElement(context, result, text::kFifField, 1, reinterpret_cast<intptr_t>(&id))) return e;
  WriteInto write{context, result};
  rc = srv::Nfo_ReadFif(&stream.reader, &WriteInto::Element, &write);
  if (write.error != 0) return write.error;
  if (rc != 0) return rc;
  if (another)
    if (int32_t e = context->WriteElement(context, result, text::kFifParaEnd, 0, 0)) return e;
  return context->WriteElement(context, result, text::kFifField, 0, reinterpret_cast<intptr_t>(&id));
}

}  // namespace

}  // namespace kelto::nl

using namespace kelto;
using namespace kelto::nl;

extern "C" {

int32_t SrvRec_ReconcileInit(intptr_t, uint32_t mask, SrvRecContext* context) {
  auto* block = new (std::nothrow) IdBlock{};
  if (block == nullptr) return srv::kErrGeneral;
  delete Ids(context);
  context->module[0] = reinterpret_cast<intptr_t>(block);
  for (int row = 0; row < 4; ++row) {
    const Version& v = kVersions[row];
    if (v.mask == 0 || (mask & v.mask) == 0) continue;
    text::tagNFOID id{};
    if (context->FindField(context, v.name, &id) != 0) {
      const text::CharStyleRecord format = FormatOf(v);
      id = {};
      if (int32_t rc = context->CreateField(context, v.name, &id, &format)) return rc;
    }
    block->ids[row] = id;
  }
  return 0;
}

int32_t SrvRec_ReconcileText(intptr_t, intptr_t, SrvRecContext* context) {
  IdBlock* block = Ids(context);
  if (block == nullptr) return srv::kErrGeneral;
  intptr_t result = 0;
  if (int32_t rc = context->BeginResult(context, &result)) return rc;
  context->module[1] = result;
  try {
    for (int i = 0; i < 3; ++i) {
      const int row = kWriteOrder[i];
      if (block->ids[row].IsZero()) continue;
      bool another = false;
      for (int j = i + 1; j < 3; ++j) another = another || !block->ids[kWriteOrder[j]].IsZero();
      if (int32_t rc = WriteVersion(context, result, kVersions[row], block->ids[row], another)) return rc;
    }
  } catch (const std::bad_alloc&) {
    return srv::kErrGeneral;
  }
  return context->EndResult(context, result);
}

int32_t SrvRec_ReconcileTerminate(SrvRecContext* context) {
  delete Ids(context);
  context->module[0] = 0;
  return 0;
}

}  // extern "C"

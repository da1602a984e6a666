// Element streams over reader and writer sinks. Locations 1590-1599.
#include "lib/srvutil/element_stream.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "lib/text/text_decoder.h"
#include "lib/text/text_error.h"

namespace kelto::srv {

namespace {

// Record text is collected in pieces of this size, as readers expect to be
// asked for.
constexpr int32_t kPieceBytes = 1024;

int32_t Fail(const ServerError& e, ServerError* error) {
  if (error != nullptr) ServerError_Copy(*error, e);
  return e.error_class();
}

// A codec error raised without the servers' state (no raiser installed),
// given as the server error of the same location and message.
int32_t Fail(const text::TextError& e, ServerError* error) {
  try {
    ServerError_Throw(kErrGeneral, kNoSysError, e.location(), e.message_id());
  } catch (const ServerError& s) {
    return Fail(s, error);
  }
}

}  // namespace

int32_t Nfo_ReadFif(FifReader* reader, text::FIFPROC proc, void* client, ServerError* error) {
  std::vector<std::vector<uint8_t>> pieces;
  for (;;) {
    std::vector<uint8_t>& piece = pieces.emplace_back(kPieceBytes);
    // An answer beyond what was asked is taken as the whole piece, a negative
    // one as nothing.
    const int32_t got = std::clamp(reader->read(reader, piece.data(), kPieceBytes), 0, kPieceBytes);
    piece.resize(size_t(got));
    if (got < kPieceBytes) break;
  }
  std::vector<std::span<const uint8_t>> chain(pieces.begin(), pieces.end());
  try {
    text::TextDecoder decoder(proc, client, chain);
  } catch (const ServerError& e) {
    return Fail(e, error);
  } catch (const text::TextError& e) {
    return Fail(e, error);
  }
  return 0;
}

int32_t Nfo_BeginWriteFif(text::RecordTextSink* sink, FifWriter** writer) {
  return Nfo_BeginWriteFifEx(sink, writer, 0);
}

int32_t Nfo_BeginWriteFifEx(text::RecordTextSink* sink, FifWriter** writer, int32_t page_mode) {
  auto encoder = std::make_unique<text::TextEncoder>();
  encoder->Start(sink, nullptr, page_mode != 0);
  *writer = encoder.release();
  return 0;
}

int32_t Nfo_WriteFif(FifWriter* writer, int32_t code, intptr_t ptr, intptr_t len, ServerError* error) {
  try {
    writer->Put(code, ptr, len);
  } catch (const ServerError& e) {
    return Fail(e, error);
  } catch (const text::TextError& e) {
    return Fail(e, error);
  }
  return 0;
}

void Nfo_EndWriteFif(FifWriter* writer, ServerError* error) {
  const std::unique_ptr<text::TextEncoder> encoder(writer);
  if (!encoder) return;
  try {
    encoder->Destroy();
  } catch (const ServerError& e) {
    Fail(e, error);
  } catch (const text::TextError& e) {
    Fail(e, error);
  }
}

uint8_t* Nfo_CompressID(uint8_t* out, const text::tagNFOID* id) { return text::IdCodec_Compress(out, *id); }

const uint8_t* Nfo_DecompressID(const uint8_t* in, text::tagNFOID* id) {
  // Three digits at most per word: a packed identifier never exceeds
  // kPackedIdMax bytes, so the bound is never reached.
  return text::IdCodec_Decompress(in, in + text::kPackedIdMax, *id);
}

}  // namespace kelto::srv

// Element streams for clients of the infobase manager: record text read from
// a reader sink and handed out as elements, record text built from elements
// and written to a writer sink, and compressed identifiers. These are the
// bodies of the manager's element-stream exports; the manager adds its own
// last-error keeping around them.
//
// Functions that can fail return 0 or the error class, and copy the error
// (its message id and text) to `error` when it is given.
#pragma once

#include <cstdint>

#include "lib/srvutil/server_error.h"
#include "lib/text/text_codes.h"
#include "lib/text/text_encoder.h"

namespace kelto::srv {

// Supplies record text. Embedded as the first member of the caller's own
// structure; `read` copies up to `size` bytes into `buffer` and answers how
// many it copied (fewer than asked: the text ends).
struct FifReader {
  int32_t (*read)(FifReader* reader, uint8_t* buffer, int32_t size);
};

// A record-text writer handle: the encoder, owned by the caller from
// Nfo_BeginWriteFif until Nfo_EndWriteFif.
using FifWriter = text::TextEncoder;

// Reads the whole text from `reader` in pieces of 1024 bytes until a piece
// comes back short, then decodes it, calling `proc` for each element until it
// answers zero. Cut-off or damaged text gives class 1 (message 1026).
int32_t Nfo_ReadFif(FifReader* reader, text::FIFPROC proc, void* client, ServerError* error = nullptr);

// A new writer bound to `sink` (which must outlive it), outside page mode.
int32_t Nfo_BeginWriteFif(text::RecordTextSink* sink, FifWriter** writer);
// The same in the given page mode.
int32_t Nfo_BeginWriteFifEx(text::RecordTextSink* sink, FifWriter** writer, int32_t page_mode);

// Writes one element (TextEncoder::Put). A sink that refuses bytes gives
// class 1 (message 1029).
int32_t Nfo_WriteFif(FifWriter* writer, int32_t code, intptr_t ptr, intptr_t len,
                     ServerError* error = nullptr);

// Writes the nested records and every buffered byte to the sink and frees the
// writer. A refusal of the sink is reported through `error` only.
void Nfo_EndWriteFif(FifWriter* writer, ServerError* error = nullptr);

// Packs `id` at `out` (room for kPackedIdMax bytes); the position after it.
uint8_t* Nfo_CompressID(uint8_t* out, const text::tagNFOID* id);
// Unpacks the identifier at `in` into `id`; the position after it. Reads at
// most kPackedIdMax bytes; use IdCodec_Decompress where the bytes may end
// sooner.
const uint8_t* Nfo_DecompressID(const uint8_t* in, text::tagNFOID* id);

}  // namespace kelto::srv

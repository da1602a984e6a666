// The text elements of a 3.x record on a page: its full text, its heading
// (the marked region), one field, or the excerpts around its hits, each
// decoded from the record's 3.x text into the record-text encoder with the
// hits of the query's highlight terms when the page highlights. Hit and
// excerpt ranges are found once per record, when first needed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/text/text_encoder.h"
#include "server/legacy/v3_hits.h"
#include "server/legacy/v3_record_text.h"

namespace kelto::legacy {

class V3PageText {
 public:
  // `terms`: the query's highlight terms when the record is one of its
  // hits, else null.
  V3PageText(V3TextContext& text_context, V3HitContext& hit_context, std::span<const uint8_t> text,
             const std::vector<V3HitTerm>* terms);

  void FullText(text::TextEncoder& encoder, bool highlight);
  void Heading(text::TextEncoder& encoder, bool highlight);
  void Field(text::TextEncoder& encoder, uint32_t field, bool highlight);
  // The excerpts of `width` words around the hits; a record that is no hit
  // writes nothing, one whose excerpts come out empty the code bytes 12, 12
  // and 10 (an empty excerpt).
  void Excerpts(text::TextEncoder& encoder, uint32_t width, bool highlight);

 private:
  const std::vector<uint32_t>& Hits();
  void Decode(text::TextEncoder& encoder, const V3TextOptions& options, bool highlight,
              const std::vector<uint32_t>& excerpts);

  V3TextContext& text_context_;
  V3HitContext& hit_context_;
  std::span<const uint8_t> text_;
  const std::vector<V3HitTerm>* terms_;
  std::optional<std::vector<uint32_t>> hits_;
  std::vector<uint32_t> excerpts_;
  uint32_t excerpt_width_ = UINT32_MAX;
};

}  // namespace kelto::legacy

// The text elements of a 3.x record on a page.
#include "server/legacy/v3_page_text.h"

namespace kelto::legacy {

// Writes one record's text to an encoder in several forms: whole, heading, single field or
// excerpts. The forms differ in the options they hand to one shared decode step. Search hits are
// found on first need and then reused by later calls, and excerpts are kept for the width they
// were made for.
V3PageText::V3PageText(V3TextContext& text_context, V3HitContext& hit_context, std::span<const uint8_t> text,
                       const std::vector<V3HitTerm>* terms)
    : text_context_(text_context), hit_context_(hit_context), text_(text), terms_(terms) {}

const std::vector<uint32_t>& V3PageText::Hits() {
  if (!hits_) {
    hits_ = terms_ != nullptr ? V3RecordText_FindHits(hit_context_, *terms_, text_) : std::vector<uint32_t>{};
  }
  return *hits_;
}

void V3PageText::Decode(text::TextEncoder& encoder, const V3TextOptions& options, bool highlight,
                        const std::vector<uint32_t>& excerpts) {
  static const std::vector<uint32_t> kNone;
  // The static empty list lets both branches yield a reference, so the hits are not copied.
  // Without highlighting, no search is started from here.
  V3TextDecoder_Decode(text_context_, encoder, text_, options, highlight ? Hits() : kNone, excerpts);
}

void V3PageText::FullText(text::TextEncoder& encoder, bool highlight) {
  Decode(encoder, V3TextOptions{}, highlight, {});
}

void V3PageText::Heading(text::TextEncoder& encoder, bool highlight) {
  V3TextOptions o;
  o.full_text = false;
  o.marked_region = true;
  Decode(encoder, o, highlight, {});
}

void V3PageText::Field(text::TextEncoder& encoder, uint32_t field, bool highlight) {
  V3TextOptions o;
  o.full_text = false;
  o.fields = {field};
  Decode(encoder, o, highlight, {});
}

void V3PageText::Excerpts(text::TextEncoder& encoder, uint32_t width, bool highlight) {
  // A null term list means there was no search, so nothing at all is written, not even the bytes
  // for an empty result.
  if (terms_ == nullptr) return;
  // Excerpts that came out empty are looked for again by the next element.
  if (excerpts_.empty() || excerpt_width_ != width) {
    // Excerpts are built from the hits even when highlight is false; that flag affects only the
    // decoding below.
    excerpts_ = V3RecordText_Excerpts(hit_context_, text_, Hits(), width);
    excerpt_width_ = width;
  }
  if (excerpts_.empty()) {
    const uint8_t empty[] = {12, 12, 10};
    encoder.PutBytes(empty);
    return;
  }
  V3TextOptions o;
  o.full_text = false;
  Decode(encoder, o, highlight, excerpts_);
}

}  // namespace kelto::legacy

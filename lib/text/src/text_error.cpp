/*
 * Raises the codec's errors through one process-wide raiser. A function set with
 * TextError_SetRaiser is called first with the location and message id; if none is set, or it
 * returns, TextError is thrown, so TextError_Raise never returns.
 */
#include "lib/text/text_error.h"

#include <atomic>
#include <cstdio>

namespace kelto::text {

namespace {

std::atomic<TextRaiser> g_raiser{nullptr};  // nullptr: throw TextError

}  // namespace

TextError::TextError(uint32_t location, uint32_t message_id)
    : location_(location), message_id_(message_id) {
  std::snprintf(what_, sizeof what_, "record text: message %u at %u", message_id, location);
}

void TextError_SetRaiser(TextRaiser raiser) { g_raiser.store(raiser, std::memory_order_release); }

void TextError_Raise(uint32_t location, uint32_t message_id) {
  if (TextRaiser raiser = g_raiser.load(std::memory_order_acquire)) raiser(location, message_id);
  throw TextError(location, message_id);  // also when a raiser returned
}

}  // namespace kelto::text

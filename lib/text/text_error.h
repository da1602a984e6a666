// The record-text codec's errors.
//
// The codec raises when it meets record text it cannot read (message 1026),
// a record or argument it cannot take (1004), or a cancel asked for by an
// element callback (1029), always with the literal location of the raising
// site. By default that is a TextError. A deliverable with errors of its own
// installs its raiser once, before the codec runs: the servers raise their
// ServerError, with the message text, from the same location and message id
// (ServerState_InitGlobal installs it). The raiser must not return.
#pragma once

#include <cstdint>
#include <exception>

namespace kelto::text {

class TextError : public std::exception {
 public:
  TextError(uint32_t location, uint32_t message_id);

  int32_t error_class() const { return 1; }  // every codec error is of the general class
  uint32_t location() const { return location_; }
  uint32_t message_id() const { return message_id_; }
  const char* what() const noexcept override { return what_; }  // "record text: message 1026 at 1550"

 private:
  uint32_t location_;
  uint32_t message_id_;
  char what_[48];
};

using TextRaiser = void (*)(uint32_t location, uint32_t message_id);

// Installs the raiser of the process; nullptr puts back TextError.
void TextError_SetRaiser(TextRaiser raiser);

// Raises through the raiser of the process.
[[noreturn]] void TextError_Raise(uint32_t location, uint32_t message_id);

}  // namespace kelto::text

// Reading and writing TF scripts: one TF code per line, as its name (or its
// number) followed by up to two arguments, each a quoted text or a number.
// The first text is the pointer argument; a number is the number argument,
// and a second text is passed as the number (its address), as TF_INCLUDE_FILE
// and TF_NFO_PATHNAME carry a text there. Blank lines and lines beginning
// with "#" are skipped. Texts take the escapes \" \\ \n \t and \xHH.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::flt::script {

struct Line {
  uint32_t number = 0;      // line number in the script, from 1
  uint32_t code = 0;        // the TF code
  bool has_text = false;    // a pointer text was given
  std::string text;         // the pointer text
  bool has_num_text = false;
  std::string num_text;     // the second text, passed by address as the number
  uintptr_t num = 0;        // the number argument
};

// Parses one line; false with a reason for a line that is not a code.
bool ParseLine(std::string_view line, Line* out, std::string* error);

// One line of a trace for a code: "TF_TEXT \"Hello\"", "TF_TABS 3".
std::string TraceLine(uint32_t code, const void* ptr, uintptr_t num);

// A text as a quoted script text.
std::string Quote(std::string_view text);

}  // namespace kelto::flt::script

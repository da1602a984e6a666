// Reading and writing TF scripts: one TF code per line, as its name (or its
// number) followed by its arguments. An argument is a quoted text, a number,
// "null" or a record in braces. The first text, record or null is the
// pointer argument; a number is the number argument, and a second text or
// record is passed as the number (its address), as TF_INCLUDE_FILE carries a
// text and TF_DEFINE_PARA_STYLE a record there. Blank lines and lines
// beginning with "#" are skipped. Texts take the escapes \" \\ \n \t and
// \xHH.
//
// Records: "{" kind, then key=value items, "}". Kinds and keys:
//   char    bold italic underline strike hidden outline shadow (0 or 1),
//           font="name" family charset size colour background offset
//   para    align height multiple before after left right first keep keepn,
//           tab=position:flags (repeated), left|top|right|bottom|shading
//           borders as border=width:spacing:colour, shading=kind:colour
//   style   char={char ...} para={para ...} based="name" kind (1 level, 2 style)
//   table   columns widths=w1:w2:... align gap top bottom left right
//           insideh insidev (borders as above) shading=kind:colour
//   cell    height keep top bottom left right (borders) shading=kind:colour
//   object  width height linked data="file" (the file the script filter
//           copies where the receiver asks for the object's data)
//   place   width height top bottom left right (borders) shading=kind:colour
// Each key sets its field and the field's mask bit. A code that reads a
// record gets only the kind it reads, and a code whose number is a record
// address gets no bare number standing for one: the receiver would take it
// on trust.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filters/api/tf_codes.h"

namespace kelto::flt::script {

struct Line {
  uint32_t number = 0;          // line number in the script, from 1
  uint32_t code = 0;            // the TF code
  void* ptr = nullptr;          // the pointer argument
  uintptr_t num = 0;            // the number argument
  TfObjectDefinition* object = nullptr;  // an object record given, or null
  std::string object_data;      // its data file (data=)
  std::vector<std::unique_ptr<std::string>> texts;        // storage of the arguments
  std::vector<std::unique_ptr<std::vector<uint64_t>>> records;
  std::vector<std::pair<const void*, std::string>> record_kinds;  // each record's kind word
};

// Parses one line; false with a reason for a line that is not a code.
bool ParseLine(std::string_view line, Line* out, std::string* error);

// One line of a trace for a code: "TF_TEXT \"Hello\"", "TF_TABS 3".
std::string TraceLine(uint32_t code, const void* ptr, uintptr_t num);

// A text as a quoted script text.
std::string Quote(std::string_view text);

}  // namespace kelto::flt::script

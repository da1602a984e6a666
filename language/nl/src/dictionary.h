// What the rest of the language services use of the dictionary.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelto::nl {

// Whether a successful NL_InitDictionary is in force.
bool DictionaryIsOpen();

// Copies `text` cut to size - 1 into the caller's buffer, terminated.
void CopyText(std::string_view text, char* buffer, int32_t size);

}  // namespace kelto::nl

// What the rest of the language services use of the dictionary.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelto::nl {

// Whether a successful NL_InitDictionary is in force.
bool DictionaryIsOpen();

// Copies `text` cut to size - 1 into the caller's buffer, terminated.
void CopyText(std::string_view text, char* buffer, int32_t size);

// NL_GetAssociations for the module's own callers: what it or the callback
// throws (std::bad_alloc) is passed on.
int32_t ListAssociations(const char* word, intptr_t client, int32_t (*proc)(intptr_t, const char*, int32_t));

}  // namespace kelto::nl

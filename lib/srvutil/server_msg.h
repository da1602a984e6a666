// The message module: the language module ("IBX%s4.DLL", normally IbxEnu4)
// whose string table is the message catalogue of the servers and the
// manager. One module record per process is opened with a language fallback
// (the user's exact language, then its default sublanguage, then US English;
// a module without the language resource 600 is passed over) and stored in
// the block of every thread, where the raising functions find it. Message
// texts read through ServerMsg_Text are cached in the record until it is
// freed.
//
// Language ids are Windows LANGIDs: primary language in the low 10 bits,
// sublanguage in the top 6 bits (1033 US English, 2057 UK English).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/sys/locale.h"

namespace kelto::srv {

struct ServerModule;
struct ServerMsgModule;

// Resource of every message module: RCDATA 600, its first two 16-bit words
// the primary language and the sublanguage. Stored in the modules: cannot be
// changed without a compatibility break.
inline constexpr uint32_t kModuleLanguageResource = 600;  // IDN_MODULE_LANGUAGEID


// ---- Functions used to open and free the message module ----

// Opens the message module for `language` with the fallback, looking first in
// the folder of `directory_module` (the server's own module; may be null),
// then on the search path. Stores the record in *module and, when asked, the
// language actually opened. Raises the last failure when no language is left.
void ServerMsg_OpenModule(uint16_t language, uint16_t* language_used, ServerMsgModule** module,
                          const ServerModule* directory_module);
// Loads one module file and checks its language resource; raises class 1
// ("Can't open ..." with the system error, or "... must have a
// IDN_MODULE_LANGUAGEID").
void ServerMsg_CheckModule(std::string_view file_name, ServerMsgModule** module,
                           const ServerModule* directory_module);
// Frees every cached text, unloads the module and frees the record.
void ServerMsg_FreeModule(ServerMsgModule* module);
// The language the module declares in its resource 600.
uint16_t ServerMsg_ModuleLanguage(const ServerMsgModule* module);
// The loaded module file of the record (its handle and path), for binding
// the module's other entry points; null for a null record.
const ServerModule* ServerMsg_ModuleFile(const ServerMsgModule* module);

// ---- Functions used per thread ----

// Stores the record in the calling thread's block (nothing without a block).
void ServerMsg_SetThreadModule(ServerMsgModule* module);
// The calling thread's record, or null.
ServerMsgModule* ServerMsg_ThreadModule();

// Loads string `id` of the thread's module into the buffer. 1 when
// characters were loaded, or none but the last system error is 0 (an empty
// string); else 0 with an empty buffer.
int ServerMsg_LoadString(uint32_t id, std::span<char> buffer);
// As ServerMsg_LoadString, raising on failure: message 102 for any id, the
// literal "Can't load resource %un" for 102 itself.
void ServerMsg_LoadStringOrThrow(uint32_t id, std::span<char> buffer);
// The text of a message id (at most 255 characters), loaded once per record
// and then served from its cache; valid until the module is freed. Raises as
// ServerMsg_LoadStringOrThrow, and class 1 when the thread has no module.
const char* ServerMsg_Text(uint32_t id);
// The module's language, or the system default language when the thread has
// no module.
uint16_t ServerMsg_LanguageId();

// ---- Functions used for languages ----

// Formats `pattern` (one "%s") with the language's three-letter abbreviation
// into the buffer; 0 when the language has none.
int ServerLang_FileWord(std::string_view pattern, uint16_t language, std::span<char> buffer);
// The next language to try after `language`; 1 when there is one.
int ServerLang_Fallback(uint16_t language, uint16_t* next, bool english_allowed);
// The locale's three-letter language abbreviation; 1 when there is one.
using sys::Lang_CodeFromLcid;

}  // namespace kelto::srv

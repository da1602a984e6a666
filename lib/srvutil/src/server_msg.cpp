// The message module and its text cache. Locations 1020-1059.
#include "lib/srvutil/server_msg.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_pool.h"
#include "lib/srvutil/server_state.h"
#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/locale.h"

namespace kelto::srv {

namespace {

// One cached text: allocated with room for the text and its NUL.
struct CachedText {
  CachedText* next;  // next node (older)
  uint32_t id;       // message id
  char text[1];      // the text and its NUL
};

constexpr size_t kCachedTextBytes = 256;  // texts served from the cache hold at most 255 characters

}  // namespace

// Made by ServerMsg_CheckModule and released by ServerMsg_FreeModule, which also ends the life of
// the cached texts.
struct ServerMsgModule {
  ServerModule module;              // the loaded language module, owned
  res::HMODULE resources = nullptr;  // its resource table
  CachedText* strings = nullptr;    // cached texts, newest first
  uint16_t language = 0;            // the language its resource 600 declares
};

namespace {

// The per-thread word that holds the thread's record.
const size_t g_module_word = ServerState_ReserveThreadBytes(sizeof(ServerMsgModule*));

// Loads the module file: from the folder of the directory module, else by
// name through the search path.
void LoadMessageModule(ServerModule* m, std::string_view file_name,
                       const ServerModule* directory_module) {
  sys::ModuleHandle module = nullptr;
  if (directory_module != nullptr && directory_module->path[0] != '\0')
    module = sys::LoadModule(ServerModule_SiblingPath(directory_module, file_name));
  if (module == nullptr) module = sys::LoadModule(file_name);
  // The text is spelled out here because looking up a message needs a loaded message module.
  if (module == nullptr) ServerError_ThrowText(kErrGeneral, kSysError, 1020, "Can't open %1!s!", file_name);
  ServerModule_SetPath(m, module);
  // Must follow ServerModule_SetPath, which clears the flag; without it ServerModule_Free would
  // never unload the module.
  m->loaded = true;
}

// The language of resource 600, 0 when it is missing or too short.
uint16_t DeclaredLanguage(res::HMODULE resources) {
  if (resources == nullptr) return 0;
  res::HRSRC found = res::FindResource(resources, kModuleLanguageResource, res::RT_RCDATA);
  // Two 16-bit words are read below, hence the 4 bytes.
  if (found == nullptr || res::SizeofResource(resources, found) < 4) return 0;
  const auto* words = static_cast<const uint8_t*>(res::LoadResource(resources, found));
  uint16_t primary = sys::Get16(words);
  uint16_t sub = sys::Get16(words + 2);
  // The primary language takes the low 10 bits and the sublanguage those above: 9 and 1 give 9 +
  // 1024 = 1033. Two zero words give 0, which counts as undeclared.
  return static_cast<uint16_t>(primary + (sub << 10));
}

}  // namespace

// ---- Opening and freeing ----

void ServerMsg_CheckModule(std::string_view file_name, ServerMsgModule** module,
                           const ServerModule* directory_module) {
  // The pool hands out raw memory, so the record is constructed in place to give its fields their
  // initial values.
  auto* record = std::construct_at(
      static_cast<ServerMsgModule*>(ServerPool_Alloc(sizeof(ServerMsgModule), nullptr, 0)));
  try {
    LoadMessageModule(&record->module, file_name, directory_module);
  } catch (...) {
    ServerHeap_Free(record);
    throw;
  }
  record->resources = res::ModuleResources(record->module.module);
  record->language = DeclaredLanguage(record->resources);
  // A module without a language is refused. It is unloaded before the record that holds its handle
  // is freed, and `*module` is not written, so after a failure the caller's pointer is what it
  // was.
  if (record->language == 0) {
    ServerModule_Free(&record->module);
    ServerHeap_Free(record);
    ServerError_ThrowText(kErrGeneral, kNoSysError, 1021, "%1!s! must have a IDN_MODULE_LANGUAGEID",
                          file_name);
  }
  *module = record;
}

// Walks from the wanted language through its fallbacks until a module opens. Austrian German, for
// instance, is followed by default German and then US English. The language reported back is the
// one whose file name worked, not the one the module declares.
void ServerMsg_OpenModule(uint16_t language, uint16_t* language_used, ServerMsgModule** module,
                          const ServerModule* directory_module) {
  ServerError last;
  bool raised = false;
  for (;;) {
    char file[32];
    if (ServerLang_FileWord("IBX%s4.DLL", language, file) != 0) {
      try {
        ServerMsg_CheckModule(file, module, directory_module);
        if (language_used != nullptr) *language_used = language;
        return;
      } catch (const ServerError& e) {
        // Kept as a copy because the handler's exception is gone by the time the loop ends.
        // Exceptions of other types are not caught and stop the search.
        last = e;
        raised = true;
      }
    } else {
      raised = false;
    }
    uint16_t next = 0;
    if (ServerLang_Fallback(language, &next, true) == 0) break;
    language = next;
  }
  // `raised` describes the last language tried: its own error is thrown again, or the general one
  // when no file name could be built for it.
  if (raised) throw last;
  ServerError_ThrowText(kErrGeneral, kSysError, 1022, "Can't open resource file.");
}

// The per-thread words are not cleared here, so no thread may still have this module set, and
// pointers from ServerMsg_Text must no longer be used.
void ServerMsg_FreeModule(ServerMsgModule* module) {
  if (module == nullptr) return;
  for (CachedText* t = module->strings; t != nullptr;) {
    // Read before the node is freed, since its memory may not be touched afterwards.
    CachedText* next = t->next;
    ServerHeap_Free(t);
    t = next;
  }
  ServerModule_Free(&module->module);
  std::destroy_at(module);
  ServerHeap_Free(module);
}

uint16_t ServerMsg_ModuleLanguage(const ServerMsgModule* module) {
  return module ? module->language : 0;
}

const ServerModule* ServerMsg_ModuleFile(const ServerMsgModule* module) {
  return module ? &module->module : nullptr;
}

// ---- Per thread ----

void ServerMsg_SetThreadModule(ServerMsgModule* module) {
  // Does nothing when the thread has no state word; ServerMsg_ThreadModule then returns null.
  if (void* word = ServerState_ThreadWord(g_module_word))
    *static_cast<ServerMsgModule**>(word) = module;
}

ServerMsgModule* ServerMsg_ThreadModule() {
  void* word = ServerState_ThreadWord(g_module_word);
  return word ? *static_cast<ServerMsgModule**>(word) : nullptr;
}

int ServerMsg_LoadString(uint32_t id, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  buffer[0] = '\0';
  ServerMsgModule* module = ServerMsg_ThreadModule();
  if (module == nullptr || module->resources == nullptr) return 0;
  // The loader takes an int, so larger buffers are capped at its maximum.
  int size = static_cast<int>(std::min<size_t>(buffer.size(), 0x7FFFFFFF));
  if (res::LoadString(module->resources, id, buffer.data(), size) > 0) return 1;
  buffer[0] = '\0';
  // A length of 0 can mean an empty text or a failure; a last error of 0 is taken as an empty text
  // and counts as success.
  return sys::GetLastError() == 0 ? 1 : 0;
}

void ServerMsg_LoadStringOrThrow(uint32_t id, std::span<char> buffer) {
  if (ServerMsg_LoadString(id, buffer) != 0) return;
  // Without this case, reporting the failure would need the very text that could not be loaded.
  if (id == kMsgStringMissing) {
    // The message that reports a missing message is missing itself.
    ServerError_ThrowText(kErrGeneral, kSysError, 1023, "Can't load resource %1!u!n", id);
  }
  ServerError_Throw(kErrGeneral, kSysError, 1024, kMsgStringMissing, id);
}

// The returned pointer stays valid until the module is freed, because cached nodes are neither
// moved nor dropped before that.
const char* ServerMsg_Text(uint32_t id) {
  ServerMsgModule* module = ServerMsg_ThreadModule();
  if (module == nullptr) ServerError_Throw(kErrGeneral, kNoSysError, 1025, kMsgStringMissing, id);
  for (CachedText* t = module->strings; t != nullptr; t = t->next)
    if (t->id == id) return t->text;
  char text[kCachedTextBytes];
  // Throws before anything is cached, so a missing text is looked up again on the next call.
  ServerMsg_LoadStringOrThrow(id, text);
  size_t length = std::strlen(text);
  // Sized to the text rather than to the buffer: with `text` at offset 12, "abc" takes 12 + 3 + 1
  // = 16 bytes.
  auto* node = static_cast<CachedText*>(
      ServerPool_Alloc(offsetof(CachedText, text) + length + 1, nullptr, 0));
  node->id = id;
  std::memcpy(node->text, text, length + 1);
  node->next = module->strings;
  module->strings = node;
  return node->text;
}

uint16_t ServerMsg_LanguageId() {
  ServerMsgModule* module = ServerMsg_ThreadModule();
  return module ? module->language : sys::UserLanguage();
}

// ---- Languages ----

int ServerLang_FileWord(std::string_view pattern, uint16_t language, std::span<char> buffer) {
  // Emptied first, so that a failure leaves an empty string in a buffer that has room for one.
  if (!buffer.empty()) buffer[0] = '\0';
  const char* word = sys::LanguageAbbreviation(language);
  if (word == nullptr || *word == '\0') return 0;
  // The pattern is never used as a printf format: its one "%s" is replaced.
  std::string name(pattern);
  if (size_t at = name.find("%s"); at != std::string::npos) name.replace(at, 2, word);
  // The extra byte is the NUL: "IBX%s4.DLL" with "DEU" gives 11 characters and needs 12 bytes. A
  // name that does not fit is refused, not cut.
  if (name.size() + 1 > buffer.size()) return 0;
  std::memcpy(buffer.data(), name.c_str(), name.size() + 1);
  return 1;
}

// One step of the fallback chain; 1 means `*next` is worth trying. A chain ends because a step
// leads to the default sublanguage or to US English, and default English has no successor.
int ServerLang_Fallback(uint16_t language, uint16_t* next, bool english_allowed) {
  uint16_t primary = sys::PrimaryLanguage(language);
  if (sys::SubLanguage(language) != sys::kSublangDefault) {
    *next = sys::MakeLanguageId(primary, sys::kSublangDefault);
    return 1;
  }
  // `*next` is not written here, so callers must check the result before reading it.
  if (primary == sys::kLangEnglish) return 0;
  if (english_allowed) {
    *next = sys::kLanguageUsEnglish;
    return 1;
  }
  *next = language;
  return 0;
}

}  // namespace kelto::srv

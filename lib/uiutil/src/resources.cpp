// The library's state, the resource library loader, the string cache, the
// version record and the registry wrappers.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/uiutil/pool.h"
#include "lib/uiutil/uiutil.h"
#include "platform/resources/resources.h"
#include "platform/sys/last_error.h"
#include "platform/sys/locale.h"
#include "platform/sys/text1252.h"

namespace kelto::uiutil {

namespace {

// The version this platform reports: 4.0, build 1381, not a 16-bit host.
constexpr uint32_t kPlatformVersion = 4u | (0u << 8) | (1381u << 16);
constexpr int kCacheLimit = 8;
constexpr uint32_t kFallbackMessage = 1450;  // "insufficient system resources"

// A cached string: a block of the default pool of the text's length plus
// the header.
struct CacheEntry {
  ListNode node;  // first: the list's node is the entry
  uint32_t id;
  // Allocated with room for the whole text, so the array runs on past its declared single byte.
  char text[1];   // the text and its NUL
};

// State shared by the attach calls, the string cache and the version record. The cache list is
// kept from the most to the least recently used entry.
struct State {
  int attach_count = 0;
  uint32_t version = 0;
  res::HMODULE resources = nullptr;  // table of the resource module, not owned
  List cache;
  int cache_limit = kCacheLimit;
  char fallback[128] = {};
  bool have_version_record = false;
  OsVersionInfo version_record{};
};
State g_state;

// Each entry is unlinked before it is freed, since unlinking reads its links. Pointers that
// Res_LoadString returned for cached texts are dead after this.
void FreeCache() {
  while (ListNode* n = g_state.cache.first) {
    List_Remove(&g_state.cache, n);
    Mem_Delete(n);
  }
}

struct LangRow {
  const char* code;
  uint16_t lcid;
};
// Searched in this order; the first match wins.
constexpr LangRow kLanguages[] = {
    {"ARA", 0x0401}, {"ARI", 0x0801}, {"ARE", 0x0C01}, {"ARL", 0x1001}, {"ARG", 0x1401}, {"ARM", 0x1801},
    {"ART", 0x1C01}, {"ARO", 0x2001}, {"ARY", 0x2401}, {"ARQ", 0x4001}, {"AFK", 0x0436}, {"SQI", 0x041C},
    {"EUQ", 0x042D}, {"BGR", 0x0402}, {"BEL", 0x0423}, {"CAT", 0x0403}, {"HRV", 0x041A}, {"CSY", 0x0405},
    {"DAN", 0x0406}, {"NLD", 0x0413}, {"NLB", 0x0813}, {"ENU", 0x0409}, {"ENG", 0x0809}, {"ENA", 0x0C09},
    {"ENC", 0x1009}, {"ENZ", 0x1409}, {"ENI", 0x1809}, {"ENS", 0x1C09}, {"ENJ", 0x2009}, {"ENB", 0x2409},
    {"ETI", 0x0425}, {"FOS", 0x0438}, {"FAR", 0x0429}, {"FIN", 0x040B}, {"FRA", 0x040C}, {"FRB", 0x080C},
    {"FRC", 0x0C0C}, {"FRS", 0x100C}, {"FRL", 0x140C}, {"DEU", 0x0407}, {"DES", 0x0807}, {"DEA", 0x0C07},
    {"DEL", 0x1007}, {"DEC", 0x1407}, {"ELL", 0x0408}, {"HEB", 0x040D}, {"HUN", 0x040E}, {"ISL", 0x040F},
    {"IND", 0x0421}, {"ITA", 0x0410}, {"ITS", 0x0810}, {"JPN", 0x0411}, {"LVI", 0x0426}, {"LTH", 0x0427},
    {"NOR", 0x0414}, {"NON", 0x0814}, {"PLK", 0x0415}, {"PTG", 0x0816}, {"PTB", 0x0416}, {"ROM", 0x0418},
    {"RUS", 0x0419}, {"SKY", 0x041B}, {"SLV", 0x0424}, {"ESP", 0x040A}, {"ESM", 0x080A}, {"ESN", 0x0C0A},
    {"ESG", 0x100A}, {"ESC", 0x140A}, {"ESA", 0x180A}, {"ESD", 0x1C0A}, {"ESV", 0x200A}, {"ESO", 0x240A},
    {"ESB", 0x400A}, {"ESE", 0x440A}, {"ESH", 0x480A}, {"ESI", 0x4C0A}, {"ESU", 0x500A}, {"SVE", 0x041D},
    {"TRK", 0x041F}, {"UKR", 0x0422},
};
static_assert(std::size(kLanguages) == 80);

bool SameNoCase(std::string_view a, std::string_view b) {
  // Equal lengths are required first, which also keeps the index into b in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::Upper1252(static_cast<unsigned char>(a[i])) != sys::Upper1252(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The pattern with its two "%s" filled; a pattern with other conversions is
// refused (it comes from the caller, but is never used as a format).
bool FillPattern(const char* pattern, std::string_view first, std::string_view second, std::string* out) {
  // On a false result the output may hold a partly filled name, so callers must not use it.
  out->clear();
  int filled = 0;
  for (const char* p = pattern; *p; ++p) {
    if (*p != '%') {
      *out += *p;
      continue;
    }
    // Refuses a lone '%' at the end, "%%" and a third "%s". For example "ab%s_%s" with "enu" and
    // "4" gives "abenu_4", while a pattern with one "%s" fails at the final count.
    if (p[1] != 's' || filled == 2) return false;
    *out += filled++ == 0 ? first : second;
    // Steps over the 's'; the loop's own increment then passes on to the next character.
    ++p;
  }
  return filled == 2;
}

std::string FolderOf(sys::ModuleHandle module) {
  const std::string path = sys::ModuleFileName(module);
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// ---- Attaching ----

void UiLib_AttachLibrary() {
  // Only the first attach sets anything up; later ones just raise the count that
  // UiLib_DetachLibrary lowers.
  if (g_state.attach_count++ > 0) return;
  g_state.version = kPlatformVersion;
  FreeCache();
  g_state.cache_limit = kCacheLimit;
  // Cuts the message to fit with its NUL; passing it through "%s" keeps percent signs in it
  // literal.
  std::snprintf(g_state.fallback, sizeof g_state.fallback, "%s", sys::ErrorText(kFallbackMessage));
}

void UiLib_DetachLibrary() {
  // A surplus detach is ignored, so the count cannot go below zero and upset the next attach.
  if (g_state.attach_count == 0) return;
  if (--g_state.attach_count > 0) return;
  FreeCache();
}

int UiLib_AttachCount() { return g_state.attach_count; }
void UiLib_SetResourceTable(res::HMODULE table) {
  if (table != g_state.resources) FreeCache();  // texts of another library
  g_state.resources = table;
}
// A null module clears the table, after which Res_LoadString answers uncached ids with the
// fallback text.
void UiLib_SetResourceModule(sys::ModuleHandle module) {
  UiLib_SetResourceTable(module ? res::ModuleResources(module) : nullptr);
}
uint32_t UiLib_SystemVersion() { return g_state.version; }

// ---- Resource libraries ----

std::string Module_BuildPath(sys::ModuleHandle module, std::string_view name, std::string_view extension) {
  // Adds the slash but no dot, so the extension must bring its own.
  std::string path = FolderOf(module);
  path += '/';
  path += name;
  path += extension;
  return path;
}

// Returns 1 on a match without regard to case; otherwise 0, with *lcid left as it was.
int Lang_LcidFromCode(const char* code, uint32_t* lcid) {
  if (!code) return 0;
  for (const LangRow& row : kLanguages) {
    if (SameNoCase(code, row.code)) {
      *lcid = row.lcid;
      return 1;
    }
  }
  return 0;
}

sys::ModuleHandle Res_LoadLibraryForLcid(sys::ModuleHandle module, uint32_t lcid, const char* pattern,
                                         std::string* path) {
  char code[8] = {};
  if (!sys::Lang_CodeFromLcid(lcid, code)) return nullptr;
  std::string name;
  if (!FillPattern(pattern, code, "4", &name)) {
    sys::SetLastError(87);
    return nullptr;
  }
  *path = Module_BuildPath(module, name, ".dll");
  // Tries the file in the module's own folder first, then the bare name, without folder or
  // extension, as the loader resolves it.
  if (sys::ModuleHandle m = sys::LoadModuleFor(*path, sys::ThisModuleAddress())) return m;
  return sys::LoadModuleFor(name, sys::ThisModuleAddress());
}

// Tries language sources in turn until one library loads: the given id, the command line, the
// registry, the user's language, that language's default variant, US English, and finally a file
// that fits the pattern. Returns null if all fail.
sys::ModuleHandle Res_LoadLibrary(sys::ModuleHandle module, char* command_line, const char* key,
                                  const char* pattern, uint32_t* lcid, char* error) {
  std::string path;
  sys::ModuleHandle loaded = nullptr;
  // Does nothing once a library is loaded; path keeps the last full name built, which the error
  // text shows.
  auto attempt = [&](uint32_t id) {
    if (!loaded) loaded = Res_LoadLibraryForLcid(module, id, pattern, &path);
  };
  if (*lcid != 0) attempt(*lcid);
  if (!loaded && command_line && *command_line) {
    // Lowers the caller's buffer in place, so "-L" is recognised too.
    for (char* p = command_line; *p; ++p) *p = static_cast<char>(sys::Lower1252(static_cast<unsigned char>(*p)));
    // The id is decimal: "-l1031" gives 0x0407, the DEU row of the table.
    if (const char* l = std::strstr(command_line, "-l"); l && l[2]) {
      *lcid = static_cast<uint32_t>(std::strtol(l + 2, nullptr, 10));
      attempt(*lcid);
    }
  }
  if (!loaded && key) {
    reg::HKEY k = nullptr;
    if (reg::OpenKey(reg::HKEY_CURRENT_USER, key, &k) == 0) {
      char text[64] = {};
      uint32_t size = sizeof text;
      if (reg::QueryValue(k, nullptr, text, &size) == 0) {
        // A value that fills the whole buffer might lack its NUL, which strtol needs.
        text[sizeof text - 1] = '\0';
        *lcid = static_cast<uint32_t>(std::strtol(text, nullptr, 10));
        attempt(*lcid);
      }
      reg::CloseKey(k);
    }
  }
  if (!loaded) {
    *lcid = sys::UserLanguage();
    attempt(*lcid);
  }
  // Keeps the primary language and puts in the default sublanguage: 0x0C07 (DEA) becomes 0x0407
  // (DEU).
  if (!loaded && sys::SubLanguage(static_cast<uint16_t>(*lcid)) != sys::kSublangDefault)
    attempt(sys::PrimaryLanguage(static_cast<uint16_t>(*lcid)) | 0x0400u);
  if (!loaded) attempt(sys::kLanguageUsEnglish);
  if (!loaded) {
    // Any library beside the module whose name fits the pattern.
    std::string wanted;
    const char* first = std::strchr(pattern, '%');
    if (first && FillPattern(pattern, "???", "4", &wanted)) {
      wanted += ".so";  // the ".dll" the system adds, as the loader reads it
      // The text before the first '%' is copied unchanged, so this is also where the three-letter
      // code starts in a file name.
      const size_t at = static_cast<size_t>(first - pattern);
      if (DIR* d = opendir(FolderOf(module).c_str())) {
        while (dirent* e = readdir(d)) {
          const std::string_view n(e->d_name);
          // Equal sizes keep wanted[i] in range and leave exactly one character for each '?'.
          if (n.size() != wanted.size()) continue;
          bool fits = true;
          for (size_t i = 0; i < n.size() && fits; ++i)
            fits = wanted[i] == '?' || sys::Upper1252(static_cast<unsigned char>(n[i])) ==
                                           sys::Upper1252(static_cast<unsigned char>(wanted[i]));
          if (!fits) continue;
          const std::string code(n.substr(at, 3));
          // The file found is not opened directly: its code becomes an id, from which attempt
          // builds the name again. An unknown code leaves the id as it was.
          Lang_LcidFromCode(code.c_str(), lcid);
          attempt(*lcid);
          break;
        }
        closedir(d);
      }
    }
  }
  if (!loaded && error) {
    std::string text = "Unable to load the user interface resource library:\r\n" + path + "\r\n";
    text += std::string_view(sys::ErrorText(sys::GetLastError())).substr(0, 256);
    // The error buffer must hold kResErrorBytes; longer text is cut to leave room for the NUL.
    const size_t n = std::min(text.size(), kResErrorBytes - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
  }
  return loaded;
}

// ---- Strings ----

const char* Res_LoadString(uint32_t id) {
  for (ListNode* n = g_state.cache.first; n; n = n->next) {
    auto* e = reinterpret_cast<CacheEntry*>(n);
    if (e->id != id) continue;
    // A hit moves to the front, which leaves the least recently used entry at the end for
    // eviction.
    List_Remove(&g_state.cache, n);
    List_InsertAfter(&g_state.cache, nullptr, n);
    return e->text;
  }
  char text[256];
  // Failed lookups are not cached, so a later call asks the table again.
  if (!g_state.resources || res::LoadString(g_state.resources, id, text, sizeof text) <= 0)
    return g_state.fallback;
  // With a limit of 8, the ninth distinct string evicts the last entry, and the pointer handed out
  // for it dies. The limit must stay at least 1, or an empty list would have no last entry to
  // remove.
  if (List_Count(&g_state.cache) >= g_state.cache_limit) {
    ListNode* last = g_state.cache.last;
    List_Remove(&g_state.cache, last);
    Mem_Delete(last);
  }
  const size_t length = std::strlen(text);
  // The size counts from the text's offset, plus its length and the NUL; sizeof would add the
  // declared byte and padding.
  auto* e = static_cast<CacheEntry*>(Mem_New(offsetof(CacheEntry, text) + length + 1));
  if (!e) return g_state.fallback;
  e->id = id;
  std::memcpy(e->text, text, length + 1);
  List_InsertAfter(&g_state.cache, nullptr, &e->node);
  return e->text;
}

// Lists ids from the most recently used on, without changing that order.
int Res_CachedStrings(uint32_t* ids, int max) {
  int n = 0;
  for (ListNode* p = g_state.cache.first; p && n < max; p = p->next) ids[n++] = reinterpret_cast<CacheEntry*>(p)->id;
  return n;
}

// ---- Version ----

int GetOsVersionInfo(OsVersionInfo* info) {
  // The first call fixes the record; later calls return it even if the version in the state has
  // changed since.
  if (g_state.have_version_record) {
    *info = g_state.version_record;
    return 1;
  }
  // Before the first attach the stored version is still 0, so the constant stands in.
  const uint32_t v = g_state.version ? g_state.version : kPlatformVersion;
  info->major = v & 0xFF;
  info->minor = (v >> 8) & 0xFF;
  // The mask leaves out the top two bits, which the platform test below reads. The constant above
  // gives major 4, minor 0, build 1381 and platform 2.
  info->build = (v >> 16) & 0x3FFF;
  info->platform = ((v & 0xC0000000u) != 0 || info->minor == 95) ? 1 : 2;
  g_state.version_record = *info;
  g_state.have_version_record = true;
  return 1;
}

// ---- Registry ----

uint32_t Reg_OpenKey(reg::HKEY key, const char* subkey, reg::HKEY* result) {
  return reg::OpenKey(key, subkey, result);
}
uint32_t Reg_QueryValue(reg::HKEY key, const char* subkey, char* buffer, uint32_t* length) {
  return reg::QueryValue(key, subkey, buffer, length);
}
// The unnamed third parameter is ignored.
uint32_t Reg_QueryValueEx(reg::HKEY key, const char* name, uint32_t*, uint32_t* type, void* buffer,
                          uint32_t* length) {
  return reg::QueryValueEx(key, name, type, buffer, length);
}
uint32_t Reg_EnumKey(reg::HKEY key, uint32_t index, char* buffer, uint32_t length) {
  // The length is this function's own copy, so the caller does not see any change made to it.
  return reg::EnumKey(key, index, buffer, &length);
}
int Reg_UseClassesRoot() { return 0; }

}  // namespace kelto::uiutil

// The user-interface utility library's services beside its pools (pool.h):
// the library's attach count and recorded system version, the loader of the
// per-language resource library ("Ktc%s%s": KtcENU4 and its kin) with the
// string cache that hands out its texts, the language table, and the
// registry wrappers.
//
// Everything runs on the user-interface thread and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"
#include "platform/resources/resources.h"
#include "platform/sys/module.h"

namespace kelto::uiutil {

// ---- Attaching the library ----
// Counted; the first records the system version, empties the string cache
// and loads the fallback text; the last frees the cache's entries.
void UiLib_AttachLibrary();
void UiLib_DetachLibrary();
int UiLib_AttachCount();
// The resource module Res_LoadString reads (set by the library's start);
// or a table of resources directly (a program's own).
void UiLib_SetResourceModule(sys::ModuleHandle module);
void UiLib_SetResourceTable(res::HMODULE table);
// The system version as GetVersion gives it: low byte major, second byte
// minor, bits 16-29 build, top bit clear (this platform is never one of the
// 16-bit hosts). 0 before the first attach.
uint32_t UiLib_SystemVersion();

// ---- Resource libraries ----
inline constexpr size_t kResErrorBytes = 256;
// The resource library for the best language: the locale asked for, a "-l"
// number on the command line (lower-cased in place), the default value of
// `key` under HKEY_CURRENT_USER, the user's locale, its primary language,
// 1033, then the first library beside `module` whose name fits the pattern.
// `lcid` is in and out. Null when none loads; with `error`, its text.
sys::ModuleHandle Res_LoadLibrary(sys::ModuleHandle module, char* command_line, const char* key,
                                  const char* pattern, uint32_t* lcid, char* error);
// One attempt for one locale; `path` receives the file tried.
sys::ModuleHandle Res_LoadLibraryForLcid(sys::ModuleHandle module, uint32_t lcid, const char* pattern,
                                         std::string* path);
// The path of `name` + `extension` in the folder of the module's file.
std::string Module_BuildPath(sys::ModuleHandle module, std::string_view name, std::string_view extension);
// 1 and the locale of a three-letter language abbreviation (any case), else
// 0 with `lcid` untouched.
int Lang_LcidFromCode(const char* code, uint32_t* lcid);

// ---- Strings ----
// The text of a string of the resource module, through a cache of the 8
// most recently used; valid until its entry is evicted. A missing string
// (or no memory) gives the fallback text, which is never cached.
const char* Res_LoadString(uint32_t id);
// The entries cached, most recent first (for tests).
int Res_CachedStrings(uint32_t* ids, int max);

// ---- System version ----
// The layout of the system's version record (pointer-free: 148 bytes).
struct OsVersionInfo {
  uint32_t size;         // set by the caller: 148
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform;     // 1 the 16-bit hosts, 2 the others
  char service_pack[128];
};
static_assert(sizeof(OsVersionInfo) == 148);
// Fills the record (the first call from the system version, later calls
// from the record kept then; the caller's size and text stay); answers 1.
int GetOsVersionInfo(OsVersionInfo* info);

// ---- Registry wrappers ----
// The system calls, unchanged: the renaming the wrappers do for the 16-bit
// hosts never applies here (UiLib_SystemVersion never reports one).
uint32_t Reg_OpenKey(reg::HKEY key, const char* subkey, reg::HKEY* result);
uint32_t Reg_QueryValue(reg::HKEY key, const char* subkey, char* buffer, uint32_t* length);
uint32_t Reg_QueryValueEx(reg::HKEY key, const char* name, uint32_t* reserved, uint32_t* type, void* buffer,
                          uint32_t* length);
uint32_t Reg_EnumKey(reg::HKEY key, uint32_t index, char* buffer, uint32_t length);
int Reg_UseClassesRoot();

}  // namespace kelto::uiutil

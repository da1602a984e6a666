// The tool registry: registration records written as tool keys, automatic
// registration of changed libraries, tool lists and the accessors.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "filters/api/src/internal.h"

namespace kelto::flt {

// Reads a value as text in two queries, first the size and then the data. No result means a
// missing key or value, which callers keep apart from an empty text. A max above 0 counts the
// terminator, so 128 allows 127 characters; 0 means no limit.
std::optional<std::string> RegString(HKEY key, const char* value, uint32_t max) {
  if (!key) return std::nullopt;
  uint32_t type = 0, size = 0;
  if (reg::QueryValueEx(key, value, &type, nullptr, &size) != 0) return std::nullopt;
  std::string data(size, '\0');
  if (reg::QueryValueEx(key, value, &type, data.data(), &size) != 0) return std::nullopt;
  data.resize(size);
  // A number is returned as decimal text, so a setting may be stored either way and RegInt reads
  // both. The max does not apply to it.
  if (type == reg::REG_DWORD && size == 4) {
    uint32_t n;
    std::memcpy(&n, data.data(), 4);
    return std::to_string(n);
  }
  // Drops the stored terminator and whatever follows the first zero byte; strnlen also copes with
  // data stored without one.
  data.resize(strnlen(data.c_str(), data.size()));
  if (max > 0 && data.size() > max - 1) data.resize(max - 1);
  return data;
}

bool RegHasValue(HKEY key, const char* value) {
  uint32_t size = 0;
  return key && reg::QueryValueEx(key, value, nullptr, nullptr, &size) == 0;
}

// Parsing stops at the first character that is not a digit, so "12ab" gives 12 and "ab" gives 0.
// Only a missing or empty value gives no result.
std::optional<int32_t> RegInt(HKEY key, const char* value, uint32_t max) {
  auto text = RegString(key, value, max);
  if (!text || text->empty()) return std::nullopt;
  return static_cast<int32_t>(std::strtol(text->c_str(), nullptr, 10));
}

uint32_t OpenToolKey(TOOLSESSION* session, const char* type, const char* name, reg::Key* key,
                     bool create) {
  if (!session || !session->tools_root) return sys::kErrorInvalidHandle;
  const std::string path = std::string(type ? type : "") + "\\" + (name ? name : "");
  return create ? reg::Key::Create(session->tools_root, path.c_str(), key)
                : reg::Key::Open(session->tools_root, path.c_str(), key);
}

namespace {

// A text field of a record may hold a string number up to 0xFFFF in place of a pointer. Null
// passes this test as well, so fields are tested for null separately where that matters.
bool IsId(const char* field) { return reinterpret_cast<uintptr_t>(field) <= 0xFFFF; }
uint32_t IdOf(const char* field) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field)); }

void SetString(HKEY key, const char* name, const std::string& value) {
  // The size includes the terminator, as REG_SZ data is expected to have one.
  reg::SetValueEx(key, name, reg::REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1));
}

void WriteRecord(TOOLSESSION* s, const char* library, const FLTTOOLRECORD& r) {
  // Type and name form the key path, so they must be real texts; a record without them is skipped
  // without an error.
  if (!r.type || !r.name || IsId(r.type) || IsId(r.name)) return;
  reg::Key key;
  if (OpenToolKey(s, r.type, r.name, &key, true) != 0) return;
  if (r.display_name) {
    if (IsId(r.display_name)) {
      // Both the number and the text loaded now are stored. DisplayName tries the number first and
      // uses the text when that string cannot be loaded.
      SetString(key.get(), "NameIDS", std::to_string(IdOf(r.display_name)));
      char text[128] = {};
      IbxFlt_LoadStringA(s, IdOf(r.display_name), text, sizeof text);
      SetString(key.get(), "Name", text);
    } else {
      SetString(key.get(), "Name", r.display_name);
    }
  }
  // A name with "::" is a variant of the tool named before it and gets neither DllPath nor
  // Postfix. For other tools DllPath is left out when the library is this one, and a null postfix
  // stands for the tool name while an empty one writes nothing.
  if (!std::strstr(r.name, "::")) {
    const std::string own = sys::ModuleFileName(IbxFltModule());
    if (library && !EqualNoCase(library, own))
      SetString(key.get(), "DllPath", std::string(FileNamePart(library)));
    if (!r.postfix)
      SetString(key.get(), "Postfix", r.name);
    else if (*r.postfix)
      SetString(key.get(), "Postfix", r.postfix);
  }
  if (r.patterns) {
    std::string text;
    if (IsId(r.patterns)) {
      SetString(key.get(), "PatternsIDS", std::to_string(IdOf(r.patterns)));
      char buffer[128] = {};
      IbxFlt_LoadStringA(s, IdOf(r.patterns), buffer, sizeof buffer);
      text = buffer;
    } else {
      text = r.patterns;
    }
    // An empty text is not stored, because a stored value would keep Patterns from falling back to
    // the base tool or to "*.*".
    if (!text.empty()) SetString(key.get(), "Patterns", text);
  }
  // Options come in three forms: a text starting with "{" holds groups written below the tool key,
  // an INI file name has its content read in, and anything else is the body of the Options key
  // itself. An INI file that cannot be read leaves that key without new entries.
  if (r.options && !IsId(r.options) && *r.options) {
    if (r.options[0] == '{') {
      WriteOptionGroups(key.get(), r.options);
    } else {
      reg::Key options;
      if (reg::Key::Create(key.get(), "Options", &options) == 0) {
        if (IsIniName(r.options)) {
          if (auto body = ReadIniFile(r.options)) WriteOptionBody(options.get(), *body, true);
        } else {
          WriteOptionBody(options.get(), r.options, false);
        }
      }
    }
  }
  if (r.extra_options && !IsId(r.extra_options) && *r.extra_options)
    WriteOptionGroups(key.get(), r.extra_options);
}

// "%u-%u-%u %u:%u:%u": month, day, year, hour, minute, second (UTC).
std::string WriteStamp(const struct stat& st) {
  struct tm utc {};
  const time_t t = st.st_mtim.tv_sec;
  gmtime_r(&t, &utc);
  char stamp[64];
  // tm_mon counts from 0 and tm_year from 1900, so 2 and 100 are written as 3 and 2000. Stamps are
  // compared as text, so changing this format would make each library register again.
  std::snprintf(stamp, sizeof stamp, "%u-%u-%u %u:%u:%u", utc.tm_mon + 1, utc.tm_mday,
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return stamp;
}

}  // namespace

}  // namespace kelto::flt

using namespace kelto;
using namespace kelto::flt;

extern "C" int32_t IbxFlt_RegisterToolsA(TOOLSESSION* s, uint32_t, const char* library, uint32_t,
                                         uint32_t count, FLTTOOLRECORD* records) {
  if (!s || !records) return 0;
  // Also handed to the libraries as the callback that writes their records. Skipped records and
  // keys that cannot be created are not reported: the result is 0 in every case.
  for (uint32_t i = 0; i < count; ++i) WriteRecord(s, library, records[i]);
  return 0;
}

// IbxFlt4 writes no entries of its own tools: callers register them.
extern "C" int32_t KeltoTools_RegisterA(TOOLSESSION*, uint32_t, const char*, REGISTERTOOLSPROC) {
  return 0;
}

extern "C" void IbxFlt_AutoRegisterToolsA(TOOLSESSION* caller, uint32_t flags, const char* path) {
  TOOLSESSION* s = caller;
  // Without a caller's session a temporary one is opened, and it is ended at the bottom only in
  // that case.
  if (!s && IbxFlt_BeginToolSession(nullptr, nullptr, 0, &s) != 0) return;
  reg::Key stamps;
  if (reg::Key::Create(s->tools_root, "AutoRegister", &stamps) == 0) {
    // The path is a file name or a pattern. Without one, the "*.so" files beside this library are
    // examined.
    std::string pattern = path && *path ? std::string(path).substr(0, 249)
                                        : ReplaceFileName(sys::ModuleFileName(IbxFltModule()), "*.so");
    // Splits at the last separator of either kind: "plug/a*.so" gives the folder "plug/" and the
    // pattern "a*.so". A pattern without a separator is looked for in "./".
    const size_t slash = pattern.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "./" : pattern.substr(0, slash + 1);
    const std::string name_pattern = pattern.substr(slash == std::string::npos ? 0 : slash + 1);
    // The names are collected and the directory closed before any library is loaded, so
    // registration code does not run in the middle of the listing.
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (PatternTest(name_pattern, e->d_name) == 0) continue;
        files.push_back(e->d_name);
      }
      closedir(dir);
    }
    for (const std::string& name : files) {
      const std::string full = folder + name;
      struct stat st {};
      if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string stamp = WriteStamp(st);
      // An unchanged modification time means the library was dealt with before, and it is not even
      // loaded. The key is the full path, so the same file reached through another path counts as
      // new.
      if (auto old = RegString(stamps.get(), full.c_str(), 50); old && *old == stamp) continue;
      // Stored before the library is loaded, so a file that fails to load or has no registration
      // export is not tried again until its time changes.
      reg::SetValueEx(stamps.get(), full.c_str(), reg::REG_SZ, stamp.c_str(),
                      static_cast<uint32_t>(stamp.size() + 1));
      sys::ModuleHandle module = sys::LoadModuleFor(full, sys::ThisModuleAddress());
      if (!module) continue;
      if (auto reg_proc = sys::BindExport<KELTOTOOLSREGISTER>(module, "KeltoTools_RegisterA")) {
        const std::string loaded = sys::ModuleFileName(module).substr(0, 255);
        reg_proc(s, flags, loaded.c_str(), IbxFlt_RegisterToolsA);
      }
      // This library's own handle is not released, the same rule as in UnloadTool.
      if (module != IbxFltModule()) sys::FreeModule(module);
    }
  }
  if (s != caller) IbxFlt_EndToolSession(s);
}

extern "C" void IbxFlt_AutoRegisterFilterDlls() { IbxFlt_AutoRegisterToolsA(nullptr, 0, nullptr); }

// The tools that live in IbxFlt4 itself (no "DllPath").
void RegisterBuiltInTools(TOOLSESSION* s) {
  FLTTOOLRECORD records[] = {
      {0, "Transform", "CmdLine", nullptr, "Command Line", nullptr, nullptr, nullptr},
  };
  // Passing this library's own file name is what makes WriteRecord leave out DllPath.
  const std::string own = sys::ModuleFileName(IbxFltModule());
  IbxFlt_RegisterToolsA(s, 0, own.c_str(), kFltVersion, 1, records);
}

// IbxFlt4's own registration: its library stamped like any other (its
// KeltoTools_RegisterA writes nothing), then its built-in tools.
extern "C" int32_t DllRegisterServer() {
  sys::ModuleHandle m = sys::LoadModuleFor("IBXFLT4.DLL", sys::ThisModuleAddress());
  if (!m) return 1;
  auto proc = sys::BindExport<void (*)(TOOLSESSION*, uint32_t, const char*)>(
      m, "IbxFlt_AutoRegisterToolsA");
  // The null session makes the procedure open and end one of its own. The path names just this
  // library, so its neighbours in the folder are not registered here.
  if (proc) proc(nullptr, 0, sys::ModuleFileName(IbxFltModule()).c_str());
  sys::FreeModule(m);
  TOOLSESSION* s = nullptr;
  if (IbxFlt_BeginToolSession(nullptr, nullptr, 0, &s) == 0) {
    RegisterBuiltInTools(s);
    IbxFlt_EndToolSession(s);
  }
  // Only a missing library or export counts as failure; a tool session that cannot be opened for
  // the built-in tools does not change the result.
  return proc ? 0 : 1;
}

extern "C" int32_t DllUnregisterServer() { return 1; }

extern "C" int32_t IbxFlt_UnRegisterToolA(TOOLSESSION* s, const char* type, const char* name) {
  if (!s || !type || !name) return static_cast<int32_t>(sys::kErrorInvalidParameter);
  const std::string path = std::string(type) + "\\" + name;
  // The stamp under AutoRegister stays, so automatic registration does not bring the tool back
  // while its library is unchanged.
  return static_cast<int32_t>(reg::DeleteKey(s->tools_root, path.c_str()));
}

extern "C" int32_t IbxFlt_RegCreateKeyA(TOOLSESSION* s, const char* name, const char* sub,
                                        reg::HKEY* out) {
  if (!s || !out) return static_cast<int32_t>(sys::kErrorInvalidParameter);
  if (!sub || !*sub) return static_cast<int32_t>(reg::CreateKey(s->tools_root, name, out));
  const std::string path = std::string(name ? name : "") + "\\" + sub;
  // The joined path is tried first. If that fails, name is created on its own and sub below it,
  // and the error returned is that of the step that failed. The caller owns the key placed in
  // *out.
  if (reg::CreateKey(s->tools_root, path.c_str(), out) == 0) return 0;
  reg::Key first;
  if (uint32_t e = reg::Key::Create(s->tools_root, name, &first)) return static_cast<int32_t>(e);
  return static_cast<int32_t>(reg::CreateKey(first.get(), sub, out));
}

extern "C" int32_t IbxFlt_RegOpenKeyA(TOOLSESSION* s, const char* name, const char* sub,
                                      reg::HKEY* out) {
  if (!s || !out) return static_cast<int32_t>(sys::kErrorInvalidParameter);
  if (!sub || !*sub) return static_cast<int32_t>(reg::OpenKey(s->tools_root, name, out));
  const std::string path = std::string(name ? name : "") + "\\" + sub;
  // The same two attempts as in IbxFlt_RegCreateKeyA, but nothing is created.
  if (reg::OpenKey(s->tools_root, path.c_str(), out) == 0) return 0;
  reg::Key first;
  if (uint32_t e = reg::Key::Open(s->tools_root, name, &first)) return static_cast<int32_t>(e);
  return static_cast<int32_t>(reg::OpenKey(first.get(), sub, out));
}

namespace {

// Cuts at the first "::", so "Abc::Def" gives "Abc"; a name without it comes back whole.
std::string BaseName(const std::string& name) {
  const size_t v = name.find("::");
  return v == std::string::npos ? name : name.substr(0, v);
}

std::string DisplayName(TOOLSESSION* s, HKEY key, const std::string& name) {
  if (auto id = RegString(key, "NameIDS", 32); id && !id->empty()) {
    char text[128] = {};
    if (IbxFlt_LoadStringA(s, static_cast<uint32_t>(std::strtoul(id->c_str(), nullptr, 10)), text,
                           sizeof text) > 0)
      return text;
  }
  if (auto n = RegString(key, "Name", 128)) return *n;
  return Printable(name, 127);
}

std::string Patterns(TOOLSESSION* s, const char* type, const std::string& name, HKEY key) {
  // A variant without patterns of its own takes those of its base tool, and "*.*" is the last
  // resort. A null key is allowed, since RegString then finds nothing.
  if (auto p = RegString(key, "Patterns", 128)) return *p;
  if (name.find("::") != std::string::npos) {
    reg::Key base;
    if (OpenToolKey(s, type, BaseName(name).c_str(), &base) == 0)
      if (auto p = RegString(base.get(), "Patterns", 128)) return *p;
  }
  return "*.*";
}

}  // namespace

extern "C" int32_t IbxFlt_GetDescriptiveNameA(TOOLSESSION* s, const char* type, const char* name,
                                              char* out) {
  if (!out) return kFltBadParameter;
  reg::Key key;
  const std::string n = name ? name : "";
  if (!type || OpenToolKey(s, type, name, &key) != 0) {
    // The printable name is still written on failure, so callers such as UnloadTool can use the
    // text without looking at the result. out must hold 128 bytes.
    std::snprintf(out, 128, "%s", Printable(n, 127).c_str());
    return kFltGeneral;
  }
  std::snprintf(out, 128, "%s", DisplayName(s, key.get(), n).c_str());
  return 0;
}

extern "C" void IbxFlt_GetPatternsA(TOOLSESSION* s, const char* type, const char* name, char* out) {
  if (!out) return;
  reg::Key key;
  // The result is not needed: if the key cannot be opened it stays empty, and Patterns goes on to
  // the base tool or "*.*".
  OpenToolKey(s, type, name, &key);
  std::snprintf(out, 128, "%s", Patterns(s, type, name ? name : "", key.get()).c_str());
}

// The low 16 bits of flags are the value wanted for select, 0x40000000 asks for sorting and
// 0x20000000 for an automatic detection entry in front. The outputs are cleared first, so after a
// failure the caller can pass them to IbxFlt_DestroyToolListA.
extern "C" int32_t IbxFlt_CreateToolListA(TOOLSESSION* s, const char* type, const char* select,
                                          uint32_t flags, char*** names, char*** display_names,
                                          char** filter, int32_t* count) {
  if (count) *count = 0;
  if (names) *names = nullptr;
  if (display_names) *display_names = nullptr;
  if (filter) *filter = nullptr;
  reg::Key type_key;
  if (!s || !type || reg::Key::Open(s->tools_root, type, &type_key) != 0) {
    LogId(s, nullptr, kMsgNoTools, InsertText(type));
    return kFltToolNotFound;
  }
  struct Tool {
    uint32_t index;        // enumeration order
    std::string name;
    std::string sort_key;  // empty when none
    std::string display;
    std::string patterns;
  };
  std::vector<Tool> tools;
  for (uint32_t index = 0;; ++index) {
    char name[256];
    uint32_t size = sizeof name;
    if (reg::EnumKey(type_key.get(), index, name, &size) != 0) break;
    reg::Key key;
    if (reg::Key::Open(type_key.get(), name, &key) != 0) continue;
    // The presence of the value is enough; a Hidden of 0 hides the tool too.
    if (RegHasValue(key.get(), "Hidden")) continue;
    if (select && *select) {
      const uint32_t wanted = flags & 0xFFFF;
      auto value = RegInt(key.get(), select, 20);
      if (!value && std::string(name).find("::") != std::string::npos) {
        reg::Key base;
        if (reg::Key::Open(type_key.get(), BaseName(name).c_str(), &base) == 0)
          value = RegInt(base.get(), select, 20);
      }
      // A missing value counts as 0. With 2 wanted, a tool without the value is left out; with 0
      // wanted it is kept. Variants have looked at their base tool before this test.
      if (value ? static_cast<uint32_t>(*value) != wanted : wanted != 0) continue;
    }
    Tool t{index, name, RegString(key.get(), "", 128).value_or(""),
           DisplayName(s, key.get(), name), Patterns(s, type, name, key.get())};
    // Taking over the base tool's sort key places a variant among the entries of its base, where
    // the display name then decides.
    if (t.sort_key.empty() && t.name.find("::") != std::string::npos) {
      reg::Key base;
      if (reg::Key::Open(type_key.get(), BaseName(t.name).c_str(), &base) == 0)
        t.sort_key = RegString(base.get(), "", 128).value_or("");
    }
    // Done last, because the registry lookups above need the name exactly as it is stored.
    t.name = Printable(t.name, 127);
    tools.push_back(std::move(t));
  }
  if (flags & 0x40000000) {
    auto upper = [](std::string v) {
      for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return v;
    };
    // Tools with a sort key come before those without. Keys "b" and "A" and a tool with none give
    // "A", "b", then the tool without. Equal keys are ordered by display name, and full ties keep
    // their enumeration order.
    std::stable_sort(tools.begin(), tools.end(), [&](const Tool& a, const Tool& b) {
      if (!a.sort_key.empty() && !b.sort_key.empty()) {
        const std::string ka = upper(a.sort_key), kb = upper(b.sort_key);
        if (ka != kb) return ka < kb;
      } else if (a.sort_key.empty() != b.sort_key.empty()) {
        return !a.sort_key.empty();
      }
      return upper(a.display) < upper(b.display);
    });
  }
  if (flags & 0x20000000) {
    // Inserted after sorting, so that it stays in first place.
    tools.insert(tools.begin(), Tool{0, "", "", LoadText(s, kMsgAutoDetection), "*.*"});
  }
  const size_t n = tools.size();
  // One block each: the pointer array, then the texts.
  auto make_list = [&](auto text_of) {
    // The extra pointer stays null from calloc and ends the list, which is the form
    // IbxFlt_IsFilterInList walks. For the texts "ab" and "cde" the block holds three pointers and
    // 3 + 4 bytes.
    size_t bytes = (n + 1) * sizeof(char*);
    for (const Tool& t : tools) bytes += text_of(t).size() + 1;
    auto** list = static_cast<char**>(std::calloc(1, bytes));
    if (!list) return list;
    char* p = reinterpret_cast<char*>(list + n + 1);
    for (size_t i = 0; i < n; ++i) {
      const std::string& text = text_of(tools[i]);
      list[i] = p;
      std::memcpy(p, text.c_str(), text.size() + 1);
      p += text.size() + 1;
    }
    return list;
  };
  if (names) *names = make_list([](const Tool& t) -> const std::string& { return t.name; });
  if (display_names)
    *display_names = make_list([](const Tool& t) -> const std::string& { return t.display; });
  if (filter) {
    std::string text;
    for (const Tool& t : tools) {
      // Each tool adds two texts, such as "Plain (*.txt)" and "*.txt", each closed by a zero byte;
      // one more zero byte ends the whole list. This is why it is copied by size and not as a C
      // string.
      text += t.display + " (" + t.patterns + ")";
      text += '\0';
      text += t.patterns;
      text += '\0';
    }
    text += '\0';
    *filter = static_cast<char*>(std::malloc(text.size()));
    if (*filter) std::memcpy(*filter, text.data(), text.size());
  }
  // The count includes the automatic detection entry but not the closing null pointer.
  if (count) *count = static_cast<int32_t>(n);
  return 0;
}

extern "C" void* IbxFlt_DestroyToolListA(char** names, char** display_names, char* filter) {
  // The texts lie in the same block as their pointers, so one free per list releases everything
  // and single entries must not be freed.
  std::free(names);
  std::free(display_names);
  std::free(filter);
  return nullptr;
}

extern "C" int32_t IbxFlt_IsFilterInList(const char* name, const char** list) {
  if (!name || !list) return 0;
  // The list must end with a null pointer, since no length is passed.
  for (; *list; ++list)
    if (EqualNoCase(*list, name)) return 1;
  return 0;
}

extern "C" int32_t IbxFlt_RemapV31FilterA(TOOLSESSION* s, const char* map_key, const char* old_name,
                                          const char* sub_name, char* out) {
  if (!out) return kFltBadParameter;
  out[0] = '\0';
  if (!s || !map_key || !old_name) return kFltToolNotFound;
  const std::string path = std::string(map_key) + "\\" + std::string(FileNamePart(old_name));
  reg::Key key;
  if (reg::Key::Open(s->tools_root, path.c_str(), &key) == 0) {
    std::optional<std::string> found;
    // An entry for sub_name is preferred; when it is missing or empty, one value for the whole old
    // name is used. Only the file name parts take part in the lookup, so folders do not matter.
    if (sub_name) found = RegString(key.get(), std::string(FileNamePart(sub_name)).c_str(), 128);
    if (!found || found->empty()) found = RegString(key.get(), "", 128);
    if (found) std::snprintf(out, 128, "%s", found->c_str());
  }
  // Without a mapping, old_name itself is accepted if a From filter is registered under it.
  // Otherwise out stays empty and the tool counts as not found.
  if (!out[0]) {
    reg::Key from;
    if (OpenToolKey(s, "FromFlt", old_name, &from) == 0)
      std::snprintf(out, 128, "%s", Printable(old_name, 127).c_str());
  }
  return out[0] ? 0 : kFltToolNotFound;
}

// Registration of a language module: the servers find the module of a
// language under "Software\Kelto\4\Server\LanguageModules", keyed by the
// module name of its INFO_TABLE, and a module with reconcile functions under
// "...\ReconcileModules", keyed by its language's abbreviation. Each key's
// default value is the module's file name. The key names are read by the
// servers and the manager: they cannot be changed without a compatibility
// break.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "language/nl/nl.h"
#include "language/nl/src/language_tables.h"
#include "lib/srvutil/server_reg.h"
#include "platform/registry/registry.h"
#include "platform/sys/locale.h"
#include "platform/sys/module.h"

namespace kelto::nl {

extern "C" {
NL_EXPORT int32_t DllRegisterServer(void);
NL_EXPORT int32_t DllUnregisterServer(void);
NL_EXPORT int32_t KeltoTools_RegisterA(void* session, uint32_t flags, const char* library, void* procedure);
}

namespace {

constexpr char kLanguageModules[] = "Software\\Kelto\\4\\Server\\LanguageModules\\";
constexpr char kReconcileModules[] = "Software\\Kelto\\4\\Server\\ReconcileModules\\";
constexpr size_t kEscapedNameBytes = 512;

sys::ModuleHandle Self() { return sys::ModuleOfAddress(sys::ThisModuleAddress()); }

struct KeyPaths {
  std::string language;   // the language-module key; empty when the module has no INFO_TABLE
  std::string reconcile;  // the reconcile-module key; empty when the language has no abbreviation
};

KeyPaths Paths() {
  KeyPaths paths;
  std::string name;
  uint32_t language = 0, codePage = 0;
  if (!nl::LoadInfo(nl::ModuleTableFinder(), name, language, codePage)) return paths;
  char escaped[kEscapedNameBytes];
  srv::ServerReg_EscapeName(name, escaped);
  paths.language = std::string(kLanguageModules) + escaped;
  const char* abbreviation = sys::LanguageAbbreviation(static_cast<uint16_t>(language));
  if (abbreviation != nullptr && *abbreviation != '\0') paths.reconcile = std::string(kReconcileModules) + abbreviation;
  return paths;
}

void RemoveKey(const std::string& path) {
  if (path.empty()) return;
  reg::DeleteKey(reg::HKEY_LOCAL_MACHINE, path.c_str());
  reg::DeleteKey(reg::HKEY_CURRENT_USER, path.c_str());
}

bool WriteKey(reg::HKEY root, const std::string& path, const std::string& value) {
  reg::Key key;
  return reg::Key::Create(root, path.c_str(), &key) == 0 &&
         reg::SetValueEx(key.get(), "", reg::REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)) == 0;
}

// Under the machine's root, or the user's when the machine's refuses.
bool Register(const std::string& path, const std::string& value) {
  if (path.empty()) return false;
  RemoveKey(path);
  return WriteKey(reg::HKEY_LOCAL_MACHINE, path, value) || WriteKey(reg::HKEY_CURRENT_USER, path, value);
}

}  // namespace

extern "C" {

int32_t DllRegisterServer(void) {
  KeyPaths paths = Paths();
  std::string file = sys::ModuleFileName(Self());
  file = file.substr(file.find_last_of('/') + 1);
  bool ok = Register(paths.language, file);
  if (sys::FindExport(Self(), "SrvRec_ReconcileInit") != nullptr) ok = Register(paths.reconcile, file) && ok;
  return ok ? 0 : 1;
}

int32_t DllUnregisterServer(void) {
  KeyPaths paths = Paths();
  RemoveKey(paths.language);
  RemoveKey(paths.reconcile);
  return 0;
}

// The filter interface's automatic registration: registers the library it
// names (the full file name of a library it has loaded, normally this one)
// through that library's own DllRegisterServer. Only a library that is
// already loaded is used: naming a file never makes this load new code.
int32_t KeltoTools_RegisterA(void*, uint32_t, const char* library, void*) {
  if (library == nullptr) return 0;
  // The platform's loader has no lookup without loading, hence the check here.
  void* loaded = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  if (loaded == nullptr) return 0;
  dlclose(loaded);
  sys::ModuleHandle module = sys::LoadModule(library);
  if (module == nullptr) return 0;
  if (auto reg = sys::BindExport<int32_t (*)()>(module, "DllRegisterServer")) reg();
  sys::FreeModule(module);
  return 0;
}

}  // extern "C"

}  // namespace kelto::nl

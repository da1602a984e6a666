#include "platform/sys/module.h"

#include "platform/sys/last_error.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

namespace kelto::sys {

struct Module {
  const link_map* map = nullptr;  // the loader's record of the object
  void* dl = nullptr;             // handle for dlsym
  std::string path;               // full path of the file
  uint32_t loads = 0;             // LoadModule calls not yet freed
  bool program = false;           // the program itself
};

namespace {

std::mutex table_mutex;  // guards the table and the refused set

// Every module a handle was ever given for; records are never freed, so a
// stale handle stays a valid pointer whose loads are 0. Never destroyed
// either: libraries still loaded at process end run their unload hooks after
// the program's static objects are gone, and may free modules from them.
std::vector<std::unique_ptr<Module>>& Table() {
  static auto* const table = std::make_unique<std::vector<std::unique_ptr<Module>>>().release();
  return *table;
}

// Loaded objects whose process attach hook refused. An object stays here
// until it is unloaded, so that every load holding it fails, however the
// loads that raced for it are ordered. Never destroyed: a refusing object
// that cannot be unloaded leaves it at process end, after static objects.
std::set<const link_map*>& Refused() {
  static std::set<const link_map*>* const refused =
      std::make_unique<std::set<const link_map*>>().release();
  return *refused;
}

const link_map* MapOf(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
  return map;
}

std::string ProgramPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The program's own record has an empty name.
bool IsProgram(const link_map* map) { return map->l_name == nullptr || map->l_name[0] == '\0'; }

std::string PathOf(const link_map* map) { return IsProgram(map) ? ProgramPath() : map->l_name; }

// The record of a loaded object; made when missing. Caller holds table_mutex.
Module* RecordOf(const link_map* map) {
  for (auto& module : Table())
    if (module->map == map) return module.get();
  Table().push_back(std::make_unique<Module>());
  Module* module = Table().back().get();
  module->map = map;
  return module;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ASCII only, whatever the C locale: module names are ASCII.
bool SameNoCase(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && SameNoCase(text.substr(text.size() - end.size()), end);
}

// The file name that a module name's last part stands for.
std::string FileNameFor(std::string_view base) {
  if (EndsWithNoCase(base, ".dll")) return std::string(base.substr(0, base.size() - 4)) + ".so";
  if (base.find('.') == std::string_view::npos) return std::string(base) + ".so";
  return std::string(base);
}

bool IsFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of the file in `folder` named `file` without regard to case;
// empty when there is none. An exact match wins, else the first in byte
// order, so that the choice does not depend on the directory's order.
std::string FindInFolder(std::string folder, const std::string& file) {
  if (folder.empty() || folder[0] != '/') {
    // A module's path is always a full one, whatever the current folder later.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {};
    folder = folder.empty() || folder == "." ? std::string(cwd) : std::string(cwd) + "/" + folder;
  }
  const std::string exact = folder + "/" + file;
  if (IsFile(exact)) return exact;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string best;
  while (const dirent* entry = readdir(dir)) {
    if (!SameNoCase(entry->d_name, file)) continue;
    if ((best.empty() || entry->d_name < best) && IsFile(folder + "/" + entry->d_name))
      best = entry->d_name;
  }
  closedir(dir);
  return best.empty() ? std::string() : folder + "/" + best;
}

// The folders a bare name is looked up in, in order, without repeats.
std::vector<std::string> SearchFolders(const void* caller) {
  std::vector<std::string> folders;
  auto add = [&](const std::string& folder) {
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  };
  if (const link_map* map = caller != nullptr ? MapOf(caller) : nullptr) add(FolderOf(PathOf(map)));
  add(FolderOf(ProgramPath()));
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return folders;
}

ModuleHandle ModuleNotFound() {
  SetLastError(kErrorModNotFound);
  return nullptr;
}

}  // namespace

ModuleHandle LoadModuleFor(std::string_view name, const void* caller) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  const size_t slash = text.rfind('/');
  const std::string file = FileNameFor(slash == std::string::npos ? text : text.substr(slash + 1));
  if (file.empty() || file == ".so" || text.find('\0') != std::string::npos) return ModuleNotFound();

  std::string path;
  if (slash != std::string::npos) {
    path = FindInFolder(slash == 0 ? "/" : text.substr(0, slash), file);
    if (path.empty()) return ModuleNotFound();
  } else {
    for (const std::string& folder : SearchFolders(caller)) {
      path = FindInFolder(folder, file);
      if (!path.empty()) break;
    }
  }
  // No lock is held across dlopen: constructors that run inside it may load
  // modules of their own.
  void* dl = dlopen(path.empty() ? file.c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) return ModuleNotFound();
  link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    dlclose(dl);
    return ModuleNotFound();
  }
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (Refused().count(map) == 0) {
      Module* module = RecordOf(map);
      module->dl = dl;
      module->path = PathOf(map);
      module->program = IsProgram(map);
      ++module->loads;
      return module;
    }
  }
  dlclose(dl);  // the last holder unloads the refusing library; its detach hook runs
  SetLastError(kErrorDllInitFailed);
  return nullptr;
}

bool FreeModule(ModuleHandle module) {
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (module == nullptr || module->loads == 0) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    --module->loads;
    dl = module->dl;
  }
  dlclose(dl);  // every load holds one dlopen
  return true;
}

void* FindExport(ModuleHandle module, const char* name) {
  void* dl = nullptr;
  const link_map* map = nullptr;
  std::string path;
  bool loaded = false, program = false;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (module != nullptr) {
      dl = module->dl;
      map = module->map;
      path = module->path;
      loaded = module->loads > 0;
      program = module->program;
    }
  }
  // Without a load of ours the object may have gone: ask the system whether
  // it is still there rather than trust an old handle.
  void* probe = nullptr;
  if (module != nullptr && !loaded) {
    probe = program ? dlopen(nullptr, RTLD_NOW) : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    dl = probe;
  }
  void* symbol = dl != nullptr && name != nullptr ? dlsym(dl, name) : nullptr;
  if (probe != nullptr) dlclose(probe);
  // dlsym also searches the module's dependencies; an export is the module's own.
  if (symbol == nullptr || MapOf(symbol) != map) {
    SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  return symbol;
}

ModuleHandle ModuleOfAddress(const void* address) {
  const link_map* map = address != nullptr ? MapOf(address) : nullptr;
  if (map == nullptr) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    Module* module = RecordOf(map);
    if (!module->path.empty() && module->loads > 0) return module;
  }
  // A handle for dlsym without holding a load: valid while the object stays
  // loaded for whoever loaded it. Asked without table_mutex: the loader takes
  // its own lock, under which attach and detach hooks take table_mutex.
  const bool program = IsProgram(map);
  void* dl = nullptr;
  if (program) {
    dl = dlopen(nullptr, RTLD_NOW);
  } else if ((dl = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD)) != nullptr) {
    dlclose(dl);
  }
  std::lock_guard<std::mutex> lock(table_mutex);
  Module* module = RecordOf(map);
  if (module->path.empty() || module->loads == 0) {
    module->path = PathOf(map);
    module->program = program;
    if (dl != nullptr) module->dl = dl;
  }
  return module;
}

std::string ModuleFileName(ModuleHandle module) {
  if (module == nullptr) return ProgramPath();
  std::lock_guard<std::mutex> lock(table_mutex);
  return module->path;
}

void NoteProcessAttachFailed(const void* address) {
  if (const link_map* map = MapOf(address)) {
    std::lock_guard<std::mutex> lock(table_mutex);
    Refused().insert(map);
  }
}

void NoteRefusedModuleUnloaded(const void* address) {
  if (const link_map* map = MapOf(address)) {
    std::lock_guard<std::mutex> lock(table_mutex);
    Refused().erase(map);
  }
}

// ---------------------------------------------------------------------------
// Thread attach

bool ThreadAttach::Ready() {
  std::call_once(once_, [this] { has_key_ = pthread_key_create(&key_, OnThreadEnd) == 0; });
  return has_key_;
}

ThreadAttach::~ThreadAttach() {
  if (has_key_) pthread_key_delete(key_);
}

void ThreadAttach::OnThreadEnd(void* self) {
  const auto* attach = static_cast<const ThreadAttach*>(self);
  if (attach->detach_ != nullptr) attach->detach_();
}

void ThreadAttach::Enter() {
  if (!Ready() || pthread_getspecific(key_) != nullptr) return;
  pthread_setspecific(key_, this);
  if (attach_ != nullptr) attach_();
}

void ThreadAttach::MarkAttached() {
  if (Ready()) pthread_setspecific(key_, this);
}

void ThreadAttach::Forget() {
  if (Ready()) pthread_setspecific(key_, nullptr);
}

}  // namespace kelto::sys

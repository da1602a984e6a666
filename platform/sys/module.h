// Modules: loading shared objects by the names the system writes ("KtSrv4.dll",
// "IBXENU4.DLL", a registry value, a path), binding their extern "C" exports
// by name, and the hooks a library runs when it is attached to or detached
// from the process and its threads.
//
// Name rules. The file name is the name's last part with a ".dll" ending (in
// any case) read as ".so", and ".so" added to a name without an extension;
// it is looked up in each folder without regard to ASCII case. A name with a
// folder ('/' or '\') is looked up in that folder only. A bare name is looked
// up in the folder of the calling module, then the program's folder, then
// each folder of LD_LIBRARY_PATH, and last by the system's own library search
// (exact case). One file is one module per process: loading it again counts.
//
// Failures set the last error: kErrorModNotFound (126) when no file is found
// or it cannot be loaded, kErrorDllInitFailed (1114) when its process attach
// hook refused, kErrorProcNotFound (127) for a missing export.
#pragma once

#include <pthread.h>

#include <mutex>
#include <string>
#include <string_view>

namespace kelto::sys {

struct Module;  // one per loaded shared object (or the program); never freed
using ModuleHandle = Module*;

// An address inside the module whose code calls this: each shared object has
// its own copy, so ModuleFileName(ModuleOfAddress(ThisModuleAddress())) is the
// caller's own path.
[[gnu::visibility("hidden")]] inline const void* ThisModuleAddress() {
  static const char anchor = 0;
  return &anchor;
}

// Loads the module, or counts one more load of it, searching first the
// folder of the module that holds `caller`. Its process attach hook runs on
// the first load. Null with the last error set on failure.
ModuleHandle LoadModuleFor(std::string_view name, const void* caller);
// LoadModuleFor from the module whose code calls this (inline and hidden, so
// every shared object passes its own address).
[[gnu::visibility("hidden")]] inline ModuleHandle LoadModule(std::string_view name) {
  return LoadModuleFor(name, ThisModuleAddress());
}

// Takes back one load; the last one unloads the module, running its process
// detach hook. False with kErrorInvalidHandle when no load of it is left.
bool FreeModule(ModuleHandle module);

// The export of that name defined in the module itself (never one of its
// dependencies'). Null with kErrorProcNotFound.
void* FindExport(ModuleHandle module, const char* name);
template <class Function>
Function BindExport(ModuleHandle module, const char* name) {
  return reinterpret_cast<Function>(FindExport(module, name));
}

// The module holding an address of code or data, the program included,
// without counting a load; null when no module holds it.
ModuleHandle ModuleOfAddress(const void* address);
// The full path of the module's file; for null, the program's.
std::string ModuleFileName(ModuleHandle module);

// ---------------------------------------------------------------------------
// Process attach and detach. In a library:
//
//   SYS_PROCESS_ATTACH(OnAttach) { ...; return true; }
//   SYS_PROCESS_DETACH(OnDetach) { ... }
//
// The attach hook runs when the library is loaded (an ELF constructor); when
// it answers false or throws, the load fails with kErrorDllInitFailed and the
// library is unloaded again, which runs the detach hook. The detach hook runs
// when the library is unloaded or the process ends (an ELF destructor);
// exceptions are dropped.

// Records that the attach hook of the module holding `address` refused, and
// that the refusing instance is gone again. Every load that gets the instance
// in between fails, also one that raced with the first; called by
// SYS_PROCESS_ATTACH only.
void NoteProcessAttachFailed(const void* address);
void NoteRefusedModuleUnloaded(const void* address);

#define SYS_PROCESS_ATTACH(fn)                                                  \
  static bool fn();                                                             \
  static bool fn##_refused = false;                                             \
  [[gnu::constructor]] static void fn##_ProcessAttach() {                       \
    bool attached = false;                                                      \
    try {                                                                       \
      attached = fn();                                                          \
    } catch (...) {                                                             \
    }                                                                           \
    if (!attached) {                                                            \
      fn##_refused = true;                                                      \
      ::kelto::sys::NoteProcessAttachFailed(::kelto::sys::ThisModuleAddress());               \
    }                                                                           \
  }                                                                             \
  [[gnu::destructor]] static void fn##_RefusedUnload() {                        \
    if (fn##_refused) ::kelto::sys::NoteRefusedModuleUnloaded(::kelto::sys::ThisModuleAddress()); \
  }                                                                             \
  static bool fn()

#define SYS_PROCESS_DETACH(fn)                  \
  static void fn();                             \
  [[gnu::destructor]] static void fn##_ProcessDetach() { \
    try {                                       \
      fn();                                     \
    } catch (...) {                             \
    }                                           \
  }                                             \
  static void fn()

// Thread attach and detach: the system has no loader call for them, so a
// library keeps one ThreadAttach (a static object) and every entry point calls
// Enter() first. The first Enter() on a thread runs the attach hook; the end
// of a thread that ran it runs the detach hook. Unloading the library stops
// detach hooks for threads still attached. Hooks must not throw.
class ThreadAttach {
 public:
  using Hook = void (*)();

  // Constant-initialised, so that process attach hooks may use it whatever
  // order the library's constructors run in.
  constexpr ThreadAttach(Hook attach, Hook detach) : attach_(attach), detach_(detach) {}
  ThreadAttach(const ThreadAttach&) = delete;
  ThreadAttach& operator=(const ThreadAttach&) = delete;
  ~ThreadAttach();

  void Enter();         // attaches the calling thread when it is not yet
  void MarkAttached();  // its attach ran elsewhere (the process attach)
  void Forget();        // its detach ran elsewhere (the process detach)

 private:
  bool Ready();  // the slot exists
  static void OnThreadEnd(void* self);

  Hook attach_;             // run on a thread's first Enter()
  Hook detach_;             // run when an attached thread ends
  std::once_flag once_;     // creates key_
  pthread_key_t key_ = 0;   // per thread: this object once attached, else null
  bool has_key_ = false;    // key_ was created
};

}  // namespace kelto::sys

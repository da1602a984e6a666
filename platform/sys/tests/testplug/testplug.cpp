// A plug-in for the module loader's tests: exports to bind, counters of its
// process and thread hooks, and a way to load modules as itself.
#include "platform/sys/module.h"

#include <atomic>
#include <cstdlib>

namespace kelto::sys {

namespace {

int process_attaches = 0;
int* detach_counter = nullptr;  // the test's counter, bumped at unload
sys::ModuleHandle held = nullptr;  // a module this plug-in lets go of at unload
std::atomic<int> thread_attaches{0};
std::atomic<int> thread_detaches{0};

void OnThreadAttach() { ++thread_attaches; }
void OnThreadDetach() { ++thread_detaches; }

sys::ThreadAttach thread_hooks(OnThreadAttach, OnThreadDetach);

}  // namespace

SYS_PROCESS_ATTACH(OnProcessAttach) {
  ++process_attaches;
  // The loading thread counts as attached by the process attach.
  thread_hooks.MarkAttached();
  return std::getenv("TESTPLUG_REFUSE_ATTACH") == nullptr;
}

SYS_PROCESS_DETACH(OnProcessDetach) {
  if (detach_counter != nullptr) ++*detach_counter;
  // A plug-in that holds another module frees it as it goes, which may be at
  // process end, after the program's own static objects are gone.
  if (held != nullptr) {
    const bool named = !sys::ModuleFileName(held).empty();
    const bool freed = sys::FreeModule(held);
    held = nullptr;
    if (!named || !freed) std::_Exit(3);
  }
}

extern "C" {

int TestPlug_Add(int a, int b) { return a + b; }

int TestPlug_ProcessAttaches() { return process_attaches; }

void TestPlug_SetDetachCounter(int* counter) { detach_counter = counter; }

// An entry point: attaches the calling thread on its first call.
int TestPlug_ThreadAttaches() {
  thread_hooks.Enter();
  return thread_attaches.load();
}

int TestPlug_ThreadDetaches() { return thread_detaches.load(); }

// Loads a module as this plug-in does, so that its own folder comes first.
sys::ModuleHandle TestPlug_Load(const char* name) { return sys::LoadModule(name); }

// Loads a module that this plug-in frees when it is unloaded.
bool TestPlug_HoldUntilUnload(const char* name) {
  held = sys::LoadModule(name);
  return held != nullptr;
}

// The path of this plug-in as its own code finds it.
const char* TestPlug_OwnPath() {
  static std::string path = sys::ModuleFileName(sys::ModuleOfAddress(sys::ThisModuleAddress()));
  return path.c_str();
}

}  // extern "C"

}  // namespace kelto::sys

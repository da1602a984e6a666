// The library entry point of a language module. Nothing starts when the
// module is loaded: the services start with their own initialisation calls.
// The entry point only remembers the module, so that the module can find its
// own file and resources.
#include "platform/sys/module.h"

namespace kelto::nl {

namespace {

sys::ModuleHandle g_instance = nullptr;  // this module, as the loader knows it

}  // namespace

SYS_PROCESS_ATTACH(LanguageModuleAttach) {
  g_instance = sys::ModuleOfAddress(sys::ThisModuleAddress());
  return true;
}

}  // namespace kelto::nl

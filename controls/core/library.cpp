// The library's start and stop, and its error text.
#include "controls/core/library.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controls/core/lang_service.h"
#include "controls/core/obj_handlers.h"
#include "controls/document/document.h"
#include "controls/ktctrl.h"
#include "lib/uiutil/uiutil.h"
#include "manager/ibxmgr.h"
#include "platform/sys/last_error.h"

namespace kelto::ctl {

namespace {

constexpr int kClassCount = static_cast<int>(std::size(kCtlClassNames));
constexpr int kDocumentIndex = 1;  // "Kelto Document"
constexpr const char* kLocaleKey = "Software\\Kelto\\4\\DefaultLocale";
constexpr const char* kResourcePattern = "Ktc%s%s";
constexpr int32_t kManagerVersion = 1024;  // the oldest manager the library works with

// The library-wide state: one copy per process, used on the hosts' user
// interface thread (hosts serialise their starts).
struct Library {
  int32_t use_count = 0;
  sys::ModuleHandle module = nullptr;     // this library
  sys::ModuleHandle resources = nullptr;  // the resource library, loaded by the start
  char error[kCtlErrorBytes] = {};
};
Library g_lib;

const ManagerCalls kDefaultManager{&Nfo_Initialize, &Nfo_Terminate, &Nfo_GetLibraryVersion, &Nfo_GetErrorA};
ManagerCalls g_manager = kDefaultManager;

bool RegisterDefault(int index) {
  if (index == kDocumentIndex) return Document_RegisterClass(Ctl_Instance());
  ui::WNDCLASS wc{};
  wc.style = ui::CS_GLOBALCLASS | ui::CS_DBLCLKS;
  wc.lpfnWndProc = &ui::DefWindowProc;
  wc.cbWndExtra = sizeof(void*);  // the instance record
  wc.hInstance = Ctl_Instance();
  wc.lpszClassName = kCtlClassNames[index];
  return ui::RegisterClass(&wc) != 0;
}
void UnregisterDefault(int index) {
  if (index == kDocumentIndex) return Document_UnregisterClass(Ctl_Instance());
  ui::UnregisterClass(kCtlClassNames[index], Ctl_Instance());
}
const ClassCalls kDefaultClasses{&RegisterDefault, &UnregisterDefault};
ClassCalls g_classes = kDefaultClasses;

void UnregisterBefore(int count) {
  for (int i = count - 1; i >= 0; --i) g_classes.unregister_class(i);
}

void StopAtProcessEnd();

// Steps 8 and 9 of a failed start: everything the start did, undone.
int32_t Unwind(int32_t code, bool manager_started) {
  if (manager_started) g_manager.terminate();
  uiutil::UiLib_SetResourceModule(nullptr);
  uiutil::UiLib_DetachLibrary();
  if (g_lib.resources) sys::FreeModule(g_lib.resources);
  g_lib.resources = nullptr;
  g_lib.use_count = 0;
  return code;
}

}  // namespace

sys::ModuleHandle Ctl_Module() {
  if (!g_lib.module) g_lib.module = sys::ModuleOfAddress(sys::ThisModuleAddress());
  return g_lib.module;
}
ui::HINSTANCE Ctl_Instance() { return reinterpret_cast<ui::HINSTANCE>(Ctl_Module()); }
int32_t Ctl_UseCount() { return g_lib.use_count; }

void Ctl_SetManagerCalls(const ManagerCalls* calls) { g_manager = calls ? *calls : kDefaultManager; }
void Ctl_SetClassCalls(const ClassCalls* calls) { g_classes = calls ? *calls : kDefaultClasses; }

int32_t Ctl_SetError(int32_t code, const char* format, ...) {
  if (code == 0) return 0;
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_lib.error, sizeof g_lib.error, format, args);
  va_end(args);
  return code;
}

int32_t Ctl_SetErrorText(int32_t code, const char* text) {
  if (code == 0) return 0;
  std::snprintf(g_lib.error, sizeof g_lib.error, "%s", text ? text : "");
  return code;
}

int32_t Ctl_SetNfoError(int32_t nfo_code) {
  if (nfo_code == 0) return 0;
  Ctl_SetErrorText(1, g_manager.error());
  switch (nfo_code) {
    case 2:
      return kCtlEnd;
    case 3:
      return kCtlRetry;
    default:
      // 1, 4 and 5 as the table has them; the servers' classes above 5 are
      // failures too.
      return kCtlFailed;
  }
}

int32_t Ctl_SetSystemError() { return Ctl_SetErrorText(1, sys::ErrorText(sys::GetLastError())); }

}  // namespace kelto::ctl

using namespace kelto;
using namespace kelto::ctl;

extern "C" {

[[gnu::visibility("default")]] int32_t KtCtrl_Initialize(uint32_t locale) {
  if (g_lib.use_count++ != 0) return 0;
  uiutil::UiLib_AttachLibrary();
  char text[uiutil::kResErrorBytes] = {};
  g_lib.resources = uiutil::Res_LoadLibrary(Ctl_Module(), nullptr, kLocaleKey, kResourcePattern, &locale, text);
  if (!g_lib.resources) return Unwind(Ctl_SetErrorText(kCtlFailed, text), false);
  uiutil::UiLib_SetResourceModule(g_lib.resources);
  if (g_manager.initialize(locale) != 0)
    return Unwind(Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgManagerFailed)), false);
  if (g_manager.version() < kManagerVersion)
    return Unwind(Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgManagerFailed)), true);
  LangService_InitList();
  ObjHandler_LoadAll();
  for (int i = 0; i < kClassCount; ++i) {
    if (g_classes.register_class(i)) continue;
    const int32_t code = Ctl_SetSystemError();
    UnregisterBefore(i);
    LangService_ReleaseAll();
    ObjHandler_UnloadAll();
    return Unwind(code, true);
  }
  // A host that ends without stopping the library: stopped by an exit
  // handler, registered after everything the start made, so that it runs
  // while the module table, the window classes and the manager still stand
  // (the library's detach hook runs after them at the process's end). In a
  // shared object the handler also runs when the library is unloaded.
  static const bool at_exit = std::atexit(&StopAtProcessEnd) == 0;
  (void)at_exit;
  return 0;
}

[[gnu::visibility("default")]] void KtCtrl_Terminate() {
  if (g_lib.use_count == 0) return;
  if (--g_lib.use_count != 0) return;
  UnregisterBefore(kClassCount);
  LangService_ReleaseAll();
  ObjHandler_UnloadAll();
  g_manager.terminate();
  uiutil::UiLib_SetResourceModule(nullptr);
  uiutil::UiLib_DetachLibrary();
  if (g_lib.resources) sys::FreeModule(g_lib.resources);
  g_lib.resources = nullptr;
}

[[gnu::visibility("default")]] const char* KtCtrl_GetErrorA() { return g_lib.error; }

}  // extern "C"

namespace kelto::ctl {
namespace {

void StopAtProcessEnd() {
  while (g_lib.use_count != 0) KtCtrl_Terminate();
}

}  // namespace
}  // namespace kelto::ctl

// A library unloaded while started still has its classes unregistered, its
// handlers stopped and its resource library freed.
SYS_PROCESS_DETACH(KtCtrlDetach) { StopAtProcessEnd(); }

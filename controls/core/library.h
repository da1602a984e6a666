// The spine of the controls library inside it: the library-wide error text
// and the three functions every part of the library fails through, the
// library's module and state, and the two seams the tests drive the start
// through (the manager's start calls and the class registrations).
#pragma once

#include <cstdint>

#include "platform/sys/module.h"
#include "platform/ui/ui.h"

namespace kelto::ctl {

// ---- Failing ----
// For a non-zero code: the text formatted into the error text; the code.
// The format is always the library's own literal text: texts of the
// resource library go through Ctl_SetErrorText or as "%s" arguments.
int32_t Ctl_SetError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// For a non-zero code: the text (at most 1023 characters) as the error text.
int32_t Ctl_SetErrorText(int32_t code, const char* text);
// For a non-zero manager code: the manager's last error text (at most 1023
// characters) as the error text; the library's code for it (2 end of data
// -> 4, 3 refused while a query runs -> 2, every other -> 1).
int32_t Ctl_SetNfoError(int32_t nfo_code);
// The system's text for the thread's last error as the error text; 1.
int32_t Ctl_SetSystemError();

// ---- The library ----
sys::ModuleHandle Ctl_Module();
ui::HINSTANCE Ctl_Instance();
int32_t Ctl_UseCount();

// ---- Seams of the start ----
// The manager's start calls; the library's defaults call IbxMgr4.
struct ManagerCalls {
  int32_t (*initialize)(uint32_t locale);
  void (*terminate)();
  int32_t (*version)();
  const char* (*error)();
};
// Null puts the defaults back.
void Ctl_SetManagerCalls(const ManagerCalls* calls);

// The registration of class `index` of kCtlClassNames (true when registered,
// else the last error set) and its unregistration. Null puts back the
// defaults, which register each class with its window procedure.
struct ClassCalls {
  bool (*register_class)(int index);
  void (*unregister_class)(int index);
};
void Ctl_SetClassCalls(const ClassCalls* calls);

// The library's messages by resource identifier (their wording lives in the
// resource library).
inline constexpr uint32_t kMsgOutOfMemory = 1;
inline constexpr uint32_t kMsgNoImageList = 45;
inline constexpr uint32_t kMsgOleUnavailable = 66;
inline constexpr uint32_t kMsgNoHandler = 98;
inline constexpr uint32_t kMsgHandlerLoaded = 99;
inline constexpr uint32_t kMsgManagerFailed = 97;

}  // namespace kelto::ctl

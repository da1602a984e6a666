// The object handlers of the process: every handler registered under
// "Software\Kelto\4\Object Handlers", loaded at the library's start with
// its entry points bound by name (the library's defaults where a handler
// lacks one), found by the name its objects carry, stopped and unloaded at
// the library's end.
#pragma once

#include <cstdint>

#include "controls/obj_handler.h"
#include "lib/uiutil/pool.h"
#include "platform/sys/module.h"

namespace kelto::ctl {

// One handler: a block of the default pool, owned by the handler list.
struct ObjectHandler {
  uiutil::ListNode link;                      // the handler list
  sys::ModuleHandle library = nullptr;        // none for the built-in handler
  uiutil::List objects;                       // the wrappers made through it
  PFN_Obj_GetErrorA get_error = nullptr;
  PFN_Obj_Load load = nullptr;
  PFN_Obj_Save save = nullptr;
  PFN_Obj_Destroy destroy = nullptr;
  PFN_Obj_CreateFromClipboard create_from_clipboard = nullptr;
  PFN_Obj_CopyToClipboard copy_to_clipboard = nullptr;
  PFN_Obj_IsClipboardFormatSupported is_clipboard_format_supported = nullptr;
  PFN_Obj_GetSize get_size = nullptr;
  PFN_Obj_SetSize set_size = nullptr;
  PFN_Obj_Paint paint = nullptr;
  PFN_Obj_GetPalette get_palette = nullptr;
  PFN_Obj_SetPalette set_palette = nullptr;
  PFN_Obj_EventHandler event_handler = nullptr;
  PFN_Obj_ExecuteVerb execute_verb = nullptr;
  PFN_Obj_EnumVerbsA enum_verbs = nullptr;
  PFN_Obj_AddPages add_pages = nullptr;
  char name[1];  // the handler's name and its NUL, kept with the record
};

inline constexpr const char* kObjHandlersKey = "Software\\Kelto\\4\\Object Handlers";
inline constexpr const char* kBuiltinHandler = "Ole";

// Empties the list, loads every registered handler, then the built-in one;
// 0 whatever failed (a handler that fails is left out, its text kept).
int32_t ObjHandler_LoadAll();
// 0 when the handler is in the list, else the code with the error text set.
int32_t ObjHandler_Load(const char* name, const char* file);
// The built-in handler "Ole" at the end of the list; 1 with its text when
// it cannot start.
int32_t ObjHandler_AddBuiltinOle();
// The handler of that name, else "Ole", else null (code 1, message 98).
ObjectHandler* ObjHandler_Find(const char* name);
// Stops and removes every handler.
void ObjHandler_UnloadAll();
// Stops and removes one handler.
void ObjHandler_Free(ObjectHandler* handler);
// The handlers in list order (for tests and the clipboard's search).
ObjectHandler* ObjHandler_First();
ObjectHandler* ObjHandler_Next(ObjectHandler* handler);

}  // namespace kelto::ctl

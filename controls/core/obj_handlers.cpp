// The handler list and the library's default entry points.
#include "controls/core/obj_handlers.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "controls/core/library.h"
#include "lib/uiutil/uiutil.h"
#include "platform/sys/last_error.h"
#include "platform/sys/text1252.h"

namespace kelto::ctl {

namespace {

// Keeps the loaded object handlers in a list and gives each one a full table of entry points.
// ObjHandler_LoadAll reads names and files from the registry and passes them to ObjHandler_Load,
// which loads the module, starts it and binds its functions, with the extern "C" defaults at the
// end filling the gaps. Callers can therefore call through a loaded handler without testing its
// pointers. ObjHandler_Find picks a handler by name, and ObjHandler_UnloadAll takes the list down
// through ObjHandler_Free. Failures leave their text in the library's error text.
uiutil::List g_handlers;

// Null gives null, which is how loops over ObjHandler_First and ObjHandler_Next end.
ObjectHandler* Of(uiutil::ListNode* n) {
  return n ? reinterpret_cast<ObjectHandler*>(reinterpret_cast<char*>(n) - offsetof(ObjectHandler, link)) : nullptr;
}

bool SameNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (sys::Lower1252(static_cast<unsigned char>(*a)) != sys::Lower1252(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}

template <class F>
F Bind(sys::ModuleHandle m, const char* name, F fallback) {
  F f = sys::BindExport<F>(m, name);
  return f ? f : fallback;
}

// Undoes the placement new and the pool block only; the module and the list link have to be dealt
// with before.
void FreeRecord(ObjectHandler* h) {
  h->~ObjectHandler();
  uiutil::Mem_Delete(h);
}

}  // namespace

ObjectHandler* ObjHandler_First() { return Of(g_handlers.first); }
// Reads the link inside the record, so the next handler must be fetched before this one is freed.
ObjectHandler* ObjHandler_Next(ObjectHandler* handler) { return Of(handler->link.next); }

int32_t ObjHandler_Load(const char* name, const char* file) {
  // A name already listed, in whatever case, is refused with 5 before a block or a module is
  // taken.
  for (ObjectHandler* h = ObjHandler_First(); h; h = ObjHandler_Next(h))
    if (SameNoCase(h->name, name)) return Ctl_SetErrorText(5, uiutil::Res_LoadString(kMsgHandlerLoaded));
  const size_t length = std::strlen(name);
  // The name is stored at the record's end, so the block is sized from its offset: "abc" takes
  // that offset plus 4 bytes, the NUL included.
  void* memory = uiutil::Mem_New(offsetof(ObjectHandler, name) + length + 1);
  if (!memory) return Ctl_SetErrorText(1, uiutil::Res_LoadString(kMsgOutOfMemory));
  auto* h = new (memory) ObjectHandler;
  std::memcpy(h->name, name, length + 1);
  // The path built from this library's own module is tried first, and the bare file name only if
  // that fails.
  h->library = sys::LoadModuleFor(uiutil::Module_BuildPath(Ctl_Module(), file, ""), sys::ThisModuleAddress());
  if (!h->library) h->library = sys::LoadModule(file);
  if (!h->library) {
    // The system error is turned into text before the clean-up, which could change the last error.
    // The record is not listed yet, so freeing it is enough.
    const int32_t code = Ctl_SetSystemError();
    FreeRecord(h);
    return code;
  }
  // Added at the end, so the list keeps the order of loading.
  uiutil::List_InsertAfter(&g_handlers, g_handlers.last, &h->link);
  sys::ModuleHandle m = h->library;
  // Bound ahead of the others because a refused start needs it for its text.
  h->get_error = Bind<PFN_Obj_GetErrorA>(m, "Obj_GetErrorA", &Obj_GetErrorA);
  // A module without Obj_Start counts as started; a non-zero answer is a refusal, and Obj_Stop is
  // then not called.
  if (auto start = sys::BindExport<PFN_Obj_Start>(m, "Obj_Start"); start && start(kObjVersion) != 0) {
    // Copies the text into the library's buffer while the module is still loaded, since the text
    // may live inside the module.
    const int32_t code = Ctl_SetErrorText(1, h->get_error());
    uiutil::List_Remove(&g_handlers, &h->link);
    sys::FreeModule(m);
    FreeRecord(h);
    return code;
  }
  // The remaining entry points are bound only once the start has been accepted.
  h->load = Bind<PFN_Obj_Load>(m, "Obj_Load", &Obj_Load);
  h->save = Bind<PFN_Obj_Save>(m, "Obj_Save", &Obj_Save);
  h->destroy = Bind<PFN_Obj_Destroy>(m, "Obj_Destroy", &Obj_Destroy);
  h->create_from_clipboard = Bind<PFN_Obj_CreateFromClipboard>(m, "Obj_CreateFromClipboard", &Obj_CreateFromClipboard);
  h->copy_to_clipboard = Bind<PFN_Obj_CopyToClipboard>(m, "Obj_CopyToClipboard", &Obj_CopyToClipboard);
  h->is_clipboard_format_supported =
      Bind<PFN_Obj_IsClipboardFormatSupported>(m, "Obj_IsClipboardFormatSupported", &Obj_IsClipboardFormatSupported);
  h->get_size = Bind<PFN_Obj_GetSize>(m, "Obj_GetSize", &Obj_GetSize);
  h->set_size = Bind<PFN_Obj_SetSize>(m, "Obj_SetSize", &Obj_SetSize);
  h->paint = Bind<PFN_Obj_Paint>(m, "Obj_Paint", &Obj_Paint);
  h->get_palette = Bind<PFN_Obj_GetPalette>(m, "Obj_GetPalette", &Obj_GetPalette);
  h->set_palette = Bind<PFN_Obj_SetPalette>(m, "Obj_SetPalette", &Obj_SetPalette);
  h->event_handler = Bind<PFN_Obj_EventHandler>(m, "Obj_EventHandler", &Obj_EventHandler);
  h->execute_verb = Bind<PFN_Obj_ExecuteVerb>(m, "Obj_ExecuteVerb", &Obj_ExecuteVerb);
  h->enum_verbs = Bind<PFN_Obj_EnumVerbsA>(m, "Obj_EnumVerbsA", &Obj_EnumVerbsA);
  h->add_pages = Bind<PFN_Obj_AddPages>(m, "Obj_AddPages", &Obj_AddPages);
  return 0;
}

int32_t ObjHandler_AddBuiltinOle() {
  // The built-in OLE handler is not part of this library yet: OLE cannot be
  // started, so the handler stays out of the list, as when the system's OLE
  // refuses to start.
  return Ctl_SetErrorText(1, uiutil::Res_LoadString(kMsgOleUnavailable));
}

int32_t ObjHandler_LoadAll() {
  // Forgets the old list without freeing it, so handlers must have been unloaded before.
  g_handlers = {};
  reg::HKEY key = nullptr;
  // Without the registry key no module is loaded, and only the built-in handler is tried.
  if (uiutil::Reg_OpenKey(reg::HKEY_LOCAL_MACHINE, kObjHandlersKey, &key) == 0) {
    char name[128];
    for (uint32_t i = 0; uiutil::Reg_EnumKey(key, i, name, sizeof name) == 0; ++i) {
      char file[260] = {};
      // Passed by address, so it is set to the full buffer size again for every value.
      uint32_t size = sizeof file;
      if (uiutil::Reg_QueryValue(key, name, file, &size) != 0 || file[0] == '\0') continue;
      // Ends the text inside the buffer before strchr walks it.
      file[sizeof file - 1] = '\0';
      // Only the part before the first comma names the file: "chart.so,2" becomes "chart.so".
      if (char* comma = std::strchr(file, ',')) *comma = '\0';
      // The result is dropped on purpose of the loop: one handler that fails does not keep the
      // next from loading.
      ObjHandler_Load(name, file);
    }
    reg::CloseKey(key);
  }
  ObjHandler_AddBuiltinOle();
  return 0;
}

// Two full passes, so that the built-in name is only a second choice wherever it stands. With
// "Ole" and "Chart" listed, "chart" finds the second and "map" falls back to the first.
ObjectHandler* ObjHandler_Find(const char* name) {
  for (ObjectHandler* h = ObjHandler_First(); h; h = ObjHandler_Next(h))
    if (SameNoCase(h->name, name)) return h;
  for (ObjectHandler* h = ObjHandler_First(); h; h = ObjHandler_Next(h))
    if (SameNoCase(h->name, kBuiltinHandler)) return h;
  Ctl_SetErrorText(1, uiutil::Res_LoadString(kMsgNoHandler));
  return nullptr;
}

void ObjHandler_Free(ObjectHandler* handler) {
  if (handler->library) {
    // Obj_Stop is code of the module, so it is called before the module is freed; a handler
    // without one is just unloaded.
    if (auto stop = sys::BindExport<PFN_Obj_Stop>(handler->library, "Obj_Stop")) stop();
    sys::FreeModule(handler->library);
  }
  // The link lies inside the record, so it leaves the list before the record is freed.
  uiutil::List_Remove(&g_handlers, &handler->link);
  FreeRecord(handler);
}

// Each call removes the first handler, so the loop ends with an empty list.
void ObjHandler_UnloadAll() {
  while (ObjectHandler* h = ObjHandler_First()) ObjHandler_Free(h);
}

}  // namespace kelto::ctl

using kelto::ctl::CLIENT;
using kelto::ctl::tagOBJECT;

extern "C" {

[[gnu::visibility("default")]] const char* Obj_GetErrorA() { return ""; }
[[gnu::visibility("default")]] int32_t Obj_Start(int32_t) { return 0; }
[[gnu::visibility("default")]] void Obj_Stop() {}
// The default returns 1 and writes nothing to the object, so a caller must not read the object
// after it.
[[gnu::visibility("default")]] int32_t Obj_Load(CLIENT*, kelto::mgr::NfoInfobase, const kelto::text::tagNFOID*,
                                                kelto::ui::HDC, tagOBJECT*) {
  return 1;
}
[[gnu::visibility("default")]] int32_t Obj_Save(tagOBJECT) { return 0; }
[[gnu::visibility("default")]] void Obj_Destroy(tagOBJECT) {}
[[gnu::visibility("default")]] int32_t Obj_CreateFromClipboard(CLIENT*, kelto::mgr::NfoInfobase, kelto::text::tagNFOID*,
                                                               uint32_t, int32_t, kelto::ui::HDC, tagOBJECT*) {
  return 1;
}
[[gnu::visibility("default")]] int32_t Obj_CopyToClipboard(tagOBJECT) { return 0; }
[[gnu::visibility("default")]] int32_t Obj_IsClipboardFormatSupported(uint32_t, int32_t) { return 0; }
[[gnu::visibility("default")]] int32_t Obj_GetSize(tagOBJECT, int32_t* width, int32_t* height) {
  // Either pointer may be null when only one measure is wanted.
  if (width) *width = kelto::ctl::kObjDefaultSize;
  if (height) *height = kelto::ctl::kObjDefaultSize;
  return 0;
}
[[gnu::visibility("default")]] int32_t Obj_SetSize(tagOBJECT, int32_t, int32_t) { return 1; }
[[gnu::visibility("default")]] int32_t Obj_Paint(tagOBJECT, kelto::ui::HDC dc, int32_t, int32_t,
                                                 const kelto::ui::RECT* rect, kelto::ui::HDC) {
  // With no characters to draw, ETO_OPAQUE just fills the rectangle with the background colour of
  // the device context.
  kelto::ui::ExtTextOut(dc, 0, 0, kelto::ui::ETO_OPAQUE, rect, "", 0, nullptr);
  return 1;
}
[[gnu::visibility("default")]] int32_t Obj_GetPalette(tagOBJECT, kelto::ui::HPALETTE*) { return 1; }
[[gnu::visibility("default")]] void Obj_SetPalette(tagOBJECT, kelto::ui::HPALETTE) {}
[[gnu::visibility("default")]] int32_t Obj_EventHandler(tagOBJECT, kelto::ui::HWND, int32_t, int32_t, uint32_t,
                                                        uintptr_t, intptr_t) {
  return 0;
}
[[gnu::visibility("default")]] int32_t Obj_ExecuteVerb(tagOBJECT, kelto::ui::HWND, int32_t, int32_t, int32_t) {
  return 0;
}
// Returns without calling the callback, so no verb is reported; Obj_AddPages does the same for
// pages.
[[gnu::visibility("default")]] int32_t Obj_EnumVerbsA(tagOBJECT, kelto::ctl::ObjVerbProc, intptr_t) { return 1; }
[[gnu::visibility("default")]] int32_t Obj_AddPages(tagOBJECT, kelto::ctl::ObjAddPageProc, intptr_t) { return 1; }

}  // extern "C"

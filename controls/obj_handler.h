// The interface between the controls library and an object-handler library
// (pictures, metafiles, hypergraphics, and any library registered as a
// handler): the functions a handler exports by name, the record the
// controls hand it for each object, and the library's defaults, which
// stand in for every function a handler does not export.
//
// Registration (read only here): a subkey of HKEY_LOCAL_MACHINE
// "Software\Kelto\4\Object Handlers" named after the handler, whose default
// value is its library's file name (anything from a comma on is ignored).
// The objects a handler stores carry its name in their "HND" property.
#pragma once

#include <cstdint>

#include "manager/ibxmgr.h"
#include "platform/ui/gdi.h"
#include "platform/ui/ui.h"

namespace kelto::ctl {

// The container record of one object: the handler keeps the pointer for the
// object's life and calls back through it (codes 1 open in its server or
// closed, 2 changed, 3 repaint now, 5 and 6 a link inside activated once or
// twice). Pointer-sized; handlers read only the callback.
struct CLIENT;
using CLIENTPROC = intptr_t (*)(CLIENT* client, int32_t code, intptr_t a, intptr_t b);
struct CLIENT {
  CLIENTPROC pfnCallBack;
  void* owner;  // the owning control's instance record
};
using tagCLIENT = CLIENT;

using tagOBJECT = void*;  // a handler's object instance
using ObjVerbProc = int32_t (*)(intptr_t value, const char* verb);
using ObjAddPageProc = int32_t (*)(void* page, intptr_t value);

// The entry points, bound by these names.
using PFN_Obj_GetErrorA = const char* (*)();
using PFN_Obj_Start = int32_t (*)(int32_t version);
using PFN_Obj_Stop = void (*)();
using PFN_Obj_Load = int32_t (*)(CLIENT* client, mgr::NfoInfobase infobase, const text::tagNFOID* id, ui::HDC dc,
                                 tagOBJECT* object);
using PFN_Obj_Save = int32_t (*)(tagOBJECT object);
using PFN_Obj_Destroy = void (*)(tagOBJECT object);
using PFN_Obj_CreateFromClipboard = int32_t (*)(CLIENT* client, mgr::NfoInfobase infobase, text::tagNFOID* id,
                                                uint32_t format, int32_t flag, ui::HDC dc, tagOBJECT* object);
using PFN_Obj_CopyToClipboard = int32_t (*)(tagOBJECT object);
using PFN_Obj_IsClipboardFormatSupported = int32_t (*)(uint32_t format, int32_t flag);
using PFN_Obj_GetSize = int32_t (*)(tagOBJECT object, int32_t* width, int32_t* height);
using PFN_Obj_SetSize = int32_t (*)(tagOBJECT object, int32_t width, int32_t height);
using PFN_Obj_Paint = int32_t (*)(tagOBJECT object, ui::HDC dc, int32_t x, int32_t y, const ui::RECT* rect,
                                  ui::HDC target);
using PFN_Obj_GetPalette = int32_t (*)(tagOBJECT object, ui::HPALETTE* palette);
using PFN_Obj_SetPalette = void (*)(tagOBJECT object, ui::HPALETTE palette);
using PFN_Obj_EventHandler = int32_t (*)(tagOBJECT object, ui::HWND window, int32_t x, int32_t y, uint32_t message,
                                         uintptr_t wparam, intptr_t lparam);
using PFN_Obj_ExecuteVerb = int32_t (*)(tagOBJECT object, ui::HWND window, int32_t x, int32_t y, int32_t verb);
using PFN_Obj_EnumVerbsA = int32_t (*)(tagOBJECT object, ObjVerbProc callback, intptr_t value);
using PFN_Obj_AddPages = int32_t (*)(tagOBJECT object, ObjAddPageProc callback, intptr_t value);

inline constexpr int32_t kObjVersion = 1024;   // handed to Obj_Start
inline constexpr int32_t kObjDefaultSize = 1440;  // twips each way, the default Obj_GetSize

}  // namespace kelto::ctl

// The library's defaults (exported by KtCtrl4 too; no deliverable binds
// them): each does nothing beyond its answer.
extern "C" {
const char* Obj_GetErrorA();
int32_t Obj_Start(int32_t version);
void Obj_Stop();
int32_t Obj_Load(kelto::ctl::CLIENT*, kelto::mgr::NfoInfobase, const kelto::text::tagNFOID*, kelto::ui::HDC,
                 kelto::ctl::tagOBJECT*);
int32_t Obj_Save(kelto::ctl::tagOBJECT);
void Obj_Destroy(kelto::ctl::tagOBJECT);
int32_t Obj_CreateFromClipboard(kelto::ctl::CLIENT*, kelto::mgr::NfoInfobase, kelto::text::tagNFOID*, uint32_t,
                                int32_t, kelto::ui::HDC, kelto::ctl::tagOBJECT*);
int32_t Obj_CopyToClipboard(kelto::ctl::tagOBJECT);
int32_t Obj_IsClipboardFormatSupported(uint32_t, int32_t);
int32_t Obj_GetSize(kelto::ctl::tagOBJECT, int32_t* width, int32_t* height);
int32_t Obj_SetSize(kelto::ctl::tagOBJECT, int32_t, int32_t);
int32_t Obj_Paint(kelto::ctl::tagOBJECT, kelto::ui::HDC dc, int32_t, int32_t, const kelto::ui::RECT* rect,
                  kelto::ui::HDC);
int32_t Obj_GetPalette(kelto::ctl::tagOBJECT, kelto::ui::HPALETTE*);
void Obj_SetPalette(kelto::ctl::tagOBJECT, kelto::ui::HPALETTE);
int32_t Obj_EventHandler(kelto::ctl::tagOBJECT, kelto::ui::HWND, int32_t, int32_t, uint32_t, uintptr_t, intptr_t);
int32_t Obj_ExecuteVerb(kelto::ctl::tagOBJECT, kelto::ui::HWND, int32_t, int32_t, int32_t);
int32_t Obj_EnumVerbsA(kelto::ctl::tagOBJECT, kelto::ctl::ObjVerbProc, intptr_t);
int32_t Obj_AddPages(kelto::ctl::tagOBJECT, kelto::ctl::ObjAddPageProc, intptr_t);
}

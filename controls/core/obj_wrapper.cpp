// Object wrappers and the ways they come into being.
#include "controls/core/obj_wrapper.h"

#include <cstddef>
#include <new>

#include "controls/core/library.h"
#include "lib/uiutil/uiutil.h"

namespace kelto::ctl {

namespace {

// Stored objects come in through the handler named in their "HND" property, new ones through the
// first handler that accepts a clipboard format. Either way the wrapper is made and linked first,
// then the handler fills its object_; when that fails, Destroy undoes the wrapper, so a caller
// gets a finished wrapper or null. A wrapper keeps a plain pointer to its handler and sits in that
// handler's list, so the handler must outlive it.
constexpr int32_t kObjectProperty = 1;  // a property of an object, not of the infobase
constexpr int32_t kHandlerNameBytes = 128;

}  // namespace

ObjectWrapper* Wrapper_Make(ObjectHandler* handler, mgr::NfoInfobase infobase, const text::tagNFOID* id) {
  void* memory = uiutil::Mem_New(sizeof(ObjectWrapper));
  if (!memory) {
    Ctl_SetErrorText(1, uiutil::Res_LoadString(kMsgOutOfMemory));
    return nullptr;
  }
  auto* w = new (memory) ObjectWrapper;
  w->handler_ = handler;
  w->infobase_ = infobase;
  if (id) w->id_ = *id;
  uiutil::List_InsertAfter(&handler->objects, nullptr, &w->link_);
  return w;
}

void ObjectWrapper::Destroy() {
  if (static_) return;
  // Unlinking and destroying both go through handler_, so they come before the destructor.
  // Wrapper_Make built the wrapper by placement new in Mem_New memory, hence the explicit
  // destructor call and Mem_Delete in place of delete.
  uiutil::List_Remove(&handler_->objects, &link_);
  if (object_) handler_->destroy(object_);
  this->~ObjectWrapper();
  uiutil::Mem_Delete(this);
}

int32_t Obj_LoadFromInfobase(CLIENT* client, mgr::NfoInfobase infobase, const text::tagNFOID* id, ui::HDC dc,
                             ObjectWrapper** out) {
  *out = nullptr;
  char name[kHandlerNameBytes + 1] = {};
  int32_t length = 0;
  if (const int32_t code = Nfo_ReadPropertyA(infobase, id, kObjectProperty, "HND", name, kHandlerNameBytes, &length))
    return Ctl_SetNfoError(code);
  // The buffer is one byte longer than the read may fill, so a name of the full 128 bytes still
  // has room for its terminator at index 128.
  name[length] = '\0';
  ObjectHandler* handler = ObjHandler_Find(name);
  if (!handler) return 1;
  ObjectWrapper* w = Wrapper_Make(handler, infobase, id);
  if (!w) return 1;
  if (const int32_t code = handler->load(client, infobase, id, dc, &w->object_)) {
    w->Destroy();
    return code;
  }
  *out = w;
  return 0;
}

int32_t Obj_CreateFromClipboardData(CLIENT* client, mgr::NfoInfobase infobase, uint32_t format, int32_t flag,
                                    ui::HDC dc, text::tagNFOID* id, ObjectWrapper** out) {
  *out = nullptr;
  for (ObjectHandler* h = ObjHandler_First(); h; h = ObjHandler_Next(h)) {
    if (!h->is_clipboard_format_supported(format, flag)) continue;
    ObjectWrapper* w = Wrapper_Make(h, infobase, nullptr);
    if (!w) return 1;
    text::tagNFOID made{};
    // The first accepting handler decides: if it fails, its code is returned and no later handler
    // is asked.
    if (const int32_t code = h->create_from_clipboard(client, infobase, &made, format, flag, dc, &w->object_)) {
      w->Destroy();
      return code;
    }
    w->id_ = made;
    if (id) *id = made;
    *out = w;
    return 0;
  }
  // Callers ask ObjHandler_CanPasteClipboard first; nothing is made.
  return Ctl_SetErrorText(1, uiutil::Res_LoadString(kMsgNoHandler));
}

int32_t ObjHandler_CanPasteClipboard(uint32_t format, int32_t flag) {
  for (ObjectHandler* h = ObjHandler_First(); h; h = ObjHandler_Next(h))
    if (h->is_clipboard_format_supported(format, flag)) return 1;
  return 0;
}

}  // namespace kelto::ctl

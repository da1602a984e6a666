// The object wrapper: how every control holds an embedded object. It
// remembers the handler that made the object, the handler's instance, the
// infobase and the object's identifier, and forwards each operation to the
// handler's bound entry point unchanged.
#pragma once

#include <cstdint>

#include "controls/core/obj_handlers.h"

namespace kelto::ctl {

// A block of the default pool, owned by whoever made it, linked into its
// handler's object list while it lives.
class ObjectWrapper {
 public:
  // Unlinks the wrapper, destroys the handler's object (when one was made)
  // and frees the wrapper. Does nothing for the placeholder object.
  void Destroy();
  const char* GetError() { return handler_->get_error(); }
  int32_t Save() { return handler_->save(object_); }
  int32_t CopyToClipboard() { return handler_->copy_to_clipboard(object_); }
  int32_t GetSize(int32_t* width, int32_t* height) { return handler_->get_size(object_, width, height); }
  int32_t SetSize(int32_t width, int32_t height) { return handler_->set_size(object_, width, height); }
  int32_t Paint(ui::HDC dc, int32_t x, int32_t y, const ui::RECT* rect, ui::HDC target) {
    return handler_->paint(object_, dc, x, y, rect, target);
  }
  int32_t GetPalette(ui::HPALETTE* palette) { return handler_->get_palette(object_, palette); }
  void SetPalette(ui::HPALETTE palette) { handler_->set_palette(object_, palette); }
  int32_t HandleEvent(ui::HWND window, int32_t x, int32_t y, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    return handler_->event_handler(object_, window, x, y, message, wparam, lparam);
  }
  int32_t ExecuteVerb(ui::HWND window, int32_t x, int32_t y, int32_t verb) {
    return handler_->execute_verb(object_, window, x, y, verb);
  }
  int32_t EnumVerbs(ObjVerbProc callback, intptr_t value) { return handler_->enum_verbs(object_, callback, value); }
  int32_t AddPages(ObjAddPageProc callback, intptr_t value) { return handler_->add_pages(object_, callback, value); }

  ObjectHandler* handler() const { return handler_; }
  tagOBJECT object() const { return object_; }
  mgr::NfoInfobase infobase() const { return infobase_; }
  const text::tagNFOID& id() const { return id_; }

 private:
  friend ObjectWrapper* Wrapper_Make(ObjectHandler*, mgr::NfoInfobase, const text::tagNFOID*);
  friend void PlaceholderObject_Init();

  uiutil::ListNode link_;            // in the handler's object list
  ObjectHandler* handler_ = nullptr; // not owned
  tagOBJECT object_ = nullptr;       // the handler's; null until made
  mgr::NfoInfobase infobase_ = nullptr;
  text::tagNFOID id_{};
  bool static_ = false;              // the placeholder: shared, never freed

  friend int32_t Obj_LoadFromInfobase(CLIENT*, mgr::NfoInfobase, const text::tagNFOID*, ui::HDC, ObjectWrapper**);
  friend int32_t Obj_CreateFromClipboardData(CLIENT*, mgr::NfoInfobase, uint32_t, int32_t, ui::HDC,
                                             text::tagNFOID*, ObjectWrapper**);
};

// A wrapper linked at the head of the handler's list; null (code 1,
// message 1) when memory is short.
ObjectWrapper* Wrapper_Make(ObjectHandler* handler, mgr::NfoInfobase infobase, const text::tagNFOID* id);

// Loads a stored object through the handler its "HND" property names (an
// unknown name: the built-in "Ole"). The manager's code mapped, 1 when no
// handler serves, or the handler's own code (no wrapper left then).
int32_t Obj_LoadFromInfobase(CLIENT* client, mgr::NfoInfobase infobase, const text::tagNFOID* id, ui::HDC dc,
                             ObjectWrapper** out);
// Makes a new object from the clipboard through the first handler that
// accepts the format; 1 when none does.
int32_t Obj_CreateFromClipboardData(CLIENT* client, mgr::NfoInfobase infobase, uint32_t format, int32_t flag,
                                    ui::HDC dc, text::tagNFOID* id, ObjectWrapper** out);
// 1 when some handler accepts the clipboard's format, else 0.
int32_t ObjHandler_CanPasteClipboard(uint32_t format, int32_t flag);

}  // namespace kelto::ctl

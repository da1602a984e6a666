// The Document's object client callback and the placeholder object.
#include "controls/document/doc_object.h"

#include <cstddef>

#include "controls/core/library.h"
#include "controls/document/document.h"
#include "controls/document/layout.h"
#include "controls/document/paint.h"

namespace kelto::ctl {

namespace {

using namespace kelto::ui;

// The placeholder's operations: an empty framed box of a quarter inch that
// can be neither sized nor run.
const char* PhGetError() { return KtCtrl_GetErrorA(); }
// The placeholder has no object behind it, so the operations that would make, size or run one
// answer 1, while saving and copying answer 0 and do nothing.
int32_t PhLoad(CLIENT*, mgr::NfoInfobase, const text::tagNFOID*, HDC, tagOBJECT*) { return 1; }
int32_t PhSave(tagOBJECT) { return 0; }
void PhDestroy(tagOBJECT) {}
int32_t PhCreate(CLIENT*, mgr::NfoInfobase, text::tagNFOID*, uint32_t, int32_t, HDC, tagOBJECT*) { return 1; }
int32_t PhCopy(tagOBJECT) { return 0; }
int32_t PhSupported(uint32_t, int32_t) { return 0; }
int32_t PhGetSize(tagOBJECT, int32_t* width, int32_t* height) {
  if (width) *width = kPlaceholderTwips;
  if (height) *height = kPlaceholderTwips;
  return 0;
}
int32_t PhSetSize(tagOBJECT, int32_t, int32_t) { return 1; }
int32_t PhPaint(tagOBJECT, HDC dc, int32_t, int32_t, const RECT* rect, HDC) {
  // Without a rectangle there is nowhere to draw the box, and that counts as done.
  if (!rect) return 0;
  HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));
  HBRUSH brush = CreateSolidBrush(GetSysColor(COLOR_WINDOW));
  HGDIOBJ old_pen = SelectObject(dc, pen);
  HGDIOBJ old_brush = SelectObject(dc, brush);
  Rectangle(dc, rect->left, rect->top, rect->right, rect->bottom);
  // The old pen and brush go back first, because GDI does not delete an object that is still
  // selected into a DC.
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
  return 0;
}
int32_t PhGetPalette(tagOBJECT, HPALETTE*) { return 1; }
void PhSetPalette(tagOBJECT, HPALETTE) {}
int32_t PhEvent(tagOBJECT, HWND, int32_t, int32_t, uint32_t, uintptr_t, intptr_t) { return 0; }
int32_t PhVerb(tagOBJECT, HWND, int32_t, int32_t, int32_t) { return 1; }
int32_t PhEnumVerbs(tagOBJECT, ObjVerbProc, intptr_t) { return 1; }
int32_t PhAddPages(tagOBJECT, ObjAddPageProc, intptr_t) { return 1; }

ObjectHandler g_placeholder_handler{};
ObjectWrapper g_placeholder;

// Objects of one source file are initialised in the order of their definitions, so this line must
// stay below the handler and the wrapper that it fills in.
const bool g_placeholder_made = (PlaceholderObject_Init(), true);

// Valid only for a client that sits inside a DocObjectItem; the assertion stops the build if the
// member is moved from the front.
DocObjectItem* ItemOf(CLIENT* client) {
  // The client is the item's first member.
  static_assert(offsetof(DocObjectItem, client) == 0);
  return reinterpret_cast<DocObjectItem*>(client);
}

// Whether the item belongs to a loaded record of its window; answers the
// record.
DocRecord* RecordOf(DocumentInstance& doc, const DocObjectItem* item) {
  // Searches the runs of the loaded records one by one, so an item whose record is not loaded
  // gives null.
  for (auto& r : doc.records)
    for (CharRun& run : r->runs)
      if (run.object.get() == item) return r.get();
  return nullptr;
}

}  // namespace

void PlaceholderObject_Init() {
  // ObjectWrapper calls these entry points without testing them for null, so each operation it
  // forwards needs a function here. A new forwarded operation needs one too.
  ObjectHandler& h = g_placeholder_handler;
  h.get_error = PhGetError;
  h.load = PhLoad;
  h.save = PhSave;
  h.destroy = PhDestroy;
  h.create_from_clipboard = PhCreate;
  h.copy_to_clipboard = PhCopy;
  h.is_clipboard_format_supported = PhSupported;
  h.get_size = PhGetSize;
  h.set_size = PhSetSize;
  h.paint = PhPaint;
  h.get_palette = PhGetPalette;
  h.set_palette = PhSetPalette;
  h.event_handler = PhEvent;
  h.execute_verb = PhVerb;
  h.enum_verbs = PhEnumVerbs;
  h.add_pages = PhAddPages;
  g_placeholder.handler_ = &h;
  // Makes Destroy return at once. The placeholder is in no handler's list and did not come from
  // Mem_New, so it must not be unlinked or freed.
  g_placeholder.static_ = true;
}

ObjectWrapper* PlaceholderObject_Get() {
  (void)g_placeholder_made;
  return &g_placeholder;
}

void DocObject_InitClient(DocumentInstance& doc, DocObjectItem& item) {
  item.client.pfnCallBack = &DocObject_ClientProc;
  // The callback finds the Document through owner and ignores a client whose owner is null.
  item.client.owner = &doc;
  item.doc = &doc;
}

DocObjectItem::~DocObjectItem() {
  // The item owns its wrapper. One that holds the placeholder may be destroyed too, since Destroy
  // does nothing there.
  if (wrapper) wrapper->Destroy();
}

intptr_t DocObject_ClientProc(CLIENT* client, int32_t code, intptr_t data, intptr_t value) {
  if (!client || !client->owner) return 0;
  DocObjectItem* item = ItemOf(client);
  auto& doc = *static_cast<DocumentInstance*>(client->owner);
  switch (code) {
    case 2: {
      // Changed: written back with its record; nothing repaints here.
      DocRecord* record = RecordOf(doc, item);
      // An item outside the loaded records is left unmarked, as there is no record to mark with
      // it.
      if (!record) return 0;
      item->flags |= kObjUnsaved;
      record->flags |= kRecObjectChanged;
      return 0;
    }
    case 3: {
      ui::RECT box{};
      if (Doc_ObjectRect(doc, *item, &box)) {
        // The DC is taken for this paint alone; if the Document already holds it, only the use
        // count goes up and down.
        Doc_GetDC(doc);
        Doc_Paint(doc, box);
        Doc_ReleaseDC(doc);
      }
      return 0;
    }
    case 5:
    case 6: {
      const int32_t event = code == 5 ? kDocEventClick : kDocEventDoubleClick;
      // No data still reports the click, with 0 in place of a record.
      if (!data) {
        Doc_Event(doc, event, 0, value);
        return 0;
      }
      const auto* d = reinterpret_cast<const DocObjectLinkData*>(data);
      DocItemRecord record{};
      std::unique_ptr<DocLink> copy;
      if (d->link) {
        // The copy lives until Doc_Event has returned. The record is a local as well, so a
        // receiver must not keep its address.
        copy = DocLink::Copy(*d->link);
        record.link = copy->record;
      }
      record.rect = d->rect;
      record.kind = 0;
      Doc_Event(doc, event, reinterpret_cast<intptr_t>(&record), value);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace kelto::ctl

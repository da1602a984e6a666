// The Document's exports for attaching an infobase or a binder page, the
// page's description and events, the view's properties, scrolling from
// outside and idle work.
#include "controls/document/doc_page.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "controls/core/lang_service.h"
#include "controls/core/library.h"
#include "controls/core/obj_wrapper.h"
#include "controls/document/document.h"
#include "controls/document/format_cascade.h"
#include "controls/document/layout.h"
#include "controls/document/paint.h"
#include "lib/uiutil/uiutil.h"

namespace kelto::ctl {

namespace {

using namespace kelto::ui;

// A window is attached here to an infobase or to a binder page, and its loaded records are kept in
// step with the events these send. The setters free the old records, detach, register for events,
// read the count and the services, then load the view; a failure on the way detaches again. Calls
// to the page's owner go through one replaceable table, g_calls, shared by all windows. Page
// events renumber the loaded records and reload when the shown part is touched, but a reload waits
// on Doc_Flush, so dirty records are not thrown away.
constexpr uint32_t kMsgReadOnly = 3;
constexpr uint32_t kMsgNotInTable = 117;
constexpr uint32_t kMsgNoLanguage = 125;
constexpr uint32_t kMsgNoWriteBack = 201;
constexpr uint32_t kMsgNoPageChange = 202;

// Without an infobase, Document_SetBinderPage skips the infobase registration, and
// TakeInfobaseServices succeeds with nothing loaded.
mgr::NfoInfobase NoInfobase(mgr::NfoPage) { return nullptr; }
// Answers success with a null registration, which Unregister later passes over.
int32_t NoEvents(mgr::NfoInfobase, uint32_t, DocInfobaseEventProc, void*, void** registration) {
  *registration = nullptr;
  return 0;
}
void NoUnregister(void*) {}
int32_t NoPageEvents(mgr::NfoPage, DocPageEventProc, void*, void** registration) {
  *registration = nullptr;
  return 0;
}
int32_t ManagerCount(mgr::NfoPage page, mgr::NfoCountRecord* count) { return Nfo_GetCount(page, count); }
// The negative code matters: Document_SetViewRecords maps positive codes as manager errors and
// answers negative ones with kMsgNoPageChange.
int32_t NoChange(mgr::NfoPage, const char*) {
  return -1;  // not the manager's: answered with our own text
}

// The entries are matched by position, so their order must follow the fields of DocPageCalls.
const DocPageCalls kDefaultCalls{&NoInfobase, &NoEvents, &NoUnregister, &NoPageEvents, &NoUnregister, &ManagerCount,
                                 &NoChange};
DocPageCalls g_calls = kDefaultCalls;

// The description's parts (the servers read them: stored texts).
constexpr const char* kDescriptionHead = "[include:[partition]";
constexpr const char* kDescriptionTail = "[fulltext][highlight][tag][isreconciled]";
// An unknown mode adds no keyword; the description is still complete without one.
const char* ModeKeyword(int32_t mode) {
  switch (mode) {
    case 1: return "[universe]";
    case 2: return "[hitrecords]";
    case 3: return "[tagged]";
    case 4: return "[hitparts]";
    case 5: return "[reconciled]";
    case 6: return "[toctagged]";
    default: return "";
  }
}

// Mode 2 gives "[include:[partition][hitrecords][fulltext][highlight][tag][isreconciled]]"; the
// last bracket closes the one opened by the head.
std::string Description(int32_t mode) {
  return std::string(kDescriptionHead) + ModeKeyword(mode) + kDescriptionTail + "]";
}

int32_t ReadCount(DocumentInstance& doc, uint32_t* records) {
  mgr::NfoCountRecord count{};
  count.size = kCountRecordBytes;
  if (const int32_t rc = g_calls.get_count(doc.page, &count)) return Ctl_SetNfoError(rc);
  *records = count.records;
  return kCtlOk;
}

// page_records stays at 1 or more: a count of 0 is kept as empty_page with page_records 1. The
// subtractions of page_records - 1 elsewhere rely on this, as the number is unsigned and 0 would
// wrap round.
void SetCount(DocumentInstance& doc, uint32_t records) {
  doc.empty_page = records == 0;
  doc.page_records = records == 0 ? 1 : records;
}

void Unregister(DocumentInstance& doc) {
  if (doc.infobase_events) g_calls.unregister_events(doc.infobase_events);
  if (doc.page_events) g_calls.unregister_page_events(doc.page_events);
  // Cleared so that a second detach does not unregister the same registration twice.
  doc.infobase_events = nullptr;
  doc.page_events = nullptr;
}

void ReleaseLanguage(DocumentInstance& doc) {
  if (doc.language) doc.language->Release();
  doc.language = nullptr;
  // Back to the default, since the character came from the service just released.
  doc.decimal = '.';
}

void FreeWallpaper(DocumentInstance& doc) {
  Wallpaper_Free(doc.wallpaper.Owned(), &doc.wallpaper.dc, &doc.wallpaper.bitmap);
  // Resets the whole structure, so the options, size and identifier go together with the bitmap.
  doc.wallpaper = DocWallpaper{};
}

// The wallpaper of "WPD" and the language services of the infobase.
int32_t TakeInfobaseServices(DocumentInstance& doc) {
  if (!doc.infobase) return kCtlOk;
  // Uses doc.dc, so the caller must hold the DC. The result is not looked at: an infobase without
  // a wallpaper is still attached.
  Wallpaper_LoadObject(doc.infobase, "WPD", doc.dc, doc.palette, doc.wallpaper, &doc.wallpaper.options);
  SpellChecker* language = nullptr;
  // A missing language service, unlike a missing wallpaper, fails the attachment, and the caller
  // then detaches.
  if (LangService_Get(doc.infobase, &language) != 0 || !language)
    return Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgNoLanguage));
  doc.language = language;
  // A zero character means none is given, and the '.' set by ReleaseLanguage stays.
  if (const char c = language->DecimalChar()) doc.decimal = c;
  return kCtlOk;
}

// The caret and the anchor point into doc.records, so this has to follow each reload, or they
// would refer to freed records. With no records loaded they become null.
void CollapseAtStart(DocumentInstance& doc) {
  DocRecord* first = doc.first_visible ? doc.first_visible : (doc.records.empty() ? nullptr : doc.records.front().get());
  doc.caret_end = doc.anchor_end = doc.caret_record = first;
  doc.caret_offset = doc.anchor_offset = 0;
  doc.selection_kind = 0;
}

// Ends a setter: it gives back the DC taken at the setter's start, so it must run exactly once for
// each of them.
void Finish(DocumentInstance& doc) {
  CollapseAtStart(doc);
  Doc_ReleaseDC(doc);
  if (doc.window) InvalidateRect(doc.window, nullptr, TRUE);
}

// A setter's new layout: the loaded records again, the caret kept in view.
void Relayout(DocumentInstance& doc) {
  Doc_GetDC(doc);
  Doc_RelayoutView(doc);
  Doc_FillView(doc);
  Doc_ReleaseDC(doc);
  if (doc.window) InvalidateRect(doc.window, nullptr, TRUE);
}

// Answers the earlier state as -1 or 0. The view is laid out or repainted only when the bit really
// changes, so setting the same value twice costs nothing.
int32_t SetFlag(DocumentInstance& doc, uint32_t bit, int32_t on, bool relayout) {
  const bool was = (doc.display & bit) != 0;
  if (on) doc.display |= bit;
  else doc.display &= ~bit;
  if (was != ((doc.display & bit) != 0)) {
    if (relayout) Relayout(doc);
    else if (doc.window) InvalidateRect(doc.window, nullptr, TRUE);
  }
  return was ? -1 : 0;
}

DocumentInstance* Get(HWND window) { return Doc_Instance(window); }

// The index of the first visible record and how far the view's top lies
// below its top: the view position kept across a reload.
struct Position {
  uint32_t index = 0;
  int32_t offset = 0;
};
// With the view's top at 130 and the first visible record's top at 100, the offset is 30. With
// nothing visible, the start of the page is taken.
Position SavePosition(const DocumentInstance& doc) {
  Position p;
  if (doc.first_visible) {
    p.index = doc.first_visible->page_index;
    p.offset = doc.view.top - Doc_RecordTop(doc, *doc.first_visible);
  }
  return p;
}

// Loads the view from record `index` (clamped to the page), the view's top
// `offset` below that record's top.
void LoadFrom(DocumentInstance& doc, Position p) {
  Doc_FreeRecords(doc);
  // Without a page, or with an empty one, index 0 is asked for; otherwise the last valid index, so
  // a position saved before the page shrank still finds a record.
  const uint32_t last = doc.page && !doc.empty_page ? doc.page_records - 1 : 0;
  p.index = std::min(p.index, last);
  DocRecord* r = Doc_GetRecord(doc, p.index);
  const int32_t width = doc.view.right - doc.view.left, height = doc.view.bottom - doc.view.top;
  // The loaded record starts at 0, so the offset into it is also the view's top.
  doc.records_top = 0;
  doc.view.top = 0;
  doc.view.bottom = height;
  (void)width;
  if (!r) return;
  // Laid out before the clamp, which needs the record's new height.
  if (doc.dc) Doc_LayoutRecord(doc, *r);
  // Keeps at least the last pixel row of the record in view: with height 50, a saved offset of 80
  // becomes 49. A height of 0 gives 0.
  const int32_t offset = std::clamp(p.offset, 0, std::max(0, r->height - 1));
  doc.view.top = offset;
  doc.view.bottom = offset + height;
  if (doc.dc) Doc_FillView(doc);
}

}  // namespace

// The table is copied, so the caller's need not stay alive; null brings the defaults back.
// Registrations are released through the table in force at that time, so change it while no window
// is attached.
void Doc_SetPageCalls(const DocPageCalls* calls) { g_calls = calls ? *calls : kDefaultCalls; }
const DocPageCalls& Doc_PageCalls() { return g_calls; }

// Does not free the loaded records: the setters do that first, while the page and the infobase are
// still set. Afterwards the Document stands as if never attached, with a page count of 1.
void Doc_Detach(DocumentInstance& doc) {
  FreeWallpaper(doc);
  doc.empty_page = 0;
  doc.page_records = 1;
  Unregister(doc);
  ReleaseLanguage(doc);
  doc.page = nullptr;
  doc.infobase = nullptr;
}

// The gate before a reload on page events: unless it answers kCtlOk, the loaded records stay in
// place.
int32_t Doc_Flush(DocumentInstance& doc) {
  // Writing records back belongs to the record writer, which is not built:
  // a dirty record refuses the flush, so that what would be lost stays.
  for (const auto& r : doc.records)
    if (r->flags & kRecDirty) return Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgNoWriteBack));
  return kCtlOk;
}

int32_t Doc_ReloadView(DocumentInstance& doc) {
  Doc_GetDC(doc);
  // Must come before LoadFrom, which frees the records the position is computed from.
  const Position p = SavePosition(doc);
  LoadFrom(doc, p);
  CollapseAtStart(doc);
  Doc_ReleaseDC(doc);
  if (doc.window) InvalidateRect(doc.window, nullptr, TRUE);
  return kCtlOk;
}

// data is the DocumentInstance given at registration. A negative index or count is taken as 0.
void Doc_OnPageEvent(void* data, int32_t event, int32_t index, int32_t count) {
  auto& doc = *static_cast<DocumentInstance*>(data);
  const uint32_t a = static_cast<uint32_t>(std::max(0, index));
  const uint32_t count_in = static_cast<uint32_t>(std::max(0, count));
  switch (event) {
    case kPageInserted: {
      const uint32_t b = count_in;
      bool affected = false;
      if (doc.empty_page) {
        doc.empty_page = 0;
        doc.page_records = 0;
        affected = true;
      } else {
        const uint32_t first = doc.first_visible ? doc.first_visible->page_index : 0;
        const uint32_t last = doc.last_visible ? doc.last_visible->page_index : 0;
        // Tested before the indices are shifted below. With records 4 to 8 shown, an insertion at
        // 6 reloads, while one at 4 only renumbers, as the same records stay on show. Appending
        // reloads when the page's last record is in view, since the new ones follow it directly.
        affected = (a > first && a <= last) || (a == doc.page_records && a == last + 1);
        for (auto& r : doc.records)
          if (r->page_index >= a) r->page_index += b;
      }
      doc.page_records += b;
      // If the flush is refused, the old records stay loaded, already under their shifted indices.
      if (affected && Doc_Flush(doc) == kCtlOk) Doc_ReloadView(doc);
      Doc_ReportVScroll(doc);
      break;
    }
    case kPageRemoved: {
      // Only indices inside the page remove anything: an event naming
      // records past its end must not empty it.
      const uint32_t known = doc.empty_page ? 0 : doc.page_records;
      // On a page of 10, removing 5 from index 8 removes 2, and removing from index 12 removes
      // none.
      const uint32_t b = a >= known ? 0 : std::min(count_in, known - a);
      doc.page_records = b >= doc.page_records ? 0 : doc.page_records - b;
      // Back to the form SetCount keeps for an empty page.
      if (doc.page_records == 0) {
        doc.empty_page = 1;
        doc.page_records = 1;
      }
      // Compares the old indices, so it may be used only before a record is renumbered; the loop
      // below tests each record first and changes its index last.
      auto removed = [&](const DocRecord* r) { return r && r->page_index >= a && r->page_index < a + b; };
      bool affected = removed(doc.caret_end) || removed(doc.anchor_end);
      for (auto& r : doc.records) {
        const uint32_t i = r->page_index;
        if (removed(r.get()) && doc.first_visible && doc.last_visible && i >= doc.first_visible->page_index &&
            i <= doc.last_visible->page_index)
          affected = true;
      }
      // The offset counted characters of a removed record and has no meaning in the one that takes
      // its place.
      if (removed(doc.caret_end)) doc.caret_offset = 0;
      if (removed(doc.anchor_end)) doc.anchor_offset = 0;
      // Loaded records of the removed range that nothing holds are gone
      // from the page: they go from the view too, so that no record stands
      // under the index of another.
      // A record dropped above the view moves the records' top down by its
      // height, so that what is shown stays where it stands.
      bool above_view = doc.first_visible != nullptr;
      for (auto it = doc.records.begin(); it != doc.records.end();) {
        DocRecord* r = it->get();
        if (r == doc.first_visible) above_view = false;
        // The Document still points to these records, or they carry unsaved changes, so they must
        // not be erased here even when the page has dropped them.
        const bool held = r == doc.caret_end || r == doc.anchor_end || r == doc.caret_record ||
                          r == doc.first_visible || r == doc.last_visible || (r->flags & kRecDirty);
        // When the shown part is affected, nothing is erased singly, as the reload below replaces
        // the records.
        if (removed(r) && !held && !affected) {
          if (above_view || it == doc.records.begin()) doc.records_top += r->height;
          it = doc.records.erase(it);
          continue;
        }
        // With a 3 and b 2, record 7 becomes 5, and a record kept from inside the range, such as
        // 4, takes index 3.
        if (r->page_index >= a + b) r->page_index -= b;
        else if (r->page_index >= a) r->page_index = a;
        ++it;
      }
      if (affected && Doc_Flush(doc) == kCtlOk) Doc_ReloadView(doc);
      Doc_ReportVScroll(doc);
      break;
    }
    case kPageReset: {
      uint32_t records = 0;
      // The count is read before anything is freed, so a failure here or a refused flush leaves
      // the view as it was.
      if (ReadCount(doc, &records) != kCtlOk) break;
      if (Doc_Flush(doc) != kCtlOk) break;
      // Taken under the old count; LoadFrom clamps the index to the new one.
      const Position p = SavePosition(doc);
      Doc_GetDC(doc);
      Doc_FreeRecords(doc);
      SetCount(doc, records);
      Doc_LoadView(doc);
      CollapseAtStart(doc);
      Doc_ReportVScroll(doc);
      LoadFrom(doc, p);
      CollapseAtStart(doc);
      Doc_ReleaseDC(doc);
      if (doc.window) InvalidateRect(doc.window, nullptr, TRUE);
      break;
    }
    case kPageChanged: {
      uint32_t records = 0;
      if (ReadCount(doc, &records) != kCtlOk) break;
      // The new count is stored even if the flush below refuses, so the scroll bar report uses it.
      SetCount(doc, records);
      if (Doc_Flush(doc) == kCtlOk) Doc_ReloadView(doc);
      Doc_ReportVScroll(doc);
      break;
    }
    case kPageDestroyed:
      // Detaching unregisters the page's events while one is being delivered, so
      // unregister_page_events has to allow a call from inside the callback.
      Document_SetBinderPage(doc.window, nullptr);
      break;
    default:
      break;
  }
}

// The low 16 bits of the event are masked off before the test: 0x20005 counts as 0x20000 and is
// handled, while 0x1FFFF counts as 0x10000 and is ignored.
void Doc_OnInfobaseEvent(void* data, uint32_t event, const text::tagNFOID*, intptr_t) {
  auto& doc = *static_cast<DocumentInstance*>(data);
  // A definition written or removed elsewhere changes formats: the loaded
  // records are resolved and laid out again.
  if ((event & 0xFFFF0000u) >= 0x20000u && (event & 0xFFFF0000u) <= 0x2000000u) {
    Doc_GetDC(doc);
    // Formats first, then layout, because the layout depends on them.
    for (auto& r : doc.records) Doc_ResolveRecordFormats(doc, *r);
    Doc_RelayoutView(doc);
    Doc_ReleaseDC(doc);
    if (doc.window) InvalidateRect(doc.window, nullptr, TRUE);
  }
}

}  // namespace kelto::ctl

using namespace kelto;
using namespace kelto::ctl;
using kelto::ui::HWND;

// C linkage keeps the exported names undecorated, and the visibility keeps them exported when the
// library hides its symbols by default.
#define KELTO_EXPORT extern "C" [[gnu::visibility("default")]]

// Answers the full length with its terminator, whatever fits: mode 2 has 73 characters and answers
// 74. A caller can thus pass no buffer, allocate and ask again. A short buffer gets a cut,
// terminated text; a length of 10 takes 9 characters. An unknown window is answered as mode 1.
KELTO_EXPORT int32_t Document_GetBinderPageDescriptionA(HWND window, int32_t length, char* buffer) {
  DocumentInstance* doc = Get(window);
  const std::string d = Description(doc ? doc->record_set_mode : 1);
  if (length > 0 && buffer) {
    const size_t n = std::min(d.size(), static_cast<size_t>(length - 1));
    std::memcpy(buffer, d.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int32_t>(d.size()) + 1;
}

KELTO_EXPORT mgr::NfoInfobase Document_GetInfobase(HWND window) {
  DocumentInstance* doc = Get(window);
  return doc ? doc->infobase : nullptr;
}

KELTO_EXPORT mgr::NfoPage Document_GetBinderPage(HWND window) {
  DocumentInstance* doc = Get(window);
  return doc ? doc->page : nullptr;
}

KELTO_EXPORT int32_t Document_SetInfobase(HWND window, mgr::NfoInfobase infobase) {
  DocumentInstance* doc = Get(window);
  if (!doc) return kCtlFailed;
  Doc_GetDC(*doc);
  // Records are freed without a flush, so a caller with changes to keep must call Document_Flush
  // first.
  Doc_FreeRecords(*doc);
  if (doc->infobase || doc->page) Doc_Detach(*doc);
  int32_t code = kCtlOk;
  if (infobase) {
    doc->infobase = infobase;
    void* registration = nullptr;
    if (const int32_t rc = g_calls.register_events(infobase, kNfoAllEvents, &Doc_OnInfobaseEvent, doc, &registration)) {
      code = Ctl_SetNfoError(rc);
      doc->infobase = nullptr;
    } else {
      doc->infobase_events = registration;
      // The registration is stored before the services are taken, so Doc_Detach can release it if
      // they fail.
      code = TakeInfobaseServices(*doc);
      if (code != kCtlOk) Doc_Detach(*doc);
    }
  }
  // Runs after a failure as well, so the view is set up again for the detached state.
  Doc_LoadView(*doc);
  Finish(*doc);
  return code;
}

// A null page only detaches.
KELTO_EXPORT int32_t Document_SetBinderPage(HWND window, mgr::NfoPage page) {
  DocumentInstance* doc = Get(window);
  if (!doc) return kCtlFailed;
  Doc_GetDC(*doc);
  Doc_FreeRecords(*doc);
  if (doc->page || doc->infobase) Doc_Detach(*doc);
  int32_t code = kCtlOk;
  if (page) {
    mgr::NfoInfobase infobase = g_calls.page_infobase(page);
    void* ib_registration = nullptr;
    void* page_registration = nullptr;
    int32_t rc = 0;
    // The registrations go to locals first; until both succeed the Document has no page and no
    // infobase.
    if (infobase) rc = g_calls.register_events(infobase, kNfoAllEvents, &Doc_OnInfobaseEvent, doc, &ib_registration);
    if (rc == 0) {
      rc = g_calls.register_page_events(page, &Doc_OnPageEvent, doc, &page_registration);
      // The infobase registration is not stored in the Document yet, so Doc_Detach could not
      // release it; it is undone here.
      if (rc != 0 && ib_registration) g_calls.unregister_events(ib_registration);
    }
    if (rc != 0) {
      code = Ctl_SetNfoError(rc);
    } else {
      // Stored before the count is read: ReadCount asks through doc.page, and Doc_Detach needs the
      // registrations should a later step fail.
      doc->page = page;
      doc->infobase = infobase;
      doc->infobase_events = ib_registration;
      doc->page_events = page_registration;
      uint32_t records = 0;
      code = ReadCount(*doc, &records);
      if (code == kCtlOk) {
        SetCount(*doc, records);
        code = TakeInfobaseServices(*doc);
      }
      if (code != kCtlOk) Doc_Detach(*doc);
    }
  }
  Doc_LoadView(*doc);
  Finish(*doc);
  return code;
}

KELTO_EXPORT int32_t Document_GetViewRecords(HWND window) {
  DocumentInstance* doc = Get(window);
  return doc ? doc->record_set_mode : 0;
}

KELTO_EXPORT int32_t Document_SetViewRecords(HWND window, int32_t mode) {
  DocumentInstance* doc = Get(window);
  if (!doc || !doc->page || mode == doc->record_set_mode) return kCtlOk;
  doc->record_set_mode = mode;
  const uint32_t update = doc->display & kDocUpdate;
  // Updating is switched off while the page changes, so events raised by the change meet a
  // Document that does not update.
  doc->display &= ~kDocUpdate;
  const int32_t rc = g_calls.change_page(doc->page, Description(mode).c_str());
  int32_t code = kCtlOk;
  if (rc < 0) code = Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgNoPageChange));
  else if (rc > 0) code = Ctl_SetNfoError(rc);
  // Puts back this one bit and keeps any other display bits changed during the call.
  doc->display = (doc->display & ~kDocUpdate) | update;
  return code;
}

KELTO_EXPORT int32_t Document_Flush(HWND window) {
  DocumentInstance* doc = Get(window);
  return doc ? Doc_Flush(*doc) : kCtlFailed;
}

KELTO_EXPORT int32_t Document_IsRecordDirty(HWND window) {
  DocumentInstance* doc = Get(window);
  // Looks at the caret's record alone; other dirty records do not count here.
  return doc && doc->caret_end && (doc->caret_end->flags & kRecDirty) ? 1 : 0;
}

KELTO_EXPORT void Document_Dump(HWND) {}

KELTO_EXPORT int32_t Document_Idle(HWND window, int32_t idle_count) {
  DocumentInstance* doc = Get(window);
  if (!doc) return 0;
  if ((doc->display & kDocObjectsWaiting) && !(doc->display & kDocKeyHeld)) {
    // Answers 1 when the waiting objects claim this idle turn. They are left alone while a key is
    // held down.
    if (Doc_PaintWaitingObjects(*doc)) return 1;
  }
  if (idle_count <= 5) return 0;
  // Writing dirty records back waits for the record writer.
  return 0;
}

// ---- View properties ----

KELTO_EXPORT int32_t Document_GetShowSelection(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->edit_flags & 1) ? -1 : 0;
}
KELTO_EXPORT void Document_SetShowSelection(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  if (!d) return;
  const bool was = d->edit_flags & 1;
  d->edit_flags = on ? (d->edit_flags | 1) : (d->edit_flags & ~1u);
  // Repaints on a real change only; Doc_InvertRect draws the selection while this bit is set.
  if (was != bool(d->edit_flags & 1) && d->window) InvalidateRect(d->window, nullptr, TRUE);
}
KELTO_EXPORT int32_t Document_GetReadOnly(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->edit_flags & 2) ? -1 : 0;
}
KELTO_EXPORT void Document_SetReadOnly(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  if (d) d->edit_flags = on ? (d->edit_flags | 2) : (d->edit_flags & ~2u);
}
KELTO_EXPORT int32_t Document_GetUpdate(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->display & kDocUpdate) ? -1 : 0;
}
KELTO_EXPORT int32_t Document_SetUpdate(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  if (!d) return 0;
  const int32_t was = (d->display & kDocUpdate) ? -1 : 0;
  if (on) d->display |= kDocUpdate;
  else d->display &= ~kDocUpdate;
  // The system caret exists only while the window has the focus and updating is on. It is
  // therefore made or destroyed just when the bit changes, as a second CreateCaret or DestroyCaret
  // would not match the state.
  if ((d->state & kDocFocused) && (was != 0) != (on != 0)) {
    if (on) {
      // The right and bottom members of d->caret hold its width and height here, not its edges.
      CreateCaret(d->window, nullptr, d->caret.right, d->caret.bottom);
      SetCaretPos(d->caret.left, d->caret.top);
      ShowCaret(d->window);
    } else {
      HideCaret(d->window);
      DestroyCaret();
    }
  }
  return was;
}
KELTO_EXPORT int32_t Document_GetZoom(HWND w) {
  DocumentInstance* d = Get(w);
  return d ? d->zoom : 0;
}
KELTO_EXPORT int32_t Document_SetZoom(HWND w, int32_t zoom) {
  DocumentInstance* d = Get(w);
  if (!d) return 0;
  const int32_t was = d->zoom;
  // A twip never becomes more than one pixel: beyond that a format's length
  // (up to 2^31 twips) would leave the 32-bit pixel range. Nor less than one
  // pixel per inch, so that a conversion back to twips never divides by 0.
  constexpr int64_t kMostZoomedPpi = 1440;
  // The finer of the two resolutions sets the limit, and the 1 keeps the division valid when
  // neither is known.
  const int64_t ppi = std::max({int32_t{1}, d->ppi_x, d->ppi_y});
  // At 96 pixels per inch the limit is 1440 * 100 / 96 = 1500 percent, which makes 1440 zoomed
  // pixels per inch. Zero or a negative zoom picks the default.
  d->zoom = static_cast<int32_t>(std::min<int64_t>(zoom > 0 ? zoom : kDocDefaultZoom, kMostZoomedPpi * 100 / ppi));
  d->zoomed_ppi_x = static_cast<int32_t>(std::max<int64_t>(1, int64_t{d->ppi_x} * d->zoom / 100));
  d->zoomed_ppi_y = static_cast<int32_t>(std::max<int64_t>(1, int64_t{d->ppi_y} * d->zoom / 100));
  // An eighth of an inch: 12 pixels at 96 pixels per inch and 100 percent.
  d->scroll_step_x = d->zoomed_ppi_x / 8;
  d->scroll_step_y = d->zoomed_ppi_y / 8;
  Doc_GetDC(*d);
  // Cached fonts were made for the old zoom, which is not part of the comparison in SameFont, so
  // they would otherwise be found again at the wrong size.
  Doc_InitFontCache(*d);
  const int32_t widest = Doc_WidestView(*d);
  if (d->view.right > widest) {
    // Slides the view left without changing its width, and not past 0: a view from 300 to 900 with
    // a widest of 700 moves back 200, to 100 and 700.
    const int32_t back = std::min(d->view.left, d->view.right - widest);
    d->view.left -= back;
    d->view.right -= back;
  }
  Doc_ReleaseDC(*d);
  Relayout(*d);
  return was;
}
// This pair answers 1 or 0, where the show switches answer -1 or 0.
KELTO_EXPORT int32_t Document_GetPaintObjectsInIdle(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->display & kDocPaintObjectsIdle) ? 1 : 0;
}
KELTO_EXPORT int32_t Document_SetPaintObjectsInIdle(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  if (!d) return 0;
  const int32_t was = (d->display & kDocPaintObjectsIdle) ? 1 : 0;
  if (on) d->display |= kDocPaintObjectsIdle;
  else d->display &= ~kDocPaintObjectsIdle;
  return was;
}
KELTO_EXPORT int32_t Document_GetShowHidden(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->display & kDocShowHidden) ? -1 : 0;
}
KELTO_EXPORT int32_t Document_SetShowHidden(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  return d ? SetFlag(*d, kDocShowHidden, on, true) : 0;
}
KELTO_EXPORT int32_t Document_GetShowField(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->display & kDocShowFields) ? -1 : 0;
}
KELTO_EXPORT int32_t Document_SetShowField(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  return d ? SetFlag(*d, kDocShowFields, on, true) : 0;
}
KELTO_EXPORT int32_t Document_GetShowLink(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->display & kDocShowLinks) ? -1 : 0;
}
KELTO_EXPORT int32_t Document_SetShowLink(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  return d ? SetFlag(*d, kDocShowLinks, on, true) : 0;
}
KELTO_EXPORT int32_t Document_GetShowHighlighter(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->display & kDocShowHighlighters) ? -1 : 0;
}
KELTO_EXPORT int32_t Document_SetShowHighlighter(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  return d ? SetFlag(*d, kDocShowHighlighters, on, true) : 0;
}
KELTO_EXPORT int32_t Document_GetShowCodes(HWND w) {
  DocumentInstance* d = Get(w);
  return d && (d->display & kDocShowCodes) ? -1 : 0;
}
KELTO_EXPORT int32_t Document_SetShowCodes(HWND w, int32_t on) {
  DocumentInstance* d = Get(w);
  // Needs no new layout, so a change only repaints.
  return d ? SetFlag(*d, kDocShowCodes, on, false) : 0;
}
KELTO_EXPORT int32_t Document_GetMargin(HWND w) {
  DocumentInstance* d = Get(w);
  return d ? d->gutter : 0;
}
KELTO_EXPORT int32_t Document_SetMargin(HWND w, int32_t px) {
  DocumentInstance* d = Get(w);
  if (!d) return 0;
  const int32_t was = d->gutter;
  // A negative margin counts as 0.
  d->gutter = std::max(0, px);
  if (was != d->gutter) Relayout(*d);
  return was;
}
KELTO_EXPORT int32_t Document_GetHOrigin(HWND w) {
  DocumentInstance* d = Get(w);
  return d ? d->view.left : 0;
}
KELTO_EXPORT int32_t Document_GetVOrigin(HWND w) {
  DocumentInstance* d = Get(w);
  return d ? d->view.top : 0;
}
KELTO_EXPORT void Document_SetPalette(HWND w, ui::HPALETTE palette) {
  DocumentInstance* d = Get(w);
  if (!d) return;
  d->palette = palette;
  // Objects already loaded are told now. The Document keeps the palette as well, and
  // TakeInfobaseServices passes it on when it loads a wallpaper.
  for (auto& r : d->records)
    for (CharRun& run : r->runs)
      if (run.object && run.object->wrapper) run.object->wrapper->SetPalette(palette);
  if (d->window) InvalidateRect(d->window, nullptr, TRUE);
}
KELTO_EXPORT uint32_t Document_GetWallpaperOptions(HWND w) {
  DocumentInstance* d = Get(w);
  return d ? d->wallpaper.options : 0;
}
KELTO_EXPORT uint32_t Document_SetWallpaperOptions(HWND w, uint32_t options) {
  DocumentInstance* d = Get(w);
  if (!d) return 0;
  const uint32_t was = d->wallpaper.options;
  d->wallpaper.options = options;
  if (d->window) InvalidateRect(d->window, nullptr, TRUE);
  return was;
}
KELTO_EXPORT ui::HBITMAP Document_GetWallpaperBitmap(HWND w) {
  DocumentInstance* d = Get(w);
  // A wallpaper the Document owns is not handed out, so null can also mean that one is in use.
  return d && !d->wallpaper.Owned() ? d->wallpaper.bitmap : nullptr;
}
KELTO_EXPORT ui::HBITMAP Document_SetWallpaperBitmap(HWND w, ui::HBITMAP bitmap, int32_t width, int32_t height) {
  DocumentInstance* d = Get(w);
  if (!d) return nullptr;
  ui::HBITMAP was = d->wallpaper.Owned() ? nullptr : d->wallpaper.bitmap;
  Doc_GetDC(*d);
  if (bitmap) {
    // The size and the cleared identifier are stored only on success; on failure the earlier
    // values stay.
    if (Wallpaper_SetBitmap(bitmap, d->dc, d->wallpaper.Owned(), &d->wallpaper.dc, &d->wallpaper.bitmap)) {
      d->wallpaper.id = {};
      d->wallpaper.width = width;
      d->wallpaper.height = height;
    }
  } else {
    FreeWallpaper(*d);
  }
  Doc_ReleaseDC(*d);
  if (d->window) InvalidateRect(d->window, nullptr, TRUE);
  return was;
}

// ---- Painting and scrolling from outside ----

KELTO_EXPORT void Document_Update(HWND w) {
  DocumentInstance* d = Get(w);
  if (!d) return;
  Doc_GetDC(*d);
  // Painting is forced even while updates are switched off, then the bit goes back to what it was.
  const uint32_t update = d->display & kDocUpdate;
  d->display |= kDocUpdate;
  Doc_Paint(*d, d->view);
  d->display = (d->display & ~kDocUpdate) | update;
  Doc_ReleaseDC(*d);
}

KELTO_EXPORT void Document_HScroll(HWND w, int32_t code, int32_t position) {
  DocumentInstance* d = Get(w);
  if (!d) return;
  // Code 4 carries a position and scrolls at once; the other codes are posted to the window as
  // steps.
  if (code != 4) {
    ui::PostMessage(w, kDocHScrollStep, static_cast<ui::WPARAM>(code), 0);
    return;
  }
  const int32_t range = std::max(0, Doc_WidestView(*d) - d->client_width);
  // With a widest view of 1000 and a client width of 600 the range is 400, so the middle position
  // gives a left edge of 200. The product is taken in 64 bits, as it may exceed 32.
  const int32_t left = static_cast<int32_t>(int64_t{position} * range / kDocScrollRange);
  Doc_ScrollView(*d, left - d->view.left, 0, true);
  Doc_TrimRecords(*d);
}

KELTO_EXPORT void Document_VScroll(HWND w, int32_t code, int32_t position) {
  DocumentInstance* d = Get(w);
  if (!d) return;
  if (code != 4) {
    ui::PostMessage(w, kDocVScrollStep, static_cast<ui::WPARAM>(code), 0);
    return;
  }
  position = std::clamp(position, 0, kDocScrollRange);
  Doc_GetDC(*d);
  if (d->page && d->page_records > 1) {
    // Positions pick records, not pixels, because records not loaded have no known height. On a
    // page of 101 records the middle position gives index 50, and the end gives the last one, 100.
    const auto index = static_cast<uint32_t>(int64_t{position} * (d->page_records - 1) / kDocScrollRange);
    DocRecord* target = nullptr;
    for (auto& r : d->records)
      if (r->page_index == index) target = r.get();
    if (target) {
      // A loaded target is scrolled to, which keeps the records around it; any other is loaded
      // afresh with its top at the view's top.
      Doc_ScrollView(*d, 0, Doc_RecordTop(*d, *target) - d->view.top, true);
    } else {
      LoadFrom(*d, Position{index, 0});
      if (d->window) InvalidateRect(d->window, nullptr, TRUE);
      Doc_ReportVScroll(*d);
    }
    // Looked up again, since LoadFrom has replaced the records. If the record could not be loaded,
    // the caret is left without one.
    for (auto& r : d->records)
      if (r->page_index == index) target = r.get();
    d->caret_end = d->anchor_end = d->caret_record = target;
    d->caret_offset = d->anchor_offset = 0;
  } else if (!d->records.empty()) {
    // A single record is scrolled by pixels inside its own height: at height 502 the travel is
    // 500, so the end position still shows its last rows. The max avoids a negative height for an
    // empty record.
    const int32_t h = std::max(1, d->records.front()->height - 1);
    const int32_t top = d->records_top + static_cast<int32_t>(int64_t{position} * (h - 1) / kDocScrollRange);
    Doc_ScrollView(*d, 0, top - d->view.top, true);
  }
  Doc_ReleaseDC(*d);
  Doc_TrimRecords(*d);
}

KELTO_EXPORT int32_t Document_GetTableWidths(HWND w, int32_t* widths) {
  DocumentInstance* d = Get(w);
  if (!d) return kCtlFailed;
  // The table that holds the caret.
  const DocTable* table = nullptr;
  if (d->caret_end) {
    uint32_t off = 0;
    for (const DocBlock& b : d->caret_end->blocks) {
      // Each block covers the offsets from off up to, but not including, off + length. With
      // lengths 10 and 5 a caret at 12 lies in the second; a block without a table gives null.
      if (d->caret_offset >= off && d->caret_offset < off + b.length) table = b.table.get();
      off += b.length;
    }
  }
  if (!table) return Ctl_SetErrorText(kCtlFailed, uiutil::Res_LoadString(kMsgNotInTable));
  const int32_t p = d->zoomed_ppi_x;
  // Twips to pixels, rounded up: 100 twips at 96 pixels per inch are 6.67 and give 7.
  auto px = [p](int64_t t) { return static_cast<int32_t>((t * p + 1439) / 1440); };
  const TableFormatRecord& f = table->format;
  const int32_t h = px(f.values[0]);
  const int32_t left = px(f.values[4]), right = px(f.values[5]);
  const int32_t avail = std::max(0, d->client_width + 2 * (h - d->gutter));
  const int32_t width = avail - left - right;
  const uint32_t columns = std::max<uint32_t>(1, table->columns);
  // Widths count only when the format's mask says they are set, and the count is held to 32
  // whatever the record holds.
  const int32_t given = (f.mask & text::kTableColumns) ? std::clamp<int32_t>(f.column_count, 0, 32) : 0;
  // What the fixed columns leave over; columns with negative widths share it. The same minimum of
  // 2 * h is applied here as below, so both passes agree on the fixed widths.
  int32_t rest = width;
  for (int32_t c = 0; c < given; ++c)
    if (f.column_widths[c] >= 0) rest -= std::max(px(f.column_widths[c]), 2 * h);
  for (uint32_t c = 0; c < columns; ++c) {
    int32_t w_px;
    // Without given widths the columns divide the width evenly. A negative one is a share in
    // ten-thousandths: -2500 with a rest of 400 gives 100 pixels. Columns beyond the given ones
    // get a tenth of avail.
    if (given == 0) w_px = width / static_cast<int32_t>(columns);
    else if (c < static_cast<uint32_t>(given))
      w_px = f.column_widths[c] < 0 ? static_cast<int32_t>(int64_t{-f.column_widths[c]} * rest / 10000)
                                    : px(f.column_widths[c]);
    else w_px = avail / 10;
    w_px = std::max(w_px, 2 * h);
    // Back to twips, rounded up: 100 pixels at 96 per inch give 1500. The caller's array needs one
    // entry for each table column; a null array just tells whether the caret is in a table.
    if (widths) widths[c] = static_cast<int32_t>((int64_t{w_px} * 1440 + p - 1) / std::max(1, p));
  }
  return kCtlOk;
}

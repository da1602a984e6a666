// A Document attached to an infobase or a binder page: the manager calls
// the attachment makes (registrations of the page's and the infobase's
// event handlers, the page's counts, the description of the page the
// Document wants), and the handling of the page's events, which keep the
// loaded records' page indices current.
#pragma once

#include <cstdint>

#include "manager/ibxmgr.h"

namespace kelto::ctl {

struct DocumentInstance;

// The handler of a page's events: (client data, event, first index, count).
using DocPageEventProc = void (*)(void* data, int32_t event, int32_t index, int32_t count);
// The handler of an infobase's events: (client data, event number, the
// definition's 16-byte identifier or none, value).
using DocInfobaseEventProc = void (*)(void* data, uint32_t event, const text::tagNFOID* id, intptr_t value);

// Page events (seen by every control of a page: stored numbers).
inline constexpr int32_t kPageInserted = 0;
inline constexpr int32_t kPageRemoved = 1;
inline constexpr int32_t kPageReset = 2;
inline constexpr int32_t kPageChanged = 3;
inline constexpr int32_t kPageDestroyed = 4;

inline constexpr uint32_t kNfoAllEvents = 0xFFFFFFFF;
inline constexpr uint32_t kCountRecordBytes = 36;

// What the Document asks of the manager for a page. The manager does not
// yet register page or infobase event handlers, name a page's infobase or
// change a page's description (they come with the server front's events);
// until it does, the defaults register nothing (no events arrive), name no
// infobase and refuse a change. Tests and hosts with a page of their own
// install a table of their own. Each answers 0 or the manager's code.
struct DocPageCalls {
  mgr::NfoInfobase (*page_infobase)(mgr::NfoPage page);
  int32_t (*register_events)(mgr::NfoInfobase infobase, uint32_t mask, DocInfobaseEventProc handler, void* data,
                             void** registration);
  void (*unregister_events)(void* registration);
  int32_t (*register_page_events)(mgr::NfoPage page, DocPageEventProc handler, void* data, void** registration);
  void (*unregister_page_events)(void* registration);
  int32_t (*get_count)(mgr::NfoPage page, mgr::NfoCountRecord* count);
  int32_t (*change_page)(mgr::NfoPage page, const char* description);
};
// Null puts the defaults back.
void Doc_SetPageCalls(const DocPageCalls* calls);
const DocPageCalls& Doc_PageCalls();

// The page's events as the Document handles them.
void Doc_OnPageEvent(void* data, int32_t event, int32_t index, int32_t count);
// The infobase's events (definition changes: the view is laid out again).
void Doc_OnInfobaseEvent(void* data, uint32_t event, const text::tagNFOID* id, intptr_t value);

// Detaches the page (or infobase) and every registration; the view shows
// one empty record afterwards only when `reload` is set.
void Doc_Detach(DocumentInstance& doc);

// Writes back every dirty loaded record; 0 or the first failure's code.
int32_t Doc_Flush(DocumentInstance& doc);
// Frees the records and loads the view from the page's first record.
int32_t Doc_ReloadView(DocumentInstance& doc);

}  // namespace kelto::ctl

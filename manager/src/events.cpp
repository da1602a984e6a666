// Infobase and page events, and the change-counter rule. Events are queued
// on the thread whose call caused them and delivered when the outermost
// export on that thread is about to return: a page callback arrives inside
// a server call, and a handler that destroys its binder or closes its
// infobase must not do so under that call or under the export's own use of
// the objects. Locations 7080-7089.
#include <cstring>
#include <vector>

#include "manager/src/manager_state.h"

namespace kelto::mgr {

namespace {

struct PendingEvent {
  bool page = false;     // a page event, else an infobase event
  uintptr_t target = 0;  // the page's or the infobase's handle
  uint32_t event = 0;
  bool has_id = false;
  tagNFOID id{};
  intptr_t value = 0;  // infobase: the value; page: the first index
  int32_t count = 0;   // page: the count
};

thread_local std::vector<PendingEvent> t_pending;
thread_local int t_depth = 0;            // exports running on this thread
thread_local bool t_delivering = false;  // a delivery loop runs on this thread

void DeliverOne(ManagerProcess& process, const PendingEvent& e) {
  std::vector<uintptr_t> registrations;
  if (e.page) {
    auto* page = static_cast<Page*>(process.handles.Find(e.target, MgrHandleKind::kPage));
    if (page == nullptr) return;
    for (const auto& r : page->handlers) registrations.push_back(r->handle);
    for (uintptr_t handle : registrations) {
      // A handler may unregister the others, or end the page.
      auto* r = static_cast<PageRegistration*>(process.handles.Find(handle, MgrHandleKind::kPageRegistration));
      if (r != nullptr) r->handler(r->data, static_cast<int32_t>(e.event), static_cast<int32_t>(e.value), e.count);
    }
    return;
  }
  auto* infobase = static_cast<Infobase*>(process.handles.Find(e.target, MgrHandleKind::kInfobase));
  if (infobase == nullptr) return;
  for (const auto& r : infobase->handlers) registrations.push_back(r->handle);
  for (uintptr_t handle : registrations) {
    auto* r = static_cast<EventRegistration*>(process.handles.Find(handle, MgrHandleKind::kEventRegistration));
    if (r == nullptr) continue;
    // Suspended by an earlier handler: the rest is not told.
    if (r->infobase->suspend_events != 0) return;
    if ((r->mask & e.event) != 0) r->handler(r->data, e.event, e.has_id ? &e.id : nullptr, e.value);
  }
}

}  // namespace

Mgr_ExportDepth::Mgr_ExportDepth() { ++t_depth; }
Mgr_ExportDepth::~Mgr_ExportDepth() { --t_depth; }

void Mgr_RaiseEvent(Infobase& infobase, uint32_t event, const tagNFOID* id, intptr_t value) {
  if (infobase.suspend_events != 0) return;
  bool wanted = false;
  for (const auto& r : infobase.handlers) wanted = wanted || (r->mask & event) != 0;
  if (!wanted) return;
  PendingEvent e;
  e.target = infobase.handle;
  e.event = event;
  if (id != nullptr) {
    e.has_id = true;
    e.id = *id;
  }
  e.value = value;
  t_pending.push_back(e);
}

void Mgr_RaisePageEvent(Page& page, int32_t event, int32_t index, int32_t count) {
  page.cache = PageCache{};
  if (page.handlers.empty()) return;
  PendingEvent e;
  e.page = true;
  e.target = page.handle;
  e.event = static_cast<uint32_t>(event);
  e.value = index;
  e.count = count;
  t_pending.push_back(e);
}

void Mgr_DeliverEvents(ManagerProcess& process) {
  if (t_depth > 0 || t_delivering || t_pending.empty()) return;
  t_delivering = true;
  // Handlers may raise more (their own calls queue them here): the loop
  // takes them in order.
  for (size_t i = 0; i < t_pending.size(); ++i) {
    const PendingEvent e = t_pending[i];
    try {
      DeliverOne(process, e);
    } catch (...) {
    }
  }
  std::vector<PendingEvent>().swap(t_pending);
  t_delivering = false;
}

void Mgr_DropPageCaches(Binder& binder) {
  for (const auto& page : binder.pages) page->cache = PageCache{};
}

void Mgr_DropCaches(Infobase& infobase) {
  infobase.info.reset();
  infobase.properties.clear();
  for (const auto& binder : infobase.binders) Mgr_DropPageCaches(*binder);
}

void Mgr_NoteCounter(Infobase& infobase, uint32_t counter) {
  if (counter == infobase.change_counter) return;
  const bool risen = counter > infobase.change_counter;
  infobase.change_counter = counter;
  if (!risen) return;
  Mgr_DropCaches(infobase);
  Mgr_RaiseEvent(infobase, kNfoEventChanged, nullptr, 0);
}

}  // namespace kelto::mgr

using namespace kelto;
using namespace kelto::mgr;

extern "C" {

int32_t Nfo_RegisterEventHandler(NfoInfobase infobase, uint32_t mask, NfoEventProc handler, void* data,
                                 void** registration) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    Mgr_RequireArgument(handler != nullptr && registration != nullptr);
    auto r = std::make_unique<EventRegistration>();
    r->infobase = ib;
    r->mask = mask;
    r->handler = handler;
    r->data = data;
    r->handle = process.handles.Add(MgrHandleKind::kEventRegistration, r.get());
    *registration = reinterpret_cast<void*>(r->handle);
    ib->handlers.push_back(std::move(r));
  });
}

void Nfo_UnregisterEventHandler(void* registration) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  api::ExportCall_Quiet([&] {
    const auto handle = reinterpret_cast<uintptr_t>(registration);
    auto* r = static_cast<EventRegistration*>(process->handles.Find(handle, MgrHandleKind::kEventRegistration));
    if (r == nullptr) return;
    process->handles.Remove(handle);
    std::erase_if(r->infobase->handlers, [&](const auto& p) { return p.get() == r; });
  });
}

int32_t Nfo_GetSuspendEvents(NfoInfobase infobase) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return 0;
  auto* ib = static_cast<Infobase*>(
      process->handles.Find(reinterpret_cast<uintptr_t>(infobase), MgrHandleKind::kInfobase));
  return ib != nullptr ? ib->suspend_events : 0;
}

int32_t Nfo_SetSuspendEvents(NfoInfobase infobase, int32_t suspend) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    const bool resumed = ib->suspend_events != 0 && suspend == 0;
    ib->suspend_events = suspend;
    if (resumed) Mgr_RaiseEvent(*ib, kNfoEventChanged, nullptr, 0);
  });
}

int32_t Nfo_RegPageEventHandler(NfoPage page, NfoPageEventProc handler, void* data, void** registration) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = Mgr_Object<Page>(process, page, MgrHandleKind::kPage);
    Mgr_RequireArgument(handler != nullptr && registration != nullptr);
    auto r = std::make_unique<PageRegistration>();
    r->page = p;
    r->handler = handler;
    r->data = data;
    r->handle = process.handles.Add(MgrHandleKind::kPageRegistration, r.get());
    *registration = reinterpret_cast<void*>(r->handle);
    p->handlers.push_back(std::move(r));
  });
}

void Nfo_UnregPageEventHandler(void* registration) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  api::ExportCall_Quiet([&] {
    const auto handle = reinterpret_cast<uintptr_t>(registration);
    auto* r = static_cast<PageRegistration*>(process->handles.Find(handle, MgrHandleKind::kPageRegistration));
    if (r == nullptr) return;
    process->handles.Remove(handle);
    std::erase_if(r->page->handlers, [&](const auto& p) { return p.get() == r; });
  });
}

}  // extern "C"

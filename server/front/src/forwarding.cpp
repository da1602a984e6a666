// The calls of IbxSrv4 that work on a handle: each is passed to the server
// that owns the handle, with the server's own handles in place of the
// front's, and the server's answer (class and text) comes back unchanged.
// Handles the server makes (records, objects, pages) are wrapped on the way
// back; those it ends (a closed record, a destroyed binder) end here too.
// Locations 6060-6099.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "server/api/shell/shell.h"
#include "server/front/src/front_state.h"

namespace kelto::front {

using api::SrvHandleKind;

namespace {

// The server a call goes to: the one of its first handle. Every other
// handle of the call must be of the same server.
struct Route {
  Wrapped* first = nullptr;
  size_t server = 0;

  // The first handle taken fixes the server and later ones are compared with it. With an infobase
  // of server 0 and a page of server 1, the page raises 6060, because one server's inner handle
  // means nothing to another.
  void Take(Wrapped* w) {
    if (first == nullptr) {
      first = w;
      server = w->server;
    } else if (w->server != server) {
      Front_BadArgument(6060);
    }
  }
};

// How an argument crosses the front: In gives the server's form, Out wraps
// what the server wrote back (after a success).
template <class T>
struct Arg {
  // The plain form below would hand a front session to a server as if it were the server's own, so
  // a call that tries it fails to compile.
  static_assert(!std::is_same_v<T, api::SrvSession>,
                "sessions are passed by the calls that name a file");
  // Numbers, strings, callbacks, data pointers and plain output pointers go through as they are.
  // The server therefore writes straight into the client's variables, and nothing is left for Out
  // to do.
  static T In(T value, Route&) { return value; }
  static void Out(T, Route&) {}
};

// Shared by the handle types passed by value. The kind K is part of the lookup, so the cast to the
// server's type H rests on a handle registered under the matching kind.
template <class H, SrvHandleKind K>
struct HandleArg {
  // Null returns before Take, so a handle left out neither picks the server nor is compared with
  // it. With a null first handle the next one present decides the route, and with none at all
  // Forward raises 6063.
  static H In(H handle, Route& route) {
    if (handle == nullptr) return nullptr;  // an optional handle left out
    Wrapped* w = Front_Object<Wrapped>(handle, K);
    route.Take(w);
    return static_cast<H>(w->inner);
  }
  static void Out(H, Route&) {}
};
template <>
struct Arg<api::SrvInfobase> : HandleArg<api::SrvInfobase, SrvHandleKind::kInfobase> {};
template <>
struct Arg<api::SrvBinder> : HandleArg<api::SrvBinder, SrvHandleKind::kBinder> {};
template <>
struct Arg<api::SrvPage> : HandleArg<api::SrvPage, SrvHandleKind::kPage> {};
template <>
struct Arg<api::SrvRecord> : HandleArg<api::SrvRecord, SrvHandleKind::kRecord> {};
template <>
struct Arg<api::SrvObject> : HandleArg<api::SrvObject, SrvHandleKind::kObject> {};

// A record or object the server opened: it belongs to the call's infobase.
template <class T, class H, SrvHandleKind K, std::vector<std::unique_ptr<T>> Infobase::*List>
struct OpenedArg {
  // The server gets the client's own output pointer and first writes its inner handle there. Out
  // then overwrites that value with the front's handle, so the variable holds the server's value
  // just for the length of the call.
  static H* In(H* out, Route&) { return out; }
  static void Out(H* out, Route& route) {
    if (out == nullptr || *out == nullptr) return;
    // The owner is the first handle the route took, so a call that opens a record or object must
    // pass its infobase ahead of any page. If the first handle is of another kind, the cast gives
    // null and 6061 is raised.
    auto* owner = dynamic_cast<Infobase*>(route.first);
    if (owner == nullptr) Front_BadArgument(6061);
    auto object = std::make_unique<T>();
    object->kind = K;
    object->server = route.server;
    object->inner = *out;
    object->infobase = owner;
    // The handle and the entry in the owner's list are made under one lock, so another thread that
    // takes the lock finds both or neither.
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    Front_AddHandle(*object);
    *out = reinterpret_cast<H>(object->handle);
    (owner->*List).push_back(std::move(object));
  }
};
template <>
struct Arg<api::SrvRecord*>
    : OpenedArg<Record, api::SrvRecord, SrvHandleKind::kRecord, &Infobase::records> {};
template <>
struct Arg<api::SrvObject*>
    : OpenedArg<Object, api::SrvObject, SrvHandleKind::kObject, &Infobase::objects> {};

// A page the server added to the call's binder.
template <>
struct Arg<api::SrvPage*> {
  // As with records, the server's page stands in the client's variable until Out replaces it.
  static api::SrvPage* In(api::SrvPage* out, Route&) { return out; }
  // The page may already have a handle, given out by the page callback while the server was adding
  // it. Front_PageFor finds that wrapper again, so the client sees one handle for the page in the
  // callback and in the output.
  static void Out(api::SrvPage* out, Route& route) {
    if (out == nullptr || *out == nullptr) return;
    auto* owner = dynamic_cast<Binder*>(route.first);
    if (owner == nullptr) Front_BadArgument(6062);
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    *out = reinterpret_cast<api::SrvPage>(Front_PageFor(*owner, *out).handle);
  }
};

// Translates the arguments, calls the table entry and wraps what came back. Take Srv_OpenRecord
// with an infobase of server 1 and no page: the infobase sets the route to 1 and becomes its inner
// handle, the page stays null, the other pointers pass unchanged, and on result 0 the new record
// is wrapped under that infobase. Arg is chosen by the exact argument type: SrvPage is unwrapped
// going in, while SrvPage* is wrapped coming out.
template <class Fn, class... A>
int32_t Forward(Fn api::SrvApi::*entry, char* err, A... args) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Route route;
    // A braced list is evaluated in order: the first handle picks the server.
    std::tuple<A...> inner{Arg<A>::In(args, route)...};
    // Without a handle there is no server to ask; route.server would still be its initial 0 and
    // point at the first one.
    if (route.first == nullptr) Front_BadArgument(6063);
    const api::SrvApi& api = Servers_Api(route.server);
    result = std::apply([&](auto... a) { return (api.*entry)(a..., err); }, inner);
    // After a failure the outputs are left as the server wrote them, and no wrapper is made for a
    // handle that may not exist.
    if (result == 0) (Arg<A>::Out(args, route), ...);
  });
  // A nonzero frame is a failure raised in the front itself, such as a bad handle, and takes
  // precedence. Otherwise the server's class is returned, with the text it wrote into err.
  return frame != 0 ? frame : result;
}

// Ends one object's handle (it stays in memory until the thread's outermost
// export is done).
template <class T>
void RemoveFrom(std::vector<std::unique_ptr<T>>& list, T* object) {
  // The wrapper is found by its address; one that is no longer in the list is left alone, so a
  // second removal does nothing. The handle ends first, then ownership moves to the retired
  // objects, and erase drops an emptied pointer. References the caller still holds therefore
  // outlive this call.
  auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == object; });
  if (it == list.end()) return;
  Front_EndHandle(**it);
  Front_Retire(std::move(*it));
  list.erase(it);
}

}  // namespace

// ---- Handles and ownership ----

void Front_AddHandle(Wrapped& object) {
  // Zero stands for "no handle" throughout. It results when no shell process exists or when the
  // table gives none, and both raise 6064, so a caller that gets past this call has a usable
  // handle.
  object.handle = api::Shell_Process() != nullptr
                      ? api::Shell_EnterExport()->handles.Add(object.kind, &object)
                      : 0;
  if (object.handle == 0) Front_BadArgument(6064);
}

// Clearing the field makes a second call harmless. That happens in ordinary use: Front_DropBinder
// ends the binder's handle through Front_EndHandles, and RemoveFrom then ends it again. The
// wrapper and its inner pointer remain.
void Front_EndHandle(Wrapped& object) {
  if (object.handle != 0) api::Shell_EndHandle(reinterpret_cast<const void*>(object.handle));
  object.handle = 0;
}

// Ends the client's view of the binder and its pages without freeing the wrappers or calling the
// server. Clearing the trampoline's back pointer makes a page report that still arrives return 0
// instead of reaching an ended binder.
void Front_EndHandles(Binder& binder) {
  for (auto& page : binder.pages) Front_EndHandle(*page);
  Front_EndHandle(binder);
  if (binder.trampoline != nullptr) binder.trampoline->binder = nullptr;
}

// Works from the inside out: binders with their pages, then records and objects, then the
// infobase. The lists keep their entries; the wrappers leave with the infobase that owns them.
void Front_EndHandles(Infobase& infobase) {
  for (auto& binder : infobase.binders) Front_EndHandles(*binder);
  for (auto& record : infobase.records) Front_EndHandle(*record);
  for (auto& object : infobase.objects) Front_EndHandle(*object);
  Front_EndHandle(infobase);
}

// Front bookkeeping alone, with no call to the server. The parts' handles must end here because
// RemoveFrom ends just the one handle of the infobase it takes from the session.
void Front_DropInfobase(Infobase& infobase) {
  Front_EndHandles(infobase);
  RemoveFrom(infobase.session->infobases, &infobase);
}

// The callers in this file hold the front's lock, since the binder's pages and its infobase's list
// both change. No server is called here, so the server's binder has to be dealt with by the
// caller.
void Front_DropBinder(Binder& binder) {
  Front_EndHandles(binder);
  RemoveFrom(binder.infobase->binders, &binder);
}

// Gives one wrapper per live server page: a second request for the same inner pointer returns the
// first wrapper. Those with handle 0 are passed over, so an inner pointer seen again after its
// handle ended gets a new one. Callers hold the front's lock. The reference stays good when the
// list grows, because the list moves pointers and not the pages.
Page& Front_PageFor(Binder& binder, void* inner) {
  for (auto& page : binder.pages)
    if (page->inner == inner && page->handle != 0) return *page;
  auto page = std::make_unique<Page>();
  page->kind = SrvHandleKind::kPage;
  page->server = binder.server;
  page->inner = inner;
  page->binder = &binder;
  Front_AddHandle(*page);
  return *binder.pages.emplace_back(std::move(page));
}

// Servers get this function in place of the client's, with the trampoline as its data. It swaps
// the server's page for the front's handle and returns the client's own answer.
int32_t Front_PageCallback(void* data, api::SrvPage page, int32_t kind, int32_t value,
                           int32_t flag) {
  auto* trampoline = static_cast<PageTrampoline*>(data);
  api::SrvPage mine = nullptr;
  try {
    // The lock lasts until the end of the try block, so it is released before the client's
    // function runs. The client can then take its time or call the front from other threads
    // without holding them up.
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    if (trampoline == nullptr || trampoline->binder == nullptr) return 0;
    // A page reported before Srv_CreateBinder (or Srv_AddPage) has returned
    // gets its handle here.
    mine = reinterpret_cast<api::SrvPage>(Front_PageFor(*trampoline->binder, page).handle);
  } catch (...) {
    // No exception may travel back through the server's frames. If the page cannot be given a
    // handle, the client is not called and the server gets 0.
    return 0;
  }
  // The client may end the binder, its infobase or the trampoline's owner
  // from here: nothing of the trampoline is touched after the call.
  return trampoline->proc(trampoline->data, mine, kind, value, flag);
}

}  // namespace kelto::front

using namespace kelto;
using namespace kelto::front;
using namespace kelto::api;

extern "C" {

// ---- Binders and pages ----

int32_t Srv_CreateBinder(SrvInfobase infobase, const char* query, int32_t count,
                         const char* const* descriptions, SrvPageProc page_proc, void* page_data,
                         SrvPage* pages, SrvBinder* binder, uint32_t* cc, char* err) {
  // This call does not go through Forward, because the wrapper must exist before the server is
  // asked, the callback is replaced, and a whole array of pages comes back.
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Infobase& owner = *Front_Object<Infobase>(infobase, SrvHandleKind::kInfobase);
    // A null pages array is accepted when count is 0. A negative count is refused here, before it
    // is turned into a size for the vector below.
    if (binder == nullptr || count < 0 || (count > 0 && pages == nullptr)) Front_BadArgument(6065);
    FrontState& state = Front();
    auto object = std::make_unique<Binder>();
    object->kind = SrvHandleKind::kBinder;
    object->server = owner.server;
    object->infobase = &owner;
    // Without a client callback no trampoline is made, and the server is later given null for both
    // the function and its data.
    if (page_proc != nullptr)
      object->trampoline =
          std::make_unique<PageTrampoline>(PageTrampoline{page_proc, page_data, object.get()});
    // Ownership moves into the infobase's list below, so the rest of the function works through
    // this plain pointer. It stays valid because the list owns the binder by pointer.
    Binder* made = object.get();
    {
      // In its infobase before the server is asked, so that pages reported
      // while it makes them find their binder.
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      owner.binders.push_back(std::move(object));
    }
    // The server fills its own array, so the client's pages array receives front handles and no
    // inner ones. With count 0 the vector is empty.
    std::vector<SrvPage> inner_pages(static_cast<size_t>(count), nullptr);
    SrvBinder inner = nullptr;
    // The lock is not held across the server call. Page reports may arrive meanwhile, and
    // Front_PageCallback takes the lock for itself.
    result = Servers_Api(owner.server)
                 .Srv_CreateBinder(static_cast<SrvInfobase>(owner.inner), query, count,
                                   descriptions, made->trampoline ? &Front_PageCallback : nullptr,
                                   made->trampoline.get(), inner_pages.data(), &inner, cc, err);
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    // The binder was listed ahead of time and may have gained pages through the callback. Dropping
    // it ends those handles too, so the client cannot go on using pages of a binder that was not
    // made.
    if (result != 0) {
      Front_DropBinder(*made);
      return;
    }
    // Until here the binder has neither an inner handle nor a front handle; only its pages could
    // be reported to the client.
    made->inner = inner;
    // Pages already reported keep their handles. With count 2 and the first page reported during
    // the call, pages[0] repeats the handle the client has seen and pages[1] is new. The client's
    // binder variable is written after this block, so a failure here leaves it untouched.
    try {
      Front_AddHandle(*made);
      for (int32_t i = 0; i < count; ++i)
        pages[i] = reinterpret_cast<SrvPage>(Front_PageFor(*made, inner_pages[size_t(i)]).handle);
    } catch (...) {
      // The server's binder goes first, while the trampoline it was given still exists; then the
      // front's wrappers are dropped. The rethrow lets Front_Frame turn the failure into the class
      // and text for the client.
      Servers_Api(owner.server).Srv_DestroyBinder(inner);
      Front_DropBinder(*made);
      throw;
    }
    *binder = reinterpret_cast<SrvBinder>(made->handle);
  });
  return frame != 0 ? frame : result;
}

// A stale or null result of the lookup ends the call quietly, since there is no error to return.
// The server destroys its binder before the front drops the wrapper, because the server holds a
// pointer to the trampoline inside that wrapper.
void Srv_DestroyBinder(SrvBinder binder) {
  Front_QuietFrame([&] {
    auto* object = Front_Find<Binder>(binder, SrvHandleKind::kBinder);
    if (object == nullptr) return;
    Servers_Api(object->server).Srv_DestroyBinder(static_cast<SrvBinder>(object->inner));
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    Front_DropBinder(*object);
  });
}

// Written out instead of forwarded because success must also end the page's handle. When the
// server refuses, the early return keeps the wrapper, and the client's handle goes on working.
int32_t Srv_RemovePage(SrvPage page, void* unused, char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Page& object = *Front_Object<Page>(page, SrvHandleKind::kPage);
    result =
        Servers_Api(object.server).Srv_RemovePage(static_cast<SrvPage>(object.inner), unused, err);
    if (result != 0) return;
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    RemoveFrom(object.binder->pages, &object);
  });
  return frame != 0 ? frame : result;
}

// ---- Records and objects closed ----

void Srv_CloseRecord(SrvRecord record, tagNFOID* id, int32_t flags) {
  // The inner handle is read from the wrapper and closed at the server first; afterwards the
  // wrapper leaves its infobase's list under the lock. The id and flags go to the server as given.
  Front_QuietFrame([&] {
    auto* object = Front_Find<Record>(record, SrvHandleKind::kRecord);
    if (object == nullptr) return;
    Servers_Api(object->server).Srv_CloseRecord(static_cast<SrvRecord>(object->inner), id, flags);
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    RemoveFrom(object->infobase->records, object);
  });
}

// Follows the order of Srv_CloseRecord, with the objects list of the infobase. A second close of
// the same handle finds nothing and does not reach the server.
void Srv_CloseObject(SrvObject handle) {
  Front_QuietFrame([&] {
    auto* object = Front_Find<Object>(handle, SrvHandleKind::kObject);
    if (object == nullptr) return;
    Servers_Api(object->server).Srv_CloseObject(static_cast<SrvObject>(object->inner));
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    RemoveFrom(object->infobase->objects, object);
  });
}

// The create options name a shadow's master by the server's handle: the
// front's handle goes back in its place (none for an infobase the front did
// not open).
int32_t Srv_GetOptions(SrvInfobase infobase, SrvCreateOptions* create, SrvOpenOptions* open,
                       uint32_t* cc, char* err) {
  // The size test comes before master is read: a caller with a shorter structure may not have that
  // field at all. The order of these conditions therefore has to stay.
  const int32_t result = Forward(&SrvApi::Srv_GetOptions, err, infobase, create, open, cc);
  if (result != 0 || create == nullptr || create->size < sizeof(SrvCreateOptions) ||
      create->master == nullptr)
    return result;
  void* mine = nullptr;
  // The infobase is looked up again because another thread may have ended it since Forward
  // returned; mine then stays null.
  ExportCall_Quiet([&] {
    auto* object = Front_Find<Infobase>(infobase, SrvHandleKind::kInfobase);
    if (object == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    // Inner handles compare meaningfully just within one server, since two servers may use the
    // same value for different infobases. Hence the server index is tested along with the pointer,
    // and ended wrappers are passed over.
    for (const auto& ib : object->session->infobases)
      if (ib->server == object->server && ib->inner == create->master && ib->handle != 0)
        mine = reinterpret_cast<void*>(ib->handle);
  });
  // Written even when no match was found, so that the server's own handle does not stay in the
  // client's structure.
  create->master = mine;
  return result;
}

// ---- Everything else: passed to the handle's server ----

int32_t Srv_RefreshInfobase(SrvInfobase infobase, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_RefreshInfobase, err, infobase, cc);
}

// The progress function and its data reach the server as the client gave them. No trampoline
// stands between, unlike the page callback of a binder.
int32_t Srv_Commit(SrvInfobase infobase, SrvProgressProc progress, void* data, uint32_t* cc,
                   char* err) {
  return Forward(&SrvApi::Srv_Commit, err, infobase, progress, data, cc);
}

int32_t Srv_Rollback(SrvInfobase infobase, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_Rollback, err, infobase, cc);
}

int32_t Srv_GetInfo(SrvInfobase infobase, SrvInfoRecord* info, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetInfo, err, infobase, info, cc);
}

// This entry has an unused pointer where most of its neighbours have cc; the argument list follows
// the table's signature, which the call through the member pointer has to match.
int32_t Srv_SetInfo(SrvInfobase infobase, const tagNFOID* partition, void* unused, char* err) {
  return Forward(&SrvApi::Srv_SetInfo, err, infobase, partition, unused);
}

// The infobase stands first so that the new record finds its owner. A page, when given, must
// belong to the same server or 6060 is raised. Of the outputs, record is wrapped, while index is
// written by the server directly.
int32_t Srv_CreateRecord(SrvInfobase infobase, SrvPage page, const tagNFOID* after,
                         SrvRecord* record, int32_t* index, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_CreateRecord, err, infobase, page, after, record, index, cc);
}

int32_t Srv_OpenRecord(SrvInfobase infobase, SrvPage page, const tagNFOID* id, SrvRecord* record,
                       uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_OpenRecord, err, infobase, page, id, record, cc);
}

// The record alone decides the server: its wrapper took over the server index of the infobase it
// was opened from.
int32_t Srv_WriteRecord(SrvRecord record, const uint8_t* bytes, int32_t count, int32_t final_piece,
                        uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_WriteRecord, err, record, bytes, count, final_piece, cc);
}

// Works by id, so no front handle ends here. A record handle that is open stays listed until
// Srv_CloseRecord or the end of its infobase.
int32_t Srv_DestroyRecord(SrvInfobase infobase, SrvPage page, const tagNFOID* id, uint32_t* cc,
                          char* err) {
  return Forward(&SrvApi::Srv_DestroyRecord, err, infobase, page, id, cc);
}

int32_t Srv_GetRecordVersion(SrvPage page, const tagNFOID* id, uint32_t* version, uint32_t* cc,
                             char* err) {
  return Forward(&SrvApi::Srv_GetRecordVersion, err, page, id, version, cc);
}

int32_t Srv_ReadStyleName(SrvInfobase infobase, int32_t kind, const char* name, tagNFOID* id,
                          CharStyleRecord* style, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadStyleName, err, infobase, kind, name, id, style, cc);
}

// The server writes name, style and cc straight into the client's memory. No length for name is
// passed, so the client's buffer has to be large enough by agreement.
int32_t Srv_ReadStyle(SrvInfobase infobase, int32_t kind, const tagNFOID* id, char* name,
                      CharStyleRecord* style, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadStyle, err, infobase, kind, id, name, style, cc);
}

int32_t Srv_AddStyle(SrvInfobase infobase, int32_t kind, const char* name,
                     const CharStyleRecord* style, int32_t value, tagNFOID* id, uint32_t* cc,
                     char* err) {
  return Forward(&SrvApi::Srv_AddStyle, err, infobase, kind, name, style, value, id, cc);
}

int32_t Srv_WriteStyle(SrvInfobase infobase, int32_t kind, const tagNFOID* id,
                       const CharStyleRecord* style, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_WriteStyle, err, infobase, kind, id, style, cc);
}

int32_t Srv_ReadParaStyleName(SrvInfobase infobase, const char* name, tagNFOID* id,
                              LevelFormatRecord* level, ParaFormatRecord* para,
                              CharStyleRecord* style, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadParaStyleName, err, infobase, name, id, level, para, style, cc);
}

int32_t Srv_ReadParaStyle(SrvInfobase infobase, const tagNFOID* id, char* name,
                          LevelFormatRecord* level, ParaFormatRecord* para, CharStyleRecord* style,
                          uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadParaStyle, err, infobase, id, name, level, para, style, cc);
}

int32_t Srv_AddParaStyle(SrvInfobase infobase, const char* name, const LevelFormatRecord* level,
                         const ParaFormatRecord* para, const CharStyleRecord* style, int32_t value,
                         tagNFOID* id, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_AddParaStyle, err, infobase, name, level, para, style, value, id, cc);
}

int32_t Srv_WriteParaStyle(SrvInfobase infobase, const tagNFOID* id, const LevelFormatRecord* level,
                           const ParaFormatRecord* para, const CharStyleRecord* style, uint32_t* cc,
                           char* err) {
  return Forward(&SrvApi::Srv_WriteParaStyle, err, infobase, id, level, para, style, cc);
}

int32_t Srv_ReadLevelName(SrvInfobase infobase, const char* name, tagNFOID* id, int32_t* depth,
                          LevelFormatRecord* level, ParaFormatRecord* para, CharStyleRecord* style,
                          uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadLevelName, err, infobase, name, id, depth, level, para, style,
                 cc);
}

int32_t Srv_ReadLevelDepth(SrvInfobase infobase, int32_t depth, char* name, tagNFOID* id,
                           LevelFormatRecord* level, ParaFormatRecord* para, CharStyleRecord* style,
                           uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadLevelDepth, err, infobase, depth, name, id, level, para, style,
                 cc);
}

int32_t Srv_ReadLevel(SrvInfobase infobase, const tagNFOID* id, char* name, int32_t* depth,
                      LevelFormatRecord* level, ParaFormatRecord* para, CharStyleRecord* style,
                      uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadLevel, err, infobase, id, name, depth, level, para, style, cc);
}

// The id parameters differ in direction: reference is read by the server, while id receives its
// answer. Their const marks are what tells them apart here.
int32_t Srv_AddLevel(SrvInfobase infobase, const char* name, const tagNFOID* reference,
                     const LevelFormatRecord* level, const ParaFormatRecord* para,
                     const CharStyleRecord* style, int32_t value, tagNFOID* id, uint32_t* cc,
                     char* err) {
  return Forward(&SrvApi::Srv_AddLevel, err, infobase, name, reference, level, para, style, value,
                 id, cc);
}

int32_t Srv_WriteLevel(SrvInfobase infobase, const tagNFOID* id, const LevelFormatRecord* level,
                       const ParaFormatRecord* para, const CharStyleRecord* style, uint32_t* cc,
                       char* err) {
  return Forward(&SrvApi::Srv_WriteLevel, err, infobase, id, level, para, style, cc);
}

int32_t Srv_ReadFieldName(SrvInfobase infobase, const char* name, tagNFOID* id, int32_t* type,
                          int32_t* options, CharStyleRecord* style, int32_t* picture, uint32_t* cc,
                          char* err) {
  return Forward(&SrvApi::Srv_ReadFieldName, err, infobase, name, id, type, options, style, picture,
                 cc);
}

int32_t Srv_ReadField(SrvInfobase infobase, const tagNFOID* id, char* name, int32_t* type,
                      int32_t* options, CharStyleRecord* style, int32_t* picture, uint32_t* cc,
                      char* err) {
  return Forward(&SrvApi::Srv_ReadField, err, infobase, id, name, type, options, style, picture,
                 cc);
}

int32_t Srv_AddField(SrvInfobase infobase, const char* name, int32_t type, int32_t options,
                     const CharStyleRecord* style, int32_t picture, int32_t value, tagNFOID* id,
                     uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_AddField, err, infobase, name, type, options, style, picture, value,
                 id, cc);
}

int32_t Srv_WriteField(SrvInfobase infobase, const tagNFOID* id, const CharStyleRecord* style,
                       int32_t picture, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_WriteField, err, infobase, id, style, picture, cc);
}

int32_t Srv_GetFieldPictures(SrvInfobase infobase, int32_t type, char* text, int32_t size,
                             int32_t* count, void* unused, char* err) {
  return Forward(&SrvApi::Srv_GetFieldPictures, err, infobase, type, text, size, count, unused);
}

int32_t Srv_GetItemID(SrvInfobase infobase, int32_t type, const char* name, tagNFOID* id,
                      uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetItemID, err, infobase, type, name, id, cc);
}

int32_t Srv_GetItemName(SrvInfobase infobase, int32_t type, const tagNFOID* id, char* name,
                        uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetItemName, err, infobase, type, id, name, cc);
}

int32_t Srv_AddItem(SrvInfobase infobase, int32_t type, const char* name, int32_t value,
                    tagNFOID* id, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_AddItem, err, infobase, type, name, value, id, cc);
}

int32_t Srv_RemoveItem(SrvInfobase infobase, int32_t type, const tagNFOID* id, uint32_t* cc,
                       char* err) {
  return Forward(&SrvApi::Srv_RemoveItem, err, infobase, type, id, cc);
}

int32_t Srv_RenameItem(SrvInfobase infobase, int32_t type, const tagNFOID* id, const char* new_name,
                       uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_RenameItem, err, infobase, type, id, new_name, cc);
}

// Both count and direction are plain integers, as is type, so the compiler would accept them in
// the wrong order. They must be listed as the table declares them.
int32_t Srv_Iterate(SrvInfobase infobase, int32_t type, const char* name, const char* pattern,
                    const char* start, int32_t count, int32_t direction, SrvWalkProc proc,
                    void* data, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_Iterate, err, infobase, type, name, pattern, start, count, direction,
                 proc, data, cc);
}

int32_t Srv_Find(SrvPage page, int32_t type, const tagNFOID* id, int32_t* index,
                 int32_t* not_in_page, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_Find, err, page, type, id, index, not_in_page, cc);
}

int32_t Srv_GetObjectID(SrvInfobase infobase, const char* object_class, const char* name,
                        tagNFOID* id, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetObjectID, err, infobase, object_class, name, id, cc);
}

int32_t Srv_GetObjectName(SrvInfobase infobase, const tagNFOID* id, char* object_class, char* name,
                          uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetObjectName, err, infobase, id, object_class, name, cc);
}

// Two outputs come back. The id is plain data and stays as written; the object handle is wrapped
// and added to the infobase's objects, so it ends with the infobase if the client does not close
// it.
int32_t Srv_CreateObject(SrvInfobase infobase, const char* object_class, const char* name,
                         const tagNFOID* requested, tagNFOID* id, SrvObject* object, uint32_t* cc,
                         char* err) {
  return Forward(&SrvApi::Srv_CreateObject, err, infobase, object_class, name, requested, id,
                 object, cc);
}

int32_t Srv_OpenObject(SrvInfobase infobase, const tagNFOID* id, int32_t flags, uint32_t* size,
                       SrvObject* object, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_OpenObject, err, infobase, id, flags, size, object, cc);
}

// The server reads into the client's buffer directly, with no copy in the front. Length and offset
// are not checked here; judging them is left to the server.
int32_t Srv_ReadObject(SrvObject object, void* buffer, int32_t length, uint32_t offset,
                       int32_t* read, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadObject, err, object, buffer, length, offset, read, cc);
}

int32_t Srv_WriteObject(SrvObject object, const void* bytes, int32_t length, uint32_t offset,
                        uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_WriteObject, err, object, bytes, length, offset, cc);
}

int32_t Srv_DestroyObject(SrvInfobase infobase, const tagNFOID* id, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_DestroyObject, err, infobase, id, cc);
}

int32_t Srv_RenameObject(SrvInfobase infobase, const tagNFOID* id, const char* new_name,
                         uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_RenameObject, err, infobase, id, new_name, cc);
}

int32_t Srv_ReadProperty(SrvInfobase infobase, const tagNFOID* owner, int32_t kind,
                         const char* name, SrvPropertyProc proc, void* data, uint32_t* cc,
                         char* err) {
  return Forward(&SrvApi::Srv_ReadProperty, err, infobase, owner, kind, name, proc, data, cc);
}

int32_t Srv_WriteProperty(SrvInfobase infobase, const tagNFOID* owner, int32_t kind,
                          const char* name, const void* value, int32_t size, uint32_t* cc,
                          char* err) {
  return Forward(&SrvApi::Srv_WriteProperty, err, infobase, owner, kind, name, value, size, cc);
}

int32_t Srv_RemoveProperty(SrvInfobase infobase, const tagNFOID* owner, int32_t kind,
                           const char* name, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_RemoveProperty, err, infobase, owner, kind, name, cc);
}

// The binder is the first handle, which Out needs to find the page's owner. If the server reports
// the page through the callback before returning, the handle given there is the one returned here.
int32_t Srv_AddPage(SrvBinder binder, const char* description, SrvPage* page, uint32_t* cc,
                    char* err) {
  return Forward(&SrvApi::Srv_AddPage, err, binder, description, page, cc);
}

int32_t Srv_ChangePage(SrvPage page, const char* description, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ChangePage, err, page, description, cc);
}

int32_t Srv_GetPageDescription(SrvPage page, char* buffer, int32_t size, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetPageDescription, err, page, buffer, size, cc);
}

int32_t Srv_GetCount(SrvPage page, SrvCountRecord* count, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetCount, err, page, count, cc);
}

int32_t Srv_GetLocation(SrvPage page, int32_t index, SrvLocationRecord* location, uint32_t* cc,
                        char* err) {
  return Forward(&SrvApi::Srv_GetLocation, err, page, index, location, cc);
}

int32_t Srv_FindLocation(SrvPage page, int32_t kind, int32_t number, int32_t* index,
                         int32_t* relation, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_FindLocation, err, page, kind, number, index, relation, cc);
}

int32_t Srv_GetRecordID(SrvPage page, int32_t index, tagNFOID* id, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetRecordID, err, page, index, id, cc);
}

int32_t Srv_FindRecordByID(SrvPage page, const tagNFOID* id, int32_t* index, int32_t* relation,
                           uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_FindRecordByID, err, page, id, index, relation, cc);
}

// Both pages are unwrapped, and the first one fixes the server. Pages of two different servers
// raise 6060 before any server is called, while a null second page is passed on as null.
int32_t Srv_MapRecord(SrvPage page, int32_t index, SrvPage other, int32_t* other_index,
                      int32_t* relation, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_MapRecord, err, page, index, other, other_index, relation, cc);
}

// After the page come flag, first and count, whereas Srv_TagChildren takes index and then flag.
// All are int32_t, so a swapped pair would compile and act on the wrong records.
int32_t Srv_TagRecord(SrvPage page, int32_t flag, int32_t first, int32_t count, uint32_t* cc,
                      char* err) {
  return Forward(&SrvApi::Srv_TagRecord, err, page, flag, first, count, cc);
}

int32_t Srv_TagChildren(SrvPage page, int32_t index, int32_t flag, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_TagChildren, err, page, index, flag, cc);
}

int32_t Srv_AddChildren(SrvPage page, int32_t index, int32_t all_levels, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_AddChildren, err, page, index, all_levels, cc);
}

int32_t Srv_RemoveChildren(SrvPage page, int32_t index, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_RemoveChildren, err, page, index, cc);
}

int32_t Srv_GetPagePartition(SrvPage page, tagNFOID* level, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetPagePartition, err, page, level, cc);
}

int32_t Srv_GetPagePartitionRange(SrvPage page, const tagNFOID* id, int32_t* first, int32_t* count,
                                  uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_GetPagePartitionRange, err, page, id, first, count, cc);
}

int32_t Srv_EnumParents(SrvPage page, const tagNFOID* id, SrvParentProc proc, void* data,
                        uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_EnumParents, err, page, id, proc, data, cc);
}

int32_t Srv_ReadPageRecords(SrvPage page, int32_t first, int32_t count, void* unused,
                            SrvRecordTextProc proc, void* data, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ReadPageRecords, err, page, first, count, unused, proc, data, cc);
}

int32_t Srv_LockPageRecords(SrvPage page, int32_t first, int32_t count, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_LockPageRecords, err, page, first, count, cc);
}

int32_t Srv_ChangeQuery(SrvBinder binder, const char* text, SrvQueryProc proc, void* data,
                        uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ChangeQuery, err, binder, text, proc, data, cc);
}

int32_t Srv_EnumQueryMap(SrvBinder binder, SrvQueryMapProc proc, void* data, uint32_t* cc,
                         char* err) {
  return Forward(&SrvApi::Srv_EnumQueryMap, err, binder, proc, data, cc);
}

// The front keeps no state for a running query. Begin, update and end reach the same server
// because each is routed by the binder handle, and the client's function is called by the server
// directly.
int32_t Srv_BeginAsyncQuery(SrvBinder binder, const char* text, SrvQueryProc proc, void* data,
                            uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_BeginAsyncQuery, err, binder, text, proc, data, cc);
}

int32_t Srv_UpdateAsyncQuery(SrvBinder binder, const char* text, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_UpdateAsyncQuery, err, binder, text, cc);
}

int32_t Srv_EndAsyncQuery(SrvBinder binder, int32_t cancel, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_EndAsyncQuery, err, binder, cancel, cc);
}

int32_t Srv_UpdateIndex(SrvInfobase infobase, SrvProgressProc progress, void* data, uint32_t* cc,
                        char* err) {
  return Forward(&SrvApi::Srv_UpdateIndex, err, infobase, progress, data, cc);
}

// Both phrases are passed on as pointers; the front neither copies nor stores them.
int32_t Srv_ChangePassPhrase(SrvInfobase infobase, const char* old_phrase, const char* new_phrase,
                             uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_ChangePassPhrase, err, infobase, old_phrase, new_phrase, cc);
}

int32_t Srv_ReconcileShadow(SrvInfobase infobase, int32_t mode, int32_t options,
                            SrvReconcileProgressProc progress, void* data, uint32_t* cc,
                            char* err) {
  return Forward(&SrvApi::Srv_ReconcileShadow, err, infobase, mode, options, progress, data, cc);
}

int32_t Srv_ReconcileRecord(SrvInfobase infobase, const tagNFOID* id, int32_t options, uint32_t* cc,
                            char* err) {
  return Forward(&SrvApi::Srv_ReconcileRecord, err, infobase, id, options, cc);
}

// A null infobase does not get as far as the server: it raises 6063 in the front. With a valid
// one, a server that lacks the function can answer class 6, and that class and its text reach the
// client unchanged.
int32_t Srv_Confirm(SrvInfobase infobase, int32_t mode, SrvConfirmProc proc, void* data,
                    void* unused, char* err) {
  return Forward(&SrvApi::Srv_Confirm, err, infobase, mode, proc, data, unused);
}

int32_t Srv_Optimize(SrvInfobase infobase, const char* output, const SrvOptimizeOptions* options,
                     SrvProgressProc progress, void* data, uint32_t* cc, char* err) {
  return Forward(&SrvApi::Srv_Optimize, err, infobase, output, options, progress, data, cc);
}

int32_t Srv_SetControlFilePaths(SrvInfobase infobase, const char* lock_base,
                                const char* backup_base, char* err) {
  return Forward(&SrvApi::Srv_SetControlFilePaths, err, infobase, lock_base, backup_base);
}

// Both paths are written by the server into the client's buffers. No sizes are passed, so their
// room is a matter of agreement between client and server.
int32_t Srv_GetControlFilePaths(SrvInfobase infobase, char* lock_path, char* backup_path,
                                char* err) {
  return Forward(&SrvApi::Srv_GetControlFilePaths, err, infobase, lock_path, backup_path);
}

int32_t Srv_LogRecord(SrvInfobase infobase, int32_t kind, const tagNFOID* id, uint32_t* cc,
                      char* err) {
  return Forward(&SrvApi::Srv_LogRecord, err, infobase, kind, id, cc);
}

// Routed by the page, unlike Srv_LogRecord, which is routed by the infobase and names its record
// by id. Here kind comes before first and count, and the compiler would not notice a swap.
int32_t Srv_LogPageRecords(SrvPage page, int32_t kind, int32_t first, int32_t count, uint32_t* cc,
                           char* err) {
  return Forward(&SrvApi::Srv_LogPageRecords, err, page, kind, first, count, cc);
}

}  // extern "C"

// Binders, pages and queries of the manager, with the page caches: a page's
// count, partition, last location, last record id and id lookup, and its
// finished records as the server encoded them, which later reads replay
// through the decoder without asking the server. Locations 7060-7079.
#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/text/text_decoder.h"
#include "manager/src/manager_state.h"

using namespace kelto;
using namespace kelto::mgr;

namespace {

// Callers dereference the result unchecked: a handle that is not live, or is of another kind,
// raises 1 with message 1033 instead of giving null. The pointer holds only until client code
// runs, since a handler or callback may end the page. After such a call the handle has to be
// looked up again.
Page* PageOf(ManagerProcess& process, NfoPage page) {
  return Mgr_Object<Page>(process, page, MgrHandleKind::kPage);
}
Binder* BinderOf(ManagerProcess& process, NfoBinder binder) {
  return Mgr_Object<Binder>(process, binder, MgrHandleKind::kBinder);
}
// The plug is found through the page's binder and infobase, so the page must still be attached to
// both when this is called.
const api::SrvApi& ApiOf(ManagerProcess& process, const Page& page) {
  return Mgr_Api(process, *page.binder->infobase);
}

// A server call on a page's behalf (the counter rule on its infobase).
template <class Call>
void PageCall(Page& page, Call&& call) {
  Mgr_ServerCall(*page.binder->infobase, static_cast<Call&&>(call));
}

// The caller fills in the size before the call, and only an exact match passes: a count record
// must say 36, and 35 or 40 raise the error. The location code tells the exports apart, 7062 for
// the count and 7063 for the location.
void RequireSize(uint32_t size, size_t expected, int location_code) {
  if (size != expected)
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location_code, kMsgInvalidData);
}

// The server's page callback: inside a server call on the caller's thread.
// The page's caches go now; its handlers are told when the export returns.
int32_t PageCallback(void* data, api::SrvPage server_page, int32_t kind, int32_t value, int32_t flag) {
  // `data` is the binder given to Srv_CreateBinder, and the page is found by its server handle.
  // While the binder is still being created its page list is empty, so a callback in that time
  // matches nothing and is dropped.
  try {
    auto* binder = static_cast<Binder*>(data);
    for (const auto& page : binder->pages)
      if (page->server == server_page) Mgr_RaisePageEvent(*page, kind, value, flag);
  } catch (...) {
    // Nothing may be raised through the server's frames.
  }
  // The answer is 0 whether or not a page matched or an exception was swallowed, so the server
  // learns nothing of either.
  return 0;
}

// The page joins the binder's list before it gets its handle, so if adding the handle throws, a
// page without one stays in the list. Both callers undo that: Nfo_CreateBinderA destroys the
// binder, Nfo_AddPageA takes the last page off. Pages are held by unique_ptr because the handle
// table keeps their raw address, which must not move when the vector grows.
Page& AddPage(ManagerProcess& process, Binder& binder, api::SrvPage server) {
  Page& page = *binder.pages.emplace_back(std::make_unique<Page>());
  page.binder = &binder;
  page.server = server;
  page.handle = process.handles.Add(MgrHandleKind::kPage, &page);
  return page;
}

// Tells the page's handlers that it goes, at once: after this the page and
// its registrations are gone. True when the page is still there afterwards
// (a handler may have ended it). They are told once: a handler that ends
// the page or its binder again on hearing it would otherwise be told again,
// without end.
bool TellDestroyed(ManagerProcess& process, uintptr_t page_handle) {
  // Works from the handle and not from a Page pointer, because the handlers called below may
  // destroy the page.
  auto* page = static_cast<Page*>(process.handles.Find(page_handle, MgrHandleKind::kPage));
  if (page == nullptr) return false;
  // A nested call for the same page ends here with true, so the inner removal goes ahead. The
  // outer call then finds the handle gone and answers false.
  if (page->told_destroyed) return true;
  page->told_destroyed = true;
  // The handles are copied first, because a handler may unregister itself or others and so change
  // the list during the loop. Each one is looked up again before its call, so a registration
  // removed meanwhile is skipped, and one added meanwhile is not told.
  std::vector<uintptr_t> registrations;
  for (const auto& r : page->handlers) registrations.push_back(r->handle);
  for (uintptr_t handle : registrations) {
    auto* r = static_cast<PageRegistration*>(process.handles.Find(handle, MgrHandleKind::kPageRegistration));
    if (r != nullptr) r->handler(r->data, kNfoPageDestroyed, 0, 0);
  }
  return process.handles.Find(page_handle, MgrHandleKind::kPage) != nullptr;
}

// Replays one record's encoded text to the client: its elements, then
// element 0. False when the client stopped.
bool Replay(std::span<const uint8_t> bytes, FIFPROC proc, void* data) {
  // The text is passed as a chain of one span. Element 0 is sent only if the client accepted
  // everything before it, so a client that answered 0 is not called again for this record.
  text::TextDecoder decoder(proc, data, text::TextChain(&bytes, 1));
  return !decoder.stopped() && proc(data, text::kFifRecordEnd, 0, 0) != 0;
}

// Collects the records the server sends, keeps each finished one in the
// page's cache and replays it.
struct RecordCollector {
  // Not owned: it points at the cache of the page being read.
  PageCache* cache = nullptr;
  FIFPROC proc = nullptr;
  void* data = nullptr;
  // Grows piece by piece and is emptied by the swap when the record ends, so the next record
  // starts from nothing.
  std::vector<uint8_t> bytes;  // the record being collected
  bool stopped = false;        // the client answered 0
  bool failed = false;         // the text could not be decoded
  std::exception_ptr failure;  // why, raised once the plug has returned

  // A positive count carries a piece of the current record, and a count of 0 or less ends it. For
  // example, record 7 arriving as 300 bytes, 200 bytes and then count 0 becomes one cache entry of
  // 500 bytes under index 7. Nothing is replayed before the end arrives, because the decoder is
  // given a record's whole text.
  static int32_t Piece(void* self_data, int32_t index, const uint8_t* bytes, int32_t count) {
    auto& self = *static_cast<RecordCollector*>(self_data);
    // Once the client has stopped or a replay has failed, further pieces are refused, so neither
    // the cache nor the client sees anything more from this read.
    if (self.stopped || self.failed) return 0;
    if (count > 0) {
      self.bytes.insert(self.bytes.end(), bytes, bytes + count);
      return 1;
    }
    // Nothing may be raised through the plug's frames.
    try {
      // Held here: the client's own calls from inside the replay may drop
      // the cache.
      auto kept = std::make_shared<std::vector<uint8_t>>();
      kept->swap(self.bytes);
      // Stored before the replay, so a record at which the client stops is still in the cache for
      // the next read.
      self.cache->records[index] = kept;
      if (!Replay(*kept, self.proc, self.data)) self.stopped = true;
    } catch (...) {
      // Catches what the client's callback throws as well as decoding errors. Nfo_ReadPageRecordsA
      // rethrows it after the server call has returned.
      self.failure = std::current_exception();
      self.failed = true;
      return 0;
    }
    return self.stopped ? 0 : 1;
  }
};

// The notifications of a query change on the caller's thread: a level id is
// copied into the binder, and the client gets the copy.
struct QueryRelay {
  // Not owned. The relay lives on the stack of Nfo_ChangeQueryA and serves only that one
  // synchronous call.
  Binder* binder = nullptr;
  NfoQueryProc proc = nullptr;
  void* data = nullptr;
  static int32_t Note(void* self_data, int32_t code, intptr_t data2) {
    auto& self = *static_cast<QueryRelay*>(self_data);
    // Only code 3 carries a pointer. The client then gets the address of the binder's own copy,
    // which stays readable after the server's memory is gone but is overwritten by the next code
    // 3. Other codes pass their value unchanged.
    if (code == 3 && data2 != 0) {
      std::memcpy(&self.binder->level, reinterpret_cast<const void*>(data2), sizeof self.binder->level);
      data2 = reinterpret_cast<intptr_t>(&self.binder->level);
    }
    // The client's answer goes back to the server as it is, because it decides whether the
    // evaluation goes on.
    return self.proc(self.data, code, data2);
  }
};

}  // namespace

extern "C" {

// Builds the server's binder first and the manager's handles afterwards, so a failure in the
// server call leaves nothing to undo but the local object. The caller's `pages` and `binder` are
// written last, and stay untouched on any failure.
int32_t Nfo_CreateBinderA(NfoInfobase infobase, const char* query, int32_t count,
                          const char* const* descriptions, NfoPage* pages, NfoBinder* binder) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    Mgr_RequireArgument(binder != nullptr && count >= 0 &&
                        (count == 0 || (descriptions != nullptr && pages != nullptr)));
    // On the heap from the start, because its address is given to the server as the callback's
    // data. Moving the unique_ptr into the infobase's list later does not change that address.
    auto object = std::make_unique<Binder>();
    object->infobase = ib;
    object->query = query != nullptr ? query : "";
    // The check above has ruled out a negative count, which this cast would turn into a huge size.
    std::vector<api::SrvPage> server_pages(static_cast<size_t>(count));
    Mgr_ServerCall(*ib, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *ib).Srv_CreateBinder(ib->server, query, count, descriptions, &PageCallback,
                                                    object.get(), server_pages.data(), &object->server, cc, err);
    });
    // Owned from here on, so that a failure below destroys it again.
    Binder* made = object.get();
    ib->binders.push_back(std::move(object));
    try {
      // Pages are added in the order of the descriptions, which is what lets the loop at the end
      // match pages[i] to descriptions[i].
      for (api::SrvPage server_page : server_pages) AddPage(process, *made, server_page);
      made->handle = process.handles.Add(MgrHandleKind::kBinder, made);
    } catch (...) {
      // Also covers a binder that got only some of its pages, or no handle of its own yet.
      Mgr_DestroyBinder(process, made);
      throw;
    }
    for (int32_t i = 0; i < count; ++i) pages[i] = reinterpret_cast<NfoPage>(made->pages[size_t(i)]->handle);
    *binder = reinterpret_cast<NfoBinder>(made->handle);
  });
}

// Has no result to report, so it does not go through Mgr_Call, and a handle that is not live is
// ignored. Events are delivered before the work and again after it. The inner block ends `depth`
// before the second delivery.
void Nfo_DestroyBinder(NfoBinder binder) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  Mgr_DeliverEvents(*process);
  {
    Mgr_ExportDepth depth;
    api::ExportCall_Quiet([&] {
      const auto handle = reinterpret_cast<uintptr_t>(binder);
      auto* object = static_cast<Binder*>(process->handles.Find(handle, MgrHandleKind::kBinder));
      if (object == nullptr) return;
      // Handles are collected first because a page handler may remove pages or the whole binder,
      // which would invalidate a loop over object->pages. TellDestroyed skips those that are gone
      // by their turn.
      std::vector<uintptr_t> pages;
      for (const auto& page : object->pages) pages.push_back(page->handle);
      for (uintptr_t page : pages) TellDestroyed(*process, page);
      // A handler may have destroyed the binder already.
      object = static_cast<Binder*>(process->handles.Find(handle, MgrHandleKind::kBinder));
      if (object != nullptr) Mgr_DestroyBinder(*process, object);
    });
  }
  Mgr_DeliverEvents(*process);
}

int32_t Nfo_AddPageA(NfoBinder binder, const char* description, NfoPage* page) {
  return Mgr_Call([&](ManagerProcess& process) {
    Binder* b = BinderOf(process, binder);
    Mgr_RequireArgument(page != nullptr);
    api::SrvPage server = nullptr;
    Mgr_ServerCall(*b->infobase, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *b->infobase).Srv_AddPage(b->server, description, &server, cc, err);
    });
    // The server already has the page here, so a failure to wrap it must take it away again, or it
    // would stay there with no handle to reach it by.
    try {
      *page = reinterpret_cast<NfoPage>(AddPage(process, *b, server).handle);
    } catch (...) {
      char err[kNfoErrorBytes] = {};
      // The result is ignored: the failure that led here is the one to report.
      Mgr_Api(process, *b->infobase).Srv_RemovePage(server, nullptr, err);
      // The last page is compared first, because the failure may have come before the new page
      // joined the list. Popping unchecked would then remove an older page.
      if (!b->pages.empty() && b->pages.back()->server == server) b->pages.pop_back();
      throw;
    }
  });
}

int32_t Nfo_RemovePage(NfoPage page) {
  return Mgr_Call([&](ManagerProcess& process) {
    const auto handle = reinterpret_cast<uintptr_t>(page);
    // Called only for its check: a stale handle fails here with 1/1033, whereas TellDestroyed
    // would answer false and the export would report success.
    PageOf(process, page);
    // False means a handler removed the page itself, so the work is done and the call succeeds.
    if (!TellDestroyed(process, handle)) return;
    Page* p = PageOf(process, page);
    Binder& b = *p->binder;
    char err[kNfoErrorBytes] = {};
    const int32_t result = Mgr_Api(process, *b.infobase).Srv_RemovePage(p->server, nullptr, err);
    // Raises before anything is taken apart, so when the server refuses, the page and its handle
    // stay live.
    Mgr_CheckServer(result, err);
    // The handle table holds raw pointers, so the registrations' and the page's entries must go
    // before erase_if frees the objects. Reading `p` after the erase would be a use of freed
    // memory.
    for (const auto& r : p->handlers) process.handles.Remove(r->handle);
    process.handles.Remove(p->handle);
    std::erase_if(b.pages, [&](const auto& q) { return q.get() == p; });
  });
}

int32_t Nfo_ChangePageA(NfoPage page, const char* description) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    // Cleared before the call so that a failure, which skips the second clear, leaves no old
    // answers. It is cleared again afterwards to drop anything cached while the call ran.
    p->cache = PageCache{};
    PageCall(*p, [&](uint32_t* cc, char* err) { return ApiOf(process, *p).Srv_ChangePage(p->server, description, cc, err); });
    p->cache = PageCache{};
  });
}

// Gives back the binder's handle, not its address. It and the two functions below skip Mgr_Call,
// so a dead handle yields just null, with no error code.
NfoBinder Nfo_GetPageBinder(NfoPage page) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return nullptr;
  auto* p = static_cast<Page*>(process->handles.Find(reinterpret_cast<uintptr_t>(page), MgrHandleKind::kPage));
  return p != nullptr ? reinterpret_cast<NfoBinder>(p->binder->handle) : nullptr;
}

NfoInfobase Nfo_GetBinderNfo(NfoBinder binder) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return nullptr;
  auto* b = static_cast<Binder*>(process->handles.Find(reinterpret_cast<uintptr_t>(binder), MgrHandleKind::kBinder));
  return b != nullptr ? reinterpret_cast<NfoInfobase>(b->infobase->handle) : nullptr;
}

NfoInfobase Nfo_GetBinderPageNfo(NfoPage page) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return nullptr;
  auto* p = static_cast<Page*>(process->handles.Find(reinterpret_cast<uintptr_t>(page), MgrHandleKind::kPage));
  return p != nullptr ? reinterpret_cast<NfoInfobase>(p->binder->infobase->handle) : nullptr;
}

// The pointer is into the binder's own string, so it goes stale when Nfo_ChangeQueryA or an
// Nfo_EndAsyncQuery that keeps its text assigns a new query, or when the binder is destroyed.
const char* Nfo_GetBinderQueryA(NfoBinder binder) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return "";
  auto* b = static_cast<Binder*>(process->handles.Find(reinterpret_cast<uintptr_t>(binder), MgrHandleKind::kBinder));
  return b != nullptr ? b->query.c_str() : "";
}

int32_t Nfo_ChangeQueryA(NfoBinder binder, const char* text, NfoQueryProc proc, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Binder* b = BinderOf(process, binder);
    // Copied because `text` may be the pointer from Nfo_GetBinderQueryA, whose memory can change
    // with the binder's query.
    const std::string query = text != nullptr ? text : "";
    // Only the empty-to-empty case is skipped. Setting the same non-empty text again is evaluated
    // anew, and with a callback even an empty text goes to the server, so that the client gets its
    // notifications.
    if (proc == nullptr && b->query.empty() && query.empty()) return;
    QueryRelay relay{b, proc, data};
    Mgr_ServerCall(*b->infobase, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *b->infobase)
          .Srv_ChangeQuery(b->server, query.c_str(), proc != nullptr ? &QueryRelay::Note : nullptr, &relay, cc, err);
    });
    // Reached only when the server succeeded, so after a failed or cancelled change the binder
    // still reports its former query.
    b->query = query;
    Mgr_DropPageCaches(*b);
  });
}

int32_t Nfo_EnumQueryMapA(NfoBinder binder, NfoQueryMapProc proc, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Binder* b = BinderOf(process, binder);
    Mgr_RequireArgument(proc != nullptr);
    Mgr_ServerCall(*b->infobase, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *b->infobase).Srv_EnumQueryMap(b->server, proc, data, cc, err);
    });
  });
}

int32_t Nfo_GetCount(NfoPage page, NfoCountRecord* count) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(count != nullptr);
    RequireSize(count->size, sizeof(NfoCountRecord), 7062);
    // Filled through a local record, so a failing call stores nothing and the next one asks again.
    if (!p->cache.count) {
      NfoCountRecord answer{};
      answer.size = sizeof answer;
      PageCall(*p, [&](uint32_t* cc, char* err) { return ApiOf(process, *p).Srv_GetCount(p->server, &answer, cc, err); });
      p->cache.count = answer;
    }
    *count = *p->cache.count;
  });
}

int32_t Nfo_GetLocation(NfoPage page, int32_t index, NfoLocationRecord* location) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(location != nullptr);
    RequireSize(location->size, sizeof(NfoLocationRecord), 7063);
    // Holds a single entry: asking for index 5, then 6, then 5 goes to the server three times,
    // while 5, 5, 5 goes once.
    if (!p->cache.location || p->cache.location->index != index) {
      PageCache::Location answer{index, {}};
      answer.record.size = sizeof answer.record;
      PageCall(*p, [&](uint32_t* cc, char* err) {
        return ApiOf(process, *p).Srv_GetLocation(p->server, index, &answer.record, cc, err);
      });
      p->cache.location = answer;
    }
    *location = p->cache.location->record;
  });
}

int32_t Nfo_FindLocation(NfoPage page, int32_t kind, int32_t number, int32_t* index, int32_t* relation) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_FindLocation(p->server, kind, number, index, relation, cc, err);
    });
  });
}

int32_t Nfo_GetRecordID(NfoPage page, int32_t index, tagNFOID* id) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(id != nullptr);
    // One entry, kept apart from the cached location, so reading the location and the id of the
    // same index in turn does not push either out.
    if (!p->cache.record_id || p->cache.record_id->index != index) {
      PageCache::RecordId answer{index, {}};
      PageCall(*p, [&](uint32_t* cc, char* err) {
        return ApiOf(process, *p).Srv_GetRecordID(p->server, index, &answer.id, cc, err);
      });
      p->cache.record_id = answer;
    }
    *id = p->cache.record_id->id;
  });
}

int32_t Nfo_FindRecordByID(NfoPage page, const tagNFOID* id, int32_t* index, int32_t* relation) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(id != nullptr && index != nullptr);
    // One entry again, compared by all the words of the id. A lookup that raises is not
    // remembered.
    if (!p->cache.found || std::memcmp(p->cache.found->id.w, id->w, sizeof id->w) != 0) {
      PageCache::Found answer{*id, 0, 0};
      // Both results are always fetched into the local answer, so a first caller who passes no
      // `relation` does not leave the cache without one for the next.
      PageCall(*p, [&](uint32_t* cc, char* err) {
        return ApiOf(process, *p).Srv_FindRecordByID(p->server, id, &answer.index, &answer.relation, cc, err);
      });
      p->cache.found = answer;
    }
    *index = p->cache.found->index;
    if (relation != nullptr) *relation = p->cache.found->relation;
  });
}

// Not cached, so each call goes to the server. `not_in_page` is handed on unchecked, unlike `id`
// and `index`.
static int32_t FindMark(NfoPage page, int32_t type, const tagNFOID* id, int32_t* index, int32_t* not_in_page) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(id != nullptr && index != nullptr);
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_Find(p->server, type, id, index, not_in_page, cc, err);
    });
  });
}

int32_t Nfo_FindBookmark(NfoPage page, const tagNFOID* id, int32_t* index, int32_t* not_in_page) {
  return FindMark(page, api::kSrvTypeBookmark, id, index, not_in_page);
}

int32_t Nfo_FindDestination(NfoPage page, const tagNFOID* id, int32_t* index, int32_t* not_in_page) {
  return FindMark(page, api::kSrvTypeDestination, id, index, not_in_page);
}

int32_t Nfo_GetPagePartition(NfoPage page, tagNFOID* level) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(level != nullptr);
    if (!p->cache.partition) {
      tagNFOID answer{};
      PageCall(*p, [&](uint32_t* cc, char* err) { return ApiOf(process, *p).Srv_GetPagePartition(p->server, &answer, cc, err); });
      p->cache.partition = answer;
    }
    *level = *p->cache.partition;
  });
}

// Like the next two functions, it keeps no answer and checks none of its pointers here: they reach
// the server as given.
int32_t Nfo_GetPagePartitionRange(NfoPage page, const tagNFOID* id, int32_t* first, int32_t* count) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_GetPagePartitionRange(p->server, id, first, count, cc, err);
    });
  });
}

int32_t Nfo_GetRecordVersion(NfoPage page, const tagNFOID* id, uint32_t* version) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_GetRecordVersion(p->server, id, version, cc, err);
    });
  });
}

// The client's callback is given to the server directly, so it runs inside the server call.
int32_t Nfo_EnumParentsA(NfoPage page, const tagNFOID* id, NfoParentProc proc, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_EnumParents(p->server, id, proc, data, cc, err);
    });
  });
}

// Serves the leading run of cached records and asks the server for the rest. With 10, 11 and 13
// cached, first 10 and count 5, records 10 and 11 are replayed and the server is asked for 3
// records from 12. Record 13 is thus read again, since the cache is used only up to the first gap.
int32_t Nfo_ReadPageRecordsA(NfoPage page, int32_t first, int32_t count, FIFPROC proc, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(proc != nullptr);
    if (first < 0) srv::ServerError_Throw(srv::kErrEndOfData, srv::kNoSysError, 7064, kMsgEndOfData);
    // The server refuses reads while a query of the process runs; the cache
    // answers as it would.
    if (process.async_queries.load() > 0)
      srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 7065, kMsgRefusedDuringQuery);
    // In 64 bits because the sum can pass the 32-bit range: first 2147483647 with count 1 would
    // overflow. A negative count becomes 0 and leaves the range empty.
    const int64_t end = int64_t{first} + std::max(count, 0);
    int64_t next = first;
    if (count > 0) {
      // The client's calls from inside a replay may drop the cache or end
      // the page: each record is looked up afresh, its text held while it
      // is replayed.
      for (; next < end; ++next) {
        auto it = p->cache.records.find(static_cast<int32_t>(next));
        if (it == p->cache.records.end()) break;
        const std::shared_ptr<const std::vector<uint8_t>> bytes = it->second;
        // The client's stop counts as success, as it does for records from the server.
        if (!Replay(*bytes, proc, data)) return;
        // If the client ended the page during the replay, this raises 1/1033 instead of going on
        // with a freed page.
        p = PageOf(process, page);
      }
      // Everything came from the cache, so the server is not asked. An empty range does not get
      // here, and leaves the server to judge `first`.
      if (next == end) return;
    }
    RecordCollector collector;
    collector.cache = &p->cache;
    collector.proc = proc;
    collector.data = data;
    // The steps of a server call are written out here, because the result must be weighed against
    // what the collector saw before it may be raised.
    uint32_t cc = p->binder->infobase->change_counter;
    char err[kNfoErrorBytes] = {};
    const int32_t result = ApiOf(process, *p).Srv_ReadPageRecords(p->server, static_cast<int32_t>(next),
                                                                 static_cast<int32_t>(end - next), nullptr,
                                                                 &RecordCollector::Piece, &collector, &cc, err);
    // Done before any return or raise below, so that the counter is taken in whatever the outcome.
    Mgr_NoteCounter(*p->binder->infobase, cc);
    // Comes before the server's result, because after a failed replay the collector refuses pieces
    // and that result may only reflect the refusal.
    if (collector.failed) std::rethrow_exception(collector.failure);
    // The client's stop is no failure of the read, nor is the end of the
    // page after records that the cache gave.
    if (collector.stopped || (result == srv::kErrEndOfData && next > first)) return;
    // An end of data with nothing replayed from the cache is raised here. With records 10 to 12
    // cached on a page that ends there, a read of 5 from 10 succeeds with three records, while a
    // read from 13 gives 2.
    Mgr_CheckServer(result, err);
  });
}

int32_t Nfo_TagRecord(NfoPage page, int32_t flag, int32_t first, int32_t count) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    // The tags are the binder's: every page's records and counts show them.
    Mgr_DropPageCaches(*p->binder);
    PageCall(*p, [&](uint32_t* cc, char* err) { return ApiOf(process, *p).Srv_TagRecord(p->server, flag, first, count, cc, err); });
  });
}

int32_t Nfo_TagChildren(NfoPage page, int32_t index, int32_t flag) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    // Dropped before the call, so that even a call that fails leaves no answers from before it.
    Mgr_DropPageCaches(*p->binder);
    PageCall(*p, [&](uint32_t* cc, char* err) { return ApiOf(process, *p).Srv_TagChildren(p->server, index, flag, cc, err); });
  });
}

int32_t Nfo_AddChildren(NfoPage page, int32_t index, int32_t all_levels) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    // Only this page's cache goes, unlike the tag functions, which clear every page of the binder.
    p->cache = PageCache{};
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_AddChildren(p->server, index, all_levels, cc, err);
    });
  });
}

int32_t Nfo_RemoveChildren(NfoPage page, int32_t index) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    p->cache = PageCache{};
    PageCall(*p, [&](uint32_t* cc, char* err) { return ApiOf(process, *p).Srv_RemoveChildren(p->server, index, cc, err); });
  });
}

int32_t Nfo_LockPageRecords(NfoPage page, int32_t first, int32_t count) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    // Checked against the rights held for the infobase, so without the right the server is not
    // asked at all.
    if ((p->binder->infobase->access & kRightEditRecords) == 0)
      srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 7066, kMgrMsgNoChangeRight);
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_LockPageRecords(p->server, first, count, cc, err);
    });
  });
}

int32_t Nfo_LogPageRecords(NfoPage page, int32_t kind, int32_t first, int32_t count) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    // Neither the kind nor the range is checked here; the server judges them. The caches stay.
    PageCall(*p, [&](uint32_t* cc, char* err) {
      return ApiOf(process, *p).Srv_LogPageRecords(p->server, kind, first, count, cc, err);
    });
  });
}

}  // extern "C"

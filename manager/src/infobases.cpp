// Sessions, infobases, binders and pages of the manager, as far as opening
// an infobase and reading its pages' records needs them. Locations
// 7050-7079.
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/text/text_decoder.h"
#include "manager/locator.h"
#include "manager/src/manager_state.h"

using namespace kelto;
using namespace kelto::mgr;

namespace {

// The first plug that answers the locator's server part.
size_t PlugFor(ManagerProcess& process, const std::string& locator) {
  for (size_t i = 0; i < process.plugs.size(); ++i) {
    char name[api::kSrvServerNameBytes] = {};
    if (process.plugs[i]->api.Srv_GetFullServerName(locator.c_str(), name) == 0) return i;
  }
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 7050, kMsgServerUnavailable);
}

// The session's server session for the plug, made on first use; server
// sessions of other plugs that hold no infobase are released first.
api::SrvSession ServerSessionFor(ManagerProcess& process, Session& session, size_t plug) {
  auto in_use = [&](size_t p) {
    return std::any_of(session.infobases.begin(), session.infobases.end(),
                       [&](const auto& ib) { return ib->plug == p; });
  };
  for (auto it = session.servers.begin(); it != session.servers.end();) {
    if (it->plug != plug && !in_use(it->plug)) {
      process.plugs[it->plug]->api.Srv_DestroySession(it->server);
      it = session.servers.erase(it);
    } else {
      ++it;
    }
  }
  for (const ServerSession& s : session.servers)
    if (s.plug == plug) return s.server;
  const api::SrvApi& api = process.plugs[plug]->api;
  api::SrvSession server = nullptr;
  char err[kNfoErrorBytes] = {};
  Mgr_CheckServer(api.Srv_CreateSession(nullptr, nullptr, nullptr, &server, err), err);
  session.servers.push_back({plug, server});
  return server;
}

Page* PageOf(ManagerProcess& process, NfoPage page) {
  return Mgr_Object<Page>(process, page, MgrHandleKind::kPage);
}
const api::SrvApi& ApiOf(ManagerProcess& process, const Page& page) {
  return process.plugs[page.binder->infobase->plug]->api;
}

// Collects one record's encoded pieces, and replays each finished record
// through the decoder with element 0 after it.
struct RecordReplay {
  FIFPROC proc = nullptr;
  void* data = nullptr;
  std::vector<uint8_t> bytes;  // the record being collected
  bool stopped = false;        // the client answered 0
  bool failed = false;         // the text could not be decoded
  srv::ServerError failure;    // why, raised once the plug has returned

  static int32_t Piece(void* self_data, int32_t, const uint8_t* bytes, int32_t count) {
    auto& self = *static_cast<RecordReplay*>(self_data);
    if (self.stopped || self.failed) return 0;
    if (count > 0) {
      self.bytes.insert(self.bytes.end(), bytes, bytes + count);
      return 1;
    }
    // Nothing may be raised through the plug's frames.
    try {
      std::span<const uint8_t> piece(self.bytes);
      text::TextDecoder decoder(self.proc, self.data, text::TextChain(&piece, 1));
      self.bytes.clear();
      if (decoder.stopped() || self.proc(self.data, text::kFifRecordEnd, 0, 0) == 0)
        self.stopped = true;
    } catch (const srv::ServerError& e) {
      self.failure = e;
      self.failed = true;
      return 0;
    }
    return self.stopped ? 0 : 1;
  }
};

}  // namespace

extern "C" {

// ---- Sessions ----

int32_t Nfo_CreateSession(NfoSession* session) {
  return Mgr_Call([&](ManagerProcess& process) {
    Mgr_RequireArgument(session != nullptr);
    Session& created = *process.sessions.emplace_back(std::make_unique<Session>());
    try {
      created.handle = process.handles.Add(MgrHandleKind::kSession, &created);
    } catch (...) {
      process.sessions.pop_back();
      throw;
    }
    *session = reinterpret_cast<NfoSession>(created.handle);
  });
}

void Nfo_DestroySession(NfoSession session) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  api::ExportCall_Quiet([&] {
    auto* object = static_cast<Session*>(
        process->handles.Find(reinterpret_cast<uintptr_t>(session), MgrHandleKind::kSession));
    if (object != nullptr) Mgr_DestroySession(*process, object);
  });
}

NfoSession Nfo_GetInfobaseSession(NfoInfobase infobase) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return nullptr;
  auto* object = static_cast<Infobase*>(
      process->handles.Find(reinterpret_cast<uintptr_t>(infobase), MgrHandleKind::kInfobase));
  return object != nullptr ? reinterpret_cast<NfoSession>(object->session->handle) : nullptr;
}

// ---- Infobases ----

int32_t Nfo_OpenInfobaseA(NfoSession session, const char* name, NfoOpenOptions* options,
                          NfoInfobase* infobase) {
  return Mgr_Call([&](ManagerProcess& process) {
    Session* s = Mgr_Object<Session>(process, session, MgrHandleKind::kSession);
    Mgr_RequireArgument(name != nullptr && infobase != nullptr);
    NfoOpenOptions defaults{};
    defaults.size = sizeof(NfoOpenOptions);
    if (options == nullptr) options = &defaults;
    if (options->size != sizeof(NfoOpenOptions))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 7051, kMsgInvalidData);
    auto object = std::make_unique<Infobase>();
    object->session = s;
    object->locator = Locator_Resolve(name);
    object->plug = PlugFor(process, object->locator);
    api::SrvSession server = ServerSessionFor(process, *s, object->plug);
    const api::SrvApi& api = process.plugs[object->plug]->api;
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(api.Srv_OpenInfobase(server, object->locator.c_str(), options, object.get(),
                                         nullptr, nullptr, &object->access, &object->server,
                                         &object->change_counter, err),
                    err);
    // Owned from here on, so that a failure below closes it again.
    Infobase* opened = object.get();
    s->infobases.push_back(std::move(object));
    try {
      opened->handle = process.handles.Add(MgrHandleKind::kInfobase, opened);
    } catch (...) {
      Mgr_CloseInfobase(process, opened);
      throw;
    }
    *infobase = reinterpret_cast<NfoInfobase>(opened->handle);
  });
}

void Nfo_CloseInfobase(NfoInfobase infobase) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  api::ExportCall_Quiet([&] {
    auto* object = static_cast<Infobase*>(
        process->handles.Find(reinterpret_cast<uintptr_t>(infobase), MgrHandleKind::kInfobase));
    if (object != nullptr) Mgr_CloseInfobase(*process, object);
  });
}

int32_t Nfo_GetUILA(NfoInfobase infobase, char* locator) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* object = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    Mgr_RequireArgument(locator != nullptr);
    size_t n = std::min(object->locator.size(), kNfoLocatorBytes - 1);
    std::memcpy(locator, object->locator.data(), n);
    locator[n] = '\0';
  });
}

int32_t Nfo_GetOptionsA(NfoInfobase infobase, NfoCreateOptions* create, NfoOpenOptions* open) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* object = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    Mgr_RequireArgument((create == nullptr || create->size >= sizeof(NfoCreateOptions)) &&
                        (open == nullptr || open->size >= sizeof(NfoOpenOptions)));
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(process.plugs[object->plug]->api.Srv_GetOptions(object->server, create, open,
                                                                    &object->change_counter, err),
                    err);
  });
}

int32_t Nfo_GetLocaleA(NfoInfobase infobase, char* module, uint32_t* lcid, uint32_t) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* object = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    api::SrvInfoRecord info{};
    info.size = sizeof info;
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(
        process.plugs[object->plug]->api.Srv_GetInfo(object->server, &info, &object->change_counter, err), err);
    if (module != nullptr) {
      const size_t n = strnlen(info.module_name, sizeof info.module_name - 1);
      std::memcpy(module, info.module_name, n);
      module[n] = '\0';
    }
    if (lcid != nullptr) *lcid = info.lcid;
  });
}

int32_t Nfo_ReadPropertyA(NfoInfobase infobase, const tagNFOID* owner, int32_t kind, const char* name,
                          void* buffer, int32_t size, int32_t* length) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* object = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    Mgr_RequireArgument(name != nullptr && size >= 0 && (buffer != nullptr || size == 0));
    struct Copy {
      void* buffer;
      int32_t size;
      int32_t copied = 0;
      static int32_t Take(void* data, const tagNFOID*, int32_t, const char*, const void* value, int32_t n) {
        auto* self = static_cast<Copy*>(data);
        self->copied = std::clamp(n, 0, self->size);
        if (self->copied > 0) std::memcpy(self->buffer, value, static_cast<size_t>(self->copied));
        return 0;  // one property: stop
      }
    } copy{buffer, size};
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(process.plugs[object->plug]->api.Srv_ReadProperty(object->server, owner, kind, name, &Copy::Take,
                                                                      &copy, &object->change_counter, err),
                    err);
    if (length != nullptr) *length = copy.copied;
  });
}

// ---- Binders and pages ----

int32_t Nfo_CreateBinderA(NfoInfobase infobase, const char* query, int32_t count,
                          const char* const* descriptions, NfoPage* pages, NfoBinder* binder) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    Mgr_RequireArgument(binder != nullptr && count >= 0 &&
                        (count == 0 || (descriptions != nullptr && pages != nullptr)));
    auto object = std::make_unique<Binder>();
    object->infobase = ib;
    std::vector<api::SrvPage> server_pages(static_cast<size_t>(count));
    const api::SrvApi& api = process.plugs[ib->plug]->api;
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(
        api.Srv_CreateBinder(ib->server, query, count, descriptions, nullptr, nullptr,
                             server_pages.data(), &object->server, &ib->change_counter, err),
        err);
    // Owned from here on, so that a failure below destroys it again.
    Binder* made = object.get();
    ib->binders.push_back(std::move(object));
    try {
      for (api::SrvPage server_page : server_pages) {
        Page& page = *made->pages.emplace_back(std::make_unique<Page>());
        page.binder = made;
        page.server = server_page;
        page.handle = process.handles.Add(MgrHandleKind::kPage, &page);
      }
      made->handle = process.handles.Add(MgrHandleKind::kBinder, made);
    } catch (...) {
      Mgr_DestroyBinder(process, made);
      throw;
    }
    for (int32_t i = 0; i < count; ++i)
      pages[i] = reinterpret_cast<NfoPage>(made->pages[size_t(i)]->handle);
    *binder = reinterpret_cast<NfoBinder>(made->handle);
  });
}

void Nfo_DestroyBinder(NfoBinder binder) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  api::ExportCall_Quiet([&] {
    auto* object = static_cast<Binder*>(
        process->handles.Find(reinterpret_cast<uintptr_t>(binder), MgrHandleKind::kBinder));
    if (object != nullptr) Mgr_DestroyBinder(*process, object);
  });
}

int32_t Nfo_GetCount(NfoPage page, NfoCountRecord* count) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(count != nullptr);
    if (count->size != sizeof(NfoCountRecord))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 7052, kMsgInvalidData);
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(ApiOf(process, *p)
                        .Srv_GetCount(p->server, count, &p->binder->infobase->change_counter, err),
                    err);
  });
}

int32_t Nfo_ReadPageRecordsA(NfoPage page, int32_t first, int32_t count, FIFPROC proc, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Page* p = PageOf(process, page);
    Mgr_RequireArgument(proc != nullptr);
    if (first < 0)
      srv::ServerError_Throw(srv::kErrEndOfData, srv::kNoSysError, 7053, kMsgEndOfData);
    RecordReplay replay;
    replay.proc = proc;
    replay.data = data;
    char err[kNfoErrorBytes] = {};
    int32_t result =
        ApiOf(process, *p)
            .Srv_ReadPageRecords(p->server, first, count, nullptr, &RecordReplay::Piece, &replay,
                                 &p->binder->infobase->change_counter, err);
    if (replay.failed) throw replay.failure;
    // The client's stop is no failure of the read.
    if (!replay.stopped) Mgr_CheckServer(result, err);
  });
}

}  // extern "C"

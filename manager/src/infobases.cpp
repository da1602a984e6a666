// Sessions and infobases of the manager: opening, creating and closing,
// and what an infobase tells of itself (its information record is read once
// and kept until other users' changes arrive; its properties likewise).
// Locations 7050-7059.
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
  // The plugs are asked in their order, and 0 means that one takes the locator. The returned index
  // is kept as the infobase's plug and indexes process.plugs in every later server call, so the
  // entries must keep their places while infobases are open. The name itself is not used.
  for (size_t i = 0; i < process.plugs.size(); ++i) {
    char name[api::kSrvServerNameBytes] = {};
    if (process.plugs[i]->api.Srv_GetFullServerName(locator.c_str(), name) == 0) return i;
  }
  // Reached when no plug answered, an empty plug list included. The throw ends the export before a
  // server session is made.
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 7050, kMsgServerUnavailable);
}

// The session's server session for the plug, made on first use; server
// sessions of other plugs that hold no infobase are released first.
api::SrvSession ServerSessionFor(ManagerProcess& process, Session& session, size_t plug) {
  // Looks only at infobases the session already owns. One being opened or created joins that list
  // later, in Publish, so its plug would look idle here; that is why the loop below also spares
  // the plug asked for.
  auto in_use = [&](size_t p) {
    return std::any_of(session.infobases.begin(), session.infobases.end(),
                       [&](const auto& ib) { return ib->plug == p; });
  };
  // erase returns the entry after the removed one, so the iterator advances by hand only when
  // nothing was removed; otherwise an entry would be skipped.
  for (auto it = session.servers.begin(); it != session.servers.end();) {
    if (it->plug != plug && !in_use(it->plug)) {
      // The server session is ended while the entry still holds its handle. A later open through
      // that plug makes a new one.
      process.plugs[it->plug]->api.Srv_DestroySession(it->server);
      it = session.servers.erase(it);
    } else {
      ++it;
    }
  }
  // A new entry is added only after this search finds none, so a session holds at most one server
  // session for each plug, shared by its infobases there.
  for (const ServerSession& s : session.servers)
    if (s.plug == plug) return s.server;
  const api::SrvApi& api = process.plugs[plug]->api;
  api::SrvSession server = nullptr;
  char err[kNfoErrorBytes] = {};
  Mgr_CheckServer(api.Srv_CreateSession(nullptr, nullptr, nullptr, &server, err), err);
  // Recorded only after the check above, so a refused creation leaves no entry for the next call
  // to find.
  session.servers.push_back({plug, server});
  return server;
}

// For exports that report a failure: a handle that is not live ends the call by a throw, so the
// callers use the result without a null test.
Infobase* InfobaseOf(ManagerProcess& process, NfoInfobase infobase) {
  return Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
}

// The information record, read once and kept until the counter rises.
const api::SrvInfoRecord& InfoOf(ManagerProcess& process, Infobase& ib) {
  // The record is filled in a local and stored only after the call succeeded, so a failure leaves
  // the cache empty and the next caller asks again. The returned reference points into the cache:
  // it ends with the next info.reset() or Mgr_DropCaches, so use or copy it before another call
  // that may drop it.
  if (!ib.info) {
    api::SrvInfoRecord info{};
    info.size = sizeof info;
    Mgr_ServerCall(ib, [&](uint32_t* cc, char* err) { return Mgr_Api(process, ib).Srv_GetInfo(ib.server, &info, cc, err); });
    ib.info = info;
  }
  return *ib.info;
}

// Copies a fixed-size field that may lack a terminator, cutting it to fit and always terminating
// the result. out_size must be at least 1, since out_size - 1 would wrap at 0. With a field of
// "abcdef" and out_size 4, n is 3 and out receives "abc" and the terminator.
void CopyField(const char* field, size_t field_size, char* out, size_t out_size) {
  const size_t n = std::min(strnlen(field, field_size), out_size - 1);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Hands the server's new infobase out: owned by the session, with its handle
// and its information read; a failure to make the handle closes it again.
NfoInfobase Publish(ManagerProcess& process, Session& session, std::unique_ptr<Infobase> object) {
  // The plain pointer is taken before the move empties `object`. It stays good as the list grows,
  // because the list holds pointers and the infobase itself does not move.
  Infobase* opened = object.get();
  session.infobases.push_back(std::move(object));
  try {
    opened->handle = process.handles.Add(MgrHandleKind::kInfobase, opened);
  } catch (...) {
    // The session already owns the infobase at this point, so it is taken back through the
    // ordinary close and not just by dropping the pointer.
    Mgr_CloseInfobase(process, opened);
    throw;
  }
  // A server that cannot describe the infobase yet still opened it: the
  // calls that need the description ask again and report the failure.
  try {
    // Fills the cache early; the result is not needed here. Only a ServerError is swallowed, and
    // the cache then stays empty.
    InfoOf(process, *opened);
  } catch (const srv::ServerError&) {
  }
  return reinterpret_cast<NfoInfobase>(opened->handle);
}

// A value of the properties cache: kind, owner and name.
std::string PropertyKey(int32_t kind, const tagNFOID* owner, const char* name) {
  // The kind and the id go in as raw bytes of fixed size and the name comes last, so two different
  // triples cannot run together into one key. The string may hold zero bytes, hence the appends
  // with a length. A null owner gives the same key as an id of four zero words.
  std::string key(reinterpret_cast<const char*>(&kind), sizeof kind);
  tagNFOID id{};
  if (owner != nullptr) id = *owner;
  key.append(reinterpret_cast<const char*>(id.w), sizeof id.w);
  key += name;
  return key;
}

// Runs a query of the infobase that never fails to its caller: `fallback`
// for a handle that is not live or a failure (kept as the last error).
template <class T, class Body>
T Answer(NfoInfobase infobase, T fallback, Body&& body) {
  // The assignment inside the call happens only if the body returns. A throw, from the handle
  // lookup or from the body, leaves the fallback in place, and the result of Mgr_Call is dropped
  // on purpose.
  T value = fallback;
  Mgr_Call([&](ManagerProcess& process) { value = body(process, *InfobaseOf(process, infobase)); });
  return value;
}

}  // namespace

extern "C" {

// ---- Sessions ----

int32_t Nfo_CreateSession(NfoSession* session) {
  return Mgr_Call([&](ManagerProcess& process) {
    Mgr_RequireArgument(session != nullptr);
    // The session is held by pointer, so the address given to the handle table stays the same when
    // the list of sessions grows.
    Session& created = *process.sessions.emplace_back(std::make_unique<Session>());
    try {
      created.handle = process.handles.Add(MgrHandleKind::kSession, &created);
    } catch (...) {
      // The new session is still the last entry, so pop_back removes exactly that one, and no
      // session without a handle stays in the list.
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
    // A handle that is null or no longer live finds nothing, and the call does nothing. There is
    // no result through which to report it.
    auto* object = static_cast<Session*>(
        process->handles.Find(reinterpret_cast<uintptr_t>(session), MgrHandleKind::kSession));
    if (object != nullptr) Mgr_DestroySession(*process, object);
  });
}

// Answers from the handle table alone, without asking the server. A handle that is not live gives
// null, not an error.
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
    // The size must match exactly here, while the create options may be larger. The test comes
    // before any plug is asked, so a wrong structure has no effect on the session.
    if (options->size != sizeof(NfoOpenOptions))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 7051, kMsgInvalidData);
    // Owned locally until Publish: a failure in any step before that frees the object and leaves
    // the session's list of infobases as it was.
    auto object = std::make_unique<Infobase>();
    object->session = s;
    object->locator = Locator_Resolve(name);
    object->plug = PlugFor(process, object->locator);
    api::SrvSession server = ServerSessionFor(process, *s, object->plug);
    const api::SrvApi& api = process.plugs[object->plug]->api;
    char err[kNfoErrorBytes] = {};
    // The server is given the object's address before the session owns the object; moving the
    // unique_ptr in Publish does not change that address. The server fills in the access rights,
    // its own handle and the change counter, the value against which Mgr_NoteCounter later
    // measures a rise.
    Mgr_CheckServer(api.Srv_OpenInfobase(server, object->locator.c_str(), options, object.get(),
                                         nullptr, nullptr, &object->access, &object->server,
                                         &object->change_counter, err),
                    err);
    *infobase = Publish(process, *s, std::move(object));
  });
}

void Nfo_CloseInfobase(NfoInfobase infobase) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return;
  {
    // The inner block ends this depth before the delivery below. Mgr_DeliverEvents returns at once
    // while the depth is above 0, so without the block the close would hold back its own events.
    Mgr_ExportDepth depth;
    api::ExportCall_Quiet([&] {
      auto* object = static_cast<Infobase*>(
          process->handles.Find(reinterpret_cast<uintptr_t>(infobase), MgrHandleKind::kInfobase));
      if (object != nullptr) Mgr_CloseInfobase(*process, object);
    });
  }
  // Inside another export or a running handler this does nothing: the outer call or the delivery
  // loop takes the queue. An event whose infobase handle is no longer found is passed over there.
  Mgr_DeliverEvents(*process);
}

int32_t Nfo_GetUILA(NfoInfobase infobase, char* locator) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* object = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    Mgr_RequireArgument(locator != nullptr);
    // The caller's buffer must have room for kNfoLocatorBytes. A longer locator is cut without an
    // error, leaving one byte for the terminator.
    size_t n = std::min(object->locator.size(), kNfoLocatorBytes - 1);
    std::memcpy(locator, object->locator.data(), n);
    locator[n] = '\0';
  });
}

int32_t Nfo_GetOptionsA(NfoInfobase infobase, NfoCreateOptions* create, NfoOpenOptions* open) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* object = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    // Either structure may be null and is then passed on as null. One that is given must state at
    // least the size known here, since the server writes into it.
    Mgr_RequireArgument((create == nullptr || create->size >= sizeof(NfoCreateOptions)) &&
                        (open == nullptr || open->size >= sizeof(NfoOpenOptions)));
    Mgr_ServerCall(*object, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *object).Srv_GetOptions(object->server, create, open, cc, err);
    });
  });
}

int32_t Nfo_GetLocaleA(NfoInfobase infobase, char* module, uint32_t* lcid, uint32_t) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* object = Mgr_Object<Infobase>(process, infobase, MgrHandleKind::kInfobase);
    // A copy, not a reference into the cache, so the fields stay valid whatever happens to the
    // kept record.
    const api::SrvInfoRecord info = InfoOf(process, *object);
    if (module != nullptr) {
      // Stops one byte short of the field's size, so a buffer as large as the field also has room
      // for the terminator.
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
    // A null buffer is accepted only with size 0. Such a call still reads the property into the
    // cache.
    Mgr_RequireArgument(name != nullptr && size >= 0 && (buffer != nullptr || size == 0));
    const std::string key = PropertyKey(kind, owner, name);
    auto cached = object->properties.find(key);
    if (cached == object->properties.end()) {
      // The server hands the value over through a callback, so the bytes are copied during it. A
      // property with no bytes leaves the vector empty, and that empty value is cached like any
      // other.
      struct Copy {
        std::vector<uint8_t> value;
        static int32_t Take(void* data, const tagNFOID*, int32_t, const char*, const void* value, int32_t n) {
          auto* self = static_cast<Copy*>(data);
          if (n > 0) self->value.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + n);
          return 0;  // one property: stop
        }
      } copy;
      // Starts at the known counter, so a server that leaves it alone reports no change.
      uint32_t cc = object->change_counter;
      char err[kNfoErrorBytes] = {};
      const int32_t result =
          Mgr_Api(process, *object).Srv_ReadProperty(object->server, owner, kind, name, &Copy::Take, &copy, &cc, err);
      // Must come before the emplace below: a risen counter clears the properties, which would
      // remove the new value and leave `cached` pointing at nothing. It also comes before the
      // check, so a rise is noted even when the read itself failed.
      Mgr_NoteCounter(*object, cc);
      Mgr_CheckServer(result, err);
      cached = object->properties.emplace(key, std::move(copy.value)).first;
    }
    // length reports the bytes copied, not the full size of the value. With 10 bytes cached and
    // size 4, four bytes are copied and length is 4; with size 0 it is 0.
    const int32_t copied = std::min<int32_t>(size, static_cast<int32_t>(cached->second.size()));
    if (copied > 0) std::memcpy(buffer, cached->second.data(), static_cast<size_t>(copied));
    if (length != nullptr) *length = copied;
  });
}

int32_t Nfo_CreateInfobaseA(NfoSession session, const char* name, const NfoCreateOptions* options,
                            NfoInfobase* infobase) {
  return Mgr_Call([&](ManagerProcess& process) {
    Session* s = Mgr_Object<Session>(process, session, MgrHandleKind::kSession);
    Mgr_RequireArgument(name != nullptr && infobase != nullptr);
    // Null options are allowed and reach the server as null. A larger structure is accepted, but
    // only the part known here is copied, which is why copy.size is set anew.
    if (options != nullptr && options->size < sizeof(NfoCreateOptions))
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 7055, kMsgInvalidData);
    auto object = std::make_unique<Infobase>();
    object->session = s;
    object->locator = Locator_Resolve(name);
    object->plug = PlugFor(process, object->locator);
    // The master of a shadow is the client's handle: the server gets its own,
    // and making a shadow takes the master's right to.
    NfoCreateOptions copy{};
    if (options != nullptr) {
      copy = *options;
      copy.size = sizeof copy;
      if (options->master != nullptr) {
        // A master handle that is not live throws here, before the server is asked to create
        // anything.
        Infobase* master = InfobaseOf(process, static_cast<NfoInfobase>(options->master));
        // The master must be on the same plug because its server handle, put into the copy below,
        // means something only to the server that gave it. The caller's own options are left
        // unchanged.
        if ((master->access & 0x80000) == 0 || master->plug != object->plug)
          srv::ServerError_Throw(srv::kErrRefused, srv::kNoSysError, 7056, kMgrMsgNoChangeRight);
        copy.master = master->server;
      }
    }
    // Made only after the options and the master have passed their checks, so a refusal there
    // neither creates nor releases a server session.
    api::SrvSession server = ServerSessionFor(process, *s, object->plug);
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(Mgr_Api(process, *object)
                        .Srv_CreateInfobase(server, object->locator.c_str(), options != nullptr ? &copy : nullptr,
                                            nullptr, nullptr, &object->access, &object->server,
                                            &object->change_counter, err),
                    err);
    *infobase = Publish(process, *s, std::move(object));
  });
}

int32_t Nfo_CommitA(NfoInfobase infobase, NfoProgressProc progress, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    // The counter is handled by hand here, since the commit's own step must be told apart from the
    // steps of others.
    uint32_t cc = ib->change_counter;
    char err[kNfoErrorBytes] = {};
    const int32_t result = Mgr_Api(process, *ib).Srv_Commit(ib->server, progress, data, &cc, err);
    // The commit counts once: more than that means other users' commits
    // were taken in with it.
    if (result == 0 && cc == ib->change_counter + 1) {
      // With a counter of 7, an answer of 8 is this commit alone: the counter is taken over and
      // the caches dropped, but no changed event is raised. An answer of 9 goes to
      // Mgr_NoteCounter, which drops the caches and raises that event too.
      ib->change_counter = cc;
      Mgr_DropCaches(*ib);
    } else {
      // Also the way for a failed commit, whose counter may still have moved. An unchanged counter
      // does nothing here.
      Mgr_NoteCounter(*ib, cc);
    }
    Mgr_CheckServer(result, err);
    // Needed when the counter did not move: Mgr_NoteCounter then keeps the record, whose modified
    // mark may be out of date after the commit.
    ib->info.reset();
    // Reached only by a commit that succeeded. The event is queued, behind any changed event from
    // above, and reaches the handlers once the outermost export is ending.
    Mgr_RaiseEvent(*ib, kNfoEventCommitted, nullptr, 0);
  });
}

int32_t Nfo_RefreshInfobase(NfoInfobase infobase) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_ServerCall(*ib, [&](uint32_t* cc, char* err) { return Mgr_Api(process, *ib).Srv_RefreshInfobase(ib->server, cc, err); });
  });
}

int32_t Nfo_IsModified(NfoInfobase infobase) {
  return Answer<int32_t>(infobase, 0, [](ManagerProcess& process, Infobase& ib) {
    // The client's own changes move no counter: asked each time.
    ib.info.reset();
    return InfoOf(process, ib).modified != 0 ? 1 : 0;
  });
}

// Unlike Nfo_IsModified, this keeps the answer apart from the result, so a caller can tell "not
// writeable" from a failed call. On failure the output is left as it was.
int32_t Nfo_IsWriteable(NfoInfobase infobase, int32_t* writeable) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_RequireArgument(writeable != nullptr);
    *writeable = InfoOf(process, *ib).writeable != 0 ? 1 : 0;
  });
}

int32_t Nfo_IsOpenedAsOwner(NfoInfobase infobase, int32_t* owner) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_RequireArgument(owner != nullptr);
    *owner = InfoOf(process, *ib).owner != 0 ? 1 : 0;
  });
}

uint32_t Nfo_GetSecurity(NfoInfobase infobase) {
  ManagerProcess* process = Mgr_Process();
  if (process == nullptr) return 0;
  auto* ib = static_cast<Infobase*>(
      process->handles.Find(reinterpret_cast<uintptr_t>(infobase), MgrHandleKind::kInfobase));
  // The rights are those the server gave at opening or creation, cut to the mask, and no server
  // call is made. A handle that is not live gives 0, the same answer as no rights.
  return ib != nullptr ? ib->access & api::kSrvRightsMask : 0;
}

int32_t Nfo_GetInfobaseVersion(NfoInfobase infobase) {
  // 0 stands for a failure, so it is not to be read as a format.
  return Answer<int32_t>(infobase, 0, [](ManagerProcess& process, Infobase& ib) {
    return static_cast<int32_t>(InfoOf(process, ib).format);
  });
}

int32_t Nfo_GetID(NfoInfobase infobase, tagNFOID* id) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_RequireArgument(id != nullptr);
    const api::SrvInfoRecord& info = InfoOf(process, *ib);
    // Ties the block's size to that of the words the loop fills, four bytes to each. The bytes 78
    // 56 34 12 give the word 0x12345678 on a host of either byte order, because the word is built
    // by shifts and not by a copy. Each byte is widened first so that the shift by 24 stays
    // unsigned.
    static_assert(sizeof info.identity == sizeof id->w);
    // The identity block is stored little-endian, as the id's words are.
    for (size_t i = 0; i < 4; ++i)
      id->w[i] = uint32_t(info.identity[4 * i]) | uint32_t(info.identity[4 * i + 1]) << 8 |
                 uint32_t(info.identity[4 * i + 2]) << 16 | uint32_t(info.identity[4 * i + 3]) << 24;
  });
}

int32_t Nfo_GetMasterUILA(void*, NfoInfobase infobase, char* locator) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_RequireArgument(locator != nullptr);
    const api::SrvInfoRecord& info = InfoOf(process, *ib);
    // Cleared first, so an infobase without a master gives an empty string and success, not an
    // error.
    locator[0] = '\0';
    if (info.master_file_name[0] == '\0') return;
    // The stored name has no server part, so the local server's is put before it: "a.nfo" becomes
    // "<.//>a.nfo". strnlen keeps the read inside a field that has no terminator.
    const std::string text = "<.//>" + std::string(info.master_file_name, strnlen(info.master_file_name, sizeof info.master_file_name));
    CopyField(text.data(), text.size(), locator, kNfoLocatorBytes);
  });
}

int32_t Nfo_GetRevDateA(NfoInfobase infobase, char* date) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_RequireArgument(date != nullptr);
    const api::SrvInfoRecord& info = InfoOf(process, *ib);
    // The caller's buffer must be as large as the record's field. A field filled to its last byte
    // loses that byte to the terminator.
    CopyField(info.revision_date, sizeof info.revision_date, date, sizeof info.revision_date);
  });
}

int32_t Nfo_GetDefPartitionID(NfoInfobase infobase, tagNFOID* level) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_RequireArgument(level != nullptr);
    const tagNFOID id = InfoOf(process, *ib).default_partition;
    // The OR is 0 only when all four words are, which is taken as no default being set. The caller
    // then gets an error and its output is not touched.
    if ((id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0)
      srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 7057, kMsgEndOfData);
    *level = id;
  });
}

int32_t Nfo_SetDefPartitionID(NfoInfobase infobase, const tagNFOID* level) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    char err[kNfoErrorBytes] = {};
    const int32_t result = Mgr_Api(process, *ib).Srv_SetInfo(ib->server, level, nullptr, err);
    // Dropped before the check, so the next reader asks the server again whether or not the change
    // was accepted. This call reports no counter that could do it.
    ib->info.reset();
    Mgr_CheckServer(result, err);
  });
}

int32_t Nfo_ChangePassPhraseA(NfoInfobase infobase, const char* old_phrase, const char* new_phrase) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_ServerCall(*ib, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *ib).Srv_ChangePassPhrase(ib->server, old_phrase, new_phrase, cc, err);
    });
    // The kept record is dropped whatever the counter did, so what the infobase tells of itself is
    // read anew after the change.
    ib->info.reset();
  });
}

int32_t Nfo_UpdateIndexA(NfoInfobase infobase, NfoProgressProc progress, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    Mgr_ServerCall(*ib, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *ib).Srv_UpdateIndex(ib->server, progress, data, cc, err);
    });
    // Dropped even if the counter did not rise. Mgr_DropCaches raises no event by itself, so the
    // handlers are not told by this line.
    Mgr_DropCaches(*ib);
  });
}

int32_t Nfo_IsReconcileNeeded(NfoInfobase infobase) {
  return Answer<int32_t>(infobase, 0, [](ManagerProcess& process, Infobase& ib) {
    // Answered from the kept record, unlike Nfo_IsModified, so it can be as old as the last time
    // the caches were dropped.
    return InfoOf(process, ib).reconcile_needed != 0 ? 1 : 0;
  });
}

int32_t Nfo_ReconcileShadowA(NfoInfobase shadow, int32_t mode, int32_t options, NfoReconcileProgressProc progress,
                             void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, shadow);
    Mgr_ServerCall(*ib, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *ib).Srv_ReconcileShadow(ib->server, mode, options, progress, data, cc, err);
    });
    // The kept record holds the reconcile_needed mark, so without this Nfo_IsReconcileNeeded could
    // go on giving its answer from before the call.
    Mgr_DropCaches(*ib);
  });
}

int32_t Nfo_OptimizeA(NfoInfobase infobase, const char* output, const NfoOptimizeOptions* options,
                      NfoProgressProc progress, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    // Only the output name is checked here. The options and the progress procedure go to the
    // server as they come, null included.
    Mgr_RequireArgument(output != nullptr);
    Mgr_ServerCall(*ib, [&](uint32_t* cc, char* err) {
      return Mgr_Api(process, *ib).Srv_Optimize(ib->server, output, options, progress, data, cc, err);
    });
  });
}

int32_t Nfo_Confirm(NfoInfobase infobase, int32_t mode, NfoConfirmProc progress, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Infobase* ib = InfobaseOf(process, infobase);
    char err[kNfoErrorBytes] = {};
    // Null is passed in the counter's place, so this call never moves the change counter or drops
    // a cache.
    Mgr_CheckServer(Mgr_Api(process, *ib).Srv_Confirm(ib->server, mode, progress, data, nullptr, err), err);
  });
}

int32_t Nfo_GetFileVersionA(NfoSession session, const char* file) {
  int32_t version = 0;
  const int32_t result = Mgr_Call([&](ManagerProcess& process) {
    // Called only for its check: a session handle that is not live throws. The object is not
    // needed, because the file's version is asked without a server session.
    Mgr_Object<Session>(process, session, MgrHandleKind::kSession);
    Mgr_RequireArgument(file != nullptr);
    const std::string locator = Locator_Resolve(file);
    const size_t plug = PlugFor(process, locator);
    char err[kNfoErrorBytes] = {};
    const int32_t answer = process.plugs[plug]->api.Srv_GetFileVersion(nullptr, locator.c_str(), err);
    // Versions of files start at 0x300; below are the classes of failures.
    if (answer < 0x100) Mgr_CheckServer(answer, err);
    version = answer;
  });
  // One number carries both answers. A failure of the call is returned as its own code; otherwise
  // the version is, and the caller tells them apart by range, 0x300 being a version and values
  // below 0x100 failures.
  return result != 0 ? result : version;
}

int32_t Nfo_EnumLanguageModulesA(NfoSession session, const char* server, NfoNameProc proc, void* data) {
  return Mgr_Call([&](ManagerProcess& process) {
    Session* s = Mgr_Object<Session>(process, session, MgrHandleKind::kSession);
    Mgr_RequireArgument(proc != nullptr);
    // "<.>" names the local server as "<.//>" does.
    std::string locator = server != nullptr && std::string_view(server) != "<.>" ? server : "<.//>";
    // A plain name is taken as lying on the local server: "abc" becomes "<.//>abc", and an empty
    // string becomes "<.//>". Text that already begins with "<" is left as it is.
    if (locator.empty() || locator[0] != '<') locator = "<.//>" + locator;
    const size_t plug = PlugFor(process, locator);
    // The enumeration needs a server session but no infobase. Getting one may release idle server
    // sessions of other plugs, as an open does, and the one made here stays with the session for
    // later calls.
    api::SrvSession server_session = ServerSessionFor(process, *s, plug);
    char err[kNfoErrorBytes] = {};
    Mgr_CheckServer(process.plugs[plug]->api.Srv_EnumLanguageModules(server_session, proc, data, err), err);
  });
}

}  // extern "C"

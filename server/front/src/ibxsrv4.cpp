// IbxSrv4: the library frame, the servers behind the front, sessions, and
// the calls that name a file (the choice of server by file version, open,
// create, destroy, pass-phrase checks). Locations 6020-6059.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/srvutil/server_name.h"
#include "platform/sys/module.h"
#include "platform/sys/text1252.h"
#include "server/api/shell/registry_list.h"
#include "server/api/shell/shell.h"
#include "server/front/front.h"
#include "server/front/name_resolver.h"
#include "server/front/src/front_state.h"

namespace kelto::front {

namespace {

using api::SrvHandleKind;

// Carries the language from Srv_Initialize to FirstInitialize, which takes no arguments. Being per
// thread, a value set by another thread's Srv_Initialize cannot overwrite it in between.
thread_local uint32_t t_initialize_language = 0;  // of the Srv_Initialize running here
thread_local int t_depth = 0;                     // front exports running on this thread
// Objects whose handles have ended but which a frame on this thread may still refer to. Only the
// owning thread touches the list, so it needs no lock.
thread_local std::vector<std::unique_ptr<Wrapped>> t_retired;

void FirstInitialize() {
  // The front tells no log driver anything: the servers behind it do, and
  // they load the drivers themselves.
  if (api::ShellProcess* process = api::Shell_Process()) process->drivers.Unload();
  // Servers_Load hands this value to each server's Srv_Initialize later, so it has to be set
  // before the first call that loads them.
  Front().language = t_initialize_language;
}

void CloseSession(Session& session);

// Closes the remaining sessions before the servers are unloaded, because closing them calls into
// the server modules. The reverse order would leave CloseSession calling code that is gone.
void LastTerminate() {
  // Declared first and so destroyed last: sessions retired below stay allocated at least until the
  // servers are unloaded.
  FrontDepth depth;
  FrontState& state = Front();
  std::vector<Session*> open;
  {
    // The pointers are copied because CloseSession erases from state.sessions, which would break a
    // loop running over that vector. The copy also lets the lock go before the servers are called.
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    for (auto& s : state.sessions) open.push_back(s.get());
  }
  for (Session* s : open) CloseSession(*s);
  Servers_Unload(state);
}

constexpr api::ShellDefinition kDefinition{nullptr, &FirstInitialize, &LastTerminate};
// The initializer registers the definition while the module's static objects are being set up,
// ahead of the exports that rely on it.
const bool g_defined = api::Shell_Define(&kDefinition);

// Value names compare without regard to case, so that the order does not
// depend on how a name was spelt when registered.
bool NameBefore(const api::RegistryEntry& a, const api::RegistryEntry& b) {
  // The common length is compared first, and on a tie the shorter name wins. The order is by
  // character and not by number: "10:" comes before "2:", and also before "1:", since '0' sorts
  // below ':'.
  const size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = sys::Upper1252(static_cast<unsigned char>(a.name[i]));
    const unsigned char y = sys::Upper1252(static_cast<unsigned char>(b.name[i]));
    if (x != y) return x < y;
  }
  return a.name.size() < b.name.size();
}

// The lookup function given to SrvApi_Bind. The context must be the server's own ServerModule, as
// it is cast back without a check.
void* Lookup(void* context, const char* name) {
  return srv::ServerModule_GetProcRaw(static_cast<srv::ServerModule*>(context), name);
}

// Raises a server's failure again with its class and text unchanged (the
// text carries its suffix already).
[[noreturn]] void PassOn(int32_t error_class, const char* text) {
  // The text goes in as an argument and not as the format, so a percent sign inside a server's
  // message is not taken for an insert.
  srv::ServerError_ThrowText(error_class, srv::kNoSysError, 6020, "%1!s!", text);
}

// The result of Choose: the index in FrontState::servers, and the version that server answered for
// the file.
struct Choice {
  size_t server = 0;
  int32_t version = 0;
};

// The first server that answers a version for the file; the first
// failure passed on when none does.
Choice Choose(FrontState& state, const std::string& path) {
  // An answer has three meanings here: kLowestFileVersion or more is a version and ends the
  // search, zero is passed over, and any other value is an error class. If server 0 fails and
  // server 1 answers a version, the failure is forgotten. If server 1 answers zero or fails too,
  // server 0's failure is raised.
  int32_t failed = 0;
  char failure[api::kSrvErrorBytes] = {};
  for (size_t i = 0; i < state.servers.size(); ++i) {
    char err[api::kSrvErrorBytes] = {};
    const int32_t answer = state.servers[i]->api.Srv_GetFileVersion(nullptr, path.c_str(), err);
    if (answer >= kLowestFileVersion) return {i, answer};
    if (failed == 0 && answer != 0) {
      failed = answer;
      std::memcpy(failure, err, sizeof failure);
      // Ends the copy whatever the server wrote, since PassOn reads it as a C string.
      failure[sizeof failure - 1] = '\0';
    }
  }
  if (failed != 0) PassOn(failed, failure);
  // Reached only when every server answered zero, so there is no server text to pass on and the
  // front raises its own error with the path.
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 6021, kMsgNameNotFound, path);
}

// The session's session with the server, made on first use. Making one
// calls nothing back, so it happens under the lock.
api::SrvSession InnerSession(FrontState& state, Session& session, size_t server) {
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  // A session can be created before any server is loaded, so its list starts empty and is grown
  // here to one slot per server. The caller must have run Servers_Load, or the index below is out
  // of range.
  if (session.inner_sessions.size() < state.servers.size())
    session.inner_sessions.resize(state.servers.size(), nullptr);
  api::SrvSession& inner = session.inner_sessions[server];
  if (inner == nullptr) {
    char err[api::kSrvErrorBytes] = {};
    // The new session is stored only after success. A failed attempt leaves the slot null, and the
    // next call tries again.
    api::SrvSession made = nullptr;
    const int32_t result =
        state.servers[server]->api.Srv_CreateSession(nullptr, nullptr, nullptr, &made, err);
    if (result != 0) PassOn(result, err);
    inner = made;
  }
  return inner;
}

// Closes what the session holds in the servers and ends its handles.
void CloseSession(Session& session) {
  FrontState& state = Front();
  // The infobases are collected first because Front_DropInfobase takes each one out of
  // session.infobases, and because the server's close below runs without the lock.
  std::vector<Infobase*> open;
  {
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    for (auto& ib : session.infobases) open.push_back(ib.get());
  }
  for (Infobase* ib : open) {
    // The server closes first, while the front's object still holds the inner handle and the
    // MasterSearch the server was given. Only then does the object leave the tree.
    Servers_Api(ib->server).Srv_CloseInfobase(static_cast<api::SrvInfobase>(ib->inner));
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    Front_DropInfobase(*ib);
  }
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  // The slot number is the server index. The servers' sessions go after all the infobases that
  // were opened in them.
  for (size_t i = 0; i < session.inner_sessions.size(); ++i)
    if (session.inner_sessions[i] != nullptr)
      state.servers[i]->api.Srv_DestroySession(session.inner_sessions[i]);
  session.inner_sessions.clear();
  Front_EndHandle(session);
  auto it = std::find_if(state.sessions.begin(), state.sessions.end(),
                         [&](const auto& s) { return s.get() == &session; });
  if (it != state.sessions.end()) {
    // The caller still holds a reference to this session, so it is retired and not simply erased.
    // This relies on a FrontDepth being active in the caller, as in Srv_DestroySession and
    // LastTerminate; without one, Front_Retire would free the session at once. The erase then
    // removes an empty slot.
    Front_Retire(std::move(*it));
    state.sessions.erase(it);
  }
}

// The master search given to a server's open: the front's resolution of the
// master's name (then of its last part alone, for a name from another
// machine), then the client's own candidates.
int32_t SearchMaster(void* user, const api::tagNFOID* master_id, const char* master_name,
                     int32_t candidate, char* out_path, int32_t request) {
  // The candidate list is built anew on each call and nothing is kept between calls. The numbering
  // therefore holds as long as the names resolve the same way throughout one search.
  auto* search = static_cast<MasterSearch*>(user);
  std::vector<std::string> found;
  if (master_name != nullptr && out_path != nullptr) {
    const std::string_view name(master_name, strnlen(master_name, kMaxNameBytes));
    const size_t slash = name.find_last_of("/\\");
    // For "//host/dir/a.nfo" this tries the whole name and then "a.nfo". A name without a slash or
    // backslash is tried twice, and the duplicate check below drops the second hit.
    for (std::string_view n : {name, slash == name.npos ? name : name.substr(slash + 1)}) {
      try {
        std::string path = Names_Resolve(n);
        if (path.size() < api::kSrvPathBytes &&
            std::find(found.begin(), found.end(), path) == found.end())
          found.push_back(std::move(path));
      } catch (...) {
        // Not found by the front: the client may know it.
      }
    }
  }
  // Candidates count from zero, with the front's own first. The copy fits a buffer of
  // kSrvPathBytes, because longer paths were not added to the list.
  if (candidate >= 0 && static_cast<size_t>(candidate) < found.size()) {
    const std::string& path = found[static_cast<size_t>(candidate)];
    std::memcpy(out_path, path.c_str(), path.size() + 1);
    return 0;
  }
  // With no client search, 1 tells the server that there is no such candidate.
  if (search == nullptr || search->proc == nullptr) return 1;
  // The client sees its own numbering from zero. If the front found two paths, candidates 0 and 1
  // are answered above and candidate 2 reaches the client as 0. With none found the number passes
  // unchanged.
  return search->proc(search->data, master_id, master_name,
                      candidate - static_cast<int32_t>(found.size()), out_path, request);
}

// Wraps a server's new infobase handle and gives it to the session; a
// failure closes it in the server again.
void AddInfobase(FrontState& state, Session& session, std::unique_ptr<Infobase> object,
                 api::SrvInfobase* out) {
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  try {
    // If no handle can be given, the client could never close the infobase, so it is closed in the
    // server before the exception goes on.
    Front_AddHandle(*object);
  } catch (...) {
    Servers_Api(object->server).Srv_CloseInfobase(static_cast<api::SrvInfobase>(object->inner));
    throw;
  }
  *out = reinterpret_cast<api::SrvInfobase>(object->handle);
  // From here the session owns the object. Moving the unique_ptr does not move the Infobase or its
  // MasterSearch, so the pointer the server received at open stays good.
  session.infobases.push_back(std::move(object));
}

// Shared by both open exports. Steps depend on each other: servers are loaded, the name is
// resolved, a server is chosen by the file's version, and the session with that server is made on
// demand before the open itself.
int32_t OpenInfobase(api::SrvSession session, const char* file, api::SrvOpenOptions* options,
                     void* client, api::SrvOpenProc open_proc, void* open_data, uint32_t* access,
                     api::SrvInfobase* infobase, void* reserved8, uint32_t* cc, char* err) {
  // Two results are kept apart: frame is a failure raised inside the front, result is the server's
  // own answer. The front's failure wins, since the server may then not have been called at all.
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Session& owner = *Front_Object<Session>(session, SrvHandleKind::kSession);
    if (file == nullptr || infobase == nullptr) Front_BadArgument(6022);
    FrontState& state = Front();
    Servers_Load(state);
    const std::string path = Names_Resolve(file);
    const Choice choice = Choose(state, path);
    const api::SrvSession inner_session = InnerSession(state, owner, choice.server);
    auto object = std::make_unique<Infobase>();
    object->kind = SrvHandleKind::kInfobase;
    object->server = choice.server;
    object->session = &owner;
    // Allocated on its own because the server gets its address as callback data. It always exists,
    // even with a null client procedure, so that SearchMaster can still offer the front's
    // candidates.
    object->search = std::make_unique<MasterSearch>(MasterSearch{open_proc, open_data});
    const api::SrvApi& api = Servers_Api(choice.server);
    api::SrvInfobase inner = nullptr;
    result = api.Srv_OpenInfobaseEx(inner_session, path.c_str(), options, client, &SearchMaster,
                                    object->search.get(), access, &inner, reserved8, cc, err);
    if (result == srv::kErrNotSupported) {
      // A server without the extended open.
      result = api.Srv_OpenInfobase(inner_session, path.c_str(), options, client, &SearchMaster,
                                    object->search.get(), access, &inner, cc, err);
    }
    // On failure the object and its MasterSearch are freed on the way out; no handle was given and
    // the session is unchanged.
    if (result != 0) return;
    object->inner = inner;
    AddInfobase(state, owner, std::move(object), infobase);
  });
  return frame != 0 ? frame : result;
}

// The session and file of a call that names a file: the server chosen for
// it and the session with that server.
struct FileCall {
  std::string path;
  size_t server = 0;
  api::SrvSession inner = nullptr;
};
// The common start of the calls that work on a file without opening it. It checks the session and
// name, loads the servers, and picks the server by file version, so a file no server recognises
// raises here and the call itself is never made.
FileCall ForFile(api::SrvSession session, const char* file, bool search) {
  Session& owner = *Front_Object<Session>(session, SrvHandleKind::kSession);
  if (file == nullptr) Front_BadArgument(6023);
  FrontState& state = Front();
  Servers_Load(state);
  FileCall call;
  // With search true the name goes through Names_Resolve, as for an open; otherwise through
  // Names_ResolvePath.
  call.path = search ? Names_Resolve(file) : Names_ResolvePath(file);
  call.server = Choose(state, call.path).server;
  call.inner = InnerSession(state, owner, call.server);
  return call;
}

}  // namespace

// ---- The frame ----

FrontState& Front() {
  // Never destroyed: servers may still call back while the process ends.
  static FrontState* state = new FrontState;
  return *state;
}

FrontDepth::FrontDepth() { ++t_depth; }

FrontDepth::~FrontDepth() {
  if (--t_depth == 0 && !t_retired.empty()) {
    // The list is moved out before anything is freed, so the destructors run against an empty
    // t_retired and cannot disturb a vector being destroyed. An object retired by one of them is
    // freed directly, as the depth is already zero.
    std::vector<std::unique_ptr<Wrapped>> done = std::move(t_retired);
    t_retired.clear();
  }
}

void Front_Retire(std::unique_ptr<Wrapped> object) {
  // Retiring keeps the object's memory but not its handle: ending the handle is a separate step
  // for the caller.
  if (t_depth > 0) t_retired.push_back(std::move(object));
  // else: freed here, nobody's stack can hold it.
}

// The location tells the failing checks apart, as they all raise the same class and message.
void Front_BadArgument(uint32_t location) {
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgInvalidArgument);
}

// ---- Servers ----

void Servers_Load(FrontState& state) {
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  if (!state.servers_loaded) {
    // Set before the work, so a failed load is not repeated on each call. The saved failure is
    // raised again until Servers_Unload resets the state.
    state.servers_loaded = true;
    std::vector<api::RegistryEntry> entries = api::RegistryList_Read(kServersKey);
    // The sort decides precedence: Choose takes the first server that knows a file, and a create
    // goes to the first that supports it. Equal names keep their registry order. The entry's name
    // serves only for sorting, its data is the module to load.
    std::stable_sort(entries.begin(), entries.end(), NameBefore);
    // Used when nothing is registered. Being written in sorted order, the pair needs no sorting
    // after this line.
    if (entries.empty()) entries = {{"1:", "KtSrv4"}, {"2:", "KtSrv3"}};
    const api::ShellProcess* process = api::Shell_Process();
    for (const api::RegistryEntry& entry : entries) {
      auto server = std::make_unique<Server>();
      server->name = entry.data;
      char err[api::kSrvErrorBytes] = {};
      int32_t result = api::ExportCall(err, [&] {
        srv::ServerModule_Load(&server->module, server->name,
                               process != nullptr ? &process->own_module : nullptr, true);
        // A non-null answer from the bind means the module lacks something the front needs. It is
        // then refused whole, so a server in the list has its calls bound.
        if (api::SrvApi_Bind(&server->api, &Lookup, &server->module) != nullptr)
          srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 6024, kMsgInvalidPlug,
                                 server->name);
      });
      // A server that lets an exception out of its start is answered while
      // it is still loaded.
      if (result == 0) {
        // started is the server's own answer, while result tells whether the call itself failed.
        // The answer counts only if the call came back normally.
        int32_t started = 0;
        result = api::ExportCall(
            err, [&] { started = server->api.Srv_Initialize(state.language, err); });
        if (result == 0) result = started;
      }
      if (result != 0) {
        srv::ServerModule_Free(&server->module);
        // Only the first failure is kept, and it matters only if no server starts. With one failed
        // and one running, the front works with the one and says nothing of the other.
        if (state.load_class == 0) {
          state.load_class = result;
          state.load_text = err;
        }
        continue;
      }
      server->initialized = true;
      // Only servers that started get an index, so with the first of two failing, the second
      // becomes server 0. The elements are pointers, so a reference to a server's api survives
      // later growth of the vector.
      state.servers.push_back(std::move(server));
    }
  }
  if (state.servers.empty()) {
    if (state.load_class != 0) PassOn(state.load_class, state.load_text.c_str());
    srv::ServerError_Throw(srv::kErrInitFailed, srv::kNoSysError, 6025, kMsgServerUnavailable);
  }
}

void Servers_Unload(FrontState& state) {
  std::lock_guard<std::recursive_mutex> hold(state.lock);
  // Goes from the back, undoing the load order. Each server is terminated while its module is
  // still loaded, then freed, then dropped from the list.
  while (!state.servers.empty()) {
    Server& s = *state.servers.back();
    if (s.initialized) s.api.Srv_Terminate();
    srv::ServerModule_Free(&s.module);
    state.servers.pop_back();
  }
  // Clearing the flag and the saved failure lets a later Servers_Load read the registry again and
  // start afresh.
  state.servers_loaded = false;
  state.load_class = 0;
  state.load_text.clear();
}

// The index is checked: one out of range throws instead of reading past the list. The reference is
// good until Servers_Unload.
const api::SrvApi& Servers_Api(size_t server) { return Front().servers.at(server)->api; }

}  // namespace kelto::front

using namespace kelto;
using namespace kelto::front;
using api::SrvHandleKind;

SYS_PROCESS_DETACH(IbxSrv4Detach) { api::Shell_ProcessDetach(); }

extern "C" {

// The front registers itself as the manager's client plug, not as a server.
[[gnu::visibility("default")]] int32_t DllRegisterServer() {
  std::string file = sys::ModuleFileName(sys::ModuleOfAddress(sys::ThisModuleAddress()));
  // Keeps the bare file name: "/opt/lib/front.so" gives "front.so". Without a slash find_last_of
  // returns npos, and npos + 1 wraps to 0, so the whole name stays.
  file = file.substr(file.find_last_of('/') + 1);
  return api::RegistryList_Write(kClientPlugsKey, kPlugValue, file) ? 0 : 1;
}
[[gnu::visibility("default")]] int32_t DllUnregisterServer() {
  // The outcome of the removal is not reported; unregistering answers 0 either way.
  api::RegistryList_Remove(kClientPlugsKey, kPlugValue);
  return 0;
}

int32_t Srv_Initialize(uint32_t language, char* err) {
  FrontDepth depth;
  // Must come before Shell_Initialize, which can run FirstInitialize. The value is set on each
  // call, but only a call that runs FirstInitialize passes it on to FrontState.
  t_initialize_language = language;
  return api::Shell_Initialize(language, err);
}

void Srv_Terminate() {
  FrontDepth depth;
  api::Shell_Terminate();
}

void Srv_SetReportFunc(api::SrvReportProc proc, void* data) {
  Front_QuietFrame([&] {
    api::ShellProcess* process = api::Shell_EnterExport();
    // Only the front's own process record changes here; the call is not passed on to the servers.
    process->report = proc;
    process->report_data = data;
  });
}

int32_t Srv_GetServerVersion() { return api::kSrvVersion; }

// Only the local server: "<.//>" (and "<.>") in front of the path.
int32_t Srv_GetFullServerName(const char* name, char* out) {
  // strnlen limits the read to kMaxNameBytes, so the view stays bounded even if the name has no
  // terminator. A name that is not local is answered with kErrNotFound alone, as there is no error
  // buffer to fill.
  if (name == nullptr || !Names_IsLocalServer(std::string_view(name, strnlen(name, kMaxNameBytes))))
    return srv::kErrNotFound;
  // A null out turns the call into a plain test of the name.
  if (out != nullptr)
    srv::ServerName_Build(".", "", "", "", std::span<char>(out, api::kSrvServerNameBytes));
  return 0;
}

int32_t Srv_ValidateSession(api::SrvSession) { return 1; }
int32_t Srv_Validate(void*) { return 1; }
void Srv_SetContentSession(api::SrvSession) {}
void Srv_Dump(void*) {}
void Srv_DumpNfo(api::SrvInfobase) {}
void Srv_DumpSession(api::SrvSession) {}

// The front keeps no copy of the client's value: it went to the server at open and is asked back
// from there. A handle that is not live gives null.
void* Srv_GetClientParam(api::SrvInfobase infobase) {
  void* client = nullptr;
  Front_QuietFrame([&] {
    auto* object = Front_Find<Infobase>(infobase, SrvHandleKind::kInfobase);
    if (object != nullptr)
      client = Servers_Api(object->server)
                   .Srv_GetClientParam(static_cast<api::SrvInfobase>(object->inner));
  });
  return client;
}

// ---- Sessions ----

int32_t Srv_CreateSession(void*, void*, void*, api::SrvSession* session, char* err) {
  return Front_Frame(err, [&] {
    if (session == nullptr) Front_BadArgument(6026);
    auto object = std::make_unique<Session>();
    object->kind = SrvHandleKind::kSession;
    FrontState& state = Front();
    // Held over both steps, so the new handle and its place in the session list appear together to
    // others that take the lock.
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    Front_AddHandle(*object);
    *session = reinterpret_cast<api::SrvSession>(object->handle);
    state.sessions.push_back(std::move(object));
  });
}

void Srv_DestroySession(api::SrvSession session) {
  Front_QuietFrame([&] {
    // A handle that has ended or is of another kind is ignored, so destroying a session a second
    // time does nothing.
    auto* object = Front_Find<Session>(session, SrvHandleKind::kSession);
    if (object != nullptr) CloseSession(*object);
  });
}

int32_t Srv_EnumInfobasesOnVolume(api::SrvSession session, const char* path,
                                  api::SrvInfobaseProc proc, void* data, char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Session& owner = *Front_Object<Session>(session, SrvHandleKind::kSession);
    if (path == nullptr) Front_BadArgument(6027);
    // Without a callback there is nobody to tell, so the call succeeds without asking any server.
    if (proc == nullptr) return;
    FrontState& state = Front();
    // Stands between the server's enumeration and the client's callback, because the server
    // reports its own handles and the client knows only the front's. One Relay is made per server.
    struct Relay {
      Session* owner;
      size_t server;
      api::SrvInfobaseProc proc;
      void* data;
      bool stopped = false;
      static int32_t Each(void* self_data, api::SrvInfobase inner) {
        auto& self = *static_cast<Relay*>(self_data);
        api::SrvInfobase mine = nullptr;
        {
          std::lock_guard<std::recursive_mutex> hold(Front().lock);
          // The server index is compared as well as the inner handle, as two servers may use the
          // same handle value. A handle of 0 marks an infobase already ended.
          for (const auto& ib : self.owner->infobases)
            if (ib->server == self.server && ib->inner == inner && ib->handle != 0)
              mine = reinterpret_cast<api::SrvInfobase>(ib->handle);
        }
        // Answering 1 asks the server to go on with the next infobase; 0 ends the enumeration.
        if (mine == nullptr) return 1;  // not one the front gave out
        // Called after the lock is released, so the client may call back into the front from its
        // procedure.
        if (self.proc(self.data, mine) != 0) return 1;
        // Needed because a stopped enumeration may look like a finished one to the outer loop,
        // which would then go on to the next server after the client had asked to stop.
        self.stopped = true;
        return 0;
      }
    };
    // Only servers this session has talked to can hold its infobases.
    std::vector<std::pair<size_t, api::SrvSession>> inner;
    {
      // A copy of the session list is taken so that the servers can be called without the lock. A
      // session that has used no server yields an empty list and a result of 0.
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      for (size_t i = 0; i < owner.inner_sessions.size(); ++i)
        if (owner.inner_sessions[i] != nullptr) inner.push_back({i, owner.inner_sessions[i]});
    }
    for (const auto& [server, inner_session] : inner) {
      Relay relay{&owner, server, proc, data};
      result = Servers_Api(server).Srv_EnumInfobasesOnVolume(inner_session, path, &Relay::Each,
                                                             &relay, err);
      // A failure ends the loop as well, so a later server's success cannot overwrite it.
      if (result != 0 || relay.stopped) return;
    }
  });
  return frame != 0 ? frame : result;
}

// The language modules are the first server's (every server reads the one
// registry list).
int32_t Srv_EnumLanguageModules(api::SrvSession session, api::SrvNameProc proc, void* data,
                                char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Session& owner = *Front_Object<Session>(session, SrvHandleKind::kSession);
    FrontState& state = Front();
    Servers_Load(state);
    // Index 0 exists because Servers_Load raises when the list is empty. The client's callback
    // goes through directly: it gets names, not handles, so nothing has to be translated.
    result = Servers_Api(0).Srv_EnumLanguageModules(InnerSession(state, owner, 0), proc, data, err);
  });
  return frame != 0 ? frame : result;
}

int32_t Srv_GetLanguageModuleInfo(api::SrvSession session, const char* name, char* file,
                                  uint32_t* lcid, char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Session& owner = *Front_Object<Session>(session, SrvHandleKind::kSession);
    FrontState& state = Front();
    Servers_Load(state);
    // Asks the same server as Srv_EnumLanguageModules, so names listed there are looked up where
    // they came from.
    result = Servers_Api(0).Srv_GetLanguageModuleInfo(InnerSession(state, owner, 0), name, file,
                                                      lcid, err);
  });
  return frame != 0 ? frame : result;
}

// ---- Calls that name a file ----

int32_t Srv_GetFileVersion(void*, const char* file, char* err) {
  int32_t version = 0;
  const int32_t result = Front_Frame(err, [&] {
    if (file == nullptr) Front_BadArgument(6028);
    FrontState& state = Front();
    Servers_Load(state);
    version = Choose(state, Names_Resolve(file)).version;
  });
  // One number carries both outcomes: a failure gives its error class, success the version, which
  // is at least kLowestFileVersion because Choose returns nothing lower. Callers tell them apart
  // by that bound.
  return result != 0 ? result : version;
}

int32_t Srv_OpenInfobaseEx(api::SrvSession session, const char* file, api::SrvOpenOptions* options,
                           void* client, api::SrvOpenProc open_proc, void* open_data,
                           uint32_t* access, api::SrvInfobase* infobase, void* reserved8,
                           uint32_t* cc, char* err) {
  return OpenInfobase(session, file, options, client, open_proc, open_data, access, infobase,
                      reserved8, cc, err);
}

int32_t Srv_OpenInfobase(api::SrvSession session, const char* file, api::SrvOpenOptions* options,
                         void* client, api::SrvOpenProc open_proc, void* open_data,
                         uint32_t* access, api::SrvInfobase* infobase, uint32_t* cc, char* err) {
  // Takes the same path as the extended open with a null reserved8, so the server's extended entry
  // is still tried first.
  return OpenInfobase(session, file, options, client, open_proc, open_data, access, infobase,
                      nullptr, cc, err);
}

// There is no file yet whose version could choose a server, so Choose is not used. Instead the
// servers are asked in order until one answers something other than kErrNotSupported.
int32_t Srv_CreateInfobase(api::SrvSession session, const char* file,
                           const api::SrvCreateOptions* options, api::SrvOpenProc open_proc,
                           void* open_data, uint32_t* access, api::SrvInfobase* infobase,
                           uint32_t* cc, char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    Session& owner = *Front_Object<Session>(session, SrvHandleKind::kSession);
    if (file == nullptr || infobase == nullptr) Front_BadArgument(6029);
    FrontState& state = Front();
    Servers_Load(state);
    const bool shadow = options != nullptr && (options->flags & 1) != 0;
    const std::string path = Names_CreatePath(file, shadow);
    // A shadow's master is one of the front's infobases: the create goes to
    // its server, with the server's own handle.
    api::SrvCreateOptions copy{};
    const api::SrvCreateOptions* given = options;
    // The servers to try, last excluded. Two servers without a master give 0 to 2, so both may be
    // asked; a master on server 1 narrows this to 1 to 2, so only that server is.
    size_t first = 0, last = state.servers.size();
    if (options != nullptr && options->master != nullptr) {
      // The whole structure is copied below, so a caller's shorter one is refused before the copy
      // could read past its end.
      if (options->size < sizeof(api::SrvCreateOptions)) Front_BadArgument(6030);
      const Infobase& master = *Front_Object<Infobase>(options->master, SrvHandleKind::kInfobase);
      // The caller's options are const and hold the front's handle. The copy carries the server's
      // handle instead, and the original stays as it was.
      copy = *options;
      copy.master = master.inner;
      given = &copy;
      first = master.server;
      last = master.server + 1;
    }
    for (size_t server = first; server < last; ++server) {
      // Each attempt gets its own object, since it records the server index and the search data
      // handed to that server. One left from an unsupported attempt is freed before the next.
      auto object = std::make_unique<Infobase>();
      object->kind = SrvHandleKind::kInfobase;
      object->server = server;
      object->session = &owner;
      object->search = std::make_unique<MasterSearch>(MasterSearch{open_proc, open_data});
      api::SrvInfobase inner = nullptr;
      result = Servers_Api(server).Srv_CreateInfobase(
          InnerSession(state, owner, server), path.c_str(), given, &SearchMaster,
          object->search.get(), access, &inner, cc, err);
      // If this was the last server, the loop ends with kErrNotSupported still in result, and that
      // is what the caller gets.
      if (result == srv::kErrNotSupported) continue;  // not a server that makes files
      if (result != 0) return;
      object->inner = inner;
      AddInfobase(state, owner, std::move(object), infobase);
      return;
    }
  });
  return frame != 0 ? frame : result;
}

int32_t Srv_DestroyInfobase(api::SrvSession session, const char* file, char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    // Only the name as given: a destroy never searches.
    const FileCall call = ForFile(session, file, false);
    // No infobase object is involved: the server works from its session and the path alone.
    result = Servers_Api(call.server).Srv_DestroyInfobase(call.inner, call.path.c_str(), err);
  });
  return frame != 0 ? frame : result;
}

int32_t Srv_ValidateInfobasePassPhrase(api::SrvSession session, const char* file,
                                       const char* phrase, uint32_t* flags, char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    // Resolves the name as an open would, so the phrase is checked against the file that an open
    // of the same name would choose.
    const FileCall call = ForFile(session, file, true);
    result = Servers_Api(call.server)
                 .Srv_ValidateInfobasePassPhrase(call.inner, call.path.c_str(), phrase, flags, err);
  });
  return frame != 0 ? frame : result;
}

int32_t Srv_ProcessInfobasePassPhrase(api::SrvSession session, const char* file, void* data,
                                      char* err) {
  int32_t result = 0;
  const int32_t frame = Front_Frame(err, [&] {
    const FileCall call = ForFile(session, file, true);
    result = Servers_Api(call.server)
                 .Srv_ProcessInfobasePassPhrase(call.inner, call.path.c_str(), data, err);
  });
  return frame != 0 ? frame : result;
}

void Srv_CloseInfobase(api::SrvInfobase infobase) {
  Front_QuietFrame([&] {
    auto* object = Front_Find<Infobase>(infobase, SrvHandleKind::kInfobase);
    if (object == nullptr) return;
    // Runs without the lock, because the server may call back during the close. The front's object
    // is dropped only afterwards, as in CloseSession.
    Servers_Api(object->server).Srv_CloseInfobase(static_cast<api::SrvInfobase>(object->inner));
    std::lock_guard<std::recursive_mutex> hold(Front().lock);
    Front_DropInfobase(*object);
  });
}

}  // extern "C"

// KtSrv3: the library frame of the 3.x server, its sessions and the engine
// login. The adapter never touches the engine's objects: it fills method
// blocks and calls the engine's entry through one wrapper, V3Engine_Call,
// which fetches the engine's error text after a failure into the calling
// thread's own text. The families of infobase calls are added by their own
// sources; until then the shell's weak definitions answer them with class 6.
//
// Locations 5240-5259, 5320-5329, 5620-5629.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_reg.h"
#include "platform/sys/module.h"
#include "server/api/shell/registry_list.h"
#include "server/api/shell/shell.h"
#include "server/api/srv_api.h"
#include "server/legacy/v3_classes.h"
#include "server/legacy/v3_engine.h"
#include "server/legacy/v3_header.h"
#include "server/legacy/v3_infobase.h"
#include "server/legacy/v3_messages.h"
#include "server/legacy/v3_named_items.h"
#include "server/legacy/ktsrv3/ktsrv3_binders.h"
#include "server/legacy/ktsrv3/ktsrv3_dictionaries.h"
#include "server/legacy/ktsrv3/ktsrv3_state.h"
#include "server/legacy/ktsrv3/objects.h"

namespace kelto::legacy {

namespace {

// The last Srv_Terminate closes the dictionaries the first session opened,
// while the message module they came with is still loaded.
void CloseDictionaries() { V3Dictionaries_Close(); }

constexpr api::ShellDefinition kDefinition{"2:Kelto 3.1 Zezuvaze Server", nullptr, &CloseDictionaries};
const bool g_defined = api::Shell_Define(&kDefinition);

// The engine's method entry, obtained at the first Srv_Initialize.
V3EntryFn g_entry = nullptr;

// The client's master-search callback, called by the engine with the
// identity words it recorded; the client reads a 16-byte identifier.
struct MasterSearch {
  api::SrvOpenProc proc = nullptr;
  void* data = nullptr;
};
int32_t FindMaster(void* data, const uint32_t* identity, const char* name, int32_t index,
                   char* path, int32_t request) {
  auto* search = static_cast<MasterSearch*>(data);
  if (search->proc == nullptr) return 1;
  api::tagNFOID id{};
  if (identity != nullptr) {
    id.w[0] = identity[0];
    id.w[1] = identity[1];
  }
  return search->proc(search->data, identity != nullptr ? &id : nullptr, name, index, path,
                      request);
}

uint16_t V3Engine_Login(V3EngineSession** session, const char* user, const char* password) {
  V3MethodBlock login{};
  uint16_t result = V3Engine_Call(kV3Login, &login, sizeof login);
  if (result != 0) {
    std::strcpy(t_engine_error, "Login to ibxsrv31.dll failed");
    return result;
  }
  V3CreateSessionBlock open{};
  open.server = "LOCAL";
  open.user = user;
  open.password = password;
  open.one = 1;
  open.entry = g_entry;
  result = V3Engine_Call(kV3CreateSession, &open.head, sizeof open);
  if (result == 0) *session = static_cast<V3EngineSession*>(open.head.handle);
  return result;
}

void V3Engine_Logout(V3EngineSession* session) {
  V3MethodBlock free_session{};
  free_session.handle = session;
  V3Engine_Call(kV3FreeSession, &free_session, sizeof free_session);
  V3MethodBlock logout{};
  V3Engine_Call(kV3Logout, &logout, sizeof logout);
}

// A name that begins with "<" names a server part up to the first ">";
// the file is what follows it.
std::string StripServer(const char* name) {
  std::string_view view = name == nullptr ? "" : name;
  if (!view.empty() && view[0] == '<') {
    const size_t end = view.find('>');
    view = end == std::string_view::npos ? std::string_view() : view.substr(end + 1);
  }
  return std::string(view);
}

// Engine infobases whose close the engine refused because a method of
// theirs was still running (a walk whose callback closed the client's
// handle): closed when the outermost engine call of a thread ends. Under
// the engine lock.
std::vector<V3EngineHandle*>& PendingCloses() {
  static auto* pending = new std::vector<V3EngineHandle*>;
  return *pending;
}
thread_local int t_engine_depth = 0;
thread_local bool t_closing_pending = false;

uint16_t CloseNow(V3EngineHandle* handle) {
  V3MethodBlock close{};
  close.handle = handle;
  return V3Engine_Call(kV3CloseInfobase, &close, sizeof close);
}

void CloseEngine(V3EngineHandle* handle) {
  const std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
  if (CloseNow(handle) != 0) PendingCloses().push_back(handle);
}

// After a thread's outermost engine call: the closes the engine refused
// while that call ran are made again; one still refused (another thread's
// method runs on it) waits for the next.
void ClosePending() {
  auto& pending = PendingCloses();
  if (pending.empty() || t_closing_pending) return;
  t_closing_pending = true;
  std::vector<V3EngineHandle*> left;
  for (V3EngineHandle* handle : std::exchange(pending, {})) {
    if (CloseNow(handle) != 0) left.push_back(handle);
  }
  pending.insert(pending.end(), left.begin(), left.end());
  t_closing_pending = false;
}

void DestroyHandle(InfobaseHandle* handle) {
  V3Binders_CloseAll(*handle);
  if (handle->engine != nullptr) CloseEngine(handle->engine);
  delete handle;
}

// The reserved class items every 3.x infobase defines; an infobase that
// lacks one cannot be served.
void FindClassItems(InfobaseHandle& handle) {
  static constexpr struct {
    const char* name;
    uint16_t kind;
  } kClasses[5] = {{kV3TextClassName, kV3KindTextClass},
                   {"", kV3KindNoteClass},
                   {"", kV3KindPopupClass},
                   {"", kV3KindDestinationClass},
                   {"", kV3KindBookmarkClass}};
  for (size_t i = 0; i < 5; ++i) {
    V3ItemIdBlock b{};
    b.name = kClasses[i].name;
    b.kind = kClasses[i].kind;
    Engine(kV3ItemIdByName, b, handle.engine, 5620);
    handle.classes[i] = b.id;
  }
}

// The data of the resource of a name and type as text, cut to `room` - 1
// bytes; false when there is no such resource. A read that meets a page
// gone out of date starts again with a new open.
bool ReadResourceText(InfobaseHandle& handle, const char* name, uint16_t type, char* out, size_t room) {
  out[0] = '\0';
  V3FindObjectBlock find{};
  find.name = name;
  find.type = type;
  find.head.handle = handle.engine;
  uint16_t result = V3Engine_Call(kV3FindObject, &find.head, sizeof find);
  if (result == srv::kErrNotFound) return false;
  if (result != 0) RaiseEngine(result, 5621);
  for (int attempt = 0;; ++attempt) {
    V3OpenObjectBlock open{};
    open.id = find.id;
    Engine(kV3OpenObject, open, handle.engine, 5622);
    V3ReadObjectBlock read{};
    read.buffer = out;
    read.count = static_cast<uint16_t>(room - 1);
    read.head.handle = open.object;
    result = V3Engine_Call(kV3ReadObject, &read.head, sizeof read);
    V3MethodBlock close{};
    close.handle = open.object;
    V3Engine_Call(kV3CloseObject, &close, sizeof close);
    if (result == srv::kErrPageOutOfDate && attempt < kV3OutOfDateRetries) continue;
    if (result != 0) RaiseEngine(result, 5623);
    out[std::min<size_t>(read.count, room - 1)] = '\0';
    return true;
  }
}

std::string Title(InfobaseHandle& handle) {
  char title[129] = {};
  V3InfobaseInfo info{};
  info.title = title;
  V3InfoBlock block{};
  block.info = &info;
  Engine(kV3InfobaseInfo, block, handle.engine, 5257);
  return title;
}

// The key of an infobase's settings, named by its title. The registry
// access escapes every character of a key name but the backslash, which
// would make subkeys of a title's parts: the title's own "#" and "\" are
// escaped first ("##" and "#5"), so that every title names one key.
// The registry access also cuts an escaped path at its 256 bytes, which
// would give two long titles with one beginning the same key: a title whose
// key does not fit keeps as much of itself as fits before "#~" and a hash
// of the whole title ("#~" never comes from a title's own characters).
std::string SettingsKey(const std::string& title) {
  const std::string root = "Software\\Kelto\\3\\Server\\31NFO\\";
  auto escaped_title = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '#') {
        out += "##";
      } else if (c == '\\') {
        out += "#5";
      } else {
        out += c;
      }
    }
    return out;
  };
  auto fits = [](const std::string& key) {
    std::vector<char> room(key.size() * 4 + 8);
    srv::ServerReg_EscapeName(key, room);
    return std::strlen(room.data()) <= srv::kRegNameBytes - 1;
  };
  std::string key = root + escaped_title(title);
  if (fits(key)) return key;
  uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
  for (unsigned char c : title) hash = (hash ^ c) * 0x100000001b3u;
  char tail[19];
  std::snprintf(tail, sizeof tail, "#~%016llx", static_cast<unsigned long long>(hash));
  std::string kept = root;
  for (char c : title) {
    const std::string longer = kept + escaped_title(std::string_view(&c, 1));
    if (!fits(longer + tail)) break;
    kept = longer;
  }
  return kept + tail;
}

void ReadDefaultPartition(InfobaseHandle& handle) {
  char text[37] = {};
  uint32_t size = sizeof text - 1;
  if (srv::ServerReg_QueryValue(srv::kRegBoth, SettingsKey(Title(handle)), "DefaultPartition", text,
                                &size) == 0) {
    return;
  }
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint64_t depth = 0;
  for (; *p >= '0' && *p <= '9' && depth <= 0xFFFFFFFFu; ++p)
    depth = depth * 10 + static_cast<uint64_t>(*p - '0');
  if (negative && depth != 0) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5258, kV3MsgBadLevelDepth,
                           static_cast<uint32_t>(-static_cast<int64_t>(depth)));
  }
  handle.default_partition =
      LevelOfDepth(handle, static_cast<uint32_t>(std::min<uint64_t>(depth, 0xFFFFFFFFu)));
}

}  // namespace

// ---- What the families of exports share (ktsrv3_state.h) ----

thread_local char t_engine_error[kV3LastErrorBytes];

thread_local int t_client_calls = 0;

thread_local int t_client_exports = 0;

namespace {
thread_local std::vector<std::pair<DeferredEnd, const void*>> t_deferred_ends;
}  // namespace

thread_local bool t_query_worker = false;

bool DeferEnd(DeferredEnd kind, const void* handle) {
  if (t_client_exports == 0 && !t_query_worker) return false;
  t_deferred_ends.emplace_back(kind, handle);
  return true;
}

ExportScope::~ExportScope() {
  // On a worker the export may itself run inside the worker's call into the
  // client: its ends wait for that call.
  if (--t_client_exports == 0 && !InsideClientCall()) RunDeferredEnds();
}

// The ends run outside every client call of the thread: they are made as
// if asked now (the refusals while a query runs still apply).
void RunDeferredEnds() noexcept {
  while (!t_deferred_ends.empty()) {
    for (const auto& [kind, handle] : std::exchange(t_deferred_ends, {})) {
      switch (kind) {
        case DeferredEnd::kSession:
          Srv_DestroySession(static_cast<api::SrvSession>(const_cast<void*>(handle)));
          break;
        case DeferredEnd::kInfobase:
          Srv_CloseInfobase(static_cast<api::SrvInfobase>(const_cast<void*>(handle)));
          break;
        case DeferredEnd::kBinder:
          Srv_DestroyBinder(static_cast<api::SrvBinder>(const_cast<void*>(handle)));
          break;
        case DeferredEnd::kTerminate: Srv_Terminate(); break;
      }
    }
  }
}

std::recursive_mutex g_engine_lock;

size_t KtSrv3_OrphanedEngineHandles() { return V3Engine_OrphanedHandles(); }

uint16_t V3Engine_Call(uint16_t id, V3MethodBlock* block, size_t size) {
  const std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
  t_engine_error[0] = '\0';
  block->id = id;
  block->version = kV3InterfaceVersion;
  block->length = static_cast<uint16_t>(size);
  uint16_t result = 0;
  {
    struct Depth {
      Depth() { ++t_engine_depth; }
      ~Depth() { --t_engine_depth; }
    } depth;
    // A handle the engine freed since (a list that went with its infobase)
    // is not read: the engine's own entry refuses it.
    result = V3Engine_Send(block, g_entry, t_engine_error);
  }
  if (t_engine_depth == 0 && !PendingCloses().empty()) {
    // The closes leave the caller's error text as its own call left it.
    const std::string text = t_engine_error;
    ClosePending();
    std::strcpy(t_engine_error, text.c_str());
  }
  return result;
}

// Raises an engine failure with the engine's class and text.
[[noreturn]] void RaiseEngine(uint16_t result, uint32_t error_at) {
  srv::ServerError_ThrowText(result, srv::kNoSysError, error_at, "%1!s!",
                             static_cast<const char*>(t_engine_error));
}

// KtSrv3 refuses with class 1 (not 3) while a query of the process runs.
void CheckQueryRunning() {
  api::ShellProcess* process = api::Shell_EnterExport();
  if ((process->flags.load() & api::kSrvProcQueryRunning) != 0) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5240, kMsgRefusedDuringQuery);
  }
}

// ---- Levels and the default partition ----

void BuildLevels(InfobaseHandle& handle) {
  handle.levels.clear();
  std::vector<uint32_t> levels;
  V3LevelWalkBlock walk{};
  walk.pattern = "*";
  walk.direction = 1;
  walk.callback = [](const char*, uint32_t id, int32_t, void* data) {
    auto* list = static_cast<std::vector<uint32_t>*>(data);
    if (list->size() >= 255) return 1;  // an infobase holds at most 255 levels
    list->push_back(id);
    return 0;
  };
  walk.data = &levels;
  Engine(kV3IterateLevels, walk, handle.engine, 5254);
  handle.levels = std::move(levels);
}

// The depth of a level: index 0 is the deepest, depth "count"; index i is
// depth i. The table is rebuilt once when the id is not in it.
uint32_t DepthOf(InfobaseHandle& handle, uint32_t id) {
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < handle.levels.size(); ++i) {
      if (handle.levels[i] == id)
        return i == 0 ? static_cast<uint32_t>(handle.levels.size()) : static_cast<uint32_t>(i);
    }
    if (pass == 0) BuildLevels(handle);
  }
  srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 5255, kMsgLevelDepthUnknown, id, 0u,
                         0u, 0u);
}

uint32_t LevelOfDepth(InfobaseHandle& handle, uint32_t depth) {
  if (depth > handle.levels.size()) BuildLevels(handle);
  if (depth > handle.levels.size() || handle.levels.empty()) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5256, kV3MsgBadLevelDepth, depth);
  }
  return depth == handle.levels.size() ? handle.levels[0] : handle.levels[depth];
}

uint32_t ChangeCounter(V3EngineHandle* handle) {
  uint32_t counter = 0;
  V3ValueBlock b{};
  b.out = &counter;
  Engine(kV3ChangeCounter, b, handle, 5245);
  return counter;
}

void RefuseInsideClientCall(uint32_t error_at) {
  if (InsideClientCall()) srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, error_at, kMsgInvalidData);
}

api::FrameRules Unrefused() {
  api::FrameRules rules;
  rules.refuse_while_query = false;
  return rules;
}

}  // namespace kelto::legacy

using namespace kelto;
using namespace kelto::legacy;

SYS_PROCESS_DETACH(KtSrv3Detach) { api::Shell_ProcessDetach(); }

extern "C" {

[[gnu::visibility("default")]] int32_t DllRegisterServer() { return api::Shell_RegisterServer(); }

[[gnu::visibility("default")]] int32_t DllUnregisterServer() {
  api::Shell_UnregisterServer();
  for (const char* value : {"Index", "Ranking", "SwapPath", "MaxRAMUsage", "MinReadCacheBytes",
                            "MinWriteCacheBytes", "MaxCacheBytes", "LogDrivers"}) {
    api::RegistryList_Remove("Software\\Kelto\\3\\Server", value);
  }
  return 0;
}

int32_t Srv_Initialize(uint32_t language, char* err) {
  const int32_t result = api::Shell_Initialize(language, err);
  if (result == 0) g_entry = &V3Engine_MethodEntry;
  return result;
}

void Srv_Terminate() {
  // The last end unloads the messages the workers of asynchronous queries
  // use: they are stopped first, outside the exclusive gate. Inside a call
  // into the client (a query's or a page's callback) the server is in use
  // up the stack: that last end is made once the export that called the
  // client has returned. A worker's own callback has no such export, and
  // the worker would wait for itself: there the last end is refused.
  bool refused = false;
  api::Srv_QuietFrame(
      [&] {
        if (api::Shell_EnterExport()->init_count != 1) return;
        if (InsideClientCall()) {
          if (!t_query_worker) DeferEnd(DeferredEnd::kTerminate, nullptr);
          refused = true;
          return;
        }
        V3AsyncQuery_StopAll();
      },
      false);
  if (!refused) api::Shell_Terminate();
}

int32_t Srv_CreateSession(void*, void*, void*, api::SrvSession* session, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        if (session == nullptr || g_entry == nullptr) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5241, kMsgInvalidArgument);
        }
        auto object = std::make_unique<ServerSession>();
        uint16_t result = V3Engine_Login(&object->engine, "Guest", "");
        if (result != 0) RaiseEngine(result, 5242);
        char text[64] = {};
        V3ServerInfo info{};
        info.text = text;
        V3ServerInfoBlock block{};
        block.head.handle = object->engine;
        block.info = &info;
        result = V3Engine_Call(kV3ServerInfo, &block.head, sizeof block);
        if (result != 0) {
          const std::string keep = t_engine_error;
          V3Engine_Logout(object->engine);
          std::strcpy(t_engine_error, keep.c_str());
          RaiseEngine(result, 5243);
        }
        // The dictionaries of the process, shared by every later session.
        try {
          api::ShellProcess* process = api::Shell_EnterExport();
          V3Dictionaries_Open(object->engine, process->language, process->messages);
        } catch (...) {
          V3Engine_Logout(object->engine);
          throw;
        }
        object->self = api::Shell_NewHandle<api::SrvSession>(api::SrvHandleKind::kSession, object.get());
        *session = object->self;
        object.release();
      },
      Unrefused());
}

void Srv_DestroySession(api::SrvSession session) {
  api::Srv_QuietFrame(
      [&] {
        auto* object = static_cast<ServerSession*>(
            api::Shell_FindObject(session, api::SrvHandleKind::kSession));
        if (object == nullptr) return;
        // Inside a call into the client the session is in use up the stack:
        // the end is made once the export that called the client is done.
        if (InsideClientCall()) {
          DeferEnd(DeferredEnd::kSession, session);
          return;
        }
        // An interactive query runs in its caller's thread, which no other
        // thread can stop: another thread's end is made by the query's call
        // once the query is over.
        if (V3AsyncQuery_DeferEnd(object) || !api::Shell_EndHandle(session)) return;
        for (api::SrvInfobase infobase : object->Infobases()) {
          auto* handle = static_cast<InfobaseHandle*>(
              api::Shell_FindObject(infobase, api::SrvHandleKind::kInfobase));
          if (handle != nullptr && api::Shell_EndHandle(infobase)) DestroyHandle(handle);
        }
        V3Engine_Logout(object->engine);
        delete object;
      },
      false);
}

// The server front asks each server in turn whether it serves a file: the
// answer is the file's format code, or an error class with its text.
int32_t Srv_GetFileVersion(void*, const char* file, char* err) {
  int32_t version = 0;
  const int32_t result = api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        if (file == nullptr)
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5244, kV3MsgBadArguments);
        // The name is opened as given: file names here are case-sensitive.
        const uint16_t minor = V3Header_ReadVersion(StripServer(file));
        version = minor == 10 ? 0x300 : minor == 15 ? 0x30B : 0x400;
      },
      Unrefused());
  return result != 0 ? result : version;
}

int32_t Srv_OpenInfobaseEx(api::SrvSession session, const char* file, api::SrvOpenOptions*,
                           void* client, api::SrvOpenProc open_proc, void* open_data,
                           uint32_t* access, api::SrvInfobase* infobase, void*, uint32_t* cc,
                           char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        auto& owner = *api::Shell_Object<ServerSession>(session, api::SrvHandleKind::kSession);
        if (file == nullptr || infobase == nullptr) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5246, kV3MsgBadArguments);
        }
        auto handle = std::make_unique<InfobaseHandle>();
        handle->session = &owner;
        handle->name = StripServer(file);
        handle->client = client;
        MasterSearch search{open_proc, open_data};
        V3OpenBlock open{};
        open.head.handle = owner.engine;
        open.path = handle->name.c_str();
        open.application = "Kelto Perusa";
        open.user = "Guest";
        open.password = "";
        open.mode = 3;
        open.callback = reinterpret_cast<void*>(&FindMaster);
        open.callback_data = &search;
        const uint16_t result = V3Engine_Call(kV3TestAndOpen, &open.head, sizeof open);
        if (result != 0) RaiseEngine(result, 5247);
        handle->engine = static_cast<V3EngineHandle*>(open.infobase);
        try {
          V3ValueBlock format{};
          format.out = &handle->format;
          Engine(kV3FormatCode, format, handle->engine, 5248);
          BuildLevels(*handle);
          FindClassItems(*handle);
          const uint32_t counter = ChangeCounter(handle->engine);
          ReadDefaultPartition(*handle);
          // The access word grants what the rights of "Guest" grant; without
          // an answer it grants nothing beyond reading.
          V3UserRightsBlock rights{};
          rights.name = "Guest";
          rights.kind = kV3KindUser;
          rights.head.handle = handle->engine;
          const bool answered =
              V3Engine_Call(kV3MethodUserRights, &rights.head, sizeof rights) == 0;
          const uint32_t word = V3Access_Word(answered, rights.rights, rights.group_rights);
          const auto srv_handle =
              api::Shell_NewHandle<api::SrvInfobase>(api::SrvHandleKind::kInfobase, handle.get());
          owner.Add(srv_handle);
          if (access != nullptr) *access = word;
          if (cc != nullptr) *cc = counter;
          *infobase = srv_handle;
          handle.release();
        } catch (...) {
          CloseEngine(handle->engine);
          handle->engine = nullptr;
          throw;
        }
      },
      Unrefused());
}

int32_t Srv_OpenInfobase(api::SrvSession session, const char* file, api::SrvOpenOptions* options,
                         void* client, api::SrvOpenProc open_proc, void* open_data,
                         uint32_t* access, api::SrvInfobase* infobase, uint32_t* cc, char* err) {
  return Srv_OpenInfobaseEx(session, file, options, client, open_proc, open_data, access, infobase,
                            nullptr, cc, err);
}

void* Srv_GetClientParam(api::SrvInfobase infobase) {
  void* client = nullptr;
  api::Srv_QuietFrame(
      [&] {
        auto* handle = static_cast<InfobaseHandle*>(
            api::Shell_FindObject(infobase, api::SrvHandleKind::kInfobase));
        if (handle != nullptr) client = handle->client;
      },
      false);
  return client;
}

void Srv_CloseInfobase(api::SrvInfobase infobase) {
  api::Srv_QuietFrame(
      [&] {
        auto* handle = static_cast<InfobaseHandle*>(
            api::Shell_FindObject(infobase, api::SrvHandleKind::kInfobase));
        if (handle == nullptr) return;
        if (InsideClientCall()) {
          DeferEnd(DeferredEnd::kInfobase, infobase);
          return;
        }
        if (!api::Shell_EndHandle(infobase)) return;
        handle->session->Remove(infobase);
        DestroyHandle(handle);
      },
      true);
}

int32_t Srv_RefreshInfobase(api::SrvInfobase infobase, uint32_t* cc, char* err) {
  const ExportScope scope;  // the pages rebuilt are told
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        RefuseInsideClientCall(5323);
        auto& handle = *api::Shell_Object<InfobaseHandle>(infobase, api::SrvHandleKind::kInfobase);
        V3MethodBlock refresh{};
        refresh.handle = handle.engine;
        const uint16_t result = V3Engine_Call(kV3Refresh, &refresh, sizeof refresh);
        if (result != 0) RaiseEngine(result, 5249);
        const uint32_t counter = ChangeCounter(handle.engine);
        BuildLevels(handle);
        V3ObjectType_Forget(infobase);
        if (cc != nullptr) *cc = counter;
        V3Binders_Refresh(handle);
      },
      Unrefused());
}

int32_t Srv_GetInfo(api::SrvInfobase infobase, api::SrvInfoRecord* info, uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        auto& handle = *api::Shell_Object<InfobaseHandle>(infobase, api::SrvHandleKind::kInfobase);
        if (info == nullptr)
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5250, kV3MsgBadArguments);
        api::SrvInfoRecord record{};
        record.size = sizeof record;
        record.format = handle.format;
        V3ValueBlock identity{};
        uint32_t words[4] = {};
        identity.out = words;
        Engine(kV3Identity, identity, handle.engine, 5251);
        std::memcpy(record.identity, words, sizeof words);
        V3InfobaseInfo paths{};
        paths.path = record.file_name;
        paths.master_path = record.master_file_name;
        V3InfoBlock block{};
        block.info = &paths;
        Engine(kV3InfobaseInfo, block, handle.engine, 5252);
        ReadResourceText(handle, "Revision Date", 2, record.revision_date, 128);
        V3UserRightsBlock rights{};
        char user[28] = {};
        V3ValueBlock name{};
        name.out = user;
        Engine(kV3CurrentUserName, name, handle.engine, 5253);
        rights.name = user;
        rights.kind = kV3KindUser;
        rights.head.handle = handle.engine;
        record.owner = V3Engine_Call(kV3MethodUserRights, &rights.head, sizeof rights) == 0 &&
                               rights.rights == 0xFFFFFFFFu
                           ? 1
                           : 0;
        record.code_page = 1252;
        record.default_partition.w[0] = handle.default_partition;
        *info = record;
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

// Unlike the engine's other callers these took neither the engine's lock
// nor the refusal while a query runs; both now do.
int32_t Srv_SetInfo(api::SrvInfobase infobase, const api::tagNFOID* partition, void*, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        auto& handle = *api::Shell_Object<InfobaseHandle>(infobase, api::SrvHandleKind::kInfobase);
        if (partition == nullptr) {
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5259, kV3MsgBadArguments);
        }
        const std::string key = SettingsKey(Title(handle));
        const uint32_t depth = DepthOf(handle, partition->w[0]);
        srv::ServerReg_SetValue(srv::kRegBoth, key, "DefaultPartition", std::to_string(depth));
        handle.default_partition = partition->w[0];
      },
      Unrefused());
}

int32_t Srv_GetOptions(api::SrvInfobase infobase, api::SrvCreateOptions* create,
                       api::SrvOpenOptions* open, uint32_t* cc, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        auto& handle = *api::Shell_Object<InfobaseHandle>(infobase, api::SrvHandleKind::kInfobase);
        char master[261] = {};
        V3InfobaseInfo info{};
        info.master_path = master;
        V3InfoBlock block{};
        block.info = &info;
        block.head.handle = handle.engine;
        const bool described = V3Engine_Call(kV3InfobaseInfo, &block.head, sizeof block) == 0;
        if (create != nullptr) {
          std::memset(create, 0, sizeof *create);
          create->size = sizeof *create;
        }
        if (open != nullptr) {
          std::memset(open, 0, sizeof *open);
          auto* words = reinterpret_cast<uint32_t*>(open);
          words[0] = sizeof *open;
          words[1] = described && master[0] != '\0' ? 1 : 0;
          words[2] = 1;
          words[3] = 1;
        }
        const uint32_t counter = ChangeCounter(handle.engine);
        if (cc != nullptr) *cc = counter;
      },
      Unrefused());
}

int32_t Srv_DestroyInfobase(api::SrvSession session, const char* file, char* err) {
  int32_t failed = 0;
  const int32_t result = api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        auto& owner = *api::Shell_Object<ServerSession>(session, api::SrvHandleKind::kSession);
        if (file == nullptr)
          srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5320, kV3MsgBadArguments);
        const std::string name = StripServer(file);
        for (api::SrvInfobase infobase : owner.Infobases()) {
          auto* handle = static_cast<InfobaseHandle*>(
              api::Shell_FindObject(infobase, api::SrvHandleKind::kInfobase));
          if (handle != nullptr && handle->name == name) {
            srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5321, kV3MsgDestroyOpen,
                                   file);
          }
        }
        // The name comes from a client: only a 3.x infobase is deleted, and
        // any other file that exists is refused with its recognition error.
        if (::access(name.c_str(), F_OK) == 0) V3Header_ReadVersion(name);
        if (::unlink(name.c_str()) != 0) {
          failed = srv::ServerError_Format(std::span<char>(err, srv::kErrorBufferBytes),
                                           srv::kErrGeneral, srv::kSysError, 5322,
                                           kV3MsgDeleteFailed, file);
        }
      },
      Unrefused());
  return result != 0 ? result : failed;
}

void Srv_SetContentSession(api::SrvSession) {}
void Srv_DumpSession(api::SrvSession) {}

int32_t Srv_EnumInfobasesOnVolume(api::SrvSession session, const char* path,
                                  api::SrvInfobaseProc proc, void* data, char* err) {
  return api::Srv_Frame(
      err,
      [&] {
        CheckQueryRunning();
        auto& owner = *api::Shell_Object<ServerSession>(session, api::SrvHandleKind::kSession);
        if (proc == nullptr || path == nullptr) return;
        // The session's infobase handles.
        for (api::SrvInfobase infobase : owner.Infobases())
          proc(data, infobase);
      },
      Unrefused());
}

}  // extern "C"

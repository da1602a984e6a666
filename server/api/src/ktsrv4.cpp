// KtSrv4: the library frame and the sessions of the 4.x server. The other
// families of the interface are added by their own sources; until then the
// shell's weak definitions answer them with class 6.
//
// Locations 4100-4139.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_reg.h"
#include "platform/registry/registry.h"
#include "platform/sys/module.h"
#include "server/api/shell/registry_list.h"
#include "server/api/shell/shell.h"
#include "server/api/src/ktsrv4_objects.h"
#include "server/api/srv_api.h"

namespace kelto::api {

namespace {

constexpr ShellDefinition kDefinition{"1:Kelto 4 Zezuvaze Server", nullptr, nullptr};
const bool g_defined = Shell_Define(&kDefinition);

constexpr char kProductKey[] = "Software\\Kelto\\4";
constexpr char kLanguageModulesKey[] = "SOFTWARE\\Kelto\\4\\Server\\LanguageModules";

// The user named in lock messages: the "UserName" value of the product key
// (the user's, then the machine's), else the computer's name, else
// "Unknown". The value is read as the server writes its values (the default
// value of a subkey of that name, ServerReg_SetValue) and also as a value of
// the key itself.
std::string SessionUserName() {
  for (const uint32_t root : {srv::kRegUser, srv::kRegMachine}) {
    char name[kSrvNameBytes];
    uint32_t size = sizeof name, type = 0;
    reg::Key key;
    if (reg::Key::Open(root == srv::kRegUser ? reg::HKEY_CURRENT_USER : reg::HKEY_LOCAL_MACHINE, kProductKey,
                       &key) == 0 &&
        reg::QueryValueEx(key.get(), "UserName", &type, name, &size) == 0 && type == reg::REG_SZ && size > 1) {
      // A stored value need not end in a terminator: only its own bytes count.
      return std::string(name, strnlen(name, std::min<size_t>(size, sizeof name)));
    }
    size = sizeof name;
    if (srv::ServerReg_QueryValue(root, kProductKey, "UserName", name, &size) == 1 && size > 1)
      return std::string(name, strnlen(name, std::min<size_t>(size, sizeof name)));
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "Unknown";
}

#ifndef NDEBUG
// The tests' conflict probe and its value (KtSrv4_SetConflictProbe). Only
// builds with assertions have it: a shipped server must not let a caller
// fail its exports at will.
struct ConflictProbe {
  std::mutex lock;
  int32_t (*probe)(void*, int32_t) = nullptr;
  void* data = nullptr;
};

ConflictProbe& TheConflictProbe() {
  static ConflictProbe probe;
  return probe;
}
#endif

void CopyText(std::string_view text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

#ifdef NDEBUG
void Ktsrv4_ProbeConflict(ServerInfobase&, int32_t) {}
#else
void Ktsrv4_ProbeConflict(ServerInfobase& object, int32_t attempt) {
  ConflictProbe& p = TheConflictProbe();
  bool conflict = false;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    conflict = p.probe != nullptr && p.probe(p.data, attempt) != 0;
  }
  if (conflict)
    srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 4104, kMsgPageOutOfDate, object.file);
}
#endif

}  // namespace kelto::api

using namespace kelto;
using namespace kelto::api;

SYS_PROCESS_DETACH(KtSrv4Detach) {
  // The workers of asynchronous queries read the process's state and its
  // infobases: they end before those go.
  Ktsrv4_StopAsyncQueries();
  Shell_ProcessDetach();
}

extern "C" {

[[gnu::visibility("default")]] int32_t DllRegisterServer() { return Shell_RegisterServer(); }
[[gnu::visibility("default")]] int32_t DllUnregisterServer() { return Shell_UnregisterServer(); }

#ifndef NDEBUG
// For tests, which cannot have another process write a page at the moment
// an export reads it: `probe` is asked with `data` at every run of the body
// of an export on an infobase (the attempt from 0; a refresh after a class-7
// failure runs it again), and a non-zero answer fails that run as a page
// found written by another process would (class 7). Null: none. Not in
// builds without assertions, which are the ones shipped.
[[gnu::visibility("default")]] void KtSrv4_SetConflictProbe(int32_t (*probe)(void*, int32_t), void* data) {
  ConflictProbe& p = TheConflictProbe();
  std::lock_guard<std::mutex> hold(p.lock);
  p.probe = probe;
  p.data = data;
}
#endif

int32_t Srv_Initialize(uint32_t language, char* err) { return Shell_Initialize(language, err); }

void Srv_Terminate() {
  // The last end unloads the messages and drivers that the workers of
  // asynchronous queries use: they are stopped and joined first, outside
  // the exclusive gate, which a notification calling in would wait for.
  Srv_QuietFrame(
      [&] {
        if (Shell_EnterExport()->init_count == 1) Ktsrv4_StopAsyncQueries();
      },
      false);
  Shell_Terminate();
}

void Srv_SetReportFunc(SrvReportProc proc, void* data) {
  Srv_QuietFrame(
      [&] {
        ShellProcess* process = Shell_EnterExport();
        process->report = proc;
        process->report_data = data;
      },
      false);
}

int32_t Srv_CreateSession(void*, void*, void*, SrvSession* session, char* err) {
  return Srv_Frame(err, [&] {
    if (session == nullptr)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4100, kMsgInvalidArgument);
    auto object = std::make_unique<ServerSession>();
    object->user = SessionUserName();
    *session = Shell_NewHandle<SrvSession>(SrvHandleKind::kSession, object.get());
    object.release();
  });
}

void Srv_DestroySession(SrvSession session) {
  Srv_QuietFrame([&] {
    auto* object = static_cast<ServerSession*>(Shell_FindObject(session, SrvHandleKind::kSession));
    // The handle is ended first: of two threads destroying the session at
    // once, only the one that ended it goes on to free it.
    if (object == nullptr || !Shell_EndHandle(session)) return;
    Ktsrv4_CloseSessionInfobases(*object);
    delete object;
  });
}

int32_t Srv_EnumInfobasesOnVolume(SrvSession session, const char* path, SrvInfobaseProc proc,
                                  void* data, char* err) {
  return Srv_Frame(err, [&] {
    std::lock_guard<std::recursive_mutex> hold(Ktsrv4_EngineLock());
    auto& owner = *Shell_Object<ServerSession>(session, SrvHandleKind::kSession);
    if (path == nullptr)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4101, kMsgInvalidArgument);
    struct stat volume;
    if (proc == nullptr || ::stat(path, &volume) != 0) return;
    // The session's infobases whose files lie on the path's file system.
    const std::vector<SrvInfobase> open = owner.infobases;
    for (SrvInfobase infobase : open) {
      auto* object =
          static_cast<ServerInfobase*>(Shell_FindObject(infobase, SrvHandleKind::kInfobase));
      struct stat file;
      if (object == nullptr || ::stat(object->file.c_str(), &file) != 0 ||
          file.st_dev != volume.st_dev)
        continue;
      if (proc(data, infobase) == 0) return;
    }
  });
}

int32_t Srv_EnumLanguageModules(SrvSession session, SrvNameProc proc, void* data, char* err) {
  return Srv_Frame(err, [&] {
    Shell_Object<ServerSession>(session, SrvHandleKind::kSession);
    if (proc == nullptr) return;
    // The user's modules first, then the machine's that the user lacks.
    srv::RegEnum walk;
    srv::RegEnum_Init(&walk);
    srv::RegEnum_Open(&walk, srv::kRegBoth, kLanguageModulesKey);
    char name[srv::kRegNameBytes];
    bool go_on = true;
    while (go_on && srv::RegEnum_Current(&walk, name)) {
      go_on = proc(data, name) != 0;
      srv::RegEnum_Next(&walk);
    }
    srv::RegEnum_Close(&walk);
  });
}

int32_t Srv_GetLanguageModuleInfo(SrvSession session, const char* name, char* file, uint32_t* lcid,
                                  char* err) {
  return Srv_Frame(err, [&] {
    Shell_Object<ServerSession>(session, SrvHandleKind::kSession);
    if (name == nullptr)
      srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4102, kMsgInvalidArgument);
    char escaped[srv::kRegNameBytes];
    srv::ServerReg_EscapeName(name, escaped);
    std::string path = std::string(kLanguageModulesKey) + "\\" + escaped;
    for (reg::HKEY root : {reg::HKEY_CURRENT_USER, reg::HKEY_LOCAL_MACHINE}) {
      reg::Key key;
      if (reg::Key::Open(root, path.c_str(), &key) != 0) continue;
      char module[kSrvPathBytes];
      uint32_t size = sizeof module, type = 0;
      if (reg::QueryValueEx(key.get(), "", &type, module, &size) != 0 || type != reg::REG_SZ)
        continue;
      module[sizeof module - 1] = '\0';
      CopyText(module, file, kSrvPathBytes);
      if (lcid != nullptr) {
        // The module's language, from its language resource.
        srv::ServerMsgModule* probe = nullptr;
        srv::ServerMsg_CheckModule(module, &probe, &Shell_EnterExport()->own_module);
        *lcid = srv::ServerMsg_ModuleLanguage(probe);
        srv::ServerMsg_FreeModule(probe);
      }
      return;
    }
    srv::ServerError_Throw(srv::kErrNotFound, srv::kNoSysError, 4103, kMsgNoLanguageModule, name);
  });
}

}  // extern "C"

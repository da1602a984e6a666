// A second process for the KtSrv4 binder tests, through the server loaded
// by name:
//
//   binders_helper exit PATH
//     creates the infobase PATH with records that the query finds, begins
//     an asynchronous query whose notifications take their time, prints
//     "running" once the worker is inside one and returns from main
//     without ending the query or the server. The process's end must stop
//     the worker before the server's state goes: a handler registered
//     before the server was loaded holds the end up for a while, so that a
//     worker left running meets freed state meanwhile.
//   binders_helper lock PATH FIRST COUNT USER
//     opens the infobase PATH as the user USER (the product key's
//     "UserName"), locks COUNT records from FIRST of its document page
//     ("[include:[universe]]"), prints "locked", waits for its input to
//     end, removes the page (which gives the locks up) and prints
//     "unlocked".
//
// A failure prints "error CODE TEXT" and exits with 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/sys/module.h"
#include "server/api/srv_api.h"

namespace {

using namespace kelto;
using namespace kelto::api;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

int Fail(int32_t code, const char* err) {
  std::printf("error %d %s\n", code, err);
  std::fflush(stdout);
  return 1;
}

struct Server {
  SrvApi api;
  char err[kSrvErrorBytes] = {};
  SrvSession session = nullptr;

  // Loads and starts the server with a session; an error's text on failure.
  const char* Start() {
    sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
    if (module == nullptr) return "KtSrv4 could not be loaded";
    if (const char* missing = SrvApi_Bind(&api, &Lookup, module)) return missing;
    if (api.Srv_Initialize(1033, err) != 0 || api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err) != 0)
      return err;
    return nullptr;
  }
};

std::atomic<bool> g_inside{false};

int32_t SlowNote(void*, int32_t, intptr_t) {
  g_inside = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

int Exit(const char* path) {
  // Run last at the end, after the server's own handler.
  std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
  Server s;
  if (const char* failed = s.Start()) return Fail(11, failed);
  SrvApi& api = s.api;
  SrvInfobase ib = nullptr;
  int32_t r = api.Srv_CreateInfobase(s.session, path, nullptr, nullptr, nullptr, nullptr, &ib, nullptr, s.err);
  if (r != 0) return Fail(r, s.err);
  for (int i = 0; i < 50; ++i) {
    SrvRecord record = nullptr;
    const std::string text = "the earth number " + std::to_string(i);
    if ((r = api.Srv_CreateRecord(ib, nullptr, nullptr, &record, nullptr, nullptr, s.err)) != 0 ||
        (r = api.Srv_WriteRecord(record, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<int32_t>(text.size()), 1, nullptr, s.err)) != 0)
      return Fail(r, s.err);
    api.Srv_CloseRecord(record, nullptr, 0);
  }
  if ((r = api.Srv_Commit(ib, nullptr, nullptr, nullptr, s.err)) != 0) return Fail(r, s.err);
  const char* description = "[include:[hitrecords][fulltext]]";
  SrvPage page = nullptr;
  SrvBinder binder = nullptr;
  if ((r = api.Srv_CreateBinder(ib, "", 1, &description, nullptr, nullptr, &page, &binder, nullptr, s.err)) != 0 ||
      (r = api.Srv_BeginAsyncQuery(binder, "[or:earth number]", &SlowNote, nullptr, nullptr, s.err)) != 0)
    return Fail(r, s.err);
  for (int i = 0; i < 2000 && !g_inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!g_inside) return Fail(1, "the worker never called");
  std::printf("running\n");
  std::fflush(stdout);
  return 0;
}

int Lock(const char* path, int32_t first, int32_t count, const char* user) {
  reg::Key key;
  if (reg::Key::Create(reg::HKEY_CURRENT_USER, "Software\\Kelto\\4", &key) != 0 ||
      reg::SetValueEx(key.get(), "UserName", reg::REG_SZ, user, static_cast<uint32_t>(std::strlen(user) + 1)) != 0)
    return Fail(1, "the user's name could not be set");
  key.reset();
  Server s;
  if (const char* failed = s.Start()) return Fail(11, failed);
  SrvApi& api = s.api;
  SrvInfobase ib = nullptr;
  uint32_t access = 0;
  int32_t r = api.Srv_OpenInfobaseEx(s.session, path, nullptr, nullptr, nullptr, nullptr, &access, &ib, nullptr,
                                     nullptr, s.err);
  if (r != 0) return Fail(r, s.err);
  const char* description = "[include:[universe]]";
  SrvPage page = nullptr;
  SrvBinder binder = nullptr;
  if ((r = api.Srv_CreateBinder(ib, "", 1, &description, nullptr, nullptr, &page, &binder, nullptr, s.err)) != 0 ||
      (r = api.Srv_LockPageRecords(page, first, count, nullptr, s.err)) != 0)
    return Fail(r, s.err);
  std::printf("locked\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  if ((r = api.Srv_RemovePage(page, nullptr, s.err)) != 0) return Fail(r, s.err);
  std::printf("unlocked\n");
  std::fflush(stdout);
  api.Srv_DestroyBinder(binder);
  api.Srv_CloseInfobase(ib);
  api.Srv_DestroySession(s.session);
  api.Srv_Terminate();
  return 0;
}

}  // namespace

// The process ends with the server's objects still open on purpose (the
// server frees them with the process, as it would at any end).
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return Exit(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "lock") == 0) return Lock(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  return Fail(1, "usage: binders_helper exit PATH | lock PATH FIRST COUNT USER");
}

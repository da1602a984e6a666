// An infobase file opened through the server's export, as a client opens
// whatever file it is given: the input is written as the file and opened
// with Srv_OpenInfobaseEx; an open that succeeds is described, refreshed,
// committed and closed. Whatever the bytes, every call answers 0 or an
// error class with its text in the 512-byte error buffer (terminated, with
// the class in its suffix), never an access outside a buffer, a hang or a
// leak.
//
// Input: byte 0 the open's options (bit 0 option +8, bit 1 option +12,
// bit 2 the pass phrase "fuzz"), then the file's bytes (at most 64 pages).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/srvutil/server_reg.h"
#include "platform/sys/module.h"
#include "server/api/shell/registry_list.h"
#include "server/api/srv_api.h"

namespace {

using namespace kelto;
using namespace kelto::api;

std::string g_dir;    // the harness's folder
std::string g_path;   // the file each input is written to
SrvApi g_api;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

// A call's answer: 0, or a class whose text ends "(location,class)" or
// "(location,class/system error)" inside the buffer.
void Check(int32_t result, const char* err) {
  if (result == 0) return;
  if (result < 1 || result > 11) std::abort();
  const size_t length = strnlen(err, kSrvErrorBytes);
  if (length == kSrvErrorBytes || length == 0 || err[length - 1] != ')') std::abort();
  const std::string text(err, length);
  const size_t comma = text.rfind(',');
  if (comma == std::string::npos || std::atoi(text.c_str() + comma + 1) != result) std::abort();
}

// Every file the input left in the folder goes, the registry's folder stays.
void Clean() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(g_dir, ignored))
    if (entry.path().filename() != "registry") std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path root =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string dir = (root / "kelto_fuzz_server_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  g_dir = dir;
  g_path = dir + "/input.nfo";
  setenv("KELTO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  setenv("TEMP", dir.c_str(), 1);
  setenv("LANG", "en_US.UTF-8", 1);
  unsetenv("LC_ALL");
  setenv("KELTO_USABLE_RAM", std::to_string(uint64_t{256} << 20).c_str(), 1);
  // Waits for a file that reads short end soon; pass-phrase keys are cheap.
  if (!srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "TimeoutMilliseconds", "50") ||
      !srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "PassPhraseCost", "10"))
    std::abort();
  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  if (module == nullptr || SrvApi_Bind(&g_api, &Lookup, module) != nullptr) std::abort();
  char err[kSrvErrorBytes];
  if (g_api.Srv_Initialize(1033, err) != 0) std::abort();
  // The server stays started: its own process detach ends it.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + 64 * 4096) return 0;
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto options = std::make_unique<SrvOpenOptions>();
  std::memset(options.get(), 0, sizeof *options);
  options->size = sizeof *options;
  options->read_only = data[0] & 1;
  options->no_raise = (data[0] >> 1) & 1;
  if (data[0] & 4) std::strcpy(options->pass_phrase, "fuzz");
  // Heap buffers of their exact sizes, so that a write past one is seen.
  auto err = std::make_unique<char[]>(kSrvErrorBytes);
  SrvSession session = nullptr;
  if (g_api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err.get()) != 0) std::abort();
  SrvInfobase ib = nullptr;
  uint32_t access = 0, cc = 0;
  const int32_t opened = g_api.Srv_OpenInfobaseEx(session, g_path.c_str(), options.get(), nullptr, nullptr, nullptr,
                                                  &access, &ib, nullptr, &cc, err.get());
  Check(opened, err.get());
  if (opened == 0) {
    if (ib == nullptr || (access & 0xFF000000u) != kSrvAccessTag) std::abort();
    auto info = std::make_unique<SrvInfoRecord>();
    const int32_t described = g_api.Srv_GetInfo(ib, info.get(), &cc, err.get());
    Check(described, err.get());
    if (described == 0 && (info->size != sizeof *info || info->format != kSrvVersion ||
                           strnlen(info->file_name, sizeof info->file_name) == sizeof info->file_name ||
                           strnlen(info->revision_date, sizeof info->revision_date) == sizeof info->revision_date ||
                           strnlen(info->module_name, sizeof info->module_name) == sizeof info->module_name))
      std::abort();
    auto lock = std::make_unique<char[]>(24);
    auto backup = std::make_unique<char[]>(30);
    const int32_t paths = g_api.Srv_GetControlFilePaths(ib, lock.get(), backup.get(), err.get());
    Check(paths, err.get());
    if (paths == 0 && (strnlen(lock.get(), 24) == 24 || strnlen(backup.get(), 30) == 30)) std::abort();
    Check(g_api.Srv_RefreshInfobase(ib, &cc, err.get()), err.get());
    Check(g_api.Srv_Commit(ib, nullptr, nullptr, &cc, err.get()), err.get());
    g_api.Srv_CloseInfobase(ib);
  }
  g_api.Srv_DestroySession(session);
  Clean();
  return 0;
}

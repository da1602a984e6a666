// Writes the seeds of the server_open harness into the folder given: the
// files of infobases made through the server as a client makes them, each
// after the harness's options byte.
//
//   fuzz_server_seeds CORPUS    (CORPUS/server_open/seed-* are written)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "platform/sys/module.h"
#include "server/api/shell/registry_list.h"
#include "server/api/srv_api.h"

namespace {

using namespace kelto;
using namespace kelto::api;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

bool Ok(int32_t result, const char* err) {
  if (result != 0) std::fprintf(stderr, "fuzz_server_seeds: %s\n", err);
  return result == 0;
}

// The file after the options byte; `damage` may change its bytes first.
template <class Damage>
void WriteSeed(const std::filesystem::path& out, uint8_t options, const std::string& file, Damage&& damage) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  damage(bytes);
  std::ofstream seed(out, std::ios::binary | std::ios::trunc);
  seed.put(static_cast<char>(options));
  seed.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteSeed(const std::filesystem::path& out, uint8_t options, const std::string& file) {
  WriteSeed(out, options, file, [](std::vector<char>&) {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_server_seeds CORPUS\n");
    return 2;
  }
  const std::filesystem::path corpus = std::filesystem::path(argv[1]) / "server_open";
  std::filesystem::create_directories(corpus);
  std::string dir = (std::filesystem::temp_directory_path() / "kelto_server_seeds_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  setenv("KELTO_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  setenv("LANG", "en_US.UTF-8", 1);
  unsetenv("LC_ALL");
  srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "PassPhraseCost", "10");
  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  SrvApi api;
  if (module == nullptr || SrvApi_Bind(&api, &Lookup, module) != nullptr) return 1;
  char err[kSrvErrorBytes] = {};
  SrvSession session = nullptr;
  if (!Ok(api.Srv_Initialize(1033, err), err) ||
      !Ok(api.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err), err))
    return 1;
  int result = 0;
  // A plain infobase with its default partition set and committed, and one
  // protected by the pass phrase "fuzz".
  const std::string plain = dir + "/plain.nfo", secret = dir + "/secret.nfo";
  SrvInfobase ib = nullptr;
  uint32_t access = 0, cc = 0;
  const tagNFOID partition{{1, 0, 0, 0}};
  if (Ok(api.Srv_CreateInfobase(session, plain.c_str(), nullptr, nullptr, nullptr, &access, &ib, &cc, err), err) &&
      Ok(api.Srv_SetInfo(ib, &partition, nullptr, err), err) &&
      Ok(api.Srv_Commit(ib, nullptr, nullptr, &cc, err), err)) {
    api.Srv_CloseInfobase(ib);
    WriteSeed(corpus / "seed-plain", 0, plain);
    WriteSeed(corpus / "seed-plain-read-only", 1, plain);
    WriteSeed(corpus / "seed-plain-no-raise", 2, plain);
    // Damaged: cut after the user-slot page, and with its first data page
    // zeroed.
    WriteSeed(corpus / "seed-plain-cut", 0, plain, [](std::vector<char>& b) { b.resize(std::min<size_t>(b.size(), 8192)); });
    WriteSeed(corpus / "seed-plain-page-zeroed", 0, plain, [](std::vector<char>& b) {
      if (b.size() >= 3 * 4096) std::fill(b.begin() + 8192, b.begin() + 3 * 4096, 0);
    });
  } else {
    result = 1;
  }
  SrvCreateOptions create{};
  create.size = sizeof create;
  create.security = 2;
  std::strcpy(create.pass_phrase, "fuzz");
  if (Ok(api.Srv_CreateInfobase(session, secret.c_str(), &create, nullptr, nullptr, &access, &ib, &cc, err), err)) {
    api.Srv_CloseInfobase(ib);
    WriteSeed(corpus / "seed-enciphered", 4, secret);
    WriteSeed(corpus / "seed-enciphered-no-phrase", 0, secret);
  } else {
    result = 1;
  }
  api.Srv_DestroySession(session);
  api.Srv_Terminate();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

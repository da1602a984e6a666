// mkinfobase: makes an infobase from a description (mkinfobase --help).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/sys/module.h"
#include "server/api/srv_api.h"
#include "tools/mkinfobase/mkinfobase.h"

namespace {

// The lookup handed to SrvApi_Bind: the module travels as a void pointer and is cast back here, so
// what main passes beside it must be the handle from LoadModule.
void* Lookup(void* module, const char* name) {
  return kelto::sys::FindExport(static_cast<kelto::sys::ModuleHandle>(module), name);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(tools::Mk_Usage(), stdout);
    return 0;
  }
  // Both forms take two arguments, so the first one decides: after `--check` the second is the
  // description to read, otherwise it is the output path.
  const bool check_only = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 3) {
    std::fputs(tools::Mk_Usage(), stderr);
    return 2;
  }
  std::ifstream in(check_only ? argv[2] : argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mkinfobase: %s cannot be read\n", check_only ? argv[2] : argv[1]);
    return 1;
  }
  try {
    const tools::MkDescription description = tools::Mk_Parse(in);
    if (check_only) {
      std::printf("%zu records\n", description.records.size());
      return 0;
    }
    // Loaded after the --check return, so a description can be checked without the server module.
    sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
    if (module == nullptr) throw std::runtime_error("KtSrv4 could not be loaded");
    api::SrvApi srv;
    if (const char* missing = api::SrvApi_Bind(&srv, &Lookup, module))
      throw std::runtime_error(std::string("KtSrv4 lacks ") + missing);
    char err[api::kSrvErrorBytes] = {};
    if (srv.Srv_Initialize(1033, err) != 0) throw std::runtime_error(err);
    // The time reported covers the build and the server's shutdown, not the parsing or the
    // server's start.
    const auto start = std::chrono::steady_clock::now();
    // Ends the server on a failed build too; the rethrow lets the outer handler print the message
    // and return 1.
    try {
      tools::Mk_Build(srv, description, argv[2]);
    } catch (...) {
      srv.Srv_Terminate();
      throw;
    }
    srv.Srv_Terminate();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu records in %.1f s\n", argv[2], description.records.size(), seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkinfobase: %s\n", e.what());
    return 1;
  }
  return 0;
}

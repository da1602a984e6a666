// The manager's overhead over the server, reading a page of records of the
// sample infobase (the King James text, 31,102 verses):
//
//  - "manager": Nfo_ReadPageRecordsA through IbxMgr4, the local front and
//    KtSrv4, the records replayed element by element into the callback;
//  - "server": Srv_ReadPageRecords of KtSrv4 loaded by name, each record's
//    bytes decoded by the same record-text decoder into the same callback,
//    as a client of the server would have to.
//
// Both sides open the same file in one process and make the same page
// ("[include:[universe][fulltext]]"). Round r reads the same run of records
// (from 50·r, wrapping) on both sides, so that neither reads what it has
// read before; the side that goes first alternates from round to round. The
// elements each side hands out are counted and must agree. The figures are
// medians of the rounds; "ratio" is the manager's time over the server's
// (target: at most 1.1). `--rounds=n`, `--records=n` and `--sample=path`
// change the defaults. Run by hand (scripts/bench), never by the tests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "lib/text/text_codes.h"
#include "lib/text/text_decoder.h"
#include "manager/ibxmgr.h"
#include "platform/sys/module.h"
#include "server/api/srv_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using namespace kelto;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_manager: %s\n", what.c_str());
  std::exit(1);
}

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

constexpr char kPage[] = "[include:[universe][fulltext]]";

// The client's element callback: counts elements and text bytes.
struct Tally {
  uint64_t elements = 0;
  uint64_t bytes = 0;
  static int Element(void* data, int32_t code, intptr_t, intptr_t len) {
    auto* t = static_cast<Tally*>(data);
    ++t->elements;
    if (code == text::kFifText) t->bytes += uint64_t(len);
    return 1;
  }
};

// The server's side: the record's pieces joined, then decoded, with the
// record end the manager also hands out.
struct Direct {
  Tally* tally;
  std::vector<uint8_t> record;
  static int32_t Piece(void* data, int32_t, const uint8_t* bytes, int32_t count) {
    auto* d = static_cast<Direct*>(data);
    if (count > 0) {
      d->record.insert(d->record.end(), bytes, bytes + count);
      return 1;
    }
    const std::span<const uint8_t> chain[1] = {d->record};
    text::TextDecoder decode(&Tally::Element, d->tally, text::TextChain(chain));
    Tally::Element(d->tally, text::kFifRecordEnd, 0, 0);
    d->record.clear();
    return 1;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  int32_t records = 50;
  std::string sample = std::string(KELTO_SAMPLES_DIR) + "/kjv.nfo";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--records=", 0) == 0)
      records = std::max(1, std::atoi(a.c_str() + 10));
    else if (a.rfind("--sample=", 0) == 0)
      sample = a.substr(9);
    else if (a.rfind("--benchmark", 0) == 0)
      continue;  // scripts/bench passes these to all
    else
      Fail("unknown argument " + a);
  }
  if (!std::filesystem::exists(sample)) {
    std::printf("bench_manager: no sample infobase at %s (a release build makes it)\n",
                sample.c_str());
    return 0;
  }
  testing::TempDir dir("kelto-bench-manager");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.Path("registry"));
  env.Set("TEMP", dir.path());

  // The server loaded by name, as the front loads it.
  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  if (module == nullptr) Fail("KtSrv4 could not be loaded");
  api::SrvApi srv;
  if (const char* missing = api::SrvApi_Bind(&srv, &Lookup, module)) Fail(missing);
  char err[api::kSrvErrorBytes] = {};
  api::SrvSession session = nullptr;
  api::SrvInfobase ib = nullptr;
  api::SrvBinder binder = nullptr;
  api::SrvPage page = nullptr;
  uint32_t access = 0;
  const char* descriptions[] = {kPage};
  if (srv.Srv_Initialize(1033, err) != 0 ||
      srv.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err) != 0 ||
      srv.Srv_OpenInfobase(session, sample.c_str(), nullptr, nullptr, nullptr, nullptr, &access,
                           &ib, nullptr, err) != 0 ||
      srv.Srv_CreateBinder(ib, nullptr, 1, descriptions, nullptr, nullptr, &page, &binder, nullptr,
                           err) != 0)
    Fail(err);
  api::SrvCountRecord count{};
  count.size = sizeof count;
  if (srv.Srv_GetCount(page, &count, nullptr, err) != 0) Fail(err);

  // The manager, with the front as its plug.
  mgr::NfoSession nfo_session = nullptr;
  mgr::NfoInfobase nfo_ib = nullptr;
  mgr::NfoBinder nfo_binder = nullptr;
  mgr::NfoPage nfo_page = nullptr;
  if (Nfo_Initialize(1033) != 0 || Nfo_CreateSession(&nfo_session) != 0 ||
      Nfo_OpenInfobaseA(nfo_session, sample.c_str(), nullptr, &nfo_ib) != 0 ||
      Nfo_CreateBinderA(nfo_ib, nullptr, 1, descriptions, &nfo_page, &nfo_binder) != 0)
    Fail(Nfo_GetErrorA());

  const int32_t total = static_cast<int32_t>(count.records);
  std::vector<double> server_us, manager_us;
  uint64_t elements = 0, bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const int32_t first =
        static_cast<int32_t>((int64_t(r) * records) % std::max(1, total - records));
    Tally server_tally, manager_tally;
    auto server_side = [&] {
      Direct direct{&server_tally, {}};
      const auto start = Clock::now();
      if (srv.Srv_ReadPageRecords(page, first, records, nullptr, &Direct::Piece, &direct, nullptr,
                                  err) != 0)
        Fail(err);
      server_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    auto manager_side = [&] {
      const auto start = Clock::now();
      if (Nfo_ReadPageRecordsA(nfo_page, first, records, &Tally::Element, &manager_tally) != 0)
        Fail(Nfo_GetErrorA());
      manager_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    if (r % 2 == 0) {
      server_side();
      manager_side();
    } else {
      manager_side();
      server_side();
    }
    if (server_tally.elements != manager_tally.elements ||
        server_tally.bytes != manager_tally.bytes)
      Fail("the two sides handed out different elements at record " + std::to_string(first));
    elements += server_tally.elements;
    bytes += server_tally.bytes;
  }
  const double s = Median(server_us), m = Median(manager_us);
  std::printf("read %d records of %d a round, %d rounds (%.0f elements, %.0f text bytes a round)\n",
              records, total, rounds, double(elements) / rounds, double(bytes) / rounds);
  std::printf(
      "server  %9.1f us a page\nmanager %9.1f us a page\nratio   %9.3f (manager / server; target "
      "<= 1.1)\n",
      s, m, s > 0 ? m / s : 0.0);

  Nfo_DestroyBinder(nfo_binder);
  Nfo_CloseInfobase(nfo_ib);
  Nfo_DestroySession(nfo_session);
  Nfo_Terminate();
  srv.Srv_DestroyBinder(binder);
  srv.Srv_CloseInfobase(ib);
  srv.Srv_DestroySession(session);
  srv.Srv_Terminate();
  sys::FreeModule(module);
  return 0;
}

// A query change on the sample text through KtSrv4 loaded by name, as the
// viewer's panes ask for it, against SQLite FTS5 on the same verses:
//
//  - "hit list": Srv_ChangeQuery on a binder, then the first 20 records of
//    its hit list page ("[include:[hitrecords][kwic,3][highlight]]": each
//    record's excerpts, three words either side of each hit, hits marked)
//    read as element streams;
//  - "document": Srv_ChangeQuery, the first hit's place on the document page
//    ("[include:[universe][fulltext][highlight]]", Srv_FindLocation), and
//    20 records from there with their hits marked.
//  - FTS5: the same query's first 20 rows in document order with snippet()
//    (hits marked, about seven words of context), every row stepped and its
//    bytes counted.
//
// The infobase holds the 31,102 verses of Debian's bible-kjv under book
// and chapter heading records (built through the infobase object, its
// index updated, then opened through the server); FTS5 holds the verses in
// one column. Queries are two-word ANDs and single words drawn from words
// found in 0.1% to 2% of the verses. Each query is timed once on each side,
// the side that goes first changing from query to query, after a warm-up
// pass; the figures are p50 and p99 per side and their ratios (ours over
// FTS5's: below 1, ours is faster), of wall time and then of each call's
// CPU time (its thread's), which a loaded machine's scheduler does not
// stretch. `--queries=n` changes the number of queries of each kind. Run
// by scripts/bench, never by the tests.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/infobase_records.h"
#include "bench/text_words.h"
#include "platform/sys/module.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/srv_api.h"
#include "server/query/container_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/text_stream.h"
#include "testing/kjv_text.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace {

using kelto::bench::MakeTumbler;
using kelto::bench::WriteRecord;
using kelto::bench::Words;

using namespace kelto;
using testing::KjvVerse;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_server_query: %s\n", what.c_str());
  std::exit(1);
}

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

// A heading's stored text: its words between two heading toggles.
std::string Heading(const std::string& words) { return "\x07" + words + "\x07"; }

void BuildInfobase(const testing::KjvText& kjv, const std::string& path) {
  api::InfobaseCreateOptions options;
  options.levels = {"Book", "Chapter"};
  api::Zezuvaze::Create(path, options);
  std::unique_ptr<api::Zezuvaze> ib = api::Zezuvaze::Open(path, 1, "bench");
  const api::RecordId book = ib->Level_FindByName("Book"), chapter = ib->Level_FindByName("Chapter");
  ib->Infobase_RunOperation([&] {
    const std::vector<KjvVerse>& vs = kjv.verses;
    for (size_t i = 0; i < vs.size(); ++i) {
      const KjvVerse& v = vs[i];
      const std::string& name = kjv.books[v.book - 1];
      if (i == 0 || vs[i - 1].book != v.book) WriteRecord(*ib, MakeTumbler({v.book}), book, Heading(name));
      if (i == 0 || vs[i - 1].chapter != v.chapter || vs[i - 1].book != v.book)
        WriteRecord(*ib, MakeTumbler({v.book, v.chapter}), chapter, Heading(name + " " + std::to_string(v.chapter)));
      WriteRecord(*ib, MakeTumbler({v.book, v.chapter, v.verse}), api::RecordId{}, v.text);
    }
  });
  ib->Infobase_Save();
  api::Index_Update(*ib);
}

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Fail(std::string("sqlite: ") + sqlite3_errmsg(db));
}

struct Query {
  std::string ours, fts5;
};

std::vector<Query> Queries(const testing::KjvText& kjv, size_t n) {
  std::map<std::string, size_t> verses_of;
  for (const KjvVerse& v : kjv.verses) {
    std::vector<std::string> ws = Words(v.text);
    std::sort(ws.begin(), ws.end());
    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
    for (const std::string& w : ws) ++verses_of[w];
  }
  std::vector<std::string> pool;
  const size_t total = kjv.verses.size();
  for (const auto& [w, count] : verses_of)
    if (count * 1000 >= total && count * 50 <= total && w.size() > 2) pool.push_back(w);
  std::mt19937_64 random(20261227);
  std::vector<Query> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = pool[random() % pool.size()];
    out.push_back({a, a});
    const std::string& b = pool[random() % pool.size()];
    const std::string& c = pool[random() % pool.size()];
    out.push_back({"[and: " + b + " " + c + "]", b + " AND " + c});
  }
  return out;
}

struct Reader {
  size_t bytes = 0;
  static int32_t Take(void* data, int32_t, const uint8_t*, int32_t count) {
    static_cast<Reader*>(data)->bytes += size_t(count);
    return 1;
  }
};

double Micros(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The calling thread's CPU time in microseconds: on a loaded machine the
// wall time's tail is mostly the scheduler's, the CPU time the work's.
double CpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  size_t queries = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--queries=", 0) == 0) {
      queries = size_t(std::max(1, std::atoi(a.c_str() + 10)));
    } else if (a.rfind("--benchmark", 0) != 0) {  // scripts/bench may pass benchmark flags to all
      std::fprintf(stderr, "usage: bench_server_query [--queries=n]\n");
      return 2;
    }
  }
  const testing::KjvText kjv = testing::ReadKjv();
  if (kjv.verses.empty()) Fail("bible-kjv is needed (apt-get install bible-kjv)");

  testing::TempDir dir("kelto_bench_server_query");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  testing::ServerStateScope state;
  testing::ThreadMessages messages;
  const std::string ours_path = dir.path() + "/kjv.nfo", peer_path = dir.path() + "/kjv.db";
  try {
    BuildInfobase(kjv, ours_path);
  } catch (const srv::ServerError& e) {
    Fail(e.text());
  }

  sqlite3* db = nullptr;
  Check(sqlite3_open(peer_path.c_str(), &db), db);
  Check(sqlite3_exec(db, "CREATE VIRTUAL TABLE v USING fts5(text); BEGIN;", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO v(text) VALUES (?)", -1, &insert, nullptr), db);
  for (const KjvVerse& v : kjv.verses) {
    sqlite3_bind_text(insert, 1, v.text.data(), int(v.text.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "SELECT rowid, snippet(v, 0, '[', ']', '...', 7) FROM v WHERE v MATCH ? "
                           "ORDER BY rowid LIMIT 20",
                           -1, &select, nullptr),
        db);

  sys::ModuleHandle module = sys::LoadModule("KtSrv4.dll");
  if (module == nullptr) Fail("KtSrv4 could not be loaded");
  api::SrvApi srv;
  if (const char* missing = api::SrvApi_Bind(&srv, &Lookup, module)) Fail(missing);
  char err[api::kSrvErrorBytes] = {};
  if (srv.Srv_Initialize(1033, err) != 0) Fail(err);
  api::SrvSession session = nullptr;
  api::SrvInfobase ib = nullptr;
  uint32_t access = 0;
  if (srv.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err) != 0 ||
      srv.Srv_OpenInfobaseEx(session, ours_path.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib, nullptr,
                             nullptr, err) != 0)
    Fail(err);
  const char* descriptions[] = {"[include:[hitrecords][kwic,3][highlight]]",
                                "[include:[universe][fulltext][highlight]]"};
  api::SrvPage pages[2] = {};
  api::SrvBinder binder = nullptr;
  if (srv.Srv_CreateBinder(ib, "", 2, descriptions, nullptr, nullptr, pages, &binder, nullptr, err) != 0) Fail(err);

  size_t bytes_list = 0, bytes_document = 0, bytes_peer = 0;
  const auto hit_list = [&](const Query& q) {
    if (srv.Srv_ChangeQuery(binder, q.ours.c_str(), nullptr, nullptr, nullptr, err) != 0) Fail(err);
    Reader r;
    const int32_t rc = srv.Srv_ReadPageRecords(pages[0], 0, 20, nullptr, &Reader::Take, &r, nullptr, err);
    if (rc != 0 && rc != 2) Fail(err);
    bytes_list += r.bytes;
  };
  const auto document = [&](const Query& q) {
    if (srv.Srv_ChangeQuery(binder, q.ours.c_str(), nullptr, nullptr, nullptr, err) != 0) Fail(err);
    int32_t index = 0, relation = 0;
    if (srv.Srv_FindLocation(pages[1], 2, 1, &index, &relation, nullptr, err) != 0) index = 0;
    Reader r;
    if (srv.Srv_ReadPageRecords(pages[1], index, 20, nullptr, &Reader::Take, &r, nullptr, err) != 0) Fail(err);
    bytes_document += r.bytes;
  };
  const auto peer = [&](const Query& q) {
    sqlite3_bind_text(select, 1, q.fts5.data(), int(q.fts5.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) bytes_peer += size_t(sqlite3_column_bytes(select, 1));
    Check(rc, db);
    sqlite3_reset(select);
  };

  const std::vector<Query> qs = Queries(kjv, queries);
  for (const Query& q : qs) {  // warm-up
    hit_list(q);
    document(q);
    peer(q);
  }
  std::vector<double> t_list, t_document, t_peer;   // wall time
  std::vector<double> c_list, c_document, c_peer;   // CPU time
  for (size_t i = 0; i < qs.size(); ++i) {
    const auto time = [&](auto& f, std::vector<double>& into, std::vector<double>& cpu) {
      const double c0 = CpuMicros();
      const auto t0 = std::chrono::steady_clock::now();
      f(qs[i]);
      into.push_back(Micros(t0));
      cpu.push_back(CpuMicros() - c0);
    };
    const auto list = [&] { time(hit_list, t_list, c_list); };
    const auto doc = [&] { time(document, t_document, c_document); };
    const auto fts = [&] { time(peer, t_peer, c_peer); };
    switch (i % 3) {
      case 0: list(); doc(); fts(); break;
      case 1: doc(); fts(); list(); break;
      default: fts(); list(); doc(); break;
    }
  }
  std::printf("%zu queries (half single words, half two-word ANDs) on %zu verses, sides alternating\n", qs.size(),
              kjv.verses.size());
  const auto report = [](const std::vector<double>& peer, const std::vector<double>& list,
                         const std::vector<double>& doc) {
    const double peer50 = Percentile(peer, 0.5), peer99 = Percentile(peer, 0.99);
    std::printf("fts5 20 rows with snippet()   p50 %9.1f us  p99 %9.1f us\n", peer50, peer99);
    using Row = std::pair<const char*, const std::vector<double>*>;
    for (const auto& [name, t] : {Row{"hit list, 20 with excerpts", &list}, Row{"document page, 20 with hits", &doc}}) {
      const double p50 = Percentile(*t, 0.5), p99 = Percentile(*t, 0.99);
      std::printf("%-29s p50 %9.1f us  p99 %9.1f us  ratio to fts5 p50 %.2f  p99 %.2f\n", name, p50, p99,
                  p50 / peer50, p99 / peer99);
    }
  };
  report(t_peer, t_list, t_document);
  std::printf("CPU time of the same calls:\n");
  report(c_peer, c_list, c_document);
  std::printf("bytes: hit list %zu, document %zu, fts5 %zu\n", bytes_list, bytes_document, bytes_peer);
  sqlite3_finalize(select);
  sqlite3_close(db);
  srv.Srv_DestroyBinder(binder);
  srv.Srv_CloseInfobase(ib);
  srv.Srv_DestroySession(session);
  srv.Srv_Terminate();
  sys::FreeModule(module);
  return 0;
}

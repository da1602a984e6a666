// A query change through the server interface on a 3.x infobase served by
// KtSrv3 beside the same records in a 4.x infobase served by KtSrv4 (its
// index updated), both loaded by name as the viewer loads them:
// Srv_ChangeQuery on a binder whose page shows the hits, then Srv_GetCount
// of that page. Two kinds of query: two words that must both occur, and a
// two-word phrase.
//
// The records are the first 30,000 of Debian's bible-kjv laid out as book
// and chapter headings over their verses (the same keys, levels and words
// on both sides). The words are drawn from those found in 0.1% to 2% of
// the verses: the two words stand three words apart in some verse, the
// phrases' two words next to each other. Each query is timed once on each side, the side that
// goes first changing from query to query, after a warm-up pass; the
// figures are p50 and p99 per side and their ratio (3.x over 4.x: above 1
// the 3.x server is slower). `--queries=n` changes the number of queries
// of each kind. Run by scripts/bench, never by the tests.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

constexpr size_t kRecords = 30000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_legacy_query: %s\n", what.c_str());
  std::exit(1);
}

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

// One record of the layout: its key, its level (0 a verse, 1 a book, 2 a
// chapter) and its words.
struct Row {
  std::vector<uint32_t> key;
  int level = 0;
  std::string text;
};

std::vector<Row> Layout(const testing::KjvText& kjv) {
  std::vector<Row> rows;
  const std::vector<KjvVerse>& vs = kjv.verses;
  for (size_t i = 0; i < vs.size() && rows.size() < kRecords; ++i) {
    const KjvVerse& v = vs[i];
    const std::string& name = kjv.books[v.book - 1];
    if (i == 0 || vs[i - 1].book != v.book) rows.push_back({{v.book}, 1, name});
    if (i == 0 || vs[i - 1].chapter != v.chapter || vs[i - 1].book != v.book)
      rows.push_back({{v.book, v.chapter}, 2, name + " " + std::to_string(v.chapter)});
    rows.push_back({{v.book, v.chapter, v.verse}, 0, v.text});
  }
  if (rows.size() > kRecords) rows.resize(kRecords);
  return rows;
}

// ---- The 4.x side ----

void Build4(const std::vector<Row>& rows, const std::string& path) {
  api::InfobaseCreateOptions options;
  options.levels = {"Book", "Chapter"};
  api::Zezuvaze::Create(path, options);
  std::unique_ptr<api::Zezuvaze> ib = api::Zezuvaze::Open(path, 1, "bench");
  const api::RecordId book = ib->Level_FindByName("Book"), chapter = ib->Level_FindByName("Chapter");
  ib->Infobase_RunOperation([&] {
    for (const Row& r : rows) {
      // A heading's stored text: its words between two heading toggles.
      const std::string text = r.level == 0 ? r.text : "\x07" + r.text + "\x07";
      WriteRecord(*ib, MakeTumbler(r.key), r.level == 1 ? book : r.level == 2 ? chapter : api::RecordId{}, text);
    }
  });
  ib->Infobase_Save();
  api::Index_Update(*ib);
}

// ---- The 3.x side ----

// The records go to the 3.x fixture writer, a program beside this one, as a
// list (key, level id, text a line).
void Build3(const std::vector<Row>& rows, const std::string& list, const std::string& path) {
  {
    std::ofstream out(list);
    for (const Row& r : rows) {
      std::string key;
      for (uint32_t c : r.key) key += (key.empty() ? "" : ".") + std::to_string(c);
      out << key << '\t' << (r.level == 1 ? 1 : r.level == 2 ? 2 : 50) << '\t' << r.text << '\n';
    }
  }
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("cannot find the program's folder");
  std::string writer(self, static_cast<size_t>(n));
  writer = writer.substr(0, writer.rfind('/') + 1) + "legacy_records_writer";
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(writer.c_str(), writer.c_str(), list.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(writer + " failed (the tests' programs are built with the benchmarks)");
}

// ---- Queries ----

struct Query {
  const char* kind;
  std::string v3, v4;
};

std::vector<Query> Queries(const std::vector<Row>& rows, size_t n) {
  std::map<std::string, size_t> rows_of;
  size_t verses = 0;
  for (const Row& r : rows) {
    if (r.level != 0) continue;
    ++verses;
    std::vector<std::string> ws = Words(r.text);
    std::sort(ws.begin(), ws.end());
    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
    for (const std::string& w : ws) ++rows_of[w];
  }
  std::vector<std::string> pool;
  std::set<std::string> in_pool;
  for (const auto& [w, count] : rows_of) {
    if (count * 1000 >= verses && count * 50 <= verses && w.size() > 2) {
      pool.push_back(w);
      in_pool.insert(w);
    }
  }
  // Pairs of pooled words that stand next to each other, and pairs that
  // stand in one verse apart.
  std::vector<std::pair<std::string, std::string>> pairs, apart;
  for (const Row& r : rows) {
    if (r.level != 0) continue;
    const std::vector<std::string> ws = Words(r.text);
    for (size_t i = 0; i + 1 < ws.size(); ++i)
      if (in_pool.count(ws[i]) != 0 && in_pool.count(ws[i + 1]) != 0) pairs.emplace_back(ws[i], ws[i + 1]);
    for (size_t i = 0; i + 3 < ws.size(); ++i)
      if (in_pool.count(ws[i]) != 0 && in_pool.count(ws[i + 3]) != 0 && ws[i] != ws[i + 3])
        apart.emplace_back(ws[i], ws[i + 3]);
  }
  if (pool.empty() || pairs.empty() || apart.empty()) Fail("no words to query");
  std::mt19937_64 random(20261227);
  std::vector<Query> out;
  for (size_t i = 0; i < n; ++i) {
    const auto& [a, b] = apart[random() % apart.size()];
    out.push_back({"two words", a + " " + b, "[and: " + a + " " + b + "]"});
    const auto& [x, y] = pairs[random() % pairs.size()];
    out.push_back({"phrase", "\"" + x + " " + y + "\"", "[approxphrase: " + x + " " + y + "]"});
  }
  return out;
}

double Micros(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// A server loaded by name with a session, the infobase and a binder whose
// page shows the hits.
struct Side {
  sys::ModuleHandle module = nullptr;
  api::SrvApi srv{};
  api::SrvSession session = nullptr;
  api::SrvInfobase ib = nullptr;
  api::SrvBinder binder = nullptr;
  api::SrvPage page = nullptr;
  char err[api::kSrvErrorBytes] = {};
  size_t hits = 0;

  Side(const char* name, const std::string& path) {
    module = sys::LoadModule(name);
    if (module == nullptr) Fail(std::string(name) + " could not be loaded");
    if (const char* missing = api::SrvApi_Bind(&srv, &Lookup, module)) Fail(missing);
    if (srv.Srv_Initialize(1033, err) != 0) Fail(err);
    uint32_t access = 0;
    if (srv.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err) != 0 ||
        srv.Srv_OpenInfobaseEx(session, path.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib, nullptr,
                               nullptr, err) != 0)
      Fail(std::string(name) + ": " + err);
    const char* description = "[include:[hitrecords]]";
    if (srv.Srv_CreateBinder(ib, "", 1, &description, nullptr, nullptr, &page, &binder, nullptr, err) != 0)
      Fail(std::string(name) + ": " + err);
  }
  ~Side() {
    srv.Srv_DestroyBinder(binder);
    srv.Srv_CloseInfobase(ib);
    srv.Srv_DestroySession(session);
    srv.Srv_Terminate();
    sys::FreeModule(module);
  }
  void Run(const std::string& text) {
    if (srv.Srv_ChangeQuery(binder, text.c_str(), nullptr, nullptr, nullptr, err) != 0) Fail(err);
    api::SrvCountRecord count{};
    count.size = sizeof count;
    if (srv.Srv_GetCount(page, &count, nullptr, err) != 0) Fail(err);
    hits += count.records;
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t queries = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--queries=", 0) == 0) {
      queries = size_t(std::max(1, std::atoi(a.c_str() + 10)));
    } else if (a.rfind("--benchmark", 0) != 0) {  // scripts/bench may pass benchmark flags to all
      std::fprintf(stderr, "usage: bench_legacy_query [--queries=n]\n");
      return 2;
    }
  }
  const testing::KjvText kjv = testing::ReadKjv();
  if (kjv.verses.empty()) Fail("bible-kjv is needed (apt-get install bible-kjv)");
  const std::vector<Row> rows = Layout(kjv);

  testing::TempDir dir("kelto_bench_legacy_query");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  testing::ServerStateScope state;
  testing::ThreadMessages messages;
  const std::string path3 = dir.path() + "/kjv3.nfo", path4 = dir.path() + "/kjv4.nfo";
  try {
    Build3(rows, dir.path() + "/kjv3.txt", path3);
    Build4(rows, path4);
  } catch (const srv::ServerError& e) {
    Fail(e.text());
  }

  Side v3("KtSrv3.dll", path3), v4("KtSrv4.dll", path4);
  const std::vector<Query> qs = Queries(rows, queries);
  for (const Query& q : qs) {  // warm-up, and both sides must agree
    const size_t before3 = v3.hits, before4 = v4.hits;
    v3.Run(q.v3);
    v4.Run(q.v4);
    if (v3.hits - before3 != v4.hits - before4) {
      std::fprintf(stderr, "bench_legacy_query: %s gives %zu records on 3.x, %zu on 4.x\n", q.v3.c_str(),
                   v3.hits - before3, v4.hits - before4);
    }
  }
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> times;
  for (size_t i = 0; i < qs.size(); ++i) {
    auto& [t3, t4] = times[qs[i].kind];
    const auto time = [&](Side& side, const std::string& text, std::vector<double>& into) {
      const auto t0 = std::chrono::steady_clock::now();
      side.Run(text);
      into.push_back(Micros(t0));
    };
    if ((i / 2) % 2 == 0) {
      time(v3, qs[i].v3, t3);
      time(v4, qs[i].v4, t4);
    } else {
      time(v4, qs[i].v4, t4);
      time(v3, qs[i].v3, t3);
    }
  }
  std::printf("%zu queries of each kind on %zu records, Srv_ChangeQuery and Srv_GetCount, sides alternating\n",
              queries, rows.size());
  for (const auto& [kind, t] : times) {
    const double a50 = Percentile(t.first, 0.5), a99 = Percentile(t.first, 0.99);
    const double b50 = Percentile(t.second, 0.5), b99 = Percentile(t.second, 0.99);
    std::printf("%-9s 3.x p50 %9.1f us p99 %9.1f us | 4.x p50 %9.1f us p99 %9.1f us | ratio 3.x/4.x p50 %.2f p99 %.2f\n",
                kind.c_str(), a50, a99, b50, b99, a50 / b50, a99 / b99);
  }
  std::printf("records found: 3.x %zu, 4.x %zu\n", v3.hits, v4.hits);
  return 0;
}

// 1,000,000 random 16-byte keys with 32-byte values: inserted, then each one
// looked up, then scanned in key order, by the B-tree engine over a memory
// container and by SQLite (a WITHOUT ROWID table in an in-memory database
// with 4096-byte pages, all in one transaction). The engine's time relative
// to SQLite's is printed for each of the three phases ("ratio" < 1 means the
// engine is faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/store/btree.h"
#include "server/store/memory_container.h"

namespace kelto::store {

namespace {

constexpr size_t kKeys = 1000000;
constexpr size_t kKeyBytes = 16;
constexpr size_t kValueBytes = 32;
constexpr uint16_t kTree = 1;

struct Item {
  uint16_t state;
  uint8_t key[2 + kKeyBytes];
  uint8_t value[2 + kValueBytes];
};
const FieldRow kDesc[] = {{kFieldKey | kFtBytes, offsetof(Item, key), sizeof Item::key},
                          {kFtBytes, offsetof(Item, value), sizeof Item::value},
                          {0, 0, 0}};

struct Data {
  std::vector<uint8_t> keys;    // kKeys x 16 bytes, random order
  std::vector<uint8_t> values;  // kKeys x 32 bytes
};

const Data& TheData() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    d.keys.resize(kKeys * kKeyBytes);
    d.values.resize(kKeys * kValueBytes);
    for (auto& b : d.keys) b = static_cast<uint8_t>(rng());
    for (auto& b : d.values) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return d;
}

void Fill(Item& it, size_t i) {
  const Data& d = TheData();
  it.state = 0;
  uint16_t kl = kKeyBytes, vl = kValueBytes;
  std::memcpy(it.key, &kl, 2);
  std::memcpy(it.key + 2, &d.keys[i * kKeyBytes], kKeyBytes);
  std::memcpy(it.value, &vl, 2);
  std::memcpy(it.value + 2, &d.values[i * kValueBytes], kValueBytes);
}

std::unique_ptr<MemoryContainer> BuildTree() {
  auto c = std::make_unique<MemoryContainer>();
  BTree tree(*c, kTree);
  Item it;
  for (size_t i = 0; i < kKeys; ++i) {
    Fill(it, i);
    tree.Store(kDesc, &it);
  }
  return c;
}

// ---- SQLite ----

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
      std::abort();
    }
  }
};

std::unique_ptr<Db> BuildDb() {
  auto d = std::make_unique<Db>();
  sqlite3_open(":memory:", &d->db);
  d->Exec("PRAGMA page_size=4096");
  d->Exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  d->Exec("BEGIN");
  sqlite3_stmt* st;
  sqlite3_prepare_v2(d->db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &st, nullptr);
  const Data& data = TheData();
  for (size_t i = 0; i < kKeys; ++i) {
    sqlite3_bind_blob(st, 1, &data.keys[i * kKeyBytes], kKeyBytes, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, &data.values[i * kValueBytes], kValueBytes, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  d->Exec("COMMIT");
  return d;
}

// ---- The three phases, each for both ----

void BM_Insert_BTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BuildTree());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_Insert_SQLite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BuildDb());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_Lookup_BTree(benchmark::State& state) {
  auto c = BuildTree();
  Item it;
  for (auto _ : state) {
    BTree tree(*c, kTree);
    size_t found = 0;
    for (size_t i = 0; i < kKeys; ++i) {
      Fill(it, i);
      found += tree.Find(kDesc, &it);
    }
    if (found != kKeys) state.SkipWithError("a key was not found");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_Lookup_SQLite(benchmark::State& state) {
  auto d = BuildDb();
  const Data& data = TheData();
  sqlite3_stmt* st;
  sqlite3_prepare_v2(d->db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr);
  uint8_t value[kValueBytes];
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < kKeys; ++i) {
      sqlite3_bind_blob(st, 1, &data.keys[i * kKeyBytes], kKeyBytes, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) {
        std::memcpy(value, sqlite3_column_blob(st, 0), kValueBytes);
        ++found;
      }
      sqlite3_reset(st);
    }
    benchmark::DoNotOptimize(value);
    if (found != kKeys) state.SkipWithError("a key was not found");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_Scan_BTree(benchmark::State& state) {
  auto c = BuildTree();
  for (auto _ : state) {
    Item it{};  // Start packs its key: a record of zeros, not whatever the stack held
    BTreeCursor cur(*c, kTree);
    size_t n = 0;
    for (cur.Start(kDesc, &it, false, CursorStart::kFirst); cur.state() == CursorState::kOnEntry; cur.Next()) {
      cur.Current();
      ++n;
    }
    benchmark::DoNotOptimize(it);
    if (n != kKeys) state.SkipWithError("the scan missed entries");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_Scan_SQLite(benchmark::State& state) {
  auto d = BuildDb();
  sqlite3_stmt* st;
  sqlite3_prepare_v2(d->db, "SELECT k, v FROM t ORDER BY k", -1, &st, nullptr);
  uint8_t key[kKeyBytes], value[kValueBytes];
  for (auto _ : state) {
    size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::memcpy(key, sqlite3_column_blob(st, 0), kKeyBytes);
      std::memcpy(value, sqlite3_column_blob(st, 1), kValueBytes);
      ++n;
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(value);
    if (n != kKeys) state.SkipWithError("the scan missed rows");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

BENCHMARK(BM_Insert_BTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insert_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lookup_BTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lookup_SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Scan_BTree)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Scan_SQLite)->Unit(benchmark::kMillisecond)->Iterations(5);

// Collects each run's time and prints the engine's time over SQLite's per
// phase once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* phase : {"Insert", "Lookup", "Scan"}) {
      double mine = Time(std::string("BM_") + phase + "_BTree");
      double peer = Time(std::string("BM_") + phase + "_SQLite");
      if (mine > 0 && peer > 0)
        std::printf("%-6s B-tree %.1f ms, SQLite %.1f ms, ratio %.2f\n", phase, mine, peer, mine / peer);
    }
  }

 private:
  double Time(const std::string& prefix) const {
    for (const auto& [name, ms] : ms_)
      if (name.rfind(prefix, 0) == 0) return ms;
    return 0;
  }
  std::map<std::string, double> ms_;  // time per iteration by benchmark
};

}  // namespace

}  // namespace kelto::store

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::store;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

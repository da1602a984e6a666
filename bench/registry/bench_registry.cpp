// Registry reads and writes: the save burst of 1,000 values that a program
// writes at exit (in one batch, and call by call), reading and listing them
// back. The batched burst runs against SQLite itself doing the same rows in
// one transaction on the same kind of file (WAL, NORMAL syncing), the two in
// turn for three rounds; each round's burst gets its time over SQLite's
// ("vs_sqlite").
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/registry/registry.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::reg {

namespace {

constexpr int kValues = 1000;

// A registry folder of the run's own, removed at the end of the run.
const std::string& BenchDir() {
  static testing::TempDir dir("kelto-bench-reg");
  static testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  return dir.path();
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (int i = 0; i < kValues; ++i) names.push_back("Setting" + std::to_string(i));
  return names;
}

const char kText[] = "C:\\Kelto\\Infobases\\Sample.nfo";

// The key the benchmarks write, in the run's own folder.
reg::Key BenchKey() {
  BenchDir();
  reg::Key key;
  reg::Key::Create(reg::HKEY_CURRENT_USER, "Software\\Kelto\\4\\Perusa\\Bench", &key);
  return key;
}

void WriteAll(reg::HKEY key, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    reg::SetValueEx(key, n.c_str(), reg::REG_SZ, kText, sizeof kText);
}

void BM_SaveBurstBatched(benchmark::State& state) {
  auto names = Names();
  reg::Key key = BenchKey();
  for (auto _ : state) {
    reg::Batch batch(reg::HKEY_CURRENT_USER);
    WriteAll(key.get(), names);
    batch.Commit();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_SaveBurstCallByCall(benchmark::State& state) {
  auto names = Names();
  reg::Key key = BenchKey();
  for (auto _ : state) WriteAll(key.get(), names);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_SaveBurstCallByCall)->Unit(benchmark::kMillisecond);

void BM_ReadEach(benchmark::State& state) {
  auto names = Names();
  reg::Key key = BenchKey();
  {
    reg::Batch batch(reg::HKEY_CURRENT_USER);
    WriteAll(key.get(), names);
  }
  char buf[128];
  for (auto _ : state) {
    for (const std::string& n : names) {
      uint32_t size = sizeof buf;
      reg::QueryValueEx(key.get(), n.c_str(), nullptr, buf, &size);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadEach)->Unit(benchmark::kMillisecond);

// Listing a key one index after the other, as callers do, over a key of
// 1,000 and one of 10,000 entries: linear listing gives the same time per
// entry at both sizes (items_per_second). "Merged" lists a class key through
// HKEY_CLASSES_ROOT, where the machine's key holds the entries and the
// user's key of the same name holds every tenth of them again (shadowing).
enum class Listing { kValues, kKeys };

void Fill(reg::HKEY key, int count, Listing what, int step) {
  reg::Batch batch(reg::HKEY_CURRENT_USER);
  reg::Batch machine(reg::HKEY_LOCAL_MACHINE);
  for (int i = 0; i < count; i += step) {
    const std::string n = "Setting" + std::to_string(i);
    if (what == Listing::kValues) {
      reg::SetValueEx(key, n.c_str(), reg::REG_SZ, kText, sizeof kText);
    } else {
      reg::Key sub;
      reg::Key::Create(key, n.c_str(), &sub);
    }
  }
}

void List(benchmark::State& state, Listing what, bool merged) {
  const int count = static_cast<int>(state.range(0));
  BenchDir();
  const std::string path = std::string(merged ? "Software\\Classes\\Kelto.Bench" : "Software\\Kelto\\4\\Perusa\\Enum") +
                           (what == Listing::kValues ? "Values" : "Keys") + std::to_string(count);
  reg::Key key;
  if (merged) {
    reg::Key machine, user;
    reg::Key::Create(reg::HKEY_LOCAL_MACHINE, path.c_str(), &machine);
    reg::Key::Create(reg::HKEY_CURRENT_USER, path.c_str(), &user);
    Fill(machine.get(), count, what, 1);
    Fill(user.get(), count, what, 10);
    reg::Key::Open(reg::HKEY_CLASSES_ROOT, path.substr(sizeof "Software\\Classes\\" - 1).c_str(), &key);
  } else {
    reg::Key::Create(reg::HKEY_CURRENT_USER, path.c_str(), &key);
    Fill(key.get(), count, what, 1);
  }
  char name[64], data[128];
  for (auto _ : state) {
    uint32_t i = 0;
    for (;; ++i) {
      uint32_t name_size = sizeof name, data_size = sizeof data;
      const uint32_t rc = what == Listing::kValues
                              ? reg::EnumValue(key.get(), i, name, &name_size, nullptr, data, &data_size)
                              : reg::EnumKey(key.get(), i, name, &name_size);
      if (rc != 0) break;
    }
    if (i != static_cast<uint32_t>(count)) state.SkipWithError("entries missing from the listing");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_EnumValues(benchmark::State& state) { List(state, Listing::kValues, false); }
void BM_EnumKeys(benchmark::State& state) { List(state, Listing::kKeys, false); }
void BM_EnumValuesMerged(benchmark::State& state) { List(state, Listing::kValues, true); }
void BM_EnumKeysMerged(benchmark::State& state) { List(state, Listing::kKeys, true); }
BENCHMARK(BM_EnumValues)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumKeys)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumValuesMerged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumKeysMerged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The peer: the same rows written straight through SQLite in one transaction.
void BM_SqliteSaveBurst(benchmark::State& state) {
  std::string path = BenchDir() + "/peer.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " key INTEGER, name BLOB, fold BLOB, type INTEGER, data BLOB, UNIQUE(key, fold))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO vals(key, name, fold, type, data) VALUES(1,?,?,1,?)"
                     " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
                     -1, &put, nullptr);
  auto names = Names();
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const std::string& n : names) {
      sqlite3_bind_blob(put, 1, n.data(), static_cast<int>(n.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 2, n.data(), static_cast<int>(n.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 3, kText, sizeof kText, SQLITE_STATIC);
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(put);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kValues);
}

}  // namespace

}  // namespace kelto::reg

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::reg;
  benchmark::Initialize(&argc, argv);
  for (int r = 0; r < 3; ++r) {
    const std::string tail = "/round:" + std::to_string(r);
    benchmark::RegisterBenchmark(("BM_SqliteSaveBurst" + tail).c_str(), BM_SqliteSaveBurst)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_SaveBurstBatched" + tail).c_str(), BM_SaveBurstBatched)
        ->Unit(benchmark::kMillisecond);
  }
  bench::PeerRatioReporter reporter("BM_Sqlite", "vs_sqlite", true, false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

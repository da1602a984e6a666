// Random 16-byte keys with 32-byte values, on a file: inserted into a new
// file, then each one looked up, then scanned in key order, by the B-tree
// engine over the page file through the page cache, and by SQLite (a WITHOUT
// ROWID table with 4096-byte pages) on a file of its own.
//
// Fair by construction:
//  - the same keys and values, in the same order, for both;
//  - matched durability. "nosync": our pages are written by the commit and
//    never synced, SQLite runs with synchronous=OFF. "sync": our commit is
//    followed by an fsync of the file, SQLite runs with synchronous=FULL
//    (its commit syncs). Neither side keeps a rollback log (the page-file
//    container has none, SQLite runs with journal_mode=OFF);
//  - SQLite's page cache is as large as our cache's limit, and both open the
//    file anew for every phase, so each starts with an empty cache of its
//    own over the same operating-system file cache. SQLite reads through
//    its own cache only (mmap_size=0, "mmap off"): with memory-mapped reads
//    it would take pages from the kernel's cache outside its cache_size.
//    `--sqlite-mmap` turns it on for a comparison that says so;
//  - SQLite in its fastest safe threading mode: multi-thread (no mutex on
//    the connection, which only this thread uses);
//  - two cache configurations: the cache's default limits (larger than the
//    tree up to 4,000,000 keys), then "pressure", a cache of 64 MiB
//    (MaxCacheBytes; `--pressure-mib=n` chooses another), smaller than the
//    trees of 1,000,000 keys and more, SQLite's cache_size following it;
//  - each phase is one transaction (the read phases too);
//  - the sides alternate within every round (which goes first changes from
//    round to round), and the figure printed is the median of our times over
//    the median of SQLite's ("ratio" < 1: the engine is faster).
//
// Sizes 100,000, 1,000,000 and 4,000,000 keys; `--huge` adds 16,000,000,
// `--sizes=a,b,...` and `--rounds=n` choose others. Run by scripts/bench,
// never by the tests.
#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "server/store/btree.h"
#include "lib/srvutil/server_reg.h"
#include "server/store/page_cache.h"
#include "bench/btree/page_file_container.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace kelto::store {

namespace {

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
  size_t count = 0;
  std::vector<uint8_t> keys;    // count x 16 bytes, random order
  std::vector<uint8_t> values;  // count x 32 bytes
  const uint8_t* Key(size_t i) const { return &keys[i * kKeyBytes]; }
  const uint8_t* Value(size_t i) const { return &values[i * kValueBytes]; }
};

Data MakeData(size_t count) {
  Data d;
  d.count = count;
  std::mt19937_64 rng(42);
  d.keys.resize(count * kKeyBytes);
  d.values.resize(count * kValueBytes);
  for (auto& b : d.keys) b = static_cast<uint8_t>(rng());
  for (auto& b : d.values) b = static_cast<uint8_t>(rng());
  return d;
}

void Fill(Item& it, const Data& d, size_t i) {
  it.state = 0;
  uint16_t kl = kKeyBytes, vl = kValueBytes;
  std::memcpy(it.key, &kl, 2);
  std::memcpy(it.key + 2, d.Key(i), kKeyBytes);
  std::memcpy(it.value, &vl, 2);
  std::memcpy(it.value + 2, d.Value(i), kValueBytes);
}

void Fail(const char* what) {
  std::fprintf(stderr, "bench_btree: %s\n", what);
  std::exit(1);
}

void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0 || ::fsync(fd) != 0) Fail("cannot sync the file");
  ::close(fd);
}

// ---- The engine ----

void OursInsert(const std::string& path, const Data& d, bool sync) {
  std::filesystem::remove(path);
  {
    PageFileContainer c(path, true);
    BTree tree(c, kTree);
    Item it;
    for (size_t i = 0; i < d.count; ++i) {
      Fill(it, d, i);
      tree.Store(kDesc, &it);
    }
    c.Commit();
  }
  if (sync) SyncFile(path);
}

void OursLookup(const std::string& path, const Data& d) {
  PageFileContainer c(path, false);
  BTree tree(c, kTree);
  Item it;
  size_t found = 0;
  for (size_t i = 0; i < d.count; ++i) {
    Fill(it, d, i);
    found += tree.Find(kDesc, &it);
  }
  if (found != d.count) Fail("a key was not found");
}

void OursScan(const std::string& path, const Data& d) {
  PageFileContainer c(path, false);
  Item it{};  // a zero-length key: Start(kFirst) packs it before descending
  BTreeCursor cur(c, kTree);
  size_t n = 0;
  uint8_t sum = 0;
  for (cur.Start(kDesc, &it, false, CursorStart::kFirst); cur.state() == CursorState::kOnEntry; cur.Next()) {
    const Item* got = static_cast<const Item*>(cur.Current());
    sum = static_cast<uint8_t>(sum + got->value[2]);
    ++n;
  }
  volatile uint8_t keep = sum;
  (void)keep;
  if (n != d.count) Fail("the scan missed entries");
}

// ---- SQLite ----

bool g_sqlite_mmap = false;  // SQLite reads through memory-mapped I/O

struct Db {
  sqlite3* db = nullptr;
  Db(const std::string& path, bool sync, int64_t cache_kib) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      Fail("sqlite: cannot open");
    Exec("PRAGMA page_size=4096");
    Exec(g_sqlite_mmap ? "PRAGMA mmap_size=1099511627776" : "PRAGMA mmap_size=0");
    Exec("PRAGMA journal_mode=OFF");
    Exec(sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    Exec(("PRAGMA cache_size=-" + std::to_string(cache_kib)).c_str());
  }
  ~Db() { sqlite3_close(db); }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
      std::exit(1);
    }
  }
};

void SqliteInsert(const std::string& path, const Data& d, bool sync, int64_t cache_kib) {
  std::filesystem::remove(path);
  Db db(path, sync, cache_kib);
  db.Exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  db.Exec("BEGIN");
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db.db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &st, nullptr);
  for (size_t i = 0; i < d.count; ++i) {
    sqlite3_bind_blob(st, 1, d.Key(i), kKeyBytes, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, d.Value(i), kValueBytes, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) Fail("sqlite: insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  db.Exec("COMMIT");
}

void SqliteLookup(const std::string& path, const Data& d, bool sync, int64_t cache_kib) {
  Db db(path, sync, cache_kib);
  db.Exec("BEGIN");
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db.db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr);
  uint8_t value[kValueBytes] = {};
  size_t found = 0;
  for (size_t i = 0; i < d.count; ++i) {
    sqlite3_bind_blob(st, 1, d.Key(i), kKeyBytes, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) {
      std::memcpy(value, sqlite3_column_blob(st, 0), kValueBytes);
      ++found;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  db.Exec("COMMIT");
  volatile uint8_t keep = value[0];
  (void)keep;
  if (found != d.count) Fail("sqlite: a key was not found");
}

void SqliteScan(const std::string& path, const Data& d, bool sync, int64_t cache_kib) {
  Db db(path, sync, cache_kib);
  db.Exec("BEGIN");
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db.db, "SELECT k, v FROM t ORDER BY k", -1, &st, nullptr);
  uint8_t key[kKeyBytes], value[kValueBytes];
  size_t n = 0;
  uint8_t sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::memcpy(key, sqlite3_column_blob(st, 0), kKeyBytes);
    std::memcpy(value, sqlite3_column_blob(st, 1), kValueBytes);
    sum = static_cast<uint8_t>(sum + value[0] + key[0]);
    ++n;
  }
  sqlite3_finalize(st);
  db.Exec("COMMIT");
  volatile uint8_t keep = sum;
  (void)keep;
  if (n != d.count) Fail("sqlite: the scan missed rows");
}

// ---- Rounds ----

// Wall time and the process's CPU time of one run of f, in seconds.
struct Took {
  double wall = 0, cpu = 0;
};

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Took Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuNow();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), CpuNow() - c0};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `--side=ours` or `--side=sqlite` runs one side alone (for a profile of it;
// no ratio is printed then).
int g_sides = 3;  // bit 0: ours, bit 1: SQLite
// `--phases=insert` (or lookup, scan, in any mix; the read phases read the
// file the insert made) and `--config=default` (or pressure) narrow a run
// to what a profile looks at.
std::string g_phases = "insert,lookup,scan";
std::string g_config;
bool g_nosync_only = false;  // `--nosync`: the runs without sync only

void RunSize(const std::string& dir, const char* config, size_t count, int rounds, int64_t cache_kib) {
  const Data d = MakeData(count);
  const std::string ours = dir + "/ours.ibx";
  const std::string peer = dir + "/peer.db";
  for (bool sync : {false, true}) {
    if (sync && g_nosync_only) break;
    std::vector<double> t[3][2], cpu[3][2];  // phase x side (0 ours, 1 SQLite): wall and CPU
    auto keep = [&](int phase, int side, Took took) {
      t[phase][side].push_back(took.wall);
      cpu[phase][side].push_back(took.cpu);
    };
    for (int r = 0; r < rounds; ++r) {
      const bool ours_first = r % 2 == 0;
      auto both = [&](int phase, const std::function<void()>& mine, const std::function<void()>& theirs) {
        static const char* const kNames[3] = {"insert", "lookup", "scan"};
        if (g_phases.find(kNames[phase]) == std::string::npos) return;
        if (g_sides != 3) {
          if (g_sides & 1) keep(phase, 0, Seconds(mine));
          if (g_sides & 2) keep(phase, 1, Seconds(theirs));
          return;
        }
        if (ours_first) {
          keep(phase, 0, Seconds(mine));
          keep(phase, 1, Seconds(theirs));
        } else {
          keep(phase, 1, Seconds(theirs));
          keep(phase, 0, Seconds(mine));
        }
      };
      both(0, [&] { OursInsert(ours, d, sync); }, [&] { SqliteInsert(peer, d, sync, cache_kib); });
      both(1, [&] { OursLookup(ours, d); }, [&] { SqliteLookup(peer, d, sync, cache_kib); });
      both(2, [&] { OursScan(ours, d); }, [&] { SqliteScan(peer, d, sync, cache_kib); });
    }
    auto mb = [](const std::string& path) {
      return std::filesystem::exists(path) ? static_cast<double>(std::filesystem::file_size(path)) / (1 << 20) : 0.0;
    };
    const double mb_ours = mb(ours), mb_peer = mb(peer);
    static const char* const kPhase[3] = {"insert", "lookup", "scan"};
    for (int p = 0; p < 3; ++p) {
      if (t[p][0].empty() && t[p][1].empty()) continue;
      auto med = [](const std::vector<double>& v) { return v.empty() ? 0 : Median(v); };
      const double a = med(t[p][0]), b = med(t[p][1]), ca = med(cpu[p][0]), cb = med(cpu[p][1]);
      std::printf(
          "%-8s %-9zu %-6s %-6s B-tree %9.1f ms (cpu %9.1f)  SQLite %9.1f ms (cpu %9.1f)  ratio %.2f (cpu %.2f)  "
          "(files %.1f MB / %.1f MB)\n",
          config, count, sync ? "sync" : "nosync", kPhase[p], a * 1000, ca * 1000, b * 1000, cb * 1000,
          b > 0 ? a / b : 0.0, cb > 0 ? ca / cb : 0.0, mb_ours, mb_peer);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove(ours);
  std::filesystem::remove(peer);
}

}  // namespace

}  // namespace kelto::store

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::store;
  std::vector<size_t> sizes = {100000, 1000000, 4000000};
  int rounds = 3;
  bool full_write_cache = false;
  uint64_t pressure_mib = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--huge") {
      sizes.push_back(16000000);
    } else if (a == "--sqlite-mmap") {
      g_sqlite_mmap = true;
    } else if (a.rfind("--pressure-mib=", 0) == 0) {
      pressure_mib = std::max(1ull, std::stoull(a.substr(15)));
    } else if (a == "--full-write-cache") {
      full_write_cache = true;
    } else if (a.rfind("--phases=", 0) == 0) {
      g_phases = a.substr(9);
    } else if (a.rfind("--config=", 0) == 0) {
      g_config = a.substr(9);
    } else if (a == "--nosync") {
      g_nosync_only = true;
    } else if (a == "--side=ours" || a == "--side=sqlite") {
      g_sides = a == "--side=ours" ? 1 : 2;
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      for (size_t at = 8; at < a.size();) {
        size_t comma = a.find(',', at);
        if (comma == std::string::npos) comma = a.size();
        sizes.push_back(std::stoull(a.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (a.rfind("--benchmark", 0) != 0) {  // scripts/bench may pass benchmark flags to all
      std::fprintf(stderr,
                   "usage: bench_btree [--huge] [--rounds=n] [--sizes=a,b,...] [--side=ours|sqlite]\n"
                   "                   [--full-write-cache] [--sqlite-mmap] [--pressure-mib=n]\n"
                   "                   [--phases=insert,lookup,scan] [--config=default|pressure] [--nosync]\n");
      return 2;
    }
  }
  // A folder and a registry of the run's own, on the disk (not in memory);
  // the cache's limits follow 1 GiB of usable memory.
  testing::TempDir dir("kelto_bench_btree");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  env.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
  // By default our changed pages may fill only the write share of the cache
  // (MaxWriteCacheBytes, 5 % of memory) before they are written back ahead
  // of the commit, while SQLite keeps every changed page in its cache; with
  // --full-write-cache the write share is the whole cache, as SQLite's.
  uint64_t default_cache_bytes = 0;
  {
    testing::ServerStateScope probe;  // writes the default MaxCacheBytes back
    default_cache_bytes = uint64_t{PageCache_Counts().max_cache_limit} * kPageBytes;
  }
  struct Config {
    const char* name;
    uint64_t cache_bytes;
  };
  const Config configs[] = {{"default", default_cache_bytes}, {"pressure", pressure_mib << 20}};
  for (const Config& config : configs) {
    if (!g_config.empty() && g_config != config.name) continue;
    srv::ServerReg_SetValue(srv::kRegUser, "Software\\Kelto\\4\\Server", "MaxCacheBytes",
                            std::to_string(config.cache_bytes));
    if (full_write_cache)
      srv::ServerReg_SetValue(srv::kRegUser, "Software\\Kelto\\4\\Server", "MaxWriteCacheBytes",
                              std::to_string(config.cache_bytes));
    testing::ServerStateScope state;
    const PageCacheCounts counts = PageCache_Counts();
    const int64_t cache_kib = int64_t{counts.cache_limit} * kPageBytes / 1024;
    std::printf(
        "%s: folder %s; cache limit %u pages (%lld KiB), of them for changed pages %u; SQLite cache_size=-%lld, "
        "mmap %s, multi-thread mode; %d rounds, sides alternating\n",
        config.name, dir.path().c_str(), counts.cache_limit, static_cast<long long>(cache_kib),
        counts.write_maximum, static_cast<long long>(cache_kib), g_sqlite_mmap ? "on" : "off", rounds);
    for (size_t n : sizes) RunSize(dir.path(), config.name, n, rounds, cache_kib);
  }
  return 0;
}

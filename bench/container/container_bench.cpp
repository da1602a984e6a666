// The infobase container's save against SQLite, on files, in the same run:
//
//  - "save": 200,000 B-tree entries of 48 bytes (a 16-byte key, 24 bytes of
//    value and the 8-byte reference of the entry's stream) and 200,000
//    streams of 200 bytes, written in one level of an infobase container on
//    a shared file (open mode 1, with its backup log) and committed, which
//    writes them to the file. SQLite (page size 4096, journal_mode=DELETE,
//    synchronous=FULL) gets the same rows in one transaction: a table of
//    200-byte blobs and a WITHOUT ROWID table of entries {16-byte key,
//    24-byte value, the blob's rowid}. Each side starts from an empty file
//    made beforehand (not timed) and its time includes opening and closing
//    the file. SQLite's cache is as large as our page cache's limit, so that
//    neither side spills changed pages before its commit.
//  - "commit": one new entry per commit on a shared file that is kept open,
//    against one INSERT per transaction; the latency per commit and the
//    number of fsync and fdatasync calls each commit makes.
//
// Syncs are counted by this program's own fsync and fdatasync, which the
// platform layer's and SQLite's calls reach (the executable's symbols come
// first) and which pass every call on to the C library's.
//
// The sides alternate within every round (which goes first changes from
// round to round); the figures printed are medians, and "ratio" is ours over
// SQLite's (< 1: ours is faster). `--rounds=n`, `--entries=n`,
// `--commits=n` choose other sizes. Run by scripts/bench, never by the tests.
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "server/store/infobase_container.h"
#include "server/store/page_cache.h"
#include "server/store/shared_file.h"
#include "server/store/stream.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace {

std::atomic<uint64_t> g_syncs{0};

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace kelto::store {
namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kValueBytes = 24;
constexpr size_t kStreamBytes = 200;
constexpr uint16_t kTree = 9;
constexpr int kStreamType = 0;

struct Item {
  uint16_t state;
  uint8_t key[2 + kKeyBytes];
  uint8_t value[2 + kValueBytes];
  VrtlRef text;
};
const FieldRow kDesc[] = {{kFieldKey | kFtBytes, offsetof(Item, key), sizeof Item::key},
                          {kFtBytes, offsetof(Item, value), sizeof Item::value},
                          {kFtStreamRef, offsetof(Item, text), sizeof(VrtlRef)},
                          {0, 0, 0}};

struct Data {
  size_t count = 0;
  std::vector<uint8_t> keys, values, streams;
  const uint8_t* Key(size_t i) const { return &keys[i * kKeyBytes]; }
  const uint8_t* Value(size_t i) const { return &values[i * kValueBytes]; }
  const uint8_t* Stream(size_t i) const { return &streams[i * kStreamBytes]; }
};

Data MakeData(size_t count, uint64_t seed) {
  Data d;
  d.count = count;
  std::mt19937_64 rng(seed);
  d.keys.resize(count * kKeyBytes);
  d.values.resize(count * kValueBytes);
  d.streams.resize(count * kStreamBytes);
  for (auto* v : {&d.keys, &d.values, &d.streams})
    for (auto& b : *v) b = static_cast<uint8_t>(rng());
  return d;
}

void Fail(const char* what) {
  std::fprintf(stderr, "bench_container: %s\n", what);
  std::exit(1);
}

// ---- Ours ----

void OursMake(const std::string& path) {
  std::filesystem::remove(path);
  SharedInfobaseFile* f = IbFile_CreateByName(path, kKindInfobase, "bench");
  InfobaseContainer c;
  c.Open(*f, nullptr, "bench", false, 4, false);
  c.Begin();
  c.SetStreamRef(1, VrtlRef{});
  c.Commit();
}

// The shared file with a container on it and one level open.
struct Ours {
  InfobaseContainer c;
  explicit Ours(const std::string& path) {
    SharedInfobaseFile* f = IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared);
    c.Open(*f, nullptr, "bench", false, 1, false);
  }
  void Store(const Data& d, size_t i) {
    VrtlWriter w;
    w.Create(c, kStreamType);
    w.Write(d.Stream(i), kStreamBytes);
    Item it{};
    const uint16_t kl = kKeyBytes, vl = kValueBytes;
    std::memcpy(it.key, &kl, 2);
    std::memcpy(it.key + 2, d.Key(i), kKeyBytes);
    std::memcpy(it.value, &vl, 2);
    std::memcpy(it.value + 2, d.Value(i), kValueBytes);
    it.text = w.Close();
    BTree tree(c, kTree);
    tree.Store(kDesc, &it);
  }
};

void OursSave(const std::string& path, const Data& d) {
  Ours o(path);
  o.c.Begin();
  for (size_t i = 0; i < d.count; ++i) o.Store(d, i);
  o.c.Commit();
}

// ---- SQLite ----

struct Db {
  sqlite3* db = nullptr;
  Db(const std::string& path, int64_t cache_kib) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("sqlite: cannot open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec(("PRAGMA cache_size=-" + std::to_string(cache_kib)).c_str());
    sqlite3_prepare_v2(db, "INSERT INTO s(b) VALUES(?)", -1, &blob, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO e VALUES(?, ?, ?)", -1, &entry, nullptr);
    if (!blob || !entry) Fail("sqlite: cannot prepare");
  }
  ~Db() {
    sqlite3_finalize(blob);
    sqlite3_finalize(entry);
    sqlite3_close(db);
  }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
      std::exit(1);
    }
  }
  void Store(const Data& d, size_t i) {
    sqlite3_bind_blob(blob, 1, d.Stream(i), kStreamBytes, SQLITE_STATIC);
    if (sqlite3_step(blob) != SQLITE_DONE) Fail("sqlite: insert failed");
    sqlite3_reset(blob);
    sqlite3_bind_blob(entry, 1, d.Key(i), kKeyBytes, SQLITE_STATIC);
    sqlite3_bind_blob(entry, 2, d.Value(i), kValueBytes, SQLITE_STATIC);
    sqlite3_bind_int64(entry, 3, sqlite3_last_insert_rowid(db));
    if (sqlite3_step(entry) != SQLITE_DONE) Fail("sqlite: insert failed");
    sqlite3_reset(entry);
  }
  sqlite3_stmt* blob = nullptr;
  sqlite3_stmt* entry = nullptr;
};

void SqliteMake(const std::string& path) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("sqlite: cannot open");
  const char* sql =
      "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE;"
      "CREATE TABLE s(id INTEGER PRIMARY KEY, b BLOB);"
      "CREATE TABLE e(k BLOB PRIMARY KEY, v BLOB, s INTEGER) WITHOUT ROWID;";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("sqlite: cannot make the schema");
  sqlite3_close(db);
}

void SqliteSave(const std::string& path, const Data& d, int64_t cache_kib) {
  Db db(path, cache_kib);
  db.Exec("BEGIN");
  for (size_t i = 0; i < d.count; ++i) db.Store(d, i);
  db.Exec("COMMIT");
}

// ---- Rounds ----

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Alternate(int round, std::vector<double>& ours, std::vector<double>& theirs, const std::function<void()>& a,
               const std::function<void()>& b) {
  if (round % 2 == 0) {
    ours.push_back(Seconds(a));
    theirs.push_back(Seconds(b));
  } else {
    theirs.push_back(Seconds(b));
    ours.push_back(Seconds(a));
  }
}

void RunSave(const std::string& dir, size_t entries, int rounds, int64_t cache_kib) {
  const Data d = MakeData(entries, 42);
  const std::string ours = dir + "/save.nfo", peer = dir + "/save.db";
  std::vector<double> t_ours, t_peer;
  for (int r = 0; r < rounds; ++r) {
    OursMake(ours);
    SqliteMake(peer);
    Alternate(r, t_ours, t_peer, [&] { OursSave(ours, d); }, [&] { SqliteSave(peer, d, cache_kib); });
  }
  const double a = Median(t_ours), b = Median(t_peer);
  const auto mb = [](const std::string& p) { return static_cast<double>(std::filesystem::file_size(p)) / (1 << 20); };
  std::printf("save     %zu entries + %zu streams  ours %9.1f ms  SQLite %9.1f ms  ratio %.2f  (files %.1f MB / %.1f MB)\n",
              entries, entries, a * 1000, b * 1000, a / b, mb(ours), mb(peer));
  std::fflush(stdout);
}

void RunCommits(const std::string& dir, size_t commits, int rounds, int64_t cache_kib) {
  const std::string ours_path = dir + "/commit.nfo", peer_path = dir + "/commit.db";
  std::vector<double> t_ours, t_peer, s_ours, s_peer;
  for (int r = 0; r < rounds; ++r) {
    const Data d = MakeData(commits, 7 + r);
    OursMake(ours_path);
    SqliteMake(peer_path);
    Ours ours(ours_path);
    Db peer(peer_path, cache_kib);
    for (size_t i = 0; i < commits; ++i) {
      // One commit each, the sides alternating; the syncs are counted around
      // each side's commit alone.
      auto mine = [&] {
        const uint64_t before = g_syncs.load();
        ours.c.Begin();
        ours.Store(d, i);
        ours.c.Commit();
        s_ours.push_back(static_cast<double>(g_syncs.load() - before));
      };
      auto theirs = [&] {
        const uint64_t before = g_syncs.load();
        peer.Exec("BEGIN");
        peer.Store(d, i);
        peer.Exec("COMMIT");
        s_peer.push_back(static_cast<double>(g_syncs.load() - before));
      };
      Alternate(static_cast<int>(i) + r, t_ours, t_peer, mine, theirs);
    }
  }
  const double a = Median(t_ours), b = Median(t_peer);
  std::printf("commit   1 entry + 1 stream        ours %9.3f ms  SQLite %9.3f ms  ratio %.2f  syncs per commit %.0f / %.0f\n",
              a * 1000, b * 1000, a / b, Median(s_ours), Median(s_peer));
  std::fflush(stdout);
}

}  // namespace
}  // namespace kelto::store

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::store;
  size_t entries = 200000, commits = 200;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--entries=", 0) == 0) {
      entries = std::max<size_t>(1, std::stoull(a.substr(10)));
    } else if (a.rfind("--commits=", 0) == 0) {
      commits = std::max<size_t>(1, std::stoull(a.substr(10)));
    } else if (a.rfind("--benchmark", 0) != 0) {  // scripts/bench may pass benchmark flags to all
      std::fprintf(stderr, "usage: bench_container [--rounds=n] [--entries=n] [--commits=n]\n");
      return 2;
    }
  }
  // A folder and a registry of the run's own, on the disk (not in memory);
  // the cache's limits follow 1 GiB of usable memory.
  testing::TempDir dir("kelto_bench_container");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  env.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
  testing::ServerStateScope state;
  const int64_t cache_kib = int64_t{PageCache_Counts().cache_limit} * kPageBytes / 1024;
  std::printf("folder %s; SQLite cache_size=-%lld (our cache's limit); %d rounds, sides alternating\n",
              dir.path().c_str(), static_cast<long long>(cache_kib), rounds);
  RunSave(dir.path(), entries, rounds, cache_kib);
  RunCommits(dir.path(), commits, rounds, cache_kib);
  return 0;
}

// The 31,102 verses of the King James text, as Debian's bible-kjv prints them
// (`bible -f -l0 "Gen1:1-Rev22:21"`, the reference cut off), written and read
// through the infobase object against SQLite, on files, in the same run:
//
//  - "write+save": a new infobase (made beforehand, not timed) opened for
//    shared writing (access level 1, with its backup log), every verse
//    stored as a record (Infobase_StoreRecord, one operation each, at
//    positions 1, 2, 3, ...; compressed with the infobase's preset, the
//    record entered in both its indexes, by identifier and by position) and
//    saved once. SQLite (page size 4096, journal_mode=DELETE, synchronous=
//    FULL) inserts the same texts in one transaction into a table keyed by
//    the record's identifier with its position in a second index, as the
//    infobase keeps them.
//  - "open+read": the file reopened (level 0) and every record's text read
//    by identifier; SQLite opens its file and selects each text by key.
//  - what the parts cost: the same write with the infobase's compression
//    off (mode 0), and SQLite without the position index (one index, the
//    table's key); the infobase writer that enters each record in one index
//    only is not the product's path and is not measured.
//  - "new positions": records whose positions are handed out by
//    Infobase_NewRecordPosition (the lock between processes that a new
//    record of the server takes), over the first `--positions` verses.
//
// Syncs are counted by this program's own fsync and fdatasync, which the
// platform layer's and SQLite's calls reach. The sides alternate within every
// round (which goes first changes from round to round); the figures printed
// are medians of wall time with the process's CPU time beside them (a loaded
// machine stretches the first, much less the second), and "ratio" is ours
// over SQLite's (< 1: ours is faster). File
// sizes are printed after the runs. `--rounds=n`, `--verses=n` and
// `--positions=n` choose other sizes; other flags (those scripts/bench
// passes to every benchmark) are ignored. Run by scripts/bench, never by the
// tests.
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/store/named_settings.h"
#include "server/store/text_stream.h"
#include "testing/kjv_text.h"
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

namespace kelto::api {
namespace {

using Clock = std::chrono::steady_clock;
using store::Tumbler;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_kjv: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::string> Verses(size_t limit) {
  std::vector<std::string> verses;
  for (kelto::testing::KjvVerse& v : kelto::testing::ReadKjv().verses) {
    if (verses.size() == limit) break;
    verses.push_back(std::move(v.text));
  }
  if (verses.empty()) Fail("bible (Debian's bible-kjv) printed no verses");
  return verses;
}

Tumbler At(uint32_t n) {
  Tumbler t;
  t.c[t.count++] = n;
  return t;
}

uint64_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

struct Figure {
  double ms = 0;
  double cpu_ms = 0;  // of the whole process: every thread's work, none of the waits
  uint64_t syncs = 0;
};

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

template <typename Fn>
Figure Time(Fn&& fn) {
  const uint64_t syncs = g_syncs.load();
  const auto start = Clock::now();
  const double cpu = CpuMs();
  fn();
  Figure f;
  f.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.cpu_ms = CpuMs() - cpu;
  f.syncs = g_syncs.load() - syncs;
  return f;
}

// ---- Ours ----

struct Ours {
  explicit Ours(std::string p) : path(std::move(p)) {}
  std::string path;
  std::vector<RecordId> ids;

  static void Make(const std::string& path, uint32_t compression) {
    InfobaseCreateOptions options;
    options.title = "King James";
    options.levels = {"Book", "Chapter"};
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, options);
    ib->Infobase_RunOperation(
        [&] { store::Container_WriteNumber(ib->change_container(), store::kSettingCompression, compression); });
    ib->Infobase_Save();
  }

  void Write(const std::vector<std::string>& verses, bool new_positions) {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
    ids.clear();
    Tumbler last{};
    for (size_t i = 0; i < verses.size(); ++i) {
      ib->Infobase_RunOperation([&] {
        const RecordId id = ib->NewObjectId(kIdTypeRecord);
        const Tumbler at = new_positions ? ib->Infobase_NewRecordPosition(last, Tumbler{}) : At(uint32_t(i + 1));
        ib->Infobase_StoreRecord(id, at, RecordId{},
                                 {reinterpret_cast<const uint8_t*>(verses[i].data()), verses[i].size()});
        ids.push_back(id);
        last = at;
      });
    }
    ib->Infobase_Save();
  }

  size_t Read() {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "reader");
    size_t bytes = 0;
    for (const RecordId& id : ids) bytes += ib->Infobase_ReadRecordText(id).size();
    return bytes;
  }
};

// ---- SQLite ----

struct Lite {
  explicit Lite(std::string p, bool with_position_index = true)
      : path(std::move(p)), position_index(with_position_index) {}
  std::string path;
  bool position_index = true;
  sqlite3* db = nullptr;

  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) Fail(std::string("sqlite: ") + (err ? err : sql));
  }
  void Open() {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("sqlite: cannot open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
  }
  void Close() {
    sqlite3_close(db);
    db = nullptr;
  }
  void Make() {
    Open();
    Exec("CREATE TABLE verse(id BLOB PRIMARY KEY, pos INTEGER, text BLOB) WITHOUT ROWID");
    if (position_index) Exec("CREATE INDEX verse_pos ON verse(pos)");
    Close();
  }

  void Write(const std::vector<std::string>& verses) {
    Open();
    Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO verse VALUES(?, ?, ?)", -1, &st, nullptr);
    for (size_t i = 0; i < verses.size(); ++i) {
      // A 16-byte identifier, as the infobase's record identifiers are.
      uint32_t id[4] = {1, uint32_t(i + 1), 0, 0};
      sqlite3_bind_blob(st, 1, id, sizeof id, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, int64_t(i + 1));
      sqlite3_bind_blob(st, 3, verses[i].data(), int(verses[i].size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) Fail("sqlite: insert failed");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
    Close();
  }

  size_t Read(size_t count) {
    Open();
    size_t bytes = 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT text FROM verse WHERE id = ?", -1, &st, nullptr);
    for (size_t i = 0; i < count; ++i) {
      uint32_t id[4] = {1, uint32_t(i + 1), 0, 0};
      sqlite3_bind_blob(st, 1, id, sizeof id, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_ROW) Fail("sqlite: verse missing");
      bytes += size_t(sqlite3_column_bytes(st, 0));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Close();
    return bytes;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  explicit Series(const char* n) : name(n) {}
  const char* name;
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  uint64_t syncs = 0;
  void Add(const Figure& f) {
    ms.push_back(f.ms);
    cpu_ms.push_back(f.cpu_ms);
    syncs = f.syncs;
  }
};

void Row(const Series& ours, const Series& peer) {
  const double a = Median(ours.ms), b = Median(peer.ms);
  const double ac = Median(ours.cpu_ms), bc = Median(peer.cpu_ms);
  std::printf("%-34s %10.1f ms (cpu %7.1f) %6llu syncs | %-30s %9.1f ms (cpu %7.1f) %6llu syncs | ratio %.2f (cpu %.2f)\n",
              ours.name, a, ac, static_cast<unsigned long long>(ours.syncs), peer.name, b, bc,
              static_cast<unsigned long long>(peer.syncs), b > 0 ? a / b : 0.0, bc > 0 ? ac / bc : 0.0);
}

int Main(int argc, char** argv) {
  int rounds = 5;
  size_t limit = 31102, positions = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--verses=", 9) == 0) limit = std::strtoull(argv[i] + 9, nullptr, 10);
    if (std::strncmp(argv[i], "--positions=", 12) == 0) positions = std::strtoull(argv[i] + 12, nullptr, 10);
  }
  const std::vector<std::string> verses = Verses(limit);
  size_t text_bytes = 0;
  for (const std::string& v : verses) text_bytes += v.size();
  const std::vector<std::string> first(verses.begin(), verses.begin() + std::min(positions, verses.size()));

  kelto::testing::TempDir dir("kelto-bench-kjv");
  kelto::testing::ScopedEnv env;
  env.Set("KELTO_REGISTRY_DIR", dir.Path("registry"));
  env.Set("TEMP", dir.path());
  env.Set("LANG", "en_US.UTF-8");
  kelto::testing::ServerStateScope state;

  Series write{"ours write+save"}, write_plain{"ours write+save, not compressed"},
      write_positions{"ours write+save, new positions"};
  Series read{"ours open+read"};
  Series lite_write{"sqlite write+commit"}, lite_one{"sqlite write+commit, one index"},
      lite_positions{"sqlite write+commit (same verses)"};
  Series lite_read{"sqlite open+read"};
  uint64_t ours_bytes = 0, plain_bytes = 0, lite_bytes = 0, lite_one_bytes = 0;

  for (int round = 0; round < rounds; ++round) {
    const std::string r = std::to_string(round);
    Ours ours{dir.Path("kjv" + r + ".nfo")}, plain{dir.Path("plain" + r + ".nfo")},
        news{dir.Path("new" + r + ".nfo")};
    Ours::Make(ours.path, 2);
    Ours::Make(plain.path, 0);
    Ours::Make(news.path, 2);
    Lite lite{dir.Path("kjv" + r + ".db")}, one{dir.Path("one" + r + ".db"), false},
        lite_new{dir.Path("new" + r + ".db")};
    lite.Make();
    one.Make();
    lite_new.Make();
    const bool ours_first = round % 2 == 0;
    auto pair = [&](const std::function<void()>& a, const std::function<void()>& b) {
      if (ours_first) {
        a();
        b();
      } else {
        b();
        a();
      }
    };
    pair([&] { write.Add(Time([&] { ours.Write(verses, false); })); },
         [&] { lite_write.Add(Time([&] { lite.Write(verses); })); });
    pair([&] { write_plain.Add(Time([&] { plain.Write(verses, false); })); },
         [&] { lite_one.Add(Time([&] { one.Write(verses); })); });
    pair([&] { write_positions.Add(Time([&] { news.Write(first, true); })); },
         [&] { lite_positions.Add(Time([&] { lite_new.Write(first); })); });
    size_t got_ours = 0, got_lite = 0;
    pair([&] { read.Add(Time([&] { got_ours = ours.Read(); })); },
         [&] { lite_read.Add(Time([&] { got_lite = lite.Read(verses.size()); })); });
    if (got_ours != text_bytes || got_lite != text_bytes) Fail("a side read back other text");
    ours_bytes = FileBytes(ours.path);
    plain_bytes = FileBytes(plain.path);
    lite_bytes = FileBytes(lite.path);
    lite_one_bytes = FileBytes(one.path);
    for (const std::string& p : {ours.path, plain.path, news.path, lite.path, one.path, lite_new.path})
      std::filesystem::remove(p);
  }

  std::printf("%zu verses, %zu bytes of text, %d rounds (medians)\n", verses.size(), text_bytes, rounds);
  Row(write, lite_write);
  Row(write_plain, lite_one);
  Row(write_positions, lite_positions);
  Row(read, lite_read);
  const double w = Median(write.ms), wp = Median(write_plain.ms), lw = Median(lite_write.ms),
               l1 = Median(lite_one.ms);
  std::printf("compression costs the write %.1f ms (%.0f%% of it); the position index costs SQLite's %.1f ms\n",
              w - wp, w > 0 ? 100 * (w - wp) / w : 0.0, lw - l1);
  const double wc = Median(write.cpu_ms), wpc = Median(write_plain.cpu_ms);
  std::printf("in CPU time: compression costs the write %.1f ms (%.0f%% of it)\n", wc - wpc,
              wc > 0 ? 100 * (wc - wpc) / wc : 0.0);
  std::printf("new positions: %.1f us per record (%zu records, %llu syncs)\n",
              first.empty() ? 0 : 1000 * Median(write_positions.ms) / double(first.size()), first.size(),
              static_cast<unsigned long long>(write_positions.syncs));
  std::printf("file bytes: ours %llu, not compressed %llu; sqlite %llu, one index %llu | ratio %.2f\n",
              static_cast<unsigned long long>(ours_bytes), static_cast<unsigned long long>(plain_bytes),
              static_cast<unsigned long long>(lite_bytes), static_cast<unsigned long long>(lite_one_bytes),
              lite_bytes ? double(ours_bytes) / double(lite_bytes) : 0.0);
  return 0;
}

}  // namespace
}  // namespace kelto::api

int main(int argc, char** argv) { return kelto::api::Main(argc, argv); }

// Building the full-text index of the 31,102 verses of the King James Bible
// (Debian's bible-kjv; one record per verse under book and chapter records)
// and of a synthetic corpus of KELTO_INDEX_BENCH_SCALE (100) times as many
// verses drawn from the same word and verse-length distribution, on the same
// text, each into a new file that it syncs once at the end. What each
// figure holds:
//   kelto     an infobase made, its records written (their text compressed,
//             into the change level, in memory), its index updated
//             (Index_Update: every record read back and scanned, its terms'
//             items and streams written into the change level), and one
//             save that writes the records and the index to the file in one
//             commit and syncs it. The three phases are printed apart; the
//             index phase alone does no file writing.
//   fts5      SQLite with an FTS5 table (book, chapter, text): every row
//             inserted (the text stored in its content table and all three
//             columns indexed) in one transaction, synchronous=FULL; the
//             same work as kelto's whole build.
//   fts5-idx  the same with content='': the three columns indexed, no text
//             kept; FTS5's index alone, though with its commit and sync.
//   xapian    a Xapian database: the text indexed with positions, book and
//             chapter as terms, the verse kept as its data, one commit (with
//             its sync) at the end; the same work as kelto's whole build.
// The engines alternate within each round (KELTO_INDEX_BENCH_ROUNDS, 2); the
// best round of each by wall time is kept. Printed: wall and CPU seconds
// (the CPU figure holds on a loaded machine), the index size (the files as
// left on disk), and kelto's whole build and its index phase alone over each
// peer's whole build. KELTO_INDEX_BENCH_ONLY (engines separated by commas)
// runs only those, for profiling or to leave a slow peer out.
//
// After its first round, outside the timed part, each engine's index is
// asked how many verses hold each of a handful of words; the counts are
// printed side by side, and a count that differs between the engines makes
// the program fail, so that no engine is timed for finding less.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/infobase_records.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/infobase_query.h"
#include "server/query/container_sets.h"
#include "server/query/query_evaluation.h"
#include "server/query/query_parser.h"
#include "server/store/item_kinds.h"
#include "server/store/text_stream.h"
#include "testing/kjv_text.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace kelto::api {
namespace {

using kelto::bench::MakeTumbler;
using kelto::bench::WriteRecord;

using Verse = kelto::testing::KjvVerse;

struct Corpus {
  std::string name;
  std::vector<std::string> books;  // names, book n at n - 1
  std::vector<Verse> verses;       // in order
  size_t bytes = 0;
};

Corpus ReadBible() {
  kelto::testing::KjvText kjv = kelto::testing::ReadKjv();
  if (kjv.verses.empty()) {
    std::fprintf(stderr, "bible-kjv is needed (apt-get install bible-kjv)\n");
    std::exit(1);
  }
  return {"kjv", std::move(kjv.books), std::move(kjv.verses), kjv.bytes};
}

// `scale` times the verses, each of a verse's word count drawn from the
// Bible's, its words drawn from the Bible's word frequencies, laid out in
// books and chapters as the Bible is, over and over.
Corpus Synthetic(const Corpus& bible, uint32_t scale) {
  std::vector<std::string> words;
  std::vector<uint32_t> lengths;
  for (const Verse& v : bible.verses) {
    uint32_t n = 0;
    for (size_t at = 0; at < v.text.size();) {
      const size_t end = std::min(v.text.find(' ', at), v.text.size());
      if (end > at) words.push_back(v.text.substr(at, end - at)), ++n;
      at = end + 1;
    }
    lengths.push_back(n);
  }
  std::mt19937_64 random(20261227);
  Corpus c;
  c.name = "synthetic x" + std::to_string(scale);
  for (uint32_t r = 0; r < scale; ++r)
    for (const std::string& b : bible.books) c.books.push_back(b + std::to_string(r));
  for (uint32_t r = 0; r < scale; ++r)
    for (const Verse& v : bible.verses) {
      Verse s{v.book + r * uint32_t(bible.books.size()), v.chapter, v.verse, {}};
      const uint32_t n = lengths[random() % lengths.size()];
      for (uint32_t i = 0; i < n; ++i) {
        if (i) s.text += ' ';
        s.text += words[random() % words.size()];
      }
      c.bytes += s.text.size();
      c.verses.push_back(std::move(s));
    }
  return c;
}

uint64_t SizeOf(const std::filesystem::path& path) {
  if (std::filesystem::is_regular_file(path)) return std::filesystem::file_size(path);
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// A record as the server's record writers store it.

// Wall and CPU seconds of this process since a start.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = CpuSeconds();
  static double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }
};

struct Span {
  double wall = 0, cpu = 0;
};

Span Since(const Clock& from, const Clock& to) {
  return {std::chrono::duration<double>(to.wall - from.wall).count(), to.cpu - from.cpu};
}

// Kelto's phases of the last build.
struct Phases {
  Span write, index, save;
};
Phases g_phases;

void BuildKelto(const Corpus& c, const std::string& path) {
  const Clock start;
  InfobaseCreateOptions options;
  options.levels = {"Book", "Chapter"};
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, options);
  const RecordId book = ib->Level_FindByName("Book"), chapter = ib->Level_FindByName("Chapter");
  ib->Infobase_RunOperation([&] {
    uint32_t last_book = 0, last_chapter = 0;
    for (const Verse& v : c.verses) {
      if (v.book != last_book) {
        WriteRecord(*ib, MakeTumbler({v.book}), book, c.books[v.book - 1]);
        last_book = v.book;
        last_chapter = 0;
      }
      if (v.chapter != last_chapter) {
        WriteRecord(*ib, MakeTumbler({v.book, v.chapter}), chapter, "Chapter " + std::to_string(v.chapter));
        last_chapter = v.chapter;
      }
      WriteRecord(*ib, MakeTumbler({v.book, v.chapter, v.verse}), RecordId{}, v.text);
    }
  });
  // The index brought up to date, then one save writes the records and
  // their index together.
  const Clock written;
  Index_Update(*ib);
  const Clock indexed;
  ib->Infobase_Save();
  const Clock saved;
  g_phases = {Since(start, written), Since(written, indexed), Since(indexed, saved)};
  std::fprintf(stderr, "  (kelto: write %.2f s, index %.2f s, save %.2f s; cpu %.2f, %.2f, %.2f s)\n",
               g_phases.write.wall, g_phases.index.wall, g_phases.save.wall, g_phases.write.cpu, g_phases.index.cpu,
               g_phases.save.cpu);
}

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// `contentless`: the table keeps no copy of the text (content=''), so that
// only the index is built: FTS5's counterpart of kelto's index phase.
void BuildFts5Table(const Corpus& c, const std::string& path, bool contentless) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db);
  const std::string create = std::string("PRAGMA synchronous=FULL; CREATE VIRTUAL TABLE v USING fts5(book, chapter, text") +
                             (contentless ? ", content=''" : "") + "); BEGIN;";
  Check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO v(book, chapter, text) VALUES (?, ?, ?)", -1, &insert, nullptr), db);
  for (const Verse& v : c.verses) {
    const std::string& book = c.books[v.book - 1];
    const std::string chapter = book + " " + std::to_string(v.chapter);
    sqlite3_bind_text(insert, 1, book.data(), int(book.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, chapter.data(), int(chapter.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, v.text.data(), int(v.text.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

void BuildFts5(const Corpus& c, const std::string& path) { BuildFts5Table(c, path, false); }
void BuildFts5Index(const Corpus& c, const std::string& path) { BuildFts5Table(c, path, true); }

void BuildXapian(const Corpus& c, const std::string& path) {
  Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator terms;
  for (const Verse& v : c.verses) {
    Xapian::Document doc;
    terms.set_document(doc);
    terms.index_text(v.text);
    doc.add_boolean_term("B" + c.books[v.book - 1]);
    doc.add_boolean_term("C" + c.books[v.book - 1] + ":" + std::to_string(v.chapter));
    doc.set_data(v.text);
    db.add_document(doc);
  }
  db.commit();
  db.close();
}

// ---- The count cross-check ----

// Words held by no book name and by no heading, that take no possessive
// form (the engines break "Lord's" apart differently) and that none of the
// engines drops as a stop word: every engine must find the same verses.
const char* const kCountedWords[] = {"begat", "wine", "faith", "thou", "bread", "sword", "firmament"};
constexpr size_t kCountedCount = sizeof kCountedWords / sizeof kCountedWords[0];
using Counts = std::vector<uint64_t>;

Counts CountKelto(const std::string& path) {
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 0, "bench");
  InfobaseQueryView view(*ib);
  Counts out;
  for (const char* word : kCountedWords) {
    std::unique_ptr<query::CompiledQuery> q = query::Infobase_CompileQuery(view, word);
    if (q->has_error()) {
      std::fprintf(stderr, "kelto: the query %s: %s\n", word, q->error_text().c_str());
      std::exit(1);
    }
    std::unique_ptr<query::StreamSet> set = query::CompiledQuery_EvaluateSet(*q, view);
    uint64_t n = 0;
    if (set && set->Rewind()) do ++n;
      while (set->Next());
    out.push_back(n);
  }
  return out;
}

Counts CountFts5(const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db);
  sqlite3_stmt* count = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT count(*) FROM v WHERE v MATCH ?", -1, &count, nullptr), db);
  Counts out;
  for (const char* word : kCountedWords) {
    const std::string match = std::string("text:") + word;
    sqlite3_bind_text(count, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(count), db);
    out.push_back(uint64_t(sqlite3_column_int64(count, 0)));
    sqlite3_reset(count);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return out;
}

Counts CountXapian(const std::string& path) {
  Xapian::Database db(path);
  Counts out;
  for (const char* word : kCountedWords) out.push_back(db.get_termfreq(word));
  return out;
}

Counts CountOf(const std::string& engine, const std::string& path) {
  if (engine == "kelto") return CountKelto(path);
  if (engine == "xapian") return CountXapian(path);
  return CountFts5(path);
}

// Prints the counts of every engine that ran; false when two differ.
bool CrossCheck(const std::map<std::string, Counts>& counts) {
  if (counts.empty()) return true;
  std::printf("  %-12s", "verses with");
  for (const auto& [name, c] : counts) std::printf(" %9s", name.c_str());
  std::printf("\n");
  bool same = true;
  for (size_t w = 0; w < kCountedCount; ++w) {
    std::printf("  %-12s", kCountedWords[w]);
    const uint64_t first = counts.begin()->second[w];
    bool row_same = true;
    for (const auto& [name, c] : counts) {
      std::printf(" %9llu", static_cast<unsigned long long>(c[w]));
      row_same = row_same && c[w] == first;
    }
    std::printf("%s\n", row_same ? "" : "  DIFFERENT");
    same = same && row_same;
  }
  std::printf("  counts %s\n", same ? "agree" : "DIFFER");
  return same;
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

struct Figures {
  Span best{1e300, 1e300};  // the best round by wall time
  Phases phases;            // kelto's, of that round
  uint64_t bytes = 0;
};

// Whether KELTO_INDEX_BENCH_ONLY (a comma-separated list of engines, for
// profiling or for leaving a slow peer out of a large corpus) lets `name`
// run.
bool Wanted(const std::string& name) {
  const char* only = std::getenv("KELTO_INDEX_BENCH_ONLY");
  if (!only || !*only) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find("," + name + ",") != std::string::npos;
}

// Returns false when the engines' counts differ.
bool Run(const Corpus& c, uint32_t rounds) {
  using Build = void (*)(const Corpus&, const std::string&);
  const std::pair<const char*, Build> engines[] = {
      {"kelto", &BuildKelto}, {"fts5", &BuildFts5}, {"fts5-idx", &BuildFts5Index}, {"xapian", &BuildXapian}};
  std::map<std::string, Figures> best;
  std::map<std::string, Counts> counts;
  for (uint32_t round = 0; round < rounds; ++round)
    for (const auto& [name, build] : engines) {
      if (!Wanted(name)) continue;
      kelto::testing::TempDir dir("kelto_index_bench");
      const std::string path = dir.Path(std::string(name) == "kelto" ? "corpus.nfo" : name);
      const Clock start;
      build(c, path);
      const Span took = Since(start, Clock());
      Figures& f = best[name];
      if (took.wall < f.best.wall) {
        f.best = took;
        f.phases = g_phases;
      }
      f.bytes = SizeOf(path);
      if (round == 0) counts[name] = CountOf(name, path);
    }
  std::printf("%s: %zu verses, %.1f MB of text (best of %u rounds; wall and CPU seconds)\n", c.name.c_str(),
              c.verses.size(), double(c.bytes) / 1e6, rounds);
  const auto row = [](const char* name, const Span& s, const char* what) {
    std::printf("  %-12s %9.2f s %9.2f s cpu  %s\n", name, s.wall, s.cpu, what);
  };
  for (const auto& [name, build] : engines) {
    (void)build;
    if (!best.count(name)) continue;
    const Figures& f = best[name];
    std::printf("  %-12s %9.2f s %9.2f s cpu %10.1f MB\n", name, f.best.wall, f.best.cpu, double(f.bytes) / 1e6);
    if (std::string(name) == "kelto") {
      row("  write", f.phases.write, "(records written into the change level)");
      row("  index", f.phases.index, "(Index_Update: records read back, scanned, terms into the change level)");
      row("  save", f.phases.save, "(records and index written to the file, synced)");
    }
  }
  const auto ratio = [&](const char* label, const Span& mine, const char* peer) {
    if (!best.count(peer)) return;
    const Span& p = best[peer].best;
    std::printf("  %-22s time %.2f (cpu %.2f)\n", label, mine.wall / p.wall, mine.cpu / p.cpu);
  };
  if (best.count("kelto")) {
    const Figures& k = best["kelto"];
    for (const char* peer : {"fts5", "xapian"}) {
      ratio((std::string("kelto/") + peer).c_str(), k.best, peer);
      if (best.count(peer))
        std::printf("  %-22s size %.2f\n", "", double(k.bytes) / double(best[peer].bytes));
    }
    for (const char* peer : {"fts5", "fts5-idx", "xapian"})
      ratio((std::string("kelto index/") + peer).c_str(), k.phases.index, peer);
  }
  return CrossCheck(counts);
}

}  // namespace
}  // namespace kelto::api

int main() {
  kelto::testing::TempDir home("kelto_index_bench_home");
  kelto::testing::ScopedEnv env;
  env.Set("KELTO_REGISTRY_DIR", home.Path("registry"));
  env.Set("TEMP", home.path());
  kelto::testing::ServerStateScope state;
  kelto::testing::ThreadMessages messages;
  const uint32_t rounds = std::max(1u, kelto::api::EnvNumber("KELTO_INDEX_BENCH_ROUNDS", 2));
  const uint32_t scale = kelto::api::EnvNumber("KELTO_INDEX_BENCH_SCALE", 100);
  const kelto::api::Corpus bible = kelto::api::ReadBible();
  bool same = true;
  try {
    same = kelto::api::Run(bible, rounds);
    if (scale > 0) same = kelto::api::Run(kelto::api::Synthetic(bible, scale), rounds) && same;
  } catch (const kelto::srv::ServerError& e) {
    std::fprintf(stderr, "error %d %u %s\n", e.error_class(), e.message_id(), e.text());
    return 1;
  }
  return same ? 0 : 1;
}

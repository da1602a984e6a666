// Building the full-text index of the 31,102 verses of the King James Bible
// (Debian's bible-kjv; one record per verse under book and chapter records)
// and of a synthetic corpus of KELTO_INDEX_BENCH_SCALE (100) times as many
// verses drawn from the same word and verse-length distribution, three ways
// on the same text, each into a new file that it syncs once at the end:
//   kelto   an infobase made, its records written, its index updated
//           (Index_Update), and one save that writes the records and
//           the index in one commit;
//   fts5    SQLite with an FTS5 table (book, chapter, text), one
//           transaction, synchronous=FULL;
//   xapian  a Xapian database, the text with positions, book and chapter
//           as terms, the verse as its data, one commit at the end.
// Each stores the text and indexes every word with its positions. The
// engines alternate within each round (KELTO_INDEX_BENCH_ROUNDS, 2); the
// best time of each is kept, and the figures printed are the build time and
// the index size (the files as left on disk) of kelto over each peer.
// Kelto's phases (write, index, save) go to stderr as each build ends;
// KELTO_INDEX_BENCH_ONLY runs one engine alone, for profiling.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_index.h"
#include "server/query/container_sets.h"
#include "server/store/item_kinds.h"
#include "server/store/text_stream.h"
#include "testing/kjv_text.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"
#include "testing/thread_messages.h"

namespace kelto::api {
namespace {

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

store::Tumbler Position(std::initializer_list<uint32_t> parts) {
  store::Tumbler t;
  for (uint32_t p : parts) t.c[t.count++] = p;
  return t;
}

// A record as the server's record writers store it.
void WriteRecord(Zezuvaze& ib, const store::Tumbler& position, const RecordId& level, const std::string& text) {
  store::Container& c = ib.change_container();
  store::RecordItem item(&c);
  item.Clear();
  auto& r = item.rec();
  r.id = ib.NewObjectId(kIdTypeRecord);
  r.position = position;
  r.level = level;
  store::RecordTextWriter w;
  w.Open(c, 0, store::kTextModePreset, ib.Infobase_GetPreset(), ib.Infobase_GetCompressedPreset());
  w.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  r.text = w.Close();
  r.compression = static_cast<uint16_t>(w.mode());
  store::Item_Put(item, store::kIndexBoth, nullptr, &ib.caches());
  query::Container_AddToSet(c, query::kSetAllRecords, position);
  ib.Infobase_StoreRecordTextEntry(position);
  ib.Infobase_NoteRecordWritten(position);
  ib.NoteTumbler(position);
}

void BuildKelto(const Corpus& c, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  InfobaseCreateOptions options;
  options.levels = {"Book", "Chapter"};
  std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, options);
  const RecordId book = ib->Level_FindByName("Book"), chapter = ib->Level_FindByName("Chapter");
  ib->Infobase_RunOperation([&] {
    uint32_t last_book = 0, last_chapter = 0;
    for (const Verse& v : c.verses) {
      if (v.book != last_book) {
        WriteRecord(*ib, Position({v.book}), book, c.books[v.book - 1]);
        last_book = v.book;
        last_chapter = 0;
      }
      if (v.chapter != last_chapter) {
        WriteRecord(*ib, Position({v.book, v.chapter}), chapter, "Chapter " + std::to_string(v.chapter));
        last_chapter = v.chapter;
      }
      WriteRecord(*ib, Position({v.book, v.chapter, v.verse}), RecordId{}, v.text);
    }
  });
  // The index brought up to date, then one save writes the records and
  // their index together.
  const auto written = std::chrono::steady_clock::now();
  Index_Update(*ib);
  const auto indexed = std::chrono::steady_clock::now();
  ib->Infobase_Save();
  const auto saved = std::chrono::steady_clock::now();
  const auto s = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::fprintf(stderr, "  (kelto: write %.2f s, index %.2f s, save %.2f s)\n", s(start, written), s(written, indexed),
               s(indexed, saved));
}

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void BuildFts5(const Corpus& c, const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db);
  Check(sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE VIRTUAL TABLE v USING fts5(book, chapter, text);"
                         "BEGIN;", nullptr, nullptr, nullptr), db);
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

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

struct Figures {
  double seconds = 1e300;
  uint64_t bytes = 0;
};

void Run(const Corpus& c, uint32_t rounds) {
  using Build = void (*)(const Corpus&, const std::string&);
  const std::pair<const char*, Build> engines[] = {{"kelto", &BuildKelto}, {"fts5", &BuildFts5}, {"xapian", &BuildXapian}};
  std::map<std::string, Figures> best;
  // KELTO_INDEX_BENCH_ONLY names one engine to run alone (for profiling).
  const char* only = std::getenv("KELTO_INDEX_BENCH_ONLY");
  for (uint32_t round = 0; round < rounds; ++round)
    for (const auto& [name, build] : engines) {
      if (only && *only && std::string(only) != name) continue;
      kelto::testing::TempDir dir("kelto_index_bench");
      const std::string path = dir.Path(std::string(name) == "kelto" ? "corpus.nfo" : name);
      const auto start = std::chrono::steady_clock::now();
      build(c, path);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      Figures& f = best[name];
      f.seconds = std::min(f.seconds, seconds);
      f.bytes = SizeOf(path);
    }
  std::printf("%s: %zu verses, %.1f MB of text\n", c.name.c_str(), c.verses.size(), double(c.bytes) / 1e6);
  for (const auto& [name, build] : engines) {
    (void)build;
    if (!best.count(name)) continue;
    const Figures& f = best[name];
    std::printf("  %-7s %9.2f s %10.1f MB\n", name, f.seconds, double(f.bytes) / 1e6);
  }
  for (const char* peer : {"fts5", "xapian"})
    if (best.count("kelto") && best.count(peer))
      std::printf("  kelto/%s: time %.2f, size %.2f\n", peer, best["kelto"].seconds / best[peer].seconds,
                  double(best["kelto"].bytes) / double(best[peer].bytes));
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
  try {
    kelto::api::Run(bible, rounds);
    if (scale > 0) kelto::api::Run(kelto::api::Synthetic(bible, scale), rounds);
  } catch (const kelto::srv::ServerError& e) {
    std::fprintf(stderr, "error %d %u %s\n", e.error_class(), e.message_id(), e.text());
    return 1;
  }
  return 0;
}

// Query latency on the 31,102 verses of the King James Bible (Debian's
// bible-kjv) and on a synthetic corpus KELTO_QUERY_BENCH_SCALE (100) times
// as large drawn from the same word and verse-length distribution, three
// ways on the same text:
//   kelto   an infobase (one record per verse under book and chapter
//           records, which hold no words, the verse's book name in a field
//           "Book"), its index updated; a query is compiled and its record
//           set evaluated and walked;
//   fts5    SQLite with an FTS5 table (book, text); SELECT count(*) of the
//           MATCH, the words looked for in the text column;
//   xapian  a Xapian database (the text's terms, the book as a boolean
//           term); the query text parsed by a QueryParser (as FTS5 parses
//           its MATCH text and kelto compiles its own), then an Enquire
//           with boolean weights that counts every match.
// Each answers the same queries with the full count of matching verses:
// two-word AND, OR, NOT (the first without the second), a prefix of three
// letters, a word restricted to one book (the field), a two-word phrase
// (FTS5 "a b", Xapian "a b"), two words less than five apart in either
// order (FTS5 NEAR(a b, 3), Xapian a NEAR/4 b: a window of 5); and the twenty
// best of a ranked two-word query (kelto's rank, FTS5's bm25 ORDER BY
// LIMIT 20, Xapian's BM25 top 20), whose count is the results it gives.
// The words are drawn from those found in 0.1% to 2% of the verses (a
// phrase or near pair from a verse that holds such a word next to, or near,
// another). The engines take
// turns query by query (the order rotating) after a warm-up pass; the
// figures printed are each engine's p50 and p99 latency per kind, wall
// and thread CPU time, and the ratio of kelto's to each peer's (below 1:
// kelto is faster).
//
// Building the large corpus takes minutes (Xapian's alone several, and
// gigabytes), so KELTO_QUERY_BENCH_CORPORA may name a folder in which the
// built corpora are kept between runs. Each engine's corpus has a folder of
// its own, "<corpus>.<engine>.<digest of its key>", with a key file that
// names the corpus form of this program, the corpus (its name, scale,
// verse count and a digest of every book name and verse) and the engine's
// file format (kelto's header format word and kKeltoStoredForm, the SQLite
// and Xapian library versions). A corpus is used again only when its key
// reads exactly as the run's and it was built to the end; otherwise it is
// built afresh, and so is a kept corpus that its engine cannot open or
// that holds another number of verses. Builds of two formats run by turns
// each keep their own.
// KELTO_QUERY_BENCH_REBUILD=1 builds afresh whatever the keys say. A run
// holds a shared lock on each corpus it reads and an exclusive one while
// it checks or builds, so runs sharing the folder never read a corpus being
// built. Without the variable every corpus is built in a temporary folder.
// Either way every engine reads its corpus opened afresh and read-only, as
// a kept corpus is.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/infobase_records.h"
#include "bench/text_words.h"
#include "lib/text/text_encoder.h"
#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/infobase_query.h"
#include "server/query/container_sets.h"
#include "server/query/query_evaluation.h"
#include "server/query/query_parser.h"
#include "server/store/header_page.h"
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
using kelto::bench::Words;

using Verse = kelto::testing::KjvVerse;

struct Corpus {
  std::string name;
  std::vector<std::string> books;  // names, book n at n - 1
  std::vector<Verse> verses;       // in order
};

Corpus ReadBible() {
  kelto::testing::KjvText kjv = kelto::testing::ReadKjv();
  if (kjv.verses.empty()) {
    std::fprintf(stderr, "bible-kjv is needed (apt-get install bible-kjv)\n");
    std::exit(1);
  }
  return {"kjv", std::move(kjv.books), std::move(kjv.verses)};
}

// `scale` times the verses, each of a verse's word count drawn from the
// Bible's, its words from the Bible's word frequencies (letters only, so
// that every engine breaks them alike), in books and chapters as the Bible
// has them, over and over.
Corpus Synthetic(const Corpus& bible, uint32_t scale) {
  std::vector<std::string> words;
  std::vector<uint32_t> lengths;
  for (const Verse& v : bible.verses) {
    const std::vector<std::string> ws = Words(v.text);
    words.insert(words.end(), ws.begin(), ws.end());
    lengths.push_back(uint32_t(ws.size()));
  }
  std::mt19937_64 random(20261227);
  Corpus c;
  c.name = "synthetic x" + std::to_string(scale);
  // Book names stay letters ("Gexab"), which every engine takes as one word.
  const auto letters = [](uint32_t r) {
    std::string s;
    do {
      s.insert(s.begin(), char('a' + r % 26));
      r /= 26;
    } while (r);
    return s;
  };
  for (uint32_t r = 0; r < scale; ++r)
    for (const std::string& b : bible.books) c.books.push_back(b + "x" + letters(r));
  for (uint32_t r = 0; r < scale; ++r)
    for (const Verse& v : bible.verses) {
      Verse s{v.book + r * uint32_t(bible.books.size()), v.chapter, v.verse, {}};
      const uint32_t n = lengths[random() % lengths.size()];
      for (uint32_t i = 0; i < n; ++i) {
        if (i) s.text += ' ';
        s.text += words[random() % words.size()];
      }
      c.verses.push_back(std::move(s));
    }
  return c;
}

// Record text: the book's name in the field, then the verse.
std::string VerseText(const RecordId& field, const std::string& book, const std::string& text) {
  struct Sink {
    text::RecordTextSink sink{&Sink::Write};
    std::string bytes;
    static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
      reinterpret_cast<Sink*>(s)->bytes.append(reinterpret_cast<const char*>(b), size_t(n));
      return 1;
    }
  } sink;
  text::TextEncoder e;
  e.Start(&sink.sink, nullptr, false);
  text::tagNFOID id{};
  std::memcpy(id.w, field.w, sizeof id.w);
  e.Put(text::kFifField, 1, reinterpret_cast<intptr_t>(&id));
  e.Put(text::kFifText, reinterpret_cast<intptr_t>(book.data()), intptr_t(book.size()));
  e.Put(text::kFifField, 0, reinterpret_cast<intptr_t>(&id));
  const std::string rest = " " + text;
  e.Put(text::kFifText, reinterpret_cast<intptr_t>(rest.data()), intptr_t(rest.size()));
  e.Destroy();
  return sink.bytes;
}

// One query in each engine's language. Xapian's is parsed from its text
// when it runs; the query object built by hand is the warm-up's check that
// the text says what is meant.
struct Query {
  std::string kind;
  std::string kelto, fts5, xapian;
  Xapian::Query xapian_built;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Matching verses.
  virtual uint64_t Count(const Query& q) = 0;
};

// What kelto writes into its file changes without its header's format word
// changing: raise this with any change to the bytes that the store, the
// record sets or the index write (one that an older build would read
// otherwise), so that kept corpora are built again.
constexpr uint32_t kKeltoStoredForm = 1;

class KeltoEngine final : public Engine {
 public:
  static void Build(const Corpus& c, const std::string& path) {
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    options.fields = {{"Book", kFieldClassField, 1, 0x01}};
    Zezuvaze::Create(path, options);
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "bench");
    const RecordId book = ib->Level_FindByName("Book"), chapter = ib->Level_FindByName("Chapter");
    RecordId field{};
    ib->NamedItem_FindByName("Book", 2, &field);
    // Saved every hundred thousand verses, so that one level does not hold
    // the whole corpus.
    size_t at = 0;
    while (at < c.verses.size()) {
      const size_t stop = std::min(c.verses.size(), at + 100000);
      ib->Infobase_RunOperation([&] {
        for (size_t i = at; i < stop; ++i) {
          const Verse& v = c.verses[i];
          if (i == 0 || c.verses[i - 1].book != v.book) {
            WriteRecord(*ib, MakeTumbler({v.book}), book, "");
          }
          if (i == 0 || c.verses[i - 1].chapter != v.chapter || c.verses[i - 1].book != v.book) {
            WriteRecord(*ib, MakeTumbler({v.book, v.chapter}), chapter, "");
          }
          WriteRecord(*ib, MakeTumbler({v.book, v.chapter, v.verse}), RecordId{},
                      VerseText(field, c.books[v.book - 1], v.text));
        }
      });
      ib->Infobase_Save();
      at = stop;
    }
    Index_Update(*ib);
  }
  static std::string Format() {
    return "kelto file format " + std::to_string(store::kFormatVersion) + ", stored form " +
           std::to_string(kKeltoStoredForm);
  }
  // Read only, as a reader of a saved infobase; raises when the file cannot
  // be read or its records with text are fewer than the verses.
  KeltoEngine(const std::string& path, size_t verses) {
    ib_ = Zezuvaze::Open(path, 0, "bench");
    view_ = std::make_unique<InfobaseQueryView>(*ib_);
    std::unique_ptr<query::StreamSet> text = query::Infobase_TextFieldSet(*view_);
    uint64_t n = 0;
    if (text && text->Rewind()) do {
        ++n;
      } while (text->Next());
    if (n < verses) throw std::runtime_error("kelto: the corpus holds fewer records than verses");
  }
  ~KeltoEngine() override {
    view_.reset();
    ib_.reset();
  }
  uint64_t Count(const Query& q) override {
    std::unique_ptr<query::CompiledQuery> compiled = query::Infobase_CompileQuery(*view_, q.kelto);
    std::unique_ptr<query::StreamSet> set;
    if (q.kind == "ranked") {
      // A page's evaluation: the best records with their relevance.
      std::unique_ptr<query::RecordSet> hits;
      query::Query_EvaluatePage(*compiled, *view_, nullptr, nullptr, &set, &hits);
    } else {
      set = query::CompiledQuery_EvaluateSet(*compiled, *view_);
    }
    uint64_t n = 0;
    if (set && set->Rewind()) do {
        ++n;
      } while (set->Next());
    return n;
  }

 private:
  std::unique_ptr<Zezuvaze> ib_;
  std::unique_ptr<InfobaseQueryView> view_;
};

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

class Fts5Engine final : public Engine {
 public:
  // kelto and Xapian take an apostrophe between two letters as part of the
  // word ("angel's" is one word, not "angel"), where FTS5's tokenizer
  // breaks the word there, which finds "angel" in it and moves the words
  // after it one position on. FTS5 is given such an apostrophe as a digit,
  // which it keeps inside the word, so that all three find the same words
  // at the same positions (an apostrophe elsewhere breaks words in each).
  static std::string JoinInnerApostrophes(std::string text) {
    for (size_t i = 1; i + 1 < text.size(); ++i)
      if (text[i] == '\'' && std::isalpha(static_cast<unsigned char>(text[i - 1])) &&
          std::isalpha(static_cast<unsigned char>(text[i + 1])))
        text[i] = '0';
    return text;
  }
  static void Build(const Corpus& c, const std::string& path) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db), db);
    Check(sqlite3_exec(db, "CREATE VIRTUAL TABLE v USING fts5(book, text); BEGIN;", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO v(book, text) VALUES (?, ?)", -1, &insert, nullptr), db);
    for (const Verse& v : c.verses) {
      const std::string& book = c.books[v.book - 1];
      const std::string text = JoinInnerApostrophes(v.text);
      sqlite3_bind_text(insert, 1, book.data(), int(book.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
      Check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
  }
  static std::string Format() { return std::string("sqlite ") + sqlite3_libversion(); }
  // Raises when the file cannot be read as a corpus of `verses` verses.
  Fts5Engine(const std::string& path, size_t verses) {
    const auto check = [this](int rc) {
      if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    };
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr));
    check(sqlite3_prepare_v2(db_, "SELECT count(*) FROM v WHERE v MATCH ?", -1, &count_, nullptr));
    check(sqlite3_prepare_v2(db_, "SELECT rowid FROM v WHERE v MATCH ? ORDER BY bm25(v) LIMIT 20", -1, &ranked_,
                             nullptr));
    sqlite3_stmt* all = nullptr;
    check(sqlite3_prepare_v2(db_, "SELECT count(*) FROM v", -1, &all, nullptr));
    const bool counted = sqlite3_step(all) == SQLITE_ROW && uint64_t(sqlite3_column_int64(all, 0)) == verses;
    sqlite3_finalize(all);
    if (!counted) throw std::runtime_error("sqlite: the corpus holds other verses");
  }
  ~Fts5Engine() override {
    sqlite3_finalize(count_);
    sqlite3_finalize(ranked_);
    sqlite3_close(db_);
  }
  uint64_t Count(const Query& q) override {
    if (q.kind == "ranked") {
      sqlite3_bind_text(ranked_, 1, q.fts5.data(), int(q.fts5.size()), SQLITE_STATIC);
      uint64_t n = 0;
      int rc;
      while ((rc = sqlite3_step(ranked_)) == SQLITE_ROW) ++n;
      Check(rc, db_);
      sqlite3_reset(ranked_);
      return n;
    }
    sqlite3_bind_text(count_, 1, q.fts5.data(), int(q.fts5.size()), SQLITE_STATIC);
    Check(sqlite3_step(count_), db_);
    const uint64_t n = uint64_t(sqlite3_column_int64(count_, 0));
    sqlite3_reset(count_);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* ranked_ = nullptr;
};

class XapianEngine final : public Engine {
 public:
  static void Build(const Corpus& c, const std::string& path) {
    Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator terms;
    for (const Verse& v : c.verses) {
      Xapian::Document doc;
      terms.set_document(doc);
      terms.index_text(v.text);
      doc.add_boolean_term("B" + Lower(c.books[v.book - 1]));
      db.add_document(doc);
    }
    db.commit();
  }
  static std::string Format() { return std::string("xapian ") + Xapian::version_string(); }
  // Raises when the database cannot be read as a corpus of `verses` verses.
  XapianEngine(const std::string& path, size_t verses) {
    db_ = Xapian::Database(path);
    if (db_.get_doccount() != verses) throw std::runtime_error("xapian: the corpus holds other verses");
    parser_.set_database(db_);
    parser_.add_boolean_prefix("book", "B");
  }
  static std::string Lower(std::string s) {
    for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  uint64_t Count(const Query& q) override {
    constexpr unsigned kFlags =
        Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_WILDCARD;
    return Run(q.kind, parser_.parse_query(q.xapian, kFlags));
  }
  // The same with the query built by hand.
  uint64_t CountBuilt(const Query& q) { return Run(q.kind, q.xapian_built); }

 private:
  uint64_t Run(const std::string& kind, const Xapian::Query& query) {
    Xapian::Enquire enquire(db_);
    if (kind == "ranked") {
      enquire.set_weighting_scheme(Xapian::BM25Weight());
      enquire.set_query(query);
      return enquire.get_mset(0, 20).size();
    }
    enquire.set_weighting_scheme(Xapian::BoolWeight());
    enquire.set_query(query);
    const Xapian::doccount all = db_.get_doccount();
    return enquire.get_mset(0, 0, all).get_matches_estimated();
  }

  Xapian::Database db_;
  Xapian::QueryParser parser_;
};

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

// The queries: words found in 0.1% to 2% of the verses, in pairs.
std::vector<Query> MakeQueries(const Corpus& c, uint32_t per_kind) {
  std::map<std::string, uint32_t> df;
  std::map<std::string, std::set<uint32_t>> books_of;
  for (const Verse& v : c.verses) {
    std::vector<std::string> ws = Words(v.text);
    std::sort(ws.begin(), ws.end());
    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
    for (const std::string& w : ws) {
      ++df[w];
      if (books_of[w].size() < 8) books_of[w].insert(v.book);
    }
  }
  std::vector<std::string> pool;
  std::set<std::string> in_pool;
  const double n = double(c.verses.size());
  for (const auto& [w, f] : df)
    if (w.size() >= 4 && f >= n * 0.001 && f <= n * 0.02) pool.push_back(w);
  in_pool.insert(pool.begin(), pool.end());
  std::mt19937_64 random(7);
  std::vector<Query> out;
  const auto pick = [&] { return pool[random() % pool.size()]; };
  using XQ = Xapian::Query;
  // FTS5 matches a word in any column unless told which: its queries name
  // the verse text, as kelto's words are looked up in the text field and
  // the book is a boolean term in Xapian.
  const auto text = [](const std::string& q) { return "text : (" + q + ")"; };
  for (uint32_t i = 0; i < per_kind; ++i) {
    const std::string a = pick(), b = pick();
    out.push_back({"and", "[and: " + a + " " + b + "]", text(a + " AND " + b), a + " AND " + b, XQ(XQ::OP_AND, XQ(a), XQ(b))});
    out.push_back({"or", "[or: " + a + " " + b + "]", text(a + " OR " + b), a + " OR " + b, XQ(XQ::OP_OR, XQ(a), XQ(b))});
    out.push_back({"not", "[and: " + a + " [not: " + b + "]]", text(a + " NOT " + b), a + " NOT " + b,
                   XQ(XQ::OP_AND_NOT, XQ(a), XQ(b))});
    const std::string p = a.substr(0, 3);
    out.push_back({"prefix", p + "*", text(p + "*"), p + "*", XQ(XQ::OP_WILDCARD, p)});
    const std::set<uint32_t>& books = books_of[a];
    auto it = books.begin();
    std::advance(it, long(random() % books.size()));
    const std::string book = XapianEngine::Lower(c.books[*it - 1]);
    out.push_back({"field", "[and: " + a + " [field,Book:" + book + "]]", text(a) + " AND book : " + book,
                   a + " book:" + book, XQ(XQ::OP_FILTER, XQ(a), XQ("B" + book))});
    // A verse holding a word of the pool gives the phrase (that word and
    // the next) and the near pair (that word and one up to four away).
    for (;;) {
      const std::vector<std::string> ws = Words(c.verses[random() % c.verses.size()].text);
      std::vector<size_t> at;
      for (size_t k = 0; k + 1 < ws.size(); ++k)
        if (in_pool.count(ws[k])) at.push_back(k);
      if (at.empty()) continue;
      const size_t k = at[random() % at.size()];
      const std::string& x = ws[k];
      const std::string& y = ws[k + 1];
      const size_t far = std::min(ws.size() - 1, k + 1 + random() % 4);
      const std::string& z = ws[far];
      if (z == x) continue;
      std::vector<XQ> phrase = {XQ(x), XQ(y)}, near = {XQ(z), XQ(x)};
      out.push_back({"phrase", "[approxphrase: " + x + " " + y + "]", text("\"" + x + " " + y + "\""),
                     "\"" + x + " " + y + "\"", XQ(XQ::OP_PHRASE, phrase.begin(), phrase.end(), 2)});
      out.push_back({"near", "[windowprox,5: " + z + " " + x + "]", text("NEAR(" + z + " " + x + ", 3)"),
                     z + " NEAR/4 " + x, XQ(XQ::OP_NEAR, near.begin(), near.end(), 5)});
      break;
    }
    out.push_back({"ranked", "[rank,20:[sum: " + a + " " + b + "]]", text(a + " OR " + b), a + " OR " + b,
                   XQ(XQ::OP_OR, XQ(a), XQ(b))});
  }
  return out;
}

double ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// FNV-1a, 64 bits, in hex.
class Fnv1a {
 public:
  void Add(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 1099511628211ull;
  }
  void AddText(const std::string& t) {
    const uint64_t n = t.size();
    Add(&n, sizeof n);
    Add(t.data(), t.size());
  }
  std::string Hex() const {
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", (unsigned long long)h_);
    return out;
  }

 private:
  uint64_t h_ = 14695981039346656037ull;
};

std::string Fnv(const std::string& text) {
  Fnv1a h;
  h.AddText(text);
  return h.Hex();
}

// A digest of every book name and verse (with its numbers), so that a kept
// corpus of other text is never taken for this one.
std::string Digest(const Corpus& c) {
  Fnv1a h;
  for (const std::string& b : c.books) h.AddText(b);
  for (const Verse& v : c.verses) {
    const uint32_t numbers[3] = {v.book, v.chapter, v.verse};
    h.Add(numbers, sizeof numbers);
    h.AddText(v.text);
  }
  return h.Hex();
}

// The corpora that engines read: kept in KELTO_QUERY_BENCH_CORPORA between
// runs, or built in a temporary folder of this run.
class Corpora {
 public:
  Corpora(const Corpus& c, uint32_t scale) {
    const char* dir = std::getenv("KELTO_QUERY_BENCH_CORPORA");
    if (dir && *dir) {
      kept_ = dir;
      std::filesystem::create_directories(kept_);
      rebuild_ = EnvNumber("KELTO_QUERY_BENCH_REBUILD", 0) != 0;
    } else {
      temp_ = std::make_unique<kelto::testing::TempDir>("kelto_query_bench");
    }
    tag_ = scale ? "x" + std::to_string(scale) : c.name;
    corpus_key_ = "corpus " + c.name + ", scale " + std::to_string(scale) + ", " + std::to_string(c.verses.size()) +
                  " verses, " + std::to_string(c.books.size()) + " books, digest " + Digest(c);
  }
  ~Corpora() {
    for (const auto& [folder, fd] : locks_)
      if (fd > 0) close(fd);
  }
  Corpora(const Corpora&) = delete;
  Corpora& operator=(const Corpora&) = delete;

  // The path of the engine's corpus (`file` in its folder), built by
  // `build` unless a kept one of the same key is there; `reused` tells
  // which.
  // `again`: built afresh whatever its key says (a kept corpus that
  // could not be read).
  std::string Path(const std::string& engine, const std::string& format, const std::string& file,
                   const std::function<void(const std::string&)>& build, bool again, bool* reused) {
    *reused = false;
    if (temp_) {
      const std::string path = temp_->Path(engine + "-" + file);
      build(path);
      return path;
    }
    namespace fs = std::filesystem;
    const std::string key = "kelto query benchmark corpus form " + std::to_string(kCorpusForm) + "\n" + corpus_key_ +
                            "\n" + format + "\n";
    // The folder is named by a digest of the key too, so that two builds
    // of different formats run by turns each keep their own corpus.
    const fs::path folder = fs::path(kept_) / (tag_ + "." + engine + "." + Fnv(key).substr(0, 8));
    // A second call for one corpus takes the lock it holds from shared to
    // exclusive (a lock of its own would wait for this run's).
    int& lock = locks_[folder.string()];
    if (lock <= 0) lock = open((folder.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      std::perror("query bench: corpus lock");
      std::exit(1);
    }
    if (!rebuild_ && !again && ReadFile(folder / "key") == key) {
      *reused = true;
    } else {
      // The key is written last: a build stopped half way leaves none.
      fs::remove_all(folder);
      fs::create_directories(folder);
      build((folder / file).string());
      std::ofstream(folder / "key.new") << key;
      fs::rename(folder / "key.new", folder / "key");
    }
    flock(lock, LOCK_SH);  // others may read it too while this run does
    return (folder / file).string();
  }

 private:
  // Raise with any change to how the corpora are made or laid out here.
  static constexpr uint32_t kCorpusForm = 1;

  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
  }

  std::string kept_;
  bool rebuild_ = false;
  std::unique_ptr<kelto::testing::TempDir> temp_;
  std::string tag_, corpus_key_;
  std::map<std::string, int> locks_;  // by corpus folder
};

void Run(const Corpus& c, uint32_t scale, uint32_t per_kind) {
  std::printf("%s: %zu verses; building...\n", c.name.c_str(), c.verses.size());
  std::fflush(stdout);
  // KELTO_QUERY_BENCH_PEERS=0 runs kelto alone (for profiling it: no
  // counts are compared and no ratios printed).
  const bool peers = EnvNumber("KELTO_QUERY_BENCH_PEERS", 1) != 0;
  Corpora corpora(c, scale);
  std::vector<std::pair<std::string, std::unique_ptr<Engine>>> engines;
  std::string kept;
  const auto add = [&]<typename E>(const char* name, const char* file, E*) {
    bool reused = false;
    const auto build = [&](const std::string& p) { E::Build(c, p); };
    std::string path = corpora.Path(name, E::Format(), file, build, false, &reused);
    std::unique_ptr<E> engine;
    try {
      engine = std::make_unique<E>(path, c.verses.size());
    } catch (...) {
      if (!reused) throw;
      std::printf("%s: the kept %s corpus cannot be read; building it again\n", c.name.c_str(), name);
      std::fflush(stdout);
      path = corpora.Path(name, E::Format(), file, build, true, &reused);
      engine = std::make_unique<E>(path, c.verses.size());
    }
    if (reused) kept += std::string(" ") + name;
    E* raw = engine.get();
    engines.emplace_back(name, std::move(engine));
    return raw;
  };
  add("kelto", "corpus.nfo", static_cast<KeltoEngine*>(nullptr));
  XapianEngine* xapian_engine = nullptr;
  if (peers) {
    add("fts5", "fts5", static_cast<Fts5Engine*>(nullptr));
    xapian_engine = add("xapian", "xapian", static_cast<XapianEngine*>(nullptr));
  }
  if (!kept.empty()) std::printf("%s: kept corpora read again:%s\n", c.name.c_str(), kept.c_str());
  std::printf("%s: built\n", c.name.c_str());
  std::fflush(stdout);
  std::vector<Query> queries = MakeQueries(c, per_kind);
  // KELTO_QUERY_BENCH_KINDS (kinds separated by commas) keeps only those.
  if (const char* kinds = std::getenv("KELTO_QUERY_BENCH_KINDS"); kinds && *kinds) {
    const std::string keep = std::string(",") + kinds + ",";
    std::erase_if(queries, [&](const Query& q) { return keep.find("," + q.kind + ",") == std::string::npos; });
  }
  // Warm-up, and the counts must agree.
  size_t disagree = 0;
  std::map<std::string, std::map<std::string, uint32_t>> differing;  // kind -> peer -> queries
  size_t misparsed = 0;
  for (const Query& q : queries) {
    if (xapian_engine && xapian_engine->Count(q) != xapian_engine->CountBuilt(q) && ++misparsed <= 5)
      std::printf("  xapian's parsed query counts otherwise than the one built: %s\n", q.xapian.c_str());
    const uint64_t k = engines[0].second->Count(q);
    for (size_t e = 1; e < engines.size(); ++e) {
      const uint64_t other = engines[e].second->Count(q);
      if (other == k) continue;
      ++differing[q.kind][engines[e].first];
      if (++disagree <= 20)
        std::printf("  counts differ for %s: kelto %llu, %s %llu\n", q.kelto.c_str(), (unsigned long long)k,
                    engines[e].first.c_str(), (unsigned long long)other);
    }
  }
  for (const auto& [kind, peers] : differing)
    for (const auto& [peer, n] : peers) std::printf("  %s: %u queries count otherwise in %s\n", kind.c_str(), n, peer.c_str());
  std::map<std::string, std::map<std::string, std::vector<double>>> times;  // kind -> engine -> us
  // The thread's CPU time beside the wall time: on a loaded machine a
  // query's wall time holds the waits of being scheduled out.
  std::map<std::string, std::map<std::string, std::vector<double>>> cpu;
  std::printf("%s: timing\n", c.name.c_str());
  std::fflush(stdout);
  // KELTO_QUERY_BENCH_ROUNDS (1) times over the queries.
  const uint32_t rounds = std::max(1u, EnvNumber("KELTO_QUERY_BENCH_ROUNDS", 1));
  for (size_t i = 0; i < queries.size() * rounds; ++i) {
    for (size_t k = 0; k < engines.size(); ++k) {
      auto& [name, engine] = engines[(i + k) % engines.size()];
      const Query& q = queries[i % queries.size()];
      const double cpu_start = ThreadCpuMicros();
      const auto start = std::chrono::steady_clock::now();
      engine->Count(q);
      times[q.kind][name].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      cpu[q.kind][name].push_back(ThreadCpuMicros() - cpu_start);
    }
  }
  std::printf("%s: %zu verses, %u queries per kind, %zu counts differing, %zu xapian texts misparsed\n", c.name.c_str(),
              c.verses.size(), per_kind, disagree, misparsed);
  std::printf("  %-7s %-7s %10s %10s %10s %10s\n", "kind", "engine", "p50 us", "p99 us", "cpu p50", "cpu p99");
  for (const char* kind : {"and", "or", "not", "prefix", "field", "phrase", "near", "ranked"}) {
    if (times[kind].empty()) continue;  // a kind left out
    for (const auto& [name, engine] : engines) {
      (void)engine;
      const auto& t = times[kind][name];
      std::printf("  %-7s %-7s %10.1f %10.1f %10.1f %10.1f\n", kind, name.c_str(), Percentile(t, 0.5),
                  Percentile(t, 0.99), Percentile(cpu[kind][name], 0.5), Percentile(cpu[kind][name], 0.99));
    }
    for (const char* peer : {"fts5", "xapian"})
      if (peers)
        std::printf("  %-7s kelto/%-6s p50 %.2f  p99 %.2f  cpu p50 %.2f  cpu p99 %.2f\n", kind, peer,
                    Percentile(times[kind]["kelto"], 0.5) / Percentile(times[kind][peer], 0.5),
                    Percentile(times[kind]["kelto"], 0.99) / Percentile(times[kind][peer], 0.99),
                    Percentile(cpu[kind]["kelto"], 0.5) / Percentile(cpu[kind][peer], 0.5),
                    Percentile(cpu[kind]["kelto"], 0.99) / Percentile(cpu[kind][peer], 0.99));
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace kelto::api

int main() {
  kelto::testing::TempDir home("kelto_query_bench_home");
  kelto::testing::ScopedEnv env;
  env.Set("KELTO_REGISTRY_DIR", home.Path("registry"));
  env.Set("TEMP", home.path());
  kelto::testing::ServerStateScope state;
  kelto::testing::ThreadMessages messages;
  const uint32_t scale = kelto::api::EnvNumber("KELTO_QUERY_BENCH_SCALE", 100);
  const uint32_t per_kind = std::max(1u, kelto::api::EnvNumber("KELTO_QUERY_BENCH_QUERIES", 200));
  try {
    const kelto::api::Corpus bible = kelto::api::ReadBible();
    kelto::api::Run(bible, 0, per_kind);
    if (scale > 0) kelto::api::Run(kelto::api::Synthetic(bible, scale), scale, per_kind);
  } catch (const kelto::srv::ServerError& e) {
    std::fprintf(stderr, "error %d %u %s\n", e.error_class(), e.message_id(), e.text());
    if (const char* kept = std::getenv("KELTO_QUERY_BENCH_CORPORA"); kept && *kept)
      std::fprintf(stderr, "(corpora kept in %s: KELTO_QUERY_BENCH_REBUILD=1 builds them afresh)\n", kept);
    return 1;
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "xapian: %s\n", e.get_description().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

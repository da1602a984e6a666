// Bracket-list reading speed over a large generated query (about 1 MB: an
// "or" of field, proximity, boolean and comparison items with escaped and
// wildcard terms, comments between them) and a large include list (about
// 1 MB of page-description items). Three readers: the bare scanner (tokens
// only), the query grammar (QueryLanguage_Check, what every query goes
// through before it is parsed) and the include tokenizer's generic list with
// an item callback. There is no outside reader of this language to run
// beside them, so each run prints its own speed: tokens/s (tokens counted
// once by the scanner) and bytes_per_second (MB/s of text).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "server/query/bracket_tokenizer.h"
#include "server/query/query_language.h"

namespace kelto::query {
namespace {

std::string MakeQuery(size_t target) {
  static const char* words[] = {"infobase", "record", "query", "level", "heading", "field", "word",
                                "pattern*", "te?t",  "a\\]b",  "x\\,y", "last"};
  std::string q = "[selected][partition,Chapter][or,all:";
  for (size_t i = 0; q.size() < target; ++i) {
    const char* w = words[i % std::size(words)];
    const char* v = words[(i * 7 + 3) % std::size(words)];
    switch (i % 6) {
      case 0: q += "[and: " + std::string(w) + " " + v + "]"; break;
      case 1: q += "[field,Title:[orderedprox,3: " + std::string(w) + " " + v + "]]"; break;
      case 2: q += "[field,0.0.0.12:[and:[>=:1/1/95][<:1/1/96]]]"; break;
      case 3: q += "[not:[headings,Chapter,One,Two," + std::string(w) + "]]"; break;
      case 4: q += "[comment,7:see [x]]" + std::string(w) + " "; break;
      default: q += "[parents,Section:[xor,l: " + std::string(w) + " " + v + "]]"; break;
    }
  }
  return q + "]";
}

std::string MakeIncludeList(size_t target) {
  std::string s = "[sort:[relevance]]";
  while (s.size() < target) {
    s += "[include: [universe][tag][fulltext][highlight][hitrecords][hitparts][toc][heading]"
         "[fullheading][branchinfo][hitcount][kwic]]";
  }
  return s;
}

// The scanner alone.
struct Scanner : QueryTokenizer {
  int64_t tokens = 0;
  void ParseBody() override {
    for (; token_kind() != kTokenEnd; ++tokens) Next();
  }
};

int64_t CountTokens(const std::string& text) {
  Scanner s;
  if (s.Parse(text) != 0) return -1;
  return s.tokens + 1;  // and the end
}

const std::string& Query() {
  static const std::string q = MakeQuery(1 << 20);
  return q;
}
const std::string& IncludeList() {
  static const std::string s = MakeIncludeList(1 << 20);
  return s;
}

void Report(benchmark::State& state, const std::string& text) {
  static const int64_t query_tokens = CountTokens(Query());
  static const int64_t list_tokens = CountTokens(IncludeList());
  const int64_t tokens = &text == &Query() ? query_tokens : list_tokens;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["tokens/s"] =
      benchmark::Counter(double(tokens) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tokens"] = double(tokens);
}

void BM_ScanQuery(benchmark::State& state) {
  const std::string& q = Query();
  for (auto _ : state) {
    Scanner s;
    benchmark::DoNotOptimize(s.Parse(q));
  }
  Report(state, q);
}
BENCHMARK(BM_ScanQuery)->Unit(benchmark::kMillisecond);

void BM_CheckQuery(benchmark::State& state) {
  const std::string& q = Query();
  for (auto _ : state) {
    const QuerySyntaxError e = QueryLanguage_Check(q);
    if (e.code != 0) {
      static std::string why;
      why = "the generated query does not check: code " + std::to_string(e.code) + " at " +
            std::to_string(e.offset) + ": " + q.substr(size_t(e.offset), 40);
      state.SkipWithError(why.c_str());
      break;
    }
    benchmark::DoNotOptimize(e);
  }
  Report(state, q);
}
BENCHMARK(BM_CheckQuery)->Unit(benchmark::kMillisecond);

void BM_IncludeList(benchmark::State& state) {
  const std::string& list = IncludeList();
  int64_t items = 0;
  auto count = [](void* user, BracketTokenizer&, int32_t, int32_t, std::string_view, int32_t,
                  int32_t, int32_t, const BracketValue*) { ++*static_cast<int64_t*>(user); };
  for (auto _ : state) {
    IncludeTokenizer t(count, &items);
    if (t.Parse(list) != 0) state.SkipWithError("the generated include list does not parse");
  }
  benchmark::DoNotOptimize(items);
  Report(state, list);
}
BENCHMARK(BM_IncludeList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::query

BENCHMARK_MAIN();

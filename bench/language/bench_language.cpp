// Words broken and sort keys made per second on English text, by the US
// English language module (loaded and bound by name, as the servers use it)
// and by ICU's word break iterator and collator on the same text in the same
// run. Prints the ratio of each pair at the end.
#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/module.h"

namespace kelto::sys {

namespace {

using WordProc = int32_t (*)(intptr_t, const char*, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t);
using ParseText = int32_t (*)(WordProc, intptr_t, const char*, int32_t, uint32_t, int32_t*, int32_t*);
using SortKey = void (*)(const char*, int32_t, int32_t, uint8_t*, int32_t, int32_t*);
using Init = int32_t (*)(char*, int32_t, intptr_t);

// The module entry points the benchmarks call. The pointers may be called only when ok is true, so
// a benchmark tests it before its first call.
struct Module {
  ParseText parseText = nullptr;
  SortKey sortKey = nullptr;
  bool ok = false;
};

// Loads and binds once, on the first call, and returns the same object afterwards. A failed load
// is kept too, so it is not tried again.
Module& Enu() {
  static Module m = [] {
    Module m;
    sys::ModuleHandle h = sys::LoadModule("IbxEnu4.dll");
    if (h == nullptr) return m;
    char error[512];
    auto init = sys::BindExport<Init>(h, "NL_Init");
    m.parseText = sys::BindExport<ParseText>(h, "NL_ParseText");
    m.sortKey = sys::BindExport<SortKey>(h, "NL_ConvertStringToSortKey");
    // The order matters: init is called only after all three exports are known to be bound, and
    // only a zero return sets ok.
    m.ok = init && m.parseText && m.sortKey && init(error, sizeof error, 0) == 0;
    return m;
  }();
  return m;
}

// About a megabyte of English prose with numbers, contractions and signs,
// ASCII so that it reads the same as 1252 and as UTF-8.
const std::string& Text() {
  static const std::string text = [] {
    const char* paragraph =
        "The council said on Thursday that the new library would open in the spring of 1997, "
        "two years later than planned, because the cost of the building had risen to $4.2 million. "
        "Officials didn't say who would pay the difference; the mayor's office expects the state "
        "to cover about 60% of it. \"We're not going to close a single branch,\" she told reporters, "
        "adding that the reading rooms on the third floor would stay open until 9:30 p.m. "
        "Residents of the valley, where the old school stood for nearly a century, have asked "
        "for a park, a pool and 1,200 new parking places near the station. ";
    // Whole paragraphs are appended, so the text ends at or just past 1,048,576 bytes and never in
    // the middle of a sentence.
    std::string t;
    while (t.size() < (1u << 20)) t += paragraph;
    return t;
  }();
  return text;
}

// Both sort key benchmarks take this one list, so they make keys for the same strings, repeats
// included. Enu().ok must be true before the first call, since parseText is called here without a
// test.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    const std::string& t = Text();
    // A lambda that captures nothing is needed to convert to the plain function pointer, so the
    // vector travels through the client argument.
    Enu().parseText(
        [](intptr_t client, const char* word, int32_t length, int32_t, int32_t, int32_t, int32_t, uint32_t) {
          reinterpret_cast<std::vector<std::string>*>(client)->emplace_back(word, static_cast<size_t>(length));
          return 0;
        },
        reinterpret_cast<intptr_t>(&w), t.data(), static_cast<int32_t>(t.size()), 1, nullptr, nullptr);
    return w;
  }();
  return words;
}

// A slot stays 0 if its benchmark is skipped or filtered out on the command line.
double g_rate[4];  // items per second: module words, ICU words, module keys, ICU keys

// Runs body once per iteration and adds up the items it returns. For example, 10 passes of 200,000
// words in 0.5 s store 4,000,000. The library may call a benchmark several times while it settles
// the iteration count; each call overwrites the slot, so the last one stands.
template <typename Body>
void Measure(benchmark::State& state, int slot, Body body) {
  int64_t items = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) items += body();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_rate[slot] = seconds > 0 ? static_cast<double>(items) / seconds : 0;
  state.SetItemsProcessed(items);
}

void BM_ModuleWordBreak(benchmark::State& state) {
  if (!Enu().ok) return state.SkipWithError("IbxEnu4 did not load");
  const std::string& t = Text();
  Measure(state, 0, [&] {
    int32_t count = 0;
    // The callback does nothing; the number of words comes back through the last argument, which
    // Words() leaves null.
    Enu().parseText([](intptr_t, const char*, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t) { return 0; },
                    0, t.data(), static_cast<int32_t>(t.size()), 1 | 8, nullptr, &count);
    return count;
  });
}

void BM_IcuWordBreak(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getUS(), status));
  if (U_FAILURE(status)) return state.SkipWithError("no ICU word break iterator");
  // Converted to UTF-16 before Measure, so the conversion is not timed.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(Text());
  Measure(state, 1, [&] {
    it->setText(text);
    int64_t count = 0;
    // Each step ends one segment, and its rule status tells words from spaces and punctuation. "a
    // park, a" has six segments, of which three are counted.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
      if (it->getRuleStatus() != UBRK_WORD_NONE) ++count;
    return count;
  });
}

void BM_ModuleSortKeys(benchmark::State& state) {
  if (!Enu().ok) return state.SkipWithError("IbxEnu4 did not load");
  const auto& words = Words();
  Measure(state, 2, [&] {
    uint8_t key[255];
    int32_t length = 0;
    for (const std::string& w : words) {
      Enu().sortKey(w.data(), static_cast<int32_t>(w.size()), 0, key, sizeof key, &length);
      benchmark::DoNotOptimize(length);
    }
    return static_cast<int64_t>(words.size());
  });
}

void BM_IcuSortKeys(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getUS(), status));
  // The module is needed here as well, because Words() uses it to break the text.
  if (U_FAILURE(status) || !Enu().ok) return state.SkipWithError("no ICU collator");
  collator->setStrength(icu::Collator::SECONDARY);  // case ignored, as the index makes its keys
  std::vector<icu::UnicodeString> words;
  for (const std::string& w : Words()) words.push_back(icu::UnicodeString::fromUTF8(w));
  Measure(state, 3, [&] {
    uint8_t key[255];
    for (const icu::UnicodeString& w : words) benchmark::DoNotOptimize(collator->getSortKey(w, key, sizeof key));
    return static_cast<int64_t>(words.size());
  });
}

BENCHMARK(BM_ModuleWordBreak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuWordBreak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleSortKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuSortKeys)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace kelto::sys

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::sys;
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so whatever is left is an error and stops
  // the program before a run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A zero divisor, as when the ICU side did not run, gives 0 instead of a division by zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("words broken per second: module %.3g, ICU %.3g, ratio module/ICU %.2f\n", g_rate[0], g_rate[1],
              ratio(g_rate[0], g_rate[1]));
  std::printf("sort keys made per second: module %.3g, ICU %.3g, ratio module/ICU %.2f\n", g_rate[2], g_rate[3],
              ratio(g_rate[2], g_rate[3]));
  return 0;
}

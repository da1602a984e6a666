// The record-text scanner over the 31,102 verses of the King James Bible
// (Debian's bible-kjv, one record per verse, written with the project's
// encoder), beside the US English module's word breaking alone on the same
// verses' plain text: NL_ParseText by itself, and NL_ParseText with a sort
// key per word (what the scanner would ask of the module for every word if it
// kept no keys and made none itself). The scanner learns its plain-key ranges
// during its first pass over the verses (after 8,192 kept keys), which lies
// in the first, unreported run of its first group. Both peers break the same bytes the scanner breaks (each
// verse in one call, as complete text), and hold the module's lock once per
// round where the scanner takes it once for each record. Each peer runs right
// before the scanner in its group and groups alternate; the scanner's time
// over its peer's is printed as vs_peer (wall time) and vs_peer_cpu (CPU
// time): groups 1 and 3 against bare breaking, 2 and 4 against breaking with
// a key per word.
//
// Counters: MB/s of record text (the scanner) or of plain text (the peers),
// and words/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "lib/text/text_encoder.h"
#include "server/query/record_scanner.h"
#include "testing/kjv_text.h"

namespace kelto::query {
namespace {

LanguageModule& UsEnglish() {
  static std::shared_ptr<LanguageModule> lm = [] {
    std::shared_ptr<LanguageModule> m = store::LanguageModule_Open("IbxEnu4.dll");
    if (!m) {
      std::fprintf(stderr, "IbxEnu4 did not load\n");
      std::exit(1);
    }
    return m;
  }();
  return *lm;
}

// The built-in text field with positions recorded, as the index has it.
class BibleInfobase : public ScanInfobase {
 public:
  ItemId Infobase_DefaultTextField() override { return text_; }
  ItemId Infobase_TagField() override { return ItemId{}; }
  bool Infobase_IndexesHeadings() override { return false; }
  LanguageModule& Infobase_GetLanguageModule() override { return UsEnglish(); }
  bool NamedItem_ReadAttributes(const ItemId& field, uint32_t* type, uint32_t* flags) override {
    if (!ItemId_Equal(field, text_)) return false;
    *type = kFieldText;
    *flags = kScanPositions;
    return true;
  }

 private:
  ItemId text_{{0, 0, 0, 1}};
};

// One verse as stored record text: the text and a paragraph end.
std::vector<uint8_t> Record(const std::string& verse) {
  struct Sink {
    text::RecordTextSink sink{&Sink::Write};
    std::vector<uint8_t> bytes;
    static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
      reinterpret_cast<Sink*>(s)->bytes.insert(reinterpret_cast<Sink*>(s)->bytes.end(), b, b + n);
      return 1;
    }
  } sink;
  text::TextEncoder encoder;
  encoder.Start(&sink.sink, nullptr, false);
  encoder.Put(text::kFifText, reinterpret_cast<intptr_t>(verse.data()), intptr_t(verse.size()));
  encoder.Put(text::kFifParaEnd, 0, 0);
  encoder.Destroy();
  return sink.bytes;
}

// The verses as `bible` prints them, one a line, the reference cut off.
std::vector<std::string> ReadVerses() {
  std::vector<std::string> verses;
  for (kelto::testing::KjvVerse& v : kelto::testing::ReadKjv().verses) verses.push_back(std::move(v.text));
  if (verses.empty()) {
    std::fprintf(stderr, "bible-kjv is needed (apt-get install bible-kjv)\n");
    std::exit(1);
  }
  return verses;
}

struct Corpus {
  std::vector<std::string> plain;               // each verse's text
  std::vector<std::vector<uint8_t>> records;    // each verse as record text
  size_t plain_bytes = 0, record_bytes = 0;
};

const Corpus& TheCorpus() {
  static const Corpus c = [] {
    Corpus c;
    c.plain = ReadVerses();
    for (const std::string& v : c.plain) {
      c.records.push_back(Record(v));
      c.plain_bytes += v.size();
      c.record_bytes += c.records.back().size();
    }
    return c;
  }();
  return c;
}

int32_t CountWord(intptr_t client, const char*, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t) {
  ++*reinterpret_cast<uint64_t*>(client);
  return 0;
}

struct KeyClient {
  const LanguageEntries* nl;
  uint64_t words = 0;
  uint8_t key[kScanKeyBytes];
};

int32_t KeyWord(intptr_t client, const char* word, int32_t length, int32_t, int32_t, int32_t, int32_t, uint32_t) {
  auto* k = reinterpret_cast<KeyClient*>(client);
  int32_t n = 0;
  k->nl->to_sort_key(word, std::min<int32_t>(length, int32_t(kScanWordBytes)), 0, k->key, int32_t(sizeof k->key), &n);
  benchmark::DoNotOptimize(n);
  ++k->words;
  return 0;
}

void Report(benchmark::State& state, size_t bytes, uint64_t words) {
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
  state.counters["words/s"] = benchmark::Counter(double(words) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Word breaking alone (group of odd rounds).
void BM_BreakPeer(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  LanguageModule& lm = UsEnglish();
  uint64_t words = 0;
  for (auto _ : state) {
    words = 0;
    LanguageModuleLock hold(lm.lock());
    for (const std::string& v : c.plain) {
      int32_t end = 0, count = 0;
      lm.nl().parse_text(&CountWord, reinterpret_cast<intptr_t>(&words), v.data(), int32_t(v.size()), kNlComplete,
                         &end, &count);
    }
  }
  Report(state, c.plain_bytes, words);
}

// Word breaking with a sort key per word (group of even rounds).
void BM_BreakKeysPeer(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  LanguageModule& lm = UsEnglish();
  KeyClient k{&lm.nl(), 0, {}};
  for (auto _ : state) {
    k.words = 0;
    LanguageModuleLock hold(lm.lock());
    for (const std::string& v : c.plain) {
      int32_t end = 0, count = 0;
      lm.nl().parse_text(&KeyWord, reinterpret_cast<intptr_t>(&k), v.data(), int32_t(v.size()), kNlComplete, &end,
                         &count);
    }
  }
  Report(state, c.plain_bytes, k.words);
}

// The scanner over every record, with a sink that only counts.
void BM_Scanner(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  struct Counting : ScanSink {
    uint64_t words = 0;
    void Word(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { ++words; }
  } sink;
  BibleInfobase ib;
  RecordTextScanner scanner(sink, ib);
  for (auto _ : state) {
    sink.words = 0;
    for (const auto& r : c.records) scanner.ScanRecord(r);
  }
  Report(state, c.record_bytes, sink.words);
}

// Peer first, then the scanner; the two kinds of peer alternate.
BENCHMARK(BM_BreakPeer)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scanner)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BreakKeysPeer)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scanner)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BreakPeer)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scanner)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BreakKeysPeer)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scanner)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::query

namespace {

// The shared reporter's wall-time ratio, and beside it the same ratio by CPU
// time, which a loaded machine disturbs less.
class CpuRatioReporter : public kelto::bench::PeerRatioReporter {
 public:
  CpuRatioReporter() : PeerRatioReporter("Peer", "vs_peer", true, false) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (Run& run : copy) {
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const std::string group = slash == std::string::npos ? std::string() : name.substr(slash);
      const double cpu = run.GetAdjustedCPUTime();
      if (name.find("Peer") != std::string::npos) {
        peer_cpu_[group] = cpu;
      } else if (auto it = peer_cpu_.find(group); it != peer_cpu_.end() && it->second > 0 && cpu > 0) {
        run.counters["vs_peer_cpu"] = benchmark::Counter(cpu / it->second);
      }
    }
    PeerRatioReporter::ReportRuns(copy);
  }

 private:
  std::map<std::string, double> peer_cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // What each side does, printed above the figures.
  benchmark::AddCustomContext("BM_Scanner", "each verse as stored record text through RecordTextScanner::ScanRecord "
                                            "(a sort key per word: made from the module's learned plain-key ranges, "
                                            "else kept or made by the module; the module's lock once per record), "
                                            "sink counts words");
  benchmark::AddCustomContext("BM_BreakPeer", "NL_ParseText alone on each verse's plain text, one call per verse as "
                                              "complete text, the module's lock once per round");
  benchmark::AddCustomContext("BM_BreakKeysPeer", "the same with NL_ConvertStringToSortKey for every word");
  benchmark::AddCustomContext("vs_peer_cpu", "scanner CPU time over its group's peer (groups 1, 3: bare breaking)");
  CpuRatioReporter reporter;
  return kelto::bench::RunWithReporter(argc, argv, reporter);
}

// Implode and explode throughput and compression ratio on English text, with
// zlib's deflate at level 6 in the same run as the yardstick. Throughput is
// counted in uncompressed bytes for both directions. After the runs a summary
// prints our figures as ratios of zlib's.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/compress/implode.h"
#include "testing/kjv_text.h"

namespace {

using kelto::compress::CompressError;
using kelto::compress::CompressionType;
using kelto::compress::DictionarySize;
using kelto::compress::Imploder;
using kelto::compress::ImplodeOptions;
using Data = std::vector<std::uint8_t>;

// English prose: the licence texts every Debian system carries, in name order.
const Data& EnglishText() {
  // Built on the first call and kept for the process, so all benchmarks work on the same bytes and
  // the returned reference stays valid.
  static const Data text = [] {
    Data all;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With `ec`, a folder that cannot be opened gives an empty range instead of an exception, and
    // the fallback text below takes over.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
      // is_regular_file() follows links, so the second test is what keeps a text reachable under
      // two names from being counted twice.
      if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting gives the same input, and so comparable figures, on
    // every run over the same files.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The fallback repeats an 81-byte line until 256 KiB are reached: 3,237 lines, 262,197 bytes.
    // It is far more repetitive than prose, so its ratios do not compare with those of the licence
    // texts.
    if (all.empty()) {
      const std::string line =
          "The quick brown fox jumps over the lazy dog while the search engine stores text.\n";
      while (all.size() < (1 << 18)) all.insert(all.end(), line.begin(), line.end());
    }
    return all;
  }();
  return text;
}

Data Implode(const Data& data, const ImplodeOptions& options) {
  Data out;
  if (kelto::compress::Implode(data, options, out) != CompressError::kOk) std::abort();
  return out;
}

// `size` goes in as the buffer's capacity, zlib's worst case for this input, and comes back as the
// length written, to which the buffer is then cut.
Data Deflate(const Data& data) {
  uLongf size = compressBound(data.size());
  Data out(size);
  if (compress2(out.data(), &size, data.data(), data.size(), 6) != Z_OK) std::abort();
  out.resize(size);
  return out;
}

// `input` and `output` are the sizes of one iteration. The ratio is output over input, so smaller
// is better: 1,000 bytes packed into 400 give 0.4.
void SetResult(benchmark::State& state, std::size_t input, std::size_t output) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
  state.counters["ratio"] = static_cast<double>(output) / static_cast<double>(input);
}

void BM_Implode(benchmark::State& state) {
  const Data& text = EnglishText();
  const ImplodeOptions options{static_cast<CompressionType>(state.range(0)),
                               static_cast<DictionarySize>(state.range(1))};
  Data out;
  for (auto _ : state) {
    kelto::compress::Implode(text, options, out);
    benchmark::DoNotOptimize(out.data());
  }
  SetResult(state, text.size(), out.size());
}
// The argument names become part of the run's name, as in "BM_Implode/ascii:1/dictionary:4096".
// PrintSummary looks that name up, so a change here must be made there too.
BENCHMARK(BM_Implode)
    ->ArgNames({"ascii", "dictionary"})
    ->Args({1, 4096})
    ->Args({0, 4096})
    ->Args({1, 1024});

void BM_Explode(benchmark::State& state) {
  const Data& text = EnglishText();
  // Packed before the loop, so the timing covers the expansion alone.
  const Data stream = Implode(text, {CompressionType::kAscii, DictionarySize::k4096});
  Data out;
  for (auto _ : state) {
    kelto::compress::Explode(stream, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Compared once after the loop, outside the timing, on what the last iteration left in `out`.
  if (out != text) state.SkipWithError("round trip differs");
  SetResult(state, text.size(), stream.size());
}
BENCHMARK(BM_Explode);

void BM_Deflate6(benchmark::State& state) {
  const Data& text = EnglishText();
  Data out;
  for (auto _ : state) {
    // The timed work includes allocating the worst-case buffer and trimming it, since Deflate
    // returns a new vector each time.
    out = Deflate(text);
    benchmark::DoNotOptimize(out.data());
  }
  SetResult(state, text.size(), out.size());
}
BENCHMARK(BM_Deflate6);

void BM_Inflate(benchmark::State& state) {
  const Data& text = EnglishText();
  const Data stream = Deflate(text);
  Data out(text.size());
  for (auto _ : state) {
    // Set anew in each iteration, because uncompress replaces the capacity with the number of
    // bytes it produced.
    uLongf size = out.size();
    uncompress(out.data(), &size, stream.data(), stream.size());
    benchmark::DoNotOptimize(out.data());
  }
  SetResult(state, text.size(), stream.size());
}
BENCHMARK(BM_Inflate);

// Short records one after another, as record text is stored: a kept Imploder
// against one made for every call.
void BM_ImplodeRecords(benchmark::State& state) {
  const Data& text = EnglishText();
  const auto record_size = static_cast<std::size_t>(state.range(0));
  const bool reuse = state.range(1) != 0;
  const ImplodeOptions options{CompressionType::kAscii, DictionarySize::k4096};
  Imploder imploder;
  std::size_t input = 0, output = 0, offset = 0;
  for (auto _ : state) {
    // Starts over when no whole record is left, so every record has the same size. With 2,500
    // bytes of text and 1,024-byte records the offsets run 0, 1024, 0, and so on; the text must
    // hold at least one record.
    if (offset + record_size > text.size()) offset = 0;
    const Data record(text.begin() + static_cast<std::ptrdiff_t>(offset),
                      text.begin() + static_cast<std::ptrdiff_t>(offset + record_size));
    offset += record_size;
    Data out;
    // Hands over the whole record on the first call and 0, the end of the input, on the next. The
    // buffer must have room for a full record, as the copy does not check. `done` starts false
    // again because the callback is made anew for each record.
    const kelto::compress::ReadCallback read = [&, done = false](std::span<std::uint8_t> buffer) mutable {
      if (done) return std::ptrdiff_t{0};
      done = true;
      std::copy(record.begin(), record.end(), buffer.begin());
      return static_cast<std::ptrdiff_t>(record.size());
    };
    const kelto::compress::WriteCallback write = [&](std::span<const std::uint8_t> bytes) {
      out.insert(out.end(), bytes.begin(), bytes.end());
      return true;
    };
    if (reuse) {
      imploder.Implode(read, write, options);
    } else {
      kelto::compress::Implode(read, write, options);
    }
    input += record.size();
    output += out.size();
  }
  // `input` already sums the records of all iterations, so it is not multiplied by their number.
  state.SetBytesProcessed(static_cast<std::int64_t>(input));
  state.counters["ratio"] = static_cast<double>(output) / static_cast<double>(input);
}
BENCHMARK(BM_ImplodeRecords)->ArgNames({"bytes", "reuse"})->Args({1024, 1})->Args({1024, 0});

// The record text writer's work on the King James verses, one after another
// on one thread as an infobase is written: the trial of each verse alone
// (binary literals) that decides whether it is stored plain, then, for the
// verses kept compressed, the implode after a 2048-byte preset with ASCII
// literals. One iteration writes every verse. The preset is the first 2048
// bytes of the licence texts (an infobase's go words are English words too).
const std::vector<Data>& Verses() {
  static const std::vector<Data> verses = [] {
    std::vector<Data> all;
    for (const kelto::testing::KjvVerse& v : kelto::testing::ReadKjv().verses) {
      all.emplace_back(v.text.begin(), v.text.end());
    }
    return all;
  }();
  return verses;
}

void BM_VerseRecords(benchmark::State& state) {
  const std::vector<Data>& verses = Verses();
  // Leaving here also keeps the divisions by the input size and the verse count below from meeting
  // zero.
  if (verses.empty()) {
    state.SkipWithError("bible (Debian's bible-kjv) printed no verses");
    return;
  }
  const Data& text = EnglishText();
  const Data preset(text.begin(), text.begin() + std::min<std::size_t>(2048, text.size()));
  // Only the size of this stream is used: it is the part of each verse's output that the preset
  // accounts for.
  Data compressed_preset;
  if (kelto::compress::Implode(preset, {CompressionType::kAscii, DictionarySize::k4096}, compressed_preset) !=
      CompressError::kOk) {
    std::abort();
  }
  Imploder alone, after_preset;
  std::size_t input = 0, output = 0, stored = 0;
  Data out;
  const kelto::compress::WriteCallback write = [&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  };
  for (auto _ : state) {
    // Reset for each pass, so that after the loop the totals describe one pass over the verses,
    // whatever the iteration count.
    input = output = stored = 0;
    for (const Data& verse : verses) {
      // Kept as a const closure rather than a ReadCallback: its mutable call cannot run on the
      // const object, so the trial and the second implode each work on a copy whose `done` is
      // still false. A shared callback could reach the second implode already used up and give it
      // an empty verse.
      const auto read = [&, done = false](std::span<std::uint8_t> buffer) mutable {
        if (done) return std::ptrdiff_t{0};
        done = true;
        std::copy(verse.begin(), verse.end(), buffer.begin());
        return static_cast<std::ptrdiff_t>(verse.size());
      };
      // Stored plain when the trial's output reaches 80% of the verse.
      const double n = static_cast<double>(verse.size());
      // The smallest whole size whose share of the verse is at least 0.8; for 31 bytes, ceil(24.8)
      // = 25, since 24/31 is about 0.77. The loop steps back if rounding in the product lifted the
      // result too far. An empty verse gives 0, and the `bound > 0` test then stops before the
      // division by zero.
      std::size_t bound = static_cast<std::size_t>(std::ceil(0.8 * n));
      while (bound > 0 && static_cast<double>(bound - 1) / n >= 0.8) --bound;
      bool plain = false;
      if (alone.Reaches(read, {CompressionType::kBinary, DictionarySize::k4096}, bound, &plain) !=
          CompressError::kOk) {
        std::abort();
      }
      input += verse.size();
      // A verse stored plain counts at its full size and skips the second implode.
      if (plain) {
        ++stored;
        output += verse.size();
        continue;
      }
      // The write callback appends, so the previous verse's output has to go first; clear() keeps
      // the capacity for reuse.
      out.clear();
      // The size added below is cut at zero by the min, as the unsigned subtraction would
      // otherwise wrap. With 700 bytes of output and a compressed preset of 680, the verse counts
      // 1 + 20 = 21 bytes.
      if (after_preset.ImplodeAfter(preset, read, write, {CompressionType::kAscii, DictionarySize::k4096}) !=
          CompressError::kOk) {
        std::abort();
      }
      // Stored as one marker byte and the output past the compressed preset.
      output += 1 + out.size() - std::min(out.size(), compressed_preset.size());
    }
  }
  // `input` holds a single pass, hence the factor; BM_ImplodeRecords sums over all passes instead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
  state.counters["ratio"] = static_cast<double>(output) / static_cast<double>(input);
  state.counters["stored"] = static_cast<double>(stored) / static_cast<double>(verses.size());
}
BENCHMARK(BM_VerseRecords)->Unit(benchmark::kMillisecond);

// Collects each run's figures for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double bytes_per_second = 0;
    double ratio = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual console table; the figures are picked up beside it.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A later run of the same name overwrites the earlier figures, and a counter the run lacks
      // leaves its field as it was, 0 at first.
      Figures& f = figures_[run.benchmark_name()];
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        f.bytes_per_second = it->second.value;
      }
      if (auto it = run.counters.find("ratio"); it != run.counters.end()) f.ratio = it->second.value;
    }
  }

  void PrintSummary() const {
    const Figures* deflate = Find("BM_Deflate6");
    const Figures* inflate = Find("BM_Inflate");
    const Figures* implode = Find("BM_Implode/ascii:1/dictionary:4096");
    const Figures* explode = Find("BM_Explode");
    // A filter on the command line can leave out any of the four runs; without all of them there
    // is nothing to compare and no summary is printed.
    if (!deflate || !inflate || !implode || !explode) return;
    std::printf("\nEnglish text, %zu bytes; implode ASCII with a 4096-byte dictionary against deflate level 6:\n",
                EnglishText().size());
    std::printf("  compressed size: implode %.3f, deflate %.3f of the input; implode/deflate %.2f\n",
                implode->ratio, deflate->ratio, implode->ratio / deflate->ratio);
    std::printf("  compression speed implode/deflate: %.2f\n",
                implode->bytes_per_second / deflate->bytes_per_second);
    std::printf("  expansion speed explode/inflate:   %.2f\n",
                explode->bytes_per_second / inflate->bytes_per_second);
  }

 private:
  const Figures* Find(const std::string& name) const {
    // Uses find because operator[] would insert an empty entry, which a const method cannot do and
    // which would pass for a finished run.
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }

  std::map<std::string, Figures> figures_;  // by run name
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the library's own flags out of argv, so whatever is left is unknown and
  // ends the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the runs, which fill the figures through ReportRuns.
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}

// Short records of English text (10,000 of 200 bytes, consecutive pieces of
// the licence texts every Debian system carries) stored one stream each in a
// container in memory, read back whole, record after record:
//  - ours: mode 1 (closed with compression type 0, as record text is, and
//    with type 1), and mode 2 with two presets: the default go words laid as
//    an infobase without a stored preset lays them, and 2048 bytes of the
//    infobase's own text (a piece of the same texts that is no record);
//  - the peer: zlib's deflate at level 6 of each record in the same kind of
//    stream, and deflate with the same preset as its dictionary.
// A read opens the stream, expands it and delivers the 200 bytes; the peer
// reads the stream's bytes and inflates them. Rounds alternate peer and ours;
// "vs_peer" is a run's time over the time of the peer run just before it in
// its group (no preset: deflate; a preset: deflate with it as dictionary).
// After the runs the stored bytes of every side are printed with their
// ratios to the peers'.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "server/store/memory_container.h"
#include "server/store/stream.h"
#include "server/store/text_stream.h"

namespace kelto::store {
namespace {

using compress::CompressionType;
using Data = std::vector<uint8_t>;

constexpr size_t kRecords = 10000;
constexpr size_t kRecordBytes = 200;
constexpr int kRounds = 3;
constexpr int kType = 0;

const Data& EnglishText() {
  static const Data text = [] {
    Data all;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
      if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (all.size() < kPresetBytes + kRecordBytes) {
      std::fprintf(stderr, "no English text under /usr/share/common-licenses\n");
      std::exit(1);
    }
    return all;
  }();
  return text;
}

// Records follow the 2048 bytes kept for the own-text preset, wrapping round.
std::vector<Data> Records() {
  const Data& text = EnglishText();
  std::vector<Data> records;
  size_t at = kPresetBytes;
  for (size_t i = 0; i < kRecords; ++i) {
    if (at + kRecordBytes > text.size()) at = kPresetBytes;
    records.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                         text.begin() + static_cast<std::ptrdiff_t>(at + kRecordBytes));
    at += kRecordBytes;
  }
  return records;
}

// The go-word table in the language modules' form, from its source.
std::string GoWordTable() {
  std::ifstream in(KELTO_SOURCE_DIR "/language/tables/common/default_gowords.txt");
  std::string line, table;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w) table += w + '\0';
  }
  if (table.empty()) {
    std::fprintf(stderr, "the go-word table was not found\n");
    std::exit(1);
  }
  return table + '\0';
}

struct Preset {
  std::string name;
  Data text;        // 2048 bytes, or none
  Data compressed;  // its compressed form
};

struct Side {
  std::string name;       // benchmark name before the group
  std::string group;      // the preset's name
  bool peer = false;      // deflate
  int mode = 0;           // ours: 1 or 2
  CompressionType type = CompressionType::kBinary;
  const Preset* preset = nullptr;
  std::unique_ptr<MemoryContainer> container;
  std::vector<VrtlRef> refs;  // one stream per record
  size_t stored = 0;          // stream bytes of all records
};

Data Deflate(const Data& record, const Preset& preset) {
  z_stream z{};
  if (deflateInit(&z, 6) != Z_OK) std::abort();
  if (!preset.text.empty() &&
      deflateSetDictionary(&z, preset.text.data(), static_cast<uInt>(preset.text.size())) != Z_OK) {
    std::abort();
  }
  Data out(deflateBound(&z, record.size()));
  z.next_in = const_cast<Bytef*>(record.data());
  z.avail_in = static_cast<uInt>(record.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

size_t Inflate(const uint8_t* in, size_t n, uint8_t* out, size_t size, const Preset& preset) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_NEED_DICT) {
    inflateSetDictionary(&z, preset.text.data(), static_cast<uInt>(preset.text.size()));
    rc = inflate(&z, Z_FINISH);
  }
  if (rc != Z_STREAM_END) std::abort();
  const size_t got = z.total_out;
  inflateEnd(&z);
  return got;
}

void Store(Side& side, const std::vector<Data>& records) {
  side.container = std::make_unique<MemoryContainer>();
  Container& c = *side.container;
  for (const Data& r : records) {
    if (side.peer) {
      const Data z = Deflate(r, *side.preset);
      VrtlWriter w;
      w.Create(c, kType);
      w.Write(z.data(), z.size());
      side.refs.push_back(w.Close());
      side.stored += z.size();
    } else {
      CompressedTextWriter w;
      w.Open(c, kType, side.mode, side.preset->text, side.preset->compressed);
      w.Write(r.data(), r.size());
      side.refs.push_back(w.Close(side.type));
      if (w.mode() != side.mode) std::abort();
      side.stored += w.stream().Skip(SIZE_MAX);
    }
  }
}

void BM_Read(benchmark::State& state, Side* side, const std::vector<Data>* records) {
  Container& c = *side->container;
  uint8_t out[kRecordBytes + 1];
  uint8_t stored[4096];
  for (auto _ : state) {
    for (size_t i = 0; i < side->refs.size(); ++i) {
      size_t got;
      if (side->peer) {
        VrtlReader r;
        r.Open(c, side->refs[i], kType);
        const size_t n = r.Read(stored, sizeof stored);
        got = Inflate(stored, n, out, sizeof out, *side->preset);
      } else {
        CompressedTextReader r;
        r.Open(c, side->refs[i], kType, side->mode, side->preset->compressed);
        got = r.Read(out, sizeof out);
      }
      if (got != kRecordBytes) state.SkipWithError("short record");
      benchmark::DoNotOptimize(out);
    }
  }
  // The figures are checked once, outside the timing.
  for (size_t i = 0; i < side->refs.size(); i += 997) {
    CompressedTextReader r;
    if (!side->peer) {
      r.Open(c, side->refs[i], kType, side->mode, side->preset->compressed);
      if (r.Read(out, sizeof out) != kRecordBytes || !std::equal(out, out + kRecordBytes, (*records)[i].begin())) {
        state.SkipWithError("round trip differs");
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * side->refs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * side->refs.size() * kRecordBytes));
  state.counters["stored_per_record"] =
      static_cast<double>(side->stored) / static_cast<double>(side->refs.size());
}

}  // namespace
}  // namespace kelto::store

int main(int argc, char** argv) {
  using namespace kelto::store;
  benchmark::Initialize(&argc, argv);
  const std::vector<Data> records = Records();

  Preset none{"none", {}, {}};
  const PresetBytes go = Preset_FromGoWords(GoWordTable());
  Preset go_words{"gowords", Data(go.begin(), go.end()), {}};
  go_words.compressed = Preset_Compress(go_words.text);
  Preset own{"owntext", Data(EnglishText().begin(), EnglishText().begin() + kPresetBytes), {}};
  own.compressed = Preset_Compress(own.text);

  std::vector<std::unique_ptr<Side>> sides;
  auto add = [&](std::string name, const Preset& p, bool peer, int mode, CompressionType type) {
    auto s = std::make_unique<Side>();
    s->name = std::move(name);
    s->group = p.name;
    s->peer = peer;
    s->mode = mode;
    s->type = type;
    s->preset = &p;
    Store(*s, records);
    sides.push_back(std::move(s));
  };
  add("Read_DeflatePeer", none, true, 0, CompressionType::kBinary);
  add("Read_Mode1Binary", none, false, 1, CompressionType::kBinary);
  add("Read_Mode1Ascii", none, false, 1, CompressionType::kAscii);
  for (const Preset* p : {&go_words, &own}) {
    add("Read_DeflateDictionaryPeer", *p, true, 0, CompressionType::kBinary);
    add("Read_Mode2", *p, false, 2, CompressionType::kBinary);
  }

  for (int r = 0; r < kRounds; ++r) {
    for (auto& s : sides) {
      const std::string name = s->name + "/" + s->group + "/round:" + std::to_string(r);
      benchmark::RegisterBenchmark(name.c_str(), BM_Read, s.get(), &records)->Unit(benchmark::kMillisecond);
    }
  }
  kelto::bench::PeerRatioReporter reporter("Peer", "vs_peer", true, false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nStored bytes of %zu records of %zu bytes (%zu bytes of text):\n", kRecords, kRecordBytes,
              kRecords * kRecordBytes);
  const Side* deflate = nullptr;
  for (auto& s : sides) {
    if (s->peer && s->group == "none") deflate = s.get();
  }
  for (auto& s : sides) {
    const Side* peer = nullptr;
    for (auto& t : sides) {
      if (t->peer && t->group == s->group) peer = t.get();
    }
    std::printf("  %-28s %-8s %9zu bytes, %6.1f a record, %.3f of the text, %.3f of deflate, %.3f of its peer\n",
                s->name.c_str(), s->group.c_str(), s->stored, static_cast<double>(s->stored) / kRecords,
                static_cast<double>(s->stored) / static_cast<double>(kRecords * kRecordBytes),
                static_cast<double>(s->stored) / static_cast<double>(deflate->stored),
                static_cast<double>(s->stored) / static_cast<double>(peer->stored));
  }
  return 0;
}

// Record-text throughput: encoding an element stream and decoding the bytes
// it gives, on a short record (about 200 bytes) and a long one (about 20 KB),
// in MB of record text per second (bytes_per_second). memcpy of the same
// bytes runs first as the ceiling; every codec run prints its speed as a
// share of that memcpy's ("of_memcpy", 1 = as fast as memcpy).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/text/text_decoder.h"
#include "lib/text/text_encoder.h"
#include "bench/peer_ratio.h"

namespace kelto::text {

namespace {

intptr_t P(const void* p) { return reinterpret_cast<intptr_t>(p); }

struct Event {
  int32_t code;
  intptr_t ptr;
  intptr_t len;
};

// A record of paragraphs with the usual mix: a paragraph format, character
// format changes, text runs, a field, tabs and a link.
struct Record {
  std::vector<Event> events;
  CharStyleRecord bold{}, plain{};
  ParaFormatRecord para{};
  LinkRecord link{};
  tagNFOID field{{1234, 0, 0, 0}};
  tagNFOID target{{77, 0, 0, 3000000}};
  std::string text = "The quick brown fox jumps over the lazy dog, again and again. ";
  uint8_t link_data[12] = {2, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  explicit Record(size_t paragraphs) {
    bold.size = plain.size = sizeof(CharStyleRecord);
    bold.mask = kCharBold | kCharFont | kCharSize;
    bold.attr[0] = 1;
    strcpy(bold.font_name, "Arial");
    bold.point_size = 240;
    plain.mask = kCharFont | kCharSize;
    strcpy(plain.font_name, "Times New Roman");
    plain.point_size = 200;
    para.size = sizeof para;
    para.mask = kParaAlignment | kParaSpaceAfter | kParaTabs;
    para.space_after = 120;
    para.tab_count = 2;
    para.tabs[0] = {720, 0, {}};
    para.tabs[1] = {1440, 1, {}};
    link.size = sizeof link;
    strcpy(link.name, "Jump");
    link.data = link_data;
    link.data_length = sizeof link_data;
    for (size_t i = 0; i < paragraphs; ++i) {
      Add(kFifParaFormat, P(&para));
      Add(kFifCharFormat, P(&bold));
      Add(kFifText, P(text.data()), 10);
      Add(kFifCharFormat, P(&plain));
      Add(kFifText, P(text.data()), 14);
      Add(kFifTab, 1);
      Add(kFifField, 1, P(&field));
      Add(kFifText, P(text.data() + 4), 15);
      Add(kFifField, 0, P(&field));
      Add(kFifLink, P(&link), P(&target));
      Add(kFifText, P(text.data() + 20), 25);
      Add(kFifLink, 0);
      Add(kFifText, P(text.data() + 10), 30);
      Add(kFifParaEnd);
    }
  }
  void Add(int32_t code, intptr_t ptr = 0, intptr_t len = 0) { events.push_back({code, ptr, len}); }
};

struct BufferSink {
  RecordTextSink sink{&BufferSink::Write};
  std::vector<uint8_t> bytes;
  static int Write(RecordTextSink* s, const uint8_t* b, int32_t n) {
    auto* self = reinterpret_cast<BufferSink*>(s);
    self->bytes.insert(self->bytes.end(), b, b + n);
    return 1;
  }
};

void Encode(const Record& r, BufferSink& out) {
  out.bytes.clear();
  TextEncoder enc;
  enc.Start(&out.sink, nullptr, false);
  for (const Event& e : r.events) enc.Put(e.code, e.ptr, e.len);
  enc.Destroy();
}

// Paragraph counts that make a record of about 200 bytes and about 20 KB.
size_t Paragraphs(int64_t target) { return size_t(target / 200); }

const Record& TheRecord(int64_t target) {
  static std::map<int64_t, Record> records;
  auto it = records.find(target);
  if (it == records.end()) it = records.try_emplace(target, Paragraphs(target)).first;
  return it->second;
}

const std::vector<uint8_t>& TheBytes(int64_t target) {
  static std::map<int64_t, std::vector<uint8_t>> bytes;
  auto it = bytes.find(target);
  if (it == bytes.end()) {
    BufferSink out;
    Encode(TheRecord(target), out);
    it = bytes.emplace(target, out.bytes).first;
  }
  return it->second;
}

void Report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["record_bytes"] = double(bytes);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = TheBytes(state.range(0));
  std::vector<uint8_t> to(bytes.size());
  for (auto _ : state) {
    memcpy(to.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  Report(state, bytes.size());
}

void BM_Encode(benchmark::State& state) {
  const Record& r = TheRecord(state.range(0));
  BufferSink out;
  out.bytes.reserve(TheBytes(state.range(0)).size());
  for (auto _ : state) {
    Encode(r, out);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  Report(state, out.bytes.size());
}

int CountElement(void* client, int32_t, intptr_t, intptr_t len) {
  *static_cast<intptr_t*>(client) += len;
  return 1;
}

// Decoding one buffer (piece 0) or the 1024-byte pieces the manager reads.
void Decode(benchmark::State& state, size_t piece) {
  const std::vector<uint8_t>& bytes = TheBytes(state.range(0));
  std::vector<std::span<const uint8_t>> chain;
  const size_t step = piece == 0 ? bytes.size() : piece;
  for (size_t at = 0; at < bytes.size(); at += step)
    chain.emplace_back(bytes.data() + at, std::min(step, bytes.size() - at));
  for (auto _ : state) {
    intptr_t sum = 0;
    TextDecoder decoder(&CountElement, &sum, chain);
    benchmark::DoNotOptimize(sum);
  }
  Report(state, bytes.size());
}

void BM_Decode(benchmark::State& state) { Decode(state, 0); }
void BM_Decode1024(benchmark::State& state) { Decode(state, 1024); }

}  // namespace

// Adds each codec run's speed relative to the memcpy run of the same record.

BENCHMARK(BM_Memcpy)->Arg(200)->Arg(20000);
BENCHMARK(BM_Encode)->Arg(200)->Arg(20000);
BENCHMARK(BM_Decode)->Arg(200)->Arg(20000);
BENCHMARK(BM_Decode1024)->Arg(200)->Arg(20000);

}  // namespace kelto::text

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::text;
  bench::PeerRatioReporter reporter("BM_Memcpy", "of_memcpy", true, true);
  return bench::RunWithReporter(argc, argv, reporter);
}

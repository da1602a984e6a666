// Two measurements of the file layer's hot paths, each against a peer in the
// same run:
//  - the page check over one page's checked bytes (4092) against zlib's
//    CRC-32 over the same bytes ("vs_peer" < 1: the page check is faster);
//  - a cached page found by number, mapped and unlocked in a hashed read row
//    of 4096 buckets holding 2048 pages, against a lookup in a
//    std::unordered_map of page buffers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/srvutil/server_state.h"
#include "server/store/header_page.h"
#include "server/store/page_cache.h"
#include "bench/peer_ratio.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace kelto::store {

namespace {

constexpr uint32_t kPages = 2048;
constexpr size_t kLookups = 1 << 14;

std::vector<uint8_t> Data() {
  std::vector<uint8_t> data(kPageBytes - kPageDataOffset);
  std::mt19937 rng(99);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

std::vector<uint32_t> Lookups() {
  std::vector<uint32_t> pages(kLookups);
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> page(0, kPages - 1);
  for (uint32_t& p : pages) p = page(rng);
  return pages;
}

void BM_Crc32Peer(benchmark::State& state) {
  const std::vector<uint8_t> data = Data();
  for (auto _ : state) {
    uLong crc = crc32(0L, data.data(), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_PageCheck(benchmark::State& state) {
  const std::vector<uint8_t> data = Data();
  for (auto _ : state) {
    uint16_t value;
    PageCheck_Compute(&value, data, 0x1234);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_HashMapPeer(benchmark::State& state) {
  std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> pages;
  for (uint32_t p = 0; p < kPages; ++p) pages[p] = std::make_unique<uint8_t[]>(kPageBytes);
  const std::vector<uint32_t> lookups = Lookups();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t p : lookups) sum += pages.find(p)->second[8];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}

void BM_CacheHit(benchmark::State& state) {
  const CacheRow row = PageCache_Create(kRowKeepCached | kRowHashed, 1024);
  for (uint32_t p = 0; p < kPages; ++p) {
    const CacheHandle h = PageCache_GetBuffer(row);
    PageCache_Hash(h, p);
    PageCache_Map(h);
    PageCache_Unlock(h);
  }
  const std::vector<uint32_t> lookups = Lookups();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t p : lookups) {
      const CacheHandle h = PageCache_Lookup(row, p);
      sum += PageCache_Map(h)[8];
      PageCache_Unlock(h);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
  PageCache_Release(row);
}

// Reports each run's time relative to the peer run just before it.

}  // namespace

BENCHMARK(BM_Crc32Peer);
BENCHMARK(BM_PageCheck);
BENCHMARK(BM_HashMapPeer);
BENCHMARK(BM_CacheHit);

}  // namespace kelto::store

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::store;
  // A registry of its own, so that the cache's settings touch nobody's.
  testing::TempDir dir("kelto_bench");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  testing::ServerStateScope state;
  bench::PeerRatioReporter reporter("Peer", "vs_peer", false, false);
  bench::RunWithReporter(argc, argv, reporter);
  return 0;
}

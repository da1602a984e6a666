// Measurements of the file layer's hot paths, each against a peer in the
// same run, the peer and ours alternating in every round:
//  - the page check over one page's checked bytes (4092) against the
//    fastest CRC-32 a user could pick, ISA-L's crc32_gzip_refl (carry-less
//    multiply), over the same bytes, and beside zlib's CRC-32 and a CRC-32
//    of a 256-entry table that takes one byte a step ("vs_peer": time over
//    the ISA-L peer's just before it; < 1: faster);
//  - a cached page found by number and pinned in one call (HoldCached:
//    one lock more, out of the unlocked list, the unlocked count lowered)
//    and unpinned when the holder lets go (to the head of the unlocked list,
//    the count raised): two calls under the cache's lock, as the peer makes
//    two under its own, in a hashed read row of
//    size 1024 holding 2,048 pages and 80,000 pages (about what the file row
//    holds under 4,000,000 keys), against a peer that does the same work on
//    the same pages: a hash map from page number to an entry with a lock
//    count and a place in an intrusive LRU list, behind a plain mutex
//    ("vs_peer": time over the peer's of the same size). Every page of
//    both is written before the runs: a page never written would be read
//    from the kernel's one zero page, which stays in the processor's caches
//    and flatters the figure.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/page_cache.h"
#include "server/store/page_check.h"
#include "server/store/page_format.h"
#include "bench/peer_ratio.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace kelto::store {

namespace {

constexpr size_t kLookups = 1 << 14;
constexpr int kRounds = 3;

std::vector<uint8_t> Data() {
  std::vector<uint8_t> data(kPageBytes - kPageDataOffset);
  std::mt19937 rng(99);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

std::vector<uint32_t> Lookups(uint32_t pages) {
  std::vector<uint32_t> out(kLookups);
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> page(0, pages - 1);
  for (uint32_t& p : out) p = page(rng);
  return out;
}

// ---- The page check and its peers ----

void BM_IsalCrc32Peer(benchmark::State& state) {
  const std::vector<uint8_t> data = Data();
  for (auto _ : state) {
    uint32_t crc = crc32_gzip_refl(0, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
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

struct ByteTable {
  uint32_t t[256];
  ByteTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
  }
};

void BM_ByteTableCrc(benchmark::State& state) {
  static const ByteTable table;
  const std::vector<uint8_t> data = Data();
  for (auto _ : state) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = table.t[(c ^ b) & 0xFF] ^ (c >> 8);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// ---- Cache hits ----

CacheLimits RoomyLimits() {
  CacheLimits l;
  l.memory_limit = l.cache_limit = l.max_cache_limit = 1u << 20;
  l.read_minimum = l.write_minimum = 0;
  l.write_maximum = 1u << 20;
  return l;
}

void BM_CacheHit(benchmark::State& state) {
  const uint32_t pages = static_cast<uint32_t>(state.range(0));
  PageCache cache(RoomyLimits(), nullptr);
  const CacheRow row = cache.Create(kRowKeepCached | kRowHashed, 1024);
  for (uint32_t p = 0; p < pages; ++p) {
    const CacheHandle h = cache.GetBuffer(row);
    cache.Hash(h, p);
    std::memset(cache.Map(h), static_cast<int>(p), kPageBytes);
    cache.Unlock(h);
  }
  const std::vector<uint32_t> lookups = Lookups(pages);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t p : lookups) {
      const HeldPage page = cache.HoldCached(row, p);
      sum += page.data()[8];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
  cache.Release(row);
}

// The peer's cache: the same pin, count and LRU move, without rows, handles
// or a swap file.
class PeerCache {
 public:
  struct Entry {
    std::unique_ptr<uint8_t[]> page;
    uint32_t locks = 0;
    Entry* prev = nullptr;  // LRU list of unlocked entries
    Entry* next = nullptr;
  };
  void Add(uint32_t p) {
    Entry& e = map_[p];
    e.page = std::make_unique_for_overwrite<uint8_t[]>(kPageBytes);
    std::memset(e.page.get(), static_cast<int>(p), kPageBytes);
    PushFront(e);
    ++unlocked_;
  }
  uint8_t* Pin(uint32_t p) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(p);
    if (it == map_.end()) return nullptr;
    Entry& e = it->second;
    if (e.locks++ == 0) {
      Remove(e);
      --unlocked_;
    }
    last_ = &e;
    return e.page.get();
  }
  void Unpin(Entry& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--e.locks == 0) {
      PushFront(e);
      ++unlocked_;
    }
  }
  Entry& last() { return *last_; }

 private:
  void PushFront(Entry& e) {
    e.prev = nullptr;
    e.next = head_;
    if (head_) head_->prev = &e;
    head_ = &e;
    if (!tail_) tail_ = &e;
  }
  void Remove(Entry& e) {
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
  }
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> map_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  Entry* last_ = nullptr;
  uint32_t unlocked_ = 0;
};

void BM_CacheHitPeer(benchmark::State& state) {
  const uint32_t pages = static_cast<uint32_t>(state.range(0));
  PeerCache cache;
  for (uint32_t p = 0; p < pages; ++p) cache.Add(p);
  const std::vector<uint32_t> lookups = Lookups(pages);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t p : lookups) {
      sum += cache.Pin(p)[8];
      cache.Unpin(cache.last());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}

}  // namespace

}  // namespace kelto::store

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::store;
  // A registry of its own, so that the cache's settings touch nobody's.
  testing::TempDir dir("kelto_bench");
  testing::ScopedEnv env("KELTO_REGISTRY_DIR", dir.path());
  env.Set("TEMP", dir.path());
  testing::ServerStateScope state;
  benchmark::Initialize(&argc, argv);
  // Rounds of peer and ours in turn; each run's ratio is to the latest peer
  // run of its group (the argument after the name).
  for (int r = 0; r < kRounds; ++r) {
    const std::string round = "/round:" + std::to_string(r);
    benchmark::RegisterBenchmark(("BM_IsalCrc32Peer" + round).c_str(), BM_IsalCrc32Peer);
    benchmark::RegisterBenchmark(("BM_PageCheck" + round).c_str(), BM_PageCheck);
    benchmark::RegisterBenchmark(("BM_ZlibCrc32" + round).c_str(), BM_ZlibCrc32);
    benchmark::RegisterBenchmark(("BM_ByteTableCrc" + round).c_str(), BM_ByteTableCrc);
  }
  for (int r = 0; r < kRounds; ++r) {
    for (int pages : {2048, 80000}) {
      const std::string size = "/pages:" + std::to_string(pages);
      benchmark::RegisterBenchmark(("BM_CacheHitPeer" + size).c_str(), BM_CacheHitPeer)->Arg(pages);
      benchmark::RegisterBenchmark(("BM_CacheHit" + size).c_str(), BM_CacheHit)->Arg(pages);
    }
  }
  bench::PeerRatioReporter reporter("Peer", "vs_peer", true, false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

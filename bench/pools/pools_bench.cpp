// A churn of small blocks: a working set of live blocks of mixed small sizes
// in which, at each step, one block chosen at random is freed and replaced by
// a new one. The same sequence of sizes and slots runs against a ServerPool
// (one locked pool shared by 1, 4 or 8 threads, and an unlocked pool of one
// thread) and against malloc/free; the pool's time relative to malloc is
// printed as a counter ("vs_malloc" < 1 means the pool is faster).
//
// The cross-thread churn ("Cross") frees on other threads: the threads of a
// run share one working set, and each step swaps a new block into a slot
// chosen at random (an atomic exchange) and frees the block it took out,
// which another thread made most of the time. Each thread runs its own part
// of the same plan against both.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/server_pool.h"
#include "bench/peer_ratio.h"

namespace kelto::srv {

namespace {

constexpr size_t kLive = 4096;     // blocks alive at any time
constexpr size_t kSteps = 1 << 16;  // replacements per iteration

struct Plan {
  std::vector<uint32_t> sizes;  // size of the block made at each step
  std::vector<uint32_t> slots;  // slot replaced at each step
};

const Plan& ThePlan() {
  static const Plan plan = [] {
    Plan p;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> size(1, 256);
    std::uniform_int_distribution<uint32_t> slot(0, kLive - 1);
    for (size_t i = 0; i < kSteps + kLive; ++i) p.sizes.push_back(size(rng));
    for (size_t i = 0; i < kSteps; ++i) p.slots.push_back(slot(rng));
    return p;
  }();
  return plan;
}

template <class Alloc, class Free>
void Churn(benchmark::State& state, Alloc alloc, Free release) {
  const Plan& plan = ThePlan();
  std::vector<void*> live(kLive);
  for (auto _ : state) {
    for (size_t i = 0; i < kLive; ++i) live[i] = alloc(plan.sizes[i]);
    for (size_t i = 0; i < kSteps; ++i) {
      void*& block = live[plan.slots[i]];
      release(block);
      block = alloc(plan.sizes[kLive + i]);
      static_cast<char*>(block)[0] = 1;
    }
    for (void* p : live) release(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSteps));
}


// One pool for all threads of a run (made before the runs, kept to the end).
ServerPool* g_shared = nullptr;

// The cross-thread churn over a working set of kLive slots per thread.
std::vector<std::atomic<void*>> g_cross;

template <class Alloc, class Free>
void CrossChurn(benchmark::State& state, Alloc alloc, Free release) {
  const Plan& plan = ThePlan();
  const size_t threads = static_cast<size_t>(state.threads());
  const size_t me = static_cast<size_t>(state.thread_index());
  if (me == 0) {
    // Made before the run: every thread waits at the loop's start barrier.
    g_cross = std::vector<std::atomic<void*>>(kLive * threads);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < kSteps; ++i) {
      // The thread's own part of the plan; its slot anywhere in the set.
      const size_t step = (i + me * (kSteps / threads)) % kSteps;
      void* block = alloc(plan.sizes[kLive + step]);
      static_cast<char*>(block)[0] = 1;
      const size_t slot = (plan.slots[step] * threads + (plan.slots[(step + 1) % kSteps] % threads)) % g_cross.size();
      if (void* old = g_cross[slot].exchange(block, std::memory_order_acq_rel)) release(old);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSteps));
  if (me == 0) {
    // Every thread has passed the loop's end barrier.
    for (auto& slot : g_cross)
      if (void* p = slot.exchange(nullptr)) release(p);
  }
}

void BM_MallocCross(benchmark::State& state) {
  CrossChurn(state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

void BM_PoolCross(benchmark::State& state) {
  CrossChurn(state, [](size_t n) { return ServerPool_Alloc(n, g_shared, 0); }, [](void* p) { ServerHeap_Free(p); });
}

void BM_Malloc(benchmark::State& state) {
  Churn(state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

void BM_PoolShared(benchmark::State& state) {
  Churn(state, [](size_t n) { return ServerPool_Alloc(n, g_shared, 0); },
        [](void* p) { ServerHeap_Free(p); });
}

void BM_PoolUnlocked(benchmark::State& state) {
  ServerPool* pool = ServerPool_Create(0, kPoolNoLock);
  Churn(state, [pool](size_t n) { return ServerPool_Alloc(n, pool, 0); },
        [](void* p) { ServerHeap_Free(p); });
  ServerPool_Destroy(pool);
}

}  // namespace

}  // namespace kelto::srv

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::srv;
  benchmark::Initialize(&argc, argv);
  g_shared = ServerPool_Create(0, 0);
  // Rounds of malloc and the pools in turn, with 1, 4 and 8 threads each
  // churning a working set of their own; a shared pool serves every thread
  // of its run. Each run's ratio is to the malloc run of its thread count
  // just before it (wall time for the same total work).
  for (int r = 0; r < 5; ++r) {
    for (int threads : {1, 4, 8}) {
      const std::string tail = "/round:" + std::to_string(r);
      benchmark::RegisterBenchmark(("BM_Malloc" + tail).c_str(), BM_Malloc)
          ->Threads(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_PoolShared" + tail).c_str(), BM_PoolShared)
          ->Threads(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
      if (threads == 1)
        benchmark::RegisterBenchmark(("BM_PoolUnlocked" + tail).c_str(), BM_PoolUnlocked)
            ->Threads(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
      if (threads > 1) {
        benchmark::RegisterBenchmark(("BM_MallocCross" + tail).c_str(), BM_MallocCross)
            ->Threads(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_PoolCross" + tail).c_str(), BM_PoolCross)
            ->Threads(threads)->UseRealTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
  bench::PeerRatioReporter reporter("BM_Malloc", "vs_malloc", true, false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ServerPool_Destroy(g_shared);
  return 0;
}

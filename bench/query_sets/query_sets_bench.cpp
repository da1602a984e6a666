// Record-set speed. Decoding: members read per second from a set's stream,
// against reading the same members from a vector (the cost of the format).
// Union: 64 sets merged into one with the stream sets' k-way union (streams
// read and a stream written), against pairwise std::merge and std::unique
// over vectors holding the same members. Both sides work in memory; runs of
// the two sides alternate by set size, and each of ours prints its time
// relative to the peer run before it (vs_peer, above 1 is slower).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "bench/peer_ratio.h"
#include "server/query/record_set.h"
#include "server/query/stream_set.h"
#include "server/store/memory_container.h"

namespace kelto::query {
namespace {

// A member of at most 4 components: padded with zeros and ordered by
// (components, count), which is tumbler order.
struct Member {
  std::array<uint32_t, 4> c{};
  uint32_t count = 0;
  bool operator<(const Member& o) const { return c != o.c ? c < o.c : count < o.count; }
  bool operator==(const Member& o) const { return c == o.c && count == o.count; }
};

std::vector<Member> RandomMembers(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<Member> v;
  Member m;
  m.count = 1;
  m.c[0] = 1 + rng() % 50;
  while (v.size() < n) {
    const uint32_t r = rng() % 100;
    if (r < 50) {
      m.c[m.count - 1] += 1;
    } else if (r < 75) {
      m.c[m.count - 1] += 2 + rng() % 40;
    } else if (r < 88 && m.count < 3) {
      m.c[m.count++] = rng() % 4;
    } else if (m.count > 1) {
      m.c[--m.count] = 0;
      m.c[m.count - 1] += 1;
    } else {
      m.c[0] += 1 + rng() % 1000;
    }
    v.push_back(m);
  }
  return v;
}

void WriteSet(RecordSet& s, store::Container& c, const std::vector<Member>& v) {
  s.BeginWrite(c);
  store::Tumbler t;
  for (const Member& m : v) {
    t.count = static_cast<int32_t>(m.count);
    for (uint32_t i = 0; i < m.count; ++i) t.c[i] = m.c[i];
    s.Append(t);
  }
  s.EndWrite();
}

constexpr size_t kDecodeMembers = 1 << 20;

void BM_DecodePeer(benchmark::State& state) {
  const std::vector<Member> v = RandomMembers(1, kDecodeMembers);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Member& m : v) sum += m.c[m.count - 1];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_Decode(benchmark::State& state) {
  store::MemoryContainer mc;
  RecordSet s;
  WriteSet(s, mc, RandomMembers(1, kDecodeMembers));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (bool ok = s.Rewind(); ok; ok = s.Next(1)) sum += s.key().c[s.key().count - 1];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDecodeMembers));
}

constexpr int kWays = 64;

// The 64 inputs: each a random slice of one universe, so that they overlap.
std::vector<std::vector<Member>> UnionInputs(size_t per_set) {
  const std::vector<Member> universe = RandomMembers(7, per_set * 8);
  std::vector<std::vector<Member>> inputs(kWays);
  std::mt19937 rng(3);
  for (auto& in : inputs) {
    for (const Member& m : universe)
      if (rng() % 8 == 0) in.push_back(m);
  }
  return inputs;
}

void BM_UnionPeer(benchmark::State& state) {
  const auto inputs = UnionInputs(static_cast<size_t>(state.range(0)));
  size_t out = 0, in = 0;
  for (const auto& v : inputs) in += v.size();
  for (auto _ : state) {
    // Pairwise rounds; the first reads the inputs in place, as ours does.
    std::vector<std::vector<Member>> level;
    const std::vector<std::vector<Member>>* from = &inputs;
    while (from->size() > 1) {
      std::vector<std::vector<Member>> next;
      for (size_t i = 0; i + 1 < from->size(); i += 2) {
        const auto& a = (*from)[i];
        const auto& b = (*from)[i + 1];
        std::vector<Member> merged;
        merged.reserve(a.size() + b.size());
        std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        next.push_back(std::move(merged));
      }
      if (from->size() % 2) next.push_back(from->back());
      level = std::move(next);
      from = &level;
    }
    out = level[0].size();
    benchmark::DoNotOptimize(level);
  }
  state.counters["members_out"] = static_cast<double>(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in));
}

void BM_Union(benchmark::State& state) {
  const auto inputs = UnionInputs(static_cast<size_t>(state.range(0)));
  store::MemoryContainer mc;
  std::vector<std::unique_ptr<StreamSet>> sets;
  std::vector<StreamSet*> ptrs;
  size_t in = 0;
  for (const auto& v : inputs) {
    sets.push_back(std::make_unique<StreamSet>());
    WriteSet(*sets.back(), mc, v);
    ptrs.push_back(sets.back().get());
    in += v.size();
  }
  int32_t out = 0;
  for (auto _ : state) {
    for (StreamSet* s : ptrs) s->Rewind();
    StreamSet u;
    u.set_scratch(true);
    u.BeginWrite(mc, false, false, nullptr);
    out = StreamSet_UnionPlain(u, ptrs);
    benchmark::DoNotOptimize(out);
  }
  state.counters["members_out"] = out;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in));
}

}  // namespace

// Peer first, then ours, alternating by size.
BENCHMARK(BM_DecodePeer);
BENCHMARK(BM_Decode);
BENCHMARK(BM_UnionPeer)->Arg(2000);
BENCHMARK(BM_Union)->Arg(2000);
BENCHMARK(BM_UnionPeer)->Arg(20000);
BENCHMARK(BM_Union)->Arg(20000);
BENCHMARK(BM_UnionPeer)->Arg(100000);
BENCHMARK(BM_Union)->Arg(100000);

}  // namespace kelto::query

int main(int argc, char** argv) {
  kelto::bench::PeerRatioReporter reporter("Peer", "vs_peer", true, false);
  return kelto::bench::RunWithReporter(argc, argv, reporter);
}

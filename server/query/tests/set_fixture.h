// Helpers of the set tests: tumblers from lists, sets written from and read
// into vectors, the raw numbers of a stream.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <set>
#include <vector>

#include "server/query/record_set.h"
#include "server/store/memory_container.h"
#include "server/store/tumbler.h"

namespace kelto::query::testing {

using Key = std::vector<uint32_t>;

inline store::Tumbler T(const Key& k) {
  store::Tumbler t;
  t.count = static_cast<int32_t>(k.size());
  for (size_t i = 0; i < k.size(); ++i) t.c[i] = k[i];
  return t;
}

inline Key K(const store::Tumbler& t) { return Key(t.c, t.c + t.count); }
inline Key K(TumblerView v) { return Key(v.c, v.c + v.count); }

// Tumbler order on keys equals the vector order of std::vector<uint32_t>.
using Model = std::set<Key>;

inline void Write(RecordSet& s, store::Container& c, const std::vector<Key>& keys) {
  s.BeginWrite(c);
  for (const Key& k : keys) s.Append(T(k));
  s.EndWrite();
}
inline void Write(RecordSet& s, store::Container& c, const Model& m) {
  Write(s, c, std::vector<Key>(m.begin(), m.end()));
}

inline std::vector<Key> ReadAll(RecordSet& s) {
  std::vector<Key> out;
  for (bool ok = s.Rewind(); ok; ok = s.Next(1)) out.push_back(K(s.key()));
  return out;
}

// The numbers of a closed stream, read from its start.
inline std::vector<uint64_t> Numbers(store::Container& c, store::VrtlRef ref, int type) {
  SetStream s;
  s.Open(c, ref, type);
  std::vector<uint64_t> out;
  uint64_t v;
  while (s.GetNumber(&v, ~uint64_t{0})) out.push_back(v);
  return out;
}

inline std::vector<uint8_t> Bytes(store::Container& c, store::VrtlRef ref, int type) {
  SetStream s;
  s.Open(c, ref, type);
  std::vector<uint8_t> out;
  uint8_t b;
  while (s.GetByte(&b)) out.push_back(b);
  return out;
}

// A seeded random set: `n` members mixing runs, gaps and nested tumblers,
// made in ascending order (every step makes a greater key).
inline std::vector<Key> RandomKeys(uint32_t seed, size_t n, int max_depth = 4) {
  std::mt19937 rng(seed);
  std::vector<Key> m;
  m.reserve(n);
  Key k{1};
  while (m.size() < n) {
    const uint32_t r = rng() % 100;
    if (r < 45) {
      k.back() += 1;  // runs
    } else if (r < 65) {
      k.back() += 1 + rng() % 300;
    } else if (r < 80 && static_cast<int>(k.size()) < max_depth) {
      k.push_back(rng() % 5);
    } else if (r < 92 && k.size() > 1) {
      k.pop_back();
      k.back() += 1 + rng() % 3;
    } else {
      k.back() += 1 + rng() % 100000;
    }
    m.push_back(k);
  }
  return m;
}

inline Model RandomModel(uint32_t seed, size_t n, int max_depth = 4) {
  const std::vector<Key> keys = RandomKeys(seed, n, max_depth);
  return Model(keys.begin(), keys.end());
}

}  // namespace kelto::query::testing

// Stored 3.x hit sets over any bytes: the input is the set's stored form,
// read forwards to its end and backwards to its start, and galloped to keys
// taken from its bytes; damage must give the corruption message. The keys
// read forwards, when ascending, are written again and must read back the
// same both ways.
//
// Input: the stored form (at most 64 KiB).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/legacy_pages.h"
#include "server/legacy/v3_hitset.h"

using namespace kelto::legacy;
using kelto::legacy::fuzzing::Survive;

namespace {

std::vector<V3PositionKey> Forward(V3HitSet& s) {
  std::vector<V3PositionKey> keys;
  s.Rewind();
  V3PositionKey k;
  // A hostile run may ask for 2^31 keys: the first 20,000 are enough.
  while (keys.size() < 20000 && s.CurrentKey(k)) keys.push_back(k);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  V3MemoryPageFile file;
  V3Location at{};
  {
    V3Stream st;
    st.OpenWrite(file, kV3HitSetChainType);
    st.Write({data, size});
    st.Flush();
    at = st.location();
  }
  std::vector<V3PositionKey> keys;
  Survive([&] {
    V3HitSet s;
    s.OpenStored(file, at);
    keys = Forward(s);
    while (s.StepBack(1000)) {
    }
  });
  // Seeks and counts between keys over the same bytes, from the start and
  // from where a seek left the set: a gallop must end on any stored form.
  Survive([&] {
    V3HitSet s;
    s.OpenStored(file, at);
    int32_t ordinal = 0;
    for (size_t i = 0; i + 1 < size && i < 12; i += 3) {
      const V3PositionKey key{static_cast<uint32_t>(data[i]) << (data[i + 1] & 7), data[i + 1]};
      s.SeekKey(key, ordinal);
      const V3PositionKey end{static_cast<uint32_t>(data[i]) + 40};
      s.CountBetween(key, end);
    }
  });
  bool ascending = true;
  for (size_t i = 1; i < keys.size() && ascending; ++i) ascending = V3Key_Compare(keys[i - 1], keys[i]) < 0;
  if (!ascending || keys.empty() || keys.size() >= 20000) return 0;
  V3HitSet again;
  again.OpenWrite(file);
  for (const auto& k : keys) again.Append(k);
  if (again.Finish() != static_cast<int32_t>(keys.size())) std::abort();
  if (Forward(again).size() != keys.size()) std::abort();
  again.Rewind();
  while (again.Advance(1)) {
  }
  again.StepBack(1);  // off the end onto the last hit
  for (size_t i = keys.size(); i-- > 0;) {
    if (!(again.key() == keys[i])) std::abort();
    if (i > 0 && !again.StepBack(1)) std::abort();
  }
  return 0;
}

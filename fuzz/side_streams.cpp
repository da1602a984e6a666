// Frequency Set and Offset Data streams as they come from a file's pages.
// Whatever the bytes, the readers end with entries or the damaged-page error
// (class 1, message 4172), read nothing past the stream and never loop for
// ever.
//
// Input: byte 0 bit 0 chooses the Offset Data reader (else the Frequency
// Set); the rest is the stream. Promises checked: entries come at the
// member positions they claim; what is read writes back into a stream that
// reads the same (for offsets: when every group ascends); an offset group
// sought directly starts with the offset the walk found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/query/frequency_stream.h"
#include "server/store/memory_container.h"

namespace kelto::query {
namespace {

constexpr size_t kMaxEntries = 1 << 15;  // entries compared; longer walks stop there

void Require(bool promise) {
  if (!promise) std::abort();
}

void Frequencies(store::MemoryContainer& mc, store::VrtlRef ref) {
  FrequencyStream f;
  f.Open(mc, ref);
  std::vector<uint32_t> v;
  uint32_t x;
  while (f.Take(&x)) {
    if (v.size() == kMaxEntries) return;
    Require(f.position() == static_cast<int32_t>(v.size()) + 1 || f.at_end());
    v.push_back(x);
  }
  // A rewrite reads back the same, where the values are ones the writer
  // keeps (a leading escape repeats the frequency 0).
  for (uint32_t y : v)
    if (y == 0 || y > kFrequencyMax) return;
  FrequencyStream copy;
  copy.BeginWrite(mc);
  f.Rewind();
  copy.CopyRest(f);
  copy.Close();
  std::vector<uint32_t> back;
  while (copy.Take(&x)) back.push_back(x);
  Require(back == v);
}

void Offsets(store::MemoryContainer& mc, store::VrtlRef ref) {
  OffsetStream o;
  o.Open(mc, ref);
  std::vector<uint32_t> firsts;  // first offset of each group
  std::vector<std::vector<uint32_t>> groups;
  uint32_t x;
  bool last = true;
  size_t n = 0;
  while (!o.at_end()) {
    const int32_t group = o.group();
    if (++n == kMaxEntries) return;
    Require(o.Take(&x, &last));
    if (groups.empty() || static_cast<int32_t>(groups.size()) - 1 != group) {
      Require(group == static_cast<int32_t>(groups.size()));
      groups.emplace_back();
    }
    groups.back().push_back(x);
  }
  for (size_t i = groups.size(); i-- > 0;) {
    o.SeekGroup(static_cast<int32_t>(i));
    Require(o.group() == static_cast<int32_t>(i) && o.current() == groups[i][0]);
    if (i > 0 && i % 3 == 0) {
      o.SeekGroup(static_cast<int32_t>(i / 2));
      Require(o.current() == groups[i / 2][0]);
    }
  }
  // A copy made group by group reads back the same, where every group
  // ascends (the writer drops an offset that does not).
  for (const auto& group : groups)
    for (size_t i = 1; i < group.size(); ++i)
      if (group[i] <= group[i - 1]) return;
  OffsetStream copy;
  copy.BeginWrite(mc);
  o.Rewind();
  copy.CopyGroups(o, 1);
  copy.CopyRest(o);
  copy.Close();
  size_t g = 0, k = 0;
  while (copy.Take(&x, &last)) {
    Require(g < groups.size() && k < groups[g].size() && groups[g][k] == x);
    if (last) {
      ++g;
      k = 0;
    } else {
      ++k;
    }
  }
}

}  // namespace
}  // namespace kelto::query

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  if (size < 1) return 0;
  try {
    store::MemoryContainer mc;
    query::SetStream w;
    w.Create(mc, (data[0] & 1) ? query::kStreamOffsetData : query::kStreamFrequencySet, false);
    for (size_t i = 1; i < size; ++i) w.PutByte(data[i]);
    const store::VrtlRef ref = w.Close();
    if (data[0] & 1) {
      query::Offsets(mc, ref);
    } else {
      query::Frequencies(mc, ref);
    }
  } catch (const srv::ServerError& e) {
    if (e.message_id() != kMsgCorrupt) std::abort();
  }
  return 0;
}

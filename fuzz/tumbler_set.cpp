// Tumbler Set streams as they come from a file's pages. Whatever the bytes,
// the cursor ends with members or the damaged-page error (class 1, message
// 4172), reads nothing past the stream and never loops for ever.
//
// Input: byte 0 holds options; bit 0 walks back from the end after the walk
// forwards, bit 1 seeks every member read, bit 2 copies the stream into
// another set whole and up to its middle member, bit 3 takes the difference
// and the union with a set made from the members; the rest is the stream.
// Promises checked: a stream read forwards to its end reads back the same
// members in reverse; in an ascending stream each member is found at its
// own index; a copy holds the same members and the bytes that appending
// them one by one writes; in an ascending stream the difference and the
// union hold the members they should, in the bytes appending them writes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/query/record_set.h"
#include "server/store/memory_container.h"

namespace kelto::query {
namespace {

constexpr size_t kMaxMembers = 1 << 15;  // members compared; longer walks stop there

void Require(bool promise) {
  if (!promise) std::abort();
}

std::vector<uint32_t> Key(TumblerView v) { return std::vector<uint32_t>(v.c, v.c + v.count); }

store::Tumbler T(const std::vector<uint32_t>& k) {
  store::Tumbler t;
  t.count = static_cast<int32_t>(k.size());
  for (size_t j = 0; j < k.size(); ++j) t.c[j] = k[j];
  return t;
}

std::vector<uint8_t> Bytes(store::Container& c, const RecordSet& r) {
  SetStream b;
  b.Open(c, r.ref(), kStreamTumblerSet);
  std::vector<uint8_t> v;
  uint8_t x;
  while (b.GetByte(&x)) v.push_back(x);
  return v;
}

// The difference and the union of the stream's (ascending) members with a
// set of every second member and, after every third, a neighbour it may
// lack (its last component one more, or one level deeper).
void Combine(store::MemoryContainer& mc, RecordSet& s, const std::vector<std::vector<uint32_t>>& members) {
  using Keys = std::vector<std::vector<uint32_t>>;
  Keys other;
  for (size_t i = 0; i < members.size(); ++i) {
    std::vector<uint32_t> k = members[i];
    if (i % 2 == 0) other.push_back(k);
    if (i % 3 == 1) {
      if (i % 6 == 1 && k.size() < static_cast<size_t>(store::kTumblerMaxComponents)) {
        k.push_back(0);
      } else if (k.back() != 0xFFFFFFFFu) {
        ++k.back();
      }
      if ((i + 1 == members.size() || k < members[i + 1]) && k > members[i]) other.push_back(k);
    }
  }
  RecordSet b;
  b.BeginWrite(mc);
  for (const auto& k : other) b.Append(T(k));
  b.EndWrite();
  for (int kind : {kCombineDifference, kCombineUnion}) {
    Keys want;
    if (kind == kCombineDifference) {
      std::set_difference(members.begin(), members.end(), other.begin(), other.end(), std::back_inserter(want));
    } else {
      std::set_union(members.begin(), members.end(), other.begin(), other.end(), std::back_inserter(want));
    }
    RecordSet out, appended;
    RecordSet_Combine(out, mc, kind, s, b);
    Keys back;
    for (bool ok = out.Rewind(); ok; ok = out.Next(1)) back.push_back(Key(out.key()));
    Require(back == want);
    appended.BeginWrite(mc);
    for (const auto& k : want) appended.Append(T(k));
    appended.EndWrite();
    Require(Bytes(mc, out) == Bytes(mc, appended));
  }
}

void Run(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t options = data[0];
  store::MemoryContainer mc;
  SetStream w;
  w.Create(mc, kStreamTumblerSet, false);
  for (size_t i = 1; i < size; ++i) w.PutByte(data[i]);
  const store::VrtlRef ref = w.Close();

  RecordSet s;
  s.Load(mc, ref);
  std::vector<std::vector<uint32_t>> members;
  bool whole = true;
  for (bool ok = !s.at_end(); ok; ok = s.Next(1)) {
    if (members.size() == kMaxMembers) {
      whole = false;
      break;
    }
    Require(s.position() == static_cast<int32_t>(members.size()));
    Require(s.key().count >= 1 && s.key().count <= store::kTumblerMaxComponents);
    members.push_back(Key(s.key()));
  }
  if (!whole) return;
  Require(s.Count() == static_cast<int32_t>(members.size()));
  if ((options & 1) && !members.empty()) {
    Require(s.SeekIndex(static_cast<int32_t>(members.size() - 1)));
    for (size_t i = members.size(); i-- > 0;) {
      Require(Key(s.key()) == members[i]);
      Require(s.Prev(1) == (i > 0));
    }
  }
  if (options & 4) {
    // Damaged bytes in the part copied raise the damage error as reading
    // does (the walk above read them whole, so none is met here).
    std::vector<std::vector<uint8_t>> bytes;
    for (const bool bounded : {false, true}) {
      const size_t upto = bounded ? members.size() / 2 : members.size();
      store::Tumbler bound;
      if (bounded) {
        if (members.empty()) break;
        bound.count = static_cast<int32_t>(members[upto].size());
        for (size_t j = 0; j < members[upto].size(); ++j) bound.c[j] = members[upto][j];
      }
      RecordSet copy, appended;
      s.Rewind();
      copy.BeginWrite(mc);
      if (bounded) {
        RecordSet_CopyUntil(copy, s, View(bound));
      } else {
        RecordSet_CopyRest(copy, s);
      }
      copy.EndWrite();
      appended.BeginWrite(mc);
      // Members out of order stop a bounded copy early: compared only when
      // ascending.
      bool ascending = true;
      for (size_t i = 1; i < members.size() && ascending; ++i) ascending = members[i - 1] < members[i];
      if (bounded && !ascending) break;
      for (size_t i = 0; i < upto; ++i) {
        store::Tumbler t;
        t.count = static_cast<int32_t>(members[i].size());
        for (size_t j = 0; j < members[i].size(); ++j) t.c[j] = members[i][j];
        appended.Append(t);
      }
      appended.EndWrite();
      std::vector<std::vector<uint32_t>> back;
      for (bool ok = copy.Rewind(); ok; ok = copy.Next(1)) back.push_back(Key(copy.key()));
      Require(back == std::vector<std::vector<uint32_t>>(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(upto)));
      for (RecordSet* r : {&copy, &appended}) {
        SetStream b;
        b.Open(mc, r->ref(), kStreamTumblerSet);
        std::vector<uint8_t> v;
        uint8_t c;
        while (b.GetByte(&c)) v.push_back(c);
        bytes.push_back(std::move(v));
      }
      Require(bytes[bytes.size() - 2] == bytes.back());
    }
  }
  if (options & 8) {
    bool ascending = true;
    for (size_t i = 1; i < members.size() && ascending; ++i) ascending = members[i - 1] < members[i];
    // Long walks (a run makes thousands from a few bytes) are left to the
    // other promises: the merges would slow every run down.
    if (ascending && members.size() <= 2048) Combine(mc, s, members);
  }
  if (options & 2) {
    bool ascending = true;
    for (size_t i = 1; i < members.size() && ascending; ++i) ascending = members[i - 1] < members[i];
    if (!ascending) return;
    for (size_t i = 0; i < members.size(); i += 1 + members.size() / 64) {
      store::Tumbler t;
      t.count = static_cast<int32_t>(members[i].size());
      for (size_t j = 0; j < members[i].size(); ++j) t.c[j] = members[i][j];
      int32_t index;
      Require(s.Find(t, &index) == 0 && index == static_cast<int32_t>(i));
    }
  }
}

}  // namespace
}  // namespace kelto::query

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    kelto::query::Run(data, size);
  } catch (const kelto::srv::ServerError& e) {
    if (e.message_id() != kelto::kMsgCorrupt) std::abort();
  }
  return 0;
}

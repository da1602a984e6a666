// Hit lists: reads by ordinal and key, edits that replace the whole set.
// Locations 5390-5399.
#include "server/legacy/v3_hitlist.h"

#include <algorithm>

#include "lib/srvutil/server_error.h"
#include "server/legacy/v3_messages.h"

namespace kelto::legacy {

V3HitSet& V3HitList::Set(V3PageContainer& work) {
  if (result) return *result;
  if (!empty_) empty_ = V3HitSet_NewEmpty(work);
  return *empty_;
}

void V3HitList::Replace(std::unique_ptr<V3HitSet> set) {
  // Every set an edit made is freed from the work file when the next edit
  // or the list's end replaces it.
  set->MarkDiscard();
  result = std::move(set);
}

bool V3HitList::KeyAt(int32_t n, V3PositionKey& out) {
  if (n >= 0 && result && result->KeyAt(n, out)) {
    result->Advance(1);
    return true;
  }
  out = V3PositionKey{0};
  return false;
}

int32_t V3HitList::AddRecord(V3PageContainer& work, const V3PositionKey& key) {
  auto set = std::make_unique<V3HitSet>();
  try {
    const int32_t index = set->OperateKey(work, kV3OpOr, Set(work), key, nullptr);
    Replace(std::move(set));
    return index;
  } catch (const srv::ServerError&) {
    set->MarkDiscard();
    throw;
  }
}

int32_t V3HitList::RemoveRecord(V3PageContainer& work, const V3PositionKey& key) {
  auto set = std::make_unique<V3HitSet>();
  try {
    const int32_t index = set->OperateKey(work, kV3OpNot, Set(work), key, nullptr);
    Replace(std::move(set));
    return index;
  } catch (const srv::ServerError&) {
    set->MarkDiscard();
    throw;
  }
}

void V3HitList::ApplyOperator(V3PageContainer& work, int code, V3HitSet& other) {
  V3HitSet& own = Set(work);
  // A list combined with itself: the merge reads both operands through one
  // cursor, which would step twice per hit; it reads a copy instead.
  V3HitSet copy;
  V3HitSet* operand = &other;
  if (&other == &own) {
    copy.CopyOf(work, other, nullptr);
    copy.MarkDiscard();
    operand = &copy;
  }
  auto set = std::make_unique<V3HitSet>();
  try {
    set->Operate(work, code, own, *operand, nullptr);
  } catch (const srv::ServerError&) {
    set->MarkDiscard();
    throw;
  }
  Replace(std::move(set));
}

void V3HitList::SetRecords(V3PageContainer& work, int code, V3HitList& source, int32_t first, int32_t count) {
  if (first == 0 && count == -1) {
    ApplyOperator(work, code, source.Set(work));
    return;
  }
  V3HitSet part;
  // The last ordinal in 64 bits: a count reaching past 2^31 hits means to
  // the end.
  const int64_t last = count > 0 ? std::min<int64_t>(int64_t{first} + count - 1, INT32_MAX) : int64_t{first} - 1;
  part.SelectOrdinals(work, source.Set(work), first, static_cast<int32_t>(std::max<int64_t>(last, INT32_MIN)),
                      nullptr);
  part.MarkDiscard();
  ApplyOperator(work, code, part);
}

void V3HitList::RemoveRange(V3PageContainer& work, int code, V3HitList& source, const V3PositionKey& start,
                            const V3PositionKey& end) {
  V3HitSet part;
  part.SelectRange(work, source.Set(work), start, end, nullptr);
  part.MarkDiscard();
  ApplyOperator(work, code, part);
}

int32_t V3HitList::CountBetween(const V3PositionKey& start, const V3PositionKey& end) {
  if (!result) return 0;
  result->Rewind();
  return result->CountBetween(start, end);
}

int32_t V3HitList::Count() { return result ? result->Count(nullptr) : 0; }

int V3HitList::FindInOther(int32_t n, V3HitList& other, int32_t& other_ordinal) {
  V3PositionKey key;
  if (n < 0 || !result || !result->KeyAt(n, key)) {
    srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 5390, kV3MsgBadArguments);
  }
  if (!other.result) {
    other_ordinal = -1;
    return -1;
  }
  return other.result->SeekKey(key, other_ordinal);
}

bool V3HitList::FindNextInOther(int32_t n, V3HitList& other, int32_t& other_ordinal, bool forward, int32_t& found) {
  if (!result || !other.result) return false;
  V3HitSet& mine = *result;
  V3HitSet& theirs = *other.result;
  V3PositionKey key;
  if (n < 0 || !mine.KeyAt(n, key)) return false;
  int32_t o = 0;
  const int cmp = theirs.SeekKey(key, o);
  if (cmp == 0) {
    other_ordinal = o;
    found = n;
    return true;
  }
  if (forward) {
    if (cmp < 0) return false;  // past the other list's end
  } else if (cmp > 0) {
    --o;  // the other list's hit just below the key
  }
  const int32_t step = forward ? 1 : -1;
  for (;;) {
    if (o < 0) return false;
    V3PositionKey k;
    if (!theirs.KeyAt(o, k)) return false;
    int32_t here = 0;
    if (mine.SeekKey(k, here) == 0) {
      other_ordinal = o;
      found = here;
      return true;
    }
    o += step;
  }
}

}  // namespace kelto::legacy

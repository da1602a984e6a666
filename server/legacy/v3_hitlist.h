// Hit lists of the 3.x engine: its handle on a set of records, a query's
// result or a record list the server edits (the tagged records of a binder).
// Every change replaces the whole set by a new one written in the work file;
// sets are never edited in place.
#pragma once

#include <cstdint>
#include <memory>

#include "server/legacy/v3_hitset.h"

namespace kelto::legacy {

class V3HitList {
 public:
  // The list's set; a list without one reads as empty.
  std::unique_ptr<V3HitSet> result;

  // Moves to hit n and copies its key out; without hit n the key is (0).
  bool KeyAt(int32_t n, V3PositionKey& out);
  int32_t AddRecord(V3PageContainer& work, const V3PositionKey& key);
  int32_t RemoveRecord(V3PageContainer& work, const V3PositionKey& key);
  void ApplyOperator(V3PageContainer& work, int code, V3HitSet& other);
  // With first 0 and count -1 the whole source; else its hits first to
  // first + count - 1.
  void SetRecords(V3PageContainer& work, int code, V3HitList& source, int32_t first, int32_t count);
  // The source's hits from start (included) to end (excluded).
  void RemoveRange(V3PageContainer& work, int code, V3HitList& source, const V3PositionKey& start,
                   const V3PositionKey& end);
  int32_t CountBetween(const V3PositionKey& start, const V3PositionKey& end);
  int32_t Count();
  // The key of hit n sought in the other list: the comparison, the ordinal
  // reached there out. No hit n: class 1, message 4182.
  int FindInOther(int32_t n, V3HitList& other, int32_t& other_ordinal);
  // From hit n, the first hit of this list, forwards or backwards, that the
  // other list also holds: its ordinal here, the other's out; false when
  // there is none.
  bool FindNextInOther(int32_t n, V3HitList& other, int32_t& other_ordinal, bool forward, int32_t& found);
  void SetSet(std::unique_ptr<V3HitSet> set) { result = std::move(set); }

 private:
  V3HitSet& Set(V3PageContainer& work);
  void Replace(std::unique_ptr<V3HitSet> set);
  std::unique_ptr<V3HitSet> empty_;
};

}  // namespace kelto::legacy

// The side streams of a term's postings, which run in step with its Tumbler
// Set (record_set.h): entry i of each belongs to member i of the set. The
// "Frequency Set" (stream type 4) gives each member's number of hits, the
// "Offset Data" (stream type 5) each member's ascending word positions.
// Beside them, the one-byte logarithmic size code in which the index stores
// a record's length for ranking.
//
// Frequency Set (stored). Numbers in a nibble code, bijective base 8: a
// nibble carries 3 value bits and, in bit 3, a continuation flag set on
// every nibble of a number but the last; value = (value + 1) x 8 + low bits
// for each further nibble. Two nibbles to a byte, the first in the low half;
// a final odd nibble sits in the low half of a byte whose high half is 0.
// A number v >= 1 is the next member's frequency; 0 is an escape followed by
// k: k + 2 more members with the frequency of the member before. Frequencies
// are kept from 1 to 65535.
//
// Offset Data (stored). One stream varint per offset, 2 x g + l, l = 1 on
// the last offset of a member's group. The first offset of a group is g
// itself; a later one is stored as offset - previous - 1, or as the offset
// itself after a previous offset of 0. Groups start afresh, so a group can
// be copied byte for byte, and a byte with (byte AND 0x81) = 1 ends a group.
#pragma once

#include <cstdint>

#include "server/query/set_stream.h"

namespace kelto::query {

// ---- Size code ----
// One byte 8 x e + m: e the highest set bit of the size, m eighths of the
// next power of two (stored in term items).
uint8_t SizeCode_Encode(uint32_t size);
// A representative size of the code.
uint32_t SizeCode_Decode(uint8_t code);

inline constexpr uint32_t kFrequencyMax = 65535;  // counting stops here

class FrequencyStream {
 public:
  FrequencyStream() = default;
  ~FrequencyStream();
  FrequencyStream(const FrequencyStream&) = delete;
  FrequencyStream& operator=(const FrequencyStream&) = delete;

  // ---- Opening and closing ----
  void BeginWrite(store::Container& container, bool scratch = false);
  void Open(store::Container& container, store::VrtlRef ref);
  // A new stream that is a byte copy of the source's.
  void Assign(store::Container& container, FrequencyStream& source, bool scratch = false);
  // Flushes the run and the pending nibble, closes and rewinds; the
  // reference is what items store.
  store::VrtlRef Close();

  // ---- Reading ----
  // To the first member; false when there is none.
  bool Rewind();
  // n members forwards (a run of equal frequencies in one step); false at
  // the end.
  bool Next(uint32_t n = 1);
  // The current member's frequency, then one step forwards; false only when
  // already past the end.
  bool Take(uint32_t* frequency);

  // ---- Writing ----
  // Appends a member; the frequency is kept within 1 to 65535.
  void Put(uint32_t frequency);
  // Appends n members taken from the source, runs in one step.
  void CopyN(FrequencyStream& source, uint32_t n);
  void CopyRest(FrequencyStream& source) { CopyN(source, UINT32_MAX); }

  // ---- State ----
  uint32_t current() const { return freq_; }
  int32_t position() const { return pos_; }
  bool at_end() const { return flags_ & 1; }
  SetStream& stream() { return stream_; }
  store::VrtlRef ref() const { return stream_.ref(); }

 private:
  bool GetNibble(uint8_t* nibble);
  bool ReadNumber(uint64_t* value);
  void PutNibble(uint8_t nibble);
  void WriteNumber(uint32_t value);
  void PutRun(uint32_t frequency, uint32_t n);
  void FlushRun();

  SetStream stream_;       // the Frequency Set
  uint32_t freq_ = 0;      // frequency of the current (writing: last) member
  uint32_t repeats_ = 0;   // reading: members left in the escape run; writing: pending repeats
  int32_t pos_ = -1;       // member index, -1 before the first
  bool nibble_ = false;    // a nibble is pending
  uint8_t byte_ = 0;       // the byte holding it
  uint32_t flags_ = 1;     // bit 0 past the end
};

class OffsetStream {
 public:
  OffsetStream() = default;
  ~OffsetStream();
  OffsetStream(const OffsetStream&) = delete;
  OffsetStream& operator=(const OffsetStream&) = delete;

  // ---- Opening and closing ----
  void BeginWrite(store::Container& container, bool scratch = false);
  void Open(store::Container& container, store::VrtlRef ref);
  void Assign(store::Container& container, OffsetStream& source, bool scratch = false);
  // Ends an open group, closes and rewinds.
  store::VrtlRef Close();

  // ---- Reading ----
  // Back to the start, on the first offset of group 0; false when empty.
  bool Rewind();
  // Reads the next offset; false at the end.
  bool ReadNext();
  // The current offset and its last flag, then the next; false at the end.
  bool Take(uint32_t* offset, bool* last);
  // Forwards n groups to the first offset of the group, skipping bytes.
  void SkipGroups(uint32_t n);
  // Backwards n groups to the first offset of that group (n = 0: the start
  // of the current group), reading bytes backwards.
  void SkipGroupsBack(uint32_t n);
  // To the first offset of group i: backwards when that is nearer than the
  // start, else from the start or forwards.
  void SeekGroup(int32_t i);

  // ---- Writing ----
  // Appends an offset. Within a group offsets ascend; one that does not is
  // dropped (its last flag still ends the group).
  void Put(uint32_t offset, bool last);
  // Appends n groups of the source from its current offset: the current
  // group offset by offset, whole groups after it byte for byte.
  void CopyGroups(OffsetStream& source, uint32_t n);
  // The rest of the source's current group, then every byte left.
  void CopyRest(OffsetStream& source);

  // ---- State ----
  uint32_t current() const { return cur_; }
  bool last() const { return last_; }
  int32_t group() const { return group_; }
  bool at_end() const { return end_; }
  SetStream& stream() { return stream_; }
  store::VrtlRef ref() const { return stream_.ref(); }

 private:
  void WritePending(bool last);
  void CopyCurrentGroup(OffsetStream& source);

  SetStream stream_;        // the Offset Data
  uint32_t cur_ = 0;        // current offset
  int32_t group_ = -1;      // group of the current offset, -1 before the first
  bool last_ = true;        // the current offset ends its group
  bool first_ = false;      // the current offset starts its group
  bool end_ = true;         // no current offset
  // Writing: the last offset taken, held until the next shows its flag.
  uint32_t pending_ = 0;
  bool has_pending_ = false;
  uint32_t prev_ = 0;       // last offset written in the open group
  bool open_ = false;       // a group is open
};

}  // namespace kelto::query

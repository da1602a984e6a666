/*
 * Runs the proximity operators over small posting sets and compares the records, counts and
 * positions they write with expected results. Postings are given as a map, written to streams by
 * Sets::Add, handed to an operator with a target stream, and read back into a map or a list of
 * keys. Sets owns the container and the streams of one run, so results are copied out before it
 * goes. Word merges go through Merge, which picks the operator; record and level proximity are
 * called directly, since they also take a record set or a range set.
 */
#include "server/query/proximity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/query/tests/set_fixture.h"

namespace kelto::query {
namespace {

using testing::K;
using testing::Key;
using testing::T;

// Postings: record -> positions (empty: the input keeps none).
using Postings = std::map<Key, std::vector<uint32_t>>;

struct Found {
  uint32_t count;
  std::vector<uint32_t> positions;
  bool operator==(const Found&) const = default;
};
using Result = std::map<Key, Found>;

class Sets {
 public:
  // Appends in the map's ascending key order and leaves the stream rewound for the operator. The
  // count is the number of positions, or 1 for a record that has none.
  StreamSet* Add(const Postings& p, bool positions = true) {
    sets_.push_back(std::make_unique<StreamSet>());
    StreamSet& s = *sets_.back();
    s.BeginWrite(mc_, true, positions, nullptr);
    for (const auto& [k, v] : p) s.AppendMember(View(T(k)), uint32_t(std::max<size_t>(v.size(), 1)), v);
    s.EndWrite();
    s.RewindAll();
    return &s;
  }
  // Begins the write but does not end it: filling and closing the stream is left to the operator.
  StreamSet& Target() {
    sets_.push_back(std::make_unique<StreamSet>());
    sets_.back()->BeginWrite(mc_, true, true, nullptr);
    return *sets_.back();
  }
  store::MemoryContainer& container() { return mc_; }

 private:
  // Declared before the streams, so it is destroyed after the streams written into it.
  store::MemoryContainer mc_;
  // Held by pointer, so the addresses that Add and Target give out stay good while the vector
  // grows.
  std::vector<std::unique_ptr<StreamSet>> sets_;
};

Result Read(StreamSet& s) {
  Result out;
  for (bool ok = s.RewindAll(); ok; ok = s.Next(1)) {
    Found f{s.CurrentCount(), {}};
    s.CurrentPositions(&f.positions);
    out[K(s.key())] = f;
  }
  return out;
}

enum Op { kOrdered, kWindow, kParaOrdered, kParaWindow };

Result Merge(Op op, uint32_t distance, const std::vector<Postings>& words, const Postings* marks = nullptr) {
  Sets sets;
  std::vector<StreamSet*> in;
  for (const Postings& p : words) in.push_back(sets.Add(p, true));
  if (marks) in.push_back(sets.Add(*marks));
  StreamSet& out = sets.Target();
  switch (op) {
    case kOrdered:
      Prox_Ordered(out, in, true, distance);
      break;
    case kWindow:
      Prox_Window(out, in, true, distance);
      break;
    case kParaOrdered:
      Prox_ParaOrdered(out, in, true);
      break;
    case kParaWindow:
      Prox_ParaWindow(out, in, true);
      break;
  }
  return Read(out);
}

TEST(Proximity, WordMergesOnOneRecord) {
  const Postings none;  // paragraph marks of no record: a single paragraph
  struct Case {
    const char* what;
    Op op;
    uint32_t distance;
    std::vector<Postings> words;
    Postings marks;
    Result want;
  };
  // A word match fits when last minus first position is below the distance, raised to the number
  // of words if that is larger. At distance 5, 10 and 14 match (4) but 10 and 15 do not (5); at
  // distance 0, the three words 4 5 6 match (2) but 4 6 7 do not (3). Words that have positions
  // each need one of their own. A paragraph mark starts a paragraph at its own position, so a mark
  // at 5 parts 3 from 5.
  const Case cases[] = {
      {"phrase at 4 5 6", kOrdered, 0, {{{{1}, {4}}}, {{{1}, {5}}}, {{{1}, {6}}}}, {}, {{{1}, {1, {4, 5, 6}}}}},
      {"phrase spanning 3 is not below 3", kOrdered, 0, {{{{1}, {4}}}, {{{1}, {6}}}, {{{1}, {7}}}}, {}, {}},
      {"ordered 5: 10 14", kOrdered, 5, {{{{1}, {10}}}, {{{1}, {14}}}}, {}, {{{1}, {1, {10, 14}}}}},
      {"ordered 5: 10 15", kOrdered, 5, {{{{1}, {10}}}, {{{1}, {15}}}}, {}, {}},
      {"ordered: b before a", kOrdered, 5, {{{{1}, {14}}}, {{{1}, {10}}}}, {}, {}},
      {"ordered 2: two matches", kOrdered, 2, {{{{1}, {3, 9}}}, {{{1}, {4, 10}}}}, {}, {{{1}, {2, {3, 4, 9, 10}}}}},
      {"ordered: the same word twice needs two occurrences", kOrdered, 0, {{{{1}, {5}}}, {{{1}, {5}}}}, {}, {}},
      {"ordered: a leading input without positions asks for room", kOrdered, 0,
       {{{{1}, {}}}, {{{1}, {5}}}, {{{1}, {6}}}}, {}, {{{1}, {1, {5, 6}}}}},
      {"ordered: no room before the first word", kOrdered, 0, {{{{1}, {}}}, {{{1}, {1}}}, {{{1}, {2}}}}, {}, {}},
      {"window 3: 7 5", kWindow, 3, {{{{1}, {7}}}, {{{1}, {5}}}}, {}, {{{1}, {1, {5, 7}}}}},
      {"window: the same word twice at one position", kWindow, 3, {{{{1}, {5}}}, {{{1}, {5}}}}, {}, {}},
      {"window: the same word twice, not the smallest", kWindow, 3,
       {{{{1}, {5}}}, {{{1}, {7}}}, {{{1}, {7}}}}, {}, {}},
      {"window: the same word twice at two positions", kWindow, 3, {{{{1}, {5, 6}}}, {{{1}, {5, 6}}}}, {},
       {{{1}, {1, {5, 6}}}}},
      // A word and a pattern that also covers it share position 5; the
      // pattern's other word at 7 completes the window whichever operand
      // comes first.
      {"window: a shared position, the input that cannot move first", kWindow, 3,
       {{{{1}, {5}}}, {{{1}, {5, 7}}}}, {}, {{{1}, {1, {5, 7}}}}},
      {"window: a shared position, the input that can move first", kWindow, 3,
       {{{{1}, {5, 7}}}, {{{1}, {5}}}}, {}, {{{1}, {1, {5, 7}}}}},
      {"window: a shared position, the first input's next word too far", kWindow, 3,
       {{{{1}, {5, 20}}}, {{{1}, {5, 7}}}}, {}, {{{1}, {1, {5, 7}}}}},
      {"para-window: a shared position, the input that cannot move first", kParaWindow, 0,
       {{{{1}, {5}}}, {{{1}, {5, 7}}}}, {{{1}, {2}}}, {{{1}, {1, {5, 7}}}}},
      {"window 2 with three words widens to 3", kWindow, 2, {{{{1}, {4}}}, {{{1}, {6}}}, {{{1}, {5}}}}, {},
       {{{1}, {1, {4, 5, 6}}}}},
      {"window: a lone input with positions stands as an intersection", kWindow, 0,
       {{{{1}, {}}}, {{{1}, {9}}}}, {}, {{{1}, {2, {9}}}}},
      {"para-ordered: a mark between the words", kParaOrdered, 0, {{{{1}, {3}}}, {{{1}, {50}}}}, {{{1}, {4}}}, {}},
      {"para-ordered: a mark on the last word begins its paragraph", kParaOrdered, 0,
       {{{{1}, {3}}}, {{{1}, {5}}}}, {{{1}, {5}}}, {}},
      {"para-ordered: marks around the words", kParaOrdered, 0, {{{{1}, {3, 20}}}, {{{1}, {9}}}},
       {{{1}, {3, 10}}}, {{{1}, {1, {3, 9}}}}},
      {"para-ordered: a later start in the next paragraph", kParaOrdered, 0, {{{{1}, {3, 12}}}, {{{1}, {15}}}},
       {{{1}, {10}}}, {{{1}, {1, {12, 15}}}}},
      {"para-window: a mark between", kParaWindow, 0, {{{{1}, {8}}}, {{{1}, {2}}}}, {{{1}, {5}}}, {}},
      {"para-window: in one paragraph", kParaWindow, 0, {{{{1}, {8}}}, {{{1}, {6}}}}, {{{1}, {5}}},
       {{{1}, {1, {6, 8}}}}},
  };
  for (const Case& c : cases) {
    // The marks go to the paragraph operators alone; the others would take them for one more word.
    const bool para = c.op == kParaOrdered || c.op == kParaWindow;
    EXPECT_EQ(Merge(c.op, c.distance, c.words, para ? &c.marks : nullptr), c.want) << c.what;
  }
  // A record the marks' set does not hold is one paragraph.
  EXPECT_EQ(Merge(kParaOrdered, 0, {{{{2}, {3}}}, {{{2}, {90}}}}, &none), (Result{{{2}, {1, {3, 90}}}}));
  EXPECT_EQ(Merge(kParaWindow, 0, {{{{1}, {3}}}, {{{1}, {90}}}}, &none), (Result{{{1}, {1, {3, 90}}}}));
}

TEST(Proximity, RecordsAreWalkedAsAnIntersection) {
  // Records 1 (a only), 2 (a b close), 3 (a b far), 1.5 (both close), 7 (b
  // only); an empty first input gives nothing.
  const std::vector<Postings> words = {
      {{{1}, {1}}, {{1, 5}, {2}}, {{2}, {4}}, {{3}, {1}}},
      {{{1, 5}, {3}}, {{2}, {5}}, {{3}, {40}}, {{7}, {2}}},
  };
  // Record 3 is in both inputs, but 1 and 40 are too far apart; 1 and 7 are each in one input
  // only. The key {1, 5} sorts between 1 and 2 and matches at 2 and 3.
  EXPECT_EQ(Merge(kOrdered, 0, words), (Result{{{1, 5}, {1, {2, 3}}}, {{2}, {1, {4, 5}}}}));
  // The words are swapped, which must not change the result of a window.
  EXPECT_EQ(Merge(kWindow, 0, {words[1], words[0]}), (Result{{{1, 5}, {1, {2, 3}}}, {{2}, {1, {4, 5}}}}));
  EXPECT_EQ(Merge(kOrdered, 0, {{}, words[0]}), Result{});
}

TEST(Proximity, RecordProximityCountsRecordsOfTheUniverse) {
  struct Case {
    uint32_t distance;
    Postings a, b;
    std::vector<Key> want;
  };
  // The universe: records 1 to 6; 4 is not in it (no text).
  const std::vector<Key> universe = {{1}, {2}, {3}, {5}, {6}};
  const Case cases[] = {
      {0, {{{1}, {}}}, {{{2}, {}}}, {{1}, {2}}},          // adjacent
      {1, {{{2}, {}}}, {{{2}, {}}}, {{2}}},               // the same record, once
      {0, {{{1}, {}}}, {{{3}, {}}}, {}},                  // one between
      {3, {{{1}, {}}}, {{{3}, {}}}, {{1}, {3}}},
      {0, {{{3}, {}}}, {{{5}, {}}}, {{3}, {5}}},          // 4 is no record of the text
      {0, {{{1}, {}}, {{6}, {}}}, {{{2}, {}}, {{5}, {}}}, {{1}, {2}, {5}, {6}}},
      {0, {}, {{{2}, {}}}, {}},
  };
  for (const Case& c : cases) {
    Sets sets;
    RecordSet u;
    testing::Write(u, sets.container(), universe);
    StreamSet* in[] = {sets.Add(c.a), sets.Add(c.b)};
    StreamSet& out = sets.Target();
    Prox_Records(out, u, in, c.distance);
    EXPECT_EQ(testing::ReadAll(out), c.want) << c.distance;
  }
}

TEST(Proximity, LevelProximityKeepsTheRangesHoldingEveryInput) {
  Sets sets;
  RangeSet ranges;  // [1, 3) [3, 6) [6, open)
  // Start and end keys alternate, so an inner bound appears twice, as the end of one range and the
  // start of the next.
  testing::Write(ranges, sets.container(), std::vector<Key>{{1}, {3}, {3}, {6}, {6}, {kOpenRangeEnd}});
  StreamSet* in[] = {sets.Add({{{1}, {4}}, {{4}, {1}}, {{7}, {2}}}), sets.Add({{{2}, {}}, {{1}, {9}}, {{8}, {3}}})};
  StreamSet& out = sets.Target();
  // [1, 3) holds 1 from both inputs and 2 from the second, and the open range holds 7 and 8, so
  // both are kept; [3, 6) holds only the first input's 4 and is dropped. Record 2, written without
  // positions, reads back with the one position 0.
  Prox_WithinRanges(out, ranges, in);
  // The member held by both inputs comes once, with the first input's data.
  EXPECT_EQ(Read(out), (Result{{{1}, {1, {4}}}, {{2}, {1, {0}}}, {{7}, {1, {2}}}, {{8}, {1, {3}}}}));
}

}  // namespace
}  // namespace kelto::query

#include "server/store/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "platform/sys/le_bytes.h"
#include "server/store/child_container.h"
#include "server/store/memory_container.h"
#include "server/store/tests/store_file_fixture.h"

namespace kelto::store {

namespace {

constexpr int kType = 3;

// Raises unless the call fails with the damaged-page error.
template <class F>
void ExpectDamaged(F f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrGeneral) << what;
    EXPECT_EQ(e.message_id(), 4172u) << what;
  }
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

VrtlRef WriteStream(Container& c, const std::vector<uint8_t>& bytes, int type = kType) {
  VrtlWriter w;
  w.Create(c, type);
  w.Write(bytes.data(), bytes.size());
  return w.Close();
}

std::vector<uint8_t> ReadAll(Container& c, VrtlRef ref, int type = kType) {
  VrtlReader r;
  r.Open(c, ref, type);
  std::vector<uint8_t> out;
  uint8_t buf[1000];
  while (size_t n = r.Read(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
  return out;
}

// Data lengths of the pieces of a chain, in order.
std::vector<uint32_t> Pieces(Container& c, VrtlRef ref) {
  VarStore s(c);
  VarPos pos{ref.page, ref.slot, {}};
  std::vector<uint32_t> out;
  uint32_t len;
  const uint8_t* d = s.SegmentData(pos, &len, false);
  while (d) {
    out.push_back(len);
    d = s.NextSegment(pos, &len, false);
  }
  s.ReleasePos(pos);
  return out;
}

TEST(VrtlWriter, PieceSizesInEmptyPages) {
  struct Case {
    size_t bytes;
    std::vector<uint32_t> pieces;
  } cases[] = {
      {1, {1}},
      {4074, {4074}},
      {4075, {4068, 7}},
      {4096, {4068, 28}},
      {8136, {4068, 4068}},
      {8137, {4068, 4062, 7}},
      {4068 + 4062 * 3 + 100, {4068, 4062, 4062, 4062, 100}},
  };
  for (const Case& cs : cases) {
    MemoryContainer c;
    auto data = Pattern(cs.bytes, static_cast<uint32_t>(cs.bytes));
    VrtlRef ref = WriteStream(c, data);
    EXPECT_EQ(Pieces(c, ref), cs.pieces) << cs.bytes;
    // One page per piece, beside the free-space directory (made once a
    // page with room is filed).
    EXPECT_EQ(c.PagesInUse() - (c.GetRoot(kDirectoryRoot) ? 1 : 0), cs.pieces.size()) << cs.bytes;
    EXPECT_EQ(ReadAll(c, ref), data) << cs.bytes;
    EXPECT_EQ(c.PagesHeld(), 0u);
  }
}

TEST(VrtlWriter, AnEmptyStreamIsOneSegmentThatSurvivesCompaction) {
  MemoryContainer c;
  auto other = Pattern(100);
  VrtlRef a = WriteStream(c, other);
  VrtlRef empty = WriteStream(c, {});
  ASSERT_NE(empty.page, 0u);
  EXPECT_EQ(empty.page, a.page);  // it shares the page
  EXPECT_EQ(Pieces(c, empty), std::vector<uint32_t>{0});
  // Deleting the other record compacts the page: the empty record must not
  // read as deleted (its place at the page end does not fit 12 bits).
  Vrtl_DeleteStream(c, a, kType);
  EXPECT_FALSE(c.IsFree(empty.page));
  EXPECT_TRUE(ReadAll(c, empty).empty());
  VrtlReader r;
  r.Open(c, empty, kType);
  uint8_t b;
  EXPECT_EQ(r.GetByte(&b), 0);
  EXPECT_TRUE(r.at_end());
  r.Close();
  Vrtl_DeleteStream(c, empty, kType);
  EXPECT_TRUE(c.IsFree(empty.page));
  EXPECT_EQ(c.PagesInUse(), 1u);  // the directory
}

TEST(VrtlReader, ReadsBackwardsBytesAndVarints) {
  MemoryContainer c;
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < 5000; ++i) values.push_back(i * 2654435761u >> (i % 29));
  VrtlWriter w;
  w.Create(c, kType);
  for (uint32_t v : values) w.PutVarint(v);
  VrtlRef ref = w.Close();
  ASSERT_GT(Pieces(c, ref).size(), 2u);  // varints cross segment ends

  // The closed writer reads its stream from the start.
  for (uint32_t v : values) {
    uint32_t got;
    ASSERT_EQ(w.GetVarint(&got), 1);
    ASSERT_EQ(got, v);
  }
  uint32_t got;
  EXPECT_EQ(w.GetVarint(&got), 0);
  for (size_t i = values.size(); i-- > 0;) {
    ASSERT_EQ(w.GetPrevVarint(&got), 1) << i;
    ASSERT_EQ(got, values[i]) << i;
  }
  EXPECT_EQ(w.GetPrevVarint(&got), 0);
  EXPECT_TRUE(w.at_start());

  // Bytes backwards from the end.
  auto data = Pattern(9000);
  VrtlRef bytes = WriteStream(c, data);
  VrtlReader r;
  r.Open(c, bytes, kType);
  EXPECT_EQ(r.Skip(100000), data.size());
  std::vector<uint8_t> back;
  uint8_t b;
  while (r.GetPrevByte(&b)) back.push_back(b);
  EXPECT_EQ(back, std::vector<uint8_t>(data.rbegin(), data.rend()));
}

TEST(VrtlWriter, AnAbandonedWriterLeavesNoPages) {
  MemoryContainer c;
  {
    VrtlWriter keep;
    keep.Create(c, kType);
    keep.Write(Pattern(10).data(), 10);
    keep.Close();
  }
  size_t before = c.PagesInUse();
  {
    VrtlWriter w;
    w.Create(c, kType);
    auto data = Pattern(5000);
    w.Write(data.data(), data.size());  // the first piece is out
    EXPECT_GT(c.PagesInUse(), before);
  }
  EXPECT_EQ(c.PagesInUse(), before);
  EXPECT_EQ(c.PagesHeld(), 0u);
}

// Writers take their buffers from those their thread keeps: many open at
// once, closed and abandoned in a mixed order, begun again, and one begun
// on a thread and closed on another each write exactly their own bytes.
TEST(VrtlWriter, WritersSharingKeptBuffersEachWriteTheirOwnBytes) {
  MemoryContainer c;
  constexpr size_t kWriters = 20;  // more than a thread keeps
  std::vector<VrtlWriter> writers(kWriters);
  std::vector<std::vector<uint8_t>> expected(kWriters);
  std::vector<VrtlRef> refs(kWriters);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kWriters; ++i) {
      writers[i].Create(c, kType);
      expected[i].clear();
    }
    // Interleaved writes of different lengths, some past one buffer.
    for (uint32_t step = 0; step < 6; ++step)
      for (size_t i = 0; i < kWriters; ++i) {
        const std::vector<uint8_t> part = Pattern((i * 977 + step * 131) % 1500 + 1, uint32_t(round * 1000 + i * 10 + step));
        writers[i].Write(part.data(), part.size());
        expected[i].insert(expected[i].end(), part.begin(), part.end());
      }
    for (size_t k = 0; k < kWriters; ++k) {
      const size_t i = (k * 7) % kWriters;
      if (i % 5 == 4) {
        writers[i].Create(c, kType);  // abandons what it wrote
        expected[i].clear();
        const std::vector<uint8_t> small = Pattern(3, uint32_t(i));
        writers[i].Write(small.data(), small.size());
        expected[i] = small;
      }
      refs[i] = writers[i].Close();
    }
    for (size_t i = 0; i < kWriters; ++i) EXPECT_EQ(ReadAll(c, refs[i]), expected[i]) << round << " " << i;
  }
  VrtlWriter moved;
  moved.Create(c, kType);
  const std::vector<uint8_t> first = Pattern(100, 5);
  moved.Write(first.data(), first.size());
  VrtlRef ref{};
  std::thread([&] {
    const std::vector<uint8_t> second = Pattern(5000, 6);
    moved.Write(second.data(), second.size());
    ref = moved.Close();
  }).join();
  std::vector<uint8_t> all = first;
  const std::vector<uint8_t> second = Pattern(5000, 6);
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(ReadAll(c, ref), all);
  EXPECT_EQ(ReadAll(c, WriteStream(c, Pattern(50, 7))), Pattern(50, 7));
}

// A thread that only closes or abandons writers begun elsewhere (a worker
// handed finished sets) keeps the buffers that come back to it; they must
// be freed when it ends, or each such thread leaks them (the leak checker
// reports them at exit).
TEST(VrtlWriter, BuffersComingBackToAThreadThatTookNoneAreFreedAtItsEnd) {
  MemoryContainer c;
  std::vector<VrtlWriter> writers(2);
  auto abandoned = std::make_unique<VrtlWriter>();
  for (size_t i = 0; i < writers.size(); ++i) {
    writers[i].Create(c, kType);
    const std::vector<uint8_t> part = Pattern(10 + i, uint32_t(i));
    writers[i].Write(part.data(), part.size());
  }
  abandoned->Create(c, kType);
  abandoned->Write(Pattern(5000, 3).data(), 5000);
  std::vector<VrtlRef> refs(2);
  std::thread([&] {
    refs[0] = writers[0].Close();
    refs[1] = writers[1].Close();
    abandoned.reset();
  }).join();
  EXPECT_EQ(ReadAll(c, refs[0]), Pattern(10, 0));
  EXPECT_EQ(ReadAll(c, refs[1]), Pattern(11, 1));
}

TEST(VrtlCopy, CopiesAcrossContainersAndTypes) {
  MemoryContainer a, b;
  EXPECT_EQ(Vrtl_CopyStream(b, a, VrtlRef{}, kType, 5), VrtlRef{});
  EXPECT_EQ(b.PagesInUse(), 0u);  // page 0 writes nothing
  auto data = Pattern(12000);
  VrtlRef src = WriteStream(a, data);
  VrtlRef dst = Vrtl_CopyStream(b, a, src, kType, 5);
  EXPECT_EQ(ReadAll(b, dst, 5), data);
  EXPECT_EQ(b.PeekPage(dst.page)[0], kVarPageKindBase + 5);
  VrtlRef again;
  Vrtl_CopyStreamRef(a, src, b, &again, kType);
  EXPECT_EQ(ReadAll(b, again), data);

  // A reader with the discard flag deletes its chain on close.
  VrtlReader r;
  r.Open(b, again, kType);
  r.set_discard(true);
  r.Close();
  EXPECT_EQ(r.ref(), VrtlRef{});
  EXPECT_EQ(ReadAll(b, dst, 5), data);
}

// A copy writes the pieces a writer given the same bytes writes, whatever
// the pieces of the source: every page of the target comes out the same.
// The sources lie in a container whose pages are partly used, so that
// their chains are cut otherwise than the copies'.
TEST(VrtlCopy, ACopyWritesThePagesAWriterOfTheSameBytesWrites) {
  MemoryContainer source;
  WriteStream(source, Pattern(1000, 9));
  for (size_t n : {size_t{0}, size_t{1}, size_t{4074}, size_t{4075}, size_t{4096}, size_t{8136}, size_t{8137},
                   size_t{12000}, size_t{20000}}) {
    SCOPED_TRACE(n);
    const auto data = Pattern(n, static_cast<uint32_t>(n));
    const VrtlRef src = WriteStream(source, data);
    MemoryContainer copied, written;
    WriteStream(copied, Pattern(300, 5));  // the targets' pages partly used alike
    WriteStream(written, Pattern(300, 5));
    const VrtlRef copy = Vrtl_CopyStream(copied, source, src, kType, kType);
    const VrtlRef plain = WriteStream(written, data);
    EXPECT_EQ(copy, plain);
    EXPECT_EQ(ReadAll(copied, copy), data);
    ASSERT_EQ(copied.PageLimit(), written.PageLimit());
    for (uint32_t page = 1; page < copied.PageLimit(); ++page) {
      ASSERT_EQ(copied.IsFree(page), written.IsFree(page)) << "page " << page;
      if (!copied.IsFree(page))
        EXPECT_EQ(std::memcmp(copied.PeekPage(page), written.PeekPage(page), kPageBytes), 0) << "page " << page;
    }
    EXPECT_EQ(copied.PagesHeld(), 0u);
    EXPECT_EQ(source.PagesHeld(), 0u);
  }
}

// One reader going from stream to stream with OpenNext reads each as a
// fresh Open does: streams in the page it holds and elsewhere, chains, an
// empty stream, one read twice, and a stream of another container; it
// holds one page at most, and none once closed.
TEST(VrtlReader, OpenNextReadsEveryStreamAsOpenDoes) {
  MemoryContainer c, other;
  std::vector<std::vector<uint8_t>> data;
  std::vector<VrtlRef> refs;
  std::mt19937 rng(37);
  for (int i = 0; i < 60; ++i) {
    const size_t n = i % 17 == 5 ? 9000 + rng() % 5000 : i % 13 == 7 ? 0 : rng() % 300;
    data.push_back(Pattern(n, static_cast<uint32_t>(i)));
    refs.push_back(WriteStream(c, data.back()));
  }
  const auto elsewhere = Pattern(5000, 77);
  const VrtlRef other_ref = WriteStream(other, elsewhere);
  std::vector<size_t> order(refs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  order.push_back(3);
  order.push_back(3);
  for (size_t i = 0; i < 40; ++i) order.push_back(rng() % refs.size());
  VrtlReader r;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    SCOPED_TRACE(k);
    r.OpenNext(c, refs[i], kType);
    std::vector<uint8_t> got = {0xEE};  // appended to
    r.AppendRest(got);
    ASSERT_EQ(got.size(), data[i].size() + 1);
    EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), got.begin() + 1));
    EXPECT_TRUE(r.at_end());
    EXPECT_LE(c.PagesHeld(), 1u);
    if (k == 20) {
      r.OpenNext(other, other_ref, kType);
      std::vector<uint8_t> there;
      r.AppendRest(there);
      EXPECT_EQ(there, elsewhere);
      EXPECT_EQ(c.PagesHeld(), 0u);
    }
  }
  // Partly read, then the next stream: it starts at its own beginning.
  r.OpenNext(c, refs[1], kType);
  uint8_t b;
  ASSERT_EQ(r.GetByte(&b), 1);
  r.OpenNext(c, refs[2], kType);
  std::vector<uint8_t> second;
  r.AppendRest(second);
  EXPECT_EQ(second, data[2]);
  r.Close();
  EXPECT_EQ(c.PagesHeld(), 0u);
  EXPECT_EQ(other.PagesHeld(), 0u);
}

// A reader kept from stream to stream of a child container across the ends
// of levels: a level pushed above the reader's and popped (a stream deleted
// in the page it holds meanwhile), streams written and read in a level that
// is then popped or merged, the same place written again in a new level.
// Every stream reads as it stands in the container.
class VrtlReaderLevelsTest : public StoreFileTest {};  // a child container's pages need the server state

TEST_F(VrtlReaderLevelsTest, OpenNextAcrossTheEndOfALevelReadsWhatIsThere) {
  Start();
  for (const bool merge : {false, true}) try {
    SCOPED_TRACE(merge ? "merged" : "popped");
    MemoryContainer parent;
    ChildContainer c;
    c.set_parent(&parent);
    c.Begin();
    const auto a = Pattern(120, 1), b = Pattern(90, 2);
    const VrtlRef ra = WriteStream(c, a), rb = WriteStream(c, b);
    ASSERT_EQ(ra.page, rb.page);
    VrtlReader r;
    std::vector<uint8_t> got;
    r.OpenNext(c, ra, kType);
    r.AppendRest(got);
    EXPECT_EQ(got, a);
    // A level above the reader's, in which b is deleted, popped: the page
    // comes back as it was.
    c.Begin();
    Vrtl_DeleteStream(c, rb, kType);
    c.Rollback();
    got.clear();
    r.OpenNext(c, rb, kType);
    r.AppendRest(got);
    EXPECT_EQ(got, b);
    // Streams written in a level above, read there, and the level ended.
    c.Begin();
    const auto x = Pattern(200, 3), y = Pattern(150, 4);
    VrtlRef rx = WriteStream(c, x);
    got.clear();
    r.OpenNext(c, rx, kType);
    r.AppendRest(got);
    EXPECT_EQ(got, x);
    if (merge) {
      c.Commit();
      const VrtlRef ry = WriteStream(c, y);
      got.clear();
      r.OpenNext(c, ry.page == rx.page ? ry : rx, kType);
      r.AppendRest(got);
      EXPECT_EQ(got, ry.page == rx.page ? y : x);
    } else {
      c.Rollback();
      // The same place written again with other bytes.
      c.Begin();
      rx = WriteStream(c, y);
      got.clear();
      r.OpenNext(c, rx, kType);
      r.AppendRest(got);
      EXPECT_EQ(got, y);
      c.Rollback();
    }
    got.clear();
    r.OpenNext(c, ra, kType);
    r.AppendRest(got);
    EXPECT_EQ(got, a);
    r.Close();
  } catch (const srv::ServerError& e) {
    ADD_FAILURE() << e.text();
  }
}

// NextPiece hands the stream over segment by segment where it lies, after
// what was read already, and nothing at the end.
TEST(VrtlReader, NextPieceGivesTheRestOfTheStreamInPlace) {
  MemoryContainer c;
  for (const size_t n : {size_t{0}, size_t{1}, size_t{4074}, size_t{9000}}) {
    SCOPED_TRACE(n);
    const auto data = Pattern(n, 9);
    VrtlReader r;
    r.Open(c, WriteStream(c, data), kType);
    std::vector<uint8_t> got(std::min<size_t>(n, 3));
    ASSERT_EQ(r.Read(got.data(), got.size()), got.size());
    size_t pieces = 0;
    for (std::span<const uint8_t> p; !(p = r.NextPiece()).empty(); ++pieces) got.insert(got.end(), p.begin(), p.end());
    EXPECT_EQ(got, data);
    EXPECT_EQ(pieces, n <= 3 ? 0u : n <= 4074 ? 1u : 3u);
    EXPECT_TRUE(r.at_end());
    EXPECT_TRUE(r.NextPiece().empty());
  }
}

TEST(VrtlReader, APageOutOfDateIsRaisedAgainWithItsNumber) {
  MemoryContainer c(false);  // answers like a container over a shared file
  auto data = Pattern(9000);
  VrtlRef ref = WriteStream(c, data);
  auto pieces = Pieces(c, ref);
  ASSERT_EQ(pieces.size(), 3u);

  // A page stamped after the reader's snapshot.
  VarStore s(c);
  VarPos pos{ref.page, ref.slot, {}};
  uint32_t len;
  s.SegmentData(pos, &len, false);
  s.NextSegment(pos, &len, false);
  uint32_t second = pos.page;
  s.ReleasePos(pos);
  uint32_t stamp = 10;
  std::memcpy(c.PeekPage(second) + kPageStampOffset, &stamp, 4);
  struct Case {
    bool stamp;  // the stamp, or the container's own class 7
  } cases[] = {{true}, {false}};
  for (const Case& cs : cases) {
    if (!cs.stamp) {
      c.SetChangeCount(10);
      c.FailGetPage(second, srv::kErrPageOutOfDate, 4112);
    }
    VrtlReader r;
    r.Open(c, ref, kType);
    std::vector<uint8_t> buf(data.size());
    try {
      r.Read(buf.data(), buf.size());
      FAIL() << "read past a stale page";
    } catch (const srv::ServerError& e) {
      EXPECT_EQ(e.error_class(), srv::kErrPageOutOfDate);
      EXPECT_EQ(e.message_id(), 4096u);
    }
    r.Close();
    EXPECT_EQ(c.PagesHeld(), 0u);
  }
  c.SetChangeCount(10);
  EXPECT_EQ(ReadAll(c, ref), data);  // a fresh snapshot reads it
}

// ---- Chains whose links close a ring ----

struct HandSegment {
  std::optional<VrtlRef> prev, next;  // the links it carries
  std::vector<uint8_t> data;
};

// Writes segments into a page of stream type kType by hand: segment i in
// slot i, packed from the page end downwards.
void WriteVarPage(MemoryContainer& c, uint32_t page, const std::vector<HandSegment>& segments) {
  uint8_t* p = c.PeekPage(page);
  std::memset(p, 0, kPageBytes);
  sys::Put16(p, static_cast<uint16_t>(kVarPageKindBase + kType));
  sys::Put32(p + 12, kNotListed);
  uint32_t low = kPageBytes;
  for (size_t i = 0; i < segments.size(); ++i) {
    const HandSegment& seg = segments[i];
    std::vector<uint8_t> bytes;
    uint16_t word = kSlotInUse;
    for (const auto& [link, flag] : {std::pair{seg.prev, kSlotPrev}, std::pair{seg.next, kSlotNext}}) {
      if (!link) continue;
      uint8_t l[6];
      sys::Put32(l, link->page);
      sys::Put16(l + 4, static_cast<uint16_t>(link->slot));
      bytes.insert(bytes.end(), l, l + 6);
      word |= flag;
    }
    bytes.insert(bytes.end(), seg.data.begin(), seg.data.end());
    low -= static_cast<uint32_t>(bytes.size());
    std::memcpy(p + low, bytes.data(), bytes.size());
    sys::Put16(p + 20 + 2 * i, static_cast<uint16_t>(word | low));
  }
  sys::Put16(p + 16, static_cast<uint16_t>(segments.size()));
  sys::Put16(p + 18, static_cast<uint16_t>(low));
}

uint32_t TakePage(MemoryContainer& c) {
  return c.NewPage().page();
}

// Every reading loop follows links until the chain ends; a ring must end it
// with the damaged-page error instead of reading (or copying) for ever.
TEST(VrtlReader, AChainWhoseLinksCloseARingRaises) {
  enum Shape { kNextToItself, kTwoInARing, kPrevToItself };
  enum Read { kBlocks, kSkip, kVarints, kPages, kBackwards, kCopy };
  const std::vector<uint8_t> data = {'a', 'b', 'c'};
  for (Shape shape : {kNextToItself, kTwoInARing, kPrevToItself}) {
    for (Read read : {kBlocks, kSkip, kVarints, kPages, kBackwards, kCopy}) {
      const bool backwards = shape == kPrevToItself;
      if (backwards != (read == kBackwards)) continue;
      const std::string what = "shape " + std::to_string(shape) + ", read " + std::to_string(read);
      MemoryContainer c;
      const uint32_t page = TakePage(c);
      const VrtlRef self{page, 0}, other{page, 1};
      switch (shape) {
        case kNextToItself: WriteVarPage(c, page, {{std::nullopt, self, data}}); break;
        case kTwoInARing: WriteVarPage(c, page, {{std::nullopt, other, data}, {self, self, data}}); break;
        case kPrevToItself: WriteVarPage(c, page, {{self, std::nullopt, data}}); break;
      }
      const size_t in_use = c.PagesInUse();
      {
        VrtlReader r;
        r.Open(c, self, kType);
        uint8_t b;
        uint32_t v;
        std::vector<uint8_t> buffer(1 << 20);
        ExpectDamaged(
            [&] {
              switch (read) {
                case kBlocks: r.Read(buffer.data(), buffer.size()); break;
                case kSkip: r.Skip(buffer.size()); break;
                case kVarints:
                  for (int i = 0; i < 100000 && r.GetVarint(&v); ++i) {
                  }
                  break;
                case kPages:
                  for (int i = 0; i < 100000 && r.NextPage(); ++i) {
                  }
                  break;
                case kBackwards:
                  for (int i = 0; i < 100000 && r.GetPrevByte(&b); ++i) {
                  }
                  break;
                case kCopy: {
                  VrtlWriter w;
                  w.Create(c, kType);
                  w.CopyFrom(r, static_cast<uint32_t>(buffer.size()));
                  break;
                }
              }
            },
            what);
      }
      EXPECT_EQ(c.PagesHeld(), 0u) << what;
      EXPECT_EQ(c.PagesInUse(), in_use) << what;  // a copy given up leaves nothing behind
    }
  }
}

}  // namespace

}  // namespace kelto::store

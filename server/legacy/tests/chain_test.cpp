// Record chains, chain pages, streams and the number cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_chain.h"
#include "server/legacy/v3_header.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;

constexpr uint32_t kType = 1;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

std::vector<uint8_t> ReadAll(V3PageContainer& c, V3Location at) {
  V3Stream s;
  s.OpenRead(c, at, kType);
  std::vector<uint8_t> out, buf(1000);
  for (size_t n; (n = s.Read(buf)) != 0;) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  return out;
}

V3Location WriteStream(V3PageContainer& c, const std::vector<uint8_t>& data, size_t step = 700) {
  V3Stream s;
  s.OpenWrite(c, kType);
  for (size_t at = 0; at < data.size(); at += step) {
    s.Write({data.data() + at, std::min(step, data.size() - at)});
  }
  s.Flush();
  return s.location();
}

class V3ChainTest : public LegacyTest {};

TEST_F(V3ChainTest, PieceSizesOfOnePageAndTwo) {
  V3MemoryPageFile c;
  // 4074 bytes fill an empty page as one piece.
  auto full = Pattern(4074);
  V3Location one = WriteStream(c, full);
  V3PageRef ref;
  c.GetPage(kV3PageRead, one.page, ref);
  EXPECT_EQ(one.offset, kV3ChainHeader);
  EXPECT_EQ((ref.data[20] << 8 | ref.data[21]), kV3PieceInUse | 4074);
  EXPECT_EQ(sys::Get16(ref.data + 16), 0);
  ref.Release();
  EXPECT_EQ(ReadAll(c, one), full);
  // 4075 bytes: a first piece of 4068 and a last of 7.
  auto more = Pattern(4075, 9);
  V3Location two = WriteStream(c, more);
  V3ChainAccess access(c);
  V3PiecePos pos;
  ASSERT_TRUE(V3Chain_ReadFirst(access, two, pos, true));
  EXPECT_EQ(pos.data.size(), kV3FirstPieceData);
  ASSERT_TRUE(V3Chain_ReadNext(access, pos, true));
  EXPECT_EQ(pos.data.size(), 7u);
  EXPECT_FALSE(V3Chain_ReadNext(access, pos, true));
  EXPECT_EQ(ReadAll(c, two), more);
}

TEST_F(V3ChainTest, LongStreamsAndPlacementInFreeRoom) {
  V3MemoryPageFile c;
  std::mt19937 rng(5);
  std::vector<std::pair<V3Location, std::vector<uint8_t>>> chains;
  std::uniform_int_distribution<size_t> size(0, 20000);
  for (int i = 0; i < 60; ++i) {
    auto data = Pattern(i % 5 == 0 ? size(rng) % 300 : size(rng), static_cast<uint8_t>(i));
    chains.push_back({WriteStream(c, data, 1 + i * 37), data});
  }
  // Free every other chain, then write small ones into the room left.
  for (size_t i = 0; i < chains.size(); i += 2) {
    V3ChainAccess access(c);
    V3Chain_Free(access, kType, chains[i].first);
  }
  const uint32_t limit = c.PageLimit();
  for (size_t i = 0; i < chains.size(); i += 2) {
    chains[i].second = Pattern(200 + i, static_cast<uint8_t>(i + 100));
    chains[i].first = WriteStream(c, chains[i].second);
  }
  EXPECT_EQ(c.PageLimit(), limit);  // all of them went into pages already there
  for (auto& [at, data] : chains) EXPECT_EQ(ReadAll(c, at), data);
}

TEST_F(V3ChainTest, SlackByteAndFreeing) {
  V3MemoryPageFile c;
  V3ChainAccess access(c);
  // 100 bytes, then a 3000-byte piece leaves a free piece of 4074 - 102 - 3002 = 970.
  auto a = Pattern(100), b = Pattern(3000, 3);
  V3Location la = V3Chain_WriteSingle(access, kType, a);
  V3Location lb = V3Chain_WriteSingle(access, kType, b);
  ASSERT_EQ(la.page, lb.page);
  // Free the first: a free piece of 100 at 20; a datum of 99 takes it whole with the slack bit.
  V3Chain_Free(access, kType, la);
  auto s = Pattern(99, 7);
  V3Location ls = V3Chain_WriteSingle(access, kType, s);
  EXPECT_EQ(ls, (V3Location{la.page, 20}));
  V3PageRef ref;
  c.GetPage(kV3PageRead, ls.page, ref);
  EXPECT_EQ((ref.data[20] << 8 | ref.data[21]), kV3PieceInUse | kV3PieceSlack | 100);
  ref.Release();
  V3PiecePos pos;
  ASSERT_TRUE(V3Chain_ReadFirst(access, ls, pos, true));
  EXPECT_EQ(std::vector<uint8_t>(pos.data.begin(), pos.data.end()), s);
  pos.ref.Release();
  // Freeing one of two keeps the page listed; freeing the last gives it back.
  V3Chain_Free(access, kType, ls);
  EXPECT_EQ(c.Root(kV3RootChainBase + kType), lb.page);
  V3Chain_Free(access, kType, lb);
  V3PageRef fresh;
  c.NewPage(fresh);
  EXPECT_NE(fresh.page, lb.page);  // a listed page stays listed, not freed
  fresh.Release();
  // A page that was never listed and becomes wholly free goes back.
  V3MemoryPageFile d;
  V3ChainAccess da(d);
  V3Location big = V3Chain_WriteSingle(da, kType, Pattern(4000));
  EXPECT_EQ(d.Root(kV3RootChainBase + kType), 0u);  // 74 bytes left: not listed
  V3Chain_Free(da, kType, big);
  d.NewPage(fresh);
  EXPECT_EQ(fresh.page, big.page);
  fresh.Release();
}

TEST_F(V3ChainTest, UnflushedStreamIsDiscarded) {
  V3MemoryPageFile c;
  {
    V3Stream s;
    s.OpenWrite(c, kType);
    auto data = Pattern(20000);
    s.Write(data);
  }
  // Its pieces went back: new data reuses the pages.
  const uint32_t limit = c.PageLimit();
  WriteStream(c, Pattern(12000));
  EXPECT_EQ(c.PageLimit(), limit);
}

TEST_F(V3ChainTest, DamagedChainsAreReported) {
  V3MemoryPageFile c;
  V3Location at = WriteStream(c, Pattern(9000));
  V3ChainAccess access(c);
  V3PiecePos pos;
  ASSERT_TRUE(V3Chain_ReadFirst(access, at, pos, true));
  V3Location second = pos.forward;
  pos.ref.Release();
  struct Case {
    const char* what;
    uint32_t page;
    size_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"length past the page", at.page, at.offset, {0xCF, 0xFF}},
      {"forward link into the middle of a piece", at.page, at.offset + 2u + 4074 - 6,
       {static_cast<uint8_t>(second.page), static_cast<uint8_t>(second.page >> 8), 0, 0, 100, 0}},
      {"back link that names another piece", second.page, second.offset + 2u, {1, 0, 0, 0, 30, 0}},
      {"not a chain page", second.page, 6, {kV3PageLeaf, 0}},
  };
  for (const Case& k : cases) {
    c.OpenLevel();
    V3PageRef ref;
    c.GetPage(kV3PageWrite, k.page, ref);
    std::memcpy(ref.data + k.at, k.bytes.data(), k.bytes.size());
    ref.Release();
    auto e = Caught([&] { ReadAll(c, at); });
    EXPECT_EQ(e.message_id(), kMsgCorrupt) << k.what << " " << second.page << ":" << second.offset;
    c.CloseLevelDrop();
  }
  // A page newer than the accessor's snapshot: class 1, 4096.
  V3ChainAccess old(c);
  c.OpenLevel();
  {
    V3PageRef ref;
    c.GetPage(kV3PageWrite, at.page, ref);  // stamped with the new level
  }
  auto e = Caught([&] { V3Chain_ReadFirst(old, at, pos, true); });
  EXPECT_EQ(e.message_id(), kV3MsgPageOutOfDate);
  EXPECT_EQ(e.error_class(), srv::kErrGeneral);
}

TEST_F(V3ChainTest, PiecesThatLeaveAnOddByteAtThePageEndAreDamage) {
  // One piece of 4073 bytes from offset 20 ends at 4095: the page's last
  // byte cannot hold a piece header. Reading the chain needs nothing past its
  // piece; freeing it measures the whole page and must stop at that byte.
  V3MemoryPageFile c;
  V3PageRef ref;
  c.NewPage(ref);
  const uint32_t page = ref.page;
  sys::Put16(ref.data + 6, kV3PageChain);
  sys::Put32(ref.data + 8, kV3ChainUnlisted);
  ref.data[20] = static_cast<uint8_t>((kV3PieceInUse | 4073) >> 8);
  ref.data[21] = static_cast<uint8_t>(4073 & 0xFF);
  ref.Release();
  EXPECT_EQ(ReadAll(c, {page, 20}).size(), 4073u);
  V3ChainAccess access(c);
  EXPECT_EQ(Caught([&] { V3Chain_Free(access, kType, {page, 20}); }).message_id(), kMsgCorrupt);
}

TEST_F(V3ChainTest, CopiesOfChains) {
  V3MemoryPageFile a, b;
  auto data = Pattern(10000, 8);
  V3Location from = WriteStream(a, data);
  V3Location old = WriteStream(b, Pattern(5000, 2));
  V3Location copy = V3Stream_CopyChain(a, from, b, kType, old);
  EXPECT_EQ(ReadAll(b, copy), data);
  // The target's old chain went: its pages were reused by the copy.
  EXPECT_EQ(b.PageLimit(), 1u + 3);
  // Within one container the location is taken over; an empty source gives
  // an empty target.
  EXPECT_EQ(V3Stream_CopyChain(a, from, a, kType, {}), from);
  EXPECT_EQ(V3Stream_CopyChain(a, {}, b, kType, copy), V3Location{});
  // Part of a stream appended to another.
  V3Stream source;
  source.OpenRead(a, from, kType);
  source.Skip(100);
  V3Stream target;
  target.OpenWrite(b, kType);
  target.CopyFrom(source, 50);
  target.Flush();
  EXPECT_EQ(ReadAll(b, target.location()), std::vector<uint8_t>(data.begin() + 100, data.begin() + 150));
}

TEST_F(V3ChainTest, NumberCursor) {
  V3MemoryPageFile c;
  // The numbers 5, 8, 2 (nibbles 5; 8 0; 2): the value 5, then five more.
  V3Stream s;
  s.OpenWrite(c, kType);
  const uint8_t bytes[] = {0x85, 0x20};
  s.Write(bytes);
  s.Flush();
  V3NumberCursor read(s);
  uint16_t values[10];
  ASSERT_EQ(read.Values(values), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], 5) << i;
  EXPECT_EQ(values[6], kV3NoValue);
  // An empty value stream ends at once.
  V3Stream empty;
  empty.OpenRead(c, {}, kType);
  EXPECT_EQ(V3NumberCursor(empty).NextValue(), kV3NoValue);
  // Values written come back, runs and large values included.
  std::vector<uint16_t> in = {0, 1, 7, 8, 9, 9, 9, 9, 9, 9, 300, 300, 65000, 4, 4, 4, 2};
  V3Stream w;
  w.OpenWrite(c, kType);
  V3NumberCursor writer(w);
  for (uint16_t v : in) writer.PutValue(v);
  writer.Finish();
  V3NumberCursor reader(w);
  std::vector<uint16_t> out;
  for (uint16_t v; (v = reader.NextValue()) != kV3NoValue;) out.push_back(v);
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace kelto::legacy

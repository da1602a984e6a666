// Resource data streams: the packed coder's layers against known answers,
// round trips, and streams over a data file's chains with seeking.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_data_file.h"
#include "server/legacy/v3_file_container.h"
#include "server/legacy/v3_layout.h"
#include "server/legacy/v3_text_stream.h"

namespace kelto::legacy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pack(const Bytes& data, size_t piece = 0) {
  Bytes out;
  V3PackedEncoder encoder([&](const uint8_t* b, size_t n) { out.insert(out.end(), b, b + n); });
  if (piece == 0) piece = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += piece)
    encoder.Write(data.data() + at, std::min(piece, data.size() - at));
  encoder.Finish();
  return out;
}

Bytes Unpack(const Bytes& packed, size_t size) {
  size_t at = 0;
  V3PackedDecoder decoder([&](uint8_t* b, size_t n) {
    n = std::min(n, packed.size() - at);
    std::copy_n(packed.begin() + static_cast<long>(at), n, b);
    at += n;
    return n;
  });
  Bytes out(size + 16);
  out.resize(decoder.Read(out.data(), out.size()));
  return out;
}

// What the coder writes for symbols taken one by one from a fresh model:
// their ranks as nibble numbers, the last byte padded with 8.
class SymbolWriter {
 public:
  void Symbol(uint16_t s) {
    Number(model_.rank(s));
    model_.Update(s);
  }
  void Number(uint32_t value) {
    std::vector<uint8_t> digits{static_cast<uint8_t>(value & 7)};
    value >>= 3;
    while (value > 0) {
      --value;
      digits.push_back(static_cast<uint8_t>(value & 7));
      value >>= 3;
    }
    for (size_t i = digits.size(); i-- > 0;)
      Nibble(static_cast<uint8_t>(digits[i] | (i > 0 ? 8 : 0)));
  }
  Bytes Finish() {
    if (half_) Nibble(8);
    return out_;
  }

 private:
  void Nibble(uint8_t n) {
    if (!half_) {
      out_.push_back(static_cast<uint8_t>(n << 4));
    } else {
      out_.back() = static_cast<uint8_t>(out_.back() | n);
    }
    half_ = !half_;
  }
  V3RankModel model_;
  Bytes out_;
  bool half_ = false;
};

Bytes Literals(const Bytes& bytes) {
  SymbolWriter w;
  for (uint8_t b : bytes) w.Symbol(b);
  return w.Finish();
}

TEST(V3PackedTest, RunsOfEqualBytesAndTheRunByteItself) {
  // 1000 equal bytes: 172, the variable number for 1000, the byte.
  EXPECT_EQ(Pack(Bytes(1000, 'a')), Literals({172, 0x86, 0x68, 'a'}));
  EXPECT_EQ(Unpack(Pack(Bytes(1000, 'a')), 1000), Bytes(1000, 'a'));
  // The run byte once: 172 0.
  EXPECT_EQ(Pack({'x', 172, 'y'}), Literals({'x', 172, 0, 'y'}));
  EXPECT_EQ(Unpack(Literals({'x', 172, 0, 'y'}), 3), Bytes({'x', 172, 'y'}));
  // Short runs pass byte by byte; at the end a run of two is a run.
  EXPECT_EQ(Pack({'b', 'b', 'b', 'c', 'd', 'd'}), Literals({'b', 'b', 'b', 'c', 172, 2, 'd'}));
}

TEST(V3PackedTest, ACopyFromTheZeroFilledRing) {
  for (uint32_t distance : {1u, 500u, 976u}) {
    SymbolWriter w;
    w.Symbol(256);  // a copy of 4
    w.Number(distance);
    w.Symbol('z');
    EXPECT_EQ(Unpack(w.Finish(), 5), Bytes({0, 0, 0, 0, 'z'})) << distance;
  }
}

TEST(V3PackedTest, RoundTripsInAnyPieces) {
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "In the beginning was the word " + std::to_string(random() % 50) + ". ";
  Bytes noise(6000);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  Bytes mixed(3000, 172);
  for (size_t i = 0; i < mixed.size(); i += 7) mixed[i] = static_cast<uint8_t>(i);
  const Bytes cases[] = {
      Bytes(text.begin(), text.end()), noise, mixed, Bytes(), Bytes(70000, 0), Bytes{172}};
  for (const Bytes& data : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{333}}) {
      const Bytes packed = Pack(data, piece);
      EXPECT_EQ(Unpack(packed, data.size()), data) << data.size() << " in pieces of " << piece;
      if (&data == &cases[0]) EXPECT_LT(packed.size(), data.size() / 3);  // repeated text packs
    }
  }
}

class V3TextStreamTest : public LegacyTest {};

TEST_F(V3TextStreamTest, StreamsOverChainsReadSkipAndSeek) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "Line " + std::to_string(i) + " of the resource.\n";
  const Bytes data(text.begin(), text.end());
  const std::string path = Path("r.nfo");
  V3DataFile file;
  V3OpenOptions options;
  file.Open(path, kV3CreateExclusive, options);
  V3FileContainer container;
  container.Attach(file, "Writer", false);
  container.OpenLevel();
  for (bool packed : {false, true}) {
    V3TextStream out;
    out.OpenWrite(container, 1, packed);
    out.Write(data.data(), 1000);
    out.Write(data.data() + 1000, data.size() - 1000);
    const V3Location location = out.Finish();
    V3TextStream in;
    in.Open(container, location, 1, packed);
    Bytes whole(data.size() + 10);
    whole.resize(in.Read(whole.data(), whole.size()));  // fewer at the end
    EXPECT_EQ(whole, data) << packed;
    // Backward seeks restart decoding and give the same bytes.
    EXPECT_EQ(in.Seek(5000, 0), 5000u);
    Bytes piece(100);
    ASSERT_EQ(in.Read(piece.data(), 100), 100u);
    EXPECT_EQ(piece, Bytes(data.begin() + 5000, data.begin() + 5100));
    EXPECT_EQ(in.Seek(-5050, 1), 50u);
    ASSERT_EQ(in.Read(piece.data(), 100), 100u);
    EXPECT_EQ(piece, Bytes(data.begin() + 50, data.begin() + 150));
    // The end mark of a stream opened for reading is 0: origin 2 is the start.
    EXPECT_EQ(in.Seek(0, 2), 0u);
    EXPECT_EQ(in.Skip(10), 10u);
    ASSERT_EQ(in.Read(piece.data(), 5), 5u);
    EXPECT_EQ(std::string(piece.begin(), piece.begin() + 5), text.substr(10, 5));
  }
  container.CloseLevelKeep();
}

}  // namespace
}  // namespace kelto::legacy

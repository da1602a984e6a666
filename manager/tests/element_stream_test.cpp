/*
 * Tests the manager's element stream calls and its packing of record identifiers by running them
 * against buffers in memory. ByteSink gathers what a writer emits and ByteReader feeds such bytes
 * back in pieces, so text encoded by Encode can be decoded through Collect and compared with the
 * original. The same two helpers produce the failures, a stream cut short and a sink that refuses,
 * whose result codes and error texts are then checked. Only the failure tests start the manager.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "manager/tests/manager_fixture.h"

namespace kelto::mgr {
namespace {

struct ByteSink {
  // Must stay the first member: Write is handed only this member's address and casts it back to
  // the whole ByteSink.
  NfoFifSink sink{&ByteSink::Write};
  std::vector<uint8_t> bytes;
  bool refuse = false;
  static int Write(NfoFifSink* s, const uint8_t* data, int32_t count) {
    auto* self = reinterpret_cast<ByteSink*>(s);
    if (self->refuse) return 0;
    self->bytes.insert(self->bytes.end(), data, data + count);
    return 1;
  }
};

// Hands the bytes out in pieces no larger than `piece` (the manager always
// asks for 1024).
struct ByteReader {
  NfoFifReader reader{&ByteReader::Read};
  std::vector<uint8_t> bytes;
  size_t at = 0;
  size_t piece = 1024;
  static int32_t Read(NfoFifReader* r, uint8_t* buffer, int32_t size) {
    auto* self = reinterpret_cast<ByteReader*>(r);
    // The smallest of the three limits wins: 3100 bytes go out as 1024, 1024, 1024 and 28, and
    // every later call returns 0.
    size_t n = std::min({size_t(size), self->piece, self->bytes.size() - self->at});
    std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    return int32_t(n);
  }
};

int Collect(void* out, int32_t code, intptr_t ptr, intptr_t len) {
  auto& lines = *static_cast<std::vector<std::string>*>(out);
  std::string line = std::to_string(code);
  // The text's length comes from len, not from a terminator. Other codes leave just their number,
  // so a paragraph end is recorded as "9".
  if (code == text::kFifText)
    line += ":" + std::string(reinterpret_cast<const char*>(ptr), size_t(len));
  lines.push_back(line);
  return 1;
}

std::vector<uint8_t> Encode(const std::vector<std::string>& paragraphs) {
  ByteSink sink;
  NfoFifWriter* writer = nullptr;
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(Nfo_BeginWriteFif(&sink.sink, &writer), 0);
  for (const std::string& p : paragraphs) {
    EXPECT_EQ(Nfo_WriteFif(writer, text::kFifText, reinterpret_cast<intptr_t>(p.data()),
                           intptr_t(p.size())),
              0);
    EXPECT_EQ(Nfo_WriteFif(writer, text::kFifParaEnd, 0, 0), 0);
  }
  // Ended before the bytes are taken, as the encoder may still hold some back.
  Nfo_EndWriteFif(writer);
  return sink.bytes;
}

TEST(ManagerElementStreams, WrittenTextReadsBack) {
  // Long enough that the text crosses several 1024-byte pieces of the reader.
  std::vector<std::string> paragraphs = {"First paragraph.", std::string(3000, 'x'), "Last."};
  ByteReader reader;
  reader.bytes = Encode(paragraphs);
  ASSERT_GT(reader.bytes.size(), 2048u);
  std::vector<std::string> lines;
  ASSERT_EQ(Nfo_ReadFif(&reader.reader, &Collect, &lines), 0) << Nfo_GetErrorA();
  // Text comes back in runs of at most 512 bytes, each paragraph whole.
  std::vector<std::string> back(1);
  for (const std::string& line : lines) {
    if (line == "9") {
      back.emplace_back();
    } else {
      ASSERT_EQ(line.substr(0, 2), "6:");
      EXPECT_LE(line.size() - 2, 512u);
      back.back() += line.substr(2);
    }
  }
  // Each paragraph end opens a new string, so three paragraphs leave four strings, the last of
  // them empty.
  back.pop_back();
  EXPECT_EQ(back, paragraphs);
}

// The texts of failures come from the messages that Nfo_Initialize opens.
class ManagerElementStreamsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    RegisterLocalPlug();
    // If this fails, the test body is skipped but TearDown still runs.
    ASSERT_EQ(Nfo_Initialize(0), 0) << Nfo_GetErrorA();
  }
  void TearDown() override {
    Nfo_Terminate();
    ManagerTest::TearDown();
  }
};

TEST_F(ManagerElementStreamsTest, CodecFailuresBecomeTheResultAndTheLastError) {
  // A field switch cut off inside its identifier.
  ByteSink sink;
  NfoFifWriter* writer = nullptr;
  ASSERT_EQ(Nfo_BeginWriteFif(&sink.sink, &writer), 0);
  const tagNFOID field = {{0x12345, 0x6789A, 7, 9}};
  ASSERT_EQ(Nfo_WriteFif(writer, text::kFifField, 1, reinterpret_cast<intptr_t>(&field)), 0);
  Nfo_EndWriteFif(writer);
  ByteReader cut;
  cut.bytes.assign(sink.bytes.begin(), sink.bytes.end() - 2);
  std::vector<std::string> lines;
  EXPECT_EQ(Nfo_ReadFif(&cut.reader, &Collect, &lines), 1);
  EXPECT_TRUE(std::string(Nfo_GetErrorA()).starts_with("Invalid fif was read from the infobase."))
      << Nfo_GetErrorA();

  ByteSink refusing;
  refusing.refuse = true;
  ASSERT_EQ(Nfo_BeginWriteFif(&refusing.sink, &writer), 0);
  std::string big(600, 'y');  // more than the encoder holds back
  EXPECT_EQ(Nfo_WriteFif(writer, text::kFifText, reinterpret_cast<intptr_t>(big.data()),
                         intptr_t(big.size())),
            1);
  EXPECT_TRUE(std::string(Nfo_GetErrorA()).starts_with("Current operation has been canceled."))
      << Nfo_GetErrorA();
  Nfo_EndWriteFif(writer);

  // A null reader or sink is answered with an error result.
  EXPECT_EQ(Nfo_ReadFif(nullptr, &Collect, &lines), 1);
  EXPECT_EQ(Nfo_BeginWriteFif(nullptr, &writer), 1);
}

TEST(ManagerElementStreams, CompressedIdentifiersRoundTrip) {
  const tagNFOID ids[] = {{{0, 0, 0, 0}}, {{1, 2, 3, 4}}, {{2113663, 2113664, 0xFFFFFFFF, 127}}};
  for (const tagNFOID& id : ids) {
    uint8_t packed[32];
    uint8_t* end = Nfo_CompressID(packed, &id);
    ASSERT_GE(end - packed, 1);
    ASSERT_LE(end - packed, 17);
    tagNFOID back{};
    // Ending at the same address shows that unpacking consumed exactly the bytes that packing
    // wrote.
    EXPECT_EQ(Nfo_DecompressID(packed, &back), end);
    EXPECT_EQ(back, id);
  }
}

}  // namespace
}  // namespace kelto::mgr

// Compressed text streams: round trips in every mode over the buffer's edge,
// the mode-2 marker against the coder's own output, the trial compression
// and the uncompressed switch, damaged streams, the preset, and many records
// through a commit and a reopen of a real file.
#include "server/store/text_stream.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_module.h"
#include "lib/srvutil/server_msg.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/module.h"
#include "server/store/child_container.h"
#include "server/store/infobase_container.h"
#include "server/store/language_module.h"
#include "server/store/memory_container.h"
#include "server/store/tests/store_file_fixture.h"
#include "testing/server_state_scope.h"
#include "testing/thread_messages.h"

namespace kelto::store {
namespace {

using compress::CompressionType;
using Data = std::vector<uint8_t>;

constexpr int kType = 0;  // record text

// English-like text: words drawn from a small vocabulary, with punctuation.
Data Prose(size_t n, uint32_t seed) {
  static const char* const kWords[] = {
      "the",    "infobase", "record", "of",      "and",    "text",    "search", "a",      "to",
      "in",     "query",    "is",     "stored",  "with",   "level",   "field",  "that",   "for",
      "page",   "heading",  "user",   "shadow",  "index",  "server",  "on",     "it",     "each",
      "binder", "words",    "when",   "group",   "view",   "changes", "saved",  "quick",  "brown"};
  std::mt19937 rng(seed);
  Data out;
  while (out.size() < n) {
    std::string_view w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
    const uint32_t r = rng() % 16;
    out.push_back(r == 0 ? '.' : r == 1 ? ',' : ' ');
    if (r == 0) out.push_back(' ');
  }
  out.resize(n);
  return out;
}

Data Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Data out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Data Implode(const Data& data, CompressionType type) {
  Data out;
  EXPECT_EQ(compress::Implode(data, {type, compress::DictionarySize::k4096}, out), compress::CompressError::kOk);
  return out;
}

Data Stored(Container& c, VrtlRef ref, int type = kType) {
  VrtlReader r;
  r.Open(c, ref, type);
  Data out;
  uint8_t buf[1500];
  while (size_t n = r.Read(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
  return out;
}

VrtlRef StoreRaw(Container& c, const Data& bytes, int type = kType) {
  VrtlWriter w;
  w.Create(c, type);
  w.Write(bytes.data(), bytes.size());
  return w.Close();
}

// A preset of the infobase: English text, and its compressed form.
struct Preset {
  Data text = Prose(kPresetBytes, 99);
  Data compressed = Preset_Compress(text);
};

const Preset& ThePreset() {
  static const Preset p;
  return p;
}

struct Written {
  VrtlRef ref;
  int mode;
  uint8_t marker;
};

// Writes in pieces of `piece` bytes.
Written Write(Container& c, int mode, const Data& text, size_t piece = 1000,
              CompressionType type = CompressionType::kAscii,
              std::span<const uint8_t> compressed = ThePreset().compressed) {
  CompressedTextWriter w;
  w.Open(c, kType, mode, ThePreset().text, compressed);
  for (size_t at = 0; at < text.size(); at += piece) {
    w.Write(text.data() + at, std::min(piece, text.size() - at));
  }
  const VrtlRef ref = w.Close(type);
  EXPECT_EQ(ref.page, w.ref().page);
  return {ref, w.mode(), w.marker()};
}

// Reads in pieces of `piece` bytes.
Data Read(Container& c, const Written& w, size_t piece = 777,
           std::span<const uint8_t> compressed = ThePreset().compressed) {
  CompressedTextReader r;
  r.Open(c, w.ref, kType, w.mode, compressed);
  Data out;
  std::vector<uint8_t> buf(piece);
  while (size_t n = r.Read(buf.data(), buf.size())) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

// Raises unless `f` fails with class 1, message `message`.
template <class F>
void ExpectError(F f, uint32_t message, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrGeneral) << what << ": " << e.text();
    EXPECT_EQ(e.message_id(), message) << what << ": " << e.text();
  }
}

TEST(TextStreamTest, EveryModeGivesTheTextBackAcrossTheBufferEdge) {
  for (int mode : {0, 1, 2}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{4095}, size_t{4096},
                        size_t{4097}, size_t{8193}, size_t{30001}}) {
      for (size_t piece : {size_t{1}, size_t{4096}, size_t{5000}}) {
        if (piece == 1 && size > 8193) continue;
        MemoryContainer c;
        Vrtl_DeleteStream(c, StoreRaw(c, {1}), kType);  // the free-space directory stays
        const size_t directory = c.PagesInUse();
        const Data text = Prose(size, static_cast<uint32_t>(size));
        const Written w = Write(c, mode, text, piece);
        const std::string what = "mode " + std::to_string(mode) + " size " + std::to_string(size) + " piece " +
                                 std::to_string(piece);
        EXPECT_EQ(w.mode, mode) << what;
        EXPECT_EQ(Read(c, w, piece), text) << what;
        if (mode == 0) {
          EXPECT_EQ(Stored(c, w.ref), text) << what;
        } else if (mode == 1) {
          EXPECT_EQ(Stored(c, w.ref), Implode(text, CompressionType::kAscii)) << what;
        }
        // Nothing but the stream is left: overflow streams of the writer and
        // of the readers are deleted, and their levels ended.
        Vrtl_DeleteStream(c, w.ref, kType);
        EXPECT_EQ(c.PagesInUse(), directory) << what;
        EXPECT_EQ(c.level_count(), 0u) << what;
      }
    }
  }
}

TEST(TextStreamTest, EmptyTextInModeOneIsTheKitsOutputForEmptyInput) {
  MemoryContainer c;
  const Written w = Write(c, 1, {}, 1, CompressionType::kBinary);
  EXPECT_EQ(Stored(c, w.ref), Implode({}, CompressionType::kBinary));
  CompressedTextReader r;
  r.Open(c, w.ref, kType, 1);
  uint8_t b;
  EXPECT_EQ(r.Read(&b, 1), 0u);
  EXPECT_EQ(r.Skip(10), 0u);
}

TEST(TextStreamTest, OverflowStreamBeginsAfter4096BytesInTheScratchContainer) {
  MemoryContainer c, scratch;
  c.set_scratch(&scratch);
  Vrtl_DeleteStream(scratch, StoreRaw(scratch, {1}), kType);  // the free-space directory stays
  for (size_t size : {size_t{4096}, size_t{4097}}) {
    const Data text = Prose(size, 5);
    CompressedTextWriter w;
    w.Open(c, kType, 1);
    w.Write(text.data(), text.size());
    // The overflow stream's change is begun on the scratch container.
    EXPECT_EQ(scratch.level_count(), size > 4096 ? 1u : 0u) << size;
    const Written written{w.Close(CompressionType::kAscii), w.mode(), w.marker()};
    EXPECT_EQ(scratch.level_count(), 0u);
    EXPECT_EQ(scratch.PagesInUse(), 1u);
    EXPECT_EQ(Read(c, written), text);
    EXPECT_EQ(scratch.PagesInUse(), 1u);
    EXPECT_EQ(scratch.level_count(), 0u);
    Vrtl_DeleteStream(c, written.ref, kType);
  }
}

TEST(TextStreamTest, SkipStopsAtTheEndAndReadGoesOnAfterASkip) {
  for (int mode : {0, 1, 2}) {
    MemoryContainer c;
    const Data text = Prose(10000, 3);
    const Written w = Write(c, mode, text);
    CompressedTextReader r;
    r.Open(c, w.ref, kType, w.mode, ThePreset().compressed);
    EXPECT_EQ(r.Skip(4000), 4000u);
    uint8_t buf[200];
    ASSERT_EQ(r.Read(buf, sizeof buf), sizeof buf);  // across the buffer's end
    EXPECT_TRUE(std::equal(buf, buf + sizeof buf, text.begin() + 4000)) << mode;
    EXPECT_EQ(r.Skip(100000), 10000u - 4200u) << mode;
    EXPECT_EQ(r.Skip(1), 0u);
    EXPECT_EQ(r.Read(buf, 1), 0u);
  }
}

// The stored form of mode 2, worked out from the coder's own outputs: the
// marker is L minus the first position where the output over (preset +
// text) and the compressed preset differ, and the output goes on from there.
Data ExpectedModeTwo(const Data& text, std::span<const uint8_t> compressed, int* marker) {
  Data input = ThePreset().text;
  input.insert(input.end(), text.begin(), text.end());
  const Data out = Implode(input, CompressionType::kAscii);
  const size_t length = compressed.size();
  size_t i = 0;
  while (i < length && i < out.size() && out[i] == compressed[i]) ++i;
  *marker = static_cast<int>(length - i);
  Data stored{static_cast<uint8_t>(length - i)};
  stored.insert(stored.end(), out.begin() + static_cast<std::ptrdiff_t>(i), out.end());
  return stored;
}

TEST(TextStreamTest, ModeTwoStoresTheMarkerAndTheOutputFromTheFirstDifference) {
  int deepest = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    MemoryContainer c;
    const Data text = seed % 2 ? Prose(seed * 37, seed) : Noise(seed * 11, seed);
    const Written w = Write(c, 2, text);
    int marker = -1;
    const Data expected = ExpectedModeTwo(text, ThePreset().compressed, &marker);
    ASSERT_EQ(w.mode, 2) << seed;
    EXPECT_EQ(w.marker, marker) << seed;
    EXPECT_EQ(Stored(c, w.ref), expected) << seed;
    EXPECT_EQ(Read(c, w), text) << seed;
    deepest = std::max(deepest, marker);
  }
  EXPECT_GT(deepest, 0);
}

TEST(TextStreamTest, ModeTwoFindsADifferenceFarBeforeTheEndOfTheCompressedPreset) {
  // The compressed preset that the infobase hands out differs from the
  // coder's output over the preset, as far back as a caller's copy may:
  // every position counts, however far from L it lies, up to a marker of
  // 255; beyond it the text goes in mode 1.
  const Data text = Prose(300, 8);
  const Data& good = ThePreset().compressed;
  const size_t length = good.size();
  for (size_t back : {size_t{60}, size_t{200}, size_t{255}, size_t{256}, size_t{700}}) {
    ASSERT_LT(back, length);
    Data altered = good;
    altered[length - back] ^= 0x5A;
    MemoryContainer c;
    const Written w = Write(c, 2, text, 1000, CompressionType::kAscii, altered);
    const std::string what = "difference " + std::to_string(back) + " before L";
    if (back <= 255) {
      EXPECT_EQ(w.mode, 2) << what;
      EXPECT_EQ(w.marker, back) << what;
      int marker = 0;
      EXPECT_EQ(Stored(c, w.ref), ExpectedModeTwo(text, altered, &marker)) << what;
    } else {
      EXPECT_EQ(w.mode, 1) << what;
      EXPECT_EQ(Stored(c, w.ref), Implode(text, CompressionType::kAscii)) << what;
    }
    EXPECT_EQ(Read(c, w, 777, altered), text) << what;
  }
}

TEST(TextStreamTest, ModeTwoOutputEndingInsideTheCompressedPresetIsMarkedAtItsEnd) {
  // An empty text gives exactly the compressed preset: marker 0 and nothing
  // after it. Handed a compressed preset 10 bytes longer, the output ends
  // while it still agrees: the marker counts the bytes it never reached.
  Data longer = ThePreset().compressed;
  longer.insert(longer.end(), 10, 0xEE);
  for (const Data* cp : {&ThePreset().compressed, static_cast<const Data*>(&longer)}) {
    MemoryContainer c;
    const Written w = Write(c, 2, {}, 1000, CompressionType::kAscii, *cp);
    const uint8_t marker = cp == &longer ? 10 : 0;
    EXPECT_EQ(w.mode, 2);
    EXPECT_EQ(w.marker, marker);
    EXPECT_EQ(Stored(c, w.ref), Data{marker});
    EXPECT_EQ(Read(c, w, 777, *cp), Data{});
  }
}

TEST(TextStreamTest, AWriterDestroyedBeforeItsCloseLeavesNothing) {
  for (int mode : {0, 1, 2}) {
    MemoryContainer c, scratch;
    c.set_scratch(&scratch);
    Vrtl_DeleteStream(c, StoreRaw(c, {1}), kType);  // the free-space directories stay
    Vrtl_DeleteStream(scratch, StoreRaw(scratch, {1}), kType);
    {
      CompressedTextWriter w;
      w.Open(c, kType, mode, ThePreset().text, ThePreset().compressed);
      const Data text = Prose(20000, 1);
      w.Write(text.data(), text.size());
    }
    EXPECT_EQ(c.PagesInUse(), 1u) << mode;
    EXPECT_EQ(scratch.PagesInUse(), 1u) << mode;
    EXPECT_EQ(scratch.level_count(), 0u) << mode;
  }
}

TEST(TextStreamTest, AWriterRefusesWritesBeforeItsOpenAndAfterItsClose) {
  const Data text = Prose(5000, 11);
  for (int mode : {0, 1, 2}) {
    MemoryContainer c;
    CompressedTextWriter never_opened;
    ExpectError([&] { never_opened.Write(text.data(), 10); }, 1033,
                "before open, mode " + std::to_string(mode));
    CompressedTextWriter w;
    w.Open(c, kType, mode, ThePreset().text, ThePreset().compressed);
    w.Write(text.data(), text.size());
    const Written written{w.Close(CompressionType::kAscii), w.mode(), w.marker()};
    const Data stored = Stored(c, written.ref);
    ExpectError([&] { w.Write(text.data(), 10); }, 1033,
                "after close, mode " + std::to_string(mode));
    ExpectError([&] { w.Write(text.data(), 0); }, 1033,
                "nothing after close, mode " + std::to_string(mode));
    EXPECT_EQ(Stored(c, written.ref), stored) << mode;
    EXPECT_EQ(Read(c, written), text) << mode;
  }
}

TEST(TextStreamTest, ModeTwoTextIdenticalToThePresetIsStoredShort) {
  MemoryContainer c;
  const Data& text = ThePreset().text;
  const Written w = Write(c, 2, text);
  ASSERT_EQ(w.mode, 2);
  const Data stored = Stored(c, w.ref);
  EXPECT_EQ(stored[0], w.marker);
  EXPECT_LT(stored.size(), 40u);
  EXPECT_EQ(Read(c, w), text);
}

TEST(TextStreamTest, ModeTwoUsesThePresetsCompressionTypeWhateverTheCloseAsks) {
  MemoryContainer c;
  const Data text = Prose(500, 4);
  const Written binary = Write(c, 2, text, 1000, CompressionType::kBinary);
  const Written ascii = Write(c, 2, text, 1000, CompressionType::kAscii);
  EXPECT_EQ(binary.mode, 2);
  EXPECT_EQ(Stored(c, binary.ref), Stored(c, ascii.ref));
  EXPECT_EQ(Read(c, binary), text);
}

TEST(TextStreamTest, ModeTwoWithoutAPresetIsModeOne) {
  MemoryContainer c;
  const Data text = Prose(500, 4);
  CompressedTextWriter w;
  w.Open(c, kType, 2);
  w.Write(text.data(), text.size());
  const VrtlRef ref = w.Close(CompressionType::kAscii);
  EXPECT_EQ(w.mode(), 1);
  EXPECT_EQ(Stored(c, ref), Implode(text, CompressionType::kAscii));
}

TEST(TextStreamTest, MeasureComparesTheFirst4096BytesAloneAndLeavesThemAsTheyWere) {
  MemoryContainer c;
  CompressedTextWriter w;
  w.Open(c, kType, 2, ThePreset().text, ThePreset().compressed);
  EXPECT_EQ(w.Measure(CompressionType::kBinary), 1.0);  // nothing buffered
  const Data text = Prose(9000, 6);
  w.Write(text.data(), text.size());
  const double ratio = w.Measure(CompressionType::kBinary);
  const Data head(text.begin(), text.begin() + 4096);
  EXPECT_DOUBLE_EQ(ratio, static_cast<double>(Implode(head, CompressionType::kBinary).size()) / 4096.0);
  EXPECT_EQ(w.Measure(CompressionType::kBinary), ratio);
  const Written written{w.Close(CompressionType::kAscii), w.mode(), w.marker()};
  EXPECT_EQ(Read(c, written), text);

  CompressedTextWriter stored;
  stored.Open(c, kType, 0);
  stored.Write(text.data(), 100);
  EXPECT_EQ(stored.Measure(CompressionType::kBinary), 1.0);  // mode 0
}

// The bounded trial that decides the store-plain rule gives Measure's answer
// for every ratio, also at the measured ratio itself and at its neighbours,
// where an output bound one byte off would answer wrongly.
TEST(TextStreamTest, MeasureReachesAnswersAsMeasure) {
  MemoryContainer c, scratch;
  c.set_scratch(&scratch);
  Data mixed = Prose(3000, 3);
  const Data noise = Noise(1500, 3);
  mixed.insert(mixed.begin() + 1000, noise.begin(), noise.end());
  const Data texts[] = {Prose(40, 1), Prose(150, 2), Prose(333, 3), Noise(200, 4), mixed, Prose(7000, 5)};
  for (const Data& text : texts) {
    for (int mode : {1, 2}) {
      for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
        CompressedTextWriter w;
        w.Open(c, kType, mode, ThePreset().text, ThePreset().compressed);
        w.Write(text.data(), text.size());
        const double ratio = w.Measure(type);
        for (double asked : {ratio, std::nextafter(ratio, 0.0), std::nextafter(ratio, 2.0), 0.8, 0.0}) {
          EXPECT_EQ(w.MeasureReaches(type, asked), ratio >= asked)
              << text.size() << " bytes, mode " << mode << ", ratio " << ratio << ", asked " << asked;
        }
        const Written written{w.Close(CompressionType::kAscii), w.mode(), w.marker()};
        EXPECT_EQ(Read(c, written), text);
      }
    }
  }
}

TEST(TextStreamTest, CloseStoredKeepsTheBufferAndTheOverflowUncompressed) {
  MemoryContainer c;
  for (size_t size : {size_t{0}, size_t{4096}, size_t{12000}}) {
    const Data text = Noise(size, 2);
    CompressedTextWriter w;
    w.Open(c, kType, 1);
    w.Write(text.data(), text.size());
    w.CloseStored();
    EXPECT_EQ(w.mode(), 0);
    const Data more = Noise(50, 3);
    w.Write(more.data(), more.size());  // straight into the stream now
    const Written written{w.Close(CompressionType::kAscii), w.mode(), w.marker()};
    Data all = text;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(Stored(c, written.ref), all) << size;
    EXPECT_EQ(Read(c, written), all) << size;
  }
}

TEST(TextStreamTest, RecordTextIsStoredUncompressedWhenItsTrialReachesFourFifths) {
  struct Case {
    const char* what;
    Data text;
    int mode;      // the infobase's setting
    int expected;  // the record's mode
  };
  Data repetitive;
  while (repetitive.size() < 6000) {
    const std::string_view line = "the record text repeats itself. ";
    repetitive.insert(repetitive.end(), line.begin(), line.end());
  }
  // Incompressible at first and compressible later: the trial looks at the
  // first 4096 bytes only.
  Data noise_then_prose = Noise(4096, 1);
  const Data prose = Prose(60000, 1);
  noise_then_prose.insert(noise_then_prose.end(), prose.begin(), prose.end());
  const Case cases[] = {
      {"noise, mode 1", Noise(6000, 9), 1, 0},
      {"noise, mode 2", Noise(6000, 9), 2, 0},
      {"short noise, measured at its end", Noise(300, 9), 2, 0},
      {"repetitive, mode 1", repetitive, 1, 1},
      {"repetitive, mode 2", repetitive, 2, 2},
      {"short prose, measured at its end", Prose(600, 2), 1, 1},
      {"noise, then prose", noise_then_prose, 1, 0},
      {"empty", {}, 2, 0},
      {"setting off", repetitive, 0, 0},
  };
  for (const Case& k : cases) {
    MemoryContainer c;
    RecordTextWriter w;
    w.Open(c, kType, k.mode, ThePreset().text, ThePreset().compressed);
    for (size_t at = 0; at < k.text.size(); at += 1000) {
      w.Write(k.text.data() + at, std::min<size_t>(1000, k.text.size() - at));
    }
    const Written written{w.Close(), w.mode(), w.writer().marker()};
    EXPECT_EQ(written.mode, k.expected) << k.what;
    if (k.expected == 0) {
      EXPECT_EQ(Stored(c, written.ref), k.text) << k.what;
    }
    EXPECT_EQ(Read(c, written), k.text) << k.what;
  }
}

TEST(TextStreamTest, DamagedStreamsAreRefusedAndLeaveNothingBehind) {
  MemoryContainer c, scratch;
  c.set_scratch(&scratch);
  const Data& cp = ThePreset().compressed;
  const Data short_cp(cp.begin(), cp.begin() + 10);  // a compressed preset shorter than a marker
  Data cut = Implode(Prose(20000, 1), CompressionType::kAscii);
  cut.resize(cut.size() - 10);  // expands past the buffer, then ends inside a code
  Data garbage = Noise(3000, 4);
  garbage[0] = 7;  // no compression type
  const Data tiny = Implode(Prose(100, 1), CompressionType::kAscii);
  // Marker 10 with a 10-byte compressed preset feeds none of it: the
  // expansion is 100 bytes, short of the 2048 of the preset to drop.
  Data without_preset{10};
  without_preset.insert(without_preset.end(), tiny.begin(), tiny.end());
  struct Case {
    const char* what;
    Data stored;
    int mode;
    const Data* preset;
  };
  const Case cases[] = {
      {"mode 1, garbage", garbage, 1, &cp},
      {"mode 1, cut short", cut, 1, &cp},
      {"mode 1, empty stream", {}, 1, &cp},
      {"mode 2, no marker", {}, 2, &cp},
      {"mode 2, marker beyond L", {11, 1, 2, 3}, 2, &short_cp},
      {"mode 2, shorter than the preset", without_preset, 2, &short_cp},
      {"mode 2 without a compressed preset", tiny, 2, nullptr},
      {"mode 3", tiny, 3, &cp},
      {"mode -1", tiny, -1, &cp},
  };
  for (const Case& k : cases) {
    const VrtlRef ref = k.stored.empty() ? VrtlRef{} : StoreRaw(c, k.stored);
    ExpectError(
        [&] {
          CompressedTextReader r;
          r.Open(c, ref, kType, k.mode, k.preset ? std::span<const uint8_t>(*k.preset) : std::span<const uint8_t>());
        },
        4162, k.what);
    EXPECT_EQ(scratch.PagesInUse(), 0u) << k.what;
    EXPECT_EQ(scratch.level_count(), 0u) << k.what;
  }
}

// One reader opened stream after stream, as the index update reads record
// texts: texts of every mode and size laid one after another (short ones
// share pages, long ones overflow the buffer), damaged streams between them,
// read in order and out of order, through OpenNext and Open. Each reads as a
// fresh reader reads it, a damaged one is refused and the next reads right,
// and once closed the reader holds no page, no overflow stream and no level.
TEST(TextStreamTest, OneReaderOpenedAgainAndAgainReadsEachStreamAsAFreshOneDoes) {
  MemoryContainer c, scratch;
  c.set_scratch(&scratch);
  Vrtl_DeleteStream(scratch, StoreRaw(scratch, {1}), kType);  // the free-space directory stays
  struct Stored {
    Written w;
    Data text;  // empty with `damaged`
    bool damaged = false;
  };
  std::vector<Stored> all;
  std::mt19937 rng(5);
  const size_t sizes[] = {0, 1, 60, 130, 300, 900, 4096, 4097, 9000};
  for (int i = 0; i < 60; ++i) {
    if (i % 11 == 4) {
      Data cut = Implode(Prose(200 + rng() % 2000, static_cast<uint32_t>(i)), CompressionType::kAscii);
      cut.resize(cut.size() / 2);  // ends inside its codes
      all.push_back({{StoreRaw(c, cut), 1, 255}, {}, true});
      continue;
    }
    const Data text = Prose(sizes[rng() % std::size(sizes)], static_cast<uint32_t>(100 + i));
    all.push_back({Write(c, i % 3, text, 1000, CompressionType::kAscii), text, false});
  }
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), size_t{0});
  for (int k = 0; k < 30; ++k) order.push_back(rng() % all.size());
  CompressedTextReader r;
  for (size_t k = 0; k < order.size(); ++k) {
    const Stored& s = all[order[k]];
    const std::string what = "stream " + std::to_string(order[k]) + " at " + std::to_string(k);
    const auto open = [&] {
      if (k % 7 == 6) {
        r.Open(c, s.w.ref, kType, s.w.mode, ThePreset().compressed);
      } else {
        r.OpenNext(c, s.w.ref, kType, s.w.mode, ThePreset().compressed);
      }
    };
    if (s.damaged) {
      ExpectError(open, 4162, what);
      EXPECT_EQ(r.Read(nullptr, 0), 0u);
    } else {
      open();
      Data got;
      uint8_t buf[700];
      while (size_t n = r.Read(buf, sizeof buf)) got.insert(got.end(), buf, buf + n);
      EXPECT_EQ(got, s.text) << what;
      EXPECT_EQ(r.Skip(1), 0u) << what;
    }
    EXPECT_LE(c.PagesHeld(), 1u) << what;
    EXPECT_EQ(scratch.level_count(), 0u) << what;
  }
  r.Close();
  EXPECT_EQ(c.PagesHeld(), 0u);
  EXPECT_EQ(scratch.PagesInUse(), 1u);
  EXPECT_EQ(scratch.PagesHeld(), 0u);
  EXPECT_EQ(r.Read(nullptr, 0), 0u);
}

TEST(TextStreamTest, AnErrorReadingTheStreamPassesOnAsItWas) {
  MemoryContainer c(false), scratch;
  c.set_scratch(&scratch);
  Vrtl_DeleteStream(scratch, StoreRaw(scratch, {1}), kType);  // the free-space directory stays
  const Data text = Noise(20000, 1);
  const Written w = Write(c, 1, text);
  c.FailGetPage(w.ref.page == 1 ? 2 : 1, srv::kErrPageOutOfDate, 4096);
  try {
    Read(c, w);
    ADD_FAILURE() << "no error";
  } catch (const srv::ServerError& e) {
    EXPECT_EQ(e.error_class(), srv::kErrPageOutOfDate);
  }
  EXPECT_EQ(scratch.PagesInUse(), 1u);
  EXPECT_EQ(scratch.level_count(), 0u);
  EXPECT_EQ(Read(c, w), text);  // the retry
}

TEST(TextStreamTest, AFailedCloseTriedAgainStoresTheTextOnce) {
  // A page of the overflow found out of date (class 7, "retry") once the
  // coder has handed part of its output to the stream: the retry must store
  // the text, not that part followed by the whole output.
  struct Case {
    const char* what;
    int mode;
    bool stored;  // CloseStored fails and is tried again
  };
  const Case cases[] = {{"mode 1", 1, false}, {"mode 2", 2, false}, {"stored", 1, true}};
  const Data text = Noise(300000, 1);  // its overflow fills pages 2 to 75 of the scratch container
  for (const Case& k : cases) {
    MemoryContainer c, scratch;
    c.set_scratch(&scratch);
    Vrtl_DeleteStream(c, StoreRaw(c, {1}), kType);  // the free-space directories stay
    Vrtl_DeleteStream(scratch, StoreRaw(scratch, {1}), kType);
    Written written;
    {
      CompressedTextWriter w;
      w.Open(c, kType, k.mode, ThePreset().text, ThePreset().compressed);
      w.Write(text.data(), text.size());
      scratch.FailGetPage(60, srv::kErrPageOutOfDate, 4096);
      try {
        if (k.stored) {
          w.CloseStored();
        } else {
          w.Close(CompressionType::kAscii);
        }
        ADD_FAILURE() << k.what << ": no error";
      } catch (const srv::ServerError& e) {
        EXPECT_EQ(e.error_class(), srv::kErrPageOutOfDate) << k.what;
      }
      if (k.stored) w.CloseStored();
      written = {w.Close(CompressionType::kAscii), w.mode(), w.marker()};
    }
    int marker = 0;
    const Data expected = written.mode == 0   ? text
                          : written.mode == 1 ? Implode(text, CompressionType::kAscii)
                                              : ExpectedModeTwo(text, ThePreset().compressed, &marker);
    EXPECT_EQ(Stored(c, written.ref), expected) << k.what;
    EXPECT_EQ(Read(c, written), text) << k.what;
    Vrtl_DeleteStream(c, written.ref, kType);
    EXPECT_EQ(c.PagesInUse(), 1u) << k.what;
    EXPECT_EQ(scratch.PagesInUse(), 1u) << k.what;
    EXPECT_EQ(scratch.level_count(), 0u) << k.what;
  }
}

TEST(TextStreamTest, CompressionsOnSeveralThreadsGiveEachThreadsOwnOutput) {
  // The coder's work area is one for the process: every thread's streams
  // must still be exactly what the coder gives over that thread's texts
  // alone, and its trials must count its own text.
  constexpr int kThreads = 4;
  constexpr uint32_t kTexts = 40;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      MemoryContainer c;
      for (uint32_t i = 0; i < kTexts; ++i) {
        const uint32_t seed = static_cast<uint32_t>(t) * 1000 + i;
        const Data text = i % 3 ? Prose(100 + seed % 9000, seed) : Noise(100 + seed % 5000, seed);
        const int mode = 1 + static_cast<int>(i % 2);
        CompressedTextWriter w;
        w.Open(c, kType, mode, ThePreset().text, ThePreset().compressed);
        w.Write(text.data(), text.size());
        const Data head(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(text.size(), kTextBufferBytes)));
        const double expected_ratio =
            static_cast<double>(Implode(head, CompressionType::kBinary).size()) /
            static_cast<double>(head.size());
        const bool ratio_ok = w.Measure(CompressionType::kBinary) == expected_ratio;
        const Written written{w.Close(CompressionType::kAscii), w.mode(), w.marker()};
        int marker = 0;
        const Data expected = written.mode == 1
                                  ? Implode(text, CompressionType::kAscii)
                                  : ExpectedModeTwo(text, ThePreset().compressed, &marker);
        if (!ratio_ok || Stored(c, written.ref) != expected || Read(c, written) != text) {
          failures[t] += " " + std::to_string(seed);
        }
        Vrtl_DeleteStream(c, written.ref, kType);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// ---- The preset ----

std::string Table(std::initializer_list<std::string> words) {
  std::string t;
  for (const std::string& w : words) {
    t += w;
    t += '\0';
  }
  return t + '\0';
}

TEST(TextPresetTest, GoWordsAreLaidFromTheEndWhileTheyFit) {
  // "the" ends before 2047 and the space after it stands at 2047; "of" ends
  // before the space at 2043.
  {
    const PresetBytes p = Preset_FromGoWords(Table({"the", "of", "and"}));
    const std::string tail(reinterpret_cast<const char*>(p.data()) + 2037, 11);
    EXPECT_EQ(tail, "and of the ");
    EXPECT_TRUE(std::all_of(p.begin(), p.begin() + 2037, [](uint8_t b) { return b == 0; }));
  }
  // Long words: p moves 2047 -> 1046 -> 45. A word of 43 does not fit
  // (43 + 2 < 45 fails) and ends the laying, though a shorter one would.
  {
    const std::string a(1000, 'a'), b(1000, 'b'), c(43, 'c');
    const PresetBytes p = Preset_FromGoWords(Table({a, b, c, "d"}));
    PresetBytes expected{};
    std::fill(expected.begin() + 1047, expected.begin() + 2047, 'a');
    expected[2047] = ' ';
    std::fill(expected.begin() + 46, expected.begin() + 1046, 'b');
    expected[1046] = ' ';
    EXPECT_EQ(p, expected);
  }
  // A word of 42 fits at 45 exactly: it starts at 3, the three bytes before
  // stay zero.
  {
    const std::string a(1000, 'a'), b(1000, 'b'), c(42, 'c');
    const PresetBytes p = Preset_FromGoWords(Table({a, b, c, "d"}));
    EXPECT_EQ(p[45], ' ');
    EXPECT_EQ(p[3], 'c');
    EXPECT_EQ(p[44], 'c');
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
  }
  // The empty word ends the table; so does its end, and an unterminated
  // word at the end is not laid.
  {
    std::string t = Table({"x"}) + "late" + '\0';
    PresetBytes p = Preset_FromGoWords(t);
    EXPECT_EQ(p[2046], 'x');
    EXPECT_EQ(p[2047], ' ');
    EXPECT_EQ(std::count(p.begin(), p.end(), 0), 2046);
    p = Preset_FromGoWords(std::string("x\0unterminated", 14));
    EXPECT_EQ(std::count(p.begin(), p.end(), 0), 2046);
    EXPECT_EQ(Preset_FromGoWords({}), PresetBytes{});
  }
}

TEST(TextPresetTest, AStoredPresetStreamWinsOverTheGoWords) {
  int asked = 0;
  const GoWordsSource go_words = [&asked] {
    ++asked;
    return std::string_view("the\0of\0\0", 8);
  };
  {
    MemoryContainer c;
    InfobasePreset p(c, go_words);
    EXPECT_EQ(asked, 1);
    const PresetBytes expected = Preset_FromGoWords(std::string_view("the\0of\0\0", 8));
    EXPECT_TRUE(std::equal(p.GetPreset().begin(), p.GetPreset().end(), expected.begin()));
    EXPECT_EQ(p.GetPreset().size(), kPresetBytes);
    const Data compressed(p.GetCompressedPreset().begin(), p.GetCompressedPreset().end());
    EXPECT_EQ(compressed, Implode(Data(expected.begin(), expected.end()), CompressionType::kAscii));
    EXPECT_EQ(p.GetCompressedPresetSize(), compressed.size());
  }
  for (size_t size : {size_t{3000}, size_t{100}}) {
    MemoryContainer c;
    const Data stored = Prose(size, 1);
    c.SetStreamRef(kPresetStreamNumber, StoreRaw(c, stored, kCompressionStreamType));
    asked = 0;
    InfobasePreset p(c, go_words);
    EXPECT_EQ(asked, 0);
    Data expected(stored.begin(), stored.begin() + std::min<size_t>(size, kPresetBytes));
    expected.resize(kPresetBytes, 0);
    EXPECT_TRUE(std::equal(p.GetPreset().begin(), p.GetPreset().end(), expected.begin())) << size;
  }
  {
    MemoryContainer c;
    InfobasePreset p(c, nullptr);
    EXPECT_TRUE(std::all_of(p.GetPreset().begin(), p.GetPreset().end(), [](uint8_t b) { return b == 0; }));
  }
}

// The preset of an infobase without a stored preset, from the US English
// module's go words: read from its end, the words are the table's in table
// order, "the" ending at 2046; the first word that does not fit is the one
// after the last laid, and everything below the last word laid is zero.
class TextPresetModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", temp_.Path("registry"));
    env_.Set("LANG", "en_US.UTF-8");
    state_.emplace();
    messages_.emplace();
  }
  void TearDown() override {
    messages_.reset();
    state_.reset();
  }

  testing::TempDir temp_{"kelto-textpreset"};
  testing::ScopedEnv env_;
  std::optional<testing::ServerStateScope> state_;
  std::optional<testing::ThreadMessages> messages_;
};

TEST_F(TextPresetModuleTest, TheDefaultGoWordsOfTheLanguageModuleAreLaidByTheRule) {
  auto lm = LanguageModule_Open("IbxEnu4.dll");
  ASSERT_TRUE(lm);
  MemoryContainer c;
  InfobasePreset preset(c, [&] { return LanguageModule_DefaultGoWords(*lm); });
  const std::string_view bytes(reinterpret_cast<const char*>(preset.GetPreset().data()), kPresetBytes);
  EXPECT_EQ(bytes.substr(kPresetBytes - 11), "and of the ");

  std::vector<std::string_view> table;
  const std::string_view words = LanguageModule_DefaultGoWords(*lm);
  for (size_t at = 0; at < words.size();) {
    const size_t end = words.find('\0', at);
    table.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  const size_t first = bytes.find_first_not_of('\0');
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(bytes.find('\0', first), std::string_view::npos);
  std::vector<std::string_view> laid;
  for (size_t end = kPresetBytes - 1; end > first;) {
    const size_t start = bytes.rfind(' ', end - 1);
    const size_t from = start == std::string_view::npos || start < first ? first : start + 1;
    laid.push_back(bytes.substr(from, end - from));
    end = from - 1;
    if (from == first) break;
  }
  ASSERT_LT(laid.size(), table.size());
  EXPECT_TRUE(std::equal(laid.begin(), laid.end(), table.begin()));
  // The word after the last one laid did not fit before position first - 1.
  EXPECT_GE(table[laid.size()].size() + 2, first - 1);
  EXPECT_GT(laid.size(), 200u);
}

// ---- Many records through a real file ----

class TextStreamFileTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    Start();
  }

  // The containers of an open infobase: the file's, with its scratch child.
  struct Infobase {
    Infobase(const std::string& path, bool create) {
      scratch.PushLevel();
      SharedInfobaseFile* f = create ? IbFile_CreateByName(path, kKindInfobase, "test")
                                     : IbFile_OpenByName(path, kKindInfobase, OpenMode::kShared);
      container.Open(*f, &scratch, "test", false, create ? 4 : 1, false);
      container.Begin();
    }
    ChildContainer scratch;
    InfobaseContainer container;
  };
};

TEST_F(TextStreamFileTest, RecordsOfEverySizeComeBackInEveryModeAfterACommitAndAReopen) {
  const std::string path = Path("texts.nfo");
  std::vector<size_t> sizes;
  for (size_t s = 0; s < 20; ++s) sizes.push_back(s);
  for (size_t s : {4095, 4096, 4097, 4068, 4074, 4075, 8136, 8137, 102400}) sizes.push_back(s);
  std::mt19937 rng(7);
  while (sizes.size() < 60) sizes.push_back(rng() % 102401);
  struct Record {
    Written written;
    Data text;
  };
  std::vector<Record> records;
  Data preset, compressed;
  {
    Infobase ib(path, true);
    // A stored preset, as an infobase with its own text has it.
    const VrtlRef stored = StoreRaw(ib.container, Prose(kPresetBytes, 99), kCompressionStreamType);
    ib.container.SetStreamRef(kPresetStreamNumber, stored);
    InfobasePreset p(ib.container, nullptr);
    preset.assign(p.GetPreset().begin(), p.GetPreset().end());
    compressed.assign(p.GetCompressedPreset().begin(), p.GetCompressedPreset().end());
    for (int mode : {0, 1, 2}) {
      for (size_t size : sizes) {
        const Data text = rng() % 4 ? Prose(size, static_cast<uint32_t>(rng())) : Noise(size, rng());
        CompressedTextWriter w;
        w.Open(ib.container, kType, mode, preset, compressed);
        for (size_t at = 0; at < text.size(); at += 3000) {
          w.Write(text.data() + at, std::min<size_t>(3000, text.size() - at));
        }
        const VrtlRef ref = w.Close(CompressionType::kAscii);
        ASSERT_EQ(w.mode(), mode);
        records.push_back({{ref, w.mode(), w.marker()}, text});
      }
    }
    EXPECT_EQ(ib.scratch.level_count(), 1u);
    ib.container.Commit();
  }
  Infobase ib(path, false);
  InfobasePreset p(ib.container, nullptr);
  ASSERT_TRUE(std::equal(preset.begin(), preset.end(), p.GetPreset().begin()));
  for (const Record& r : records) {
    CompressedTextReader reader;
    reader.Open(ib.container, r.written.ref, kType, r.written.mode, p.GetCompressedPreset());
    Data out(r.text.size() + 1);
    ASSERT_EQ(reader.Read(out.data(), out.size()), r.text.size()) << r.written.mode;
    out.pop_back();
    ASSERT_EQ(out, r.text) << "mode " << r.written.mode << " size " << r.text.size();
  }
  EXPECT_EQ(ib.scratch.level_count(), 1u);
}


// The least output size whose trial ratio, as the writer computes it, is
// four fifths of `n` bytes or more.
size_t LeastStoredSize(size_t n) {
  size_t s = 0;
  while (!(static_cast<double>(s) / static_cast<double>(n) >= kStoreUncompressedRatio)) ++s;
  return s;
}

// `n` bytes whose output alone (type 0) is `size` bytes: a run of one byte
// and then noise, the run's length sought; empty when no run gives it.
Data WithTrialSize(size_t n, size_t size) {
  const auto measure = [](const Data& d) { return Implode(d, CompressionType::kBinary).size(); };
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const Data noise = Noise(n, seed);
    const auto make = [&](size_t run) {
      Data d = noise;
      std::fill_n(d.begin(), run, uint8_t{'a'});
      return d;
    };
    size_t low = 0, high = n;  // the output shrinks as the run grows
    while (low <= high) {
      const size_t mid = (low + high) / 2;
      const Data d = make(mid);
      const size_t got = measure(d);
      if (got == size) return d;
      if (got > size) {
        low = mid + 1;
      } else {
        if (mid == 0) break;
        high = mid - 1;
      }
    }
  }
  return {};
}

// Texts whose trial ratio lies exactly at four fifths (or at the closest
// size either side of it): the bounded trial decides as the full trial, the
// record is stored plain exactly when the ratio is 0.8 or more, in every
// mode and with or without an overflow, and reads back.
TEST(TextStreamTest, TheStorePlainRuleDecidesAtItsBoundAsTheFullTrial) {
  size_t found = 0;
  for (const size_t n : {40, 100, 555, 1000, 2500, 4095, 4096, 4100, 9000}) {
    const size_t head = std::min(n, kTextBufferBytes);
    const size_t least = LeastStoredSize(head);
    for (const size_t size : {least - 1, least}) {
      Data text = WithTrialSize(head, size);
      if (text.empty()) continue;
      ++found;
      const Data rest = Prose(n - head, 5);
      text.insert(text.end(), rest.begin(), rest.end());
      const bool plain = size >= least;
      for (int mode : {1, 2}) {
        const std::string what = std::to_string(n) + " bytes, trial size " + std::to_string(size) + ", mode " +
                                 std::to_string(mode);
        MemoryContainer c, scratch;
        c.set_scratch(&scratch);
        {
          CompressedTextWriter w;
          w.Open(c, kType, mode, ThePreset().text, ThePreset().compressed);
          w.Write(text.data(), text.size());
          EXPECT_EQ(w.MeasureReaches(CompressionType::kBinary, kStoreUncompressedRatio), plain) << what;
          EXPECT_EQ(w.Measure(CompressionType::kBinary) >= kStoreUncompressedRatio, plain) << what;
          EXPECT_EQ(w.MeasureReaches(CompressionType::kBinary, kStoreUncompressedRatio), plain) << what;
        }
        RecordTextWriter w;
        w.Open(c, kType, mode, ThePreset().text, ThePreset().compressed);
        for (size_t at = 0; at < text.size(); at += 1000) {
          w.Write(text.data() + at, std::min<size_t>(1000, text.size() - at));
        }
        const Written written{w.Close(), w.mode(), w.writer().marker()};
        EXPECT_EQ(written.mode, plain ? 0 : mode) << what;
        EXPECT_EQ(Read(c, written), text) << what;
      }
    }
  }
  EXPECT_GE(found, 8u);  // texts were found on both sides of the bound
}

// A ratio that is no number is reached by no trial, as Measure's comparison
// answers, and the answer comes.
TEST(TextStreamTest, MeasureReachesOfANaNRatioIsNo) {
  MemoryContainer c, scratch;
  c.set_scratch(&scratch);
  const Data text = Prose(5000, 8);
  for (int mode : {1, 2}) {
    CompressedTextWriter w;
    w.Open(c, kType, mode, ThePreset().text, ThePreset().compressed);
    w.Write(text.data(), text.size());
    EXPECT_FALSE(w.MeasureReaches(CompressionType::kBinary, std::nan(""))) << "mode " << mode;
    const Written written{w.Close(CompressionType::kBinary), w.mode(), w.marker()};
    EXPECT_EQ(Read(c, written), text);
  }
}

}  // namespace
}  // namespace kelto::store

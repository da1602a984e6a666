// The coder: round trips through the decoder, determinism, presets and the
// stability of its output.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>

#include "platform/compress/implode.h"
#include "platform/compress/tests/test_support.h"

namespace kelto::compress {
namespace {

using testing::Append;
using testing::Bytes;
using testing::RandomBytes;
using testing::Source;
using testing::TextLike;
using testing::Data;

Data MustImplode(const Data& data, const ImplodeOptions& options) {
  Data out;
  EXPECT_EQ(Implode(data, options, out), CompressError::kOk);
  return out;
}

Data MustExplode(const Data& stream, std::span<const std::uint8_t> preset = {}) {
  Data out;
  EXPECT_EQ(Explode(stream, out, preset), CompressError::kOk);
  return out;
}

std::uint64_t Fnv1a(const Data& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

TEST(ImplodeTest, CodesKnownStreamsBitForBit) {
  for (const auto& known : testing::kKnownStreams) {
    EXPECT_EQ(MustImplode(Bytes(known.text), known.options), known.stream) << '"' << known.text << '"';
  }
}

// The coder's choices are part of stored data: a stream compressed against a
// preset keeps only what differs from the preset's own compressed form, which
// is made again by the coder whenever the preset is used. Any change to these
// values breaks such streams already written.
TEST(ImplodeTest, OutputIsStableAcrossVersions) {
  const Data text = TextLike(20000, 7);
  const Data binary = RandomBytes(3000, 7);
  Data mixed = text;
  mixed.insert(mixed.begin() + 5000, binary.begin(), binary.end());
  const struct {
    CompressionType type;
    DictionarySize dictionary;
    std::uint64_t hash;
  } kCases[] = {
      {CompressionType::kBinary, DictionarySize::k1024, 4085752139554643210ull},
      {CompressionType::kBinary, DictionarySize::k2048, 1127523822588093539ull},
      {CompressionType::kBinary, DictionarySize::k4096, 883561499808042614ull},
      {CompressionType::kAscii, DictionarySize::k1024, 9426191692976059658ull},
      {CompressionType::kAscii, DictionarySize::k2048, 18362123174098655299ull},
      {CompressionType::kAscii, DictionarySize::k4096, 8887134917427744106ull},
  };
  for (const auto& c : kCases) {
    const Data stream = MustImplode(mixed, {c.type, c.dictionary});
    EXPECT_EQ(Fnv1a(stream), c.hash) << "type " << int(c.type) << " dictionary "
                                     << int(c.dictionary) << " size " << stream.size();
  }
}

// Past the coder's 128 KiB window its history slides: text keeps the ratio
// it has in its first 64 KiB (a slide that lost its place would leave later
// repeats unfound, and 400 KB of text would shrink to little more than 80%),
// and the stream itself is pinned as above.
TEST(ImplodeTest, TextPastTheWindowKeepsItsRatioAndItsStream) {
  const Data text = TextLike(400000, 11);
  const Data head(text.begin(), text.begin() + 65536);
  const ImplodeOptions options{CompressionType::kAscii, DictionarySize::k4096};
  const Data whole = MustImplode(text, options);
  const double head_ratio = double(MustImplode(head, options).size()) / double(head.size());
  const double whole_ratio = double(whole.size()) / double(text.size());
  EXPECT_LT(whole_ratio, head_ratio * 1.05) << whole.size() << " bytes";
  EXPECT_EQ(Fnv1a(whole), 5337727437992954117ull) << whole.size() << " bytes";
  EXPECT_EQ(MustExplode(whole), text);
}

// The size counted without making the output is the output's size, on a
// coder reused between both kinds of call; bad options and a failing read
// give Implode's errors.
TEST(ImplodeTest, MeasureCountsTheSizeOfTheOutput) {
  const Data preset = TextLike(3000, 3);
  const Data inputs[] = {Data{}, Bytes("a"), Bytes("abcabcabcabc"), TextLike(130, 4), RandomBytes(700, 5),
                         TextLike(200000, 6)};
  Imploder kept;
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    for (DictionarySize dictionary : {DictionarySize::k1024, DictionarySize::k2048, DictionarySize::k4096}) {
      for (const Data& input : inputs) {
        for (bool with_preset : {false, true}) {
          const ImplodeOptions options(type, dictionary, with_preset ? std::span<const std::uint8_t>(preset)
                                                                     : std::span<const std::uint8_t>());
          std::size_t size = 0;
          ASSERT_EQ(kept.Measure(Source(input, 1000), options, &size), CompressError::kOk);
          EXPECT_EQ(size, MustImplode(input, options).size()) << input.size() << " bytes, type " << int(type);
        }
      }
    }
  }
  std::size_t size = 7;
  EXPECT_EQ(kept.Measure(Source(inputs[3]), ImplodeOptions(static_cast<CompressionType>(2)), &size),
            CompressError::kBadCompressionType);
  EXPECT_EQ(kept.Measure([](std::span<std::uint8_t>) -> std::ptrdiff_t { return -1; }, ImplodeOptions(), &size),
            CompressError::kReadFailed);
  EXPECT_EQ(size, 7u);
}

TEST(ImplodeTest, RejectsBadOptionsAndReportsCallbackFailures) {
  const Data data = TextLike(10000, 1);
  Data out;
  EXPECT_EQ(Implode(data, {static_cast<CompressionType>(2), DictionarySize::k4096}, out),
            CompressError::kBadCompressionType);
  EXPECT_EQ(Implode(data, {CompressionType::kAscii, static_cast<DictionarySize>(8192)}, out),
            CompressError::kBadDictionarySize);

  const WriteCallback discard = [](std::span<const std::uint8_t>) { return true; };
  const ReadCallback failing = [](std::span<std::uint8_t>) { return std::ptrdiff_t{-1}; };
  EXPECT_EQ(Implode(failing, discard, {}), CompressError::kReadFailed);
  const ReadCallback overlong = [](std::span<std::uint8_t> buffer) {
    return static_cast<std::ptrdiff_t>(buffer.size() + 1);
  };
  EXPECT_EQ(Implode(overlong, discard, {}), CompressError::kReadFailed);

  // A refused write stops the coder: no further writes, and the error.
  int writes = 0;
  const WriteCallback refusing = [&](std::span<const std::uint8_t>) {
    ++writes;
    return false;
  };
  EXPECT_EQ(Implode(Source(data), refusing, {}), CompressError::kWriteFailed);
  EXPECT_EQ(writes, 1);
}

// No state outside the call: a call made from inside another call's callback,
// and calls on several threads at once, give what a lone call gives.
TEST(ImplodeTest, NestedAndConcurrentCallsShareNothing) {
  const Data outer_text = TextLike(200000, 31);
  const Data inner_text = RandomBytes(50000, 31);
  const ImplodeOptions options{CompressionType::kAscii, DictionarySize::k2048};
  const Data outer_alone = MustImplode(outer_text, options);
  const Data inner_alone = MustImplode(inner_text, options);

  Data outer, inner, inner_back;
  const WriteCallback nesting = [&](std::span<const std::uint8_t> bytes) {
    if (inner.empty()) {
      EXPECT_EQ(Implode(inner_text, options, inner), CompressError::kOk);
      EXPECT_EQ(Explode(inner, inner_back), CompressError::kOk);
    }
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    return true;
  };
  ASSERT_EQ(Implode(Source(outer_text, 1000), nesting, options), CompressError::kOk);
  EXPECT_TRUE(outer == outer_alone);
  EXPECT_TRUE(inner == inner_alone);
  EXPECT_TRUE(inner_back == inner_text);

  std::vector<Data> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      const Data& text = i % 2 == 0 ? outer_text : inner_text;
      Data stream;
      for (int round = 0; round < 3; ++round) {
        if (Implode(text, options, stream) != CompressError::kOk) return;
        if (Explode(stream, results[i]) != CompressError::kOk || results[i] != text) return;
      }
      results[i] = stream;
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i] == (i % 2 == 0 ? outer_alone : inner_alone)) << "thread " << i;
  }
}

class ImplodeRoundTripTest
    : public ::testing::TestWithParam<std::tuple<CompressionType, DictionarySize>> {
 protected:
  ImplodeOptions Options() const { return {std::get<0>(GetParam()), std::get<1>(GetParam())}; }
  std::size_t Dictionary() const { return static_cast<std::size_t>(std::get<1>(GetParam())); }

  void ExpectRoundTrip(const Data& data, const std::string& what) {
    Data stream;
    ASSERT_EQ(imploder_.Implode(Source(data), Append(stream), Options()),
              CompressError::kOk)
        << what;
    Data back;
    ASSERT_EQ(Explode(stream, back), CompressError::kOk) << what;
    ASSERT_TRUE(back == data) << what << ": " << back.size() << " bytes back of " << data.size();
  }

  Imploder imploder_;  // reused across calls, as a caller compressing records would
};

TEST_P(ImplodeRoundTripTest, EverySizeUpTo300) {
  for (std::size_t size = 0; size <= 300; ++size) {
    const auto seed = static_cast<std::uint32_t>(size);
    ExpectRoundTrip(RandomBytes(size, seed), "random " + std::to_string(size));
    ExpectRoundTrip(TextLike(size, seed), "text " + std::to_string(size));
  }
}

TEST_P(ImplodeRoundTripTest, LargeInputs) {
  // Around the dictionary and the coder's 128 KB window, and several MB.
  for (std::size_t size : {std::size_t{4095}, std::size_t{4097}, std::size_t{131072 + 4099},
                           std::size_t{3} << 20}) {
    ExpectRoundTrip(TextLike(size, 99), "text " + std::to_string(size));
  }
  ExpectRoundTrip(RandomBytes(std::size_t{1} << 20, 5), "random 1 MB");
}

TEST_P(ImplodeRoundTripTest, RunsAndRepeatsAtTheEdgeOfTheDictionary) {
  // A block repeated exactly one dictionary later, then one byte later than
  // that; long runs of one byte (copies of 518 and the end code's length).
  const Data block = RandomBytes(Dictionary(), 3);
  Data data = block;
  data.insert(data.end(), block.begin(), block.end());
  data.push_back(0x55);
  data.insert(data.end(), block.begin(), block.end());
  data.insert(data.end(), 519 * 3 + 1, 0x20);
  data.insert(data.end(), 20000, 0x00);
  ExpectRoundTrip(data, "repeats");

  // The repeat within reach and the runs cost almost nothing; the block one
  // byte out of reach costs as much as the first.
  Data stream, block_alone;
  ASSERT_EQ(Implode(data, Options(), stream), CompressError::kOk);
  ASSERT_EQ(Implode(block, Options(), block_alone), CompressError::kOk);
  EXPECT_LT(stream.size(), 2 * block_alone.size() + 200);
}

TEST_P(ImplodeRoundTripTest, SameBytesOnEveryRunWhateverThePieces) {
  const Data data = TextLike(300000, 11);
  Data first;
  ASSERT_EQ(Implode(data, Options(), first), CompressError::kOk);
  for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{4096}, data.size()}) {
    Data again;
    ASSERT_EQ(imploder_.Implode(Source(data, piece), Append(again), Options()), CompressError::kOk);
    EXPECT_TRUE(again == first) << "pieces of " << piece;
  }
}

TEST_P(ImplodeRoundTripTest, CompressesText) {
  const Data data = TextLike(100000, 2);
  Data stream;
  ASSERT_EQ(Implode(data, Options(), stream), CompressError::kOk);
  EXPECT_LT(stream.size(), data.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    AllModes, ImplodeRoundTripTest,
    ::testing::Combine(::testing::Values(CompressionType::kBinary, CompressionType::kAscii),
                       ::testing::Values(DictionarySize::k1024, DictionarySize::k2048,
                                         DictionarySize::k4096)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == CompressionType::kAscii ? "Ascii" : "Binary") +
             std::to_string(static_cast<int>(std::get<1>(info.param)));
    });

TEST(ImplodePresetTest, CopiesReachIntoThePresetAndNeedItBack) {
  const Data preset = TextLike(2048, 21);
  // A record made of pieces of the preset.
  Data text(preset.begin() + 100, preset.begin() + 400);
  text.insert(text.end(), preset.begin() + 1500, preset.begin() + 1700);
  const ImplodeOptions plain{CompressionType::kAscii, DictionarySize::k4096};
  ImplodeOptions primed = plain;
  primed.preset = preset;

  const Data with_preset = MustImplode(text, primed);
  EXPECT_LT(with_preset.size() * 4, MustImplode(text, plain).size());
  EXPECT_TRUE(MustExplode(with_preset, preset) == text);

  Data out;
  EXPECT_EQ(Explode(with_preset, out), CompressError::kDistanceTooFar);
  // The preset only adds history: a stream made without one expands with one.
  EXPECT_TRUE(MustExplode(MustImplode(text, plain), preset) == text);
}

TEST(ImplodePresetTest, OnlyTheLastDictionaryOfThePresetCounts) {
  const Data preset = TextLike(5000, 4);
  const std::span<const std::uint8_t> tail = std::span(preset).last(1024);
  const Data text(preset.begin() + 4200, preset.end());
  ImplodeOptions whole{CompressionType::kBinary, DictionarySize::k1024, preset};
  ImplodeOptions last{CompressionType::kBinary, DictionarySize::k1024, tail};
  const Data stream = MustImplode(text, whole);
  EXPECT_TRUE(stream == MustImplode(text, last));
  EXPECT_TRUE(MustExplode(stream, tail) == text);
}

// Storing a text compressed after a preset keeps only what differs from the
// preset's own compressed form; that works because the output over the preset
// alone and over the preset followed by text differ only near its end.
TEST(ImplodePresetTest, OutputOverAPrefixDiffersOnlyInItsLastBytes) {
  const Data words = TextLike(2048, 8);
  Data pattern;
  while (pattern.size() < 2048) {
    for (char c : std::string_view("abcabcabd ")) pattern.push_back(static_cast<std::uint8_t>(c));
  }
  pattern.resize(2048);
  const Data zeros(2048, 0);
  for (const Data& preset : {words, pattern, zeros}) {
    for (const Data& text : {Data{}, preset, TextLike(300, 9), RandomBytes(5000, 9), zeros}) {
      for (CompressionType type : {CompressionType::kAscii, CompressionType::kBinary}) {
        const ImplodeOptions options{type, DictionarySize::k4096};
        const Data alone = MustImplode(preset, options);
        Data joined = preset;
        joined.insert(joined.end(), text.begin(), text.end());
        const Data both = MustImplode(joined, options);
        const auto common = static_cast<std::size_t>(
            std::mismatch(alone.begin(), alone.end(), both.begin(), both.end()).first -
            alone.begin());
        EXPECT_GE(common + 50, alone.size()) << "text of " << text.size();
        if (text.empty()) {
          EXPECT_EQ(common, alone.size());
        }
      }
    }
  }
}

// One Imploder kept for a stream of calls, as the text streams keep one per
// thread: whatever came before, every call gives the bytes a fresh coder
// gives, and ImplodeAfter gives the bytes of the prefix and the rest coded as
// one input. The table walks short and long inputs (past the window's slide),
// inputs that do not compress, a prefix changed midway, plain calls between
// the prefixed ones, and reads cut into small pieces.
TEST(ImplodeReuseTest, KeptCoderAndKeptPrefixGiveTheBytesOfAFreshCoder) {
  const Data preset = TextLike(2048, 11);
  const Data other_preset = TextLike(2048, 12);
  const struct {
    const Data* prefix;  // null: a plain call
    Data rest;
    std::size_t piece;
  } calls[] = {
      {&preset, TextLike(130, 1), 7},
      {&preset, TextLike(140, 2), 1000},
      {nullptr, TextLike(100, 3), 3},
      {&preset, Data{}, 1000},
      {&preset, Bytes("x"), 1},
      {&preset, RandomBytes(5000, 4), 1000},
      {&preset, TextLike(200000, 5), 4096},  // slides the window
      {&preset, TextLike(90, 6), 5},
      {&other_preset, TextLike(120, 7), 1000},
      {&preset, TextLike(4096, 8), 1000},
      {&preset, TextLike(7000, 13), 1000},   // enters indices that share link slots with the prefix's
      {&preset, TextLike(3000, 14), 1000},
      {nullptr, TextLike(150000, 9), 1 << 20},
      {nullptr, TextLike(60, 10), 1000},
      {nullptr, Data{}, 1000},
  };
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    for (DictionarySize dictionary : {DictionarySize::k1024, DictionarySize::k4096}) {
      const ImplodeOptions options(type, dictionary);
      Imploder kept;
      int n = 0;
      for (const auto& call : calls) {
        Data whole = call.prefix ? *call.prefix : Data{};
        whole.insert(whole.end(), call.rest.begin(), call.rest.end());
        Data out;
        const CompressError error = call.prefix
                                        ? kept.ImplodeAfter(*call.prefix, Source(call.rest, call.piece), Append(out), options)
                                        : kept.Implode(Source(call.rest, call.piece), Append(out), options);
        EXPECT_EQ(error, CompressError::kOk);
        EXPECT_EQ(out, MustImplode(whole, options)) << "call " << n << " type " << int(type) << " dictionary "
                                                    << int(dictionary);
        ++n;
      }
    }
  }
}

// A call that stops half way (the write refused, as a mode-2 close does when
// its output leaves the compressed preset too early; a read that fails) or
// one with a preset of its own leaves the kept coder with tables and a
// window it changed: the next call still gives a fresh coder's bytes.
TEST(ImplodeReuseTest, CallsAfterStoppedCallsAndPresetCallsGiveTheBytesOfAFreshCoder) {
  const Data prefix = TextLike(2048, 21);
  const Data dictionary = TextLike(4096, 22);
  enum Stop { kNone, kWriteRefused, kReadFails };
  const struct {
    bool after;       // ImplodeAfter over the prefix, else Implode
    bool preset;      // Implode with a preset of its own
    Stop stop;
    std::size_t at;   // output bytes taken, or input bytes given, before the stop
    Data rest;
  } calls[] = {
      {true, false, kNone, 0, TextLike(300, 1)},
      {true, false, kWriteRefused, 0, TextLike(3000, 2)},
      {true, false, kNone, 0, TextLike(250, 3)},
      {true, false, kReadFails, 1500, TextLike(6000, 4)},
      {true, false, kNone, 0, TextLike(400, 5)},
      {false, true, kNone, 0, TextLike(500, 6)},
      {true, false, kNone, 0, TextLike(350, 7)},
      {false, false, kWriteRefused, 100, TextLike(5000, 8)},
      {false, false, kNone, 0, TextLike(200, 9)},
      {false, true, kReadFails, 300, TextLike(2000, 10)},
      {true, false, kWriteRefused, 1200, TextLike(9000, 11)},
      {false, false, kReadFails, 0, TextLike(700, 12)},
      {true, false, kNone, 0, TextLike(600, 13)},
      {false, false, kNone, 0, TextLike(450, 14)},
  };
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    Imploder kept;
    int n = 0;
    for (const auto& call : calls) {
      ImplodeOptions options(type, DictionarySize::k4096);
      if (call.preset) options.preset = dictionary;
      Data out;
      std::size_t given = 0;
      const ReadCallback read = [&](std::span<std::uint8_t> buffer) -> std::ptrdiff_t {
        if (call.stop == kReadFails && given >= call.at) return -1;
        std::size_t k = std::min({buffer.size(), call.rest.size() - given, std::size_t{700}});
        if (call.stop == kReadFails) k = std::min(k, call.at - given);
        std::copy_n(call.rest.begin() + static_cast<std::ptrdiff_t>(given), k, buffer.begin());
        given += k;
        return static_cast<std::ptrdiff_t>(k);
      };
      const WriteCallback write = [&](std::span<const std::uint8_t> bytes) {
        if (call.stop == kWriteRefused && out.size() + bytes.size() > call.at) return false;
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
      };
      const CompressError error =
          call.after ? kept.ImplodeAfter(prefix, read, write, options) : kept.Implode(read, write, options);
      if (call.stop == kNone) {
        Data whole = call.after ? prefix : Data{};
        whole.insert(whole.end(), call.rest.begin(), call.rest.end());
        EXPECT_EQ(error, CompressError::kOk) << "call " << n;
        EXPECT_EQ(out, MustImplode(whole, options)) << "call " << n << " type " << int(type);
      } else {
        EXPECT_EQ(error, call.stop == kWriteRefused ? CompressError::kWriteFailed : CompressError::kReadFailed)
            << "call " << n;
      }
      ++n;
    }
  }
}

// The kept state after a prefix reaches as far into it as the coder's
// choices did not depend on its end: a prefix cut at every point of a
// repeat, a run and a copy the lazy look replaces, followed by nothing, by
// what continues the repeat and by what breaks it, gives the bytes of the
// two coded as one input, on the first call and on the next.
TEST(ImplodeReuseTest, APrefixCutAnywhereGivesTheBytesOfOneInput) {
  std::string text = "in the beginning the earth was without form; and the earth was void, ";
  text += std::string(40, 'a') + "ab abc abcd abcde abcdef and the earth was without form and void";
  const Data base = Bytes(text);
  const Data run(300, 'a');
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    Imploder kept;
    for (std::size_t cut = 60; cut <= base.size(); ++cut) {
      const Data prefix(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(cut));
      const Data continued(base.begin() + static_cast<std::ptrdiff_t>(cut), base.end());
      for (const Data* rest : {&continued, &run, &base}) {
        for (int again = 0; again < 2; ++again) {
          Data whole = prefix;
          whole.insert(whole.end(), rest->begin(), rest->end());
          Data out;
          ASSERT_EQ(kept.ImplodeAfter(prefix, Source(*rest, 5), Append(out), ImplodeOptions(type)), CompressError::kOk);
          ASSERT_EQ(out, MustImplode(whole, ImplodeOptions(type))) << "cut " << cut << " type " << int(type);
        }
      }
    }
  }
}

// The tables' stamps run out after some 32,000 calls on one coder and start
// again from the bottom: a slot written before that must not read as one of
// the current call's. Plain and prefixed calls alternate over texts that
// share words, so that a stale slot taken as live would offer a copy.
TEST(ImplodeReuseTest, CallsPastTheEndOfTheStampsGiveTheBytesOfAFreshCoder) {
  const Data prefix = TextLike(2048, 41);
  const Data texts[] = {TextLike(60, 42), Bytes("the earth was without form"), TextLike(90, 43)};
  const ImplodeOptions options(CompressionType::kAscii);
  Data alone[3], after[3];
  for (int i = 0; i < 3; ++i) {
    alone[i] = MustImplode(texts[i], options);
    Data whole = prefix;
    whole.insert(whole.end(), texts[i].begin(), texts[i].end());
    after[i] = MustImplode(whole, options);
  }
  Imploder kept;
  for (int call = 0; call < 70000; ++call) {
    const int i = call % 3;
    const bool plain = call % 4 == 3;
    Data out;
    const CompressError error = plain ? kept.Implode(Source(texts[i]), Append(out), options)
                                      : kept.ImplodeAfter(prefix, Source(texts[i]), Append(out), options);
    ASSERT_EQ(error, CompressError::kOk) << "call " << call;
    ASSERT_EQ(out, plain ? alone[i] : after[i]) << "call " << call;
  }
}

TEST(ImplodeReuseTest, PrefixOverTheLimitOrWithAPresetIsCodedAsOneInput) {
  const Data long_prefix = TextLike(Imploder::kMaxPrimedPrefix + 10, 3);
  const Data rest = TextLike(500, 4);
  const Data dictionary = TextLike(4096, 5);
  Imploder kept;
  for (const ImplodeOptions& options :
       {ImplodeOptions(CompressionType::kAscii), ImplodeOptions(CompressionType::kBinary, DictionarySize::k4096, dictionary)}) {
    Data whole = long_prefix;
    whole.insert(whole.end(), rest.begin(), rest.end());
    Data out;
    ASSERT_EQ(kept.ImplodeAfter(long_prefix, Source(rest, 100), Append(out), options), CompressError::kOk);
    EXPECT_EQ(out, MustImplode(whole, options));
  }
  Data out;
  EXPECT_EQ(kept.ImplodeAfter(rest, Source(rest), Append(out), ImplodeOptions(static_cast<CompressionType>(5))),
            CompressError::kBadCompressionType);
}

}  // namespace
}  // namespace kelto::compress

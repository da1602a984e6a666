// The bounded count against the full one: whether the output reaches a bound
// must be answered as Measure's size answers it, whatever the input, the
// options, the read pieces and the bound, and stopping early must leave the
// coder as a full count would.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/compress/implode.h"
#include "platform/compress/tests/test_support.h"

namespace kelto::compress {
namespace {

using testing::Append;
using testing::Data;
using testing::RandomBytes;
using testing::Source;
using testing::TextLike;

// Input made of runs of one byte, random bytes, prose and repeats of what
// came before, in random order and lengths: the count then crosses a bound
// anywhere in the input, early, late or at its very end.
Data Mixture(std::size_t size, std::mt19937& random) {
  Data out;
  while (out.size() < size) {
    const std::size_t n = 1 + random() % (random() % 4 == 0 ? 2000 : 60);
    switch (random() % 4) {
      case 0: out.insert(out.end(), n, static_cast<std::uint8_t>(random())); break;
      case 1: {
        const Data bytes = RandomBytes(n, random());
        out.insert(out.end(), bytes.begin(), bytes.end());
        break;
      }
      case 2: {
        const Data text = TextLike(n, random());
        out.insert(out.end(), text.begin(), text.end());
        break;
      }
      default:
        if (out.empty()) break;
        const std::size_t from = random() % out.size();
        for (std::size_t i = 0; i < n; ++i) out.push_back(out[from + i % (out.size() - from)]);
    }
  }
  out.resize(size);
  return out;
}

// Checks Reaches against the measured size at every bound that a count one
// bit or one byte off would answer wrongly, at the store-plain rule's bound
// and at the extremes.
void ExpectAnswersAsMeasure(Imploder& coder, const Data& text, const ImplodeOptions& options, std::size_t piece,
                            const std::string& what) {
  std::size_t size = 0;
  ASSERT_EQ(coder.Measure(Source(text), options, &size), CompressError::kOk) << what;
  const std::size_t rule = static_cast<std::size_t>(std::ceil(0.8 * static_cast<double>(text.size())));
  for (const std::size_t bound : {std::size_t{0}, std::size_t{1}, size - 2, size - 1, size, size + 1, size + 2, rule,
                                  size * 2, std::numeric_limits<std::size_t>::max()}) {
    bool reaches = !(size >= bound);
    ASSERT_EQ(coder.Reaches(Source(text, piece), options, bound, &reaches), CompressError::kOk) << what;
    ASSERT_EQ(reaches, size >= bound) << what << ": size " << size << ", bound " << bound;
  }
}

TEST(ImplodeReachesTest, AnswersAsTheFullCountOnMadeInputs) {
  std::mt19937 random(11);
  const Data preset = TextLike(3000, 12);
  // Longer than the coder's window, so that it slides before it ends.
  const std::size_t kLong = (std::size_t{1} << 17) + 10000;
  const struct {
    const char* name;
    Data text;
  } inputs[] = {
      {"empty", {}},
      {"one byte", {'e'}},
      {"two bytes", {0xFF, 0x00}},
      {"three alike", Data(3, 0)},
      {"4096 zeros", Data(4096, 0)},
      {"4095 of 0xFF", Data(4095, 0xFF)},
      {"random 1", RandomBytes(1, 1)},
      {"random 17", RandomBytes(17, 2)},
      {"random 4096", RandomBytes(4096, 3)},
      {"random 4097", RandomBytes(4097, 4)},
      {"prose 4096", TextLike(4096, 5)},
      {"prose then random", [] {
         Data d = TextLike(3000, 6);
         const Data r = RandomBytes(1096, 6);
         d.insert(d.end(), r.begin(), r.end());
         return d;
       }()},
      {"random then zeros", [] {
         Data d = RandomBytes(3000, 7);
         d.insert(d.end(), 1096, 0);
         return d;
       }()},
      {"long mixture", Mixture(kLong, random)},
      {"long random", RandomBytes(kLong, 8)},
  };
  Imploder coder;
  for (const auto& input : inputs) {
    for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
      for (DictionarySize dictionary : {DictionarySize::k1024, DictionarySize::k2048, DictionarySize::k4096}) {
        for (bool with_preset : {false, true}) {
          // The long inputs once each: their count is the slow part.
          if (with_preset && input.text.size() > 5000) continue;
          ImplodeOptions options{type, dictionary};
          if (with_preset) options.preset = preset;
          for (std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::numeric_limits<std::size_t>::max()}) {
            if (piece != std::numeric_limits<std::size_t>::max() && input.text.size() > 5000) continue;
            ExpectAnswersAsMeasure(coder, input.text, options, piece,
                                   std::string(input.name) + ", type " + std::to_string(static_cast<int>(type)) +
                                       ", dictionary " + std::to_string(static_cast<int>(dictionary)) +
                                       (with_preset ? ", preset" : "") + ", piece " + std::to_string(piece));
          }
        }
      }
    }
  }
}

// Texts of every length up to the writer's buffer, with the options drawn
// at random: thousands of answers near the bound either way.
TEST(ImplodeReachesTest, AnswersAsTheFullCountOnRandomMixtures) {
  std::mt19937 random(2024);
  Imploder coder;
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = round < 64 ? static_cast<std::size_t>(round + 1) : 1 + random() % 4096;
    const Data text = Mixture(size, random);
    const ImplodeOptions options{random() % 2 ? CompressionType::kAscii : CompressionType::kBinary,
                                 random() % 2 ? DictionarySize::k1024 : DictionarySize::k4096};
    ExpectAnswersAsMeasure(coder, text, options, 1 + random() % 600, "round " + std::to_string(round));
  }
}

// A count stopped early by either answer leaves nothing behind: the coder's
// next outputs, alone and after a kept prefix, are a fresh coder's.
TEST(ImplodeReachesTest, AnEarlyAnswerLeavesTheCoderAsItWas) {
  const Data prefix = TextLike(2048, 21);
  const Data text = TextLike(3000, 22);
  const ImplodeOptions options{CompressionType::kAscii, DictionarySize::k4096};
  Data alone, after;
  {
    Imploder fresh;
    ASSERT_EQ(fresh.Implode(Source(text), Append(alone), options), CompressError::kOk);
    Imploder primed;
    ASSERT_EQ(primed.ImplodeAfter(prefix, Source(text), Append(after), options), CompressError::kOk);
  }
  Imploder coder;
  Data warm;
  ASSERT_EQ(coder.ImplodeAfter(prefix, Source(text), Append(warm), options), CompressError::kOk);
  ASSERT_EQ(warm, after);
  const Data other = RandomBytes(6000, 23);
  for (const std::size_t bound : {std::size_t{10}, std::size_t{100000}}) {
    bool reaches = false;
    ASSERT_EQ(coder.Reaches(Source(other), options, bound, &reaches), CompressError::kOk);
    EXPECT_EQ(reaches, bound == 10);
    Data out;
    ASSERT_EQ(coder.Implode(Source(text), Append(out), options), CompressError::kOk);
    EXPECT_EQ(out, alone) << "bound " << bound;
    ASSERT_EQ(coder.Reaches(Source(other), options, bound, &reaches), CompressError::kOk);
    out.clear();
    ASSERT_EQ(coder.ImplodeAfter(prefix, Source(text), Append(out), options), CompressError::kOk);
    EXPECT_EQ(out, after) << "bound " << bound;
  }
}

}  // namespace
}  // namespace kelto::compress

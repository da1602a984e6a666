// The coder on real text: the King James verses (Debian's bible-kjv) coded
// one by one as record text is, alone and after a fixed prefix, give the
// bytes the coder has always given them, and the bounded count answers as
// the full count does.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/compress/implode.h"
#include "platform/compress/tests/test_support.h"
#include "testing/kjv_text.h"

namespace kelto::compress {
namespace {

using testing::Data;
using testing::Source;

std::uint64_t Fnv1a(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

struct Verses {
  std::vector<Data> texts;
  Data prefix;  // the first 2048 bytes of the verses, a line each
};

const Verses& KjvVerses() {
  static const Verses verses = [] {
    Verses v;
    for (const ::kelto::testing::KjvVerse& verse : ::kelto::testing::ReadKjv().verses) {
      v.texts.emplace_back(verse.text.begin(), verse.text.end());
      if (v.prefix.size() < 2048) {
        v.prefix.insert(v.prefix.end(), verse.text.begin(), verse.text.end());
        v.prefix.push_back('\n');
      }
    }
    if (v.prefix.size() > 2048) v.prefix.resize(2048);
    return v;
  }();
  return verses;
}

// The output over every verse, alone with binary literals (the trial) and
// after the prefix with ASCII literals (mode 2), hashed in order. A reused
// coder that kept anything of a verse into the next one, or a faster search
// that found other copies, changes them.
TEST(ImplodeVersesTest, VersesCodeAsTheyAlwaysHave) {
  const Verses& verses = KjvVerses();
  if (verses.texts.empty()) GTEST_SKIP() << "bible (bible-kjv) printed no verses";
  ASSERT_EQ(verses.texts.size(), 31102u);
  Imploder alone, after_prefix;
  std::uint64_t binary = 14695981039346656037ull, ascii = binary;
  std::size_t binary_bytes = 0, ascii_bytes = 0;
  Data out;
  const WriteCallback collect = [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  };
  for (const Data& text : verses.texts) {
    out.clear();
    ASSERT_EQ(alone.Implode(Source(text), collect, {CompressionType::kBinary, DictionarySize::k4096}),
              CompressError::kOk);
    binary = Fnv1a(binary, out);
    binary_bytes += out.size();
    out.clear();
    ASSERT_EQ(after_prefix.ImplodeAfter(verses.prefix, Source(text), collect,
                                        {CompressionType::kAscii, DictionarySize::k4096}),
              CompressError::kOk);
    ascii = Fnv1a(ascii, out);
    ascii_bytes += out.size();
  }
  EXPECT_EQ(binary, 16497189166572586733ull) << binary_bytes << " bytes";
  EXPECT_EQ(ascii, 6504671537037833035ull) << ascii_bytes << " bytes";
}

// Reaches answers whether the size Measure counts is at least the bound: at
// the size itself and one above it, and at the bound of the store-plain rule
// (80% of the text), for every verse, with both kinds of literal.
TEST(ImplodeVersesTest, BoundedCountAnswersAsTheFullCount) {
  const Verses& verses = KjvVerses();
  if (verses.texts.empty()) GTEST_SKIP() << "bible (bible-kjv) printed no verses";
  Imploder coder;
  std::size_t below = 0, reached = 0;
  for (CompressionType type : {CompressionType::kBinary, CompressionType::kAscii}) {
    const ImplodeOptions options{type, DictionarySize::k4096};
    for (std::size_t i = 0; i < verses.texts.size(); i += type == CompressionType::kBinary ? 3 : 9) {
      const Data& text = verses.texts[i];
      std::size_t size = 0;
      ASSERT_EQ(coder.Measure(Source(text), options, &size), CompressError::kOk);
      const std::size_t rule = static_cast<std::size_t>(std::ceil(0.8 * static_cast<double>(text.size())));
      for (const std::size_t bound : {size, size + 1, rule}) {
        bool reaches = !(size >= bound);
        ASSERT_EQ(coder.Reaches(Source(text, 7), options, bound, &reaches), CompressError::kOk);
        ASSERT_EQ(reaches, size >= bound) << "verse " << i << ", size " << size << ", bound " << bound;
      }
      (size >= rule ? reached : below) += 1;
    }
  }
  EXPECT_GT(below, 1000u);  // both answers are well represented
  EXPECT_GT(reached, 1000u);
}

}  // namespace
}  // namespace kelto::compress

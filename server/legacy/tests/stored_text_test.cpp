// The word-coded stored text of 3.x records: codes read back as record text
// in pieces of any size, flags of capitals and spaces, words beyond the name
// table, and the writer's codes round-tripped through the reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_test_language.h"
#include "server/legacy/v3_stored_text.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;

class StoredTextTest : public LegacyTest {
 protected:
  StoredTextTest() : page_(testing::TestLanguagePage()), lang_(page_.data()) {
    // Table B swaps 0 and 1, so that the region marker byte 0 has a code.
    std::array<uint16_t, kV3CharTable> b{};
    for (size_t i = 0; i < kV3CharTable; ++i) b[i] = static_cast<uint16_t>(i);
    std::swap(b[0], b[1]);
    names_.Build(file_, {"the", "word", "of", "god", "in", "beginning", "was"}, b);
  }
  uint16_t C(uint16_t value) const { return names_.table_b()[value]; }

  std::string Read(const std::vector<uint16_t>& codes, size_t piece) {
    const V3Location at = V3StoredText_Write(file_, codes);
    V3TextReader reader;
    reader.Start(file_, at);
    std::string out;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      const size_t n = reader.Read(names_, lang_, buffer.data(), piece);
      out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < piece) break;
    }
    reader.Close();
    return out;
  }

  V3MemoryPageFile file_;
  std::array<uint8_t, 4096> page_;
  V3Lang lang_;
  V3NameTable names_;
};

TEST_F(StoredTextTest, CodesReadAsRecordText) {
  const uint16_t T = kV3TextToggle;
  const struct {
    const char* what;
    std::vector<uint16_t> codes;
    std::string want;
  } cases[] = {
      {"characters", {C('a'), C('b'), C(9)}, "ab\t"},
      {"a word has one space before it", {C('x'), T, 2, 3}, "x word of"},
      {"no space", {C(kV3TextNoSpace), T, 2}, "word"},
      {"capitalised", {C(kV3TextCapital), T, 1, 2}, " The word"},
      {"capitals", {C(kV3TextCapitals), T, 4}, " GOD"},
      {"every flag", {C(kV3TextNoSpace), C(kV3TextCapital), T, 6}, "Beginning"},
      {"an index past the names gives neither text nor space", {T, 2, 99, 3, T, C('.')}, " word of."},
      {"the byte 0 through its code", {C(0), C('a'), C(0)}, std::string("\0a\0", 3)},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 2, 3, 1000}) EXPECT_EQ(Read(c.codes, piece), c.want) << c.what << " in " << piece;
  }
  // A character code outside table A is damage.
  EXPECT_EQ(Caught([&] { Read({C('a'), 400}, 10); }).message_id(), kMsgCorrupt);
}

TEST_F(StoredTextTest, OneByteReadsDeliverOneCharacterEachUntilTheEnd) {
  const V3Location at = V3StoredText_Write(file_, {0, 1, 2});
  V3TextReader reader;
  reader.Start(file_, at);
  std::string got;
  uint8_t b;
  while (reader.Read(names_, lang_, &b, 1) == 1) got.push_back(static_cast<char>(b));
  EXPECT_EQ(got, " the word");
  EXPECT_EQ(reader.Read(names_, lang_, &b, 1), 0u);
}

TEST_F(StoredTextTest, TheWriterCodesWordsAndTheReaderGivesTheTextBack) {
  const std::vector<std::string> texts = {
      "In the beginning was the Word",
      "THE WORD of God, the word.",
      "theword wordy  the  word",  // runs that are no names, two spaces
      std::string("\x10\x00\x04 the the", 11) + "\tthe end",  // an item whose data holds a word
      "word",
      "",
  };
  for (const std::string& t : texts) {
    const std::vector<uint8_t> bytes(t.begin(), t.end());
    const auto codes = V3StoredText_Encode(names_, lang_, bytes);
    EXPECT_EQ(Read(codes, 7), t);
    const V3Location at = V3StoredText_Write(file_, codes);
    EXPECT_EQ(V3StoredText_ReadAll(file_, at, names_, lang_), bytes);
  }
  // Words become word codes: "the word" is two codes after a toggle.
  const std::vector<uint8_t> plain = {'x', ' ', 't', 'h', 'e', ' ', 'w', 'o', 'r', 'd'};
  EXPECT_EQ(V3StoredText_Encode(names_, lang_, plain), (std::vector<uint16_t>{C('x'), 0, 1, 2}));
  // Random texts of names, capitals, punctuation and codes come back whole.
  std::mt19937 rng(5);
  const char* pieces[] = {"the", "The", "THE", "word", "Word", "of", " ", " ", ",", "\t", "gOd", "x", "\n", "0"};
  for (int round = 0; round < 100; ++round) {
    std::string t;
    for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i) t += pieces[rng() % 14];
    const std::vector<uint8_t> bytes(t.begin(), t.end());
    EXPECT_EQ(Read(V3StoredText_Encode(names_, lang_, bytes), 1 + rng() % 9), t);
  }
}

// A page file on which one page read, chosen by its turn, meets a page
// another user changed.
class ChangingFile final : public V3PageContainer {
 public:
  void GetPage(uint32_t mode, uint32_t page, V3PageRef& ref) override {
    if (++reads == fail_at) {
      srv::ServerError_Throw(srv::kErrPageOutOfDate, srv::kNoSysError, 1, kMsgPageOutOfDate, "test");
    }
    file_.GetPage(mode, page, ref);
  }
  void NewPage(V3PageRef& ref) override { file_.NewPage(ref); }
  void ReleasePage(V3PageRef& ref) override { file_.ReleasePage(ref); }
  void FreePage(V3PageRef& ref) override { file_.FreePage(ref); }
  uint32_t Root(uint16_t id) override { return file_.Root(id); }
  void SetRoot(uint16_t id, uint32_t value) override { file_.SetRoot(id, value); }
  void OpenLevel() override { file_.OpenLevel(); }
  void CloseLevelKeep() override { file_.CloseLevelKeep(); }
  void CloseLevelDrop() override { file_.CloseLevelDrop(); }
  uint32_t ChangeCounter() override { return file_.ChangeCounter(); }
  const char* Name() const override { return file_.Name(); }
  uint32_t PageLimit() override { return file_.PageLimit(); }
  int reads = 0, fail_at = -1;

 private:
  V3MemoryPageFile file_;
};

// A text read that meets a changed page part way through a piece is not
// picked up where the stream happens to stand: the bytes taken with the
// failed read would be missing from the text. Every later read fails, and a
// new reader reads the whole text.
TEST_F(StoredTextTest, AReaderThatMetAChangedPageKeepsFailing) {
  ChangingFile file;
  std::array<uint16_t, kV3CharTable> b{};
  for (size_t i = 0; i < kV3CharTable; ++i) b[i] = static_cast<uint16_t>(i);
  V3NameTable names;
  names.Build(file, {"word"}, b);
  std::string whole;
  for (int i = 0; i < 1500; ++i) whole += "ab word " + std::to_string(i) + "\t";
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
  const V3Location at = V3StoredText_Write(file, V3StoredText_Encode(names, lang_, bytes));
  for (size_t piece : {size_t{700}, size_t{5000}}) {
    V3TextReader reader;
    reader.Start(file, at);
    file.fail_at = file.reads + 1;  // the chain's next page
    std::string got;
    std::vector<uint8_t> buffer(piece);
    int failures = 0;
    for (;;) {
      size_t n = 0;
      try {
        n = reader.Read(names, lang_, buffer.data(), piece);
      } catch (const srv::ServerError& e) {
        ASSERT_EQ(e.error_class(), srv::kErrPageOutOfDate);
        if (++failures == 3) break;
        continue;  // tried again, as the engine does
      }
      got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < piece) break;
    }
    reader.Close();
    EXPECT_EQ(failures, 3) << piece << ": read on after the failure, " << got.size() << " of " << whole.size();
    const auto again = V3StoredText_ReadAll(file, at, names, lang_);
    EXPECT_EQ(std::string(again.begin(), again.end()), whole);
  }
}

}  // namespace
}  // namespace kelto::legacy

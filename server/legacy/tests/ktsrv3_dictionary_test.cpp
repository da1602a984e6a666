// Words ending in "$" (synonyms) and "%" (word forms) through KtSrv3 end to
// end: the server is loaded from a folder of the test's own, beside the
// language module, whose dictionary folder "ENU" holds the thesaurus and
// stem infobases written by the fixture writer, the module's own lexicon
// files, both, neither or damaged ones. The dictionaries are opened once per
// process, so each case runs the server in a helper process of its own and
// reads each query's record count and highlighted words.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/process.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "testing/helper_call.h"

namespace kelto::legacy {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWord = 20, kSynonyms = 21;
constexpr const char* kNoDictionary =
    "0: [error: Unable to open stemming or thesaurus dictionary.  Make sure ktmain.lex is installed.]";

std::string Mark(bool begin, uint32_t id) {
  return std::string{'\x10', static_cast<char>(begin ? 0 : 1), 4, static_cast<char>(id), 0, 0, 0};
}
std::string In(uint32_t id, const std::string& text) { return Mark(true, id) + text + Mark(false, id); }

fs::path BinFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// What the dictionary folder holds.
enum Holds : unsigned {
  kThesaurusInfobase = 1,
  kStemInfobase = 2,
  kModuleLexicon = 4,  // KTMAIN.LEX over a small Hunspell dictionary, KTTHES.LEX with a pair
  kNoFolder = 8,
  kDamagedThesaurus = 16,  // KTTHES.NFO of bytes that are no infobase
  kTruncatedThesaurus = 32,  // KTTHES.NFO cut after its first pages
  kScrambledThesaurus = 64,  // KTTHES.NFO whose last page is overwritten in part
};

class KtSrv3DictionaryTest : public LegacyTest {
 protected:
  // The module folder: the server and its language module, the infobase
  // searched, and the dictionaries.
  void Make(unsigned holds, const std::string& under = "case") {
    const fs::path folder = fs::path(Path(under)) / "modules";
    fs::create_directories(folder);
    // The libraries the server needs are found beside it.
    for (const fs::directory_entry& e : fs::directory_iterator(BinFolder())) {
      const std::string name = e.path().filename().string();
      if (name == "KtSrv3.so" || name == "IbxEnu4.so" || (name.rfind("libkelto_", 0) == 0 && e.path().extension() == ".so"))
        fs::create_symlink(e.path(), folder / name);
    }
    module_ = (folder / "KtSrv3.so").string();
    infobase_ = testing::MakeTestInfobase((fs::path(Path(under)) / "text.nfo").string(), testing::TestInfobase{});
    uint32_t n = 0;
    std::vector<testing::TestRecord> records;
    for (const char* text : {"I love you.", "They adore him.", "We cherish it.", "A walk in the park.",
                             "She walked home.", "Walking is good.", "He strolled.", "Nothing here."}) {
      records.push_back({{++n}, 0, text});
    }
    testing::AddTestRecords(infobase_, records);
    if ((holds & kNoFolder) != 0) return;
    const fs::path dictionaries = folder / "ENU";
    fs::create_directories(dictionaries);
    if ((holds & (kThesaurusInfobase | kTruncatedThesaurus | kScrambledThesaurus)) != 0) {
      Dictionary((dictionaries / "KTTHES.NFO").string(), true,
                 {In(kWord, "love") + " " + In(kSynonyms, "adore, cherish"),
                  In(kWord, "walk") + " " + In(kSynonyms, "stroll")});
    }
    if ((holds & kTruncatedThesaurus) != 0) fs::resize_file(dictionaries / "KTTHES.NFO", 3 * 1024);
    if ((holds & kScrambledThesaurus) != 0) {
      // The file's last page (the writer puts its record text and index
      // last) fails its block check when a look-up reads it.
      const fs::path file = dictionaries / "KTTHES.NFO";
      const auto size = fs::file_size(file);
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 4096 * 4096 - 4096));
      f << std::string(512, '\xA5');
    }
    if ((holds & kDamagedThesaurus) != 0) {
      std::ofstream(dictionaries / "KTTHES.NFO", std::ios::binary) << std::string(8192, '\x5A');
    }
    if ((holds & kStemInfobase) != 0) {
      Dictionary((dictionaries / "KTSTEM.NFO").string(), false, {In(kWord, "walk walked walking")});
    }
    if ((holds & kModuleLexicon) != 0) {
      Write(dictionaries / "test.aff", "SET UTF-8\nSFX S Y 1\nSFX S 0 s .\n\nSFX G Y 1\nSFX G 0 ing .\n\n"
                                       "SFX D Y 1\nSFX D 0 ed .\n");
      Write(dictionaries / "test.dic", "2\nwalk/SGD\nlove/S\n");
      Write(dictionaries / "KTMAIN.LEX", "aff=test.aff\ndic=test.dic\n");
      Write(dictionaries / "KTTHES.LEX", "love\tadore\n");
    }
  }

  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static void Dictionary(const std::string& path, bool synonyms, const std::vector<std::string>& texts) {
    testing::TestInfobase ib;
    ib.items = {{kV3KindField, "Word", kWord, 1, "", 0, false}};
    if (synonyms) ib.items.push_back({kV3KindField, "Synonyms", kSynonyms, 1, "", 0, false});
    const std::string made = testing::MakeTestInfobase(path, ib);
    std::vector<testing::TestRecord> records;
    uint32_t n = 0;
    for (const std::string& t : texts) records.push_back({{++n}, 0, t});
    testing::AddTestRecords(made, records);
  }

  // Starts the server in its own process; its first answer.
  std::string Start() {
    const std::vector<std::string> argv = {(BinFolder() / "legacy_ktsrv3_helper").string(), module_, infobase_};
    sys::ProcessOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    helper_ = sys::Process::Start(argv, options);
    if (helper_ == nullptr) return "<not started>";
    return Read();
  }
  std::string Read() {
    std::string answer;
    for (;;) {
      struct pollfd pfd = {helper_->stdout_fd(), POLLIN, 0};
      if (poll(&pfd, 1, 60000) != 1) return "<no answer>";
      char c;
      if (read(helper_->stdout_fd(), &c, 1) != 1) return "<helper ended>";
      if (c == '\n') return answer;
      answer += c;
    }
  }
  std::string Call(const std::string& command) { return kelto::testing::HelperCall(*helper_, command, 60000); }

  void TearDown() override {
    if (helper_ == nullptr) return;
    helper_->CloseStdin();
    EXPECT_EQ(helper_->Wait(60000), 0u);
    EXPECT_EQ(helper_->exit_code(), 0);
  }

  std::string module_, infobase_;
  std::unique_ptr<sys::Process> helper_;
};

TEST_F(KtSrv3DictionaryTest, WordsExpandThroughEachSourceTheFolderHolds) {
  struct Case {
    const char* name;
    unsigned holds;
    std::vector<std::pair<const char*, const char*>> queries;  // query, answer
  };
  const std::vector<Case> cases = {
      // The infobases alone: the thesaurus gives the words of its record's
      // Word and Synonyms fields, the stems the words of the Word field.
      {"infobases",
       kThesaurusInfobase | kStemInfobase,
       {{"love$", "3: love adore cherish"},
        {"walk%", "3: walk walked Walking"},
        {"walk$ | love", "2: love walk"},  // "stroll" is in no record
        // No dictionary record: the word without its suffix.
        {"park$", "1: park"},
        {"love%", "1: love"},
        {"love", "1: love"}}},
      // The module alone: its forms of a word and its synonyms.
      {"module",
       kModuleLexicon,
       {{"walk%", "3: walk walked Walking"}, {"love$", "2: love adore"}, {"walk$", "1: walk"}}},
      // An infobase answers for its kind before the module; the module for
      // the kind without one.
      {"both", kThesaurusInfobase | kModuleLexicon, {{"love$", "3: love adore cherish"}, {"walk%", "3: walk walked Walking"}}},
      // Neither: the word is the dictionary's error; plain words still work.
      {"none", kNoFolder, {{"love$", kNoDictionary}, {"walk%", kNoDictionary}, {"love | walk", "2: love walk"}}},
      // A damaged or cut thesaurus stays closed: its words are errors
      // without a module, while the stems still expand.
      {"damaged", kDamagedThesaurus | kStemInfobase, {{"love$", kNoDictionary}, {"walk%", "3: walk walked Walking"}}},
      {"truncated", kTruncatedThesaurus | kStemInfobase, {{"love$", kNoDictionary}, {"walk%", "3: walk walked Walking"}}},
      // One that opens but fails where the word is looked up: the query
      // fails with the engine's error; the session goes on.
      {"scrambled",
       kScrambledThesaurus | kStemInfobase,
       {{"love$", "error 1 A file corruption was detected reading the infobase"},
        {"walk%", "3: walk walked Walking"},
        {"love", "1: love"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.holds, c.name);
    ASSERT_EQ(Start(), "ready");
    for (const auto& [query, answer] : c.queries) {
      const std::string got = Call(std::string("query ") + query);
      // An engine error is compared up to the file's name.
      EXPECT_EQ(got.substr(0, std::string_view(answer).size()), answer) << query << ": " << got;
      if (got.rfind("error", 0) != 0) {
        EXPECT_EQ(got, answer) << query;
      }
    }
    TearDown();
    helper_.reset();
  }
}

// The first session's dictionaries serve the sessions after it, also once
// it has ended; the last Srv_Terminate closes them and the next first
// session opens them again.
TEST_F(KtSrv3DictionaryTest, DictionariesOutliveTheirSessionAndReopenAfterTerminate) {
  Make(kThesaurusInfobase | kModuleLexicon);
  ASSERT_EQ(Start(), "ready");
  EXPECT_EQ(Call("query love$"), "3: love adore cherish");
  EXPECT_EQ(Call("second"), "ok");
  EXPECT_EQ(Call("query love$"), "3: love adore cherish");
  EXPECT_EQ(Call("query walk%"), "3: walk walked Walking");
  EXPECT_EQ(Call("restart"), "ok");
  EXPECT_EQ(Call("query love$"), "3: love adore cherish");
  EXPECT_EQ(Call("query walk%"), "3: walk walked Walking");
  // Two first sessions made at once on two threads open them once, and
  // both expand through them.
  EXPECT_EQ(Call("race love$ | walk%"), "6: love adore cherish walk walked Walking | 6: love adore cherish walk walked Walking");
  EXPECT_EQ(Call("query love$"), "3: love adore cherish");
}

// The module's forms of a word come before its synonyms: a synonym list
// is not cut short by the forms it leaves out, however many there are.
TEST_F(KtSrv3DictionaryTest, TheModuleFillsTheListWithTheKindAskedOnly) {
  Make(kModuleLexicon);
  // "love" with 40 forms of 34 letters each: more than the list holds.
  std::string aff = "SET UTF-8\nSFX A Y 40\n";
  for (int i = 0; i < 40; ++i) {
    aff += "SFX A 0 " + std::string(28, 'q') + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26) + " .\n";
  }
  const fs::path dictionaries = fs::path(Path("case")) / "modules" / "ENU";
  Write(dictionaries / "test.aff", aff);
  Write(dictionaries / "test.dic", "1\nlove/A\n");
  ASSERT_EQ(Start(), "ready");
  EXPECT_EQ(Call("query love$"), "2: love adore");
  EXPECT_EQ(Call("query love%"), "1: love");
}

}  // namespace
}  // namespace kelto::legacy

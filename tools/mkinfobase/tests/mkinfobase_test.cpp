// The infobase builder: descriptions read and refused, records encoded with
// their markup, and an infobase built through KtSrv4 whose records a
// separate reader finds with their levels and text.
#include "tools/mkinfobase/mkinfobase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/text/text_decoder.h"
#include "tools/mkinfobase/tests/program_run.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::tools {
namespace {

using text::tagNFOID;

// The elements of a stored text, one word each: "text:..." for text.
std::vector<std::string> Elements(const std::vector<uint8_t>& bytes) {
  // The callback captures nothing, so the list reaches it as the client pointer. The decoder is
  // only constructed and never called again: the elements come in as its constructor runs, and the
  // list is complete at the return.
  std::vector<std::string> out;
  const std::span<const uint8_t> chain[1] = {bytes};
  const auto proc = [](void* client, int32_t code, intptr_t ptr, intptr_t len) -> int {
    auto& list = *static_cast<std::vector<std::string>*>(client);
    if (code == text::kFifText) {
      list.push_back("text:" + std::string(reinterpret_cast<const char*>(ptr), static_cast<size_t>(len)));
    } else if (code == text::kFifLink || code == text::kFifPopup) {
      const auto* link = reinterpret_cast<const text::LinkRecord*>(ptr);
      std::string word = code == text::kFifLink ? "link" : "popup";
      if (link != nullptr) {
        // The name is read up to its terminating zero, while the data below is taken by its
        // length.
        word += ":" + std::string(link->name);
        if (link->data_length)
          word += ":" + std::string(reinterpret_cast<const char*>(link->data), link->data_length);
        if (link->nested_length) word += ":nested";
      }
      // A null record leaves the bare word, which is how the end of a link shows: "link:Jump:Gen
      // 1:2 text:the next verse link".
      list.push_back(word);
    } else if (code == text::kFifGroups) {
      list.push_back("groups/" + std::to_string(len));
    } else if (code != text::kFifCharFormat) {
      // Other codes go in as decimal numbers. Only fields and headings carry the pointer argument,
      // nonzero where they open and 0 where they close, as in "18/1 text:1 18/0". Character
      // formats are dropped, so bold or italic text shows only as a break between two text
      // elements.
      list.push_back(std::to_string(code) + (code == text::kFifField || code == text::kFifHeading
                                                 ? "/" + std::to_string(ptr)
                                                 : ""));
    }
    return 1;
  };
  text::TextDecoder decode(proc, &out, text::TextChain(chain));
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// Turns each \xHH into one byte and copies other characters as they are. The bound on i + 3 makes
// sure both digits exist before they are read; i += 3 together with the loop's own step passes the
// four characters, so "\x0f" gives the single byte 15.
std::vector<uint8_t> Unescaped(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(static_cast<uint8_t>(s[i]));
    }
  }
  return out;
}

// Shared by the encoding test and the command test, which address its four records by index and
// compare exact element strings, so a change here must be carried into both. The third record
// names groups in another case and one of them twice.
constexpr const char* kDescription = R"(# a small book
level Book
level Chapter
field Verse long
group Favourites
group Short Ones
record Book
heading Genesis
record Chapter
text Chapter 1
record
groups short ones, Favourites
groups Favourites
text {field Verse 1}In the {b beginning} God {i created} \{all\}.
text See {link Jump Gen 1:2|the next verse}{note Note|A {b note}.}
record
table
row a | b
row c | {i d}
end
text after
)";

TEST(MkinfobaseTest, RecordsAreEncodedWithTheirMarkup) {
  std::istringstream in(kDescription);
  const MkDescription d = Mk_Parse(in);
  ASSERT_EQ(d.levels, (std::vector<std::string>{"Book", "Chapter"}));
  ASSERT_EQ(d.records.size(), 4u);
  EXPECT_EQ(d.records[0].level, "Book");
  EXPECT_EQ(d.records[2].level, "");
  // Every name gets the same fixed id, so records can be encoded without an infobase to look names
  // up in.
  const auto id = [](const std::string&) { return tagNFOID{{5, 0, 0, 0}}; };
  const tagNFOID level{{3, 0, 0, 0}};
  // The level goes as the page's level item (15), which the server takes
  // the level from and does not store.
  EXPECT_EQ(Joined(Elements(Mk_EncodeRecord(d.records[0], level, id))), "15 16/1 text:Genesis 16/0");
  ASSERT_EQ(d.groups, (std::vector<std::string>{"Favourites", "Short Ones"}));
  // Named as defined, each once.
  EXPECT_EQ(d.records[2].groups, (std::vector<std::string>{"Short Ones", "Favourites"}));
  // Only this record has groups, and only this call passes a second lookup. The 9 stands between
  // the two text lines. Double spaces are a text's own trailing or leading space beside the
  // separator of Joined.
  EXPECT_EQ(Joined(Elements(Mk_EncodeRecord(d.records[2], tagNFOID{}, id, id))),
            "15 groups/2 18/1 text:1 18/0 text:In the  text:beginning text: God  text:created text: {all}. 9 "
            "text:See  link:Jump:Gen 1:2 text:the next verse link popup:Note:nested");
  // Each row's second cell follows a 10, the second row follows an 11, and the 12 comes after the
  // last cell, before the text that follows the table.
  EXPECT_EQ(Joined(Elements(Mk_EncodeRecord(d.records[3], tagNFOID{}, id))),
            "15 24 text:a 10 text:b 11 text:c 10 text:d 12 text:after");
}

TEST(MkinfobaseTest, MistakesAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"record\ntext {b open", "line 2: a '{' is not closed"},
      {"record\ntext closed}", "line 2: a '}' without its '{'"},
      {"record\ntext {field Nope x}", "line 2: no field named 'Nope'"},
      {"record\ntext {blink x}", "line 2: unknown markup '{blink'"},
      {"record Part", "line 1: no level named 'Part'"},
      {"record\nlevel Late", "line 2: 'level' must come before the first record"},
      {"level A\nlevel a", "line 2: level 'a' is defined twice"},
      {"field F number", "line 1: a field's type is text, long, double, date or time"},
      {"text stray", "line 1: 'text' outside a record"},
      {"record\ntable\ntext in", "line 3: only 'row' and 'end' inside a table"},
      {"record\ntable\nrow x", "line 3: a table is not ended"},
      {"compression 3", "line 1: compression is 0, 1 or 2"},
      {"group G\nrecord\ngroups G, Nope", "line 3: no group named 'Nope'"},
      {"group G\nrecord\ngroups G,", "line 3: a group name is missing"},
      {"group G\ngroup g", "line 2: group 'g' is defined twice"},
      {"record\ngroup Late", "line 2: 'group' must come before the first record"},
      {"groups G", "line 1: 'groups' outside a record"},
      {"group A, B", "line 1: a group name cannot hold a comma"},
  };
  // A link whose data no record item can hold.
  const std::string long_link = "record\ntext {link Jump " + std::string(40000, 'x') + "|t}";
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& c : cases) all.emplace_back(c.text, c.message);
  all.emplace_back(long_link, "line 1: the record cannot be stored (an item is too long)");
  // The longest group name the server keeps, and one longer.
  all.emplace_back("group " + std::string(127, 'g') + "\ngroup " + std::string(10000, 'g'),
                   "line 2: a group name is at most 127 characters");
  for (const auto& [text, message] : all) {
    // These pointers borrow from the strings in the list, which stays unchanged for the whole
    // loop.
    const struct {
      const char* text;
      const char* message;
    } c{text.c_str(), message.c_str()};
    std::istringstream in(c.text);
    try {
      Mk_Parse(in);
      // A non-fatal failure, so the remaining cases still run. The text is cut to 60 characters
      // because some cases are thousands long.
      ADD_FAILURE() << std::string(c.text).substr(0, 60) << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << std::string(c.text).substr(0, 60);
    }
  }
}

TEST(MkinfobaseTest, TheCommandBuildsAnInfobaseWhoseRecordsAReaderFinds) {
  kelto::testing::TempDir made_dir("kelto-mkib");
  const std::filesystem::path dir = made_dir.path();
  kelto::testing::ScopedEnv env;
  env.Set("KELTO_REGISTRY_DIR", (dir / "registry").string());
  env.Set("TEMP", dir.string());
  env.Set("LANG", "en_US.UTF-8");
  const std::string description = (dir / "book.txt").string();
  const std::string made = (dir / "book.nfo").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(description) << kDescription;
  testing::ProgramRun run = testing::RunProgram("mkinfobase", {description, made});
  ASSERT_EQ(run.code, 0) << run.output;
  run = testing::RunProgram("ktsrv4_helper", {"records", made});
  ASSERT_EQ(run.code, 0) << run.output;
  std::vector<std::string> levels, texts;
  for (const std::string& line : run.lines) {
    if (line.rfind("record ", 0) != 0) continue;
    // Two words after "record " are skipped, the third is the level and the rest is the text,
    // which may itself hold spaces. In "record 1 2 Book x" the spaces found are at 8, 10 and 15,
    // so the level is the four characters from 11.
    size_t a = line.find(' ', 7), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    levels.push_back(line.substr(b + 1, c - b - 1));
    texts.push_back(Joined(Elements(Unescaped(line.substr(c + 1)))));
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"Book", "Chapter", "-", "-"}));
  // Fatal on a mismatch, since the lines below index into the list.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "16/1 text:Genesis 16/0");
  // The group list is stored (the level item is the page's, and is not).
  EXPECT_EQ(texts[2].substr(0, 14), "groups/2 18/1 ");
  EXPECT_EQ(texts[3], "24 text:a 10 text:b 11 text:c 10 text:d 12 text:after");

  // An output that exists is kept as it was; a bad description makes none.
  std::ofstream(dir / "taken.nfo") << "mine";
  run = testing::RunProgram("mkinfobase", {description, (dir / "taken.nfo").string()});
  EXPECT_EQ(run.code, 1);
  std::ifstream kept(dir / "taken.nfo");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "mine");
  // Overwrites the description with a record at a level it never defines, which the parser
  // refuses.
  std::ofstream(description) << "record Nowhere\n";
  run = testing::RunProgram("mkinfobase", {description, (dir / "none.nfo").string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.nfo"));
  run = testing::RunProgram("mkinfobase", {"--help"});
  // RunProgram pipes standard output, so the help has to be printed there to be found.
  EXPECT_NE(run.output.find("{link TYPE TARGET|...}"), std::string::npos);
  EXPECT_NE(run.output.find("groups NAME, ..."), std::string::npos);
}

}  // namespace
}  // namespace kelto::tools

// The dictionary infobases of the query words' expansion: a thesaurus with
// its Word and Synonyms fields, one without Synonyms, a stem infobase, and
// the collecting rule over a record's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/legacy/tests/v3_engine_session.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "server/legacy/v3_dictionary.h"

namespace kelto::legacy {
namespace {

constexpr uint32_t kWord = 20, kSynonyms = 21;
constexpr uint16_t kField = kV3KindField;

std::string Mark(bool begin, uint32_t id) {
  return std::string{'\x10', static_cast<char>(begin ? 0 : 1), 4, static_cast<char>(id), 0, 0, 0};
}
std::string In(uint32_t id, const std::string& text) { return Mark(true, id) + text + Mark(false, id); }
std::string List(std::initializer_list<const char*> words) {
  std::string out;
  for (const char* w : words) out += std::string(w) + '\0';
  return out;
}

class DictionaryTest : public V3EngineSessionTest {
 protected:
  V3EngineHandle* Make(const std::string& name, bool synonyms_field, const std::vector<std::string>& texts) {
    testing::TestInfobase ib;
    ib.items = {{kField, "Word", kWord, 1, "", 0, false}};
    if (synonyms_field) ib.items.push_back({kField, "Synonyms", kSynonyms, 1, "", 0, false});
    const std::string path = testing::MakeTestInfobase(Path(name), ib);
    std::vector<testing::TestRecord> records;
    uint32_t n = 0;
    for (const std::string& t : texts) records.push_back({{++n}, 0, t});
    testing::AddTestRecords(path, records);
    V3EngineHandle* h = Open(path);
    handles_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (V3EngineHandle* h : handles_) {
      if (h != nullptr) Close(h);
    }
    V3EngineSessionTest::TearDown();
  }
  std::vector<V3EngineHandle*> handles_;
};

TEST_F(DictionaryTest, TheFirstRecordOfTheWordGivesItsList) {
  V3EngineHandle* thes = Make("ktthes.nfo", true,
                              {In(kWord, "big") + " " + In(kSynonyms, "large, huge. vast"),
                               In(kWord, "small") + " note " + In(kSynonyms, "little")});
  ASSERT_NE(thes, nullptr);
  V3Dictionary synonyms(V3Infobase_Files(*thes->infobase), true, kField);
  ASSERT_TRUE(synonyms.usable());
  // The words of both fields in record order; the text outside them is not.
  EXPECT_EQ(synonyms.Expand("big"), List({"big", "large", "huge", "vast"}));
  EXPECT_EQ(synonyms.Expand("Small"), List({"small", "little"}));
  // A word the dictionary has no record for keeps its own text.
  EXPECT_EQ(synonyms.Expand("large"), "");
  EXPECT_EQ(synonyms.Expand("tiny"), "");

  // Without a Synonyms field every word of the record is collected.
  V3EngineHandle* plain = Make("plain.nfo", false, {In(kWord, "run") + " ran, running"});
  ASSERT_NE(plain, nullptr);
  V3Dictionary whole(V3Infobase_Files(*plain->infobase), true, kField);
  EXPECT_EQ(whole.Expand("run"), List({"run", "ran", "running"}));
  // Stems look in their Word field and collect it.
  V3Dictionary stems(V3Infobase_Files(*plain->infobase), false, kField);
  EXPECT_EQ(stems.Expand("run"), List({"run"}));
}

TEST_F(DictionaryTest, CollectingKeepsToTheListsRoom) {
  const std::string text = In(kWord, "a b") + " c " + In(kSynonyms, "d,e");
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(V3Dictionary_Collect(bytes, kWord, kSynonyms), List({"a", "b", "d", "e"}));
  EXPECT_EQ(V3Dictionary_Collect(bytes, 0, 0), List({"a", "b", "c", "d", "e"}));
  EXPECT_EQ(V3Dictionary_Collect(bytes, kSynonyms, 0), List({"d", "e"}));
  std::string many;
  for (int i = 0; i < 300; ++i) many += "word ";
  const std::string list = V3Dictionary_Collect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(many.data()), many.size()), 0, 0);
  EXPECT_EQ(list.size(), kV3WordListBytes);
  EXPECT_EQ(list.substr(0, 10), List({"word", "word"}));
}

}  // namespace
}  // namespace kelto::legacy

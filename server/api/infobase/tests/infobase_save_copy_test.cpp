// The save copies each tree of the change level into the file in key order,
// storing along the leaf the previous key went to instead of descending from
// the root for every entry. The same edits from fixed inputs, saved and
// indexed once that way and once with every store descending, must leave
// the same file byte for byte: a first save and a first index of many
// records, then saves of records between the saved ones, deletions and
// changed texts, each followed by an index update.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/infobase_index.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/btree.h"

namespace kelto::api {
namespace {

using store::Tumbler;
using testing::MakeTumbler;

constexpr size_t kPageBytes = 4096;

struct RunsScope {
  explicit RunsScope(bool on) { store::BTreeStoreRun_SetEnabled(on); }
  ~RunsScope() { store::BTreeStoreRun_SetEnabled(true); }
};

class InfobaseSaveCopyTest : public testing::InfobaseFixture {
 protected:
  InfobaseSaveCopyTest() : InfobaseFixture("kelto_save_copy") {}
  void SetUp() override {
    InfobaseFixture::SetUp();
    // The save's time stamp in a form whose length never changes.
    env_.Set("LANG", "en_GB.UTF-8");
  }


  // The file after the fixed edits, saved and indexed with runs on or off.
  std::vector<uint8_t> Build(const std::string& name, bool runs) {
    RunsScope scope(runs);
    const std::string path = dir_.Path(name);
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter"};
    Zezuvaze::Create(path, options);
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    const RecordId book = ib->Level_FindByName("Book"), chapter = ib->Level_FindByName("Chapter");
    std::mt19937 rng(1228);
    static const char* const words[] = {"and",   "the",  "begat", "wine",  "faith",    "bread", "sword",
                                        "light", "firmament", "waters", "earth", "heaven", "thou", "son"};
    auto verse = [&] {
      std::string t;
      const int n = 4 + int(rng() % 14);
      for (int w = 0; w < n; ++w) {
        t += words[rng() % std::size(words)];
        // Rare words make terms of their own all through the alphabet.
        if (rng() % 5 == 0) t += std::to_string(rng() % 3000);
        t += ' ';
      }
      return t;
    };
    std::vector<Tumbler> there;
    ib->Infobase_RunOperation([&] {
      for (uint32_t b = 1; b <= 3; ++b) {
        testing::WriteRecord(*ib, MakeTumbler({b}), book, "book " + std::to_string(b));
        for (uint32_t ch = 1; ch <= 8; ++ch) {
          testing::WriteRecord(*ib, MakeTumbler({b, ch}), chapter, "chapter " + std::to_string(ch));
          for (uint32_t v = 1; v <= 40; ++v) {
            testing::WriteRecord(*ib, MakeTumbler({b, ch, v}), RecordId{}, verse());
            there.push_back(MakeTumbler({b, ch, v}));
          }
        }
      }
    });
    ib->Infobase_Save();
    Index_Update(*ib);
    for (int round = 0; round < 3; ++round) {
      const int edits = round == 1 ? 5 : 200;
      ib->Infobase_RunOperation([&] {
        for (int e = 0; e < edits; ++e) {
          const size_t at = rng() % there.size();
          switch (rng() % 3) {
            case 0: {  // a record between two saved ones
              Tumbler t = there[at];
              t.c[t.count++] = 1 + rng() % 1000;
              if (std::find_if(there.begin(), there.end(),
                               [&](const Tumbler& x) { return store::Tumbler_Compare(x, t) == 0; }) != there.end())
                break;
              testing::WriteRecord(*ib, t, RecordId{}, verse());
              there.push_back(t);
              break;
            }
            case 1:
              if (there.size() > 100) {
                ASSERT_TRUE(testing::DeleteRecord(*ib, there[at], true));
                there.erase(there.begin() + static_cast<std::ptrdiff_t>(at));
              }
              break;
            default:
              ASSERT_TRUE(testing::RelevelRecord(*ib, there[at], RecordId{}, verse()));
              break;
          }
        }
      });
      ib->Infobase_Save();
      Index_Update(*ib);
    }
    ib.reset();
    return testing::PagesWithoutChecksAndTimes(path);
  }
};

TEST_F(InfobaseSaveCopyTest, SavesAndIndexUpdatesWriteTheSameFileWithOrWithoutStoresAlongALeaf) {
  const uint64_t before = store::BTreeStoreRun_DirectStores();
  const std::vector<uint8_t> along = Build("along.nfo", true);
  const uint64_t direct = store::BTreeStoreRun_DirectStores() - before;
  const std::vector<uint8_t> descending = Build("descending.nfo", false);
  EXPECT_EQ(store::BTreeStoreRun_DirectStores() - before, direct) << "a store went along a leaf with runs off";
  // Most of the saves' and the index updates' stores went along a leaf.
  EXPECT_GT(direct, 2000u);
  ASSERT_FALSE(along.empty());
  ASSERT_EQ(along.size(), descending.size());
  size_t first = along.size();
  for (size_t i = 0; i < along.size(); ++i)
    if (along[i] != descending[i]) {
      first = i;
      break;
    }
  EXPECT_EQ(first, along.size()) << "first difference in page " << first / kPageBytes + 1;
}

}  // namespace
}  // namespace kelto::api

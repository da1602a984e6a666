// The save brings heading items up to date one of two ways: from the written
// positions alone (seeks around each), or made again from one walk over all
// the records, which it takes when the written records are a large share of
// them. The same edits from fixed inputs, saved by each way in a file of its
// own, must leave the same heading items and the same file bytes after every
// save: a first save of many records, then inserts between headings, a
// heading deleted, levels changed and records without a level, saved in
// between, some of them few edits and some many.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/heading_lines.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/item_kinds.h"

namespace kelto::api {
namespace {

using store::Tumbler;
using testing::MakeTumbler;
using testing::TumblerText;

constexpr size_t kPageBytes = 4096;

std::string IdText(const RecordId& id) {
  char s[40];
  std::snprintf(s, sizeof s, "%08x%08x%08x%08x", id.w[0], id.w[1], id.w[2], id.w[3]);
  return s;
}

// Sets the process's road for the life of the object.
struct RoadScope {
  explicit RoadScope(HeadingRoad road) { Headings_SetRoad(road); }
  ~RoadScope() { Headings_SetRoad(HeadingRoad::kChosen); }
};

class InfobaseHeadingRoadsTest : public testing::InfobaseFixture {
 protected:
  InfobaseHeadingRoadsTest() : InfobaseFixture("kelto_heading_roads") {}
  void SetUp() override {
    InfobaseFixture::SetUp();
    // The save's time stamp in a form whose length never changes.
    env_.Set("LANG", "en_GB.UTF-8");
  }

  // Every heading item through each of its two indexes, all fields.
  static std::vector<std::string> Items(Zezuvaze& ib) {
    std::vector<std::string> out;
    ib.Infobase_RunOperation([&] {
      for (int index : {store::kIndex0, store::kIndex1}) {
        std::unique_ptr<store::ItemRange> range = store::Infobase_OpenItemRange(
            ib.change_container(), store::kKindHeading, index, index, nullptr, 0);
        for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
          const store::HeadingItemRecord& h = static_cast<store::HeadingItem&>(*item).rec();
          out.push_back(std::to_string(index) + " " + TumblerText(h.position) + " " + IdText(h.record) + " " +
                        IdText(h.level) + " " + testing::PositionText(h.first) + " " +
                        testing::PositionText(h.second) + " " + std::to_string(h.state));
        }
        store::ItemRange_FreeChain(range);
      }
    });
    return out;
  }

  // Every page after the header page, without its check and the save's
  // time text.
  static std::vector<uint8_t> Pages(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() <= kPageBytes) return {};
    for (size_t page = kPageBytes; page + 4 <= bytes.size(); page += kPageBytes) bytes[page + 2] = bytes[page + 3] = 0;
    static const char form[] = "99/99/9999 99:99:99";
    constexpr size_t n = sizeof form - 1;
    for (size_t i = 0; i + n <= bytes.size(); ++i) {
      size_t k = 0;
      while (k < n && (form[k] == '9' ? bytes[i + k] >= '0' && bytes[i + k] <= '9' : bytes[i + k] == form[k])) ++k;
      if (k == n) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), n, uint8_t{0});
    }
    return {bytes.begin() + kPageBytes, bytes.end()};
  }

  struct Run {
    std::vector<std::vector<std::string>> items;  // after each save
    std::vector<std::vector<std::string>> lines;  // heading lines after each save
    std::vector<uint8_t> pages;                   // of the file at the end
  };

  // Builds the fixture in a file of its own with the road set, from the
  // same seed whatever the road.
  Run Build(const std::string& name, HeadingRoad road) {
    RoadScope scope(road);
    Run run;
    const std::string path = dir_.Path(name);
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter", "Section"};
    Zezuvaze::Create(path, options);
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "editor");
    const RecordId levels[] = {RecordId{}, ib->Level_FindByName("Book"), ib->Level_FindByName("Chapter"),
                               ib->Level_FindByName("Section")};
    // A level that names no level item: no heading.
    RecordId bogus{};
    bogus.w[0] = 0x5151;
    bogus.w[3] = 7;
    std::vector<Tumbler> there;  // positions holding a record, in order
    auto sorted_insert = [&](const Tumbler& t) {
      auto at = std::lower_bound(there.begin(), there.end(), t,
                                 [](const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; });
      if (at == there.end() || store::Tumbler_Compare(*at, t) != 0) there.insert(at, t);
    };
    auto text = [](const Tumbler& t) { return "\x07" "H" + TumblerText(t) + "\x07\x04 body"; };
    auto saved = [&] {
      ib->Infobase_Save();
      run.items.push_back(Items(*ib));
      std::vector<std::string> lines;
      ib->Infobase_RunOperation([&] { lines = testing::HeadingLines(*ib); });
      run.lines.push_back(lines);
    };

    // A first save of many records: books, chapters, sections and verses.
    ib->Infobase_RunOperation([&] {
      for (uint32_t b = 1; b <= 3; ++b) {
        testing::WriteRecord(*ib, MakeTumbler({b}), levels[1], text(MakeTumbler({b})));
        there.push_back(MakeTumbler({b}));
        for (uint32_t ch = 1; ch <= 6; ++ch) {
          const Tumbler c = MakeTumbler({b, ch});
          testing::WriteRecord(*ib, c, levels[2], text(c));
          there.push_back(c);
          for (uint32_t v = 1; v <= 24; ++v) {
            const Tumbler t = MakeTumbler({b, ch, v});
            const RecordId& level = v % 6 == 1 ? levels[3] : v == 17 ? bogus : levels[0];
            testing::WriteRecord(*ib, t, level, text(t));
            there.push_back(t);
          }
        }
      }
    });
    saved();

    std::mt19937 rng(4711);
    // Rounds of few edits and of many, each saved.
    for (int round = 0; round < 6; ++round) {
      const int edits = round % 3 == 2 ? 150 : 1 + int(rng() % 6);
      ib->Infobase_RunOperation([&] {
        for (int e = 0; e < edits; ++e) {
          const Tumbler at = there[rng() % there.size()];
          switch (rng() % 4) {
            case 0: {
              // A record between two: one component deeper.
              Tumbler t = at;
              if (t.count < 60) t.c[t.count++] = 1 + rng() % 3;
              if (std::binary_search(there.begin(), there.end(), t, [](const Tumbler& a, const Tumbler& b) {
                    return store::Tumbler_Compare(a, b) < 0;
                  }))
                break;
              testing::WriteRecord(*ib, t, levels[rng() % 4], text(t));
              sorted_insert(t);
              break;
            }
            case 1:
              // Deleted, its position noted or not.
              if (there.size() > 10) {
                ASSERT_TRUE(testing::DeleteRecord(*ib, at, rng() % 2));
                there.erase(std::find_if(there.begin(), there.end(),
                                         [&](const Tumbler& t) { return store::Tumbler_Compare(t, at) == 0; }));
              }
              break;
            default: {
              // Another level (or none, or one that is no level item).
              const unsigned pick = rng() % 5;
              ASSERT_TRUE(testing::RelevelRecord(*ib, at, pick == 4 ? bogus : levels[pick], text(at)));
              break;
            }
          }
        }
      });
      saved();
    }
    ib.reset();
    run.pages = Pages(path);
    return run;
  }
};

TEST_F(InfobaseHeadingRoadsTest, BothWaysLeaveTheSameHeadingItemsAndFileBytesAfterEverySave) {
  const Run edits = Build("edits.nfo", HeadingRoad::kEdits);
  const Run whole = Build("whole.nfo", HeadingRoad::kWhole);
  const Run chosen = Build("chosen.nfo", HeadingRoad::kChosen);
  ASSERT_EQ(edits.items.size(), 7u);
  // Headings of every level are there, and the edits moved them.
  EXPECT_EQ(edits.lines.front().size(), 3u + 18u + 72u);
  EXPECT_NE(edits.lines.front(), edits.lines.back());
  for (size_t save = 0; save < edits.items.size(); ++save) {
    SCOPED_TRACE("save " + std::to_string(save));
    EXPECT_EQ(edits.items[save], whole.items[save]);
    EXPECT_EQ(edits.items[save], chosen.items[save]);
    EXPECT_EQ(edits.lines[save], whole.lines[save]);
  }
  ASSERT_FALSE(edits.pages.empty());
  EXPECT_TRUE(edits.pages == whole.pages) << "the files differ";
  EXPECT_TRUE(edits.pages == chosen.pages) << "the files differ";
}

}  // namespace
}  // namespace kelto::api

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
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_error.h"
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
    run.pages = testing::PagesWithoutChecksAndTimes(path);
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


// The same comparison over edits the fixture above does not make, each
// checked also against the heading structure worked out here from the
// records the test knows of: a position noted twice, one noted where no
// record is (beyond the last), a record written and destroyed in one save,
// a heading deleted with every record under it, an operation that fails
// after noting positions, rounds of more positions than the update reads
// at a time; an infobase whose every record is a heading and one with none;
// and the change container as the infobase container itself.
struct RoadCase {
  const char* name;
  int shape;  // 0: mixed, 1: every record a heading, 2: no headings
  bool own_level;  // the object the create answers (no change child)
};
void PrintTo(const RoadCase& rc, std::ostream* out) { *out << rc.name; }

class InfobaseHeadingRoadCasesTest : public InfobaseHeadingRoadsTest,
                                     public ::testing::WithParamInterface<RoadCase> {
 protected:
  struct Known {
    Tumbler position;
    int level;  // 0 none, 1-3 a level, 4 one that names no level item
  };
  static bool Less(const Tumbler& a, const Tumbler& b) { return store::Tumbler_Compare(a, b) < 0; }

  // The heading lines the records call for.
  static std::vector<std::string> Expected(const std::vector<Known>& records) {
    static const char* const names[] = {"", "Book", "Chapter", "Section"};
    auto depth = [](int level) { return level >= 1 && level <= 3 ? level : 0; };
    std::vector<std::string> out;
    for (size_t i = 0; i < records.size(); ++i) {
      const int d = depth(records[i].level);
      if (!d) continue;
      std::string end = "-", parent = "-";
      for (size_t k = i + 1; k < records.size(); ++k)
        if (const int e = depth(records[k].level); e && e <= d) {
          end = TumblerText(records[k].position);
          break;
        }
      for (size_t k = i; k-- > 0;)
        if (const int e = depth(records[k].level); e && e < d) {
          parent = TumblerText(records[k].position);
          break;
        }
      out.push_back("heading " + TumblerText(records[i].position) + " " + names[d] + " " + end + " " + parent);
    }
    return out;
  }

  Run BuildCase(const std::string& name, HeadingRoad road, const RoadCase& rc) {
    RoadScope scope(road);
    Run run;
    const std::string path = dir_.Path(name);
    InfobaseCreateOptions options;
    options.levels = {"Book", "Chapter", "Section"};
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Create(path, options);
    if (!rc.own_level) {
      ib.reset();
      ib = Zezuvaze::Open(path, 1, "editor");
    }
    RecordId bogus{};
    bogus.w[0] = 0x5151;
    bogus.w[3] = 7;
    const RecordId levels[] = {RecordId{}, ib->Level_FindByName("Book"), ib->Level_FindByName("Chapter"),
                               ib->Level_FindByName("Section"), bogus};
    std::mt19937 rng(977 + static_cast<unsigned>(rc.shape));
    auto pick = [&]() -> int {
      if (rc.shape == 1) return 1 + static_cast<int>(rng() % 3);
      if (rc.shape == 2) return rng() % 2 ? 0 : 4;
      return static_cast<int>(rng() % 5);
    };
    std::vector<Known> known;
    auto find = [&](const Tumbler& t) {
      return std::lower_bound(known.begin(), known.end(), t,
                              [](const Known& k, const Tumbler& x) { return Less(k.position, x); });
    };
    auto there = [&](const Tumbler& t) {
      auto at = find(t);
      return at != known.end() && store::Tumbler_Compare(at->position, t) == 0;
    };
    auto text = [](const Tumbler& t) { return "\x07" "H" + TumblerText(t) + "\x07\x04 body"; };
    auto write = [&](const Tumbler& t, int level) {
      const RecordId id = testing::WriteRecord(*ib, t, levels[level], text(t));
      known.insert(find(t), Known{t, level});
      return id;
    };
    auto saved = [&] {
      ib->Infobase_Save();
      run.items.push_back(Items(*ib));
      std::vector<std::string> lines;
      ib->Infobase_RunOperation([&] { lines = testing::HeadingLines(*ib); });
      EXPECT_EQ(lines, Expected(known)) << "save " << run.items.size();
      run.lines.push_back(lines);
    };

    ib->Infobase_RunOperation([&] {
      for (uint32_t b = 1; b <= 3; ++b) {
        write(MakeTumbler({b}), rc.shape == 2 ? 0 : 1);
        for (uint32_t ch = 1; ch <= 6; ++ch) {
          write(MakeTumbler({b, ch}), rc.shape == 2 ? 4 : 2);
          for (uint32_t v = 1; v <= 24; ++v)
            write(MakeTumbler({b, ch, v}), rc.shape == 1 ? 3 : rc.shape == 2 ? 0 : v % 6 == 1 ? 3 : v == 17 ? 4 : 0);
        }
      }
    });
    saved();

    const int rounds[] = {3, 300, 1, 40, 300, 6, 2};
    for (int edits : rounds) {
      ib->Infobase_RunOperation([&] {
        for (int e = 0; e < edits; ++e) {
          const size_t i = rng() % known.size();
          const Tumbler at = known[i].position;
          switch (rng() % 9) {
            case 0: {
              Tumbler t = at;
              if (t.count < 60) t.c[t.count++] = 1 + rng() % 3;
              if (!there(t)) write(t, pick());
              break;
            }
            case 1:
              if (known.size() > 40) {
                ASSERT_TRUE(testing::DeleteRecord(*ib, at, rng() % 2));
                known.erase(find(at));
              }
              break;
            case 2: {
              // Written twice over: its position noted twice.
              const int first = pick(), second = pick();
              ASSERT_TRUE(testing::RelevelRecord(*ib, at, levels[first], text(at)));
              ASSERT_TRUE(testing::RelevelRecord(*ib, at, levels[second], text(at)));
              find(at)->level = second;
              break;
            }
            case 3:
              // Noted where no record is, past the last one.
              ib->Infobase_NoteRecordWritten(MakeTumbler({900 + static_cast<uint32_t>(rng() % 3), 1}));
              break;
            case 4: {
              // Written and destroyed before the save.
              Tumbler t = at;
              if (t.count < 60) t.c[t.count++] = 7;
              if (there(t)) break;
              const RecordId id = write(t, pick());
              ib->Infobase_DestroyRecord(id);
              known.erase(find(t));
              break;
            }
            case 5: {
              // A heading deleted with every record in its span.
              const int d = known[i].level >= 1 && known[i].level <= 3 ? known[i].level : 0;
              if (!d || known.size() < 120) break;
              size_t end = i + 1;
              while (end < known.size() && !(known[end].level >= 1 && known[end].level <= d)) ++end;
              if (end - i > 40) break;
              for (size_t k = i; k < end; ++k) ASSERT_TRUE(testing::DeleteRecord(*ib, known[k].position, k == i));
              known.erase(known.begin() + static_cast<std::ptrdiff_t>(i),
                          known.begin() + static_cast<std::ptrdiff_t>(end));
              break;
            }
            case 6: {
              // After the last record.
              Tumbler t = MakeTumbler({known.back().position.c[0] + 1});
              write(t, pick());
              break;
            }
            default: {
              const int level = pick();
              ASSERT_TRUE(testing::RelevelRecord(*ib, at, levels[level], text(at)));
              find(at)->level = level;
              break;
            }
          }
        }
      });
      // An operation that notes positions and fails: what it wrote goes.
      EXPECT_ANY_THROW(ib->Infobase_RunOperation([&] {
        const Tumbler at = known[rng() % known.size()].position;
        testing::RelevelRecord(*ib, at, levels[pick()], text(at));
        Tumbler t = at;
        t.c[t.count++] = 9;
        if (!there(t)) testing::WriteRecord(*ib, t, levels[pick()], text(t));
        srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, 4650, kMsgInvalidArgument);
      }));
      saved();
    }
    ib.reset();
    run.pages = testing::PagesWithoutChecksAndTimes(path);
    return run;
  }
};

TEST_P(InfobaseHeadingRoadCasesTest, BothWaysGiveTheRecordsHeadingsAndTheSameFile) {
  const RoadCase& rc = GetParam();
  const Run edits = BuildCase("edits.nfo", HeadingRoad::kEdits, rc);
  const Run whole = BuildCase("whole.nfo", HeadingRoad::kWhole, rc);
  const Run chosen = BuildCase("chosen.nfo", HeadingRoad::kChosen, rc);
  ASSERT_EQ(edits.items.size(), whole.items.size());
  ASSERT_EQ(edits.items.size(), chosen.items.size());
  for (size_t save = 0; save < edits.items.size(); ++save) {
    SCOPED_TRACE("save " + std::to_string(save));
    EXPECT_EQ(edits.items[save], whole.items[save]);
    EXPECT_EQ(edits.items[save], chosen.items[save]);
  }
  if (rc.shape == 2) {
    EXPECT_TRUE(edits.lines.back().empty());
  }
  // Through a change child the save copies the heading items into the file
  // in key order, whichever way made them, so the files are the same byte
  // for byte. In the infobase container's own level each way edits the
  // file's B-trees in its own order (a heading item stored, then its links
  // rewritten, against each stored once), which lays out their pages apart
  // although they hold the same items.
  ASSERT_FALSE(edits.pages.empty());
  if (!rc.own_level) {
    EXPECT_TRUE(edits.pages == whole.pages) << "the files differ";
    EXPECT_TRUE(edits.pages == chosen.pages) << "the files differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InfobaseHeadingRoadCasesTest,
                         ::testing::Values(RoadCase{"Mixed", 0, false}, RoadCase{"MixedOwnLevel", 0, true},
                                           RoadCase{"AllHeadings", 1, false}, RoadCase{"NoHeadings", 2, false}),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::api

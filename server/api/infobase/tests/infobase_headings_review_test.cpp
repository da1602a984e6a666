// The heading items checked against a model: random inserts, deletions and
// level changes over several saves (some of them with another process's
// insert or deletion saved in between, some rolled back, levels removed and
// renumbered), and after each save every Heading item and span end compared
// with the ones worked out from scratch from the records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/heading_lines.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"

namespace kelto::api {
namespace {

using testing::HeadingLines;
using testing::SpanLines;
using testing::WriteRecord;
using Position = std::vector<uint32_t>;  // compared as tumblers are

store::Tumbler ToTumbler(const Position& p) {
  store::Tumbler t;
  for (uint32_t v : p) t.c[t.count++] = v;
  return t;
}

std::string Dotted(const Position& p) {
  std::string s;
  for (size_t i = 0; i < p.size(); ++i) s += (i ? "." : "") + std::to_string(p[i]);
  return s;
}

// The heading helper started with `args`.
std::unique_ptr<testing::HelperProcess> StartHelper(std::vector<std::string> args) {
  return std::make_unique<testing::HelperProcess>("infobase_headings_helper", std::move(args));
}

// The helper's output lines once it ended (and its exit code when not 0).
std::vector<std::string> HelperLines(std::unique_ptr<testing::HelperProcess> process) {
  if (!process->started()) return {"not started"};
  const testing::HelperRun run = testing::FinishHelper(*process);
  std::vector<std::string> lines = run.lines;
  if (run.code != 0) lines.push_back("exit " + std::to_string(run.code));
  return lines;
}

std::vector<std::string> RunHelper(std::vector<std::string> args) { return HelperLines(StartHelper(args)); }

class InfobaseHeadingsModelTest : public testing::InfobaseFixture {
 protected:
  InfobaseHeadingsModelTest() : InfobaseFixture("kelto_headings_model") {}
  void SetUp() override {
    InfobaseFixture::SetUp();
    path_ = dir_.Path("model.nfo");
    InfobaseCreateOptions options;
    options.levels = {"L1", "L2", "L3"};
    Zezuvaze::Create(path_, options);
    ib_ = Zezuvaze::Open(path_, 1, "model");
    for (const char* name : {"L1", "L2", "L3"}) levels_.push_back({ib_->Level_FindByName(name), name});
  }
  void TearDown() override {
    ib_.reset();
    InfobaseFixture::TearDown();
  }

  struct Level {
    RecordId id;
    std::string name;
  };
  // A record of the model: its level (zero for none) and its heading text.
  struct Record {
    RecordId level{};
    std::string heading;
  };

  // 1 for the outermost level now in the file's order; 0 for none.
  int Depth(const RecordId& level) const {
    for (size_t i = 0; i < levels_.size(); ++i)
      if (std::memcmp(levels_[i].id.w, level.w, sizeof level.w) == 0) return int(i) + 1;
    return 0;
  }

  // The heading lines and span lines the records call for.
  std::vector<std::string> Expected() const {
    struct Heading {
      Position at;
      int depth;
      std::string level;
    };
    std::vector<Heading> headings;
    for (const auto& [at, r] : model_)
      if (int d = Depth(r.level)) headings.push_back({at, d, levels_[size_t(d - 1)].name});
    std::vector<std::string> out;
    std::map<Position, std::string> ends;
    for (size_t i = 0; i < headings.size(); ++i) {
      std::string end = "-", parent = "-";
      for (size_t k = i + 1; k < headings.size(); ++k)
        if (headings[k].depth <= headings[i].depth) {
          end = Dotted(headings[k].at);
          break;
        }
      for (size_t k = i; k-- > 0;)
        if (headings[k].depth < headings[i].depth) {
          parent = Dotted(headings[k].at);
          break;
        }
      ends[headings[i].at] = end;
      out.push_back("heading " + Dotted(headings[i].at) + " " + headings[i].level + " " + end + " " + parent);
    }
    for (auto it = model_.begin(); it != model_.end(); ++it) {
      std::string end;
      if (auto e = ends.find(it->first); e != ends.end()) {
        end = e->second;
      } else {
        auto next = std::next(it);
        end = next == model_.end() ? "-" : Dotted(next->first);
      }
      out.push_back("span " + Dotted(it->first) + " " + end);
    }
    return out;
  }

  std::vector<std::string> Actual() {
    std::vector<std::string> lines;
    ib_->Infobase_RunOperation([&] {
      lines = HeadingLines(*ib_);
      // Each heading names the record at its position now (one written
      // again at a deleted record's place included).
      store::Container& c = ib_->change_container();
      std::unique_ptr<store::ItemRange> range =
          store::Infobase_OpenItemRange(c, store::kKindHeading, store::kIndex0, store::kIndex0, nullptr, 0);
      for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
        const store::HeadingItemRecord& h = static_cast<store::HeadingItem&>(*item).rec();
        store::RecordItem record(&c);
        record.Clear();
        record.rec().position = h.position;
        if (store::Item_Load(record, store::kIndex1) != 1 ||
            std::memcmp(record.rec().id.w, h.record.w, sizeof h.record.w) != 0)
          lines.push_back("stale record of heading " + testing::TumblerText(h.position));
      }
      store::ItemRange_FreeChain(range);
      for (const std::string& l : SpanLines(*ib_)) lines.push_back(l);
    });
    return lines;
  }

  void Insert(const Position& at, const RecordId& level, const std::string& heading) {
    WriteRecord(*ib_, ToTumbler(at), level, "\x07" + heading + "\x07\x04 body");
  }

  // The record written again with another level, noted as written.
  void Relevel(const Position& at, const RecordId& level, const std::string& model_heading) {
    ASSERT_TRUE(testing::RelevelRecord(*ib_, ToTumbler(at), level, "\x07" + model_heading + "\x07\x04 body"));
  }

  // Another user's insert of a heading of a random level at a random
  // position (at `at`, when given), entered in the model: the helper's
  // command.
  std::vector<std::string> InsertElsewhere(std::mt19937& rng, Position* at = nullptr) {
    const Position p = RandomPosition(rng);
    used_[p] = true;
    const size_t level = rng() % levels_.size();
    const std::string heading = "o" + std::to_string(++serial_);
    model_[p] = {levels_[level].id, heading};
    if (at) *at = p;
    return {"insert", path_, Dotted(p), levels_[level].name, heading};
  }

  // The record removed and entered in the deleted records; `noted` also
  // notes its position as written.
  void Delete(const Position& at, bool noted) {
    ASSERT_TRUE(testing::DeleteRecord(*ib_, ToTumbler(at), noted));
  }

  Position RandomPosition(std::mt19937& rng) {
    for (;;) {
      Position p;
      if (rng() % 20 == 0) {
        // Deep ones: a long run below an existing record or from scratch.
        if (!model_.empty() && rng() % 2) {
          auto it = model_.begin();
          std::advance(it, rng() % model_.size());
          p = it->first;
        }
        while (p.size() < store::kTumblerMaxComponents) p.push_back(1 + rng() % 3);
      } else {
        const size_t n = 1 + rng() % 4;
        for (size_t i = 0; i < n; ++i) p.push_back(1 + rng() % 5);
      }
      if (!model_.count(p) && !used_.count(p)) return p;
    }
  }

  RecordId RandomLevel(std::mt19937& rng) {
    switch (rng() % 9) {
      case 0:
        return RecordId{};
      case 1: {
        // A level that is no level item.
        RecordId bogus{};
        bogus.w[0] = 0x7777;
        bogus.w[3] = 9;
        return bogus;
      }
      default:
        return levels_[rng() % levels_.size()].id;
    }
  }

  // The model's level order after level items were changed behind the
  // object's back: every level in key order.
  void ReloadLevels() {
    std::vector<Level> now;
    ib_->Infobase_RunOperation([&] {
      store::Container& c = ib_->change_container();
      std::unique_ptr<store::ItemRange> range =
          store::Infobase_OpenItemRange(c, store::kKindLevel, store::kIndex0, store::kIndex0, nullptr, 0);
      for (store::Item* item = range->Current(); item; item = range->Next() ? range->Current() : nullptr) {
        const store::LevelItemRecord& r = static_cast<store::LevelItem&>(*item).rec();
        now.push_back({r.id, std::string(r.name, strnlen(r.name, sizeof r.name))});
      }
      store::ItemRange_FreeChain(range);
    });
    levels_ = now;
  }

  std::string path_;
  std::unique_ptr<Zezuvaze> ib_;
  std::vector<Level> levels_;
  std::map<Position, Record> model_;
  std::map<Position, bool> used_;  // positions the other process took
  int serial_ = 0;
};

// One random round of edits in a few operations, some rolled back.
TEST_F(InfobaseHeadingsModelTest, RandomEditsOverSeveralSavesKeepEveryHeadingItemAsTheRecordsCallFor) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::map<Position, bool> touched;  // by this round's edits
      const int operations = 1 + int(rng() % 4);
      for (int op = 0; op < operations; ++op) {
        const bool fail = rng() % 6 == 0;
        std::map<Position, Record> after = model_;
        try {
          ib_->Infobase_RunOperation([&] {
            const int edits = 1 + int(rng() % 6);
            for (int e = 0; e < edits; ++e) {
              const unsigned what = after.empty() ? 0 : rng() % 4;
              if (what <= 1) {
                std::swap(model_, after);  // RandomPosition looks at the model
                const Position p = RandomPosition(rng);
                std::swap(model_, after);
                const Record r{RandomLevel(rng), "h" + std::to_string(++serial_)};
                Insert(p, r.level, r.heading);
                after[p] = r;
                touched[p] = true;
              } else {
                auto it = after.begin();
                std::advance(it, rng() % after.size());
                touched[it->first] = true;
                if (what == 2) {
                  Delete(it->first, rng() % 2);
                  after.erase(it);
                } else {
                  it->second.level = RandomLevel(rng);
                  Relevel(it->first, it->second.level, it->second.heading);
                }
              }
            }
            if (fail) srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 1, "refused");
          });
        } catch (const srv::ServerError&) {
          ASSERT_TRUE(fail);
          continue;
        }
        model_ = after;
      }
      // Another user deletes a record that this one did not touch, and
      // saves, meanwhile.
      if (rng() % 3 == 0 && model_.size() > touched.size()) {
        auto it = model_.begin();
        do {
          it = model_.begin();
          std::advance(it, rng() % model_.size());
        } while (touched.count(it->first));
        ASSERT_EQ(RunHelper({"delete", path_, Dotted(it->first)}), std::vector<std::string>{"saved"});
        model_.erase(it);
      }
      // Another user saves a heading of a random level meanwhile.
      if (rng() % 3 == 0) {
        ASSERT_EQ(RunHelper(InsertElsewhere(rng)), std::vector<std::string>{"saved"});
      }
      ib_->Infobase_Save();
      ASSERT_EQ(Actual(), Expected());
    }
    // Another process reads the same from the file.
    std::vector<std::string> shown = RunHelper({"show", path_});
    EXPECT_EQ(shown, Expected());
    // Next seed: a fresh start over what is there.
    ib_->Infobase_RunOperation([&] {
      for (const auto& [at, r] : model_) Delete(at, false);
    });
    model_.clear();
    ib_->Infobase_Save();
    ASSERT_EQ(Actual(), Expected());
  }
}

// Levels removed and renumbered behind the object's back, then a rebuild
// asked for: records of a removed level are no headings, and depths follow
// the levels' new order.
TEST_F(InfobaseHeadingsModelTest, ARebuildFollowsLevelsRemovedAndRenumbered) {
  std::mt19937 rng(7);
  ib_->Infobase_RunOperation([&] {
    for (int i = 0; i < 40; ++i) {
      const Position p = RandomPosition(rng);
      const Record r{RandomLevel(rng), "h" + std::to_string(++serial_)};
      Insert(p, r.level, r.heading);
      model_[p] = r;
    }
  });
  ib_->Infobase_Save();
  ASSERT_EQ(Actual(), Expected());

  // L3 made the outermost level (key 0 sorts before 1), L2 removed.
  ib_->Infobase_RunOperation([&] {
    store::Container& c = ib_->change_container();
    for (uint32_t key : {2u, 3u}) {
      store::LevelItem item(&c);
      item.Clear();
      item.rec().key.count = 1;
      item.rec().key.c[0] = key;
      ASSERT_EQ(store::Item_Load(item, store::kIndex0), 1);
      item.set_container(&c);
      store::Item_Remove(item, store::kIndex0, &ib_->caches());
      if (key == 3) {
        item.rec().key.c[0] = 0;
        store::Item_Put(item, store::kIndex0, nullptr, &ib_->caches());
      }
    }
  });
  ib_->Infobase_MarkHeadingsDirty();
  ReloadLevels();
  ASSERT_EQ(levels_.size(), 2u);
  ASSERT_EQ(levels_[0].name, "L3");
  ib_->Infobase_RunOperation([&] {
    const Position p = RandomPosition(rng);
    Insert(p, levels_[1].id, "late");
    model_[p] = {levels_[1].id, "late"};
  });
  ib_->Infobase_Save();
  EXPECT_EQ(Actual(), Expected());
  EXPECT_EQ(RunHelper({"show", path_}), Expected());

  // Incremental updates go on from the rebuilt items.
  for (int round = 0; round < 3; ++round) {
    ib_->Infobase_RunOperation([&] {
      for (int i = 0; i < 5; ++i) {
        const Position p = RandomPosition(rng);
        const Record r{RandomLevel(rng), "h" + std::to_string(++serial_)};
        Insert(p, r.level, r.heading);
        model_[p] = r;
        auto it = model_.begin();
        std::advance(it, rng() % model_.size());
        Delete(it->first, false);
        model_.erase(it);
      }
    });
    ib_->Infobase_Save();
    ASSERT_EQ(Actual(), Expected());
  }
}

// Contents paths with long elements (beyond a name's sort key, beyond a
// kilobyte, beyond what a key holds of a text with a byte the language does
// not map), separators at the ends and wildcard marks: each element matches
// a heading of its text and nothing else.
TEST_F(InfobaseHeadingsModelTest, ContentsPathsWithLongElementsAndSeparatorsAtTheEnds) {
  const std::string stem(300, 'a');
  const std::string huge = std::string(1500, 'b') + "z";
  ib_->Infobase_RunOperation([&] {
    Insert({1}, levels_[0].id, stem + "x");
    Insert({1, 1}, levels_[1].id, "Inner");
    Insert({2}, levels_[0].id, stem + "y");
    Insert({2, 1}, levels_[1].id, "Inner");
    Insert({3}, levels_[0].id, huge);
    Insert({4}, levels_[0].id, "Gen");
    Insert({5}, levels_[0].id, std::string(300, 'u') + "\x81" "1");
    Insert({6}, levels_[0].id, std::string(300, 'u') + "\x81" "2");
  });
  ib_->Infobase_Save();
  const struct {
    std::string path;
    const char* found;
  } cases[] = {
      {stem + "x", "1"},
      {stem + "y", "2"},
      {stem + "Y\x01inner", "2.1"},
      {stem, "none"},
      {stem + "y" + std::string(300, 'q'), "none"},
      {huge, "3"},
      {huge.substr(0, 1023), "none"},
      {huge.substr(0, 1500), "none"},
      {"\x01Inner", "none"},
      {stem + "x\x01", "none"},
      {"\x01", "none"},
      {"Gen\x03", "none"},  // a wildcard mark is no text of a heading
      {"Ge\x02", "none"},
      {"gen", "4"},
      // A byte the language does not map, past where a key can say where
      // it stood: the texts are told apart by their bytes.
      {std::string(300, 'u') + "\x81" "1", "5"},
      {std::string(300, 'u') + "\x81" "2", "6"},
  };
  ib_->Infobase_RunOperation([&] {
    for (const auto& c : cases)
      EXPECT_EQ(testing::RecordPosition(*ib_, ib_->Infobase_FindHeadingPath(c.path)), c.found)
          << c.path.size() << " bytes: " << c.path.substr(0, 40);
  });
}

// A save cancelled at each report it makes (every stage after the headings
// were worked out, the commit, what follows it), another user's heading
// saved before the save is repeated: the headings come out as the records
// call for, whether the cancelled save reached the file or not.
TEST_F(InfobaseHeadingsModelTest, ASaveCancelledAtAnyReportLeavesHeadingsThatTheNextSaveMakesRight) {
  std::mt19937 rng(11);
  auto edit = [&] {
    ib_->Infobase_RunOperation([&] {
      for (int i = 0; i < 6; ++i) {
        const Position p = RandomPosition(rng);
        const Record r{levels_[rng() % levels_.size()].id, "h" + std::to_string(++serial_)};
        Insert(p, r.level, r.heading);
        model_[p] = r;
      }
      auto it = model_.begin();
      std::advance(it, rng() % model_.size());
      Delete(it->first, rng() % 2);
      model_.erase(it);
    });
  };
  edit();
  std::vector<std::string> reports;
  ib_->Infobase_Save(
      [](intptr_t client, uint32_t, const char* code) {
        reinterpret_cast<std::vector<std::string>*>(client)->push_back(code);
        return 1;
      },
      reinterpret_cast<intptr_t>(&reports));
  ASSERT_EQ(Actual(), Expected());
  ASSERT_GT(reports.size(), 5u);
  for (size_t cancel = 0; cancel < reports.size(); ++cancel) {
    // The first and the last of each run of one report.
    if (cancel > 0 && cancel + 1 < reports.size() && reports[cancel - 1] == reports[cancel] &&
        reports[cancel + 1] == reports[cancel])
      continue;
    SCOPED_TRACE("cancelled at report " + std::to_string(cancel) + " " + reports[cancel]);
    edit();
    struct Count {
      size_t at, seen = 0;
    } count{cancel};
    try {
      ib_->Infobase_Save(
          [](intptr_t client, uint32_t, const char*) {
            Count& c = *reinterpret_cast<Count*>(client);
            return c.seen++ == c.at ? 0 : 1;
          },
          reinterpret_cast<intptr_t>(&count));
    } catch (const srv::ServerError&) {
    }
    ASSERT_EQ(RunHelper(InsertElsewhere(rng)), std::vector<std::string>{"saved"});
    ib_->Infobase_Save();
    ASSERT_EQ(Actual(), Expected());
  }
}

// Contents paths over headings with few texts (so that many share one,
// in other cases too): each path names the first heading in document order
// whose chain of parents, one per level from the outermost, bears the
// path's texts.
TEST_F(InfobaseHeadingsModelTest, ContentsPathsNameTheFirstHeadingWhoseParentsBearThePath) {
  const char* texts[] = {"a", "b", "c", "A", "B"};
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ib_->Infobase_RunOperation([&] {
      for (const auto& [at, r] : model_) Delete(at, false);
    });
    model_.clear();
    ib_->Infobase_RunOperation([&] {
      for (int i = 0; i < 60; ++i) {
        const Position p = RandomPosition(rng);
        const Record r{RandomLevel(rng), texts[rng() % 5]};
        Insert(p, r.level, r.heading);
        model_[p] = r;
      }
    });
    ib_->Infobase_Save();
    // The model: each heading's parent, then the path of each heading whose
    // parents run through every level above its own.
    struct Heading {
      Position at;
      int depth;
      std::string text;
      int parent;
    };
    std::vector<Heading> headings;
    for (const auto& [at, r] : model_) {
      const int d = Depth(r.level);
      if (!d) continue;
      int parent = -1;
      for (int k = int(headings.size()) - 1; k >= 0; --k)
        if (headings[size_t(k)].depth < d) {
          parent = k;
          break;
        }
      std::string text = r.heading;
      for (char& ch : text) ch = char(std::tolower(ch));
      headings.push_back({at, d, text, parent});
    }
    std::map<std::string, Position> first;  // path: the first heading it names
    for (const Heading& h : headings) {
      std::string path = h.text;
      int depth = h.depth;
      bool whole = true;
      for (int k = h.parent; depth > 1; k = headings[size_t(k)].parent, --depth) {
        if (k < 0 || headings[size_t(k)].depth != depth - 1) {
          whole = false;
          break;
        }
        path = headings[size_t(k)].text + "\x01" + path;
      }
      if (whole && !first.count(path)) first[path] = h.at;
    }
    std::vector<std::string> paths = {""};
    for (int length = 0; length < 3; ++length)
      for (size_t i = paths.size(); i-- > 0;)
        for (const char* t : {"a", "b", "c"}) paths.push_back(paths[i] + (paths[i].empty() ? "" : "\x01") + t);
    ib_->Infobase_RunOperation([&] {
      for (const std::string& path : paths) {
        if (path.empty()) continue;
        const auto it = first.find(path);
        EXPECT_EQ(testing::RecordPosition(*ib_, ib_->Infobase_FindHeadingPath(path)),
                  it == first.end() ? "none" : Dotted(it->second))
            << path;
      }
    });
    ASSERT_GT(first.size(), 8u);
  }
}

// Several other users insert and delete headings and save all at once
// (their saves queue in whatever order they come): the heading items in the
// file are those the records call for.
TEST_F(InfobaseHeadingsModelTest, UsersSavingHeadingsAtOnceLeaveTheItemsTheRecordsCallFor) {
  std::mt19937 rng(31);
  ib_->Infobase_RunOperation([&] {
    for (int i = 0; i < 40; ++i) {
      const Position p = RandomPosition(rng);
      const Record r{levels_[rng() % levels_.size()].id, "h" + std::to_string(++serial_)};
      Insert(p, r.level, r.heading);
      model_[p] = r;
    }
  });
  ib_->Infobase_Save();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<testing::HelperProcess>> users;
    std::map<Position, bool> touched;
    for (int i = 0; i < 3; ++i) {
      Position p;
      users.push_back(StartHelper(InsertElsewhere(rng, &p)));
      touched[p] = true;
    }
    for (int i = 0; i < 3; ++i) {
      auto it = model_.begin();
      do {
        it = model_.begin();
        std::advance(it, rng() % model_.size());
      } while (touched.count(it->first));
      touched[it->first] = true;
      users.push_back(StartHelper({"delete", path_, Dotted(it->first)}));
      model_.erase(it);
    }
    for (std::unique_ptr<testing::HelperProcess>& user : users)
      EXPECT_EQ(HelperLines(std::move(user)), std::vector<std::string>{"saved"});
    ASSERT_EQ(Actual(), Expected());
  }
}

}  // namespace
}  // namespace kelto::api

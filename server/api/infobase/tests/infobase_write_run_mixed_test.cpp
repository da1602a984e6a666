// The change container's run of ordered stores kept across operations,
// against a seeded mix of what moves or undoes the trees' pages between
// them: records written at rising positions, written again, destroyed in
// stretches that empty whole leaves, operations that fail after splitting
// leaves, failed operations nested in ones that go on, saves, another
// user's commits taken in, rollbacks of everything unsaved. With runs on
// and off the file must come out byte for byte the same, and every record
// read back as written with the same version.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/api/infobase/infobase.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/infobase/tests/infobase_records.h"
#include "server/store/btree.h"

namespace kelto::api {
namespace {

using store::Tumbler;
using testing::MakeTumbler;

struct RunsScope {
  explicit RunsScope(bool on) { store::BTreeStoreRun_SetEnabled(on); }
  ~RunsScope() { store::BTreeStoreRun_SetEnabled(true); }
};

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class InfobaseWriteRunMixedTest : public testing::InfobaseFixture {
 protected:
  InfobaseWriteRunMixedTest() : InfobaseFixture("kelto_write_run_mixed") {}
  void SetUp() override {
    InfobaseFixture::SetUp();
    env_.Set("LANG", "en_GB.UTF-8");
  }

  struct Written {
    RecordId id;
    Tumbler position;
    std::string text;
  };
  struct Outcome {
    std::vector<uint8_t> pages;
    std::map<uint32_t, Written> records;
    std::vector<uint32_t> versions;
  };

  Outcome Build(const std::string& name, bool runs, unsigned seed) {
    RunsScope scope(runs);
    Outcome out;
    std::map<uint32_t, Written>& records = out.records;
    const std::string path = dir_.Path(name);
    Zezuvaze::Create(path, InfobaseCreateOptions{});
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
    std::unique_ptr<Zezuvaze> other = Zezuvaze::Open(path, 1, "other");
    std::mt19937 rng(seed);
    uint32_t next = 1, key = 1, other_at = 900000;
    const auto store = [&](uint32_t k, const Tumbler& at) {
      RecordId id = records.count(k) ? records[k].id : RecordId{};
      if (id.w[0] == 0) id = ib->NewObjectId(kIdTypeRecord);
      const std::string text = "r" + std::to_string(k) + std::string(10 + rng() % 300, char('a' + k % 26));
      ib->Infobase_StoreRecord(id, at, RecordId{}, Bytes(text));
      records[k] = Written{id, at, text};
    };
    const auto any = [&] {
      auto it = records.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % records.size()));
      return it;
    };
    for (int step = 0; step < 1500; ++step) {
      const unsigned r = rng() % 100;
      if (r < 55 || records.empty()) {
        ib->Infobase_RunOperation([&] { store(key++, MakeTumbler({next++})); });
      } else if (r < 62) {  // written again where it is
        const auto it = any();
        const uint32_t k = it->first;
        const Tumbler at = it->second.position;
        ib->Infobase_RunOperation([&] { store(k, at); });
      } else if (r < 70) {  // a stretch destroyed, one operation each
        auto it = any();
        for (unsigned n = 1 + rng() % 40; it != records.end() && n > 0; --n) {
          const RecordId id = it->second.id;
          ib->Infobase_RunOperation([&] { ib->Infobase_DestroyRecord(id); });
          it = records.erase(it);
        }
      } else if (r < 75) {  // fails after splitting leaves
        const std::map<uint32_t, Written> before = records;
        EXPECT_THROW(ib->Infobase_RunOperation([&] {
          for (uint32_t n = 0; n < 80; ++n) store(key++, MakeTumbler({next - 1, 100 + n}));
          throw std::runtime_error("undone");
        }),
                     std::runtime_error);
        records = before;
      } else if (r < 80) {  // a failed operation inside one that goes on
        ib->Infobase_RunOperation([&] {
          store(key++, MakeTumbler({next++}));
          const std::map<uint32_t, Written> before = records;
          EXPECT_THROW(ib->Infobase_RunOperation([&] {
            for (int n = 0; n < 60; ++n) store(key++, MakeTumbler({next++}));
            throw std::runtime_error("inner");
          }),
                       std::runtime_error);
          records = before;
          ib->Infobase_RunOperation([&] { store(key++, MakeTumbler({next++})); });
          store(key++, MakeTumbler({next++}));
        });
      } else if (r < 85) {
        ib->Infobase_Save();
      } else if (r < 89) {  // another user's commit, taken in by the next operation
        other->Infobase_RunOperation([&] {
          other->Infobase_StoreRecord(other->NewObjectId(kIdTypeRecord), MakeTumbler({other_at++}), RecordId{},
                                      Bytes("other"));
        });
        other->Infobase_Save();
      } else if (r < 90) {
        ib->Infobase_Rollback();
        // What the file held is not followed further.
        records.clear();
      } else {  // a read between the stores
        const auto it = any();
        const std::vector<uint8_t> read = ib->Infobase_ReadRecordText(it->second.id);
        EXPECT_EQ(std::string(read.begin(), read.end()), it->second.text) << step;
      }
    }
    ib->Infobase_Save();
    for (const auto& [k, w] : records) {
      const std::vector<uint8_t> read = ib->Infobase_ReadRecordText(w.id);
      EXPECT_EQ(std::string(read.begin(), read.end()), w.text) << k;
      out.versions.push_back(ib->Infobase_GetRecordVersion(w.id));
    }
    other.reset();
    ib.reset();
    out.pages = testing::PagesWithoutChecksAndTimes(path);
    return out;
  }
};

TEST_F(InfobaseWriteRunMixedTest, ASeededMixOfEditsWritesTheSameFileWithOrWithoutStoresAlongALeaf) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    const std::string s = std::to_string(seed);
    const Outcome along = Build("along" + s + ".nfo", true, seed);
    const Outcome descending = Build("descending" + s + ".nfo", false, seed);
    EXPECT_EQ(along.records.size(), descending.records.size()) << seed;
    EXPECT_EQ(along.versions, descending.versions) << seed;
    ASSERT_FALSE(along.pages.empty());
    ASSERT_EQ(along.pages.size(), descending.pages.size()) << seed;
    size_t first = along.pages.size();
    for (size_t i = 0; i < along.pages.size(); ++i)
      if (along.pages[i] != descending.pages[i]) {
        first = i;
        break;
      }
    EXPECT_EQ(first, along.pages.size()) << "seed " << seed << ": first difference in page " << first / 4096 + 1;
  }
}

}  // namespace
}  // namespace kelto::api

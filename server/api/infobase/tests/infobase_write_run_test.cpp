// Records written one operation each go along the leaf the last one went to
// in each of the change container's trees (by identifier, by position, the
// record's version), across the operations' merges. Whatever undoes or
// moves the trees' pages in between (an operation that fails and is rolled
// back, a record destroyed, a save, records written out of order or again)
// must leave the file byte for byte as stores that all descend from the
// root leave it, and every record readable as written.
#include <gtest/gtest.h>

#include <map>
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

class InfobaseWriteRunTest : public testing::InfobaseFixture {
 protected:
  InfobaseWriteRunTest() : InfobaseFixture("kelto_write_run") {}
  void SetUp() override {
    InfobaseFixture::SetUp();
    // The save's time stamp in a form whose length never changes.
    env_.Set("LANG", "en_GB.UTF-8");
  }

  struct Written {
    RecordId id;
    Tumbler position;
    std::string text;
  };

  // One record stored in an operation of its own.
  void Store(Zezuvaze& ib, std::map<uint32_t, Written>& records, uint32_t key, const Tumbler& at,
             const std::string& text) {
    RecordId id = records.count(key) ? records[key].id : RecordId{};
    ib.Infobase_RunOperation([&] {
      if (id.w[0] == 0) id = ib.NewObjectId(kIdTypeRecord);
      ib.Infobase_StoreRecord(id, at, RecordId{}, Bytes(text));
    });
    records[key] = Written{id, at, text};
  }

  // An operation that stores enough records after `after` to split the
  // leaves they go to and go on in the new ones, then fails and is rolled
  // back: those leaves are gone again.
  void StoreAndFail(Zezuvaze& ib, uint32_t after) {
    EXPECT_THROW(ib.Infobase_RunOperation([&] {
      for (uint32_t n = 1; n <= 150; ++n)
        ib.Infobase_StoreRecord(ib.NewObjectId(kIdTypeRecord), MakeTumbler({after, n}), RecordId{},
                                Bytes("undone " + std::to_string(n)));
      throw std::runtime_error("undone");
    }),
                 std::runtime_error);
  }

  // The file after the fixed edits, with runs on or off; *records the
  // records as written.
  std::vector<uint8_t> Build(const std::string& name, bool runs, std::map<uint32_t, Written>* records) {
    RunsScope scope(runs);
    const std::string path = dir_.Path(name);
    Zezuvaze::Create(path, InfobaseCreateOptions{});
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
    auto text = [](uint32_t i, int round) {
      return "verse " + std::to_string(i) + std::string(20 + (i * 7 + round) % 90, char('a' + i % 26));
    };
    // Rising positions, some operations undone, some records written again
    // or destroyed, a save in between.
    for (uint32_t i = 1; i <= 240; ++i) {
      if (i % 40 == 0) StoreAndFail(*ib, i - 1);
      Store(*ib, *records, i, MakeTumbler({i}), text(i, 0));
      if (i % 25 == 0) Store(*ib, *records, i / 3, MakeTumbler({i / 3}), text(i / 3, 1));
      if (i % 33 == 0) {
        const Written gone = (*records)[i - 10];
        ib->Infobase_RunOperation([&] { ib->Infobase_DestroyRecord(gone.id); });
        records->erase(i - 10);
      }
      if (i == 120) ib->Infobase_Save();
    }
    // Falling positions, between the ones written.
    for (uint32_t i = 200; i >= 100; i -= 4) Store(*ib, *records, 1000 + i, MakeTumbler({i, 1}), text(i, 2));
    ib->Infobase_Save();
    for (const auto& [key, r] : *records) {
      const std::vector<uint8_t> read = ib->Infobase_ReadRecordText(r.id);
      EXPECT_EQ(std::string(read.begin(), read.end()), r.text) << key;
    }
    ib.reset();
    return testing::PagesWithoutChecksAndTimes(path);
  }
};

TEST_F(InfobaseWriteRunTest, OperationsOfOneRecordEachWriteTheSameFileWithOrWithoutStoresAlongALeaf) {
  std::map<uint32_t, Written> along_records, descending_records;
  const std::vector<uint8_t> along = Build("along.nfo", true, &along_records);
  const std::vector<uint8_t> descending = Build("descending.nfo", false, &descending_records);
  EXPECT_EQ(along_records.size(), descending_records.size());
  ASSERT_FALSE(along.empty());
  ASSERT_EQ(along.size(), descending.size());
  size_t first = along.size();
  for (size_t i = 0; i < along.size(); ++i)
    if (along[i] != descending[i]) {
      first = i;
      break;
    }
  EXPECT_EQ(first, along.size()) << "first difference in page " << first / 4096 + 1;
}

TEST_F(InfobaseWriteRunTest, RecordsAtRisingPositionsGoAlongTheLeafAcrossTheirOperations) {
  const std::string path = dir_.Path("rising.nfo");
  Zezuvaze::Create(path, InfobaseCreateOptions{});
  const uint64_t before = store::BTreeStoreRun_DirectStores();
  {
    std::unique_ptr<Zezuvaze> ib = Zezuvaze::Open(path, 1, "writer");
    std::map<uint32_t, Written> records;
    for (uint32_t i = 1; i <= 100; ++i) Store(*ib, records, i, MakeTumbler({i}), "verse " + std::to_string(i));
    // Closed unsaved: the change container's run ends with it, and no save
    // adds stores of its own.
  }
  // Three stores a record (two entries and its version): all but the few
  // that start a leaf or split one.
  EXPECT_GT(store::BTreeStoreRun_DirectStores() - before, 250u);
}

}  // namespace
}  // namespace kelto::api

// KtSrv4's binders and pages through the server loaded by name: the page
// descriptions that the clients write, the records each kind of page shows
// and the elements its reader writes for them (compared in full as readable
// lines), counts, locations, identifiers, tags and stale handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "lib/text/text_codes.h"
#include "lib/text/text_decoder.h"
#include "lib/text/text_encoder.h"
#include "lib/text/text_records.h"
#include "platform/sys/file.h"
#include "platform/sys/module.h"
#include "platform/sys/sync.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/shell/registry_list.h"
#include "server/api/srv_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::api {
namespace {

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

using Bytes = std::vector<uint8_t>;

void AppendId(Bytes& b, uint8_t code, uint8_t sub, const tagNFOID& id) {
  uint8_t packed[text::kPackedIdMax];
  const size_t n = static_cast<size_t>(text::IdCodec_Compress(packed, id) - packed);
  b.push_back(code);
  b.push_back(sub);
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), packed, packed + n);
}

void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// A record's text: the level item (none for a verse), the heading between
// its toggles, then the body.
Bytes RecordText(const tagNFOID* level, std::string_view heading, std::string_view body) {
  Bytes b;
  if (level != nullptr) AppendId(b, text::kCodeObject, text::kSubLevelId, *level);
  if (!heading.empty()) {
    b.push_back(text::kCodeHeading);
    Append(b, heading);
    b.push_back(text::kCodeHeading);
  }
  Append(b, body);
  return b;
}

struct Collected {
  std::map<int32_t, Bytes> records;  // page index -> the record's bytes
  std::vector<int32_t> ends;         // indexes whose end (count 0) came
  int32_t stop_after = -1;           // answer 0 at this index's end
  static int32_t Take(void* data, int32_t index, const uint8_t* bytes, int32_t count) {
    auto* c = static_cast<Collected*>(data);
    if (count == 0) {
      c->ends.push_back(index);
      return index == c->stop_after ? 0 : 1;
    }
    c->records[index].insert(c->records[index].end(), bytes, bytes + count);
    return 1;
  }
};

class KtSrv4BindersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    env_.Set("TEMP", dir_.string());
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "TimeoutMilliseconds", "300"), 1);
    env_.Set("KELTO_LOGTEXT_FILE", (dir_ / "log.txt").string());
    ASSERT_TRUE(RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\LogDrivers", "Text", "LogText"));
    module_ = sys::LoadModule("KtSrv4.dll");
    ASSERT_NE(module_, nullptr);
    const char* missing = SrvApi_Bind(&api_, &Lookup, module_);
    ASSERT_EQ(missing, nullptr) << missing;
    ASSERT_EQ(api_.Srv_Initialize(1033, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
    MakeBible();
  }
  void TearDown() override {
    if (module_ == nullptr) return;
    if (session_ != nullptr) api_.Srv_DestroySession(session_);
    api_.Srv_Terminate();
    sys::FreeModule(module_);
  }

  tagNFOID Add(const Bytes& text) {
    SrvRecord record = nullptr;
    EXPECT_EQ(api_.Srv_CreateRecord(ib_, nullptr, nullptr, &record, nullptr, nullptr, err_), 0) << err_;
    EXPECT_EQ(api_.Srv_WriteRecord(record, text.data(), static_cast<int32_t>(text.size()), 1, nullptr, err_), 0)
        << err_;
    tagNFOID id{};
    api_.Srv_CloseRecord(record, &id, 0);
    ids_.push_back(id);
    return id;
  }
  // Two books of chapters and verses, committed:
  //   r0 Book "Genesis", r1 Chapter "Genesis 1", r2 r3 verses,
  //   r4 Chapter "Genesis 2", r5 verse, r6 Book "Exodus", r7 Chapter
  //   "Exodus 1", r8 verse.
  void MakeBible() {
    ASSERT_EQ(api_.Srv_CreateInfobase(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &ib_, nullptr,
                                      err_),
              0)
        << err_;
    ASSERT_EQ(api_.Srv_AddLevel(ib_, "Book", nullptr, nullptr, nullptr, nullptr, 0, &book_, nullptr, err_), 0)
        << err_;
    ASSERT_EQ(api_.Srv_AddLevel(ib_, "Chapter", nullptr, nullptr, nullptr, nullptr, 0, &chapter_, nullptr, err_),
              0)
        << err_;
    Add(RecordText(&book_, "Genesis", ""));
    Add(RecordText(&chapter_, "Genesis 1", ""));
    Add(RecordText(nullptr, "", "In the beginning God created the heaven and the earth."));
    Add(RecordText(nullptr, "", "And the earth was without form."));
    Add(RecordText(&chapter_, "Genesis 2", ""));
    Bytes finished = RecordText(nullptr, "", "Thus the heavens and the earth were finished.");
    AppendId(finished, text::kCodeMark, text::kSubDestination, tagNFOID{{55, 0, 0, 0}});
    Add(finished);
    Add(RecordText(&book_, "Exodus", ""));
    Add(RecordText(&chapter_, "Exodus 1", ""));
    Bytes names = RecordText(nullptr, "", "Now these are the names.");
    AppendId(names, text::kCodeMark, text::kSubBookmark, tagNFOID{{77, 0, 0, 0}});
    Add(names);
    ASSERT_EQ(api_.Srv_Commit(ib_, nullptr, nullptr, nullptr, err_), 0) << err_;
  }

  // The record's name in the lines: r0 ... r8, or the level's name.
 public:
  std::string Name(const tagNFOID& id) const {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (std::memcmp(ids_[i].w, id.w, sizeof id.w) == 0) return "r" + std::to_string(i);
    if (std::memcmp(book_.w, id.w, sizeof id.w) == 0) return "Book";
    if (std::memcmp(chapter_.w, id.w, sizeof id.w) == 0) return "Chapter";
    for (size_t i = 0; i < groups_.size(); ++i)
      if (std::memcmp(groups_[i].w, id.w, sizeof id.w) == 0) return "g" + std::to_string(i);
    if ((id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0) return "none";
    return "?";
  }

 protected:
  // The elements of a record's bytes as readable lines.
  std::string Lines(const Bytes& bytes) {
    struct Printer {
      const KtSrv4BindersTest* test;
      std::string out;
      static int Element(void* client, int32_t code, intptr_t ptr, intptr_t len) {
        auto* p = static_cast<Printer*>(client);
        char line[300];
        switch (code) {
          case text::kFifRecordId:
          case text::kFifLevelId:
            std::snprintf(line, sizeof line, "%s %s", code == text::kFifRecordId ? "id" : "level",
                          p->test->Name(*reinterpret_cast<const tagNFOID*>(ptr)).c_str());
            break;
          case text::kFifText:
          case text::kFifFullHeading:
            std::snprintf(line, sizeof line, "%s \"%.*s\"", code == text::kFifText ? "text" : "fullheading",
                          int(len), reinterpret_cast<const char*>(ptr));
            break;
          case text::kFifRecordValue: std::snprintf(line, sizeof line, "version %ld", long(ptr)); break;
          case text::kFifHeading: std::snprintf(line, sizeof line, "heading %ld", long(ptr)); break;
          case text::kFifBranchInfo: std::snprintf(line, sizeof line, "branch %ld", long(ptr)); break;
          case text::kFifTagged: std::snprintf(line, sizeof line, "tagged"); break;
          case text::kFifTocTag: std::snprintf(line, sizeof line, "toctag %ld", long(ptr)); break;
          case text::kFifHitCount: std::snprintf(line, sizeof line, "hitcount %ld", long(ptr)); break;
          case text::kFifRelevance: std::snprintf(line, sizeof line, "relevance %ld", long(ptr)); break;
          case text::kFifPageMark: std::snprintf(line, sizeof line, "mark"); break;
          case text::kFifHit: std::snprintf(line, sizeof line, "hit %ld", long(ptr)); break;
          case text::kFifExcerpt: std::snprintf(line, sizeof line, "excerpt %ld", long(ptr)); break;
          case text::kFifRecordEnd: std::snprintf(line, sizeof line, "end"); break;
          case text::kFifGroups: {
            std::string names;
            const auto* ids = reinterpret_cast<const tagNFOID*>(ptr);
            for (intptr_t i = 0; i < len; ++i) names += " " + p->test->Name(ids[i]);
            std::snprintf(line, sizeof line, "groups%s", names.c_str());
            break;
          }
          default: std::snprintf(line, sizeof line, "element %d", int(code)); break;
        }
        p->out += line;
        p->out += '\n';
        return 1;
      }
    } printer{this, {}};
    const std::span<const uint8_t> chain[1] = {bytes};
    text::TextDecoder decode(&Printer::Element, &printer, text::TextChain(chain));
    return printer.out;
  }

  SrvPage AddPage(SrvBinder binder, const char* description) {
    SrvPage page = nullptr;
    EXPECT_EQ(api_.Srv_AddPage(binder, description, &page, nullptr, err_), 0) << description << ": " << err_;
    return page;
  }
  SrvBinder MakeBinder() {
    SrvBinder binder = nullptr;
    EXPECT_EQ(api_.Srv_CreateBinder(ib_, "", 0, nullptr, &Events::Note, &events_, nullptr, &binder, nullptr, err_),
              0)
        << err_;
    return binder;
  }
  // Every record of the page as lines, one block per record.
  std::string Read(SrvPage page, int32_t first, int32_t count) {
    Collected c;
    EXPECT_EQ(api_.Srv_ReadPageRecords(page, first, count, nullptr, &Collected::Take, &c, nullptr, err_), 0)
        << err_;
    std::string out;
    for (auto& [index, bytes] : c.records) out += "[" + std::to_string(index) + "]\n" + Lines(bytes);
    EXPECT_EQ(c.ends.size(), c.records.size());
    return out;
  }
  SrvCountRecord Count(SrvPage page) {
    SrvCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(api_.Srv_GetCount(page, &count, nullptr, err_), 0) << err_;
    return count;
  }

  // Runs a change of a binder of `query` and its pages with the file's reads
  // failing from the at-th read of the change on, for each at in turn until
  // the change fails no read. Each time the file is opened again and the
  // binder made anew, its pages unread (so that what the change reads comes
  // from the file). A change that fails must leave every page reading as it
  // read before the change; `check` then looks at the rest (`failed` set).
  // Answers the number of points at which the change failed.
  template <class Change, class Check>
  int FailAtEveryRead(const char* query, const std::vector<const char*>& descriptions,
                      Change change, Check check) {
    std::vector<std::string> before;
    int failures = 0;
    for (uint64_t at = 0;; ++at) {
      SCOPED_TRACE(at);
      api_.Srv_CloseInfobase(ib_);
      uint32_t access = 0;
      EXPECT_EQ(api_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        &access, &ib_, nullptr, nullptr, err_),
                0)
          << err_;
      SrvBinder binder = nullptr;
      std::vector<SrvPage> pages(descriptions.size());
      EXPECT_EQ(api_.Srv_CreateBinder(ib_, query, static_cast<int32_t>(descriptions.size()),
                                      descriptions.data(), &Events::Note, &events_, pages.data(),
                                      &binder, nullptr, err_),
                0)
          << err_;
      if (binder == nullptr) return failures;
      if (at == 0) {
        // The pages as they read before any change.
        for (SrvPage page : pages) before.push_back(Read(page, 0, 9));
        api_.Srv_DestroyBinder(binder);
        continue;
      }
      events_.seen.clear();
      sys::PowerCutOptions fail;
      fail.fault = sys::FaultKind::kRead;
      fail.fault_at = at;
      fail.fault_persists = true;
      sys::PowerCut_Start(fail);
      const int32_t rc = change(binder, pages);
      const sys::PowerCutCounts counts = sys::PowerCut_Counts();
      sys::PowerCut_Stop();

      if (rc != 0) {
        ++failures;
        for (size_t i = 0; i < pages.size(); ++i)
          EXPECT_EQ(Read(pages[i], 0, 9), before[i]) << "page " << i;
      }
      check(binder, pages, rc != 0);
      api_.Srv_DestroyBinder(binder);
      if (rc == 0 && counts.faults == 0) return failures;  // past the change's last read
      if (at >= 100000) {
        ADD_FAILURE() << "the change never stops reading";
        return failures;
      }
    }
  }

  struct Events {
    std::vector<std::string> seen;
    static int32_t Note(void* data, SrvPage, int32_t kind, int32_t value, int32_t flag) {
      static_cast<Events*>(data)->seen.push_back(std::to_string(kind) + " " + std::to_string(value) + " " +
                                                 std::to_string(flag));
      return 0;
    }
  } events_;

  kelto::testing::TempDir temp_{"kelto-ktsrv4-bind"};
  std::filesystem::path dir_ = temp_.path();
  std::string path_ = (dir_ / "bible.nfo").string();
  kelto::testing::ScopedEnv env_;
  sys::ModuleHandle module_ = nullptr;
  SrvApi api_;
  SrvSession session_ = nullptr;
  SrvInfobase ib_ = nullptr;
  tagNFOID book_{}, chapter_{};
  std::vector<tagNFOID> ids_;
  std::vector<tagNFOID> groups_;  // named g0, g1, ... in the lines
  char err_[kSrvErrorBytes] = {};
};

TEST_F(KtSrv4BindersTest, TheClientsDescriptionsParseAndBadOnesAreRefusedWithTheirPlace) {
  SrvBinder binder = MakeBinder();
  // The descriptions the contents, hit list, document, help and print
  // panes write, with the records each shows without a query.
  const struct {
    const char* text;
    uint32_t records;
  } good[] = {
      {"", 9},
      {"[include: [universe][tag][fulltext][highlight]", 9},
      {"[include:[toc,1][branchinfo][heading]]", 2},
      {"[include:[hittoc,1][branchinfo][hitcount][toctag][heading]][include:[hitrecords][kwik,3][highlight]]", 0},
      {"[include:[toc,4294967295][branchinfo][toctag][heading]]", 5},
      {"[sort:[relevance]][include:[partition][hitrecords]]", 0},
      {"[sort:[relevance]][include:[partition][hitrecords][kwic,3][highlight][fullheading]]", 0},
      {"[sort:[relevance]][include:[partition][hitpartheadings][heading][relevancewt]"
       "[field, 1.0.0.0]][include:[hitrecords][kwic,3][highlight]]",
       0},
      {"[include:[partition][universe][fulltext][highlight][tag][isreconciled]]", 9},
      {"[include:[partition][toctagged][fulltext][highlight][tag][isreconciled]]", 9},
      {"[include:[hitrecords][fulltext]]", 0},
      {"[include:[toc,1][branchinfo][toctag][heading]]", 2},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    SrvPage page = AddPage(binder, c.text);
    EXPECT_EQ(Count(page).records, c.records);
    char back[256] = {};
    ASSERT_EQ(api_.Srv_GetPageDescription(page, back, sizeof back, nullptr, err_), 0) << err_;
    EXPECT_STREQ(back, c.text);
  }
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"[universe]", "Sort or Include expected at position 0"},
      {"[include:[toc]]x", "Sort or Include expected at position 15"},
      {"[include:[include:[toc]]]", "Unexpected Include at position 9"},
      {"[include:[toc]][sort:[relevance]]", "Unexpected Sort at position 15"},
      {"[include:[toc,many]]", "Integer expected at position 14"},
      {"[include:[field]]", "Id or integer expected at position 15"},
      {"[include:[tag,3]]", "] expected at position 14"},
      {"[include:[nothing]]", "] expected at position 9"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    SrvPage page = nullptr;
    EXPECT_EQ(api_.Srv_AddPage(binder, c.text, &page, nullptr, err_), 1);
    EXPECT_NE(std::string(err_).find(c.message), std::string::npos) << err_;
    EXPECT_EQ(page, nullptr);
  }
  api_.Srv_DestroyBinder(binder);
}

TEST_F(KtSrv4BindersTest, EachKindOfPageWritesItsElementsInTheReadersOrder) {
  SrvBinder binder = MakeBinder();
  SrvPage contents = AddPage(binder, "[include:[toc,2][branchinfo][toctag][heading]]");
  EXPECT_EQ(Read(contents, 0, 100),
            "[0]\nid r0\nversion 1\nlevel Book\nbranch 2\nheading 1\ntext \"Genesis\"\nheading 0\nmark\n"
            "[1]\nid r1\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\n"
            "[2]\nid r4\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Genesis 2\"\nheading 0\nmark\n"
            "[3]\nid r6\nversion 1\nlevel Book\nbranch 2\nheading 1\ntext \"Exodus\"\nheading 0\nmark\n"
            "[4]\nid r7\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Exodus 1\"\nheading 0\nmark\n");

  SrvPage document = AddPage(binder, "[include:[partition][universe][fulltext][highlight][tag][isreconciled]]");
  ASSERT_EQ(api_.Srv_TagRecord(document, 1, 2, 1, nullptr, err_), 0) << err_;
  EXPECT_EQ(Read(document, 1, 2),
            "[1]\nid r1\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 1\"\nheading 0\n"
            "[2]\nid r2\nversion 1\nlevel none\ntext \"In the beginning God created the heaven and the earth.\"\n"
            "tagged\n");

  // Two items: the verses' full headings, then the document's fields.
  SrvPage list = AddPage(binder, "[include:[universe][fullheading][relevancewt][hitcount]]");
  EXPECT_EQ(Read(list, 5, 1),
            "[5]\nid r5\nversion 1\nlevel none\nfullheading \"Genesis \\ Genesis 2\"\nmark\nrelevance 0\n"
            "hitcount 0\n");
  EXPECT_EQ(Read(list, 0, 1), "[0]\nid r0\nversion 1\nlevel Book\nfullheading \"\"\nmark\nrelevance 0\nhitcount 0\n");

  // A stop of the callback at a record's end cancels (1029); reading past
  // the end is the end of data.
  Collected stop;
  stop.stop_after = 1;
  EXPECT_EQ(api_.Srv_ReadPageRecords(document, 0, 9, nullptr, &Collected::Take, &stop, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("canceled"), std::string::npos) << err_;
  EXPECT_EQ(stop.ends, (std::vector<int32_t>{0, 1}));
  Collected none;
  EXPECT_EQ(api_.Srv_ReadPageRecords(document, 9, 1, nullptr, &Collected::Take, &none, nullptr, err_), 2);
  EXPECT_NE(std::string(err_).find("End of data."), std::string::npos) << err_;
  api_.Srv_DestroyBinder(binder);
}

TEST_F(KtSrv4BindersTest, CountsLocationsIdentifiersAndTagsOfAPage) {
  SrvBinder binder = MakeBinder();
  SrvPage page = AddPage(binder, "");
  SrvPage tagged = AddPage(binder, "[include:[tagged][heading]]");
  SrvPage others = AddPage(binder, "[include:[nottagged][heading]]");
  ASSERT_EQ(api_.Srv_TagRecord(page, 1, 7, 5, nullptr, err_), 0) << err_;  // cut to r7 and r8
  ASSERT_EQ(api_.Srv_TagRecord(page, 1, 0, 2, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_TagRecord(page, 0, 1, 1, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_TagRecord(page, 1, 9, 1, nullptr, err_), 2);
  const SrvCountRecord count = Count(page);
  EXPECT_EQ(count.records, 9u);
  EXPECT_EQ(count.total, 9u);
  EXPECT_EQ(count.tagged, 3u);
  EXPECT_EQ(count.hit_records, 0u);
  // Tags are the page's own: the other pages do not see them, and tagging
  // rebuilds nothing and calls no one.
  EXPECT_EQ(Count(tagged).records, 0u);
  EXPECT_EQ(Count(others).records, 9u);
  EXPECT_TRUE(events_.seen.empty());

  for (int32_t index : {0, 4, 8}) {
    SCOPED_TRACE(index);
    SrvLocationRecord location{};
    location.size = sizeof location;
    ASSERT_EQ(api_.Srv_GetLocation(page, index, &location, nullptr, err_), 0) << err_;
    EXPECT_EQ(location.record, uint32_t(index + 1));
    EXPECT_EQ(location.unused, 1u);
    EXPECT_EQ(location.hit, 0u);
    tagNFOID id{};
    ASSERT_EQ(api_.Srv_GetRecordID(page, index, &id, nullptr, err_), 0) << err_;
    EXPECT_EQ(Name(id), "r" + std::to_string(index));
  }
  SrvLocationRecord location{};
  location.size = sizeof location;
  EXPECT_EQ(api_.Srv_GetLocation(page, 9, &location, nullptr, err_), 2);
  tagNFOID id{};
  EXPECT_EQ(api_.Srv_GetRecordID(page, -1, &id, nullptr, err_), 2);

  // A record that the page does not show is found as the one before it.
  SrvPage contents = AddPage(binder, "[include:[toc,1][heading]]");
  const struct {
    size_t record;
    int32_t index, relation;
  } finds[] = {{0, 0, 0}, {3, 0, -1}, {6, 1, 0}, {8, 1, -1}};
  for (const auto& f : finds) {
    SCOPED_TRACE(f.record);
    int32_t index = -5, relation = -5;
    ASSERT_EQ(api_.Srv_FindRecordByID(contents, &ids_[f.record], &index, &relation, nullptr, err_), 0) << err_;
    EXPECT_EQ(index, f.index);
    EXPECT_EQ(relation, f.relation);
  }
  uint32_t version = 0;
  ASSERT_EQ(api_.Srv_GetRecordVersion(contents, &ids_[3], &version, nullptr, err_), 0) << err_;
  EXPECT_EQ(version, 1u);
  const tagNFOID missing{{999, 0, 0, 0}};
  EXPECT_EQ(api_.Srv_GetRecordVersion(contents, &missing, &version, nullptr, err_), 5);

  // A changed description rebuilds the page and tells its callback.
  ASSERT_EQ(api_.Srv_ChangePage(contents, "[include:[toc,2][heading]]", nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(contents).records, 5u);
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"2 0 0"}));
  EXPECT_EQ(api_.Srv_ChangePage(contents, "[include:[toc,2]", nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_ChangePage(contents, "[bad]", nullptr, err_), 1);
  char back[64] = {};
  ASSERT_EQ(api_.Srv_GetPageDescription(contents, back, sizeof back, nullptr, err_), 0) << err_;
  EXPECT_STREQ(back, "[include:[toc,2]");

  // Pages and binders go stale: 1/1033 for every page call, nothing for
  // the binder's destruction twice.
  ASSERT_EQ(api_.Srv_RemovePage(tagged, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_GetCount(tagged, nullptr, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("Invalid argument"), std::string::npos) << err_;
  api_.Srv_DestroyBinder(binder);
  api_.Srv_DestroyBinder(binder);
  SrvCountRecord after{};
  after.size = sizeof after;
  EXPECT_EQ(api_.Srv_GetCount(page, &after, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_AddPage(binder, "", &page, nullptr, err_), 1);
}

// A description whose page cannot be built (the records cannot be read)
// leaves the page with its old description and the records it showed.
TEST_F(KtSrv4BindersTest, APageThatFailsToBuildKeepsItsDescriptionAndRecords) {
  // Opened again, and no record read before the change: the walk of the
  // records reads the file.
  api_.Srv_CloseInfobase(ib_);
  uint32_t access = 0;
  ASSERT_EQ(api_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib_,
                                    nullptr, nullptr, err_),
            0)
      << err_;
  SrvBinder binder = MakeBinder();
  const char* kOld = "[include:[hitrecords][fulltext]]";
  SrvPage page = AddPage(binder, kOld);
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "finished", nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_EQ(Count(page).records, 1u);
  events_.seen.clear();

  sys::PowerCutOptions fail;
  fail.fault = sys::FaultKind::kRead;
  fail.fault_at = 1;
  fail.fault_persists = true;
  sys::PowerCut_Start(fail);
  const int32_t rc = api_.Srv_ChangePage(page, "[include:[universe][heading]]", nullptr, err_);
  const sys::PowerCutCounts counts = sys::PowerCut_Counts();
  sys::PowerCut_Stop();
  ASSERT_GT(counts.faults, 0u) << "the rebuild read nothing from the file";
  EXPECT_NE(rc, 0);

  char back[64] = {};
  ASSERT_EQ(api_.Srv_GetPageDescription(page, back, sizeof back, nullptr, err_), 0) << err_;
  EXPECT_STREQ(back, kOld);
  EXPECT_EQ(Count(page).records, 1u);
  EXPECT_NE(Read(page, 0, 9).find("text \"Thus the heavens and the earth were finished.\""), std::string::npos);
  EXPECT_TRUE(events_.seen.empty());
  // Asked again once the file reads, the new description takes.
  ASSERT_EQ(api_.Srv_ChangePage(page, "[include:[universe][heading]]", nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(page).records, 9u);
  api_.Srv_DestroyBinder(binder);
}

TEST_F(KtSrv4BindersTest, AChangeThatFailsAtAnyReadLeavesEveryPageAsItWas) {
  // A query change whose second page walks the records only once the query
  // is partitioned: the first page is built and told of the change before
  // the second fails. The binder keeps its query ("finished", one record:
  // a page added after shows it), and the first page is told again.
  const std::vector<const char*> two = {"[include:[hitrecords][fulltext]]",
                                        "[include:[hitparts][heading]]"};
  EXPECT_GT(FailAtEveryRead(
                "finished", two,
                [&](SrvBinder binder, std::vector<SrvPage>&) {
                  return api_.Srv_ChangeQuery(binder, "[partition,Chapter] earth", nullptr, nullptr,
                                              nullptr, err_);
                },
                [&](SrvBinder binder, std::vector<SrvPage>& pages, bool failed) {
                  if (!failed) {
                    EXPECT_EQ(events_.seen, (std::vector<std::string>{"2 0 0", "2 0 0"}));
                    EXPECT_EQ(Count(pages[0]).records, 3u);
                    return;
                  }
                  EXPECT_EQ(events_.seen.size() % 2, 0u);
                  EXPECT_EQ(events_.seen, std::vector<std::string>(events_.seen.size(), "2 0 0"));
                  EXPECT_EQ(Count(AddPage(binder, "[include:[hitrecords]]")).records, 1u);
                }),
            0);
  // A description change: the page keeps its description, and the client
  // hears nothing.
  EXPECT_GT(
      FailAtEveryRead(
          "finished", {two[0]},
          [&](SrvBinder, std::vector<SrvPage>& pages) {
            return api_.Srv_ChangePage(pages[0], "[include:[universe][heading]]", nullptr, err_);
          },
          [&](SrvBinder, std::vector<SrvPage>& pages, bool failed) {
            char back[64] = {};
            ASSERT_EQ(api_.Srv_GetPageDescription(pages[0], back, sizeof back, nullptr, err_), 0)
                << err_;
            EXPECT_STREQ(back, failed ? two[0] : "[include:[universe][heading]]");
            EXPECT_EQ(Count(pages[0]).records, failed ? 1u : 9u);
            if (failed) EXPECT_TRUE(events_.seen.empty());
          }),
      0);
}

TEST_F(KtSrv4BindersTest, AQueryGivesTheHitPagesTheirRecordsCountsAndLocations) {
  SrvBinder binder = nullptr;
  const char* descriptions[] = {"[include:[hitrecords][fulltext]]",
                                "[include:[hittoc,2][hitcount][heading]]", ""};
  SrvPage pages[3] = {};
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "earth", 3, descriptions, &Events::Note, &events_, pages, &binder, nullptr,
                                  err_),
            0)
      << err_;
  const SrvCountRecord hits = Count(pages[0]);
  EXPECT_EQ(hits.records, 3u);
  EXPECT_EQ(hits.hit_records, 3u);
  EXPECT_EQ(Count(pages[2]).records, 9u);
  EXPECT_EQ(Count(pages[2]).hit_records, 3u);
  EXPECT_EQ(Read(pages[1], 0, 10),
            "[0]\nid r0\nversion 1\nlevel Book\nhitcount 3\nheading 1\ntext \"Genesis\"\nheading 0\nmark\n"
            "[1]\nid r1\nversion 1\nlevel Chapter\nhitcount 2\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\n"
            "[2]\nid r4\nversion 1\nlevel Chapter\nhitcount 1\nheading 1\ntext \"Genesis 2\"\nheading 0\nmark\n");
  // The hit nearest each record of the document, and the records of hits.
  const struct {
    int32_t index;
    uint32_t hit, relation;
  } locations[] = {{0, 1, 0}, {2, 1, 1}, {3, 2, 1}, {4, 3, 0}, {5, 3, 1}, {8, 3, 2}};
  for (const auto& l : locations) {
    SCOPED_TRACE(l.index);
    SrvLocationRecord location{};
    location.size = sizeof location;
    ASSERT_EQ(api_.Srv_GetLocation(pages[2], l.index, &location, nullptr, err_), 0) << err_;
    EXPECT_EQ(location.hit, l.hit);
    EXPECT_EQ(location.hit_relation, l.relation);
  }
  int32_t index = -1, relation = -1;
  ASSERT_EQ(api_.Srv_FindLocation(pages[2], 2, 3, &index, &relation, nullptr, err_), 0) << err_;
  EXPECT_EQ(index, 5);
  EXPECT_EQ(relation, 0);
  EXPECT_EQ(api_.Srv_FindLocation(pages[2], 2, 4, &index, &relation, nullptr, err_), 2);

  // Another query rebuilds the hit pages and tells the document page its
  // hits changed; a query that does not read keeps the old one.
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "names", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(pages[0]).records, 1u);
  EXPECT_EQ(Count(pages[1]).records, 2u);  // Exodus and its chapter
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"2 0 0", "2 0 0", "3 0 -1"}));
  EXPECT_EQ(api_.Srv_ChangeQuery(binder, "[and:earth", nullptr, nullptr, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("expected at position"), std::string::npos) << err_;
  EXPECT_EQ(Count(pages[0]).records, 1u);

  // The binder goes with its infobase.
  api_.Srv_CloseInfobase(ib_);
  ib_ = nullptr;
  EXPECT_EQ(api_.Srv_GetCount(pages[0], nullptr, nullptr, err_), 1);
  SrvPage page = nullptr;
  EXPECT_EQ(api_.Srv_AddPage(binder, "", &page, nullptr, err_), 1);
  api_.Srv_DestroyBinder(binder);
}

TEST_F(KtSrv4BindersTest, AQueryChangeAsksAgainWhileTheClientAnswersOneAndOthersAreRefusedMeanwhile) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[hitrecords][fulltext]]");
  SrvPage marked = AddPage(binder, "[include:[universe][fulltext][highlight]]");
  AddPage(binder, "[include:[toc,1][heading]]");
  struct Client {
    SrvApi* api;
    SrvPage page;
    std::vector<int32_t> answers;  // given in turn; the last repeats
    size_t asked = 0;
    std::vector<std::string> seen;
    static int32_t Note(void* data, int32_t code, intptr_t value) {
      auto* c = static_cast<Client*>(data);
      char err[kSrvErrorBytes] = {};
      SrvCountRecord count{};
      count.size = sizeof count;
      const int32_t refused = c->api->Srv_GetCount(c->page, &count, nullptr, err);
      c->seen.push_back(std::to_string(code) + " " + std::to_string(value) + " " + std::to_string(refused) +
                        (std::string(err).find("interactive query") != std::string::npos ? " 1032" : ""));
      const int32_t answer = c->answers[std::min(c->asked, c->answers.size() - 1)];
      ++c->asked;
      return answer;
    }
  };
  Client twice{&api_, marked, {1, 1, 0}, 0, {}};
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "", &Client::Note, &twice, nullptr, err_), 0) << err_;
  EXPECT_EQ(twice.seen, (std::vector<std::string>{"0 0 3 1032", "0 0 3 1032", "0 0 3 1032"}));
  // The page of hits is rebuilt, the page that marks them is told its
  // hits changed, the contents page hears nothing.
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"2 0 0", "3 0 -1"}));
  events_.seen.clear();
  Client cancel{&api_, marked, {1, 7}, 0, {}};
  EXPECT_EQ(api_.Srv_ChangeQuery(binder, "", &Client::Note, &cancel, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("canceled"), std::string::npos) << err_;
  EXPECT_EQ(cancel.asked, 2u);
  EXPECT_TRUE(events_.seen.empty());
  // Once the query is over, nothing is refused.
  EXPECT_EQ(Count(hits).records, 0u);
  // Without a callback the query applies at once; a query that needs its
  // evaluation is not served yet.
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "  ", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(events_.seen.size(), 2u);
  // An evaluation tells of its steps (1) and asks at its step points (2)
  // before the count (0); other calls are refused all along.
  Client counted{&api_, marked, {0}, 0, {}};
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "earth", &Client::Note, &counted, nullptr, err_), 0) << err_;
  ASSERT_GE(counted.seen.size(), 3u);
  EXPECT_EQ(counted.seen.back(), "0 3 3 1032");
  EXPECT_NE(std::find(counted.seen.begin(), counted.seen.end(), "1 0 3 1032"), counted.seen.end());
  EXPECT_NE(std::find(counted.seen.begin(), counted.seen.end(), "2 0 3 1032"), counted.seen.end());
  for (const std::string& seen : counted.seen) EXPECT_NE(seen.find(" 3 1032"), std::string::npos) << seen;
  EXPECT_EQ(Count(hits).records, 3u);
  // -1 at a step cancels the evaluation: no count is asked, the binder
  // keeps its query and its pages hear nothing.
  events_.seen.clear();
  Client stopped{&api_, marked, {-1}, 0, {}};
  EXPECT_EQ(api_.Srv_ChangeQuery(binder, "[or:names form]", &Client::Note, &stopped, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("canceled"), std::string::npos) << err_;
  ASSERT_FALSE(stopped.seen.empty());
  for (const std::string& seen : stopped.seen) EXPECT_NE(seen.rfind("0 ", 0), 0u) << seen;
  EXPECT_EQ(Count(hits).records, 3u);
  EXPECT_TRUE(events_.seen.empty());
  api_.Srv_DestroyBinder(binder);
}

TEST_F(KtSrv4BindersTest, BranchesOpenCloseAndTagAndParentsComeOutermostFirst) {
  SrvBinder binder = MakeBinder();
  SrvPage contents = AddPage(binder, "[include:[toc,1][branchinfo][heading]]");
  ASSERT_EQ(Count(contents).records, 2u);
  // Genesis opened: its chapters join; then every record below it.
  ASSERT_EQ(api_.Srv_AddChildren(contents, 0, 0, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(contents).records, 4u);
  EXPECT_EQ(Read(contents, 0, 2),
            "[0]\nid r0\nversion 1\nlevel Book\nbranch 2\nheading 1\ntext \"Genesis\"\nheading 0\nmark\n"
            "[1]\nid r1\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\n");
  ASSERT_EQ(api_.Srv_AddChildren(contents, 0, 1, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(contents).records, 7u);
  ASSERT_EQ(api_.Srv_RemoveChildren(contents, 0, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(contents).records, 2u);
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"2 0 0", "2 0 0", "2 0 0"}));
  EXPECT_EQ(api_.Srv_AddChildren(contents, 2, 0, nullptr, err_), 2);

  // A branch is tagged whole.
  ASSERT_EQ(api_.Srv_TagChildren(contents, 1, 1, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(contents).tagged, 3u);  // Exodus, its chapter and verse
  ASSERT_EQ(api_.Srv_TagChildren(contents, -1, 0, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(contents).tagged, 2u);  // the page's own records untagged

  struct Parents {
    const KtSrv4BindersTest* test;
    std::vector<std::string> seen;
    static int32_t Note(void* data, const tagNFOID* parent, const void* level, const char* text, int32_t length) {
      auto* p = static_cast<Parents*>(data);
      p->seen.push_back(p->test->Name(*parent) + " " + p->test->Name(*static_cast<const tagNFOID*>(level)) + " " +
                        std::string(text, size_t(length)));
      return 1;
    }
  } parents{this, {}};
  ASSERT_EQ(api_.Srv_EnumParents(contents, &ids_[5], &Parents::Note, &parents, nullptr, err_), 0) << err_;
  EXPECT_EQ(parents.seen, (std::vector<std::string>{"r0 Book Genesis", "r4 Chapter Genesis 2"}));

  // A record's section on the page; sections and hits without a query.
  SrvPage document = AddPage(binder, "");
  int32_t first = -1, count = -1;
  ASSERT_EQ(api_.Srv_GetPagePartitionRange(document, &ids_[1], &first, &count, nullptr, err_), 0) << err_;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(api_.Srv_GetPagePartitionRange(document, &ids_[6], &first, &count, nullptr, err_), 0) << err_;
  EXPECT_EQ(first, 6);
  EXPECT_EQ(count, 3);
  int32_t index = -1, relation = -1;
  EXPECT_EQ(api_.Srv_FindLocation(document, 2, 1, &index, &relation, nullptr, err_), 2);
  ASSERT_EQ(api_.Srv_FindLocation(document, 9, 1, &index, &relation, nullptr, err_), 0) << err_;
  EXPECT_EQ(index, 0);
  EXPECT_EQ(relation, 1);
  ASSERT_EQ(api_.Srv_MapRecord(document, 4, contents, &index, &relation, nullptr, err_), 0) << err_;
  EXPECT_EQ(index, 0);
  EXPECT_EQ(relation, -1);

  // Bookmarks and destinations are found in the records that hold them,
  // when the page shows those.
  const struct {
    SrvPage page;
    int32_t type;
    uint32_t id;
    int32_t result, index;
  } finds[] = {{document, 8, 77, 0, 8}, {document, 9, 55, 0, 5}, {document, 9, 77, 5, 0},
               {document, 8, 55, 5, 0}, {contents, 8, 77, 5, 0}};
  for (const auto& f : finds) {
    SCOPED_TRACE(std::to_string(f.type) + " " + std::to_string(f.id));
    const tagNFOID mark{{f.id, 0, 0, 0}};
    int32_t found = -1, outside = -1;
    EXPECT_EQ(api_.Srv_Find(f.page, f.type, &mark, &found, &outside, nullptr, err_), f.result) << err_;
    if (f.result == 0) {
      EXPECT_EQ(found, f.index);
      EXPECT_EQ(outside, 0);
    } else {
      EXPECT_NE(std::string(err_).find(f.type == 9 ? "Destination" : "Bookmark"), std::string::npos) << err_;
    }
  }

  // Records logged from a page reach the drivers one by one.
  ASSERT_EQ(api_.Srv_LogPageRecords(document, 2, 7, 5, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_LogPageRecords(document, 2, 9, 1, nullptr, err_), 2);
  api_.Srv_DestroyBinder(binder);
  api_.Srv_CloseInfobase(ib_);
  ib_ = nullptr;
  api_.Srv_DestroySession(session_);
  session_ = nullptr;
  std::ifstream in(dir_ / "log.txt");
  int printed = 0;
  for (std::string line; std::getline(in, line);) printed += line.rfind("record 1 2 ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(printed, 2);
}

// Handles a client still holds after what made them went away, and clients
// that end what is being worked on from inside the server's callbacks: each
// call gets its error or does nothing, never touches freed memory.
TEST_F(KtSrv4BindersTest, HandlesOutlivingTheirInfobaseOrEndedInsideACallbackAreRefusedNotUsed) {
  {
    SrvBinder binder = MakeBinder();
    SrvPage page = AddPage(binder, "[include:[universe][heading]]");
    api_.Srv_CloseInfobase(ib_);
    SrvCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(api_.Srv_GetCount(page, &count, nullptr, err_), 1);
    EXPECT_NE(std::string(err_).find("Invalid argument"), std::string::npos) << err_;
    EXPECT_EQ(api_.Srv_ChangeQuery(binder, "earth", nullptr, nullptr, nullptr, err_), 1);
    EXPECT_NE(std::string(err_).find("Invalid argument"), std::string::npos) << err_;
    SrvPage added = nullptr;
    EXPECT_EQ(api_.Srv_AddPage(binder, "", &added, nullptr, err_), 1);
    EXPECT_EQ(api_.Srv_RemovePage(page, nullptr, err_), 1);
    api_.Srv_DestroyBinder(binder);
    uint32_t access = 0;
    ASSERT_EQ(api_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib_,
                                      nullptr, nullptr, err_),
              0)
        << err_;
  }
  // A page callback that ends, in turn, the page it is told of, the
  // binder, or the infobase, while a query change tells every page.
  struct Ender {
    SrvApi* api;
    int what;  // 0 remove the page, 1 destroy the binder, 2 close the infobase
    SrvBinder binder = nullptr;
    SrvInfobase ib = nullptr;
    int calls = 0;
    static int32_t Note(void* data, SrvPage page, int32_t, int32_t, int32_t) {
      auto* e = static_cast<Ender*>(data);
      ++e->calls;
      char err[kSrvErrorBytes] = {};
      if (e->what == 0) e->api->Srv_RemovePage(page, nullptr, err);
      if (e->what == 1) e->api->Srv_DestroyBinder(e->binder);
      if (e->what == 2) e->api->Srv_CloseInfobase(e->ib);
      return 0;
    }
  };
  for (int what = 0; what < 3; ++what) {
    SCOPED_TRACE(what);
    Ender ender{&api_, what};
    ender.ib = ib_;
    const char* descriptions[3] = {"[include:[hitrecords][fulltext]]", "[include:[universe][highlight]]",
                                   "[include:[hitrecords][heading]]"};
    SrvPage pages[3] = {};
    ASSERT_EQ(api_.Srv_CreateBinder(ib_, "", 3, descriptions, &Ender::Note, &ender, pages, &ender.binder, nullptr,
                                    err_),
              0)
        << err_;
    api_.Srv_ChangeQuery(ender.binder, "earth", nullptr, nullptr, nullptr, err_);
    EXPECT_GE(ender.calls, 1);
    api_.Srv_DestroyBinder(ender.binder);
    if (what == 2) {
      uint32_t access = 0;
      ASSERT_EQ(api_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib_,
                                        nullptr, nullptr, err_),
                0)
          << err_;
    }
  }
  // The page reader's client changes or removes the page it reads.
  for (int what = 0; what < 4; ++what) {
    SCOPED_TRACE(what);
    SrvBinder binder = MakeBinder();
    SrvPage page = AddPage(binder, "[include:[universe][heading][fulltext]]");
    struct Reader {
      SrvApi* api;
      SrvPage page;
      int what;  // even: change the page, odd: remove it; 0 and 1 at the first record's end, 2 and 3 amid it
      int ends = 0;
      bool done = false;
      static int32_t Take(void* data, int32_t, const uint8_t*, int32_t count) {
        auto* r = static_cast<Reader*>(data);
        if (count == 0) ++r->ends;
        if (r->done || (count == 0) != (r->what < 2)) return 1;
        r->done = true;
        char err[kSrvErrorBytes] = {};
        if (r->what % 2 == 0) r->api->Srv_ChangePage(r->page, "[include:[toc,1][heading]]", nullptr, err);
        else r->api->Srv_RemovePage(r->page, nullptr, err);
        return 1;
      }
    } reader{&api_, page, what};
    api_.Srv_ReadPageRecords(page, 0, 9, nullptr, &Reader::Take, &reader, nullptr, err_);
    // Removed: the first record only; changed: the new page's two books.
    EXPECT_EQ(reader.ends, what % 2 == 0 ? 2 : 1);
    api_.Srv_DestroyBinder(binder);
  }
  // The reader's client closes the infobase at the first record's end: the
  // page goes with it, and the read stops there.
  {
    SrvBinder binder = MakeBinder();
    SrvPage page = AddPage(binder, "[include:[universe][heading]]");
    struct Closer {
      SrvApi* api;
      SrvInfobase ib;
      int ends = 0;
      static int32_t Take(void* data, int32_t, const uint8_t*, int32_t count) {
        auto* c = static_cast<Closer*>(data);
        if (count == 0 && ++c->ends == 1) c->api->Srv_CloseInfobase(c->ib);
        return 1;
      }
    } closer{&api_, ib_};
    api_.Srv_ReadPageRecords(page, 0, 9, nullptr, &Closer::Take, &closer, nullptr, err_);
    EXPECT_EQ(closer.ends, 1);
    SrvCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(api_.Srv_GetCount(page, &count, nullptr, err_), 1);
    uint32_t access = 0;
    ASSERT_EQ(api_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib_,
                                      nullptr, nullptr, err_),
              0)
        << err_;
  }
}

// A long record goes out in several pieces. The reader's client that
// changes the page's description (or the binder's query) amid one finishes
// that record as the page stood when it began, and reads the records after
// it as the page is now.
TEST_F(KtSrv4BindersTest, APageChangedAmidALongRecordFinishesThatRecordAsItBegan) {
  std::string body;
  while (body.size() < 3000) body += "and the earth ";
  Add(RecordText(nullptr, "", body));  // r9
  SrvBinder binder = MakeBinder();
  SrvPage page = AddPage(binder, "[include:[universe][fulltext][heading]][include:[toc,1][tag]]");
  struct Changer {
    SrvApi* api;
    SrvPage page;
    SrvBinder binder;
    int what;  // 0 a description of one item, 1 the same with the query changed too
    bool done = false;
    Collected got;
    static int32_t Take(void* data, int32_t index, const uint8_t* bytes, int32_t count) {
      auto* c = static_cast<Changer*>(data);
      if (!c->done && count > 0) {
        c->done = true;
        char err[kSrvErrorBytes] = {};
        EXPECT_EQ(c->api->Srv_ChangePage(c->page, "[include:[hitrecords][heading]]", nullptr, err), 0) << err;
        if (c->what == 1) {
          EXPECT_EQ(c->api->Srv_ChangeQuery(c->binder, "earth", nullptr, nullptr, nullptr, err), 0) << err;
        }
      }
      return Collected::Take(&c->got, index, bytes, count);
    }
  };
  for (int what = 0; what < 2; ++what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(api_.Srv_ChangePage(page, "[include:[universe][fulltext][heading]][include:[toc,1][tag]]", nullptr,
                                  err_),
              0)
        << err_;
    Changer changer{&api_, page, binder, what, false, {}};
    ASSERT_EQ(api_.Srv_ReadPageRecords(page, 9, 1, nullptr, &Changer::Take, &changer, nullptr, err_), 0) << err_;
    ASSERT_EQ(changer.got.records.size(), 1u);
    // The text in pieces, then the heading the page asked for.
    std::string lines = Lines(changer.got.records[9]), other;
    size_t texts = 0;
    for (size_t at = 0, end; at < lines.size(); at = end + 1) {
      end = lines.find('\n', at);
      if (lines.compare(at, 5, "text ") == 0) ++texts;
      else other += lines.substr(at, end + 1 - at);
    }
    EXPECT_GT(texts, 1u);
    EXPECT_EQ(other, "id r9\nversion 1\nlevel none\nheading 1\nheading 0\nmark\n");
  }
  api_.Srv_DestroyBinder(binder);
}

// The elements of hits: highlighted words in a document's text, excerpts
// around them in a list of hits, and nothing marked in a record the query
// did not find.
TEST_F(KtSrv4BindersTest, HitsAreMarkedInTheTextAndExcerptedInTheReadersOrder) {
  SrvBinder binder = nullptr;
  const char* descriptions[] = {"[include:[hitrecords][fullheading][kwic,2][highlight]]",
                                "[include:[partition][universe][fulltext][highlight]]",
                                "[include:[hitrecords][kwic,1]]"};
  SrvPage pages[3] = {};
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "earth", 3, descriptions, &Events::Note, &events_, pages, &binder, nullptr,
                                  err_),
            0)
      << err_;
  EXPECT_EQ(Read(pages[0], 0, 3),
            "[0]\nid r2\nversion 1\nlevel none\nfullheading \"Genesis \\ Genesis 1\"\nmark\n"
            "excerpt 1\ntext \"and the \"\nhit 1\ntext \"earth\"\nhit 0\ntext \".\"\nexcerpt 0\nmark\n"
            "[1]\nid r3\nversion 1\nlevel none\nfullheading \"Genesis \\ Genesis 1\"\nmark\n"
            "excerpt 1\ntext \"And the \"\nhit 1\ntext \"earth\"\nhit 0\ntext \" was without\"\nexcerpt 0\nmark\n"
            "[2]\nid r5\nversion 1\nlevel none\nfullheading \"Genesis \\ Genesis 2\"\nmark\n"
            "excerpt 1\ntext \"and the \"\nhit 1\ntext \"earth\"\nhit 0\ntext \" were finished\"\nexcerpt 0\nmark\n");
  // The document marks hits only in the records found; the excerpts of a
  // page without [highlight] carry no hit toggles.
  EXPECT_EQ(Read(pages[1], 1, 3),
            "[1]\nid r1\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 1\"\nheading 0\n"
            "[2]\nid r2\nversion 1\nlevel none\ntext \"In the beginning God created the heaven and the \"\n"
            "hit 1\ntext \"earth\"\nhit 0\ntext \".\"\n"
            "[3]\nid r3\nversion 1\nlevel none\ntext \"And the \"\nhit 1\ntext \"earth\"\nhit 0\n"
            "text \" was without form.\"\n");
  EXPECT_EQ(Read(pages[2], 0, 1),
            "[0]\nid r2\nversion 1\nlevel none\nexcerpt 1\ntext \"the earth.\"\nexcerpt 0\nmark\n");

  // Two words, one of them a pattern: both marked, one excerpt each when
  // they lie apart, joined when their context meets.
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[or:heav* finished]", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(Read(pages[1], 5, 1),
            "[5]\nid r5\nversion 1\nlevel none\ntext \"Thus the \"\nhit 1\ntext \"heavens\"\nhit 0\n"
            "text \" and the earth were \"\nhit 1\ntext \"finished\"\nhit 0\ntext \".\"\nelement 30\n");
  EXPECT_EQ(Read(pages[2], 1, 1),
            "[1]\nid r5\nversion 1\nlevel none\nexcerpt 1\ntext \"the heavens and\"\nexcerpt 0\nmark\n"
            "excerpt 1\ntext \"were finished.\"\nexcerpt 0\nmark\n");
  // A record the query did not find has no excerpt: a lone page mark.
  SrvPage all = AddPage(binder, "[include:[universe][kwic,3][highlight]]");
  EXPECT_EQ(Read(all, 8, 1), "[8]\nid r8\nversion 1\nlevel none\nmark\n");

  // A ranked query weighs its records: the one holding both words first;
  // records it did not find weigh 0.
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[rank,5:[sum: earth heaven]]", nullptr, nullptr, nullptr, err_), 0)
      << err_;
  SrvPage weights = AddPage(binder, "[include:[universe][relevancewt]]");
  std::map<std::string, long> weight;
  for (int32_t i = 0; i < 9; ++i) {
    const std::string lines = Read(weights, i, 1);
    const size_t at = lines.find("relevance ");
    ASSERT_NE(at, std::string::npos) << lines;
    weight["r" + std::to_string(i)] = std::atol(lines.c_str() + at + 10);
  }
  EXPECT_EQ(weight["r2"], 100);
  EXPECT_GT(weight["r3"], 0);
  EXPECT_LT(weight["r3"], 100);
  EXPECT_EQ(weight["r0"], 0);
  EXPECT_EQ(weight["r8"], 0);
  EXPECT_EQ(Count(pages[0]).records, 3u);
  api_.Srv_DestroyBinder(binder);
}

// A page that sorts by relevance shows a ranked query's records best first,
// equal scores in document order, and its indexes, lookups and reads follow
// that order; a page without the sort, or a query that is not ranked, keeps
// document order.
TEST_F(KtSrv4BindersTest, ARankedQueryOrdersThePagesThatSortByRelevanceBestFirst) {
  Add(RecordText(nullptr, "", "zebra zebra"));  // r9
  Add(RecordText(nullptr, "", "zebra"));        // r10
  Add(RecordText(nullptr, "", "zebra zebra"));  // r11
  ASSERT_EQ(api_.Srv_Commit(ib_, nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_UpdateIndex(ib_, nullptr, nullptr, nullptr, err_), 0) << err_;
  SrvBinder binder = MakeBinder();
  SrvPage ranked = AddPage(binder, "[sort:[relevance]][include:[hitrecords][relevancewt]]");
  SrvPage plain = AddPage(binder, "[include:[hitrecords][relevancewt]]");
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[rank,5:[sum: zebra]]", nullptr, nullptr, nullptr, err_), 0) << err_;
  // The lone "zebra" weighs less than the two "zebra zebra" (its weight is
  // the ranking's own figure).
  const std::string lone = Read(plain, 1, 1);
  const size_t at = lone.find("relevance ");
  ASSERT_NE(at, std::string::npos) << lone;
  const long weight = std::atol(lone.c_str() + at + 10);
  EXPECT_GT(weight, 0);
  EXPECT_LT(weight, 100);
  const std::string w = std::to_string(weight);
  EXPECT_EQ(Read(ranked, 0, 3),
            "[0]\nid r9\nversion 1\nlevel none\nrelevance 100\n"
            "[1]\nid r11\nversion 1\nlevel none\nrelevance 100\n"
            "[2]\nid r10\nversion 1\nlevel none\nrelevance " + w + "\n");
  EXPECT_EQ(Read(plain, 0, 3),
            "[0]\nid r9\nversion 1\nlevel none\nrelevance 100\n"
            "[1]\nid r10\nversion 1\nlevel none\nrelevance " + w + "\n"
            "[2]\nid r11\nversion 1\nlevel none\nrelevance 100\n");
  tagNFOID id{};
  ASSERT_EQ(api_.Srv_GetRecordID(ranked, 2, &id, nullptr, err_), 0) << err_;
  EXPECT_EQ(Name(id), "r10");
  int32_t index = -1, relation = -1;
  ASSERT_EQ(api_.Srv_FindRecordByID(ranked, &ids_[11], &index, &relation, nullptr, err_), 0) << err_;
  EXPECT_EQ(index, 1);
  EXPECT_EQ(relation, 0);
  // Hit 2 of the query, in document order, is r10.
  ASSERT_EQ(api_.Srv_FindLocation(ranked, 2, 2, &index, &relation, nullptr, err_), 0) << err_;
  EXPECT_EQ(index, 2);
  int32_t other = -1;
  ASSERT_EQ(api_.Srv_MapRecord(ranked, 2, plain, &other, &relation, nullptr, err_), 0) << err_;
  EXPECT_EQ(other, 1);
  // Tags follow the shown order too: the first two shown are r9 and r11.
  SrvPage tagging = AddPage(binder, "[sort:[relevance]][include:[hitrecords][tag]]");
  ASSERT_EQ(api_.Srv_TagRecord(tagging, 1, 0, 2, nullptr, err_), 0) << err_;
  EXPECT_EQ(Read(tagging, 0, 3),
            "[0]\nid r9\nversion 1\nlevel none\ntagged\n"
            "[1]\nid r11\nversion 1\nlevel none\ntagged\n"
            "[2]\nid r10\nversion 1\nlevel none\n");
  // Not ranked: document order.
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "zebra", nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_GetRecordID(ranked, 1, &id, nullptr, err_), 0) << err_;
  EXPECT_EQ(Name(id), "r10");

  // A page of every record that sorts by relevance and marks hits is not
  // built again by a query change, yet its order follows the query: the
  // ranked records first, then document order again, each time told as a
  // new order (kind 2), not as changed hits alone.
  SrvPage every = AddPage(binder, "[sort:[relevance]][include:[universe][highlight]]");
  const auto first_two = [&] {
    std::string names;
    for (int32_t i = 0; i < 2; ++i) {
      tagNFOID shown{};
      EXPECT_EQ(api_.Srv_GetRecordID(every, i, &shown, nullptr, err_), 0) << err_;
      names += Name(shown) + " ";
    }
    return names;
  };
  EXPECT_EQ(first_two(), "r0 r1 ");
  events_.seen.clear();
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[rank,5:[sum: zebra]]", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(first_two(), "r9 r11 ");
  EXPECT_EQ(events_.seen.back(), "2 0 0");
  events_.seen.clear();
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "zebra", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(first_two(), "r0 r1 ");
  EXPECT_EQ(events_.seen.back(), "2 0 0");
  // The same order again: hits alone changed (kind 3).
  events_.seen.clear();
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "earth", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(events_.seen.back(), "3 0 -1");
  api_.Srv_DestroyBinder(binder);
}

// A query bound to the chapters partitions the pages that ask for it: the
// hit pages show the chapters holding hits (their headings, or all their
// records), counts give the page's chapters and those with hits, and
// locations, found locations and branch ranges answer by chapter. Without
// the partition the same pages are unpartitioned.
TEST_F(KtSrv4BindersTest, AQueryBoundToALevelPartitionsThePagesThatAskForIt) {
  SrvBinder binder = nullptr;
  const char* descriptions[] = {
      "[include:[partition][hitpartheadings][heading][relevancewt]][include:[hitrecords][kwic,2][highlight]]",
      "[include:[partition][universe][fulltext][highlight]]", "[include:[partition][hitparts][heading]]",
      "[include:[partition][hitrecords]]"};
  SrvPage pages[4] = {};
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "[partition,Chapter] earth", 4, descriptions, &Events::Note, &events_,
                                  pages, &binder, nullptr, err_),
            0)
      << err_;
  const SrvPage list = pages[0], document = pages[1], parts = pages[2], hits = pages[3];
  tagNFOID level{};
  ASSERT_EQ(api_.Srv_GetPagePartition(document, &level, nullptr, err_), 0) << err_;
  EXPECT_EQ(Name(level), "Chapter");
  // The chapters Genesis 1 (r1-r3) and Genesis 2 (r4, r5) hold the hits
  // r2, r3 and r5; Exodus 1 (r7, r8) holds none.
  EXPECT_EQ(Read(list, 0, 9),
            "[0]\nid r1\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\nrelevance 0\n"
            "[1]\nid r2\nversion 1\nlevel none\n"
            "excerpt 1\ntext \"and the \"\nhit 1\ntext \"earth\"\nhit 0\ntext \".\"\nexcerpt 0\nmark\n"
            "[2]\nid r3\nversion 1\nlevel none\n"
            "excerpt 1\ntext \"And the \"\nhit 1\ntext \"earth\"\nhit 0\ntext \" was without\"\nexcerpt 0\nmark\n"
            "[3]\nid r4\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 2\"\nheading 0\nmark\nrelevance 0\n"
            "[4]\nid r5\nversion 1\nlevel none\n"
            "excerpt 1\ntext \"and the \"\nhit 1\ntext \"earth\"\nhit 0\ntext \" were finished\"\nexcerpt 0\nmark\n");

  const struct {
    const char* name;
    SrvPage page;
    uint32_t records, total, hit_partitions;
  } counts[] = {{"list", list, 5, 2, 2}, {"document", document, 9, 3, 2}, {"parts", parts, 5, 2, 2},
                {"hits", hits, 3, 2, 2}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    const SrvCountRecord count = Count(c.page);
    EXPECT_EQ(count.records, c.records);
    EXPECT_EQ(count.hit_records, 3u);
    EXPECT_EQ(count.total, c.total);
    EXPECT_EQ(count.hit_partitions, c.hit_partitions);
  }

  // Each record of the document: the nearest hit, its chapter on the page
  // (Exodus, between the chapters, comes before Exodus 1), and its place
  // among the chapters holding hits (past the last for Exodus).
  const struct {
    int32_t index;
    uint32_t hit, hit_relation, section, section_state, part, part_state;
  } locations[] = {{0, 1, 0, 1, 0, 1, 0}, {1, 1, 0, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1, 1},
                   {3, 2, 1, 1, 1, 1, 1}, {4, 3, 0, 2, 1, 2, 1}, {5, 3, 1, 2, 1, 2, 1},
                   {6, 3, 2, 3, 0, 2, 2}, {7, 3, 2, 3, 1, 2, 2}, {8, 3, 2, 3, 1, 2, 2}};
  for (const auto& l : locations) {
    SCOPED_TRACE(l.index);
    SrvLocationRecord location{};
    location.size = sizeof location;
    ASSERT_EQ(api_.Srv_GetLocation(document, l.index, &location, nullptr, err_), 0) << err_;
    EXPECT_EQ(location.hit, l.hit);
    EXPECT_EQ(location.hit_relation, l.hit_relation);
    EXPECT_EQ(location.record, l.section);
    EXPECT_EQ(location.unused, l.section_state);
    EXPECT_EQ(location.partition, l.part);
    EXPECT_EQ(location.partition_relation, l.part_state);
  }

  // Kind 0: the page's chapter n; 1: chapter n of those holding hits; 3:
  // the first hit in it; 2: hit n. A record the page does not show is
  // found as the one before it.
  const struct {
    SrvPage page;
    int32_t kind, number, result, index, relation;
  } finds[] = {{document, 0, 3, 0, 7, 0}, {document, 0, 4, 2, 0, 1}, {document, 1, 2, 0, 4, 0},
               {document, 1, 3, 2, 0, 1}, {document, 3, 2, 0, 5, 0}, {document, 2, 1, 0, 2, 0},
               {list, 3, 1, 0, 1, 0},     {hits, 1, 2, 0, 1, -1},    {hits, 3, 2, 0, 2, 0},
               {hits, 0, 2, 0, 1, -1},    {hits, 7, 1, 0, 0, 1},     {document, 3, 3, 2, 0, 1},
               {document, 3, 0, 2, 0, 1}, {document, 3, -1, 2, 0, 1}, {document, 0, INT32_MIN, 2, 0, 1},
               {hits, 2, 4, 2, 0, 1}};
  for (const auto& f : finds) {
    SCOPED_TRACE(std::to_string(f.kind) + " " + std::to_string(f.number));
    int32_t index = -5, relation = -5;
    ASSERT_EQ(api_.Srv_FindLocation(f.page, f.kind, f.number, &index, &relation, nullptr, err_), f.result) << err_;
    EXPECT_EQ(index, f.index);
    EXPECT_EQ(relation, f.relation);
  }

  // A branch's records on each page: Genesis 1 on the document, Genesis
  // (both its chapters), and a verse alone.
  const struct {
    SrvPage page;
    size_t record;
    int32_t first, count;
  } ranges[] = {{document, 1, 1, 3}, {document, 0, 0, 6}, {document, 6, 6, 3}, {list, 0, 0, 5},
                {list, 4, 3, 2},      {hits, 2, 0, 1},     {hits, 7, 3, 0}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.record);
    int32_t first = -1, count = -1;
    ASSERT_EQ(api_.Srv_GetPagePartitionRange(r.page, &ids_[r.record], &first, &count, nullptr, err_), 0) << err_;
    EXPECT_EQ(first, r.first);
    EXPECT_EQ(count, r.count);
  }

  // A word of one verse: its chapter's records are the parts holding hits.
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[partition,Chapter] beginning", nullptr, nullptr, nullptr, err_), 0)
      << err_;
  EXPECT_EQ(Read(parts, 0, 9),
            "[0]\nid r1\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\n"
            "[1]\nid r2\nversion 1\nlevel none\nheading 1\nheading 0\nmark\n"
            "[2]\nid r3\nversion 1\nlevel none\nheading 1\nheading 0\nmark\n");
  EXPECT_EQ(Count(document).hit_partitions, 1u);

  // Unbound, the pages are unpartitioned and the part headings none.
  events_.seen.clear();
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "earth", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"2 0 0", "3 0 -1", "2 0 0", "2 0 0"}));
  ASSERT_EQ(api_.Srv_GetPagePartition(document, &level, nullptr, err_), 0) << err_;
  EXPECT_EQ(Name(level), "none");
  EXPECT_EQ(Count(list).records, 3u);
  EXPECT_EQ(Count(parts).records, 3u);
  const SrvCountRecord count = Count(document);
  EXPECT_EQ(count.total, 9u);
  EXPECT_EQ(count.hit_partitions, 3u);
  SrvLocationRecord location{};
  location.size = sizeof location;
  ASSERT_EQ(api_.Srv_GetLocation(document, 6, &location, nullptr, err_), 0) << err_;
  EXPECT_EQ(location.record, 7u);
  EXPECT_EQ(location.unused, 1u);
  EXPECT_EQ(location.partition, 3u);
  EXPECT_EQ(location.partition_relation, 2u);
  api_.Srv_DestroyBinder(binder);
}

// A ranked query bound to the chapters weighs whole chapters: a page that
// sorts by relevance shows the best chapter first, its heading with its
// records, and a branch's range is where the page shows it.
TEST_F(KtSrv4BindersTest, ARankedPartitionedPageShowsItsBestSectionsFirstWithTheirHeadings) {
  SrvBinder binder = MakeBinder();
  SrvPage sorted = AddPage(
      binder,
      "[sort:[relevance]][include:[partition][hitpartheadings][heading][relevancewt]][include:[hitrecords]]");
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[partition,Chapter][rank,5:[sum: earth finished]]", nullptr, nullptr,
                                 nullptr, err_),
            0)
      << err_;
  // Genesis 1 weighs less than Genesis 2 (its weight is the ranking's own
  // figure), and its heading weighs as its best record.
  const std::string lines = Read(sorted, 0, 9);
  const size_t at = lines.find("relevance ", lines.find("Genesis 1"));
  ASSERT_NE(at, std::string::npos) << lines;
  const long weight = std::atol(lines.c_str() + at + 10);
  EXPECT_GT(weight, 0);
  EXPECT_LT(weight, 100);
  EXPECT_EQ(lines,
            "[0]\nid r4\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 2\"\nheading 0\nmark\nrelevance 100\n"
            "[1]\nid r5\nversion 1\nlevel none\n"
            "[2]\nid r1\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\nrelevance " +
                std::to_string(weight) + "\n"
            "[3]\nid r2\nversion 1\nlevel none\n"
            "[4]\nid r3\nversion 1\nlevel none\n");
  const struct {
    size_t record;
    int32_t first, count;
  } ranges[] = {{1, 2, 3}, {4, 0, 2}, {0, 0, 5}, {3, 4, 1}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.record);
    int32_t first = -1, count = -1;
    ASSERT_EQ(api_.Srv_GetPagePartitionRange(sorted, &ids_[r.record], &first, &count, nullptr, err_), 0) << err_;
    EXPECT_EQ(first, r.first);
    EXPECT_EQ(count, r.count);
  }
  api_.Srv_DestroyBinder(binder);
}

// A record's group list reaches the reader of its full text as element 17
// (the ids and their count), where the stored text holds it.
TEST_F(KtSrv4BindersTest, ARecordsGroupsAreReadWithItsText) {
  tagNFOID psalms{}, even{};
  ASSERT_EQ(api_.Srv_AddItem(ib_, kSrvTypeGroup, "Psalms", 0, &psalms, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_AddItem(ib_, kSrvTypeGroup, "Even", 0, &even, nullptr, err_), 0) << err_;
  // As the Document control writes a record: the group list first.
  Bytes text;
  text.push_back(text::kCodeGroups);
  text.push_back(0);
  uint8_t packed[2 * text::kPackedIdMax];
  uint8_t* end = text::IdCodec_Compress(text::IdCodec_Compress(packed, psalms), even);
  text.push_back(static_cast<uint8_t>(end - packed));
  text.insert(text.end(), packed, end);
  Append(text, "Sing.");
  Add(text);  // r9
  groups_ = {psalms, even};
  SrvBinder binder = MakeBinder();
  SrvPage document = AddPage(binder, "[include:[universe][fulltext]]");
  EXPECT_EQ(Read(document, 9, 1), "[9]\nid r9\nversion 1\nlevel none\ngroups g0 g1\ntext \"Sing.\"\n");
  api_.Srv_DestroyBinder(binder);
}

// Every record of one read reads as it does alone: one scan of the read
// serves all its records, and nothing of a record's scan (an open field,
// a nested record, its hits or its words) may reach the next record's hit
// toggles or excerpts.
TEST_F(KtSrv4BindersTest, ARecordReadAmongOthersReadsAsItDoesAlone) {
  tagNFOID title{}, verse{};
  ASSERT_EQ(api_.Srv_AddField(ib_, "Title", 1, 0x11, nullptr, 0, 0, &title, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_AddField(ib_, "Verse", 2, 0, nullptr, 0, 0, &verse, nullptr, err_), 0) << err_;
  // r9: a text field, then a number field left open at the record's end.
  Bytes fields;
  AppendId(fields, text::kCodeMark, text::kSubFieldOn, title);
  Append(fields, "light upon the earth");
  AppendId(fields, text::kCodeMark, text::kSubFieldOff, title);
  Append(fields, " and ");
  AppendId(fields, text::kCodeMark, text::kSubFieldOn, verse);
  Append(fields, "42 earth light");
  Add(fields);
  // r10: a popup holding a hit, with hits before and after it.
  Bytes nested;
  {
    struct Sink {
      text::RecordTextSink sink{&Sink::Write};
      Bytes bytes;
      static int Write(text::RecordTextSink* s, const uint8_t* b, int32_t n) {
        auto* self = reinterpret_cast<Sink*>(s);
        self->bytes.insert(self->bytes.end(), b, b + n);
        return 1;
      }
    } inner_sink, outer_sink;
    text::TextEncoder inner;
    inner.Start(&inner_sink.sink, nullptr, false);
    const std::string_view inside = "the earth inside a popup";
    inner.Put(text::kFifText, reinterpret_cast<intptr_t>(inside.data()), static_cast<intptr_t>(inside.size()));
    inner.Destroy();
    text::TextEncoder outer;
    outer.Start(&outer_sink.sink, nullptr, false);
    const std::string_view before = "earth before ", after = " light and earth after";
    outer.Put(text::kFifText, reinterpret_cast<intptr_t>(before.data()), static_cast<intptr_t>(before.size()));
    text::LinkRecord popup{};
    popup.size = sizeof popup;
    std::strcpy(popup.name, "Popup");
    popup.nested = inner_sink.bytes.data();
    popup.nested_length = static_cast<uint32_t>(inner_sink.bytes.size());
    outer.Put(text::kFifPopup, reinterpret_cast<intptr_t>(&popup), 0);
    outer.Put(text::kFifText, reinterpret_cast<intptr_t>(after.data()), static_cast<intptr_t>(after.size()));
    outer.Destroy();
    nested = outer_sink.bytes;
  }
  Add(nested);
  Add(RecordText(nullptr, "", "earth at the very start, and light."));  // r11
  Add(RecordText(nullptr, "", "Nothing to find here at all."));         // r12
  Add(RecordText(nullptr, "", "earth again at the start."));             // r13
  ASSERT_EQ(api_.Srv_Commit(ib_, nullptr, nullptr, nullptr, err_), 0) << err_;

  char field[64];
  std::snprintf(field, sizeof field, "[include:[hitrecords][field, %u.%u.%u.%u][highlight]]", title.w[0],
                title.w[1], title.w[2], title.w[3]);
  const char* descriptions[] = {"[include:[hitrecords][kwic,2][highlight]]",
                                "[include:[universe][fulltext][highlight]]",
                                "[include:[hitrecords][kwic,1]]",
                                "[include:[universe][kwic,3][highlight]]",
                                "[include:[universe][heading]][include:[hitrecords][kwic,2][highlight]]",
                                field};
  constexpr int32_t kPages = static_cast<int32_t>(std::size(descriptions));
  for (const char* query :
       {"earth", "[or: heav* light]", "[field,Title:light]", "[field,Verse]", "[rank,5:[sum: earth light]]"}) {
    SCOPED_TRACE(query);
    SrvBinder binder = nullptr;
    SrvPage pages[kPages] = {};
    ASSERT_EQ(api_.Srv_CreateBinder(ib_, query, kPages, descriptions, &Events::Note, &events_, pages, &binder,
                                    nullptr, err_),
              0)
        << err_;
    size_t hits = 0;
    for (int32_t k = 0; k < kPages; ++k) {
      SCOPED_TRACE(descriptions[k]);
      const int32_t n = static_cast<int32_t>(Count(pages[k]).records);
      ASSERT_GT(n, 0);
      const std::string together = Read(pages[k], 0, n);
      std::string alone;
      for (int32_t i = 0; i < n; ++i) alone += Read(pages[k], i, 1);
      EXPECT_EQ(together, alone);
      for (size_t at = 0; (at = together.find("\nhit 1\n", at)) != std::string::npos; ++at) ++hits;
    }
    EXPECT_GT(hits, 0u);
    api_.Srv_DestroyBinder(binder);
  }
}

// A reader's client that ends the binder, the infobase or the whole session
// from inside a record (amid its pieces or at its end) stops the read there;
// the rest of the record is written from objects that stay until the read
// is done, and the page's handle is refused afterwards. A page callback that
// ends the session while a query change tells its pages leaves the binder's
// handle refused.
TEST_F(KtSrv4BindersTest, AClientEndingTheSessionOrBinderInsideAReadOrAQueryChangeStopsIt) {
  std::string body;
  while (body.size() < 3000) body += "and the earth ";
  Add(RecordText(nullptr, "", body));  // r9
  Add(RecordText(nullptr, "", body));  // r10
  ASSERT_EQ(api_.Srv_Commit(ib_, nullptr, nullptr, nullptr, err_), 0) << err_;
  struct Ender {
    SrvApi* api;
    SrvBinder binder;
    SrvInfobase ib;
    SrvSession session;
    int what;  // 0 destroy the binder, 1 close the infobase, 2 destroy the session
    bool amid;
    bool done = false;
    int pieces = 0, ends = 0;
    static int32_t Take(void* data, int32_t, const uint8_t*, int32_t count) {
      auto* e = static_cast<Ender*>(data);
      (count == 0 ? e->ends : e->pieces) += 1;
      if (!e->done && (count == 0) != e->amid) {
        e->done = true;
        if (e->what == 0) e->api->Srv_DestroyBinder(e->binder);
        if (e->what == 1) e->api->Srv_CloseInfobase(e->ib);
        if (e->what == 2) e->api->Srv_DestroySession(e->session);
      }
      return 1;
    }
    static int32_t Note(void* data, SrvPage, int32_t, int32_t, int32_t) {
      auto* e = static_cast<Ender*>(data);
      ++e->ends;
      if (!e->done) {
        e->done = true;
        if (e->what == 1) e->api->Srv_CloseInfobase(e->ib);
        if (e->what == 2) e->api->Srv_DestroySession(e->session);
      }
      return 0;
    }
  };
  const auto reopen = [&](bool session) {
    if (session) ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
    uint32_t access = 0;
    ASSERT_EQ(api_.Srv_OpenInfobaseEx(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib_,
                                      nullptr, nullptr, err_),
              0)
        << err_;
  };
  const char* descriptions[] = {"[include:[universe][fulltext][highlight]][include:[hitrecords][kwic,2]]",
                                "[include:[hitrecords][kwic,2][highlight]]"};
  for (int what = 0; what < 3; ++what) {
    for (bool amid : {true, false}) {
      SCOPED_TRACE(std::to_string(what) + (amid ? " amid" : " at the end"));
      SrvBinder binder = nullptr;
      SrvPage pages[2] = {};
      ASSERT_EQ(api_.Srv_CreateBinder(ib_, "earth", 2, descriptions, &Events::Note, &events_, pages, &binder,
                                      nullptr, err_),
                0)
          << err_;
      const int32_t first = static_cast<int32_t>(Count(pages[0]).records) - 2;
      Ender ender{&api_, binder, ib_, session_, what, amid};
      api_.Srv_ReadPageRecords(pages[0], first, 2, nullptr, &Ender::Take, &ender, nullptr, err_);
      EXPECT_TRUE(ender.done);
      EXPECT_EQ(ender.ends, 1);
      if (amid) EXPECT_GT(ender.pieces, 1);
      SrvCountRecord count{};
      count.size = sizeof count;
      EXPECT_EQ(api_.Srv_GetCount(pages[0], &count, nullptr, err_), 1);
      if (what == 0) continue;
      if (what == 2) session_ = nullptr;
      reopen(what == 2);
    }
  }
  // The infobase closed, or the session ended, by the first page told of a
  // query change: the second page is not told.
  for (const int what : {1, 2}) {
    SCOPED_TRACE(what == 1 ? "infobase closed by a page callback" : "session ended by a page callback");
    Ender ender{&api_, nullptr, ib_, session_, what, false};
    SrvPage pages[2] = {};
    ASSERT_EQ(api_.Srv_CreateBinder(ib_, "", 2, descriptions, &Ender::Note, &ender, pages, &ender.binder, nullptr,
                                    err_),
              0)
        << err_;
    api_.Srv_ChangeQuery(ender.binder, "earth", nullptr, nullptr, nullptr, err_);
    EXPECT_EQ(ender.ends, 1);
    EXPECT_EQ(api_.Srv_ChangeQuery(ender.binder, "heaven", nullptr, nullptr, nullptr, err_), 1);
    ib_ = nullptr;
    if (what == 1) reopen(false);
  }
  session_ = nullptr;
}

// A page of one include item shows that item's set as its records. Whatever
// road changes them (branches opened and closed, tags, a query change, a
// ranked or partitioned query, a description of one item changed to two and
// back), the page reads as a page made afresh and taken down the same road.
TEST_F(KtSrv4BindersTest, APageOfOneItemReadsAsAFreshPageAfterEveryChange) {
  const char* one = "[include:[toc,1][branchinfo][toctag][heading]]";
  const char* two = "[include:[hittoc,1][branchinfo][heading]][include:[hitrecords][kwic,2][highlight]]";
  const char* ranked = "[sort:[relevance]][include:[partition][hitrecords][kwic,3][highlight][relevancewt]]";
  SrvBinder binder = MakeBinder();
  const auto shows = [&](SrvPage page) {
    const SrvCountRecord c = Count(page);
    return std::to_string(c.records) + " " + std::to_string(c.total) + " " + std::to_string(c.tagged) + "\n" +
           (c.records > 0 ? Read(page, 0, static_cast<int32_t>(c.records)) : "");
  };
  // Each step applied to the page kept and to a page made for it: the two
  // answer alike and then read alike.
  const std::vector<std::function<int32_t(SrvPage)>> steps = {
      [&](SrvPage p) { return api_.Srv_AddChildren(p, 0, 0, nullptr, err_); },
      [&](SrvPage p) { return api_.Srv_TagRecord(p, 1, 1, 2, nullptr, err_); },
      [&](SrvPage p) { return api_.Srv_AddChildren(p, 0, 1, nullptr, err_); },
      // The tags go with the page, not with its description: taken off.
      [&](SrvPage p) { return api_.Srv_TagChildren(p, -1, 0, nullptr, err_); },
      [&](SrvPage p) { return api_.Srv_RemoveChildren(p, 0, nullptr, err_); },
  };
  SrvPage kept = AddPage(binder, one);
  for (const char* query : {"earth", "[partition,Chapter] earth", "[rank,5:[sum: earth heaven]]"}) {
    SCOPED_TRACE(query);
    ASSERT_EQ(api_.Srv_ChangeQuery(binder, query, nullptr, nullptr, nullptr, err_), 0) << err_;
    for (const char* description : {two, ranked, one}) {
      SCOPED_TRACE(description);
      ASSERT_EQ(api_.Srv_ChangePage(kept, description, nullptr, err_), 0) << err_;
      SrvPage fresh = AddPage(binder, description);
      ASSERT_EQ(shows(kept), shows(fresh));
      for (size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(steps[s](kept), steps[s](fresh));
        EXPECT_EQ(shows(kept), shows(fresh));
      }
      api_.Srv_RemovePage(fresh, nullptr, err_);
    }
  }
  api_.Srv_DestroyBinder(binder);
}

// The client of an asynchronous query: every notification in order; a
// script run at the first step report, on the worker's thread.
struct AsyncClient {
  SrvApi* api = nullptr;
  SrvBinder binder = nullptr;
  std::mutex mutex;
  std::vector<std::string> log;  // "0:<count>", "1", "3"
  std::function<void()> at_first_step;
  std::function<void()> at_first_pass;
  bool step_seen = false, pass_seen = false;
  sys::Event pass_done{sys::EventReset::kAuto, false};

  static int32_t Note(void* data, int32_t code, intptr_t value) {
    auto* c = static_cast<AsyncClient*>(data);
    std::function<void()> script;
    {
      std::lock_guard<std::mutex> hold(c->mutex);
      c->log.push_back(code == 0 ? "0:" + std::to_string(value) : std::to_string(code));
      if (code == 1 && !c->step_seen) {
        c->step_seen = true;
        script = c->at_first_step;
      }
      if (code == 0 && !c->pass_seen) {
        c->pass_seen = true;
        script = c->at_first_pass;
      }
    }
    if (script) script();
    if (code == 0) c->pass_done.Set();
    return 0;
  }
  std::vector<std::string> Completions() {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> out;
    for (const std::string& l : log)
      if (l.rfind("0:", 0) == 0) out.push_back(l);
    return out;
  }
  size_t Size() {
    std::lock_guard<std::mutex> hold(mutex);
    return log.size();
  }
};

// A query bound to a level gives its own hits and the sections holding them
// alike when it is changed with steps and when it runs on the worker.
TEST_F(KtSrv4BindersTest, ABoundQueryByStepsOrOnTheWorkerGivesItsHitsAndTheirSections) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[partition][hitrecords]]");
  struct Steps {
    static int32_t Note(void*, int32_t code, intptr_t) { return code == 0 ? 0 : 1; }
  };
  const auto expect = [&](const char* how) {
    SCOPED_TRACE(how);
    const SrvCountRecord count = Count(hits);
    EXPECT_EQ(count.records, 3u);
    EXPECT_EQ(count.hit_records, 3u);
    EXPECT_EQ(count.total, 2u);
    EXPECT_EQ(count.hit_partitions, 2u);
  };
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[partition,Chapter] earth", &Steps::Note, nullptr, nullptr, err_), 0)
      << err_;
  expect("steps");
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "", nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_EQ(Count(hits).records, 0u);
  AsyncClient client;
  ASSERT_EQ(api_.Srv_BeginAsyncQuery(binder, "[partition,Chapter] earth", &AsyncClient::Note, &client, nullptr,
                                     err_),
            0)
      << err_;
  ASSERT_EQ(client.pass_done.Wait(20000), 0u);
  ASSERT_EQ(api_.Srv_EndAsyncQuery(binder, 0, nullptr, err_), 0) << err_;
  expect("worker");
  api_.Srv_DestroyBinder(binder);
}

TEST_F(KtSrv4BindersTest, AnAsyncQueryTakesTheNewestTextRefusesOthersAndAppliesAtItsEnd) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[hitrecords][fulltext]]");
  SrvBinder other = MakeBinder();
  AsyncClient client;
  client.api = &api_;
  client.binder = binder;
  // The worker waits inside its first step report while the client types
  // twice: only the newest text is evaluated afterwards.
  sys::Event waiting{sys::EventReset::kManual, false}, typed{sys::EventReset::kManual, false};
  client.at_first_step = [&] {
    waiting.Set();
    typed.Wait(sys::kInfinite);
  };
  int32_t end_inside = -1;
  client.at_first_pass = [&] {
    char err[kSrvErrorBytes] = {};
    end_inside = api_.Srv_EndAsyncQuery(binder, 0, nullptr, err);
  };
  ASSERT_EQ(api_.Srv_BeginAsyncQuery(binder, "earth", &AsyncClient::Note, &client, nullptr, err_), 0) << err_;
  ASSERT_EQ(waiting.Wait(20000), 0u);
  ASSERT_EQ(api_.Srv_UpdateAsyncQuery(binder, "[or:earth names]", nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_UpdateAsyncQuery(binder, "names", nullptr, err_), 0) << err_;
  // Meanwhile: a second query on the binder is 1/1032, one on another
  // binder and every other call 3/1032.
  EXPECT_EQ(api_.Srv_BeginAsyncQuery(binder, "form", &AsyncClient::Note, &client, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("interactive query"), std::string::npos) << err_;
  EXPECT_EQ(api_.Srv_BeginAsyncQuery(other, "form", &AsyncClient::Note, &client, nullptr, err_), 3);
  SrvCountRecord count{};
  count.size = sizeof count;
  EXPECT_EQ(api_.Srv_GetCount(hits, &count, nullptr, err_), 3);
  EXPECT_NE(std::string(err_).find("interactive query"), std::string::npos) << err_;
  EXPECT_EQ(api_.Srv_ChangeQuery(other, "form", nullptr, nullptr, nullptr, err_), 3);
  typed.Set();
  // Passes go on until the newest text's is complete.
  for (int i = 0; i < 100 && (client.Completions().empty() || client.Completions().back() != "0:1"); ++i)
    client.pass_done.Wait(200);
  const std::vector<std::string> done = client.Completions();
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), "0:1");
  // The text between (four records) was replaced before any pass took it.
  EXPECT_EQ(std::count(done.begin(), done.end(), "0:4"), 0);
  // From inside its own notification the query cannot be ended.
  EXPECT_EQ(end_inside, 3);

  // Ended with 0: the newest text becomes the binder's query, the page of
  // hits is rebuilt, and nothing is told after the end returns.
  events_.seen.clear();
  ASSERT_EQ(api_.Srv_EndAsyncQuery(binder, 0, nullptr, err_), 0) << err_;
  const size_t told = client.Size();
  EXPECT_EQ(Count(hits).records, 1u);
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"2 0 0"}));
  EXPECT_EQ(client.Size(), told);
  EXPECT_EQ(api_.Srv_EndAsyncQuery(binder, 0, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_UpdateAsyncQuery(binder, "earth", nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("Invalid data"), std::string::npos) << err_;
  api_.Srv_DestroyBinder(other);
  api_.Srv_DestroyBinder(binder);
  api_.Srv_CloseInfobase(ib_);
  ib_ = nullptr;
  api_.Srv_DestroySession(session_);
  session_ = nullptr;
  // The applied query reached the log drivers.
  std::ifstream in(dir_ / "log.txt");
  int logged = 0;
  for (std::string line; std::getline(in, line);)
    logged += line.rfind("query ", 0) == 0 && line.find(" names") != std::string::npos ? 1 : 0;
  EXPECT_EQ(logged, 1);
}

TEST_F(KtSrv4BindersTest, AnAsyncQueryCancelledOrFailingKeepsTheOldQueryAndItsMapShowsTheRunningOne) {
  SrvBinder binder = nullptr;
  const char* descriptions[] = {"[include:[hitrecords][fulltext]]"};
  SrvPage hits = nullptr;
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "[and:earth heaven]", 1, descriptions, &Events::Note, &events_, &hits,
                                  &binder, nullptr, err_),
            0)
      << err_;
  struct Map {
    std::vector<std::string> seen;
    static int32_t Element(void* data, int32_t kind, int32_t operands, const char* text, int32_t count) {
      static_cast<Map*>(data)->seen.push_back(std::to_string(kind) + " " + std::to_string(operands) + " " +
                                              (text != nullptr ? text : "(null)") + " " + std::to_string(count));
      return 1;
    }
  };
  // The binder's query: operands before their operator, with their counts.
  Map map;
  ASSERT_EQ(api_.Srv_EnumQueryMap(binder, &Map::Element, &map, nullptr, err_), 0) << err_;
  EXPECT_EQ(map.seen, (std::vector<std::string>{"1 0 earth 3", "1 0 heaven 1", "2 2 [and] 1"}));

  for (const char* text : {"names", "[and:earth"}) {
    SCOPED_TRACE(text);
    AsyncClient client;
    ASSERT_EQ(api_.Srv_BeginAsyncQuery(binder, text, &AsyncClient::Note, &client, nullptr, err_), 0) << err_;
    ASSERT_EQ(client.pass_done.Wait(20000), 0u);
    Map running;
    ASSERT_EQ(api_.Srv_EnumQueryMap(binder, &Map::Element, &running, nullptr, err_), 0) << err_;
    ASSERT_EQ(running.seen.size(), 1u);
    if (text[0] == '[') {
      // A text that does not read is one error element; ending with 0
      // reports its error and keeps the old query.
      EXPECT_EQ(running.seen[0].rfind("0 0 ", 0), 0u) << running.seen[0];
      EXPECT_NE(running.seen[0].find("expected at position"), std::string::npos) << running.seen[0];
      EXPECT_EQ(api_.Srv_EndAsyncQuery(binder, 0, nullptr, err_), 1);
      EXPECT_NE(std::string(err_).find("expected at position"), std::string::npos) << err_;
    } else {
      EXPECT_EQ(running.seen[0], "1 0 names 1");
      ASSERT_EQ(api_.Srv_EndAsyncQuery(binder, 1, nullptr, err_), 0) << err_;
    }
    EXPECT_EQ(Count(hits).records, 1u);  // still the old query's record
    EXPECT_TRUE(events_.seen.empty());
  }
  api_.Srv_DestroyBinder(binder);
}

// The library's last end while a worker is at work: the worker is stopped
// and joined before the messages and drivers it uses go, and a notification
// under way that calls in is served (its binder has no query any more)
// instead of waiting for the end.
TEST_F(KtSrv4BindersTest, TheLastTerminateStopsTheWorkerOfARunningAsyncQueryFirst) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[hitrecords][fulltext]]");
  AsyncClient client;
  sys::Event waiting{sys::EventReset::kManual, false}, never{sys::EventReset::kManual, false};
  int32_t update_inside = -1;
  client.at_first_step = [&] {
    waiting.Set();
    never.Wait(300);
    char err[kSrvErrorBytes] = {};
    update_inside = api_.Srv_UpdateAsyncQuery(binder, "names", nullptr, err);
  };
  ASSERT_EQ(api_.Srv_BeginAsyncQuery(binder, "earth", &AsyncClient::Note, &client, nullptr, err_), 0) << err_;
  ASSERT_EQ(waiting.Wait(20000), 0u);
  api_.Srv_Terminate();
  const size_t told = client.Size();
  EXPECT_EQ(update_inside, 1);
  sys::Sleep(200);
  EXPECT_EQ(client.Size(), told);
  // Started again, the server serves every call; the binder kept its query.
  ASSERT_EQ(api_.Srv_Initialize(1033, err_), 0) << err_;
  EXPECT_EQ(Count(hits).records, 0u);
  api_.Srv_DestroyBinder(binder);
}

// A page callback that adds a record inside the export that rebuilds the
// binder's pages: the pages built after it show the record.
TEST_F(KtSrv4BindersTest, ARecordAddedByAPageCallbackIsSeenByThePagesBuiltAfterIt) {
  struct Adder {
    decltype(this) test;
    bool added = false;
    static int32_t Note(void* data, SrvPage, int32_t kind, int32_t, int32_t) {
      auto* a = static_cast<Adder*>(data);
      if (kind == kSrvPageReset && !a->added) {
        a->added = true;
        a->test->Add(RecordText(&a->test->chapter_, "Exodus 2", ""));
      }
      return 0;
    }
  } adder{this};
  const char* descriptions[] = {"[include:[hitrecords]]", "[include:[hitrecords]][include:[toc,2]]"};
  SrvPage pages[2] = {};
  SrvBinder binder = nullptr;
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "", 2, descriptions, &Adder::Note, &adder, pages, &binder, nullptr, err_), 0)
      << err_;
  EXPECT_EQ(Count(pages[1]).records, 5u);  // r0 r1 r4 r6 r7
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "names", nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_TRUE(adder.added);
  ASSERT_EQ(Count(pages[1]).records, 7u);  // and r8, the hit, and r9, added
  tagNFOID last{};
  ASSERT_EQ(api_.Srv_GetRecordID(pages[1], 6, &last, nullptr, err_), 0) << err_;
  EXPECT_EQ(Name(last), "r9");
  api_.Srv_DestroyBinder(binder);
}

// Records of a page locked for writing against another process: its lock
// on some of them refuses the whole range, naming the user who holds them,
// and keeps none of it; other records lock (again too); the locks go with
// the page, on either side.
TEST_F(KtSrv4BindersTest, PageRecordsLockedForWritingRefuseAnotherUserUntilThePageGoes) {
  SrvBinder binder = MakeBinder();
  SrvPage document = AddPage(binder, "[include:[universe]]");
  testing::HelperProcess other("binders_helper", {"lock", path_, "2", "2", "Helper B"}, true);
  ASSERT_TRUE(other.WaitFor("locked")) << other.output;
  EXPECT_EQ(api_.Srv_LockPageRecords(document, 1, 3, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("in use by user 'Helper B'"), std::string::npos) << err_;
  {
    // r1, locked before r2 was refused, was given up again.
    testing::HelperProcess probe("binders_helper", {"lock", path_, "1", "1", "Helper C"}, true);
    EXPECT_TRUE(probe.WaitFor("locked")) << probe.output;
    EXPECT_EQ(probe.Close(), 0) << probe.output;
  }
  EXPECT_EQ(api_.Srv_LockPageRecords(document, 4, 2, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_LockPageRecords(document, 4, 1, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_LockPageRecords(document, 9, 1, nullptr, err_), 2);
  {
    testing::HelperProcess refused("binders_helper", {"lock", path_, "5", "1", "Helper C"}, true);
    EXPECT_FALSE(refused.WaitFor("locked"));
    EXPECT_NE(refused.output.find("in use by user"), std::string::npos) << refused.output;
  }
  EXPECT_EQ(other.Close(), 0) << other.output;
  EXPECT_TRUE(other.Has("unlocked")) << other.output;
  EXPECT_EQ(api_.Srv_LockPageRecords(document, 1, 3, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_RemovePage(document, nullptr, err_), 0) << err_;
  testing::HelperProcess after("binders_helper", {"lock", path_, "0", "9", "Helper C"}, true);
  EXPECT_TRUE(after.WaitFor("locked")) << after.output;
  EXPECT_EQ(after.Close(), 0) << after.output;
  api_.Srv_DestroyBinder(binder);
}

// An editor that locks a page's record and then saves it (open, write,
// close) keeps the page's lock: another user is refused until the page goes.
TEST_F(KtSrv4BindersTest, ARecordSavedWhileItsPageHoldsItLockedStaysLocked) {
  SrvBinder binder = MakeBinder();
  SrvPage document = AddPage(binder, "[include:[universe]]");
  ASSERT_EQ(api_.Srv_LockPageRecords(document, 2, 1, nullptr, err_), 0) << err_;
  tagNFOID id{};
  ASSERT_EQ(api_.Srv_GetRecordID(document, 2, &id, nullptr, err_), 0) << err_;
  SrvRecord record = nullptr;
  ASSERT_EQ(api_.Srv_OpenRecord(ib_, nullptr, &id, &record, nullptr, err_), 0) << err_;
  const Bytes text = RecordText(nullptr, "", "edited in place");
  ASSERT_EQ(api_.Srv_WriteRecord(record, text.data(), static_cast<int32_t>(text.size()), 1, nullptr, err_), 0)
      << err_;
  api_.Srv_CloseRecord(record, &id, 0);
  {
    testing::HelperProcess refused("binders_helper", {"lock", path_, "2", "1", "Helper B"}, true);
    EXPECT_FALSE(refused.WaitFor("locked"));
    EXPECT_NE(refused.output.find("in use by user"), std::string::npos) << refused.output;
  }
  ASSERT_EQ(api_.Srv_RemovePage(document, nullptr, err_), 0) << err_;
  testing::HelperProcess after("binders_helper", {"lock", path_, "2", "1", "Helper B"}, true);
  EXPECT_TRUE(after.WaitFor("locked")) << after.output;
  EXPECT_EQ(after.Close(), 0) << after.output;
  api_.Srv_DestroyBinder(binder);
}

// A commit gives this user's record locks up with its slot (the editor
// locks again for its next edit), and so does a holder's death: a page's
// records locked again after a commit are locked afresh, refused while
// another user holds them, and a dead holder's records lock.
TEST_F(KtSrv4BindersTest, PageRecordsLockedAgainAfterACommitAreLockedAfresh) {
  SrvBinder binder = MakeBinder();
  SrvPage document = AddPage(binder, "[include:[universe]]");
  ASSERT_EQ(api_.Srv_LockPageRecords(document, 1, 2, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_Commit(ib_, nullptr, nullptr, nullptr, err_), 0) << err_;
  {
    testing::HelperProcess other("binders_helper", {"lock", path_, "2", "1", "Helper B"}, true);
    ASSERT_TRUE(other.WaitFor("locked")) << other.output;
    EXPECT_EQ(api_.Srv_LockPageRecords(document, 1, 2, nullptr, err_), 1);
    EXPECT_NE(std::string(err_).find("in use by user 'Helper B'"), std::string::npos) << err_;
    EXPECT_EQ(other.Close(), 0) << other.output;
  }
  ASSERT_EQ(api_.Srv_LockPageRecords(document, 1, 2, nullptr, err_), 0) << err_;
  {
    testing::HelperProcess refused("binders_helper", {"lock", path_, "2", "1", "Helper C"}, true);
    EXPECT_FALSE(refused.WaitFor("locked"));
    EXPECT_NE(refused.output.find("in use by user"), std::string::npos) << refused.output;
  }
  {
    testing::HelperProcess dying("binders_helper", {"lock", path_, "5", "1", "Helper D"}, true);
    ASSERT_TRUE(dying.WaitFor("locked")) << dying.output;
    dying.Kill();
  }
  EXPECT_EQ(api_.Srv_LockPageRecords(document, 5, 1, nullptr, err_), 0) << err_;
  api_.Srv_DestroyBinder(binder);
}

// A hit page lists the query's records: a record this user deleted before
// the query (the index holds it until the next update) is not one of them.
TEST_F(KtSrv4BindersTest, AHitPageLeavesOutTheRecordsDeletedBeforeTheQuery) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[hitrecords]]");
  ASSERT_EQ(api_.Srv_DestroyRecord(ib_, nullptr, &ids_[3], nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "earth", nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_EQ(Count(hits).records, 2u);  // r2 r5
  EXPECT_EQ(Read(hits, 0, 2), "[0]\nid r2\nversion 1\nlevel none\n[1]\nid r5\nversion 1\nlevel none\n");
  api_.Srv_DestroyBinder(binder);
}

// A record destroyed and another made in its place before the query, both
// this user's changes waiting for the commit: the index still finds the
// old record's words there, and the hit page leaves the new record out as
// it leaves out one deleted alone.
TEST_F(KtSrv4BindersTest, AHitPageLeavesOutANewRecordMadeInAGoneOnesPlaceBeforeTheQuery) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[hitrecords]]");
  ASSERT_EQ(api_.Srv_DestroyRecord(ib_, nullptr, &ids_[8], nullptr, err_), 0) << err_;
  Add(RecordText(nullptr, "", "Zebra."));  // r9, where r8 was
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[or:names earth]", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(hits).records, 3u);  // r2 r3 r5
  EXPECT_EQ(Read(hits, 2, 1), "[2]\nid r5\nversion 1\nlevel none\n");
  api_.Srv_DestroyBinder(binder);
}

// A hit deleted after the query, a new record put in its place: the hit
// page does not show the new record as one the query found; it answers
// the hit gone (class 5), as it does for one deleted alone.
TEST_F(KtSrv4BindersTest, AHitPageDoesNotShowANewRecordInAGoneHitsPlace) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[hitrecords][fulltext]]");
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[or:names earth]", nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_EQ(Count(hits).records, 4u);  // r2 r3 r5 r8
  ASSERT_EQ(api_.Srv_DestroyRecord(ib_, nullptr, &ids_[8], nullptr, err_), 0) << err_;
  Add(RecordText(nullptr, "", "Other names."));  // r9, where r8 was
  tagNFOID id{};
  EXPECT_EQ(api_.Srv_GetRecordID(hits, 3, &id, nullptr, err_), 5) << Name(id);
  Collected c;
  EXPECT_EQ(api_.Srv_ReadPageRecords(hits, 3, 1, nullptr, &Collected::Take, &c, nullptr, err_), 5);
  EXPECT_TRUE(c.records.empty());
  // The hits still there read as they were.
  ASSERT_EQ(api_.Srv_GetRecordID(hits, 2, &id, nullptr, err_), 0) << err_;
  EXPECT_EQ(Name(id), "r5");
  // So after this user's commit, before the page is built again; a page
  // added then lists the query's records as the binder keeps them.
  ASSERT_EQ(api_.Srv_Commit(ib_, nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_GetRecordID(hits, 3, &id, nullptr, err_), 5) << Name(id);
  SrvPage later = AddPage(binder, "[include:[hitrecords][fulltext]]");
  EXPECT_EQ(api_.Srv_GetRecordID(later, 3, &id, nullptr, err_), 5) << Name(id);
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "[or:names earth]", nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(hits).records, 4u);  // r2 r3 r5 r9
  ASSERT_EQ(api_.Srv_GetRecordID(hits, 3, &id, nullptr, err_), 0) << err_;
  EXPECT_EQ(Name(id), "r9");
  api_.Srv_DestroyBinder(binder);
}

// A process that ends while its query's worker is inside a notification:
// the end stops the worker before the server's state goes (a worker left
// running meets freed state, which the sanitizers report, failing the
// process).
TEST_F(KtSrv4BindersTest, AProcessEndingWhileAQueryRunsStopsTheWorkerFirst) {
  testing::HelperRun run = testing::RunHelper("binders_helper", {"exit", (dir_ / "exit.nfo").string()});
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_TRUE(run.Has("running")) << run.output;
}

// Another process commits while the worker evaluates: the worker's
// refreshes and the client's calls beside it (updates with their change
// counters) share the infobase under the query lock (a race that the
// thread checker sees), and the query applied at the end finds the other
// process's records once the infobase is refreshed.
TEST_F(KtSrv4BindersTest, AnAsyncQueryGoesOnAcrossAnotherProcesssCommits) {
  SrvBinder binder = MakeBinder();
  SrvPage hits = AddPage(binder, "[include:[hitrecords][fulltext]]");
  AsyncClient client;
  sys::Event waiting{sys::EventReset::kManual, false}, committed{sys::EventReset::kManual, false};
  client.at_first_step = [&] {
    waiting.Set();
    committed.Wait(20000);
  };
  ASSERT_EQ(api_.Srv_BeginAsyncQuery(binder, "earth", &AsyncClient::Note, &client, nullptr, err_), 0) << err_;
  ASSERT_EQ(waiting.Wait(20000), 0u);
  testing::HelperRun run = testing::RunHelper("ktsrv4_helper", {"write", path_, "zebra", "4", "7"});
  ASSERT_EQ(run.code, 0) << run.output;
  committed.Set();
  uint32_t last = 0;
  for (int i = 0; i < 6; ++i) {
    uint32_t cc = 0;
    ASSERT_EQ(api_.Srv_UpdateAsyncQuery(binder, i % 2 == 0 ? "[or:earth zebra]" : "zebra", &cc, err_), 0) << err_;
    EXPECT_GE(cc, last);
    last = cc;
    client.pass_done.Wait(200);
  }
  uint32_t ended = 0;
  ASSERT_EQ(api_.Srv_EndAsyncQuery(binder, 0, &ended, err_), 0) << err_;
  EXPECT_GE(ended, last);
  // The binder's query is the newest text; refreshed, it finds the other
  // process's records.
  uint32_t refreshed = 0;
  ASSERT_EQ(api_.Srv_RefreshInfobase(ib_, &refreshed, err_), 0) << err_;
  EXPECT_GT(refreshed, ended);
  EXPECT_EQ(Count(hits).records, 4u);
  api_.Srv_DestroyBinder(binder);
}

}  // namespace
}  // namespace kelto::api

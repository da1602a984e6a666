// IbxSrv4 loaded by name, with KtSrv4 and KtSrv3 behind it: each file
// reaches the server that answers for it, by every road of the names; the
// servers' handles never reach the client, their errors do unchanged, and a
// binder's page callback gets the front's pages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/text/text_codes.h"
#include "server/api/shell/registry_list.h"
#include "server/front/front.h"
#include "server/front/name_resolver.h"
#include "server/front/tests/front_fixture.h"

namespace kelto::front {
namespace {

using api::SrvBinder;
using api::SrvInfobase;
using api::SrvPage;
using api::SrvRecord;

// The location in a text's suffix "(location,class)".
int SuffixLocation(const char* text) {
  const char* open = std::strrchr(text, '(');
  return open != nullptr ? std::atoi(open + 1) : -1;
}

class FrontServersTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    Load();
  }
  void TearDown() override {
    if (ib_ != nullptr) api_.Srv_CloseInfobase(ib_);
    FrontTest::TearDown();
  }

  // A small 4.x infobase made through the front: a book heading and three
  // verses, committed and closed.
  std::string MakeBible(const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    SrvInfobase ib = nullptr;
    EXPECT_EQ(api_.Srv_CreateInfobase(session_, Path(name).c_str(), nullptr, nullptr, nullptr,
                                      nullptr, &ib, nullptr, err_),
              0)
        << err_;
    api::tagNFOID book{};
    EXPECT_EQ(
        api_.Srv_AddLevel(ib, "Book", nullptr, nullptr, nullptr, nullptr, 0, &book, nullptr, err_),
        0)
        << err_;
    std::vector<uint8_t> heading;
    uint8_t packed[text::kPackedIdMax];
    const size_t n = static_cast<size_t>(text::IdCodec_Compress(packed, book) - packed);
    heading = {text::kCodeObject, text::kSubLevelId, static_cast<uint8_t>(n)};
    heading.insert(heading.end(), packed, packed + n);
    for (char c : std::string("\x07Genesis\x07")) heading.push_back(static_cast<uint8_t>(c));
    Add(ib, heading);
    for (const char* verse :
         {"In the beginning God created the heaven and the earth.",
          "And the earth was without form.", "And God said, Let there be light."})
      Add(ib, std::vector<uint8_t>(verse, verse + std::strlen(verse)));
    EXPECT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 0) << err_;
    api_.Srv_CloseInfobase(ib);
    return Path(name + ".nfo");
  }
  void Add(SrvInfobase ib, const std::vector<uint8_t>& text) {
    SrvRecord record = nullptr;
    ASSERT_EQ(api_.Srv_CreateRecord(ib, nullptr, nullptr, &record, nullptr, nullptr, err_), 0)
        << err_;
    ASSERT_EQ(api_.Srv_WriteRecord(record, text.data(), static_cast<int32_t>(text.size()), 1,
                                   nullptr, err_),
              0)
        << err_;
    api_.Srv_CloseRecord(record, nullptr, 0);
    // A closed record's handle is gone.
    EXPECT_EQ(api_.Srv_WriteRecord(record, text.data(), 1, 1, nullptr, err_), 1);
  }

  int32_t Open(const std::string& name) {
    if (ib_ != nullptr) api_.Srv_CloseInfobase(ib_);
    ib_ = nullptr;
    uint32_t access = 0;
    return api_.Srv_OpenInfobase(session_, name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                 &access, &ib_, nullptr, err_);
  }
  api::SrvInfoRecord Info() {
    api::SrvInfoRecord info{};
    info.size = sizeof info;
    EXPECT_EQ(api_.Srv_GetInfo(ib_, &info, nullptr, err_), 0) << err_;
    return info;
  }
  api::SrvCountRecord Count(SrvPage page) {
    api::SrvCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(api_.Srv_GetCount(page, &count, nullptr, err_), 0) << err_;
    return count;
  }
  // The page's records, each as its bytes.
  std::vector<std::string> Read(SrvPage page) {
    struct Collect {
      std::vector<std::string> records{std::string()};
      static int32_t Take(void* data, int32_t, const uint8_t* bytes, int32_t count) {
        auto* c = static_cast<Collect*>(data);
        if (count == 0)
          c->records.emplace_back();
        else
          c->records.back().append(reinterpret_cast<const char*>(bytes), size_t(count));
        return 1;
      }
    } c;
    EXPECT_EQ(api_.Srv_ReadPageRecords(page, 0, 100, nullptr, &Collect::Take, &c, nullptr, err_), 0)
        << err_;
    c.records.pop_back();
    return c.records;
  }

  SrvInfobase ib_ = nullptr;
};

TEST_F(FrontServersTest, EachFileReachesTheServerThatAnswersForIt) {
  // A create goes to the first server that makes files; ".nfo" is added.
  const std::string four = MakeBible("bible");
  ASSERT_TRUE(std::filesystem::exists(four));
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, four.c_str(), err_), api::kSrvVersion) << err_;
  ASSERT_EQ(Open(four), 0) << err_;
  api::SrvInfoRecord info = Info();
  EXPECT_EQ(info.format, 1024u);
  EXPECT_STREQ(info.file_name, four.c_str());

  const std::string three = MakeV3("old.nfo", 15);
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, ("<.//>" + three).c_str(), err_), 0x30B) << err_;
  // KtSrv3 opens it and answers for it.
  ASSERT_EQ(Open(three), 0) << err_;
  const api::SrvInfoRecord old = Info();
  EXPECT_EQ(old.format, 0x30Bu);
  EXPECT_STREQ(old.file_name, three.c_str());

  // A file no server answers for gets the first server's text.
  Write(Path("plain.nfo"), std::string(5000, 'x'));
  const int32_t plain = api_.Srv_GetFileVersion(nullptr, Path("plain.nfo").c_str(), err_);
  EXPECT_GT(plain, 0);
  EXPECT_LT(plain, kLowestFileVersion);
  EXPECT_TRUE(SuffixLocation(err_) >= 2000 && SuffixLocation(err_) < 5000) << err_;

  // A create of an existing file is the server's refusal, unchanged.
  SrvInfobase again = nullptr;
  const int32_t refused = api_.Srv_CreateInfobase(session_, four.c_str(), nullptr, nullptr, nullptr,
                                                  nullptr, &again, nullptr, err_);
  EXPECT_NE(refused, 0);
  EXPECT_EQ(again, nullptr);
  EXPECT_FALSE(SuffixLocation(err_) >= 6000 && SuffixLocation(err_) < 7000) << err_;
}

TEST_F(FrontServersTest, AnInfobaseOpensByBareNameLinkMapAndSearchPath) {
  const std::string file = MakeBible("lib/bible");
  Write(Path("links/bible.nfl"), "[UIL]\r\n<.//>" + file + "\r\n");
  ASSERT_TRUE(api::RegistryList_Write(kNfoPathKey, "1", Path("lib")));
  ASSERT_TRUE(api::RegistryList_Write(kNfoNameKey, "KJV", file));
  for (const std::string& name :
       {"<.//>" + Path("lib/bible"), std::string("<.//>bible"), std::string("bible"),
        "<.//>" + Path("links/bible.nfl"), Path("links/bible"), std::string("<.//>kjv")}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Open(name), 0) << err_;
    EXPECT_STREQ(Info().file_name, file.c_str());
  }
  // What resolves nowhere is 5/2003 and names the name.
  EXPECT_EQ(Open("<.//>nowhere"), 5);
  EXPECT_NE(std::string(err_).find("'nowhere'"), std::string::npos) << err_;
  EXPECT_EQ(Open("<.//>../lib/bible"), 5);

  // Only the local server part is the front's.
  char out[api::kSrvServerNameBytes] = {};
  EXPECT_EQ(api_.Srv_GetFullServerName("<.//>x.nfo", out), 0);
  EXPECT_STREQ(out, "<.//>");
  EXPECT_EQ(api_.Srv_GetFullServerName("<.>x.nfo", out), 0);
  EXPECT_EQ(api_.Srv_GetFullServerName("<far//>x.nfo", out), 5);
  EXPECT_EQ(api_.Srv_GetFullServerName("x.nfo", out), 5);
}

struct PageEvents {
  api::SrvApi* api = nullptr;
  std::vector<SrvPage> pages;
  std::vector<int32_t> kinds;
  SrvBinder destroy = nullptr;  // destroyed from inside the first event
  static int32_t Note(void* data, SrvPage page, int32_t kind, int32_t, int32_t) {
    auto* e = static_cast<PageEvents*>(data);
    e->pages.push_back(page);
    e->kinds.push_back(kind);
    if (e->destroy != nullptr) {
      e->api->Srv_DestroyBinder(e->destroy);
      e->destroy = nullptr;
    }
    return 0;
  }
};

TEST_F(FrontServersTest, BindersAndPagesWorkThroughTheFrontsOwnHandles) {
  ASSERT_EQ(Open(MakeBible("bible")), 0) << err_;
  const char* descriptions[] = {"[include:[hitrecords][fulltext]]", ""};
  SrvPage pages[2] = {};
  SrvBinder binder = nullptr;
  PageEvents events;
  events.api = &api_;
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "earth", 2, descriptions, &PageEvents::Note, &events, pages,
                                  &binder, nullptr, err_),
            0)
      << err_;
  EXPECT_EQ(Count(pages[0]).records, 2u);
  EXPECT_EQ(Count(pages[1]).records, 4u);
  const std::vector<std::string> hits = Read(pages[0]);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_NE(hits[1].find("without form"), std::string::npos);

  // The page callback names the front's pages.
  events.pages.clear();
  ASSERT_EQ(api_.Srv_ChangeQuery(binder, "light", nullptr, nullptr, nullptr, err_), 0) << err_;
  ASSERT_FALSE(events.pages.empty());
  for (SrvPage p : events.pages) EXPECT_TRUE(p == pages[0] || p == pages[1]);
  EXPECT_EQ(Count(pages[0]).records, 1u);

  // Pages added later, and removed, are the front's too.
  SrvPage added = nullptr;
  ASSERT_EQ(api_.Srv_AddPage(binder, "[include:[hitrecords]]", &added, nullptr, err_), 0) << err_;
  EXPECT_EQ(Count(added).records, 1u);
  ASSERT_EQ(api_.Srv_RemovePage(added, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_GetCount(added, nullptr, nullptr, err_), 1);

  // An error of the server passes unchanged: past the end of the page.
  struct Ignore {
    static int32_t Take(void*, int32_t, const uint8_t*, int32_t) { return 1; }
  };
  EXPECT_EQ(
      api_.Srv_ReadPageRecords(pages[0], 5, 1, nullptr, &Ignore::Take, nullptr, nullptr, err_), 2);
  EXPECT_TRUE(SuffixLocation(err_) >= 4000 && SuffixLocation(err_) < 5000) << err_;

  // Handles of the wrong kind and stale ones are refused.
  EXPECT_EQ(api_.Srv_GetCount(reinterpret_cast<SrvPage>(binder), nullptr, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("Invalid argument"), std::string::npos) << err_;
  api_.Srv_DestroyBinder(binder);
  api_.Srv_DestroyBinder(binder);
  EXPECT_EQ(api_.Srv_GetCount(pages[0], nullptr, nullptr, err_), 1);

  // A client that destroys its binder from inside its page callback.
  SrvBinder second = nullptr;
  PageEvents ending;
  ending.api = &api_;
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "", 2, descriptions, &PageEvents::Note, &ending, pages,
                                  &second, nullptr, err_),
            0)
      << err_;
  ending.destroy = second;
  api_.Srv_ChangeQuery(second, "earth", nullptr, nullptr, nullptr, err_);
  EXPECT_EQ(ending.destroy, nullptr);
  EXPECT_EQ(api_.Srv_GetCount(pages[0], nullptr, nullptr, err_), 1);

  // Closing the infobase ends what it held.
  SrvBinder third = nullptr;
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "", 1, descriptions, nullptr, nullptr, pages, &third,
                                  nullptr, err_),
            0)
      << err_;
  api_.Srv_CloseInfobase(ib_);
  EXPECT_EQ(api_.Srv_GetInfo(ib_, nullptr, nullptr, err_), 1);
  ib_ = nullptr;
  EXPECT_EQ(api_.Srv_GetCount(pages[0], nullptr, nullptr, err_), 1);
  api_.Srv_DestroyBinder(third);
}

// The last Srv_Terminate with a session, an infobase and a binder still
// open: the front closes them in the servers before it unloads them, and
// their handles are refused once the front has started again.
TEST_F(FrontServersTest, TheLastTerminateEndsWhatClientsLeftOpen) {
  const std::string file = MakeBible("bible");
  ASSERT_EQ(Open(file), 0) << err_;
  const char* descriptions[] = {"[include:[hitrecords]]"};
  SrvPage page = nullptr;
  SrvBinder binder = nullptr;
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "earth", 1, descriptions, nullptr, nullptr, &page, &binder,
                                  nullptr, err_),
            0)
      << err_;
  const api::SrvSession old_session = session_;
  const SrvInfobase old_ib = ib_;
  api_.Srv_Terminate();
  ASSERT_EQ(api_.Srv_Initialize(1033, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_GetCount(page, nullptr, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_GetInfo(old_ib, nullptr, nullptr, err_), 1);
  api_.Srv_DestroyBinder(binder);
  api_.Srv_CloseInfobase(old_ib);
  api_.Srv_DestroySession(old_session);
  // The servers come back for the next name, and the file opens again (no
  // lock of the first open is left behind).
  ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
  ib_ = nullptr;
  ASSERT_EQ(Open(file), 0) << err_;
  ASSERT_EQ(api_.Srv_CreateBinder(ib_, "earth", 1, descriptions, nullptr, nullptr, &page, &binder,
                                  nullptr, err_),
            0)
      << err_;
  EXPECT_EQ(Count(page).records, 2u);
  api_.Srv_DestroyBinder(binder);
}

class FrontRegistryTest : public FrontTest {};

TEST_F(FrontRegistryTest, ServersComeFromTheRegistryInNameOrderAndOneMissingIsPassedOver) {
  ASSERT_TRUE(api::RegistryList_Write(kServersKey, "2:Four", "KtSrv4"));
  ASSERT_TRUE(api::RegistryList_Write(kServersKey, "1:Missing", "NoSuchServer"));
  Load();
  SrvInfobase ib = nullptr;
  ASSERT_EQ(api_.Srv_CreateInfobase(session_, Path("ib").c_str(), nullptr, nullptr, nullptr,
                                    nullptr, &ib, nullptr, err_),
            0)
      << err_;
  api_.Srv_CloseInfobase(ib);
  // Without KtSrv3 a 3.x file is KtSrv4's to refuse.
  const std::string three = MakeV3("old.nfo", 10);
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, three.c_str(), err_), 1);
  Unload();

  // With no server that loads, the failure to load is the answer.
  api::RegistryList_Remove(kServersKey, "2:Four");
  Load();
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, three.c_str(), err_), 1);
  EXPECT_NE(std::string(err_).find("NoSuchServer"), std::string::npos) << err_;
}

TEST_F(FrontRegistryTest, TheFrontRegistersItselfAsTheManagersPlug) {
  Load();
  using Register = int32_t (*)();
  auto reg = reinterpret_cast<Register>(sys::FindExport(module_, "DllRegisterServer"));
  auto unreg = reinterpret_cast<Register>(sys::FindExport(module_, "DllUnregisterServer"));
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(unreg, nullptr);
  EXPECT_EQ(reg(), 0);
  const std::vector<api::RegistryEntry> plugs = api::RegistryList_Read(kClientPlugsKey);
  ASSERT_EQ(plugs.size(), 1u);
  EXPECT_EQ(plugs[0].name, kPlugValue);
  EXPECT_EQ(plugs[0].data, "IbxSrv4.so");
  EXPECT_EQ(unreg(), 0);
  EXPECT_TRUE(api::RegistryList_Read(kClientPlugsKey).empty());
}

}  // namespace
}  // namespace kelto::front

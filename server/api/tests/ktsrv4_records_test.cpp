// KtSrv4's records as a client writes them through the server loaded by
// name: create, open, write in pieces, close and destroy; levels and fields
// added to an open infobase; versions; the edit lock between writers; the
// index update's guard; writers in two processes. What is stored is read
// back by a helper process that opens the file itself.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "lib/text/text_codes.h"
#include "platform/registry/registry.h"
#include "platform/sys/module.h"
#include "server/api/infobase/tests/infobase_fixture.h"
#include "server/api/shell/registry_list.h"
#include "server/api/srv_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::api {
namespace {

using testing::HelperProcess;
using testing::HelperRun;
using testing::RunHelper;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

using Bytes = std::vector<uint8_t>;

void Append(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }

// A long item holding an identifier: code, sub-code, length, packed id.
void AppendId(Bytes& b, uint8_t code, uint8_t sub, const tagNFOID& id) {
  uint8_t packed[text::kPackedIdMax];
  const size_t n = static_cast<size_t>(text::IdCodec_Compress(packed, id) - packed);
  b.push_back(code);
  b.push_back(sub);
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), packed, packed + n);
}

// A long item holding identifiers one after another.
void AppendIds(Bytes& b, uint8_t code, uint8_t sub, const std::vector<tagNFOID>& ids) {
  Bytes packed;
  for (const tagNFOID& id : ids) {
    uint8_t one[text::kPackedIdMax];
    packed.insert(packed.end(), one, text::IdCodec_Compress(one, id));
  }
  b.push_back(code);
  b.push_back(sub);
  b.push_back(static_cast<uint8_t>(packed.size()));
  b.insert(b.end(), packed.begin(), packed.end());
}

// Text as the helper lists it: code bytes as \xNN.
std::string Escaped(const Bytes& b) {
  std::string out;
  for (uint8_t c : b) {
    char hex[8];
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// One line of the helper's listing.
struct Listed {
  unsigned version = 0;
  std::string level;
  std::string text;
};

class KtSrv4RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    env_.Set("TEMP", dir_.string());
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "TimeoutMilliseconds", "300"), 1);
    module_ = sys::LoadModule("KtSrv4.dll");
    ASSERT_NE(module_, nullptr);
    const char* missing = SrvApi_Bind(&api_, &Lookup, module_);
    ASSERT_EQ(missing, nullptr) << missing;
    ASSERT_EQ(api_.Srv_Initialize(1033, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
  }
  void TearDown() override {
    if (module_ == nullptr) return;
    if (session_ != nullptr) api_.Srv_DestroySession(session_);
    api_.Srv_Terminate();
    sys::FreeModule(module_);
  }

  SrvInfobase Create() {
    SrvInfobase ib = nullptr;
    EXPECT_EQ(api_.Srv_CreateInfobase(session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &ib, nullptr, err_),
              0)
        << err_;
    return ib;
  }
  SrvInfobase Open(SrvSession session) {
    SrvInfobase ib = nullptr;
    EXPECT_EQ(api_.Srv_OpenInfobaseEx(session, path_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &ib,
                                      nullptr, nullptr, err_),
              0)
        << err_;
    return ib;
  }
  // A new record at the end with the text, written in one final piece.
  tagNFOID Add(SrvInfobase ib, const Bytes& text, const tagNFOID* after = nullptr) {
    SrvRecord record = nullptr;
    EXPECT_EQ(api_.Srv_CreateRecord(ib, nullptr, after, &record, nullptr, nullptr, err_), 0) << err_;
    EXPECT_EQ(api_.Srv_WriteRecord(record, text.data(), static_cast<int32_t>(text.size()), 1, nullptr, err_), 0)
        << err_;
    tagNFOID id{};
    api_.Srv_CloseRecord(record, &id, 0);
    return id;
  }
  void Commit(SrvInfobase ib) { ASSERT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 0) << err_; }
  // The stored records in document order, as another process reads them.
  std::vector<Listed> Records() {
    HelperRun run = RunHelper("ktsrv4_helper", {"records", path_});
    EXPECT_EQ(run.code, 0) << run.output;
    std::vector<Listed> out;
    for (const std::string& line : run.lines) {
      if (line.rfind("record ", 0) != 0) continue;
      Listed l;
      size_t a = line.find(' ', 7), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
      l.version = static_cast<unsigned>(std::stoul(line.substr(a + 1, b - a - 1)));
      l.level = line.substr(b + 1, c - b - 1);
      l.text = line.substr(c + 1);
      out.push_back(l);
    }
    return out;
  }

  kelto::testing::TempDir temp_{"kelto-ktsrv4-rec"};
  std::filesystem::path dir_ = temp_.path();
  std::string path_ = (dir_ / "records.nfo").string();
  kelto::testing::ScopedEnv env_;
  sys::ModuleHandle module_ = nullptr;
  SrvApi api_;
  SrvSession session_ = nullptr;
  char err_[kSrvErrorBytes] = {};
};

TEST_F(KtSrv4RecordsTest, AThousandRecordsWithLevelsFieldsAndGroupsSurviveReopenAndEveryWriteRaisesTheVersion) {
  SrvInfobase ib = Create();
  tagNFOID book{}, chapter{}, verse{};
  ASSERT_EQ(api_.Srv_AddLevel(ib, "Book", nullptr, nullptr, nullptr, nullptr, 0, &book, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_AddLevel(ib, "Chapter", nullptr, nullptr, nullptr, nullptr, 0, &chapter, nullptr, err_), 0)
      << err_;
  ASSERT_EQ(api_.Srv_AddField(ib, "Verse", 2, 0, nullptr, 0, 0, &verse, nullptr, err_), 0) << err_;
  // A level of one name once only.
  EXPECT_EQ(api_.Srv_AddLevel(ib, "book", nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, err_), 4);
  // Groups: a record joins one by naming it in its group list.
  tagNFOID psalms{}, even{};
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "Psalms", 0, &psalms, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "Even", 0, &even, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "psalms", 0, nullptr, nullptr, err_), 4);
  EXPECT_NE(std::string(err_).find("The object 'psalms' already exists."), std::string::npos) << err_;
  std::vector<tagNFOID> ids;
  std::vector<std::string> expected, stored;
  for (int i = 0; i < 1000; ++i) {
    Bytes body;
    std::vector<tagNFOID> groups;
    if (i % 3 == 0) groups.push_back(psalms);
    if (i % 2 == 0) groups.push_back(even);
    if (!groups.empty()) AppendIds(body, text::kCodeGroups, 0, groups);
    AppendId(body, text::kCodeMark, text::kSubFieldOn, verse);
    Append(body, std::to_string(i));
    AppendId(body, text::kCodeMark, text::kSubFieldOff, verse);
    body.push_back(text::kCodeParaEnd);
    Append(body, "record " + std::to_string(i));
    stored.push_back(Escaped(body));
    Bytes text;
    if (i % 100 == 0) AppendId(text, text::kCodeObject, text::kSubLevelId, book);
    else if (i % 10 == 0) AppendId(text, text::kCodeObject, text::kSubLevelId, chapter);
    text.insert(text.end(), body.begin(), body.end());
    // In two pieces: only the final one stores.
    SrvRecord record = nullptr;
    ASSERT_EQ(api_.Srv_CreateRecord(ib, nullptr, nullptr, &record, nullptr, nullptr, err_), 0) << err_;
    const int32_t half = static_cast<int32_t>(text.size() / 2);
    ASSERT_EQ(api_.Srv_WriteRecord(record, text.data(), half, 0, nullptr, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_WriteRecord(record, text.data() + half, static_cast<int32_t>(text.size()) - half, 1,
                                   nullptr, err_),
              0)
        << err_;
    tagNFOID id{};
    api_.Srv_CloseRecord(record, &id, 0);
    ASSERT_NE(id.w[0], 0u);
    ids.push_back(id);
    expected.push_back(std::string(i % 100 == 0 ? "Book" : i % 10 == 0 ? "Chapter" : "-"));
    if (i % 250 == 249) Commit(ib);
  }
  api_.Srv_CloseInfobase(ib);

  // Reopened: the groups are found by name and by identifier; every tenth
  // record is written again, keeping its level and leaving its groups.
  ib = Open(session_);
  for (const auto& [name, id] : {std::pair{"PSALMS", psalms}, std::pair{"even", even}}) {
    tagNFOID found{};
    ASSERT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, name, &found, nullptr, err_), 0) << err_;
    EXPECT_EQ(std::memcmp(found.w, id.w, sizeof id.w), 0) << name;
  }
  char group_name[kSrvNameBytes] = {};
  ASSERT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, &psalms, group_name, nullptr, err_), 0) << err_;
  EXPECT_STREQ(group_name, "Psalms");
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, "Odd", nullptr, nullptr, err_), 5);
  EXPECT_NE(std::string(err_).find("The Group named 'Odd' could not be found."), std::string::npos) << err_;
  EXPECT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, &verse, group_name, nullptr, err_), 5);  // a field
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeField, "Verse", nullptr, nullptr, err_), 0);  // not a named item
  EXPECT_EQ(api_.Srv_AddItem(ib, kSrvTypeBookmark, "Mark", 0, nullptr, nullptr, err_), 6);
  EXPECT_EQ(api_.Srv_AddItem(ib, kSrvTypeLevel, "Part", 0, nullptr, nullptr, err_), 1);
  for (int i = 0; i < 1000; i += 10) {
    SrvRecord record = nullptr;
    ASSERT_EQ(api_.Srv_OpenRecord(ib, nullptr, &ids[i], &record, nullptr, err_), 0) << err_;
    const std::string again = "again " + std::to_string(i);
    ASSERT_EQ(api_.Srv_WriteRecord(record, reinterpret_cast<const uint8_t*>(again.data()),
                                   static_cast<int32_t>(again.size()), 1, nullptr, err_),
              0)
        << err_;
    tagNFOID id{};
    api_.Srv_CloseRecord(record, &id, 0);
    EXPECT_EQ(std::memcmp(id.w, ids[i].w, sizeof id.w), 0);
  }
  Commit(ib);
  api_.Srv_CloseInfobase(ib);

  const std::vector<Listed> listed = Records();
  ASSERT_EQ(listed.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].level, expected[i]);
    if (i % 10 == 0) {
      EXPECT_EQ(listed[i].version, 2u);
      EXPECT_EQ(listed[i].text, "again " + std::to_string(i));
    } else {
      EXPECT_EQ(listed[i].version, 1u);
      // The group list and the field stay in the text; the level item,
      // which is the page's, does not.
      EXPECT_EQ(listed[i].text, stored[i]);
      EXPECT_NE(listed[i].text.find("\\x04record " + std::to_string(i)), std::string::npos);
    }
  }

  // The index holds each group's records: those that name it and were not
  // written again without it.
  ib = Open(session_);
  const auto members = [&](const char* query) {
    SrvBinder binder = nullptr;
    const char* hits[] = {"[include:[hitrecords]]"};
    SrvPage page = nullptr;
    std::vector<uint32_t> found;
    EXPECT_EQ(api_.Srv_CreateBinder(ib, query, 1, hits, nullptr, nullptr, &page, &binder, nullptr, err_), 0)
        << query << ": " << err_;
    if (binder == nullptr) return found;
    SrvCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(api_.Srv_GetCount(page, &count, nullptr, err_), 0) << err_;
    for (uint32_t k = 0; k < count.records; ++k) {
      tagNFOID id{};
      EXPECT_EQ(api_.Srv_GetRecordID(page, int32_t(k), &id, nullptr, err_), 0) << err_;
      found.push_back(id.w[0]);
    }
    api_.Srv_DestroyBinder(binder);
    return found;
  };
  const auto expected_members = [&](auto in) {
    std::vector<uint32_t> out;
    for (int i = 0; i < 1000; ++i)
      if (in(i) && i % 10 != 0) out.push_back(ids[i].w[0]);
    return out;
  };
  const std::vector<uint32_t> in_psalms = members("[group,Psalms]");
  EXPECT_EQ(in_psalms.size(), 300u);
  EXPECT_EQ(in_psalms, expected_members([](int i) { return i % 3 == 0; }));
  EXPECT_EQ(members("[and:[group,Even][group,Psalms]]"), expected_members([](int i) { return i % 6 == 0; }));
  EXPECT_EQ(members("[group,Even]").size(), 400u);
  api_.Srv_CloseInfobase(ib);
}

TEST_F(KtSrv4RecordsTest, RecordsGoWhereAskedAndClosesDestroysAndBadTextsKeepTheStoredRecords) {
  SrvInfobase ib = Create();
  const tagNFOID a = Add(ib, Bytes{'a'});
  const tagNFOID b = Add(ib, Bytes{'b'});
  Add(ib, Bytes{'c'}, &a);  // between a and b
  // A record created and dropped leaves nothing and gives no id.
  SrvRecord dropped = nullptr;
  ASSERT_EQ(api_.Srv_CreateRecord(ib, nullptr, nullptr, &dropped, nullptr, nullptr, err_), 0) << err_;
  tagNFOID none{{1, 1, 1, 1}};
  api_.Srv_CloseRecord(dropped, &none, 1);
  EXPECT_EQ(none.w[0] | none.w[1] | none.w[2] | none.w[3], 0u);
  ASSERT_EQ(api_.Srv_DestroyRecord(ib, nullptr, &b, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_DestroyRecord(ib, nullptr, &b, nullptr, err_), 5);
  Commit(ib);

  // An open record holds off the index update; a failing final write
  // reaches the writer and leaves the record as it was stored.
  SrvRecord record = nullptr;
  ASSERT_EQ(api_.Srv_OpenRecord(ib, nullptr, &a, &record, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_UpdateIndex(ib, nullptr, nullptr, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("A record or object is currently open"), std::string::npos) << err_;
  const struct {
    const char* what;
    Bytes text;
    int32_t error_class;
  } bad[] = {
      {"cut off", Bytes{'x', text::kCodeMark, 0, 40, 1}, 1},
      {"a level the infobase lacks", [] {
         Bytes t;
         AppendId(t, text::kCodeObject, text::kSubLevelId, tagNFOID{{999, 0, 0, 0}});
         return t;
       }(), 5},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(api_.Srv_WriteRecord(record, c.text.data(), static_cast<int32_t>(c.text.size()), 1, nullptr, err_),
              c.error_class);
  }
  api_.Srv_CloseRecord(record, nullptr, 0);
  EXPECT_EQ(api_.Srv_WriteRecord(record, nullptr, 0, 1, nullptr, err_), 1);  // the handle is gone
  const int32_t after = api_.Srv_UpdateIndex(ib, nullptr, nullptr, nullptr, err_);
  EXPECT_EQ(std::string(err_).find("currently open"), std::string::npos) << after << err_;
  EXPECT_EQ(api_.Srv_OpenRecord(ib, nullptr, &b, &record, nullptr, err_), 5);
  Commit(ib);
  api_.Srv_CloseInfobase(ib);

  const std::vector<Listed> listed = Records();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].text, "a");
  EXPECT_EQ(listed[0].version, 1u);
  EXPECT_EQ(listed[1].text, "c");
}

TEST_F(KtSrv4RecordsTest, ASecondWriterOfARecordIsRefusedWithTheFirstWritersName) {
  SrvInfobase first = Create();
  const tagNFOID id = Add(first, Bytes{'x'});
  Commit(first);
  SrvSession other = nullptr;
  ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &other, err_), 0) << err_;
  SrvInfobase second = Open(other);
  SrvRecord editing = nullptr, refused = nullptr;
  ASSERT_EQ(api_.Srv_OpenRecord(first, nullptr, &id, &editing, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_OpenRecord(second, nullptr, &id, &refused, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("is in use by user"), std::string::npos) << err_;
  EXPECT_EQ(api_.Srv_DestroyRecord(second, nullptr, &id, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("is in use by user"), std::string::npos) << err_;
  api_.Srv_CloseRecord(editing, nullptr, 0);
  ASSERT_EQ(api_.Srv_OpenRecord(second, nullptr, &id, &refused, nullptr, err_), 0) << err_;
  api_.Srv_CloseRecord(refused, nullptr, 0);
  api_.Srv_DestroySession(other);
  api_.Srv_CloseInfobase(first);
}

// The holder named in a refusal is the "UserName" of the product key, as
// the server's registry access writes it or as a value of the key; the
// user's comes before the machine's.
TEST_F(KtSrv4RecordsTest, TheUserNameOfTheProductKeyNamesTheHolderOfARecord) {
  SrvInfobase mine = Create();
  const tagNFOID id = Add(mine, Bytes{'x'});
  Commit(mine);
  const auto named_value = [](reg::HKEY root, const char* user) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(root, "Software\\Kelto\\4", &key), 0u);
    ASSERT_EQ(reg::SetValueEx(key.get(), "UserName", reg::REG_SZ, user, uint32_t(std::strlen(user) + 1)), 0u);
  };
  const struct {
    const char* how;
    std::function<void()> set;
    const char* shown;
  } cases[] = {
      {"a value of the machine's key", [&] { named_value(reg::HKEY_LOCAL_MACHINE, "Naomi"); }, "Naomi"},
      {"written by the server's registry access, the user's",
       [] { ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "Software\\Kelto\\4", "UserName", "Ruth"), 1); },
       "Ruth"},
      {"a value of the user's key", [&] { named_value(reg::HKEY_CURRENT_USER, "Orpah"); }, "Orpah"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.set();
    SrvSession holder = nullptr;
    ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &holder, err_), 0) << err_;
    SrvInfobase theirs = Open(holder);
    SrvRecord editing = nullptr, refused = nullptr;
    ASSERT_EQ(api_.Srv_OpenRecord(theirs, nullptr, &id, &editing, nullptr, err_), 0) << err_;
    EXPECT_EQ(api_.Srv_OpenRecord(mine, nullptr, &id, &refused, nullptr, err_), 1);
    EXPECT_NE(std::string(err_).find(std::string("is in use by user '") + c.shown + "'"), std::string::npos) << err_;
    api_.Srv_CloseRecord(editing, nullptr, 0);
    api_.Srv_DestroySession(holder);
  }
  api_.Srv_CloseInfobase(mine);
}

TEST_F(KtSrv4RecordsTest, TwoProcessesWritingRecordsAndSavingAtRandomKeepEveryRecordOnce) {
  api_.Srv_CloseInfobase(Create());
  // The two wait for each other's hold on the lock-control file.
  ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "TimeoutMilliseconds", "20000"), 1);
  constexpr int kEach = 120;
  {
    HelperProcess a("ktsrv4_helper", {"write", path_, "A", std::to_string(kEach), "11"});
    HelperProcess b("ktsrv4_helper", {"write", path_, "B", std::to_string(kEach), "29"});
    const HelperRun ra = testing::FinishHelper(a), rb = testing::FinishHelper(b);
    ASSERT_EQ(ra.code, 0) << ra.output;
    ASSERT_EQ(rb.code, 0) << rb.output;
  }
  std::map<std::string, int> seen;
  for (const Listed& l : Records()) ++seen[l.text];
  ASSERT_EQ(seen.size(), size_t{2 * kEach});
  for (const char* tag : {"A", "B"})
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[std::string(tag) + " " + std::to_string(i)], 1) << tag << i;
}

}  // namespace
}  // namespace kelto::api

namespace kelto::api {
namespace {

// The records the index holds for a word, as another process reads them:
// the first words of their identifiers.
std::string TermOf(const std::string& path, const char* word) {
  HelperRun run = RunHelper("ktsrv4_helper", {"term", path, word});
  EXPECT_EQ(run.code, 0) << run.output;
  for (const std::string& line : run.lines)
    if (line.rfind("term", 0) == 0) return line;
  return "";
}

struct Progress {
  std::vector<std::string> codes;
  std::string cancel_at;  // answered 0
  static int32_t Report(void* data, int32_t, const char* text) {
    auto* p = static_cast<Progress*>(data);
    p->codes.emplace_back(text);
    return p->cancel_at == text ? 0 : 1;
  }
};

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(KtSrv4RecordsTest, TheIndexFollowsTheRecordsThroughCommitsAndUpdates) {
  SrvInfobase ib = Create();
  const tagNFOID a = Add(ib, Text("alpha words"));
  // The commit finds the index stale and brings it up to date.
  Commit(ib);
  const std::string a_id = std::to_string(a.w[0]);
  EXPECT_EQ(TermOf(path_, "alpha"), "term " + a_id);

  // A rewritten record's new words come in with the next commit.
  SrvRecord record = nullptr;
  ASSERT_EQ(api_.Srv_OpenRecord(ib, nullptr, &a, &record, nullptr, err_), 0) << err_;
  const Bytes beta = Text("beta words");
  ASSERT_EQ(api_.Srv_WriteRecord(record, beta.data(), int32_t(beta.size()), 1, nullptr, err_), 0) << err_;
  api_.Srv_CloseRecord(record, nullptr, 0);
  Commit(ib);
  EXPECT_EQ(TermOf(path_, "beta"), "term " + a_id);

  // A commit cancelled in its index update keeps what it saved and leaves
  // the index as it was; the update through the server then brings the
  // record in, with its progress.
  const tagNFOID g = Add(ib, Text("gamma"));
  Progress cancel{{}, "UI-01"};
  EXPECT_EQ(api_.Srv_Commit(ib, &Progress::Report, &cancel, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("canceled"), std::string::npos) << err_;
  EXPECT_EQ(TermOf(path_, "gamma"), "term");
  EXPECT_EQ(Records().size(), 2u);
  Progress update;
  ASSERT_EQ(api_.Srv_UpdateIndex(ib, &Progress::Report, &update, nullptr, err_), 0) << err_;
  ASSERT_FALSE(update.codes.empty());
  EXPECT_EQ(update.codes.front(), "UI-01");
  EXPECT_EQ(update.codes.back(), "UI-Complete");
  EXPECT_EQ(TermOf(path_, "gamma"), "term " + std::to_string(g.w[0]));
  api_.Srv_CloseInfobase(ib);
}

// A record stored and committed while its handle stays open keeps its
// lock: another writer is refused until the handle is closed; the handle
// goes on writing after the commit.
TEST_F(KtSrv4RecordsTest, ACommitWithARecordStillOpenKeepsItsLock) {
  SrvInfobase ib = Create();
  const tagNFOID id = Add(ib, Text("first"));
  SrvRecord created = nullptr;
  ASSERT_EQ(api_.Srv_CreateRecord(ib, nullptr, nullptr, &created, nullptr, nullptr, err_), 0) << err_;
  const Bytes made = Text("made");
  ASSERT_EQ(api_.Srv_WriteRecord(created, made.data(), int32_t(made.size()), 1, nullptr, err_), 0) << err_;
  Commit(ib);
  SrvRecord record = nullptr;
  ASSERT_EQ(api_.Srv_OpenRecord(ib, nullptr, &id, &record, nullptr, err_), 0) << err_;
  const Bytes second_text = Text("second");
  ASSERT_EQ(api_.Srv_WriteRecord(record, second_text.data(), int32_t(second_text.size()), 1, nullptr, err_), 0)
      << err_;
  Commit(ib);
  SrvSession other = nullptr;
  ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &other, err_), 0) << err_;
  SrvInfobase second = Open(other);
  SrvRecord probe = nullptr;
  EXPECT_EQ(api_.Srv_OpenRecord(second, nullptr, &id, &probe, nullptr, err_), 1);
  EXPECT_NE(std::string(err_).find("in use by user"), std::string::npos) << err_;
  const Bytes again = Text("made again");
  ASSERT_EQ(api_.Srv_WriteRecord(created, again.data(), int32_t(again.size()), 1, nullptr, err_), 0) << err_;
  api_.Srv_CloseRecord(created, nullptr, 0);
  api_.Srv_CloseRecord(record, nullptr, 0);
  Commit(ib);
  ASSERT_EQ(api_.Srv_OpenRecord(second, nullptr, &id, &probe, nullptr, err_), 0) << err_;
  api_.Srv_CloseRecord(probe, nullptr, 1);
  api_.Srv_DestroySession(other);
  const std::vector<Listed> listed = Records();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].text, "second");
  EXPECT_EQ(listed[1].text, "made again");
}


// Groups asked for with names and identifiers a careless or hostile caller
// gives: missing names, names longer than a name can be given back,
// identifiers of other kinds of items, and types that name no item.
TEST_F(KtSrv4RecordsTest, GroupsAskedForWithBadNamesIdentifiersAndTypesGetTheirAnswers) {
  SrvInfobase ib = Create();
  tagNFOID psalms{}, verse{}, book{};
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "Psalms", 0, &psalms, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_AddField(ib, "Verse", 2, 0, nullptr, 0, 0, &verse, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_AddLevel(ib, "Book", nullptr, nullptr, nullptr, nullptr, 0, &book, nullptr, err_), 0) << err_;
  const tagNFOID record = Add(ib, Text("text"));

  // The longest name a name buffer gives back whole is kept and found; a
  // longer one would come back cut, as another group's name or none, and is
  // refused as a wrong argument, leaving nothing.
  const std::string longest(kSrvNameBytes - 1, 'L');
  tagNFOID id{}, found{};
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, longest.c_str(), 0, &id, nullptr, err_), 0) << err_;
  char name[kSrvNameBytes] = {};
  ASSERT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, &id, name, nullptr, err_), 0) << err_;
  EXPECT_EQ(name, longest);
  ASSERT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, name, &found, nullptr, err_), 0) << err_;
  EXPECT_EQ(found, id);
  const std::string huge(10000, 'h');
  for (const std::string& too_long : {longest + "L", huge, huge + "2"}) {
    SCOPED_TRACE(too_long.size());
    EXPECT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, too_long.c_str(), 0, &id, nullptr, err_), 1);
    EXPECT_NE(std::strstr(err_, "Invalid argument"), nullptr) << err_;
    EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, too_long.c_str(), &found, nullptr, err_), 5);
  }
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, std::string(255, 'h').c_str(), &found, nullptr, err_), 5);

  // Missing names, identifiers and buffers are wrong arguments.
  EXPECT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, nullptr, 0, nullptr, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "", 0, nullptr, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, nullptr, nullptr, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, nullptr, name, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, &psalms, nullptr, nullptr, err_), 1);
  // An identifier of a field, a level, a record, or of nothing names no
  // group.
  for (const tagNFOID& other : {verse, book, record, tagNFOID{}, tagNFOID{{~0u, ~0u, ~0u, ~0u}}}) {
    SCOPED_TRACE(other.w[0]);
    std::strcpy(name, "x");
    EXPECT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, &other, name, nullptr, err_), 5);
    EXPECT_STREQ(name, "");
    EXPECT_NE(std::strstr(err_, "The Group with id"), nullptr) << err_;
  }
  // Types that are not named items: nothing added; the lookups answer
  // nothing, and succeed.
  for (int32_t type : {INT32_MIN, -1, 0, 1, 5, 6, 10, 0x1001}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(api_.Srv_AddItem(ib, type, "Psalms 2", 0, nullptr, nullptr, err_), 1);
    found = tagNFOID{{1, 1, 1, 1}};
    EXPECT_EQ(api_.Srv_GetItemID(ib, type, "Psalms", &found, nullptr, err_), 0);
    EXPECT_EQ(found, tagNFOID{});
    std::strcpy(name, "x");
    EXPECT_EQ(api_.Srv_GetItemName(ib, type, &psalms, name, nullptr, err_), 0);
    EXPECT_STREQ(name, "");
  }
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, "Psalms 2", &found, nullptr, err_), 5);
  api_.Srv_CloseInfobase(ib);
}

// A group is the file's once committed: a rollback drops it, and so does
// the end of a writer that never committed (a crash); while one user holds
// a new group uncommitted, another adding the name is refused, and after
// the commit is told it exists: the file never holds two groups of a name.
TEST_F(KtSrv4RecordsTest, GroupsGoWithARollbackOrACrashAndTwoWritersNeverMakeOneNameTwice) {
  SrvInfobase ib = Create();
  Commit(ib);
  tagNFOID dropped{}, found{};
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "Dropped", 0, &dropped, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_Rollback(ib, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, "Dropped", &found, nullptr, err_), 5);
  char name[kSrvNameBytes] = {};
  EXPECT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, &dropped, name, nullptr, err_), 5);
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "Dropped", 0, &dropped, nullptr, err_), 0) << err_;
  Commit(ib);

  // Another process adds a group and commits it, then adds one more and
  // dies before its commit.
  HelperProcess kept("ktsrv4_helper", {"group", path_, "Kept"}, true);
  ASSERT_TRUE(kept.WaitFor("added ")) << kept.output;
  EXPECT_EQ(kept.Close(), 0);
  EXPECT_TRUE(kept.Has("committed")) << kept.output;
  ASSERT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, "Kept", &found, nullptr, err_), 0) << err_;
  HelperProcess crashed("ktsrv4_helper", {"group", path_, "Crashed"}, true);
  ASSERT_TRUE(crashed.WaitFor("added ")) << crashed.output;
  crashed.Kill();
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, "Crashed", &found, nullptr, err_), 5);
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "Crashed", 0, nullptr, nullptr, err_), 0) << err_;
  Commit(ib);

  // Two writers of one name: the second is refused while the first holds
  // it, and after the first commits finds it there.
  tagNFOID mine{};
  ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "Shared", 0, &mine, nullptr, err_), 0) << err_;
  const auto add_elsewhere = [&](const char* group) {
    HelperProcess other("ktsrv4_helper", {"group", path_, group}, true);
    EXPECT_EQ(other.Close(), 1) << other.output;
    return other.output;
  };
  std::string other = add_elsewhere("shared");
  EXPECT_EQ(other.rfind("error 1 ", 0), 0u) << other;
  EXPECT_NE(other.find("in use by user"), std::string::npos) << other;
  Commit(ib);
  other = add_elsewhere("SHARED");
  EXPECT_EQ(other.rfind("error 4 The object 'SHARED' already exists.", 0), 0u) << other;
  // And the other way round, with the other process's group not yet
  // committed.
  HelperProcess holder("ktsrv4_helper", {"group", path_, "Theirs"}, true);
  ASSERT_TRUE(holder.WaitFor("added ")) << holder.output;
  EXPECT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, "theirs", 0, nullptr, nullptr, err_), 1);
  EXPECT_NE(std::strstr(err_, "in use by user"), nullptr) << err_;
  EXPECT_EQ(holder.Close(), 0) << holder.output;
  api_.Srv_CloseInfobase(ib);

  // What the file holds.
  ib = Open(session_);
  for (const char* kept_name : {"Dropped", "Kept", "Crashed", "Shared", "Theirs"}) {
    SCOPED_TRACE(kept_name);
    ASSERT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, kept_name, &found, nullptr, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_GetItemName(ib, kSrvTypeGroup, &found, name, nullptr, err_), 0) << err_;
    EXPECT_STREQ(name, kept_name);
  }
  EXPECT_EQ(api_.Srv_GetItemID(ib, kSrvTypeGroup, "Shared", &found, nullptr, err_), 0);
  EXPECT_EQ(found, mine);
  api_.Srv_CloseInfobase(ib);
}

// A record in a thousand groups: its group list goes as many items (each
// holds at most 127 bytes), is stored whole, and the index update puts the
// record in every one of the groups, until it is destroyed.
TEST_F(KtSrv4RecordsTest, ARecordInAThousandGroupsIsFoundThroughEachOfThem) {
  SrvInfobase ib = Create();
  constexpr int kGroups = 1000;
  std::vector<tagNFOID> groups(kGroups);
  for (int g = 0; g < kGroups; ++g)
    ASSERT_EQ(api_.Srv_AddItem(ib, kSrvTypeGroup, ("G" + std::to_string(g)).c_str(), 0, &groups[g], nullptr, err_), 0)
        << err_;
  Bytes all;
  for (size_t at = 0; at < groups.size(); at += 20)
    AppendIds(all, text::kCodeGroups, 0,
              std::vector<tagNFOID>(groups.begin() + at, groups.begin() + std::min(at + 20, groups.size())));
  Append(all, "in every group");
  Bytes last;
  AppendId(last, text::kCodeGroups, 0, groups.back());
  Append(last, "in the last");
  const tagNFOID everywhere = Add(ib, all);
  const tagNFOID once = Add(ib, last);
  Commit(ib);
  api_.Srv_CloseInfobase(ib);

  const std::vector<Listed> listed = Records();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].text, Escaped(all));
  ib = Open(session_);
  const auto members = [&](const std::string& query) {
    SrvBinder binder = nullptr;
    const char* hits[] = {"[include:[hitrecords]]"};
    SrvPage page = nullptr;
    std::vector<uint32_t> found;
    EXPECT_EQ(api_.Srv_CreateBinder(ib, query.c_str(), 1, hits, nullptr, nullptr, &page, &binder, nullptr, err_), 0)
        << query << ": " << err_;
    if (binder == nullptr) return found;
    SrvCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(api_.Srv_GetCount(page, &count, nullptr, err_), 0) << err_;
    for (uint32_t k = 0; k < count.records; ++k) {
      tagNFOID id{};
      EXPECT_EQ(api_.Srv_GetRecordID(page, int32_t(k), &id, nullptr, err_), 0) << err_;
      found.push_back(id.w[0]);
    }
    api_.Srv_DestroyBinder(binder);
    return found;
  };
  for (int g : {0, 1, 499, kGroups - 2}) EXPECT_EQ(members("[group,G" + std::to_string(g) + "]"),
                                                     std::vector<uint32_t>{everywhere.w[0]}) << g;
  EXPECT_EQ(members("[group,G" + std::to_string(kGroups - 1) + "]"),
            (std::vector<uint32_t>{everywhere.w[0], once.w[0]}));
  // A record destroyed leaves its groups with the next update.
  ASSERT_EQ(api_.Srv_DestroyRecord(ib, nullptr, &everywhere, nullptr, err_), 0) << err_;
  Commit(ib);
  EXPECT_EQ(members("[group,G0]"), std::vector<uint32_t>{});
  EXPECT_EQ(members("[group,G" + std::to_string(kGroups - 1) + "]"), std::vector<uint32_t>{once.w[0]});
  api_.Srv_CloseInfobase(ib);
}

// Fields and levels too: while one user holds a new one uncommitted,
// another adding its name is refused, and after the commit is told it
// exists.
TEST_F(KtSrv4RecordsTest, TwoUsersAddingOneFieldOrLevelNameNeverMakeItTwice) {
  SrvInfobase ib = Create();
  Commit(ib);
  ASSERT_EQ(api_.Srv_AddField(ib, "Shared", 1, 0, nullptr, 0, 0, nullptr, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_AddLevel(ib, "Shared", nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, err_), 0)
      << err_;
  const auto add_elsewhere = [&](const char* kind, const char* name) {
    HelperProcess other("ktsrv4_helper", {kind, path_, name}, true);
    EXPECT_EQ(other.Close(), 1) << other.output;
    return other.output;
  };
  for (const char* kind : {"field", "level"}) {
    SCOPED_TRACE(kind);
    const std::string other = add_elsewhere(kind, "shared");
    EXPECT_EQ(other.rfind("error 1 ", 0), 0u) << other;
    EXPECT_NE(other.find("in use by user"), std::string::npos) << other;
  }
  Commit(ib);
  EXPECT_EQ(add_elsewhere("field", "SHARED").rfind("error 4 The object 'SHARED' already exists.", 0), 0u);
  EXPECT_EQ(add_elsewhere("level", "SHARED").rfind("error 4 The object 'SHARED' already exists.", 0), 0u);
  api_.Srv_CloseInfobase(ib);
}

// A field or level name that the infobase has (compared without case) is
// refused as every add refuses one, 4/1022; a name longer than a name buffer
// holds is refused, never stored cut.
TEST_F(KtSrv4RecordsTest, AddingAFieldOrLevelNameThatExistsOrDoesNotFitIsRefused) {
  SrvInfobase ib = Create();
  const auto add = [&](const char* kind, const std::string& name) {
    return std::strcmp(kind, "field") == 0
               ? api_.Srv_AddField(ib, name.c_str(), 1, 0, nullptr, 0, 0, nullptr, nullptr, err_)
               : api_.Srv_AddLevel(ib, name.c_str(), nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, err_);
  };
  const std::string longest(kSrvNameBytes - 1, 'n');
  for (const char* kind : {"field", "level"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(add(kind, "Psalms"), 0) << err_;
    EXPECT_EQ(add(kind, "PSALMS"), 4);
    EXPECT_EQ(std::string(err_).rfind("The object 'PSALMS' already exists.", 0), 0u) << err_;
    EXPECT_EQ(add(kind, longest), 0) << err_;
    EXPECT_EQ(add(kind, longest + "n"), 1);
    EXPECT_EQ(add(kind, longest), 4) << "stored whole";
  }
  Commit(ib);
  api_.Srv_CloseInfobase(ib);
}

}  // namespace
}  // namespace kelto::api

// The manager over the real 4.x server, loaded as the client plug: opening
// by file name, ".nfl" link and locator, the viewer's three pages (contents,
// hit list, document) with the elements of their records, a query, counts,
// page events, and another process's commit arriving as event 0x10002.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "lib/text/text_codes.h"
#include "lib/text/text_decoder.h"
#include "manager/tests/manager_fixture.h"
#include "server/api/shell/registry_list.h"
#include "platform/sys/module.h"
#include "platform/sys/process.h"
#include "platform/sys/thread_queue.h"

namespace kelto::mgr {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives sys::FindExport the signature that SrvApi_Bind calls: the module handle handed to Bind
// comes back here as the untyped first argument, so the cast only undoes what Bind's caller put
// in.
void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

// Appends one identifier item: code, subcode, one length byte, then the packed identifier.
// IdCodec_Compress returns the end of what it wrote, so the length is that pointer minus the start
// of the buffer, and it varies with the identifier.
void AppendId(Bytes& b, uint8_t code, uint8_t sub, const tagNFOID& id) {
  uint8_t packed[text::kPackedIdMax];
  const size_t n = static_cast<size_t>(text::IdCodec_Compress(packed, id) - packed);
  b.push_back(code);
  b.push_back(sub);
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), packed, packed + n);
}

// A record's stored text: the level item (none for a verse), the heading
// between its toggles, then the body.
Bytes RecordText(const tagNFOID* level, std::string_view heading, std::string_view body) {
  Bytes b;
  if (level != nullptr) AppendId(b, text::kCodeObject, text::kSubLevelId, *level);
  // One code both opens and closes a heading, so the two pushes must stay paired. An empty heading
  // writes neither of them, which leaves a verse as its body bytes alone.
  if (!heading.empty()) {
    b.push_back(text::kCodeHeading);
    b.insert(b.end(), heading.begin(), heading.end());
    b.push_back(text::kCodeHeading);
  }
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Keeps two independent ways to one infobase: api_ with server_session_ calls the server directly,
// session_ goes through the manager. The direct way builds the infobase and later supplies the
// expected output for what the manager's pages show.
class RoadTest : public ManagerTest {
 protected:
  // The order matters: the environment is set before the server module is loaded, the infobase is
  // built and closed before the manager opens it, and the plug is registered before
  // Nfo_Initialize, which is the call that starts the registered plugs.
  void SetUp() override {
    ManagerTest::SetUp();
    env_.Set("TEMP", dir_.string());
    // LC_ALL overrides LANG, so it has to be unset for the LANG below to count.
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    // A fixed 1073741824, so that the value does not depend on the machine the tests run on.
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    // Success is 1 here, while the Nfo and Srv calls in this function report it as 0.
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "SOFTWARE\\Kelto\\4\\Server", "TimeoutMilliseconds", "300"), 1);
    // The server itself, for making the infobase and for reading what it
    // hands out without the manager.
    module_ = sys::LoadModule("KtSrv4.dll");
    ASSERT_NE(module_, nullptr);
    // Bind reports success as a null pointer. Only after it may anything be called through api_.
    ASSERT_EQ(api::SrvApi_Bind(&api_, &Lookup, module_), nullptr);
    ASSERT_EQ(api_.Srv_Initialize(1033, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &server_session_, err_), 0) << err_;
    MakeBible();
    RegisterPlug();
    ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
    ASSERT_EQ(Nfo_CreateSession(&session_), 0) << Nfo_GetErrorA();
  }
  // Runs after a failed SetUp as well, so each handle is tested before it is used. The manager
  // goes down first, then the direct session and server, and the module last, because the
  // functions in api_ live inside it.
  void TearDown() override {
    if (session_ != nullptr) Nfo_DestroySession(session_);
    Nfo_Terminate();
    // Without the module api_ was never bound, so nothing below may be called.
    if (module_ == nullptr) return;
    if (server_session_ != nullptr) api_.Srv_DestroySession(server_session_);
    api_.Srv_Terminate();
    sys::FreeModule(module_);
  }

  // The client plug: the server itself, without the front.
  virtual void RegisterPlug() { RegisterPlugs({{"1:Kelto Local Server", "KtSrv4"}}); }

  // Creates, writes and closes one record. The identifier comes back from the close, and its place
  // in ids_ gives the record its name in the expected texts, so the order of the Add calls decides
  // which record is r0, r1 and so on.
  void Add(api::SrvInfobase ib, const Bytes& text) {
    api::SrvRecord record = nullptr;
    ASSERT_EQ(api_.Srv_CreateRecord(ib, nullptr, nullptr, &record, nullptr, nullptr, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_WriteRecord(record, text.data(), static_cast<int32_t>(text.size()), 1, nullptr, err_), 0)
        << err_;
    tagNFOID id{};
    api_.Srv_CloseRecord(record, &id, 0);
    ids_.push_back(id);
  }
  // Two books of chapters and verses, as the server's own tests make them:
  //   r0 Book "Genesis", r1 Chapter "Genesis 1", r2 r3 verses,
  //   r4 Chapter "Genesis 2", r5 verse, r6 Book "Exodus", r7 Chapter
  //   "Exodus 1", r8 verse.
  void MakeBible() {
    api::SrvInfobase ib = nullptr;
    ASSERT_EQ(api_.Srv_CreateInfobase(server_session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &ib,
                                      nullptr, err_),
              0)
        << err_;
    // The levels come before the records because their identifiers are written into the records'
    // text.
    ASSERT_EQ(api_.Srv_AddLevel(ib, "Book", nullptr, nullptr, nullptr, nullptr, 0, &book_, nullptr, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_AddLevel(ib, "Chapter", nullptr, nullptr, nullptr, nullptr, 0, &chapter_, nullptr, err_), 0)
        << err_;
    Add(ib, RecordText(&book_, "Genesis", ""));
    Add(ib, RecordText(&chapter_, "Genesis 1", ""));
    // The word "earth" stands once in each of r2, r3 and r5 and nowhere else. The three hits that
    // the query tests expect come from these sentences, so a change of wording here changes those
    // numbers.
    Add(ib, RecordText(nullptr, "", "In the beginning God created the heaven and the earth."));
    Add(ib, RecordText(nullptr, "", "And the earth was without form."));
    Add(ib, RecordText(&chapter_, "Genesis 2", ""));
    Add(ib, RecordText(nullptr, "", "Thus the heavens and the earth were finished."));
    Add(ib, RecordText(&book_, "Exodus", ""));
    Add(ib, RecordText(&chapter_, "Exodus 1", ""));
    Add(ib, RecordText(nullptr, "", "Now these are the names."));
    // The manager opens the file in a session of its own later, so the records are committed and
    // this handle is closed first.
    ASSERT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 0) << err_;
    api_.Srv_CloseInfobase(ib);
  }

 public:
  // Turns an identifier, which differs from run to run, into a stable name for the expected texts.
  // It is public because the callback structs inside the tests reach it through a RoadTest
  // pointer, and C++ refuses a derived test protected access through a pointer to its base.
  std::string Name(const tagNFOID& id) const {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (std::memcmp(ids_[i].w, id.w, sizeof id.w) == 0) return "r" + std::to_string(i);
    if (std::memcmp(book_.w, id.w, sizeof id.w) == 0) return "Book";
    if (std::memcmp(chapter_.w, id.w, sizeof id.w) == 0) return "Chapter";
    // The OR is zero only if all four words are zero. A verse, which has no level item, prints as
    // "level none" this way.
    if ((id.w[0] | id.w[1] | id.w[2] | id.w[3]) == 0) return "none";
    return "?";
  }

 protected:
  // The elements of records as readable lines, "[index]" before each
  // record: element 0 ends one.
  struct Printer {
    // The fields are filled by position in Read and ReadDirect, so their order is part of how the
    // struct is used.
    const RoadTest* test;
    int32_t index;
    bool start = true;
    std::string out;
    // Receives one element at a time and appends one line for it. What ptr means depends on the
    // code: the address of an identifier, the start of a text of len bytes, or the number itself.
    static int Element(void* client, int32_t code, intptr_t ptr, intptr_t len) {
      auto* p = static_cast<Printer*>(client);
      // The label is written with a record's first element, not at the end of the one before. So a
      // record holding nothing but its end still gets its "[index]", and no label trails after the
      // last record.
      if (p->start) p->out += "[" + std::to_string(p->index) + "]\n";
      p->start = false;
      // snprintf cuts a longer text to fit, and the line break is added afterwards, so a long
      // record still ends its line.
      char line[300];
      switch (code) {
        case text::kFifRecordEnd:
          p->start = true;
          ++p->index;
          return 1;
        case text::kFifRecordId:
        case text::kFifLevelId:
          std::snprintf(line, sizeof line, "%s %s", code == text::kFifRecordId ? "id" : "level",
                        p->test->Name(*reinterpret_cast<const tagNFOID*>(ptr)).c_str());
          break;
        case text::kFifText:
        case text::kFifFullHeading:
          // The length bounds the text, so it needs no terminating zero.
          std::snprintf(line, sizeof line, "%s \"%.*s\"", code == text::kFifText ? "text" : "fullheading", int(len),
                        reinterpret_cast<const char*>(ptr));
          break;
        case text::kFifRecordValue: std::snprintf(line, sizeof line, "version %ld", long(ptr)); break;
        case text::kFifHeading: std::snprintf(line, sizeof line, "heading %ld", long(ptr)); break;
        case text::kFifBranchInfo: std::snprintf(line, sizeof line, "branch %ld", long(ptr)); break;
        case text::kFifTagged: std::snprintf(line, sizeof line, "tagged"); break;
        case text::kFifTocTag: std::snprintf(line, sizeof line, "toctag %ld", long(ptr)); break;
        case text::kFifHitCount: std::snprintf(line, sizeof line, "hitcount %ld", long(ptr)); break;
        case text::kFifRelevance: std::snprintf(line, sizeof line, "relevance %ld", long(ptr)); break;
        case text::kFifPageMark: std::snprintf(line, sizeof line, "mark"); break;
        // A code without a case of its own still shows up with its raw values, so an unexpected
        // element makes a comparison fail instead of vanishing.
        default: std::snprintf(line, sizeof line, "element %d %ld %ld", int(code), long(ptr), long(len)); break;
      }
      p->out += line;
      p->out += '\n';
      return 1;
    }
  };
  // Labels start at first, so they are positions in the page: Read(page, 1, 2) prints "[1]" and
  // "[2]".
  std::string Read(NfoPage page, int32_t first, int32_t count) {
    Printer printer{this, first, true, {}};
    EXPECT_EQ(Nfo_ReadPageRecordsA(page, first, count, &Printer::Element, &printer), 0) << Nfo_GetErrorA();
    EXPECT_TRUE(printer.start);  // every record ended with element 0
    return printer.out;
  }
  // The same page read from the server directly, decoded as the manager
  // decodes: what the manager hands out must be equal.
  std::string ReadDirect(const char* query, const char* description, int32_t first, int32_t count) {
    // Opens the infobase a second time in the direct session, with a binder of one page for the
    // same query and description. That binder shares no state with the manager's, such as tags.
    api::SrvInfobase ib = nullptr;
    api::SrvBinder binder = nullptr;
    api::SrvPage page = nullptr;
    uint32_t access = 0;
    EXPECT_EQ(api_.Srv_OpenInfobase(server_session_, path_.c_str(), nullptr, nullptr, nullptr, nullptr, &access, &ib,
                                    nullptr, err_),
              0)
        << err_;
    EXPECT_EQ(api_.Srv_CreateBinder(ib, query, 1, &description, nullptr, nullptr, &page, &binder, nullptr, err_), 0)
        << err_;
    struct Records {
      Printer printer;
      Bytes bytes;
      // Gathers a record's bytes until a call without bytes marks its end, and decodes the whole
      // record only then.
      static int32_t Take(void* data, int32_t, const uint8_t* b, int32_t n) {
        auto* r = static_cast<Records*>(data);
        if (n > 0) {
          r->bytes.insert(r->bytes.end(), b, b + n);
          return 1;
        }
        // The span points into the vector, so decoding has to be finished before the bytes are
        // cleared.
        const std::span<const uint8_t> chain[1] = {r->bytes};
        text::TextDecoder decode(&Printer::Element, &r->printer, text::TextChain(chain));
        // The decoder hands out the elements while it is being constructed. The end of the record
        // is sent by hand, because the printer needs it to move on to the next label.
        Printer::Element(&r->printer, text::kFifRecordEnd, 0, 0);
        r->bytes.clear();
        return 1;
      }
    } records{{this, first, true, {}}, {}};
    EXPECT_EQ(api_.Srv_ReadPageRecords(page, first, count, nullptr, &Records::Take, &records, nullptr, err_), 0)
        << err_;
    api_.Srv_DestroyBinder(binder);
    api_.Srv_CloseInfobase(ib);
    return records.printer.out;
  }
  // The size field is filled in before the call, as the tests also do for NfoLocationRecord.
  NfoCountRecord Count(NfoPage page) {
    NfoCountRecord count{};
    count.size = sizeof count;
    EXPECT_EQ(Nfo_GetCount(page, &count), 0) << Nfo_GetErrorA();
    return count;
  }
  // Uses EXPECT because gtest's fatal assertions cannot stand in a function that returns a value.
  // After a failure the handle may be null, so a caller that cannot go on without it asserts that
  // itself.
  NfoInfobase Open(const std::string& name) {
    NfoInfobase ib = nullptr;
    EXPECT_EQ(Nfo_OpenInfobaseA(session_, name.c_str(), nullptr, &ib), 0) << name << ": " << Nfo_GetErrorA();
    return ib;
  }

  // dir_ belongs to the base class and is therefore ready when this initialiser runs.
  std::string path_ = (dir_ / "bible.nfo").string();
  sys::ModuleHandle module_ = nullptr;
  api::SrvApi api_;
  api::SrvSession server_session_ = nullptr;
  char err_[api::kSrvErrorBytes] = {};
  tagNFOID book_{}, chapter_{};
  std::vector<tagNFOID> ids_;
  NfoSession session_ = nullptr;
};

// The descriptions the viewer's panes write.
constexpr char kContents[] = "[include:[toc,2][branchinfo][toctag][heading]]";
// The same description strings go to the manager and to ReadDirect, which is what makes the two
// outputs comparable.
constexpr char kHitList[] = "[include:[hittoc,2][hitcount][heading]]";
constexpr char kDocument[] = "[include:[partition][universe][fulltext][highlight][tag][isreconciled]]";

TEST_F(RoadTest, AnInfobaseOpensByFileNameLinkAndLocatorAndDescribesItself) {
  // A file name without a server part is the local server's, relative to
  // the current folder.
  const std::filesystem::path before = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back as soon as the relative
  // name has been opened.
  std::filesystem::current_path(dir_);
  NfoInfobase bare = Open("bible.nfo");
  std::filesystem::current_path(before);
  // The temporary stream is destroyed at the end of this statement, so the link is on disk before
  // it is opened. The line before the section, the blank line and the indentation show that the
  // locator is found in spite of them.
  std::ofstream(dir_ / "bible.nfl") << "Kelto link\r\n[uil]\r\n\r\n  <.//>" << path_ << "\r\n";
  NfoInfobase linked = Open((dir_ / "bible.nfl").string());
  NfoInfobase located = Open("<.//>" + path_);
  for (NfoInfobase ib : {bare, linked, located}) {
    ASSERT_NE(ib, nullptr);
    char uil[kNfoLocatorBytes] = {};
    ASSERT_EQ(Nfo_GetUILA(ib, uil), 0);
    EXPECT_EQ(std::string(uil).substr(0, 5), "<.//>");
    EXPECT_EQ(Nfo_GetInfobaseVersion(ib), 1024);
    EXPECT_EQ(Nfo_IsModified(ib), 0);
    // Together 0xF000F.
    EXPECT_EQ(Nfo_GetSecurity(ib), 0xF | 0x70000u | 0x80000u);
    char module[128] = {};
    uint32_t lcid = 0;
    ASSERT_EQ(Nfo_GetLocaleA(ib, module, &lcid, 0), 0) << Nfo_GetErrorA();
    EXPECT_TRUE(std::string(module).starts_with("IbxEnu4")) << module;
    EXPECT_EQ(lcid, 1033u);
    // Starts as "x" so that the empty result proves the call wrote to the buffer.
    char master[kNfoLocatorBytes] = "x";
    ASSERT_EQ(Nfo_GetMasterUILA(nullptr, ib, master), 0);
    EXPECT_STREQ(master, "");
  }
  // Two openings of one file must give the same identifier. The check for a nonzero one keeps two
  // untouched structs from passing as equal.
  tagNFOID a{}, b{};
  ASSERT_EQ(Nfo_GetID(bare, &a), 0);
  ASSERT_EQ(Nfo_GetID(located, &b), 0);
  EXPECT_EQ(std::memcmp(a.w, b.w, sizeof a.w), 0);
  EXPECT_NE(a.w[0] | a.w[1] | a.w[2] | a.w[3], 0u);
  tagNFOID partition{};
  EXPECT_EQ(Nfo_GetDefPartitionID(bare, &partition), 5);
  EXPECT_EQ(Nfo_GetFileVersionA(session_, path_.c_str()), 1024);

  // A missing file is the server's failure; a server part that no plug
  // serves is the manager's 5.
  NfoInfobase missing = nullptr;
  // Any nonzero result will do, since the number is the server's own. The file name in the message
  // shows that the server's text came through the manager.
  EXPECT_NE(Nfo_OpenInfobaseA(session_, (dir_ / "none.nfo").c_str(), nullptr, &missing), 0);
  EXPECT_NE(std::string(Nfo_GetErrorA()).find("none.nfo"), std::string::npos) << Nfo_GetErrorA();
  EXPECT_EQ(Nfo_OpenInfobaseA(session_, "<elsewhere//>x.nfo", nullptr, &missing), 5);
  for (NfoInfobase ib : {bare, linked, located}) Nfo_CloseInfobase(ib);
}

TEST_F(RoadTest, TheViewersThreePagesShowTheServersRecordsAndFollowAQuery) {
  NfoInfobase ib = Open(path_);
  const char* descriptions[] = {kContents, kHitList, kDocument};
  NfoPage pages[3] = {};
  NfoBinder binder = nullptr;
  // Each description yields the page at the same position, and all three pages hang on one binder,
  // so a single query change reaches them all.
  ASSERT_EQ(Nfo_CreateBinderA(ib, nullptr, 3, descriptions, pages, &binder), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Nfo_GetBinderPageNfo(pages[2]), ib);
  EXPECT_EQ(Nfo_GetPageBinder(pages[2]), binder);
  EXPECT_EQ(Nfo_GetBinderNfo(binder), ib);
  // Two books and three chapters make the five contents records of nine in all. The hit list is
  // empty as long as there is no query.
  EXPECT_EQ(Count(pages[0]).records, 5u);
  EXPECT_EQ(Count(pages[1]).records, 0u);
  EXPECT_EQ(Count(pages[2]).records, 9u);
  // Labels count places in the page, not in the document: r4 stands at [2]. The branch number is
  // not a count of chapters, since Exodus has one and shows 2 just as Genesis does.
  const std::string contents =
      "[0]\nid r0\nversion 1\nlevel Book\nbranch 2\nheading 1\ntext \"Genesis\"\nheading 0\nmark\n"
      "[1]\nid r1\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\n"
      "[2]\nid r4\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Genesis 2\"\nheading 0\nmark\n"
      "[3]\nid r6\nversion 1\nlevel Book\nbranch 2\nheading 1\ntext \"Exodus\"\nheading 0\nmark\n"
      "[4]\nid r7\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Exodus 1\"\nheading 0\nmark\n";
  EXPECT_EQ(Read(pages[0], 0, 100), contents);
  EXPECT_EQ(Read(pages[0], 0, 100), contents);  // from the cache
  // Record 2 alone comes out tagged: the text below shows the mark after r2 and none after r1, and
  // the count of tagged records is 1.
  ASSERT_EQ(Nfo_TagRecord(pages[2], 1, 2, 1), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Read(pages[2], 1, 2),
            "[1]\nid r1\nversion 1\nlevel Chapter\nheading 1\ntext \"Genesis 1\"\nheading 0\n"
            "[2]\nid r2\nversion 1\nlevel none\ntext \"In the beginning God created the heaven and the earth.\"\n"
            "tagged\n");
  EXPECT_EQ(Count(pages[2]).tagged, 1u);

  // The page events of a query: the hit list is rebuilt, the document told
  // that its hits changed.
  struct Events {
    std::vector<std::string> seen;
    static void Note(void* data, int32_t event, int32_t index, int32_t count) {
      static_cast<Events*>(data)->seen.push_back(std::to_string(event) + " " + std::to_string(index) + " " +
                                                 std::to_string(count));
    }
  } hit_events, document_events;
  void* r1 = nullptr;
  void* r2 = nullptr;
  ASSERT_EQ(Nfo_RegPageEventHandler(pages[1], &Events::Note, &hit_events, &r1), 0);
  ASSERT_EQ(Nfo_RegPageEventHandler(pages[2], &Events::Note, &document_events, &r2), 0);
  // The events are compared right after the call returns, with no queue pumped in between, so the
  // handlers must have run during it.
  ASSERT_EQ(Nfo_ChangeQueryA(binder, "earth", nullptr, nullptr), 0) << Nfo_GetErrorA();
  EXPECT_EQ(hit_events.seen, (std::vector<std::string>{"2 0 0"}));
  EXPECT_EQ(document_events.seen, (std::vector<std::string>{"3 0 -1"}));
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder), "earth");
  const NfoCountRecord hits = Count(pages[2]);
  EXPECT_EQ(hits.records, 9u);
  EXPECT_EQ(hits.hit_records, 3u);
  EXPECT_EQ(Count(pages[1]).records, 3u);
  EXPECT_EQ(Read(pages[1], 0, 10), ReadDirect("earth", kHitList, 0, 10));
  // All three hits lie under Genesis, two in its first chapter and one in its second, so a count
  // of 3 can only belong to the book.
  EXPECT_NE(Read(pages[1], 0, 10).find("hitcount 3"), std::string::npos);
  // The direct binder has no tags: record 2's is the manager's binder's.
  std::string document = ReadDirect("earth", kDocument, 0, 9);
  // The tag is the last element of its record, so its line goes directly before the label of
  // record 3.
  document.insert(document.find("[3]"), "tagged\n");
  EXPECT_EQ(Read(pages[2], 0, 9), document);
  NfoLocationRecord location{};
  location.size = sizeof location;
  // Record 3 holds the second hit, after the one in record 2, so hits are counted from 1.
  ASSERT_EQ(Nfo_GetLocation(pages[2], 3, &location), 0) << Nfo_GetErrorA();
  EXPECT_EQ(location.hit, 2u);
  EXPECT_EQ(location.hit_relation, 1u);
  int32_t index = -1, relation = -1;
  // The way back from a hit to its record: the third hit is in record 5. A fourth does not exist,
  // and asking for it gives 2.
  ASSERT_EQ(Nfo_FindLocation(pages[2], 2, 3, &index, &relation), 0) << Nfo_GetErrorA();
  EXPECT_EQ(index, 5);
  EXPECT_EQ(Nfo_FindLocation(pages[2], 2, 4, &index, &relation), 2);

  // Identifiers, versions and parents of the document's records.
  tagNFOID id{};
  ASSERT_EQ(Nfo_GetRecordID(pages[2], 5, &id), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Name(id), "r5");
  // Finding the identifier just read must lead back to the same index, with relation 0.
  ASSERT_EQ(Nfo_FindRecordByID(pages[2], &id, &index, &relation), 0) << Nfo_GetErrorA();
  EXPECT_EQ(index, 5);
  EXPECT_EQ(relation, 0);
  uint32_t version = 0;
  ASSERT_EQ(Nfo_GetRecordVersion(pages[2], &id, &version), 0) << Nfo_GetErrorA();
  EXPECT_EQ(version, 1u);
  struct Parents {
    const RoadTest* test;
    std::string seen;
    // Each parent's text comes with its length, which is used to build the string instead of
    // relying on a terminator.
    static int32_t Take(void* data, const tagNFOID* parent, const void*, const char* text, int32_t length) {
      auto* p = static_cast<Parents*>(data);
      p->seen += p->test->Name(*parent) + "=" + std::string(text, size_t(length)) + ";";
      return 1;
    }
  } parents{this, {}};
  // Parents come outermost first, the book before the chapter, and r5 itself is not among them.
  ASSERT_EQ(Nfo_EnumParentsA(pages[2], &id, &Parents::Take, &parents), 0) << Nfo_GetErrorA();
  EXPECT_EQ(parents.seen, "r0=Genesis;r4=Genesis 2;");

  // A bad query keeps the old one; the server's message is the error.
  EXPECT_EQ(Nfo_ChangeQueryA(binder, "[and:earth", nullptr, nullptr), 1);
  EXPECT_NE(std::string(Nfo_GetErrorA()).find("expected at position"), std::string::npos) << Nfo_GetErrorA();
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder), "earth");
  EXPECT_EQ(Count(pages[1]).records, 3u);

  // A page changed, added and removed.
  ASSERT_EQ(Nfo_ChangePageA(pages[0], "[include:[toc,1][branchinfo][heading]]"), 0) << Nfo_GetErrorA();
  // With one level instead of two only the books remain.
  EXPECT_EQ(Count(pages[0]).records, 2u);
  NfoPage added = nullptr;
  ASSERT_EQ(Nfo_AddPageA(binder, "[include:[hitrecords][fulltext]]", &added), 0) << Nfo_GetErrorA();
  // These are the verses containing the word, r2, r3 and r5.
  EXPECT_EQ(Count(added).records, 3u);
  ASSERT_EQ(Nfo_RemovePage(added), 0) << Nfo_GetErrorA();
  // Count expects success, so the refusal of the removed page's handle is checked with a direct
  // call.
  NfoCountRecord gone{};
  gone.size = sizeof gone;
  EXPECT_EQ(Nfo_GetCount(added, &gone), 1);

  // Cleared so that only what destroying the binder sends is left. The handler is still registered
  // at that point, so hit_events has to outlive the binder.
  hit_events.seen.clear();
  Nfo_DestroyBinder(binder);
  EXPECT_EQ(hit_events.seen, (std::vector<std::string>{"4 0 0"}));
  Nfo_CloseInfobase(ib);
}

TEST_F(RoadTest, AnotherProcesssCommitArrivesAsEvent10002AndThePagesReadItsRecord) {
  NfoInfobase ib = Open(path_);
  const char* descriptions[] = {kDocument};
  NfoPage page = nullptr;
  NfoBinder binder = nullptr;
  ASSERT_EQ(Nfo_CreateBinderA(ib, nullptr, 1, descriptions, &page, &binder), 0) << Nfo_GetErrorA();
  EXPECT_EQ(Count(page).records, 9u);
  struct Seen {
    std::vector<uint32_t> events;
    static void Note(void* data, uint32_t event, const tagNFOID*, intptr_t) {
      static_cast<Seen*>(data)->events.push_back(event);
    }
  } seen;
  void* registration = nullptr;
  ASSERT_EQ(Nfo_RegisterEventHandler(ib, 0xFFFFFFFF, &Seen::Note, &seen, &registration), 0);

  // KELTO_BIN_DIR must be set, as a std::string cannot be built from a null pointer.
  const std::vector<std::string> argv = {std::string(std::getenv("KELTO_BIN_DIR")) + "/mgr_test_helper", "commit",
                                         path_, "Added by another user."};
  auto helper = sys::Process::Start(argv);
  ASSERT_NE(helper, nullptr);
  // Wait gives 0 once the process has ended within the minute. Its own success is a separate
  // matter, checked through the exit code. Since the commit is finished by then, the refresh below
  // does not race with it.
  ASSERT_EQ(helper->Wait(60000), 0u);
  ASSERT_EQ(helper->exit_code(), 0);

  ASSERT_EQ(Nfo_RefreshInfobase(ib), 0) << Nfo_GetErrorA();
  EXPECT_EQ(seen.events, (std::vector<uint32_t>{kNfoEventChanged}));
  // Nine records and the added one, which therefore has index 9 in the read below.
  EXPECT_EQ(Count(page).records, 10u);
  EXPECT_NE(Read(page, 9, 1).find("text \"Added by another user.\""), std::string::npos);
  // Taken in once: nothing more.
  ASSERT_EQ(Nfo_RefreshInfobase(ib), 0) << Nfo_GetErrorA();
  EXPECT_EQ(seen.events.size(), 1u);
  // The handler writes to a local struct, so it is unregistered before that struct goes out of
  // scope.
  Nfo_UnregisterEventHandler(registration);
  Nfo_DestroyBinder(binder);
  Nfo_CloseInfobase(ib);
}

TEST_F(RoadTest, TheServersAsynchronousQueryNotifiesTheBeginningThreadAndKeepsItsTextAtTheEnd) {
  NfoInfobase ib = Open(path_);
  const char* descriptions[] = {kHitList};
  NfoPage page = nullptr;
  NfoBinder binder = nullptr;
  ASSERT_EQ(Nfo_CreateBinderA(ib, nullptr, 1, descriptions, &page, &binder), 0) << Nfo_GetErrorA();
  struct Client {
    // Taken when the struct is constructed, which is on the thread that begins the query. Note
    // compares each call against it.
    std::thread::id thread = std::this_thread::get_id();
    bool wrong_thread = false;
    std::vector<int32_t> codes;
    intptr_t count = -1;
    static int32_t Note(void* data, int32_t code, intptr_t data2) {
      auto* c = static_cast<Client*>(data);
      if (std::this_thread::get_id() != c->thread) c->wrong_thread = true;
      c->codes.push_back(code);
      // Code 0 is the end of the query and carries the number of hits. Until then count stays -1,
      // which is what the waiting loop tests.
      if (code == 0) c->count = data2;
      return 0;
    }
  } client;
  ASSERT_EQ(Nfo_BeginAsyncQueryA(binder, "earth", &Client::Note, &client), 0) << Nfo_GetErrorA();
  int elements = 0;
  // The 3 is the call's result code and not a number of elements: between the beginning and the
  // end of an asynchronous query, reading this page is refused.
  EXPECT_EQ(Nfo_ReadPageRecordsA(page, 0, 1, [](void* d, int32_t, intptr_t, intptr_t) { return ++*static_cast<int*>(d); },
                                 &elements),
            3);
  // Notifications arrive only while this thread pumps its queue. An idle round sleeps one
  // millisecond, so a query that never finishes ends the loop after some five seconds instead of
  // hanging the test.
  for (int i = 0; i < 5000 && client.count < 0; ++i)
    if (sys::ThreadQueue_Pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(client.codes.empty());
  EXPECT_EQ(client.codes.back(), 0);
  EXPECT_EQ(client.count, 3);
  EXPECT_FALSE(client.wrong_thread);

  struct Events {
    std::vector<int32_t> seen;
    static void Note(void* data, int32_t event, int32_t, int32_t) { static_cast<Events*>(data)->seen.push_back(event); }
  } events;
  void* registration = nullptr;
  // Registered only after the query has finished, so the events seen belong to the call that ends
  // it.
  ASSERT_EQ(Nfo_RegPageEventHandler(page, &Events::Note, &events, &registration), 0);
  ASSERT_EQ(Nfo_EndAsyncQuery(binder, 0), 0) << Nfo_GetErrorA();
  // The number so far is kept so that a notification delivered late, by the pump below, would
  // show.
  const size_t told = client.codes.size();
  EXPECT_EQ(sys::ThreadQueue_Pump(), 0u);  // none after the end
  EXPECT_EQ(client.codes.size(), told);
  EXPECT_STREQ(Nfo_GetBinderQueryA(binder), "earth");
  EXPECT_FALSE(events.seen.empty());
  EXPECT_EQ(Count(page).records, 3u);
  Nfo_UnregPageEventHandler(registration);
  Nfo_DestroyBinder(binder);
  Nfo_CloseInfobase(ib);
}

// The whole road: the manager's default plug, the front, which finds the
// file and the server for it.
class RoadFrontTest : public RoadTest {
 protected:
  // Writes no plug value, so the manager finds none and takes its default. SetUp calls this hook
  // before Nfo_Initialize.
  void RegisterPlug() override {}
};

TEST_F(RoadFrontTest, ThroughTheFrontABareNameLinkAndSearchPathOpenTheInfobaseAndItsPagesRead) {
  // Written after SetUp has already started the manager, so the search path must take effect
  // without a new start.
  ASSERT_TRUE(api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\NfoPath", "1", dir_.string()));
  std::filesystem::create_directories(dir_ / "links");
  std::ofstream(dir_ / "links" / "bible.nfl") << "[UIL]\r\n<.//>" << path_ << "\r\n";
  const std::string contents =
      "[0]\nid r0\nversion 1\nlevel Book\nbranch 2\nheading 1\ntext \"Genesis\"\nheading 0\nmark\n"
      "[1]\nid r1\nversion 1\nlevel Chapter\nbranch 1\nheading 1\ntext \"Genesis 1\"\nheading 0\nmark\n";
  // The bare name and the locator without a folder depend on the search path. The link and the
  // last locator carry the full path.
  for (const std::string& name : {std::string("bible"), std::string("<.//>bible.nfo"),
                                   (dir_ / "links" / "bible.nfl").string(), "<.//>" + path_}) {
    SCOPED_TRACE(name);
    NfoInfobase ib = Open(name);
    ASSERT_NE(ib, nullptr);
    EXPECT_EQ(Nfo_GetInfobaseVersion(ib), 1024);
    const char* descriptions[] = {kContents, kHitList, kDocument};
    NfoPage pages[3] = {};
    NfoBinder binder = nullptr;
    ASSERT_EQ(Nfo_CreateBinderA(ib, nullptr, 3, descriptions, pages, &binder), 0) << Nfo_GetErrorA();
    EXPECT_EQ(Read(pages[0], 0, 2), contents);
    EXPECT_EQ(Count(pages[2]).records, 9u);
    ASSERT_EQ(Nfo_ChangeQueryA(binder, "earth", nullptr, nullptr), 0) << Nfo_GetErrorA();
    EXPECT_EQ(Count(pages[1]).records, 3u);
    EXPECT_EQ(Count(pages[2]).hit_records, 3u);
    // ReadDirect goes past the front to the server, so equality shows that the front changes
    // nothing in the records.
    EXPECT_EQ(Read(pages[1], 0, 10), ReadDirect("earth", kHitList, 0, 10));
    Nfo_DestroyBinder(binder);
    Nfo_CloseInfobase(ib);
  }
  // What resolves nowhere is the front's 5.
  NfoInfobase missing = nullptr;
  EXPECT_EQ(Nfo_OpenInfobaseA(session_, "nowhere", nullptr, &missing), 5);
  EXPECT_NE(std::string(Nfo_GetErrorA()).find("'nowhere'"), std::string::npos) << Nfo_GetErrorA();
}

TEST_F(RoadFrontTest, ThroughTheFrontPageEventsAndAnotherProcesssCommitReachTheClient) {
  NfoInfobase ib = Open("<.//>" + path_);
  const char* descriptions[] = {kHitList, kDocument};
  NfoPage pages[2] = {};
  NfoBinder binder = nullptr;
  ASSERT_EQ(Nfo_CreateBinderA(ib, nullptr, 2, descriptions, pages, &binder), 0) << Nfo_GetErrorA();
  struct Events {
    std::vector<std::string> seen;
    // Both kinds of handler write into the same sort of list. The "ib " prefix keeps infobase
    // events apart from page events.
    static void Page(void* data, int32_t event, int32_t index, int32_t count) {
      static_cast<Events*>(data)->seen.push_back(std::to_string(event) + " " + std::to_string(index) + " " +
                                                 std::to_string(count));
    }
    static void Infobase(void* data, uint32_t event, const tagNFOID*, intptr_t) {
      static_cast<Events*>(data)->seen.push_back("ib " + std::to_string(event));
    }
  } hits, document, infobase;
  void* r[3] = {};
  ASSERT_EQ(Nfo_RegPageEventHandler(pages[0], &Events::Page, &hits, &r[0]), 0);
  ASSERT_EQ(Nfo_RegPageEventHandler(pages[1], &Events::Page, &document, &r[1]), 0);
  ASSERT_EQ(Nfo_RegisterEventHandler(ib, 0xFFFFFFFF, &Events::Infobase, &infobase, &r[2]), 0);
  ASSERT_EQ(Nfo_ChangeQueryA(binder, "earth", nullptr, nullptr), 0) << Nfo_GetErrorA();
  EXPECT_EQ(hits.seen, (std::vector<std::string>{"2 0 0"}));
  EXPECT_EQ(document.seen, (std::vector<std::string>{"3 0 -1"}));

  const std::vector<std::string> argv = {std::string(std::getenv("KELTO_BIN_DIR")) + "/mgr_test_helper", "commit",
                                         path_, "The earth again."};
  auto helper = sys::Process::Start(argv);
  ASSERT_NE(helper, nullptr);
  ASSERT_EQ(helper->Wait(60000), 0u);
  ASSERT_EQ(helper->exit_code(), 0);
  ASSERT_EQ(Nfo_RefreshInfobase(ib), 0) << Nfo_GetErrorA();
  EXPECT_EQ(infobase.seen, (std::vector<std::string>{"ib " + std::to_string(kNfoEventChanged)}));
  // Here the second page is the document, so 10 is the nine records plus the committed one.
  EXPECT_EQ(Count(pages[1]).records, 10u);
  // The handlers point to local structs and are taken off before the binder and the infobase they
  // were registered on are closed.
  Nfo_UnregPageEventHandler(r[0]);
  Nfo_UnregPageEventHandler(r[1]);
  Nfo_UnregisterEventHandler(r[2]);
  Nfo_DestroyBinder(binder);
  Nfo_CloseInfobase(ib);
}

}  // namespace
}  // namespace kelto::mgr

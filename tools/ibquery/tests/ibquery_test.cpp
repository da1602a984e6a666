// The road from a client to the records: the manager with the local front as
// its plug (registered by no one: the defaults of both), KtSrv4 behind it,
// on a small infobase made by mkinfobase. The pages the viewer makes are
// read through the manager and compared with the elements the server's own
// tests expect; the query program is run on the same infobase.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/srvutil/server_reg.h"
#include "lib/text/text_codes.h"
#include "manager/ibxmgr.h"
#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "server/api/shell/registry_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "tools/ibquery/ibquery.h"

namespace kelto::tools {
namespace {

using mgr::NfoBinder;
using mgr::NfoPage;
using text::tagNFOID;

// The records of the server's binder tests, in the same order (without
// their destination and bookmark).
constexpr char kBible[] =
    "level Book\nlevel Chapter\n"
    "record Book\nheading Genesis\n"
    "record Chapter\nheading Genesis 1\n"
    "record\ntext In the beginning God created the heaven and the earth.\n"
    "record\ntext And the earth was without form.\n"
    "record Chapter\nheading Genesis 2\n"
    "record\ntext Thus the heavens and the earth were finished.\n"
    "record Book\nheading Exodus\n"
    "record Chapter\nheading Exodus 1\n"
    "record\ntext Now these are the names.\n";

// Runs a program of the build folder; its standard output, and its status
// in `status`.
std::string RunProgram(const std::vector<std::string>& argv, int* status,
                       const std::vector<std::string>& environment = {}) {
  sys::ProcessOptions options;
  options.pipe_stdout = true;
  if (!environment.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    options.environment = env;
  }
  auto program = sys::Process::Start(argv, options);
  if (program == nullptr) {
    *status = -1;
    return "<not started>";
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(program->stdout_fd(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  program->Wait(sys::kInfinite);
  *status = program->exit_code();
  return out;
}

class ManagerRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    env_.Set("TEMP", dir_.string());
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, "SOFTWARE\\Kelto\\4\\Server",
                                      "TimeoutMilliseconds", "300"),
              1);
    std::filesystem::create_directories(dir_ / "lib");
    std::ofstream(dir_ / "bible.txt") << kBible;
    int status = -1;
    const std::string out =
        RunProgram({"./mkinfobase", (dir_ / "bible.txt").string(), file_}, &status);
    ASSERT_EQ(status, 0) << out;
  }

  testing::TempDir temp_{"kelto-ibquery"};
  std::filesystem::path dir_ = temp_.path();
  std::string file_ = (dir_ / "lib" / "bible.nfo").string();
  testing::ScopedEnv env_;
};

// The elements of the records read, as the server's tests print them, with
// the records named r0... in document order.
struct Printer {
  const std::vector<tagNFOID>* ids = nullptr;
  int32_t index = 0;
  std::string out = "[0]\n";
  std::vector<tagNFOID> seen;  // the record ids, in order

  std::string Name(const tagNFOID& id) const {
    for (size_t i = 0; ids != nullptr && i < ids->size(); ++i)
      if (std::memcmp((*ids)[i].w, id.w, sizeof id.w) == 0) return "r" + std::to_string(i);
    return "?";
  }
  static int Element(void* data, int32_t code, intptr_t ptr, intptr_t len) {
    auto* p = static_cast<Printer*>(data);
    char line[300];
    switch (code) {
      case text::kFifRecordEnd:
        p->out += "[" + std::to_string(++p->index) + "]\n";
        return 1;
      case text::kFifRecordId:
        p->seen.push_back(*reinterpret_cast<const tagNFOID*>(ptr));
        std::snprintf(line, sizeof line, "id %s",
                      p->Name(*reinterpret_cast<const tagNFOID*>(ptr)).c_str());
        break;
      case text::kFifLevelId:
        std::snprintf(line, sizeof line, "level %s", "L");
        break;
      case text::kFifText:
        std::snprintf(line, sizeof line, "text \"%.*s\"", int(len),
                      reinterpret_cast<const char*>(ptr));
        break;
      case text::kFifRecordValue:
        std::snprintf(line, sizeof line, "version %ld", long(ptr));
        break;
      case text::kFifHeading:
        std::snprintf(line, sizeof line, "heading %ld", long(ptr));
        break;
      case text::kFifHitCount:
        std::snprintf(line, sizeof line, "hitcount %ld", long(ptr));
        break;
      case text::kFifPageMark:
        std::snprintf(line, sizeof line, "mark");
        break;
      default:
        std::snprintf(line, sizeof line, "element %d", int(code));
        break;
    }
    p->out += line;
    p->out += '\n';
    return 1;
  }
};

TEST_F(ManagerRoadTest, TheViewersPagesReadThroughTheManagerAndTheFrontAsTheServerWritesThem) {
  // By bare name through the search path, by link, and by path.
  ASSERT_TRUE(
      api::RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\NfoPath", "1", (dir_ / "lib").string()));
  std::ofstream(dir_ / "bible.nfl") << "[UIL]\r\n<.//>" << file_ << "\r\n";
  ASSERT_EQ(Nfo_Initialize(1033), 0) << Nfo_GetErrorA();
  mgr::NfoSession session = nullptr;
  ASSERT_EQ(Nfo_CreateSession(&session), 0) << Nfo_GetErrorA();
  for (const std::string& name : {std::string("bible"), (dir_ / "bible.nfl").string(), file_}) {
    SCOPED_TRACE(name);
    mgr::NfoInfobase ib = nullptr;
    ASSERT_EQ(Nfo_OpenInfobaseA(session, name.c_str(), nullptr, &ib), 0) << Nfo_GetErrorA();

    // The records in document order name the rest.
    int32_t counted = -1;
    EXPECT_EQ(Ibq_RecordCount(ib, &counted), 9u);
    const char* all[] = {"[include:[universe]]"};
    NfoPage universe = nullptr;
    NfoBinder b0 = nullptr;
    ASSERT_EQ(Nfo_CreateBinderA(ib, nullptr, 1, all, &universe, &b0), 0) << Nfo_GetErrorA();
    Printer ids;
    ASSERT_EQ(Nfo_ReadPageRecordsA(universe, 0, 9, &Printer::Element, &ids), 0);
    ASSERT_EQ(ids.seen.size(), 9u);
    Nfo_DestroyBinder(b0);

    // The document, hit list and contents pages of a view, with a query.
    const char* descriptions[] = {
        "[include:[partition][universe][fulltext][highlight][tag][isreconciled]]",
        "[sort:[relevance]][include:[partition][hitrecords][kwic,3][highlight][fullheading]]",
        "[include:[hittoc,2][hitcount][heading]]"};
    NfoPage pages[3] = {};
    NfoBinder binder = nullptr;
    ASSERT_EQ(Nfo_CreateBinderA(ib, "earth", 3, descriptions, pages, &binder), 0)
        << Nfo_GetErrorA();
    const uint32_t expected[3][2] = {{9, 3}, {3, 3}, {3, 3}};  // records, with hits
    for (int i = 0; i < 3; ++i) {
      mgr::NfoCountRecord count{};
      count.size = sizeof count;
      ASSERT_EQ(Nfo_GetCount(pages[i], &count), 0) << Nfo_GetErrorA();
      EXPECT_EQ(count.records, expected[i][0]) << i;
      EXPECT_EQ(count.hit_records, expected[i][1]) << i;
    }
    Printer contents;
    contents.ids = &ids.seen;
    ASSERT_EQ(Nfo_ReadPageRecordsA(pages[2], 0, 10, &Printer::Element, &contents), 0)
        << Nfo_GetErrorA();
    EXPECT_EQ(contents.out,
              "[0]\nid r0\nversion 1\nlevel L\nhitcount 3\nheading 1\ntext \"Genesis\"\nheading "
              "0\nmark\n"
              "[1]\nid r1\nversion 1\nlevel L\nhitcount 2\nheading 1\ntext \"Genesis 1\"\nheading "
              "0\nmark\n"
              "[2]\nid r4\nversion 1\nlevel L\nhitcount 1\nheading 1\ntext \"Genesis 2\"\nheading "
              "0\nmark\n"
              "[3]\n");

    // The query program's reader of the hit list's records.
    const IbqAnswer answer = Ibq_Answer(ib, "earth", 2);
    ASSERT_EQ(answer.result, 0) << answer.error;
    EXPECT_EQ(answer.hit_records, 3u);
    ASSERT_EQ(answer.hits.size(), 2u);
    // The hit list's records carry their hit marks.
    EXPECT_EQ(answer.hits[1].excerpt, "And the [earth] was without form.");
    EXPECT_NE(answer.hits[1].heading.find("Genesis 1"), std::string::npos)
        << answer.hits[1].heading;
    Nfo_DestroyBinder(binder);
    Nfo_CloseInfobase(ib);
  }
  // A name that resolves nowhere comes back from the front as 5/2003.
  mgr::NfoInfobase none = nullptr;
  EXPECT_EQ(Nfo_OpenInfobaseA(session, "nowhere", nullptr, &none), 5);
  EXPECT_NE(std::string(Nfo_GetErrorA()).find("'nowhere'"), std::string::npos) << Nfo_GetErrorA();
  Nfo_DestroySession(session);
  Nfo_Terminate();
}

TEST_F(ManagerRoadTest, TheQueryProgramPrintsCountsHeadingsAndMarkedExcerpts) {
  int status = -1;
  const std::string out = RunProgram(
      {"./ibquery", "--hits", "2", file_, "earth", "[and: earth form]", "nothing", "[and:"},
      &status);
  EXPECT_EQ(status, 1) << out;  // the last query is refused
  EXPECT_NE(out.find("9 records"), std::string::npos) << out;
  EXPECT_NE(out.find("query: earth\n  3 records with hits"), std::string::npos) << out;
  EXPECT_NE(out.find("  Genesis 1  In the beginning God created the heaven and the [earth].\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("... and 1 more"), std::string::npos) << out;
  EXPECT_NE(out.find("query: [and: earth form]\n  1 record with hits"), std::string::npos) << out;
  EXPECT_NE(out.find("query: nothing\n  0 records with hits"), std::string::npos) << out;
  EXPECT_NE(out.find("query: [and:\n  refused (1, "), std::string::npos) << out;
  EXPECT_NE(out.find("expected at position 5 (3820,1)\n"), std::string::npos) << out;
  // Without queries, the sample queries are answered.
  const std::string samples = RunProgram({"./ibquery", file_}, &status);
  EXPECT_NE(samples.find("query: charity\n  0 records with hits"), std::string::npos) << samples;
  // A name that resolves nowhere.
  RunProgram({"./ibquery", (dir_ / "missing").string()}, &status);
  EXPECT_EQ(status, 1);
}

TEST(IbqRecordReader, HitsAreMarkedAndALongTextIsCutRoundItsFirstHit) {
  struct Element {
    int32_t code;
    const char* text;  // for text elements
    intptr_t value;
  };
  auto read = [](const std::vector<Element>& elements) {
    IbqRecordReader reader;
    for (const Element& e : elements) {
      const intptr_t ptr = e.text != nullptr ? reinterpret_cast<intptr_t>(e.text) : e.value;
      const intptr_t len = e.text != nullptr ? intptr_t(std::strlen(e.text)) : 0;
      IbqRecordReader::Element(&reader, e.code, ptr, len);
    }
    return reader.Finish();
  };
  const std::string path("Genesis\0Genesis 1", 17);
  const IbqHit hit = read({{text::kFifFullHeading, nullptr, 0},
                           {text::kFifField, nullptr, 1},
                           {text::kFifText, " 2 ", 0},
                           {text::kFifField, nullptr, 0},
                           {text::kFifText, "And the ", 0},
                           {text::kFifHit, nullptr, 1},
                           {text::kFifText, "earth", 0},
                           {text::kFifHit, nullptr, 0},
                           {text::kFifText, " was without form.", 0}});
  EXPECT_EQ(hit.fields, "2");
  EXPECT_EQ(hit.excerpt, "And the [earth] was without form.");
  // The server's excerpts, when it makes them, stand in for the text.
  const IbqHit excerpted = read({{text::kFifExcerpt, nullptr, 1},
                                 {text::kFifText, "the ", 0},
                                 {text::kFifHit, nullptr, 1},
                                 {text::kFifText, "earth", 0},
                                 {text::kFifHit, nullptr, 0},
                                 {text::kFifExcerpt, nullptr, 0},
                                 {text::kFifText, "And the earth was without form.", 0}});
  EXPECT_EQ(excerpted.excerpt, "...the [earth]...");
  // A field's value at the start of the excerpt's text (a verse number) is
  // dropped; an excerpt that reaches the record's end gets no "...".
  const IbqHit verse = read({{text::kFifExcerpt, nullptr, 1},
                             {text::kFifText, "2By whom also we have access by ", 0},
                             {text::kFifHit, nullptr, 1},
                             {text::kFifText, "faith", 0},
                             {text::kFifHit, nullptr, 0},
                             {text::kFifExcerpt, nullptr, 0},
                             {text::kFifField, nullptr, 1},
                             {text::kFifText, "2", 0},
                             {text::kFifField, nullptr, 0},
                             {text::kFifText, "By whom also we have access by faith", 0}});
  EXPECT_EQ(verse.excerpt, "By whom also we have access by [faith]");
  EXPECT_EQ(verse.fields, "2");
  // The value may be a hit itself (a field query).
  const IbqHit wept = read({{text::kFifExcerpt, nullptr, 1},
                            {text::kFifHit, nullptr, 1},
                            {text::kFifText, "35", 0},
                            {text::kFifHit, nullptr, 0},
                            {text::kFifText, "Jesus ", 0},
                            {text::kFifHit, nullptr, 1},
                            {text::kFifText, "wept", 0},
                            {text::kFifHit, nullptr, 0},
                            {text::kFifExcerpt, nullptr, 0},
                            {text::kFifField, nullptr, 1},
                            {text::kFifText, "35", 0},
                            {text::kFifField, nullptr, 0},
                            {text::kFifText, "Jesus wept.", 0}});
  EXPECT_EQ(wept.excerpt, "Jesus [wept]...");
  // A hit over the value and the word after it keeps its word marked.
  const IbqHit joined = read({{text::kFifExcerpt, nullptr, 1},
                              {text::kFifHit, nullptr, 1},
                              {text::kFifText, "35Jesus", 0},
                              {text::kFifHit, nullptr, 0},
                              {text::kFifText, " wept.", 0},
                              {text::kFifExcerpt, nullptr, 0},
                              {text::kFifHit, nullptr, 1},
                              {text::kFifField, nullptr, 1},
                              {text::kFifText, "35", 0},
                              {text::kFifField, nullptr, 0},
                              {text::kFifText, "Jesus", 0},
                              {text::kFifHit, nullptr, 0},
                              {text::kFifText, " wept.", 0}});
  EXPECT_EQ(joined.excerpt, "[Jesus] wept.");
  // A long text: cut at blanks round the first hit.
  std::string before, after;
  for (int i = 0; i < 40; ++i) before += "word ";
  for (int i = 0; i < 80; ++i) after += " more";
  const IbqHit cut = read({{text::kFifText, before.c_str(), 0},
                           {text::kFifHit, nullptr, 1},
                           {text::kFifText, "hit", 0},
                           {text::kFifHit, nullptr, 0},
                           {text::kFifText, after.c_str(), 0}});
  EXPECT_EQ(cut.excerpt.substr(0, 8), "...word ");
  EXPECT_NE(cut.excerpt.find("word [hit] more"), std::string::npos);
  EXPECT_EQ(cut.excerpt.substr(cut.excerpt.size() - 7), "more...");
  EXPECT_LT(cut.excerpt.size(), 260u);
  // The heading path's parts.
  IbqRecordReader reader;
  IbqRecordReader::Element(&reader, text::kFifFullHeading, reinterpret_cast<intptr_t>(path.data()),
                           intptr_t(path.size()));
  EXPECT_EQ(reader.Finish().heading, "Genesis > Genesis 1");
}

}  // namespace
}  // namespace kelto::tools

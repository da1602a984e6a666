// KtSrv4's infobases as a client sees them through the server loaded by
// name: create, open, close, commit and rollback, the information record,
// the access word and the options, the access policy, the control files,
// pass phrases, the log drivers, and another process's commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/srvutil/server_reg.h"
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

constexpr uint32_t kWriteableAccess = 0x01000000 | 0xF | 0x70000 | 0x80000;
constexpr uint32_t kReadAccess = 0x01000000 | 0x70000;

void* Lookup(void* module, const char* name) {
  return sys::FindExport(static_cast<sys::ModuleHandle>(module), name);
}

template <class T>
T At(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
  return value;
}

std::string TextAt(const void* record, size_t offset) {
  return std::string(static_cast<const char*>(record) + offset);
}

class KtSrv4InfobaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", (dir_ / "registry").string());
    env_.Set("KELTO_LOGTEXT_FILE", (dir_ / "log.txt").string());
    env_.Set("TEMP", dir_.string());
    env_.Set("LC_ALL", std::nullopt);
    env_.Set("LANG", "en_US.UTF-8");
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    // Short waits for files other processes hold; cheap pass-phrase keys.
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "TimeoutMilliseconds", "300"), 1);
    ASSERT_EQ(srv::ServerReg_SetValue(srv::kRegUser, kServerKey, "PassPhraseCost", "10"), 1);
  }
  void TearDown() override {
    if (module_ == nullptr) return;
    if (session_ != nullptr) api_.Srv_DestroySession(session_);
    api_.Srv_Terminate();
    sys::FreeModule(module_);
  }
  // Loads and starts the server, with a session.
  void Start() {
    module_ = sys::LoadModule("KtSrv4.dll");
    ASSERT_NE(module_, nullptr);
    const char* missing = SrvApi_Bind(&api_, &Lookup, module_);
    ASSERT_EQ(missing, nullptr) << missing;
    ASSERT_EQ(api_.Srv_Initialize(1033, err_), 0) << err_;
    ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session_, err_), 0) << err_;
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  SrvInfobase Create(const std::string& path, const SrvCreateOptions* options = nullptr) {
    SrvInfobase ib = nullptr;
    uint32_t access = 0, cc = 0;
    EXPECT_EQ(api_.Srv_CreateInfobase(session_, path.c_str(), options, nullptr, nullptr, &access, &ib, &cc, err_), 0)
        << err_;
    EXPECT_EQ(access, kWriteableAccess);
    return ib;
  }
  // Opens with the option words +8 and +12 and a pass phrase; the class.
  int32_t Open(const std::string& path, SrvInfobase* ib, uint32_t read_only = 0, uint32_t no_raise = 0,
               const char* phrase = "", uint32_t* access = nullptr) {
    SrvOpenOptions options{};
    options.size = sizeof options;
    options.read_only = read_only;
    options.no_raise = no_raise;
    std::strncpy(options.pass_phrase, phrase, sizeof options.pass_phrase - 1);
    uint32_t word = 0, cc = 0;
    *ib = nullptr;
    const int32_t r = api_.Srv_OpenInfobaseEx(session_, path.c_str(), &options, nullptr, nullptr, nullptr, &word, ib,
                                              nullptr, &cc, err_);
    if (access != nullptr) *access = word;
    return r;
  }
  SrvInfoRecord Info(SrvInfobase ib, uint32_t* cc = nullptr) {
    SrvInfoRecord info{};
    EXPECT_EQ(api_.Srv_GetInfo(ib, &info, cc, err_), 0) << err_;
    return info;
  }
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "log.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  kelto::testing::TempDir temp_{"kelto-ktsrv4-ib"};
  std::filesystem::path dir_ = temp_.path();
  kelto::testing::ScopedEnv env_;
  sys::ModuleHandle module_ = nullptr;
  SrvApi api_;
  SrvSession session_ = nullptr;
  char err_[kSrvErrorBytes] = {};
};

TEST_F(KtSrv4InfobaseTest, ACreatedInfobaseIsDescribedByItsRecordsAndReopensAsItWasLeft) {
  Start();
  const std::string path = Path("book.nfo");
  SrvCreateOptions create{};
  create.size = sizeof create;
  create.flags = 8;
  create.compression = 2;
  SrvInfobase ib = Create(path, &create);
  ASSERT_NE(ib, nullptr);

  uint32_t cc = 0;
  SrvInfoRecord info = Info(ib, &cc);
  EXPECT_EQ(At<uint32_t>(&info, 0), 1352u);
  EXPECT_EQ(At<uint32_t>(&info, 4), 0u);
  EXPECT_EQ(At<uint32_t>(&info, 8), 1024u);
  uint8_t identity[16];
  std::memcpy(identity, reinterpret_cast<const uint8_t*>(&info) + 12, 16);
  EXPECT_NE(std::vector<uint8_t>(identity, identity + 16), std::vector<uint8_t>(16, 0));
  for (size_t off = 28; off < 44; ++off) EXPECT_EQ(At<uint8_t>(&info, off), 0) << off;
  EXPECT_EQ(TextAt(&info, 44), path);
  EXPECT_EQ(TextAt(&info, 556), "");
  EXPECT_FALSE(TextAt(&info, 1068).empty());  // the date and time of the create's save
  EXPECT_EQ(At<uint32_t>(&info, 1196), 0u);   // nothing uncommitted
  EXPECT_EQ(At<uint32_t>(&info, 1200), 0u);
  EXPECT_EQ(At<uint32_t>(&info, 1204), 1u);
  EXPECT_EQ(At<uint32_t>(&info, 1208), 1u);
  EXPECT_EQ(At<uint32_t>(&info, 1212), 1u);  // a new infobase is left open at level 1
  EXPECT_EQ(TextAt(&info, 1216), "IbxEnu4.so");
  EXPECT_EQ(At<uint32_t>(&info, 1344), 1033u);
  EXPECT_EQ(At<uint32_t>(&info, 1348), 1252u);
  EXPECT_GT(cc, 0u);

  SrvCreateOptions created{};
  created.size = sizeof created;
  SrvOpenOptions opened{};
  opened.size = sizeof opened;
  ASSERT_EQ(api_.Srv_GetOptions(ib, &created, &opened, nullptr, err_), 0) << err_;
  EXPECT_EQ(created.flags, 8u);
  EXPECT_EQ(created.compression, 2u);
  EXPECT_STREQ(created.language, "Kelto US English Server Extension Module. Version 1.00");
  EXPECT_EQ(created.security, 0u);
  EXPECT_EQ(opened.shadow, 0u);
  EXPECT_EQ(opened.read_only, 0u);
  EXPECT_EQ(opened.no_raise, 0u);
  api_.Srv_CloseInfobase(ib);

  // Opened by a relative name, it is described by its full name.
  uint32_t access = 0;
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  const int32_t relative = Open("./book.nfo", &ib, 1, 0, "", &access);
  std::filesystem::current_path(here);
  ASSERT_EQ(relative, 0) << err_;
  EXPECT_EQ(Info(ib).file_name, path);
  EXPECT_EQ(access, kWriteableAccess);  // +8 alone may still be raised
  info = Info(ib);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&info) + 12, identity, 16), 0);
  EXPECT_EQ(At<uint32_t>(&info, 1212), 0u);  // every open starts at level 0
  ASSERT_EQ(api_.Srv_GetOptions(ib, &created, &opened, nullptr, err_), 0) << err_;
  EXPECT_EQ(created.flags, 8u);
  EXPECT_EQ(opened.read_only, 1u);
  EXPECT_EQ(opened.no_raise, 0u);
  api_.Srv_CloseInfobase(ib);

  // Never raised: read rights only, and the first change is refused.
  ASSERT_EQ(Open(path, &ib, 0, 1, "", &access), 0) << err_;
  EXPECT_EQ(access, kReadAccess);
  EXPECT_EQ(Info(ib).writeable, 0u);
  const tagNFOID partition{{5, 0, 0, 0}};
  EXPECT_EQ(api_.Srv_SetInfo(ib, &partition, nullptr, err_), 1);
  EXPECT_STREQ(err_, "The infobase is not open for writing.\n\n(4140,1)");
  // With nothing to save, a commit and a rollback leave it at level 0.
  EXPECT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_Rollback(ib, nullptr, err_), 0) << err_;
  EXPECT_EQ(Info(ib).access_level, 0u);
}

TEST_F(KtSrv4InfobaseTest, ACommitKeepsTheChangesAndLowersTheLevelARollbackDropsThem) {
  Start();
  const std::string path = Path("book.nfo");
  SrvInfobase ib = Create(path);
  ASSERT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(Info(ib).access_level, 0u);

  const tagNFOID first{{7, 1, 2, 3}}, second{{9, 0, 0, 0}};
  ASSERT_EQ(api_.Srv_SetInfo(ib, &first, nullptr, err_), 0) << err_;
  SrvInfoRecord info = Info(ib);
  EXPECT_EQ(info.default_partition, first);
  EXPECT_EQ(info.modified, 1u);
  EXPECT_EQ(info.access_level, 1u);  // raised by the change
  ASSERT_EQ(api_.Srv_Rollback(ib, nullptr, err_), 0) << err_;
  info = Info(ib);
  EXPECT_TRUE(info.default_partition.IsZero());
  EXPECT_EQ(info.modified, 0u);

  // A commit cancelled by its progress callback changes nothing.
  ASSERT_EQ(api_.Srv_SetInfo(ib, &second, nullptr, err_), 0) << err_;
  std::vector<std::string> texts;
  auto cancel = [](void* data, int32_t, const char* text) -> int32_t {
    static_cast<std::vector<std::string>*>(data)->push_back(text);
    return 0;
  };
  EXPECT_EQ(api_.Srv_Commit(ib, cancel, &texts, nullptr, err_), 1);
  EXPECT_EQ(std::string(err_).rfind("Process canceled at user's request.", 0), 0u) << err_;
  EXPECT_EQ(texts.size(), 1u);

  ASSERT_EQ(api_.Srv_SetInfo(ib, &first, nullptr, err_), 0) << err_;
  texts.clear();
  auto go_on = [](void* data, int32_t, const char* text) -> int32_t {
    static_cast<std::vector<std::string>*>(data)->push_back(text);
    return 1;
  };
  uint32_t before = 0, after = 0;
  Info(ib, &before);
  ASSERT_EQ(api_.Srv_Commit(ib, go_on, &texts, &after, err_), 0) << err_;
  EXPECT_GT(after, before);
  EXPECT_EQ(texts.back(), "Commit-04");
  info = Info(ib);
  EXPECT_EQ(info.access_level, 0u);
  EXPECT_EQ(info.modified, 0u);
  api_.Srv_CloseInfobase(ib);

  ASSERT_EQ(Open(path, &ib), 0) << err_;
  EXPECT_EQ(Info(ib).default_partition, first);
  // A close drops what was not committed.
  ASSERT_EQ(api_.Srv_SetInfo(ib, &second, nullptr, err_), 0) << err_;
  api_.Srv_CloseInfobase(ib);
  ASSERT_EQ(Open(path, &ib), 0) << err_;
  EXPECT_EQ(Info(ib).default_partition, first);
}

TEST_F(KtSrv4InfobaseTest, BadFilesWrongArgumentsAndStaleHandlesGetTheirMessages) {
  Start();
  const std::string good = Path("good.nfo");
  api_.Srv_CloseInfobase(Create(good));
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, ("<.//>" + good).c_str(), err_), 1024);
  const std::string text = Path("notes.nfo");
  std::ofstream(text) << std::string(8192, 'x');
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, text.c_str(), err_), 1);
  EXPECT_NE(std::strstr(err_, "is not an infobase."), nullptr) << err_;
  // A file of the family whose banner carries another format's digit.
  const std::string foreign = Path("foreign.nfo");
  std::filesystem::copy_file(good, foreign);
  {
    std::fstream f(foreign, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(30);
    f.put('3');
  }
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, foreign.c_str(), err_), 1);
  EXPECT_NE(std::strstr(err_, "contains an unrecognized version."), nullptr) << err_;
  // A create never replaces a file that has the name, infobase or not.
  SrvInfobase refused = nullptr;
  for (const std::string& taken : {good, text}) {
    const auto size = std::filesystem::file_size(taken);
    EXPECT_EQ(api_.Srv_CreateInfobase(session_, taken.c_str(), nullptr, nullptr, nullptr, nullptr, &refused, nullptr,
                                      err_),
              4);
    EXPECT_EQ(std::string(err_), "An infobase cannot be created as '" + taken +
                                     "' because a file with that name exists.\n\n(4156,4)");
    EXPECT_EQ(std::filesystem::file_size(taken), size);
  }
  EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, good.c_str(), err_), 1024);
  // A create refused part way (protection without a pass phrase) leaves no
  // file.
  SrvCreateOptions protection{};
  protection.size = sizeof protection;
  protection.security = 1;
  const std::string unmade = Path("unmade.nfo");
  EXPECT_NE(api_.Srv_CreateInfobase(session_, unmade.c_str(), &protection, nullptr, nullptr, nullptr, &refused,
                                    nullptr, err_),
            0);
  EXPECT_FALSE(std::filesystem::exists(unmade)) << err_;

  // Shadows are not made by this server yet: refused as not supported, and
  // no file is left.
  for (uint32_t flags : {0x01u, 0x10u}) {
    SCOPED_TRACE(flags);
    SrvCreateOptions shadow{};
    shadow.size = sizeof shadow;
    shadow.flags = flags;
    const std::string file = Path("shadow.nfo");
    EXPECT_EQ(api_.Srv_CreateInfobase(session_, file.c_str(), &shadow, nullptr, nullptr, nullptr, &refused, nullptr,
                                      err_),
              6);
    EXPECT_NE(std::strstr(err_, "(4146,6)"), nullptr) << err_;
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  const std::string damaged = Path("damaged.nfo");
  HelperRun made = RunHelper("ktsrv4_helper", {"notext", damaged});
  ASSERT_EQ(made.code, 0) << made.output;
  SrvInfobase ib = nullptr;
  EXPECT_EQ(Open(damaged, &ib), 1);
  EXPECT_NE(std::strstr(err_, "It is missing the default text field."), nullptr) << err_;
  EXPECT_EQ(ib, nullptr);
  // A file that is not there, or whose folder is not, is not found (class
  // 5, as the front answers a name it cannot resolve), with the system's
  // reason.
  for (const std::string& missing : {Path("missing.nfo"), Path("nofolder/missing.nfo")}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(Open(missing, &ib), 5);
    EXPECT_NE(std::strstr(err_, ("'" + missing + "' could not be opened.").c_str()), nullptr) << err_;
    EXPECT_NE(std::strstr(err_, "cannot find"), nullptr) << err_;
    EXPECT_EQ(api_.Srv_GetFileVersion(nullptr, ("<.//>" + missing).c_str(), err_), 5);
  }

  SrvOpenOptions short_options{};
  short_options.size = 16;
  EXPECT_EQ(api_.Srv_OpenInfobaseEx(session_, good.c_str(), &short_options, nullptr, nullptr, nullptr, nullptr, &ib,
                                    nullptr, nullptr, err_),
            1);
  EXPECT_NE(std::strstr(err_, "(4142,1)"), nullptr) << err_;

  // Stale handles of each kind the infobase exports take, and a handle of
  // the wrong kind.
  ASSERT_EQ(Open(good, &ib), 0) << err_;
  api_.Srv_CloseInfobase(ib);
  api_.Srv_CloseInfobase(ib);  // nothing
  const char stale[] = "Invalid argument passed to the Kelto Zezuvaze Server.\n\n(4013,1)";
  SrvInfoRecord info{};
  EXPECT_EQ(api_.Srv_GetInfo(ib, &info, nullptr, err_), 1);
  EXPECT_STREQ(err_, stale);
  EXPECT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 1);
  EXPECT_STREQ(err_, stale);
  EXPECT_EQ(api_.Srv_GetInfo(reinterpret_cast<SrvInfobase>(session_), &info, nullptr, err_), 1);
  EXPECT_STREQ(err_, stale);

  // Destroying the session closes what it still owns.
  SrvInfobase a = nullptr, b = nullptr;
  ASSERT_EQ(Open(good, &a), 0) << err_;
  ASSERT_EQ(Open(good, &b), 0) << err_;
  // The session's infobases on the path's file system.
  std::vector<SrvInfobase> found;
  auto take = [](void* data, SrvInfobase h) -> int32_t {
    static_cast<std::vector<SrvInfobase>*>(data)->push_back(h);
    return 1;
  };
  ASSERT_EQ(api_.Srv_EnumInfobasesOnVolume(session_, dir_.c_str(), take, &found, err_), 0) << err_;
  EXPECT_EQ(found, (std::vector<SrvInfobase>{a, b}));
  found.clear();
  ASSERT_EQ(api_.Srv_EnumInfobasesOnVolume(session_, "/proc", take, &found, err_), 0) << err_;
  EXPECT_TRUE(found.empty());
  SrvSession old = session_;
  api_.Srv_DestroySession(old);
  session_ = nullptr;
  EXPECT_EQ(api_.Srv_RefreshInfobase(a, nullptr, err_), 1);
  EXPECT_STREQ(err_, stale);
  EXPECT_EQ(api_.Srv_RefreshInfobase(b, nullptr, err_), 1);
  EXPECT_EQ(api_.Srv_OpenInfobaseEx(old, good.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &ib, nullptr,
                                    nullptr, err_),
            1);
  EXPECT_STREQ(err_, stale);
}

TEST_F(KtSrv4InfobaseTest, AnotherProcesssCommitIsSeenByTheNextCall) {
  Start();
  const std::string path = Path("shared.nfo");
  api_.Srv_CloseInfobase(Create(path));
  SrvInfobase ib = nullptr;
  ASSERT_EQ(Open(path, &ib), 0) << err_;
  uint32_t before = 0;
  EXPECT_TRUE(Info(ib, &before).default_partition.IsZero());

  HelperRun run = RunHelper("ktsrv4_helper", {"commit", path, "42"});
  ASSERT_EQ(run.code, 0) << run.output;
  uint32_t after = 0;
  const SrvInfoRecord info = Info(ib, &after);
  EXPECT_EQ(info.default_partition, (tagNFOID{{42, 0, 0, 0}}));
  EXPECT_GT(after, before);
  EXPECT_EQ(run.lines, std::vector<std::string>{"committed " + std::to_string(after)});

  run = RunHelper("ktsrv4_helper", {"commit", path, "43"});
  ASSERT_EQ(run.code, 0) << run.output;
  uint32_t refreshed = 0;
  ASSERT_EQ(api_.Srv_RefreshInfobase(ib, &refreshed, err_), 0) << err_;
  EXPECT_GT(refreshed, after);
  EXPECT_EQ(Info(ib).default_partition, (tagNFOID{{43, 0, 0, 0}}));

  // A commit over another user's newer one takes it in and goes through,
  // its own change last.
  const tagNFOID mine{{50, 0, 0, 0}};
  ASSERT_EQ(api_.Srv_SetInfo(ib, &mine, nullptr, err_), 0) << err_;
  run = RunHelper("ktsrv4_helper", {"commit", path, "44"});
  ASSERT_EQ(run.code, 0) << run.output;
  ASSERT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 0) << err_;
  api_.Srv_CloseInfobase(ib);
  ASSERT_EQ(Open(path, &ib), 0) << err_;
  EXPECT_EQ(Info(ib).default_partition, mine);
}

// An export that reads a page another process wrote since this one last
// took the file in fails its run with class 7 (the server's conflict probe
// stands in for the page: it has the other process commit at that moment
// and fails the run): the frame takes the other commit in and runs the
// export again, which succeeds with what the other process committed. A
// conflict without end is given up after the frame's retries, with class 7.
TEST_F(KtSrv4InfobaseTest, AnExportMeetingAnotherProcesssCommitIsRunAgainInsideTheFrame) {
  Start();
  const std::string path = Path("conflict.nfo");
  api_.Srv_CloseInfobase(Create(path));
  SrvInfobase ib = nullptr;
  ASSERT_EQ(Open(path, &ib), 0) << err_;
  using Probe = int32_t (*)(void*, int32_t);
  const auto set_probe = reinterpret_cast<void (*)(Probe, void*)>(Lookup(module_, "KtSrv4_SetConflictProbe"));
#ifdef NDEBUG
  // The probe fails exports at will: builds without assertions, which are
  // the ones shipped, must not have it.
  EXPECT_EQ(set_probe, nullptr);
  GTEST_SKIP() << "no conflict probe in builds without assertions";
#endif
  ASSERT_NE(set_probe, nullptr);
  struct Conflict {
    std::string path;
    std::string word;            // the other process's partition, committed at the first run
    int32_t failing_runs = 1;    // runs failed with class 7
    std::vector<int32_t> runs;   // the attempts the probe was asked for
    std::vector<std::string> committed;
    static int32_t Probe(void* data, int32_t attempt) {
      auto* c = static_cast<Conflict*>(data);
      c->runs.push_back(attempt);
      if (attempt == 0 && !c->word.empty()) {
        const HelperRun run = RunHelper("ktsrv4_helper", {"commit", c->path, c->word});
        c->committed = run.lines;
      }
      return attempt < c->failing_runs ? 1 : 0;
    }
  };
  // A read: the other process's partition, and its counter.
  Conflict read{path, "61"};
  set_probe(&Conflict::Probe, &read);
  uint32_t cc = 0;
  SrvInfoRecord info{};
  ASSERT_EQ(api_.Srv_GetInfo(ib, &info, &cc, err_), 0) << err_;
  EXPECT_EQ(read.runs, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(info.default_partition, (tagNFOID{{61, 0, 0, 0}}));
  EXPECT_EQ(read.committed, std::vector<std::string>{"committed " + std::to_string(cc)});

  // A commit of this user's change over the other's, run twice more.
  const tagNFOID mine{{70, 0, 0, 0}};
  set_probe(nullptr, nullptr);
  ASSERT_EQ(api_.Srv_SetInfo(ib, &mine, nullptr, err_), 0) << err_;
  Conflict commit{path, "62", 2};
  set_probe(&Conflict::Probe, &commit);
  ASSERT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, &cc, err_), 0) << err_;
  EXPECT_EQ(commit.runs, (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(commit.committed.size(), 1u);
  EXPECT_GT(cc, std::stoul(commit.committed[0].substr(10)));

  // Without end: the first run and the frame's retries, then class 7.
  Conflict endless{path, "", 1000};
  set_probe(&Conflict::Probe, &endless);
  EXPECT_EQ(api_.Srv_GetInfo(ib, &info, nullptr, err_), 7);
  EXPECT_EQ(endless.runs.size(), 51u);
  EXPECT_NE(std::strstr(err_, "A page stamp was out of date in"), nullptr) << err_;
  set_probe(nullptr, nullptr);
  api_.Srv_CloseInfobase(ib);
  ASSERT_EQ(Open(path, &ib), 0) << err_;
  EXPECT_EQ(Info(ib).default_partition, mine);
}

// An open that is not raised holds no user slot and takes no change lock:
// it opens and reads while another process holds the lock-control file, and
// the file shows no user of it. Once raised by a change it holds a slot
// until the commit lowers it again.
TEST_F(KtSrv4InfobaseTest, AReadOnlyOpenTakesNoChangeLockAndHoldsNoSlotUntilItIsRaised) {
  Start();
  const std::string path = Path("locked.nfo");
  api_.Srv_CloseInfobase(Create(path));
  SrvInfobase ib = nullptr;
  {
    HelperProcess locker("infobase_helper", {"lockfile", path});
    ASSERT_TRUE(locker.WaitFor("locked")) << locker.output;
    ASSERT_EQ(Open(path, &ib, 1), 0) << err_;
    ASSERT_EQ(api_.Srv_RefreshInfobase(ib, nullptr, err_), 0) << err_;
    EXPECT_EQ(Info(ib).access_level, 0u);
    EXPECT_EQ(locker.Kill(), 128 + SIGKILL);
  }
  auto users = [&] {
    HelperRun run = RunHelper("ktsrv4_helper", {"users", path});
    EXPECT_EQ(run.code, 0) << run.output;
    return run.output;
  };
  EXPECT_EQ(users(), "users 0\n");
  const tagNFOID partition{{5, 0, 0, 0}};
  ASSERT_EQ(api_.Srv_SetInfo(ib, &partition, nullptr, err_), 0) << err_;
  EXPECT_EQ(Info(ib).access_level, 1u);
  EXPECT_EQ(users(), "users 1\n");
  ASSERT_EQ(api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(users(), "users 0\n");
  EXPECT_EQ(Info(ib).default_partition, partition);
}

TEST_F(KtSrv4InfobaseTest, ControlFileNamesAreStoredWithTheirEndings) {
  Start();
  SrvInfobase ib = Create(Path("book.nfo"));
  char lock[24] = {}, backup[30] = {};
  ASSERT_EQ(api_.Srv_GetControlFilePaths(ib, lock, backup, err_), 0) << err_;
  EXPECT_STREQ(lock, ".LCK");
  EXPECT_STREQ(backup, ".???");
  ASSERT_EQ(api_.Srv_SetControlFilePaths(ib, "shared", nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_GetControlFilePaths(ib, lock, backup, err_), 0) << err_;
  EXPECT_STREQ(lock, "shared.LCK");
  EXPECT_STREQ(backup, ".???");
  ASSERT_EQ(api_.Srv_SetControlFilePaths(ib, nullptr, "userlog", err_), 0) << err_;
  ASSERT_EQ(api_.Srv_GetControlFilePaths(ib, lock, backup, err_), 0) << err_;
  EXPECT_STREQ(lock, "shared.LCK");
  EXPECT_STREQ(backup, "userlog.???");
  // The longest names that fit, and one more character.
  EXPECT_EQ(api_.Srv_SetControlFilePaths(ib, std::string(19, 'a').c_str(), std::string(25, 'b').c_str(), err_), 0)
      << err_;
  EXPECT_EQ(api_.Srv_SetControlFilePaths(ib, std::string(20, 'a').c_str(), nullptr, err_), 1);
  EXPECT_STREQ(err_, "Invalid argument passed to the Kelto Zezuvaze Server.\n\n(4152,1)");
  EXPECT_EQ(api_.Srv_SetControlFilePaths(ib, nullptr, std::string(26, 'b').c_str(), err_), 1);
  ASSERT_EQ(api_.Srv_GetControlFilePaths(ib, lock, backup, err_), 0) << err_;
  EXPECT_EQ(std::string(lock), std::string(19, 'a') + ".LCK");
  EXPECT_EQ(std::string(backup), std::string(25, 'b') + ".???");
}

TEST_F(KtSrv4InfobaseTest, APassPhraseIsAskedForAtOpenAndCanBeChanged) {
  Start();
  const std::string path = Path("secret.nfo");
  SrvCreateOptions create{};
  create.size = sizeof create;
  create.security = 1;
  std::strcpy(create.pass_phrase, "old words");
  SrvInfobase ib = Create(path, &create);
  SrvCreateOptions created{};
  created.size = sizeof created;
  ASSERT_EQ(api_.Srv_GetOptions(ib, &created, nullptr, nullptr, err_), 0) << err_;
  EXPECT_EQ(created.security, 1u);
  EXPECT_STREQ(created.pass_phrase, "");
  api_.Srv_CloseInfobase(ib);

  EXPECT_EQ(Open(path, &ib), 8);
  EXPECT_EQ(Open(path, &ib, 0, 0, "wrong"), 8);
  // Checked without an open.
  uint32_t flags = 99;
  EXPECT_EQ(api_.Srv_ValidateInfobasePassPhrase(session_, path.c_str(), "old words", &flags, err_), 0) << err_;
  EXPECT_EQ(flags, 1u);
  flags = 99;
  EXPECT_EQ(api_.Srv_ValidateInfobasePassPhrase(session_, path.c_str(), "wrong", &flags, err_), 8);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(api_.Srv_ValidateInfobasePassPhrase(session_, path.c_str(), nullptr, &flags, err_), 8);
  ASSERT_EQ(Open(path, &ib, 0, 0, "old words"), 0) << err_;
  EXPECT_EQ(api_.Srv_ChangePassPhrase(ib, "wrong", "new words", nullptr, err_), 1);
  ASSERT_EQ(api_.Srv_ChangePassPhrase(ib, "old words", "new words", nullptr, err_), 0) << err_;
  api_.Srv_CloseInfobase(ib);
  EXPECT_EQ(Open(path, &ib, 0, 0, "old words"), 8);
  ASSERT_EQ(Open(path, &ib, 0, 0, "new words"), 0) << err_;
  EXPECT_EQ(api_.Srv_ValidateInfobasePassPhrase(session_, path.c_str(), "new words", &flags, err_), 0) << err_;
  // A file without protection takes any pass phrase.
  const std::string plain = Path("plain.nfo");
  api_.Srv_CloseInfobase(Create(plain));
  EXPECT_EQ(api_.Srv_ValidateInfobasePassPhrase(session_, plain.c_str(), "anything", &flags, err_), 0) << err_;
  EXPECT_EQ(flags, 0u);
}

TEST_F(KtSrv4InfobaseTest, TheLogDriversAreToldOfOpensRecordsAndCloses) {
  ASSERT_TRUE(RegistryList_Write("SOFTWARE\\Kelto\\4\\Server\\LogDrivers", "Text", "LogText"));
  Start();
  const std::string path = Path("logged.nfo");
  SrvInfobase ib = Create(path);
  SrvInfoRecord info = Info(ib);
  uint32_t w[4];
  std::memcpy(w, info.identity, sizeof w);
  const tagNFOID record{{3, 0, w[2], w[3]}};
  ASSERT_EQ(api_.Srv_LogRecord(ib, 1, &record, nullptr, err_), 0) << err_;
  ASSERT_EQ(api_.Srv_LogRecord(ib, 2, &record, nullptr, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_LogRecord(ib, 3, &record, nullptr, err_), 1);
  api_.Srv_CloseInfobase(ib);
  api_.Srv_DestroySession(session_);
  session_ = nullptr;
  api_.Srv_Terminate();
  sys::FreeModule(module_);
  module_ = nullptr;

  char id[40], rec[40];
  std::snprintf(id, sizeof id, "%08x.%08x.%08x.%08x", w[0], w[1], w[2], w[3]);
  std::snprintf(rec, sizeof rec, "%08x.%08x.%08x.%08x", 3u, 0u, w[2], w[3]);
  EXPECT_EQ(Log(), (std::vector<std::string>{"start 1033", "open 1 " + path + " " + id,
                                             std::string("record 1 1 ") + rec, std::string("record 1 2 ") + rec,
                                             "close 1", "stop"}));
}


// Two threads, each with a session and an open of one file, change and
// commit it at once: the engine's objects of the file are used by one
// thread at a time, and every change lands.
TEST_F(KtSrv4InfobaseTest, TwoThreadsCommittingOneFileThroughTwoSessions) {
  Start();
  const std::string path = Path("threads.nfo");
  api_.Srv_CloseInfobase(Create(path));
  constexpr int kRounds = 6;
  auto work = [&](uint32_t tag, std::vector<int32_t>* failures) {
    char err[kSrvErrorBytes] = {};
    SrvSession session = nullptr;
    SrvInfobase ib = nullptr;
    if (api_.Srv_CreateSession(nullptr, nullptr, nullptr, &session, err) != 0 ||
        api_.Srv_OpenInfobaseEx(session, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &ib, nullptr,
                                nullptr, err) != 0) {
      failures->push_back(-1);
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      const tagNFOID partition{{tag, uint32_t(round), 0, 0}};
      SrvInfoRecord info{};
      int32_t r = api_.Srv_SetInfo(ib, &partition, nullptr, err);
      if (r == 0) r = api_.Srv_Commit(ib, nullptr, nullptr, nullptr, err);
      if (r == 0) r = api_.Srv_GetInfo(ib, &info, nullptr, err);
      if (r != 0) failures->push_back(r);
    }
    api_.Srv_DestroySession(session);
  };
  std::vector<int32_t> first, second;
  std::thread a(work, 1, &first), b(work, 2, &second);
  a.join();
  b.join();
  EXPECT_TRUE(first.empty()) << ::testing::PrintToString(first);
  EXPECT_TRUE(second.empty()) << ::testing::PrintToString(second);
  SrvInfobase ib = nullptr;
  ASSERT_EQ(Open(path, &ib), 0) << err_;
  EXPECT_EQ(Info(ib).default_partition.w[1], uint32_t(kRounds - 1));
}

}  // namespace
TEST_F(KtSrv4InfobaseTest, AnInfobaseIsDestroyedOnlyWhenNoSessionHasItOpen) {
  Start();
  const std::string path = Path("gone.nfo");
  SrvInfobase ib = Create(path);
  SrvSession other = nullptr;
  ASSERT_EQ(api_.Srv_CreateSession(nullptr, nullptr, nullptr, &other, err_), 0) << err_;
  EXPECT_EQ(api_.Srv_DestroyInfobase(other, path.c_str(), err_), 1);
  EXPECT_NE(std::string(err_).find("cannot be destroyed because it is open"), std::string::npos) << err_;
  EXPECT_TRUE(std::filesystem::exists(path));
  api_.Srv_CloseInfobase(ib);
  {
    // Nor while another process has it open: its file is not taken away
    // under it.
    HelperProcess holder("infobase_helper", {"lockfile", path});
    ASSERT_TRUE(holder.WaitFor("locked")) << holder.output;
    EXPECT_EQ(api_.Srv_DestroyInfobase(other, path.c_str(), err_), 1);
    EXPECT_NE(std::string(err_).find("cannot be destroyed because it is open"), std::string::npos) << err_;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(holder.Kill(), 128 + SIGKILL);
  }
  ASSERT_EQ(api_.Srv_DestroyInfobase(other, ("<.//>" + path).c_str(), err_), 0) << err_;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(api_.Srv_DestroyInfobase(other, path.c_str(), err_), 1);
  EXPECT_NE(std::string(err_).find("could not be deleted"), std::string::npos) << err_;
  api_.Srv_DestroySession(other);
}

}  // namespace kelto::api

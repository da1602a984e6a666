// The data file and its container: creation, commit, reopening, rollback,
// growth, free pages, user slots, change stamps and side files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "platform/sys/le_bytes.h"
#include "server/legacy/tests/legacy_fixture.h"
#include "server/legacy/v3_btree.h"
#include "server/legacy/v3_chain.h"
#include "server/legacy/v3_choices.h"
#include "server/legacy/v3_file_container.h"
#include "platform/sys/process.h"
#include "platform/sys/ticks.h"
#include "server/legacy/v3_messages.h"
#include "testing/caught.h"

namespace kelto::legacy {
namespace {

using kelto::testing::Caught;

constexpr V3LayoutPair kLayout[] = {{'L', 8, 0}, {'l', 12, 0}, {0, 0, 0}};
constexpr uint16_t kTree = 5;

V3Record Rec(uint32_t key, uint32_t value) {
  V3Record r(kLayout);
  r.SetU32(8, key);
  r.SetU32(12, value);
  return r;
}

std::map<uint32_t, uint32_t> ReadTree(V3PageContainer& c) {
  std::map<uint32_t, uint32_t> out;
  V3BTree tree(c, kTree, kLayout);
  V3Cursor cur(tree, kV3ModeFile);
  cur.Open(kV3AtFirst);
  V3Record r(kLayout);
  for (bool on = cur.on_entry(); on; on = cur.Next()) {
    cur.Current(r);
    out[r.U32(8)] = r.U32(12);
  }
  return out;
}

class V3DataFileTest : public LegacyTest {
 protected:
  V3OpenOptions Options(uint16_t minor = 15) {
    V3OpenOptions o;
    o.opener_key = kV3OpenerKey;
    o.create.minor = minor;
    o.create.title = "Test";
    return o;
  }
  // A new infobase with `count` records committed.
  std::string Create(const std::string& name, uint32_t count, uint16_t minor = 15) {
    std::string path = Path(name);
    V3DataFile df;
    df.Open(path, kV3CreateExclusive, Options(minor));
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree tree(c, kTree, kLayout);
    for (uint32_t i = 0; i < count; ++i) tree.Store(Rec(i * 3, i));
    c.CloseLevelKeep();
    return path;
  }
  std::map<uint32_t, uint32_t> Model(uint32_t count) {
    std::map<uint32_t, uint32_t> m;
    for (uint32_t i = 0; i < count; ++i) m[i * 3] = i;
    return m;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(V3DataFileTest, CreatedCommittedReopenedAndRolledBack) {
  std::string path = Create("a.nfo", 3000);
  {
    V3DataFile df;
    df.Open(path, kV3ReadOnly, Options());
    EXPECT_EQ(df.mode(), kV3ReadOnly);
    EXPECT_EQ(df.change_counter(), 1u);
    V3FileContainer c;
    c.Attach(df, "", true);
    EXPECT_EQ(ReadTree(c), Model(3000));
  }
  // A writer changes, then drops its level: the file is as it was.
  {
    V3DataFile df;
    df.Open(path, kV3SharedUpdate, Options());
    EXPECT_EQ(df.mode(), kV3SharedUpdate);
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree tree(c, kTree, kLayout);
    for (uint32_t i = 0; i < 3000; i += 2) tree.Delete(Rec(i * 3, 0));
    tree.Store(Rec(1, 1));
    c.CloseLevelDrop();
    EXPECT_EQ(ReadTree(c), Model(3000));
  }
  {
    V3DataFile df;
    df.Open(path, kV3ReadOnly, Options());
    EXPECT_EQ(df.change_counter(), 1u);
    V3FileContainer c;
    c.Attach(df, "", true);
    EXPECT_EQ(ReadTree(c), Model(3000));
  }
  // A second save is seen by a reader, and no side file is left behind.
  {
    V3DataFile df;
    df.Open(path, kV3SharedUpdate, Options());
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree(c, kTree, kLayout).Store(Rec(1, 77));
    c.CloseLevelKeep();
  }
  V3DataFile df;
  df.Open(path, kV3ReadOnly, Options());
  EXPECT_EQ(df.change_counter(), 2u);
  V3FileContainer c;
  c.Attach(df, "", true);
  auto m = Model(3000);
  m[1] = 77;
  EXPECT_EQ(ReadTree(c), m);
  EXPECT_EQ(Files(), std::vector<std::string>{"a.nfo"});
}

TEST_F(V3DataFileTest, GrowthStepsAndFreedPages) {
  std::string path = Path("g.nfo");
  V3DataFile df;
  df.Open(path, kV3CreateExclusive, Options());
  V3FileContainer c;
  c.Attach(df, "Writer", false);
  c.OpenLevel();
  std::vector<uint64_t> sizes;
  V3PageRef ref;
  for (int i = 0; i < 90; ++i) {
    c.NewPage(ref);
    sizes.push_back(df.file().Size() / kV3PageBytes);
  }
  // Pages 3.. with the file extended by 1, 4, 16, 64, then 256 pages.
  EXPECT_EQ(sizes[0], 4u);
  EXPECT_EQ(sizes[1], 8u);
  EXPECT_EQ(sizes[4], 8u);
  EXPECT_EQ(sizes[5], 24u);
  EXPECT_EQ(sizes[21], 88u);
  EXPECT_EQ(sizes[85], 344u);
  // A freed page is the next one handed out.
  uint32_t freed = ref.page;
  c.FreePage(ref);
  c.NewPage(ref);
  EXPECT_EQ(ref.page, freed);
  ref.Release();
  c.CloseLevelKeep();
  // The file is cut back to the pages in use.
  EXPECT_EQ(df.file().Size(), static_cast<uint64_t>(3 + 90) * kV3PageBytes);
}

TEST_F(V3DataFileTest, UserSlotsRunOutAt125) {
  std::string path = Create("u.nfo", 1);
  V3DataFile df;
  df.Open(path, kV3SharedUpdate, Options());
  uint32_t last = 0;
  for (int i = 0; i < 124; ++i) last = df.RegisterUser("user" + std::to_string(i));
  EXPECT_EQ(last, 125u);
  EXPECT_EQ(Caught([&] { df.RegisterUser("one too many"); }).message_id(), kMsgNoFreeSlot);
  EXPECT_EQ(df.CountUsers(false, 0), 124u);
  EXPECT_EQ(df.CountUsers(true, 0), 0u);  // all alive: this open holds their bytes
  df.UnregisterUser(7);
  EXPECT_EQ(df.RegisterUser("again"), 7u);
}

TEST_F(V3DataFileTest, RegistrationPassesAFreeSlotWhoseLivenessByteIsHeld) {
  // Another program holds slot 2's liveness byte though the slot is free (it
  // is recovering it, or letting it go): a new user takes slot 3 at once,
  // and a slot shows in the page only once its byte is held.
  std::string path = Create("r.nfo", 1);
  V3File other;
  other.Open(kV3FileShared, path);
  other.Lock(kV3UserLockBytes + 2, 1);
  V3DataFile df;
  df.Open(path, kV3SharedUpdate, Options());
  EXPECT_EQ(df.RegisterUser("New"), 3u);
  V3Slot slot;
  EXPECT_FALSE(df.ReadSlot(2, slot));
  EXPECT_TRUE(df.ReadSlot(3, slot));
  V3DataFile second;
  second.Open(path, kV3SharedUpdate, Options());
  EXPECT_TRUE(second.SlotAlive(3));
  EXPECT_EQ(second.CountUsers(true, 0), 0u);
}

TEST_F(V3DataFileTest, RefreshDropsOnlyChangedGroups) {
  std::string path = Create("r.nfo", 20000);
  V3DataFile reader;
  reader.Open(path, kV3ReadOnly, Options());
  V3FileContainer rc;
  rc.Attach(reader, "", true);
  ReadTree(rc);
  const size_t cached = reader.cached_pages();
  ASSERT_GT(cached, 20u);
  reader.Refresh();
  EXPECT_EQ(reader.cached_pages(), cached);  // nothing changed
  {
    V3DataFile df;
    df.Open(path, kV3SharedUpdate, Options());
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree(c, kTree, kLayout).Store(Rec(1, 1));  // one leaf changes
    c.CloseLevelKeep();
  }
  reader.Refresh();
  EXPECT_EQ(reader.change_counter(), 2u);
  EXPECT_LT(reader.cached_pages(), cached);
  EXPECT_GE(reader.cached_pages(), cached - 3);
  rc.Refresh();
  auto m = Model(20000);
  m[1] = 1;
  EXPECT_EQ(ReadTree(rc), m);
}

TEST_F(V3DataFileTest, SideFileNames) {
  std::string path = Create("my report.nfo", 10);
  V3DataFile df;
  df.Open(path, kV3SharedUpdate, Options());
  {
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree(c, kTree, kLayout).Store(Rec(1, 1));
    // During the save: the backout log and the lock control file.
    EXPECT_EQ(Files(), (std::vector<std::string>{"my report.nfo", "my_repor.000", "my_repor.L00"}));
    c.CloseLevelKeep();
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"my report.nfo", "my_repor.L00"}));
  df.Close();
  // The last user gone: the lock control file goes too.
  EXPECT_EQ(Files(), std::vector<std::string>{"my report.nfo"});
  // With "log" and "LOCK" subfolders (found without regard to case) the side files go there.
  ASSERT_EQ(::mkdir(Path("log").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("LOCK").c_str(), 0755), 0);
  df.Open(path, kV3SharedUpdate, Options());
  V3FileContainer c;
  c.Attach(df, "Writer", false);
  c.OpenLevel();
  V3BTree(c, kTree, kLayout).Store(Rec(2, 2));
  EXPECT_TRUE(std::filesystem::exists(Path("log/my_repor.000")));
  EXPECT_TRUE(std::filesystem::exists(Path("LOCK/my_repor.L00")));
  c.CloseLevelKeep();
}

TEST_F(V3DataFileTest, QuestionMarksInNamesAreOrdinaryCharacters) {
  // Only a file being created has its '?' counted into a number, and only in
  // its own name: a folder called "why?" is a folder, and an existing
  // "a?.nfo" is opened as it stands, never replaced by a new "a0.nfo".
  ASSERT_EQ(::mkdir(Path("why?").c_str(), 0755), 0);
  std::string made = Create("why?/a.nfo", 10);
  const std::string path = Path("why?/a?.nfo");
  std::filesystem::rename(made, path);
  auto folder = [&] {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(Path("why?"))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    V3DataFile df;
    df.Open(path, kV3ReadOnly, Options());
    V3FileContainer c;
    c.Attach(df, "", true);
    EXPECT_EQ(ReadTree(c), Model(10));
  }
  {
    // A writer's backout log and lock control file go beside it.
    V3DataFile df;
    df.Open(path, kV3SharedUpdate, Options());
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree(c, kTree, kLayout).Store(Rec(1, 1));
    EXPECT_EQ(folder(), (std::vector<std::string>{"a?.nfo", "a_.000", "a_.L00"}));
    c.CloseLevelKeep();
  }
  EXPECT_EQ(folder(), std::vector<std::string>{"a?.nfo"});
  EXPECT_EQ(Files(), std::vector<std::string>{"why?"});
}

TEST_F(V3DataFileTest, StaleLockFileIsRemovedOnlyWhenItIsThisInfobases) {
  // The info block names a lock control file; the file of that name may be
  // another file altogether (a damaged or hostile info block, or a name since
  // taken by another infobase's lock control file): it is left alone and a
  // new lock control file is made.
  std::string path = Create("s.nfo", 10);
  std::string other = Create("t.nfo", 10);
  auto name_lock_file = [&](const std::string& ib, const char* name) {
    V3DataFile df;
    df.Open(ib, kV3SharedUpdate, Options());
    uint8_t info[kV3InfoBlockBytes];
    df.ReadInfoBlock(info);
    std::memset(info + kV3IbLockName, 0, kV3IbLockNameBytes);
    std::memcpy(info + kV3IbLockName, name, std::strlen(name));
    df.WriteInfoBlock(info);
  };
  auto save = [&](const std::string& ib, uint32_t key) {
    V3DataFile df;
    df.Open(ib, kV3SharedUpdate, Options());
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree(c, kTree, kLayout).Store(Rec(key, key));
    std::string lock = df.lock_file();
    c.CloseLevelKeep();
    return lock;
  };
  std::ofstream(Path("notes.txt")) << "keep me";
  name_lock_file(path, "notes.txt");
  EXPECT_EQ(save(path, 1), Path("s.L00"));
  EXPECT_TRUE(std::filesystem::exists(Path("notes.txt")));
  {
    // Another infobase's live lock control file under the recorded name.
    V3DataFile t;
    t.Open(other, kV3SharedUpdate, Options());
    V3FileContainer tc;
    tc.Attach(t, "Other", false);
    tc.OpenLevel();
    V3BTree(tc, kTree, kLayout).Store(Rec(5, 5));
    ASSERT_EQ(t.lock_file(), Path("t.L00"));
    name_lock_file(path, "t.L00");
    EXPECT_EQ(save(path, 2), Path("s.L00"));
    EXPECT_TRUE(std::filesystem::exists(Path("t.L00")));
    tc.CloseLevelKeep();
  }
  // Its own stale one is still removed, and the name used again.
  {
    V3DataFile df;
    df.Open(path, kV3SharedUpdate, Options());
    V3FileContainer c;
    c.Attach(df, "Writer", false);
    c.OpenLevel();
    V3BTree(c, kTree, kLayout).Store(Rec(3, 3));
    // Left behind as a crash would: the name stays recorded.
    std::filesystem::copy_file(df.lock_file(), Path("stale.L00"));
    c.CloseLevelKeep();
  }
  std::filesystem::rename(Path("stale.L00"), Path("s.L00"));
  name_lock_file(path, "s.L00");
  EXPECT_EQ(save(path, 4), Path("s.L00"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"notes.txt", "s.nfo", "t.nfo"}));
}

TEST_F(V3DataFileTest, BackoutLogNumbersAbove254AreNotUsed) {
  std::string path = Create("b.nfo", 10);
  for (int i = 0; i <= 254; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "b.%03d", i);
    std::ofstream(Path(name)) << "x";
  }
  V3DataFile df;
  df.Open(path, kV3SharedUpdate, Options());
  V3FileContainer c;
  c.Attach(df, "Writer", false);
  c.OpenLevel();
  auto e = Caught([&] { V3BTree(c, kTree, kLayout).Store(Rec(1, 1)); });
  EXPECT_EQ(e.message_id(), kMsgBackupNoName);
  EXPECT_FALSE(std::filesystem::exists(Path("b.255")));
}

TEST_F(V3DataFileTest, OpenRefusals) {
  // A file whose creation never finished is refused and left in place.
  std::string path = Path("c.nfo");
  {
    V3File f;
    f.Open(kV3FileWrite | kV3FileCreate, path);
    V3CreateOptions o;
    o.minor = 15;
    V3Header_Create(f, o);
  }
  V3DataFile df;
  EXPECT_EQ(Caught([&] { df.Open(path, kV3ReadOnly, Options()); }).message_id(), kMsgNotFinished);
  EXPECT_EQ(Caught([&] { df.Open(path, kV3SharedUpdate, Options()); }).message_id(), kMsgNotFinished);
  EXPECT_TRUE(std::filesystem::exists(path));
  // A file that names its only client refuses others.
  std::string named = Path("n.nfo");
  {
    V3OpenOptions o = Options();
    o.create.client = "Kelto Perusa";
    o.client = "Kelto Perusa";
    V3DataFile w;
    w.Open(named, kV3CreateExclusive, o);
    V3FileContainer c;
    c.Attach(w, "Writer", false);
    c.OpenLevel();
    V3BTree(c, kTree, kLayout).Store(Rec(1, 1));
    c.CloseLevelKeep();
  }
  EXPECT_EQ(Caught([&] { df.Open(named, kV3ReadOnly, Options()); }).message_id(), kV3MsgWrongClient);
  V3OpenOptions perusa = Options();
  perusa.client = "Kelto Perusa";
  EXPECT_NO_THROW(df.Open(named, kV3ReadOnly, perusa));
}

TEST_F(V3DataFileTest, InfoOfALockControlFile) {
  // A lock control file names the infobase it serves and its generation.
  std::string path = Create("i.nfo", 10);
  V3DataFile df;
  df.Open(path, kV3SharedUpdate, Options());
  df.AttachLockFile();
  V3DataFile lock;
  lock.Open(df.lock_file(), kV3ReadOnly);
  EXPECT_EQ(lock.kind(), kV3KindLock);
  EXPECT_EQ(lock.minor(), 10);
  uint32_t identity[2], counter = 0;
  std::string name, title = "x";
  lock.ReadInfo(identity, &counter, &name, &title);
  EXPECT_EQ(identity[0], df.identity1());
  EXPECT_EQ(identity[1], df.identity2());
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(name, "");
  EXPECT_EQ(title, "");
  std::string own_title;
  df.ReadInfo(nullptr, nullptr, nullptr, &own_title);
  EXPECT_EQ(own_title, "Test");
}

TEST_F(V3DataFileTest, ObjectIdRangesGrow) {
  std::string path = Create("o.nfo", 1);
  V3DataFile df;
  df.Open(path, kV3SharedUpdate, Options());
  // A new type: id 1 in a range of 1, then ranges of 16, 64, 256.
  EXPECT_EQ(df.NextObjectId(9), 1u);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 16 + 64 + 1; ++i) ids.push_back(df.NextObjectId(9));
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 82u);
  df.Close();
  // Reopened: the stored next id moved past every reserved range (1 + 16 + 64 + 256).
  df.Open(path, kV3SharedUpdate, Options());
  EXPECT_EQ(df.NextObjectId(9), 338u);
  EXPECT_EQ(df.NextObjectId(9), 339u);  // the type is known now: a range of 4
}

}  // namespace
}  // namespace kelto::legacy

namespace kelto::legacy {
namespace {

// The exit code of a writer run to its abrupt end.
int RunWriter(const std::string& path, const std::string& stage, uint32_t count) {
  const std::string program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/legacy_writer_helper";
  std::vector<std::string> argv{program, path, stage, std::to_string(count)};
  auto process = sys::Process::Start(argv, {});
  if (!process) return -1;
  process->Wait(sys::kInfinite);
  return process->exit_code();
}

TEST_F(V3DataFileTest, KilledWritersAreRecoveredByTheNextWriter) {
  struct Case {
    const char* stage;
    int exit_code;
  } cases[] = {{"registered", 1}, {"editing", 2}, {"saving", 3}};
  for (const Case& k : cases) {
    std::string path = Create(std::string(k.stage) + ".nfo", 4000);
    ASSERT_EQ(RunWriter(path, k.stage, 4000), k.exit_code) << k.stage;
    if (std::string(k.stage) == "saving") {
      // A reader, which recovers nobody, refuses the half-saved file.
      V3DataFile reader;
      EXPECT_EQ(Caught([&] { reader.Open(path, kV3ReadOnly, Options()); }).message_id(), kV3MsgCrashedSavers);
    }
    // The next writer rolls the dead one back and frees its slot.
    V3DataFile df;
    df.Open(path, kV3SharedUpdate, Options());
    EXPECT_EQ(df.CountUsers(false, 0), 0u) << k.stage;
    V3FileContainer c;
    c.Attach(df, "Next", false);
    EXPECT_EQ(c.slot(), 2u);
    EXPECT_EQ(ReadTree(c), Model(4000)) << k.stage;
    for (const std::string& f : Files()) {
      EXPECT_TRUE(f.find(".nfo") != std::string::npos || f.find(".L0") != std::string::npos) << f;
    }
  }
}

TEST_F(V3DataFileTest, KilledSaverWhoseLogCannotBeRolledBackIsRefused) {
  // A writer killed while saving, whose backout log is damaged (its first
  // page image names a page far beyond the file: replaying it would grow the
  // file by gigabytes) or gone: the next writer cannot roll it back, and the
  // file stays refused as half saved, to it and to everyone after it.
  for (const char* damage : {"page past the file", "log removed"}) {
    std::string path = Create("saving.nfo", 4000);
    ASSERT_EQ(RunWriter(path, "saving", 4000), 3);
    const uint64_t size = std::filesystem::file_size(path);
    if (std::string(damage) == "log removed") {
      std::filesystem::remove(Path("saving.000"));
    } else {
      std::fstream log(Path("saving.000"), std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(log.is_open());
      uint8_t value[4];
      sys::Put32(value, 0x00FFFFFF);
      log.seekp(static_cast<std::streamoff>(kV3LogStart + 2));
      log.write(reinterpret_cast<const char*>(value), 4);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      V3DataFile df;
      EXPECT_EQ(Caught([&] { df.Open(path, kV3SharedUpdate, Options()); }).message_id(), kV3MsgCrashedSavers)
          << damage;
    }
    EXPECT_EQ(std::filesystem::file_size(path), size) << damage;
    for (const std::string& f : Files()) std::filesystem::remove(Path(f));
  }
}

}  // namespace
}  // namespace kelto::legacy

namespace kelto::legacy {
namespace {

TEST_F(V3DataFileTest, DeadHeadOfTheSaveQueueIsRolledBackByTheNextSaver) {
  std::string path = Create("q.nfo", 2000);
  // This writer has the file open before the other one dies, so its open
  // recovered nobody.
  V3DataFile df;
  df.Open(path, kV3SharedUpdate, Options());
  V3FileContainer c;
  c.Attach(df, "Waiting", false);
  ASSERT_EQ(RunWriter(path, "editing", 2000), 2);  // died at the head of the queue
  V3Slot dead;
  ASSERT_TRUE(df.ReadSlot(c.slot() == 2 ? 3 : 2, dead));
  EXPECT_EQ(dead.state, kV3SlotQueued);
  // Queueing finds the head dead, rolls it back and takes its turn.
  c.OpenLevel();
  V3BTree(c, kTree, kLayout).Store(Rec(1, 1));
  c.CloseLevelKeep();
  EXPECT_EQ(df.CountUsers(false, 0), 1u);
  auto m = Model(2000);
  m[1] = 1;
  EXPECT_EQ(ReadTree(c), m);
}

}  // namespace
}  // namespace kelto::legacy

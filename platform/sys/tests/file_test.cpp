#include "platform/sys/file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/helper_call.h"

namespace kelto::sys {

namespace {

using sys::File;
using sys::FileDisposition;
using sys::FileOpenOptions;

std::string HelperProgram() {
  const char* bin = std::getenv("KELTO_BIN_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/sys_file_helper";
}

// A second process that holds files for the test, driven one command line at
// a time (see filehelper/file_helper.cpp).
class Helper {
 public:
  Helper() {
    std::vector<std::string> argv{HelperProgram()};
    sys::ProcessOptions options;
    options.pipe_stdin = options.pipe_stdout = true;
    process_ = sys::Process::Start(argv, options);
  }
  ~Helper() {
    if (process_ == nullptr || killed_) return;
    process_->CloseStdin();
    if (process_->Wait(10000) != 0) process_->Kill();
  }
  bool started() const { return process_ != nullptr; }

  // Sends one command and gives back the answer line ("ok", "err 32", ...).
  std::string Call(const std::string& command) {
    return ::kelto::testing::HelperCall(*process_, command, 10000);
  }

  // A command whose answer is read later (Answer), so that the test can work
  // while the helper does.
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return write(process_->stdin_fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // Whether the answer to a command sent is there to be read.
  bool AnswerReady() {
    struct pollfd pfd = {process_->stdout_fd(), POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
  }
  std::string Answer() {
    std::string answer;
    for (;;) {
      struct pollfd pfd = {process_->stdout_fd(), POLLIN, 0};
      if (poll(&pfd, 1, 10000) != 1) return "<no answer>";
      char c;
      if (read(process_->stdout_fd(), &c, 1) != 1) return "<helper ended>";
      if (c == '\n') return answer;
      answer += c;
    }
  }

  // Opens an existing file in the helper's slot 0 ("r rw": read access,
  // sharing read and write).
  std::string Open(const std::string& path, const std::string& access_and_share) {
    return Call("open 0 " + path + " " + access_and_share + " existing");
  }

  // Ends the helper with SIGKILL, as a crash would, and waits for its end.
  void Kill() {
    process_->Kill();
    process_->Wait(10000);
    killed_ = true;
  }

 private:
  std::unique_ptr<sys::Process> process_;
  bool killed_ = false;
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    env_.Set("KELTO_REGISTRY_DIR", dir_ + "/registry");
    path_ = dir_ + "/shared.nfo";
    std::ofstream(path_) << "0123456789abcdefghij";
  }

  static FileOpenOptions Options(uint32_t access, uint32_t share,
                                 FileDisposition disposition = FileDisposition::kOpenExisting) {
    FileOpenOptions options;
    options.access = access;
    options.share = share;
    options.disposition = disposition;
    return options;
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir temp_{"kelto_file"};
  std::string dir_ = temp_.path();
  std::string path_;
  testing::ScopedEnv env_;
};

constexpr uint32_t R = sys::kFileRead, W = sys::kFileWrite, RW = R | W;
constexpr uint32_t kNone = sys::kShareNone, kR = sys::kShareRead, kW = sys::kShareWrite,
                   kRW = kR | kW;

std::string HelperAccess(uint32_t access) {
  return std::string((access & R) ? "r" : "") + ((access & W) ? "w" : "");
}

std::string HelperShare(uint32_t share) {
  std::string text = std::string((share & kR) ? "r" : "") + ((share & kW) ? "w" : "");
  return text.empty() ? "-" : text;
}

// The second open must be allowed by the first open's share mode, and the
// first open's access by the second's share mode; the same between processes
// and between two handles of one process.
TEST_F(FileTest, ShareModeMatrix) {
  struct Case {
    uint32_t first_access, first_share, second_access, second_share;
    uint32_t expected;
  } cases[] = {
      {R, kRW, R, kRW, 0},
      {RW, kRW, RW, kRW, 0},
      {R, kR, R, kRW, 0},                          // deny write, second only reads
      {R, kR, RW, kRW, sys::kErrorSharingViolation},  // deny write, second writes
      {RW, kRW, R, kR, sys::kErrorSharingViolation},  // second denies the first's writing
      {RW, kR, RW, kR, sys::kErrorSharingViolation},  // the exclusive writer, twice
      {R, kNone, R, kRW, sys::kErrorSharingViolation},
      {R, kRW, R, kNone, sys::kErrorSharingViolation},
      {R, kW, R, kRW, sys::kErrorSharingViolation},   // deny read
      {R, kW, W, kRW, 0},                            // deny read, second only writes
      {W, kR, R, kRW, 0},
      {W, kRW, RW, kW, 0},                           // denies read to one that only writes
  };

  Helper helper;
  ASSERT_TRUE(helper.started());
  for (bool across_processes : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (across_processes ? "processes " : "handles ")
                                      << HelperAccess(c.first_access) << "/" << HelperShare(c.first_share)
                                      << " then " << HelperAccess(c.second_access) << "/"
                                      << HelperShare(c.second_share));
      File first, second;
      if (across_processes) {
        ASSERT_EQ(helper.Open(path_, HelperAccess(c.first_access) + " " + HelperShare(c.first_share)),
                  "ok");
      } else {
        ASSERT_EQ(first.Open(path_, Options(c.first_access, c.first_share)), 0u);
      }
      EXPECT_EQ(second.Open(path_, Options(c.second_access, c.second_share)), c.expected);
      EXPECT_EQ(second.is_open(), c.expected == 0);
      if (c.expected != 0) {
        EXPECT_EQ(sys::GetLastError(), c.expected);
      }
      if (across_processes) {
        EXPECT_EQ(helper.Call("close 0"), "ok");
      }
    }
  }
}

// Opens that are refused must not stand in the way of opens that conflict
// only with them. The holder shares read alone, so every rival open is
// refused while read opens sharing read must all pass, here and in another
// process; also on a file that no handle may write (the running helper).
TEST_F(FileTest, RefusedOpensDoNotRefuseCompatibleOnes) {
  constexpr int kOpens = 4000;
  struct Case {
    std::string path;
    uint32_t rival_access, rival_share;
  } cases[] = {
      {path_, W, kRW},              // would write
      {HelperProgram(), R, kNone},  // would keep the holder from reading
  };
  Helper helper;
  ASSERT_TRUE(helper.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    File holder;
    ASSERT_EQ(holder.Open(c.path, Options(R, kR)), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> rival_wrong{0};
    std::thread rival([&] {
      File file;
      while (!stop.load()) {
        if (file.Open(c.path, Options(c.rival_access, c.rival_share)) != sys::kErrorSharingViolation)
          ++rival_wrong;
        file.Close();
      }
    });
    int refused_here = 0;
    for (int i = 0; i < kOpens; ++i) {
      File reader;
      if (reader.Open(c.path, Options(R, kR)) != 0) ++refused_here;
    }
    const std::string refused_there =
        helper.Call("tryopen " + std::to_string(kOpens) + " " + c.path + " r r existing");
    stop = true;
    rival.join();

    EXPECT_EQ(refused_here, 0);
    EXPECT_EQ(refused_there, "ok 0");
    EXPECT_EQ(rival_wrong.load(), 0);
  }
}

// A file that an open makes is there only once the open holds it: another
// open racing for the new name never takes it first, so the maker neither
// fails with 32 nor leaves a file behind for its next attempt to trip over.
TEST_F(FileTest, MadeFilesAreNeverTakenBeforeTheirMakerHoldsThem) {
  constexpr int kRounds = 2000;
  const std::string path = dir_ + "/made.nfo";
  for (FileDisposition disposition : {FileDisposition::kCreateNew, FileDisposition::kCreateAlways,
                                      FileDisposition::kOpenAlways}) {
    SCOPED_TRACE(static_cast<int>(disposition));
    std::atomic<bool> stop{false};
    std::thread rival([&] {
      File file;  // keeps nobody else out but for a moment
      while (!stop.load()) {
        file.Open(path, Options(R, kNone));
        file.Close();
      }
    });
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
      File maker;
      uint32_t result = maker.Open(path, Options(RW, kRW, disposition));
      if (result != 0 || !maker.created()) {
        ++wrong;
        if (result != 0 && std::filesystem::exists(path)) ++wrong;  // left behind
      }
      maker.Close();
      while (!sys::DeleteFile(path) && sys::GetLastError() == sys::kErrorSharingViolation) {
      }
    }
    stop = true;
    rival.join();
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(FileTest, ShareModesLastAsLongAsTheHolder) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw r"), "ok");

  // Replacing the file is refused before anything is emptied.
  File file;
  EXPECT_EQ(file.Open(path_, Options(RW, kRW, FileDisposition::kCreateAlways)),
            sys::kErrorSharingViolation);
  EXPECT_EQ(Contents(path_), "0123456789abcdefghij");

  helper.Kill();
  EXPECT_EQ(file.Open(path_, Options(RW, kR, FileDisposition::kCreateAlways)), 0u);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorAlreadyExists);
  EXPECT_EQ(file.GetSize(), 0u);
}

TEST_F(FileTest, Dispositions) {
  std::filesystem::create_directory(dir_ + "/folder");
  struct Case {
    const char* name;
    FileDisposition disposition;
    uint32_t access;
    uint32_t expected;
    const char* contents_after;  // nullptr: no file
  } cases[] = {
      {"missing", FileDisposition::kOpenExisting, R, sys::kErrorFileNotFound, nullptr},
      {"no/such/folder", FileDisposition::kCreateAlways, RW, sys::kErrorPathNotFound, nullptr},
      {"shared.nfo", FileDisposition::kCreateNew, RW, sys::kErrorFileExists, "0123456789abcdefghij"},
      {"shared.nfo", FileDisposition::kOpenAlways, RW, 0, "0123456789abcdefghij"},
      {"shared.nfo", FileDisposition::kTruncateExisting, R, sys::kErrorInvalidParameter,
       "0123456789abcdefghij"},
      {"shared.nfo", FileDisposition::kTruncateExisting, RW, 0, ""},
      {"fresh", FileDisposition::kCreateNew, RW, 0, ""},
      {"folder", FileDisposition::kOpenExisting, R, sys::kErrorAccessDenied, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.name;
    File file;
    EXPECT_EQ(file.Open(path, Options(c.access, kRW, c.disposition)), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(sys::GetLastError(), c.expected);
    }
    if (c.disposition == FileDisposition::kOpenAlways) {
      EXPECT_EQ(sys::GetLastError(), sys::kErrorAlreadyExists);  // it existed
    }
    if (c.expected == 0) {
      EXPECT_EQ(file.created(), std::string(c.name) == "fresh");
    }
    file.Close();
    if (c.contents_after != nullptr) {
      EXPECT_EQ(Contents(path), c.contents_after);
    }
  }
}

TEST_F(FileTest, PositionsBeyondFourGigabytes) {
  File file;
  ASSERT_EQ(file.Open(dir_ + "/big", Options(RW, kRW, FileDisposition::kCreateNew)), 0u);
  const uint64_t far = (5ull << 30) + 7;
  const uint8_t byte[1] = {'x'};
  size_t done = 0;
  ASSERT_TRUE(file.WriteAt(far, byte, done));
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(file.position(), far + 1);
  EXPECT_EQ(file.GetSize(), far + 1);
  EXPECT_EQ(file.Seek(-1, 2), far);
  uint8_t back[4] = {};
  ASSERT_TRUE(file.Read(back, done));
  EXPECT_EQ(done, 1u);  // a read stops at the end of the file
  EXPECT_EQ(back[0], 'x');
  EXPECT_EQ(file.Seek(-static_cast<int64_t>(far) - 2, 1), std::nullopt);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorNegativeSeek);
  EXPECT_TRUE(file.SetSize(3));
  EXPECT_EQ(file.GetSize(), 3u);
  EXPECT_TRUE(file.Flush());
}

TEST_F(FileTest, LockSeenByAnotherProcessAndFreedWhenTheHolderIsKilled) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  // A reading handle's locks exclude others too.
  ASSERT_EQ(helper.Open(path_, "r rw"), "ok");
  ASSERT_EQ(helper.Call("lock 0 3842 1"), "ok");

  File file;
  ASSERT_EQ(file.Open(path_, Options(R, kRW)), 0u);
  EXPECT_FALSE(file.Lock(3842, 1));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorLockViolation);
  EXPECT_FALSE(file.Lock(3000, 1000));  // any overlap
  EXPECT_TRUE(file.Lock(3843, 1));

  helper.Kill();
  EXPECT_TRUE(file.Lock(3842, 1));
}

// A running program cannot be opened for writing, not even by root: both
// handles on a program that runs hold no write permission. The program is a
// copy of the test's own, so that copies of the test running at once lock
// files of their own.
TEST_F(FileTest, LocksOfHandlesWithoutWritePermissionStillExclude) {
  const std::string program = dir_ + "/sleeper";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::vector<std::string> argv{program, "600"};
  std::unique_ptr<sys::Process> running = sys::Process::Start(argv);
  ASSERT_NE(running, nullptr);
  struct Stop {
    sys::Process& process;
    ~Stop() { process.Kill(); }
  } stop{*running};
  File writer;
  ASSERT_NE(writer.Open(program, Options(RW, kRW)), 0u);  // it runs
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(program, "r rw"), "ok");
  ASSERT_EQ(helper.Call("lock 0 100 10"), "ok");
  File file;
  ASSERT_EQ(file.Open(program, Options(R, kRW)), 0u);
  EXPECT_FALSE(file.Lock(105, 1));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorLockViolation);
  EXPECT_TRUE(file.Lock(0, 100));
  EXPECT_EQ(helper.Call("lock 0 50 1"), "err 33");
  EXPECT_EQ(helper.Call("unlock 0 100 10"), "ok");
  EXPECT_TRUE(file.Lock(105, 1));
}

// Whether a range is locked is asked of the locks: those of another
// process, of another handle of this one and of the handle itself count.
TEST_F(FileTest, RangeLockedAnswersForEveryHolder) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw rw"), "ok");
  ASSERT_EQ(helper.Call("lock 0 3842 1"), "ok");
  File a, b;
  ASSERT_EQ(a.Open(path_, Options(RW, kRW)), 0u);
  ASSERT_EQ(b.Open(path_, Options(R, kRW)), 0u);
  ASSERT_TRUE(b.Lock(100, 10));
  struct Case {
    const char* what;
    File* handle;
    uint64_t offset, length;
    bool locked;
  } cases[] = {
      {"another process's lock", &a, 3842, 1, true},
      {"a range around it", &a, 3800, 100, true},
      {"beside it", &a, 3843, 1, false},
      {"another handle's lock", &a, 105, 1, true},
      {"the handle's own lock", &b, 100, 10, true},
      {"beside both", &b, 110, 3732, false},
      {"an empty range", &a, 3842, 0, false},
      {"the reserved area", &a, sys::kLockReserveBase, 1, true},
      {"a range that wraps", &a, ~0ull, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.handle->RangeLocked(c.offset, c.length), c.locked);
  }
  // The tests took nothing.
  EXPECT_EQ(helper.Call("lock 0 3843 1"), "ok");
  EXPECT_TRUE(a.Lock(110, 10));
  helper.Kill();
  EXPECT_FALSE(a.RangeLocked(3842, 2));
}

// A process that tests a range over and over never refuses another one the
// lock: the test takes nothing. (Testing by taking the lock for a moment
// refused it to the other process whenever the two met.)
TEST_F(FileTest, TestingARangeNeverRefusesItsLockToAnotherProcess) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw rw"), "ok");
  File file;
  ASSERT_EQ(file.Open(path_, Options(RW, kRW)), 0u);
  ASSERT_TRUE(helper.Send("trylock 0 3842 1 20000"));
  uint64_t tests = 0;
  while (!helper.AnswerReady()) {
    file.RangeLocked(3842, 1);
    ++tests;
  }
  EXPECT_EQ(helper.Answer(), "ok 0") << "after " << tests << " tests";
}

TEST_F(FileTest, OwnRangesAndExactUnlock) {
  File a, b;
  ASSERT_EQ(a.Open(path_, Options(RW, kRW)), 0u);
  ASSERT_EQ(b.Open(path_, Options(RW, kRW)), 0u);
  ASSERT_TRUE(a.Lock(100, 10));

  struct Step {
    File* handle;
    bool lock;  // else unlock
    uint64_t offset, length;
    uint32_t expected;
  } steps[] = {
      {&a, true, 100, 10, sys::kErrorLockViolation},   // the same range again
      {&a, true, 105, 10, sys::kErrorLockViolation},   // overlapping its own
      {&b, true, 109, 1, sys::kErrorLockViolation},    // another handle of this process
      {&b, true, 110, 5, 0},                           // adjacent
      {&a, false, 100, 5, sys::kErrorNotLocked},       // part of a range
      {&a, false, 100, 20, sys::kErrorNotLocked},      // more than a range
      {&b, false, 100, 10, sys::kErrorNotLocked},      // another handle's range
      {&a, false, 100, 10, 0},
      {&a, false, 100, 10, sys::kErrorNotLocked},      // twice
      {&b, true, 100, 10, 0},                          // free again
      {&a, true, 50, 0, 0},                            // empty ranges conflict with nothing
      {&b, true, 50, 0, 0},
      {&a, false, 50, 0, 0},
      {&a, true, sys::kLockReserveBase, 1, sys::kErrorInvalidParameter},
      {&a, true, ~0ull, 2, sys::kErrorInvalidParameter},  // wraps
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << (s.lock ? "lock " : "unlock ") << s.offset << "+" << s.length);
    bool ok = s.lock ? s.handle->Lock(s.offset, s.length) : s.handle->Unlock(s.offset, s.length);
    EXPECT_EQ(ok, s.expected == 0);
    if (!ok) {
      EXPECT_EQ(sys::GetLastError(), s.expected);
    }
  }
}

TEST_F(FileTest, ClosingOneHandleKeepsTheLocksOfOthers) {
  File a, b;
  ASSERT_EQ(a.Open(path_, Options(RW, kRW)), 0u);
  ASSERT_EQ(b.Open(path_, Options(RW, kRW)), 0u);
  ASSERT_TRUE(a.Lock(0, 10));
  ASSERT_TRUE(b.Lock(20, 10));
  a.Close();

  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw rw"), "ok");
  EXPECT_EQ(helper.Call("lock 0 20 10"), "err 33");
  EXPECT_EQ(helper.Call("lock 0 0 10"), "ok");
  b.Close();
  EXPECT_EQ(helper.Call("lock 0 20 10"), "ok");
}

TEST_F(FileTest, TransfersIntoAForeignLockFailUntilItGoes) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw rw"), "ok");
  ASSERT_EQ(helper.Call("lock 0 8 4"), "ok");

  File file;
  ASSERT_EQ(file.Open(path_, Options(RW, kRW)), 0u);
  uint8_t buffer[20] = {};
  size_t done = 99;
  EXPECT_FALSE(file.ReadAt(0, buffer, done));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorLockViolation);
  EXPECT_EQ(done, 0u);
  const uint8_t text[] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_FALSE(file.WriteAt(10, text, done));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorLockViolation);
  EXPECT_EQ(Contents(path_), "0123456789abcdefghij");  // nothing was written
  EXPECT_TRUE(file.ReadAt(0, std::span<uint8_t>(buffer, 8), done));  // outside the lock
  EXPECT_EQ(done, 8u);
  // The holder's own transfers pass.
  EXPECT_EQ(helper.Call("read 0 8 4"), "ok 89ab");

  ASSERT_EQ(helper.Call("unlock 0 8 4"), "ok");
  EXPECT_TRUE(file.ReadAt(0, buffer, done));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "0123456789abcdefghij");

  // A lock of this handle does not stand in its own way, but in the helper's.
  ASSERT_TRUE(file.Lock(0, 4));
  EXPECT_TRUE(file.ReadAt(0, std::span<uint8_t>(buffer, 4), done));
  EXPECT_EQ(helper.Call("write 0 2 xx"), "err 33");
}

// Another process acts in the moment between a transfer's test of the range
// and its moving of the bytes: it tries to lock the range and, only when it
// got the lock, writes its own bytes into it. Whatever the order, a transfer
// reported as done must not have moved bytes inside a range another process
// held locked at that moment, and a read must not return the locker's bytes.
struct MidTransfer {
  static inline Helper* helper = nullptr;
  static inline std::string lock_command;   // sent once, at the first transfer
  static inline std::string write_command;  // sent when the lock was had
  static inline std::string lock_answer, write_answer;

  static void Probe(const File&, uint64_t, size_t, bool) {
    if (lock_command.empty()) return;
    lock_answer = helper->Call(lock_command);
    lock_command.clear();
    if (lock_answer == "ok") write_answer = helper->Call(write_command);
  }

  explicit MidTransfer(Helper& h, std::string lock, std::string write) {
    helper = &h;
    lock_command = std::move(lock);
    write_command = std::move(write);
    lock_answer = write_answer = "";
    sys::SetTransferProbe(&Probe);
  }
  ~MidTransfer() { sys::SetTransferProbe(nullptr); }
};

TEST_F(FileTest, ALockTakenDuringATransferNeverMeetsItsBytes) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw rw"), "ok");
  File file;
  ASSERT_EQ(file.Open(path_, Options(RW, kRW)), 0u);
  size_t done = 0;

  {  // A write.
    MidTransfer rival(helper, "lock 0 8 4", "write 0 8 LLLL");
    const uint8_t text[] = {'w', 'w', 'w', 'w', 'w', 'w'};
    const bool written = file.WriteAt(6, text, done);
    const bool locked = MidTransfer::lock_answer == "ok";
    EXPECT_FALSE(written && locked) << "a write reported done into another's locked range";
    EXPECT_TRUE(written != locked);
    if (locked) {
      EXPECT_EQ(sys::GetLastError(), sys::kErrorLockViolation);
      EXPECT_EQ(Contents(path_), "01234567LLLLcdefghij");
      ASSERT_EQ(helper.Call("unlock 0 8 4"), "ok");
    } else {
      EXPECT_EQ(done, sizeof(text));
      EXPECT_EQ(Contents(path_), "012345wwwwwwcdefghij");
    }
  }
  {  // A read.
    MidTransfer rival(helper, "lock 0 2 4", "write 0 2 RRRR");
    uint8_t buffer[20] = {};
    const bool read = file.ReadAt(0, buffer, done);
    const bool locked = MidTransfer::lock_answer == "ok";
    EXPECT_TRUE(read != locked);
    if (read) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done).substr(2, 4), "2345")
          << "a read returned bytes from another's locked range";
    }
  }
  // The helper may lock what no transfer holds any more.
  EXPECT_EQ(helper.Call("lock 0 0 20"), "ok");
}

// A transfer that runs through the handle's own locked ranges keeps them
// whole: its hold lies beside them, never over them.
TEST_F(FileTest, TransfersKeepTheHandlesOwnLocks) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw rw"), "ok");
  File file;
  ASSERT_EQ(file.Open(path_, Options(RW, kRW)), 0u);
  ASSERT_TRUE(file.Lock(2, 4));
  ASSERT_TRUE(file.Lock(10, 2));
  const uint8_t text[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  size_t done = 0;
  {
    MidTransfer rival(helper, "lock 0 7 1", "write 0 7 X");
    ASSERT_TRUE(file.WriteAt(0, text, done));
    EXPECT_EQ(MidTransfer::lock_answer, "err 33");  // held by the transfer meanwhile
  }
  uint8_t buffer[20] = {};
  ASSERT_TRUE(file.ReadAt(0, buffer, done));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "abcdefghijklcdefghij");
  for (const char* held : {"lock 0 3 1", "lock 0 5 1", "lock 0 10 1", "lock 0 11 1"})
    EXPECT_EQ(helper.Call(held), "err 33") << held;
  for (const char* freed : {"lock 0 0 2", "lock 0 6 4", "lock 0 12 8"})
    EXPECT_EQ(helper.Call(freed), "ok") << freed;
  EXPECT_TRUE(file.Unlock(2, 4));
  EXPECT_TRUE(file.Unlock(10, 2));
  EXPECT_EQ(helper.Call("lock 0 2 4"), "ok");
}

// Past the point from which the file's users lock nothing, a transfer takes
// no hold; one that begins before it still holds all it moves, and the
// handle may not lock past the point itself.
TEST_F(FileTest, TransfersPastTheLockFreePointTakeNoHold) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "rw rw"), "ok");
  File file;
  ASSERT_EQ(file.Open(path_, Options(RW, kRW)), 0u);
  file.SetLockFreeFrom(10);
  size_t done = 0;
  uint8_t buffer[20] = {};
  {
    MidTransfer rival(helper, "lock 0 12 1", "write 0 12 X");
    ASSERT_TRUE(file.ReadAt(10, std::span<uint8_t>(buffer, 10), done));
    EXPECT_EQ(MidTransfer::lock_answer, "") << "the probe saw a hold";
  }
  {
    MidTransfer rival(helper, "lock 0 7 1", "write 0 7 X");
    const uint8_t text[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
    ASSERT_TRUE(file.WriteAt(0, text, done));
    EXPECT_EQ(MidTransfer::lock_answer, "err 33");  // held by the transfer meanwhile
  }
  EXPECT_TRUE(file.Lock(2, 4));
  EXPECT_FALSE(file.Lock(8, 4));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidParameter);
  EXPECT_TRUE(file.Unlock(2, 4));
  // A new open holds every transfer again.
  file.Close();
  ASSERT_EQ(file.Open(path_, Options(RW, kRW)), 0u);
  EXPECT_EQ(file.lock_free_from(), sys::kLockReserveBase);
  EXPECT_TRUE(file.Lock(8, 4));
}

TEST_F(FileTest, DeleteAndRenameRefusedWhileOpen) {
  Helper helper;
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Open(path_, "r rw"), "ok");
  const std::string other = dir_ + "/other.nfo";

  EXPECT_FALSE(sys::DeleteFile(path_));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorSharingViolation);
  EXPECT_FALSE(sys::MoveFile(path_, other, false));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorSharingViolation);
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(other));

  // A handle of this process keeps the helper from deleting as well.
  EXPECT_EQ(helper.Call("close 0"), "ok");
  File file;
  ASSERT_EQ(file.Open(path_, Options(R, kRW)), 0u);
  EXPECT_EQ(helper.Call("delete " + path_), "err 32");
  file.Close();

  std::ofstream(other) << "x";
  EXPECT_FALSE(sys::MoveFile(path_, other, false));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorAlreadyExists);
  ASSERT_EQ(file.Open(other, Options(R, kRW)), 0u);
  EXPECT_FALSE(sys::MoveFile(path_, other, true));  // the file it would replace is open
  EXPECT_EQ(sys::GetLastError(), sys::kErrorSharingViolation);
  file.Close();
  EXPECT_TRUE(sys::MoveFile(path_, other, true));
  EXPECT_EQ(Contents(other), "0123456789abcdefghij");

  EXPECT_EQ(helper.Call("delete " + other), "ok");
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(sys::DeleteFile(other));
  EXPECT_EQ(sys::GetLastError(), sys::kErrorFileNotFound);
}

TEST_F(FileTest, IdentityByDeviceAndInode) {
  const std::string link = dir_ + "/LINK.NFO";
  std::filesystem::create_hard_link(path_, link);
  std::ofstream(dir_ + "/Shared.nfo") << "another file";
  EXPECT_TRUE(sys::SameFile(path_, link));
  EXPECT_TRUE(sys::SameFile(path_, dir_ + "/./shared.nfo"));
  EXPECT_FALSE(sys::SameFile(path_, dir_ + "/Shared.nfo"));  // names alike but for case
  EXPECT_FALSE(sys::SameFile(path_, dir_ + "/missing"));
  EXPECT_EQ(sys::VolumeId(path_), sys::VolumeId(dir_ + "/not/yet/made"));
}

TEST_F(FileTest, FullPathNames) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a//b/./c/", "/a/b/c/"},
      {"/a/b/../../../x", "/x"},
      {"x.nfo", cwd + "/x.nfo"},
      {"./sub/../y", cwd + "/y"},
      {"/a\\b", "/a\\b"},  // a backslash is part of a Linux name
  };
  for (const Case& c : cases) EXPECT_EQ(sys::FullPathName(c.in), c.out) << c.in;

  EXPECT_EQ(sys::FullPathName("/" + std::string(5000, 'a')), std::nullopt);
  EXPECT_EQ(sys::GetLastError(), sys::kErrorFilenameExcedRange);
  File file;
  EXPECT_EQ(file.Open("/" + std::string(5000, 'a'), Options(R, kRW)), sys::kErrorFilenameExcedRange);
}

}  // namespace

}  // namespace kelto::sys

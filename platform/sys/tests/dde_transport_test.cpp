#include "platform/sys/dde_transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sys/last_error.h"
#include "platform/sys/thread_queue.h"
#include "platform/sys/ticks.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kelto::sys {
namespace {

DdeFrame Sample() {
  DdeFrame f;
  f.message = 0x3E8;
  f.status = 0x8000;
  f.from = 0x123456789ABCull;
  f.to = 0x10010;
  f.handle = ~0ull;
  f.serial = 7;
  f.name1 = "Perusa";
  f.name2 = "system";
  f.data = {'[', 'o', 'p', 'e', 'n', '(', ')', ']', 0};
  return f;
}

bool Same(const DdeFrame& a, const DdeFrame& b) {
  return a.message == b.message && a.status == b.status && a.from == b.from && a.to == b.to &&
         a.handle == b.handle && a.serial == b.serial && a.name1 == b.name1 &&
         a.name2 == b.name2 && a.data == b.data;
}

TEST(DdeWire, FramesRoundTripAndArriveInPieces) {
  std::vector<uint8_t> two = EncodeDdeFrame(Sample());
  DdeFrame empty;
  const std::vector<uint8_t> second = EncodeDdeFrame(empty);
  EXPECT_EQ(second.size(), kDdeHeaderSize);
  two.insert(two.end(), second.begin(), second.end());
  const size_t first = two.size() - second.size();
  DdeFrame f;
  size_t used = 0;
  for (size_t cut = 0; cut < first; ++cut)
    EXPECT_EQ(DecodeDdeFrame(std::span(two).first(cut), &f, &used), DdeDecode::kNeedMore) << cut;
  ASSERT_EQ(DecodeDdeFrame(two, &f, &used), DdeDecode::kFrame);
  EXPECT_EQ(used, first);
  EXPECT_TRUE(Same(f, Sample()));
  ASSERT_EQ(DecodeDdeFrame(std::span(two).subspan(used), &f, &used), DdeDecode::kFrame);
  EXPECT_TRUE(Same(f, empty));
}

TEST(DdeWire, DamagedFramesAreRefused) {
  const std::vector<uint8_t> good = EncodeDdeFrame(Sample());
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const size_t name1 = 4 + 32, name2 = name1 + 1 + 6, data = name2 + 1 + 6;
  const std::vector<std::vector<uint8_t>> bad = {
      with(0, {0, 0, 0, 0}),                 // shorter than the fixed fields
      with(0, {0xFF, 0xFF, 0xFF, 0x7F}),     // a length past any frame: not waited for
      with(name1, {200}),                    // a name past the frame
      with(name2, {40}),
      with(data, {10, 0, 0, 0}),             // data longer than the frame holds
      with(data, {8, 0, 0, 0}),              // or shorter
  };
  for (const auto& b : bad) {
    DdeFrame f;
    size_t used = 0;
    EXPECT_EQ(DecodeDdeFrame(b, &f, &used), DdeDecode::kBad);
  }
  DdeFrame big;
  big.data.resize(kDdeMaxData + 1);
  EXPECT_TRUE(EncodeDdeFrame(big).empty());
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("XDG_RUNTIME_DIR", dir_.path()); }
  void TearDown() override { DdeEndpoint_SetCredentialReader(nullptr); }

  static void Receive(void* data, uint64_t connection, const DdeFrame& frame) {
    auto* self = static_cast<EndpointTest*>(data);
    self->got_.push_back(frame);
    self->from_.push_back(connection);
  }

  // Delivers relayed frames until `count` have come or `ms` have passed.
  bool Pump(size_t count, uint32_t ms = 5000) {
    const uint32_t start = GetTickCount();
    while (got_.size() < count && GetTickCount() - start < ms) {
      pollfd pfd{ThreadQueue_WakeFd(), POLLIN, 0};
      poll(&pfd, 1, 20);
      ThreadQueue_Pump();
    }
    return got_.size() >= count;
  }

  // A client socket of this process connected to our own endpoint.
  int RawConnect() {
    const std::string path = DdeRuntimeFolder() + "/dde-" + std::to_string(getpid());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  testing::TempDir dir_{"dde-transport"};
  testing::ScopedEnv env_;
  std::vector<DdeFrame> got_;
  std::vector<uint64_t> from_;
};

TEST_F(EndpointTest, TheRuntimeFolderIsTheUsersOwn) {
  const std::string folder = DdeRuntimeFolder();
  EXPECT_EQ(folder, dir_.Path("kelto"));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(folder.c_str(), 0755);  // readable by others: not used
  EXPECT_EQ(DdeRuntimeFolder(), "");
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  chmod(folder.c_str(), 0700);
  rmdir(folder.c_str());
  symlink(dir_.path().c_str(), folder.c_str());  // a link made in its place
  EXPECT_EQ(DdeRuntimeFolder(), "");
  unlink(folder.c_str());
  if (geteuid() == 0) {
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);  // another user's
    EXPECT_EQ(DdeRuntimeFolder(), "");
    EXPECT_FALSE(DdeEndpoint_Start(&Receive, this));
  }
  env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  env_.Set("TMPDIR", dir_.path());
  EXPECT_EQ(DdeRuntimeFolder(), dir_.Path("kelto-" + std::to_string(geteuid())));
}

TEST_F(EndpointTest, FramesReachTheHomeThreadBothWays) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  EXPECT_TRUE(DdeEndpoint_IsHome());
  // Connected to itself, the process is its own peer.
  const uint64_t c = DdeEndpoint_Connect(static_cast<uint32_t>(getpid()));
  ASSERT_NE(c, 0u);
  EXPECT_EQ(DdeEndpoint_PeerProcess(c), static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(DdeEndpoint_Send(c, Sample()));
  ASSERT_TRUE(Pump(1));
  EXPECT_TRUE(Same(got_[0], Sample()));
  const uint64_t accepted = from_[0];
  EXPECT_NE(accepted, c);
  DdeFrame answer;
  answer.message = kDdePong;
  answer.serial = 9;
  ASSERT_TRUE(DdeEndpoint_Send(accepted, answer));
  ASSERT_TRUE(Pump(2));
  EXPECT_EQ(got_[1].serial, 9u);
  EXPECT_EQ(from_[1], c);
  DdeEndpoint_Close(c);
  ASSERT_TRUE(Pump(3));
  EXPECT_EQ(got_[2].message, kDdeClosed);  // the other end saw it end
  EXPECT_EQ(from_[2], accepted);
  EXPECT_FALSE(DdeEndpoint_Send(c, Sample()));
}

TEST_F(EndpointTest, APeerOfAnotherUserIsRefusedAtBothEnds) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  DdeEndpoint_SetCredentialReader([](int, uint32_t* uid, uint32_t* pid) {
    *uid = geteuid() + 1;
    *pid = 1;
    return true;
  });
  // Connecting out: refused before a byte is sent.
  EXPECT_EQ(DdeEndpoint_Connect(static_cast<uint32_t>(getpid())), 0u);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  // Connecting in: closed unread.
  const int fd = RawConnect();
  const std::vector<uint8_t> bytes = EncodeDdeFrame(Sample());
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char c;
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  EXPECT_LE(recv(fd, &c, 1, 0), 0);  // closed, or reset with our bytes unread
  close(fd);
  EXPECT_FALSE(Pump(1, 300));
  // A reader that fails counts as a stranger too.
  DdeEndpoint_SetCredentialReader([](int, uint32_t*, uint32_t*) { return false; });
  EXPECT_EQ(DdeEndpoint_Connect(static_cast<uint32_t>(getpid())), 0u);
}

TEST_F(EndpointTest, AGarbledStreamEndsItsConnection) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const int fd = RawConnect();
  std::vector<uint8_t> bytes = EncodeDdeFrame(Sample());
  const std::vector<uint8_t> junk = {1, 0, 0, 0, 9};  // a length shorter than any frame
  bytes.insert(bytes.end(), junk.begin(), junk.end());
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(Pump(2));
  EXPECT_TRUE(Same(got_[0], Sample()));  // what came before is kept
  EXPECT_EQ(got_[1].message, kDdeClosed);
  close(fd);
}

TEST_F(EndpointTest, PeersAreTheSocketsOfOtherProcesses) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const std::string folder = DdeRuntimeFolder();
  // A socket left by a process that has ended (pid 0x7FFFFFF0 does not run).
  const std::string stale = folder + "/dde-" + std::to_string(0x7FFFFFF0);
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  std::ofstream(folder + "/dde-12x");  // not a socket name
  EXPECT_EQ(DdeEndpoint_Peers(), std::vector<uint32_t>{0x7FFFFFF0});
  EXPECT_EQ(DdeEndpoint_Connect(0x7FFFFFF0), 0u);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_TRUE(DdeEndpoint_Peers().empty());  // the stale socket was removed
}

// A listening socket in the runtime folder under the name of process `pid`,
// made by this process, which never accepts: a peer that is stuck.
int StuckListener(uint32_t pid, int backlog) {
  const std::string path = DdeRuntimeFolder() + "/dde-" + std::to_string(pid);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

TEST_F(EndpointTest, APeerThatNeverReadsDoesNotHoldTheHomeThread) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const int listener = StuckListener(0x7FFFFFF1, 8);
  const uint64_t c = DdeEndpoint_Connect(0x7FFFFFF1);
  ASSERT_NE(c, 0u);
  DdeFrame big;
  big.message = 0x3E8;
  big.data.resize(kDdeMaxData);
  // Far more than a socket buffers: the sends must give up, not block.
  bool failed = false;
  for (int i = 0; i < 16 && !failed; ++i) failed = !DdeEndpoint_Send(c, big);
  ASSERT_TRUE(failed);
  EXPECT_EQ(GetLastError(), kWaitTimeout);
  // The connection is over: its end is reported and it takes no more frames.
  ASSERT_TRUE(Pump(1));
  EXPECT_EQ(got_.back().message, kDdeClosed);
  EXPECT_EQ(from_.back(), c);
  EXPECT_FALSE(DdeEndpoint_Send(c, Sample()));
  close(listener);
}

TEST_F(EndpointTest, APeerThatNeverAcceptsDoesNotHoldTheHomeThread) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const int listener = StuckListener(0x7FFFFFF2, 0);
  // Fill its queue of connections waiting to be accepted.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (DdeRuntimeFolder() + "/dde-" + std::to_string(0x7FFFFFF2)).c_str());
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    waiting.push_back(fd);
  }
  EXPECT_EQ(DdeEndpoint_Connect(0x7FFFFFF2), 0u);
  EXPECT_EQ(GetLastError(), kWaitTimeout);
  for (int fd : waiting) close(fd);
  close(listener);
}

TEST_F(EndpointTest, AFloodingPeerIsPushedBackAndLosesNothing) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const int fd = RawConnect();
  // The peer writes numbered frames as fast as the socket takes them while
  // the home thread does not pump: the reader must stop taking them, so the
  // peer's writes stop going through long before it has sent 64 MB.
  DdeFrame f;
  f.message = 0x3E8;
  f.data.resize(4096, 'x');
  const size_t frame_size = EncodeDdeFrame(f).size();
  std::vector<uint8_t> pending;
  size_t sent = 0;    // bytes
  uint32_t next = 0;  // serial of the next frame to encode
  int stalls = 0;
  while (sent < (size_t{64} << 20) && stalls < 20) {
    if (pending.empty()) {
      f.serial = next++;
      pending = EncodeDdeFrame(f);
    }
    const ssize_t n = send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
      ++stalls;  // the reader may still be taking some: look again a little later
      usleep(10000);
      continue;
    }
    stalls = 0;
    sent += static_cast<size_t>(n);
    pending.erase(pending.begin(), pending.begin() + n);
  }
  ASSERT_EQ(stalls, 20) << "the endpoint took " << sent << " bytes without its thread pumping";
  // Every whole frame arrives, in order, once the home thread pumps; the
  // one cut short follows when its rest is written.
  const size_t whole = sent / frame_size;
  ASSERT_TRUE(Pump(whole, 10000));
  std::vector<uint8_t> rest = pending;
  f.serial = next;
  const std::vector<uint8_t> last = EncodeDdeFrame(f);
  rest.insert(rest.end(), last.begin(), last.end());
  ASSERT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  ASSERT_TRUE(Pump(whole + 2));
  ASSERT_EQ(got_.size(), whole + 2);
  for (size_t i = 0; i < got_.size(); ++i) ASSERT_EQ(got_[i].serial, i);
  close(fd);
}

TEST_F(EndpointTest, AFloodingPeerThatClosesStillHasEveryFrameHeardBeforeItsEnd) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const int fd = RawConnect();
  // Frames until the socket takes no more, then the peer goes while the
  // home thread has not pumped: every whole frame it wrote is delivered, in
  // order, and its end comes last (a frame cut short by the close is not).
  DdeFrame f;
  f.message = 0x3E8;
  f.data.resize(8192, 'y');
  uint32_t sent = 0;
  for (int stalls = 0; stalls < 20;) {
    f.serial = sent;
    const std::vector<uint8_t> bytes = EncodeDdeFrame(f);
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) {
      ++sent;
      continue;
    }
    if (n > 0) break;  // the last one cut short
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ++stalls;
    usleep(10000);
  }
  close(fd);
  ASSERT_GT(sent, 64u);  // more than the queue holds
  ASSERT_TRUE(Pump(sent + 1, 10000));
  ASSERT_EQ(got_.size(), sent + 1);
  for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(got_[i].serial, i);
  EXPECT_EQ(got_.back().message, kDdeClosed);
}

TEST_F(EndpointTest, AForkedChildThatExitsLeavesTheParentsSocket) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const std::string path = DdeRuntimeFolder() + "/dde-" + std::to_string(getpid());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // One frame through the endpoint first, so that its reader has finished
  // starting up and sits waiting when the process forks.
  const uint64_t c = DdeEndpoint_Connect(static_cast<uint32_t>(getpid()));
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(DdeEndpoint_Send(c, Sample()));
  ASSERT_TRUE(Pump(1));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);  // runs the exit handlers it inherited
  // The leak checker of a sanitizer build runs last among the child's exit
  // handlers and can wait for ever on an allocator lock that the reader
  // thread held at the fork; the handlers that matter here have run by then,
  // so a child still there after a while is ended and the socket looked at.
  int status = 0;
  pid_t reaped = 0;
  for (int waited = 0; waited < 1000 && reaped == 0; ++waited) {
    reaped = waitpid(child, &status, WNOHANG);
    if (reaped == 0) usleep(10000);
  }
  if (reaped == 0) {
    kill(child, SIGKILL);
    reaped = waitpid(child, &status, 0);
  }
  ASSERT_EQ(reaped, child);
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "the child removed its parent's socket";
  ASSERT_TRUE(DdeEndpoint_Send(c, Sample()));
  ASSERT_TRUE(Pump(2));
}

TEST_F(EndpointTest, AStartWithoutDescriptorsFailsAndLeavesNothing) {
  // The thread's queue exists; one descriptor is left: the listening
  // socket takes it and the reader's wake descriptor cannot be made.
  ASSERT_GE(ThreadQueue_WakeFd(), 0);
  // The sanitizer's check of a virtual call needs a pipe the first time it
  // sees a type: the queue's record is copied and released once before the
  // descriptors run out.
  ThreadQueueTarget* warm = ThreadQueue_CreateTarget([](void*, uint32_t, uintptr_t, intptr_t) {}, nullptr);
  ASSERT_NE(warm, nullptr);
  ThreadQueue_DestroyTarget(warm);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 1);
  // Every number below `probe` is taken, and none above it is allowed.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool started = DdeEndpoint_Start(&Receive, this);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(started) << "the endpoint claimed to run without its wake descriptor";
  const std::string path = DdeRuntimeFolder() + "/dde-" + std::to_string(getpid());
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "a failed start left its socket";
  // With descriptors again it starts, and hears a connection made after
  // the reader first waited.
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  usleep(50000);
  const int fd = RawConnect();
  const std::vector<uint8_t> frame = EncodeDdeFrame(Sample());
  ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(Pump(1));
  close(fd);
}

// The processor time this process has used, in milliseconds.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

TEST_F(EndpointTest, RunningOutOfDescriptorsNeitherSpinsNorStopsTheOthers) {
  ASSERT_TRUE(DdeEndpoint_Start(&Receive, this));
  const int served = RawConnect();
  const std::vector<uint8_t> frame = EncodeDdeFrame(Sample());
  ASSERT_EQ(send(served, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(Pump(1));
  const int waiting = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  // Every descriptor the limit allows is taken: the endpoint cannot accept.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(waiting + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int d; (d = dup(0)) >= 0;) filler.push_back(d);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (DdeRuntimeFolder() + "/dde-" + std::to_string(getpid())).c_str());
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The reader waits for descriptors instead of trying again at once: over
  // half a second it uses next to no processor time (a reader that spins
  // takes a whole processor, or its share of a loaded machine), and still
  // serves the connection it has.
  const double before = CpuMs();
  usleep(500000);
  const double used = CpuMs() - before;
  ASSERT_EQ(send(served, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  const bool served_meanwhile = Pump(2);
  for (int d : filler) close(d);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(used, 40.0) << "the reader spun on the listening socket";
  EXPECT_TRUE(served_meanwhile);
  // With descriptors free again the waiting peer is taken.
  ASSERT_EQ(send(waiting, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(Pump(3));
  EXPECT_NE(from_[2], from_[0]);
  close(waiting);
  close(served);
}

}  // namespace
}  // namespace kelto::sys

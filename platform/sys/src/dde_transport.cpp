// The DDE transport: the wire codec, the runtime folder, and the endpoint (a
// listening socket, its connections and a reader thread that decodes frames
// and relays them to the home thread).

#include "platform/sys/dde_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sys/last_error.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/thread_queue.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"

namespace kelto::sys {

// ---------------------------------------------------------------------------
// The wire.

std::vector<uint8_t> EncodeDdeFrame(const DdeFrame& frame) {
  if (frame.data.size() > kDdeMaxData) return {};
  const size_t n1 = std::min<size_t>(frame.name1.size(), 255);
  const size_t n2 = std::min<size_t>(frame.name2.size(), 255);
  std::vector<uint8_t> out;
  out.reserve(kDdeHeaderSize + n1 + n2 + frame.data.size());
  Append32(out, static_cast<uint32_t>(kDdeHeaderSize - 4 + n1 + n2 + frame.data.size()));
  Append16(out, frame.message);
  Append16(out, frame.status);
  Append64(out, frame.from);
  Append64(out, frame.to);
  Append64(out, frame.handle);
  Append32(out, frame.serial);
  out.push_back(static_cast<uint8_t>(n1));
  out.insert(out.end(), frame.name1.begin(), frame.name1.begin() + static_cast<std::ptrdiff_t>(n1));
  out.push_back(static_cast<uint8_t>(n2));
  out.insert(out.end(), frame.name2.begin(), frame.name2.begin() + static_cast<std::ptrdiff_t>(n2));
  Append32(out, static_cast<uint32_t>(frame.data.size()));
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

DdeDecode DecodeDdeFrame(std::span<const uint8_t> bytes, DdeFrame* frame, size_t* used) {
  if (bytes.size() < 4) return DdeDecode::kNeedMore;
  const uint32_t length = Get32(bytes.data());
  // The length is checked before waiting for the rest, so that a hostile
  // length never makes the reader buffer more than one frame's worth.
  if (length < kDdeHeaderSize - 4 || length > kDdeHeaderSize - 4 + 510 + kDdeMaxData)
    return DdeDecode::kBad;
  if (bytes.size() - 4 < length) return DdeDecode::kNeedMore;
  const uint8_t* p = bytes.data() + 4;
  const uint8_t* end = p + length;
  DdeFrame f;
  f.message = Get16(p);
  f.status = Get16(p + 2);
  f.from = Get64(p + 4);
  f.to = Get64(p + 12);
  f.handle = Get64(p + 20);
  f.serial = Get32(p + 28);
  p += 32;
  const size_t n1 = *p++;
  if (static_cast<size_t>(end - p) < n1 + 1 + 4) return DdeDecode::kBad;
  f.name1.assign(reinterpret_cast<const char*>(p), n1);
  p += n1;
  const size_t n2 = *p++;
  if (static_cast<size_t>(end - p) < n2 + 4) return DdeDecode::kBad;
  f.name2.assign(reinterpret_cast<const char*>(p), n2);
  p += n2;
  const uint32_t nd = Get32(p);
  p += 4;
  if (nd > kDdeMaxData || static_cast<size_t>(end - p) != nd) return DdeDecode::kBad;
  f.data.assign(p, end);
  *frame = std::move(f);
  *used = 4 + length;
  return DdeDecode::kFrame;
}

// ---------------------------------------------------------------------------
// The runtime folder.

std::string DdeRuntimeFolder() {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    folder = std::string(runtime) + "/kelto";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/kelto-" +
             std::to_string(geteuid());
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return {};
  }
  // Another user could have made the name first (the temporary folder is
  // everyone's): only a folder of our own that nobody else may enter will do.
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    SetLastError(kErrorAccessDenied);
    return {};
  }
  return folder;
}

// ---------------------------------------------------------------------------
// The endpoint.

namespace {

bool ReadPeerCredentials(int fd, uint32_t* uid, uint32_t* pid) {
  struct ucred cred;
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  *uid = cred.uid;
  *pid = static_cast<uint32_t>(cred.pid);
  return true;
}

std::atomic<DdePeerCredentials> g_credentials{&ReadPeerCredentials};

// Whether the peer is this user; its process in *pid.
bool PeerIsOurs(int fd, uint32_t* pid) {
  uint32_t uid = 0;
  DdePeerCredentials reader = g_credentials.load();
  return reader(fd, &uid, pid) && uid == geteuid();
}

// What one connection may have waiting for the home thread. A peer that
// sends faster than the home thread takes its frames (or a home thread that
// does not pump for a while) fills this; the reader then stops reading that
// socket, so the kernel's buffers fill and the peer's sends wait or time out:
// nothing is dropped and nothing grows without bound.
constexpr size_t kMaxQueuedFrames = 64;
constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

struct Connection {
  int fd = -1;
  uint32_t pid = 0;
  std::vector<uint8_t> input;  // bytes read and not yet decoded (reader thread only)
  size_t queued_frames = 0;    // arrivals not yet delivered (under the endpoint's mutex)
  size_t queued_bytes = 0;
  bool Full() const { return queued_frames >= kMaxQueuedFrames || queued_bytes >= kMaxQueuedBytes; }
  std::mutex write_mutex;      // one frame at a time
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

struct Arrival {
  uint64_t connection;
  DdeFrame frame;
  size_t bytes = 0;  // what it counts against its connection's queue
};

struct Endpoint {
  std::mutex mutex;
  bool running = false;
  uint32_t home = 0;                   // the home thread
  ThreadQueueTarget* target = nullptr;  // relays arrivals to it
  DdeReceiver receiver = nullptr;
  void* receiver_data = nullptr;
  std::string folder;
  std::string path;  // our socket
  pid_t owner = 0;   // the process that made it: a forked child that exits leaves it
  int listen_fd = -1;
  int wake_fd = -1;  // eventfd: the reader looks at the connections again
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;
  std::deque<Arrival> arrivals;
};

Endpoint& TheEndpoint() {
  static auto* endpoint = new Endpoint();
  return *endpoint;
}

void RemoveSocketAtExit() {
  Endpoint& e = TheEndpoint();
  if (!e.path.empty() && e.owner == getpid()) unlink(e.path.c_str());
}

std::string SocketPath(const std::string& folder, uint32_t pid) {
  return folder + "/dde-" + std::to_string(pid);
}

// How long a connect or a send may wait for a peer that neither accepts nor
// reads (a stopped process, or a socket that someone else made). A healthy
// peer's reader thread takes what comes at once, whatever its message loop
// does, so only a peer that is stuck or hostile ever makes us wait this long.
constexpr int kPeerWaitMs = 2000;

// Bounds the waits of connect and send on a connection's socket, so that the
// home thread (a message loop) is never stuck on one peer.
void BoundPeerWaits(int fd) {
  timeval limit{kPeerWaitMs / 1000, (kPeerWaitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) {
    SetLastError(kErrorFilenameExcedRange);
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void Wake(Endpoint& e) {
  const uint64_t one = 1;
  ssize_t ignored = write(e.wake_fd, &one, sizeof one);
  (void)ignored;
}

// Delivers what waits, on the home thread.
void Deliver(void*, uint32_t, uintptr_t, intptr_t) {
  Endpoint& e = TheEndpoint();
  for (;;) {
    Arrival a;
    DdeReceiver receiver;
    void* data;
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      if (e.arrivals.empty()) return;
      a = std::move(e.arrivals.front());
      e.arrivals.pop_front();
      receiver = e.receiver;
      data = e.receiver_data;
      auto it = a.bytes > 0 ? e.connections.find(a.connection) : e.connections.end();
      if (it != e.connections.end()) {
        Connection& c = *it->second;
        const bool was_full = c.Full();
        c.queued_frames -= std::min(c.queued_frames, size_t{1});
        c.queued_bytes -= std::min(c.queued_bytes, a.bytes);
        if (was_full && !c.Full()) Wake(e);  // the reader may read it again
      }
    }
    receiver(data, a.connection, a.frame);
  }
}

// Under the mutex. `c` is the connection's record when it counts against
// its queue (not for the report of its end).
void Arrive(Endpoint& e, uint64_t connection, DdeFrame frame, Connection* c = nullptr) {
  size_t bytes = 0;
  if (c != nullptr) {
    bytes = kDdeHeaderSize + frame.name1.size() + frame.name2.size() + frame.data.size();
    ++c->queued_frames;
    c->queued_bytes += bytes;
  }
  e.arrivals.push_back(Arrival{connection, std::move(frame), bytes});
  ThreadQueue_Post(e.target, 1, 0, 0);
}

uint64_t AddConnection(Endpoint& e, int fd, uint32_t pid) {
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  c->pid = pid;
  std::lock_guard<std::mutex> lock(e.mutex);
  const uint64_t id = e.next_id++;
  e.connections.emplace(id, std::move(c));
  Wake(e);
  return id;
}

// Hands the whole frames of what was read to the home thread while the
// connection's queue has room; the rest waits in `input`. False when the
// bytes are no frame (the connection is dropped).
bool DecodeInput(Endpoint& e, uint64_t id, Connection& c) {
  size_t offset = 0;
  bool good = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      if (c.Full()) break;
    }
    DdeFrame frame;
    size_t used = 0;
    const DdeDecode r = DecodeDdeFrame(std::span(c.input).subspan(offset), &frame, &used);
    if (r == DdeDecode::kNeedMore) break;
    if (r == DdeDecode::kBad || frame.message == kDdeClosed) {
      good = false;
      break;
    }
    offset += used;
    std::lock_guard<std::mutex> lock(e.mutex);
    Arrive(e, id, std::move(frame), &c);
  }
  c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(offset));
  return good;
}

// Reads what a connection has; false when it has ended or sent no frame.
bool ReadFrom(Endpoint& e, uint64_t id, Connection& c) {
  uint8_t buffer[16384];
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  c.input.insert(c.input.end(), buffer, buffer + n);
  return DecodeInput(e, id, c);
}

// How long the reader leaves the listening socket alone after an accept
// failed for want of descriptors or memory: the pending connection keeps the
// socket readable, and polling it at once again would only spin.
constexpr int kAcceptBackoffMs = 100;

bool ResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void EndConnection(Endpoint& e, uint64_t id, const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.connections.erase(id) == 0) return;  // closed by our side meanwhile
  shutdown(c->fd, SHUT_RDWR);
  DdeFrame closed;
  closed.message = kDdeClosed;
  Arrive(e, id, std::move(closed));
  // The descriptor is closed when the last holder lets the record go, so
  // that a sender on the home thread never writes to a reused number.
}

void ReaderLoop() {
  Endpoint& e = TheEndpoint();
  uint32_t accept_again = 0;  // tick count before which the listener rests
  bool accept_resting = false;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<uint64_t, std::shared_ptr<Connection>>> polled;
    std::vector<std::pair<uint64_t, std::shared_ptr<Connection>>> resumed;
    int timeout = -1;
    if (accept_resting) {
      const int32_t left = static_cast<int32_t>(accept_again - GetTickCount());
      if (left <= 0) accept_resting = false;
      else timeout = left;
    }
    fds.push_back({e.wake_fd, POLLIN, 0});
    fds.push_back({e.listen_fd, static_cast<short>(accept_resting ? 0 : POLLIN), 0});
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      for (auto& [id, c] : e.connections) {
        // A connection whose queue is full is not read (nor its end seen)
        // until the home thread has taken some of it.
        if (c->Full()) continue;
        if (!c->input.empty()) resumed.emplace_back(id, c);
        fds.push_back({c->fd, POLLIN, 0});
        polled.emplace_back(id, c);
      }
    }
    // Frames read before the queue filled go first, in their order.
    for (auto& [id, c] : resumed)
      if (!DecodeInput(e, id, *c)) EndConnection(e, id, c);
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      ssize_t ignored = read(e.wake_fd, &value, sizeof value);
      (void)ignored;
    }
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(e.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && ResourceShortage(errno)) {
        accept_resting = true;
        accept_again = GetTickCount() + kAcceptBackoffMs;
      }
      if (fd >= 0) {
        uint32_t pid = 0;
        if (PeerIsOurs(fd, &pid)) {
          BoundPeerWaits(fd);
          AddConnection(e, fd, pid);
        } else {
          close(fd);  // another user's process: not a byte of it is read
        }
      }
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto& [id, c] = polled[i];
      {
        std::lock_guard<std::mutex> lock(e.mutex);
        if (c->Full()) continue;  // filled by what was decoded above
      }
      if (!ReadFrom(e, id, *c)) EndConnection(e, id, c);
    }
  }
}

}  // namespace

bool DdeEndpoint_Start(DdeReceiver receiver, void* data) {
  Endpoint& e = TheEndpoint();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.running) {
    if (e.home != CurrentThreadId()) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    return true;
  }
  std::string folder = DdeRuntimeFolder();
  if (folder.empty()) return false;
  const std::string path = SocketPath(folder, static_cast<uint32_t>(getpid()));
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  unlink(path.c_str());  // left by an earlier process of this number
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return false;
  }
  ThreadQueueTarget* target = ThreadQueue_CreateTarget(&Deliver, nullptr);
  // Without its wake descriptor the reader would never look at connections
  // made or resumed after it last waited: the endpoint would seem to run
  // and hear nothing.
  const int wake = target != nullptr ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (wake < 0) {
    if (target != nullptr) {
      SetLastErrorFromErrno();
      ThreadQueue_DestroyTarget(target);
    }
    close(fd);
    unlink(path.c_str());
    return false;
  }
  e.listen_fd = fd;
  e.wake_fd = wake;
  e.folder = std::move(folder);
  e.path = path;
  e.owner = getpid();
  e.target = target;
  e.receiver = receiver;
  e.receiver_data = data;
  e.home = CurrentThreadId();
  // The reader lives as long as the process: it only ever waits in poll.
  try {
    std::thread(&ReaderLoop).detach();
  } catch (const std::system_error&) {
    // No thread to spare: nothing of the endpoint is left behind.
    ThreadQueue_DestroyTarget(target);
    close(wake);
    close(fd);
    unlink(path.c_str());
    e.listen_fd = e.wake_fd = -1;
    e.path.clear();
    e.target = nullptr;
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  e.running = true;
  std::atexit(&RemoveSocketAtExit);
  return true;
}

bool DdeEndpoint_IsHome() {
  Endpoint& e = TheEndpoint();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.running && e.home == CurrentThreadId();
}

std::vector<uint32_t> DdeEndpoint_Peers() {
  std::vector<uint32_t> peers;
  const std::string folder = DdeRuntimeFolder();
  if (folder.empty()) return peers;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return peers;
  const uint32_t self = static_cast<uint32_t>(getpid());
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, "dde-", 4) != 0 || name[4] == '\0') continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name + 4, &end, 10);
    if (*end != '\0' || pid == 0 || pid > 0x7FFFFFFF || pid == self) continue;
    peers.push_back(static_cast<uint32_t>(pid));
  }
  closedir(dir);
  std::sort(peers.begin(), peers.end());
  return peers;
}

uint64_t DdeEndpoint_Connect(uint32_t pid) {
  Endpoint& e = TheEndpoint();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    if (!e.running) {
      SetLastError(kErrorInvalidHandle);
      return 0;
    }
  }
  const std::string folder = DdeRuntimeFolder();
  if (folder.empty()) return 0;
  const std::string path = SocketPath(folder, pid);
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  BoundPeerWaits(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    close(fd);
    if (err == EAGAIN || err == EINPROGRESS) {
      SetLastError(kWaitTimeout);  // it listens but does not take connections
      return 0;
    }
    if ((err == ECONNREFUSED || err == ENOENT) && kill(static_cast<pid_t>(pid), 0) != 0 &&
        errno == ESRCH)
      unlink(path.c_str());  // its process has ended
    SetLastError(kErrorFileNotFound);
    return 0;
  }
  uint32_t peer = 0;
  if (!PeerIsOurs(fd, &peer)) {
    close(fd);
    SetLastError(kErrorAccessDenied);
    return 0;
  }
  return AddConnection(e, fd, peer);
}

bool DdeEndpoint_Send(uint64_t connection, const DdeFrame& frame) {
  Endpoint& e = TheEndpoint();
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.connections.find(connection);
    if (it != e.connections.end()) c = it->second;
  }
  if (!c) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  const std::vector<uint8_t> bytes = EncodeDdeFrame(frame);
  if (bytes.empty()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> lock(c->write_mutex);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(c->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A peer that stopped reading: a frame sent in part leaves the stream
      // useless, so the connection ends (the reader reports it closed).
      const bool stuck = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (stuck) shutdown(c->fd, SHUT_RDWR);
      SetLastError(stuck ? kWaitTimeout : kErrorBrokenPipe);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void DdeEndpoint_Close(uint64_t connection) {
  Endpoint& e = TheEndpoint();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.connections.find(connection);
  if (it == e.connections.end()) return;
  shutdown(it->second->fd, SHUT_RDWR);
  e.connections.erase(it);
  Wake(e);
}

uint32_t DdeEndpoint_PeerProcess(uint64_t connection) {
  Endpoint& e = TheEndpoint();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.connections.find(connection);
  return it == e.connections.end() ? 0 : it->second->pid;
}

void DdeEndpoint_SetCredentialReader(DdePeerCredentials reader) {
  g_credentials.store(reader != nullptr ? reader : &ReadPeerCredentials);
}

}  // namespace kelto::sys

// Worker threads and entropy. Locations 1240-1259.
#include "lib/srvutil/server_thread.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_pool.h"
#include "platform/sys/last_error.h"
#include "platform/sys/threads.h"
#include "platform/sys/ticks.h"

namespace kelto::srv {

namespace {

constexpr size_t kWorkerStack = 16324;  // what the servers ask for; the platform raises it
constexpr size_t kEntropyBytes = 384;

template <class T>
void Put(uint8_t* block, size_t offset, const T& value) {
  std::memcpy(block + offset, &value, sizeof value);
}

}  // namespace

ServerThread::ServerThread() = default;
ServerThread::~ServerThread() = default;

void ServerThread_Start(ServerThread* thread) {
  // Run may read handle() at once: the body waits at the gate until the
  // handle is stored. The gate is shared because the body may still be
  // leaving its wait after this function has returned.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto handle = sys::Thread::Start(
      [thread, gate] {
        gate->wait(false);
        try {
          thread->Run();
        } catch (...) {
        }
      },
      kWorkerStack);
  if (!handle) {
    sys::SetLastErrorFromErrno();
    ServerError_Throw(kErrGeneral, kSysError, 1240, kMsgThreadFailed);
  }
  thread->thread_ = std::move(handle);
  gate->store(true);
  gate->notify_one();
}

void Entropy_Gather(std::span<uint8_t, 32> buffer) {
  auto* block = static_cast<uint8_t*>(ServerPool_Alloc(kEntropyBytes, nullptr, kPoolZeroFill));
  // The system's generator fills the block; the values below are folded in
  // over it, so the result is never weaker than the generator.
  size_t got = 0;
  while (got < kEntropyBytes) {
    ssize_t n = getrandom(block + got, kEntropyBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  uint8_t mixed[64] = {};
  int local = 0;
  Put(mixed, 0, reinterpret_cast<uintptr_t>(block));
  Put(mixed, 8, reinterpret_cast<uintptr_t>(&local));
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  Put(mixed, 16, static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
  Put(mixed, 24, sys::GetTickCount());
  Put(mixed, 28, static_cast<uint32_t>(getpid()));
  Put(mixed, 32, sys::CurrentThreadId());
  clock_gettime(CLOCK_REALTIME, &now);
  Put(mixed, 40, static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
  for (size_t i = 0; i < sizeof mixed; ++i) block[i] ^= mixed[i];
  for (size_t row = 0; row < kEntropyBytes / 32; ++row)
    for (size_t j = 0; j < 32; ++j) buffer[j] ^= block[row * 32 + j];
  ServerHeap_Free(block);
}

}  // namespace kelto::srv

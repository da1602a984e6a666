// Worker threads of the servers (the asynchronous query worker derives from
// ServerThread), and the entropy gathering that seeds random numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace kelto::sys {
class Thread;
}

namespace kelto::srv {

// A worker thread. The derived class does its work in Run and sets the
// thread's priority itself. The object must outlive the thread's Run: the
// derived class waits for the thread (handle()->Wait) before it is destroyed.
class ServerThread {
 public:
  ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  virtual ~ServerThread();  // ServerThread_Destroy

  // The work of the thread; the thread ends when it returns. An exception
  // that leaves Run is dropped: nothing catches it on a worker thread.
  virtual void Run() = 0;

  sys::Thread* handle() const { return thread_.get(); }  // null before the start

 private:
  friend void ServerThread_Start(ServerThread* thread);
  std::unique_ptr<sys::Thread> thread_;  // the started thread, owned
};

// Starts the thread (the stack it asks for is raised to the platform's
// floor of 1 MiB). Raises class 1 with the system error and message 105 when
// it cannot start.
void ServerThread_Start(ServerThread* thread);

// Folds 384 bytes of system values and random bytes from the system's
// generator into the 32-byte buffer (exclusive-or, row by row).
void Entropy_Gather(std::span<uint8_t, 32> buffer);

}  // namespace kelto::srv

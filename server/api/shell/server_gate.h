// The server gate: Srv_Initialize and Srv_Terminate enter it exclusively,
// every other export shared, so that no call runs while the library starts
// or stops. A thread that holds the gate may enter it again in either mode
// (an export that calls another, a start-up that closes what it opened):
// the owner of the exclusive hold passes, and an exclusive enter waits only
// for the shared holds of other threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelto::api {

class ServerGate {
 public:
  ServerGate() = default;
  ServerGate(const ServerGate&) = delete;
  ServerGate& operator=(const ServerGate&) = delete;

  void EnterShared();
  void LeaveShared();
  void EnterExclusive();
  void LeaveExclusive();

 private:
  uint32_t SharedHeldByCaller();  // under mutex_

  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t owner_ = 0;        // thread id of the exclusive holder, else 0
  uint32_t owner_depth_ = 0;  // exclusive enters of the owner not yet left
  uint32_t shared_ = 0;       // shared holds of all threads
};

class SharedGateHold {
 public:
  explicit SharedGateHold(ServerGate& gate) : gate_(gate) { gate_.EnterShared(); }
  ~SharedGateHold() { gate_.LeaveShared(); }
  SharedGateHold(const SharedGateHold&) = delete;
  SharedGateHold& operator=(const SharedGateHold&) = delete;

 private:
  ServerGate& gate_;
};

class ExclusiveGateHold {
 public:
  explicit ExclusiveGateHold(ServerGate& gate) : gate_(gate) { gate_.EnterExclusive(); }
  ~ExclusiveGateHold() { gate_.LeaveExclusive(); }
  ExclusiveGateHold(const ExclusiveGateHold&) = delete;
  ExclusiveGateHold& operator=(const ExclusiveGateHold&) = delete;

 private:
  ServerGate& gate_;
};

}  // namespace kelto::api

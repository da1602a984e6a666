/*
 * Builds a re-entrant shared and exclusive lock from one mutex and one condition variable. The
 * gate counts the holds of all threads, and a per-thread map counts the caller's own, so a hold
 * must be left on the thread that entered it.
 */
#include "server/api/shell/server_gate.h"

#include <unordered_map>

#include "platform/sys/threads.h"

namespace kelto::api {

namespace {

// Shared holds per gate of the calling thread.
thread_local std::unordered_map<const ServerGate*, uint32_t> t_shared_holds;

}  // namespace

uint32_t ServerGate::SharedHeldByCaller() {
  auto it = t_shared_holds.find(this);
  return it == t_shared_holds.end() ? 0 : it->second;
}

void ServerGate::EnterShared() {
  uint32_t me = sys::CurrentThreadId();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return owner_ == 0 || owner_ == me; });
  ++shared_;
  ++t_shared_holds[this];
}

void ServerGate::LeaveShared() {
  std::lock_guard<std::mutex> lock(mutex_);
  --shared_;
  if (--t_shared_holds[this] == 0) t_shared_holds.erase(this);
  changed_.notify_all();
}

void ServerGate::EnterExclusive() {
  uint32_t me = sys::CurrentThreadId();
  std::unique_lock<std::mutex> lock(mutex_);
  if (owner_ == me) {
    ++owner_depth_;
    return;
  }
  // A caller with 2 shared holds passes once shared_ has fallen to 2; waiting for 0 would make it
  // wait for itself.
  changed_.wait(lock, [&] { return owner_ == 0 && shared_ == SharedHeldByCaller(); });
  owner_ = me;
  owner_depth_ = 1;
}

void ServerGate::LeaveExclusive() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--owner_depth_ == 0) {
    owner_ = 0;
    changed_.notify_all();
  }
}

}  // namespace kelto::api

// A second process for the platform tests. The first argument says what to
// do; the exit code is the answer.
//
//   exit N                      exits with N
//   echo                        copies standard input to standard output
//   env NAME                    prints NAME's value, or "<unset>"
//   args A...                   prints each argument on a line of its own
//   sleep                       sleeps until killed
//   hold MUTEX OWNED RELEASE    owns MUTEX, sets the event OWNED, waits for
//                               the event RELEASE, releases MUTEX
//   try MUTEX MS                0 when MUTEX was owned within MS ms, else 1
//   wait EVENT MS READY         sets the event READY, then 0 when EVENT was
//                               signalled within MS ms, else 1
//   plug-holds NAME             loads the test plug-in, which loads NAME and
//                               frees it only when the process ends
#include "platform/sys/module.h"
#include "platform/sys/sync.h"
#include "platform/sys/ticks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelto::sys {

namespace {

bool SetNamed(const char* name) {
  auto event = sys::Event::OpenNamed(name, sys::EventReset::kManual, false);
  if (event == nullptr) return false;
  event->Set();
  return true;
}

uint32_t Ms(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

}  // namespace kelto::sys

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::sys;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "exit" && argc == 3) return std::atoi(argv[2]);
  if (what == "plug-holds" && argc == 3) {
    sys::ModuleHandle plug = sys::LoadModule("testplug");
    using HoldFn = bool (*)(const char*);
    auto hold = plug != nullptr ? sys::BindExport<HoldFn>(plug, "TestPlug_HoldUntilUnload") : nullptr;
    // Neither module is freed here: both go at process end.
    return hold != nullptr && hold(argv[2]) ? 0 : 2;
  }
  if (what == "echo") {
    char buffer[4096];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
      if (write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) != n) return 3;
    return 0;
  }
  if (what == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s\n", value != nullptr ? value : "<unset>");
    return 0;
  }
  if (what == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (what == "sleep") {
    for (;;) pause();
  }
  if (what == "hold" && argc == 5) {
    auto mutex = sys::NamedMutex::Open(argv[2]);
    auto release = sys::Event::OpenNamed(argv[4], sys::EventReset::kManual, false);
    if (mutex == nullptr || release == nullptr || mutex->Wait(sys::kInfinite) != 0) return 2;
    if (!SetNamed(argv[3])) return 2;
    release->Wait(sys::kInfinite);
    return mutex->Release() ? 0 : 2;
  }
  if (what == "try" && argc == 4) {
    auto mutex = sys::NamedMutex::Open(argv[2]);
    if (mutex == nullptr) return 2;
    if (mutex->Wait(Ms(argv[3])) != 0) return 1;
    return mutex->Release() ? 0 : 2;
  }
  if (what == "wait" && argc == 5) {
    auto event = sys::Event::OpenNamed(argv[2], sys::EventReset::kAuto, false);
    if (event == nullptr || !SetNamed(argv[4])) return 2;
    return event->Wait(Ms(argv[3])) == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "sys_test_helper: unknown command\n");
  return 64;
}

// A host that starts KtCtrl4 twice and ends without stopping it: the
// library's detach hook must stop it. Prints "started" (or the error) and
// returns from main.
#include <cstdio>

#include "platform/sys/module.h"

int main() {
  kelto::sys::ModuleHandle ctl = kelto::sys::LoadModule("KtCtrl4.dll");
  if (ctl == nullptr) {
    std::printf("no KtCtrl4\n");
    return 1;
  }
  auto initialize = kelto::sys::BindExport<int32_t (*)(uint32_t)>(ctl, "KtCtrl_Initialize");
  auto error = kelto::sys::BindExport<const char* (*)()>(ctl, "KtCtrl_GetErrorA");
  if (initialize(1033) != 0 || initialize(1033) != 0) {
    std::printf("%s\n", error());
    return 1;
  }
  std::printf("started\n");
  return 0;
}

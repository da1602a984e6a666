// Writes <count> REG_DWORD values "<prefix><n>" = n into HKEY_CURRENT_USER
// <key>, one call each, as a program of its own; exits with the first failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: registry_writer <key> <prefix> <count>\n");
    return 2;
  }
  reg::Key key;
  uint32_t rc = reg::Key::Create(reg::HKEY_CURRENT_USER, argv[1], &key);
  if (rc != 0) return static_cast<int>(rc);
  long count = std::strtol(argv[3], nullptr, 10);
  for (long n = 0; n < count; ++n) {
    std::string name = argv[2] + std::to_string(n);
    uint32_t value = static_cast<uint32_t>(n);
    rc = reg::SetValueEx(key.get(), name.c_str(), reg::REG_DWORD, &value, sizeof value);
    if (rc != 0) {
      std::fprintf(stderr, "%s: %u %s\n", name.c_str(), rc, reg::LastStoreError().c_str());
      return 1;
    }
  }
  return 0;
}

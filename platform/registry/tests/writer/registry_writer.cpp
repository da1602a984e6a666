// Writes <count> REG_DWORD values "<prefix><n>" = n into HKEY_CURRENT_USER
// <key> as a program of its own, one call each or, with a batch size, that
// many values per batch; exits with the first failure.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/registry/registry.h"

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::reg;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: registry_writer <key> <prefix> <count> [<batch size>]\n");
    return 2;
  }
  reg::Key key;
  uint32_t rc = reg::Key::Create(reg::HKEY_CURRENT_USER, argv[1], &key);
  if (rc != 0) return static_cast<int>(rc);
  long count = std::strtol(argv[3], nullptr, 10);
  long batch_size = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
  std::unique_ptr<reg::Batch> batch;
  for (long n = 0; n < count; ++n) {
    if (batch_size > 0 && n % batch_size == 0) {
      if (batch && batch->Commit() != 0) return 1;
      batch = std::make_unique<reg::Batch>(reg::HKEY_CURRENT_USER);
    }
    std::string name = argv[2] + std::to_string(n);
    uint32_t value = static_cast<uint32_t>(n);
    rc = reg::SetValueEx(key.get(), name.c_str(), reg::REG_DWORD, &value, sizeof value);
    if (rc != 0) {
      std::fprintf(stderr, "%s: %u %s\n", name.c_str(), rc, reg::LastStoreError().c_str());
      return 1;
    }
  }
  if (batch && batch->Commit() != 0) return 1;
  return 0;
}

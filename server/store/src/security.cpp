// The security object, without a cipher.
#include "server/store/security.h"

#include <cstring>
#include <span>

#include "lib/srvutil/server_thread.h"

namespace kelto::store {

void Security_SeedRandom(SecurityObject& security) {
  srv::Entropy_Gather(std::span<uint8_t, 32>(security.seed_));
  security.seeded_ = true;
}

int Security_EncryptBuffer(SecurityObject& security, uint8_t*, uint16_t* length) {
  if (!security.cipher_open()) return 0;
  return *length == 0 ? 1 : 0;
}

int Security_DecryptBuffer(SecurityObject& security, uint8_t*, uint16_t* length) {
  if (!security.cipher_open()) return 0;
  return *length == 0 ? 1 : 0;
}

void Security_Close(SecurityObject& security) {
  std::memset(security.seed_, 0, sizeof(security.seed_));
  security.seeded_ = false;
  security.cipher_open_ = false;
}

}  // namespace kelto::store

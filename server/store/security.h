// The security object of an infobase file: the random generator that makes
// pass-phrase salts and the content cipher through which the enciphered
// header blocks and pages pass when a pass phrase opened an enciphered file.
//
// Only the state without a cipher is built: no cipher is ever open, so the
// buffer calls leave the bytes as they are.
#pragma once

#include <cstdint>

namespace kelto::store {

class SecurityObject {
 public:
  SecurityObject() = default;
  SecurityObject(const SecurityObject&) = delete;
  SecurityObject& operator=(const SecurityObject&) = delete;

  bool cipher_open() const { return cipher_open_; }

 private:
  friend void Security_SeedRandom(SecurityObject& security);
  friend void Security_Close(SecurityObject& security);
  uint8_t seed_[32] = {};     // seed of the object's random generator
  bool seeded_ = false;       // the seed was gathered
  bool cipher_open_ = false;  // the content cipher is open (never, so far)
};

// Seeds the object's random generator with 32 bytes of gathered entropy.
void Security_SeedRandom(SecurityObject& security);
// Enciphers *length bytes in place when the content cipher is open. 0 when
// done or when no cipher is open, 1 for a length of 0.
int Security_EncryptBuffer(SecurityObject& security, uint8_t* buffer, uint16_t* length);
// The inverse of Security_EncryptBuffer.
int Security_DecryptBuffer(SecurityObject& security, uint8_t* buffer, uint16_t* length);
// Destroys the cipher state and resets the object.
void Security_Close(SecurityObject& security);

}  // namespace kelto::store

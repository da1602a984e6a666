// Thin calls of OpenSSL's libcrypto for the pass-phrase security of the
// store (internal to server/store): scrypt, SHA-256, HKDF-SHA256, AES key
// wrap and AES-128-XTS. No primitive of our own: each call only fits the
// library to the store's buffers, and each is tested with the primitive's
// published vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kelto::store {

// Clears memory that held a secret, in a way the compiler cannot drop.
void Crypto_Wipe(void* data, size_t size);

// A fixed-size secret that is cleared when it goes.
template <size_t N>
struct Secret {
  Secret() = default;
  Secret(const Secret& other) { *this = other; }
  Secret& operator=(const Secret& other) {
    for (size_t i = 0; i < N; ++i) bytes[i] = other.bytes[i];
    return *this;
  }
  ~Secret() { Crypto_Wipe(bytes, N); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes, N); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes, N); }
  uint8_t bytes[N] = {};
};

// Fills `out` from the kernel's random source (getrandom).
void Crypto_Random(std::span<uint8_t> out);

// Equal without an early exit (the time taken does not tell where they part).
bool Crypto_Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

void Crypto_Sha256(std::span<const uint8_t> data, std::span<uint8_t, 32> out);
// Two pieces hashed as one.
void Crypto_Sha256(std::span<const uint8_t> first, std::span<const uint8_t> second,
                   std::span<uint8_t, 32> out);

// scrypt (RFC 7914) with N = 2^log2n; the memory limit is set to what these
// costs need. False when the library refuses.
bool Crypto_Scrypt(std::span<const uint8_t> password, std::span<const uint8_t> salt, unsigned log2n,
                   unsigned r, unsigned p, std::span<uint8_t> out);

// HKDF-SHA256 (RFC 5869); an empty salt is the default one. False when the
// library refuses.
bool Crypto_Hkdf(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                 std::span<uint8_t> out);

// AES key wrap (RFC 3394, default initial value) with a 128-bit key: n bytes
// (a multiple of 8, at least 16) in, n + 8 out. The unwrap answers false when
// the integrity check fails (a wrong key or damaged bytes).
bool Crypto_KeyWrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> key, std::span<uint8_t> out);
bool Crypto_KeyUnwrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> wrapped,
                      std::span<uint8_t> out);

// AES-128-XTS (IEEE 1619) with one key (data key, then tweak key): a span of
// at least 16 bytes is enciphered in place under a 16-byte tweak, lengths
// that are not a multiple of 16 by ciphertext stealing. One context per
// direction is kept; each call only sets the tweak. Not thread-safe: callers
// serialise.
class XtsCipher {
 public:
  XtsCipher();
  ~XtsCipher();
  XtsCipher(const XtsCipher&) = delete;
  XtsCipher& operator=(const XtsCipher&) = delete;

  // False when the library refuses the key (its two halves equal).
  bool SetKey(std::span<const uint8_t, 32> key);
  bool ready() const { return ready_; }
  // False for a span shorter than 16 bytes or when the library fails.
  bool Encrypt(std::span<const uint8_t, 16> tweak, uint8_t* data, size_t length);
  bool Decrypt(std::span<const uint8_t, 16> tweak, uint8_t* data, size_t length);

 private:
  bool Run(void* ctx, std::span<const uint8_t, 16> tweak, uint8_t* data, size_t length);

  void* encrypt_ = nullptr;  // EVP_CIPHER_CTX keyed for enciphering
  void* decrypt_ = nullptr;  // EVP_CIPHER_CTX keyed for deciphering
  bool ready_ = false;       // both contexts hold a key
};

// The tweak of a span: u64 LE page, u32 LE offset, u32 0.
void Xts_Tweak(uint64_t page, uint32_t offset, std::span<uint8_t, 16> tweak);

}  // namespace kelto::store

// The store's calls of libcrypto.
#include "server/store/src/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace kelto::store {

namespace {

// Gathers the store's libcrypto work: random bytes, digests, key derivation, key wrapping and
// in-place AES-XTS. Most functions report failure as false, whereas the digest and the random
// source return nothing. The free functions share no state and release any library context before
// returning. XtsCipher instead owns one context per direction, which SetKey must key before
// Encrypt or Decrypt will run.
EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// The library's sizes are ints.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX) - 16; }

}  // namespace

void Crypto_Wipe(void* data, size_t size) {
  // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
  // optimized away.
  if (data && size) OPENSSL_cleanse(data, size);
}

void Crypto_Random(std::span<uint8_t> out) {
  // getrandom may return fewer bytes than asked, so the loop goes on from what it already has.
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    // EINTR and a pool not yet ready are waited out; getrandom has no other
    // failure for a valid buffer.
  }
}

bool Crypto_Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // CRYPTO_memcmp takes a time that depends on the length, not on where the bytes differ. Unequal
  // sizes return at once, and two empty spans are equal.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void Crypto_Sha256(std::span<const uint8_t> data, std::span<uint8_t, 32> out) {
  Crypto_Sha256(data, {}, out);
}

// Hashes the two spans as one run of bytes. The boundary is not marked: "ab" with "c" gives the
// same digest as "a" with "bc".
void Crypto_Sha256(std::span<const uint8_t> first, std::span<const uint8_t> second,
                   std::span<uint8_t, 32> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, first.data(), first.size()) == 1 &&
                  EVP_DigestUpdate(ctx, second.data(), second.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == 32;
  EVP_MD_CTX_free(ctx);
  // A digest that the library cannot make leaves no usable key: all zero
  // would make every pass phrase the same, so the caller gets random bytes,
  // which match nothing.
  if (!ok) Crypto_Random(out);
}

bool Crypto_Scrypt(std::span<const uint8_t> password, std::span<const uint8_t> salt, unsigned log2n,
                   unsigned r, unsigned p, std::span<uint8_t> out) {
  // The cap of 40 keeps the shift below well within 64 bits.
  if (log2n == 0 || log2n > 40 || r == 0 || p == 0 || out.empty()) return false;
  // For log2n = 15, r = 8, p = 1 the limit becomes 1024 * (32768 + 1 + 2) = 33557504 bytes, just
  // above 32 MiB.
  const uint64_t n = uint64_t{1} << log2n;
  // The library refuses more memory than it is allowed (32 MiB by default,
  // less than N = 2^15, r = 8 needs): allow exactly what the costs take.
  const uint64_t maxmem = 128 * uint64_t{r} * (n + p + 2);
  // An empty span may hold a null pointer; the library gets a valid address with length 0 instead.
  static const char kEmpty[1] = {0};
  const char* pass = password.empty() ? kEmpty : reinterpret_cast<const char*>(password.data());
  const unsigned char* s = salt.empty() ? reinterpret_cast<const unsigned char*>(kEmpty) : salt.data();
  return EVP_PBE_scrypt(pass, password.size(), s, salt.size(), n, r, p, maxmem, out.data(), out.size()) == 1;
}

bool Crypto_Hkdf(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go now, also when no
  // context was made.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // Room for digest, key, salt, info and the end marker; salt and info are left out when empty.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  static char kDigest[] = "SHA256";
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kDigest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  // HKDF yields at most 255 digests, 8160 bytes with SHA-256; a longer output fails here.
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

namespace {

// AES key wrap (RFC 3394) in either direction. Wrapping adds 8 bytes and unwrapping removes them:
// a 32-byte key becomes 40 bytes and back.
bool Wrap(bool enc, std::span<const uint8_t, 16> kek, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() < 16 || in.size() % 8 != 0 || !FitsInt(in.size())) return false;
  const size_t expected = enc ? in.size() + 8 : in.size() - 8;
  // The output must fit exactly. Unwrapping needs 24 bytes, the wrapped form of the smallest key,
  // 16 bytes.
  if (out.size() != expected || (!enc && in.size() < 24)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // Must come before the init: libcrypto wants this flag set for wrap ciphers.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0;
  int tail = 0;
  // The null IV selects the standard check value. Unwrapping verifies it, so a wrong kek or
  // altered input fails instead of giving a wrong key.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr, enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            static_cast<size_t>(n) == expected &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1 && tail == 0;
  EVP_CIPHER_CTX_free(ctx);
  // Nothing of a failed attempt stays in the caller's buffer.
  if (!ok) Crypto_Wipe(out.data(), out.size());
  return ok;
}

}  // namespace

bool Crypto_KeyWrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> key, std::span<uint8_t> out) {
  return Wrap(true, kek, key, out);
}

bool Crypto_KeyUnwrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> wrapped,
                      std::span<uint8_t> out) {
  return Wrap(false, kek, wrapped, out);
}

XtsCipher::XtsCipher() : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {}

XtsCipher::~XtsCipher() {
  // Freeing a context clears its key schedule.
  EVP_CIPHER_CTX_free(Ctx(encrypt_));
  EVP_CIPHER_CTX_free(Ctx(decrypt_));
}

// The 32 bytes are the two AES-128 keys of XTS. Clearing ready_ first means that after a failed
// call Run refuses to work, even if an earlier key had been set.
bool XtsCipher::SetKey(std::span<const uint8_t, 32> key) {
  ready_ = false;
  if (!encrypt_ || !decrypt_) return false;
  EVP_CIPHER_CTX_reset(Ctx(encrypt_));
  EVP_CIPHER_CTX_reset(Ctx(decrypt_));
  ready_ = EVP_EncryptInit_ex2(Ctx(encrypt_), EVP_aes_128_xts(), key.data(), nullptr, nullptr) == 1 &&
           EVP_DecryptInit_ex2(Ctx(decrypt_), EVP_aes_128_xts(), key.data(), nullptr, nullptr) == 1;
  return ready_;
}

// Works in place and sets the tweak in the shared context, so two calls in the same direction on
// one object must not overlap.
bool XtsCipher::Run(void* ctx, std::span<const uint8_t, 16> tweak, uint8_t* data, size_t length) {
  // XTS needs at least one full 16-byte block; the length need not be a multiple of 16.
  if (!ready_ || length < 16 || !FitsInt(length)) return false;
  // A null cipher and key keep the context's key schedule; only the tweak
  // is new. The whole span goes in one update, as XTS needs.
  if (EVP_CipherInit_ex2(Ctx(ctx), nullptr, nullptr, tweak.data(), -1, nullptr) != 1) return false;
  int n = 0;
  return EVP_CipherUpdate(Ctx(ctx), data, &n, data, static_cast<int>(length)) == 1 &&
         static_cast<size_t>(n) == length;
}

bool XtsCipher::Encrypt(std::span<const uint8_t, 16> tweak, uint8_t* data, size_t length) {
  return Run(encrypt_, tweak, data, length);
}

bool XtsCipher::Decrypt(std::span<const uint8_t, 16> tweak, uint8_t* data, size_t length) {
  return Run(decrypt_, tweak, data, length);
}

// Little-endian whatever the host: page 0x0102 at offset 0x200 gives 02 01 in bytes 0-1 and 00 02
// in bytes 8-9, the rest zero. Data encrypted under one layout cannot be decrypted under another.
void Xts_Tweak(uint64_t page, uint32_t offset, std::span<uint8_t, 16> tweak) {
  for (int i = 0; i < 8; ++i) tweak[i] = static_cast<uint8_t>(page >> (8 * i));
  for (int i = 0; i < 4; ++i) tweak[8 + i] = static_cast<uint8_t>(offset >> (8 * i));
  for (int i = 12; i < 16; ++i) tweak[i] = 0;
}

}  // namespace kelto::store

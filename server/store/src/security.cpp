// The security object and the pass-phrase operations, over libcrypto.
#include "server/store/security.h"

#include <algorithm>
#include <cstring>

#include "lib/srvutil/messages.h"
#include "lib/srvutil/server_reg.h"
#include "platform/sys/le_bytes.h"
#include "platform/sys/text1252.h"
#include "server/store/src/cipher.h"

namespace kelto::store {

namespace {

using sys::Get16;
using sys::Put16;

constexpr size_t kKekBytes = 16;
constexpr size_t kCipherKeyBytes = 32;
// Limits the cost that PassPhrase_Cost picks from the setting; PassPart_ReadCost judges stored
// parts by its own limits.
constexpr unsigned kMaxNewLog2N = 18;

std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The XTS keys of a content key: data key, then tweak key.
bool CipherKeys(std::span<const uint8_t, kContentKeyBytes> content_key, Secret<kCipherKeyBytes>& keys) {
  // The label's last byte is left out. Stored pages depend on this derivation, so another label or
  // length makes them unreadable.
  return Crypto_Hkdf(content_key, {}, Bytes(std::string_view(kPageCipherInfo, sizeof(kPageCipherInfo) - 1)),
                     keys.span());
}

// The key that wraps the content key.
bool DeriveKek(std::span<const uint8_t, kPassPhraseBytes> pass_key, std::span<const uint8_t, kPassPartBytes> part,
               const PassPartCost& cost, Secret<kKekBytes>& kek) {
  // Only the digest of the pass key goes in, not its form word. Salt and cost come from the part,
  // so a part must hold its final values before this runs.
  return Crypto_Scrypt(pass_key.subspan(kPassKeyDigest, kPassKeyDigestBytes), part.subspan(kPartSalt, kSaltBytes),
                       cost.log2n, cost.r, cost.p, kek.span());
}

// The pass key of the caller: the one given, else the text's.
void CallerKey(std::string_view phrase, const uint8_t* source_key, Secret<kPassPhraseBytes>& key) {
  // A given key wins over the text, and exactly kPassPhraseBytes are read from it. An empty result
  // is not refused here; the callers test for it.
  if (source_key)
    std::memcpy(key.bytes, source_key, kPassPhraseBytes);
  else
    PassPhrase_MakeKey(phrase, key.span());
}

// A new salt and cost, and `content_key` wrapped under `pass_key`, into the
// part's verifier fields (the version and flags stay).
bool WrapInto(std::span<uint8_t, kPassPartBytes> part, std::span<const uint8_t, kPassPhraseBytes> pass_key,
              std::span<const uint8_t, kContentKeyBytes> content_key, uint8_t log2n) {
  // Built in a copy, so that a failed derivation or wrap leaves the caller's part as it was.
  uint8_t fields[kPassPartBytes];
  std::memcpy(fields, part.data(), kPassPartBytes);
  Crypto_Random(std::span<uint8_t>(fields + kPartSalt, kSaltBytes));
  fields[kPartLog2N] = log2n;
  fields[kPartR] = kVerifierR;
  fields[kPartP] = kVerifierP;
  fields[kPartScheme] = kVerifierScheme;
  // The view looks at the same bytes, so the key below is derived from the new salt and cost.
  const std::span<const uint8_t, kPassPartBytes> view(fields, kPassPartBytes);
  PassPartCost cost;
  Secret<kKekBytes> kek;
  // The new cost passes the same limits as at an unlock, so no part is written that
  // PassPart_ReadCost would later refuse.
  if (!PassPart_ReadCost(view, &cost) || !DeriveKek(pass_key, view, cost, kek) ||
      !Crypto_KeyWrap(kek.span(), content_key, std::span<uint8_t>(fields + kPartWrapped, kWrappedBytes)))
    return false;
  std::memcpy(part.data(), fields, kPassPartBytes);
  return true;
}

// A new content key whose two cipher halves differ (the library refuses a
// key whose halves are equal).
void MakeContentKey(std::span<uint8_t, kContentKeyBytes> content_key) {
  for (;;) {
    Crypto_Random(content_key);
    Secret<kCipherKeyBytes> keys;
    // The halves compared are those of the derived keys, 16 bytes each, since these are what the
    // cipher is given, not the content key itself.
    if (CipherKeys(content_key, keys) &&
        std::memcmp(keys.bytes, keys.bytes + kCipherKeyBytes / 2, kCipherKeyBytes / 2) != 0)
      return;
  }
}

int RunCipher(SecurityObject& security, XtsCipher* cipher, bool encipher, uint64_t page, uint32_t offset,
              uint8_t* buffer, uint16_t* length, std::mutex& mutex) {
  // Without an open cipher the buffer stays as it is and the result is 0, the same as after a
  // successful run.
  if (!security.cipher_open() || !cipher) return 0;
  if (*length == 0) return 1;
  // XTS needs at least one whole 16-byte block: 15 bytes give 2, while 16 go on to the cipher.
  if (*length < 16) return 2;
  uint8_t tweak[16];
  // The tweak ties the bytes to their place, so decrypting needs the same page and offset as
  // encrypting.
  Xts_Tweak(page, offset, tweak);
  std::lock_guard<std::mutex> hold(mutex);
  const bool ok = encipher ? cipher->Encrypt(tweak, buffer, *length) : cipher->Decrypt(tweak, buffer, *length);
  return ok ? 0 : 3;
}

}  // namespace

// The cost is filled in even when the answer is false, so callers must go by the result.
bool PassPart_ReadCost(std::span<const uint8_t, kPassPartBytes> part, PassPartCost* cost) {
  cost->log2n = part[kPartLog2N];
  cost->r = part[kPartR];
  cost->p = part[kPartP];
  cost->scheme = part[kPartScheme];
  if (cost->scheme != kVerifierScheme) return false;
  if (cost->log2n < kMinLog2N || cost->log2n > kMaxLog2N) return false;
  if (cost->r == 0 || cost->r > kMaxR || cost->p == 0 || cost->p > kMaxP) return false;
  // Bounds the memory scrypt needs: r = 8 and log2n = 18 make 128 * 8 * 262144 = 268435456 bytes.
  // The product is taken in 64 bits, and the range check above comes first because it also bounds
  // the shift.
  return 128 * uint64_t{cost->r} * (uint64_t{1} << cost->log2n) <= kMaxScryptBytes;
}

SecurityObject::SecurityObject() = default;
SecurityObject::~SecurityObject() { Security_Close(*this); }

void Security_SeedRandom(SecurityObject&) {}

int Security_EncryptBuffer(SecurityObject& security, uint64_t page, uint32_t offset, uint8_t* buffer,
                           uint16_t* length) {
  return RunCipher(security, security.cipher_.get(), true, page, offset, buffer, length, security.mutex_);
}

int Security_DecryptBuffer(SecurityObject& security, uint64_t page, uint32_t offset, uint8_t* buffer,
                           uint16_t* length) {
  return RunCipher(security, security.cipher_.get(), false, page, offset, buffer, length, security.mutex_);
}

uint32_t Security_OpenContentCipher(SecurityObject& security, std::span<const uint8_t, kPassPartBytes>,
                                    std::span<const uint8_t, kContentKeyBytes> content_key) {
  Secret<kCipherKeyBytes> keys;
  // Made ready outside the lock and swapped in only when its key is set, so a failure returns 1
  // and keeps the earlier cipher.
  auto cipher = std::make_unique<XtsCipher>();
  if (!CipherKeys(content_key, keys) || !cipher->SetKey(keys.span())) return 1;
  std::lock_guard<std::mutex> hold(security.mutex_);
  security.cipher_ = std::move(cipher);
  security.cipher_open_ = true;
  return 0;
}

// Can be called again on a closed object, as the destructor does. Afterwards the buffer calls
// return 0 and change nothing.
void Security_Close(SecurityObject& security) {
  std::lock_guard<std::mutex> hold(security.mutex_);
  security.cipher_.reset();
  security.cipher_open_ = false;
}

void PassPhrase_MakeKey(std::string_view phrase, std::span<uint8_t, kPassPhraseBytes> key) {
  // Wiped first, so an empty phrase leaves the all-zero key that PassPhrase_KeyIsEmpty looks for.
  Crypto_Wipe(key.data(), key.size());
  if (phrase.empty()) return;
  // The phrase as UTF-16LE: every 1252 character is one unit.
  std::unique_ptr<uint8_t[]> units(new uint8_t[2 * phrase.size()]);
  for (size_t i = 0; i < phrase.size(); ++i) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed. The euro sign,
    // 0x80 in 1252, is U+20AC and is stored as AC 20.
    const char32_t c = sys::UnicodeFrom1252(static_cast<unsigned char>(phrase[i]));
    units[2 * i] = static_cast<uint8_t>(c);
    units[2 * i + 1] = static_cast<uint8_t>(c >> 8);
  }
  Put16(key.data(), kPassKeyForm);
  Crypto_Sha256(Bytes(std::string_view(kPassKeyLabel, sizeof(kPassKeyLabel) - 1)),
                std::span<const uint8_t>(units.get(), 2 * phrase.size()),
                key.subspan<kPassKeyDigest, kPassKeyDigestBytes>());
  // The units hold the phrase in clear, so they are wiped before the memory is given back.
  Crypto_Wipe(units.get(), 2 * phrase.size());
}

bool PassPhrase_KeyIsEmpty(std::span<const uint8_t, kPassPhraseBytes> key) {
  for (uint8_t b : key)
    if (b) return false;
  return true;
}

uint8_t PassPhrase_Cost() {
  char buffer[16] = {};
  uint32_t size = sizeof(buffer);
  if (!srv::ServerReg_QueryValue(srv::kRegBoth, "Software\\Kelto\\4\\Server", "PassPhraseCost", buffer, &size))
    return kDefaultLog2N;
  unsigned v = 0;
  const char* p = buffer;
  // Stops once the value has reached 100, so it never passes 999 and cannot overflow. Text after
  // the digits is ignored: "17x" reads as 17.
  for (; *p >= '0' && *p <= '9' && v < 100; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  // No digits or a value out of range gives the default, not the nearest limit.
  if (p == buffer || v < kMinLog2N || v > kMaxLog2N) return kDefaultLog2N;
  // With r = 8 an open takes at most log2 N = 18 (128 r N within the limit).
  return static_cast<uint8_t>(std::min(v, kMaxNewLog2N));
}

uint32_t PassPhrase_UnlockContentKey(std::span<const uint8_t, kPassPartBytes> part, std::string_view phrase,
                                     const uint8_t* source_key, std::span<uint8_t, kPassPhraseBytes> key_out,
                                     std::span<uint8_t, kContentKeyBytes> content_key) {
  // Cleared before any check, so each early return, also the successful one for a part without a
  // pass phrase, leaves a zero content key.
  Crypto_Wipe(content_key.data(), content_key.size());
  // Any version but the current one is refused here, older ones too, unlike in PassPhrase_Change.
  if (Get16(part.data() + kPartVersion) != kSecurityVersion) return kMsgNewerSecurity;
  const uint16_t flags = Get16(part.data() + kPartFlags);
  if (!(flags & kSecurityNeedsPassPhrase)) return 0;
  PassPartCost cost;
  // Tested before the key derivation, so a damaged part cannot ask for unbounded time or memory.
  if (!PassPart_ReadCost(part, &cost)) return kMsgNewerSecurity;
  Secret<kPassPhraseBytes> key;
  CallerKey(phrase, source_key, key);
  if (PassPhrase_KeyIsEmpty(key.span())) return kMsgPassPhrase;
  Secret<kKekBytes> kek;
  Secret<kContentKeyBytes> unwrapped;
  // The unwrap's own integrity check tells whether the phrase is right. A wrong phrase and damaged
  // wrapped bytes therefore give the same message.
  if (!DeriveKek(key.span(), part, cost, kek) ||
      !Crypto_KeyUnwrap(kek.span(), part.subspan(kPartWrapped, kWrappedBytes), unwrapped.span()))
    return kMsgPassPhrase;
  std::memcpy(key_out.data(), key.bytes, kPassPhraseBytes);
  std::memcpy(content_key.data(), unwrapped.bytes, kContentKeyBytes);
  return 0;
}

// Does not test the phrase against the part: it wraps a new content key under it and replaces the
// stored one. Pages enciphered under the earlier key could no longer be read through this part.
// Version and flags stay as the caller set them.
uint32_t PassPhrase_UnlockWithCheck(std::span<uint8_t, kPassPartBytes> part, std::string_view phrase,
                                    const uint8_t* source_key, std::span<uint8_t, kPassPhraseBytes> key_out,
                                    std::span<uint8_t, kContentKeyBytes> content_key, uint8_t log2n) {
  Secret<kPassPhraseBytes> key;
  CallerKey(phrase, source_key, key);
  if (PassPhrase_KeyIsEmpty(key.span())) return kMsgPassPhrase;
  // Also a part that only requires a pass phrase wraps a content key, so that
  // every part has one form; that key enciphers nothing.
  Secret<kContentKeyBytes> made;
  MakeContentKey(made.span());
  if (!WrapInto(part, key.span(), made.span(), log2n)) return kMsgPassPhraseUnchanged;
  std::memcpy(key_out.data(), key.bytes, kPassPhraseBytes);
  std::memcpy(content_key.data(), made.bytes, kContentKeyBytes);
  return 0;
}

uint32_t PassPhrase_Change(std::span<uint8_t, kPassPartBytes> part, std::string_view old_phrase,
                           std::string_view new_phrase, std::span<uint8_t, kPassPhraseBytes> key_out,
                           uint8_t log2n) {
  const uint16_t version = Get16(part.data() + kPartVersion);
  if (version > kSecurityVersion) return kMsgNewerSecurity;
  // A part of an older version counts as having no pass phrase, so the old phrase is not asked
  // for.
  const uint16_t flags = version == kSecurityVersion ? Get16(part.data() + kPartFlags) : 0;
  uint8_t changed[kPassPartBytes];
  // All changes go into this copy; the part and key_out are written only at the end, so every
  // error return leaves both alone.
  std::memcpy(changed, part.data(), kPassPartBytes);
  const std::span<uint8_t, kPassPartBytes> view(changed, kPassPartBytes);
  Secret<kContentKeyBytes> content_key;
  Secret<kPassPhraseBytes> new_key;
  PassPhrase_MakeKey(new_phrase, new_key.span());
  if (flags & kSecurityNeedsPassPhrase) {
    Secret<kPassPhraseBytes> old_key;
    if (old_phrase.empty()) return kMsgPassPhrase;
    // Besides proving the old phrase, this recovers the content key. The same key is wrapped again
    // below, so enciphered pages need no rewriting.
    if (const uint32_t error =
            PassPhrase_UnlockContentKey(part, old_phrase, nullptr, old_key.span(), content_key.span()))
      return error;
    if (PassPhrase_KeyIsEmpty(new_key.span())) {
      // An enciphered file must keep a pass phrase: the part holds its content key only in wrapped
      // form, and clearing it would lose the key.
      if (flags & kSecurityEnciphered) return kMsgPassPhraseUnchanged;
      std::memset(changed, 0, kPassPartBytes);
      Put16(changed + kPartVersion, kSecurityVersion);
    } else if (!WrapInto(view, new_key.span(), content_key.span(), log2n)) {
      return kMsgPassPhraseUnchanged;
    }
  } else {
    // Starting from zero drops old salt, cost and flags, and brings an older part to the current
    // version even when the new phrase is empty.
    std::memset(changed, 0, kPassPartBytes);
    Put16(changed + kPartVersion, kSecurityVersion);
    if (!PassPhrase_KeyIsEmpty(new_key.span())) {
      // Set before WrapInto, which carries version and flags over unchanged.
      Put16(changed + kPartFlags, kSecurityNeedsPassPhrase);
      MakeContentKey(content_key.span());
      if (!WrapInto(view, new_key.span(), content_key.span(), log2n)) return kMsgPassPhraseUnchanged;
    }
  }
  std::memcpy(part.data(), changed, kPassPartBytes);
  // When the pass phrase was removed, this hands back the empty key.
  std::memcpy(key_out.data(), new_key.bytes, kPassPhraseBytes);
  return 0;
}

}  // namespace kelto::store

// The security object of an infobase file and the pass-phrase operations.
//
// A file protected by a pass phrase keeps in its security block the part
// described in pass_phrase_part.h: a salt, the cost of the key derivation and
// the content key wrapped under a key derived from the pass phrase. The
// unwrap is the pass-phrase check. When the part says that pages are
// enciphered, the security object holds the page cipher (AES-128-XTS under
// keys derived from the content key) through which the header's enciphered
// blocks and the pages pass on their way to and from the disk; the page and
// the span's offset are the tweak, so every span keeps its length.
//
// The pass phrase itself is never kept: a 66-byte pass key made from it
// stands for it (the file part's pass phrase field), and holding that key is
// as good as holding the phrase. Pass keys, content keys and cipher keys are
// cleared from memory when they go and are never logged.
//
// The operations answer 0 or the id of the message that the caller raises:
// kMsgPassPhrase (a missing or wrong pass phrase), kMsgNewerSecurity (a part
// of a later version, or one whose costs an open refuses), kMsgPassPhraseUnchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "server/store/pass_phrase_part.h"

namespace kelto::store {

class XtsCipher;  // src/cipher.h

class SecurityObject {
 public:
  SecurityObject();
  ~SecurityObject();
  SecurityObject(const SecurityObject&) = delete;
  SecurityObject& operator=(const SecurityObject&) = delete;

  bool cipher_open() const { return cipher_open_; }

 private:
  friend int Security_EncryptBuffer(SecurityObject&, uint64_t, uint32_t, uint8_t*, uint16_t*);
  friend int Security_DecryptBuffer(SecurityObject&, uint64_t, uint32_t, uint8_t*, uint16_t*);
  friend uint32_t Security_OpenContentCipher(SecurityObject&, std::span<const uint8_t, kPassPartBytes>,
                                             std::span<const uint8_t, kContentKeyBytes>);
  friend void Security_Close(SecurityObject&);

  std::mutex mutex_;                  // one span at a time through the contexts
  std::unique_ptr<XtsCipher> cipher_; // the page cipher, or null
  bool cipher_open_ = false;          // cipher_ holds a key
};

// ---- The security object ----

// Kept for the order of an open: the salts and keys come from getrandom,
// which needs no seed.
void Security_SeedRandom(SecurityObject& security);
// Enciphers *length bytes in place, under the tweak of (page, offset of the
// span), when the content cipher is open. 0 when done or when no cipher is
// open, 1 for a length of 0, 2 for a span of 1 to 15 bytes (which the cipher
// cannot keep at its length), 3 when the library fails.
int Security_EncryptBuffer(SecurityObject& security, uint64_t page, uint32_t offset, uint8_t* buffer,
                           uint16_t* length);
// The inverse of Security_EncryptBuffer.
int Security_DecryptBuffer(SecurityObject& security, uint64_t page, uint32_t offset, uint8_t* buffer,
                           uint16_t* length);
// Opens the page cipher with the content key; non-zero when the library
// refuses.
uint32_t Security_OpenContentCipher(SecurityObject& security, std::span<const uint8_t, kPassPartBytes> part,
                                    std::span<const uint8_t, kContentKeyBytes> content_key);
// Destroys the cipher (its keys with it) and resets the object.
void Security_Close(SecurityObject& security);

// ---- Pass phrases ----

// The pass key of a pass phrase (1252 text); all zero for an empty one.
void PassPhrase_MakeKey(std::string_view phrase, std::span<uint8_t, kPassPhraseBytes> key);
// Whether a pass key stands for no pass phrase.
bool PassPhrase_KeyIsEmpty(std::span<const uint8_t, kPassPhraseBytes> key);
// The cost (log2 N) of new parts: the server value "PassPhraseCost" (10 to
// 20, else 15), at most 18, the largest that an open accepts with r = 8.
uint8_t PassPhrase_Cost();

// Checks the pass phrase against a part of version 1027 that requires one
// and gives its pass key and content key. The pass phrase is the text, or,
// when `source_key` is not null, that pass key (66 bytes). kMsgPassPhrase for
// a wrong or missing one; kMsgNewerSecurity for another version, a scheme
// other than 1 or costs beyond the limits.
uint32_t PassPhrase_UnlockContentKey(std::span<const uint8_t, kPassPartBytes> part, std::string_view phrase,
                                     const uint8_t* source_key, std::span<uint8_t, kPassPhraseBytes> key_out,
                                     std::span<uint8_t, kContentKeyBytes> content_key);
// Fills the verifier of a new part whose version and flags are set (bit 0
// required) for the pass phrase (the text, or the pass key `source_key`):
// a new salt, the cost `log2n`, a new content key. kMsgPassPhrase when the
// pass phrase is empty.
uint32_t PassPhrase_UnlockWithCheck(std::span<uint8_t, kPassPartBytes> part, std::string_view phrase,
                                    const uint8_t* source_key, std::span<uint8_t, kPassPhraseBytes> key_out,
                                    std::span<uint8_t, kContentKeyBytes> content_key, uint8_t log2n);
// Re-keys the part for a new pass phrase: the old one must open it
// (kMsgPassPhrase otherwise); the same content key is wrapped again under a
// new salt, so that no page changes. An empty new pass phrase takes the
// protection away from a part that only requires a pass phrase and gives
// kMsgPassPhraseUnchanged for one whose pages are enciphered. A part without
// protection gets a pass phrase (and a content key that enciphers nothing).
// `key_out` gets the new pass key (all zero for none). The part is changed
// only on success.
uint32_t PassPhrase_Change(std::span<uint8_t, kPassPartBytes> part, std::string_view old_phrase,
                           std::string_view new_phrase, std::span<uint8_t, kPassPhraseBytes> key_out,
                           uint8_t log2n);

}  // namespace kelto::store

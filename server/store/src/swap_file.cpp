// The page cache's swap file. Locations 2150-2159.
//
// Pages in the cache are plain, also those of enciphered infobases, so the
// swap file would hold their text. It is made readable by its owner only,
// and every page is enciphered in it (AES-XTS, the slot as tweak) under a
// key that the process draws at random and never stores: what is left on the
// disk after the process is unreadable.
#include "server/store/src/swap_file.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "lib/srvutil/server_error.h"
#include "lib/srvutil/server_file.h"
#include "lib/srvutil/server_state.h"
#include "platform/sys/file.h"
#include "platform/sys/sync.h"
#include "server/store/page_cache.h"
#include "server/store/src/cipher.h"

namespace kelto::store {

namespace {

// 0x0080 asks for a temporary file, a hint this platform has no use for.
constexpr uint32_t kSwapFlags = 0x0093;
constexpr char kSwapPattern[] = "IbxSwp??.???";
constexpr int kMaxDigits = 6;

struct SwapState {
  std::string path;  // folder of swap files
};

SwapState& State() {
  static SwapState* state = new SwapState;  // outlives static destructors
  return *state;
}

// The word of the per-process block that holds the process's ServerFile
// (owned through it; null when none is open).
const size_t g_swap_word = srv::ServerState_ReserveProcessBytes(sizeof(srv::ServerFile*));

// The process's swap cipher, keyed on first use.
class SwapCipher {
 public:
  SwapCipher() {
    for (;;) {
      Secret<32> key;
      Crypto_Random(key.span());
      if (std::memcmp(key.bytes, key.bytes + 16, 16) != 0 && cipher_.SetKey(key.span())) break;
    }
  }
  void Run(bool encipher, uint64_t offset, uint8_t* page) {
    uint8_t tweak[16];
    Xts_Tweak(offset / kPageBytes, 0, tweak);
    std::lock_guard<std::mutex> hold(mutex_);
    const bool ok = encipher ? cipher_.Encrypt(tweak, page, kPageBytes) : cipher_.Decrypt(tweak, page, kPageBytes);
    if (!ok)
      srv::ServerError_ThrowText(srv::kErrGeneral, srv::kNoSysError, 2150,
                                 "The swap file's cipher failed at offset %1!lu!.", static_cast<uint32_t>(offset));
  }

 private:
  std::mutex mutex_;   // one page at a time through the contexts
  XtsCipher cipher_;   // keyed with the process's random key
};

SwapCipher& Cipher() {
  static SwapCipher* cipher = new SwapCipher;  // outlives static destructors
  return *cipher;
}

srv::ServerFile** Slot() { return static_cast<srv::ServerFile**>(srv::ServerState_ProcessWord(g_swap_word)); }

srv::ServerFile* Current() {
  if (!srv::ServerState_Process()) return nullptr;
  srv::ServerFile** slot = Slot();
  return slot ? *slot : nullptr;
}

std::string FirstName() {
  std::string name = State().path + kSwapPattern;
  int used = 0;
  for (char& ch : name)
    if (ch == '?' && used < kMaxDigits) ch = '0', ++used;
  return name;
}

// Counts the digits that stood for question marks up like an odometer, the
// last one fastest; false when they have all run out.
bool NextName(std::string& name) {
  const size_t base = State().path.size();
  for (size_t i = name.size(); i-- > base;) {
    if (kSwapPattern[i - base] != '?') continue;
    if (name[i] != '9') {
      ++name[i];
      return true;
    }
    name[i] = '0';
  }
  return false;
}

}  // namespace

void SwapFile_SetPath(std::string path) { State().path = std::move(path); }

bool SwapFile_Ready() {
  srv::ServerFile* f = Current();
  return f && f->handle.is_open();
}

bool SwapFile_Open() {
  if (!srv::ServerState_Process()) return false;
  srv::ServerFile** slot = Slot();
  if (*slot && (*slot)->handle.is_open()) return true;
  if (*slot && !(*slot)->name.empty()) {
    if (srv::ServerFile_Open(**slot, kSwapFlags, (*slot)->name) == 0) return true;
  }
  auto file = std::make_unique<srv::ServerFile>();
  std::string name = FirstName();
  for (;;) {
    bool free = !sys::GetFileId(name).has_value();
    // A file left by an earlier process goes; one that another process
    // still holds open cannot be deleted and is passed over.
    if (!free) free = sys::DeleteFile(name);
    if (free) {
      if (srv::ServerFile_Open(*file, kSwapFlags, name) != 0) break;
      // Made empty a moment ago: only its owner may read what comes.
      ::chmod(name.c_str(), S_IRUSR | S_IWUSR);
      std::unique_ptr<srv::ServerFile> old(*slot);
      *slot = file.release();
      return true;
    }
    if (!NextName(name)) break;
  }
  std::unique_ptr<srv::ServerFile> old(*slot);
  *slot = nullptr;
  return false;
}

void SwapFile_Close() {
  if (!srv::ServerState_Process()) return;
  srv::ServerFile** slot = Slot();
  if (!*slot) return;
  std::string name = (*slot)->name;
  const bool was_open = (*slot)->handle.is_open();
  std::unique_ptr<srv::ServerFile> file(*slot);
  *slot = nullptr;
  srv::ServerFile_Destroy(*file);
  if (was_open && !name.empty()) sys::DeleteFile(name);
}

const char* SwapFile_Name() {
  srv::ServerFile* f = Current();
  return f && f->handle.is_open() ? f->name.c_str() : "";
}

void SwapFile_Write(uint64_t offset, const uint8_t* page) {
  std::array<uint8_t, kPageBytes> stored;
  std::memcpy(stored.data(), page, kPageBytes);
  Cipher().Run(true, offset, stored.data());
  srv::ServerFile_WriteExact(*Current(), offset, stored);
}

void SwapFile_Read(uint64_t offset, uint8_t* page) {
  srv::ServerFile_ReadExact(*Current(), offset, std::span<uint8_t>(page, kPageBytes));
  Cipher().Run(false, offset, page);
}

void SwapFile_RaiseCannotOpen(uint32_t location) {
  const std::string name = FirstName();
  srv::ServerError_Throw(srv::kErrGeneral, srv::kNoSysError, location, kMsgCannotOpen, name.c_str());
}

}  // namespace kelto::store

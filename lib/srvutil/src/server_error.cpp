// Raising and formatting server errors. Locations 1000-1019.
#include "lib/srvutil/server_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/srvutil/server_msg.h"
#include "platform/sys/format_message.h"
#include "platform/sys/last_error.h"

namespace kelto::srv {

namespace {

// Returns the whole buffer size when there is no terminator, which AppendSuffix takes as full and
// leaves alone.
size_t TextLength(std::span<const char> buffer) {
  return static_cast<size_t>(std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
}

// Appends the suffix after the text already in `buffer`.
void AppendSuffix(std::span<char> buffer, int32_t error_class, uint32_t sys_code,
                  uint32_t location) {
  size_t used = TextLength(buffer);
  if (used >= buffer.size()) return;
  ServerError_AppendCode(buffer.subspan(used), error_class, sys_code, location);
}

// A text ending in ')' is taken to carry its suffix already, for instance one built from an
// earlier error's text, so the callers add no second one.
bool EndsInBracket(std::span<const char> buffer) {
  size_t n = TextLength(buffer);
  return n > 0 && buffer[n - 1] == ')';
}

// The text of ServerError_Throw: the loaded message formatted with its
// inserts, then the suffix.
void MakeMessageText(std::span<char> buffer, int32_t error_class, uint32_t sys_code,
                     uint32_t location, uint32_t message_id, std::span<const MsgInsert> inserts) {
  // The buffer must not be empty. Ending it here first means that a message that cannot be loaded
  // leaves the suffix alone as the text.
  buffer[0] = '\0';
  char message[ServerError::kTextBytes];
  if (ServerMsg_LoadString(message_id, message) != 0)
    sys::FormatMessage(buffer, message, inserts);
  AppendSuffix(buffer, error_class, sys_code, location);
}

}  // namespace

void ServerError_AppendCode(std::span<char> dest, int32_t error_class, uint32_t sys_code,
                            uint32_t location) {
  if (dest.empty()) return;
  char suffix[ServerError::kTextBytes];
  int n;
  if (sys_code == 0) {
    // Location 1300 with class 5 reads "(1300,5)" after two line breaks; a nonzero system code is
    // added to the class after a slash.
    n = std::snprintf(suffix, sizeof suffix, "\n\n(%u,%ld)", location, long{error_class});
  } else if (const char* text = sys::FindErrorText(sys_code); text != nullptr && *text != '\0') {
    // The system's texts are English only; every language module reads them so.
    n = std::snprintf(suffix, sizeof suffix, "\n%.255s \n\n(%u,%ld/%lu)", text, location,
                      long{error_class}, static_cast<unsigned long>(sys_code));
  } else {
    n = std::snprintf(suffix, sizeof suffix, "\n\n(%u,%ld/%lu)", location, long{error_class},
                      static_cast<unsigned long>(sys_code));
  }
  // snprintf returns the length it wanted, not what it wrote, and a negative value on failure. The
  // result is therefore held between 0 and what both buffers can give and take: a 10-character
  // suffix for a 10-byte `dest` is cut to 9 characters and the terminator.
  size_t len = std::min({static_cast<size_t>(std::max(n, 0)), sizeof suffix - 1, dest.size() - 1});
  std::memcpy(dest.data(), suffix, len);
  dest[len] = '\0';
}

void ServerError_ThrowV(int32_t error_class, bool sys_error, uint32_t location,
                        uint32_t message_id, std::span<const MsgInsert> inserts) {
  // Read before the message is loaded and formatted, since calls made there could replace the
  // thread's last error. A code of 0 gives the short suffix even when `sys_error` is set.
  uint32_t sys_code = sys_error ? sys::GetLastError() : 0;
  ServerError error(error_class, location, message_id);
  MakeMessageText(error.text_buffer(), error_class, sys_code, location, message_id, inserts);
  throw error;
}

void ServerError_ThrowTextV(int32_t error_class, bool sys_error, uint32_t location,
                            std::string_view format, std::span<const MsgInsert> inserts) {
  uint32_t sys_code = sys_error ? sys::GetLastError() : 0;
  // The message id is 0 because the text comes from the caller's format, not from a loaded
  // message.
  ServerError error(error_class, location, 0);
  std::span<char> text = error.text_buffer();
  sys::FormatMessage(text, format, inserts);
  if (!EndsInBracket(text)) AppendSuffix(text, error_class, sys_code, location);
  throw error;
}

int32_t ServerError_FormatV(std::span<char> buffer, int32_t error_class, bool sys_error,
                            uint32_t location, uint32_t message_id,
                            std::span<const MsgInsert> inserts) {
  // Must come before the write to buffer[0]. The class is returned here too, so the caller gets
  // the same result with or without room for text.
  if (buffer.empty()) return error_class;
  uint32_t sys_code = sys_error ? sys::GetLastError() : 0;
  buffer[0] = '\0';
  char message[ServerError::kTextBytes];
  if (ServerMsg_LoadString(message_id, message) != 0) sys::FormatMessage(buffer, message, inserts);
  if (!EndsInBracket(buffer)) AppendSuffix(buffer, error_class, sys_code, location);
  return error_class;
}

void ServerError_Copy(ServerError& dest, const ServerError& src) {
  dest = src;
  // Ends the copy in its last byte, so that reading it as a C string stops inside the buffer even
  // if the source text filled it.
  dest.text_buffer()[kErrorBufferBytes - 1] = '\0';
}

int32_t ServerError_CopyText(const ServerError& error, std::span<char> buffer) {
  if (!buffer.empty()) {
    // The check for an empty buffer above keeps size() - 1 from wrapping. A buffer of 8 bytes gets
    // at most 7 characters and the terminator.
    size_t n = std::min(error.view().size(), std::min(buffer.size() - 1, kErrorBufferBytes - 1));
    std::memcpy(buffer.data(), error.text(), n);
    buffer[n] = '\0';
  }
  return error.error_class();
}

}  // namespace kelto::srv

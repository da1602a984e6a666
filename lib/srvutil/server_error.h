// Server errors. Every failure inside the servers, the server front and the
// manager is raised as one kind of exception, the ServerError: an error
// class, the location number of the raising site and a finished message text.
// The text is made at the moment of raising from a message id and its
// inserts, looked up in the message catalogue of the language module that the
// calling thread holds (server_msg.h), and it always ends in a suffix that
// carries the location and the class (and, when a system call failed, the
// system's own text and code):
//
//     "...text...\n\n(1402,1)"
//     "...text...\n<system text> \n\n(1402,1/2)"
//
// Every exported function catches the ServerError by value, copies its text
// into the caller's 512-byte error buffer (ServerError_CopyText) and returns
// the class.
//
// Location numbers
// ----------------
// Each raising site passes its own literal location number. A number is
// written at exactly one site, is never computed, and never changes once
// written: callers and tests compare them. (A function whose lookups all
// stand for its one failure, as in the page cache, passes its number to each
// lookup; no other function uses it.) Each folder numbers inside its own
// range below, each module of the folder inside a block of it, and each
// source file inside a part of that block, noted at the top of the file
// ("Locations 1100-1139."). Tests raise with numbers below 1000. The tree
// check (testing/tree_check, a test) reads the table below and refuses a
// number used in two functions, outside its folder's ranges or outside its
// file's part.
//
//     1000-1099  lib/srvutil  errors and message module
//     1100-1199  lib/srvutil  memory pools
//     1200-1299  lib/srvutil  process and thread state, worker threads
//     1300-1399  lib/srvutil  server file object and paths
//     1400-1499  lib/srvutil  registry access and small utilities
//     1500-1589  lib/text     record-text codec (moved from lib/srvutil, numbers kept)
//     1590-1599  lib/srvutil  element streams over the codec
//     1600-1699  lib/srvutil  bracket-list tokenizer
//     1700-1999  lib/srvutil  free for later modules of this folder
//     2000-2999  server/store
//     3000-3999  server/query
//     4000-4999  server/api
//     5000-5999  server/legacy
//     6000-6999  server/front
//     7000-7999  manager
//     8000-8999  language
//     9000-9999  (none: kept free, the old blocks of 100 were never taken)
//    10000-10999 platform/ui
//    11000-11999 platform/graphics
//    12000-12999 platform/lexicon
//    13000-13999 platform/dde
//    14000-14999 platform/ole
//    15000-15999 platform/shell
//    16000-16999 lib/uiutil
//    17000-17999 controls
//    18000-18999 filters/api
//    19000-19999 filters/export
//    20000-20999 objects
//    21000-21999 shell
//    22000-22999 app/viewer
//    23000-23999 tools
//    24000-      any later folder, in blocks of 1000 taken in order; add its
//                line here
//
// Numbers that callers already know, outside the ranges (one line each):
//
//       110  server/query  query-language error with a field or heading name
//       118  server/query  any other query-language error
//       519  server/query  the language module failed while breaking a query term into words
//       834  server/query  the language module failed while reading a query's user values
//
// Message ids are named once, in the catalogue (language/enu/catalogue.rc);
// the build writes the names into lib/srvutil/messages.h, included here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/srvutil/messages.h"  // generated: the names of the message ids
#include "platform/sys/format_message.h"

namespace kelto::srv {

// Error classes, returned by every exported function of the servers.
// Stored by callers and passed between deliverables: the values cannot be
// changed without a compatibility break.
inline constexpr int32_t kErrGeneral = 1;         // general failure or invalid argument
inline constexpr int32_t kErrEndOfData = 2;       // end of data
inline constexpr int32_t kErrRefused = 3;         // refused while a query of the process runs
inline constexpr int32_t kErrExists = 4;          // already exists
inline constexpr int32_t kErrNotFound = 5;        // not found
inline constexpr int32_t kErrNotSupported = 6;    // not supported
inline constexpr int32_t kErrPageOutOfDate = 7;   // page out of date, retry
inline constexpr int32_t kErrPassPhrase = 8;      // pass phrase needed or wrong
inline constexpr int32_t kErrClosed = 10;         // serious failure, the infobase was closed
inline constexpr int32_t kErrInitFailed = 11;     // initialisation failed

// The system-error flag of the raising functions: with kSysError the calling
// thread's last system error is taken (before anything else can change it)
// and its text and code go into the suffix.
inline constexpr bool kSysError = true;
inline constexpr bool kNoSysError = false;

// Size of the error buffer of every exported function, NUL included.
inline constexpr size_t kErrorBufferBytes = 512;

// One insert of a message ("%1!s!", "%2!lu!", "%3!d!"): a text or a number,
// built implicitly at the raising site. A text insert refers to the caller's
// characters, which must live until the raising function returns (they are
// copied into the finished text).
using MsgInsert = sys::MessageArg;

// The error record. A plain value: thrown by value, caught by value or by
// reference, copied freely.
class ServerError {
 public:
  static constexpr size_t kTextBytes = 513;  // at most 512 characters and a NUL

  ServerError() = default;
  ServerError(int32_t error_class, uint32_t location, uint32_t message_id = 0)
      : class_(error_class), location_(location), message_id_(message_id) {}

  int32_t error_class() const { return class_; }
  uint32_t location() const { return location_; }
  // The message id the text was made from; 0 for a literal text.
  uint32_t message_id() const { return message_id_; }
  const char* text() const { return text_; }
  std::string_view view() const { return text_; }

  // The raising functions fill the text in place.
  std::span<char, kTextBytes> text_buffer() { return std::span<char, kTextBytes>(text_); }

 private:
  char text_[kTextBytes] = {};  // NUL-terminated message text with its suffix
  int32_t class_ = 0;           // error class (kErr...)
  uint32_t location_ = 0;       // location number of the raising site
  uint32_t message_id_ = 0;     // message id, 0 for a literal text
};

// ---- Functions that raise ----

// Raises the message `message_id` of the calling thread's message module,
// formatted with the inserts, with the suffix appended. When the message
// cannot be loaded the text is the suffix alone.
[[noreturn]] void ServerError_ThrowV(int32_t error_class, bool sys_error, uint32_t location,
                                     uint32_t message_id, std::span<const MsgInsert> inserts);

// Raises a literal format text (the same insert syntax) in place of a message
// id. The suffix is appended only when the formatted text is empty or does
// not end in ")", so that a text that already carries a suffix (taken from
// another error and raised again) passes unchanged.
[[noreturn]] void ServerError_ThrowTextV(int32_t error_class, bool sys_error, uint32_t location,
                                         std::string_view format,
                                         std::span<const MsgInsert> inserts);

template <class... Inserts>
[[noreturn]] void ServerError_Throw(int32_t error_class, bool sys_error, uint32_t location,
                                    uint32_t message_id, const Inserts&... inserts) {
  const MsgInsert list[sizeof...(Inserts) + 1] = {MsgInsert(inserts)..., MsgInsert(0)};
  ServerError_ThrowV(error_class, sys_error, location, message_id,
                     std::span<const MsgInsert>(list, sizeof...(Inserts)));
}

template <class... Inserts>
[[noreturn]] void ServerError_ThrowText(int32_t error_class, bool sys_error, uint32_t location,
                                        std::string_view format, const Inserts&... inserts) {
  const MsgInsert list[sizeof...(Inserts) + 1] = {MsgInsert(inserts)..., MsgInsert(0)};
  ServerError_ThrowTextV(error_class, sys_error, location, format,
                         std::span<const MsgInsert>(list, sizeof...(Inserts)));
}

// ---- Functions that make texts without raising ----

// Writes the text that ServerError_Throw would make into `buffer` (normally
// the 512-byte error buffer; at most size - 1 characters, terminated) and
// returns the class. The ")" rule of ServerError_ThrowText applies. Raises
// nothing.
int32_t ServerError_FormatV(std::span<char> buffer, int32_t error_class, bool sys_error,
                            uint32_t location, uint32_t message_id,
                            std::span<const MsgInsert> inserts);

template <class... Inserts>
int32_t ServerError_Format(std::span<char> buffer, int32_t error_class, bool sys_error,
                           uint32_t location, uint32_t message_id, const Inserts&... inserts) {
  const MsgInsert list[sizeof...(Inserts) + 1] = {MsgInsert(inserts)..., MsgInsert(0)};
  return ServerError_FormatV(buffer, error_class, sys_error, location, message_id,
                             std::span<const MsgInsert>(list, sizeof...(Inserts)));
}

// Writes the suffix at the start of `dest`, never more than dest.size() bytes,
// always terminated; does nothing when dest is empty. `sys_code` 0 means no
// system error.
void ServerError_AppendCode(std::span<char> dest, int32_t error_class, uint32_t sys_code,
                            uint32_t location);

// Copies class, location, message id and at most 511 characters of text.
void ServerError_Copy(ServerError& dest, const ServerError& src);

// What every exported function does with a caught error: copies at most
// buffer.size() - 1 (normally 511) characters of its text into the caller's
// error buffer, terminated, and returns the class. An empty buffer gets
// nothing.
int32_t ServerError_CopyText(const ServerError& error, std::span<char> buffer);

}  // namespace kelto::srv

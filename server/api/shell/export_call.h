// The export boundary: what every exported function of the servers, the
// server front and the manager does around its body. Nothing but an error
// class and a text crosses a C boundary, so the body runs inside a catch of
// everything: a ServerError gives its class and its text (at most 511
// characters and a NUL, into the caller's 512-byte error buffer); running
// out of memory gives class 1 with message 101; any other exception class 1
// with message 4217.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <type_traits>

#include "lib/srvutil/server_error.h"
#include "server/api/srv_api.h"

namespace kelto::api {

// The error buffer of an export: 512 bytes, or none when the caller gave
// null.
inline std::span<char> ErrorBuffer(char* err) {
  return err != nullptr ? std::span<char>(err, kSrvErrorBytes) : std::span<char>();
}

// Writes the text of a failure that is not a ServerError into the buffer and
// returns its class. Raises nothing.
int32_t ExportCall_OutOfMemory(std::span<char> buffer) noexcept;
int32_t ExportCall_Unexpected(std::span<char> buffer) noexcept;

// Runs `body` (returning void: success is 0) and answers 0 or the class of
// what it raised, with the text in `buffer`. The buffer is left alone on
// success.
template <class Body>
int32_t ExportCall(std::span<char> buffer, Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (const srv::ServerError& e) {
    return srv::ServerError_CopyText(e, buffer);
  } catch (const std::bad_alloc&) {
    return ExportCall_OutOfMemory(buffer);
  } catch (...) {
    return ExportCall_Unexpected(buffer);
  }
}

template <class Body>
int32_t ExportCall(char* err, Body&& body) noexcept {
  return ExportCall(ErrorBuffer(err), static_cast<Body&&>(body));
}

// For the entry points without a result: runs `body` and drops whatever it
// raises.
template <class Body>
void ExportCall_Quiet(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace kelto::api
